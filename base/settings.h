// The settings file "zeqfal.ini": sections "session" and "keys" (one g_main field per
// key, loaded once at start and written once at shutdown), the boss id set and the load
// order at start. The panel registry keeps its own "panel_<name>" sections (ui/panel_sections.h).
#pragma once
#include <windows.h>
#include <stdint.h>

#include "base/pool.h"

constexpr uint32_t settings_path_chars = 384;      // boss_encounter_path, wide and UTF-8
constexpr uint32_t settings_font_min = 5;
constexpr uint32_t settings_font_max = 64;
constexpr uint32_t boss_id_limit = 0xFFFFFF;         // ids 0 and from here up are ignored

// One element of the boss id set, stored raw (12 bytes each) in "boss_encounter_ids2".
struct boss_id_record {
    uint32_t id;
    uint32_t unused;
    uint8_t gadget;    // 1: the id names a gadget, not a species
    uint8_t enabled;   // the mark written into the species
    uint8_t unused2[2];
};
static_assert(sizeof(boss_id_record) == 12, "boss id record layout");

// Entry points of modules that settings call into but that are built later. Each is set
// by its owner (the panel registry its switch when it is created, start-up the update
// check); NULL skips the step that needs it.
struct settings_links {
    LPTHREAD_START_ROUTINE update_check_thread;
    // The Options window's "use advanced style options" switch.
    uint32_t (*advanced_style)();
};
extern settings_links settings_link;

// Whole GiB of physical memory (below 13 the small history defaults apply); a non-zero
// settings_memory_gib replaces the system's figure.
extern uint32_t settings_memory_gib;
uint32_t settings_physical_gib();

// At start, after the hooks and the ImGui context exist: "session" and "keys", the
// appearance and the language file, from g_main.ini_path.
void settings_load_all();
// Reads every "session" and "keys" key with its default and bounds, adds the boss id set
// to g_main.boss_ids and, when check_version3 is set, starts the update check thread.
void settings_load_session(const wchar_t* path);
// Writes "keys" and "session" (without the appearance keys).
void settings_save_session(const wchar_t* path);

// The Options window's "use advanced style options" switch; 0 before the registry exists.
uint32_t settings_advanced_style();

// At shutdown: keys and session, then the appearance keys while the advanced style switch
// is on, into g_main.ini_path (the panel sections follow: panel_save_sections).
void settings_save();
