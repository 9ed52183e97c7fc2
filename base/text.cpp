/*
 * Formats numbers, byte counts and durations into caller-supplied buffers, and measures, shortens
 * or edits UTF-8 text in place. The formatters deal with zero first, through put_dash_or, then
 * build the text piece by piece with appendf, which carries a running length and keeps the buffer
 * terminated, so a short buffer cuts a text instead of failing. The UTF-8 functions step through a
 * string by text_utf8_char_len, which returns at least 1 even for bad bytes, so their loops move
 * on and end at the NUL. Nothing is shared between calls.
 */
#include "base/text.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace {

// Appends at *length, truncated to the buffer; the buffer stays terminated.
void appendf(char* buffer, uint32_t size, uint32_t* length, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void appendf(char* buffer, uint32_t size, uint32_t* length, const char* format, ...) {
    // Nothing is added once only the terminator's byte is left. The size test comes first because
    // the subtraction for room below would wrap for a size of 0.
    if (size == 0 || *length + 1 >= size) return;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buffer + *length, size - *length, format, args);
    va_end(args);
    // A failed vsnprintf may leave partial output, so the text is ended again where it stood.
    if (n < 0) {
        buffer[*length] = 0;
        return;
    }
    // vsnprintf returns the length it wanted, not what it wrote, so the advance is clamped. With
    // size 8, length 5 and a result of 4, room is 2 and the length becomes 7, the index of the
    // terminator.
    uint32_t room = size - *length - 1;
    *length += (uint32_t)n < room ? (uint32_t)n : room;
}

// Starts a text at the beginning of the buffer.
uint32_t begin(char* buffer, uint32_t size) {
    if (size) buffer[0] = 0;
    return 0;
}

uint32_t put_dash_or(char* buffer, uint32_t size, uint32_t dash_for_zero, const char* zero) {
    uint32_t length = begin(buffer, size);
    appendf(buffer, size, &length, "%s", dash_for_zero ? "-" : zero);
    return length;
}

bool is_colour_open(const char* p) {
    if (strncmp(p, "<c=#", 4) != 0) return false;
    // Finding a NUL here stops the scan before p[10] is read, so a tag cut off by the end of the
    // text is never read past. The six characters are not checked to be hexadecimal.
    for (int i = 4; i < 10; i++)
        if (p[i] == 0) return false;
    return p[10] == '>';
}

bool is_colour_close(const char* p) { return strncmp(p, "</c>", 4) == 0; }

}  // namespace

uint32_t fmt_bytes(double value, char* buffer, uint32_t size, uint32_t dash_for_zero) {
    // The negated comparison is also true for NaN, which would otherwise reach the integer cast.
    if (!(value >= 1.0)) return put_dash_or(buffer, size, dash_for_zero, "0B");
    // Converting a double beyond the range of long long is undefined, hence the cap just under
    // 2^63.
    long long bytes = value < 9.2e18 ? (long long)value : 9200000000000000000LL;
    uint32_t length = begin(buffer, size);
    if (bytes >= 1048576)
        appendf(buffer, size, &length, "%lldMB", bytes / 1048576);
    else if (bytes >= 1024)
        appendf(buffer, size, &length, "%lldkB", bytes / 1024);
    else
        appendf(buffer, size, &length, "%lldB", bytes);
    return length;
}

