/*
 * Draws the area stats panel, a list of agents with bars, names and formatted numbers, together
 * with its right-click options menu. Per frame, areastats_draw prepares the record, takes the
 * slots lock, refreshes sort and sums, builds the title and then runs draw_row over s->sorted.
 * Settings live in areastats_params and results in areastats_state, while draw_frame carries what
 * the rows of one draw have in common. Menu widgets write straight into the params, so most edits
 * show at the next draw; those that change what has to be summed queue areastats_compute_apc. A
 * click on a name is only noted under the lock and acted on after it is released.
 */
#include "ui/area_stats_window.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "imgui.h"

#include "base/appearance.h"
#include "base/lang.h"
#include "base/pool.h"
#include "base/text.h"
#include "combat/agent.h"
#include "combat/agent_fields.h"
#include "combat/context.h"
#include "host/main_state.h"
#include "ui/area_stats.h"
#include "ui/detail.h"
#include "ui/panel.h"
#include "ui/widgets.h"

namespace {

// White stands in while the colour table is not set. The index is not range-checked here, so pass
// only the CCOL_CHCLI constants.
ImVec4 chcli_colour(uint32_t index) {
    return g_main.colours_chcli ? g_main.colours_chcli[index] : ImVec4(1, 1, 1, 1);
}

// Call this straight after the widget it describes, because IsItemHovered looks at the last item
// submitted. Id 0 means no tooltip, and the "%s" keeps percent signs in the text from being read
// as a format.
void tooltip_on_hover(uint32_t id) {
    if (id && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ui_text(id));
}

// Returns true only in the frame of a change, so callers can hang follow-up work on it. With
// tooltip 0 the checkbox is still the last item on return, which sort_choices uses for its own
// hover test.
bool flag_box(uint32_t label, uint8_t* flag, uint32_t tooltip = 0) {
    bool changed = ui_flag_checkbox(ui_text(label), flag);
    tooltip_on_hover(tooltip);
    return changed;
}

// Bytes stored as "off": the checkbox shows the option.
bool inverted_box(uint32_t label, uint8_t* flag, uint32_t tooltip = 0) {
    bool changed = ui_flag_checkbox(ui_text(label), flag, true);
    tooltip_on_hover(tooltip);
    return changed;
}

// For settings kept as a 32-bit number. A non-zero value shows as ticked and is left as it is
// until a click writes 1 or 0.
bool session_box(uint32_t label, uint32_t* value) {
    bool on = *value != 0;
    bool changed = ImGui::Checkbox(ui_text(label), &on);
    if (changed) *value = on ? 1 : 0;
    return changed;
}

// Gives null while the table is not set or when the column is out of range, so callers have to
// test the result.
const areastats_column* column_entry(uint32_t column) {
    const areastats_column* table = combat_ctx()->areastats_columns;
    return table && column < areastats_column_count ? &table[column] : nullptr;
}

// Column 0 is the damage mode and counts as not normalized, whatever its table entry says.
bool column_normalized(uint32_t column) {
    const areastats_column* c = column_entry(column);
    return column && c && (c->flags & areastats_column_normalized);
}

// The unit is a text id for ui_text; 0 means the column has no unit, and column 0 gives 0 as well.
uint16_t column_unit(uint32_t column) {
    const areastats_column* c = column_entry(column);
    return column && c ? c->unit : 0;
}

// Chooses which of the two format sets is in use, so a panel can show different texts depending on
// the kind of map.
bool ordinary_mode() { return combat_ctx()->map_is_ordinary != 0; }

// Returns the buffer inside the params, not a copy: stats_menu edits it in place, so an edit
// reaches only the set for the current kind of map.
char* stats_format_of(areastats_params* p) { return ordinary_mode() ? p->stats_format : p->stats_format_other; }
char* title_format_of(areastats_params* p) { return ordinary_mode() ? p->title_format : p->title_format_other; }

// Appends at most n bytes of text, keeping the buffer terminated.
void append(char* out, uint32_t size, const char* text, uint32_t n = 0xFFFFFFFFu) {
    // One byte is kept for the terminator, and text that does not fit is cut without notice. With
    // size 8 and "abcde" stored, used is 5 and room is 2, so appending "xyz" stores "xy" and puts
    // the zero at index 7.
    size_t used = strnlen(out, size);
    if (used + 1 >= size) return;
    size_t room = size - 1 - used;
    size_t len = strlen(text);
    if (len > n) len = n;
    if (len > room) len = room;
    memcpy(out + used, text, len);
    out[used + len] = 0;
}

uint32_t number_text(double value, char* out, uint32_t size, int32_t precision) {
    return fmt_number(value, out, size, 0, precision);
}

// Formats the number only to learn how many characters it takes; areastats_format_stats pads
// shorter numbers to this width.
uint32_t number_width(double value) {
    char text[64];
    return number_text(value, text, sizeof text, 0);
}

// With units off this is an empty string, not null, so the result can go straight into a "%s".
const char* per_second_unit(const areastats_params* p) { return p->units_off ? "" : ui_text(1057); }

// "@6": as many decimals as a value below 1 needs for its first significant digit.
uint32_t column_sum_text(float value, char* out, uint32_t size, const char* unit) {
    // Zero and values from 1 up print without decimals, negative ones with one. For 0.034, scaled
    // goes 0.34, then 3.4, which leaves two decimals and prints "0.03".
    int decimals = 0;
    if (value < 0.0f) {
        decimals = 1;
    } else if (value > 0.0f && value < 1.0f) {
        decimals = 1;
        double scaled = value * 10.0;
        // The limit sits just under 1 because 0.01 as a float is slightly too small: scaled ends
        // at 0.99999998, and comparing with 1 would add a needless third decimal. The cap of 9
        // ends the loop for tiny values.
        while (scaled < 0.9999 && decimals < 9) {
            scaled *= 10.0;
            decimals++;
        }
    }
    int n = snprintf(out, size, "%.*f%s", decimals, (double)value, unit);
    // snprintf reports the length it wanted to write, so the stored length is measured again in
    // case the text was cut.
    return n < 0 ? 0 : (uint32_t)strnlen(out, size);
}

// A cached width of 0 means not measured yet, and the sample text is then measured on the spot.
// Callers pass a wide sample, not the real text, so that columns line up from row to row.
float cached_width(uint32_t index, const char* text) {
    float w = g_main.text_width_cache[index];
    return w > 0.0f ? w : ImGui::CalcTextSize(text).x;
}

// The number other panels compare against for combined bars.
uint32_t match_number(panel_record* record) {
    // A panel set to match another takes the number the user typed, otherwise its own instance
    // number. Panels that end up with the same number can join their bars. 0 is returned when
    // params or state are absent.
    areastats_params* p = areastats_params_of(record);
    areastats_state* s = areastats_state_of(record);
    if (!p || !s) return 0;
    if (p->sort_match && p->sort_match_number > 0) return (uint32_t)p->sort_match_number;
    return s->instance;
}

// Profession, elite and subgroup of the fight a row shows.
struct shown_fight {
    uint32_t profession, elite, subgroup;
    float length_seconds;
};

// In a column mode the agent's stats record decides, then the view if it was filled from one, and
// only then the agent's current values. This way a past fight shows the profession and subgroup
// the agent had in it.
shown_fight fight_of(agent_record* agent, uint32_t column, const view_summary* view) {
    shown_fight f = {agent->profession, agent->elite, agent->subgroup, 0.0f};
    if (column && agent->stats_ptr) {
        f.profession = agent->stats_ptr->profession;
        f.elite = agent->stats_ptr->elite;
        f.subgroup = agent->stats_ptr->subgroup;
    } else if (view->from_view) {
        f.profession = view->profession;
        f.elite = view->elite;
        f.subgroup = view->subgroup;
    }
    // An empty or reversed span leaves the length at 0; 12500 ms gives 12.5 seconds.
    if (view->end_ms > view->start_ms) f.length_seconds = (float)(view->end_ms - view->start_ms) / 1000.0f;
    return f;
}

// What one draw shares with its rows.
struct draw_frame {
    panel_record* record;
    areastats_params* p;
    areastats_state* s;
    panel_record* bars_from;     // the panel whose params give the bar options
    areastats_params* bp;
    agent_record* self;
    uint32_t column;
    uint32_t window_ms;
    // Divisor for the bars in a column mode, as returned by areastats_sums.
    float largest_preserved;
    // The totals that belong to this panel's incoming and friendly choice.
    const areastats_totals* block;
    // Stored in s->hovered once the rows are done, so the highlight appears one frame later.
    agent_record* hovered;
    // Kept until the slots lock is released, then handed to name_clicked.
    agent_record* clicked;
    ImVec2 default_padding;      // the style's padding before this panel pushed its own
};

// Draws one row at the cursor and leaves the cursor at the start of the next. The caller holds
// both the slots lock and this agent's lock. The bar goes first because later items are painted
// over it. index_number counts from 1, and the pinned top row passes 0 and shows none.
void draw_row(draw_frame& f, agent_record* agent, uint32_t index_number, bool top_row) {
    areastats_params* p = f.p;
    areastats_state* s = f.s;
    combat_context* c = combat_ctx();
    // The user's own row keeps its name even in an anonymous panel.
    bool hidden = p->anonymous && agent != f.self;
    // The spare record lends its name, profession and subgroup; the numbers still come from the
    // real agent.
    agent_record* shown = hidden && c->spare_record ? c->spare_record : agent;
    const span_summary* summary = agent->scratch_ptr ? agent->scratch_ptr : &agent->self_scratch;
    view_summary view = {};
    agent_summary_fill(agent, &view, p->use_squad);
    shown_fight fight = fight_of(agent, f.column, &view);
    // Only the identity is replaced. The length stays that of the real fight, because the combat
    // time column below may print it.
    if (hidden) fight = {shown->profession, shown->elite, shown->subgroup, fight.length_seconds};

    areastats_row_values_out values = {};
    areastats_row_values(summary, f.block, &values, p->incoming, p->friendly, agent, f.window_ms);
    // A matched order leaves the other panel's values in the agents, so the text takes
    // this panel's own column value.
    float own_value = f.column && agent->stats_ptr
                          ? areastats_column_value(f.column, agent->stats_ptr, p->use_squad)
                          : agent->sort_value;
    char stats[areastats_text_bytes];
    areastats_format_stats(f.record, agent, &values, own_value, stats);

    // Bars.
    float cleave = 0.0f, target = 0.0f;
    // The bar mode comes from the panel being matched, while the text above follows this panel's
    // own column, so the two can show different measures.
    uint32_t bar_column = areastats_selected_column(f.bp);
    // Agents that are not counted keep both bars at zero but still get their row and text.
    if (areastats_counted_for_bars(c, agent)) {
        if (bar_column) {
            float largest = f.largest_preserved;
            // A column has no separate target share, so both bars get the same length. A largest
            // value of 0 gives empty bars instead of a division by zero.
            cleave = target = largest != 0.0f ? agent->bar_value / largest : 0.0f;
        } else {
            float total = (float)values.total, largest = s->largest_total;
            float tgt = (float)values.target;
            if (f.bp->sort_per_second) {
                total = (float)values.per_second;
                tgt = (float)values.target_per_second;
                largest = s->largest_per_second;
            }
            // The divisor is at least 1, which covers the case where nobody has done anything yet.
            cleave = total / (largest > 1.0f ? largest : 1.0f);
            // The target bar is the target's part of the cleave bar. With total 500, target 200
            // and largest 1000, cleave is 0.5 and target is 0.5 * 200 / 500 = 0.2. Totals under 2
            // are divided by 1, so a total of 0 does no harm.
            target = cleave * tgt / (total < 2.0f ? 1.0f : total);
        }
        // A bar that is switched off takes the length of the other one, so only one length remains
        // visible; with both off nothing is drawn.
        if (f.bp->cleave_bar_off && f.bp->target_bar_off) cleave = target = 0.0f;
        else if (f.bp->cleave_bar_off) cleave = target;
        else if (f.bp->target_bar_off) target = cleave;
    }
    // A value that differs from itself is NaN. NaN and negative lengths become 0 before they reach
    // the layout arithmetic.
    if (cleave < 0.0f || cleave != cleave) cleave = 0.0f;
    if (target < 0.0f || target != target) target = 0.0f;

    ImGuiStyle& style = ImGui::GetStyle();
    float pad_x = p->bar_padding[0], pad_y = p->bar_padding[1];
    ImVec2 start = ImGui::GetCursorPos();
    float width = ImGui::GetContentRegionAvail().x;
    float line = ImGui::GetTextLineHeightWithSpacing();
    // areastats_combined_layout reads the same option to choose the palette, so the index and the
    // palette have to follow it together.
    uint32_t colour_index = p->subgroup_bar_colour ? fight.subgroup : fight.profession;
    areastats_combined_layout(f.record, colour_index, cleave, target, width, pad_y);

    float x = start.x + style.WindowPadding.x + pad_x;
    float y = start.y + pad_y;
    bool friendly = p->friendly != 0;
    if (!p->index_numbers_off) {
        if (!top_row) {
            char index[16];
            snprintf(index, sizeof index, "%u:", index_number);
            ImGui::SetCursorPos(ImVec2(x, y));
            ui_text_in(chcli_colour(friendly ? CCOL_CHCLI_INDEX_FRIEND : CCOL_CHCLI_INDEX_HOSTILE), index);
        }
        // The space is added even when no number was printed, so names in the pinned row line up
        // with those in the numbered rows.
        x += cached_width(2, "WW: ");
    }
    ImVec4 prof_colour = chcli_colour(friendly ? CCOL_CHCLI_PROF_FRIEND : CCOL_CHCLI_PROF_HOSTILE);
    // The profession colour goes on the icon and the short name only while index numbers are off;
    // otherwise the numbers carry the friend or hostile colour.
    bool prof_coloured = p->index_numbers_off != 0;
    if (!p->profession_icons_off) {
        void* icon = prof_icon(fight.profession, fight.elite);
        float side = ImGui::GetFontSize() - 1.0f;
        if (icon) {
            ImGui::SetCursorPos(ImVec2(x, y));
            ImVec4 tint = prof_coloured ? prof_colour : ImVec4(1, 1, 1, 1);
            ImGui::Image((ImTextureID)icon, ImVec2(side, side), ImVec2(0, 0), ImVec2(1, 1), tint);
            x += ImGui::GetTextLineHeight();   // without an image the name starts in its place
        }
    }
    if (p->profession_text) {
        char text[160];
        snprintf(text, sizeof text, "(%s)", prof_short_name(fight.profession, fight.elite, g_main.lang));
        ImGui::SetCursorPos(ImVec2(x, y));
        if (prof_coloured) ui_text_in(prof_colour, text);
        else ImGui::TextUnformatted(text);
        x += cached_width(0, "(WWW) ");
    }
    if (p->combat_time) {
        // Damage mode shows the summary's seconds. In a column mode a normalized column shows the
        // engaged seconds from the agent's stats and other columns show the length of the whole
        // fight. The tooltip below makes the same choice.
        float seconds = summary->seconds;
        if (f.column) seconds = column_normalized(f.column) && agent->stats_ptr
                                    ? agent->stats_ptr->total[STAT_ENGAGED_SECONDS]
                                    : fight.length_seconds;
        char text[64];
        fmt_duration(seconds, text, sizeof text, 0, 0, 1);
        float column_width = cached_width(1, "19m99s");
        float w = ImGui::CalcTextSize(text).x;
        // Right-aligns the time in its column: 35 pixels of text in a 50 pixel column start 15
        // further right. Text wider than the column starts at x.
        ImGui::SetCursorPos(ImVec2(x + (column_width > w ? column_width - w : 0.0f), y));
        ui_text_in(chcli_colour(CCOL_CHCLI_COMBATTIME), text);
        x += column_width + style.ItemSpacing.x;
    }

    // Name.
    ImVec4 name_colour = chcli_colour(agent == f.self ? CCOL_CHCLI_NAME_SELF : CCOL_CHCLI_NAME_FRIEND);
    if (!p->red_names_off && !(agent_game_flags(agent) & 0x20)) name_colour = chcli_colour(CCOL_CHCLI_NAME_LOADING);
    // The range test guards the lookup in prof_back, as the subgroup test does for sq_back; out of
    // range the earlier colour stays. Alpha is set to 1 so a translucent bar colour still gives a
    // solid name.
    if (p->name_colour_profession && fight.profession < appearance_prof_count) {
        name_colour = g_main.prof_back[fight.profession];
        name_colour.w = 1.0f;
    }
    if (p->name_colour_subgroup && fight.subgroup < appearance_subgroup_count) {
        name_colour = g_main.sq_back[fight.subgroup];
        name_colour.w = 1.0f;
    }
    // s->hovered was written at the end of an earlier draw, so the highlight trails the mouse by a
    // frame.
    if (s->hovered == agent) name_colour = chcli_colour(CCOL_CHCLI_NAME_HIGHLIGHT);
    ImGui::SetCursorPos(ImVec2(x, y));
    ImGui::PushStyleColor(ImGuiCol_Text, name_colour);
    ui_agent_name_cell(shown, p->name_length, p->account_names, p->use_squad, &view);
    ImGui::PopStyleColor();
    // Both tests refer to the name cell as the last item, so nothing may be submitted in between.
    // Anonymous rows get neither click nor tooltip, since those would use the real agent.
    if (!hidden) {
        if (ImGui::IsItemClicked(ImGuiMouseButton_Left)) f.clicked = agent;
        if (ImGui::IsItemHovered()) {
            // The panel's own padding is still pushed at this point and would also shape the
            // tooltip window, so the style's original value is put back around it.
            ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, f.default_padding);
            ImGui::BeginTooltip();
            ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(CCOL_LWHITE));
            float seconds = summary->seconds;
            if (f.column) seconds = column_normalized(f.column) && agent->stats_ptr
                                        ? agent->stats_ptr->total[STAT_ENGAGED_SECONDS]
                                        : fight.length_seconds;
            ui_player_tooltip(agent, p->account_names, p->use_squad, column_normalized(f.column) ? 1 : 0,
                              f.window_ms, seconds);
            ImGui::PopStyleColor();
            ImGui::EndTooltip();
            ImGui::PopStyleVar();
            f.hovered = agent;
        }
    }

    // Stats text at the end of the line.
    float text_w = ImGui::CalcTextSize(stats).x;
    // Right-aligns the text: with width 400, text 120, spacing 8 and no padding it starts 272 from
    // the row's left edge. The clamp below keeps long text from starting left of the name.
    float sx = start.x + width - text_w - (top_row ? 0.0f : style.ItemSpacing.x) - pad_x;
    ImGui::SetCursorPos(ImVec2(sx > x ? sx : x, y));
    ui_text_in(chcli_colour(agent->ui_mark ? CCOL_CHCLI_STAT_COMBAT : CCOL_CHCLI_STAT_OOC), stats);
    // The cursor was placed by hand throughout the row, so the next position is set explicitly.
    // The step must equal row_h in areastats_draw, or the list's height would no longer fit a
    // whole number of rows.
    ImGui::SetCursorPos(ImVec2(start.x, start.y + line + 2.0f * pad_y));
}

