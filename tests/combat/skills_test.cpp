/*
 * Checks how skill definitions become formula entries and numbers. Tests put definitions into a
 * fake game world, then either run skill_table_build or make a small table and call buffdef_parse,
 * and compare the resulting records; later tests fill records by hand and run the formulas, value
 * functions and buff estimate on them. Definitions must exist before the build or parse that reads
 * them, though a parse may come long after the build. The table, categories, evaluators and map
 * flags live in g_combat, so a test that changes a map flag puts it back.
 */
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "base/lang.h"
#include "combat/sim.h"
#include "combat/skills.h"
#include "tests/combat/combat_fixture.h"

namespace {

// Formula entries keep their coefficients as raw 32-bit words, so a float goes in by its bit
// pattern and not by numeric conversion: 1.5f must not become 1.
uint32_t word_of(float f) { return (uint32_t)f32_bits(f); }

// The inverse of word_of, for reading coefficients back out of an entry. Copying the bytes avoids
// reading an integer object through a float pointer, which the language leaves undefined.
float float_of(uint32_t w)
{
    float f;
    memcpy(&f, &w, 4);
    return f;
}

// Each test starts with a fresh text table and level table but with no skill records. The test
// picks skill_table_build when it checks what the build installs, or small_table when a parse or
// formula just needs records to work on. Both end in the same skill_table_free.
class SkillTest : public CombatTest {
protected:
    // Owned by the fixture and reached through g_main.lang, so a test can blank a text here
    // without touching the table that was in place before.
    lang_table lang_ = {};
    lang_table* saved_lang_ = nullptr;

    void SetUp() override
    {
        CombatTest::SetUp();
        // The old pointer is saved before it is replaced. lang_set_defaults takes no table
        // argument, so g_main.lang has to point at lang_ by the time it is called.
        saved_lang_ = g_main.lang;
        g_main.lang = &lang_;
        lang_set_defaults();
        // 100 + 10 per level: level 40 of 80 scales by 500 / 900.
        for (uint32_t i = 0; i < 84; i++) g_combat.level_table[i] = 100.0f + 10.0f * (float)i;
    }

    void TearDown() override
    {
        // The table goes first, while the base fixture is still set up. g_main.lang must also be
        // put back here, because lang_ dies with the fixture object and the global would otherwise
        // dangle into the next test.
        skill_table_free(&g_combat);
        g_main.lang = saved_lang_;
        CombatTest::TearDown();
    }

    // A table of count records without the build (the parse and the formulas need one).
    static void small_table(uint32_t count)
    {
        // The memory comes from heap_alloc because TearDown hands it to skill_table_free. Valid
        // ids are 0 to count - 1 and the helpers below index without a check, so a test must use
        // ids below the count it asked for.
        g_combat.skills = (skill_record*)heap_alloc(count * sizeof(skill_record));
        for (uint32_t i = 0; i < count; i++) g_combat.skills[i].id = g_combat.skills[i].leader_id = i;
        g_combat.skill_count = count;
    }

    // The evaluators, combiners and special categories the build would set, at known
    // indexes and values.
    static void standard_formulas()
    {
        // These three decide which selector lets a record apply: 40 needs selector 1, 50 needs
        // selector 2, and 30 applies like an ordinary category unless the agent has buff flag 5.
        // Records with another category, such as 7, count as ordinary.
        g_combat.categories[2] = 30;
        g_combat.categories[3] = 40;
        g_combat.categories[4] = 50;
        // Indexes 5 and 6 are free choices of these tests: entry(5, ...) simply yields c3, which
        // keeps expected sums easy to follow. Indexes 40 and 41 are the ones the build uses and
        // the named parameters refer to.
        formula_evaluator_fn* e = g_combat.evaluators;
        e[5] = skill_formula_const;
        e[6] = skill_formula_level_attr;
        e[40] = skill_formula_attr_round;
        e[41] = skill_formula_health_gate;
        formula_combiner_fn* c = g_combat.combiners;
        // Fill first, then override: the exceptions below would be lost in the other order. The
        // index is the one-based target, so target 1 adds into attribute 0, and index 0, which
        // stands for no target, keeps the current value.
        for (uint32_t i = 0; i < combiner_count; i++) c[i] = skill_formula_add;
        c[0] = skill_formula_keep;
        c[21] = c[22] = skill_formula_percent;
    }

    // Skills the probes find every 1000 ids up to 72000: the table then covers every
    // id the build installs something on (count 73200).
    static void game_with_skills()
    {
        // Between two neighbours the probes miss nine times, for example 68100 to 68900, which is
        // below the eleven misses that end them. The last hit is 72000, and 72000 + 1200 gives the
        // count.
        for (uint32_t id = 68000; id <= 72000; id += 1000) world_add_skill_def(id, 0);
    }

    // An entry: evaluator, target, c3, condition mask (any destination by default).
    static formula_entry entry(uint32_t evaluator, uint32_t target, float c3, uint32_t mask = 0x18)
    {
        // Zero-initialised, so c4, c5, the source attribute and all references are 0 unless a test
        // sets them. The target is one-based: target 7 lands in attribute 6. In the mask, 0x08
        // admits players, 0x18 also admits other destinations, and 0x01 ends the walk after the
        // entry applied, so 0x19 means any destination, then stop.
        formula_entry f = {};
        f.words[0] = evaluator;
        f.words[1] = target;
        f.words[3] = word_of(c3);
        f.words[7] = mask;
        f.active = 1;
        return f;
    }

    // Hand-filled record id with these entries, already parsed.
    static skill_record* with_entries(uint32_t id, std::initializer_list<formula_entry> entries)
    {
        // Needs a table with this id in range. The entries are copied to the heap because the
        // table owns them from here on. Setting parsed marks the record as done, so no definition
        // is looked up for it. parse_flags stay as they were, which is why the estimate tests set
        // them by hand. Use an id once per table, since an earlier array is not released here.
        skill_record* r = &g_combat.skills[id];
        r->formula_count = (uint32_t)entries.size();
        r->formulas = (formula_entry*)heap_alloc(entries.size() * sizeof(formula_entry));
        uint32_t i = 0;
        for (const formula_entry& f : entries) r->formulas[i++] = f;
        r->parsed = 1;
        return r;
    }

    // A record whose agent is at effective level `level` of unscaled `unscaled`.
    agent_record* at_level(uint16_t id, uint16_t kind, uint16_t level, uint16_t unscaled,
                           world_agent** out = nullptr)
    {
        // Mind the order: level_a takes the unscaled level and level_b the effective one, the
        // reverse of the parameters. With the fixture's level table, 40 of 80 gives a scale of 500
        // / 900, and equal levels give 1.
        world_agent* w = nullptr;
        agent_record* r = add(id, kind, &w);
        world_profession_of(w)->level_a = unscaled;
        world_profession_of(w)->level_b = level;
        if (out) *out = w;
        return r;
    }

