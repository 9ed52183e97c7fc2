/*
 * Drives the functions that turn game happenings into queued events, then the hand-off that
 * carries those events to the event thread. The fixture makes the test thread its own event
 * thread: posts queue an asynchronous call to it, take() runs that call in an alertable sleep, and
 * the installed processors copy each event into g_seen and free it. Agents appear in these events
 * as record addresses. Two tests use real consumer threads instead, one that exits in the middle
 * of a drain and one under load. Throughout, an allocated event must be freed again, which the
 * live counter shows.
 */
#include <windows.h>
#include <mmsystem.h>
#include <math.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/pool.h"
#include "combat/codes.h"
#include "combat/intake.h"
#include "combat/sim.h"
#include "combat/worker.h"
#include "combat/skills.h"
#include "game/gmem.h"
#include "tests/combat/combat_fixture.h"

namespace {

// The road is stored beside the copy because it is not read back from the event: it is known only
// from which of the two processors was called.
struct seen_event {
    queued_event q;
    uint32_t road;
};
// Filled while take() sleeps, on the test thread itself, so it needs no lock. The tests with a
// separate consumer thread install other processors.
std::vector<seen_event> g_seen;

// A processor owns the block it is given. It has to copy first and then free, or the live counter
// would not return to zero at teardown.
void capture_area(combat_context*, queued_event* q)
{
    g_seen.push_back({*q, EVENT_ROAD_AREA});
    event_free(q);
}

void capture_local(combat_context*, queued_event* q)
{
    g_seen.push_back({*q, EVENT_ROAD_LOCAL});
    event_free(q);
}

// Gives the raw pattern of a float, for fields that carry floats inside integers: 1.5f is
// 0x3FC00000. The copy through memcpy avoids reading a float through an integer pointer.
uint32_t bits(float f)
{
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

// Before the event thread processes an event, its agent ids are the addresses of the agent
// records, so expectations compare against this.
uint64_t rec(const agent_record* r) { return (uint64_t)(uintptr_t)r; }

// Route masks by the letters the posters are documented with.
uint32_t route(const char* letters)
{
    uint32_t m = 0;
    for (const char* c = letters; *c; c++) {
        // A letter's position is its bit number, from R for bit 0 to K for bit 11. "Rd" is
        // therefore bit 0 plus bit 7, or 0x81. Case matters: s and S, d and D are different bits.
        const char* all = "RNMXSFsdALDK";
        const char* at = strchr(all, *c);
        if (at) m |= 1u << (at - all);
    }
    return m;
}

constexpr uint32_t skill_table_size = 30000;

// Events posted on this thread are queued to this thread: SleepEx runs the drain here.
class IntakeTest : public CombatTest {
public:
    // A real handle to the test thread. It stays open until TearDown, since g_main.thread_event
    // refers to it for most of the test.
    HANDLE self_ = NULL;
    HANDLE saved_thread_ = NULL;
    event_processors saved_processors_ = {};
    intake_links saved_links_ = {};
    agent_record* player_ = nullptr;   // self agent, squad member
    agent_record* npc_ = nullptr;
    world_agent* player_agent_ = nullptr;
    world_agent* npc_agent_ = nullptr;

    void SetUp() override
    {
        CombatTest::SetUp();
        // GetCurrentThread returns a pseudo handle that means whichever thread uses it.
        // Duplicating gives a handle that names this thread even when another thread posts to it.
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self_, 0,
                        FALSE, DUPLICATE_SAME_ACCESS);
        saved_thread_ = g_main.thread_event;
        g_main.thread_event = self_;
        saved_processors_ = g_event_processors;
        g_event_processors = {capture_area, capture_local};
        saved_links_ = g_intake_links;
        g_combat.skills = (skill_record*)heap_alloc(sizeof(skill_record) * skill_table_size);
        g_combat.skill_count = skill_table_size;
        g_combat.categories[2] = 50;   // the cleanse category: other buffs are held for extensions
        // Each skill leads itself by default, so no two skills in the table count as one group
        // unless a test links them.
        for (uint32_t i = 0; i < skill_table_size; i++) g_combat.skills[i].id = g_combat.skills[i].leader_id = i;
        player_ = add(10, world_kind_player, &player_agent_);
        npc_ = add(20, world_kind_character, &npc_agent_);
        player_->profession = 4;
        player_->squad_member = 1;
        g_combat.self = player_;
        // Adding agents posts events of its own. They are drained here, so a test's first take()
        // sees just what the test posted.
        take();
    }

    void TearDown() override
    {
        // Removing an agent posts an event, so this has to happen while the test thread is still
        // the event thread and the capturing processors are installed. The take() below then frees
        // those events.
        for (agent_record* r : made_)
            if (!r->removed) agent_remove(r);
        take();
        g_main.thread_event = saved_thread_;
        CloseHandle(self_);
        g_event_processors = saved_processors_;
        g_intake_links = saved_links_;
        // Names are separate heap blocks hanging off the records, so they go before the table that
        // holds their pointers.
        for (uint32_t i = 0; i < skill_table_size; i++) heap_free(g_combat.skills[i].name);
        heap_free(g_combat.skills);
        g_combat.skills = nullptr;
        g_combat.skill_count = 0;
        // No event may be left between allocation and processing. A processor that forgets
        // event_free or a lost hand-off chain shows up here for any test.
        EXPECT_EQ(g_event_intake.live, 0);
        CombatTest::TearDown();
    }

    std::vector<seen_event> take()
    {
        // A zero timeout with the alertable flag runs the asynchronous calls already queued to
        // this thread and returns without waiting.
        SleepEx(0, TRUE);
        std::vector<seen_event> out;
        out.swap(g_seen);
        return out;
    }

    // The single event the last posts produced.
    queued_event one()
    {
        std::vector<seen_event> v = take();
        EXPECT_EQ(v.size(), 1u);
        // An empty result has already failed the expectation above; a zeroed event lets the
        // caller's field checks run on without reading an empty vector.
        return v.empty() ? queued_event{} : v.back().q;
    }

    // Puts a buff on the fake game's bar as if applied some time ago. With the default of 3000 ms,
    // a 10000 ms buff has about 7000 ms left, which the expected values below build on.
    world_buff* buff_on(world_agent* a, uint32_t skill, uint32_t instance, uint32_t duration,
                        uint32_t applied_ago = 3000, uint16_t active = 1)
    {
        return world_add_buff(world_buffbar_of(a), skill, instance, duration,
                              (uint32_t)timeGetTime() - applied_ago, active);
    }
};

// One poster call with the event it must produce. check may be null when code and route are the
// whole expectation.
struct poster_row {
    const char* name;
    std::function<void(IntakeTest&)> post;
    uint8_t statechange;
    const char* route;
    std::function<void(IntakeTest&, const queued_event&)> check;
};

TEST_F(IntakeTest, EveryPosterFillsItsCodeFieldsAndRouting)
{
    agent_record* p = player_;
    // The expected conversions: a fraction of 0.5 is sent as 5000, a NaN fraction as 0, and a
    // maximum of 30000.7 is cut to 30000.
    p->health_fraction = 0.5f;
    p->barrier_fraction = NAN;
    p->max_health = 30000.7f;
    const float pos[3] = {1.5f, -2.0f, 3.0f};
    memcpy(p->position, pos, sizeof pos);
    p->targetable = 1;
    world_build_of(player_agent_)->scanned = 0x1234;
    // Just the two fields the tag row looks at are filled: 777 must come back in value and 3 in
    // buff.
    auto* tag = (uint8_t*)world_alloc(0x40);
    *(uint32_t*)(tag + 0x28) = 777;
    *(uint16_t*)(tag + 0x3E) = 3;
    float located[3] = {1.0f, 2.0f, 3.0f};
    float vec[3] = {0.5f, -40.0f, NAN};
    float single = 1.5f;
    // Shared by several rows, which leave their result in its carry. The posters do not change its
    // duration, so every row can count from 10000.
    world_buff* b = buff_on(player_agent_, 700, 42, 10000);
    uint64_t buff = world_addr(b);
    skill_record& sk = g_combat.skills[5000];
    // Times are in seconds here and in milliseconds in the event: 1.5 becomes a value of 1500 and
    // 0.75 a buff_damage of 750.
    sk.timing_state = 1;
    sk.timing_first = 1.5f;
    sk.timing_earliest = 0.75f;
    const uint32_t words[3] = {1, 2, 3};
    // Its time is left at zero, since the poster has to stamp the copy itself; the row expects a
    // time other than zero.
    combat_event ext = {};
    ext.src_id = 11;
    ext.dst_id = 12;
    ext.value = 13;
    ext.statechange = SC_EXTENSION;
    ext.extra = 0xABCD;

    const std::vector<poster_row> rows = {
        {"life state", [](IntakeTest& t) { event_post_statechange(&g_combat, t.player_, SC_DOWN, 1); },
         SC_DOWN, "RdK", [](IntakeTest&, const queued_event& q) { EXPECT_EQ(q.ev.off_cycle, 1); }},
        {"health", [](IntakeTest& t) { event_post_health(&g_combat, t.player_); }, SC_HEALTH, "RXSFdK",
         [](IntakeTest&, const queued_event& q) { EXPECT_EQ(q.ev.dst_id, 5000u); }},
        {"barrier NaN", [](IntakeTest& t) { event_post_barrier(&g_combat, t.player_); }, SC_BARRIER,
         "RXSFdK", [](IntakeTest&, const queued_event& q) { EXPECT_EQ(q.ev.dst_id, 0u); }},
        {"max health", [](IntakeTest& t) { event_post_max_health(&g_combat, t.player_); },
         SC_MAX_HEALTH, "RXSFd", [](IntakeTest&, const queued_event& q) { EXPECT_EQ(q.ev.dst_id, 30000u); }},
        {"position", [](IntakeTest& t) { event_post_position(&g_combat, t.player_); }, SC_POSITION,
         "RXSFdK",
         [](IntakeTest&, const queued_event& q) {
             // Three floats share two fields: x in the low half of dst_id, y in the high half and
             // z in value, all as raw bits.
             EXPECT_EQ(q.ev.dst_id, bits(1.5f) | ((uint64_t)bits(-2.0f) << 32));
             EXPECT_EQ((uint32_t)q.ev.value, bits(3.0f));
         }},
        {"targetable", [](IntakeTest& t) { event_post_targetable(&g_combat, t.player_); }, SC_TARGETABLE,
         "RXSFdK", [](IntakeTest&, const queued_event& q) { EXPECT_EQ(q.ev.dst_id, 1u); }},
        {"build part", [](IntakeTest& t) { event_post_statechange11(&g_combat, t.player_, 7); },
         SC_BUILD_PART, "Rd",
         [](IntakeTest&, const queued_event& q) {
             EXPECT_EQ(q.ev.dst_id, 7u);
             EXPECT_EQ(q.ev.value, 0x1234);
         }},
        {"game value", [](IntakeTest&) { event_post_statechange17(&g_combat, 5, 6); }, SC_GAME_VALUE,
         "RSFsdAL",
         [](IntakeTest&, const queued_event& q) {
             // An event about no particular agent has a source of 0 and not the sentinel's
             // address.
             EXPECT_EQ(q.ev.src_id, 0u);
             EXPECT_EQ(q.ev.dst_id, 5u);
             EXPECT_EQ(q.ev.value, 6);
         }},
        {"team", [](IntakeTest& t) { event_post_statechange22(&g_combat, t.player_, 9, 2); },
         SC_TEAM_CHANGE, "RSFdK",
         [](IntakeTest&, const queued_event& q) {
             EXPECT_EQ(q.ev.dst_id, 9u);
             EXPECT_EQ(q.ev.value, 2);
         }},
        {"attack target", [](IntakeTest& t) { event_post_attack_target(&g_combat, t.npc_); },
         SC_ATTACK_TARGET, "RXSF",
         [](IntakeTest& t, const queued_event& q) {
             EXPECT_EQ(q.ev.src_id, rec(t.npc_));
             EXPECT_EQ(q.ev.dst_id, rec(g_combat.sentinel));
         }},
        {"defiance state", [](IntakeTest& t) { event_post_defiance_bar_state(&g_combat, t.npc_, 2); },
         SC_DEFIANCE_STATE, "RXSFdK", [](IntakeTest&, const queued_event& q) { EXPECT_EQ(q.ev.value, 2); }},
        {"defiance fraction",
         [](IntakeTest& t) { event_post_defiance_bar_fraction(&g_combat, t.npc_, 0.75f); },
         SC_DEFIANCE_FRACTION, "RXSFdK",
         [](IntakeTest&, const queued_event& q) { EXPECT_EQ((uint32_t)q.ev.value, bits(0.75f)); }},
        {"tag", [tag](IntakeTest& t) { event_post_statechange37(&g_combat, t.player_, world_addr(tag)); },
         SC_TAG, "RXSFdK",
         [](IntakeTest&, const queued_event& q) {
             EXPECT_EQ(q.ev.value, 777);
             EXPECT_EQ(q.ev.buff, 3);
         }},
        {"tag gone", [](IntakeTest& t) { event_post_statechange37(&g_combat, t.player_, 0); }, SC_TAG,
         "RXSFdK",
         [](IntakeTest&, const queued_event& q) {
             EXPECT_EQ(q.ev.value, 0);
             EXPECT_EQ(q.ev.buff, 0);
         }},
        {"combat tick", [](IntakeTest& t) { event_post_combat_tick(&g_combat, t.player_); },
         SC_COMBAT_TICK, "RNXd", nullptr},
        {"located with vector",
         [&](IntakeTest& t) {
             event_post_located(&g_combat, t.player_, nullptr, 99, 0x04030201, 0x08070605,
                                world_addr(located), world_addr(vec), world_addr(&single), 7);
         },
         SC_LOCATED, "RXSFK",
         [](IntakeTest& t, const queued_event& q) {
             // A null destination is replaced by the sentinel record.
             EXPECT_EQ(q.ev.dst_id, rec(g_combat.sentinel));
             EXPECT_EQ((uint32_t)q.ev.value, bits(1.0f));
             EXPECT_EQ((uint32_t)q.ev.buff_damage, bits(2.0f));
             EXPECT_EQ(q.ev.overstack, bits(3.0f));
             EXPECT_EQ(q.ev.skill, 99u);
             // The two packed arguments are spread over byte fields, lowest byte first: 0x04030201
             // puts 1 in iff and 4 in activation, and 0x08070605 puts 5 in buff_remove and 8 in
             // moving.
             EXPECT_EQ(q.ev.iff, 1);
             EXPECT_EQ(q.ev.activation, 4);
             EXPECT_EQ(q.ev.buff_remove, 5);
             EXPECT_EQ(q.ev.moving, 8);
             EXPECT_EQ(q.ev.flanking, 7);
             // Three 16-bit values start at shields and run across the byte fields after it, hence
             // the memcpy. They are thousandths: 0.5 gives 500, and -40 would give -40000, which
             // does not fit.
             int16_t v[3];
             memcpy(v, &q.ev.shields, sizeof v);
             EXPECT_EQ(v[0], 500);
             EXPECT_EQ(v[1], -32767);   // clamped
             EXPECT_EQ(v[2], 0);        // NaN
         }},
        {"located with one float",
         [&](IntakeTest& t) {
             event_post_located(&g_combat, nullptr, t.npc_, 0, 0, 0, 0, 0, world_addr(&single), 0);
         },
         SC_LOCATED, "RXSFK",
         [](IntakeTest&, const queued_event& q) {
             // With no vector the single float goes into the third value, 1.5 giving 1500. In the
             // previous row both were passed and the third value was 0, so a vector takes
             // precedence.
             int16_t v[3];
             memcpy(v, &q.ev.shields, sizeof v);
             EXPECT_EQ(v[0], 0);
             EXPECT_EQ(v[2], 1500);
             // A location address of 0 gives zeros and is not read.
             EXPECT_EQ(q.ev.value, 0);
         }},
        {"motion flag", [](IntakeTest& t) { event_post_statechange55(&g_combat, t.player_, 1); },
         SC_MOTION_FLAG, "RXSFdK", [](IntakeTest&, const queued_event& q) { EXPECT_EQ(q.ev.value, 1); }},
        {"stunbreak", [](IntakeTest& t) { event_post_stunbreak(&g_combat, t.player_, 800); },
         SC_STUNBREAK, "RXSFdK", [](IntakeTest&, const queued_event& q) { EXPECT_EQ(q.ev.value, 800); }},
        {"activation start", [&](IntakeTest& t) { event_post_activation_start(&g_combat, t.player_, 5000, 2, words); },
         SC_NONE, "d",
         [](IntakeTest& t, const queued_event& q) {
             EXPECT_EQ(q.ev.activation, ACT_START);
             EXPECT_EQ(q.ev.result, 2);
             EXPECT_EQ(q.ev.value, 1500);
             EXPECT_EQ(q.ev.buff_damage, 750);
             // The three words travel in spare fields: the first two as the halves of dst_id, the
             // third as overstack.
             EXPECT_EQ(q.ev.dst_id, 1u | (2ull << 32));
             EXPECT_EQ(q.ev.overstack, 3u);
             // This stays set after the row, until an activation end clears it.
             EXPECT_EQ(t.player_->activation_open, 1);
         }},
        {"activated buff", [buff](IntakeTest& t) { event_post_buff_activate(&g_combat, t.player_, buff, 4000); },
         SC_ACTIVATED_BUFF, "d",
         [](IntakeTest&, const queued_event& q) {
             EXPECT_EQ(q.ev.dst_id, 42u);
             EXPECT_EQ(q.ev.skill, 700u);
             EXPECT_EQ(q.ev.value, 4000);
             // 6000 is the full 10000 less the 4000 passed in.
             EXPECT_EQ(q.ev.buff_damage, 6000);
         }},
        {"reset buff, duration 0 clamped",
         [buff](IntakeTest& t) { event_post_buff_reset(&g_combat, t.player_, buff, 0); }, SC_RESET_BUFF,
         "d",
         [b](IntakeTest&, const queued_event& q) {
             // A duration of 0 is sent as 1.
             EXPECT_EQ(q.ev.value, 1);
             EXPECT_GT(q.ev.buff_damage, 0);      // the old stack's time left
             EXPECT_LE(q.ev.buff_damage, 7000);
             // Time left and overstack add up to the full duration, so overstack is the time
             // already run. The exact split depends on the clock, which is why the time left has
             // bounds and no fixed value.
             EXPECT_EQ(q.ev.overstack, 10000u - (uint32_t)q.ev.buff_damage);
             EXPECT_EQ(q.ev.shields, 1);
             EXPECT_EQ(q.ev.extra, 42u);
             EXPECT_EQ(q.ev.dst_id, 42u);
             EXPECT_EQ(b->carry, 1u);
         }},
        {"buff change", [buff](IntakeTest& t) { event_post_buff_change(&g_combat, t.player_, buff, 12000); },
         SC_NONE, "s",
         [b](IntakeTest& t, const queued_event& q) {
             EXPECT_EQ(q.ev.src_id, 0u);
             EXPECT_EQ(q.ev.dst_id, rec(t.player_));
             // value is the change and overstack the new total: 12000 - 10000 gives 2000. A longer
             // duration also leaves that gain in the buff's carry.
             EXPECT_EQ(q.ev.value, 2000);
             EXPECT_EQ(q.ev.overstack, 12000u);
             EXPECT_EQ(q.ev.extra, 42u);
             EXPECT_EQ(q.ev.off_cycle, 1);
             EXPECT_EQ(q.ev.buff, 1);
             EXPECT_EQ(b->carry, 2000u);
         }},
        {"buff change shortening carries nothing",
         [buff](IntakeTest& t) { event_post_buff_change(&g_combat, t.player_, buff, 4000); }, SC_NONE,
         "s",
         [b](IntakeTest&, const queued_event& q) {
             // 4000 - 10000 gives -6000. The carry is set to 0 and not left at the 2000 of the row
             // before.
             EXPECT_EQ(q.ev.value, -6000);
             EXPECT_EQ(b->carry, 0u);
         }},
        {"initial buff at combat entry",
         [](IntakeTest& t) { event_post_buff_apply(&g_combat, t.npc_, t.player_, 700, 42, 5000, 1, 1); },
         SC_BUFF_INITIAL, "MNXFD",
         [](IntakeTest& t, const queued_event& q) {
             EXPECT_EQ(q.ev.buff, BUFF_EVENT_INITIAL);
             // The full 10000 is not an argument. It comes from the buff with instance 42 on the
             // player's bar, while the 5000 left is passed in.
             EXPECT_EQ(q.ev.buff_damage, 10000);
             EXPECT_EQ(q.ev.value, 5000);
             EXPECT_EQ(q.ev.src_id, rec(t.npc_));
             EXPECT_EQ(q.ev.dst_id, rec(t.player_));
         }},
        {"initial buff at fight start",
         [](IntakeTest& t) { event_post_buff_apply(&g_combat, t.npc_, t.player_, 700, 42, 5000, 1, 2); },
         SC_BUFF_INITIAL, "MSD", nullptr},
        {"buff application of 0x80000000 ms",
         [](IntakeTest& t) { event_post_buff_apply(&g_combat, nullptr, t.player_, 701, 43, 0x80000000u, 0, 0); },
         SC_NONE, "D",
         [](IntakeTest& t, const queued_event& q) {
             // The unsigned duration does not fit the signed field, so it is capped at the largest
             // positive value and does not turn negative.
             EXPECT_EQ(q.ev.value, 0x7FFFFFFF);
             EXPECT_EQ(q.ev.src_id, rec(g_combat.sentinel));
             EXPECT_EQ(q.ev.extra, 43u);
             EXPECT_EQ(q.ev.buff, 1);
             // An application also changes the target's record: its attributes are due for
             // recalculation and the skill is entered in its set of present buffs.
             EXPECT_EQ(t.player_->attributes_dirty, 1);
             EXPECT_EQ(agent_skillset_test(t.player_, 701), 1u);
         }},
        {"buff damage", [](IntakeTest& t) { event_post_buff_damage(&g_combat, t.npc_, t.player_, 700, 3, 250); },
         SC_NONE, "",
         [](IntakeTest&, const queued_event& q) {
             // Damage from buffs is carried in buff_damage with value at 0, the reverse of a
             // direct hit.
             EXPECT_EQ(q.ev.buff_damage, 250);
             EXPECT_EQ(q.ev.value, 0);
             EXPECT_EQ(q.ev.buff, 1);
             EXPECT_EQ(q.ev.off_cycle, 3);
             EXPECT_EQ(q.ev.result, 0);
         }},
        {"buff damage on a flag-4 agent",
         [](IntakeTest& t) {
             // The flag is already down again when the event is drained, so the absorbed result
             // can only have been decided while posting.
             t.npc_->buff_flags[4] = 1;
             event_post_buff_damage(&g_combat, t.player_, t.npc_, 700, 0, 250);
             t.npc_->buff_flags[4] = 0;
         },
         SC_NONE, "",
         [](IntakeTest&, const queued_event& q) {
             EXPECT_EQ(q.ev.result, RESULT_ABSORBED_FULL);
             EXPECT_EQ(q.ev.buff_damage, 0);
         }},
        {"extension event", [&](IntakeTest&) { event_post_extension(&g_combat, &ext); }, SC_EXTENSION,
         "RsdAL",
         [](IntakeTest&, const queued_event& q) {
             EXPECT_EQ(q.ev.src_id, 11u);
             EXPECT_EQ(q.ev.dst_id, 12u);
             EXPECT_EQ(q.ev.value, 13);
             EXPECT_EQ(q.ev.extra, 0xABCDu);
             EXPECT_NE(q.ev.time, 0u);
         }},
    };
    for (const poster_row& row : rows) {
        SCOPED_TRACE(row.name);
        row.post(*this);
        // This also fails a poster that sends nothing or more than one event.
        queued_event q = one();
        EXPECT_EQ(q.ev.statechange, row.statechange);
        EXPECT_EQ(event_route_get(&q), route(row.route));
        // The subtraction is unsigned, so a stamp later than now wraps to a huge number and fails
        // as surely as one older than five seconds.
        EXPECT_LE(clock_now_ms() - q.ev.time, 5000u);
        EXPECT_EQ(q.src_master_id, 0u);   // the hand-off's link is gone
        if (row.check) row.check(*this, q);
    }
}

// Covers the posters that read the agent record itself, plus direct damage. Eight posts give seven
// events, because the hit with skill 0 is refused.
TEST_F(IntakeTest, AgentRecordPostersFillTheirCodes)
{
    agent_record* p = player_;
    p->subgroup = 3;
    p->elite = 55;
    // The maximum is read from the game's health object and cut to 12345 in the added event. For a
    // player that event carries 0 instead.
    world_health_of(npc_agent_)->max = 12345.6f;
    post_enter_combat(&g_combat, p);
    post_enter_combat(&g_combat, npc_);
    post_exit_combat(&g_combat, p);
    event_post_agent_added(&g_combat, p);
    event_post_agent_added(&g_combat, npc_);
    event_post_agent_removed(&g_combat, npc_);
    event_post_direct_damage(&g_combat, npc_, p, 0, 100, 0, 0);   // skill 0: dropped
    event_post_direct_damage(&g_combat, npc_, p, 9, 1000, 200, 0);
    std::vector<seen_event> v = take();
    ASSERT_EQ(v.size(), 7u);
    EXPECT_EQ(v[0].q.ev.statechange, SC_ENTER_COMBAT);
    // The L bit is set because player_ is the self agent. The npc's entry just below has the same
    // code without it.
    EXPECT_EQ(event_route_get(&v[0].q), route("RdL"));   // self agent
    EXPECT_EQ(v[0].q.ev.dst_id, 3u);
    EXPECT_EQ(v[0].q.ev.value, 4);
    EXPECT_EQ(v[0].q.ev.buff_damage, 55);
    EXPECT_EQ(event_route_get(&v[1].q), route("Rd"));
    EXPECT_EQ(v[2].q.ev.statechange, SC_EXIT_COMBAT);
    EXPECT_EQ(event_route_get(&v[2].q), route("RdL"));
    EXPECT_EQ(v[3].q.ev.statechange, SC_AGENT_ADDED);
    EXPECT_EQ(event_route_get(&v[3].q), route("RXSFdK"));
    EXPECT_EQ(v[3].q.ev.value, 0);   // players carry no health here
    EXPECT_EQ(v[4].q.ev.value, 12345);
    EXPECT_EQ(v[5].q.ev.statechange, SC_AGENT_REMOVED);
    EXPECT_EQ(event_route_get(&v[5].q), route("RXSFdK"));
    const combat_event& hit = v[6].q.ev;
    // The 200 of barrier is added to the 1000 of health damage in value and given again alone in
    // overstack, with shields marking that there was some.
    EXPECT_EQ(hit.value, 1200);
    EXPECT_EQ(hit.overstack, 200u);
    EXPECT_EQ(hit.shields, 1);
    EXPECT_EQ(event_route_get(&v[6].q), 0u);
    // Posting the hit also records the target on the attacker, by instance id.
    EXPECT_EQ(npc_->last_target_instance, 10);
}

TEST(IntakeConversions, FloatsBecomeIntegersOnlyWhenFiniteAndInRange)
{
    struct row {
        float v;
        int32_t i;
        uint32_t u;
    };
    // Casting NaN or an out-of-range float to an integer is undefined in C++, so the helpers
    // decide those cases themselves: NaN gives 0 and the rest stop at the nearest limit. 3e9 is
    // the telling value, too large for the signed type but not for the unsigned one. In range, the
    // fraction is dropped toward zero, so -1.9 gives -1.
    const row rows[] = {{NAN, 0, 0},           {INFINITY, INT32_MAX, UINT32_MAX},
                        {-INFINITY, INT32_MIN, 0}, {3e9f, INT32_MAX, 3000000000u},
                        {-3e9f, INT32_MIN, 0},   {-1.9f, -1, 0},
                        {1234.9f, 1234, 1234},   {5e9f, INT32_MAX, UINT32_MAX}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.v);
        EXPECT_EQ(float_to_i32(r.v), r.i);
        EXPECT_EQ(float_to_u32(r.v), r.u);
    }
}

