/*
 * Builds the table of skill records, sized by asking the game which ids exist, and turns a buff's
 * game definition into formula entries that change an attribute array. skill_table_build runs
 * first: it allocates the records, attaches handlers to known ids, then fills the evaluator and
 * combiner tables and the game values kept in the context. Definitions are parsed later, on first
 * use: formula_apply calls buffdef_parse, which compares what it reads with those game values, so
 * they must be in place before a parse. Each active entry then goes through a condition, an
 * evaluator picked by its first word and a combiner picked by its target attribute. The shared
 * state is g_combat, and each record carries its own parse state so that threads can meet on it.
 */
#include "combat/skills.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <initializer_list>

#include "base/heap.h"
#include "base/lang.h"
#include "combat/agent.h"
#include "combat/context.h"
#include "combat/intake.h"
#include "combat/sim.h"
#include "combat/worker.h"
#include "game/game_addr.h"
#include "game/gcall.h"
#include "game/gmem.h"

namespace {

constexpr uint32_t skill_name_bytes = 128;
constexpr uint32_t probe_first_id = 68000;
constexpr uint32_t probe_step = 100;
// Ends the probing after this many misses in a row, so a gap of up to ten probed ids does not cut
// the table short.
constexpr uint32_t probe_miss_limit = 11;
// A game that answers every probe must not make us allocate without end.
constexpr uint32_t probe_id_limit = 400000;

// Stride of the parameter list: 18 u32 words, so the last field parse_parameter reads (8 bytes at
// offset 64) ends exactly at the next entry.
constexpr uint32_t param_entry_bytes = 72;
constexpr uint32_t named_entry_bytes = 64;
constexpr uint32_t named_value_offset = 0x18;
constexpr uint32_t named_name_chars = 64;
constexpr uint32_t base_code_index = 100;   // u32 index in skill 1001's detail table

// These three numbers are chosen here for entries made from named parameters; register_evaluators
// puts functions at 40 and 41 after the numbers read from the game, so these win a clash.
constexpr uint32_t evaluator_conversion = 40;
constexpr uint32_t evaluator_health = 41;
constexpr uint32_t evaluator_proc = 42;
// Entries made from named parameters have no condition of their own: any destination.
constexpr uint32_t any_destination_mask = 0x18;

uint64_t skill_def(uint32_t id) { return gcall_content_get(id, content_kind_skill); }
uint64_t skill_detail(uint32_t id) { return gmem_field_u64_60(skill_def(id)); }

// u32 at index of a skill's detail parameter list; found = the list exists.
uint32_t param_list_u32(uint32_t id, uint32_t index, bool* found)
{
    // A missing list and a stored 0 both return 0; callers that must tell them apart pass found.
    uint64_t list = gmem_buffdetail_params(skill_detail(id));
    if (found) *found = list != 0;
    return list ? gmem_u32(list, 4ull * index, 0) : 0;
}

// Bounds check for ids written into the code. It needs skill_count to be set already, and callers
// drop an id for which it returns null.
skill_record* record_for(combat_context* ctx, uint32_t id)
{
    // Record 0 stands for every unknown id: a handler there would act on all of them.
    return id < ctx->skill_count ? &ctx->skills[id] : nullptr;
}

void set_pseudo_name(combat_context* ctx, uint32_t id, uint32_t text_id)
{
    skill_record* r = record_for(ctx, id);
    if (!r) return;
    // A buffer the record already has is reused. The record owns it and skill_table_free releases
    // it.
    if (!r->name) r->name = (char*)heap_alloc(skill_name_bytes);
    const char* text = lang_get(text_id);
    if (text) snprintf(r->name, skill_name_bytes, "%s", text);
    else snprintf(r->name, skill_name_bytes, "%u", id);
    r->loaded = 1;
}

// The coefficients may come from another skill than the one that gets the handler: 26646 takes its
// own from 28027.
struct coef_source {
    uint32_t id;
    uint32_t pve_entry;    // all ones: none
    uint32_t wvw_entry;
};

// Stores fn in the removal slot or the on-hit slot and copies the coefficients into the record,
// PvE into coef[0..2] and World versus World into coef[3..5].
void set_value_handler(combat_context* ctx, uint32_t id, skill_value_fn fn, bool removal,
                       coef_source coef)
{
    skill_record* r = record_for(ctx, id);
    if (!r) return;
    if (removal) r->removal_fn = fn;
    else r->on_hit_value_fn = fn;
    // Entry 0 is a real entry, so all ones has to mean none; the three coefficients concerned are
    // then left as they were.
    if (coef.pve_entry != ~0u) skill_coef_read(ctx, coef.id, coef.pve_entry, &r->coef[0], &r->coef[1], &r->coef[2]);
    if (coef.wvw_entry != ~0u) skill_coef_read(ctx, coef.id, coef.wvw_entry, &r->coef[3], &r->coef[4], &r->coef[5]);
}

// Needs the records and skill_count in place. An id past the end of the table is skipped without
// notice.
void install_handlers(combat_context* ctx)
{
    struct adjuster {
        uint32_t id;
        skill_build_adjust_fn fn;
    };
    static const adjuster adjusters[] = {
        {13732, build_adjust_plus120_c}, {14049, build_adjust_plus120_a},
        {14257, build_adjust_plus120_b}, {26589, build_adjust_per_stack},
        {63360, build_adjust_plus90},    {29502, build_adjust_trait2011},
        {42246, build_adjust_trait1900}, {33983, build_adjust_minus75_50},
        {35002, build_adjust_species_minus80},
    };
    for (const adjuster& a : adjusters)
        if (skill_record* r = record_for(ctx, a.id)) r->build_adjust_fn = a.fn;

    set_value_handler(ctx, 26646, skill_value_scaled, true, {28027, 1, 3});
    for (uint32_t id : {13036u, 13054u, 13094u, 13095u, 13133u, 21780u})
        set_value_handler(ctx, id, skill_value_trait_gated, true, {14191, 0, 1});
    set_value_handler(ctx, 72975, skill_value_health_gated, true, {72975, 0, 1});
    // Only a PvE entry is given, so coef[3..5] are not written for this skill.
    set_value_handler(ctx, 45026, skill_value_icd1000, false, {45026, 0, ~0u});
    set_value_handler(ctx, 51692, skill_value_fixed, false, {0, ~0u, ~0u});
    set_value_handler(ctx, 30285, skill_value_icd500, false, {30566, 4, 5});
    set_value_handler(ctx, 13814, skill_value_plain, false, {13814, 4, 2});
    if (skill_record* r = record_for(ctx, 30105)) r->hit_fn = skill_formula_note_id;

    // Marked ahead of the parse. parse_definition sets special_b but never clears it, so the mark
    // survives there.
    for (uint32_t id : {30070u, 33423u, 15090u, 53180u, 1870u, 3138u})
        if (skill_record* r = record_for(ctx, id)) r->special_b = 1;
}

void install_pseudo_names(combat_context* ctx)
{
    struct pseudo {
        uint32_t id;
        uint32_t text;
    };
    static const pseudo fixed[] = {
        {23275, 1099}, {23276, 1100}, {23277, 967}, {23279, 967}, {23281, 967},
        {23278, 968},  {23280, 968},  {23282, 968}, {23284, 1102}, {23285, 1101},
        {23300, 1154},
    };
    for (const pseudo& p : fixed) set_pseudo_name(ctx, p.id, p.text);
    // Consecutive ids take consecutive texts: 23286 to 23293 get texts 1103 to 1110, and the next
    // loop gives 23294 to 23299 texts 1131 to 1136.
    for (uint32_t i = 0; i < 8; i++) set_pseudo_name(ctx, 23286 + i, 1103 + i);
    for (uint32_t i = 0; i < 6; i++) set_pseudo_name(ctx, 23294 + i, 1131 + i);
}

// The game's evaluator numbers are not fixed here but read from skills known to use them. Index 1
// is byte 4 of the first parameter, the field parse_parameter stores as the evaluator; index 19 is
// byte 76, the same field of the second parameter (72 + 4).
void register_evaluators(combat_context* ctx)
{
    struct slot {
        uint32_t id;
        uint32_t index;            // u32 index in the skill's parameter list
        formula_evaluator_fn fn;
    };
    static const slot slots[7] = {
        {2492, 1, skill_formula_level},       {723, 1, skill_formula_level_attr6},
        {35149, 1, skill_formula_level2_attr6}, {69, 1, skill_formula_const},
        {751, 1, skill_formula_level},        {9148, 1, skill_formula_level_attr},
        {35149, 19, skill_formula_level2_attr},
    };
    for (uint32_t i = 0; i < 7; i++) {
        bool found;
        uint32_t index = param_list_u32(slots[i].id, slots[i].index, &found);
        // Without that skill's list the index would read as 0 and take over entry 0.
        if (!found) continue;
        // The number is kept as read, even when it is too large; only the write into the function
        // table is bounded. If two slots read the same number, the later one wins.
        ctx->evaluator_slots[i] = index;
        if (index < evaluator_count) ctx->evaluators[index] = slots[i].fn;
    }
    ctx->evaluators[evaluator_conversion] = skill_formula_attr_round;
    ctx->evaluators[evaluator_health] = skill_formula_health_gate;
}

// Indexed by target attribute, as formula_apply looks them up. The default must be written first,
// because the three lines after it replace single slots.
void install_combiners(combat_context* ctx)
{
    for (uint32_t i = 0; i < combiner_count; i++) ctx->combiners[i] = skill_formula_add;
    ctx->combiners[0] = skill_formula_keep;
    // 21 and 22 are the attributes internal_attribute gives for parameter words 5 and 6; their
    // values combine as percentages instead of being added.
    ctx->combiners[21] = skill_formula_percent;
    ctx->combiners[22] = skill_formula_percent;
}

// Learns the game's own codes from skills known to carry them. The parse compares against these
// values, so they must be read before a definition is parsed.
void read_game_values(combat_context* ctx)
{
    static const uint32_t type_ids[10] = {762, 52329, 27737, 31413, 872, 791, 27705, 72113, 72110, 72118};
    for (uint32_t i = 0; i < 10; i++) {
        uint64_t detail = skill_detail(type_ids[i]);
        // A missing definition keeps the start value, which matches no buff.
        if (detail) ctx->special_buff_types[i] = gmem_field_u32_14(detail);
    }

    struct word {
        uint32_t id;
        uint32_t index;
    };
    // Index 0, 18 or 36 is the attribute code of the first, second or third parameter, as one
    // parameter is 18 words long.
    static const word words[19] = {
        {20612, 0}, {51706, 0}, {45744, 0}, {45744, 18}, {45744, 36}, {32134, 0}, {32134, 18},
        {34659, 0}, {34659, 18}, {34659, 36}, {16120, 0}, {28450, 18}, {15773, 0}, {736, 0},
        {20197, 18}, {19426, 18}, {7858, 0}, {786, 0}, {26766, 0},
    };
    // A missing list gives 0, which matches no parameter, because parse_definition stops at
    // attribute code 0.
    for (uint32_t i = 0; i < 19; i++) ctx->param_words[i] = param_list_u32(words[i].id, words[i].index, nullptr);
    uint64_t table = gmem_skilldetail_table(skill_detail(1001));
    // Upper bound of the value kinds that parse_parameter reads through gmem_param_value. When it
    // is 0, no kind lies below it and such values are read directly.
    ctx->param_words[19] = table ? gmem_u32(table, 4ull * base_code_index, 0) : 0;

    static const uint32_t stacking_ids[5] = {1122, 725, 718, 740, 38134};
    for (uint32_t i = 0; i < 5; i++) ctx->stacking_kinds[i] = gmem_field_u32_0c(skill_detail(stacking_ids[i]));
    // The order matters: formula_apply and parse_definition pick these by position, 2 for skill
    // 736, 3 for 46587 and 4 for 46668.
    static const uint32_t category_ids[5] = {740, 762, 736, 46587, 46668};
    for (uint32_t i = 0; i < 5; i++) ctx->categories[i] = gmem_buffdetail_category(skill_detail(category_ids[i]));
}

// ---- the parse ----

// Internal attribute index of a game attribute code; 0 when it has none.
uint32_t internal_attribute(const combat_context* ctx, uint32_t a)
{
    // Fixed codes come in pairs that share one index, such as 14 and 15 for index 1. They are
    // tested before the codes read from the game, so they win if both match.
    switch (a) {
    case 1: return 11;
    case 14: case 15: return 1;
    case 16: case 17: return 2;
    case 18: case 19: return 3;
    case 20: case 21: return 4;
    case 10: case 11: return 5;
    case 12: case 13: return 6;
    case 6: case 7: return 7;
    case 4: case 5: return 8;
    case 8: case 9: return 9;
    default: break;
    }
    struct by_word {
        uint8_t word, index;
    };
    // The first match wins, so the order decides if two of the words read from the game are equal.
    static const by_word order[] = {{0, 12}, {1, 13}, {7, 14}, {8, 15}, {9, 19}, {2, 16},
                                    {3, 17}, {4, 20}, {18, 18}, {5, 21}, {6, 22}};
    for (const by_word& w : order)
        if (a == ctx->param_words[w.word]) return w.index;
    return 0;
}

// The parse flags and entry flag bytes of a parameter's attribute (first match).
void mark_parse_flags(const combat_context* ctx, uint32_t a, skill_record* r, formula_entry* f)
{
    // The record's flags add up over its parameters, while the bytes in the entry describe that
    // one parameter.
    const uint32_t* w = ctx->param_words;
    uint8_t* flag = r->parse_flags;   // flag k at [k - 1]
    if (a == w[12] || a == w[13]) {
        flag[0] = 1;
        f->damage_entry = 1;
    } else if (a == w[17]) {
        flag[3] = 1;
        f->flag57 = 1;
    } else if (a == w[14]) {
        // Two flags at once: the buff ticks (skill_ticks) and also answers skill_gadget_result1.
        // The next branch does the same with skill_kill_flush.
        flag[2] = flag[0] = 1;
        f->damage_entry = 1;
    } else if (a == w[15]) {
        flag[0] = flag[1] = 1;
        f->damage_entry = 1;
    } else if (a == w[16]) {
        flag[0] = 1;
        f->damage_entry = 1;
    } else if (a == w[11]) {
        flag[4] = 1;
        f->flag59 = 1;
    } else if (a == w[10]) {
        flag[5] = 1;
        f->flag60 = 1;
    }
}

// Copies one game parameter into an entry. References are stored as ids instead of addresses, so
// conditions can be tested without following them again.
void parse_parameter(const combat_context* ctx, uint64_t p, skill_record* r, formula_entry* f, uint32_t a)
{
    uint32_t* word = f->words;
    uint32_t index = internal_attribute(ctx, a);
    // An attribute without an internal index keeps the game's code but is left inactive. Code 14
    // becomes 1 and active; code 2, if no word from the game matches it, stays 2 and must not be
    // taken for internal index 2.
    word[1] = index ? index : a;
    f->active = index ? 1 : 0;
    mark_parse_flags(ctx, a, r, f);

    word[0] = gmem_u32(p, 4, 0);
    word[3] = gmem_u32(p, 8, 0);
    word[4] = gmem_u32(p, 12, 0);
    word[5] = gmem_u32(p, 16, 0);
    word[6] = gmem_u32(p, 20, 0);
    word[7] = gmem_u32(p, 40, 0);
    word[8] = gmem_def_id(gmem_u64(p, 32, 0));
    word[9] = gmem_def_id(gmem_u64(p, 48, 0));
    word[10] = gmem_def_id(gmem_u64(p, 56, 0));
    word[11] = gmem_def_id(gmem_u64(p, 64, 0));
    // The kind decides how the value is read, and the skill kind is tested before the bound.
    // Without a value, words 12 and 13 are not written.
    if (uint64_t value = gmem_u64(p, 24, 0)) {
        uint32_t kind = gmem_def_kind(value);
        word[13] = kind;
        if (kind == content_kind_skill) word[12] = gmem_def_id(value);
        else if (kind < ctx->param_words[19]) word[12] = gmem_param_value(value);
        else word[12] = gmem_u32(value, 8, 0);
    }
    // A reference the tables cannot hold makes the entry unusable.
    for (uint32_t k = 8; k <= 11; k++) {
        // Words 8 and 9 are traits, 10 and 11 skills; 0 means no reference. With 74100 skills, id
        // 74099 is kept and 74100 disables the entry. Parse flags already set on the record stay
        // set.
        uint32_t limit = k <= 9 ? ctx->trait_count : ctx->skill_count;
        if (word[k] && word[k] >= limit) {
            word[k] = 0;
            word[1] = 0;
            f->active = 0;
        }
    }
}

// Keeps the bits of the float, since the entry's words are integers: 1.0 becomes 0x3F800000, not
// 1.
uint32_t f32_word(float v)
{
    uint32_t w;
    memcpy(&w, &v, 4);
    return w;
}

// What the named parameters collect until they make an entry.
struct named_state {
    // Zero means not seen yet, so a parameter whose value is 0 does not count towards a complete
    // set.
    uint32_t to, from, attr, inc, cmp, chance;
    float pct;
};

// Hands out the next entry. During the parse formula_count is still the room allocated, not the
// number of entries made, so it serves as the limit here.
formula_entry* append(skill_record* r, uint32_t* used)
{
    if (*used >= r->formula_count) return nullptr;
    formula_entry* f = &r->formulas[(*used)++];
    f->words[7] = any_destination_mask;
    return f;
}

// Takes in one named parameter and makes an entry as soon as a set is complete, whatever order the
// names came in. The state lives across calls and is cleared after each set, even if there was no
// room for the entry.
void parse_named(const combat_context* ctx, uint64_t e, skill_record* r, uint32_t category,
                 named_state* st, uint32_t* used)
{
    wchar_t name[named_name_chars];
    gmem_copy_wide(gmem_u64(e, 0, 0), name, named_name_chars);
    uint16_t value = gmem_u16(e, named_value_offset, 0);
    if (!wcscmp(name, L"To Attribute")) st->to = value;
    else if (!wcscmp(name, L"From Attribute")) st->from = value;
    else if (!wcscmp(name, L"Percentage")) st->pct = value / 100.0f;
    else if (!wcscmp(name, L"Attribute")) st->attr = value;
    else if (!wcscmp(name, L"Stat Increase")) st->inc = value;
    else if (!wcscmp(name, L"Health Percent")) st->pct = gmem_f32(e, named_value_offset, 0.0f) / 100.0f;
    else if (!wcscmp(name, L"Health Comparison")) st->cmp = value;
    else if (!wcscmp(name, L"Proc Chance")) st->chance = value;

    // Tested before the health set because both use pct; the pair of attributes is what tells them
    // apart.
    if (st->pct != 0.0f && st->from && st->to) {
        if (formula_entry* f = append(r, used)) {
            f->words[0] = evaluator_conversion;
            // Stored as given, without going through internal_attribute as a plain parameter's
            // code does.
            f->words[1] = st->to;
            f->words[2] = st->from;
            f->words[3] = f32_word(st->pct);
            f->active = 1;
        }
        *st = {};
    }
    if (st->attr && st->inc && st->cmp && st->pct != 0.0f) {
        if (formula_entry* f = append(r, used)) {
            f->words[0] = evaluator_health;
            f->words[1] = st->attr;
            f->words[2] = st->cmp;
            f->words[3] = f32_word((float)st->inc);
            f->words[4] = f32_word(st->pct);
            f->active = 1;
        }
        *st = {};
    }
    // A chance is complete by itself. It makes its entry at once and clears whatever else had been
    // gathered; unlike the other two sets, it does not mark the entry active.
    if (st->chance) {
        if (formula_entry* f = append(r, used)) {
            f->words[0] = evaluator_proc;
            f->words[3] = f32_word((float)st->chance);
        }
        r->proc_chance = (uint16_t)st->chance;
        // Replaces a value function that install_handlers may have put there, but only for buffs
        // in the category read from skill 46587.
        if (category == ctx->categories[3]) r->on_hit_value_fn = skill_value_proc;
        *st = {};
    }
}

// Runs for one thread at a time on a record, under the claim taken in buffdef_parse. The buff
// fields are filled only for buffs; parameters are read for other skills too, with category 0.
void parse_definition(combat_context* ctx, skill_record* r, uint64_t content)
{
    uint64_t detail = gmem_field_u64_60(content);
    uint32_t category = 0;
    if (detail && gmem_skilldef_is_buff(content)) {
        r->is_buff = 1;
        r->has_linked_effect = gmem_field_u64_50(detail) != 0;
        uint32_t stacking = gmem_field_u32_0c(detail);
        r->stacking_kind = (uint8_t)stacking;
        r->stack_limit = (uint16_t)gmem_buffdetail_stack_limit(detail, 1);
        // With a limit of 25, this is 25 when the stacking matches that of skill 740, and 1
        // otherwise.
        r->stack_limit_b = stacking == ctx->stacking_kinds[3] ? r->stack_limit : 1;
        r->buff_class = gmem_buffdetail_class(detail);
        uint32_t type = gmem_field_u32_14(detail);
        const uint32_t* t = ctx->special_buff_types;
        r->buff_type = (uint8_t)type;
        r->special_a = type == t[0] || type == t[1];
        // Only ever sets the flag, so a mark from install_handlers is not lost.
        if (type == t[4] || type == t[5] || type == t[6]) r->special_b = 1;
        category = gmem_buffdetail_category(detail);
        const uint32_t* c = ctx->categories;
        r->category = (uint8_t)category;
        // Position 1, the category of skill 762, is left out on purpose of the test: it does not
        // count as special.
        r->special_category = category == c[0] || category == c[2] || category == c[3] || category == c[4];
    }

    uint64_t params = gmem_buffdetail_params(detail);
    uint32_t param_count = params ? gmem_buffdetail_param_count(detail) : 0;
    uint64_t table2 = gmem_buffdetail_table2(detail);
    uint64_t named = gmem_array_data(table2);
    uint32_t named_count = named ? gmem_array_count16(table2) : 0;
    // Both counts come from game memory, so they are capped before they size the allocation and
    // bound the loops.
    if (param_count > gmem_count_limit) param_count = gmem_count_limit;
    if (named_count > gmem_count_limit) named_count = gmem_count_limit;
    uint32_t count = param_count + named_count;
    if (!count) return;
    r->formulas = (formula_entry*)heap_alloc(count * sizeof(formula_entry));
    // Set to the full room first, because append checks against it.
    r->formula_count = count;

    uint32_t used = 0;
    for (uint32_t i = 0; i < param_count; i++) {
        uint64_t p = params + (uint64_t)param_entry_bytes * i;
        uint32_t a = gmem_u32(p, 0, 0);
        // An attribute code of 0 ends the list early, whatever the count says.
        if (!a) break;
        parse_parameter(ctx, p, r, &r->formulas[used++], a);
    }
    named_state st = {};
    for (uint32_t i = 0; i < named_count; i++)
        parse_named(ctx, named + (uint64_t)named_entry_bytes * i, r, category, &st, &used);
    // Room was made for every parameter; several named ones make one entry, and the
    // parameter list may end early. Only the entries made count (each one is logged).
    r->formula_count = used;
    // Three plain parameters and a Percentage, From and To set reserve six entries but make four.
    // When none is made the block is freed, so an empty record holds no pointer.
    if (!used) {
        heap_free(r->formulas);
        r->formulas = nullptr;
    }
}

// Meaningful only after the record is parsed, since category is filled there.
bool in_category(const combat_context* ctx, const skill_record* r, uint32_t k)
{
    return r->category == ctx->categories[k];
}

}  // namespace

