/*
 * Turns the fight's event pool into ten time series per player for the squad panel's draw.
 * areagraphs_compute lays out the buckets, walks the events from newest to oldest, spreads buff
 * durations forward over the buckets, sums damage and removals in a sliding window behind each
 * bucket's end, and swaps the finished buffer into the panel state. The table from
 * areagraphs_series_init links each series to its saved settings. Nothing is computed until the
 * draw has set wanted_points, and the rows found for an event are cached in the event itself.
 */
#include "ui/area_graphs.h"

#include <math.h>
#include <string.h>

#include "base/heap.h"
#include "base/pool.h"
#include "combat/agent.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/direction.h"
#include "combat/intake.h"

namespace {

constexpr uint32_t skill_not_self_counted = 720;
constexpr uint16_t no_row = 0xFFFF;

// Per-event row cache: graph_src_row / graph_dst_row hold the rows, reserved[0..3] the
// computation that found them. A 32-bit key of our own: the state's u8 generation wraps
// within minutes, and a wrapped key would hand an old fight's rows to a new player list.
uint32_t g_cache_key;

uint32_t cache_key_of(const queued_event* e)
{
    uint32_t k;
    memcpy(&k, e->reserved, sizeof k);
    return k;
}

// Returns the first player whose unique_id equals either id, or -1. Zero ids never match. Passing
// the master's id as alt credits a listed master with what its src did.
int32_t row_of(agent_record* const* players, uint32_t count, uint64_t id, uint64_t alt = 0)
{
    if (!id && !alt) return -1;
    for (uint32_t i = 0; i < count; i++) {
        uint64_t u = players[i]->unique_id;
        if ((id && u == id) || (alt && u == alt)) return (int32_t)i;
    }
    return -1;
}

// Overlapping windows visit the same event several times, so the linear search runs once and its
// result is reused. The source falls back on its master, the destination does not. Cached rows are
// indexes into this players list only, hence a new key in each areagraphs_compute.
void find_rows(queued_event* e, agent_record* const* players, uint32_t count, int32_t* src, int32_t* dst)
{
    if (cache_key_of(e) == g_cache_key) {
        *src = e->graph_src_row == no_row ? -1 : e->graph_src_row;
        *dst = e->graph_dst_row == no_row ? -1 : e->graph_dst_row;
        return;
    }
    *src = row_of(players, count, e->ev.src_id, e->src_master_id);
    *dst = row_of(players, count, e->ev.dst_id);
    e->graph_src_row = *src < 0 ? no_row : (uint16_t)*src;
    e->graph_dst_row = *dst < 0 ? no_row : (uint16_t)*dst;
    memcpy(e->reserved, &g_cache_key, sizeof g_cache_key);
}

// An 8-byte agent pointer plus ten series of 4-byte floats: 100 buckets take 4008 bytes. The size
// is a multiple of 8, which keeps each row's pointer aligned.
uint64_t row_bytes(uint32_t buckets) { return 8 + (uint64_t)buckets * 40; }

}  // namespace

// Does nothing if the table exists or there is no "squad" panel. Both blobs are grown before any
// address is taken: the table keeps raw pointers into the params, and a later move of that blob
// would leave them dangling.
void areagraphs_series_init(combat_context* c)
{
    panel_record* squad = panel_find(panel_registry_get(), "squad");
    if (!squad || c->graph_series) return;
    panel_params_grow(squad, areagraphs_params_bytes);
    panel_state_grow(squad, areagraphs_state_bytes);
    auto* p = (areagraphs_params*)squad->params;
    auto* t = (graph_series_entry*)heap_alloc(sizeof(graph_series_entry) * areagraphs_series_count);
    // The order must match areagraphs_series_index, since one k picks both the table entry and the
    // values. Only the first entry is inverted, so zeroed settings show that series alone.
    struct row {
        uint8_t* shown;
        uint8_t inverted, buff;
        float* share;
        uint16_t name;
    } rows[areagraphs_series_count] = {
        {&p->dps_out_off, 1, 0, &p->share_dps[0], 907},
        {&p->dps_in, 0, 0, &p->share_dps[1], 908},
        {&p->dps_out_target, 0, 0, &p->share_dps_target[0], 961},
        {&p->dps_in_target, 0, 0, &p->share_dps_target[1], 962},
        {&p->cleanse_out, 0, 0, &p->share_cleanse_strip[0], 909},
        {&p->cleanse_in, 0, 0, &p->share_cleanse_strip[1], 910},
        {&p->strip_out, 0, 0, &p->share_cleanse_strip[2], 911},
        {&p->strip_in, 0, 0, &p->share_cleanse_strip[3], 912},
        {&p->buff_out, 0, 1, &p->share_buff[0], 913},
        {&p->buff_in, 0, 1, &p->share_buff[1], 914},
    };
    for (uint32_t k = 0; k < areagraphs_series_count; k++) {
        t[k].shown = rows[k].shown;
        t[k].inverted = rows[k].inverted;
        t[k].buff = rows[k].buff;
        t[k].max_byte = &p->max_off[2 * k];
        t[k].share = rows[k].share;
        t[k].name = rows[k].name;
    }
    c->graph_series = t;
}

