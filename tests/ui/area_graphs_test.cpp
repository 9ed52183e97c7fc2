/*
 * Checks how the fight's event list becomes one row of time buckets per player and series, and how
 * the series table points into the squad panel's settings. Most tests post events into
 * g_combat.fight_events, run areagraphs_compute on a stand-alone panel and compare the buckets it
 * leaves in the panel state. Nothing is computed while wanted_points is 0, so the fixture sets it
 * in place of a draw. The fight runs from 1000 to 11000 ms, so with one-second buckets bucket k
 * starts at 1000 + 1000 * k.
 */
#include <vector>

#include "combat/skills.h"
#include "tests/ui/area_fixture.h"
#include "ui/area_graphs.h"
#include "ui/area_stats.h"

namespace {

constexpr uint32_t skill_boon = 740, skill_condition = 736;

class AreaGraphs : public AreaTest {
protected:
    // Indexed by skill id, so the table has to reach past 740, the higher of the two ids used
    // here.
    std::vector<skill_record> skills_ = std::vector<skill_record>(1000);

    void SetUp() override
    {
        AreaTest::SetUp();
        make_panel(areagraphs_params_bytes, areagraphs_state_bytes);
        s()->wanted_points = 100;
        // A stride of one bucket makes each rolling value equal its own bucket, so the expected
        // rows read as plain amounts per second.
        p()->stride_ms = 1000;
        g_combat.skills = skills_.data();
        g_combat.skill_count = (uint32_t)skills_.size();
        g_combat.categories[0] = 50;   // the boon category (strips)
        g_combat.categories[2] = 60;   // the condition category (cleanses)
        g_combat.stacking_kinds[4] = 99;
        skills_[skill_boon].category = 50;
        skills_[skill_boon].is_buff = 1;
        skills_[skill_condition].category = 60;
        // The squad fight: 10 s, so 10 buckets of 1 s.
        g_combat.squad_fight_start_ms = 1000;
        g_combat.squad_last_activity_ms = 11000;
    }
    void TearDown() override
    {
        // The series block hangs off the panel state, which the base TearDown frees, so it has to
        // go first or its pointer is lost.
        heap_free(s()->series);
        // skills_ dies with the fixture, and g_combat must not keep pointing into it.
        g_combat.skills = nullptr;
        g_combat.skill_count = 0;
        AreaTest::TearDown();
    }
    areagraphs_params* p() { return areagraphs_params_of(&rec_); }
    areagraphs_state* s() { return areagraphs_state_of(&rec_); }

