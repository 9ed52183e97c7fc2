/*
 * Tests the worker loops and the jobs done on their ticks: pacing, thread start and end, the
 * end-of-fight check, polling and history clean-up. Pacing runs on a clock that moves only when a
 * test or a recorded sleep moves it, so its expected numbers are exact. The thread tests use real
 * threads, which end once their handle field holds INVALID_HANDLE_VALUE. The remaining tests call
 * the tick functions directly on g_combat and read the posted events after delivering them. Since
 * nearly all of this is global state, the fixtures save what they change and put it back.
 */
#include <gtest/gtest.h>

#include <math.h>
#include <string>
#include <vector>

#include "base/msglog.h"
#include "combat/fight.h"
#include "combat/worker.h"
#include "tests/fixtures/logs/capture.h"
#include "host/clock.h"
#include "tests/combat/combat_fixture.h"
#include "tests/combat/posted_capture.h"

namespace {

// A clock the test moves: sleeps advance it, the body's time is added by hand.
struct fake_clock {
    static int64_t& hires() { static int64_t v; return v; }
    static uint64_t& timer() { static uint64_t v; return v; }
    static std::vector<uint32_t>& sleeps() { static std::vector<uint32_t> v; return v; }
    static std::vector<std::string>& warnings() { static std::vector<std::string> v; return v; }

    static int64_t read_hires() { return hires(); }
    static uint64_t read_timer() { return timer(); }
    // How much too early the next sleeps end. SetUp does not reset it, so a test that changes it
    // has to set it back to 0.
    static int64_t& short_by() { static int64_t v; return v; }
    static void sleep(uint32_t ms)
    {
        sleeps().push_back(ms);
        // Both clocks move by the same amount, so a short sleep does not look like one clock
        // falling behind the other.
        hires() += ms - short_by();
        timer() += ms - short_by();
    }
    // Stored as a string copy, so the text stays valid whatever the caller does with its buffer.
    static void warn(const char* text) { warnings().push_back(text); }
};

class PaceTest : public ::testing::Test {
protected:
    worker_clock saved_ = {};
    uint32_t saved_flag_ = 0;

    void SetUp() override
    {
        saved_ = g_worker_clock;
        saved_flag_ = g_main.clock_not_invariant;
        g_worker_clock = {fake_clock::read_hires, fake_clock::read_timer, fake_clock::sleep, fake_clock::warn};
        fake_clock::hires() = 1000;
        fake_clock::timer() = 5000;
        // This sample is shared between loops. It starts equal to the timer, or a value left by an
        // earlier test could look like a step backwards.
        worker_shared_timer_sample = 5000;
        fake_clock::sleeps().clear();
        fake_clock::warnings().clear();
        g_main.clock_not_invariant = 0;
    }
    void TearDown() override
    {
        g_worker_clock = saved_;
        g_main.clock_not_invariant = saved_flag_;
    }

