/*
 * Adds up the attributes an agent gets from its equipment and traits, records its item types,
 * traits and elite value, and sums definition ids into signatures that change when the build does.
 * The functions named in build_install are called through g_sim_links. Slot factors must be read
 * before equipment, which scales each item's stats by its cached factor. Stat pairs, formula
 * entries and conversions all add to agent->base_attributes and nothing here clears it, so the
 * caller prepares the array first. Conversions work on the totals so far, so equipment has to be
 * applied before traits for them to count it.
 */
#include "combat/build.h"

#include <math.h>
#include <string.h>

#include "base/heap.h"
#include "combat/agent.h"
#include "combat/context.h"
#include "combat/sim.h"
#include "combat/skills.h"
#include "game/game_addr.h"
#include "game/gcall.h"
#include "game/gmem.h"

// The formula step sits behind a pointer so that it can be replaced; apply_formulas does nothing
// while it is null.
build_links g_build_links = {formula_apply};

// A slot's position here is also its index in agent->build_cache, and the ENTRY_ values and
// armor_listed are such indexes: entry 5 is offset 392 and entry 13 is 544. Reordering or
// inserting a slot means changing them all.
const uint32_t build_slot_offsets[build_slot_count] = {
    352, 360, 368, 376, 384, 392, 400, 408,   // armour
    504, 512, 520, 528, 536,                  // trinkets
    544, 552,                                 // weapons of sets 0 and 1
    584, 592, 600, 608,                       // weapons of sets 4 and 5
};

namespace {

// Build cache entries of the slots the steps name.
enum : uint32_t {
    ENTRY_HEAD_A = 0, ENTRY_360 = 1, ENTRY_HEAD_B = 5,
    ENTRY_SET0 = 13, ENTRY_SET1 = 14, ENTRY_584 = 15, ENTRY_592 = 16, ENTRY_600 = 17, ENTRY_608 = 18,
};

// Entries 0, 1 and 5 are left out because build_read_equipment handles them on their own.
constexpr uint32_t armor_listed[5] = {2, 3, 4, 6, 7};            // 368, 376, 384, 400, 408
constexpr uint32_t other_slots[3] = {624, 632, 640};
constexpr uint32_t item_subtype_none = 24;
constexpr uint32_t modifier_conversion = 17;

// Player build object and specialisation parts.
constexpr uint32_t player_build_mark = 32;
constexpr uint32_t player_build_specs = 88;
constexpr uint32_t player_build_traits = 120;
// Upgrade set: bonus count and the bonus effects.
constexpr uint32_t set_bonus_count = 56;
// Bonus k lies at 64 + 16k, so the third one (k = 2) is at 96.
constexpr uint32_t set_bonus_first = 64;
constexpr uint32_t set_bonus_step = 16;
// Attribute-modifier entry and its conversion data.
constexpr uint32_t mod_data = 64, mod_kind = 72, mod_mask = 96;
constexpr uint32_t conv_source = 8, conv_target = 56, conv_percent = 104;

uint64_t item_at(uint64_t build, uint32_t offset) { return gmem_u64(build, offset, 0); }
uint64_t slot_item(uint64_t build, uint32_t entry) { return item_at(build, build_slot_offsets[entry]); }
uint32_t def_id_of_item(uint64_t item) { return gmem_def_id(gmem_item_def(item)); }
uint32_t subtype_of(uint64_t item) { return gmem_itemdef_subtype(gmem_item_def(item)); }
bool two_handed_at(uint64_t build, uint32_t entry) { return item_subtype_two_handed(subtype_of(slot_item(build, entry))); }

// Attribute codes count from 1 and index the array as code - 1. Code 0, which is also the default
// of a failed read, is refused and so cannot index before the array.
bool code_ok(uint32_t code) { return code >= 1 && code <= agent_attribute_count; }

void apply_formulas(float* array, skill_record* r, agent_record* agent)
{
    if (g_build_links.formula_apply) g_build_links.formula_apply(array, r, agent, 0);
}

uint64_t spec_at(uint64_t p, uint32_t s) { return gmem_u64(p, player_build_specs + 8 * s, 0); }
uint64_t chosen_trait(uint64_t p, uint32_t s, uint32_t c) { return gmem_u64(p, player_build_traits + 24 * s + 8 * c, 0); }

}  // namespace

