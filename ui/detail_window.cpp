/*
 * Draws one agent's Detail window: a row of mode buttons, the Summary column on the left, and on
 * the right a graph above one of four lists. detail_window_draw is the entry point; it prepares
 * the text buffers and the title, opens the ImGui window and draws those parts from the panel's
 * detail_state while holding the agent's lock. The Summary is built in two passes,
 * detail_summary_lines turning figures into plain rows without touching ImGui and
 * detail_summary_rows drawing them with their tooltips. A click on a mode button changes the state
 * at once and, where it switches direction or side, queues a recompute on the metrics thread.
 * Mouse selection on the graph and the options popup are handled after the lock is released, since
 * both may take it themselves.
 */
#include "ui/detail_window.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "imgui.h"
#include "imgui_internal.h"

#include "base/appearance.h"
#include "base/heap.h"
#include "base/lang.h"
#include "base/pool.h"
#include "base/text.h"
#include "combat/agent.h"
#include "combat/agent_fields.h"
#include "combat/context.h"
#include "combat/intake.h"
#include "host/main_state.h"
#include "ui/detail_stats.h"
#include "ui/detail_summary.h"
#include "ui/detail_tables.h"
#include "ui/panel.h"
#include "ui/widgets.h"

namespace {

// While g_main.colours_lists is null, each index gives the style's text colour, so callers need no
// test of their own. The index itself is not range-checked and must be one of the CCOL_LISTS
// constants.
ImVec4 lists_colour(uint32_t index)
{
    if (g_main.colours_lists) return g_main.colours_lists[index];
    return ImGui::GetStyleColorVec4(ImGuiCol_Text);
}

// Works on a copy, so a style entry passed in keeps its own alpha. The factor scales the alpha
// already there: 0.8 with factor 0.5 gives 0.4.
ImVec4 with_alpha(ImVec4 c, float factor)
{
    c.w *= factor;
    return c;
}

// The link must hold in both directions: the state names an agent and that agent names this panel
// as its own. A state that still points to an agent now tied to another panel fails here, so its
// figures are not drawn. The null test has to stay first, as the last test reads through the
// pointer.
bool agent_shown(const detail_state* s, panel_record* record)
{
    return s->agent && s->agent != g_combat.sentinel && s->agent->detail_panel == record;
}

// The computation runs from the metrics queue rather than in this frame, so drawing does not wait
// for it.
void queue_recompute(panel_record* record)
{
    panel_queue_metrics(detail_compute_apc, record);
}

// The time a range is measured from: the view's oldest event, else its start (the view
// itself is already narrowed to the range, so its start would always read 0).
uint64_t view_origin(const view_summary& view)
{
    uint64_t origin = view.start_ms;
    if (!view.events) return origin;
    // The lock covers both the first iterator step and the read through the returned slot, because
    // the slot belongs to the pool. An empty pool leaves origin at start_ms, as a missing one
    // does. Taking the first slot as the oldest event relies on the pool yielding its entries in
    // time order.
    pool_lock(view.events);
    pool_iterator it;
    if (void* slot = pool_iter_first(view.events, &it)) origin = ((queued_event*)slot)->ev.time;
    pool_unlock(view.events);
    return origin;
}

void seconds_text(uint64_t ms, char* out, uint32_t size)
{
    fmt_duration((double)ms / 1000, out, size, 0, 0, 0);
}

}  // namespace

// ---- title ----

uint32_t detail_title_text(panel_record* record, char* out, uint32_t size)
{
    detail_state* s = detail_state_of(record);
    if (!s || !size) return 0;
    // The name stays "0" unless the agent points back to this panel; a null agent name then
    // becomes an empty string.
    char name[160] = "0";
    char suffix[256] = "";
    agent_record* agent = s->agent;
    if (agent && agent->detail_panel == record) {
        char kind[48] = "";
        // Agents that are not players get their species id after the name, so a gadget with id 123
        // reads "name (123 gadget)".
        if (agent->kind != agent_kind_player)
            snprintf(kind, sizeof kind, " (%lu%s)", (unsigned long)agent_species_id(agent),
                     agent->kind == agent_kind_gadget ? " gadget" : "");
        snprintf(name, sizeof name, "%s%s", agent->name ? agent->name : "", kind);
    }
    if (agent && agent->squad_member) {
        // n is the write offset in suffix. It stays 0 when neither the fight span nor an exclusion
        // is in force, and otherwise makes the time part below follow the first bracket instead of
        // overwriting it.
        int n = 0;
        if (s->fight_span)
            n = snprintf(suffix, sizeof suffix, " (%s%s%s)", ui_text(1160), s->exclude_mask ? " " : "",
                         s->exclude_mask ? ui_text(751) : "");
        else if (s->exclude_mask)
            n = snprintf(suffix, sizeof suffix, " (%s)", ui_text(751));
        view_summary view = {};
        agent_summary_fill(agent, &view, s->fight_span);
        // The two modes keep their range in different places: with fight_span the bounds are
        // global in g_combat and the filled view tells whether they apply, otherwise they are the
        // agent's own overrides, where an end of 0 means no range.
        bool range = s->fight_span ? view.time_override != 0 : agent->view_end_override != 0;
        char a[64], b[64];
        if (range) {
            uint64_t start = s->fight_span ? g_combat.history_view_start : agent->view_start_override;
            uint64_t end = s->fight_span ? g_combat.history_view_end : agent->view_end_override;
            uint64_t origin = view_origin(view);
            // The times are unsigned, so a bound before the origin would wrap to a huge number; it
            // is shown as 0 instead. With origin 5000, start 7000 and end 12000, the title gives 2
            // and 7 seconds.
            seconds_text(start > origin ? start - origin : 0, a, sizeof a);
            seconds_text(end > origin ? end - origin : 0, b, sizeof b);
            snprintf(suffix + n, sizeof suffix - n, " (%s: %s - %s)", ui_text(955), a, b);
        } else {
            seconds_text(view.end_ms > view.start_ms ? view.end_ms - view.start_ms : 0, a, sizeof a);
            snprintf(suffix + n, sizeof suffix - n, " (%s: %s)", ui_text(613), a);
        }
    }
    // ImGui takes a window's identity from the part starting at "###", so the visible text may
    // change from frame to frame while the window keeps its position and size. The instance number
    // keeps panels with the same name apart.
    int n = snprintf(out, size, "%s%s###%s%u", name, suffix, record->name ? record->name : "detail", s->instance);
    // snprintf returns the length the full text would have had, so a cut text is reported as size
    // - 1, the characters really in the buffer. With size 10 and 25 characters wanted the result
    // is 9; an error gives 0.
    return n < 0 ? 0 : (uint32_t)n < size ? (uint32_t)n : size - 1;
}

