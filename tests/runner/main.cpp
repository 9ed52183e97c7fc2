// The test programs' main: GoogleTest's own, plus a watchdog, so that a test that never
// ends is named in the output instead of being cut off silently by the runner's timeout.
#include <gtest/gtest.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

CRITICAL_SECTION g_lock;
char g_current[512];
ULONGLONG g_started;  // tick of the running test's start, 0 when none runs

DWORD seconds_from_env(const char* name, DWORD fallback)
{
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    long n = strtol(v, nullptr, 10);
    return n > 0 ? (DWORD)n : fallback;
}

struct watch_listener : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& info) override
    {
        EnterCriticalSection(&g_lock);
        snprintf(g_current, sizeof g_current, "%s.%s", info.test_suite_name(), info.name());
        g_started = GetTickCount64();
        LeaveCriticalSection(&g_lock);
    }
    void OnTestEnd(const testing::TestInfo&) override
    {
        EnterCriticalSection(&g_lock);
        g_started = 0;
        LeaveCriticalSection(&g_lock);
    }
};

DWORD WINAPI watchdog(void*)
{
    const DWORD test_limit = seconds_from_env("ZEQFAL_TEST_STALL_SECONDS", 300);
    for (;;) {
        Sleep(1000);
        ULONGLONG now = GetTickCount64();
        EnterCriticalSection(&g_lock);
        bool stalled = g_started && now - g_started > test_limit * 1000ull;
        LeaveCriticalSection(&g_lock);
        if (stalled) {
            fprintf(stderr, "\ntest runner: %s still running after %lu s; ending the process\n", g_current,
                    (unsigned long)test_limit);
            fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    InitializeCriticalSection(&g_lock);
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new watch_listener);
    HANDLE t = CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr);
    if (t) CloseHandle(t);
    int rc = RUN_ALL_TESTS();
    fflush(stdout);
    fflush(stderr);
    // The verdict is in and written out. The runtime's clean-up at exit (thread keys, the
    // detach of every library with the threads the tests left killed mid-call) adds nothing
    // to it and, under Wine, has been seen to wait forever; the module's own exit is
    // exercised by the stand-in's tests, not here.
    TerminateProcess(GetCurrentProcess(), (UINT)rc);
    return rc;
}