uint32_t item_subtype_two_handed(uint32_t t)
{
    switch (t) {
    case 1: case 2: case 3: case 6: case 9: case 10: case 12: case 19: case 20: case 21:
        return 1;
    default:
        return 0;
    }
}

void build_apply_stat_selection(float* array, float factor, uint64_t selection)
{
    if (!array) return;
    uint64_t pairs = gmem_statdef_attrs(selection);
    uint32_t count = pairs ? gmem_statdef_attr_count(selection) : 0;
    // The count comes from game memory, so it is capped to keep a bad value from running the loop
    // for long.
    if (count > gmem_count_limit) count = gmem_count_limit;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t pair = gmem_addr(pairs, 8ull * i, 8);
        if (!pair) break;
        uint32_t code = gmem_u32(pair, 0, 0);
        // Each pair is rounded before it is added, so two items worth 10.4 give 20 and not 21.
        // With factor 0 the pairs add nothing and only the formula entries below count.
        if (code_ok(code)) array[code - 1] += roundf(factor * gmem_f32(pair, 4, 0.0f));
    }
    // Runs even when the selection has no pairs, and passes the context's sentinel agent, not the
    // wearer. Set bonuses in build_apply_upgrade pass the wearer.
    apply_formulas(array, skill_record_at(combat_ctx(), gmem_def_id(gmem_field_u64_50(selection))), combat_ctx()->sentinel);
}

void build_apply_infusions(float* array, uint64_t infusions, uint16_t count)
{
    if (!array || !count) return;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t entry = gmem_u64(infusions, 8ull * i, 0);
        // Factor 0 means an infusion contributes through its formula entries alone. An empty
        // infusion slot reads as 0 and is skipped.
        if (entry) build_apply_stat_selection(array, 0.0f, gmem_infusion_stats(entry));
    }
}

void build_apply_upgrade(float* array, uint64_t* list, uint64_t upgrade, agent_record* agent)
{
    if (!upgrade || !array) return;
    uint64_t set = gmem_field_u64_a8(upgrade);
    // A null list means the piece gives no set bonus; its own stats still apply below.
    if (set && list) {
        uint32_t pieces = 0;
        for (uint32_t i = 0; i < 6; i++) {
            if (list[i] != set) continue;
            pieces++;
            // Clearing the matches makes the first piece of a set settle the bonus for all. With
            // four pieces of one set in the list, the first call counts 4 and the later three
            // count 0.
            list[i] = 0;
        }
        uint32_t bonuses = gmem_u16(set, set_bonus_count, 0);
        // The bonuses reached are the smaller of what the set offers and what is worn: 6 offered
        // and 4 worn apply bonuses 3, 2, 1, 0 in that order. The countdown also copes with m being
        // 0.
        uint32_t m = bonuses < pieces ? bonuses : pieces;
        for (uint32_t k = m; k-- > 0;) {
            uint64_t effect = gmem_u64(set, set_bonus_first + set_bonus_step * k, 0);
            apply_formulas(array, skill_record_at(combat_ctx(), gmem_def_id(effect)), agent);
        }
    }
    build_apply_stat_selection(array, 0.0f, gmem_field_u64_b8(upgrade));
}

void build_apply_armor_item(uint64_t, uint64_t item, float factor, uint64_t* list, agent_record* agent)
{
    float* array = agent->base_attributes;
    build_apply_stat_selection(array, factor, gmem_armor_stats(item));
    build_apply_infusions(array, gmem_armor_infusions(item), gmem_armor_infusion_count(item));
    build_apply_upgrade(array, list, gmem_armor_upgrade(item), agent);
}