// ---- mode buttons ----

const detail_mode_button detail_mode_buttons[detail_mode_button_count] = {
    {1028, 678, 0, 0, -1, -1, 0},  {1029, 689, 0, 1, -1, -1, 0}, {1162, 1161, 3, 0, -1, -1, 0},
    {1030, 679, 1, 0, -1, -1, 0},  {1031, 680, 2, 0, -1, -1, 0}, {1019, 904, -1, -1, 0, -1, 1},
    {1018, 670, -1, -1, 1, -1, 0}, {1032, 953, -1, -1, -1, 0, 1}, {676, 954, -1, -1, -1, 1, 0},
};

// A button is lit when each field it would set already has that value; -1 marks a field it leaves
// alone. The first button wants tab 0 and buffs 0, while the sixth wants incoming 0 whatever the
// tab, so one button of the tab group, one of the direction pair and one of the side pair can be
// lit together.
uint32_t detail_mode_active(const detail_state* s, uint32_t index)
{
    if (index >= detail_mode_button_count) return 0;
    const detail_mode_button& b = detail_mode_buttons[index];
    if (b.tab >= 0 && s->tab != b.tab) return 0;
    // The tab-3 view draws the distribution whatever buffs holds.
    if (b.buffs >= 0 && b.tab != 3 && s->buffs != b.buffs) return 0;
    if (b.incoming >= 0 && s->incoming != b.incoming) return 0;
    if (b.friendly >= 0 && s->friendly != b.friendly) return 0;
    return 1;
}

uint32_t detail_mode_apply(detail_state* s, uint32_t index)
{
    if (index >= detail_mode_button_count) return 0;
    const detail_mode_button& b = detail_mode_buttons[index];
    if (b.tab >= 0) s->tab = (uint8_t)b.tab;
    if (b.buffs >= 0) s->buffs = (uint8_t)b.buffs;
    if (b.incoming >= 0) s->incoming = (uint8_t)b.incoming;
    if (b.friendly >= 0) s->friendly = (uint8_t)b.friendly;
    // Non-zero tells the caller that the figures must be computed again. Tab and buffs merely
    // choose among lists already held in the state, so buttons that set just those return 0. The
    // result depends on the button, not on whether a value really changed.
    return b.incoming >= 0 || b.friendly >= 0;
}

static void draw_mode_buttons(panel_record* record, detail_state* s)
{
    ImGuiStyle& style = ImGui::GetStyle();
    ImVec2 start = ImGui::GetCursorPos();
    float free = ImGui::GetContentRegionAvail().x;
    // The row is right-aligned with the width measured in the previous frame, as its own width is
    // known only after it is drawn. While header_width is still 0 the row starts at the right
    // edge, and the next frame puts it in place.
    ImGui::SetCursorPos(ImVec2(start.x + free - s->header_width,
                               start.y - ImGui::GetFontSize() - style.FramePadding.y - style.WindowPadding.y));
    bool clip = s->header_width > 0;
    // The row lies above the content area, where the window's own clip rectangle would cut it off.
    // Passing false replaces that rectangle instead of intersecting with it. The flag is kept in
    // clip because header_width changes before the matching pop.
    if (clip) ImGui::PushClipRect(ImVec2(-100000, -100000), ImVec2(100000, 100000), false);
    ImGui::PushStyleColor(ImGuiCol_Button, with_alpha(style.Colors[ImGuiCol_Button], 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ui_font_scaled(0.3f), 0));
    float gap = ImGui::GetStyle().FramePadding.x;
    ImGui::BeginGroup();
    for (uint32_t i = 0; i < detail_mode_button_count; i++) {
        const detail_mode_button& b = detail_mode_buttons[i];
        if (i) ImGui::SameLine(0, b.wide_gap_before ? 3 * gap : gap);
        char label[64];
        snprintf(label, sizeof label, "%s###mode%u", ui_text(b.label), i);
        ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(detail_mode_active(s, i) ? CCOL_WHITE : CCOL_LGREY));
        bool pressed = ImGui::Button(label);
        ImGui::PopStyleColor();
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ui_text(b.tooltip));
        // The mode changes in the middle of the row, so buttons drawn after the pressed one
        // already show the new state in this frame, while those before it follow in the next.
        if (pressed && detail_mode_apply(s, i)) queue_recompute(record);
    }
    // The empty item widens the group, so the width measured below includes it and the last button
    // stays that far from the right edge.
    ImGui::SameLine(0, 0);
    ImGui::Dummy(ImVec2(ui_font_scaled(2), 1));
    ImGui::EndGroup();
    s->header_width = ImGui::GetItemRectSize().x;
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    if (clip) ImGui::PopClipRect();
    // Putting the cursor back lets the content below start as if the row had not been drawn.
    ImGui::SetCursorPos(start);
}

// ---- Summary column ----

