/*
 * Reads and writes ini values as numbers, text and Base64 blobs on top of the Windows profile
 * functions. Writes of values funnel through ini_write_wide, which prepares the file unless the
 * calling thread has a save open for that path; blobs are encoded to text first and then take the
 * string route. Reads go the other way, from wide text to UTF-8 to decoded bytes, with the
 * intermediate buffers freed on the way. The save state is one shared record, owned by the thread
 * that began the save.
 */
#include "base/ini.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wincrypt.h>

#include "base/heap.h"

volatile uint32_t ini_prepare_count;

namespace {

// The save in progress: its path, the thread running it and how deep it is nested.
struct ini_save_state {
    // Borrowed from the caller of ini_save_begin, not copied, so the string must stay valid until
    // the outermost ini_save_end.
    const wchar_t* path;
    DWORD thread;
    uint32_t depth;
};
ini_save_state s_save;

bool in_save(const wchar_t* path) {
    // The paths are compared character by character: another spelling or letter case of the same
    // file does not match, and that write simply prepares the file again.
    return s_save.depth && s_save.thread == GetCurrentThreadId() && path && s_save.path &&
           wcscmp(path, s_save.path) == 0;
}

}  // namespace

void ini_save_begin(const wchar_t* path) {
    if (s_save.depth && s_save.thread == GetCurrentThreadId()) {
        // The outer path stays in force, so writes to a different inner path still prepare their
        // own file.
        s_save.depth++;
        return;
    }
    ini_prepare(path);
    s_save.path = path;
    s_save.thread = GetCurrentThreadId();
    s_save.depth = 1;
}

void ini_save_end() {
    if (!s_save.depth || s_save.thread != GetCurrentThreadId()) return;
    if (--s_save.depth == 0) {
        s_save.path = NULL;
        s_save.thread = 0;
    }
}

DWORD ini_prepare(const wchar_t* path) {
    ini_prepare_count = ini_prepare_count + 1;
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD error = 0;
    LARGE_INTEGER size = {};
    // Only an empty file gets the mark; writing it at offset 0 of a file with content would
    // overwrite its first two bytes.
    if (GetFileSizeEx(file, &size) && size.QuadPart == 0) {
        static const uint8_t bom[2] = {0xFF, 0xFE};
        DWORD written = 0;
        if (!WriteFile(file, bom, sizeof bom, &written, NULL) || written != sizeof bom)
            error = GetLastError();
    }
    CloseHandle(file);
    return error;
}

int32_t ini_read_int(const wchar_t* section, const wchar_t* key, int64_t def,
                     const wchar_t* path) {
    wchar_t def_text[ini_number_chars];
    wchar_t text[ini_number_chars];
    swprintf(def_text, ini_number_chars, L"%lld", (long long)def);
    // The default travels as text and takes the same parse as a stored value: -1 becomes "-1" and
    // comes back as -1.
    GetPrivateProfileStringW(section, key, def_text, text, ini_number_chars, path);
    // wcstol saturates at 32 bits: a stored 4294967295 must come back as 0xFFFFFFFF.
    return (int32_t)(uint32_t)(uint64_t)_wcstoi64(text, NULL, 0);
}

char* ini_read_string(const wchar_t* section, const wchar_t* key, const wchar_t* def,
                      const wchar_t* path) {
    wchar_t* wide = (wchar_t*)heap_alloc(ini_string_chars * sizeof(wchar_t));
    GetPrivateProfileStringW(section, key, def ? def : L"", wide, ini_string_chars, path);
    char* text = ini_utf8(wide);
    heap_free(wide);
    return text;
}

void ini_write_wide(const wchar_t* section, const wchar_t* key, const wchar_t* text,
                    const wchar_t* path) {
    if (!in_save(path)) ini_prepare(path);
    // A NULL text would make the profile function delete the key, so it is stored as an empty
    // value instead.
    WritePrivateProfileStringW(section, key, text ? text : L"", path);
}

void ini_write_int(const wchar_t* section, const wchar_t* key, int64_t value,
                   const wchar_t* path) {
    wchar_t text[ini_number_chars];
    swprintf(text, ini_number_chars, L"%lld", (long long)value);
    ini_write_wide(section, key, text, path);
}

void ini_write_string(const wchar_t* section, const wchar_t* key, const char* utf8,
                      const wchar_t* path) {
    wchar_t* wide = ini_wide(utf8);
    ini_write_wide(section, key, wide, path);
    heap_free(wide);
}

void ini_delete_section(const wchar_t* section, const wchar_t* path) {
    // A NULL key removes the section together with its keys.
    WritePrivateProfileStringW(section, NULL, NULL, path);
}