    // Stands for the work done between two ticks.
    static void body(int64_t ms)
    {
        fake_clock::hires() += ms;
        fake_clock::timer() += ms;
    }
    static size_t warned(const char* what)
    {
        size_t n = 0;
        for (const std::string& w : fake_clock::warnings())
            if (w.find(what) != std::string::npos) n++;
        return n;
    }
};

// Starting at 1000, the wake-ups fall at 1100, 1450, 1500 and 1600. The sleep right after the 250
// ms body is still a full 100, the next one is cut to 50, and that brings the loop back onto the
// 100 ms grid without short ticks to catch up.
TEST_F(PaceTest, OverrunSkipsWholePeriodsWithoutBurst)
{
    tick_pace p;
    tick_pace_init(&p, 100, fake_clock::hires());
    worker_tick_pace(&p);   // on time
    body(250);
    worker_tick_pace(&p);   // late by 250 ms: two periods skipped
    body(0);
    worker_tick_pace(&p);
    body(0);
    worker_tick_pace(&p);
    EXPECT_EQ(fake_clock::sleeps(), (std::vector<uint32_t>{100, 100, 50, 100}));
    EXPECT_EQ(p.period, 100);
    EXPECT_TRUE(fake_clock::warnings().empty());
}

TEST_F(PaceTest, EarlyWakeKeepsSleepWithinPeriod)
{
    tick_pace p;
    tick_pace_init(&p, 100, fake_clock::hires());
    worker_tick_pace(&p);
    fake_clock::short_by() = 90;   // an APC ends the next sleep after 10 ms
    worker_tick_pace(&p);
    fake_clock::short_by() = 0;
    EXPECT_EQ(p.pending, 100);     // before the deadline: a whole period, never a wrapped value
    // The clock reads only 1110 after the short sleep, yet the deadline stays on the grid counted
    // from 1000.
    EXPECT_EQ(p.deadline, 1000 + 300);
}

TEST_F(PaceTest, HighResolutionClockBackwardsWarnsOncePerThread)
{
    tick_pace a, b;
    tick_pace_init(&a, 100, fake_clock::hires());
    tick_pace_init(&b, 100, fake_clock::hires());
    for (int step = 0; step < 2; step++) {
        // The sleep inside the pace call adds 100 again, hence 400 and not 500.
        fake_clock::hires() -= 500;   // the next reading is 400 ms before the last one
        worker_tick_pace(&a);
    }
    EXPECT_EQ(warned("queryperformancecounter timer not invariant"), 1u);
    EXPECT_EQ(warned("queryperformancecounter time adjustment"), 2u);
    // Each step backwards lengthens the period by 100 ms, so two steps give 300, while record b
    // below has one step and ends at 200. The adjustment is reported each time, the general
    // warning once per record.
    EXPECT_EQ(a.period, 300);
    EXPECT_EQ(g_main.clock_not_invariant, 1u);

    fake_clock::hires() -= 500;   // another thread's record warns for itself
    worker_tick_pace(&b);
    EXPECT_EQ(warned("queryperformancecounter timer not invariant"), 2u);
    EXPECT_EQ(b.period, 200);
}

TEST_F(PaceTest, MillisecondTimerBackwardsBeyondOneMillisecond)
{
    tick_pace p;
    tick_pace_init(&p, 100, fake_clock::hires());
    worker_tick_pace(&p);
    // The sleep brings the timer to 100 more than now, which leaves it 1 ms behind this sample.
    // That much is tolerated, since loops sharing the sample can read the timer in either order.
    worker_shared_timer_sample = (int64_t)fake_clock::timer() + 100 + 1;   // another loop read 1 ms later
    worker_tick_pace(&p);
    EXPECT_EQ(p.period, 100);
    EXPECT_TRUE(fake_clock::warnings().empty());

    for (int step = 0; step < 2; step++) {
        // Set again in each round; after the 100 ms sleep the timer is 900 ms behind it, which
        // counts as a real step back and adds 100 to the period.
        worker_shared_timer_sample = (int64_t)fake_clock::timer() + 1000;
        worker_tick_pace(&p);
    }
    EXPECT_EQ(warned("timegettime timer not invariant"), 1u);
    EXPECT_EQ(p.period, 300);
    EXPECT_EQ(g_main.clock_not_invariant, 1u);
}

// ---- real threads ----

struct loop_probe {
    // Holds the thread's handle and is also its stop signal, which is why own keeps a second copy:
    // the test still needs the handle to wait on after the field has been overwritten.
    HANDLE volatile field;
    HANDLE own;
    uint32_t ticks;
    uint32_t saw_unset;
};
loop_probe g_probe;

// Runs on the loop's thread. The first tick notes whether the handle was already in place, the
// third asks the loop to end, so exactly three ticks are expected.
void probe_body(combat_context*)
{
    if (g_probe.ticks == 0) {
        g_probe.own = g_probe.field;
        g_probe.saw_unset = !g_probe.own || g_probe.own == INVALID_HANDLE_VALUE;
    }
    if (++g_probe.ticks == 3) g_probe.field = INVALID_HANDLE_VALUE;
}

DWORD WINAPI probe_thread(void*)
{
    worker_tick_stats stats = {};
    return worker_paced_loop(&g_probe.field, 10, &stats, probe_body, nullptr);
}

TEST(WorkerThreads, LoopSeesItsHandleAndEndsWhenAllOnes)
{
    // Whether the new thread runs before its creator has stored the handle depends on timing, so
    // one round would prove little.
    for (int round = 0; round < 20; round++) {
        g_probe = {};
        // The field starts at the stop value. A thread that looked at it before the handle was
        // stored would end at once or record saw_unset.
        g_probe.field = INVALID_HANDLE_VALUE;
        ASSERT_TRUE(worker_thread_create(&g_probe.field, probe_thread, nullptr, THREAD_PRIORITY_NORMAL));
        HANDLE own = nullptr;
        while (!(own = g_probe.own)) Sleep(1);
        // The time limit turns a loop that never ends into a failed check instead of a test that
        // hangs.
        ASSERT_EQ(WaitForSingleObject(own, 10000), WAIT_OBJECT_0);
        CloseHandle(own);
        EXPECT_EQ(g_probe.saw_unset, 0u);
        EXPECT_EQ(g_probe.ticks, 3u);
    }
}

// Raised on the event thread and watched from the test thread.
volatile LONG g_apc_ran;
void CALLBACK note_apc(ULONG_PTR) { InterlockedIncrement(&g_apc_ran); }

TEST(WorkerThreads, EventThreadRunsApcsAndEndsWhenAllOnes)
{
    HANDLE saved = g_main.thread_event;
    g_main.thread_event = INVALID_HANDLE_VALUE;
    g_apc_ran = 0;
    ASSERT_TRUE(worker_thread_create(&g_main.thread_event, worker_event_thread, nullptr, THREAD_PRIORITY_NORMAL));
    // Kept apart, because the field is overwritten below while the handle is still needed for the
    // second APC, the wait and the close.
    HANDLE h = g_main.thread_event;
    QueueUserAPC(note_apc, h, 0);
    while (!g_apc_ran) Sleep(1);
    // The field must change before the APC is queued. The other way round, the thread could wake,
    // still find its handle in place and go back to waiting with nothing left to wake it.
    g_main.thread_event = INVALID_HANDLE_VALUE;
    QueueUserAPC(note_apc, h, 0);   // wakes the wait
    EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    CloseHandle(h);
    g_main.thread_event = saved;
}

// ---- the end check ----

class EndCheckTest : public CombatTest {
protected:
    posted_capture posts_;
    fight_links saved_links_ = {};

