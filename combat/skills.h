// Skill table: one skill_record per skill and buff id of the game, indexed by id,
// built once at the first game frame. Entries are never freed; access by id goes
// through skill_record_at and skill_record_get (combat/context.h).
//
// (The record layout and the parse entry point only so far; the table build and the
// formulas come with the skill-table module.)
#pragma once
#include <stdint.h>

struct agent_record;
struct queued_event;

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

typedef float (*skill_value_fn)(agent_record* applier, agent_record* carrier,
                                agent_record* target, uint32_t skill_id);
typedef void (*skill_hit_fn)(agent_record* source, agent_record* destination, queued_event* ev);
typedef uint64_t (*skill_build_adjust_fn)(agent_record* agent, float* attrs, uint64_t arg);

struct skill_record {
    char* name;                  // 128 bytes; the decimal id until the game's name arrives
    uint64_t retry_ms;           // last empty name answer
    uint16_t name_state;         // 0 idle, 1 requested, 2 arrived
    uint16_t user_kind;          // kind of the first agent seen using the skill
    uint16_t reserved_a;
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
    uint8_t parsed;              // never parsed again once set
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

// Reads the record's game definition into its buff data and formula entries; sets parsed.
void buffdef_parse(skill_record* record);

// The evaluator every slot of the table starts with: 0.
float skill_formula_default(agent_record* agent, agent_record* source, float* attrs,
                            const formula_entry* entry);

struct combat_context;
// The skill table of the first game frame (least form until the table build lands:
// leaves the table as it is).
void skill_table_build(combat_context* ctx);
// Applies the record's formula entries to a 22-float attribute array. selector: 0 or
// the game agent that applied the buff, or 1 / 2 to count only a buff of the third /
// fourth special category.
void formula_apply(float* attrs, skill_record* record, agent_record* agent, uint64_t selector);
// Total a buff deals or heals over the duration; -1 when it cannot be estimated.
float buff_amount_estimate(uint32_t skill_id, uint32_t duration_ms, agent_record* source,
                           agent_record* destination, int32_t instant, uint32_t moving);