    // The definition has to be in the world first, otherwise the record stays unparsed. Calling
    // this again for a parsed record is fine and returns the same results.
    static skill_record* parsed(uint32_t id)
    {
        skill_record* r = &g_combat.skills[id];
        buffdef_parse(r);
        return r;
    }
};

// ---- the table build ----

TEST_F(SkillTest, TheCountIsTheProbeAfterElevenMisses)
{
    // Probing starts at 68000 and steps by 100. With nothing present, 68000 to 69000 are eleven
    // misses and the next probe, 69100, becomes the count. With 68000 present the misses are 68100
    // to 69100, which gives 69200.
    struct row {
        std::vector<uint32_t> present;
        uint32_t count;
    } rows[] = {
        {{}, 69100},
        {{68000}, 69200},                  // the last present id + 1200
        {{68000, 68500, 69500}, 70700},
        {{68000, 69200}, 69200},           // eleven misses before 69200 end the probes
    };
    // The world and the table both outlive a row, so they are cleared before the next one.
    // Definitions left over from an earlier row would lengthen the probe and change the count.
    for (const row& r : rows) {
        SCOPED_TRACE(r.count);
        world_reset();
        skill_table_free(&g_combat);
        for (uint32_t id : r.present) world_add_skill_def(id, 0);
        skill_table_build(&g_combat);
        ASSERT_EQ(g_combat.skill_count, r.count);
        // The count is one past the highest id. Reading the last record shows that the array
        // really reaches that far and that ids were filled to its end.
        const skill_record& last = g_combat.skills[r.count - 1];
        EXPECT_EQ(last.id, r.count - 1);
        EXPECT_EQ(last.leader_id, r.count - 1);
        EXPECT_NE(g_combat.named_skills, nullptr);
    }
}

TEST_F(SkillTest, TheBuildInstallsHandlersNamesAndTables)
{
    // Without these the count would be 69100, and the handler at 72975 checked below would lie
    // outside the table.
    game_with_skills();
    world_skill_def* s28027 = world_add_skill_def(28027, 0);
    // The number after the definition selects a coefficient entry. All values differ, so a mix-up
    // of entries, of their order or of the two skills shows in the coefficient comparison below.
    world_set_coef(s28027, 1, 3, 0.5f, 0.25f);
    world_set_coef(s28027, 3, -7, 1.5f, 2.0f);
    world_skill_def* s13814 = world_add_skill_def(13814, 1);
    world_set_coef(s13814, 4, 11, 0.1f, 0.2f);
    world_set_coef(s13814, 2, 12, 0.3f, 0.4f);
    lang_.text[1154] = nullptr;   // a missing text names the pseudo-skill by its id
    skill_table_build(&g_combat);
    ASSERT_EQ(g_combat.skill_count, 73200u);
    const skill_record* s = g_combat.skills;

    struct adjust_row {
        uint32_t id;
        skill_build_adjust_fn fn;
    } adjusters[] = {
        {13732, build_adjust_plus120_c}, {14049, build_adjust_plus120_a}, {14257, build_adjust_plus120_b},
        {26589, build_adjust_per_stack}, {63360, build_adjust_plus90},    {29502, build_adjust_trait2011},
        {42246, build_adjust_trait1900}, {33983, build_adjust_minus75_50}, {35002, build_adjust_species_minus80},
    };
    for (const adjust_row& a : adjusters) EXPECT_EQ(s[a.id].build_adjust_fn, a.fn) << a.id;

    // The null columns matter as much as the others: they show that a function went into its own
    // slot alone, so a removal value is not also used on hit.
    struct value_row {
        uint32_t id;
        skill_value_fn removal, on_hit;
    } values[] = {
        {26646, skill_value_scaled, nullptr},       {13036, skill_value_trait_gated, nullptr},
        {13054, skill_value_trait_gated, nullptr},  {13094, skill_value_trait_gated, nullptr},
        {13095, skill_value_trait_gated, nullptr},  {13133, skill_value_trait_gated, nullptr},
        {21780, skill_value_trait_gated, nullptr},  {72975, skill_value_health_gated, nullptr},
        {45026, nullptr, skill_value_icd1000},      {51692, nullptr, skill_value_fixed},
        {30285, nullptr, skill_value_icd500},       {13814, nullptr, skill_value_plain},
    };
    for (const value_row& v : values) {
        EXPECT_EQ(s[v.id].removal_fn, v.removal) << v.id;
        EXPECT_EQ(s[v.id].on_hit_value_fn, v.on_hit) << v.id;
    }
    EXPECT_EQ(s[30105].hit_fn, skill_formula_note_id);
    EXPECT_EQ(s[0].removal_fn, nullptr);
    EXPECT_EQ(s[0].build_adjust_fn, nullptr);
    for (uint32_t id : {30070u, 33423u, 15090u, 53180u, 1870u, 3138u}) EXPECT_EQ(s[id].special_b, 1) << id;

    // Coefficients: 26646 takes 28027's entries 1 (PvE) and 3 (WvW); 13814 its own 4 and 2.
    const float want26646[6] = {3, 0.5f, 0.25f, -7, 1.5f, 2.0f};
    const float want13814[6] = {11, 0.1f, 0.2f, 12, 0.3f, 0.4f};
    // Record 51692 keeps zero coefficients because its function, skill_value_fixed, works from
    // constants of its own. The value function test shows the same: its result there does not
    // follow the coefficients given.
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(s[26646].coef[i], want26646[i]) << i;
        EXPECT_EQ(s[13814].coef[i], want13814[i]) << i;
        EXPECT_EQ(s[51692].coef[i], 0.0f) << i;
    }

    struct name_row {
        uint32_t id;
        const char* name;
    } names[] = {
        {23275, "Dodge"},
        {23276, "Defiance Damage"},
        {23277, "Self Cast OnActivate"},
        {23281, "Self Cast OnActivate"},
        {23282, "Enemy Cast OnActivate"},
        {23284, "Weapon Draw"},
        {23285, "Weapon Stow"},
        {23286, "Generic Block"},
        {23293, "Generic Miss"},
        {23294, "Generic Knockdown"},
        {23299, "Generic Control Effect From Buff"},
        {23300, "23300"},
    };
    for (const name_row& n : names) {
        ASSERT_NE(s[n.id].name, nullptr) << n.id;
        EXPECT_STREQ(s[n.id].name, n.name);
        EXPECT_EQ(s[n.id].loaded, 1);
    }
    // An id amid the named pseudo-skills that has no name of its own. The build must leave it
    // empty and not carry on from its neighbours.
    EXPECT_EQ(s[23283].name, nullptr);

    // All 256 codes are compared, so a code kept by mistake fails just as a missing one does.
    for (uint32_t sc = 0; sc < 256; sc++) {
        bool kept = sc <= 5 || sc == 11 || sc == 18 || sc == 27 || sc == 28 || sc == 48;
        EXPECT_EQ(g_combat.kept_statechanges[sc], kept ? 1 : 0) << sc;
    }
    EXPECT_EQ(g_combat.combiners[0], skill_formula_keep);
    for (uint32_t i = 1; i <= 20; i++) EXPECT_EQ(g_combat.combiners[i], skill_formula_add) << i;
    EXPECT_EQ(g_combat.combiners[21], skill_formula_percent);
    EXPECT_EQ(g_combat.combiners[22], skill_formula_percent);

    // Without skill 738's parameter list nothing is registered or read.
    for (uint32_t i = 0; i < evaluator_count; i++) EXPECT_EQ(g_combat.evaluators[i], skill_formula_default) << i;
    // The start values differ by slot: entry 0 holds 65535 until a definition supplies a type,
    // while entry 3 starts at 0. The next test relies on this to tell a missing definition from
    // one that was read.
    EXPECT_EQ(g_combat.special_buff_types[0], 65535u);
    EXPECT_EQ(g_combat.special_buff_types[3], 0u);
    EXPECT_EQ(g_combat.categories[0], 0u);
}

