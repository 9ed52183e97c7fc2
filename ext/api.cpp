/*
 * Lets extension DLLs read published interface data, write to the logs, load, list and release
 * extensions, and inject combat events. An injected record is marked in place, copied to the heap
 * and queued as an APC on the event thread; there ext_inject_sink gets the copy and the APC frees
 * it. The reading calls return what ext_published holds at that moment.
 */
#include "ext/api.h"

#include <string.h>

#include "base/guard.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/msglog.h"
#include "base/sys.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/intake.h"
#include "ext/host.h"
#include "ext/published.h"
#include "host/main_state.h"

namespace {

void post_to_intake(combat_event* copy)
{
    event_post_extension(&g_combat, copy);
}


void CALLBACK inject_apc(ULONG_PTR param)
{
    // The APC owns the copy and frees it even when ext_inject_sink is NULL, so a sink must not
    // keep the pointer.
    combat_event* copy = (combat_event*)param;
    if (ext_inject_sink) ext_inject_sink(copy);
    heap_free(copy);
}

uint32_t inject_marked(combat_event* ev, uint32_t sig, uint8_t statechange)
{
    if (!ev) return 0;
    // The marks go into the caller's own record and stay there even if queueing fails; the copy is
    // taken afterwards, so it carries them.
    ev->extra = sig;
    ev->statechange = statechange;
    return ext_inject_event(ev);
}

}  // namespace

void (*ext_inject_sink)(combat_event* copy) = post_to_intake;

uint32_t ext_inject_event(const combat_event* ev)
{
    HANDLE thread = g_main.thread_event;
    // All ones is also the current-process pseudo-handle: never queue to it.
    if (!ev || !thread || thread == INVALID_HANDLE_VALUE) return 0;
    combat_event* copy = (combat_event*)heap_alloc(sizeof(combat_event));
    memcpy(copy, ev, sizeof *copy);
    uint32_t queued = sys_thread_post(&g_main.thread_event, inject_apc, (ULONG_PTR)copy) ? 1 : 0;
    // After a failed post inject_apc will not run, so the copy still belongs to this function.
    if (!queued) heap_free(copy);
    return queued;
}

extern "C" uint32_t addextension2(HMODULE loaded_by_caller)
{
    if (!loaded_by_caller) return ext_status_load_failed;
    // Loading it again would run its init a second time and, on the refusal,
    // its release under the live extension; the caller's reference stays its own.
    if (ext_module_loaded(loaded_by_caller)) return ext_status_duplicate;
    wchar_t* path = (wchar_t*)heap_alloc(520);
    DWORD n = GetModuleFileNameW(loaded_by_caller, path, 260);
    // The buffer holds 260 wide characters of two bytes each. GetModuleFileNameW returns the full
    // 260 when it had to cut the path, so only results from 1 to 259 are usable.
    if (!n || n >= 260) {
        heap_free(path);
        return ext_status_load_failed;
    }
    extension_slot* slot = ext_slot_alloc(&g_main);
    if (!slot) {
        heap_free(path);
        return ext_status_load_failed;
    }
    // From here the slot holds the path buffer, hence no heap_free on this way out.
    slot->path = path;
    slot->size_limit = ext_size_limit;
    slot->quiet = 1;
    LoadLibraryW(path);   // kept for good
    return ext_load(slot);
}

extern "C" const wchar_t* e0() { return ext_published.ini_path; }

extern "C" uint32_t e10(combat_event* ev, uint32_t sig)
{
    return inject_marked(ev, sig, SC_EXTENSION2);
}

extern "C" void e3(const char* text)
{
    if (text) log_write_line(text, false);
}

extern "C" ImVec4* e4() { return ext_published.colours; }

extern "C" void e5(ImVec4** out5)
{
    if (!out5) return;
    for (int i = 0; i < 5; ++i) out5[i] = ext_published.palettes[i];
}

extern "C" uint64_t e6() { return ext_published.ui_flags; }

extern "C" uint64_t e7() { return ext_published.ui_modifier_keys; }

extern "C" void* e8(const char* text)
{
    if (!text) return NULL;
    return msglog_add_text(msglog_get(), 4, msglog_kind_none, text);
}

extern "C" uint32_t e9(combat_event* ev, uint32_t sig)
{
    return inject_marked(ev, sig, SC_EXTENSION);
}

extern "C" void listextension(void (*cb)(extension_slot*))
{
    if (!cb || !ext_published.ext_slots) return;
    // The count is read again on each pass, so a slot that the callback itself adds is still
    // visited.
    for (uint32_t i = 0; i < *(volatile uint32_t*)&ext_published.ext_count; ++i) {
        extension_slot* slot = &ext_published.ext_slots[i];
        if (*(HMODULE volatile*)&slot->module) guard_call6((const void*)cb, NULL, (uint64_t)(uintptr_t)slot);
    }
}

extern "C" HMODULE removeextension2(uint32_t sig)
{
    extension_slot* slots = ext_published.ext_slots;
    if (!slots) return NULL;
    extension_slot* found = NULL;
    HMODULE module = NULL;
    lock_enter(&module_lock);
    for (uint32_t i = 0; i < ext_published.ext_count; ++i) {
        extension_slot* slot = &slots[i];
        if (slot->active == 1 && slot->signature == sig) {
            found = slot;
            // Read under the same lock as the match, so the slot and module given to ext_unload
            // belong together.
            module = slot->module;
            break;
        }
    }
    lock_leave(&module_lock);
    // Another caller may have released it meanwhile: its module is not ours to report.
    if (!found || !ext_unload(found, module, 1)) return NULL;
    return module;
}

// c_closeandupdate is the update installer's entry (ext/installer.cpp).
