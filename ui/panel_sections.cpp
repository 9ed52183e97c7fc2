/*
 * Moves window layouts between the registry's records and the settings file. A load walks the
 * section names once: a name that has a record fills it, a numbered name creates its window first,
 * and a numbered kind for which no section created a window gets default ones. The load then sets
 * the flag without which the shutdown save does nothing. Registry calls go through
 * panel_sections_link, so the links must be filled before loading; otherwise the load returns
 * early and the later save is suppressed with it.
 */
#include "ui/panel_sections.h"

#include <wchar.h>

#include "base/heap.h"
#include "base/ini.h"
#include "host/main_state.h"
#include "ui/panel.h"

panel_section_links panel_sections_link;
uint32_t panel_sections_loaded;

namespace {

// "panel_" + the record name, as a new tracked wide text.
wchar_t* panel_section(const char* name) {
    wchar_t* wide = ini_wide(name);
    // Seven extra characters: six for the prefix and one for the terminator, so "dps" needs 10.
    size_t chars = wcslen(wide) + 7;
    wchar_t* section = (wchar_t*)heap_alloc(chars * sizeof(wchar_t));
    swprintf(section, chars, L"panel_%ls", wide);
    heap_free(wide);
    return section;
}

// A load calls these four without checking them again. The comparators and ids_sorted may be left
// empty and are tested where they are used.
bool links_ready() {
    const panel_section_links& l = panel_sections_link;
    return l.registry && l.find && l.toggle_chcli && l.toggle_bufftable;
}

// The window number right after a kind's name in a section name; none without a digit there.
bool number_after(const wchar_t* text, uint32_t* number) {
    // A name with no digit here, such as "chclix", is refused before parsing. "chcli12" gives 12,
    // while "chcli1000" parses but is above 999 and is refused too.
    if (*text < L'0' || *text > L'9') return false;
    *number = ini_leading_number(text);
    return *number <= panel_number_max;
}

}  // namespace

void panel_load_section(panel_record* record, const wchar_t* path) {
    if (!record) return;
    wchar_t* section = panel_section(record->name);
    record->visible = (uint32_t)ini_read_int(section, L"visible", 0, path);
    char* page = ini_read_string(section, L"page", L"", path);
    if (record->anchor_name) ini_copy_utf8(record->anchor_name, panel_text_bytes, page);
    heap_free(page);
    record->placement = (uint32_t)ini_read_int(section, L"subpage", 0, path);
    int32_t x = ini_read_int(section, L"x", 0, path);
    int32_t y = ini_read_int(section, L"y", 0, path);
    // A negative position is pulled to zero: -20 loads as 0.
    record->offset_x = x < 0 ? 0 : x;
    record->offset_y = y < 0 ? 0 : y;
    // The fallback is the record's current anchor, so a missing key leaves it alone, whereas a
    // missing position or visible key gives 0.
    record->anchor = (uint32_t)ini_read_int(section, L"a", record->anchor, path);
    // Only a record without params takes the stored ones, so loading a section a second time
    // cannot replace a blob already in use. A decoded blob passes to the record, which owns it
    // from then on; a decoded length of 0 leaves the record's params as they were.
    if (record->params_size == 0) {
        char* text = ini_read_string(section, L"params", L"AAA=", path);
        uint8_t* params = NULL;
        uint32_t length = b64_decode(&params, text, 0);
        if (length) {
            heap_free(record->params);
            record->params = params;
            record->params_size = length;
        }
        heap_free(text);
    }
    heap_free(section);
}

void panel_save_section(panel_record* record, const wchar_t* path) {
    if (!record || record->not_saved) return;
    wchar_t* section = panel_section(record->name);
    ini_write_int(section, L"visible", record->visible, path);
    ini_write_string(section, L"page", record->anchor_name ? record->anchor_name : "", path);
    ini_write_int(section, L"subpage", record->placement, path);
    ini_write_int(section, L"x", record->offset_x, path);
    ini_write_int(section, L"y", record->offset_y, path);
    ini_write_int(section, L"a", record->anchor, path);
    // Without params the key is not written at all, rather than written empty.
    if (record->params && record->params_size)
        ini_write_blob(section, L"params", record->params, (uint32_t)record->params_size, path);
    heap_free(section);
}

