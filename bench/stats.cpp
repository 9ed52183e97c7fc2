// Figures for the per-agent sums and the agent thread: agent_stats_add calls
// per second over a mix of processed events, and one agent-thread tick (the
// activation step and the simulation step of every agent) for 50 agents with
// 30 buffs each, every simulation step due; and the poll tick's skill-name
// grouping of 1 000 new names over 70 000 grouped ones. Posts go to a real event
// thread that frees them. Prints figures; asserts nothing.
#include "bench.h"
#include <windows.h>
#include <stdio.h>

#include <vector>

#include "base/heap.h"
#include "base/pool.h"
#include "combat/agent.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/intake.h"
#include "combat/sim.h"
#include "combat/stats.h"
#include "combat/worker.h"
#include "game/gcall.h"
#include "host/clock.h"
#include "host/main_state.h"
#include "tests/world/world.h"
#include "tests/world/visitor.h"

namespace {

volatile LONG g_stop = 0;
// SleepEx is alertable, so APCs queued to this thread run inside the wait. The flag is looked at
// only between waits, which is why main also queues an APC when it stops the thread.
DWORD WINAPI event_thread(void*)
{
    while (!g_stop) SleepEx(1000, TRUE);
    return 0;
}

// Takes ownership of a processed event and frees it, so posts don't pile up during the run.
void free_event(combat_context*, queued_event* q) { event_free(q); }

// Touches a single float of the increments array, which keeps the visitor's own cost small beside
// the walk being timed.
void attribute_visitor(agent_record*, uint64_t, void* increments) { ((float*)increments)[6] += 1.0f; }

// A fixed linear answer, 370 for a value of 1000, so no real estimate weighs on the tick.
float estimate(uint32_t, uint32_t value, agent_record*, agent_record*, int32_t, uint32_t)
{
    return (float)value * 0.37f;
}

// The world agent must exist first, because agent_bind looks the game agent up by its id. The kind
// is set last, since agent_bind overwrites it with what it reads from the game.
agent_record* new_agent(uint16_t id, uint16_t kind)
{
    world_add_agent(id, kind);
    auto* r = agent_record_init((agent_record*)heap_alloc_untracked(sizeof(agent_record)));
    agent_bind(r, id);
    r->kind = kind;
    return r;
}

// Zeroes the event and fills what the mix needs. value goes into both value and buff_damage, while
// result and buff_remove are set only for the category they belong to.
queued_event make(uint8_t category, uint64_t src, uint64_t dst, uint8_t kinds, int32_t value)
{
    queued_event q = {};
    q.category = category;
    q.ev.src_id = src;
    q.ev.dst_id = dst;
    q.ev.iff = 1;
    q.ev.value = value;
    q.ev.buff_damage = value;
    q.ev.skill = 740;
    q.ev.result = category == CAT_CROWD_CONTROL ? RESULT_CROWD_CONTROL : 0;
    q.ev.buff_remove = category == CAT_BUFF_REMOVE ? REMOVE_ALL : 0;
    q.kind_mask = kinds;
    q.in_range = 1;
    return q;
}

void bench_stats_add(agent_record* a, agent_record* o)
{
    // In all six, kind bit 8 marks a as the source and 16 the other agent; bit 2 goes with o as
    // the destination and bit 1 with a.
    const queued_event mix[] = {
        make(CAT_DIRECT_DAMAGE, a->unique_id, o->unique_id, 2 | 8, 1200),
        make(CAT_BUFF_DAMAGE, o->unique_id, a->unique_id, 1 | 16, 300),
        make(CAT_BUFF_APPLY, a->unique_id, a->unique_id, 1 | 8, 5000),
        make(CAT_CROWD_CONTROL, a->unique_id, o->unique_id, 2 | 8, 2000),
        make(CAT_BUFF_REMOVE, o->unique_id, a->unique_id, 1 | 16, 4000),
        make(CAT_DIRECT_DAMAGE, o->unique_id, a->unique_id, 1 | 16, 800),
    };
    const uint32_t n = 200000;
    double best = 1e30;
    for (int run = 0; run < 5; run++) {
        // Each run starts from an empty pool; otherwise the five runs would stack up a million
        // copies.
        pool_clear(a->events);
        double t0 = now_s();
        for (uint32_t i = 0; i < n; i++) {
            // A fresh copy each round, because agent_stats_add gets a writable pointer and the mix
            // has to stay as it was. The copying is part of the figure.
            queued_event q = mix[i % 6];
            q.ev.time = i;
            agent_stats_add(a, &q, a, o);
        }
        double t = now_s() - t0;
        if (t < best) best = t;
    }
    pool_clear(a->events);
    printf("agent_stats_add: %.2f M calls/s (%.0f ns per call, mixed categories, each copied into the agent's events)\n",
           n / best / 1e6, best * 1e9 / n);
}

void bench_agent_tick()
{
    const uint32_t agents = 50, buffs = 30;
    std::vector<agent_record*> list;
    std::vector<std::vector<world_buff*>> bars(agents);
    for (uint32_t i = 0; i < agents; i++) {
        // Ids 100 to 149 stay clear of 10 and 11, which main has already bound.
        uint16_t id = (uint16_t)(100 + i);
        // Even indices become players and odd ones characters, 25 of each.
        agent_record* r = new_agent(id, i % 2 ? agent_kind_character : agent_kind_player);
        world_buffbar* bar = world_buffbar_of((world_agent*)(uintptr_t)r->game_agent);
        for (uint32_t b = 0; b < buffs; b++)
            bars[i].push_back(world_add_buff(bar, 700 + b % 10, 1 + b, 60000, 1, 1));
        // Set by hand because the buffs were put straight into the world's bar.
        r->buff_flags[0] = 1;
        list.push_back(r);
    }
    // The links are filled before the first tick, so each timed tick goes through the same
    // visitors.
    g_sim_links.buffvisit_tick = world_buff_tick_visitor;
    g_intake_links.skill_ticks = world_skill_ticks;
    g_sim_links.buffvisit_attributes = attribute_visitor;
    g_sim_links.buff_amount_estimate = estimate;

    const int runs = 200;
    double best = 1e30, total = 0;
    for (int run = 0; run < runs; run++) {
        // Sampled anew in each run, so the due times below are always one behind the current tick.
        uint32_t tick = clock_game_tick(&g_main);
        for (uint32_t i = 0; i < agents; i++) {
            agent_record* r = list[i];
            r->sim_active = 1;
            r->next_sim_tick = tick - 1;   // due now
            r->last_tick = tick - 1;       // a new game tick: attributes recomputed
            r->attributes_dirty = 1;
            // Put back before each run, so all ticks start from the same amount whatever the
            // previous one did to it.
            for (world_buff* b : bars[i]) b->carry = 5000;
        }
        double t0 = now_s();
        agent_thread_tick(&g_combat);   // the agent thread's own step over every tracked agent
        double t = now_s() - t0;
        total += t;
        if (t < best) best = t;
        Sleep(1);   // lets the event thread drain the posts
    }
    printf("agent thread tick, %u agents x %u buffs, every step due: best %.1f us, mean %.1f us"
           " (goal: mean under 300 us, 3%% of the 10000 us tick period)\n",
           agents, buffs, best * 1e6, total / runs * 1e6);
    // The records stay allocated and bound, so they are switched off and their queued buff events
    // dropped.
    for (agent_record* r : list) {
        r->sim_active = 0;
        pool_clear(r->pending_buff_events);
    }
}

// 70 000 skills already grouped under 20 000 names, then 1 000 newly named ones
// (half of them new names): one grouping pass, with the leader index and without.
double bench_name_grouping(bool indexed)
{
    // The extra one is index 0, which stays unused because id 0 ends the list of named skills.
    const uint32_t old_names = 70000, new_names = 1000, count = old_names + new_names + 1;
    std::vector<skill_record> skills(count);
    std::vector<std::vector<char>> names(count);
    std::vector<uint32_t> list;
    for (uint32_t id = 1; id < count; id++) {
        char text[32];
        // Old ids wrap onto 20000 names. Among the new ones, odd ids join an existing name (70001
        // gets 10001) and even ids get one of their own (70002 gets 170002).
        uint32_t name = id <= old_names ? id % 20000 : (id % 2 ? id % 20000 : 100000 + id);
        snprintf(text, sizeof text, "Skill %u", name);
        names[id].assign(text, text + strlen(text) + 1);
        skill_record& r = skills[id];
        // A skill starts as its own leader, that is, ungrouped.
        r.id = r.leader_id = id;
        r.name = names[id].data();
        r.name_state = 2;
        r.user_kind = 1;
    }
    combat_context c = {};
    c.skills = skills.data();
    c.skill_count = count;
    for (uint32_t id = 1; id <= old_names; id++) list.push_back(id);
    list.push_back(0);
    c.named_skills = list.data();
    if (indexed) skill_leaders_alloc(&c);
    group_skill_names(&c);   // the old ones, grouped before the figure
    // The terminator is taken off, the new ids are appended and a new 0 closes the list. The
    // context's pointer must be set again afterwards, since push_back may have moved the array.
    list.pop_back();
    for (uint32_t id = old_names + 1; id < count; id++) list.push_back(id);
    list.push_back(0);
    c.named_skills = list.data();
    double t0 = now_s();
    group_skill_names(&c);
    double t = now_s() - t0;
    // The index belongs to this local context and has to go before it leaves scope.
    if (indexed) skill_leaders_free(&c);
    return t;
}

}  // namespace

