// Present and frame hooks: the two heartbeats of the game. The render side runs
// the overlay frame before every real Present, through the game-side present
// hook or, when that draws nothing, a hook of the Present entry of the swap
// chain class's function table, placed by the hook-installer thread. The game
// side counts frames and runs the first-frame set-up and then the per-frame work.
#pragma once
#include <windows.h>
#include <dxgi.h>
#include <stdint.h>

struct register_block;
struct main_state;

// Hook-installer thread, started by start-up once main initialisation succeeded;
// the argument is not read. Ends with the extension scan. Returns 0.
DWORD WINAPI present_hook_install(void* unused);
// Game-side present detour: the swap chain is the game's rcx at the hooked site.
void present_game_path_hook(register_block* registers);
// Replacements of the swap chain table's Present (8) and ResizeBuffers (13) entries.
HRESULT STDMETHODCALLTYPE present_detour(IDXGISwapChain* chain, UINT sync_interval, UINT flags);
HRESULT STDMETHODCALLTYPE present_resize_detour(IDXGISwapChain* chain, UINT buffer_count, UINT width, UINT height,
                                                DXGI_FORMAT format, UINT flags);
// Frame detours: frame begin counts game frames; the per-frame hook sets up the
// game data and workers once the game context exists, then runs the per-frame work.
void hook_on_frame_begin(register_block* registers);
void hook_on_frame(register_block* registers);

// The installer's one-second wait step and the frame counts it waits for; tests
// shorten the step.
extern uint32_t present_wait_step_ms;
constexpr uint32_t present_game_frames_wait = 30;
constexpr uint32_t present_first_wait_steps = 5;
constexpr uint32_t present_total_wait_steps = 30;
constexpr uint32_t present_slowva_gap_ms = 66;
// The installer's first wait, for the game-side route, in 10 ms steps: at most 30 s.
constexpr uint32_t present_route_step_ms = 10;
constexpr uint32_t present_route_wait_steps = 3000;

// The installer's first wait: while the game-side hooks are placed and fewer than 30 game
// frames have passed, until an overlay frame was drawn and the first frame set up. A route
// that never gets there (no frames counted, or a hook placed but never run) is given up
// after 30 s, with a log line saying so; returns 1 then, else 0.
uint32_t present_wait_game_route(main_state* s);