uint32_t detail_summary_lines(const detail_state* s, uint32_t map_is_ordinary, detail_summary_line* out,
                              uint32_t capacity)
{
    // Minion figures exist for the outgoing direction alone; with incoming shown, this zeroed
    // block lets the same code read 0 for each of them.
    static const direction_block no_minions = {};
    const detail_summary& sum = s->summary;
    // Spans below one second count as one second, which keeps the divisions by secs further down
    // from dividing by zero.
    float secs = fmaxf(sum.span_seconds, 1);
    bool outgoing = !s->incoming;
    const direction_block& B = outgoing ? sum.outgoing : sum.incoming;
    const direction_block& M = outgoing ? sum.minion_out : no_minions;
    uint32_t n = 0;
    uint8_t pending = 0;
    // Starts a row and hands it the spacing collected in pending, which is then cleared so that it
    // applies to one row. Once capacity is reached it returns null, and the helpers and direct
    // writes below test for that, so surplus rows are dropped without writing past the array.
    auto add = [&](uint16_t label, uint8_t tip, float shown) -> detail_summary_line* {
        if (n >= capacity) return nullptr;
        detail_summary_line* l = &out[n++];
        *l = {};
        l->label = label;
        l->tip = tip;
        l->spacing_before = pending;
        l->zero = shown == 0.0f;
        pending = 0;
        return l;
    };
    auto number = [&](detail_summary_line* l, float v) {
        if (l) fmt_number(v, l->value, sizeof l->value, 0, 1);
    };
    auto format = [&](detail_summary_line* l, const char* f, float v) {
        if (l) snprintf(l->value, sizeof l->value, f, (double)v);
    };
    auto stat = [&](detail_summary_line* l, float a, float b, float c, float d) {
        if (!l) return;
        l->a = a, l->b = b, l->c = c, l->d = d;
    };
    // The tooltip reads a percentage of its base: a count becomes its share first.
    auto count_stat = [&](detail_summary_line* l, float count, float base, float mcount, float mbase) {
        // With 50 interrupts in 200 hits this stores 25 and base 200, from which the tooltip gets
        // back 50 / 200 (25%). The divisor is at least 1, so a base of 0 does not divide by zero.
        stat(l, count / fmaxf(base, 1) * 100, base, mcount / fmaxf(mbase, 1) * 100, mbase);
    };

    // Both damage rows appear whichever direction is shown. The tooltip's total is rebuilt from
    // the rate: 1200 per second over 60 seconds gives 72000. The stored block pointer refers into
    // the state's summary, so the rows must be used before that summary changes.
    detail_summary_line* l = add(342, detail_tip_dps, sum.outgoing.dps);
    number(l, sum.outgoing.dps);
    if (l) l->a = sum.outgoing.dps * secs, l->b = secs, l->block = &sum.outgoing;
    l = add(344, detail_tip_dps, sum.incoming.dps);
    number(l, sum.incoming.dps);
    if (l) l->a = sum.incoming.dps * secs, l->b = secs, l->block = &sum.incoming;
    if (outgoing) {
        float uptime = fminf(sum.channel_pct, 100);
        l = add(378, detail_tip_stat, uptime);
        format(l, "%.2f%%", uptime);
        stat(l, uptime, secs, 0, 0);
        l = add(831, detail_tip_dodge, sum.dodge_pct);
        format(l, "%.2f%%", sum.dodge_pct);
        if (l) l->a = sum.dodge_pct, l->b = secs, l->c = sum.dodge_count;
        pending = 1;
        l = add(368, detail_tip_cancel_count, sum.cancel_count);
        format(l, "%.0f", sum.cancel_count);
        if (l) l->list = sum.cancel_list;
        // Milliseconds become a share of the span: 3000 ms cancelled in 60 seconds gives 5%. Both
        // cancel rows carry the same list, and their tooltips differ in how they sort it.
        float cancelled = sum.cancel_ms / 1000 / secs * 100;
        l = add(351, detail_tip_cancel_time, cancelled);
        format(l, "%.2f%%", cancelled);
        if (l) l->list = sum.cancel_list;
    }
    pending = (uint8_t)(pending + 1);
    // Pairs a text id with a pointer to member, so one table serves either direction and reads the
    // same field from the minion block for the tooltip.
    struct pct_row {
        uint16_t label;
        float direction_block::*field;
    };
    static const pct_row percents[] = {
        {346, &direction_block::crit},    {357, &direction_block::glance},  {379, &direction_block::reduced},
        {347, &direction_block::over90},  {348, &direction_block::under50}, {349, &direction_block::moving},
        {350, &direction_block::flanking},
    };
    for (const pct_row& r : percents) {
        l = add(r.label, detail_tip_stat, B.*r.field);
        format(l, "%.2f%%", B.*r.field);
        stat(l, B.*r.field, B.hits, M.*r.field, M.hits);
    }
    // Keeps the total damage and the percentage apart, and the tooltip multiplies them: 72000 at
    // 25% shows 18000 of 72000.
    l = add(382, detail_tip_vs_down, B.vs_downed);
    format(l, "%.2f%%", B.vs_downed);
    if (l) l->a = B.dps * secs, l->b = B.vs_downed;
    static const pct_row counts[] = {
        {359, &direction_block::interrupts}, {360, &direction_block::misses}, {371, &direction_block::blocks},
        {372, &direction_block::absorbs},    {358, &direction_block::evades}, {383, &direction_block::zeroes},
    };
    for (const pct_row& r : counts) {
        l = add(r.label, detail_tip_stat, B.*r.field);
        format(l, "%.0f", B.*r.field);
        count_stat(l, B.*r.field, B.hits, M.*r.field, M.hits);
    }
    // These counts are taken as including the minions' share, so the tooltip's first line gets the
    // difference. With 10 kills, 3 of them by minions, it receives 70% of 10 for the agent and
    // 100% of 3 for the minions.
    if (outgoing && !map_is_ordinary) {
        l = add(380, detail_tip_stat, B.kills);
        format(l, "%.0f", B.kills);
        count_stat(l, B.kills - M.kills, B.kills, M.kills, M.kills);
        l = add(381, detail_tip_stat, B.downs);
        format(l, "%.0f", B.downs);
        count_stat(l, B.downs - M.downs, B.downs, M.downs, M.downs);
    }
    pending = 2;
    // These rows read both direction blocks directly, so they are the same in either view.
    // Cleanses and strips of one direction share a list, and kind tells the tooltip which entries
    // to pick from it.
    struct removal_row {
        uint16_t label;
        float value;
        slot_pool* list;
        uint8_t kind;
    } removals[] = {
        {355, sum.outgoing.cleanses, sum.outgoing.removals, 0}, {365, sum.incoming.cleanses, sum.incoming.removals, 0},
        {373, sum.cleanse_self, sum.cleanse_self_list, 1},      {356, sum.outgoing.strips, sum.outgoing.removals, 1},
        {366, sum.incoming.strips, sum.incoming.removals, 1},
    };
    for (const removal_row& r : removals) {
        l = add(r.label, detail_tip_removal, r.value);
        format(l, "%.0f", r.value);
        if (l) l->list = r.list, l->kind = r.kind;
    }
    if (outgoing) {
        pending = 1;
        float down = sum.down_ms / 1000 / secs * 100;
        l = add(367, detail_tip_stat, down);
        format(l, "%.2f%%", down);
        stat(l, down, secs, 0, 0);
    }
    return n;
}

