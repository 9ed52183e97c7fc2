// The game world for tests and the stand-in game: the game's objects laid out
// at the offsets the module reads, the game functions it calls (same calling
// forms, each with a call counter and a mode that faults), and builders that
// link agents, characters, gadgets, players and their parts the way the game
// does. One layout in one place: the module's readers and this library must
// agree, and the static_asserts below pin every field.
#pragma once
#include "host/main_state.h"
#include <stddef.h>
#include <stdint.h>
#include <atomic>

struct game_addr_table;

// ---- offsets the pattern table would read from the game's code ----
constexpr uint64_t world_off_a = 0x100;          // character: attitude; agent at A - 0x28
constexpr uint64_t world_off_b = 0x180;          // character: state block
constexpr uint64_t world_off_v4 = 0x2C0;         // character: build object
constexpr uint64_t world_off_v5 = 0x2C8;         // character: health object
constexpr uint64_t world_off_v7 = 0x2D0;         // character: profession object pointer
constexpr uint64_t world_off_scanned = 0x74;     // build object: u16 of statechange 11
constexpr uint64_t world_off_content = 0x58;     // game context: content manager
constexpr uint64_t world_slot_player = 0x20;     // character vtable
constexpr uint64_t world_slot_master = 0x28;     // character vtable
constexpr uint64_t world_slot_account = 0x18;    // player vtable (one byte)
constexpr uint64_t world_slot_build = 0x30;      // player vtable
constexpr uint64_t world_slot_member = 0x18;     // member table object vtable
constexpr uint64_t world_slot_transform = 0x40;  // transform vtable base (velocity)
constexpr uint8_t world_skill_byte = 0x68;

// Kind words of game agents.
constexpr uint16_t world_kind_player = 12288;
constexpr uint16_t world_kind_character = 8192;
constexpr uint16_t world_kind_gadget = 10;
constexpr uint16_t world_kind_attack_target = 11;

// Agent flag bits.
constexpr uint8_t world_flag_removing = 0x06;
constexpr uint8_t world_flag_valid = 0x08;
constexpr uint8_t world_flag_in_world = 0x20;

#pragma pack(push, 1)

struct world_agent {                  // game agent
    uint64_t vtbl;                    // 0x00
    uint16_t kind_fallback;           // 0x08 read when the kind word is 0
    uint8_t _p0[2];
    uint16_t instance_id;             // 0x0C
    uint8_t _p1[2];
    uint64_t owner_link;              // 0x10 character + 72, gadget + 48, attack target + 16
    uint8_t _p2[0x34 - 0x18];
    uint32_t record_high;             // 0x34 written by the module
    uint64_t self;                    // 0x38 own address while valid
    uint8_t _p3[2];
    uint16_t kind;                    // 0x42 kind word
    uint8_t _p4[4];
    uint8_t flags;                    // 0x48 bit 3 valid, bits 1-2 being removed, bit 5 in world
    uint8_t _p5[3];
    uint32_t record_low;              // 0x4C written by the module
    uint64_t transform;               // 0x50
    uint8_t _p6[0x80 - 0x58];
    float size_a;                     // 0x80 (every kind; +0x10 is the owner link)
    uint8_t _p7[4];
};
static_assert(offsetof(world_agent, kind_fallback) == 0x08);
static_assert(offsetof(world_agent, instance_id) == 0x0C);
static_assert(offsetof(world_agent, owner_link) == 0x10);
static_assert(offsetof(world_agent, record_high) == 0x34);
static_assert(offsetof(world_agent, self) == 0x38);
static_assert(offsetof(world_agent, kind) == 0x42);
static_assert(offsetof(world_agent, flags) == 0x48);
static_assert(offsetof(world_agent, record_low) == 0x4C);
static_assert(offsetof(world_agent, transform) == 0x50);
static_assert(offsetof(world_agent, size_a) == 0x80);

struct world_transform {
    uint64_t vtbl;                    // 0x00 velocity at slot base, facing base - 8, position base + 0x38
    uint8_t _p0[0x18];
    uint32_t valid;                   // 0x20
    uint8_t _p1[0x0C];
    float position[3];                // 0x30 world's own values behind the virtual calls
    float facing[3];                  // 0x3C
    float velocity[3];                // 0x48
};
static_assert(offsetof(world_transform, valid) == 0x20);
static_assert(offsetof(world_transform, position) == 0x30);
static_assert(offsetof(world_transform, facing) == 0x3C);
static_assert(offsetof(world_transform, velocity) == 0x48);

struct world_character {
    uint64_t vtbl;                    // 0x00 player slot, master slot
    uint8_t _p0[0x40];
    uint64_t link_target;             // 0x48 = character + 72
    uint8_t _p1[0xD8 - 0x50];
    uint64_t agent;                   // 0xD8 = A - 0x28
    uint16_t species;                 // 0xE0 = A - 32
    uint8_t _p2[0x100 - 0xE2];
    uint32_t attitude;                // 0x100 = A, 0..4
    uint8_t _p3[4];
    uint64_t defiance_bar;            // 0x108 = A + 8
    uint64_t buff_bar;                // 0x110 = A + 16
    uint16_t word;                    // 0x118 = A + 24
    uint8_t _p4[0x180 - 0x11A];
    uint8_t state;                    // 0x180 = B: bit 3 controlled (self), bit 5 in combat
    uint8_t _p5;
    uint32_t state2;                  // 0x182 = B + 2 (low byte; 8 = barrier excluded)
    uint8_t _p6[0x190 - 0x186];
    uint16_t life_state;              // 0x190 = B + 16: 0 alive, 1 dead, 2 downed
    uint8_t _p7[0x274 - 0x192];
    float size_b;                     // 0x274 = B + 244
    uint8_t _p8[0x2A8 - 0x278];
    uint16_t team;                    // 0x2A8 = B + 296
    uint8_t _p9[0x2C0 - 0x2AA];
    uint64_t build;                   // 0x2C0 = V4
    uint64_t health;                  // 0x2C8 = V5
    uint64_t profession;              // 0x2D0 = V7, profession object
    uint64_t player;                  // 0x2D8 world's own: what the player slot returns
    uint64_t master;                  // 0x2E0 world's own: what the master slot returns
};
static_assert(offsetof(world_character, link_target) == 72);
static_assert(offsetof(world_character, agent) == world_off_a - 0x28);
static_assert(offsetof(world_character, species) == world_off_a - 32);
static_assert(offsetof(world_character, attitude) == world_off_a);
static_assert(offsetof(world_character, defiance_bar) == world_off_a + 8);
static_assert(offsetof(world_character, buff_bar) == world_off_a + 16);
static_assert(offsetof(world_character, word) == world_off_a + 24);
static_assert(offsetof(world_character, state) == world_off_b);
static_assert(offsetof(world_character, state2) == world_off_b + 2);
static_assert(offsetof(world_character, life_state) == world_off_b + 16);
static_assert(offsetof(world_character, size_b) == world_off_b + 244);
static_assert(offsetof(world_character, team) == world_off_b + 296);
static_assert(offsetof(world_character, build) == world_off_v4);
static_assert(offsetof(world_character, health) == world_off_v5);
static_assert(offsetof(world_character, profession) == world_off_v7);
static_assert(offsetof(world_character, player) == 0x2D8);
static_assert(offsetof(world_character, master) == 0x2E0);

