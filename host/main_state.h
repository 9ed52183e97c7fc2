// The module's single global record and the globals that process attach sets.
// Every field has one writer thread; other threads only read whole words.
#pragma once
#include <windows.h>
#include <stdint.h>
#include "imgui.h"

struct lang_table;
struct extension_slot;
struct slot_pool;
struct ImFont;

// Game message handlers that check their payload size, each with a warn-once flag.
constexpr uint32_t message_checked_handlers = 8;

struct main_state {
    lang_table* lang;
    char* build;                 // 4096-byte buffer
    wchar_t* addon_dir;          // game folder + "addons\zeqfal", no trailing backslash
    wchar_t* docs_dir;
    wchar_t* module_path;
    wchar_t* ini_path;
    wchar_t* log_path;
    HANDLE log_file;             // INVALID_HANDLE_VALUE when not open
    extension_slot* ext_slots;   // 129 records of 192 bytes
    uint64_t* ext_out_value;
    uint32_t* ext_out_size;
    uint32_t ext_count;
    uint32_t update_remote_date;
    char* update_remote_md5;
    uint32_t update_local_date;
    char* update_local_md5;
    const char* wine_version;    // NULL on Windows
    char* imgui_ini;             // 384 bytes, UTF-8
    ImVec4* colours;             // 10
    ImVec4* colours_chcli;       // 13
    ImVec4* colours_buffs;       // 13
    ImVec4* colours_graphs;      // 3
    ImVec4* colours_lists;       // 21
    ImFont* font;
    float text_width_cache[3];
    void* icon_table;
    HWND hwnd;
    void* d3d_context;
    void* d3d_device;
    void* d3d_rtv;
    void* swap_chain;
    void** swap_chain_vtable;
    void* orig_present;
    void* orig_resize_buffers;
    uint16_t device_ready;
    uint16_t table_hook_live;
    uint16_t hidden;
    uint64_t frame_count;
    uint64_t code_start;
    uint64_t code_size;
    void* trampoline_area;
    uint64_t game_state;
    uint32_t init_ok;
    uint32_t first_frame_done;
    uint32_t events_suppressed;
    uint32_t warning_budget;
    uint32_t cache_chunk;
    uint32_t present_hook_placed;
    uint32_t ext_want_combat;
    uint32_t ext_want_options_page;
    uint32_t ext_want_options_windows;
    uint32_t ext_want_window_messages;
    uint32_t message_mismatch_seen;
    // Warn-once flags of the size-checked message handlers and of the map data handler:
    // set at the first mismatch each reports; cleared, the next one is reported again.
    uint32_t message_warned[message_checked_handlers];
    uint32_t map_data_warned;
    uint32_t pattern_misses;
    uint32_t pattern_misses_optional;
    uint32_t wndproc_flag;
    uint32_t clock_not_invariant;
    uint32_t code_differs;
    uint32_t content_mismatch;
    uint32_t tick_sample_new;
    uint32_t tick_sample_old;
    uint64_t tick_sample_new_time;
    uint64_t tick_sample_old_time;
    uint64_t frame_hook_placed;
    uint64_t slowva_last;
    uint32_t game_frames;
    uint32_t tick_last;
    uint64_t tick_last_time;
    uint64_t tick_origin;
    uint16_t map_id;
    uint16_t map_word1;
    uint16_t map_word2;
    uint32_t map_word3;
    uint32_t server_time_base;
    int32_t server_time_skew;
    uint64_t server_time_taken;
    uint32_t map_level;
    ImVec4 prof_front[10];
    ImVec4 prof_back[10];
    ImVec4 sq_front[16];
    ImVec4 sq_back[16];
    uint32_t log_suppressed;
    uint32_t key_capture[2];
    HANDLE thread_event;         // -1 when not running or closed
    HANDLE thread_poll;
    HANDLE thread_metrics;
    HANDLE thread_agent;

