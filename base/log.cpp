/*
 * Formats text and writes it as whole lines to the log handle in g_main, at once or deferred.
 * Immediate calls format into an exact-size heap block, hand it to log_write_line and free it.
 * Deferred calls format on the calling thread into a record that an event-thread APC or a timer
 * later passes to its fn, which writes and releases it. The creator owns a record until queueing
 * succeeds, then the callback does. Error texts live in one per-thread slot, so a returned pointer
 * lasts until that thread's next error-text call.
 */
#include "base/log.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "base/guard.h"
#include "base/heap.h"
#include "base/sys.h"
#include "base/text.h"
#include "host/main_state.h"

// Lines are written without a lock: each is one WriteFile of the whole line on
// a handle opened for synchronous writes, so lines never interleave. A writer
// racing the shutdown or crash path may still use a handle that was just
// closed; the write then fails and is ignored.

static bool log_handle_usable(HANDLE h)
{
    return h != INVALID_HANDLE_VALUE && h != NULL;
}

// Returns the length without the terminating NUL, or 0 with an empty buffer when the time does not
// fit.
int fmt_local_time(char* buffer, size_t size, const char* format, bool with_ms)
{
    if (!buffer || !size) return 0;
    SYSTEMTIME st;
    GetLocalTime(&st);
    struct tm tm = {};
    tm.tm_year = st.wYear - 1900;
    tm.tm_mon = st.wMonth - 1;
    tm.tm_mday = st.wDay;
    tm.tm_hour = st.wHour;
    tm.tm_min = st.wMinute;
    tm.tm_sec = st.wSecond;
    tm.tm_wday = st.wDayOfWeek;
    tm.tm_isdst = -1;
    size_t len = strftime(buffer, size, format, &tm);
    if (len == 0) {
        buffer[0] = 0;   // the time does not fit: no milliseconds either
        return 0;
    }
    // snprintf may cut the milliseconds short in a small buffer, so the length is measured again
    // instead of adding 4.
    if (with_ms && len + 1 < size) {
        snprintf(buffer + len, size - len, ".%03d", (int)st.wMilliseconds);
        len = strlen(buffer);
    }
    return (int)len;
}

void log_write_line(const char* text, bool raw)
{
    if (!text) text = "";
    char stamp[64];
    size_t stamp_len = 0;
    if (!raw) {
        // The 2 bytes held back are for the ": " appended below. The stamp is 19 characters plus 4
        // for milliseconds, so the prefix is 25 bytes.
        stamp_len = (size_t)fmt_local_time(stamp, sizeof stamp - 2, "%Y-%m-%d %H:%M:%S", true);
        stamp[stamp_len++] = ':';
        stamp[stamp_len++] = ' ';
    }
    size_t text_len = strlen(text);
    char* line = (char*)heap_alloc(stamp_len + text_len + 6);
    memcpy(line, stamp, stamp_len);
    memcpy(line + stamp_len, text, text_len);
    size_t len = stamp_len + text_len;
    // A text that already ends in a line feed gets no second one; an empty text becomes a bare
    // line end. No NUL is added, since WriteFile takes the length.
    if (text_len == 0 || text[text_len - 1] != '\n') line[len++] = '\n';
    HANDLE h = g_main.log_file;
    if (log_handle_usable(h)) {
        DWORD written = 0;
        WriteFile(h, line, (DWORD)len, &written, NULL);
    }
    heap_free(line);
}

// A tracked block of header_size bytes followed by the formatted text, of
// exact size; NULL when the format cannot be applied.
static char* log_format_alloc(size_t header_size, const char* format, va_list args, int* len_out)
{
    // The measuring pass consumes its argument list, so it works on a copy and leaves args intact
    // for the pass that writes.
    va_list copy;
    va_copy(copy, args);
    int len = vsnprintf(NULL, 0, format, copy);
    va_end(copy);
    if (len < 0) return NULL;
    char* block = (char*)heap_alloc(header_size + (size_t)len + 1);
    vsnprintf(block + header_size, (size_t)len + 1, format, args);
    *len_out = len;
    return block;
}

int log_vprintf(bool raw, const char* format, va_list args)
{
    int len = 0;
    char* text = log_format_alloc(0, format, args, &len);
    if (!text) return 0;
    log_write_line(text, raw);
    heap_free(text);
    // The extra 1 stands for the line feed, so an empty text gives 1 and 0 is left to mean a
    // format failure. It does not tell whether the write succeeded.
    return len + 1;
}

int log_printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int r = log_vprintf(false, format, args);
    va_end(args);
    return r;
}

int log_printf_raw(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int r = log_vprintf(true, format, args);
    va_end(args);
    return r;
}

// ---- deferred posts ----

static void CALLBACK log_post_apc(ULONG_PTR param)
{
    log_post* record = (log_post*)param;
    record->fn(record);
}

static void CALLBACK log_post_timer(PVOID param, BOOLEAN)
{
    log_post* record = (log_post*)param;
    // The timer may fire before its creator has stored the handle; the record
    // must not be freed (nor the timer deleted) until then.
    while (record->timer == NULL) SwitchToThread();
    record->fn(record);
}

