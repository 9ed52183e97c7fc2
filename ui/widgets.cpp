/*
 * Draws the pieces that the panels share: coloured text, title row buttons, placement menus,
 * colour bars, marked-up text, player names, tooltips and history pickers. The draw functions
 * submit ImGui items at the current cursor, so they belong between a window's begin and end.
 * Window geometry travels through panel_record: panel_store_rect writes the position and size
 * there, and ui_apply_placement reads them back for the window and for the one it is anchored to.
 * Names and tooltips are built as plain text first and drawn by separate functions. Two registry
 * countdowns, renewed while a menu or tooltip is drawn, make panel_set_title show internal names
 * or instance numbers.
 */
#include "ui/widgets.h"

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
#include "combat/context.h"
#include "combat/event.h"
#include "combat/fight.h"
#include "combat/intake.h"
#include "combat/worker.h"
#include "host/main_state.h"
#include "ui/area_stats.h"
#include "ui/area_stats_window.h"
#include "ui/panel.h"

// The window procedure's test of the modifier keys (window procedure module).
uint32_t ui_modifiers_held(main_state* s);

// An absent string becomes empty text, so callers can pass the result to ImGui or to a %s format
// without a null test.
const char* ui_text(uint32_t id) {
    const char* text = lang_get(id);
    return text ? text : "";
}

// Falls back to the built-in defaults while g_main.colours is null. The index is used directly on
// either array, so it must be a valid palette index.
ImVec4 ui_palette(uint32_t index) {
    return g_main.colours ? g_main.colours[index] : appearance_basic_defaults[index];
}

void ui_text_coloured(uint32_t index, const char* text) { ui_text_in(ui_palette(index), text); }

// TextUnformatted draws the text as it is, so a percent sign in a name or a translation is not
// taken for a format.
void ui_text_in(const ImVec4& colour, const char* text) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

// Starts a row of controls in the title bar, aligned to the right edge. The row's width is known
// only after it is drawn, so last_width is what ui_title_row_end returned on the previous frame.
// The clip rectangle and spacing pushed here stay in force until ui_title_row_end, so the two
// calls must be paired.
void ui_title_row_begin(ui_title_row* row, float last_width) {
    ImGuiStyle& style = ImGui::GetStyle();
    row->keep = ImGui::GetCursorPos();
    row->first = true;
    ImVec2 window = ImGui::GetWindowPos();
    float title_h = ImGui::GetFontSize() + style.FramePadding.y * 2;
    // The last argument is false so that this rectangle replaces the current clip instead of being
    // cut by it; the title bar lies outside the content area and the row would otherwise be
    // clipped away.
    ImGui::PushClipRect(window, ImVec2(window.x + ImGui::GetWindowWidth(), window.y + title_h), false);
    row->x0 = window.x + ImGui::GetWindowContentRegionMax().x - last_width;
    ImGui::SetCursorScreenPos(
        ImVec2(row->x0, window.y + (title_h - ImGui::GetFontSize()) * 0.5f - style.FramePadding.y * 0.5f));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ui_font_scaled(0.3f), 0));
}

// The part after ### alone gives the button its ImGui identity, so the visible text may change
// between frames without breaking a click in progress. Text and id together must stay within 92
// characters for the id to survive whole.
bool ui_title_row_button(ui_title_row* row, const char* text, const char* id, const ImVec4& colour, const char* tip) {
    if (!row->first) ImGui::SameLine();
    row->first = false;
    char label[96];
    snprintf(label, sizeof label, "%s###%s", text, id);
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    bool clicked = ImGui::SmallButton(label);
    ImGui::PopStyleColor();
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tip);
    return clicked;
}

// Closes the row, puts the cursor back where ui_title_row_begin found it and returns the measured
// width, which the caller keeps for the next frame.
float ui_title_row_end(ui_title_row* row, bool window_style_title) {
    // Without a window style title, an empty item two font heights wide keeps the buttons away
    // from the right edge. It counts towards the width returned.
    if (!window_style_title) {
        ImGui::SameLine();
        ImGui::Dummy(ImVec2(ui_font_scaled(2.0f), 1));
    }
    // With zero spacing the cursor lands exactly at the right end of the last item, so its
    // distance from x0 is the row's width.
    ImGui::SameLine(0, 0);
    float width = ImGui::GetCursorScreenPos().x - row->x0;
    ImGui::PopStyleVar();
    ImGui::PopClipRect();
    ImGui::SetCursorPos(row->keep);
    // NewLine ends the line that SameLine left open, but it also moves the cursor, so the saved
    // position has to be set a second time.
    ImGui::NewLine();
    ImGui::SetCursorPos(row->keep);
    return width;
}

// With inverted set, the box shows the opposite of the stored flag. For example, a hide flag of 1
// draws an empty box, and ticking it makes on true, equal to inverted, so 0 is stored. The flag is
// written only on a click, so another non-zero value survives until then.
bool ui_flag_checkbox(const char* label, uint8_t* flag, bool inverted) {
    bool on = inverted ? *flag == 0 : *flag != 0;
    if (!ImGui::Checkbox(label, &on)) return false;
    *flag = (uint8_t)((on != inverted) ? 1 : 0);
    return true;
}

