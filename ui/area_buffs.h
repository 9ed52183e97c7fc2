// Area Buffs computation: the data behind every "bufftable" panel. One result row per squad
// member and one column per buff of the panel's selected list; the metrics thread walks each
// member's events once, following stack counts in event order, and publishes the rows under
// the registry lock and slots_lock. The window turns rows into cell values
// (areabuffs_row_values) and decides which columns to show (areabuffs_column_sums).
//
// A cell is quantity / max(divisor, 1) x 1000, the method options choosing the pair:
// hit samples, poll samples (every 200 ms of events), or milliseconds applied over the span
// (at least 1000 ms), incoming or outgoing (any, squad-involved, same subgroup).
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "ui/panel.h"

struct agent_record;
struct combat_context;

constexpr uint32_t areabuffs_row_limit = 50;
constexpr uint32_t areabuffs_list_slots = 24;
constexpr uint64_t areabuffs_params_bytes = 552;
constexpr uint64_t areabuffs_state_bytes = 544;
constexpr uint32_t areabuffs_poll_ms = 200;
constexpr uint32_t areabuffs_window_min_ms = 10000;
constexpr uint32_t areabuffs_span_min_ms = 1000;

// Saved settings of a panel; a file format, so every offset is pinned. inv: 0 means on.
struct areabuffs_params {
    int32_t max_rows;               // 0
    uint8_t incoming;               // 4
    uint8_t title_bar_off;          // 5 inv
    uint8_t scroll_bar_off;         // 6 inv
    uint8_t background_off;         // 7 inv
    uint8_t index_numbers_off;      // 8 inv
    uint8_t pad9[3];
    int32_t name_length;            // 12
    uint8_t name_colour_profession; // 16
    uint8_t name_colour_subgroup;   // 17
    uint8_t pad18;
    uint8_t subgroup_bar_colour;    // 19
    uint8_t bars_off;               // 20 inv
    uint8_t pad21[3];
    float window_padding[2];        // 24
    uint8_t window_style_title;     // 32
    uint8_t red_names_off;          // 33 inv
    uint8_t self_on_top;            // 34
    uint8_t hide_self;              // 35
    uint8_t list_b;                 // 36: 0 list A, 1 list B
    uint8_t profession_icons_off;   // 37 inv
    uint8_t profession_text;        // 38
    uint8_t subgroup_average;       // 39
    uint32_t lists[2][areabuffs_list_slots];     // 40, 136
    char list_names[2][24];         // 232, 256
    uint8_t limit_max;              // 280
    uint8_t pad281;
    uint8_t limit_min;              // 282
    uint8_t subgroup_average_only;  // 283
    uint8_t min_max_line;           // 284
    uint8_t percent_hits;           // 285
    uint8_t percent_polled;         // 286
    uint8_t hits_taken[2];          // 287, 288
    uint8_t subgroup_only;          // 289
    char shown_name[24];            // 290
    uint8_t list_name_title;        // 314
    uint8_t hits_boss[2];           // 315, 316
    uint8_t self_only;              // 317
    uint8_t volume_squad;           // 318
    uint8_t volume_subgroup;        // 319
    float bar_padding[2];           // 320
    uint8_t zero_columns_shown;     // 328
    uint8_t sort_profession;        // 329
    uint8_t pad330[2];
    uint32_t window_ms;             // 332: only calculate last milliseconds
    uint8_t pad336[48];
    uint8_t inout_buttons_off;      // 384 inv
    uint8_t list_buttons_off;       // 385 inv
    uint8_t method_buttons_off;     // 386 inv
    uint8_t pad387;
    int32_t match_number;           // 388
    uint8_t sort_match;             // 392
    uint8_t hide_header;            // 393
    uint8_t pad394;
    uint8_t anonymous;              // 395
    uint8_t use_squad;              // 396
    uint8_t exclude[6];             // 397
    uint8_t pad403;
    uint8_t ignore_active[2][areabuffs_list_slots];   // 404, 428
    uint8_t pad452;
    uint8_t account_names;          // 453
    uint8_t uptime[2][areabuffs_list_slots];          // 454, 478
    uint8_t pad502[50];
};
static_assert(sizeof(areabuffs_params) == areabuffs_params_bytes, "areabuffs_params is 552 bytes");
static_assert(offsetof(areabuffs_params, window_padding) == 24);
static_assert(offsetof(areabuffs_params, lists) == 40);
static_assert(offsetof(areabuffs_params, list_names) == 232);
static_assert(offsetof(areabuffs_params, limit_max) == 280);
static_assert(offsetof(areabuffs_params, hits_taken) == 287);
static_assert(offsetof(areabuffs_params, shown_name) == 290);
static_assert(offsetof(areabuffs_params, hits_boss) == 315);
static_assert(offsetof(areabuffs_params, bar_padding) == 320);
static_assert(offsetof(areabuffs_params, window_ms) == 332);
static_assert(offsetof(areabuffs_params, inout_buttons_off) == 384);
static_assert(offsetof(areabuffs_params, match_number) == 388);
static_assert(offsetof(areabuffs_params, exclude) == 397);
static_assert(offsetof(areabuffs_params, ignore_active) == 404);
static_assert(offsetof(areabuffs_params, account_names) == 453);
static_assert(offsetof(areabuffs_params, uptime) == 454);

