/*
 * Provokes real hardware faults and checks that guarded copies, probes and calls turn them into a
 * false result while the program carries on. Faults come from a no-access page, low addresses and
 * RaiseException. A test takes ring cursors before the guarded operation and afterwards counts the
 * entries added to channel 3, which tells how often the exception filter ran. The fixture starts
 * with the warning budget spent, so tests about logged warnings lower the budget first and then
 * read the captured log.
 */
#include "base/guard.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <regex>
#include <string>

#include "fixtures/logs/capture.h"

namespace {

// Two pages: the first readable and writable, the second PAGE_NOACCESS.
struct edge_pages {
    uint8_t* base;
    uint8_t* edge;   // first byte of the no-access page
    edge_pages()
    {
        // Both pages come from one allocation, so the no-access page follows the readable one
        // without a gap and a single byte too many faults.
        base = (uint8_t*)VirtualAlloc(NULL, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        // Since 7 is odd, the pattern runs through 256 different values before it repeats, so a
        // copy from a shifted address does not compare equal.
        for (int i = 0; i < 4096; ++i) base[i] = (uint8_t)(i * 7);
        DWORD old;
        VirtualProtect(base + 4096, 4096, PAGE_NOACCESS, &old);
        edge = base + 4096;
    }
    // MEM_RELEASE demands the base address of the allocation and a size of 0; it frees both pages
    // together.
    ~edge_pages() { VirtualFree(base, 0, MEM_RELEASE); }
};

struct Guard : ::testing::Test {
    message_log* log = test_msglog();
    log_capture cap;
    // Budget spent: the filter only posts to channel 3, without traces.
    scoped_value<uint32_t> budget{&g_main.warning_budget, guard_warning_limit};
    // The cursors must have been taken before the operation under test, as entries already there
    // at that moment do not count.
    uint32_t filter_runs(const ring_cursors& before) const
    {
        return ring_cursors(log).adds_since(before, 3, log);
    }
    std::string last_warning() const { return newest_entry(log, 3)->text; }
};

// Nine bytes from edge - 9 end on the last readable byte, while ten reach one byte into the
// no-access page and fault. A null source is refused without a fault, even for count 0, whereas
// count 0 from a valid address succeeds.
TEST_F(Guard, CopyAndProbeGiveFailureForBadSources) {
    edge_pages pages;
    struct row {
        const char* name;
        const void* src;
        size_t n;
        bool ok;
        uint32_t faults;
    } rows[] = {
        {"16 readable bytes", pages.base + 100, 16, true, 0},
        {"whole readable page", pages.base, 4096, true, 0},
        {"count 0", pages.base, 0, true, 0},
        {"up to the edge", pages.edge - 9, 9, true, 0},
        {"null source", nullptr, 8, false, 0},
        {"null source, count 0", nullptr, 0, false, 0},
        {"last byte beyond the edge", pages.edge - 9, 10, false, 1},
        {"no-access page", pages.edge, 8, false, 1},
        {"low address", (const void*)0x10, 4, false, 1},
        {"kernel address", (const void*)0xFFFF800000001000ull, 8, false, 1},
    };
    for (const row& r : rows) {
        static uint8_t dst[4096];
        // The fill value shows below whether a refused null source left the destination alone.
        memset(dst, 0xEE, sizeof dst);
        ring_cursors before(log);
        EXPECT_EQ(guard_copy(dst, r.src, r.n), r.ok) << r.name;
        if (r.ok && r.n) {
            EXPECT_EQ(memcmp(dst, r.src, r.n), 0) << r.name;
        }
        if (!r.src) {
            EXPECT_EQ(dst[0], 0xEE) << r.name;
        }
        EXPECT_EQ(guard_probe(r.src, r.n), r.ok) << r.name;
        // The row's copy and probe each fault once on a bad address, hence twice the expected
        // number.
        EXPECT_EQ(filter_runs(before), 2 * r.faults) << r.name;
    }
}

// Every length the copy splits into 8-, 4-, 2- and 1-byte moves, from an odd
// address and ending right at the no-access page: exactly n bytes arrive and the
// byte after them is left alone.
TEST_F(Guard, CopyMovesExactlyTheBytesAskedForEveryShortLength) {
    edge_pages pages;
    // The range covers the mixed splits: 15 is 8+4+2+1, and 19 is 8+8+2+1.
    for (size_t n = 1; n <= 19; n++) {
        uint8_t dst[32];
        memset(dst, 0xEE, sizeof dst);
        const uint8_t* src = pages.edge - n;
        ASSERT_TRUE(guard_copy(dst, src, n)) << n;
        EXPECT_EQ(memcmp(dst, src, n), 0) << n;
        EXPECT_EQ(dst[n], 0xEE) << n;
        ring_cursors before(log);
        // Moving the source up by one puts only its last byte on the no-access page. One filter
        // run means the copy gave up at the first fault and did not retry in smaller moves.
        EXPECT_FALSE(guard_copy(dst, src + 1, n)) << n << " bytes, the last beyond the edge";
        EXPECT_EQ(filter_runs(before), 1u) << n;
    }
}

// The volatile read has to take place even though callers drop the result, and noinline gives it a
// frame of its own.
__attribute__((noinline)) int read_int(const volatile int* p) { return *p; }
// Adding 1 after the call leaves work to do on return, so this frame stays on the stack when
// read_int faults.
__attribute__((noinline)) int read_twice_removed(const volatile int* p) { return read_int(p) + 1; }

// One way to fault. The functions are lambdas without captures, since guard_call takes a plain
// function pointer and passes its data through arg; code is the exception code as the warning
// prints it.
struct fault_case {
    const char* name;
    void (*fn)(void*);
    void* arg;
    const char* code;
};

TEST_F(Guard, GuardedCallsSurviveRealFaults) {
    edge_pages pages;
    uint8_t* readonly = (uint8_t*)VirtualAlloc(NULL, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    // The page is committed writable and protected afterwards. Fresh pages are zero, so the later
    // check of readonly[0] proves that the faulting write of 1 did not land.
    VirtualProtect(readonly, 4096, PAGE_READONLY, &old);
    fault_case rows[] = {
        {"null read", [](void*) { read_int(nullptr); }, nullptr, "C0000005"},
        {"no-access read", [](void* p) { read_int((int*)p); }, pages.edge, "C0000005"},
        {"write to read-only memory", [](void* p) { *(volatile uint8_t*)p = 1; }, readonly, "C0000005"},
        {"custom RaiseException", [](void*) { RaiseException(0xE0001234, 0, 0, NULL); }, nullptr, "E0001234"},
        {"two calls deep", [](void*) { read_twice_removed((int*)0x20); }, nullptr, "C0000005"},
    };
    for (const fault_case& r : rows) {
        ring_cursors before(log);
        EXPECT_FALSE(guard_call(r.fn, r.arg)) << r.name;
        EXPECT_EQ(filter_runs(before), 1u) << r.name;
        // The entry in the channel carries colour marks around its values; the log lines matched
        // in the budget test have none.
        EXPECT_NE(last_warning().find(std::string("exception <c=#FF6060>") + r.code + "</c> at <c=#FF6060>0x"),
                  std::string::npos) << r.name << ": " << last_warning();
    }
    EXPECT_EQ(readonly[0], 0);
    VirtualFree(readonly, 0, MEM_RELEASE);
    int value = 41;
    // A call without a fault after all these failures shows that the guard still runs code
    // normally and reports success.
    EXPECT_TRUE(guard_call([](void* p) { ++*(int*)p; }, &value));
    EXPECT_EQ(value, 42);
}

TEST_F(Guard, NestedGuardsEachCatchTheirOwnFault) {
    struct state {
        // Starts at -1, so that both 0 for a caught inner fault and 1 for success prove the inner
        // guard returned.
        int inner_result = -1;
        bool went_on = false;
    } s;
    ring_cursors before(log);
    // Inner fault: the inner guard fails, the outer code goes on.
    EXPECT_TRUE(guard_call([](void* p) {
        state* st = (state*)p;
        st->inner_result = guard_call([](void*) { read_int(nullptr); }, nullptr);
        st->went_on = true;
    }, &s));
    EXPECT_EQ(s.inner_result, 0);
    EXPECT_TRUE(s.went_on);
    // Outer fault after an inner success.
    s = state();
    // The inner guard has already ended when the read faults, so the fault belongs to the outer
    // one and went_on stays false.
    EXPECT_FALSE(guard_call([](void* p) {
        state* st = (state*)p;
        st->inner_result = guard_call([](void*) {}, nullptr);
        read_int(nullptr);
        st->went_on = true;
    }, &s));
    EXPECT_EQ(s.inner_result, 1);
    EXPECT_FALSE(s.went_on);
    // Counted over both halves: one inner fault and one outer fault.
    EXPECT_EQ(filter_runs(before), 2u);
}

// Code that handles its own faults (here the system's pointer check, which
// has its own frame handler) keeps them: the outer guard never sees them.
TEST_F(Guard, ExceptionHandledByTheGuardedCodeStaysItsOwn) {
    struct state {
        BOOL bad = FALSE;
    } s;
    ring_cursors before(log);
    EXPECT_TRUE(guard_call([](void* p) { ((state*)p)->bad = IsBadReadPtr((void*)0x30, 4); }, &s));
    EXPECT_TRUE(s.bad);
    // A count of 0 shows that the fault was settled inside the call, before the guard's filter had
    // a chance to report it.
    EXPECT_EQ(filter_runs(before), 0u);
}

// Gives each argument its own decimal digit, so 1 to 6 must yield 654321 and a swapped or lost
// argument changes a recognisable digit.
uint64_t weigh6(uint64_t a, uint64_t b, uint64_t c, uint64_t d, uint64_t e, uint64_t f)
{
    return a + b * 10 + c * 100 + d * 1000 + e * 10000 + f * 100000;
}
// Alternates floating and integer arguments. In the Windows x64 convention the first four go in
// the registers of their position and the fifth on the stack, so the call has to fill both
// register sets. The values used below add up to 0.5 + 2 + 0.25 - 3 + 10 = 9.75.
double mixed(float a, uint64_t b, double c, int d, double e) { return a + b + c + d + e; }
float scale(const float* v, float k) { return *v * k; }

TEST_F(Guard, CallWithSeveralArgumentsPassesRegistersStackAndFloats) {
    uint64_t r = 0;
    EXPECT_TRUE(guard_call6((const void*)weigh6, &r, 1, 2, 3, 4, 5, 6));
    EXPECT_EQ(r, 654321u);
    EXPECT_TRUE(guard_call6_xmm((const void*)mixed, &r, guard_f32(0.5f), 2, guard_f64(0.25), (uint64_t)-3,
                                guard_f64(10.0)));
    EXPECT_EQ(guard_as_f64(r), 9.75);
    float v = 3.0f;
    EXPECT_TRUE(guard_call6_xmm((const void*)scale, &r, (uint64_t)&v, guard_f32(1.5f)));
    EXPECT_EQ(guard_as_f32(r), 4.5f);

    ring_cursors before(log);
    r = 77;
    // Three failures but two faults: scale reads through a null pointer, 0x40 is not executable
    // code, and a null function is turned down before any call. The result variable keeps its 77
    // throughout.
    EXPECT_FALSE(guard_call6((const void*)scale, &r, 0, guard_f32(1.0f)));
    EXPECT_FALSE(guard_call6((const void*)0x40, &r));
    EXPECT_FALSE(guard_call6(nullptr, &r));
    EXPECT_EQ(r, 77u);
    EXPECT_EQ(filter_runs(before), 2u);
}

// Accepts whatever follows the offset, as these lines are merely counted here.
std::regex frame_line(R"(^\t0x[0-9A-F]{12}: 0x[0-9A-F]{12} :0\+[0-9A-F]{7}.*$)");

TEST_F(Guard, WarningBudgetLogs250ThenOneClosingLine) {
    g_main.warning_budget = 0;
    ring_cursors before(log);
    // The destination is the loop counter itself, so the loop also depends on a failed copy
    // writing nothing.
    for (int i = 0; i < 251; ++i) ASSERT_FALSE(guard_copy(&i, (void*)0x50, 4));
    EXPECT_EQ(filter_runs(before), 251u);
    // The budget counts upwards and stops at the limit: the first 250 faults are logged with a
    // trace, and the 251st yields only the closing line.
    EXPECT_EQ(g_main.warning_budget, 250u);

    auto lines = split_lines(cap.text());
    int warnings = 0, closing = 0, headers = 0, frames = 0;
    size_t closing_at = 0;
    std::regex warning(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: warning: ignoring hardware exception C0000005 at 0x[0-9A-F]{12} thread \d+$)");
    for (size_t i = 0; i < lines.size(); ++i) {
        if (std::regex_match(lines[i], warning)) ++warnings;
        else if (lines[i] == "\t---- trace ---- frame -------- RVA ------ file short ---") ++headers;
        else if (std::regex_match(lines[i], frame_line)) ++frames;
        else if (lines[i].ends_with(": warning: suppressing warnings and errors")) ++closing, closing_at = i;
    }
    EXPECT_EQ(warnings, 250);
    EXPECT_EQ(headers, 250);
    EXPECT_GE(frames, 250);
    EXPECT_EQ(closing, 1);
    EXPECT_EQ(closing_at + 1, lines.size()) << "the closing line comes last";
}

TEST_F(Guard, BudgetHoldsUnderSimultaneousFaults) {
    // Leaves room for ten warnings while 4 threads cause 8 faults each. Of the 32 faults, 10 are
    // logged, one writes the closing line and 21 leave no line, yet all 32 reach channel 3.
    g_main.warning_budget = guard_warning_limit - 10;
    ring_cursors before(log);
    HANDLE threads[4];
    for (HANDLE& t : threads)
        t = CreateThread(NULL, 0, [](void*) -> DWORD {
            for (int i = 0; i < 8; ++i) guard_copy(&i, (void*)0x60, 4);
            return 0;
        }, NULL, 0, NULL);
    WaitForMultipleObjects(4, threads, TRUE, INFINITE);
    for (HANDLE t : threads) CloseHandle(t);
    EXPECT_EQ(filter_runs(before), 32u);
    EXPECT_EQ(g_main.warning_budget, guard_warning_limit);
    std::string text = cap.text();
    size_t warnings = 0, closing = 0;
    for (const auto& l : split_lines(text)) {
        warnings += l.find(": warning: ignoring hardware exception") != std::string::npos;
        closing += l.ends_with(": warning: suppressing warnings and errors");
    }
    EXPECT_EQ(warnings, 10u);
    EXPECT_EQ(closing, 1u);
}

TEST_F(Guard, QuietThreadFaultsSilently) {
    // With the whole budget available, the silence checked below can only come from the quiet
    // flag.
    g_main.warning_budget = 0;
    module_tls* tls = module_tls_get();
    tls->quiet = 1;
    ring_cursors before(log);
    EXPECT_FALSE(guard_copy(&tls, (void*)0x70, 8));
    EXPECT_FALSE(guard_call([](void*) { RaiseException(0xE0000001, 0, 0, NULL); }, nullptr));
    // The flag belongs to this thread, which also runs the tests that follow, so it has to be
    // cleared again.
    tls->quiet = 0;
    EXPECT_EQ(filter_runs(before), 0u);
    EXPECT_EQ(g_main.warning_budget, 0u);
    EXPECT_EQ(cap.text(), "");
}

// The runtime calls the handler with errno already EINVAL. Wine's msvcrt.dll
// has no handler to install, so there the runtime's call is stood in for.
TEST_F(Guard, InvalidCrtParameterFailsTheGuardedOperation) {
    bool runtime_has_handler =
        GetProcAddress(GetModuleHandleA("msvcrt.dll"), "_set_invalid_parameter_handler") != NULL;
    // The handler is set for the whole process, so the previous one is put back right after the
    // guarded call, before an expectation can fail.
    _invalid_parameter_handler previous = _set_invalid_parameter_handler(guard_invalid_parameter);
    ring_cursors before(log);
    char src[4] = {1, 2, 3, 4};
    // The plus sign turns the lambda into a plain function pointer, which lets the other branch
    // assign a different lambda to the same variable.
    void (*bad_call)(void*) = +[](void* p) { memcpy_s(NULL, 4, p, 4); };
    if (!runtime_has_handler)
        bad_call = +[](void*) {
            errno = EINVAL;
            guard_invalid_parameter(NULL, NULL, NULL, 0, 0);
        };
    bool ok = guard_call(bad_call, src);
    _set_invalid_parameter_handler(previous);
    EXPECT_FALSE(ok);
    EXPECT_EQ(filter_runs(before), 1u);
    EXPECT_NE(last_warning().find("<c=#FF6060>C0000005</c>"), std::string::npos);
    // The pattern must match the entire captured text. The error line is therefore written
    // although the warning budget is spent, and the exception raised after it adds no warning of
    // its own.
    EXPECT_TRUE(std::regex_match(cap.text(), std::regex(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: error: intercepted invalid crt parameter, errno 22 \(Invalid argument\), GetLastError \d+ \([^)]*\), raising as hardware exception c0000005\n$)")))
        << cap.text();
}

}  // namespace
