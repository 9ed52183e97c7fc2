/*
 * Draws the lists and tooltips of the Detail window with ImGui from rows and pools that were
 * computed beforehand. The three tables share one pattern: sum the whole list, apply the limit,
 * draw each row through list_row and open a tooltip for the hovered one. The caller's hover value
 * carries the hovered row from one frame to the next. In the skill and target tables a click
 * stores an id plus one in the panel state and queues a recompute. The removal and cancel tooltips
 * work on sorted copies, so a pool is locked only while it is copied.
 */
#include "ui/detail_tables.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "imgui.h"

#include "base/appearance.h"
#include "base/heap.h"
#include "base/lang.h"
#include "base/pool.h"
#include "base/text.h"
#include "combat/agent.h"
#include "combat/agent_fields.h"
#include "combat/context.h"
#include "combat/skills.h"
#include "host/main_state.h"
#include "ui/panel.h"
#include "ui/detail.h"
#include "ui/detail_compute.h"
#include "ui/detail_stats.h"
#include "ui/detail_summary.h"
#include "ui/widgets.h"

namespace {

// Falls back to the style's text colour while no list colours are set, so callers need no check of
// their own.
ImVec4 lists_colour(uint32_t index)
{
    if (g_main.colours_lists) return g_main.colours_lists[index];
    return ImGui::GetStyleColorVec4(ImGuiCol_Text);
}

// An unknown or nameless skill gives an empty string and not null, so the result can go straight
// into ImGui's text calls.
const char* skill_name(uint32_t id)
{
    if (g_combat.skills && id < g_combat.skill_count && g_combat.skills[id].name) return g_combat.skills[id].name;
    return "";
}

// Pool entries copied out and ordered by the comparator, which (as for pool_sort) reads
// its arguments as pointers to entries: the order array points into the copies, largest
// last (the lists are read newest first, that is largest first).
template <typename Entry>
struct sorted_entries {
    // Both arrays belong to this object and are freed with it. It is handed on by address, because
    // a copied object would free the same arrays a second time.
    Entry* copies = nullptr;
    Entry** order = nullptr;
    uint32_t n = 0;
    ~sorted_entries()
    {
        heap_free(order);
        heap_free(copies);
    }
    // Reads the ascending order from its end: with three entries, largest(0) is order[2]. The
    // index must be below n.
    const Entry& largest(uint32_t i) const { return *order[n - 1 - i]; }
};

// Copies under the pool's lock and sorts after releasing it. A missing or empty list leaves n at
// 0, so loops over the result do nothing. Without a comparator the entries stay in the order of
// the pool's iteration.
template <typename Entry>
void entries_sorted(slot_pool* list, sorted_entries<Entry>* out, int (*comparator)(const void*, const void*))
{
    if (!list) return;
    pool_lock(list);
    uint32_t n = pool_count(list);
    if (n) {
        out->copies = (Entry*)heap_alloc(sizeof(Entry) * n);
        pool_iterator it;
        uint32_t i = 0;
        for (void* slot = pool_iter_first(list, &it); slot && i < n; slot = pool_iter_next(list, &it))
            out->copies[i++] = *(Entry*)slot;
        // The iteration may yield fewer slots than were counted, so n follows the copies really
        // made.
        n = i;
    }
    pool_unlock(list);
    if (!n) return;
    out->order = (Entry**)heap_alloc(sizeof(Entry*) * n);
    for (uint32_t i = 0; i < n; i++) out->order[i] = &out->copies[i];
    if (comparator) qsort(out->order, n, sizeof(Entry*), comparator);
    out->n = n;
}

// Buffs that stack to 25 (the first and fourth recorded stacking kinds) are listed apart.
bool stacks_to_25(uint32_t skill)
{
    // An id without a skill record reports false, which puts it in the first group of the removal
    // tooltip.
    if (!g_combat.skills || skill >= g_combat.skill_count) return false;
    uint8_t kind = g_combat.skills[skill].stacking_kind;
    return kind == (uint8_t)g_combat.stacking_kinds[0] || kind == (uint8_t)g_combat.stacking_kinds[3];
}

// Filter texts match anywhere in a name, ignoring ASCII case.
bool text_contains_nocase(const char* text, const char* part)
{
    // An empty part matches at the first character, and the last return covers an empty text. The
    // casts matter because tolower is undefined for negative char values.
    size_t n = strlen(part);
    for (const char* t = text; *t; t++) {
        size_t i = 0;
        while (i < n && t[i] && tolower((unsigned char)t[i]) == tolower((unsigned char)part[i])) i++;
        if (i == n) return true;
    }
    return n == 0;
}

}  // namespace

