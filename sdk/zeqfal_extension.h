/* zeqfal extension interface: everything an extension DLL needs to be loaded
 * by zeqfal, called back with combat events, window messages and frames, and
 * to call zeqfal's own exports. Self-contained, for C (C11) and C++; 64-bit
 * Windows only, where every function uses the platform's one x64 C calling
 * convention. Every record below is an interface with fixed byte offsets,
 * checked at compile time: nothing here ever moves.
 *
 * An extension is a DLL placed in the game's "bin64\" folder, in the game's
 * folder, or beside zeqfal's own DLL. It exports get_init_addr (required),
 * get_release_addr (optional) and get_update_url (optional); see the entry
 * types at the end. A DLL that draws with Dear ImGui must be built against the
 * ImGui version below and report ZEQFAL_IMGUI_VERSION in its function table.
 *
 * Pointers handed to callbacks are valid only during the call; copy what you
 * keep. Area and local events arrive on thread-pool threads, one call at a
 * time per extension and in delivery order; order events by delivery id, not
 * by arrival time across kinds. No lock of zeqfal is held around a callback.
 */
#ifndef ZEQFAL_EXTENSION_H
#define ZEQFAL_EXTENSION_H

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZEQFAL_ASSERT(cond, text) static_assert(cond, text)
extern "C" {
#else
#define ZEQFAL_ASSERT(cond, text) _Static_assert(cond, text)
#endif

/* The Dear ImGui version zeqfal draws with (1.86, IMGUI_VERSION_NUM): a table
 * with cb_frame_ui, cb_options_page or cb_options_window_list must report it. */
#define ZEQFAL_IMGUI_VERSION 18600u
/* Last argument of get_init_addr, get_release_addr and get_update_url. */
#define ZEQFAL_EXT_API_VERSION 11u
/* Last argument of the init function: zeqfal's version number. */
#define ZEQFAL_HOST_BUILD 556u
/* Bytes of a function table that zeqfal copies at most. */
#define ZEQFAL_FUNCTION_TABLE_BYTES 192u
/* Statechanges of events injected through e9 and e10; `extra` carries the
 * injecting extension's signature. */
#define ZEQFAL_STATECHANGE_EXTENSION 40u
#define ZEQFAL_STATECHANGE_EXTENSION2 49u

/* Export names zeqfal looks up in an extension DLL. */
#define ZEQFAL_EXPORT_GET_INIT_ADDR "get_init_addr"
#define ZEQFAL_EXPORT_GET_RELEASE_ADDR "get_release_addr"
#define ZEQFAL_EXPORT_GET_UPDATE_URL "get_update_url"

/* One combat event (64 bytes), as the combat log stores it. */
typedef struct combat_event {
    uint64_t time;                  /* timeGetTime ms when the game told it */
    uint64_t src_id;                /* the source agent's unique id (raw for some statechanges) */
    uint64_t dst_id;
    int32_t value;                  /* direct amount: negative for damage taken */
    int32_t buff_damage;            /* buff (condition) amount */
    uint32_t overstack;
    uint32_t skill;                 /* skill id */
    uint16_t src_instance;          /* the game's instance ids */
    uint16_t dst_instance;
    uint16_t src_master_instance;
    uint16_t dst_master_instance;
    uint8_t iff;                    /* 0 friend, 1 foe, 2 unknown */
    uint8_t buff;
    uint8_t result;
    uint8_t activation;
    uint8_t buff_remove;
    uint8_t src_health_high;
    uint8_t dst_health_low;
    uint8_t moving;
    uint8_t statechange;            /* 0 for hits; see ZEQFAL_STATECHANGE_* */
    uint8_t flanking;
    uint8_t shields;
    uint8_t off_cycle;
    uint32_t extra;
} combat_event;
ZEQFAL_ASSERT(sizeof(combat_event) == 64, "combat_event layout");
ZEQFAL_ASSERT(offsetof(combat_event, time) == 0, "combat_event.time");
ZEQFAL_ASSERT(offsetof(combat_event, src_id) == 8, "combat_event.src_id");
ZEQFAL_ASSERT(offsetof(combat_event, dst_id) == 16, "combat_event.dst_id");
ZEQFAL_ASSERT(offsetof(combat_event, value) == 24, "combat_event.value");
ZEQFAL_ASSERT(offsetof(combat_event, buff_damage) == 28, "combat_event.buff_damage");
ZEQFAL_ASSERT(offsetof(combat_event, overstack) == 32, "combat_event.overstack");
ZEQFAL_ASSERT(offsetof(combat_event, skill) == 36, "combat_event.skill");
ZEQFAL_ASSERT(offsetof(combat_event, src_instance) == 40, "combat_event.src_instance");
ZEQFAL_ASSERT(offsetof(combat_event, dst_instance) == 42, "combat_event.dst_instance");
ZEQFAL_ASSERT(offsetof(combat_event, src_master_instance) == 44, "combat_event.src_master_instance");
ZEQFAL_ASSERT(offsetof(combat_event, dst_master_instance) == 46, "combat_event.dst_master_instance");
ZEQFAL_ASSERT(offsetof(combat_event, iff) == 48, "combat_event.iff");
ZEQFAL_ASSERT(offsetof(combat_event, buff) == 49, "combat_event.buff");
ZEQFAL_ASSERT(offsetof(combat_event, result) == 50, "combat_event.result");
ZEQFAL_ASSERT(offsetof(combat_event, activation) == 51, "combat_event.activation");
ZEQFAL_ASSERT(offsetof(combat_event, buff_remove) == 52, "combat_event.buff_remove");
ZEQFAL_ASSERT(offsetof(combat_event, src_health_high) == 53, "combat_event.src_health_high");
ZEQFAL_ASSERT(offsetof(combat_event, dst_health_low) == 54, "combat_event.dst_health_low");
ZEQFAL_ASSERT(offsetof(combat_event, moving) == 55, "combat_event.moving");
ZEQFAL_ASSERT(offsetof(combat_event, statechange) == 56, "combat_event.statechange");
ZEQFAL_ASSERT(offsetof(combat_event, flanking) == 57, "combat_event.flanking");
ZEQFAL_ASSERT(offsetof(combat_event, shields) == 58, "combat_event.shields");
ZEQFAL_ASSERT(offsetof(combat_event, off_cycle) == 59, "combat_event.off_cycle");
ZEQFAL_ASSERT(offsetof(combat_event, extra) == 60, "combat_event.extra");

/* What an event callback receives for each side of an event (32 bytes).
 *   name: the agent's name; NULL for a player outside the squad; "" for a
 *         side without an agent record.
 *   id: the agent's unique id; the profession for a player outside the squad;
 *       the event's own source (destination) field for a side without a record.
 *   profession: a player's profession; otherwise the species, with 0xFFFF0000
 *       ORed in for gadgets and attack targets.
 *   elite: a player's elite specialisation; 0xFFFFFFFF otherwise.
 * Packages without an event tell of agents: squad membership changed (source:
 * the agent; destination: name = account, id = instance id, profession =
 * subgroup, elite = squad member flag), agent removed (source id = its unique
 * id, destination id = its instance id), target changed (source only, id =
 * the target's unique id, elite = 1). */
typedef struct extension_agent {
    char* name;
    uint64_t id;
    uint32_t profession;
    uint32_t elite;
    uint32_t self;                  /* 1 for the player's own character */
    uint16_t team;                  /* characters only; 0 when unreadable */
    uint16_t unused;
} extension_agent;
ZEQFAL_ASSERT(sizeof(extension_agent) == 32, "extension_agent layout");
ZEQFAL_ASSERT(offsetof(extension_agent, name) == 0, "extension_agent.name");
ZEQFAL_ASSERT(offsetof(extension_agent, id) == 8, "extension_agent.id");
ZEQFAL_ASSERT(offsetof(extension_agent, profession) == 16, "extension_agent.profession");
ZEQFAL_ASSERT(offsetof(extension_agent, elite) == 20, "extension_agent.elite");
ZEQFAL_ASSERT(offsetof(extension_agent, self) == 24, "extension_agent.self");
ZEQFAL_ASSERT(offsetof(extension_agent, team) == 28, "extension_agent.team");
ZEQFAL_ASSERT(offsetof(extension_agent, unused) == 30, "extension_agent.unused");

/* ---- callbacks: thread, when, and what the result means ---- */

/* cb_window_message: the game's window thread, every message of the game
 * window. Returns the message the next extension and then zeqfal continue
 * with (the argument to pass it on unchanged); 0 swallows it. */
typedef uint32_t (*ext_message_fn)(HWND window, uint32_t message, WPARAM wparam, LPARAM lparam);
/* cb_hotkey_message: the window thread, key-down messages while both
 * modifier keys are held. Result as cb_window_message; a final 0 keeps
 * zeqfal from running its own hotkeys. (Same type as ext_message_fn.) */
/* cb_area_event: a thread-pool thread, 2786 ms after zeqfal processed an
 * event that involves the squad, and for each agent package (event NULL).
 * cb_local_event: a thread-pool thread, at once (200 ms under Wine) after one
 * of the player's own combat texts. Result ignored. revision is 1; id is the
 * delivery id, rising by 1 per delivery of each kind from 1. */
typedef void (*ext_event_fn)(combat_event* event, extension_agent* src, extension_agent* dst,
                             char* skill_name, uint64_t id, uint64_t revision);
/* cb_frame_ui: the render thread, every overlay frame inside the ImGui frame,
 * after zeqfal's windows; not while the overlay is hidden. in_world: 0 in
 * loading screens, character select or without the own character. hide_bits:
 * bit 0 hidden while in combat, bit 1 hidden while out of combat. Result
 * ignored. */
typedef void (*ext_frame_ui_fn)(uint32_t in_world, uint32_t hide_bits);
/* cb_options_page: the render thread, inside zeqfal's Options window while
 * this extension is selected in its extensions tab. Result ignored. */
typedef void (*ext_options_page_fn)(void);
/* cb_options_window_list: the render thread, inside the Options window, with
 * "squad", "dps", "skills", "metrics", "error", then NULL. Result ignored. */
typedef void (*ext_options_window_list_fn)(const char* window_name);
/* cb_game_frame: the game's frame thread, every game frame. The three
 * pointers are opaque. Result ignored. */
typedef void (*ext_game_frame_fn)(void* self_record, void* game_character, void* game_player);

/* Returned by an extension's init; stays owned by the extension, zeqfal copies
 * min(size, 192) bytes of it. */
typedef struct extension_function_table {
    union {
        uint64_t size;                  /* bytes zeqfal copies */
        const char* refusal_reason;     /* when signature is 0 (NULL: "unspecified") */
    };
    uint32_t signature;                 /* 0 refuses the load; else unique among loaded extensions */
    uint32_t imgui_version;             /* ZEQFAL_IMGUI_VERSION when a drawing callback is set */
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
    uint64_t not_kept;                  /* zeqfal keeps its own flag here */
} extension_function_table;
ZEQFAL_ASSERT(sizeof(extension_function_table) == 192, "extension_function_table layout");
ZEQFAL_ASSERT(offsetof(extension_function_table, size) == 0, "function table size");
ZEQFAL_ASSERT(offsetof(extension_function_table, refusal_reason) == 0, "function table refusal_reason");
ZEQFAL_ASSERT(offsetof(extension_function_table, signature) == 8, "function table signature");
ZEQFAL_ASSERT(offsetof(extension_function_table, imgui_version) == 12, "function table imgui_version");
ZEQFAL_ASSERT(offsetof(extension_function_table, name) == 16, "function table name");
ZEQFAL_ASSERT(offsetof(extension_function_table, build) == 24, "function table build");
ZEQFAL_ASSERT(offsetof(extension_function_table, cb_window_message) == 32, "function table cb_window_message");
ZEQFAL_ASSERT(offsetof(extension_function_table, cb_area_event) == 40, "function table cb_area_event");
ZEQFAL_ASSERT(offsetof(extension_function_table, cb_frame_ui) == 48, "function table cb_frame_ui");
ZEQFAL_ASSERT(offsetof(extension_function_table, cb_options_page) == 56, "function table cb_options_page");
ZEQFAL_ASSERT(offsetof(extension_function_table, cb_local_event) == 64, "function table cb_local_event");
ZEQFAL_ASSERT(offsetof(extension_function_table, cb_hotkey_message) == 72, "function table cb_hotkey_message");
ZEQFAL_ASSERT(offsetof(extension_function_table, cb_options_window_list) == 80,
              "function table cb_options_window_list");
ZEQFAL_ASSERT(offsetof(extension_function_table, reserved88) == 88, "function table reserved88");
ZEQFAL_ASSERT(offsetof(extension_function_table, cb_game_frame) == 112, "function table cb_game_frame");
ZEQFAL_ASSERT(offsetof(extension_function_table, reserved120) == 120, "function table reserved120");
ZEQFAL_ASSERT(offsetof(extension_function_table, not_kept) == 184, "function table not_kept");

/* One slot of zeqfal's extension table (192 bytes), as listextension hands it
 * out. Test `active` before anything else:
 *   free:    all zero.
 *   taken:   module all ones, size_limit 192, index, path (wide), quiet.
 *   loading: module all ones, the rest zero.
 *   loaded:  module, then the copied function table with zeqfal's own copies
 *            of the name and build, and active = 1. */
typedef struct extension_slot {
    HMODULE module;
    union {
        uint32_t signature;
        uint32_t size_limit;            /* while taken */
    };
    union {
        uint32_t imgui_version;
        uint32_t index;                 /* while taken */
    };
    union {
        char* name;
        wchar_t* path;                  /* while taken */
    };
    char* build;
    union {
        ext_message_fn cb_window_message;
        uint64_t quiet;                 /* while taken */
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
} extension_slot;
ZEQFAL_ASSERT(sizeof(extension_slot) == 192, "extension_slot layout");
ZEQFAL_ASSERT(offsetof(extension_slot, module) == 0, "slot module");
ZEQFAL_ASSERT(offsetof(extension_slot, signature) == 8, "slot signature");
ZEQFAL_ASSERT(offsetof(extension_slot, size_limit) == 8, "slot size_limit");
ZEQFAL_ASSERT(offsetof(extension_slot, imgui_version) == 12, "slot imgui_version");
ZEQFAL_ASSERT(offsetof(extension_slot, index) == 12, "slot index");
ZEQFAL_ASSERT(offsetof(extension_slot, name) == 16, "slot name");
ZEQFAL_ASSERT(offsetof(extension_slot, path) == 16, "slot path");
ZEQFAL_ASSERT(offsetof(extension_slot, build) == 24, "slot build");
ZEQFAL_ASSERT(offsetof(extension_slot, cb_window_message) == 32, "slot cb_window_message");
ZEQFAL_ASSERT(offsetof(extension_slot, quiet) == 32, "slot quiet");
ZEQFAL_ASSERT(offsetof(extension_slot, cb_area_event) == 40, "slot cb_area_event");
ZEQFAL_ASSERT(offsetof(extension_slot, cb_frame_ui) == 48, "slot cb_frame_ui");
ZEQFAL_ASSERT(offsetof(extension_slot, cb_options_page) == 56, "slot cb_options_page");
ZEQFAL_ASSERT(offsetof(extension_slot, cb_local_event) == 64, "slot cb_local_event");
ZEQFAL_ASSERT(offsetof(extension_slot, cb_hotkey_message) == 72, "slot cb_hotkey_message");
ZEQFAL_ASSERT(offsetof(extension_slot, cb_options_window_list) == 80, "slot cb_options_window_list");
ZEQFAL_ASSERT(offsetof(extension_slot, reserved88) == 88, "slot reserved88");
ZEQFAL_ASSERT(offsetof(extension_slot, cb_game_frame) == 112, "slot cb_game_frame");
ZEQFAL_ASSERT(offsetof(extension_slot, reserved120) == 120, "slot reserved120");
ZEQFAL_ASSERT(offsetof(extension_slot, active) == 184, "slot active");
ZEQFAL_ASSERT(offsetof(extension_slot, reserved188) == 188, "slot reserved188");

/* ---- the extension's exports ---- */

/* get_init_addr (required) and get_release_addr (optional): called once each,
 * at load on a thread-pool thread (or the thread calling addextension2) and at
 * unload (zeqfal's shutdown on the window thread, or the thread calling
 * removeextension2), with zeqfal's build string, its ImGuiContext*, the last
 * IDXGISwapChain* seen (may be NULL), zeqfal's module, the allocation
 * functions its ImGui context uses (hand them to ImGui::SetAllocatorFunctions),
 * and ZEQFAL_EXT_API_VERSION. get_init_addr returns the init function, NULL
 * when the DLL does not load as an extension; get_release_addr returns the
 * release function, or NULL. */
typedef void* (*ext_get_addr_fn)(const char* build, void* imgui_context, void* swap_chain, HMODULE host,
                                 void* (*host_malloc)(size_t), void (*host_free)(void*), uint32_t api);
/* The init function: right after get_init_addr, on its thread, with the
 * extension's own module, two out-values (0 on entry) and ZEQFAL_HOST_BUILD.
 * Returns the function table (NULL: "did not provide function table"). */
typedef extension_function_table* (*ext_init_fn)(HMODULE self, uint64_t* out_value, uint32_t* out_size,
                                                 uint32_t host_build);
/* The release function: after the last callback of this extension returned;
 * free everything here. Result ignored. */
typedef void (*ext_release_fn)(void);
/* get_update_url (optional): at load, before get_init_addr, when zeqfal's
 * extension updates are on. Returns the URL of a newer copy of the DLL, or
 * NULL; only https:// or scheme-less URLs are fetched. */
typedef const wchar_t* (*ext_get_update_url_fn)(const char* build, uint32_t api);

/* ---- zeqfal's exports an extension may call (GetProcAddress on the host
 * module), from any thread ---- */

/* "addextension2": loads a DLL the caller has loaded, quietly; returns 0 when
 * loaded, 1 refused, 2 ImGui version mismatch, 4 already loaded, 5 no function
 * table, 6 no init, 7 not loadable or no slot free. */
typedef uint32_t (*ext_addextension2_fn)(HMODULE loaded_by_caller);
/* "removeextension2": releases the loaded extension with the signature;
 * returns its module, or NULL. */
typedef HMODULE (*ext_removeextension2_fn)(uint32_t signature);
/* "listextension": calls visit for every slot in use, loading ones included. */
typedef void (*ext_listextension_fn)(void (*visit)(extension_slot* slot));
/* "e0": the path of zeqfal's settings file. */
typedef const wchar_t* (*ext_e0_fn)(void);
/* "e3": one time-stamped line in zeqfal's text log. */
typedef void (*ext_e3_fn)(const char* text);
/* "e4": the basic palette, 10 colours of four floats (ImVec4). */
typedef void* (*ext_e4_fn)(void);
/* "e5": fills five pointers: basic palette, profession back, profession front,
 * subgroup back, subgroup front colours. */
typedef void (*ext_e5_fn)(void** out5);
/* "e6": interface flags: bit 0 hidden, 1 always draw windows, 2 move lock with
 * alt, 3 click lock with alt, 4 fast close. "e7": the modifier keys, u16 each. */
typedef uint64_t (*ext_e6_fn)(void);
typedef uint64_t (*ext_e7_fn)(void);
/* "e8": the text as it is on zeqfal's extension log channel. */
typedef void* (*ext_e8_fn)(const char* text);
/* "e9" and "e10": inject an event (statechange 40, respectively 49, and the
 * signature are written into the caller's record); it comes back through
 * cb_area_event and cb_local_event. 0 when it could not be queued. */
typedef uint32_t (*ext_e9_fn)(combat_event* event, uint32_t signature);

#ifdef __cplusplus
}
#endif
#undef ZEQFAL_ASSERT
#endif
