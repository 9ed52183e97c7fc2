/*
 * Draws the Appearance tab and edits its targets through raw pointers, so a changed value is live
 * as soon as a widget writes it. The style page walks offset tables into the current ImGuiStyle,
 * while the colour pages build a list of label and pointer pairs that one shared routine lays out
 * as rows beside a picker. Selection and hover live in options_state and are matched by colour
 * address, not by name. The tab clears the hover flag before the rows are drawn and drops the
 * remembered hover afterwards if no row claimed it, so that order has to stay.
 */
#include "ui/appearance_editor.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "base/appearance.h"
#include "base/lang.h"
#include "base/settings.h"
#include "host/main_state.h"
#include "ui/options_window.h"
#include "ui/panel.h"
#include "ui/widgets.h"

uint32_t appearance_shared_context;

namespace {

void heading(uint32_t id) {
    ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(CCOL_MGREY));
    ImGui::TextUnformatted(ui_text(id));
    ImGui::PopStyleColor();
}

// ---- Style page ----

enum field_kind : uint8_t { field_bool, field_float, field_pair, field_int };

// Describes one editable member of ImGuiStyle. The kind decides which pointer type the address is
// cast to, so it must match the member's real type, or the widget would read and write the wrong
// bytes. The format is NULL for bool and int, whose widgets take none.
struct style_field {
    const char* name;
    size_t offset;
    field_kind kind;
    const char* format;
};

// Builds the label and the offset from one token, so the two cannot drift apart, and a member that
// ImGuiStyle lacks fails to compile.
#define S(name, kind, format) {#name, offsetof(ImGuiStyle, name), kind, format}
// The order here is the order on screen; this table fills the left column and style_second the
// right one.
const style_field style_first[] = {
    S(AntiAliasedLines, field_bool, NULL),   S(AntiAliasedLinesUseTex, field_bool, NULL),
    S(AntiAliasedFill, field_bool, NULL),    S(Alpha, field_float, "%.2f"),
    S(WindowPadding, field_pair, "%.0f"),    S(WindowRounding, field_float, "%.0f"),
    S(WindowBorderSize, field_float, "%.0f"), S(WindowMinSize, field_pair, "%.0f"),
    S(WindowTitleAlign, field_pair, "%.2f"), S(ChildRounding, field_float, "%.0f"),
    S(ChildBorderSize, field_float, "%.0f"), S(PopupRounding, field_float, "%.0f"),
    S(PopupBorderSize, field_float, "%.0f"), S(FramePadding, field_pair, "%.0f"),
    S(FrameRounding, field_float, "%.0f"),   S(FrameBorderSize, field_float, "%.0f"),
    S(ItemSpacing, field_pair, "%.0f"),      S(ItemInnerSpacing, field_pair, "%.0f"),
    S(CellPadding, field_pair, "%.0f"),
};
const style_field style_second[] = {
    S(TouchExtraPadding, field_pair, "%.0f"),     S(IndentSpacing, field_float, "%.0f"),
    S(ColumnsMinSpacing, field_float, "%.0f"),    S(ScrollbarSize, field_float, "%.0f"),
    S(ScrollbarRounding, field_float, "%.0f"),    S(GrabMinSize, field_float, "%.0f"),
    S(GrabRounding, field_float, "%.0f"),         S(LogSliderDeadzone, field_float, "%.0f"),
    S(TabRounding, field_float, "%.0f"),          S(TabBorderSize, field_float, "%.0f"),
    S(TabMinWidthForCloseButton, field_float, "%.0f"), S(ColorButtonPosition, field_int, NULL),
    S(ButtonTextAlign, field_pair, "%.2f"),       S(SelectableTextAlign, field_pair, "%.0f"),
    S(DisplayWindowPadding, field_pair, "%.0f"),  S(DisplaySafeAreaPadding, field_pair, "%.0f"),
    S(MouseCursorScale, field_float, "%.0f"),     S(CurveTessellationTol, field_float, "%.2f"),
    S(CircleTessellationMaxError, field_float, "%.2f"),
};
#undef S

