// Drawing of a Detail panel on the render thread: the title, the mode buttons in the title
// bar, the Summary column, the graph with its range selection, the current tab's list and
// the options pop-up. Everything after the button row is drawn under the agent's lock; the
// draw only writes the state and queues recomputations (ui/detail_compute.h).
#pragma once
#include <stdint.h>

#include "ui/detail_compute.h"

struct panel_record;

// The panel's whole draw (called by detail_draw).
void detail_window_draw(panel_record* record, uint32_t shown, uint32_t in_combat);

// The title "%s%s###detail%u" (name part, suffix, instance) into out. Returns its length.
uint32_t detail_title_text(panel_record* record, char* out, uint32_t size);

// The mode buttons of the title bar, left to right. A field of -1 is left alone.
struct detail_mode_button {
    uint16_t label;
    uint16_t tooltip;
    int8_t tab, buffs, incoming, friendly;
    uint8_t wide_gap_before;     // three frame paddings instead of one
};
constexpr uint32_t detail_mode_button_count = 9;
extern const detail_mode_button detail_mode_buttons[detail_mode_button_count];
// 1 when the button's choice is the state's current one (its label is drawn white).
uint32_t detail_mode_active(const detail_state* s, uint32_t index);
// Applies a pressed button; 1 when the tables must be recomputed (direction or side).
uint32_t detail_mode_apply(detail_state* s, uint32_t index);

// The Summary column's rows as the draw shows them.
enum detail_summary_tip : uint8_t {
    detail_tip_dps,          // detail_dps_tooltip(a, b, block)
    detail_tip_stat,         // detail_stat_tooltip(agent, a, b, c, d)
    detail_tip_dodge,
    detail_tip_cancel_count,
    detail_tip_cancel_time,
    detail_tip_vs_down,
    detail_tip_removal,      // detail_removal_tooltip(list, kind)
};
struct detail_summary_line {
    uint16_t label;          // UI string id
    uint8_t spacing_before;
    uint8_t tip;
    uint8_t zero;            // drawn in the zero colour
    uint8_t kind;
    char value[64];
    float a, b, c, d;
    const direction_block* block;
    slot_pool* list;
};
constexpr uint32_t detail_summary_line_max = 32;
uint32_t detail_summary_lines(const detail_state* s, uint32_t map_is_ordinary, detail_summary_line* out,
                              uint32_t capacity);

void detail_summary_rows(panel_record* record);
// The options pop-up of the window (a right-click anywhere in it). Drawn with no agent's
// lock held: the group history takes the fight lock, which comes before an agent's.
void detail_options_popup(panel_record* record);
// Inside a child window: a right-click opens the window's options pop-up (id from
// detail_options_popup_id in the window itself).
void detail_options_open_from_child(uint32_t popup_id);
uint32_t detail_options_popup_id();
// Range selection while the graph (at screen x left, width pixels wide) is hovered.
void detail_graph_hover(panel_record* record, float left, float width);
// The log tab: the collected lines, newest first.
void detail_log_view(panel_record* record, const char* filter);
