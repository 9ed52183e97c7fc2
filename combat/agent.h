// Agent records: one agent_record per game agent the combat model tracks (player
// character, other character, gadget, attack target), with its identity, its own
// lock, its event pools, build attributes, flags, statistics and archived fights.
//
// The game thread creates (agent_record_init), binds (agent_bind) and removes
// (agent_remove) records; every other thread reads them. A removed record stays
// readable for agent_free_delay_ms (10 s), so a thread that looked it up just before
// the removal finishes with valid memory, and is then freed by a timer. That time
// counts from when the event thread reaches the removal in the posted order, not
// from the removal itself: every event posted before it that names the record has
// been processed by then, however far behind the event thread runs.
//
// Locking: a thread that needs the fight-state lock (combat_lock) and a record's lock
// takes combat_lock first; no path holds two records' locks at once.
#pragma once
#include <windows.h>
#include <stdint.h>

#include "combat/agent_fields.h"
#include "combat/context.h"
#include "combat/stats.h"

struct combat_context;
struct fight_history_record;
struct name_record;
struct skill_record;
struct queued_event;
struct slot_pool;

constexpr uint16_t agent_kind_unreadable = 32768;
constexpr uint32_t agent_name_bytes = 64;
constexpr uint32_t agent_attribute_count = 22;
constexpr uint32_t archive_min_activity_ms = 2200;
constexpr uint32_t archive_memory_trim_ms = 12000;

// Delay between a record's removal and its release (tests shorten it).
extern uint32_t agent_free_delay_ms;

// One archived fight of one agent.
struct agent_fight_entry {
    slot_pool* events;              // the fight's queued events
    agent_fight_entry* next;        // older entry
    const void* source;             // view copies: the entry or history record copied
    uint64_t start_ms;
    uint64_t end_ms;
    uint32_t profession;
    uint32_t elite;
    uint32_t subgroup;
    stat_block stats;
    char start_text[16];            // "%H:%M:%S" of the combat entry's wall-clock time
    char duration_text[16];
    char target_name[64];           // empty without a fight target
};

// A squad member that left: what it gets back when it returns in time.
struct disconnected_cache_entry {
    uint64_t cached_ms;
    uint8_t player_id[16];
    uint64_t unique_id;
    agent_fight_entry* archive;     // taken over from the record
    stat_block stats;
    void* detail_panel;
};

// What the windows show for an agent or a fight.
struct view_summary {
    uint64_t start_ms;
    uint64_t end_ms;
    uint32_t profession;
    uint32_t elite;
    uint32_t subgroup;
    slot_pool* events;
    stat_block* stats;
    uint16_t from_view;             // from a loaded or selected fight
    uint16_t time_override;         // the history view's range was applied
};

// The damage sums of an agent over a time span (filled by the windows).
struct span_summary {
    uint32_t sums[8];
    float seconds;
};

struct cooldown_entry {
    uint64_t time_ms;
    uint64_t key;
    uint32_t id;
};