TEST_F(SkillTest, WithSkill738TheBuildRegistersEvaluatorsAndReadsGameValues)
{
    // A parameter list on skill 738 is what switches registration on. Without it, the evaluator
    // table stays at its default, as the previous test checks.
    world_add_param(world_add_skill_def(738, 1), 1);
    // The build learns each evaluator index from the first word of a parameter. The indexes are
    // all different, so each slot can be traced to its skill. Skill 35149 fills two slots: its
    // first parameter gives slot 2 the index 9, and its second gives slot 6 the index 10.
    struct eval_row {
        uint32_t id;
        std::vector<uint32_t> evaluators;   // of the skill's parameters in order
    } defs[] = {
        {2492, {7}}, {723, {8}}, {35149, {9, 10}}, {69, {11}}, {9148, {13}},   // 751 is missing
    };
    for (const eval_row& d : defs) {
        world_skill_def* def = world_add_skill_def(d.id, 0);
        // The attribute 99 is filler; what the build takes from these parameters is the evaluator.
        for (uint32_t e : d.evaluators) world_add_param(def, 99, e);
    }
    // Writes three fields of a buff's detail, of which most calls below use one or two. For
    // example, 762 supplies special type 5 and category 21, and 740 supplies stacking kind 3 and
    // category 12. A zero marks a field that the test does not look at for that skill.
    auto buff = [](uint32_t id, uint32_t type, uint32_t stacking, uint32_t category) {
        world_buff_detail* d = world_detail_of(world_add_skill_def(id, 1));
        d->type = type;
        d->stacking = stacking;
        d->category = category;
    };
    buff(762, 5, 0, 21);
    buff(31413, 7, 0, 0);
    buff(72118, 9, 0, 0);
    buff(740, 0, 3, 12);
    buff(1122, 0, 4, 0);
    buff(736, 0, 0, 33);
    buff(46587, 0, 0, 44);
    world_add_param(world_add_skill_def(20612, 0), 201);
    world_skill_def* s45744 = world_add_skill_def(45744, 0);
    for (uint32_t a : {301u, 302u, 303u}) world_add_param(s45744, a);
    // The value wanted from this skill is in its second parameter. The 400 in front of it would
    // show up in word 11 if the build read the first one.
    world_skill_def* s28450 = world_add_skill_def(28450, 0);
    world_add_param(s28450, 400);
    world_add_param(s28450, 401);
    world_set_table_u32(world_add_skill_def(1001, 0), 100, 77);
    skill_table_build(&g_combat);
    const combat_context& c = g_combat;

    struct slot_row {
        uint32_t slot, index;
        formula_evaluator_fn fn;
    } slots[] = {
        {0, 7, skill_formula_level},        {1, 8, skill_formula_level_attr6},
        {2, 9, skill_formula_level2_attr6}, {3, 11, skill_formula_const},
        {5, 13, skill_formula_level_attr},  {6, 10, skill_formula_level2_attr},
    };
    for (const slot_row& s : slots) {
        EXPECT_EQ(c.evaluator_slots[s.slot], s.index) << s.slot;
        EXPECT_EQ(c.evaluators[s.index], s.fn) << s.slot;
    }
    EXPECT_EQ(c.evaluator_slots[4], 0u) << "skill 751 has no list";
    EXPECT_EQ(c.evaluators[0], skill_formula_default) << "a missing list does not take entry 0";
    EXPECT_EQ(c.evaluators[40], skill_formula_attr_round);
    EXPECT_EQ(c.evaluators[41], skill_formula_health_gate);

    EXPECT_EQ(c.special_buff_types[0], 5u);
    EXPECT_EQ(c.special_buff_types[1], 65535u) << "a missing definition keeps the start value";
    EXPECT_EQ(c.special_buff_types[3], 7u);
    EXPECT_EQ(c.special_buff_types[9], 9u);
    EXPECT_EQ(c.param_words[0], 201u);
    EXPECT_EQ(c.param_words[1], 0u);
    EXPECT_EQ(c.param_words[2], 301u);
    EXPECT_EQ(c.param_words[3], 302u);
    EXPECT_EQ(c.param_words[4], 303u);
    EXPECT_EQ(c.param_words[11], 401u);
    EXPECT_EQ(c.param_words[19], 77u);
    EXPECT_EQ(c.stacking_kinds[0], 4u);
    EXPECT_EQ(c.stacking_kinds[3], 3u);
    const uint32_t categories[5] = {12, 21, 33, 44, 65535};
    // The fifth category has no definition in this world, so it holds the fallback 65535, whereas
    // the first four come from 740, 762, 736 and 46587.
    for (int i = 0; i < 5; i++) EXPECT_EQ(c.categories[i], categories[i]) << i;
}

TEST_F(SkillTest, UnreadableDefinitionsGiveFallbacks)
{
    // An address whose reads fault. A pointer like this gets past a null check, so the cases below
    // reach the guarded reads themselves.
    uint64_t bad = world_addr(world_noaccess());
    world_add_skill_def(738, 1)->detail = bad;
    // Built before skills 500 to 507 exist. That works because the build does not parse them: a
    // record reads its definition when buffdef_parse is first called on it.
    skill_table_build(&g_combat);   // the build sees no parameter list
    EXPECT_EQ(g_combat.evaluators[40], skill_formula_default);

    // A buff whose detail part cannot be read.
    world_add_skill_def(500, 1)->detail = bad;
    // Parameter list and second table unreadable.
    world_skill_def* lists = world_add_skill_def(501, 1);
    auto* block = (world_buff_params*)world_detail_of(lists)->params;
    block->list = bad;
    // The count must be above zero, or the loop over the list would end without touching the bad
    // pointer.
    block->count = 3;
    ((world_array_header*)block->table2)->data = bad;
    ((world_array_header*)block->table2)->count = 2;
    // A parameter whose references and value cannot be read.
    world_buff_param* p = world_add_param(world_add_skill_def(502, 1), 14, 5);
    // Here the parameter itself can be read and only what it points to cannot. The entry is
    // therefore kept and active, with words 8 to 13 left at 0, unlike 501, where the whole list is
    // lost.
    p->src_trait = p->dst_trait = p->src_skill = p->dst_skill = p->value = bad;
    world_named_param* n = world_add_named_param(world_add_skill_def(503, 1), L"Proc Chance", 5);
    n->name = bad;

    // The guard reports each fault it caught.
    module_tls_get()->quiet = 0;
    // Quiet is switched off just around the parses so that the faults are reported and can be
    // counted. The number of faults is left open; that there is at least one proves that the bad
    // pointers were really followed.
    uint32_t faults = faults_during([] {
        for (uint32_t id = 500; id <= 503; id++) buffdef_parse(&g_combat.skills[id]);
    });
    module_tls_get()->quiet = 1;
    EXPECT_GT(faults, 0u);
    const skill_record* s = g_combat.skills;
    // The kind is part of the definition and still readable, so the record counts as a buff
    // although its detail is not. The stack limit falls back to 1, and the record is marked
    // parsed, so the failed read is not repeated.
    EXPECT_EQ(s[500].is_buff, 1);
    EXPECT_EQ(s[500].stack_limit, 1);
    EXPECT_EQ(s[500].category, 255) << "low byte of the category fallback";
    EXPECT_EQ(s[500].special_category, 0);
    EXPECT_EQ(s[500].formula_count, 0u);
    EXPECT_EQ(s[500].parsed, 1);
    // Unreadable parameters and names make no entries (and so no empty log records).
    EXPECT_EQ(s[501].formula_count, 0u);
    ASSERT_EQ(s[502].formula_count, 1u);
    const formula_entry& e = s[502].formulas[0];
    EXPECT_EQ(e.words[1], 1u);
    EXPECT_EQ(e.active, 1);
    for (uint32_t k = 8; k <= 13; k++) EXPECT_EQ(e.words[k], 0u) << k;
    EXPECT_EQ(s[503].formula_count, 0u);
    EXPECT_EQ(s[503].proc_chance, 0) << "an unreadable name matches nothing";

    // Starting at 1 tells a written 0 from an output left alone. The three ids fail in different
    // ways: 504 was given no coefficients, the table pointer of 505 faults, and 506 has no
    // definition at all.
    float c1 = 1, c2 = 1, c3 = 1;
    world_add_skill_def(504, 0);
    ((world_table_holder*)world_detail_of(world_add_skill_def(505, 0))->holder)->table = bad;
    for (uint32_t id : {504u, 505u, 506u}) {
        skill_coef_read(&g_combat, id, 2, &c1, &c2, &c3);
        EXPECT_EQ(c1, 0.0f) << id;
        EXPECT_EQ(c2, 0.0f) << id;
        EXPECT_EQ(c3, 0.0f) << id;
    }
    // Each output may be null when the caller does not want it.
    skill_coef_read(&g_combat, 505, 0, nullptr, nullptr, nullptr);

    // A definition that is not there yet is tried again on the next use.
    skill_record* later = &g_combat.skills[507];
    buffdef_parse(later);
    EXPECT_EQ(later->parsed, 0);
    world_add_param(world_add_skill_def(507, 1), 14);
    buffdef_parse(later);
    EXPECT_EQ(later->parsed, 1);
    EXPECT_EQ(later->formula_count, 1u);
}

// ---- the parse ----

TEST_F(SkillTest, ParametersMapGameAttributesToInternalIndexes)
{
    small_table(2000);
    // Gives every configured word a recognisable code: attribute 1007 is word 7. Words 0 to 9 and
    // word 18 map to a target, whereas 1012 is configured but has no mapping.
    for (uint32_t k = 0; k < 19; k++) g_combat.param_words[k] = 1000 + k;
    // An attribute without a mapping keeps its game number in word1 and is inactive, as 1012
    // shows. That explains the two ways to get a 2: attribute 16 maps to target 2 and is active,
    // while attribute 2 is merely left as it was.
    struct row {
        uint32_t attribute, word1;
        uint8_t active;
    } rows[] = {
        {1, 11, 1},     {14, 1, 1},     {15, 1, 1},     {16, 2, 1},     {19, 3, 1},     {20, 4, 1},
        {11, 5, 1},     {12, 6, 1},     {7, 7, 1},      {4, 8, 1},      {9, 9, 1},      {2, 2, 0},
        {3, 3, 0},      {1000, 12, 1},  {1001, 13, 1},  {1007, 14, 1},  {1008, 15, 1},  {1009, 19, 1},
        {1002, 16, 1},  {1003, 17, 1},  {1004, 20, 1},  {1018, 18, 1},  {1005, 21, 1},  {1006, 22, 1},
        {1012, 1012, 0},
    };
    world_skill_def* def = world_add_skill_def(100, 1);
    for (const row& r : rows) world_add_param(def, r.attribute);
    world_add_param(def, 0);                  // ends the list
    world_add_param(def, 14);                 // not read
    const skill_record* s = parsed(100);
    uint32_t n = sizeof rows / sizeof rows[0];
    // Only the entries made: the list's end and what follows it make none.
    ASSERT_EQ(s->formula_count, n);
    for (uint32_t i = 0; i < n; i++) {
        SCOPED_TRACE(rows[i].attribute);
        EXPECT_EQ(s->formulas[i].words[1], rows[i].word1);
        EXPECT_EQ(s->formulas[i].active, rows[i].active);
    }
}

