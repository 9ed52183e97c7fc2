/*
 * Runs the background threads: three paced loops and an event thread that sleeps alertably so
 * calls posted to it can run. Each goes on until its handle field in the main state becomes
 * INVALID_HANDLE_VALUE. The poll loop samples squad figures and groups skill names, the agent loop
 * steps the agents, and the metrics loop trims caches and history before handing the squad list to
 * the windows. The threads share the fight history: its list changes under the combat lock, and a
 * record trimmed from it is freed by a timer after a delay, as a reader may still hold it.
 */
#include "combat/worker.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "base/guard.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/pool.h"
#include "base/ring.h"
#include "base/sys.h"
#include "combat/agent.h"
#include "combat/context.h"
#include "combat/fight.h"
#include "combat/intake.h"
#include "combat/refresh.h"
#include "combat/sim.h"
#include "combat/visitors.h"
#include "game/gcall.h"
#include "game/gmem.h"
#include "host/clock.h"
#include "host/main_state.h"

worker_tick_stats g_worker_stats_poll;
worker_tick_stats g_worker_stats_metrics;
worker_tick_stats g_worker_stats_agent;
worker_links g_worker_links;
// How long an unlinked record stays readable. A thread that uses one without the combat lock must
// be done with it in this time.
uint32_t history_free_delay_ms = 10000;
volatile int64_t worker_shared_timer_sample;

namespace {

int64_t hires_default() { return (int64_t)clock_units(1000); }
void warn_default(const char* text) { log_printf("%s", text); }

HANDLE const all_ones = INVALID_HANDLE_VALUE;

// A null field still counts as running; only the all-ones value stops a thread.
bool running(HANDLE volatile* field) { return *field != all_ones; }

void warn_thread(const char* format_id)
{
    char text[96];
    snprintf(text, sizeof text, "warning: thread %u %s", (unsigned)GetCurrentThreadId(), format_id);
    g_worker_clock.warn(text);
}

uint64_t tick_us() { return clock_units(1000000); }

void post_raw(combat_context* c, uint8_t code, uint32_t route, uint64_t src, const void* bytes,
              uint32_t byte_count, uint32_t skill)
{
    queued_event* q = event_begin(c, nullptr, nullptr, code, route);
    if (!q) return;
    q->ev.src_id = src;
    // The payload is laid over src_id and the fields behind it, replacing src: 12 bytes of
    // position fill src_id and the next 4 bytes.
    if (bytes) memcpy(&q->ev.src_id, bytes, byte_count);
    q->ev.skill = skill;
    event_queue(q, EVENT_ROAD_AREA);
}

constexpr uint32_t route_poll = ROUTE_NO_ENRICH | ROUTE_NO_EXT | ROUTE_NO_STATS | ROUTE_NOT_IN_FIGHT |
                                ROUTE_SRC_RAW | ROUTE_DST_RAW | ROUTE_DELIVER_ALWAYS;
constexpr uint32_t route_restart = ROUTE_NO_ENRICH | ROUTE_NOT_FOR_LOG | ROUTE_SRC_RAW | ROUTE_DST_RAW |
                                   ROUTE_DELIVER_ALWAYS | ROUTE_ALSO_LOCAL;

uint32_t leader_hash(uint16_t kind, const char* name)
{
    uint32_t h = 2166136261u ^ kind;
    for (const unsigned char* p = (const unsigned char*)name; *p; p++) h = (h ^ *p) * 16777619u;
    return h;
}

bool leads(const skill_record* o, const skill_record* r)
{
    return o != r && o->is_leader && o->name_state == 2 && o->user_kind == r->user_kind && o->name && r->name &&
           strcmp(o->name, r->name) == 0;
}

// The leader of r's kind and name: from the index when there is one (its entries are
// checked again, a leader's state may have changed since), else by walking the list.
skill_record* find_leader(combat_context* c, const skill_record* r, uint32_t* free_slot)
{
    if (!c->named_leaders) {
        for (const uint32_t* q = c->named_skills; *q; q++) {
            skill_record* o = skill_record_at(c, *q);
            if (leads(o, r)) return o;
        }
        return nullptr;
    }
    uint32_t mask = c->named_leaders_mask;
    // Linear probing from the hashed slot, wrapping with the mask; n stops it after one full lap.
    for (uint32_t i = leader_hash(r->user_kind, r->name ? r->name : ""), n = 0; n <= mask; i++, n++) {
        uint32_t id = c->named_leaders[i & mask];
        // An empty slot ends the search: entries are never taken out singly, so an indexed leader
        // would have been met before it.
        if (!id) {
            *free_slot = i & mask;
            return nullptr;
        }
        skill_record* o = skill_record_at(c, id);
        if (leads(o, r)) return o;
    }
    *free_slot = UINT32_MAX;
    return nullptr;
}

} // namespace

