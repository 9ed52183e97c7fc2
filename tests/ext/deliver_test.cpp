/*
 * Sends combat events and notifier packages to extensions and checks what the extensions'
 * callbacks received. A test loads fixture DLLs, calls an injection export, a deliver function or
 * a notifier, and then polls the fx_state that the fixture hands out, since the callbacks run
 * after the call has returned. The counters tell when enough has arrived; the recorded events then
 * show order, ids, timing and contents. Settings and hooks are process-wide globals, mostly
 * swapped through scoped_value, and pending deliveries are drained before the extensions are
 * unloaded.
 */
#include "ext/deliver.h"

#include <gtest/gtest.h>
#include <mmsystem.h>

#include <memory>
#include <string>

#include "base/msglog.h"
#include "combat/agent.h"
#include "combat/event_post.h"
#include "ext/api.h"
#include "ext_support.h"
#include "base/lang.h"
#include "ui/metrics_window.h"

namespace {

// Checks before it sleeps, so a condition that already holds costs no wait, and once more after
// the last sleep: a timeout of 10 gives two sleeps and three checks. Time is counted in steps of 5
// rather than read from a clock, so the real wait can be longer than timeout_ms.
bool wait_until(const std::function<bool()>& done, uint32_t timeout_ms)
{
    for (uint32_t waited = 0; !done(); waited += 5) {
        if (waited >= timeout_ms) return false;
        Sleep(5);
    }
    return true;
}

// Returns the first record at or after index from whose local flag matches, or NULL. The loop
// stops at the capacity as well as at event_count, so a count larger than the array is not
// followed past its end. The result points into st's records and is not a copy.
const fx_event* find_event(fx_state* st, uint32_t local, LONG from = 0)
{
    for (LONG i = from; i < st->event_count && i < (LONG)fx_event_capacity; ++i)
        if (st->events[i].local == local) return &st->events[i];
    return NULL;
}

struct DeliverTest : ext_test {
    event_thread_standin event_thread;
    void TearDown() override
    {
        // Pending packages go first: the base TearDown unloads the extensions these packages are
        // meant for.
        wait_until([] { return ext_deliveries_pending() == 0; }, 20000);
        // The suppression test sets this flag directly and leaves it set; without the reset, later
        // tests would get no callbacks.
        g_main.events_suppressed = 0;
        ext_test::TearDown();
    }
};

// e9 and e10 mark the caller's record and post a copy; through the event
// thread and the event processor it comes back to the area callback 2786 ms
// later and to the local callback after the minimum post delay, raw sides
// shown as name "" and the event's own ids.
TEST_F(DeliverTest, InjectedEventComesBackToBothCallbacksOnTime)
{
    ASSERT_EQ(ext_test_load(fx_path("inject")), 0u);
    fx_state* st = fx_state_of(fx_sig_inject);
    fx_inject_fn inject = fx_export<fx_inject_fn>(ext_test_find(fx_sig_inject)->module, "fx_inject");
    ASSERT_TRUE(st && inject);
    // The first row expects the local callback no sooner than 200 ms, the second sets no minimum.
    // skill_event 0 must leave statechange 40 in the caller's record, and 1 must leave 49.
    struct row {
        uint32_t minimum_post_delay;
        uint32_t skill_event;
        uint8_t statechange;
    } rows[] = {{200, 0, 40}, {0, 1, 49}};
    uint64_t last_area_id = 0, last_local_id = 0;
    for (const row& r : rows) {
        scoped_value<uint32_t> delay(&g_mod.minimum_post_delay, r.minimum_post_delay);
        LONG from = st->event_count;
        combat_event ev = {};
        ev.src_id = 0x1111;
        ev.dst_id = 0x2222;
        ev.value = -42;
        ev.skill = 7;
        // Taken before the call, so time spent inside inject can only lengthen the measured delay
        // and the lower bounds stay valid.
        uint32_t t0 = timeGetTime();
        EXPECT_NE(inject(&ev, r.skill_event), 0u);
        EXPECT_EQ(ev.statechange, r.statechange);
        EXPECT_EQ(ev.extra, fx_sig_inject);

        ASSERT_TRUE(wait_until([&] { return st->event_count >= from + 2; }, 8000));
        const fx_event* local = find_event(st, 1, from);
        const fx_event* area = find_event(st, 0, from);
        ASSERT_TRUE(local && area);
        EXPECT_GE(local->at_ms - t0, r.minimum_post_delay);
        EXPECT_LT(local->at_ms - t0, r.minimum_post_delay + 2000);
        EXPECT_GE(area->at_ms - t0, ext_area_delay_ms);
        EXPECT_LT(area->at_ms - t0, ext_area_delay_ms + 2000);
        for (const fx_event* e : {local, area}) {
            ASSERT_TRUE(e->has_event && e->has_src && e->has_dst);
            EXPECT_EQ(e->ev.statechange, r.statechange);
            EXPECT_EQ(e->ev.extra, fx_sig_inject);
            EXPECT_EQ(e->ev.value, -42);
            EXPECT_FALSE(e->src_name_null || e->dst_name_null);
            EXPECT_STREQ(e->src_name, "");
            EXPECT_EQ(e->src.id, 0x1111u);
            EXPECT_EQ(e->dst.id, 0x2222u);
            EXPECT_STREQ(e->skill, "");
            EXPECT_EQ(e->revision, 1u);
        }
        if (last_area_id) {
            EXPECT_EQ(area->id, last_area_id + 1);
            EXPECT_EQ(local->id, last_local_id + 1);
        }
        last_area_id = area->id;
        last_local_id = local->id;
    }
}

// Before the event thread exists, or with the pseudo-handle, nothing is
// queued and nothing is kept.
TEST_F(DeliverTest, InjectionWithoutEventThreadFailsAndKeepsNothing)
{
    for (HANDLE h : {(HANDLE)NULL, INVALID_HANDLE_VALUE}) {
        scoped_value<HANDLE> thread(&g_main.thread_event, h);
        uint64_t blocks = heap_stats.blocks;
        combat_event ev = {};
        EXPECT_EQ(e9(&ev, 5), 0u);
        // The record must come back marked even though the call returned 0. ev is reused, so the
        // second call has to replace this 40 with 49.
        EXPECT_EQ(ev.statechange, 40);
        EXPECT_EQ(ev.extra, 5u);
        EXPECT_EQ(e10(&ev, 6), 0u);
        EXPECT_EQ(ev.statechange, 49);
        EXPECT_EQ(heap_stats.blocks, blocks);
    }
    EXPECT_EQ(e9(NULL, 5), 0u);
}

// Deliveries of one kind arrive in order with consecutive ids; with events
// suppressed they are built and freed and no callback runs.
TEST_F(DeliverTest, DeliveriesKeepOrderAndSuppressionDeliversNothing)
{
    ASSERT_EQ(ext_test_load(fx_path("good")), 0u);
    fx_state* st = fx_state_of(fx_sig_good);
    scoped_value<uint32_t> delay(&g_mod.minimum_post_delay, 0);
    queued_event qe = {};
    const int n = 400;
    for (int i = 0; i < n; ++i) {
        qe.ev.value = i;
        // One qe serves all the calls and changes between them, so the values checked below come
        // out as 0 to 399 only if each package holds its own copy of the event.
        ext_deliver_local_event(&g_combat, &qe, NULL, NULL);
    }
    ASSERT_TRUE(wait_until([&] { return st->local_calls == n; }, 10000));
    for (int i = 1; i < n; ++i) {
        EXPECT_EQ(st->events[i].ev.value, i);
        EXPECT_EQ(st->events[i].id, st->events[0].id + i);
    }

    // Without settling first, blocks still held by the first 400 deliveries would enter the
    // baseline, and their later release would upset the comparison.
    ASSERT_TRUE(ext_test_settle());
    g_main.events_suppressed = 1;
    uint64_t blocks = heap_stats.blocks, bytes = heap_stats.bytes;
    for (int i = 0; i < n; ++i) ext_deliver_local_event(&g_combat, &qe, NULL, NULL);
    ext_deliver_area_event(&g_combat, &qe, NULL, NULL);
    // Shows that suppression does not skip building the packages. The area package falls due only
    // after ext_area_delay_ms, so at least that one should still be held here.
    EXPECT_GT(heap_stats.blocks, blocks);
    ASSERT_TRUE(ext_test_settle());
    EXPECT_EQ(st->local_calls, n);
    EXPECT_EQ(st->area_calls, 0);
    EXPECT_EQ(heap_stats.blocks, blocks);
    EXPECT_EQ(heap_stats.bytes, bytes);
}

// One slow extension delays nobody else: every package reaches the quick one
// on time, and both receive theirs in order.
TEST_F(DeliverTest, ASlowExtensionDelaysOnlyItself)
{
    ASSERT_EQ(ext_test_load(fx_path("good")), 0u);
    ASSERT_EQ(ext_test_load(fx_path("second")), 0u);
    fx_state* slow = fx_state_of(fx_sig_good);
    fx_state* quick = fx_state_of(fx_sig_second);
    slow->event_delay_us = 300000;
    scoped_value<uint32_t> delay(&g_mod.minimum_post_delay, 0);
    const int n = 8;
    queued_event qe = {};
    uint32_t sent[n];
    for (int i = 0; i < n; ++i) {
        qe.ev.value = i;
        sent[i] = timeGetTime();
        ext_deliver_local_event(&g_combat, &qe, NULL, NULL);
    }
    ASSERT_TRUE(wait_until([&] { return quick->local_calls == n; }, 5000));
    // If one queue called both extensions in turn, event 4 would reach the quick one after at
    // least four slow callbacks of 300 ms, that is 1200 ms, which is past the limit of 1000.
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(quick->events[i].ev.value, i);
        EXPECT_LT(quick->events[i].at_ms - sent[i], 1000u) << i;
    }
    ASSERT_TRUE(wait_until([&] { return slow->local_calls == n; }, 20000));
    for (int i = 0; i < n; ++i) EXPECT_EQ(slow->events[i].ev.value, i);
    slow->event_delay_us = 0;
}

