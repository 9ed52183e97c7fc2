// Detail window: one agent's statistics in depth, in a temporary panel named "detail".
// So far the panel's state up to its tables, the release and free callbacks and, in
// their least forms, the recompute request and the draw.
#pragma once
#include <windows.h>
#include <stdint.h>

#include "combat/agent.h"
#include "ui/panel.h"

constexpr uint64_t detail_state_bytes = 1104;
constexpr int32_t detail_targets_capacity = 32;    // first target table size
constexpr int32_t detail_subgroups_capacity = 10;  // first buff distribution table size
constexpr int32_t detail_graph_width = 4;          // until the first draw measures it

// Rows of one table kind, per direction 0-3; arrays are NULL until the first computation.
struct detail_table_set {
    int32_t next_capacity;
    int32_t capacity;
    void* rows[4];
    void* lists[8];     // skill tables use all eight, the others the first four
};

struct detail_state {
    agent_record* agent;
    uint64_t agent_id;               // the agent's unique id at opening
    char* log_lines;
    char* filter_skills;
    char* filter_targets;
    char* filter_log;
    uint64_t hover_skills;
    uint64_t hover_targets;
    uint64_t hover_subgroups;
    uint64_t history;
    uint32_t* id_slot;               // the slot taken in the Detail id pool
    uint32_t instance;               // the number that slot held
    uint8_t graph_behind;
    uint8_t incoming;
    uint8_t buffs;
    uint8_t friendly;
    uint8_t tab;
    uint8_t list_no_scrollbar;
    uint8_t no_row_numbers;
    int32_t log_limit;
    uint8_t log_show_activation;
    uint8_t log_show_buffremove;
    uint8_t log_show_buffapply;
    uint8_t log_hide_buffdamage;
    uint8_t log_hide_strikedamage;
    uint8_t log_hide_minion;
    uint8_t log_detailed;
    uint8_t log_hide_defiance;
    uint8_t log_hide_crowdcontrol;
    uint8_t show_hidden_buffs;
    uint8_t hide_target_graph;
    uint32_t graph_window_ms;
    float header_width;
    uint32_t fight_span;
    uint8_t exclude[6];
    uint8_t exclude_mask;
    detail_table_set skills;
    detail_table_set targets;
    detail_table_set subgroups;
    span_summary span;
    int32_t graph_width;
};
static_assert(sizeof(detail_state) <= detail_state_bytes, "detail_state fits its panel state");

inline detail_state* detail_state_of(panel_record* record)
{
    return record && record->state_size >= sizeof(detail_state) ? (detail_state*)record->state : nullptr;
}

// Under the agent's lock: the agent forgets this panel and its view range; the slot gets
// its own number back and returns to the Detail id pool.
void detail_release(panel_record* record);
// 10 s after removal, on the copy: frees what the draws and computations allocated.
void detail_free(panel_record* copy);
// Metrics thread (least form: nothing yet).
void CALLBACK detail_compute_apc(ULONG_PTR record);
// Least form: draws nothing.
void detail_draw(panel_record* record, uint32_t shown, uint32_t in_combat);

// The agent shown leaves (its lock held): the panel shows the sentinel from now on.
void detail_detach(void* panel, agent_record* sentinel);
// A squad member returns within the disconnect time: its Detail panel, when still open
// for the same unique id, shows it again.
void detail_reattach(void* panel, agent_record* agent);
