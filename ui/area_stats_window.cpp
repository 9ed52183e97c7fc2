#include "ui/area_stats_window.h"

#include "combat/context.h"
#include "ui/area_stats.h"
#include "ui/panel.h"

void areastats_draw(panel_record*, uint32_t, uint32_t) {}

void areastats_release(panel_record* record) {
    areastats_state* state = areastats_state_of(record);
    if (!state) return;
    // Row agents may still point into this state, which is freed after the release.
    combat_slots_lock(&g_combat);
    areastats_detach_rows(record);
    combat_slots_unlock(&g_combat);
    panel_leave_numbered(record, panel_registry_get()->chcli_ids, &state->id_slot, state->removed);
}
