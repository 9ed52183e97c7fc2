#include "game/namereq.h"

#include "base/heap.h"

static name_queue namereq_instance;

name_queue* game_namereq_get() { return &namereq_instance; }

void game_namereq_init(name_queue* queue) {
    queue->head = NULL;
    lock_init(&queue->lock);
}

void game_namereq_pump(name_queue* queue) { (void)queue; }