// Must run between BeginTooltip and EndTooltip. The meaning of a to d depends on tip, as set by
// detail_summary_lines, so a change to a row there has to be matched in its case here.
static void summary_tooltip(const detail_state* s, const detail_summary_line& l)
{
    char a[64], b[64], text[160];
    switch (l.tip) {
    case detail_tip_dps: detail_dps_tooltip(l.a, l.b, l.block); break;
    case detail_tip_stat: detail_stat_tooltip(s->agent, l.a, l.b, l.c, l.d); break;
    case detail_tip_dodge: {
        // The percentage is turned back into time on the rounded span: 12.5% of 80 seconds shows
        // "10 / 80", with the number of dodges on the line below.
        float secs = roundf(l.b);
        snprintf(text, sizeof text, "%.0f / %u", (double)(secs * l.a / 100), (uint32_t)secs);
        ImGui::TextUnformatted(text);
        snprintf(text, sizeof text, "%.0f %s", (double)l.c, ui_text(361));
        ui_text_in(lists_colour(CCOL_LISTS_INDEX_HOSTILE), text);
        break;
    }
    case detail_tip_cancel_count: detail_cancel_tooltip(l.list, cancel_cmp_count, 1); break;
    case detail_tip_cancel_time: detail_cancel_tooltip(l.list, cancel_cmp_time, 0); break;
    case detail_tip_vs_down:
        fmt_number(l.a * l.b / 100, a, sizeof a, 0, 1);
        fmt_number(l.a, b, sizeof b, 0, 1);
        snprintf(text, sizeof text, "%s / %s", a, b);
        ImGui::TextUnformatted(text);
        break;
    case detail_tip_removal: detail_removal_tooltip(l.list, l.kind); break;
    }
}

void detail_summary_rows(panel_record* record)
{
    detail_state* s = detail_state_of(record);
    if (!s) return;
    detail_summary_line lines[detail_summary_line_max];
    uint32_t n = detail_summary_lines(s, g_combat.map_is_ordinary, lines, detail_summary_line_max);
    for (uint32_t i = 0; i < n; i++) {
        for (uint32_t k = 0; k < lines[i].spacing_before; k++) ImGui::Spacing();
        detail_row_pair(ui_text(lines[i].label), lines[i].value, lines[i].zero);
        // The hover test refers to the last item submitted, which here belongs to the row just
        // drawn, so no other item may come between the two calls.
        if (ImGui::IsItemHovered()) {
            ImGui::BeginTooltip();
            summary_tooltip(s, lines[i]);
            ImGui::EndTooltip();
        }
    }
}

// ---- options ----

static const char detail_popup_name[] = "###pconf";

// ImGui hashes the name with the current id stack, so this has to be called in the main window,
// outside the child windows. Called inside a child it would give another id, and the popup opened
// with it would not be the one detail_options_popup begins.
uint32_t detail_options_popup_id() { return ImGui::GetID(detail_popup_name); }

// A right click over a child window does not count as one on its parent, so each child opens the
// popup itself with the id taken beforehand. It has to be called between BeginChild and EndChild,
// since the hover test looks at the current window. The flag lets the click work while a popup is
// already open.
void detail_options_open_from_child(uint32_t popup_id)
{
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Right) && ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup))
        ImGui::OpenPopup(popup_id);
}

