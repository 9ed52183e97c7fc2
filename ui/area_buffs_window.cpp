/*
 * Draws a table of buff values per player and per subgroup in an ImGui window, along with its
 * title buttons and options popup. areabuffs_draw runs the frame: it fills in default settings,
 * then under the combat slots lock sorts the agents, rebuilds the value arrays and lays out
 * header, player rows and subgroup averages through one shared table_view. Settings live in the
 * panel's params; arrays and hover marks live in its run-time state, where a hover stored by one
 * draw colours the next. A click on a row is noted while the agent's lock is held and acted on by
 * open_clicked after the unlock. areabuffs_release installs areabuffs_free, which later gives back
 * the arrays.
 */
#include "ui/area_buffs_window.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "imgui.h"

#include "base/appearance.h"
#include "base/heap.h"
#include "base/lang.h"
#include "base/pool.h"
#include "base/text.h"
#include "combat/agent.h"
#include "combat/context.h"
#include "combat/direction.h"
#include "combat/skills.h"
#include "game/gmem.h"
#include "host/main_state.h"
#include "ui/area_buffs.h"
#include "ui/area_graphs.h"
#include "ui/detail.h"
#include "ui/panel.h"
#include "ui/widgets.h"

namespace {

// Copied into the first slots of a list by areabuffs_apply_defaults when the list counts as unset;
// this one fills four slots, the next one eight.
constexpr uint32_t default_list_a[] = {740, 725, 1187, 30328};
constexpr uint32_t default_list_b[] = {717, 718, 1122, 719, 26980, 726, 873, 743};
// Number of slots per list that the editor shows and tidies. A dragged slot number is checked
// against it before it is used as an index.
constexpr uint32_t editor_slot_limit = 23;
// Subgroup numbers 0 to 49 get a row. It sizes the members and fighting arrays, so a subgroup
// number must be tested against it before indexing them.
constexpr uint32_t subgroup_rows = 50;
// A hover code is row * 1000000 + column, so row 3, column 2 gives 3000002. Player rows use 0 to
// 49 and subgroup rows 50 to 99, which keeps the two tables apart and still fits 32 bits.
// areabuffs_draw stores 0 when no cell is hovered.
constexpr uint32_t cell_code_row = 1000000;
constexpr uint8_t loaded_flag = 0x20;   // the game's flag of a player that finished loading

// Falls back to light grey while the colour table pointer is null, so callers can ask for an entry
// without testing for the table.
ImVec4 buffs_colour(uint32_t entry)
{
    if (g_main.colours_buffs) return g_main.colours_buffs[entry];
    return ui_palette(CCOL_LGREY);
}

// Profession and subgroup colours are passed through here before they are used for text, so a
// partly transparent table entry still gives solid letters.
ImVec4 opaque(ImVec4 c)
{
    c.w = 1.0f;
    return c;
}

// Refers to the item submitted last, so it must directly follow the widget it explains.
void tooltip_text(uint32_t id)
{
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ui_text(id));
}

// Looks at the first n entries and nothing beyond them: {0, 0, 0, 0, 717} with n = 4 counts as all
// zero.
uint32_t all_zero(const uint32_t* ids, uint32_t n)
{
    for (uint32_t k = 0; k < n; k++)
        if (ids[k]) return 0;
    return 1;
}

// Byte 1 of visible is the ordinary-map switch and byte 2 the WvW one, the same bytes open_in_mode
// reads by shifting. The caller writes through the pointer to close the panel in the current mode
// alone.
uint8_t* mode_byte(panel_record* record)
{
    uint8_t* bytes = (uint8_t*)&record->visible;
    return g_combat.map_is_wvw ? &bytes[2] : &bytes[1];
}

// A panel is drawn when the switch for the present kind of map is set: visible = 0x000100 draws on
// an ordinary map, 0x010000 on a WvW map. The lowest byte plays no part in this test.
uint32_t open_in_mode(panel_record* record)
{
    uint8_t ordinary = (uint8_t)(record->visible >> 8), wvw = (uint8_t)(record->visible >> 16);
    return (ordinary && g_combat.map_is_ordinary) || (wvw && g_combat.map_is_wvw) ? 1 : 0;
}

uint32_t list_index(const areabuffs_params* p) { return p->list_b ? 1 : 0; }

// Puts the list number in bit 0 below the panel id, so panel 7 yields 14 and 15. ImGui ids and
// drag payload types built from it therefore differ between the lists of a panel and between
// panels.
uint64_t list_key(panel_record* record, uint32_t list) { return ((uint64_t)record->id << 1) | list; }

// The precision of 23 bounds the read of the 24-byte name, so it stops in time even when the
// terminator is missing.
const char* list_name_or(const areabuffs_params* p, uint32_t list, char* buffer, size_t size)
{
    snprintf(buffer, size, "%.*s", 23, p->list_names[list]);
    return buffer;
}

// The bar scale of an incoming column under the nominal limits.
float limited_scale(const areabuffs_params* p, float m, uint32_t id, uint32_t column)
{
    // An outgoing column keeps its measured maximum as the scale; the limits apply to incoming
    // values.
    if (!p->incoming) return m;
    // The nominal value is 1 for a column shown as uptime and the skill's stack limit otherwise.
    // With a limit of 25, limit_max lowers a scale of 30 to 25 and limit_min raises one of 18 to
    // 25; with both set the scale is 25 either way.
    float nominal = p->uptime[list_index(p)][column] ? 1.0f : (float)skill_record_at(&g_combat, id)->stack_limit;
    if (p->limit_max && nominal < m) m = nominal;
    if (p->limit_min && nominal > m) m = nominal;
    return m;
}

// Everything one draw needs about the table's geometry and data.
struct table_view {
    panel_record* record;
    areabuffs_params* p;
    areabuffs_state* s;
    const uint32_t* ids;
    // Also the row stride of cells and subgroup_sums: column c of row r is at r * n + c, hidden
    // columns included.
    uint32_t n;                  // listed ids
    // Widths of the parts left of the first value column. A part switched off has width 0, and
    // name_side is the sum of index_w, icon_w, prof_w and name_w.
    float index_w, icon_w, prof_w, name_w, col_w, name_side;
    float row_h;
    ImVec2 pad, bar_pad;
    agent_record* self;
    // Set by a row during this draw. areabuffs_draw clears the stored hover when the matching flag
    // is still false at the end.
    bool hovered_name;
    bool hovered_cell;
    agent_record* clicked;       // opened once the row's agent lock is left
    uint32_t clicked_buff;       // the clicked cell's buff id + 1; 0 for a name
};

// Cursor x of a column's right-aligned text, from the row's start.
float column_text_x(const table_view& t, uint32_t shown_column, float text_w)
{
    // The text's right edge sits inside the right end of the bar by pad.x + bar_pad.x. With
    // name_side 200, col_w 60, pad.x 8, bar_pad.x 2 and a text 20 wide, column 1 starts its text
    // at 200 + 60 + 60 - 16 - 2 - 20 = 282.
    return t.name_side + shown_column * t.col_w + t.col_w - 2 * t.pad.x - t.bar_pad.x - text_w;
}

