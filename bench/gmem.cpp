// Cost of guarded game reads: one successful 8-byte read, a chained reader of
// three guarded reads, and an agent reader (live check, owner link, field:
// three guarded reads), each beside a plain read. Prints ns per call.
#include "bench.h"
#include <windows.h>
#include <stdio.h>

#include "combat/agent_fields.h"
#include "game/gcall.h"
#include "game/gmem.h"
#include "tests/world/world.h"

namespace {

// Best of five runs of n calls, in ns per call.
template <typename F>
double ns_per_call(uint64_t n, F&& f)
{
    double best = 1e30;
    for (int r = 0; r < 5; r++) {
        double t0 = now_s();
        for (uint64_t i = 0; i < n; i++) f();
        double t = now_s() - t0;
        if (t < best) best = t;
    }
    return best * 1e9 / (double)n;
}

agent_side s_side;
bool bench_source(const agent_record*, agent_side* out)
{
    *out = s_side;
    return true;
}

volatile uint64_t g_sink;

}  // namespace

int main()
{
    world_start(&g_game_addr);
    agent_fields_set_source(bench_source);

    world_agent* a = world_add_agent(1, world_kind_character);
    world_character_of(a)->attitude = 2;
    s_side = {world_addr(a), nullptr, world_kind_character, 1, 0, 0, 1};
    const agent_record* rec = (const agent_record*)&s_side;

    auto* holder = world_new<world_mod_holder>();
    holder->table = 0x1234;
    auto* params = world_new<world_buff_params>();
    params->mods = world_addr(holder);
    auto* detail = world_new<world_buff_detail>();
    detail->params = world_addr(params);

    const uint64_t n = 2000000;
    const uint64_t agent = world_addr(a), d = world_addr(detail);
    volatile const uint64_t* plain = &a->self;

    double t_plain = ns_per_call(n, [&] { g_sink = *plain; });
    double t_read = ns_per_call(n, [&] { g_sink = gmem_agent_self(agent); });
    double t_chain = ns_per_call(n, [&] { g_sink = gmem_buffdetail_attr_mods(d); });
    double t_agent = ns_per_call(n, [&] { g_sink = agent_attitude(rec); });

    printf("plain 8-byte read:                 %7.2f ns\n", t_plain);
    printf("guarded 8-byte read:               %7.2f ns (gmem_agent_self)\n", t_read);
    printf("chain of three guarded reads:      %7.2f ns (gmem_buffdetail_attr_mods)\n", t_chain);
    printf("agent reader, three guarded reads: %7.2f ns (agent_attitude)\n", t_agent);
    return 0;
}
