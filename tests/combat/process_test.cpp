/*
 * Posts combat events to the test's own thread, lets an alertable sleep process them, and compares
 * the results with written-out expectations: channel lines, damage sums, target choice, deliveries
 * and the fight's event list. The fixture swaps global links and state in SetUp and puts them back
 * in TearDown, so the tests work on the real globals. The working order is post, run(), read
 * lines() or the sums, then mark() before the next round. Deliveries arrive through two plain
 * callbacks that copy into a shared vector. The last part hashes logs and event lists of a
 * pseudo-random fight against a recorded number.
 */
#include <windows.h>
#include <mmsystem.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "base/msglog.h"
#include "base/pool.h"
#include "base/ring.h"
#include "combat/cblg.h"
#include "combat/codes.h"
#include "combat/direction.h"
#include "combat/intake.h"
#include "combat/process.h"
#include "combat/sim.h"
#include "combat/skills.h"
#include "combat/stats.h"
#include "tests/combat/combat_fixture.h"
#include "tests/fixtures/logs/capture.h"

namespace {

// The event is held by value, so the checks do not depend on the queue entry once the callback has
// returned.
struct delivered {
    queued_event q;
    bool local;
};
// Global because the links are plain function pointers with no way to reach the fixture; SetUp
// empties it so that one test does not see another's deliveries.
std::vector<delivered> g_delivered;

// Copies the event and leaves q alone: it is not freed here, unlike in a capture that takes the
// event over.
void deliver_area(combat_context*, queued_event* q, agent_record*, agent_record*)
{
    g_delivered.push_back({*q, false});
}

// Differs from deliver_area only in the flag, which lets a test tell which of the two links an
// event came through.
void deliver_local(combat_context*, queued_event* q, agent_record*, agent_record*)
{
    g_delivered.push_back({*q, true});
}

// Copied out of a ring entry, so a line stays readable while the ring moves on.
struct line {
    std::string text;
    uint32_t kind;
};

// Skills are looked up with their id as index, so this must stay above the largest id posted; the
// fixed fight goes up to 300 + 49 = 349.
constexpr uint32_t skill_table_size = 1000;
// Shows up twice in the results: in the notice as 1234:0, and as the source id of the target-set
// statechange.
constexpr uint16_t boss_species = 1234;

// A squad fight in progress: the self agent and an ally in the squad, a marked
// boss, a stranger (a player outside the squad) and the ally's pet. Events are
// posted to this thread and processed here by SleepEx.
class ProcessTest : public CombatTest {
public:
    // An owned handle, closed in TearDown after the global has been pointed back at the saved one.
    HANDLE self_ = NULL;
    HANDLE saved_thread_ = NULL;
    // The whole set of links is saved, so a test may replace further ones, as the production
    // properties test does, without restoring them itself.
    intake_links saved_links_ = {};
    agent_record *me_ = nullptr, *ally_ = nullptr, *boss_ = nullptr, *stranger_ = nullptr,
                 *pet_ = nullptr;
    // Kept only for the agents whose character state or buff bar a test changes directly.
    world_agent *me_agent_ = nullptr, *boss_agent_ = nullptr, *ally_agent_ = nullptr;
    name_record* boss_name_ = nullptr;
    // Newest entry of channels 0 to 3 at the last mark(); null when a channel was still empty, in
    // which case lines() walks back as far as it can.
    msglog_entry* marks_[4] = {};

    // Thread handle and links are in place before the agents are made, and the run() and mark() at
    // the end take in whatever the set-up posted, so a test starts with no lines of its own.
    void SetUp() override
    {
        if (!msglog_get()->rings) msglog_create(msglog_get());   // lives for the process
        CombatTest::SetUp();
        // GetCurrentThread gives a pseudo handle that means whichever thread uses it. Duplicating
        // it yields a real handle that keeps naming this thread.
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self_, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
        saved_thread_ = g_main.thread_event;
        g_main.thread_event = self_;
        saved_links_ = g_intake_links;
        g_intake_links.deliver_area = deliver_area;
        g_intake_links.deliver_local = deliver_local;
        g_main.ext_want_combat = 1;
        g_delivered.clear();
        g_combat_links.event_amount = event_amount;   // what the statistics module installs

        combat_context& c = g_combat;
        // TearDown frees the name of all 1000 slots although few are set, so the unnamed ones have
        // to hold null.
        c.skills = (skill_record*)heap_alloc(sizeof(skill_record) * skill_table_size);
        c.skill_count = skill_table_size;
        // Makes each skill its own leader, so no two ids are grouped together.
        for (uint32_t i = 0; i < skill_table_size; i++) c.skills[i].id = c.skills[i].leader_id = i;
        name_skill(100, "Strike");
        name_skill(200, "Might");
        // These timings are in seconds and come out in milliseconds: the activation line expects
        // 1500 from 1.5 and a return of 750 from 0.75.
        c.skills[100].timing_state = 1;
        c.skills[100].timing_first = 1.5f;
        c.skills[100].timing_earliest = 0.75f;
        c.categories[2] = 50;
        // A statechange goes into the fight list only if its code is flagged here. The first test
        // relies on the stun break being left out.
        for (uint8_t code : {0, 1, 2, 3, 4, 5, 11, 18, 27, 28, 48}) c.kept_statechanges[code] = 1;

        // The first argument is the number printed after the name, as in Me:10. The attitude is 0
        // for the squad's side, 1 for the boss and 2 for the stranger.
        me_ = person(10, world_kind_player, "Me", 0, &me_agent_);
        ally_ = person(11, world_kind_player, "Ally", 0, &ally_agent_);
        boss_ = person(20, world_kind_character, "Boss", 1, &boss_agent_);
        stranger_ = person(30, world_kind_player, "Stranger", 2);
        pet_ = person(21, world_kind_character, "Pet", 0);
        me_->squad_member = ally_->squad_member = 1;
        // The two professions differ so that a hidden outsider can be recognised: the stranger's 7
        // replaces its id in what is delivered.
        me_->profession = 4;
        stranger_->profession = 7;
        // With a master set, the pet is labelled as Ally:11 (minion:21) and its damage is added to
        // the ally's sums.
        pet_->master = ally_;
        boss_->marker = 1;
        boss_->species = boss_species;
        // Owned by the fixture. The fight's target name can end up pointing here, so TearDown
        // resets that pointer when it frees this.
        boss_name_ = (name_record*)heap_alloc(sizeof(name_record));
        snprintf(boss_name_->text, sizeof boss_name_->text, "Boss Name");
        boss_->name_record = boss_name_;
        world_character_of(me_agent_)->state |= 0x08;   // the controlled character
        c.self = me_;
        c.self_stats->unique_id = me_->unique_id;
        c.self_stats->in_combat = 1;
        // A start five seconds in the past puts the fight in progress before the first post.
        c.squad_fight_start_ms = clock_now_ms() - 5000;
        // Starts at a value other than the 1 that the first test expects once the boss has been
        // chosen as target.
        c.fight_kind = 3;
        run();
        mark();
    }

