/*
 * Draws two overlay windows about the player's own agent: a small grid of damage, healing and
 * barrier, and a table of skills. Both read one cache, the state of the "dps" record, which
 * selfstats_refresh recomputes at most once per refresh interval, whichever window asks first.
 * Each draw locks the agent, refreshes the cache, begins its window, offers the options popup and
 * lays out the contents, and unlocks only after the window has ended. selfstats_grid_build does
 * the arithmetic and the text of the grid without touching ImGui, so it can run outside a frame.
 */
#include "ui/self_windows.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "imgui.h"

#include "base/appearance.h"
#include "base/lang.h"
#include "base/sys.h"
#include "base/text.h"
#include "combat/agent.h"
#include "combat/context.h"
#include "host/main_state.h"
#include "ui/area_stats.h"
#include "ui/detail_tables.h"
#include "ui/panel.h"
#include "ui/widgets.h"

namespace {

// The window padding of a self window (whole pixels), pushed when either is non-zero, and
// the background made transparent on request. Returns the number of style vars pushed.
struct window_style {
    int vars = 0;
    int colours = 0;
    void push(float padding[2], uint8_t no_background)
    {
        // Rounding happens in the caller's array, so the panel's params themselves end up in whole
        // pixels: 3.6 becomes 4. A value of 0.4 becomes 0, and when both are 0 the theme's own
        // padding applies.
        padding[0] = roundf(padding[0]);
        padding[1] = roundf(padding[1]);
        if (padding[0] != 0 || padding[1] != 0) {
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding[0], padding[1]));
            vars = 1;
        }
        if (no_background) {
            ImGui::PushStyleColor(ImGuiCol_WindowBg, ui_palette(CCOL_TRANSPARENT));
            colours = 1;
        }
    }
    void pop()
    {
        ImGui::PopStyleVar(vars);
        ImGui::PopStyleColor(colours);
    }
};

// The player's agent only while it is live. On NULL the draws begin no window at all, so nothing
// is shown rather than old figures.
agent_record* self_record()
{
    agent_record* r = g_combat.self_stats;
    return r && agent_is_live(r) ? r : NULL;
}

}  // namespace

// ---- Self Stats ----

void selfstats_refresh(panel_record* record)
{
    // The draws call this with the agent locked, which it needs because it writes the agent's
    // self_scratch as well as the panel's state.
    if (!record) return;
    panel_state_grow(record, selfstats_state_bytes);
    auto* s = (selfstats_state*)record->state;
    agent_record* agent = g_combat.self_stats;
    if (!s || !agent) return;
    // A zero time means never computed, so the first call gets past this test. Later calls within
    // the interval return here and leave the totals, the skill tables and self_scratch as they
    // were.
    if (s->refreshed_ms && !clock_expired(s->refreshed_ms, selfstats_refresh_ms)) return;
    memset(s->all, 0, sizeof s->all);
    memset(s->target, 0, sizeof s->target);
    span_summary summary = {};
    agent_span_summary(NULL, agent, 0, 0, 0, &summary);
    // Kept in the agent so that frames between two refreshes divide the cached totals by the
    // seconds measured in the same pass. Self Skills hands the same summary to its table.
    agent->self_scratch = summary;
    // The distinct-skill count keeps its marks in a buffer of its own: no lock of the Detail
    // windows is needed, so the draw never waits for their computations.
    detail_count_skills(&s->skills, agent, 0);
    detail_build_skill_tables(&s->skills, agent, 0, 0);
    agent_direction_totals(s->all, s->target, agent);
    s->refreshed_ms = clock_now_ms();
    // A clock reading of exactly 0 would look like "never computed" and defeat the interval, so it
    // is stored as 1.
    if (!s->refreshed_ms) s->refreshed_ms = 1;
}