bool log_post_queue(log_post* record, uint32_t delay_ms)
{
    // Must be cleared before the timer is created: the timer callback waits for a non-NULL handle,
    // and log_post_done takes NULL to mean that an APC delivered the record.
    record->timer = NULL;
    if (delay_ms == 0) {
        if (sys_thread_post(&g_main.thread_event, log_post_apc, (ULONG_PTR)record)) return true;
        // No event thread yet (or it is gone): a timer keeps the text.
    }
    // Also raises a zero delay to the minimum when the event thread could not take the post.
    uint32_t delay = delay_ms > g_mod.minimum_post_delay ? delay_ms : g_mod.minimum_post_delay;
    HANDLE* slot = (HANDLE*)&record->timer;
    if (CreateTimerQueueTimer(slot, NULL, log_post_timer, record, delay, 0, WT_EXECUTEONLYONCE))
        return true;   // the record now belongs to the callback
    return false;
}

log_post* log_post_create(size_t header_size, void (*fn)(log_post*), const char* format,
                          va_list args, int* len_out)
{
    log_post* record = (log_post*)log_format_alloc(header_size, format, args, len_out);
    if (record) record->fn = fn;
    return record;
}

// Last step of a record's fn, on either path; the record must not be touched afterwards.
void log_post_done(log_post* record)
{
    HANDLE timer = record->timer;
    // Non-blocking: this may run inside the timer's own callback.
    if (timer) DeleteTimerQueueTimer(NULL, timer, NULL);
    heap_free(record);
}

struct log_later_record {
    log_post post;
    char text[1];
};

// The time stamp is taken here, so a deferred line shows when it was written, not when it was
// requested.
static void log_later_write(log_post* post)
{
    log_later_record* record = (log_later_record*)post;
    log_write_line(record->text, false);
    log_post_done(post);
}

int log_printf_later(uint32_t delay_ms, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int len = 0;
    // The text starts at the offset of the text member, so the one-element array really extends to
    // the formatted length plus NUL.
    log_post* record =
        log_post_create(offsetof(log_later_record, text), log_later_write, format, args, &len);
    va_end(args);
    if (!record) return 0;
    if (!log_post_queue(record, delay_ms)) {
        // Queueing failed, so no callback will run and the record is still owned here.
        heap_free(record);
        return 0;
    }
    return len + 1;
}

size_t log_fwrite_checked(const void* buffer, size_t size, size_t count, FILE* stream)
{
    size_t n = fwrite(buffer, size, count, stream);
    if (n < count) {
        // Saved first, because the logging call could change errno.
        int e = errno;
        log_printf("error: fwrite failed, error %d (%s)", e, strerror(e));
        return 0;
    }
    return count;
}

// ---- error texts (per-thread buffer in module_tls) ----

static void log_strip_message(char* text)
{
    text_remove_char(text, '\n');
    text_remove_char(text, '\r');
    text_remove_char(text, '.');
}

static const char* log_store_error_text(module_tls* tls, char* message, DWORD format_error,
                                        const char* module_name)
{
    if (message) {
        log_strip_message(message);
        tls->error_text = message;
        return message;
    }
    char* fallback = (char*)LocalAlloc(LPTR, 384);
    // A literal, deliberately not stored in tls: the next release would pass it to LocalFree.
    if (!fallback) return "formatmessage failed";
    if (module_name)
        snprintf(fallback, 384, "formatmessage (from %s) failed: %u", module_name,
                 (unsigned)format_error);
    else
        snprintf(fallback, 384, "formatmessage failed: %u", (unsigned)format_error);
    tls->error_text = fallback;
    return fallback;
}

static void log_release_error_text(module_tls* tls)
{
    // LocalFree fits both kinds of stored text: FormatMessageA's own buffer and the LocalAlloc
    // fallback.
    if (tls->error_text) LocalFree(tls->error_text);
    tls->error_text = NULL;
}

const char* log_error_text(DWORD code)
{
    module_tls* tls = module_tls_get();
    log_release_error_text(tls);
    char* message = NULL;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             NULL, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                             (LPSTR)&message, 0, NULL);
    // Read before LocalFree or any other call can replace the error.
    DWORD err = GetLastError();
    if (!n) {
        if (message) LocalFree(message);
        message = NULL;
    }
    return log_store_error_text(tls, message, err, NULL);
}

const char* log_module_error_text(DWORD code, const char* module_name)
{
    module_tls* tls = module_tls_get();
    log_release_error_text(tls);
    char* message = NULL;
    DWORD n = 0;
    // Finds only a module already loaded in the process; otherwise n stays 0 and the fallback text
    // is returned.
    HMODULE module = module_name ? GetModuleHandleA(module_name) : NULL;
    if (module)
        n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           module, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           (LPSTR)&message, 0, NULL);
    DWORD err = GetLastError();
    if (!n) {
        if (message) LocalFree(message);
        message = NULL;
    }
    return log_store_error_text(tls, message, err, module_name ? module_name : "");
}
