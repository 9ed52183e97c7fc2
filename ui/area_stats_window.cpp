#include "ui/area_stats_window.h"

#include "ui/area_stats.h"
#include "ui/panel.h"

void areastats_draw(panel_record*, uint32_t, uint32_t) {}

void areastats_release(panel_record* record) {
    areastats_state* state = areastats_state_of(record);
    if (state) panel_leave_numbered(record, panel_registry_get()->chcli_ids, &state->id_slot, state->removed);
}