void build_apply_weapon(uint64_t, uint64_t item, float factor, agent_record* agent)
{
    float* array = agent->base_attributes;
    build_apply_stat_selection(array, factor, gmem_field_u64_a8(item));
    build_apply_infusions(array, gmem_field_u64_b8(item), gmem_weapon_infusion_count(item));
    // No list is passed, so weapon upgrades never count towards a set bonus.
    build_apply_upgrade(array, nullptr, gmem_weapon_upgrade1(item), agent);
    uint32_t subtype = subtype_of(item);
    // The second upgrade counts only on a two-handed weapon.
    if (item_subtype_two_handed(subtype)) build_apply_upgrade(array, nullptr, gmem_weapon_upgrade2(item), agent);
    // The bound keeps the index below 24. The flag marks presence and is no count, so two weapons
    // of one subtype leave the same mark as one.
    if (subtype < item_subtype_none) agent->item_type_flags[subtype] = 1;
}

void build_read_slot_factors(uint64_t build, agent_record* agent)
{
    // Every entry is written, with 0 when there is no build, so no factor of an earlier build
    // survives.
    for (uint32_t i = 0; i < build_slot_count; i++)
        agent->build_cache[i] = build ? gcall_itemdef_value(gmem_item_def(slot_item(build, i))) : 0.0f;
}

void build_read_equipment(uint64_t build, agent_record* agent)
{
    uint32_t set = agent->build_part;
    bool mode1 = agent_char_word(agent) == 1;
    // Cleared before any weapon is applied, so the flags describe only the weapons applied by this
    // call.
    memset(agent->item_type_flags, 0, sizeof agent->item_type_flags);
    const float* cache = agent->build_cache;

    // Armour: one of the two mode slots counts, and the piece at 360 never counts
    // towards a set bonus.
    uint32_t head = mode1 ? ENTRY_HEAD_A : ENTRY_HEAD_B;
    // The list must be complete before the first piece is applied, because that piece counts and
    // clears all the members of its set.
    uint64_t list[6];
    list[0] = gmem_field_u64_a8(gmem_armor_upgrade(slot_item(build, head)));
    for (uint32_t i = 0; i < 5; i++) list[1 + i] = gmem_field_u64_a8(gmem_armor_upgrade(slot_item(build, armor_listed[i])));
    build_apply_armor_item(build, slot_item(build, head), cache[head], list, agent);
    build_apply_armor_item(build, slot_item(build, ENTRY_360), cache[ENTRY_360], nullptr, agent);
    for (uint32_t e : armor_listed) build_apply_armor_item(build, slot_item(build, e), cache[e], list, agent);
    // Entries 8 to 12 are the trinkets; like the piece at 360 they get no list, so their upgrades
    // give stats only.
    for (uint32_t e = 8; e <= 12; e++) build_apply_armor_item(build, slot_item(build, e), cache[e], nullptr, agent);

    auto weapon = [&](uint32_t e) { build_apply_weapon(build, slot_item(build, e), cache[e], agent); };
    // In mode 1 a single weapon slot counts, chosen by set 0 or 1; otherwise sets 4 and 5 have two
    // hands each.
    if (mode1) {
        if (set == 0) weapon(ENTRY_SET0);
        if (set == 1) weapon(ENTRY_SET1);
    } else if (set == 4) {
        weapon(ENTRY_584);
        weapon(ENTRY_592);
    } else if (set == 5) {
        weapon(ENTRY_600);
        weapon(ENTRY_608);
    }
    // A hand the current set leaves empty is filled by the other set's weapon.
    auto empty = [&](uint32_t e) { return slot_item(build, e) == 0; };
    auto two = [&](uint32_t e) { return two_handed_at(build, e); };
    // With set 4 active, a one-handed weapon at 584, nothing at 592 and a one-handed weapon at
    // 600, the weapon at 608 fills the second hand. A two-handed weapon at 584 needs both hands,
    // so nothing is borrowed. The next three lines apply the same idea to the other hands.
    if (set == 4 && empty(ENTRY_592) && !two(ENTRY_600) && !two(ENTRY_584)) weapon(ENTRY_608);
    if (set == 4 && empty(ENTRY_584) && !two(ENTRY_600) && !two(ENTRY_592)) weapon(ENTRY_600);
    if (set == 5 && empty(ENTRY_608) && !two(ENTRY_584) && !two(ENTRY_600)) weapon(ENTRY_592);
    if (set == 5 && empty(ENTRY_600) && !two(ENTRY_584) && !two(ENTRY_608)) weapon(ENTRY_584);
}

