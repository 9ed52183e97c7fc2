// The stand-in game client. It creates its window ("ArenaNet_Gr_Window_Class")
// and its Direct3D 11 device through the d3d11.dll beside it, presents every
// frame on a render thread and runs a per-frame function on a game thread, as
// the client does. A scenario name picks what it does; it exits with a code.
//
//   standin.exe [--scenario demo] [--frames N] [--shot FRAME PATH]
//   standin.exe --scenario calls --calls D3D11CreateDevice,CreateDXGIFactory1
//   standin.exe --scenario race
//   standin.exe --scenario calls --load other.dll --calls D3D11CreateDevice
//   standin.exe --scenario calls --calls D3D11CreateDevice [--marker HEX16] [--patch-code]
//               [--second other.dll] [--drop ENTRY] --report
//   standin.exe [--no-game-context] [--shot-after-load NAME PATH] [--frames N]
//   standin.exe --fight [--frames N] [--shot FRAME|fight PATH]   (the demo with a scripted fight)
//   standin.exe --soak MINUTES   (the fight again and again, with the module's figures after each)
//   standin.exe --fights N       (the fight N times over, the script's truth and those figures after each)
//   standin.exe --shots FOLDER SCRIPT   (the fight, then shots of the windows a script brings up)
#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>
#include <d3dcompiler.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include "png.h"
#include "tests/standin/game_actions.h"
#include "tests/standin/tour.h"
#include "fight.h"
#include "shots.h"
#include "tests/world/world.h"   // the layouts of the game objects the module reads
#include "base/msglog.h"
#include "combat/agent.h"
#include "combat/context.h"

// The last bytes of the image must be mapped and zero: the module writes its
// marker and a pointer table there. The build links this section last.
__attribute__((section(".zqtail"), used)) static uint8_t standin_tail[8192];

struct standin_options {
    const wchar_t* scenario = L"demo";
    int frames = 90;
    int shot_frame = -1;
    const wchar_t* shot_path = NULL;
    const wchar_t* calls = NULL;
    const wchar_t* load = NULL;
};

static standin_options opt;
static HMODULE d3d_module;
static HWND window;
static IDXGISwapChain* swap_chain;
static ID3D11Device* device;
static ID3D11DeviceContext* context;
static volatile LONG stop_flag;
static volatile LONG frames_done;
static volatile LONG game_frames;
static int exit_code;

void out(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
}

static LONG WINAPI unhandled(EXCEPTION_POINTERS* ep) {
    out("exception 0x%08lX flags %lu\n", (unsigned long)ep->ExceptionRecord->ExceptionCode,
        (unsigned long)ep->ExceptionRecord->ExceptionFlags);
    ExitProcess(ep->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

static bool image_tail_is_zero() {
    uint8_t* base = (uint8_t*)GetModuleHandleW(NULL);
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
    uint8_t* tail = base + nt->OptionalHeader.SizeOfImage - 100;
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQuery(tail, &mbi, sizeof mbi) || mbi.State != MEM_COMMIT) return false;
    if (mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)) return false;
    for (int i = 0; i < 100; i++)
        if (tail[i]) return false;
    (void)standin_tail;
    return true;
}

static HMODULE graphics_module() {
    if (!d3d_module) d3d_module = LoadLibraryW(opt.load ? opt.load : L"d3d11.dll");
    return d3d_module;
}

