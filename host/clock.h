// Game clock: the game's 40 ms tick estimated from the ticks that the game's
// messages report, and the server time. Differences of millisecond times are
// taken in 32 bits, so the clock keeps working across the timeGetTime wrap.
#pragma once
#include <stdint.h>

struct main_state;

// Millisecond clock the game clock reads (timeGetTime; tests replace it).
extern uint32_t (*clock_ms_source)();

// Feeds a game tick; 0 clears the samples.
void clock_tick_sample(main_state* s, uint32_t tick);
// Estimated current game tick: the measured tick length within 400 ms of the last
// fed tick, 40 ms per tick beyond.
uint32_t clock_game_tick(main_state* s);
// Server time in Unix seconds; the local time until the server has sent its time.
uint32_t clock_server_time(main_state* s);
// Measured game ticks per second; 0 until two samples with non-zero ticks exist.
float clock_tick_rate(main_state* s);
