// Start-up, the client marker, the trampoline area, the game clock and the
// shutdown: in-process where the pieces stand alone, in the stand-in game for
// the whole start.
#include <gtest/gtest.h>
#include "support/child.h"

#include "base/guard.h"
#include "base/log.h"
#include "base/sys.h"
#include "combat/intake.h"
#include "combat/worker.h"
#include "ext/api.h"
#include "ext/host.h"
#include "fixtures/logs/capture.h"
#include "host/clock.h"
#include "host/startup.h"
#include "imgui.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <time.h>
#include <vector>

namespace {

// ---- game clock ----

uint32_t fake_now;
uint32_t fake_ms() { return fake_now; }

// Replaces the clock's millisecond source with fake_now, so a test sets the exact moment of each
// sample and query. The real source is saved while the fixture is constructed, before SetUp swaps
// it, and TearDown puts it back.
struct GameClock : ::testing::Test {
    std::unique_ptr<main_state> s = std::make_unique<main_state>();
    uint32_t (*saved)() = clock_ms_source;
    void SetUp() override { clock_ms_source = fake_ms; }
    void TearDown() override { clock_ms_source = saved; }
    // Sets the time first, because the sample is stamped with whatever the source returns during
    // the call.
    void feed(uint32_t at, uint32_t tick) {
        fake_now = at;
        clock_tick_sample(s.get(), tick);
    }
    uint32_t tick_at(uint32_t at) {
        fake_now = at;
        return clock_game_tick(s.get());
    }
};

TEST_F(GameClock, RateNeedsTwoSamplesFarEnoughApart) {
    EXPECT_EQ(clock_tick_rate(s.get()), 0.0f);
    feed(10000, 100);
    EXPECT_EQ(clock_tick_rate(s.get()), 0.0f);   // one sample: the old one is still empty
    feed(10150, 104);                             // within 200 ms: only the last tick moves
    EXPECT_EQ(s->tick_last, 104u);
    EXPECT_EQ(s->tick_sample_new, 100u);
    feed(10480, 112);
    // The first sample, tick 100 at 10000, has become the old one and tick 112 at 10480 the new
    // one: 12 * 1000 / 480 = 25 ticks per second.
    EXPECT_FLOAT_EQ(clock_tick_rate(s.get()), 25.0f);   // 12 ticks in 480 ms
    // The origin is the moment tick 0 would have had at 40 ms per tick: 10480 - 4480 = 6000.
    EXPECT_EQ(s->tick_origin, 10480u - 112u * 40u);
    // 250 ms after the newest, but the newest is only 480 ms after the old: the old
    // sample moves up, so the rate follows the game.
    feed(10730, 120);
    EXPECT_EQ(s->tick_sample_old, 112u);
    // Old is now tick 112 at 10480 and new is tick 120 at 10730, so 8 ticks in 250 ms give 32 per
    // second. Measured from the first sample it would be 20 ticks in 730 ms, about 27.
    EXPECT_FLOAT_EQ(clock_tick_rate(s.get()), 32.0f);
    // Going back to tick 0 must leave no rate, since a sample from before the restart cannot be
    // paired with one after it.
    feed(0, 0);
    EXPECT_EQ(clock_tick_rate(s.get()), 0.0f);
    EXPECT_EQ(s->tick_sample_new_time, 0u);
}

TEST_F(GameClock, OldSampleStaysWhileTheNewestIsCloseToIt) {
    feed(20000, 50);
    feed(20250, 56);    // old = (50, 20000)
    feed(20500, 62);    // newest was only 250 ms after the old one: old stays
    // This check is the one that tells the cases apart. The kept sample gives 12 ticks in 500 ms
    // and the moved one would give 6 in 250, which is 24 per second both ways.
    EXPECT_EQ(s->tick_sample_old, 50u);
    EXPECT_FLOAT_EQ(clock_tick_rate(s.get()), 24.0f);
}

// For the first 400 ms after the newest sample the tick advances at the measured rate, and from
// then on at one tick per 40 ms. At 80 ms per tick, 1000 ms later, that is 5 + 15 = 20 ticks.
TEST_F(GameClock, GameTickUsesTheMeasuredRateThenCatchesUpAt40ms) {
    struct {
        uint32_t ms_per_tick, after, expected_gain;
    } cases[] = {
        {40, 0, 0}, {40, 200, 5}, {40, 400, 10}, {40, 1000, 25},
        {20, 200, 10}, {20, 400, 20}, {20, 1000, 35},   // 400/20 + 600/40
        {80, 1000, 20},                                  // 400/80 + 600/40
    };
    for (auto& c : cases) {
        // A new state for each row, because samples left from the row before would be paired with
        // the new ones and change the rate.
        s = std::make_unique<main_state>();
        feed(50000, 1000);
        // The second sample comes 20 ticks later, so even the fastest row, 20 ms per tick, has its
        // samples 400 ms apart and gets a rate.
        feed(50000 + 20 * c.ms_per_tick, 1020);
        EXPECT_EQ(tick_at(50000 + 20 * c.ms_per_tick + c.after), 1020 + c.expected_gain)
            << c.ms_per_tick << " ms per tick, " << c.after << " ms later";
    }
}

TEST_F(GameClock, WithoutSamplesOneMsPerTickThen40) {
    s->tick_last = 1000;
    s->tick_last_time = 7000;
    // With no rate measured, the first 400 ms count one tick per millisecond, so 300 ms add 300
    // ticks. At 8000 the sum is 1000 + 400 + 15 = 1415.
    EXPECT_EQ(tick_at(7300), 1300u);
    EXPECT_EQ(tick_at(8000), 1000u + 400u + 600u / 40u);
}

TEST_F(GameClock, KeepsWorkingAcrossTheMillisecondWrap) {
    // Times are compared by unsigned subtraction, which stays right across the wrap: 0x000000E0 -
    // 0xFFFFFF00 is 0x1E0, or 480 ms. Comparing the raw values would make the later sample look
    // older.
    feed(0xFFFFFF00u, 100);
    feed(0xFFFFFF80u, 102);            // 128 ms later: no sample
    feed(0x000000E0u, 112);            // 480 ms after the first sample, past the wrap
    EXPECT_EQ(s->tick_sample_new, 112u);
    EXPECT_FLOAT_EQ(clock_tick_rate(s.get()), 25.0f);
    EXPECT_EQ(tick_at(0x000000E0u + 200), 117u);
    feed(0x000000E0u + 480, 124);      // sampling goes on after the wrap
    EXPECT_EQ(s->tick_sample_old, 112u);
}

TEST_F(GameClock, ServerTimeIsLocalUntilTheServerSentItsTime) {
    // The local time is read before and after the call, so the test holds even when the second
    // changes in between.
    uint32_t before = (uint32_t)time(NULL);
    uint32_t t = clock_server_time(s.get());
    EXPECT_GE(t, before);
    EXPECT_LE(t, (uint32_t)time(NULL));
    s->server_time_base = 700000000;
    s->server_time_taken = 0xFFFFF000u;
    fake_now = 0xFFFFF000u + 2500 + 0x1000;   // 2.5 s plus the wrap later
    // 978307200 is the number of seconds from 1970 to the start of 2001, so the server's base
    // counts from 2001 and the result is Unix time. The elapsed time is 2500 + 4096 = 6596 ms,
    // which is cut to 6 whole seconds.
    EXPECT_EQ(clock_server_time(s.get()), 700000000u + 978307200u + 6u);
}

// ---- client marker and trampoline area ----

TEST(StartupMarker, StatusAndMarking) {
    // The status describes the bytes as they were found, not as they are left: eight zeros report
    // MARKER_UNMARKED and are then overwritten with 0x90. The other two patterns are reported and
    // left alone.
    struct {
        uint8_t before[8];
        uint32_t status;
        uint8_t after;   // every byte afterwards
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, MARKER_UNMARKED, 0x90},
        {{0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}, MARKER_MARKED, 0x90},
        {{0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11}, MARKER_UNKNOWN, 0x11},
    };
    for (auto& c : cases) {
        // A read-only page, as in a game image: the mark must still be written.
        uint8_t* page = (uint8_t*)VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        // Puts the marker at offset 4079, an odd address, so the check cannot count on alignment.
        // Its eight bytes end inside the page.
        uint8_t* marker = page + 4096 - 17;
        memcpy(marker, c.before, 8);
        DWORD old;
        VirtualProtect(page, 4096, PAGE_READONLY, &old);
        EXPECT_EQ(startup_marker_check(marker), c.status);
        for (int i = 0; i < 8; i++) EXPECT_EQ(marker[i], c.after) << i;
        MEMORY_BASIC_INFORMATION mbi;
        VirtualQuery(marker, &mbi, sizeof mbi);
        // Writing the mark needs the page writable for a moment, and the old protection must be
        // back afterwards.
        EXPECT_EQ(mbi.Protect, (DWORD)PAGE_READONLY);
        VirtualFree(page, 0, MEM_RELEASE);
    }
    // Seven matching bytes are not enough. A partly marked area counts as unknown and is not
    // completed.
    uint8_t almost[8] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0};
    EXPECT_EQ(startup_marker_check(almost), (uint32_t)MARKER_UNKNOWN);
    EXPECT_EQ(almost[7], 0);
    EXPECT_EQ(startup_marker_check(NULL), (uint32_t)MARKER_UNKNOWN);
}

