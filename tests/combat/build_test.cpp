/*
 * Lays out a player's equipment and traits as linked game-world objects, runs the build readers on
 * them, and compares the attributes, formula calls, type flags and trait bits that come out.
 * BuildTest supplies the agent and the item factories; TraitTest derives from it and adds three
 * specialisations with chosen and listed traits. Pointers between the objects are stored as 64-bit
 * addresses, so the factories convert each with world_addr. Attributes and recorded formula calls
 * carry over from one read to the next, so a test that reads twice clears what it compares. Slot
 * factors must be in build_cache before build_read_equipment runs, either from
 * build_read_slot_factors or written by hand.
 */
#include <string.h>

#include <algorithm>
#include <set>

#include "combat/build.h"
#include "combat/sim.h"
#include "tests/combat/skill_table.h"
#include "tests/world/visitor.h"

namespace {

// SetUp puts this in g_combat.item_kinds[0] and item_def() stamps it on definitions with a
// sub-type; the two must agree for the sub-type to be recognised.
constexpr uint16_t item_kind = 5000;   // the first item kind: sub-type at details + 0x0C
// These two values must stay on opposite sides of item_subtype_two_handed(), whose full list is in
// TwoHandedSubtypes: 1 is in it, 5 is not.
constexpr uint16_t one_handed = 5;
constexpr uint16_t two_handed = 1;

class BuildTest : public SkillTableTest {
protected:
    // The links are global and outlive the fixture, so the values found at the start are kept here
    // for TearDown to put back.
    build_links saved_ = {};
    world_agent* game_ = nullptr;
    agent_record* agent_ = nullptr;
    world_build* build_ = nullptr;

    // The order matters: add() fills game_, which both world_build_of() and set_mode() then need.
    void SetUp() override
    {
        SkillTableTest::SetUp();
        saved_ = g_build_links;
        // Formulas that the readers apply through this link are recorded in formula_calls()
        // instead of being evaluated, so tests can check ids, agent and order.
        g_build_links = {record_formula};
        g_combat.item_kinds[0] = item_kind;
        agent_ = add(10, agent_kind_player, &game_);
        build_ = world_build_of(game_);
        set_mode(1);
        posted_capture::reset();
    }

    void TearDown() override
    {
        g_build_links = saved_;
        SkillTableTest::TearDown();
    }

    // The word sits in the game's character, not in agent_, and may be changed between two reads.
    // With 1 the equipment reader takes weapons from weapons01 and counts armor[0] towards sets;
    // with 3 it takes weapons45 and counts armor[5] instead.
    void set_mode(uint16_t word) { world_character_of(game_)->word = word; }
    uint64_t build() const { return world_addr(build_); }
    // Attribute codes start at 1 while this array starts at 0: code n is found at base()[n - 1].
    float* base() const { return agent_->base_attributes; }

    // ---- world objects ----
    static world_skill_def* effect(uint32_t id) { return id ? world_skill_def_add(id) : nullptr; }

    // Makes a selection of {attribute code, value} pairs with an optional linked effect. The spare
    // entry keeps the allocation from being empty when there are no pairs, as in upgrade(), and
    // count leaves it out.
    static world_stat_set* stats(std::initializer_list<world_stat_pair> pairs, uint32_t effect_id = 0)
    {
        auto* s = world_new<world_stat_set>();
        auto* list = (world_stat_pair*)world_alloc(sizeof(world_stat_pair) * (pairs.size() + 1));
        std::copy(pairs.begin(), pairs.end(), list);
        s->list = world_addr(list);
        s->count = (uint32_t)pairs.size();
        s->effect = world_addr(effect(effect_id));
        return s;
    }

    // Without a sub-type neither the kind nor the details are filled in, so the definition carries
    // an id for the signature and nothing else.
    static world_item_def* item_def(uint32_t id, uint16_t subtype = 0)
    {
        auto* d = world_new<world_item_def>();
        d->id = id;
        if (subtype) {
            auto* details = world_new<world_item_details>();
            details->sub0c = subtype;
            d->item_kind = item_kind;
            d->details = world_addr(details);
        }
        return d;
    }

    // The position of a bonus is its threshold: bonuses[k] belongs to k + 1 worn pieces, so the
    // order of bonus_ids matters.
    static world_upgrade_set* upgrade_set(std::initializer_list<uint32_t> bonus_ids)
    {
        auto* s = world_new<world_upgrade_set>();
        uint16_t k = 0;
        for (uint32_t id : bonus_ids) s->bonuses[k++].effect = world_addr(effect(id));
        s->bonus_count = k;
        return s;
    }

