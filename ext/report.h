// What the extension host and the self-update share for their reports: the
// warning colour, a warning on message-log channel 9, and paths as UTF-8.
#pragma once
#include <windows.h>

#include "base/log.h"

// Colour of "warning" in channel-9 lines.
extern const char* const ext_colour_warning;

// "<c=#FFFF60>warning</c>: " and the formatted text on channel 9.
void ext_post_warning(const char* format, ...) LOG_PRINTF(1, 2);

// wide in UTF-8 into out (size bytes, always terminated); "" for NULL or on failure.
void ext_utf8_of(const wchar_t* wide, char* out, int size);