// True if a free region covers the whole trampoline area from this address. VirtualQuery describes
// one run of pages in the same state, so a single query is enough, but the run has to reach past
// the end of the area and not just contain its start.
bool unit_free(uint64_t a) {
    MEMORY_BASIC_INFORMATION mbi;
    return VirtualQuery((void*)a, &mbi, sizeof mbi) && mbi.State == MEM_FREE &&
           (uint64_t)mbi.BaseAddress + mbi.RegionSize >= a + startup_trampoline_bytes;
}

TEST(StartupTrampoline, FirstFreeUnitAboveTheCodeElseBelowWithinReach) {
    // The largest forward distance of a signed 32-bit displacement, which is what a near jump can
    // span.
    const uint64_t reach = 0x7FFFFFFF;
    uint8_t* base = (uint8_t*)GetModuleHandleW(NULL);
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
    // Code is taken to start one page after the image base, behind the headers.
    uint64_t code_start = (uint64_t)base + 4096;
    uint64_t code_size = nt->OptionalHeader.SizeOfImage - 4096;
    // Rounds up to the next 64 KB boundary, where Windows lets a reservation begin: 0x140001000
    // becomes 0x140010000. The loop then finds the expected unit by the test's own search, which
    // the reserved address must match exactly.
    uint64_t expected = (code_start + 0xFFFF) & ~0xFFFFull;
    while (!unit_free(expected)) expected += 0x10000;
    DWORD error = 0;
    void* area = startup_trampoline_reserve(code_start, code_size, &error);
    ASSERT_NE(area, nullptr);
    EXPECT_EQ((uint64_t)area, expected);
    // Measured from the start of the code to the far end of the area, the longest distance a jump
    // between the two can have.
    EXPECT_LE((uint64_t)area + startup_trampoline_bytes - code_start, reach);
    MEMORY_BASIC_INFORMATION mbi;
    VirtualQuery(area, &mbi, sizeof mbi);
    EXPECT_EQ(mbi.Protect, (DWORD)PAGE_EXECUTE_READWRITE);
    VirtualFree(area, 0, MEM_RELEASE);

    // Code at the very top of the address space: nothing above, the area goes below.
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    // The maximum application address is the last usable byte, so adding 1 and rounding down gives
    // the end of the last 64 KB unit. The code range passed next fills that unit apart from its
    // first page.
    uint64_t top = ((uint64_t)si.lpMaximumApplicationAddress + 1) & ~0xFFFFull;
    area = startup_trampoline_reserve(top - 0x10000 + 4096, 0x10000 - 4096, &error);
    ASSERT_NE(area, nullptr);
    EXPECT_LT((uint64_t)area, top - 0x10000);
    // With the area below the code, the longest jump runs from the start of the area to the end of
    // the code.
    EXPECT_LE(top - (uint64_t)area, reach);
    VirtualFree(area, 0, MEM_RELEASE);

    // Code longer than any jump reaches: no area at all, and a reason.
    error = 0;
    EXPECT_EQ(startup_trampoline_reserve(code_start, 0x100000000ull, &error), nullptr);
    EXPECT_NE(error, 0u);
}

