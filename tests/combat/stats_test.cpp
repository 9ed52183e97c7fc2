/*
 * Feeds hand-made combat events to agent_stats_add and checks the counters, direction marks,
 * timestamps and ids it leaves on an agent. Most of the behaviour is held in a table of sequences:
 * a step is either an event or a reset, event_of turns it into a queued_event, and expect_parts
 * and appended_dirs compare the outcome once the whole sequence has run. The two later tests build
 * their events by hand to look at fight activity and target ids. Everything works on the global
 * g_combat, which the fixture fills with a skill table before a test and detaches afterwards.
 */
#include <string>
#include <vector>

#include "combat/codes.h"
#include "combat/direction.h"
#include "combat/intake.h"
#include "combat/stats.h"
#include "tests/combat/combat_fixture.h"

namespace {

constexpr uint32_t cat_boon = 50, cat_condition = 60;        // the two special categories
// SetUp files skill_boon and skill_single under cat_boon, and skill_condition and skill_720 under
// cat_condition. skill_resurrect keeps the category of a default record.
constexpr uint32_t skill_boon = 740, skill_condition = 736;
constexpr uint32_t skill_resurrect = 1066, skill_single = 1122, skill_720 = 720;

// Kind bits: destination player/npc/gadget, source player/npc/gadget.
constexpr uint8_t D_PL = 1, D_NPC = 2, D_GD = 4, S_PL = 8, S_NPC = 16;

// The defaults describe a direct strike from the agent to the other side, in range and counted, so
// a table entry names only what differs. Entries use designated initializers, which must follow
// declaration order, so moving a field here breaks them.
struct ev_spec {
    uint8_t category = CAT_DIRECT_DAMAGE;
    char src = 'a', dst = 'o';    // 'a' the agent, 'o' the other side, '0' no id
    uint8_t kinds = 0;
    int32_t value = 0;
    // The table expects this part to be taken off and the rest never to go below zero. With
    // shields set, a strike of 1000 with 200 counts 800 and one of 100 with 4000 counts 0. Crowd
    // control does the same without shields: 3000 with 1000 leaves 2000, and 300 with 400 leaves
    // 0.
    uint32_t overstack = 0;
    int32_t buff_damage = 0;
    uint8_t shields = 0, result = 0, activation = 0, buff_remove = 0, iff = 1, off_cycle = 0;
    uint8_t statechange = 0;
    uint32_t skill = 1;
    // The two flags differ in what remains: an event with in_range 0 still leaves a copy in the
    // agent's events but adds nothing to the counters, while no_stats leaves neither.
    uint8_t in_range = 1, no_stats = 0;
};

// One step: an event, or a reset of the current ('c') or squad ('s') part.
struct step {
    // Ignored when reset is set.
    ev_spec e;
    char reset = 0;
};
const step reset_current = {{}, 'c'}, reset_squad = {{}, 's'};

// Holds the values expected after the last step, not the change made by one step. The three parts
// differ only where a reset came in between.
struct counter {
    // Must be below STAT_COUNT: expect_parts walks the real indexes, so a larger one would never
    // be compared and the expectation would pass unnoticed. If an index is listed twice, the last
    // entry wins.
    uint32_t idx;
    float current, squad, total;
};

struct sequence_case {
    const char* name;
    uint16_t kind;
    // The first two are set on the agent only, while instanced goes into g_combat for the duration
    // of the case.
    uint8_t in_combat, squad_member, instanced;
    uint16_t other_kind;
    std::vector<step> steps;
    std::vector<counter> counters;   // every other counter of every part stays 0
    // Its length is also a check, since a dropped event adds no character. The out of combat case
    // sends three events and expects just "0".
    std::string dirs;                // dir_primary of each appended copy, in order
};

ev_spec removal(char src, char dst, uint32_t skill, uint8_t iff, uint8_t kinds, uint8_t stacks = 1)
{
    ev_spec e;
    e.category = CAT_BUFF_REMOVE;
    e.src = src;
    e.dst = dst;
    e.skill = skill;
    e.iff = iff;
    e.kinds = kinds;
    e.buff_remove = REMOVE_ALL;
    // The stack count of a removal travels in the result field, which strikes use for outcomes
    // such as RESULT_KILL.
    e.result = stacks;
    return e;
}

const std::vector<sequence_case>& cases()
{
    // In the first case the strike puts 800 in all three parts of counter 10. The squad reset and
    // the later current reset leave it at 0, 0, 800. The 300 taken in between loses only its
    // current part, giving 0, 300, 300. The 50 on a gadget comes after both resets and stays in
    // all three. The last event adds nothing, because its buff damage of 70 has shields set.
    static const std::vector<sequence_case> k = {
        {"damage by kind into three parts", agent_kind_player, 1, 1, 0, agent_kind_character,
         {{{.kinds = D_NPC | S_PL, .value = 1000, .overstack = 200, .shields = 1}},
          reset_squad,
          {{.category = CAT_BUFF_DAMAGE, .src = 'o', .dst = 'a', .kinds = D_PL | S_NPC, .buff_damage = 300}},
          reset_current,
          {{.kinds = D_GD | S_PL, .value = 50}},
          {{.category = CAT_BUFF_DAMAGE, .kinds = D_NPC | S_PL, .buff_damage = 70, .shields = 1}}},
         {{10, 0, 0, 800}, {14, 0, 300, 300}, {11, 50, 50, 50}},
         "0100"},
        {"absorbed and over-absorbed strikes", agent_kind_player, 1, 1, 0, agent_kind_character,
         {{{.kinds = D_NPC | S_PL, .value = 400, .overstack = 400, .shields = 1}},
          {{.kinds = D_NPC | S_PL, .value = 100, .overstack = 4000, .shields = 1}}},
         {},
         "00"},
        {"outsider on an open map takes countable events only", agent_kind_player, 1, 0, 0,
         agent_kind_character,
         {{{.category = CAT_ACTIVATION, .dst = '0', .activation = ACT_START, .skill = skill_resurrect}},
          {{.category = CAT_STATECHANGE, .dst = '0', .statechange = SC_DEAD}},
          {{.category = CAT_DEFIANCE, .kinds = D_NPC | S_PL, .value = 900, .result = RESULT_DEFIANCE}},
          {{.kinds = D_PL | S_PL, .value = 100}}},
         {{9, 100, 100, 100}},
         "0"},
        {"squad member takes resurrects, states and defiance", agent_kind_player, 1, 1, 0,
         agent_kind_character,
         {{{.category = CAT_ACTIVATION, .dst = '0', .activation = ACT_START, .skill = skill_resurrect}},
          {{.category = CAT_ACTIVATION, .dst = '0', .value = 2500, .activation = ACT_FINISHED,
            .skill = skill_resurrect}},
          {{.category = CAT_ACTIVATION, .dst = '0', .value = 700, .activation = ACT_RESET,
            .skill = skill_resurrect, .in_range = 0}},
          {{.category = CAT_STATECHANGE, .dst = '0', .statechange = SC_DEAD}},
          {{.category = CAT_STATECHANGE, .dst = '0', .value = 900, .statechange = SC_STUNBREAK}},
          {{.category = CAT_DEFIANCE, .kinds = D_NPC | S_PL, .value = 900, .result = RESULT_DEFIANCE}}},
         {{STAT_RES_ACTIVATIONS, 1, 1, 1}, {STAT_RES_MS, 2500, 2500, 2500}, {18, 900, 900, 900}},
         "00000"},
        {"crowd control dealt and taken", agent_kind_player, 1, 1, 0, agent_kind_character,
         {{{.category = CAT_CROWD_CONTROL, .kinds = D_NPC | S_PL, .value = 2000, .result = RESULT_CROWD_CONTROL}},
          {{.category = CAT_CROWD_CONTROL, .src = 'o', .dst = 'a', .kinds = D_PL | S_NPC, .value = 3000,
            .overstack = 1000, .result = RESULT_CROWD_CONTROL}},
          {{.category = CAT_CROWD_CONTROL, .src = 'o', .dst = 'a', .kinds = D_PL | S_NPC, .value = 3000,
            .result = RESULT_CROWD_CONTROL, .off_cycle = 1}},
          {{.category = CAT_CROWD_CONTROL, .src = 'o', .dst = 'a', .kinds = D_PL | S_NPC, .value = 300,
            .overstack = 400, .result = RESULT_CROWD_CONTROL}}},
         {{22, 1, 1, 1}, {26, 2000, 2000, 2000}},
         "0111"},
        {"kills and downs of players count finishing hits without damage", agent_kind_player, 1, 1, 0,
         agent_kind_player,
         {{{.kinds = D_PL | S_PL, .result = RESULT_KILL}},
          {{.kinds = D_PL | S_PL, .result = RESULT_DOWN}},
          {{.kinds = D_PL | S_PL, .value = 500, .result = RESULT_KILL}}},
         {{STAT_KILLS_DEALT, 1, 1, 1}, {STAT_DOWNS_DEALT, 1, 1, 1}, {9, 500, 500, 500}},
         "000"},
        {"kills of other characters are not counted", agent_kind_player, 1, 1, 0, agent_kind_character,
         {{{.kinds = D_NPC | S_PL, .result = RESULT_KILL}}},
         {},
         "0"},
        // The agent is the remover (the removal's destination); its own kind files the count.
        {"cleanses and strips", agent_kind_character, 1, 0, 0, agent_kind_player,
         {{removal('o', 'a', skill_condition, 0, D_NPC | S_PL)},
          {removal('a', 'a', skill_condition, 0, D_NPC | S_NPC)},
          {removal('o', 'a', skill_boon, 1, D_NPC | S_PL)},
          {removal('o', 'a', skill_boon, 0, D_NPC | S_PL)},
          {removal('o', 'a', skill_condition, 1, D_NPC | S_PL)},
          {removal('o', 'a', skill_single, 1, D_NPC | S_PL, 1)},
          {removal('o', 'a', skill_single, 1, D_NPC | S_PL, 2)},
          {removal('a', 'a', skill_720, 0, D_NPC | S_NPC)},
          {removal('0', 'a', skill_boon, 1, D_NPC)},
          {removal('a', 'o', skill_boon, 1, D_PL | S_NPC)}},
         {{2, 1, 1, 1}, {1, 1, 1, 1}, {6, 2, 2, 2}},
         "0000000001"},
        {"out of combat: damage only", agent_kind_player, 0, 1, 1, agent_kind_character,
         {{{.category = CAT_CROWD_CONTROL, .kinds = D_NPC | S_PL, .value = 2000, .result = RESULT_CROWD_CONTROL}},
          {removal('o', 'a', skill_boon, 1, D_PL | S_NPC)},
          {{.kinds = D_NPC | S_PL, .value = 100}}},
         {{10, 100, 100, 100}},
         "0"},
        {"gadgets take everything out of combat", agent_kind_gadget, 0, 0, 1, agent_kind_character,
         {{{.category = CAT_CROWD_CONTROL, .kinds = D_NPC | 32, .value = 2000, .result = RESULT_CROWD_CONTROL}},
          {{.kinds = D_NPC | 32, .value = 100}}},
         {{22, 1, 1, 1}, {10, 100, 100, 100}},
         "00"},
        {"out of range is kept but not summed; no_stats is dropped", agent_kind_player, 1, 1, 0,
         agent_kind_character,
         {{{.kinds = D_NPC | S_PL, .value = 100, .in_range = 0}},
          {{.kinds = D_NPC | S_PL, .value = 100, .no_stats = 1}}},
         {},
         "0"},
    };
    return k;
}

class StatsTest : public CombatTest {
protected:
    // g_combat.skills points into this buffer, so it must not be resized while a test runs.
    std::vector<skill_record> skills_;

