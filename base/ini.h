// Ini file access through the wide private-profile functions, and the one-line Base64
// blobs stored in them. Paths must be absolute (a relative one lands in the Windows
// folder). Every file these routines create starts with the UTF-16LE byte-order mark:
// without it the profile functions write ANSI and non-ASCII values are lost.
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

constexpr uint32_t ini_number_chars = 64;    // text of a number, NUL included
constexpr uint32_t ini_string_chars = 4096;  // longest value ini_read_string returns

// Makes sure the file exists and, when it is empty, starts it with the byte-order mark.
// Returns 0 or the Win32 error of the open. Every write prepares its file first, except
// inside a save.
DWORD ini_prepare(const wchar_t* path);
// Calls of ini_prepare so far.
extern volatile uint32_t ini_prepare_count;

// A save: the file is prepared once at the start, and the writes of the calling thread to
// that path until the matching end skip their own preparation. Saves nest (an inner begin
// for another path starts nothing).
void ini_save_begin(const wchar_t* path);
void ini_save_end();

// Parses the value in base 0 (decimal, 0x hexadecimal, leading-0 octal) with a 64-bit
// conversion and returns its low 32 bits; a missing key gives def, garbage gives 0.
int32_t ini_read_int(const wchar_t* section, const wchar_t* key, int64_t def,
                     const wchar_t* path);
// New tracked UTF-8 buffer (free with heap_free) holding at most 4096 UTF-16 characters
// of the value; def (wide, may be NULL for "") when the key is missing.
char* ini_read_string(const wchar_t* section, const wchar_t* key, const wchar_t* def,
                      const wchar_t* path);
void ini_write_int(const wchar_t* section, const wchar_t* key, int64_t value,
                   const wchar_t* path);
void ini_write_string(const wchar_t* section, const wchar_t* key, const char* utf8,
                      const wchar_t* path);
void ini_write_wide(const wchar_t* section, const wchar_t* key, const wchar_t* text,
                    const wchar_t* path);
void ini_delete_section(const wchar_t* section, const wchar_t* path);

// Standard Base64 of length bytes on one line (line breaks removed). When *out is NULL a
// tracked buffer of the text length + 2 is allocated into it; otherwise *out holds
// capacity bytes. Returns the text length; 0 (nothing written, *out untouched when NULL)
// when the encoding gives no text or does not fit.
uint32_t b64_encode(char** out, const void* data, uint32_t length, uint32_t capacity);
// Decodes standard Base64 (line breaks allowed). When *out is NULL a tracked buffer of the
// decoded size is allocated into it (left NULL for 0 bytes); otherwise at most capacity
// bytes are written. Returns the decoded byte count, 0 for text that does not decode.
uint32_t b64_decode(uint8_t** out, const char* text, uint32_t capacity);

// Reads a Base64 value and copies min(decoded, capacity) bytes into target when at least
// min_length bytes decode; returns the decoded length (0 when nothing decodes).
uint32_t ini_read_blob(const wchar_t* section, const wchar_t* key, const wchar_t* def,
                       const wchar_t* path, void* target, uint32_t capacity,
                       uint32_t min_length);
// Writes data as a Base64 value; an empty blob is written as an empty value.
void ini_write_blob(const wchar_t* section, const wchar_t* key, const void* data,
                    uint32_t length, const wchar_t* path);

// Text helpers of the ini readers. New tracked conversions (free with heap_free; NULL
// input gives an empty text):
char* ini_utf8(const wchar_t* wide);
wchar_t* ini_wide(const char* utf8);
// Copies UTF-8 text into size bytes without splitting a character.
void ini_copy_utf8(char* out, size_t size, const char* text);
// The decimal digits at the start of a key or name; saturates at 0xFFFFFFFF, 0 without.
uint32_t ini_leading_number(const wchar_t* text);
