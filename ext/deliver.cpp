#include "ext/deliver.h"

#include <mmsystem.h>
#include <stdio.h>
#include <string.h>

#include "base/heap.h"
#include "combat/agent.h"
#include "combat/agent_fields.h"
#include "combat/context.h"
#include "combat/event_post.h"
#include "combat/refresh.h"
#include "ext/host.h"
#include "host/main_state.h"

void CALLBACK ext_area_event_timer(void* queue, BOOLEAN);
void CALLBACK ext_local_event_timer(void* queue, BOOLEAN);

namespace {

// Long enough never to matter: the timer is periodic only so that it can be
// re-armed after it fired (a fired one-shot timer cannot be changed).
constexpr DWORD rearm_period_ms = 86400000;

struct delivery_queue {
    CRITICAL_SECTION lock;
    CRITICAL_SECTION arm_lock;   // taken before lock
    extension_delivery* head;
    extension_delivery* tail;
    HANDLE timer;
    uint32_t serving;      // a timer callback is delivering
    uint32_t armed;        // the timer is set for the head (or earlier)
    uint32_t local;
    WAITORTIMERCALLBACK proc;
    ext_delivery_stats stats;
    volatile LONG64 pending;
};

delivery_queue queues[2];
INIT_ONCE queues_once = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK queues_init(INIT_ONCE*, void*, void**)
{
    for (uint32_t i = 0; i < 2; ++i) {
        lock_init(&queues[i].lock);
        lock_init(&queues[i].arm_lock);
        queues[i].local = i;
    }
    queues[0].proc = ext_area_event_timer;
    queues[1].proc = ext_local_event_timer;
    return TRUE;
}

delivery_queue* queue_of(uint32_t local)
{
    InitOnceExecuteOnce(&queues_once, queues_init, NULL, NULL);
    return &queues[local ? 1 : 0];
}

// Wrap-safe: true once now has reached due.
inline bool due_by(uint32_t due, uint32_t now) { return (int32_t)(now - due) >= 0; }

// Sets the timer for the current head. Called without the queue's lock (a
// timer call can take a while, and the producer must not wait for it) by
// whoever set `armed`; arm_lock keeps the last call the one that saw the
// newest head.
void queue_arm(delivery_queue* q)
{
    lock_enter(&q->arm_lock);
    lock_enter(&q->lock);
    bool any = q->head != NULL;
    uint32_t now = timeGetTime();
    uint32_t wait = !any || due_by(q->head->due_ms, now) ? 0 : q->head->due_ms - now;
    lock_leave(&q->lock);
    if (any) {
        if (!q->timer) {
            HANDLE timer = NULL;
            // A callback that fires before the handle is stored never needs it
            // before it can take arm_lock.
            if (CreateTimerQueueTimer(&timer, NULL, q->proc, q, wait, rearm_period_ms, WT_EXECUTEDEFAULT))
                q->timer = timer;
        } else {
            ChangeTimerQueueTimer(NULL, q->timer, wait, rearm_period_ms);
        }
    }
    lock_leave(&q->arm_lock);
}

void view_names(extension_delivery* pkg)
{
    if (pkg->src.name) pkg->src.name = pkg->src_name;
    if (pkg->dst.name) pkg->dst.name = pkg->dst_name;
}

void deliver_one(delivery_queue* q, extension_delivery* pkg, uint32_t now)
{
    int64_t late = (int32_t)(now - pkg->due_ms);
    if (late > q->stats.late_ms_max) q->stats.late_ms_max = late;
    if (!g_main.events_suppressed) {
        ext_event_callbacks(!q->local, pkg->event_present ? &pkg->event : NULL,
                            pkg->src_present ? &pkg->src : NULL, pkg->dst_present ? &pkg->dst : NULL,
                            pkg->skill_name, pkg->id);
    }
    heap_free(pkg);
    ++q->stats.delivered;
    InterlockedDecrement64(&q->pending);
}

void queue_serve(delivery_queue* q)
{
    lock_enter(&q->lock);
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
            extension_delivery* next = batch->next;
            deliver_one(q, batch, timeGetTime());
            batch = next;
        }
        lock_enter(&q->lock);
    }
    bool rearm = q->head != NULL;
    q->armed = rearm;
    q->serving = 0;
    lock_leave(&q->lock);
    if (rearm) queue_arm(q);
}

void copy_name(char* out, const char* name)
{
    if (name) snprintf(out, ext_name_bytes, "%s", name);
}

// Fills one side: the record's view, or a side without a record.
void fill_side(extension_agent* view, char* name_buffer, const agent_record* record, uint64_t raw_id)
{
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
    view->elite = 0xFFFFFFFF;
    switch (record->kind) {
    case agent_kind_player:
        view->profession = record->profession;
        view->elite = record->elite;
        view->self = record != g_combat.sentinel && record == combat_self_agent(&g_combat);
        view->team = agent_team_id(record);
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
    pkg->src.name = pkg->src_name;
    pkg->src.id = agent->unique_id;
    copy_name(pkg->src_name, agent->name);
    pkg->dst.name = pkg->dst_name;
    copy_name(pkg->dst_name, agent->account);
    pkg->dst.id = agent->instance_id;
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
    pkg->src_present = 1;
    schedule_both(pkg, 1);
}

extension_delivery* ext_delivery_new()
{
    return (extension_delivery*)heap_alloc(sizeof(extension_delivery));
}

void ext_delivery_schedule(extension_delivery* pkg, uint32_t local)
{
    delivery_queue* q = queue_of(local);
    view_names(pkg);
    uint32_t now = timeGetTime();
    pkg->due_ms = now + (local ? g_mod.minimum_post_delay : ext_area_delay_ms);
    pkg->next = NULL;
    InterlockedIncrement64(&q->pending);
    lock_enter(&q->lock);
    if (q->tail) q->tail->next = pkg;
    else q->head = pkg;
    q->tail = pkg;
    ++q->stats.scheduled;
    bool arm = !q->serving && !q->armed;
    if (arm) q->armed = 1;
    lock_leave(&q->lock);
    if (arm) queue_arm(q);
}

void ext_delivery_init()
{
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
    return s;
}

uint64_t ext_deliveries_pending()
{
    return (uint64_t)(queue_of(0)->pending + queue_of(1)->pending);
}

void CALLBACK ext_area_event_timer(void* queue, BOOLEAN)
{
    queue_serve((delivery_queue*)queue);
}

void CALLBACK ext_local_event_timer(void* queue, BOOLEAN)
{
    queue_serve((delivery_queue*)queue);
}
