// Fight lifecycle and history: the squad fight's start and end, the log agent lists
// and the fight history records. Everything here changes the fight state of the
// combat context under its fight_lock.
//
// (The history record and the entry points the agent records call only so far; the
// lifecycle itself comes with the fight module.)
#pragma once
#include <stdint.h>

#include "combat/stats.h"

struct agent_record;
struct combat_context;
struct slot_pool;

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

// Starts a squad fight; nothing while one runs.
void combat_start(combat_context* ctx);
// Ends the running squad fight; nothing when none runs.
void combat_end(combat_context* ctx);
// Adds the agent to a log's agent list: 0 when not taken, 1 otherwise (also when it
// was already listed).
uint32_t log_add_agent(combat_context* ctx, agent_record* agent, slot_pool* agents,
                       slot_pool* events, uint32_t map_log);
