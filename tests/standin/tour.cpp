// The tour: every game fact once, through the game actions.
#include "tests/standin/tour.h"
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include "host/main_state.h"
#include "tests/standin/game_actions.h"
#include "tests/world/world.h"

bool tour_wanted;

namespace {

int crash_kind;
constexpr int max_settings = 16;
const wchar_t* settings[max_settings];
int setting_count;
uint32_t build = 103000;   // the build whose crash handling the module leaves to the game

void print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
}

uint8_t* image_end_here() {
    uint8_t* base = (uint8_t*)GetModuleHandleW(NULL);
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
    return base + nt->OptionalHeader.SizeOfImage;
}

// The module's per-entry counts, read through its pointer table (first: its main state).
void print_hits() {
    main_state* module = NULL;
    memcpy(&module, image_end_here() - 100, sizeof module);
    if (!module) {
        print("hook hits none\n");
        return;
    }
    print("hook hits");
    for (int k = 0; k < 38; k++) print(" %ld", (long)module->hook_hits[k]);
    print("\n");
}

void crashed(int kind) {
    print("crash %d: the game's own crash handling goes on\n", kind);
    print_hits();
    ExitProcess(77);
}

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

bool tour_option(int argc, wchar_t** argv, int* i) {
    if (!wcscmp(argv[*i], L"--tour")) tour_wanted = true;
    else if (!wcscmp(argv[*i], L"--crash") && *i + 1 < argc) {
        const wchar_t* k = argv[++*i];
        crash_kind = !wcscmp(k, L"assertion") ? GA_CRASH_ASSERTION
                     : !wcscmp(k, L"fatal")   ? GA_CRASH_FATAL
                     : !wcscmp(k, L"exception") ? GA_CRASH_EXCEPTION
                                                : GA_CRASH_REPORT;
    } else if (!wcscmp(argv[*i], L"--build") && *i + 1 < argc) build = (uint32_t)_wtoi(argv[++*i]);
    else if (!wcscmp(argv[*i], L"--ini") && *i + 1 < argc) {
        if (setting_count < max_settings) settings[setting_count++] = argv[++*i];
        else ++*i;
    } else return false;
    return true;
}

void tour_settings() {
    if (!tour_wanted && !setting_count) return;
    wchar_t path[MAX_PATH + 64];
    ini_path(path, MAX_PATH + 63);
    // A crash notice opens no file in a test run.
    WritePrivateProfileStringW(L"session", L"ignore_error_log", L"1", path);
    for (int k = 0; k < setting_count; k++) {
        wchar_t line[256];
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
    g_world.framerate = 60;
    g_world.ping = 42;
}

bool tour_frame() {
    static int frame;
    frame++;
    if (frame < 40 || frame % 5) return false;
    switch (step++) {
    case 0:
        ga_enter_map(1207, 0x7A);
        ga_skill(strike, L"Tour Strike", 0, 0, 0);
        ga_skill(bleeding, L"Bleeding", 1, 1500, 1);
        ga_skill(might, L"Might", 1, 25, 0);
        ga_skill(fury, L"Fury", 1, 9, 0);
        break;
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
    case 3: {
        ga_cast_start(self_id, strike);
        ga_hit(self_id, boss_id, strike, 1200, 0, GA_HIT_NORMAL);
        ga_hit(mate_id, boss_id, strike, 2400, 100, GA_HIT_CRITICAL);
        ga_combat_text(self_id, boss_id, strike, 1200.0f, 0.0f, 8);
        ga_cast_end(self_id);
        uint32_t m = ga_buff_apply(self_id, mate_id, might, 8000, 3);
        uint32_t f = ga_buff_apply(self_id, mate_id, fury, 5000, 1);
        ga_buff_apply(boss_id, self_id, bleeding, 4000, 2);
        ga_buff_extend(self_id, f, 9000);
        ga_buff_reset(self_id, m, 8000);
        ga_buff_remove(self_id, 0, m);
        ga_buff_remove_all(boss_id, self_id, bleeding);
        break;
    }
    case 4:
        ga_crowd_control(self_id, foe_id, 1000);
        ga_defiance_hit(self_id, boss_id, strike, 10.0f);
        ga_hit_kind(56, foe_id, self_id, strike);
        ga_down(mate_id, foe_id, strike);
        break;
    case 5:
        ga_rally(mate_id);
        ga_kill(foe_id, self_id, strike);
        break;
    case 6:
        ga_remove(foe_id);
        if (crash_kind) ga_crash(crash_kind, crashed);
        for (uint16_t id : {self_id, mate_id, pet_id, boss_id}) ga_combat(id, 0);
        break;
    default:
        return step > 10;
    }
    return false;
}

void tour_end() { print_hits(); }

extern "C" uint8_t* standin_hook_sites[38];
extern "C" uint8_t* standin_match_sites[71];

void tour_print_sites() {
    uint8_t* base = (uint8_t*)GetModuleHandleW(NULL);
    for (int k = 0; k < 71; k++) print("match %d 0x%llX\n", k, (unsigned long long)(standin_match_sites[k] - base));
    for (int k = 0; k < 38; k++) print("hook %d 0x%llX\n", k, (unsigned long long)(standin_hook_sites[k] - base));
}
