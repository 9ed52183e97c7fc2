/*
 * Builds one agent's skill, target and subgroup tables from combat events, and supplies the
 * comparators and readers that order, pick, count and sum their rows. A build allocates fresh rows
 * and lists, walks the events in a copied view or the live list, files an event under one or two
 * of four directions, sorts, and swaps the result in under the agent's lock. Direction is 0 for
 * outgoing and 1 for incoming, plus 2 when friendly. detail_count_skills must run before
 * detail_build_skill_tables, because it sets the capacity; the other tables grow after a build
 * that ran out of rows. A swap frees the old rows and lists, so readers must hold the agent's lock
 * while using them.
 */
#include "ui/detail_stats.h"

#include <stdlib.h>
#include <string.h>

#include "base/heap.h"
#include "base/pool.h"
#include "combat/agent.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/direction.h"
#include "combat/intake.h"

// Sizes one direction's target map. The map is indexed directly by a party's code without a range
// check, so codes must stay below this number; 65536 covers any 16-bit code.
constexpr uint32_t species_key_count = 65536;
// Same role for the subgroup map: subgroup numbers index it unchecked and must stay below 256.
constexpr uint32_t subgroup_key_count = 256;
constexpr uint16_t kind_player = 12288;
constexpr uint16_t kind_character = 8192;
constexpr uint16_t kind_gadget = 10;

void detail_table_set_init(detail_table_set* set, int32_t next_capacity)
{
    *set = {};
    // No arrays exist until the first build, which allocates this many rows per direction.
    set->next_capacity = next_capacity;
}

// The lists hold pointers into the rows, so the two are released together; freeing rows alone
// would leave lists that dangle.
static void free_arrays(void* rows[4], void** lists[8])
{
    for (int i = 0; i < 4; i++) heap_free(rows[i]);
    for (int i = 0; i < 8; i++) heap_free(lists[i]);
}

// Clearing the pointers makes the readers see null lists and report zero rows. next_capacity
// survives, so a later build still knows its size.
void detail_table_set_free(detail_table_set* set)
{
    free_arrays(set->rows, set->lists);
    memset(set->rows, 0, sizeof set->rows);
    memset(set->lists, 0, sizeof set->lists);
    set->capacity = 0;
}

uint32_t detail_event_on_target(combat_context* c, const queued_event* ev)
{
    uint64_t t = combat_target_id(c);
    // Target ids 0 and 1 do not count as a chosen target; the marks carried by the event decide
    // instead.
    if (t != 0 && t != 1) return ev->ev.src_id == t || ev->ev.dst_id == t;
    return ev->src_marked || ev->dst_marked;
}

uint32_t detail_event_involves(const queued_event* ev, uint64_t id)
{
    // The third test brings in what the agent's minions do: their events carry the minion as
    // source and the agent as its master.
    return ev->ev.src_id == id || ev->ev.dst_id == id || ev->src_master_id == id;
}

// Calls visit for the events inside the view's window that pass the mask, and returns how many
// there were. The visitor runs with the list's lock held, so it should be short and must not keep
// the event pointer after returning.
uint32_t detail_walk_events(agent_record* agent, const view_summary* view, uint32_t fight_span, uint8_t mask,
                            uint32_t newest_first, detail_event_visitor visit, void* argument)
{
    if (!view->events) return 0;
    slot_pool* events = view->events;
    uint64_t window[2] = {view->start_ms, view->end_ms};
    uint64_t id = agent->unique_id;
    uint32_t visited = 0;
    // The event thread appends while we walk: the list's lock keeps every slot whole.
    pool_lock(events);
    pool_iterator it;
    void* slot = newest_first ? pool_iter_newest(events, &it) : pool_iter_first(events, &it);
    for (; slot; slot = newest_first ? pool_iter_newest_next(events, &it) : pool_iter_next(events, &it)) {
        auto* e = (queued_event*)slot;
        if (!event_in_window(e, window, mask)) continue;
        // With fight_span the list can hold events of other agents, so they are filtered by id.
        // Direction is relative to one agent and is written into the slot itself, hence it is set
        // again right before the visit and is valid just for that visit.
        if (fight_span) {
            if (!detail_event_involves(e, id)) continue;
            event_classify_direction(e, id);
        }
        visit(e, argument);
        visited++;
    }
    pool_unlock(events);
    return visited;
}

uint32_t detail_walk_view(agent_record* agent, uint32_t fight_span, uint8_t mask, uint32_t newest_first,
                          detail_event_visitor visit, void* argument, view_summary* view_out)
{
    view_summary view = {};
    // The summary supplies both the list and the time window. Callers that need the same window
    // afterwards receive it through view_out.
    agent_summary_fill(agent, &view, fight_span);
    if (view_out) *view_out = view;
    return detail_walk_events(agent, &view, fight_span, mask, newest_first, visit, argument);
}

