/*
 * Condenses one agent's fight into a record of rates, percentages and removal lists, and
 * separately adds up two-sided damage and healing totals. The Summary is built from the finished
 * skill rows first; a walk over the events then supplies what the rows do not hold, such as
 * removals, dodges and time spent down. Everything is gathered and sorted in a local record, and
 * the agent's lock is taken only to swap the result in. Both event walks use a visitor that
 * reaches its running state through a void pointer.
 */
#include "ui/detail_summary.h"

#include <string.h>

#include "base/pool.h"
#include "combat/agent.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/intake.h"
#include "ui/detail_stats.h"

static slot_pool* removal_list_new() { return combat_pool_new(16, sizeof(removal_entry)); }

// Keeps one entry per skill and kind by a linear search, so repeated removals add to an entry
// instead of making a new one. Two removals of one skill worth 1200 and 800 ms end as count 2 and
// 2000 ms.
void removal_list_add(slot_pool* list, const queued_event* ev, uint8_t kind)
{
    pool_iterator it;
    for (void* s = pool_iter_first(list, &it); s; s = pool_iter_next(list, &it)) {
        auto* e = (removal_entry*)s;
        if (e->skill == ev->ev.skill && e->kind == kind) {
            e->count++;
            e->removed_ms += (uint64_t)(int64_t)ev->ev.value;
            return;
        }
    }
    removal_entry fresh = {};
    fresh.skill = ev->ev.skill;
    fresh.count = 1;
    fresh.kind = kind;
    fresh.removed_ms = (uint64_t)(int64_t)ev->ev.value;
    pool_take(list, &fresh);
}

// One skill can arrive more than once, for example from an own row and a minion row, so entries
// merge by skill id alone.
static void cancel_list_add(slot_pool* list, uint32_t skill, uint32_t count, float wasted_ms)
{
    pool_iterator it;
    for (void* s = pool_iter_first(list, &it); s; s = pool_iter_next(list, &it)) {
        auto* e = (cancel_entry*)s;
        if (e->skill == skill) {
            e->count += count;
            e->wasted_ms += wasted_ms;
            return;
        }
    }
    cancel_entry fresh = {skill, count, wasted_ms};
    pool_take(list, &fresh);
}

// Clears the pointers after destroying the pools, so the record is not left with dangling lists.
// minion_out is not handled because the builder gives it no list.
static void destroy_lists(detail_summary* s)
{
    pool_destroy_free(s->cancel_list);
    pool_destroy_free(s->cleanse_self_list);
    pool_destroy_free(s->outgoing.removals);
    pool_destroy_free(s->incoming.removals);
    s->cancel_list = s->cleanse_self_list = s->outgoing.removals = s->incoming.removals = nullptr;
}

void detail_summary_free(detail_summary* summary) { destroy_lists(summary); }

// The counts a strike row (not a buff row) shares with its block.
static void add_strike_counts(direction_block* b, const skill_row* r)
{
    b->strike += r->total;
    b->hits += (float)r->hits;
    b->crit += (float)r->crit;
    b->glance += (float)r->glance;
    b->reduced += (float)r->reduced;
    b->under50 += (float)r->under50;
    b->over90 += (float)r->over90;
    b->moving += (float)r->moving;
    b->flanking += (float)r->flanking;
    b->blocks += (float)r->block;
    b->evades += (float)r->evade;
    b->interrupts += (float)r->interrupt;
    b->absorbs += (float)r->absorb;
    b->misses += (float)r->miss;
    b->zeroes += (float)r->zeroes;
}

static void add_common(direction_block* b, const skill_row* r)
{
    b->kills += (float)r->kills;
    b->downs += (float)r->downs;
    b->shield += r->shield_total;
    b->vs_downed += r->downed_total;
}

// Turns counters into percentages in place, so it must run once per block, after the last row is
// added. Both divisors are at least 1, so an empty block gives 0 instead of dividing by zero. 30
// crits in 120 hits become 25.
static void to_percent(direction_block* b, float damage_total)
{
    float h = b->hits > 1 ? b->hits : 1;
    float* fields[] = {&b->crit, &b->glance, &b->reduced, &b->under50, &b->over90, &b->moving, &b->flanking};
    for (float* f : fields) *f = *f / h * 100.0f;
    b->vs_downed = b->vs_downed / (damage_total > 1 ? damage_total : 1) * 100.0f;
}

struct summary_pass {
    detail_summary* s;
    // Where the next down found would end: the newest event's time at first, then the time of the
    // up or death visited last.
    uint64_t last_state_ms;
    float dodge_ms;
};

