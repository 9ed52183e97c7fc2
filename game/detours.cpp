#include "game/detours.h"

// Until the combat model's detours arrive every hooked site runs on unchanged.
void hook_on_agent_created(register_block*) {}
void hook_on_agent_removed(register_block*) {}
void hook_on_server_tick(register_block*) {}
void hook_on_target_change(register_block*) {}
void hook_on_server_time(register_block*) {}
void hook_capture_pointer(register_block*) {}
void hook_on_map_id(register_block*) {}
void hook_on_game_exit(register_block*) {}
void hook_on_buff_apply(register_block*) {}
void hook_on_buff_activate(register_block*) {}
void hook_on_buff_reset(register_block*) {}
void hook_on_buff_change(register_block*) {}
void hook_on_buff_remove_all(register_block*) {}
void hook_on_buff_remove_one(register_block*) {}
void hook_on_buff_duration(register_block*) {}
void hook_on_buff_capture(register_block*) {}
void hook_on_combat_state(register_block*) {}
void hook_on_combat_text(register_block*) {}
void hook_filter_combat_text(register_block*) {}
void hook_on_located(register_block*) {}
void hook_on_located_short(register_block*) {}
void hook_on_skill_activity(register_block*) {}
void hook_on_species_message(register_block*) {}
void hook_on_team_message(register_block*) {}
void hook_on_statechange17_message(register_block*) {}
void gmsg_on_map_data(register_block*) {}
void gmsg_dispatch(register_block*) {}
void gmsg_dispatch_second(register_block*) {}
void hook_capture_language(register_block*) {}
void hook_capture_skill_data(register_block*) {}
