/*
 * Runs the buff visitors against buffs built in a test world and checks what they put into pools,
 * counters, arrays and posted events. Some tests hand a visitor one buff address directly, others
 * let agent_buff_iterate walk the agent's whole bar. The formula, estimate and on-hit value calls
 * go to stubs that record their arguments, so a test can check both the outcome and the route to
 * it. SetUp clears the recorded calls and events, because they live in globals shared by the
 * tests. The last test installs the visitors into the real link tables and goes through an intake
 * call instead.
 */
#include <string.h>

#include "combat/codes.h"
#include "combat/refresh.h"
#include "combat/sim.h"
#include "combat/visitors.h"
#include "tests/combat/skill_table.h"
#include "tests/world/visitor.h"

namespace {

// Fields stand in the parameter order of fixed_estimate, because the push_back there fills them by
// position.
struct estimate_call {
    uint32_t skill, duration;
    agent_record *source, *destination;
    int32_t instant;
    uint32_t moving;
};
std::vector<estimate_call> g_estimate_calls;
// SetUp does not reset this, so a test that depends on the estimate has to set it first.
float g_estimate = 0.0f;

float fixed_estimate(uint32_t skill, uint32_t duration, agent_record* source, agent_record* destination,
                     int32_t instant, uint32_t moving)
{
    g_estimate_calls.push_back({skill, duration, source, destination, instant, moving});
    return g_estimate;
}

// Filled by position from fixed_value, so its field order must follow that parameter list.
struct value_call {
    agent_record *applier, *carrier, *target;
    uint32_t skill;
};
std::vector<value_call> g_value_calls;
float g_value = 0.0f;

float fixed_value(agent_record* applier, agent_record* carrier, agent_record* target, uint32_t skill)
{
    g_value_calls.push_back({applier, carrier, target, skill});
    return g_value;
}

class VisitorTest : public SkillTableTest {
protected:
    buffvisit_links saved_ = {};
    world_agent* game_ = nullptr;
    world_agent* source_game_ = nullptr;
    agent_record* agent_ = nullptr;
    agent_record* source_ = nullptr;

    void SetUp() override
    {
        SkillTableTest::SetUp();
        // Saved only after the base SetUp has run, and put back before the base TearDown, so the
        // two fixtures undo their changes in reverse order.
        saved_ = g_buffvisit_links;
        g_buffvisit_links = {record_formula, fixed_estimate};
        g_intake_links.skill_ticks = world_skill_ticks;
        g_estimate_calls.clear();
        g_value_calls.clear();
        // The carrier is a plain character and the applier a player; the attributes test needs
        // both kinds, since a player carrier is treated differently.
        agent_ = add(10, agent_kind_character, &game_);
        source_ = add(11, agent_kind_player, &source_game_);
        posted_capture::reset();   // the binds' own statechanges
    }

    void TearDown() override
    {
        g_buffvisit_links = saved_;
        SkillTableTest::TearDown();
    }

