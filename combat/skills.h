// Skill table: one skill_record per skill and buff id of the game, indexed by id,
// built once at the first game frame (skill_table_build). Entries are never freed;
// access by id goes through skill_record_at and skill_record_get (combat/context.h).
// Also here: the parse of a buff definition into formula entries, their application
// to an attribute array, and the formulas themselves (evaluators, combiners, the
// value functions and build adjusters the build installs on known skills, and the
// estimate of what a buff deals or heals over a duration).
#pragma once
#include <stdint.h>

struct agent_record;
struct queued_event;

// Removing this buff counts (strips, removal statistics and graphs) only from two stacks on.
constexpr uint32_t skill_single_stack_counted = 1122;

// One formula entry of a buff (64 bytes): words 0..13, then flag bytes.
struct formula_entry {
    uint32_t words[14];      // 0 evaluator, 1 target attribute, 2 second attribute, 3-5 f32
                             // coefficients, 6 mode, 7 condition mask, 8-9 trait ids,
                             // 10-11 skill ids, 12 value, 13 value kind
    uint8_t damage_entry;    // byte 56
    uint8_t flag57;
    uint8_t active;          // byte 58
    uint8_t flag59;
    uint8_t flag60;
    uint8_t reserved[3];
};
static_assert(sizeof(formula_entry) == 64, "formula entry layout");

// Evaluator (agent, source, attribute array, entry) and combiner (current, value).
typedef float (*formula_evaluator_fn)(agent_record* agent, agent_record* source, float* attrs,
                                      const formula_entry* entry);
typedef float (*formula_combiner_fn)(float current, float value);

// Value function: the applier of the buff, its carrier (who hits, or had it removed)
// and the agent hit.
typedef float (*skill_value_fn)(agent_record* applier, agent_record* carrier,
                                agent_record* target, uint32_t skill_id);
typedef void (*skill_hit_fn)(agent_record* source, agent_record* destination, queued_event* ev);
typedef uint64_t (*skill_build_adjust_fn)(agent_record* agent, float* attrs, uint64_t arg);

struct skill_record {
    char* name;                  // 128 bytes; the decimal id until the game's name arrives
    uint64_t retry_ms;           // last empty name answer
    uint16_t name_state;         // 0 idle, 1 requested, 2 arrived
    uint16_t user_kind;          // kind of the first agent seen using the skill
    uint16_t squad_use;          // 1 once used between two sides of the squad
    uint8_t tries;               // name requests made (at most 10)
    uint8_t loaded;              // loaded by skill_record_get
    uint64_t content;            // the game's skill definition (content kind 63)
    uint32_t id;
    uint32_t leader_id;          // same-name group leader; own id at build
    uint32_t members[8];
    uint8_t member_count;
    uint8_t grouped;
    uint8_t is_leader;
    uint8_t is_buff;
    uint8_t has_linked_effect;
    uint8_t special_category;
    uint8_t parsed;              // 1 parsed (never again), 2 being parsed, 0 not yet
    uint8_t visit_skip;
    uint32_t buff_class;
    uint16_t stack_limit;
    uint16_t stack_limit_b;
    uint8_t stacking_kind;
    uint8_t reserved_b;
    uint8_t category;
    uint8_t buff_type;
    uint8_t parse_flags[6];      // parse flags 1..6 at [0]..[5]
    uint8_t special_a;
    uint8_t special_b;
    uint32_t formula_count;
    formula_entry* formulas;
    uint16_t timing_state;
    uint16_t detail_flag;
    float range;
    uint64_t timing_data;
    uint64_t timing_data2;
    float timing_first;
    float timing_second;
    float timing_earliest;
    float second_value;
    float coef[6];               // c1, c2, c3 for PvE, then for World versus World
    uint16_t proc_chance;
    skill_value_fn on_hit_value_fn;
    skill_value_fn removal_fn;
    skill_hit_fn hit_fn;
    skill_build_adjust_fn build_adjust_fn;
};

struct combat_context;

// ---- the table ----

// Sizes the table by probing the game's skills and builds it, its handlers, the
// evaluator and combiner tables and the game values of the context (first game
// frame, game thread, once).
void skill_table_build(combat_context* ctx);
// Frees the table, its names and formula entries (tests; the process never does).
void skill_table_free(combat_context* ctx);
// One entry of a skill's coefficient table; outputs may be NULL, and read 0 when the
// game has no such entry.
void skill_coef_read(combat_context* ctx, uint32_t skill_id, uint32_t index, float* c1, float* c2,
                     float* c3);
// Reads the record's game definition into its buff data and formula entries; sets parsed.
// A record whose definition the game does not have stays unparsed.
void buffdef_parse(skill_record* record);
// Folds the record's formula entries into attrs. selector: 1 or 2 only buffs of the
// third or fourth special category count; 0 or a game agent (the buff's source) only
// the others.
void formula_apply(float* attrs, skill_record* record, agent_record* agent, uint64_t selector);

