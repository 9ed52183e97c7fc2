// The formulas of the skill table: evaluators and combiners of formula entries, the
// hand-written value functions and build adjusters of known skills, and the estimate
// of a buff's ticks.
#include <math.h>
#include <string.h>

#include "base/guard.h"
#include "base/sys.h"
#include "combat/agent.h"
#include "combat/context.h"
#include "combat/sim.h"
#include "combat/skills.h"

namespace {

constexpr uint32_t trait_value_gate = 1130;
constexpr uint32_t trait_adjust_2011 = 2011;
constexpr uint32_t trait_adjust_1900 = 1900;
constexpr uint16_t species_adjusted_a = 16286;
constexpr uint16_t species_adjusted_b = 16246;
// Used in place of the real maximum health when a health-based tick hits a player; the level scale
// is applied to it.
constexpr float player_health_reference = 15922.0f;
constexpr uint32_t tick_ms = 40;

// Entry words are 32-bit integers, some of which hold float bits. Copying the bytes reinterprets
// them without breaking the aliasing rules.
float coef_word(const formula_entry* f, uint32_t k)
{
    float v;
    memcpy(&v, &f->words[k], 4);
    return v;
}

// A null agent counts as level 0, which drops the level terms and keeps the constants.
float level_of(const agent_record* a) { return a ? (float)agent_level(a) : 0.0f; }

// The agent's master, or the agent itself when it has none.
const agent_record* owner_of(const agent_record* a)
{
    // The sentinel in the master field means no master.
    if (!a || !a->master || a->master == g_combat.sentinel) return a;
    return a->master;
}

float modifier(const agent_record* a, uint32_t i, float fallback)
{
    return a && a->modifiers ? a->modifiers[i] : fallback;
}

// Outgoing or incoming factor: 1 + max(m, -100) / 100.
float factor(float m) { return 1.0f + fmaxf(m, -100.0f) / 100.0f; }

// c1 + L x L x c2 + c3 x round(owner's attribute 0 x owner's level scale).
float scaled_value(const agent_record* level_agent, const agent_record* owner_base, const float* c)
{
    // The level comes from the first agent, the attribute from the owner of the second. Level 80,
    // coefficients 100, 0.05 and 0.1 and a scaled attribute of 2000 give 100 + 320 + 200 = 620.
    float l = level_of(level_agent);
    return c[0] + l * l * c[1] + c[2] * agent_level_scaled_value(owner_base);
}

const float* coef_set(uint32_t skill_id, bool wvw)
{
    // coef holds two triples back to back, 0 to 2 and 3 to 5; the flag selects the second.
    return skill_record_at(&g_combat, skill_id)->coef + (wvw ? 3 : 0);
}

bool cooldown_passes(agent_record* carrier, uint32_t id, uint64_t ms, uint64_t key)
{
    // Without a carrier the check fails and the value stays 0. With a carrier and 0 ms it passes
    // every time.
    return carrier && agent_cooldown_check(carrier, id, ms, key);
}

bool flag_set(const agent_record* a, uint32_t k) { return a && a->item_type_flags[k]; }
bool has_trait(const agent_record* a, uint32_t trait) { return a && agent_traitset_test(a, trait); }

}  // namespace

// ---- evaluators ----

float skill_formula_default(agent_record*, agent_record*, float*, const formula_entry*) { return 0.0f; }

// Word 3 is the constant and word 4 the factor per level, a layout the other level evaluators
// share: level 80 with 0.5 and 20 gives 60.
float skill_formula_level(agent_record* agent, agent_record*, float*, const formula_entry* f)
{
    return level_of(agent) * coef_word(f, 4) + coef_word(f, 3);
}

float skill_formula_level_attr6(agent_record* agent, agent_record*, float* attrs, const formula_entry* f)
{
    // Word 5 weighs the attribute. attrs is read without a check, so callers must pass a full
    // array.
    return level_of(agent) * coef_word(f, 4) + coef_word(f, 3) + attrs[6] * coef_word(f, 5);
}