void selfstats_grid_build(const selfstats_params* p, const selfstats_state* s, float seconds, uint32_t from_history,
                          selfstats_grid* out)
{
    // Clearing everything first leaves unused rows with empty text and zero totals.
    memset(out, 0, sizeof *out);
    // Index 0 of both total arrays is the incoming direction, index 1 the outgoing one.
    uint32_t side = p->incoming ? 0 : 1;
    const direction_totals& t = s->target[side];
    const direction_totals& a = s->all[side];
    // Totals mode divides by 1. Otherwise the time counts as at least one second, which avoids a
    // division by zero and inflated rates early in a fight: 45000 over 30 s gives 1500, and 900
    // over 0.4 s stays 900.
    float secs = p->totals ? 1 : fmaxf(seconds, 1);
    // The flags are phrased so that zeroed params give useful defaults: damage and healing shown,
    // barrier hidden.
    struct row {
        bool shown;
        uint16_t label;
        uint32_t target, cleave;
    } rows[3] = {{!p->hide_damage, 205, t.damage, a.damage},
                 {!p->hide_healing, 208, t.healing, a.healing},
                 {p->show_barrier != 0, 226, t.barrier, a.barrier}};
    out->labels = !p->hide_labels;
    out->target_column = !p->hide_target;
    out->cleave_column = !p->hide_cleave;
    out->nothing = p->hide_damage && p->hide_healing && !p->show_barrier;
    const char* suffix = p->totals ? "" : "/s";
    const char* mark = from_history ? "*" : "";
    for (const row& r : rows) {
        if (!r.shown) continue;
        // The index counts shown rows only, so the output has no gaps: with damage hidden, healing
        // becomes row 0.
        uint32_t i = out->rows++;
        out->row_label[i] = r.label;
        if (p->incoming) snprintf(out->label[i], sizeof out->label[i], "%s %s", ui_text(r.label), ui_text(704));
        else snprintf(out->label[i], sizeof out->label[i], "%s", ui_text(r.label));
        out->target_total[i] = (int32_t)r.target;
        out->cleave_total[i] = (int32_t)r.cleave;
        char number[48];
        // The integer cast drops the fraction before formatting: 1000 over 3 s is passed on as
        // 333. The undivided total is kept separately for the tooltip.
        fmt_number((double)(int64_t)(r.target / secs), number, sizeof number, 0, 1);
        snprintf(out->target[i], sizeof out->target[i], "%s%s%s", number, suffix, mark);
        fmt_number((double)(int64_t)(r.cleave / secs), number, sizeof number, 0, 1);
        snprintf(out->cleave[i], sizeof out->cleave[i], "%s%s%s", number, suffix, mark);
    }
}

// Must be called between the window's Begin and End, because the right click is tested against the
// window current at that moment.
void selfstats_options_popup(panel_record* record)
{
    auto* p = (selfstats_params*)record->params;
    auto* s = (selfstats_state*)record->state;
    if (!p || !s) return;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    bool open = ImGui::BeginPopupContextWindow("###pconf", ImGuiPopupFlags_MouseButtonRight);
    ImGui::PopStyleVar();
    // ImGui allows EndPopup only after a popup that reported itself open, so a closed one leaves
    // here, with the style var already popped.
    if (!open) return;
    ImGui::TextUnformatted(ui_text(696));
    ImGui::Indent(ui_font_scaled(0.8f));
    if (ImGui::BeginMenu(ui_text(736))) {
        if (g_combat.self_stats) ui_agent_history_menu(g_combat.self_stats, &s->history);
        ImGui::EndMenu();
    }
    ImGui::Unindent(ui_font_scaled(0.8f));
    ImGui::Indent(ui_font_scaled(0.2f));
    ui_flag_checkbox(ui_text(205), &p->hide_damage, true);
    ui_flag_checkbox(ui_text(208), &p->hide_healing, true);
    ui_flag_checkbox(ui_text(226), &p->show_barrier);
    ui_flag_checkbox(ui_text(668), &p->hide_cleave, true);
    ui_flag_checkbox(ui_text(669), &p->hide_target, true);
    ui_flag_checkbox(ui_text(670), &p->incoming);
    ui_flag_checkbox(ui_text(667), &p->totals);
    ImGui::Unindent(ui_font_scaled(0.2f));
    ImGui::Spacing();
    if (ImGui::BeginMenu(ui_text(688))) {
        ui_text_coloured(CCOL_MGREY, ui_text(763));
        ui_flag_checkbox(ui_text(671), &p->no_title_bar, true);
        ui_flag_checkbox(ui_text(663), &p->no_background, true);
        ui_flag_checkbox(ui_text(697), &p->hide_labels, true);
        char label[128];
        snprintf(label, sizeof label, "%s x###dpspad", ui_text(662));
        // ImGui builds the id from the part starting at ###, so the field keeps its identity when
        // the language changes the visible text.
        ImGui::SetNextItemWidth(ui_font_scaled(5));
        ImGui::InputFloat2(label, p->padding, "%.0f");
        ImGui::EndMenu();
    }
    ui_placement_options(record);
    ImGui::EndPopup();
}

