// Figures for the slot pool and fmt_number, each beside the same work on a std::vector
// of the same records. Prints rates; asserts nothing.
#include "bench.h"
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "base/heap.h"
#include "base/pool.h"
#include "base/text.h"

namespace {

// The pool and the vector hold this same 48-byte record (8 + 5 * 8), so both sides copy equal
// amounts.
struct record {
    uint64_t key;
    double values[5];
};

// Spreads consecutive indices into a repeatable unsorted order: 1, 2 and 3 give 427799, 855598 and
// 283394. The modulus is prime, so no key repeats below index 1000003.
uint64_t key_of(uint64_t i) { return (i * 2654435761u) % 1000003u; }

// pool_sort passes pointers to slot pointers, hence the double step to the key. The keys are
// compared, not subtracted, because a 64-bit difference doesn't fit the int result.
int by_key(const void* a, const void* b) {
    uint64_t x = (*(record* const*)a)->key, y = (*(record* const*)b)->key;
    return x < y ? -1 : x > y;
}

// The caller owns the pool, header included, and gives both back with pool_destroy_free.
slot_pool* new_pool(uint32_t per_block) {
    return pool_init((slot_pool*)heap_alloc_untracked(sizeof(slot_pool)), per_block, sizeof(record), nullptr,
                     nullptr);
}

// Best of a few runs, as millions of operations per second.
template <typename F>
double best_rate(uint64_t operations, int runs, F&& run) {
    // Each run returns the seconds it timed itself, which leaves its setup and teardown out. A run
    // of zero seconds is skipped to avoid the division; 100000 operations in 0.002 s give 50.
    double best = 0;
    for (int r = 0; r < runs; r++) {
        double t = run();
        if (t > 0 && operations / t > best) best = operations / t;
    }
    return best / 1e6;
}

// Results stored here are observable, so the compiler must keep the loops that compute them.
volatile uint64_t sink;

void take_and_release(uint32_t per_block, uint32_t n) {
    std::vector<void*> slots(n);
    record r = {};
    double take = best_rate(n, 3, [&] {
        slot_pool* pool = new_pool(per_block);
        double t0 = now_s();
        for (uint32_t i = 0; i < n; i++) {
            r.key = i;
            slots[i] = pool_take(pool, &r);
        }
        double t = now_s() - t0;
        pool_destroy_free(pool);
        return t;
    });
    double release = best_rate(n, 3, [&] {
        // Filling happens before the clock starts; only the releases are timed, in the order the
        // slots were taken.
        slot_pool* pool = new_pool(per_block);
        for (uint32_t i = 0; i < n; i++) slots[i] = pool_take(pool, &r);
        double t0 = now_s();
        for (uint32_t i = 0; i < n; i++) pool_release(pool, slots[i]);
        double t = now_s() - t0;
        pool_destroy_free(pool);
        return t;
    });
    double push = best_rate(n, 3, [&] {
        // No reserve, so the reallocations of a growing vector are part of the push_back figure.
        std::vector<record> v;
        double t0 = now_s();
        for (uint32_t i = 0; i < n; i++) {
            r.key = i;
            v.push_back(r);
        }
        double t = now_s() - t0;
        sink = v.size();
        return t;
    });
    // The vector's release: find the record by its address and clear its in-use flag.
    double unflag = best_rate(n, 3, [&] {
        std::vector<record> v(n);
        std::vector<uint8_t> used(n, 1);
        std::vector<const record*> addresses(n);
        for (uint32_t i = 0; i < n; i++) addresses[i] = &v[i];
        double t0 = now_s();
        // Subtracting the base turns an address back into its index in constant time. That holds
        // only because v is never resized after the addresses were taken.
        for (uint32_t i = 0; i < n; i++) used[(size_t)(addresses[i] - v.data())] = 0;
        double t = now_s() - t0;
        sink = used[n / 2];
        return t;
    });
    printf("%5u slots/block, %u slots: pool_take %8.2f M/s   (vector push_back %8.2f M/s)\n", per_block, n, take,
           push);
    printf("%5u slots/block, %u slots: pool_release %5.2f M/s   (vector flag clear %8.2f M/s)\n", per_block, n,
           release, unflag);
}

void sort_slots(uint32_t per_block, uint32_t n) {
    // Both minimums start above any real time, and the best of three runs is kept for each side
    // separately.
    double pool_ms = 1e30, vector_ms = 1e30;
    for (int run = 0; run < 3; run++) {
        slot_pool* pool = new_pool(per_block);
        std::vector<record> v;
        for (uint32_t i = 0; i < n; i++) {
            // Both containers receive the same records in the same order, so the two sorts start
            // from equal input.
            record r = {key_of(i), {(double)i}};
            pool_take(pool, &r);
            v.push_back(r);
        }
        double t0 = now_s();
        pool_sort(pool, by_key);
        // t1 ends the pool's interval and starts the vector's; the pool is destroyed only after
        // t2, outside both.
        double t1 = now_s();
        std::sort(v.begin(), v.end(), [](const record& a, const record& b) { return a.key < b.key; });
        double t2 = now_s();
        pool_destroy_free(pool);
        pool_ms = std::min(pool_ms, (t1 - t0) * 1e3);
        vector_ms = std::min(vector_ms, (t2 - t1) * 1e3);
    }
    printf("%5u slots/block: pool_sort of %u slots %7.2f ms   (std::sort of a vector %7.2f ms, %.1fx; goal within 2x)\n",
           per_block, n, pool_ms, vector_ms, pool_ms / vector_ms);
}

// The pool and the vector are filled once and then only read, so all runs walk the same layout.
// The keys are 0 to n - 1, and both loops form the same sum.
void walk_slots(uint32_t per_block, uint32_t n) {
    slot_pool* pool = new_pool(per_block);
    std::vector<record> v;
    for (uint32_t i = 0; i < n; i++) {
        record r = {i, {}};
        pool_take(pool, &r);
        v.push_back(r);
    }
    double walk = best_rate(n, 5, [&] {
        uint64_t sum = 0;
        pool_iterator it;
        double t0 = now_s();
        // pool_iter_first sets up the iterator, which needs no earlier initialisation, and a null
        // slot ends the walk.
        for (void* s = pool_iter_first(pool, &it); s; s = pool_iter_next(pool, &it)) sum += ((record*)s)->key;
        double t = now_s() - t0;
        sink = sum;
        return t;
    });
    double loop = best_rate(n, 5, [&] {
        uint64_t sum = 0;
        double t0 = now_s();
        for (const record& r : v) sum += r.key;
        double t = now_s() - t0;
        sink = sum;
        return t;
    });
    pool_destroy_free(pool);
    // walk and loop are in millions per second, so n / walk / 1e3 is milliseconds: 1000000 slots
    // at 200 M/s take 5 ms.
    printf("%5u slots/block: oldest-first walk of %u slots %8.2f ms (%7.1f M/s)   (vector loop %6.2f ms)\n",
           per_block, n, n / walk / 1e3, walk, n / loop / 1e3);
}

void number_texts() {
    // Ten values and four precisions repeat together after 20 calls, so 20 of the 40 pairs occur.
    // Value 0.5, at index 0, meets only precisions 0 and 1.
    const double values[] = {0.5, 0.0123, 7.0, 999.5, 12345.0, 1234567.0, 12345678.0, 2.5e9, -42.0, 0.0};
    const int32_t precisions[] = {0, -1, 1, 2};
    const uint32_t n = 2000000;
    char buffer[32];
    double rate = best_rate(n, 3, [&] {
        // Adding up the returned lengths makes the result depend on each call.
        uint64_t length = 0;
        double t0 = now_s();
        for (uint32_t i = 0; i < n; i++)
            length += fmt_number(values[i % 10], buffer, sizeof(buffer), 1, precisions[i % 4]);
        double t = now_s() - t0;
        sink = length;
        return t;
    });
    double yardstick = best_rate(n, 3, [&] {
        uint64_t length = 0;
        double t0 = now_s();
        for (uint32_t i = 0; i < n; i++) length += snprintf(buffer, sizeof(buffer), "%.1f", values[i % 10]);
        double t = now_s() - t0;
        sink = length;
        return t;
    });
    printf("fmt_number: %.2f M calls/s   (plain snprintf \"%%.1f\": %.2f M calls/s)\n", rate, yardstick);
}

}  // namespace

int main() {
    // The two block sizes show how the pool's cost changes when the same slots lie in many small
    // blocks or few large ones.
    for (uint32_t per_block : {32u, 1024u}) {
        take_and_release(per_block, 100000);
        sort_slots(per_block, 100000);
        walk_slots(per_block, 1000000);
    }
    number_texts();
    return 0;
}
