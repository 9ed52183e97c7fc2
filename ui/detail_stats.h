// Per-agent detail tables: one agent's per-skill, per-target and per-subgroup rows, built
// from its events (or, with the fight-span flag, from the fight's events that involve it)
// for the Detail windows (metrics thread) and the Self Stats and Self Skills windows
// (render thread). Each build makes whole new arrays and swaps them into the table set
// under the agent's lock; readers hold that lock while they read a set.
#pragma once
#include <stdint.h>

#include "combat/agent.h"

struct agent_record;
struct combat_context;
struct name_record;
struct queued_event;
struct skill_record;
struct view_summary;

// One group skill in one direction. Rows live in zeroed arrays; the first unused row
// ends a table.
struct skill_row {
    skill_record* skill;
    uint16_t used;
    uint16_t buff_row;
    uint16_t minion;
    uint16_t strike_seen, apply_seen, tick_seen;
    uint32_t hits;
    uint32_t ticks;
    uint32_t cc_count;
    float total;
    float tick_total;
    float cc_total;
    float min, tick_min;
    float max, tick_max;
    float shield_total;
    float downed_total;
    uint32_t tick_results;
    uint32_t clusters;
    uint32_t tick_clusters;
    uint64_t last_strike_ms, last_apply_ms, last_tick_ms;
    float target_total;
    float target_tick_total;
    float started;
    float finished_ms;
    float cancelled, cancelled_ms;
    uint32_t strikes;
    uint32_t crit, glance, reduced;
    uint32_t block, evade, interrupt, absorb, miss;
    uint32_t zeroes;
    uint32_t kills, downs;
    uint32_t over90, under50, moving, flanking;
    float overstack_total;
    float removed_total;
};

// One other party (by profession-or-species id) in one direction.
struct target_row {
    name_record* name;
    uint32_t used;
    uint32_t id;
    uint32_t kind;
    float strike_total;
    float tick_total;
    float shield_total;
    uint32_t strikes;
    uint32_t applied_hostile;
    uint32_t applied_friendly;
    uint32_t crit, glance, reduced, flanking;
};

struct subgroup_row {
    uint32_t subgroup;
    uint16_t used;
    float duration;          // boon duration applied, ms
};

// One table kind of a Detail panel (or the self skill tables). Each direction 0-3 has a
// row array of capacity + 1 zeroed rows and sorted row-pointer lists of capacity + 1
// entries (the last NULL); skill sets keep a damage-sorted (lists 0-3) and a total-sorted
// (lists 4-7) list per direction.
struct detail_table_set {
    int32_t next_capacity;
    int32_t capacity;
    void* rows[4];
    void** lists[8];
};

constexpr int32_t detail_target_capacity_start = 32;
constexpr int32_t detail_subgroup_capacity_start = 10;
constexpr int32_t detail_target_capacity_step = 32;
constexpr int32_t detail_subgroup_capacity_step = 16;
constexpr uint64_t detail_cluster_ms = 40;
constexpr int32_t detail_applied_limit_ms = 120000;

// Row adder results besides a new row count.
constexpr int32_t detail_row_skip = -1;
constexpr int32_t detail_row_full = -2;

// A table set with its initial next capacity.
void detail_table_set_init(detail_table_set* set, int32_t next_capacity);
// Frees the set's arrays (the owner's release; the caller holds the agent's lock or owns
// the set alone). The set keeps its next capacity.
void detail_table_set_free(detail_table_set* set);

// 1 when the event involves the fight's target: its source or destination is the
// context's named target, or without one, it carries a marked side.
uint32_t detail_event_on_target(combat_context* ctx, const queued_event* ev);
// 1 when the agent is the event's source, destination or source's master.
uint32_t detail_event_involves(const queued_event* ev, uint64_t unique_id);

// Walks the agent's view (the fight's events with fight_span) under the list's lock,
// calling visit for each event inside the view's window whose kind bits miss the mask;
// with fight_span only events involving the agent, each classified for it first. The view
// is written to view_out when given. Returns the number of events visited.
typedef void (*detail_event_visitor)(queued_event* ev, void* argument);
uint32_t detail_walk_view(agent_record* agent, uint32_t fight_span, uint8_t mask, uint32_t newest_first,
                          detail_event_visitor visit, void* argument, view_summary* view_out);