// Calls one export by name with arguments that the real function accepts.
static HRESULT call_export(const char* name) {
    HMODULE m = graphics_module();
    FARPROC f = m ? GetProcAddress(m, name) : NULL;
    if (!f) return (HRESULT)0xDEAD0001;
    void* obj = NULL;
    if (!strcmp(name, "D3D11CreateDevice")) {
        ID3D11Device* dev = NULL;
        ID3D11DeviceContext* ctx = NULL;
        D3D_FEATURE_LEVEL level;
        HRESULT hr = ((PFN_D3D11_CREATE_DEVICE)(void*)f)(NULL, D3D_DRIVER_TYPE_HARDWARE, NULL, 0, NULL, 0,
                                                          D3D11_SDK_VERSION, &dev, &level, &ctx);
        if (ctx) ctx->Release();
        if (dev) dev->Release();
        return hr;
    }
    if (!strcmp(name, "CreateDXGIFactory1") || !strcmp(name, "CreateDXGIFactory")) {
        HRESULT hr = ((HRESULT(WINAPI*)(REFIID, void**))(void*)f)(
            name[17] == '1' ? __uuidof(IDXGIFactory1) : __uuidof(IDXGIFactory), &obj);
        if (SUCCEEDED(hr) && obj && ((uintptr_t)obj & 7) == 0) ((IUnknown*)obj)->Release();
        return hr;
    }
    if (!strcmp(name, "CreateDXGIFactory2")) {
        HRESULT hr = ((HRESULT(WINAPI*)(UINT, REFIID, void**))(void*)f)(0, __uuidof(IDXGIFactory1), &obj);
        if (SUCCEEDED(hr) && obj && ((uintptr_t)obj & 7) == 0) ((IUnknown*)obj)->Release();
        return hr;
    }
    // Anything else: no arguments (the chained fixture ignores them).
    return ((HRESULT(WINAPI*)())(void*)f)();
}

static void run_calls(const wchar_t* list) {
    char names[2048];
    WideCharToMultiByte(CP_UTF8, 0, list, -1, names, sizeof names, NULL, NULL);
    for (char* name = strtok(names, ","); name; name = strtok(NULL, ",")) {
        HRESULT hr = call_export(name);
        out("call %s 0x%08lX\n", name, (unsigned long)hr);
    }
}

// Dismisses the module's message box, reporting its text first.
static DWORD WINAPI box_watcher(void*) {
    for (int i = 0; i < 3000; i++) {
        HWND box = NULL;
        while ((box = FindWindowExW(NULL, box, L"#32770", NULL))) {
            DWORD pid = 0;
            GetWindowThreadProcessId(box, &pid);
            if (pid != GetCurrentProcessId()) continue;
            // The text control is 0xFFFF on Windows; find it by class where that differs.
            // The box may still be filling in its controls when it is first seen.
            wchar_t text[512] = {};
            for (int tries = 0; tries < 200 && !text[0]; tries++) {
                GetDlgItemTextW(box, 0xFFFF, text, 511);
                for (HWND c = GetWindow(box, GW_CHILD); c && !text[0]; c = GetWindow(c, GW_HWNDNEXT)) {
                    wchar_t cls[32] = {};
                    GetClassNameW(c, cls, 31);
                    if (!_wcsicmp(cls, L"Static")) GetWindowTextW(c, text, 511);
                }
                if (!text[0]) Sleep(10);
            }
            char utf8[1024];
            WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
            out("box: %s\n", utf8);
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            return 0;
        }
        Sleep(10);
    }
    return 0;
}

static volatile LONG race_gate;
static DWORD WINAPI race_thread(void*) {
    InterlockedIncrement(&race_gate);
    while (race_gate < 2) YieldProcessor();
    HRESULT hr = call_export("D3D11CreateDevice");
    out("race 0x%08lX\n", (unsigned long)hr);
    return 0;
}

// --- start-up scenarios: the client marker, the code check, a second copy of
// the module, and what start-up left in the image tail ---

static const wchar_t* startup_marker;   // 16 hex digits written over the marker before loading
static bool startup_patch_code;
static const wchar_t* startup_second;   // another copy of the module, started after the first
static bool startup_report_wanted;
static int startup_drop = -1;            // pattern entry whose site is spoilt before loading

// The pattern sites of game_code.S.
extern "C" uint8_t* standin_hook_sites[38];
extern "C" uint8_t* standin_match_sites[71];
extern "C" uint8_t* standin_write_target;
extern "C" volatile LONG standin_level_calls;

static bool startup_option(int argc, wchar_t** argv, int* i) {
    if (!wcscmp(argv[*i], L"--marker") && *i + 1 < argc) startup_marker = argv[++*i];
    else if (!wcscmp(argv[*i], L"--patch-code")) startup_patch_code = true;
    else if (!wcscmp(argv[*i], L"--second") && *i + 1 < argc) startup_second = argv[++*i];
    else if (!wcscmp(argv[*i], L"--report")) startup_report_wanted = true;
    else if (!wcscmp(argv[*i], L"--drop") && *i + 1 < argc) startup_drop = _wtoi(argv[++*i]);
    else return false;
    return true;
}

