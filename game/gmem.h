// Game memory accessors: every read of a game object goes through one of
// these. Each copies its field under the fault guard and gives a fixed
// fallback for a null object, an unresolved offset or a fault, so a stale or
// freed object costs a default value, never the game. No state, no locks,
// any thread. Objects are game addresses (0 allowed).
#pragma once
#include <stddef.h>
#include <stdint.h>

struct agent_record;

// Longest list the scans walk; counts read from the game are cut to it.
constexpr uint32_t gmem_count_limit = 4096;

// ---- typed field reads (obj + off); the fallback for obj 0 or a fault ----
uint8_t gmem_u8(uint64_t obj, uint64_t off, uint8_t fallback);
uint16_t gmem_u16(uint64_t obj, uint64_t off, uint16_t fallback);
uint32_t gmem_u32(uint64_t obj, uint64_t off, uint32_t fallback);
uint64_t gmem_u64(uint64_t obj, uint64_t off, uint64_t fallback);
float gmem_f32(uint64_t obj, uint64_t off, float fallback);
// obj + off when all `width` bytes there can be read, else 0.
uint64_t gmem_addr(uint64_t obj, uint64_t off, uint32_t width);
// Copies a wide string of the game into dst (cap characters, terminated);
// returns the characters copied, 0 when src is 0 or unreadable.
uint32_t gmem_copy_wide(uint64_t src, wchar_t* dst, uint32_t cap);
// Copies a byte string of the game (cap bytes, terminated).
uint32_t gmem_copy_text(uint64_t src, char* dst, uint32_t cap);
// Copies n bytes of a game record into dst; 1 when all were read, else 0 and
// dst zeroed.
uint32_t gmem_copy(uint64_t src, void* dst, uint32_t n);

// ---- game agent ----
uint16_t gmem_agent_instance_id(uint64_t agent);      // +0x0C
uint64_t gmem_agent_owner_link(uint64_t agent);       // +0x10
uint64_t gmem_agent_self(uint64_t agent);             // +0x38
uint16_t gmem_agent_kind_word(uint64_t agent);        // +0x42
uint16_t gmem_agent_kind_fallback(uint64_t agent);    // +0x08
uint8_t gmem_agent_flags(uint64_t agent);             // +0x48, 255
uint64_t gmem_agent_transform(uint64_t agent);        // +0x50, all ones
uint16_t gmem_scanned_u16(uint64_t obj);              // scanned offset (statechange 11; build object)
uint64_t gmem_character_agent(uint64_t character);    // scanned A - 0x28
uint32_t gmem_transform_valid(uint64_t transform);    // +0x20, 1 when set
uint64_t gmem_attack_target_agent(uint64_t target);   // +0x58 its gadget's agent
uint64_t gmem_field_character_70(uint64_t obj);
uint32_t gmem_field_u32_14(uint64_t obj);
uint16_t gmem_field_u16_3e(uint64_t obj);

// ---- players, accounts, squad ----
uint64_t gmem_player_id(uint64_t player);             // address of the 16-byte id
uint64_t gmem_field_u64_68(uint64_t obj);             // player name; line or build definition
uint64_t gmem_account_id(uint64_t account);           // address of the 16-byte id
uint64_t gmem_member_account_name(uint64_t member);   // address of the inline wide name
uint64_t gmem_squad_active(uint64_t squad);
uint64_t gmem_squad_members(uint64_t squad);
uint32_t gmem_field_u32_90(uint64_t obj);             // squad count; skill detail base value
uint64_t gmem_squad_markers(uint64_t squad);          // address of the 8 markers

// ---- buff bars and buffs ----
uint32_t gmem_buffbar_count(uint64_t bar);
uint64_t gmem_field_u64_28(uint64_t obj);
uint32_t gmem_buff_skill_id(uint64_t buff);
uint32_t gmem_field_u32_0c(uint64_t obj);
uint32_t gmem_buff_instance_id(uint64_t buff);
uint32_t gmem_buff_duration(uint64_t buff);           // clamped to 0x7FFFFFFF
uint32_t gmem_buff_apply_time(uint64_t buff);
uint16_t gmem_buff_active(uint64_t buff);
// The fields of one buff that the per-buff steps use, taken in one guarded copy.
struct gmem_buff_fields {
    uint64_t definition;      // +0x10
    uint64_t source;          // +0x28 game agent
    uint32_t skill_id;        // +0x08
    uint32_t carry;           // +0x0C
    uint32_t instance_id;     // +0x18
    uint32_t duration;        // +0x40, clamped to 0x7FFFFFFF
    uint32_t apply_time;      // +0x44
    uint16_t active;          // +0x4C
};
// 1 when read; 0 and all fields zero for a null buff or a fault.
uint32_t gmem_buff_read(uint64_t buff, gmem_buff_fields* out);
// A buff bar's count (+0x20, cut to gmem_count_limit) and entry array (+0x28) in
// one guarded copy; 0 and both zero when unreadable.
uint32_t gmem_buffbar_read(uint64_t bar, uint32_t* count, uint64_t* entries);

// ---- content entries ----
uint16_t gmem_content_check_value(uint64_t entry);
uint16_t gmem_kind34_value(uint64_t entry);           // 65535
uint16_t gmem_kind180_value(uint64_t entry);
uint16_t gmem_mapdef_type(uint64_t map);
uint32_t gmem_mapdef_value(uint64_t map);