// Runs without the agent's lock: the Detail id pool's lock comes before an agent's.
void open_detail(table_view& t, agent_record* agent, uint32_t buff)
{
    panel_registry* registry = panel_registry_get();
    panel_record* open = (panel_record*)agent->detail_panel;
    // The address of this table's record serves as the opener's id. A detail panel already opened
    // for the agent from this table is hidden by the click, while one opened from elsewhere goes
    // on to panel_open_detail.
    if (open && agent->detail_panel_id == (uint64_t)(uintptr_t)t.record) {
        open->visible = 0;
        return;
    }
    panel_record* detail = panel_open_detail(registry, agent, NULL, (uint64_t)(uintptr_t)t.record);
    detail_state* d = detail_state_of(detail);
    if (!d) return;
    // Hands over the table's present view, so the detail panel starts with the same direction,
    // name style and time span as the row that was clicked.
    d->from_area_buffs = 1;
    d->incoming = t.p->incoming;
    d->list_no_scrollbar = t.p->scroll_bar_off;
    d->source_number = t.s->instance;
    d->account_names = t.p->account_names;
    d->fight_span = t.p->use_squad;
    // buff is the id plus one, so a click on the cell of id 740 arrives as 741 and 0 means the
    // name was clicked. Just the cell click picks a buff and queues the detail computation.
    if (buff) {
        d->buff_selected = buff;
        panel_queue_metrics(detail_compute_apc, detail);
    }
    // The filters are emptied in place, as text typed for an earlier agent would otherwise go on
    // filtering this one. Either pointer may be null.
    if (d->filter_skills) d->filter_skills[0] = 0;
    if (d->filter_targets) d->filter_targets[0] = 0;
}

// Call this after agent_unlock, since opening the detail panel takes a pool lock that must come
// before an agent's. Clearing both fields makes one click count once, although the function runs
// after each drawn row.
void open_clicked(table_view& t)
{
    if (t.clicked) open_detail(t, t.clicked, t.clicked_buff);
    t.clicked = NULL;
    t.clicked_buff = 0;
}

void open_graphs_on(const areabuffs_params* p, uint32_t buff)
{
    // Without a "squad" panel a click on a header does nothing.
    panel_record* graphs = panel_find(panel_registry_get(), "squad");
    if (!graphs) return;
    auto* g = (areagraphs_params*)panel_params_grow(graphs, areagraphs_params_bytes);
    g->buff_id = buff;
    // Switches on the graph for the table's own direction and leaves the other direction's flag as
    // it was.
    if (p->incoming) g->buff_in = 1;
    else g->buff_out = 1;
    graphs->visible = 1;
    if (areagraphs_state* s = areagraphs_state_of(graphs)) s->last_compute_ms = 0;
}

void header_tooltip(const table_view& t, uint32_t id)
{
    skill_record* skill = skill_record_at(&g_combat, id);
    // The constraint applies to the next window begun, so it has to come before BeginTooltip. The
    // maximum width is what makes a long skill name wrap.
    ImGui::SetNextWindowSizeConstraints(ImVec2(0, 0), ImVec2(ui_font_scaled(15.0f), 10000));
    ImGui::BeginTooltip();
    ImGui::TextWrapped("%s", skill->name ? skill->name : "");
    // Cells print their value times 100, so a stack limit of 25 reads as 2500 in the units of the
    // table. The outgoing lines give five and ten times that, 12500 and 25000.
    uint32_t s = skill->stack_limit;
    ImGui::Text("%s: %u", ui_text(894), s);
    ImGui::Text("%s: %u", ui_text(895), s * 100);
    if (!t.p->incoming) {
        ImGui::Text("%s: %u", ui_text(896), s * 500);
        ImGui::Text("%s: %u", ui_text(897), s * 1000);
    }
    char line[32];
    snprintf(line, sizeof line, "id %u", id);
    ui_text_in(ui_palette(CCOL_LGREY), line);
    ImGui::EndTooltip();
}

void header_row(table_view& t)
{
    uint32_t list = list_index(t.p);
    float x0 = ImGui::GetCursorPosX(), y = ImGui::GetCursorPosY();
    // Counts drawn columns separately from c, since columns whose sum is 0 are skipped. The player
    // and subgroup rows use the same test; if one of them differed, values would stand under the
    // wrong header.
    uint32_t shown = 0;
    char text[32];
    for (uint32_t c = 0; c < t.n; c++) {
        if (t.s->column_sums[c] == 0.0f) continue;
        uint32_t id = t.ids[c];
        skill_record* skill = skill_record_at(&g_combat, id);
        text_abbreviate(text, sizeof text, skill->name, id, 4);
        text_utf8_ascii_lower(text);
        float w = ImGui::CalcTextSize(text).x;
        ImGui::SetCursorPos(ImVec2(x0 + column_text_x(t, shown, w), y));
        // A column with either per-slot flag set gets its own colour, which tells the reader that
        // it is computed differently from its neighbours.
        bool flagged = t.p->ignore_active[list][c] || t.p->uptime[list][c];
        ui_text_in(buffs_colour(flagged ? CCOL_BUFFS_ABBREV_OVERRIDE : CCOL_BUFFS_ABBREV), text);
        if (ImGui::IsItemHovered()) header_tooltip(t, id);
        if (ImGui::IsItemClicked()) open_graphs_on(t.p, id);
        shown++;
    }
    // With no column to show, an invisible item as wide as "-" holds the place, so the header line
    // keeps its height and the rows below do not move up.
    if (!shown) {
        float w = ImGui::CalcTextSize("-").x;
        ImGui::SetCursorPos(ImVec2(x0 + column_text_x(t, 0, w), y));
        ImGui::Dummy(ImVec2(w, ImGui::GetTextLineHeight()));
    }
}

// The largest value of column c over the computed rows, as a fraction (value / 1000).
float column_max(const table_view& t, uint32_t c)
{
    float m = 0;
    // Rows are bounded by the computed count and the table limit, with no test for subgroup or
    // self. Rows that player_rows leaves out therefore still count towards the scale of the bars.
    uint32_t rows = t.s->result_count < areabuffs_row_limit ? t.s->result_count : areabuffs_row_limit;
    for (uint32_t r = 0; r < rows; r++) {
        float v = t.s->cells[r * t.n + c] / 1000.0f;
        if (v > m) m = v;
    }
    return m;
}

// Marks the two ends of the bar's range with one-pixel lines. They go straight to the draw list,
// so the layout cursor does not move.
void min_max_lines(ImVec2 screen, float w, float h)
{
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImU32 colour = ImGui::GetColorU32(ImGuiCol_PlotHistogram);
    list->AddRectFilled(screen, ImVec2(screen.x + 1, screen.y + h), colour);
    list->AddRectFilled(ImVec2(screen.x + w - 1, screen.y), ImVec2(screen.x + w, screen.y + h), colour);
}

