/*
 * Drives the real panel registry through its life: sections are loaded into records, toggles and
 * the close key change their visibility, and a frame pass draws them or releases closed temporary
 * ones. A record is handled once per present, so the tests raise g_main.frame_count before a pass
 * that is meant to have an effect. Drawing is observed by swapping a record's draw callback for
 * one that notes the call. Work that finishes on another thread is counted with interlocked
 * counters and waited for with a time limit.
 */
#include <string.h>
#include <string>
#include <vector>

#include "tests/ui/ui_fixture.h"
#include "combat/refresh.h"
#include "ui/area_buffs.h"
#include "ui/area_stats.h"
#include "ui/area_stats_window.h"
#include "ui/detail.h"
#include "ui/log_window.h"

namespace {

using Panels = UiTest;

// Expects an area stats record. In the tests the instance is the window's number plus one: chcli2
// has 3 and chcli7 has 8.
uint32_t instance_of(panel_record* r) { return areastats_state_of(r)->instance; }

// Walks the id pool in its own order and turns each id into a name, so the result shows the
// sorting as well as the membership. An id without a record would be dereferenced as null here.
std::vector<std::string> chcli_names(panel_registry* registry) {
    std::vector<std::string> out;
    for (uint32_t id : UiTest::ids(registry->chcli_ids)) out.push_back(panel_by_id(registry, id)->name);
    return out;
}

TEST_F(Panels, SectionsForSevenAndTwoDrawInNumberOrderWithoutDefaults) {
    // The higher number comes first in the file, so the expected order chcli2, chcli7 can come
    // only from sorting.
    write_ini("[panel_chcli7]\r\nvisible=256\r\n[panel_chcli2]\r\nvisible=65536\r\nx=12\r\n");
    panel_load_sections(path.c_str());
    EXPECT_EQ(chcli_names(registry()), (std::vector<std::string>{"chcli2", "chcli7"}));
    // One chcli section is enough to keep the default chcli windows away; the bufftable kind is
    // decided separately below.
    EXPECT_EQ(panel_find(registry(), "chcli0"), nullptr);
    panel_record* two = panel_find(registry(), "chcli2");
    panel_record* seven = panel_find(registry(), "chcli7");
    EXPECT_EQ(two->visible, 65536u);
    EXPECT_EQ(two->offset_x, 12);
    EXPECT_EQ(instance_of(two), 3u);
    EXPECT_EQ(instance_of(seven), 8u);
    // After sorting each panel's slot still holds its own id, so leaving the pool later
    // removes the right one.
    for (panel_record* r : {two, seven}) EXPECT_EQ(*(uint32_t*)areastats_state_of(r)->id_slot, r->id) << r->name;
    // No bufftable section: bufftable0 and bufftable1, closed.
    for (const char* name : {"bufftable0", "bufftable1"}) {
        panel_record* r = panel_find(registry(), name);
        ASSERT_NE(r, nullptr) << name;
        EXPECT_EQ(r->visible, 0u);
        EXPECT_EQ(r->params_size, areabuffs_params_bytes);
        EXPECT_EQ(r->state_size, areabuffs_state_bytes);
    }
    EXPECT_EQ(ids(registry()->bufftable_ids).size(), 2u);

    areastats_release(two);
    EXPECT_EQ(chcli_names(registry()), (std::vector<std::string>{"chcli7"}));
}

TEST_F(Panels, NoSectionsGiveTheDefaultWindowsAndTheirSavedValues) {
    // No ini was written by this test, so the loader finds no sections at all.
    panel_load_sections(path.c_str());
    EXPECT_EQ(chcli_names(registry()), (std::vector<std::string>{"chcli0", "chcli1", "chcli2", "chcli3"}));
    EXPECT_EQ(panel_find(registry(), "chcli0")->visible, 2u * 65536 + 256);
    for (const char* name : {"chcli1", "chcli2", "chcli3", "bufftable0", "bufftable1"})
        EXPECT_EQ(panel_find(registry(), name)->visible, 0u) << name;
    EXPECT_EQ(panel_find(registry(), "options")->visible, 1u);   // no section: creation values

    settings_save();

    // Works because the sections were loaded first; the next test shows that a save before the
    // load leaves the file alone.
    panel_save_sections();
    EXPECT_EQ(read_int(L"panel_chcli0", L"visible"), 2 * 65536 + 256);
    EXPECT_EQ(read_int(L"panel_options", L"visible"), 1);
    EXPECT_EQ(read_int(L"panel_bufftable1", L"visible"), 0);
}

TEST_F(Panels, SavingBeforeLoadingKeepsTheStoredSections) {
    write_ini("[panel_options]\r\nvisible=0\r\nx=30\r\n[panel_chcli5]\r\nvisible=256\r\ny=7\r\n");
    settings_save();
    panel_save_sections();   // the registry still holds its creation values
    EXPECT_EQ(read_int(L"panel_options", L"visible"), 0);
    EXPECT_EQ(read_int(L"panel_options", L"x"), 30);

    panel_load_sections(path.c_str());
    panel_record* options = panel_find(registry(), "options");
    EXPECT_EQ(options->visible, 0u);
    EXPECT_EQ(options->offset_x, 30);
    // The file has no y for this panel, so reading 4 afterwards proves that the save after the
    // load did write, while x keeps its loaded 30.
    options->offset_y = 4;
    settings_save();
    panel_save_sections();
    EXPECT_EQ(read_int(L"panel_options", L"x"), 30);
    EXPECT_EQ(read_int(L"panel_options", L"y"), 4);
    EXPECT_EQ(read_int(L"panel_chcli5", L"visible"), 256);
    EXPECT_EQ(read_int(L"panel_chcli5", L"y"), 7);
}

// One map situation and one way of toggling. The two map flags are copied into g_combat before the
// calls.
struct toggle_case {
    const char* map;
    uint16_t wvw, ordinary;
    bool by_key;
    uint32_t visible_after_second;   // the first call only creates the panel
};

// The visible value keeps one byte per map mode: an ordinary map flips 0x100 and a wvw map
// 0x10000. With neither flag set the plain toggle flips nothing, while the key version falls back
// to 0x100.
TEST_F(Panels, NumberedTogglesFlipTheCurrentMapModesByte) {
    const toggle_case cases[] = {
        {"ordinary", 0, 1, false, 0x100}, {"wvw", 1, 0, false, 0x10000}, {"no simulation", 0, 0, false, 0},
        {"ordinary", 0, 1, true, 0x100},  {"wvw", 1, 0, true, 0x10000},  {"no simulation", 0, 0, true, 0x100},
    };
    // Goes up after each case, so the six cases use 10 to 15 and the first toggle always meets a
    // number without a panel.
    uint32_t n = 10;
    for (const toggle_case& c : cases) {
        SCOPED_TRACE(std::string(c.map) + (c.by_key ? " key" : " toggle"));
        g_combat.map_is_wvw = c.wvw;
        g_combat.map_is_ordinary = c.ordinary;
        for (bool chcli : {true, false}) {
            std::string name = std::string(chcli ? "chcli" : "bufftable") + std::to_string(n);
            // Gives both variants the same result. The key functions return 0 and not the record,
            // so it is looked up by name afterwards.
            auto toggle = [&] {
                if (!c.by_key) return chcli ? panel_toggle_chcli(registry(), n) : panel_toggle_bufftable(registry(), n);
                EXPECT_EQ(chcli ? panel_toggle_chcli_key(registry(), n) : panel_toggle_bufftable_key(registry(), n), 0u);
                return panel_find(registry(), name.c_str());
            };
            panel_record* r = toggle();
            ASSERT_NE(r, nullptr);
            EXPECT_STREQ(r->name, name.c_str());
            EXPECT_EQ(r->visible, 0u);   // created closed, nothing else
            // Kept across the following toggles, so the state block has to stay where it is. The
            // 77 written through it makes the reset to 0 visible.
            uint64_t* last = chcli ? &areastats_state_of(r)->last_compute_ms : &areabuffs_state_of(r)->last_compute_ms;
            *last = 77;
            EXPECT_EQ(toggle(), r);
            EXPECT_EQ(r->visible, c.visible_after_second);
            EXPECT_EQ(*last, 0u);        // a recompute is asked for in every map
            // The third call flips the same byte back, so 0x100 or 0x10000 returns to 0.
            toggle();
            EXPECT_EQ(r->visible, 0u);
        }
        n++;
    }
}

void count_draw(panel_record* r, uint32_t, uint32_t);
// Filled in step with drawn_shown, one entry per call of count_draw, so the same index means the
// same call. Names are copied, which keeps them readable after a record is released.
std::vector<std::string> drawn;
std::vector<uint32_t> drawn_shown;
void count_draw(panel_record* r, uint32_t shown, uint32_t) {
    drawn.push_back(r->name);
    drawn_shown.push_back(shown);
}

// One row gives the inputs of the draw decision, whether the callback runs, and the shown value it
// gets. That last value is not checked when nothing is drawn.
struct rule_case {
    uint32_t shown, in_combat, hide_in_combat, show_in_combat, always_windows, always_record;
    bool draws;
    uint32_t shown_passed;
};

// Hiding in combat turns shown into 0, so {1, 1, 1, 0, 0, 1} still draws through the record's
// always flag but passes 0. Showing in combat works differently: out of combat it blocks the draw
// and leaves shown alone, so {1, 0, 0, 1, 1, 0} draws and passes 1. Either always flag is enough
// to draw.
TEST_F(Panels, DrawRulesOfOneRecord) {
    const rule_case cases[] = {
        {1, 0, 0, 0, 0, 0, true, 1},  {0, 0, 0, 0, 0, 0, false, 0}, {0, 0, 0, 0, 1, 0, true, 0},
        {0, 0, 0, 0, 0, 1, true, 0},  {1, 1, 1, 0, 0, 0, false, 0}, {1, 1, 1, 0, 0, 1, true, 0},
        {1, 0, 1, 0, 0, 0, true, 1},  {1, 0, 0, 1, 0, 0, false, 1}, {1, 0, 0, 1, 1, 0, true, 1},
        {1, 1, 0, 1, 0, 0, true, 1},
    };
    panel_record* r = panel_new(registry(), "probe");
    r->draw = count_draw;
    for (const rule_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "shown " << c.shown << " combat " << c.in_combat << " hide "
                                        << c.hide_in_combat << " show " << c.show_in_combat << " always "
                                        << c.always_windows << "/" << c.always_record);
        g_main.hide_in_combat = c.hide_in_combat;
        g_main.show_in_combat = c.show_in_combat;
        g_main.always_draw_windows = c.always_windows;
        r->always_draw = c.always_record;
        drawn.clear();
        drawn_shown.clear();
        // A new present for each case; otherwise the record would count as already drawn and the
        // rule would not be tested.
        g_main.frame_count++;
        panel_frame(r, c.shown, c.in_combat);
        panel_frame(r, c.shown, c.in_combat);   // once per present
        ASSERT_EQ(drawn.size(), c.draws ? 1u : 0u);
        if (c.draws) EXPECT_EQ(drawn_shown[0], c.shown_passed);
    }
}