struct world_gadget {
    uint64_t vtbl;                    // 0x00
    uint8_t _p0[0x28];
    uint64_t link_target;             // 0x30 = gadget + 48
    uint8_t _p1[100 - 0x38];
    uint32_t attitude;                // 100
    uint8_t _p2[360 - 104];
    uint64_t defiance_bar;            // 360
    uint64_t buff_bar;                // 368
    uint8_t _p3[536 - 376];
    uint64_t health;                  // 536
    uint8_t _p4[564 - 544];
    float size;                       // 564
    uint8_t _p5[576 - 568];
    uint32_t code;                    // 576
    uint8_t _p6[596 - 580];
    uint16_t name_words[5];           // 596..604, summed = gadget id
    uint8_t _p7[2];
    uint64_t agent;                   // 608 world's own back link
};
static_assert(offsetof(world_gadget, link_target) == 48);
static_assert(offsetof(world_gadget, attitude) == 100);
static_assert(offsetof(world_gadget, defiance_bar) == 360);
static_assert(offsetof(world_gadget, buff_bar) == 368);
static_assert(offsetof(world_gadget, health) == 536);
static_assert(offsetof(world_gadget, size) == 564);
static_assert(offsetof(world_gadget, code) == 576);
static_assert(offsetof(world_gadget, name_words) == 596);
static_assert(offsetof(world_gadget, agent) == 608);

struct world_attack_target {
    uint64_t vtbl;                    // 0x00
    uint8_t _p0[8];
    uint64_t link_target;             // 0x10 = object + 16
    uint8_t _p1[88 - 0x18];
    uint64_t gadget_agent;            // 88 game agent of its gadget
    uint16_t state;                   // 96 bit 0: targetable
    uint8_t _p2[6];
};
static_assert(offsetof(world_attack_target, link_target) == 16);
static_assert(offsetof(world_attack_target, gadget_agent) == 88);
static_assert(offsetof(world_attack_target, state) == 96);

struct world_health {
    uint8_t _p0[12];
    float current;                    // 12
    float max;                        // 16
    uint8_t _p1[40 - 20];
    float barrier;                    // 40
    uint8_t _p2[4];
};
static_assert(offsetof(world_health, current) == 12);
static_assert(offsetof(world_health, max) == 16);
static_assert(offsetof(world_health, barrier) == 40);

struct world_profession {             // the object at character + V7
    uint8_t _p0[172];
    uint16_t class_a;                 // 172
    uint8_t _p1[224 - 174];
    uint16_t level_a;                 // 224
    uint8_t _p2[300 - 226];
    uint16_t profession;              // 300
    uint8_t _p3[512 - 302];
    uint16_t class_b;                 // 512 read when class_a is non-zero
    uint8_t _p4[564 - 514];
    uint16_t level_b;                 // 564 read when level_a is non-zero
    uint8_t _p5[6];
};
static_assert(offsetof(world_profession, class_a) == 172);
static_assert(offsetof(world_profession, level_a) == 224);
static_assert(offsetof(world_profession, profession) == 300);
static_assert(offsetof(world_profession, class_b) == 512);
static_assert(offsetof(world_profession, level_b) == 564);

struct world_defiance {
    uint8_t _p0[64];
    uint16_t state;                   // 64
    uint8_t _p1[2];
    float fraction;                   // 68
};
static_assert(offsetof(world_defiance, state) == 64);
static_assert(offsetof(world_defiance, fraction) == 68);

struct world_build {                  // a player's build object (also at character + V4)
    uint8_t _p0[0x68];
    uint64_t definition;              // 0x68
    uint8_t _p1[world_off_scanned - 0x70];
    uint16_t scanned;                 // 0x74 = pattern offset (statechange 11 value)
    uint8_t _p2[0x0A];
    uint8_t _p3[352 - 0x80];
    uint64_t armor[8];                // 352..408 item pointers
    uint8_t _p4[504 - 416];
    uint64_t trinkets[5];             // 504..536
    uint64_t weapons01[2];            // 544 set 0, 552 set 1
    uint8_t _p5[584 - 560];
    uint64_t weapons45[4];            // 584, 592 set 4; 600, 608 set 5
    uint8_t _p6[624 - 616];
    uint64_t others[3];               // 624..640
};
static_assert(offsetof(world_build, definition) == 0x68);
static_assert(offsetof(world_build, scanned) == world_off_scanned);
static_assert(offsetof(world_build, armor) == 352);
static_assert(offsetof(world_build, trinkets) == 504);
static_assert(offsetof(world_build, weapons01) == 544);
static_assert(offsetof(world_build, weapons45) == 584);
static_assert(offsetof(world_build, others) == 624);

// The build object a player's build slot returns when a test gives it one of
// its own: the specialisations and their chosen traits.
struct world_player_build {
    uint8_t _p0[32];
    uint64_t mark;                    // 32 counts in the trait signature when non-zero
    uint8_t _p1[88 - 40];
    uint64_t specs[3];                // 88, 96, 104 world_specialisation_def
    uint8_t _p2[8];
    uint64_t traits[3][3];            // 120 + 24 s + 8 c world_trait_def
};
static_assert(offsetof(world_player_build, mark) == 32);
static_assert(offsetof(world_player_build, specs) == 88);
static_assert(offsetof(world_player_build, traits) == 120);

struct world_player {
    uint64_t vtbl;                    // 0x00 account slot, build slot
    uint8_t _p0[0x18];
    uint64_t character;               // 0x20
    uint8_t _p1[0x68 - 0x28];
    uint64_t name;                    // 0x68 wide string
    uint8_t _p2[8];
    uint8_t id[16];                   // 0x78
    uint64_t account;                 // 0x88 world's own: what the account slot returns
    uint64_t build;                   // 0x90 world's own: what the build slot returns
    uint64_t member_holder;           // 0x98 world's own: what the member table function returns
};
static_assert(offsetof(world_player, character) == 0x20);
static_assert(offsetof(world_player, name) == 0x68);
static_assert(offsetof(world_player, id) == 0x78);
static_assert(offsetof(world_player, account) == 0x88);
static_assert(offsetof(world_player, build) == 0x90);
static_assert(offsetof(world_player, member_holder) == 0x98);