void detail_options_popup(panel_record* record)
{
    detail_state* s = detail_state_of(record);
    if (!s) return;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    bool open = ImGui::BeginPopupContextWindow(detail_popup_name, ImGuiPopupFlags_MouseButtonRight);
    // Popped before the early return, so the style stack stays balanced whether or not the popup
    // is open.
    ImGui::PopStyleVar();
    if (!open) return;
    ImGui::TextUnformatted(ui_text(696));
    float wide = ui_font_scaled(0.8f), narrow = ui_font_scaled(0.2f);
    ImGui::Indent(wide);
    if (s->fight_span) {
        if (ImGui::BeginMenu(ui_text(1164))) {
            ui_fight_history_menu(&s->history);
            ImGui::EndMenu();
        }
    } else if (ImGui::BeginMenu(ui_text(736))) {
        // The agent's own fights change under its lock (an archive on leaving combat).
        if (agent_record* agent = s->agent) {
            agent_lock(agent);
            ui_agent_history_menu(agent, &s->history);
            agent_unlock(agent);
        }
        ImGui::EndMenu();
    }
    ImGui::Unindent(wide);
    ImGui::Indent(narrow);
    bool span = s->fight_span != 0;
    if (ImGui::Checkbox(ui_text(1157), &span)) s->fight_span = span ? 1 : 0;
    ui_flag_checkbox(ui_text(880), &s->graph_behind, true);
    ui_flag_checkbox(ui_text(960), &s->hide_target_graph, true);
    ui_flag_checkbox(ui_text(958), &s->show_hidden_buffs);
    // The box edits the filter of the tab in view. Tab 3 falls through to the skills filter but is
    // shown disabled, as the subgroup table takes no filter. The length given to InputText must
    // match the size allocated in allocate_texts.
    char* filter = s->tab == 1 ? s->filter_targets : s->tab == 2 ? s->filter_log : s->filter_skills;
    if (filter) {
        ImGui::BeginDisabled(s->tab == 3);
        ImGui::SetNextItemWidth(ui_font_scaled(5));
        ImGui::InputText(ui_text(1034), filter, detail_line_bytes);
        ImGui::EndDisabled();
    }
    ImGui::Unindent(narrow);
    ImGui::Indent(wide);
    ui_exclude_options(record, s->exclude, ui_text(1181), detail_compute_apc);
    ImGui::Unindent(wide);
    if (s->tab == 2 && ImGui::BeginMenu(ui_text(426))) {
        ui_flag_checkbox(ui_text(428), &s->log_show_activation);
        ui_flag_checkbox(ui_text(429), &s->log_show_buffremove);
        ui_flag_checkbox(ui_text(430), &s->log_show_buffapply);
        ui_flag_checkbox(ui_text(431), &s->log_hide_buffdamage, true);
        ui_flag_checkbox(ui_text(433), &s->log_hide_strikedamage, true);
        ui_flag_checkbox(ui_text(437), &s->log_hide_defiance, true);
        ui_flag_checkbox(ui_text(439), &s->log_hide_crowdcontrol, true);
        ui_flag_checkbox(ui_text(436), &s->log_hide_minion, true);
        ui_flag_checkbox(ui_text(729), &s->log_detailed);
        ImGui::SetNextItemWidth(ui_font_scaled(5));
        int limit = s->log_limit;
        if (ImGui::InputInt(ui_text(674), &limit)) s->log_limit = limit;
        ImGui::EndMenu();
    }
    char number[16];
    // Instances count from 0 and are shown from 1.
    snprintf(number, sizeof number, "%u", s->instance + 1);
    ui_text_in(ui_palette(CCOL_MGREY), number);
    ImGui::EndPopup();
}

// ---- graph ----

void detail_graph_hover(panel_record* record, float left, float width)
{
    // Turns the mouse position into a fraction of the plotted width: with left 100 and width 400,
    // a mouse at 200 gives 0.25. Since left lies inside the frame's padding, a mouse on the left
    // padding comes out negative and counts as 0. A width of 0 would divide by zero.
    if (width <= 0) return;
    float f = (ImGui::GetIO().MousePos.x - left) / width;
    if (f < 0) f = 0;
    if (ImGui::IsMouseClicked(0)) detail_range_press(record, f);
    if (ImGui::IsMouseReleased(0)) detail_range_release(record, f);
}

// Pushes two colours, so each call needs a PopStyleColor(2) after its plot.
static void plot_colours(ImGuiCol normal, ImVec4 colour, ImGuiCol hovered, ImVec4 hover)
{
    ImGui::PushStyleColor(normal, colour);
    ImGui::PushStyleColor(hovered, hover);
}

// Carries the mouse test and the plot's horizontal extent out of draw_graph, so that the range can
// be changed after the agent's lock is released.
struct graph_hover {
    bool hovered;
    float left, width;
};