    // --- settings: [session] values and [keys] values (one field per key) ---
    wchar_t* boss_encounter_path_w;   // 384 characters
    char* boss_encounter_path;        // 384 bytes, UTF-8
    slot_pool* boss_ids;
    uint32_t no_warn_nonessential_patterns;
    // [session]; ignore_error_log lives in the logs block below
    uint32_t history_length;
    uint32_t history_length_individual;
    uint32_t historyselfonly2;
    uint32_t target_mb_usage;
    uint32_t minimum_fight_duration;
    uint32_t ignore_wvw_conditions_historical;
    uint32_t disconnected_history_time;
    uint32_t ueh_filter;
    uint32_t always_draw_windows;
    uint32_t hide_in_combat;
    uint32_t show_in_combat;
    uint32_t movelock_altui;
    uint32_t clicklock_altui;
    uint32_t window_fastclose;
    uint32_t font_size;
    uint32_t check_version3;
    uint32_t check_version3_ext;
    uint32_t check_version3_lang;
    uint32_t no_obl_combattext;
    uint32_t no_obl_alltext;
    uint32_t slowva;
    uint32_t reset_on_partychange;
    uint32_t reset_on_profchange;
    uint32_t reset_on_buildchange;
    uint32_t reset_on_mapchange;
    uint32_t boss_encounter_saving;
    uint32_t minimum_log_duration_pve;
    uint32_t boss_encounter_savemap;
    uint32_t boss_encounter_savemap_disableatlaunch;
    uint32_t boss_encounter_npc_dirs;
    uint32_t boss_encounter_player_dirs;
    uint32_t boss_encounter_guild_dirs;
    uint32_t boss_encounter_savewvw;
    uint32_t boss_encounter_minsq;
    uint32_t boss_encounter_maxsq;
    uint32_t boss_encounter_pctsq;
    uint32_t boss_encounter_minenemy;
    uint32_t minimum_log_duration;
    uint32_t wvwinactive;
    // [keys]: virtual-key codes, 0 = not bound
    uint32_t global_mod1;
    uint32_t global_mod2;
    uint32_t global_hide;
    uint32_t global_close;
    uint32_t global_options;
    uint32_t global_chcli1e;
    uint32_t global_chcli2e;
    uint32_t global_chcli3e;
    uint32_t global_chcli4e;
    uint32_t global_chcli5e;
    uint32_t global_chcli6e;
    uint32_t global_chcli7e;
    uint32_t global_chcli8e;
    uint32_t global_buffs1e;
    uint32_t global_buffs2e;
    uint32_t global_buffs3e;
    uint32_t global_buffs4e;
    uint32_t global_graphs;
    uint32_t global_selfstats;
    uint32_t global_selfskills;
    uint32_t global_metrics;
    uint32_t global_self;
    // --- end settings ---

    // --- logs and fault guard ---
    uint32_t ignore_error_log;   // setting "ignore_error_log" (loaded with [session]): the crash notice opens no file
    // --- end logs and fault guard ---

    // --- start-up and shutdown ---
    volatile LONG closing;        // set by the shutdown: no overlay frame starts any more
    volatile LONG frame_active;   // overlay frames between startup_frame_begin and _end
    // --- end start-up and shutdown ---

    // --- overlay frame and window procedure ---
    uint64_t frame_time_us;       // microseconds spent in the last overlay frame
    WNDPROC game_wndproc;         // the game window's own procedure, called for what is passed on
    // key_capture[0]: armed by the Options window; [1]: the key the next key-down gave
    // --- end overlay frame and window procedure ---

    // --- pattern results, message context, worker tick records (added by their modules) ---
    uint8_t* trampoline_cursor;   // next free byte of the trampoline area (set by the attach)
    volatile LONG hook_hits[38];  // times each hook entry's detour ran (counted by its trampoline's call)
    const struct registry_entry* links;   // the link registry, for checks from outside (start-up)
    uint32_t link_count;
};

extern main_state g_main;

// Block size of the event and agent pools: the smallest CPU cache, kept within these
// bounds by main init. Before main init (cache_chunk still 0) pools get the smallest.
constexpr uint32_t cache_chunk_min = 16384;
constexpr uint32_t cache_chunk_max = 0x80000;
inline uint32_t main_cache_chunk() { return g_main.cache_chunk ? g_main.cache_chunk : cache_chunk_min; }

// Process-wide values recorded at process attach, outside the record.
struct module_globals {
    HMODULE module_handle;
    uintptr_t module_base;
    uint32_t module_size;
    void* module_entry;
    uintptr_t game_base;
    uint32_t game_size;
    void* game_entry;
    uint64_t code_start;
    uint64_t code_size;
    HANDLE process;
    HANDLE process_heap;
    uint32_t start_time;           // timeGetTime at start-up proper
    uint32_t minimum_post_delay;   // 0; 200 under Wine
    HMODULE ntdll;
    void* nt_delay_execution;
    void* zw_set_timer_resolution;
};

extern module_globals g_mod;

main_state* startup_main_state();
