/*
 * Checks the numbers behind an Area Buffs panel without drawing it. Made-up combat events are
 * posted to members, areabuffs_compute turns them into one result row per listed agent in the
 * panel's state, and the tests read those rows directly or through the cell, group, sum and sort
 * helpers. Method flags in the params must be set before the compute or cell read that uses them.
 * Cell values are in thousandths: 1000 is one stack held over the whole span.
 */
#include "tests/ui/area_fixture.h"
#include "ui/area_buffs.h"
#include "ui/area_buffs_window.h"
#include "ui/detail.h"

#include <tuple>
#include <vector>

namespace {

constexpr uint32_t buff_a = 740, buff_b = 725;

class AreaBuffs : public AreaTest {
protected:
    std::vector<skill_record> skills_ = std::vector<skill_record>(4096);

    void SetUp() override
    {
        AreaTest::SetUp();
        g_combat.skills = skills_.data();
        g_combat.skill_count = (uint32_t)skills_.size();
        make_panel(areabuffs_params_bytes, areabuffs_state_bytes);
        rec_.draw = areabuffs_draw;
        p()->lists[0][0] = buff_a;
        p()->lists[0][1] = buff_b;
    }
    void TearDown() override
    {
        // The state owns the results array, so it is freed while the state can still be reached,
        // before the base TearDown.
        heap_free(s()->results);
        // The vector dies with the fixture object, so the global pointer into it is cleared first.
        g_combat.skills = nullptr;
        g_combat.skill_count = 0;
        AreaTest::TearDown();
    }
    areabuffs_params* p() { return areabuffs_params_of(&rec_); }
    areabuffs_state* s() { return areabuffs_state_of(&rec_); }

    // Builds an application by src to dst. The ms value is what the volume methods add up, while
    // the sampling methods count the event as one stack.
    queued_event buff(agent_record* src, agent_record* dst, uint32_t skill, int32_t ms, uint64_t time)
    {
        queued_event q = event(src, dst, ms, time, 0);
        q.category = CAT_BUFF_APPLY;
        q.ev.skill = skill;
        q.ev.shields = 1;   // the buff's active flag
        q.squad_involved = 0;
        return q;
    }
    // Builds an event on the stacks src holds: for removals and state changes the holder is the
    // source, while for an application it is the destination.
    queued_event change(agent_record* src, uint32_t skill, uint8_t statechange, uint8_t buff_remove, uint64_t time)
    {
        queued_event q = buff(src, nullptr, skill, 0, time);
        q.category = buff_remove ? CAT_BUFF_REMOVE : CAT_STATECHANGE;
        q.ev.statechange = statechange;
        q.ev.buff_remove = buff_remove;
        // An initial buff is handled as an application, so the holder's id moves to dst_id, and
        // src_id 0 leaves it without a giver.
        if (statechange == 18) q.category = CAT_BUFF_APPLY, q.ev.dst_id = src->unique_id, q.ev.src_id = 0;
        return q;
    }