TEST_F(Panels, PassDrawsAreaStatsInNumberOrderThenEveryOtherNewestFirst) {
    // Sections without keys still create their windows. The file names chcli3 first, and the
    // single bufftable section keeps bufftable1 from being made.
    write_ini("[panel_chcli3]\r\n[panel_chcli1]\r\n[panel_bufftable0]\r\n");
    panel_load_sections(path.c_str());
    pool_iterator it;
    for (void* slot = pool_iter_first(registry()->records, &it); slot; slot = pool_iter_next(registry()->records, &it)) {
        panel_record* r = (panel_record*)slot;
        // Replacing the callback in every record, the built-in ones included, records the whole
        // pass without drawing real windows.
        r->draw = count_draw;
        r->always_draw = 1;   // the test is not in the world
    }
    registry()->names_countdown = 2;
    registry()->numbers_countdown = 1;
    drawn.clear();
    g_main.frame_count++;
    panel_frame_all(registry());
    // The two area stats windows come by number, then the rest from the newest record, bufftable0,
    // back to options: two, one and six make nine.
    EXPECT_EQ(drawn, (std::vector<std::string>{"chcli1", "chcli3", "bufftable0", "log", "squad", "metrics", "skills",
                                               "dps", "options"}));
    EXPECT_EQ(registry()->names_countdown, 1u);
    EXPECT_EQ(registry()->numbers_countdown, 0u);
    panel_frame_all(registry());   // the same present: nothing again
    EXPECT_EQ(drawn.size(), 9u);
}

