// Stand-ins until the event-intake module lands: nothing is posted yet.
#include "combat/event_post.h"

void post_enter_combat(combat_context*, agent_record*) {}
void post_exit_combat(combat_context*, agent_record*) {}
void event_post_agent_added(combat_context*, agent_record*) {}
void event_post_agent_removed(combat_context*, agent_record*) {}
void event_post_direct_damage(combat_context*, agent_record*, agent_record*, uint32_t, int32_t,
                              uint32_t, uint8_t)
{
}