float skill_formula_level2_attr6(agent_record* agent, agent_record*, float* attrs, const formula_entry* f)
{
    // Same words as the linear form, but word 4 multiplies the squared level: 0.01 at level 80
    // gives 64.
    float l = level_of(agent);
    return l * l * coef_word(f, 4) + coef_word(f, 3) + attrs[6] * coef_word(f, 5);
}

float skill_formula_const(agent_record*, agent_record*, float*, const formula_entry* f) { return coef_word(f, 3); }

float skill_formula_level_attr(agent_record* agent, agent_record*, float* attrs, const formula_entry* f)
{
    return level_of(agent) * coef_word(f, 4) + coef_word(f, 3) + coef_word(f, 5) * attrs[0];
}

float skill_formula_level2_attr(agent_record* agent, agent_record*, float* attrs, const formula_entry* f)
{
    float l = level_of(agent);
    return l * l * coef_word(f, 4) + coef_word(f, 3) + coef_word(f, 5) * attrs[0];
}

float skill_formula_attr_round(agent_record*, agent_record*, float* attrs, const formula_entry* f)
{
    // The attribute number is one-based and 0 means none. Number 7 with a factor of 0.1 and
    // attrs[6] = 1254 gives 125.
    uint32_t from = f->words[2];
    if (!from || from > agent_attribute_count) return 0.0f;
    return roundf(attrs[from - 1] * coef_word(f, 3));
}

float skill_formula_health_gate(agent_record* agent, agent_record*, float*, const formula_entry* f)
{
    // All or nothing: the health fraction has to be strictly above word 4, and a missing agent
    // gives 0.
    return agent && agent_health_fraction(agent) > coef_word(f, 4) ? coef_word(f, 3) : 0.0f;
}

// ---- combiners ----

float skill_formula_keep(float current, float) { return current; }
float skill_formula_add(float current, float value) { return current + value; }

float skill_formula_percent(float current, float value)
{
    // Builds a running product in which 0 means not set yet: 50 and then 50 give 0.5 and then
    // 0.25. A value of 0 is swapped for a tiny one, because a true 0 would look unset and the next
    // entry would start again from 1.
    return (value != 0.0f ? value : 0.000001f) / 100.0f * (current != 0.0f ? current : 1.0f);
}

// ---- shared pieces ----

float skill_level_scale(const agent_record* agent)
{
    // Without a table or an agent the factor is 1, so callers can multiply by it unconditionally.
    const float* table = g_combat.level_table;
    if (!table || !agent) return 1.0f;
    uint32_t level = agent_level(agent), unscaled = agent_level_unscaled(agent);
    if (unscaled >= level_table_size) unscaled = level_table_size - 1;
    // Taking the lower level keeps the factor a downscale and the index inside the table, since
    // unscaled is already clamped. If level 40 holds 250 and level 80 holds 1000, an 80 scaled to
    // 40 gets 0.25.
    uint32_t low = level < unscaled ? level : unscaled;
    // Levels the table does not cover leave the value unscaled.
    if (table[unscaled] == 0.0f) return 1.0f;
    return table[low] / table[unscaled];
}

float apply_out_in_modifiers(const agent_record* source, const agent_record* destination, float v)
{
    // A missing modifiers array counts as factor 1. With 10 outgoing and -20 incoming, 200 becomes
    // 200 x 1.1 x 0.8 = 176; at -100 or below the result is 0.
    float out = source && source->modifiers ? factor(source->modifiers[18]) : 1.0f;
    float in = destination && destination->modifiers ? factor(destination->modifiers[19]) : 1.0f;
    return roundf(v * out * in);
}

float agent_level_scaled_value(const agent_record* agent)
{
    // For a pet this reads the master's attribute and level scale. Rounding happens here, before a
    // coefficient is applied.
    const agent_record* owner = owner_of(agent);
    return roundf(modifier(owner, 0, 0.0f) * skill_level_scale(owner));
}

// ---- value functions ----

