/*
 * Checks the heap counters in heap_stats against the sizes the heap itself reports, for tracked,
 * untracked and array allocations, and then the lock wrappers. The allocation tests copy the
 * counters first and compare differences, so they do not need them to start at zero. Each gives
 * back what it took and ends by expecting the starting values again.
 */
#include "base/heap.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(Heap, CountersFollowRealSizes) {
    uint64_t bytes = heap_stats.bytes, blocks = heap_stats.blocks;
    uint8_t* tiny = (uint8_t*)heap_alloc(0);
    size_t tiny_size = HeapSize(GetProcessHeap(), 0, tiny);
    EXPECT_GE(tiny_size, 4u);
    for (int i = 0; i < 4; i++) EXPECT_EQ(tiny[i], 0);
    uint8_t* big = (uint8_t*)heap_alloc(1001);
    size_t big_size = HeapSize(GetProcessHeap(), 0, big);
    // The counter moves by what HeapSize reports, not by the 0 and 1001 bytes asked for.
    EXPECT_EQ(heap_stats.bytes, bytes + tiny_size + big_size);
    EXPECT_EQ(heap_stats.blocks, blocks + 2);
    heap_free(tiny);
    heap_free(nullptr);
    EXPECT_EQ(heap_stats.bytes, bytes + big_size);
    EXPECT_EQ(heap_stats.blocks, blocks + 1);
    heap_free(big);
    EXPECT_EQ(heap_stats.bytes, bytes);
    EXPECT_EQ(heap_stats.blocks, blocks);
}

TEST(Heap, UntrackedBlocksAreCountedOnlyOnRequest) {
    uint64_t bytes = heap_stats.bytes, blocks = heap_stats.blocks;
    uint8_t* block = (uint8_t*)heap_alloc_untracked(2);
    EXPECT_EQ(block[3], 0);
    EXPECT_EQ(heap_stats.blocks, blocks);
    heap_count_block(block);
    EXPECT_EQ(heap_stats.bytes, bytes + heap_block_size(block));
    EXPECT_EQ(heap_stats.blocks, blocks + 1);
    // Takes back what heap_count_block added. heap_free_untracked leaves the counters alone, so
    // without this the final checks would be one block off.
    heap_uncount_block(block);
    heap_count_block(nullptr);
    heap_uncount_block(nullptr);
    heap_free_untracked(block);
    heap_free_untracked(nullptr);
    EXPECT_EQ(heap_stats.bytes, bytes);
    EXPECT_EQ(heap_stats.blocks, blocks);
}

TEST(Heap, ArraysAllocateAndFreeEachElement) {
    uint64_t bytes = heap_stats.bytes, blocks = heap_stats.blocks;
    void* array[5] = {};
    heap_alloc_array(array, 4 * sizeof(void*) + 3, 0);  // four whole elements
    for (int i = 0; i < 4; i++) EXPECT_GE(heap_block_size(array[i]), 4u);
    EXPECT_EQ(array[4], nullptr);
    EXPECT_EQ(heap_stats.blocks, blocks + 4);
    heap_free(array[1]);
    // heap_free_array passes over null slots but would free a stale pointer a second time, so a
    // slot freed by hand has to be cleared.
    array[1] = nullptr;
    heap_free_array(array, sizeof(array));
    EXPECT_NE(array[0], nullptr);  // not reset
    EXPECT_EQ(heap_stats.bytes, bytes);
    EXPECT_EQ(heap_stats.blocks, blocks);
}

TEST(Heap, CountersStayExactUnderConcurrentUse) {
    uint64_t bytes = heap_stats.bytes, blocks = heap_stats.blocks;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            // Sizes run from 0 to 96 * 4 = 384 bytes. An update lost between threads would leave
            // the totals off after the joins.
            for (int i = 0; i < 5000; i++) heap_free(heap_alloc((size_t)(i % 97) * (t + 1)));
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(heap_stats.bytes, bytes);
    EXPECT_EQ(heap_stats.blocks, blocks);
}

TEST(Locks, AreReentrantCriticalSections) {
    heap_locks_init();  // again: harmless
    EXPECT_EQ(lock_enter(&module_lock), 1u);
    EXPECT_EQ(lock_enter(&module_lock), 1u);
    EXPECT_EQ(lock_leave(&module_lock), 1u);
    EXPECT_EQ(lock_leave(&module_lock), 1u);
    CRITICAL_SECTION lock;
    lock_init(&lock);
    EXPECT_EQ(lock.SpinCount & 0xFFFFFF, 0x10000u);
    lock_delete(&lock);
}

}  // namespace
