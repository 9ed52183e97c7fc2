/*
 * Draws the squad graphs panel and turns mouse input on it into view changes. In each frame
 * areagraphs_draw repairs the settings, sets the point count the computation waits for, and then,
 * holding slots_lock, plots the shown series and lists the players below them. Hover and selection
 * made in that list are kept in the panel state and colour the lines of the next frame. Dragging
 * across a graph narrows the time range viewed in the combat context. Changes that invalidate
 * stored values, such as another buff, queue a recomputation on the metrics thread.
 */
#include "ui/area_graphs_window.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "imgui.h"
#include "imgui_internal.h"

#include "base/appearance.h"
#include "base/lang.h"
#include "base/pool.h"
#include "base/ring.h"
#include "base/text.h"
#include "combat/agent.h"
#include "combat/context.h"
#include "combat/event.h"
#include "combat/intake.h"
#include "combat/skills.h"
#include "combat/worker.h"
#include "host/main_state.h"
#include "ui/area_buffs.h"
#include "ui/area_graphs.h"
#include "ui/area_stats.h"
#include "ui/panel.h"
#include "ui/widgets.h"

namespace {

constexpr uint32_t subgroup_limit = 50;
constexpr uint32_t colour_tries = 11;

ImVec4 graphs_colour(uint32_t entry)
{
    return g_main.colours_graphs ? g_main.colours_graphs[entry] : ui_palette(CCOL_WHITE);
}

ImVec4 opaque(ImVec4 c)
{
    c.w = 1.0f;
    return c;
}

// Only the upper end is capped: 40 gives 0.4 and 150 gives 1. Settings of 0 or less are replaced
// by areagraphs_apply_defaults at the start of the next draw.
float percent_alpha(float percent)
{
    float a = percent / 100.0f;
    return a > 1.0f ? 1.0f : a;
}

// Profession n uses flag n - 1. Values outside 1 to 9 have no flag and are not filtered here.
bool profession_hidden(const areagraphs_state* s, uint32_t profession)
{
    return profession >= 1 && profession <= 9 && s->hidden_professions[profession - 1];
}

// The hidden flags start at subgroup 1, while seen_subgroups is indexed by the subgroup itself:
// subgroup 7 is hidden_subgroups[6] but seen_subgroups[7]. Subgroup 0 cannot be hidden.
bool subgroup_hidden(const areagraphs_state* s, uint32_t subgroup)
{
    return subgroup >= 1 && subgroup < subgroup_limit && s->hidden_subgroups[subgroup - 1];
}

bool player_filtered(const areagraphs_state* s, agent_record* a)
{
    return a->stats.graph_hidden || profession_hidden(s, a->profession) || subgroup_hidden(s, a->subgroup);
}

ImVec4 profession_colour(uint32_t profession)
{
    return profession < appearance_prof_count ? opaque(g_main.prof_back[profession]) : ui_palette(CCOL_MGREY);
}

// Exact float comparison is enough, because choose_unique_colour derives its colours from a small
// set of identical expressions.
bool same_colour(const float a[4], const float b[4])
{
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] && a[3] == b[3];
}

// Colours in the stats of disconnected players count as taken too. The player itself is left out,
// since the candidate is already written to its stat block. The listed records need slots_lock,
// which the draw holds; the cache lock is taken inside it.
bool colour_taken(const areagraphs_state* s, agent_record* player, const float colour[4])
{
    for (uint32_t i = 0; i < s->player_count && i < areagraphs_player_limit; i++) {
        agent_record* other = s->players[i];
        if (other && other != player && same_colour(other->stats.graph_colour, colour)) return true;
    }
    ring_list* cache = g_combat.disconnected_cache;
    if (!cache) return false;
    bool taken = false;
    rlist_lock(cache);
    for (void* e = rlist_head(cache); e && !taken; e = rlist_next(cache, e))
        taken = same_colour(((disconnected_cache_entry*)e)->stats.graph_colour, colour);
    rlist_unlock(cache);
    return taken;
}

// A distinct colour for a player that has none yet, kept in its stat block.
void choose_unique_colour(const areagraphs_state* s, agent_record* player)
{
    // A nonzero alpha doubles as the mark for an assigned colour, so a player keeps its colour
    // from frame to frame.
    float* c = player->stats.graph_colour;
    if (c[3] != 0.0f) return;
    // v has 6 possible values, u has 4, and the full channel has 3 places, which makes 72 colours.
    // A clash is tried again; after the eleventh attempt the last candidate stays even if it is a
    // duplicate, so the loop cannot run on.
    for (uint32_t attempt = 0; attempt < colour_tries; attempt++) {
        float v = (float)(rand() % 6) / 10.0f + 0.13f, u = (float)(rand() % 4) / 10.0f;
        switch (rand() % 3) {
        case 0: c[0] = v, c[1] = u, c[2] = 1.0f; break;
        case 1: c[0] = v, c[1] = 1.0f, c[2] = u; break;
        default: c[0] = 1.0f, c[1] = v, c[2] = u; break;
        }
        c[3] = 1.0f;
        if (!colour_taken(s, player, c)) break;
    }
}

// Hover wins over selection, and the own agent is the fallback. In plot this is the one player
// whose line reacts to the mouse.
agent_record* focus_player(const areagraphs_state* s)
{
    if (s->hovered) return s->hovered;
    if (s->selected) return s->selected;
    return combat_self_agent(&g_combat);
}

