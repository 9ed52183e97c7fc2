// Self Stats (panel "dps") and Self Skills (panel "skills"): the player's own numbers from
// the self-statistics record, refreshed by the draw itself at most every 100 ms on the
// render thread. The self skill tables live in the Self Stats state; Self Skills draws them
// and refreshes through that panel even while it is hidden.
#pragma once
#include <stdint.h>

#include "ui/detail_stats.h"
#include "ui/detail_summary.h"

struct panel_record;

struct selfstats_params {
    uint8_t incoming;
    uint8_t no_title_bar;
    uint8_t no_background;
    uint8_t totals;
    uint8_t hide_damage;
    uint8_t hide_healing;
    uint8_t hide_cleave;
    uint8_t hide_target;
    uint8_t hide_labels;
    uint8_t unused[3];
    float padding[2];
    uint8_t show_barrier;
    uint8_t unused2[3];
};
static_assert(sizeof(selfstats_params) == 24, "saved Self Stats params");

struct selfstats_state {
    direction_totals all[2];       // 0 incoming, 1 outgoing
    direction_totals target[2];
    uint64_t refreshed_ms;
    uint64_t history;
    detail_table_set skills;
};
constexpr uint64_t selfstats_state_bytes = 408;
static_assert(sizeof(selfstats_state) <= selfstats_state_bytes, "Self Stats state fits");

struct selfskills_params {
    int32_t max_rows;              // 0: 10
    int32_t width;                 // 0: 300
    float padding[2];
    uint8_t incoming;
    uint8_t friendly;
    uint8_t no_title_bar;
    uint8_t no_scrollbar;
    uint8_t no_background;
    uint8_t no_row_numbers;
    uint8_t unused[2];
};
static_assert(sizeof(selfskills_params) == 24, "saved Self Skills params");

constexpr uint64_t selfstats_refresh_ms = 100;

// The Self Stats grid: up to three rows (damage, healing, barrier) of a label and the
// target and cleave values' texts; shown says which rows and columns are drawn.
struct selfstats_grid {
    uint32_t rows;
    uint16_t row_label[3];         // UI string ids
    char label[3][96];
    char target[3][64];
    char cleave[3][64];
    int32_t target_total[3], cleave_total[3];
    uint8_t labels, target_column, cleave_column;
    uint8_t nothing;               // damage and healing hidden and no barrier: "???"
};
void selfstats_grid_build(const selfstats_params* p, const selfstats_state* s, float seconds, uint32_t from_history,
                          selfstats_grid* out);

void selfstats_refresh(panel_record* record);
void selfstats_draw(panel_record* record, uint32_t shown, uint32_t in_combat);
void selfskills_draw(panel_record* record, uint32_t shown, uint32_t in_combat);
void selfstats_options_popup(panel_record* record);
void selfskills_options_popup(panel_record* record);
// Self Skills' rows and width with their defaults (10 rows, 300 pixels).
int32_t selfskills_max_rows(const selfskills_params* p);
int32_t selfskills_width(const selfskills_params* p);
