// Per-agent statistics: the block every agent record carries inline, and the
// summing of one processed event into it. Every counter lives three times:
// the agent's own fight, the squad fight and the running total.
#pragma once
#include <stdint.h>

struct agent_record;
struct queued_event;

enum : uint32_t { STAT_COUNT = 45 };

// Counter indexes. Groups of four are "all kinds" (left 0 here, filled by the
// window rows), then players, other characters, gadgets.
enum stat_index : uint32_t {
    STAT_CLEANSES = 0,
    STAT_STRIPS = 4,
    STAT_DAMAGE_OUT = 8,
    STAT_DAMAGE_IN = 12,
    STAT_DEFIANCE_DAMAGE = 16,
    STAT_CC_COUNT = 20,
    STAT_DISABLED_MS = 24,
    STAT_STUNBREAK_MS = 28,
    STAT_DOWNS_DEALT = 29,
    STAT_DOWNS_CONTRIBUTION = 30,
    STAT_DOWNS_STRIPS = 31,
    STAT_DOWNS_CC = 32,
    STAT_KILLS_DEALT = 33,
    STAT_KILLS_CONTRIBUTION = 34,
    STAT_TIMES_DOWNED = 35,
    STAT_TIMES_DIED = 36,
    STAT_TAG_DISTANCE = 37,
    STAT_MINION_SUM = 38,
    STAT_RES_ACTIVATIONS = 39,
    STAT_RES_MS = 40,
    STAT_ENGAGED_SECONDS = 41,
};

struct stat_block {
    uint32_t profession;
    uint32_t elite;
    uint32_t subgroup;
    uint32_t message62_count;   // in-combat count of the game's message 62 (the header's free word)
    uint64_t owner_id;          // unique_id in history copies only
    uint64_t build_id;          // 1 until the first build is read
    uint8_t graph_hidden;
    float graph_colour[4];      // RGBA; alpha 0 = not chosen yet
    float seconds_in_combat;
    float seconds_out_of_combat;
    float distance_in_combat;
    float distance_out_of_combat;
    float current[STAT_COUNT];  // zeroed at the agent's combat entry
    float squad[STAT_COUNT];    // zeroed at squad-fight start and party change
    float total[STAT_COUNT];    // "normalized stats"
};

// Adds v at idx to all three parts. Counters are written by several threads
// (each counter by one) and read by windows without a lock: relaxed atomic
// access keeps that well-defined without costing a lock.
void stats_add(stat_block* s, uint32_t idx, float v);
// Relaxed read of one part's counter, for readers on other threads.
float stats_get(const float* part, uint32_t idx);
// Adds v at base + kind (kind 1 players, 2 other characters, 3 gadgets).
void stats_add_kind(stat_block* s, uint32_t base, uint32_t kind, float v);

void stats_clear_current(stat_block* s);
void stats_clear_squad_part(stat_block* s);
void stats_clear_total_part(stat_block* s);
void stats_clear_all_parts(stat_block* s);

// Sums one processed event for one agent (event thread). subject is the
// record the processor resolved the event for; other is the far side.
void agent_stats_add(agent_record* agent, queued_event* ev, agent_record* subject,
                     agent_record* other);
// The same with the clock_now_ms() time the processor read once for the event.
void agent_stats_add_at(agent_record* agent, queued_event* ev, agent_record* subject,
                        agent_record* other, uint64_t now);
