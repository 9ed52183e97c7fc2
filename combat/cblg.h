// Combat-log writer. Each saved fight (or map log) is handed to a thread of its
// own that writes one CBLG file - header, agents, skills, then every recorded
// event followed by the definition, content-id, note and log-end records it
// appends - packs it into a one-entry zip archive "<local time>.zcblg" in the
// log folder and reports the result on message-log channel 3 (failures on 9).
//
// CBLG files are read by other programs: the byte layout is a stored format.
// Never overwrites: a name already taken gets "-1", "-2", ... before the
// extension; the raw file is deleted only once its archive is in place.
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "combat/event.h"

struct slot_pool;
struct name_record;

constexpr uint32_t log_agent_elite_none = 0xFFFFFFFF;   // characters, gadgets, attack targets

// One agent of a log as the fight's agent list holds it and the file stores it.
struct log_agent_entry {
    uint64_t unique_id;
    uint32_t code;            // profession; species; 0xFFFF0000 | species for gadgets and attack targets
    uint32_t elite;           // players: elite specialisation; log_agent_elite_none for others
    int16_t toughness;        // the four attribute words; replaced by 0 or 10 for players in the file
    int16_t concentration;
    int16_t healing;
    int16_t size_a;
    int16_t condition;
    int16_t size_b;
    char names[64];           // name; squad members: then account, then subgroup; each NUL-ended
    uint8_t squad;            // players: 2 squad member, 1 other; 0 for other kinds
    uint8_t hostile;          // players: engaged_squad
    uint8_t reserved[2];
};
static_assert(sizeof(log_agent_entry) == 96, "log_agent_entry layout");
static_assert(offsetof(log_agent_entry, code) == 8);
static_assert(offsetof(log_agent_entry, elite) == 12);
static_assert(offsetof(log_agent_entry, toughness) == 16);
static_assert(offsetof(log_agent_entry, concentration) == 18);
static_assert(offsetof(log_agent_entry, healing) == 20);
static_assert(offsetof(log_agent_entry, size_a) == 22);
static_assert(offsetof(log_agent_entry, condition) == 24);
static_assert(offsetof(log_agent_entry, size_b) == 26);
static_assert(offsetof(log_agent_entry, names) == 28);
static_assert(offsetof(log_agent_entry, squad) == 92);
static_assert(offsetof(log_agent_entry, hostile) == 93);

// The job. Built at the fight's end; cblg_writer_thread owns it and frees it,
// its pools (deferred destroy) and its three text buffers (tracked heap).
struct log_writer_context {
    int64_t time;                     // time() when the fight ended; names the file
    slot_pool* events;                // queued_event slots in recording order
    slot_pool* agents;                // log_agent_entry slots in the order added
    uint32_t species;                 // the fight's target species (1 none, 2 map log)
    uint32_t run_on_species;          // 0 when none
    const name_record* target_name;
    wchar_t* player_folder;           // 384 characters
    wchar_t* guild_folder;            // 384 characters
    wchar_t* path;                    // 260 characters: the raw file's path
    uint64_t game_context;            // for gcall_thread_init
};

// One skill table entry as the writer reads it.
struct cblg_skill_info {
    const char* name;                 // NULL: the decimal id is written
    uint64_t content;                 // the game's skill definition, 0 when none
    const uint32_t* formulas;         // formula_count entries of 16 words (formula_entry)
    uint32_t formula_count;
    uint64_t timing_data;             // captured skill data holding the timing list
    float range;
    uint8_t special_a;
    uint8_t buff_type;
    uint8_t category;
    uint8_t stacking_kind;
};

// What the writer takes from the skill table, the combat context and the map
// queries; their owners install the functions. A NULL member reads as 0
// (skill_get leaves the entry empty, name_text "").
struct cblg_model_links {
    uint32_t (*skill_count)();
    // The entry of an id below the skill count, loaded on first use (which
    // may request its name from the game).
    void (*skill_get)(uint32_t id, cblg_skill_info* out);
    uint32_t (*formula_mode_met)(uint32_t mode);     // current map, no destination
    uint32_t (*formula_base_code)();
    uint32_t (*special_buff_type)(uint32_t index);   // 0: the type of skill 762, 2: 27737, 3: 31413
    uint32_t (*param_word)(uint32_t index);          // 13: skill 736, 15: skill 19426 at 18
    uint32_t (*kind180_count)();
    uint32_t (*kind289_count)();
    float (*kind180_duration)(uint32_t id);          // the kind-180 duration table
    uint32_t (*map_is_wvw)();
    const char* (*name_text)(const name_record* name);
};
extern cblg_model_links g_cblg_links;

// Longest raw path; 10 more characters stay free for ".tmp.zip", ".zcblg" and
// a "-N" suffix of the final name.
constexpr uint32_t cblg_path_limit = 259;
constexpr uint32_t cblg_name_reserve = 10;
constexpr uint32_t cblg_suffix_limit = 999;

// Thread procedure (CreateThread with the job; the creator closes the handle).
DWORD WINAPI cblg_writer_thread(void* job);
// Frees a job and all it holds (its pools through pool_destroy_later): what the
// writer does at its end, and what a creator does when no thread could start.
void cblg_job_free(log_writer_context* job);

// Creates the log folder and a new raw file (exclusive: a taken name gets a
// suffix); fills job->path. NULL after a reported failure.
FILE* cblg_open_file(log_writer_context* job);
// Logs a failed open of path with errno (text log and channel 9).
void cblg_report_open_error(const wchar_t* path);
// Writes the CBLG file; the end offset, or 0 when a write failed (the file
// then holds what was written).
uint64_t cblg_write(FILE* file, log_writer_context* job);
// Packs the whole of raw into a new archive at zip_path with one entry
// (deflate level 6, dated by time as local time). false after any failed
// step; the partial archive is then removed.
bool cblg_zip(FILE* raw, const wchar_t* zip_path, const char* entry_name, int64_t time);

// Makes one folder name from game or player text safe in place (capacity in
// characters, at least 8): strips < > : " / \ | ? * and control characters and
// trailing dots and spaces, prefixes reserved device names with "_", and gives
// "(none)" for what is left empty.
void cblg_clean_folder_name(wchar_t* name, size_t capacity);
