// Present and frame hooks: the hook-installer thread that start-up starts once
// main initialisation has succeeded, and the game-side detours of the game's
// present path and its frame.
#pragma once
#include <windows.h>

struct register_block;

// Thread procedure; the argument is not read. Returns 0.
// So far it installs nothing: the overlay's hooks come with the frame code.
DWORD WINAPI present_hook_install(void* unused);

// Game-side detours (game/pattern.h): the present path, with the swap chain in rcx;
// the start of the game's frame; the game's per-frame function.
void present_game_path_hook(register_block* block);
void hook_on_frame_begin(register_block* block);
void hook_on_frame(register_block* block);