// Takes the array by reference so that its length is deduced, and a table can grow without a count
// to update.
template <size_t N>
void style_fields(const style_field (&fields)[N]) {
    uint8_t* style = (uint8_t*)&ImGui::GetStyle();
    for (const style_field& f : fields) {
        // The offset is in bytes, which is why the style's address is held as a uint8_t pointer.
        void* at = style + f.offset;
        // The interface library's own name for the last one is the one users know.
        const char* label = strcmp(f.name, "CircleTessellationMaxError") == 0 ? "CircleSegmentMaxError" : f.name;
        // ImGui applies this width to the next widget only, so it has to be set again on each
        // pass.
        ImGui::SetNextItemWidth(ui_font_scaled(6));
        // The zero steps of InputFloat leave out its plus and minus buttons. InputFloat2 writes
        // two adjacent floats, which are the x and y of an ImVec2 member.
        switch (f.kind) {
        case field_bool: ImGui::Checkbox(label, (bool*)at); break;
        case field_float: ImGui::InputFloat(label, (float*)at, 0, 0, f.format); break;
        case field_pair: ImGui::InputFloat2(label, (float*)at, f.format); break;
        case field_int: ImGui::InputInt(label, (int*)at, 1, 100); break;
        }
    }
}

void style_page() {
    // ImGui wants EndTable only after a BeginTable that returned true, hence the return before
    // anything else is drawn.
    if (!ImGui::BeginTable("###tbstylestyle", 2)) return;
    ImGui::TableNextColumn();
    style_fields(style_first);
    ImGui::TableNextColumn();
    style_fields(style_second);
    ImGui::EndTable();
    ImGui::TextUnformatted(ui_text(735));
}

// ---- colour pages ----

struct colour_item {
    // A NULL label or a NULL colour makes colour_page skip the entry, so the lists can hold gaps.
    const char* label;
    ImVec4* colour;
};

// Position i names g_main.colours[i], so the order must follow the palette indices. The same holds
// for the chcli, buffs and graphs names below.
const char* const basic_names[CCOL_BASIC_COUNT] = {
    "CCOL_TRANSPARENT", "CCOL_WHITE",   "CCOL_LWHITE", "CCOL_LGREY", "CCOL_LYELLOW",
    "CCOL_LGREEN",      "CCOL_LRED",    "CCOL_LTEAL",  "CCOL_MGREY", "CCOL_DGREY",
};
const char* const chcli_names[CCOL_CHCLI_COUNT] = {
    "CCOL_CHCLI_INDEX_HOSTILE", "CCOL_CHCLI_INDEX_FRIEND", "CCOL_CHCLI_PROF_HOSTILE", "CCOL_CHCLI_PROF_FRIEND",
    "CCOL_CHCLI_NAME_HOSTILE",  "CCOL_CHCLI_NAME_FRIEND",  "CCOL_CHCLI_NAME_HIGHLIGHT", "CCOL_CHCLI_NAME_SELF",
    "CCOL_CHCLI_NAME_LOADING",  "CCOL_CHCLI_STAT_COMBAT",  "CCOL_CHCLI_STAT_OOC",     "CCOL_CHCLI_LIST_SEPARATOR",
    "CCOL_CHCLI_COMBATTIME",
};
// The NULL at index 9 gives that colour no row, yet keeps the later names on their own indices;
// removing it would shift every name after it by one.
const char* const buffs_names[CCOL_BUFFS_COUNT] = {
    "CCOL_BUFFS_ABBREV",        "CCOL_BUFFS_INDEX_FRIEND", "CCOL_BUFFS_PROF_FRIEND",   "CCOL_BUFFS_NAME_FRIEND",
    "CCOL_BUFFS_NAME_HIGHLIGHT", "CCOL_BUFFS_NAME_SELF",   "CCOL_BUFFS_NAME_LOADING",  "CCOL_BUFFS_TABLE_COMBAT",
    "CCOL_BUFFS_TABLE_OOC",     NULL,                      "CCOL_BUFFS_TABLE_SEPARATOR", "CCOL_BUFFS_TABLE_DESELECTED",
    "CCOL_BUFFS_ABBREV_OVERRIDE",
};
const char* const graphs_names[CCOL_GRAPHS_COUNT] = {"CCOL_GRAPHS_NAME_HIGHLIGHT", "CCOL_GRAPHS_NAME_SELECTED",
                                                     "CCOL_GRAPHS_BACKGROUND"};