TEST_F(SkillTest, ParametersRaiseParseFlags)
{
    small_table(2000);
    for (uint32_t k = 0; k < 19; k++) g_combat.param_words[k] = 1000 + k;
    // The flags belong to the record and sum up its entries, while the b columns belong to the one
    // entry. Words 12 to 16 all mark a damage entry and raise the first flag; 14 and 15 raise one
    // more. Words 17, 11 and 10 have a flag of their own at both levels. The failure message
    // counts flags from 1, the array from 0.
    struct row {
        uint32_t word;
        uint8_t flags[6];
        uint8_t b56, b57, b59, b60;
    } rows[] = {
        {12, {1, 0, 0, 0, 0, 0}, 1, 0, 0, 0}, {13, {1, 0, 0, 0, 0, 0}, 1, 0, 0, 0},
        {17, {0, 0, 0, 1, 0, 0}, 0, 1, 0, 0}, {14, {1, 0, 1, 0, 0, 0}, 1, 0, 0, 0},
        {15, {1, 1, 0, 0, 0, 0}, 1, 0, 0, 0}, {16, {1, 0, 0, 0, 0, 0}, 1, 0, 0, 0},
        {11, {0, 0, 0, 0, 1, 0}, 0, 0, 1, 0}, {10, {0, 0, 0, 0, 0, 1}, 0, 0, 0, 1},
        {0, {0, 0, 0, 0, 0, 0}, 0, 0, 0, 0},   // word 0 maps an attribute but raises nothing
    };
    uint32_t id = 100;
    // Every row gets its own definition and record. Sharing one would let the flags of earlier
    // rows add up in it.
    for (const row& r : rows) {
        SCOPED_TRACE(r.word);
        world_add_param(world_add_skill_def(id, 1), 1000 + r.word);
        const skill_record* s = parsed(id++);
        for (int k = 0; k < 6; k++) EXPECT_EQ(s->parse_flags[k], r.flags[k]) << "flag " << k + 1;
        const formula_entry& f = s->formulas[0];
        EXPECT_EQ(f.damage_entry, r.b56);
        EXPECT_EQ(f.flag57, r.b57);
        EXPECT_EQ(f.flag59, r.b59);
        EXPECT_EQ(f.flag60, r.b60);
    }
}

TEST_F(SkillTest, ParameterWordsValuesAndReferences)
{
    small_table(2000);
    // The limits are exclusive, and the references below sit right at them: trait 9 and skill 1999
    // are accepted, trait 10 and skill 2000 are not.
    g_combat.trait_count = 10;
    g_combat.param_words[19] = 50;   // formula base code
    auto trait = [](uint32_t id) {
        auto* t = world_new<world_trait_def>();
        t->id = id;
        return world_addr(t);
    };
    // Kind 63 marks a skill definition. The same helper also serves as a value reference further
    // down, where the parse stores the id 321 in word 12 and the kind 63 in word 13.
    auto skill = [](uint32_t id) {
        auto* d = world_new<world_skill_def>();
        d->kind = 63;
        d->id = id;
        return world_addr(d);
    };
    // Carries two candidate numbers so that the choice is visible. Kind 5 yields the value 44,
    // while kind 50, equal to the base code set above, yields the raw number 66.
    auto value = [](uint32_t kind, uint32_t v, uint32_t raw) {
        auto* d = world_new<world_value_def>();
        d->kind = kind;
        d->value = v;
        d->raw = raw;
        return world_addr(d);
    };
    world_skill_def* def = world_add_skill_def(100, 1);
    world_buff_param* p = world_add_param(def, 14, 7, 1.5f, -2.0f, 0.25f);
    p->mode = 3;
    p->mask = 0x19;
    p->src_trait = trait(5);
    p->dst_trait = trait(9);
    p->src_skill = skill(1500);
    p->dst_skill = skill(1999);
    p->value = skill(321);
    world_add_param(def, 14)->dst_trait = trait(10);     // not below the trait count
    world_add_param(def, 14)->src_skill = skill(2000);   // not below the skill count
    world_add_param(def, 14)->value = value(5, 44, 66);  // kind below the base code
    world_add_param(def, 14)->value = value(50, 44, 66);
    const skill_record* s = parsed(100);
    ASSERT_EQ(s->formula_count, 5u);

    const uint32_t* w = s->formulas[0].words;
    EXPECT_EQ(w[0], 7u);
    EXPECT_EQ(float_of(w[3]), 1.5f);
    EXPECT_EQ(float_of(w[4]), -2.0f);
    EXPECT_EQ(float_of(w[5]), 0.25f);
    EXPECT_EQ(w[6], 3u);
    EXPECT_EQ(w[7], 0x19u);
    EXPECT_EQ(w[8], 5u);
    EXPECT_EQ(w[9], 9u);
    EXPECT_EQ(w[10], 1500u);
    EXPECT_EQ(w[11], 1999u);
    EXPECT_EQ(w[12], 321u);
    EXPECT_EQ(w[13], 63u);
    EXPECT_EQ(s->formulas[0].active, 1);

    // An out-of-range reference turns the entry off by clearing its target and active mark, but
    // does not remove it. The count is still 5, and the entries after it keep their positions.
    for (uint32_t i : {1u, 2u}) {
        SCOPED_TRACE(i);
        const formula_entry& f = s->formulas[i];
        EXPECT_EQ(f.words[9], 0u);
        EXPECT_EQ(f.words[10], 0u);
        EXPECT_EQ(f.words[1], 0u);
        EXPECT_EQ(f.active, 0);
    }
    EXPECT_EQ(s->formulas[3].words[12], 44u);
    EXPECT_EQ(s->formulas[3].words[13], 5u);
    EXPECT_EQ(s->formulas[4].words[12], 66u);
    EXPECT_EQ(s->formulas[4].words[13], 50u);
}

TEST_F(SkillTest, TheBuffPartOfADefinition)
{
    small_table(2000);
    // Decides which buffs keep their stack limit in stack_limit_b: those whose stacking kind is 6.
    // Record 100 gets 25 that way, while 103 has kind 1 and gets 1 although its limit is 5.
    g_combat.stacking_kinds[3] = 6;
    // The position in this array decides the flag. In the rows below, types 20 and 21, at
    // positions 0 and 1, raise special_a, and types 25 and 26, at positions 5 and 6, raise
    // special_b.
    uint32_t types[10] = {20, 21, 0, 0, 24, 25, 26, 0, 0, 0};
    memcpy(g_combat.special_buff_types, types, sizeof types);
    // Category values above 255 are deliberate for what they show: 300 is stored in the record as
    // 44, so the special category has to be recognised from the full number before it is narrowed.
    // Position 1, with 301, does not raise the mark; positions 0, 2 and 4 do.
    uint32_t cats[5] = {300, 301, 302, 303, 304};
    memcpy(g_combat.categories, cats, sizeof cats);
    struct row {
        uint32_t id;
        uint16_t is_buff;
        uint32_t type, category, stacking, limit;
        uint8_t special_a, special_b, special_category;
        uint16_t limit_b;
    } rows[] = {
        {100, 1, 20, 300, 6, 25, 1, 0, 1, 25},
        {101, 1, 21, 301, 7, 9, 1, 0, 0, 1},
        {102, 1, 25, 302, 6, 3, 0, 1, 1, 3},
        {103, 1, 26, 304, 1, 5, 0, 1, 1, 1},
        {104, 0, 20, 300, 6, 25, 0, 0, 0, 0},   // not a buff: no buff data
    };
    for (const row& r : rows) {
        world_buff_detail* d = world_detail_of(world_add_skill_def(r.id, r.is_buff));
        d->type = r.type;
        d->category = r.category;
        d->stacking = r.stacking;
        d->stack_limit = r.limit;
        d->buff_class = 9;
        d->linked_effect = r.id == 100 ? world_addr(world_new<world_skill_def>()) : 0;
    }
    for (const row& r : rows) {
        SCOPED_TRACE(r.id);
        const skill_record* s = parsed(r.id);
        EXPECT_EQ(s->is_buff, r.is_buff);
        EXPECT_EQ(s->special_a, r.special_a);
        EXPECT_EQ(s->special_b, r.special_b);
        EXPECT_EQ(s->special_category, r.special_category);
        EXPECT_EQ(s->stack_limit_b, r.limit_b);
        EXPECT_EQ(s->has_linked_effect, r.id == 100 ? 1 : 0);
        // The flags and limits above must be zero for a record that is not a buff, even though its
        // detail was filled in. The fields below are compared for buffs alone.
        if (!r.is_buff) continue;
        EXPECT_EQ(s->buff_type, (uint8_t)r.type);
        EXPECT_EQ(s->category, (uint8_t)r.category);
        EXPECT_EQ(s->stacking_kind, r.stacking);
        EXPECT_EQ(s->stack_limit, r.limit);
        EXPECT_EQ(s->buff_class, 9u);
    }
}

