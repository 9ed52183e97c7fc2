// The records shared with extension DLLs, byte for byte. Extensions build
// against this header, so every offset is pinned and nothing here may move.
// All functions use the Windows x64 C calling convention.
//
// Pointers handed to the event callbacks are valid only during the call. Area
// and local deliveries run on timer-queue threads; extensions should order
// events by delivery id rather than by arrival.
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "combat/event.h"

// What an event callback receives for each side of an event (32 bytes).
//   name: the agent's name; NULL for a player outside the squad; "" for a side
//         without an agent record.
//   id: the agent's unique id; the profession for a player outside the squad;
//       the event's own source (destination) field for a side without a record.
//   profession: the profession of a player; otherwise the species, with
//       0xFFFF0000 ORed in for gadgets and attack targets.
//   elite: the elite specialisation of a player; 0xFFFFFFFF otherwise.
struct extension_agent {
    char* name;
    uint64_t id;
    uint32_t profession;
    uint32_t elite;
    uint32_t self;      // 1 for the player's own character
    uint16_t team;      // characters only; 0 when unreadable
    uint16_t unused;
};
static_assert(sizeof(extension_agent) == 32, "extension_agent layout");
static_assert(offsetof(extension_agent, name) == 0);
static_assert(offsetof(extension_agent, id) == 8);
static_assert(offsetof(extension_agent, profession) == 16);
static_assert(offsetof(extension_agent, elite) == 20);
static_assert(offsetof(extension_agent, self) == 24);
static_assert(offsetof(extension_agent, team) == 28);
static_assert(offsetof(extension_agent, unused) == 30);

// Callbacks an extension may offer.
// Window and hotkey messages: the result is the message the next extension and
// then the host continue with; 0 swallows it.
typedef uint32_t (*ext_message_fn)(HWND window, uint32_t message, WPARAM wparam, LPARAM lparam);
// Area and local events; revision is 1.
typedef void (*ext_event_fn)(combat_event* event, extension_agent* src, extension_agent* dst,
                             char* skill_name, uint64_t id, uint64_t revision);
// in_world: 0 in loading screens, character select or without the own character.
// hide_bits: bit 0 hidden while in combat, bit 1 hidden while out of combat.
typedef void (*ext_frame_ui_fn)(uint32_t in_world, uint32_t hide_bits);
typedef void (*ext_options_page_fn)();
// Called with "squad", "dps", "skills", "metrics", "error", then NULL.
typedef void (*ext_options_window_list_fn)(const char* window_name);
// The three pointers are opaque to extensions.
typedef void (*ext_game_frame_fn)(void* self_record, void* game_character, void* game_player);

// Returned by an extension's init; owned by the extension, copied by the host
// (min(size, 192) bytes).
struct extension_function_table {
    union {
        uint64_t size;                  // bytes to copy
        const char* refusal_reason;     // when signature is 0 (NULL: unspecified)
    };
    uint32_t signature;                 // 0 refuses the load; unique among loaded ones
    uint32_t imgui_version;             // the host's when drawing callbacks are set
    const char* name;
    const char* build;
    ext_message_fn cb_window_message;
    ext_event_fn cb_area_event;
    ext_frame_ui_fn cb_frame_ui;
    ext_options_page_fn cb_options_page;
    ext_event_fn cb_local_event;
    ext_message_fn cb_hotkey_message;
    ext_options_window_list_fn cb_options_window_list;
    uint64_t reserved88[3];
    ext_game_frame_fn cb_game_frame;
    uint64_t reserved120[8];
    uint64_t not_kept;                  // the host keeps its own flag here
};
static_assert(sizeof(extension_function_table) == 192, "extension_function_table layout");
static_assert(offsetof(extension_function_table, size) == 0);
static_assert(offsetof(extension_function_table, signature) == 8);
static_assert(offsetof(extension_function_table, imgui_version) == 12);
static_assert(offsetof(extension_function_table, name) == 16);
static_assert(offsetof(extension_function_table, build) == 24);
static_assert(offsetof(extension_function_table, cb_window_message) == 32);
static_assert(offsetof(extension_function_table, cb_area_event) == 40);
static_assert(offsetof(extension_function_table, cb_frame_ui) == 48);
static_assert(offsetof(extension_function_table, cb_options_page) == 56);
static_assert(offsetof(extension_function_table, cb_local_event) == 64);
static_assert(offsetof(extension_function_table, cb_hotkey_message) == 72);
static_assert(offsetof(extension_function_table, cb_options_window_list) == 80);
static_assert(offsetof(extension_function_table, reserved88) == 88);
static_assert(offsetof(extension_function_table, cb_game_frame) == 112);
static_assert(offsetof(extension_function_table, reserved120) == 120);
static_assert(offsetof(extension_function_table, not_kept) == 184);

