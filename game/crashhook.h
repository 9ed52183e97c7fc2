// Crash interception: detours on the game's own crash paths, so that the
// crash report is written before the game goes down.
#pragma once
#include "game/pattern.h"

void hook_crash_report(register_block* block);            // the game's crash report generator
void hook_on_game_assertion(register_block* block);
void hook_on_hardware_exception(register_block* block);   // unhandled hardware exception
void hook_on_game_shutdown(register_block* block);        // fatal shutdown
