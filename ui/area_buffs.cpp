/*
 * Turns the queued combat events of each listed agent into buff figures for a table window. A
 * recompute copies the agents out of the last results, replays their events into new rows, and
 * swaps those rows into the panel's state under the registry and combat slot locks. Drawing then
 * goes in steps: areabuffs_sort_rows settles the order, areabuffs_row_values turns rows into cells
 * and subgroup sums, and areabuffs_column_sums finds which columns have something to show. Rows
 * keep separate figures for the two buff lists, and column k stands for slot k of the chosen list
 * throughout.
 */
#include "ui/area_buffs.h"

#include <stdlib.h>
#include <string.h>

#include "base/heap.h"
#include "base/pool.h"
#include "combat/agent.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/direction.h"
#include "combat/intake.h"
#include "ui/area_buffs_window.h"
#include "ui/area_stats.h"

namespace {

float maxf(float a, float b) { return a > b ? a : b; }

// Per-buff-id state of one computation, one block for all arrays.
struct id_tables {
    // The arrays are indexed directly by buff id, so an id must be below this size before it is
    // used.
    uint32_t size;
    uint8_t* stacks;
    uint8_t* ignore_active;
    uint8_t* presence;
    uint8_t* listed;
    uint32_t* hit_sums;
    uint32_t* poll_sums;
    // Each entry points at the current row's cell for that id, or is null when the id is not
    // listed.
    float** incoming;
    float** outgoing;
    float** outgoing_squad;
    float** outgoing_subgroup;
    void* block;
};

bool tables_make(id_tables* t, uint32_t size)
{
    // Each id takes 4 single bytes, two 32-bit sums and four pointers, which is 44 bytes in a
    // 64-bit build. The arrays run from widest to narrowest, so they stay aligned without padding:
    // with 1000 ids the sums begin at byte 32000 and the byte arrays at 40000. The block has to
    // arrive zeroed, since nothing here clears it and zero means unlisted.
    uint64_t bytes = (uint64_t)size * (4 + 8 + 4 * sizeof(float*));
    t->block = heap_alloc(bytes ? bytes : 4);
    uint8_t* at = (uint8_t*)t->block;
    t->size = size;
    t->incoming = (float**)at;
    t->outgoing = t->incoming + size;
    t->outgoing_squad = t->outgoing + size;
    t->outgoing_subgroup = t->outgoing_squad + size;
    at += (uint64_t)size * 4 * sizeof(float*);
    t->hit_sums = (uint32_t*)at;
    t->poll_sums = t->hit_sums + size;
    at += (uint64_t)size * 8;
    t->stacks = at;
    t->ignore_active = at + size;
    t->presence = at + 2 * (uint64_t)size;
    t->listed = at + 3 * (uint64_t)size;
    return true;
}

uint32_t sample_of(const id_tables& t, uint32_t id)
{
    // In uptime mode three stacks count as 1, so the average becomes a share of time; otherwise
    // they count as 3.
    if (t.presence[id]) return t.stacks[id] ? 1 : 0;
    return t.stacks[id];
}

void add_cell(float** cells, uint32_t id, float value)
{
    if (cells[id]) *cells[id] += value;
}

uint32_t visible_now(panel_record* record)
{
    // The second byte of the field is the switch for ordinary maps and the third the one for WvW.
    // A value of 0x000100 shows the window on ordinary maps only.
    uint8_t ordinary = (uint8_t)(record->visible >> 8), wvw = (uint8_t)(record->visible >> 16);
    return (ordinary && g_combat.map_is_ordinary) || (wvw && g_combat.map_is_wvw) ? 1 : 0;
}

}  // namespace

const uint32_t* areabuffs_selected_ids(const areabuffs_params* p, uint32_t* count)
{
    // The pointer leads into the panel's own parameters, not to a copy. The first zero ends the
    // list, so ids after a gap are ignored.
    const uint32_t* ids = p->lists[p->list_b ? 1 : 0];
    uint32_t n = 0;
    while (n < areabuffs_list_slots && ids[n]) n++;
    *count = n;
    return ids;
}

uint32_t areabuffs_window_ms(const areabuffs_params* p)
{
    uint32_t ms = p ? p->window_ms : 0;
    // Zero means no window and stays zero; any other value is raised to the minimum.
    return ms && ms < areabuffs_window_min_ms ? areabuffs_window_min_ms : ms;
}

