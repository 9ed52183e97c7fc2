// Combat context: the combat model's single global record (g_combat). It holds the
// slot table of tracked agents by instance id, the fixed agent records, the fight
// state and lists, the name pools, the skill table, the formula tables, the targets,
// the self agent and the map words, and two locks; and the accessors every subsystem
// calls: agent lookups, name records and their requests, skill entries, the summary
// of a viewed fight and the formula filters.
//
// Lookups never return NULL: a miss gives the sentinel record (or the default name
// entry, or skill entry 0). The game thread writes the slot table without a lock;
// every lookup confirms a found record through its own instance_id under the fault
// guard, so a stale entry reads as a miss.
//
// Lock order: slots_lock before an agent's lock; fight_lock (re-entrant) before an
// agent's lock. A path that needs both fight_lock and an agent's lock takes
// fight_lock first; no path holds two agents' locks at once.
#pragma once
#include <windows.h>
#include <stdint.h>

#include "combat/skills.h"
#include "game/namereq.h"

struct agent_record;
struct disconnected_cache_entry;
struct fight_history_record;
struct ring_list;
struct slot_pool;
struct view_summary;
struct areastats_column;
struct graph_series_entry;
struct queued_event;

constexpr uint32_t name_text_bytes = 129;        // 128 text bytes, the last always 0
constexpr uint32_t name_retry_ms = 2000;
constexpr uint32_t name_try_limit = 10;
constexpr uint64_t first_unique_id = 2000;
constexpr uint32_t slot_table_size = 65536;
constexpr uint32_t evaluator_count = 128;
constexpr uint32_t combiner_count = 23;
constexpr uint32_t level_table_size = 128;
constexpr uint32_t profession_count = 10;
constexpr uint32_t profession_name_bytes = 128;
constexpr uint32_t folder_bytes = 768;           // 384 wide characters

enum name_state : uint16_t { NAME_IDLE = 0, NAME_REQUESTED = 1, NAME_RESOLVED = 2 };

// Name request kinds (name_request.kind); name_kind_agent may be or'ed into kinds 1
// and 2 of requests made with combat_agent_name_request.
enum : uint32_t {
    NAME_KIND_SKILL = 0,     // target: a skill_record
    NAME_KIND_RECORD = 1,    // target: a name_record
    NAME_KIND_TEXT = 2,      // target: a text buffer of the request's size (0: 128)
    name_kind_agent = 0x100, // the answer also names an agent record
};

struct name_record {
    uint64_t retry_ms;       // last empty answer; 0 after success
    uint32_t id;
    uint16_t state;          // name_state
    uint8_t tries;
    char text[name_text_bytes];   // UTF-8; "%u" of the id until resolved
};

// The name pools (combat_context.name_pools).
enum : uint32_t {
    NAME_POOL_SPECIES = 0,
    NAME_POOL_GADGET = 1,
    NAME_POOL_MAP = 2,
    NAME_POOL_EXTRA_A = 3,
    NAME_POOL_EXTRA_B = 4,
    NAME_POOL_EXTRA_C = 5,
    NAME_POOL_COUNT = 6,
};

struct gadget_marker_entry {
    uint32_t species;        // gadget species id
    uint32_t unused;         // written as 0
    uint8_t valid;
    uint8_t marker;
};

// A name request whose answer also becomes an agent record's name. The record is
// found again by instance id and unique id when the answer arrives, so an answer for
// a record that was removed (and perhaps freed) meanwhile is dropped.
struct agent_name_request {
    name_request request;
    uint64_t unique_id;
    uint16_t instance_id;
};

// Entry points of modules built later that the combat context and the agent records
// call. Each is set by its owner; NULL skips the step that needs it.
struct combat_links {
    // Queues a name request (the name queue); the target's state is already 1.
    uint32_t (*namereq_push)(name_queue* queue, uint32_t id, uint32_t kind, uint32_t text_id,
                             void* target);
    // Points an open Detail window at the sentinel when its agent is removed.
    void (*detail_detach)(void* detail_panel, agent_record* sentinel);
    // The extensions' agent-removed package (area callback; also local for the self agent).
    void (*ext_agent_removed)(agent_record* agent, uint32_t is_self);
    // Statistics: the buff pass over a pool of simulated events, and the direction
    // fields and damage amount of an event.
    void (*buff_pass)(agent_record* agent, slot_pool* events, uint32_t mode);
    void (*event_classify_direction)(queued_event* ev, uint64_t unique_id);
    uint32_t (*event_amount)(const queued_event* ev);
};
extern combat_links g_combat_links;