uint8_t* image_end() {
    uint8_t* base = (uint8_t*)GetModuleHandleW(NULL);
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
    return base + nt->OptionalHeader.SizeOfImage;
}

// Never called: its first byte is changed so that the code in memory differs from the file.
extern "C" __attribute__((noinline, used)) int standin_spare_code() { return 7; }

static void startup_presets() {
    DWORD old;
    if (startup_marker) {
        uint8_t* marker = image_end() - 17;
        VirtualProtect(marker, 8, PAGE_READWRITE, &old);
        for (int k = 0; k < 8 && startup_marker[2 * k] && startup_marker[2 * k + 1]; k++) {
            wchar_t hex[3] = {startup_marker[2 * k], startup_marker[2 * k + 1], 0};
            marker[k] = (uint8_t)wcstoul(hex, NULL, 16);
        }
        VirtualProtect(marker, 8, old, &old);
    }
    if (startup_drop >= 0 && startup_drop < 71) {
        // The sites the stand-in's threads run are spelt differently, with code
        // that does the same; any other site just gets a wrong first byte.
        struct respelt {
            int entry;
            uint8_t length;
            uint8_t bytes[12];
        };
        static const respelt running[] = {
            {0, 6, {0x41, 0x8B, 0xD4, 0x44, 0x8B, 0xC6}},   // the two moves swapped
            {27, 6, {0x83, 0x7E, 0x74, 0x0D, 0x66, 0x90}},  // cmp dword [rsi + 0x74], 13; nop
            {28, 12, {0x48, 0x89, 0x44, 0x24, 0x20, 0x48, 0x8D, 0x8E, 0x98, 0x00, 0x00, 0x00}},  // swapped
        };
        uint8_t* site = standin_match_sites[startup_drop];
        VirtualProtect(site, 12, PAGE_EXECUTE_READWRITE, &old);
        site[0] ^= 0xFF;
        for (const respelt& r : running)
            if (r.entry == startup_drop) memcpy(site, r.bytes, r.length);
        VirtualProtect(site, 12, old, &old);
        FlushInstructionCache(GetCurrentProcess(), site, 12);
    }
    if (startup_patch_code) {
        uint8_t* code = (uint8_t*)(void*)standin_spare_code;
        VirtualProtect(code, 1, PAGE_EXECUTE_READWRITE, &old);
        code[0] ^= 0xFF;
        VirtualProtect(code, 1, old, &old);
        FlushInstructionCache(GetCurrentProcess(), code, 1);
    }
}

static void print_module(const char* what, HMODULE m) {
    uint8_t* base = (uint8_t*)m;
    IMAGE_NT_HEADERS* nt = m ? (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew) : NULL;
    out("%s 0x%llX-0x%llX\n", what, (unsigned long long)(uintptr_t)base,
        (unsigned long long)(uintptr_t)(nt ? base + nt->OptionalHeader.SizeOfImage : base));
}

