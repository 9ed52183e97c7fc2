#include "ext/api.h"
#include "host/main_state.h"
#include "base/log.h"

extern "C" uint32_t addextension2(HMODULE) { return 7; }
extern "C" const wchar_t* e0() { return g_main.ini_path; }
extern "C" uint32_t e10(combat_event*, uint32_t) { return 0; }
extern "C" void e3(const char* text) {
    if (text) log_printf("%s", text);
}
extern "C" ImVec4* e4() { return g_main.colours; }
extern "C" void e5(ImVec4** out5) {
    if (!out5) return;
    out5[0] = g_main.colours;
    out5[1] = g_main.prof_back;
    out5[2] = g_main.prof_front;
    out5[3] = g_main.sq_back;
    out5[4] = g_main.sq_front;
}
extern "C" uint64_t e6() { return 0; }
extern "C" uint64_t e7() { return 0x0000FFFF00000000ull; }
extern "C" void* e8(const char*) { return NULL; }
extern "C" uint32_t e9(combat_event*, uint32_t) { return 0; }
extern "C" void listextension(void (*)(extension_slot*)) {}
extern "C" HMODULE removeextension2(uint32_t) { return NULL; }
extern "C" void CALLBACK c_closeandupdate(HWND, HINSTANCE, LPSTR, int) {}
