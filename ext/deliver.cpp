/*
 * Holds combat events and agent notices back for a set delay, then passes them to the callbacks of
 * the loaded extensions. A producer fills a heap package and gives it up to ext_delivery_schedule,
 * which appends it to the area or the local queue. A one-shot timer for the head runs queue_serve,
 * which moves due packages through dispatch into one queue per extension; normally a thread pool
 * item works through each of those. The queues share a package by reference count, and the last
 * release frees it. No lock taken in this code is held during an extension's callback.
 */
#include "ext/deliver.h"

#include <mmsystem.h>
#include <stdio.h>
#include <string.h>

#include "base/guard.h"
#include "base/heap.h"
#include "combat/agent.h"
#include "combat/agent_fields.h"
#include "combat/context.h"
#include "combat/event_post.h"
#include "combat/refresh.h"
#include "ext/host.h"
#include "host/main_state.h"

void CALLBACK ext_delivery_timer(void* queue, BOOLEAN);

// Limits each extension's own queue; the two timed queues have no bound.
uint32_t ext_delivery_queue_bound = 4096;
BOOL (*ext_delivery_create_timer)(HANDLE* timer, HANDLE queue, WAITORTIMERCALLBACK callback, void* parameter,
                                  DWORD due_ms, DWORD period_ms, ULONG flags) = CreateTimerQueueTimer;

