/*
 * Checks the per-tick work on an agent: summing buff ticks, cast progress, cooldowns, the buff
 * simulation and the attribute computation. The g_sim_links entries are replaced by small stubs
 * that record their calls or add round numbers, so expected results can be worked out by hand.
 * SimTest swaps in a clock that stands still, and set_game_tick decides which game tick the code
 * sees. Summed buff damage leaves as posted events, which a test reads through posted() after
 * deliver().
 */
#include <string.h>

#include <map>
#include <vector>

#include "combat/codes.h"
#include "combat/intake.h"
#include "combat/sim.h"
#include "host/clock.h"
#include "tests/combat/combat_fixture.h"
#include "tests/combat/posted_capture.h"
#include "tests/world/visitor.h"

namespace {

// No test moves this clock. Passing time is made by setting a new game tick or by shifting stored
// times back.
uint32_t g_fake_ms = 100000;
uint32_t fake_ms() { return g_fake_ms; }

// Every estimate call: skill, value, instant, moving.
struct estimate_call {
    uint32_t skill, value;
    int32_t instant;
    uint32_t moving;
};
// Filled by the estimate stubs in call order and emptied in SetUp, so a test can look at a call by
// its index.
std::vector<estimate_call> g_estimates;

// One hundredth of the value, so a tick of 1000 counts 10. The negative result for skill 99 stands
// for having no estimate.
float estimate_by_value(uint32_t skill, uint32_t value, agent_record*, agent_record*, int32_t instant,
                        uint32_t moving)
{
    g_estimates.push_back({skill, value, instant, moving});
    if (skill == 99) return -1.0f;
    return (float)value * 0.01f;
}

class SimTest : public CombatTest {
protected:
    posted_capture posted_;
    uint32_t (*saved_clock_)() = nullptr;
    // g_combat.skills points straight into this vector, so it must not grow or shrink between
    // SetUp and TearDown.
    std::vector<skill_record> skills_;
    intake_links intake_saved_ = {};

    void SetUp() override
    {
        CombatTest::SetUp();
        // SetUp does not clear these links, but one test replaces skill_ticks, so the whole set is
        // kept here and put back in TearDown.
        intake_saved_ = g_intake_links;
        g_sim_links = {};
        g_estimates.clear();
        skills_.assign(1000, skill_record{});
        // Each record's id equals its index, so skills_[5] is the record for skill 5. The highest
        // id the tests use is 740, well inside the 1000 entries.
        for (uint32_t i = 0; i < skills_.size(); i++) skills_[i].id = i;
        g_combat.skills = skills_.data();
        g_combat.skill_count = (uint32_t)skills_.size();
        posted_.start();
        saved_clock_ = clock_ms_source;
        clock_ms_source = fake_ms;
        set_game_tick(1000);
    }

    void TearDown() override
    {
        posted_.stop();
        clock_ms_source = saved_clock_;
        g_sim_links = {};
        g_intake_links = intake_saved_;
        for (skill_record& r : skills_) heap_free(r.name);   // names the posters loaded
        g_combat.skills = nullptr;
        g_combat.skill_count = 0;
        CombatTest::TearDown();
    }

    // The game clock stands at this tick (40 ms a tick).
    void set_game_tick(uint32_t tick)
    {
        // The two samples are 10 ticks and 400 ms apart, which gives the 40 ms a tick.
        g_main.tick_sample_old = 1;
        g_main.tick_sample_old_time = 0;
        g_main.tick_sample_new = 11;
        g_main.tick_sample_new_time = 400;
        // The last tick is stamped with the current fake time, so no time has passed since and the
        // clock reads exactly this tick.
        g_main.tick_last = tick;
        g_main.tick_last_time = g_fake_ms;
    }

    static void deliver() { posted_capture::deliver(); }
    static std::vector<queued_event>& posted() { return posted_capture::events(); }

    // The caller owns the pool and ends it with pool_destroy_free.
    slot_pool* new_pool() { return combat_pool_new(16, sizeof(queued_event)); }