int main()
{
    // The order matters: the world comes before any game read, and the skill table before any
    // new_agent call, so that records get skill sets of full size from the start (1000 ids, 126
    // bytes).
    world_start(&g_game_addr);
    g_main.cache_chunk = 16384;
    agent_free_delay_ms = 100;
    combat_context_init(&g_combat);
    combat_fixed_records_init(&g_combat);
    std::vector<skill_record> skills(1000);
    for (uint32_t i = 0; i < skills.size(); i++) skills[i].id = i;
    // The context only borrows the vector's storage, which lives until main returns.
    g_combat.skills = skills.data();
    g_combat.skill_count = (uint32_t)skills.size();
    for (uint8_t code : {0, 1, 2, 3, 4, 5, 11, 18, 27, 28, 48}) g_combat.kept_statechanges[code] = 1;

    // Set before the event thread starts, so the first post already finds its handler.
    g_event_processors.area = free_event;
    g_main.thread_event = CreateThread(nullptr, 0, event_thread, nullptr, 0, nullptr);

    agent_record* a = new_agent(10, agent_kind_player);
    agent_record* o = new_agent(11, agent_kind_character);
    a->in_combat = 1;
    a->squad_member = 1;
    bench_stats_add(a, o);
    bench_agent_tick();
    // The two calls may be evaluated in either order; each builds its own skills and context, so
    // neither affects the other.
    printf("skill-name grouping, 1000 new names over 70000 grouped: %.2f ms (goal under 10 ms; "
           "comparing each with the whole list %.2f ms)\n",
           bench_name_grouping(true) * 1e3, bench_name_grouping(false) * 1e3);

    // The flag comes first and the empty APC second: the APC ends the alertable sleep, and the
    // loop then sees the flag. The other way round, the thread could go back to sleep for up to a
    // second.
    g_stop = 1;
    QueueUserAPC([](ULONG_PTR) {}, g_main.thread_event, 0);
    WaitForSingleObject(g_main.thread_event, 5000);
    printf("posted %lld, processed %lld, dropped %lld\n", (long long)g_event_intake.posted,
           (long long)g_event_intake.processed, (long long)g_event_intake.dropped);
    return 0;
}
