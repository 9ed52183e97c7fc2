// The buff visitors over world buffs, for tests and benchmarks of the simulation:
// the tick step is the visitor module's own; a test that uses it without a skill
// table of ticking skills counts every skill as ticking (world_skill_ticks, for
// g_intake_links.skill_ticks).
#pragma once
#include <stdint.h>

struct agent_record;
struct skill_record;
struct world_buff;
struct world_skill_def;

void world_buff_tick_visitor(agent_record* agent, uint64_t buff, void* pool);
uint32_t world_skill_ticks(const skill_record* r);

// A skill definition with that content id (kind 63), found by the content lookups.
world_skill_def* world_skill_def_add(uint32_t id);
// A buff whose source is the game agent (0: none) and whose definition is def.
world_buff* world_buff_from(world_buff* buff, uint64_t source_agent, const world_skill_def* def);
