// Appearance: the colour palettes of g_main and their defaults, the ImGui style metrics
// and colours, the saved appearance keys of section "session" (raw bytes of each array
// as one Base64 line), and the overlay font.
#pragma once
#include <stdint.h>

#include "imgui.h"

// Basic palette.
enum {
    CCOL_TRANSPARENT, CCOL_WHITE, CCOL_LWHITE, CCOL_LGREY, CCOL_LYELLOW,
    CCOL_LGREEN, CCOL_LRED, CCOL_LTEAL, CCOL_MGREY, CCOL_DGREY,
    CCOL_BASIC_COUNT
};

// Area Stats palette.
enum {
    CCOL_CHCLI_INDEX_HOSTILE, CCOL_CHCLI_INDEX_FRIEND, CCOL_CHCLI_PROF_HOSTILE,
    CCOL_CHCLI_PROF_FRIEND, CCOL_CHCLI_NAME_HOSTILE, CCOL_CHCLI_NAME_FRIEND,
    CCOL_CHCLI_NAME_HIGHLIGHT, CCOL_CHCLI_NAME_SELF, CCOL_CHCLI_NAME_LOADING,
    CCOL_CHCLI_STAT_COMBAT, CCOL_CHCLI_STAT_OOC, CCOL_CHCLI_LIST_SEPARATOR,
    CCOL_CHCLI_COMBATTIME,
    CCOL_CHCLI_COUNT
};

// Area Buffs palette; entry 9 has no name and is not editable.
enum {
    CCOL_BUFFS_ABBREV, CCOL_BUFFS_INDEX_FRIEND, CCOL_BUFFS_PROF_FRIEND, CCOL_BUFFS_NAME_FRIEND,
    CCOL_BUFFS_NAME_HIGHLIGHT, CCOL_BUFFS_NAME_SELF, CCOL_BUFFS_NAME_LOADING,
    CCOL_BUFFS_TABLE_COMBAT, CCOL_BUFFS_TABLE_OOC, CCOL_BUFFS_UNNAMED_9,
    CCOL_BUFFS_TABLE_SEPARATOR, CCOL_BUFFS_TABLE_DESELECTED, CCOL_BUFFS_ABBREV_OVERRIDE,
    CCOL_BUFFS_COUNT
};

// Area Graphs palette.
enum {
    CCOL_GRAPHS_NAME_HIGHLIGHT, CCOL_GRAPHS_NAME_SELECTED, CCOL_GRAPHS_BACKGROUND,
    CCOL_GRAPHS_COUNT
};

// Detail and list palette.
enum {
    CCOL_LISTS_INDEX_HOSTILE, CCOL_LISTS_INDEX_FRIEND, CCOL_LISTS_NAME_ANY,
    CCOL_LISTS_NAME_HIGHLIGHT, CCOL_LISTS_NAME_SELECTED, CCOL_LISTS_STAT_HEADING,
    CCOL_LISTS_STAT_NONZERO, CCOL_LISTS_STAT_ZERO, CCOL_LISTS_GRAPH_0, CCOL_LISTS_GRAPH_0HOVER,
    CCOL_LISTS_GRAPH_1, CCOL_LISTS_GRAPH_1HOVER, CCOL_LISTS_GRAPH_2, CCOL_LISTS_GRAPH_2HOVER,
    CCOL_LISTS_GRAPH_RANGE, CCOL_LISTS_GRAPH_BACKGROUND, CCOL_LISTS_GRAPH_3,
    CCOL_LISTS_GRAPH_3HOVER, CCOL_LISTS_GRAPH_4, CCOL_LISTS_GRAPH_4HOVER,
    CCOL_LISTS_GRAPH_SPLITTER,
    CCOL_LISTS_COUNT
};

constexpr uint32_t appearance_prof_count = 10;      // by the game's profession number
constexpr uint32_t appearance_subgroup_count = 16;  // by subgroup number
constexpr uint32_t appearance_min_blob = 17;        // shorter saved blobs are ignored
constexpr uint32_t appearance_style_blob_bytes = 196;
constexpr uint32_t appearance_colours_blob_bytes = ImGuiCol_COUNT * sizeof(ImVec4);

extern const ImVec4 appearance_basic_defaults[CCOL_BASIC_COUNT];

// Defaults of every palette (the derived ones from the current basic palette) without
// saved values; palettes whose g_main pointer is NULL are skipped.
void appearance_set_defaults();

// Style metrics from the font size in pixels, each product rounded half away from zero;
// roundings and borders 0.
void appearance_style_metrics(ImGuiStyle* style, uint32_t font_size);
// The 38 colours the overlay sets over ImGui's classic ones.
void appearance_style_colours(ImGuiStyle* style);

// The stored style blob keeps its older 196-byte layout: bytes 0-3 are Alpha and bytes
// 4-195 the fields from WindowPadding on (DisabledAlpha is not stored). On read, the last
// float (a circle setting whose meaning changed) is not applied.
void appearance_style_from_blob(ImGuiStyle* style, const uint8_t* blob, uint32_t length);
void appearance_style_to_blob(const ImGuiStyle* style, uint8_t blob[appearance_style_blob_bytes]);

// Every default, then (with use_saved) the saved blobs of at least 17 bytes over them;
// the ImGui part only while an ImGui context exists.
void appearance_load(const wchar_t* path, uint32_t use_saved);
// The nine palette keys and, with an ImGui context, the two ImGui keys.
void appearance_save(const wchar_t* path);

// appearance_load with the Options window's advanced style switch (ignored with reset).
void settings_load_appearance(const wchar_t* path, uint32_t reset);

// "zeqfal_font.ttf" from the add-on folder at font_size pixels when present, else the
// built-in font; kept in g_main.font. Needs the ImGui context, before the first frame.
void settings_load_font();
