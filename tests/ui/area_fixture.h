// A combat context with a small squad, a stand-alone panel record for one area window and
// events posted into the members' lists the way the event processor leaves them.
#pragma once
#include <string.h>

#include <string>
#include <vector>

#include "combat/codes.h"
#include "combat/direction.h"
#include "combat/intake.h"
#include "tests/combat/combat_fixture.h"
#include "ui/panel.h"

// Kind bits: destination player/npc/gadget, source player/npc/gadget.
constexpr uint8_t D_PL = 1, D_NPC = 2, D_GD = 4, S_PL = 8, S_NPC = 16, S_GD = 32;

inline uint64_t g_area_now = 11000;
inline uint64_t area_fake_now() { return g_area_now; }

class AreaTest : public CombatTest {
protected:
    panel_record rec_ = {};

    void SetUp() override
    {
        // The registry lives for the process; made before the heap baseline is taken.
        panel_registry* registry = panel_registry_get();
        if (!registry->records) panel_registry_init(registry);
        if (panel_record* squad = panel_find(registry, "squad")) {
            panel_params_grow(squad, 228);
            panel_state_grow(squad, 632);
        }
        // The id pools' first blocks, so that a test's panels allocate nothing that stays.
        for (slot_pool* ids : {registry->chcli_ids, registry->bufftable_ids, registry->detail_ids})
            if (ids && !pool_block_count(ids)) pool_release(ids, pool_take(ids, nullptr));
        CombatTest::SetUp();
        g_combat.map_is_ordinary = 1;
        g_area_now = 11000;
    }

    void TearDown() override
    {
        heap_free(rec_.params);
        heap_free(rec_.state);
        rec_ = {};
        CombatTest::TearDown();
    }

    void make_panel(uint64_t params, uint64_t state, uint32_t visible = 256)
    {
        panel_params_grow(&rec_, params);
        panel_state_grow(&rec_, state);
        rec_.visible = visible;
        rec_.enabled = 1;
    }

    // A squad member whose own fight runs from 1000 to 11000 ms.
    agent_record* member(uint16_t id, uint8_t in_combat = 1)
    {
        agent_record* r = add(id, world_kind_player);
        r->squad_member = 1;
        r->ui_mark = in_combat;
        r->in_combat = in_combat;
        r->combat_enter_ms = 1000;
        r->last_activity_ms = 11000;
        return r;
    }

    agent_record* foe(uint16_t id) { return add(id, world_kind_character); }

    // One event, copied into the lists of the listed agents, each copy classified for its agent.
    queued_event event(agent_record* src, agent_record* dst, int32_t value, uint64_t time, uint8_t iff = 1)
    {
        queued_event q = {};
        q.ev.time = time;
        q.ev.src_id = src ? src->unique_id : 0;
        q.ev.dst_id = dst ? dst->unique_id : 0;
        q.ev.value = value;
        q.ev.iff = iff;
        q.category = CAT_DIRECT_DAMAGE;
        q.in_range = 1;
        q.squad_involved = 1;
        q.kind_mask = D_NPC | S_PL;
        return q;
    }

    void post(const queued_event& q, std::vector<agent_record*> to)
    {
        for (agent_record* a : to) {
            queued_event copy = q;
            event_classify_direction(&copy, a->unique_id);
            pool_take(a->events, &copy);
        }
    }

    static std::string names(agent_record* const* list, uint32_t n, const std::vector<agent_record*>& squad)
    {
        std::string out;
        for (uint32_t i = 0; i < n; i++)
            for (size_t k = 0; k < squad.size(); k++)
                if (list[i] == squad[k]) out += (char)('A' + k);
        return out;
    }
};
