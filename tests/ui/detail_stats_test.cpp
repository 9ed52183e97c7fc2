/*
 * Posts hand-made events for one agent, builds the skill, target and subgroup tables from them and
 * compares the rows with values worked out by hand. Skill tables need two passes in order: a
 * count, which settles how many rows are needed, then a build that fills them; build_skills in the
 * fixture runs both. Target and subgroup sets start at a fixed capacity instead, and the target
 * set is shown growing from one build to the next. Sets are reused by repeated builds inside a
 * test, so a build has to replace the earlier rows, not add to them.
 */
#include <algorithm>
#include <vector>

#include "tests/ui/detail_fixture.h"
#include "ui/detail_stats.h"

namespace {

class DetailStats : public DetailTest {
protected:
    detail_table_set skills_set_ = {}, targets_ = {}, groups_ = {};

    void SetUp() override
    {
        DetailTest::SetUp();
        detail_table_set_init(&targets_, detail_target_capacity_start);
        detail_table_set_init(&groups_, detail_subgroup_capacity_start);
        g_combat.last_hostile_target = f_;
    }
    void TearDown() override
    {
        detail_table_set_free(&skills_set_);
        detail_table_set_free(&targets_);
        detail_table_set_free(&groups_);
        DetailTest::TearDown();
    }
    void name_species(uint32_t id)
    {
        name_record_get(&g_combat, id, 0, NAME_KIND_RECORD, g_combat.name_pools[NAME_POOL_SPECIES]);
    }
    // Direction 0 is outgoing and 1 incoming on the hostile side; friendly strikes go to 2 and 3.
    std::vector<uint32_t> used_per_direction(detail_table_set* set)
    {
        std::vector<uint32_t> out;
        for (uint32_t d = 0; d < 4; d++) out.push_back(used_rows(set, d));
        return out;
    }
};

// An event from the agent to itself can belong to two directions at once: a friendly strike fills
// 2 and 3, a boon fills 0 and 1, but a hostile self strike is counted as outgoing alone.
TEST_F(DetailStats, DirectionsOfSelfFriendlyHostileAndMinionEvents)
{
    agent_record* minion = foe(3);
    struct kase {
        const char* what;
        int kind;   // 0 friendly self strike, 1 self boon, 2 hostile self strike, 3 minion hit
        std::vector<uint32_t> used;
        uint16_t minion;
    } cases[] = {
        {"friendly strike on self", 0, {0, 0, 1, 1}, 0},
        {"boon on self", 1, {1, 1, 0, 0}, 0},
        {"hostile strike on self", 2, {1, 0, 0, 0}, 0},
        {"minion hit on the foe", 3, {1, 0, 0, 0}, 1},
    };
    for (const kase& k : cases) {
        SCOPED_TRACE(k.what);
        pool_clear(a_->events);
        queued_event q = hit(a_, a_, 100, 2000, skill_strike, k.kind == 2 ? 1 : 0);
        if (k.kind == 1) {
            q.category = CAT_BUFF_APPLY;
            q.ev.skill = skill_boon;
            q.ev.buff = 1;
            q.ev.value = 1000;
        }
        if (k.kind == 3) {
            q = hit(minion, f_, 100, 2000);
            // The minion's hit names the agent as its master, which is how the agent's own table
            // comes to hold it, in a row with the minion flag set.
            q.src_has_master = 1;
            q.src_master_id = a_->unique_id;
        }
        give(q);
        build_skills(&skills_set_);
        EXPECT_EQ(used_per_direction(&skills_set_), k.used);
        for (uint32_t d = 0; d < 4; d++) {
            if (k.used[d]) EXPECT_EQ(rows(&skills_set_, d)[0].minion, k.minion);
        }
    }
}

TEST_F(DetailStats, StrikeRowByHand)
{
    std::vector<queued_event> evs;
    queued_event q = hit(a_, f_, 100, 2000);
    q.ev.result = 1;
    q.ev.flanking = 1;
    evs.push_back(q);
    q = hit(a_, f_, 300, 2100);
    // Taken off the total but not off the extremes: total is 100 + 300 - 50 = 350, while max and
    // downed_total keep the full 300.
    q.ev.overstack = 50;
    q.ev.off_cycle = 1;
    q.ev.dst_health_low = 1;
    evs.push_back(q);
    evs.push_back(hit(a_, f_, 0, 2120));           // zero: counted in the existing row
    q = hit(a_, f_, 0, 2300);
    q.ev.result = 4;
    evs.push_back(q);
    q = hit(a_, f_, 0, 2400);
    q.ev.result = 7;
    evs.push_back(q);
    for (auto& e : evs) give(e);
    build_skills(&skills_set_);
    ASSERT_EQ(used_rows(&skills_set_, 0), 1u);
    const skill_row& r = rows(&skills_set_, 0)[0];
    EXPECT_EQ(r.skill->id, skill_strike);
    EXPECT_FLOAT_EQ(r.total, 350);
    EXPECT_FLOAT_EQ(r.target_total, 350);
    EXPECT_EQ(r.hits, 2u);
    // The five events are all strikes, but just the two with a value are hits; the plain zero, the
    // evade and the miss go to their own counters.
    EXPECT_EQ(r.strikes, 5u);
    EXPECT_EQ(r.crit, 1u);
    EXPECT_EQ(r.flanking, 1u);
    EXPECT_EQ(r.under50, 1u);
    EXPECT_FLOAT_EQ(r.min, 100);
    EXPECT_FLOAT_EQ(r.max, 300);
    EXPECT_FLOAT_EQ(r.downed_total, 300);
    // The hit at 2100 comes 100 ms after the first and opens a second cluster; the zero at 2120
    // and the two failed hits open none.
    EXPECT_EQ(r.clusters, 2u);
    EXPECT_EQ(r.zeroes, 1u);
    EXPECT_EQ(r.evade, 1u);
    EXPECT_EQ(r.miss, 1u);
    EXPECT_EQ(skills_set_.capacity, 1);
}

TEST_F(DetailStats, ClustersAndZeroHits)
{
    // Hits 40 ms apart share a cluster and 41 ms starts a new one. In the last case the first hit
    // is zero, which opens neither a row nor a cluster, so the hit of 100 begins the first cluster
    // and the count stays 1.
    struct kase {
        uint64_t gap;
        int32_t first_value;
        uint32_t rows, clusters;
    } cases[] = {{40, 100, 1, 1}, {41, 100, 1, 2}, {41, 0, 1, 1}};
    for (const kase& k : cases) {
        SCOPED_TRACE(k.gap);
        pool_clear(a_->events);
        give(hit(a_, f_, k.first_value, 2000));
        give(hit(a_, f_, 100, 2000 + k.gap));
        build_skills(&skills_set_);
        ASSERT_EQ(used_rows(&skills_set_, 0), k.rows);
        EXPECT_EQ(rows(&skills_set_, 0)[0].clusters, k.clusters);
    }
    // A lone zero hit makes no row.
    pool_clear(a_->events);
    give(hit(a_, f_, 0, 2000));
    build_skills(&skills_set_);
    EXPECT_EQ(used_rows(&skills_set_, 0), 0u);
}

// The second argument picks the order. By damage the condition's ticks count, giving 300, 200,
// 100; by total they do not, so skill 10 with its 100 moves ahead of the condition.
TEST_F(DetailStats, SortsByDamageAndByTotal)
{
    give(hit(a_, f_, 100, 2000, 10));
    give(hit(a_, f_, 300, 2100, 11));
    queued_event t = hit(a_, f_, 0, 2200, skill_condition);
    t.category = CAT_BUFF_DAMAGE;
    t.ev.buff = 1;
    t.ev.buff_damage = 200;
    give(t);
    build_skills(&skills_set_);
    auto by_damage = skill_list_select(0, 0, 0, &skills_set_);
    auto by_total = skill_list_select(0, 1, 0, &skills_set_);
    ASSERT_EQ(table_rows_used(by_damage, 10), 3u);
    EXPECT_EQ(by_damage[0]->skill->id, 11u);
    EXPECT_EQ(by_damage[1]->skill->id, skill_condition);
    EXPECT_EQ(by_damage[2]->skill->id, 10u);
    EXPECT_EQ(by_total[0]->skill->id, 11u);
    EXPECT_EQ(by_total[1]->skill->id, 10u);
    EXPECT_EQ(by_damage[3], nullptr);
}

TEST_F(DetailStats, TargetRowsApplicationsNamesAndGrowth)
{
    name_species(77);
    // Applications of 119999 and 120000 ms lie on either side of a duration limit: applied_hostile
    // ends at 1, not 2.
    queued_event a = hit(a_, f_, 119999, 2000, skill_boon);
    a.category = CAT_BUFF_APPLY;
    a.ev.buff = 1;
    give(a);
    a.ev.value = 120000;
    give(a);
    queued_event h = hit(a_, f_, 100, 2100);
    h.ev.result = 1;
    give(h);
    queued_event unnamed = hit(a_, f_, 100, 2200);
    // Target rows are keyed by the code in the event, not by the agent: both hits land on f_ but
    // make two rows.
    unnamed.dst_code = 78;
    give(unnamed);
    detail_build_target_tables(&targets_, a_, 0, 0);
    auto list = (target_row**)table_list_select(0, 0, &targets_);
    // A party whose name has not arrived keeps its row, under the default name for now.
    ASSERT_EQ(table_rows_used(list, 32), 2u);
    // Both rows have a strike total of 100, so their order is not fixed and the test settles it
    // here.
    if (list[0]->id != 77) std::swap(list[0], list[1]);
    EXPECT_EQ(list[1]->id, 78u);
    EXPECT_EQ(list[1]->name, g_combat.default_name);
    EXPECT_FLOAT_EQ(list[1]->strike_total, 100);
    EXPECT_EQ(list[0]->id, 77u);
    EXPECT_EQ(list[0]->applied_hostile, 1u);
    EXPECT_EQ(list[0]->strikes, 1u);
    EXPECT_EQ(list[0]->crit, 1u);
    EXPECT_FLOAT_EQ(list[0]->strike_total, 100);
    EXPECT_EQ(targets_.next_capacity, 32);

    // 33 named parties: the 33rd is dropped once and the table grows.
    pool_clear(a_->events);
    for (uint32_t i = 0; i < 33; i++) {
        name_species(100 + i);
        queued_event q = hit(a_, f_, (int32_t)(1000 - i), 2000 + i);
        q.dst_code = (uint16_t)(100 + i);
        give(q);
    }
    // This build still runs with 32 rows; meeting the 33rd party just raises next_capacity to 64,
    // and the build after it has the room.
    detail_build_target_tables(&targets_, a_, 0, 0);
    EXPECT_EQ(table_rows_used((target_row**)table_list_select(0, 0, &targets_), 64), 32u);
    EXPECT_EQ(targets_.next_capacity, 64);
    detail_build_target_tables(&targets_, a_, 0, 0);
    list = (target_row**)table_list_select(0, 0, &targets_);
    EXPECT_EQ(table_rows_used(list, 64), 33u);
    EXPECT_EQ(list[0]->id, 100u);
    EXPECT_EQ(targets_.next_capacity, 64);
}

// A minion's buff event has its own row whatever rows the agent's own events made first.
TEST_F(DetailStats, MinionBuffRowDoesNotDependOnRowOrder)
{
    agent_record* minion = foe(3);
    // The second round posts a strike first, so that another row exists before the boon's rows are
    // made.
    for (bool strike_first : {false, true}) {
        SCOPED_TRACE(strike_first);
        pool_clear(a_->events);
        if (strike_first) give(hit(a_, f_, 100, 1900));
        queued_event own = hit(a_, f_, 2000, 2000, skill_boon);
        own.category = CAT_BUFF_APPLY;
        own.ev.buff = 1;
        give(own);
        queued_event m = hit(minion, f_, 3000, 2100, skill_boon);
        m.category = CAT_BUFF_APPLY;
        m.ev.buff = 1;
        m.src_has_master = 1;
        m.src_master_id = a_->unique_id;
        give(m);
        build_skills(&skills_set_);
        uint32_t own_rows = 0, minion_rows = 0;
        for (uint32_t i = 0; i < used_rows(&skills_set_, 0); i++) {
            const skill_row& r = rows(&skills_set_, 0)[i];
            if (r.skill != &skills_[skill_boon]) continue;
            (r.minion ? minion_rows : own_rows)++;
            // A boon row's total is the applied duration. Had the two events shared a row, it
            // would read 5000.
            EXPECT_FLOAT_EQ(r.total, r.minion ? 3000 : 2000);
        }
        EXPECT_EQ(own_rows, 1u);
        EXPECT_EQ(minion_rows, 1u);
    }
}

TEST_F(DetailStats, GadgetExclusionLeavesEveryTable)
{
    agent_record* g = add(4, world_kind_gadget);
    g->species = 90;
    name_species(77);
    name_record_get(&g_combat, 90, 0, NAME_KIND_RECORD, g_combat.name_pools[NAME_POOL_GADGET]);
    give(hit(a_, f_, 100, 2000, 10));
    give(hit(a_, g, 100, 2100, 11));
    const uint8_t options[6] = {0, 0, 1, 0, 0, 0};
    uint8_t mask = detail_exclusion_mask(options);
    for (uint8_t m : {(uint8_t)0, mask}) {
        SCOPED_TRACE(m);
        build_skills(&skills_set_, m);
        detail_build_target_tables(&targets_, a_, 0, m);
        uint32_t expect = m ? 1 : 2;
        EXPECT_EQ(used_rows(&skills_set_, 0), expect);
        EXPECT_EQ(table_rows_used((target_row**)table_list_select(0, 0, &targets_), 32), expect);
    }
}

TEST_F(DetailStats, SubgroupBoonDurations)
{
    agent_record* b = member(5);
    agent_record* c = member(6);
    // Subgroup 2 gets 3000 + 1000 = 4000 ms and subgroup 3 gets 5000. The 9000 ms condition is not
    // a boon and is left out; counted, it would make subgroup 3 read 14000.
    struct { agent_record* dst; uint8_t subgroup; uint32_t skill; int32_t ms; } applied[] = {
        {b, 2, skill_boon, 3000}, {c, 3, skill_boon, 5000}, {b, 2, skill_boon, 1000}, {c, 3, skill_condition, 9000},
    };
    for (auto& x : applied) {
        queued_event q = hit(a_, x.dst, x.ms, 2000, x.skill, 0);
        q.category = CAT_BUFF_APPLY;
        q.ev.buff = 1;
        q.dst_subgroup = x.subgroup;
        give(q);
    }
    detail_build_subgroup_tables(&groups_, a_, 0, 0);
    auto list = (subgroup_row**)table_list_select(0, 0, &groups_);
    ASSERT_EQ(subgroup_rows_used(list, 10), 2u);
    EXPECT_EQ(list[0]->subgroup, 3u);
    EXPECT_FLOAT_EQ(list[0]->duration, 5000);
    EXPECT_EQ(list[1]->subgroup, 2u);
    EXPECT_FLOAT_EQ(list[1]->duration, 4000);
}

TEST_F(DetailStats, FightSpanTakesTheFightsEventsOfTheAgent)
{
    agent_record* other = member(7);
    g_combat.squad_fight_start_ms = 1000;
    g_combat.squad_last_activity_ms = 11000;
    // These go straight into the fight's pool, not the agent's list, because the span argument 1
    // below reads from there. The hit by other must be filtered out, or the outgoing total would
    // be 600 instead of 100.
    for (const queued_event& q : {hit(a_, f_, 100, 2000), hit(f_, a_, 40, 2100), hit(other, f_, 500, 2200)})
        pool_take(g_combat.fight_events, &q);
    detail_count_skills(&skills_set_, a_, 1);
    // The count leaves its result in next_capacity for the build to take up. One skill used in
    // both directions needs one row in each.
    EXPECT_EQ(skills_set_.next_capacity, 1);
    detail_build_skill_tables(&skills_set_, a_, 1, 0);
    ASSERT_EQ(used_rows(&skills_set_, 0), 1u);
    ASSERT_EQ(used_rows(&skills_set_, 1), 1u);
    EXPECT_FLOAT_EQ(rows(&skills_set_, 0)[0].total, 100);
    EXPECT_FLOAT_EQ(rows(&skills_set_, 1)[0].total, 40);
}

TEST_F(DetailStats, RowCountsAndSums)
{
    // Four rows: a strike, a buff with ticks, a buff with just a duration, and an unused one that
    // no case may count.
    skill_row r[4] = {};
    r[0] = {.used = 1};
    r[0].total = 500;
    r[0].target_total = 100;
    r[1] = {.used = 1, .buff_row = 1};
    r[1].tick_total = 300;
    r[1].target_tick_total = 300;
    r[2] = {.used = 1, .buff_row = 1};
    r[2].total = 2000;          // an applied duration: a boon without ticks
    skill_row* list[4] = {&r[0], &r[1], &r[2], &r[3]};
    // Mode 0 adds strike damage and ticks, 500 + 300 = 800, and skips the duration row unless
    // include_empty is set, when its 2000 makes 2800. Mode 1 takes the two buff rows by total, 0 +
    // 2000, ignoring the ticks. A limit of 1 stops after the first row.
    struct kase {
        uint32_t mode, include_empty, limit, count;
        float total, max;
    } cases[] = {
        {0, 0, 4, 2, 800, 500}, {0, 1, 4, 3, 2800, 2000}, {1, 0, 4, 2, 2000, 2000}, {0, 1, 1, 1, 500, 500},
    };
    for (const kase& k : cases) {
        SCOPED_TRACE(k.mode * 10 + k.include_empty);
        EXPECT_EQ(skill_rows_count(k.mode, k.limit, list, k.include_empty), k.count);
        float total = 0, max = 0, tt = 0, tmax = 0;
        EXPECT_EQ(skill_rows_sum(list, k.limit, k.mode, &total, &max, &tt, &tmax, k.include_empty), k.count);
        EXPECT_FLOAT_EQ(total, k.total);
        EXPECT_FLOAT_EQ(max, k.max);
    }
}

} // namespace
