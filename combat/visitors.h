// Agent buff visitors: the per-buff steps that agent_buff_iterate (combat/agent.h)
// runs over an agent's current buffs, each of the form (agent, game buff, argument).
//
// (The visitors the agent records use only so far; the others come with the visitor
// module.)
#pragma once
#include <stdint.h>

struct agent_record;

// Argument: the initial kind as an integer (1 combat entry or squad restart, 2 squad
// fight start). Posts one buff application per buff.
void buffvisit_initial(agent_record* agent, uint64_t buff, void* kind);
// Argument: a slot_pool of queued_event slots for the snapshot's ticks.
void buffvisit_snapshot(agent_record* agent, uint64_t buff, void* pool);