// One slot of the host's extension table (192 bytes), as listextension hands it
// out. Test `active` before anything else:
//   free:    all zero.
//   taken:   module all ones, size_limit 192, index, path (wide), quiet.
//   loading: module all ones, the rest zero.
//   loaded:  module, then the copied function table with host copies of the
//            name and build, and active = 1.
struct extension_slot {
    HMODULE module;
    union {
        uint32_t signature;
        uint32_t size_limit;            // while taken
    };
    union {
        uint32_t imgui_version;
        uint32_t index;                 // while taken
    };
    union {
        char* name;
        wchar_t* path;                  // while taken
    };
    char* build;
    union {
        ext_message_fn cb_window_message;
        uint64_t quiet;                 // while taken
    };
    ext_event_fn cb_area_event;
    ext_frame_ui_fn cb_frame_ui;
    ext_options_page_fn cb_options_page;
    ext_event_fn cb_local_event;
    ext_message_fn cb_hotkey_message;
    ext_options_window_list_fn cb_options_window_list;
    uint64_t reserved88[3];
    ext_game_frame_fn cb_game_frame;
    uint64_t reserved120[8];
    uint32_t active;
    uint32_t reserved188;
};
static_assert(sizeof(extension_slot) == 192, "extension_slot layout");
static_assert(offsetof(extension_slot, module) == 0);
static_assert(offsetof(extension_slot, signature) == 8);
static_assert(offsetof(extension_slot, size_limit) == 8);
static_assert(offsetof(extension_slot, imgui_version) == 12);
static_assert(offsetof(extension_slot, index) == 12);
static_assert(offsetof(extension_slot, name) == 16);
static_assert(offsetof(extension_slot, path) == 16);
static_assert(offsetof(extension_slot, build) == 24);
static_assert(offsetof(extension_slot, cb_window_message) == 32);
static_assert(offsetof(extension_slot, quiet) == 32);
static_assert(offsetof(extension_slot, cb_area_event) == 40);
static_assert(offsetof(extension_slot, cb_frame_ui) == 48);
static_assert(offsetof(extension_slot, cb_options_page) == 56);
static_assert(offsetof(extension_slot, cb_local_event) == 64);
static_assert(offsetof(extension_slot, cb_hotkey_message) == 72);
static_assert(offsetof(extension_slot, cb_options_window_list) == 80);
static_assert(offsetof(extension_slot, reserved88) == 88);
static_assert(offsetof(extension_slot, cb_game_frame) == 112);
static_assert(offsetof(extension_slot, reserved120) == 120);
static_assert(offsetof(extension_slot, active) == 184);
static_assert(offsetof(extension_slot, reserved188) == 188);

// Exports the host looks up in an extension DLL.
// get_init_addr and get_release_addr take the same seven arguments:
//   build string, ImGuiContext*, IDXGISwapChain* (may be NULL), the host module,
//   the host's allocation functions (the ones its ImGui context uses), and 11.
typedef void* (*ext_get_addr_fn)(const char* build, void* imgui_context, void* swap_chain,
                                 HMODULE host, void* (*host_malloc)(size_t),
                                 void (*host_free)(void*), uint32_t api);
// The init function that get_init_addr returns; out_value and out_size start at 0.
typedef extension_function_table* (*ext_init_fn)(HMODULE self, uint64_t* out_value,
                                                 uint32_t* out_size, uint32_t host_build);
// The release function that get_release_addr returns; its result is ignored.
typedef void (*ext_release_fn)();
// URL of a newer copy of the DLL, or NULL; only https:// or scheme-less URLs are fetched.
typedef const wchar_t* (*ext_get_update_url_fn)(const char* build, uint32_t api);

constexpr uint32_t ext_api_version = 11;
constexpr uint32_t ext_host_build = 556;

// Host exports an extension may call (looked up by name in the host module).
typedef uint32_t (*ext_addextension2_fn)(HMODULE loaded_by_caller);
typedef const wchar_t* (*ext_e0_fn)();
typedef void (*ext_e3_fn)(const char* text);
typedef void* (*ext_e8_fn)(const char* text);
typedef uint32_t (*ext_e9_fn)(combat_event* event, uint32_t signature);
typedef void (*ext_listextension_fn)(void (*visit)(extension_slot* slot));
typedef HMODULE (*ext_removeextension2_fn)(uint32_t signature);