uint32_t b64_encode(char** out, const void* data, uint32_t length, uint32_t capacity) {
    if (!out || !data || length == 0) return 0;
    DWORD size = 0;
    // This first call only measures; the size it gives includes the terminating NUL.
    if (!CryptBinaryToStringA((const BYTE*)data, length, CRYPT_STRING_BASE64, NULL, &size) ||
        size == 0)
        return 0;
    char* text = (char*)heap_alloc((size_t)size + 2);
    if (!CryptBinaryToStringA((const BYTE*)data, length, CRYPT_STRING_BASE64, text, &size)) {
        heap_free(text);
        return 0;
    }
    // Squeezes the line breaks out in place, which works because the write index cannot pass the
    // read pointer. For 100 input bytes, 136 characters spread over three lines end up as one line
    // with kept = 136.
    uint32_t kept = 0;
    for (char* p = text; *p; ++p)
        if (*p != '\r' && *p != '\n') text[kept++] = *p;
    text[kept] = 0;
    if (!*out) {
        *out = text;
        return kept;
    }
    // The NUL needs room too: 136 characters fit only from a capacity of 137.
    if (kept + 1 > capacity) {
        heap_free(text);
        return 0;
    }
    memcpy(*out, text, (size_t)kept + 1);
    heap_free(text);
    return kept;
}

uint32_t b64_decode(uint8_t** out, const char* text, uint32_t capacity) {
    if (!out || !text || !*text) return 0;
    DWORD size = 0;
    if (!CryptStringToBinaryA(text, 0, CRYPT_STRING_BASE64, NULL, &size, NULL, NULL) ||
        size == 0)
        return 0;
    uint8_t* bytes = (uint8_t*)heap_alloc(size);
    if (!CryptStringToBinaryA(text, 0, CRYPT_STRING_BASE64, bytes, &size, NULL, NULL) ||
        size == 0) {
        heap_free(bytes);
        return 0;
    }
    if (!*out) {
        *out = bytes;
        return size;
    }
    // The copy may be cut short, but the full decoded size is returned, so a result above capacity
    // tells the caller that bytes were dropped.
    memcpy(*out, bytes, size < capacity ? size : capacity);
    heap_free(bytes);
    return size;
}

uint32_t ini_read_blob(const wchar_t* section, const wchar_t* key, const wchar_t* def,
                       const wchar_t* path, void* target, uint32_t capacity,
                       uint32_t min_length) {
    char* text = ini_read_string(section, key, def, path);
    uint8_t* bytes = NULL;
    uint32_t length = b64_decode(&bytes, text, 0);
    // With capacity 16 and min_length 8, a 12-byte blob fills the first 12 bytes and leaves the
    // last 4 as they were. A 5-byte blob leaves target untouched, yet 5 is still returned.
    if (length >= min_length && length > 0 && target)
        memcpy(target, bytes, length < capacity ? length : capacity);
    heap_free(bytes);
    heap_free(text);
    return length;
}

void ini_write_blob(const wchar_t* section, const wchar_t* key, const void* data,
                    uint32_t length, const wchar_t* path) {
    char* text = NULL;
    b64_encode(&text, data, length, 0);
    ini_write_string(section, key, text ? text : "", path);
    heap_free(text);
}

char* ini_utf8(const wchar_t* wide) {
    if (!wide) wide = L"";
    // Length -1 makes the count include the NUL. If the conversion fails, the zero-filled minimum
    // block serves as an empty text.
    int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, NULL, 0, NULL, NULL);
    char* text = (char*)heap_alloc(bytes > 0 ? (size_t)bytes : 1);
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, bytes, NULL, NULL);
    return text;
}

wchar_t* ini_wide(const char* utf8) {
    if (!utf8) utf8 = "";
    int chars = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, NULL, 0);
    wchar_t* wide = (wchar_t*)heap_alloc((chars > 0 ? (size_t)chars : 1) * sizeof(wchar_t));
    if (chars > 0) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, chars);
    return wide;
}

void ini_copy_utf8(char* out, size_t size, const char* text) {
    if (!out || size == 0) return;
    size_t n = text ? strlen(text) : 0;
    // When the text is cut, n backs up while the first dropped byte is a UTF-8 continuation byte.
    // The bytes 61 C3 A9 with size 3 start at n = 2, see A9, step back to 1 and copy just 61.
    if (n >= size) {
        n = size - 1;
        while (n > 0 && ((uint8_t)text[n] & 0xC0) == 0x80) --n;
    }
    if (n) memcpy(out, text, n);
    out[n] = 0;
}

uint32_t ini_leading_number(const wchar_t* text) {
    uint64_t n = 0;
    for (; text && *text >= L'0' && *text <= L'9'; ++text) {
        n = n * 10 + (uint64_t)(*text - L'0');
        // Checking after each digit keeps n within 32 bits before the next multiplication, so the
        // 64-bit value cannot overflow.
        if (n > 0xFFFFFFFFull) return 0xFFFFFFFFu;
    }
    return (uint32_t)n;
}