namespace {

// Profession pairs: the core and three elite specialisations of each profession 1..9.
struct prof_cell {
    // 0 in the first cell of a row, which stands for the core profession.
    uint16_t elite;
    // Language string id of the short name.
    uint16_t text;
    // Index into g_main.icon_table.
    uint16_t slot;
};
// Row r holds profession r + 1. No elite id occurs twice, so an elite alone identifies its cell.
const prof_cell prof_rows[9][4] = {
    {{0, 101, 1}, {27, 102, 37}, {62, 119, 72}, {65, 979, 75}},
    {{0, 103, 2}, {18, 104, 28}, {61, 120, 71}, {68, 980, 78}},
    {{0, 105, 3}, {43, 106, 53}, {57, 121, 67}, {70, 981, 80}},
    {{0, 107, 4}, {5, 108, 15}, {55, 122, 65}, {72, 982, 82}},
    {{0, 109, 5}, {7, 110, 17}, {58, 123, 68}, {71, 983, 81}},
    {{0, 111, 6}, {48, 112, 58}, {56, 124, 66}, {67, 984, 77}},
    {{0, 113, 7}, {40, 114, 50}, {59, 125, 69}, {66, 985, 76}},
    {{0, 115, 8}, {34, 116, 44}, {60, 126, 70}, {64, 986, 74}},
    {{0, 117, 9}, {52, 118, 62}, {63, 127, 73}, {69, 987, 79}},
};

// An elite of an earlier row is found whatever the profession; the walk stops at the
// profession's own row.
const prof_cell* prof_lookup(uint32_t profession, uint32_t elite) {
    // For example, profession 3 with elite 27 returns the cell in row 1, while profession 1 with
    // elite 18 stops after row 1 and returns null, because 18 stands in row 2.
    for (uint32_t row = 1; row <= 9; row++) {
        const prof_cell* cells = prof_rows[row - 1];
        for (uint32_t k = 1; k < 4; k++)
            if (elite != 0 && cells[k].elite == elite) return &cells[k];
        if (row == profession) return elite == 0 ? &cells[0] : NULL;
    }
    // Reached when the profession is outside 1 to 9 and the elite is 0 or not in the table.
    return NULL;
}

// Returns a pointer into the given string, one past a leading colon, so the result lives only as
// long as the account text does.
const char* account_without_colon(const char* account) {
    if (!account) return "";
    return account[0] == ':' ? account + 1 : account;
}

void history_memory_line() {
    // The division drops the fraction, so with a target of 200 the line appears once 201 full
    // megabytes are in use, not at 200.5.
    if (heap_stats.bytes / (1024 * 1024) > g_main.target_mb_usage) ui_text_coloured(CCOL_MGREY, ui_text(1043));
}

// One picker line: white when hovered (by last frame's marker), light white when it is
// the shown data, light grey otherwise; true when clicked. Hovering sets *hovered.
bool history_line(const char* text, uint64_t key, uint64_t marker, bool shown, uint64_t* hovered) {
    uint32_t colour = marker == key ? CCOL_WHITE : shown ? CCOL_LWHITE : CCOL_LGREY;
    ui_text_coloured(colour, text);
    // Both tests refer to the text item just submitted, so no other item may be drawn between it
    // and them.
    if (ImGui::IsItemHovered()) *hovered = key;
    return ImGui::IsItemClicked();
}

}  // namespace

// ---- window frame ----

void panel_set_title(panel_record* record, const char* text) {
    if (!record || !record->title) return;
    panel_registry* registry = panel_registry_get();
    const char* name = record->name ? record->name : "";
    const char* shown = text ? text : "";
    char number[16];
    // Names win over numbers when both countdowns are running, and numbers replace the title only
    // in windows drawn by areastats_draw.
    if (registry->names_countdown) {
        shown = name;
    } else if (record->draw == areastats_draw && registry->numbers_countdown) {
        areastats_state* state = areastats_state_of(record);
        snprintf(number, sizeof number, "%u", state ? state->instance : 0);
        shown = number;
    }
    // ImGui identifies the window by what follows ###, so the visible title can change freely
    // while the window keeps its position and state.
    snprintf(record->title, panel_text_bytes, "%s###%s", shown, name);
}

// A window with any placement mode is moved by ui_apply_placement, so dragging is turned off for
// it. With the move lock on, other windows can be dragged only while the modifier keys are held.
int panel_window_flags(panel_record* record) {
    int flags = ImGuiWindowFlags_NoCollapse;
    if (record && (record->placement || (g_main.movelock_altui && !ui_modifiers_held(&g_main))))
        flags |= ImGuiWindowFlags_NoMove;
    return flags;
}

// Where a window opens the first time ImGui sees it (no saved ImGui settings), as
// fractions of the display, and for a window that sizes itself by its frame its
// first size (0: its own): the windows a first start shows lie side by side.
struct panel_first_place {
    const char* name;
    float x, y, w, h;
};
constexpr panel_first_place panel_first_places[] = {
    {"chcli0", 0.01f, 0.01f, 0, 0},   {"bufftable0", 0.01f, 0.28f, 0, 0}, {"squad", 0.01f, 0.64f, 0.44f, 0.34f},
    {"options", 0.47f, 0.01f, 0, 0},  {"chcli1", 0.26f, 0.01f, 0, 0},     {"bufftable1", 0.26f, 0.28f, 0, 0},
    {"dps", 0.80f, 0.01f, 0, 0},      {"skills", 0.80f, 0.30f, 0, 0},     {"metrics", 0.80f, 0.60f, 0, 0},
    {"log", 0.47f, 0.70f, 0, 0},
};

