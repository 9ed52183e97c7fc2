// Window helpers and shared widgets of every overlay window: the frame around a panel's
// draw (title, flags, remembered rectangle, placement and its "Position" menu), sizes
// scaled by the font, profession short names and icons, colour bars, text with colour
// markup, the name cell and player tooltip of the statistics tables, the exclude menu,
// the two history pickers and the Area Stats number tooltip. Render thread only, inside
// a panel's draw.
//
// A window kind's draw: return unless visible; grow params and state; panel_set_title;
// ImGui::Begin(title, visible as the close flag, panel_window_flags | own flags);
// panel_store_rect; ui_apply_placement; content; the "###pconf" context popup with the
// kind's options and ui_placement_options; ImGui::End.
#pragma once
#include <windows.h>
#include <stdint.h>

#include <imgui.h>

struct agent_record;
struct lang_table;
struct panel_record;
struct view_summary;

constexpr uint32_t ui_history_marker_current = 1;  // hover marker of the "current" line

// A UI string by id ("" when the table has none), a colour of the basic palette
// (its default until the palette is loaded), and a text drawn in one of them.
const char* ui_text(uint32_t id);
ImVec4 ui_palette(uint32_t index);
void ui_text_coloured(uint32_t index, const char* text);
void ui_text_in(const ImVec4& colour, const char* text);
// A byte flag as a checkbox; inverted: the byte means "off" and the box shows it
// unticked. true when the click changed it.
bool ui_flag_checkbox(const char* label, uint8_t* flag, bool inverted = false);

// A row of small buttons in the window's title bar, right-aligned by the width the
// row took in the frame before: begin, any buttons, end (which gives that width).
struct ui_title_row {
    ImVec2 keep;     // the content cursor, given back at the end
    float x0;
    bool first;
};
void ui_title_row_begin(ui_title_row* row, float last_width);
bool ui_title_row_button(ui_title_row* row, const char* text, const char* id, const ImVec4& colour, const char* tip);
float ui_title_row_end(ui_title_row* row, bool window_style_title);

// Window frame.
void panel_set_title(panel_record* record, const char* text);
int panel_window_flags(panel_record* record);
// Right after ImGui::Begin: a window ImGui meets for the first time goes to its
// default place first (one per built-in window, so that they do not overlap);
// then its position and size are kept in the record.
void panel_store_rect(panel_record* record);
// Right after ImGui::Begin: screen- or window-relative placement, nothing when free.
void ui_apply_placement(panel_record* record);
// The "Position" menu inside a panel's options popup.
void ui_placement_options(panel_record* record);
// The mode switches of the Position menu, given placement before this frame: turning
// one mode on clears the other mode, the corners and the offsets.
void ui_placement_settle(panel_record* record, uint32_t placement_before);
// A group of four corner flags: a corner newly set becomes the only one set.
void ui_corner_only(const uint8_t before[4], uint8_t now[4]);

// Every fixed size of the windows: ceil(font size x f), ceil(line height with spacing x f).
float ui_font_scaled(float f);
float ui_line_scaled(float f);

// Profession and elite specialisation: the short name ("???" when the pair is unknown)
// and the icon (NULL when unknown or not loaded).
const char* prof_short_name(uint32_t profession, uint32_t elite, const lang_table* table);
void* prof_icon(uint32_t profession, uint32_t elite);

// The height of one such bar without margin: a statistics row drawn over it takes this much.
float ui_bar_row_height();
// Two overlaid full-row bars behind a statistics row's text; the cursor returns to the
// row's start.
void ui_draw_colour_bar(uint32_t index, float fraction_back, float fraction_front, float width, float margin,
                        uint32_t by_subgroup);
// Text with "<c=#rrggbb>" ... "</c>" colours, new lines and word wrap.
void ui_draw_markup_text(const char* text, uint32_t indent_wrapped);
// The width ui_draw_markup_text takes for the text on one line (its words side by side);
// -1 when the text holds a line break. A width below the space available means the text
// draws as exactly one line.
float ui_markup_line_width(const char* text);

// The name cell's text: the name cut to fit, then " *" (historical) and/or "-" (narrowed
// range). out holds at least 80 bytes.
void ui_agent_name_text(agent_record* agent, int32_t max_chars, uint32_t use_account, uint32_t group,
                        const view_summary* summary, char* out);
void ui_agent_name_cell(agent_record* agent, int32_t max_chars, uint32_t use_account, uint32_t group,
                        const view_summary* summary);

// The lines of a player row's tooltip, each with its palette colour.
constexpr uint32_t ui_tooltip_line_bytes = 192;
struct ui_tooltip_lines {
    uint32_t count;
    char text[5][ui_tooltip_line_bytes];
    uint32_t same_line[5];     // 1: drawn on the line before
    uint32_t prof_colour[5];   // 1: the profession colour, else the light grey
};
void ui_player_tooltip_text(agent_record* agent, uint32_t use_character_name, uint32_t group, uint32_t normalized,
                            uint32_t last_ms, float combat_seconds, ui_tooltip_lines* out);
void ui_player_tooltip(agent_record* agent, uint32_t use_character_name, uint32_t group, uint32_t normalized,
                       uint32_t last_ms, float combat_seconds);

// The "exclude" menu on six flag bytes; a change queues procedure(record) on the metrics
// thread when given.
void ui_exclude_options(panel_record* record, uint8_t flags[6], const char* header, PAPCFUNC procedure);
// The text naming an Area Stats panel: its custom name, else "Area Stats N". 0 when no
// panel has that id.
uint32_t ui_chcli_id_text(uint32_t panel_id, char* out, uint32_t size);
void ui_chcli_id_tooltip(panel_record* record, uint32_t panel_id);

// History pickers; the marker keeps the hovered line between frames. They return the
// number of entries listed.
uint32_t ui_agent_history_menu(agent_record* agent, uint64_t* hover_marker);
uint32_t ui_fight_history_menu(uint64_t* hover_marker);
