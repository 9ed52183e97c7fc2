/*
 * Runs the metrics thread's pass over the chcli, bufftable, detail and squad panels, or queues the
 * same computations to that thread as APCs. Both ways go through each_panel for the numbered
 * panels: it copies the ids out of their pool, then looks each id up again. The pass throttles by
 * a timestamp kept in each panel's state and, for the numbered panels handled here, sleeps after
 * each computation. The initializer at the end installs both entry points in g_worker_links.
 */
#include "ui/area_windows.h"

#include <windows.h>

#include "base/heap.h"
#include "base/pool.h"
#include "base/sys.h"
#include "combat/context.h"
#include "combat/worker.h"
#include "host/main_state.h"
#include "ui/area_buffs.h"
#include "ui/area_graphs.h"
#include "ui/area_stats.h"
#include "ui/panel.h"

void (*area_detail_tick)(combat_context* ctx);
void (*area_detail_queue)(combat_context* ctx, void* metrics_thread);

uint32_t area_panel_ids(panel_id_pool* pool, uint32_t** out)
{
    *out = nullptr;
    if (!pool) return 0;
    void* buffer = nullptr;
    uint64_t bytes = pool_flatten(pool, &buffer);
    *out = (uint32_t*)buffer;
    // pool_flatten reports bytes, so 12 bytes are 3 ids. The buffer becomes the caller's, to be
    // released with heap_free as each_panel does.
    return (uint32_t)(bytes / sizeof(uint32_t));
}

void area_sleep_as_long(uint64_t started_ms)
{
    uint64_t t1 = clock_units(1000);
    uint64_t t = t1 > started_ms ? t1 - started_ms : 0;
    if (t > 0) clock_sleep_alertable((uint32_t)(t < 1000 ? t : 1000));
}

namespace {

template <typename F> void timed(F f)
{
    uint64_t t0 = clock_units(1000);
    f();
    area_sleep_as_long(t0);
}

template <typename F> void each_panel(panel_id_pool* pool, F f)
{
    panel_registry* registry = panel_registry_get();
    uint32_t* ids = nullptr;
    uint32_t n = area_panel_ids(pool, &ids);
    for (uint32_t i = 0; i < n; i++) {
        // The ids are a copy, so a panel may have gone since it was made; the lookup and the
        // enabled test drop such an id.
        panel_record* r = panel_by_id(registry, ids[i]);
        if (r && r->enabled) f(r);
    }
    heap_free(ids);
}

} // namespace

void area_metrics_windows(combat_context* c, agent_record** squad, uint32_t count)
{
    panel_registry* registry = panel_registry_get();
    if (!registry->records) return;
    each_panel(registry->chcli_ids, [&](panel_record* r) {
        areastats_params* p = areastats_params_of(r);
        areastats_state* s = areastats_state_of(r);
        if (!p || !s) return;
        uint64_t now = clock_now_ms();
        uint64_t interval = p->use_squad ? area_slow_interval_ms : area_stats_interval_ms;
        if (now - s->last_compute_ms <= interval) return;
        // Stamped before the work, so the interval runs from start to start and includes the time
        // computed and slept.
        s->last_compute_ms = now;
        timed([&] { areastats_compute(r, count, squad); });
    });
    // One reading serves the whole bufftable loop: time spent computing and sleeping for one panel
    // does not make a later one due in the same pass.
    uint64_t now = clock_now_ms();
    each_panel(registry->bufftable_ids, [&](panel_record* r) {
        areabuffs_state* s = areabuffs_state_of(r);
        if (!s || !areabuffs_params_of(r) || now - s->last_compute_ms <= area_slow_interval_ms) return;
        s->last_compute_ms = now;
        timed([&] { areabuffs_compute(r, count, squad); });
    });
    if (area_detail_tick) area_detail_tick(c);
    panel_record* graphs = panel_find(registry, "squad");
    areagraphs_state* g = areagraphs_state_of(graphs);
    // With no wanted points the graphs are left alone and their timestamp stays, so they are due
    // at once when points are wanted again.
    if (g && g->wanted_points > 0) {
        uint64_t t = clock_now_ms();
        if (t - g->last_compute_ms > area_slow_interval_ms) {
            g->last_compute_ms = t;
            areagraphs_compute(graphs, count, squad);
        }
    }
}

void area_queue_recomputes(combat_context* c)
{
    HANDLE thread = g_main.thread_metrics;
    if (!thread || thread == INVALID_HANDLE_VALUE) return;
    panel_registry* registry = panel_registry_get();
    if (!registry->records) return;
    each_panel(registry->chcli_ids, [&](panel_record* r) {
        // An APC runs when the target thread enters an alertable wait, so these calls return
        // before anything is computed.
        QueueUserAPC(areastats_compute_apc, thread, (ULONG_PTR)r);
    });
    each_panel(registry->bufftable_ids, [&](panel_record* r) {
        QueueUserAPC(areabuffs_compute_apc, thread, (ULONG_PTR)r);
    });
    if (area_detail_queue) area_detail_queue(c, thread);
    if (panel_record* graphs = panel_find(registry, "squad"))
        QueueUserAPC(areagraphs_compute_apc, thread, (ULONG_PTR)graphs);
}

// The worker reaches the windows through its links.
static const bool links_installed = [] {
    g_worker_links.metrics_windows = area_metrics_windows;
    g_worker_links.queue_window_recomputes = area_queue_recomputes;
    return true;
}();
