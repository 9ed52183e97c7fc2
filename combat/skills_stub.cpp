// Stand-ins until the skill-table module lands: the parse and the formulas do nothing
// yet, and no buff amount can be estimated.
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

void formula_apply(float*, skill_record*, agent_record*, uint64_t) {}

float buff_amount_estimate(uint32_t, uint32_t, agent_record*, agent_record*, int32_t, uint32_t)
{
    return -1.0f;
}
