/*
 * Turns each add, whether formatted, ready-made or deferred, into a time-stamped entry in the
 * channel rings. The add functions all end in add_text, which checks its arguments and then, under
 * the log's one lock, builds the time text, fills the ring entries, calls the error hook and
 * queues the text log copy. A deferred add is formatted at once into a heap record and takes the
 * same path when its callback runs. msglog_create has to run first; until then nothing is stored.
 */
#include "base/msglog.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "base/heap.h"
#include "base/ring.h"
#include "base/sys.h"
#include "host/main_state.h"

void (*msglog_hookerr_open)() = nullptr;

static message_log msglog_instance;

message_log* msglog_get()
{
    return &msglog_instance;
}

void msglog_create(message_log* log)
{
    slot_ring** rings = (slot_ring**)heap_alloc(sizeof(slot_ring*) * msglog_ring_count);
    for (uint32_t c = 0; c < msglog_ring_count; ++c) {
        slot_ring* ring = (slot_ring*)heap_alloc_untracked(sizeof(slot_ring));
        rings[c] = ring_init(ring, msglog_ring_step, sizeof(msglog_entry));
    }
    lock_init(&log->lock);
    log->mirror = 0;
    // Stored last: add_text tests rings before it enters the lock, so an add during set-up returns
    // NULL instead of entering an uninitialised lock.
    log->rings = rings;
}

void msglog_lock(message_log* log)
{
    lock_enter(&log->lock);
}

void msglog_unlock(message_log* log)
{
    lock_leave(&log->lock);
}

static void put2(char* p, unsigned v)
{
    p[0] = (char)('0' + v / 10 % 10);
    p[1] = (char)('0' + v % 10);
}

// The local time of day is read once a second (GetLocalTime costs more than a
// whole line otherwise) and carried forward by the millisecond clock between
// reads. Runs under the log's lock.
static uint64_t time_read_ms;          // clock_now_ms() of the last GetLocalTime
static uint32_t time_read_of_day_ms;   // the local time of day it gave
static uint32_t time_read_valid;
constexpr uint32_t local_time_reread_ms = 1000;
constexpr uint32_t day_ms = 86400000;

static void msglog_time_text(char* out, uint64_t now)
{
    // A caller's time may lie before the last read. Reading again in that case too keeps the
    // difference added below within 0 to 999.
    if (!time_read_valid || now < time_read_ms || now - time_read_ms >= local_time_reread_ms) {
        SYSTEMTIME st;
        GetLocalTime(&st);
        time_read_of_day_ms = ((st.wHour * 60u + st.wMinute) * 60u + st.wSecond) * 1000u + st.wMilliseconds;
        time_read_ms = now;
        time_read_valid = 1;
    }
    // The remainder carries the clock past midnight: 86399500 (23:59:59.500) plus 700 ms gives
    // 86400200, which becomes 200, or 00:00:00.200.
    uint32_t of_day = (uint32_t)((time_read_of_day_ms + (now - time_read_ms)) % day_ms);
    uint32_t ms = of_day % 1000, s = of_day / 1000;
    put2(out, s / 3600);
    out[2] = ':';
    put2(out + 3, s / 60 % 60);
    out[5] = ':';
    put2(out + 6, s % 60);
    out[8] = '.';
    out[9] = (char)('0' + ms / 100 % 10);
    put2(out + 10, ms % 100);
    out[12] = ':';
    out[13] = 0;
}

static msglog_entry* add_text(message_log* log, uint32_t channel, uint32_t kind, const char* text,
                              const uint64_t* given_time)
{
    if (!log || !log->rings || !text) return NULL;
    size_t len = strnlen(text, msglog_text_max);

    msglog_entry* result = NULL;
    lock_enter(&log->lock);
    // "HH:MM:SS.mmm:" written by hand: an add runs for every combat event, and
    // strftime and printf cost more than the rest of it.
    char now[16];
    uint64_t time = given_time ? *given_time : clock_now_ms();
    msglog_time_text(now, time);
    if (!g_main.log_suppressed) {
        for (uint32_t c = 0; c <= msglog_channel_errors; ++c) {
            // Channel 10 matches rings 0 to 8 but never equals c, so result stays NULL; a higher
            // channel matches no ring. Each copy records its own ring's number as its channel.
            if (!(c == channel || (channel == msglog_channel_all && c <= 8))) continue;
            slot_ring* ring = log->rings[c];
            msglog_entry* e = (msglog_entry*)ring_acquire(ring);
            // 14 bytes are the 13 characters of the time and the terminator.
            memcpy(e->time_text, now, 14);
            memcpy(e->text, text, len);
            e->text[len] = 0;
            e->time = time;
            e->channel = c;
            e->kind = kind;
            ring_release(ring, e);
            if (c == channel) result = e;
        }
    }
    // This and the mirror stand outside the suppression test, so both still happen when no ring is
    // written.
    if (channel == msglog_channel_errors && msglog_hookerr_open) msglog_hookerr_open();
    if (log->mirror && channel != 1) log_printf_later(msglog_mirror_delay_ms, "%.*s", (int)len, text);
    lock_leave(&log->lock);
    return result;
}

msglog_entry* msglog_add_text(message_log* log, uint32_t channel, uint32_t kind, const char* text)
{
    return add_text(log, channel, kind, text, NULL);
}

msglog_entry* msglog_add_text_at(message_log* log, uint32_t channel, uint32_t kind, const char* text,
                                 uint64_t time)
{
    return add_text(log, channel, kind, text, &time);
}

msglog_entry* msglog_vadd(message_log* log, uint32_t channel, uint32_t kind, const char* format,
                          va_list args)
{
    if (!log || !log->rings) return NULL;
    // Formatting happens before the lock: it is the slow part of an add.
    char text[msglog_text_max + 1];
    // A result longer than the buffer only means the text was cut; a negative one drops the line.
    if (vsnprintf(text, sizeof text, format, args) < 0) return NULL;
    return msglog_add_text(log, channel, kind, text);
}

msglog_entry* msglog_add(message_log* log, uint32_t channel, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    msglog_entry* e = msglog_vadd(log, channel, msglog_kind_none, format, args);
    va_end(args);
    return e;
}

// post must stay first because the callback casts between the two types, and text last because the
// formatted text runs on past its one declared byte.
struct msglog_later_record {
    log_post post;
    uint32_t channel;
    uint32_t kind;
    char text[1];
};

static void msglog_post_apc(log_post* post)
{
    msglog_later_record* record = (msglog_later_record*)post;
    msglog_add_text(msglog_get(), record->channel, record->kind, record->text);
    log_post_done(post);
}

int msglog_add_later(uint32_t delay_ms, uint32_t channel, uint32_t kind, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int len = 0;
    msglog_later_record* record = (msglog_later_record*)log_post_create(
        offsetof(msglog_later_record, text), msglog_post_apc, format, args, &len);
    va_end(args);
    if (!record) return 0;
    // Both fields must be set before queuing: the callback may run and free the record before
    // log_post_queue returns. For the same reason the return value comes from the local len.
    record->channel = channel;
    record->kind = kind;
    if (!log_post_queue(&record->post, delay_ms)) {
        heap_free(record);
        return 0;
    }
    return len + 1;
}
