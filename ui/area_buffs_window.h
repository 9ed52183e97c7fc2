// Area Buffs window: the draw and release callbacks of a "bufftable" panel.
#pragma once
#include <stdint.h>

struct panel_record;

// Least form until the window lands: draws nothing.
void areabuffs_draw(panel_record* record, uint32_t shown, uint32_t in_combat);
// Leaves the bufftable ids pool; a removed panel's section is deleted, any other saved.
void areabuffs_release(panel_record* record);