struct world_member_holder {          // the object the member table function returns
    uint64_t vtbl;                    // 0x00 member entry slot
    uint64_t entry;                   // 0x08 world's own
};
static_assert(offsetof(world_member_holder, entry) == 0x08);

struct world_member {                 // member entry
    uint8_t _p0[0x10];
    uint32_t in_squad;                // 0x10 world's own: what member-in-squad returns
    uint8_t _p1[0x280 - 0x14];
    wchar_t account_name[64];         // 0x280 inline
};
static_assert(offsetof(world_member, in_squad) == 0x10);
static_assert(offsetof(world_member, account_name) == 0x280);

struct world_account {
    uint8_t _p0[0x10];
    uint64_t name;                    // 0x10 world's own: what the account name function returns
    uint8_t _p1[0x1B4 - 0x18];
    uint8_t id[16];                   // 0x1B4
};
static_assert(offsetof(world_account, name) == 0x10);
static_assert(offsetof(world_account, id) == 0x1B4);

struct world_squad_member {           // 28 bytes
    uint8_t id[16];                   // 0x00 account id
    uint32_t _u10;
    uint32_t subgroup;                // 0x14 zero-based
    uint32_t _u18;
};
static_assert(sizeof(world_squad_member) == 28);
static_assert(offsetof(world_squad_member, subgroup) == 0x14);

struct world_marker {
    float xyz[3];
    uint32_t _pad;
};

struct world_squad {
    uint8_t _p0[0x90];
    uint32_t count;                   // 0x90
    uint8_t _p1[4];
    uint64_t members;                 // 0x98 world_squad_member array
    uint8_t _p2[0xF0 - 0xA0];
    uint64_t active;                  // 0xF0 non-zero in a squad or party
    uint8_t _p3[0x148 - 0xF8];
    world_marker markers[8];          // 0x148, marker i at block + 16 i
};
static_assert(offsetof(world_squad, count) == 0x90);
static_assert(offsetof(world_squad, members) == 0x98);
static_assert(offsetof(world_squad, active) == 0xF0);
static_assert(offsetof(world_squad, markers) == 0x148);

struct world_buffbar_entry {          // 24 bytes
    uint64_t key;
    uint64_t buff;
    uint64_t _u10;
};
static_assert(sizeof(world_buffbar_entry) == 24);
static_assert(offsetof(world_buffbar_entry, buff) == 8);

struct world_buffbar {
    uint8_t _p0[0x20];
    uint32_t count;                   // 0x20
    uint8_t _p1[4];
    uint64_t entries;                 // 0x28
    uint8_t _p2[0xB0 - 0x30];
    uint64_t owner;                   // 0xB0 object whose vtable slot 2 gives the agent
};
static_assert(offsetof(world_buffbar, count) == 0x20);
static_assert(offsetof(world_buffbar, entries) == 0x28);
static_assert(offsetof(world_buffbar, owner) == 0xB0);

struct world_buffbar_owner {
    uint64_t vtbl;                    // slot 2 (0x10) -> agent
    uint64_t agent;                   // 0x08 world's own
};
static_assert(offsetof(world_buffbar_owner, agent) == 0x08);

struct world_buff {
    uint8_t _p0[8];
    uint32_t skill;                   // 0x08
    uint32_t carry;                   // 0x0C written by the module
    uint8_t _p1[4];
    uint32_t value14;                 // 0x14
    uint32_t instance;                // 0x18
    uint8_t _p2[0x28 - 0x1C];
    uint64_t source;                  // 0x28 game agent
    uint8_t _p3[0x40 - 0x30];
    uint32_t duration;                // 0x40 ms, >= 0x7FFFFFFF infinite
    uint32_t apply_time;              // 0x44 timeGetTime clock
    uint8_t _p4[4];
    uint16_t active;                  // 0x4C
    uint8_t _p5[2];
};
static_assert(offsetof(world_buff, skill) == 0x08);
static_assert(offsetof(world_buff, carry) == 0x0C);
static_assert(offsetof(world_buff, value14) == 0x14);
static_assert(offsetof(world_buff, instance) == 0x18);
static_assert(offsetof(world_buff, source) == 0x28);
static_assert(offsetof(world_buff, duration) == 0x40);
static_assert(offsetof(world_buff, apply_time) == 0x44);
static_assert(offsetof(world_buff, active) == 0x4C);

// ---- definitions and content entries ----

struct world_skill_def {              // content kind 63
    uint8_t _p0[0x10];
    uint32_t kind;                    // 0x10 = 63
    uint8_t _p1[0x28 - 0x14];
    uint32_t id;                      // 0x28
    uint8_t _p2[0x34 - 0x2C];
    uint32_t name_id;                 // 0x34 text id
    uint8_t _p3[0x58 - 0x38];
    uint16_t is_buff;                 // 0x58
    uint8_t _p4[0x60 - 0x5A];
    uint64_t detail;                  // 0x60 world_skill_detail or world_buff_detail
};
static_assert(offsetof(world_skill_def, kind) == 0x10);
static_assert(offsetof(world_skill_def, id) == 0x28);
static_assert(offsetof(world_skill_def, name_id) == 0x34);
static_assert(offsetof(world_skill_def, is_buff) == 0x58);
static_assert(offsetof(world_skill_def, detail) == 0x60);

struct world_table_holder {           // holder of a table pointer at +0x08
    uint8_t _p0[8];
    uint64_t table;                   // 0x08
    uint32_t bytes;                   // 0x10 world's own: size of the table
};
static_assert(offsetof(world_table_holder, table) == 0x08);

// A skill's detail part. A buff's detail part is another object (its +0x70
// u32 would cover the skill detail's +0x72 byte).
struct world_skill_detail {
    uint8_t _p0[0x0C];
    uint32_t stacking;                // 0x0C
    uint8_t _p1[0x72 - 0x10];
    uint8_t flag;                     // 0x72
    uint8_t _p2[0x90 - 0x73];
    uint32_t base_value;              // 0x90
    uint8_t _p3[0xA0 - 0x94];
    float value_a;                    // 0xA0
    float value_b;                    // 0xA4
    uint64_t holder;                  // 0xA8 world_table_holder
    uint8_t _p4[0x120 - 0xB0];
    uint64_t mode_table;              // 0x120
};
static_assert(offsetof(world_skill_detail, stacking) == 0x0C);
static_assert(offsetof(world_skill_detail, flag) == 0x72);
static_assert(offsetof(world_skill_detail, base_value) == 0x90);
static_assert(offsetof(world_skill_detail, value_a) == 0xA0);
static_assert(offsetof(world_skill_detail, value_b) == 0xA4);
static_assert(offsetof(world_skill_detail, holder) == 0xA8);
static_assert(offsetof(world_skill_detail, mode_table) == 0x120);

