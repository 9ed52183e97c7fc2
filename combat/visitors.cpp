/*
 * Handles one buff of one agent per call: reads the game's buff, resolves its skill record and,
 * where needed, its source, then posts events, updates the caller's tally or adds to an attribute
 * array. The void argument means something different to each visitor and is cast unchecked, so the
 * caller must pair visitor and argument correctly. The two formula calls go through
 * g_buffvisit_links and can be replaced there. buffvisit_install hands visitors to the modules
 * that iterate over buffs and must run before they do.
 */
#include "combat/visitors.h"

#include <math.h>

#include "combat/codes.h"
#include "combat/context.h"
#include "combat/intake.h"
#include "combat/refresh.h"
#include "combat/sim.h"
#include "combat/skills.h"
#include "game/gcall.h"
#include "game/gmem.h"

buffvisit_links g_buffvisit_links = {formula_apply, buff_amount_estimate};

namespace {

constexpr uint32_t tick_ms = 1000;
constexpr uint32_t carry_max = 0x7FFFFFFF;
constexpr int32_t estimate_instant_hit = 4;

// What every visitor reads of one buff.
struct buff_view {
    skill_record* record;
    uint32_t skill;          // the record's id: 0 beyond the skill table
    bool active;
};

buff_view view_of(uint64_t buff)
{
    skill_record* r = skill_record_at(combat_ctx(), gmem_buff_skill_id(buff));
    return {r, r->id, gmem_buff_active(buff) != 0};
}

agent_record* source_of(uint64_t buff) { return agent_find_live(combat_ctx(), gmem_field_u64_28(buff)); }

}  // namespace

void buffvisit_tick(agent_record* agent, uint64_t buff, void* pool)
{
    gmem_buff_fields f;
    gmem_buff_read(buff, &f);
    // An inactive buff does not tick and keeps its carry untouched.
    if (!f.active) return;
    combat_context* ctx = combat_ctx();
    uint32_t skill = skill_record_at(ctx, f.skill_id)->id;
    // A carry of 2500 gives ticks of 1000, 1000 and 500 over three visits, leaving 1500, 500 and
    // 0.
    uint32_t c = f.carry;
    // The carry is the system's own bookkeeping in the buff: without the write the
    // same time would tick again next second.
    if (!gmem_buff_set_carry(buff, c <= tick_ms ? 0 : c - tick_ms)) return;
    event_pending_buff_tick(ctx, agent_find_live(ctx, f.source), agent, skill,
                            (int32_t)(c < tick_ms ? c : tick_ms), (slot_pool*)pool);
}

void buffvisit_count_stacks(agent_record*, uint64_t buff, void* argument)
{
    auto* count = (buff_stack_count*)argument;
    if (gmem_buff_instance_id(buff) == count->own_instance) return;
    if (view_of(buff).skill != count->match_skill) return;
    count->stack_count++;
    uint64_t carry = gmem_field_u32_0c(buff);
    // Only ever lowered: the caller has to start it high, and that start value stays when there is
    // no other stack.
    if (carry < count->shortest_carry) count->shortest_carry = carry;
}

void buffvisit_initial(agent_record* agent, uint64_t buff, void* kind)
{
    buff_view b = view_of(buff);
    // The kind is carried in the pointer value itself, which is never dereferenced.
    event_post_buff_apply(combat_ctx(), source_of(buff), agent, b.skill, gmem_buff_instance_id(buff),
                          gmem_buff_remaining(buff, 0), b.active ? 1 : 0,
                          (uint32_t)(uintptr_t)kind);
}

void buffvisit_removal_recount(agent_record* agent, uint64_t buff, void* argument)
{
    auto* recount = (buff_removal_recount*)argument;
    buff_view b = view_of(buff);
    if (b.skill != recount->match_skill) {
        // Matching stacks raise nothing, so the flags raised here come only from the buffs that
        // remain.
        buff_flags_raise(combat_ctx(), recount->flags, b.record);
        return;
    }
    uint32_t remaining = gmem_buff_remaining(buff, 0);
    recount->removed_count++;
    // Added in 64 bits and capped: 2000000000 + 500000000 is stored as 2147483647.
    uint64_t total = (uint64_t)recount->removed_total + remaining;
    recount->removed_total = (uint32_t)(total > carry_max ? carry_max : total);
    if (remaining > recount->removed_longest) recount->removed_longest = remaining;
    event_post_buff_remove(combat_ctx(), agent, source_of(buff), recount->match_skill,
                           gmem_buff_instance_id(buff), REMOVE_SINGLE_OF_ALL, buff);
}

