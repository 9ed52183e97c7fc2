#include "host/startup.h"
#include "host/proxy.h"
#include "base/heap.h"
#include "base/sys.h"
#include "base/log.h"
#include "build_stamp.h"
#include <psapi.h>
#include <mmsystem.h>
#include <shlobj.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

main_state g_main;
module_globals g_mod;

main_state* startup_main_state() { return &g_main; }

BOOL startup_dllmain(HINSTANCE module, DWORD reason, void*) {
    if (reason != DLL_PROCESS_ATTACH || g_mod.module_handle) return TRUE;
    g_mod.module_handle = module;
    g_mod.process = GetCurrentProcess();
    heap_locks_init();
    sys_attach_init();
    MODULEINFO info = {};
    if (K32GetModuleInformation(g_mod.process, GetModuleHandleW(NULL), &info, sizeof info)) {
        g_mod.game_base = (uintptr_t)info.lpBaseOfDll;
        g_mod.game_size = info.SizeOfImage;
        g_mod.game_entry = info.EntryPoint;
        g_mod.code_start = g_mod.game_base + 4096;
        g_mod.code_size = info.SizeOfImage > 4096 ? info.SizeOfImage - 4096 : 0;
    }
    MODULEINFO own = {};
    if (K32GetModuleInformation(g_mod.process, module, &own, sizeof own)) {
        g_mod.module_base = (uintptr_t)own.lpBaseOfDll;
        g_mod.module_size = own.SizeOfImage;
        g_mod.module_entry = own.EntryPoint;
    }
    g_mod.process_heap = GetProcessHeap();
    return TRUE;
}

void startup_build_string(char* buffer) {
    char number[6];
    snprintf(number, sizeof number, "%u", (unsigned)ZEQFAL_BUILD_NUMBER);
    snprintf(buffer, 4096, "%s-%s-x64", ZEQFAL_BUILD_STAMP, number);
}

static wchar_t* wide_path() { return (wchar_t*)heap_alloc(768); }

static void utf8_of(const wchar_t* w, char* out, int size) {
    if (!WideCharToMultiByte(CP_UTF8, 0, w, -1, out, size, NULL, NULL)) out[0] = 0;
}

void startup_run() {
    g_mod.start_time = timeGetTime();
    g_mod.ntdll = GetModuleHandleW(L"ntdll.dll");
    startup_main_init(&g_main, 0);
}

uint32_t startup_main_init(main_state* s, uint32_t marker_status) {
    (void)marker_status;
    memset(s, 0, sizeof *s);
    s->code_start = g_mod.code_start;
    s->code_size = g_mod.code_size;
    s->build = (char*)heap_alloc(4096);
    s->addon_dir = wide_path();
    s->docs_dir = wide_path();
    s->module_path = wide_path();
    s->ini_path = wide_path();
    s->log_path = wide_path();
    s->imgui_ini = (char*)heap_alloc(384);
    s->log_file = INVALID_HANDLE_VALUE;
    s->thread_event = s->thread_poll = s->thread_metrics = s->thread_agent = INVALID_HANDLE_VALUE;

    startup_build_string(s->build);

    wchar_t exe[384] = {};
    GetModuleFileNameW(NULL, exe, 383);
    wchar_t folder[384];
    wcscpy(folder, exe);
    wchar_t* slash = wcsrchr(folder, L'\\');
    if (slash) slash[1] = 0; else folder[0] = 0;
    _snwprintf(s->addon_dir, 383, L"%lsaddons\\zeqfal\\", folder);
    SHCreateDirectoryExW(NULL, s->addon_dir, NULL);
    size_t n = wcslen(s->addon_dir);
    if (n && s->addon_dir[n - 1] == L'\\') s->addon_dir[n - 1] = 0;

    _snwprintf(s->log_path, 259, L"%ls\\zeqfal.log", s->addon_dir);
    s->log_file = CreateFileW(s->log_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);

    log_printf("info: build %s", s->build);
    char exe8[1152];
    utf8_of(exe, exe8, sizeof exe8);
    log_printf("info: in process %s, 0x%llX-0x%llX (0x%08lX)", exe8, (unsigned long long)s->code_start,
               (unsigned long long)(s->code_start + s->code_size),
               (unsigned long)crc_file(NULL, 0x82F63B78));
    GetModuleFileNameW(g_mod.module_handle, s->module_path, 383);
    char own8[1152];
    utf8_of(s->module_path, own8, sizeof own8);
    log_printf("info: as %s %s, 0x%llX-0x%llX (0x%08lX)", export_number ? "proxy" : "addon", own8,
               (unsigned long long)(g_mod.module_base + 4096),
               (unsigned long long)(g_mod.module_base + g_mod.module_size - 4096),
               (unsigned long)crc_file(s->module_path, 0x82F63B78));
    if (chainload_flag) log_printf("info: chainloading active");
    return 0;
}

void startup_stop_workers(main_state* s) {
    s->hidden = 1;
    HANDLE* handles[4] = {&s->thread_event, &s->thread_poll, &s->thread_metrics, &s->thread_agent};
    for (HANDLE* h : handles) {
        if (*h != INVALID_HANDLE_VALUE) {
            HANDLE old = *h;
            *h = INVALID_HANDLE_VALUE;
            CloseHandle(old);
        }
    }
}

void startup_shutdown(main_state* s) {
    (void)s;
}