TEST_F(Panels, ToggleVisibleAndCloseTopOrder) {
    panel_record* options = panel_find(registry(), "options");
    panel_toggle_visible(options);
    EXPECT_EQ(options->visible, 0u);
    panel_toggle_visible(options);
    EXPECT_EQ(options->visible, 1u);

    panel_record* chcli = panel_toggle_chcli(registry(), 0);
    // Open in both map modes, so it would be a candidate for closing if numbered windows took
    // part.
    chcli->visible = 0x10100;
    panel_record* first = panel_open_detail(registry(), agent("a"), NULL, 0);
    panel_record* second = panel_open_detail(registry(), agent("b"), NULL, 0);
    // Closes one window per call, the newest first: second, first, then options. The fourth call
    // finds nothing to close and returns 0, with the chcli window still open.
    EXPECT_EQ(panel_close_top(registry()), 1u);
    EXPECT_EQ(second->visible, 0u);
    EXPECT_EQ(first->visible, 1u);
    EXPECT_EQ(panel_close_top(registry()), 1u);
    EXPECT_EQ(first->visible, 0u);
    EXPECT_EQ(panel_close_top(registry()), 1u);
    EXPECT_EQ(options->visible, 0u);
    EXPECT_EQ(panel_close_top(registry()), 0u);
    EXPECT_EQ(chcli->visible, 0x10100u);
}