    // Source and destination are record addresses stored as integers, the same form the posted
    // events are compared in. The result byte reaches the estimate as its moving argument.
    static void add_tick(slot_pool* pool, agent_record* src, agent_record* dst, uint32_t skill, int32_t value,
                         uint8_t result = 0)
    {
        queued_event q = {};
        q.ev.src_id = (uint64_t)(uintptr_t)src;
        q.ev.dst_id = (uint64_t)(uintptr_t)dst;
        q.ev.skill = skill;
        q.ev.value = value;
        q.ev.buff = 1;
        q.ev.result = result;
        pool_take(pool, &q);
    }
};

// Ticks are grouped by source, destination and skill together; changing any one of the three
// starts a new sum.
TEST_F(SimTest, BuffPassPostsOneRoundedSumPerSourceDestinationAndSkill)
{
    agent_record* a = add(10, agent_kind_player);
    agent_record* b = add(11, agent_kind_character);
    agent_record* c = add(12, agent_kind_character);
    posted_capture::reset();   // the binds' own statechanges
    g_sim_links.buff_amount_estimate = estimate_by_value;
    slot_pool* pool = new_pool();

    buff_pass(a, pool, BUFF_PASS_OUTGOING);
    EXPECT_TRUE(g_estimates.empty()) << "an empty pool is not walked";

    add_tick(pool, a, b, 7, 1000);
    add_tick(pool, a, c, 7, 500, 1);
    add_tick(pool, a, b, 7, 250);      // joins the first: 10 + 2.5
    // The pass runs for agent a, yet this tick must come out with c as its source, because the
    // source is taken from the event.
    add_tick(pool, c, b, 7, 1000);
    add_tick(pool, a, b, 8, 50);       // 0.5 rounds away from zero
    add_tick(pool, a, b, 99, 1000);    // no estimate: not posted
    add_tick(pool, a, b, 0, 1000);     // voided: not estimated
    buff_pass(a, pool, BUFF_PASS_OUTGOING);
    deliver();

    // The pass leaves the pool empty, so the same ticks cannot be summed again by the next one.
    EXPECT_EQ(pool_count(pool), 0u);
    // Seven ticks went in; the one with skill 0 is skipped before the estimate, while the one with
    // skill 99 is estimated and then dropped.
    ASSERT_EQ(g_estimates.size(), 6u);
    EXPECT_EQ(g_estimates[1].moving, 1u) << "the tick's result is the moving flag";
    for (const estimate_call& e : g_estimates) EXPECT_EQ(e.instant, (int32_t)BUFF_PASS_OUTGOING);
    auto id = [](agent_record* r) { return (uint64_t)(uintptr_t)r; };
    ASSERT_EQ(posted().size(), 4u);
    // The sums come out in the order their first tick entered the pool. The first is 10 + 2.5 =
    // 12.5, rounded to 13.
    struct {
        uint64_t src, dst;
        uint32_t skill;
        int32_t amount;
    } want[] = {{id(a), id(b), 7, 13}, {id(a), id(c), 7, 5}, {id(c), id(b), 7, 10}, {id(a), id(b), 8, 1}};
    for (size_t i = 0; i < 4; i++) {
        const combat_event& e = posted()[i].ev;
        EXPECT_EQ(e.src_id, want[i].src) << i;
        EXPECT_EQ(e.dst_id, want[i].dst) << i;
        EXPECT_EQ(e.skill, want[i].skill) << i;
        EXPECT_EQ(e.buff_damage, want[i].amount) << i;
        EXPECT_EQ(e.off_cycle, 0) << "tick kind 0";
    }
    pool_destroy_free(pool);
}

TEST_F(SimTest, ActivationAdvancesByHasteUnlessFixedRate)
{
    // A tick is worth 0.01 s times 100 / (100 - haste), at most 1.5 times: 20 gives 1.25 and
    // 0.0125 s, -20 gives 100 / 120. At 50 the factor would be 2, so the cap already holds and the
    // step is 0.015 s.
    struct {
        const char* name;
        float haste;
        uint16_t fixed_rate, defiance_state;
        bool with_skill;
        float step;
    } cases[] = {
        {"haste 50", 50, 0, 1, true, 0.015f},
        {"haste 20", 20, 0, 1, true, 0.0125f},
        {"slow 20", -20, 0, 1, true, 0.01f * 100.0f / 120.0f},
        {"haste capped at 1.5", 200, 0, 1, true, 0.015f},
        {"fixed rate", 50, 1, 1, true, 0.01f},
        {"defiance bar state 0", 50, 0, 0, true, 0.01f},
        {"no skill entry", 50, 0, 1, false, 0.01f},
    };
    world_agent* ga = nullptr;
    agent_record* a = add(10, agent_kind_character, &ga);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        skills_[5].detail_flag = c.fixed_rate;
        // A cast time of 10 s is far beyond one step, so the end of the cast plays no part in
        // these cases.
        skills_[5].timing_first = 10.0f;
        world_defiance_of(ga)->state = c.defiance_state;
        a->modifiers[17] = c.haste;
        a->activation_skill = c.with_skill ? &skills_[5] : nullptr;
        // The same record serves all cases, so the activation is opened and its progress zeroed
        // again for each.
        a->activation_open = 1;
        a->activation_progress = 0.0f;
        agent_activation_tick(a);
        EXPECT_NEAR(a->activation_progress, c.step, 1e-6f);
    }
}