struct world_mod_holder {             // attribute-modifier table and count
    uint8_t _p0[0x10];
    uint64_t table;                   // 0x10
    uint32_t count;                   // 0x18
    uint8_t _p1[4];
};
static_assert(offsetof(world_mod_holder, table) == 0x10);
static_assert(offsetof(world_mod_holder, count) == 0x18);

struct world_buff_params {            // buff detail's parameter block
    uint8_t _p0[8];
    uint64_t mods;                    // 0x08 world_mod_holder
    uint64_t list;                    // 0x10
    uint16_t count;                   // 0x18
    uint8_t _p1[6];
    uint64_t table2;                  // 0x20
};
static_assert(offsetof(world_buff_params, mods) == 0x08);
static_assert(offsetof(world_buff_params, list) == 0x10);
static_assert(offsetof(world_buff_params, count) == 0x18);
static_assert(offsetof(world_buff_params, table2) == 0x20);

struct world_buff_detail {
    uint8_t _p0[8];
    uint32_t stack_limit;             // 0x08
    uint32_t stacking;                // 0x0C
    uint8_t _p1[4];
    uint32_t type;                    // 0x14
    uint32_t category;                // 0x18
    uint8_t _p2[4];
    uint64_t params;                  // 0x20 world_buff_params
    uint8_t _p3[0x50 - 0x28];
    uint64_t linked_effect;           // 0x50 a linked effect definition
    uint8_t _p5[0x70 - 0x58];
    uint32_t buff_class;              // 0x70
    uint8_t _p4[0xA8 - 0x74];
    uint64_t holder;                  // 0xA8 world_table_holder (coefficient table)
};
static_assert(offsetof(world_buff_detail, stack_limit) == 0x08);
static_assert(offsetof(world_buff_detail, stacking) == 0x0C);
static_assert(offsetof(world_buff_detail, type) == 0x14);
static_assert(offsetof(world_buff_detail, category) == 0x18);
static_assert(offsetof(world_buff_detail, params) == 0x20);
static_assert(offsetof(world_buff_detail, linked_effect) == 0x50);
static_assert(offsetof(world_buff_detail, buff_class) == 0x70);
static_assert(offsetof(world_buff_detail, holder) == 0xA8);

struct world_buff_param {             // 72 bytes: one entry of a parameter list
    uint32_t attribute;               // 0x00 game attribute code; 0 ends the list
    uint32_t evaluator;               // 0x04
    float coef[3];                    // 0x08, 0x0C, 0x10
    uint32_t mode;                    // 0x14
    uint64_t value;                   // 0x18 world_value_def or a skill definition
    uint64_t src_trait;               // 0x20 trait definition
    uint32_t mask;                    // 0x28 condition mask
    uint8_t _p0[4];
    uint64_t dst_trait;               // 0x30
    uint64_t src_skill;               // 0x38 skill definition
    uint64_t dst_skill;               // 0x40
};
static_assert(sizeof(world_buff_param) == 72);
static_assert(offsetof(world_buff_param, evaluator) == 4);
static_assert(offsetof(world_buff_param, coef) == 8);
static_assert(offsetof(world_buff_param, mode) == 20);
static_assert(offsetof(world_buff_param, value) == 24);
static_assert(offsetof(world_buff_param, src_trait) == 32);
static_assert(offsetof(world_buff_param, mask) == 40);
static_assert(offsetof(world_buff_param, dst_trait) == 48);
static_assert(offsetof(world_buff_param, src_skill) == 56);
static_assert(offsetof(world_buff_param, dst_skill) == 64);

struct world_named_param {            // 64 bytes: one entry of the second table
    uint64_t name;                    // 0x00 wide string
    uint8_t _p0[0x10];
    union {
        uint16_t value;               // 0x18
        float fvalue;                 // 0x18 ("Health Percent")
    };
    uint8_t _p1[64 - 0x1C];
};
static_assert(sizeof(world_named_param) == 64);
static_assert(offsetof(world_named_param, value) == 0x18);

struct world_value_def {              // what a parameter's value points to
    uint8_t _p0[8];
    uint32_t raw;                     // 0x08 read for kinds at or above the base code
    uint8_t _p1[4];
    uint32_t kind;                    // 0x10
    uint32_t value;                   // 0x14 read for kinds below the base code
    uint8_t _p2[0x28 - 0x18];
    uint32_t id;                      // 0x28 read for kind 63
    uint8_t _p3[4];
};
static_assert(offsetof(world_value_def, raw) == 0x08);
static_assert(offsetof(world_value_def, kind) == 0x10);
static_assert(offsetof(world_value_def, value) == 0x14);
static_assert(offsetof(world_value_def, id) == 0x28);

struct world_coef_values {            // behind one coefficient-table entry
    uint8_t _p0[8];
    int32_t c1;                       // 0x08
    uint8_t _p1[0x68 - 0x0C];
    float c3;                         // 0x68
    uint8_t _p2[0xC8 - 0x6C];
    float c2;                         // 0xC8
    uint8_t _p3[4];
};
static_assert(offsetof(world_coef_values, c1) == 0x08);
static_assert(offsetof(world_coef_values, c3) == 0x68);
static_assert(offsetof(world_coef_values, c2) == 0xC8);

struct world_coef_entry {             // coefficient table entries, world_skill_byte apart
    uint8_t _p0[0x40];
    uint64_t values;                  // 0x40 world_coef_values
    uint8_t _p1[world_skill_byte - 0x48];
};
static_assert(sizeof(world_coef_entry) == world_skill_byte);
static_assert(offsetof(world_coef_entry, values) == 0x40);

struct world_param {                  // definition parameter
    uint8_t _p0[0x14];
    uint32_t value;                   // 0x14
};
static_assert(offsetof(world_param, value) == 0x14);

struct world_item_details {
    uint8_t _p0[8];
    uint16_t sub8;                    // 0x08
    uint8_t _p1[2];
    uint16_t sub0c;                   // 0x0C
    uint8_t _p2[0x20 - 0x0E];
    uint16_t sub20;                   // 0x20
    uint8_t _p3[6];
};
static_assert(offsetof(world_item_details, sub8) == 0x08);
static_assert(offsetof(world_item_details, sub0c) == 0x0C);
static_assert(offsetof(world_item_details, sub20) == 0x20);

