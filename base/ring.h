// slot_ring: growable ring of slot_pool slots with a cursor. Each acquire hands out the
// slot under the cursor and moves the cursor on, so once the ring is full the newest slots
// overwrite the oldest. A held slot met by the cursor makes the ring grow once and is
// skipped; met again while still held it is taken over (unless the ring never takes over).
//
// ring_list: locked doubly-linked list whose nodes live in ring slots. Its ring never takes
// a slot over: a node still linked when the cursor comes back makes the ring grow instead,
// so links are never lost.
#pragma once
#include <windows.h>
#include <stdint.h>
#include "base/pool.h"

// Slot layout: the element (zero-filled at creation), then this trailer. The trailer
// starts at the element size rounded up to 8 bytes.
struct ring_trailer {
    uint32_t position;  // entry of the slot in the index array
    uint32_t state;     // 0 free, 1 held, 2 held and already the cause of a growth
};

struct slot_ring {
    slot_pool* pool;        // step slots per block, from the general allocator
    void** index;           // capacity entries, oldest first; tracked
    CRITICAL_SECTION lock;
    uint32_t slot_size;     // element (rounded to 8) + 8
    uint32_t step;
    uint32_t capacity;
    uint32_t cursor;        // index entry of the next slot to hand out
    uint32_t no_takeover;   // 1: a slot still held at its second encounter grows the ring again
};

// Header in caller storage from heap_alloc_untracked. A new ring holds 2 * step slots,
// cursor at step.
slot_ring* ring_init(slot_ring* ring, uint32_t step, uint32_t element_size);
void* ring_acquire(slot_ring* ring);
void ring_release(slot_ring* ring, void* slot);   // a plain store, no lock
void ring_grow(slot_ring* ring);
// With start NULL: the newest slot. Otherwise the entry before current (or before start
// when current is NULL), NULL once that entry would be start. Walk: s = step_back(r, 0, 0),
// then p = step_back(r, p, s) until NULL.
void* ring_step_back(slot_ring* ring, void* current, void* start);
ring_trailer* ring_slot_trailer(const slot_ring* ring, void* slot);
// Frees the pool and the index; the header stays the caller's.
void ring_destroy(slot_ring* ring);

struct ring_list {
    slot_ring* ring;        // element + 16, from the general allocator; never takes over
    void* head;             // newest element, NULL when empty
    void* tail;             // oldest element, NULL when empty
    CRITICAL_SECTION lock;
    uint32_t node_size;     // element (rounded to 8) + 16
    uint32_t count;         // linked elements
    uint32_t element_size;
};

// Node layout: element, newer link (towards the head), older link (towards the tail),
// then the ring trailer. Elements are addressed by the start of their slot.
ring_list* rlist_init(ring_list* list, uint32_t step, uint32_t element_size);
void* rlist_push_front(ring_list* list, const void* element);
void rlist_remove(ring_list* list, void* element);
void* rlist_head(ring_list* list);
void* rlist_next(ring_list* list, void* element);   // older neighbour or NULL
void* rlist_newer(ring_list* list, void* element);  // newer neighbour or NULL
// Walkers hold the (re-entrant) lock from rlist_head to the last rlist_next and may
// rlist_remove meanwhile, after reading the next element.
void rlist_lock(ring_list* list);
void rlist_unlock(ring_list* list);
void rlist_destroy(ring_list* list);
