// Game call wrappers: every call into the game's own functions goes through
// one of these. Each checks its inputs and its slot of the game address table,
// runs the call under the fault guard and returns 0 (0.0 for floats) when an
// object is null, the slot is 0, a function table or the function in it is
// null, or the call faults. Otherwise it returns what the game returns.
// Threads of the module call gcall_thread_init first.
#pragma once
#include <stdint.h>

#include "game/game_addr.h"

// Content kinds the module looks up through gcall_content_get / gcall_content_probe.
constexpr uint32_t content_kind_item = 34;
constexpr uint32_t content_kind_map = 44;
constexpr uint32_t content_kind_skill = 63;
constexpr uint32_t content_kind_species = 66;
constexpr uint32_t content_kind_trait = 76;
constexpr uint32_t content_kind_142 = 142;
constexpr uint32_t content_kind_180 = 180;
constexpr uint32_t content_kind_289 = 289;
constexpr uint32_t content_kind_elite = 380;
constexpr uint32_t content_kind_team = 395;

// Text decoding callback: the game calls it later with the user record and the text.
using gcall_text_callback = void (*)(void* user, const wchar_t* text);

uint64_t gcall_agent_by_id(uint16_t instance_id);
uint64_t gcall_character_master(uint64_t character);
uint64_t gcall_character_player(uint64_t character);
uint64_t gcall_owner_agent(uint64_t owner);
uint64_t gcall_member_table(uint64_t player);
uint64_t gcall_player_member(uint64_t player);
uint64_t gcall_member_in_squad(uint64_t member);
uint64_t gcall_player_account(uint64_t player);
uint64_t gcall_player_build(uint64_t player);
// The game's wide string; 0 when null or empty. Copy it with gmem_copy_wide.
uint64_t gcall_account_name(uint64_t account);
uint64_t gcall_squad();
uint64_t gcall_game_context();
uint64_t gcall_content_manager();
uint64_t gcall_content_get(uint32_t id, uint32_t kind);
uint64_t gcall_content_probe(uint32_t id, uint32_t kind);
uint64_t gcall_text_get(uint32_t text_id);
uint64_t gcall_text_get_with_arg(uint32_t text_id, uint64_t arg);
// Starts decoding: 1 once the game's function was called (it then answers through cb later,
// whatever it returned); 0, and no callback ever, for a null handle, one whose first byte is
// 0, a missing function or a fault.
uint64_t gcall_text_decode(uint64_t handle, gcall_text_callback cb, void* user);
uint32_t gcall_game_build();
uint32_t gcall_framerate(uint32_t a, uint32_t b);
// Fills both outputs (0 when unavailable); 1 after the call.
uint32_t gcall_ping(uint64_t* ping, uint64_t* reference);
// Prepares the calling thread; the argument (the game context) is passed on.
uint64_t gcall_thread_init(uint64_t game_context);
// Level table value; 0 for a table of 4 or more or a level above 100.
uint64_t gcall_level_scale(uint32_t table, uint32_t level);
float gcall_itemdef_value(uint64_t item_def);
// Each writes three floats into out; 1 after the call.
uint32_t gcall_transform_position(uint64_t transform, float* out);
uint32_t gcall_transform_facing(uint64_t transform, float* out);
uint32_t gcall_transform_velocity(uint64_t transform, float* out);

// What one skill timing read found; the skill table copies it into the skill's record.
struct gcall_skill_timing {
    uint32_t id;                 // the definition's id
    uint8_t is_buff;
    uint16_t detail_flag;
    uint16_t timing_state;       // 1 once read
    float range;                 // larger of the two work-record values
    float second_value;
    uint64_t timing_data;        // captured skill data of the first pass
    uint64_t timing_data2;       // captured skill data of the second pass
    float timing_first;          // seconds
    float timing_second;
    float timing_earliest;
};

// Runs the game's skill-data function twice on the definition; 1 when done,
// 0 when the definition is null, the function unresolved or the call faulted.
uint32_t gcall_skill_timing_read(uint64_t skill_def, gcall_skill_timing* out);

// The capture detour stores the game's skill-data pointer here while the
// skill-data function runs (per thread).
void gcall_set_captured_skill_data(uint64_t data);
uint64_t gcall_captured_skill_data();
