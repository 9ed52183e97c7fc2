// Event direction and amount: the small routines every statistics consumer
// shares (agent sums, the processor, the statistics windows). They read and
// write only the event they are given.
#pragma once
#include <stdint.h>

struct queued_event;

// Direction indexes (dir_primary, dir_secondary).
enum event_direction : uint8_t {
    DIR_OUTGOING = 0,
    DIR_INCOMING = 1,
    DIR_OUTGOING_FRIEND = 2,
    DIR_INCOMING_FRIEND = 3,
};

// Writes the direction marks of the event relative to the agent with that
// unique id. An event in which the agent is on neither side keeps its marks.
void event_classify_direction(queued_event* ev, uint64_t unique_id);
// Damage amount: direct damage value minus overstack, buff damage unless
// shielded, 0 for anything else. Never negative and never wraps: an amount
// below 0 (a negative value or overstack above the value) gives 0.
uint32_t event_amount(const queued_event* ev);
// 1 when the event's kind bits miss the mask and start <= time <= end, else 0.
int32_t event_in_window(const queued_event* ev, const uint64_t window[2], uint8_t mask);
// Exclusion mask of six option bytes: bit k set when byte k is non-zero.
uint8_t detail_exclusion_mask(const uint8_t bytes[6]);
