// Name request queue: any thread asks for a game text (a skill, species,
// gadget or map name); the game thread that runs the per-frame hook drains the
// queue, because the game's text functions only work there.
#pragma once
#include <windows.h>
#include <stdint.h>

struct name_request {
    name_request* next;
    void* target;        // kind 0 a skill record, 1 a name record, 2 a text buffer
    uint32_t id;         // content id the name belongs to
    uint32_t kind;
    uint32_t text_id;    // game text id of the name
    uint32_t size;       // capacity of a kind-2 buffer; 0 means 128
};

struct name_queue {
    name_request* head;  // newest first
    CRITICAL_SECTION lock;
};

// The process-wide queue.
name_queue* game_namereq_get();
// Empty list, lock created.
void game_namereq_init(name_queue* queue);
// Game thread, from the per-frame hook while the queue is not empty: answers the
// queued requests (least form until the request handling lands: leaves them queued).
void game_namereq_pump(name_queue* queue);