// The test waits for this in a polling loop, since the free callback need not have run when the
// frame pass returns.
volatile LONG frees = 0;
// Counts only a record that still carries its complete detail state, so a call with the state
// already gone does not satisfy the test.
void count_free(panel_record* copy) {
    if (copy->state && copy->state_size >= detail_state_bytes) InterlockedIncrement(&frees);
}

TEST_F(Panels, DetailPanelLifecycle) {
    panel_record* source = panel_toggle_chcli(registry(), 4);
    // The params are set by byte offset. No source panel is passed to the first open, yet the new
    // detail state shows these values, so they come from this chcli window. Bytes 158 and 163
    // arrive as exclude[0] and exclude[5], five places apart in both.
    uint8_t* p = source->params;
    p[144] = 1;                       // friendly
    p[149] = 1;                       // buff damage hidden
    p[158] = 1;                       // exclude vs players
    p[163] = 1;                       // exclude from gadgets
    int32_t stride = 2500;
    memcpy(p + 268, &stride, 4);
    p[318] = 1;                       // use squad for combat duration
    agent_record* a = agent("a");
    a->unique_id = 4242;

    panel_record* d = panel_open_detail(registry(), a, NULL, 9);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "detail");
    EXPECT_EQ(a->detail_panel, d);
    EXPECT_EQ(a->detail_panel_id, 9u);
    EXPECT_TRUE(d->visible && d->temporary && d->not_saved && d->close_by_key);
    detail_state* s = detail_state_of(d);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(d->state_size, detail_state_bytes);
    EXPECT_EQ(s->agent, a);
    EXPECT_EQ(s->agent_id, 4242u);
    EXPECT_EQ(s->friendly, 1);
    EXPECT_EQ(s->log_hide_buffdamage, 1);
    EXPECT_EQ(s->incoming, 0);
    EXPECT_EQ(s->exclude[0], 1);
    EXPECT_EQ(s->exclude[5], 1);
    EXPECT_EQ(s->graph_window_ms, 2500u);
    EXPECT_EQ(s->fight_span, 1u);
    EXPECT_EQ(s->targets.next_capacity, 32);
    EXPECT_EQ(s->subgroups.next_capacity, 10);
    EXPECT_EQ(s->graph_width, 4);
    EXPECT_EQ(*s->id_slot, d->id);
    // Kept to check at the end that the next detail panel gets the same number back.
    uint32_t instance = s->instance;

    // Reopened: the three filter texts start empty again.
    char texts[3][detail_line_bytes] = {"skill", "target", "log"};
    s->filter_skills = texts[0];
    s->filter_targets = texts[1];
    s->filter_log = texts[2];
    EXPECT_EQ(panel_open_detail(registry(), a, NULL, 11), d);   // reused
    EXPECT_EQ(a->detail_panel_id, 11u);
    EXPECT_STREQ(texts[0], "");
    EXPECT_STREQ(texts[1], "");
    EXPECT_STREQ(texts[2], "");
    // The pointers lead into a local array, so they are cleared before the panel is closed and its
    // state handed on.
    s->filter_skills = s->filter_targets = s->filter_log = nullptr;

    d->free = count_free;
    frees = 0;
    // Nonzero so that the release can be seen to clear the start override along with the agent's
    // link to the panel.
    a->view_start_override = 5;
    a->view_end_override = 6;
    // Closing only hides the panel. The release happens in the next frame pass, which needs the
    // new frame number.
    panel_close_top(registry());
    g_main.frame_count++;
    panel_frame_all(registry());
    EXPECT_EQ(d->enabled, 0u);
    EXPECT_EQ(d->name, nullptr);
    EXPECT_EQ(a->detail_panel, nullptr);
    EXPECT_EQ(a->view_start_override, 0u);
    EXPECT_TRUE(ids(registry()->detail_ids).empty());
    EXPECT_EQ(read_int(L"panel_detail", L"visible"), -1);   // never saved
    // Waits up to two seconds, 200 times 10 ms, and stops as soon as the callback has counted.
    for (int i = 0; i < 200 && !frees; i++) Sleep(10);
    EXPECT_EQ(frees, 1);

    // The released slot and record come back with their numbers.
    panel_record* again = panel_open_detail(registry(), agent("b"), source, 0);
    EXPECT_EQ(detail_state_of(again)->instance, instance);
}