struct combat_context {
    uint64_t next_unique_id;
    CRITICAL_SECTION slots_lock;
    uint32_t slot_count;                 // highest used index + 1, never lowered
    uint8_t* present;                    // [65536] 1 while a record is bound to the id
    uint16_t* slots;                     // [65536] instance ids of tracked agents; 0 free
    agent_record* self_stats;            // "l"
    agent_record* sentinel;
    agent_record* spare_record;
    ring_list* disconnected_cache;       // disconnected_cache_entry elements
    uint8_t* kept_statechanges;          // [256]
    volatile int64_t area_delivery_seq;  // next delivery ids (combat_next_delivery_id)
    volatile int64_t local_delivery_seq;
    CRITICAL_SECTION fight_lock;
    slot_pool* fight_events;
    slot_pool* deferred_ext_events;
    slot_pool* squad_log_events;
    slot_pool* squad_log_agents;
    slot_pool* map_log_events;
    slot_pool* map_log_agents;
    uint64_t squad_fight_start_time;     // wall clock, seconds
    uint64_t map_log_start;              // wall clock; 0 while no map log records
    uint64_t squad_fight_start_ms;       // 0 when no fight runs
    uint32_t target_species;
    uint32_t run_on_species;
    uint64_t target_id;
    uint64_t fight_kind;
    uint16_t squad_hit_target;
    uint16_t target_engaged;
    uint16_t target_hit_squad;
    uint16_t restart_requested;
    uint16_t start_map_ordinary;
    uint16_t start_map_instanced;
    uint16_t start_map_wvw;
    uint16_t start_on_next_hit;
    uint16_t end_check_seen;
    uint64_t squad_last_activity_ms;
    uint64_t tick_rate_report_ms;
    wchar_t* player_folder;              // 768 bytes
    wchar_t* guild_folder;               // 768 bytes
    name_record* map_name;
    name_record* target_name;
    fight_history_record* history;       // newest first
    fight_history_record* history_selected;   // NULL: the live fight
    uint64_t history_trim_ms;            // last memory trim of the history
    name_record* default_name;           // id 0, text "0"
    name_record* wvw_name;
    name_record* pve_name;
    slot_pool* gadget_markers;           // gadget_marker_entry slots
    skill_record* skills;
    uint32_t skill_count;
    uint32_t named_skills_count;         // fill index of named_skills
    uint32_t* named_skills;              // [skill_count], zero-terminated
    uint32_t* named_leaders;             // group leaders by kind and name, open addressing; NULL: none
    uint32_t named_leaders_mask;         // slots - 1 (a power of two minus one)
    uint32_t named_grouped;              // named_skills[0 .. this) are all grouped
    void* scan_buffer;
    slot_pool* name_pools[NAME_POOL_COUNT];
    char* profession_names;              // 10 x 128 bytes
    areastats_column* areastats_columns; // 43 entries, built by the Area Stats module
    graph_series_entry* graph_series;    // 10 entries, likewise
    formula_evaluator_fn* evaluators;    // [128]
    formula_combiner_fn* combiners;      // [23]
    void** gmsg_handler_table;           // [65536]
    void** gmsg_second_table;            // [65536]
    float* level_table;                  // [128]
    uint64_t stored_target_id;
    uint8_t count_mark;
    uint8_t message_counter;
    agent_record* last_hostile_target;
    agent_record* current_target;
    agent_record* self;
    uint64_t map_content;
    uint16_t map_is_wvw;
    uint16_t map_is_ordinary;
    uint16_t map_no_simulation;
    uint16_t map_is_instanced;
    uint16_t map_missing;
    uint16_t areastats_sort[4];
    uint32_t squad_counted;
    uint32_t squad_in_combat;
    uint32_t squad_size;
    agent_record* tagged_member;
    float squad_position_sum[3];
    float squad_reference[3];
    float squad_fight_seconds;
    float shown_fight_seconds;
    uint32_t squad_kills;
    uint32_t squad_kill_assists;
    uint32_t squad_deaths;
    uint32_t squad_downs;
    float squad_markers[8][3];
    uint64_t history_view_start;
    uint64_t history_view_end;
    // Game values, filled by the skill table build and the first-frame set-up.
    uint32_t special_buff_types[10];
    uint32_t param_words[20];
    uint32_t coef_words[16];
    uint32_t map_types[9];               // instanced, six WvW, a related one, no-simulation
    uint32_t item_kinds[4];
    uint32_t stacking_kinds[5];
    uint32_t categories[5];              // [0] and [2] are the two special categories
    uint32_t evaluator_slots[7];
    uint32_t trait_count;
    uint32_t elite_max;
    uint32_t kind180_count;
    uint32_t kind289_count;
    float* kind180_durations;            // [kind180_count] first duration seen per id, ms
    // The event intake's and the tracked heap's counters, for whoever watches the
    // module from outside (the stand-in's soak run reads them).
    const struct event_intake_counters* intake_counters;
    const struct heap_counters* heap_counters;
};