// A click on a name: closes the Detail window this panel opened, else opens one. Runs
// after slots_lock is released, since opening takes the registry's pools.
void name_clicked(panel_record* record, agent_record* agent) {
    // The Detail window is seeded with this panel's number, name style and fight span, so it opens
    // on the same view as the row that was clicked.
    areastats_params* p = areastats_params_of(record);
    areastats_state* s = areastats_state_of(record);
    if (!p || !s || !agent) return;
    agent_lock(agent);
    auto* open = (panel_record*)agent->detail_panel;
    // The stored id is the address of the panel that opened the window. A Detail window opened
    // from elsewhere does not match, so it is not closed here.
    bool ours = open && agent->detail_panel_id == (uint64_t)(uintptr_t)record;
    if (ours) open->visible = 0;
    // The agent lock covers reading the link and hiding the window, and is dropped before
    // panel_open_detail is called.
    agent_unlock(agent);
    if (ours) return;
    panel_record* detail = panel_open_detail(panel_registry_get(), agent, record, (uint64_t)(uintptr_t)record);
    if (detail_state* d = detail_state_of(detail)) {
        d->buffs = 0;
        d->from_area_buffs = 0;
        d->source_number = s->instance;
        d->account_names = p->account_names;
        d->fight_span = p->use_squad;
    }
}

}  // namespace