static void value_cell(const char* text, int32_t total, float seconds, uint32_t totals)
{
    ImGui::TextUnformatted(text);
    // The hover test applies to the item submitted last, so nothing may come between the text and
    // this line. In totals mode the cell already shows the total and needs no tooltip.
    if (totals || !ImGui::IsItemHovered()) return;
    char length[64];
    fmt_duration(seconds, length, sizeof length, 0, 0, 0);
    ImGui::SetTooltip("%d, %s", total, length);
}

void selfstats_draw(panel_record* record, uint32_t, uint32_t)
{
    if (!record->visible) return;
    // Params saved with fewer bytes than the struct are extended with zeros here, so the fields
    // beyond them read as their defaults.
    auto* p = (selfstats_params*)panel_params_grow(record, sizeof(selfstats_params));
    panel_state_grow(record, selfstats_state_bytes);
    auto* s = (selfstats_state*)record->state;
    if (!p || !s) return;
    window_style style;
    // ImGui reads the padding and background when the window begins, so they have to be pushed
    // before Begin.
    style.push(p->padding, p->no_background);
    agent_record* agent = self_record();
    if (agent) {
        // Held until after End, since the summary, the tables and the history view are all read
        // from the agent while drawing.
        agent_lock(agent);
        selfstats_refresh(record);
        float seconds = p->totals ? 1 : fmaxf(agent->self_scratch.seconds, 1);
        panel_set_title(record, ui_text(200));
        ImGui::Begin(record->title, NULL,
                     panel_window_flags(record) | (p->no_title_bar ? ImGuiWindowFlags_NoTitleBar : 0) |
                         ImGuiWindowFlags_AlwaysAutoResize);
        panel_store_rect(record);
        ui_apply_placement(record);
        // Popped before the popup opens, or the popup would inherit this window's padding.
        style.pop();
        selfstats_options_popup(record);
        style.push(p->padding, p->no_background);
        view_summary view = {};
        // Only from_view is used from this summary; it puts the asterisk behind the values.
        agent_summary_fill(agent, &view, 0);
        selfstats_grid grid;
        selfstats_grid_build(p, s, seconds, view.from_view, &grid);
        // With all three rows hidden an auto-sized window would have no contents, so this text
        // gives it some.
        if (grid.nothing) ImGui::TextUnformatted("???");
        // Taken after the placeholder text, so the grid is placed relative to whatever was drawn
        // above it. From here on cells are positioned by hand, with x as the left edge of the next
        // column.
        ImVec2 top = ImGui::GetCursorPos();
        float line = ImGui::GetTextLineHeightWithSpacing();
        float ww = ImGui::CalcTextSize("WW").x;
        float x = top.x;
        if (grid.labels) {
            float width = fmaxf(ImGui::CalcTextSize(ui_text(205)).x, ImGui::CalcTextSize(ui_text(208)).x) + ww;
            // Incoming labels carry a second word, so its width is added, with one "W" as room for
            // the space between the words.
            if (p->incoming)
                width += ImGui::CalcTextSize(ui_text(704)).x + ImGui::CalcTextSize("W").x;
            for (uint32_t i = 0; i < grid.rows; i++) {
                ImGui::SetCursorPos(ImVec2(x, top.y + line * i));
                ui_text_coloured(CCOL_LGREY, grid.label[i]);
            }
            x += width;
        }
        // Column 0 is target, column 1 cleave. A hidden column does not advance x, so the other
        // one moves into its place.
        for (int column = 0; column < 2; column++) {
            if (column == 0 ? !grid.target_column : !grid.cleave_column) continue;
            float width = 0;
            for (uint32_t i = 0; i < grid.rows; i++) {
                const char* text = column == 0 ? grid.target[i] : grid.cleave[i];
                width = fmaxf(width, ImGui::CalcTextSize(text).x);
                ImGui::SetCursorPos(ImVec2(x, top.y + line * i));
                value_cell(text, column == 0 ? grid.target_total[i] : grid.cleave_total[i], seconds, p->totals);
            }
            // The gap is added only when another column follows. With target cells 40 and 55 wide
            // and a gap of 20, cleave starts 75 to the right of target.
            if (column == 0 && grid.cleave_column) width += ww;
            x += width;
        }
        ImGui::SetCursorPos(ImVec2(top.x, top.y + line * grid.rows));
        // Moving the cursor does not by itself enlarge the contents. This item of no height
        // reports the full grid width, gaps included, to the automatic sizing.
        if (grid.rows) ImGui::Dummy(ImVec2(x - top.x, 0));
        ImGui::End();
        agent_unlock(agent);
    }
    style.pop();
}