    void SetUp() override
    {
        CombatTest::SetUp();
        // Has to reach past the highest skill id used here, 1122, as ids serve directly as
        // indexes.
        skills_.assign(2000, skill_record{});
        for (uint32_t i = 0; i < skills_.size(); i++) skills_[i].id = i;
        skills_[skill_boon].category = cat_boon;
        skills_[skill_single].category = cat_boon;
        skills_[skill_condition].category = cat_condition;
        skills_[skill_720].category = cat_condition;
        g_combat.skills = skills_.data();
        g_combat.skill_count = (uint32_t)skills_.size();
        g_combat.categories[0] = cat_boon;
        g_combat.categories[2] = cat_condition;
        // Code 0 is flagged too, and it is what every event carries that leaves statechange at its
        // default.
        for (uint8_t code : {0, 1, 2, 3, 4, 5, 11, 18, 27, 28, 48}) g_combat.kept_statechanges[code] = 1;
    }

    void TearDown() override
    {
        // g_combat outlives the fixture, so the pointer is cleared before skills_ is destroyed and
        // would dangle.
        g_combat.skills = nullptr;
        g_combat.skill_count = 0;
        CombatTest::TearDown();
    }

    queued_event event_of(const ev_spec& s, const agent_record* a, const agent_record* o, uint64_t time)
    {
        // Any letter other than 'a' or 'o' gives id 0, which is how '0' stands for a missing side.
        auto id = [&](char side) -> uint64_t { return side == 'a' ? a->unique_id : side == 'o' ? o->unique_id : 0; };
        // Fields not copied below start at zero, among them dst_marked and dir_primary. A '1' in
        // an expected direction string can therefore only come from agent_stats_add.
        queued_event q = {};
        q.ev.time = time;
        q.ev.src_id = id(s.src);
        q.ev.dst_id = id(s.dst);
        q.ev.value = s.value;
        q.ev.buff_damage = s.buff_damage;
        q.ev.overstack = s.overstack;
        q.ev.skill = s.skill;
        q.ev.iff = s.iff;
        q.ev.result = s.result;
        q.ev.activation = s.activation;
        q.ev.buff_remove = s.buff_remove;
        q.ev.statechange = s.statechange;
        q.ev.shields = s.shields;
        q.ev.off_cycle = s.off_cycle;
        // Relies on the category codes from CAT_BUFF_REMOVE to CAT_BUFF_DAMAGE being contiguous,
        // both ends included. A new category placed between them would be sent as a buff event.
        q.ev.buff = (s.category >= CAT_BUFF_REMOVE && s.category <= CAT_BUFF_DAMAGE) ? 1 : 0;
        q.category = s.category;
        q.kind_mask = s.kinds;
        q.in_range = s.in_range;
        q.no_stats = s.no_stats;
        return q;
    }
};

// Goes through every counter, not just the listed ones, so an event that also lands in a wrong
// counter fails the case. Floats are compared exactly, which works because the expected values are
// small whole numbers.
void expect_parts(const stat_block& s, const std::vector<counter>& expected)
{
    for (uint32_t i = 0; i < STAT_COUNT; i++) {
        counter want = {i, 0, 0, 0};
        for (const counter& c : expected)
            if (c.idx == i) want = c;
        EXPECT_EQ(s.current[i], want.current) << "current " << i;
        EXPECT_EQ(s.squad[i], want.squad) << "squad " << i;
        EXPECT_EQ(s.total[i], want.total) << "total " << i;
    }
}

// Writes one digit per stored copy, which is readable only while dir_primary stays below 10. The
// expected strings assume that the pool is walked in the order of appending.
std::string appended_dirs(agent_record* a)
{
    std::string dirs;
    pool_iterator it;
    for (void* s = pool_iter_first(a->events, &it); s; s = pool_iter_next(a->events, &it))
        dirs += (char)('0' + ((queued_event*)s)->dir_primary);
    return dirs;
}

TEST_F(StatsTest, SequencesGiveExactCountersAndDirections)
{
    // Runs on across cases, so agents never share an id: the first case uses 10 and 11, the second
    // 12 and 13.
    uint16_t next_id = 10;
    for (const sequence_case& c : cases()) {
        SCOPED_TRACE(c.name);
        agent_record* a = add(next_id++, c.kind);
        agent_record* o = add(next_id++, c.other_kind);
        a->in_combat = c.in_combat;
        a->squad_member = c.squad_member;
        // Set for each case, because SetUp runs once for the whole table and the value of the
        // previous case would otherwise remain.
        g_combat.map_is_instanced = c.instanced;
        uint64_t t = 1000;
        for (const step& s : c.steps) {
            if (s.reset == 'c') stats_clear_current(&a->stats);
            if (s.reset == 's') stats_clear_squad_part(&a->stats);
            if (s.reset) continue;
            // Only events advance the time. The first one is stamped 1010, and resets leave the
            // clock alone.
            queued_event q = event_of(s.e, a, o, t += 10);
            // The subject of a removal is its destination.
            agent_record* subject = q.category == CAT_BUFF_REMOVE ? (s.e.dst == 'a' ? a : o) : (s.e.src == 'a' ? a : o);
            // The other side is passed even when the event has no id for it. The expected
            // directions follow the subject: '0' when it is the agent under test, '1' when it is
            // the other one.
            agent_stats_add(a, &q, subject, subject == a ? o : a);
        }
        expect_parts(a->stats, c.counters);
        EXPECT_EQ(appended_dirs(a), c.dirs);
        remove(a);
        remove(o);
    }
}

TEST_F(StatsTest, DamageMarksTheFightActivityAndLastHits)
{
    agent_record* a = add(10, agent_kind_player);
    agent_record* npc = add(11, agent_kind_character);
    a->in_combat = 1;
    a->squad_member = 1;
    // Backdated by five seconds so that the duration check below has a known lower bound. The
    // clock may advance during the test, hence at least 5000 and not exactly that.
    a->combat_enter_ms = clock_now_ms() - 5000;
    g_combat.squad_fight_start_ms = 1;

    queued_event in = event_of({.src = 'o', .dst = 'a', .kinds = D_PL | S_NPC, .value = 10}, a, npc, 777);
    agent_stats_add(a, &in, npc, a);
    EXPECT_EQ(a->last_hit_npc_ms, 777u) << "hit by an npc";
    EXPECT_EQ(a->last_hit_player_ms, 0u);
    EXPECT_EQ(a->fight_hit_squad, 0) << "the subject is not a player";

    // The kind bits say gadget although the record passed is a character, so the check on
    // last_hit_gadget_ms shows that the bits decide which timestamp is written.
    queued_event out = event_of({.kinds = D_GD | S_PL, .value = 10}, a, npc, 888);
    agent_stats_add(a, &out, a, npc);
    EXPECT_EQ(a->last_hit_gadget_ms, 888u) << "hit a gadget";
    EXPECT_EQ(a->fight_hit_squad, 1);
    EXPECT_EQ(g_combat.squad_hit_target, 1);
    EXPECT_GE(a->combat_duration_ms, 5000u);
    // Compares two stored values, so it does not depend on when the clock was read.
    EXPECT_EQ(g_combat.squad_last_activity_ms, a->last_activity_ms);

    // In World versus World only hits between players mark the fight.
    agent_record* b = add(12, agent_kind_player);
    // A fresh agent is needed, as the first one already has fight_hit_squad set.
    b->in_combat = 1;
    g_combat.map_is_wvw = 1;
    queued_event wvw = event_of({.kinds = D_NPC | S_PL, .value = 10}, b, npc, 999);
    agent_stats_add(b, &wvw, b, npc);
    EXPECT_EQ(b->fight_hit_squad, 0);
    EXPECT_EQ(b->last_hit_npc_ms, 999u);
}

TEST_F(StatsTest, MarkedSidesShareTheTargetIdInTheCopyOnly)
{
    agent_record* a = add(10, agent_kind_player);
    agent_record* boss = add(11, agent_kind_character);
    a->in_combat = 1;
    a->squad_member = 1;
    queued_event q = event_of({.kinds = D_NPC | S_PL, .value = 10}, a, boss, 50);
    q.dst_marked = 1;

    agent_stats_add(a, &q, a, boss);   // no fight runs: ids kept
    g_combat.squad_fight_start_ms = 1;
    g_combat.target_id = 0;
    agent_stats_add(a, &q, a, boss);   // no target yet: ids kept
    g_combat.target_id = 9999;
    agent_stats_add(a, &q, a, boss);
    // The same event is passed three times, so an id left swapped by one call would leak into the
    // next.
    EXPECT_EQ(q.ev.dst_id, boss->unique_id) << "the processor's event is restored";
    std::vector<uint64_t> dsts;
    pool_iterator it;
    for (void* s = pool_iter_first(a->events, &it); s; s = pool_iter_next(a->events, &it))
        dsts.push_back(((queued_event*)s)->ev.dst_id);
    // One copy per call, in order: only the third was made with both a running fight and a target
    // id.
    EXPECT_EQ(dsts, (std::vector<uint64_t>{boss->unique_id, boss->unique_id, 9999}));
    EXPECT_EQ(a->last_event_ms, 50u);
    // Three calls of 10 each: swapping the id does not change what is summed.
    EXPECT_EQ(a->damage_dealt_total, 30.0f);
}

}  // namespace