static void summary_visit(queued_event* e, void* argument)
{
    auto* p = (summary_pass*)argument;
    detail_summary* s = p->s;
    combat_context* c = combat_ctx();
    const combat_event& v = e->ev;
    if (v.buff_remove == REMOVE_ALL) {
        skill_record* sk = skill_record_at(c, v.skill);
        // A removal counts only with both agents known and outside the fifth stacking kind. One
        // skill also needs a result above 1, and another must pass between two different agents.
        bool counted = sk->stacking_kind != c->stacking_kinds[4] &&
                       (v.skill != skill_single_stack_counted || v.result > 1) &&
                       (v.skill != detail_skill_not_self || v.src_id != v.dst_id) && v.src_id && v.dst_id;
        if (counted) {
            bool condition = sk->category == c->categories[2], boon = sk->category == c->categories[0];
            if (v.src_id == v.dst_id) {
                // Clearing one's own conditions is a cleanse of oneself; a boon one drops
                // from oneself is nobody's strip.
                if (condition) {
                    s->cleanse_self += 1;
                    removal_list_add(s->cleanse_self_list, e, 1);
                }
            } else if (condition || boon) {
                direction_block* b = (e->dir_primary == 0 || e->dir_primary == 2) ? &s->outgoing : &s->incoming;
                if (condition) b->cleanses += 1;
                else b->strips += 1;
                removal_list_add(b->removals, e, condition ? 0 : 1);
            }
        }
    }
    if (v.skill == detail_skill_dodge) {
        if (v.activation == ACT_START) s->dodge_count += 1;
        else if (v.activation == 5) p->dodge_ms += (float)v.buff_damage;
    }
    if (e->category == CAT_STATECHANGE && !e->src_has_master) {
        // This needs events newest first, so that an up or death is met before the down it ended.
        // An up at 8000 is stored, then a down at 5000 adds 3000 ms. A down with no later up or
        // death runs to the newest event.
        if (v.statechange == SC_DOWN) s->down_ms += (float)((int64_t)p->last_state_ms - (int64_t)v.time);
        else if (v.statechange == SC_UP || v.statechange == SC_DEAD) p->last_state_ms = v.time;
    }
}

static uint64_t newest_event_time(agent_record* agent, uint32_t fight_span)
{
    view_summary view = {};
    agent_summary_fill(agent, &view, fight_span);
    if (!view.events) return 0;
    pool_lock(view.events);
    pool_iterator it;
    auto* e = (queued_event*)pool_iter_newest(view.events, &it);
    uint64_t t = e ? e->ev.time : 0;
    pool_unlock(view.events);
    return t;
}

void detail_build_summary(agent_record* agent, const skill_row* out_rows, const skill_row* in_rows,
                          const span_summary* span, int32_t capacity, detail_summary* summary, uint32_t fight_span,
                          uint8_t mask, const detail_view* view)
{
    // Built in a local record, so readers keep the previous Summary until the swap at the end.
    detail_summary s = {};
    s.outgoing.removals = removal_list_new();
    s.incoming.removals = removal_list_new();
    s.cleanse_self_list = removal_list_new();
    s.cancel_list = combat_pool_new(16, sizeof(cancel_entry));

    s.span_seconds = span->seconds > 1 ? span->seconds : 1;
    s.outgoing.dps = (float)span->sums[2] / s.span_seconds;
    s.incoming.dps = (float)span->sums[0] / s.span_seconds;

    float channel_ms = 0;
    for (int32_t i = 0; out_rows && i < capacity && out_rows[i].used; i++) {
        const skill_row* r = &out_rows[i];
        // Minion rows fill their own block, but their damage is also added to outgoing.minion,
        // which leaves the agent's own strike and condition sums unmixed.
        direction_block* b = r->minion ? &s.minion_out : &s.outgoing;
        if (!r->buff_row) {
            add_strike_counts(b, r);
            if (r->cancelled != 0 && r->skill && r->skill->id != detail_skill_cancel_ignored) {
                s.cancel_count += r->cancelled;
                s.cancel_ms += r->cancelled_ms;
                cancel_list_add(s.cancel_list, r->skill->id, (uint32_t)r->cancelled, r->cancelled_ms);
            }
            // Only own strike rows count as channel time; 15000 ms finished over a 60 s span gives
            // 25 percent.
            if (!r->minion) channel_ms += r->finished_ms;
            else s.outgoing.minion += r->total;
        } else {
            b->condition += r->tick_total;
            if (r->minion) s.outgoing.minion += r->tick_total;
        }
        add_common(b, r);
    }
    for (int32_t i = 0; in_rows && i < capacity && in_rows[i].used; i++) {
        const skill_row* r = &in_rows[i];
        if (!r->buff_row) add_strike_counts(&s.incoming, r);
        else s.incoming.condition += r->tick_total;
        // Incoming rows share one block, so here the minion figure is part of the strike and
        // condition sums, not an addition to them.
        if (r->minion) s.incoming.minion += r->buff_row ? r->tick_total : r->total;
        add_common(&s.incoming, r);
    }
    to_percent(&s.outgoing, (float)span->sums[2]);
    to_percent(&s.minion_out, (float)span->sums[2]);
    to_percent(&s.incoming, (float)span->sums[0]);
    s.channel_pct = channel_ms / 1000.0f / s.span_seconds * 100.0f;

    summary_pass p = {&s, view ? view->newest_ms : newest_event_time(agent, fight_span), 0};
    if (view) detail_walk_events(agent, &view->view, 0, mask, 1, summary_visit, &p);
    else detail_walk_view(agent, fight_span, mask, 1, summary_visit, &p, nullptr);
    float dodge = p.dodge_ms / 1000.0f / s.span_seconds * 100.0f;
    s.dodge_pct = dodge < 100 ? dodge : 100;

    // Sorting before the swap keeps the time under the lock short. cancel_list is left as it is,
    // since its order depends on the comparator given to its tooltip.
    pool_sort(s.outgoing.removals, removal_cmp);
    pool_sort(s.incoming.removals, removal_cmp);
    pool_sort(s.cleanse_self_list, removal_cmp);

    agent_lock(agent);
    // The old lists must go before the assignment overwrites their pointers. The copy is shallow,
    // so the new pools now belong to *summary and must not be freed through the local record.
    destroy_lists(summary);
    *summary = s;
    agent_unlock(agent);
}

