/*
 * Sums one processed event into an agent's counters, then appends the event to that agent's list.
 * Both agent_stats_add entry points share one function that filters the event, takes the resurrect
 * counts, classifies the direction, stamps damage times and, for an event in range, files it under
 * a counter. Direction has to be classified before the summing, which reads it to recognise the
 * agent's own removals. Adds reach all three parts of the block at once, while clearing can be
 * done part by part.
 */
#include "combat/stats.h"

#include <atomic>
#include <string.h>

#include "base/pool.h"
#include "base/sys.h"
#include "combat/agent.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/direction.h"
#include "combat/intake.h"
#include "combat/sim.h"

namespace {

constexpr uint32_t skill_resurrect = 1066;
constexpr uint32_t skill_not_self_counted = 720;

void part_add(float* part, uint32_t idx, float v)
{
    // A relaxed load and a separate store rather than one atomic add: no reader sees a torn value,
    // but two threads adding to the same counter would lose an addition, so a counter must keep a
    // single writer.
    std::atomic_ref<float> counter(part[idx]);
    counter.store(counter.load(std::memory_order_relaxed) + v, std::memory_order_relaxed);
}

void part_zero(float* part)
{
    for (uint32_t i = 0; i < STAT_COUNT; i++)
        std::atomic_ref<float>(part[i]).store(0.0f, std::memory_order_relaxed);
}

// Kind of the destination (bits 0-2) or the source (bits 3-5): 1 players,
// 2 other characters, 3 gadgets; 0 when none is set.
uint32_t kind_of(uint8_t kind_mask, uint32_t shift)
{
    // The lowest set bit wins. With shift 3, a mask of 0x10 has bit 4 set, so k is 1 and the
    // result is 2.
    for (uint32_t k = 0; k < 3; k++)
        if (kind_mask & (1u << (shift + k))) return k + 1;
    return 0;
}

bool is_countable(uint8_t category)
{
    return category == CAT_BUFF_REMOVE || category == CAT_BUFF_APPLY ||
           category == CAT_BUFF_DAMAGE || category == CAT_DIRECT_DAMAGE ||
           category == CAT_CROWD_CONTROL;
}

bool is_damage(uint8_t category)
{
    return category == CAT_BUFF_DAMAGE || category == CAT_DIRECT_DAMAGE;
}

void note_damage(combat_context* ctx, agent_record* agent, const queued_event* q,
                 const agent_record* subject, const agent_record* other, bool is_source,
                 const uint64_t* given_now)
{
    const combat_event& e = q->ev;
    // Hits on oneself do not mark a fight. On a WvW map the other side must also be a known
    // player; elsewhere even a null other is enough.
    if (agent->in_combat && subject->kind == agent_kind_player && e.src_id != e.dst_id &&
        !(ctx->map_is_wvw && (!other || other->kind != agent_kind_player))) {
        agent->fight_hit_squad = 1;
        if (ctx->squad_fight_start_ms) ctx->squad_hit_target = 1;
    }
    // The far side's kind is wanted: bits 0-2 when the agent is the source, bits 3-5 otherwise. A
    // gadget hitting the agent sets bit 5, which is 4 << 3.
    uint32_t shift = is_source ? 0 : 3;
    if (q->kind_mask & (1u << shift)) agent->last_hit_player_ms = e.time;
    if (q->kind_mask & (2u << shift)) agent->last_hit_npc_ms = e.time;
    if (q->kind_mask & (4u << shift)) agent->last_hit_gadget_ms = e.time;
    if (agent->in_combat) {
        uint64_t now = given_now ? *given_now : clock_now_ms();
        agent->last_activity_ms = now;
        // Measured up to this damage event, so it stands still between hits: entry at 10000 and a
        // hit at 14500 give 4500.
        agent->combat_duration_ms = now - agent->combat_enter_ms;
        if (agent->squad_member) ctx->squad_last_activity_ms = now;
    }
}

void sum_removal(combat_context* ctx, agent_record* agent, const queued_event* q)
{
    const combat_event& e = q->ev;
    if (e.skill == skill_single_stack_counted && e.result < 2) return;
    if (e.skill == skill_not_self_counted && e.src_id == e.dst_id) return;
    if (!e.src_id || !e.dst_id) return;
    uint32_t category = skill_record_at(ctx, e.skill)->category;
    bool cleanse_kind = category == ctx->categories[2];
    bool strip_kind = category == ctx->categories[0];
    stat_block* s = &agent->stats;
    if (e.src_id == e.dst_id) {
        // Removing from oneself is filed under players without looking at the kind bits, and only
        // as a cleanse; a strip kind adds nothing.
        if (cleanse_kind) stats_add_kind(s, STAT_CLEANSES, 1, 1.0f);
        return;
    }
    // The destination of a removal is the remover: its own kind files the count.
    uint32_t kind = kind_of(q->kind_mask, 0);
    if (cleanse_kind && e.iff == 0)
        stats_add_kind(s, STAT_CLEANSES, kind, 1.0f);
    else if (strip_kind && e.iff == 1)
        stats_add_kind(s, STAT_STRIPS, kind, 1.0f);
}

void sum_in_range(combat_context* ctx, agent_record* agent, const queued_event* q,
                  const agent_record* other, uint32_t amount, bool is_source, bool is_dest)
{
    const combat_event& e = q->ev;
    stat_block* s = &agent->stats;
    bool own_removal = e.buff_remove == REMOVE_ALL &&
                       (q->dir_primary == DIR_OUTGOING || q->dir_primary == DIR_OUTGOING_FRIEND);
    // Returns whether or not the removal counted, so its amount is never summed as damage as well.
    if (own_removal) {
        sum_removal(ctx, agent, q);
        return;
    }
    // Source is tested first: an event from the agent to itself counts as dealt, not taken.
    if (amount && is_source) {
        agent->damage_dealt_total += (float)amount;
        stats_add_kind(s, STAT_DAMAGE_OUT, kind_of(q->kind_mask, 0), (float)amount);
        return;
    }
    if (amount && is_dest) {
        agent->damage_taken_total += (float)amount;
        stats_add_kind(s, STAT_DAMAGE_IN, kind_of(q->kind_mask, 3), (float)amount);
        return;
    }
    if (e.src_id == e.dst_id) return;
    switch (q->category) {
    case CAT_DEFIANCE:
        if (is_source) stats_add_kind(s, STAT_DEFIANCE_DAMAGE, kind_of(q->kind_mask, 0), (float)e.value);
        break;
    case CAT_CROWD_CONTROL:
        if (e.off_cycle) break;
        if (is_source) stats_add_kind(s, STAT_CC_COUNT, kind_of(q->kind_mask, 0), 1.0f);
        if (is_dest) {
            // Widened to signed 64 bits so a larger overstack gives a negative number, which is
            // skipped, instead of wrapping. A value of 2000 with 500 overstack adds 1500 ms.
            int64_t ms = (int64_t)e.value - (int64_t)e.overstack;
            if (ms > 0) stats_add_kind(s, STAT_DISABLED_MS, kind_of(q->kind_mask, 3), (float)ms);
        }
        break;
    case CAT_DIRECT_DAMAGE:
        if (!is_source || !other || other->kind != agent_kind_player) break;
        if (e.result == RESULT_KILL) stats_add(s, STAT_KILLS_DEALT, 1.0f);
        if (e.result == RESULT_DOWN) stats_add(s, STAT_DOWNS_DEALT, 1.0f);
        break;
    default:
        break;
    }
}

// While a squad fight runs, every part of a marked boss shares the target's id.
void append_event(combat_context* ctx, agent_record* agent, queued_event* q)
{
    combat_event& e = q->ev;
    uint64_t src = e.src_id, dst = e.dst_id;
    if (ctx->squad_fight_start_ms && ctx->target_id) {
        if (q->src_marked) e.src_id = ctx->target_id;
        if (q->dst_marked) e.dst_id = ctx->target_id;
    }
    agent->last_event_ms = e.time;
    agent_events_append(agent, q);
    // The swap lasts only for the append; the caller's event gets its own ids back.
    e.src_id = src;
    e.dst_id = dst;
}

}  // namespace

