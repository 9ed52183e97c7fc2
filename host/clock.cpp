/*
 * Keeps the last fed tick and two spaced samples in main_state. The sample pair gives the measured
 * tick length, and the last tick is the point from which clock_game_tick extrapolates. Server time
 * runs separately from its own base and stamp.
 */
#include "host/clock.h"

#include <windows.h>
#include <mmsystem.h>
#include <time.h>

#include "host/main_state.h"

namespace {
uint32_t system_ms() { return timeGetTime(); }

constexpr uint32_t tick_ms = 40;
constexpr uint32_t sample_spacing_ms = 200;  // samples closer than this are not taken
constexpr uint32_t sample_span_ms = 300;     // the rate needs samples this far apart
constexpr uint32_t measured_window_ms = 400;
constexpr uint32_t unix_2001 = 978307200;
}  // namespace

uint32_t (*clock_ms_source)() = system_ms;

void clock_tick_sample(main_state* s, uint32_t tick) {
    if (tick == 0) {
        s->tick_last_time = 0;
        s->tick_sample_new_time = 0;
        s->tick_sample_old_time = 0;
        s->tick_sample_new = 0;
        s->tick_sample_old = 0;
        return;
    }
    uint32_t now = clock_ms_source();
    s->tick_last = tick;
    s->tick_last_time = now;
    if ((uint32_t)(now - (uint32_t)s->tick_sample_new_time) <= sample_spacing_ms) return;
    // The older sample moves up only when the pair already spans over 300 ms. Feeding at 1000,
    // 1250, 1500 and 1750 ms after a reset leaves the pairs 0/1000, 1000/1250, 1000/1500 and
    // 1500/1750.
    if ((uint32_t)((uint32_t)s->tick_sample_new_time - (uint32_t)s->tick_sample_old_time) > sample_span_ms) {
        s->tick_sample_old = s->tick_sample_new;
        s->tick_sample_old_time = s->tick_sample_new_time;
    }
    s->tick_sample_new_time = now;
    s->tick_sample_new = tick;
    // The time at which tick 0 would have fallen: tick 100 at 10000 ms gives 6000.
    s->tick_origin = (uint64_t)now - (uint32_t)(tick * tick_ms);
}

uint32_t clock_game_tick(main_state* s) {
    uint32_t ticks = s->tick_sample_new - s->tick_sample_old;
    uint32_t span = (uint32_t)s->tick_sample_new_time - (uint32_t)s->tick_sample_old_time;
    // Whole milliseconds, with both divisors kept at 1 or more. For example, 12 ticks in 500 ms
    // give 41; 1000 ms after the last tick, 400 / 41 adds 9 and 600 / 40 adds 15, so the result is
    // 24 ticks on.
    uint32_t ms_per_tick = span / (ticks ? ticks : 1);
    if (ms_per_tick == 0) ms_per_tick = 1;
    uint32_t elapsed = clock_ms_source() - (uint32_t)s->tick_last_time;
    uint32_t measured = elapsed < measured_window_ms ? elapsed : measured_window_ms;
    uint32_t beyond = elapsed > measured_window_ms ? elapsed - measured_window_ms : 0;
    return s->tick_last + measured / ms_per_tick + beyond / tick_ms;
}

uint32_t clock_server_time(main_state* s) {
    if (s->server_time_taken == 0) return (uint32_t)time(NULL);
    uint32_t elapsed = clock_ms_source() - (uint32_t)s->server_time_taken;
    // The base counts seconds from the start of 2001: base 100 and 2500 ms elapsed give 978307302.
    return s->server_time_base + unix_2001 + elapsed / 1000;
}

float clock_tick_rate(main_state* s) {
    if (s->tick_sample_new == 0 || s->tick_sample_old == 0) return 0.0f;
    uint32_t span = (uint32_t)s->tick_sample_new_time - (uint32_t)s->tick_sample_old_time;
    if (span == 0) return 0.0f;
    return (float)(s->tick_sample_new - s->tick_sample_old) / (float)span * 1000.0f;
}