// Carries the palette index beside the name, so the rows can be listed in a different order from
// the palette itself.
struct named_index {
    const char* name;
    uint32_t index;
};
#define L(n) {"CCOL_LISTS_" #n, CCOL_LISTS_##n}
const named_index lists_rows[CCOL_LISTS_COUNT] = {
    L(INDEX_HOSTILE), L(INDEX_FRIEND), L(NAME_ANY),     L(NAME_HIGHLIGHT), L(NAME_SELECTED),   L(STAT_HEADING),
    L(STAT_NONZERO),  L(STAT_ZERO),    L(GRAPH_0),      L(GRAPH_0HOVER),   L(GRAPH_1),         L(GRAPH_1HOVER),
    L(GRAPH_2),       L(GRAPH_2HOVER), L(GRAPH_3),      L(GRAPH_3HOVER),   L(GRAPH_4),         L(GRAPH_4HOVER),
    L(GRAPH_RANGE),   L(GRAPH_BACKGROUND), L(GRAPH_SPLITTER),
};
#undef L
// The first index is 0 for the front colours (T) and 1 for the back colours (B). The profession
// page reads the same names, so appearance_prof_count must not exceed appearance_subgroup_count.
const char* const tb_names[2][appearance_subgroup_count] = {
    {"0T", "1T", "2T", "3T", "4T", "5T", "6T", "7T", "8T", "9T", "10T", "11T", "12T", "13T", "14T", "15T"},
    {"0B", "1B", "2B", "3B", "4B", "5B", "6B", "7B", "8B", "9B", "10B", "11B", "12B", "13B", "14B", "15B"},
};

// The text held for an ImGui colour: its own name, but for the strong table border.
const char* imgui_colour_label(int index) {
    return index == ImGuiCol_TableBorderStrong ? "TableHeaderTableBorderStrong" : ImGui::GetStyleColorName(index);
}

// A colour page: rows split into columns, then the editor column while a colour is selected.
void colour_page(options_state* state, const char* table, uint32_t columns, const colour_item* items,
                 uint32_t count, uint32_t first_column_count) {
    ImGui::TextUnformatted(ui_text(717));
    // Sampled once, before the rows are drawn, because a click on a row can change the selection
    // halfway through the table. A new selection therefore gets its editor column in the next
    // frame, and one cleared in this frame leaves the column empty.
    uint32_t extra = state->selected_colour ? 1 : 0;
    if (!ImGui::BeginTable(table, (int)(columns + extra))) return;
    ImGui::TableNextRow();
    for (uint32_t column = 0; column < columns; column++) {
        ImGui::TableSetColumnIndex((int)column);
        // The first column takes the items below first_column_count and the second takes the rest.
        // With a single column the end is count, so the split is ignored. More than two columns
        // would repeat the second range.
        uint32_t begin = column == 0 ? 0 : first_column_count;
        uint32_t end = column == 0 && columns > 1 ? first_column_count : count;
        for (uint32_t i = begin; i < end; i++)
            if (items[i].label && items[i].colour) options_colour_row(state, items[i].label, items[i].colour);
    }
    if (extra) {
        ImGui::TableSetColumnIndex((int)columns);
        options_colour_editor(state);
    }
    ImGui::EndTable();
}

enum page_kind { page_style, page_colours, page_basic, page_prof, page_squad, page_graphs, page_lists, page_area,
                 page_buffs };

