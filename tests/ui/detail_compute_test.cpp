/*
 * Checks the numbers behind the detail panel: graph layouts, damage, skill, target and buff
 * series, summary tables, the dragged time range and the log lines. The fixture gives one agent
 * two outgoing hits, and each test changes selections or filters in the panel's state, calls
 * detail_compute and reads the results back from that same state. A dragged range is kept on the
 * agent instead, where the next compute picks it up. Selections hold an id plus one, leaving 0 for
 * no selection.
 */
#include <vector>

#include "tests/ui/detail_fixture.h"
#include "ui/detail_compute.h"

namespace {

class DetailCompute : public DetailTest {
protected:
    detail_state* s_ = nullptr;
    agent_record* other_ = nullptr;

    void SetUp() override
    {
        // The base fixture comes first because the state is initialised with the agent a_ that it
        // provides.
        DetailTest::SetUp();
        make_panel(0, sizeof(detail_state));
        rec_.name = (char*)"detail";
        s_ = detail_state_of(&rec_);
        detail_state_init(s_, a_);
        s_->graph_width = 400;
        g_combat.last_hostile_target = f_;
        other_ = foe(3);
        other_->species = 88;
        // The view runs from 1000 to 11000: ten 1-second points.
        give(hit(a_, f_, 700, 2500));
        give(hit(a_, other_, 350, 4000, skill_other));
    }
    void TearDown() override
    {
        // What the state owns is released while the panel still exists, and the name is cleared
        // before the base teardown because it points to a string literal, which must not be freed.
        detail_state_free(s_);
        rec_.name = nullptr;
        DetailTest::TearDown();
    }
    static std::vector<float> first(const float* v, uint32_t n) { return std::vector<float>(v, v + n); }
};

TEST_F(DetailCompute, GraphLayouts)
{
    struct kase {
        uint64_t span_ms;
        int32_t width;
        uint32_t points;
        uint64_t stride_ms;
        uint32_t skill_buckets;
        uint64_t skill_ms;
        uint32_t target_buckets;
        uint64_t target_ms;
    } cases[] = {
        {300000, 400, 75, 4000, 200, 1500, 200, 1000},
        {1000, 400, 2, 1000, 4, 250, 2, 1000},
        {10000, 400, 10, 1000, 40, 250, 10, 1000},
        {10000, 0, 0, 11000, 1, 10000, 1, 10000},   // a plot too narrow to divide by
    };
    for (const kase& k : cases) {
        SCOPED_TRACE(k.span_ms);
        // At width 400 a 300000 ms span gets 4000 ms steps, 300000 / 4000 = 75 points. The 1000 ms
        // span keeps a 1000 ms step but still gives 2 points, not 1. Width 0 gives no points at
        // all.
        detail_graph_layout g = detail_graph_points(5000, 5000 + k.span_ms, k.width);
        EXPECT_EQ(g.count, k.points);
        EXPECT_EQ(g.step_ms, k.stride_ms);
        // Skill buckets can be finer: 10000 / 250 = 40, while the long span needs 300000 / 200 =
        // 1500 ms each. Width 0 falls back to one bucket over the whole span.
        g = detail_skill_buckets(5000, 5000 + k.span_ms, k.width);
        EXPECT_EQ(g.count, k.skill_buckets);
        EXPECT_EQ(g.step_ms, k.skill_ms);
        g = detail_target_buckets(5000, 5000 + k.span_ms, k.width);
        EXPECT_EQ(g.count, k.target_buckets);
        EXPECT_EQ(g.step_ms, k.target_ms);
    }
}

TEST_F(DetailCompute, DamageGraphAveragesOverTheWindow)
{
    detail_compute(&rec_);
    ASSERT_EQ(s_->damage_points, 10u);
    // Each hit is spread over a 3.5 s window: 700 / 3.5 = 200 and 350 / 3.5 = 100, with 300 where
    // both windows overlap. The target line holds only the 700 hit, since f_ is the last hostile
    // target.
    EXPECT_EQ(first(s_->damage_series, 7), (std::vector<float>{0, 200, 300, 300, 100, 100, 0}));
    EXPECT_EQ(first(s_->damage_target_series, 5), (std::vector<float>{0, 200, 200, 200, 0}));
    EXPECT_FLOAT_EQ(s_->damage_max, 300);
    // Incoming: nothing came in.
    s_->incoming = 1;
    detail_compute(&rec_);
    // An empty damage graph reports a maximum of 1, not 0.
    EXPECT_FLOAT_EQ(s_->damage_max, 1);
}

TEST_F(DetailCompute, TablesSummaryAndSpanSums)
{
    const uint8_t vs_npcs[6] = {0, 1, 0, 0, 0, 0};
    detail_compute(&rec_);
    EXPECT_EQ(table_rows_used(skill_list_select(0, 0, 0, &s_->skills), 10), 2u);
    EXPECT_FLOAT_EQ(s_->span.seconds, 10);
    EXPECT_EQ(s_->span.sums[2], 1050u);
    // 700 + 350 = 1050 damage over the 10 s view is 105 per second.
    EXPECT_FLOAT_EQ(s_->summary.outgoing.dps, 105);
    EXPECT_FLOAT_EQ(s_->summary.outgoing.strike, 1050);
    memcpy(s_->exclude, vs_npcs, 6);
    detail_compute(&rec_);
    // Byte n of exclude becomes bit n of the mask, so setting byte 1 gives 2. Both targets fall
    // under it, which empties the skill table.
    EXPECT_EQ(s_->exclude_mask, 2);
    EXPECT_EQ(table_rows_used(skill_list_select(0, 0, 0, &s_->skills), 10), 0u);
    EXPECT_FLOAT_EQ(s_->summary.outgoing.dps, 0);
}

TEST_F(DetailCompute, SkillAndTargetGraphs)
{
    // A hit for 0 lands in the same skill bucket as the 700: (2500 - 1000) / 250 is 6, and 1600 /
    // 250 rounds down to 6. It is counted as a zero and leaves the amount unchanged.
    give(hit(a_, f_, 0, 2600));
    s_->skill_selected = skill_strike + 1;
    // Targets are grouped by species, so 88 picks other_. Its hit at 4000 falls in bucket (4000 -
    // 1000) / 1000 = 3.
    s_->target_selected = 88 + 1;
    detail_compute(&rec_);
    ASSERT_EQ(s_->skill_buckets, 40u);
    EXPECT_FLOAT_EQ(s_->skill_amounts[6], 700);
    EXPECT_FLOAT_EQ(s_->skill_zeroes[6], 1);
    EXPECT_FLOAT_EQ(s_->skill_max_amount, 700);
    EXPECT_FLOAT_EQ(s_->skill_max_count, 1);
    ASSERT_EQ(s_->target_buckets, 10u);
    EXPECT_EQ(first(s_->target_amounts, 5), (std::vector<float>{0, 0, 0, 350, 0}));
    EXPECT_FLOAT_EQ(s_->target_max, 350);
    // The damage graph's target line follows the selected group.
    EXPECT_EQ(first(s_->damage_target_series, 5), (std::vector<float>{0, 0, 100, 100, 100}));
}

TEST_F(DetailCompute, BuffGraphSpreadsDurationsOverPoints)
{
    agent_record* ally = member(5);
    // The amount argument serves as the duration here: 3000 ms from 2500, so the buff runs until
    // 5500.
    queued_event boon = hit(ally, a_, 3000, 2500, skill_boon, 0);
    boon.category = CAT_BUFF_APPLY;
    boon.ev.buff = 1;
    boon.ev.shields = 1;
    give(boon);
    s_->buff_selected = skill_boon + 1;
    s_->skill_selected = skill_strike + 1;
    detail_compute(&rec_);
    ASSERT_EQ(s_->buff_points, 10u);
    // Each point holds the share of its second that the buff covers: half of 2000 to 3000, all of
    // the next two, half of 5000 to 6000. The agent received the buff and gave none, so the other
    // series stays 0.
    EXPECT_EQ(first(s_->buff_on_agent, 6), (std::vector<float>{0, 0.5f, 1, 1, 0.5f, 0}));
    EXPECT_EQ(first(s_->buff_from_agent, 6), (std::vector<float>(6, 0.0f)));
    EXPECT_FLOAT_EQ(s_->buff_max_on, 1);
    // The strike at 2500 meets a level of 0.5 and the hit at 4000 a level of 1, a mean of 0.75.
    // Only the strike belongs to the selected skill, which leaves 0.5.
    EXPECT_FLOAT_EQ(s_->buff_avg_all, 0.75f);
    EXPECT_FLOAT_EQ(s_->buff_avg_selected, 0.5f);
    // A buff id whose record is not a buff matches nothing.
    s_->buff_selected = skill_strike + 1;
    detail_compute(&rec_);
    EXPECT_FLOAT_EQ(s_->buff_max_on, 0);
}

} // namespace