void skill_leaders_alloc(combat_context* c)
{
    // At least twice the skill count (up to the cap), as a power of two so the mask works: 5000
    // skills need 10000 and get 16384. The spare slots keep probes short. Probing takes 0 as
    // empty, so the memory must start zeroed.
    uint32_t slots = 16;
    while (slots < 2 * (uint64_t)c->skill_count && slots < (1u << 30)) slots *= 2;
    c->named_leaders = (uint32_t*)heap_alloc((size_t)slots * sizeof(uint32_t));
    c->named_leaders_mask = slots - 1;
    c->named_grouped = 0;
}

void skill_leaders_free(combat_context* c)
{
    heap_free(c->named_leaders);
    c->named_leaders = nullptr;
    c->named_leaders_mask = 0;
    c->named_grouped = 0;
}

void group_skill_names(combat_context* c)
{
    uint32_t* list = c->named_skills;
    if (!list || !list[0] || !c->skills) return;
    // Entries before named_grouped are done; only an index keeps that mark (a list
    // without one is walked whole, as it may be replaced under us).
    uint32_t start = c->named_leaders ? c->named_grouped : 0;
    // named_grouped moves only over an unbroken run: if entry 5 still waits for its name while 6
    // is done, the mark stays at 5 and the next pass starts there.
    bool prefix = true;
    for (uint32_t k = start; list[k]; k++) {
        skill_record* r = skill_record_at(c, list[k]);
        if (!r->grouped && r->name_state == 2 && r->user_kind) {
            // Marked before the search, so each record is placed once, as leader or as member.
            r->grouped = 1;
            uint32_t slot = UINT32_MAX;
            skill_record* leader = find_leader(c, r, &slot);
            if (!leader) {
                r->is_leader = 1;
                if (c->named_leaders && slot != UINT32_MAX) c->named_leaders[slot] = r->id;
            } else {
                r->leader_id = leader->id;
                // The first zero marks the free place. A ninth member still gets its leader_id but
                // is not listed.
                for (uint32_t i = 0; i < 8; i++) {
                    if (leader->members[i]) continue;
                    leader->members[i] = r->id;
                    leader->member_count = (uint8_t)(i + 1);
                    break;
                }
            }
        }
        if (prefix && r->grouped) c->named_grouped = k + 1;
        else prefix = false;
    }
}

namespace {

struct deferred_history_free {
    HANDLE volatile timer;
    fight_history_record* record;
};

void free_record_now(fight_history_record* r)
{
    pool_destroy_later(r->events);
    heap_free(r);
}

void CALLBACK history_free_timer(void* argument, BOOLEAN)
{
    auto* d = (deferred_history_free*)argument;
    while (!d->timer) Sleep(0);   // the creator stores the handle right after creating it
    // A null completion event makes this return without waiting; waiting here for the callback to
    // finish would mean waiting for itself.
    DeleteTimerQueueTimer(nullptr, d->timer, nullptr);
    free_record_now(d->record);
    heap_free_untracked(d);
}

fight_history_record* history_oldest(combat_context* c, uint32_t* count)
{
    fight_history_record* last = nullptr;
    *count = 0;
    // The last record in the list counts as the oldest. The list must hold still meanwhile, so
    // callers hold the combat lock.
    for (fight_history_record* r = c->history; r; r = r->next) {
        last = r;
        *count += 1;
    }
    return last;
}

} // namespace

worker_clock g_worker_clock = {hires_default, clock_now_ms, clock_sleep_alertable, warn_default};

void tick_pace_init(tick_pace* p, int64_t base, int64_t start_ms)
{
    p->period = base;
    p->base = base;
    p->pending = base;
    p->deadline = start_ms + base;
    p->last_sample = start_ms;
    p->warnings = 0;
}