struct world_item_def {
    uint8_t _p0[0x10];
    uint32_t kind;                    // 0x10 content kind
    uint8_t _p1[0x28 - 0x14];
    uint32_t id;                      // 0x28
    uint16_t item_kind;               // 0x2C
    uint8_t _p2[2];
    uint64_t details;                 // 0x30
    uint8_t _p3[0x4C - 0x38];
    uint32_t value4c;                 // 0x4C passed to the item-value function
    uint8_t _p4[0x60 - 0x50];
    uint16_t value60;                 // 0x60 passed to the item-value function
    uint8_t _p5[6];
};
static_assert(offsetof(world_item_def, kind) == 0x10);
static_assert(offsetof(world_item_def, id) == 0x28);
static_assert(offsetof(world_item_def, item_kind) == 0x2C);
static_assert(offsetof(world_item_def, details) == 0x30);
static_assert(offsetof(world_item_def, value4c) == 0x4C);
static_assert(offsetof(world_item_def, value60) == 0x60);

struct world_armor_item {
    uint8_t _p0[0x40];
    uint64_t def;                     // 0x40
    uint8_t _p1[0xA0 - 0x48];
    uint64_t stats;                   // 0xA0
    uint8_t _p2[8];
    uint64_t infusions;               // 0xB0
    uint16_t infusion_count;          // 0xB8
    uint8_t _p3[6];
    uint64_t upgrade;                 // 0xC0
};
static_assert(offsetof(world_armor_item, def) == 0x40);
static_assert(offsetof(world_armor_item, stats) == 0xA0);
static_assert(offsetof(world_armor_item, infusions) == 0xB0);
static_assert(offsetof(world_armor_item, infusion_count) == 0xB8);
static_assert(offsetof(world_armor_item, upgrade) == 0xC0);

struct world_weapon_item {
    uint8_t _p0[0x40];
    uint64_t def;                     // 0x40
    uint8_t _p1[0xA8 - 0x48];
    uint64_t stats;                   // 0xA8
    uint8_t _p2[8];
    uint64_t infusions;               // 0xB8
    uint16_t infusion_count;          // 0xC0
    uint8_t _p3[6];
    uint64_t upgrade1;                // 0xC8
    uint64_t upgrade2;                // 0xD0
};
static_assert(offsetof(world_weapon_item, def) == 0x40);
static_assert(offsetof(world_weapon_item, stats) == 0xA8);
static_assert(offsetof(world_weapon_item, infusions) == 0xB8);
static_assert(offsetof(world_weapon_item, infusion_count) == 0xC0);
static_assert(offsetof(world_weapon_item, upgrade1) == 0xC8);
static_assert(offsetof(world_weapon_item, upgrade2) == 0xD0);

struct world_upgrade_item {
    uint8_t _p0[0x40];
    uint64_t def;                     // 0x40
    uint8_t _p1[0xA8 - 0x48];
    uint64_t set;                     // 0xA8
    uint8_t _p2[8];
    uint64_t stats;                   // 0xB8
};
static_assert(offsetof(world_upgrade_item, def) == 0x40);
static_assert(offsetof(world_upgrade_item, set) == 0xA8);
static_assert(offsetof(world_upgrade_item, stats) == 0xB8);

struct world_set_bonus {              // 16 bytes
    uint64_t effect;                  // effect definition (a skill definition)
    uint64_t _u08;
};
static_assert(sizeof(world_set_bonus) == 16);

struct world_upgrade_set {            // an upgrade item's set
    uint8_t _p0[56];
    uint16_t bonus_count;             // 56
    uint8_t _p1[6];
    world_set_bonus bonuses[6];       // 64 + 16 k
};
static_assert(offsetof(world_upgrade_set, bonus_count) == 56);
static_assert(offsetof(world_upgrade_set, bonuses) == 64);

// One entry of a buff detail's attribute-modifier table; entries lie
// world_skill_byte bytes apart.
struct world_attr_mod {
    uint8_t _p0[64];
    uint64_t conversion;              // 64 world_conversion
    uint32_t kind;                    // 72, 17 a conversion
    uint8_t _p1[96 - 76];
    int32_t mode_mask;                // 96
    uint8_t _p2[world_skill_byte - 100];
};
static_assert(sizeof(world_attr_mod) == world_skill_byte);
static_assert(offsetof(world_attr_mod, conversion) == 64);
static_assert(offsetof(world_attr_mod, kind) == 72);
static_assert(offsetof(world_attr_mod, mode_mask) == 96);

struct world_conversion {
    uint8_t _p0[8];
    uint32_t source;                  // 8 attribute code
    uint8_t _p1[56 - 12];
    uint32_t target;                  // 56 attribute code
    uint8_t _p2[104 - 60];
    float percent;                    // 104
};
static_assert(offsetof(world_conversion, source) == 8);
static_assert(offsetof(world_conversion, target) == 56);
static_assert(offsetof(world_conversion, percent) == 104);

struct world_infusion_holder {
    uint8_t _p0[0x10];
    uint64_t stats;                   // 0x10
};
static_assert(offsetof(world_infusion_holder, stats) == 0x10);

struct world_infusion {
    uint8_t _p0[0x30];
    uint64_t holder;                  // 0x30 world_infusion_holder
};
static_assert(offsetof(world_infusion, holder) == 0x30);

struct world_stat_pair {
    uint32_t attribute;
    float factor;
};

struct world_stat_set {
    uint8_t _p0[0x10];
    uint32_t kind;                    // 0x10
    uint8_t _p1[0x28 - 0x14];
    uint32_t id;                      // 0x28
    uint8_t _p2[4];
    uint64_t list;                    // 0x30 world_stat_pair array
    uint32_t count;                   // 0x38
    uint8_t _p3[4];
    uint64_t wvw_list;                // 0x40
    uint32_t wvw_count;               // 0x48
    uint8_t _p4[4];
    uint64_t effect;                  // 0x50 linked effect definition
};
static_assert(offsetof(world_stat_set, kind) == 0x10);
static_assert(offsetof(world_stat_set, id) == 0x28);
static_assert(offsetof(world_stat_set, list) == 0x30);
static_assert(offsetof(world_stat_set, count) == 0x38);
static_assert(offsetof(world_stat_set, wvw_list) == 0x40);
static_assert(offsetof(world_stat_set, wvw_count) == 0x48);
static_assert(offsetof(world_stat_set, effect) == 0x50);

