// Event intake: the queued_event (a combat_event followed by the fields that
// route it inside the system), the posters that fill one on the thread that
// saw the fact, and the hand-off that carries it to the event thread.
//
// Road of an event: a poster allocates a zeroed block (untracked heap: no heap
// lock on a game thread), fills it, stamps the time and queues it. Queueing
// appends the block to a lock-free hand-off owned by the event thread; only
// the post that finds the hand-off idle queues the drain as an APC, so a burst
// of events costs the game thread one wake-up. The drain processes the events
// in posting order (per thread, and across threads in the order of their
// appends) and frees them there.
//
// Posters take the combat context first, read the records they are given
// without their locks and never wait on a lock of the combat model, except
// that a hit may start the squad fight (combat_start takes fight_lock) when
// the context asks to start one at the next hit. A NULL record stands for the
// sentinel.
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "combat/agent.h"
#include "combat/event.h"

struct queued_event {
    combat_event ev;
    uint64_t src_master_id;     // set by classification; the hand-off's link while queued
    uint64_t dst_master_id;
    uint16_t src_code;          // profession for players, else species
    uint16_t dst_code;
    uint16_t src_kind;
    uint16_t dst_kind;
    uint16_t graph_src_row;     // the graphs' per-event cache
    uint16_t graph_dst_row;
    // Direction marks of the copies kept per agent.
    uint8_t span_slot;
    uint8_t span_target_slot;
    uint8_t span_slot2;
    uint8_t span_target_slot2;
    uint8_t dir_primary;
    uint8_t dir_secondary;
    uint8_t dir_has_secondary;
    uint8_t category;
    uint8_t kind_mask;          // bits 0-2 dst player/character/gadget, 3-5 src
    uint8_t src_subgroup;
    uint8_t dst_subgroup;
    uint8_t src_marked;
    uint8_t dst_marked;
    uint8_t src_has_master;
    uint8_t dst_has_master;
    uint8_t dst_damage_reduced;
    uint8_t skill_is_buff;
    uint8_t squad_involved;
    uint8_t in_range;
    // Routing flags, in the order of route_flag below.
    uint8_t no_enrich;
    uint8_t not_for_log;
    uint8_t not_for_map_log;
    uint8_t no_ext;
    uint8_t no_stats;
    uint8_t not_in_fight;
    uint8_t src_raw;
    uint8_t dst_raw;
    uint8_t deliver_always;
    uint8_t also_local;
    uint8_t deferred;
    uint8_t keep_in_log;
    uint8_t release_record;     // no event: the hand-off's turn for ev.src_id's deferred free
    uint8_t reserved[4];
};

// Internal, never stored; the log writer and the graphs read it by these offsets.
static_assert(sizeof(queued_event) == 128, "queued_event layout");
static_assert(offsetof(queued_event, ev) == 0);
static_assert(offsetof(queued_event, src_master_id) == 64);
static_assert(offsetof(queued_event, dst_master_id) == 72);
static_assert(offsetof(queued_event, src_code) == 80);
static_assert(offsetof(queued_event, dst_code) == 82);
static_assert(offsetof(queued_event, src_kind) == 84);
static_assert(offsetof(queued_event, dst_kind) == 86);
static_assert(offsetof(queued_event, graph_src_row) == 88);
static_assert(offsetof(queued_event, graph_dst_row) == 90);
static_assert(offsetof(queued_event, span_slot) == 92);
static_assert(offsetof(queued_event, span_target_slot) == 93);
static_assert(offsetof(queued_event, span_slot2) == 94);
static_assert(offsetof(queued_event, span_target_slot2) == 95);
static_assert(offsetof(queued_event, dir_primary) == 96);
static_assert(offsetof(queued_event, dir_secondary) == 97);
static_assert(offsetof(queued_event, dir_has_secondary) == 98);
static_assert(offsetof(queued_event, category) == 99);
static_assert(offsetof(queued_event, kind_mask) == 100);
static_assert(offsetof(queued_event, src_subgroup) == 101);
static_assert(offsetof(queued_event, dst_subgroup) == 102);
static_assert(offsetof(queued_event, src_marked) == 103);
static_assert(offsetof(queued_event, dst_marked) == 104);
static_assert(offsetof(queued_event, src_has_master) == 105);
static_assert(offsetof(queued_event, dst_has_master) == 106);
static_assert(offsetof(queued_event, dst_damage_reduced) == 107);
static_assert(offsetof(queued_event, skill_is_buff) == 108);
static_assert(offsetof(queued_event, squad_involved) == 109);
static_assert(offsetof(queued_event, in_range) == 110);
static_assert(offsetof(queued_event, no_enrich) == 111);
static_assert(offsetof(queued_event, not_for_log) == 112);
static_assert(offsetof(queued_event, not_for_map_log) == 113);
static_assert(offsetof(queued_event, no_ext) == 114);
static_assert(offsetof(queued_event, no_stats) == 115);
static_assert(offsetof(queued_event, not_in_fight) == 116);
static_assert(offsetof(queued_event, src_raw) == 117);
static_assert(offsetof(queued_event, dst_raw) == 118);
static_assert(offsetof(queued_event, deliver_always) == 119);
static_assert(offsetof(queued_event, also_local) == 120);
static_assert(offsetof(queued_event, deferred) == 121);
static_assert(offsetof(queued_event, keep_in_log) == 122);

