// A fresh panel registry, combat context, UI string table and settings file per test,
// and an ImGui context without a renderer (display size and font atlas only).
#pragma once
#include <gtest/gtest.h>

#include <windows.h>
#include <string>
#include <vector>

#include "base/heap.h"
#include "base/ini.h"
#include "base/lang.h"
#include "base/msglog.h"
#include "base/pool.h"
#include "base/settings.h"
#include "combat/agent.h"
#include "combat/context.h"
#include "fixtures/logs/capture.h"
#include "host/main_state.h"
#include "imgui.h"
#include "tests/support/drawn_text.h"
#include "ui/panel.h"
#include "ui/panel_sections.h"

class UiTest : public ::testing::Test {
protected:
    std::wstring path;
    lang_table* table = nullptr;
    std::vector<agent_record*> agents;
    scoped_value<settings_links> links{&settings_link, settings_link};
    scoped_value<void (*)()> hook{&msglog_hookerr_open, msglog_hookerr_open};
    scoped_value<lang_table*> lang{&g_main.lang, g_main.lang};
    scoped_value<wchar_t*> ini{&g_main.ini_path, g_main.ini_path};
    scoped_value<HANDLE> metrics{&g_main.thread_metrics, INVALID_HANDLE_VALUE};
    scoped_value<panel_section_links> section_links{&panel_sections_link, panel_sections_link};
    scoped_value<uint32_t> loaded{&panel_sections_loaded, 0};
    scoped_value<uint32_t> pool_delay{&pool_destroy_delay_ms, 50};
    // Tests count frames from 1; the overlay frame tests that follow count from where the
    // process started.
    scoped_value<uint64_t> frames{&g_main.frame_count, g_main.frame_count};

    void SetUp() override {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        path = std::wstring(dir) + L"zeqfal_ui_" + std::to_wstring(GetCurrentProcessId()) + L".ini";
        DeleteFileW(path.c_str());
        g_main.ini_path = (wchar_t*)path.c_str();
        table = (lang_table*)heap_alloc(sizeof(lang_table));
        g_main.lang = table;
        lang_set_defaults();
        panel_free_delay_ms = 50;
        g_main.frame_count = 1;
        g_main.game_state = 0;
        g_main.hide_in_combat = g_main.show_in_combat = g_main.always_draw_windows = 0;
        g_main.cache_chunk = 16384;
        combat_context_init(&g_combat);
        combat_fixed_records_init(&g_combat);
        panel_registry_init(panel_registry_get());
    }

    void TearDown() override {
        for (agent_record* a : agents) agent_record_free(a);
        combat_context_destroy(&g_combat);
        DeleteFileW(path.c_str());
        heap_free(table);
        // Deferred frees (removed panels, agent pools) run before the next test starts.
        Sleep(4 * (panel_free_delay_ms > pool_destroy_delay_ms ? panel_free_delay_ms : pool_destroy_delay_ms));
    }

    panel_registry* registry() { return panel_registry_get(); }

    void write_ini(const char* text) {
        HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
        DWORD n = 0;
        WriteFile(f, text, (DWORD)strlen(text), &n, NULL);
        CloseHandle(f);
    }

    int read_int(const wchar_t* section, const wchar_t* key, int def = -1) {
        return ini_read_int(section, key, def, path.c_str());
    }

    agent_record* agent(const char* name) {
        agent_record* a = agent_record_init((agent_record*)heap_alloc_untracked(sizeof(agent_record)));
        snprintf(a->name, agent_name_bytes, "%s", name);
        agents.push_back(a);
        return a;
    }

public:
    // The ids of an id pool, oldest slot first.
    static std::vector<uint32_t> ids(slot_pool* pool) {
        std::vector<uint32_t> out;
        pool_iterator it;
        for (void* slot = pool_iter_first(pool, &it); slot; slot = pool_iter_next(pool, &it))
            out.push_back(*(uint32_t*)slot);
        return out;
    }
};

// An ImGui context with a built font atlas and a display; frames run without rendering.
class ImGuiTest : public UiTest {
protected:
    ImGuiContext* context = nullptr;

    void SetUp() override {
        UiTest::SetUp();
        context = imgui_headless_context();
        ImGui::GetStyle().WindowPadding = ImVec2(0, 0);
        ImGui::NewFrame();
    }

    void TearDown() override {
        ImGui::Render();
        ImGui::DestroyContext(context);
        UiTest::TearDown();
    }

    // A fixed window of the given size at (100, 100) for the content of one test.
    void begin(const char* name, float w = 600, float h = 400) {
        ImGui::SetNextWindowPos(ImVec2(100, 100));
        ImGui::SetNextWindowSize(ImVec2(w, h));
        ImGui::Begin(name, NULL, ImGuiWindowFlags_NoDecoration);
    }

    // Horizontal extent of the vertices of one colour drawn since vertex first.
    static bool extent(ImDrawList* list, int first, ImU32 colour, float* min_x, float* max_x) {
        bool found = false;
        for (int i = first; i < list->VtxBuffer.Size; i++) {
            const ImDrawVert& v = list->VtxBuffer[i];
            if (v.col != colour) continue;
            if (!found || v.pos.x < *min_x) *min_x = v.pos.x;
            if (!found || v.pos.x > *max_x) *max_x = v.pos.x;
            found = true;
        }
        return found;
    }
};