// ---- Self Stats totals ----

struct totals_pass {
    direction_totals* all;
    direction_totals* target;
};

static void totals_visit(queued_event* e, void* argument)
{
    auto* p = (totals_pass*)argument;
    const combat_event& v = e->ev;
    if (v.result >= 3) return;
    uint32_t side = (e->dir_primary == 0 || e->dir_primary == 2) ? 1 : 0;
    direction_totals* sinks[2] = {&p->all[side], detail_event_on_target(combat_ctx(), e) ? &p->target[side] : nullptr};
    uint32_t cat = e->category;
    uint32_t condition = 0, strike = 0, healing = 0, barrier = 0;
    // An event feeds at most one of the four sums. Damage needs iff 1 and no shields flag; with
    // iff 0 that flag selects barrier over healing.
    if (cat == CAT_BUFF_DAMAGE && v.iff == 1 && !v.shields) condition = (uint32_t)v.buff_damage;
    else if (cat == CAT_DIRECT_DAMAGE && v.iff == 1 && !v.shields) strike = (uint32_t)(v.buff ? v.buff_damage : v.value);
    else if ((cat == CAT_BUFF_HEAL || cat == CAT_DIRECT_HEAL) && v.iff == 0) {
        uint32_t amount = (uint32_t)(cat == CAT_BUFF_HEAL || v.buff ? v.buff_damage : v.value);
        if (v.shields) barrier = amount;
        else healing = amount;
    }
    for (direction_totals* t : sinks) {
        if (!t) continue;
        t->condition += condition;
        t->strike += strike;
        t->healing += healing;
        t->barrier += barrier;
    }
}

uint32_t agent_direction_totals(direction_totals all[2], direction_totals target[2], agent_record* agent)
{
    memset(all, 0, sizeof(direction_totals) * 2);
    memset(target, 0, sizeof(direction_totals) * 2);
    totals_pass p = {all, target};
    detail_walk_view(agent, 0, 0, 1, totals_visit, &p, nullptr);
    // The visitor does not touch damage, so it is derived here from the finished sums.
    for (uint32_t i = 0; i < 2; i++) {
        all[i].damage = all[i].condition + all[i].strike;
        target[i].damage = target[i].condition + target[i].strike;
    }
    return 0;
}

// ---- sort orders ----

// Ordered rather than subtracted, so that far-apart values never wrap.
static int cmp_u64(uint64_t x, uint64_t y) { return x < y ? -1 : x > y ? 1 : 0; }

int removal_cmp(const void* a, const void* b)
{
    const removal_entry* x = *(removal_entry* const*)a;
    const removal_entry* y = *(removal_entry* const*)b;
    if (x->count != y->count) return cmp_u64(x->count, y->count);
    uint32_t dx = (uint32_t)x->removed_ms, dy = (uint32_t)y->removed_ms;
    if (dx != dy) return cmp_u64(dx, dy);
    return cmp_u64(x->skill, y->skill);
}

int cancel_cmp_count(const void* a, const void* b)
{
    const cancel_entry* x = *(cancel_entry* const*)a;
    const cancel_entry* y = *(cancel_entry* const*)b;
    if (x->count != y->count) return cmp_u64(x->count, y->count);
    return cmp_u64(x->skill, y->skill);
}

int cancel_cmp_time(const void* a, const void* b)
{
    const cancel_entry* x = *(cancel_entry* const*)a;
    const cancel_entry* y = *(cancel_entry* const*)b;
    // Compares in hundredths of a millisecond: 250.5 against 250.0 gives 50 and sorts later, while
    // a gap of 0.004 ms is a tie that the skill id decides.
    int32_t d = (int32_t)((x->wasted_ms - y->wasted_ms) * 100.0f);
    if (d) return d < 0 ? -1 : 1;
    return cmp_u64(x->skill, y->skill);
}
