// Worker threads of the combat model: the poll (100 ms), metrics (100 ms) and agent
// (10 ms) paced loops, the event thread that only waits alertably so that queued APCs
// run, their tick bodies, the fight-end check of the game thread, the history
// housekeeping and the requests that make the metrics thread recompute its windows.
//
// A loop ends at its next test once its handle field in main_state is all ones.
// Threads are created suspended and resumed only after their handle is stored, so
// no loop sees its field unset at its start.
#pragma once
#include <windows.h>
#include <stdint.h>

struct agent_record;
struct combat_context;
struct fight_history_record;
struct main_state;

constexpr int64_t worker_poll_period_ms = 100;
constexpr int64_t worker_metrics_period_ms = 100;
constexpr int64_t worker_agent_period_ms = 10;
// The event thread wakes for every APC and otherwise after this long, so that it
// ends soon after the game's exit marks its handle closed (nothing else wakes it).
constexpr uint32_t worker_event_wait_ms = 100;
constexpr uint32_t worker_squad_list_limit = 50;
constexpr uint64_t worker_end_quiet_ms = 2000;
constexpr uint64_t worker_tick_rate_report_ms = 500;
constexpr uint64_t worker_history_trim_ms = 12000;

// Pacing of one loop (on its thread's stack).
struct tick_pace {
    int64_t period;        // grows by one base period per backward clock step
    int64_t base;
    int64_t pending;       // slept at the start of the next pacing call
    int64_t deadline;
    int64_t last_sample;   // high-resolution clock, ms
    uint32_t warnings;     // bit 0 high-resolution clock, bit 1 millisecond timer went back
};

// Per loop, written only by its thread.
struct worker_tick_stats {
    uint64_t second_mark;
    uint64_t last_us;            // duration of the last tick body
    uint32_t ticks_current;
    uint32_t ticks_last_second;
    uint64_t total;
};
extern worker_tick_stats g_worker_stats_poll;
extern worker_tick_stats g_worker_stats_metrics;
extern worker_tick_stats g_worker_stats_agent;

// What the pacing reads and does; tests replace members for deterministic clocks.
struct worker_clock {
    int64_t (*hires_ms)();               // clock_units(1000)
    uint64_t (*timer_ms)();              // clock_now_ms
    void (*sleep_alertable)(uint32_t ms);
    void (*warn)(const char* text);      // the text log
};
extern worker_clock g_worker_clock;
// Last millisecond-timer sample of any paced loop (the cross-thread check).
extern volatile int64_t worker_shared_timer_sample;

// Entry points of the windows the metrics thread recomputes. NULL: no window.
struct worker_links {
    // Steps after the housekeeping: recompute the Area Stats, Area Buffs, Detail and
    // squad graph windows for the squad list (each compute outside the id pool locks,
    // followed by a sleep as long as it took).
    void (*metrics_windows)(combat_context* ctx, agent_record** squad, uint32_t count);
    // Queues every window's recompute APC on the metrics thread.
    void (*queue_window_recomputes)(combat_context* ctx);
};
extern worker_links g_worker_links;

// History records are freed this long after they leave the list (tests shorten it):
// a queued selection, a player join or a tick may still hold one.
extern uint32_t history_free_delay_ms;

void tick_pace_init(tick_pace* pace, int64_t base, int64_t start_ms);
// Sleeps the pending amount alertably, checks both clocks for backward steps and works
// out the next sleep; missed periods are skipped, never run in a burst.
void worker_tick_pace(tick_pace* pace);
// The tick statistics' second roll (after each pacing call).
void worker_stats_roll(worker_tick_stats* stats);

typedef void (*worker_tick_fn)(combat_context* ctx);
// The paced loop of one thread until *handle_field is all ones; returns 0.
DWORD worker_paced_loop(HANDLE volatile* handle_field, int64_t base, worker_tick_stats* stats,
                        worker_tick_fn body, combat_context* ctx);

DWORD WINAPI worker_poll_thread(void* game_context);
DWORD WINAPI worker_metrics_thread(void* game_context);
DWORD WINAPI worker_agent_thread(void* game_context);
DWORD WINAPI worker_event_thread(void* game_context);

// Creates one thread suspended, stores its handle in *field, sets the priority and
// resumes it. false when it could not be created (the field is left unchanged).
bool worker_thread_create(HANDLE volatile* field, LPTHREAD_START_ROUTINE proc, void* argument,
                          int priority);
// First frame: poll, metrics, agent and event threads, in this order, all created
// before any of them runs.
void worker_start_threads(main_state* s, uint64_t game_context);

void agent_thread_tick(combat_context* ctx);
void poll_tick(combat_context* ctx);
// The poll tick's skill-name grouping: skills of one user kind with the same arrived
// name follow the first of them (the leader). Its index of leaders by kind and name
// lives as long as the skill table's named list; without one every new name is
// compared with the whole list.
void group_skill_names(combat_context* ctx);
void skill_leaders_alloc(combat_context* ctx);
void skill_leaders_free(combat_context* ctx);
void metrics_tick(combat_context* ctx);
void metrics_housekeeping(combat_context* ctx);
// Game thread, once per frame after the first-frame set-up.
void combat_end_check(combat_context* ctx);

// Selection: 0 keep, 1 the running fight, else a fight_history_record.
void worker_reset_all_windows(combat_context* ctx, uintptr_t selection);
void CALLBACK worker_history_select_apc(ULONG_PTR selection);

// Unlinks the record from the history (under fight_lock); a selected record is
// deselected first. Frees it history_free_delay_ms later.
void history_unlink(combat_context* ctx, fight_history_record* record);
// The deferred free itself, and an immediate free of the whole list (tests, teardown).
void history_free_later(fight_history_record* record);
void history_free_all(combat_context* ctx);

void combat_reset_stats_all(combat_context* ctx);
void combat_reset_stats_squad(combat_context* ctx);