namespace {

// ---- one queue per kind, timed by one one-shot timer for its head ----

struct delivery_queue {
    // Guards the list, serving, armed and stats. The timer handle belongs to arm_lock instead, and
    // the three volatile counters are changed by interlocked calls without either lock.
    CRITICAL_SECTION lock;
    CRITICAL_SECTION arm_lock;   // taken before lock
    extension_delivery* head;
    extension_delivery* tail;
    HANDLE timer;          // the newest one-shot timer
    uint32_t serving;      // a timer callback is handing packages on
    uint32_t armed;        // a timer is set for the head (or earlier)
    uint32_t local;
    ext_delivery_stats stats;
    // Packages scheduled and not yet freed, including those that have left this list and wait in
    // extension queues.
    volatile LONG64 pending;
    volatile LONG64 late_ms_max;
    volatile LONG64 dropped;
};

delivery_queue queues[2];

// ---- one queue per extension slot, served on the thread pool ----

// One package waiting for one extension.
struct waiting_delivery {
    waiting_delivery* next;
    extension_delivery* pkg;
    HMODULE module;        // the extension it is for: the slot may change hands
};

struct extension_queue {
    CRITICAL_SECTION lock;
    waiting_delivery* head;
    waiting_delivery* tail;
    uint32_t count;
    uint32_t serving;      // a pool item works through it
};

extension_queue extension_queues[ext_slot_count];
INIT_ONCE queues_once = INIT_ONCE_STATIC_INIT;

// Runs once, on the first queue_of. Packages reach the extension queues only by way of a delivery
// queue, so those locks are ready in time as well.
BOOL CALLBACK queues_init(INIT_ONCE*, void*, void**)
{
    for (uint32_t i = 0; i < 2; ++i) {
        lock_init(&queues[i].lock);
        lock_init(&queues[i].arm_lock);
        queues[i].local = i;
    }
    for (extension_queue& e : extension_queues) lock_init(&e.lock);
    return TRUE;
}

delivery_queue* queue_of(uint32_t local)
{
    InitOnceExecuteOnce(&queues_once, queues_init, NULL, NULL);
    return &queues[local ? 1 : 0];
}

// Wrap-safe: true once now has reached due.
inline bool due_by(uint32_t due, uint32_t now) { return (int32_t)(now - due) >= 0; }

void raise_max(volatile LONG64* max, int64_t value)
{
    // If another thread changed the maximum in between, the exchange fails and returns the newer
    // value; the loop then goes on only while the own value is still larger.
    LONG64 seen = *max;
    while (value > seen) {
        LONG64 was = InterlockedCompareExchange64(max, value, seen);
        if (was == seen) break;
        seen = was;
    }
}

// Sets a fresh one-shot timer for the current head. Called without the
// queue's lock (a timer call can take a while, and the producer must not wait
// for it) by whoever set `armed`; arm_lock keeps the last call the one that
// saw the newest head. A timer that cannot be had clears `armed`, so the next
// package tries again.
void queue_arm(delivery_queue* q)
{
    lock_enter(&q->arm_lock);
    lock_enter(&q->lock);
    bool any = q->head != NULL;
    uint32_t now = timeGetTime();
    // Unsigned subtraction stays right across the wrap of timeGetTime: with due_ms 5 and now
    // 0xFFFFFFF0 the package is not yet due and the wait is 21 ms.
    uint32_t wait = !any || due_by(q->head->due_ms, now) ? 0 : q->head->due_ms - now;
    lock_leave(&q->lock);
    // An empty list means that a timer callback has drained it since the caller set armed. That
    // callback has cleared armed itself, so no timer is needed.
    if (any) {
        // Non-blocking: this may run inside that timer's own callback.
        if (q->timer) DeleteTimerQueueTimer(NULL, q->timer, NULL);
        // Cleared before the new timer is requested, so that after a failure the next call does
        // not delete the same handle twice.
        q->timer = NULL;
        HANDLE timer = NULL;
        if (ext_delivery_create_timer(&timer, NULL, ext_delivery_timer, q, wait, 0, WT_EXECUTEONLYONCE)) {
            q->timer = timer;
        } else {
            lock_enter(&q->lock);
            q->armed = 0;
            lock_leave(&q->lock);
        }
    }
    lock_leave(&q->arm_lock);
}

void view_names(extension_delivery* pkg)
{
    // Points the names at the package's own buffers, because they may still point into an agent
    // record or into the package this one was copied from. A NULL name stays NULL: it is how a
    // player outside the squad is passed on.
    if (pkg->src.name) pkg->src.name = pkg->src_name;
    if (pkg->dst.name) pkg->dst.name = pkg->dst_name;
}

// A package goes when the last extension it waits for is done with it.
void package_release(extension_delivery* pkg)
{
    if (InterlockedDecrement(&pkg->refs)) return;
    // The queue is looked up first because local is gone after the free. Pending drops last, so a
    // count of zero means the packages' memory has been given back.
    delivery_queue* q = queue_of(pkg->local);
    heap_free(pkg);
    InterlockedDecrement64(&q->pending);
}

// One call of one extension's event callback, with its own copy of the
// package's views and event: extensions never see each other's changes.
void call_extension(uint32_t index, const waiting_delivery* w)
{
    const extension_delivery* pkg = w->pkg;
    size_t offset = pkg->local ? offsetof(extension_slot, cb_local_event) : offsetof(extension_slot, cb_area_event);
    void* fn = ext_callback_begin(index, offset);
    // ext_callback_end is paired only with a begin that returned a callback; past this point it
    // must run even when the module no longer matches.
    if (!fn) return;
    if (g_main.ext_slots[index].module == w->module) {
        delivery_queue* q = queue_of(pkg->local);
        // The difference is signed, so a call made before the due time gives a negative value and
        // leaves the maximum alone.
        raise_max(&q->late_ms_max, (int32_t)(timeGetTime() - pkg->due_ms));
        extension_agent src = pkg->src, dst = pkg->dst;
        combat_event event = pkg->event;
        char src_name[ext_name_bytes], dst_name[ext_name_bytes], skill[ext_skill_name_bytes];
        memcpy(src_name, pkg->src_name, sizeof src_name);
        memcpy(dst_name, pkg->dst_name, sizeof dst_name);
        memcpy(skill, pkg->skill_name, sizeof skill);
        // The copied views still point at the package's name buffers; they are moved to the stack
        // copies so that an extension writing into a name changes only its own.
        if (src.name) src.name = src_name;
        if (dst.name) dst.name = dst_name;
        guard_call6(fn, NULL, (uint64_t)(uintptr_t)(pkg->event_present ? &event : NULL),
                    (uint64_t)(uintptr_t)(pkg->src_present ? &src : NULL),
                    (uint64_t)(uintptr_t)(pkg->dst_present ? &dst : NULL), (uint64_t)(uintptr_t)skill, pkg->id, 1);
    }
    ext_callback_end(index);
}

DWORD WINAPI extension_queue_serve(void* arg)
{
    uint32_t index = (uint32_t)(uintptr_t)arg;
    extension_queue* e = &extension_queues[index];
    for (;;) {
        lock_enter(&e->lock);
        waiting_delivery* w = e->head;
        if (!w) {
            // Cleared under the same lock that showed the queue empty. A push either comes before
            // and is seen here, or comes after, finds serving 0 and starts a new item; no package
            // is left without a server.
            e->serving = 0;
            lock_leave(&e->lock);
            return 0;
        }
        e->head = w->next;
        if (!e->head) e->tail = NULL;
        --e->count;
        // The lock is released before the callback, so a slow extension does not hold up
        // extension_queue_push.
        lock_leave(&e->lock);
        call_extension(index, w);
        package_release(w->pkg);
        heap_free(w);
    }
}

// Hands one package to one extension's queue. Past the bound the oldest
// waiting ones are dropped (and counted): a slow extension loses its own
// events, never anybody else's time.
void extension_queue_push(uint32_t index, extension_delivery* pkg, HMODULE module)
{
    waiting_delivery* w = (waiting_delivery*)heap_alloc(sizeof(waiting_delivery));
    w->pkg = pkg;
    w->module = module;
    // Counted before the entry becomes visible in the queue; otherwise the serving thread could
    // release dispatch's own reference and free the package while it is still being handed out.
    InterlockedIncrement(&pkg->refs);
    extension_queue* e = &extension_queues[index];
    waiting_delivery* dropped = NULL;
    lock_enter(&e->lock);
    if (e->tail) e->tail->next = w;
    else e->head = w;
    e->tail = w;
    ++e->count;
    // With the bound at 4096, the push that makes the count 4097 removes one entry, the oldest.
    // The test against w keeps the new entry even with a bound of 0, so the list is never emptied
    // here and tail stays valid.
    while (e->count > ext_delivery_queue_bound && e->head != w) {
        waiting_delivery* old = e->head;
        e->head = old->next;
        --e->count;
        // The removed entries are chained through next and freed after the lock is left.
        old->next = dropped;
        dropped = old;
    }
    bool start = !e->serving;
    if (start) e->serving = 1;
    lock_leave(&e->lock);
    while (dropped) {
        waiting_delivery* next = dropped->next;
        InterlockedIncrement64(&queue_of(dropped->pkg->local)->dropped);
        package_release(dropped->pkg);
        heap_free(dropped);
        dropped = next;
    }
    // Without a pool item the timer's thread serves it: late, but nothing is lost.
    if (start && !QueueUserWorkItem(extension_queue_serve, (void*)(uintptr_t)index, WT_EXECUTELONGFUNCTION))
        extension_queue_serve((void*)(uintptr_t)index);
}

// A due package goes to the queue of every extension with the kind's callback.
void dispatch(delivery_queue* q, extension_delivery* pkg)
{
    // This reference is dispatch's own. It keeps the package alive while later slots are still
    // being tried, even if an earlier extension is already done with it.
    pkg->refs = 1;
    if (!g_main.events_suppressed && g_main.ext_slots) {
        size_t offset = q->local ? offsetof(extension_slot, cb_local_event) : offsetof(extension_slot, cb_area_event);
        uint32_t count = __atomic_load_n(&g_main.ext_count, __ATOMIC_ACQUIRE);
        for (uint32_t i = 0; i < count && i < ext_slot_count; ++i) {
            const extension_slot* slot = &g_main.ext_slots[i];
            if (!__atomic_load_n(&slot->active, __ATOMIC_ACQUIRE)) continue;
            if (!__atomic_load_n((void* const*)((const uint8_t*)slot + offset), __ATOMIC_ACQUIRE)) continue;
            // The module is stored with the entry so that call_extension can skip the package if
            // the slot has a different module by then.
            extension_queue_push(i, pkg, __atomic_load_n(&slot->module, __ATOMIC_ACQUIRE));
        }
    }
    lock_enter(&q->lock);
    // Counts packages that passed through here, also when events are suppressed or no extension
    // wanted them.
    ++q->stats.delivered;
    lock_leave(&q->lock);
    package_release(pkg);
}

void queue_serve(delivery_queue* q)
{
    lock_enter(&q->lock);
    // One callback at a time works on a queue, which keeps its packages in order. A second one can
    // leave at once, as the running one looks at the head again before it stops.
    if (q->serving) {
        lock_leave(&q->lock);
        return;
    }
    q->serving = 1;
    q->armed = 0;
    for (;;) {
        uint32_t now = timeGetTime();
        extension_delivery* batch = NULL;
        extension_delivery** link = &batch;
        // Detaches the due packages from the front. With due times 100, 110 and 150 and now at
        // 120, the first two form the batch and the third stays at the head, to be timed again
        // below.
        while (q->head && due_by(q->head->due_ms, now)) {
            *link = q->head;
            link = &q->head->next;
            q->head = q->head->next;
        }
        *link = NULL;
        if (!q->head) q->tail = NULL;
        if (!batch) break;
        lock_leave(&q->lock);
        while (batch) {
            // Read before dispatch, which may free the package.
            extension_delivery* next = batch->next;
            dispatch(q, batch);
            batch = next;
        }
        lock_enter(&q->lock);
    }
    bool rearm = q->head != NULL;
    // Set in the same locked section that ends serving, so a producer finds one of the two flags
    // set while packages wait and does not set a second timer.
    q->armed = rearm;
    q->serving = 0;
    lock_leave(&q->lock);
    if (rearm) queue_arm(q);
}

void copy_name(char* out, const char* name)
{
    // Longer names are cut to fit with their terminator; a NULL name leaves the buffer as it was.
    if (name) snprintf(out, ext_name_bytes, "%s", name);
}

// Fills one side: the record's view, or a side without a record.
void fill_side(extension_agent* view, char* name_buffer, const agent_record* record, uint64_t raw_id)
{
    // The sentinel counts as no record, so such a side carries just the raw id from the event. For
    // a real record the name text is copied now, since the record may change during the delay.
    if (record && record != g_combat.sentinel) {
        extension_agent_from_record(record, view);
        copy_name(name_buffer, view->name);
    } else {
        *view = {};
        view->name = name_buffer;   // ""
        view->id = raw_id;
    }
}

bool is_outsider(const agent_record* r)
{
    return r && r != g_combat.sentinel && r->kind == agent_kind_player && !r->squad_member;
}

// A player outside the squad: id = profession, instance 65535; else such a
// player master: master instance 0.
void hide_outsider(const agent_record* r, uint64_t* id, uint16_t* instance, uint16_t* master_instance)
{
    // The branches exclude each other: an outsider's own id and instance are replaced while its
    // master instance stays, and only an agent that is no outsider itself is checked for an
    // outsider master.
    if (is_outsider(r)) {
        *id = r->profession;
        *instance = 65535;
    } else if (r && r != g_combat.sentinel && is_outsider(r->master)) {
        *master_instance = 0;
    }
}

void deliver_event(combat_context* ctx, queued_event* qe, agent_record* src, agent_record* dst,
                   uint32_t local)
{
    extension_delivery* pkg = ext_delivery_new();
    const combat_event* ev = &qe->ev;
    fill_side(&pkg->src, pkg->src_name, src, ev->src_id);
    fill_side(&pkg->dst, pkg->dst_name, dst, ev->dst_id);
    pkg->src_present = pkg->dst_present = 1;
    pkg->id = combat_next_delivery_id(ctx, local);
    const char* skill = skill_record_at(ctx, ev->skill)->name;
    if (skill) snprintf(pkg->skill_name, sizeof pkg->skill_name, "%s", skill);
    // A copy, so the hiding below alters what extensions see and not the queued event.
    pkg->event = *ev;
    pkg->event_present = 1;
    // The event processor hides outsiders of area events itself.
    if (local) {
        hide_outsider(src, &pkg->event.src_id, &pkg->event.src_instance, &pkg->event.src_master_instance);
        hide_outsider(dst, &pkg->event.dst_id, &pkg->event.dst_instance, &pkg->event.dst_master_instance);
    }
    ext_delivery_schedule(pkg, local);
}

void schedule_both(extension_delivery* pkg, uint32_t also_local)
{
    if (also_local) {
        // The copy must be made before pkg is scheduled: from then on the timer thread may free
        // pkg at any moment. Its name pointers still lead into pkg until ext_delivery_schedule
        // resets them.
        extension_delivery* copy = ext_delivery_new();
        memcpy(copy, pkg, sizeof *copy);
        copy->id = combat_next_delivery_id(&g_combat, 1);
        ext_delivery_schedule(copy, 1);
    }
    pkg->id = combat_next_delivery_id(&g_combat, 0);
    ext_delivery_schedule(pkg, 0);
}

}  // namespace