// Stacks the plots on one rectangle by resetting the cursor to pos before each: buff lines first,
// then skill bars, target bars and the damage curve. Mouse hover goes to the first of them that is
// not drawn as an overlay. The caller holds the agent's lock, as the series belong to the state
// the metrics thread updates.
static graph_hover draw_graph(panel_record*, detail_state* s)
{
    ImGuiStyle& style = ImGui::GetStyle();
    ImVec2 avail = ImGui::GetContentRegionAvail();
    float w = avail.x > 1 ? avail.x : 1;
    // Leaves the height below for the list. It is held at 1 or more because ImGui gives sizes of
    // zero or less a meaning of their own.
    float h = avail.y - ui_font_scaled(12.8f);
    if (h < 1) h = 1;
    ImVec2 size(w, h);
    ImVec2 pos = ImGui::GetCursorScreenPos();
    s->graph_width = (int32_t)(w - 2 * style.FramePadding.x);
    if (s->graph_width < 1) s->graph_width = 1;
    // m is the top of the scale printed at the left. With graph_behind set, the damage curve gives
    // way to a selected skill or target, so the scale follows that plot's maximum. A maximum of
    // exactly 1 makes all three labels read 0.
    float m = s->damage_max;
    if (s->graph_behind) {
        if (s->skill_selected) m = s->skill_max_amount;
        else if (s->target_selected) m = s->target_max;
    }
    if (m == 1) m = 0;

    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ui_palette(CCOL_MGREY));
    ImGui::ProgressBar(1.0f, size, "");
    ImGui::PopStyleColor();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImU32 splitter = ImGui::GetColorU32(lists_colour(CCOL_LISTS_GRAPH_SPLITTER));
    for (int k = 1; k <= 2; k++) {
        float y = pos.y + h * k / 3;
        draw->AddLine(ImVec2(pos.x, y), ImVec2(pos.x + w, y), splitter);
    }
    // Plots paint a frame background of their own; transparent here, it leaves the grey bar, the
    // splitter lines and the earlier plots visible beneath.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ui_palette(CCOL_TRANSPARENT));
    bool other = false;       // a buff, skill or target graph was drawn
    bool buff_graph = s->buff_selected && s->buff_on_agent && s->buff_from_agent && s->buff_points;
    float dim_alpha = (s->graph_behind && !buff_graph) ? 1.0f : 1.0f / 3;
    auto overlaid = [&](bool on) {
        // Plots drawn over another graph keep their colours but take no hover.
        if (on) {
            // The disabled alpha must be pushed first, because BeginDisabled applies it on entry;
            // at 1 the plot is not faded. The closing helper undoes the two in reverse order.
            ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
            ImGui::BeginDisabled();
        }
    };
    auto overlaid_end = [&](bool on) {
        if (on) {
            ImGui::EndDisabled();
            ImGui::PopStyleVar();
        }
    };
    if (buff_graph) {
        // Each line has its own scale, and the two maxima are printed at the top right in the
        // matching colours. At least 1 is used, so a series of zeroes still has a scale of some
        // height.
        float top_from = fmaxf(s->buff_max_from, 1), top_on = fmaxf(s->buff_max_on, 1);
        ImGui::SetCursorScreenPos(pos);
        plot_colours(ImGuiCol_PlotLines, lists_colour(CCOL_LISTS_GRAPH_2), ImGuiCol_PlotLinesHovered,
                     lists_colour(CCOL_LISTS_GRAPH_2HOVER));
        ImGui::PlotLines("###aggrptsalt", s->buff_from_agent, (int)s->buff_points, 0, NULL, 0, top_from, size);
        ImGui::PopStyleColor(2);
        if (ImGui::IsItemHovered()) {
            ImGui::BeginTooltip();
            ImGui::TextUnformatted(ui_text(1016));
            char text[96];
            snprintf(text, sizeof text, "%s %.1f", ui_text(1020), (double)s->buff_avg_all);
            ui_text_in(ui_palette(CCOL_LGREY), text);
            snprintf(text, sizeof text, "%s %.1f", ui_text(1021), (double)s->buff_avg_selected);
            ui_text_in(ui_palette(CCOL_LGREY), text);
            ImGui::EndTooltip();
        }
        ImGui::SetCursorScreenPos(pos);
        overlaid(true);
        plot_colours(ImGuiCol_PlotLines, lists_colour(CCOL_LISTS_GRAPH_4), ImGuiCol_PlotLinesHovered,
                     lists_colour(CCOL_LISTS_GRAPH_4HOVER));
        ImGui::PlotLines("###aggrpts", s->buff_on_agent, (int)s->buff_points, 0, NULL, 0, top_on, size);
        ImGui::PopStyleColor(2);
        overlaid_end(true);
        char text[32];
        snprintf(text, sizeof text, "%.0f", (double)top_from);
        draw->AddText(ImVec2(pos.x + w - ImGui::CalcTextSize(text).x - style.FramePadding.x, pos.y),
                      ImGui::GetColorU32(lists_colour(CCOL_LISTS_GRAPH_2)), text);
        snprintf(text, sizeof text, "%.0f", (double)top_on);
        draw->AddText(ImVec2(pos.x + w - ImGui::CalcTextSize(text).x - style.FramePadding.x,
                             pos.y + ImGui::GetFontSize()),
                      ImGui::GetColorU32(lists_colour(CCOL_LISTS_GRAPH_4)), text);
        other = true;
    }
    if (s->skill_selected && s->skill_amounts && s->skill_counts && s->skill_totals && s->skill_buckets) {
        uint32_t n = s->skill_buckets;
        // Totals and counts share a scale of eleven times skill_max_count: with a maximum of 20
        // the scale ends at 220, so a bar of 20 takes one eleventh of the height. They stay low in
        // front of the amounts, which are drawn first on their own scale.
        struct series {
            const char* label;
            const float* values;
            float top;
            uint32_t colour, hover;
        } list[3] = {
            {"###skillpts", s->skill_amounts, s->skill_max_amount, CCOL_LISTS_GRAPH_0, CCOL_LISTS_GRAPH_0HOVER},
            {"###skillptsalt", s->skill_totals, s->skill_max_count * 11, CCOL_LISTS_GRAPH_1, CCOL_LISTS_GRAPH_1HOVER},
            {"###skillptsact", s->skill_counts, s->skill_max_count * 11, CCOL_LISTS_GRAPH_2, CCOL_LISTS_GRAPH_2HOVER},
        };
        for (const series& x : list) {
            // Read before other is set, so without a buff graph the first histogram takes the
            // hover and the two after it are overlays.
            bool over = other;
            ImGui::SetCursorScreenPos(pos);
            overlaid(over);
            plot_colours(ImGuiCol_PlotHistogram, with_alpha(lists_colour(x.colour), dim_alpha),
                         ImGuiCol_PlotHistogramHovered, lists_colour(x.hover));
            ImGui::PlotHistogram(x.label, x.values, (int)n, 0, NULL, 0, x.top, size);
            ImGui::PopStyleColor(2);
            overlaid_end(over);
            other = true;
        }
    }
    if (s->target_selected && s->target_amounts && s->target_buckets) {
        bool over = other;
        float alpha = (s->graph_behind && !buff_graph) ? 1.0f : 1.0f / 2.5f;
        ImGui::SetCursorScreenPos(pos);
        overlaid(over);
        plot_colours(ImGuiCol_PlotHistogram, with_alpha(lists_colour(CCOL_LISTS_GRAPH_RANGE), alpha),
                     ImGuiCol_PlotHistogramHovered, lists_colour(CCOL_LISTS_GRAPH_BACKGROUND));
        ImGui::PlotHistogram("###targetpts", s->target_amounts, (int)s->target_buckets, 0, NULL, 0, s->target_max,
                             size);
        ImGui::PopStyleColor(2);
        overlaid_end(over);
        other = true;
    }
    bool damage = s->damage_series && s->damage_points;
    if (!damage && !other) {
        // A plot of zero values still takes up its rectangle, so the layout stays the same when
        // there is nothing to show.
        static const float none[1] = {0};
        ImGui::SetCursorScreenPos(pos);
        ImGui::PlotLines("###nopts", none, 0, 0, NULL, 0, 1, size);
    } else if (damage && (!other || !s->graph_behind)) {
        // Reached when no other graph was drawn or graph_behind is off. Over another graph the
        // curve gets half alpha and no hover. A profession outside the colour table uses entry 0.
        view_summary view = {};
        agent_summary_fill(s->agent, &view, s->fight_span);
        ImVec4 colour = g_main.prof_back[view.profession < appearance_prof_count ? view.profession : 0];
        float half = other ? 0.5f : 1.0f;
        // Shares the damage curve's scale so the two can be compared by height. It is drawn as an
        // overlay in either case, leaving the hover to the main curve.
        if (!s->hide_target_graph && s->damage_target_series) {
            ImGui::SetCursorScreenPos(pos);
            overlaid(true);
            ImVec4 c = colour;
            c.w = 0.475f * half;
            plot_colours(ImGuiCol_PlotLines, c, ImGuiCol_PlotLinesHovered, c);
            ImGui::PlotLines("###aggrpts", s->damage_target_series, (int)s->damage_points, 0, NULL, 0, s->damage_max,
                             size);
            ImGui::PopStyleColor(2);
            overlaid_end(true);
        }
        ImGui::SetCursorScreenPos(pos);
        overlaid(other);
        ImVec4 c = colour;
        c.w = half;
        plot_colours(ImGuiCol_PlotLines, c, ImGuiCol_PlotLinesHovered, lists_colour(CCOL_LISTS_GRAPH_0HOVER));
        ImGui::PlotLines("###aggrpts", s->damage_series, (int)s->damage_points, 0, NULL, 0, s->damage_max, size);
        ImGui::PopStyleColor(2);
        overlaid_end(other);
    }
    ImGui::PopStyleColor();
    // Tested here because IsWindowHovered refers to the window being drawn. The padding is left
    // out of left and width so that mouse fractions match the area where the plots put their
    // points.
    graph_hover hover = {ImGui::IsMouseHoveringRect(pos, ImVec2(pos.x + w, pos.y + h)) && ImGui::IsWindowHovered(),
                         pos.x + style.FramePadding.x, (float)s->graph_width};
    ImU32 label = ImGui::GetColorU32(lists_colour(CCOL_LISTS_GRAPH_3));
    for (int k = 0; k < 3; k++) {
        char text[32];
        // With m at 9000 the labels read 6000, 3000 and 0. The first two stand just above their
        // splitter lines and the last at the bottom edge.
        float value = m * (2 - k) / 3;   // 2/3, 1/3, then 0 at the bottom
        snprintf(text, sizeof text, "%.0f", (double)value);
        float y = k < 2 ? pos.y + h * (k + 1) / 3 - ImGui::GetFontSize() : pos.y + h - ImGui::GetFontSize();
        draw->AddText(ImVec2(pos.x + style.FramePadding.x, y), label, text);
    }
    ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + h + style.ItemSpacing.y));
    return hover;
}