struct agent_record {
    // identity
    uint64_t unique_id;
    char* name;                     // 64 bytes UTF-8
    char* account;                  // 64 bytes UTF-8
    struct name_record* name_record;
    uint8_t player_id[16];
    uint64_t game_agent;
    agent_record* master;           // never NULL: the sentinel when none
    uint16_t kind;
    uint16_t instance_id;
    uint16_t slot;
    uint16_t species;
    uint16_t subgroup;
    uint16_t profession;
    uint16_t elite;
    // flags
    uint8_t buff_flags[11];
    uint8_t engaged_squad;
    uint8_t item_type_flags[24];
    uint8_t build_part;
    uint8_t squad_member;
    uint8_t self_squad_seen;
    uint8_t in_range;
    uint8_t marker;
    uint8_t gadget_marker;
    uint8_t owns_attack_target;
    uint8_t name_resolved;
    uint8_t name_from_game;
    uint8_t attributes_dirty;
    uint8_t activation_reset_pending;
    uint8_t last_hit_result1;
    uint8_t init_character;
    uint8_t init_player;
    uint8_t init_npc_name;
    uint8_t init_gadget;
    uint8_t init_attack_target;
    uint8_t initialised;
    uint8_t in_squad_log;
    uint8_t in_map_log;
    uint8_t build_dirty;
    uint8_t removed;                // agent_remove ran; a second call changes nothing
    uint8_t in_slot_table;          // slots[slot] holds this record's instance id
    // lock, deferred free and pools
    CRITICAL_SECTION lock;
    HANDLE free_timer;              // INVALID_HANDLE_VALUE when none
    slot_pool* events;
    slot_pool* pending_buff_events;
    slot_pool* cooldowns;           // cooldown_entry slots
    // bit sets, each with the size it was made with
    uint8_t* trait_bits;
    uint8_t* skill_bits;
    uint32_t trait_bits_size;       // ids below this have a bit
    uint32_t skill_bits_size;
    uint8_t* skill_bits_retired;    // the set before it grew to the skill table; freed with the record
    float* base_attributes;         // 22 each
    float* attributes;
    float* modifiers;               // published copy of attributes
    uint64_t build_signature;
    float build_cache[19];
    // simulation
    uint32_t last_tick;
    uint32_t next_sim_tick;
    uint32_t sim_ticks;
    uint8_t in_combat;
    uint8_t sim_active;
    uint8_t ui_mark;
    uint8_t moving;
    uint64_t combat_enter_ms;
    uint64_t last_activity_ms;
    uint64_t combat_exit_ms;
    uint64_t combat_duration_ms;
    uint64_t last_hit_player_ms;
    uint64_t last_hit_npc_ms;
    uint64_t last_hit_gadget_ms;
    uint64_t view_start_override;
    uint64_t view_end_override;
    uint16_t last_target_instance;
    uint16_t removed_buff_source;
    uint32_t removed_buff_id;
    uint64_t removed_buff_ms;
    uint32_t last_downed_skill;
    uint32_t last_killed_skill;
    uint8_t message_seen;
    uint64_t last_event_ms;
    // activation
    uint64_t activation_start_ms;
    uint32_t activation_pseudo_skill;
    uint8_t activation_open;
    uint8_t activation_done;
    uint8_t activation_pseudo_open; // an activation started by game message 71 is open
    float activation_progress;      // seconds
    skill_record* activation_skill;
    // message timers
    uint64_t species_hit_ms;
    uint64_t species_message_ms;    // last species message acted on (150 ms throttle)
    uint64_t cc_window_start_ms;
    uint64_t cc_window_end_ms;
    uint64_t full_health_ms;
    uint64_t downed_ms;
    uint64_t last_refresh_ms;
    // tracked values (agent_reset_tracked)
    float health_fraction;
    float barrier_fraction;
    float max_health;
    float position[3];
    float velocity[3];
    float facing[3];
    int16_t defiance_bar_state;
    float defiance_bar_fraction;
    uint16_t targetable;
    uint16_t minions_alive;         // this poll tick and the previous one
    uint16_t minions_alive_prev;
    uint16_t minions_state;         // minions of the further state, likewise
    uint16_t minions_state_prev;
    uint32_t tag_update_frame;
    uint32_t tag_report_frame;
    uint32_t tag_sum;
    uint32_t tag_sum_prev;          // all ones until reported
    uint16_t fight_hit_squad;
    uint16_t team;
    float size_b;
    float size_a;
    uint16_t near_self;
    uint64_t squad_fight_ms;
    uint16_t last_self_hit_source;
    uint64_t combat_enter_time;     // wall clock, seconds
    // archive and views
    uint64_t archive_ms;
    agent_fight_entry* view;        // shown instead of the live fight; NULL: live
    agent_fight_entry* view_store;  // the record's own copy behind view
    agent_fight_entry* archive;     // newest first
    uint64_t archive_trim_ms;
    // movement sums and totals since creation
    float seconds_in_combat;
    float seconds_out_of_combat;
    float distance_in_combat;
    float distance_out_of_combat;
    float damage_dealt_total;
    float damage_taken_total;
    // statistics
    stat_block stats;
    stat_block* stats_ptr;          // stats, or the last drawn Area Stats row block
    // window scratch
    float sort_value;
    float preserved_value;
    float bar_value;
    span_summary self_scratch;      // Self Stats span summary
    span_summary* scratch_ptr;      // self_scratch, or the last drawn row's summary
    void* detail_panel;
    uint64_t detail_panel_id;
};

typedef void (*agent_buff_visitor)(agent_record* agent, uint64_t buff, void* argument);

// Installs the record side of the agent game-field readers (combat_context_init).
void agent_fields_install();

