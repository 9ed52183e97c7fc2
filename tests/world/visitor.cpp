/*
 * Passes the tick step straight on to buffvisit_tick, and builds the pieces it works on: a skill
 * definition registered under kind 63, and a buff tied to its source and definition.
 */
#include "tests/world/visitor.h"
#include "combat/visitors.h"
#include "tests/world/world.h"

void world_buff_tick_visitor(agent_record* agent, uint64_t buff, void* pool)
{
    buffvisit_tick(agent, buff, pool);
}

uint32_t world_skill_ticks(const skill_record*) { return 1; }

world_skill_def* world_skill_def_add(uint32_t id)
{
    auto* def = world_new<world_skill_def>();
    def->kind = 63;
    def->id = id;
    world_content_add(63, id, def);
    return def;
}

world_buff* world_buff_from(world_buff* buff, uint64_t source_agent, const world_skill_def* def)
{
    buff->source = source_agent;
    world_buff_set_definition(buff, world_addr(def));
    return buff;
}