TEST(IntakeLocalHits, GameCodesMapFirstMatchWins)
{
    struct row {
        uint8_t code;
        uint16_t type;
        uint8_t result;
        uint8_t activation;
    };
    // The type changes the meaning of a code: 8 gives 1 with type 2 but 0 with type 0, and 0 gives
    // 2 with type 8 but 3 with type 0. A code with no match gives 255 and passes its raw number
    // through activation.
    const row rows[] = {{3, 2, 8, 0}, {4, 8, 9, 0},  {8, 2, 1, 0},  {0, 8, 2, 0},  {8, 0, 0, 0},
                        {6, 0, 4, 0}, {9, 0, 5, 0},  {10, 0, 6, 0}, {13, 0, 7, 0}, {0, 0, 3, 0},
                        {7, 0, 255, 7}, {200, 1, 255, 200}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << "code " << (int)r.code << " type " << r.type);
        // Starts at a value no row expects, so a call that leaves it unwritten on a match is
        // noticed.
        uint8_t activation = 99;
        EXPECT_EQ(local_hit_result(r.code, r.type, &activation), r.result);
        EXPECT_EQ(activation, r.activation);
    }
}

// A definition of kind 63 passes and 64 does not. A buff of kind 63 passes only once the text's
// flag is set, which is why the same buff is posted twice.
TEST_F(IntakeTest, LocalHitsPassOnlySkillsAndFlaggedBuffs)
{
    auto* skill = world_new<world_skill_def>();
    skill->kind = 63;
    skill->id = 321;
    auto* buff = world_new<world_skill_def>();
    buff->kind = 63;
    buff->id = 322;
    buff->is_buff = 1;
    auto* trait = world_new<world_skill_def>();
    trait->kind = 64;

    local_hit_text t = {};
    t.definition = world_addr(skill);
    t.src_agent = world_addr(player_agent_);
    t.dst_agent = world_addr(npc_agent_);
    t.barrier = 40.7f;
    t.amount = -500.9f;
    // Code 7 has no entry in the result mapping, so the event must show 255 with 7 in activation.
    t.code = 7;
    EXPECT_TRUE(event_post_local_hit(&g_combat, &t));
    t.definition = world_addr(trait);
    EXPECT_FALSE(event_post_local_hit(&g_combat, &t));
    t.definition = world_addr(buff);
    EXPECT_FALSE(event_post_local_hit(&g_combat, &t));
    t.flag = 1;
    t.barrier = 0;
    t.code = 8;
    EXPECT_TRUE(event_post_local_hit(&g_combat, &t));

    std::vector<seen_event> v = take();
    ASSERT_EQ(v.size(), 2u);
    const combat_event& hit = v[0].q.ev;
    EXPECT_EQ(v[0].road, (uint32_t)EVENT_ROAD_LOCAL);
    // Local hits carry no time stamp from the poster.
    EXPECT_EQ(hit.time, 0u);
    EXPECT_EQ(hit.src_id, rec(player_));
    EXPECT_EQ(hit.dst_id, rec(npc_));
    EXPECT_EQ(hit.result, 255);
    EXPECT_EQ(hit.activation, 7);
    EXPECT_EQ(hit.value, -460);   // trunc(-500.9) + trunc(40.7)
    EXPECT_EQ(hit.overstack, 40u);
    EXPECT_EQ(hit.shields, 1);
    EXPECT_EQ(hit.skill, 321u);
    const combat_event& tick = v[1].q.ev;
    EXPECT_EQ(tick.buff, 1);
    EXPECT_EQ(tick.value, 0);
    // For a buff the amount goes into buff_damage, cut to -500, and value stays at 0.
    EXPECT_EQ(tick.buff_damage, -500);
    EXPECT_EQ(tick.shields, 0);
    EXPECT_EQ(tick.result, 0);
}