// Makes a record usable and returns 0 when it cannot. It runs on each draw of a visible panel, so
// its defaults and limits also correct whatever the options menu has just written.
uint32_t areastats_prepare(panel_record* record) {
    if (!record) return 0;
    // Both blocks are grown before their pointers are fetched, so the pointers refer to blocks of
    // the full size.
    panel_params_grow(record, areastats_params_bytes);
    panel_state_grow(record, areastats_state_bytes);
    areastats_params* p = areastats_params_of(record);
    areastats_state* s = areastats_state_of(record);
    if (!p || !s) return 0;
    static const char stats_default[] = "@1 (@2, @3)";
    // An emptied format gets the default back at the next draw. sizeof counts the terminator, so
    // the copy is a complete string.
    if (!p->stats_format[0]) memcpy(p->stats_format, stats_default, sizeof stats_default);
    if (!p->stats_format_other[0]) memcpy(p->stats_format_other, stats_default, sizeof stats_default);
    // The older title format is taken over only while the newer one is empty. Its last byte is
    // overwritten with zero because the old array may be full without a terminator.
    if (!p->title_format[0] && p->old_title_format[0]) {
        memcpy(p->title_format, p->old_title_format, sizeof p->old_title_format);
        p->title_format[sizeof p->old_title_format - 1] = 0;
    }
    if (!p->title_format_other[0] && p->old_title_format_other[0]) {
        memcpy(p->title_format_other, p->old_title_format_other, sizeof p->old_title_format_other);
        p->title_format_other[sizeof p->old_title_format_other - 1] = 0;
    }
    // With self_on_top a count of 0 is kept, and areastats_draw then gives the list the height of
    // one row.
    if (p->max_rows == 0 && !p->self_on_top) p->max_rows = 10;
    if (p->window_width == 0) p->window_width = 400;
    // A vertical alignment of 0 is read as not set and becomes centred.
    if (p->title_align[1] == 0.0f) p->title_align[1] = 0.5f;
    if (!p->self_on_top) p->hide_self = 0;
    // Texts kept in fixed arrays stay terminated whatever the settings file held.
    p->stats_format[31] = p->stats_format_other[31] = p->title_format[31] = p->title_format_other[31] = 0;
    p->shown_name[23] = 0;
    // Exactly one flag is left set, the one for the selected column; the option checkboxes read
    // these flags.
    memset(s->column_flags, 0, sizeof s->column_flags);
    s->column_flags[areastats_selected_column(p)] = 1;
    // Paddings are kept at whole pixels, also after being typed in by hand.
    for (float* v : {&p->window_padding[0], &p->window_padding[1], &p->bar_padding[0], &p->bar_padding[1]})
        *v = roundf(*v);
    return 1;
}