static void startup_after_calls() {
    if (startup_second) {
        HMODULE second = LoadLibraryW(startup_second);
        FARPROC f = second ? GetProcAddress(second, "CreateDXGIFactory") : NULL;
        void* factory = NULL;
        HRESULT hr = f ? ((HRESULT(WINAPI*)(REFIID, void**))(void*)f)(__uuidof(IDXGIFactory), &factory)
                       : (HRESULT)0xDEAD0001;
        if (SUCCEEDED(hr) && factory) ((IUnknown*)factory)->Release();
        out("second CreateDXGIFactory 0x%08lX\n", (unsigned long)hr);
        print_module("second", second);
    }
    if (!startup_report_wanted) return;
    print_module("image", GetModuleHandleW(NULL));
    print_module("module", d3d_module);
    uint8_t* end = image_end();
    out("marker");
    for (int k = 0; k < 8; k++) out(" %02X", end[-17 + k]);
    out("\n");
    uint64_t table[6];
    memcpy(table, end - 100, sizeof table);
    out("table");
    for (int k = 0; k < 6; k++) out(" 0x%llX", (unsigned long long)table[k]);
    out("\n");
    out("heap 0x%llX\n", (unsigned long long)(uintptr_t)GetProcessHeap());
    // Hook entries whose site now jumps away, the bytes of the one write, the level function's calls.
    out("hooks");
    for (int k = 0; k < 38; k++)
        if (standin_hook_sites[k][0] == 0xE9) out(" %d", k);
    out("\nwrite");
    for (int k = 0; k < 8; k++) out(" %02X", standin_write_target[k]);
    out("\nlevel calls %ld\n", (long)standin_level_calls);
    // Executable private blocks of 64 KiB within 2 GiB of the image, filled with 0xCC
    // after the trampolines: the module's trampoline area.
    uint8_t* base = (uint8_t*)GetModuleHandleW(NULL);
    uint8_t* p = base > (uint8_t*)0x80000000 ? base - 0x80000000 : (uint8_t*)0x10000;
    MEMORY_BASIC_INFORMATION mbi;
    while (p < end + 0x80000000 && VirtualQuery(p, &mbi, sizeof mbi)) {
        uint8_t* next = (uint8_t*)mbi.BaseAddress + mbi.RegionSize;
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE && mbi.AllocationProtect == PAGE_EXECUTE_READWRITE &&
            mbi.RegionSize == 0x10000) {
            const uint8_t* q = (const uint8_t*)mbi.BaseAddress;
            // Trampolines first, then the 0xCC fill up to where it stops.
            int used = 32768;
            while (used > 0 && q[used - 1] == 0xCC) used--;
            int filled = used < 32768 ? 32768 : 0;
            out("trampoline 0x%llX filled %d used %d\n", (unsigned long long)(uintptr_t)q, filled, used);
        }
        if (next <= p) break;
        p = next;
    }
}

// --- end of start-up scenarios ---

// --- the game's context and content, its frame and the game thread ---

// What the module's first game frame asks the game for: the context, its content
// manager and the entry of the content check (kind 311, id 9, value 4). Every other
// lookup finds nothing, so the module's id probes end at their first misses.
static world_content_manager game_content_manager;
static world_game_context game_context_object;
static world_check_entry game_check_entry;
static bool game_context_withheld;   // --no-game-context: the game never gets past loading
constexpr uint32_t game_check_kind = 311, game_check_id = 9;
constexpr uint16_t game_check_passes = 4;

extern "C" {
// Returned by the game-context function of game_code.S.
world_game_context* standin_game_context_ptr;

// Both content lookups of game_code.S end here: (content manager + 8, kind, id).
uint64_t fight_content(uint32_t kind, uint32_t id);
uint64_t standin_content_lookup(uint64_t manager8, uint32_t kind, uint32_t id) {
    if (manager8 != (uint64_t)(uintptr_t)&game_content_manager + 8) return 0;
    if (kind == game_check_kind && id == game_check_id) return (uint64_t)(uintptr_t)&game_check_entry;
    return fight_content(kind, id);
}
}

static void game_objects_init() {
    game_context_object.content_manager = (uint64_t)(uintptr_t)&game_content_manager;
    game_check_entry.value = tour_content_check(game_check_passes);
    if (!game_context_withheld) standin_game_context_ptr = &game_context_object;
}

// The game's frame record as its frame code in game_code.S reads it.
typedef void (*standin_frame_work_fn)(void* part, uint64_t, uint64_t, uint64_t, uint64_t frame);
struct standin_frame_state {
    uint8_t _p0[0x70];
    volatile LONG begun;              // 0x70 frames begun
    uint32_t state;                   // 0x74 13 skips the frame's work
    uint8_t _p1[0x88 - 0x78];
    standin_frame_work_fn work;       // 0x88 what the per-frame function calls
    uint64_t frame;                   // 0x90 frame number, its fifth argument
    uint8_t part[16];                 // 0x98 its first argument
};
static_assert(offsetof(standin_frame_state, begun) == 0x70);
static_assert(offsetof(standin_frame_state, state) == 0x74);
static_assert(offsetof(standin_frame_state, work) == 0x88);
static_assert(offsetof(standin_frame_state, frame) == 0x90);
static_assert(offsetof(standin_frame_state, part) == 0x98);

extern "C" void standin_frame_begin(standin_frame_state* game);
extern "C" void standin_game_frame(standin_frame_state* game);
extern "C" HRESULT standin_present_path(IDXGISwapChain* chain, UINT sync, UINT flags);