// Line colour of a regular (not hovered, not selected) player.
ImVec4 line_colour(panel_record* record, agent_record* a)
{
    areagraphs_params* p = areagraphs_params_of(record);
    areagraphs_state* s = areagraphs_state_of(record);
    // Marks a profession without a colour of its own, which keeps the palette's alpha; the other
    // colours are dimmed below. Each later choice overrides the one before: profession, then
    // subgroup, then unique colour.
    bool grey = false;
    ImVec4 c;
    if (a->profession >= 1 && a->profession <= 9) c = g_main.prof_back[a->profession];
    else if (a->profession == 0) c = ui_palette(CCOL_LGREY);
    else c = ui_palette(CCOL_MGREY), grey = true;
    if (p->subgroup_colours && a->subgroup < appearance_subgroup_count) c = g_main.sq_back[a->subgroup], grey = false;
    if (p->unique_colours) {
        choose_unique_colour(s, a);
        const float* u = a->stats.graph_colour;
        c = ImVec4(u[0], u[1], u[2], u[3]);
        grey = false;
    }
    if (!grey) {
        // A selection decides the dimming even while another player is hovered. With
        // non_selected_alpha at 40 the other lines are drawn at 0.4.
        if (s->selected) c.w = percent_alpha(p->non_selected_alpha);
        else if (s->hovered) c.w = percent_alpha(p->non_highlighted_alpha);
        else c.w = 1.0f;
    }
    return c;
}

// The lines of a graph are separate plots laid over one another, so the cursor returns to start
// for each. A disabled plot takes no hover; without that flag the stacked plots would compete for
// the mouse, and the value tooltip might not belong to the focus player.
void plot_line(const char* id, const float* values, uint32_t count, float scale, ImVec2 start, ImVec2 size,
               const ImVec4& colour, const ImVec4& hovered, bool disabled)
{
    ImGui::SetCursorPos(start);
    ImGui::PushStyleColor(ImGuiCol_PlotLines, colour);
    ImGui::PushStyleColor(ImGuiCol_PlotLinesHovered, hovered);
    if (disabled) ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
    ImGui::PlotLines(id, values, (int)count, 0, NULL, 0.0f, scale, size);
    ImGui::SetItemAllowOverlap();
    if (disabled) ImGui::PopItemFlag();
    ImGui::PopStyleColor(2);
}

// Clamped to 0 at the left edge and 1 at the right, so a chosen time cannot leave the span. A
// width of zero gives 0.
float cursor_fraction(ImVec2 screen, float width)
{
    float f = width > 0 ? (ImGui::GetMousePos().x - screen.x) / width : 0.0f;
    return f < 0 ? 0 : f > 1 ? 1 : f;
}

// Maps a fraction to a time: 100000 to 160000 at 0.25 gives 115000. An end before the start counts
// as length zero; the unsigned difference would otherwise wrap to a huge span.
uint64_t span_point(uint64_t start, uint64_t end, float f)
{
    return start + (uint64_t)llround((double)(end > start ? end - start : 0) * (double)f);
}

// Draws series k with one line for each player that passes the filters. The players come from the
// series buffer itself, so that they match its rows. Both the buffer and the records are read
// throughout, so the caller must hold slots_lock.
void plot(panel_record* record, uint32_t k, float width, float height, const char* label)
{
    areagraphs_params* p = areagraphs_params_of(record);
    areagraphs_state* s = areagraphs_state_of(record);
    ImVec2 start = ImGui::GetCursorPos();
    ImVec2 screen = ImGui::GetCursorScreenPos();
    ImVec2 size(width, floorf(height));
    // An opaque frame would cover the plots drawn before it at the same place.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ui_palette(CCOL_TRANSPARENT));
    static const float flat[2] = {0, 0};
    char id[48];
    plot_line("###sqbg", flat, 2, 1.0f, start, size, ui_palette(CCOL_MGREY), ui_palette(CCOL_MGREY), true);
    // Owns a press on the graph, so that dragging a range does not move the window; the
    // lines above it keep their hover.
    if (size.x > 0 && size.y > 0) {
        // The size test matters because ImGui asserts on an InvisibleButton without extent, and a
        // squeezed window can leave a graph with height 0.
        ImGui::SetCursorPos(start);
        snprintf(id, sizeof id, "###sqrange%u", k);
        ImGui::InvisibleButton(id, size);
        ImGui::SetItemAllowOverlap();
    }

    agent_record* focus = focus_player(s);
    // The first ten floats of the buffer are the maxima. The lower limit of 1 keeps an all-zero
    // series from being plotted against a scale of 0.
    float scale = s->series[k] > 1.0f ? s->series[k] : 1.0f;
    uint32_t buckets = s->bucket_count;
    // These two rows are only noted in the loop and drawn after it, so that they lie on top, the
    // hovered one last. Hover is tested first: a player who is both hovered and selected gets just
    // the hovered line.
    int32_t selected_row = -1, hovered_row = -1;
    for (uint32_t r = 0; r < s->player_count && r < areagraphs_player_limit; r++) {
        agent_record* a = *areagraphs_player_at(s->series, buckets, r);
        if (!a || player_filtered(s, a)) continue;
        if (a == s->hovered) {
            hovered_row = (int32_t)r;
            continue;
        }
        if (a == s->selected) {
            selected_row = (int32_t)r;
            continue;
        }
        snprintf(id, sizeof id, "###sq%upl%u", k, r);
        plot_line(id, areagraphs_series_at(s->series, buckets, r, k), buckets, scale, start, size,
                  line_colour(record, a), ui_palette(CCOL_WHITE), a != focus);
    }
    if (selected_row >= 0) {
        agent_record* a = *areagraphs_player_at(s->series, buckets, (uint32_t)selected_row);
        ImVec4 c = p->keep_selected_colour ? profession_colour(a->profession) : graphs_colour(CCOL_GRAPHS_NAME_SELECTED);
        snprintf(id, sizeof id, "###sqsel%u", k);
        plot_line(id, areagraphs_series_at(s->series, buckets, (uint32_t)selected_row, k), buckets, scale, start,
                  size, c, profession_colour(a->profession), a != focus);
    }
    if (hovered_row >= 0) {
        agent_record* a = *areagraphs_player_at(s->series, buckets, (uint32_t)hovered_row);
        snprintf(id, sizeof id, "###sqhig%u", k);
        plot_line(id, areagraphs_series_at(s->series, buckets, (uint32_t)hovered_row, k), buckets, scale, start,
                  size, graphs_colour(CCOL_GRAPHS_NAME_HIGHLIGHT), profession_colour(a->profession), a != focus);
    }
    ImGui::PopStyleColor();

    // During a drag the range button is the active item, and the window would then no longer count
    // as hovered. The flag keeps the release that ends the drag detectable.
    bool hovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
                   ImGui::IsMouseHoveringRect(screen, ImVec2(screen.x + size.x, screen.y + size.y));
    if (hovered && ImGui::IsMouseClicked(0))
        areagraphs_range_press(s->span_start, s->span_end, cursor_fraction(screen, size.x));
    if (hovered && ImGui::IsMouseReleased(0))
        areagraphs_range_release(s->span_start, s->span_end, cursor_fraction(screen, size.x));

    ImGui::SetCursorPos(start);
    ImGui::TextUnformatted(label);
    if (!p->max_off[2 * k]) {
        char number[32], text[64];
        fmt_number(s->series[k], number, sizeof number, 0, 1);
        snprintf(text, sizeof text, "%s: %s", ui_text(916), number);
        ImGui::SameLine();
        ImGui::TextUnformatted(text);
    }
    // The label has moved the cursor, so it is put below the graph again. The empty item registers
    // that position with the layout, and the next graph starts from there.
    ImGui::SetCursorPos(ImVec2(start.x, start.y + size.y));
    ImGui::Dummy(ImVec2(0, 0));
}