void extension_agent_from_record(const agent_record* record, extension_agent* view)
{
    *view = {};
    view->name = record->name;
    view->id = record->unique_id;
    // Kept for agents that are not players; the player case overwrites it.
    view->elite = 0xFFFFFFFF;
    switch (record->kind) {
    case agent_kind_player:
        view->profession = record->profession;
        view->elite = record->elite;
        view->self = record != g_combat.sentinel && record == combat_self_agent(&g_combat);
        view->team = agent_team_id(record);
        // For players outside the squad the name is withheld and the profession stands in for the
        // id.
        if (!record->squad_member) {
            view->name = NULL;
            view->id = record->profession;
        }
        break;
    case agent_kind_character:
        view->profession = record->species;
        view->team = agent_team_id(record);
        break;
    case agent_kind_gadget:
    case agent_kind_attack_target:
        // The upper half is filled with ones to tell these kinds from characters: species 0x1234
        // becomes 0xFFFF1234.
        view->profession = record->species | 0xFFFF0000u;
        break;
    default:
        view->profession = record->species;
        break;
    }
}

void ext_deliver_area_event(combat_context* ctx, queued_event* ev, agent_record* src, agent_record* dst)
{
    deliver_event(ctx, ev, src, dst, 0);
}

void ext_deliver_local_event(combat_context* ctx, queued_event* ev, agent_record* src, agent_record* dst)
{
    deliver_event(ctx, ev, src, dst, 1);
}

