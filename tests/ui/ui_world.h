// Shared set-up of the overlay tests: the combat context, panel registry,
// message log and extension table of a started module, and an ImGui context of
// the test's own (no font file, no ini file).
#pragma once
#include <windows.h>
#include <stdint.h>

#include "base/heap.h"
#include "combat/context.h"
#include "ext/host.h"
#include "ext/published.h"
#include "fixtures/logs/capture.h"
#include "host/main_state.h"
#include "imgui.h"
#include "ui/panel.h"

inline void ui_test_world() {
    static bool done = false;
    if (done) return;
    done = true;
    g_mod.module_handle = GetModuleHandleW(NULL);
    g_main.ext_slots = (extension_slot*)heap_alloc(ext_slot_count * sizeof(extension_slot));
    g_main.ext_out_value = (uint64_t*)heap_alloc(ext_slot_count * sizeof(uint64_t));
    g_main.ext_out_size = (uint32_t*)heap_alloc(ext_slot_count * sizeof(uint32_t));
    ext_published.ext_slots = g_main.ext_slots;
    combat_context_init(&g_combat);
    combat_fixed_records_init(&g_combat);
    panel_registry_init(panel_registry_get());
    test_msglog();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = NULL;
}