extern combat_context g_combat;

inline combat_context* combat_ctx() { return &g_combat; }

// True for the sentinel record, which lookups give on a miss, and for NULL.
inline bool combat_is_sentinel(const combat_context* c, const agent_record* r) { return !r || r == c->sentinel; }

// Builds the context (main initialisation, once): tables, locks, name entries, pools.
void combat_context_init(combat_context* ctx);
// The three fixed records (main initialisation, after combat_context_init): the
// sentinel ("0", its own master), the self-statistics record "l" and the spare; the
// self agent, both targets and the tagged member start at the sentinel.
void combat_fixed_records_init(combat_context* ctx);
// Frees what init and the fixed records allocated (tests; the process never does).
void combat_context_destroy(combat_context* ctx);

// A slot_pool with its header from the general allocator (NULL-safe destroy with
// pool_destroy_free or pool_destroy_later).
slot_pool* combat_pool_new(uint32_t slots_per_block, uint32_t slot_size);

void combat_lock(combat_context* ctx);
void combat_unlock(combat_context* ctx);
void combat_slots_lock(combat_context* ctx);
void combat_slots_unlock(combat_context* ctx);

// The record bound to a game agent: present, its record pointer readable and the
// record's own instance_id equal to the agent's.
agent_record* agent_find(combat_context* ctx, uint64_t game_agent);
// The same, only while the game's agent for that id is this agent and it is live.
agent_record* agent_find_live(combat_context* ctx, uint64_t game_agent);
agent_record* agent_find_live_by_character(combat_context* ctx, uint64_t character);
agent_record* agent_find_by_object(combat_context* ctx, uint64_t object);
agent_record* agent_find_live_by_self(combat_context* ctx, uint64_t game_agent);
// The live record of slot-table entry index (0 .. slot_count - 1), else the sentinel:
// the step of every tracked-agent walk.
agent_record* combat_tracked_at(combat_context* ctx, uint32_t index);
agent_record* combat_self_agent(combat_context* ctx);
agent_record* combat_target(combat_context* ctx, uint32_t hostile);
uint64_t combat_target_id(combat_context* ctx);
// The next extension delivery id of a kind (ids start at 1).
uint64_t combat_next_delivery_id(combat_context* ctx, uint32_t local);

// Takes the newest unexpired cache entry with that player id out of the cache.
uint32_t disconnected_lookup(combat_context* ctx, const uint8_t player_id[16],
                             disconnected_cache_entry* out);

name_record* name_record_find(combat_context* ctx, uint32_t id, slot_pool* pool);
name_record* name_record_get(combat_context* ctx, uint32_t id, uint32_t text_id, uint32_t kind,
                             slot_pool* pool);
// A tracked request of kind 1 or 2 (name_kind_agent added) for the target that also
// names the record; hand it to the game's text decoding with combat_on_name_resolved.
name_request* combat_agent_name_request(void* target, uint32_t kind, uint32_t size,
                                        const agent_record* record);
// The decoding callback of every name request; frees the request.
void combat_on_name_resolved(void* request, const wchar_t* text);

skill_record* skill_record_at(combat_context* ctx, uint32_t skill_id);
skill_record* skill_record_get(combat_context* ctx, uint32_t skill_id, const char* name);

void combat_view_summary_fill(combat_context* ctx, view_summary* out, uint64_t unique_id);

// words: the 14 words of a formula entry.
uint32_t formula_condition_met(combat_context* ctx, const agent_record* source,
                               const agent_record* destination, const uint32_t* words);
uint32_t formula_mode_met(combat_context* ctx, uint32_t mode, const agent_record* destination);
uint32_t formula_mode_mask_met(combat_context* ctx, uint32_t mask);