// Fills the list for one page and hands it to colour_page. The static array is refilled from the
// start on each call and shared by the pages, so no pointer into it may be kept, and a page may
// add at most ImGuiCol_COUNT entries.
void palette_page(options_state* state, page_kind page) {
    static colour_item items[ImGuiCol_COUNT];
    uint32_t n = 0;
    switch (page) {
    case page_colours: {
        ImGuiStyle& style = ImGui::GetStyle();
        for (int i = 0; i < ImGuiCol_COUNT; i++) {
            // TitleBgCollapsed is listed before TitleBgActive.
            int index = i == ImGuiCol_TitleBgActive ? ImGuiCol_TitleBgCollapsed
                        : i == ImGuiCol_TitleBgCollapsed ? ImGuiCol_TitleBgActive : i;
            items[n++] = {imgui_colour_label(index), &style.Colors[index]};
        }
        // The split makes HeaderActive the last row of the first column, which relies on ImGui's
        // own order of colour indices.
        colour_page(state, "###tbstylezeq", 2, items, n, ImGuiCol_HeaderActive + 1);
        return;
    }
    // A palette pointer that is still NULL gives entries with a NULL colour, which colour_page
    // leaves out, so the page shows no rows instead of reading through it.
    case page_basic:
        for (uint32_t i = 0; i < CCOL_BASIC_COUNT; i++)
            items[n++] = {basic_names[i], g_main.colours ? &g_main.colours[i] : NULL};
        colour_page(state, "###tbstylezeq", 1, items, n, n);
        return;
    case page_prof:
        for (uint32_t p = 0; p < appearance_prof_count; p++) {
            items[n++] = {tb_names[0][p], &g_main.prof_front[p]};
            items[n++] = {tb_names[1][p], &g_main.prof_back[p]};
        }
        // Ten items are five T and B pairs, so the first column ends with 4B and the second begins
        // with 5T.
        colour_page(state, "###tbstyleprof", 2, items, n, 10);
        return;
    case page_squad:
        for (uint32_t g = 0; g < appearance_subgroup_count; g++) {
            items[n++] = {tb_names[0][g], &g_main.sq_front[g]};
            items[n++] = {tb_names[1][g], &g_main.sq_back[g]};
        }
        // Sixteen items are eight pairs: 0T to 7B on the left, 8T onwards on the right.
        colour_page(state, "###tbstylesquad", 2, items, n, 16);
        return;
    case page_graphs:
        for (uint32_t i = 0; i < CCOL_GRAPHS_COUNT; i++)
            items[n++] = {graphs_names[i], g_main.colours_graphs ? &g_main.colours_graphs[i] : NULL};
        colour_page(state, "###tbstylegraph", 1, items, n, n);
        return;
    case page_lists:
        for (const named_index& row : lists_rows)
            items[n++] = {row.name, g_main.colours_lists ? &g_main.colours_lists[row.index] : NULL};
        colour_page(state, "###tbstylelists", 1, items, n, n);
        return;
    case page_area:
        for (uint32_t i = 0; i < CCOL_CHCLI_COUNT; i++)
            items[n++] = {chcli_names[i], g_main.colours_chcli ? &g_main.colours_chcli[i] : NULL};
        colour_page(state, "###tbstylearea", 1, items, n, n);
        return;
    case page_buffs:
        for (uint32_t i = 0; i < CCOL_BUFFS_COUNT; i++)
            items[n++] = {buffs_names[i], g_main.colours_buffs ? &g_main.colours_buffs[i] : NULL};
        colour_page(state, "###tbstylebuffs", 1, items, n, n);
        return;
    case page_style: return;
    }
}

}  // namespace

// Draws the swatch and label as one group, so that the hover and click tests after EndGroup cover
// both.
void options_colour_row(options_state* state, const char* label, ImVec4* colour) {
    ImGui::BeginGroup();
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, *colour);
    float size = ImGui::GetFontSize();
    // A full progress bar as wide as it is high serves as the swatch. The blank overlay replaces
    // the percentage that ImGui would print for NULL.
    ImGui::ProgressBar(1.0f, ImVec2(size, size), " ");
    ImGui::PopStyleColor();
    ImGui::SameLine();
    // Reads the hover before this row has updated it, so a newly hovered row lights up one frame
    // later.
    bool lit = state->hovered_colour == colour || state->selected_colour == colour;
    ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(lit ? CCOL_WHITE : CCOL_LWHITE));
    ImGui::TextUnformatted(label);
    ImGui::PopStyleColor();
    ImGui::EndGroup();
    if (ImGui::IsItemHovered()) {
        // The flag tells options_tab_appearance that the hover was renewed in this frame; without
        // it the address would be dropped at the end of the tab.
        state->hovered_colour = colour;
        state->hovered_now = 1;
    }
    if (ImGui::IsItemClicked()) {
        if (state->selected_colour == colour) {
            state->selected_colour = NULL;
            state->selected_name = NULL;
        } else {
            state->selected_colour = colour;
            // Keeps the pointer, not a copy, so a label has to outlive the frame, as the string
            // literals in the name tables do.
            state->selected_name = label;
        }
    }
}