namespace {

TEST_F(DetailCompute, DraggedRangeNarrowsTablesAndAClickClearsIt)
{
    struct kase {
        float press, release;
        // Positions are fractions of the 1000 to 11000 view, so 0.2 is 1000 + 0.2 * 10000 = 3000.
        // Dragging backwards swaps the ends, -1 is held at the left edge, and equal ends count as
        // a click, shown here as 0, 0.
        uint64_t start, end;
    } cases[] = {{0.2f, 0.5f, 3000, 6000}, {0.5f, 0.2f, 3000, 6000}, {0.3f, 0.3f, 0, 0}, {-1.0f, 0.1f, 1000, 2000}};
    for (const kase& k : cases) {
        SCOPED_TRACE(k.press);
        s_->skill_selected = 1;
        detail_range_press(&rec_, k.press);
        detail_range_release(&rec_, k.release);
        EXPECT_EQ(a_->view_start_override, k.start);
        EXPECT_EQ(a_->view_end_override, k.end);
        // A drag keeps the selected skill, while a plain click drops it along with the range.
        EXPECT_EQ(s_->skill_selected, k.start ? 1u : 0u);
        if (k.start) detail_range_press(&rec_, 0.7f);   // a press on a range clears it
        EXPECT_EQ(a_->view_start_override, 0u);
        EXPECT_EQ(a_->view_end_override, 0u);
    }
    s_->skill_selected = 0;
    detail_range_press(&rec_, 0.2f);
    detail_range_release(&rec_, 0.5f);
    detail_compute(&rec_);
    auto list = skill_list_select(0, 0, 0, &s_->skills);
    ASSERT_EQ(table_rows_used(list, 10), 1u);
    // Between 3000 and 6000 only the hit at 4000 remains, so the strike at 2500 is gone from both
    // the table and the summary.
    EXPECT_EQ(list[0]->skill->id, skill_other);
    EXPECT_FLOAT_EQ(s_->summary.span_seconds, 3);
    EXPECT_FLOAT_EQ(s_->summary.outgoing.strike, 350);
}

TEST_F(DetailCompute, LogLinesNewestFirstWithLimitsAndFilters)
{
    struct kase {
        const char* what;
        // 0 selects the default limit instead of no lines; a negative value is what yields none.
        int32_t limit;
        uint8_t hide_strikes;
        const char* filter;
        uint32_t lines;
    } cases[] = {
        {"default", 0, 0, "", 2}, {"one", 1, 0, "", 1}, {"none", -1, 0, "", 0},
        {"strikes hidden", 0, 1, "", 0}, {"filter misses", 0, 0, "no such text", 0},
    };
    for (const kase& k : cases) {
        SCOPED_TRACE(k.what);
        s_->log_limit = k.limit;
        s_->log_hide_strikedamage = k.hide_strikes;
        EXPECT_EQ(detail_log_collect(&rec_, k.filter), k.lines);
    }
    s_->log_limit = 0;
    s_->log_hide_strikedamage = 0;
    // The last case filtered everything out, so the lines are collected again before they are
    // read.
    ASSERT_EQ(detail_log_collect(&rec_, ""), 2u);
    // The newest line is the newest event's: no time before the reference.
    std::string newest = s_->log_lines, older = s_->log_lines + detail_line_bytes;
    EXPECT_NE(newest, older);
    // Filtering by the newest line's own first 12 characters must find at least that line; the
    // older one may share the prefix, so the count is not fixed.
    EXPECT_EQ(detail_log_collect(&rec_, newest.substr(0, 12).c_str()) >= 1u, true);
}

} // namespace