// The out buffer must hold areastats_text_bytes; the result is the text's length. A column mode
// ignores the format and prints value and unit. Otherwise "@1" to "@6" are replaced: with units
// off, "@1 (@2, @3)" for a total of 950, 40 per second and a share of 35 gives "950 (40, 35%)".
uint32_t areastats_format_stats(panel_record* record, agent_record*, const areastats_row_values_out* v,
                                float sort_value, char* out) {
    out[0] = 0;
    areastats_params* p = areastats_params_of(record);
    areastats_state* s = areastats_state_of(record);
    if (!p || !s || !v) return 0;
    uint32_t column = areastats_selected_column(p);
    char number[64];
    if (column) {
        number_text(sort_value, number, sizeof number, -1);
        append(out, areastats_text_bytes, number);
        uint16_t unit = column_unit(column);
        if (unit && !p->units_off) append(out, areastats_text_bytes, ui_text(unit));
        return (uint32_t)strlen(out);
    }
    const char* format = stats_format_of(p);
    // Padding uses the width of the largest values in the panel, so numbers of different length
    // end at the same place in each row.
    uint32_t total_width = number_width(s->largest_total);
    uint32_t ps_width = number_width(s->largest_per_second);
    if (ps_width < 1) ps_width = 1;
    bool even = s->smallest_total == s->largest_total && s->largest_total != 0.0f;
    // If smallest and largest total are equal, as with a single row, a share can reach 100 and
    // needs three digits. Otherwise two are reserved.
    const char* share_format = p->pad_with_spaces && even ? "%3.0f%%" : (p->pad_with_spaces ? "%2.0f%%" : "%.0f%%");
    char piece[128];
    for (uint32_t i = 0; i < 32 && format[i]; i++) {
        char token = format[i] == '@' && i + 1 < 32 ? format[i + 1] : 0;
        // Anything that is not a known token is copied as typed, so "@9" or a lone "@" at the end
        // appears unchanged.
        if (token < '1' || token > '6') {
            char one[2] = {format[i], 0};
            append(out, areastats_text_bytes, one);
            continue;
        }
        // Skips the digit; the loop's own increment skips the "@".
        i++;
        switch (token) {
        case '1':
        case '4':
            number_text(token == '1' ? v->total : v->target, number, sizeof number, 0);
            if (p->pad_with_spaces) snprintf(piece, sizeof piece, "%*s", (int)total_width, number);
            else snprintf(piece, sizeof piece, "%s", number);
            break;
        case '2':
        case '5':
            number_text(token == '2' ? v->per_second : v->target_per_second, number, sizeof number, 0);
            if (p->pad_with_spaces) snprintf(piece, sizeof piece, "%*s%s", (int)ps_width, number, per_second_unit(p));
            else snprintf(piece, sizeof piece, "%s%s", number, per_second_unit(p));
            break;
        // Only "3" and "6" arrive here, the share of the total and the share against the target.
        default:
            snprintf(piece, sizeof piece, share_format, (double)(token == '3' ? v->share : v->target_share));
            break;
        }
        append(out, areastats_text_bytes, piece, 63);
    }
    return (uint32_t)strlen(out);
}

// Uses the same "@" syntax as the row text, but with other meanings: sums per second for 1 and 3,
// plain sums for 2 and 4, the target's name for 5 and the column sum for 6. Tokens 3 and 4 are the
// target versions.
uint32_t areastats_format_title(panel_record* record, const areastats_totals* totals, char* out) {
    out[0] = 0;
    areastats_params* p = areastats_params_of(record);
    areastats_state* s = areastats_state_of(record);
    if (!p || !s || !totals) return 0;
    combat_context* c = combat_ctx();
    uint32_t column = areastats_selected_column(p);
    const char* format = title_format_of(p);
    char number[64], piece[128];
    for (uint32_t i = 0; i < 31 && format[i]; i++) {
        char token = format[i] == '@' && i + 1 < 31 ? format[i + 1] : 0;
        if (token < '1' || token > '6') {
            char one[2] = {format[i], 0};
            append(out, areastats_text_bytes, one);
            continue;
        }
        i++;
        switch (token) {
        case '1':
        case '3': {
            // In a column mode the damage tokens print 0, because the damage sums belong to the
            // damage mode.
            uint32_t value = column ? 0 : (token == '1' ? totals->sum_per_second : totals->target_sum_per_second);
            number_text(value, number, sizeof number, 0);
            snprintf(piece, sizeof piece, "%s%s", number, per_second_unit(p));
            break;
        }
        case '2':
        case '4':
            number_text(column ? 0 : (token == '2' ? totals->sum : totals->target_sum), piece, sizeof piece, 0);
            break;
        case '5': {
            const char* name = "-";
            agent_record* target = combat_target(c, 1);
            // A resolved target name comes first, then the name on the target's record unless that
            // is the sentinel. If neither is there, the title shows "-".
            if (c->target_name && c->target_name->state == NAME_RESOLVED) name = c->target_name->text;
            else if (target && target != c->sentinel && target->name && target->name[0]) name = target->name;
            snprintf(piece, sizeof piece, "%s", name);
            break;
        }
        default: {
            uint16_t unit = column_unit(column);
            column_sum_text(s->column_sum, piece, sizeof piece, unit && !p->units_off ? ui_text(unit) : "");
            break;
        }
        }
        append(out, areastats_text_bytes, piece, 63);
    }
    return (uint32_t)strlen(out);
}