// A pickable buff line of the "buff select" menu.
void buff_line(panel_record* record, uint32_t id, const char* text, uint32_t* hovered_now)
{
    areagraphs_params* p = areagraphs_params_of(record);
    areagraphs_state* s = areagraphs_state_of(record);
    // hovered_buff comes from the previous frame, because whether this line is under the mouse is
    // known only after it has been drawn. A line with id 0 is a placeholder that can be neither
    // hovered nor picked.
    uint32_t colour = s->hovered_buff == id && id ? CCOL_WHITE : p->buff_id == id ? CCOL_LWHITE : CCOL_LGREY;
    ui_text_in(ui_palette(colour), text);
    if (!id) return;
    if (ImGui::IsItemHovered()) *hovered_now = id;
    if (ImGui::IsItemClicked()) {
        // The stored series still belong to the previous buff, so the change has to be followed by
        // a new computation.
        p->buff_id = id;
        s->last_compute_ms = 0;
        panel_queue_metrics(areagraphs_compute_apc, record);
    }
}

// The list's address and the slot in the label give each field its own ImGui id. InputInt edits an
// int, so the id passes through a signed copy, and steps of 0 leave out the plus and minus
// buttons. A skill without a name is shown by its number.
void list_row(panel_record* record, uint32_t* list, uint32_t slot, uint32_t* hovered_now)
{
    char label[48];
    snprintf(label, sizeof label, "###list%llxid%u", (unsigned long long)(uintptr_t)list, slot);
    ImGui::SetNextItemWidth(ui_font_scaled(4.0f));
    int value = (int)list[slot];
    if (ImGui::InputInt(label, &value, 0, 0)) list[slot] = (uint32_t)value;
    ImGui::SameLine();
    uint32_t id = list[slot];
    skill_record* skill = id ? skill_record_at(&g_combat, id) : NULL;
    char text[160];
    if (!id) snprintf(text, sizeof text, " ");
    else if (skill && skill->name && skill->name[0]) snprintf(text, sizeof text, "%s", skill->name);
    else snprintf(text, sizeof text, "%d", (int)id);
    buff_line(record, id, text, hovered_now);
}

// Offers the manual slots first, then both lists of the first panel found in the bufftable ids
// pool. If no such settings are found, b is null and only the manual part appears.
void buff_select_menu(panel_record* record, areagraphs_params* p, areagraphs_state* s)
{
    if (!ImGui::BeginMenu(ui_text(947))) return;
    uint32_t hovered_now = 0;
    ui_text_in(ui_palette(CCOL_MGREY), ui_text(946));
    for (uint32_t k = 0; k < 24; k++) {
        ImGui::PushID((int)k);
        list_row(record, p->manual_buffs, k, &hovered_now);
        ImGui::PopID();
        // Stops after the first empty slot, which is still drawn as the place for the next entry:
        // two filled slots give three rows.
        if (!p->manual_buffs[k]) break;
    }
    panel_registry* registry = panel_registry_get();
    panel_record* buffs = NULL;
    if (registry->bufftable_ids) {
        pool_lock(registry->bufftable_ids);
        pool_iterator it;
        if (auto* slot = (uint32_t*)pool_iter_first(registry->bufftable_ids, &it)) buffs = panel_by_id(registry, *slot);
        pool_unlock(registry->bufftable_ids);
    }
    areabuffs_params* b = areabuffs_params_of(buffs);
    for (uint32_t l = 0; b && l < 2; l++) {
        char text[96];
        if (b->list_names[l][0]) snprintf(text, sizeof text, "%s (%.*s)", ui_text(948), 23, b->list_names[l]);
        else snprintf(text, sizeof text, "%s (%u)", ui_text(948), l + 1);
        ui_text_in(ui_palette(CCOL_MGREY), text);
        for (uint32_t k = 0; k < areabuffs_list_slots; k++) {
            uint32_t id = b->lists[l][k];
            if (!id) continue;
            skill_record* skill = skill_record_at(&g_combat, id);
            if (!skill->name || !skill->name[0]) continue;
            ImGui::PushID((int)(100 + l * 100 + k));
            buff_line(record, id, skill->name, &hovered_now);
            ImGui::PopID();
        }
    }
    // Serves as the highlight in the next frame and is 0 when the mouse was on no line.
    s->hovered_buff = hovered_now;
    ImGui::EndMenu();
}