// Frames after its first place in which a new window is kept inside the display: a
// window that fits itself to its rows knows its size only after its first frames.
constexpr int panel_first_fit_frames = 3;
// Key of the countdown kept in each window's own ImGui storage; since the storage is per window,
// one key serves them all.
const ImGuiID panel_first_fit_key = ImHashStr("zeqfal first fit");

// Must run inside the window's begin and end with a valid record. It gives a listed window its
// first place, then records the rectangle that ui_apply_placement and any window anchored to this
// one rely on.
void panel_store_rect(panel_record* record) {
    for (const panel_first_place& p : panel_first_places)
        if (record && record->name && !strcmp(record->name, p.name)) {
            ImVec2 display = ImGui::GetIO().DisplaySize;
            ImGuiStorage* storage = ImGui::GetStateStorage();
            // This has to be tested before SetWindowPos, which clears the flag. Later the window
            // would no longer look new and the fitting countdown would not start.
            if (ImGui::GetCurrentWindow()->SetWindowPosAllowFlags & ImGuiCond_FirstUseEver)
                storage->SetInt(panel_first_fit_key, panel_first_fit_frames);
            ImGui::SetWindowPos(ImVec2(floorf(display.x * p.x), floorf(display.y * p.y)), ImGuiCond_FirstUseEver);
            // On a 1920 by 1080 display, squad opens at (19, 691) with a size of 844 by 367.
            // Entries with a width of 0 keep the size ImGui gives them.
            if (p.w > 0)
                ImGui::SetWindowSize(ImVec2(floorf(display.x * p.w), floorf(display.y * p.h)), ImGuiCond_FirstUseEver);
            // The places were laid out for a large display: on a smaller one a window placed
            // there moves in until it fits.
            int fitting = storage->GetInt(panel_first_fit_key, 0);
            if (fitting > 0) {
                storage->SetInt(panel_first_fit_key, fitting - 1);
                ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
                // On a display 1280 wide, dps starts at 1024; if it turns out 300 wide, it moves
                // to 980. The outer maximum pins a window larger than the display to the left or
                // top edge, so its title bar stays reachable.
                ImVec2 inside(fmaxf(0, fminf(pos.x, display.x - size.x)), fmaxf(0, fminf(pos.y, display.y - size.y)));
                if (inside.x != pos.x || inside.y != pos.y) ImGui::SetWindowPos(ImVec2(floorf(inside.x), floorf(inside.y)));
            }
        }
    // Read after any move above, since SetWindowPos takes effect at once and the record should
    // hold the final place.
    ImVec2 pos = ImGui::GetWindowPos();
    ImVec2 size = ImGui::GetWindowSize();
    record->pos[0] = pos.x;
    record->pos[1] = pos.y;
    record->size[0] = size.x;
    record->size[1] = size.y;
}

// Placement and anchor are packed settings. Byte 0 of placement ties the window to the game's
// client rectangle and byte 1 to another window; byte 0 wins if both are set. The anchor is read
// as four corner bytes in the first mode and as eight bits in the second.
void ui_apply_placement(panel_record* record) {
    if (!record) return;
    const uint8_t* mode = (const uint8_t*)&record->placement;
    const uint8_t* corner = (const uint8_t*)&record->anchor;
    float x = (float)record->offset_x, y = (float)record->offset_y;
    if (mode[0]) {
        const int32_t* rect = panel_registry_get()->game_client_rect;
        ImVec2 size = ImGui::GetWindowSize();
        float left = (float)rect[0], top = (float)rect[1], right = (float)rect[2], bottom = (float)rect[3];
        ImVec2 pos;
        // Offsets push inwards from the chosen corner. In a client area of 1920 by 1080, a window
        // of 300 by 200 with offsets of 10 at the bottom right goes to (1610, 870). No corner set
        // means top left.
        if (corner[3]) pos = ImVec2(right - size.x - x, bottom - size.y - y);
        else if (corner[2]) pos = ImVec2(left + x, bottom - size.y - y);
        else if (corner[1]) pos = ImVec2(right - size.x - x, top + y);
        else pos = ImVec2(left + x, top + y);
        ImGui::SetWindowPos(pos);
        return;
    }
    if (!mode[1]) return;
    panel_registry* registry = panel_registry_get();
    panel_record* anchor = record->anchor_name ? panel_find(registry, record->anchor_name) : NULL;
    if (!anchor) {
        // An anchor that cannot be found sends the window to the display origin, where it stays
        // visible.
        ImGui::SetWindowPos(ImVec2(0, 0));
        return;
    }
    // Looks for an anchor that is itself placed against this window. Left alone, each would keep
    // moving relative to the other.
    const uint8_t* anchor_mode = (const uint8_t*)&anchor->placement;
    if (!anchor_mode[0] && anchor_mode[1] && anchor->anchor_name && record->name &&
        strcmp(anchor->anchor_name, record->name) == 0) {
        // Two windows placed against each other: both let go.
        anchor->anchor_name[0] = 0;
        record->anchor_name[0] = 0;
        return;
    }
    // This is the rectangle the anchor last stored through panel_store_rect, so it can be one
    // frame old, depending on which window is drawn first.
    float px = anchor->pos[0], py = anchor->pos[1], pw = anchor->size[0], ph = anchor->size[1];
    uint32_t bits = record->anchor;
    ImVec2 ref;
    // The low four bits choose the corner of the anchor window. Top right is the fallback, so it
    // serves for bit 2 and for no bit at all.
    if (bits & 8) ref = ImVec2(px + pw, py + ph);
    else if (bits & 4) ref = ImVec2(px, py + ph);
    else if (bits & 1) ref = ImVec2(px, py);
    else ref = ImVec2(px + pw, py);
    float w = record->size[0], h = record->size[1];
    ImVec2 pos;
    // The high four bits choose which corner of this window meets that point, top left being the
    // fallback. With bits 0x12, an anchor at (100, 50) that is 200 wide and offsets of 5 and 0,
    // the window goes to (305, 50).
    if (bits & 0x80) pos = ImVec2(ref.x - w - x, ref.y - h - y);
    else if (bits & 0x40) pos = ImVec2(ref.x + x, ref.y - h - y);
    else if (bits & 0x20) pos = ImVec2(ref.x - w - x, ref.y + y);
    else pos = ImVec2(ref.x + x, ref.y + y);
    ImGui::SetWindowPos(pos);
}