    // A buff on the agent's bar applied by the source agent, inactive buffs keep their
    // full duration as remaining time.
    world_buff* buff(uint32_t skill, uint32_t instance, uint32_t duration, uint16_t active, uint32_t carry = 0)
    {
        world_buff* b = world_add_buff(world_buffbar_of(game_), skill, instance, duration, 1, active);
        // The applier is always the source agent here; a test that wants a buff without one
        // overwrites the field with 0.
        b->source = world_addr(source_game_);
        b->carry = carry;
        return b;
    }
    // Visitors take the buff as a 64-bit address, which lets the tests also pass 0 or an address
    // that cannot be read.
    static uint64_t at(const world_buff* b) { return world_addr(b); }
};

// Each visit takes up to 1000 from the carry and queues it as the tick value: 2500 gives 1000,
// 1000 and 500. An emptied carry still queues an event, with value 0.
TEST_F(VisitorTest, TicksTurnTheCarryIntoSecondsOfAtMostOneSecond)
{
    world_buff* b = buff(40, 1, 2500, 1, 2500);
    world_buff* off = buff(41, 2, 2500, 0, 2500);
    slot_pool* pool = combat_pool_new(16, sizeof(queued_event));
    std::vector<int32_t> ticks;
    for (int second = 0; second < 5; second++) {
        buffvisit_tick(agent_, at(b), pool);
        buffvisit_tick(agent_, at(off), pool);
        ASSERT_EQ(pool_count(pool), 1u) << "one tick a second, none for the inactive buff";
        queued_event q;
        pool_iterator it;
        pool_lock(pool);
        // Copied out under the lock, so the checks below can run after the pool is unlocked.
        q = *(queued_event*)pool_iter_first(pool, &it);
        pool_unlock(pool);
        EXPECT_EQ(q.ev.src_id, id_of(source_)) << "from the tracked applier";
        EXPECT_EQ(q.ev.dst_id, id_of(agent_));
        EXPECT_EQ(q.ev.skill, 40u);
        ticks.push_back(q.ev.value);
        // Emptied each round, so that the count of 1 above always refers to the current second.
        pool_clear(pool);
    }
    EXPECT_EQ(ticks, (std::vector<int32_t>{1000, 1000, 500, 0, 0}));
    EXPECT_EQ(off->carry, 2500u);

    // A carry that cannot be written back ticks nothing; beyond the table is skill 0.
    auto* page = (world_buff*)VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    *page = *b;
    // Written while the page is still writable. After the protection change the visitor can read
    // 800 but cannot store what is left, and a tick queued anyway would be repeated from the same
    // carry on the next visit.
    page->carry = 800;
    DWORD old;
    VirtualProtect(page, 4096, PAGE_READONLY, &old);
    buffvisit_tick(agent_, at(page), pool);
    EXPECT_EQ(pool_count(pool), 0u) << "a read-only carry";
    VirtualFree(page, 0, MEM_RELEASE);
    b->skill = 5000;
    // Less than one second, so the whole 300 becomes the tick value.
    b->carry = 300;
    b->source = 0;
    buffvisit_tick(agent_, at(b), pool);
    ASSERT_EQ(pool_count(pool), 1u);
    pool_iterator it;
    pool_lock(pool);
    auto* q = (queued_event*)pool_iter_first(pool, &it);
    EXPECT_EQ(q->ev.skill, 0u);
    EXPECT_EQ(q->ev.value, 300);
    EXPECT_EQ(q->ev.src_id, id_of(sentinel())) << "no applier: the sentinel";
    pool_unlock(pool);
    pool_destroy_free(pool);
}

// Own instance 1 has a carry of 700 and the buff of skill 51 has 10, both lower than the expected
// result, so counting either by mistake would change the minimum. The stacks left hold 4000 and
// 1500, which gives a count of 2 and a shortest carry of 1500; the inactive one counts too.
TEST_F(VisitorTest, StackCountSkipsTheAppliedStackAndOtherSkills)
{
    world_buff* own = buff(50, 1, 9000, 1, 700);
    world_buff* a = buff(50, 2, 9000, 1, 4000);
    world_buff* b = buff(50, 3, 9000, 0, 1500);
    world_buff* other = buff(51, 4, 9000, 1, 10);
    buff_stack_count count = {};
    count.match_skill = 50;
    count.own_instance = 1;
    // The minimum starts at the largest signed 32-bit value, so the first matching stack with a
    // smaller carry replaces it.
    count.shortest_carry = 0x7FFFFFFF;
    for (world_buff* x : {own, a, b, other}) buffvisit_count_stacks(agent_, at(x), &count);
    EXPECT_EQ(count.stack_count, 2u);
    EXPECT_EQ(count.shortest_carry, 1500u);

    buff_stack_count none = {};
    none.match_skill = 50;
    none.own_instance = 1;
    none.shortest_carry = 0x7FFFFFFF;
    for (world_buff* x : {own, other}) buffvisit_count_stacks(agent_, at(x), &none);
    EXPECT_EQ(none.stack_count, 0u);
    EXPECT_EQ(none.shortest_carry, 0x7FFFFFFFu) << "no other stack of the skill";
}

TEST_F(VisitorTest, InitialPostsEveryBuffActiveOrNot)
{
    buff(60, 7, 3000, 1, 0)->duration = 0x7FFFFFFF;
    buff(61, 8, 2000, 0);
    // The context is a plain number cast to a pointer, not an address to read from. With 2, the
    // posted events must come out with no_stats set.
    agent_buff_iterate(agent_, buffvisit_initial, (void*)(uintptr_t)2);
    std::vector<queued_event> got = posted();
    ASSERT_EQ(got.size(), 2u);
    const uint32_t skill[2] = {60, 61}, instance[2] = {7, 8};
    const int32_t value[2] = {0x7FFFFFFF, 2000};
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(got[i].ev.statechange, SC_BUFF_INITIAL);
        EXPECT_EQ(got[i].ev.skill, skill[i]);
        EXPECT_EQ(got[i].ev.extra, instance[i]);
        EXPECT_EQ(got[i].ev.value, value[i]) << "the remaining time";
        EXPECT_EQ(got[i].ev.shields, i == 0 ? 1 : 0) << "the active flag";
        EXPECT_EQ(got[i].ev.src_id, id_of(source_));
        EXPECT_EQ(got[i].ev.dst_id, id_of(agent_));
        EXPECT_EQ(got[i].no_stats, 1) << "squad fight start";
    }
}

