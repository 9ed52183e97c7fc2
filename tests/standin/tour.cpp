// The tour: every game fact once, through the game actions.
#include "tests/standin/tour.h"
#include <windows.h>
#include <tlhelp32.h>
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include "host/main_state.h"
#include "tests/standin/fight.h"   // out, image_end
#include "tests/standin/game_actions.h"
#include "tests/world/world.h"

// Plays a scripted game session against the loaded module and prints what the module counted.
// tour_option stores the switches in file-level variables, and tour_settings turns them into the
// ini file and the world's answers, so both must run before the module starts. From then on
// tour_frame plays one step every fifth game frame, while tour_render_frame serves the swap chain
// requests from the render side. The two meet in render_frames, which keeps the tour from ending
// before the render side is through. tour_end prints the totals, except on a crash run, where
// crashed prints the hook counts and ends the process.
bool tour_wanted;

namespace {

// 0 means no crash was asked for; step 6 tests it.
int crash_kind;
constexpr int max_settings = 16;
const wchar_t* settings[max_settings];
int setting_count;
uint32_t build = 103000;   // the build whose crash handling the module leaves to the game
bool minimise;             // the game window goes to the task bar once the module runs
int content_check = -1;    // the content entry's value; -1: the one that passes
bool resize_wanted, second_chain_wanted, dismiss_boxes;
// Starts at 65534, so that number in the final report means step 3 stored nothing else here.
uint16_t text_word = 0xFFFF - 1;   // what the game's combat text showed after its filter
// Gaps between game frames once the window is down. The median is reported: a focus change
// from another program on the same display may wake the window for a frame or two.
uint32_t paced_last_ms, paced_frames, paced_gaps[2048];
// Written by the render thread and read by tour_frame on the game thread.
volatile LONG render_frames;        // the render thread's frames so far
unsigned long long frames_at_resize;

// The module's main state, first in its pointer table at the image's end.
main_state* module_state() {
    main_state* module = NULL;
    // The slot is read as raw bytes. While it holds zero the result is NULL, so callers test the
    // pointer before using it.
    memcpy(&module, image_end() - 100, sizeof module);
    return module;
}

// Whether a process was started by this one (the module's crash notice runs
// in a child process).
bool started_here(DWORD pid) {
    // The parent of a process can only be looked up in a snapshot of the whole process list. If
    // the snapshot fails, the process counts as foreign and its boxes stay open. This process's
    // own boxes do not match either, since its parent is another process.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return false;
    // Process32FirstW fails unless the structure's size is filled in first.
    PROCESSENTRY32W e = {sizeof e};
    bool mine = false;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
        if (e.th32ProcessID == pid) mine = e.th32ParentProcessID == GetCurrentProcessId();
    CloseHandle(snap);
    return mine;
}

// The crash notice the module shows (in a child process): closed, its text
// printed. Boxes of other processes are left alone.
DWORD WINAPI box_closer(void*) {
    // 12000 rounds with 10 ms of sleep each keep the thread watching for at least two minutes.
    for (int i = 0; i < 12000; i++) {
        HWND box = NULL;
        // #32770 is the window class of standard dialogs. Passing the last box back in continues
        // the search behind it, and the loop ends with NULL when no dialog belongs to a child.
        while ((box = FindWindowExW(NULL, box, L"#32770", NULL))) {
            DWORD pid = 0;
            GetWindowThreadProcessId(box, &pid);
            if (started_here(pid)) break;
        }
        if (box) {
            wchar_t text[512] = {};
            // A message box may hold its icon in a Static control too, so the search goes on until
            // one of them yields text.
            for (HWND c = GetWindow(box, GW_CHILD); c && !text[0]; c = GetWindow(c, GW_HWNDNEXT)) {
                wchar_t cls[32] = {};
                GetClassNameW(c, cls, 31);
                if (!_wcsicmp(cls, L"Static")) GetWindowTextW(c, text, 511);
            }
            static char last[1024];
            char utf8[1024];
            WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, NULL, NULL);
            // A box that is still open on the next pass would be found again; comparing with the
            // last text keeps it from being printed twice.
            if (utf8[0] && strcmp(utf8, last)) {
                fprintf(stdout, "notice: %s\n", utf8);
                fflush(stdout);
                strcpy(last, utf8);
            }
            // Answers as a click on OK would. Posting does not wait for the other process, so the
            // pause below gives it time to close the box.
            PostMessageW(box, WM_COMMAND, IDOK, 0);
            Sleep(200);
        }
        Sleep(10);
    }
    return 0;
}