// ---- buff applications and removals against the game buff ----

uint32_t g_cc_skill = 0;
// Replaces the tick property of a skill with a fixed range, 800 to 809, so a test can pick a
// ticking buff by its id alone.
uint32_t ticks_of(const skill_record* r) { return r->id >= 800 && r->id < 810; }
uint32_t cc_of(const skill_record* r) { return r->id == g_cc_skill; }

// The visitors' counting as their argument records describe it.
void count_stacks(agent_record*, uint64_t buff, void* arg)
{
    auto* c = (buff_stack_count*)arg;
    // The stack just applied is left out by its instance id, so the count covers the other stacks
    // of the same skill.
    if (gmem_buff_instance_id(buff) == c->own_instance || gmem_buff_skill_id(buff) != c->match_skill) return;
    c->stack_count++;
    uint32_t carry = gmem_field_u32_0c(buff);
    if (carry < c->shortest_carry) c->shortest_carry = carry;
}

void recount(agent_record*, uint64_t buff, void* arg)
{
    // Sorts the buffs on the agent into the removed skill, which is counted, and all others, which
    // raise flag 0. The caller gets its count and its new flags from one walk.
    auto* r = (buff_removal_recount*)arg;
    if (gmem_buff_skill_id(buff) == r->match_skill)
        r->removed_count++;
    else
        r->flags[0] = 1;
}