    // An upgrade can act in two separate ways: through the bonuses of its set, which depend on how
    // many pieces are worn, and through its own effect, held in a selection without pairs so that
    // it adds no attributes.
    static world_upgrade_item* upgrade(world_upgrade_set* set, uint32_t own_effect = 0, uint32_t def_id = 0)
    {
        auto* u = world_new<world_upgrade_item>();
        u->set = world_addr(set);
        u->stats = own_effect ? world_addr(stats({}, own_effect)) : 0;
        u->def = def_id ? world_addr(item_def(def_id)) : 0;
        return u;
    }

    // Serves the trinket and other slots as well as armour.
    static world_armor_item* armor(world_upgrade_item* up = nullptr, world_stat_set* s = nullptr, uint32_t def_id = 0)
    {
        auto* a = world_new<world_armor_item>();
        a->upgrade = world_addr(up);
        a->stats = world_addr(s);
        a->def = def_id ? world_addr(item_def(def_id)) : 0;
        return a;
    }

    static world_weapon_item* weapon(uint16_t subtype, world_stat_set* s = nullptr, world_upgrade_item* up1 = nullptr,
                                     world_upgrade_item* up2 = nullptr, uint32_t def_id = 0)
    {
        auto* w = world_new<world_weapon_item>();
        // The condition groups as (subtype || def_id), so a weapon with just a sub-type gets a
        // definition of id 0, and one with neither has no definition at all.
        w->def = subtype || def_id ? world_addr(item_def(def_id, subtype)) : 0;
        w->stats = world_addr(s);
        w->upgrade1 = world_addr(up1);
        w->upgrade2 = world_addr(up2);
        return w;
    }