// Moves the cursor over the spare width to push the value against the right edge: with 200 free, a
// value 60 wide is shifted by 140. A value that does not fit stays right behind its label. The
// zero argument only picks the colour.
void detail_row_pair(const char* label, const char* value, uint32_t zero)
{
    ImGui::BeginGroup();
    ui_text_in(lists_colour(CCOL_LISTS_STAT_HEADING), label);
    float width = ImGui::CalcTextSize(value).x;
    ImGui::SameLine();
    float free = ImGui::GetContentRegionAvail().x;
    if (free > width) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + free - width);
    ui_text_in(lists_colour(zero ? CCOL_LISTS_STAT_ZERO : CCOL_LISTS_STAT_NONZERO), value);
    ImGui::EndGroup();
}

// Both formats go to snprintf as they are, so label_format must take one string and value_format
// one unsigned integer. Text too long for the buffers is cut.
void detail_row_text(const char* label_format, const char* label, const char* value_format, uint32_t value)
{
    char head[192], text[64];
    snprintf(head, sizeof head, label_format, label);
    snprintf(text, sizeof text, value_format, value);
    detail_row_pair(head, text, value == 0);
}

// value_format must take a double, as the float is widened for snprintf. The colour follows the
// raw value, so 0.04 printed as 0.0 still gets the non-zero colour.
void detail_row_value(const char* label_format, const char* label, const char* value_format, const float* value)
{
    char head[192], text[64];
    snprintf(head, sizeof head, label_format, label);
    snprintf(text, sizeof text, value_format, (double)*value);
    detail_row_pair(head, text, *value == 0.0f);   // NaN compares unequal: non-zero
}

void detail_dps_tooltip(float total, float seconds, const direction_block* block)
{
    char number[64], length[64];
    fmt_number(total, number, sizeof number, 0, 1);
    ImGui::TextUnformatted(number);
    ImGui::SameLine(ui_font_scaled(3.8f) + ImGui::CalcTextSize(number).x + 2 * ImGui::GetStyle().ItemSpacing.x);
    fmt_duration(seconds, length, sizeof length, 0, 0, 0);
    char text[96];
    snprintf(text, sizeof text, "/ %s", length);
    ui_text_in(lists_colour(CCOL_LISTS_INDEX_HOSTILE), text);
    if (!block) return;
    // Strike, condition and minion are shares of total, while shield is measured against shield
    // plus total. With a total of 8000, 6000 strike reads 75% and 2000 shield reads 20%. The
    // floors of 1 prevent a division by zero.
    struct part {
        float amount, base;
        uint32_t label;
    } parts[4] = {{block->strike, fmaxf(total, 1), 970},
                  {block->condition, fmaxf(total, 1), 971},
                  {block->minion, fmaxf(total, 1), 1039},
                  {block->shield, fmaxf(block->shield + total, 1), 369}};
    for (const part& p : parts) {
        fmt_number(p.amount, number, sizeof number, 0, 1);
        snprintf(text, sizeof text, "%s (%.0f%%)", number, (double)(p.amount / p.base * 100));
        ImGui::TextUnformatted(text);
        ImGui::SameLine();
        ui_text_in(lists_colour(CCOL_LISTS_INDEX_HOSTILE), ui_text(p.label));
    }
}

void detail_stat_text(float value, float base, char* out, uint32_t size)
{
    // Whole numbers stay whole: a share computed in f32 may lie a rounding step above.
    auto up = [](double v) { return ceil(v - 1e-4); };
    // value is a percentage of base and is turned back into a count. 3 of 7 is held as about
    // 42.857143, which multiplies out to slightly more than 3; the margin keeps that at 3 instead
    // of 4, and the text reads 3 / 7 (43%).
    snprintf(out, size, "%.0f / %.0f (%.0f%%)", up((double)value / 100 * base), up((double)base), up((double)value));
}

void detail_stat_tooltip(agent_record* agent, float value, float base, float minion_value, float minion_base)
{
    const char* name = agent && agent->name ? agent->name : "";
    const char* minions = ui_text(1039);
    // The column fits the wider of the two labels, so both values start at the same x.
    float column = fmaxf(ImGui::CalcTextSize(name).x, ImGui::CalcTextSize(minions).x) +
                   ImGui::GetStyle().ItemSpacing.x;
    char text[96];
    float left = ImGui::GetCursorPosX();
    ui_text_in(lists_colour(CCOL_LISTS_INDEX_HOSTILE), name);
    ImGui::SameLine(left + column);
    detail_stat_text(value, base, text, sizeof text);
    ImGui::TextUnformatted(text);
    // A minion base of zero leaves nothing to take a share of, so the second line is dropped.
    if (minion_base == 0) return;
    ui_text_in(lists_colour(CCOL_LISTS_INDEX_HOSTILE), minions);
    ImGui::SameLine(left + column);
    detail_stat_text(minion_value, minion_base, text, sizeof text);
    ImGui::TextUnformatted(text);
}