TEST_F(IntakeTest, BuffApplicationCountsStacksQueuesTheFirstTickAndCarriesTheRest)
{
    g_intake_links.skill_ticks = ticks_of;
    g_intake_links.buffvisit_count_stacks = count_stacks;
    skill_record& r = g_combat.skills[800];
    // The limit equals the number of older stacks, which is the case where the new application
    // overstacks.
    r.stack_limit = 2;
    r.is_buff = 1;
    r.category = 9;
    g_combat.categories[0] = 9;       // first special category: buff flag 9
    world_buff* s1 = buff_on(player_agent_, 800, 1, 10000);
    world_buff* s2 = buff_on(player_agent_, 800, 2, 10000);
    world_buff* fresh = buff_on(player_agent_, 800, 3, 10000, 0);
    // Different carries, so that the reported overstack tells the shortest, 2500, from the first
    // one met, 4000.
    s1->carry = 4000;
    s2->carry = 2500;
    // Cleared so that the application can be seen to switch the agent's simulation on.
    player_->sim_active = 0;
    event_post_buff_apply(&g_combat, npc_, player_, 800, 3, 5000, 1, 0);
    queued_event q = one();
    EXPECT_EQ(q.ev.dst_health_low, 2);         // the two other stacks
    EXPECT_EQ(q.ev.overstack, 2500u);          // at the limit: the shortest carry
    EXPECT_EQ(player_->buff_flags[9], 1);
    EXPECT_EQ(player_->sim_active, 1);
    ASSERT_EQ(pool_count(player_->pending_buff_events), 1u);
    pool_iterator it;
    auto* tick = (queued_event*)pool_iter_first(player_->pending_buff_events, &it);
    // The first tick runs to the agent's next simulated second.
    uint32_t first = (uint32_t)tick->ev.value;
    EXPECT_GT(first, 0u);
    EXPECT_LE(first, 1000u);
    EXPECT_EQ(tick->ev.src_id, rec(npc_));
    EXPECT_EQ(tick->ev.dst_id, rec(player_));
    EXPECT_EQ(tick->ev.skill, 800u);
    EXPECT_EQ(fresh->carry, 5000u - first);

    // Below the limit no overstack; a single stack limit of 0 counts nothing.
    s2->skill = 801;
    event_post_buff_apply(&g_combat, npc_, player_, 800, 3, 5000, 1, 0);
    q = one();
    EXPECT_EQ(q.ev.dst_health_low, 1);
    EXPECT_EQ(q.ev.overstack, 0u);
}

