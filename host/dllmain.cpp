/*
 * Forwards loader notifications unchanged to startup_dllmain and returns its answer.
 */
#include "host/startup.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, void* reserved) {
    return startup_dllmain(module, reason, reserved);
}
