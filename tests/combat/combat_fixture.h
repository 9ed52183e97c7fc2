// A fresh test world and combat context per test. Every record a test makes is
// removed at the end, and the tracked heap must come back to where it started once
// the deferred frees have run.
#pragma once
#include <gtest/gtest.h>

#include <windows.h>
#include <vector>

#include "base/guard.h"
#include "base/heap.h"
#include "base/pool.h"
#include "base/ring.h"
#include "base/sys.h"
#include "combat/agent.h"
#include "combat/context.h"
#include "game/gcall.h"
#include "game/gmem.h"
#include "host/main_state.h"
#include "support/lock_order.h"
#include "ui/panel.h"
#include "tests/world/world.h"

// Polls until the tracked heap holds exactly base again (deferred frees are timers;
// after a stress run tens of thousands are due at once, and on a busy machine the
// timer threads need far longer than the frees' own delay to work through them).
inline bool heap_back_to(const heap_counters& base, uint32_t limit_ms = 120000)
{
    for (uint32_t waited = 0; waited < limit_ms; waited += 10) {
        if (heap_stats.bytes == base.bytes && heap_stats.blocks == base.blocks) return true;
        Sleep(10);
    }
    return heap_stats.bytes == base.bytes && heap_stats.blocks == base.blocks;
}

class CombatTest : public ::testing::Test {
protected:
    heap_counters base_ = {};
    combat_links links_ = {};
    std::vector<agent_record*> made_;

    void SetUp() override
    {
        world_start(&g_game_addr);
        g_main.cache_chunk = 16384;
        g_main.disconnected_history_time = 30;
        g_main.history_length_individual = 5;
        g_main.historyselfonly2 = 0;
        g_main.target_mb_usage = 100000;
        g_main.map_level = 0;
        g_main.ext_want_combat = 0;
        g_main.events_suppressed = 1;   // a map log handed over is never written
        agent_free_delay_ms = 100;
        pool_destroy_delay_ms = 50;
        links_ = g_combat_links;
        g_combat_links = {};
        module_tls_get()->quiet = 1;
        base_ = heap_stats;
        lock_order_start(panel_registry_get()->detail_ids);
        combat_context_init(&g_combat);
        combat_fixed_records_init(&g_combat);
    }

    void TearDown() override
    {
        for (agent_record* r : made_) agent_remove(r);
        made_.clear();
        combat_context_destroy(&g_combat);
        EXPECT_TRUE(heap_back_to(base_)) << "bytes " << heap_stats.bytes << " vs " << base_.bytes
                                         << ", blocks " << heap_stats.blocks << " vs " << base_.blocks;
        module_tls_get()->quiet = 0;
        g_combat_links = links_;
        lock_order_stop();
        for (const std::string& v : lock_order_violations()) ADD_FAILURE() << "lock order: " << v;
    }

    agent_record* sentinel() const { return g_combat.sentinel; }

    // Removes a record the test made; it must not be touched once its free has run.
    void remove(agent_record* r)
    {
        for (size_t i = 0; i < made_.size(); i++)
            if (made_[i] == r) made_.erase(made_.begin() + i);
        agent_remove(r);
    }

    // A record the way the agent-created hook makes one, bound to a new world agent.
    agent_record* add(uint16_t id, uint16_t kind, world_agent** agent_out = nullptr)
    {
        world_agent* a = world_add_agent(id, kind);
        if (agent_out) *agent_out = a;
        auto* r = agent_record_init((agent_record*)heap_alloc_untracked(sizeof(agent_record)));
        agent_bind(r, id);
        r->kind = kind;
        made_.push_back(r);
        return r;
    }
};