void worker_tick_pace(tick_pace* p)
{
    // Alertable, so user APCs queued to the thread can run here. With nothing pending there is no
    // sleep and they wait for a later tick.
    if (p->pending > 0) g_worker_clock.sleep_alertable((uint32_t)p->pending);

    int64_t now = g_worker_clock.hires_ms();
    int64_t before = p->last_sample;
    p->last_sample = now;
    if (now < before) {
        if (!(p->warnings & 1)) {
            p->warnings |= 1;
            g_main.clock_not_invariant = 1;
            warn_thread("queryperformancecounter timer not invariant");
        }
        warn_thread("queryperformancecounter time adjustment");
        // The wider period is kept for the rest of the loop; each further step back adds another
        // base.
        p->period += p->base;
    }

    // Exchanged atomically; a step of 1 ms is two threads' reads crossing, not the clock.
    int64_t t = (int64_t)g_worker_clock.timer_ms();
    int64_t shared = InterlockedExchange64(&worker_shared_timer_sample, t);
    if (t + 1 < shared) {
        if (!(p->warnings & 2)) {
            p->warnings |= 2;
            g_main.clock_not_invariant = 1;
            warn_thread("timegettime timer not invariant");
        }
        p->period += p->base;
    }

    // Late by less than a period, the delay comes off the next sleep: deadline 1100, now 1130,
    // period 100 gives a sleep of 70 and deadline 1200. Late by more, whole periods are dropped,
    // not caught up: now 1450 skips 3, leaving 50 late, a sleep of 50 and deadline 1500.
    int64_t elapsed = now - p->deadline;
    if (elapsed > p->period) {
        int64_t skipped = (elapsed - 1) / p->period;   // whole periods, leaving 0 < elapsed <= period
        elapsed -= skipped * p->period;
        p->deadline += skipped * p->period;
    }
    int64_t pending = p->period - elapsed;
    p->pending = pending < 0 ? 0 : (pending > p->period ? p->period : pending);
    p->deadline += p->period;
}

void worker_stats_roll(worker_tick_stats* s)
{
    uint64_t now = g_worker_clock.timer_ms();
    if (now <= s->second_mark + 1000) return;
    // Once set, the mark moves on by exactly 1000 instead of to now, so a late roll does not push
    // back the ones after it.
    s->second_mark = s->second_mark ? s->second_mark + 1000 : now + 1000;
    s->ticks_last_second = s->ticks_current;
    s->ticks_current = 0;
}

DWORD worker_paced_loop(HANDLE volatile* field, int64_t base, worker_tick_stats* stats, worker_tick_fn body,
                        combat_context* ctx)
{
    tick_pace pace;
    tick_pace_init(&pace, base, g_worker_clock.hires_ms());
    // Checked only between ticks: a running body always finishes, and stopping can take one more
    // pacing sleep.
    while (running(field)) {
        stats->ticks_current += 1;
        stats->total += 1;
        uint64_t start = tick_us();
        body(ctx);
        stats->last_us = tick_us() - start;
        worker_tick_pace(&pace);
        worker_stats_roll(stats);
    }
    return 0;
}

DWORD WINAPI worker_poll_thread(void* game_context)
{
    // Must come before the loop, since the tick makes game calls on this thread.
    gcall_thread_init((uint64_t)(uintptr_t)game_context);
    return worker_paced_loop(&g_main.thread_poll, worker_poll_period_ms, &g_worker_stats_poll, poll_tick, &g_combat);
}

DWORD WINAPI worker_metrics_thread(void* game_context)
{
    gcall_thread_init((uint64_t)(uintptr_t)game_context);
    return worker_paced_loop(&g_main.thread_metrics, worker_metrics_period_ms, &g_worker_stats_metrics, metrics_tick,
                             &g_combat);
}

DWORD WINAPI worker_agent_thread(void* game_context)
{
    gcall_thread_init((uint64_t)(uintptr_t)game_context);
    return worker_paced_loop(&g_main.thread_agent, worker_agent_period_ms, &g_worker_stats_agent, agent_thread_tick,
                             &g_combat);
}

DWORD WINAPI worker_event_thread(void* game_context)
{
    gcall_thread_init((uint64_t)(uintptr_t)game_context);
    while (running(&g_main.thread_event)) g_worker_clock.sleep_alertable(worker_event_wait_ms);
    sys_thread_drain_posts();   // posts that took the handle before it was retired
    // What was posted but never drained would be nobody's to free.
    event_intake_release();
    return 0;
}