// Makes four checkboxes act as one choice by comparing them with their state before drawing. The
// first box that went from off to on clears the others, so 1000 becoming 1010 ends as 0010. If
// none was turned on, nothing changes, which lets the user clear the last one.
void ui_corner_only(const uint8_t before[4], uint8_t now[4]) {
    for (uint32_t k = 0; k < 4; k++) {
        if (before[k] || !now[k]) continue;
        for (uint32_t j = 0; j < 4; j++) now[j] = j == k ? 1 : 0;
        return;
    }
}

// Keeps the two placement modes exclusive: the mode just ticked switches off the one that was on
// before. It needs the placement value from before the checkbox was drawn.
void ui_placement_settle(panel_record* record, uint32_t placement_before) {
    uint8_t* mode = (uint8_t*)&record->placement;
    const uint8_t* before = (const uint8_t*)&placement_before;
    bool clear = false;
    if (mode[0] && before[1] && !before[0]) {
        mode[1] = 0;
        clear = true;
    } else if (mode[1] && before[0] && !before[1]) {
        mode[0] = 0;
        clear = true;
    }
    // The two modes encode the anchor differently, so corners and offsets from one would mean
    // something else in the other. They are reset only on a direct switch between modes.
    if (clear) {
        record->anchor = 0;
        record->offset_x = record->offset_y = 0;
    }
}