    // Adds to the fight-wide list that the graphs read, not to a member's own list as post() does.
    void fight(const queued_event& q) { pool_take(g_combat.fight_events, &q); }
    // In a removal the source is the agent that loses the buff and the destination is the one that
    // took it off.
    queued_event removal(agent_record* src, agent_record* dst, uint32_t skill, uint8_t iff, uint64_t t)
    {
        queued_event q = event(src, dst, 0, t, iff);
        q.category = CAT_BUFF_REMOVE;
        q.ev.buff_remove = REMOVE_ALL;
        q.ev.skill = skill;
        return q;
    }
    // Copies a row out, because the next compute may replace the block. n must not exceed
    // bucket_count; the default of 10 fits the fixture's fight.
    std::vector<float> series(uint32_t player, uint32_t k, uint32_t n = 10)
    {
        float* v = areagraphs_series_at(s()->series, s()->bucket_count, player, k);
        return std::vector<float>(v, v + n);
    }
};

TEST_F(AreaGraphs, BucketLayout)
{
    // The bucket length is rounded up so that the count stays within the wanted points: 100 s over
    // 30 points gives 4 s buckets, and 100 / 4 = 25 of them. A stride of 0 becomes one bucket,
    // here 4000 ms, while 3500 ms over 1 s buckets is kept.
    struct layout_case {
        uint64_t start, end;
        int32_t wanted, stride;
        uint32_t total, bucket, count, stride_out;
    } cases[] = {
        {0, 1000, 200, 0, 2, 1, 2, 1000},              // a 1 s fight counts as 2 s
        {0, 100000, 200, 3500, 100, 1, 100, 3500},
        {0, 100000, 30, 0, 100, 4, 25, 4000},
        {5000, 1000, 10, 0, 2, 1, 2, 1000},            // an end before the start
    };
    for (const layout_case& c : cases) {
        areagraphs_buckets b = areagraphs_bucket_layout(c.start, c.end, c.wanted, c.stride);
        EXPECT_EQ(b.total_seconds, c.total);
        EXPECT_EQ(b.bucket_seconds, c.bucket);
        EXPECT_EQ(b.count, c.count);
        EXPECT_EQ(b.stride_ms, c.stride_out);
    }
}

TEST_F(AreaGraphs, SeriesFromTheFightEvents)
{
    agent_record* a = member(10);
    agent_record* b = member(11);
    agent_record* f = foe(90);
    fight(event(a, f, 500, 1500));
    // The value is a duration: 2500 to 5000 ms covers half of bucket 1 and all of buckets 2 and 3.
    // squad_involved is cleared below, and the buff series must count the event all the same.
    queued_event applied = event(b, a, 2500, 2500, 0);   // 2.5 buckets from the middle of bucket 1
    applied.category = CAT_BUFF_APPLY;
    applied.ev.skill = skill_boon;
    applied.ev.shields = 1;
    applied.squad_involved = 0;
    fight(applied);
    // Here a is the source because it loses the stack, and there is no remover. The lost second
    // empties bucket 2 of a's incoming row, 1 - 1 = 0, while b's outgoing row keeps its 1.
    queued_event lost = event(a, nullptr, 1000, 3000, 0);   // one stack of it removed: 1 s less
    lost.category = CAT_BUFF_REMOVE;
    lost.ev.buff_remove = REMOVE_SINGLE;
    lost.ev.skill = skill_boon;
    lost.ev.shields = 1;
    lost.squad_involved = 0;
    fight(lost);
    queued_event in = event(f, a, 300, 3500);
    // The subgroup carried by an event is what sets seen_subgroups[3], checked after the compute.
    in.src_subgroup = 3;
    fight(in);
    queued_event marked = event(a, f, 200, 3600);
    marked.dst_marked = 1;
    fight(marked);
    fight(removal(a, b, skill_condition, 0, 5500));   // b cleansed a
    fight(removal(a, a, skill_condition, 0, 6500));   // a cleansed itself
    fight(removal(f, a, skill_boon, 1, 7500));        // a stripped the foe
    fight(removal(a, f, skill_boon, 1, 8500));        // the foe stripped a
    fight(removal(f, a, skill_condition, 1, 9500));   // neither
    // From 10500 ms only half a second falls into bucket 9, which gives the 0.5 at the end of both
    // buff rows.
    queued_event late = applied;                      // its chunks past the last bucket are dropped
    late.ev.time = 10500;
    late.ev.value = 2000;
    fight(late);
    fight(event(a, f, 900, 11500));                   // after the last bucket
    p()->buff_id = skill_boon;
    p()->buff_in = 1;

    agent_record* players[] = {a, b};
    areagraphs_compute(&rec_, 2, players);
    ASSERT_NE(s()->series, nullptr);
    ASSERT_EQ(s()->bucket_count, 10u);
    EXPECT_EQ(s()->player_count, 2u);
    EXPECT_EQ(*areagraphs_player_at(s()->series, 10, 1), b);
    EXPECT_EQ(s()->span_start, 1000u);
    EXPECT_EQ(s()->seen_subgroups[3], 1);

    using V = std::vector<float>;
    // The marked hit of 200 is in both outgoing rows of a, the unmarked 500 only in the plain one.
    // The incoming cleanse row of a holds just the self-cleanse in bucket 5; b's cleanse appears
    // in b's outgoing row.
    struct series_case {
        uint32_t player, series;
        V values;
    } cases[] = {
        {0, GRAPH_DPS_OUT, {500, 0, 200, 0, 0, 0, 0, 0, 0, 0}},
        {0, GRAPH_DPS_IN, {0, 0, 300, 0, 0, 0, 0, 0, 0, 0}},
        {0, GRAPH_DPS_OUT_TARGET, {0, 0, 200, 0, 0, 0, 0, 0, 0, 0}},
        {0, GRAPH_CLEANSE_OUT, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {0, GRAPH_CLEANSE_IN, {0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {1, GRAPH_CLEANSE_OUT, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {0, GRAPH_STRIP_OUT, {0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
        {0, GRAPH_STRIP_IN, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {0, GRAPH_BUFF_IN, {0, 0.5f, 0, 1, 0, 0, 0, 0, 0, 0.5f}},
        {1, GRAPH_BUFF_OUT, {0, 0.5f, 1, 1, 0, 0, 0, 0, 0, 0.5f}},
        {1, GRAPH_DPS_OUT, V(10, 0.0f)},
    };
    for (const series_case& c : cases) EXPECT_EQ(series(c.player, c.series), c.values) << c.player << " " << c.series;
    // The block opens with one maximum per series, indexed by the series number, ahead of the
    // players' rows.
    EXPECT_FLOAT_EQ(s()->series[GRAPH_DPS_OUT], 500);   // the maxima header
    EXPECT_FLOAT_EQ(s()->series[GRAPH_BUFF_IN], 1);

    // Without "rolling" every bucket is the average up to it.
    p()->not_rolling = 1;
    areagraphs_compute(&rec_, 2, players);
    // The divisor is the number of buckets so far: 500 / 2 = 250, then (500 + 200) / 3, then 700 /
    // 4 = 175.
    V avg = series(0, GRAPH_DPS_OUT, 4);
    EXPECT_FLOAT_EQ(avg[1], 250);
    EXPECT_FLOAT_EQ(avg[2], 700.0f / 3);
    EXPECT_FLOAT_EQ(avg[3], 175);
}

TEST_F(AreaGraphs, NothingBeforeTheFirstDrawAndNoBuffWithoutABuffSkill)
{
    agent_record* a = member(10);
    agent_record* players[] = {a};
    s()->wanted_points = 0;
    areagraphs_compute(&rec_, 1, players);
    EXPECT_EQ(s()->series, nullptr);

    s()->wanted_points = 100;
    queued_event applied = event(a, a, 2000, 2000, 0);
    applied.category = CAT_BUFF_APPLY;
    applied.ev.skill = skill_condition;   // not a buff in the table
    applied.ev.shields = 1;
    fight(applied);
    p()->buff_id = skill_condition;
    p()->buff_out = 1;
    // An APC routine gets a single ULONG_PTR, so the panel's address is all that is passed.
    areagraphs_compute_apc((ULONG_PTR)&rec_);
    ASSERT_NE(s()->series, nullptr);
    EXPECT_FLOAT_EQ(s()->series[GRAPH_BUFF_OUT], 0);
}

TEST_F(AreaGraphs, SeriesTablePointsIntoTheSquadParams)
{
    // The column table's init also builds graph_series, which is why no separate call for the
    // graphs is needed.
    areastats_columns_init(&g_combat);
    panel_record* squad = panel_find(panel_registry_get(), "squad");
    ASSERT_NE(squad, nullptr);
    ASSERT_NE(g_combat.graph_series, nullptr);
    auto* sp = (areagraphs_params*)squad->params;
    const graph_series_entry* t = g_combat.graph_series;
    EXPECT_EQ(t[GRAPH_DPS_OUT].shown, &sp->dps_out_off);
    // Inverted means that the byte switches the series off: 0 shows it and 1 hides it, as the
    // calls below check. A zeroed parameter block therefore shows outgoing damage by default.
    EXPECT_EQ(t[GRAPH_DPS_OUT].inverted, 1);
    EXPECT_EQ(t[GRAPH_BUFF_IN].buff, 1);
    EXPECT_EQ(t[GRAPH_STRIP_IN].max_byte, squad->params + 211);
    EXPECT_EQ(t[GRAPH_DPS_IN_TARGET].share, (float*)(squad->params + 192));
    EXPECT_EQ(t[GRAPH_CLEANSE_OUT].name, 909);
    // The squad panel belongs to the registry and outlives this test, so its setting is put back
    // afterwards.
    uint8_t saved = sp->dps_out_off;
    sp->dps_out_off = 0;
    EXPECT_EQ(areagraphs_series_shown(&t[GRAPH_DPS_OUT]), 1u);
    sp->dps_out_off = 1;
    EXPECT_EQ(areagraphs_series_shown(&t[GRAPH_DPS_OUT]), 0u);
    sp->dps_out_off = saved;
    EXPECT_EQ(areagraphs_series_shown(&t[GRAPH_DPS_IN]), sp->dps_in ? 1u : 0u);
    areastats_columns_free(&g_combat);
}

}  // namespace