// One cell: bar, text, hover code and click. Returns true when hovered.
bool draw_cell(table_view& t, ImVec2 row_start, uint32_t shown_column, float fraction, const char* text,
               uint32_t bar_index, uint32_t by_subgroup, const ImVec4& text_colour, uint32_t code)
{
    float x = row_start.x + t.name_side + shown_column * t.col_w;
    ImGui::SetCursorPos(ImVec2(x, row_start.y));
    // The corner is taken before anything is drawn, because the marker lines and the hover
    // rectangle both need the cell's origin in screen coordinates.
    ImVec2 screen = ImGui::GetCursorScreenPos();
    float bar_w = t.col_w - t.pad.x;
    // The marker lines belong to the bar, so bars_off hides them too.
    if (!t.p->bars_off) {
        ui_draw_colour_bar(bar_index, fraction, 0.0f, bar_w, t.bar_pad.y, by_subgroup);
        if (t.p->min_max_line) min_max_lines(screen, bar_w, t.row_h);
    }
    // Tests the rectangle of the whole cell instead of the text, so pointing beside a short number
    // works as well. The window test keeps a cell from reacting when another window covers it.
    bool hovered = ImGui::IsWindowHovered() &&
                   ImGui::IsMouseHoveringRect(screen, ImVec2(screen.x + t.col_w, screen.y + t.row_h));
    float w = ImGui::CalcTextSize(text).x;
    ImGui::SetCursorPos(ImVec2(row_start.x + column_text_x(t, shown_column, w), row_start.y + t.bar_pad.y));
    // The caller stores the hover code after this function returns, so a newly hovered cell is
    // highlighted from the next draw on. Code 0 is left out because it stands for no hover.
    ui_text_in(t.s->hovered_cell == code && code ? buffs_colour(CCOL_BUFFS_UNNAMED_9) : text_colour, text);
    return hovered;
}

// Later choices override earlier ones: self or friend, then loading, profession, subgroup, and
// last the hover highlight. With both colour options on, the subgroup colour wins wherever the
// subgroup is in range.
ImVec4 name_colour(const table_view& t, agent_record* agent, const view_summary& view)
{
    const areabuffs_params* p = t.p;
    ImVec4 c = buffs_colour(agent == t.self ? CCOL_BUFFS_NAME_SELF : CCOL_BUFFS_NAME_FRIEND);
    if (!p->red_names_off && !(gmem_agent_flags(agent->game_agent) & loaded_flag))
        c = buffs_colour(CCOL_BUFFS_NAME_LOADING);
    // The summary's profession is preferred and 0 means it has none. The range tests here and for
    // the subgroup keep the index inside the colour tables; a value out of range leaves the
    // earlier colour standing.
    uint32_t profession = view.profession ? view.profession : agent->profession;
    if (p->name_colour_profession && profession < appearance_prof_count) c = opaque(g_main.prof_back[profession]);
    if (p->name_colour_subgroup && agent->subgroup < appearance_subgroup_count)
        c = opaque(g_main.sq_back[agent->subgroup]);
    if (agent == t.s->hovered) c = buffs_colour(CCOL_BUFFS_NAME_HIGHLIGHT);
    return c;
}

// One player row; r is the agent's position in the sorted order (its cell row).
void player_row(table_view& t, agent_record* agent, uint32_t r, bool numbered)
{
    const areabuffs_params* p = t.p;
    // In anonymous mode the rows of others ignore hover and clicks, because their tooltip or
    // detail panel would give the player away.
    bool clickable = !p->anonymous || agent == t.self;
    // Name, icon and profession text come from shown, while cells, combat mark and subgroup still
    // come from agent. If no spare record exists, the agent itself is shown.
    agent_record* shown = p->anonymous && agent != t.self && g_combat.spare_record ? g_combat.spare_record : agent;
    ImVec2 start = ImGui::GetCursorPos();
    float text_y = start.y + t.bar_pad.y;
    char text[64];
    // The own row can appear twice, on top without a number and again in the list. Adding 1000 to
    // the unnumbered one gives position 3 the ids 1003 and 3, so the two do not clash in ImGui.
    ImGui::PushID((int)r + (numbered ? 0 : 1000));

    if (!p->index_numbers_off && numbered) {
        snprintf(text, sizeof text, "%d:", (int)r + 1);
        ImGui::SetCursorPos(ImVec2(start.x, text_y));
        ui_text_in(buffs_colour(CCOL_BUFFS_INDEX_FRIEND), text);
    }
    view_summary view = {};
    agent_summary_fill(shown, &view, p->use_squad);
    // Both values are taken from the same source, chosen by the profession, so an elite from the
    // summary is not paired with a profession from the record.
    uint32_t profession = view.profession ? view.profession : shown->profession;
    uint32_t elite = view.profession ? view.elite : shown->elite;
    // A row whose profession has no icon image starts its text where the icon would be.
    float icon_w = 0;
    if (!p->profession_icons_off) {
        if (void* icon = prof_icon(profession, elite)) {
            float size = ImGui::GetFontSize() - 1.0f;
            ImGui::SetCursorPos(ImVec2(start.x + t.index_w, text_y));
            ImGui::Image((ImTextureID)icon, ImVec2(size, size));
            icon_w = t.icon_w;
        }
    }
    if (p->profession_text) {
        snprintf(text, sizeof text, "(%s)", prof_short_name(profession, elite, g_main.lang));
        ImGui::SetCursorPos(ImVec2(start.x + t.index_w + icon_w, text_y));
        if (p->index_numbers_off) ui_text_in(buffs_colour(CCOL_BUFFS_PROF_FRIEND), text);
        else ImGui::TextUnformatted(text);
    }
    // A negative length hides the name, and with it the hover and click that open things by name.
    if (p->name_length >= 0) {
        ImGui::SetCursorPos(ImVec2(start.x + t.index_w + icon_w + t.prof_w, text_y));
        ImGui::PushStyleColor(ImGuiCol_Text, name_colour(t, agent, view));
        ui_agent_name_cell(shown, p->name_length, p->account_names, p->use_squad, &view);
        ImGui::PopStyleColor();
        if (clickable && ImGui::IsItemHovered()) {
            t.s->hovered = agent;
            t.hovered_name = true;
            ImGui::BeginTooltip();
            ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(CCOL_LWHITE));
            // Filled with 0 in place of use_squad, so the seconds come from that form of the
            // agent's summary whichever span the table uses. A start of 5000 and an end of 65000
            // give 60.0.
            view_summary own = {};
            agent_summary_fill(agent, &own, 0);
            float seconds = (float)(uint64_t)(own.end_ms - own.start_ms) / 1000.0f;
            ui_player_tooltip(agent, p->account_names, p->use_squad, 0, areabuffs_window_ms(p), seconds);
            ImGui::PopStyleColor();
            ImGui::EndTooltip();
        }
        // Just noted here, since player_rows still holds the agent's lock around this call;
        // open_clicked does the opening.
        if (clickable && ImGui::IsItemClicked()) t.clicked = agent;
    }

    ImVec4 colour = buffs_colour(agent->ui_mark ? CCOL_BUFFS_TABLE_COMBAT : CCOL_BUFFS_TABLE_OOC);
    uint32_t shown_column = 0;
    uint32_t by_subgroup = p->subgroup_bar_colour;
    // The bar's colour index means a subgroup or a profession depending on by_subgroup, so the two
    // must be passed on together. In anonymous mode the profession is the spare record's.
    uint32_t bar_index = by_subgroup ? agent->subgroup : profession;
    for (uint32_t c = 0; c < t.n; c++) {
        if (t.s->column_sums[c] == 0.0f) continue;
        // Stored values are thousandths, and the scale from column_max is in the same unit after
        // the division. A cell of 18000 in a column whose maximum is 24 fills 18 / 24 = 0.75 of
        // the bar.
        float v = t.s->cells[r * t.n + c] / 1000.0f;
        areabuffs_cell_text(t.s->cells[r * t.n + c], text, sizeof text);
        float m = limited_scale(p, column_max(t, c), t.ids[c], c);
        uint32_t code = c + r * cell_code_row;
        ImGui::PushID((int)c);
        // draw_cell stands first in the condition because it does the drawing; with clickable in
        // front, the cells of anonymous rows would vanish. A scale of 0 gives an empty bar and
        // avoids dividing by zero.
        if (draw_cell(t, start, shown_column, m > 0 ? v / m : 0.0f, text, bar_index, by_subgroup, colour, code) &&
            clickable) {
            t.s->hovered_cell = code;
            t.hovered_cell = true;
            if (ImGui::IsMouseClicked(0)) {
                t.clicked = agent;
                t.clicked_buff = t.ids[c] + 1;
            }
        }
        ImGui::PopID();
        shown_column++;
    }
    ImGui::PopID();
    // Moving the cursor does not count as an item in ImGui. The empty Dummy makes the row's height
    // part of the content and brings the cursor back to the left edge for the next row.
    ImGui::SetCursorPos(ImVec2(start.x, start.y + t.row_h));
    ImGui::Dummy(ImVec2(0, 0));
}