// The three stacks of skill 70 add up to 1000 + 3000 + 2000 = 6000 with a longest of 3000. The
// same walk collects flags from the buffs of other skills, so what remains on the agent after the
// removal decides them.
TEST_F(VisitorTest, RemovalRecountPostsEachStackAndFlagsOnlyTheOthers)
{
    skills_[70].parse_flags[0] = 1;   // would raise flag 0, but is the removed skill
    skills_[71].special_a = 1;
    buff(70, 1, 1000, 0);
    buff(70, 2, 3000, 0);
    buff(70, 3, 2000, 0);
    buff(71, 4, 5000, 1);
    buff_removal_recount recount = {};
    recount.match_skill = 70;
    agent_buff_iterate(agent_, buffvisit_removal_recount, &recount);
    EXPECT_EQ(recount.removed_count, 3);
    EXPECT_EQ(recount.removed_total, 6000u);
    EXPECT_EQ(recount.removed_longest, 3000u);
    // The whole array is compared, so a flag raised in a wrong slot fails as well as a missing
    // one.
    uint8_t want[11] = {};
    want[3] = 1;
    EXPECT_EQ(memcmp(recount.flags, want, sizeof want), 0) << "flag 0 ignored, flag 3 from 71";

    std::vector<queued_event> got = posted();
    ASSERT_EQ(got.size(), 3u);
    for (uint32_t i = 0; i < 3; i++) {
        EXPECT_EQ(got[i].ev.buff_remove, REMOVE_SINGLE_OF_ALL);
        EXPECT_EQ(got[i].ev.skill, 70u);
        // The instances were added as 1, 2 and 3, so this also fixes that the events follow the
        // order of the bar.
        EXPECT_EQ(got[i].ev.extra, i + 1);
        EXPECT_EQ(got[i].ev.src_id, id_of(agent_));
        EXPECT_EQ(got[i].ev.dst_id, id_of(source_)) << "removed by its applier";
    }

    // Infinite stacks: the total stops at the largest duration.
    buff_removal_recount two = {};
    two.match_skill = 72;
    // Two such durations add up to 0xFFFFFFFE, which would turn negative in a signed event value;
    // the total has to stay at 0x7FFFFFFF.
    buff(72, 5, 0x7FFFFFFF, 0);
    buff(72, 6, 0x7FFFFFFF, 0);
    agent_buff_iterate(agent_, buffvisit_removal_recount, &two);
    EXPECT_EQ(two.removed_count, 2);
    EXPECT_EQ(two.removed_total, 0x7FFFFFFFu);
}

// Two outputs with different rules: the pool receives the flagged active buff on every pass, while
// the hit is posted once per value of message_counter. The agent remembers the last counter in
// message_seen, and that is how the second pass knows to stay quiet.
TEST_F(VisitorTest, SnapshotQueuesFlaggedBuffsAndOneHitPerMessage)
{
    skills_[80].parse_flags[4] = 1;
    buff(80, 1, 9000, 1);
    buff(80, 2, 9000, 0);
    buff(81, 3, 9000, 1);
    // The posted hit carries this skill and not the buff's own 80.
    agent_->activation_pseudo_skill = 900;
    g_combat.message_counter = 5;
    slot_pool* pool = combat_pool_new(16, sizeof(queued_event));

    agent_buff_iterate(agent_, buffvisit_snapshot, pool);
    agent_buff_iterate(agent_, buffvisit_snapshot, pool);   // the same game message
    EXPECT_EQ(pool_count(pool), 2u) << "the active flagged buff, once per snapshot";
    std::vector<queued_event> got = posted();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ev.result, RESULT_SNAPSHOT);
    EXPECT_EQ(got[0].ev.skill, 900u);
    EXPECT_EQ(got[0].ev.value, 1);
    EXPECT_EQ(got[0].ev.src_id, id_of(source_));
    EXPECT_EQ(got[0].ev.dst_id, id_of(agent_));
    EXPECT_EQ(agent_->message_seen, 5);

    g_combat.message_counter = 6;
    agent_buff_iterate(agent_, buffvisit_snapshot, pool);
    // Nothing resets the posted events in this test, so 2 means the earlier hit plus one new one.
    EXPECT_EQ(posted().size(), 2u) << "the next message gets its own";

    agent_->master = source_;   // a minion never gets one
    g_combat.message_counter = 7;
    agent_buff_iterate(agent_, buffvisit_snapshot, pool);
    EXPECT_EQ(posted().size(), 2u);
    // One entry for each of the four passes: neither the repeated message nor the master holds
    // back the pool entry, only the hit.
    EXPECT_EQ(pool_count(pool), 4u);
    agent_->master = sentinel();
    pool_destroy_free(pool);
}