// ---- Self Skills ----

int32_t selfskills_max_rows(const selfskills_params* p) { return p->max_rows ? p->max_rows : 10; }
// Zero means unset, as in freshly zeroed params, and gives 300.
int32_t selfskills_width(const selfskills_params* p) { return p->width ? p->width : 300; }

void selfskills_options_popup(panel_record* record)
{
    auto* p = (selfskills_params*)record->params;
    if (!p) return;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    bool open = ImGui::BeginPopupContextWindow("###pconf", ImGuiPopupFlags_MouseButtonRight);
    ImGui::PopStyleVar();
    if (!open) return;
    ImGui::TextUnformatted(ui_text(696));
    ImGui::Indent(ui_font_scaled(0.8f));
    // The history choice lives in the state of the "dps" panel, so picking an entry here changes
    // the one Self Stats uses. Without that state or a player agent the menu opens empty.
    panel_record* stats = panel_find(panel_registry_get(), "dps");
    if (ImGui::BeginMenu(ui_text(736))) {
        if (g_combat.self_stats && stats && stats->state)
            ui_agent_history_menu(g_combat.self_stats, &((selfstats_state*)stats->state)->history);
        ImGui::EndMenu();
    }
    ImGui::Unindent(ui_font_scaled(0.8f));
    ui_flag_checkbox(ui_text(670), &p->incoming);
    ui_flag_checkbox(ui_text(954), &p->friendly);
    ImGui::Spacing();
    if (ImGui::BeginMenu(ui_text(691))) {
        ui_text_coloured(CCOL_MGREY, ui_text(762));
        ImGui::SetNextItemWidth(ui_font_scaled(3));
        ImGui::InputInt(ui_text(674), &p->max_rows);
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu(ui_text(688))) {
        ui_text_coloured(CCOL_MGREY, ui_text(763));
        ui_flag_checkbox(ui_text(671), &p->no_title_bar, true);
        ui_flag_checkbox(ui_text(675), &p->no_scrollbar, true);
        ui_flag_checkbox(ui_text(663), &p->no_background, true);
        ImGui::SetNextItemWidth(ui_font_scaled(5));
        ImGui::InputInt(ui_text(702), &p->width);
        char label[128];
        snprintf(label, sizeof label, "%s x###skpad", ui_text(662));
        ImGui::SetNextItemWidth(ui_font_scaled(5));
        ImGui::InputFloat2(label, p->padding, "%.0f");
        ImGui::EndMenu();
    }
    ui_placement_options(record);
    ImGui::EndPopup();
}