    // Formula calls other than the linked effects of id 0 (selections without one).
    static std::vector<uint32_t> effects_applied()
    {
        std::vector<uint32_t> ids;
        // Call order is kept, because the tests also check the sequence in which effects apply.
        for (const formula_call& c : formula_calls())
            if (c.skill) ids.push_back(c.skill);
        return ids;
    }
};

TEST_F(BuildTest, StatSelectionsRoundEachPairAndApplyTheirLinkedEffect)
{
    float a[agent_attribute_count] = {};
    // Code 0 would map to index -1, so the reader has to drop it before indexing. The other values
    // round as 2.5 to 3, -2.5 to -3 and 1.4 to 1.
    world_stat_set* s = stats({{1, 2.5f}, {2, -2.5f}, {0, 9.0f}, {23, 9.0f}, {3, 1.4f}}, 77);
    build_apply_stat_selection(a, 1.0f, world_addr(s));
    EXPECT_EQ(a[0], 3.0f) << "halves away from zero";
    EXPECT_EQ(a[1], -3.0f);
    EXPECT_EQ(a[2], 1.0f);
    for (uint32_t i = 3; i < agent_attribute_count; i++) EXPECT_EQ(a[i], 0.0f) << "codes 0 and 23 add nothing";
    // Five pairs but one call: the effect belongs to the selection, not to its pairs. The function
    // receives no agent, hence the sentinel.
    ASSERT_EQ(formula_calls().size(), 1u);
    EXPECT_EQ(formula_calls()[0].skill, 77u);
    EXPECT_EQ(formula_calls()[0].agent, sentinel());
    EXPECT_EQ(formula_calls()[0].selector, 0u);

    // Infusions: their pairs add nothing, their effects apply; null entries are skipped.
    formula_calls().clear();
    auto* inf = world_new<world_infusion>();
    auto* holder = world_new<world_infusion_holder>();
    holder->stats = world_addr(stats({{1, 100.0f}}, 88));
    inf->holder = world_addr(holder);
    // Entry 1 is not written and serves as the null entry. The same infusion stands in entries 0
    // and 2 and its effect is expected twice, so duplicates must not be merged.
    auto* list = (uint64_t*)world_alloc(3 * sizeof(uint64_t));
    list[0] = world_addr(inf);
    list[2] = world_addr(inf);
    build_apply_infusions(a, world_addr(list), 3);
    EXPECT_EQ(a[0], 3.0f);
    EXPECT_EQ(formula_skills(), (std::vector<uint32_t>{88, 88}));

    // Through the equipment: the slot's item value is its factor.
    formula_calls().clear();
    auto* item = armor(nullptr, stats({{1, 1.25f}}));
    world_item_def* def = item_def(1);
    // The factor multiplies before rounding: 2 x 1.25 = 2.5 gives 3, whereas rounding 1.25 first
    // would give 2.
    def->value60 = 2;
    item->def = world_addr(def);
    build_->armor[0] = world_addr(item);
    // Has to come before build_read_equipment, which takes each slot's factor from the cache; a
    // factor still at 0 would wipe out the item's attributes.
    build_read_slot_factors(build(), agent_);
    EXPECT_EQ(agent_->build_cache[0], 2.0f);
    for (uint32_t i = 1; i < build_slot_count; i++) EXPECT_EQ(agent_->build_cache[i], 0.0f) << "empty slot " << i;
    build_read_equipment(build(), agent_);
    EXPECT_EQ(base()[0], 3.0f) << "2 x 1.25 rounded";
}

TEST_F(BuildTest, SetBonusesApplyOnceFromTheHighestForThePiecesTheListHolds)
{
    // Set x has one bonus more than the six pieces that can count, so 107 would show up if a
    // seventh piece were counted.
    world_upgrade_set* x = upgrade_set({101, 102, 103, 104, 105, 106, 107});
    world_upgrade_set* y = upgrade_set({201, 202, 203});
    // Fills all eight armour slots. Slots 1 and 5 hold set x in every case, so a slot counted by
    // mistake raises the number of x pieces.
    auto fill = [&](std::initializer_list<world_upgrade_set*> sets) {
        // 352, 368, 376, 384, 400, 408 in that order; 360 and 392 also carry set x.
        static const uint32_t listed[6] = {0, 2, 3, 4, 6, 7};
        uint32_t i = 0;
        for (world_upgrade_set* s : sets) build_->armor[listed[i++]] = world_addr(armor(upgrade(s)));
        build_->armor[1] = world_addr(armor(upgrade(x)));
        build_->armor[5] = world_addr(armor(upgrade(x)));
    };
    // In the second row x has two counted pieces and gives 102, 101; y has four pieces but three
    // bonuses, so it starts at 203. Counting slots 1 and 5 too would make four of x and add 104
    // and 103.
    struct { std::initializer_list<world_upgrade_set*> sets; uint16_t mode; std::vector<uint32_t> want; } cases[] = {
        {{x, x, x, x, x, x}, 1, {106, 105, 104, 103, 102, 101}},
        {{x, x, y, y, y, y}, 1, {102, 101, 203, 202, 201}},
        // Another mode counts 392 (set x) instead of 352 (set y): six of x.
        {{y, x, x, x, x, x}, 3, {106, 105, 104, 103, 102, 101}},
    };
    for (auto& c : cases) {
        memset(build_->armor, 0, sizeof build_->armor);
        formula_calls().clear();
        fill(c.sets);
        set_mode(c.mode);
        build_read_equipment(build(), agent_);
        EXPECT_EQ(effects_applied(), c.want) << "mode " << c.mode;
        for (const formula_call& f : formula_calls()) {
            // Leaves out the calls with skill 0, which come from selections without an effect and
            // need not carry the wearer.
            if (f.skill > 100) {
                EXPECT_EQ(f.agent, agent_) << "set bonuses apply for the wearer";
            }
        }
    }
}

TEST_F(BuildTest, WeaponsCountByTheirSetAndFillAnEmptyHandFromTheOther)
{
    // Weapon at cache entry e adds its factor 10 e to attribute e - 12.
    for (uint32_t e = 13; e < build_slot_count; e++) agent_->build_cache[e] = 10.0f * e;
    // Entries 13 and 14 go to weapons01, 15 to 18 to weapons45; sub-type 0 empties the slot. Each
    // weapon writes an attribute of its own, so the attributes that are not 0 tell which weapons
    // counted: entry 15 adds 150 to code 3, that is base()[2].
    auto place = [&](uint32_t entry, uint16_t subtype) {
        uint64_t w = subtype ? world_addr(weapon(subtype, stats({{entry - 12, 1.0f}}))) : 0;
        if (entry <= 14) build_->weapons01[entry - 13] = w;
        else build_->weapons45[entry - 15] = w;
    };
    const uint16_t __ = 0, O = one_handed, T = two_handed;
    // Set 4 holds entries 15 and 16, set 5 holds 17 and 18, and an empty hand looks at the same
    // hand of the other set. A two-handed weapon is not borrowed while the other hand is taken, as
    // in the row with T at 600. In the last row 18 is empty and 16 is one-handed, but 16 stays out
    // because 15 beside it is two-handed.
    struct { uint16_t mode; uint8_t set; uint16_t slots[6]; std::set<uint32_t> want; } cases[] = {
        // slots: 544 552 584 592 600 608
        {1, 0, {O, O, O, O, O, O}, {13}},
        {1, 1, {O, O, O, O, O, O}, {14}},
        {1, 2, {O, O, O, O, O, O}, {}},
        {3, 4, {O, O, O, O, O, O}, {15, 16}},
        {3, 4, {O, O, __, O, O, O}, {16, 17}},    // 600 fills the empty first hand
        {3, 4, {O, O, __, __, O, O}, {17, 18}},   // and 608 the second
        {3, 4, {O, O, __, T, O, O}, {16}},        // a two-handed weapon fills both
        {3, 4, {O, O, __, O, T, O}, {16}},
        {3, 5, {O, O, O, O, __, O}, {15, 18}},
        {3, 5, {O, O, O, O, O, __}, {16, 17}},
        {3, 5, {O, O, T, O, O, __}, {17}},
    };
    for (auto& c : cases) {
        for (uint32_t i = 0; i < 6; i++) place(13 + i, c.slots[i]);
        // Readers add to the attributes, so what the previous row left would appear as weapons of
        // this one.
        memset(base(), 0, agent_attribute_count * sizeof(float));
        set_mode(c.mode);
        agent_->build_part = c.set;
        build_read_equipment(build(), agent_);
        std::set<uint32_t> got;
        for (uint32_t e = 13; e < build_slot_count; e++) {
            float v = base()[e - 13];
            if (v != 0.0f) {
                got.insert(e);
                // A borrowed weapon keeps the factor of the slot it lies in: entry 17 standing in
                // for 15 adds 170, not 150.
                EXPECT_EQ(v, 10.0f * e) << "entry " << e << " with its own factor";
            }
        }
        EXPECT_EQ(got, c.want) << "mode " << c.mode << " set " << (int)c.set;
    }

    // Upgrades: both on a two-handed weapon, the first only otherwise; the
    // sub-type flags of the weapons that count, none without a definition.
    memset(build_->weapons45, 0, sizeof build_->weapons45);
    world_upgrade_set* none = nullptr;
    // The mode is still 3 from the last case, so with set 4 both of these weapons count. 302 is
    // the second upgrade of a one-handed weapon and must stay out.
    build_->weapons45[0] = world_addr(weapon(O, nullptr, upgrade(none, 301), upgrade(none, 302)));
    build_->weapons45[1] = world_addr(weapon(T, nullptr, upgrade(none, 303), upgrade(none, 304)));
    agent_->build_part = 4;
    // A stale flag that neither weapon would set; it disappears if the reader clears the flags
    // first.
    agent_->item_type_flags[7] = 1;
    formula_calls().clear();
    build_read_equipment(build(), agent_);
    EXPECT_EQ(effects_applied(), (std::vector<uint32_t>{301, 303, 304}));
    uint8_t flags[24] = {};
    flags[O] = flags[T] = 1;
    EXPECT_EQ(memcmp(agent_->item_type_flags, flags, 24), 0) << "cleared first, then set per weapon";
    build_->weapons45[0] = world_addr(weapon(0, stats({{1, 1.0f}})));
    // The other set was zeroed above, so no weapon with a definition can fill this hand and raise
    // a flag.
    build_->weapons45[1] = 0;
    build_read_equipment(build(), agent_);
    const uint8_t no_flags[24] = {};
    EXPECT_EQ(memcmp(agent_->item_type_flags, no_flags, 24), 0) << "no definition: no flag";
}

TEST_F(BuildTest, TwoHandedSubtypes)
{
    // Sub-type 0 and everything from 22 to 200 must answer no. The count is 0 or 1, so the
    // function's result has to equal exactly that.
    std::set<uint32_t> two = {1, 2, 3, 6, 9, 10, 12, 19, 20, 21};
    for (uint32_t t = 0; t <= 200; t++) EXPECT_EQ(item_subtype_two_handed(t), two.count(t)) << t;
}

// Adds a player build whose chosen traits have ids 10 * s + c + 1, that is 1 to 3, 11 to 13 and 21
// to 23, for specialisation s and choice c. Specialisations 0 and 1 also list traits of their own;
// specialisation 2 is the elite one and lists none.
class TraitTest : public BuildTest {
protected:
    world_player_build* p_ = nullptr;
    world_specialisation_def* specialisations_[3] = {};