void ext_notify_agent_changed(agent_record* agent, uint32_t is_self)
{
    extension_delivery* pkg = ext_delivery_new();
    extension_agent_from_record(agent, &pkg->src);
    // Undoes the hiding done by extension_agent_from_record: an agent notice carries the real name
    // and id, also for players outside the squad.
    pkg->src.name = pkg->src_name;
    pkg->src.id = agent->unique_id;
    copy_name(pkg->src_name, agent->name);
    pkg->dst.name = pkg->dst_name;
    copy_name(pkg->dst_name, agent->account);
    pkg->dst.id = agent->instance_id;
    // The dst view does not describe a second agent here. Its fields carry the rest of the same
    // one: account name, instance id, subgroup and squad membership.
    pkg->dst.profession = agent->subgroup;
    pkg->dst.elite = agent->squad_member;
    pkg->dst.self = pkg->src.self;
    pkg->dst.team = pkg->src.team;
    pkg->src_present = pkg->dst_present = 1;
    schedule_both(pkg, is_self);
}

void ext_notify_agent_removed(agent_record* agent, uint32_t is_self)
{
    extension_delivery* pkg = ext_delivery_new();
    pkg->src.name = pkg->src_name;
    pkg->src.id = agent->unique_id;
    pkg->src.self = is_self != 0;
    pkg->dst.name = pkg->dst_name;
    pkg->dst.id = agent->instance_id;
    pkg->src_present = pkg->dst_present = 1;
    schedule_both(pkg, is_self);
}