void ui_placement_options(panel_record* record) {
    if (!record || !ImGui::BeginMenu(ui_text(836))) return;
    ui_text_coloured(CCOL_MGREY, ui_text(837));
    ImGui::Spacing();
    uint32_t before = record->placement;
    uint8_t* mode = (uint8_t*)&record->placement;
    char label[96];

    bool manual = record->placement == 0;
    // Manual is not stored; it is ticked when no mode is set. Ticking it clears both modes, while
    // unticking it does nothing, since leaving manual means choosing a mode below.
    if (ImGui::Checkbox(ui_text(886), &manual) && manual) record->placement = 0;

    ui_flag_checkbox(ui_text(838), &mode[0]);
    ui_placement_settle(record, before);
    if (mode[0]) {
        uint8_t* corners = (uint8_t*)&record->anchor;
        uint8_t was[4];
        // The checkboxes write straight into the record's anchor, so the old corners must be
        // copied first for ui_corner_only to tell which one was clicked.
        memcpy(was, corners, 4);
        static const char* const ids[4] = {"otl", "otr", "obl", "obr"};
        float indent = ui_font_scaled(0.8f);
        ImGui::Indent(indent);
        for (uint32_t k = 0; k < 4; k++) {
            snprintf(label, sizeof label, "%s###%s", ui_text(839 + k), ids[k]);
            ui_flag_checkbox(label, &corners[k]);
        }
        ui_corner_only(was, corners);
        ImGui::PushItemWidth(ui_font_scaled(3.0f));
        snprintf(label, sizeof label, "%s###lrv", ui_text(843));
        ImGui::InputInt(label, &record->offset_x, 0, 0);
        snprintf(label, sizeof label, "%s###tbv", ui_text(844));
        ImGui::InputInt(label, &record->offset_y, 0, 0);
        ImGui::PopItemWidth();
        // In this mode offsets count inwards from the edge, so negative ones, which would push the
        // window outside, are set to 0. The window mode below accepts them.
        if (record->offset_x < 0) record->offset_x = 0;
        if (record->offset_y < 0) record->offset_y = 0;
        ImGui::Unindent(indent);
    }

    // Taken again because the first checkbox and its settling may just have changed the placement.
    before = record->placement;
    ui_flag_checkbox(ui_text(845), &mode[1]);
    ui_placement_settle(record, before);
    if (mode[1]) {
        uint8_t from[4], to[4], from_was[4], to_was[4];
        for (uint32_t k = 0; k < 4; k++) {
            // The checkbox helper works on bytes, so the packed bits are spread out here and
            // packed again after drawing. Bits 0 to 3 are corners of the anchor window, bits 4 to
            // 7 corners of this one.
            from[k] = from_was[k] = (record->anchor >> k) & 1;
            to[k] = to_was[k] = (record->anchor >> (4 + k)) & 1;
        }
        static const char* const from_ids[4] = {"otlf", "otrf", "oblf", "obrf"};
        static const char* const to_ids[4] = {"otlt", "otrt", "oblt", "obrt"};
        float indent = ui_font_scaled(0.8f);
        ImGui::TextUnformatted(ui_text(848));
        ImGui::Indent(indent);
        for (uint32_t k = 0; k < 4; k++) {
            snprintf(label, sizeof label, "%s###%s", ui_text(839 + k), from_ids[k]);
            ui_flag_checkbox(label, &from[k]);
        }
        ImGui::Unindent(indent);
        ImGui::TextUnformatted(ui_text(847));
        ImGui::Indent(indent);
        for (uint32_t k = 0; k < 4; k++) {
            snprintf(label, sizeof label, "%s###%s", ui_text(839 + k), to_ids[k]);
            ui_flag_checkbox(label, &to[k]);
        }
        ImGui::Unindent(indent);
        ui_corner_only(from_was, from);
        ui_corner_only(to_was, to);
        uint32_t bits = 0;
        // The anchor's top right with this window's top left gives 2 plus 16, or 0x12. Bits above
        // the low eight are dropped.
        for (uint32_t k = 0; k < 4; k++) bits |= (uint32_t)(from[k] ? 1 : 0) << k | (uint32_t)(to[k] ? 1 : 0) << (4 + k);
        record->anchor = bits;
        ImGui::PushItemWidth(ui_font_scaled(3.0f));
        snprintf(label, sizeof label, "%s###lrv", ui_text(843));
        ImGui::InputInt(label, &record->offset_x, 0, 0);
        snprintf(label, sizeof label, "%s###tbv", ui_text(844));
        ImGui::InputInt(label, &record->offset_y, 0, 0);
        ImGui::PopItemWidth();
        if (record->anchor_name) {
            ImGui::PushItemWidth(ui_font_scaled(6.0f));
            snprintf(label, sizeof label, "%s###wndname", ui_text(846));
            ImGui::InputText(label, record->anchor_name, panel_text_bytes);
            ImGui::PopItemWidth();
        }
        // Renewed each time this section is drawn, so that window titles show the internal names
        // that can be typed into the field above.
        panel_registry_get()->names_countdown = 2;
    }
    ImGui::EndMenu();
}

// Rounds up to whole pixels: with a font size of 13, a factor of 0.3 gives 3.9 and so 4.
float ui_font_scaled(float f) { return ceilf(ImGui::GetFontSize() * f); }

float ui_line_scaled(float f) { return ceilf(ImGui::GetTextLineHeightWithSpacing() * f); }

// ---- professions ----

const char* prof_short_name(uint32_t profession, uint32_t elite, const lang_table* table) {
    const prof_cell* cell = prof_lookup(profession, elite);
    if (!cell) return "???";
    // A given table is read in place of the current language, so a caller can ask for names in a
    // fixed one.
    const char* text = table ? table->text[cell->text] : lang_get(cell->text);
    return text ? text : "???";
}

// Null for an elite above g_combat.elite_max, for an unknown pair and while there is no icon
// table, so callers must be ready to draw without an icon.
void* prof_icon(uint32_t profession, uint32_t elite) {
    if (elite > g_combat.elite_max || !g_main.icon_table) return NULL;
    const prof_cell* cell = prof_lookup(profession, elite);
    if (!cell) return NULL;
    return ((void**)g_main.icon_table)[cell->slot];
}

// ---- bars and text ----

float ui_bar_row_height() { return ImGui::GetTextLineHeightWithSpacing() + 1.0f; }

// Draws two progress bars over each other, back first, and returns the cursor to the start so that
// the row's text can be laid on top. An index beyond the colour table uses entry 0.
void ui_draw_colour_bar(uint32_t index, float fraction_back, float fraction_front, float width, float margin,
                        uint32_t by_subgroup) {
    ImVec4 back, front;
    if (by_subgroup) {
        uint32_t i = index < appearance_subgroup_count ? index : 0;
        back = g_main.sq_back[i];
        front = g_main.sq_front[i];
    } else {
        uint32_t i = index < appearance_prof_count ? index : 0;
        back = g_main.prof_back[i];
        front = g_main.prof_front[i];
    }
    ImVec2 start = ImGui::GetCursorPos();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemInnerSpacing, ImVec2(0, 0));
    // The frame must be transparent, or the unfilled part of the front bar would cover the back
    // bar.
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ui_palette(CCOL_TRANSPARENT));
    float height = ui_bar_row_height() + 2.0f * margin;
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, back);
    ImGui::ProgressBar(fraction_back < 1.0f ? fraction_back : 1.0f, ImVec2(width, height), "");
    // Lets items drawn later over the bar receive the mouse, which the bar would otherwise keep to
    // itself.
    ImGui::SetItemAllowOverlap();
    ImGui::SetCursorPos(start);
    ImGui::PushStyleColor(ImGuiCol_PlotHistogram, front);
    ImGui::ProgressBar(fraction_front < 1.0f ? fraction_front : 1.0f, ImVec2(width, height), "");
    ImGui::SetItemAllowOverlap();
    ImGui::SetCursorPos(start);
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(2);
}