// ---- shutdown ----

std::wstring temp_file(const std::wstring& dir, const wchar_t* name) { return dir + L"\\" + name; }

// Runs the shutdown on the process-wide state with its files in a temp folder,
// and puts the state back afterwards.
struct Shutdown : ::testing::Test {
    std::unique_ptr<uint8_t[]> saved{new uint8_t[sizeof(main_state)]};
    std::wstring dir = dir_make_temp(L"zqshut");
    std::wstring log_path = temp_file(dir, L"zeqfal.log");
    std::wstring ini_path = temp_file(dir, L"zeqfal.ini");
    std::wstring imgui_path = temp_file(dir, L"zeqfal_imgui.ini");
    char imgui_utf8[384] = {};
    std::vector<extension_slot> slots = std::vector<extension_slot>(ext_slot_count);

    void SetUp() override {
        memcpy(saved.get(), (void*)&g_main, sizeof(main_state));
        memset((void*)&g_main, 0, sizeof(main_state));
        g_main.log_file = CreateFileW(log_path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        g_main.ini_path = &ini_path[0];
        WideCharToMultiByte(CP_UTF8, 0, imgui_path.c_str(), -1, imgui_utf8, sizeof imgui_utf8, NULL, NULL);
        g_main.imgui_ini = imgui_utf8;
        g_main.ext_slots = slots.data();
        // INVALID_HANDLE_VALUE means that no worker is running, so the shutdown has no thread to
        // stop.
        g_main.thread_event = g_main.thread_poll = g_main.thread_metrics = g_main.thread_agent =
            INVALID_HANDLE_VALUE;
        g_main.init_ok = 1;
    }
    void TearDown() override {
        // The log has to be closed before dir_remove, as an open file would keep the folder in
        // place. After a shutdown the handle is already INVALID_HANDLE_VALUE and must not be
        // closed twice.
        if (g_main.log_file != INVALID_HANDLE_VALUE && g_main.log_file) CloseHandle(g_main.log_file);
        if (ImGui::GetCurrentContext()) ImGui::DestroyContext();
        memcpy((void*)&g_main, saved.get(), sizeof(main_state));
        dir_remove(dir);
    }
    int exits() {
        std::string log = file_read(log_path);
        int n = 0;
        for (size_t p = log.find("info: game exit"); p != std::string::npos; p = log.find("info: game exit", p + 1))
            n++;
        return n;
    }
};

// With frame_count at 0 there is nothing worth saving, so neither settings file may appear. The
// second call must find the shutdown done and add no second exit line.
TEST_F(Shutdown, WithoutAFrameItOnlyLogsTheExitOnce) {
    // kernel32 plays the extension because it stays loaded in every Windows process, so its handle
    // can still be compared afterwards.
    slots[3].module = GetModuleHandleW(L"kernel32.dll");
    startup_shutdown(&g_main);
    startup_shutdown(&g_main);
    EXPECT_EQ(exits(), 1);
    EXPECT_EQ(g_main.log_file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(file_exists(ini_path));
    EXPECT_FALSE(file_exists(imgui_path));
    EXPECT_EQ(slots[3].module, GetModuleHandleW(L"kernel32.dll"));   // extensions stay
    // The log is closed: later lines go nowhere.
    size_t size = file_read(log_path).size();
    log_printf("info: after the end");
    EXPECT_EQ(file_read(log_path).size(), size);
    EXPECT_EQ(startup_frame_begin(&g_main), 0u);
}

TEST_F(Shutdown, AfterFramesItSavesAndReleasesExtensions) {
    // Saving the ImGui settings needs a current context.
    ImGui::CreateContext();
    g_main.frame_count = 5;
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    slots[3].module = kernel32;
    slots[3].signature = 0x1234;
    slots[3].active = 1;
    slots[5].module = (HMODULE)INVALID_HANDLE_VALUE;   // still loading: left to its loader
    startup_shutdown(&g_main);
    EXPECT_EQ(exits(), 1);
    EXPECT_TRUE(file_exists(imgui_path));
    EXPECT_TRUE(file_exists(ini_path));
    EXPECT_EQ(slots[3].module, nullptr);
    EXPECT_EQ(slots[3].signature, 0u);
    EXPECT_EQ(slots[5].module, (HMODULE)INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetModuleHandleW(L"kernel32.dll"), kernel32);   // released, not freed
}

DWORD WINAPI shutdown_thread(void*) {
    startup_shutdown(&g_main);
    return 0;
}

TEST_F(Shutdown, WaitsForARunningFrameBeforeSaving) {
    ImGui::CreateContext();
    g_main.frame_count = 1;
    // This thread holds a frame open while the shutdown runs on another one. On a single thread
    // the shutdown would wait for a frame that could not end.
    ASSERT_EQ(startup_frame_begin(&g_main), 1u);
    HANDLE t = CreateThread(NULL, 0, shutdown_thread, NULL, 0, NULL);
    while (!g_main.closing) Sleep(1);
    Sleep(50);
    EXPECT_FALSE(file_exists(imgui_path));   // still waiting for the frame
    EXPECT_EQ(startup_frame_begin(&g_main), 0u);   // no new frame starts
    // Ending the frame is what releases the waiting shutdown, so the file may exist only after
    // this.
    startup_frame_end(&g_main);
    WaitForSingleObject(t, 30000);
    CloseHandle(t);
    EXPECT_TRUE(file_exists(imgui_path));
    EXPECT_EQ(exits(), 1);
}

TEST(StartupStopWorkers, HidesAndClosesEveryRunningWorker) {
    auto s = std::make_unique<main_state>();
    // Plain events take the place of the thread handles, since the stop only has to close them
    // here. thread_poll is left invalid to cover a worker that was not started.
    HANDLE events[3] = {CreateEventW(NULL, TRUE, FALSE, NULL), CreateEventW(NULL, TRUE, FALSE, NULL),
                        CreateEventW(NULL, TRUE, FALSE, NULL)};
    s->thread_event = events[0];
    s->thread_poll = INVALID_HANDLE_VALUE;
    s->thread_metrics = events[1];
    s->thread_agent = events[2];
    startup_stop_workers(s.get());
    EXPECT_EQ(s->hidden, 1);
    for (HANDLE h : {s->thread_event, s->thread_poll, s->thread_metrics, s->thread_agent})
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    DWORD flags;
    // GetHandleInformation fails on a closed handle, which shows that the handles were closed and
    // not merely forgotten.
    for (HANDLE h : events) EXPECT_FALSE(GetHandleInformation(h, &flags));   // closed
}

// ---- a post in flight while the workers stop ----

extern "C" void* __imp_QueueUserAPC;

// Stands in for QueueUserAPC: one armed call waits, with the handle it was given, until the
// stop has returned (or 2 s have passed), then notes whether that handle still names the
// event thread.
struct post_in_flight {
    static inline DWORD(WINAPI* real)(PAPCFUNC, HANDLE, ULONG_PTR);
    static inline HANDLE entered, stopped;
    static inline DWORD event_thread_id;
    static inline volatile LONG armed;
    static inline int valid = -1;
    static DWORD WINAPI queue(PAPCFUNC fn, HANDLE thread, ULONG_PTR arg) {
        // The exchange takes the armed flag and clears it in one step, so a single call is held up
        // and the others go straight through.
        if (InterlockedExchange(&armed, 0)) {
            SetEvent(entered);
            // The limit is needed, not just a precaution. A stop that waits for the poster cannot
            // return while the poster waits here, so in the good case this wait runs its full 2
            // seconds.
            WaitForSingleObject(stopped, 2000);
            // A closed handle gives thread id 0, and a handle value reused for another thread
            // gives another id. Both count as invalid.
            valid = GetThreadId(thread) == event_thread_id ? 1 : 0;
        }
        return real(fn, thread, arg);
    }
    // Calls through the import table read this slot, so changing it redirects them all. The table
    // is normally read-only, so it is made writable for the one store and then set back.
    static void swap(void* to) {
        DWORD old;
        VirtualProtect(&__imp_QueueUserAPC, sizeof(void*), PAGE_READWRITE, &old);
        __imp_QueueUserAPC = to;
        VirtualProtect(&__imp_QueueUserAPC, sizeof(void*), old, &old);
    }
};

std::atomic<int> s_delivered;
// Takes over the event as a real processor does, so it has to free it after counting.
void count_and_free(combat_context*, queued_event* q) {
    s_delivered++;
    event_free(q);
}

// Each road to the event thread: the stop closes the thread's handle only after a poster
// that already holds it has queued, and what it queued still runs.
TEST(StartupStopWorkers, APostInFlightReachesTheEventThreadNotAClosedHandle) {
    log_capture log;
    // Deliveries are counted in place of the real processing, and the scoped values put the former
    // handlers back when the test ends.
    scoped_value<event_processors> processors{&g_event_processors, {count_and_free, count_and_free}};
    scoped_value<void (*)(combat_event*)> sink{&ext_inject_sink, +[](combat_event*) { s_delivered++; }};
    main_state saved_state;
    memcpy((void*)&saved_state, (void*)&g_main, sizeof saved_state);
    // Each road is a way to post plus a way to see that the post arrived. The lambdas capture
    // nothing, so they convert to plain function pointers and one of them can be handed to a
    // thread as its argument.
    struct {
        const char* road;
        void (*post)();
        bool (*arrived)(const log_capture&);
    } roads[] = {
        {"delayed log line", [] { log_printf_later(0, "info: in flight"); },
         [](const log_capture& l) { return l.text().find("info: in flight") != std::string::npos; }},
        {"extension event", [] {
             combat_event ev = {};
             ext_inject_event(&ev);
         },
         [](const log_capture&) { return s_delivered.load() == 1; }},
        {"combat event", [] { event_queue(event_alloc(), EVENT_ROAD_AREA); },
         [](const log_capture&) { return s_delivered.load() == 1; }},
    };
    // The real function must be stored before the slot is changed, because queue ends by calling
    // it.
    post_in_flight::real = (DWORD(WINAPI*)(PAPCFUNC, HANDLE, ULONG_PTR))__imp_QueueUserAPC;
    post_in_flight::swap((void*)post_in_flight::queue);
    for (auto& r : roads) {
        s_delivered = 0;
        post_in_flight::entered = CreateEventW(NULL, TRUE, FALSE, NULL);
        post_in_flight::stopped = CreateEventW(NULL, TRUE, FALSE, NULL);
        post_in_flight::valid = -1;
        g_main.thread_poll = g_main.thread_metrics = g_main.thread_agent = INVALID_HANDLE_VALUE;
        // Created suspended so that its handle is in g_main.thread_event before it runs any code.
        HANDLE event_thread = CreateThread(NULL, 0, worker_event_thread, NULL, CREATE_SUSPENDED,
                                           &post_in_flight::event_thread_id);
        ASSERT_NE(event_thread, nullptr);
        HANDLE mine = NULL;
        // A second handle to the same thread, since the stop closes the first. SYNCHRONIZE is the
        // one right needed to wait for the thread's end.
        DuplicateHandle(GetCurrentProcess(), event_thread, GetCurrentProcess(), &mine, SYNCHRONIZE, FALSE, 0);
        g_main.thread_event = event_thread;
        ResumeThread(event_thread);

        post_in_flight::armed = 1;
        HANDLE poster = CreateThread(NULL, 0, [](void* p) -> DWORD { ((void (*)())p)(); return 0; },
                                     (void*)r.post, 0, NULL);
        // The stop must not begin before the poster is held inside the call. Started earlier, it
        // could finish before the poster had read the handle, and nothing would be tested.
        ASSERT_EQ(WaitForSingleObject(post_in_flight::entered, 10000), WAIT_OBJECT_0) << r.road;
        HANDLE stopper = CreateThread(NULL, 0, [](void*) -> DWORD {
            startup_stop_workers(&g_main);
            SetEvent(post_in_flight::stopped);
            return 0;
        }, NULL, 0, NULL);
        EXPECT_EQ(WaitForSingleObject(poster, 20000), WAIT_OBJECT_0) << r.road;
        EXPECT_EQ(WaitForSingleObject(stopper, 20000), WAIT_OBJECT_0) << r.road;
        EXPECT_EQ(post_in_flight::valid, 1) << r.road << ": queued to a closed handle";
        // The thread runs what was queued before it ends.
        EXPECT_EQ(WaitForSingleObject(mine, 20000), WAIT_OBJECT_0) << r.road;
        // Delivery may become visible a little after the thread has ended, so it is polled for up
        // to 5 seconds in steps of 10 ms.
        for (int waited = 0; waited < 5000 && !r.arrived(log); waited += 10) Sleep(10);
        EXPECT_TRUE(r.arrived(log)) << r.road;
        EXPECT_EQ(g_main.thread_event, INVALID_HANDLE_VALUE);
        for (HANDLE h : {poster, stopper, mine, post_in_flight::entered, post_in_flight::stopped}) CloseHandle(h);
    }
    // Puts the import back so that later tests in this process queue directly again.
    post_in_flight::swap((void*)post_in_flight::real);
    memcpy((void*)&g_main, (void*)&saved_state, sizeof saved_state);
}

// A thread that ran module code leaves its guard block (and its last error text) behind
// unless the thread detach releases it.
TEST(StartupThreadDetach, ReleasesTheThreadsGuardBlock) {
    struct seen {
        module_tls* before = nullptr;
        // Starts as a non-null dummy, so a null result afterwards can only come from the thread
        // having stored it.
        module_tls* after = (module_tls*)1;
    } s;
    HANDLE t = CreateThread(
        NULL, 0,
        [](void* p) -> DWORD {
            seen* s = (seen*)p;
            log_error_text(2);   // fills the thread's error text
            s->before = module_tls_peek();
            // The detach is called by hand while the thread still runs, because the block belongs
            // to the calling thread and could not be looked at once that thread had ended.
            startup_dllmain(GetModuleHandleW(NULL), DLL_THREAD_DETACH, NULL);
            s->after = module_tls_peek();
            return 0;
        },
        &s, 0, NULL);
    ASSERT_NE(t, nullptr);
    WaitForSingleObject(t, 30000);
    CloseHandle(t);
    ASSERT_NE(s.before, nullptr);
    EXPECT_EQ(s.after, nullptr);
    // The other notifications still change nothing.
    EXPECT_TRUE(startup_dllmain(GetModuleHandleW(NULL), DLL_THREAD_ATTACH, NULL));
}

// ---- the whole start in the stand-in game ----

struct startup_game {
    std::wstring dir;
    startup_game() {
        dir = dir_make_temp(L"zqstart");
        file_copy(path_from_build(ZEQFAL_BIN_DIR "/../game/standin.exe"), dir + L"\\standin.exe");
        file_copy(path_from_build(ZEQFAL_MODULE_DIR "/d3d11.dll"), dir + L"\\d3d11.dll");
    }
    ~startup_game() { dir_remove(dir); }
    child_result run(const std::wstring& args) {
        return child_run(L"\"" + dir + L"\\standin.exe\" --scenario calls --calls D3D11CreateDevice --report " + args,
                         dir.c_str(), L"", 90000);
    }
    std::wstring addon(const wchar_t* name) { return dir + L"\\addons\\zeqfal\\" + name; }
};

std::string utf8(const std::wstring& w) {
    char buffer[1024] = {};
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, buffer, sizeof buffer, NULL, NULL);
    return buffer;
}

// The log's texts without their time stamps; every line must carry one.
std::vector<std::string> log_texts(const std::string& log) {
    static const std::regex stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}: ");
    std::vector<std::string> texts;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        std::string line = log.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line, m, stamp)) << line;
        texts.push_back(line.substr(m.length()));
        start = end + 1;
    }
    return texts;
}

