// Exports that extension DLLs call. Until the extension host is in place these
// keep their fixed signatures with the least behaviour that is safe to call.
#pragma once
#include <windows.h>
#include <stdint.h>

struct combat_event;
struct extension_slot;
struct ImVec4;

extern "C" {
uint32_t addextension2(HMODULE loaded_by_caller);
const wchar_t* e0();
uint32_t e10(combat_event* ev, uint32_t sig);
void e3(const char* text);
ImVec4* e4();
void e5(ImVec4** out5);
uint64_t e6();
uint64_t e7();
void* e8(const char* text);
uint32_t e9(combat_event* ev, uint32_t sig);
void listextension(void (*cb)(extension_slot*));
HMODULE removeextension2(uint32_t sig);
void CALLBACK c_closeandupdate(HWND window, HINSTANCE instance, LPSTR command_line, int show);
}
