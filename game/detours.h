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

#include <stddef.h>
#include "game/pattern.h"   // register_block: the one layout of the saved registers

struct combat_context;

// Byte offsets of the saved registers, named for the detours' reads; all come
// from register_block, whose layout the trampolines encode.
enum detour_reg_offset : uint32_t {
    DETOUR_RAX = offsetof(register_block, rax),
    DETOUR_RBX = offsetof(register_block, rbx),
    DETOUR_RCX = offsetof(register_block, rcx),
    DETOUR_RDX = offsetof(register_block, rdx),
    DETOUR_RBP = offsetof(register_block, rbp),
    DETOUR_RSP = offsetof(register_block, rsp),
    DETOUR_RSI = offsetof(register_block, rsi),
    DETOUR_RDI = offsetof(register_block, rdi),
    DETOUR_R8 = offsetof(register_block, r8),
    DETOUR_R9 = offsetof(register_block, r9),
    DETOUR_R10 = offsetof(register_block, r10),
    DETOUR_R11 = offsetof(register_block, r11),
    DETOUR_R12 = offsetof(register_block, r12),
    DETOUR_R13 = offsetof(register_block, r13),
    DETOUR_R14 = offsetof(register_block, r14),
    DETOUR_R15 = offsetof(register_block, r15),
    DETOUR_XMM0 = offsetof(register_block, xmm),   // 16 bytes each
};
constexpr uint32_t detour_block_bytes = sizeof(register_block);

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