void panel_load_sections(const wchar_t* path) {
    if (!links_ready()) return;
    const panel_section_links& l = panel_sections_link;
    panel_registry* registry = l.registry;
    wchar_t* names = (wchar_t*)heap_alloc(panel_sections_chars * sizeof(wchar_t));
    GetPrivateProfileSectionNamesW(names, panel_sections_chars, path);
    bool chcli_found = false, bufftable_found = false;
    // The names lie one after another, each with its own terminator, and an empty name ends the
    // list.
    for (wchar_t* name = names; *name; name += wcslen(name) + 1) {
        if (wcsncmp(name, L"panel_", 6) != 0) continue;
        char* narrow = ini_utf8(name + 6);
        // An existing record has to be filled directly, because a toggle call on it would flip its
        // visibility instead of creating it.
        panel_record* record = l.find(registry, narrow);
        if (record) {
            panel_load_section(record, path);
        } else if (const wchar_t* kind = wcsstr(name + 6, L"chcli")) {
            uint32_t number = 0;
            if (number_after(kind + 5, &number)) {
                record = l.toggle_chcli(registry, number);
                panel_load_section(record, path);
                chcli_found = true;
            }
        } else if (const wchar_t* kind = wcsstr(name + 6, L"bufftable")) {
            uint32_t number = 0;
            if (number_after(kind + 9, &number)) {
                record = l.toggle_bufftable(registry, number);
                panel_load_section(record, path);
                bufftable_found = true;
            }
        }
        heap_free(narrow);
    }
    heap_free(names);

    // Windows were created in file order, which need not be numeric: 10 may come before 2. Sorting
    // moves ids to other slots while the panels' states still point at the old ones, so ids_sorted
    // has to follow both sorts.
    if (registry->chcli_ids && l.areastats_cmp_instance) pool_sort(registry->chcli_ids, l.areastats_cmp_instance);
    if (registry->bufftable_ids && l.areabuffs_cmp_instance)
        pool_sort(registry->bufftable_ids, l.areabuffs_cmp_instance);
    if (l.ids_sorted) l.ids_sorted(registry);

    if (!chcli_found) {
        panel_record* first = l.toggle_chcli(registry, 0);
        if (first) {
            // open in both map kinds: ordinary-map byte 1, WvW byte 2
            uint8_t* bytes = (uint8_t*)&first->visible;
            // Starting from zero, the two bytes make visible 0x20100, so one saved number carries
            // the state for both map kinds.
            bytes[1] = 1;
            bytes[2] = 2;
        }
        for (uint32_t n = 1; n <= 3; ++n) l.toggle_chcli(registry, n);
    }
    if (!bufftable_found) {
        l.toggle_bufftable(registry, 0);
        l.toggle_bufftable(registry, 1);
    }
    panel_sections_loaded = 1;
}

uint32_t panel_advanced_style() {
    const panel_section_links& l = panel_sections_link;
    if (!l.registry || !l.find) return 0;
    panel_record* options = l.find(l.registry, "options");
    // Byte 4 is the fifth byte, so the blob must hold at least five; a shorter or missing one
    // counts as switched off.
    return options && options->params && options->params_size > 4 && options->params[4] ? 1 : 0;
}

void panel_save_sections() {
    const wchar_t* path = g_main.ini_path;
    panel_registry* registry = panel_sections_link.registry;
    if (!panel_sections_loaded || !registry || !registry->records) return;
    slot_pool* records = registry->records;
    ini_save_begin(path);
    // The pool stays locked for the whole walk, file writes included, so that slots do not change
    // under the iterator.
    pool_lock(records);
    pool_iterator it;
    for (void* slot = pool_iter_first(records, &it); slot; slot = pool_iter_next(records, &it)) {
        panel_record* record = (panel_record*)slot;
        if (record->enabled && !record->not_saved) panel_save_section(record, path);
    }
    pool_unlock(records);
    ini_save_end();
}