float skill_value_scaled(agent_record* applier, agent_record* carrier, agent_record* target, uint32_t id)
{
    float v = 0.0f;
    if (cooldown_passes(carrier, id, 0, 0)) v = scaled_value(applier, applier, coef_set(id, g_combat.map_is_wvw));
    return apply_out_in_modifiers(carrier, target, v);
}

float skill_value_trait_gated(agent_record* applier, agent_record* carrier, agent_record* target, uint32_t id)
{
    float v = 0.0f;
    // The key gives each target its own 40 ms window. The record's address stands in when the
    // target has no unique id.
    uint64_t key = target ? (target->unique_id ? target->unique_id : (uint64_t)(uintptr_t)target) : 0;
    // The trait is tested first, so an applier without it does not start the cooldown.
    if (has_trait(applier, trait_value_gate) && cooldown_passes(carrier, id, 40, key))
        v = scaled_value(carrier, carrier, coef_set(id, g_combat.map_is_wvw));
    return apply_out_in_modifiers(carrier, target, v);
}

float skill_value_health_gated(agent_record* applier, agent_record* carrier, agent_record* target, uint32_t id)
{
    float v = 0.0f;
    if (cooldown_passes(carrier, id, 0, 0)) {
        v = scaled_value(applier, applier, coef_set(id, g_combat.map_is_wvw));
        // Doubled before the modifiers and their rounding. A target at exactly half health does
        // not qualify.
        if (target && agent_health_fraction(target) < 0.5f) v *= 2.0f;
    }
    return apply_out_in_modifiers(carrier, target, v);
}

float skill_value_icd1000(agent_record* applier, agent_record* carrier, agent_record* target, uint32_t id)
{
    float v = 0.0f;
    // Key 0 makes one window for the carrier across all targets. The first coefficient triple is
    // used on every map.
    if (cooldown_passes(carrier, id, 1000, 0)) v = scaled_value(applier, applier, coef_set(id, false));
    return apply_out_in_modifiers(carrier, target, v);
}

float skill_value_icd500(agent_record* applier, agent_record* carrier, agent_record* target, uint32_t id)
{
    float v = 0.0f;
    // Level and attribute come from the carrier here, while the 1000 ms variant takes them from
    // the applier.
    if (cooldown_passes(carrier, id, 500, 0)) v = scaled_value(carrier, carrier, coef_set(id, false));
    return apply_out_in_modifiers(carrier, target, v);
}

float skill_value_plain(agent_record* applier, agent_record* carrier, agent_record* target, uint32_t id)
{
    float v = 0.0f;
    if (cooldown_passes(carrier, id, 0, 0)) {
        // The second coefficient triple is chosen by ownership here, not by the map: it applies
        // when the applier is the carrier's direct master.
        bool own_master = carrier && applier && carrier->master == applier;
        v = scaled_value(carrier, carrier, coef_set(id, own_master));
    }
    return apply_out_in_modifiers(carrier, target, v);
}

float skill_value_fixed(agent_record* applier, agent_record* carrier, agent_record* target, uint32_t id)
{
    float v = 0.0f;
    if (cooldown_passes(carrier, id, 500, 0)) {
        float l = level_of(applier);
        // Level 80 with a scaled attribute of 1000 gives 5 + 48 + 66.6 = 119.6, which the
        // modifiers then scale and round.
        v = 5.0f + 0.0075f * l * l + 0.0666f * agent_level_scaled_value(applier);
    }
    return apply_out_in_modifiers(carrier, target, v);
}

float skill_value_proc(agent_record* applier, agent_record* carrier, agent_record* target, uint32_t id)
{
    if (!carrier || !carrier->last_hit_result1) return 0.0f;
    float v = 0.0f;
    float roll = rand_between(0.0f, 100.0f);
    int16_t chance = (int16_t)skill_record_at(&g_combat, id)->proc_chance;
    // The roll is tested before the cooldown, so a failed roll does not use up the 2 second
    // window. At level 80 a success is worth 325 before modifiers.
    if ((float)chance > roll && cooldown_passes(carrier, id, 2000, 0)) v = level_of(applier) * 4.0625f;
    return apply_out_in_modifiers(carrier, target, v);
}