// The module's per-entry counts.
void print_hits() {
    main_state* module = module_state();
    if (!module) {
        out("hook hits none\n");
        return;
    }
    out("hook hits");
    for (int k = 0; k < 38; k++) out(" %ld", (long)module->hook_hits[k]);
    out("\n");
}

// Handed to ga_crash as its callback. The process ends here, so the hook counts have to be printed
// first; exit code 77 lets a parent tell this end from a normal one.
void crashed(int kind) {
    out("crash %d: the game's own crash handling goes on\n", kind);
    print_hits();
    ExitProcess(77);
}

// Builds the ini path beside the executable: the file name is cut off after the last backslash, so
// C:\t\standin.exe gives C:\t\addons\zeqfal\zeqfal.ini. Writing an ini file does not create
// folders, so both are made here, the outer one first. A folder that already exists only makes
// CreateDirectoryW fail, which is ignored.
void ini_path(wchar_t* path, size_t n) {
    wchar_t dir[MAX_PATH];
    DWORD len = GetModuleFileNameW(NULL, dir, MAX_PATH);
    while (len && dir[len - 1] != L'\\') len--;
    dir[len] = 0;
    _snwprintf(path, n, L"%lsaddons", dir);
    CreateDirectoryW(path, NULL);
    _snwprintf(path, n, L"%lsaddons\\zeqfal", dir);
    CreateDirectoryW(path, NULL);
    _snwprintf(path, n, L"%lsaddons\\zeqfal\\zeqfal.ini", dir);
}

// The steps, each at its game frame.
int step;
const uint16_t self_id = 11, mate_id = 12, pet_id = 13, foe_id = 21, boss_id = 22;
const uint32_t strike = 5501, bleeding = 736, might = 740, fury = 725;

}  // namespace

// Looks at argv[*i] and, for an option with a value, moves *i onto that value, so the caller's own
// increment then lands on the next option. An option whose value is missing at the end of the line
// falls through to false.
bool tour_option(int argc, wchar_t** argv, int* i) {
    if (!wcscmp(argv[*i], L"--tour")) tour_wanted = true;
    else if (!wcscmp(argv[*i], L"--crash") && *i + 1 < argc) {
        const wchar_t* k = argv[++*i];
        // A word that is none of the three named here selects the report path instead of being
        // refused.
        crash_kind = !wcscmp(k, L"assertion") ? GA_CRASH_ASSERTION
                     : !wcscmp(k, L"fatal")   ? GA_CRASH_FATAL
                     : !wcscmp(k, L"exception") ? GA_CRASH_EXCEPTION
                                                : GA_CRASH_REPORT;
    } else if (!wcscmp(argv[*i], L"--build") && *i + 1 < argc) build = (uint32_t)_wtoi(argv[++*i]);
    else if (!wcscmp(argv[*i], L"--minimise")) minimise = true;
    else if (!wcscmp(argv[*i], L"--content-check") && *i + 1 < argc) content_check = _wtoi(argv[++*i]);
    else if (!wcscmp(argv[*i], L"--resize")) resize_wanted = true;
    else if (!wcscmp(argv[*i], L"--second-chain")) second_chain_wanted = true;
    else if (!wcscmp(argv[*i], L"--dismiss")) dismiss_boxes = true;
    else if (!wcscmp(argv[*i], L"--ini") && *i + 1 < argc) {
        // Only the pointer into argv is kept. From the seventeenth setting on, the value is still
        // stepped over so that it isn't read as an option, but it is dropped.
        if (setting_count < max_settings) settings[setting_count++] = argv[++*i];
        else ++*i;
    } else return false;
    return true;
}

