// Stand-ins until the visitor module lands: the visitors do nothing yet.
#include "combat/visitors.h"

void buffvisit_initial(agent_record*, uint64_t, void*) {}
void buffvisit_snapshot(agent_record*, uint64_t, void*) {}