// Puts a fixed part made from the options in front of the user's title format. Brackets are added
// only if something goes in them, and "before" records whether the next entry needs a space in
// front.
uint32_t areastats_title_text(panel_record* record, char* out) {
    out[0] = 0;
    areastats_params* p = areastats_params_of(record);
    areastats_state* s = areastats_state_of(record);
    if (!p || !s) return 0;
    combat_context* c = combat_ctx();
    uint32_t column = areastats_selected_column(p);
    const uint32_t size = areastats_text_bytes;
    if (!p->default_title_off) {
        bool excl = s->exclusion_mask != 0;
        if (column) {
            const areastats_column* entry = column_entry(column);
            append(out, size, entry ? ui_text(entry->label) : "", 39);
            bool normalized = column_normalized(column);
            if (normalized || p->use_squad || excl) {
                append(out, size, " (");
                bool before = false;
                // A normalized column hides the squad mark, so at most one of the two is shown.
                if (normalized) append(out, size, ui_text(1185)), before = true;
                else if (p->use_squad) append(out, size, ui_text(1160)), before = true;
                if (excl) {
                    if (before) append(out, size, " ");
                    append(out, size, ui_text(751));
                }
                append(out, size, ")");
            }
        } else {
            append(out, size, ui_text(703));
            if (p->incoming) {
                char taken[96];
                snprintf(taken, sizeof taken, " %s", ui_text(704));
                append(out, size, taken);
            }
            uint32_t window_ms = areastats_window_ms(p);
            if (p->use_squad || excl || window_ms) {
                append(out, size, " (");
                bool before = false;
                if (p->use_squad) append(out, size, ui_text(1160)), before = true;
                if (excl) {
                    if (before) append(out, size, " ");
                    append(out, size, ui_text(751));
                    before = true;
                }
                if (window_ms) {
                    char seconds[32];
                    // Rounds up to whole seconds, so a window of 2500 ms reads "3s".
                    snprintf(seconds, sizeof seconds, "%s%.0fs", before ? " " : "", ceil(window_ms / 1000.0));
                    append(out, size, seconds);
                }
                append(out, size, ")");
            }
        }
    }
    // Where the map has no simulation the fixed part stands alone, since there are no sums to
    // show.
    if (!c->map_no_simulation) {
        char title[areastats_text_bytes];
        areastats_format_title(record, areastats_totals_block(s->totals, p->incoming, p->friendly), title);
        append(out, size, title);
    }
    return (uint32_t)strlen(out);
}

uint32_t areastats_combined_span(panel_record* record, float* total, float* offset) {
    *total = *offset = 0.0f;
    // Finds the joined width of the panels that share one long bar and where this panel starts in
    // it. With panels 1, 2 and 3 each 400 wide and a padding of 8, each adds 384, so panel 2 gets
    // total 1152 and offset 384. On an early return both outputs are 0.
    areastats_params* p = areastats_params_of(record);
    areastats_state* s = areastats_state_of(record);
    panel_registry* registry = panel_registry_get();
    if (!p || !s || !p->combine_bars || !registry->chcli_ids) return 0;
    uint32_t mine = match_number(record);
    float padding = 2.0f * ImGui::GetStyle().WindowPadding.x;
    pool_iterator it;
    for (void* slot = pool_iter_first(registry->chcli_ids, &it); slot; slot = pool_iter_next(registry->chcli_ids, &it)) {
        panel_record* other = panel_by_id(registry, *(uint32_t*)slot);
        areastats_params* op = areastats_params_of(other);
        areastats_state* os = areastats_state_of(other);
        if (!op || !os || !op->combine_bars || !areastats_visible_in_mode(other)) continue;
        // Panels measuring different fight spans are not joined, as their bars would not describe
        // the same amount.
        if ((op->use_squad != 0) != (p->use_squad != 0)) continue;
        // A panel belongs to the group if it is the one named by the number or if it follows that
        // number itself.
        if (os->instance != mine && match_number(other) != mine) continue;
        float w = (float)op->window_width - padding;
        *total += w;
        // The order along the bar follows the instance numbers, not the positions on screen.
        if (os->instance < s->instance) *offset += w;
    }
    return *total > 0.0f ? 1 : 0;
}

void areastats_combined_layout(panel_record* record, uint32_t colour_index, float back, float front, float width,
                               float margin) {
    // When bars are joined, a fraction covers the total width and this panel draws its slice. With
    // total 1152, offset 384 and width 384, a bar of 0.5 ends at 576, so (576 - 384) / 384 = 0.5
    // of this panel is filled. A bar ending before the offset gives 0, and one running on into the
    // next panel gives more than 1.
    areastats_params* p = areastats_params_of(record);
    uint32_t by_subgroup = p && p->subgroup_bar_colour ? 1 : 0;
    float total, offset;
    if (p && p->combine_bars && width > 0.0f && areastats_combined_span(record, &total, &offset)) {
        back = back * total > offset ? (back * total - offset) / width : 0.0f;
        front = front * total > offset ? (front * total - offset) / width : 0.0f;
    }
    ui_draw_colour_bar(colour_index, back, front, width, margin, by_subgroup);
}

