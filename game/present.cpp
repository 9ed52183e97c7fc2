/*
 * Runs the overlay from the game's present calls and the game-data work from its frame hook, with
 * g_main as the state shared with the installer thread. The installer waits for the game-side
 * route; if frame_count is still zero, it reads the swap chain function table from a temporary
 * device and patches Present. Both present routes store the swap chain in g_main before calling
 * overlay_on_present. hook_on_frame repeats the set-up until first_frame_done is set, and
 * per-frame work starts on the following frame.
 */
#include "game/present.h"

#include <d3d11.h>
#include <mmsystem.h>
#include <string.h>
#include <wchar.h>

#include "base/heap.h"
#include "base/log.h"
#include "base/msglog.h"
#include "base/sys.h"
#include "combat/agent_fields.h"
#include "combat/context.h"
#include "combat/skills.h"
#include "combat/worker.h"
#include "ext/host.h"
#include "game/firstframe.h"
#include "game/gcall.h"
#include "game/gmem.h"
#include "game/hook.h"
#include "game/msg.h"
#include "game/namereq.h"
#include "game/pattern.h"
#include "host/main_state.h"
#include "host/proxy.h"
#include "ui/area_stats.h"
#include "ui/overlay.h"
#include "ui/panel.h"

uint32_t present_wait_step_ms = 1000;

namespace {

constexpr uint32_t content_check_id = 9;
constexpr uint32_t content_check_kind = 311;
constexpr uint16_t content_check_expected = 4;
constexpr uint32_t class_name_chars = 128;

typedef HRESULT(STDMETHODCALLTYPE* present_fn)(IDXGISwapChain*, UINT, UINT);
typedef HRESULT(STDMETHODCALLTYPE* resize_fn)(IDXGISwapChain*, UINT, UINT, UINT, DXGI_FORMAT, UINT);

// A hook that is not placed makes this false at once, so the installer does not wait for a route
// that cannot run.
bool game_route_pending(main_state* s) {
    return s->present_hook_placed && s->frame_hook_placed && s->game_frames < present_game_frames_wait;
}

PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN find_create_function() {
    HMODULE loaded = d3d11_module;
    FARPROC f = loaded ? GetProcAddress(loaded, "D3D11CreateDeviceAndSwapChain") : NULL;
    if (f) return (PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN)(void*)f;
    log_printf("warning: loaded d3d11 (0x%llX) missing export D3D11CreateDeviceAndSwapChain, defaulting to system",
               (unsigned long long)(uintptr_t)loaded);
    wchar_t system[MAX_PATH] = {};
    wchar_t path[MAX_PATH + 16] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    // The full path selects the system copy instead of searching by name. The count stops one
    // short of the zeroed buffer's end, so the text stays terminated even when it fills the space.
    _snwprintf(path, MAX_PATH + 15, L"%ls\\d3d11.dll", system);
    HMODULE own = LoadLibraryW(path);
    if (!own) {
        log_printf("error: failed to load system d3d11, aborting");
        return NULL;
    }
    f = GetProcAddress(own, "D3D11CreateDeviceAndSwapChain");
    if (!f) {
        log_printf("error: loaded d3d11 (0x%llX) missing export D3D11CreateDeviceAndSwapChain, aborting",
                   (unsigned long long)(uintptr_t)own);
        return NULL;
    }
    return (PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN)(void*)f;
}

// A throw-away device and swap chain give the function table of the swap chain class.
bool take_swap_chain_table(main_state* s) {
    WNDCLASSEXA wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "dummy";
    RegisterClassExA(&wc);
    HWND window = CreateWindowExA(0, "dummy", "", WS_DISABLED, 0, 0, 0, 0, NULL, NULL, NULL, NULL);
    PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN create = find_create_function();
    if (!create) {
        if (window) DestroyWindow(window);
        UnregisterClassA("dummy", GetModuleHandleA(NULL));
        return false;
    }
    DXGI_SWAP_CHAIN_DESC desc = {};
    desc.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    desc.BufferCount = 1;
    desc.OutputWindow = window;
    desc.Windowed = (GetWindowLongA(window, GWL_STYLE) & WS_POPUP) ? FALSE : TRUE;
    desc.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    const D3D_FEATURE_LEVEL levels[2] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_11_1};
    IDXGISwapChain* chain = NULL;
    ID3D11Device* device = NULL;
    ID3D11DeviceContext* context = NULL;
    D3D_FEATURE_LEVEL level;
    HRESULT hr = create(NULL, D3D_DRIVER_TYPE_HARDWARE, NULL, D3D11_CREATE_DEVICE_SINGLETHREADED, levels, 2,
                        D3D11_SDK_VERSION, &desc, &chain, &device, &level, &context);
    if (FAILED(hr) || !chain) {
        log_printf("warning: failed to create swapchain: 0x%llX", (unsigned long long)(uint32_t)hr);
        if (context) context->Release();
        if (device) device->Release();
        if (window) DestroyWindow(window);
        UnregisterClassA("dummy", GetModuleHandleA(NULL));
        return false;
    }
    // A COM object starts with a pointer to its function table, which belongs to the class in the
    // loaded module, not to this object. The pointer therefore outlives the release below, and a
    // patched entry affects other swap chains of the same class.
    s->swap_chain_vtable = *(void***)chain;
    chain->Release();
    if (device) device->Release();
    if (context) context->Release();
    if (window) DestroyWindow(window);
    UnregisterClassA("dummy", GetModuleHandleA(NULL));
    return true;
}