uint32_t fmt_number(double value, char* buffer, uint32_t size, uint32_t dash_for_zero, int32_t precision) {
    if (value == 0.0) return put_dash_or(buffer, size, dash_for_zero, "0");
    double sign = value < 0.0 ? -1.0 : 1.0;
    double a = fabs(value);
    bool small_form = precision < 0;
    if (small_form) {
        double d = -(double)precision;
        // The negative precision has served as d and becomes 0 for the later formats. For -1 the
        // threshold is 0.9, so 0.95 counts as 1 and prints as "1".
        precision = 0;
        if (a > 1.0 - 1.0 / (10.0 * d) && a < 1.0) a = 1.0;
    }
    uint32_t length = begin(buffer, size);
    if (a < 1.0) {
        // Without the small form, anything below 1 is "0" whatever the precision: 0.7 with
        // precision 2 gives "0", and the sign is dropped.
        if (!small_form) {
            appendf(buffer, size, &length, "0");
            return length;
        }
        // One significant digit, cut towards zero: the step sits just under a power of ten
        // so that the cut value prints with that digit.
        double step = 0.9999;
        // k counts the decimals needed. For 0.057 the step falls from 0.9999 to 0.009999 with k =
        // 2; floor(5.7) is 5, and 5 * 0.009999 = 0.049995 prints as "0.05".
        int k = 0;
        while (!(step < a)) {
            step /= 10.0;
            k++;
        }
        a = floor(a / step) * step;
        appendf(buffer, size, &length, "%.*f", k, sign * a);
        return length;
    }
    struct scale {
        double from, divisor;
        char suffix;
        int32_t min_decimals;
    };
    // Ordered from the largest down, because the first row that a reaches wins. The decimals fall
    // as the whole part grows: 1234567 gives "1.235M", 12345678 "12.35M" and 123456789 "123.5M".
    // Amounts below 10000 match no row and are printed unscaled.
    static const scale scales[] = {
        {1e9, 1e9, 'B', 2}, {1e8, 1e6, 'M', 1}, {1e7, 1e6, 'M', 2}, {1e6, 1e6, 'M', 3}, {1e4, 1e3, 'k', 1},
    };
    for (const scale& s : scales) {
        if (a < s.from) continue;
        int32_t decimals = precision > s.min_decimals ? precision : s.min_decimals;
        appendf(buffer, size, &length, "%.*f%c", decimals, sign * a / s.divisor, s.suffix);
        return length;
    }
    appendf(buffer, size, &length, "%.*f", precision, sign * a);
    return length;
}

uint32_t fmt_duration(double seconds, char* buffer, uint32_t size, uint32_t dash_for_zero, uint32_t max_units,
                      uint32_t whole_seconds) {
    // Negative, NaN or absurd durations would print garbage parts.
    if (!(seconds >= 0.0)) seconds = 0.0;
    if (seconds > 9e15) seconds = 9e15;
    long long whole = (long long)seconds;
    // Cut, not rounded, so 59.999 shows 59.99 and can never carry into a 60th second.
    int hundredths = (int)((seconds - (double)whole) * 100.0);
    // With max_units 0 this exit is skipped, so a zero duration is written as "0.00s" or "0s" and
    // dash_for_zero has no effect.
    if (whole == 0 && hundredths == 0 && max_units != 0) return put_dash_or(buffer, size, dash_for_zero, "0s");
    uint32_t left = max_units ? max_units : 0xFFFFFFFFu;
    uint32_t length = begin(buffer, size);
    int width = 0;  // 2 once a part is written
    if (whole >= 86400) {
        long long days = whole / 86400;
        appendf(buffer, size, &length, "%lldd", days);
        whole -= days * 86400;
        width = 2;
        if (--left == 0) return length;
    }
    // Once a larger unit is written, the smaller ones follow even when zero, padded to two digits:
    // 86400 seconds gives "1d00h00m00.00s", or "1d00h" with max_units 2.
    if (whole >= 3600 || width) {
        long long hours = whole / 3600;
        appendf(buffer, size, &length, "%0*lldh", width, hours);
        whole -= hours * 3600;
        width = 2;
        if (--left == 0) return length;
    }
    if (whole >= 60 || width) {
        long long minutes = whole / 60;
        appendf(buffer, size, &length, "%0*lldm", width, minutes);
        whole -= minutes * 60;
        width = 2;
        if (--left == 0) return length;
    }
    if (whole_seconds)
        appendf(buffer, size, &length, "%0*llds", width, whole);
    else
        appendf(buffer, size, &length, "%0*lld.%02ds", width, whole, hundredths);
    return length;
}

