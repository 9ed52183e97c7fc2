/*
 * Hands out fixed-size slots from a chain of equally sized blocks, adding a block when the one in
 * use runs out. Each block fills from its highest position down, and fresh marks how far that has
 * gone, so walks need to look only at positions from fresh upwards and skip those whose used flag
 * is clear. A release clears the flag and leaves the block in place; only pool_take_reuse hands
 * such a slot out again. The chain gives walks their order, while by_address lets a release find
 * the block of an address. The pool's critical section guards changes and is re-entrant, so
 * functions that hold it can call one another.
 */
#include "base/pool.h"

#include <stdlib.h>
#include <string.h>

#include "base/heap.h"

uint32_t pool_destroy_delay_ms = 10000;

namespace {

uint8_t* slot_of(const pool_block* b, uint32_t position) {
    return b->slots + (size_t)position * b->slot_size;
}

// The first entry of by_address whose slots start above address.
uint32_t blocks_above(const slot_pool* pool, const uint8_t* address) {
    uint32_t low = 0, high = pool->block_count;
    while (low < high) {
        uint32_t mid = low + (high - low) / 2;
        if (pool->by_address[mid]->slots <= address)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// Called before block_count counts the new block.
void index_block(slot_pool* pool, pool_block* b) {
    // The array grows 4, 8, 16 and so on. block_count doubles as the number of entries in it,
    // which is why it must not yet include the new block.
    uint32_t n = pool->block_count;
    if (n == pool->by_address_capacity) {
        uint32_t capacity = n ? 2 * n : 4;
        pool_block** grown = (pool_block**)heap_alloc((size_t)capacity * sizeof(pool_block*));
        if (n) memcpy(grown, pool->by_address, (size_t)n * sizeof(pool_block*));
        heap_free(pool->by_address);
        pool->by_address = grown;
        pool->by_address_capacity = capacity;
    }
    uint32_t at = blocks_above(pool, b->slots);
    // Shifts the higher blocks up by one to keep the array sorted; memmove is needed because the
    // ranges overlap.
    memmove(pool->by_address + at + 1, pool->by_address + at, (size_t)(n - at) * sizeof(pool_block*));
    pool->by_address[at] = b;
}

pool_block* block_create(slot_pool* pool) {
    pool_block* b = (pool_block*)heap_alloc_untracked(sizeof(pool_block));
    uint32_t count = pool->slots_per_block;
    b->owner = pool;
    b->count = count;
    b->slot_size = pool->slot_size;
    b->destructor = pool->destructor;
    b->slots = (uint8_t*)heap_alloc((size_t)count * pool->slot_size);
    // The zero-filled flags mark every position as free.
    b->used = (uint8_t*)heap_alloc(count);
    b->fresh = count;
    // Taken before block_count grows, so it equals the number of slots in all older blocks.
    uint32_t first_index = pool->block_count * count;
    b->older = pool->newest;
    b->newer = nullptr;
    if (pool->newest)
        pool->newest->newer = b;
    else
        pool->oldest = b;
    pool->newest = b;
    index_block(pool, b);
    pool->block_count++;
    // Runs from the top position down so that indexes rise in hand-out order. In the second block
    // of a pool with 4 slots per block, position 3 gets index 4 and position 0 gets index 7.
    if (pool->initialiser)
        for (uint32_t i = count; i-- > 0;) pool->initialiser(slot_of(b, i), first_index + (count - 1 - i));
    heap_count_block(b);
    return b;
}

void block_destroy(pool_block* b) {
    // Only slots in use are destroyed; released ones had their destructor run in pool_release, and
    // unused ones never held a caller's content.
    if (b->destructor)
        for (uint32_t i = 0; i < b->count; i++)
            if (b->used[i]) b->destructor(slot_of(b, i));
    heap_free(b->slots);
    heap_free(b->used);
    heap_uncount_block(b);
    heap_free_untracked(b);
}

void destroy_blocks(slot_pool* pool) {
    pool_block* b = pool->newest;
    while (b) {
        // The link has to be read before block_destroy frees the block that holds it.
        pool_block* older = b->older;
        block_destroy(b);
        b = older;
    }
    pool->newest = pool->oldest = nullptr;
    heap_free(pool->by_address);
    // Clearing the pointer and the capacity makes the next index_block allocate afresh, provided
    // block_count is also set to 0 first.
    pool->by_address = nullptr;
    pool->by_address_capacity = 0;
}

void* take_position(slot_pool* pool, pool_block* b, uint32_t position, const void* source) {
    b->used[position] = 1;
    uint8_t* slot = slot_of(b, position);
    // Without a source the slot keeps its present bytes: zeros, what the initialiser wrote, or the
    // content left by an earlier user.
    if (source) memcpy(slot, source, pool->slot_size);
    pool->used++;
    return slot;
}

// The block must have a fresh position left, since fresh would wrap below zero otherwise. With
// fresh at 4, position 3 is taken and fresh becomes 3.
void* take_fresh(slot_pool* pool, pool_block* b, const void* source) {
    b->fresh--;
    return take_position(pool, b, b->fresh, source);
}

void CALLBACK destroy_timer_fired(void* context, BOOLEAN) {
    slot_pool* pool = (slot_pool*)context;
    // pool_destroy_later may still be storing the timer handle under the lock.
    EnterCriticalSection(&pool->lock);
    LeaveCriticalSection(&pool->lock);
    pool_destroy_free(pool);
}

}  // namespace

slot_pool* pool_init(slot_pool* pool, uint32_t slots_per_block, uint32_t slot_size,
                     pool_destructor_fn destructor, pool_initialiser_fn initialiser) {
    pool->newest = pool->oldest = nullptr;
    pool->destructor = destructor;
    pool->initialiser = initialiser;
    pool->destroy_timer = INVALID_HANDLE_VALUE;
    // A block of no slots, or slots of no bytes, could never hand anything out.
    pool->slots_per_block = slots_per_block ? slots_per_block : 1;
    pool->slot_size = slot_size ? slot_size : 1;
    pool->used = 0;
    pool->block_count = 0;
    pool->destroy_scheduled = 0;
    pool->by_address = nullptr;
    pool->by_address_capacity = 0;
    lock_init(&pool->lock);
    block_create(pool);
    heap_count_block(pool);
    return pool;
}

void* pool_take(slot_pool* pool, const void* source) {
    EnterCriticalSection(&pool->lock);
    pool_block* b = pool->newest;
    // Only the newest block is considered, so slots released earlier are not reused here and the
    // pool keeps growing under a steady take and release.
    if (b->fresh == 0) b = block_create(pool);
    void* slot = take_fresh(pool, b, source);
    LeaveCriticalSection(&pool->lock);
    return slot;
}

void* pool_take_reuse(slot_pool* pool, const void* source) {
    EnterCriticalSection(&pool->lock);
    void* slot = nullptr;
    for (pool_block* b = pool->oldest; b && !slot; b = b->newer) {
        const uint8_t* used = b->used;
        // Scanning down from the top meets released positions before untouched ones, so a block's
        // fresh slots are used only when nothing above them is free.
        for (uint32_t i = b->count; i-- > 0;) {
            if (used[i]) continue;
            if (b->fresh) b->fresh--;
            slot = take_position(pool, b, i, source);
            break;
        }
    }
    if (!slot) slot = take_fresh(pool, block_create(pool), source);
    LeaveCriticalSection(&pool->lock);
    return slot;
}

uint32_t pool_release(slot_pool* pool, void* slot) {
    uint32_t released = 0;
    const uint8_t* address = (const uint8_t*)slot;
    EnterCriticalSection(&pool->lock);
    uint32_t above = blocks_above(pool, address);
    pool_block* b = above ? pool->by_address[above - 1] : nullptr;
    // The search only proves that the block starts at or below the address; this rules out
    // addresses past its end, in a gap between blocks or beyond the last one.
    if (b && address < b->slots + (size_t)b->count * b->slot_size) {
        size_t offset = (size_t)(address - b->slots);
        uint32_t position = (uint32_t)(offset / b->slot_size);
        // Only the exact start of a slot in use: a second release would break the count.
        if (offset % b->slot_size == 0 && b->used[position]) {
            // The destructor runs under the lock and while the slot still counts as used, so no
            // other thread can be given the slot before it returns.
            if (b->destructor) b->destructor(slot);
            b->used[position] = 0;
            pool->used--;
            released = 1;
        }
    }
    LeaveCriticalSection(&pool->lock);
    return released;
}

uint32_t pool_clear(slot_pool* pool) {
    EnterCriticalSection(&pool->lock);
    destroy_blocks(pool);
    pool->used = 0;
    // Must be zero before block_create, which uses it for the first logical index and for the
    // length of the emptied by_address.
    pool->block_count = 0;
    block_create(pool);
    LeaveCriticalSection(&pool->lock);
    return 1;
}

void pool_destroy(slot_pool* pool) {
    if (pool->destroy_timer != INVALID_HANDLE_VALUE) {
        // The null completion event means no waiting for a running callback. That matters because
        // the timer's own callback gets here through pool_destroy_free, and waiting for itself
        // would never end.
        DeleteTimerQueueTimer(nullptr, pool->destroy_timer, nullptr);
        pool->destroy_timer = INVALID_HANDLE_VALUE;
    }
    lock_delete(&pool->lock);
    pool->used = 0;
    pool->block_count = 0;
    destroy_blocks(pool);
    heap_uncount_block(pool);
}

void pool_destroy_free(slot_pool* pool) {
    if (!pool) return;
    pool_destroy(pool);
    heap_free_untracked(pool);
}

// The lock is held until the timer handle is stored, and the callback passes through the same lock
// first, so even with a very short delay it finds the handle set. Later calls see
// destroy_scheduled and do nothing.
void pool_destroy_later(slot_pool* pool) {
    EnterCriticalSection(&pool->lock);
    uint32_t scheduled = pool->destroy_scheduled;
    pool->destroy_scheduled = 1;
    if (!scheduled) {
        HANDLE timer = INVALID_HANDLE_VALUE;
        if (CreateTimerQueueTimer(&timer, nullptr, destroy_timer_fired, pool, pool_destroy_delay_ms, 0,
                                  WT_EXECUTEDEFAULT))
            pool->destroy_timer = timer;
    }
    LeaveCriticalSection(&pool->lock);
}

uint32_t pool_count(const slot_pool* pool) { return pool->used; }
uint32_t pool_block_count(const slot_pool* pool) { return pool->block_count; }

void* pool_slot_at(const slot_pool* pool, uint32_t logical_index) {
    uint32_t count = pool->slots_per_block;
    // The 64-bit product keeps a large pool's slot total from overflowing.
    if ((uint64_t)logical_index >= (uint64_t)count * pool->block_count) return nullptr;
    const pool_block* b = pool->oldest;
    for (uint32_t n = logical_index / count; n && b; n--) b = b->newer;
    if (!b) return nullptr;
    // With 4 slots per block, index 6 steps one block on from the oldest and gives 4 - 1 - 2,
    // position 1.
    uint32_t position = count - 1 - logical_index % count;
    return b->used[position] ? slot_of(b, position) : nullptr;
}

void* pool_iter_first(slot_pool* pool, pool_iterator* it) {
    pool_block* b = pool->oldest;
    it->pool = pool;
    it->block = b;
    it->position = b ? b->count - 1 : 0;
    // With 8 slots and fresh at 5, the walk covers three positions: 7, 6 and 5.
    it->remaining = b ? b->count - b->fresh : 0;
    return pool_iter_next(pool, it);
}

void* pool_iter_next(slot_pool*, pool_iterator* it) {
    for (;;) {
        pool_block* b = it->block;
        // Only a lone first block can have handed out nothing; skipping is harmless anyway.
        while (b && it->remaining == 0) {
            b = b->newer;
            it->block = b;
            if (b) {
                it->position = b->count - 1;
                it->remaining = b->count - b->fresh;
            }
        }
        if (!b) return nullptr;
        // The iterator moves on before the slot is returned, so the caller may release that slot
        // during the walk. At position 0 the decrement wraps, but remaining is then 0 and the
        // position is set anew before its next use.
        uint32_t position = it->position--;
        it->remaining--;
        if (b->used[position]) return slot_of(b, position);
    }
}

void* pool_iter_newest(slot_pool* pool, pool_iterator* it) {
    pool_block* b = pool->newest;
    it->pool = pool;
    it->block = b;
    // The mirror image of pool_iter_first: the lowest position handed out is the latest, so the
    // walk starts at fresh and climbs.
    it->position = b ? b->fresh : 0;
    it->remaining = b ? b->count - b->fresh : 0;
    return pool_iter_newest_next(pool, it);
}

void* pool_iter_newest_next(slot_pool*, pool_iterator* it) {
    for (;;) {
        pool_block* b = it->block;
        while (b && it->remaining == 0) {
            b = b->older;
            it->block = b;
            if (b) {
                it->position = b->fresh;
                it->remaining = b->count - b->fresh;
            }
        }
        if (!b) return nullptr;
        uint32_t position = it->position++;
        it->remaining--;
        if (b->used[position]) return slot_of(b, position);
    }
}

void pool_lock(slot_pool* pool) {
    // Noted before entering and again after leaving, so the note brackets the whole time the lock
    // is held. The functions that enter the critical section directly make no such note.
    lock_order_note(lock_kind_pool, pool, 1);
    EnterCriticalSection(&pool->lock);
}
void pool_unlock(slot_pool* pool) {
    LeaveCriticalSection(&pool->lock);
    lock_order_note(lock_kind_pool, pool, 0);
}

uint32_t pool_copy_all(slot_pool* source, slot_pool* destination) {
    uint32_t copied = 0;
    pool_iterator it;
    bool source_large_enough = source->slot_size >= destination->slot_size;
    for (void* slot = pool_iter_first(source, &it); slot; slot = pool_iter_next(source, &it)) {
        if (source_large_enough) {
            pool_take(destination, slot);
        } else {
            // Never read past a smaller source slot.
            pool_lock(destination);
            memcpy(pool_take(destination, nullptr), slot, source->slot_size);
            pool_unlock(destination);
        }
        copied++;
    }
    return copied;
}

void pool_add_array(slot_pool* pool, const void* array, uint64_t array_bytes) {
    const uint8_t* element = (const uint8_t*)array;
    // A trailing part of an element is ignored: 50 bytes with 16-byte slots add 3. The lock is
    // taken per element, so takes by other threads may fall in between.
    for (uint64_t n = array_bytes / pool->slot_size; n; n--, element += pool->slot_size) pool_take(pool, element);
}

uint64_t pool_flatten(slot_pool* pool, void** buffer_out) {
    EnterCriticalSection(&pool->lock);
    uint32_t n = pool->used;
    uint64_t bytes = (uint64_t)n * pool->slot_size;
    uint8_t* buffer = nullptr;
    if (n) {
        buffer = (uint8_t*)heap_alloc(bytes);
        pool_iterator it;
        uint8_t* out = buffer;
        // The walk stops after n slots as well, so it cannot write past the buffer sized from
        // used.
        for (void* slot = pool_iter_first(pool, &it); slot && n; slot = pool_iter_next(pool, &it), n--) {
            memcpy(out, slot, pool->slot_size);
            out += pool->slot_size;
        }
    }
    *buffer_out = buffer;
    LeaveCriticalSection(&pool->lock);
    return bytes;
}

// Bottom-up merge sort of slot pointers: every index stays in bounds whatever the
// comparator answers (an inconsistent comparator gives some order, never a stray read),
// and runs of 8 are sorted by insertion first to save passes.
static void sort_slot_pointers(void** items, void** spare, uint32_t n, pool_compare_fn comparator) {
    const uint32_t run = 8;
    for (uint32_t start = 0; start < n; start += run) {
        uint32_t end = start + run < n ? start + run : n;
        for (uint32_t i = start + 1; i < end; i++) {
            void* v = items[i];
            uint32_t j = i;
            // Only a strictly smaller item moves ahead, here and in the merge, so equal items keep
            // their order. The comparator gets the address of a slot pointer, hence &v.
            while (j > start && comparator(&v, &items[j - 1]) < 0) {
                items[j] = items[j - 1];
                j--;
            }
            items[j] = v;
        }
    }
    void** from = items;
    void** to = spare;
    // For 20 items the runs are 8, 8 and 4; width 8 merges the first two and carries the third
    // over, and width 16 merges the rest.
    for (uint32_t width = run; width < n; width *= 2) {
        for (uint32_t left = 0; left < n; left += 2 * width) {
            uint32_t mid = left + width < n ? left + width : n;
            uint32_t right = left + 2 * width < n ? left + 2 * width : n;
            uint32_t a = left, b = mid, k = left;
            while (a < mid && b < right) to[k++] = comparator(&from[b], &from[a]) < 0 ? from[b++] : from[a++];
            while (a < mid) to[k++] = from[a++];
            while (b < right) to[k++] = from[b++];
        }
        void** t = from;
        from = to;
        to = t;
    }
    // After an odd number of passes the result lies in spare: 10 items need one pass and are
    // copied back, 20 need two and are not.
    if (from != items) memcpy(items, from, (size_t)n * sizeof(void*));
}

// One slot's bytes: the runtime's memcpy costs a call per slot, which dominates a
// sort's copying for slots of a few words.
__attribute__((optimize("no-tree-loop-distribute-patterns")))
static void copy_slot(uint8_t* to, const uint8_t* from, size_t size) {
    if (size % 8 == 0) {
        for (size_t i = 0; i < size; i += 8) {
            // Going through a local word with an 8-byte copy avoids any demand on the slots'
            // alignment or type.
            uint64_t w;
            __builtin_memcpy(&w, from + i, 8);
            __builtin_memcpy(to + i, &w, 8);
        }
    } else {
        memcpy(to, from, size);
    }
}

void pool_sort(slot_pool* pool, pool_compare_fn comparator) {
    EnterCriticalSection(&pool->lock);
    uint32_t n = pool->used;
    if (n) {
        size_t size = pool->slot_size;
        // One buffer: the slot pointers, the sort's spare half, then the sorted copies.
        void** order = (void**)heap_alloc(2 * (size_t)n * sizeof(void*) + (size_t)n * size);
        void** spare = order + n;
        uint8_t* scratch = (uint8_t*)(spare + n);
        pool_iterator it;
        uint32_t k = 0;
        for (void* slot = pool_iter_first(pool, &it); slot && k < n; slot = pool_iter_next(pool, &it), k++)
            order[k] = slot;
        sort_slot_pointers(order, spare, k, comparator);
        // Sorted contents are gathered in scratch first, because writing straight into the slots
        // would overwrite ones not yet read. Slots holding 3, 1, 2 give scratch 1, 2, 3.
        for (uint32_t j = 0; j < k; j++) copy_slot(scratch + j * size, (const uint8_t*)order[j], size);
        uint32_t j = 0;
        // The lock is still held, so this walk meets the same slots in the same order as the
        // first, and the j-th slot receives the j-th sorted content.
        for (void* slot = pool_iter_first(pool, &it); slot && j < k; slot = pool_iter_next(pool, &it), j++)
            copy_slot((uint8_t*)slot, scratch + j * size, size);
        heap_free(order);
    }
    LeaveCriticalSection(&pool->lock);
}