// Builds a full new set of rows before touching the panel, so the long replay runs without the
// registry lock and the old results stay readable meanwhile.
void areabuffs_compute(panel_record* record, uint32_t count, agent_record** agents)
{
    areabuffs_params* p = areabuffs_params_of(record);
    areabuffs_state* st = areabuffs_state_of(record);
    if (!p || !st) return;
    combat_context* c = &g_combat;
    if (count > areabuffs_row_limit) count = areabuffs_row_limit;

    // Allocated for the full row limit even when fewer agents are given, because
    // areabuffs_row_values searches that many entries.
    auto* rows = (areabuffs_row*)heap_alloc(sizeof(areabuffs_row) * areabuffs_row_limit);
    uint32_t half = p->list_b ? 1 : 0;
    uint32_t n = 0;
    const uint32_t* ids = areabuffs_selected_ids(p, &n);
    // Ids outside the skill table are no buffs: they get no state and compute nothing.
    uint32_t size = c->skill_count;
    id_tables t;
    tables_make(&t, size);
    auto tracked = [&](uint32_t id) { return id < t.size; };

    uint32_t visible = visible_now(record);
    uint8_t mask = detail_exclusion_mask(p->exclude);
    st->exclusion_mask = mask;
    for (uint32_t k = 0; k < n; k++) {
        if (!tracked(ids[k])) continue;
        // Moves the settings from list slots to buff ids, so that an event can look them up by its
        // skill.
        t.ignore_active[ids[k]] = p->ignore_active[half][k];
        t.presence[ids[k]] = p->uptime[half][k];
        t.listed[ids[k]] = 1;
    }
    uint8_t taken = p->hits_taken[half] ? DIR_INCOMING : DIR_OUTGOING;
    bool any_hit = !p->hits_boss[half];
    // In the two incoming percentage modes the exclusions must not hide applies and removals, or
    // the stack counts would drift. They are then applied to the hits alone, further down. In the
    // other modes they filter each event at the start.
    uint8_t first_mask = p->incoming && (p->percent_hits || p->percent_polled) ? 0 : mask;
    uint32_t window_ms = areabuffs_window_ms(p);
    const uint64_t all_time[2] = {0, ~0ull};

    for (uint32_t i = 0; i < count; i++) {
        agent_record* agent = agents[i];
        areabuffs_row* row = &rows[i];
        row->agent = agent;
        view_summary view = {};
        agent_summary_fill(agent, &view, p->use_squad);
        uint64_t start = view.start_ms, end = view.end_ms;
        row->span_ms = (float)(uint64_t)(end - start);
        uint64_t next_poll = start + areabuffs_poll_ms, window_start = start;
        if (window_ms) {
            // With a window, sampling begins that long before the end: a span from 1000 to 61000
            // and a window of 10000 give 51000. The stacks are still replayed from the earlier
            // events, so the count is right when sampling begins.
            window_start = next_poll = end > window_ms ? end - window_ms : 0;
        }
        // The row keeps its agent and span, so the agent stays listed and is found again by the
        // next recompute; its figures stay zero.
        if (!visible || !view.events) continue;

        for (uint32_t k = 0; k < n; k++) {
            uint32_t id = ids[k];
            if (!tracked(id)) continue;
            t.stacks[id] = 0;
            t.hit_sums[id] = t.poll_sums[id] = 0;
            // Aims the per-id pointers at this row, so an event adds to the right cell without
            // searching the list.
            t.incoming[id] = &row->incoming_ms[half][k];
            t.outgoing[id] = &row->outgoing_ms[half][k];
            t.outgoing_squad[id] = &row->outgoing_squad_ms[half][k];
            t.outgoing_subgroup[id] = &row->outgoing_subgroup_ms[half][k];
        }
        auto reset_listed = [&] {
            for (uint32_t k = 0; k < n; k++)
                if (tracked(ids[k])) t.stacks[ids[k]] = 0, t.hit_sums[ids[k]] = t.poll_sums[ids[k]] = 0;
        };

        uint64_t uid = agent->unique_id;
        const uint64_t span[2] = {start, end};
        bool reset_done = false;
        uint32_t hit_samples = 0, poll_samples = 0;
        slot_pool* events = view.events;
        // Held over the whole replay. The loop body leaves an event with continue, not return, so
        // the unlock after it is reached.
        pool_lock(events);
        pool_iterator it;
        for (void* slot = pool_iter_first(events, &it); slot; slot = pool_iter_next(events, &it)) {
            auto* e = (queued_event*)slot;
            const combat_event& ev = e->ev;
            if (first_mask && !event_in_window(e, all_time, first_mask)) continue;
            // Tested apart from the stack tracking: applies outside the span still change the
            // stacks, but add no duration.
            bool in_span = event_in_window(e, span, 0) != 0;
            uint32_t id = ev.skill;
            bool known = tracked(id) && t.listed[id];
            bool src_self = !e->src_has_master && ev.src_id == uid;
            bool dst_self = !e->dst_has_master && ev.dst_id == uid;

            if (e->category == CAT_BUFF_APPLY || ev.statechange == 18) {
                // The first such event discards the stacks and sums gathered so far. This happens
                // before the event itself is counted, so its own stack survives, and later ones
                // just add to it.
                if (!reset_done && ev.statechange == 18) {
                    reset_done = true;
                    reset_listed();
                }
                bool changed = false;
                if (known && (ev.shields || t.ignore_active[id]) && ev.off_cycle == 0 && dst_self) {
                    // Stops at 255, since the byte would otherwise wrap to 0 and the buff would
                    // seem gone.
                    if (t.stacks[id] < 255) t.stacks[id] += 1;
                    changed = true;
                }
                if (in_span && known) {
                    float v = (float)ev.value;
                    // Also credits the agent with what its minions apply, whereas the stack counts
                    // require the agent itself.
                    if (ev.src_id == uid || e->src_master_id == uid) {
                        add_cell(t.outgoing, id, v);
                        if (e->squad_involved) add_cell(t.outgoing_squad, id, v);
                        if (e->src_subgroup == e->dst_subgroup) add_cell(t.outgoing_subgroup, id, v);
                    }
                    if (dst_self) add_cell(t.incoming, id, v);
                }
                // An event that changed a stack is finished here and takes no hit or poll sample.
                // One that only added duration goes on to those tests.
                if (changed) continue;
            } else if (ev.statechange == 27) {
                // Buffs marked ignore_active were already counted when applied, so counting them
                // here too would give two stacks for one.
                if (known && src_self && !t.ignore_active[id]) {
                    if (t.stacks[id] < 255) t.stacks[id] += 1;
                    continue;
                }
            } else if (ev.buff_remove == REMOVE_SINGLE || ev.buff_remove == REMOVE_SINGLE_OF_ALL) {
                // The holder of the stack is the source in removal events, so src_self is tested
                // here where an apply tests dst_self. The check for a stack above 0 keeps the byte
                // from wrapping to 255.
                if (known && (ev.shields || t.ignore_active[id]) && src_self && t.stacks[id] > 0) {
                    t.stacks[id] -= 1;
                    continue;
                }
            } else if (ev.statechange == 28) {
                if (known && ev.shields && src_self && !t.ignore_active[id]) {
                    if (t.stacks[id] > 0) t.stacks[id] -= 1;
                    continue;
                }
            }

            if (e->category == CAT_DIRECT_DAMAGE && !e->src_has_master && !e->dst_has_master &&
                (any_hit || e->src_marked || e->dst_marked) && event_in_window(e, all_time, mask)) {
                // Sets dir_primary relative to this agent, so it must run before the test below; a
                // value left from another agent's pass would be wrong.
                event_classify_direction(e, uid);
                // With the squad's fight as the span the list holds everyone's hits: only
                // this member's own side counts.
                bool own = taken == DIR_OUTGOING ? src_self : dst_self;
                if (own && e->dir_primary == taken && in_span && ev.time > window_start) {
                    // Each counted hit adds the current stacks of each tracked buff. Three hits at
                    // 2, 2 and 5 stacks give a sum of 9 over 3 samples, an average of 3.
                    for (uint32_t k = 0; k < n; k++)
                        if (tracked(ids[k])) t.hit_sums[ids[k]] += sample_of(t, ids[k]);
                    hit_samples += 1;
                }
            }
            // Polling is driven by events, not by a clock, and an event takes at most one sample.
            // After a quiet stretch the due time lags behind, so the following events each take
            // one sample until it has caught up.
            if (in_span && ev.time > next_poll) {
                for (uint32_t k = 0; k < n; k++)
                    if (tracked(ids[k])) t.poll_sums[ids[k]] += sample_of(t, ids[k]);
                poll_samples += 1;
                next_poll += areabuffs_poll_ms;
            }
        }
        pool_unlock(events);

        row->hit_samples = (float)hit_samples;
        row->poll_samples = (float)poll_samples;
        for (uint32_t k = 0; k < n; k++) {
            if (!tracked(ids[k])) continue;
            row->hit_sums[half][k] = (float)t.hit_sums[ids[k]];
            row->poll_sums[half][k] = (float)t.poll_sums[ids[k]];
        }
        for (uint32_t k = 0; k < n; k++)
            if (tracked(ids[k])) t.incoming[ids[k]] = t.outgoing[ids[k]] = t.outgoing_squad[ids[k]] =
                                     t.outgoing_subgroup[ids[k]] = nullptr;
    }
    heap_free(t.block);

    panel_registry* registry = panel_registry_get();
    panel_registry_lock(registry);
    // Removed meanwhile and taken by another kind of window: the results go.
    if (record->draw && record->draw != areabuffs_draw) {
        panel_registry_unlock(registry);
        heap_free(rows);
        return;
    }
    // Rows and count change together under this lock, so a reader holding it cannot see the new
    // count with the old rows, nor have the rows freed while reading them. The registry lock is
    // taken first.
    combat_slots_lock(c);
    heap_free(st->results);
    st->results = rows;
    st->result_count = count;
    combat_slots_unlock(c);
    panel_registry_unlock(registry);
}