void buffvisit_snapshot(agent_record* agent, uint64_t buff, void* pool)
{
    buff_view b = view_of(buff);
    if (!b.record->parse_flags[4] || !b.active) return;
    combat_context* c = combat_ctx();
    agent_record* source = source_of(buff);
    event_pending_buff_tick(c, source, agent, b.skill, 0, (slot_pool*)pool);
    // message_seen is stamped by the first buff that gets past here, so the agent's other buffs in
    // the same message stop at this line.
    if (agent->message_seen == c->message_counter || agent->master != c->sentinel) return;
    agent->message_seen = c->message_counter;
    event_post_direct_damage(c, source, agent, agent->activation_pseudo_skill, 1, 0, RESULT_SNAPSHOT);
}

void buffvisit_incoming_hit(agent_record* agent, uint64_t buff, void* argument)
{
    auto* hit = (buff_hit_context*)argument;
    buff_view b = view_of(buff);
    if (!b.record->parse_flags[5] || !b.active || !g_buffvisit_links.buff_amount_estimate) return;
    // Rounded before the zero test, so an estimate of 0.4 posts nothing and 0.5 posts 1.
    float v = roundf(g_buffvisit_links.buff_amount_estimate(b.skill, 0, source_of(buff), hit->other,
                                                            estimate_instant_hit, 0));
    // An estimate of -1 is posted as -1, which the poster drops.
    if (v != 0.0f) event_post_buff_damage(combat_ctx(), agent, hit->other, b.skill, TICK_INCOMING_HIT, float_to_i32(v));
}

void buffvisit_outgoing_hit(agent_record* agent, uint64_t buff, void* argument)
{
    auto* hit = (buff_hit_context*)argument;
    buff_view b = view_of(buff);
    skill_value_fn value = b.record->on_hit_value_fn;
    // A skill without a value function adds nothing to the hit.
    if (!value || !b.active) return;
    float v = value(source_of(buff), agent, hit->other, b.skill);
    if (v != 0.0f) event_post_buff_damage(combat_ctx(), agent, hit->other, b.skill, TICK_OUTGOING_HIT, float_to_i32(v));
}

void buffvisit_attributes(agent_record* agent, uint64_t buff, void* increments)
{
    combat_context* c = combat_ctx();
    gmem_buff_fields f;
    gmem_buff_read(buff, &f);
    uint32_t id = gmem_def_id(f.definition);
    if (!id) return;
    skill_record* r = skill_record_at(c, id);
    // Only the definition's own record takes its content: an id beyond the table
    // must not hand its definition to skill 0.
    if (!r->content && r->id == id) r->content = gcall_content_get(id, content_kind_skill);
    // For players and agents whose master is a player, only records with a linked effect go on;
    // for other agents the linked effect does not matter.
    if (!r->has_linked_effect &&
        (agent->kind == agent_kind_player || (agent->master && agent->master->kind == agent_kind_player)))
        return;
    // Tested after the content is fetched, so even an inactive buff can fill its record.
    if (r->visit_skip || !f.active) return;
    // The source is passed raw, as read from the buff, not as a tracked record.
    if (g_buffvisit_links.formula_apply) g_buffvisit_links.formula_apply((float*)increments, r, agent, f.source);
}

void buffvisit_special_a(agent_record*, uint64_t buff, void* flag)
{
    if (view_of(buff).record->special_a) *(uint32_t*)flag = 1;
}

void buffvisit_install()
{
    // buffvisit_initial is not among these: the worker passes it to agent_buff_iterate by name.
    g_sim_links.buffvisit_tick = buffvisit_tick;
    g_sim_links.buffvisit_attributes = buffvisit_attributes;
    g_intake_links.buffvisit_count_stacks = buffvisit_count_stacks;
    g_intake_links.buffvisit_removal_recount = buffvisit_removal_recount;
    g_intake_links.buffvisit_outgoing_hit = buffvisit_outgoing_hit;
    g_intake_links.buffvisit_incoming_hit = buffvisit_incoming_hit;
    g_refresh_links.buffvisit_special_a = buffvisit_special_a;
}
