// Descriptors for the two add-on loaders, and the export that marks any copy
// of this module. Records handed to a loader are never freed.
#pragma once
#include <stdint.h>

// Fixed layout read by the loader that calls GetAddonDef (72 bytes).
struct addon_def {
    uint32_t signature;       // 0xFFF694D1
    uint32_t one;             // 1
    char* name;               // 384-byte calloc buffer
    uint16_t build;           // 556
    uint8_t pad[6];
    char* author;             // 384-byte calloc buffer
    char* description;        // 384-byte calloc buffer
    int (*load)();            // runs the lazy initialisation
    void* unload;             // NULL
    uint32_t seven;           // 7
    uint32_t three;           // 3
    const char* update_link;
};
static_assert(sizeof(addon_def) == 72);

// The description record of the loader that calls the gw2addon_ exports (96 bytes).
struct addon_description {
    const wchar_t* name;
    const wchar_t* description;
    uint16_t kind;
    uint8_t pad[2];
    uint32_t build;
    addon_description* dependency;
    uint8_t reserved[64];
};
static_assert(sizeof(addon_description) == 96);

// That loader's interface record, as far as it is used.
struct addon_api {
    uint64_t (*id_of)(const wchar_t* name);                                   // +0
    void* unused8[2];
    void* (*function_of)(uint64_t id);                                        // +24
    void* unused32[4];
    void (*subscribe)(uint32_t event, uint64_t subscriber, void* callback, uint64_t zero);  // +64
    void (*unsubscribe)(uint32_t event, uint64_t subscriber);                // +72
    uint32_t (*event_number)(uint64_t id);                                    // +80
};
static_assert(__builtin_offsetof(addon_api, function_of) == 24);
static_assert(__builtin_offsetof(addon_api, subscribe) == 64);
static_assert(__builtin_offsetof(addon_api, event_number) == 80);

extern addon_api* gw2addon_api;
// Placeholder host of the update server until one is configured.
#define ZEQFAL_UPDATE_HOST "update.zeqfal.invalid"

extern "C" {
addon_def* GetAddonDef();
uint32_t zeqfal_identifier_export();
addon_description* gw2addon_get_description();
uint32_t gw2addon_load(addon_api* api);
uint32_t gw2addon_unload();
}
