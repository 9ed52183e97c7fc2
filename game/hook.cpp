#include "game/hook.h"

#include <windows.h>
#include <string.h>

namespace {
SRWLOCK patch_lock = SRWLOCK_INIT;
}

uint32_t hook_patch_bytes(const void* source, void* destination, size_t count) {
    if (!destination || !count) return 0;
    AcquireSRWLockExclusive(&patch_lock);
    DWORD old = 0;
    uint32_t ok = VirtualProtect(destination, count, PAGE_EXECUTE_READWRITE, &old) ? 1 : 0;
    if (ok) {
        if (source != destination) memmove(destination, source, count);
        DWORD unused;
        VirtualProtect(destination, count, old, &unused);
        FlushInstructionCache(GetCurrentProcess(), destination, count);
    }
    ReleaseSRWLockExclusive(&patch_lock);
    return ok;
}
