/*
 * Draws a small self-sizing window whose text comes from a user-editable format, with frame rate,
 * ping, tick rate and agent ticks filled in. Each draw repairs the settings, reads one set of
 * figures and expands the format, handing every finished line to a drawing callback. Hovering the
 * text builds a longer tooltip with clock, map, combat and memory facts. The settings are edited
 * in place in the panel's params, which the draw must have grown before the options pop-up uses
 * them.
 */
#include "ui/metrics_window.h"

#include <windows.h>
#include <math.h>
#include <psapi.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "imgui.h"

#include "base/appearance.h"
#include "base/heap.h"
#include "base/lang.h"
#include "base/msglog.h"
#include "base/text.h"
#include "combat/agent.h"
#include "combat/context.h"
#include "combat/stats.h"
#include "combat/worker.h"
#include "ext/deliver.h"
#include "game/gcall.h"
#include "host/clock.h"
#include "host/main_state.h"
#include "ui/panel.h"
#include "ui/widgets.h"

namespace {

constexpr const char* colour_grey = "A0A0A0";

struct line_buffer {
    char text[metrics_line_bytes];
    uint32_t length;
};

// vsnprintf returns the length the text would have had, so the sum is held at the last usable
// position. In a 16-byte buffer holding 10 characters, adding 9 stores 5 and gives 19, which
// becomes 15. Without that, the next call would write past the end and its remaining size would
// wrap.
void append(line_buffer* b, const char* format, ...) {
    if (b->length >= sizeof b->text - 1) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(b->text + b->length, sizeof b->text - b->length, format, args);
    va_end(args);
    if (n < 0) return;
    b->length += (uint32_t)n;
    if (b->length > sizeof b->text - 1) b->length = sizeof b->text - 1;
}

// A value text, inside colour markup when a colour is given.
void append_value(line_buffer* b, const char* colour, const char* value) {
    if (colour) append(b, "<c=#%s>%s</c>", colour, value);
    else append(b, "%s", value);
}

const char* tick_rate_colour(const metrics_window_params* params, const metrics_figures* f) {
    if (params->tick_plain || f->tick_rate == 0.0f) return NULL;
    if (f->tick_sample_stale) return colour_grey;
    if (f->tick_rate < 20.0f) return msglog_colour_red;
    if (f->tick_rate < 22.0f) return msglog_colour_yellow;
    return NULL;
}

// Drawn at the cursor without wrapping; the " " after it moves on to the next line even
// when the line is empty.
void draw_line(void*, const char* text) {
    ImVec2 at = ImGui::GetCursorPos();
    ui_draw_markup_text(text, 0);
    ImGui::SetCursorPos(at);
    ImGui::TextUnformatted(" ");
}

void add_line(metrics_tooltip* out, const char* format, ...) {
    if (out->count >= metrics_tooltip_max) return;
    va_list args;
    va_start(args, format);
    vsnprintf(out->text[out->count], metrics_tooltip_line_bytes, format, args);
    va_end(args);
    out->count++;
}

// Adds the three counters after the base; the one at the base itself is not included.
float kinds_sum(const float* counters, uint32_t base) {
    return stats_get(counters, base + 1) + stats_get(counters, base + 2) + stats_get(counters, base + 3);
}

}  // namespace

void metricswnd_read_figures(metrics_figures* out) {
    memset(out, 0, sizeof *out);
    out->frame_rate = gcall_framerate(4, 3);
    gcall_ping(&out->ping, &out->ping_reference);
    out->tick_rate = clock_tick_rate(&g_main);
    // Unsigned 32-bit subtraction stays right when the millisecond counter wraps: a sample at
    // 0xFFFFFF00 read at 0x00000100 is 512 ms old.
    uint32_t age = clock_ms_source() - (uint32_t)g_main.tick_sample_new_time;
    out->tick_sample_stale = age > metrics_tick_stale_ms ? 1 : 0;
    out->agent_ticks = g_worker_stats_agent.ticks_last_second;
}