void areagraphs_series_free(combat_context* c)
{
    heap_free(c->graph_series);
    c->graph_series = nullptr;
}

uint32_t areagraphs_series_shown(const graph_series_entry* e)
{
    return e && e->shown && (*e->shown != 0) != (e->inverted != 0) ? 1 : 0;
}

// Picks whole-second buckets so that their count stays below wanted_points. For 300 s and 40
// points q is 7, a bucket 8 s and the count 37, covering 296 s; the remaining 4 s are left off.
// Spans under 2 s, or with end before start, count as 2 s.
areagraphs_buckets areagraphs_bucket_layout(uint64_t start, uint64_t end, int32_t wanted_points, int32_t stride_ms)
{
    areagraphs_buckets b;
    double span = end > start ? floor((double)(end - start) / 1000.0) : 0.0;
    b.total_seconds = span > 2.0 ? (uint32_t)span : 2u;
    uint32_t wanted = wanted_points > 0 ? (uint32_t)wanted_points : 1u;
    uint32_t q = b.total_seconds / wanted;
    b.bucket_seconds = q + 1;
    b.count = b.total_seconds / (q + 1);
    int64_t stride = (int64_t)b.bucket_seconds * 1000;
    // The averaging window is at least one bucket long; a shorter one would leave events between
    // two windows uncounted.
    b.stride_ms = (uint32_t)(stride_ms > stride ? stride_ms : stride);
    return b;
}

// Skips the ten maxima, the rows before this player and the row's own pointer. With 100 buckets,
// player 2 and series 3 start at byte 40 + 8016 + 8 + 1200 = 9264. The bucket count must be the
// one the buffer was built with.
float* areagraphs_series_at(float* buffer, uint32_t buckets, uint32_t player, uint32_t series)
{
    uint8_t* row = (uint8_t*)buffer + 40 + row_bytes(buckets) * player;
    return (float*)(row + 8) + (uint64_t)series * buckets;
}

agent_record** areagraphs_player_at(float* buffer, uint32_t buckets, uint32_t player)
{
    return (agent_record**)((uint8_t*)buffer + 40 + row_bytes(buckets) * player);
}