void skill_formula_note_id(agent_record* source, agent_record* destination, queued_event*)
{
    if (source && destination) destination->last_self_hit_source = source->instance_id;
}

// ---- buff estimate ----

float buff_amount_estimate(uint32_t skill_id, uint32_t duration_ms, agent_record* source,
                           agent_record* destination, int32_t instant, uint32_t moving)
{
    combat_context* ctx = &g_combat;
    // An instant estimate covers one second, so the sum below is multiplied by exactly 1. Other
    // durations round up to whole ticks: 1010 ms counts as 26 ticks, or 1.04 s.
    uint64_t t = instant ? 1000 : duration_ms;
    const skill_record* r = skill_record_at(ctx, skill_id);
    // A record with none of these flags is rejected before any agent memory is read.
    if (!r->parse_flags[0] && !r->parse_flags[4] && !r->parse_flags[5]) return -1.0f;

    // The sentinel's modifiers stand in for an agent that is missing or has none. The guarded
    // probe then rejects arrays that can no longer be read.
    agent_record* s = source && source->modifiers ? source : ctx->sentinel;
    agent_record* d = destination && destination->modifiers ? destination : ctx->sentinel;
    float probe;
    if (!s || !d || !s->modifiers || !d->modifiers || !guard_read(s->modifiers, &probe) ||
        !guard_read(d->modifiers, &probe))
        return -1.0f;

    float scale = skill_level_scale(s);
    float attrs[agent_attribute_count] = {};
    // Only slots 0 and 6 are filled, so an evaluator that asks for another attribute sees 0.
    attrs[0] = scale * s->modifiers[0];
    attrs[6] = scale * s->modifiers[6];

    float m = 1.0f;
    if (r->category == ctx->categories[2]) {
        float in = factor(d->modifiers[16]);
        // Slot 21 is a plain factor in which 0 means unset, so it is skipped instead of wiping out
        // the value. With 20 in slot 14, -33 in slot 16 and 0.5 in slot 21, m is 1.2 x 0.67 x 0.5
        // = 0.402.
        if (d->modifiers[21] != 0.0f) in *= d->modifiers[21];
        m = factor(s->modifiers[14]) * in;
    }

    // Whole 40 ms ticks, the last one counted in full.
    float seconds = (float)((t + tick_ms - 1) / tick_ms * tick_ms) / 1000.0f;
    const uint32_t* pw = ctx->param_words;
    bool found = false;
    float total = 0.0f;
    for (uint32_t i = 0; r->formulas && i < r->formula_count; i++) {
        const formula_entry* f = &r->formulas[i];
        if (!formula_condition_met(ctx, s, d, f->words)) continue;
        uint32_t w = f->words[1], ev = f->words[0];
        // An evaluator number outside the table gives a null function. The entry is then worth 0
        // but can still count as found.
        formula_evaluator_fn eval = ctx->evaluators && ev < evaluator_count ? ctx->evaluators[ev] : nullptr;
        bool counts = false;
        float v = 0.0f;
        if (w == pw[12] && !instant) {
            float health = d->kind == agent_kind_player ? skill_level_scale(d) * player_health_reference
                                                        : agent_max_health(d, true);
            // The evaluator returns a share of health here, and m is deliberately left out of this
            // branch.
            v = (eval ? eval(s, d, attrs, f) : 0.0f) * health;
            counts = true;
        } else if ((w == pw[11] && instant) || (w == pw[13] && !instant) ||
                   (w == pw[14] && !instant && (moving || d->moving)) ||
                   (w == pw[15] && !instant && (moving || !d->moving)) ||
                   (w == pw[16] && !instant && d->sim_ticks % 3 == 0) || (w == pw[10] && instant)) {
            // Which parameter words count depends on the mode: 10 and 11 need an instant estimate,
            // 12 to 16 a timed one. Word 16 counts on every third simulated second of the
            // destination, when sim_ticks is 0, 3, 6 and so on.
            v = (eval ? eval(s, d, attrs, f) : 0.0f) * m;
            counts = true;
        }
        if (counts) {
            // Set even for a value of 0, so the caller can tell an estimate of 0 from -1, where no
            // entry counted.
            found = true;
            if (v != 0.0f) total += seconds * v;
        }
        // Bit 0 of word 7 ends the list after an entry whose condition held, even if it did not
        // count. Entries with a failed condition never reach this test.
        if (f->words[7] & 1) break;
    }
    return found ? total : -1.0f;
}