TEST_F(SkillTest, NamedParametersMakeConversionHealthAndProcEntries)
{
    small_table(2000);
    // The buff's category below is set to the same number. That match is what gives the record
    // skill_value_proc; the second definition at the end has no such category and gets none.
    g_combat.categories[3] = 46;
    world_skill_def* def = world_add_skill_def(100, 1);
    world_detail_of(def)->category = 46;
    // Several named parameters together make one entry. From 3, To 5 and Percentage 25 become
    // evaluator 40 with source 3, target 5 and coefficient 0.25, and the two health parameters
    // join Attribute and Stat Increase in an entry for evaluator 41.
    world_add_named_param(def, L"From Attribute", 3);
    world_add_named_param(def, L"To Attribute", 5);
    world_add_named_param(def, L"Percentage", 25);
    world_add_named_param(def, L"Attribute", 2);
    world_add_named_param(def, L"Stat Increase", 100);
    world_add_named_param(def, L"Health Comparison", 1);
    // This parameter is read from its float field, so the integer is left at 0. It arrives as a
    // fraction: 50 becomes 0.5.
    world_add_named_param(def, L"Health Percent", 0)->fvalue = 50.0f;
    world_add_named_param(def, L"Proc Chance", 30);
    world_add_named_param(def, L"Something Else", 9);
    const skill_record* s = parsed(100);
    // Nine named parameters make three entries: no all-zero entries behind them.
    ASSERT_EQ(s->formula_count, 3u);

    const uint32_t* conv = s->formulas[0].words;
    EXPECT_EQ(conv[0], 40u);
    EXPECT_EQ(conv[1], 5u);
    EXPECT_EQ(conv[2], 3u);
    EXPECT_EQ(float_of(conv[3]), 0.25f);
    EXPECT_EQ(s->formulas[0].active, 1);
    const uint32_t* health = s->formulas[1].words;
    EXPECT_EQ(health[0], 41u);
    EXPECT_EQ(health[1], 2u);
    EXPECT_EQ(health[2], 1u);
    EXPECT_EQ(float_of(health[3]), 100.0f);
    EXPECT_EQ(float_of(health[4]), 0.5f);
    EXPECT_EQ(s->formulas[1].active, 1);
    // The proc entry is inactive, so applying the record's formulas passes over it. The chance
    // takes effect through proc_chance and the value function instead.
    const uint32_t* proc = s->formulas[2].words;
    EXPECT_EQ(proc[0], 42u);
    EXPECT_EQ(float_of(proc[3]), 30.0f);
    EXPECT_EQ(s->formulas[2].active, 0);
    EXPECT_EQ(s->proc_chance, 30);
    EXPECT_EQ(s->on_hit_value_fn, skill_value_proc);

    // Another category keeps the proc chance but gets no value function.
    world_skill_def* other = world_add_skill_def(101, 1);
    world_add_named_param(other, L"Proc Chance", 12);
    EXPECT_EQ(parsed(101)->proc_chance, 12);
    EXPECT_EQ(parsed(101)->on_hit_value_fn, nullptr);
}

// ---- applying entries ----

TEST_F(SkillTest, TheSelectorChoosesWhichCategoriesCount)
{
    small_table(2000);
    standard_formulas();
    world_agent* source_agent = nullptr;
    agent_record* agent = add(10, agent_kind_player);
    add(11, agent_kind_player, &source_agent);
    // Any selector other than 1 and 2 should act like 0 here, and an agent's address is such a
    // value. It must not unlock the two categories that wait for a selector.
    uint64_t game_source = world_addr(source_agent);
    struct row {
        uint8_t category;
        uint64_t selector;
        bool applies;
    } rows[] = {
        {7, 0, true},   {7, 1, false},  {7, 2, false},  {7, game_source, true},
        {40, 0, false}, {40, 1, true},  {40, 2, false}, {40, game_source, false},
        {50, 0, false}, {50, 1, false}, {50, 2, true},  {50, game_source, false},
    };
    skill_record* r = with_entries(100, {entry(5, 7, 10.0f)});
    for (const row& c : rows) {
        SCOPED_TRACE(testing::Message() << "category " << (int)c.category << " selector " << c.selector);
        r->category = c.category;
        // A fresh array per row, since the formulas add to what is there and an earlier 10 would
        // hide a case that did not apply.
        float a[agent_attribute_count] = {};
        formula_apply(a, r, agent, c.selector);
        EXPECT_EQ(a[6], c.applies ? 10.0f : 0.0f);
    }

    // The second special category does nothing while the agent has buff flag 5.
    r->category = 30;
    agent->buff_flags[5] = 1;
    float a[agent_attribute_count] = {};
    formula_apply(a, r, agent, 0);
    EXPECT_EQ(a[6], 0.0f);
    agent->buff_flags[5] = 0;
    formula_apply(a, r, agent, 0);
    EXPECT_EQ(a[6], 10.0f);
}

TEST_F(SkillTest, EntriesApplyInOrderUntilAStop)
{
    small_table(2000);
    standard_formulas();
    agent_record* npc = add(10, agent_kind_character);
    formula_entry inactive = entry(5, 1, 100.0f);
    inactive.active = 0;
    // For the non-player agent, a[0] becomes 2 + 5 = 7: the inactive 100 is skipped, and the 1000
    // lies behind the stop. The player-only 3 leaves a[1] at 0. Target 22 takes 50 percent of the
    // 200 in a[21], giving 100.
    with_entries(100, {
                          entry(5, 1, 2.0f),
                          inactive,
                          entry(5, 2, 3.0f, 0x08),      // player destinations only
                          entry(5, 22, 50.0f),           // percentage combiner
                          entry(5, 1, 5.0f, 0x19),       // applies, then stops
                          entry(5, 1, 1000.0f),
                      });
    float a[agent_attribute_count] = {};
    a[21] = 200.0f;
    formula_apply(a, &g_combat.skills[100], npc, 0);
    EXPECT_EQ(a[0], 7.0f);
    EXPECT_EQ(a[1], 0.0f);
    EXPECT_EQ(a[21], 100.0f);

    // A build adjuster runs first; a non-zero result replaces the entries.
    skill_record* adjusted = with_entries(101, {entry(5, 1, 2.0f)});
    adjusted->build_adjust_fn = build_adjust_minus75_50;
    float b[agent_attribute_count] = {};
    formula_apply(b, adjusted, npc, 0);
    EXPECT_EQ(b[15], -75.0f);
    EXPECT_EQ(b[0], 0.0f);
    // The agent has no traits, so this adjuster changes nothing and its 0 lets the entries run.
    // The array still holds the previous call's results, where b[0] stayed 0, so the 2 comes from
    // this call.
    adjusted->build_adjust_fn = build_adjust_trait2011;   // returns 0
    formula_apply(b, adjusted, npc, 0);
    EXPECT_EQ(b[0], 2.0f);

    // Conversions read the agent's own attributes.
    npc->attributes[2] = 1000.0f;
    formula_entry conversion = entry(40, 5, 0.25f);
    conversion.words[2] = 3;
    float c[agent_attribute_count] = {};
    formula_apply(c, with_entries(102, {conversion}), npc, 0);
    EXPECT_EQ(c[4], 250.0f);
}

// ---- the formulas ----