    void SetUp() override
    {
        // The message log is created once and then kept for later tests.
        if (!msglog_get()->rings) msglog_create(msglog_get());
        CombatTest::SetUp();
        posts_.start();
        saved_links_ = g_fight_links;
        // Refuses to start a log writer, so a fight in these tests never gets one.
        g_fight_links.writer_start = [](log_writer_context*) { return false; };
        g_main.boss_encounter_saving = 0;
        g_main.boss_encounter_savewvw = 0;
        g_main.minimum_fight_duration = 1000;
    }
    void TearDown() override
    {
        posts_.stop();
        g_fight_links = saved_links_;
        // The end check test sets this per row, and its last row leaves it at 0 or 1 as the table
        // says.
        g_combat.map_is_wvw = 0;
        CombatTest::TearDown();
    }
};

TEST_F(EndCheckTest, EndsQuietFightsAfterTwoSecondsAndWvwAfterInactivity)
{
    // Ages are milliseconds before now. An ended fight shows as a start time of 0, and only the
    // inactivity rule also sets start_on_next_hit.
    struct row {
        uint16_t wvw;
        uint32_t inactive_s;
        uint64_t start_age, activity_age;
        bool ends, next_hit;
    } rows[] = {
        {0, 15, 1500, 1500, false, false},
        {0, 15, 2100, 2100, true, false},
        {1, 15, 1000, 16000, true, true},    // inactivity ends it before the quiet rule would
        {1, 15, 1000, 14000, false, false},
    };
    // Also just after the millisecond clock's wrap, with the fight begun before it.
    static uint32_t fake = 0x100;
    uint32_t (*real)() = clock_now_source;
    for (uint32_t (*source)() : {real, +[] { return fake; }}) {
        scoped_value<uint32_t (*)()> clock{&clock_now_source, source};
        for (const row& r : rows) {
            uint64_t now = clock_now_ms();
            g_combat.map_is_wvw = r.wvw;
            g_main.wvwinactive = r.inactive_s;
            g_combat.start_on_next_hit = 0;
            // With the clock at 0x100, an age of 1500 gives a start of 4294966052, far above the
            // current reading. The check has to take the difference in 32 bits to get 1500 back.
            g_combat.squad_fight_start_ms = (uint32_t)(now - r.start_age);
            g_combat.squad_last_activity_ms = (uint32_t)(now - r.activity_age);
            combat_end_check(&g_combat);
            EXPECT_EQ(g_combat.squad_fight_start_ms == 0, r.ends)
                << r.start_age << " " << r.activity_age << (source == real ? "" : " after the wrap");
            EXPECT_EQ(g_combat.start_on_next_hit != 0, r.next_hit);
            // Rows that did not end leave a fight running, which the next row must not inherit.
            g_combat.squad_fight_start_ms = 0;
            posted_capture::reset();
        }
    }
}

TEST_F(EndCheckTest, RestartPostsStatechange39)
{
    g_combat.restart_requested = 1;
    g_combat.target_species = 4711;
    combat_end_check(&g_combat);
    EXPECT_EQ(g_combat.restart_requested, 0);
    posted_capture::deliver();
    bool seen = false;
    for (const queued_event& q : posted_capture::events())
        if (q.ev.statechange == 39) seen = q.ev.src_id == 4711 && q.not_for_log;
    EXPECT_TRUE(seen);
}

// ---- the poll tick ----

TEST_F(EndCheckTest, PollPostsSlowTickRateAndMovedMarkers)
{
    clock_tick_sample(&g_main, 0);   // no samples: a rate of 0
    world_squad* squad = world_squad_get();
    squad->active = 1;
    auto codes = [] {
        posted_capture::deliver();
        std::vector<std::pair<uint8_t, uint64_t>> out;
        for (const queued_event& q : posted_capture::events()) out.push_back({q.ev.statechange, q.ev.skill});
        // Emptied after reading, so each call returns only what was posted since the one before.
        posted_capture::events().clear();
        return out;
    };

    // Makes the tick rate report due on the first poll; the later polls come too soon for another.
    g_combat.tick_rate_report_ms = 0;
    poll_tick(&g_combat);
    posted_capture::deliver();
    ASSERT_EQ(posted_capture::events().size(), 1u);   // markers still where they were stored
    EXPECT_EQ(posted_capture::events()[0].ev.statechange, 43);
    EXPECT_EQ(posted_capture::events()[0].ev.src_id, 25u);
    posted_capture::events().clear();

    squad->markers[2].xyz[1] = 7.0f;
    squad->markers[5].xyz[0] = NAN;
    poll_tick(&g_combat);   // within 500 ms of the last rate report
    EXPECT_EQ(codes(), (std::vector<std::pair<uint8_t, uint64_t>>{{53, 2}, {53, 5}}));
    poll_tick(&g_combat);   // a NaN never equals what was stored
    EXPECT_EQ(codes(), (std::vector<std::pair<uint8_t, uint64_t>>{{53, 5}}));
    // The new position was stored when it was posted, which is why marker 2 is silent on the
    // second poll.
    EXPECT_EQ(g_combat.squad_markers[2][1], 7.0f);
    squad->active = 0;
}

TEST_F(EndCheckTest, PollGroupsSkillsOfTheSameArrivedName)
{
    // The grouping must come out the same with and without the index, so both ways run through
    // identical checks.
    for (bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "with the leader index" : "walking the list");
        const uint32_t n = 16;
        auto* skills = (skill_record*)heap_alloc(sizeof(skill_record) * n);
        char bolt[] = "Bolt", other[] = "Other";
        std::vector<uint32_t> named;
        for (uint32_t id = 1; id <= 13; id++) {
            skill_record& r = skills[id];
            r.id = r.leader_id = id;
            // Ids 1 to 10 share name and kind and form one group. Id 11 differs in name and 12 in
            // kind, so both lead themselves, and 13 has no kind yet.
            r.name = id == 11 ? other : bolt;
            r.name_state = 2;
            r.user_kind = id == 12 ? 2 : id == 13 ? 0 : 1;   // 13: named before anyone used it
            named.push_back(id);
        }
        // The list of named skills ends with a 0.
        named.push_back(0);
        g_combat.skills = skills;
        g_combat.skill_count = n;
        g_combat.named_skills = named.data();
        if (indexed) skill_leaders_alloc(&g_combat);

        poll_tick(&g_combat);
        const skill_record& leader = skills[1];
        EXPECT_TRUE(leader.is_leader);
        // The member list stops at eight, ids 2 to 9. Id 10 still gets its leader id but does not
        // appear in the list.
        EXPECT_EQ(leader.member_count, 8);
        for (uint32_t i = 0; i < 8; i++) EXPECT_EQ(leader.members[i], i + 2);
        EXPECT_EQ(skills[10].leader_id, 1u);   // the ninth still points at its leader
        EXPECT_FALSE(skills[10].is_leader);
        EXPECT_TRUE(skills[11].is_leader);     // another name
        EXPECT_TRUE(skills[12].is_leader);     // another kind
        EXPECT_FALSE(skills[13].grouped);

        // The new kind decides the group: 13 joins 12 and not 1, although all three have the same
        // name.
        skills[13].user_kind = 2;   // first used later: grouped on a later tick
        skills[1].name_state = 1;   // a leader whose name is asked again leads nothing meanwhile
        poll_tick(&g_combat);
        EXPECT_EQ(skills[13].leader_id, 12u);
        EXPECT_EQ(skills[12].members[0], 13u);

        if (indexed) skill_leaders_free(&g_combat);
        // The context must not keep pointers to the vector and the block, which both go away at
        // the end of this round.
        g_combat.named_skills = nullptr;
        g_combat.skills = nullptr;
        g_combat.skill_count = 0;
        heap_free(skills);
    }
}