void detail_removal_tooltip(slot_pool* list, uint8_t kind)
{
    sorted_entries<removal_entry> entries;
    entries_sorted(list, &entries, removal_cmp);
    // Measured over the requested kind only, so a long name of the other kind does not widen the
    // column.
    float widest = 0;
    for (uint32_t i = 0; i < entries.n; i++)
        if (entries.largest(i).kind == kind)
            widest = fmaxf(widest, ImGui::CalcTextSize(skill_name(entries.largest(i).skill)).x);
    float left = ImGui::GetCursorPosX();
    uint32_t shown = 0;
    // The first pass lists the skills that do not stack to 25 and the second those that do, each
    // from the largest entry down. Both read the same sorted copies.
    for (uint32_t pass = 0; pass < 2; pass++) {
        if (pass == 1) ImGui::Spacing();
        for (uint32_t i = 0; i < entries.n; i++) {
            const removal_entry& e = entries.largest(i);
            if (e.kind != kind || stacks_to_25(e.skill) != (pass == 1)) continue;
            char length[64], text[96];
            fmt_duration((double)e.removed_ms / 1000, length, sizeof length, 0, 0, 0);
            snprintf(text, sizeof text, "  %s | %3u", length, e.count);
            ui_text_in(lists_colour(CCOL_LISTS_INDEX_HOSTILE), skill_name(e.skill));
            ImGui::SameLine(left + widest);
            ImGui::TextUnformatted(text);
            shown++;
        }
    }
    // Tests the rows drawn and not entries.n, because the list may hold nothing but entries of the
    // other kind.
    if (!shown) ImGui::TextUnformatted("n/a");
}

// The comparator sets the order of the rows and by_count only the order of the columns, so the two
// should match: cancel_cmp_count with a non-zero by_count, cancel_cmp_time with zero.
void detail_cancel_tooltip(slot_pool* list, int (*comparator)(const void*, const void*), uint32_t by_count)
{
    sorted_entries<cancel_entry> entries;
    entries_sorted(list, &entries, comparator);
    float widest = 0;
    for (uint32_t i = 0; i < entries.n; i++)
        widest = fmaxf(widest, ImGui::CalcTextSize(skill_name(entries.largest(i).skill)).x);
    float left = ImGui::GetCursorPosX();
    for (uint32_t i = 0; i < entries.n; i++) {
        const cancel_entry& e = entries.largest(i);
        char length[64], text[96];
        fmt_duration(e.wasted_ms / 1000, length, sizeof length, 0, 0, 0);
        if (by_count) snprintf(text, sizeof text, " %3u | %7s", e.count, length);
        else snprintf(text, sizeof text, " %7s | %3u", length, e.count);
        ui_text_in(lists_colour(CCOL_LISTS_INDEX_HOSTILE), skill_name(e.skill));
        ImGui::SameLine(left + widest);
        ImGui::TextUnformatted(text);
    }
    if (!entries.n) ImGui::TextUnformatted("n/a");
}

// ---- the lists ----

static detail_state* panel_state_of(agent_record* agent)
{
    // Null stands for no agent as well as for an agent without a Detail panel. The tables then
    // mark no selection and ignore clicks.
    return agent && agent->detail_panel ? detail_state_of((panel_record*)agent->detail_panel) : NULL;
}

// A click toggles the agent's Detail panel's selection and queues its recompute.
static void toggle_selection(agent_record* agent, uint32_t* (*field)(detail_state*), uint32_t key)
{
    detail_state* d = panel_state_of(agent);
    if (!d) return;
    // Keys are an id plus one, which leaves 0 free to mean nothing selected. Clicking skill 720
    // stores 721 and clicking it again restores 0. The field function picks which selection
    // changes, and the recompute is queued after the write so that it can find the new value.
    uint32_t* selected = field(d);
    *selected = *selected == key ? 0 : key;
    panel_queue_metrics(detail_compute_apc, (panel_record*)agent->detail_panel);
}

static float row_number_width()
{
    // The cached width is used once it is positive; until then the text is measured on each call.
    float cached = g_main.text_width_cache[2];
    return cached > 0 ? cached : ImGui::CalcTextSize("WW: ").x;
}