// The share and maximum fields appear only for a shown series. In their labels the series name
// follows ###, which keeps the ids of the rows apart without displaying the name a second time.
void limit_row(const graph_series_entry* e)
{
    const char* name = ui_text(e->name);
    if (e->inverted) ui_flag_checkbox(name, e->shown, true);
    else ui_flag_checkbox(name, e->shown);
    if (!areagraphs_series_shown(e)) return;
    char label[96];
    ImGui::SameLine(ui_font_scaled(10.0f));
    snprintf(label, sizeof label, "%%###pctgc%s", name);
    ImGui::SetNextItemWidth(ui_font_scaled(3.0f));
    ImGui::InputFloat(label, e->share, 0, 0, "%.0f");
    ImGui::SameLine();
    snprintf(label, sizeof label, "###maxgc%s", name);
    ui_flag_checkbox(label, e->max_byte, true);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ui_text(916));
}

void filter_menu(panel_record* record, areagraphs_state* s)
{
    if (!ImGui::BeginMenu(ui_text(1177))) return;
    if (ImGui::BeginTable("###tbfilter", 3)) {
        ImGui::TableNextColumn();
        ui_text_in(ui_palette(CCOL_MGREY), ui_text(927));
        for (uint32_t prof = 1; prof <= 9; prof++) ui_flag_checkbox(ui_text(930 + prof), &s->hidden_professions[prof - 1]);
        ImGui::TableNextColumn();
        ui_text_in(ui_palette(CCOL_MGREY), ui_text(1178));
        uint32_t listed = 0;
        // A subgroup is listed if it was seen or is hidden. Without the second condition, a hidden
        // subgroup that is no longer seen could not be ticked off by itself. With 14 listed, the
        // child is 10 lines high and scrolls.
        for (uint32_t g = 1; g < subgroup_limit; g++) listed += s->seen_subgroups[g] || s->hidden_subgroups[g - 1];
        ImGui::BeginChild("###subhidelist", ImVec2(0, ui_line_scaled((float)(listed < 10 ? listed : 10))));
        char label[16];
        for (uint32_t g = 1; g < subgroup_limit; g++) {
            if (!s->seen_subgroups[g] && !s->hidden_subgroups[g - 1]) continue;
            snprintf(label, sizeof label, "%u", g);
            ui_flag_checkbox(label, &s->hidden_subgroups[g - 1]);
        }
        ImGui::EndChild();
        ImGui::TableNextColumn();
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ui_font_scaled(0.15f), ui_font_scaled(0.1f)));
        if (ImGui::Button(ui_text(928))) areagraphs_unhide_all(record);
        ImGui::PopStyleVar();
        ImGui::EndTable();
    }
    ImGui::EndMenu();
}

