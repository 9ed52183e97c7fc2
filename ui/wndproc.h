// The game window's procedure while the overlay runs: focus and size tracking,
// the shutdown on destruction, the extensions' message chain, the only input
// source of Dear ImGui, and the hotkeys. What it does not consume goes to the
// game's own procedure.
#pragma once
#include <windows.h>
#include <stdint.h>

struct main_state;

// Installed over the game window's procedure by the first overlay frame.
LRESULT CALLBACK wndproc_game(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// One message into ImGui's input state; messages it does not know are ignored.
void wndproc_to_imgui(HWND window, uint32_t message, WPARAM wparam, LPARAM lparam);
// 1 when each of global_mod1 and global_mod2 is 0 or held.
uint32_t ui_modifiers_held(main_state* s);

// A consumed button press: its release is consumed too.
extern uint32_t button_down_eaten;