// The snapshot hit runs the buff pass over the agent's snapshot in mode 1.
uint32_t g_snapshots = 0;
// The link can be called with other modes as well; counting just the snapshot mode keeps those
// calls out of the result.
void count_snapshot(agent_record*, slot_pool*, uint32_t mode)
{
    if (mode == BUFF_PASS_SNAPSHOT) g_snapshots++;
}

// With no haste each tick adds 0.01 s: nine ticks give 0.09 s and the tenth gives 0.10 s, the
// first value past the cast time.
TEST_F(SimTest, ActivationSnapshotsOnceWhenPastTheCastTime)
{
    world_agent* ga = nullptr;
    agent_record* a = add(10, agent_kind_character, &ga);
    world_defiance_of(ga)->state = 1;
    // Half a step between two tick values, so small float errors in the running sum cannot move
    // the snapshot to another tick.
    skills_[5].timing_first = 0.095f;
    a->activation_skill = &skills_[5];
    a->activation_open = 1;
    a->activation_done = 0;
    a->buff_flags[1] = 1;   // snapshots enabled
    g_snapshots = 0;
    g_combat_links.buff_pass = count_snapshot;
    for (int i = 0; i < 9; i++) agent_activation_tick(a);
    EXPECT_EQ(a->activation_done, 0) << "0.09 s is not past 0.095 s";
    EXPECT_EQ(g_snapshots, 0u);
    agent_activation_tick(a);
    EXPECT_EQ(a->activation_done, 1);
    EXPECT_EQ(a->activation_pseudo_skill, SKILL_ENEMY_CAST_ACTIVATION);
    // Progress runs on to about 0.3 s. It stays past the cast time on every one of these ticks, so
    // only activation_done holds back further snapshots.
    for (int i = 0; i < 20; i++) agent_activation_tick(a);
    EXPECT_EQ(g_snapshots, 1u) << "one snapshot per activation";
    // SimTest's TearDown does not reset g_combat_links, so the stub is taken out here.
    g_combat_links.buff_pass = nullptr;
}