struct world_array_header {
    uint8_t _p0[8];
    uint64_t data;                    // 0x08
    uint16_t count;                   // 0x10
    uint8_t _p1[6];
};
static_assert(offsetof(world_array_header, data) == 0x08);
static_assert(offsetof(world_array_header, count) == 0x10);

struct world_specialisation_def {               // specialisation definition
    uint8_t _p0[0x10];
    uint32_t kind;                    // 0x10
    uint8_t _p1[0x28 - 0x14];
    uint32_t id;                      // 0x28
    uint8_t _p2[0x38 - 0x2C];
    uint16_t elite;                   // 0x38
    uint8_t _p3[6];
    uint8_t _p4[0x68 - 0x40];
    uint64_t traits;                  // 0x68 world_trait_def pointers
    uint16_t trait_count;             // 0x70
    uint8_t _p5[6];
};
static_assert(offsetof(world_specialisation_def, kind) == 0x10);
static_assert(offsetof(world_specialisation_def, id) == 0x28);
static_assert(offsetof(world_specialisation_def, elite) == 0x38);
static_assert(offsetof(world_specialisation_def, traits) == 0x68);
static_assert(offsetof(world_specialisation_def, trait_count) == 0x70);

struct world_spec_line {
    uint8_t _p0[0x68];
    uint64_t def;                     // 0x68
    uint16_t active;                  // 0x70
    uint8_t _p1[6];
};
static_assert(offsetof(world_spec_line, def) == 0x68);
static_assert(offsetof(world_spec_line, active) == 0x70);

struct world_species_def {            // content kind 66
    uint8_t _p0[0x28];
    uint64_t attributes;              // 0x28
    uint8_t _p1[0x44 - 0x30];
    uint16_t mark;                    // 0x44 written by the module
    uint8_t _p2[2];
    uint64_t attr_holder;             // 0x48
    uint64_t float_table;             // 0x50
    uint8_t _p3[0x194 - 0x58];
    uint32_t name_id;                 // 0x194
};
static_assert(offsetof(world_species_def, attributes) == 0x28);
static_assert(offsetof(world_species_def, mark) == 0x44);
static_assert(offsetof(world_species_def, attr_holder) == 0x48);
static_assert(offsetof(world_species_def, float_table) == 0x50);
static_assert(offsetof(world_species_def, name_id) == 0x194);

struct world_relation_entry {         // 16 bytes
    uint8_t attitude;
    uint8_t _p0[7];
    uint64_t team;                    // 0x08 world_team_def
};
static_assert(sizeof(world_relation_entry) == 16);
static_assert(offsetof(world_relation_entry, team) == 8);

struct world_relations {
    uint8_t _p0[0x2C];
    uint16_t default_attitude;        // 0x2C
    uint8_t _p1[0x60 - 0x2E];
    uint64_t entries;                 // 0x60
    uint32_t count;                   // 0x68
    uint8_t _p2[4];
};
static_assert(offsetof(world_relations, default_attitude) == 0x2C);
static_assert(offsetof(world_relations, entries) == 0x60);
static_assert(offsetof(world_relations, count) == 0x68);

struct world_team_def {               // content kind 395
    uint8_t _p0[0x10];
    uint32_t kind;                    // 0x10
    uint32_t team_id;                 // 0x14
    uint8_t _p1[0x30 - 0x18];
    uint64_t relations;               // 0x30
};
static_assert(offsetof(world_team_def, kind) == 0x10);
static_assert(offsetof(world_team_def, team_id) == 0x14);
static_assert(offsetof(world_team_def, relations) == 0x30);

struct world_trait_def {              // content kind 76
    uint8_t _p0[0x10];
    uint32_t kind;                    // 0x10
    uint8_t _p1[0x28 - 0x14];
    uint32_t id;                      // 0x28
    uint8_t _p2[0x38 - 0x2C];
    uint32_t flag;                    // 0x38 non-zero: no direct attribute modifiers
    uint8_t _p3[4];
    uint64_t linked;                  // 0x40 address of a skill definition pointer
};
static_assert(offsetof(world_trait_def, kind) == 0x10);
static_assert(offsetof(world_trait_def, id) == 0x28);
static_assert(offsetof(world_trait_def, flag) == 0x38);
static_assert(offsetof(world_trait_def, linked) == 0x40);

struct world_check_entry {            // content kind 311, id 9
    uint8_t _p0[0xA8];
    uint16_t value;                   // 0xA8, 4 passes the content check
    uint8_t _p1[6];
};
static_assert(offsetof(world_check_entry, value) == 0xA8);

struct world_kind34_entry {
    uint8_t _p0[0x2C];
    uint16_t value;                   // 0x2C item kind value
    uint8_t _p1[2];
};
static_assert(offsetof(world_kind34_entry, value) == 0x2C);

struct world_u16_3e {                 // kind-142 sub-object, kind-289 entry, skill-activity tag
    uint8_t _p0[0x14];
    uint32_t value14;                 // 0x14
    uint8_t _p1[0x3E - 0x18];
    uint16_t value3e;                 // 0x3E
};
static_assert(offsetof(world_u16_3e, value14) == 0x14);
static_assert(offsetof(world_u16_3e, value3e) == 0x3E);

struct world_kind142_entry {
    uint8_t _p0[0x28];
    uint64_t sub;                     // 0x28 world_u16_3e
};
static_assert(offsetof(world_kind142_entry, sub) == 0x28);

struct world_kind180_entry {
    uint8_t _p0[0x28];
    uint16_t value;                   // 0x28
    uint8_t _p1[6];
};
static_assert(offsetof(world_kind180_entry, value) == 0x28);

struct world_map_def {                // content kind 44
    uint8_t _p0[0x2C];
    uint16_t type;                    // 0x2C
    uint8_t _p1[0x168 - 0x2E];
    uint32_t value;                   // 0x168 lookup key of the current map
};
static_assert(offsetof(world_map_def, type) == 0x2C);
static_assert(offsetof(world_map_def, value) == 0x168);

struct world_timing_entry {           // 9 bytes
    uint8_t kind;                     // 0 first timing, else second
    uint16_t ms;
    uint8_t _p0[6];
};
static_assert(sizeof(world_timing_entry) == 9);
static_assert(offsetof(world_timing_entry, ms) == 1);

struct world_skill_data {             // captured skill data
    uint8_t _p0[0x2C];
    uint32_t timing_count;            // 0x2C
    uint64_t timings;                 // 0x30 world_timing_entry array
};
static_assert(offsetof(world_skill_data, timing_count) == 0x2C);
static_assert(offsetof(world_skill_data, timings) == 0x30);