// Called once for the window and once for the list child, because BeginPopupContextWindow reacts
// to clicks in the current window only. The padding is pushed before the popup opens and must be
// popped on both ways out, or ImGui's style stack becomes unbalanced.
void options_popup(panel_record* record, areagraphs_params* p, areagraphs_state* s)
{
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    if (!ImGui::BeginPopupContextWindow("###pconf")) {
        ImGui::PopStyleVar();
        return;
    }
    ImGui::TextUnformatted(ui_text(696));
    float indent = ui_font_scaled(0.8f);
    ImGui::Indent(indent);
    if (ImGui::BeginMenu(ui_text(1164))) {
        ui_fight_history_menu(&s->history_hover);
        ImGui::EndMenu();
    }
    ImGui::Unindent(indent);
    ui_text_in(ui_palette(CCOL_MGREY), ui_text(929));
    float small = ui_font_scaled(0.2f);
    ImGui::Indent(small);
    if (const graph_series_entry* t = g_combat.graph_series)
        for (uint32_t k = 0; k < areagraphs_series_count; k++) limit_row(&t[k]);
    ImGui::Unindent(small);
    if (p->buff_out || p->buff_in) buff_select_menu(record, p, s);
    ui_exclude_options(record, p->exclude, ui_text(1181), areagraphs_compute_apc);
    if (ImGui::BeginMenu(ui_text(917))) {
        ui_text_in(ui_palette(CCOL_MGREY), ui_text(918));
        ImGui::SetNextItemWidth(ui_font_scaled(5.0f));
        ImGui::InputFloat(ui_text(940), &p->pixels_per_segment, 0, 0, "%.0f");
        ImGui::SetNextItemWidth(ui_font_scaled(5.0f));
        ImGui::InputInt(ui_text(923), &p->stride_ms, 0, 0);
        ImGui::SetNextItemWidth(ui_font_scaled(3.0f));
        ImGui::InputInt(ui_text(872), &p->window_ms, 0, 0);
        ui_text_in(ui_palette(CCOL_MGREY), ui_text(942));
        ui_flag_checkbox(ui_text(941), &p->not_rolling, true);
        ImGui::EndMenu();
    }
    filter_menu(record, s);
    if (ImGui::BeginMenu(ui_text(691))) {
        ui_text_in(ui_palette(CCOL_MGREY), ui_text(762));
        ui_flag_checkbox(ui_text(1167), &p->subgroup_colours);
        ui_flag_checkbox(ui_text(950), &p->unique_colours);
        ui_flag_checkbox(ui_text(949), &p->keep_selected_colour);
        ui_flag_checkbox(ui_text(699), &p->profession_text);
        ui_flag_checkbox(ui_text(892), &p->profession_icons_off, true);
        ui_flag_checkbox(ui_text(945), &p->auto_select_self);
        ImGui::PushItemWidth(ui_font_scaled(5.0f));
        ImGui::InputFloat(ui_text(943), &p->non_selected_alpha, 0, 0, "%.0f");
        ImGui::InputFloat(ui_text(944), &p->non_highlighted_alpha, 0, 0, "%.0f");
        ImGui::PopItemWidth();
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu(ui_text(688))) {
        ui_text_in(ui_palette(CCOL_MGREY), ui_text(763));
        ui_flag_checkbox(ui_text(1086), &p->buttons_off, true);
        ui_flag_checkbox(ui_text(705), &p->window_style_title);
        ui_flag_checkbox(ui_text(675), &p->scroll_bar_off, true);
        ImGui::SetNextItemWidth(ui_font_scaled(5.0f));
        ImGui::InputInt(ui_text(915), &p->squad_rows, 0, 0);
        ImGui::EndMenu();
    }
    ImGui::EndPopup();
    ImGui::PopStyleVar();
}

void title_buttons(panel_record* record, areagraphs_params* p, areagraphs_state* s)
{
    if (p->buttons_off) {
        s->buttons_width = 0;
        return;
    }
    ui_title_row row;
    // The row needs its width before the buttons exist, so it gets the width measured in the last
    // frame; the new one is stored for the next.
    ui_title_row_begin(&row, s->buttons_width);
    auto button = [&](uint32_t text, const char* id, bool active, uint32_t tip) {
        return ui_title_row_button(&row, ui_text(text), id, ui_palette(active ? CCOL_WHITE : CCOL_LGREY), ui_text(tip));
    };
    // The three colour buttons keep the two flags exclusive. The options menu can set both, and
    // unique colours then win, which is why the subgroup button is lit only without them.
    if (button(1170, "sqbp", !p->subgroup_colours && !p->unique_colours, 1169))
        p->subgroup_colours = p->unique_colours = 0;
    if (button(1171, "sqbs", p->subgroup_colours && !p->unique_colours, 1167)) p->subgroup_colours = 1, p->unique_colours = 0;
    if (button(1172, "sqbu", p->unique_colours, 950)) p->unique_colours = 1, p->subgroup_colours = 0;
    // The running mean is worked into the stored values, so switching it takes a new computation.
    // Colours are chosen while drawing and need none.
    if (button(1174, "sqbf", p->not_rolling, 1173)) {
        p->not_rolling = 1;
        panel_queue_metrics(areagraphs_compute_apc, record);
    }
    if (button(1176, "sqbr", !p->not_rolling, 1175)) {
        p->not_rolling = 0;
        panel_queue_metrics(areagraphs_compute_apc, record);
    }
    s->buttons_width = ui_title_row_end(&row, p->window_style_title);
}

// Later tests override earlier ones. The hidden states come last, so a hidden player looks hidden
// even under the mouse. The unique colour is only read here; line_colour assigns it while the
// graphs are drawn, which happens before the list.
ImVec4 list_colour(areagraphs_params* p, areagraphs_state* s, agent_record* a)
{
    ImVec4 c = ui_palette(CCOL_LGREY);
    if (a->profession >= 1 && a->profession <= 9) c = opaque(g_main.prof_back[a->profession]);
    if (p->subgroup_colours && a->subgroup < appearance_subgroup_count) c = opaque(g_main.sq_back[a->subgroup]);
    if (p->unique_colours) {
        const float* u = a->stats.graph_colour;
        c = ImVec4(u[0], u[1], u[2], u[3]);
    }
    if (a == s->selected) c = graphs_colour(CCOL_GRAPHS_NAME_SELECTED);
    if (a == s->hovered) c = graphs_colour(CCOL_GRAPHS_NAME_HIGHLIGHT);
    if (profession_hidden(s, a->profession) || subgroup_hidden(s, a->subgroup)) c = ui_palette(CCOL_LGREY);
    if (a->stats.graph_hidden) c = ui_palette(CCOL_MGREY);
    return c;
}

