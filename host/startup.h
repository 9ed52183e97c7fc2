// Process attach, start-up proper and main initialisation, the game clock and
// the two shutdown paths.
#pragma once
#include <windows.h>
#include <stdint.h>
#include "host/main_state.h"

BOOL startup_dllmain(HINSTANCE module, DWORD reason, void* reserved);
// Runs once, on the thread of the first entry call, after module_lock was left.
void startup_run();
uint32_t startup_main_init(main_state* s, uint32_t marker_status);
void startup_build_string(char* buffer);
void startup_stop_workers(main_state* s);
void startup_shutdown(main_state* s);
