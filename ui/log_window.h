// Log window (panel "log") and hook-error window (panel "hookerr"): both draw the
// message log's rings on the render thread, copying the entries out under its lock and
// drawing the copies after leaving it.
// Start-up names the channels the Log window offers; the first error names channel 9.
#pragma once
#include <stdint.h>

struct message_log;
struct msglog_entry;
struct panel_record;

constexpr uint32_t log_window_channels = 11;   // message-log channels 0..10
constexpr uint64_t log_window_state_bytes = 16488;
constexpr uint64_t log_window_params_bytes = 20;
constexpr int32_t log_window_lines_default = 100;
constexpr int32_t log_window_lines_limit = 2048;   // above it the count becomes ..._capped
constexpr int32_t log_window_lines_capped = 2040;
constexpr uint32_t log_window_filter_bytes = 384;
constexpr uint32_t hookerr_lines = 100;

struct log_window_state {
    uint64_t hovered_channel;                       // 255 = none
    uint8_t hovered;
    const char* channel_names[log_window_channels]; // NULL: the channel is not offered
    char filter[log_window_filter_bytes];
};
static_assert(sizeof(log_window_state) <= log_window_state_bytes, "log window state fits its panel state");

// The saved settings blob; a stored format. The hide bytes mean "hidden", so a zeroed
// blob shows every category.
struct log_window_params {
    int32_t lines;
    uint8_t channel;
    uint8_t unused5[3];
    uint8_t hide_statechange;   // category 1
    uint8_t hide_activation;    // categories 2 and 10
    uint8_t hide_buffremove;    // 3
    uint8_t hide_buffapply;     // 4
    uint8_t hide_buffdamage;    // 5
    uint8_t hide_category6;
    uint8_t hide_strikedamage;  // 7
    uint8_t hide_category8;
    uint8_t unused16;
    uint8_t hide_defiance;      // 9
    uint8_t no_auto_scroll;
    uint8_t hide_crowdcontrol;  // 11
};
static_assert(sizeof(log_window_params) == log_window_params_bytes, "log window params layout");

// "lines" 0 (or below) becomes 100, above 2048 becomes 2040.
void logwnd_settle_params(log_window_params* params);
// The channel drawn: the selected one when it has a name, else 0.
uint32_t logwnd_shown_channel(const log_window_params* params, const log_window_state* state);
// Whether an entry of this kind is hidden; kinds 0 and 65535 never are.
uint32_t logwnd_kind_hidden(const log_window_params* params, uint32_t kind);
// Walks the channel's ring newest first, stopping at the first empty entry or once
// `lines` entries are taken; takes an entry when filter is empty or occurs in its text
// and its kind is not hidden (params NULL hides nothing). out (lines slots) gets them
// newest first; returns the count. The caller holds the message log's lock while it
// uses the entries.
uint32_t logwnd_collect(message_log* log, uint32_t channel, uint32_t lines, const char* filter,
                        const log_window_params* params, msglog_entry** out);

void logwnd_draw(panel_record* record, uint32_t shown, uint32_t in_combat);
void logwnd_hookerr_draw(panel_record* record, uint32_t shown, uint32_t in_combat);
