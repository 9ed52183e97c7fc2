/*
 * Checks the area stats panel from raw events to sorted rows and totals. areastats_compute fills
 * one stat row and one summary per agent, areastats_sort_rows orders them, and areastats_sums adds
 * up what the bars and shares need; the tests call them in that order. Rows are reached through
 * pointers in the agents themselves, and the sort leaves its findings in g_combat, so both are
 * shared beyond one panel. Times rest on a fight from 1000 to 11000 ms and a clock that stands at
 * 11000.
 */
#include <math.h>

#include "tests/ui/area_fixture.h"
#include "ui/area_stats.h"

namespace {

class AreaStats : public AreaTest {
protected:
    // Keeps counting across the cases of one test, so that a new squad never reuses an id of the
    // one just removed or of an earlier foe.
    uint16_t next_id_ = 10;

    void SetUp() override
    {
        AreaTest::SetUp();
        make_panel(areastats_params_bytes, areastats_state_bytes);
        // The module reads the time through this pointer. Replacing it holds the end of the fight
        // still; TearDown puts the real clock back.
        areastats_now_ms = area_fake_now;
    }
    void TearDown() override
    {
        areastats_now_ms = clock_now_ms;
        AreaTest::TearDown();
    }
    areastats_params* p() { return areastats_params_of(&rec_); }
    areastats_state* s() { return areastats_state_of(&rec_); }

    // Members A.. with outgoing damage to a foe (in their own lists) and a combat flag each.
    std::vector<agent_record*> squad(const std::vector<std::pair<int32_t, uint8_t>>& rows)
    {
        // Each row's hit goes into the member's own list, which the summaries read, and into the
        // fight-wide list. A row with 0 damage gets no event at all.
        agent_record* f = foe(next_id_++);
        std::vector<agent_record*> list;
        g_combat.squad_fight_start_ms = 1000;   // the squad span, for "use squad for combat duration"
        g_combat.squad_last_activity_ms = 11000;
        for (auto [damage, in_combat] : rows) {
            agent_record* a = member(next_id_++, in_combat);
            if (damage) {
                queued_event q = event(a, f, damage, 5000);
                post(q, {a});
                pool_take(g_combat.fight_events, &q);
            }
            list.push_back(a);
        }
        return list;
    }

