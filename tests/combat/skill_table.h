// A combat test with a skill table of plain records (record i has id i) and the
// posts captured; formula calls are recorded instead of applied.
#pragma once
#include <vector>

#include "combat/intake.h"
#include "combat/skills.h"
#include "tests/combat/combat_fixture.h"
#include "tests/combat/posted_capture.h"

// One formula application as the caller made it.
struct formula_call {
    float* attrs;
    uint32_t skill;
    agent_record* agent;
    uint64_t selector;
};

inline std::vector<formula_call>& formula_calls()
{
    static std::vector<formula_call> calls;
    return calls;
}

inline void record_formula(float* attrs, skill_record* r, agent_record* agent, uint64_t selector)
{
    formula_calls().push_back({attrs, r->id, agent, selector});
}

class SkillTableTest : public CombatTest {
protected:
    posted_capture posted_;
    std::vector<skill_record> skills_;
    intake_links intake_saved_ = {};

    void SetUp() override
    {
        CombatTest::SetUp();
        intake_saved_ = g_intake_links;
        formula_calls().clear();
        skills_.assign(1000, skill_record{});
        for (uint32_t i = 0; i < skills_.size(); i++) skills_[i].id = i;
        g_combat.skills = skills_.data();
        g_combat.skill_count = (uint32_t)skills_.size();
        posted_.start();
    }

    void TearDown() override
    {
        posted_.stop();
        g_intake_links = intake_saved_;
        for (skill_record& r : skills_) heap_free(r.name);   // names the posters loaded
        g_combat.skills = nullptr;
        g_combat.skill_count = 0;
        CombatTest::TearDown();
    }

    static std::vector<queued_event>& posted()
    {
        posted_capture::deliver();
        return posted_capture::events();
    }

    // Formula calls of one skill, in order.
    static std::vector<uint32_t> formula_skills()
    {
        std::vector<uint32_t> ids;
        for (const formula_call& c : formula_calls()) ids.push_back(c.skill);
        return ids;
    }

    static uint64_t id_of(const agent_record* r) { return (uint64_t)(uintptr_t)r; }
};