void areastats_draw(panel_record* record, uint32_t, uint32_t) {
    // The visibility test comes first, so a hidden panel is neither grown nor given defaults.
    if (!areastats_visible_in_mode(record) || !areastats_prepare(record)) return;
    areastats_params* p = areastats_params_of(record);
    areastats_state* s = areastats_state_of(record);
    combat_context* c = combat_ctx();
    // Read before anything is pushed, since this is the padding the row tooltips go back to.
    ImVec2 default_padding = ImGui::GetStyle().WindowPadding;

    bool push_align = p->title_align[0] != 0.0f || p->title_align[1] != 0.0f;
    bool push_padding = p->window_padding[0] != 0.0f || p->window_padding[1] != 0.0f;
    ImVec2 padding(p->window_padding[0], p->window_padding[1]);
    // vars counts only the title alignment. The window padding is left out because it is popped
    // and pushed again around the options popup.
    int vars = 0, colours = 0;
    if (push_align) ImGui::PushStyleVar(ImGuiStyleVar_WindowTitleAlign, ImVec2(p->title_align[0], p->title_align[1])), vars++;
    if (push_padding) ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    if (p->background_off) ImGui::PushStyleColor(ImGuiCol_WindowBg, ui_palette(CCOL_TRANSPARENT)), colours++;

    // Held until after ImGui::End, because the rows in s->sorted and the sums are read all the way
    // through.
    combat_slots_lock(c);
    uint32_t matched = 0;
    panel_record* bars_from = areastats_sort_matched(record, &matched);
    areastats_params* bp = areastats_params_of(bars_from);
    areastats_state* bs = areastats_state_of(bars_from);
    // Without a usable source panel this one supplies its own bar options and scroll position, so
    // bp and bs are valid below.
    if (!bp || !bs) bars_from = record, bp = p, bs = s;
    float largest_preserved = areastats_sums(record);

    char title[areastats_text_bytes];
    areastats_title_text(record, title);

    int title_colours = 0;
    // The bytes of visible are flags for separate kinds of map: offset 2 in WvW, offset 1
    // elsewhere. Closing clears just that byte, so the panel stays open on the other kind.
    uint8_t* close_byte = (uint8_t*)&record->visible + (c->map_is_wvw ? 2 : 1);
    bool open = *close_byte != 0;
    bool* close = &open;
    if (p->window_style_title) {
        ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
        ImGui::PushStyleColor(ImGuiCol_TitleBg, bg);
        ImGui::PushStyleColor(ImGuiCol_TitleBgActive, bg);
        ImGui::PushStyleColor(ImGuiCol_TitleBgCollapsed, bg);
        title_colours = 3;
        // With a null pointer ImGui draws no close button, so a title styled like the window has
        // none.
        close = nullptr;
    }

    panel_set_title(record, title);
    float width = (float)p->window_width;
    float min_height = (float)(p->min_height > 1 ? p->min_height : 1);
    // Equal minimum and maximum widths fix the width, while auto-resize is free to choose the
    // height from min_height upwards.
    ImGui::SetNextWindowSizeConstraints(ImVec2(width, min_height), ImVec2(width, 10000.0f));
    int flags = panel_window_flags(record) | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoScrollWithMouse;
    if (p->title_bar_off) flags |= ImGuiWindowFlags_NoTitleBar;
    if (p->allow_focus_off)
        flags |= ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoNavFocus;
    ImGui::Begin(record->title, close, flags);
    if (close && !open) *close_byte = 0;
    panel_store_rect(record);
    ui_apply_placement(record);
    if (title_colours) ImGui::PopStyleColor(title_colours);
    // Begin has already used the padding, so it is taken off to give the popup the normal one. It
    // is pushed again because draw_row and areastats_combined_span read WindowPadding.x from the
    // style.
    if (push_padding) ImGui::PopStyleVar();
    areastats_options_popup(record);
    if (push_padding) ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);

    draw_frame f = {record, p, s, bars_from, bp, combat_self_agent(c), areastats_selected_column(p),
                    areastats_window_ms(p), largest_preserved,
                    areastats_totals_block(s->totals, p->incoming, p->friendly), nullptr, nullptr,
                    default_padding};
    // The count is held to the array's limit before it is used to index s->sorted.
    uint32_t n = s->row_count < areastats_row_limit ? s->row_count : areastats_row_limit;
    if (c->map_no_simulation) {
        ui_text_in(ui_palette(CCOL_LGREY), ui_text(732));
        s->hovered = nullptr;
    } else if (n == 0) {
        ui_text_in(ui_palette(CCOL_LGREY), ui_text(322));
        s->hovered = nullptr;
    } else {
        float pad_y = p->bar_padding[1];
        bool self_present = false;
        // The sentinel in the list does not count as the user being present.
        for (uint32_t i = 0; i < n; i++) self_present |= s->sorted[i] == f.self && f.self != c->sentinel;
        // With a single row, pinning would only show the same row twice.
        bool self_top = p->self_on_top && n >= 2 && self_present;
        uint32_t rows_shown = p->self_only ? 1 : (uint32_t)(p->max_rows > 0 ? p->max_rows : 0);
        // A hidden own row takes no space in the list: with 5 rows and hide_self in effect, listed
        // is 4 and a max_rows of 10 shrinks to 4.
        uint32_t listed = n - (self_top && p->hide_self ? 1 : 0);
        if (!p->self_only && rows_shown > listed) rows_shown = listed;
        // Only the height of the child is limited here. Rows beyond it are still drawn and are
        // reached by scrolling.
        if (rows_shown < 1) rows_shown = 1;
        float row_h = ImGui::GetTextLineHeightWithSpacing() + 2.0f * pad_y;
        int child_flags = 0;
        if (p->scroll_bar_off) child_flags |= ImGuiWindowFlags_NoScrollbar;
        if (p->match_scroll) child_flags |= ImGuiWindowFlags_NoScrollWithMouse;
        ImGui::BeginChild("###areaplist", ImVec2(0, rows_shown * row_h), false, child_flags);
        // Follows the scroll position stored by the matched panel. A panel writes s->scroll only
        // while its own sort_match is off, so followers do not overwrite theirs.
        if (p->sort_match && p->match_scroll && bars_from != record) ImGui::SetScrollY(bs->scroll);
        // Called a second time because the context popup reacts to clicks in the current window,
        // and inside the list that is the child.
        areastats_options_popup(record);
        if (self_top) {
            // draw_row expects the agent to be locked, here and in the loop below.
            agent_lock(f.self);
            draw_row(f, f.self, 0, true);
            agent_unlock(f.self);
            // Draw lists use screen coordinates, hence GetCursorScreenPos instead of the window
            // position used for the rows. The Dummy then moves the layout past the line.
            ImVec2 a = ImGui::GetCursorScreenPos();
            float w = ImGui::GetContentRegionAvail().x;
            ImGui::GetWindowDrawList()->AddLine(a, ImVec2(a.x + w, a.y),
                                                ImGui::GetColorU32(chcli_colour(CCOL_CHCLI_LIST_SEPARATOR)));
            ImGui::Dummy(ImVec2(0, 1));
        }
        for (uint32_t i = 0; i < n; i++) {
            agent_record* a = s->sorted[i];
            if (!a || a == c->sentinel) continue;
            if (self_top && p->hide_self && a == f.self) continue;
            // Ids by position keep the items of rows with the same name apart.
            ImGui::PushID((int)i);
            agent_lock(a);
            // The number is the place in the sorted list, so a hidden own row leaves a gap: if it
            // is third, the list reads 1, 2, 4.
            draw_row(f, a, i + 1, false);
            agent_unlock(a);
            ImGui::PopID();
        }
        if (!p->sort_match) s->scroll = ImGui::GetScrollY();
        s->hovered = f.hovered;
        ImGui::EndChild();
    }
    ImGui::End();
    combat_slots_unlock(c);
    // The padding was pushed last, so it is popped before the title alignment.
    if (push_padding) ImGui::PopStyleVar();
    if (vars) ImGui::PopStyleVar(vars);
    if (colours) ImGui::PopStyleColor(colours);
    // Must stay after combat_slots_unlock, as name_clicked may open a panel.
    if (f.clicked) name_clicked(record, f.clicked);
}

void areastats_release(panel_record* record) {
    // A record without state has no rows to detach and no number to give back.
    areastats_state* state = areastats_state_of(record);
    if (!state) return;
    // Row agents may still point into this state, which is freed after the release.
    combat_slots_lock(&g_combat);
    areastats_detach_rows(record);
    combat_slots_unlock(&g_combat);
    panel_leave_numbered(record, panel_registry_get()->chcli_ids, &state->id_slot, state->removed);
}

// ---- options ----

void areastats_sort_clicked(panel_record* record, uint32_t choice) {
    // Call this after the checkbox has changed its own flag: the flag of the choice is left alone
    // and only those that cannot stand beside it are cleared.
    areastats_params* p = areastats_params_of(record);
    if (!p) return;
    switch (choice) {
    case AREASTATS_SORT_PER_SECOND:
    case AREASTATS_SORT_VS_TARGET:
        // Per second and against target can be combined, so neither clears the other.
        p->sort_subgroup = p->sort_profession = p->sort_match = 0;
        break;
    case AREASTATS_SORT_BY_SUBGROUP:
        p->sort_per_second = p->sort_vs_target = p->sort_profession = p->sort_match = 0;
        break;
    case AREASTATS_SORT_BY_PROFESSION:
        p->sort_per_second = p->sort_vs_target = p->sort_subgroup = p->sort_match = 0;
        break;
    case AREASTATS_SORT_MATCH:
        p->sort_per_second = p->sort_vs_target = p->sort_subgroup = p->sort_profession = 0;
        break;
    default:
        break;
    }
}

