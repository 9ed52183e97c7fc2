// The settings file "zeqfal.ini": sections "session" and "keys" (one g_main field per
// key, loaded once at start and written once at shutdown), the boss id set, the
// "panel_<name>" sections of the panel registry and the load order at start.
#pragma once
#include <windows.h>
#include <stdint.h>

#include "base/pool.h"

struct panel_record;
struct panel_registry;

constexpr uint32_t settings_path_chars = 384;      // boss_encounter_path, wide and UTF-8
constexpr uint32_t settings_sections_chars = 16384;
constexpr uint32_t settings_font_min = 5;
constexpr uint32_t settings_font_max = 64;
constexpr uint32_t settings_panel_number_max = 999;  // larger chcliN / bufftableN are ignored
constexpr uint32_t boss_id_limit = 0xFFFFFF;         // ids 0 and from here up are ignored
constexpr uint32_t boss_id_content_kind = 66;        // species definitions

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
// by its owner (the panel registry fills the panel part when it is created, start-up the
// update check); NULL skips the step that needs it.
struct settings_links {
    panel_registry* registry;
    panel_record* (*panel_find)(panel_registry* registry, const char* name);
    panel_record* (*panel_toggle_chcli)(panel_registry* registry, uint32_t number);
    panel_record* (*panel_toggle_bufftable)(panel_registry* registry, uint32_t number);
    pool_compare_fn areastats_cmp_instance;
    pool_compare_fn areabuffs_cmp_instance;
    LPTHREAD_START_ROUTINE update_check_thread;
    // After the id pools were sorted: the panels' states find their moved slots again.
    void (*panel_ids_sorted)(panel_registry* registry);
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

// The panel sections: all of them at start (creating numbered windows from their
// sections, or the default ones), one record's section, and one record's save (skipped
// for records marked not saved).
void settings_load_panels(const wchar_t* path);
void settings_load_panel(panel_record* record, const wchar_t* path);
void settings_save_panel(panel_record* record, const wchar_t* path);

// The Options window's "use advanced style options" switch (byte 4 of its params).
uint32_t settings_advanced_style();

// Marks the species of every enabled boss record (0 < id < 0xFFFFFF, not a gadget).
void settings_apply_boss_ids();

// At shutdown: keys and session, the appearance keys while the advanced style switch is
// on, then every enabled panel that is saved, oldest first, into g_main.ini_path. The
// panels are written only after settings_load_panels read them: a registry that never
// loaded holds defaults, which must not replace the stored sections.
void settings_save();
// Set by settings_load_panels once it ran against a linked registry.
extern uint32_t settings_panels_loaded;