// Values of "name 0xA 0xB ..." or "name 0xA-0xB" lines of the stand-in's report.
std::vector<uint64_t> report(const std::string& output, const std::string& name) {
    std::vector<uint64_t> values;
    size_t p = output.find("\n" + name + " ");
    // The name must begin a line, either the very first or one after a line break, so that the
    // same word inside another line is not taken.
    if (output.compare(0, name.size() + 1, name + " ") == 0) p = 0;
    else if (p != std::string::npos) p++;
    if (p == std::string::npos) return values;
    size_t end = output.find('\n', p);
    std::string line = output.substr(p + name.size(), end - p - name.size());
    for (size_t q = line.find("0x"); q != std::string::npos; q = line.find("0x", q + 2))
        values.push_back(strtoull(line.c_str() + q + 2, NULL, 16));
    return values;
}

std::string hex(uint64_t v) {
    char b[32];
    snprintf(b, sizeof b, "0x%llX", (unsigned long long)v);
    return b;
}

std::string crc_text(const std::wstring& path) {
    char b[32];
    snprintf(b, sizeof b, "(0x%08lX)", (unsigned long)crc_file(path.c_str(), crc_castagnoli));
    return b;
}

const char* wine_version() {
    typedef const char* (*fn)();
    // Wine's ntdll exports this function and Windows' does not, so a null lookup means there is no
    // Wine line to expect.
    fn f = (fn)(void*)GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version");
    return f ? f() : NULL;
}