// The row's number, name and right-aligned value over its bar; returns 1 when hovered.
static bool list_row(uint32_t bar_index, uint32_t by_subgroup, float back, float front, uint32_t number,
                     uint32_t number_colour, const char* name, uint32_t name_colour, const char* suffix,
                     const char* value)
{
    float width = ImGui::GetContentRegionAvail().x;
    ImGui::BeginGroup();
    // The bar goes first, so that the texts land on top of it.
    ui_draw_colour_bar(bar_index, back, front, width, 0, by_subgroup);
    float left = ImGui::GetCursorPosX();
    // Number 0 leaves out the number column, and the name then starts at the left edge.
    if (number) {
        char text[16];
        snprintf(text, sizeof text, "%u:", number);
        ui_text_in(lists_colour(number_colour), text);
        ImGui::SameLine(left + row_number_width());
    }
    ui_text_in(lists_colour(name_colour), name);
    if (suffix) {
        ImGui::SameLine();
        ui_text_in(ui_palette(CCOL_LGREY), suffix);
    }
    if (value && *value) {
        ImGui::SameLine();
        float w = ImGui::CalcTextSize(value).x;
        float free = ImGui::GetContentRegionAvail().x;
        if (free > w) ImGui::SetCursorPosX(ImGui::GetCursorPosX() + free - w);
        ImGui::TextUnformatted(value);
    }
    // The group makes one item of the row's parts, so the hover test covers the whole row.
    ImGui::EndGroup();
    return ImGui::IsItemHovered();
}

static bool row_qualifies(const skill_row* r, uint32_t buffs, uint32_t include_empty)
{
    bool is_buff = r->buff_row != 0;
    // In the buff lists only buff rows qualify. Elsewhere strike rows pass, and a buff row passes
    // if it has tick damage or include_empty is set.
    return buffs ? is_buff : !(is_buff && r->tick_total == 0 && !include_empty);
}

void detail_skill_tooltip(const skill_row* r, agent_record*, uint32_t plain)
{
    char a[64];
    bool is_buff = r->buff_row != 0;
    // This helper and secs share the buffer a, which works because each row is drawn before the
    // next one is formatted.
    auto amount = [&](uint32_t label, float v) {
        fmt_number(v, a, sizeof a, 0, 1);
        detail_row_pair(ui_text(label), a, v == 0);
    };
    auto count = [&](uint32_t label, uint32_t v) { detail_row_text("%s", ui_text(label), "%u", v); };
    auto pct = [&](uint32_t label, float v) { detail_row_value("%s", ui_text(label), "%.1f%%", &v); };
    auto secs = [&](uint32_t label, float ms) {
        fmt_number(ms / 1000, a, sizeof a, 0, 1);
        char t[72];
        snprintf(t, sizeof t, "%ss", a);
        detail_row_pair(ui_text(label), t, ms == 0);
    };
    // The branches are tried in order, so plain wins over the type of the row. In this form a buff
    // row reads its tick fields where a strike row reads its hits and totals.
    if (plain) {
        count(136, is_buff ? r->tick_clusters : r->clusters);
        count(137, is_buff ? r->ticks : r->hits);
        count(632, is_buff ? r->ticks : r->strikes);
        amount(143, is_buff ? r->tick_total : r->total);
        amount(639, r->shield_total);
        amount(144, is_buff ? r->tick_min : r->min);
        amount(145, is_buff ? r->tick_total / fmaxf((float)r->ticks, 1) : r->total / fmaxf((float)r->hits, 1));
        amount(146, is_buff ? r->tick_max : r->max);
    } else if (is_buff) {
        // On a buff row total, min and max are durations in milliseconds, while damage sits in the
        // tick fields. The tick counts stand in brackets behind the buff's own counts.
        char t[64];
        snprintf(t, sizeof t, "%u (%u)", r->clusters, r->tick_clusters);
        detail_row_pair(ui_text(136), t, r->clusters == 0 && r->tick_clusters == 0);
        snprintf(t, sizeof t, "%u (%u)", r->hits, r->ticks);
        detail_row_pair(ui_text(632), t, r->hits == 0 && r->ticks == 0);
        secs(143, r->total);
        if (r->tick_total != 0) {
            amount(146, r->tick_max);
            amount(631, r->shield_total);
            pct(151, fminf(r->tick_results / fmaxf((float)r->ticks, 1) * 100, 100));
            pct(636, r->reduced / fmaxf((float)r->ticks, 1) * 100);
        }
        // The removed part of the whole duration, held at 100 percent: 3000 of 12000 ms reads 25%.
        pct(150, fminf(r->removed_total / fmaxf(r->total, 1) * 100, 100));
        secs(148, r->overstack_total);
        if (r->kills || r->downs || r->tick_total != 0) {
            count(637, r->kills);
            count(638, r->downs);
        }
        secs(144, r->min);
        secs(145, r->total / fmaxf((float)r->hits, 1));
        secs(146, r->max);
    } else if (r->cc_count) {
        // A strike row with a cc count shows these two lines in place of the full strike
        // statistics.
        count(1142, r->cc_count);
        detail_row_value("%s", ui_text(1143), "%.0f", &r->cc_total);
    } else {
        char d[64];
        detail_row_value("%s", ui_text(133), "%.0f", &r->started);
        fmt_duration(r->finished_ms / 1000, d, sizeof d, 0, 0, 0);
        detail_row_pair(ui_text(635), d, r->finished_ms == 0);
        detail_row_value("%s", ui_text(134), "%.0f", &r->cancelled);
        fmt_duration(r->cancelled_ms / 1000, d, sizeof d, 0, 0, 0);
        detail_row_pair(ui_text(135), d, r->cancelled_ms == 0);
        count(136, r->clusters);
        count(137, r->hits);
        count(632, r->strikes);
        // A row without hits divides by 1, which keeps the percentages and the average defined.
        float hits = fmaxf((float)r->hits, 1);
        pct(142, r->crit / hits * 100);
        pct(152, r->glance / hits * 100);
        pct(636, r->reduced / hits * 100);
        count(153, r->miss);
        count(640, r->block);
        count(642, r->absorb);
        count(643, r->zeroes);
        count(641, r->evade);
        amount(631, r->shield_total);
        count(637, r->kills);
        count(638, r->downs);
        amount(143, r->total);
        amount(144, r->min);
        amount(145, r->total / hits);
        amount(146, r->max);
    }
    ImGui::Spacing();
    char id[32];
    snprintf(id, sizeof id, "id %u", r->skill ? r->skill->id : 0);
    ui_text_in(ui_palette(CCOL_MGREY), id);
    if (r->minion) {
        ImGui::SameLine();
        ui_text_in(ui_palette(CCOL_MGREY), ui_text(1048));
    }
    if (!r->skill) return;
    // The ids counted under this skill's name group.
    for (uint32_t k = 0; k < r->skill->member_count && k < 8; k++) {
        // The skill's own id is already printed above, so only the other members of the group
        // follow.
        if (r->skill->members[k] == r->skill->id) continue;
        snprintf(id, sizeof id, "id %u", r->skill->members[k]);
        ui_text_in(ui_palette(CCOL_MGREY), id);
        ImGui::SameLine();
        ui_text_in(ui_palette(CCOL_MGREY), "+");
    }
}