namespace {

// Any other character counts as 0, so a malformed colour still gives a usable value.
uint32_t hex_digit(char c) {
    if (c >= '0' && c <= '9') return (uint32_t)(c - '0');
    if (c >= 'a' && c <= 'f') return (uint32_t)(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return (uint32_t)(c - 'A' + 10);
    return 0;
}

// A colour mark is 11 characters long: four to open it, six hex digits and the closing bracket at
// index 10. The length is tested first so that short text is not read past its end.
bool colour_opens(const char* p) {
    if (strncmp(p, "<c=#", 4) != 0 || !text_len_at_least(p, 11)) return false;
    return p[10] == '>';
}

// The next word of markup text, copied into word (cut to fit); returns its length in the text.
constexpr uint32_t markup_word_bytes = 496;
uint32_t markup_word(const char* p, char (&word)[markup_word_bytes]) {
    uint32_t length = text_markup_word_len(p);
    // Only the copy is cut; the full length is returned, so the caller skips the whole word and
    // does not draw its tail as another word.
    uint32_t n = length < markup_word_bytes - 1 ? length : markup_word_bytes - 1;
    memcpy(word, p, n);
    word[n] = 0;
    return length;
}

}  // namespace

void ui_draw_markup_text(const char* text, uint32_t indent_wrapped) {
    if (!text) return;
    // Spacing is zero because each word is its own item, and any gap would add to the spaces
    // already in the text.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
    ImGui::BeginGroup();
    uint32_t open = 0;
    bool drawn = false, line_used = false;
    const char* p = text;
    while (*p) {
        if (colour_opens(p)) {
            float rgb[3];
            // Each pair of digits makes one channel, divided by 256, so 80 gives 0.5 and ff just
            // under 1.
            for (uint32_t k = 0; k < 3; k++)
                rgb[k] = (float)(hex_digit(p[4 + 2 * k]) * 16 + hex_digit(p[5 + 2 * k])) / 256.0f;
            ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(rgb[0], rgb[1], rgb[2], 1.0f));
            open++;
            p += 11;
            continue;
        }
        if (strncmp(p, "</c>", 4) == 0) {
            // A closing mark without an open colour is skipped, since popping would take a colour
            // pushed by the caller.
            if (open) {
                ImGui::PopStyleColor();
                open--;
            }
            p += 4;
            continue;
        }
        if (*p == '\n') {
            ImGui::NewLine();
            line_used = false;
            p++;
            continue;
        }
        char word[markup_word_bytes];
        uint32_t length = markup_word(p, word);
        if (length) {
            float width = ImGui::CalcTextSize(word).x;
            // A word that does not fit starts a new line, unless the line is still empty.
            if (line_used && width >= ImGui::GetContentRegionAvail().x) {
                ImGui::NewLine();
                if (indent_wrapped) {
                    ImGui::TextUnformatted("  ");
                    ImGui::SameLine();
                }
            }
            ImGui::TextUnformatted(word);
            ImGui::SameLine();
            drawn = line_used = true;
        }
        // When no word is found, one character is skipped so that the loop always moves on.
        p += length ? length : 1;
    }
    // Colours left open by the text are popped here to keep ImGui's style stack balanced.
    if (open) ImGui::PopStyleColor((int)open);
    // The last word left a SameLine pending; without this the next item would continue on the same
    // line.
    if (drawn) ImGui::NewLine();
    ImGui::EndGroup();
    ImGui::PopStyleVar();
}

// Skips the same colour marks as ui_draw_markup_text and adds up the word widths. Returns -1 for
// text with a line break, which has no single line width, and 0 for null or empty text.
float ui_markup_line_width(const char* text) {
    if (!text) return 0;
    float total = 0;
    const char* p = text;
    while (*p) {
        if (colour_opens(p)) {
            p += 11;
            continue;
        }
        if (strncmp(p, "</c>", 4) == 0) {
            p += 4;
            continue;
        }
        if (*p == '\n') return -1;
        // Each word as ui_draw_markup_text draws it: its own item, its width rounded.
        char word[markup_word_bytes];
        uint32_t length = markup_word(p, word);
        if (length) total += ImGui::CalcTextSize(word).x;
        p += length ? length : 1;
    }
    return total;
}

// ---- name cell and player tooltip ----