static uint32_t view_copy_block(uint32_t events)
{
    // Clamps the copy's block size to 64 through 8192: 10 events give 64, 500 give 500, and 20000
    // give 8192.
    return events < 64 ? 64 : events > 8192 ? 8192 : events;
}

// Copies the events in the agent's window into a pool owned by out, so several builders can work
// from one unchanging set without holding the source list's lock. Release it with
// detail_view_free.
void detail_view_take(detail_view* out, agent_record* agent, uint32_t fight_span)
{
    *out = {};
    agent_summary_fill(agent, &out->view, fight_span);
    slot_pool* source = out->view.events;
    // Detached before the early return, so detail_view_free can never destroy the agent's own
    // list.
    out->view.events = nullptr;
    if (!source) return;
    // The count is read before the lock is taken; it merely sizes the copy, so events appended in
    // between do no harm.
    slot_pool* copy = combat_pool_new(view_copy_block(pool_count(source)), sizeof(queued_event));
    uint64_t window[2] = {out->view.start_ms, out->view.end_ms};
    uint64_t id = agent->unique_id;
    pool_lock(source);
    pool_iterator it;
    auto* newest = (queued_event*)pool_iter_newest(source, &it);
    // Taken from the whole list, before the window test, so it can be later than the last event
    // copied. An empty list gives 0.
    out->newest_ms = newest ? newest->ev.time : 0;
    for (void* slot = pool_iter_first(source, &it); slot; slot = pool_iter_next(source, &it)) {
        auto* e = (queued_event*)slot;
        // Mask 0 leaves the user's exclusions out of the copy; builders pass their own mask when
        // they walk it, and detail_count_skills counts without one.
        if (!event_in_window(e, window, 0)) continue;
        if (fight_span && !detail_event_involves(e, id)) continue;
        auto* taken = (queued_event*)pool_take(copy, e);
        // Classifies the copied event and leaves the source slot's directions as they were.
        if (fight_span) event_classify_direction(taken, id);
    }
    pool_unlock(source);
    out->view.events = copy;
}

void detail_view_free(detail_view* view)
{
    // Destroys the copy and clears the pointer, so a second call does nothing and a walk over the
    // freed view visits nothing.
    if (view->view.events) pool_destroy_free(view->view.events);
    view->view.events = nullptr;
}

const detail_view* detail_view_or_take(const detail_view* given, detail_view* own, agent_record* agent,
                                       uint32_t fight_span)
{
    // When a view is given, own is left untouched. A caller that frees own in both cases must
    // therefore have zeroed it first.
    if (given) return given;
    detail_view_take(own, agent, fight_span);
    return own;
}

// A builder's walk: over the view's copy (already limited to the agent and classified),
// else over the agent's list as it is now.
static void walk_view_or_list(const detail_view* view, agent_record* agent, uint32_t fight_span, uint8_t mask,
                              uint32_t newest_first, detail_event_visitor visit, void* argument)
{
    // The fight_span argument is 0 to avoid repeating the id filter and classification. The mask
    // is still needed, because the copy was taken without exclusions.
    if (view) detail_walk_events(agent, &view->view, 0, mask, newest_first, visit, argument);
    else detail_walk_view(agent, fight_span, mask, newest_first, visit, argument, nullptr);
}

// ---- the shared frame ----

template <typename Row>
struct table_build {
    // Capacity of each direction's row array, kept at zero or above.
    int32_t n;
    Row* rows[4];
    // Lists 0 to 3 order the rows of directions 0 to 3; lists 4 to 7, used by the skill tables,
    // give a second order over the same rows.
    void** lists[8];
    int32_t counts[4];
    // Set when a row was refused for lack of room; build_swap then raises the next capacity.
    uint32_t dropped;
};

// Nothing here clears the arrays, so the builders rely on heap_alloc returning zeroed memory: an
// unused row is one whose used flag is still 0.
template <typename Row>
static void build_alloc(table_build<Row>* b, int32_t n, uint32_t list_count)
{
    *b = {};
    b->n = n < 0 ? 0 : n;
    // The extra element keeps the allocation non-empty for a capacity of 0. In the lists it stays
    // null and ends the readers' loops.
    for (uint32_t d = 0; d < 4; d++) b->rows[d] = (Row*)heap_alloc(sizeof(Row) * (size_t)(b->n + 1));
    for (uint32_t l = 0; l < list_count; l++) {
        b->lists[l] = (void**)heap_alloc(sizeof(void*) * (size_t)(b->n + 1));
        // The low two bits of the list number select the direction, so lists 1 and 5 both point
        // into rows[1].
        for (int32_t i = 0; i < b->n; i++) b->lists[l][i] = &b->rows[l & 3][i];
    }
}

