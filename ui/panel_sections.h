// The panel registry's sections of the settings file: one "panel_<name>" section per
// saved window (visible, page, subpage, x, y, a, params). Loaded at start once the
// registry exists, one record's section when a numbered window is created, written when
// a window leaves and for every saved window at shutdown.
#pragma once
#include <windows.h>
#include <stdint.h>

#include "base/pool.h"

struct panel_record;
struct panel_registry;

constexpr uint32_t panel_sections_chars = 16384;   // buffer of the file's section names
constexpr uint32_t panel_number_max = 999;         // larger chcliN / bufftableN are ignored

// The registry the sections load into and what they call on it. The process-wide registry
// fills this when it is created; tests may install their own.
struct panel_section_links {
    panel_registry* registry;
    panel_record* (*find)(panel_registry* registry, const char* name);
    panel_record* (*toggle_chcli)(panel_registry* registry, uint32_t number);
    panel_record* (*toggle_bufftable)(panel_registry* registry, uint32_t number);
    pool_compare_fn areastats_cmp_instance;
    pool_compare_fn areabuffs_cmp_instance;
    // After the id pools were sorted: the panels' states find their moved slots again.
    void (*ids_sorted)(panel_registry* registry);
};
extern panel_section_links panel_sections_link;

// All sections at start (creating numbered windows from their sections, or the default
// ones), one record's section, and one record's save (skipped for records marked not saved).
void panel_load_sections(const wchar_t* path);
void panel_load_section(panel_record* record, const wchar_t* path);
void panel_save_section(panel_record* record, const wchar_t* path);

// At shutdown, after the settings' own keys: every enabled panel that is saved, oldest
// first, into g_main.ini_path. Written only after panel_load_sections read them: a registry
// that never loaded holds defaults, which must not replace the stored sections.
void panel_save_sections();
// Set by panel_load_sections once it ran against a linked registry.
extern uint32_t panel_sections_loaded;

// The Options window's "use advanced style options" switch (byte 4 of its params).
uint32_t panel_advanced_style();