void areastats_select_column(panel_record* record, uint16_t column) {
    // Columns 12 and 13 are not stored as such: both mean the damage mode, outgoing and incoming,
    // and are kept as column 0 plus the incoming flag. An index out of range changes nothing.
    areastats_params* p = areastats_params_of(record);
    areastats_state* s = areastats_state_of(record);
    if (!p || !s || column >= areastats_column_count) return;
    uint16_t before = (uint16_t)areastats_selected_column(p);
    memset(s->column_flags, 0, sizeof s->column_flags);
    if (column == 12 || column == 13) {
        p->column = 0;
        p->incoming = column == 13 ? 1 : 0;
    } else {
        p->column = column;
    }
    s->column_flags[areastats_selected_column(p)] = 1;
    // Damage sums are only summed for the damage mode.
    if (before != areastats_selected_column(p)) panel_queue_metrics(areastats_compute_apc, record);
}

void areastats_fight_mode_pair(panel_record* record, uint16_t a, uint16_t b) {
    // Draws one menu line with two boxes, a for the plain column and b for the normalized one.
    // They act like radio buttons: a click selects the column, and the ticks are read back from
    // the state in the next frame.
    areastats_params* p = areastats_params_of(record);
    areastats_state* s = areastats_state_of(record);
    if (!p || !s || a >= areastats_column_count || b >= areastats_column_count) return;
    uint32_t selected = areastats_selected_column(p);
    char id[24];
    bool on;
    // 12 and 13 share column 0, so their ticks come from the incoming flag instead of
    // column_flags.
    if (a == 12) on = selected == 0 && !p->incoming;
    else if (a == 13) on = selected == 0 && p->incoming;
    else on = s->column_flags[a] != 0;
    // Text from "###" on is used as the id and not shown, which gives boxes without a label that
    // stay distinct per column.
    snprintf(id, sizeof id, "###cur%u", a);
    if (ImGui::Checkbox(id, &on)) areastats_select_column(record, a);
    tooltip_on_hover(1149);
    ImGui::SameLine();
    on = s->column_flags[b] != 0;
    snprintf(id, sizeof id, "###nrm%u", b);
    if (ImGui::Checkbox(id, &on)) areastats_select_column(record, b);
    tooltip_on_hover(1148);
    ImGui::SameLine();
    // The label of b is shown while the selected column is a normalized one, even if that column
    // belongs to another line.
    uint16_t shown = column_normalized(areastats_selected_column(p)) ? b : a;
    const areastats_column* entry = column_entry(shown);
    ImGui::TextUnformatted(entry ? ui_text(entry->label) : "");
    if (entry) tooltip_on_hover(entry->tooltip);
}

namespace {

// The order here is the order in the menu. The first number goes to the left box and the second to
// the right one; a pair with an index outside the column table draws nothing.
const uint16_t option_pairs[21][2] = {
    {12, 9},  {13, 10}, {14, 11}, {7, 15},  {8, 16},  {33, 34}, {35, 36}, {37, 38}, {24, 23}, {39, 40}, {41, 42},
    {22, 21}, {28, 27}, {20, 19}, {31, 32}, {18, 17}, {26, 25}, {29, 5},  {30, 6},  {1, 2},   {3, 4},
};

void heading(uint32_t id) { ui_text_in(ui_palette(CCOL_MGREY), ui_text(id)); }

// The part after "###" is the widget's identity, so it stays the same when the language changes
// the label. Steps of 0 leave out the plus and minus buttons.
void int_input(uint32_t label, const char* id, int32_t* value, float width, uint32_t tooltip = 0) {
    char text[128];
    snprintf(text, sizeof text, "%s###%s", ui_text(label), id);
    ImGui::PushItemWidth(width);
    ImGui::InputInt(text, value, 0, 0);
    ImGui::PopItemWidth();
    tooltip_on_hover(tooltip);
}

// Edits the buffer in place; size is the whole array, including the byte for the terminator.
void text_input(uint32_t label, const char* id, char* buffer, size_t size, float width, uint32_t tooltip = 0) {
    char text[128];
    snprintf(text, sizeof text, "%s###%s", ui_text(label), id);
    ImGui::PushItemWidth(width);
    ImGui::InputText(text, buffer, size);
    ImGui::PopItemWidth();
    tooltip_on_hover(tooltip);
}

void float2_input(uint32_t label, const char* id, float* values, const char* format) {
    char text[128];
    snprintf(text, sizeof text, "%s###%s", ui_text(label), id);
    ImGui::PushItemWidth(ui_font_scaled(5.0f));
    ImGui::InputFloat2(text, values, format);
    ImGui::PopItemWidth();
}

void sort_choices(panel_record* record, areastats_params* p) {
    // These two orders depend on damage sums, so they are offered only in the damage mode.
    if (areastats_selected_column(p) == 0) {
        if (flag_box(687, &p->sort_per_second)) areastats_sort_clicked(record, AREASTATS_SORT_PER_SECOND);
        if (flag_box(690, &p->sort_vs_target)) areastats_sort_clicked(record, AREASTATS_SORT_VS_TARGET);
    }
    if (flag_box(722, &p->sort_subgroup)) areastats_sort_clicked(record, AREASTATS_SORT_BY_SUBGROUP);
    if (flag_box(1065, &p->sort_profession)) areastats_sort_clicked(record, AREASTATS_SORT_BY_PROFESSION);
    if (flag_box(1090, &p->sort_match)) areastats_sort_clicked(record, AREASTATS_SORT_MATCH);
    // flag_box was given no tooltip, so the last item is still the checkbox. The countdown is set
    // again in each frame of hovering.
    if (ImGui::IsItemHovered()) {
        ImGui::SetTooltip("%s", ui_text(1092));
        panel_registry_get()->numbers_countdown = 2;
    }
    if (!p->sort_match) return;
    ImGui::SameLine();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(ui_font_scaled(0.3f), 0));
    ImGui::PushItemWidth(ui_font_scaled(1.4f));
    ImGui::InputInt("###sortchcli", &p->sort_match_number, 0, 0);
    ImGui::PopItemWidth();
    ImGui::PopStyleVar();
    if (p->sort_match_number >= 1) {
        panel_registry* registry = panel_registry_get();
        // The typed number counts from 1 and the pool from 0, so 3 looks up slot 2. No tooltip is
        // shown when the slot yields nothing.
        auto* id = registry->chcli_ids ? (uint32_t*)pool_slot_at(registry->chcli_ids, (uint32_t)(p->sort_match_number - 1))
                                       : nullptr;
        if (id) ui_chcli_id_tooltip(record, *id);
    }
    ImGui::SameLine();
    flag_box(1093, &p->match_scroll, 1094);
}