template <typename Row>
static void build_note(table_build<Row>* b, uint32_t direction, int32_t result)
{
    // An add function returns the new row count or a negative code. A skipped event changes
    // nothing, while a full table is remembered.
    if (result >= 0) b->counts[direction] = result;
    else if (result == detail_row_full) b->dropped = 1;
}

// Hands the finished arrays to the set, which owns them from here on; the build must not free
// them. Freeing the old arrays under the same lock keeps a drawing thread from reading them
// halfway through.
template <typename Row>
static void build_swap(table_build<Row>* b, detail_table_set* set, agent_record* agent, int32_t step)
{
    agent_lock(agent);
    free_arrays(set->rows, set->lists);
    for (uint32_t d = 0; d < 4; d++) set->rows[d] = b->rows[d];
    for (uint32_t l = 0; l < 8; l++) set->lists[l] = b->lists[l];
    set->capacity = b->n;
    // A step of 0 leaves next_capacity to detail_count_skills. Otherwise, with a capacity of 8 and
    // a step of 4, a dropped row makes the next build use 12; until then the dropped rows are
    // missing from the table.
    if (step) set->next_capacity = b->dropped ? b->n + step : b->n;
    agent_unlock(agent);
}

// ---- distinct skills ----

struct count_pass {
    uint8_t* seen;       // two bits per skill id: with and without a master
    uint32_t size;
    int32_t count;
};

static void count_visit(queued_event* e, void* argument)
{
    auto* p = (count_pass*)argument;
    uint32_t skill = e->ev.skill;
    // The shared slot is index size, which is why detail_count_skills allocates one byte more than
    // size.
    uint32_t key = skill < p->size ? skill : p->size;   // ids beyond the table share one slot
    // Minion events get their own bit, because skill_row_add keeps a skill's minion rows apart
    // from the agent's own rows.
    uint8_t bit = e->src_has_master ? 2 : 1;
    if (p->seen[key] & bit) return;
    p->seen[key] |= bit;
    p->count++;
}

// Counts distinct pairs of skill and master flag over all directions, without exclusions. That is
// enough for any single direction when the build uses the same view, since grouping by leader can
// only merge rows. Over the live list, events may arrive between the count and the build.
void detail_count_skills(detail_table_set* skills, agent_record* agent, uint32_t fight_span, const detail_view* view)
{
    count_pass p = {};
    p.size = combat_ctx()->skill_count;
    p.seen = (uint8_t*)heap_alloc((size_t)p.size + 1);
    walk_view_or_list(view, agent, fight_span, 0, 0, count_visit, &p);
    heap_free(p.seen);
    skills->next_capacity = p.count;
}

// ---- skill tables ----

int32_t skill_row_add(skill_row* rows, int32_t capacity, queued_event* ev, uint32_t, uint32_t* map, int32_t count,
                      uint32_t target)
{
    // Events without a skill have no row to belong to.
    if (!ev->ev.skill) return detail_row_skip;
    combat_context* c = combat_ctx();
    skill_record* r = skill_record_at(c, ev->ev.skill);
    // Skills that share a leader are collected in one row. The leader id indexes the map, which
    // has skill_count entries, so larger ids are turned away.
    uint32_t group = r->leader_id;
    if (group >= c->skill_count) return detail_row_skip;
    // Slots hold the row index + 1: 0 is a group with no row in this map yet.
    uint32_t index = map[group] - 1;
    if (map[group] && index < (uint32_t)capacity) {
        skill_row* row = &rows[index];
        // Confirms that the mapped row really belongs to this group, and for non-buff events also
        // to the same side of the minion split, before adding to it.
        if (row->used && row->skill && row->skill->leader_id == group &&
            (ev->ev.buff || row->minion == (ev->src_has_master ? 1 : 0))) {
            skill_row_accumulate(row, ev, target);
            return count;
        }
    }
    // An event with no value, no result and no buff does not open a row, though it is still added
    // to a row that already exists. State changes are treated the same way.
    if (ev->ev.value == 0 && ev->ev.result == 0 && !ev->ev.buff) return detail_row_skip;
    if (ev->category == CAT_STATECHANGE) return detail_row_skip;
    // Tested after the skips, so an event that would not have opened a row never reports the table
    // as full.
    if (count >= capacity) return detail_row_full;
    skill_row* row = &rows[count];
    row->used = 1;
    // Decided by the event that opens the row; later events do not change it. skill_row_cmp_damage
    // and row_counted depend on it.
    row->buff_row = (ev->ev.buff || ev->skill_is_buff) ? 1 : 0;
    row->minion = ev->src_has_master ? 1 : 0;
    row->skill = skill_record_at(c, group);
    map[group] = (uint32_t)count + 1;
    skill_row_accumulate(row, ev, target);
    return count + 1;
}