void tour_settings() {
    // Either --tour or at least one --ini is needed; with --build or --dismiss alone nothing below
    // happens.
    if (!tour_wanted && !setting_count) return;
    wchar_t path[MAX_PATH + 64];
    ini_path(path, MAX_PATH + 63);
    // A crash notice opens no file in a test run.
    WritePrivateProfileStringW(L"session", L"ignore_error_log", L"1", path);
    // Splits SECTION.KEY=VALUE: session.ignore_error_log=0 becomes section session, key
    // ignore_error_log, value 0. Being written after the default above, it replaces it. The equals
    // sign is looked for behind the first dot, so a value may contain dots. Text without a dot
    // followed by an equals sign is skipped silently.
    for (int k = 0; k < setting_count; k++) {
        wchar_t line[256];
        // wcsncpy writes no terminator when the setting fills all 255 characters, hence the
        // explicit zero.
        wcsncpy(line, settings[k], 255);
        line[255] = 0;
        wchar_t* dot = wcschr(line, L'.');
        wchar_t* eq = dot ? wcschr(dot, L'=') : NULL;
        if (!dot || !eq) continue;
        *dot = 0;
        *eq = 0;
        WritePrivateProfileStringW(line, dot + 1, eq + 1, path);
    }
    ga_set_build(build);
    // Closing the handle does not stop the thread; it runs on by itself.
    if (dismiss_boxes) CloseHandle(CreateThread(NULL, 0, box_closer, NULL, 0, NULL));
    g_world.framerate = 60;
    g_world.ping = 42;
}

// Any negative value means the option was not given. Others are cut to 16 bits, so 65536 arrives
// as 0.
uint16_t tour_content_check(uint16_t passes) { return content_check < 0 ? passes : (uint16_t)content_check; }

void tour_render_frame(IDXGISwapChain* chain, ID3D11Device* device, ID3D11DeviceContext* context, int frame,
                       ID3D11RenderTargetView** target) {
    render_frames = frame;
    // ResizeBuffers fails while anything still refers to the old back buffer. The view is
    // therefore unbound from the context and released first, and *target stays NULL for the caller
    // if the new buffer can't be had.
    if (resize_wanted && frame == 20) {
        // The game lets go of its back buffer, resizes, and takes the new one.
        main_state* module = module_state();
        unsigned long long before = frames_at_resize = module ? module->frame_count : 0;
        context->OMSetRenderTargets(0, NULL, NULL);
        if (*target) (*target)->Release();
        *target = NULL;
        // Zero buffers and the unknown format keep the count and format the chain already has.
        HRESULT hr = chain->ResizeBuffers(0, 800, 600, DXGI_FORMAT_UNKNOWN, 0);
        ID3D11Texture2D* back = NULL;
        if (SUCCEEDED(chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void**)&back))) {
            device->CreateRenderTargetView(back, NULL, target);
            // The view holds its own reference to the buffer, so this one must go or the next
            // resize would fail.
            back->Release();
        }
        out("resize 0x%08lX overlay frames %llu\n", (unsigned long)hr, before);
    }
    // 25 frames after the resize, the module's frame count must have passed the value saved then
    // to be reported as drawing on.
    if (resize_wanted && frame == 45) {
        main_state* module = module_state();
        out("after resize the overlay %s\n",
              module && module->frame_count > frames_at_resize ? "draws on" : "stopped");
    }
    // Both outlive the call: made at frame 10, used through frame 40 and then destroyed.
    static IDXGISwapChain* second;
    static HWND second_window;
    if (second_chain_wanted && frame == 10) {
        // A second window with its own swap chain on the game's device.
        second_window = CreateWindowExW(0, L"STATIC", L"second", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 320, 240, NULL,
                                        NULL, GetModuleHandleW(NULL), NULL);
        // A swap chain has to come from the factory that made the device, so the way leads from
        // the device over its adapter to that factory. After a failure the remaining calls are
        // skipped and the releases take only what was obtained.
        IDXGIDevice* dxgi = NULL;
        IDXGIAdapter* adapter = NULL;
        IDXGIFactory* factory = NULL;
        HRESULT hr = device->QueryInterface(__uuidof(IDXGIDevice), (void**)&dxgi);
        if (SUCCEEDED(hr)) hr = dxgi->GetAdapter(&adapter);
        if (SUCCEEDED(hr)) hr = adapter->GetParent(__uuidof(IDXGIFactory), (void**)&factory);
        DXGI_SWAP_CHAIN_DESC sd = {};
        sd.BufferCount = 1;
        sd.BufferDesc.Width = 320;
        sd.BufferDesc.Height = 240;
        sd.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
        sd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
        sd.OutputWindow = second_window;
        sd.SampleDesc.Count = 1;
        sd.Windowed = TRUE;
        if (SUCCEEDED(hr)) hr = factory->CreateSwapChain(device, &sd, &second);
        if (factory) factory->Release();
        if (adapter) adapter->Release();
        if (dxgi) dxgi->Release();
        // A COM object starts with the pointer to its method table, so equal first words mean both
        // chains use one table.
        out("second chain 0x%08lX table %s\n", (unsigned long)hr,
              second && *(void**)second == *(void**)chain ? "shared" : "own");
    }
    // Frames 11 to 40 present the second chain 30 times; the result printed is that of the last
    // call.
    if (second && frame > 10 && frame <= 40) {
        HRESULT hr = second->Present(0, 0);
        if (frame == 40) {
            main_state* module = module_state();
            // Slot 8 of the IDXGISwapChain table is Present, after three IUnknown, four
            // IDXGIObject and one IDXGIDeviceSubObject method. Both tables are read before the
            // second chain is released.
            out("second chain presents 0x%08lX, overlay frames %llu, present entry %s\n", (unsigned long)hr,
                  module ? (unsigned long long)module->frame_count : 0ull,
                  (*(void***)second)[8] == (*(void***)chain)[8] ? "the same for both" : "differs");
            second->Release();
            second = NULL;
            DestroyWindow(second_window);
        }
    }
}