// Both waits count in slept: up to 5 steps before the patch and 30 in total, so after a full first
// wait 25 remain. A frame drawn during the first wait brings the patch forward but does not cancel
// it.
void place_table_hook(main_state* s) {
    uint32_t slept = 0;
    while (!s->frame_count && slept < present_first_wait_steps) {
        clock_sleep(present_wait_step_ms);
        slept++;
    }
    // Set first: from now on the game-side present hook stands aside.
    s->table_hook_live = 1;
    void** entry = &s->swap_chain_vtable[overlay_present_slot];
    // Store the original before patching: the render thread can enter present_detour as soon as
    // the entry changes, and the detour calls through orig_present.
    s->orig_present = *entry;
    void* detour = (void*)present_detour;
    hook_patch_bytes(&detour, entry, sizeof detour);
    while (!s->frame_count) {
        // The entry tells two cases apart: if it still holds the detour, Present was not called;
        // any other value means the entry was overwritten after the patch.
        if (slept >= present_total_wait_steps) {
            log_printf(*entry == (void*)present_detour ? "warning: present never called, hook ok"
                                                       : "warning: present never called, hook was modified");
            break;
        }
        clock_sleep(present_wait_step_ms);
        slept++;
    }
    char name[class_name_chars + 1] = {};
    HWND window = sys_find_process_window(GetCurrentProcessId());
    if (window) GetClassNameA(window, name, class_name_chars);
    if (!strstr("ArenaNet_Gr_Window_Class", name)) log_printf("warning: unexpected window class '%s'", name);
}

// Without a context it leaves before the first step, so a retry repeats nothing. first_frame_done
// comes last because it opens the way to frame_work and is polled by the installer thread.
void first_frame_setup(main_state* s) {
    uint64_t context = gcall_game_context();
    if (!context) return;   // the next frame tries again
    areastats_columns_init(&g_combat);
    gmsg_handlers_install(&g_combat);
    uint64_t entry = gcall_content_probe(content_check_id, content_check_kind);
    if (gmem_content_check_value(entry) != content_check_expected) {
        s->content_mismatch = 1;
        log_printf("error: content mismatch");
        msglog_add(msglog_get(), msglog_channel_errors, "<c=#%s>error</c>: content mismatch", msglog_colour_red);
        s->events_suppressed = 1;
        g_combat.skills = (skill_record*)heap_alloc(sizeof(skill_record));
        g_combat.skill_count = 1;
    } else {
        skill_table_build(&g_combat);
        game_setup_steps(&g_combat);
    }
    worker_start_threads(s, context);
    game_setup_buff_lists(&g_combat, panel_registry_get());
    s->first_frame_done = 1;
}