// The check returns 1 when the action is allowed and then starts the cooldown, or 0 while an
// earlier one still runs.
TEST_F(SimTest, CooldownNewestEntryWithIdAndKeyDecides)
{
    agent_record* a = add(10, agent_kind_player);
    EXPECT_EQ(agent_cooldown_check(a, 5, 0, 0), 1u) << "duration 0 always allows";
    EXPECT_EQ(agent_cooldown_check(a, 5, 0, 0), 1u);
    // Allowed although the two calls before used the same id, so a check with duration 0 leaves no
    // running cooldown behind.
    EXPECT_EQ(agent_cooldown_check(a, 5, 60000, 0), 1u);
    EXPECT_EQ(agent_cooldown_check(a, 5, 60000, 0), 0u);
    EXPECT_EQ(agent_cooldown_check(a, 6, 60000, 0), 1u) << "another id";
    EXPECT_EQ(agent_cooldown_check(a, 7, 60000, 1), 1u);
    EXPECT_EQ(agent_cooldown_check(a, 7, 60000, 2), 1u) << "another key";
    EXPECT_EQ(agent_cooldown_check(a, 7, 60000, 1), 0u);
    EXPECT_EQ(agent_cooldown_check(a, 7, 60000, 0), 0u) << "key 0: the newest of the id";
    // One entry each for id 5, id 6, and id 7 with keys 1 and 2. Refused checks add nothing.
    EXPECT_EQ(pool_count(a->cooldowns), 4u);

    // Once the time has passed it allows again and restarts.
    pool_iterator it;
    // The entries are moved back 61000 ms, just past the 60000 ms duration, since the clock itself
    // stands still.
    for (void* s = pool_iter_first(a->cooldowns, &it); s; s = pool_iter_next(a->cooldowns, &it))
        ((cooldown_entry*)s)->time_ms -= 61000;
    EXPECT_EQ(agent_cooldown_check(a, 5, 60000, 0), 1u);
    EXPECT_EQ(agent_cooldown_check(a, 5, 60000, 0), 0u);
}

// Returns the milliseconds unchanged, so a posted sum is directly the time the stacks ticked in
// that second.
float estimate_ms(uint32_t skill, uint32_t value, agent_record*, agent_record*, int32_t, uint32_t)
{
    g_estimates.push_back({skill, value, 0, 0});
    return (float)value;
}

