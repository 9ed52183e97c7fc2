// Agent simulation on the agent thread: buff ticks turned into buff damage
// (the buff pass), the per-agent step every 10 ms, the skill-activation
// step, the attribute recomputation, base attributes from the species and
// the build, and the cooldown check of the value formulas.
#pragma once
#include <stdint.h>

#include "combat/agent.h"

struct combat_context;
struct skill_record;
struct slot_pool;

// Buff pass modes.
enum : uint32_t {
    BUFF_PASS_SIMULATION = 0,   // the simulation step and the death flush
    BUFF_PASS_SNAPSHOT = 1,
    BUFF_PASS_OUTGOING = 3,
    BUFF_PASS_INCOMING = 4,
};

constexpr uint32_t sim_ticks_per_step = 25;    // one second of 40 ms game ticks

// Entry points of the skill table, formula, visitor and build-reader modules that the simulation calls. Each is set by its owner; NULL skips the
// step that needs it (no tick queued, no amount, no attributes added).
struct sim_links {
    // Visitors for agent_buff_iterate: queue the next second's ticks into the
    // pool given as argument; add a buff's formula entries to a 22-float array.
    agent_buff_visitor buffvisit_tick;
    agent_buff_visitor buffvisit_attributes;
    // Total a buff deals or heals over the duration; -1 when it cannot be estimated.
    float (*buff_amount_estimate)(uint32_t skill_id, uint32_t duration_ms, agent_record* source,
                                  agent_record* destination, int32_t instant, uint32_t moving);
    void (*formula_apply)(float* attrs, skill_record* record, agent_record* agent, uint64_t selector);
    // The build reader: slot factors, equipment (into base_attributes), traits and
    // the two build signatures.
    void (*build_read_slot_factors)(uint64_t build, agent_record* agent);
    void (*build_read_equipment)(uint64_t build, agent_record* agent);
    int32_t (*build_read_traits)(uint64_t player_build, agent_record* agent);
    uint64_t (*build_equipment_signature)(uint64_t build);
    uint64_t (*build_trait_signature)(uint64_t player_build, agent_record* agent);
};
extern sim_links g_sim_links;

// Sums the estimated amount of every pending tick per (source, destination,
// skill), posts each sum as one buff damage event and empties the pool.
void buff_pass(agent_record* agent, slot_pool* pool, uint32_t mode);
// The agent thread's step for one agent: attributes on a new game tick, and
// once per simulated second the buff pass and the next second's ticks.
void agent_tick(agent_record* agent);
// The same at a game tick and a clock_now_ms() time read once for the whole
// agent-thread tick (agent_thread_tick, combat/worker.h); the time decides which
// buffs are current, the buff pass stamps its posts when it makes them.
void agent_tick_at(agent_record* agent, uint32_t game_tick, uint64_t now_ms);
// Advances the running activation by 10 ms and snapshots it once cast.
void agent_activation_tick(agent_record* agent);
void agent_attributes_recompute(agent_record* agent);
void agent_base_attributes(agent_record* agent);
// 1 allowed, 0 still cooling down. Duration 0 always allows.
uint32_t agent_cooldown_check(agent_record* agent, uint32_t id, uint64_t duration_ms, uint64_t key);