// ---- lists ----

void detail_log_view(panel_record* record, const char* filter)
{
    detail_state* s = detail_state_of(record);
    if (!s) return;
    // The lines are made on the metrics thread with each computation; when the options or
    // the filter text changed since, ask for new ones once and show the last meanwhile.
    if (!detail_log_current(s, filter) && !s->log_queued) {
        // Set before queuing, so that later frames do not queue the same work again, and cleared
        // if queuing fails, so that the next frame tries once more.
        s->log_queued = 1;
        if (!panel_queue_metrics(detail_log_apc, record)) s->log_queued = 0;
    }
    if (!s->log_lines) return;
    uint32_t n = s->log_count;
    auto line = [&](int i) { return s->log_lines + (size_t)i * detail_line_bytes; };
    // Widths are measured once per set of lines. When every line draws as one line, all
    // rows are alike and only those in view are drawn; else each is drawn as it wraps.
    float font = ImGui::GetFontSize();
    // Allocated for the largest number of lines at once, so a longer log later needs no new
    // buffer.
    if (!s->log_widths) s->log_widths = (float*)heap_alloc(sizeof(float) * detail_log_lines);
    // The stored generation is one higher than the log's, so the 0 of a fresh state never matches:
    // generation 0 is stored as 1. A changed font size also forces a new measurement.
    if (s->log_widths_generation != s->log_generation + 1 || s->log_widths_font != font) {
        for (uint32_t i = 0; i < n; i++) s->log_widths[i] = ui_markup_line_width(line((int)i));
        s->log_widths_generation = s->log_generation + 1;
        s->log_widths_font = font;
    }
    float avail = ImGui::GetContentRegionAvail().x;
    bool one_line_each = true;
    // A negative width counts as a line that cannot be drawn as a single row, and one such line is
    // enough to send the whole log down the slower path.
    for (uint32_t i = 0; i < n && one_line_each; i++)
        one_line_each = s->log_widths[i] >= 0 && s->log_widths[i] < avail;
    if (!one_line_each) {
        for (uint32_t i = 0; i < n; i++) ui_draw_markup_text(line((int)i), 0);
        return;
    }
    // The clipper skips rows by assuming they all have the same height, which is why a log with
    // wrapped lines must not get here.
    ImGuiListClipper clipper;
    clipper.Begin((int)n);
    while (clipper.Step())
        for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; i++) ui_draw_markup_text(line(i), 0);
}