// Drives agent_tick through more than 200 game ticks and checks three things for each simulated
// second: how many stacks ticked, for how long, and what sum was posted.
TEST_F(SimTest, SimulationTicksStacksOfEachStackingKindOncePerSecond)
{
    world_agent* ga = nullptr;
    agent_record* a = add(10, agent_kind_character, &ga);
    posted_capture::reset();   // the bind's own statechange
    world_buffbar* bar = world_buffbar_of(ga);
    auto buff = [&](uint32_t skill, uint32_t instance, uint32_t ms, uint16_t active) {
        world_buff* b = world_add_buff(bar, skill, instance, ms, 1, active);
        b->carry = ms;
        return b;
    };
    // Intensity: every stack ticks. Duration: one stack at a time, the next
    // taking over. Single stack. An inactive buff never ticks.
    buff(101, 1, 2500, 1);
    buff(101, 2, 1500, 1);
    buff(101, 3, 800, 1);
    world_buff* first = buff(102, 4, 1800, 1);
    world_buff* queued = buff(102, 5, 3000, 0);
    buff(103, 6, 1200, 1);
    buff(104, 7, 5000, 0);
    g_sim_links.buffvisit_tick = world_buff_tick_visitor;
    g_sim_links.buff_amount_estimate = estimate_ms;
    g_intake_links.skill_ticks = world_skill_ticks;

    uint32_t tick = 1000;
    a->sim_active = 1;
    a->buff_flags[0] = 1;
    // The first step is due 25 ticks on and runs once that tick has been passed, so at 1026, then
    // 1051, and so on up to 1201 for the eighth.
    a->next_sim_tick = tick + sim_ticks_per_step;
    a->sim_ticks = 0;
    // seconds[s][skill] = {stacks with time, ms}: the ticks of second s, passed at step s + 1.
    std::vector<std::map<uint32_t, std::pair<int, int>>> seconds;
    for (uint32_t steps_seen = 0; tick < 1000 + 25 * 9; tick++) {
        set_game_tick(tick);
        size_t before = g_estimates.size();
        agent_tick(a);
        // Most game ticks fall between two steps and leave sim_ticks alone; there is nothing to
        // collect then.
        if (a->sim_ticks == steps_seen) continue;
        steps_seen = a->sim_ticks;
        EXPECT_EQ(tick, 1000 + 25 * steps_seen + 1) << "one step per 25 game ticks, once past";
        // The first step gathers ticks but has none to pass on yet, so estimates are collected
        // from the second step on.
        if (steps_seen > 1) {
            std::map<uint32_t, std::pair<int, int>> sec;
            for (size_t i = before; i < g_estimates.size(); i++) {
                auto& s = sec[g_estimates[i].skill];
                // Stacks that have run out can still be estimated with 0 ms, so only those with
                // time left count as ticking.
                s.first += g_estimates[i].value > 0;
                s.second += (int)g_estimates[i].value;
            }
            seconds.push_back(sec);
        }
        // Steps one and two took 1000 and 800 ms from the first stack, using up its 1800. Swapping
        // the active flags now lets step three take its time from the queued stack.
        if (steps_seen == 2) {   // the game moves the duration stack's time to the next stack
            first->active = 0;
            queued->active = 1;
        }
        // Step seven has already gathered its second. Step eight still passes that on and then
        // turns the simulation off, which gives seven seconds in all.
        if (steps_seen == 7) a->buff_flags[0] = 0;   // no ticking buff left
    }
    EXPECT_EQ(a->sim_ticks, 8u) << "the step without ticking buffs switched the simulation off";
    EXPECT_EQ(a->sim_active, 0);
    ASSERT_EQ(seconds.size(), 7u);

    // For 101 the stacks of 2500, 1500 and 800 ms give 1000 + 1000 + 800 = 2800, then 1000 + 500 =
    // 1500, then the last 500. Together that is the full 4800 ms.
    const int want[3][7][2] = {
        {{3, 2800}, {2, 1500}, {1, 500}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},             // 101 intensity
        {{1, 1000}, {1, 800}, {1, 1000}, {1, 1000}, {1, 1000}, {0, 0}, {0, 0}},       // 102 duration
        {{1, 1000}, {1, 200}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}},                // 103 single
    };
    for (uint32_t k = 0; k < 3; k++) {
        int uptime = 0;
        for (uint32_t s = 0; s < 7; s++) {
            // Looking up a skill that is missing from a second yields 0 stacks and 0 ms, which is
            // what the table expects there. Only 101 to 103 are looked up, so the later count of
            // 104 is not disturbed.
            auto got = seconds[s][101 + k];
            EXPECT_EQ(got.first, want[k][s][0]) << "stacks of " << 101 + k << " in second " << s + 1;
            EXPECT_EQ(got.second, want[k][s][1]) << "ms of " << 101 + k << " in second " << s + 1;
            uptime += got.second;
        }
        EXPECT_EQ(uptime, k == 2 ? 1200 : 4800) << "the whole duration of " << 101 + k << " ticked";
    }
    for (const auto& sec : seconds) EXPECT_EQ(sec.count(104), 0u) << "the inactive buff never ticks";

    // One buff damage per skill and second: the sum over its stacks.
    deliver();
    std::map<uint32_t, std::vector<int32_t>> sums;
    for (const queued_event& p : posted()) {
        EXPECT_EQ(p.ev.dst_id, (uint64_t)(uintptr_t)a);
        sums[p.ev.skill].push_back(p.ev.buff_damage);
    }
    // Seven sums for each skill: a second in which its stacks have run out is still posted, with
    // 0.
    EXPECT_EQ(sums[101], (std::vector<int32_t>{2800, 1500, 500, 0, 0, 0, 0}));
    EXPECT_EQ(sums[102], (std::vector<int32_t>{1000, 800, 1000, 1000, 1000, 0, 0}));
    EXPECT_EQ(sums[103], (std::vector<int32_t>{1000, 200, 0, 0, 0, 0, 0}));
}