TEST_F(IntakeTest, CrowdControlBuffHitsOnlyAgentsWithoutDefianceBar)
{
    g_cc_skill = 900;
    g_intake_links.skill_is_cc_buff = cc_of;
    // Zero means the player has no defiance bar, so control effects apply.
    world_character_of(player_agent_)->defiance_bar = 0;
    event_post_buff_apply(&g_combat, npc_, player_, 900, 5, 2000, 1, 0);
    event_post_buff_apply(&g_combat, player_, npc_, 900, 6, 2000, 1, 0);   // npc has a bar
    event_post_buff_apply(&g_combat, npc_, player_, 900, 7, 2000, 1, 1);   // initial: never
    std::vector<seen_event> v = take();
    // The first application gives two events, itself and the control hit; the other two give one
    // each.
    ASSERT_EQ(v.size(), 4u);
    const combat_event& cc = v[1].q.ev;
    EXPECT_EQ(cc.skill, SKILL_CONTROL_FROM_BUFF);
    EXPECT_EQ(cc.result, RESULT_CROWD_CONTROL);
    EXPECT_EQ(cc.value, 2000);
    EXPECT_EQ(cc.buff, 0);
    EXPECT_EQ(cc.src_id, rec(npc_));
    // The window is 40 ms shorter than the 2000 ms effect.
    EXPECT_EQ(player_->cc_window_end_ms - player_->cc_window_start_ms, 1960u);
    EXPECT_EQ(v[2].q.ev.buff, 1);
    EXPECT_EQ(v[3].q.ev.statechange, SC_BUFF_INITIAL);
}

