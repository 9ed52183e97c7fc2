/*
 * Tests the gmem readers and writers, which access fields of game objects through raw addresses
 * and give a fixed fallback where the memory cannot be used. Two tables drive the simple readers:
 * one feeds them null and unreadable addresses, the other real world objects with one field set.
 * The later tests cover what takes more than one load: pointer chains, buff-bar scans, lookups and
 * string copies. Some readers also depend on g_gmem_links, pointers to functions and data of other
 * parts, which each test starts with empty. Faults are counted around the calls, because a reader
 * may cause at most one.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <string.h>

#include "game/gcall.h"
#include "game/gmem.h"
#include "host/main_state.h"
#include "tests/world/world.h"

namespace {

class GmemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        world_start(&g_game_addr);
        g_gmem_links = {};
    }
    // Tests point these links at their own local variables, so they must be cleared before the
    // next test could follow them.
    void TearDown() override { g_gmem_links = {}; }
};



// These two are globals because the table's lambdas become plain function pointers and therefore
// cannot capture anything.
uint16_t s_wvw = 1;
const uint8_t s_key[16] = {1, 2, 3};

// One reader with the single value it has to give both for a null and for an unreadable object.
struct reader_row {
    const char* name;
    uint64_t (*read)(uint64_t obj);
    uint64_t fallback;
};

// Wraps an expression over o in a lambda without captures and uses its source text as the row's
// name, so a failure shows which reader broke.
#define R(expr, fb) {#expr, [](uint64_t o) -> uint64_t { return (uint64_t)(expr); }, (uint64_t)(fb)}
// Float readers are compared by bits; the fallback 0 is the bit pattern of 0.0f.
#define RF(expr) {#expr, [](uint64_t o) -> uint64_t { return f32_bits(expr); }, 0}

// Not every fallback is 0: the attitude readers give 4, the item subtype 24, the agent's transform
// all ones. The general readers get different fallbacks, 7 to 13, to show that each returns its
// own; the last argument of gmem_addr is none, as the expected 0 shows. The comma row sets the
// World versus World link first, so that the other list is tried as well. The last two rows break
// the squad and the key in turn.
const reader_row k_readers[] = {
    R(gmem_u8(o, 0x10, 7), 7),
    R(gmem_u16(o, 0x10, 9), 9),
    R(gmem_u32(o, 0x10, 11), 11),
    R(gmem_u64(o, 0x10, 13), 13),
    RF(gmem_f32(o, 0x10, 0.0f)),
    R(gmem_addr(o, 0x10, 8), 0),
    R([](uint64_t p) { wchar_t b[8]; return gmem_copy_wide(p, b, 8); }(o), 0),
    R(gmem_agent_instance_id(o), 0),
    R(gmem_agent_owner_link(o), 0),
    R(gmem_agent_self(o), 0),
    R(gmem_agent_kind_word(o), 0),
    R(gmem_agent_kind_fallback(o), 0),
    R(gmem_agent_flags(o), 255),
    R(gmem_agent_transform(o), ~0ull),
    R(gmem_scanned_u16(o), 0),
    R(gmem_character_agent(o), 0),
    R(gmem_transform_valid(o), 0),
    R(gmem_attack_target_agent(o), 0),
    R(gmem_field_character_70(o), 0),
    R(gmem_field_u32_14(o), 0),
    R(gmem_field_u16_3e(o), 0),
    R(gmem_player_id(o), 0),
    R(gmem_field_u64_68(o), 0),
    R(gmem_account_id(o), 0),
    R(gmem_member_account_name(o), 0),
    R(gmem_squad_active(o), 0),
    R(gmem_squad_members(o), 0),
    R(gmem_field_u32_90(o), 0),
    R(gmem_squad_markers(o), 0),
    R(gmem_buffbar_count(o), 0),
    R(gmem_field_u64_28(o), 0),
    R(gmem_buff_skill_id(o), 0),
    R(gmem_field_u32_0c(o), 0),
    R(gmem_buff_instance_id(o), 0),
    R(gmem_buff_duration(o), 0),
    R(gmem_buff_apply_time(o), 0),
    R(gmem_buff_active(o), 0),
    R([](uint64_t p) {
        gmem_buff_fields f;
        // Filled with a non-zero pattern, so a field that a failed read leaves alone shows up in
        // the combined result. The read has to clear the whole structure.
        memset(&f, 0xEE, sizeof f);
        uint32_t ok = gmem_buff_read(p, &f);
        return ok | f.definition | f.source | f.skill_id | f.carry | f.instance_id | f.duration |
               f.apply_time | f.active;
    }(o), 0),
    R([](uint64_t p) {
        // Both outputs start at 1 for the same reason: a failed read must set them to 0.
        uint32_t count = 1;
        uint64_t entries = 1;
        return gmem_buffbar_read(p, &count, &entries) | count | entries;
    }(o), 0),
    R(gmem_content_check_value(o), 0),
    R(gmem_kind34_value(o), 65535),
    R(gmem_kind180_value(o), 0),
    R(gmem_mapdef_type(o), 0),
    R(gmem_mapdef_value(o), 0),
    R(gmem_item_def(o), 0),
    R(gmem_armor_stats(o), 0),
    R(gmem_armor_infusions(o), 0),
    R(gmem_armor_infusion_count(o), 0),
    R(gmem_armor_upgrade(o), 0),
    R(gmem_field_u64_a8(o), 0),
    R(gmem_field_u64_b8(o), 0),
    R(gmem_weapon_infusion_count(o), 0),
    R(gmem_weapon_upgrade1(o), 0),
    R(gmem_weapon_upgrade2(o), 0),
    R(gmem_itemdef_u32_4c(o), 0),
    R(gmem_itemdef_u16_60(o), 0),
    R(gmem_def_kind(o), 0),
    R(gmem_def_id(o), 0),
    R(gmem_param_value(o), 0),
    R(gmem_skilldef_name_id(o), 0),
    R(gmem_skilldef_is_buff(o), 0),
    R(gmem_field_u64_60(o), 0),
    R(gmem_skilldetail_flag(o), 0),
    RF(gmem_skilldetail_value_a(o)),
    RF(gmem_skilldetail_value_b(o)),
    R(gmem_skilldetail_mode_table(o), 0),
    R(gmem_buffdetail_category(o), 65535),
    R(gmem_buffdetail_class(o), 0),
    R(gmem_array_data(o), 0),
    R(gmem_array_count16(o), 0),
    R(gmem_specdef_is_elite(o), 0),
    R(gmem_specline_active(o), 0),
    R(gmem_speciesdef_attributes(o), 0),
    R(gmem_species_mark(o), 0),
    R(gmem_speciesdef_name_id(o), 0),
    R(gmem_field_u64_50(o), 0),
    R(gmem_relations_default(o), 4),
    R(gmem_relations_count(o), 0),
    R(gmem_trait_flag(o), 0),
    R(gmem_timing_count(o), 0),
    R(gmem_timing_list(o), 0),
    R(gmem_infusion_stats(o), 0),
    R(gmem_skilldetail_table(o), 0),
    R(gmem_buffdetail_params(o), 0),
    R(gmem_buffdetail_param_count(o), 0),
    R(gmem_buffdetail_table2(o), 0),
    R(gmem_buffdetail_attr_mods(o), 0),
    R(gmem_buffdetail_attr_mod_count(o), 0),
    R(gmem_buff_set_carry(o, 5), 0),
    R(gmem_field_u16_3e_set(o, 1), 0),
    R(gmem_species_set_mark(o, 2), 0),
    R(gmem_agent_set_record(o, 0x1234), 0),
    R(gmem_agent_get_record(o), 0),
    R(gmem_buffbar_find_category(o, 1), 0),
    R(gmem_buffbar_find_skill(o, 1, 0), 0),
    R(gmem_buffbar_find_key(o, 1), 0),
    R(gmem_buffbar_count_skill(o, 1), 0),
    R(gmem_buff_remaining(o, 0), 0),
    R(gmem_buff_remaining(o, 1), 0),
    R(gmem_itemdef_subtype(o), 24),
    R(gmem_buffdetail_stack_limit(o, 1), 1),
    R(gmem_statdef_attrs(o), 0),
    R(gmem_statdef_attr_count(o), 0),
    R((g_gmem_links.map_is_wvw = &s_wvw, gmem_statdef_attr_count(o)), 0),
    R(gmem_team_attitude(o, 1), 4),
    R(gmem_trait_effect_def(o), 0),
    R(gmem_squad_member_entry(o, world_addr(s_key)), 0),
    R(gmem_squad_subgroup(o, world_addr(s_key)), 0),
    R(gmem_squad_subgroup(world_addr(world_squad_get()), o), 0),
};

TEST_F(GmemTest, EveryReaderFallsBackOnNullAndUnreadableObjects)
{
    const uint64_t noaccess = world_addr(world_noaccess());
    for (const reader_row& r : k_readers) {
        SCOPED_TRACE(r.name);
        // A row may install a link, which must not leak into the next one.
        g_gmem_links = {};
        uint64_t got = 0;
        // Null is recognised before any access, so it costs no fault at all.
        EXPECT_EQ(faults_during([&] { got = r.read(0); }), 0u);
        EXPECT_EQ(got, r.fallback);
        // One fault, reported once by the guard; the process goes on.
        EXPECT_EQ(faults_during([&] { got = r.read(noaccess); }), 1u);
        EXPECT_EQ(got, r.fallback);
    }
}

TEST_F(GmemTest, ScannedOffsetsMissingGiveTheFallback)
{
    auto* b = world_new<world_build>();
    b->scanned = 9;
    auto* ch = world_new<world_character>();
    ch->agent = 0x1000;
    EXPECT_EQ(gmem_scanned_u16(world_addr(b)), 9);
    EXPECT_EQ(gmem_character_agent(world_addr(ch)), 0x1000u);
    // These two offsets come from the address table instead of being fixed, and 0 means not found.
    // The objects are still filled, so the zeros below come from the missing offsets.
    g_game_addr.scanned_u16 = 0;
    g_game_addr.character_agent = 0;
    EXPECT_EQ(gmem_scanned_u16(world_addr(b)), 0);
    EXPECT_EQ(gmem_character_agent(world_addr(ch)), 0u);
}

// One reader with a function that builds an object for it and the value that must come back.
struct field_row {
    const char* name;
    uint64_t (*make)();                    // object with the field set to `value`
    uint64_t (*read)(uint64_t obj);
    uint64_t value;
};

// Creates a new world object for the row, sets the one field and reads it back through the
// address. The value is cast in the same way as the result, so both sides are compared as 64-bit
// numbers.
#define P(reader, T, field, v)                                                        \
    {#reader " " #T "." #field,                                                        \
     []() -> uint64_t { auto* o = world_new<T>(); o->field = (v); return world_addr(o); }, \
     [](uint64_t o) -> uint64_t { return (uint64_t)reader(o); }, (uint64_t)(v)}

// A reader listed with several types serves a field that lies at the same offset in each:
// gmem_field_u32_14 is used for three types, and moving its offset for one of them would break the
// other two. Values such as 0xBEEF have their top bit set, so a reader that extended the sign
// would return a different 64-bit number.
const field_row k_fields[] = {
    P(gmem_agent_instance_id, world_agent, instance_id, 77),
    P(gmem_agent_owner_link, world_agent, owner_link, 0x112233445566ull),
    P(gmem_agent_self, world_agent, self, 0xABCDEF01ull),
    P(gmem_agent_kind_word, world_agent, kind, 8192),
    P(gmem_agent_kind_fallback, world_agent, kind_fallback, 10),
    P(gmem_agent_flags, world_agent, flags, 0x28),
    P(gmem_agent_transform, world_agent, transform, 0x5000),
    P(gmem_scanned_u16, world_build, scanned, 0x4321),
    P(gmem_character_agent, world_character, agent, 0x7777),
    P(gmem_transform_valid, world_transform, valid, 1),
    P(gmem_attack_target_agent, world_attack_target, gadget_agent, 0x9999),
    P(gmem_field_character_70, world_buff_capture, character, 0x8888),
    P(gmem_field_u32_14, world_u16_3e, value14, 0x11223344),
    P(gmem_field_u32_14, world_team_def, team_id, 55),
    P(gmem_field_u32_14, world_buff, value14, 66),
    P(gmem_field_u16_3e, world_u16_3e, value3e, 0xBEEF),
    P(gmem_field_u64_68, world_player, name, 0x6868),
    P(gmem_field_u64_68, world_spec_line, def, 0x6869),
    P(gmem_field_u64_68, world_build, definition, 0x686A),
    P(gmem_squad_active, world_squad, active, 1),
    P(gmem_squad_members, world_squad, members, 0x9898),
    P(gmem_field_u32_90, world_squad, count, 12),
    P(gmem_field_u32_90, world_skill_detail, base_value, 900),
    P(gmem_buffbar_count, world_buffbar, count, 3),
    P(gmem_field_u64_28, world_buffbar, entries, 0x2828),
    P(gmem_field_u64_28, world_buff, source, 0x2829),
    P(gmem_field_u64_28, world_kind142_entry, sub, 0x282A),
    P(gmem_field_u64_28, world_species_def, attributes, 0x282B),
    P(gmem_buff_skill_id, world_buff, skill, 740),
    P(gmem_field_u32_0c, world_buff, carry, 123),
    P(gmem_field_u32_0c, world_buff_detail, stacking, 5),
    P(gmem_field_u32_0c, world_skill_detail, stacking, 6),
    P(gmem_buff_instance_id, world_buff, instance, 4242),
    P(gmem_buff_duration, world_buff, duration, 5000),
    P(gmem_buff_apply_time, world_buff, apply_time, 123456),
    P(gmem_buff_active, world_buff, active, 1),
    P(gmem_content_check_value, world_check_entry, value, 4),
    P(gmem_kind34_value, world_kind34_entry, value, 17),
    P(gmem_kind180_value, world_kind180_entry, value, 18),
    P(gmem_mapdef_type, world_map_def, type, 4),
    P(gmem_mapdef_value, world_map_def, value, 1234),
    P(gmem_item_def, world_armor_item, def, 0x4040),
    P(gmem_item_def, world_weapon_item, def, 0x4041),
    P(gmem_armor_stats, world_armor_item, stats, 0xA0A0),
    P(gmem_armor_infusions, world_armor_item, infusions, 0xB0B0),
    P(gmem_armor_infusion_count, world_armor_item, infusion_count, 2),
    P(gmem_armor_upgrade, world_armor_item, upgrade, 0xC0C0),
    P(gmem_field_u64_a8, world_weapon_item, stats, 0xA8A8),
    P(gmem_field_u64_a8, world_upgrade_item, set, 0xA8A9),
    P(gmem_field_u64_b8, world_weapon_item, infusions, 0xB8B8),
    P(gmem_field_u64_b8, world_upgrade_item, stats, 0xB8B9),
    P(gmem_weapon_infusion_count, world_weapon_item, infusion_count, 3),
    P(gmem_weapon_upgrade1, world_weapon_item, upgrade1, 0xC8C8),
    P(gmem_weapon_upgrade2, world_weapon_item, upgrade2, 0xD0D0),
    P(gmem_itemdef_u32_4c, world_item_def, value4c, 0x4C4C4C),
    P(gmem_itemdef_u16_60, world_item_def, value60, 0x6060),
    P(gmem_def_kind, world_skill_def, kind, 63),
    P(gmem_def_kind, world_trait_def, kind, 76),
    P(gmem_def_id, world_skill_def, id, 5491),
    P(gmem_def_id, world_item_def, id, 46762),
    P(gmem_def_id, world_trait_def, id, 1700),
    P(gmem_def_id, world_specialisation_def, id, 48),
    P(gmem_def_id, world_stat_set, id, 161),
    P(gmem_param_value, world_param, value, 1414),
    P(gmem_skilldef_name_id, world_skill_def, name_id, 3434),
    P(gmem_skilldef_is_buff, world_skill_def, is_buff, 1),
    P(gmem_field_u64_60, world_skill_def, detail, 0x6060),
    P(gmem_field_u64_60, world_relations, entries, 0x6061),
    P(gmem_skilldetail_flag, world_skill_detail, flag, 3),
    P(gmem_skilldetail_mode_table, world_skill_detail, mode_table, 0x1200),
    P(gmem_buffdetail_category, world_buff_detail, category, 9),
    P(gmem_buffdetail_class, world_buff_detail, buff_class, 2),
    P(gmem_array_data, world_array_header, data, 0x0808),
    P(gmem_array_count16, world_array_header, count, 5),
    P(gmem_specdef_is_elite, world_specialisation_def, elite, 1),
    P(gmem_specline_active, world_spec_line, active, 1),
    P(gmem_speciesdef_attributes, world_species_def, attr_holder, 0x4848),
    P(gmem_species_mark, world_species_def, mark, 2),
    P(gmem_speciesdef_name_id, world_species_def, name_id, 19400),
    P(gmem_field_u64_50, world_stat_set, effect, 0x5050),
    P(gmem_field_u64_50, world_species_def, float_table, 0x5051),
    P(gmem_relations_default, world_relations, default_attitude, 2),
    P(gmem_relations_count, world_relations, count, 3),
    P(gmem_trait_flag, world_trait_def, flag, 1),
    P(gmem_timing_count, world_skill_data, timing_count, 4),
    P(gmem_timing_list, world_skill_data, timings, 0x3030),
};

TEST_F(GmemTest, ReadersReadTheirWorldFields)
{
    for (const field_row& r : k_fields) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.read(r.make()), r.value);
    }
    // These two do not fit the table, whose cast to an integer would turn 2.5 into 2.
    auto* d = world_new<world_skill_detail>();
    d->value_a = 2.5f;
    d->value_b = -7.25f;
    EXPECT_EQ(gmem_skilldetail_value_a(world_addr(d)), 2.5f);
    EXPECT_EQ(gmem_skilldetail_value_b(world_addr(d)), -7.25f);

    // Address readers give the field's address.
    auto* pl = world_new<world_player>();
    auto* acc = world_new<world_account>();
    auto* mem = world_new<world_member>();
    auto* sq = world_new<world_squad>();
    // Nothing is copied here: the caller gets an address inside the object and has to read the
    // contents through another guarded call.
    EXPECT_EQ(gmem_player_id(world_addr(pl)), world_addr(pl->id));
    EXPECT_EQ(gmem_account_id(world_addr(acc)), world_addr(acc->id));
    EXPECT_EQ(gmem_member_account_name(world_addr(mem)), world_addr(mem->account_name));
    EXPECT_EQ(gmem_squad_markers(world_addr(sq)), world_addr(sq->markers));
}

TEST_F(GmemTest, AddressReadersProbeTheFullWidth)
{
    // An id whose last byte lies on an unreadable page is not handed out.
    uint8_t* pages = (uint8_t*)VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(pages + 4096, 4096, PAGE_NOACCESS, &old));
    // The id lies at 0x78 and is 16 bytes long. Placed like this, it has 15 bytes before the page
    // boundary and the last one behind it, so probing only its first byte would miss the fault.
    uint64_t player = world_addr(pages + 4096 - 0x78 - 15);
    EXPECT_EQ(faults_during([&] { EXPECT_EQ(gmem_player_id(player), 0u); }), 1u);
    // One byte lower the whole id is readable, and its address is given out.
    EXPECT_EQ(gmem_player_id(player - 1), player - 1 + 0x78);
    VirtualFree(pages, 0, MEM_RELEASE);
}

TEST_F(GmemTest, ChainedReadersFollowEveryStep)
{
    auto* holder = world_new<world_mod_holder>();
    // Numbers such as this one only mark the end of a chain: the readers return them and do not
    // follow them, so they need not be real addresses.
    holder->table = 0x7AB1E;
    holder->count = 6;
    auto* params = world_new<world_buff_params>();
    params->mods = world_addr(holder);
    params->list = 0x1157;
    params->count = 4;
    params->table2 = 0x7AB2;
    auto* bd = world_new<world_buff_detail>();
    bd->params = world_addr(params);
    uint64_t d = world_addr(bd);
    // One step: the detail leads to its params, which hold the list, its count and the second
    // table.
    EXPECT_EQ(gmem_buffdetail_params(d), 0x1157u);
    EXPECT_EQ(gmem_buffdetail_param_count(d), 4);
    EXPECT_EQ(gmem_buffdetail_table2(d), 0x7AB2u);
    // Two steps: from the params on to the mods holder, which has a table and a count of its own.
    EXPECT_EQ(gmem_buffdetail_attr_mods(d), 0x7AB1Eu);
    EXPECT_EQ(gmem_buffdetail_attr_mod_count(d), 6u);

    auto* th = world_new<world_table_holder>();
    th->table = 0x7AB3;
    auto* sd = world_new<world_skill_detail>();
    // The skill detail and the infusion below each reach their value through one holder object.
    sd->holder = world_addr(th);
    EXPECT_EQ(gmem_skilldetail_table(world_addr(sd)), 0x7AB3u);

    auto* ih = world_new<world_infusion_holder>();
    ih->stats = 0x57A7;
    auto* inf = world_new<world_infusion>();
    inf->holder = world_addr(ih);
    EXPECT_EQ(gmem_infusion_stats(world_addr(inf)), 0x57A7u);

    // A middle step pointing at an unreadable page ends the chain with 0, one fault.
    params->mods = world_addr(world_noaccess());
    EXPECT_EQ(faults_during([&] { EXPECT_EQ(gmem_buffdetail_attr_mods(d), 0u); }), 1u);
    // A null in the middle is noticed before it is followed, so the result is 0 again but without
    // a fault.
    params->mods = 0;
    EXPECT_EQ(faults_during([&] { EXPECT_EQ(gmem_buffdetail_attr_mod_count(d), 0u); }), 0u);
}

TEST_F(GmemTest, WritersWriteAndTheRecordPointerRoundTrips)
{
    auto* buff = world_new<world_buff>();
    auto* sub = world_new<world_u16_3e>();
    auto* species = world_new<world_species_def>();
    // Writers answer 1 when the value was stored and 0 when it was not.
    EXPECT_EQ(gmem_buff_set_carry(world_addr(buff), 777), 1u);
    EXPECT_EQ(gmem_field_u16_3e_set(world_addr(sub), 1), 1u);
    EXPECT_EQ(gmem_species_set_mark(world_addr(species), 2), 1u);
    EXPECT_EQ(buff->carry, 777u);
    EXPECT_EQ(sub->value3e, 1);
    EXPECT_EQ(species->mark, 2);

    world_agent* a = world_add_agent(5, world_kind_character);
    const uint64_t record = 0x00007FF6A1B2C3D4ull;
    // The setter returns the record itself rather than 1, and 0 on failure.
    EXPECT_EQ(gmem_agent_set_record(world_addr(a), record), record);
    // The pointer is kept as two 32-bit halves. The low half has its top bit set, so joining them
    // with a sign-extended low half would spoil the high one and fail the round trip.
    EXPECT_EQ(a->record_low, 0xA1B2C3D4u);
    EXPECT_EQ(a->record_high, 0x00007FF6u);
    EXPECT_EQ(gmem_agent_get_record(world_addr(a)), record);

    // A write into read-only memory fails without harm.
    uint8_t* ro = (uint8_t*)VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
    EXPECT_EQ(faults_during([&] { EXPECT_EQ(gmem_buff_set_carry(world_addr(ro), 1), 0u); }), 1u);
    VirtualFree(ro, 0, MEM_RELEASE);
}

TEST_F(GmemTest, BuffDurationAndRemainingTime)
{
    // The remaining time is duration - (now - apply): 4000 - (2000 - 1000) = 3000. Once more time
    // has passed than the duration, as with 8000 against 4000, it is 0 and does not wrap. In the
    // last row 0x50 - 0xFFFFFF00 is 0x150 in 32 bits, and 0x200 - 0x150 leaves 0xB0.
    struct row {
        uint32_t duration, apply, now;
        uint16_t active;
        uint32_t count_inactive, expected;
    } rows[] = {
        {0x80000000u, 1000, 5000, 1, 1, 0x7FFFFFFFu},  // infinite whatever its apply time
        {0x7FFFFFFFu, 0, 0xF0000000u, 0, 1, 0x7FFFFFFFu},
        {4000, 1000, 2000, 0, 0, 4000},                // inactive keeps its full time
        {4000, 1000, 2000, 0, 1, 3000},                // unless counted
        {4000, 1000, 2000, 1, 0, 3000},
        {4000, 1000, 5000, 1, 0, 0},                   // ended exactly now
        {4000, 1000, 9000, 1, 0, 0},
        {0x200, 0xFFFFFF00u, 0x50, 1, 0, 0xB0},        // across the clock's wrap
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.duration << " " << r.apply << " " << r.now);
        auto* b = world_new<world_buff>();
        b->duration = r.duration;
        b->apply_time = r.apply;
        b->active = r.active;
        // The clock is passed in as an argument, which is what makes exact results possible here.
        EXPECT_EQ(gmem_buff_remaining_at(world_addr(b), r.count_inactive, r.now), r.expected);
    }
    auto* b = world_new<world_buff>();
    // A duration with the top bit set is cut to 0x7FFFFFFF by the plain reader too, so other code
    // meets just one value for infinite.
    b->duration = 0x80000000u;
    EXPECT_EQ(gmem_buff_duration(world_addr(b)), 0x7FFFFFFFu);
}

// The one-copy readers give what the single-field readers give.
TEST_F(GmemTest, BuffAndBarBlockReadsMatchTheFieldReaders)
{
    // The second duration is above the cut, so both ways of reading have to limit it alike.
    for (uint32_t duration : {4000u, 0x80000000u}) {
        auto* b = world_new<world_buff>();
        b->skill = 740;
        b->carry = 1234;
        b->instance = 77;
        b->source = 0x1122334455667788ull;
        b->duration = duration;
        b->apply_time = 0xFFFFFF00u;
        // A value other than 0 or 1 shows that the field is passed on as it is and not reduced to
        // a yes or no.
        b->active = 3;
        world_buff_set_definition(b, 0x0102030405060708ull);
        uint64_t a = world_addr(b);
        gmem_buff_fields f;
        ASSERT_EQ(gmem_buff_read(a, &f), 1u);
        // The definition is compared through the agent's owner-link reader, because that reads a
        // 64-bit field at the same offset.
        EXPECT_EQ(f.definition, gmem_agent_owner_link(a));
        EXPECT_EQ(f.source, gmem_field_u64_28(a));
        EXPECT_EQ(f.skill_id, gmem_buff_skill_id(a));
        EXPECT_EQ(f.carry, gmem_field_u32_0c(a));
        EXPECT_EQ(f.instance_id, gmem_buff_instance_id(a));
        EXPECT_EQ(f.duration, gmem_buff_duration(a)) << "clamped alike";
        EXPECT_EQ(f.apply_time, gmem_buff_apply_time(a));
        EXPECT_EQ(f.active, gmem_buff_active(a));
        // Two fields are also checked against plain numbers, as both ways of reading could be
        // wrong in the same manner.
        EXPECT_EQ(f.skill_id, 740u);
        EXPECT_EQ(f.active, 3u);
    }

    world_buffbar* bar = world_buffbar_of(world_add_agent(7, world_kind_player));
    world_add_buff(bar, 740, 11, 5000, 100, 0);
    world_add_buff(bar, 741, 12, 5000, 100, 1);
    uint32_t count;
    uint64_t entries;
    ASSERT_EQ(gmem_buffbar_read(world_addr(bar), &count, &entries), 1u);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(entries, gmem_field_u64_28(world_addr(bar)));
    // The bar really holds two buffs. Reading the header does not walk them, so the oversized
    // count does no harm in this test.
    bar->count = gmem_count_limit + 5;
    gmem_buffbar_read(world_addr(bar), &count, &entries);
    EXPECT_EQ(count, gmem_count_limit) << "a count beyond the walk limit is cut";
}

// ---- buff-bar scans ----

struct owner_state {
    uint64_t game_agent;
    int live_checks_left;     // record_live answers true this many times
} s_owner;

// Only the address matters: the two functions below compare it and never look inside, so the cast
// object need not be a real record.
const agent_record* const k_owner_record = (const agent_record*)&s_owner;

const agent_record* find_owner(uint64_t game_agent)
{
    // Gives null for any other agent, which is how a test plays an owner without a live record.
    return game_agent == s_owner.game_agent ? k_owner_record : nullptr;
}

// The counter goes down only when the right record is asked about. Starting from 2 it answers true
// twice and then false, which lets a test end the owner's life in the middle of a scan.
bool owner_live(const agent_record* r) { return r == k_owner_record && s_owner.live_checks_left-- > 0; }
// A simple made-up category: 1122 / 100 is 11 and 740 / 100 is 7.
uint32_t category_of(uint32_t skill) { return skill / 100; }

TEST_F(GmemTest, BuffBarScans)
{
    world_agent* a = world_add_agent(7, world_kind_player);
    world_buffbar* bar = world_buffbar_of(a);
    // The order matters for the results below: an inactive 740, an active 740, the 1122, then
    // another active 740 with key 14.
    world_buff* first740 = world_add_buff(bar, 740, 11, 5000, 100, 0);
    world_buff* active740 = world_add_buff(bar, 740, 12, 5000, 100, 1);
    world_buff* b1122 = world_add_buff(bar, 1122, 13, 5000, 100, 1);
    world_add_buff(bar, 740, 14, 5000, 100, 1);
    uint64_t b = world_addr(bar);

    g_gmem_links.find_live = find_owner;
    g_gmem_links.record_live = owner_live;
    g_gmem_links.skill_category = category_of;
    // A thousand checks are more than these scans can use up, so the owner stays live until a test
    // lowers the number.
    s_owner = {world_addr(a), 1000};

    // Inactive entries count as well, hence 3 and not 2.
    EXPECT_EQ(gmem_buffbar_count_skill(b, 740), 3u);
    // With the last argument 1 the scan skips the inactive first entry; with 0 it stops at that
    // one.
    EXPECT_EQ(gmem_buffbar_find_skill(b, 740, 1), world_addr(active740));
    EXPECT_EQ(gmem_buffbar_find_skill(b, 740, 0), world_addr(first740));
    EXPECT_EQ(gmem_buffbar_find_key(b, 13), world_addr(b1122));
    EXPECT_EQ(gmem_buffbar_find_category(b, 11), world_addr(b1122));
    EXPECT_EQ(gmem_buffbar_find_skill(b, 999, 0), 0u);
    // Six scans made six calls: the owner is looked up once per scan, while its liveness is
    // checked again for each entry.
    EXPECT_EQ(g_world.fn[WORLD_FN_OWNER_AGENT].calls.load(), 6u);

    // The owner stops being live after two entries: the scan ends with what it had.
    s_owner.live_checks_left = 2;
    // Two checks let the scan see two entries, both 740. The third 740 is the fourth entry and is
    // not reached, nor is key 14 below.
    EXPECT_EQ(gmem_buffbar_count_skill(b, 740), 2u);
    s_owner.live_checks_left = 2;
    EXPECT_EQ(gmem_buffbar_find_key(b, 14), 0u);

    // No live record for the owner: nothing is found.
    s_owner = {0, 1000};
    EXPECT_EQ(gmem_buffbar_find_key(b, 11), 0u);

    // A bar whose entry array turns unreadable ends the scan with "none".
    s_owner = {world_addr(a), 1000};
    bar->entries = world_addr(world_noaccess());
    // The owner is live and the count is still 4, so the fault comes from the entries. It ends the
    // scan at once instead of repeating for each entry.
    EXPECT_EQ(faults_during([&] { EXPECT_EQ(gmem_buffbar_find_key(b, 11), 0u); }), 1u);
}

TEST_F(GmemTest, ItemSubtypeStackLimitAndStatLists)
{
    const uint32_t kinds[4] = {100, 101, 102, 103};
    auto* details = world_new<world_item_details>();
    details->sub0c = 3;
    details->sub8 = 5;
    details->sub20 = 7;
    auto* def = world_new<world_item_def>();
    def->details = world_addr(details);
    // The place of the item's kind in the kinds list selects the field: first sub0c, second sub8,
    // third sub20. The fourth has no field and gives a fixed 160, and a kind outside the list
    // gives the fallback 24.
    struct { uint16_t kind; uint32_t expected; } subtype_rows[] = {{100, 3}, {101, 5}, {102, 7}, {103, 160}, {104, 24}};
    EXPECT_EQ(gmem_itemdef_subtype(world_addr(def)), 24u);   // kinds not known yet
    g_gmem_links.item_kinds = kinds;
    for (auto r : subtype_rows) {
        def->item_kind = r.kind;
        EXPECT_EQ(gmem_itemdef_subtype(world_addr(def)), r.expected) << r.kind;
    }
    // A known kind is of no use without details, so the fallback applies again.
    def->details = 0;
    def->item_kind = 100;
    EXPECT_EQ(gmem_itemdef_subtype(world_addr(def)), 24u);

    const uint32_t stacking[5] = {21, 22, 23, 24, 25};   // skills 1122, 725, 718, 740, 38134
    g_gmem_links.stacking_kinds = stacking;
    auto* bd = world_new<world_buff_detail>();
    // Columns are own limit, stacking kind, flag and result. An own limit above 0 wins. If it is
    // 0, flag 0 returns it unchanged, while flag 1 chooses by kind: 21 and 24 give 25, 22 and 23
    // give 9, 25 gives 1, and an unlisted kind such as 99 gives 999.
    struct { uint32_t own, kind, flag, expected; } limit_rows[] = {
        {5, 25, 1, 5}, {0, 25, 0, 0}, {0, 25, 1, 1}, {0, 24, 1, 25}, {0, 21, 1, 25},
        {0, 22, 1, 9}, {0, 23, 1, 9}, {0, 99, 1, 999},
    };
    for (auto r : limit_rows) {
        bd->stack_limit = r.own;
        bd->stacking = r.kind;
        EXPECT_EQ(gmem_buffdetail_stack_limit(world_addr(bd), r.flag), r.expected) << r.own << " " << r.kind;
    }

    auto* stat = world_new<world_stat_set>();
    stat->list = 0x30;
    stat->count = 4;
    stat->wvw_list = 0x40;
    stat->wvw_count = 2;
    uint64_t s = world_addr(stat);
    EXPECT_EQ(gmem_statdef_attr_count(s), 4u);   // outside World versus World: always the default
    EXPECT_EQ(gmem_statdef_attrs(s), 0x30u);
    uint16_t wvw = 1;
    // The link points to the flag itself, so a map change would be seen at the next read. List and
    // count have to switch together, or one list would be walked with the length of the other.
    g_gmem_links.map_is_wvw = &wvw;
    EXPECT_EQ(gmem_statdef_attr_count(s), 2u);
    EXPECT_EQ(gmem_statdef_attrs(s), 0x40u);
    stat->wvw_count = 0;
    EXPECT_EQ(gmem_statdef_attr_count(s), 4u);   // empty World versus World list: the default
}

TEST_F(GmemTest, TeamAttitudeTraitEffectAndSubgroup)
{
    auto* ours = world_new<world_team_def>();
    auto* t1 = world_new<world_team_def>();
    auto* t2 = world_new<world_team_def>();
    t1->team_id = 9;
    t2->team_id = 12;
    auto* entries = static_cast<world_relation_entry*>(world_alloc(3 * sizeof(world_relation_entry)));
    entries[0] = {1, {}, 0};                 // null team: skipped
    entries[1] = {2, {}, world_addr(t1)};
    entries[2] = {0, {}, world_addr(t2)};
    auto* rel = world_new<world_relations>();
    rel->default_attitude = 3;
    rel->entries = world_addr(entries);
    rel->count = 3;
    ours->relations = world_addr(rel);
    // An attitude of 0 is a real answer, found in the last entry. That is why a failed read gives
    // 4 and a team without an entry gives the relations' own default, here 3.
    EXPECT_EQ(gmem_team_attitude(world_addr(ours), 12), 0u);
    EXPECT_EQ(gmem_team_attitude(world_addr(ours), 9), 2u);
    // Team id 0 must not match the entry whose team is null, so this gives the default as well.
    EXPECT_EQ(gmem_team_attitude(world_addr(ours), 0), 3u);
    EXPECT_EQ(gmem_team_attitude(world_addr(ours), 77), 3u);

    auto* skill = world_new<world_skill_def>();
    // The trait does not point to the skill directly but to a cell that holds the skill's address,
    // so the reader follows two pointers.
    uint64_t* linked = static_cast<uint64_t*>(world_alloc(8));
    *linked = world_addr(skill);
    auto* trait = world_new<world_trait_def>();
    trait->linked = world_addr(linked);
    EXPECT_EQ(gmem_trait_effect_def(world_addr(trait)), world_addr(skill));
    // With the flag set the linked field is not followed, even though it is still filled.
    trait->flag = 1;
    EXPECT_EQ(gmem_trait_effect_def(world_addr(trait)), 0u);

    uint8_t a[16] = {0xA1}, b[16] = {0xB2}, c[16] = {0xC3};
    world_squad_add(a, 0);
    world_squad_add(b, 4);
    uint64_t squad = world_addr(world_squad_get());
    auto* account = world_new<world_account>();   // the key may be game memory
    memcpy(account->id, b, 16);
    // Stored subgroups start at 0 and results at 1: 0 becomes 1 and 4 becomes 5. That leaves 0
    // free to mean that the key is not in the squad.
    EXPECT_EQ(gmem_squad_subgroup(squad, world_addr(a)), 1u);
    EXPECT_EQ(gmem_squad_subgroup(squad, gmem_account_id(world_addr(account))), 5u);
    EXPECT_EQ(gmem_squad_subgroup(squad, world_addr(c)), 0u);
    // Member entries are 28 bytes apart, so the second one starts at 28.
    EXPECT_EQ(gmem_squad_member_entry(squad, world_addr(b)),
              world_squad_get()->members + 28);
}

TEST_F(GmemTest, WideCopyStopsAtTheEndOfTheStringAndItsBound)
{
    uint8_t* pages = (uint8_t*)VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(pages + 4096, 4096, PAGE_NOACCESS, &old));
    // "Name" with its terminator as the last bytes before the unreadable page.
    wchar_t* s = (wchar_t*)(pages + 4096 - 10);
    memcpy(s, L"Name", 10);
    wchar_t out[64];
    // No fault is allowed here, so the copy may not read ahead in larger blocks once it has met
    // the terminator.
    EXPECT_EQ(faults_during([&] { EXPECT_EQ(gmem_copy_wide(world_addr(s), out, 64), 4u); }), 0u);
    EXPECT_STREQ(out, L"Name");
    // The bound includes the terminator: room for 3 leaves two characters, and the cut text is
    // still terminated.
    EXPECT_EQ(gmem_copy_wide(world_addr(s), out, 3), 2u);
    EXPECT_STREQ(out, L"Na");
    // Without a terminator before the page ends the read fails: nothing is handed out.
    s[4] = L'x';
    EXPECT_EQ(faults_during([&] { EXPECT_EQ(gmem_copy_wide(world_addr(s), out, 64), 0u); }), 1u);
    // The buffer held a shortened name from the call before, so a failed copy has to empty it and
    // not leave old or partial text behind.
    EXPECT_STREQ(out, L"");
    VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace
