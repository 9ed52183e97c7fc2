// Area Stats window: the draw and release callbacks of a "chcli" panel.
#pragma once
#include <stdint.h>

struct panel_record;

// Least form until the window lands: draws nothing.
void areastats_draw(panel_record* record, uint32_t shown, uint32_t in_combat);
// Under slots_lock: leaves the chcli ids pool; a removed panel's section is deleted,
// any other is saved.
void areastats_release(panel_record* record);
