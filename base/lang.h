// UI string table and language file.
//
// Every text the overlay shows is a UI string looked up by id in g_main.lang. The table
// starts with the built-in English texts (lang_set_defaults) and is then overridden id by
// id from "zeqfal_lang.ini" in the add-on folder (section "lang", key = decimal id, "^" in
// a value is a line break; key "url" names a newer copy of the file, fetched at start when
// check_version3_lang is set).
//
// An override replaces one pointer; old texts are never freed, so a window drawing on the
// render thread while the download thread reapplies the file sees the old or the new text.
//
// Draw UI strings as plain text (ImGui::TextUnformatted, or "%s"), never as a format:
// texts come from the network. Where a built-in text is itself a format, an override is
// taken only when its conversion specifiers match the built-in ones (lang_specifiers_match).
#pragma once
#include <windows.h>
#include <stdint.h>

struct fetch_result;

constexpr uint32_t lang_table_size = 1202;       // ids 1..1201; entry 0 unused
constexpr uint32_t lang_builtin_first = 101;
constexpr uint32_t lang_builtin_last = 1201;
constexpr uint32_t lang_builtin_total = 581;     // rows of the built-in table
constexpr uint32_t lang_value_chars = 384;       // UTF-16 characters read per value, NUL included
constexpr uint32_t lang_keys_chars = 16384;      // buffer for the key names of section "lang"
constexpr uint32_t lang_url_chars = 16384;

struct lang_table {
    const char* volatile text[lang_table_size];  // UTF-8, NULL when the id has no text
};
static_assert(sizeof(lang_table) == 9616, "lang_table is one 9616-byte block");

struct lang_builtin {
    uint16_t id;
    const char* text;
};
extern const lang_builtin lang_builtin_texts[];  // ascending ids
extern const uint32_t lang_builtin_count;

// Writes every built-in text into g_main.lang (allocated by main initialisation).
void lang_set_defaults();

// The text of a UI string; NULL when the id is out of range or has no text.
const char* lang_get(uint32_t id);

// Reads "%s\zeqfal_lang.ini" (g_main.addon_dir) and applies it; returns the number of
// texts applied. With after_download 0 and check_version3_lang set, a non-empty "url"
// starts lang_download on a thread of its own.
uint32_t lang_load(uint32_t after_download);

// Thread procedure: url is a tracked wide text that the thread owns and frees.
DWORD WINAPI lang_download(void* url);

// The http_get callback of the download: reports failures (text log and message-log
// channel 9), replaces the file on a 200 with a body, then reapplies it (lang_load(1)).
uint32_t lang_on_download(fetch_result* result);

// 1 when candidate has the same conversion specifiers as reference, in the same order
// ("%%" is not a specifier); a text without specifiers matches any other such text.
uint32_t lang_specifiers_match(const char* reference, const char* candidate);
