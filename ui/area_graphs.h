// Area Graphs computation: the series behind the built-in "squad" panel. For every squad
// member ten time series over the shown fight (damage dealt and taken, the same against the
// fight's target, cleanses and strips given and received, one buff given and received),
// in buckets of whole seconds, computed on the metrics thread from the fight's event list
// and published under slots_lock.
//
// Series buffer: ten f32 maxima, then per player (8 + buckets x 40) bytes: the agent
// pointer and f32[10][buckets], series-major.
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "ui/panel.h"

struct agent_record;
struct combat_context;

constexpr uint32_t areagraphs_series_count = 10;
constexpr uint32_t areagraphs_player_limit = 50;
constexpr uint64_t areagraphs_params_bytes = 228;
constexpr uint64_t areagraphs_state_bytes = 632;

enum areagraphs_series_index : uint32_t {
    GRAPH_DPS_OUT = 0,
    GRAPH_DPS_IN = 1,
    GRAPH_DPS_OUT_TARGET = 2,
    GRAPH_DPS_IN_TARGET = 3,
    GRAPH_CLEANSE_OUT = 4,
    GRAPH_CLEANSE_IN = 5,
    GRAPH_STRIP_OUT = 6,
    GRAPH_STRIP_IN = 7,
    GRAPH_BUFF_OUT = 8,
    GRAPH_BUFF_IN = 9,
};

// Saved settings of the "squad" panel; a file format, so every offset is pinned.
struct areagraphs_params {
    uint8_t dps_out_off;            // 0 inv
    uint8_t dps_in;                 // 1
    uint8_t cleanse_out;            // 2
    uint8_t cleanse_in;             // 3
    uint8_t strip_out;              // 4
    uint8_t strip_in;               // 5
    uint8_t subgroup_colours;       // 6
    uint8_t window_style_title;     // 7
    int32_t window_ms;              // 8: only calculate last milliseconds
    uint8_t profession_icons_off;   // 12 inv
    uint8_t profession_text;        // 13
    uint8_t pad14[2];
    int32_t squad_rows;             // 16
    uint8_t scroll_bar_off;         // 20 inv
    uint8_t pad21[3];
    int32_t stride_ms;              // 24
    float share_dps[2];             // 28: out, in
    float share_cleanse_strip[4];   // 36: cleanse out, in, strip out, in
    float pixels_per_segment;       // 52
    uint8_t not_rolling;            // 56
    uint8_t auto_select_self;       // 57
    uint8_t pad58[2];
    float non_selected_alpha;       // 60
    uint8_t buff_out;               // 64
    uint8_t buff_in;                // 65
    uint8_t pad66[2];
    uint32_t buff_id;               // 68
    uint32_t manual_buffs[24];      // 72
    float share_buff[2];            // 168: out, in
    uint8_t keep_selected_colour;   // 176
    uint8_t pad177[3];
    float non_highlighted_alpha;    // 180
    uint8_t unique_colours;         // 184
    uint8_t dps_out_target;         // 185
    uint8_t dps_in_target;          // 186
    uint8_t pad187;
    float share_dps_target[2];      // 188: out, in
    uint8_t pad196;
    uint8_t max_off[19];            // 197 + 2k: series k's maximum label hidden (inv)
    uint8_t exclude[6];             // 216
    uint8_t buttons_off;            // 222 inv
    uint8_t pad223[5];
};
static_assert(sizeof(areagraphs_params) == areagraphs_params_bytes, "areagraphs_params is 228 bytes");
static_assert(offsetof(areagraphs_params, window_ms) == 8);
static_assert(offsetof(areagraphs_params, stride_ms) == 24);
static_assert(offsetof(areagraphs_params, pixels_per_segment) == 52);
static_assert(offsetof(areagraphs_params, buff_id) == 68);
static_assert(offsetof(areagraphs_params, share_buff) == 168);
static_assert(offsetof(areagraphs_params, unique_colours) == 184);
static_assert(offsetof(areagraphs_params, share_dps_target) == 188);
static_assert(offsetof(areagraphs_params, max_off) == 197);
static_assert(offsetof(areagraphs_params, exclude) == 216);
static_assert(offsetof(areagraphs_params, buttons_off) == 222);

// One row of the graph-series table (combat_context.graph_series).
struct graph_series_entry {
    uint8_t* shown;        // byte in the "squad" params
    uint8_t inverted;      // 1: the byte means hidden
    uint8_t buff;          // a buff series
    uint8_t* max_byte;
    float* share;          // height share in percent
    uint16_t name;         // UI string id
};

struct areagraphs_state {
    agent_record* hovered;
    agent_record* last_hovered;
    agent_record* selected;
    agent_record* auto_selected;
    uint64_t last_compute_ms;
    uint32_t hovered_buff;
    uint32_t map_id;
    uint64_t history_hover;
    uint8_t exclusion_mask;
    float* series;                  // the series buffer, owned here
    int32_t wanted_points;          // written by the draw; 0: nothing is computed
    uint32_t bucket_count;
    uint32_t player_count;
    agent_record* players[areagraphs_player_limit];
    uint64_t span_start;
    uint64_t span_end;
    uint8_t hidden_professions[9];
    uint8_t hidden_subgroups[49];   // subgroups 1..49
    uint8_t seen_subgroups[50];
    float buttons_width;
    uint8_t generation;
};
static_assert(sizeof(areagraphs_state) <= areagraphs_state_bytes, "areagraphs_state fits its panel state");

// Bucket layout of a span: whole seconds per bucket and the bucket count.
struct areagraphs_buckets {
    uint32_t total_seconds;
    uint32_t bucket_seconds;
    uint32_t count;
    uint32_t stride_ms;
};

// Grows the "squad" panel's blobs and builds the series table (first game frame; called
// by areastats_columns_init).
void areagraphs_series_init(combat_context* ctx);
void areagraphs_series_free(combat_context* ctx);
uint32_t areagraphs_series_shown(const graph_series_entry* entry);

areagraphs_buckets areagraphs_bucket_layout(uint64_t start, uint64_t end, int32_t wanted_points, int32_t stride_ms);
// Row p's values of series k in a buffer of that many buckets.
float* areagraphs_series_at(float* buffer, uint32_t buckets, uint32_t player, uint32_t series);
agent_record** areagraphs_player_at(float* buffer, uint32_t buckets, uint32_t player);

// Metrics thread.
void areagraphs_compute(panel_record* record, uint32_t count, agent_record** players);
void CALLBACK areagraphs_compute_apc(ULONG_PTR record);

inline areagraphs_params* areagraphs_params_of(panel_record* record)
{
    return record && record->params_size >= areagraphs_params_bytes ? (areagraphs_params*)record->params : nullptr;
}

inline areagraphs_state* areagraphs_state_of(panel_record* record)
{
    return record && record->state_size >= sizeof(areagraphs_state) ? (areagraphs_state*)record->state : nullptr;
}
