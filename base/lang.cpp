/*
 * Fills the table of user-visible strings from built-in texts and a translation file, and can
 * refresh that file over HTTPS. lang_load reads the numbered keys, checks each text against its
 * built-in format and stores it in g_main.lang; on an ordinary load it may also start a thread
 * running lang_download. The response reaches lang_on_download, which swaps in the new file and
 * loads again with after_download set, so that a refresh does not trigger another one.
 */
#include "base/lang.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "base/heap.h"
#include "base/ini.h"
#include "base/log.h"
#include "base/msglog.h"
#include "base/web.h"
#include "host/main_state.h"

namespace {

const wchar_t* const section = L"lang";

// Binary search for the first entry whose id is not below the wanted one, so lang_builtin_texts
// must be sorted by ascending id. low can end at lang_builtin_count, hence the bounds test before
// the entry is read.
const char* builtin_text(uint32_t id) {
    uint32_t low = 0, high = lang_builtin_count;
    while (low < high) {
        uint32_t mid = (low + high) / 2;
        if (lang_builtin_texts[mid].id < id) low = mid + 1;
        else high = mid;
    }
    return low < lang_builtin_count && lang_builtin_texts[low].id == id
               ? lang_builtin_texts[low].text
               : NULL;
}

// "%s\<file>" in the add-on folder, as a new tracked wide text.
wchar_t* addon_file(const wchar_t* file) {
    const wchar_t* dir = g_main.addon_dir ? g_main.addon_dir : L"";
    // The 2 covers the backslash and the NUL.
    size_t chars = wcslen(dir) + wcslen(file) + 2;
    wchar_t* path = (wchar_t*)heap_alloc(chars * sizeof(wchar_t));
    swprintf(path, chars, L"%ls\\%ls", dir, file);
    return path;
}

// Next conversion specifier at or after *p (flags, width, precision and length included),
// skipping "%%"; returns its length and sets *start, or 0 at the end of the text. A lone
// trailing "%" is not a specifier.
size_t next_specifier(const char** p, const char** start) {
    for (const char* s = *p; *s; ++s) {
        if (*s != '%') continue;
        if (s[1] == '%') {
            ++s;
            continue;
        }
        // Skips modifier characters in whatever order they come; the next character is taken as
        // the conversion letter. "%-5.2f" gives 6 and leaves *p just past the f. A space is a
        // flag, so "50% done" contains the specifier "% d".
        const char* e = s + 1;
        while (*e && strchr("-+ #0123456789.*'hlLqjzt", *e)) ++e;
        if (!*e) return 0;
        *start = s;
        *p = e + 1;
        return (size_t)(e + 1 - s);
    }
    return 0;
}

bool has_specifier(const char* text) {
    const char* start = NULL;
    return next_specifier(&text, &start) != 0;
}

void warn(const char* format, ...) LOG_PRINTF(1, 2);
void warn(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_printf("warning: %s", text);
    if (message_log* log = msglog_get())
        msglog_add(log, msglog_channel_errors, "<c=#%s>warning</c>: %s", msglog_colour_yellow, text);
}

// Writes the body through a temporary file that then replaces the language file.
DWORD replace_file(const wchar_t* path, const uint8_t* body, uint32_t length) {
    // Room for ".new" and the NUL.
    size_t chars = wcslen(path) + 5;
    wchar_t* temp = (wchar_t*)heap_alloc(chars * sizeof(wchar_t));
    swprintf(temp, chars, L"%ls.new", path);
    DWORD error = 0;
    HANDLE file = CreateFileW(temp, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
    } else {
        DWORD written = 0;
        // A short write need not set a last error, so ERROR_WRITE_FAULT stands in to keep error
        // non-zero and the old file in place. Flushing comes before the rename so that the new
        // name does not end up on unwritten data.
        if (!WriteFile(file, body, length, &written, NULL) || written != length ||
            !FlushFileBuffers(file))
            error = GetLastError() ? GetLastError() : ERROR_WRITE_FAULT;
        // The handle allows no sharing, so it must be closed before the file can be moved.
        CloseHandle(file);
        if (!error && !MoveFileExW(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            error = GetLastError();
        if (error) DeleteFileW(temp);
    }
    heap_free(temp);
    return error;
}

}  // namespace

// Walks both texts in step and demands the same specifiers in the same order, byte for byte; the
// words between them are free. "%s has %u" matches "%s: %u", but not "%u: %s" or "%s: %d".
uint32_t lang_specifiers_match(const char* reference, const char* candidate) {
    const char* a = reference ? reference : "";
    const char* b = candidate ? candidate : "";
    for (;;) {
        const char *sa = NULL, *sb = NULL;
        size_t na = next_specifier(&a, &sa);
        size_t nb = next_specifier(&b, &sb);
        if (na != nb) return 0;
        if (na == 0) return 1;
        if (memcmp(sa, sb, na) != 0) return 0;
    }
}

void lang_set_defaults() {
    lang_table* table = g_main.lang;
    if (!table) return;
    // The slots take the built-in pointers themselves, while lang_load puts heap blocks into the
    // same slots, so a slot's text must not be freed without knowing which kind it holds. The ids
    // index the table directly and must be below lang_table_size.
    for (uint32_t i = 0; i < lang_builtin_count; ++i)
        table->text[lang_builtin_texts[i].id] = lang_builtin_texts[i].text;
}

const char* lang_get(uint32_t id) {
    lang_table* table = g_main.lang;
    return table && id < lang_table_size ? table->text[id] : NULL;
}

uint32_t lang_load(uint32_t after_download) {
    lang_table* table = g_main.lang;
    wchar_t* path = addon_file(L"zeqfal_lang.ini");
    wchar_t* names = (wchar_t*)heap_alloc(lang_keys_chars * sizeof(wchar_t));
    wchar_t* value = (wchar_t*)heap_alloc(lang_value_chars * sizeof(wchar_t));
    // A NULL key asks for the names of the section's keys, one after another with a NUL after
    // each; an empty name ends the list and the loop below.
    GetPrivateProfileStringW(section, NULL, L"", names, lang_keys_chars, path);
    uint32_t count = 0;
    for (wchar_t* key = names; *key; key += wcslen(key) + 1) {
        uint32_t id = ini_leading_number(key);  // saturates: too large is out of range
        // Names without leading digits, such as "url", give 0 and are skipped, which also makes 0
        // unusable as a string id in the file.
        if (id == 0) continue;
        GetPrivateProfileStringW(section, key, L"", value, lang_value_chars, path);
        char* text = ini_utf8(value);
        if (id >= lang_table_size) {
            log_printf("warning: out-of-range string id: %u (%s)", id, text);
            heap_free(text);
            continue;
        }
        // An ini value sits on one line, so "^" marks a line break in it.
        for (char* c = text; *c; ++c)
            if (*c == '^') *c = '\n';
        const char* builtin = builtin_text(id);
        if (builtin && has_specifier(builtin) && !lang_specifiers_match(builtin, text)) {
            // The built-in text is a format; a different one could read the wrong arguments.
            log_printf("warning: string id %u keeps its built-in text: format differs (%s)", id, text);
            heap_free(text);
            continue;
        }
        if (table) {
            table->text[id] = text;  // the old text stays allocated: a draw may still use it
            ++count;
        } else {
            heap_free(text);
        }
    }
    heap_free(value);
    heap_free(names);

    if (!after_download && g_main.check_version3_lang) {
        wchar_t* url = (wchar_t*)heap_alloc(lang_url_chars * sizeof(wchar_t));
        GetPrivateProfileStringW(section, L"url", L"", url, lang_url_chars, path);
        if (url[0] && !http_url_is_https(url)) {
            // The file may itself be a download: it must not pick where the next one comes from.
            char* text = ini_utf8(url);
            warn("translation update address \"%s\" refused, only https is used", text);
            heap_free(text);
            url[0] = 0;
        }
        // A started thread takes over the url buffer and lang_download frees it; without a thread
        // it is freed here. Closing the handle does not stop the thread.
        HANDLE thread = url[0] ? CreateThread(NULL, 0, lang_download, url, 0, NULL) : NULL;
        if (thread) CloseHandle(thread);
        else heap_free(url);
    }
    heap_free(path);
    return count;
}

DWORD WINAPI lang_download(void* url) {
    http_get((const wchar_t*)url, lang_on_download, NULL);
    heap_free(url);
    return 0;
}

uint32_t lang_on_download(fetch_result* result) {
    if (result->error) {
        warn("failed to get translation update from server: error %d (%s)", (int)result->error,
             log_module_error_text(result->error, "winhttp.dll"));
    } else if (result->status != 200) {
        warn("failed to get translation update from server: HTTP response %d", (int)result->status);
    } else if (result->body && result->length > 0) {
        wchar_t* path = addon_file(L"zeqfal_lang.ini");
        DWORD error = replace_file(path, result->body, result->length);
        if (error) {
            char* name = ini_utf8(path);
            warn("failed to create translation file \"%s\": error %d (%s)", name, (int)error,
                 log_error_text(error));
            heap_free(name);
        }
        heap_free(path);
    } else {
        warn("failed to get translation update from server: invalid data or response");
    }
    // The callback releases the body and clears the pointer, so result is not left pointing at
    // freed memory.
    heap_free(result->body);
    result->body = NULL;
    // Runs after a failed download too, in which case it reads again whatever file is there.
    lang_load(1);
    return 0;
}