// ---- build adjusters ----

uint64_t build_adjust_trait2011(agent_record* agent, float* a, uint64_t)
{
    if (has_trait(agent, trait_adjust_2011) && agent->base_attributes) {
        // Reads the base attributes instead of a, so gains from other adjusters are not converted
        // too. A base of 1000 in slot 1 adds 100 to slot 4, and slot 0 feeds slot 6 the same way.
        a[4] += agent->base_attributes[1] * 0.1f;
        a[6] += agent->base_attributes[0] * 0.1f;
    }
    return 0;
}

uint64_t build_adjust_minus75_50(agent_record*, float* a, uint64_t)
{
    a[15] -= 75.0f;
    a[16] -= 50.0f;
    return 1;
}

uint64_t build_adjust_trait1900(agent_record* agent, float* a, uint64_t)
{
    if (has_trait(agent, trait_adjust_1900)) {
        // On a WvW map the bonus is halved, and the same amount goes to both slots.
        float v = g_combat.map_is_wvw ? 75.0f : 150.0f;
        a[6] += v;
        a[0] += v;
    }
    return 1;
}

uint64_t build_adjust_species_minus80(agent_record* agent, float* a, uint64_t)
{
    // Both conditions are needed: a zero character word and one of the two species. Other agents
    // pass through unchanged.
    if (agent && agent_char_word(agent) == 0 &&
        (agent->species == species_adjusted_a || agent->species == species_adjusted_b)) {
        a[15] -= 80.0f;
        a[16] -= 80.0f;
    }
    return 1;
}

uint64_t build_adjust_plus120_a(agent_record* agent, float* a, uint64_t)
{
    a[6] += 120.0f;
    // Either flag doubles the bonus to 240; having both does not add a third 120.
    if (flag_set(agent, 14) || flag_set(agent, 5)) a[6] += 120.0f;
    return 1;
}

uint64_t build_adjust_plus120_b(agent_record* agent, float* a, uint64_t)
{
    a[8] += 120.0f;
    // The flag's bonus goes to slot 6, not to slot 8 where the unconditional one went.
    if (flag_set(agent, 0)) a[6] += 120.0f;
    return 1;
}

uint64_t build_adjust_plus120_c(agent_record* agent, float* a, uint64_t)
{
    a[6] += 120.0f;
    if (flag_set(agent, 12)) a[6] += 120.0f;
    return 1;
}

uint64_t build_adjust_per_stack(agent_record* agent, float* a, uint64_t)
{
    uint32_t n = agent ? item_type_count(agent) : 0;
    // Steps by count and stops growing at two: 0 gives 0, 1 gives 5, and 2 or more give 7.5 on an
    // ordinary map and 10 elsewhere. A missing agent counts as 0.
    float v = n == 0 ? 0.0f : n == 1 ? 5.0f : 5.0f + (g_combat.map_is_ordinary ? 2.5f : 5.0f);
    a[13] += v;
    a[14] += v;
    a[18] += v;
    return 1;
}

uint64_t build_adjust_plus90(agent_record* agent, float* a, uint64_t)
{
    a[6] += 90.0f;
    if (flag_set(agent, 11)) a[6] += 90.0f;
    // Seven percent of the base value, without the 90s added above: a base of 1000 in slot 6 adds
    // 70 to slot 5.
    if (agent && agent->base_attributes) a[5] += agent->base_attributes[6] * 0.07f;
    return 1;
}