// Past the bound, the oldest packages waiting for a slow extension go and are
// counted; the newest still arrive, in order, and the others lose nothing.
TEST_F(DeliverTest, WhatWaitsForASlowExtensionIsBounded)
{
    ASSERT_EQ(ext_test_load(fx_path("good")), 0u);
    ASSERT_EQ(ext_test_load(fx_path("second")), 0u);
    fx_state* slow = fx_state_of(fx_sig_good);
    fx_state* quick = fx_state_of(fx_sig_second);
    slow->event_delay_us = 300000;
    scoped_value<uint32_t> delay(&g_mod.minimum_post_delay, 0);
    // Thirty events 40 ms apart take about 1.2 s to send, while the slow extension finishes about
    // four at 300 ms each. Some 26 would then be waiting, well above 12, so packages must be
    // dropped.
    scoped_value<uint32_t> bound(&ext_delivery_queue_bound, 12u);
    uint64_t dropped = ext_deliveries_dropped();
    queued_event qe = {};
    const int n = 30;
    for (int i = 0; i < n; ++i) {
        qe.ev.value = i;
        ext_deliver_local_event(&g_combat, &qe, NULL, NULL);
        Sleep(40);   // the quick one keeps up
    }
    ASSERT_TRUE(wait_until([&] { return quick->local_calls == n; }, 5000));
    ASSERT_TRUE(wait_until([] { return ext_deliveries_pending() == 0; }, 20000));
    LONG got = slow->local_calls;
    EXPECT_LT(got, n);
    // Twelve may still be waiting when sending ends; the 6 covers the four or so handled
    // meanwhile, the one being called and some slack.
    EXPECT_LE(got, 12 + 6);
    // An event is either delivered or counted as dropped: with 17 received, the counter must have
    // grown by 13.
    EXPECT_EQ(ext_deliveries_dropped() - dropped, (uint64_t)(n - got));
    for (LONG i = 1; i < got; ++i) EXPECT_LT(slow->events[i - 1].ev.value, slow->events[i].ev.value);
    EXPECT_EQ(slow->events[got - 1].ev.value, n - 1);
    slow->event_delay_us = 0;

    // The Metrics window's tooltip counts them.
    static lang_table texts;
    if (!g_main.lang) g_main.lang = &texts;
    lang_set_defaults();
    metrics_tooltip tip;
    metricswnd_tooltip_text(&tip);
    ASSERT_GT(tip.count, 0u);
    EXPECT_EQ(std::string(tip.text[tip.count - 1]),
              "Ext events dropped: " + std::to_string(ext_deliveries_dropped()));
}