// Constructs a zeroed record in place in a block from heap_alloc_untracked, and counts
// the block in the tracked heap.
agent_record* agent_record_init(agent_record* record);
// Destroys the record and releases its block (its pools are destroyed later).
void agent_record_free(agent_record* record);
// Timer procedure of the deferred free.
void CALLBACK agent_deferred_free_timer(void* record, BOOLEAN fired);
// Starts the deferred free of a removed record (agent_free_delay_ms from now).
void agent_free_later(agent_record* record);

// Binds a new record to the game agent of that instance id (game thread).
void agent_bind(agent_record* record, uint16_t instance_id);
// The game removed the agent (game thread). Takes combat_lock, then the record's lock;
// the record is freed agent_free_delay_ms later.
void agent_remove(agent_record* record);

// Replaces the record's events pool and returns the old one, under the old pool's
// lock; agent_events_append adds a copy of q to whichever pool is current.
slot_pool* agent_events_swap(agent_record* record, slot_pool* fresh);
void agent_events_append(agent_record* record, const queued_event* q);

uint32_t agent_lock(agent_record* record);   // non-zero
void agent_unlock(agent_record* record);

// Ids at or above the set's own size (or without a set) test 0 and are not set.
uint32_t agent_skillset_test(const agent_record* record, uint32_t skill_id);
void agent_skillset_set(agent_record* record, uint32_t skill_id, uint32_t on);
uint32_t agent_traitset_test(const agent_record* record, uint32_t trait_id);
void agent_traitset_set(agent_record* record, uint32_t trait_id, uint32_t on);
// Makes the trait set for the context's trait count when the record has none.
void agent_traitset_create(agent_record* record);

// Caller holds combat_lock and then the record's lock (see agent_combat_state).
void agent_combat_enter(agent_record* record);
uint32_t agent_combat_exit(agent_record* record);
// The game changed a record's combat state: enter or exit for the record and, for the
// self agent, for the self-statistics record, each under its own lock inside combat_lock.
void agent_combat_state(agent_record* record, uint32_t entering);

// 0 fight too young (without force), 1 not archived, 2 archived.
uint32_t agent_archive_fight(agent_record* record, uint32_t force);
// Under the record's lock (metrics thread): drops at most one entry by count and, every
// 12 s at most, one by memory.
void agent_archive_trim(agent_record* record);
void agent_history_free(agent_fight_entry* first);
void agent_history_view_load(agent_record* record, const agent_fight_entry* entry);
void agent_history_view_from_record(agent_record* record, const fight_history_record* history);
void agent_summary_fill(agent_record* record, view_summary* out, uint32_t use_history);

bool agent_is_self(const agent_record* record);
bool agent_is_live(const agent_record* record);
// The game agent's kind: its kind word, else its fallback word; 32768 when the agent
// is not live or neither can be read.
uint16_t agent_read_kind(const agent_record* record);
bool agent_is_moving(const agent_record* record);
uint8_t agent_iff(const agent_record* a, const agent_record* b);
// Calls the visitor for each current buff while the record stays live; a fault in one
// visit skips to the next buff.
void agent_buff_iterate(agent_record* record, agent_buff_visitor visitor, void* argument);
// The same at a clock_now_ms() time the caller read once for several walks: buffs
// that start after it are not current yet.
void agent_buff_iterate_at(agent_record* record, agent_buff_visitor visitor, void* argument, uint32_t now_ms);
void agent_snapshot_hit(agent_record* record, uint32_t skill_id);
void agent_reset_tracked(agent_record* record);
uint32_t agent_damage_share(agent_record* record, const agent_record* member);
uint32_t agent_ms_to_next_tick(const agent_record* record);
uint32_t item_type_count(const agent_record* record);

// Walk of the tracked agents (slot table order) that skips the sentinel.
template <typename F> void combat_walk_live(combat_context* c, F f)
{
    for (uint32_t i = 0; i < c->slot_count; i++) {
        agent_record* r = combat_tracked_at(c, i);
        if (r != c->sentinel) f(r);
    }
}

// The same for squad members only.
template <typename F> void combat_walk_squad(combat_context* c, F f)
{
    for (uint32_t i = 0; i < c->slot_count; i++) {
        agent_record* r = combat_tracked_at(c, i);
        if (r && r->squad_member) f(r);
    }
}