// ---- properties the posters and the event processor ask of a record ----
// From the parse: flag 1 (a damage entry) ticks; flag 3 (an entry that counts only
// on a moving destination) makes a tick on a gadget, which never moves, count as
// moving (result 1); flag 2 (an entry that counts only on a standing destination)
// flushes the removed ticks when its hit kills. A crowd-control buff is special_b.

uint32_t skill_ticks(const skill_record* record);
uint32_t skill_is_cc_buff(const skill_record* record);
uint32_t skill_gadget_result1(const skill_record* record);
uint32_t skill_kill_flush(const skill_record* record);
void skill_mark_squad_use(skill_record* record);

// ---- evaluators (agent, source, attribute array, entry) ----

float skill_formula_default(agent_record* agent, agent_record* source, float* attrs,
                            const formula_entry* entry);
float skill_formula_level(agent_record* agent, agent_record* source, float* attrs,
                          const formula_entry* entry);
float skill_formula_level_attr6(agent_record* agent, agent_record* source, float* attrs,
                                const formula_entry* entry);
float skill_formula_level2_attr6(agent_record* agent, agent_record* source, float* attrs,
                                 const formula_entry* entry);
float skill_formula_const(agent_record* agent, agent_record* source, float* attrs,
                          const formula_entry* entry);
float skill_formula_level_attr(agent_record* agent, agent_record* source, float* attrs,
                               const formula_entry* entry);
float skill_formula_level2_attr(agent_record* agent, agent_record* source, float* attrs,
                                const formula_entry* entry);
float skill_formula_attr_round(agent_record* agent, agent_record* source, float* attrs,
                               const formula_entry* entry);
float skill_formula_health_gate(agent_record* agent, agent_record* source, float* attrs,
                                const formula_entry* entry);

// ---- combiners (current, value) ----

float skill_formula_keep(float current, float value);
float skill_formula_add(float current, float value);
float skill_formula_percent(float current, float value);

// ---- value functions (applier, carrier, target, skill id) ----

float skill_value_scaled(agent_record* applier, agent_record* carrier, agent_record* target,
                         uint32_t skill_id);
float skill_value_trait_gated(agent_record* applier, agent_record* carrier, agent_record* target,
                              uint32_t skill_id);
float skill_value_health_gated(agent_record* applier, agent_record* carrier, agent_record* target,
                               uint32_t skill_id);
float skill_value_icd1000(agent_record* applier, agent_record* carrier, agent_record* target,
                          uint32_t skill_id);
float skill_value_icd500(agent_record* applier, agent_record* carrier, agent_record* target,
                         uint32_t skill_id);
float skill_value_plain(agent_record* applier, agent_record* carrier, agent_record* target,
                        uint32_t skill_id);
float skill_value_fixed(agent_record* applier, agent_record* carrier, agent_record* target,
                        uint32_t skill_id);
float skill_value_proc(agent_record* applier, agent_record* carrier, agent_record* target,
                       uint32_t skill_id);
// The hit function of skill 30105: remembers who hit the destination.
void skill_formula_note_id(agent_record* source, agent_record* destination, queued_event* ev);

// v scaled by the source's outgoing and the destination's incoming modifier, rounded.
float apply_out_in_modifiers(const agent_record* source, const agent_record* destination, float v);
// The owner's attribute 0 scaled by the owner's level scale, rounded.
float agent_level_scaled_value(const agent_record* agent);
// level_table[min(level, unscaled level)] / level_table[unscaled level]; 1 when unknown.
float skill_level_scale(const agent_record* agent);

// Total a buff deals or heals over the duration; -1 when it cannot be estimated.
float buff_amount_estimate(uint32_t skill_id, uint32_t duration_ms, agent_record* source,
                           agent_record* destination, int32_t instant, uint32_t moving);

// ---- build adjusters (agent, attribute array, 0); non-zero replaces the entries ----

uint64_t build_adjust_trait2011(agent_record* agent, float* attrs, uint64_t arg);
uint64_t build_adjust_minus75_50(agent_record* agent, float* attrs, uint64_t arg);
uint64_t build_adjust_trait1900(agent_record* agent, float* attrs, uint64_t arg);
uint64_t build_adjust_species_minus80(agent_record* agent, float* attrs, uint64_t arg);
uint64_t build_adjust_plus120_a(agent_record* agent, float* attrs, uint64_t arg);
uint64_t build_adjust_plus120_b(agent_record* agent, float* attrs, uint64_t arg);
uint64_t build_adjust_plus120_c(agent_record* agent, float* attrs, uint64_t arg);
uint64_t build_adjust_per_stack(agent_record* agent, float* attrs, uint64_t arg);
uint64_t build_adjust_plus90(agent_record* agent, float* attrs, uint64_t arg);
