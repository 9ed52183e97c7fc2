// Area Stats window: the draw, options popup and release of a "chcli" panel. The rows
// come computed from the metrics thread (area_stats.h); the draw sorts them, adds the
// totals, builds the title and draws one line per squad member. Render thread only.
#pragma once
#include <stdint.h>

struct agent_record;
struct areastats_row_values_out;
struct areastats_totals;
struct panel_record;

constexpr uint32_t areastats_text_bytes = 384;   // stats and title texts

void areastats_draw(panel_record* record, uint32_t shown, uint32_t in_combat);
// Under slots_lock: leaves the chcli ids pool; a removed panel's section is deleted,
// any other is saved.
void areastats_release(panel_record* record);

// Grows the blobs and fills what a first draw defaults; 0 while the record has no blobs.
uint32_t areastats_prepare(panel_record* record);

// The row's stats text (out holds areastats_text_bytes); returns its length.
uint32_t areastats_format_stats(panel_record* record, agent_record* agent, const areastats_row_values_out* values,
                                float sort_value, char* out);
// The expanded title bar format of the map mode; returns its length.
uint32_t areastats_format_title(panel_record* record, const areastats_totals* totals, char* out);
// The shown part of the window title: the default title, then the title bar format.
uint32_t areastats_title_text(panel_record* record, char* out);

// A row's two bars, continued across panels with "combine bars across windows".
void areastats_combined_layout(panel_record* record, uint32_t colour_index, float back, float front, float width,
                               float margin);
// The share of the combined width this panel holds: *total the whole width, *offset the
// part before this panel; 0 when the panel does not combine.
uint32_t areastats_combined_span(panel_record* record, float* total, float* offset);

// Options popup ("###pconf") and its pieces.
void areastats_options_popup(panel_record* record);
void areastats_fight_mode_pair(panel_record* record, uint16_t current, uint16_t normalized);

// The choices behind the popup's clicks, so that their rules hold wherever they are made.
enum : uint32_t {
    AREASTATS_SORT_PER_SECOND,
    AREASTATS_SORT_VS_TARGET,
    AREASTATS_SORT_BY_SUBGROUP,
    AREASTATS_SORT_BY_PROFESSION,
    AREASTATS_SORT_MATCH,
};
// After the sort choice's byte was flipped by a click: clears the choices it excludes.
void areastats_sort_clicked(panel_record* record, uint32_t choice);
// A click on a column of the "stats" menu: 12 and 13 are the damage mode (without and with
// incoming), any other column is selected with its flag.
void areastats_select_column(panel_record* record, uint16_t column);
