// The game-side hooks of the render and frame paths, called as their
// trampolines call them: frame counting, the swap chain of the game's present
// path, the first-frame set-up against the test world, and the per-frame pacing.
#include "game/present.h"

#include <gtest/gtest.h>
#include <mmsystem.h>
#include <string>
#include <vector>

#include <string>

#include "base/heap.h"
#include "base/ini.h"
#include "base/settings.h"
#include "combat/context.h"
#include "ext/host.h"
#include "fixtures/logs/capture.h"
#include "host/main_state.h"
#include "game/game_addr.h"
#include "game/pattern.h"
#include "host/startup.h"
#include "ui/area_buffs.h"
#include "ui/panel.h"
#include "ui/panel_sections.h"
#include "world/world.h"

namespace {

int game_frame_calls;
void* game_frame_self;
// Stands in for an extension's per-frame callback. It keeps the number of calls and the last first
// argument in globals, because a plain function pointer carries no state of its own.
void CDECL game_frame_callback(void* self, void*, void*) {
    game_frame_calls++;
    game_frame_self = self;
}

// Puts the shared globals into the state before the first frame for each test, and takes down what
// a test started. The hooks work on g_main, g_combat and the panel registry directly, so whatever
// a test changes beyond these fields it must put back itself.
struct PresentHooks : ::testing::Test {
    skill_record* saved_skills = NULL;
    uint32_t saved_count = 0;
    static void SetUpTestSuite() {
        // The suite set-up runs again when the tests are repeated in one process. The flag keeps
        // the contexts from being initialised over live data and the extension slots from being
        // allocated twice.
        static bool once = false;
        if (once) return;
        once = true;
        combat_context_init(&g_combat);
        combat_fixed_records_init(&g_combat);
        panel_registry_init(panel_registry_get());
        test_msglog();
        g_main.ext_slots = (extension_slot*)heap_alloc(ext_slot_count * sizeof(extension_slot));
    }
    void SetUp() override {
        world_start(&g_game_addr);
        // First-frame set-up can put another skill table in place, such as the single record of
        // the content mismatch test, so TearDown needs the earlier pointer and count.
        saved_skills = g_combat.skills;
        saved_count = g_combat.skill_count;
        g_main.first_frame_done = 0;
        g_main.content_mismatch = 0;
        g_main.events_suppressed = 0;
        g_main.table_hook_live = 0;
        g_main.swap_chain = NULL;
        g_main.slowva = 0;
        panel_registry_get()->window_inactive = 0;
        // INVALID_HANDLE_VALUE marks a worker as not started; workers_running tests for exactly
        // this value, not for NULL.
        g_main.thread_event = g_main.thread_poll = g_main.thread_metrics = g_main.thread_agent = INVALID_HANDLE_VALUE;
    }
    void TearDown() override {
        // The stop comes before the skill table and the world are put back, so the workers it ends
        // do not see them change.
        startup_stop_workers(&g_main);
        g_main.hidden = 0;
        g_main.first_frame_done = 0;
        g_combat.skills = saved_skills;
        g_combat.skill_count = saved_count;
        memset((void*)&g_main.ext_slots[0], 0, sizeof(extension_slot));
        g_main.ext_count = 0;
        world_reset();
    }
    // True only when all four handles are set, so false means that at least one worker is missing,
    // not that none was started.
    bool workers_running() {
        return g_main.thread_event != INVALID_HANDLE_VALUE && g_main.thread_poll != INVALID_HANDLE_VALUE &&
               g_main.thread_metrics != INVALID_HANDLE_VALUE && g_main.thread_agent != INVALID_HANDLE_VALUE;
    }
};

TEST_F(PresentHooks, FrameBeginCountsGameFrames) {
    // SetUp does not reset game_frames, so the test compares with the count it found.
    uint32_t before = g_main.game_frames;
    hook_on_frame_begin(NULL);
    hook_on_frame_begin(NULL);
    EXPECT_EQ(g_main.game_frames, before + 2);
}

TEST_F(PresentHooks, GamePathHookTakesTheSwapChainFromRcxUntilTheTableHookIsLive) {
    register_block r = {};
    // In the x64 calling convention rcx holds the first argument, which for a method call is the
    // object itself. The address is made up, so the hook may store it but not call through it.
    r.rcx = 0x123450;
    present_game_path_hook(&r);
    EXPECT_EQ(g_main.swap_chain, (void*)0x123450);   // the overlay then waits for the first frame
    g_main.table_hook_live = 1;
    r.rcx = 0x999990;
    present_game_path_hook(&r);
    EXPECT_EQ(g_main.swap_chain, (void*)0x123450);
}

TEST_F(PresentHooks, FirstFrameSetUpWaitsForTheGameContextThenStartsTheWorkersOnce) {
    // With this entry in the test world the content check passes; the mismatch test below adds
    // none and gets content_mismatch 1.
    static world_check_entry check = {};
    check.value = 4;
    world_content_add(311, 9, &check);
    uint64_t context = g_world.game_context;
    // Without a game context a frame must leave first_frame_done at 0, so that a later frame tries
    // again. Three frames show that a failed try is not remembered as done.
    g_world.game_context = 0;
    for (int frame = 0; frame < 3; frame++) hook_on_frame(NULL);
    EXPECT_EQ(g_main.first_frame_done, 0u);
    EXPECT_FALSE(workers_running());

    g_world.game_context = context;
    hook_on_frame(NULL);
    EXPECT_EQ(g_main.first_frame_done, 1u);
    EXPECT_TRUE(workers_running());
    EXPECT_EQ(g_main.content_mismatch, 0u);
    EXPECT_EQ(g_main.events_suppressed, 0u);
    // An unchanged handle after another frame shows that the workers were not started a second
    // time.
    HANDLE poll = g_main.thread_poll;
    hook_on_frame(NULL);
    EXPECT_EQ(g_main.thread_poll, poll);
}

TEST_F(PresentHooks, ContentMismatchSuppressesEventsAndStillStartsTheWorkers) {
    log_capture log;
    message_log* messages = test_msglog();
    hook_on_frame(NULL);
    EXPECT_EQ(g_main.first_frame_done, 1u);
    EXPECT_EQ(g_main.content_mismatch, 1u);
    EXPECT_EQ(g_main.events_suppressed, 1u);
    // After a mismatch the table is one record with id 0, so skills is still a valid pointer and
    // index 0 can be read.
    EXPECT_EQ(g_combat.skill_count, 1u);
    ASSERT_TRUE(g_combat.skills);
    EXPECT_EQ(g_combat.skills[0].id, 0u);
    EXPECT_TRUE(workers_running());
    EXPECT_NE(log.text().find("error: content mismatch"), std::string::npos) << log.text();
    // The same error goes to two places: plain text in the log, and an entry in the errors channel
    // with colour markup around the word.
    msglog_entry* newest = newest_entry(messages, msglog_channel_errors);
    ASSERT_TRUE(newest);
    EXPECT_STREQ(newest->text, "<c=#FF6060>error</c>: content mismatch");
}

TEST_F(PresentHooks, FirstFrameLoadsTheRecordsOfTheAreaBuffsListsFromTheSettings) {
    static world_check_entry check = {};
    check.value = 4;
    world_content_add(311, 9, &check);
    // A panel saved with list A {740, 717, end, 1187} and list B full to its last slot.
    areabuffs_params saved = {};
    // Slot 2 stays 0 from the initialiser and ends the list, so 1187 in slot 3 must not be loaded.
    // The second list has no such 0, so its reading must stop at the slot count.
    saved.lists[0][0] = 740;
    saved.lists[0][1] = 717;
    saved.lists[0][3] = 1187;
    for (uint32_t k = 0; k < areabuffs_list_slots; k++) saved.lists[1][k] = 20000 + k;
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    // The process id in the name keeps test processes that run side by side from sharing the file.
    std::wstring ini = std::wstring(dir) + L"zeqfal_firstframe_" + std::to_wstring(GetCurrentProcessId()) + L".ini";
    DeleteFileW(ini.c_str());
    ini_write_blob(L"panel_bufftable6", L"params", &saved, sizeof saved, ini.c_str());
    wchar_t* saved_ini = g_main.ini_path;
    g_main.ini_path = (wchar_t*)ini.c_str();   // new numbered panels read their own sections
    panel_load_sections(ini.c_str());
    g_main.ini_path = saved_ini;
    // The file is gone before the first frame, so the ids can only come from the panel already
    // loaded.
    DeleteFileW(ini.c_str());
    ASSERT_NE(panel_find(panel_registry_get(), "bufftable6"), nullptr);

    hook_on_frame(NULL);
    ASSERT_EQ(g_main.first_frame_done, 1u);
    // Guards the indexing below: skills[20023] exists only if the count is at least 20024.
    ASSERT_GT(g_combat.skill_count, 20023u);
    for (uint32_t id : {740u, 717u, 20000u, 20023u}) EXPECT_EQ(g_combat.skills[id].loaded, 1) << id;
    for (uint32_t id : {1187u, 718u}) EXPECT_EQ(g_combat.skills[id].loaded, 0) << id;   // past the end; in no list
}

TEST_F(PresentHooks, BackgroundPacingKeepsGameFramesApart) {
    // Skips the first-frame set-up, so the hook does only its per-frame work and starts no
    // workers.
    g_main.first_frame_done = 1;
    g_main.slowva = 1;
    // The window is active: no pacing at all.
    g_main.slowva_last = 5;
    hook_on_frame(NULL);
    // Pacing stores the frame's time here, so the untouched 5 shows that it was skipped.
    EXPECT_EQ(g_main.slowva_last, 5u);

    panel_registry_get()->window_inactive = 1;
    // The sleeps the pacing asks for, in ms (recorded, not slept).
    static std::vector<int64_t> slept;
    slept.clear();
    // The lambda becomes a plain function pointer and so cannot capture; that is why the vector is
    // static and cleared first. A relative delay is negative and counted in 100 ns units: -560000
    // gives 56 ms.
    scoped_value<void*> delay{&g_mod.nt_delay_execution, (void*)+[](BOOLEAN, LARGE_INTEGER* interval) -> LONG {
                                  slept.push_back(-interval->QuadPart / 10000);
                                  return 0;
                              }};
    uint32_t start = timeGetTime();
    g_main.slowva_last = start - 10;
    hook_on_frame(NULL);
    // 10 ms after the last paced frame: this one waits out the rest of the 66.
    ASSERT_EQ(slept.size(), 1u);
    // 66 - 10 leaves at most 56 ms. Time that passes between reading start and the hook's own
    // reading only shortens the wait, and the lower bound allows 16 ms for that.
    EXPECT_LE(slept[0], 56);
    EXPECT_GE(slept[0], 40);
    EXPECT_GE((uint32_t)g_main.slowva_last, start);
    // 70 ms after: no sleep at all.
    slept.clear();
    uint32_t before = timeGetTime();
    g_main.slowva_last = before - 70;
    hook_on_frame(NULL);
    // The message is evaluated only when the check fails, so slept[0] is not read from an empty
    // vector.
    EXPECT_TRUE(slept.empty()) << slept[0] << " ms";
    EXPECT_GE((uint32_t)g_main.slowva_last, before);
}

// The installer waits for the game-side route only so long: with the frame-begin hook
// missing, or a hook placed but never run, the game frames never reach 30.
TEST_F(PresentHooks, TheWaitForTheGameRouteEndsAfter30Seconds) {
    struct route {
        const char* name;
        uint32_t game_frames;
        uint32_t draws_after;  // sleeps until an overlay frame is drawn; 0: never
        uint32_t timed_out;
        size_t sleeps;
    } cases[] = {
        {"no game frame counted", 0, 0, 1, present_route_wait_steps},
        {"stuck below 30 game frames", 29, 0, 1, present_route_wait_steps},
        {"an overlay frame after 5 steps", 3, 5, 0, 5},
        {"30 game frames", 30, 0, 0, 0},
    };
    static const route* current;
    static std::vector<int64_t> slept;
    // Only this thread's sleeps are the wait's: a worker an earlier test left running
    // sleeps through the same entry, and goes on sleeping for real.
    using delay_fn = LONG (*)(BOOLEAN, LARGE_INTEGER*);
    static delay_fn real;
    static DWORD waiter;
    // Must be read before the replacement is put in, or the lambda would call itself for the other
    // threads.
    real = (delay_fn)g_mod.nt_delay_execution;
    waiter = GetCurrentThreadId();
    scoped_value<void*> delay{&g_mod.nt_delay_execution, (void*)+[](BOOLEAN alertable, LARGE_INTEGER* interval) -> LONG {
                                  if (GetCurrentThreadId() != waiter) {
                                      if (real) return real(alertable, interval);
                                      Sleep((DWORD)(-interval->QuadPart / 10000));
                                      return 0;
                                  }
                                  slept.push_back(-interval->QuadPart / 10000);
                                  // Plays the overlay's first frame during the wait: in the third
                                  // case the fifth sleep sets both fields, and the wait must end
                                  // without a sixth.
                                  if (current->draws_after && slept.size() == current->draws_after) {
                                      g_main.frame_count = 1;
                                      g_main.first_frame_done = 1;
                                  }
                                  return 0;
                              }};
    scoped_value<uint32_t> present{&g_main.present_hook_placed, 1};
    scoped_value<uint64_t> frame{&g_main.frame_hook_placed, 0x1000};
    scoped_value<uint64_t> drawn{&g_main.frame_count, 0};
    scoped_value<uint32_t> frames{&g_main.game_frames, 0};
    for (const route& c : cases) {
        current = &c;
        slept.clear();
        // The overlay case leaves both fields set. Without the reset, the 30 game frames case
        // after it would end because of the drawn frame and not because of its count.
        g_main.frame_count = 0;
        g_main.first_frame_done = 0;
        g_main.game_frames = c.game_frames;
        // A new capture for each case keeps an earlier case's warning from being found again.
        log_capture log;
        EXPECT_EQ(present_wait_game_route(&g_main), c.timed_out) << c.name;
        EXPECT_EQ(slept.size(), c.sleeps) << c.name;
        for (int64_t ms : slept) EXPECT_EQ(ms, (int64_t)present_route_step_ms);
        bool said = log.text().find("warning: game-side present route drew no frame in 30 s (" +
                                    std::to_string(c.game_frames) + " game frames)") != std::string::npos;
        // Checks both directions: the warning must appear on a timeout and must be absent
        // otherwise.
        EXPECT_EQ(said, c.timed_out == 1) << c.name << ": " << log.text();
    }
    // Ties the two constants to the 30 s written in the warning text.
    EXPECT_EQ(present_route_wait_steps * present_route_step_ms, 30000u);
}

TEST_F(PresentHooks, PerFrameWorkCallsTheExtensionsGameFrame) {
    g_main.first_frame_done = 1;
    // TearDown clears slot 0 and the count, so later tests do not call this callback.
    g_main.ext_slots[0].cb_game_frame = game_frame_callback;
    g_main.ext_slots[0].active = 1;
    g_main.ext_count = 1;
    game_frame_calls = 0;
    hook_on_frame(NULL);
    hook_on_frame(NULL);
    EXPECT_EQ(game_frame_calls, 2);
    EXPECT_EQ(game_frame_self, (void*)combat_self_agent(&g_combat));
}

}  // namespace