static void game_frame_work(void*, uint64_t, uint64_t, uint64_t, uint64_t) { InterlockedIncrement(&game_frames); }

// --- fight scenario (fight.cpp): the world answers the game functions while it runs ---

extern "C" {

// The world answers while a script plays the game.
static bool world_live() { return fight_wanted || tour_wanted; }
uint64_t standin_agent_by_id(uint64_t id) { return world_live() ? world_agent_by_id(id) : 0; }
uint64_t standin_member_table(uint64_t player) { return world_live() && player ? world_member_table(player) : 0; }
uint64_t standin_member_in_squad(uint64_t member) { return world_live() && member ? world_member_in_squad(member) : 0; }
uint64_t standin_squad() { return world_live() ? world_squad_fn() : 0; }
uint64_t standin_account_name(uint64_t account) { return world_live() && account ? world_account_name(account) : 0; }

}

uint64_t fight_content(uint32_t kind, uint32_t id) {
    if (!world_live() || !g_world.game_context) return 0;
    uint64_t world_manager = ((world_game_context*)(uintptr_t)g_world.game_context)->content_manager;
    return world_content_get(world_manager + 8, kind, id);
}

void standin_links_check_once(const uint8_t* pointer_table);   // links_check.cpp

static DWORD WINAPI game_thread(void*) {
    static standin_frame_state game;
    game.work = game_frame_work;
    while (!stop_flag) {
        standin_frame_begin(&game);
        standin_game_frame(&game);
        if (world_live()) ga_game_frame();
        if (tour_wanted && tour_frame()) stop_flag = 1;
        standin_links_check_once(image_end() - 100);
        fight_frame();
        shots_frame();
        game.frame++;
        Sleep(16);
    }
    return 0;
}

// --- overlay scenarios: shots of what is presented, the module's frame state ---

// Shots are taken inside Present, after whatever hooked the present path drew:
// --shot at a frame number; --shot-after-load 30 frames after the named module was
// loaded into the process, and the run then ends.
static const wchar_t* overlay_wait_module;
static const wchar_t* overlay_shot_path;
static int overlay_countdown = -1;
static volatile LONG overlay_shot_done;
static volatile LONG render_frame;   // the frame the render thread is presenting
static HRESULT(STDMETHODCALLTYPE* overlay_real_present)(IDXGISwapChain*, UINT, UINT);
static void* overlay_present_entry;  // entry 8 of the swap chain's table once the stand-in set it up
static bool save_back_buffer(const wchar_t* path);

static bool overlay_option(int argc, wchar_t** argv, int* i) {
    if (!wcscmp(argv[*i], L"--no-game-context")) game_context_withheld = true;
    else if (!wcscmp(argv[*i], L"--fight")) fight_wanted = true;
    else if (!wcscmp(argv[*i], L"--soak") && *i + 1 < argc) {
        fight_wanted = true;
        fight_soak_minutes = _wtoi(argv[++*i]);
    } else if (!wcscmp(argv[*i], L"--fights") && *i + 1 < argc) {
        fight_wanted = true;
        fight_repeats = _wtoi(argv[++*i]);
    }
    else if (!wcscmp(argv[*i], L"--shot-after-load") && *i + 2 < argc) {
        overlay_wait_module = argv[++*i];
        overlay_shot_path = argv[++*i];
    } else return false;
    return true;
}

static HRESULT STDMETHODCALLTYPE overlay_shot_present(IDXGISwapChain* chain, UINT sync, UINT flags) {
    // "--shot fight PATH": when the fight has the picture it wants shown.
    if (opt.shot_path && (render_frame == opt.shot_frame || (opt.shot_frame == -2 && fight_shot_due))) {
        fight_shot_due = 0;
        bool ok = save_back_buffer(opt.shot_path);
        out("shot %d %s\n", opt.shot_frame, ok ? "saved" : "failed");
        if (!ok) exit_code = 4;
    }
    if (overlay_countdown == 0 && !overlay_shot_done) {
        bool ok = save_back_buffer(overlay_shot_path);
        out("presented shot %s\n", ok ? "saved" : "failed");
        if (!ok) exit_code = 4;
        overlay_shot_done = 1;
    }
    shots_present(save_back_buffer);
    return overlay_real_present(chain, sync, flags);
}