void stats_add(stat_block* s, uint32_t idx, float v)
{
    if (idx >= STAT_COUNT) return;
    part_add(s->current, idx, v);
    part_add(s->squad, idx, v);
    part_add(s->total, idx, v);
}

float stats_get(const float* part, uint32_t idx)
{
    if (idx >= STAT_COUNT) return 0.0f;
    return std::atomic_ref<float>(const_cast<float*>(part)[idx]).load(std::memory_order_relaxed);
}

void stats_add_kind(stat_block* s, uint32_t base, uint32_t kind, float v)
{
    // Kind 2 on STAT_DAMAGE_OUT (8) lands on index 10. Kind 0 is refused, or it would write the
    // all-kinds slot at base.
    if (kind >= 1 && kind <= 3) stats_add(s, base + kind, v);
}

void stats_clear_current(stat_block* s) { part_zero(s->current); }
void stats_clear_squad_part(stat_block* s) { part_zero(s->squad); }
void stats_clear_total_part(stat_block* s) { part_zero(s->total); }

void stats_clear_all_parts(stat_block* s)
{
    part_zero(s->current);
    part_zero(s->squad);
    part_zero(s->total);
}

namespace {

// now: the time the caller read, NULL to read the clock where it is needed.
void stats_add_event(agent_record* agent, queued_event* q, agent_record* subject, agent_record* other,
                     const uint64_t* now)
{
    combat_context* ctx = &g_combat;
    combat_event& e = q->ev;
    if (!agent || q->no_stats) return;
    if (!subject) subject = agent;
    // On a map that is not instanced, agents outside the squad are limited to the countable
    // categories.
    if (!ctx->map_is_instanced && !agent->squad_member && !is_countable(q->category)) return;
    if (!agent->in_combat && agent->kind != agent_kind_gadget && !is_damage(q->category)) return;

    // Taken before the statechange filter, so these count even when the event is not kept. A start
    // adds one activation; an end with value 2500 adds 2500 to STAT_RES_MS.
    if (q->category == CAT_ACTIVATION && e.skill == skill_resurrect && q->in_range) {
        if (e.activation == ACT_START)
            stats_add(&agent->stats, STAT_RES_ACTIVATIONS, 1.0f);
        else if (e.activation == ACT_FINISHED || e.activation == ACT_INTERRUPTED ||
                 e.activation == ACT_RESET)
            stats_add(&agent->stats, STAT_RES_MS, (float)e.value);
    }

    if (!ctx->kept_statechanges || !ctx->kept_statechanges[e.statechange]) return;
    // The result depends on the agent, so it has to be worked out anew for each agent the event is
    // summed for.
    event_classify_direction(q, agent->unique_id);

    bool is_source = e.src_id == agent->unique_id;
    bool is_dest = e.dst_id == agent->unique_id;
    if (is_damage(q->category)) note_damage(ctx, agent, q, subject, other, is_source, now);

    uint32_t amount = event_amount(q);
    // Range limits only the sums: an event out of range is still appended below.
    if (q->in_range) sum_in_range(ctx, agent, q, other, amount, is_source, is_dest);
    append_event(ctx, agent, q);
}

}  // namespace

void agent_stats_add(agent_record* agent, queued_event* q, agent_record* subject, agent_record* other)
{
    stats_add_event(agent, q, subject, other, nullptr);
}

void agent_stats_add_at(agent_record* agent, queued_event* q, agent_record* subject, agent_record* other,
                        uint64_t now)
{
    stats_add_event(agent, q, subject, other, &now);
}

// The agent records reach these through the combat links.
static const bool links_installed = [] {
    // Runs at load as a static initialiser; the returned bool only gives it a variable to set.
    g_combat_links.buff_pass = buff_pass;
    g_combat_links.event_classify_direction = event_classify_direction;
    g_combat_links.event_amount = event_amount;
    return true;
}();
