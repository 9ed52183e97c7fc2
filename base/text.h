// Short adaptive texts for amounts, byte counts and durations, name abbreviation, word
// lengths for wrapping text with colour markup, in-place cleaning, and UTF-8 measures.
// Byte strings are NUL-terminated UTF-8 unless wide; nothing allocates.
//
// The number texts write from the start of buffer, truncated to size (size 0 writes
// nothing), and return the length of the text left in the buffer.
#pragma once
#include <stdint.h>
#include <wchar.h>

// "-" or "0B" below 1, else "%dMB", "%dkB" or "%dB" (cut towards zero).
uint32_t fmt_bytes(double value, char* buffer, uint32_t size, uint32_t dash_for_zero);
// Amount with k/M/B scaling; a negative precision -d is the small-value form: one
// significant digit below 1, and values above 1 - 1/(10 d) raised to 1.
uint32_t fmt_number(double value, char* buffer, uint32_t size, uint32_t dash_for_zero,
                    int32_t precision);
// "1d02h03m04.50s"; max_units 0 means no limit; whole_seconds leaves out the hundredths.
uint32_t fmt_duration(double seconds, char* buffer, uint32_t size, uint32_t dash_for_zero,
                      uint32_t max_units, uint32_t whole_seconds);

// Shortens name to budget cells (1 per one-byte character, 2 per longer one): the initials
// of its words, or its first characters when it has no space. NULL name writes number
// ("%u", at most budget characters). Never writes more than out_size bytes.
void text_abbreviate(char* out, uint32_t out_size, const char* name, uint32_t number,
                     int32_t budget);
// 1 when text has at least n bytes before its NUL (1 for n = 0).
uint32_t text_len_at_least(const char* text, uint32_t n);
// Byte length of the next word for line wrapping: up to a line break, the end, a colour
// opening "<c=#rrggbb>" or closing "</c>", or up to and including the first space.
uint32_t text_markup_word_len(const char* text);
uint32_t text_replace_char(char* text, char from, char to);  // returns 0
void text_remove_char(char* text, char c);
// Removes < > : " / \ | ? * in place.
void text_strip_filename(char* text);
void text_strip_filename_w(wchar_t* text);
uint32_t text_utf8_ascii_lower(char* text);       // returns the byte length
uint32_t text_utf8_char_len(const char* text);    // 1 to 4; 1 for invalid, truncated or NUL
uint32_t text_utf8_prefix_bytes(const char* text, uint32_t n);
// Number of leading non-zero values among the first limit.
uint32_t text_u32_len(const uint32_t* values, uint32_t limit);