    // The agents go first and run() follows while the thread handle, links and skill table still
    // stand, because events still queued need all three.
    void TearDown() override
    {
        g_combat.squad_fight_start_ms = 0;
        // A test may already have removed a record, and those are passed over so that none is
        // removed twice.
        for (agent_record* r : made_)
            if (!r->removed) agent_remove(r);
        run();
        // Put back before self_ is closed, so the global does not name a closed handle.
        g_main.thread_event = saved_thread_;
        CloseHandle(self_);
        g_intake_links = saved_links_;
        g_main.ext_want_combat = 0;
        for (uint32_t i = 0; i < skill_table_size; i++) heap_free(g_combat.skills[i].name);
        heap_free(g_combat.skills);
        g_combat.skills = nullptr;
        g_combat.skill_count = 0;
        heap_free(boss_name_);
        g_combat.target_name = g_combat.default_name;
        // Counts events still allocated. Anything a test posted must have been processed and
        // released by the run() above, or the count stays above zero.
        EXPECT_EQ(g_event_intake.live, 0);
        CombatTest::TearDown();
    }

    // The id must lie below skill_table_size. Names of 128 characters or more are cut to fit, and
    // TearDown frees the buffer.
    void name_skill(uint32_t id, const char* name)
    {
        skill_record& r = g_combat.skills[id];
        r.name = (char*)heap_alloc(128);
        snprintf(r.name, 128, "%s", name);
        r.loaded = 1;
    }

    // Makes the record and its world agent together, then marks it in range and in combat. Pass
    // out when the test needs the world agent later; null is accepted.
    agent_record* person(uint16_t id, uint16_t kind, const char* name, uint32_t attitude,
                         world_agent** out = nullptr)
    {
        world_agent* a = nullptr;
        agent_record* r = add(id, kind, &a);
        snprintf(r->name, agent_name_bytes, "%s", name);
        world_character_of(a)->attitude = attitude;
        r->in_range = 1;
        r->in_combat = 1;
        if (out) *out = a;
        return r;
    }

    // The TRUE makes the sleep alertable, which is what lets calls queued to this thread run. A
    // timeout of zero returns at once when nothing is waiting.
    static void run() { SleepEx(0, TRUE); }

    // Stepping back from NULL starts at the newest entry, so the result is null for a channel
    // without entries.
    static msglog_entry* newest(uint32_t channel)
    {
        return (msglog_entry*)ring_step_back(msglog_get()->rings[channel], NULL, NULL);
    }

    // Covers the four channels together, so reading one channel and then marking also drops unread
    // lines of the others.
    void mark()
    {
        for (uint32_t c = 0; c < 4; c++) marks_[c] = newest(c);
    }

    // The lines added to a channel since the last mark, oldest first.
    std::vector<line> lines(uint32_t channel)
    {
        std::vector<line> out;
        slot_ring* ring = msglog_get()->rings[channel];
        // Fixed before the walk, so each step back is taken relative to the same newest entry.
        msglog_entry* start = newest(channel);
        for (msglog_entry* e = start; e && e != marks_[channel];
             e = (msglog_entry*)ring_step_back(ring, e, start)) {
            // An entry without text ends the walk instead of being skipped; nothing older is
            // looked at.
            if (!e->text[0]) break;
            // The walk goes from newest to oldest, so inserting at the front turns the order
            // round.
            out.insert(out.begin(), {e->text, e->kind});
        }
        return out;
    }

    // A direct hit as the poster fills one.
    static void hit(agent_record* src, agent_record* dst, uint32_t skill, int32_t value,
                    uint8_t result = 0, uint32_t barrier = 0)
    {
        queued_event* q = event_begin(&g_combat, src, dst, SC_NONE, 0);
        q->ev.skill = skill;
        // The amount includes the barrier, and overstack says how much of it that was. A value of
        // 300 with barrier 50 is posted as 350: the line shows 350 while the sums count 300.
        q->ev.value = value + (int32_t)barrier;
        q->ev.overstack = barrier;
        q->ev.shields = barrier != 0;
        q->ev.result = result;
        event_queue(q, EVENT_ROAD_AREA);
    }

