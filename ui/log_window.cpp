/*
 * Draws two windows on the render thread: a channel viewer with filter, line count and category
 * boxes, and a shorter list of recent error entries. Each frame settles the saved settings, draws
 * the controls, then takes the message log's lock just long enough to pick entries and copy their
 * text; drawing works from the copy. Ring entry pointers must not be used after the unlock. The
 * settings live in the panel's params, while hover, filter and channel names live in its state.
 */
#include "ui/log_window.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "imgui.h"

#include "base/appearance.h"
#include "base/lang.h"
#include "base/msglog.h"
#include "base/ring.h"
#include "host/main_state.h"
#include "ui/panel.h"
#include "ui/widgets.h"

namespace {

constexpr uint64_t no_channel = 255;

// Byte offset in the params of each category's hide byte; 0: never hidden.
constexpr uint8_t hide_offsets[12] = {
    0,
    offsetof(log_window_params, hide_statechange),
    offsetof(log_window_params, hide_activation),
    offsetof(log_window_params, hide_buffremove),
    offsetof(log_window_params, hide_buffapply),
    offsetof(log_window_params, hide_buffdamage),
    offsetof(log_window_params, hide_category6),
    offsetof(log_window_params, hide_strikedamage),
    offsetof(log_window_params, hide_category8),
    offsetof(log_window_params, hide_defiance),
    offsetof(log_window_params, hide_activation),
    offsetof(log_window_params, hide_crowdcontrol),
};

// The event boxes of the combat channels, in their order on screen.
struct category_box {
    uint16_t label;
    uint8_t log_window_params::*hidden;
};
const category_box category_boxes[] = {
    {427, &log_window_params::hide_statechange}, {428, &log_window_params::hide_activation},
    {429, &log_window_params::hide_buffremove},  {430, &log_window_params::hide_buffapply},
    {431, &log_window_params::hide_buffdamage},  {433, &log_window_params::hide_strikedamage},
    {437, &log_window_params::hide_defiance},    {439, &log_window_params::hide_crowdcontrol},
};

// ImGui edits a bool, so the flag goes through a local copy. It is written back only on a click,
// so a change made elsewhere between clicks is not overwritten by the drawing.
void u32_checkbox(const char* label, volatile uint32_t* flag) {
    bool on = *flag != 0;
    if (ImGui::Checkbox(label, &on)) *flag = on ? 1 : 0;
}

// Applies to the next window begun, so it has to run before Begin. The minimum follows the font
// size; the maximum is in plain pixels.
void size_constraints() {
    ImGui::SetNextWindowSizeConstraints(ImVec2(ui_font_scaled(38.0f), ui_font_scaled(9.5f)), ImVec2(2000, 2000));
}

// Time text in light grey, then the text with its markup on the same line.
void draw_entry(const char* time_text, const char* text) {
    ui_text_coloured(CCOL_LGREY, time_text);
    ImGui::SameLine();
    ui_draw_markup_text(text, 1);
}

// Entries copied out of the rings under the message log's lock, so that drawing (up to
// 2 040 wrapped lines) runs without it: writers on other threads never wait for a frame.
// Render thread only; the storage is kept from frame to frame.
struct copied_lines {
    std::vector<char> texts;          // each entry's time text and text, NUL-terminated
    std::vector<uint32_t> starts;     // offset of each entry's time text, drawing order
};

// Stores an offset, not a pointer, because a later insert may move the whole buffer. With time
// text "12:00" and text "hit" in an empty buffer, the start is 0, the text begins at 6 and the
// next entry starts at 10. strnlen keeps the read inside each array.
void copy_entry(copied_lines* out, const msglog_entry* e) {
    out->starts.push_back((uint32_t)out->texts.size());
    size_t t = strnlen(e->time_text, sizeof e->time_text), n = strnlen(e->text, sizeof e->text);
    out->texts.insert(out->texts.end(), e->time_text, e->time_text + t);
    out->texts.push_back(0);
    out->texts.insert(out->texts.end(), e->text, e->text + n);
    out->texts.push_back(0);
}

void draw_copied(const copied_lines& lines) {
    for (uint32_t start : lines.starts) {
        const char* time_text = lines.texts.data() + start;
        draw_entry(time_text, time_text + strlen(time_text) + 1);
    }
}

void top_row(log_window_params* params, log_window_state* state) {
    char label[96];
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    snprintf(label, sizeof label, "%s###loglines", ui_text(422));
    ImGui::PushItemWidth(ui_font_scaled(5.0f));
    // Steps of 0 leave out the plus and minus buttons. The typed number can be negative or huge
    // here; logwnd_draw settles it again right after this row, before it is used as a limit.
    ImGui::InputInt(label, &params->lines, 0, 0);
    ImGui::PopItemWidth();
    ImGui::SameLine();
    ImGui::TextUnformatted(" ");
    ImGui::SameLine();
    snprintf(label, sizeof label, "%s###logfilter", ui_text(398));
    ImGui::PushItemWidth(ui_font_scaled(10.0f));
    ImGui::InputText(label, state->filter, sizeof state->filter);
    ImGui::PopItemWidth();
    ImGui::SameLine();
    ImGui::TextUnformatted(" ");
    ImGui::SameLine();
    // The setting is stored inverted, so a zeroed blob scrolls by default; the box shows the
    // positive sense.
    bool auto_scroll = params->no_auto_scroll == 0;
    if (ImGui::Checkbox(ui_text(438), &auto_scroll)) params->no_auto_scroll = auto_scroll ? 0 : 1;
    ImGui::SameLine();
    ImGui::TextUnformatted(" ");
    ImGui::SameLine();
    u32_checkbox(ui_text(423), &g_main.log_suppressed);
    ImGui::SameLine();
    ImGui::TextUnformatted(" ");
    ImGui::SameLine();
    u32_checkbox(ui_text(830), &msglog_get()->mirror);
    ImGui::PopStyleVar();
}

void channel_column(log_window_params* params, log_window_state* state) {
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    ImGui::TextUnformatted(ui_text(418));
    uint32_t shown = logwnd_shown_channel(params, state);
    bool any_hover = false;
    ImGui::Indent(7.0f);
    for (uint32_t c = 0; c < log_window_channels; c++) {
        const char* name = state->channel_names[c];
        if (!name) continue;
        // The colour is chosen before the name is drawn, so it uses the hover found earlier,
        // normally in the previous frame. The hovered flag is tested too because 0 is a valid
        // channel number.
        uint32_t colour = state->hovered && state->hovered_channel == c ? CCOL_WHITE
                          : shown == c                                  ? CCOL_LWHITE
                                                                        : CCOL_LGREY;
        ui_text_coloured(colour, name);
        if (ImGui::IsItemHovered()) {
            state->hovered_channel = c;
            state->hovered = 1;
            any_hover = true;
        }
        if (ImGui::IsItemClicked()) params->channel = (uint8_t)c;
    }
    ImGui::Unindent(7.0f);
    // Without this reset the last name touched would stay white after the mouse left the column.
    if (!any_hover) {
        state->hovered_channel = no_channel;
        state->hovered = 0;
    }
    // The channel is worked out again so that a click in the loop above shows or removes the boxes
    // in this same frame. The boxes appear for channels 0 to 2 only, but the hide bytes are
    // applied to whichever channel is drawn.
    if (logwnd_shown_channel(params, state) < 3) {
        ImGui::TextUnformatted(ui_text(426));
        float indent = ui_font_scaled(0.2f);
        ImGui::Indent(indent);
        for (const category_box& box : category_boxes) ui_flag_checkbox(ui_text(box.label), &(params->*box.hidden), true);
        ImGui::Unindent(indent);
    }
    ImGui::PopStyleVar();
}

void messages_column(log_window_params* params, log_window_state* state) {
    ImGui::BeginChild("###logmessages");
    message_log* log = msglog_get();
    // Has room for the largest settled line count, 2048. logwnd_collect does not know this size,
    // so the count must have passed through logwnd_settle_params first.
    static msglog_entry* taken[log_window_lines_limit];   // render thread only
    static copied_lines lines;
    lines.texts.clear();
    lines.starts.clear();
    msglog_lock(log);
    uint32_t count = logwnd_collect(log, logwnd_shown_channel(params, state), (uint32_t)params->lines,
                                    state->filter, params, taken);
    // The collected entries are newest first; walking them backwards puts the oldest at the top
    // and the newest at the bottom. Counting k down to 1 and using k - 1 avoids unsigned wrap when
    // nothing was taken.
    for (uint32_t k = count; k > 0; k--) copy_entry(&lines, taken[k - 1]);
    msglog_unlock(log);
    draw_copied(lines);
    // Follows new lines only while the view is already at the bottom, so a user who scrolls up to
    // read is not pulled back down.
    if (!params->no_auto_scroll && ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);
    ImGui::EndChild();
}

}  // namespace