static void widen(float v, uint16_t* seen, float* lo, float* hi)
{
    // The first value sets both ends. Otherwise the zero that lo starts with would remain the
    // minimum of any positive values.
    if (!*seen) {
        *seen = 1;
        *lo = *hi = v;
        return;
    }
    if (v < *lo) *lo = v;
    if (v > *hi) *hi = v;
}

// Adds one event to a row's sums and counters. State changes, activations and buff removals return
// early; damage, healing, crowd control and buff applications go on to their own blocks. target is
// nonzero when the event concerns the current target, and feeds a parallel pair of totals.
void skill_row_accumulate(skill_row* row, const queued_event* ev, uint32_t target)
{
    const combat_event& v = ev->ev;
    uint8_t cat = ev->category;
    // A minion that applies a buff to itself; its duration and application counts are kept out of
    // the row.
    bool self_minion_buff = ev->dst_has_master && v.src_id == v.dst_id;
    if (cat == CAT_STATECHANGE) return;
    if (cat == CAT_ACTIVATION) {
        if (v.activation == ACT_START) row->started += 1;
        else if (v.activation == 3 || v.activation == 5) row->finished_ms += (float)v.value;
        else if (v.activation == 4) {
            row->cancelled += 1;
            row->cancelled_ms += (float)v.value;
        }
        return;
    }
    bool direct = cat == CAT_DIRECT_DAMAGE || cat == CAT_DIRECT_HEAL;
    bool tick = cat == CAT_BUFF_DAMAGE || cat == CAT_BUFF_HEAL;
    if (direct) {
        // overstack is the part of a strike that a shield took. With value 1000 and overstack 300,
        // total grows by 700, and if shields is set shield_total grows by 300 below.
        float amount = (float)v.value - (float)v.overstack;
        row->total += amount;
        if (target) row->target_total += amount;
    } else if (tick) {
        // A tick is either wholly shielded or not at all: with shields set, 250 buff damage adds 0
        // here and 250 to shield_total.
        float amount = v.shields ? 0.0f : (float)v.buff_damage;
        row->tick_total += amount;
        if (target) row->target_tick_total += amount;
    }
    bool shielded = v.shields && (cat == CAT_DIRECT_DAMAGE || cat == CAT_BUFF_DAMAGE);
    if (shielded) {
        row->shield_total += cat == CAT_DIRECT_DAMAGE ? (float)v.overstack : (float)v.buff_damage;
    } else if (cat == CAT_BUFF_APPLY && !self_minion_buff) {
        // For buff applications total accumulates applied duration, not damage, so its meaning
        // depends on the row's kind.
        row->total += (float)v.value;
        if (!v.off_cycle) row->overstack_total += (float)v.overstack;
    }
    // Just this removal kind is summed; other kinds leave the row unchanged.
    if (v.buff_remove == REMOVE_SINGLE_OF_ALL && !self_minion_buff) row->removed_total += (float)v.value;
    if (cat == CAT_BUFF_REMOVE) return;
    if (direct) {
        // Kill and down results are notices rather than separate strikes, so they stay out of the
        // count that rates are taken from.
        if (v.result != RESULT_KILL && v.result != RESULT_DOWN) row->strikes++;
        bool result_step = false;
        if (v.value > 0) {
            row->hits++;
            widen((float)v.value, &row->strike_seen, &row->min, &row->max);
            if (v.off_cycle) row->downed_total += (float)v.value;
            // A hit opens a new cluster when it falls more than detail_cluster_ms after the hit
            // that opened the last one. Hits inside a cluster do not move that time: if the limit
            // were 100, hits at 1000, 1080 and 1110 would make two clusters, opened at 1000 and
            // 1110.
            if (v.time > row->last_strike_ms + detail_cluster_ms) {
                row->clusters++;
                row->last_strike_ms = v.time;
            }
            if (v.result == RESULT_KILL || v.result == RESULT_DOWN) {
                result_step = true;
            } else {
                if (v.src_health_high) row->over90++;
                if (v.dst_health_low) row->under50++;
                if (v.moving & 1) row->moving++;
                if (v.flanking) row->flanking++;
                if (ev->dst_damage_reduced) row->reduced++;
                if (v.result == 1) row->crit++;
                else if (v.result == 2) row->glance++;
                else if (v.result != 0) result_step = true;
            }
        } else {
            // Results 0 to 2 are ordinary hits that did nothing. Higher results are counted by
            // name in the switch, where 1 and 2 fall through to the default.
            if (v.result <= 2) row->zeroes++;
            if (v.result != 0) result_step = true;
        }
        if (result_step) {
            switch (v.result) {
            case 3: row->block++; break;
            case 4: row->evade++; break;
            case 5: row->interrupt++; break;
            case 6: row->absorb++; break;
            case 7: row->miss++; break;
            // Kills and downs count for player destinations and no others.
            case RESULT_KILL: if (ev->dst_kind == kind_player) row->kills++; break;
            case RESULT_DOWN: if (ev->dst_kind == kind_player) row->downs++; break;
            default: break;
            }
        }
    }
    if (cat == CAT_CROWD_CONTROL) {
        row->cc_count++;
        row->cc_total += (float)v.value;
    }
    if (tick) {
        row->ticks++;
        // Reduced ticks are counted just among those with result 0, so no tick lands in both
        // counters.
        if (v.result != 0) row->tick_results++;
        else if (ev->dst_damage_reduced) row->reduced++;
        if (v.time > row->last_tick_ms + detail_cluster_ms) {
            row->tick_clusters++;
            row->last_tick_ms = v.time;
        }
        widen((float)v.buff_damage, &row->tick_seen, &row->tick_min, &row->tick_max);
    }
    // Applications reuse the hits and clusters counters of strikes, but keep their own last time,
    // so the two kinds do not disturb each other's clusters.
    if (cat == CAT_BUFF_APPLY && !self_minion_buff) {
        row->hits++;
        if (v.time > row->last_apply_ms + detail_cluster_ms) {
            row->clusters++;
            row->last_apply_ms = v.time;
        }
        if (v.value > 0) widen((float)v.value, &row->apply_seen, &row->min, &row->max);
    }
}

