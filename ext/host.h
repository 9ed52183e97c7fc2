// Extension host: finds extension DLLs, loads and validates them into the
// extension table (g_main.ext_slots), updates them in place, releases them, and
// calls their callbacks.
//
// Nothing of a DLL runs before its file was read and found to be a sound
// 64-bit DLL exporting get_init_addr; others are refused as not loadable.
//
// Calling into an extension: every caller raises the slot's in-flight count
// before it reads the callback pointer (once, into a local) and lowers it after
// the call; no host lock is held around a callback, and every call runs under
// the fault guard, so a faulting callback is reported and skipped. An unload
// clears the slot, waits (bounded) until the count drains, and only then
// releases and frees the module, outside module_lock.
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "ext/interface.h"

struct main_state;
struct fetch_result;

// Result of a load (ext_load, addextension2). 3 is not used.
enum extension_status : uint32_t {
    ext_status_ok = 0,              // loaded, or passed over silently (not an extension)
    ext_status_refused = 1,         // signature 0
    ext_status_imgui_mismatch = 2,
    ext_status_duplicate = 4,       // an extension with this signature is loaded
    ext_status_no_table = 5,        // init returned NULL
    ext_status_no_init = 6,         // no get_init_addr
    ext_status_load_failed = 7,     // the DLL did not load, or no slot was free
};

constexpr uint32_t ext_slot_count = 129;   // 128 handed out, the last never
constexpr uint32_t ext_slot_usable = 128;
constexpr uint32_t ext_size_limit = 192;   // bytes of a function table copied
constexpr uint32_t ext_min_file_size = 257;

// Delay before a released slot's name and build copies are freed (10000 ms:
// listextension callers may still read them; tests shorten it).
extern uint32_t ext_free_delay_ms;
// Deferred frees and unloads not yet run.
uint32_t ext_deferred_pending();

// The host's allocation functions handed to extensions: the tracked heap that
// the host's ImGui context allocates from.
void* ext_host_malloc(size_t size);
void ext_host_free(void* block);

// Scans the game's "bin64\" folder, the game folder and the module's folder
// (unless it is one of the two) and queues one load per DLL.
void ext_scan();
// folder ends in a backslash.
void ext_scan_folder(const wchar_t* folder);
// Loads queued by scans that have not finished yet.
uint32_t ext_loads_pending();

// Under module_lock: the first free slot of 0..127, marked taken (module all
// ones, index); raises ext_count. NULL when none is free.
extension_slot* ext_slot_alloc(main_state* s);
// Runs the load of a taken slot on the calling thread.
uint32_t ext_load(extension_slot* slot);

// Calls the module's export with the standard seven arguments (build string,
// ImGui context, swap chain, own module, ext_host_malloc, ext_host_free, 11);
// NULL when the module lacks it or the call faults.
void* ext_call_export(HMODULE module, const char* name);

// The first loaded slot with the signature: NULL when none; with minimum 0 the
// address of its ext_out_value element; with a non-zero minimum that address
// only when its ext_out_size is at least minimum.
uint64_t* ext_find_by_signature(main_state* s, uint32_t signature, uint32_t minimum);

// Whether module is the module of a loaded extension.
bool ext_module_loaded(HMODULE module);

// Releases one extension: clears the slot (when given and still holding
// module), waits for its callbacks to finish, calls its release function and
// frees the module when free_module is set. Called from inside one of that
// extension's own callbacks, or when its callbacks have not returned within
// ext_drain_wait_ms, the release and free run later on a timer, once they
// have. false when the slot no longer held module (another caller released
// it) or module is 0 or all ones (still loading).
bool ext_unload(extension_slot* slot, HMODULE module, uint32_t free_module);
// How long an unload waits for running callbacks before it hands the release
// on (2000 ms), and how often the handed-on release looks again (50 ms).
extern uint32_t ext_drain_wait_ms;
extern uint32_t ext_drain_retry_ms;

// http_get callback of an extension update; user points at the caller's module
// handle, which gets the (re)loaded module. 1 after a body was received.
uint32_t ext_update_done(fetch_result* result);

// Callback access for the loops below and for other callers: raises the
// in-flight count of slot index and returns the callback at byte offset of a
// loaded slot, or NULL (count not raised) when the slot is not loaded or the
// callback is not set. Every non-NULL result is paired with ext_callback_end.
void* ext_callback_begin(uint32_t index, size_t offset);
void ext_callback_end(uint32_t index);

// The callback chains. Each walks slots 0 to ext_count - 1 in order, re-reading
// the count after each call, and skips slots without the callback.
// Window and hotkey messages: returns the message after the chain; *changed
// (may be NULL) is set when an extension returned a different message.
uint32_t ext_window_message(HWND window, uint32_t message, WPARAM wparam, LPARAM lparam,
                            bool* changed);
uint32_t ext_hotkey_message(HWND window, uint32_t message, WPARAM wparam, LPARAM lparam,
                            bool* changed);
void ext_frame_ui(uint32_t in_world, uint32_t hide_bits);
void ext_options_window_list(const char* window_name);
void ext_game_frame(void* self_record, void* game_character, void* game_player);
// The options page of one extension, named by slot index and signature (both
// must still match); false when that extension is gone or has no page.
bool ext_options_page(uint32_t index, uint32_t signature);
// Area or local event callbacks of every slot (cb_area_event when area).
void ext_event_callbacks(bool area, combat_event* event, extension_agent* src,
                         extension_agent* dst, char* skill_name, uint64_t id);