TEST_F(Panels, DetailFollowsItsAgentThroughADisconnect) {
    agent_record* a = agent("a");
    a->unique_id = 7;
    panel_record* d = panel_open_detail(registry(), a, NULL, 0);
    detail_state* s = detail_state_of(d);
    // The agent pointer moves to the sentinel, but the panel can still recognise its agent later
    // by the unique id, 7.
    g_combat_links.detail_detach(d, g_combat.sentinel);
    EXPECT_EQ(s->agent, g_combat.sentinel);

    agent_record* other = agent("other");
    other->unique_id = 8;
    g_refresh_links.detail_reattach(d, other);   // somebody else: stays on the sentinel
    EXPECT_EQ(s->agent, g_combat.sentinel);
    agent_record* back = agent("a again");
    // A different record with the same unique id: the match goes by id and not by address.
    back->unique_id = 7;
    g_refresh_links.detail_reattach(d, back);
    EXPECT_EQ(s->agent, back);
    EXPECT_EQ(back->detail_panel, d);

    // Closed and its slot reused by another panel: a late reattach changes nothing.
    d->visible = 0;
    g_main.frame_count++;
    panel_frame_all(registry());
    panel_record* reuse = panel_new(registry(), "reuse");
    // The rest proves something only if the new panel really took the released slot, so that d now
    // points at it.
    ASSERT_EQ(reuse, d);
    g_refresh_links.detail_reattach(d, back);
    EXPECT_EQ(reuse->draw, nullptr);
    EXPECT_EQ(reuse->state, nullptr);
}

