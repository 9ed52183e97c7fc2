// Options window (panel "options"): switches the numbered statistics windows and the
// other windows on and off, edits the "session" and "keys" settings in g_main in place
// (they are written by settings_save at shutdown), reaches the extensions' option pages
// and, through the appearance editor, the look of the overlay. Render thread only.
#pragma once
#include <windows.h>
#include <stdint.h>

#include "imgui.h"

struct panel_record;
struct panel_registry;

constexpr uint64_t options_params_bytes = 12;
constexpr uint64_t options_state_bytes = 48;
constexpr uint32_t options_advanced_style_byte = 4;  // params: "use advanced style options"

// Run-time state of the window (never saved).
struct options_state {
    uint32_t hovered_now;        // a colour row was hovered in this frame's Appearance tab
    ImVec4* hovered_colour;
    ImVec4* selected_colour;     // the colour the picker edits, NULL when none
    const char* selected_name;
    // The chosen extension page by slot index + 1 (0: none yet) and signature, so that an
    // unloaded or replaced extension is never called through a stale pointer.
    uint32_t page_slot;
    uint32_t page_signature;
    float tab_bar_width;         // label widths of the last frame's tabs
};
static_assert(sizeof(options_state) <= options_state_bytes, "options_state fits its panel state");

// The blobs grown to their sizes; NULL for a NULL record.
options_state* options_state_of(panel_record* record);

void options_draw(panel_record* record, uint32_t shown, uint32_t in_combat);

// The tabs' contents (inside the window, after their tab item).
void options_tab_interface(panel_record* record);
void options_tab_logging(panel_record* record);
void options_tab_extras(panel_record* record);
void options_tab_extensions(panel_record* record);
void options_tab_about(panel_record* record);

// One row of the Keys section: captures the next key pressed while its field is focused.
void options_key_row(panel_record* record, uint32_t* key, const char* label);
// A setting row: checkbox for a flag, integer field (width in font units) for a number.
bool options_flag_row(const char* label, uint32_t* field, uint32_t tooltip_id);
bool options_int_row(const char* label, uint32_t* field, float width, uint32_t tooltip_id);

// The name the system gives the virtual key (at most 64 bytes), "(not set)" for 0.
void options_key_name(uint32_t key, char* out, uint32_t size);

// The numbered windows' plus and minus buttons (bufftable: 0 Area Stats, 1 Area Buffs).
// Add opens the window one above the highest number; remove marks the highest-numbered
// one for removal by the panel pass (its section is then deleted). Remove returns 0 when
// there is no window.
panel_record* options_numbered_add(panel_registry* registry, uint32_t bufftable);
uint32_t options_numbered_remove(panel_registry* registry, uint32_t bufftable);
// Highest 1-based number of the kind's windows, 0 when there is none.
uint32_t options_numbered_highest(panel_registry* registry, uint32_t bufftable);

// "Additional boss IDs": a new record (id 0, not a gadget, enabled).
void options_boss_id_add();
// "open": creates "<folder>\zeqfal.cbtlogs\" (the configured folder, else the Documents
// add-on folder) with its parents and shows it; 0 when it could not be created.
uint32_t options_open_log_folder();
// How a folder is shown (the shell; tests replace it).
extern void (*options_shell_open)(const wchar_t* folder);
