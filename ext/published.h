// Values the extension API exports hand out, written by main initialisation
// (ini path, palettes, extension table) and refreshed by every overlay frame
// (ui_flags, ui_modifier_keys); ext_count follows every slot hand-out.
#pragma once
#include <stdint.h>

struct ImVec4;
struct extension_slot;
struct main_state;

struct published_pointer_table {
    const wchar_t* ini_path;
    ImVec4* colours;            // basic palette for e4
    ImVec4* palettes[5];        // for e5: basic, prof_back, prof_front, sq_back, sq_front
    extension_slot* ext_slots;
    uint32_t ext_count;
    uint64_t ui_flags;
    uint64_t ui_modifier_keys;
};

extern published_pointer_table ext_published;

// ui_flags: bit 0 hidden, bit 1 always_draw_windows, bit 2 movelock_altui,
// bit 3 clicklock_altui, bit 4 window_fastclose.
uint64_t published_ui_flags(const main_state* s);
// ui_modifier_keys: u16 global_mod1, u16 global_mod2, u16 0xFFFF, u16 0.
uint64_t published_modifier_keys(const main_state* s);
// Writes both into ext_published (the overlay frame's step).
void published_refresh_ui(const main_state* s);