// Gives the index of the agent's cells, or UINT32_MAX when the agent is not among the shown rows.
uint32_t sorted_position(const areabuffs_state* s, agent_record* agent)
{
    for (uint32_t i = 0; i < s->shown_rows && i < areabuffs_row_limit; i++)
        if (s->sorted[i] == agent) return i;
    return UINT32_MAX;
}

// Null entries and the sentinel get no row. When there is no self agent there is no subgroup to
// compare with, so subgroup_only leaves nobody out here.
bool row_left_out(const table_view& t, agent_record* agent)
{
    if (!agent || agent == g_combat.sentinel) return true;
    return t.p->subgroup_only && t.self && agent->subgroup != t.self->subgroup;
}

void player_rows(table_view& t)
{
    areabuffs_state* s = t.s;
    uint32_t rows = s->shown_rows;
    // Counts the rows that will pass the subgroup filter, so the child window is not made taller
    // than its content.
    if (t.p->subgroup_only) {
        rows = 0;
        for (uint32_t i = 0; i < s->shown_rows; i++)
            if (s->sorted[i] && t.self && s->sorted[i]->subgroup == t.self->subgroup) rows++;
    }
    // The lower bound comes last, so a max_rows of 0 still leaves room for one row or the message
    // for an empty table. With 12 rows, hide_self set and max_rows 10, wanted goes from 11 to 10
    // and the rest scrolls.
    int32_t wanted = (int32_t)rows - (t.p->hide_self ? 1 : 0);
    if (wanted > t.p->max_rows) wanted = t.p->max_rows;
    if (wanted < 1) wanted = 1;
    // Each row ends with an item, which adds the item spacing below it.
    float spacing = ImGui::GetStyle().ItemSpacing.y;
    float height = (t.row_h + spacing) * (float)wanted;
    if (t.p->self_on_top && s->shown_rows >= 2) height += 1 + spacing;   // the separator
    ImGui::BeginChild("###buffsplist", ImVec2(0, height), false,
                      t.p->scroll_bar_off ? ImGuiWindowFlags_NoScrollbar : 0);
    uint32_t drawn = 0;
    if (t.p->self_on_top && s->shown_rows >= 2) {
        // The own row needs its position in the sorted order even on top of the table, since that
        // position selects its cells.
        uint32_t r = sorted_position(s, t.self);
        // The lock is the last test, so when an earlier one fails there is nothing to unlock.
        if (r != UINT32_MAX && !row_left_out(t, t.self) && agent_lock(t.self)) {
            player_row(t, t.self, r, false);
            agent_unlock(t.self);
            open_clicked(t);
            ImGui::Separator();
            drawn++;
        }
    }
    // r also advances over rows that are skipped, so the printed numbers and the cell rows stay
    // those of the full sorted order. A filtered table can read 2, 5, 9.
    for (uint32_t r = 0; r < s->shown_rows && r < areabuffs_row_limit; r++) {
        agent_record* agent = s->sorted[r];
        if (row_left_out(t, agent)) continue;
        if (t.p->hide_self && agent == t.self) continue;
        // An agent whose lock is not obtained is missing from this one draw; drawn counts the rows
        // that really appeared and decides whether the message is shown.
        if (!agent_lock(agent)) continue;
        player_row(t, agent, r, true);
        agent_unlock(agent);
        open_clicked(t);
        drawn++;
    }
    if (!drawn) ui_text_in(ui_palette(CCOL_LGREY), ui_text(322));
    ImGui::EndChild();
}

void subgroup_rows_draw(table_view& t, const uint32_t members[subgroup_rows], const uint8_t fighting[subgroup_rows])
{
    const areabuffs_params* p = t.p;
    char text[256];
    // The measured maximum is never below 0, so adding 1 makes the test further down pass for any
    // column. Without it, a column in which no subgroup has a value stays blank but keeps its
    // place.
    float add = p->zero_columns_shown ? 1.0f : 0.0f;
    for (uint32_t g = 0; g < subgroup_rows; g++) {
        // Skipping empty subgroups also guards the division by the member count below.
        if (!members[g]) continue;
        ImVec2 start = ImGui::GetCursorPos();
        ImGui::PushID((int)(g + 5000));
        if (p->name_length > 0) {
            snprintf(text, sizeof text, "%d:", (int)g);
            ImGui::SetCursorPos(ImVec2(start.x + t.index_w + t.icon_w + t.prof_w, start.y + t.bar_pad.y));
            // Subgroups 15 and above share the last colour used here.
            ui_text_in(opaque(g_main.sq_back[g < 15 ? g : 15]), text);
        }
        uint32_t shown_column = 0;
        for (uint32_t c = 0; c < t.n; c++) {
            if (t.s->column_sums[c] == 0.0f) continue;
            // A stored sum of 90000 over 5 members is 90 / 5 = 18 and prints as 1800.
            float a = t.s->subgroup_sums[g * t.n + c] / 1000.0f / (float)members[g];
            // The scale is the best subgroup average of this column, not the best player, so the
            // leading subgroup has a full bar unless the limits change the scale.
            float m = 0;
            for (uint32_t h = 0; h < subgroup_rows; h++)
                if (members[h]) {
                    float v = t.s->subgroup_sums[h * t.n + c] / 1000.0f / (float)members[h];
                    if (v > m) m = v;
                }
            m = limited_scale(p, m, t.ids[c], c);
            // Starting at row 50 keeps the code clear of the player rows: subgroup 2, column 3
            // gives 52000003.
            uint32_t code = (g + 50) * cell_code_row + c;
            if (m + add != 0.0f) {
                if (a > 999.9f) snprintf(text, sizeof text, "!");
                else snprintf(text, sizeof text, "%.0f", a * 100.0f);
                ImVec4 colour = buffs_colour(fighting[g] ? CCOL_BUFFS_TABLE_COMBAT : CCOL_BUFFS_TABLE_OOC);
                ImGui::PushID((int)c);
                if (draw_cell(t, start, shown_column, m > 0 ? a / m : 0.0f, text, g, 1, colour, code)) {
                    t.s->hovered_cell = code;
                    t.hovered_cell = true;
                    // Multiplying the average by the member count restores the subgroup's total:
                    // 18 * 100 * 5 shows 9000, followed by the 5. The buffer can be reused because
                    // draw_cell has already drawn the cell text from it.
                    snprintf(text, sizeof text, "%.0f <c=#%s>%s /</c> %.0f <c=#%s>%s", a * 100.0f * members[g],
                             "A0A0A0", ui_text(667), (double)members[g], "A0A0A0", ui_text(1197));
                    ImGui::BeginTooltip();
                    ui_draw_markup_text(text, 0);
                    ImGui::EndTooltip();
                }
                ImGui::PopID();
            }
            shown_column++;
        }
        ImGui::PopID();
        ImGui::SetCursorPos(ImVec2(start.x, start.y + t.row_h));
        ImGui::Dummy(ImVec2(0, 0));
    }
}