// Test formulas: the attribute visitor adds fixed increments per buff; the
// category buffs and skill 740's entries add what each case says.
void attribute_visitor(agent_record*, uint64_t, void* increments)
{
    // Called once for each buff on the agent with the same array, so the increments add up; two
    // buffs give twice these numbers.
    float* d = (float*)increments;
    d[0] += 100;
    d[6] += 50;
    d[11] += 10;
    d[12] += 20;
}

agent_record* g_master = nullptr;
// Selector 1 and 2 stand for the two buff categories and 0 for skill 740's entries. Master and pet
// get different amounts, so a result shows whose buffs went into it.
void test_formula_apply(float* attrs, skill_record* r, agent_record* agent, uint64_t selector)
{
    if (selector == 1) attrs[2] += 7;
    if (selector == 2) attrs[agent == g_master ? 6 : 3] += agent == g_master ? 40 : 9;
    if (selector == 0 && r->id == 740) attrs[6] += agent == g_master ? 30 : 20;
}

// Follows one recompute through agent_tick, from the dirty flag to the values copied into
// modifiers.
TEST_F(SimTest, AttributesAddBuffsPercentagesAndCategoryBuffsOnANewTick)
{
    world_agent* ga = nullptr;
    agent_record* a = add(10, agent_kind_character, &ga);
    // A category counts when a skill's category equals the number in this table, so 201 belongs to
    // the first and 202 to the second.
    g_combat.categories[3] = 70;
    g_combat.categories[4] = 80;
    skills_[201].category = 70;
    skills_[202].category = 80;
    world_add_buff(world_buffbar_of(ga), 201, 1, 5000, 1, 1);
    world_add_buff(world_buffbar_of(ga), 202, 2, 5000, 1, 1);
    g_sim_links.buffvisit_attributes = attribute_visitor;
    g_sim_links.formula_apply = test_formula_apply;
    float base[agent_attribute_count] = {1000, 200};
    base[6] = 500;
    memcpy(a->base_attributes, base, sizeof base);

    a->attributes_dirty = 1;
    // Equal to the current game tick, so the first agent_tick finds no new tick and leaves the
    // dirty flag for the next one.
    a->last_tick = 1000;
    agent_tick(a);
    EXPECT_EQ(a->attributes_dirty, 1) << "no new game tick yet";
    set_game_tick(1001);
    agent_tick(a);
    EXPECT_EQ(a->attributes_dirty, 0);
    EXPECT_EQ(a->last_tick, 1001u);

    // Two buffs: D0 200, D6 100, D11 20 %, D12 40 %; the percentages of the attributes.
    float want[agent_attribute_count] = {};
    // The 20 % is taken from the base of 1000, not from the 1200 after the buffs, which gives
    // 1400. Category buffs go in earlier, so their 7 and 9 are raised by the percentage.
    want[0] = 1000 + 200 + 1000 * 0.2f;
    want[1] = 200 + 200 * 0.2f;
    want[2] = 7 * 1.2f;     // category buff, then 20 %
    want[3] = 9 * 1.2f;
    want[6] = 500 + 100 + 500 * 0.2f + 500 * 0.4f;
    want[11] = 20;
    want[12] = 40;
    for (uint32_t i = 0; i < agent_attribute_count; i++) {
        EXPECT_FLOAT_EQ(a->attributes[i], want[i]) << i;
        EXPECT_EQ(a->modifiers[i], a->attributes[i]) << "published " << i;
    }
}

