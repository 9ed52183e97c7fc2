// Area Stats computation: the squad table behind every "chcli" panel. So far only the
// panel's run-time state and the recompute request that the registry queues; the
// column table, the computation and the sorting come with the window.
#pragma once
#include <windows.h>
#include <stdint.h>

#include "combat/agent.h"
#include "combat/stats.h"
#include "ui/panel.h"

constexpr uint32_t areastats_column_count = 43;
constexpr uint32_t areastats_row_limit = 50;
constexpr uint64_t areastats_params_bytes = 324;
constexpr uint64_t areastats_state_bytes = 33672;

// Totals of one combination of incoming and friendly.
struct areastats_totals {
    uint32_t sum;
    uint32_t sum_per_second;
    uint32_t largest;
    uint32_t largest_per_second;
    uint32_t target_sum;
    uint32_t target_sum_per_second;
    uint32_t target_largest;
    uint32_t target_largest_per_second;
};

// Run-time state of a panel (never saved).
struct areastats_state {
    uint8_t column_flags[areastats_column_count];
    agent_record* hovered;
    uint32_t instance;                          // N + 1 for "chcli" N
    uint64_t history_hover;
    uint8_t exclusion_mask;
    uint32_t row_count;
    agent_record* agents[areastats_row_limit];
    span_summary summaries[areastats_row_limit];
    stat_block rows[areastats_row_limit];
    agent_record* sorted[areastats_row_limit + 1];
    areastats_totals totals[4];
    float column_sum;
    float largest_total;
    float largest_per_second;
    float smallest_total;
    void* id_slot;                              // this panel's slot in the chcli ids pool
    float scroll;
    uint64_t last_compute_ms;                   // 0 asks for a recompute
    uint8_t* visible_ordinary;                  // bytes of the record's visible
    uint8_t* visible_wvw;
    uint32_t removed;
};
static_assert(sizeof(areastats_state) <= areastats_state_bytes, "areastats_state fits its panel state");

// Metrics thread: recomputes the panel (least form: nothing yet).
void CALLBACK areastats_compute_apc(ULONG_PTR record);

// The state, or NULL while it is smaller than its kind.
inline areastats_state* areastats_state_of(panel_record* record)
{
    return record && record->state_size >= sizeof(areastats_state) ? (areastats_state*)record->state : nullptr;
}