TEST_F(SkillTest, Evaluators)
{
    world_agent* w = nullptr;
    agent_record* npc = at_level(10, agent_kind_character, 40, 80, &w);
    world_health* h = world_health_of(w);
    // A health fraction of exactly 0.6. The gate needs more than its c4, so 0.5 lets the value
    // through and 0.6 does not.
    h->current = 600.0f;
    h->max = 1000.0f;
    float attrs[agent_attribute_count] = {};
    attrs[0] = 1000.0f;
    attrs[4] = 5.0f;
    attrs[6] = 200.0f;
    // With level 40, the plain form is c3 + c4 x level: 2 + 3 x 40 = 122. The level2 forms square
    // the level: 2 + 3 x 1600 = 4802. The attr6 forms then add 0.5 x 200 and the attr forms 0.5 x
    // 1000. The rounding rows take 5 from attrs[4]; 2.5 and -2.5 both round away from zero, and
    // source 0 gives 0.
    struct row {
        const char* name;
        formula_evaluator_fn fn;
        float c3, c4, c5;
        uint32_t word2;
        float want;
    } rows[] = {
        {"level", skill_formula_level, 2, 3, 0.5f, 0, 122},
        {"level attr6", skill_formula_level_attr6, 2, 3, 0.5f, 0, 222},
        {"level2 attr6", skill_formula_level2_attr6, 2, 3, 0.5f, 0, 4902},
        {"const", skill_formula_const, 2, 3, 0.5f, 0, 2},
        {"level attr", skill_formula_level_attr, 2, 3, 0.5f, 0, 622},
        {"level2 attr", skill_formula_level2_attr, 2, 3, 0.5f, 0, 5302},
        {"round half up", skill_formula_attr_round, 0.5f, 0, 0, 5, 3},
        {"round half down", skill_formula_attr_round, -0.5f, 0, 0, 5, -3},
        {"round no source", skill_formula_attr_round, 0.5f, 0, 0, 0, 0},
        {"health above", skill_formula_health_gate, 7, 0.5f, 0, 0, 7},
        {"health not above", skill_formula_health_gate, 7, 0.6f, 0, 0, 0},
        {"default", skill_formula_default, 2, 3, 0.5f, 0, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        formula_entry f = entry(0, 1, r.c3);
        f.words[4] = word_of(r.c4);
        f.words[5] = word_of(r.c5);
        f.words[2] = r.word2;
        EXPECT_FLOAT_EQ(r.fn(npc, nullptr, attrs, &f), r.want);
    }
}

TEST_F(SkillTest, Combiners)
{
    // The percentage combiner computes current x value / 100 but replaces zeros first. A current
    // of 0 counts as 1, so 50 gives 0.5, and a value of 0 counts as 0.000001, so the result is
    // tiny but not zero.
    struct row {
        formula_combiner_fn fn;
        float current, value, want;
    } rows[] = {
        {skill_formula_keep, 5, 9, 5},          {skill_formula_add, 5, 9, 14},
        {skill_formula_percent, 200, 50, 100},  {skill_formula_percent, 0, 50, 0.5f},
        {skill_formula_percent, 0, 0, 0.000001f / 100.0f},
        {skill_formula_percent, 200, 0, 200 * 0.000001f / 100.0f},
    };
    for (const row& r : rows) EXPECT_FLOAT_EQ(r.fn(r.current, r.value), r.want) << r.current << " " << r.value;
}

TEST_F(SkillTest, LevelScaleAndModifiers)
{
    agent_record* low = at_level(10, agent_kind_character, 40, 80);
    agent_record* full = at_level(11, agent_kind_character, 80, 80);
    EXPECT_FLOAT_EQ(skill_level_scale(low), 500.0f / 900.0f);
    EXPECT_FLOAT_EQ(skill_level_scale(full), 1.0f);
    // The fixture fills levels 0 to 83, so neither 90 nor 100 may be looked up; the scale is then
    // 1, as for a null agent.
    EXPECT_FLOAT_EQ(skill_level_scale(at_level(12, agent_kind_character, 90, 100)), 1.0f)
        << "levels the table does not hold";
    EXPECT_FLOAT_EQ(skill_level_scale(nullptr), 1.0f);

    agent_record* s = add(20, agent_kind_character);
    agent_record* d = add(21, agent_kind_character);
    // The two percentages multiply instead of adding up: 1.5 x 0.8 x 100 = 120, where a sum would
    // give 130. A factor below zero counts as 0, so -150 gives 0. The result is rounded, as 2.5 to
    // 3 and -6.05 to -6.
    struct row {
        float out, in, v, want;
    } rows[] = {
        {50, -20, 100, 120}, {-150, 0, 100, 0}, {0, 0, 2.5f, 3}, {10, 10, -5, -6},
    };
    for (const row& r : rows) {
        s->modifiers[18] = r.out;
        d->modifiers[19] = r.in;
        EXPECT_EQ(apply_out_in_modifiers(s, d, r.v), r.want) << r.out << " " << r.in << " " << r.v;
    }
    // The incoming modifier of d is still 10 from the last row, which is where the 110 comes from.
    // A null side counts as having no modifier.
    s->modifiers[18] = 50;
    EXPECT_EQ(apply_out_in_modifiers(nullptr, d, 100), 110.0f);
    EXPECT_EQ(apply_out_in_modifiers(s, nullptr, 100), 150.0f);

    // The owner's value: the master's when there is one.
    low->modifiers[0] = 1000;
    // 1000 x 500 / 900 is 555.6, rounded to 556. With a master, both the value and the scale come
    // from the master: 900 at full level stays 900.
    EXPECT_EQ(agent_level_scaled_value(low), 556.0f);
    full->modifiers[0] = 900;
    low->master = full;
    EXPECT_EQ(agent_level_scaled_value(low), 900.0f);
    // The sentinel stands for no master, so this undoes the link between the two records.
    low->master = sentinel();
}

TEST_F(SkillTest, ValueFunctions)
{
    small_table(2000);
    // Trait 1130 is set below, so the count has to be above it before any trait set is created.
    g_combat.trait_count = 2000;
    skill_record* skill = &g_combat.skills[100];
    // Two sets of three, each used as c0 + c1 x level squared + c2 x owner value. The sets are far
    // enough apart that each expected result shows which one was used.
    const float coef[6] = {10, 0.01f, 0.5f, 20, 0.02f, 1};
    memcpy(skill->coef, coef, sizeof coef);

    // The rows also pin down whose numbers count: scaled uses the applier's level, trait gated the
    // carrier's. Health gating doubles 574 to 1148 strictly below half health, so 0.5 itself does
    // not double. With a master, the plain function keeps the carrier's own level 40 but takes the
    // master's value of 1000. A carrier_out of 10 turns 574 into 631.
    struct row {
        const char* name;
        skill_value_fn fn;
        bool wvw, applier_trait, carrier_master_is_applier, carrier_last_hit;
        float target_health;
        int16_t proc_chance;
        float carrier_out;
        float want;
    } rows[] = {
        // applier level 80 of 80, attribute 0 1000: 10 + 6400 x 0.01 + 0.5 x 1000
        {"scaled", skill_value_scaled, false, false, false, false, 1, 0, 0, 574},
        {"scaled wvw", skill_value_scaled, true, false, false, false, 1, 0, 0, 1148},
        {"scaled modifiers", skill_value_scaled, false, false, false, false, 1, 0, 10, 631},
        // carrier level 40 of 80, attribute 0 900 scaled to 500: 10 + 16 + 250
        {"trait gated", skill_value_trait_gated, false, true, false, false, 1, 0, 0, 276},
        {"trait missing", skill_value_trait_gated, false, false, false, false, 1, 0, 0, 0},
        {"health 0.49", skill_value_health_gated, false, false, false, false, 0.49f, 0, 0, 1148},
        {"health 0.5", skill_value_health_gated, false, false, false, false, 0.5f, 0, 0, 574},
        {"icd1000 pve in wvw", skill_value_icd1000, true, false, false, false, 1, 0, 0, 574},
        {"icd500 carrier", skill_value_icd500, true, false, false, false, 1, 0, 0, 276},
        {"plain pve", skill_value_plain, true, false, false, false, 1, 0, 0, 276},
        // the WvW set, and the carrier's owner is now the applier: 20 + 1600 x 0.02 + 1000
        {"plain master", skill_value_plain, false, false, true, false, 1, 0, 0, 1052},
        // 5 + 0.0075 x 6400 + 0.0666 x 1000
        {"fixed", skill_value_fixed, false, false, false, false, 1, 0, 0, 120},
        {"proc", skill_value_proc, false, false, false, true, 1, 100, 0, 325},
        {"proc no last hit", skill_value_proc, false, false, false, false, 1, 100, 0, 0},
        {"proc no chance", skill_value_proc, false, false, false, true, 1, 0, 0, 0},
        {"proc negative", skill_value_proc, false, false, false, true, 1, -1, 0, 0},
    };
    uint16_t id = 10;
    for (const row& r : rows) {
        // New agents for every row, with running ids, because traits, cooldowns and modifiers stay
        // on the records. A cooldown left by one row would make the next one return 0.
        SCOPED_TRACE(r.name);
        agent_record* applier = at_level(id++, agent_kind_player, 80, 80);
        world_agent* carrier_agent = nullptr;
        agent_record* carrier = at_level(id++, agent_kind_character, 40, 80, &carrier_agent);
        world_agent* target_agent = nullptr;
        agent_record* target = at_level(id++, agent_kind_character, 80, 80, &target_agent);
        applier->modifiers[0] = 1000;
        carrier->modifiers[0] = 900;
        carrier->modifiers[18] = r.carrier_out;
        world_health_of(target_agent)->current = r.target_health * 1000.0f;
        agent_traitset_create(applier);
        if (r.applier_trait) agent_traitset_set(applier, 1130, 1);
        if (r.carrier_master_is_applier) carrier->master = applier;
        carrier->last_hit_result1 = r.carrier_last_hit;
        // The field is unsigned, so -1 is stored as 65535. The row expects 0 for it, which means
        // the function has to read the chance as signed.
        skill->proc_chance = (uint16_t)r.proc_chance;
        g_combat.map_is_wvw = r.wvw;
        EXPECT_EQ(r.fn(applier, carrier, target, 100), r.want);
        carrier->master = sentinel();
    }
    g_combat.map_is_wvw = 0;
}

TEST_F(SkillTest, ValueFunctionsKeepTheirCooldowns)
{
    small_table(2000);
    g_combat.trait_count = 2000;
    skill_record* skill = &g_combat.skills[100];
    // One small coefficient is enough for the functions that use them to return something other
    // than 0. That matters here because 0 is how a running cooldown shows.
    skill->coef[0] = 1;
    skill->proc_chance = 100;
    agent_record* a = at_level(10, agent_kind_player, 80, 80);
    agent_record* s = at_level(11, agent_kind_character, 80, 80);
    agent_record* d = at_level(12, agent_kind_character, 80, 80);
    agent_record* e = at_level(13, agent_kind_character, 80, 80);
    // The proc function returns 0 without a last hit or a chance. Both are given so that the 0
    // from the second call can be put down to the cooldown.
    s->last_hit_result1 = 1;
    for (skill_value_fn fn : {skill_value_icd1000, skill_value_icd500, skill_value_fixed, skill_value_proc}) {
        EXPECT_NE(fn(a, s, d, 100), 0.0f);
        EXPECT_EQ(fn(a, s, d, 100), 0.0f) << "within the cooldown";
        // The cooldowns are kept on the second argument, the carrier. They are emptied so that
        // each function starts fresh and the order of the list does not matter.
        pool_clear(s->cooldowns);
    }
    for (skill_value_fn fn : {skill_value_scaled, skill_value_health_gated, skill_value_plain}) {
        EXPECT_NE(fn(a, s, d, 100), 0.0f);
        EXPECT_NE(fn(a, s, d, 100), 0.0f) << "no cooldown";
    }
    // The trait-gated value keeps one cooldown per target.
    agent_traitset_create(a);
    agent_traitset_set(a, 1130, 1);
    pool_clear(s->cooldowns);
    // Two different targets right after each other both get a value. The pool then holds one entry
    // per target, keyed by the target's unique id and not by the skill.
    EXPECT_NE(skill_value_trait_gated(a, s, d, 100), 0.0f);
    EXPECT_NE(skill_value_trait_gated(a, s, e, 100), 0.0f);
    std::vector<uint64_t> keys;
    pool_iterator it;
    for (void* slot = pool_iter_first(s->cooldowns, &it); slot; slot = pool_iter_next(s->cooldowns, &it))
        keys.push_back(((cooldown_entry*)slot)->key);
    EXPECT_EQ(keys, (std::vector<uint64_t>{d->unique_id, e->unique_id}));
}

TEST_F(SkillTest, TheHitFunctionNotesTheSource)
{
    agent_record* s = add(10, agent_kind_player);
    agent_record* d = add(11, agent_kind_player);
    skill_formula_note_id(s, d, nullptr);
    // The source's id, 10, is stored on the destination. A null source is accepted and leaves the
    // earlier note in place.
    EXPECT_EQ(d->last_self_hit_source, 10);
    skill_formula_note_id(nullptr, d, nullptr);
    EXPECT_EQ(d->last_self_hit_source, 10);
}

TEST_F(SkillTest, BuildAdjusters)
{
    // Has to be above the highest trait used in the rows, 2011.
    g_combat.trait_count = 3000;
    // The result matters as much as the changes: 1 makes formula_apply drop the record's own
    // entries, even where nothing was changed, as in the row without trait 1900; 0 lets them run.
    // Flags are positions in item_type_flags. Flag 14 or 5 turns 120 into 240 for plus120_a. For
    // per_stack, flag 3 alone gives 5, and flags 1 to 3 give 7.5 on an ordinary map and 10
    // elsewhere.
    struct row {
        const char* name;
        skill_build_adjust_fn fn;
        std::vector<uint32_t> traits, flags;
        uint16_t species, char_word;
        bool wvw, ordinary;
        std::vector<std::pair<int, float>> changes;
        uint64_t result;
    } rows[] = {
        {"trait2011", build_adjust_trait2011, {2011}, {}, 0, 3, false, false, {{4, 50}, {6, 100}}, 0},
        {"trait2011 without", build_adjust_trait2011, {}, {}, 0, 3, false, false, {}, 0},
        {"minus75_50", build_adjust_minus75_50, {}, {}, 0, 3, false, false, {{15, -75}, {16, -50}}, 1},
        {"trait1900 wvw", build_adjust_trait1900, {1900}, {}, 0, 3, true, false, {{0, 75}, {6, 75}}, 1},
        {"trait1900", build_adjust_trait1900, {1900}, {}, 0, 3, false, true, {{0, 150}, {6, 150}}, 1},
        {"trait1900 without", build_adjust_trait1900, {}, {}, 0, 3, false, true, {}, 1},
        {"species 16286", build_adjust_species_minus80, {}, {}, 16286, 0, false, false, {{15, -80}, {16, -80}}, 1},
        {"species 16246", build_adjust_species_minus80, {}, {}, 16246, 0, false, false, {{15, -80}, {16, -80}}, 1},
        {"species linked", build_adjust_species_minus80, {}, {}, 16286, 3, false, false, {}, 1},
        {"species other", build_adjust_species_minus80, {}, {}, 1, 0, false, false, {}, 1},
        {"plus120_a", build_adjust_plus120_a, {}, {}, 0, 3, false, false, {{6, 120}}, 1},
        {"plus120_a 14", build_adjust_plus120_a, {}, {14}, 0, 3, false, false, {{6, 240}}, 1},
        {"plus120_a 5", build_adjust_plus120_a, {}, {5}, 0, 3, false, false, {{6, 240}}, 1},
        {"plus120_b", build_adjust_plus120_b, {}, {}, 0, 3, false, false, {{8, 120}}, 1},
        {"plus120_b 0", build_adjust_plus120_b, {}, {0}, 0, 3, false, false, {{6, 120}, {8, 120}}, 1},
        {"plus120_c 12", build_adjust_plus120_c, {}, {12}, 0, 3, false, false, {{6, 240}}, 1},
        {"per_stack none", build_adjust_per_stack, {}, {}, 0, 3, false, true, {}, 1},
        {"per_stack one", build_adjust_per_stack, {}, {3}, 0, 3, false, true, {{13, 5}, {14, 5}, {18, 5}}, 1},
        {"per_stack ordinary", build_adjust_per_stack, {}, {1, 2, 3}, 0, 3, false, true,
         {{13, 7.5f}, {14, 7.5f}, {18, 7.5f}}, 1},
        {"per_stack elsewhere", build_adjust_per_stack, {}, {1, 2, 3}, 0, 3, false, false,
         {{13, 10}, {14, 10}, {18, 10}}, 1},
        {"plus90", build_adjust_plus90, {}, {}, 0, 3, false, false, {{5, 21}, {6, 90}}, 1},
        {"plus90 11", build_adjust_plus90, {}, {11}, 0, 3, false, false, {{5, 21}, {6, 180}}, 1},
    };
    uint16_t id = 10;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        world_agent* w = nullptr;
        agent_record* agent = add(id++, agent_kind_player, &w);
        world_character_of(w)->word = r.char_word;
        agent->species = r.species;
        agent->base_attributes[0] = 1000;
        agent->base_attributes[1] = 500;
        agent->base_attributes[6] = 300;
        agent_traitset_create(agent);
        for (uint32_t t : r.traits) agent_traitset_set(agent, t, 1);
        for (uint32_t f : r.flags) agent->item_type_flags[f] = 1;
        g_combat.map_is_wvw = r.wvw;
        g_combat.map_is_ordinary = r.ordinary;
        float a[agent_attribute_count] = {};
        EXPECT_EQ(r.fn(agent, a, 0), r.result);
        // Expected values start at zero and all attributes are compared, so a write to an
        // attribute not listed in the row fails too.
        float want[agent_attribute_count] = {};
        for (const auto& c : r.changes) want[c.first] = c.second;
        for (uint32_t i = 0; i < agent_attribute_count; i++) EXPECT_FLOAT_EQ(a[i], want[i]) << "a[" << i << "]";
    }
    g_combat.map_is_wvw = g_combat.map_is_ordinary = 0;
}

