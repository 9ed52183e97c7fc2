/*
 * Overwrites bytes of the running process page by page: it opens the pages, copies once all of
 * them are writable, then restores each page it opened, under one process-wide lock.
 */
#include "game/hook.h"

#include <windows.h>
#include <string.h>

#include "base/heap.h"

namespace {
SRWLOCK patch_lock = SRWLOCK_INIT;
constexpr uintptr_t page_bytes = 4096;
constexpr size_t pages_on_stack = 16;
}

uint32_t hook_patch_bytes(const void* source, void* destination, size_t count) {
    if (!destination || !count) return 0;
    // Each page gets its own protection back: a range may run from code into data.
    uintptr_t first = (uintptr_t)destination & ~(page_bytes - 1);
    // Uses the last byte, not the end address: 4 bytes at page offset 4094 touch two pages, 2
    // bytes there just one.
    uintptr_t last = ((uintptr_t)destination + count - 1) & ~(page_bytes - 1);
    size_t pages = (last - first) / page_bytes + 1;
    DWORD on_stack[pages_on_stack];
    DWORD* old = pages <= pages_on_stack ? on_stack : (DWORD*)heap_alloc(pages * sizeof(DWORD));
    AcquireSRWLockExclusive(&patch_lock);
    size_t opened = 0;
    while (opened < pages &&
           VirtualProtect((void*)(first + opened * page_bytes), 1, PAGE_EXECUTE_READWRITE, &old[opened]))
        ++opened;
    uint32_t ok = opened == pages ? 1 : 0;
    if (ok && source != destination) memmove(destination, source, count);
    DWORD unused;
    // Runs after a partial failure too; entries of old from index opened onward were never filled.
    for (size_t i = 0; i < opened; ++i) VirtualProtect((void*)(first + i * page_bytes), 1, old[i], &unused);
    if (ok) FlushInstructionCache(GetCurrentProcess(), destination, count);
    ReleaseSRWLockExclusive(&patch_lock);
    if (old != on_stack) heap_free(old);
    return ok;
}
