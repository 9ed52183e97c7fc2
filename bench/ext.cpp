// Area deliveries to one extension at 10 000 events per second: the cost of
// building and scheduling one delivery on the producing thread, and how late
// each delivery reaches the extension after its due time (2786 ms on).
#include "bench.h"
#include <windows.h>
#include <mmsystem.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "base/heap.h"
#include "combat/agent.h"
#include "combat/context.h"
#include "combat/event_post.h"
#include "ext/deliver.h"
#include "ext/host.h"
#include "host/main_state.h"

namespace {

constexpr int rate_per_second = 10000;
constexpr int seconds = 5;
constexpr int total = rate_per_second * seconds;

std::vector<double> lateness_ms(total, -1.0);
// Raised with an interlocked increment in the callback and polled by main, which waits for it to
// reach total.
volatile LONG delivered;

double now_us() { return now_s() * 1e6; }

// The extension: notes how late each event arrived.
void on_area_event(combat_event* ev, extension_agent*, extension_agent*, char*, uint64_t, uint64_t)
{
    // The producer stores microseconds in time, while the delay is in milliseconds. A time of 1
    // 000 000 with the 2786 ms delay is due at 3 786 000, so an arrival at 3 790 000 is 4 ms late.
    double due_us = (double)ev->time + ext_area_delay_ms * 1000.0;
    // The value carries the producer's loop index, so each delivery writes a slot of its own. The
    // slot is written before the counter goes up, so main finds it filled once it has seen the
    // full count.
    if (ev->value >= 0 && ev->value < total) lateness_ms[ev->value] = (now_us() - due_us) / 1000.0;
    InterlockedIncrement(&delivered);
}

// Takes the list by value because it sorts it, which leaves the caller's order alone.
double percentile(std::vector<double> v, double p)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // Rounds down to an existing entry: 50000 values at 0.99 give 49499.01, so index 49499. A p of
    // 1.0 gives the maximum.
    size_t i = (size_t)(p * (double)(v.size() - 1));
    return v[i];
}

}  // namespace

int main()
{
    // Asks for 1 ms timer resolution for the whole run. It must be paired with timeEndPeriod using
    // the same value.
    timeBeginPeriod(1);
    g_main.build = (char*)heap_alloc(64);
    g_main.ext_slots = (extension_slot*)heap_alloc(ext_slot_count * sizeof(extension_slot));
    g_main.ext_out_value = (uint64_t*)heap_alloc(ext_slot_count * sizeof(uint64_t));
    g_main.ext_out_size = (uint32_t*)heap_alloc(ext_slot_count * sizeof(uint32_t));
    combat_context_init(&g_combat);
    combat_fixed_records_init(&g_combat);

    // One loaded extension with an area callback, standing in for a DLL.
    extension_slot* slot = &g_main.ext_slots[0];
    // The program's own module handle fills the place of a DLL's, so the slot holds a valid
    // module.
    slot->module = GetModuleHandleW(NULL);
    slot->signature = 0xBE4C0001;
    slot->cb_area_event = on_area_event;
    slot->active = 1;
    g_main.ext_count = 1;

    static char src_name[] = "Source Player";
    agent_record* src = new agent_record();
    src->name = src_name;
    src->unique_id = 2001;
    src->kind = agent_kind_player;
    src->squad_member = 1;
    src->profession = 3;
    src->master = g_combat.sentinel;
    agent_record* dst = new agent_record();
    dst->name = src_name;
    dst->unique_id = 2002;
    dst->kind = agent_kind_character;
    dst->species = 1234;
    dst->master = g_combat.sentinel;

    std::vector<double> cost_us(total);
    queued_event qe = {};
    double start = now_us();
    for (int i = 0; i < total; ++i) {
        // Each start is reckoned from the beginning, not from the previous event, so delays do not
        // add up: event 250 belongs 25 000 us in. After an overrun the next events follow at once
        // until the schedule is caught up.
        double at = start + i * (1e6 / rate_per_second);
        // Spins because events are 100 us apart, finer than a 1 ms Sleep can hit.
        while (now_us() < at) {
        }
        double t0 = now_us();
        // The same reading starts the cost measurement and serves as the event's time, so the
        // lateness seen by the callback includes building and scheduling.
        qe.ev.time = (uint64_t)t0;
        qe.ev.value = i;
        // qe is overwritten on the next pass, long before this delivery is due, so the call must
        // have taken what it needs from it by the time it returns.
        ext_deliver_area_event(&g_combat, &qe, src, dst);
        cost_us[i] = now_us() - t0;
    }
    double produced_s = (now_us() - start) / 1e6;
    // Leaves as soon as everything has arrived and gives up after about 30 seconds, so a lost
    // delivery shows in the printed count instead of hanging the run.
    for (int waited = 0; delivered < total && waited < 30000; waited += 10) Sleep(10);

    std::vector<double> late;
    for (double v : lateness_ms)
        if (v >= -1000.0) late.push_back(v);
    size_t within = (size_t)std::count_if(late.begin(), late.end(), [](double v) { return v <= 50.0; });
    double early = late.empty() ? 0 : *std::min_element(late.begin(), late.end());
    double sum = 0;
    for (double c : cost_us) sum += c;

    printf("area deliveries: %d at %d/s (%.2f s of production), one extension\n", total, rate_per_second,
           produced_s);
    printf("build + schedule per delivery: mean %.2f us, p50 %.2f us, p99 %.2f us, max %.1f us (goal < 5 us)\n",
           sum / total, percentile(cost_us, 0.50), percentile(cost_us, 0.99), percentile(cost_us, 1.0));
    printf("delivered %ld of %d\n", delivered, total);
    printf("lateness after due: p50 %.2f ms, p99 %.2f ms, max %.2f ms, earliest %.2f ms; %.2f%% within 50 ms "
           "(goal 99%%)\n",
           percentile(late, 0.50), percentile(late, 0.99), percentile(late, 1.0), early,
           late.empty() ? 0.0 : 100.0 * (double)within / (double)late.size());
    timeEndPeriod(1);
    return 0;
}
