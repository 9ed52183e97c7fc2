#include "ui/area_buffs_window.h"

#include "ui/area_buffs.h"
#include "ui/panel.h"

void areabuffs_draw(panel_record*, uint32_t, uint32_t) {}

void areabuffs_release(panel_record* record) {
    areabuffs_state* state = areabuffs_state_of(record);
    if (state) panel_leave_numbered(record, panel_registry_get()->bufftable_ids, &state->id_slot, state->removed);
}