// ---- interfaces ----

void skill_table_build(combat_context* ctx)
{
    // Each hit resets the misses. If 72900 is the last id to answer, 73000 to 74000 are the eleven
    // misses and the count becomes 74100, which leaves room for ids between probes. If nothing
    // answers, it is 69100.
    uint32_t misses = 0, id = probe_first_id;
    for (; misses < probe_miss_limit && id < probe_id_limit; id += probe_step) {
        if (gcall_content_probe(id, content_kind_skill)) misses = 0;
        else misses++;
    }
    uint32_t count = id;

    ctx->skills = (skill_record*)heap_alloc((size_t)count * sizeof(skill_record));
    for (uint32_t i = 0; i < count; i++) ctx->skills[i].id = ctx->skills[i].leader_id = i;
    // Must be set before the handlers and names are installed; record_for refuses every id while
    // the count is 0.
    ctx->skill_count = count;
    ctx->named_skills = (uint32_t*)heap_alloc((size_t)count * sizeof(uint32_t));
    ctx->named_skills_count = 0;
    skill_leaders_alloc(ctx);

    install_handlers(ctx);
    install_pseudo_names(ctx);
    // Skill 738 shows whether the game's parameter lists can be read yet. Without it, the
    // evaluators and game values keep what they held before, while handlers, names and combiners
    // are installed anyway.
    bool have_738 = gmem_buffdetail_params(skill_detail(738)) != 0;
    if (have_738 && ctx->evaluators) register_evaluators(ctx);
    if (ctx->combiners) install_combiners(ctx);
    if (have_738) read_game_values(ctx);
    if (ctx->kept_statechanges)
        for (uint32_t sc : {0u, 1u, 2u, 3u, 4u, 5u, 11u, 18u, 27u, 28u, 48u}) ctx->kept_statechanges[sc] = 1;
}