void detail_skill_table(skill_row** list, int32_t capacity, const span_summary* span, agent_record* agent,
                        uint64_t* hover, const char* filter, uint32_t limit, uint32_t flags, uint32_t fight_span)
{
    // A caller without hover storage gets a local one, so the code below can write through the
    // pointer unchecked. It lasts for this call only, so no highlight carries over to the next
    // frame.
    uint64_t own_hover = ~0ull;
    if (!hover) hover = &own_hover;
    uint32_t buffs = flags & detail_table_buffs;
    uint32_t include_empty = (flags & detail_table_plain) ? 1 : 0;
    float total = 0, max = 0, target_total = 0, target_max = 0;
    uint32_t n = 0;
    if (list) {
        // The sums are asked for over the full capacity, before limit and filter apply, so the
        // percentages do not change with the number of rows shown.
        skill_rows_sum(list, (uint32_t)capacity, buffs, &total, &max, &target_total, &target_max, include_empty);
        n = skill_rows_count(buffs, (uint32_t)capacity, list, include_empty);
    }
    if (limit && n > limit) n = limit;
    if (!n) {
        ImGui::TextUnformatted(" ");
        *hover = ~0ull;
        return;
    }
    // Zeroed, so that without an agent the bars use colour index 0.
    view_summary view = {};
    if (agent) agent_summary_fill(agent, &view, fight_span);
    detail_state* panel = panel_state_of(agent);
    float seconds = fmaxf(span ? span->seconds : 0, 1);
    bool hovered_any = false;
    uint32_t number = 0, drawn = 0;
    // n bounds the rows drawn and not the positions visited, so filtered rows do not use up the
    // limit. The list ends at the first null or unused row.
    for (int32_t i = 0; i < capacity && list[i] && list[i]->used && drawn < n; i++) {
        skill_row* r = list[i];
        if (!row_qualifies(r, buffs, include_empty)) continue;
        // Counted before the filter, so a row keeps its rank: if only the third row matches, it
        // still shows 3.
        number++;
        const char* full = r->skill && r->skill->name ? r->skill->name : "";
        if (filter && *filter && !text_contains_nocase(full, filter)) continue;
        drawn++;
        float v, part;
        char a[64], b[96], value[160];
        if (buffs && !include_empty) {
            // total is in milliseconds here: 60000 over a span of 30 seconds means 60 s and 2 per
            // second.
            v = r->total;
            part = r->target_total;
            fmt_number(v / 1000, a, sizeof a, 0, 0);
            strcat(a, "s");
            fmt_number(v / 1000 / seconds, b, sizeof b, 0, -1);
            strcat(b, "/s");
        } else {
            // Tick damage comes first, because total holds a duration on a buff row.
            v = r->tick_total != 0 ? r->tick_total : r->total;
            part = r->tick_total != 0 ? r->target_tick_total : r->target_total;
            fmt_number(v, a, sizeof a, 0, 1);
            float share = v / fmaxf(total, 1) * 100;
            if (flags & (detail_table_incoming | detail_table_plain)) {
                snprintf(b, sizeof b, "%.1f%%", (double)share);
            } else {
                char per[64];
                // Damage per active second. A buff row divides by its duration less the removed
                // part, at least 1 s. A strike row divides by its finished activation time, at
                // least 0.2 s, or by 1 s if none finished: 5000 damage gives 2000 over 2500 ms and
                // 25000 over 100 ms.
                if (r->buff_row) fmt_number(v / fmaxf((r->total - r->removed_total) / 1000, 1), per, sizeof per, 0, -1);
                else fmt_number(v / fmaxf(r->finished_ms / 1000, r->finished_ms == 0 ? 1 : 0.2f), per, sizeof per, 0, 0);
                snprintf(b, sizeof b, "%s/as, %.1f%%", per, (double)share);
            }
        }
        uint64_t key = (uint64_t)(uintptr_t)r->skill | (r->minion ? 0xF0000000ull : 0);
        uint32_t id = r->skill ? r->skill->id : 0;
        uint32_t selected = panel ? (buffs ? panel->buff_selected : panel->skill_selected) : 0;
        // The highlight of a hovered row outranks the selection. Selection compares ids only, so
        // the own row and the minion row of one skill are both marked.
        uint32_t colour = *hover == key ? CCOL_LISTS_NAME_HIGHLIGHT
                          : (flags & detail_table_numbers) && selected == id + 1 ? CCOL_LISTS_NAME_SELECTED
                                                                                : CCOL_LISTS_NAME_ANY;
        char name[64];
        const char* minion = r->minion ? ui_text(1059) : NULL;
        // A limited table allows 19 bytes of name, or 17 less the minion suffix: a suffix of 6
        // leaves 11. A negative cut is raised to 0 below, because printf treats a negative
        // precision as none and would print the whole name.
        int cut = limit ? (minion ? 17 - (int)strlen(minion) : 19) : 63;
        snprintf(name, sizeof name, "%.*s", cut < 0 ? 0 : cut, full);
        // In a limited table a row without a value is drawn blank instead of being skipped, so it
        // still takes up its line.
        if (limit && v == 0) name[0] = 0;
        if (limit) {
            if (v != 0) snprintf(value, sizeof value, "%.0f%%", (double)(v / fmaxf(total, 1) * 100));
            else value[0] = 0;
        } else {
            snprintf(value, sizeof value, "%s (%s)", a, b);
        }
        // back scales with the largest row, and front is the target's part of it. With v 500, max
        // 1000 and part 250, back is 0.5 and front 0.25.
        float back = v / fmaxf(max, 1);
        float front = part / fmaxf(v, 1) * back;
        bool over = list_row(view.profession, 0, back, front, (flags & detail_table_numbers) ? number : 0,
                             (flags & detail_table_friendly) ? CCOL_LISTS_INDEX_FRIEND : CCOL_LISTS_INDEX_HOSTILE,
                             name, colour, minion, value);
        if (over) {
            hovered_any = true;
            *hover = key;
            // Equal minimum and maximum widths fix the width of the tooltip, which gives the
            // right-aligned values an edge to line up against.
            ImGui::SetNextWindowSizeConstraints(ImVec2(ui_font_scaled(15), 0), ImVec2(ui_font_scaled(15), 10000));
            ImGui::BeginTooltip();
            ImGui::Dummy(ImVec2(ui_font_scaled(15), 0));
            detail_skill_tooltip(r, agent, include_empty);
            ImGui::EndTooltip();
            // The unary plus turns each lambda into a plain function pointer, which gives both
            // arms of the conditional the same type.
            if (ImGui::IsMouseClicked(0))
                toggle_selection(agent, buffs ? +[](detail_state* d) { return &d->buff_selected; }
                                              : +[](detail_state* d) { return &d->skill_selected; },
                                 id + 1);
        }
    }
    ImGui::TextUnformatted(" ");
    // Reset only after the loop, when it is certain that no row was hovered; otherwise the last
    // highlight would stay on.
    if (!hovered_any) *hover = ~0ull;
}