    static float stat(const agent_record* r, uint32_t idx) { return stats_get(r->stats.current, idx); }
};

// post is a plain function pointer, so its lambdas capture nothing and reach the fixture through
// t. An empty list means the channel must stay silent for that step.
struct step {
    const char* name;
    void (*post)(ProcessTest& t);
    std::vector<std::string> area;    // channel 2
    std::vector<std::string> own;     // channel 1
    // Compared with the area lines only, so it has no effect in steps that expect none.
    uint32_t kind;
};

// The steps share one fight and build on each other: the first hit chooses the target, and the
// checks after the loop read sums and lists left by all of them.
TEST_F(ProcessTest, PostedEventsBecomeLinesSumsTargetsAndDeliveries)
{
    // Set-up may already have filled the list, so the last check asks for growth and not for a
    // fixed count.
    uint32_t fight = pool_count(g_combat.fight_events);
    world_buff* might = world_add_buff(world_buffbar_of(ally_agent_), 200, 7, 4000, timeGetTime(), 0);
    const std::vector<step> steps = {
        {"squad member hits the boss",
         [](ProcessTest& t) { ProcessTest::hit(t.me_, t.boss_, 100, 1500); },
         {"<c=#60FF60>Me:10</c> hit <c=#FF6060>Boss:20</c> for <c=#F38400>1500</c> with "
          "<c=#60FFFF>Strike:100</c> result <c=#A08080>0</c> iff <c=#A0A0A0>1</c>"},
         {"<c=#60FF60>Me:10</c> hit <c=#FF6060>Boss:20</c> for <c=#F38400>1500</c> with "
          "<c=#60FFFF>Strike:100</c> result <c=#A08080>0</c> iff <c=#A0A0A0>1</c>"},
         CAT_DIRECT_DAMAGE},
        {"an outsider hits a squad member",
         [](ProcessTest& t) { ProcessTest::hit(t.stranger_, t.ally_, 100, 300, 1, 50); },
         {"<c=#FFFF60>Stranger:30</c> hit <c=#60FF60>Ally:11</c> for <c=#FFFF60>350</c> with "
          "<c=#60FFFF>Strike:100</c> result <c=#A08080>1</c> iff <c=#A0A0A0>1</c>"},
         {},
         CAT_DIRECT_DAMAGE},
        {"a minion of the squad hits the boss",
         [](ProcessTest& t) { ProcessTest::hit(t.pet_, t.boss_, 100, 200); },
         {"<c=#60FF60>Ally:11 <c=#808080>(minion:21)</c></c> hit <c=#FF6060>Boss:20</c> for "
          "<c=#F38400>200</c> with <c=#60FFFF>Strike:100</c> result <c=#A08080>0</c> iff <c=#A0A0A0>1</c>"},
         {},
         CAT_DIRECT_DAMAGE},
        {"buff application",
         [](ProcessTest& t) { event_post_buff_apply(&g_combat, t.me_, t.ally_, 200, 7, 5000, 1, 0); },
         {"<c=#60FF60>Me:10</c> applied buff <c=#60FFFF>Might:200</c> on <c=#60FF60>Ally:11</c> "
          "duration <c=#F38400>5000</c> overstack <c=#F38400>0</c> result <c=#A08080>1</c> iff "
          "<c=#A0A0A0>0</c> active <c=#A0A0A0>1</c>"},
         {"<c=#60FF60>Me:10</c> applied buff <c=#60FFFF>Might:200</c> on <c=#60FF60>Ally:11</c> "
          "duration <c=#F38400>5000</c> overstack <c=#F38400>0</c> result <c=#A08080>1</c> iff "
          "<c=#A0A0A0>0</c> active <c=#A0A0A0>1</c>"},
         CAT_BUFF_APPLY},
        {"single-stack removal names the remover first",
         [](ProcessTest& t) {
             // The removal is posted without a duration. The 4000 remaining in the line matches
             // the duration this buff is added with, and the post carries the buff's address.
             uint64_t b = world_addr(world_add_buff(world_buffbar_of(t.ally_agent_), 200, 8, 4000, timeGetTime(), 0));
             event_post_buff_remove(&g_combat, t.ally_, t.me_, 200, 8, REMOVE_SINGLE, b);
         },
         {"<c=#60FF60>Me:10</c> removed buff <c=#60FFFF>Might:200</c> from <c=#60FF60>Ally:11</c> "
          "duration remaining <c=#F38400>4000</c> type <c=#A08080>2</c> iff <c=#A0A0A0>0</c> active "
          "<c=#A0A0A0>0</c>"},
         {"<c=#60FF60>Me:10</c> removed buff <c=#60FFFF>Might:200</c> from <c=#60FF60>Ally:11</c> "
          "duration remaining <c=#F38400>4000</c> type <c=#A08080>2</c> iff <c=#A0A0A0>0</c> active "
          "<c=#A0A0A0>0</c>"},
         CAT_BUFF_REMOVE},
        {"a stack reported within an all-stacks removal has no line",
         [](ProcessTest& t) { event_post_buff_remove(&g_combat, t.ally_, t.me_, 200, 9, REMOVE_SINGLE_OF_ALL, 0); },
         {},
         {},
         0},
        {"down", [](ProcessTest& t) { event_post_statechange(&g_combat, t.ally_, SC_DOWN, 0); },
         {"<c=#60FF60>Ally:11</c> is down"}, {}, CAT_STATECHANGE},
        {"dead", [](ProcessTest& t) { event_post_statechange(&g_combat, t.ally_, SC_DEAD, 0); },
         {"<c=#60FF60>Ally:11</c> is dead"}, {}, CAT_STATECHANGE},
        {"up", [](ProcessTest& t) { event_post_statechange(&g_combat, t.ally_, SC_UP, 0); },
         {"<c=#60FF60>Ally:11</c> is up"}, {}, CAT_STATECHANGE},
        {"stunbreak", [](ProcessTest& t) { event_post_stunbreak(&g_combat, t.me_, 800); },
         {"<c=#60FF60>Me:10</c> stunbreak"}, {"<c=#60FF60>Me:10</c> stunbreak"}, CAT_STATECHANGE},
        {"activated buff begins with the sentinel",
         [](ProcessTest& t) {
             // The buff is added with 9000 but the line shows the posted 4000. No skill id is
             // passed either, yet the line names Might:200, the skill of the buff at this address.
             event_post_buff_activate(&g_combat, t.ally_,
                                      world_addr(world_add_buff(world_buffbar_of(t.ally_agent_), 200, 10, 9000, timeGetTime(), 1)),
                                      4000);
         },
         {"<c=#FFFF60>0:0</c> activated buff <c=#60FFFF>Might:200</c> on <c=#60FF60>Ally:11</c> "
          "duration <c=#C0C0C0>4000</c>"},
         {},
         CAT_STATECHANGE},
        {"activation start",
         [](ProcessTest& t) {
             const uint32_t words[3] = {0, 0, 0};
             event_post_activation_start(&g_combat, t.me_, 100, 2, words);
         },
         {"<c=#60FF60>Me:10</c> started activating <c=#60FFFF>Strike:100</c> expected "
          "<c=#F38400>1500</c> return <c=#A0A0A0>750</c> result <c=#A08080>2</c>"},
         {"<c=#60FF60>Me:10</c> started activating <c=#60FFFF>Strike:100</c> expected "
          "<c=#F38400>1500</c> return <c=#A0A0A0>750</c> result <c=#A08080>2</c>"},
         CAT_ACTIVATION},
        {"snapshot hits have no line",
         [](ProcessTest& t) { ProcessTest::hit(t.me_, t.boss_, 100, 1, RESULT_SNAPSHOT); }, {}, {}, 0},
        {"outside the squad: nothing",
         [](ProcessTest& t) { ProcessTest::hit(t.boss_, t.stranger_, 100, 999); }, {}, {}, 0},
    };
    // One step is posted, processed and marked before the next, so a stray line is blamed on the
    // step that made it.
    for (const step& s : steps) {
        SCOPED_TRACE(s.name);
        s.post(*this);
        run();
        std::vector<line> area = lines(2), own = lines(1);
        // Stops the test on a wrong count, since the loop below indexes the expected list by the
        // actual lines.
        ASSERT_EQ(area.size(), s.area.size());
        for (size_t i = 0; i < area.size(); i++) {
            EXPECT_EQ(area[i].text, s.area[i]);
            EXPECT_EQ(area[i].kind, s.kind);
        }
        ASSERT_EQ(own.size(), s.own.size());
        for (size_t i = 0; i < own.size(); i++) EXPECT_EQ(own[i].text, s.own[i]);
        // Compares pointers, not text. That works because s refers to an element of steps, so the
        // first step holds the very same pointer.
        if (s.name == steps[0].name) {
            // The boss became the fight's target.
            std::vector<line> notice = lines(3);
            ASSERT_EQ(notice.size(), 1u);
            EXPECT_EQ(notice[0].text, "squad: <c=#FFFF60>combat set to 1234:0 (Boss Name)</c>");
        }
        mark();
    }
    (void)might;

    combat_context& c = g_combat;
    EXPECT_EQ(c.target_id, boss_->unique_id);
    EXPECT_EQ(c.target_species, boss_species);
    EXPECT_EQ(c.target_name, boss_name_);
    // SetUp left this at 3; choosing the boss as target changed it.
    EXPECT_EQ(c.fight_kind, 1u);
    EXPECT_EQ(c.target_engaged, 1);
    EXPECT_EQ(boss_->engaged_squad, 1);
    EXPECT_EQ(c.target_hit_squad, 1);
    EXPECT_EQ(c.restart_requested, 1);
    // The stranger is outside the squad but hit the ally, and that is enough to engage it.
    EXPECT_EQ(stranger_->engaged_squad, 1);

    // Sums: damage out by the destination's kind, in by the source's; the pet's
    // damage also counts for its master.
    EXPECT_EQ(stat(me_, STAT_DAMAGE_OUT + 2), 1500.0f);
    EXPECT_EQ(stat(boss_, STAT_DAMAGE_IN + 1), 1500.0f);
    // The outsider's hit was posted as 350 with 50 barrier, and only 350 - 50 = 300 is counted.
    EXPECT_EQ(stat(ally_, STAT_DAMAGE_IN + 1), 300.0f);
    EXPECT_EQ(stat(ally_, STAT_DAMAGE_OUT + 2), 200.0f);
    EXPECT_EQ(stat(me_, STAT_STUNBREAK_MS), 800.0f);
    EXPECT_EQ(stat(boss_, STAT_DAMAGE_OUT + 1), 0.0f);   // the uninvolved hit

    // What the extensions got: the outsider hidden behind its profession; held
    // buff events; the target-set statechange; nothing of the uninvolved hit.
    bool saw_outsider = false, saw_target = false;
    // Events are told apart by amounts used once: 999 is the uninvolved hit and 350 the
    // outsider's.
    for (const delivered& d : g_delivered) {
        if (d.q.ev.statechange == SC_TARGET_SET) {
            saw_target = true;
            EXPECT_EQ(d.q.ev.src_id, boss_species);
        }
        EXPECT_NE(d.q.ev.value, 999);
        // A buff event may be delivered at once only if it is also a statechange. The rest must
        // wait in the deferred list counted below.
        EXPECT_EQ(d.q.ev.buff == 0 || d.q.ev.statechange != 0, true) << "buff events are held";
        if (d.q.ev.value != 350) continue;
        saw_outsider = true;
        EXPECT_EQ(d.q.ev.src_id, 7u);
        // The instance is hidden too: 65535 is the largest 16-bit value and belongs to none of the
        // agents made here.
        EXPECT_EQ(d.q.ev.src_instance, 65535);
        EXPECT_EQ(d.q.ev.dst_id, ally_->unique_id);
    }
    EXPECT_TRUE(saw_outsider);
    EXPECT_TRUE(saw_target);
    // A lower bound: the posted application and single removal have to be among the held events.
    EXPECT_GE(pool_count(c.deferred_ext_events), 2u);

    // The fight list keeps the real ids; statechanges only when kept.
    bool kept_stranger = false;
    pool_iterator it;
    for (void* s = pool_iter_first(c.fight_events, &it); s; s = pool_iter_next(c.fight_events, &it)) {
        const queued_event* q = (const queued_event*)s;
        // The same hit that was delivered under profession 7 keeps the stranger's own id here, so
        // hiding must not alter the stored event.
        if (q->ev.value == 350) kept_stranger = q->ev.src_id == stranger_->unique_id;
        EXPECT_NE(q->ev.statechange, SC_STUNBREAK);
        EXPECT_NE(q->ev.value, 999);
    }
    EXPECT_TRUE(kept_stranger);
    EXPECT_GT(pool_count(c.fight_events), fight);
}

TEST_F(ProcessTest, LocalEventsOfThePlayerGoToChannelZeroAndTheSelfStatistics)
{
    // Builds the event by hand, with record addresses as ids and no call to event_begin. Damage on
    // this road is negative, and the barrier is given as a separate positive amount.
    auto local = [](agent_record* src, agent_record* dst, int32_t value, uint32_t barrier) {
        queued_event* q = event_alloc();
        q->ev.src_id = (uint64_t)(uintptr_t)src;
        q->ev.dst_id = (uint64_t)(uintptr_t)dst;
        q->ev.value = value;
        q->ev.overstack = barrier;
        q->ev.shields = barrier != 0;
        q->ev.skill = 100;
        event_queue(q, EVENT_ROAD_LOCAL);
    };
    local(me_, boss_, -460, 40);
    local(ally_, boss_, -100, 0);   // not the player's own: dropped
    run();
    std::vector<line> own = lines(0);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0].text, "<c=#60FF60>Me:10</c> hit <c=#FF6060>Boss:20</c> for <c=#FFFF60>-460</c> "
                           "with <c=#60FFFF>Strike:100</c> result <c=#A08080>0</c> <c=#C0C0C0>iff 1</c>");
    EXPECT_EQ(own[0].kind, (uint32_t)CAT_DIRECT_DAMAGE);
    // The sum is positive and without barrier: 460 - 40 = 420.
    EXPECT_EQ(stats_get(g_combat.self_stats->stats.current, STAT_DAMAGE_OUT + 2), 420.0f);
    // Only one of the two posts may arrive, so the ally's event is dropped before delivery as well
    // as from the lines.
    ASSERT_EQ(g_delivered.size(), 1u);
    EXPECT_TRUE(g_delivered[0].local);
    EXPECT_EQ(g_delivered[0].q.ev.value, -460);   // amounts restored after the sums
    // The event was posted with the record's address as source; the delivered copy carries the
    // unique id.
    EXPECT_EQ(g_delivered[0].q.ev.src_id, me_->unique_id);

    // Without a self agent nothing is the player's own.
    world_character_of(me_agent_)->state &= ~0x08;
    mark();
    // The same kind of hit gave a line above, so the missing state bit is the only reason for
    // silence now.
    local(me_, boss_, -460, 0);
    run();
    EXPECT_TRUE(lines(0).empty());
}

