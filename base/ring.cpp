/*
 * Hands out fixed-size slots from a growing pool in circular order, and builds a locked
 * doubly-linked list on top of them. ring_acquire marks the slot under the cursor as held and
 * moves on, ring_release clears that mark in the slot's trailer, and ring_grow adds slots and
 * rebuilds the index that the cursor and ring_step_back follow. The list copies an element into an
 * acquired slot, keeps its links behind the element and releases the slot after unlinking it. Ring
 * and list have separate locks; a push acquires its slot before it takes the list's lock.
 */
#include "base/ring.h"

#include <string.h>

#include "base/heap.h"

namespace {

// 13 becomes 16, and 16 stays 16. This keeps the links and the trailer behind an element on 8-byte
// offsets.
uint32_t round_up_8(uint32_t n) { return (n + 7u) & ~7u; }

ring_trailer* trailer_of(const slot_ring* ring, void* slot) {
    return (ring_trailer*)((uint8_t*)slot + ring->slot_size - sizeof(ring_trailer));
}

// Links of a list node, after its element.
void** newer_link(const ring_list* list, void* node) {
    // The last 16 bytes of a node are two 8-byte pointers, so the layout assumes a 64-bit build.
    // An element of 20 bytes is padded to 24, the links sit at 24 and 32, node_size is 40 and the
    // trailer follows at 40.
    return (void**)((uint8_t*)node + list->node_size - 16);
}
void** older_link(const ring_list* list, void* node) {
    return (void**)((uint8_t*)node + list->node_size - 8);
}

}  // namespace

ring_trailer* ring_slot_trailer(const slot_ring* ring, void* slot) { return trailer_of(ring, slot); }

slot_ring* ring_init(slot_ring* ring, uint32_t step, uint32_t element_size) {
    if (step == 0) step = 1;
    ring->slot_size = round_up_8(element_size) + (uint32_t)sizeof(ring_trailer);
    ring->step = step;
    ring->no_takeover = 0;
    ring->pool = pool_init((slot_pool*)heap_alloc_untracked(sizeof(slot_pool)), step, ring->slot_size,
                           nullptr, nullptr);
    ring->index = (void**)heap_alloc((size_t)step * sizeof(void*));
    ring->capacity = step;
    ring->cursor = 0;
    lock_init(&ring->lock);
    // Fresh pool slots are zero-filled already.
    for (uint32_t i = 0; i < step; i++) ring->index[i] = pool_take(ring->pool, nullptr);
    // Doubles the capacity and writes the slot positions. With a step of 16 the ring starts with
    // 32 slots and the cursor at 16.
    ring_grow(ring);
    heap_count_block(ring);
    return ring;
}

void ring_grow(slot_ring* ring) {
    // ring_acquire calls in with this lock already held, which works because a critical section is
    // re-entrant.
    EnterCriticalSection(&ring->lock);
    uint32_t old_capacity = ring->capacity;
    ring->capacity = old_capacity + ring->step;
    ring->cursor = old_capacity;
    for (uint32_t i = 0; i < ring->step; i++) pool_take(ring->pool, nullptr);
    void** index = (void**)heap_alloc((size_t)ring->capacity * sizeof(void*));
    pool_iterator it;
    uint32_t k = 0;
    for (void* slot = pool_iter_first(ring->pool, &it); slot && k < ring->capacity;
         slot = pool_iter_next(ring->pool, &it), k++) {
        index[k] = slot;
        // Positions are rewritten for old slots too, since the whole index is rebuilt from the
        // pool's iteration order.
        trailer_of(ring, slot)->position = k;
    }
    heap_free(ring->index);
    ring->index = index;
    LeaveCriticalSection(&ring->lock);
}

