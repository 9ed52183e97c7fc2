// Proxy graphics exports: the module stands in for d3d11.dll, forwards every
// Direct3D 11 and DXGI export to the real (or a chained) DLL, and starts the
// module on the first call of an entry export.
#pragma once
#include <windows.h>
#include <stdint.h>

enum { PROXY_D3D11 = 0, PROXY_DXGI = 1 };
#include "proxy_exports.h"   // PROXY_FORWARD_COUNT, made from host/exports.tbl

struct proxy_name {
    const char* name;
    uint32_t module;   // PROXY_D3D11 or PROXY_DXGI
};
extern const proxy_name proxy_names[PROXY_FORWARD_COUNT];

extern "C" {
extern void* forward_table[PROXY_FORWARD_COUNT];
}
extern uint32_t entry_kind_d3d11;   // 11 Direct3D 11 entry, 1 add-on route
extern uint32_t entry_kind_dxgi;    // 2 CreateDXGIFactory1, 1 CreateDXGIFactory
extern uint32_t export_number;      // 7, 6, 3, 5, 4; 0 on the add-on route
extern uint32_t proxy_once;         // under module_lock only
extern HMODULE d3d11_module;
extern HMODULE dxgi_module;
extern uint64_t chainload_flag;     // 1 at load, 0 when no chained DLL is used
// What the first entry call runs after leaving module_lock: start-up proper.
extern void (*proxy_startup)();

// Called by the entry stubs: the first caller loads the DLLs and runs start-up;
// returns the entry's forward_table target (NULL when the real DLL lacks it).
extern "C" void* proxy_enter(uint32_t number, uint32_t index);
// The add-on route's lazy initialisation; 1 when this call ran start-up.
extern "C" int proxy_lazy_init();
void proxy_load_system_dlls();
void proxy_resolve_exports();
// Own file name after the last backslash, cut at the first "." (at most 259 characters).
void proxy_own_base_name(wchar_t* out, size_t count);
extern "C" __attribute__((noreturn)) void proxy_forward_missing();