TEST_F(ProcessTest, DownsAndKillsCreditTheirContributors)
{
    agent_record* enemy = person(40, world_kind_player, "Foe", 1);
    hit(me_, enemy, 100, 600);
    hit(ally_, enemy, 101, 400);
    hit(pet_, enemy, 102, 50);
    // The downing hit adds nothing of its own: the ally gets 400 plus the pet's 50, not 550.
    hit(ally_, enemy, 103, 100, RESULT_DOWN);
    run();
    // The downing hit credits what led to it since full health, minions to their master.
    EXPECT_EQ(stat(me_, STAT_DOWNS_CONTRIBUTION), 600.0f);
    EXPECT_EQ(stat(ally_, STAT_DOWNS_CONTRIBUTION), 400.0f + 50.0f);
    EXPECT_EQ(enemy->last_downed_skill, 103u);
    EXPECT_GE(enemy->full_health_ms, clock_now_ms());

    hit(me_, enemy, 104, 70);
    // The 30 of the killing blow is left out in the same way, which leaves the 70 dealt after the
    // down.
    hit(me_, enemy, 105, 30, RESULT_KILL);
    run();
    // The kill credits the hits since the down.
    EXPECT_EQ(stat(me_, STAT_KILLS_CONTRIBUTION), 70.0f);
    EXPECT_EQ(stat(ally_, STAT_KILLS_CONTRIBUTION), 0.0f);
    EXPECT_EQ(enemy->last_killed_skill, 105u);
    EXPECT_EQ(g_combat.squad_kills, 1u);
    EXPECT_EQ(g_combat.squad_kill_assists, 1u);

    // A follow-up hit of the killing skill counts for the kill and clears the memory.
    hit(me_, enemy, 105, 20);
    run();
    // The follow-up adds its 20 to the 70 already credited.
    EXPECT_EQ(stat(me_, STAT_KILLS_CONTRIBUTION), 90.0f);
    EXPECT_EQ(enemy->last_killed_skill, 0u);
}

