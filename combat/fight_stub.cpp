// Stand-ins until the fight module lands: no fight starts or ends yet.
#include "combat/fight.h"

void combat_start(combat_context*) {}
void combat_end(combat_context*) {}

uint32_t log_add_agent(combat_context*, agent_record*, slot_pool*, slot_pool*, uint32_t)
{
    return 0;
}
