// Exports that extension DLLs call (fixed names and ordinals of the module's
// export table), and the road by which an extension injects a combat event.
#pragma once
#include <windows.h>
#include <stdint.h>

struct combat_event;
struct extension_slot;
struct ImVec4;

extern "C" {
// Loads a DLL the caller has loaded itself (quietly; keeps one more reference
// for good). Returns an extension_status; 7 when no slot is free.
uint32_t addextension2(HMODULE loaded_by_caller);
const wchar_t* e0();                              // path of "zeqfal.ini"
uint32_t e10(combat_event* ev, uint32_t sig);     // as e9 with statechange 49
void e3(const char* text);                        // one stamped line in the text log
ImVec4* e4();                                     // the basic palette (10 colours)
void e5(ImVec4** out5);                           // basic, prof_back, prof_front, sq_back, sq_front
uint64_t e6();                                    // ui_flags
uint64_t e7();                                    // ui_modifier_keys
void* e8(const char* text);                       // the text verbatim on message-log channel 4
// Writes statechange 40 and sig into the caller's record and posts a copy to the
// event thread; the QueueUserAPC result (0 before the first game frame, after exit).
uint32_t e9(combat_event* ev, uint32_t sig);
// Visits slots below the published count whose first 8 bytes are non-zero,
// loading ones included (their `active` is 0).
void listextension(void (*cb)(extension_slot*));
// Releases the first loaded extension with sig; its module, or NULL.
HMODULE removeextension2(uint32_t sig);
void CALLBACK c_closeandupdate(HWND window, HINSTANCE instance, LPSTR command_line, int show);
}

// Queues a 64-byte copy of ev to the event thread; 0 when that fails.
uint32_t ext_inject_event(const combat_event* ev);
// Where an injected copy goes on the event thread: the event intake's poster,
// which turns it into an ordinary event (tests put a stand-in here); the copy
// is freed after the call. NULL drops injected events.
extern void (*ext_inject_sink)(combat_event* copy);
