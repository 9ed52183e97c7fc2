// Tracked heap and lock wrappers.
//
// Every dynamic record comes from the process heap through heap_alloc, which keeps a
// running byte total and block count (heap_stats) for the Metrics window and the memory
// budget. Allocations are zero-filled, at least 4 bytes, and raise a structured
// exception when the heap is exhausted: callers never check for NULL.
//
// The general allocator (pool headers, block records, anything allocated outside the
// counters and counted later with heap_count_block) is heap_alloc_untracked /
// heap_free_untracked: process-heap blocks whose real size HeapSize reports.
//
// Every lock of the system is a critical section with spin count 0x10000 (lock_init).
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

// Changed only under heap_lock; read without it.
struct heap_counters {
    uint64_t bytes;            // sum of the real sizes of the counted blocks
    uint64_t blocks;           // number of counted blocks
};
extern heap_counters heap_stats;

// heap_lock guards heap_stats only; module_lock belongs to start-up.
extern CRITICAL_SECTION heap_lock;
extern CRITICAL_SECTION module_lock;

// Creates module_lock and heap_lock. Idempotent: it also runs during static
// initialisation, so process attach may call it again safely.
void heap_locks_init();

void* heap_alloc(size_t size);
void heap_free(void* block);                  // NULL is ignored
void* heap_alloc_untracked(size_t size);
void heap_free_untracked(void* block);        // NULL is ignored
// Gives each of the array_bytes / 8 pointer elements its own counted block of max(size, 4).
void heap_alloc_array(void** array, size_t array_bytes, size_t size);
// Frees every non-NULL element; the elements are not reset.
void heap_free_array(void** array, size_t array_bytes);
// Add or remove a block allocated with heap_alloc_untracked to or from the counters by its
// real size. NULL, and a block whose size the heap fails to report, are ignored.
void heap_count_block(void* block);
void heap_uncount_block(void* block);
// The real size the process heap reports for a block; 0 for NULL or when it fails.
size_t heap_block_size(void* block);

void lock_init(CRITICAL_SECTION* lock);      // spin count 0x10000
void lock_delete(CRITICAL_SECTION* lock);
uint32_t lock_enter(CRITICAL_SECTION* lock);  // returns 1
uint32_t lock_leave(CRITICAL_SECTION* lock);  // returns 1

// Lock-order observer: the locks of the declared order report each enter and leave with
// their kind. Tests install a checker; the module leaves it NULL, so the cost is one test
// of a pointer.
enum lock_kind : uint32_t {
    lock_kind_pool = 0,        // an explicit pool_lock; the checker tells the pools apart
    lock_kind_registry,        // the panel registry
    lock_kind_slots,           // the combat context's tracked-agent table
    lock_kind_fight,           // the combat context's fight state (re-entrant)
    lock_kind_agent,           // one agent record
};
extern void (*lock_order_observer)(uint32_t kind, const void* lock, uint32_t entering);
inline void lock_order_note(uint32_t kind, const void* lock, uint32_t entering)
{
    if (lock_order_observer) lock_order_observer(kind, lock, entering);
}
