// Event processor: runs on the event thread only, so the fight, squad-log and
// map-log lists and every agent's sums have a single writer. An area event is
// resolved against its agent records, classified, credited (downs, kills,
// stunbreaks), may set the fight's target, becomes a coloured line of the
// message log (channel 2; channel 1 when it involves the point of view),
// enters the lists and the sums, is handed to the extensions with outsider
// players hidden, and is freed. A local event (the player's own combat text)
// is summed into the self-statistics record and logged on channel 0.
#pragma once
#include <stdint.h>

struct agent_record;
struct combat_context;
struct queued_event;

constexpr uint32_t event_line_bytes = 384;
constexpr uint32_t agent_label_chars = 64;

// Time modes of event_format_area: 0 the live log; 1 and 2 the Detail window
// (incoming and outgoing), with a "-seconds" prefix and short names.
enum : uint32_t { LINE_TIME_LIVE = 0, LINE_TIME_INCOMING = 1, LINE_TIME_OUTGOING = 2 };

// Category by the order of tests: statechange, activation, removal, buff
// application or damage, then by result.
uint8_t event_category_of(const queued_event* q);

// Fills the routing fields from the two records (sentinel for a raw side).
void event_classify(combat_context* ctx, queued_event* q, agent_record* src, agent_record* dst);

// Both free the event.
void event_process(combat_context* ctx, queued_event* q);
void process_local_event(combat_context* ctx, queued_event* q);

// The event's line into out (at most size - 1 characters and a NUL); the
// characters written, 0 when the event has no line.
uint32_t event_format_area(combat_context* ctx, const queued_event* q, const agent_record* subject,
                           const agent_record* other, char* out, uint32_t size,
                           uint32_t time_mode, uint64_t time_base, uint32_t verbose);
uint32_t format_local_event(combat_context* ctx, const queued_event* q, const agent_record* src,
                            const agent_record* dst, char* out, uint32_t size);
// "name:instance", or the master's "name:instance" with the agent's own
// instance as a grey minion note; cut to 64 characters.
uint32_t event_agent_label(const agent_record* agent, const agent_record* sentinel, char* out,
                           uint32_t size);

// Colours (six hex digits) of the line markup.
const char* affiliation_colour(uint32_t code);
const char* skill_part_colour(uint32_t result, uint32_t shields);
const char* flag_colour(uint32_t flag);