void build_apply_conversions(float* array, uint64_t table, uint32_t count, const float* source)
{
    uint32_t stride = (uint32_t)(g_game_addr.skill_byte & 0xFF);
    // A zero stride means the entry size is unknown; going on would read the same entry count
    // times and add its conversion each time.
    if (!stride || !array || !source || !table) return;
    if (count > gmem_count_limit) count = gmem_count_limit;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t entry = table + (uint64_t)i * stride;
        if (gmem_u32(entry, mod_kind, 0) != modifier_conversion) continue;
        uint64_t data = gmem_u64(entry, mod_data, 0);
        if (!data) continue;
        uint32_t s = gmem_u32(data, conv_source, 0);
        uint32_t t = gmem_u32(data, conv_target, 0);
        // Both codes index arrays, so both are checked; a failed read gives 0 and drops the entry.
        if (!code_ok(s) || !code_ok(t)) continue;
        if (!formula_mode_mask_met(combat_ctx(), gmem_u32(entry, mod_mask, 0))) continue;
        // At 10 percent, a source of 1234 adds 123. The source is read anew for each entry, so
        // when it is the same array as the target, as for traits, a later conversion also sees
        // what earlier ones added.
        array[t - 1] += roundf(gmem_f32(data, conv_percent, 0.0f) / 100.0f * source[s - 1]);
    }
}

void build_apply_trait(uint64_t p, float* array, uint64_t trait, agent_record* agent, uint8_t pass)
{
    if (!p || !array) return;
    combat_context* c = combat_ctx();
    uint32_t id = gmem_def_id(trait);
    // An empty or unreadable choice reads as id 0: it is no trait and must not mark
    // trait 0 as chosen.
    if (!id || id >= c->trait_count) return;
    // Both passes of build_read_traits come through here and set the same bit, which leaves the
    // set unchanged the second time.
    agent_traitset_set(agent, id, 1);
    uint64_t effect = gmem_trait_effect_def(trait);
    if (!effect) return;
    uint32_t effect_id = gmem_def_id(effect);
    skill_record* r = skill_record_at(c, effect_id);
    // Only the effect's own record is marked: an id beyond the table reads entry 0,
    // whose buffs must still count.
    if (effect_id && r->id == effect_id) r->visit_skip = 1;
    // Bit 0 of pass selects the formula entries and bit 1 the conversions. A pass with both bits
    // set would run the formulas first, the reverse of the order build_read_traits uses.
    if (pass & 1) apply_formulas(array, r, agent);
    if (pass & 2) {
        uint64_t detail = gmem_field_u64_60(effect);
        if (detail && !gmem_trait_flag(trait))
            build_apply_conversions(array, gmem_buffdetail_attr_mods(detail),
                                    gmem_buffdetail_attr_mod_count(detail), agent->base_attributes);
    }
}