struct world_buff_capture {           // object of the buff-related capture site
    uint8_t _p0[0x70];
    uint64_t character;               // 0x70
};
static_assert(offsetof(world_buff_capture, character) == 0x70);

struct world_skill_activity {         // object X of the skill-activity site
    uint8_t _p0[0x10];
    uint32_t agent_id;                // 0x10
    uint8_t _p1[0x28 - 0x14];
    uint32_t flags;                   // 0x28 tested against 0x100
    uint8_t _p2[4];
    uint64_t tag;                     // 0x30 world_u16_3e
};
static_assert(offsetof(world_skill_activity, agent_id) == 0x10);
static_assert(offsetof(world_skill_activity, flags) == 0x28);
static_assert(offsetof(world_skill_activity, tag) == 0x30);

struct world_combat_text {            // what the game's combat-text code shows (its rdx)
    uint64_t definition;              // 0x00 the hit's content definition
    uint64_t src_agent;               // 0x08 game agents
    uint64_t dst_agent;               // 0x10
    float barrier;                    // 0x18
    float amount;                     // 0x1C
    uint16_t type;                    // 0x20
    uint8_t code;                     // 0x22
    uint8_t flag;                     // 0x23 a buff's hit counts only with this set
    uint8_t _p0[4];
};
static_assert(offsetof(world_combat_text, barrier) == 0x18);
static_assert(offsetof(world_combat_text, type) == 0x20);
static_assert(offsetof(world_combat_text, flag) == 0x23);

struct world_content_index;           // world's own, reached at manager + 8

struct world_content_manager {
    uint64_t vtbl;
    world_content_index* index;       // 0x08: lookups are passed manager + 8
};
static_assert(offsetof(world_content_manager, index) == 0x08);

struct world_game_context {
    uint8_t _p0[world_off_content];
    uint64_t content_manager;         // 0x58
};
static_assert(offsetof(world_game_context, content_manager) == world_off_content);

struct world_text {                   // text handle
    uint8_t ready;                    // 0x00: 0 refuses decoding
    uint8_t _p0[7];
    const wchar_t* text;              // 0x08
};
static_assert(offsetof(world_text, text) == 0x08);

// A dispatched game message: the message context (dispatch site's rbx), its
// message information, and the object chain the map data message reads.
struct world_message_info {
    uint8_t _p0[0x10];
    uint32_t id;                      // 0x10
    uint8_t _p1[0x20 - 0x14];
    uint32_t size;                    // 0x20 payload size
    uint8_t _p2[4];
};
static_assert(offsetof(world_message_info, id) == 0x10);
static_assert(offsetof(world_message_info, size) == 0x20);

struct world_message_link {
    uint8_t _p0[8];
    uint64_t info;                    // 0x08 world_message_info
};
static_assert(offsetof(world_message_link, info) == 0x08);

struct world_map_holder {             // reached through context +0x08, then +0x28
    uint8_t _p0[0x70];
    uint32_t map_word;                // 0x70 the fourth map word
    uint8_t _p1[4];
};
static_assert(offsetof(world_map_holder, map_word) == 0x70);

struct world_map_link {
    uint8_t _p0[0x28];
    uint64_t holder;                  // 0x28 world_map_holder
};
static_assert(offsetof(world_map_link, holder) == 0x28);

struct world_message_context {
    uint8_t _p0[8];
    uint64_t map_link;                // 0x08 world_map_link
    uint8_t _p1[0x48 - 0x10];
    uint64_t link;                    // 0x48 world_message_link
};
static_assert(offsetof(world_message_context, map_link) == 0x08);
static_assert(offsetof(world_message_context, link) == 0x48);

#pragma pack(pop)

// ---- the game functions ----

enum world_fn_id {
    WORLD_FN_AGENT_BY_ID,
    WORLD_FN_GAME_CONTEXT,
    WORLD_FN_THREAD_INIT,
    WORLD_FN_MEMBER_TABLE,
    WORLD_FN_MEMBER_IN_SQUAD,
    WORLD_FN_SQUAD,
    WORLD_FN_ACCOUNT_NAME,
    WORLD_FN_CONTENT_PROBE,
    WORLD_FN_CONTENT_GET,
    WORLD_FN_ITEMDEF_VALUE,
    WORLD_FN_SKILL_DATA,
    WORLD_FN_TEXT_GET,
    WORLD_FN_TEXT_DECODE,
    WORLD_FN_GAME_BUILD,
    WORLD_FN_PING,
    WORLD_FN_FRAMERATE,
    WORLD_FN_TEXT_GET_WITH_ARG,
    WORLD_FN_LEVEL0,
    WORLD_FN_LEVEL1,
    WORLD_FN_LEVEL2,
    WORLD_FN_LEVEL3,
    WORLD_FN_CHARACTER_PLAYER,        // virtual
    WORLD_FN_CHARACTER_MASTER,
    WORLD_FN_PLAYER_ACCOUNT,
    WORLD_FN_PLAYER_BUILD,
    WORLD_FN_MEMBER_ENTRY,
    WORLD_FN_OWNER_AGENT,
    WORLD_FN_TRANSFORM_POSITION,
    WORLD_FN_TRANSFORM_FACING,
    WORLD_FN_TRANSFORM_VELOCITY,
    WORLD_FN_COUNT
};

struct world_fn_stat {
    std::atomic<uint32_t> calls;
    std::atomic<uint32_t> fault;      // non-zero: the next calls fault (access violation)
};

using world_text_callback = void (*)(void* user, const wchar_t* text);
using world_capture_hook = void (*)(uint64_t skill_data);

// Values the world's functions return; tests set them.
struct world_state {
    world_fn_stat fn[WORLD_FN_COUNT];
    std::atomic<uint32_t> untimely_calls;   // calls on threads that never ran thread init
    uint64_t game_context;                  // world_game_context
    uint64_t squad;                         // world_squad or 0
    uint32_t game_build;
    uint32_t framerate;
    uint32_t framerate_args[2];             // last arguments
    uint64_t ping;
    uint64_t ping_reference;
    uint64_t thread_init_arg;               // last argument
    uint64_t thread_init_result;
    uint64_t text_arg;                      // last argument of the text-with-argument lookup
    float skill_range_a, skill_range_b;     // written at work record +0x24, +0x28
    float skill_second;                     // written at +0x2C
    uint64_t skill_data[2];                 // what each pass reports to the capture hook
    uint32_t skill_pass_seen[2];
    world_capture_hook skill_capture;       // stands for the capture detour
};

extern world_state g_world;

