// Combat events: the 64-byte record that extensions receive and combat-log
// files store. Its layout is an interface with outside programs, so every
// offset is pinned below.
#pragma once
#include <stddef.h>
#include <stdint.h>

struct combat_event {
    uint64_t time;                  // timeGetTime ms when posted
    uint64_t src_id;                // unique_id after processing; raw for some statechanges
    uint64_t dst_id;
    int32_t value;
    int32_t buff_damage;
    uint32_t overstack;
    uint32_t skill;
    uint16_t src_instance;
    uint16_t dst_instance;
    uint16_t src_master_instance;
    uint16_t dst_master_instance;
    uint8_t iff;
    uint8_t buff;
    uint8_t result;
    uint8_t activation;
    uint8_t buff_remove;
    uint8_t src_health_high;
    uint8_t dst_health_low;
    uint8_t moving;
    uint8_t statechange;
    uint8_t flanking;
    uint8_t shields;
    uint8_t off_cycle;
    uint32_t extra;
};
static_assert(sizeof(combat_event) == 64, "combat_event layout");
static_assert(offsetof(combat_event, time) == 0);
static_assert(offsetof(combat_event, src_id) == 8);
static_assert(offsetof(combat_event, dst_id) == 16);
static_assert(offsetof(combat_event, value) == 24);
static_assert(offsetof(combat_event, buff_damage) == 28);
static_assert(offsetof(combat_event, overstack) == 32);
static_assert(offsetof(combat_event, skill) == 36);
static_assert(offsetof(combat_event, src_instance) == 40);
static_assert(offsetof(combat_event, dst_instance) == 42);
static_assert(offsetof(combat_event, src_master_instance) == 44);
static_assert(offsetof(combat_event, dst_master_instance) == 46);
static_assert(offsetof(combat_event, iff) == 48);
static_assert(offsetof(combat_event, buff) == 49);
static_assert(offsetof(combat_event, result) == 50);
static_assert(offsetof(combat_event, activation) == 51);
static_assert(offsetof(combat_event, buff_remove) == 52);
static_assert(offsetof(combat_event, src_health_high) == 53);
static_assert(offsetof(combat_event, dst_health_low) == 54);
static_assert(offsetof(combat_event, moving) == 55);
static_assert(offsetof(combat_event, statechange) == 56);
static_assert(offsetof(combat_event, flanking) == 57);
static_assert(offsetof(combat_event, shields) == 58);
static_assert(offsetof(combat_event, off_cycle) == 59);
static_assert(offsetof(combat_event, extra) == 60);