    // Returns one column of the first row, so s()->sorted[0] must already name an agent with a
    // result, and column must be 0 or 1 for the two-buff list. Both arrays come from the callee
    // and are owned here.
    float cell(uint32_t column)
    {
        float *cells = nullptr, *groups = nullptr;
        areabuffs_row_values(&rec_, p()->lists[0], s()->sorted, &cells, &groups);
        float v = cells[column];
        heap_free(cells);
        heap_free(groups);
        return v;
    }
};

// A buff held for the whole span, applied by another member, and one application the
// member gives: every method on the same events.
TEST_F(AreaBuffs, MethodsReadTheirQuantityAndDivisor)
{
    agent_record* a = member(10);
    agent_record* b = member(11);
    agent_record* f = foe(90);
    post(buff(b, a, buff_a, 10000, 1000), {a});
    post(buff(a, b, buff_a, 5000, 2000), {a});
    // Hits at 1300, 1500 and so on to 10900 make 49, matching both sample counts below.
    for (uint64_t t = 1300; t < 11000; t += 200) post(event(a, f, 10, t), {a});
    p()->uptime[0][0] = 1;

    // Each value is quantity / divisor * 1000: received volume is 10000 / 10000, giving 1000,
    // given volume is 5000 / 10000, giving 500, and the sampled methods find a stack at 49 of 49
    // samples, giving 1000.
    struct method_case {
        const char* name;
        uint8_t incoming, hits, polled, squad, subgroup;
        float value;
    } cases[] = {
        {"as percentage polled", 1, 0, 1, 0, 0, 1000},
        {"as percentage of hits", 1, 1, 0, 0, 0, 1000},
        {"as volume applied", 1, 0, 0, 0, 0, 1000},
        {"as volume on any", 0, 0, 0, 0, 0, 500},
        {"as volume on squad", 0, 0, 0, 1, 0, 0},
        {"as volume on subgroup", 0, 0, 0, 0, 1, 500},
    };
    agent_record* list[] = {a};
    for (const method_case& c : cases) {
        SCOPED_TRACE(c.name);
        p()->incoming = c.incoming;
        p()->percent_hits = c.hits;
        p()->percent_polled = c.polled;
        p()->volume_squad = c.squad;
        p()->volume_subgroup = c.subgroup;
        areabuffs_compute(&rec_, 1, list);
        s()->sorted[0] = a;
        ASSERT_EQ(s()->result_count, 1u);
        EXPECT_FLOAT_EQ(s()->results[0].span_ms, 10000);
        EXPECT_FLOAT_EQ(cell(0), c.value);
        EXPECT_FLOAT_EQ(cell(1), 0);
    }
    EXPECT_FLOAT_EQ(s()->results[0].hit_samples, 49);
    EXPECT_FLOAT_EQ(s()->results[0].poll_samples, 49);
}

// Stack counts follow applications and removals in event order; hits sample them.
TEST_F(AreaBuffs, StackCountsAndTheFirstInitialReset)
{
    agent_record* a = member(10);
    agent_record* f = foe(90);
    auto hit = [&](uint64_t t) { post(event(a, f, 10, t), {a}); };
    post(buff(f, a, buff_a, 3000, 1100), {a});   // 1 stack
    hit(1200);                                     // samples 1, then cleared by the reset
    post(change(a, buff_a, 18, 0, 1300), {a});     // first initial buff: reset, then 1
    hit(1400);                                     // 1
    post(change(a, buff_a, 18, 0, 1500), {a});     // a later one only adds: 2
    hit(1600);                                     // 2
    post(change(a, buff_a, 0, REMOVE_SINGLE, 1700), {a});
    post(change(a, buff_a, 0, REMOVE_SINGLE, 1800), {a});
    post(change(a, buff_a, 0, REMOVE_SINGLE, 1900), {a});   // at 0 stays 0
    hit(2000);                                     // 0
    post(change(a, buff_a, 28, 0, 2100), {a});     // a reset at 0 stays 0
    hit(2200);                                     // 0
    post(change(a, buff_a, 27, 0, 2300), {a});     // activation: 1
    hit(2400);                                     // 1

    p()->incoming = 1;
    p()->percent_hits = 1;
    agent_record* list[] = {a};
    areabuffs_compute(&rec_, 1, list);
    const areabuffs_row& r = s()->results[0];
    // The reset clears the sum but not the sample count: all six hits are counted, while the sum
    // holds only the hits after 1300, 1 + 2 + 0 + 0 + 1 = 4.
    EXPECT_FLOAT_EQ(r.hit_samples, 6);
    EXPECT_FLOAT_EQ(r.hit_sums[0][0], 4);
    EXPECT_FLOAT_EQ(r.hit_sums[1][0], 0);   // only the selected list's half is written
    s()->sorted[0] = a;
    EXPECT_FLOAT_EQ(cell(0), 4.0f / 6.0f * 1000.0f);
}

TEST_F(AreaBuffs, EdgesOfSpanAndSamples)
{
    // The third case spans 500 ms. Dividing 1000 ms by that would read 2000, but the divisor has a
    // floor of 1000 ms, so 1000 is expected. In the last case a sample count of 0 must not become
    // a division by zero.
    struct edge_case {
        const char* name;
        uint64_t span_end;        // the fight starts at 1000
        uint64_t applied_at;      // 1000 ms of the buff applied to the member
        bool hit;                 // one outgoing hit at 1200
        uint8_t hits_method;
        float hit_samples, value;
    } cases[] = {
        {"before the span: stacks move, no volume", 11000, 500, true, 0, 1, 0},
        {"before the span: the hit samples the stack", 11000, 500, true, 1, 1, 1000},
        {"span under a second divides by 1000 ms", 1500, 1100, false, 0, 0, 1000},
        {"no hit sample reads 0", 11000, 1100, false, 1, 0, 0},
    };
    uint16_t id = 10;
    for (const edge_case& c : cases) {
        SCOPED_TRACE(c.name);
        agent_record* a = member(id++);
        a->last_activity_ms = c.span_end;
        agent_record* f = foe(id++);
        post(buff(f, a, buff_a, 1000, c.applied_at), {a});
        if (c.hit) post(event(a, f, 10, 1200), {a});
        p()->incoming = 1;
        p()->percent_hits = c.hits_method;
        agent_record* list[] = {a};
        areabuffs_compute(&rec_, 1, list);
        s()->sorted[0] = a;
        EXPECT_FLOAT_EQ(s()->results[0].hit_samples, c.hit_samples);
        EXPECT_FLOAT_EQ(cell(0), c.value);
        remove(a);
    }
}

// Hits at 1500, 2500 and so on to 20500 number 20. A 10000 ms window ending at 21000 keeps those
// from 11500 on, ten hits; a 5000 ms window would keep five if it were not raised to the minimum.
// Zero means the whole fight.
TEST_F(AreaBuffs, LastMillisecondsLimitTheSamples)
{
    agent_record* a = member(10);
    a->last_activity_ms = 21000;
    agent_record* f = foe(90);
    for (uint64_t t = 1500; t < 21000; t += 1000) post(event(a, f, 10, t), {a});
    struct window_case {
        uint32_t window_ms, hits;
    } cases[] = {{0, 20}, {10000, 10}, {5000, 10}};   // 1..9999 read as 10000
    agent_record* list[] = {a};
    for (const window_case& c : cases) {
        p()->window_ms = c.window_ms;
        areabuffs_compute(&rec_, 1, list);
        EXPECT_FLOAT_EQ(s()->results[0].hit_samples, (float)c.hits) << c.window_ms;
    }
}

// A panel that is not open in the current kind of map still gets its row, agent and span, but its
// events are not counted. Once it is open, a recompute fills the same row.
TEST_F(AreaBuffs, ClosedPanelKeepsRowsWithZeroSums)
{
    agent_record* a = member(10);
    agent_record* f = foe(90);
    post(buff(f, a, buff_a, 3000, 1100), {a});
    for (uint64_t t = 1300; t < 3000; t += 200) post(event(a, f, 10, t), {a});
    rec_.visible = 2 * 65536;   // WvW only, in an ordinary map
    agent_record* list[] = {a};
    areabuffs_compute(&rec_, 1, list);
    ASSERT_EQ(s()->result_count, 1u);
    EXPECT_EQ(s()->results[0].agent, a);
    EXPECT_FLOAT_EQ(s()->results[0].span_ms, 10000);
    EXPECT_FLOAT_EQ(s()->results[0].hit_samples, 0);
    EXPECT_FLOAT_EQ(s()->results[0].incoming_ms[0][0], 0);

    rec_.visible = 256;
    // An APC passes a single integer argument, here the record's address, so the agents have to
    // come from the rows of the previous compute.
    areabuffs_compute_apc((ULONG_PTR)&rec_);   // the stored rows' agents again
    EXPECT_FLOAT_EQ(s()->results[0].incoming_ms[0][0], 3000);
}

// Cells follow the order of the sorted array, not that of the compute, with two columns per row.
// Over 10000 ms, c reads 2500 / 10000 * 1000 = 250.
TEST_F(AreaBuffs, SubgroupSumsAndShownColumns)
{
    agent_record* a = member(10);
    agent_record* b = member(11);
    agent_record* c = member(12);
    a->subgroup = b->subgroup = 2;
    c->subgroup = 3;
    agent_record* f = foe(90);
    post(buff(f, a, buff_a, 10000, 1000), {a});
    post(buff(f, b, buff_a, 5000, 1000), {b});
    post(buff(f, c, buff_a, 2500, 1000), {c});
    p()->incoming = 1;
    agent_record* list[] = {a, b, c};
    areabuffs_compute(&rec_, 3, list);
    agent_record* sorted[areabuffs_row_limit] = {c, a, b};

    float *cells = nullptr, *groups = nullptr;
    ASSERT_EQ(areabuffs_row_values(&rec_, p()->lists[0], sorted, &cells, &groups), 2u);
    float want_cells[] = {250, 0, 1000, 0, 500, 0};
    for (int i = 0; i < 6; i++) EXPECT_FLOAT_EQ(cells[i], want_cells[i]) << i;
    // Group sums are indexed by subgroup * columns + column. Subgroup 2 adds a and b, 1000 + 500 =
    // 1500, and subgroup 3 holds c alone.
    EXPECT_FLOAT_EQ(groups[2 * 2 + 0], 1500);
    EXPECT_FLOAT_EQ(groups[3 * 2 + 0], 250);

    struct shown_case {
        uint8_t zero_shown;
        uint32_t columns;
        float second_sum;
    } cases[] = {{0, 1, 0}, {1, 2, 3}};
    // buff_b has only zeros. Hidden, it is left out of the count and sums to 0; shown, it counts
    // as a column and its sum is 3 for the three rows, so that sum is not an amount of buff.
    for (const shown_case& k : cases) {
        p()->zero_columns_shown = k.zero_shown;
        float* sums = nullptr;
        EXPECT_EQ(areabuffs_column_sums(&rec_, p()->lists[0], cells, &sums), k.columns);
        EXPECT_FLOAT_EQ(sums[1], k.second_sum);
        heap_free(sums);
    }
    heap_free(cells);
    heap_free(groups);
}

// Subgroups 3, 1, 2 sort to b, c, a and professions 1, 4, 2 to a, c, b. The letters stand for
// positions in squad, so self, the fourth, is D. The self-only case lists self although the
// compute was not given it.
TEST_F(AreaBuffs, RowOrderBySubgroupProfessionOrSelf)
{
    world_agent* w = nullptr;
    agent_record* self = add(40, world_kind_player, &w);
    world_character_of(w)->state |= 0x08;
    agent_record* a = member(10);
    agent_record* b = member(11);
    agent_record* c = member(12);
    uint32_t subgroup[] = {3, 1, 2}, profession[] = {1, 4, 2};
    agent_record* list[] = {a, b, c};
    for (int i = 0; i < 3; i++) {
        list[i]->stats.subgroup = subgroup[i];
        list[i]->stats.profession = profession[i];
    }
    areabuffs_compute(&rec_, 3, list);
    std::vector<agent_record*> squad = {a, b, c, self};
    struct order_case {
        const char* name;
        uint8_t profession, self_only;
        agent_record* self;
        const char* order;
    } cases[] = {
        {"by subgroup", 0, 0, self, "BCA"},
        {"by profession", 1, 0, self, "ACB"},
        {"self only", 0, 1, self, "D"},
    };
    for (const order_case& k : cases) {
        SCOPED_TRACE(k.name);
        g_combat.self = k.self;
        p()->sort_profession = k.profession;
        p()->self_only = k.self_only;
        uint32_t n = areabuffs_sort_rows(&rec_);
        EXPECT_EQ(s()->shown_rows, n);
        EXPECT_EQ(names(s()->sorted, n, squad), k.order);
    }
    g_combat.self = sentinel();
}

}  // namespace

