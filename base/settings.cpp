/*
 * Moves settings between an ini file and the fields of g_main, driven by two tables whose rows tie
 * a key to a field, a default and a bound. Loading works out the default, reads the key, applies
 * the bound and stores the result; saving writes the fields back through the same rows. The
 * map-saving switch, the boss path and the boss id set do not fit a row and have steps of their
 * own. The full load and save use g_main.ini_path, which must be filled in before. The update
 * check and the advanced style switch are reached through settings_link.
 */
#include "base/settings.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "base/appearance.h"
#include "base/heap.h"
#include "base/ini.h"
#include "base/lang.h"
#include "base/log.h"
#include "host/main_state.h"

// Zero-initialised as a global, so an entry reads as NULL until its owner sets it.
settings_links settings_link;
uint32_t settings_memory_gib;

namespace {

const wchar_t* const session = L"session";
const wchar_t* const keys = L"keys";

enum bound : uint8_t {
    bound_none,
    bound_at_least_1,  // 1 and below (negatives too) become 1
    bound_flag,        // any non-zero value becomes 1
    bound_font,        // settings_font_min to settings_font_max
    bound_range,       // 0 to the row's max; outside, the default applies (and is logged)
};

enum default_kind : uint8_t {
    default_fixed,
    default_history,  // 4 fights below 13 GiB, else 10
    default_memory,   // 512 MB below 13 GiB, else 1024
};

// The member pointer lets one loop reach differently named fields of g_main. Rows that leave out
// max get 0 there, which has no effect because only bound_range looks at it.
struct key_row {
    const wchar_t* key;
    uint32_t main_state::*field;
    int32_t def;
    uint8_t kind;
    uint8_t bound;
    int32_t max;  // bound_range only
};

// The key in the file is the field's name turned into text, so renaming a field in main_state also
// renames its key, and values stored under the old name are no longer found.
#define ROW(name, def, bnd) {L"" #name, &main_state::name, def, default_fixed, bnd, 0}
// An integer whose sensible values are 0 to max: a stored negative would otherwise read as
// a huge unsigned number (an inactivity limit of -1 seconds would never end a fight).
#define INT_ROW(name, def, max) {L"" #name, &main_state::name, def, default_fixed, bound_range, max}

constexpr int32_t day_seconds = 86400;
// 20160 minutes are 1209600000 ms, well below the 2147483648 ms at which a signed 32-bit
// difference changes sign.
constexpr int32_t fortnight_minutes = 14 * 24 * 60;  // clock comparisons hold for 24.8 days
// The largest int32_t, so with this maximum bound_range turns away negative values only.
constexpr int32_t any_count = 0x7FFFFFFF;
constexpr int32_t key_code_max = 255;

// "boss_encounter_savemap" (read after its launch switch), "boss_encounter_path" and the
// boss id set are handled apart.
const key_row session_rows[] = {
    {L"history_length", &main_state::history_length, 0, default_history, bound_at_least_1},
    {L"history_length_individual", &main_state::history_length_individual, 0, default_history,
     bound_at_least_1},
    ROW(historyselfonly2, 0, bound_none),
    {L"target_mb_usage", &main_state::target_mb_usage, 0, default_memory, bound_range, 1 << 20},
    INT_ROW(minimum_fight_duration, 3, day_seconds),
    ROW(ignore_wvw_conditions_historical, 1, bound_flag),
    INT_ROW(disconnected_history_time, 30, fortnight_minutes),
    INT_ROW(ueh_filter, 103000, any_count),
    ROW(ignore_error_log, 0, bound_none),
    ROW(no_warn_nonessential_patterns, 0, bound_none),
    ROW(always_draw_windows, 0, bound_none),
    ROW(hide_in_combat, 0, bound_none),
    ROW(show_in_combat, 0, bound_none),
    ROW(movelock_altui, 0, bound_none),
    ROW(clicklock_altui, 0, bound_none),
    ROW(window_fastclose, 1, bound_none),
    ROW(font_size, 13, bound_font),
    ROW(check_version3, 1, bound_none),
    ROW(check_version3_ext, 1, bound_none),
    ROW(check_version3_lang, 1, bound_none),
    ROW(no_obl_combattext, 0, bound_none),
    ROW(no_obl_alltext, 0, bound_none),
    ROW(slowva, 0, bound_none),
    ROW(reset_on_partychange, 1, bound_flag),
    ROW(reset_on_profchange, 1, bound_flag),
    ROW(reset_on_buildchange, 1, bound_flag),
    ROW(reset_on_mapchange, 0, bound_flag),
    ROW(boss_encounter_saving, 0, bound_none),
    INT_ROW(minimum_log_duration_pve, 10, day_seconds),
    ROW(boss_encounter_savemap_disableatlaunch, 0, bound_none),
    ROW(boss_encounter_npc_dirs, 1, bound_none),
    ROW(boss_encounter_player_dirs, 0, bound_none),
    ROW(boss_encounter_guild_dirs, 0, bound_none),
    ROW(boss_encounter_savewvw, 0, bound_none),
    INT_ROW(boss_encounter_minsq, 5, any_count),
    INT_ROW(boss_encounter_maxsq, 50, any_count),
    INT_ROW(boss_encounter_pctsq, 50, any_count),
    INT_ROW(boss_encounter_minenemy, 1, any_count),
    INT_ROW(minimum_log_duration, 10, day_seconds),
    INT_ROW(wvwinactive, 15, day_seconds),
};

// The bound replaces an outside value by the row's default: a stored 300 for global_hide becomes
// 72, not 255.
const key_row key_rows[] = {
    INT_ROW(global_mod1, 16, key_code_max),    INT_ROW(global_mod2, 18, key_code_max),
    INT_ROW(global_hide, 72, key_code_max),    INT_ROW(global_close, 81, key_code_max),
    INT_ROW(global_options, 84, key_code_max), INT_ROW(global_chcli1e, 0, key_code_max),
    INT_ROW(global_chcli2e, 0, key_code_max),  INT_ROW(global_chcli3e, 0, key_code_max),
    INT_ROW(global_chcli4e, 0, key_code_max),  INT_ROW(global_chcli5e, 0, key_code_max),
    INT_ROW(global_chcli6e, 0, key_code_max),  INT_ROW(global_chcli7e, 0, key_code_max),
    INT_ROW(global_chcli8e, 0, key_code_max),  INT_ROW(global_buffs1e, 0, key_code_max),
    INT_ROW(global_buffs2e, 0, key_code_max),  INT_ROW(global_buffs3e, 0, key_code_max),
    INT_ROW(global_buffs4e, 0, key_code_max),  INT_ROW(global_graphs, 86, key_code_max),
    INT_ROW(global_selfstats, 0, key_code_max), INT_ROW(global_selfskills, 0, key_code_max),
    INT_ROW(global_metrics, 0, key_code_max),  INT_ROW(global_self, 83, key_code_max),
};

#undef ROW
#undef INT_ROW

// A gib of 0, which settings_physical_gib returns when the system query fails, counts as below 13
// and selects the small defaults.
int32_t row_default(const key_row& row, uint32_t gib) {
    switch (row.kind) {
    case default_history: return gib < 13 ? 4 : 10;
    case default_memory: return gib < 13 ? 512 : 1024;
    default: return row.def;
    }
}

// Signed comparisons: a stored negative is below every lower bound.
uint32_t apply_bound(int32_t value, const key_row& row, int32_t def) {
    switch (row.bound) {
    case bound_at_least_1: return value <= 1 ? 1 : (uint32_t)value;
    case bound_flag: return value != 0 ? 1 : 0;
    case bound_font:
        // Out-of-range sizes move to the nearer end without a log line: 2 becomes 5 and 200
        // becomes 64.
        if (value <= (int32_t)settings_font_min) return settings_font_min;
        return value > (int32_t)settings_font_max ? settings_font_max : (uint32_t)value;
    case bound_range:
        // Unlike the font size, an outside value is not moved to the nearer end. With 8 GiB of
        // memory, a target_mb_usage of 2000000 exceeds 1048576, so 512 is used.
        if (value >= 0 && value <= row.max) return (uint32_t)value;
        log_printf("warning: setting \"%ls\" is %d, outside 0 to %d: its default %d applies", row.key, value,
                   row.max, def);
        return (uint32_t)def;
    // bound_none keeps the bits as they are, so a stored -1 becomes 4294967295 in the field.
    default: return (uint32_t)value;
    }
}

void load_rows(const wchar_t* section, const key_row* rows, size_t count, const wchar_t* path,
               uint32_t gib) {
    for (size_t i = 0; i < count; ++i) {
        // Worked out once per row and used twice: for the read, and again as the fallback when the
        // value read is out of range.
        int32_t def = row_default(rows[i], gib);
        int32_t value = ini_read_int(section, rows[i].key, def, path);
        g_main.*rows[i].field = apply_bound(value, rows[i], def);
    }
}

// Writes the values in use, not those once read, so a number that a bound corrected on loading is
// replaced in the file at the next save.
void save_rows(const wchar_t* section, const key_row* rows, size_t count, const wchar_t* path) {
    for (size_t i = 0; i < count; ++i)
        ini_write_int(section, rows[i].key, g_main.*rows[i].field, path);
}

// The buffers are allocated once and reused by a later load. The same character count gives 768
// bytes for the wide path and 384 for the UTF-8 one.
void ensure_path_buffers() {
    if (!g_main.boss_encounter_path_w)
        g_main.boss_encounter_path_w = (wchar_t*)heap_alloc(settings_path_chars * sizeof(wchar_t));
    if (!g_main.boss_encounter_path)
        g_main.boss_encounter_path = (char*)heap_alloc(settings_path_chars);
}

void ensure_boss_pool() {
    // An existing set is kept as it is, so load_boss_ids adds to it and does not start afresh.
    if (g_main.boss_ids) return;
    slot_pool* pool = (slot_pool*)heap_alloc_untracked(sizeof(slot_pool));
    g_main.boss_ids = pool_init(pool, 16, sizeof(boss_id_record), NULL, NULL);
}

void load_boss_ids(const wchar_t* path) {
    ensure_boss_pool();
    char* text = ini_read_string(session, L"boss_encounter_ids2", L"", path);
    uint8_t* bytes = NULL;
    uint32_t length = b64_decode(&bytes, text, 0);
    // The integer division drops an incomplete record at the end: 30 decoded bytes give 24, which
    // are two records of 12.
    uint32_t whole = length / sizeof(boss_id_record) * sizeof(boss_id_record);
    if (whole) pool_add_array(g_main.boss_ids, bytes, whole);
    heap_free(bytes);
    heap_free(text);
}

void load_boss_path(const wchar_t* path) {
    ensure_path_buffers();
    // A longer path is cut to 383 characters plus the terminator.
    GetPrivateProfileStringW(session, L"boss_encounter_path", L"", g_main.boss_encounter_path_w,
                             settings_path_chars, path);
    char* utf8 = ini_utf8(g_main.boss_encounter_path_w);
    // One UTF-16 unit can need three bytes in UTF-8, so a path that fits the wide buffer may be
    // too long for this one; hence the explicit size.
    ini_copy_utf8(g_main.boss_encounter_path, settings_path_chars, utf8);
    heap_free(utf8);
}

}  // namespace