// ---- items ----
uint64_t gmem_item_def(uint64_t item);
uint64_t gmem_armor_stats(uint64_t item);
uint64_t gmem_armor_infusions(uint64_t item);
uint16_t gmem_armor_infusion_count(uint64_t item);
uint64_t gmem_armor_upgrade(uint64_t item);
uint64_t gmem_field_u64_a8(uint64_t obj);
uint64_t gmem_field_u64_b8(uint64_t obj);
uint16_t gmem_weapon_infusion_count(uint64_t item);
uint64_t gmem_weapon_upgrade1(uint64_t item);
uint64_t gmem_weapon_upgrade2(uint64_t item);
uint32_t gmem_itemdef_u32_4c(uint64_t def);
uint16_t gmem_itemdef_u16_60(uint64_t def);

// ---- definitions ----
uint32_t gmem_def_kind(uint64_t def);
uint32_t gmem_def_id(uint64_t def);
uint32_t gmem_param_value(uint64_t param);
uint32_t gmem_skilldef_name_id(uint64_t def);
uint16_t gmem_skilldef_is_buff(uint64_t def);
uint64_t gmem_field_u64_60(uint64_t obj);             // skill detail part; relation entries
uint8_t gmem_skilldetail_flag(uint64_t detail);
float gmem_skilldetail_value_a(uint64_t detail);
float gmem_skilldetail_value_b(uint64_t detail);
uint64_t gmem_skilldetail_mode_table(uint64_t detail);
uint32_t gmem_buffdetail_category(uint64_t detail);   // 65535
uint32_t gmem_buffdetail_class(uint64_t detail);
uint64_t gmem_array_data(uint64_t header);
uint16_t gmem_array_count16(uint64_t header);
uint16_t gmem_specdef_is_elite(uint64_t def);
uint16_t gmem_specline_active(uint64_t line);
uint64_t gmem_speciesdef_attributes(uint64_t def);
uint16_t gmem_species_mark(uint64_t def);
uint32_t gmem_speciesdef_name_id(uint64_t def);
uint64_t gmem_field_u64_50(uint64_t obj);
uint16_t gmem_relations_default(uint64_t relations);  // 4
uint32_t gmem_relations_count(uint64_t relations);
uint32_t gmem_trait_flag(uint64_t def);
uint32_t gmem_timing_count(uint64_t data);
uint64_t gmem_timing_list(uint64_t data);

// ---- chained readers (every step guarded; a null or failed step gives 0) ----
uint64_t gmem_infusion_stats(uint64_t infusion);
uint64_t gmem_skilldetail_table(uint64_t detail);
uint64_t gmem_buffdetail_params(uint64_t detail);
uint16_t gmem_buffdetail_param_count(uint64_t detail);
uint64_t gmem_buffdetail_table2(uint64_t detail);
uint64_t gmem_buffdetail_attr_mods(uint64_t detail);
uint32_t gmem_buffdetail_attr_mod_count(uint64_t detail);

// ---- writers: 1 when written, 0 for a null object or a fault ----
uint32_t gmem_buff_set_carry(uint64_t buff, uint32_t value);
uint32_t gmem_field_u16_3e_set(uint64_t obj, uint16_t value);
uint32_t gmem_species_set_mark(uint64_t def, uint16_t mark);
// Hides a combat text object (65535 into its u16 at +0x2C).
uint32_t gmem_combat_text_hide(uint64_t text);
// Writes the low half at +0x4C, then the high half at +0x34; the record on success.
uint64_t gmem_agent_set_record(uint64_t agent, uint64_t record);
uint64_t gmem_agent_get_record(uint64_t agent);

// ---- compound readers ----
// What the compound readers compare against, owned by the combat model. Each
// member may be null until its owner exists; a null one matches nothing.
struct gmem_model_links {
    // The live record bound to a game agent, or null.
    const agent_record* (*find_live)(uint64_t game_agent);
    bool (*record_live)(const agent_record* record);
    // Buff category of a skill id in the skill table.
    uint32_t (*skill_category)(uint32_t skill_id);
    const uint32_t* item_kinds;       // 4: the kind-34 values of 46762, 48075, 39233, 37039
    const uint32_t* stacking_kinds;   // 5: of skills 1122, 725, 718, 740, 38134
    const uint16_t* map_is_wvw;
};
extern gmem_model_links g_gmem_links;

// Buff-bar scans; they stop as soon as the bar's owner is no longer live.
uint64_t gmem_buffbar_find_category(uint64_t bar, uint32_t category);
uint64_t gmem_buffbar_find_skill(uint64_t bar, uint32_t skill_id, uint32_t only_active);
uint64_t gmem_buffbar_find_key(uint64_t bar, uint64_t key);
uint32_t gmem_buffbar_count_skill(uint64_t bar, uint32_t skill_id);
// Milliseconds left; 0x7FFFFFFF for an infinite buff; an inactive buff keeps
// its full time unless count_inactive is set.
uint32_t gmem_buff_remaining(uint64_t buff, uint32_t count_inactive);
uint32_t gmem_buff_remaining_at(uint64_t buff, uint32_t count_inactive, uint32_t now);
uint32_t gmem_itemdef_subtype(uint64_t def);                    // 24
uint32_t gmem_buffdetail_stack_limit(uint64_t detail, uint32_t use_kind);  // 1
uint64_t gmem_statdef_attrs(uint64_t stat_set);
uint32_t gmem_statdef_attr_count(uint64_t stat_set);
uint32_t gmem_team_attitude(uint64_t team_def, uint32_t other_team_id);  // 4
uint64_t gmem_trait_effect_def(uint64_t trait);
uint64_t gmem_player_character_check(uint64_t player, const agent_record* record);
// The squad member entry whose first 16 bytes equal the id at key (which may
// itself be game memory), or 0.
uint64_t gmem_squad_member_entry(uint64_t squad, uint64_t key);
// 1-based subgroup of the member with that id; 0 when none.
uint32_t gmem_squad_subgroup(uint64_t squad, uint64_t key);