// A timer that cannot be had stops nothing for good: the next package arms
// again and both arrive.
TEST_F(DeliverTest, AFailedTimerIsTriedAgainWithTheNextPackage)
{
    ASSERT_EQ(ext_test_load(fx_path("good")), 0u);
    fx_state* st = fx_state_of(fx_sig_good);
    scoped_value<uint32_t> delay(&g_mod.minimum_post_delay, 0);
    queued_event qe = {};
    {
        // Swaps the function pointer used for arming for one that fails with the last error set.
        // The inner block ends the swap, so the second delivery below meets the original function
        // again.
        scoped_value<BOOL (*)(HANDLE*, HANDLE, WAITORTIMERCALLBACK, void*, DWORD, DWORD, ULONG)> fail(
            &ext_delivery_create_timer,
            [](HANDLE*, HANDLE, WAITORTIMERCALLBACK, void*, DWORD, DWORD, ULONG) -> BOOL {
                SetLastError(ERROR_NOT_ENOUGH_MEMORY);
                return FALSE;
            });
        ext_deliver_local_event(&g_combat, &qe, NULL, NULL);
        Sleep(200);
        EXPECT_EQ(st->local_calls, 0);
    }
    ext_deliver_local_event(&g_combat, &qe, NULL, NULL);
    // Two callbacks are expected although one of the two calls failed to arm: the package left
    // from the failure stays queued and goes out too.
    EXPECT_TRUE(wait_until([&] { return st->local_calls == 2; }, 5000)) << st->local_calls;
}