void ui_agent_name_text(agent_record* agent, int32_t max_chars, uint32_t use_account, uint32_t group,
                        const view_summary* summary, char* out) {
    out[0] = 0;
    if (!agent) return;
    // The star marks history data: a past fight selected for all windows or, outside group
    // figures, a past fight loaded for this agent.
    const char* star = g_combat.history_selected || (!group && agent->view) ? "*" : "";
    bool narrowed = group ? summary && summary->time_override
                          : agent->view_start_override && agent->view_end_override;
    const char* dash = narrowed ? "-" : "";
    char suffix[16] = "";
    if (star[0] || dash[0]) snprintf(suffix, sizeof suffix, " %s%s", star, dash);
    int32_t suffix_length = (int32_t)strlen(suffix);
    const char* name = use_account ? account_without_colon(agent->account) : (agent->name ? agent->name : "");
    // The suffix counts towards the limit: with a maximum of 10 and the suffix " *-", 7 characters
    // of the name remain. A maximum of 0 means 63. If the suffix alone exceeds the limit, the name
    // is dropped but the suffix is still written.
    int32_t chars = (max_chars ? max_chars : 63) - suffix_length;
    uint32_t bytes = chars > 0 ? text_utf8_prefix_bytes(name, (uint32_t)chars) : 0;
    // The limit above counts characters, which may take several bytes each; this one bounds the
    // bytes copied. Together with the suffix and terminator, out needs room for 67 bytes.
    if (bytes > 63) bytes = 63;
    memcpy(out, name, bytes);
    memcpy(out + bytes, suffix, (size_t)suffix_length + 1);
}

void ui_agent_name_cell(agent_record* agent, int32_t max_chars, uint32_t use_account, uint32_t group,
                        const view_summary* summary) {
    char text[80];
    ui_agent_name_text(agent, max_chars, use_account, group, summary, text);
    ImGui::TextUnformatted(text);
}

namespace {

// Claims the next line, sets its two flags and returns the buffer for the caller to fill. It does
// not check for room, so callers must stay within the array.
char* next_line(ui_tooltip_lines* out, uint32_t same_line, uint32_t prof_colour) {
    uint32_t i = out->count++;
    out->same_line[i] = same_line;
    out->prof_colour[i] = prof_colour;
    return out->text[i];
}

void seconds_text(double seconds, char* buffer) { fmt_duration(seconds, buffer, 64, 0, 0, 1); }

// The time is copied while the pool is locked, because the event may not be used after unlocking.
// Without a pool or events, the summary's start time stands in.
uint64_t first_event_time(const view_summary* summary) {
    slot_pool* events = summary->events;
    if (!events) return summary->start_ms;
    pool_lock(events);
    pool_iterator it;
    const queued_event* first = (const queued_event*)pool_iter_first(events, &it);
    uint64_t time = first ? first->ev.time : summary->start_ms;
    pool_unlock(events);
    return time;
}

}  // namespace

// Produces no lines for a null agent and at most five otherwise: name, combat time, one note on
// that line, one time range and the fight shown.
void ui_player_tooltip_text(agent_record* agent, uint32_t use_character_name, uint32_t group, uint32_t normalized,
                            uint32_t last_ms, float combat_seconds, ui_tooltip_lines* out) {
    out->count = 0;
    if (!agent) return;
    const char* name = use_character_name ? (agent->name ? agent->name : "") : account_without_colon(agent->account);
    snprintf(next_line(out, 0, 1), ui_tooltip_line_bytes, "%s", name);

    char a[64], b[64];
    seconds_text(combat_seconds, a);
    snprintf(next_line(out, 0, 0), ui_tooltip_line_bytes, "%s: %s", ui_text(686), a);
    if (normalized) snprintf(next_line(out, 1, 0), ui_tooltip_line_bytes, "(%s)", ui_text(1185));
    else if (group) snprintf(next_line(out, 1, 0), ui_tooltip_line_bytes, "(%s)", ui_text(1160));

    if (agent->view_start_override && agent->view_end_override) {
        view_summary summary = {};
        agent_summary_fill(agent, &summary, group);
        uint64_t origin = first_event_time(&summary);
        // The signed cast matters when the range begins before the first event: a start of 5000
        // against an origin of 6500 gives -1.5 seconds instead of a huge unsigned number.
        seconds_text((double)(int64_t)(agent->view_start_override - origin) / 1000.0, a);
        seconds_text((double)(int64_t)(agent->view_end_override - origin) / 1000.0, b);
        snprintf(next_line(out, 0, 0), ui_tooltip_line_bytes, "%s: %s - %s", ui_text(955), a, b);
    } else if (last_ms) {
        snprintf(next_line(out, 0, 0), ui_tooltip_line_bytes, "%s: %u", ui_text(1165), last_ms);
    }

    if (agent->view)
        snprintf(next_line(out, 0, 0), ui_tooltip_line_bytes, "%s: %s (%s)", ui_text(1158), agent->view->target_name,
                 agent->view->start_text);
    else
        snprintf(next_line(out, 0, 0), ui_tooltip_line_bytes, "%s: %s", ui_text(1158), ui_text(1163));
}

// Submits only the lines, so the caller opens and closes the tooltip. A null agent yields no
// lines, and its profession is then not read.
void ui_player_tooltip(agent_record* agent, uint32_t use_character_name, uint32_t group, uint32_t normalized,
                       uint32_t last_ms, float combat_seconds) {
    ui_tooltip_lines lines;
    ui_player_tooltip_text(agent, use_character_name, group, normalized, last_ms, combat_seconds, &lines);
    for (uint32_t i = 0; i < lines.count; i++) {
        if (lines.same_line[i]) ImGui::SameLine();
        if (lines.prof_colour[i]) {
            ImVec4 colour = g_main.prof_back[agent->profession < appearance_prof_count ? agent->profession : 0];
            // The colour is shared with the bars, where it may be translucent; text is drawn fully
            // opaque.
            colour.w = 1.0f;
            ImGui::PushStyleColor(ImGuiCol_Text, colour);
            ImGui::TextUnformatted(lines.text[i]);
            ImGui::PopStyleColor();
        } else {
            ui_text_coloured(CCOL_LGREY, lines.text[i]);
        }
    }
}