TEST(StartupInGame, NormalStartLogsItsLinesAndFillsTheImageTail) {
    startup_game g;
    child_result r = g.run(L"");
    ASSERT_TRUE(r.started) << r.output;
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("call D3D11CreateDevice 0x00000000"), std::string::npos) << r.output;
    std::vector<uint64_t> image = report(r.output, "image"), module = report(r.output, "module");
    ASSERT_EQ(image.size(), 2u) << r.output;
    ASSERT_EQ(module.size(), 2u) << r.output;

    char build[4096];
    startup_build_string(build);
    // Compared as a whole list below, so an extra, missing or reordered line fails the test. Both
    // ranges start one page after the base, and the module's also ends one page before its image
    // does.
    std::vector<std::string> expected = {
        std::string("info: build ") + build,
        "info: in process " + utf8(g.dir + L"\\standin.exe") + ", " + hex(image[0] + 4096) + "-" + hex(image[1]) +
            " " + crc_text(g.dir + L"\\standin.exe"),
        "info: as proxy " + utf8(g.dir + L"\\d3d11.dll") + ", " + hex(module[0] + 4096) + "-" +
            hex(module[1] - 4096) + " " + crc_text(g.dir + L"\\d3d11.dll"),
    };
    if (const char* wine = wine_version()) expected.push_back(std::string("info: detected wine ") + wine);
    EXPECT_EQ(log_texts(file_read(g.addon(L"zeqfal.log"))), expected);
    EXPECT_TRUE(file_exists(g.addon(L"zeqfal.ini")));
    EXPECT_TRUE(file_exists(g.addon(L"zeqfal_imgui.ini")));

    EXPECT_NE(r.output.find("marker 90 90 90 90 90 90 90 90"), std::string::npos) << r.output;

    // Main state, combat context, name queue, panel registry, message log: the module's
    // own records; then the process heap.
    std::vector<uint64_t> table = report(r.output, "table");
    ASSERT_EQ(table.size(), 6u) << r.output;
    // The first five addresses must lie inside the module's image, which shows that they point at
    // its own static records and not at heap copies.
    for (int i = 0; i < 5; i++) {
        EXPECT_GE(table[i], module[0]) << i;
        EXPECT_LT(table[i], module[1]) << i;
    }
    EXPECT_EQ(table[5], report(r.output, "heap").at(0));

    std::vector<uint64_t> area = report(r.output, "trampoline");
    ASSERT_EQ(area.size(), 1u) << r.output;
    EXPECT_NE(r.output.find("filled 32768"), std::string::npos) << r.output;
    uint64_t code_start = image[0] + 4096;
    // The longest jump depends on the side: from the code's start to the area's end if the area
    // lies above, or from the area's start to the image's end if it lies below.
    uint64_t far_end = area[0] > code_start ? area[0] + startup_trampoline_bytes - code_start : image[1] - area[0];
    EXPECT_LE(far_end, 0x7FFFFFFFull);
}

