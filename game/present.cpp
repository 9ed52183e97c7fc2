#include "game/present.h"

DWORD WINAPI present_hook_install(void*) { return 0; }

// Until the overlay frame and the first-frame set-up arrive the game runs on unchanged.
void present_game_path_hook(register_block*) {}
void hook_on_frame_begin(register_block*) {}
void hook_on_frame(register_block*) {}
