// Area Buffs computation: the buff table behind every "bufftable" panel. So far the
// panel's run-time state and the recompute request in its least form.
#pragma once
#include <windows.h>
#include <stdint.h>

#include "ui/panel.h"

struct agent_record;

constexpr uint32_t areabuffs_row_limit = 50;
constexpr uint64_t areabuffs_params_bytes = 552;
constexpr uint64_t areabuffs_state_bytes = 544;

// Run-time state of a panel (never saved).
struct areabuffs_state {
    uint32_t instance;               // N + 1 for "bufftable" N
    uint32_t visible_columns;
    float* cells;
    float* column_sums;
    float* subgroup_sums;
    uint32_t shown_rows;
    agent_record* sorted[areabuffs_row_limit];
    uint32_t result_count;
    uint32_t* selected_list;
    agent_record* hovered;
    uint32_t hovered_cell;
    uint8_t exclusion_mask;
    uint64_t history_hover;
    uint64_t last_compute_ms;        // 0 asks for a recompute
    void* results;
    void* id_slot;                   // this panel's slot in the bufftable ids pool
    uint8_t* visible_ordinary;       // bytes of the record's visible
    uint8_t* visible_wvw;
    uint8_t removed;
    float title_offset;
};
static_assert(sizeof(areabuffs_state) <= areabuffs_state_bytes, "areabuffs_state fits its panel state");

inline areabuffs_state* areabuffs_state_of(panel_record* record)
{
    return record && record->state_size >= sizeof(areabuffs_state) ? (areabuffs_state*)record->state : nullptr;
}

// Metrics thread (least form: nothing yet).
void CALLBACK areabuffs_compute_apc(ULONG_PTR record);
