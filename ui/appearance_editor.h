// Appearance tab of the Options window: font size, the "use advanced style options"
// switch and, while it is on, editors of the live ImGui style and colours and of every
// colour palette in g_main, edited in place, plus the reset to the defaults. What is
// edited takes effect in the next frame; it is saved at shutdown only while the switch is
// on (settings_save). Render thread only.
#pragma once
#include <stdint.h>

#include "imgui.h"

struct options_state;
struct panel_record;

// Set when the overlay draws into an ImGui context that it did not create: its style is
// then not ours to edit, and only the palettes are offered.
extern uint32_t appearance_shared_context;

void options_tab_appearance(panel_record* record);

// One selectable swatch row; a click selects the colour or, when it is the selected one,
// clears the selection.
void options_colour_row(options_state* state, const char* label, ImVec4* colour);
// The picker of the selected colour; clicking its name clears the selection.
void options_colour_editor(options_state* state);

// "reset to default style": a fresh classic style, then every palette, the style metrics
// and the overlay's style colours from their defaults (saved values ignored). Nothing
// else changes, and nothing is written to the settings file. In a shared context only
// the palettes are reset.
void options_reset_appearance();