// The two directions are triggered differently: an incoming hit needs parse flag 5 and takes its
// damage from the estimate, an outgoing hit needs an on-hit value function and takes what that
// returns.
TEST_F(VisitorTest, HitsPostTheBuffDamageOfActiveBuffs)
{
    world_agent* hitter_game = nullptr;
    agent_record* hitter = add(12, agent_kind_player, &hitter_game);
    // Drops whatever adding the hitter posted, so the counts below start from zero.
    posted_capture::reset();
    skills_[90].parse_flags[5] = 1;
    skills_[91].on_hit_value_fn = fixed_value;
    world_buff* in = buff(90, 1, 9000, 1);
    world_buff* out = buff(91, 2, 9000, 1);
    buff_hit_context ctx = {hitter, nullptr};

    // Estimates: rounded half away from zero; 0 posts nothing, -1 is dropped by the poster.
    struct { float estimate; int32_t posted; } cases[] = {{12.5f, 13}, {-2.5f, -3}, {0.4f, 0}, {-1.0f, 0}};
    for (auto& c : cases) {
        g_estimate = c.estimate;
        buffvisit_incoming_hit(agent_, at(in), &ctx);
        std::vector<queued_event> got = posted();
        ASSERT_EQ(got.size(), c.posted ? 1u : 0u) << c.estimate;
        // A case with nothing posted has no got[0] to look at.
        if (!c.posted) continue;
        EXPECT_EQ(got[0].ev.buff_damage, c.posted);
        EXPECT_EQ(got[0].ev.off_cycle, TICK_INCOMING_HIT);
        EXPECT_EQ(got[0].ev.src_id, id_of(agent_)) << "from the agent hit";
        EXPECT_EQ(got[0].ev.dst_id, id_of(hitter)) << "to the hitter";
        posted_capture::reset();
    }
    ASSERT_FALSE(g_estimate_calls.empty());
    EXPECT_EQ(g_estimate_calls[0].skill, 90u);
    EXPECT_EQ(g_estimate_calls[0].duration, 0u);
    // The estimate is made for the buff's applier, although the posted event names the carrier as
    // its source.
    EXPECT_EQ(g_estimate_calls[0].source, source_);
    EXPECT_EQ(g_estimate_calls[0].destination, hitter);
    EXPECT_EQ(g_estimate_calls[0].instant, 4);
    EXPECT_EQ(g_estimate_calls[0].moving, 0u);

    // On-hit values truncate towards zero; the hitter's buffs hit the other agent.
    struct { float value; int32_t posted; } values[] = {{7.9f, 7}, {-3.7f, -3}, {0.0f, 0}};
    // Unlike the estimates above, 7.9 becomes 7 and not 8, and -3.7 becomes -3. Only an exact 0
    // posts nothing.
    for (auto& v : values) {
        g_value = v.value;
        buffvisit_outgoing_hit(agent_, at(out), &ctx);
        std::vector<queued_event> got = posted();
        ASSERT_EQ(got.size(), v.value != 0.0f ? 1u : 0u) << v.value;
        if (got.empty()) continue;
        EXPECT_EQ(got[0].ev.buff_damage, v.posted);
        EXPECT_EQ(got[0].ev.off_cycle, TICK_OUTGOING_HIT);
        EXPECT_EQ(got[0].ev.src_id, id_of(agent_));
        EXPECT_EQ(got[0].ev.dst_id, id_of(hitter));
        posted_capture::reset();
    }
    ASSERT_FALSE(g_value_calls.empty());
    EXPECT_EQ(g_value_calls[0].applier, source_);
    EXPECT_EQ(g_value_calls[0].carrier, agent_);
    EXPECT_EQ(g_value_calls[0].target, hitter);
    EXPECT_EQ(g_value_calls[0].skill, 91u);

    // Inactive buffs, or buffs without the flag or value, deal nothing.
    size_t estimates = g_estimate_calls.size(), values_seen = g_value_calls.size();
    // 50 is neither 0 nor -1, so a call that slipped through would show up as a posted event.
    g_estimate = 50.0f;
    g_value = 50.0f;
    in->active = out->active = 0;
    buffvisit_incoming_hit(agent_, at(in), &ctx);
    buffvisit_outgoing_hit(agent_, at(out), &ctx);
    in->active = out->active = 1;
    // The buffs are swapped: out has no parse flag 5 and in has no value function, so being active
    // is not enough for either visitor.
    buffvisit_incoming_hit(agent_, at(out), &ctx);
    buffvisit_outgoing_hit(agent_, at(in), &ctx);
    EXPECT_TRUE(posted().empty());
    EXPECT_EQ(g_estimate_calls.size(), estimates);
    EXPECT_EQ(g_value_calls.size(), values_seen);
}

