// The buff visitor's tick step as the simulation expects it, over world buffs:
// one tick of at most a second per active buff, taken from the buff's carry.
// Stands in for the visitor module in tests and benchmarks.
#pragma once
#include <stdint.h>

struct agent_record;
void world_buff_tick_visitor(agent_record* agent, uint64_t buff, void* pool);