void stats_menu(panel_record* record, areastats_params* p) {
    // ImGui expects EndMenu only after BeginMenu returned true, hence the early return; the other
    // menus follow the same pattern.
    if (!ImGui::BeginMenu(ui_text(733))) return;
    bool damage_mode = areastats_selected_column(p) == 0;
    heading(860);
    for (const auto& pair : option_pairs) areastats_fight_mode_pair(record, pair[0], pair[1]);
    heading(1184);
    text_input(707, "areatitlefmt", title_format_of(p), 32, ui_font_scaled(10.0f), damage_mode ? 706 : 1112);
    // The row format has no effect in a column mode, so its field is hidden there.
    if (damage_mode) text_input(694, "areaplayerfmt", stats_format_of(p), 32, ui_font_scaled(10.0f), 693);
    heading(863);
    // These four write to g_main and therefore apply to the whole program, not to this panel.
    session_box(768, &g_main.reset_on_partychange);
    session_box(769, &g_main.reset_on_profchange);
    session_box(787, &g_main.reset_on_buildchange);
    session_box(973, &g_main.reset_on_mapchange);
    ImGui::EndMenu();
}

void combat_time_menu(panel_record* record, areastats_params* p) {
    if (!ImGui::BeginMenu(ui_text(788))) return;
    heading(1067);
    // A different fight span needs new sums, so a recompute is queued instead of waiting for the
    // next draw to show it.
    if (flag_box(1157, &p->use_squad)) panel_queue_metrics(areastats_compute_apc, record);
    if (areastats_selected_column(p) == 0) {
        // int_input reports no change, so the old value is kept for comparison and the sums are
        // queued only if it differs.
        int32_t before = p->window_ms;
        int_input(872, "areawindowms", &p->window_ms, ui_font_scaled(3.0f));
        if (p->window_ms != before) panel_queue_metrics(areastats_compute_apc, record);
    }
    ImGui::EndMenu();
}

void detail_menu(areastats_params* p) {
    if (!ImGui::BeginMenu(ui_text(770))) return;
    heading(771);
    flag_box(670, &p->detail_incoming);
    flag_box(954, &p->detail_friendly);
    flag_box(428, &p->detail_activation);
    flag_box(429, &p->detail_buffremove);
    flag_box(430, &p->detail_buffapply);
    inverted_box(431, &p->detail_buffdamage_off);
    inverted_box(433, &p->detail_strikedamage_off);
    inverted_box(437, &p->detail_defiance_off);
    inverted_box(439, &p->detail_cc_off);
    inverted_box(436, &p->detail_minion_off);
    flag_box(729, &p->detail_detailed);
    flag_box(958, &p->detail_hidden_buffs);
    inverted_box(960, &p->detail_target_off);
    int_input(923, "areastride", &p->detail_stride_ms, ui_font_scaled(5.0f));
    ImGui::EndMenu();
}

void display_menu(areastats_params* p) {
    if (!ImGui::BeginMenu(ui_text(691))) return;
    heading(762);
    flag_box(686, &p->combat_time);
    inverted_box(1058, &p->units_off);
    inverted_box(1044, &p->target_bar_off);
    inverted_box(1045, &p->cleave_bar_off, 1046);
    flag_box(1126, &p->combine_bars, 1127);
    flag_box(692, &p->subgroup_bar_colour);
    inverted_box(698, &p->index_numbers_off);
    flag_box(699, &p->profession_text);
    inverted_box(892, &p->profession_icons_off, 898);
    flag_box(1186, &p->account_names);
    flag_box(720, &p->name_colour_profession);
    flag_box(721, &p->name_colour_subgroup);
    inverted_box(868, &p->red_names_off);
    flag_box(874, &p->self_on_top);
    // Hiding the own row is possible only while it is pinned on top, otherwise it would vanish
    // altogether. areastats_prepare keeps the same rule.
    if (p->self_on_top) flag_box(875, &p->hide_self);
    else p->hide_self = 0;
    flag_box(1014, &p->self_only);
    flag_box(1124, &p->anonymous, 1125);
    flag_box(972, &p->pad_with_spaces);
    int_input(713, "areanamelen", &p->name_length, ui_font_scaled(3.0f), 1187);
    int_input(674, "areamaxrows", &p->max_rows, ui_font_scaled(3.0f));
    ImGui::EndMenu();
}

void style_menu(areastats_params* p) {
    if (!ImGui::BeginMenu(ui_text(688))) return;
    heading(763);
    inverted_box(671, &p->title_bar_off);
    flag_box(705, &p->window_style_title);
    inverted_box(675, &p->scroll_bar_off);
    inverted_box(663, &p->background_off);
    inverted_box(697, &p->default_title_off);
    inverted_box(1130, &p->allow_focus_off);
    // A width of 0 does not last: areastats_prepare turns it into 400 at the next draw.
    int_input(702, "areawidth", &p->window_width, ui_font_scaled(5.0f));
    int_input(1128, "areaminheight", &p->min_height, ui_font_scaled(5.0f));
    float2_input(662, "areapad", p->window_padding, "%.0f");
    float2_input(1129, "areatitlealign", p->title_align, "%.2f");
    float2_input(1037, "areabarpad", p->bar_padding, "%.0f");
    text_input(885, "areacustomname", p->shown_name, sizeof p->shown_name, ui_font_scaled(6.0f));
    ImGui::EndMenu();
}

}  // namespace

void areastats_options_popup(panel_record* record) {
    areastats_params* p = areastats_params_of(record);
    areastats_state* s = areastats_state_of(record);
    if (!p || !s) return;
    // The tighter frame padding has to be pushed before the popup begins and is popped on both
    // ways out.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    if (!ImGui::BeginPopupContextWindow("###pconf", ImGuiPopupFlags_MouseButtonRight)) {
        ImGui::PopStyleVar();
        return;
    }
    ImGui::TextUnformatted(ui_text(696));
    float wide = ui_font_scaled(0.8f), narrow = ui_font_scaled(0.2f);
    ImGui::Indent(wide);
    if (ImGui::BeginMenu(ui_text(1164))) {
        ui_fight_history_menu(&s->history_hover);
        ImGui::EndMenu();
    }
    ImGui::Unindent(wide);
    ImGui::Indent(narrow);
    sort_choices(record, p);
    ImGui::Unindent(narrow);

    ImGui::Spacing();
    ImGui::Indent(wide);
    stats_menu(record, p);
    // The exclusion options receive the compute function so that they can have the sums redone.
    ui_exclude_options(record, p->exclude, ui_text(750), areastats_compute_apc);
    combat_time_menu(record, p);
    detail_menu(p);
    ImGui::Unindent(wide);

    ImGui::Spacing();
    display_menu(p);
    style_menu(p);
    ui_placement_options(record);

    ImGui::Spacing();
    ImGui::Spacing();
    char footer[64];
    // The name holds at most 23 characters plus the terminator, so name, brackets and number fit
    // into the 64 bytes.
    if (p->shown_name[0]) snprintf(footer, sizeof footer, "%.24s (%u)", p->shown_name, s->instance);
    else snprintf(footer, sizeof footer, "%u", s->instance);
    ui_text_in(ui_palette(CCOL_MGREY), footer);
    ImGui::EndPopup();
    ImGui::PopStyleVar();
}