// Scans the format two characters at a time. With rate 60 and ping 35, "@1 fps\n@2 ms" (a typed
// backslash and n) yields "60 fps", then "35 ms", and returns 5. The result is the length of the
// last line only, colour markup included. A null callback is allowed and leaves just that length.
uint32_t metricswnd_expand(const metrics_window_params* params, const metrics_figures* f, metrics_line_fn line,
                           void* context) {
    line_buffer b = {};
    char value[32];
    const char* format = params->format;
    // Bounded, so a format filling its whole array without a terminator is still read within it.
    size_t end = strnlen(format, metrics_format_bytes);
    for (size_t i = 0; i < end;) {
        char c = format[i], next = i + 1 < end ? format[i + 1] : 0;
        if (c == '@' && next == '1') {
            snprintf(value, sizeof value, "%u", f->frame_rate);
            append_value(&b, NULL, value);
        } else if (c == '@' && next == '2') {
            // The ping must be more than double its reference: with 40, a ping of 80 is plain and
            // 81 is red. A reference of 0 means there is nothing to compare with, so no colour.
            bool spike = !params->ping_plain && f->ping_reference && f->ping > 2 * f->ping_reference;
            snprintf(value, sizeof value, "%.0f", (double)f->ping);
            append_value(&b, spike ? msglog_colour_red : NULL, value);
        } else if (c == '@' && next == '3') {
            snprintf(value, sizeof value, "%.0f", (double)f->tick_rate);
            append_value(&b, tick_rate_colour(params, f), value);
        } else if (c == '@' && next == '4') {
            snprintf(value, sizeof value, "%u", f->agent_ticks);
            append_value(&b, f->agent_ticks ? NULL : msglog_colour_red, value);
        } else if (c == '\\' && next == 'n') {
            if (line) line(context, b.text);
            b.length = 0;
            // The terminator must be cleared as well as the length; otherwise an empty next line
            // would be delivered with the previous line's text.
            b.text[0] = 0;
        } else {
            // Anything else is copied singly, so an unknown pair such as "@9" appears as typed,
            // and a lone "@" at the end is kept.
            append(&b, "%c", c);
            i++;
            continue;
        }
        i += 2;
    }
    if (line) line(context, b.text);
    return b.length;
}

void metricswnd_tooltip_text(metrics_tooltip* out) {
    out->count = 0;
    char a[64], b[64];

    uint32_t server = clock_server_time(&g_main);
    // Seconds since midnight: a server time of 90061 leaves 3661, printed as 01:01:01. The skew's
    // sign is printed apart from its absolute value, so -5 gives "(-5s)".
    uint32_t of_day = server % 86400;
    int32_t skew = g_main.server_time_skew;
    add_line(out, "%02u:%02u:%02u (%s%ds)", of_day / 3600, of_day / 60 % 60, of_day % 60, skew < 0 ? "-" : "+",
             abs(skew));

    double running = 0.0;
    // An origin of 0 leaves the duration at zero. The difference is cut to 32 bits, so it starts
    // again from zero after about 49.7 days.
    if (g_main.tick_origin) running = (double)(uint32_t)(clock_ms_source() - (uint32_t)g_main.tick_origin) / 1000.0;
    fmt_duration(running, a, sizeof a, 1, 0, 0);
    add_line(out, "%s", a);

    // The final t is a literal suffix, not part of the conversion: 12345 prints as "12345t".
    add_line(out, "%lut", (unsigned long)clock_game_tick(&g_main));
    add_line(out, "%s: %u (%u:%xh)", ui_text(454), (uint32_t)g_main.map_id, (uint32_t)g_main.map_word1,
             (uint32_t)g_main.map_word2);
    if (g_main.map_level) add_line(out, "%s: %u", ui_text(455), g_main.map_level);

    // The self agent's sums since its record was made, and its stat block's.
    float own[6] = {}, block[6] = {};
    // With no self agent both arrays stay zero, so the six lines still appear, filled with zeros.
    agent_record* self = combat_self_agent(&g_combat);
    if (self) {
        const stat_block& s = self->stats;
        const float mine[6] = {self->distance_in_combat, self->distance_out_of_combat, self->seconds_in_combat,
                               self->seconds_out_of_combat, self->damage_dealt_total, self->damage_taken_total};
        const float theirs[6] = {s.distance_in_combat, s.distance_out_of_combat, s.seconds_in_combat,
                                 s.seconds_out_of_combat, kinds_sum(s.total, STAT_DAMAGE_OUT),
                                 kinds_sum(s.total, STAT_DAMAGE_IN)};
        memcpy(own, mine, sizeof own);
        memcpy(block, theirs, sizeof block);
    }
    static const uint16_t labels[6] = {725, 726, 727, 728, 776, 777};
    for (uint32_t k = 0; k < 6; k++) {
        // Rows 2 and 3 are times and go through the duration format. Rows 0 and 1 are distances,
        // without decimals and with a "u" suffix; the damage rows keep one decimal.
        if (k == 2 || k == 3) {
            fmt_duration(own[k], a, sizeof a, 0, 0, 1);
            fmt_duration(block[k], b, sizeof b, 0, 0, 1);
        } else {
            int32_t precision = k < 2 ? 0 : 1;
            fmt_number(own[k], a, sizeof a, 0, precision);
            fmt_number(block[k], b, sizeof b, 0, precision);
        }
        add_line(out, k < 2 ? "%s: %su (%su)" : "%s: %s (%s)", ui_text(labels[k]), a, b);
    }

    PROCESS_MEMORY_COUNTERS memory = {};
    // The call requires the structure's size to be set beforehand. If it fails, everything is
    // zeroed so that the line shows 0 instead of partial values.
    memory.cb = sizeof memory;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) memset(&memory, 0, sizeof memory);
    fmt_bytes((double)memory.PagefileUsage, a, sizeof a, 0);
    fmt_bytes((double)memory.WorkingSetSize, b, sizeof b, 0);
    add_line(out, "%s: %s (%s)", ui_text(723), a, b);
    fmt_bytes((double)heap_stats.bytes, a, sizeof a, 0);
    add_line(out, "%s: %s, %llu", ui_text(724), a, (unsigned long long)heap_stats.blocks);
    // Events an extension too far behind never got.
    uint64_t dropped = ext_deliveries_dropped();
    if (dropped) add_line(out, "%s: %llu", ui_text(730), (unsigned long long)dropped);
}