// The record properties as the shipped module takes them from the game's buff
// definitions: a damage entry ticks, an entry that counts only on a moving
// destination makes a gadget's tick count as moving (result 1), and a buff of the
// fifth special type is crowd control with its follow-up hit.
TEST_F(IntakeTest, ProductionPropertiesFromTheDefinitionsQueueTicksAndPostTheControlHit)
{
    g_intake_links.skill_ticks = skill_ticks;
    g_intake_links.skill_gadget_result1 = skill_gadget_result1;
    g_intake_links.skill_is_cc_buff = skill_is_cc_buff;
    // Every slot gets its own number, so a parameter or type matched against the wrong slot cannot
    // pass by accident: 1013 is parameter slot 13, 1014 is slot 14.
    for (uint32_t k = 0; k < 19; k++) g_combat.param_words[k] = 1000 + k;
    for (uint32_t k = 0; k < 10; k++) g_combat.special_buff_types[k] = 20 + k;   // [4] is 24
    world_add_param(world_add_skill_def(810, 1), 1013);    // damage entry
    world_add_param(world_add_skill_def(811, 1), 1014);    // damage only while the target moves
    world_detail_of(world_add_skill_def(812, 1))->type = 24;
    world_agent* gadget_agent = nullptr;
    agent_record* gadget = add(30, world_kind_gadget, &gadget_agent);
    world_character_of(player_agent_)->defiance_bar = 0;
    // Drops the event posted by adding the gadget, since the size checks below count events.
    take();
    uint32_t instance = 1;
    // The buff goes on the bar before the event is posted, because the poster looks up the fresh
    // stack by its instance id. The shared counter keeps those ids distinct across agents.
    auto apply = [&](world_agent* a, agent_record* r, uint32_t skill) {
        buff_on(a, skill, instance, 5000, 0);
        event_post_buff_apply(&g_combat, npc_, r, skill, instance++, 5000, 1, 0);
        return take();
    };
    // Empties the agent's list after copying it, so each step sees only the ticks it queued.
    auto pending = [](agent_record* r) {
        std::vector<queued_event> out;
        pool_iterator it;
        for (void* s = pool_iter_first(r->pending_buff_events, &it); s; s = pool_iter_next(r->pending_buff_events, &it))
            out.push_back(*(queued_event*)s);
        pool_clear(r->pending_buff_events);
        return out;
    };

    EXPECT_EQ(apply(player_agent_, player_, 810).size(), 1u);
    std::vector<queued_event> ticks = pending(player_);
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].ev.skill, 810u);
    EXPECT_EQ(ticks[0].ev.result, 0);

    apply(gadget_agent, gadget, 810);
    apply(gadget_agent, gadget, 811);
    ticks = pending(gadget);
    // The two applications queue in order: the plain damage buff first with result 0, then the one
    // that depends on movement.
    ASSERT_EQ(ticks.size(), 2u);
    EXPECT_EQ(ticks[0].ev.result, 0);
    EXPECT_EQ(ticks[1].ev.result, RESULT_ABSORBED);

    std::vector<seen_event> v = apply(player_agent_, player_, 812);
    EXPECT_TRUE(pending(player_).empty());   // no damage entry: nothing ticks
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].q.ev.skill, SKILL_CONTROL_FROM_BUFF);
    EXPECT_EQ(v[1].q.ev.result, RESULT_CROWD_CONTROL);
    EXPECT_EQ(v[1].q.ev.value, 5000);
    // The formulas were built on the heap from the definitions when the properties were asked for.
    // TearDown frees the names but not these.
    for (uint32_t id : {810u, 811u, 812u}) heap_free(g_combat.skills[id].formulas);
}

TEST_F(IntakeTest, RemovingAllStacksVoidsPendingTicksOrMarksThemForAnUnknownRemover)
{
    g_intake_links.skill_ticks = ticks_of;
    g_intake_links.buffvisit_removal_recount = recount;
    // Two stacks of 800 explain the result of 2 below; the 805 must survive and supply the
    // recomputed flags.
    buff_on(player_agent_, 800, 1, 10000);
    buff_on(player_agent_, 800, 2, 10000);
    buff_on(player_agent_, 805, 3, 10000);
    auto pend = [&](uint32_t skill) {
        event_pending_buff_tick(&g_combat, npc_, player_, skill, 1000, player_->pending_buff_events);
    };
    // One pending tick for the skill being removed and one for another, to show that voiding is
    // limited to the matching skill.
    pend(800);
    pend(806);
    // A stale flag: no buff on the bar sets it through recount, so it has to be gone after the
    // removal.
    player_->buff_flags[5] = 1;
    agent_skillset_set(player_, 800, 1);
    event_post_buff_remove(&g_combat, player_, nullptr, 800, 1, REMOVE_ALL, 0);
    queued_event q = one();
    EXPECT_EQ(q.ev.buff_remove, REMOVE_ALL);
    EXPECT_EQ(q.ev.result, 2);
    EXPECT_EQ(q.ev.src_id, rec(player_));
    EXPECT_EQ(event_route_get(&q) & ROUTE_DST_RAW, (uint32_t)ROUTE_DST_RAW);
    // With no remover the destination is a plain 0, and the raw bit in the route says that it is
    // not the address of an agent record.
    EXPECT_EQ(q.ev.dst_id, 0u);
    EXPECT_EQ(player_->buff_flags[5], 0);   // recomputed from the other buffs
    EXPECT_EQ(player_->buff_flags[0], 1);
    EXPECT_EQ(agent_skillset_test(player_, 800), 0u);

    std::vector<queued_event> pending;
    pool_iterator it;
    for (void* s = pool_iter_first(player_->pending_buff_events, &it); s;
         s = pool_iter_next(player_->pending_buff_events, &it))
        pending.push_back(*(queued_event*)s);
    // Voiding keeps the slot and sets its skill to 0, so the count does not drop. For an unknown
    // remover the original skill moves to extra, next to the mark.
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].ev.skill, 0u);
    EXPECT_EQ(pending[0].ev.buff_remove, PENDING_REMOVAL_MARK);
    EXPECT_EQ(pending[0].ev.extra, 800u);
    EXPECT_EQ(pending[1].ev.skill, 806u);

    // A known remover voids without a mark.
    pool_clear(player_->pending_buff_events);
    pend(800);
    event_post_buff_remove(&g_combat, player_, npc_, 800, 1, REMOVE_ALL, 0);
    q = one();
    EXPECT_EQ(q.ev.dst_id, rec(npc_));
    auto* p = (queued_event*)pool_iter_first(player_->pending_buff_events, &it);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->ev.skill, 0u);
    EXPECT_EQ(p->ev.buff_remove, 0);

    // Nothing for the sentinel.
    event_post_buff_remove(&g_combat, nullptr, npc_, 800, 1, REMOVE_ALL, 0);
    // A null agent is replaced by the sentinel, which has no buffs to remove, so not even an event
    // is sent.
    EXPECT_TRUE(take().empty());
}

TEST_F(IntakeTest, InstantActivationsEndAtOnceAndTimedOnesByProgress)
{
    skill_record& timed = g_combat.skills[5001];
    timed.timing_state = 1;
    timed.timing_first = 1.5f;
    timed.timing_second = 1.0f;   // the alternative is shorter: cast time 1.0
    // Its timing is valid but its times stay at zero, which makes it instant.
    skill_record& instant = g_combat.skills[5002];
    instant.timing_state = 1;

    event_post_activation_start(&g_combat, player_, 5002, 1, nullptr);
    std::vector<seen_event> v = take();
    // Starting an instant skill posts the start and its end together, with the same result number,
    // and leaves no activation open.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[1].q.ev.activation, ACT_RESET);
    EXPECT_EQ(v[1].q.ev.result, 1);
    EXPECT_EQ(v[1].q.ev.skill, 5002u);
    EXPECT_EQ(player_->activation_open, 0);
    EXPECT_EQ(player_->activation_pseudo_skill, SKILL_ENEMY_CAST_ACTIVATION);

    struct row {
        float progress;
        int16_t timed;
        uint8_t activation;
    };
    // The cast time is 1.0 s. Half way counts as interrupted, while 0.97 is close enough to the
    // end to count as finished. An end that is not timed is a reset whatever the progress.
    const row rows[] = {{0.5f, 1, ACT_INTERRUPTED}, {0.97f, 1, ACT_FINISHED}, {0.2f, 0, ACT_RESET}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.progress);
        event_post_activation_start(&g_combat, player_, 5001, 1, nullptr);
        EXPECT_EQ(one().ev.activation, ACT_START);
        // Set by hand after the start, in place of the time that would pass in a real cast.
        player_->activation_progress = r.progress;
        event_post_activation_end(&g_combat, player_, 6, r.timed);
        queued_event end = one();
        EXPECT_EQ(end.ev.activation, r.activation);
        EXPECT_EQ(end.ev.result, 6);
        // Progress is in seconds here and in milliseconds in the event, so 0.5 gives 500.
        EXPECT_EQ(end.ev.buff_damage, (int32_t)(r.progress * 1000.0f));
        EXPECT_EQ(end.ev.skill, 5001u);
        // Only once per activation.
        event_post_activation_end(&g_combat, player_, 6, r.timed);
        EXPECT_TRUE(take().empty());
    }
}

// Blocks still in the hand-off when the event thread ends are freed, not lost: here
// the game's exit comes in the middle of a drain that has used up its budget and
// left itself a follow-up call that the ending thread never makes.
struct exit_midway {
    // Both events are manual-reset and stay signalled, so it does not matter whether the waiting
    // side arrives before or after the signal.
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go_on = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<uint32_t> seen{0};
};
// Processors take no argument of their own, so the state reaches them through this pointer. It
// must be set before the thread starts and cleared after it has ended.
exit_midway* g_exit = nullptr;