struct combat_context;
struct skill_record;
struct slot_pool;

// Routing flags as masks, one bit per flag byte from no_enrich on.
enum route_flag : uint32_t {
    ROUTE_NO_ENRICH = 1u << 0,        // R: classification fills no agent-derived fields
    ROUTE_NOT_FOR_LOG = 1u << 1,      // N: not in the squad or map log (unless K)
    ROUTE_NOT_FOR_MAP_LOG = 1u << 2,  // M
    ROUTE_NO_EXT = 1u << 3,           // X: never handed to extensions
    ROUTE_NO_STATS = 1u << 4,         // S
    ROUTE_NOT_IN_FIGHT = 1u << 5,     // F: not in the fight list
    ROUTE_SRC_RAW = 1u << 6,          // s: src_id is a raw value
    ROUTE_DST_RAW = 1u << 7,          // d
    ROUTE_DELIVER_ALWAYS = 1u << 8,   // A: to extensions even without the squad
    ROUTE_ALSO_LOCAL = 1u << 9,       // L: also to the extensions' local callback
    ROUTE_DEFERRED = 1u << 10,        // D: held for extensions until the fight ends
    ROUTE_KEEP_IN_LOG = 1u << 11,     // K: in the squad log even with N
};
constexpr uint32_t route_flag_count = 12;

// Sets the flag bytes of every bit in mask (others stay); the mask of set bytes.
void event_route_set(queued_event* q, uint32_t mask);
uint32_t event_route_get(const queued_event* q);

// A pending tick that a removal by an unknown remover voided: skill 0, the
// skill kept in extra, buff_remove set to this mark (the kill flush revives it).
constexpr uint8_t PENDING_REMOVAL_MARK = 1;

// ---- the block and the hand-off ----

enum event_road : uint32_t {
    EVENT_ROAD_AREA = 0,    // event_process
    EVENT_ROAD_LOCAL = 1,   // process_local_event
};

// A zeroed block (untracked heap) and its release; free accepts NULL.
queued_event* event_alloc();
void event_free(queued_event* q);
// A block with time = now, the two sides (NULL: the sentinel; a raw side's id
// stays 0), the statechange and the routing flags.
queued_event* event_begin(combat_context* ctx, agent_record* src, agent_record* dst,
                          uint8_t statechange, uint32_t route);
// The same at a time the caller read once for a run of posts.
queued_event* event_begin_at(combat_context* ctx, agent_record* src, agent_record* dst,
                             uint8_t statechange, uint32_t route, uint64_t time);

// Hands the block to the event thread, which owns it from then on. false when
// it could not be queued (no event thread yet, or after shutdown): the block
// is then freed and counted as dropped; the first drop is written to the log.
bool event_queue(queued_event* q, uint32_t road);

// Procedure of the drain APC, and its body for the event thread (or a test
// thread in its place): processes every queued event in posting order. Once
// the hand-off is empty the drain stays due for event_drain_linger_steps
// alertable 1 ms sleeps (the thread's other APCs run meanwhile), so the next
// burst of a fight costs its poster no wake-up. A long run is cut after a
// budget and continued by an APC the drain queues to its own thread. Returns
// the number of events processed; 0 when called inside a running drain.
void CALLBACK event_drain_apc(ULONG_PTR unused);
uint32_t event_drain();
// Frees every block still in the hand-off without processing it, for the event
// thread's end; returns how many there were.
uint32_t event_intake_release();
extern uint32_t event_drain_linger_steps;

// One APC per event, the road of producers that queue their own APC.
void CALLBACK event_apc_process(ULONG_PTR q);
void CALLBACK local_event_apc(ULONG_PTR q);

// What the drain and the APCs hand an event to (event_process and
// process_local_event; a test may put its own, which must free the event).
struct event_processors {
    void (*area)(combat_context* ctx, queued_event* q);
    void (*local)(combat_context* ctx, queued_event* q);
};
extern event_processors g_event_processors;

struct event_intake_counters {
    volatile LONG64 posted;     // blocks handed to the hand-off or an APC
    volatile LONG64 wakeups;    // drain APCs queued by posters
    volatile LONG64 dropped;    // blocks freed because no event thread took them
    volatile LONG64 processed;  // events the drain handed on
    volatile LONG64 live;       // blocks allocated and not yet freed
};
extern event_intake_counters g_event_intake;