uint32_t metricswnd_format_line(panel_record* record) {
    // The draw grows the params before calling this, but another caller may not have, so a missing
    // or short blob gives 0 and draws nothing.
    if (!record || !record->params || record->params_size < metrics_window_params_bytes) return 0;
    metrics_figures figures;
    metricswnd_read_figures(&figures);
    return metricswnd_expand((const metrics_window_params*)record->params, &figures, draw_line, NULL);
}

void metricswnd_options_popup(panel_record* record) {
    if (!ImGui::BeginPopupContextWindow("###pconf")) return;
    metrics_window_params* params = (metrics_window_params*)record->params;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    char label[96];
    if (ImGui::BeginMenu(ui_text(691))) {
        ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(CCOL_MGREY));
        ImGui::TextUnformatted(ui_text(762));
        ImGui::PopStyleColor();
        ui_flag_checkbox(ui_text(888), &params->ping_plain, true);
        ui_flag_checkbox(ui_text(889), &params->tick_plain, true);
        snprintf(label, sizeof label, "%s###metricfmt", ui_text(891));
        ImGui::PushItemWidth(ui_font_scaled(10.0f));
        // Edits the live setting; since the pop-up runs before the text is drawn, a change can
        // show in the same frame. Padding and background are read before Begin and follow one
        // frame later.
        ImGui::InputText(label, params->format, sizeof params->format);
        ImGui::PopItemWidth();
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ui_text(890));
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu(ui_text(688))) {
        ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(CCOL_MGREY));
        ImGui::TextUnformatted(ui_text(763));
        ImGui::PopStyleColor();
        ui_flag_checkbox(ui_text(663), &params->background_hidden, true);
        snprintf(label, sizeof label, "%s x###metrpad", ui_text(662));
        ImGui::PushItemWidth(ui_font_scaled(5.0f));
        ImGui::InputFloat2(label, params->padding, "%.0f");
        ImGui::PopItemWidth();
        ImGui::EndMenu();
    }
    ui_placement_options(record);
    ImGui::PopStyleVar();
    ImGui::EndPopup();
}

void metricswnd_draw(panel_record* record, uint32_t, uint32_t) {
    if (!record || !record->visible) return;
    metrics_window_params* params = (metrics_window_params*)panel_params_grow(record, metrics_window_params_bytes);
    // An empty format, whether from a new blob or cleared by the user, is replaced by the default,
    // so the window has text to hover.
    if (!params->format[0]) snprintf(params->format, sizeof params->format, "%s", metrics_format_default);
    params->format[sizeof params->format - 1] = 0;
    params->padding[0] = roundf(params->padding[0]);
    params->padding[1] = roundf(params->padding[1]);
    int vars = 0, colours = 0;
    // Zero in both directions means the theme's own padding. If just one is nonzero, both are
    // applied, so 0 and 5 removes the horizontal padding. Begin reads this style, so it must be
    // pushed first.
    if (params->padding[0] != 0.0f || params->padding[1] != 0.0f) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(params->padding[0], params->padding[1]));
        vars++;
    }
    if (params->background_hidden) {
        ImGui::PushStyleColor(ImGuiCol_WindowBg, ui_palette(CCOL_TRANSPARENT));
        colours++;
    }

    panel_set_title(record, ui_text(450));
    bool open = true;
    int flags = panel_window_flags(record) | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize;
    if (ImGui::Begin(record->title, &open, flags)) {
        panel_store_rect(record);
        ui_apply_placement(record);
        metricswnd_options_popup(record);
        // The group turns all lines into one item, so the hover test below covers the whole text
        // and not just the last line drawn.
        ImGui::BeginGroup();
        metricswnd_format_line(record);
        ImGui::EndGroup();
        if (ImGui::IsItemHovered()) {
            metrics_tooltip tooltip;
            metricswnd_tooltip_text(&tooltip);
            ImGui::BeginTooltip();
            for (uint32_t k = 0; k < tooltip.count; k++) ImGui::TextUnformatted(tooltip.text[k]);
            ImGui::EndTooltip();
        }
    }
    ImGui::End();
    // Pops what was counted, not what the settings say now: the pop-up may have switched the
    // background or padding since the pushes, and testing them again would unbalance ImGui's style
    // stacks.
    if (colours) ImGui::PopStyleColor(colours);
    if (vars) ImGui::PopStyleVar(vars);
    if (!open) record->visible = 0;
}