// ---- the buff estimate ----

TEST_F(SkillTest, BuffEstimateCountsWholeTicks)
{
    small_table(2000);
    standard_formulas();
    // The estimate compares an entry's target with these codes and not with attribute positions,
    // so each one needs a distinct value.
    for (uint32_t k = 0; k < 19; k++) g_combat.param_words[k] = 1000 + k;
    const uint32_t* pw = g_combat.param_words;
    world_agent* dst_agent = nullptr;
    agent_record* src = at_level(10, agent_kind_character, 80, 80);
    agent_record* dst = at_level(11, agent_kind_character, 80, 80, &dst_agent);
    world_health_of(dst_agent)->max = 2000.0f;
    skill_record* r = with_entries(100, {
                                            entry(5, pw[13], 10.0f),   // ticking
                                            entry(5, pw[11], 3.0f),    // instant
                                        });
    // Hand-filled records carry no parse flags, and without a suitable one the estimate gives up
    // before looking at the entries.
    r->parse_flags[0] = 1;
    // The duration is rounded up to ticks of 40 ms, and 25 ticks make the full value: 1001 ms is
    // 26 ticks, so 10 x 26 / 25 = 10.4. Instant ignores the duration and picks the other entry, so
    // the result is 3 even for 0 ms. A result of 0 means that something matched, whereas -1 means
    // there is no estimate.
    struct row {
        uint32_t duration;
        int32_t instant;
        float want;
    } rows[] = {
        {1001, 0, 10.4f},   // 26 ticks of 40 ms
        {1000, 0, 10.0f},
        {40, 0, 0.4f},
        {1, 0, 0.4f},
        {0, 0, 0.0f},       // found, nothing dealt
        {1001, 4, 3.0f},    // instant: always 25 ticks
        {0, 1, 3.0f},
    };
    for (const row& c : rows)
        EXPECT_FLOAT_EQ(buff_amount_estimate(100, c.duration, src, dst, c.instant, 0), c.want)
            << c.duration << " " << c.instant;

    r->parse_flags[0] = 0;
    EXPECT_EQ(buff_amount_estimate(100, 1000, src, dst, 0, 0), -1.0f) << "never estimated";
    r->parse_flags[5] = 1;
    EXPECT_FLOAT_EQ(buff_amount_estimate(100, 1000, src, dst, 0, 0), 10.0f);

    // Nothing that counts: no estimate.
    skill_record* none = with_entries(101, {entry(5, pw[11], 3.0f), entry(5, 7, 3.0f)});
    none->parse_flags[4] = 1;
    EXPECT_EQ(buff_amount_estimate(101, 1000, src, dst, 0, 0), -1.0f);
}