void* ring_acquire(slot_ring* ring) {
    EnterCriticalSection(&ring->lock);
    void* slot = ring->index[ring->cursor];
    ring_trailer* t = trailer_of(ring, slot);
    // A held slot goes from 1 to 2 and causes a growth. Met again at 2 it becomes 3, no growth
    // follows and the slot is handed out over its holder. With no_takeover it stays at 2 and grows
    // the ring at each encounter.
    if (t->state != 0) {
        bool grow;
        if (ring->no_takeover) {
            grow = true;
            t->state = 2;
        } else {
            t->state++;
            grow = t->state < 3;
        }
        if (grow) {
            ring_grow(ring);
            slot = ring->index[ring->cursor];
            t = trailer_of(ring, slot);
        }
    }
    // Also takes a taken-over slot back from 3 to 1. The element bytes are left as the previous
    // holder wrote them.
    t->state = 1;
    ring->cursor = (ring->cursor + 1) % ring->capacity;
    LeaveCriticalSection(&ring->lock);
    return slot;
}

void ring_release(slot_ring* ring, void* slot) {
    *(volatile uint32_t*)&trailer_of(ring, slot)->state = 0;
}

void* ring_step_back(slot_ring* ring, void* current, void* start) {
    EnterCriticalSection(&ring->lock);
    void* result;
    if (!start) {
        // The cursor is one past the newest slot, so at cursor 0 the newest is the last entry.
        result = ring->index[ring->cursor ? ring->cursor - 1 : ring->capacity - 1];
    } else {
        uint32_t position = trailer_of(ring, current ? current : start)->position;
        void* before = ring->index[position ? position - 1 : ring->capacity - 1];
        result = before == start ? nullptr : before;
    }
    LeaveCriticalSection(&ring->lock);
    return result;
}

void ring_destroy(slot_ring* ring) {
    pool_destroy_free(ring->pool);
    ring->pool = nullptr;
    heap_free(ring->index);
    ring->index = nullptr;
    lock_delete(&ring->lock);
    heap_uncount_block(ring);
}

ring_list* rlist_init(ring_list* list, uint32_t step, uint32_t element_size) {
    list->head = list->tail = nullptr;
    list->count = 0;
    list->element_size = element_size;
    list->node_size = round_up_8(element_size) + 16;
    list->ring = ring_init((slot_ring*)heap_alloc_untracked(sizeof(slot_ring)), step, list->node_size);
    // A linked node taken over would lose its links: grow instead.
    list->ring->no_takeover = 1;
    lock_init(&list->lock);
    heap_count_block(list);
    return list;
}

void* rlist_push_front(ring_list* list, const void* element) {
    void* node = ring_acquire(list->ring);  // outside the list's lock
    memcpy(node, element, list->element_size);
    EnterCriticalSection(&list->lock);
    *newer_link(list, node) = nullptr;
    *older_link(list, node) = list->head;
    if (list->head)
        *newer_link(list, list->head) = node;
    else
        list->tail = node;
    list->head = node;
    list->count++;
    LeaveCriticalSection(&list->lock);
    return node;
}

void rlist_remove(ring_list* list, void* element) {
    EnterCriticalSection(&list->lock);
    // A node whose slot is free is not linked; unlinking it again would corrupt the list.
    if (trailer_of(list->ring, element)->state == 0) {
        LeaveCriticalSection(&list->lock);
        return;
    }
    void* newer = *newer_link(list, element);
    void* older = *older_link(list, element);
    if (newer)
        *older_link(list, newer) = older;
    else
        list->head = older;
    if (older)
        *newer_link(list, older) = newer;
    else
        list->tail = newer;
    *newer_link(list, element) = nullptr;
    *older_link(list, element) = nullptr;
    list->count--;
    // Comes after the unlinking, because from this store on ring_acquire can give the slot to
    // another caller, who would overwrite the links.
    ring_release(list->ring, element);
    LeaveCriticalSection(&list->lock);
}

void* rlist_head(ring_list* list) { return list->head; }
void* rlist_next(ring_list* list, void* element) { return *older_link(list, element); }
void* rlist_newer(ring_list* list, void* element) { return *newer_link(list, element); }

void rlist_lock(ring_list* list) { EnterCriticalSection(&list->lock); }
void rlist_unlock(ring_list* list) { LeaveCriticalSection(&list->lock); }

void rlist_destroy(ring_list* list) {
    ring_destroy(list->ring);
    heap_free_untracked(list->ring);
    list->ring = nullptr;
    list->head = list->tail = nullptr;
    list->count = 0;
    lock_delete(&list->lock);
    heap_uncount_block(list);
}