// ---- menus and pickers ----

void ui_exclude_options(panel_record* record, uint8_t flags[6], const char* header, PAPCFUNC procedure) {
    if (!ImGui::BeginMenu(ui_text(749))) return;
    ui_text_coloured(CCOL_MGREY, header ? header : "");
    ImGui::Spacing();
    bool changed = false;
    // The plain |= draws all six boxes on every frame; a short-circuit would hide the rest after a
    // click.
    for (uint32_t k = 0; k < 6; k++) changed |= ui_flag_checkbox(ui_text(752 + k), &flags[k]);
    if (changed && procedure) panel_queue_metrics(procedure, record);
    ImGui::EndMenu();
}

// Returns 0 and leaves out untouched when the panel is missing or disabled, so callers must test
// the result before using the text.
uint32_t ui_chcli_id_text(uint32_t panel_id, char* out, uint32_t size) {
    panel_record* panel = panel_by_id(panel_registry_get(), panel_id);
    if (!panel || !panel->enabled) return 0;
    const char* custom = panel->params && panel->params_size >= areastats_params_bytes
                             ? (const char*)panel->params + 178
                             : "";
    if (custom[0]) {
        // The precision limits reading to 24 bytes, so a name that fills its field needs no
        // terminator.
        snprintf(out, size, "%.*s", 24, custom);
    } else {
        areastats_state* state = areastats_state_of(panel);
        snprintf(out, size, "%s %u", ui_text(995), state ? state->instance : 0);
    }
    return 1;
}

void ui_chcli_id_tooltip(panel_record*, uint32_t panel_id) {
    char text[128];
    // The hover test refers to the item the caller drew last, so this must be called right after
    // it.
    if (!ui_chcli_id_text(panel_id, text, sizeof text) || !ImGui::IsItemHovered()) return;
    ImGui::BeginTooltip();
    // While the tooltip shows, area stats windows carry their instance numbers as titles, so the
    // user can tell which one is meant.
    panel_registry_get()->numbers_countdown = 2;
    ImGui::TextUnformatted(text);
    ImGui::EndTooltip();
}

uint32_t ui_fight_history_menu(uint64_t* hover_marker) {
    // A line's colour is chosen before its hover state is known, so the marker carries the hovered
    // key from one frame to the next. 0 means that no line was hovered.
    uint64_t marker = *hover_marker, hovered = 0;
    combat_context* c = &g_combat;
    if (history_line(ui_text(1163), ui_history_marker_current, marker, !c->history_selected, &hovered))
        worker_reset_all_windows(c, 1);
    uint32_t count = 0;
    char text[128];
    // The lock is held for the whole walk, including the reset on a click, so that the list and
    // the record passed on stay in place meanwhile.
    combat_lock(c);
    for (fight_history_record* r = c->history; r; r = r->next, count++) {
        snprintf(text, sizeof text, "%s, %s (%s)", r->start_text, r->duration_text, r->target_text);
        ImGui::PushID(r);
        if (history_line(text, (uint64_t)(uintptr_t)r, marker, c->history_selected == r, &hovered))
            worker_reset_all_windows(c, (uintptr_t)r);
        ImGui::PopID();
    }
    combat_unlock(c);
    *hover_marker = hovered;
    history_memory_line();
    // Counts past fights only, not the line for the current one.
    return count;
}

uint32_t ui_agent_history_menu(agent_record* agent, uint64_t* hover_marker) {
    if (!agent) return 0;
    uint64_t marker = *hover_marker, hovered = 0;
    combat_context* c = &g_combat;
    if (history_line(ui_text(1163), ui_history_marker_current, marker, !agent->view, &hovered)) {
        // A null view means the current fight. It is cleared before the reset so that the windows
        // start again from the new choice.
        agent->view = NULL;
        worker_reset_all_windows(c, 0);
    }
    uint32_t count = 0;
    char text[128];
    for (agent_fight_entry* e = agent->archive; e; e = e->next, count++) {
        if (e->target_name[0]) snprintf(text, sizeof text, "%s, %s (%s)", e->start_text, e->duration_text, e->target_name);
        else snprintf(text, sizeof text, "%s, %s", e->start_text, e->duration_text);
        // The view can be the archive entry itself or a separate entry whose source points back to
        // it; both mark this line as the one shown.
        bool loaded = agent->view && (agent->view == e || agent->view->source == e);
        ImGui::PushID(e);
        if (history_line(text, (uint64_t)(uintptr_t)e, marker, loaded, &hovered)) {
            agent_history_view_load(agent, e);
            worker_reset_all_windows(c, 0);
        }
        ImGui::PopID();
    }
    if (!count) ui_text_coloured(CCOL_LGREY, ui_text(672));
    *hover_marker = hovered;
    history_memory_line();
    return count;
}