// Lays the players out line by line and takes the hover, selection and hide input. It runs after
// the plots, so what it changes reaches the lines one frame later. The records in order are read
// and written, so slots_lock must be held.
void player_list(panel_record* record, areagraphs_params* p, areagraphs_state* s, agent_record** order,
                 uint32_t count, float column_w, uint32_t columns, float height)
{
    ImGui::BeginChild("###sqlist", ImVec2(0, height), false, p->scroll_bar_off ? ImGuiWindowFlags_NoScrollbar : 0);
    bool hovered_any = false;
    // Counts the entries drawn instead of using i, because a skipped slot would leave a hole. With
    // 4 columns, entry 5 counted from 0 lands in column 1 of the second line.
    uint32_t placed = 0;
    char text[64];
    for (uint32_t i = 0; i < count; i++) {
        agent_record* a = order[i];
        if (!a || a == g_combat.sentinel) continue;
        if (placed % columns) ImGui::SameLine(column_w * (float)(placed % columns));
        placed++;
        ImGui::PushID(a);
        // The group turns checkbox, icon and name into one item, so the hover and click tests
        // after EndGroup cover the entire entry.
        ImGui::BeginGroup();
        float x = ImGui::GetCursorPosX();
        ImGui::PushStyleColor(ImGuiCol_Text, list_colour(p, s, a));
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
        snprintf(text, sizeof text, "###cb%llu", (unsigned long long)a->unique_id);
        bool visible = !a->stats.graph_hidden;
        if (ImGui::Checkbox(text, &visible)) a->stats.graph_hidden = visible ? 0 : 1;
        ImGui::PopStyleVar();
        // SameLine inside a group adds the group's offset to its argument: place by hand.
        ImGui::SameLine();
        ImGui::SetCursorPosX(x + ui_font_scaled(1.5f));
        if (!p->profession_icons_off) {
            if (void* icon = prof_icon(a->profession, a->elite)) {
                float size = ImGui::GetFontSize() - 1.0f;
                ImGui::Image((ImTextureID)icon, ImVec2(size, size));
                ImGui::SameLine();
            }
        }
        if (p->profession_text) {
            snprintf(text, sizeof text, "(%s)", prof_short_name(a->profession, a->elite, g_main.lang));
            ImGui::TextUnformatted(text);
            ImGui::SameLine();
        }
        ui_agent_name_cell(a, 0, 0, 1, NULL);
        ImGui::PopStyleColor();
        ImGui::EndGroup();
        if (ImGui::IsItemHovered()) {
            s->hovered = s->last_hovered = a;
            hovered_any = true;
        }
        // A click on the selected player takes the selection back.
        if (ImGui::IsItemClicked()) s->selected = s->selected == a ? NULL : a;
        ImGui::PopID();
    }
    options_popup(record, p, s);
    ImGui::EndChild();
    // hovered is dropped once the mouse is on no entry, while last_hovered keeps the most recent
    // player.
    if (!hovered_any) s->hovered = NULL;
    if (s->selected && player_filtered(s, s->selected)) s->selected = NULL;   // listed: checked at the draw's start
}

}  // namespace

// Runs at the start of each draw, so a zeroed settings block becomes usable and an unusable edit
// is replaced one frame later. A share of 15 becomes 100, not the minimum of 20. The negated
// comparisons also catch NaN, for which a plain "less than" test would be false.
void areagraphs_apply_defaults(areagraphs_params* p)
{
    if (p->squad_rows < 1) p->squad_rows = 5;
    if (p->stride_ms < 3500) p->stride_ms = 3500;
    float* shares[] = {&p->share_dps[0],           &p->share_dps[1],           &p->share_cleanse_strip[0],
                       &p->share_cleanse_strip[1], &p->share_cleanse_strip[2], &p->share_cleanse_strip[3],
                       &p->share_buff[0],          &p->share_buff[1],          &p->share_dps_target[0],
                       &p->share_dps_target[1]};
    for (float* share : shares)
        if (!(*share >= 20.0f)) *share = 100.0f;
    if (!(p->pixels_per_segment > 0)) p->pixels_per_segment = 7.0f;
    if (!(p->non_selected_alpha > 0)) p->non_selected_alpha = 100.0f;
    if (!(p->non_highlighted_alpha > 0)) p->non_highlighted_alpha = 100.0f;
    if (!p->buff_id) p->buff_id = 740;
}

// First half of a drag. If a range is set or begun, the press removes it and returns 1; the
// release that follows finds no start and does nothing. Otherwise only the start is stored, and
// the windows are left alone until the release completes the range.
uint32_t areagraphs_range_press(uint64_t span_start, uint64_t span_end, float f)
{
    combat_context* c = &g_combat;
    if (c->history_view_start || c->history_view_end) {
        c->history_view_start = c->history_view_end = 0;
        worker_reset_all_windows(c, 0);
        return 1;
    }
    c->history_view_start = span_point(span_start, span_end, f);
    return 0;
}

// Completes the range begun by the press, or returns 0 if there is none. A plain click yields
// equal times and clears the range. Dragging to the left swaps the ends: a press at 115000 and a
// release at 105000 give 105000 to 115000. The windows are reset last, when both ends are final.
uint32_t areagraphs_range_release(uint64_t span_start, uint64_t span_end, float f)
{
    combat_context* c = &g_combat;
    if (!c->history_view_start) return 0;
    uint64_t end = span_point(span_start, span_end, f);
    if (end == c->history_view_start) {
        c->history_view_start = c->history_view_end = 0;
    } else if (end < c->history_view_start) {
        c->history_view_end = c->history_view_start;
        c->history_view_start = end;
    } else {
        c->history_view_end = end;
    }
    worker_reset_all_windows(c, 0);
    return 1;
}

