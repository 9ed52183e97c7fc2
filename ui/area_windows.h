// The metrics thread's pass over the area windows (Area Stats, Area Buffs, Area Graphs):
// installed as the worker's metrics_windows and queue_window_recomputes links. The Detail
// windows join the same pass through the two hooks below, set by their own module.
#pragma once
#include <stdint.h>

struct agent_record;
struct combat_context;
struct slot_pool;

constexpr uint64_t area_stats_interval_ms = 50;
constexpr uint64_t area_slow_interval_ms = 950;   // the squad-duration Area Stats and the others

// Set by the Detail module; NULL: no Detail windows. The tick runs between the Area Buffs
// and the Area Graphs steps, the queue after the Area Buffs requests.
extern void (*area_detail_tick)(combat_context* ctx);
extern void (*area_detail_queue)(combat_context* ctx, void* metrics_thread);

// The ids of a numbered-panel pool, oldest first, copied under its lock so that the
// windows are computed without it (tracked buffer; NULL when empty).
uint32_t area_panel_ids(slot_pool* pool, uint32_t** out);
// Sleeps as long as a computation started at started_ms (clock_units(1000)) took, so the
// metrics thread uses at most about half a core. A clock that stepped back reads as no
// time, and one sleep never exceeds a second: a bad sample must not park the thread that
// every window depends on.
void area_sleep_as_long(uint64_t started_ms);

// One metrics tick over every area window with the tick's squad list.
void area_metrics_windows(combat_context* ctx, agent_record** squad, uint32_t count);
// Queues every area window's recompute on the metrics thread.
void area_queue_recomputes(combat_context* ctx);
