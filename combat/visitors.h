// Agent buff visitors: the per-buff steps that agent_buff_iterate (combat/agent.h)
// runs over an agent's current buffs, each of the form (agent, game buff, argument).
// Each acts on the one buff it is given, reads the buff only through the guarded
// readers, runs on its caller's thread and takes no lock of its own.
//
// The buff's skill is its record's id in the skill table: an id beyond the table
// is handled as skill 0. The buff's source is the tracked record of the agent that
// applied it, the sentinel when that agent is not tracked.
#pragma once
#include <stdint.h>

struct agent_record;
struct skill_record;

// Argument: the agent's pending_buff_events pool. Queues the next second of ticks of
// an active buff, taken from its carry (at most 1000 ms a tick); nothing when the
// carry cannot be written back.
void buffvisit_tick(agent_record* agent, uint64_t buff, void* pool);
// Argument: a buff_stack_count (combat/intake.h). Counts the agent's other stacks of
// match_skill and the shortest carry among them.
void buffvisit_count_stacks(agent_record* agent, uint64_t buff, void* count);
// Argument: the initial kind as an integer (1 combat entry or squad restart, 2 squad
// fight start). Posts one buff application per buff, active or not.
void buffvisit_initial(agent_record* agent, uint64_t buff, void* kind);
// Argument: a buff_removal_recount. Stacks of match_skill are counted and posted as
// single-stack removals; every other buff raises the recomputed flags.
void buffvisit_removal_recount(agent_record* agent, uint64_t buff, void* recount);
// Argument: a slot_pool of queued_event slots for the snapshot's ticks. Also posts
// at most one result-11 hit per game message on an agent without master.
void buffvisit_snapshot(agent_record* agent, uint64_t buff, void* pool);
// Argument: a buff_hit_context whose other agent is the hitter; visits the buffs of
// the agent hit: the buff damage they deal back to the hitter.
void buffvisit_incoming_hit(agent_record* agent, uint64_t buff, void* hit);
// Argument: a buff_hit_context whose other agent is the agent hit; visits the
// hitter's buffs: the buff damage they add to the hit.
void buffvisit_outgoing_hit(agent_record* agent, uint64_t buff, void* hit);
// Argument: a 22-float increment array: adds the buff's formula entries.
void buffvisit_attributes(agent_record* agent, uint64_t buff, void* increments);
// Argument: a u32 flag, set (never cleared) when the buff's record has special_a.
void buffvisit_special_a(agent_record* agent, uint64_t buff, void* flag);

// The formula operations the visitors call (the skill table's by default; tests
// put their own).
struct buffvisit_links {
    void (*formula_apply)(float* attrs, skill_record* record, agent_record* agent, uint64_t selector);
    float (*buff_amount_estimate)(uint32_t skill_id, uint32_t duration_ms, agent_record* source,
                                  agent_record* destination, int32_t instant, uint32_t moving);
};
extern buffvisit_links g_buffvisit_links;

// Hands the visitors to the simulation, the intake and the refresh (main
// initialisation).
void buffvisit_install();