// Builds a record with a fixed name, ids and elite, so tests can expect "Someone", 2345, 77 and 55
// and vary the rest. The name is one static buffer shared by the records. The caller owns the
// record and must keep it until nothing refers to it.
std::unique_ptr<agent_record> record(uint16_t kind, uint8_t squad, uint16_t profession, uint16_t species)
{
    std::unique_ptr<agent_record> r(new agent_record());
    static char name[] = "Someone";
    r->name = name;
    r->unique_id = 2345;
    r->kind = kind;
    r->squad_member = squad;
    r->profession = profession;
    r->elite = 55;
    r->species = species;
    r->instance_id = 77;
    r->master = g_combat.sentinel;
    return r;
}

TEST_F(DeliverTest, ViewsFollowTheAgentKind)
{
    // Players keep profession 4 and elite 55, but one outside the squad loses the name and gets
    // the profession, 4, as its id. Characters and unreadable agents show their species, 900, as
    // profession and 0xFFFFFFFF as elite. Gadgets and attack targets do the same with the upper
    // half set: 0xFFFF0000 | 900 is 0xFFFF0384.
    struct row {
        uint16_t kind;
        uint8_t squad;
        bool name_null;
        uint64_t id;
        uint32_t profession, elite;
    } rows[] = {
        {agent_kind_player, 1, false, 2345, 4, 55},
        {agent_kind_player, 0, true, 4, 4, 55},
        {agent_kind_character, 0, false, 2345, 900, 0xFFFFFFFF},
        {agent_kind_gadget, 0, false, 2345, 0xFFFF0000u | 900, 0xFFFFFFFF},
        {agent_kind_attack_target, 0, false, 2345, 0xFFFF0000u | 900, 0xFFFFFFFF},
        {agent_kind_unreadable, 0, false, 2345, 900, 0xFFFFFFFF},
    };
    for (const row& r : rows) {
        auto a = record(r.kind, r.squad, 4, 900);
        extension_agent view;
        // A non-zero fill makes a field that the conversion leaves unwritten fail the checks,
        // above all those that expect 0 or NULL.
        memset(&view, 0xCC, sizeof view);
        extension_agent_from_record(a.get(), &view);
        EXPECT_EQ(view.name == NULL, r.name_null) << r.kind;
        if (!r.name_null) {
            EXPECT_EQ(view.name, a->name);
        }
        EXPECT_EQ(view.id, r.id) << r.kind;
        EXPECT_EQ(view.profession, r.profession) << r.kind;
        EXPECT_EQ(view.elite, r.elite) << r.kind;
        EXPECT_EQ(view.self, 0u);
        EXPECT_EQ(view.team, 0u);   // no game character to read it from
        EXPECT_EQ(view.unused, 0u);
    }
}