namespace {

HANDLE create_suspended(HANDLE volatile* field, LPTHREAD_START_ROUTINE proc, void* argument, int priority)
{
    // Suspended, so the handle is stored in the field before the thread's first instruction. On
    // failure the field is left as it was.
    HANDLE h = CreateThread(nullptr, 0, proc, argument, CREATE_SUSPENDED, nullptr);
    if (!h) return NULL;
    *field = h;
    SetThreadPriority(h, priority);
    return h;
}

}  // namespace

bool worker_thread_create(HANDLE volatile* field, LPTHREAD_START_ROUTINE proc, void* argument, int priority)
{
    HANDLE h = create_suspended(field, proc, argument, priority);
    if (!h) return false;
    ResumeThread(h);
    return true;
}

void worker_start_threads(main_state* s, uint64_t game_context)
{
    void* arg = (void*)(uintptr_t)game_context;
    // All four exist before any runs: the poll thread's first tick posts to the
    // event thread, which would otherwise not be there yet and the event be lost.
    HANDLE started[4] = {
        create_suspended(&s->thread_poll, worker_poll_thread, arg, THREAD_PRIORITY_BELOW_NORMAL),
        create_suspended(&s->thread_metrics, worker_metrics_thread, arg, THREAD_PRIORITY_BELOW_NORMAL),
        create_suspended(&s->thread_agent, worker_agent_thread, arg, THREAD_PRIORITY_NORMAL),
        create_suspended(&s->thread_event, worker_event_thread, arg, THREAD_PRIORITY_NORMAL),
    };
    for (HANDLE h : started)
        if (h) ResumeThread(h);
}

void agent_thread_tick(combat_context* c)
{
    // One clock read for every agent's step: the steps of one tick share their instant.
    uint32_t tick = clock_game_tick(&g_main);
    uint64_t now = clock_now_ms();
    combat_walk_live(c, [tick, now](agent_record* r) {
        agent_activation_tick(r);
        agent_tick_at(r, tick, now);
    });
}

void poll_tick(combat_context* c)
{
    agent_record* fallback = combat_self_agent(c);
    // Cleared before the walk, because squad_size and the mean below use this tick's figures.
    for (float& v : c->squad_position_sum) v = 0;
    c->squad_counted = 0;
    c->squad_in_combat = 0;
    combat_walk_live(c, [](agent_record* r) { agent_track(r); });

    uint64_t now = clock_now_ms();
    float rate = clock_tick_rate(&g_main);
    if (rate < 20.0f && clock_expired(c->tick_rate_report_ms, worker_tick_rate_report_ms)) {
        c->tick_rate_report_ms = now;
        // The event carries the shortfall from 25, rounded down: a rate of 17.5 gives 7.
        post_raw(c, 43, route_poll, (uint64_t)(uint32_t)floorf(25.0f - rate), nullptr, 0, 0);
    }

    uint64_t squad = gcall_squad();
    uint64_t markers = squad && gmem_squad_active(squad) ? gmem_squad_markers(squad) : 0;
    if (markers) {
        for (uint32_t i = 0; i < 8; i++) {
            float p[3];
            const void* at = (const void*)(uintptr_t)(markers + 16 * i);
            if (!guard_copy(p, at, sizeof p)) continue;
            float* stored = c->squad_markers[i];
            if (p[0] == stored[0] && p[1] == stored[1] && p[2] == stored[2]) continue;
            float again[3];
            if (!guard_copy(again, at, sizeof again)) memcpy(again, p, sizeof again);
            post_raw(c, 53, route_poll, 0, again, sizeof again, i);
            // Keeps the first read, while the event carries the second: a marker that moved
            // between the two differs again next tick and is posted once more.
            memcpy(stored, p, sizeof p);
        }
    }

    c->squad_size = c->squad_counted;
    if (c->tagged_member == c->sentinel) {
        if (c->squad_in_combat) {
            // Mean position of the members in combat: a sum of 300 on one axis over 3 members
            // gives 100. With none in combat, the own agent's position stands in.
            float k = 1.0f / (float)c->squad_in_combat;
            for (int i = 0; i < 3; i++) c->squad_reference[i] = c->squad_position_sum[i] * k;
        } else {
            agent_position(fallback, c->squad_reference);
        }
    } else {
        agent_position(c->tagged_member, c->squad_reference);
    }

    if (c->squad_fight_start_ms) c->squad_fight_seconds += 0.1f;
    // Read once into a local: the selection may change meanwhile, and the delayed free keeps a
    // trimmed record readable.
    fight_history_record* shown = c->history_selected;
    c->shown_fight_seconds = shown ? shown->fight_seconds : c->squad_fight_seconds;

    group_skill_names(c);
}