void text_abbreviate(char* out, uint32_t out_size, const char* name, uint32_t number, int32_t budget) {
    if (out_size == 0) return;
    out[0] = 0;
    if (budget < 1) return;
    if (!name) {
        // snprintf's limit includes the terminator, hence the +1: number 12345 with budget 3 gives
        // "123".
        uint32_t limit = (uint32_t)budget + 1 < out_size ? (uint32_t)budget + 1 : out_size;
        snprintf(out, limit, "%u", number);
        return;
    }
    uint32_t length = 0;
    int32_t cost = 0;
    // Copies one whole character when it fits with the terminator.
    auto copy_char = [&](const char* p) {
        uint32_t n = text_utf8_char_len(p);
        // Refusing the whole character here keeps a multi-byte sequence from being split at the
        // end of the buffer.
        if (length + n + 1 > out_size) return false;
        memcpy(out + length, p, n);
        length += n;
        out[length] = 0;
        cost += n == 1 ? 1 : 2;
        return true;
    };
    if (strchr(name, ' ')) {
        // The first character of each word.
        const char* p = name;
        // Runs of spaces count as one gap, so "Alpha  Beta" with budget 4 gives "AB". The word is
        // skipped byte by byte, which works because no byte of a multi-byte UTF-8 character equals
        // a space.
        while (cost < budget) {
            while (*p == ' ') p++;
            if (!*p || !copy_char(p)) break;
            while (*p && *p != ' ') p++;
        }
    } else {
        const char* p = name;
        while (cost < budget && *p && copy_char(p)) p += text_utf8_char_len(p);
    }
}

uint32_t text_len_at_least(const char* text, uint32_t n) { return strnlen(text, n) >= n; }

uint32_t text_markup_word_len(const char* text) {
    if (text[0] == ' ') return 1;
    // A result of 0 means the text starts with a line break, a tag or its end; a caller looping
    // over words must step over those itself. "ab cd" gives 3, the space included.
    for (uint32_t n = 0;; n++) {
        const char* p = text + n;
        if (*p == 0 || *p == '\n' || is_colour_open(p) || is_colour_close(p)) return n;
        if (*p == ' ') return n + 1;
    }
}

uint32_t text_replace_char(char* text, char from, char to) {
    for (char* p = text; *p; p++)
        if (*p == from) *p = to;
    return 0;
}

void text_remove_char(char* text, char c) {
    // out never gets ahead of p, so the text can be compacted within its own memory.
    char* out = text;
    for (const char* p = text; *p; p++)
        if (*p != c) *out++ = *p;
    *out = 0;
}

void text_strip_filename(char* text) {
    for (const char* c = "<>:\"/\\|?*"; *c; c++) text_remove_char(text, *c);
}

void text_strip_filename_w(wchar_t* text) {
    for (const wchar_t* c = L"<>:\"/\\|?*"; *c; c++) {
        wchar_t* out = text;
        for (const wchar_t* p = text; *p; p++)
            if (*p != *c) *out++ = *p;
        *out = 0;
    }
}

uint32_t text_utf8_ascii_lower(char* text) {
    uint32_t length = 0;
    while (text[length]) {
        uint32_t n = text_utf8_char_len(text + length);
        // Only one-byte characters change, so the byte length stays the same and multi-byte
        // letters keep their case.
        if (n == 1 && text[length] >= 'A' && text[length] <= 'Z') text[length] += 'a' - 'A';
        length += n;
    }
    return length;
}

uint32_t text_utf8_char_len(const char* text) {
    const uint8_t* t = (const uint8_t*)text;
    uint32_t follow;
    if (t[0] < 0x80)
        return 1;
    else if ((t[0] & 0xE0) == 0xC0)
        follow = 1;
    else if ((t[0] & 0xF0) == 0xE0)
        follow = 2;
    else if ((t[0] & 0xF8) == 0xF0)
        follow = 3;
    else
        return 1;
    // A NUL is no continuation byte, so a truncated sequence stops here.
    for (uint32_t i = 1; i <= follow; i++)
        if ((t[i] & 0xC0) != 0x80) return 1;
    return follow + 1;
}

uint32_t text_utf8_prefix_bytes(const char* text, uint32_t n) {
    uint32_t bytes = 0;
    // n counts characters, not bytes; the NUL test is needed because text_utf8_char_len returns 1
    // for a NUL too.
    for (uint32_t i = 0; i < n && text[bytes]; i++) bytes += text_utf8_char_len(text + bytes);
    return bytes;
}

uint32_t text_u32_len(const uint32_t* values, uint32_t limit) {
    uint32_t n = 0;
    while (n < limit && values[n]) n++;
    return n;
}