// Three cases for the same pet: half of the master's value is shared, the trait shares the whole,
// and a master with another elite shares nothing.
TEST_F(SimTest, PetOfAnElite70MasterSharesItsAttributes)
{
    world_agent *gm = nullptr, *gp = nullptr;
    agent_record* m = add(10, agent_kind_player, &gm);
    agent_record* pet = add(11, agent_kind_character, &gp);
    // Tells the formula stub which of the two agents is the master. It is cleared at the end
    // because it outlives the test.
    g_master = m;
    pet->master = m;
    m->elite = 70;
    m->base_attributes[0] = 2000;
    m->base_attributes[6] = 300;
    // Different from the base of 300, so the result shows that the master's published value is the
    // one shared.
    m->modifiers[6] = 1000;
    g_combat.categories[4] = 80;
    skills_[202].category = 80;
    world_add_buff(world_buffbar_of(gm), 202, 1, 5000, 1, 1);   // the master's second-category buff
    for (uint32_t i = 0; i < 3; i++) world_add_buff(world_buffbar_of(gm), 740, 10 + i, 5000, 1, 1);
    for (uint32_t i = 0; i < 2; i++) world_add_buff(world_buffbar_of(gp), 740, 20 + i, 5000, 1, 1);
    g_sim_links.formula_apply = test_formula_apply;

    // The master's three 740 entries come off first, 1000 - 90 = 910, halved to 455. The pet's own
    // two add 40, and half of the master's category buff takes off 20, leaving 475.
    agent_attributes_recompute(pet);
    // (1000 - 3 x 30) / 2 + 2 x 20 - 40 / 2
    EXPECT_FLOAT_EQ(pet->attributes[6], 475.0f);
    // Attribute 0 is taken over whole from the master's base; it is not halved.
    EXPECT_FLOAT_EQ(pet->attributes[0], 2000.0f);

    // Set before the trait set is created; trait 2270 lies below this count.
    g_combat.trait_count = 3000;
    agent_traitset_create(m);
    agent_traitset_set(m, 2270, 1);
    agent_attributes_recompute(pet);
    EXPECT_FLOAT_EQ(pet->attributes[6], 910.0f + 40.0f - 40.0f) << "the trait shares it whole";

    m->elite = 0;
    // Cleared so that nothing an earlier recompute left in the pet's base can show up in the next
    // result.
    memset(pet->base_attributes, 0, agent_attribute_count * sizeof(float));
    agent_attributes_recompute(pet);
    EXPECT_FLOAT_EQ(pet->attributes[6], 0.0f) << "other masters share nothing";
    g_master = nullptr;
}

// Checks the computation for a character on its own and then for the same character with a master,
// which gets lower values.
TEST_F(SimTest, BaseAttributesFromTheSpeciesTablesAndLevel)
{
    world_agent* ga = nullptr;
    agent_record* a = add(10, agent_kind_character, &ga);
    world_profession_of(ga)->level_a = 10;
    world_profession_of(ga)->level_b = 10;
    auto* def = world_new<world_species_def>();
    // The definition refers to its two tables by address, so they are allocated in world memory
    // rather than pointed at the local arrays.
    float* s = (float*)world_alloc(6 * sizeof(float));
    float* t = (float*)world_alloc(6 * sizeof(float));
    const float sv[6] = {10, 20, 30, 40, 5, 6}, tv[6] = {2, 2, 2, 2, 1, 1};
    memcpy(s, sv, sizeof sv);
    memcpy(t, tv, sizeof tv);
    def->attributes = world_addr(s);
    def->float_table = world_addr(t);
    world_content_add(66, 4321, def);
    a->species = 4321;
    a->base_attributes[9] = 77;   // zeroed first

    agent_base_attributes(a);
    // Level scale for level 10 is 1010 in the test world.
    const float want[7] = {20200, 40400, 60600, 80800, 0, 70, 60};
    // The first four are species value times table value times level scale: 10 x 2 x 1010 = 20200.
    for (int i = 0; i < 7; i++) EXPECT_FLOAT_EQ(a->base_attributes[i], want[i]) << i;
    EXPECT_EQ(a->base_attributes[9], 0.0f);

    agent_record* owner = add(11, agent_kind_player);
    // With a master the first four values are halved, 20200 to 10100, while entries 5 and 6 drop
    // by 10 each, from 70 to 60 and from 60 to 50.
    a->master = owner;
    agent_base_attributes(a);
    const float minion[7] = {10100, 20200, 30300, 40400, 0, 60, 50};
    for (int i = 0; i < 7; i++) EXPECT_FLOAT_EQ(a->base_attributes[i], minion[i]) << "with a master " << i;
}

}  // namespace
