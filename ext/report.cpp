/*
 * Formats warnings for the message log and converts wide text to UTF-8.
 */
#include "ext/report.h"

#include <stdarg.h>
#include <stdio.h>

#include "base/msglog.h"


void ext_post_warning(const char* format, ...)
{
    // Longer text is cut to msglog_text_max bytes.
    char text[msglog_text_max + 1];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    msglog_add(msglog_get(), msglog_channel_errors, "<c=#%s>warning</c>: %s", msglog_colour_yellow, text);
}

void ext_utf8_of(const wchar_t* wide, char* out, int size)
{
    // A text that does not fit makes the conversion fail and yields "".
    if (!wide || !WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, size, NULL, NULL)) out[0] = 0;
    out[size - 1] = 0;
}
