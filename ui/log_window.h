// Log window (panel "log"): its private state. The window's drawing comes with
// the other small windows; start-up names the channels it offers.
#pragma once
#include <stdint.h>

constexpr uint32_t log_window_channels = 11;   // message-log channels 0..10
constexpr uint64_t log_window_state_bytes = 16488;

struct log_window_state {
    uint64_t hovered_channel;                       // 255 = none
    uint8_t hovered;
    const char* channel_names[log_window_channels]; // NULL: the channel is not offered
    char filter[384];
};
static_assert(sizeof(log_window_state) <= log_window_state_bytes, "log window state fits its panel state");

struct panel_record;
// The hook-error window's draw (least form until the window lands: nothing).
void logwnd_hookerr_draw(panel_record* record, uint32_t shown, uint32_t in_combat);