// What the estimate was asked by the kill flush's buff pass.
std::vector<std::pair<uint32_t, uint32_t>> g_estimated;
// Stands in for the real estimate: it notes the question in a global, as a plain function pointer
// must, and gives a fixed answer.
float note_estimate(uint32_t skill, uint32_t duration_ms, agent_record*, agent_record*, int32_t, uint32_t)
{
    g_estimated.push_back({skill, duration_ms});
    return 10.0f;
}

// The record properties the shipped module gives the processor: the kill flush of
// a skill whose definition has an entry that counts only on a standing target,
// the squad-use mark, and the exclusion code of the character hit.
TEST_F(ProcessTest, ProductionPropertiesFlushAtKillsMarkSquadUseAndExclude)
{
    g_intake_links.skill_ticks = skill_ticks;
    g_intake_links.skill_kill_flush = skill_kill_flush;
    g_intake_links.skill_mark_squad_use = skill_mark_squad_use;
    g_intake_links.exclusion_code = agent_exclusion_code;
    // TearDown restores the intake links but not these, so the test keeps its own copy and puts it
    // back at the end.
    sim_links saved_sim = g_sim_links;
    g_sim_links.buff_amount_estimate = note_estimate;
    g_estimated.clear();
    // Gives each word its own value, so a parameter id names its slot: 1015 is word 15 and 1013 is
    // word 13.
    for (uint32_t k = 0; k < 19; k++) g_combat.param_words[k] = 1000 + k;
    world_add_param(world_add_skill_def(300, 1), 1015);   // ticks, counts on a standing target
    world_add_param(world_add_skill_def(301, 1), 1013);   // ticks only
    world_agent* foe_agent = nullptr;
    agent_record* foe = person(41, world_kind_character, "Foe", 1, &foe_agent);
    // Leaves a pending buff tick of 1000 on the foe. A marked one carries its skill in extra with
    // skill at 0, so pend(300, PENDING_REMOVAL_MARK) has extra 300; an unmarked one uses the skill
    // field.
    auto pend = [&](uint32_t skill, uint8_t mark) {
        queued_event p = {};
        p.ev.src_id = (uint64_t)(uintptr_t)me_;
        p.ev.dst_id = (uint64_t)(uintptr_t)foe;
        p.ev.value = 1000;
        p.ev.buff = 1;
        p.ev.skill = mark ? 0 : skill;
        p.ev.extra = mark ? skill : 0;
        p.ev.buff_remove = mark;
        pool_take(foe->pending_buff_events, &p);
    };
    pend(300, PENDING_REMOVAL_MARK);   // removed by the game, not yet ticked
    pend(301, 0);

    // Skill 301 has only the ticks-only entry, so a kill with it must leave both pending events
    // untouched.
    hit(me_, foe, 301, 10, RESULT_KILL);   // does not flush
    run();
    EXPECT_TRUE(g_estimated.empty());
    EXPECT_EQ(pool_count(foe->pending_buff_events), 2u);
    hit(me_, foe, 300, 10, RESULT_KILL);
    run();
    ASSERT_EQ(g_estimated.size(), 1u);   // only the marked tick is revived
    EXPECT_EQ(g_estimated[0].first, 300u);
    // The duration asked about is limited by the 1000 that was pending.
    EXPECT_LE(g_estimated[0].second, 1000u);
    pool_iterator it;
    // The marked event had skill 0 from the start, so this check bites on the 301 event: it is
    // voided although it was not estimated.
    for (void* p = pool_iter_first(foe->pending_buff_events, &it); p; p = pool_iter_next(foe->pending_buff_events, &it))
        EXPECT_EQ(((queued_event*)p)->ev.skill, 0u);   // every pending tick voided

    // Two unused skills differ only in whom they hit, a squad member or the boss, and only the
    // first may earn the mark.
    hit(me_, ally_, 302, 5);
    hit(me_, boss_, 303, 5);
    run();
    EXPECT_EQ(g_combat.skills[302].squad_use, 1);
    EXPECT_EQ(g_combat.skills[303].squad_use, 0);

    // Code 1 at the foe's character keeps hits on it out of the statistics and the fight.
    world_character_of(foe_agent)->state2 = 1;
    uint32_t fight = pool_count(g_combat.fight_events);
    // Adds all four damage slots, so the check does not depend on which slot the foe's kind
    // selects.
    auto damage_out = [&] {
        float sum = 0.0f;
        for (uint32_t k = 0; k < 4; k++) sum += stat(me_, STAT_DAMAGE_OUT + k);
        return sum;
    };
    float dealt = damage_out();
    hit(me_, foe, 100, 500);
    run();
    EXPECT_EQ(pool_count(g_combat.fight_events), fight);
    EXPECT_EQ(damage_out(), dealt);
    // The same hit again with the code cleared shows that the code alone had kept it out.
    world_character_of(foe_agent)->state2 = 0;
    hit(me_, foe, 100, 500);
    run();
    EXPECT_EQ(pool_count(g_combat.fight_events), fight + 1);
    EXPECT_GT(damage_out(), dealt);

    g_sim_links = saved_sim;
    // Adding the skill definitions left formulas on these two skills, and TearDown frees only the
    // names.
    for (uint32_t id : {300u, 301u}) heap_free(g_combat.skills[id].formulas);
}

