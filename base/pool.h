// slot_pool: thread-safe pool of fixed-size slots in a chain of blocks that never move,
// so a slot's address stays valid for the life of the pool.
//
// Slot position i of block b (blocks numbered from 0 for the oldest) has the logical index
// b * count + (count - 1 - i); fresh slots are handed out from the highest position down,
// so logical indexes follow the order of first hand-out. Slot content is never cleared on
// release or reuse. Walks, pool_slot_at, pool_count, pool_block_count and pool_copy_all
// take no lock: a walker of a pool that other threads change holds pool_lock (re-entrant).
//
// The header is caller storage from heap_alloc_untracked (pool_init counts it;
// pool_destroy_free and the deferred destroy free it).
#pragma once
#include <windows.h>
#include <stdint.h>

typedef void (*pool_destructor_fn)(void* slot);
typedef void (*pool_initialiser_fn)(void* slot, uint32_t logical_index);
// Standard quick-sort form: receives two pointers to slot pointers.
typedef int (*pool_compare_fn)(const void* a, const void* b);

struct slot_pool;

struct pool_block {
    slot_pool* owner;
    pool_block* older;             // NULL for the oldest
    pool_block* newer;             // NULL for the newest
    uint8_t* slots;                // count * slot_size bytes, tracked, zero-filled
    uint8_t* used;                 // one flag byte per position, tracked
    pool_destructor_fn destructor;
    uint32_t count;
    uint32_t slot_size;
    uint32_t fresh;                // positions below this were never handed out by the fresh take
};

struct slot_pool {
    pool_block* newest;
    pool_block* oldest;
    pool_destructor_fn destructor;    // runs on every in-use slot at release, clear and destroy
    pool_initialiser_fn initialiser;  // runs once per slot when its block is created
    CRITICAL_SECTION lock;
    HANDLE destroy_timer;             // INVALID_HANDLE_VALUE until pool_destroy_later
    uint32_t slots_per_block;
    uint32_t slot_size;
    uint32_t used;                    // slots handed out and not released
    uint32_t block_count;
    uint32_t destroy_scheduled;
    // Every block by ascending slot address, so a release finds its block by binary search.
    pool_block** by_address;
    uint32_t by_address_capacity;
};

struct pool_iterator {
    slot_pool* pool;
    pool_block* block;
    uint32_t position;   // next position to look at in the current block
    uint32_t remaining;  // positions still to look at in the current block
};

// Delay of pool_destroy_later in milliseconds (10000; tests shorten it).
extern uint32_t pool_destroy_delay_ms;

slot_pool* pool_init(slot_pool* pool, uint32_t slots_per_block, uint32_t slot_size,
                     pool_destructor_fn destructor, pool_initialiser_fn initialiser);
// Fresh slot of the newest block, or of a new block; copies slot_size bytes from source.
void* pool_take(slot_pool* pool, const void* source);
// First free slot scanning blocks oldest to newest; a new block only when none is free.
void* pool_take_reuse(slot_pool* pool, const void* source);
// 1 when slot is the start of an in-use slot of the pool, 0 (nothing changed) otherwise.
uint32_t pool_release(slot_pool* pool, void* slot);
uint32_t pool_clear(slot_pool* pool);
void pool_destroy(slot_pool* pool);
void pool_destroy_free(slot_pool* pool);
// Destroys and frees the pool pool_destroy_delay_ms later; at most one timer per pool.
void pool_destroy_later(slot_pool* pool);

uint32_t pool_count(const slot_pool* pool);
uint32_t pool_block_count(const slot_pool* pool);
// NULL for an index out of range or a slot that is not in use.
void* pool_slot_at(const slot_pool* pool, uint32_t logical_index);

// Oldest first (ascending logical index) and newest first (descending).
void* pool_iter_first(slot_pool* pool, pool_iterator* it);
void* pool_iter_next(slot_pool* pool, pool_iterator* it);
void* pool_iter_newest(slot_pool* pool, pool_iterator* it);
void* pool_iter_newest_next(slot_pool* pool, pool_iterator* it);

void pool_lock(slot_pool* pool);
void pool_unlock(slot_pool* pool);

// Copies every used slot of source (oldest first) into destination with pool_take.
uint32_t pool_copy_all(slot_pool* source, slot_pool* destination);
// Adds array_bytes / slot_size elements of array, in order, with pool_take.
void pool_add_array(slot_pool* pool, const void* array, uint64_t array_bytes);
// One tracked buffer (free with heap_free) of the used slots oldest first; NULL and 0 when empty.
uint64_t pool_flatten(slot_pool* pool, void** buffer_out);
// Puts the slot contents into comparator order; slot addresses stay.
void pool_sort(slot_pool* pool, pool_compare_fn comparator);
