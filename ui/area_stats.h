// Area Stats computation: the squad table behind every "chcli" panel. The metrics thread
// computes each panel's rows (a statistics row block and a damage span summary per squad
// member) and publishes them under the registry lock and slots_lock; the window sorts the
// rows with the comparators here, adds the totals and draws.
//
// Columns: entry 0 is the built-in damage mode (span summaries), entries 1..42 are the
// statistics columns (row blocks), in pairs of a current-fight column and its normalized
// twin. Comparators keep each row's value in its agent's sort_value so that the draw and
// later windows read it without recomputing.
//
// Sort globals live in combat_context.areastats_sort (render thread only).
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "combat/agent.h"
#include "combat/stats.h"
#include "ui/panel.h"

struct combat_context;

constexpr uint32_t areastats_column_count = 43;
constexpr uint32_t areastats_row_limit = 50;
constexpr uint64_t areastats_params_bytes = 324;
constexpr uint64_t areastats_state_bytes = 33672;
constexpr uint32_t areastats_column_normalized = 4;   // column flag
constexpr int32_t areastats_window_min_ms = 5000;

typedef int (*areastats_compare_fn)(const void* a, const void* b);

struct areastats_column {
    areastats_compare_fn comparator;   // NULL for entry 0
    uint16_t label;                    // UI string ids; 0 none
    uint16_t unit;
    uint16_t tooltip;
    uint32_t flags;
};

