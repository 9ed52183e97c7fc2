// Overlay frame on the game's swap chain: the Present and ResizeBuffers hooks
// call in here on the game's render thread. Takes the game window, device and
// immediate context once, runs one Dear ImGui frame per present and renders it
// into back buffer 0 before the real Present.
#pragma once
#include <windows.h>
#include <stdint.h>

struct main_state;

constexpr uint32_t overlay_present_slot = 8;          // IDXGISwapChain::Present
constexpr uint32_t overlay_resize_slot = 13;          // IDXGISwapChain::ResizeBuffers
constexpr uint32_t overlay_icon_count = 36;
constexpr uint32_t overlay_icon_pixel_bytes = 0x100000;

// Before every real Present, with the swap chain stored in s->swap_chain.
void overlay_on_present(main_state* s);
// Before every real ResizeBuffers: drops the render target view.
void overlay_on_resize_buffers(main_state* s);
// One ImGui frame; returns its duration in microseconds (also s->frame_time_us).
uint64_t overlay_frame(main_state* s);
// Fills *slot with a shader resource view of "<addon>\icons\<name>.png", or of
// the module's "PNG" resource when that file does not exist; leaves it alone on failure.
void overlay_load_icon(main_state* s, uint32_t resource_id, void** slot, const wchar_t* name);
// 1 when the game state is not 10 and the self agent is a real record whose game
// agent has flag bit 5 set.
uint32_t ui_in_world(main_state* s);

// Icon slot of each of the 36 icons, in load order (core, then elites 1..3 per
// profession), with its resource id and override file name.
struct overlay_icon_entry {
    uint32_t index;
    uint32_t resource;
    const wchar_t* name;
};
extern const overlay_icon_entry overlay_icons[overlay_icon_count];
