// Records that sum a fight up rather than list it: the Summary of a Detail window (built
// on the metrics thread from the skill rows, the span summary and one more walk over the
// agent's events) and the two-sided damage, healing and barrier totals of Self Stats
// (render thread, from the self-statistics record's own events). The Summary is swapped in
// under the agent's lock; readers hold that lock.
#pragma once
#include <stdint.h>

struct agent_record;
struct queued_event;
struct detail_view;
struct skill_row;
struct slot_pool;
struct span_summary;

// One removed buff in a removal list (slot_pool of these, 16 a block).
struct removal_entry {
    uint32_t skill;
    uint32_t count;
    uint8_t kind;            // 0 cleanse, 1 strip (the cleanse-self list uses 1)
    uint64_t removed_ms;     // sum of the events' values
};

// One skill's cancelled activations (slot_pool of these, 16 a block).
struct cancel_entry {
    uint32_t skill;
    uint32_t count;
    float wasted_ms;
};

struct direction_block {
    float dps;
    float strike;
    float condition;
    float minion;
    float hits;
    float crit, glance, reduced;
    float under50, over90, moving, flanking;
    float vs_downed;
    float shield;
    float blocks, evades, interrupts, absorbs, misses, zeroes;
    float kills, downs;
    float strips;
    float cleanses;
    slot_pool* removals;
};

struct detail_summary {
    direction_block outgoing;     // the agent's own skills
    direction_block minion_out;   // its minions' skills
    direction_block incoming;
    float cleanse_self;
    float channel_pct;            // percent of the span in finished activations of own strike skills
    float cancel_count;
    float cancel_ms;
    float dodge_count;
    float dodge_pct;              // at most 100
    slot_pool* cleanse_self_list;
    slot_pool* cancel_list;
    float down_ms;
    float span_seconds;           // at least 1
};

// One side's totals; arrays of two are indexed 0 incoming, 1 outgoing.
struct direction_totals {
    uint32_t damage;              // strike plus condition
    uint32_t condition;
    uint32_t strike;
    uint32_t healing;
    uint32_t barrier;
};

constexpr uint32_t detail_skill_dodge = 23275;
constexpr uint32_t detail_skill_cancel_ignored = 1066;
constexpr uint32_t detail_skill_not_self = 720;        // a removal counts only between two agents

// Builds the Summary into a fresh record and swaps it into *summary under the agent's lock,
// destroying the previous record's lists. out_rows and in_rows are the direction 0 and 1
// skill row arrays of capacity rows.
void detail_build_summary(agent_record* agent, const skill_row* out_rows, const skill_row* in_rows,
                          const span_summary* span, int32_t capacity, detail_summary* summary, uint32_t fight_span,
                          uint8_t mask, const detail_view* view = nullptr);
// Destroys the Summary's four lists (the owner's free).
void detail_summary_free(detail_summary* summary);

// Self Stats totals of the agent's own list, written over both arrays. Returns 0.
uint32_t agent_direction_totals(direction_totals all[2], direction_totals target[2], agent_record* agent);

void removal_list_add(slot_pool* list, const queued_event* ev, uint8_t kind);
int removal_cmp(const void* a, const void* b);
int cancel_cmp_count(const void* a, const void* b);
int cancel_cmp_time(const void* a, const void* b);