// Right after the device exists: before the module's own hook of the same entry.
static void overlay_after_device() {
    void** entry = &(*(void***)swap_chain)[8];
    if (overlay_shot_path || opt.shot_path || shots_folder) {
        DWORD old;
        VirtualProtect(entry, sizeof *entry, PAGE_READWRITE, &old);
        overlay_real_present = (HRESULT(STDMETHODCALLTYPE*)(IDXGISwapChain*, UINT, UINT))*entry;
        *entry = (void*)overlay_shot_present;
        VirtualProtect(entry, sizeof *entry, old, &old);
    }
    overlay_present_entry = *entry;
}

// At the end of the run: the route the module's overlay took. Its pointer table
// names its main state first; a table hook would have replaced entry 8.
static void overlay_report() {
    main_state* module = NULL;
    memcpy(&module, image_end() - 100, sizeof module);
    if (module)
        out("module game_frames %u first_frame_done %u frame_count %llu table_hook_live %u\n",
            (unsigned)module->game_frames, (unsigned)module->first_frame_done,
            (unsigned long long)module->frame_count, (unsigned)module->table_hook_live);
    out("present entry %s\n", (*(void***)swap_chain)[8] == overlay_present_entry ? "kept" : "replaced");
}

// Once per frame on the render thread; true when the run should end.
static bool overlay_frame_step() {
    if (!overlay_shot_path) return false;
    if (overlay_countdown < 0 && GetModuleHandleW(overlay_wait_module)) overlay_countdown = 30;
    else if (overlay_countdown > 0) overlay_countdown--;
    return overlay_shot_done != 0;
}

// --- end of overlay scenarios ---

// --- rendering ---

static const char shader_src[] =
    "struct v { float4 pos : SV_Position; float4 col : COLOR; };\n"
    "v vs(float2 p : POSITION, float4 c : COLOR) {\n"
    "  v o;\n"
    "  o.pos = float4(p.x, p.y, 0.0, 1.0);\n"
    "  o.col = c;\n"
    "  return o;\n"
    "}\n"
    "float4 ps(v i) : SV_Target { return i.col; }\n";

struct standin_vertex {
    float x, y;
    float r, g, b, a;
};
static const standin_vertex triangle[3] = {
    {0.0f, 0.7f, 1.0f, 0.3f, 0.2f, 1.0f},
    {0.65f, -0.55f, 0.2f, 1.0f, 0.3f, 1.0f},
    {-0.65f, -0.55f, 0.2f, 0.4f, 1.0f, 1.0f},
};
static ID3D11InputLayout* layout;
static ID3D11Buffer* vertices;

static ID3D11VertexShader* vs;
static ID3D11PixelShader* ps;

static ID3DBlob* compile(const char* entry, const char* target) {
    ID3DBlob* code = NULL;
    ID3DBlob* errors = NULL;
    HRESULT hr = D3DCompile(shader_src, sizeof shader_src - 1, NULL, NULL, NULL, entry, target, 0, 0, &code, &errors);
    if (FAILED(hr)) {
        out("shader %s 0x%08lX %s\n", entry, (unsigned long)hr,
            errors ? (const char*)errors->GetBufferPointer() : "");
    }
    if (errors) errors->Release();
    return SUCCEEDED(hr) ? code : NULL;
}