TEST_F(SkillTest, BuffEstimateEntryKinds)
{
    small_table(2000);
    standard_formulas();
    for (uint32_t k = 0; k < 19; k++) g_combat.param_words[k] = 1000 + k;
    const uint32_t* pw = g_combat.param_words;
    world_agent* npc_agent = nullptr;
    agent_record* src = at_level(10, agent_kind_character, 40, 80);
    agent_record* npc = at_level(11, agent_kind_character, 80, 80, &npc_agent);
    agent_record* player = at_level(12, agent_kind_player, 40, 80);
    world_health_of(npc_agent)->max = 2000.0f;
    src->modifiers[0] = 900;
    src->modifiers[14] = 50;
    npc->modifiers[16] = -50;
    npc->modifiers[21] = 2;

    // All rows use 1000 ms, which is 25 ticks, so the result is the entry's full value of 2 times
    // any factor. A player's health is taken as 15922 scaled by level, where other agents use
    // their real maximum. Word 14 needs the moving argument or a moving destination, word 15 a
    // destination at rest, and word 16 a tick count divisible by 3: 6 passes, 7 does not.
    struct row {
        const char* name;
        uint32_t word;
        uint8_t category;
        agent_record* dst;
        int32_t instant;
        uint32_t moving_flag;
        uint8_t dst_moving;
        uint32_t dst_ticks;
        float want;
    } rows[] = {
        {"health npc", 12, 7, npc, 0, 0, 0, 0, 2 * 2000.0f},
        {"health player", 12, 7, player, 0, 0, 0, 0, 2 * 15922.0f * 500 / 900},
        {"health instant", 12, 7, npc, 1, 0, 0, 0, -1},
        {"second special category", 13, 30, npc, 0, 0, 0, 0, 2 * 1.5f},
        {"moving flag", 14, 7, npc, 0, 1, 0, 0, 2},
        {"destination moving", 14, 7, npc, 0, 0, 1, 0, 2},
        {"still", 14, 7, npc, 0, 0, 0, 0, -1},
        {"not moving", 15, 7, npc, 0, 0, 0, 0, 2},
        {"not moving but moving", 15, 7, npc, 0, 0, 1, 0, -1},
        {"every third tick", 16, 7, npc, 0, 0, 0, 6, 2},
        {"not a third tick", 16, 7, npc, 0, 0, 0, 7, -1},
        {"instant word 10", 10, 7, npc, 1, 0, 0, 0, 2},
        {"word 10 ticking", 10, 7, npc, 0, 0, 0, 0, -1},
    };
    // One record serves all rows; the loop changes its target word and category in place. That
    // works because the record is already marked parsed.
    skill_record* r = with_entries(100, {entry(5, 0, 2.0f)});
    r->parse_flags[0] = 1;
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        r->formulas[0].words[1] = pw[c.word];
        r->category = c.category;
        c.dst->moving = c.dst_moving;
        c.dst->sim_ticks = c.dst_ticks;
        EXPECT_FLOAT_EQ(buff_amount_estimate(100, 1000, src, c.dst, c.instant, c.moving_flag), c.want);
    }

    // The evaluator sees the source's scaled attributes.
    r->formulas[0] = entry(6, pw[13], 0.0f);
    r->formulas[0].words[5] = word_of(1.0f);   // c5 x attrs[0]
    r->category = 7;
    EXPECT_FLOAT_EQ(buff_amount_estimate(100, 1000, src, npc, 0, 0), 900.0f * 500 / 900);

    // An entry with the stop bit ends the walk once it passed.
    skill_record* stop = with_entries(101, {entry(5, pw[13], 1.0f, 0x19), entry(5, pw[13], 100.0f)});
    stop->parse_flags[0] = 1;
    EXPECT_FLOAT_EQ(buff_amount_estimate(101, 1000, src, npc, 0, 0), 1.0f);

    // Missing records stand in as the sentinel; unreadable attributes give no estimate.
    EXPECT_FLOAT_EQ(buff_amount_estimate(101, 1000, nullptr, nullptr, 0, 0), 1.0f);
    // The pointer is kept and put back at the end, so that the later teardown finds the record's
    // own array again. While it points at unreadable memory the result must be -1 and not a value
    // computed from part of the attributes.
    float* own = src->modifiers;
    src->modifiers = (float*)world_noaccess();
    EXPECT_EQ(buff_amount_estimate(101, 1000, src, npc, 0, 0), -1.0f);
    src->modifiers = own;
}

}  // namespace
