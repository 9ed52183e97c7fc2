// Agent game-field readers: the values of an agent's game objects (character
// or gadget, health, defiance bar, buff bar, state, team, species, level,
// attitude, position). Each takes the agent record, checks that it is still
// bound to a live game agent, reads its field under the fault guard and gives
// a fixed default when anything fails. Any thread; no locks.
#pragma once
#include <stdint.h>

struct agent_record;

// Agent kinds.
constexpr uint16_t agent_kind_player = 12288;
constexpr uint16_t agent_kind_character = 8192;
constexpr uint16_t agent_kind_gadget = 10;
constexpr uint16_t agent_kind_attack_target = 11;

// Attack targets are parts of gadgets and count as gadgets.
inline bool agent_kind_is_gadget(uint16_t kind) { return kind == agent_kind_gadget || kind == agent_kind_attack_target; }

// What the readers take from an agent record. The agent module owns the
// record and installs the function that fills this (false: no record).
struct agent_side {
    uint64_t game_agent;
    const agent_record* master;
    uint16_t kind;
    uint16_t instance_id;
    uint16_t profession;
    uint16_t species;
    uint8_t present;              // presence byte of instance_id
};
using agent_side_fn = bool (*)(const agent_record* record, agent_side* out);
void agent_fields_set_source(agent_side_fn fn);

// The live check: present, the game agent's self pointer is the agent, its
// flags have bit 3 set and bits 1-2 clear.
bool agent_game_live(const agent_record* record);

uint64_t agent_game_character(const agent_record* record);       // owner link - 72
uint64_t agent_game_gadget(const agent_record* record);          // owner link - 48
uint64_t agent_game_attack_target(const agent_record* record);   // owner link - 16
uint64_t agent_game_account(const agent_record* record);         // the character's player's account object
uint32_t agent_code(const agent_record* record);
uint8_t agent_game_flags(const agent_record* record);            // 255
uint32_t agent_attitude(const agent_record* record);             // 4
float agent_barrier(const agent_record* record, bool any_kind);
uint64_t agent_buffbar(const agent_record* record);
uint16_t agent_read_state_u16(const agent_record* record);       // 3; 0 alive, 1 dead, 2 downed
uint64_t agent_build_object(const agent_record* record);
uint8_t agent_char_state(const agent_record* record);            // bit 3 controlled, bit 5 in combat
uint8_t agent_char_state2(const agent_record* record);           // 32
uint16_t agent_char_word(const agent_record* record);            // 3
uint16_t agent_profession(const agent_record* record);
uint16_t agent_life_state_any(const agent_record* record);       // 3
uint64_t agent_defiance_bar_object(const agent_record* record);
uint16_t agent_defiance_bar_state(const agent_record* record);   // 3
float agent_defiance_bar_fraction(const agent_record* record);   // 0: f32 at defiance bar + 68
uint16_t agent_attack_target_state(const agent_record* record);  // 0: u16 at attack target + 96
// The code that keeps events at the agent out of the statistics when 1: agent_char_state2,
// whose value 8 also leaves out the barrier.
uint32_t agent_exclusion_code(const agent_record* record);       // 32
float agent_gadget_size(const agent_record* record);
uint32_t agent_gadget_code(const agent_record* record);          // 4
uint16_t agent_gadget_id(const agent_record* record);
uint64_t agent_health_object(const agent_record* record);
float agent_max_health(const agent_record* record, bool any_kind);
float agent_health_fraction(const agent_record* record);         // 0 when max is 0
uint16_t agent_class(const agent_record* record);
uint16_t agent_level(const agent_record* record);
// The level before the game scales it to the map (characters: the first of the two
// level reads); gadgets and attack targets as agent_level.
uint16_t agent_level_unscaled(const agent_record* record);
bool agent_position(const agent_record* record, float out[3]);
uint16_t agent_species_id(const agent_record* record);
uint16_t agent_team_id(const agent_record* record);
uint16_t agent_team_word(const agent_record* record);            // no kind test
uint8_t agent_game_in_combat(const agent_record* record);
// The player's 1-based subgroup in the game's squad, found by its account id
// (the key of the squad's member entries); 0 when it is not listed.
uint32_t agent_squad_subgroup(const agent_record* record, uint64_t squad);
