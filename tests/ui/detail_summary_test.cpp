/*
 * Checks the figures drawn from an agent's events over a span: damage rates, percentages, wasted
 * casts, dodges, down time and buff removals. Events are posted first, then summarise builds the
 * skill tables and hands the rows of directions 0 and 1, with the agent and the span, to
 * detail_build_summary. The helpers turn a plain hit into other event kinds by changing its
 * category. Some tests summarise repeatedly into the same sum_, so a new summary must not carry
 * over earlier figures. The last test skips the tables and totals the events directly.
 */
#include <vector>

#include "base/pool.h"
#include "tests/ui/detail_fixture.h"
#include "ui/detail_stats.h"
#include "ui/detail_summary.h"

namespace {

class DetailSummary : public DetailTest {
protected:
    detail_table_set set_ = {};
    detail_summary sum_ = {};
    span_summary span_ = {};

    void SetUp() override
    {
        DetailTest::SetUp();
        g_combat.last_hostile_target = f_;
        span_.seconds = 10;
    }
    void TearDown() override
    {
        detail_table_set_free(&set_);
        detail_summary_free(&sum_);
        DetailTest::TearDown();
    }
    void summarise()
    {
        build_skills(&set_);
        detail_build_summary(a_, rows(&set_, 0), rows(&set_, 1), &span_, set_.capacity, &sum_, 0, 0);
    }
    queued_event activation(uint32_t skill, uint8_t kind, int32_t value, uint64_t t)
    {
        queued_event q = hit(a_, f_, value, t, skill);
        q.category = CAT_ACTIVATION;
        q.ev.activation = kind;
        return q;
    }
    queued_event statechange(uint8_t code, uint64_t t)
    {
        queued_event q = hit(a_, a_, 0, t, 0, 0);
        q.category = CAT_STATECHANGE;
        q.ev.statechange = code;
        return q;
    }
    queued_event removal(agent_record* src, agent_record* dst, uint32_t skill, uint8_t kind, uint8_t iff)
    {
        // The duration of 700 ms is what removed_ms adds up. In a removal src is the agent losing
        // the buff and dst the one removing it.
        queued_event q = hit(src, dst, 700, 3000, skill, iff);
        q.category = CAT_BUFF_REMOVE;
        q.ev.buff_remove = kind;
        q.ev.buff = 1;
        return q;
    }
    // A list may be null when nothing was collected, which counts as empty.
    static uint32_t list_count(slot_pool* p) { return p ? pool_count(p) : 0; }
};

TEST_F(DetailSummary, StrikesMinionsPercentagesAndDps)
{
    agent_record* minion = foe(3);
    queued_event q = hit(a_, f_, 400, 2000);
    q.ev.result = 1;
    q.ev.off_cycle = 1;
    give(q);
    give(hit(a_, f_, 200, 2100, skill_other));
    q = hit(minion, f_, 300, 2200);
    q.src_has_master = 1;
    q.src_master_id = a_->unique_id;
    give(q);
    give(hit(f_, a_, 50, 2300));
    // Index 2 is the outgoing sum and 0 the incoming one: 900 / 10 s gives 90 and 50 / 10 s gives
    // 5. The 900 is 400 + 200 + 300, the minion included.
    span_.sums[2] = 900;
    span_.sums[0] = 50;
    summarise();
    EXPECT_FLOAT_EQ(sum_.span_seconds, 10);
    EXPECT_FLOAT_EQ(sum_.outgoing.dps, 90);
    EXPECT_FLOAT_EQ(sum_.incoming.dps, 5);
    EXPECT_FLOAT_EQ(sum_.outgoing.strike, 600);
    EXPECT_FLOAT_EQ(sum_.outgoing.hits, 2);
    EXPECT_FLOAT_EQ(sum_.outgoing.crit, 50);
    // The base is 900 with the minion's 300, whereas strike, hits and crit above cover the agent's
    // own two hits.
    EXPECT_FLOAT_EQ(sum_.outgoing.vs_downed, 400.0f / 900 * 100);
    EXPECT_FLOAT_EQ(sum_.minion_out.strike, 300);
    EXPECT_FLOAT_EQ(sum_.outgoing.minion, 300);
    EXPECT_FLOAT_EQ(sum_.incoming.strike, 50);
    EXPECT_FLOAT_EQ(sum_.incoming.hits, 1);
}

TEST_F(DetailSummary, CancelsChannelAndDodges)
{
    // A dodge of 500 ms is 5 % of the ten seconds; 50000 ms would be 500 % and is capped at 100.
    struct kase {
        float dodge_ms;
        float pct;
    } cases[] = {{500, 5}, {50000, 100}};
    for (const kase& k : cases) {
        SCOPED_TRACE(k.dodge_ms);
        pool_clear(a_->events);
        give(activation(1066, 4, 900, 2000));     // never a wasted cast
        give(activation(skill_strike, 4, 250, 2100));
        give(activation(skill_strike, 4, 150, 2200));
        // Kind 3 is not counted as a cancel; its 2000 ms make channel_pct 2000 / 10000 = 20 %.
        give(activation(skill_other, 3, 2000, 2300));
        give(hit(a_, f_, 10, 2350, skill_other));
        give(activation(detail_skill_dodge, 1, 0, 2400));
        // The dodge's length is taken from buff_damage of this event, which together with the one
        // before it makes one dodge, not two.
        queued_event d = activation(detail_skill_dodge, 5, 0, 2500);
        d.ev.buff_damage = (int32_t)k.dodge_ms;
        give(d);
        summarise();
        EXPECT_FLOAT_EQ(sum_.cancel_count, 2);
        EXPECT_FLOAT_EQ(sum_.cancel_ms, 400);
        ASSERT_EQ(list_count(sum_.cancel_list), 1u);
        auto* c = (cancel_entry*)pool_slot_at(sum_.cancel_list, 0);
        EXPECT_EQ(c->skill, skill_strike);
        EXPECT_EQ(c->count, 2u);
        EXPECT_FLOAT_EQ(c->wasted_ms, 400);
        EXPECT_FLOAT_EQ(sum_.channel_pct, 20);
        EXPECT_FLOAT_EQ(sum_.dodge_count, 1);
        EXPECT_FLOAT_EQ(sum_.dodge_pct, k.pct);
    }
}

TEST_F(DetailSummary, DownTimeRunsToTheNewestEvent)
{
    give(statechange(SC_DOWN, 3000));
    give(statechange(SC_UP, 4000));
    // This down has no matching up, so it runs to the hit at 9000: 1000 ms here plus 1000 ms from
    // the first.
    give(statechange(SC_DOWN, 8000));
    give(hit(a_, f_, 10, 9000));
    summarise();
    EXPECT_FLOAT_EQ(sum_.down_ms, 2000);
}

TEST_F(DetailSummary, RemovalsCountAsCleansesStripsOrNothing)
{
    agent_record* ally = member(5);
    // Removing a condition is a cleanse and removing a boon a strip. Taking off the agent's own
    // condition counts as a self cleanse, its own boon as nothing, and a single stack from the
    // ally as nothing either.
    struct kase {
        const char* what;
        agent_record *src, *dst;
        uint32_t skill;
        uint8_t kind, iff;
        float self, out_cleanse, out_strip, in_cleanse, in_strip;
    } cases[] = {
        {"own condition, all stacks", a_, a_, skill_condition, REMOVE_ALL, 0, 1, 0, 0, 0, 0},
        {"own boon", a_, a_, skill_boon, REMOVE_ALL, 0, 0, 0, 0, 0, 0},
        {"ally's condition", ally, a_, skill_condition, REMOVE_ALL, 0, 0, 1, 0, 0, 0},
        {"ally's condition, one stack", ally, a_, skill_condition, REMOVE_SINGLE, 0, 0, 0, 0, 0, 0},
        {"foe's boon", f_, a_, skill_boon, REMOVE_ALL, 1, 0, 0, 1, 0, 0},
        {"own boon by the foe", a_, f_, skill_boon, REMOVE_ALL, 1, 0, 0, 0, 0, 1},
    };
    for (const kase& k : cases) {
        SCOPED_TRACE(k.what);
        pool_clear(a_->events);
        give(removal(k.src, k.dst, k.skill, k.kind, k.iff));
        summarise();
        EXPECT_FLOAT_EQ(sum_.cleanse_self, k.self);
        EXPECT_EQ(list_count(sum_.cleanse_self_list), (uint32_t)k.self);
        EXPECT_FLOAT_EQ(sum_.outgoing.cleanses, k.out_cleanse);
        EXPECT_FLOAT_EQ(sum_.outgoing.strips, k.out_strip);
        // Cleanses and strips share one list, so its length is the sum of the two.
        EXPECT_EQ(list_count(sum_.outgoing.removals), (uint32_t)(k.out_cleanse + k.out_strip));
        EXPECT_FLOAT_EQ(sum_.incoming.cleanses, k.in_cleanse);
        EXPECT_FLOAT_EQ(sum_.incoming.strips, k.in_strip);
    }
}

TEST_F(DetailSummary, RemovalListsMergeAndSort)
{
    agent_record* ally = member(5);
    for (int i = 0; i < 3; i++) give(removal(ally, a_, skill_condition, REMOVE_ALL, 0));
    give(removal(ally, a_, 737, REMOVE_ALL, 0));
    // Set after the events are posted but before summarise, which is when the category matters;
    // without it 737 would not count as a condition.
    skills_[737].category = 60;
    summarise();
    ASSERT_EQ(list_count(sum_.outgoing.removals), 2u);
    // Ascending for oldest-first reading: the tooltips read newest first.
    auto* first = (removal_entry*)pool_slot_at(sum_.outgoing.removals, 0);
    auto* last = (removal_entry*)pool_slot_at(sum_.outgoing.removals, 1);
    EXPECT_EQ(first->skill, 737u);
    EXPECT_EQ(last->skill, skill_condition);
    EXPECT_EQ(last->count, 3u);
    EXPECT_EQ(last->removed_ms, 2100u);
}

TEST_F(DetailSummary, NoEventsGivesZerosAndOneSecond)
{
    span_.seconds = 0;
    summarise();
    // An empty span is raised to one second, so that the rates have a nonzero divisor.
    EXPECT_FLOAT_EQ(sum_.span_seconds, 1);
    EXPECT_FLOAT_EQ(sum_.outgoing.strike, 0);
    EXPECT_FLOAT_EQ(sum_.dodge_pct, 0);
    EXPECT_EQ(list_count(sum_.cancel_list), 0u);
}

TEST_F(DetailSummary, SelfStatsTotals)
{
    agent_record* other = foe(3);
    queued_event out = hit(a_, f_, 100, 2000);
    queued_event blocked = hit(a_, f_, 999, 2010);
    blocked.ev.result = 3;
    queued_event tick = hit(a_, other, 0, 2020, skill_condition);
    tick.category = CAT_BUFF_DAMAGE;
    tick.ev.buff = 1;
    tick.ev.buff_damage = 40;
    queued_event heal = hit(a_, a_, 30, 2030, skill_other, 0);
    heal.category = CAT_DIRECT_HEAL;
    queued_event barrier = heal;
    barrier.ev.shields = 1;
    barrier.ev.value = 7;
    queued_event in = hit(f_, a_, 25, 2040);
    for (auto& e : {out, blocked, tick, heal, barrier, in}) give(e);
    // Index 1 is outgoing and 0 incoming, the reverse of the table directions. target takes in
    // just the events with the last hostile target: the tick of 40 on other is in all, 100 + 40 =
    // 140, but not in target. The self heal and barrier count as outgoing and not as incoming.
    direction_totals all[2], target[2];
    EXPECT_EQ(agent_direction_totals(all, target, a_), 0u);
    struct kase {
        const char* what;
        const direction_totals& got;
        uint32_t damage, condition, strike, healing, barrier;
    } cases[] = {
        {"all outgoing", all[1], 140, 40, 100, 30, 7},
        {"all incoming", all[0], 25, 0, 25, 0, 0},
        {"target outgoing", target[1], 100, 0, 100, 0, 0},
        {"target incoming", target[0], 25, 0, 25, 0, 0},
    };
    for (const kase& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.got.damage, k.damage);
        EXPECT_EQ(k.got.condition, k.condition);
        EXPECT_EQ(k.got.strike, k.strike);
        EXPECT_EQ(k.got.healing, k.healing);
        EXPECT_EQ(k.got.barrier, k.barrier);
    }
}

} // namespace
