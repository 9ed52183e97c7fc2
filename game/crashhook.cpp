#include "game/crashhook.h"

// Until the crash report exists the game's own crash paths run on unchanged.
void hook_crash_report(register_block*) {}
void hook_on_game_assertion(register_block*) {}
void hook_on_hardware_exception(register_block*) {}
void hook_on_game_shutdown(register_block*) {}