void options_colour_editor(options_state* state) {
    if (!state->selected_colour) return;
    const char* name = state->selected_name ? state->selected_name : "";
    ImGui::TextUnformatted(name);
    // Returns at once after clearing, since the picker below would otherwise be given a NULL
    // colour.
    if (ImGui::IsItemClicked()) {
        state->selected_colour = NULL;
        state->selected_name = NULL;
        return;
    }
    // Has no height; it only holds the column open to a minimum width.
    ImGui::Dummy(ImVec2(ui_font_scaled(14), 0));
    char id[160];
    // ImGui takes the identity from the ### part and shows no label for it. Putting the name in
    // gives each colour its own picker state.
    snprintf(id, sizeof id, "###%scoledit", name);
    ImGui::ColorPicker4(id, (float*)state->selected_colour);
    ImGui::Spacing();
}

void options_reset_appearance() {
    if (appearance_shared_context) {
        // The style belongs to whoever made the context: only our palettes go back.
        appearance_set_defaults();
        return;
    }
    ImGuiStyle& style = ImGui::GetStyle();
    // Assigns into the live object, so addresses of its colours held as a selection stay valid.
    // StyleColorsClassic sets just the colours, which is why the metrics need the fresh ImGuiStyle
    // first. The load comes last, or these two steps would overwrite what it sets.
    style = ImGuiStyle();
    ImGui::StyleColorsClassic(&style);
    settings_load_appearance(g_main.ini_path, 1);
}

void options_tab_appearance(panel_record* record) {
    options_state* state = options_state_of(record);
    if (!state || !record->params) return;
    state->hovered_now = 0;
    if (ImGui::BeginTable("###tbstylepre", 2)) {
        ImGui::TableNextColumn();
        heading(873);
        bool advanced = record->params[options_advanced_style_byte] != 0;
        if (ImGui::Checkbox(ui_text(715), &advanced)) record->params[options_advanced_style_byte] = advanced ? 1 : 0;
        ImGui::TextUnformatted(ui_text(812));
        int size = (int)g_main.font_size;
        ImGui::SetNextItemWidth(ui_font_scaled(3.8f));
        // Zero or a negative entry falls back to 13, which also keeps the cast to unsigned from
        // turning -1 into a huge size.
        if (ImGui::InputInt(ui_text(811), &size, 0, 0)) g_main.font_size = size <= 0 ? 13 : (uint32_t)size;
        ImGui::EndTable();
    }
    if (record->params[options_advanced_style_byte]) {
        bool own = !appearance_shared_context;
        ImGui::TextUnformatted(ui_text(own ? 716 : 1155));
        if (ImGui::BeginTabBar("optsrowstyle1")) {
            // The two own_only pages edit the ImGui style itself, so they are offered only when
            // the context is ours; the others edit palettes in g_main.
            const struct {
                uint32_t label;
                page_kind page;
                bool own_only;
            } tabs[] = {{544, page_style, true},   {545, page_colours, true}, {546, page_basic, false},
                        {547, page_prof, false},   {548, page_squad, false},  {951, page_graphs, false},
                        {878, page_lists, false},  {876, page_area, false},   {877, page_buffs, false}};
            for (const auto& t : tabs) {
                if (t.own_only && !own) continue;
                // True just for the open tab, so the list of a closed page is not built.
                if (!ImGui::BeginTabItem(ui_text(t.label))) continue;
                if (t.page == page_style) style_page();
                else palette_page(state, t.page);
                ImGui::EndTabItem();
            }
            ImGui::EndTabBar();
        }
        if (ImGui::Button(ui_text(881))) options_reset_appearance();
    }
    // No row was under the mouse in this frame, perhaps because the page is closed, so the old
    // hover must not keep a row lit.
    if (!state->hovered_now) state->hovered_colour = NULL;
}
