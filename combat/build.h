// Build reader: what a character wears and has chosen, read from the game's objects
// into its agent record. Equipment (armour, trinkets, weapons with their stat
// selections, infusions, upgrades and upgrade-set bonuses) and, for players, the
// three specialisations and their traits are added into base_attributes, mostly by
// applying the formula entries of linked effects; on the way the reader keeps a
// factor per equipment slot (build_cache), marks the sub-types of the weapons that
// count (item_type_flags), sets the trait bits and the elite specialisation, and asks
// the game to name a player outside the squad. Two signatures summarise equipment
// and specialisation choices so that a build change is cheap to see.
//
// No state and no lock; every read goes through the guarded readers, and a failed
// read counts as an empty slot, a missing definition or content id 0. The attribute
// steps run on the game thread inside the refresh, the signatures also on the poll
// thread.
#pragma once
#include <stdint.h>

struct agent_record;
struct skill_record;

constexpr uint32_t build_slot_count = 19;        // slots with a build cache entry

// Item slots of the character's build object, by build cache entry.
extern const uint32_t build_slot_offsets[build_slot_count];

// Fills the record's build cache with the game's value of each slot's item (0.0
// for an empty slot or a null build object).
void build_read_slot_factors(uint64_t build, agent_record* agent);
// Clears item_type_flags and adds the equipment into base_attributes.
void build_read_equipment(uint64_t build, agent_record* agent);
// Trait bits, trait effects, elite specialisation and, outside the squad, the name
// request; 0 always. Nothing for a null object or a record without trait bits.
int32_t build_read_traits(uint64_t player_build, agent_record* agent);
// u32 sums (wrapping) of content ids in the low half; 0 for a null object, and the
// trait signature 0 for a record without trait bits.
uint64_t build_equipment_signature(uint64_t build);
uint64_t build_trait_signature(uint64_t player_build, agent_record* agent);
// The squad member entry (28 bytes) whose first 16 bytes equal the id at key, or 0.
uint64_t build_find_keyed_entry(uint64_t squad, uint64_t key);

// The steps, each also usable alone. Arrays are 22 f32 by attribute code - 1;
// codes outside 1..22 add nothing.
void build_apply_stat_selection(float* array, float factor, uint64_t selection);
void build_apply_infusions(float* array, uint64_t infusions, uint16_t count);
// list: the six upgrade sets of the armour that counts towards set bonuses, or null;
// a set's matches are cleared as its bonuses are applied, so each applies once.
void build_apply_upgrade(float* array, uint64_t* list, uint64_t upgrade, agent_record* agent);
void build_apply_armor_item(uint64_t build, uint64_t item, float factor, uint64_t* list,
                            agent_record* agent);
void build_apply_weapon(uint64_t build, uint64_t item, float factor, agent_record* agent);
// pass flags: 1 formula entries, 2 attribute conversions.
void build_apply_trait(uint64_t player_build, float* array, uint64_t trait, agent_record* agent,
                       uint8_t pass);
void build_apply_conversions(float* array, uint64_t table, uint32_t count, const float* source);
uint32_t item_subtype_two_handed(uint32_t subtype);

// The formula operation the reader calls (the skill table's by default; tests put
// their own).
struct build_links {
    void (*formula_apply)(float* attrs, skill_record* record, agent_record* agent, uint64_t selector);
};
extern build_links g_build_links;

// Hands the reader to the refresh and the simulation (main initialisation).
void build_install();