// Needs no fixture, because the functions under test depend on their arguments alone.
TEST(ProcessColours, PickersAndCategories)
{
    const char* affiliation[] = {"60FF60", "FF6060", "FFFF60", "60FF60", "FFFF60", "FFFFFF"};
    for (uint32_t i = 0; i < 6; i++) EXPECT_STREQ(affiliation_colour(i), affiliation[i]);
    EXPECT_STREQ(skill_part_colour(1, 1), "FFFF60");
    EXPECT_STREQ(skill_part_colour(1, 0), "FF6060");
    EXPECT_STREQ(skill_part_colour(2, 0), "8040FF");
    EXPECT_STREQ(skill_part_colour(0, 0), "F38400");
    EXPECT_STREQ(flag_colour(1), "FF60FF");
    EXPECT_STREQ(flag_colour(0), "60FFFF");

    struct row {
        uint8_t statechange, activation, buff_remove, buff;
        int32_t value;
        uint8_t result, category;
    };
    // Rows also fill fields that rank lower, which pins the order of the tests. The first has
    // everything set and is still a statechange; result 12 means crowd control only without buff,
    // since with buff set a value of 5 is an application and 0 is buff damage.
    const row rows[] = {{4, 1, 1, 1, 5, 10, CAT_STATECHANGE},     {0, 1, 1, 1, 5, 0, CAT_ACTIVATION},
                        {0, 0, 1, 1, 5, 0, CAT_BUFF_REMOVE},      {0, 0, 0, 1, 5, 12, CAT_BUFF_APPLY},
                        {0, 0, 0, 1, 0, 12, CAT_BUFF_DAMAGE},     {0, 0, 0, 0, 5, 10, CAT_DEFIANCE},
                        {0, 0, 0, 0, 5, 12, CAT_CROWD_CONTROL},   {0, 0, 0, 0, 1, 11, CAT_SNAPSHOT},
                        {0, 0, 0, 0, 5, 9, CAT_DIRECT_DAMAGE}};
    for (const row& r : rows) {
        queued_event q = {};
        q.ev.statechange = r.statechange;
        q.ev.activation = r.activation;
        q.ev.buff_remove = r.buff_remove;
        q.ev.buff = r.buff;
        q.ev.value = r.value;
        q.ev.result = r.result;
        EXPECT_EQ(event_category_of(&q), r.category);
    }
}