void history_free_later(fight_history_record* r)
{
    if (!r) return;
    auto* d = (deferred_history_free*)heap_alloc_untracked(sizeof(deferred_history_free));
    d->record = r;
    HANDLE t = nullptr;
    if (!CreateTimerQueueTimer(&t, nullptr, history_free_timer, d, history_free_delay_ms, 0,
                               WT_EXECUTEONLYONCE)) {
        // No timer: keeping the record is safe, freeing it now is not.
        heap_free_untracked(d);
        return;
    }
    // The callback may already be spinning on this handle, and frees d once it has it, so d must
    // not be touched after this line.
    InterlockedExchangePointer((void* volatile*)&d->timer, t);
}

void history_unlink(combat_context* c, fight_history_record* record)
{
    // metrics_housekeeping calls this with the lock already held, so the combat lock has to be
    // re-entrant.
    combat_lock(c);
    // link points at the pointer to change, so the head needs no special case. A record that is
    // not listed leaves it at the null end and nothing is freed.
    fight_history_record** link = &c->history;
    while (*link && *link != record) link = &(*link)->next;
    if (*link) {
        *link = record->next;
        if (c->history_selected == record) history_select(c, nullptr);
        history_free_later(record);
    }
    combat_unlock(c);
}

void history_free_all(combat_context* c)
{
    combat_lock(c);
    fight_history_record* r = c->history;
    // The list is detached under the lock and its records freed below without the delay, so no
    // other thread may still be using one.
    c->history = nullptr;
    c->history_selected = nullptr;
    combat_unlock(c);
    while (r) {
        fight_history_record* next = r->next;
        free_record_now(r);
        r = next;
    }
}

void metrics_housekeeping(combat_context* c)
{
    uint64_t now = clock_now_ms();
    if (ring_list* cache = c->disconnected_cache) {
        // One minute is added, so a setting of 0 keeps entries for 60000 ms and 4 keeps them for
        // 300000.
        uint64_t keep_ms = ((uint64_t)g_main.disconnected_history_time + 1) * 60000;
        rlist_lock(cache);
        for (void* e = rlist_head(cache); e;) {
            void* older = rlist_next(cache, e);
            auto* entry = (disconnected_cache_entry*)e;
            if (clock_expired(entry->cached_ms, keep_ms)) {
                if (entry->archive) agent_history_free(entry->archive);
                entry->archive = nullptr;
                rlist_remove(cache, e);
            }
            e = older;
        }
        rlist_unlock(cache);
    }

    combat_lock(c);
    if (g_main.history_length < 2) g_main.history_length = 2;
    uint32_t count = 0;
    fight_history_record* oldest = history_oldest(c, &count);
    // This check drops one record per tick, so a lowered setting is reached step by step. oldest
    // and count are read again because the trim below uses both.
    if (count > g_main.history_length) {
        history_unlink(c, oldest);
        oldest = history_oldest(c, &count);
    }
    // Shifting by 20 turns bytes into whole MB. Needing 3 records leaves at least 2 after the
    // trim.
    if (clock_expired(c->history_trim_ms, worker_history_trim_ms) && (heap_stats.bytes >> 20) > g_main.target_mb_usage &&
        count >= 3) {
        history_unlink(c, oldest);
        c->history_trim_ms = now;
    }
    combat_unlock(c);

    combat_walk_squad(c, [](agent_record* r) {
        agent_lock(r);
        agent_archive_trim(r);
        agent_unlock(r);
    });
    if (agent_record* s = c->self_stats) {
        agent_lock(s);
        agent_archive_trim(s);
        agent_unlock(s);
    }
}

