// Cost of guarded reads and calls: successful copies against plain ones, and
// faults (quiet, reported to the message log only, and with a logged trace).
#include "bench.h"
#include <stdio.h>
#include <string.h>

#include "base/guard.h"
#include "base/msglog.h"
#include "host/main_state.h"

static double now_ns() { return now_s() * 1e9; }

// noinline keeps a real call in this row, so its distance from the inline row is the cost of the
// call and of a copy whose size comes in as an argument.
__attribute__((noinline)) static void plain_copy(void* dst, const void* src, size_t n)
{
    memcpy(dst, src, n);
}

static void empty_fn(void*) {}
static uint64_t add2(uint64_t a, uint64_t b) { return a + b; }

template <typename F>
static void report(const char* what, int iterations, F&& body)
{
    // The loop and the sink update are timed too, so the rows are meant to be compared with each
    // other rather than read alone.
    double t0 = now_ns();
    for (int i = 0; i < iterations; ++i) body(i);
    double per = (now_ns() - t0) / iterations;
    // The unit follows the size: 9500 prints as 9500.00 ns, 12500 as 12.50 us and 12500000 as
    // 12.50 ms.
    if (per < 10000) printf("%-46s %10.2f ns\n", what, per);
    else if (per < 10000000) printf("%-46s %10.2f us\n", what, per / 1000);
    else printf("%-46s %10.2f ms\n", what, per / 1000000);
}

int main()
{
    msglog_create(msglog_get());
    static uint8_t src[64], dst[64];
    for (int i = 0; i < 64; ++i) src[i] = (uint8_t)i;
    // Volatile, so no result may be dropped and no loop removed as dead.
    volatile uint64_t sink = 0;
    const int n = 20000000;

    report("plain 8-byte copy (inline)", n, [&](int i) {
        // The pointer itself is volatile, so the address is reloaded each round and the copy can't
        // be folded away. i & 7 moves the start by 0 to 7 bytes, and the last byte read is
        // src[14].
        const uint8_t* volatile from = src + (i & 7);
        uint64_t v;
        memcpy(&v, from, 8);
        sink = sink + v;
    });
    report("plain 8-byte copy (called)", n, [&](int i) {
        plain_copy(dst, src + (i & 7), 8);
        sink = sink + dst[0];
    });
    report("guard_copy 8 bytes", n, [&](int i) {
        guard_copy(dst, src + (i & 7), 8);
        sink = sink + dst[0];
    });
    report("guard_copy 64 bytes", n, [&](int) {
        guard_copy(dst, src, 64);
        sink = sink + dst[0];
    });
    report("guard_probe 64 bytes", n, [&](int) { sink = sink + guard_probe(src, 64); });
    report("guard_call empty function", n, [&](int) { sink = sink + guard_call(empty_fn, nullptr); });
    report("guard_call6 two arguments", n, [&](int i) {
        uint64_t r;
        guard_call6((const void*)add2, &r, (uint64_t)i, 1);
        sink = sink + r;
    });

    // A fault costs far more than a good copy, so these rows run fewer rounds.
    const int faults = 20000;
    // The quiet flag belongs to this thread's state; it has to be cleared again before the next
    // two rows, which measure reported faults.
    module_tls_get()->quiet = 1;
    report("faulting guard_copy, quiet thread", faults,
           [&](int) { sink = sink + guard_copy(dst, (const void*)0x10, 8); });
    module_tls_get()->quiet = 0;
    g_main.warning_budget = guard_warning_limit;
    report("faulting guard_copy, budget spent (msglog)", faults,
           [&](int) { sink = sink + guard_copy(dst, (const void*)0x10, 8); });
    g_main.warning_budget = 0;
    report("faulting guard_copy with logged trace", 20,
           [&](int) { sink = sink + guard_copy(dst, (const void*)0x10, 8); });
    return (int)(sink & 0);
}