// Names and formula entries belong to the records, so they go before the array that points to
// them. Pointers and counts are reset so that nothing indexes the freed table.
void skill_table_free(combat_context* ctx)
{
    for (uint32_t i = 0; ctx->skills && i < ctx->skill_count; i++) {
        heap_free(ctx->skills[i].name);
        heap_free(ctx->skills[i].formulas);
    }
    heap_free(ctx->skills);
    heap_free(ctx->named_skills);
    skill_leaders_free(ctx);
    ctx->skills = nullptr;
    ctx->named_skills = nullptr;
    ctx->skill_count = 0;
    ctx->named_skills_count = 0;
}

void skill_coef_read(combat_context* ctx, uint32_t skill_id, uint32_t index, float* c1, float* c2,
                     float* c3)
{
    (void)ctx;
    uint64_t table = gmem_skilldetail_table(skill_detail(skill_id));
    // The size of a table entry is found at run time; 0 means it is unknown, and no entry is then
    // looked up.
    uint64_t stride = g_game_addr.skill_byte;
    uint64_t p = table && stride ? gmem_u64(table + stride * index, 0x40, 0) : 0;
    // Stored as a signed integer, unlike the other two: the bits 0xFFFFFFFF give -1.0.
    if (c1) *c1 = (float)(int32_t)gmem_u32(p, 0x08, 0);
    if (c2) *c2 = gmem_f32(p, 0xC8, 0.0f);
    if (c3) *c3 = gmem_f32(p, 0x68, 0.0f);
}