    void SetUp() override
    {
        BuildTest::SetUp();
        g_combat.trait_count = 100;
        agent_traitset_create(agent_);
        p_ = world_new<world_player_build>();
        // The third id is wider than what the agent keeps: agent_->elite becomes 0x45, while the
        // trait signature adds the whole 0x10045.
        const uint32_t ids[3] = {1001, 1002, 0x10045};
        for (uint32_t s = 0; s < 3; s++) {
            specialisations_[s] = world_new<world_specialisation_def>();
            specialisations_[s]->id = ids[s];
            p_->specs[s] = world_addr(specialisations_[s]);
            for (uint32_t c = 0; c < 3; c++) p_->traits[s][c] = world_addr(trait(10 * s + c + 1));
        }
        specialisations_[2]->elite = 1;
        list(specialisations_[0], {trait(50), trait(51)});
        list(specialisations_[1], {trait(60), trait(150)});   // 150 is beyond the trait count
    }

    uint64_t p() const { return world_addr(p_); }

    // A trait whose linked effect is skill 400 + id.
    static world_trait_def* trait(uint32_t id, world_skill_def** effect_out = nullptr)
    {
        auto* t = world_new<world_trait_def>();
        t->id = id;
        // A trait reaches its effect through two steps: linked holds the address of this slot, and
        // the slot holds the address of the skill.
        auto* slot = (uint64_t*)world_alloc(8);
        world_skill_def* e = world_skill_def_add(400 + id);
        *slot = world_addr(e);
        t->linked = world_addr(slot);
        if (effect_out) *effect_out = e;
        return t;
    }