static void make_shaders() {
    if (ID3DBlob* code = compile("vs", "vs_4_0")) {
        device->CreateVertexShader(code->GetBufferPointer(), code->GetBufferSize(), NULL, &vs);
        D3D11_INPUT_ELEMENT_DESC elements[2] = {
            {"POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D11_INPUT_PER_VERTEX_DATA, 0},
            {"COLOR", 0, DXGI_FORMAT_R32G32B32A32_FLOAT, 0, 8, D3D11_INPUT_PER_VERTEX_DATA, 0},
        };
        device->CreateInputLayout(elements, 2, code->GetBufferPointer(), code->GetBufferSize(), &layout);
        code->Release();
    }
    D3D11_BUFFER_DESC bd = {sizeof triangle, D3D11_USAGE_IMMUTABLE, D3D11_BIND_VERTEX_BUFFER, 0, 0, 0};
    D3D11_SUBRESOURCE_DATA init = {triangle, 0, 0};
    device->CreateBuffer(&bd, &init, &vertices);
    if (ID3DBlob* code = compile("ps", "ps_4_0")) {
        device->CreatePixelShader(code->GetBufferPointer(), code->GetBufferSize(), NULL, &ps);
        code->Release();
    }
}

static bool save_back_buffer(const wchar_t* path) {
    ID3D11Texture2D* back = NULL;
    if (FAILED(swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void**)&back))) return false;
    D3D11_TEXTURE2D_DESC desc;
    back->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    ID3D11Texture2D* staging = NULL;
    bool ok = false;
    if (SUCCEEDED(device->CreateTexture2D(&desc, NULL, &staging))) {
        context->CopyResource(staging, back);
        D3D11_MAPPED_SUBRESOURCE map;
        if (SUCCEEDED(context->Map(staging, 0, D3D11_MAP_READ, 0, &map))) {
            ok = png_write_rgba(path, (const uint8_t*)map.pData, desc.Width, desc.Height, map.RowPitch);
            context->Unmap(staging, 0);
        }
        staging->Release();
    }
    back->Release();
    return ok;
}

static DWORD WINAPI render_thread(void*) {
    ID3D11Texture2D* back = NULL;
    ID3D11RenderTargetView* rtv = NULL;
    if (SUCCEEDED(swap_chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void**)&back))) {
        device->CreateRenderTargetView(back, NULL, &rtv);
        back->Release();
    }
    make_shaders();
    RECT rc;
    GetClientRect(window, &rc);
    D3D11_VIEWPORT vp = {0, 0, (float)(rc.right - rc.left), (float)(rc.bottom - rc.top), 0, 1};
    for (int frame = 0;
         (frame < opt.frames || (fight_wanted && !fight_done) || shots_running() || tour_wanted) && !stop_flag;
         frame++) {
        if (overlay_frame_step()) break;
        if (tour_wanted) tour_render_frame(swap_chain, device, context, frame, &rtv);
        float t = (float)(frame % 120) / 120.0f;
        float clear[4] = {0.08f + 0.1f * t, 0.10f, 0.16f, 1.0f};
        context->OMSetRenderTargets(1, &rtv, NULL);
        context->RSSetViewports(1, &vp);
        context->ClearRenderTargetView(rtv, clear);
        if (vs && ps && layout && vertices) {
            UINT stride = sizeof(standin_vertex), offset = 0;
            context->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
            context->IASetInputLayout(layout);
            context->IASetVertexBuffers(0, 1, &vertices, &stride, &offset);
            context->VSSetShader(vs, NULL, 0);
            context->PSSetShader(ps, NULL, 0);
            context->Draw(3, 0);
        }
        render_frame = frame;
        standin_present_path(swap_chain, 0, 0);
        InterlockedIncrement(&frames_done);
        Sleep(1);
    }
    if (rtv) rtv->Release();
    PostMessageW(window, WM_CLOSE, 0, 0);
    return 0;
}

static bool window_proc_replaced;

static LRESULT CALLBACK window_proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_DESTROY) {
        window_proc_replaced = GetWindowLongPtrW(h, GWLP_WNDPROC) != (LONG_PTR)window_proc;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, msg, w, l);
}

