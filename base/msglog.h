// Message log: the in-memory store behind the overlay's Log and hook-error
// windows. Channels 0 to 9 are slot rings of msglog_entry (4096 entries each,
// the oldest overwritten); an add to channel 10 writes one entry to each of 0..8.
//   0 own combat texts, 1 area combat involving the player, 2 all area combat,
//   3 squad / combat-log / engine notices and guard warnings, 4 extension lines,
//   5..8 unused, 9 errors and warnings (an add also opens the hook-error window).
#pragma once
#include <windows.h>
#include <stdarg.h>
#include <stdint.h>

#include "base/log.h"

struct slot_ring;

struct msglog_entry {
    char time_text[16];   // "HH:MM:SS.mmm:"
    uint64_t time;        // clock_now_ms at the add
    uint32_t channel;
    uint32_t kind;        // event category of a combat line; msglog_kind_none otherwise
    char text[512];       // empty: never written (readers stop there)
};
static_assert(sizeof(msglog_entry) == 544, "msglog_entry layout");

// Colours of coloured texts (<c=#RRGGBB>): errors and foes, warnings and notices, success and friends.
constexpr const char* msglog_colour_red = "FF6060";
constexpr const char* msglog_colour_yellow = "FFFF60";
constexpr const char* msglog_colour_green = "60FF60";

constexpr uint32_t msglog_ring_count = 11;   // ring 10 exists but is never written
constexpr uint32_t msglog_channel_all = 10;
constexpr uint32_t msglog_channel_errors = 9;
constexpr uint32_t msglog_kind_none = 65535;
constexpr uint32_t msglog_ring_step = 2048;
constexpr uint32_t msglog_text_max = 383;    // bytes kept of a formatted text
constexpr uint32_t msglog_mirror_delay_ms = 2791;

struct message_log {
    slot_ring** rings;        // msglog_ring_count rings; NULL until msglog_create
    CRITICAL_SECTION lock;    // held by every add and by readers walking a ring
    volatile uint32_t mirror; // copy adds (except channel 1) to the text log
};

// Opens the hook-error window; set by the panel code. Called under the message
// log's lock, so it may take only brief container locks (never the panel registry's).
extern void (*msglog_hookerr_open)();

void msglog_create(message_log* log);
message_log* msglog_get();   // the process-wide instance

// Formats (cut to 383 bytes) and adds a line. Returns the entry written for
// channels 0..9, NULL for channel 10, other channels, or when nothing was written
// (the "suppress logging" switch g_main.log_suppressed blocks every ring write).
msglog_entry* msglog_add(message_log* log, uint32_t channel, const char* format, ...)
    LOG_PRINTF(3, 4);
msglog_entry* msglog_vadd(message_log* log, uint32_t channel, uint32_t kind, const char* format,
                          va_list args);
// The same for a text that is ready (cut to 383 bytes), without formatting it again.
msglog_entry* msglog_add_text(message_log* log, uint32_t channel, uint32_t kind, const char* text);
// The same stamped with a clock_now_ms() time the caller read already (one read for
// the several lines and sums of one event).
msglog_entry* msglog_add_text_at(message_log* log, uint32_t channel, uint32_t kind, const char* text,
                                 uint64_t time);

// Formats now and adds later to the process-wide log with the given kind, posted
// like log_printf_later. Returns the formatted length + 1, 0 when nothing was posted.
int msglog_add_later(uint32_t delay_ms, uint32_t channel, uint32_t kind, const char* format, ...)
    LOG_PRINTF(4, 5);

void msglog_lock(message_log* log);
void msglog_unlock(message_log* log);