    // Keeps the traits in the order given; the reader walks them from the last to the first.
    static void list(world_specialisation_def* specialisation, std::initializer_list<world_trait_def*> traits)
    {
        auto* l = (uint64_t*)world_alloc(8 * traits.size());
        uint32_t i = 0;
        for (world_trait_def* t : traits) l[i++] = world_addr(t);
        specialisation->traits = world_addr(l);
        specialisation->trait_count = (uint16_t)traits.size();
    }
};

TEST_F(TraitTest, TraitsSetTheirBitsAndApplyTheirEffectsInOrder)
{
    agent_->squad_member = 1;
    EXPECT_EQ(build_read_traits(p(), agent_), 0);
    // Chosen traits by choice, then by specialisation; then each list from its last entry.
    std::vector<uint32_t> want;
    // The choice is the outer loop, so the sequence begins 401, 411, 421 and goes on with 402.
    for (uint32_t c = 0; c < 3; c++)
        for (uint32_t s = 0; s < 3; s++) want.push_back(400 + 10 * s + c + 1);
    // Specialisation 0 lists 50, 51 and is read backwards; of specialisation 1's list 60 remains,
    // as 150 is not below the trait count of 100.
    for (uint32_t id : {51, 50, 60}) want.push_back(400 + id);
    EXPECT_EQ(formula_skills(), want) << "the formula pass; the conversion pass applies no formulas";
    for (const formula_call& f : formula_calls()) {
        EXPECT_EQ(f.agent, agent_);
        EXPECT_EQ(f.attrs, base());
        EXPECT_EQ(skills_[f.skill].visit_skip, 1) << "the buff visitor passes over trait effects";
    }
    for (uint32_t id = 0; id < 100; id++) {
        // The remainder picks 1 to 3 in each group of ten, so 10 and 14 are out while 11 and 13
        // are in.
        bool chosen = (id >= 1 && id <= 23 && id % 10 >= 1 && id % 10 <= 3) || id == 50 || id == 51 || id == 60;
        EXPECT_EQ(agent_traitset_test(agent_, id), chosen ? 1u : 0u) << id;
    }
    EXPECT_EQ(skills_[550].visit_skip, 0) << "beyond the trait count: nothing applied";
    EXPECT_EQ(agent_->elite, 0x45);
    EXPECT_EQ(agent_->stats.elite, 0x45u);
    EXPECT_EQ(g_world.fn[WORLD_FN_TEXT_DECODE].calls, 0u) << "squad members keep their names";

    // A new read starts from no bits; the statistics keep their first elite.
    specialisations_[2]->id = 0x10046;
    p_->traits[0][0] = 0;
    // Bit 99 is planted here and bit 1 remains from the first read. No trait of this build sets
    // either now, so both vanish if the reader clears the set first.
    agent_traitset_set(agent_, 99, 1);
    build_read_traits(p(), agent_);
    EXPECT_EQ(agent_traitset_test(agent_, 99), 0u);
    EXPECT_EQ(agent_traitset_test(agent_, 1), 0u);
    EXPECT_EQ(agent_traitset_test(agent_, 0), 0u) << "an empty choice is no trait 0";
    EXPECT_EQ(agent_->elite, 0x46);
    EXPECT_EQ(agent_->stats.elite, 0x45u);
    specialisations_[2]->elite = 0;
    build_read_traits(p(), agent_);
    EXPECT_EQ(agent_->elite, 0);
}

TEST_F(TraitTest, ConversionsSeeWhatWasAddedBeforeThem)
{
    // Trait 1's effect converts: 10 % of attribute 1 into 2; 50 % of 3 (still 0) into
    // 4; a mask for World versus World only; a kind other than a conversion.
    world_skill_def* e = nullptr;
    // The effect is returned as well, so that the conversion table can be attached to it.
    world_trait_def* t = trait(1, &e);
    p_->traits[0][0] = world_addr(t);
    // The reader follows this chain from the effect: detail, params, the holder with table and
    // count, then one conversion for each entry.
    auto* detail = world_new<world_buff_detail>();
    auto* params = world_new<world_buff_params>();
    auto* holder = world_new<world_mod_holder>();
    auto* mods = (world_attr_mod*)world_alloc(4 * sizeof(world_attr_mod));
    // Source and target are attribute codes, so target 2 is checked at base()[1]. Mask 0 sets no
    // limit on the mode.
    struct { uint32_t kind, source, target; float percent; int32_t mask; } rows[4] = {
        {17, 1, 2, 10.0f, 0}, {17, 3, 4, 50.0f, 0}, {17, 1, 5, 10.0f, 8}, {5, 1, 6, 10.0f, 0}};
    for (int i = 0; i < 4; i++) {
        auto* conv = world_new<world_conversion>();
        conv->source = rows[i].source;
        conv->target = rows[i].target;
        conv->percent = rows[i].percent;
        mods[i].conversion = world_addr(conv);
        mods[i].kind = rows[i].kind;
        mods[i].mode_mask = rows[i].mask;
    }
    holder->table = world_addr(mods);
    holder->count = 4;
    params->mods = world_addr(holder);
    detail->params = world_addr(params);
    e->detail = world_addr(detail);
    // 10 % is 100.5, a half, so the expected 101 also checks that conversions round away from
    // zero.
    base()[0] = 1005;

    build_read_traits(p(), agent_);
    EXPECT_EQ(base()[1], 101.0f) << "10 % of 1005, rounded";
    EXPECT_EQ(base()[3], 0.0f) << "a source of 0 adds 0";
    EXPECT_EQ(base()[4], 0.0f) << "not on this map";
    EXPECT_EQ(base()[5], 0.0f) << "not a conversion";

    // An effect beyond the skill table still converts, and leaves skill 0 unmarked.
    memset(base(), 0, agent_attribute_count * sizeof(float));
    base()[0] = 1000;
    e->id = 5000;
    build_read_traits(p(), agent_);
    EXPECT_EQ(base()[1], 100.0f);
    EXPECT_EQ(skills_[0].visit_skip, 0);
    // Put back because the count further down looks for 401; with 5000 still in place it would
    // find none whatever the flag did.
    e->id = 401;

    // The trait's flag keeps its effect off; the stride comes from the game.
    memset(base(), 0, agent_attribute_count * sizeof(float));
    base()[0] = 1000;
    g_game_addr.skill_byte = 0;
    build_read_traits(p(), agent_);
    EXPECT_EQ(base()[1], 0.0f) << "no stride, no conversions";
    // Restored before the flag is tested, so that the 0 below is due to the flag and not to a
    // missing stride.
    g_game_addr.skill_byte = world_skill_byte;
    t->flag = 1;
    // Drops the calls for 401 made by the earlier reads, in which the trait had no flag yet.
    formula_calls().clear();
    build_read_traits(p(), agent_);
    EXPECT_EQ(base()[1], 0.0f);
    EXPECT_EQ(agent_traitset_test(agent_, 1), 1u) << "the bit is set all the same";
    std::vector<uint32_t> applied = formula_skills();
    EXPECT_EQ(std::count(applied.begin(), applied.end(), 401u), 0) << "a flagged trait applies no effect";
    // Shows that the read did apply other traits, without which a count of 0 would mean nothing.
    EXPECT_FALSE(applied.empty());
}

TEST_F(TraitTest, APlayerOutsideTheSquadIsNamedByTheGame)
{
    agent_->profession = 3;
    world_text_add(3, L"Chronomancer");
    agent_->squad_member = 0;
    build_read_traits(p(), agent_);
    EXPECT_EQ(g_world.text_arg, world_addr(specialisations_[2])) << "the text of the profession and specialisation 2";
    // The read just requests the text; the name is compared after the pump has delivered it.
    world_text_pump();
    EXPECT_STREQ(agent_->name, "Chronomancer");

    // A refused decoding frees its request (the heap check at the end sees it).
    agent_->profession = 4;
    world_text* t = world_text_add(4, L"x");
    // Makes the game refuse this text, so no request is left and the pump has nothing to deliver.
    t->ready = 0;
    build_read_traits(p(), agent_);
    EXPECT_EQ(world_text_pump(), 0u);
}

TEST_F(TraitTest, SignaturesSumTheContentIds)
{
    // Armour with upgrades, items only, weapons with both upgrades.
    world_upgrade_set* none = nullptr;
    // The ids are different powers of two, so a wrong sum tells which item was missed or counted
    // twice. Both weapon groups are included although the mode is 1: the signature covers them
    // whatever the mode.
    build_->armor[0] = world_addr(armor(upgrade(none, 0, 2), nullptr, 1));
    build_->armor[1] = world_addr(armor(upgrade(none, 0, 1000), nullptr, 4));   // its upgrade does not count
    build_->armor[5] = world_addr(armor(nullptr, nullptr, 8));
    build_->trinkets[4] = world_addr(armor(nullptr, nullptr, 16));
    build_->others[2] = world_addr(armor(nullptr, nullptr, 32));
    build_->weapons45[3] = world_addr(weapon(0, nullptr, upgrade(none, 0, 64), upgrade(none, 0, 128), 256));
    // The sum is kept to 32 bits: 511 + 0xFFFFFFFF becomes 510, where a 64-bit sum would give
    // 0x1000001FE.
    build_->weapons01[0] = world_addr(weapon(0, nullptr, nullptr, nullptr, 0xFFFFFFFF));   // wraps
    EXPECT_EQ(build_equipment_signature(build()), (uint64_t)(1 + 2 + 4 + 8 + 16 + 32 + 64 + 128 + 256 - 1));

    // Specialisations and chosen traits add up to 67608 + 108 = 67716. The listed traits 50, 51,
    // 60 and 150 are not part of it.
    uint32_t want = 1001 + 1002 + 0x10045;
    for (uint32_t s = 0; s < 3; s++)
        for (uint32_t c = 0; c < 3; c++) want += 10 * s + c + 1;
    EXPECT_EQ(build_trait_signature(p(), agent_), want);
    // A mark of 5 raises the sum by 1, not by 5: what counts is that it is set.
    p_->mark = 5;
    EXPECT_EQ(build_trait_signature(p(), agent_), want + 1u);
    heap_free(agent_->trait_bits);
    // Cleared after the free because the readers decide by this pointer whether there are bits to
    // use.
    agent_->trait_bits = nullptr;
    EXPECT_EQ(build_trait_signature(p(), agent_), 0u) << "no trait bits";
    EXPECT_EQ(build_read_traits(p(), agent_), 0);
    EXPECT_TRUE(formula_calls().empty());
}

// What the refresh reads through its links after the install is this player's build: each
// link reaches its own reader (a swapped or missing one gives other results).
TEST_F(TraitTest, InstallHandsTheReaderToTheRefresh)
{
    sim_links saved = g_sim_links;
    // Emptied first, so that the links checked below can come from build_install() alone.
    g_sim_links = {};
    build_install();
    const sim_links& b = g_sim_links;
    ASSERT_TRUE(b.build_read_slot_factors && b.build_read_equipment && b.build_read_traits &&
                b.build_equipment_signature && b.build_trait_signature);
    build_->armor[5] = world_addr(armor(nullptr, nullptr, 8));
    build_->trinkets[4] = world_addr(armor(nullptr, nullptr, 16));
    uint64_t equipment = build_equipment_signature(build());
    uint64_t traits = build_trait_signature(p(), agent_);
    // The comparisons below can tell the two signature links apart only if the values differ: here
    // 8 + 16 = 24 against 67716.
    ASSERT_NE(equipment, 0u);
    ASSERT_NE(equipment, traits);
    EXPECT_EQ(b.build_equipment_signature(build()), equipment);
    EXPECT_EQ(b.build_trait_signature(p(), agent_), traits);
    agent_->squad_member = 1;
    b.build_read_traits(p(), agent_);
    std::vector<uint32_t> through_link = formula_skills();
    EXPECT_FALSE(through_link.empty());
    g_sim_links = saved;
}

TEST_F(TraitTest, NullAndUnreadableObjectsReadAsEmpty)
{
    // An address that is not null but cannot be read, so a null check alone is not enough to get
    // past it.
    const uint64_t bad = world_addr(world_noaccess());
    for (uint64_t object : {(uint64_t)0, bad}) {
        // Filled with 5 so that the zeros below must have been written by the reader, even when
        // there is no build.
        for (float& f : agent_->build_cache) f = 5.0f;
        build_read_slot_factors(object, agent_);
        for (float f : agent_->build_cache) EXPECT_EQ(f, 0.0f);
        agent_->build_part = 4;
        build_read_equipment(object, agent_);
        EXPECT_EQ(build_equipment_signature(object), 0u);
        EXPECT_EQ(build_trait_signature(object, agent_), 0u);
        EXPECT_EQ(build_read_traits(object, agent_), 0);
        EXPECT_EQ(build_find_keyed_entry(object, world_addr(p_)), 0u);
    }
    // Unreadable items, selections, upgrades and lists inside a readable build.
    for (uint64_t& slot : build_->armor) slot = bad;
    build_->weapons45[0] = bad;
    // Replaces one of the bad slots with a readable item whose upgrade set and selection are
    // unreadable, so the failure comes one level deeper.
    build_->armor[2] = world_addr(armor(upgrade((world_upgrade_set*)world_noaccess()), (world_stat_set*)world_noaccess()));
    specialisations_[0]->traits = bad;
    p_->traits[1][1] = bad;
    build_read_slot_factors(build(), agent_);
    build_read_equipment(build(), agent_);
    build_read_traits(p(), agent_);
    // The count of 3 makes the function try to walk the list; with 0 it could return without
    // touching the bad address.
    build_apply_infusions(base(), bad, 3);
    build_apply_conversions(base(), bad, 3, base());
    for (uint32_t i = 0; i < agent_attribute_count; i++) EXPECT_EQ(base()[i], 0.0f) << i;
    // Nine chosen traits less the unreadable one make eight, and 60 makes nine; 50 and 51 are lost
    // with their list. Calls were not cleared after the loop above, so the total also shows that
    // those reads applied no effect.
    EXPECT_EQ(effects_applied().size(), 8u + 1u) << "the readable traits only: eight chosen, 60 listed";
    EXPECT_EQ(agent_traitset_test(agent_, 0), 0u) << "an unreadable trait is no trait 0";
}

TEST_F(BuildTest, KeyedEntryFindsTheSquadMemberById)
{
    const uint8_t a[16] = {1, 2, 3}, b[16] = {4, 5, 6}, c[16] = {7};
    // Added before b, so finding b means going past an entry whose key differs.
    world_squad_add(a, 0);
    world_squad_member* mb = world_squad_add(b, 3);
    uint64_t squad = g_world.squad;
    EXPECT_EQ(build_find_keyed_entry(squad, world_addr(b)), world_addr(mb));
    EXPECT_EQ(build_find_keyed_entry(squad, world_addr(c)), 0u);
    EXPECT_EQ(build_find_keyed_entry(squad, 0), 0u);
    EXPECT_EQ(build_find_keyed_entry(squad, world_addr(world_noaccess())), 0u);
    // The subgroup is stored from 0 and returned from 1: b was added with 3 and reads as 4.
    EXPECT_EQ(gmem_squad_subgroup(squad, world_addr(b)), 4u);
}


}  // namespace