// ---- history housekeeping ----

class HistoryTest : public CombatTest {
protected:
    uint32_t saved_delay_ = 0;
    uint32_t saved_length_ = 0;

    void SetUp() override
    {
        CombatTest::SetUp();
        saved_delay_ = history_free_delay_ms;
        saved_length_ = g_main.history_length;
        // Short enough for a test to wait until a trimmed record has really been freed.
        history_free_delay_ms = 100;
    }
    void TearDown() override
    {
        // Drops the records the test pushed, so the next test starts with an empty history.
        history_free_all(&g_combat);
        history_free_delay_ms = saved_delay_;
        g_main.history_length = saved_length_;
        CombatTest::TearDown();
    }

    // Stores a fight that began one second ago and clears the start again, so no fight seems to be
    // running afterwards. New records go to the front, so the returned head is the one just
    // pushed.
    fight_history_record* push(float seconds)
    {
        g_combat.squad_fight_start_ms = clock_now_ms() - 1000;
        g_combat.squad_fight_seconds = seconds;
        history_push(&g_combat);
        g_combat.squad_fight_start_ms = 0;
        return g_combat.history;
    }
    static uint32_t count()
    {
        uint32_t n = 0;
        for (fight_history_record* r = g_combat.history; r; r = r->next) n++;
        return n;
    }
};

