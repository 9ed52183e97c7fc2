// Detour tests: a combat context over the test world, a register block filled
// the way a trampoline fills it, and every event the detours post captured
// on this thread (it stands in for the event thread).
#pragma once
#include <windows.h>
#include <string.h>

#include <vector>

#include "base/msglog.h"
#include "combat/codes.h"
#include "combat/intake.h"
#include "combat/skills.h"
#include "game/detours.h"
#include "game/msg.h"
#include "tests/combat/combat_fixture.h"

struct test_regs {
    alignas(16) uint8_t bytes[detour_block_bytes] = {};
    register_block* block() { return (register_block*)bytes; }
    test_regs& set(uint32_t offset, uint64_t value)
    {
        memcpy(bytes + offset, &value, 8);
        return *this;
    }
    test_regs& xmm(uint32_t index, float value)
    {
        memcpy(bytes + DETOUR_XMM0 + 16 * index, &value, 4);
        return *this;
    }
};

struct seen_post {
    queued_event q;
    uint32_t road;
};

inline std::vector<seen_post>& detour_seen()
{
    static std::vector<seen_post> list;
    return list;
}

inline uint64_t rec_id(const agent_record* r) { return (uint64_t)(uintptr_t)r; }

class DetourTest : public CombatTest {
protected:
    static constexpr uint32_t skill_table_size = 30000;
    HANDLE self_ = NULL;
    HANDLE saved_thread_ = NULL;
    event_processors saved_processors_ = {};

    static void capture_area(combat_context*, queued_event* q)
    {
        detour_seen().push_back({*q, EVENT_ROAD_AREA});
        event_free(q);
    }
    static void capture_local(combat_context*, queued_event* q)
    {
        detour_seen().push_back({*q, EVENT_ROAD_LOCAL});
        event_free(q);
    }

    void SetUp() override
    {
        if (!msglog_get()->rings) msglog_create(msglog_get());   // lives for the process
        CombatTest::SetUp();
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self_, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        saved_thread_ = g_main.thread_event;
        g_main.thread_event = self_;
        saved_processors_ = g_event_processors;
        g_event_processors = {capture_area, capture_local};
        g_combat.skills = (skill_record*)heap_alloc(sizeof(skill_record) * skill_table_size);
        g_combat.skill_count = skill_table_size;
        for (uint32_t i = 0; i < skill_table_size; i++) g_combat.skills[i].id = g_combat.skills[i].leader_id = i;
        current_game_message = {};
        // Every test starts as a fresh game: no mismatch reported yet.
        memset(g_main.message_warned, 0, sizeof g_main.message_warned);
        g_main.map_data_warned = 0;
        take();
    }

    void TearDown() override
    {
        for (agent_record* r : made_)
            if (!r->removed) agent_remove(r);
        take();
        current_game_message = {};
        g_main.thread_event = saved_thread_;
        CloseHandle(self_);
        g_event_processors = saved_processors_;
        for (uint32_t i = 0; i < skill_table_size; i++) heap_free(g_combat.skills[i].name);
        heap_free(g_combat.skills);
        g_combat.skills = nullptr;
        g_combat.skill_count = 0;
        CombatTest::TearDown();
    }

    // What was posted since the last take (runs the event thread's part here).
    std::vector<seen_post> take()
    {
        SleepEx(0, TRUE);
        event_drain();
        std::vector<seen_post> out;
        out.swap(detour_seen());
        return out;
    }

    // The statechange codes of what was posted since the last take.
    std::vector<uint8_t> codes()
    {
        std::vector<uint8_t> out;
        for (const seen_post& s : take()) out.push_back(s.q.ev.statechange);
        return out;
    }

    // A payload being dispatched, as the dispatch detour records it.
    world_message* dispatching(uint32_t id, uint32_t size)
    {
        world_message* m = world_message_new(id, size);
        current_game_message.context = world_addr(m->context);
        current_game_message.payload = world_addr(m->payload);
        return m;
    }

    template <typename T>
    static void put(uint8_t* payload, uint32_t offset, T value)
    {
        memcpy(payload + offset, &value, sizeof value);
    }
};
