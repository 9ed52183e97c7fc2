/*
 * Exercises the area panels' shared metrics pass and the way one panel copies another's row order,
 * using numbered panels placed in the registry that panel_registry_get returns. A registered_panel
 * holds a record and an id slot for the length of a scope. The tests post events through the
 * fixture, run a compute, and read the results straight from each panel's state block. Sort
 * matching runs after areastats_compute, and its checks look at the order left once both calls are
 * done.
 */
#include "base/heap.h"
#include "combat/worker.h"
#include "tests/ui/area_fixture.h"
#include "ui/area_buffs.h"
#include "ui/area_graphs.h"
#include "ui/area_stats.h"
#include "ui/area_windows.h"

namespace {

// A numbered panel in the registry and its id-pool slot, removed again by the test.
struct registered_panel {
    panel_record* record;
    // Position in ids, not the record itself, is what number() searches for, so the slot has to
    // stay taken as long as another panel refers to this one.
    void* slot;
    slot_pool* ids;

    registered_panel(const char* name, slot_pool* pool, uint64_t params, uint64_t state)
    {
        record = panel_new(panel_registry_get(), name);
        panel_params_grow(record, params);
        panel_state_grow(record, state);
        // 256 is 0x100, the byte for being open in ordinary maps; the closed-panel case below
        // writes 0 instead.
        record->visible = 256;
        ids = pool;
        slot = pool_take_reuse(ids, &record->id);
    }
    ~registered_panel()
    {
        // Only these five heap blocks are freed here. Anything that params or state merely points
        // to, such as computed results, must be freed by the test before this runs.
        pool_release(ids, slot);
        heap_free(record->name);
        heap_free(record->title);
        heap_free(record->anchor_name);
        heap_free(record->params);
        heap_free(record->state);
        // The id is carried across the memset, so the record returns to its pool blank except for
        // its id and holds no pointers to the freed blocks.
        uint32_t id = record->id;
        memset((void*)record, 0, sizeof *record);
        record->id = id;
        pool_release(panel_registry_get()->records, record);
    }
    // The number other panels match this one by: its position in the ids pool plus 1.
    int32_t number() const
    {
        // Looks through the first 256 slots and returns 0 when none is this panel's, which is
        // distinct from every real number because those start at 1.
        for (uint32_t i = 0; i < 256; i++)
            if (pool_slot_at(ids, i) == slot) return (int32_t)i + 1;
        return 0;
    }
};

class AreaWindows : public AreaTest {};

TEST_F(AreaWindows, MetricsTickComputesEveryAreaWindow)
{
    // The worker reaches the UI through these two function pointers, so the direct call further
    // down takes the same entry point as a metrics tick.
    EXPECT_EQ(g_worker_links.metrics_windows, area_metrics_windows);
    EXPECT_EQ(g_worker_links.queue_window_recomputes, area_queue_recomputes);

    panel_registry* registry = panel_registry_get();
    agent_record* a = member(10);
    agent_record* f = foe(90);
    queued_event hit = event(a, f, 100, 5000);
    post(hit, {a});
    // The fight lasts from 1000 to 11000, which gives the 10 s span that the graph buckets divide.
    g_combat.squad_fight_start_ms = 1000;
    g_combat.squad_last_activity_ms = 11000;
    pool_take(g_combat.fight_events, &hit);
    {
        registered_panel stats("chcli9", registry->chcli_ids, areastats_params_bytes, areastats_state_bytes);
        registered_panel buffs("bufftable9", registry->bufftable_ids, areabuffs_params_bytes, areabuffs_state_bytes);
        panel_record* squad = panel_find(registry, "squad");
        areagraphs_state* graphs = areagraphs_state_of(squad);
        ASSERT_NE(graphs, nullptr);
        areagraphs_params* gp = areagraphs_params_of(squad);
        gp->stride_ms = 0;
        gp->not_rolling = 0;
        graphs->wanted_points = 10;
        // Zeroed so that the pass finds no earlier compute time on this panel, which belongs to
        // the registry and was not created by the test.
        graphs->last_compute_ms = 0;

        agent_record* list[] = {a};
        area_metrics_windows(&g_combat, list, 1);

        areastats_state* s = areastats_state_of(stats.record);
        EXPECT_EQ(s->row_count, 1u);
        EXPECT_EQ(s->summaries[0].sums[2], 100u);
        EXPECT_NE(s->last_compute_ms, 0u);
        areabuffs_state* b = areabuffs_state_of(buffs.record);
        ASSERT_NE(b->results, nullptr);
        EXPECT_EQ(b->results[0].agent, a);
        EXPECT_NE(b->last_compute_ms, 0u);
        ASSERT_NE(graphs->series, nullptr);
        EXPECT_EQ(graphs->player_count, 1u);
        // 10 s in 5 buckets of 2 s; the hit at 5000 ms closes the bucket (3000, 5000].
        ASSERT_EQ(graphs->bucket_count, 5u);
        // Bucket 0 ends at 3000, so the hit belongs to index 1: 100 damage over 2 s is 50 per
        // second.
        EXPECT_FLOAT_EQ(areagraphs_series_at(graphs->series, 5, 0, GRAPH_DPS_OUT)[1], 50.0f);

        // The panel destructors free the state blocks but not what they point to, so the results
        // go first. The squad panel outlives the test, hence its series pointer and counts are
        // cleared as well.
        heap_free(b->results);
        heap_free(graphs->series);
        graphs->series = nullptr;
        graphs->wanted_points = 0;
        graphs->player_count = 0;
    }
}

TEST_F(AreaWindows, SortMatchWindowCopiesAnEarlierPanelsOrder)
{
    panel_registry* registry = panel_registry_get();
    agent_record* a = member(10);
    agent_record* b = member(11);
    agent_record* c = member(12);
    agent_record* f = foe(90);
    post(event(a, f, 200, 5000), {a});
    post(event(b, f, 100, 5000), {b});
    registered_panel leader("chcli7", registry->chcli_ids, areastats_params_bytes, areastats_state_bytes);
    registered_panel follower("chcli8", registry->chcli_ids, areastats_params_bytes, areastats_state_bytes);
    areastats_state* ls = areastats_state_of(leader.record);
    areastats_state* fs = areastats_state_of(follower.record);
    areastats_params* fp = areastats_params_of(follower.record);
    fp->sort_match = 1;

    struct match_case {
        const char* name;
        // The follower has instance 2, so a leader with 1 counts as earlier and one with 3 as
        // later.
        uint32_t leader_instance, leader_visible;
        bool leader_has_c, match_scroll, wrong_number;
        const char* order;
        uint32_t matched;
        bool bars_from_leader;
    } cases[] = {
        {"earlier open panel with the same rows", 1, 256, false, false, false, "BA", 1, false},
        {"also match scroll takes its bars", 1, 256, false, true, false, "BA", 1, true},
        {"a later panel keeps the own order", 3, 256, false, false, false, "AB", 0, false},
        {"a closed panel keeps the own order", 1, 0, false, false, false, "AB", 0, false},
        {"other rows: own order, its bars with scroll", 1, 256, true, true, false, "AB", 0, true},
        {"a number without a panel", 1, 256, false, true, true, "AB", 0, false},
    };
    std::vector<agent_record*> squad = {a, b, c};
    agent_record* list[] = {a, b};
    for (const match_case& k : cases) {
        SCOPED_TRACE(k.name);
        // The leader is never computed. Its rows are written by hand as B, A, the reverse of the
        // follower's own order, where A leads with 200 damage against 100.
        ls->instance = k.leader_instance;
        fs->instance = 2;
        leader.record->visible = k.leader_visible;
        ls->row_count = 2;
        ls->sorted[0] = k.leader_has_c ? c : b;
        ls->sorted[1] = a;
        fp->match_scroll = k.match_scroll;
        // 200 is a number that no panel here has, so the lookup finds no leader and the follower
        // is returned as its own source of bars.
        fp->sort_match_number = k.wrong_number ? 200 : leader.number();
        areastats_compute(follower.record, 2, list);
        a->sort_value = 7;   // what the leader's draw left behind
        // Starts at a value no case expects, so the check fails unless the call writes matched
        // even when nothing matches.
        uint32_t matched = 9;
        panel_record* bars = areastats_sort_matched(follower.record, &matched);
        EXPECT_EQ(names(fs->sorted, 2, squad), k.order);
        EXPECT_EQ(matched, k.matched);
        EXPECT_EQ(bars, k.bars_from_leader ? leader.record : follower.record);
        // With a matched order and match scroll on, the bar takes the sort_value set above, 7,
        // rather than a figure from the follower's own damage.
        if (k.matched && k.match_scroll) {
            EXPECT_FLOAT_EQ(a->bar_value, 7);
        }
    }
}

}  // namespace