// The saved settings blob; a file format, so every offset is pinned. inv: 0 means on.
struct areastats_params {
    char stats_format[32];          // 0
    char stats_format_other[32];    // 32: WvW and no-simulation maps
    char old_title_format[16];      // 64
    char old_title_format_other[16];
    int32_t max_rows;               // 96
    int32_t window_width;           // 100
    float window_padding[2];        // 104
    uint8_t incoming;               // 112
    uint8_t pad113;
    uint8_t friendly;               // 114
    uint8_t title_bar_off;          // 115 inv
    uint8_t scroll_bar_off;         // 116 inv
    uint8_t background_off;         // 117 inv
    uint8_t combat_time;            // 118
    uint8_t sort_per_second;        // 119
    uint8_t sort_vs_target;         // 120
    uint8_t pad121[7];
    uint8_t subgroup_bar_colour;    // 128
    uint8_t pad129;
    uint8_t index_numbers_off;      // 130 inv
    uint8_t pad131[3];
    uint8_t window_style_title;     // 134
    uint8_t pad135;
    int32_t name_length;            // 136
    uint8_t default_title_off;      // 140 inv
    uint8_t pad141;
    uint16_t column;                // 142: 0 damage mode; 12 and 13 read as 0
    uint8_t detail_friendly;        // 144
    uint8_t detail_incoming;        // 145
    uint8_t detail_activation;      // 146
    uint8_t detail_buffremove;      // 147
    uint8_t detail_buffapply;       // 148
    uint8_t detail_buffdamage_off;  // 149 inv
    uint8_t detail_copied150;       // 150
    uint8_t detail_strikedamage_off;// 151 inv
    uint8_t detail_copied152;       // 152
    uint8_t detail_minion_off;      // 153 inv
    uint8_t detail_detailed;        // 154
    uint8_t pad155[3];
    uint8_t exclude[6];             // 158: vs players, npcs, gadgets, from players, npcs, gadgets
    uint8_t red_names_off;          // 164 inv
    uint8_t pad165[3];
    int32_t window_ms;              // 168: only the last milliseconds
    uint8_t self_on_top;            // 172
    uint8_t hide_self;              // 173
    uint8_t detail_defiance_off;    // 174 inv
    uint8_t pad175;
    uint8_t name_colour_profession; // 176
    uint8_t name_colour_subgroup;   // 177
    char shown_name[24];            // 178
    uint8_t profession_icons_off;   // 202 inv
    char title_format[32];          // 203
    char title_format_other[32];    // 235
    uint8_t profession_text;        // 267
    int32_t detail_stride_ms;       // 268
    uint8_t detail_hidden_buffs;    // 272
    uint8_t detail_target_off;      // 273 inv
    uint8_t pad_with_spaces;        // 274
    uint8_t pad275[2];
    uint8_t self_only;              // 277
    uint8_t pad278[2];
    float bar_padding[2];           // 280
    uint8_t target_bar_off;         // 288 inv
    uint8_t cleave_bar_off;         // 289 inv
    uint8_t units_off;              // 290 inv
    uint8_t sort_subgroup;          // 291
    uint8_t sort_profession;        // 292
    uint8_t sort_match;             // 293
    uint8_t pad294[2];
    int32_t sort_match_number;      // 296
    uint8_t match_scroll;           // 300
    uint8_t anonymous;              // 301
    uint8_t combine_bars;           // 302
    uint8_t pad303;
    int32_t min_height;             // 304
    float title_align[2];           // 308
    uint8_t allow_focus_off;        // 316 inv
    uint8_t detail_cc_off;          // 317 inv
    uint8_t use_squad;              // 318: use squad for combat duration
    uint8_t pad319;
    uint8_t account_names;          // 320
    uint8_t pad321[3];
};
static_assert(sizeof(areastats_params) == areastats_params_bytes, "areastats_params is 324 bytes");
static_assert(offsetof(areastats_params, max_rows) == 96);
static_assert(offsetof(areastats_params, incoming) == 112);
static_assert(offsetof(areastats_params, friendly) == 114);
static_assert(offsetof(areastats_params, sort_per_second) == 119);
static_assert(offsetof(areastats_params, sort_vs_target) == 120);
static_assert(offsetof(areastats_params, subgroup_bar_colour) == 128);
static_assert(offsetof(areastats_params, index_numbers_off) == 130);
static_assert(offsetof(areastats_params, name_length) == 136);
static_assert(offsetof(areastats_params, column) == 142);
static_assert(offsetof(areastats_params, detail_detailed) == 154);
static_assert(offsetof(areastats_params, exclude) == 158);
static_assert(offsetof(areastats_params, window_ms) == 168);
static_assert(offsetof(areastats_params, self_on_top) == 172);
static_assert(offsetof(areastats_params, shown_name) == 178);
static_assert(offsetof(areastats_params, profession_icons_off) == 202);
static_assert(offsetof(areastats_params, title_format) == 203);
static_assert(offsetof(areastats_params, title_format_other) == 235);
static_assert(offsetof(areastats_params, profession_text) == 267);
static_assert(offsetof(areastats_params, detail_stride_ms) == 268);
static_assert(offsetof(areastats_params, self_only) == 277);
static_assert(offsetof(areastats_params, bar_padding) == 280);
static_assert(offsetof(areastats_params, sort_subgroup) == 291);
static_assert(offsetof(areastats_params, sort_match_number) == 296);
static_assert(offsetof(areastats_params, min_height) == 304);
static_assert(offsetof(areastats_params, title_align) == 308);
static_assert(offsetof(areastats_params, use_squad) == 318);
static_assert(offsetof(areastats_params, account_names) == 320);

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

// One drawn row's numbers.
struct areastats_row_values_out {
    uint32_t total;
    int32_t per_second;
    float share;
    uint32_t target;
    int32_t target_per_second;
    float target_share;
};

// Indexes of combat_context.areastats_sort.
enum : uint32_t { AREASTATS_SORT_SQUAD_MODE = 0, AREASTATS_SORT_UNGROUPED = 1, AREASTATS_SORT_COMBAT_FOUND = 2 };

// The millisecond clock of the span summaries (tests replace it).
extern uint64_t (*areastats_now_ms)();


// Fills the column table and the Area Graphs series table (first game frame).
void areastats_columns_init(combat_context* ctx);
void areastats_columns_free(combat_context* ctx);

