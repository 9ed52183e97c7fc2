// Least forms of what the panel registry and the window helpers need from the overlay
// frame and the window procedure, until those modules land; this file goes when they do.
#include <stdint.h>

#include "combat/agent.h"
#include "combat/context.h"
#include "host/main_state.h"

// In the world: the game state is not 10 and the self agent is a real record.
uint32_t ui_in_world(main_state* s) {
    agent_record* self = combat_self_agent(&g_combat);
    return s->game_state != 10 && self && self != g_combat.sentinel ? 1 : 0;
}

static bool held(uint32_t key) { return key == 0 || (GetKeyState((int)key) & 0x8000) != 0; }

uint32_t ui_modifiers_held(main_state* s) {
    return held(s->global_mod1) && held(s->global_mod2) ? 1 : 0;
}