bool tour_frame() {
    static int frame;
    frame++;
    uint32_t now = GetTickCount();
    if (frame == 30 && minimise) {
        ShowWindow(ga_game_window(), SW_MINIMIZE);
    }
    // The first gap is stored at frame 41, measured from frame 40, ten frames after the window
    // went down. When the array is full, later gaps are left out.
    if (frame > 40 && paced_frames < sizeof paced_gaps / sizeof paced_gaps[0])
        paced_gaps[paced_frames++] = now - paced_last_ms;
    paced_last_ms = now;
    // Step 0 plays at frame 40, step 1 at 45 and step 6 at 70.
    if (frame < 40 || frame % 5) return false;
    switch (step++) {
    case 0:
        ga_enter_map(1207, 0x7A);
        ga_skill(strike, L"Tour Strike", GA_SKILL, 0, 0);
        ga_skill(bleeding, L"Bleeding", GA_CONDITION, 1500, 1);
        ga_skill(might, L"Might", GA_BOON_INTENSITY, 25, 0);
        ga_skill(fury, L"Fury", GA_BOON, 9, 0);
        break;
    // The players, pet and foes must exist before later steps name their ids.
    case 1:
        ga_player(self_id, 1, 0, L":tour.1001", L"Tour Self", 1);
        ga_player(mate_id, 2, 1, L":mate.1002", L"Tour Mate", 0);
        ga_pet(pet_id, mate_id, 101, L"Tour Pet");
        ga_foe(foe_id, 4242, 50000.0f, L"Tour Foe");
        ga_boss(boss_id, 4343, 500000.0f, L"Tour Boss");
        break;
    case 2:
        ga_target(boss_id);
        ga_position(self_id, 10.0f, 20.0f, 30.0f);
        for (uint16_t id : {self_id, mate_id, pet_id, foe_id, boss_id}) ga_combat(id, 1);
        break;
    // The apply and queue calls return handles that the later calls use. Extending and resetting
    // come before the removals, while the handles still name live buffs, and the queued fury is
    // activated only once the active one is removed.
    case 3: {
        ga_cast_start(self_id, strike);
        ga_hit(self_id, boss_id, strike, 1200, 0, GA_HIT_NORMAL);
        ga_hit(mate_id, boss_id, strike, 2400, 100, GA_HIT_CRITICAL);
        text_word = ga_combat_text_hit(self_id, boss_id, strike, 1200, GA_HIT_NORMAL);
        ga_cast_end(self_id);
        uint32_t m = ga_buff_apply(self_id, mate_id, might, 8000, 3);
        uint32_t f = ga_buff_apply(self_id, mate_id, fury, 5000, 1);
        ga_buff_apply(boss_id, self_id, bleeding, 4000, 2);
        uint32_t waiting = ga_buff_queue(self_id, mate_id, fury, 3000);   // behind the active one
        ga_buff_extend(self_id, f, 9000);
        ga_buff_reset(self_id, m, 8000);
        ga_buff_remove(self_id, 0, m);
        ga_buff_remove(self_id, 0, f);
        ga_buff_activate(self_id, waiting);   // its turn when the first is gone
        ga_buff_remove_all(boss_id, self_id, bleeding);
        break;
    }
    case 4:
        ga_crowd_control(self_id, foe_id, 1000);
        ga_defiance_hit(self_id, boss_id, strike, 10.0f);
        ga_hit_kind(56, foe_id, self_id, strike);
        // Puts the mate down so that the next step has someone to rally.
        ga_down(mate_id, foe_id, strike);
        break;
    case 5:
        ga_rally(mate_id);
        ga_kill(foe_id, self_id, strike);
        break;
    case 6:
        // The foe was killed one step earlier. Once removed it is gone from the list below, which
        // ends combat for the other four.
        ga_remove(foe_id);
        // Crashes while the others are still in combat.
        if (crash_kind) ga_crash(crash_kind, crashed);
        for (uint16_t id : {self_id, mate_id, pet_id, boss_id}) ga_combat(id, 0);
        break;
    // step has already been raised, so the first condition holds from step 10 on, at game frame
    // 90. If the render thread is slower, the tour idles until it has passed frame 60.
    default:
        // The render side's requests come by its frame 45.
        return step > 10 && render_frames > 60;
    }
    return false;
}

