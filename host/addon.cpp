/*
 * Presents the module to two add-on loaders, both of which reach proxy_lazy_init. One gets it as
 * the load pointer in the record from GetAddonDef; the other calls gw2addon_load, which subscribes
 * it to the swap chain creation event. The interface pointer saved at load is what gw2addon_unload
 * later uses to withdraw the subscriptions.
 */
#include "host/addon.h"
#include "host/proxy.h"
#include "base/heap.h"
#include <stdlib.h>
#include <string.h>

addon_api* gw2addon_api;

static char* calloc_text(const char* text) {
    // Copying at most 383 characters into 384 zeroed bytes keeps the terminator. A failed
    // allocation gives NULL, which goes into the record as it is.
    char* p = (char*)calloc(384, 1);
    if (p) strncpy(p, text, 383);
    return p;
}

extern "C" addon_def* GetAddonDef() {
    addon_def* d = (addon_def*)heap_alloc(sizeof(addon_def));
    d->signature = 0xFFF694D1;
    d->one = 1;
    d->name = calloc_text("zeqfal");
    // The same build number appears in zeqfal_identifier_export and gw2addon_get_description;
    // change all three together.
    d->build = 556;
    d->author = calloc_text("zeqfal");
    d->description = calloc_text("combat metrics");
    d->load = proxy_lazy_init;
    d->unload = NULL;
    d->seven = 7;
    d->three = 3;
    d->update_link = "https://" ZEQFAL_UPDATE_HOST "/zeqfal/x64/d3d11.dll";
    return d;
}

extern "C" uint32_t zeqfal_identifier_export() { return 556; }

extern "C" addon_description* gw2addon_get_description() {
    addon_description* d = (addon_description*)heap_alloc(sizeof(addon_description));
    addon_description* dep = (addon_description*)heap_alloc(sizeof(addon_description));
    d->name = L"zeqfal";
    d->description = L"combat metrics";
    d->kind = 1;
    d->build = 556;
    d->dependency = dep;
    dep->name = L"d3d9_wrapper";
    dep->description = L"Wrapper for d3d9 API that includes hooking and custom d3d9 loading";
    dep->kind = 2;
    return d;
}

static void addon_empty_callback() {}

// Order matters: gw2addon_load gives index 2 proxy_lazy_init and the other two an empty callback.
static const wchar_t* const addon_events[3] = {
    L"D3D9_PRE_SWC_Present", L"D3D9_PRE_SWC_ResizeBuffers", L"D3D9_POST_DXGI_CreateSwapChain"};

extern "C" uint32_t gw2addon_load(addon_api* api) {
    gw2addon_api = api;
    typedef void (*enable_fn)(uint32_t, uint32_t);
    enable_fn enable = (enable_fn)api->function_of(api->id_of(L"D3D_wrapper_enable_event"));
    if (enable) {
        enable(213, 1);
        enable(218, 1);
        enable(256, 2);
    }
    for (int i = 0; i < 3; i++) {
        uint64_t self = api->id_of(L"zeqfal");
        uint32_t event = api->event_number(api->id_of(addon_events[i]));
        void* cb = i == 2 ? (void*)proxy_lazy_init : (void*)addon_empty_callback;
        api->subscribe(event, self, cb, 0);
    }
    return 0;
}

extern "C" uint32_t gw2addon_unload() {
    addon_api* api = gw2addon_api;
    if (!api) return 0;
    for (int i = 0; i < 3; i++) {
        // Repeats the lookups made at load, so the event and subscriber pairs match those
        // subscribed.
        uint64_t self = api->id_of(L"zeqfal");
        uint32_t event = api->event_number(api->id_of(addon_events[i]));
        api->unsubscribe(event, self);
    }
    return 0;
}