// Clears the seen marks as well, so the filter menu shrinks to the subgroups that later draws and
// computations find. It can be reached from the window's popup, where slots_lock is not held, and
// from the list's popup, where it is.
void areagraphs_unhide_all(panel_record* record)
{
    areagraphs_state* s = areagraphs_state_of(record);
    if (!s) return;
    memset(s->hidden_professions, 0, sizeof s->hidden_professions);
    memset(s->hidden_subgroups, 0, sizeof s->hidden_subgroups);
    memset(s->seen_subgroups, 0, sizeof s->seen_subgroups);
    // The listed players stay valid only under slots_lock (re-entrant: the list's popup
    // already holds it).
    combat_slots_lock(&g_combat);
    for (uint32_t i = 0; i < s->player_count && i < areagraphs_player_limit; i++)
        if (s->players[i]) s->players[i]->stats.graph_hidden = 0;
    combat_slots_unlock(&g_combat);
    // The stats of disconnected players carry the same flag and are not reached through
    // s->players.
    if (ring_list* cache = g_combat.disconnected_cache) {
        rlist_lock(cache);
        for (void* e = rlist_head(cache); e; e = rlist_next(cache, e))
            ((disconnected_cache_entry*)e)->stats.graph_hidden = 0;
        rlist_unlock(cache);
    }
}

// With an exclusion mask and window_ms at 9500, the bracketed options are text 751, a space and
// "10s", as milliseconds are rounded up to whole seconds. Without params or state the options are
// left out, but the time span still follows.
void areagraphs_title_text(panel_record* record, char* out, uint32_t size)
{
    areagraphs_params* p = areagraphs_params_of(record);
    areagraphs_state* s = areagraphs_state_of(record);
    char options[64] = "";
    if (p && s && (s->exclusion_mask || p->window_ms)) {
        char seconds[24] = "";
        if (p->window_ms) snprintf(seconds, sizeof seconds, "%s%.0fs", "", ceil(p->window_ms / 1000.0));
        bool both = s->exclusion_mask && p->window_ms;
        snprintf(options, sizeof options, " (%s%s%s)", s->exclusion_mask ? ui_text(751) : "", both ? " " : "", seconds);
    }
    view_summary view = {};
    agent_summary_fill(combat_self_agent(&g_combat), &view, 1);
    char a[64], b[64], span[160];
    // For an overridden range both times count from the first event in the pool. Without one the
    // range's own start is the origin and reads as zero. The differences are cast to signed, so a
    // start before the first event comes out negative and not as a huge number.
    if (view.time_override) {
        uint64_t origin = view.start_ms;
        if (slot_pool* events = view.events) {
            pool_lock(events);
            pool_iterator it;
            if (auto* first = (const queued_event*)pool_iter_first(events, &it)) origin = first->ev.time;
            pool_unlock(events);
        }
        fmt_duration((double)(int64_t)(view.start_ms - origin) / 1000.0, a, sizeof a, 0, 0, 1);
        fmt_duration((double)(int64_t)(view.end_ms - origin) / 1000.0, b, sizeof b, 0, 0, 1);
        snprintf(span, sizeof span, "(%s: %s - %s)", ui_text(955), a, b);
    } else {
        fmt_duration((double)(int64_t)(view.end_ms - view.start_ms) / 1000.0, a, sizeof a, 0, 0, 1);
        snprintf(span, sizeof span, "(%s: %s)", ui_text(613), a);
    }
    snprintf(out, size, "%s%s %s", ui_text(906), options, span);
}

// Applies the rules of the graph lines, which includes giving the player a unique colour when that
// mode is on and none is assigned yet. That path reads the listed players, so slots_lock is needed
// here too. Returns 1 for the focus player; on a missing argument it returns 0 and leaves out
// untouched.
uint32_t areagraphs_line_colour(panel_record* record, agent_record* player, float out[4])
{
    areagraphs_state* s = areagraphs_state_of(record);
    if (!s || !areagraphs_params_of(record) || !player) return 0;
    ImVec4 c = line_colour(record, player);
    out[0] = c.x, out[1] = c.y, out[2] = c.z, out[3] = c.w;
    return player == focus_player(s) ? 1 : 0;
}