// Local events hide players outside the squad in the event as area events do;
// the sentinel counts as no record.
TEST_F(DeliverTest, LocalEventsHideOutsidersAndSentinelIsNoRecord)
{
    ASSERT_EQ(ext_test_load(fx_path("good")), 0u);
    fx_state* st = fx_state_of(fx_sig_good);
    scoped_value<uint32_t> delay(&g_mod.minimum_post_delay, 0);
    auto outsider = record(agent_kind_player, 0, 6, 0);
    auto pet = record(agent_kind_character, 0, 0, 300);
    pet->master = outsider.get();
    queued_event qe = {};
    qe.ev.src_id = 2345;
    qe.ev.src_instance = 77;
    qe.ev.dst_id = 999;
    qe.ev.dst_master_instance = 78;
    // The outsider's profession 6 replaces its id 2345, its instance 77 becomes 65535 and its name
    // goes. The pet keeps its name, but 78, given as its master's instance, becomes 0 because that
    // master is hidden.
    ext_deliver_local_event(&g_combat, &qe, outsider.get(), pet.get());
    qe.ev.dst_id = 31;
    ext_deliver_local_event(&g_combat, &qe, outsider.get(), g_combat.sentinel);
    ASSERT_TRUE(wait_until([&] { return st->local_calls == 2; }, 5000));
    const fx_event& a = st->events[0];
    EXPECT_EQ(a.ev.src_id, 6u);
    EXPECT_EQ(a.ev.src_instance, 65535);
    EXPECT_EQ(a.ev.dst_master_instance, 0);
    EXPECT_TRUE(a.src_name_null);
    EXPECT_EQ(a.src.id, 6u);
    EXPECT_STREQ(a.dst_name, "Someone");
    const fx_event& b = st->events[1];
    EXPECT_FALSE(b.dst_name_null);
    EXPECT_STREQ(b.dst_name, "");
    EXPECT_EQ(b.dst.id, 31u);
}

