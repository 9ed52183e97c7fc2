/*
 * Turns queued buff ticks into damage events and keeps an agent's attribute arrays current.
 * agent_tick_at is the hub: on a new game tick it folds base attributes, buffs and a master's
 * share into attributes and copies the result to modifiers. When the one-second step is due,
 * buff_pass then empties the agent's pool and the tick visitor refills it for the next second, so
 * ticks are valued with the modifiers of the later moment. A recompute starts from what
 * agent_base_attributes last wrote. The cooldown check stands apart and touches only the agent's
 * cooldown pool, under that pool's lock.
 */
#include "combat/sim.h"

#include <math.h>
#include <string.h>

#include "base/guard.h"
#include "base/heap.h"
#include "base/pool.h"
#include "base/sys.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/intake.h"
#include "combat/skills.h"
#include "game/gcall.h"
#include "game/gmem.h"
#include "host/clock.h"
#include "host/main_state.h"

// Static storage starts each link as NULL, and the functions here test a link before calling it.
sim_links g_sim_links;

namespace {

constexpr uint32_t skill_boon_740 = 740;     // its stacks scale the elite-70 master rule
constexpr uint32_t trait_full_share = 2270;
constexpr uint16_t elite_shared_attributes = 70;
constexpr float activation_step_s = 0.01f;

// Running total of one source, destination and skill. The sum stays unrounded until it is posted,
// so fractions of single ticks add up: 120.4 and 80.3 post 201, not 120 + 80.
struct pass_sum {
    agent_record* source;
    agent_record* destination;
    uint32_t skill;
    float sum;
};

int32_t round_amount(float v)
{
    // Written as a negated comparison so that NaN also ends as 0. The upper bound is tested before
    // the cast because converting a float outside the int32 range is undefined.
    if (!(v >= 0.0f)) return 0;
    if (v >= 2147483647.0f) return 2147483647;
    return (int32_t)lroundf(v);
}

// Applies the modifiers of the agent's buff of that category to attrs.
void apply_category_buff(combat_context* ctx, agent_record* agent, float* attrs, uint32_t category,
                         uint64_t mode)
{
    if (!g_sim_links.formula_apply) return;
    uint64_t buff = gmem_buffbar_find_category(agent_buffbar(agent), category);
    if (!buff) return;
    skill_record* r = skill_record_at(ctx, gmem_buff_skill_id(buff));
    g_sim_links.formula_apply(attrs, r, agent, mode);
}

// Attribute 6 that the stacks of skill 740 give an agent.
float boon_share(combat_context* ctx, agent_record* agent)
{
    // Starts from zeros, so d[6] holds only what the record of skill 740 adds. The caller
    // multiplies it by the stack count.
    float d[agent_attribute_count] = {};
    if (g_sim_links.formula_apply)
        g_sim_links.formula_apply(d, skill_record_at(ctx, skill_boon_740), agent, 0);
    return d[6];
}

// A pet of an elite-70 master takes part of its attributes from the master.
void apply_master_share(combat_context* ctx, agent_record* agent, float* attrs)
{
    // An agent without such a master keeps the attributes computed so far, as does one whose
    // master has no attribute arrays yet.
    agent_record* m = agent->master;
    if (!m || m == agent || m->elite != elite_shared_attributes) return;
    if (!m->base_attributes || !m->modifiers) return;
    // The count check comes first, so the trait set is not asked about an id beyond the known
    // traits. The trait lowers the divisor from 2 to 1, which passes on the full value.
    float divisor = ctx->trait_count > trait_full_share && agent_traitset_test(m, trait_full_share)
                        ? 1.0f : 2.0f;
    float k = (float)gmem_buffbar_count_skill(agent_buffbar(m), skill_boon_740);
    float j = (float)gmem_buffbar_count_skill(agent_buffbar(agent), skill_boon_740);
    float b[agent_attribute_count];
    memcpy(b, m->base_attributes, sizeof b);
    apply_category_buff(ctx, m, b, ctx->categories[4], 2);
    // Replaces attribute 6 instead of adding to it. The master's stacks and its category buff are
    // taken out of the shared part, and the agent's own stacks are added undivided. With 1500 on
    // the master, 10 stacks worth 30, a buff worth 100, divisor 2 and 5 own stacks worth 30: 1200
    // / 2 + 150 - 100 / 2 = 700.
    attrs[6] = (m->modifiers[6] - k * boon_share(ctx, m)) / divisor + j * boon_share(ctx, agent) -
               (b[6] - m->base_attributes[6]) / divisor;
    attrs[0] = m->base_attributes[0] * 0.5f + 1000.0f;
}

// The order matters: category buffs change attrs first, the visitor then collects flat and percent
// gains in d, and the master's share comes last because it overwrites slots 0 and 6.
void attributes_recompute_at(agent_record* agent, uint32_t now)
{
    combat_context* ctx = &g_combat;
    float* attrs = agent->attributes;
    if (!attrs || !agent->base_attributes || !agent->modifiers) return;
    // Worked in place: the evaluators read the agent's attributes as they change.
    memcpy(attrs, agent->base_attributes, agent_attribute_count * sizeof(float));
    apply_category_buff(ctx, agent, attrs, ctx->categories[3], 1);
    apply_category_buff(ctx, agent, attrs, ctx->categories[4], 2);
    float d[agent_attribute_count] = {};
    if (g_sim_links.buffvisit_attributes) agent_buff_iterate_at(agent, g_sim_links.buffvisit_attributes, d, now);
    // Percentages apply to attrs before the flat gains in d are added. With attrs[6] = 1000, d[6]
    // = 200, d[11] = 10 and d[12] = 5, d[6] becomes 200 + 100 + 50 and the result is 1350.
    for (int i = 0; i <= 8; i++) d[i] += attrs[i] * d[11] / 100.0f;
    d[6] += attrs[6] * d[12] / 100.0f;
    for (uint32_t i = 0; i < agent_attribute_count; i++) attrs[i] += d[i];
    apply_master_share(ctx, agent, attrs);
    // Only the finished values go to modifiers, while attributes passes through intermediate
    // states during the recompute.
    memcpy(agent->modifiers, attrs, agent_attribute_count * sizeof(float));
}

}  // namespace