void tour_end() {
    if (paced_frames) {
        // Sorting in place puts the median in the middle; with an even count it is the upper of
        // the two, so 15, 16, 17 and 40 give 17. The one long gap does not shift it.
        std::sort(paced_gaps, paced_gaps + paced_frames);
        out("game frames %u ms apart\n", (unsigned)paced_gaps[paced_frames / 2]);
    }
    out("combat text word %u\n", (unsigned)text_word);
    // Without a module this line is left out, while the world's counts below are still printed.
    if (main_state* module = module_state())
        out("module content_mismatch %u events_suppressed %u slowva %u ueh_filter %u\n",
              (unsigned)module->content_mismatch, (unsigned)module->events_suppressed, (unsigned)module->slowva,
              (unsigned)module->ueh_filter);
    // The game's data functions the module called, by the world's counts.
    struct { const char* name; world_fn_id fn; } calls[] = {
        {"thread-init", WORLD_FN_THREAD_INIT}, {"text", WORLD_FN_TEXT_GET}, {"text-arg", WORLD_FN_TEXT_GET_WITH_ARG},
        {"decode", WORLD_FN_TEXT_DECODE},      {"build", WORLD_FN_GAME_BUILD}, {"ping", WORLD_FN_PING},
        {"framerate", WORLD_FN_FRAMERATE},     {"item", WORLD_FN_ITEMDEF_VALUE}, {"skill-data", WORLD_FN_SKILL_DATA},
    };
    out("game calls");
    for (const auto& c : calls) out(" %s %u", c.name, (unsigned)g_world.fn[c.fn].calls.load());
    out("\n");
    print_hits();
}

extern "C" uint8_t* standin_hook_sites[38];
extern "C" uint8_t* standin_match_sites[71];

void tour_print_sites() {
    // Subtracting the load address gives offsets that stay the same wherever the image is loaded.
    uint8_t* base = (uint8_t*)GetModuleHandleW(NULL);
    for (int k = 0; k < 71; k++) out("match %d 0x%llX\n", k, (unsigned long long)(standin_match_sites[k] - base));
    for (int k = 0; k < 38; k++) out("hook %d 0x%llX\n", k, (unsigned long long)(standin_hook_sites[k] - base));
}
