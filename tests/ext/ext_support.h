// Shared set-up of the extension tests: the extension table, build string,
// combat context and message log of a module that has started; paths of the
// test extensions; loads through the table; clean-up of every loaded slot.
#pragma once
#include <windows.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "base/heap.h"
#include "combat/context.h"
#include "ext/deliver.h"
#include "ext/host.h"
#include "ext/published.h"
#include "fixtures/ext/fx_state.h"
#include "fixtures/logs/capture.h"
#include "host/main_state.h"
#include "host/startup.h"
#include "support/child.h"

inline void ext_test_world()
{
    static bool done = false;
    if (done) return;
    done = true;
    g_mod.module_handle = GetModuleHandleW(NULL);
    // Released names go at once, so heap totals settle within a test.
    ext_free_delay_ms = 1;
    g_main.build = (char*)heap_alloc(4096);
    startup_build_string(g_main.build);
    g_main.ext_slots = (extension_slot*)heap_alloc(ext_slot_count * sizeof(extension_slot));
    g_main.ext_out_value = (uint64_t*)heap_alloc(ext_slot_count * sizeof(uint64_t));
    g_main.ext_out_size = (uint32_t*)heap_alloc(ext_slot_count * sizeof(uint32_t));
    ext_published.ext_slots = g_main.ext_slots;
    combat_context_init(&g_combat);
    combat_fixed_records_init(&g_combat);
    test_msglog();
}

inline std::wstring fx_dir() { return path_from_build(ZEQFAL_BIN_DIR "/ext_fixtures"); }
inline std::wstring fx_path(const char* name)
{
    return fx_dir() + L"\\ext_" + std::wstring(name, name + strlen(name)) + L".dll";
}

inline std::string utf8(const std::wstring& w)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, NULL, 0, NULL, NULL);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, out.data(), n, NULL, NULL);
    return out;
}

// Loads a DLL by path through a taken slot, as a scan does.
inline uint32_t ext_test_load(const std::wstring& path, extension_slot** slot_out = NULL)
{
    extension_slot* slot = ext_slot_alloc(&g_main);
    if (!slot) return 0xFFFFFFFF;
    wchar_t* copy = (wchar_t*)heap_alloc(520);
    wcsncpy(copy, path.c_str(), 259);
    slot->path = copy;
    slot->size_limit = ext_size_limit;
    if (slot_out) *slot_out = slot;
    return ext_load(slot);
}

inline uint32_t slot_index_of(const extension_slot* slot) { return (uint32_t)(slot - g_main.ext_slots); }

inline extension_slot* ext_test_find(uint32_t signature)
{
    for (uint32_t i = 0; i < g_main.ext_count; ++i)
        if (g_main.ext_slots[i].active && g_main.ext_slots[i].signature == signature)
            return &g_main.ext_slots[i];
    return NULL;
}

template <typename T>
T fx_export(HMODULE module, const char* name)
{
    return (T)(void*)GetProcAddress(module, name);
}

inline fx_state* fx_state_of(uint32_t signature)
{
    extension_slot* slot = ext_test_find(signature);
    if (!slot) return NULL;
    fx_state_fn fn = fx_export<fx_state_fn>(slot->module, "fx_state_get");
    return fn ? fn() : NULL;
}

// Unloads and frees every loaded extension.
inline void ext_test_unload_all()
{
    for (uint32_t i = 0; i < g_main.ext_count; ++i) {
        extension_slot* slot = &g_main.ext_slots[i];
        if (slot->active) ext_unload(slot, slot->module, 1);
    }
}

// Waits until released names, deferred unloads and deliveries are all done, so
// heap totals can be compared.
inline bool ext_test_settle()
{
    for (int waited = 0; waited < 20000; waited += 5) {
        if (!ext_deferred_pending() && !ext_deliveries_pending()) return true;
        Sleep(5);
    }
    return false;
}

struct ext_test : ::testing::Test {
    void SetUp() override { ext_test_world(); }
    void TearDown() override { ext_test_unload_all(); }
};