void CALLBACK areabuffs_compute_apc(ULONG_PTR argument)
{
    auto* record = (panel_record*)argument;
    // A request queued before the panel was removed may find its slot reused by another
    // kind of window (whose state may be as large): the kind is checked under the
    // registry's lock, which removal holds while it clears the record.
    panel_registry* registry = panel_registry_get();
    panel_registry_lock(registry);
    areabuffs_state* st = record && record->draw == areabuffs_draw ? areabuffs_state_of(record) : nullptr;
    // A local copy is needed because areabuffs_compute frees the results that these pointers are
    // read from.
    agent_record* list[areabuffs_row_limit] = {};
    uint32_t n = 0;
    if (st) {
        // The pool's lock covers the copy only (see areastats_compute_apc).
        panel_id_pool* ids = registry->bufftable_ids;
        if (ids) pool_lock(ids);
        n = st->results ? (st->result_count < areabuffs_row_limit ? st->result_count : areabuffs_row_limit) : 0;
        for (uint32_t i = 0; i < n; i++) list[i] = st->results[i].agent;
        if (ids) pool_unlock(ids);
    }
    panel_registry_unlock(registry);
    // Called after the registry lock is released, as the computation is long and takes that lock
    // itself to store its rows.
    if (st) areabuffs_compute(record, n, list);
}

