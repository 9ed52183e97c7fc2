// Area Buffs window: the draw and release callbacks of a "bufftable" panel. One row per
// squad member, one column per buff of the selected list (values from the area buffs
// computation), title-bar buttons for direction, list and method, subgroup averages and
// the "###pconf" options popup with the two list editors. Render thread.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct panel_record;
struct areabuffs_params;

void areabuffs_draw(panel_record* record, uint32_t shown, uint32_t in_combat);
// Leaves the bufftable ids pool; a removed panel's section is deleted, any other saved.
void areabuffs_release(panel_record* record);
// 10 s after removal, on the copy: the result block and the draw's arrays.
void areabuffs_free(panel_record* copy);

// The defaults a draw applies to the saved settings (empty lists and names, the minimum
// window length, row and name limits, the Area Stats number).
void areabuffs_apply_defaults(areabuffs_params* p);
// The shown title: list name or "Area Buffs", then " (group excl 10s)" as they apply.
void areabuffs_title_text(const areabuffs_params* p, uint8_t exclusion_mask, char* out, size_t size);
// A cell's text from its value (value / 1000 is the fraction shown x 100): "%.0f" or "!".
void areabuffs_cell_text(float value, char* out, size_t size);
// Slots of list L that the list editor shows, at most 23: the first empty slot is still
// shown, a second one ends the list.
uint32_t areabuffs_editor_slots(const areabuffs_params* p, uint32_t list);
// Swaps two slots of list L: their ids and both per-entry flags.
void areabuffs_swap_slots(areabuffs_params* p, uint32_t list, uint32_t a, uint32_t b);