void ext_notify_target_changed(uint64_t target_unique_id)
{
    extension_delivery* pkg = ext_delivery_new();
    pkg->src.id = target_unique_id;
    pkg->src.elite = 1;
    // dst_present is not set, so the callback gets NULL for that side.
    pkg->src_present = 1;
    schedule_both(pkg, 1);
}

extension_delivery* ext_delivery_new()
{
    // The producers set only the fields they need and count on the others, such as the present
    // flags, being zero.
    return (extension_delivery*)heap_alloc(sizeof(extension_delivery));
}

void ext_delivery_schedule(extension_delivery* pkg, uint32_t local)
{
    delivery_queue* q = queue_of(local);
    view_names(pkg);
    pkg->local = local ? 1 : 0;
    uint32_t now = timeGetTime();
    pkg->due_ms = now + (local ? g_mod.minimum_post_delay : ext_area_delay_ms);
    pkg->next = NULL;
    // Raised before the package is in the list, as the timer thread could otherwise release it
    // first and take the count below zero.
    InterlockedIncrement64(&q->pending);
    lock_enter(&q->lock);
    if (q->tail) q->tail->next = pkg;
    else q->head = pkg;
    q->tail = pkg;
    ++q->stats.scheduled;
    // A running queue_serve sets the next timer itself, and an armed timer already covers the
    // head, so a new one is needed only when neither holds.
    bool arm = !q->serving && !q->armed;
    if (arm) q->armed = 1;
    lock_leave(&q->lock);
    // The package may already be freed here; only the queue is used.
    if (arm) queue_arm(q);
}

void ext_delivery_init()
{
    // Called for its side effect, which sets up the locks of both kinds.
    queue_of(0);
    g_combat_links.ext_agent_removed = ext_notify_agent_removed;
    g_refresh_links.ext_agent_package = ext_notify_agent_changed;
}

ext_delivery_stats ext_delivery_stats_of(uint32_t local)
{
    delivery_queue* q = queue_of(local);
    lock_enter(&q->lock);
    ext_delivery_stats s = q->stats;
    lock_leave(&q->lock);
    // These two are kept outside the lock, so they may be slightly newer than the counters copied
    // above.
    s.late_ms_max = q->late_ms_max;
    s.dropped = (uint64_t)q->dropped;
    return s;
}

uint64_t ext_deliveries_pending()
{
    // Two separate reads, not one snapshot: packages may come or go between them.
    return (uint64_t)(queue_of(0)->pending + queue_of(1)->pending);
}

uint64_t ext_deliveries_dropped()
{
    return (uint64_t)(queue_of(0)->dropped + queue_of(1)->dropped);
}

void CALLBACK ext_delivery_timer(void* queue, BOOLEAN)
{
    queue_serve((delivery_queue*)queue);
}