uint32_t areabuffs_sort_rows(panel_record* record)
{
    areabuffs_params* p = areabuffs_params_of(record);
    areabuffs_state* st = areabuffs_state_of(record);
    if (!p || !st) return 0;
    uint32_t n = st->results ? (st->result_count < areabuffs_row_limit ? st->result_count : areabuffs_row_limit) : 0;
    for (uint32_t i = 0; i < n; i++) {
        agent_record* a = st->results[i].agent;
        st->sorted[i] = a;
        // The agent's own block: an Area Stats row block may belong to a removed panel.
        if (a) a->stats_ptr = &a->stats;
    }
    if (p->self_only && n) {
        // Replaces the whole list with the player's own agent, but only when there was at least
        // one row.
        agent_record* self = combat_self_agent(&g_combat);
        self->stats_ptr = &self->stats;
        st->sorted[0] = self;
        n = 1;
    }
    st->shown_rows = n;
    if (!n) return 0;
    uint32_t sorted_count = n;
    if (n == 1) {
        // Gives qsort a pair to compare even for one row, so sorted needs room for two entries.
        // The returned count stays 1.
        st->sorted[1] = st->sorted[0];
        sorted_count = 2;
    }
    bool null_row = false;
    for (uint32_t i = 0; i < sorted_count; i++) null_row |= st->sorted[i] == nullptr;
    if (null_row) return n;   // the comparators read every entry
    if (p->sort_profession) {
        qsort(st->sorted, sorted_count, sizeof(agent_record*), areastats_cmp_profession);
    } else if (p->sort_match) {
        panel_registry* registry = panel_registry_get();
        // The number shown to the user starts at 1 and the pool slots at 0, so 1 or anything lower
        // means slot 0.
        int32_t number = p->match_number < 1 ? 1 : p->match_number;
        panel_record* other = nullptr;
        if (registry->chcli_ids)
            if (auto* id = (uint32_t*)pool_slot_at(registry->chcli_ids, (uint32_t)(number - 1)))
                other = panel_by_id(registry, *id);
        areastats_state* o = areastats_state_of(other);
        // The other window's order is taken only if it is visible and lists exactly these agents.
        // Otherwise the rows keep the order of the results.
        if (o && areastats_params_of(other) && areastats_visible_in_mode(other) && o->row_count == n) {
            bool same = true;
            for (uint32_t i = 0; same && i < n; i++) {
                bool found = false;
                for (uint32_t j = 0; j < n && !found; j++) found = st->sorted[j] == o->sorted[i];
                same = found;
            }
            if (same) memcpy(st->sorted, o->sorted, sizeof(agent_record*) * n);
        }
    } else {
        qsort(st->sorted, sorted_count, sizeof(agent_record*), areastats_cmp_subgroup);
    }
    return n;
}