TEST_F(HistoryTest, TrimsOnePerTickDownToAtLeastTwo)
{
    fight_history_record* oldest = push(1);
    push(2);
    push(3);
    push(4);
    // Too small on purpose: housekeeping raises it to 2. The four records then go to 3 and 2, and
    // the third call removes nothing.
    g_main.history_length = 0;
    metrics_housekeeping(&g_combat);
    EXPECT_EQ(g_main.history_length, 2u);
    EXPECT_EQ(count(), 3u);
    EXPECT_EQ(oldest->fight_seconds, 1.0f);   // unlinked, still readable until the delay
    metrics_housekeeping(&g_combat);
    metrics_housekeeping(&g_combat);
    EXPECT_EQ(count(), 2u);
    EXPECT_EQ(g_combat.history->fight_seconds, 4.0f);


    // Over the memory target: one record per 12 s, and never below three.
    g_main.history_length = 10;
    push(5);
    g_main.target_mb_usage = 0;
    // Zero lets the next call trim at once, without waiting for the 12 seconds to pass.
    g_combat.history_trim_ms = 0;
    metrics_housekeeping(&g_combat);
    EXPECT_EQ(count(), 2u);
    push(6);
    metrics_housekeeping(&g_combat);
    // Three records would allow a trim, but the last one was just now.
    EXPECT_EQ(count(), 3u);
    g_combat.history_trim_ms = 0;
    metrics_housekeeping(&g_combat);
    metrics_housekeeping(&g_combat);
    g_combat.history_trim_ms = 0;
    metrics_housekeeping(&g_combat);
    // The waiting time was cleared again before the last call, so it is the lower limit that keeps
    // these two.
    EXPECT_EQ(count(), 2u);
    g_main.target_mb_usage = 100000;
}

