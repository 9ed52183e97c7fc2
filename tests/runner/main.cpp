// The test programs' main: GoogleTest's own, plus a watchdog, so that a test that never
// ends, or a process that does not end after its tests, is named in the output instead
// of being cut off silently by the runner's timeout.
#include <gtest/gtest.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

CRITICAL_SECTION g_lock;
char g_current[512];
ULONGLONG g_started;   // tick of the running test's start, 0 when none runs
ULONGLONG g_finished;  // tick at which every test had run, 0 before
int g_result;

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
    const DWORD exit_limit = seconds_from_env("ZEQFAL_TEST_EXIT_SECONDS", 60);
    for (;;) {
        Sleep(1000);
        ULONGLONG now = GetTickCount64();
        EnterCriticalSection(&g_lock);
        bool stalled = g_started && now - g_started > test_limit * 1000ull;
        bool stuck_exit = g_finished && now - g_finished > exit_limit * 1000ull;
        LeaveCriticalSection(&g_lock);
        if (stalled) {
            fprintf(stderr, "\ntest runner: %s still running after %lu s; ending the process\n", g_current,
                    (unsigned long)test_limit);
            fflush(stderr);
            TerminateProcess(GetCurrentProcess(), 3);
        }
        if (stuck_exit) {
            // The tests' verdict stands; what hangs is the runtime's own clean-up at exit.
            fprintf(stderr, "\ntest runner: the process had not ended %lu s after its tests; ending it\n",
                    (unsigned long)exit_limit);
            fflush(stderr);
            TerminateProcess(GetCurrentProcess(), (UINT)g_result);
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
    EnterCriticalSection(&g_lock);
    g_result = rc;
    g_finished = GetTickCount64();
    LeaveCriticalSection(&g_lock);
    return rc;
}