    // Returns the sorted rows as letters, where A is the first row given to squad(), so a case can
    // state its order as a short string.
    std::string computed_order(std::vector<agent_record*>& list)
    {
        areastats_compute(&rec_, (uint32_t)list.size(), list.data());
        uint32_t n = areastats_sort_rows(&rec_);
        return names(s()->sorted, n, list);
    }
};

// The sums come in pairs, a full amount and then the part that involves the target: incoming and
// outgoing hostile damage first, then incoming and outgoing friendly. In the first case friendly
// outgoing is 30 + 20 = 50 and incoming is 20, because the hit on oneself counts on both sides.
TEST_F(AreaStats, SpanSummarySumsByDirectionFriendAndTarget)
{
    agent_record* a = member(10);
    agent_record* b = member(11);
    agent_record* f = foe(90);
    queued_event marked = event(a, f, 100, 2000);
    marked.dst_marked = 1;
    post(marked, {a});
    queued_event in = event(f, a, 40, 8000);
    in.kind_mask = D_PL | S_NPC;
    post(in, {a});
    post(event(a, b, 30, 8000, 0), {a});            // friendly: the +4 half
    post(event(a, a, 20, 8000, 0), {a});            // on oneself: counted in both roles
    post(event(f, a, 0, 8000), {a});                // no amount
    post(event(a, f, 500, 12000), {a});             // after the span
    queued_event distant = event(a, f, 700, 8000);
    distant.in_range = 0;
    post(distant, {a});

    struct span_case {
        const char* name;
        // The six flags follow the order of the kind bits, destination first: index 4 is a source
        // npc. It removes only the foe's hit of 40, the one event marked S_NPC.
        uint8_t exclude[6];
        int32_t window_ms;
        uint64_t target;              // stored target id; 0 none (marked flags count)
        uint32_t sums[8];
        float seconds;
    } cases[] = {
        {"all", {}, 0, 0, {40, 0, 100, 100, 20, 0, 50, 0}, 10.0f},
        {"from npcs excluded", {0, 0, 0, 0, 1, 0}, 0, 0, {0, 0, 100, 100, 20, 0, 50, 0}, 10.0f},
        {"last 5000 ms", {}, 5000, 0, {40, 0, 0, 0, 20, 0, 50, 0}, 5.0f},
        {"last 1 ms reads as 5000", {}, 1, 0, {40, 0, 0, 0, 20, 0, 50, 0}, 5.0f},
        {"the foe is the target", {}, 0, f->unique_id, {40, 40, 100, 100, 20, 0, 50, 0}, 10.0f},
        {"the agent itself is the target", {}, 0, a->unique_id, {40, 0, 100, 0, 20, 0, 50, 0}, 10.0f},
    };
    for (const span_case& c : cases) {
        SCOPED_TRACE(c.name);
        memcpy(p()->exclude, c.exclude, 6);
        p()->window_ms = c.window_ms;
        g_combat.stored_target_id = c.target;
        span_summary out = {};
        agent_span_summary(&rec_, a, detail_exclusion_mask(p()->exclude), areastats_window_ms(p()), 0, &out);
        for (int i = 0; i < 8; i++) EXPECT_EQ(out.sums[i], c.sums[i]) << "sum " << i;
        EXPECT_FLOAT_EQ(out.seconds, c.seconds);
    }

    // A selected column needs no damage sums.
    p()->column = 7;
    span_summary out = {};
    agent_span_summary(&rec_, a, 0, 0, 0, &out);
    EXPECT_EQ(out.sums[2], 0u);
    EXPECT_FLOAT_EQ(out.seconds, 10.0f);
}

// Slots +1 to +3 hold the parts for players, npcs and gadgets, and slot +0 receives what remains
// after the exclusions: 10 + 20 + 40 = 70, or 50 without npcs. Times overlap, so the engaged
// seconds take the largest part instead of a sum. A kind's time is dropped only if it is excluded
// both as target and as source: without npcs max(5, 3) = 5.
TEST_F(AreaStats, RowStatsFillAllKindsFromUnexcludedKinds)
{
    agent_record* a = member(10);
    float* P = a->stats.current;
    P[STAT_DAMAGE_OUT + 1] = 10, P[STAT_DAMAGE_OUT + 2] = 20, P[STAT_DAMAGE_OUT + 3] = 40;
    P[STAT_DAMAGE_IN + 1] = 1, P[STAT_DAMAGE_IN + 2] = 2, P[STAT_DAMAGE_IN + 3] = 4;
    P[STAT_ENGAGED_SECONDS + 1] = 5, P[STAT_ENGAGED_SECONDS + 2] = 9, P[STAT_ENGAGED_SECONDS + 3] = 3;
    P[STAT_TIMES_DOWNED] = 2;
    struct row_case {
        const char* name;
        uint8_t exclude[6];
        float out, in, engaged;
    } cases[] = {
        {"nothing excluded", {}, 70, 7, 9},
        {"vs npcs only keeps their time", {0, 1, 0, 0, 0, 0}, 50, 7, 9},
        {"vs and from npcs drops their time", {0, 1, 0, 0, 1, 0}, 50, 5, 5},
        {"vs players, from gadgets", {1, 0, 0, 0, 0, 1}, 60, 3, 9},
    };
    for (const row_case& c : cases) {
        SCOPED_TRACE(c.name);
        stat_block row = {};
        // The result goes into a separate row, so several panels with different exclusions can use
        // the same agent.
        areastats_row_stats(&rec_, a, c.exclude, 0, &row);
        EXPECT_FLOAT_EQ(row.current[STAT_DAMAGE_OUT], c.out);
        EXPECT_FLOAT_EQ(row.current[STAT_DAMAGE_IN], c.in);
        EXPECT_FLOAT_EQ(row.current[STAT_ENGAGED_SECONDS], c.engaged);
        EXPECT_FLOAT_EQ(row.current[STAT_TIMES_DOWNED], 2);
        EXPECT_FLOAT_EQ(a->stats.current[STAT_DAMAGE_OUT], 0);   // the record itself is untouched
    }
}

// Each column picks its own part of the row: the current fight, the squad fight if asked for, or
// the totals. Normalized columns divide by the total of 30 combat seconds: 600 / 30 = 20 damage,
// 6000 ms / 30 = 0.2 s and 15 / 30 = 0.5 cleanses. Columns 31 and 37 are percentages: (30 + 20) /
// 200 and 500 / 2000 both give 25.
TEST_F(AreaStats, ColumnValuesFromFightAndTotalParts)
{
    stat_block row = {};
    float *P = row.current, *Q = row.squad, *T = row.total;
    P[STAT_TIMES_DOWNED] = 2, Q[STAT_TIMES_DOWNED] = 7;
    T[STAT_ENGAGED_SECONDS] = 30;
    T[STAT_DAMAGE_OUT] = 600;
    T[STAT_RES_MS] = 6000;
    P[STAT_TAG_DISTANCE] = 50;
    P[STAT_DOWNS_CONTRIBUTION] = 30, P[STAT_KILLS_CONTRIBUTION] = 20, P[STAT_DAMAGE_OUT + 1] = 200;
    P[STAT_STUNBREAK_MS] = 500, P[STAT_DISABLED_MS] = 2000;
    T[STAT_CLEANSES] = 15;
    struct column_case {
        uint32_t column, squad;
        float value;
    } cases[] = {
        {1, 0, 2},    {1, 1, 7},     {2, 0, 30},   // no downs: the combat seconds
        {9, 0, 20},   {6, 0, 0.2f},  {18, 0, 5},   // distance over at least one second
        {31, 0, 25},  {37, 0, 25},   {15, 0, 0.5f}, {38, 0, 0}, {0, 0, 0},
    };
    for (const column_case& c : cases) {
        SCOPED_TRACE(c.column);
        EXPECT_FLOAT_EQ(areastats_column_value(c.column, &row, c.squad), c.value);
    }
}

TEST_F(AreaStats, ColumnTableAndSelectedColumn)
{
    areastats_columns_init(&g_combat);
    ASSERT_NE(g_combat.areastats_columns, nullptr);
    const areastats_column* t = g_combat.areastats_columns;
    // Column 0 stands for no selected column, so it has nothing to compare by.
    EXPECT_EQ(t[0].comparator, nullptr);
    struct entry_case {
        uint32_t column;
        uint16_t label, unit, tooltip;
        uint32_t flags;
    } cases[] = {{1, 739, 0, 0, 0}, {2, 740, 835, 0, 4}, {9, 747, 834, 1183, 4}, {31, 1120, 1119, 1122, 0},
                 {42, 1195, 834, 1196, 4}};
    for (const entry_case& c : cases) {
        SCOPED_TRACE(c.column);
        EXPECT_EQ(t[c.column].label, c.label);
        EXPECT_EQ(t[c.column].unit, c.unit);
        EXPECT_EQ(t[c.column].tooltip, c.tooltip);
        EXPECT_EQ(t[c.column].flags, c.flags);
        EXPECT_NE(t[c.column].comparator, nullptr);
    }
    ASSERT_NE(g_combat.graph_series, nullptr);
    areastats_columns_free(&g_combat);

    // A stored number that is no selectable column, such as 12, 13 or 43, reads as 0, and the
    // panel falls back to damage mode.
    uint16_t read[][2] = {{0, 0}, {7, 7}, {12, 0}, {13, 0}, {42, 42}, {43, 0}};
    for (auto& r : read) {
        p()->column = r[0];
        EXPECT_EQ(areastats_selected_column(p()), r[1]) << r[0];
    }
}

// Damage mode: in-combat rows with a value go first and count; out-of-combat rows are
// compared and counted only while no in-combat row has a value.
TEST_F(AreaStats, DamageModeSortsAndCountsByCombatState)
{
    struct sort_case {
        const char* name;
        std::vector<std::pair<int32_t, uint8_t>> rows;   // damage, in combat
        uint8_t use_squad;
        const char* order;
        uint16_t combat_found;
        uint32_t counted_sum;
        // The share of the first row in the counted sum: 100 of 200 is 50, 300 of 400 is 75 and
        // 300 of 500 is 60. Only in the first case is B's 300 left out of the sum.
        float share_first;
    } cases[] = {
        {"in combat first", {{100, 1}, {300, 0}, {0, 1}, {100, 1}}, 0, "ADBC", 1, 200, 50},
        {"nobody in combat has a value", {{0, 1}, {300, 0}, {100, 0}}, 0, "BCA", 0, 400, 75},
        {"squad duration compares plainly", {{100, 1}, {300, 0}, {0, 1}, {100, 1}}, 1, "BADC", 1, 500, 60},
    };
    for (const sort_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = squad(c.rows);
        p()->use_squad = c.use_squad;
        EXPECT_EQ(computed_order(list), c.order);
        // The sort records in g_combat whether an in-combat row had a value. The third case finds
        // one too, yet counts everybody because of use_squad.
        EXPECT_EQ(g_combat.areastats_sort[AREASTATS_SORT_COMBAT_FOUND], c.combat_found);
        areastats_sums(&rec_);
        areastats_totals* block = areastats_totals_block(s()->totals, 0, 0);
        EXPECT_EQ(block->sum, c.counted_sum);
        areastats_row_values_out v = {};
        agent_record* first = s()->sorted[0];
        // After a compute scratch_ptr leads to this panel's summary of the agent, which is where
        // the row's total and time come from.
        areastats_row_values(first->scratch_ptr, block, &v, 0, 0, first, 0);
        EXPECT_FLOAT_EQ(v.share, c.share_first);
        EXPECT_EQ(v.per_second, (int32_t)lround(v.total / 10.0));
        for (agent_record* a : list) remove(a);
    }
}

// Equal values are settled by the unique id, so A stays ahead of C. Column 7 puts the in-combat
// rows with a value first and B's 9 after them; column 15 ignores the combat flag and puts B on
// top.
TEST_F(AreaStats, ColumnSortsUseTheirTailsAndUniqueIdTies)
{
    struct column_sort_case {
        const char* name;
        uint16_t column;
        const char* order;
    } cases[] = {
        // cleanses 5 (in combat), 9 (out), 5 (in combat), 0 (in combat)
        {"current fight column groups by combat", 7, "ACBD"},
        {"normalized column compares plainly", 15, "BACD"},
    };
    for (const column_sort_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = squad({{0, 1}, {0, 0}, {0, 1}, {0, 1}});
        float cleanses[] = {5, 9, 5, 0};
        for (size_t i = 0; i < list.size(); i++) {
            // Written to a per-kind slot, since the compute builds slot +0 of the row itself. Both
            // parts are filled because column 7 reads the current fight and column 15 the totals.
            list[i]->stats.current[STAT_CLEANSES + 1] = cleanses[i];
            list[i]->stats.total[STAT_CLEANSES + 1] = cleanses[i];
        }
        p()->column = c.column;
        EXPECT_EQ(computed_order(list), c.order);
        float sum = 0;
        for (agent_record* a : list) {
            // Without a secondary sort the three values agree. The column sum takes in every row,
            // in combat or not.
            EXPECT_EQ(a->preserved_value, a->sort_value);
            EXPECT_EQ(a->bar_value, a->sort_value);
            sum += a->preserved_value;
        }
        areastats_sums(&rec_);
        EXPECT_FLOAT_EQ(s()->column_sum, sum);
        for (agent_record* a : list) remove(a);
    }
}

// Sorting a single element needs no comparison, yet the comparator is what stores sort_value and
// preserved_value. The panel has to run it for one row as well, or the bar would have no value.
TEST_F(AreaStats, OneRowStillRunsTheComparator)
{
    auto list = squad({{250, 1}});
    EXPECT_EQ(computed_order(list), "A");
    // The slot after the last row is cleared, so no pointer from a longer list stays behind.
    EXPECT_EQ(s()->sorted[1], nullptr);
    EXPECT_FLOAT_EQ(list[0]->sort_value, 250);
    EXPECT_FLOAT_EQ(list[0]->preserved_value, 250);
    EXPECT_FLOAT_EQ(areastats_sums(&rec_), 250);
}

// The secondary order is laid over the damage order, which still settles ties: A and D share
// subgroup 3, and A with 400 stays ahead of D with 100. By profession D has 1, B and C have 2 with
// elite 60 before 50, and A has 6.
TEST_F(AreaStats, SecondarySortOrdersRowsOnly)
{
    struct second_case {
        const char* name;
        uint8_t subgroup, profession;
        const char* order;
    } cases[] = {
        {"by subgroup", 1, 0, "CBAD"},
        {"by profession, then the higher elite", 0, 1, "DBCA"},
    };
    for (const second_case& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = squad({{400, 1}, {300, 1}, {200, 1}, {100, 1}});
        uint32_t subgroup[] = {3, 2, 1, 3}, profession[] = {6, 2, 2, 1}, elite[] = {0, 60, 50, 0};
        for (size_t i = 0; i < list.size(); i++) {
            list[i]->stats.subgroup = subgroup[i];
            list[i]->stats.profession = profession[i];
            list[i]->stats.elite = elite[i];
        }
        p()->sort_subgroup = c.subgroup;
        p()->sort_profession = c.profession;
        EXPECT_EQ(computed_order(list), c.order);
        EXPECT_FLOAT_EQ(list[0]->preserved_value, 400);   // bars keep the damage values
        // The returned value is the largest bar, 400, not the sum of 1000, and it must not depend
        // on which row now stands first.
        EXPECT_FLOAT_EQ(areastats_sums(&rec_), 400);
        for (agent_record* a : list) remove(a);
    }
}

TEST_F(AreaStats, SelfOnlyAndClosedPanels)
{
    world_agent* w = nullptr;
    agent_record* self = add(40, world_kind_player, &w);
    // Marks the character as the controlled one, as the graph window's test does.
    world_character_of(w)->state |= 0x08;
    g_combat.self = self;
    auto list = squad({{100, 1}, {200, 1}});

    self->squad_member = 1;
    self->combat_enter_ms = 1000;
    self->last_activity_ms = 11000;
    post(event(self, list[0], 30, 5000), {self});

    p()->self_only = 1;
    // The list passed in does not contain self; self_only replaces it with a single row for the
    // player.
    areastats_compute(&rec_, 2, list.data());
    ASSERT_EQ(s()->row_count, 1u);
    EXPECT_EQ(s()->agents[0], self);
    EXPECT_EQ(s()->summaries[0].sums[2], 30u);    // the player's own, not the first row's

    p()->self_only = 0;
    // The panel is closed on this map, so the compute still stores the agents but leaves out the
    // costly sums: list[1] dealt 200 and its summary stays 0.
    rec_.visible = 2 * 65536;                      // open in WvW maps only
    areastats_compute(&rec_, 2, list.data());
    EXPECT_EQ(s()->row_count, 2u);
    EXPECT_EQ(s()->agents[1], list[1]);
    EXPECT_EQ(s()->summaries[1].sums[2], 0u);
    EXPECT_EQ(areastats_visible_in_mode(&rec_), 0u);
    g_combat.map_is_wvw = 1;
    EXPECT_EQ(areastats_visible_in_mode(&rec_), 1u);
    g_combat.self = sentinel();
}

// A compute redirects each agent's stats_ptr and scratch_ptr into the panel's state. Detaching
// must undo this before the state is freed, but only for pointers that still lead into this panel,
// or it would break another panel's rows.
TEST_F(AreaStats, DetachingRowsPointsAgentsBackAtTheirOwnBlocks)
{
    auto list = squad({{100, 1}, {200, 1}});
    computed_order(list);
    EXPECT_EQ(list[0]->stats_ptr, &s()->rows[0]);
    span_summary elsewhere = {};
    list[1]->scratch_ptr = &elsewhere;   // another panel drew it since
    areastats_detach_rows(&rec_);
    EXPECT_EQ(list[0]->stats_ptr, &list[0]->stats);
    EXPECT_EQ(list[0]->scratch_ptr, &list[0]->self_scratch);
    EXPECT_EQ(list[1]->stats_ptr, &list[1]->stats);
    EXPECT_EQ(list[1]->scratch_ptr, &elsewhere);
}

// The request carries only the panel, so the agents come from its last compute. The summary is
// built anew from the events, 100 + 50 = 150, and not added to the earlier 100.
TEST_F(AreaStats, RecomputeRequestUsesTheStoredRows)
{
    auto list = squad({{100, 1}, {200, 1}});
    areastats_compute(&rec_, 2, list.data());
    post(event(list[0], list[1], 50, 6000, 1), {list[0]});
    areastats_compute_apc((ULONG_PTR)&rec_);
    EXPECT_EQ(s()->row_count, 2u);
    EXPECT_EQ(s()->summaries[0].sums[2], 150u);
}

// One block for each pairing of direction and friendliness, fed from the matching pair of sums.
// Per-second values are whole numbers with the fraction cut off: 300 / 20 = 15, while 10 / 20
// gives 0.
TEST_F(AreaStats, TotalsBlocksAndPerSecond)
{
    areastats_totals totals[4] = {};
    agent_record* a = member(10, 1);
    span_summary sum = {{10, 4, 300, 100, 7, 0, 9, 3}, 20.0f};
    areastats_add_totals(a, totals, &sum, 1, 0, 20.0f);
    // Were this second call counted, each sum would double, 600 in place of 300.
    areastats_add_totals(a, totals, &sum, 0, 0, 20.0f);   // not counted: in combat, ungrouped
    struct block_case {
        uint32_t incoming, friendly, sum, per_second, target;
    } cases[] = {{0, 0, 300, 15, 100}, {0, 1, 9, 0, 3}, {1, 0, 10, 0, 4}, {1, 1, 7, 0, 0}};
    for (const block_case& c : cases) {
        areastats_totals* b = areastats_totals_block(totals, c.incoming, c.friendly);
        EXPECT_EQ(b->sum, c.sum);
        EXPECT_EQ(b->sum_per_second, c.per_second);
        EXPECT_EQ(b->largest, c.sum);
        EXPECT_EQ(b->target_sum, c.target);
    }
}

}  // namespace