uint32_t settings_physical_gib() {
    if (settings_memory_gib) return settings_memory_gib;
    MEMORYSTATUSEX status = {};
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return 0;
    // Rounds down, so 15.9 GiB reported by the system count as 15, and 12.9 count as 12 and fall
    // below the limit of 13.
    return (uint32_t)(status.ullTotalPhys >> 30);
}

void settings_load_session(const wchar_t* path) {
    uint32_t gib = settings_physical_gib();
    load_rows(session, session_rows, sizeof session_rows / sizeof session_rows[0], path, gib);
    // Has to follow the session rows, which fill in the launch switch. With the switch set the
    // stored value is not read, and the 0 is also what the next save writes unless the field
    // changes meanwhile.
    g_main.boss_encounter_savemap =
        g_main.boss_encounter_savemap_disableatlaunch
            ? 0
            : (uint32_t)ini_read_int(session, L"boss_encounter_savemap", 0, path);
    load_boss_path(path);
    load_boss_ids(path);
    load_rows(keys, key_rows, sizeof key_rows / sizeof key_rows[0], path, gib);

    // Comes last so that the new thread finds the settings in place. Closing the handle does not
    // stop the thread; it only gives up this reference to it.
    if (g_main.check_version3 && settings_link.update_check_thread) {
        HANDLE thread = CreateThread(NULL, 0, settings_link.update_check_thread, NULL, 0, NULL);
        if (thread) CloseHandle(thread);
    }
}