namespace {

// With the squad's fight as the span, hits between other players are not this member's
// samples.
TEST_F(AreaBuffs, SquadSpanSamplesOnlyTheMembersOwnHits)
{
    agent_record* a = member(10);
    agent_record* b = member(11);
    agent_record* f = foe(90);
    g_combat.squad_fight_start_ms = 1000;
    g_combat.squad_last_activity_ms = 11000;
    // One hit is dealt by a, one dealt by b and one taken by b. All three lie in the squad's pool,
    // so a's row has to pick out its own: one when counting hits dealt, none when counting hits
    // taken.
    for (auto [src, dst, t] : {std::tuple{a, f, 2000ull}, std::tuple{b, f, 3000ull}, std::tuple{f, b, 4000ull}}) {
        queued_event q = event(src, dst, 10, t);
        pool_take(g_combat.fight_events, &q);
    }
    p()->use_squad = 1;
    p()->percent_hits = 1;
    for (uint8_t taken : {0, 1}) {
        SCOPED_TRACE(taken);
        p()->hits_taken[0] = taken;
        agent_record* list[] = {a};
        areabuffs_compute(&rec_, 1, list);
        EXPECT_FLOAT_EQ(s()->results[0].hit_samples, taken ? 0 : 1);
    }
    pool_clear(g_combat.fight_events);
    g_combat.squad_fight_start_ms = g_combat.squad_last_activity_ms = 0;
}

// Listed ids outside the skill table compute nothing; ids inside still do.
TEST_F(AreaBuffs, IdsOutsideTheSkillTableGetNoState)
{
    agent_record* a = member(10);
    agent_record* f = foe(90);
    // Ten past the table's end, 4096 + 10 = 4106. Its event is posted like the valid one, so the
    // zero below comes from the id.
    uint32_t outside = g_combat.skill_count + 10;
    post(buff(f, a, buff_a, 3000, 1100), {a});
    post(buff(f, a, outside, 3000, 1100), {a});
    p()->lists[0][1] = outside;
    p()->incoming = 1;
    agent_record* list[] = {a};
    areabuffs_compute(&rec_, 1, list);
    s()->sorted[0] = a;
    EXPECT_FLOAT_EQ(s()->results[0].incoming_ms[0][0], 3000);
    EXPECT_FLOAT_EQ(s()->results[0].incoming_ms[0][1], 0);
}

// A recompute queued before the panel went finds its slot taken by a Detail window: it
// leaves that window's state alone.
TEST_F(AreaBuffs, LateRecomputeLeavesARecordOfAnotherKindAlone)
{
    agent_record* a = member(10);
    agent_record* list[] = {a};
    areabuffs_compute(&rec_, 1, list);
    // Freed first, because clearing the state loses the pointer.
    heap_free(s()->results);
    memset(rec_.state, 0, rec_.state_size);
    panel_state_grow(&rec_, detail_state_bytes);
    rec_.draw = detail_draw;
    areabuffs_compute_apc((ULONG_PTR)&rec_);
    // s() reads the start of the Detail state through the Area Buffs layout, so null and zero here
    // mean that the recompute wrote no rows into it.
    EXPECT_EQ(s()->results, nullptr);
    EXPECT_EQ(s()->result_count, 0u);
}

}  // namespace