void buffdef_parse(skill_record* record)
{
    if (!record) return;
    // 0 not parsed, 2 being parsed by another thread, 1 parsed.
    uint8_t expected = 0;
    // Exactly one thread moves the state from 0 to 2 and does the parse. The others wait until it
    // leaves 2 and may still find it at 0 if the game had no definition, so returning does not
    // prove the record was parsed. A nested call for the same record from inside its own parse
    // would wait forever.
    if (!__atomic_compare_exchange_n(&record->parsed, &expected, (uint8_t)2, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        while (__atomic_load_n(&record->parsed, __ATOMIC_ACQUIRE) == 2) Sleep(0);
        return;
    }
    combat_context* ctx = &g_combat;
    uint64_t content = gcall_content_get(record->id, content_kind_skill);
    record->content = content;
    if (!content) {
        // Not there yet: a later use tries again.
        __atomic_store_n(&record->parsed, (uint8_t)0, __ATOMIC_RELEASE);
        return;
    }
    parse_definition(ctx, record, content);
    // Must come last: the release store makes the fields written by the parse visible to threads
    // that then read 1 with acquire.
    __atomic_store_n(&record->parsed, (uint8_t)1, __ATOMIC_RELEASE);
}

void formula_apply(float* attrs, skill_record* record, agent_record* agent, uint64_t selector)
{
    combat_context* ctx = &g_combat;
    if (!attrs || !record) return;
    // The category is known only once parsed; parsing first changes nothing else.
    if (!record->parsed) buffdef_parse(record);
    bool third = in_category(ctx, record, 3), fourth = in_category(ctx, record, 4);
    // Selector 1 wants category position 3, selector 2 wants position 4, and other selectors want
    // neither.
    if (selector == 1 ? !third : selector == 2 ? !fourth : (third || fourth)) return;
    // An adjuster may change attrs and still return 0; the entries are then applied on top.
    if (record->build_adjust_fn && record->build_adjust_fn(agent, attrs, 0)) return;

    // Selectors 1 and 2 name a category, not an agent, so the sentinel stands in as the source.
    agent_record* source = selector == 1 || selector == 2 ? ctx->sentinel : agent_find_live(ctx, selector);
    if (in_category(ctx, record, 2) && agent && agent->buff_flags[5]) return;

    // Gives the evaluators a zeroed array to read when there is no agent or it has no attributes.
    // They read from own while results go to attrs, so one entry's result does not feed the next
    // unless the caller passes the same array.
    float none[agent_attribute_count] = {};
    float* own = agent && agent->attributes ? agent->attributes : none;
    for (uint32_t i = 0; i < record->formula_count; i++) {
        const formula_entry* f = &record->formulas[i];
        if (!f->active || !formula_condition_met(ctx, source, agent, f->words)) continue;
        uint32_t target = f->words[1], ev = f->words[0];
        // Targets count from 1 and 0 means none: target 1 changes attrs[0], but its combiner is
        // combiners[1].
        if (target && target <= agent_attribute_count && ev < evaluator_count && ctx->evaluators &&
            ctx->combiners) {
            float v = ctx->evaluators[ev](agent, source, own, f);
            attrs[target - 1] = ctx->combiners[target](attrs[target - 1], v);
        }
        // Bit 0 of the condition mask ends the list once such an entry's condition is met. An
        // entry whose condition fails was skipped above and does not stop the rest, so
        // alternatives can be listed in order of preference.
        if (f->words[7] & 1) break;
    }
}

// ---- record properties ----

uint32_t skill_ticks(const skill_record* r) { return r && r->parse_flags[0] ? 1 : 0; }
uint32_t skill_is_cc_buff(const skill_record* r) { return r && r->special_b ? 1 : 0; }
uint32_t skill_gadget_result1(const skill_record* r) { return r && r->parse_flags[2] ? 1 : 0; }
uint32_t skill_kill_flush(const skill_record* r) { return r && r->parse_flags[1] ? 1 : 0; }

void skill_mark_squad_use(skill_record* r)
{
    // Written once; later calls only read the field.
    if (r && !r->squad_use) r->squad_use = 1;
}

// The simulation reaches the formulas, the posters and the processor the record
// properties through their links.
static const bool links_installed = [] {
    // Runs during static initialisation, before the table is built. The property functions accept
    // a null record and answer 0 for it.
    g_sim_links.buff_amount_estimate = buff_amount_estimate;
    g_sim_links.formula_apply = formula_apply;
    g_intake_links.skill_ticks = skill_ticks;
    g_intake_links.skill_is_cc_buff = skill_is_cc_buff;
    g_intake_links.skill_gadget_result1 = skill_gadget_result1;
    g_intake_links.skill_kill_flush = skill_kill_flush;
    g_intake_links.skill_mark_squad_use = skill_mark_squad_use;
    return true;
}();