// The visitor loads the content of the skill record from the buff's definition, then runs the
// formula unless the buff is inactive, the record is marked to be skipped, or the carrier is a
// player or owned by one and the skill has no linked effect.
TEST_F(VisitorTest, AttributesApplyTheDefinitionsRecordUnlessSkippedOrOwnedByAPlayer)
{
    world_agent* pet_game = nullptr;
    agent_record* pet = add(13, agent_kind_character, &pet_game);
    world_skill_def* def = world_skill_def_add(300);
    world_buff* b = world_buff_from(buff(300, 1, 9000, 1), world_addr(source_game_), def);
    float inc[agent_attribute_count] = {};

    buffvisit_attributes(agent_, at(b), inc);
    ASSERT_EQ(formula_calls().size(), 1u);
    EXPECT_EQ(formula_calls()[0].skill, 300u);
    // The caller's array is handed on as it is, so the formula adds straight into it.
    EXPECT_EQ(formula_calls()[0].attrs, inc);
    EXPECT_EQ(formula_calls()[0].agent, agent_);
    EXPECT_EQ(formula_calls()[0].selector, world_addr(source_game_)) << "the applier's game agent";
    EXPECT_EQ(skills_[300].content, world_addr(def)) << "the game's definition loaded";

    // Cases: (carrier, linked effect, skip, active) -> applied.
    struct { agent_record* carrier; uint8_t linked, skip; uint16_t active; bool applied; } cases[] = {
        {agent_, 0, 0, 0, false},    // inactive
        {agent_, 0, 1, 1, false},    // a trait's effect
        {source_, 0, 0, 1, false},   // a player without linked effect
        {source_, 1, 0, 1, true},
        {pet, 0, 0, 1, false},       // owned by a player
        {pet, 1, 0, 1, true},
    };
    // Makes the pet player-owned for the last two rows; its own kind stays a plain character.
    pet->master = source_;
    for (auto& c : cases) {
        formula_calls().clear();
        skills_[300].has_linked_effect = c.linked;
        skills_[300].visit_skip = c.skip;
        b->active = c.active;
        // The carrier comes from the argument, so one buff on the agent's bar serves for all three
        // carriers.
        buffvisit_attributes(c.carrier, at(b), inc);
        EXPECT_EQ(formula_calls().size(), c.applied ? 1u : 0u)
            << "kind " << c.carrier->kind << " linked " << (int)c.linked << " skip " << (int)c.skip;
    }
    pet->master = sentinel();

    // No definition, or one beyond the table: skill 0 takes no content of another.
    formula_calls().clear();
    // Active, so that only the missing definition can keep the formula from running.
    b->active = 1;
    world_buff_set_definition(b, 0);
    buffvisit_attributes(agent_, at(b), inc);
    EXPECT_TRUE(formula_calls().empty());
    world_buff_set_definition(b, world_addr(world_skill_def_add(5000)));
    buffvisit_attributes(agent_, at(b), inc);
    // Skill 5000 falls back to record 0, which other ids beyond the table share. Storing this
    // definition there would give them its content too.
    EXPECT_EQ(skills_[0].content, 0u);
}