static int run_demo() {
    WNDCLASSEXW wc = {sizeof wc};
    wc.lpfnWndProc = window_proc;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.hCursor = LoadCursor(NULL, IDC_ARROW);
    wc.lpszClassName = L"ArenaNet_Gr_Window_Class";
    RegisterClassExW(&wc);
    window = CreateWindowExW(0, wc.lpszClassName, L"Guild Wars 2", WS_OVERLAPPEDWINDOW, 0, 0, 1280, 800,
                             NULL, NULL, wc.hInstance, NULL);
    ShowWindow(window, SW_SHOW);

    HMODULE m = graphics_module();
    PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN create =
        m ? (PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN)(void*)GetProcAddress(m, "D3D11CreateDeviceAndSwapChain") : NULL;
    if (!create) {
        out("standin: no D3D11CreateDeviceAndSwapChain\n");
        return 5;
    }
    DXGI_SWAP_CHAIN_DESC sd = {};
    RECT rc;
    GetClientRect(window, &rc);
    sd.BufferCount = 2;
    sd.BufferDesc.Width = rc.right - rc.left;
    sd.BufferDesc.Height = rc.bottom - rc.top;
    sd.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    sd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    sd.OutputWindow = window;
    sd.SampleDesc.Count = 1;
    sd.Windowed = TRUE;
    sd.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    D3D_FEATURE_LEVEL level;
    HRESULT hr = create(NULL, D3D_DRIVER_TYPE_HARDWARE, NULL, 0, NULL, 0, D3D11_SDK_VERSION, &sd, &swap_chain,
                        &device, &level, &context);
    out("device 0x%08lX level 0x%X\n", (unsigned long)hr, (unsigned)level);
    if (FAILED(hr)) return 6;
    overlay_after_device();

    HANDLE game = CreateThread(NULL, 0, game_thread, NULL, 0, NULL);
    HANDLE render = CreateThread(NULL, 0, render_thread, NULL, 0, NULL);
    MSG msg;
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    stop_flag = 1;
    WaitForSingleObject(render, 10000);
    WaitForSingleObject(game, 10000);
    if (world_live()) ga_game_exit();
    if (tour_wanted) tour_end();
    out("frames %ld game_frames %ld\n", frames_done, game_frames);
    out("window procedure %s\n", window_proc_replaced ? "replaced" : "own");
    overlay_report();
    fight_report();
    context->ClearState();
    context->Release();
    device->Release();
    swap_chain->Release();
    return exit_code;
}

int wmain(int argc, wchar_t** argv) {
    SetUnhandledExceptionFilter(unhandled);
    for (int i = 1; i < argc; i++) {
        if (!wcscmp(argv[i], L"--scenario") && i + 1 < argc) opt.scenario = argv[++i];
        else if (!wcscmp(argv[i], L"--frames") && i + 1 < argc) opt.frames = _wtoi(argv[++i]);
        else if (!wcscmp(argv[i], L"--shot") && i + 2 < argc) {
            opt.shot_frame = wcscmp(argv[++i], L"fight") ? _wtoi(argv[i]) : -2;
            opt.shot_path = argv[++i];
        } else if (!wcscmp(argv[i], L"--calls") && i + 1 < argc) opt.calls = argv[++i];
        else if (!wcscmp(argv[i], L"--load") && i + 1 < argc) opt.load = argv[++i];
        else if (startup_option(argc, argv, &i)) {
        } else if (overlay_option(argc, argv, &i)) {
        } else if (tour_option(argc, argv, &i)) {
        } else if (shots_option(argc, argv, &i)) {
        } else {
            out("standin: unknown argument %ls\n", argv[i]);
            return 2;
        }
    }
    if (!image_tail_is_zero()) {
        out("standin: the last 100 bytes of the image are not mapped and zero\n");
        return 3;
    }
    startup_presets();
    game_objects_init();
    world_reset();   // before the module's threads can ask the world anything
    ga_game_content();
    tour_settings();
    if (fight_wanted) fight_settings();
    shots_settings();
    if (!wcscmp(opt.scenario, L"demo")) return run_demo();
    if (!wcscmp(opt.scenario, L"calls")) {
        CloseHandle(CreateThread(NULL, 0, box_watcher, NULL, 0, NULL));
        run_calls(opt.calls ? opt.calls : L"");
        startup_after_calls();
        return 0;
    }
    if (!wcscmp(opt.scenario, L"sites")) {
        tour_print_sites();
        return 0;
    }
    if (!wcscmp(opt.scenario, L"raise")) {
        RaiseException(0xC0000002, EXCEPTION_NONCONTINUABLE, 0, NULL);
        return 0;
    }
    if (!wcscmp(opt.scenario, L"race")) {
        HANDLE t[2] = {CreateThread(NULL, 0, race_thread, NULL, 0, NULL),
                       CreateThread(NULL, 0, race_thread, NULL, 0, NULL)};
        WaitForMultipleObjects(2, t, TRUE, 30000);
        return 0;
    }
    out("standin: unknown scenario %ls\n", opt.scenario);
    return 2;
}
