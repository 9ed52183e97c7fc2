// The Detail window's state and its computation on the metrics thread: the skill, target
// and buff-distribution tables, the span summary and Summary, and the four graphs (damage,
// buff, skill, target). A computation reads the options and selections the render thread
// wrote, builds new arrays and swaps them in under the agent's lock; the draw reads them
// under the same lock. The log tab's lines are formatted here too, so the draw never walks
// the event list.
#pragma once
#include <windows.h>
#include <stdint.h>

#include "combat/agent.h"
#include "ui/detail_stats.h"
#include "ui/detail_summary.h"

struct combat_context;
struct panel_record;

constexpr uint32_t detail_log_lines = 120;
constexpr uint32_t detail_line_bytes = 384;
constexpr uint32_t detail_graph_window_default_ms = 3500;
constexpr uint64_t detail_recompute_interval_ms = 950;

// What the log tab's lines depend on besides the events and the filter text; the lines
// carry the options they were made with, and the draw asks for new lines when they differ.
struct detail_log_options {
    int32_t limit;
    uint32_t fight_span;
    uint8_t incoming, exclude_mask, detailed, hide_minion;
    uint8_t show_activation, show_buffremove, show_buffapply;
    uint8_t hide_buffdamage, hide_strikedamage, hide_defiance, hide_crowdcontrol;
    uint8_t made;            // 0: no lines were made (or they are stale)
};

// The panel's state (Detail panels keep no params and are never saved).
struct detail_state {
    agent_record* agent;
    uint64_t agent_id;
    char* log_lines;                 // 120 x 384 bytes, allocated by the first draw; swapped in whole
    char* filter_skills;
    char* filter_targets;
    char* filter_log;
    uint64_t hover_skills, hover_targets, hover_subgroups;
    uint64_t history;
    uint32_t* id_slot;
    uint32_t instance;
    uint8_t graph_behind;
    uint8_t incoming;
    uint8_t buffs;
    uint8_t friendly;
    uint8_t tab;                     // 0 skills or buffs, 1 targets, 2 log, 3 buff distribution
    uint8_t list_no_scrollbar;
    uint8_t no_row_numbers;
    int32_t log_limit;               // 0: 120; negative: none
    uint8_t log_show_activation, log_show_buffremove, log_show_buffapply;
    uint8_t log_hide_buffdamage;
    uint8_t log_hide_strikedamage;
    uint8_t log_hide_minion;
    uint8_t log_detailed;
    uint8_t log_hide_defiance;
    uint8_t log_hide_crowdcontrol;
    uint8_t show_hidden_buffs;
    uint8_t hide_target_graph;
    uint8_t from_area_buffs;         // opened from an Area Buffs window
    uint8_t account_names;           // the opening window's "replace player with account name"
    uint32_t source_number;          // the opening window's number (0: none)
    uint32_t graph_window_ms;        // 0: 3500
    float header_width;
    uint32_t fight_span;
    uint8_t exclude[6];
    uint8_t exclude_mask;
    detail_table_set skills;
    detail_table_set targets;
    detail_table_set subgroups;
    span_summary span;
    detail_summary summary;
    int32_t graph_width;             // plot width in pixels (starts at 4)
    float* damage_series;
    float* damage_target_series;
    uint32_t damage_points;
    float damage_max;
    uint32_t skill_selected;         // skill id + 1; 0 none
    float* skill_amounts;
    float* skill_zeroes;
    float* skill_counts;
    uint32_t skill_buckets;
    float skill_max_amount, skill_max_count;
    uint32_t buff_selected;          // buff id + 1
    float* buff_on_agent;
    float* buff_from_agent;
    uint32_t buff_points;
    float buff_max_on, buff_max_from;
    uint32_t target_selected;        // profession-or-species id + 1
    float* target_amounts;
    uint32_t target_buckets;
    float target_max;
    float buff_avg_selected, buff_avg_all;
    uint64_t computed_ms;            // last computation, for the metrics tick
    float* skill_totals;             // skill graph: count plus zero bucket, per bucket
    uint32_t log_count;              // lines in log_lines
    volatile LONG log_queued;        // a log-only computation is queued on the metrics thread
    detail_log_options log_made;     // what log_lines were made with
    char* log_filter_used;           // the filter text they were made with (384 bytes)
    uint32_t log_generation;         // counts the swaps of log_lines
    uint32_t log_widths_generation;  // render thread: the lines log_widths were measured for (+ 1)
    float log_widths_font;           // and at which font size
    float* log_widths;               // render thread: each line's one-line width
};

// A fresh state: initial table capacities and graph width, no hover rows.
void detail_state_init(detail_state* s, agent_record* agent);
// The state of a Detail panel; NULL for any other record.
detail_state* detail_state_of(panel_record* record);

// Point layout of the graphs over a view [start, end] ms on a plot graph_width pixels wide.
struct detail_graph_layout {
    uint32_t count;          // points or buckets
    uint64_t step_ms;        // stride or bucket length
};
detail_graph_layout detail_graph_points(uint64_t start, uint64_t end, int32_t graph_width);   // damage, buff
detail_graph_layout detail_skill_buckets(uint64_t start, uint64_t end, int32_t graph_width);
detail_graph_layout detail_target_buckets(uint64_t start, uint64_t end, int32_t graph_width);

// Recomputes everything from one view of the agent (and the log lines while the log tab
// is shown).
void detail_compute(panel_record* record);
// The metrics thread's asynchronous form.
void CALLBACK detail_compute_apc(ULONG_PTR record);
// The graphs, over the computation's view when given, else over a view of their own.
void detail_compute_graph(panel_record* record, const detail_view* view = nullptr);
void detail_compute_buff_graph(panel_record* record, const detail_view* view = nullptr);
void detail_compute_skill_graph(panel_record* record, const detail_view* view = nullptr);
void detail_compute_target_graph(panel_record* record, const detail_view* view = nullptr);

// Range selection on the graph (the draw reads the mouse and calls these with the cursor's
// fraction of the plot width). The pair is the agent's view override, or with fight_span
// the combat context's history view. A press clears an existing range, else sets its start;
// a release sets the end, or clears the range and the three selections when it equals the
// start. Each change queues the recompute: every window with fight_span, else this panel.
void detail_range_press(panel_record* record, float fraction);
void detail_range_release(panel_record* record, float fraction);

// The log tab's lines, newest first: at most log_limit lines (0: 120; negative: none),
// filtered by the log options and, when not empty, by the filter text, formatted into a
// fresh buffer that replaces log_lines under the agent's lock together with log_count and
// what they were made with. Over the view when given. Returns the number of lines.
uint32_t detail_log_collect(panel_record* record, const char* filter, const detail_view* view = nullptr);
// The options the log tab's lines would be made with now.
detail_log_options detail_log_options_of(const detail_state* s);
// Whether log_lines were made with these options and filter (the caller holds the agent's lock).
bool detail_log_current(const detail_state* s, const char* filter);
// The metrics thread's log-only computation, queued by the draw when the lines are not current.
void CALLBACK detail_log_apc(ULONG_PTR record);

// Frees what the state owns (tables, Summary lists, graph arrays, log and filter texts).
void detail_state_free(detail_state* s);

// The metrics tick's step: copies the Detail panels' ids under the id pool's lock, then,
// without it, recomputes each visible panel whose agent is not the sentinel and whose last
// computation is more than 950 ms old, sleeping as long as each took. Installed as
// area_detail_tick.
void detail_metrics_tick(combat_context* ctx);
// Queues every Detail panel's recompute on the metrics thread (area_detail_queue).
void detail_queue_recomputes(combat_context* ctx, void* metrics_thread);