TEST(StartupInGame, MarkedOrUnknownClientStopsButKeepsForwarding) {
    struct {
        const wchar_t* marker;
        const char* last_line;
        const char* marker_after;
    } cases[] = {
        {L"9090909090909090", "error: client already modified", "marker 90 90 90 90 90 90 90 90"},
        {L"1111111111111111", "warning: client modification status unknown", "marker 11 11 11 11 11 11 11 11"},
    };
    for (auto& c : cases) {
        startup_game g;
        child_result r = g.run(std::wstring(L"--marker ") + c.marker);
        ASSERT_EQ(r.exit_code, 0u) << r.output;
        EXPECT_NE(r.output.find("call D3D11CreateDevice 0x00000000"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.marker_after), std::string::npos) << r.output;
        std::vector<std::string> texts = log_texts(file_read(g.addon(L"zeqfal.log")));
        ASSERT_FALSE(texts.empty());
        // The message must be the last line, so nothing after it in the start was logged.
        EXPECT_EQ(texts.back(), c.last_line);
        EXPECT_EQ(texts.front().rfind("info: build ", 0), 0u);
        EXPECT_TRUE(file_exists(g.addon(L"zeqfal.ini")));
        EXPECT_TRUE(file_exists(g.addon(L"zeqfal_imgui.ini")));
        // Six zeros mean that the table in the image was not filled in, although the device call
        // above still went through.
        EXPECT_EQ(report(r.output, "table"), std::vector<uint64_t>(6, 0)) << r.output;
        EXPECT_EQ(r.output.find("filled 32768"), std::string::npos) << r.output;   // no attach
    }
}