struct skill_pass {
    table_build<skill_row> b;
    uint32_t* maps;      // 8 maps of key_count: direction x (no master, master)
    uint32_t key_count;
};

static void skill_visit(queued_event* e, void* argument)
{
    auto* p = (skill_pass*)argument;
    uint32_t target = detail_event_on_target(combat_ctx(), e);
    uint32_t dirs[2] = {e->dir_primary, e->dir_secondary};
    // An event can belong to two directions at once, and then adds to a row in both tables.
    uint32_t n = e->dir_has_secondary ? 2 : 1;
    for (uint32_t k = 0; k < n; k++) {
        uint32_t d = dirs[k] & 3;
        // Two maps per direction, chosen by the master flag: direction 3 with a master uses map 7,
        // the last of the eight.
        uint32_t* map = p->maps + (size_t)(d * 2 + (e->src_has_master ? 1 : 0)) * p->key_count;
        int32_t r = skill_row_add(p->b.rows[d], p->b.n, e, d, map, p->b.counts[d], target);
        build_note(&p->b, d, r);
    }
}

void detail_build_skill_tables(detail_table_set* skills, agent_record* agent, uint32_t fight_span, uint8_t mask,
                               const detail_view* view)
{
    skill_pass p = {};
    // Takes the capacity left by detail_count_skills and fills eight lists, since skill rows are
    // shown in two orders.
    build_alloc(&p.b, skills->next_capacity, 8);
    p.key_count = combat_ctx()->skill_count ? combat_ctx()->skill_count : 1;
    p.maps = (uint32_t*)heap_alloc(sizeof(uint32_t) * 8 * (size_t)p.key_count);
    walk_view_or_list(view, agent, fight_span, mask, 0, skill_visit, &p);
    // Sorts just the filled front of each list. The lists from 4 up order the same rows by total.
    for (uint32_t d = 0; d < 4; d++) {
        qsort(p.b.lists[d], (size_t)p.b.counts[d], sizeof(void*), skill_row_cmp_damage);
        qsort(p.b.lists[d + 4], (size_t)p.b.counts[d], sizeof(void*), skill_row_cmp_total);
    }
    build_swap(&p.b, skills, agent, 0);
    heap_free(p.maps);
}

// ---- target tables ----