// Title-bar buttons: direction, list, method. Their width is kept for the next frame.
void title_buttons(panel_record* record, areabuffs_params* p, areabuffs_state* s)
{
    bool direction = !p->inout_buttons_off, lists = !p->list_buttons_off, method = !p->method_buttons_off;
    // With no buttons to draw, the kept width goes back to 0; otherwise areabuffs_draw would go on
    // widening the window for buttons that are gone.
    if (p->title_bar_off || (!direction && !lists && !method)) {
        s->title_offset = 0;
        return;
    }
    ui_title_row row;
    ui_title_row_begin(&row, s->title_offset);
    auto button = [&](const char* text, const char* id, bool active, const char* tip) {
        return ui_title_row_button(&row, text, id, buffs_colour(active ? CCOL_BUFFS_UNNAMED_9 : CCOL_BUFFS_TABLE_OOC), tip);
    };
    if (direction) {
        if (button(ui_text(1018), "buffbdirin", p->incoming, ui_text(670))) p->incoming = 1;
        if (button(ui_text(1019), "buffbdirout", !p->incoming, ui_text(904))) p->incoming = 0;
    }
    if (lists) {
        char name[2][32];
        for (uint32_t l = 0; l < 2; l++) {
            // The label is the first character of the list's name, or 1 or 2 for an unnamed list.
            snprintf(name[l], sizeof name[l], "%c", p->list_names[l][0] ? p->list_names[l][0] : (char)('1' + l));
        }
        char tip[2][32];
        // button stands first so that it is drawn each frame. The second test makes a click on the
        // list already in use do nothing, and no recompute is queued for it.
        if (button(name[0], "buffbtabl", !p->list_b, list_name_or(p, 0, tip[0], sizeof tip[0])) && p->list_b) {
            p->list_b = 0;
            panel_queue_metrics(areabuffs_compute_apc, record);
        }
        if (button(name[1], "buffbtabr", p->list_b, list_name_or(p, 1, tip[1], sizeof tip[1])) && !p->list_b) {
            p->list_b = 1;
            panel_queue_metrics(areabuffs_compute_apc, record);
        }
    }
    if (method) {
        // Three choices are kept in two flags, where both clear means the first choice. Each
        // button sets one and clears the other, so both are not left set. The incoming and
        // outgoing choices have separate flags and survive a change of direction.
        if (p->incoming) {
            if (button(ui_text(1004), "buffbmv", !p->percent_hits && !p->percent_polled, ui_text(990)))
                p->percent_hits = p->percent_polled = 0;
            if (button(ui_text(1002), "buffbmh", p->percent_hits, ui_text(988))) p->percent_hits = 1, p->percent_polled = 0;
            if (button(ui_text(1003), "buffbmu", p->percent_polled, ui_text(989))) p->percent_polled = 1, p->percent_hits = 0;
        } else {
            if (button(ui_text(1025), "buffbma", !p->volume_squad && !p->volume_subgroup, ui_text(1022)))
                p->volume_squad = p->volume_subgroup = 0;
            if (button(ui_text(1026), "buffbms", p->volume_squad, ui_text(1023))) p->volume_squad = 1, p->volume_subgroup = 0;
            if (button(ui_text(1027), "buffbmg", p->volume_subgroup, ui_text(1024)))
                p->volume_subgroup = 1, p->volume_squad = 0;
        }
    }
    s->title_offset = ui_title_row_end(&row, p->window_style_title);
}

void list_editor(panel_record* record, areabuffs_params* p, uint32_t list)
{
    char label[96], name[32];
    uint64_t key = list_key(record, list);
    list_name_or(p, list, name, sizeof name);
    // ImGui takes the id from the part starting at ###, so the menu stays open while the name
    // shown in its label is being edited.
    if (name[0]) snprintf(label, sizeof label, "%s (%s)###bufflist%llx", ui_text(901), name, (unsigned long long)key);
    else snprintf(label, sizeof label, "%s###bufflist%llx", ui_text(901), (unsigned long long)key);
    if (!ImGui::BeginMenu(label)) return;
    ui_text_in(ui_palette(CCOL_MGREY), ui_text(900));
    // The checkbox works on a copy, and any click switches to the other list. Ticking the unused
    // list selects it, and unticking the one in use selects its counterpart.
    bool in_use = list_index(p) == list;
    if (ImGui::Checkbox(ui_text(1098), &in_use)) {
        p->list_b = p->list_b ? 0 : 1;
        panel_queue_metrics(areabuffs_compute_apc, record);
    }
    char payload_type[32];
    // The key in the payload type lets a slot be dropped just within its own list and panel. At
    // most 10 letters and 16 hex digits are written, which fits the buffer.
    snprintf(payload_type, sizeof payload_type, "bufflistdd%llx", (unsigned long long)key);
    uint32_t slots = areabuffs_editor_slots(p, list);
    // An emptied slot loses its flag, so an id typed there later does not inherit the setting of
    // the one before.
    for (uint32_t k = 0; k < editor_slot_limit; k++)
        if (!p->lists[list][k]) p->ignore_active[list][k] = 0;
    for (uint32_t k = 0; k < slots; k++) {
        snprintf(label, sizeof label, " == ###bufflistdd%d", (int)k);
        ImGui::SmallButton(label);
        tooltip_text(1075);
        if (ImGui::BeginDragDropSource()) {
            ImGui::SetDragDropPayload(payload_type, &k, sizeof k);
            ImGui::Text("%u", p->lists[list][k]);
            ImGui::EndDragDropSource();
        }
        if (ImGui::BeginDragDropTarget()) {
            if (const ImGuiPayload* drop = ImGui::AcceptDragDropPayload(payload_type)) {
                uint32_t from;
                memcpy(&from, drop->Data, sizeof from);
                // The slot number is checked before it indexes the list, and a slot dropped on
                // itself changes nothing and queues nothing.
                if (from < editor_slot_limit && from != k) {
                    areabuffs_swap_slots(p, list, from, k);
                    panel_queue_metrics(areabuffs_compute_apc, record);
                }
            }
            ImGui::EndDragDropTarget();
        }
        ImGui::SameLine();
        snprintf(label, sizeof label, "###bufflistaa%llx%u", (unsigned long long)key, k);
        ui_flag_checkbox(label, &p->ignore_active[list][k]);
        tooltip_text(1179);
        ImGui::SameLine();
        snprintf(label, sizeof label, "###bufflistss%llx%u", (unsigned long long)key, k);
        ui_flag_checkbox(label, &p->uptime[list][k]);
        tooltip_text(1201);
        ImGui::SameLine();
        // The field shows the skill's name when there is one and the bare id otherwise. Its ImGui
        // id depends on the slot alone, so the field keeps the focus while the name changes with
        // each digit typed.
        uint32_t id = p->lists[list][k];
        skill_record* skill = id ? skill_record_at(&g_combat, id) : NULL;
        if (!id) snprintf(label, sizeof label, "###bufflist%d", (int)k);
        else if (skill && skill->name && skill->name[0]) snprintf(label, sizeof label, "%s###bufflist%d", skill->name, (int)k);
        else snprintf(label, sizeof label, "%d###bufflist%d", (int)id, (int)k);
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ui_font_scaled(0.3f), 0));
        ImGui::SetNextItemWidth(ui_font_scaled(5.0f));
        int value = (int)id;
        if (ImGui::InputInt(label, &value, 0, 0)) p->lists[list][k] = (uint32_t)value;
        ImGui::PopStyleVar();
    }
    snprintf(label, sizeof label, "%s###areacustomname%llx", ui_text(885), (unsigned long long)key);
    ImGui::SetNextItemWidth(ui_font_scaled(7.5f));
    ImGui::InputText(label, p->list_names[list], sizeof p->list_names[list]);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ui_font_scaled(0.15f), ui_font_scaled(0.1f)));
    // Empties the list but keeps its name. As the first four slots are then 0,
    // areabuffs_apply_defaults puts the default ids back at the next draw, so the button works as
    // a reset.
    if (ImGui::Button(ui_text(1068))) {
        memset(p->lists[list], 0, sizeof p->lists[list]);
        memset(p->ignore_active[list], 0, sizeof p->ignore_active[list]);
        memset(p->uptime[list], 0, sizeof p->uptime[list]);
    }
    ImGui::PopStyleVar();
    ImGui::EndMenu();
}