int32_t build_read_traits(uint64_t p, agent_record* agent)
{
    if (!p || !agent->trait_bits) return 0;
    // The set's own size: the context's count may have changed since it was made.
    memset(agent->trait_bits, 0, agent->trait_bits_size / 8 + 1);
    uint64_t specs[3] = {spec_at(p, 0), spec_at(p, 1), spec_at(p, 2)};
    // Conversions first, then the formula entries, over the same traits in the same
    // order; a conversion sees every addition made before it.
    static const uint8_t passes[2] = {2, 1};
    for (uint8_t pass : passes) {
        // Choice is the outer loop: the first choice of all three lines comes before any second
        // choice. The order affects the result, since conversions build on each other.
        for (uint32_t choice = 0; choice < 3; choice++)
            for (uint32_t s = 0; s < 3; s++)
                build_apply_trait(p, agent->base_attributes, chosen_trait(p, s, choice), agent, pass);
        for (uint32_t s = 0; s < 3; s++) {
            uint64_t list = gmem_field_u64_68(specs[s]);
            uint32_t n = gmem_specline_active(specs[s]);
            if (n > gmem_count_limit) n = gmem_count_limit;
            // Walks the line's own list from last to first; with n of 0 the body never runs.
            for (uint32_t i = n; i-- > 0;)
                build_apply_trait(p, agent->base_attributes, gmem_u64(list, 8ull * i, 0), agent, pass);
        }
    }
    // Only the third line can make the agent elite; any other definition there gives 0.
    uint16_t elite = gmem_specdef_is_elite(specs[2]) ? (uint16_t)gmem_def_id(specs[2]) : 0;

    if (!agent->squad_member && agent->name) {
        uint64_t handle = gcall_text_get_with_arg(agent->profession, specs[2]);
        name_request* req = handle ? combat_agent_name_request(agent->name, NAME_KIND_TEXT, agent_name_bytes, agent)
                                   : nullptr;
        // A request is freed here only when the decode is refused. Once accepted it is left to
        // combat_on_name_resolved and must not be used again here.
        if (req && !gcall_text_decode(handle, combat_on_name_resolved, req)) heap_free(req);
    }
    agent->elite = elite;
    // The statistics keep the first non-zero elite value, while agent->elite follows each new
    // read.
    if (!agent->stats.elite) agent->stats.elite = elite;
    return 0;
}

// A 32-bit sum that may wrap, so it serves only to be compared for equality. Position plays no
// part: items 100 and 200 add 300 whichever slot holds which. It also covers 624, 632 and 640,
// which build_read_equipment does not apply.
uint64_t build_equipment_signature(uint64_t build)
{
    if (!build) return 0;
    uint32_t sum = 0;
    static const uint32_t with_upgrade[7] = {352, 368, 376, 384, 392, 400, 408};
    static const uint32_t item_only[9] = {360, 504, 512, 520, 528, 536, 624, 632, 640};
    static const uint32_t weapons[6] = {544, 552, 584, 592, 600, 608};
    for (uint32_t off : with_upgrade) {
        uint64_t item = item_at(build, off);
        sum += def_id_of_item(item) + def_id_of_item(gmem_armor_upgrade(item));
    }
    for (uint32_t off : item_only) sum += def_id_of_item(item_at(build, off));
    // All six weapon slots are summed whatever set is active, so swapping sets alone leaves the
    // signature as it was.
    for (uint32_t off : weapons) {
        uint64_t item = item_at(build, off);
        sum += def_id_of_item(item) + def_id_of_item(gmem_weapon_upgrade1(item)) +
               def_id_of_item(gmem_weapon_upgrade2(item));
    }
    return sum;
}

uint64_t build_trait_signature(uint64_t p, agent_record* agent)
{
    // Gives 0 under the same condition that makes build_read_traits do nothing.
    if (!p || !agent->trait_bits) return 0;
    uint32_t sum = 0;
    for (uint32_t s = 0; s < 3; s++) {
        sum += gmem_def_id(spec_at(p, s));
        for (uint32_t c = 0; c < 3; c++) sum += gmem_def_id(chosen_trait(p, s, c));
    }
    // Only whether the mark is set counts, not its value, which adds 1 to the sum of the ids.
    if (gmem_u64(p, player_build_mark, 0)) sum += 1;
    return sum;
}

uint64_t build_find_keyed_entry(uint64_t squad, uint64_t key)
{
    return gmem_squad_member_entry(squad, key);
}

void build_install()
{
    g_sim_links.build_read_slot_factors = build_read_slot_factors;
    g_sim_links.build_read_equipment = build_read_equipment;
    g_sim_links.build_read_traits = build_read_traits;
    g_sim_links.build_equipment_signature = build_equipment_signature;
    g_sim_links.build_trait_signature = build_trait_signature;
}
