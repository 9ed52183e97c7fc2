// Text log ("zeqfal.log"): one timestamped line per call, written with a single
// WriteFile on g_main.log_file (INVALID_HANDLE_VALUE: nothing is written), no lock.
// Also the texts of Win32 error codes that both logs quote as "error %d (%s)".
#pragma once
#include <windows.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#define LOG_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))

// Writes text as one line: "YYYY-MM-DD HH:MM:SS.mmm: " unless raw, then the
// text, then "\n" unless the text already ends with one.
void log_write_line(const char* text, bool raw);

// Format and write a timestamped (or raw) line. Return the formatted length + 1,
// 0 (nothing written) when the format cannot be applied.
int log_printf(const char* format, ...) LOG_PRINTF(1, 2);
int log_printf_raw(const char* format, ...) LOG_PRINTF(1, 2);
int log_vprintf(bool raw, const char* format, va_list args);

// Formats now, writes later (stamped when written): delay 0 goes to the event
// thread as an APC, any other delay to a one-shot timer after
// max(g_mod.minimum_post_delay, delay_ms). Without an event thread a delay-0
// line takes the timer path instead of being lost. Returns length + 1 or 0.
int log_printf_later(uint32_t delay_ms, const char* format, ...) LOG_PRINTF(2, 3);

// fwrite that logs "error: fwrite failed, error %d (%s)" and returns 0 when
// fewer than count items were written; otherwise returns count.
size_t log_fwrite_checked(const void* buffer, size_t size, size_t count, FILE* stream);

// System message for a Win32 error code without "\n", "\r" and "."; on failure
// "formatmessage failed: %u". Per-thread text, valid until this thread's next
// call of either function.
const char* log_error_text(DWORD code);
// The same from the message table of a loaded module found by name; failure
// text "formatmessage (from %s) failed: %u".
const char* log_module_error_text(DWORD code, const char* module_name);

// Local time with the C time format; with_ms appends ".%03d" milliseconds when
// there is room. Returns the length of the text in buffer.
int fmt_local_time(char* buffer, size_t size, const char* format, bool with_ms);

// Deferred work for the posting helpers shared with the message log: runs
// fn(record) on the event thread (delay 0) or on a timer-queue thread after
// max(minimum_post_delay, delay_ms). The record starts with a log_post header;
// fn must call log_post_done(record) when finished with it (it then frees it).
struct log_post {
    HANDLE volatile timer;   // set by the creator before the callback may use it
    void (*fn)(log_post* record);
};
// A tracked record of header_size bytes (starting with log_post) followed by the
// formatted text; NULL when the format cannot be applied. *len_out = text length.
log_post* log_post_create(size_t header_size, void (*fn)(log_post*), const char* format,
                          va_list args, int* len_out);
// false when nothing could be queued (the caller still owns the record).
bool log_post_queue(log_post* record, uint32_t delay_ms);
// Deletes the record's timer (without waiting) and frees the record.
void log_post_done(log_post* record);