void detail_target_tooltip(const target_row* r, agent_record*, uint32_t buffs, uint32_t friendly)
{
    // n is also the divisor for the percentages below, so in the buff lists they are shares of the
    // applications to the chosen side. 12 crits out of 48 read 25%.
    uint32_t n = buffs ? (friendly ? r->applied_friendly : r->applied_hostile) : r->strikes;
    float base = fmaxf((float)n, 1);
    detail_row_text("%s", ui_text(137), "%u", n);
    char a[64];
    fmt_number(r->strike_total, a, sizeof a, 0, 1);
    detail_row_pair(ui_text(633), a, r->strike_total == 0);
    fmt_number(r->tick_total, a, sizeof a, 0, 1);
    detail_row_pair(ui_text(634), a, r->tick_total == 0);
    float p[4] = {r->flanking / base * 100, r->crit / base * 100, r->glance / base * 100, r->reduced / base * 100};
    uint32_t labels[4] = {141, 142, 152, 636};
    for (int i = 0; i < 4; i++) detail_row_value("%s", ui_text(labels[i]), "%.1f%%", &p[i]);
    detail_row_value("%s", ui_text(631), "%.1f", &r->shield_total);
    ImGui::Spacing();
    char id[48];
    snprintf(id, sizeof id, "id %u%s", r->id, r->kind == 10 ? " gadget" : r->kind == 11 ? " attacktarget" : "");
    ui_text_in(ui_palette(CCOL_MGREY), id);
}