// The marked buff is inactive and still raises the flag, and a plain buff visited after it leaves
// the flag set, so the order of buffs on the bar does not matter.
TEST_F(VisitorTest, SpecialAFlagIsRaisedNeverCleared)
{
    skills_[20].special_a = 1;
    world_buff* plain = buff(21, 1, 9000, 1);
    world_buff* marked = buff(20, 2, 9000, 0);
    uint32_t flag = 0;
    buffvisit_special_a(agent_, at(plain), &flag);
    EXPECT_EQ(flag, 0u);
    buffvisit_special_a(agent_, at(marked), &flag);
    buffvisit_special_a(agent_, at(plain), &flag);
    EXPECT_EQ(flag, 1u);
}

TEST_F(VisitorTest, NullAndUnreadableBuffsChangeNothing)
{
    // Record 0 gets every trigger the visitors look for, because a buff that cannot be read counts
    // as skill 0. What keeps the result empty must then be the inactive state and not a harmless
    // record.
    skills_[0].parse_flags[4] = skills_[0].parse_flags[5] = 1;
    skills_[0].on_hit_value_fn = fixed_value;
    skills_[0].special_a = 1;
    g_estimate = 9.0f;
    g_value = 9.0f;
    g_combat.message_counter = 3;
    slot_pool* pool = combat_pool_new(16, sizeof(queued_event));
    buff_hit_context hit = {source_, nullptr};
    for (uint64_t b : {(uint64_t)0, world_addr(world_noaccess())}) {
        buff_stack_count count = {};
        // Not 0, otherwise the unreadable buff would match as a stack of the skill being counted.
        count.match_skill = 1;
        count.shortest_carry = 0x7FFFFFFF;
        buff_removal_recount recount = {};
        recount.match_skill = 1;
        float inc[agent_attribute_count] = {};
        uint32_t flag = 0;
        buffvisit_tick(agent_, b, pool);
        buffvisit_count_stacks(agent_, b, &count);
        buffvisit_snapshot(agent_, b, pool);
        buffvisit_incoming_hit(agent_, b, &hit);
        buffvisit_outgoing_hit(agent_, b, &hit);
        buffvisit_attributes(agent_, b, inc);
        buffvisit_removal_recount(agent_, b, &recount);
        buffvisit_special_a(agent_, b, &flag);   // skill 0's record: its flag
        EXPECT_EQ(count.stack_count, 0u);
        EXPECT_EQ(recount.removed_count, 0);
        // This visitor does not ask whether the buff is active, so the flag of record 0 goes
        // through.
        EXPECT_EQ(recount.flags[3], 1) << "the record of skill 0 raised its flag";
        for (float v : inc) EXPECT_EQ(v, 0.0f);
    }
    EXPECT_EQ(pool_count(pool), 0u) << "inactive: no ticks";
    EXPECT_TRUE(posted().empty());
    EXPECT_TRUE(formula_calls().empty());
    pool_destroy_free(pool);
}

TEST_F(VisitorTest, InstalledVisitorsDriveTheIntakeAndTheSimulation)
{
    // The install call writes into these two global tables, which the fixture does not save.
    sim_links sim_saved = g_sim_links;
    refresh_links refresh_saved = g_refresh_links;
    buffvisit_install();
    EXPECT_EQ(g_sim_links.buffvisit_tick, buffvisit_tick);
    EXPECT_EQ(g_sim_links.buffvisit_attributes, buffvisit_attributes);
    EXPECT_EQ(g_refresh_links.buffvisit_special_a, buffvisit_special_a);

    // Removing all stacks: one removal per stack and the summary with the count.
    buff(70, 1, 1000, 0);
    buff(70, 2, 3000, 0);
    event_post_buff_remove(&g_combat, agent_, sentinel(), 70, 0, REMOVE_ALL, 0);
    std::vector<queued_event> got = posted();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].ev.buff_remove, REMOVE_SINGLE_OF_ALL);
    EXPECT_EQ(got[1].ev.buff_remove, REMOVE_SINGLE_OF_ALL);
    EXPECT_EQ(got[2].ev.buff_remove, REMOVE_ALL);
    EXPECT_EQ(got[2].ev.result, 2);
    // The summary adds up both stacks, 1000 + 3000, and its result field holds their number.
    EXPECT_EQ(got[2].ev.value, 4000);

    g_sim_links = sim_saved;
    g_refresh_links = refresh_saved;
}

}  // namespace