static void draw_list(panel_record* record, detail_state* s, uint32_t popup_id)
{
    // Buff lists ignore the friendly switch. The same side picks the list and sets the flag, so
    // the table is not told it holds friendly rows when it does not.
    uint32_t side = s->buffs ? 0 : s->friendly;
    uint32_t numbers = s->no_row_numbers ? 0 : detail_table_numbers;
    int flags = s->list_no_scrollbar ? ImGuiWindowFlags_NoScrollbar : 0;
    ImGui::BeginChild("###list", ImVec2(0, ui_line_scaled(10)), false, flags);
    switch (s->tab) {
    case 0:
        detail_skill_table(skill_list_select(s->incoming, s->buffs, side, &s->skills), s->skills.capacity, &s->span,
                           s->agent, &s->hover_skills, s->filter_skills, 0,
                           (s->buffs ? detail_table_buffs : 0) | (side ? detail_table_friendly : 0) | numbers |
                               (s->show_hidden_buffs ? detail_table_hidden_buffs : 0) |
                               (s->incoming ? detail_table_incoming : 0),
                           s->fight_span);
        break;
    case 1:
        detail_target_table((target_row**)table_list_select(s->incoming, side, &s->targets), s->targets.capacity,
                            &s->span, s->agent, &s->hover_targets, s->filter_targets, 0,
                            (s->buffs ? detail_table_buffs : 0) | (side ? detail_table_friendly : 0) | numbers,
                            s->fight_span);
        break;
    case 2: detail_log_view(record, s->filter_log); break;
    default:
        // Buff applications to subgroups are the agent's own outgoing events (direction 0),
        // whichever side is shown.
        detail_subgroup_table((subgroup_row**)table_list_outgoing(s->incoming, 0, &s->subgroups),
                              s->subgroups.capacity, s->agent, &s->hover_subgroups, 0, numbers, s->fight_span);
        break;
    }
    // Has to stay before EndChild, as it tests the hover of the window being drawn.
    detail_options_open_from_child(popup_id);
    ImGui::EndChild();
}

// ---- the window ----

static void allocate_texts(detail_state* s)
{
    if (!s->log_lines) {
        // The metrics thread swaps its lines in under the agent's lock.
        char* lines = (char*)heap_alloc((size_t)detail_log_lines * detail_line_bytes);
        // The allocation is made before taking the lock, and the second test under it decides who
        // wins. If the metrics thread has stored its buffer meanwhile, this one stays in the local
        // pointer and is released below.
        if (s->agent) agent_lock(s->agent);
        if (!s->log_lines) {
            s->log_lines = lines;
            lines = nullptr;
        }
        if (s->agent) agent_unlock(s->agent);
        heap_free(lines);
    }
    char** filters[3] = {&s->filter_skills, &s->filter_targets, &s->filter_log};
    for (char** f : filters)
        if (!*f) *f = (char*)heap_alloc(detail_line_bytes);
}

// The height at which the Summary column shows every row of the outgoing view (the
// longest) under the title bar; the graph beside it takes what the list leaves.
static float first_height()
{
    // A zeroed state has incoming 0 and so gives the outgoing rows; their number does not depend
    // on the figures. That is 28 rows with 5 extra spacings, or 26 rows on an ordinary map,
    // against 21 rows for the incoming view.
    detail_state outgoing = {};
    detail_summary_line lines[detail_summary_line_max];
    uint32_t n = detail_summary_lines(&outgoing, g_combat.map_is_ordinary, lines, detail_summary_line_max);
    const ImGuiStyle& style = ImGui::GetStyle();
    float rows = 0;
    for (uint32_t i = 0; i < n; i++)
        rows += lines[i].spacing_before * style.ItemSpacing.y + ImGui::GetTextLineHeightWithSpacing();
    return ceilf(ImGui::GetFrameHeight() + 2 * style.WindowPadding.y + rows);
}

void detail_window_draw(panel_record* record, uint32_t, uint32_t)
{
    detail_state* s = detail_state_of(record);
    if (!s || !record->visible) return;
    // Done before the agent's lock is taken below, since it takes that lock itself.
    allocate_texts(s);
    if (record->title) detail_title_text(record, record->title, panel_text_bytes);
    ImGui::SetNextWindowSizeConstraints(ImVec2(ui_font_scaled(50.8f), ImGui::GetFontSize() + ui_line_scaled(22)),
                                        ImVec2(6000, 4000));
    // New to ImGui: as wide as it draws itself, as high as its Summary, no row of it hidden.
    const char* name = record->title ? record->title : "###detail";
    // A width of 0 lets ImGui fit that axis to the content. The FirstUseEver condition leaves a
    // size restored from saved settings alone, and once the window exists the height is not
    // computed again.
    if (!ImGui::FindWindowByName(name)) ImGui::SetNextWindowSize(ImVec2(0, first_height()), ImGuiCond_FirstUseEver);
    bool open = true;
    ImGui::Begin(name, &open,
                 panel_window_flags(record) | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // Closing takes effect in the next frame; this one is drawn to its end so that Begin gets its
    // matching End.
    if (!open) record->visible = 0;
    panel_store_rect(record);
    uint32_t popup_id = detail_options_popup_id();
    if (!agent_shown(s, record)) {
        ui_text_in(ui_palette(CCOL_LGREY), ui_text(614));
    } else if (!s->agent->squad_member) {
        ui_text_in(ui_palette(CCOL_LRED), ui_text(313));
    } else {
        draw_mode_buttons(record, s);
        // The local copy makes sure that the lock taken here and the one released below belong to
        // the same agent.
        agent_record* agent = s->agent;
        agent_lock(agent);
        ImGui::BeginChild("###summary", ImVec2(ui_font_scaled(13.5f), 0), false,
                          ImGuiWindowFlags_AlwaysVerticalScrollbar);
        detail_options_open_from_child(popup_id);
        detail_summary_rows(record);
        ImGui::EndChild();
        ImGui::SameLine();
        ImGui::BeginGroup();
        graph_hover hover = draw_graph(record, s);
        draw_list(record, s, popup_id);
        ImGui::EndGroup();
        agent_unlock(agent);
        // The range functions take the agent's lock themselves and, with fight_span, reset
        // every window: run them outside the lock held for drawing.
        if (hover.hovered) detail_graph_hover(record, hover.left, hover.width);
    }
    // Drawn even when no agent can be shown, so the options stay within reach. It must follow the
    // unlock, because its history menu takes the agent's lock, and precede End, because the popup
    // belongs to this window.
    detail_options_popup(record);
    ImGui::End();
}