void selfskills_draw(panel_record* record, uint32_t, uint32_t)
{
    if (!record->visible) return;
    auto* p = (selfskills_params*)panel_params_grow(record, sizeof(selfskills_params));
    // The state is a single 64-bit value that the skill table receives by pointer, so it persists
    // from frame to frame.
    panel_state_grow(record, sizeof(uint64_t));
    if (!p || !record->state) return;
    // The defaults are written back into the params, so the option fields show 10 and 300 instead
    // of 0, and clearing a field restores its default on the next draw.
    p->max_rows = selfskills_max_rows(p);
    p->width = selfskills_width(p);
    window_style style;
    style.push(p->padding, p->no_background);
    agent_record* agent = self_record();
    if (agent) {
        agent_lock(agent);
        panel_record* stats = panel_find(panel_registry_get(), "dps");
        selfstats_state* ss = NULL;
        if (stats) {
            // Refreshes the other panel's cache even while that window is hidden, because its draw
            // returns before refreshing then.
            selfstats_refresh(stats);
            ss = (selfstats_state*)stats->state;
        }
        skill_row** list = ss ? skill_list_select(p->incoming, 0, p->friendly, &ss->skills) : NULL;
        int32_t capacity = ss ? ss->skills.capacity : 0;
        uint32_t rows = list ? skill_rows_count(0, (uint32_t)capacity, list, 0) : 0;
        uint32_t n = rows < (uint32_t)p->max_rows ? rows : (uint32_t)(p->max_rows > 0 ? p->max_rows : 0);
        // Each row of the skill table is a bar a pixel taller than a text line, and the table
        // closes with a blank line: when every row fits under the limit the list holds them
        // and that line, or it would scroll and its scroll bar would take the values' room.
        bool all_fit = rows && rows <= (uint32_t)(p->max_rows > 0 ? p->max_rows : 0);
        // With a limit of 10, 4 rows give four bars plus the blank line, while 25 rows give
        // exactly ten bars and the rest is reached by scrolling. An empty list gets one line for
        // its message. Rounding up keeps a fraction of a pixel from causing a scroll bar.
        float list_height = n ? ceilf(n * ui_bar_row_height() + (all_fit ? ImGui::GetTextLineHeightWithSpacing() : 0))
                              : ui_line_scaled(1);
        float height = list_height + 5 * (ImGui::GetFontSize() + 2 * ImGui::GetStyle().FramePadding.y);
        if (!p->no_title_bar) height += ImGui::GetTextLineHeightWithSpacing();
        // Equal minimum and maximum pin the window to this size in spite of automatic resizing.
        // The call affects the next Begin only, so it has to come right before it.
        ImGui::SetNextWindowSizeConstraints(ImVec2((float)p->width, height), ImVec2((float)p->width, height));
        panel_set_title(record, ui_text(240));
        ImGui::Begin(record->title, NULL,
                     panel_window_flags(record) | (p->no_title_bar ? ImGuiWindowFlags_NoTitleBar : 0) |
                         ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_AlwaysAutoResize);
        panel_store_rect(record);
        ui_apply_placement(record);
        style.pop();
        selfskills_options_popup(record);
        style.push(p->padding, p->no_background);
        ImGui::BeginChild("###skillslist", ImVec2(0, list_height), false,
                          p->no_scrollbar ? ImGuiWindowFlags_NoScrollbar : 0);
        // The list is missing when the "dps" panel or its state is, and may also hold no rows;
        // both cases show the message instead of a table.
        if (list && rows)
            detail_skill_table(list, capacity, &agent->self_scratch, agent, (uint64_t*)record->state, "", 0,
                               detail_table_plain | (p->incoming ? detail_table_incoming : 0) |
                                   (p->friendly ? detail_table_friendly : 0) |
                                   (p->no_row_numbers ? 0 : detail_table_numbers),
                               0);
        else
            ui_text_coloured(CCOL_LGREY, ui_text(149));
        // Called again inside the child because a right click on the list belongs to the child
        // window and would not reach the popup of the outer one.
        selfskills_options_popup(record);
        ImGui::EndChild();
        ImGui::End();
        agent_unlock(agent);
    }
    style.pop();
}