int32_t target_row_add(target_row* rows, int32_t capacity, queued_event* ev, uint32_t direction, uint32_t* map,
                       int32_t count)
{
    // Targets are built from damage, healing and similar events; these categories would create
    // rows with nothing to show.
    if (ev->category == CAT_STATECHANGE || ev->category == CAT_ACTIVATION || ev->category == CAT_BUFF_REMOVE ||
        !ev->ev.skill)
        return detail_row_skip;
    // In the incoming directions the other party is the event's source, in the outgoing ones its
    // destination.
    bool from_source = direction == 1 || direction == 3;
    uint32_t id = from_source ? ev->src_code : ev->dst_code;
    uint32_t kind = from_source ? ev->src_kind : ev->dst_kind;
    uint32_t index = map[id];
    // This map stores the plain row index, so 0 means either row 0 or an unseen id. Comparing the
    // row's id settles it: if row 0 holds id 300, an unseen id 500 also maps to 0 but does not
    // match, and gets a new row.
    if (index < (uint32_t)capacity && rows[index].used && rows[index].id == id) {
        target_row_accumulate(&rows[index], ev);
        return count;
    }
    combat_context* c = combat_ctx();
    // Parties that are neither characters nor gadgets, players among them, keep the default name
    // record.
    name_record* name = c->default_name;
    if (kind == kind_character || kind == kind_gadget) {
        slot_pool* pool = c->name_pools[kind == kind_character ? NAME_POOL_SPECIES : NAME_POOL_GADGET];
        // A miss yields the default record: that party has no name of its own yet, and the
        // draw looks again.
        name = name_record_find(c, id, pool);
    }
    if (count >= capacity) return detail_row_full;
    target_row* row = &rows[count];
    row->used = 1;
    row->id = id;
    row->kind = kind;
    row->name = name;
    map[id] = (uint32_t)count;
    target_row_accumulate(row, ev);
    return count + 1;
}

void target_row_accumulate(target_row* row, const queued_event* ev)
{
    const combat_event& v = ev->ev;
    uint8_t cat = ev->category;
    // Counts applications to others that last less than detail_applied_limit_ms, split by whether
    // the event is marked hostile.
    if (cat == CAT_BUFF_APPLY && v.src_id != v.dst_id && v.value < detail_applied_limit_ms) {
        if (v.iff) row->applied_hostile++;
        else row->applied_friendly++;
    }
    if (cat == CAT_BUFF_DAMAGE || cat == CAT_BUFF_HEAL) {
        if (v.shields) row->shield_total += (float)v.buff_damage;
        else row->tick_total += (float)v.buff_damage;
    }
    if (cat == CAT_DIRECT_DAMAGE || cat == CAT_DIRECT_HEAL) {
        // Unlike a skill row's strikes, this includes kill and down results; those are left out of
        // the position and critical counters below.
        row->strikes++;
        // The shielded part is split off as in skill rows: value 1000 with overstack 300 gives 700
        // here.
        row->strike_total += (float)v.value - (float)v.overstack;
        if (v.shields) row->shield_total += (float)v.overstack;
        if (v.result != RESULT_KILL && v.result != RESULT_DOWN) {
            if (v.flanking) row->flanking++;
            if (ev->dst_damage_reduced) row->reduced++;
            if (v.result == 1) row->crit++;
            else if (v.result == 2) row->glance++;
        }
    }
}

// Target and subgroup tables: rows found by a key (species or subgroup) through one map
// per direction, then each direction's list sorted.
template <typename Row>
using keyed_row_add_fn = int32_t (*)(Row* rows, int32_t capacity, queued_event* ev, uint32_t direction,
                                     uint32_t* map, int32_t count);

// The add function and key count are template arguments, so keyed_visit fits the plain visitor
// signature and needs nothing but the pass as its argument.
template <typename Row, keyed_row_add_fn<Row> add, uint32_t keys>
struct keyed_pass {
    table_build<Row> b;
    uint32_t* maps;      // 4 maps of keys entries
};

template <typename Row, keyed_row_add_fn<Row> add, uint32_t keys>
void keyed_visit(queued_event* e, void* argument)
{
    auto* p = (keyed_pass<Row, add, keys>*)argument;
    uint32_t dirs[2] = {e->dir_primary, e->dir_secondary};
    uint32_t n = e->dir_has_secondary ? 2 : 1;
    for (uint32_t k = 0; k < n; k++) {
        uint32_t d = dirs[k] & 3;
        int32_t r = add(p->b.rows[d], p->b.n, e, d, p->maps + (size_t)d * keys, p->b.counts[d]);
        build_note(&p->b, d, r);
    }
}

