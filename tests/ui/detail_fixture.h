// The area fixture with a skill table of plain records (record i has id and group i),
// the boon and condition categories, and events posted into one agent's list.
#pragma once
#include <vector>

#include "combat/skills.h"
#include "tests/ui/area_fixture.h"
#include "ui/detail_stats.h"

constexpr uint32_t skill_boon = 740, skill_condition = 736, skill_strike = 5, skill_other = 6;
constexpr uint32_t detail_test_skill_count = 24000;

class DetailTest : public AreaTest {
protected:
    std::vector<skill_record> skills_ = std::vector<skill_record>(detail_test_skill_count);
    agent_record* a_ = nullptr;     // the agent shown
    agent_record* f_ = nullptr;     // its foe

    void SetUp() override
    {
        AreaTest::SetUp();
        for (uint32_t i = 0; i < skills_.size(); i++) skills_[i].id = skills_[i].leader_id = i;
        g_combat.skills = skills_.data();
        g_combat.skill_count = (uint32_t)skills_.size();
        g_combat.categories[0] = 50;   // boons
        g_combat.categories[2] = 60;   // conditions
        g_combat.stacking_kinds[4] = 99;
        skills_[skill_boon].category = 50;
        skills_[skill_boon].is_buff = 1;
        skills_[skill_condition].category = 60;
        skills_[skill_condition].is_buff = 1;
        a_ = member(1);
        f_ = foe(2);
        f_->species = 77;
    }

    void TearDown() override
    {
        g_combat.skills = nullptr;
        g_combat.skill_count = 0;
        AreaTest::TearDown();
    }

    // A direct hit of src on dst with the kinds filled in.
    queued_event hit(agent_record* src, agent_record* dst, int32_t value, uint64_t t, uint32_t skill = skill_strike,
                     uint8_t iff = 1)
    {
        queued_event q = event(src, dst, value, t, iff);
        q.ev.skill = skill;
        q.src_kind = src->kind;
        q.dst_kind = dst->kind;
        q.src_code = src == a_ ? 1 : src->species;
        q.dst_code = dst == a_ ? 1 : dst->species;
        q.kind_mask = (uint8_t)(kind_bits(dst->kind) | kind_bits(src->kind) << 3);
        return q;
    }

    static uint8_t kind_bits(uint16_t kind)
    {
        return kind == world_kind_player ? 1 : kind == world_kind_gadget ? 4 : 2;
    }

    void give(const queued_event& q) { post(q, {a_}); }

    skill_row* rows(detail_table_set* set, uint32_t d) { return (skill_row*)set->rows[d]; }
    uint32_t used_rows(detail_table_set* set, uint32_t d)
    {
        return table_rows_used((skill_row* const*)set->lists[d], (uint32_t)set->capacity);
    }

    void build_skills(detail_table_set* set, uint8_t mask = 0)
    {
        detail_count_skills(set, a_, 0);
        detail_build_skill_tables(set, a_, 0, mask);
    }
};
