// Event intake: the queued_event (a combat_event followed by the fields that route it
// inside the system) and the posters that hand one to the event thread.
//
// (The record layout and the posters the agent records call only so far; the posting
// itself comes with the event-intake module.)
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "combat/event.h"

struct agent_record;
struct combat_context;

struct queued_event {
    combat_event ev;
    uint64_t src_master_id;
    uint64_t dst_master_id;
    uint16_t src_code;
    uint16_t dst_code;
    uint16_t src_kind;
    uint16_t dst_kind;
    uint16_t graph_src_row;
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
    uint8_t kind_mask;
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
    uint8_t reserved[5];
};
// The log writer reads these bytes of the fight lists directly.
static_assert(sizeof(queued_event) == 128, "queued_event layout");
static_assert(offsetof(queued_event, src_master_id) == 64);
static_assert(offsetof(queued_event, span_slot) == 92);
static_assert(offsetof(queued_event, category) == 99);
static_assert(offsetof(queued_event, not_for_log) == 112);
static_assert(offsetof(queued_event, keep_in_log) == 122);

// Statechange 1 (enter combat) and 2 (exit combat).
void post_enter_combat(combat_context* ctx, agent_record* agent);
void post_exit_combat(combat_context* ctx, agent_record* agent);
// Statechange 6 (agent added) and 7 (agent removed).
void event_post_agent_added(combat_context* ctx, agent_record* agent);
void event_post_agent_removed(combat_context* ctx, agent_record* agent);
// A direct hit; nothing for skill 0.
void event_post_direct_damage(combat_context* ctx, agent_record* source, agent_record* destination,
                              uint32_t skill, int32_t damage, uint32_t barrier_part,
                              uint8_t result);