// The first event holds the drain still until the test has queued the rest. Event 4500 then posts
// one more and sets the handle to the invalid value, which makes the worker thread leave its loop
// while events remain in the hand-off.
void exit_midway_process(combat_context*, queued_event* q)
{
    uint32_t n = g_exit->seen.fetch_add(1);
    if (n == 0) {
        SetEvent(g_exit->entered);
        WaitForSingleObject(g_exit->go_on, INFINITE);
    } else if (n == 4500) {
        event_post_statechange(&g_combat, nullptr, SC_HEALTH, 0);   // one more, then the exit
        g_main.thread_event = INVALID_HANDLE_VALUE;
    }
    event_free(q);
}

TEST_F(IntakeTest, BlocksLeftInTheHandOffAtTheEventThreadsEndAreFreed)
{
    exit_midway state;
    g_exit = &state;
    g_event_processors = {exit_midway_process, exit_midway_process};
    HANDLE own = g_main.thread_event;
    ASSERT_TRUE(worker_thread_create(&g_main.thread_event, worker_event_thread, nullptr, THREAD_PRIORITY_NORMAL));
    // Copied because the processor overwrites the global, and the test still needs the handle to
    // wait on and close.
    HANDLE thread = g_main.thread_event;
    // This single event brings the thread into its drain, where it blocks. Only then are the 5000
    // queued, so they pile up behind a drain in progress.
    event_post_statechange(&g_combat, nullptr, SC_HEALTH, 0);
    ASSERT_EQ(WaitForSingleObject(state.entered, 10000), WAIT_OBJECT_0);
    for (int i = 0; i < 5000; i++) event_post_statechange(&g_combat, nullptr, SC_HEALTH, 0);
    SetEvent(state.go_on);
    // Bounded, so a thread that fails to exit gives a failed check and not a hang.
    EXPECT_EQ(WaitForSingleObject(thread, 20000), WAIT_OBJECT_0);
    CloseHandle(thread);
    // The thread is gone, so nothing can drain any more: a zero here means that its exit freed
    // what was still queued. The number processed is printed to show how far it got.
    EXPECT_EQ(g_event_intake.live, 0) << state.seen.load() << " processed";
    g_main.thread_event = own;
    g_event_processors = {capture_area, capture_local};
    g_exit = nullptr;
    CloseHandle(state.entered);
    CloseHandle(state.go_on);
}

// The agent thread's activation step snapshots once per activation, and only while
// the activation is open: not again after an instant skill's own snapshot, and not
// for a cast that ended early.
TEST_F(IntakeTest, ActivationStepSnapshotsOnlyOpenUnsnapshottedActivations)
{
    skill_record& timed = g_combat.skills[5001];
    timed.timing_state = 1;
    timed.timing_first = 1.0f;
    skill_record& instant = g_combat.skills[5002];
    instant.timing_state = 1;
    // Snapshots depend on this flag; without it every row would count zero.
    player_->buff_flags[1] = 1;   // snapshots enabled
    struct row {
        const char* what;
        uint32_t skill;
        int ended_at_tick;   // -1: never ended by the game
        uint32_t snapshots;
    } rows[] = {
        {"instant skill: its own snapshot only", 5002, -1, 1},
        {"cast interrupted half way", 5001, 50, 0},
        {"cast that runs its time", 5001, -1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        player_->activation_done = 0;
        event_post_activation_start(&g_combat, player_, r.skill, 1, nullptr);
        // Tick 50 is half way through the 1.0 s cast, so 200 ticks run well past its end and also
        // show that the snapshot is not repeated.
        for (int tick = 0; tick < 200; tick++) {
            // The end is posted before that tick's step, so the step already finds the activation
            // closed.
            if (tick == r.ended_at_tick) event_post_activation_end(&g_combat, player_, 6, 1);
            agent_activation_tick(player_);
        }
        uint32_t snapshots = 0;
        for (const seen_event& e : take()) snapshots += e.q.ev.result == RESULT_SNAPSHOT;
        EXPECT_EQ(snapshots, r.snapshots);
        // A cast that ran its time is still open here. It is closed and its event dropped, so the
        // next row starts from a closed activation.
        if (player_->activation_open) event_post_activation_end(&g_combat, player_, 6, 0);
        take();
    }
}

TEST_F(IntakeTest, BuffDamageIsDroppedForMinusOneAndAbsorbedByFlags)
{
    // An amount of -1 means there is nothing to report, so no event is sent.
    event_post_buff_damage(&g_combat, npc_, player_, 700, 0, -1);
    EXPECT_TRUE(take().empty());
    // Flag 3 gives the plain absorbed result, where flag 4 gives the full one. Both set the damage
    // to 0.
    player_->buff_flags[3] = 1;
    event_post_buff_damage(&g_combat, npc_, player_, 700, 0, 90);
    queued_event q = one();
    EXPECT_EQ(q.ev.result, RESULT_ABSORBED);
    EXPECT_EQ(q.ev.buff_damage, 0);
}

std::vector<std::pair<agent_record*, agent_record*>> g_hits_seen;
// Handlers are plain function pointers without a context argument, so the pairs go to a global
// that the test clears first.
void hit_seen(agent_record* s, agent_record* d, queued_event*) { g_hits_seen.push_back({s, d}); }
// The fraction shows that the amount is cut, not rounded: 55.7 must arrive as 55.
float removal_amount(agent_record*, agent_record*, agent_record*, uint32_t) { return 55.7f; }

TEST_F(IntakeTest, DirectHitsRunTheSkillHandlersAndReattributeSelfHits)
{
    g_hits_seen.clear();
    g_combat.skills[300].hit_fn = hit_seen;
    g_combat.skills[400].removal_fn = removal_amount;
    // A buff with a removal handler left the player 0 ms ago; npc had applied it.
    world_buff* b = buff_on(player_agent_, 400, 3, 10000);
    // The applier is read from the game buff, which is why the removal below is given its address.
    // It is remembered by instance id, 20.
    b->source = world_addr(npc_agent_);
    event_post_buff_remove(&g_combat, player_, npc_, 400, 3, REMOVE_SINGLE, world_addr(b));
    take();
    EXPECT_EQ(player_->removed_buff_id, 400u);
    EXPECT_EQ(player_->removed_buff_source, 20);

    event_post_direct_damage(&g_combat, player_, npc_, 300, 100, 0, RESULT_GLANCE);
    std::vector<seen_event> v = take();
    // One direct hit gives two events here, because the removal just before it is settled first.
    ASSERT_EQ(v.size(), 2u);
    ASSERT_EQ(g_hits_seen.size(), 1u);
    EXPECT_EQ(g_hits_seen[0].first, player_);
    // The removal's amount follows as buff damage from the buff's applier, before the hit.
    EXPECT_EQ(v[0].q.ev.src_id, rec(npc_));
    EXPECT_EQ(v[0].q.ev.dst_id, rec(npc_));
    EXPECT_EQ(v[0].q.ev.skill, 400u);
    EXPECT_EQ(v[0].q.ev.off_cycle, TICK_REMOVAL);
    EXPECT_EQ(v[0].q.ev.buff_damage, 55);
    EXPECT_EQ(v[1].q.ev.skill, 300u);
    // The remembered removal is used up by the hit, so a second hit does not pay it out again.
    EXPECT_EQ(player_->removed_buff_id, 0u);
    EXPECT_EQ(g_combat.skills[300].user_kind, world_kind_player);

    // Not past 40 ms, and not for results above 2.
    event_post_direct_damage(&g_combat, player_, npc_, 300, 100, 0, RESULT_KILL);
    EXPECT_EQ(take().size(), 1u);
    EXPECT_EQ(g_hits_seen.size(), 1u);

    // Defiance damage an agent does to itself goes to the agent it remembers.
    npc_->last_self_hit_source = 10;
    event_post_direct_damage(&g_combat, npc_, npc_, 301, 500, 0, RESULT_DEFIANCE);
    EXPECT_EQ(one().ev.src_id, rec(player_));
    event_post_direct_damage(&g_combat, player_, npc_, 301, 500, 0, RESULT_DEFIANCE);
    EXPECT_EQ(one().ev.src_id, rec(player_));
    EXPECT_EQ(npc_->last_self_hit_source, 0);
}

// ---- the hand-off ----

TEST_F(IntakeTest, WithoutAnEventThreadPostsAreFreedAndCounted)
{
    // The counter runs for the whole process, so the check uses the difference.
    LONG64 dropped = g_event_intake.dropped;
    // Two kinds of missing handle with two posts each make four drops; the event object below adds
    // the fifth.
    for (HANDLE none : {(HANDLE)NULL, INVALID_HANDLE_VALUE}) {
        g_main.thread_event = none;
        event_post_combat_tick(&g_combat, player_);
        event_post_stunbreak(&g_combat, player_, 1);
    }
    // A handle that cannot take APCs (an event object) loses the queued chain too.
    HANDLE not_a_thread = CreateEventW(NULL, TRUE, FALSE, NULL);
    g_main.thread_event = not_a_thread;
    event_post_combat_tick(&g_combat, player_);
    // The usable handle goes back before the other is closed, so no post can meet a closed handle.
    g_main.thread_event = self_;
    CloseHandle(not_a_thread);
    EXPECT_EQ(g_event_intake.dropped - dropped, 5);
    EXPECT_EQ(g_event_intake.live, 0);
    EXPECT_TRUE(take().empty());
    // The hand-off is usable again afterwards.
    event_post_combat_tick(&g_combat, player_);
    EXPECT_EQ(one().ev.statechange, SC_COMBAT_TICK);
}

TEST_F(IntakeTest, OneApcPerEventKeepsBothRoads)
{
    // In this mode each event gets its own asynchronous call in place of the shared drain. The
    // switch is global, so it is turned off before the results are checked.
    event_queue_per_event = 1;
    LONG64 wakeups = g_event_intake.wakeups;
    event_post_combat_tick(&g_combat, player_);
    queued_event* local = event_alloc();
    // Posted between two area events, to show that the roads keep their common order.
    event_queue(local, EVENT_ROAD_LOCAL);
    event_post_stunbreak(&g_combat, player_, 1);
    event_queue_per_event = 0;
    std::vector<seen_event> v = take();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].road, (uint32_t)EVENT_ROAD_AREA);
    EXPECT_EQ(v[1].road, (uint32_t)EVENT_ROAD_LOCAL);
    EXPECT_EQ(v[2].q.ev.statechange, SC_STUNBREAK);
    // The counter covers wakeups of the shared drain, which this mode bypasses.
    EXPECT_EQ(g_event_intake.wakeups, wakeups);
}