// Keeps the count positive, which makes its later cast to unsigned valid, and within the array
// used by messages_column. 2048 stays as it is, while 2049 becomes 2040.
void logwnd_settle_params(log_window_params* params) {
    if (params->lines <= 0) params->lines = log_window_lines_default;
    else if (params->lines > log_window_lines_limit) params->lines = log_window_lines_capped;
}

// The saved choice is left untouched when its channel has no name. A saved channel 9 therefore
// shows channel 0 until 9 is named, then comes back by itself.
uint32_t logwnd_shown_channel(const log_window_params* params, const log_window_state* state) {
    uint32_t c = params->channel;
    return c < log_window_channels && state->channel_names[c] ? c : 0;
}

uint32_t logwnd_kind_hidden(const log_window_params* params, uint32_t kind) {
    // The table has one byte per entry, so its sizeof is also its number of kinds. Larger kinds,
    // 65535 among them, stop here and count as visible.
    if (!params || kind >= sizeof hide_offsets || !hide_offsets[kind]) return 0;
    return ((const uint8_t*)params)[hide_offsets[kind]] ? 1 : 0;
}

uint32_t logwnd_collect(message_log* log, uint32_t channel, uint32_t lines, const char* filter,
                        const log_window_params* params, msglog_entry** out) {
    if (!log || !log->rings || channel >= msglog_ring_count || !out) return 0;
    slot_ring* ring = log->rings[channel];
    bool filtered = filter && filter[0];
    uint32_t count = 0;
    msglog_entry* start = (msglog_entry*)ring_step_back(ring, NULL, NULL);
    for (msglog_entry* e = start; e && count < lines; e = (msglog_entry*)ring_step_back(ring, e, start)) {
        if (!e->text[0]) break;
        if (filtered && !strstr(e->text, filter)) continue;
        if (logwnd_kind_hidden(params, e->kind)) continue;
        out[count++] = e;
    }
    return count;
}

