// Stand-ins until the skill-table module lands: the parse does nothing yet.
#include "combat/skills.h"

void buffdef_parse(skill_record* record)
{
    (void)record;
}

float skill_formula_default(agent_record*, agent_record*, float*, const formula_entry*)
{
    return 0.0f;
}

void skill_table_build(combat_context* ctx)
{
    (void)ctx;
}