// Two game threads post; an alertable thread of the test's own drains.
struct stress_state {
    static constexpr uint32_t per_poster = 500000;
    // The next sequence number expected from each poster. Just the consumer writes these; the test
    // reads them once that thread has ended.
    std::atomic<uint32_t> next[2] = {0, 0};
    std::atomic<uint32_t> faults{0};
    std::atomic<uint32_t> processed{0};
};
stress_state* g_stress = nullptr;

void stress_process(combat_context*, queued_event* q)
{
    uint32_t poster = (uint32_t)q->ev.src_id, seq = (uint32_t)q->ev.value;
    // The poster number is tested first because it indexes the array. After a gap the expected
    // number stays put, so one lost event makes all later ones of that poster count as faults.
    if (poster > 1 || g_stress->next[poster].load(std::memory_order_relaxed) != seq)
        g_stress->faults.fetch_add(1);
    else
        g_stress->next[poster].store(seq + 1, std::memory_order_relaxed);
    g_stress->processed.fetch_add(1, std::memory_order_relaxed);
    event_free(q);
}

DWORD WINAPI event_thread_proc(void* stop)
{
    // An alertable wait also returns after running queued calls, with a different code, so the
    // loop goes back to waiting until stop itself is signalled.
    while (WaitForSingleObjectEx((HANDLE)stop, INFINITE, TRUE) != WAIT_OBJECT_0) {
    }
    // One last drain, for calls queued just before the stop was seen.
    SleepEx(0, TRUE);
    return 0;
}

struct poster_arg {
    uint32_t index;
    HANDLE go;
};

DWORD WINAPI poster_proc(void* p)
{
    auto* a = (poster_arg*)p;
    // Both threads wait for the same event, so they start together and compete for the hand-off
    // from the beginning.
    WaitForSingleObject(a->go, INFINITE);
    for (uint32_t i = 0; i < stress_state::per_poster; i++) {
        queued_event* q = event_alloc();
        q->ev.src_id = a->index;
        q->ev.value = (int32_t)i;
        q->no_stats = (uint8_t)(i & 1);
        // Events 0, 7, 14 and so on take the local road. The sequence runs across both roads, so
        // an overtaking between them counts as a fault.
        event_queue(q, (i % 7) ? EVENT_ROAD_AREA : EVENT_ROAD_LOCAL);
    }
    return 0;
}

TEST_F(IntakeTest, StressTwoPostersEveryEventOnceAndInOrder)
{
    stress_state state;
    g_stress = &state;
    g_event_processors = {stress_process, stress_process};
    // Baselines are taken before any thread starts. Heap totals and event counters have to return
    // to them, which shows that a million events left no block behind.
    heap_counters tracked = heap_stats;
    LONG64 live = g_event_intake.live, dropped = g_event_intake.dropped;
    LONG64 wakeups = g_event_intake.wakeups;

    HANDLE stop = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE go = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE consumer = CreateThread(NULL, 0, event_thread_proc, stop, 0, NULL);
    // Set before go is signalled, so the first post already has a thread to wake.
    g_main.thread_event = consumer;
    poster_arg args[2] = {{0, go}, {1, go}};
    HANDLE posters[2] = {CreateThread(NULL, 0, poster_proc, &args[0], 0, NULL),
                         CreateThread(NULL, 0, poster_proc, &args[1], 0, NULL)};
    SetEvent(go);
    WaitForMultipleObjects(2, posters, TRUE, INFINITE);
    const uint32_t total = 2 * stress_state::per_poster;
    // Waits for the count and not for the consumer, which does not end by itself. The limit of 120
    // s turns a lost event into a failed check.
    for (uint32_t waited = 0; state.processed.load() < total && waited < 120000; waited += 10) Sleep(10);
    // The posters have ended by now. The global is moved off the consumer before that thread stops
    // and its handle is closed.
    g_main.thread_event = self_;
    SetEvent(stop);
    // Once this returns, no other thread touches the state on this stack frame, and the pointer to
    // it can be cleared.
    WaitForSingleObject(consumer, INFINITE);
    for (HANDLE h : {posters[0], posters[1], consumer, stop, go}) CloseHandle(h);
    g_event_processors = {capture_area, capture_local};
    g_stress = nullptr;

    EXPECT_EQ(state.processed.load(), total);
    EXPECT_EQ(state.faults.load(), 0u);
    EXPECT_EQ(state.next[0].load(), stress_state::per_poster);
    EXPECT_EQ(state.next[1].load(), stress_state::per_poster);
    EXPECT_EQ(g_event_intake.live, live);
    EXPECT_EQ(g_event_intake.dropped, dropped);
    EXPECT_EQ(heap_stats.bytes, tracked.bytes);
    EXPECT_EQ(heap_stats.blocks, tracked.blocks);
    // At most one wakeup per event. Fewer is normal, since one drain can take several queued
    // events.
    EXPECT_LE(g_event_intake.wakeups - wakeups, (LONG64)total);
}

}  // namespace