// One member's sums; [list][entry], only the selected list's half is written.
struct areabuffs_row {
    agent_record* agent;
    float hit_samples;
    float poll_samples;
    float span_ms;
    float hit_sums[2][areabuffs_list_slots];
    float poll_sums[2][areabuffs_list_slots];
    float incoming_ms[2][areabuffs_list_slots];
    float outgoing_ms[2][areabuffs_list_slots];
    float outgoing_squad_ms[2][areabuffs_list_slots];
    float outgoing_subgroup_ms[2][areabuffs_list_slots];
};

struct areabuffs_state {
    uint32_t instance;                  // N + 1 for "bufftable" N
    uint32_t visible_columns;
    float* cells;                       // the window's arrays, replaced on every draw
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
    uint64_t last_compute_ms;
    areabuffs_row* results;             // 50 rows, owned here; NULL before the first computation
    void* id_slot;
    uint8_t* visible_ordinary;
    uint8_t* visible_wvw;
    uint8_t removed;
    float title_offset;
};
static_assert(sizeof(areabuffs_state) <= areabuffs_state_bytes, "areabuffs_state fits its panel state");

// The ids of the selected list and their number up to the first 0 (at most 23 are edited,
// the 24th slot is read too when set).
const uint32_t* areabuffs_selected_ids(const areabuffs_params* p, uint32_t* count);
// "only calculate last milliseconds": 0 off, 1..9999 read as 10000.
uint32_t areabuffs_window_ms(const areabuffs_params* p);

// Metrics thread.
void areabuffs_compute(panel_record* record, uint32_t count, agent_record** agents);
void CALLBACK areabuffs_compute_apc(ULONG_PTR record);

// Render thread under slots_lock: the window's row order into state->sorted (the result
// rows' agents; the self agent alone with "self only"; by profession, as an Area Stats
// panel with "sort match window", else by subgroup); stores and returns the shown count.
uint32_t areabuffs_sort_rows(panel_record* record);
// Render thread under slots_lock: cell values (row x n + column) and subgroup sums
// (subgroup x n + column) of the sorted rows, both tracked blocks of n x 50 f32 for the caller
// to free; returns n.
uint32_t areabuffs_row_values(panel_record* record, const uint32_t* ids, agent_record* const* sorted,
                              float** cells_out, float** subgroup_sums_out);
// Column sums into a tracked block of n f32 (caller frees); returns the columns to show.
uint32_t areabuffs_column_sums(panel_record* record, const uint32_t* ids, const float* cells, float** sums_out);

inline areabuffs_params* areabuffs_params_of(panel_record* record)
{
    return record && record->params_size >= areabuffs_params_bytes ? (areabuffs_params*)record->params : nullptr;
}

inline areabuffs_state* areabuffs_state_of(panel_record* record)
{
    return record && record->state_size >= sizeof(areabuffs_state) ? (areabuffs_state*)record->state : nullptr;
}