// The short forms and the Detail window's time modes, straight from the formatter.
TEST_F(ProcessTest, ShortFormsAndTimeModes)
{
    struct row {
        const char* name;
        uint8_t category, statechange, activation, buff_remove, off_cycle, result;
        uint32_t mode;
        const char* text;
    };
    const row rows[] = {
        {"dead", CAT_STATECHANGE, SC_DEAD, 0, 0, 0, 0, 0, " <c=#60FF60>Ally:11=</c> dead"},
        {"hit", CAT_DIRECT_DAMAGE, 0, 0, 0, 0, 2, 0,
         " <c=#60FF60>Ally:11></c> <c=#FF6060>Boss:20</c>: <c=#8040FF>70</c> <c=#60FFFF>Strike:100</c> <c=#A08080>(2)</c>"},
        {"buff damage", CAT_BUFF_DAMAGE, 0, 0, 0, 0, 2, 0,
         " <c=#60FF60>Ally:11></c> <c=#FF6060>Boss:20</c>: <c=#F38400>30</c> <c=#FF60FF>Strike:100</c> <c=#A08080>(2)</c>"},
        {"change", CAT_BUFF_APPLY, 0, 0, 0, 1, 0, 0,
         " <c=#60FF60>Ally:11*</c><c=#60FFFF>Strike:100</c> > <c=#FF6060>Boss:20</c> <c=#F38400>(70)</c>"},
        {"removal", CAT_BUFF_REMOVE, 0, 0, 1, 0, 0, 0,
         " <c=#60FF60>Ally:11-</c><c=#60FFFF>Strike:100</c> > <c=#FF6060>Boss:20</c> <c=#F38400>(70)</c>"},
        {"finished", CAT_ACTIVATION, 0, ACT_FINISHED, 0, 0, 0, 0,
         " <c=#60FF60>Ally:11- </c><c=#60FFFF>Strike:100</c> <c=#F38400>(30)</c>"},
        {"reset", CAT_ACTIVATION, 0, ACT_RESET, 0, 0, 0, 0,
         " <c=#60FF60>Ally:11- </c><c=#60FFFF>Strike:100</c>"},
        {"incoming, 3 s before the base", CAT_DIRECT_DAMAGE, 0, 0, 0, 0, 0, LINE_TIME_INCOMING,
         "-3s <c=#60FF60>></c> <c=#FF6060>Boss Nam</c>: <c=#F38400>70</c> <c=#60FFFF>Strike:100</c> <c=#A08080>(0)</c>"},
        {"outgoing", CAT_DIRECT_DAMAGE, 0, 0, 0, 0, 0, LINE_TIME_OUTGOING,
         "-3s <c=#FF6060>??" "?></c> <c=#60FF60></c>: <c=#F38400>70</c> <c=#60FFFF>Strike:100</c> <c=#A08080>(0)</c>"},
    };
    ally_->profession = 12;   // beyond the profession names: "???"
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        queued_event q = {};
        q.ev.time = 1000;
        q.ev.src_id = (uint64_t)(uintptr_t)ally_;
        q.ev.dst_id = (uint64_t)(uintptr_t)boss_;
        q.ev.skill = 100;
        // Differs from buff_damage so that the text shows which field was read: a hit prints 70,
        // while buff damage and a finished activation print 30.
        q.ev.value = 70;
        q.ev.buff_damage = 30;
        q.ev.iff = 1;
        q.category = r.category;
        q.ev.statechange = r.statechange;
        q.ev.activation = r.activation;
        q.ev.buff_remove = r.buff_remove;
        q.ev.off_cycle = r.off_cycle;
        q.ev.result = r.result;
        char out[event_line_bytes];
        // The base time is 4000 and the event's 1000, so the time modes print (1000 - 4000) / 1000
        // = -3s. Mode 0 prints no time.
        uint32_t n = event_format_area(&g_combat, &q, ally_, boss_, out, sizeof out, r.mode, 4000, 0);
        EXPECT_STREQ(out, r.text);
        EXPECT_EQ(n, strlen(r.text));
    }
    // A line longer than the buffer is cut, and the count says what was kept.
    queued_event q = {};
    q.category = CAT_DIRECT_DAMAGE;
    q.ev.skill = 100;
    char small[40];
    uint32_t n = event_format_area(&g_combat, &q, ally_, boss_, small, sizeof small, 0, 0, 1);
    // 39 characters fit into 40 bytes, with the last byte kept for the terminator.
    EXPECT_EQ(n, sizeof small - 1);
    EXPECT_EQ(strlen(small), sizeof small - 1);
    // The minion label keeps to 64 characters.
    snprintf(ally_->name, agent_name_bytes, "%s", std::string(63, 'x').c_str());
    char label[80];
    // The pet's label contains its master's name, so 63 characters plus the minion part pass the
    // limit. The buffer of 80 is larger than the limit, so it is not what cuts the label.
    EXPECT_EQ(event_agent_label(pet_, g_combat.sentinel, label, sizeof label), agent_label_chars);
}

}  // namespace

// ---- the stored lists of a fixed fight ----

static uint64_t fnv1a(uint64_t h, const void* data, size_t n)
{
    // The running hash is passed in and returned, so calls can be chained. Both the bytes and
    // their order count, and the product wraps at 64 bits.
    for (size_t i = 0; i < n; i++) h = (h ^ ((const uint8_t*)data)[i]) * 0x100000001B3ull;
    return h;
}

