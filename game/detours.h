// Hook detours: the functions the game's hooked code reaches through its
// trampolines. Each takes the hook's register block (the game's registers at
// the hooked site) and feeds the combat model or the module state: agent
// creation and removal, buffs, combat state, combat texts, locations, team,
// species and statechange messages, skill activity, target changes, map data,
// server time and tick, game state and a few captured values.
//
// Detours run on the game thread that runs the hooked function; every read of
// a game object goes through the guarded accessors, so a stale register costs
// a default value, never the game. A null block does nothing.
#pragma once
#include <stdint.h>

struct register_block;
struct combat_context;

// Byte offsets of the saved registers in a register block; the trampoline's
// instructions encode this layout. The saved rsp is the game's stack pointer
// at the hooked site minus 8.
enum detour_reg_offset : uint32_t {
    DETOUR_RAX = 0,
    DETOUR_RBX = 8,
    DETOUR_RCX = 16,
    DETOUR_RDX = 24,
    DETOUR_RBP = 32,
    DETOUR_RSP = 40,
    DETOUR_RSI = 48,
    DETOUR_RDI = 56,
    DETOUR_R8 = 64,
    DETOUR_R9 = 72,
    DETOUR_R10 = 80,
    DETOUR_R11 = 88,
    DETOUR_R12 = 96,
    DETOUR_R13 = 104,
    DETOUR_R14 = 112,
    DETOUR_R15 = 120,
    DETOUR_XMM0 = 128,   // 16 bytes each, xmm15 at 368
};
constexpr uint32_t detour_block_bytes = 384;

// A saved general register (0 for a null block), and the low f32 of a saved
// vector register.
uint64_t detour_reg(const register_block* block, uint32_t offset);
float detour_xmm_f32(const register_block* block, uint32_t index);

// Links the combat model reads of what the detours capture (main initialisation).
void detours_init();

// Values the detours capture for the combat model.
uint32_t detour_log_language();

void hook_on_agent_created(register_block* block);
void hook_on_agent_removed(register_block* block);
void hook_on_server_tick(register_block* block);
void hook_on_target_change(register_block* block);
void hook_on_buff_apply(register_block* block);
void hook_on_buff_activate(register_block* block);
void hook_on_buff_reset(register_block* block);
void hook_on_buff_change(register_block* block);
void hook_on_buff_remove_all(register_block* block);
void hook_on_buff_remove_one(register_block* block);
void hook_on_combat_state(register_block* block);
void hook_on_combat_text(register_block* block);
void hook_on_located(register_block* block);
void hook_on_located_short(register_block* block);
void hook_on_buff_duration(register_block* block);
void hook_on_species_message(register_block* block);
void hook_on_team_message(register_block* block);
void hook_capture_language(register_block* block);
void hook_capture_skill_data(register_block* block);
void hook_on_buff_capture(register_block* block);
void hook_on_map_id(register_block* block);
void hook_capture_pointer(register_block* block);
void hook_on_server_time(register_block* block);
void hook_on_skill_activity(register_block* block);
void hook_on_statechange17_message(register_block* block);
void hook_filter_combat_text(register_block* block);
void gmsg_on_map_data(register_block* block);
void hook_on_game_exit(register_block* block);
