// Hook detours that feed the combat model and the game message dispatch: each
// runs on the game thread that reached its hooked site, with that site's
// registers (game/pattern.h). Changes to the block's registers go back into
// the game when the detour returns.
#pragma once
#include "game/pattern.h"

// Agents, targets and the server's clock.
void hook_on_agent_created(register_block* block);
void hook_on_agent_removed(register_block* block);
void hook_on_server_tick(register_block* block);
void hook_on_target_change(register_block* block);
void hook_on_server_time(register_block* block);
void hook_capture_pointer(register_block* block);        // game state
void hook_on_map_id(register_block* block);              // map level
void hook_on_game_exit(register_block* block);

// Buffs.
void hook_on_buff_apply(register_block* block);
void hook_on_buff_activate(register_block* block);
void hook_on_buff_reset(register_block* block);
void hook_on_buff_change(register_block* block);
void hook_on_buff_remove_all(register_block* block);
void hook_on_buff_remove_one(register_block* block);
void hook_on_buff_duration(register_block* block);
void hook_on_buff_capture(register_block* block);

// Characters, combat texts and locations.
void hook_on_combat_state(register_block* block);
void hook_on_combat_text(register_block* block);
void hook_filter_combat_text(register_block* block);
void hook_on_located(register_block* block);
void hook_on_located_short(register_block* block);
void hook_on_skill_activity(register_block* block);

// Game messages.
void hook_on_species_message(register_block* block);
void hook_on_team_message(register_block* block);
void hook_on_statechange17_message(register_block* block);
void gmsg_on_map_data(register_block* block);
void gmsg_dispatch(register_block* block);
void gmsg_dispatch_second(register_block* block);

// Captures of game values for later calls.
void hook_capture_language(register_block* block);
void hook_capture_skill_data(register_block* block);
