/*
 * Ties a detail panel to the agent it shows and undoes that tie when the panel closes. Two links
 * must agree: the state's agent and the agent's detail_panel. Detaching swaps in the sentinel but
 * keeps agent_id, which is what a later reattach matches against.
 */
#include "ui/detail.h"

#include "base/heap.h"
#include "base/pool.h"
#include "combat/context.h"
#include "ui/detail_window.h"

void detail_release(panel_record* record) {
    detail_state* state = detail_state_of(record);
    if (!state) return;
    agent_record* agent = state->agent;
    if (agent) {
        agent_lock(agent);
        // Cleared only while it still names this panel, so a newer panel for the same agent keeps
        // its link.
        if (agent->detail_panel == record) agent->detail_panel = NULL;
        agent->view_start_override = 0;
        agent->view_end_override = 0;
        agent_unlock(agent);
    }
    panel_registry* registry = panel_registry_get();
    if (state->id_slot) {
        *state->id_slot = state->instance;
        if (registry->detail_ids) pool_release(registry->detail_ids, state->id_slot);
        // With the slot forgotten, a second release does not return it to the pool again.
        state->id_slot = NULL;
    }
}

void detail_free(panel_record* copy) {
    detail_state* state = detail_state_of(copy);
    if (state) detail_state_free(state);
}

void detail_draw(panel_record* record, uint32_t shown, uint32_t in_combat)
{
    detail_window_draw(record, shown, in_combat);
}

void detail_detach(void* panel, agent_record* sentinel) {
    detail_state* state = detail_state_of((panel_record*)panel);
    if (state) state->agent = sentinel;
}

void detail_reattach(void* panel, agent_record* agent) {
    panel_record* record = (panel_record*)panel;
    // The cached pointer may name a slot that was closed and reused since.
    if (!record || !record->enabled || record->draw != detail_draw) return;
    detail_state* state = detail_state_of(record);
    // A panel that already shows another tracked agent is not taken over.
    if (!state || state->agent_id != agent->unique_id || (state->agent && state->agent != g_combat.sentinel)) return;
    state->agent = agent;
    agent->detail_panel = record;
}