void areagraphs_draw(panel_record* record, uint32_t, uint32_t)
{
    if (!record || !record->visible) return;
    // Growing has to come first: the accessors return null for a blob that is too small, and their
    // results are used without a check from here on.
    panel_params_grow(record, areagraphs_params_bytes);
    panel_state_grow(record, areagraphs_state_bytes);
    areagraphs_params* p = areagraphs_params_of(record);
    areagraphs_state* s = areagraphs_state_of(record);
    areagraphs_apply_defaults(p);
    combat_context* c = &g_combat;

    if (g_main.map_id != s->map_id) {
        s->hovered = s->selected = NULL;
        s->map_id = g_main.map_id;
    }
    agent_record* self = combat_self_agent(c);
    // Acts once for each new self record. auto_selected remembers whom it chose, so a selection
    // the user takes back is not restored in the next frame.
    if (p->auto_select_self && self && self != c->sentinel && self != s->auto_selected)
        s->auto_selected = s->selected = self;

    const graph_series_entry* table = c->graph_series;
    // The shown shares in units of 100 percent. Graphs at 100, 100 and 50 make 2.5 units; with 500
    // pixels free a unit is 200, and the graphs get 200, 200 and 100 pixels, which uses the space
    // up exactly.
    float units = 0;
    for (uint32_t k = 0; table && k < areagraphs_series_count; k++)
        if (areagraphs_series_shown(&table[k])) units += *table[k].share / 100.0f;

    ImGuiStyle& style = ImGui::GetStyle();
    int title_colours = 0;
    bool open = true;
    bool* close = &open;
    // In this style the title bar takes the window's background colour and, as Begin gets a null
    // pointer, has no close button. Begin draws the title bar, so the colours can be popped right
    // after it.
    if (p->window_style_title) {
        ImVec4 bg = style.Colors[ImGuiCol_WindowBg];
        ImGui::PushStyleColor(ImGuiCol_TitleBg, bg);
        ImGui::PushStyleColor(ImGuiCol_TitleBgActive, bg);
        ImGui::PushStyleColor(ImGuiCol_TitleBgCollapsed, bg);
        title_colours = 3;
        close = NULL;
    }
    char title[256];
    areagraphs_title_text(record, title, sizeof title);
    panel_set_title(record, title);
    ImGui::SetNextWindowSizeConstraints(ImVec2(ui_font_scaled(40.0f), ui_font_scaled(10.0f)), ImVec2(6000, 2000));
    int flags = panel_window_flags(record) | ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;
    // The result is not needed, because ImGui requires End whatever Begin returns. A click on the
    // close button only clears visible; this frame still runs to its End.
    ImGui::Begin(record->title, close, flags);
    if (!open) record->visible = 0;
    panel_store_rect(record);
    ui_apply_placement(record);
    ImGui::PopStyleColor(title_colours);
    options_popup(record, p, s);

    float prof_w = p->profession_text ? g_main.text_width_cache[0] : 0;
    float icon_w = p->profession_icons_off ? 0 : ImGui::GetTextLineHeightWithSpacing();
    float column_w = 21 * ImGui::CalcTextSize("w").x + 2 * style.WindowPadding.x + icon_w + prof_w;
    ImVec2 avail = ImGui::GetContentRegionAvail();
    // At least one column is needed, since the row count below divides by it.
    uint32_t columns = column_w > 0 ? (uint32_t)floorf(avail.x / column_w) : 1;
    if (columns < 1) columns = 1;
    // 700 pixels at 7 per segment ask for 100 points. This is set ahead of the branches because
    // areagraphs_compute returns at once while it is 0, and the graph branch needs the player list
    // which that computation delivers.
    s->wanted_points = (int32_t)floorf(avail.x / p->pixels_per_segment);

    if (c->map_no_simulation) {
        ui_text_in(ui_palette(CCOL_LGREY), ui_text(732));
    } else if (!s->player_count) {
        ui_text_in(ui_palette(CCOL_LGREY), ui_text(322));
    } else {
        // Held until the list is done. The metrics thread frees and replaces the series buffer
        // under this lock, so neither the buffer nor the player pointers may be used outside it.
        // player_count is read again inside for the same reason.
        combat_slots_lock(c);
        title_buttons(record, p, s);
        uint32_t count = s->player_count < areagraphs_player_limit ? s->player_count : areagraphs_player_limit;
        // The selection and hover are kept as pointers: only a record still listed (valid
        // under slots_lock) is read through them.
        auto listed = [&](agent_record* a) {
            for (uint32_t i = 0; a && i < count; i++)
                if (s->players[i] == a) return true;
            return false;
        };
        if (!listed(s->selected)) s->selected = NULL;
        if (!listed(s->hovered)) s->hovered = NULL;
        if (!listed(s->last_hovered)) s->last_hovered = NULL;
        // Rounded up: 23 players in 4 columns need 6 rows. With squad_rows at 5 the list is 5 rows
        // high and the rest is reached by scrolling.
        uint32_t rows = (count + columns - 1) / columns;
        if ((int32_t)rows > p->squad_rows) rows = (uint32_t)p->squad_rows;
        float h_rows = ui_line_scaled((float)rows);
        // Each graph ends with an item, which adds the item spacing below it.
        uint32_t graphs = 0;
        for (uint32_t k = 0; table && s->series && k < areagraphs_series_count; k++)
            if (areagraphs_series_shown(&table[k])) graphs++;
        float free = ImGui::GetContentRegionAvail().y - h_rows - style.ItemSpacing.y - graphs * style.ItemSpacing.y;
        // If the list and the spacing already exceed the window, the graphs get height 0 instead
        // of a negative one.
        float unit = units > 0 ? (free > 0 ? free : 0) / units : 0;

        // Sorting works on a copy and leaves s->players as the computation published it. A null
        // slot turns sorting off, so the comparators receive real records only, and player_list
        // skips the gap.
        agent_record* order[areagraphs_player_limit];
        bool complete = true;
        for (uint32_t i = 0; i < count; i++) {
            agent_record* a = order[i] = s->players[i];
            if (!a) {
                complete = false;
                continue;
            }
            a->stats_ptr = &a->stats;
            if (a->subgroup < subgroup_limit) s->seen_subgroups[a->subgroup] = 1;
        }
        if (complete && count >= 2)
            qsort(order, count, sizeof order[0], p->subgroup_colours ? areastats_cmp_subgroup : areastats_cmp_profession);

        if (s->series && table) {
            for (uint32_t k = 0; k < areagraphs_series_count; k++) {
                if (!areagraphs_series_shown(&table[k])) continue;
                char label[192];
                if (table[k].buff) {
                    // The buff series share one label text, so the chosen buff's name is added, or
                    // "-" if the skill has none.
                    skill_record* skill = skill_record_at(c, p->buff_id);
                    const char* name = skill->name && skill->name[0] ? skill->name : "-";
                    snprintf(label, sizeof label, "%s (%s)", ui_text(table[k].name), name);
                } else {
                    snprintf(label, sizeof label, "%s", ui_text(table[k].name));
                }
                plot(record, k, ImGui::GetContentRegionAvail().x, *table[k].share / 100.0f * unit, label);
            }
        }
        player_list(record, p, s, order, count, column_w, columns, h_rows);
        combat_slots_unlock(c);
    }
    ImGui::End();
}