// Packages without an event: what each notifier puts where.
TEST_F(DeliverTest, NotifierPackagesCarryTheirMapping)
{
    ASSERT_EQ(ext_test_load(fx_path("good")), 0u);
    fx_state* st = fx_state_of(fx_sig_good);
    scoped_value<uint32_t> delay(&g_mod.minimum_post_delay, 0);
    auto member = record(agent_kind_player, 1, 3, 0);
    static char account[] = ":acct.1234";
    member->account = account;
    member->subgroup = 2;
    ext_notify_agent_changed(member.get(), 1);
    ext_notify_agent_removed(member.get(), 1);
    ext_notify_target_changed(4321);
    ASSERT_TRUE(wait_until([&] { return st->local_calls == 3; }, 5000));
    // The source side describes the agent, and the destination side carries more about the same
    // agent: the account name as name, instance id 77 as id and subgroup 2 as profession.
    const fx_event& changed = st->events[0];
    EXPECT_FALSE(changed.has_event);
    EXPECT_STREQ(changed.src_name, "Someone");
    EXPECT_EQ(changed.src.id, 2345u);
    EXPECT_EQ(changed.src.profession, 3u);
    EXPECT_STREQ(changed.dst_name, ":acct.1234");
    EXPECT_EQ(changed.dst.id, 77u);
    EXPECT_EQ(changed.dst.profession, 2u);
    EXPECT_EQ(changed.dst.elite, 1u);
    const fx_event& removed = st->events[1];
    EXPECT_STREQ(removed.src_name, "");
    EXPECT_EQ(removed.src.id, 2345u);
    EXPECT_EQ(removed.src.self, 1u);
    EXPECT_EQ(removed.dst.id, 77u);
    const fx_event& target = st->events[2];
    EXPECT_TRUE(target.has_src && !target.has_dst && !target.has_event);
    EXPECT_EQ(target.src.id, 4321u);
    EXPECT_EQ(target.src.elite, 1u);
    EXPECT_STREQ(target.skill, "");
}

TEST_F(DeliverTest, PlainExportsHandOutThePublishedValues)
{
    scoped_value<const wchar_t*> ini(&ext_published.ini_path, L"C:\\x\\zeqfal.ini");
    EXPECT_STREQ(e0(), L"C:\\x\\zeqfal.ini");
    ImVec4 palette[10], a[10], b[10], c[16], d[16];
    ImVec4* saved[5];
    memcpy(saved, ext_published.palettes, sizeof saved);
    ImVec4* saved_colours = ext_published.colours;
    ext_published.colours = ext_published.palettes[0] = palette;
    ext_published.palettes[1] = a;
    ext_published.palettes[2] = b;
    ext_published.palettes[3] = c;
    ext_published.palettes[4] = d;
    ImVec4* out[5] = {};
    e5(out);
    e5(NULL);
    EXPECT_EQ(e4(), out[0]);
    EXPECT_EQ(out[1], a);
    EXPECT_EQ(out[4], d);
    // The published pointers lead to local arrays, so they have to be put back before the test
    // returns. The checks in between are EXPECT ones, which do not leave the function early.
    memcpy(ext_published.palettes, saved, sizeof saved);
    ext_published.colours = saved_colours;

    scoped_value<uint32_t> mod1(&g_main.global_mod1, VK_SHIFT);
    scoped_value<uint32_t> mod2(&g_main.global_mod2, VK_MENU);
    scoped_value<uint32_t> fast(&g_main.window_fastclose, 1);
    scoped_value<uint32_t> always(&g_main.always_draw_windows, 1);
    published_refresh_ui(&g_main);
    EXPECT_EQ(e6(), 0x12u);
    // The first modifier sits in the low 16 bits, the second in the next 16 and 0xFFFF above them:
    // VK_SHIFT is 0x10 and VK_MENU 0x12, giving 0x0000FFFF00120010.
    EXPECT_EQ(e7(), 0x0000FFFF00000000ull | (uint64_t)VK_MENU << 16 | VK_SHIFT);

    log_capture cap;
    e3("line from an extension 100%");
    e3(NULL);
    std::vector<std::string> lines = split_lines(cap.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(25), "line from an extension 100%");

    message_log* log = test_msglog();
    msglog_entry* e = (msglog_entry*)e8("50% of %s");
    ASSERT_TRUE(e);
    EXPECT_EQ(e, newest_entry(log, 4));
    EXPECT_STREQ(e->text, "50% of %s");
    EXPECT_EQ(e8(NULL), (void*)NULL);
}

}  // namespace