// Two options that exclude each other: switching one on clears the other.
void exclusive_pair(uint32_t first_text, uint8_t* first, uint32_t second_text, uint8_t* second)
{
    // The other option is cleared when this one has just been switched on. Switching one off
    // leaves the other alone, so both may be off.
    if (ui_flag_checkbox(ui_text(first_text), first) && *first) *second = 0;
    if (ui_flag_checkbox(ui_text(second_text), second) && *second) *first = 0;
}

void options_popup(panel_record* record, areabuffs_params* p, areabuffs_state* s)
{
    // Pushed ahead of the popup so that the popup is built with it, which is why the early return
    // has to pop it too.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    if (!ImGui::BeginPopupContextWindow("###pconf")) {
        ImGui::PopStyleVar();
        return;
    }
    uint32_t list = list_index(p);
    ImGui::TextUnformatted(ui_text(696));
    float indent = ui_font_scaled(0.8f);
    ImGui::Indent(indent);
    if (ImGui::BeginMenu(ui_text(1164))) {
        ui_fight_history_menu(&s->history_hover);
        ImGui::EndMenu();
    }
    ImGui::Unindent(indent);
    float small = ui_font_scaled(0.2f);
    ImGui::Indent(small);
    ui_flag_checkbox(ui_text(670), &p->incoming);
    tooltip_text(990);
    if (p->incoming) {
        exclusive_pair(989, &p->percent_polled, 988, &p->percent_hits);
        ui_flag_checkbox(ui_text(991), &p->hits_taken[list]);
        ui_flag_checkbox(ui_text(1005), &p->hits_boss[list]);
    } else {
        exclusive_pair(1023, &p->volume_squad, 1024, &p->volume_subgroup);
    }
    // Sorting by profession and sorting by match exclude each other in the same way as
    // exclusive_pair, written out because a tooltip and a number field depend on the second box.
    if (ui_flag_checkbox(ui_text(1065), &p->sort_profession) && p->sort_profession) p->sort_match = 0;
    if (ui_flag_checkbox(ui_text(1090), &p->sort_match) && p->sort_match) p->sort_profession = 0;
    if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("%s", ui_text(1198));
        panel_registry_get()->numbers_countdown = 2;
    }
    if (p->sort_match) {
        ImGui::SameLine();
        ImGui::SetNextItemWidth(ui_font_scaled(1.4f));
        ImGui::InputInt("###sortchcli", &p->match_number, 0, 0);
        panel_registry* registry = panel_registry_get();
        // The number shown counts from 1 and the pool from 0, so 1 looks up slot 0. It is clamped
        // for the lookup because the field may hold 0 or less until the defaults are applied at
        // the next draw.
        int32_t number = p->match_number < 1 ? 1 : p->match_number;
        if (registry->chcli_ids)
            if (auto* id = (uint32_t*)pool_slot_at(registry->chcli_ids, (uint32_t)(number - 1)))
                ui_chcli_id_tooltip(record, *id);
    }
    list_editor(record, p, 0);
    list_editor(record, p, 1);
    ui_exclude_options(record, p->exclude, ui_text(1180), areabuffs_compute_apc);
    if (ImGui::BeginMenu(ui_text(788))) {
        ui_text_in(ui_palette(CCOL_MGREY), ui_text(1067));
        if (ui_flag_checkbox(ui_text(1157), &p->use_squad)) panel_queue_metrics(areabuffs_compute_apc, record);
        ImGui::SetNextItemWidth(ui_font_scaled(3.0f));
        int ms = (int)p->window_ms;
        // Clamped while still signed; cast directly, -1 would become a window of 4294967295 ms.
        if (ImGui::InputInt(ui_text(872), &ms, 0, 0)) p->window_ms = ms < 0 ? 0 : (uint32_t)ms;
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu(ui_text(691))) {
        ui_text_in(ui_palette(CCOL_MGREY), ui_text(762));
        ui_flag_checkbox(ui_text(893), &p->subgroup_average);
        // This option hides the player rows, so it is cleared together with the averages. Left set
        // on its own, it would leave the panel with neither table.
        if (p->subgroup_average) ui_flag_checkbox(ui_text(963), &p->subgroup_average_only);
        else p->subgroup_average_only = 0;
        ui_flag_checkbox(ui_text(992), &p->subgroup_only);
        ui_flag_checkbox(ui_text(791), &p->bars_off, true);
        ui_flag_checkbox(ui_text(692), &p->subgroup_bar_colour);
        ui_flag_checkbox(ui_text(1047), &p->zero_columns_shown, true);
        ui_flag_checkbox(ui_text(1095), &p->hide_header);
        ui_flag_checkbox(ui_text(902), &p->limit_max);
        ui_flag_checkbox(ui_text(905), &p->limit_min);
        ui_flag_checkbox(ui_text(965), &p->min_max_line);
        ui_flag_checkbox(ui_text(698), &p->index_numbers_off, true);
        ui_flag_checkbox(ui_text(699), &p->profession_text);
        ui_flag_checkbox(ui_text(892), &p->profession_icons_off, true);
        tooltip_text(898);
        ui_flag_checkbox(ui_text(1186), &p->account_names);
        ui_flag_checkbox(ui_text(720), &p->name_colour_profession);
        ui_flag_checkbox(ui_text(721), &p->name_colour_subgroup);
        ui_flag_checkbox(ui_text(868), &p->red_names_off, true);
        ui_flag_checkbox(ui_text(874), &p->self_on_top);
        // The own row can be dropped from the list just while it is shown on top; otherwise the
        // player would disappear from the table altogether.
        if (p->self_on_top) ui_flag_checkbox(ui_text(875), &p->hide_self);
        else p->hide_self = 0;
        ui_flag_checkbox(ui_text(1014), &p->self_only);
        ui_flag_checkbox(ui_text(1124), &p->anonymous);
        tooltip_text(1125);
        ui_flag_checkbox(ui_text(592), &p->list_name_title);
        ImGui::PushItemWidth(ui_font_scaled(3.0f));
        ImGui::InputInt(ui_text(713), &p->name_length, 0, 0);
        tooltip_text(1187);
        ImGui::InputInt(ui_text(674), &p->max_rows, 0, 0);
        ImGui::PopItemWidth();
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu(ui_text(688))) {
        ui_text_in(ui_palette(CCOL_MGREY), ui_text(763));
        ui_flag_checkbox(ui_text(671), &p->title_bar_off, true);
        ui_flag_checkbox(ui_text(1086), &p->inout_buttons_off, true);
        ui_flag_checkbox(ui_text(1087), &p->list_buttons_off, true);
        ui_flag_checkbox(ui_text(1088), &p->method_buttons_off, true);
        ui_flag_checkbox(ui_text(705), &p->window_style_title);
        ui_flag_checkbox(ui_text(675), &p->scroll_bar_off, true);
        ui_flag_checkbox(ui_text(663), &p->background_off, true);
        char label[64];
        ImGui::PushItemWidth(ui_font_scaled(5.0f));
        snprintf(label, sizeof label, "%s###areapad", ui_text(662));
        ImGui::InputFloat2(label, p->window_padding, "%.0f");
        snprintf(label, sizeof label, "%s###areabarpad", ui_text(1037));
        ImGui::InputFloat2(label, p->bar_padding, "%.0f");
        snprintf(label, sizeof label, "%s###areacustomname", ui_text(885));
        ImGui::InputText(label, p->shown_name, sizeof p->shown_name);
        ImGui::PopItemWidth();
        ImGui::EndMenu();
    }
    ImGui::Unindent(small);
    ui_placement_options(record);
    char line[64];
    if (p->shown_name[0]) snprintf(line, sizeof line, "%.*s (%u)", 23, p->shown_name, s->instance);
    else snprintf(line, sizeof line, "%u", s->instance);
    ui_text_in(ui_palette(CCOL_MGREY), line);
    ImGui::EndPopup();
    ImGui::PopStyleVar();
}

}  // namespace