TEST(StartupInGame, SecondCopyInTheSameProcessLeavesTheFirstInCharge) {
    startup_game g;
    file_copy(g.dir + L"\\d3d11.dll", g.dir + L"\\zqother.dll");
    child_result r = g.run(L"--second zqother.dll");
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("second CreateDXGIFactory 0x00000000"), std::string::npos) << r.output;
    std::vector<uint64_t> module = report(r.output, "module");
    std::vector<uint64_t> table = report(r.output, "table");
    ASSERT_EQ(module.size(), 2u);
    ASSERT_EQ(table.size(), 6u);
    EXPECT_GE(table[0], module[0]);   // still the first copy's main state
    EXPECT_LT(table[0], module[1]);
    // The second copy cannot take over the first one's log file either.
    std::vector<std::string> texts = log_texts(file_read(g.addon(L"zeqfal.log")));
    int builds = 0;
    // Adds 1 for each line that begins with the text, since the comparison yields 0 or 1.
    for (auto& t : texts) builds += t.rfind("info: build ", 0) == 0;
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(report(r.output, "trampoline").size(), 1u) << r.output;
}

TEST(StartupInGame, CodeThatDiffersFromTheFileIsReported) {
    startup_game g;
    child_result r = g.run(L"--patch-code");
    ASSERT_EQ(r.exit_code, 0u) << r.output;
    std::vector<std::string> texts = log_texts(file_read(g.addon(L"zeqfal.log")));
    ASSERT_FALSE(texts.empty());
    // The mismatch is a warning and does not stop the start, which the reserved trampoline area
    // confirms.
    EXPECT_EQ(texts.back(), "warning: client executable in memory does not match executable on disk");
    EXPECT_EQ(report(r.output, "trampoline").size(), 1u) << r.output;   // start-up goes on
}

