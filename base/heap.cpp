/*
 * Keeps running totals for blocks taken from the process heap and supplies the program's critical
 * sections. Tracked allocation and release ask HeapSize for the block's size and pass it to
 * counters_add or counters_sub, which change heap_stats under heap_lock. Untracked blocks bypass
 * the totals unless heap_count_block adds them, and such a block needs heap_uncount_block before
 * its untracked free.
 */
#include "base/heap.h"

heap_counters heap_stats;
CRITICAL_SECTION heap_lock;
CRITICAL_SECTION module_lock;

namespace {

volatile LONG locks_ready;  // 0 none, 1 being created, 2 ready

const DWORD alloc_flags = HEAP_ZERO_MEMORY | HEAP_GENERATE_EXCEPTIONS;

size_t at_least_4(size_t size) { return size < 4 ? 4 : size; }

void counters_add(size_t bytes) {
    // Another static initialiser can allocate before locks_at_load_instance is built, so the lock
    // is created on demand.
    if (locks_ready != 2) heap_locks_init();
    EnterCriticalSection(&heap_lock);
    heap_stats.bytes += bytes;
    heap_stats.blocks += 1;
    LeaveCriticalSection(&heap_lock);
}

void counters_sub(size_t bytes) {
    if (locks_ready != 2) heap_locks_init();
    EnterCriticalSection(&heap_lock);
    heap_stats.bytes -= bytes;
    heap_stats.blocks -= 1;
    LeaveCriticalSection(&heap_lock);
}

// Static initialisation runs before process attach and before any test, so the counters'
// lock exists even for code that runs without the module's start-up.
struct locks_at_load {
    locks_at_load() { heap_locks_init(); }
} locks_at_load_instance;

}  // namespace

void lock_init(CRITICAL_SECTION* lock) { InitializeCriticalSectionAndSpinCount(lock, 0x10000); }
void lock_delete(CRITICAL_SECTION* lock) { DeleteCriticalSection(lock); }

void (*lock_order_observer)(uint32_t kind, const void* lock, uint32_t entering) = nullptr;

uint32_t lock_enter(CRITICAL_SECTION* lock) {
    EnterCriticalSection(lock);
    return 1;
}

uint32_t lock_leave(CRITICAL_SECTION* lock) {
    LeaveCriticalSection(lock);
    return 1;
}

void heap_locks_init() {
    // One thread wins the swap from 0 to 1 and creates the locks. The others spin until the state
    // is 2, so none returns while a lock is half made.
    if (InterlockedCompareExchange(&locks_ready, 1, 0) != 0) {
        while (locks_ready != 2) YieldProcessor();
        return;
    }
    lock_init(&module_lock);
    lock_init(&heap_lock);
    InterlockedExchange(&locks_ready, 2);
}

size_t heap_block_size(void* block) {
    if (!block) return 0;
    // HeapSize signals failure with (SIZE_T)-1, which would wreck the byte total if it were added.
    SIZE_T size = HeapSize(GetProcessHeap(), 0, block);
    return size == (SIZE_T)-1 ? 0 : size;
}

void* heap_alloc(size_t size) {
    HANDLE heap = GetProcessHeap();
    void* block = HeapAlloc(heap, alloc_flags, at_least_4(size));
    counters_add(HeapSize(heap, 0, block));
    return block;
}

void heap_free(void* block) {
    if (!block) return;
    HANDLE heap = GetProcessHeap();
    // The size has to be read first, since the block is gone after HeapFree.
    counters_sub(HeapSize(heap, 0, block));
    HeapFree(heap, 0, block);
}

void* heap_alloc_untracked(size_t size) {
    return HeapAlloc(GetProcessHeap(), alloc_flags, at_least_4(size));
}

void heap_free_untracked(void* block) {
    if (block) HeapFree(GetProcessHeap(), 0, block);
}

void heap_alloc_array(void** array, size_t array_bytes, size_t size) {
    // array_bytes is the size of the pointer array itself: 24 bytes of 8-byte pointers give three
    // blocks.
    for (size_t i = 0; i < array_bytes / sizeof(void*); i++) array[i] = heap_alloc(size);
}

void heap_free_array(void** array, size_t array_bytes) {
    for (size_t i = 0; i < array_bytes / sizeof(void*); i++) heap_free(array[i]);
}

void heap_count_block(void* block) {
    size_t size = heap_block_size(block);
    if (size) counters_add(size);
}

void heap_uncount_block(void* block) {
    size_t size = heap_block_size(block);
    if (size) counters_sub(size);
}