TEST_F(HistoryTest, SelectionOfATrimmedRecordIsIgnored)
{
    fight_history_record* oldest = push(1);
    push(2);
    push(3);
    g_main.history_length = 2;

    // The APC carries the record's address as its parameter, so the record may be gone by the time
    // it runs.
    worker_history_select_apc((ULONG_PTR)oldest);
    EXPECT_EQ(g_combat.history_selected, oldest);
    metrics_housekeeping(&g_combat);   // the selected record goes
    EXPECT_EQ(g_combat.history_selected, nullptr);

    Sleep(history_free_delay_ms + 200);   // it is freed by now; a queued selection still names it
    // The pointer may only be compared with the records still in the list; reading through it
    // would touch freed memory.
    worker_history_select_apc((ULONG_PTR)oldest);
    EXPECT_EQ(g_combat.history_selected, nullptr);

    worker_history_select_apc((ULONG_PTR)g_combat.history);
    EXPECT_EQ(g_combat.history_selected, g_combat.history);
    // A parameter of 0 leaves the selection as it is, while 1 clears it.
    worker_history_select_apc(0);
    EXPECT_EQ(g_combat.history_selected, g_combat.history);
    worker_history_select_apc(1);
    EXPECT_EQ(g_combat.history_selected, nullptr);
}

TEST_F(HistoryTest, KeepsAtMostFiftyPlayersNewestCachedFirst)
{
    for (uint32_t i = 0; i < 60; i++) {
        disconnected_cache_entry e = {};
        e.cached_ms = clock_now_ms();
        e.unique_id = 5000 + i;
        // Each entry goes to the front, so ids 5059 down to 5000 is the order from newest to
        // oldest. Keeping 50 of the 60 makes 5010 the last one and drops the ten oldest.
        rlist_push_front(g_combat.disconnected_cache, &e);
    }
    fight_history_record* h = push(1);
    EXPECT_EQ(h->player_count, history_player_limit);
    EXPECT_EQ(h->players[0].owner_id, 5059u);
    EXPECT_EQ(h->players[49].owner_id, 5010u);
}

} // namespace
