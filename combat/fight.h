// Fight lifecycle and history: the squad fight's start and end, the log agent lists
// and the fight history records. Everything here changes the fight state of the
// combat context under its fight_lock.
//
// A fight starts on a game thread (a squad member's combat entry, or the next squad
// hit after a World versus World fight ended for inactivity) and ends on the game
// thread (the per-frame end check, or the self agent's removal). At its end the
// saving conditions decide whether its squad log goes to a writer thread of its own,
// and whether it is kept in the history.
#pragma once
#include <stdint.h>

#include "combat/stats.h"

struct agent_record;
struct combat_context;
struct name_record;
struct slot_pool;
struct log_writer_context;

constexpr uint32_t history_player_limit = 50;

// One kept squad fight; owned by the history list (newest first).
struct fight_history_record {
    uint64_t created_ms;
    slot_pool* events;                   // the fight's queued_event copies
    fight_history_record* next;          // older record
    uint64_t start_ms;
    uint64_t end_ms;
    char start_text[16];                 // "%H:%M:%S"
    char duration_text[16];
    char target_text[64];
    float fight_seconds;
    uint32_t player_count;               // blocks filled, at most history_player_limit
    stat_block players[history_player_limit];   // owner_id = the player's unique_id
};

// Refusals of the saving verdict, in the order they are tested (the first wins).
enum fight_refusal : uint32_t {
    FIGHT_SAVE = 0,
    FIGHT_REFUSE_MAP_TYPE = 1,
    FIGHT_REFUSE_DISABLED = 2,
    FIGHT_REFUSE_SHORT = 3,
    FIGHT_REFUSE_SQUAD_MIN = 4,
    FIGHT_REFUSE_SQUAD_MAX = 5,
    FIGHT_REFUSE_SQUAD_PERCENT = 6,
    FIGHT_REFUSE_ENEMY_MIN = 7,
    FIGHT_REFUSE_NO_INTERACT = 8,
};

// What the verdict is taken from; the thresholds are the settings in g_main.
struct fight_verdict_input {
    uint64_t seconds;            // whole seconds since the start
    uint16_t start_map_ordinary;
    uint16_t start_map_instanced;
    uint16_t start_map_wvw;
    uint16_t squad_hit_target;
    uint16_t target_engaged;
    uint32_t squad;              // counted in the agent list
    uint32_t enemies;
    uint32_t squad_size;         // of the last poll tick
};
struct fight_verdict {
    uint32_t refusal;            // fight_refusal
    uint32_t keep_in_history;
};
fight_verdict fight_verdict_of(const fight_verdict_input* in);
// The refusal's message-log format (one "%s" colour argument); NULL for FIGHT_SAVE.
const char* fight_refusal_format(uint32_t refusal);

// Entry points the fight calls that tests or later modules replace.
struct fight_links {
    // Starts the writer thread on a job it then owns; false when it could not start
    // (the caller still owns the job). Default: CreateThread with cblg_writer_thread.
    bool (*writer_start)(log_writer_context* job);
    // The log language value and the map value of the map-id hook. NULL: 0.
    uint32_t (*log_language)();
    uint32_t (*map_hook_value)();
};
extern fight_links g_fight_links;

// Starts a squad fight; nothing while one runs.
void combat_start(combat_context* ctx);
// Ends the running squad fight; nothing when none runs.
void combat_end(combat_context* ctx);
// Adds the agent to a log's agent list: 0 when not taken, 1 otherwise (also when it
// was already listed).
uint32_t log_add_agent(combat_context* ctx, agent_record* agent, slot_pool* agents,
                       slot_pool* events, uint32_t map_log);
// The header statechanges of a log (kind 3 squad log, 2 map log).
void log_header_events(combat_context* ctx, slot_pool* events, uint32_t kind);
// Initial states of every live tracked agent, posted at the fight's start.
void log_fight_initial_states(combat_context* ctx);
// Keeps the ending fight in the history (under fight_lock); returns 1.
uint32_t history_push(combat_context* ctx);
// Metrics thread: shows a history record, or the running fight for NULL.
void history_select(combat_context* ctx, fight_history_record* record);
// A placeholder name record ("%u" of the id) added to the pool.
name_record* name_record_add(combat_context* ctx, uint32_t id, slot_pool* pool);