void logwnd_draw(panel_record* record, uint32_t, uint32_t) {
    if (!record || !record->visible) return;
    log_window_params* params = (log_window_params*)panel_params_grow(record, log_window_params_bytes);
    log_window_state* state = (log_window_state*)panel_state_grow(record, log_window_state_bytes);
    // Settled once for what was loaded or zeroed, so the input field shows a usable number, and
    // once more after top_row for what was just typed.
    logwnd_settle_params(params);

    size_constraints();
    snprintf(record->title, panel_text_bytes, "%s###%s", ui_text(390), record->name);
    bool open = true;
    int flags = panel_window_flags(record) | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                ImGuiWindowFlags_NoCollapse;
    if (ImGui::Begin(record->title, &open, flags)) {
        panel_store_rect(record);
        top_row(params, state);
        logwnd_settle_params(params);
        if (ImGui::BeginTable("###tblogmain", 2)) {
            ImGui::TableSetupColumn("###collogopts", ImGuiTableColumnFlags_WidthFixed);
            ImGui::TableSetupColumn("###collogmsgs", ImGuiTableColumnFlags_WidthStretch);
            ImGui::TableNextRow();
            ImGui::TableSetColumnIndex(0);
            channel_column(params, state);
            ImGui::TableSetColumnIndex(1);
            messages_column(params, state);
            ImGui::EndTable();
        }
    }
    // End is needed even when Begin returned false. The close button's result is applied after it,
    // so the frame is completed before the panel is hidden.
    ImGui::End();
    if (!open) record->visible = 0;
}

void logwnd_hookerr_draw(panel_record* record, uint32_t, uint32_t) {
    if (!record || !record->visible) return;
    uint8_t* show_old = panel_state_grow(record, 1);

    snprintf(record->title, panel_text_bytes, "%s###%s", "zeqfal", "hookerr");
    size_constraints();
    bool open = true;
    if (ImGui::Begin(record->title, &open, panel_window_flags(record))) {
        if (ImGui::BeginPopupContextWindow("###pconf")) {
            ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
            bool on = *show_old != 0;
            if (ImGui::Checkbox("show old messages", &on)) *show_old = on ? 1 : 0;
            ImGui::PopStyleVar();
            ImGui::EndPopup();
        }
        message_log* log = msglog_get();
        // The ring is indexed directly below, so the missing-rings case has to be caught here;
        // logwnd_collect does its own check for the other window.
        if (log->rings) {
            static copied_lines lines;
            lines.texts.clear();
            lines.starts.clear();
            msglog_lock(log);
            slot_ring* ring = log->rings[msglog_channel_errors];
            msglog_entry* start = (msglog_entry*)ring_step_back(ring, NULL, NULL);
            uint32_t walked = 0;
            // Every visited entry counts towards the limit, shown or not: if 30 of the latest 100
            // have a nonzero kind, 30 lines appear unless old messages are on. Entries are copied
            // in walking order, so this window has the newest at the top.
            for (msglog_entry* e = start; e && walked < hookerr_lines;
                 e = (msglog_entry*)ring_step_back(ring, e, start), walked++) {
                if (!e->text[0]) break;
                if (*show_old || e->kind != 0) copy_entry(&lines, e);
            }
            msglog_unlock(log);
            draw_copied(lines);
        }
    }
    ImGui::End();
    if (!open) record->visible = 0;
}