// Returns the column count and passes two heap blocks to the caller, who must free both even when
// there are no results. Cells are stored row by row: with 4 columns, row 2 column 3 is at index
// 11. The subgroup block has the same layout, with the subgroup number as the row.
uint32_t areabuffs_row_values(panel_record* record, const uint32_t* ids, agent_record* const* sorted,
                              float** cells_out, float** subgroup_out)
{
    areabuffs_params* p = areabuffs_params_of(record);
    areabuffs_state* st = areabuffs_state_of(record);
    uint32_t n = 0;
    while (ids && n < areabuffs_list_slots && ids[n]) n++;
    auto* cells = (float*)heap_alloc(sizeof(float) * (n ? n : 1) * areabuffs_row_limit);
    auto* groups = (float*)heap_alloc(sizeof(float) * (n ? n : 1) * areabuffs_row_limit);
    *cells_out = cells;
    *subgroup_out = groups;
    if (!p || !st || !st->results || !st->result_count) return n;
    uint32_t half = p->list_b ? 1 : 0;
    uint32_t rows = st->result_count < areabuffs_row_limit ? st->result_count : areabuffs_row_limit;
    for (uint32_t r = 0; r < rows; r++) {
        agent_record* agent = sorted[r];
        // A row whose agent is null or cannot be locked is passed over and keeps zeros, so the
        // later rows stay in place.
        if (!agent || !agent_lock(agent)) continue;
        const areabuffs_row* row = nullptr;
        // The rows are in the order of the results, not of the sorted list, so the match is by
        // agent address.
        for (uint32_t j = 0; j < areabuffs_row_limit && !row; j++)
            if (st->results[j].agent == agent) row = &st->results[j];
        if (row) {
            const float* quantity;
            float divisor;
            if (p->incoming && p->percent_hits) {
                quantity = row->hit_sums[half];
                divisor = row->hit_samples;
            } else if (p->incoming && p->percent_polled) {
                quantity = row->poll_sums[half];
                divisor = row->poll_samples;
            } else {
                // The minimum span keeps a fight that has just begun from giving huge figures.
                divisor = maxf(row->span_ms, (float)areabuffs_span_min_ms);
                quantity = p->incoming          ? row->incoming_ms[half]
                           : p->volume_squad    ? row->outgoing_squad_ms[half]
                           : p->volume_subgroup ? row->outgoing_subgroup_ms[half]
                                                : row->outgoing_ms[half];
            }
            for (uint32_t c = 0; c < n; c++) {
                // Values are in thousandths: 30000 ms of a buff over a span of 60000 ms gives 500.
                // Raising the divisor to at least 1 makes a row without samples 0 and not NaN.
                float v = quantity[c] / maxf(divisor, 1.0f) * 1000.0f;
                cells[r * n + c] = v;
                // Subgroups past the 50 rows of the sums have no row to add to.
                if (agent->subgroup < areabuffs_row_limit) groups[agent->subgroup * n + c] += v;
            }
        }
        agent_unlock(agent);
        // Runs after the subgroup sums were fed, so those still contain the negative value.
        for (uint32_t c = 0; c < n; c++)
            if (cells[r * n + c] < 0) cells[r * n + c] = 0;
    }
    return n;
}

uint32_t areabuffs_column_sums(panel_record* record, const uint32_t* ids, const float* cells, float** sums_out)
{
    areabuffs_params* p = areabuffs_params_of(record);
    areabuffs_state* st = areabuffs_state_of(record);
    uint32_t n = 0;
    while (ids && n < areabuffs_list_slots && ids[n]) n++;
    // Handed to the caller to free, also when the function returns 0 early.
    auto* sums = (float*)heap_alloc(sizeof(float) * (n ? n : 1));
    *sums_out = sums;
    if (!p || !st) return 0;
    // With zero columns shown, each row adds 1, so an empty column over 5 rows sums to 5 and
    // counts as shown. The sums handed back include this addition.
    float add = p->zero_columns_shown ? 1.0f : 0.0f;
    uint32_t rows = st->result_count < areabuffs_row_limit ? st->result_count : areabuffs_row_limit;
    // The cells must come from areabuffs_row_values with the same ids, since the column count is
    // also the stride between rows.
    for (uint32_t r = 0; r < rows; r++)
        for (uint32_t c = 0; c < n; c++) sums[c] += add + cells[r * n + c];
    uint32_t shown = 0;
    for (uint32_t c = 0; c < n; c++)
        if (sums[c] != 0.0f) shown++;   // NaN is not 0
    return shown;
}