// The same over a view the caller already took (its window and list).
uint32_t detail_walk_events(agent_record* agent, const view_summary* view, uint32_t fight_span, uint8_t mask,
                            uint32_t newest_first, detail_event_visitor visit, void* argument);

// One computation's view of an agent: the window agent_summary_fill gives and a copy of
// the events inside it (with fight_span only those involving the agent, each classified
// for it), taken once under the list's lock. Every table, graph and log line of one
// computation reads the copy, so all count the same events (a skill first used during
// the computation is in the count and in the rows, or in neither), and the event thread
// waits only for the copy.
struct detail_view {
    view_summary view;      // view.events is the copy (NULL when the agent has no list)
    uint64_t newest_ms;     // time of the list's newest event when the copy was taken
};
void detail_view_take(detail_view* out, agent_record* agent, uint32_t fight_span);
// Frees the copy (a zeroed view is fine).
void detail_view_free(detail_view* view);
// The given view, or else a fresh one taken into own (free own with detail_view_free).
const detail_view* detail_view_or_take(const detail_view* given, detail_view* own, agent_record* agent,
                                       uint32_t fight_span);

// Table builders: over the view when given, else over the agent's list as it is now.
void detail_count_skills(detail_table_set* skills, agent_record* agent, uint32_t fight_span,
                         const detail_view* view = nullptr);
void detail_build_skill_tables(detail_table_set* skills, agent_record* agent, uint32_t fight_span, uint8_t mask,
                               const detail_view* view = nullptr);
void detail_build_target_tables(detail_table_set* targets, agent_record* agent, uint32_t fight_span, uint8_t mask,
                                const detail_view* view = nullptr);
void detail_build_subgroup_tables(detail_table_set* subgroups, agent_record* agent, uint32_t fight_span,
                                  uint8_t mask, const detail_view* view = nullptr);

// Row adders: the new row count, detail_row_skip or detail_row_full.
int32_t skill_row_add(skill_row* rows, int32_t capacity, queued_event* ev, uint32_t direction, uint32_t* map,
                      int32_t count, uint32_t target);
int32_t target_row_add(target_row* rows, int32_t capacity, queued_event* ev, uint32_t direction, uint32_t* map,
                       int32_t count);
int32_t subgroup_row_add(subgroup_row* rows, int32_t capacity, queued_event* ev, uint32_t direction,
                         uint32_t* map, int32_t count);
void skill_row_accumulate(skill_row* row, const queued_event* ev, uint32_t target);
void target_row_accumulate(target_row* row, const queued_event* ev);
void subgroup_row_accumulate(subgroup_row* row, const queued_event* ev);

// Comparators in qsort form over row pointers.
int skill_row_cmp_damage(const void* a, const void* b);
int skill_row_cmp_total(const void* a, const void* b);
int target_row_cmp(const void* a, const void* b);
int subgroup_row_cmp(const void* a, const void* b);

// Readers for the drawing code (the caller holds the agent's lock).
skill_row** skill_list_select(uint32_t incoming, uint32_t by_total, uint32_t friendly, detail_table_set* set);
void** table_list_outgoing(uint32_t incoming, uint32_t friendly, detail_table_set* set);
void** table_list_select(uint32_t incoming, uint32_t friendly, detail_table_set* set);
uint32_t table_rows_used(skill_row* const* list, uint32_t limit);
uint32_t table_rows_used(target_row* const* list, uint32_t limit);
// Mode 1: buff rows only; other modes: every row but buff rows without tick damage, which
// count only with include_empty.
uint32_t skill_rows_count(uint32_t mode, uint32_t limit, skill_row* const* list, uint32_t include_empty);
// Adds the counted rows' amounts into the outputs (not reset) and keeps the maxima.
uint32_t skill_rows_sum(skill_row* const* list, uint32_t limit, uint32_t mode, float* total, float* max,
                        float* target_total, float* target_max, uint32_t include_empty);
uint32_t subgroup_rows_used(subgroup_row* const* list, uint32_t limit);