// 1: each post queues its own APC (event_apc_process / local_event_apc)
// instead of using the hand-off. For comparisons only.
extern uint32_t event_queue_per_event;

// ---- posters ----

// Statechange 1 (dst = subgroup, value = agent code, buff_damage = elite) and
// 2; both also local for the self agent.
void post_enter_combat(combat_context* ctx, agent_record* agent);
void post_exit_combat(combat_context* ctx, agent_record* agent);
// A life-state statechange (3 up, 4 dead, 5 down) with the handler's off-cycle byte.
void event_post_statechange(combat_context* ctx, agent_record* agent, uint8_t code,
                            uint8_t off_cycle);
// Statechange 6 (value = maximum health of a non-player) and 7.
void event_post_agent_added(combat_context* ctx, agent_record* agent);
void event_post_agent_removed(combat_context* ctx, agent_record* agent);
// Queues, behind everything posted so far, the start of a removed record's deferred
// free (agent_free_later); started at once when nothing can take the block.
void event_post_record_release(agent_record* agent);
// Tracked values as last stored in the record: 8 and 38 (fraction x 10000),
// 12 (maximum health), 19-21 (dst = x, y; value = z bits), 24 (targetable).
void event_post_health(combat_context* ctx, agent_record* agent);
void event_post_barrier(combat_context* ctx, agent_record* agent);
void event_post_max_health(combat_context* ctx, agent_record* agent);
void event_post_position(combat_context* ctx, agent_record* agent);
void event_post_velocity(combat_context* ctx, agent_record* agent);
void event_post_facing(combat_context* ctx, agent_record* agent);
void event_post_targetable(combat_context* ctx, agent_record* agent);
// 11: dst = the hook's value, value = the scanned u16 of the agent's build object.
void event_post_statechange11(combat_context* ctx, agent_record* agent, uint32_t value);
// 17: two raw words.
void event_post_statechange17(combat_context* ctx, uint32_t dst, uint32_t value);
// 22: dst = the message's value, value = team.
void event_post_statechange22(combat_context* ctx, agent_record* agent, uint16_t dst,
                              uint16_t team);
// 23: the attack target and its gadget (the record's master).
void event_post_attack_target(combat_context* ctx, agent_record* agent);
void event_post_defiance_bar_state(combat_context* ctx, agent_record* agent, uint16_t state);
void event_post_defiance_bar_fraction(combat_context* ctx, agent_record* agent, float fraction);
// 37: value = the tag's content id, buff = its type (u16 at +0x3E); 0 and 0
// when tag is 0 (the tag is gone).
void event_post_statechange37(combat_context* ctx, agent_record* agent, uint64_t tag);
void event_post_combat_tick(combat_context* ctx, agent_record* agent);
// 51. location: game address of three f32 (0: none); vector: address of
// three f32, or else single: address of one f32 giving (0, 0, f) (0: none).
void event_post_located(combat_context* ctx, agent_record* src, agent_record* dst, uint32_t skill,
                        uint32_t word1, uint32_t word2, uint64_t location, uint64_t vector,
                        uint64_t single, uint8_t byte);
void event_post_statechange55(combat_context* ctx, agent_record* agent, uint32_t value);
void event_post_stunbreak(combat_context* ctx, agent_record* agent, int32_t ms_left);
// Posts the statechange of a tracked value (8, 12, 19-21, 23, 24, 34, 35, 37
// without tag, 38, 48) with the value stored in the record.
void event_post_tracked(combat_context* ctx, agent_record* agent, uint8_t code);

// Skill activation. words: three optional u32 (NULL: none) into the two
// halves of dst_id and overstack.
void event_post_activation_start(combat_context* ctx, agent_record* agent, uint32_t skill_id,
                                 int16_t kind, const uint32_t* words);
void event_post_activation_end(combat_context* ctx, agent_record* agent, uint8_t result,
                               int16_t timed);

// Buff events; buff is the game's buff object.
void event_post_buff_apply(combat_context* ctx, agent_record* source, agent_record* agent,
                           uint32_t skill_id, uint32_t instance, uint32_t duration,
                           uint8_t active, uint32_t initial);
void event_post_buff_change(combat_context* ctx, agent_record* agent, uint64_t buff,
                            uint32_t new_value);
void event_post_buff_activate(combat_context* ctx, agent_record* agent, uint64_t buff,
                              uint32_t remaining);
void event_post_buff_reset(combat_context* ctx, agent_record* agent, uint64_t buff,
                           uint32_t new_duration);
