#include "host/proxy.h"
#include "host/main_state.h"
#include "host/startup.h"
#include "base/heap.h"
#include <wchar.h>

const proxy_name proxy_names[PROXY_FORWARD_COUNT] = {
#include "proxy_names.inc"
};

extern "C" {
void* forward_table[PROXY_FORWARD_COUNT];
}
uint32_t entry_kind_d3d11;
uint32_t entry_kind_dxgi;
uint32_t export_number;
uint32_t proxy_once;
HMODULE d3d11_module;
HMODULE dxgi_module;
uint64_t chainload_flag = 1;
void (*proxy_startup)() = startup_run;

extern "C" void proxy_forward_missing() {
    RaiseException(0xC0000002, EXCEPTION_NONCONTINUABLE, 0, NULL);
    // Not a jump: an unwinder reads a jump at the return address as an epilogue
    // and would walk this frame wrongly.
    __builtin_trap();
}

void proxy_own_base_name(wchar_t* out, size_t count) {
    wchar_t path[MAX_PATH * 2] = {};
    GetModuleFileNameW(g_mod.module_handle, path, MAX_PATH * 2 - 1);
    const wchar_t* name = wcsrchr(path, L'\\');
    name = name ? name + 1 : path;
    size_t n = 0;
    while (name[n] && name[n] != L'.' && n + 1 < count) {
        out[n] = name[n];
        n++;
    }
    out[n] = 0;
}

// A target must never be the module itself: forwarding to ourselves would recurse
// until the stack is gone (a file named "D3D11.dll" loads itself by name).
static HMODULE load_target(const wchar_t* path) {
    HMODULE h = LoadLibraryExW(path, NULL, 0);
    if (h && h == g_mod.module_handle) {
        FreeLibrary(h);
        return NULL;
    }
    return h;
}

// By name, unless the module itself carries that name (in any case) or the name
// finds the module itself: then the copy in the system folder.
static HMODULE load_system_copy(const wchar_t* base, const wchar_t* sysdir, const wchar_t* file,
                                const wchar_t* name) {
    if (_wcsicmp(base, name) != 0) {
        HMODULE h = LoadLibraryExW(file, NULL, 0);
        if (h != g_mod.module_handle) return h;
        FreeLibrary(h);
    }
    wchar_t path[MAX_PATH + 32];
    _snwprintf(path, MAX_PATH + 31, L"%ls\\%ls", sysdir, file);
    path[MAX_PATH + 31] = 0;
    return load_target(path);
}

void proxy_load_system_dlls() {
    wchar_t base[MAX_PATH] = {};
    proxy_own_base_name(base, MAX_PATH);
    LoadLibraryExW(base, NULL, 0);

    // The chained DLL is only used when graphics calls are forwarded.
    if (entry_kind_d3d11 != 1) {
        wchar_t exe[MAX_PATH * 2] = {};
        GetModuleFileNameW(NULL, exe, MAX_PATH * 2 - 1);
        wchar_t* slash = wcsrchr(exe, L'\\');
        if (slash) slash[1] = 0; else exe[0] = 0;
        wchar_t chain[384];
        int n = _snwprintf(chain, 384, L"%ls%ls_chainload.dll", exe, base);
        HMODULE h = NULL;
        if (n > 0 && n < 384) {
            chain[n] = 0;
            h = load_target(chain);
        }
        if (h && entry_kind_d3d11 == 11) d3d11_module = h;
        else if (h && entry_kind_dxgi != 0) dxgi_module = h;
        else chainload_flag = 0;
    } else {
        chainload_flag = 0;
    }

    wchar_t sysdir[MAX_PATH] = {};
    GetSystemDirectoryW(sysdir, MAX_PATH);
    if (!d3d11_module) d3d11_module = load_system_copy(base, sysdir, L"d3d11.dll", L"d3d11");
    if (!dxgi_module) dxgi_module = load_system_copy(base, sysdir, L"dxgi.dll", L"dxgi");
    if (!d3d11_module || !dxgi_module) {
        MessageBoxW(NULL, L"zeqfal: missing system dll, exiting", NULL, MB_OK);
        ExitProcess(0);
    }
}

void proxy_resolve_exports() {
    for (int i = 0; i < PROXY_FORWARD_COUNT; i++) {
        HMODULE m = proxy_names[i].module == PROXY_D3D11 ? d3d11_module : dxgi_module;
        forward_table[i] = m ? (void*)GetProcAddress(m, proxy_names[i].name) : NULL;
    }
}

extern "C" void* proxy_enter(uint32_t number, uint32_t index) {
    lock_enter(&module_lock);
    if (!proxy_once) {
        if (number == 7) entry_kind_dxgi = 2;
        else if (number == 6) entry_kind_dxgi = 1;
        else entry_kind_d3d11 = 11;
        export_number = number;
        proxy_load_system_dlls();
        proxy_resolve_exports();
        proxy_once = 1;
        lock_leave(&module_lock);
        proxy_startup();
    } else {
        lock_leave(&module_lock);
    }
    return index < PROXY_FORWARD_COUNT ? forward_table[index] : NULL;
}

extern "C" int proxy_lazy_init() {
    lock_enter(&module_lock);
    if (proxy_once) {
        lock_leave(&module_lock);
        return 0;
    }
    entry_kind_d3d11 = 1;
    proxy_load_system_dlls();
    proxy_resolve_exports();
    proxy_once = 1;
    lock_leave(&module_lock);
    proxy_startup();
    return 1;
}
