// Metrics window (panel "metrics"): a one-line, title-less status strip expanded from a
// user format (frame rate, ping, map tick rate, agent ticks), with a tooltip of the
// system's own counters (clock, map, movement, damage, memory). Render thread only.
#pragma once
#include <stdint.h>

struct panel_record;

constexpr uint64_t metrics_window_params_bytes = 48;
constexpr uint32_t metrics_format_bytes = 32;
// Backslash and n are two characters of the text, not a line break.
constexpr const char* metrics_format_default = "F:@1\\nP:@2\\nR:@3";
constexpr uint32_t metrics_line_bytes = 640;      // the expansion of a 31-character format
constexpr uint64_t metrics_tick_stale_ms = 8000;

// The saved settings blob; a stored format. The bytes mean "off", so a zeroed blob
// highlights everything.
struct metrics_window_params {
    float padding[2];
    uint8_t background_hidden;
    uint8_t unused9[5];
    uint8_t ping_plain;        // ping spikes not highlighted
    uint8_t tick_plain;        // tick-rate spikes not highlighted
    char format[metrics_format_bytes];
};
static_assert(sizeof(metrics_window_params) == metrics_window_params_bytes, "metrics window params layout");

// What one expansion of the format shows.
struct metrics_figures {
    uint32_t frame_rate;
    uint64_t ping;
    uint64_t ping_reference;
    float tick_rate;
    uint32_t tick_sample_stale;   // the newest tick-rate sample is older than 8000 ms
    uint32_t agent_ticks;         // the agent thread's ticks in the last whole second
};
void metricswnd_read_figures(metrics_figures* out);

// Expands the format line by line; each finished line goes to line(context, text).
// Returns the length of the last line.
typedef void (*metrics_line_fn)(void* context, const char* text);
uint32_t metricswnd_expand(const metrics_window_params* params, const metrics_figures* figures,
                           metrics_line_fn line, void* context);

// The tooltip's lines, computed from the process's own records.
constexpr uint32_t metrics_tooltip_max = 14;
constexpr uint32_t metrics_tooltip_line_bytes = 160;
struct metrics_tooltip {
    uint32_t count;
    char text[metrics_tooltip_max][metrics_tooltip_line_bytes];
};
void metricswnd_tooltip_text(metrics_tooltip* out);

void metricswnd_draw(panel_record* record, uint32_t shown, uint32_t in_combat);
// Expands and draws the format; returns the length of the last line.
uint32_t metricswnd_format_line(panel_record* record);
void metricswnd_options_popup(panel_record* record);
