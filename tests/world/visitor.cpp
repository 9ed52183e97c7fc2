#include "tests/world/visitor.h"
#include "base/pool.h"
#include "combat/context.h"
#include "combat/intake.h"
#include "tests/world/world.h"

void world_buff_tick_visitor(agent_record* agent, uint64_t buff, void* pool)
{
    auto* b = (world_buff*)(uintptr_t)buff;
    if (!b->active) return;
    uint32_t c = b->carry;
    b->carry = c <= 1000 ? 0 : c - 1000;
    queued_event q = {};
    q.ev.src_id = (uint64_t)(uintptr_t)g_combat.sentinel;
    q.ev.dst_id = (uint64_t)(uintptr_t)agent;
    q.ev.skill = b->skill;
    q.ev.value = (int32_t)(c < 1000 ? c : 1000);
    q.ev.buff = 1;
    pool_take((slot_pool*)pool, &q);
}
