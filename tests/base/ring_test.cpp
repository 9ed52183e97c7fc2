/*
 * Tests slot_ring, which hands out slots in index order, and ring_list, a newest-first linked list
 * whose nodes live in such a ring. A ring starts with twice its step in slots and with the cursor
 * in the middle. When the cursor meets a slot still held, the ring grows once, and on the next lap
 * it hands that slot out anyway. Linked list nodes must never be taken over like that, which the
 * list tests check.
 */
#include "base/ring.h"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "base/heap.h"

namespace {

struct heap_baseline {
    uint64_t bytes = heap_stats.bytes, blocks = heap_stats.blocks;
    bool back() const { return heap_stats.bytes == bytes && heap_stats.blocks == blocks; }
};

// The step is both the growth unit and half the starting size: a step of 4 gives 8 slots with the
// cursor at entry 4.
slot_ring* new_ring(uint32_t step, uint32_t element_size) {
    return ring_init((slot_ring*)heap_alloc_untracked(sizeof(slot_ring)), step, element_size);
}

// ring_destroy leaves the header alone, so the header is freed separately and last.
void free_ring(slot_ring* ring) {
    ring_destroy(ring);
    heap_free_untracked(ring);
}

// The tests meet state 1 on a slot that was just taken over and state 2 on a held slot the cursor
// has passed by.
uint32_t state_of(slot_ring* ring, void* slot) { return ring_slot_trailer(ring, slot)->state; }

// Index and trailers must mirror each other: the slot at index[k] records k as its position.
// Growth extends the index, so the check is repeated after it.
void expect_index_positions(slot_ring* ring) {
    for (uint32_t k = 0; k < ring->capacity; k++)
        ASSERT_EQ(ring_slot_trailer(ring, ring->index[k])->position, k);
}

TEST(Ring, NewRingHandsOutFromTheMiddleThenWraps) {
    heap_baseline before;
    slot_ring* ring = new_ring(2048, 24);
    EXPECT_EQ(ring->capacity, 4096u);
    EXPECT_EQ(ring->cursor, 2048u);
    expect_index_positions(ring);
    // Covers the upper half, entries 2048 to 4095, and checks that each new slot arrives zeroed.
    // The next acquire then has to wrap to entry 0.
    for (uint32_t k = 2048; k < 4096; k++) {
        void* s = ring_acquire(ring);
        ASSERT_EQ(s, ring->index[k]);
        for (uint32_t i = 0; i < 24; i++) ASSERT_EQ(((uint8_t*)s)[i], 0);
        ring_release(ring, s);
    }
    EXPECT_EQ(ring_acquire(ring), ring->index[0]);
    EXPECT_EQ(ring->capacity, 4096u);
    free_ring(ring);
    EXPECT_TRUE(before.back());
}

TEST(Ring, HeldSlotGrowsOnceThenIsTakenOver) {
    slot_ring* ring = new_ring(2048, 16);
    void* held = ring_acquire(ring);  // entry 2048, kept
    memcpy(held, "keep", 5);
    // Entries 2049 to 4095 are 2047 turns and 0 to 2047 are 2048 more, 4095 together. Each slot is
    // released at once, so only entry 2048 is still held when the cursor returns.
    for (uint32_t i = 0; i < 4095; i++) ring_release(ring, ring_acquire(ring));
    EXPECT_EQ(ring->cursor, 2048u);  // the cursor is back at the held slot
    void* next = ring_acquire(ring);
    EXPECT_NE(next, held);
    // Growth adds one step, 4096 + 2048, and the cursor carries on in the new part. The held slot
    // goes to state 2, so it is known to have been passed by once.
    EXPECT_EQ(ring->capacity, 6144u);
    EXPECT_EQ(next, ring->index[4096]);  // the first new slot
    EXPECT_EQ(state_of(ring, held), 2u);
    expect_index_positions(ring);
    ring_release(ring, next);
    // Around once more: the still-held slot is taken over as it is, without growth.
    for (uint32_t i = 0; i < 4095; i++) {  // the rest of the new step, then 0 to 2047
        void* s = ring_acquire(ring);
        if (s == held) {
            ADD_FAILURE() << "taken over early at " << i;
            break;
        }
        ring_release(ring, s);
    }
    // The takeover hands out the same address with its old contents, not zeroed, and sets the
    // state back to 1.
    EXPECT_EQ(ring_acquire(ring), held);
    EXPECT_EQ(state_of(ring, held), 1u);
    EXPECT_STREQ((char*)held, "keep");
    EXPECT_EQ(ring->capacity, 6144u);
    free_ring(ring);
}

TEST(Ring, SlotReleasedInTimeCausesNoGrowth) {
    slot_ring* ring = new_ring(4, 8);
    void* a = ring_acquire(ring);
    // Entries 5, 6 and 7 bring the cursor round to 0. Entry 4 is released before the cursor gets
    // there, so the five laps that follow find no slot held.
    for (int i = 0; i < 3; i++) ring_release(ring, ring_acquire(ring));
    ring_release(ring, a);
    for (int i = 0; i < 40; i++) ring_release(ring, ring_acquire(ring));
    EXPECT_EQ(ring->capacity, 8u);
    free_ring(ring);
}

TEST(Ring, StepBackVisitsEveryEntryOnceFromTheNewest) {
    slot_ring* ring = new_ring(4, 8);
    for (int i = 0; i < 4; i++) ring_release(ring, ring_acquire(ring));
    ASSERT_EQ(ring->cursor, 0u);
    // With both slots null the walk begins at the entry before the cursor, so a cursor of 0 wraps
    // to entry 7.
    void* start = ring_step_back(ring, nullptr, nullptr);
    EXPECT_EQ(start, ring->index[7]);
    std::vector<void*> seen = {start};
    // The third argument is what ends the walk: the step that would arrive at start again returns
    // null.
    for (void* s = ring_step_back(ring, start, start); s; s = ring_step_back(ring, s, start)) {
        seen.push_back(s);
        // Stops the test instead of looping for ever if that null never comes.
        ASSERT_LE(seen.size(), 8u);
    }
    ASSERT_EQ(seen.size(), 8u);
    for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(seen[i], ring->index[7 - i]);

    ring_acquire(ring);  // cursor 1: the newest is entry 0
    EXPECT_EQ(ring_step_back(ring, nullptr, nullptr), ring->index[0]);
    // With entry 0 given as the start, the result is the entry before it, which wraps to 7.
    EXPECT_EQ(ring_step_back(ring, nullptr, ring->index[0]), ring->index[7]);
    free_ring(ring);
}

// Padding brings the 4 + 13 bytes to a sizeof of 20, which is not a multiple of 8.
struct item {
    uint32_t id;
    char name[13];  // an odd size: the links after it stay aligned
};

ring_list* new_list(uint32_t step) {
    return rlist_init((ring_list*)heap_alloc_untracked(sizeof(ring_list)), step, sizeof(item));
}

// The lock is held for the whole walk, so the links cannot change between reading an element and
// asking for the next.
std::vector<uint32_t> ids_newest_first(ring_list* list) {
    std::vector<uint32_t> ids;
    rlist_lock(list);
    for (void* e = rlist_head(list); e; e = rlist_next(list, e)) ids.push_back(((item*)e)->id);
    rlist_unlock(list);
    return ids;
}

// The item lives on this stack frame, so the list has to copy it; the returned pointer is to the
// element inside the list.
void* push(ring_list* list, uint32_t id) {
    item it = {id, "x"};
    return rlist_push_front(list, &it);
}

TEST(RingList, PushAndRemoveKeepLinksHeadTailAndCount) {
    heap_baseline before;
    ring_list* list = (ring_list*)heap_alloc_untracked(sizeof(ring_list));
    rlist_init(list, 8, sizeof(item));
    void* a = push(list, 1);
    void* b = push(list, 2);
    EXPECT_EQ(rlist_head(list), b);
    EXPECT_EQ(list->tail, a);
    EXPECT_EQ(rlist_next(list, b), a);
    EXPECT_EQ(rlist_newer(list, a), b);
    EXPECT_EQ(rlist_newer(list, b), nullptr);
    EXPECT_EQ(list->count, 2u);

    // b is the newest, so the head must move to a while the tail stays where it is.
    rlist_remove(list, b);
    EXPECT_EQ(rlist_head(list), a);
    EXPECT_EQ(list->tail, a);
    EXPECT_EQ(rlist_next(list, a), nullptr);
    EXPECT_EQ(rlist_newer(list, a), nullptr);
    EXPECT_EQ(list->count, 1u);
    rlist_remove(list, b);  // not linked any more: nothing changes
    EXPECT_EQ(list->count, 1u);
    EXPECT_EQ(rlist_head(list), a);

    rlist_remove(list, a);
    EXPECT_EQ(rlist_head(list), nullptr);
    EXPECT_EQ(list->tail, nullptr);
    EXPECT_EQ(list->count, 0u);

    // The order is now 5, 4, 3. Taking out 4 has to join 5 and 3 in both directions.
    void* c = push(list, 3);
    void* d = push(list, 4);
    void* e = push(list, 5);
    rlist_remove(list, d);  // the middle
    EXPECT_EQ(rlist_next(list, e), c);
    EXPECT_EQ(rlist_newer(list, c), e);
    EXPECT_EQ(ids_newest_first(list), (std::vector<uint32_t>{5, 3}));

    rlist_destroy(list);
    heap_free_untracked(list);
    EXPECT_TRUE(before.back());
}

TEST(RingList, LinkedNodesAreNeverTakenOver) {
    // Forty pushes into four slots bring the cursor back to linked nodes repeatedly. Since none
    // may be reused, the ring has to grow to at least 40 slots.
    ring_list* list = new_list(2);  // 4 slots at first
    std::vector<uint32_t> expected;
    for (uint32_t id = 1; id <= 40; id++) {
        push(list, id);
        expected.insert(expected.begin(), id);
    }
    EXPECT_EQ(ids_newest_first(list), expected);
    EXPECT_EQ(list->count, 40u);
    EXPECT_GE(list->ring->capacity, 40u);

    // Removing while walking, after reading the next element.
    rlist_lock(list);
    // The next element is read first because the removal unlinks e. The removal also has to work
    // on a thread that already holds the list's lock.
    for (void* e = rlist_head(list); e;) {
        void* next = rlist_next(list, e);
        if (((item*)e)->id % 2) rlist_remove(list, e);
        e = next;
    }
    rlist_unlock(list);
    expected.clear();
    // The loop ends when id reaches 0, before the unsigned value could wrap.
    for (uint32_t id = 40; id >= 2; id -= 2) expected.push_back(id);
    EXPECT_EQ(ids_newest_first(list), expected);

    // More pushes, into freed slots or grown ones, leave the linked nodes intact.
    for (uint32_t id = 100; id < 140; id++) {
        push(list, id);
        expected.insert(expected.begin(), id);
    }
    // 20 even ids were left and 40 were pushed.
    EXPECT_EQ(list->count, 60u);
    EXPECT_EQ(ids_newest_first(list), expected);
    rlist_destroy(list);
    heap_free_untracked(list);
}

}  // namespace