void areagraphs_compute(panel_record* record, uint32_t count, agent_record** players)
{
    areagraphs_params* p = areagraphs_params_of(record);
    areagraphs_state* s = areagraphs_state_of(record);
    if (!p || !s || s->wanted_points <= 0) return;
    combat_context* c = &g_combat;
    if (count > areagraphs_player_limit) count = areagraphs_player_limit;

    view_summary view = {};
    combat_view_summary_fill(c, &view, 0);
    uint64_t start = view.start_ms, end = view.end_ms;
    s->generation += 1;
    if (++g_cache_key == 0) g_cache_key = 1;   // 0 is what a fresh event holds
    s->span_start = start;
    s->span_end = end;
    uint32_t target_code = c->target_id ? c->target_species : 1;
    uint8_t mask = detail_exclusion_mask(p->exclude);
    s->exclusion_mask = mask;

    areagraphs_buckets lay = areagraphs_bucket_layout(start, end, s->wanted_points, p->stride_ms);
    uint32_t buckets = lay.count;
    uint64_t bucket_ms = (uint64_t)lay.bucket_seconds * 1000;
    uint64_t stride = lay.stride_ms;
    // Has room for all 50 rows whatever count is. The buff series are added into this memory and
    // the maxima compared with it, so both depend on the allocation starting out as zeroes.
    float* buffer = (float*)heap_alloc(40 + areagraphs_player_limit * row_bytes(buckets));
    uint64_t window_start = p->window_ms && start > stride ? start - stride : (p->window_ms ? 0 : start);
    // The first bucket's averaging window reaches back before the start, so events up to one
    // stride earlier have to be accepted.
    uint64_t counted[2] = {start > stride ? start - stride : 0, end};

    uint32_t buff = 0;
    if (p->buff_id && (p->buff_out || p->buff_in) && skill_record_at(c, p->buff_id)->is_buff) buff = p->buff_id;

    uint8_t seen[50] = {};
    if (view.events) {
        slot_pool* events = view.events;
        pool_lock(events);
        uint64_t last_end = start + buckets * bucket_ms;
        uint32_t remaining = buckets;
        uint64_t boundary = last_end;
        bool initial = false;
        pool_iterator it;
        for (void* slot = pool_iter_newest(events, &it); slot; slot = pool_iter_newest_next(events, &it)) {
            auto* e = (queued_event*)slot;
            const combat_event& ev = e->ev;
            if (ev.time > last_end) continue;
            if (ev.statechange == 0) {
                if (e->src_subgroup < 50) seen[e->src_subgroup] = 1;
                if (e->dst_subgroup < 50) seen[e->dst_subgroup] = 1;
            }
            // Turns an event of the chosen buff into a signed duration in ms and the ids it
            // belongs to. Removals subtract from the receiver alone, so the giver's series keeps
            // the full time applied. The walk runs backwards: once a statechange 18 entry is met,
            // older applications and statechange 27 entries are ignored.
            if (buff && ev.skill == buff) {
                int64_t amount = 0;
                uint64_t receiver = 0, giver = 0;
                if (e->category == CAT_BUFF_APPLY || ev.statechange == 18) {
                    if (ev.statechange == 18) initial = true;
                    if (ev.off_cycle == 0 && (!initial || ev.statechange == 18)) {
                        amount = ev.value;
                        receiver = ev.shields && !e->dst_has_master ? ev.dst_id : 0;
                        giver = ev.src_id;
                    }
                } else if (ev.statechange == 27 && !e->src_has_master && !initial) {
                    amount = ev.value;
                    receiver = ev.src_id;
                } else if ((ev.buff_remove == 2 || ev.buff_remove == 3) && ev.shields && !e->src_has_master) {
                    amount = -(int64_t)ev.value;
                    receiver = ev.src_id;
                } else if (ev.statechange == 28 && ev.shields && !e->src_has_master) {
                    amount = -(int64_t)ev.overstack;
                    receiver = ev.src_id;
                }
                bool late = ev.time > end || (int64_t)ev.time + (int64_t)ev.value < (int64_t)window_start;
                if (amount && !late) {
                    int32_t giver_row = giver ? row_of(players, count, giver, e->src_master_id) : -1;
                    int32_t receiver_row = row_of(players, count, receiver);
                    e->graph_src_row = giver_row < 0 ? no_row : (uint16_t)giver_row;
                    e->graph_dst_row = receiver_row < 0 ? no_row : (uint16_t)receiver_row;
                    memset(e->reserved, 0, sizeof(uint32_t));   // not the closing passes' row pair
                    if ((giver_row >= 0 || receiver_row >= 0) && event_in_window(e, counted, mask)) {
                        // Counts in buckets. With 2 s buckets, 5000 ms applied 3 s after
                        // window_start give x = 1.5 and rest = 2.5: bucket 1 gets 0.5, buckets 2
                        // and 3 get 1.0 each. A start before window_start makes b negative, and
                        // the loop uses up that time without storing it.
                        double x = ((double)ev.time - (double)window_start) / 1000.0 / lay.bucket_seconds;
                        double b = floor(x);
                        double rest = fabs((double)amount) / 1000.0 / lay.bucket_seconds;
                        double chunk = fmin(1.0 - (x - b), rest);
                        while (chunk > 0 && b < buckets) {
                            if (b >= 0) {
                                uint32_t bi = (uint32_t)b;
                                if (amount >= 0) {
                                    if (receiver_row >= 0)
                                        areagraphs_series_at(buffer, buckets, receiver_row, GRAPH_BUFF_IN)[bi] += (float)chunk;
                                    if (giver_row >= 0)
                                        areagraphs_series_at(buffer, buckets, giver_row, GRAPH_BUFF_OUT)[bi] += (float)chunk;
                                } else if (receiver_row >= 0) {
                                    areagraphs_series_at(buffer, buckets, receiver_row, GRAPH_BUFF_IN)[bi] -= (float)chunk;
                                }
                            }
                            rest -= chunk;
                            b += 1;
                            chunk = fmin(1.0, rest);
                        }
                    }
                }
            }
            // A bucket closes at the first event not newer than its end. After a quiet stretch one
            // event closes several, and buckets that end before the oldest event keep their
            // zeroes.
            while (remaining > 0 && ev.time <= boundary) {
                remaining -= 1;
                float scratch[areagraphs_player_limit][8] = {};
                uint64_t floor_ms = boundary > stride ? boundary - stride : 0;
                // The iterator copy looks back over (boundary - stride, boundary] while the outer
                // walk keeps its place. The break relies on the pool being in time order. With a
                // 3500 ms stride and 2 s buckets neighbouring windows overlap by 1500 ms.
                pool_iterator back = it;
                for (void* s2 = slot; s2; s2 = pool_iter_newest_next(events, &back)) {
                    auto* e2 = (queued_event*)s2;
                    if (e2->ev.time <= floor_ms) break;
                    if (e2->category == CAT_STATECHANGE || !e2->squad_involved) continue;
                    int32_t src, dst;
                    find_rows(e2, players, count, &src, &dst);
                    if ((src < 0 && dst < 0) || !event_in_window(e2, counted, mask)) continue;
                    float amount = (float)event_amount(e2);
                    if (amount != 0.0f) {
                        bool on_target = (target_code == 1 && (e2->src_marked || e2->dst_marked)) ||
                                         target_code == e2->dst_code || target_code == e2->src_code;
                        if (src >= 0) {
                            scratch[src][GRAPH_DPS_OUT] += amount;
                            if (on_target) scratch[src][GRAPH_DPS_OUT_TARGET] += amount;
                        }
                        if (dst >= 0) {
                            scratch[dst][GRAPH_DPS_IN] += amount;
                            if (on_target) scratch[dst][GRAPH_DPS_IN_TARGET] += amount;
                        }
                    }
                    const combat_event& v = e2->ev;
                    // Only full removals count from here on. OUT goes to the dst row and IN to the
                    // src row, the reverse of the damage above.
                    if (v.buff_remove != REMOVE_ALL) continue;
                    skill_record* sk = skill_record_at(c, v.skill);
                    if (sk->stacking_kind == c->stacking_kinds[4]) continue;
                    if (v.skill == skill_single_stack_counted && v.result <= 1) continue;
                    if (v.skill == skill_not_self_counted && v.src_id == v.dst_id) continue;
                    if (!v.src_id || !v.dst_id) continue;
                    bool cleanse = sk->category == c->categories[2], strip = sk->category == c->categories[0];
                    if (v.src_id == v.dst_id && cleanse) {
                        if (src >= 0) scratch[src][GRAPH_CLEANSE_OUT] += 1;
                        if (dst >= 0) scratch[dst][GRAPH_CLEANSE_IN] += 1;
                    } else if (dst >= 0) {
                        if (cleanse && v.iff == 0) scratch[dst][GRAPH_CLEANSE_OUT] += 1;
                        else if (strip && v.iff == 1) scratch[dst][GRAPH_STRIP_OUT] += 1;
                    } else if (src >= 0) {
                        if (cleanse && v.iff == 0) scratch[src][GRAPH_CLEANSE_IN] += 1;
                        else if (strip && v.iff == 1) scratch[src][GRAPH_STRIP_IN] += 1;
                    }
                }
                // Turns sums into values per second: 7000 damage in a 3500 ms window is stored as
                // 2000. Negative results become 0.
                float per = (float)stride / 1000.0f;
                for (uint32_t pl = 0; pl < count; pl++)
                    for (uint32_t k = 0; k < 8; k++) {
                        float value = scratch[pl][k] / per;
                        areagraphs_series_at(buffer, buckets, pl, k)[remaining] = value > 0 ? value : 0;
                    }
                boundary = boundary > bucket_ms ? boundary - bucket_ms : 0;
            }
        }
        pool_unlock(events);
    }

    for (uint32_t pl = 0; pl < count; pl++) *areagraphs_player_at(buffer, buckets, pl) = players[pl];
    for (uint32_t pl = 0; pl < count; pl++)
        for (uint32_t k = 0; k < areagraphs_series_count; k++) {
            float* v = areagraphs_series_at(buffer, buckets, pl, k);
            double running = 0;
            for (uint32_t b = 0; b < buckets; b++) {
                // Replaces each value by the mean of all buckets up to it: 4, 0, 2 becomes 4, 2,
                // 2.
                if (p->not_rolling) {
                    running += v[b];
                    v[b] = (float)(running / (b + 1));
                }
                // Taken after that step and over hidden players too, so hiding someone does not
                // change a graph's scale.
                if (v[b] > buffer[k]) buffer[k] = v[b];
            }
        }

    // Buffer, bucket count and player list describe one another, so they change together under the
    // lock the draw holds. Freeing the old buffer outside it could pull memory from under a
    // running draw.
    combat_slots_lock(c);
    heap_free(s->series);
    s->series = buffer;
    s->bucket_count = buckets;
    s->player_count = count;
    memcpy(s->players, players, sizeof(agent_record*) * count);
    for (uint32_t g = 0; g < 50; g++)
        if (seen[g]) s->seen_subgroups[g] = 1;
    combat_slots_unlock(c);
}

// Recomputes for the players of the last result. They are copied first because areagraphs_compute
// writes s->players and would otherwise copy that array onto itself.
void CALLBACK areagraphs_compute_apc(ULONG_PTR argument)
{
    auto* record = (panel_record*)argument;
    areagraphs_state* s = areagraphs_state_of(record);
    if (!s || s->wanted_points <= 0) return;
    agent_record* list[areagraphs_player_limit];
    uint32_t n = s->player_count < areagraphs_player_limit ? s->player_count : areagraphs_player_limit;
    memcpy(list, s->players, sizeof(agent_record*) * n);
    areagraphs_compute(record, n, list);
}