// Calling forms.
uint64_t world_agent_by_id(uint64_t instance_id);
uint64_t world_game_context_fn();
uint64_t world_thread_init(uint64_t game_context);
uint64_t world_member_table(uint64_t player);
uint64_t world_member_in_squad(uint64_t member);
uint64_t world_squad_fn();
uint64_t world_account_name(uint64_t account);
uint64_t world_content_probe(uint64_t manager8, uint32_t kind, uint32_t id);
uint64_t world_content_get(uint64_t manager8, uint32_t kind, uint32_t id);
float world_itemdef_value(uint64_t def, uint32_t value60, uint32_t value4c);
uint64_t world_skill_data_fn(uint8_t* work, const uint64_t* def, uint32_t pass);
uint64_t world_text_get(uint32_t id, uint64_t arg);
uint64_t world_text_decode(uint64_t handle, world_text_callback cb, void* user);
uint64_t world_game_build();
uint64_t world_ping(uint64_t* ping, uint64_t* reference);
uint64_t world_framerate(uint32_t a, uint32_t b);
uint64_t world_text_get_with_arg(uint32_t id, uint64_t arg);
uint64_t world_level0(uint32_t level);      // (table + 1) * 1000 + level
uint64_t world_level1(uint32_t level);
uint64_t world_level2(uint32_t level);
uint64_t world_level3(uint32_t level);

// ---- set-up ----

// Frees every world object, clears every table, counter, fault mode and value.
void world_reset();
// Puts the world's functions and offsets into the table (every slot it knows).
void world_install(game_addr_table* table);
// A fresh world in a table of only the world's entries: zero, reset, install.
void world_start(game_addr_table* table);
// Zeroes every call counter and fault mode; objects and values stay.
void world_clear_calls();
// Address of a page that faults on any access.
uint8_t* world_noaccess();

// Zero-filled world memory freed by world_reset.
void* world_alloc(size_t size);
template <typename T>
inline T* world_new() { return static_cast<T*>(world_alloc(sizeof(T))); }
inline uint64_t world_addr(const void* p) { return (uint64_t)(uintptr_t)p; }
const wchar_t* world_wstr(const wchar_t* text);   // a world-owned copy

// A game agent of a kind with the objects the game gives it: characters get a
// character object, health, profession object, defiance bar, buff bar (with
// its owner object), build object and transform; players also a player with
// name, account (name, id) and member entry; gadgets a gadget with health,
// defiance bar, buff bar and transform; attack targets their attack-target
// object (its gadget agent set with world_set_target_gadget). The agent is
// valid and in the world, and agent_by_id finds it.
world_agent* world_add_agent(uint16_t instance_id, uint16_t kind);
void world_remove_agent(world_agent* agent);      // agent_by_id no longer finds it
void world_set_target_gadget(world_agent* attack_target, world_agent* gadget_agent);
void world_set_player_name(world_agent* player, const wchar_t* name, const wchar_t* account);

// An agent's objects, found through the layout as the module finds them.
world_character* world_character_of(const world_agent* agent);
world_gadget* world_gadget_of(const world_agent* agent);
world_attack_target* world_target_of(const world_agent* agent);
world_transform* world_transform_of(const world_agent* agent);
world_health* world_health_of(const world_agent* agent);        // characters and gadgets
world_buffbar* world_buffbar_of(const world_agent* agent);
world_defiance* world_defiance_of(const world_agent* agent);
world_profession* world_profession_of(const world_agent* agent);
world_player* world_player_of(const world_agent* agent);
world_account* world_account_of(const world_agent* agent);
world_member* world_member_of(const world_agent* agent);
world_build* world_build_of(const world_agent* agent);

// Adds a buff to a buff bar (entries grow as needed); key = the buff's instance.
world_buff* world_add_buff(world_buffbar* bar, uint32_t skill, uint32_t instance,
                           uint32_t duration, uint32_t apply_time, uint16_t active);
// The buff's definition, the u64 at +0x10 (it shares bytes with value14).
void world_buff_set_definition(world_buff* buff, uint64_t definition);

// The squad: created on first use and returned by the squad function.
world_squad* world_squad_get();
world_squad_member* world_squad_add(const uint8_t id[16], uint32_t subgroup);

// Content entries as the content lookups find them (both lookups share one table).
void world_content_add(uint32_t kind, uint32_t id, const void* entry);

// Skill definitions (content kind 63), each with a detail part in the buff layout
// (parameter block and coefficient table holder; its +0x0C is the stacking kind of
// either kind of detail). is_buff sets the definition's flag.
world_skill_def* world_add_skill_def(uint32_t id, uint16_t is_buff);
world_buff_detail* world_detail_of(const world_skill_def* def);
// Appends a parameter (72-byte entry) to the detail's list; its condition mask is
// 0x18, any destination.
world_buff_param* world_add_param(world_skill_def* def, uint32_t attribute, uint32_t evaluator = 0,
                                  float c3 = 0.0f, float c4 = 0.0f, float c5 = 0.0f);
// Appends a named parameter (64-byte entry) to the detail's second table.
world_named_param* world_add_named_param(world_skill_def* def, const wchar_t* name, uint16_t value);
// Entry index of the detail's coefficient table.
world_coef_values* world_set_coef(world_skill_def* def, uint32_t index, int32_t c1, float c2, float c3);
// u32 at index of the detail's table (the same table the coefficients use).
void world_set_table_u32(world_skill_def* def, uint32_t index, uint32_t value);

// Texts: the handle that the text lookups give for an id; decoding queues the
// callback, world_text_pump delivers the queued answers on the calling thread.
world_text* world_text_add(uint32_t id, const wchar_t* text);
uint32_t world_text_pump();

// A message context for a message id and payload size, with its payload
// (size bytes, zeroed) and the map-data object chain (map word 0).
struct world_message {
    world_message_context* context;
    world_message_info* info;
    world_map_holder* map_holder;
    uint8_t* payload;
    uint64_t frame[4];                // the dispatch site's stack: payload at rbp - 0x18
    uint64_t rbp() const { return (uint64_t)(uintptr_t)&frame[3]; }
};
world_message* world_message_new(uint32_t id, uint32_t size);
// size bytes (at most 4096) that end right before a page that faults on any
// access, zeroed on each call: a read past the end faults. One region, reused.
uint8_t* world_edge_bytes(uint32_t size);

// Faults the guard reported (its warning budget) while f ran.
template <typename F>
uint32_t faults_during(F f)
{
    g_main.warning_budget = 0;
    f();
    return g_main.warning_budget;
}

// The bit pattern of a float, as the game's u32 fields hold it.
inline uint64_t f32_bits(float f)
{
    uint32_t b;
    __builtin_memcpy(&b, &f, 4);
    return b;
}