void buff_pass(agent_record* agent, slot_pool* pool, uint32_t mode)
{
    (void)agent;
    if (!pool || !pool_count(pool)) return;
    combat_context* ctx = &g_combat;
    pool_lock(pool);
    // Room for the usual pass on the stack; a larger one moves to the heap.
    pass_sum local[32];
    pass_sum* sums = local;
    uint32_t count = 0, capacity = 32;
    pool_iterator it;
    for (void* slot = pool_iter_first(pool, &it); slot; slot = pool_iter_next(pool, &it)) {
        queued_event* q = (queued_event*)slot;
        uint32_t skill = q->ev.skill;
        if (!skill) continue;
        // The id fields of these queued events carry agent_record pointers, not game ids, and
        // value carries a duration in milliseconds.
        agent_record* src = (agent_record*)(uintptr_t)q->ev.src_id;
        agent_record* dst = (agent_record*)(uintptr_t)q->ev.dst_id;
        // Stays negative when no estimator is set, so the tick is dropped below.
        float amount = -1.0f;
        if (g_sim_links.buff_amount_estimate)
            amount = g_sim_links.buff_amount_estimate(skill, (uint32_t)q->ev.value, src, dst,
                                                      (int32_t)mode, q->ev.result);
        q->ev.skill = 0;
        // Drops ticks without an estimate, and NaN, which would otherwise spoil the whole sum. An
        // estimate of 0 is kept and still posts an event.
        if (!(amount >= 0.0f)) continue;
        uint32_t i = 0;
        while (i < count && !(sums[i].source == src && sums[i].destination == dst && sums[i].skill == skill)) i++;
        if (i == count) {
            // The 33rd distinct sum moves the array to a block of 64. Only a heap block is freed;
            // the first array lives on the stack.
            if (count == capacity) {
                pass_sum* grown = (pass_sum*)heap_alloc((capacity * 2) * sizeof(pass_sum));
                memcpy(grown, sums, count * sizeof(pass_sum));
                if (sums != local) heap_free(sums);
                sums = grown;
                capacity *= 2;
            }
            sums[count++] = {src, dst, skill, 0.0f};
        }
        sums[i].sum += amount;
    }
    // One time for every sum: they are the ticks of the same simulated second.
    uint64_t now = count ? clock_now_ms() : 0;
    for (uint32_t i = 0; i < count; i++)
        event_post_buff_damage_at(ctx, sums[i].source, sums[i].destination, sums[i].skill, 0,
                                  round_amount(sums[i].sum), now);
    if (sums != local) heap_free(sums);
    // Cleared before the lock is left: a tick queued meanwhile waits for the next pass.
    pool_clear(pool);
    pool_unlock(pool);
}

void agent_tick(agent_record* agent) { agent_tick_at(agent, clock_game_tick(&g_main), clock_now_ms()); }

void agent_tick_at(agent_record* agent, uint32_t tick, uint64_t now)
{
    // However often this is called, a recompute runs at most once per game tick; a change raised
    // later in the same tick stays flagged for the next one.
    if (tick > agent->last_tick) {
        if (agent->attributes_dirty) {
            // Cleared first, so a change raised during the recompute is not lost.
            agent->attributes_dirty = 0;
            attributes_recompute_at(agent, (uint32_t)now);
        }
        agent->last_tick = tick;
    }
    // The comparison is strict: with next_sim_tick at 100 the step runs at tick 101 and moves the
    // mark to 125. Adding a fixed 25 instead of restarting from the current tick lets a late agent
    // catch up, one step per call.
    if (!agent->sim_active || tick <= agent->next_sim_tick) return;
    // Refreshed before the pass because buff_amount_estimate reads the destination's moving flag.
    agent->moving = agent_is_moving(agent) ? 1 : 0;
    // The damage posts carry the time they are made, not the tick's: a thread held up
    // between agents must not date them back.
    buff_pass(agent, agent->pending_buff_events, BUFF_PASS_SIMULATION);
    // Must follow the pass, which clears the pool; ticks queued before it would be valued and
    // emptied at once.
    if (g_sim_links.buffvisit_tick && agent->pending_buff_events)
        agent_buff_iterate_at(agent, g_sim_links.buffvisit_tick, agent->pending_buff_events, (uint32_t)now);
    agent->next_sim_tick += sim_ticks_per_step;
    agent->sim_ticks += 1;
    if (!agent->buff_flags[0] && !agent->buff_flags[2]) agent->sim_active = 0;
}