// Runs on each draw before the settings are used, so each step touches a value only when it is
// unset or out of range. A value that counts as unset cannot be kept by the user.
void areabuffs_apply_defaults(areabuffs_params* p)
{
    // The first four slots alone decide whether a list is unset. Slots beyond the copied defaults
    // keep what they hold.
    if (all_zero(p->lists[0], 4)) memcpy(p->lists[0], default_list_a, sizeof default_list_a);
    if (all_zero(p->lists[1], 4)) memcpy(p->lists[1], default_list_b, sizeof default_list_b);
    if (!p->list_names[0][0]) strcpy(p->list_names[0], "1");
    if (!p->list_names[1][0]) strcpy(p->list_names[1], "2");
    p->window_ms = areabuffs_window_ms(p);
    // With self_on_top a row limit of 0 is a real choice: the list is then one row high plus the
    // separator. Without it, 0 becomes 10.
    if (p->max_rows == 0 && !p->self_on_top) p->max_rows = 10;
    // 0 is replaced by 19, so hiding the names takes a negative length, which player_row tests
    // for.
    if (p->name_length == 0) p->name_length = 19;
    if (p->match_number < 1) p->match_number = 1;
    // The stored names are 24 bytes and may come without their terminator.
    p->list_names[0][23] = p->list_names[1][23] = p->shown_name[23] = 0;
}

void areabuffs_title_text(const areabuffs_params* p, uint8_t mask, char* out, size_t size)
{
    char name[32];
    const char* base = p->list_name_title ? list_name_or(p, list_index(p), name, sizeof name) : ui_text(590);
    uint32_t window_ms = areabuffs_window_ms(p);
    // With no squad span, exclusion or time window there is nothing to put in brackets, and the
    // title is the base name alone.
    if (!p->use_squad && !mask && !window_ms) {
        snprintf(out, size, "%s", base);
        return;
    }
    char parts[96] = "";
    size_t used = 0;
    auto add = [&](const char* text) {
        // snprintf returns the length it wanted to write, which can exceed the space. Without the
        // clamp that follows, the next call's remaining size would wrap round to a huge number.
        used += (size_t)snprintf(parts + used, sizeof parts - used, "%s%s", used ? " " : "", text);
        if (used >= sizeof parts) used = sizeof parts - 1;
    };
    if (p->use_squad) add(ui_text(1160));
    if (mask) add(ui_text(751));
    if (window_ms) {
        char seconds[32];
        // Rounded up, so a window of 500 ms reads 1s rather than 0s, and 2500 ms reads 3s.
        snprintf(seconds, sizeof seconds, "%s%.0fs", "", ceil(window_ms / 1000.0));
        add(seconds);
    }
    snprintf(out, size, "%s (%s)", base, parts);
}

// Values are thousandths and are shown times 100, so 18500 prints as 1850. From 1000000 on, a "!"
// replaces the number, which would need six digits or more in a narrow column.
void areabuffs_cell_text(float value, char* out, size_t size)
{
    float v = value / 1000.0f;
    if (v >= 1000.0f) snprintf(out, size, "!");
    else snprintf(out, size, "%.0f", v * 100.0f);
}

// Stops at the second empty slot, so one empty slot remains for typing a new id. Ids in slots 0 to
// 3 give 5 slots; ids in 0 and 2 give 3, with the gap as the free one. A list with fewer than two
// gaps gives the full 23.
uint32_t areabuffs_editor_slots(const areabuffs_params* p, uint32_t list)
{
    uint32_t empty = 0, k = 0;
    for (; k < editor_slot_limit; k++)
        if (!p->lists[list][k] && ++empty == 2) break;
    return k;
}

// Both flags move with the id, because they describe the buff and not the place in the list.
void areabuffs_swap_slots(areabuffs_params* p, uint32_t list, uint32_t a, uint32_t b)
{
    uint32_t id = p->lists[list][a];
    p->lists[list][a] = p->lists[list][b];
    p->lists[list][b] = id;
    uint8_t f = p->ignore_active[list][a];
    p->ignore_active[list][a] = p->ignore_active[list][b];
    p->ignore_active[list][b] = f;
    f = p->uptime[list][a];
    p->uptime[list][a] = p->uptime[list][b];
    p->uptime[list][b] = f;
}