TEST_F(Panels, RemovedNumberedPanelDeletesItsSection) {
    write_ini("[panel_chcli6]\r\nvisible=256\r\n[panel_chcli8]\r\nvisible=256\r\n");
    panel_load_sections(path.c_str());
    panel_record* six = panel_find(registry(), "chcli6");
    panel_record* eight = panel_find(registry(), "chcli8");
    // What the options window does to delete one, and to close one that stays saved.
    areastats_state_of(six)->removed = 1;
    for (panel_record* r : {six, eight}) {
        // Closed and temporary together make the next frame pass release the record.
        r->visible = 0;
        r->temporary = 1;
    }
    six->not_saved = 1;
    // The file has no x for this window, so reading 3 shows that its values were saved on release.
    // For chcli6 the section is gone, which reads as -1.
    eight->offset_x = 3;
    g_main.frame_count++;
    panel_frame_all(registry());
    EXPECT_EQ(read_int(L"panel_chcli6", L"visible"), -1);
    EXPECT_EQ(read_int(L"panel_chcli8", L"x"), 3);
    EXPECT_TRUE(ids(registry()->chcli_ids).empty());
    EXPECT_EQ(panel_find(registry(), "chcli6"), nullptr);
}

volatile LONG apcs = 0;
ULONG_PTR apc_argument = 0;
void CALLBACK count_apc(ULONG_PTR argument) {
    // The argument is stored before the count goes up, so a thread that sees the count can read
    // it.
    apc_argument = argument;
    InterlockedIncrement(&apcs);
}

// The alertable wait returns WAIT_IO_COMPLETION after running queued calls, so the loop waits
// again; the stop event gives another result and ends the thread.
DWORD WINAPI alertable_thread(void* stop) {
    while (WaitForSingleObjectEx((HANDLE)stop, INFINITE, TRUE) == WAIT_IO_COMPLETION) {}
    return 0;
}

TEST_F(Panels, RecomputesGoToTheMetricsThreadOnly) {
    panel_record* r = panel_find(registry(), "squad");
    apcs = 0;
    panel_queue_metrics(count_apc, r);   // no metrics thread: nothing
    // An alertable sleep would run a call that had been queued to this thread by mistake.
    SleepEx(20, TRUE);
    EXPECT_EQ(apcs, 0);

    // Manual reset and initially unset, so the thread stays in its wait until the test signals it.
    HANDLE stop = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE thread = CreateThread(NULL, 0, alertable_thread, stop, 0, NULL);
    g_main.thread_metrics = thread;
    panel_queue_metrics(count_apc, r);
    for (int i = 0; i < 200 && !apcs; i++) Sleep(5);
    EXPECT_EQ(apcs, 1);
    EXPECT_EQ(apc_argument, (ULONG_PTR)r);
    SetEvent(stop);
    // The thread has to be gone before its handle and the event it waits on are closed.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(stop);
}

TEST_F(Panels, ErrorLinesOpenTheHookErrorWindow) {
    ASSERT_NE(msglog_hookerr_open, nullptr);
    msglog_hookerr_open();
    panel_record* r = panel_find(registry(), "hookerr");
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(r->visible && r->always_draw && r->not_saved);
    EXPECT_EQ(r->draw, logwnd_hookerr_draw);
    r->visible = 0;
    EXPECT_EQ(panel_open_hookerr(registry()), r);   // shown again, not a second one
    EXPECT_EQ(r->visible, 1u);
    auto* log = (log_window_state*)panel_find(registry(), "log")->state;
    EXPECT_STREQ(log->channel_names[9], "errors");
}

}  // namespace