void agent_activation_tick(agent_record* agent)
{
    // A closed activation (ended, interrupted or instant) has nothing left to time.
    if (!agent->activation_open) return;
    skill_record* r = agent->activation_skill;
    float step = activation_step_s;
    if (r && !r->detail_flag && agent_defiance_bar_state(agent) != 0) {
        // modifiers[17] speeds up the step, capped at about one and a half times: 20 gives 0.0125
        // s, 50 gives 0.015 s. A negative value slows it.
        float haste = agent->modifiers ? agent->modifiers[17] : 0.0f;
        step = activation_step_s * 100.0f / fmaxf(100.0f - haste, 66.666f);
    }
    agent->activation_progress += step;
    if (agent->activation_done || !r || !(agent->activation_progress > r->timing_first)) return;
    // Latches the activation, so later steps still add progress but cannot take a second snapshot.
    agent->activation_done = 1;
    agent->activation_pseudo_skill = SKILL_ENEMY_CAST_ACTIVATION;
    agent_snapshot_hit(agent, SKILL_SELF_CAST_SNAPSHOT);
}

void agent_attributes_recompute(agent_record* agent) { attributes_recompute_at(agent, (uint32_t)clock_now_ms()); }

void agent_base_attributes(agent_record* agent)
{
    float* base = agent->base_attributes;
    if (!base) return;
    // Cleared first because the species part is added with +=, and repeated calls would otherwise
    // pile up.
    memset(base, 0, agent_attribute_count * sizeof(float));
    uint64_t build = agent_build_object(agent);
    if (g_sim_links.build_read_slot_factors) g_sim_links.build_read_slot_factors(build, agent);
    if (g_sim_links.build_read_equipment) g_sim_links.build_read_equipment(build, agent);
    uint64_t def = gcall_content_get(agent->species, content_kind_species);
    float s[6], t[6];
    uint64_t table = gmem_field_u64_28(def);
    // When the species data cannot be read, the array keeps just what the build readers wrote.
    if (!def || !table || !guard_copy(s, (const void*)(uintptr_t)table, sizeof s)) return;
    float level = (float)agent_level(agent);
    float x = (float)gcall_level_scale(0, (uint32_t)level);
    float d[agent_attribute_count] = {};
    for (int i = 0; i < 4; i++) d[i] = roundf(x * s[i]);
    d[6] = level * s[4];
    d[5] = level * s[5];
    // The sentinel and a self reference both count as having no master. Only such agents get the
    // second table.
    bool no_master = !agent->master || agent->master == g_combat.sentinel || agent->master == agent;
    uint64_t second = gmem_field_u64_50(def);
    if (no_master && second && guard_copy(t, (const void*)(uintptr_t)second, sizeof t)) {
        // The second table multiplies slots 0 to 3 but adds per level to 5 and 6: with level 80,
        // s[4] = 3 and t[4] = 2, d[6] is 240 + 160 = 400. If the read fails, the first table's
        // values stand.
        for (int i = 0; i < 4; i++) d[i] *= t[i];
        d[6] += level * t[4];
        d[5] += level * t[5];
    }
    for (uint32_t i = 0; i < agent_attribute_count; i++) base[i] += d[i];
}

uint32_t agent_cooldown_check(agent_record* agent, uint32_t id, uint64_t duration_ms, uint64_t key)
{
    // Returns before the lookup, so a zero duration leaves no entry behind.
    if (!duration_ms) return 1;
    slot_pool* pool = agent->cooldowns;
    if (!pool) return 1;
    uint64_t now = clock_now_ms();
    uint32_t allowed = 1;
    // One lock spans lookup and stamp, so two threads cannot both be allowed in the same window.
    pool_lock(pool);
    pool_iterator it;
    cooldown_entry* found = nullptr;
    for (void* slot = pool_iter_newest(pool, &it); slot; slot = pool_iter_newest_next(pool, &it)) {
        cooldown_entry* c = (cooldown_entry*)slot;
        // A key of 0 matches the newest entry of that id whatever its key; a nonzero key has to
        // match exactly.
        if (c->id == id && (!key || c->key == key)) {
            found = c;
            break;
        }
    }
    if (found) {
        // A refused call does not move the stamp, so repeated tries cannot prolong the cooldown.
        // With 500 ms, calls at 0, 300 and 500 are allowed, refused and allowed.
        if (now - found->time_ms < duration_ms)
            allowed = 0;
        else
            found->time_ms = now;
    } else {
        cooldown_entry c = {now, key, id};
        pool_take(pool, &c);
    }
    pool_unlock(pool);
    return allowed;
}