void detail_target_table(target_row** list, int32_t capacity, const span_summary* span, agent_record* agent,
                         uint64_t* hover, const char* filter, uint32_t limit, uint32_t flags, uint32_t)
{
    // Wider than 32 bits, so it does not collide with the target ids that hover otherwise holds.
    const uint64_t none = 0xFFFFFFFFEEEEull;
    uint64_t own_hover = none;
    if (!hover) hover = &own_hover;
    uint32_t n = list ? table_rows_used(list, (uint32_t)capacity) : 0;
    float total = 0, max = 0;
    // Runs before limit cuts n, so each share is one of all targets and not just of those shown.
    for (uint32_t i = 0; i < n; i++) {
        float v = list[i]->strike_total + list[i]->tick_total;
        total += v;
        max = fmaxf(max, v);
    }
    if (limit && n > limit) n = limit;
    if (!n) {
        ImGui::TextUnformatted(" ");
        *hover = none;
        return;
    }
    detail_state* panel = panel_state_of(agent);
    float seconds = fmaxf(span ? span->seconds : 0, 1);
    bool hovered_any = false;
    for (uint32_t i = 0; i < n; i++) {
        target_row* r = list[i];
        float v = r->strike_total + r->tick_total;
        // Ids below 10 take their names from the profession table, so only larger ids that still
        // carry the default name are looked up again.
        if (r->name == g_combat.default_name && r->id >= 10) {
            // The name may have arrived since the computation: the row keeps it from now on.
            slot_pool* pool = g_combat.name_pools[r->kind == agent_kind_gadget ? NAME_POOL_GADGET : NAME_POOL_SPECIES];
            r->name = name_record_find(&g_combat, r->id, pool);
        }
        // Profession names lie 128 bytes apart, so the one for id 3 starts at byte 384. A row
        // without a name record falls back to an empty string.
        const char* full = r->id < 10 && g_combat.profession_names ? g_combat.profession_names + r->id * 128
                           : r->name                               ? r->name->text
                                                                   : "";
        // Skipped rows still use up a position. The numbers keep the rank in the full list, and
        // unlike in the skill table a limited list can draw fewer rows than limit.
        if (v == 0 || (filter && *filter && !text_contains_nocase(full, filter))) continue;
        char a[64], per[64], value[160], name[64];
        fmt_number(v, a, sizeof a, 0, 1);
        snprintf(name, sizeof name, "%.*s", limit ? 20 : 63, full);
        if (limit) snprintf(value, sizeof value, "%.0f%%", (double)(v / fmaxf(total, 1) * 100));
        else {
            fmt_number(v / seconds, per, sizeof per, 0, 1);
            snprintf(value, sizeof value, "%s (%s/s, %.1f%%)", a, per, (double)(v / fmaxf(total, 1) * 100));
        }
        uint32_t colour = *hover == r->id ? CCOL_LISTS_NAME_HIGHLIGHT
                          : (flags & detail_table_numbers) && panel && panel->target_selected == r->id + 1
                              ? CCOL_LISTS_NAME_SELECTED
                              : CCOL_LISTS_NAME_ANY;
        // Back and front are the same, as these rows have no separate target part to show.
        float fraction = v / fmaxf(max, 1);
        bool over = list_row(r->id, 0, fraction, fraction, (flags & detail_table_numbers) ? i + 1 : 0,
                             (flags & detail_table_friendly) ? CCOL_LISTS_INDEX_FRIEND : CCOL_LISTS_INDEX_HOSTILE,
                             name, colour, NULL, value);
        if (over) {
            hovered_any = true;
            *hover = r->id;
            ImGui::SetNextWindowSizeConstraints(ImVec2(ui_font_scaled(15), 0), ImVec2(ui_font_scaled(15), 10000));
            ImGui::BeginTooltip();
            ImGui::Dummy(ImVec2(ui_font_scaled(15), 0));
            detail_target_tooltip(r, agent, flags & detail_table_buffs, (flags & detail_table_friendly) ? 1 : 0);
            ImGui::EndTooltip();
            if (ImGui::IsMouseClicked(0))
                toggle_selection(agent, +[](detail_state* d) { return &d->target_selected; }, r->id + 1);
        }
    }
    ImGui::TextUnformatted(" ");
    if (!hovered_any) *hover = none;
}