void areabuffs_draw(panel_record* record, uint32_t, uint32_t)
{
    if (!record || !open_in_mode(record)) return;
    // Both blocks are grown before their pointers are fetched: areabuffs_state_of gives null for a
    // block smaller than the struct, and a pointer taken earlier could be left pointing at the old
    // block.
    panel_params_grow(record, areabuffs_params_bytes);
    panel_state_grow(record, areabuffs_state_bytes);
    areabuffs_params* p = areabuffs_params_of(record);
    areabuffs_state* s = areabuffs_state_of(record);
    areabuffs_apply_defaults(p);
    for (uint32_t k = 0; k < 2; k++) {
        p->window_padding[k] = roundf(p->window_padding[k]);
        p->bar_padding[k] = roundf(p->bar_padding[k]);
    }
    ImVec2 pad(p->window_padding[0], p->window_padding[1]);
    // A padding of 0, 0 means the style's own padding, so nothing is pushed. Each later push and
    // pop of the padding tests this same flag to stay balanced.
    bool own_padding = pad.x != 0 || pad.y != 0;
    int pushed_colours = 0;
    if (own_padding) ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pad);
    int flags = panel_window_flags(record) | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoScrollWithMouse;
    if (p->scroll_bar_off) flags |= ImGuiWindowFlags_NoScrollbar;
    if (p->title_bar_off) flags |= ImGuiWindowFlags_NoTitleBar;
    if (p->background_off) {
        ImGui::PushStyleColor(ImGuiCol_WindowBg, ui_palette(CCOL_TRANSPARENT));
        pushed_colours++;
    }

    combat_context* c = &g_combat;
    // Held until after ImGui::End, since the sorted agent pointers are used by the counting, the
    // rows and the clicks in between.
    combat_slots_lock(c);
    // The order matters: the row values are laid out by the sorted agents, and the column sums are
    // built from those values. The arrays of the previous draw are freed before the calls below
    // store new ones.
    uint32_t shown = areabuffs_sort_rows(record);
    heap_free(s->cells);
    heap_free(s->column_sums);
    heap_free(s->subgroup_sums);
    uint32_t n = 0;
    const uint32_t* ids = areabuffs_selected_ids(p, &n);
    s->selected_list = p->lists[list_index(p)];
    areabuffs_row_values(record, ids, s->sorted, &s->cells, &s->subgroup_sums);
    s->visible_columns = areabuffs_column_sums(record, ids, s->cells, &s->column_sums);
    uint32_t members[subgroup_rows] = {};
    uint8_t fighting[subgroup_rows] = {};
    for (uint32_t i = 0; i < shown && i < areabuffs_row_limit; i++) {
        agent_record* a = s->sorted[i];
        // Agents without a subgroup row are left out of the counts, which keeps the index inside
        // both arrays.
        if (!a || a->subgroup >= subgroup_rows) continue;
        members[a->subgroup]++;
        if (a->ui_mark) fighting[a->subgroup] = 1;
    }

    ImGuiStyle& style = ImGui::GetStyle();
    table_view t = {};
    t.record = record;
    t.p = p;
    t.s = s;
    t.ids = ids;
    t.n = n;
    t.pad = own_padding ? pad : style.WindowPadding;
    t.bar_pad = ImVec2(p->bar_padding[0], p->bar_padding[1]);
    t.index_w = p->index_numbers_off ? 0 : g_main.text_width_cache[2];
    t.icon_w = p->profession_icons_off ? 0 : ImGui::GetTextLineHeightWithSpacing();
    t.prof_w = p->profession_text ? g_main.text_width_cache[0] : 0;
    // One character more than the limit is reserved, so a length of 19 takes 20 widths of "w". A
    // length of -1 or less gives 0 and leaves just the padding.
    int32_t chars = p->name_length + 1 > 0 ? p->name_length + 1 : 0;
    t.name_w = (float)chars * ImGui::CalcTextSize("w").x + 2 * t.pad.x;
    t.col_w = 2 * t.bar_pad.x + ui_font_scaled(3.2f) + style.ItemSpacing.x;
    t.name_side = t.index_w + t.icon_w + t.prof_w + t.name_w;
    t.row_h = ImGui::GetTextLineHeightWithSpacing() + 2 * t.bar_pad.y;
    t.self = combat_self_agent(c);
    // Counts the visible columns, not the listed ones, to match the columns that header and rows
    // skip.
    float content_w = t.name_side + (float)s->visible_columns * t.col_w;
    if (!p->scroll_bar_off && (int32_t)shown > p->max_rows) content_w += style.ScrollbarSize;

    char title[128];
    areabuffs_title_text(p, detail_exclusion_mask(p->exclude), title, sizeof title);
    panel_set_title(record, title);
    // Uses the button width measured in the previous draw, because the buttons are drawn after the
    // window has begun. A changed set of buttons fits from the next draw on.
    float title_w = 3 * style.FramePadding.x + ImGui::CalcTextSize(title).x + s->title_offset;
    float width = content_w > title_w ? content_w : title_w;
    // Equal minimum and maximum fix the width, while the height may follow the content.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, 1), ImVec2(width, 10000));
    int title_colours = 0;
    bool open = true;
    bool* close = &open;
    if (p->window_style_title) {
        ImVec4 bg = style.Colors[ImGuiCol_WindowBg];
        ImGui::PushStyleColor(ImGuiCol_TitleBg, bg);
        ImGui::PushStyleColor(ImGuiCol_TitleBgActive, bg);
        ImGui::PushStyleColor(ImGuiCol_TitleBgCollapsed, bg);
        title_colours = 3;
        // Without a pointer to write to, ImGui draws no close button.
        close = NULL;
    }
    ImGui::Begin(record->title, close, flags);
    // Closing the window clears the switch of the current map kind, so the panel stays open for
    // the other one.
    if (!open) *mode_byte(record) = 0;
    panel_store_rect(record);
    ui_apply_placement(record);
    ImGui::PopStyleColor(title_colours);
    // The panel's padding is taken off around the options popup so that the popup keeps the normal
    // style, then put back for the contents.
    if (own_padding) ImGui::PopStyleVar();
    options_popup(record, p, s);
    if (own_padding) ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, pad);

    // On such a map the table gives way to a message, and the hovered agent is dropped so that no
    // old pointer stays behind.
    if (c->map_no_simulation) {
        ui_text_in(ui_palette(CCOL_LGREY), ui_text(732));
        s->hovered = NULL;
    } else {
        title_buttons(record, p, s);
        if (!p->hide_header) header_row(t);
        if (!p->subgroup_average_only) player_rows(t);
        if (p->subgroup_average) subgroup_rows_draw(t, members, fighting);
        // Done after the rows, which still read the hover of the previous draw for their
        // highlight. If no row claimed it this time, it ends here.
        if (!t.hovered_name) s->hovered = NULL;
        if (!t.hovered_cell) s->hovered_cell = 0;
    }
    // ImGui requires End for each Begin, whatever Begin returned.
    ImGui::End();
    combat_slots_unlock(c);
    if (own_padding) ImGui::PopStyleVar();
    ImGui::PopStyleColor(pushed_colours);
}

void areabuffs_release(panel_record* record)
{
    areabuffs_state* state = areabuffs_state_of(record);
    if (!state) return;
    // Gives up the panel's number through the bufftable id pool; the arrays are left alone at this
    // point.
    panel_leave_numbered(record, panel_registry_get()->bufftable_ids, &state->id_slot, state->removed);
    // The removal copies the record after this call; the copy's free gives back what the
    // state owns once no computation can be reading it.
    record->free = areabuffs_free;
}

// Frees the four arrays the state owns. selected_list points into the params and the agents belong
// to the combat context, so neither is freed here. The pointers are cleared so that the copy keeps
// no address of freed memory.
void areabuffs_free(panel_record* copy)
{
    areabuffs_state* state = areabuffs_state_of(copy);
    if (!state) return;
    heap_free(state->results);
    heap_free(state->cells);
    heap_free(state->column_sums);
    heap_free(state->subgroup_sums);
    state->results = NULL;
    state->cells = state->column_sums = state->subgroup_sums = NULL;
}
