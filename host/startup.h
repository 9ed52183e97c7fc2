// Process attach, start-up proper and main initialisation, the client marker,
// and the two shutdown paths. The game clock is host/clock.h.
#pragma once
#include <windows.h>
#include <stdint.h>
#include "host/main_state.h"

// Client marker status found by start-up proper.
enum {
    MARKER_UNMARKED = 0,   // was zero, now eight 0x90 bytes
    MARKER_MARKED = 1,     // already eight 0x90 bytes: another copy runs (or ran) here
    MARKER_UNKNOWN = 2,    // anything else, or not readable or writable
};

// Offsets from the end of the game's image.
constexpr uint32_t startup_marker_from_end = 17;
constexpr uint32_t startup_table_from_end = 100;
constexpr uint32_t startup_marker_bytes = 8;
constexpr uint32_t startup_table_pointers = 6;
constexpr size_t startup_trampoline_bytes = 64 * 1024;

// The DLL entry point; always returns TRUE. Does its work once, for process attach.
BOOL startup_dllmain(HINSTANCE module, DWORD reason, void* reserved);
// Runs once, on the thread of the first entry call, after module_lock was left.
void startup_run();
// Reads the marker; marks an unmarked one. Returns a MARKER_ status.
uint32_t startup_marker_check(uint8_t* marker);
// Returns init_ok: 0 when initialisation stopped (the log says why).
uint32_t startup_main_init(main_state* s, uint32_t marker_status);
void startup_build_string(char* buffer);
// 64 KiB of executable memory that every byte of [code_start, code_start + code_size)
// reaches with a 32-bit displacement: the first free allocation unit above the code, else
// below it. NULL when there is none; *error then holds the last failure.
void* startup_trampoline_reserve(uint64_t code_start, uint64_t code_size, DWORD* error);

// The game's exit: hides the overlay and marks the four worker threads closed.
void startup_stop_workers(main_state* s);
// The game window's destruction; runs once. Saves only when an overlay frame was drawn.
void startup_shutdown(main_state* s);

// The overlay frame runs between these two. begin returns 0 once the shutdown has
// started: the frame is then skipped and end is not called. The shutdown waits for a
// running frame before it saves.
uint32_t startup_frame_begin(main_state* s);
void startup_frame_end(main_state* s);