template <typename Row, keyed_row_add_fn<Row> add, uint32_t keys>
void keyed_build(detail_table_set* tables, agent_record* agent, uint32_t fight_span, uint8_t mask,
                 int (*cmp)(const void*, const void*), int32_t step, const detail_view* view)
{
    keyed_pass<Row, add, keys> p = {};
    build_alloc(&p.b, tables->next_capacity, 4);
    // One map per direction, zeroed like the rows. For target tables that is 4 x 65536 entries of
    // 4 bytes, 1 MiB, held just during the build; for subgroups it is 4 KiB.
    p.maps = (uint32_t*)heap_alloc(sizeof(uint32_t) * 4 * (size_t)keys);
    walk_view_or_list(view, agent, fight_span, mask, 0, keyed_visit<Row, add, keys>, &p);
    for (uint32_t d = 0; d < 4; d++) qsort(p.b.lists[d], (size_t)p.b.counts[d], sizeof(void*), cmp);
    build_swap(&p.b, tables, agent, step);
    heap_free(p.maps);
}

void detail_build_target_tables(detail_table_set* targets, agent_record* agent, uint32_t fight_span, uint8_t mask,
                                const detail_view* view)
{
    keyed_build<target_row, target_row_add, species_key_count>(targets, agent, fight_span, mask, target_row_cmp,
                                                               detail_target_capacity_step, view);
}

// ---- subgroup tables ----

int32_t subgroup_row_add(subgroup_row* rows, int32_t capacity, queued_event* ev, uint32_t direction, uint32_t* map,
                         int32_t count)
{
    // Takes buff applications alone, and of those just the skills in the first category, tested
    // next.
    if (ev->category != CAT_BUFF_APPLY || !ev->ev.skill) return detail_row_skip;
    combat_context* c = combat_ctx();
    if (skill_record_at(c, ev->ev.skill)->category != c->categories[0]) return detail_row_skip;
    uint32_t key = direction == 1 || direction == 3 ? ev->src_subgroup : ev->dst_subgroup;
    uint32_t index = map[key];
    // As in the target map, 0 is ambiguous, so the row's own subgroup number decides whether it is
    // a match.
    if (index < (uint32_t)capacity && rows[index].used && rows[index].subgroup == key) {
        subgroup_row_accumulate(&rows[index], ev);
        return count;
    }
    if (count >= capacity) return detail_row_full;
    subgroup_row* row = &rows[count];
    row->used = 1;
    row->subgroup = key;
    map[key] = (uint32_t)count;
    subgroup_row_accumulate(row, ev);
    return count + 1;
}

void subgroup_row_accumulate(subgroup_row* row, const queued_event* ev)
{
    const combat_event& v = ev->ev;
    // Duration counts between two players; an event refused here may still have opened its row,
    // which then stays at 0.
    if (ev->src_kind != kind_player || ev->dst_kind != kind_player) return;
    if (ev->dst_has_master && v.src_id == v.dst_id) return;
    row->duration += (float)v.value;
}

void detail_build_subgroup_tables(detail_table_set* subgroups, agent_record* agent, uint32_t fight_span,
                                  uint8_t mask, const detail_view* view)
{
    keyed_build<subgroup_row, subgroup_row_add, subgroup_key_count>(subgroups, agent, fight_span, mask,
                                                                    subgroup_row_cmp, detail_subgroup_capacity_step,
                                                                    view);
}

// ---- sort orders ----