// A missing pool leaves the hash as it was. Whole structures are hashed, so a change to the layout
// of queued_event alters the digest even if the events are the same.
static uint64_t digest_pool(uint64_t h, slot_pool* pool)
{
    if (!pool) return h;
    pool_iterator it;
    for (void* s = pool_iter_first(pool, &it); s; s = pool_iter_next(pool, &it))
        h = fnv1a(h, s, sizeof(queued_event));
    return h;
}

// The log file the writer makes of a list, less its closing record (it carries the wall clock).
static uint64_t digest_log(uint64_t h, slot_pool* events)
{
    log_writer_context job = {};
    job.species = 1;
    job.events = events;
    wchar_t dir[MAX_PATH], path[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    // With 0 as the number, Windows picks a free name and creates the file, which is then opened
    // for writing and reading back.
    GetTempFileNameW(dir, L"zqf", 0, path);
    FILE* file = _wfopen(path, L"w+b");
    // Failures return 0 and drop the hash so far, so they surface as a wrong digest at the end.
    if (!file) return 0;
    uint64_t size = cblg_write(file, &job);
    std::vector<uint8_t> bytes(size);
    fseek(file, 0, SEEK_SET);
    size_t got = size ? fread(bytes.data(), 1, bytes.size(), file) : 0;
    fclose(file);
    // Done before the result is judged, so a short read leaves no file behind.
    DeleteFileW(path);
    // The size must cover at least the closing record, or the subtraction below would wrap round.
    if (got != size || size < sizeof(combat_event)) return 0;
    return fnv1a(h, bytes.data(), size - sizeof(combat_event));
}

// A fixed mix of every kind of event the squad sees, through the real posters and
// processor. The digest of what it leaves - both logs as written, the fight list
// and every agent's own list - was recorded before the event road was reworked for
// speed: that work must not change a byte of it.
TEST_F(ProcessTest, AFixedFightLeavesTheRecordedLogBytes)
{
    // Static so that the clock lambda can read it without a capture; only a lambda without
    // captures converts to the plain function pointer the clock source takes.
    static uint32_t now;
    now = 500000;
    scoped_value<uint32_t (*)()> clock{&clock_now_source, +[] { return now; }};
    scoped_value<uint32_t> flags_a{&g_main.pattern_misses_optional, 0};
    scoped_value<uint32_t> flags_b{&g_main.clock_not_invariant, 0};
    char build[] = "20250101.000000-1-x64";
    scoped_value<char*> keep_build{&g_main.build, build};
    combat_context& c = g_combat;
    // SetUp took the start from the clock in use then, so it is set again to fit the fixed time.
    c.squad_fight_start_ms = now - 1000;
    c.map_log_start = 1;
    c.fight_kind = 0;   // no target is chosen: its notice carries the wall clock
    agent_record* foe_a = person(40, world_kind_character, "Foe A", 1);
    agent_record* foe_b = person(41, world_kind_player, "Foe B", 1);
    foe_b->profession = 3;
    agent_record* squad[] = {me_, ally_};
    agent_record* others[] = {foe_a, foe_b, stranger_};

    uint32_t r = 777;
    for (uint32_t i = 0; i < 600; i++) {
        // A linear congruential generator that wraps at 32 bits, so the sequence is the same on
        // each run. The shift below drops the low bits, which repeat soonest in such a generator.
        r = r * 1103515245u + 12345u;
        uint32_t v = r >> 8;
        agent_record* own = squad[v % 2];
        agent_record* other = others[(v >> 3) % 3];
        uint32_t skill = (v >> 5) % 3 == 0 ? 100 : (v >> 5) % 3 == 1 ? 200 : 300 + (v >> 9) % 50;
        // Moves time on by 1 to 7 ms per event. The first draw is v = 10675257, which gives 500006
        // and case 2: the ally hits Foe B with skill 200 for 400 + 357 = 757.
        now += 1 + v % 7;
        switch ((v >> 12) % 12) {
        case 0: case 1: case 2: hit(own, other, skill, 400 + (int32_t)(v % 900)); break;
        case 3: hit(other, own, skill, 300 + (int32_t)(v % 500), (uint8_t)(v % 3), v % 4 == 0 ? 90 : 0); break;
        case 4: hit(pet_, other, skill, 150); break;
        case 5: event_post_buff_damage(&g_combat, own, other, 200, 0, 100 + (int32_t)(v % 300)); break;
        case 6: event_post_buff_apply(&g_combat, own, squad[(v >> 4) % 2], 200, v % 64, 4000, 1, 0); break;
        case 7: event_post_buff_remove(&g_combat, squad[(v >> 4) % 2], own, 200, v % 64, REMOVE_SINGLE, 0); break;
        case 8: event_post_activation_start(&g_combat, own, skill, 2, nullptr); break;
        case 9: event_post_statechange(&g_combat, other, v % 2 ? SC_DOWN : SC_UP, 0); break;
        case 10: hit(own, other, skill, 2000, RESULT_DOWN); break;
        default: hit(other, stranger_, skill, 50); break;   // outside the squad
        }
        // Processes in batches of 50 with the clock at the batch's last event, so the batch size
        // is part of what the digest records.
        if (i % 50 == 49) run();
    }
    run();

    uint64_t h = 0xCBF29CE484222325ull;
    h = digest_log(h, c.squad_log_events);
    h = digest_log(h, c.map_log_events);
    h = digest_pool(h, c.fight_events);
    // Logs, fight list and agents are chained into one hash, so their order here and the order in
    // made_ matter.
    for (agent_record* a : made_) h = digest_pool(h, a->events);
    // Shows that the digest covers a well-filled list and not a nearly empty one.
    EXPECT_GT(pool_count(c.fight_events), 400u);
    EXPECT_EQ(h, 13558117128527283993ull);
    // TearDown resets the squad fight's start but not this one, so it is cleared here for the
    // tests that follow.
    c.map_log_start = 0;
}
