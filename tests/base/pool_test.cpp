/*
 * Tests slot_pool, a block-wise store of fixed-size slots: how takes number and place slots, what
 * a release accepts, how walks, sorting and copying treat holes, and when the destructor runs.
 * Slots are handed out from the top of a block downwards, so logical index 0 is the highest
 * position of the oldest block, and many expected values rest on that numbering. Helper walks
 * collect slot addresses into vectors to compare. Tests with a heap_baseline take it before the
 * first allocation and check it once the pools are freed.
 */
#include "base/pool.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/heap.h"

namespace {

// Eight bytes, and new_pool passes this size on, so neighbouring slots lie 8 bytes apart.
struct record {
    uint32_t stamp;  // written by the initialiser
    uint32_t value;
};

// The index is the logical one, not the position in memory: with four slots per block, the top
// slot of block 0 gets 1000 and the bottom slot of block 1 gets 1007.
void stamp_index(void* slot, uint32_t index) { ((record*)slot)->stamp = 1000 + index; }

// Global because the destructor callback receives only the slot. Tests that read it set it to 0
// first, since an earlier test may have left a count behind.
int destructor_calls;
void count_destructor(void*) { destructor_calls++; }

// pool_sort hands over pointers to record pointers, hence the double dereference. Comparing
// instead of subtracting keeps the order right for unsigned values that lie more than INT_MAX
// apart.
int by_value(const void* a, const void* b) {
    uint32_t x = (*(record* const*)a)->value, y = (*(record* const*)b)->value;
    return x < y ? -1 : x > y;
}

// The caller owns the pool and ends it with pool_destroy_free, which gives back the header
// allocated here together with the blocks.
slot_pool* new_pool(uint32_t per_block, pool_destructor_fn destructor = nullptr,
                    pool_initialiser_fn initialiser = nullptr) {
    return pool_init((slot_pool*)heap_alloc_untracked(sizeof(slot_pool)), per_block, sizeof(record), destructor,
                     initialiser);
}

// The iterator needs no setup, because pool_iter_first fills it in. A null slot ends the walk, so
// an empty pool yields an empty vector.
std::vector<void*> walk_oldest(slot_pool* pool) {
    std::vector<void*> out;
    pool_iterator it;
    for (void* s = pool_iter_first(pool, &it); s; s = pool_iter_next(pool, &it)) out.push_back(s);
    return out;
}

std::vector<void*> walk_newest(slot_pool* pool) {
    std::vector<void*> out;
    pool_iterator it;
    for (void* s = pool_iter_newest(pool, &it); s; s = pool_iter_newest_next(pool, &it)) out.push_back(s);
    return out;
}

// Every in-use slot by ascending logical index, through pool_slot_at.
std::vector<void*> by_index(slot_pool* pool) {
    std::vector<void*> out;
    // The bound covers every position in every block, for example 0 to 7 for two blocks of four.
    // Released slots and those never handed out come back as null and are left out.
    for (uint32_t i = 0; i < pool->slots_per_block * pool->block_count; i++)
        if (void* s = pool_slot_at(pool, i)) out.push_back(s);
    return out;
}

// Index lookup, both iterators and the count must agree on which slots are in use. The
// oldest-first check has to come before the reversal, which changes expected in place.
void expect_walks_agree(slot_pool* pool) {
    std::vector<void*> expected = by_index(pool);
    EXPECT_EQ(walk_oldest(pool), expected);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(walk_newest(pool), expected);
    EXPECT_EQ(expected.size(), pool_count(pool));
}

// The members read the counters on construction, so the object must be declared before the first
// allocation it is to cover. Comparing bytes and blocks also catches a leak that leaves one of the
// two unchanged.
struct heap_baseline {
    uint64_t bytes = heap_stats.bytes, blocks = heap_stats.blocks;
    bool back() const { return heap_stats.bytes == bytes && heap_stats.blocks == blocks; }
};

TEST(Pool, NewPoolIsEmpty) {
    heap_baseline before;
    slot_pool* pool = new_pool(8);
    EXPECT_EQ(pool_block_count(pool), 1u);
    EXPECT_EQ(pool_count(pool), 0u);
    pool_iterator it;
    EXPECT_EQ(pool_iter_first(pool, &it), nullptr);
    EXPECT_EQ(pool_iter_newest(pool, &it), nullptr);
    // Starts non-null so that the check below shows that flattening an empty pool writes null
    // itself.
    void* buffer = (void*)1;
    EXPECT_EQ(pool_flatten(pool, &buffer), 0u);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(pool_slot_at(pool, 0), nullptr);
    EXPECT_FALSE(before.back());  // header and block are counted
    pool_destroy_free(pool);
    EXPECT_TRUE(before.back());
}

TEST(Pool, FourSlotSequenceOfFreshAndReuseTakes) {
    heap_baseline before;
    slot_pool* pool = new_pool(4, nullptr, stamp_index);
    pool_block* first = pool->oldest;
    uint8_t* base = first->slots;
    void* a = pool_take(pool, nullptr);
    void* b = pool_take(pool, nullptr);
    void* c = pool_take(pool, nullptr);
    // Positions 3, 2 and 1 go out for indexes 0, 1 and 2. That leaves fresh at 1, the number of
    // positions the fresh take can still use in this block.
    EXPECT_EQ(a, base + 3 * sizeof(record));
    EXPECT_EQ(b, base + 2 * sizeof(record));
    EXPECT_EQ(c, base + 1 * sizeof(record));
    EXPECT_EQ(pool_slot_at(pool, 0), a);
    EXPECT_EQ(pool_slot_at(pool, 2), c);
    EXPECT_EQ(pool_slot_at(pool, 3), nullptr);  // never handed out
    EXPECT_EQ(pool_slot_at(pool, 4), nullptr);  // out of range
    EXPECT_EQ(first->fresh, 1u);

    ((record*)a)->value = 77;
    EXPECT_EQ(pool_release(pool, a), 1u);
    EXPECT_EQ(pool_slot_at(pool, 0), nullptr);
    void* again = pool_take_reuse(pool, nullptr);
    EXPECT_EQ(again, a);
    EXPECT_EQ(((record*)a)->value, 77u);   // content survives release and reuse
    EXPECT_EQ(((record*)a)->stamp, 1000u);  // and so does the initialiser's stamp
    // The reuse take returned a released slot, yet it also dropped fresh from 1 to 0. Fresh takes
    // are finished with this block from here on, and position 0 can be had only through a reuse
    // take.
    EXPECT_EQ(first->fresh, 0u);

    // The fresh take now opens block 1 although position 0 was never handed out...
    void* d = pool_take(pool, nullptr);
    EXPECT_EQ(pool_block_count(pool), 2u);
    EXPECT_EQ(pool_slot_at(pool, 4), d);
    EXPECT_EQ(((record*)d)->stamp, 1004u);
    // The initialiser has run over the whole new block, not just the slot handed out: position 0
    // is index 4 + 3 = 7, which gives 1007.
    EXPECT_EQ(((record*)pool->newest->slots)->stamp, 1007u);  // position 0 of block 1
    // ...and the reuse take finds position 0 before creating a block.
    void* e = pool_take_reuse(pool, nullptr);
    EXPECT_EQ(e, base);
    EXPECT_EQ(pool_slot_at(pool, 3), e);
    EXPECT_EQ(pool_block_count(pool), 2u);
    EXPECT_EQ(pool_count(pool), 5u);
    expect_walks_agree(pool);

    pool_destroy_free(pool);
    EXPECT_TRUE(before.back());
}

TEST(Pool, ReleaseOnlyTheExactStartOfAnInUseSlot) {
    slot_pool* pool = new_pool(4);
    slot_pool* other = new_pool(4);
    uint8_t* a = (uint8_t*)pool_take(pool, nullptr);
    uint8_t* b = (uint8_t*)pool_take(pool, nullptr);
    void* foreign = pool_take(other, nullptr);
    EXPECT_EQ(pool_release(pool, a + 1), 0u);
    // b lies directly below a, so this is the last byte of b: inside a slot in use, but not its
    // start.
    EXPECT_EQ(pool_release(pool, b + sizeof(record) - 1), 0u);
    EXPECT_EQ(pool_release(pool, foreign), 0u);
    EXPECT_EQ(pool_release(pool, pool->oldest->slots), 0u);  // never handed out
    EXPECT_EQ(pool_count(pool), 2u);
    EXPECT_EQ(pool_release(pool, b), 1u);
    EXPECT_EQ(pool_release(pool, b), 0u);  // a second release changes nothing
    EXPECT_EQ(pool_count(pool), 1u);
    EXPECT_EQ(pool_slot_at(pool, 0), a);
    pool_destroy_free(pool);
    pool_destroy_free(other);
}

TEST(Pool, WalksFollowLogicalIndexAcrossBlocksAndHoles) {
    // One slot per block makes every slot a block of its own. Three leaves the last block partly
    // used, as 100 = 33 * 3 + 1. With 32, the fourth block keeps 28 positions that were never
    // handed out.
    for (uint32_t per_block : {1u, 3u, 32u}) {
        slot_pool* pool = new_pool(per_block);
        std::vector<void*> slots;
        for (int i = 0; i < 100; i++) slots.push_back(pool_take(pool, nullptr));
        EXPECT_EQ(walk_oldest(pool), slots) << per_block;  // order of first hand-out
        // Slots 0, 3, ... 99 are 34 releases. With 98 as well, 65 slots stay in use and the two
        // newest are holes, so a newest-first walk cannot simply begin at the last slot handed
        // out.
        for (int i = 0; i < 100; i += 3) EXPECT_EQ(pool_release(pool, slots[i]), 1u);
        EXPECT_EQ(pool_release(pool, slots[98]), 1u);
        expect_walks_agree(pool);
        // Which holes get filled is not checked, only that the walks, the index lookup and the
        // count still agree with 85 slots in use.
        for (int i = 0; i < 20; i++) pool_take_reuse(pool, nullptr);
        expect_walks_agree(pool);
        pool_destroy_free(pool);
    }
}

TEST(Pool, CopyInMovesExactlyOneSlot) {
    slot_pool* pool = new_pool(4);
    record* above = (record*)pool_take(pool, nullptr);
    // The second element is there to be left behind: copying more than one slot's 8 bytes would
    // put its 3 into above->stamp.
    record source[2] = {{1, 2}, {3, 4}};
    record* taken = (record*)pool_take(pool, source);
    // The check on above means something only if taken lies directly below it, so the test stops
    // here otherwise.
    ASSERT_EQ(taken + 1, above);
    EXPECT_EQ(taken->stamp, 1u);
    EXPECT_EQ(taken->value, 2u);
    EXPECT_EQ(above->stamp, 0u);  // the next slot up is not written
    pool_destroy_free(pool);
}

TEST(Pool, DestructorRunsOnInUseSlotsAtReleaseClearAndDestroy) {
    heap_baseline before;
    slot_pool* pool = new_pool(2, count_destructor, stamp_index);
    destructor_calls = 0;
    void* a = pool_take(pool, nullptr);
    // Five takes at two slots per block open three blocks.
    for (int i = 0; i < 4; i++) pool_take(pool, nullptr);
    pool_release(pool, a);
    EXPECT_EQ(destructor_calls, 1);
    // Four slots are still in use, so the count goes from 1 to 5. The slot released earlier must
    // not be destroyed a second time.
    EXPECT_EQ(pool_clear(pool), 1u);
    EXPECT_EQ(destructor_calls, 5);
    EXPECT_EQ(pool_count(pool), 0u);
    EXPECT_EQ(pool_block_count(pool), 1u);
    // Numbering starts again at 0.
    record* first = (record*)pool_take(pool, nullptr);
    EXPECT_EQ(first->stamp, 1000u);
    EXPECT_EQ(pool_slot_at(pool, 0), first);
    pool_take(pool, nullptr);
    pool_destroy_free(pool);
    // The two slots taken after the clear add 2 to the 5 from before.
    EXPECT_EQ(destructor_calls, 7);
    EXPECT_TRUE(before.back());
}

TEST(Pool, SortMovesContentsNotAddresses) {
    heap_baseline before;
    slot_pool* pool = new_pool(7);
    std::vector<void*> slots;
    for (uint32_t i = 0; i < 50; i++) {
        // 7919 % 101 is 41, so the values run 0, 41, 82, 22 and so on. As 101 is prime, the 50
        // values are distinct and out of order.
        record r = {i, (i * 7919u) % 101u};
        slots.push_back(pool_take(pool, &r));
    }
    // Slots 0, 4, ... 48 become 13 holes, which the sort must neither treat as elements nor write
    // to.
    for (int i = 0; i < 50; i += 4) pool_release(pool, slots[i]);
    // Both the addresses and the expected values are recorded before the sort, which rearranges
    // the contents under them.
    std::vector<void*> order = walk_oldest(pool);
    std::vector<uint32_t> values;
    for (void* s : order) values.push_back(((record*)s)->value);
    std::sort(values.begin(), values.end());

    pool_sort(pool, by_value);
    EXPECT_EQ(walk_oldest(pool), order);  // the same slots in the same places
    std::vector<uint32_t> sorted;
    for (void* s : order) sorted.push_back(((record*)s)->value);
    EXPECT_EQ(sorted, values);
    for (int i = 0; i < 50; i += 4) EXPECT_EQ(((record*)slots[i])->value, (i * 7919u) % 101u);  // released: untouched

    // With a single element there is no pair to compare, and the contents must stay as they are.
    slot_pool* one = new_pool(4);
    record r = {9, 9};
    record* only = (record*)pool_take(one, &r);
    pool_sort(one, by_value);
    EXPECT_EQ(only->value, 9u);
    pool_destroy_free(one);
    pool_destroy_free(pool);
    EXPECT_TRUE(before.back());
}

// A comparator that contradicts itself (as a float key holding NaN does) must still
// leave every slot's contents in the pool exactly once; equal keys keep their order.
int by_coin(const void*, const void*) { return (rand() % 3) - 1; }
// The last digit is ignored, so 41 and 47 tie. Sorting by value first and by this second shows
// whether ties keep their order.
int by_tens(const void* a, const void* b) {
    uint32_t x = (*(record* const*)a)->value / 10, y = (*(record* const*)b)->value / 10;
    return x < y ? -1 : x > y;
}

TEST(Pool, SortSurvivesAnInconsistentComparatorAndIsStable) {
    heap_baseline before;
    slot_pool* pool = new_pool(32);
    std::vector<uint32_t> values;
    for (uint32_t i = 0; i < 3000; i++) {
        // 3001 is prime and does not divide 7919, so the 3000 values are distinct, and a record
        // lost or doubled by the sort would change the list.
        record r = {i, (i * 7919u) % 3001u};
        pool_take(pool, &r);
        values.push_back(r.value);
    }
    // A fixed seed lets by_coin give the same answers on each run with the same C library.
    srand(12345);
    pool_sort(pool, by_coin);
    std::vector<uint32_t> after;
    for (void* s : walk_oldest(pool)) after.push_back(((record*)s)->value);
    // The order by_coin leaves has no meaning, so both lists are sorted and only their contents
    // are compared.
    std::sort(values.begin(), values.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, values);

    pool_sort(pool, by_value);
    pool_sort(pool, by_tens);   // ties in tens keep the order of the sort before
    std::vector<void*> order = walk_oldest(pool);
    // Full values are compared, not tens: by_value put 41 before 47, and a stable by_tens pass
    // must keep them so.
    for (size_t i = 1; i < order.size(); i++)
        EXPECT_LE(((record*)order[i - 1])->value, ((record*)order[i])->value) << i;
    pool_destroy_free(pool);
    EXPECT_TRUE(before.back());
}

TEST(Pool, FlattenCopyAllAndAddArrayKeepOldestFirstOrder) {
    heap_baseline before;
    slot_pool* pool = new_pool(3);
    std::vector<void*> slots;
    for (uint32_t i = 0; i < 10; i++) {
        record r = {i, i * 10};
        slots.push_back(pool_take(pool, &r));
    }
    pool_release(pool, slots[0]);
    pool_release(pool, slots[4]);

    void* flat = nullptr;
    // The result is a size in bytes, here 64, not a number of elements. The buffer is allocated by
    // the call and belongs to the caller, who frees it with heap_free.
    ASSERT_EQ(pool_flatten(pool, &flat), 8 * sizeof(record));
    const uint32_t expected[] = {1, 2, 3, 5, 6, 7, 8, 9};
    for (int i = 0; i < 8; i++) EXPECT_EQ(((record*)flat)[i].stamp, expected[i]);

    // Five slots per block against three in the source, so the order has to come from the walk and
    // not from the block layout.
    slot_pool* copy = new_pool(5);
    EXPECT_EQ(pool_copy_all(pool, copy), 8u);
    std::vector<void*> copied = walk_oldest(copy);
    ASSERT_EQ(copied.size(), 8u);
    for (int i = 0; i < 8; i++) EXPECT_EQ(memcmp(copied[i], (record*)flat + i, sizeof(record)), 0);

    slot_pool* added = new_pool(2);
    // 67 bytes hold eight whole records of 8 bytes, and the last 3 bytes are dropped.
    pool_add_array(added, flat, 8 * sizeof(record) + 3);  // the partial tail is not an element
    EXPECT_EQ(pool_count(added), 8u);
    void* flat_again = nullptr;
    pool_flatten(added, &flat_again);
    EXPECT_EQ(memcmp(flat, flat_again, 8 * sizeof(record)), 0);

    // A destination with larger slots gets the source bytes and zeros after them.
    slot_pool* wide = pool_init((slot_pool*)heap_alloc_untracked(sizeof(slot_pool)), 4, 16, nullptr, nullptr);
    EXPECT_EQ(pool_copy_all(pool, wide), 8u);
    uint8_t* w = (uint8_t*)walk_oldest(wide)[0];
    EXPECT_EQ(memcmp(w, (record*)flat, sizeof(record)), 0);
    for (int i = 8; i < 16; i++) EXPECT_EQ(w[i], 0);

    heap_free(flat);
    heap_free(flat_again);
    for (slot_pool* p : {pool, copy, added, wide}) pool_destroy_free(p);
    EXPECT_TRUE(before.back());
}

TEST(Pool, ConcurrentTakesAndReleasesKeepTheCount) {
    // Four threads hold at most 8 slots each, 32 together, which fit two blocks of 16. A reuse
    // take looks for a free slot before it creates a block, so the 64000 takes must not open a
    // third.
    slot_pool* pool = new_pool(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([pool] {
            void* held[8];
            for (int round = 0; round < 2000; round++) {
                for (void*& h : held) h = pool_take_reuse(pool, nullptr);
                // Had one slot been handed to two threads at once, the later of their releases
                // would return 0.
                for (void* h : held) EXPECT_EQ(pool_release(pool, h), 1u);
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(pool_count(pool), 0u);
    EXPECT_LE(pool_block_count(pool), 2u);  // 32 slots in flight at most
    pool_destroy_free(pool);
}

TEST(Pool, DestroyLaterRunsOnceAfterTheDelay) {
    EXPECT_EQ(pool_destroy_delay_ms, 10000u);
    const uint32_t delay = 300;
    // This setting is global, so it is put back below; the first check of this test expects 10000.
    pool_destroy_delay_ms = delay;
    heap_baseline before;
    destructor_calls = 0;
    slot_pool* pool = new_pool(4, count_destructor);
    pool_take(pool, nullptr);
    pool_take(pool, nullptr);
    DWORD start = GetTickCount();
    pool_destroy_later(pool);
    // The checks from here to the wait read the pool itself, so they have to finish before the 300
    // ms are over and the timer frees it.
    HANDLE timer = pool->destroy_timer;
    EXPECT_NE(timer, INVALID_HANDLE_VALUE);
    pool_destroy_later(pool);
    EXPECT_EQ(pool->destroy_timer, timer);  // still the first timer
    EXPECT_EQ(destructor_calls, 0);
    EXPECT_EQ(pool_count(pool), 2u);  // still readable meanwhile
    while (!before.back() && GetTickCount() - start < 20000) Sleep(10);
    // The wait ends when the heap is back at its baseline, which means the timer has freed the
    // pool, or after 20 seconds. Unsigned subtraction keeps the elapsed time right even if the
    // tick count wraps. The pool pointer must not be used from here on.
    DWORD elapsed = GetTickCount() - start;
    pool_destroy_delay_ms = 10000;
    EXPECT_TRUE(before.back());
    EXPECT_GE(elapsed + 20, delay);  // tick granularity
    // Another 600 ms give a second timer, had one been started, the time to fire and show up in
    // the counts.
    Sleep(2 * delay);
    EXPECT_EQ(destructor_calls, 2);  // destroyed once
    EXPECT_TRUE(before.back());
}

}  // namespace