// The numbers on the stand-in's "name ..." report line.
std::vector<int> report_numbers(const std::string& output, const std::string& name) {
    std::vector<int> values;
    size_t p = output.find("\n" + name + " ");
    // A name with no numbers after it is followed directly by the line break, so it gets a search
    // of its own and yields an empty list.
    if (p == std::string::npos) p = output.find("\n" + name + "\n");
    if (p == std::string::npos) return values;
    size_t end = output.find('\n', p + 1);
    std::string line = output.substr(p + 1 + name.size(), end - p - 1 - name.size());
    for (const char* c = line.c_str(); *c;) {
        char* next;
        long v = strtol(c, &next, 10);
        // strtol leaves next at c when it finds no number, which also happens at a trailing
        // carriage return. Without this exit the loop would not advance.
        if (next == c) break;
        values.push_back((int)v);
        c = next;
    }
    return values;
}

// The pattern table runs over the stand-in's own code: every hook placed, the
// write done, the level function called by start-up; a spoilt site is a miss.
TEST(StartupInGame, PatternsAreFoundInTheGameCodeAndMissesAreReported) {
    struct {
        const wchar_t* args;
        int missing_hook;         // -1: every hook placed
        const char* miss_line;    // NULL: no miss reported
    } cases[] = {
        {L"", -1, NULL},
        {L"--drop 12", 12, "error: couldn't find one or more nonessential patterns (1)"},
        {L"--drop 23", 23, "error: couldn't find one or more patterns (1)"},
        {L"--drop 40", -1, "error: couldn't find one or more patterns (1)"},
    };
    for (auto& c : cases) {
        startup_game g;
        child_result r = g.run(c.args);
        ASSERT_EQ(r.exit_code, 0u) << r.output;
        std::vector<int> want;
        // Hooks are numbered 0 to 37. Dropping 12 or 23 removes that one hook and keeps the rest,
        // while pattern 40 lies outside the range, so its miss is reported with all 38 hooks
        // placed.
        for (int k = 0; k < 38; k++)
            if (k != c.missing_hook) want.push_back(k);
        EXPECT_EQ(report_numbers(r.output, "hooks"), want) << r.output;
        // The carriage return right after the last byte pins the end of the line, so a longer dump
        // would not match.
        EXPECT_NE(r.output.find("\nwrite 48 89 CB 48 FF CB 90 90\r"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("\nlevel calls 84\r"), std::string::npos) << r.output;
        size_t used = r.output.find(" used ");
        ASSERT_NE(used, std::string::npos) << r.output;
        int used_bytes = atoi(r.output.c_str() + used + 6);
        // A row with a dropped pattern still has at least 37 hooks, so their code has to take more
        // than 37 * 200 = 7400 bytes. The upper limit is the 32768 bytes of the filled area.
        EXPECT_GT(used_bytes, 37 * 200) << r.output;
        EXPECT_LT(used_bytes, 32768) << r.output;
        std::vector<std::string> texts = log_texts(file_read(g.addon(L"zeqfal.log")));
        int misses = 0;
        for (auto& t : texts)
            if (t.find("couldn't find") != std::string::npos) misses++;
        // Misses are gathered into one line that carries their number, so a dropped pattern adds
        // one line and not one per search.
        EXPECT_EQ(misses, c.miss_line ? 1 : 0) << file_read(g.addon(L"zeqfal.log"));
        if (c.miss_line) {
            EXPECT_NE(std::find(texts.begin(), texts.end(), c.miss_line), texts.end());
        }
    }
}

}  // namespace