static int sign(int64_t d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

// Largest first: ticks for buff rows, strikes for the others. Amounts are compared as whole
// numbers, so 1200.9 and 1200.2 tie and the higher skill id goes first. qsort passes pointers to
// list entries, hence the double indirection.
int skill_row_cmp_damage(const void* a, const void* b)
{
    const skill_row* x = *(skill_row* const*)a;
    const skill_row* y = *(skill_row* const*)b;
    if (x->used != y->used) return x->used ? -1 : 1;
    int64_t dx = x->buff_row ? (int64_t)x->tick_total : (int64_t)x->total;
    int64_t dy = y->buff_row ? (int64_t)y->tick_total : (int64_t)y->total;
    if (dx != dy) return sign(dy - dx);
    int64_t ix = x->skill ? x->skill->id : 0, iy = y->skill ? y->skill->id : 0;
    return sign(iy - ix);
}

// Largest total first with fractions included, then the higher skill id. Rows without a skill
// precede those with one at equal totals.
int skill_row_cmp_total(const void* a, const void* b)
{
    const skill_row* x = *(skill_row* const*)a;
    const skill_row* y = *(skill_row* const*)b;
    if (x->used != y->used) return x->used ? -1 : 1;
    if (x->total != y->total) return x->total > y->total ? -1 : 1;
    if (!x->skill || !y->skill) return (x->skill ? 1 : 0) - (y->skill ? 1 : 0);
    float ix = (float)x->skill->id, iy = (float)y->skill->id;
    return ix > iy ? -1 : ix < iy ? 1 : 0;
}

// Largest sum of strikes and ticks first, then the lower id, which keeps equal targets in a steady
// order. Each part is truncated before adding: 10.6 and 5.6 count as 15.
int target_row_cmp(const void* a, const void* b)
{
    const target_row* x = *(target_row* const*)a;
    const target_row* y = *(target_row* const*)b;
    if ((x->used != 0) != (y->used != 0)) return x->used ? -1 : 1;
    int64_t sx = (int64_t)x->strike_total + (int64_t)x->tick_total;
    int64_t sy = (int64_t)y->strike_total + (int64_t)y->tick_total;
    if (sx != sy) return sign(sy - sx);
    return sign((int64_t)x->id - (int64_t)y->id);
}

// Longest duration first, then the lower subgroup number.
int subgroup_row_cmp(const void* a, const void* b)
{
    const subgroup_row* x = *(subgroup_row* const*)a;
    const subgroup_row* y = *(subgroup_row* const*)b;
    if (x->used != y->used) return x->used ? -1 : 1;
    if (x->duration != y->duration) return x->duration > y->duration ? -1 : 1;
    return sign((int64_t)x->subgroup - (int64_t)y->subgroup);
}

// ---- readers ----

skill_row** skill_list_select(uint32_t incoming, uint32_t by_total, uint32_t friendly, detail_table_set* set)
{
    // Incoming friendly rows by total are list 2 + 1 + 4 = 7. The result is null before the first
    // build.
    uint32_t d = (friendly ? 2 : 0) + (incoming ? 1 : 0);
    return (skill_row**)set->lists[d + (by_total ? 4 : 0)];
}

// Takes the same parameters as table_list_select but ignores the first, so it returns an outgoing
// list whatever is passed.
void** table_list_outgoing(uint32_t, uint32_t friendly, detail_table_set* set)
{
    return set->lists[friendly ? 2 : 0];
}

void** table_list_select(uint32_t incoming, uint32_t friendly, detail_table_set* set)
{
    return set->lists[(friendly ? 2 : 0) + (incoming ? 1 : 0)];
}

// Counts up to the first unused or null entry. This works because the comparators put used rows
// first, and a limit above the capacity stops at the null entry after the last row.
template <typename Row>
static uint32_t rows_used(Row* const* list, uint32_t limit)
{
    uint32_t n = 0;
    if (!list) return 0;
    while (n < limit && list[n] && list[n]->used) n++;
    return n;
}

uint32_t table_rows_used(skill_row* const* list, uint32_t limit) { return rows_used(list, limit); }
uint32_t table_rows_used(target_row* const* list, uint32_t limit) { return rows_used(list, limit); }
uint32_t subgroup_rows_used(subgroup_row* const* list, uint32_t limit) { return rows_used(list, limit); }

// Mode 1 counts buff rows and nothing else. Other modes count every strike row, and buff rows that
// ticked; those without ticks count just when include_empty is set.
static bool row_counted(const skill_row* r, uint32_t mode, uint32_t include_empty)
{
    if (mode == 1) return r->buff_row != 0;
    if (r->buff_row && r->tick_total == 0) return include_empty != 0;
    return true;
}

uint32_t skill_rows_count(uint32_t mode, uint32_t limit, skill_row* const* list, uint32_t include_empty)
{
    uint32_t n = 0;
    if (!list) return 0;
    for (uint32_t i = 0; i < limit && list[i] && list[i]->used; i++)
        if (row_counted(list[i], mode, include_empty)) n++;
    return n;
}

// Adds to the four results rather than setting them, so the caller must initialise them; a maximum
// rises only when a row exceeds what it already holds. Returns the number of rows summed.
uint32_t skill_rows_sum(skill_row* const* list, uint32_t limit, uint32_t mode, float* total, float* max,
                        float* target_total, float* target_max, uint32_t include_empty)
{
    uint32_t n = 0;
    if (!list) return 0;
    for (uint32_t i = 0; i < limit && list[i] && list[i]->used; i++) {
        const skill_row* r = list[i];
        if (!row_counted(r, mode, include_empty)) continue;
        float v, t;
        if (mode == 0) {
            // Ticks take precedence over the strike total: a row with 400 in ticks and 9000 in
            // total contributes 400.
            bool ticks = r->tick_total != 0;
            v = ticks ? r->tick_total : r->total;
            t = ticks ? r->target_tick_total : r->target_total;
        } else {
            // Rows of 2e9 or more are left out of the sums and the returned count, so the result
            // can be lower than skill_rows_count. The negated test also drops a total that is not
            // a number.
            if (!(r->total < 2e9f)) continue;
            v = r->total;
            t = r->target_total;
        }
        *total += v;
        *target_total += t;
        if (v > *max) *max = v;
        if (t > *target_max) *target_max = t;
        n++;
    }
    return n;
}
