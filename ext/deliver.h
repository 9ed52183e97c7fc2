// Delivery of combat events to the extensions' event callbacks.
//
// Every area delivery waits the same 2786 ms and every local one the same
// g_mod.minimum_post_delay (0, or 200 ms under Wine), so each kind is one
// first-in first-out queue timed by a one-shot timer-queue timer set for the
// head's due time. At its due time a package is handed to a queue per
// extension, each served in order by a thread-pool item: one extension's
// callbacks run one at a time and in delivery order, and a slow extension
// delays only its own. At most ext_delivery_queue_bound packages wait for one
// extension; past that its oldest are dropped and counted. A package belongs
// to the queues once scheduled and is freed after its last callback.
#pragma once
#include <windows.h>
#include <stdint.h>

#include "ext/interface.h"

struct agent_record;
struct combat_context;
struct queued_event;

constexpr uint32_t ext_area_delay_ms = 2786;
constexpr uint32_t ext_name_bytes = 64;
constexpr uint32_t ext_skill_name_bytes = 128;

// One delivery. Views and the event are passed only when marked present;
// names are the package's own copies (a NULL view name stays NULL).
struct extension_delivery {
    uint64_t id;
    extension_delivery* next;        // queue link
    uint32_t due_ms;                 // timeGetTime when due
    volatile LONG refs;              // extension queues holding it, and its dispatch
    uint16_t local;
    uint16_t src_present;
    uint16_t dst_present;
    uint16_t event_present;
    extension_agent src;
    extension_agent dst;
    combat_event event;
    char src_name[ext_name_bytes];
    char dst_name[ext_name_bytes];
    char skill_name[ext_skill_name_bytes];
};

// Fills a view from an agent record (see extension_agent in ext/interface.h).
void extension_agent_from_record(const agent_record* record, extension_agent* view);

// The event processor's entry points: build one delivery of ev and schedule it.
// A NULL record, or the sentinel, gives a side without a record (name "", id =
// the event's own field). Players outside the squad keep hidden ids in both.
void ext_deliver_area_event(combat_context* ctx, queued_event* ev, agent_record* src,
                            agent_record* dst);
void ext_deliver_local_event(combat_context* ctx, queued_event* ev, agent_record* src,
                             agent_record* dst);

// Notifier packages without an event; each goes to the area callback and, when
// also_local, to the local callback too.
// An agent's squad membership changed: source {name, unique id, profession,
// elite, self, team}, destination {name = account, id = instance id,
// profession = subgroup, elite = squad member flag}; also local for the self agent.
void ext_notify_agent_changed(agent_record* agent, uint32_t is_self);
// An agent was removed: source {"", unique id, self}, destination {"", id =
// instance id}.
void ext_notify_agent_removed(agent_record* agent, uint32_t is_self);
// The target changed: source only, id = the target's unique id, elite = 1.
void ext_notify_target_changed(uint64_t target_unique_id);

// A zeroed package; ext_delivery_schedule takes it over (names already copied
// into the package; view name pointers are set there from the *_present views).
extension_delivery* ext_delivery_new();
void ext_delivery_schedule(extension_delivery* pkg, uint32_t local);

// Installs the agent notifiers into the combat model's links.
void ext_delivery_init();

// Counters for the Metrics window and the benchmarks.
struct ext_delivery_stats {
    uint64_t scheduled;
    uint64_t delivered;              // handed to the extensions' queues
    int64_t late_ms_max;             // latest callback after its due time
    uint64_t dropped;                // dropped for extensions too far behind
};
ext_delivery_stats ext_delivery_stats_of(uint32_t local);
// Deliveries scheduled and not yet done, of both kinds.
uint64_t ext_deliveries_pending();
// Packages dropped for extensions too far behind, of both kinds.
uint64_t ext_deliveries_dropped();

// Packages that may wait for one extension (4096; tests lower it).
extern uint32_t ext_delivery_queue_bound;
// The timer call (CreateTimerQueueTimer); tests make it fail.
extern BOOL (*ext_delivery_create_timer)(HANDLE* timer, HANDLE queue, WAITORTIMERCALLBACK callback,
                                         void* parameter, DWORD due_ms, DWORD period_ms, ULONG flags);