// remover: the agent whose action removed the buff (the sentinel when unknown).
void event_post_buff_remove(combat_context* ctx, agent_record* agent, agent_record* remover,
                            uint32_t skill_id, uint32_t instance, uint8_t kind, uint64_t buff);
void event_post_buff_damage(combat_context* ctx, agent_record* source, agent_record* destination,
                            uint32_t skill, uint8_t tick_kind, int32_t amount);
void event_post_buff_damage_at(combat_context* ctx, agent_record* source, agent_record* destination,
                               uint32_t skill, uint8_t tick_kind, int32_t amount, uint64_t time);
// Appends (does not post) a simulated tick of a ticking skill to pool.
void event_pending_buff_tick(combat_context* ctx, agent_record* source, agent_record* destination,
                             uint32_t skill, int32_t value, slot_pool* pool);

// A direct hit; nothing for skill 0.
void event_post_direct_damage(combat_context* ctx, agent_record* source, agent_record* destination,
                              uint32_t skill, int32_t damage, uint32_t barrier_part,
                              uint8_t result);

// What the combat-text hook reads of one of the player's own combat texts.
struct local_hit_text {
    uint64_t definition;    // the hit's content definition
    uint64_t src_agent;     // game agents
    uint64_t dst_agent;
    float barrier;
    float amount;
    uint16_t type;
    uint8_t code;
    uint8_t flag;           // a buff's hit counts only with this set
};
// The game's code and type as a result, first match wins; 255 for an unmapped
// code (*activation = the code, else 0).
uint8_t local_hit_result(uint8_t code, uint16_t type, uint8_t* activation);
// Queues the text as a local event; false when it is not a skill's hit (or an
// unflagged buff's) or was dropped.
bool event_post_local_hit(combat_context* ctx, const local_hit_text* text);

// An extension's 64-byte event, raw on both sides, delivered always and locally too.
bool event_post_extension(combat_context* ctx, const combat_event* ev);

// ---- what the intake calls of modules built later ----

// The visitors' argument records (fields in the order the visitors use them).
struct buff_stack_count {
    uint32_t stack_count;
    uint32_t kept[2];
    uint32_t match_skill;
    uint32_t own_instance;       // the stack being applied, never counted
    uint64_t shortest_carry;     // starts at 0x7FFFFFFF
};
struct buff_removal_recount {
    uint8_t kept[8];
    uint32_t removed_total;
    uint32_t removed_longest;
    uint32_t match_skill;
    uint16_t removed_count;
    uint8_t flags[11];           // buff_flags recomputed from the other buffs
};
struct buff_hit_context {
    agent_record* other;         // the other agent of the hit
    slot_pool* pool;
};

// Each is set by its owner; NULL gives the least behaviour noted.
struct intake_links {
    // Buff visitors over agent_buff_iterate. NULL: nothing counted, recounted
    // (flags and counts stay 0) or posted.
    agent_buff_visitor buffvisit_count_stacks;      // buff_stack_count
    agent_buff_visitor buffvisit_removal_recount;   // buff_removal_recount
    agent_buff_visitor buffvisit_outgoing_hit;      // buff_hit_context, over the hitter
    agent_buff_visitor buffvisit_incoming_hit;      // buff_hit_context, over the agent hit
    // Skill properties the skill table does not name yet. NULL: 0 (no ticks,
    // no crowd control, no gadget result, no kill flush, no squad mark).
    uint32_t (*skill_ticks)(const skill_record* r);
    uint32_t (*skill_is_cc_buff)(const skill_record* r);
    uint32_t (*skill_gadget_result1)(const skill_record* r);
    uint32_t (*skill_kill_flush)(const skill_record* r);
    void (*skill_mark_squad_use)(skill_record* r);
    // The destination's exclusion code; 1 keeps the event out of stats and
    // the fight list. NULL: never 1.
    uint32_t (*exclusion_code)(const agent_record* agent);
    // Extension deliveries: the extension host's by default (tests watch them here).
    void (*deliver_area)(combat_context* ctx, queued_event* q, agent_record* src,
                         agent_record* dst);
    void (*deliver_local)(combat_context* ctx, queued_event* q, agent_record* src,
                          agent_record* dst);
};
extern intake_links g_intake_links;

// Raises buff_flags from a buff's skill entry, the rule every buff
// application and recount uses.
void buff_flags_raise(combat_context* ctx, uint8_t flags[11], const skill_record* r);

// Timing of an activation (seconds): expected and return time at the start,
// the cast time (the smaller of cast and alternative when the alternative is
// set) at the end.
float skill_expected_time(const skill_record* r);
float skill_return_time(const skill_record* r);
float skill_activation_cast_time(const skill_record* r);

// Float to integer only when finite and in range: NaN gives 0, values beyond
// the range the nearest end.
int32_t float_to_i32(float v);
uint32_t float_to_u32(float v);