void frame_work(main_state* s) {
    combat_end_check(&g_combat);
    if (game_namereq_get()->head) game_namereq_pump(game_namereq_get());
    // Spaces such frames at least 66 ms apart: with the last stamp at 1000 and the time now 1020,
    // elapsed is 20 and the sleep 46. The comparison keeps the unsigned subtraction from wrapping
    // after a longer gap. The stamp is taken again after the sleep, so the next gap starts there.
    if (panel_registry_get()->window_inactive && s->slowva) {
        uint32_t elapsed = timeGetTime() - (uint32_t)s->slowva_last;
        if (elapsed <= present_slowva_gap_ms) clock_sleep(present_slowva_gap_ms - elapsed);
        s->slowva_last = timeGetTime();
    }
    agent_record* self = combat_self_agent(&g_combat);
    uint64_t character = agent_game_character(self);
    ext_game_frame(self, (void*)(uintptr_t)character, (void*)(uintptr_t)gcall_character_player(character));
}

}  // namespace

void present_game_path_hook(register_block* registers) {
    main_state* s = &g_main;
    // With the table hook live, the same Present also reaches present_detour; drawing here too
    // would run the overlay twice for one frame.
    if (s->table_hook_live || !registers) return;
    s->swap_chain = (void*)registers->rcx;
    overlay_on_present(s);
}

HRESULT STDMETHODCALLTYPE present_detour(IDXGISwapChain* chain, UINT sync_interval, UINT flags) {
    main_state* s = &g_main;
    s->swap_chain = chain;
    overlay_on_present(s);
    return ((present_fn)s->orig_present)(chain, sync_interval, flags);
}

// ResizeBuffers fails while references to the back buffers are held, so the overlay is called
// before the original. orig_resize_buffers must be set before this detour is placed; the installer
// here patches Present alone.
HRESULT STDMETHODCALLTYPE present_resize_detour(IDXGISwapChain* chain, UINT buffer_count, UINT width, UINT height,
                                                DXGI_FORMAT format, UINT flags) {
    main_state* s = &g_main;
    s->swap_chain = chain;
    overlay_on_resize_buffers(s);
    return ((resize_fn)s->orig_resize_buffers)(chain, buffer_count, width, height, format, flags);
}

void hook_on_frame_begin(register_block*) { g_main.game_frames++; }

void hook_on_frame(register_block*) {
    main_state* s = &g_main;
    if (s->first_frame_done) frame_work(s);
    else first_frame_setup(s);
}

// A result of 0 does not prove that the route draws: it is also returned when a hook is missing or
// 30 game frames passed without an overlay frame.
uint32_t present_wait_game_route(main_state* s) {
    for (uint32_t step = 0; game_route_pending(s); ++step) {
        if (s->frame_count && s->first_frame_done) return 0;
        if (step >= present_route_wait_steps) {
            log_printf("warning: game-side present route drew no frame in 30 s (%u game frames), "
                       "hooking the swap chain's present",
                       s->game_frames);
            return 1;
        }
        clock_sleep(present_route_step_ms);
    }
    return 0;
}

DWORD WINAPI present_hook_install(void*) {
    main_state* s = &g_main;
    present_wait_game_route(s);
    // frame_count decides, not the wait's result, which covers each way the wait can end. Without
    // a table the thread ends before the extension scan.
    if (!s->frame_count) {
        if (!take_swap_chain_table(s)) return 0;
        place_table_hook(s);
    }
    ext_scan();
    return 0;
}
