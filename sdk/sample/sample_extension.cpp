// A sample zeqfal extension, built from sdk/zeqfal_extension.h and Dear ImGui
// 1.86 alone. It counts the area and local combat events it is given, shows
// them and the last hit in a small window, and writes its totals to zeqfal's
// log when it is released.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "imgui.h"
#include "zeqfal_extension.h"

#define SAMPLE_EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr uint32_t sample_signature = 0x5A4D504C;   // unique among extensions

// Everything the extension keeps, in one block from zeqfal's allocator.
struct sample_state {
    CRITICAL_SECTION lock;          // events arrive on pool threads, the window draws on the render thread
    uint64_t area_events;
    uint64_t local_events;
    uint64_t hits;
    char last_hit[192];
};

sample_state* state;
void* (*host_malloc)(size_t);
void (*host_free)(void*);
ImGuiContext* imgui_context;
HMODULE host;
extension_function_table table;

void* imgui_alloc(size_t size, void*) { return host_malloc(size); }
void imgui_free(void* block, void*) { host_free(block); }

const char* name_of(const extension_agent* side)
{
    return side && side->name && side->name[0] ? side->name : "?";
}

void on_event(bool local, combat_event* ev, extension_agent* src, extension_agent* dst, char* skill)
{
    // Packages without an event tell of agents, not of combat.
    if (!ev || !state) return;
    EnterCriticalSection(&state->lock);
    if (local) ++state->local_events;
    else ++state->area_events;
    // A hit: an ordinary event with a direct amount and no buff.
    if (!local && ev->statechange == 0 && !ev->buff && ev->value) {
        ++state->hits;
        snprintf(state->last_hit, sizeof state->last_hit, "%s hit %s for %d (%s)", name_of(src), name_of(dst),
                 ev->value < 0 ? -ev->value : ev->value, skill && skill[0] ? skill : "?");
    }
    LeaveCriticalSection(&state->lock);
}

void area_event(combat_event* ev, extension_agent* src, extension_agent* dst, char* skill, uint64_t, uint64_t)
{
    on_event(false, ev, src, dst, skill);
}

void local_event(combat_event* ev, extension_agent* src, extension_agent* dst, char* skill, uint64_t, uint64_t)
{
    on_event(true, ev, src, dst, skill);
}

void frame_ui(uint32_t, uint32_t)
{
    if (!state) return;
    EnterCriticalSection(&state->lock);
    uint64_t area = state->area_events, local = state->local_events, hits = state->hits;
    char last[sizeof state->last_hit];
    memcpy(last, state->last_hit, sizeof last);
    LeaveCriticalSection(&state->lock);
    ImGui::SetCurrentContext(imgui_context);
    ImGui::SetNextWindowPos(ImVec2(20, 640), ImGuiCond_FirstUseEver);
    ImGui::Begin("Sample extension", NULL, ImGuiWindowFlags_AlwaysAutoResize);
    ImGui::Text("area events: %llu", (unsigned long long)area);
    ImGui::Text("local events: %llu", (unsigned long long)local);
    ImGui::Text("hits: %llu", (unsigned long long)hits);
    ImGui::Text("last hit: %s", last[0] ? last : "none yet");
    ImGui::End();
}

extension_function_table* init(HMODULE, uint64_t*, uint32_t*, uint32_t)
{
    state = (sample_state*)host_malloc(sizeof(sample_state));
    if (!state) return NULL;
    memset(state, 0, sizeof *state);
    InitializeCriticalSection(&state->lock);
    ImGui::SetCurrentContext(imgui_context);
    ImGui::SetAllocatorFunctions(imgui_alloc, imgui_free, NULL);
    table.size = sizeof table;
    table.signature = sample_signature;
    table.imgui_version = ZEQFAL_IMGUI_VERSION;
    table.name = "sample";
    table.build = "1.0";
    table.cb_area_event = area_event;
    table.cb_local_event = local_event;
    table.cb_frame_ui = frame_ui;
    return &table;
}

void release()
{
    if (!state) return;
    typedef void (*log_fn)(const char*);
    log_fn log = (log_fn)(void*)GetProcAddress(host, "e3");
    if (log) {
        char line[320];
        snprintf(line, sizeof line, "sample: %llu area events, %llu local events, %llu hits, last hit: %s",
                 (unsigned long long)state->area_events, (unsigned long long)state->local_events,
                 (unsigned long long)state->hits, state->last_hit[0] ? state->last_hit : "none");
        log(line);
    }
    DeleteCriticalSection(&state->lock);
    host_free(state);
    state = NULL;
}

}  // namespace

SAMPLE_EXPORT void* get_init_addr(const char*, void* context, void*, HMODULE host_module, void* (*alloc)(size_t),
                                  void (*free_fn)(void*), uint32_t api)
{
    if (api != ZEQFAL_EXT_API_VERSION) return NULL;
    imgui_context = (ImGuiContext*)context;
    host = host_module;
    host_malloc = alloc;
    host_free = free_fn;
    return (void*)init;
}

SAMPLE_EXPORT void* get_release_addr(const char*, void*, void*, HMODULE, void* (*)(size_t), void (*)(void*), uint32_t)
{
    return (void*)release;
}