// Column 12 and 13 read as the damage mode; anything above 42 too.
uint32_t areastats_selected_column(const areastats_params* p);
// "only calculate last milliseconds": 0 off, 1..4999 read as 5000.
uint32_t areastats_window_ms(const areastats_params* p);
// 1 when the panel is open in the current map mode.
uint32_t areastats_visible_in_mode(panel_record* record);

// The eight damage sums of the agent's events inside span (all zero without events); the
// span summary fills them for an Area Stats panel in the damage mode, the Detail for itself.
void agent_span_sums(agent_record* agent, slot_pool* events, const uint64_t span[2], uint8_t mask,
                     uint32_t use_squad, uint32_t sums_out[8]);
void agent_span_summary(panel_record* record, agent_record* agent, uint8_t mask, uint32_t window_ms,
                        uint32_t use_squad, span_summary* out);
void areastats_row_stats(panel_record* record, agent_record* agent, const uint8_t exclude[6], uint32_t use_squad,
                         stat_block* out);
// A column's value from a row block (use_squad picks the squad part as P).
float areastats_column_value(uint32_t column, const stat_block* row, uint32_t use_squad);

// Metrics thread. The records and the agents must stay valid for the call.
void areastats_compute(panel_record* record, uint32_t count, agent_record** agents);
// Recomputes with the rows stored by the last computation.
void CALLBACK areastats_compute_apc(ULONG_PTR record);

areastats_compare_fn chcli_pick_comparator(panel_record* record);
int areastats_cmp_zero_aware(const agent_record* a, const agent_record* b, float va, float vb);
int areastats_cmp_plain(const agent_record* a, const agent_record* b, float va, float vb);
int areastats_cmp_profession(const void* a, const void* b);
int areastats_cmp_subgroup(const void* a, const void* b);

// Render thread, under slots_lock: the sort pass and the secondary sort into state->sorted;
// returns the row count.
uint32_t areastats_sort_rows(panel_record* record);
// The same with "sort match window": the rows take the order of the Area Stats panel at
// position (number - 1) of the chcli ids pool when that panel is open in this map mode,
// has a smaller instance number (drew earlier this frame) and the same row agents; else
// the panel's own order. Returns the panel whose params and scroll give the bar options
// (the matched one with "also match scroll", else this one); *matched_out tells whether the
// order was copied.
panel_record* areastats_sort_matched(panel_record* record, uint32_t* matched_out);
// Points every row agent whose stats_ptr or scratch_ptr still refers to this panel's state
// back at its own blocks; the panel's release runs it (under slots_lock) before the state is
// freed, so later readers of those pointers never read freed memory.
void areastats_detach_rows(panel_record* record);
// Whether a sorted row counts for the totals, and for shares, bars and the largest value.
uint32_t areastats_counted_for_totals(combat_context* ctx, const agent_record* agent, uint32_t use_squad);
uint32_t areastats_counted_for_bars(combat_context* ctx, const agent_record* agent);
// After sorting: totals, column sum and the row maxima into the state; returns the
// largest preserved value of the rows counted for bars.
float areastats_sums(panel_record* record);

areastats_totals* areastats_totals_block(areastats_totals* totals, uint32_t incoming, uint32_t friendly);
void areastats_totals_add_one(areastats_totals* block, uint32_t total, uint32_t target, float divisor, float seconds);
void areastats_add_totals(agent_record* agent, areastats_totals* totals, const span_summary* summary,
                          uint32_t grouped, uint32_t use_squad, float seconds);
void areastats_row_values(const span_summary* summary, const areastats_totals* block, areastats_row_values_out* out,
                          uint32_t incoming, uint32_t friendly, agent_record* agent, uint32_t window_ms);

// The blobs, or NULL while they are smaller than their kind.
inline areastats_params* areastats_params_of(panel_record* record)
{
    return record && record->params_size >= areastats_params_bytes ? (areastats_params*)record->params : nullptr;
}

inline areastats_state* areastats_state_of(panel_record* record)
{
    return record && record->state_size >= sizeof(areastats_state) ? (areastats_state*)record->state : nullptr;
}