void settings_save_session(const wchar_t* path) {
    save_rows(keys, key_rows, sizeof key_rows / sizeof key_rows[0], path);
    save_rows(session, session_rows, sizeof session_rows / sizeof session_rows[0], path);
    ini_write_int(session, L"boss_encounter_savemap", g_main.boss_encounter_savemap, path);
    ini_write_wide(session, L"boss_encounter_path",
                   g_main.boss_encounter_path_w ? g_main.boss_encounter_path_w : L"", path);
    // An empty set is written too, so that removed ids stay removed.
    void* flat = NULL;
    uint64_t bytes = g_main.boss_ids ? pool_flatten(g_main.boss_ids, &flat) : 0;
    ini_write_blob(session, L"boss_encounter_ids2", flat, (uint32_t)bytes, path);
    heap_free(flat);
}

void settings_load_all() {
    const wchar_t* path = g_main.ini_path;
    settings_load_session(path);
    settings_load_appearance(path, 0);
    lang_load(0);
}

uint32_t settings_advanced_style() { return settings_link.advanced_style ? settings_link.advanced_style() : 0; }

void settings_save() {
    const wchar_t* path = g_main.ini_path;
    // The begin and end calls enclose the writes of both parts. settings_save_session does not
    // make them itself, so a direct call to it runs without them.
    ini_save_begin(path);
    settings_save_session(path);
    // Without a registered switch the style reads as 0, and the appearance keys are not written.
    if (settings_advanced_style()) appearance_save(path);
    ini_save_end();
}