void metrics_tick(combat_context* c)
{
    metrics_housekeeping(c);
    agent_record* squad[worker_squad_list_limit];
    uint32_t count = 0;
    combat_slots_lock(c);
    for (uint32_t i = 0; i < c->slot_count && count < worker_squad_list_limit; i++) {
        agent_record* r = combat_tracked_at(c, i);
        if (!r || !r->squad_member) continue;
        r->ui_mark = r->in_combat ? 1 : 0;
        squad[count++] = r;
    }
    combat_slots_unlock(c);   // before the windows: registry locks come before slots_lock
    if (g_worker_links.metrics_windows) g_worker_links.metrics_windows(c, squad, count);
}

void combat_end_check(combat_context* c)
{
    // Set before the refresh and tested after it: if anything clears it during the walk, the
    // quiet-time end does not happen this time.
    c->end_check_seen = 1;
    combat_walk_live(c, [](agent_record* r) { agent_refresh(r); });

    if (c->restart_requested) {
        post_raw(c, 39, route_restart, c->target_species, nullptr, 0, 0);
        uint64_t now = clock_now_ms();
        combat_walk_squad(c, [now](agent_record* r) {
            agent_lock(r);
            if (r->in_combat) {
                // 0 means nothing was stored, and the agent's fight runs on. Otherwise a new one
                // starts at the shared instant, and only result 2 posts the current buffs again.
                uint32_t stored = agent_archive_fight(r, 0);
                if (stored) {
                    r->combat_enter_ms = now;
                    r->last_activity_ms = now;
                    r->fight_hit_squad = 1;
                    if (stored == 2) agent_buff_iterate(r, buffvisit_initial, (void*)(uintptr_t)1);
                }
            }
            agent_unlock(r);
        });
        c->restart_requested = 0;
    }

    // The setting is in seconds: 30 gives 30000 ms. Only WvW maps end a fight this way.
    bool inactive = c->map_is_wvw && clock_expired(c->squad_last_activity_ms, (uint64_t)g_main.wvwinactive * 1000);
    bool ended = c->end_check_seen && clock_expired(c->squad_fight_start_ms, worker_end_quiet_ms);
    if (c->squad_fight_start_ms && (ended || inactive)) {
        combat_end(c);
        if (inactive) c->start_on_next_hit = 1;
    }
}

void CALLBACK worker_history_select_apc(ULONG_PTR selection)
{
    combat_context* c = &g_combat;
    // 0 leaves the selection alone, 1 clears it, and other values are a record's address.
    if (selection == 0) return;
    if (selection == 1) {
        history_select(c, nullptr);
        return;
    }
    // The record may have been trimmed while this call waited: select it only while listed.
    combat_lock(c);
    // Only addresses are compared until one matches, so a record no longer listed is never read.
    for (fight_history_record* r = c->history; r; r = r->next)
        if ((ULONG_PTR)r == selection) {
            history_select(c, r);
            break;
        }
    combat_unlock(c);
}

void worker_reset_all_windows(combat_context* c, uintptr_t selection)
{
    HANDLE t = g_main.thread_metrics;
    if (!t || t == all_ones) return;
    // Runs on the metrics thread during an alertable wait such as its pacing sleep, so the
    // caller's thread never changes the selection itself.
    QueueUserAPC(worker_history_select_apc, t, selection);
    if (g_worker_links.queue_window_recomputes) g_worker_links.queue_window_recomputes(c);
}

namespace {
template <typename F> void each_cache_block(combat_context* c, F f)
{
    ring_list* cache = c->disconnected_cache;
    if (!cache) return;
    rlist_lock(cache);
    // Held under the cache's own lock, so housekeeping cannot remove an entry during the walk.
    for (void* e = rlist_head(cache); e; e = rlist_next(cache, e)) f(&((disconnected_cache_entry*)e)->stats);
    rlist_unlock(cache);
}
} // namespace

void combat_reset_stats_all(combat_context* c)
{
    for (uint32_t i = 0; i < c->slot_count; i++) stats_clear_total_part(&combat_tracked_at(c, i)->stats);
    each_cache_block(c, [](stat_block* s) { stats_clear_total_part(s); });
}

void combat_reset_stats_squad(combat_context* c)
{
    combat_walk_squad(c, [](agent_record* r) { stats_clear_squad_part(&r->stats); });
    each_cache_block(c, [](stat_block* s) { stats_clear_squad_part(s); });
}