// Follows the target table, but without filter, selection or click. Row durations are in
// milliseconds and are turned into seconds for display.
void detail_subgroup_table(subgroup_row** list, int32_t capacity, agent_record* agent, uint64_t* hover,
                           uint32_t limit, uint32_t flags, uint32_t fight_span)
{
    uint64_t own_hover = ~0ull;
    if (!hover) hover = &own_hover;
    uint32_t n = list ? subgroup_rows_used(list, (uint32_t)capacity) : 0;
    float total = 0, max = 0;
    for (uint32_t i = 0; i < n; i++) {
        total += list[i]->duration;
        max = fmaxf(max, list[i]->duration);
    }
    if (limit && n > limit) n = limit;
    if (!n) {
        ImGui::TextUnformatted(" ");
        *hover = ~0ull;
        return;
    }
    view_summary view = {};
    if (agent) agent_summary_fill(agent, &view, fight_span);
    bool hovered_any = false;
    for (uint32_t i = 0; i < n; i++) {
        subgroup_row* r = list[i];
        // A row without duration is left out but its number is used up, so an empty second row
        // makes the numbers run 1, 3.
        if (r->duration == 0) continue;
        float v = r->duration / 1000;
        char label[96], a[64], value[128];
        snprintf(label, sizeof label, "%u (%s)", r->subgroup, ui_text(792));
        fmt_number(v, a, sizeof a, 0, 1);
        // 30 s out of a total of 120 s reads 25%. A total below one second counts as one.
        if (limit) snprintf(value, sizeof value, "%.0f%%", (double)(v / fmaxf(total / 1000, 1) * 100));
        else snprintf(value, sizeof value, "%s (%.1f%%)", a, (double)(v / fmaxf(total / 1000, 1) * 100));
        // Widened to 64 bits before the addition, so the largest subgroup number can neither wrap
        // nor equal the value for no hover.
        uint64_t key = (uint64_t)r->subgroup + 1;
        float fraction = v / fmaxf(max / 1000, 1);
        bool over = list_row(view.subgroup, 1, fraction, fraction, (flags & detail_table_numbers) ? i + 1 : 0,
                             CCOL_LISTS_INDEX_FRIEND, label,
                             *hover == key ? CCOL_LISTS_NAME_HIGHLIGHT : CCOL_LISTS_NAME_ANY, NULL, value);
        if (over) {
            hovered_any = true;
            *hover = key;
            ImGui::SetNextWindowSizeConstraints(ImVec2(ui_font_scaled(15), 0), ImVec2(ui_font_scaled(15), 10000));
            ImGui::BeginTooltip();
            fmt_number(v, a, sizeof a, 0, -1);
            detail_row_pair(ui_text(792), a, v == 0);
            ImGui::Spacing();
            char id[32];
            snprintf(id, sizeof id, "id %u", r->subgroup);
            ui_text_in(ui_palette(CCOL_MGREY), id);
            ImGui::EndTooltip();
        }
    }
    ImGui::TextUnformatted(" ");
    if (!hovered_any) *hover = ~0ull;
}
