/*
 * Draws a tabbed settings window: options_draw runs the selected tab's function, which shows
 * current values and stores an edit at once, in g_main, a panel record or a pool record. Tables of
 * text ids and member pointers describe the plain settings and the keys, so adding one takes a
 * table entry. Area stats and area buffs windows share the numbered_ helpers, told apart by
 * bufftable. Key rows exchange keys through g_main.key_capture, and key_field_active must be
 * cleared before them and checked after. options_state carries the chosen extension page and the
 * tab bar width from frame to frame.
 */
#include "ui/options_window.h"

#include <shellapi.h>
#include <shlobj.h>
#include <stddef.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "base/appearance.h"
#include "base/heap.h"
#include "base/ini.h"
#include "base/lang.h"
#include "base/log.h"
#include "base/msglog.h"
#include "base/pool.h"
#include "base/settings.h"
#include "combat/context.h"
#include "ext/host.h"
#include "ext/interface.h"
#include "game/firstframe.h"
#include "host/main_state.h"
#include "host/proxy.h"
#include "ui/appearance_editor.h"
#include "ui/area_buffs.h"
#include "ui/area_stats.h"
#include "ui/panel.h"
#include "ui/panel_sections.h"
#include "ui/widgets.h"
#include "ui/wndproc.h"

namespace {

void heading(uint32_t id) {
    ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(CCOL_MGREY));
    ImGui::TextUnformatted(ui_text(id));
    ImGui::PopStyleColor();
}

// Call it directly after the widget it explains: ImGui's hover test refers to the last item
// submitted. Id 0 stands for no tooltip, which the row tables rely on.
void tooltip(uint32_t id) {
    if (id && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", ui_text(id));
}

void default_shell_open(const wchar_t* folder) {
    ShellExecuteW(NULL, L"open", folder, NULL, NULL, SW_SHOWNORMAL);
}

// ---- numbered windows ----

struct numbered_list {
    // A pointer to member, so one const table can name a pool inside whichever registry is passed
    // in. The array index is the bufftable value, 0 or 1.
    panel_id_pool* panel_registry::*ids;
    uint32_t heading;       // "Area Stats" / "Area Buffs"
    const char* child;
    const char* label_id;   // "%s###<label_id>%u"
    const char* add;
    const char* remove;
};
const numbered_list numbered_lists[2] = {
    {&panel_registry::chcli_ids, 995, "###areastatslist", "chcliname", " + ###chcliadd", " - ###chcliremove"},
    {&panel_registry::bufftable_ids, 996, "###areabuffslist", "buffsname", " + ###buffsadd", " - ###buffsremove"},
};

// A common view of one numbered window, whichever kind it is. last_compute_ms points into the
// window's own state, so writing through it changes the window; the other values are copies or
// borrowed pointers.
struct numbered_fields {
    uint32_t instance;   // 1-based number
    const char* shown_name;
    uint64_t* last_compute_ms;
    uint32_t removed;
    void (*mark_removed)(panel_record* record);
};

void chcli_mark_removed(panel_record* record) { areastats_state_of(record)->removed = 1; }
void bufftable_mark_removed(panel_record* record) { areabuffs_state_of(record)->removed = 1; }

// A missing or disabled record, or one without state, gives an all-zero result, so instance 0
// means "not usable" and both pointers are NULL. Callers must have checked instance, or have the
// record from numbered_records, before using them. Missing params are no failure: the name is then
// empty and the list falls back to the heading and number.
numbered_fields numbered_of(panel_record* record, uint32_t bufftable) {
    numbered_fields f = {};
    if (!record || !record->enabled) return f;
    if (bufftable) {
        areabuffs_state* s = areabuffs_state_of(record);
        areabuffs_params* p = areabuffs_params_of(record);
        if (!s) return f;
        f = {s->instance, p ? p->shown_name : "", &s->last_compute_ms, s->removed, bufftable_mark_removed};
    } else {
        areastats_state* s = areastats_state_of(record);
        areastats_params* p = areastats_params_of(record);
        if (!s) return f;
        f = {s->instance, p ? p->shown_name : "", &s->last_compute_ms, s->removed, chcli_mark_removed};
    }
    return f;
}

// The kind's windows in id-pool order (at most max).
uint32_t numbered_records(panel_registry* registry, uint32_t bufftable, panel_record** out, uint32_t max) {
    slot_pool* ids = registry ? registry->*numbered_lists[bufftable].ids : NULL;
    if (!ids) return 0;
    uint32_t n = 0;
    // The pool holds panel ids, not records, so each one is looked up in the registry. The lock
    // covers the whole walk; the records written to out are used after it is released.
    pool_lock(ids);
    pool_iterator it;
    for (void* slot = pool_iter_first(ids, &it); slot && n < max; slot = pool_iter_next(ids, &it)) {
        panel_record* record = panel_by_id(registry, *(uint32_t*)slot);
        // Instance 0 is numbered_of's sign for an unusable record; filtering it here lets the
        // later loops call numbered_of on the list without further checks.
        if (numbered_of(record, bufftable).instance) out[n++] = record;
    }
    pool_unlock(ids);
    return n;
}

constexpr uint32_t numbered_max = panel_number_max + 2;

// with_removed: windows marked for removal but not yet removed count too, so that a new
// number never names one of them.
panel_record* numbered_highest_record(panel_registry* registry, uint32_t bufftable, bool with_removed) {
    static panel_record* list[numbered_max];
    uint32_t n = numbered_records(registry, bufftable, list, numbered_max);
    panel_record* best = NULL;
    uint32_t highest = 0;
    for (uint32_t i = 0; i < n; i++) {
        numbered_fields f = numbered_of(list[i], bufftable);
        if (f.removed && !with_removed) continue;
        // Pool order need not be number order, so every entry is compared. With windows 3, 1, 2 in
        // the pool, the first is kept and the other two fail the test. With no window left, best
        // stays NULL.
        if (f.instance > highest) highest = f.instance, best = list[i];
    }
    return best;
}

// Works on a snapshot of the windows taken at the top. Its static array is separate from the one
// in numbered_highest_record, which the add and remove buttons overwrite, and a window added by a
// click gets its row in the next frame.
void numbered_section(panel_registry* registry, uint32_t bufftable) {
    const numbered_list& kind = numbered_lists[bufftable];
    static panel_record* list[numbered_max];
    uint32_t n = numbered_records(registry, bufftable, list, numbered_max);
    uint32_t wvw = g_combat.map_is_wvw ? 1 : 0;
    ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(CCOL_MGREY));
    ImGui::Text("%s (%s)", ui_text(kind.heading), ui_text(wvw ? 857 : 858));
    ImGui::PopStyleColor();
    uint32_t live = 0;
    // Windows marked for removal are still in the list but get no row, so they must not count
    // towards the height either.
    for (uint32_t i = 0; i < n; i++) live += numbered_of(list[i], bufftable).removed ? 0 : 1;
    if (live) {
        // Checkbox rows: a frame high each, not a text line.
        float rows = (float)(live < 8 ? live : 8);
        // Each row takes a frame plus spacing, but the last one needs no spacing after it. Three
        // rows with a frame of 20 and spacing of 4 give 24 * 3 - 4 = 68. Above eight rows the
        // child stops growing and scrolls.
        float height = ceilf(ImGui::GetFrameHeightWithSpacing() * rows - ImGui::GetStyle().ItemSpacing.y);
        ImGui::BeginChild(kind.child, ImVec2(ui_font_scaled(10), height));
        for (uint32_t i = 0; i < n; i++) {
            panel_record* record = list[i];
            numbered_fields f = numbered_of(record, bufftable);
            if (f.removed) continue;
            char name[64], label[96];
            if (f.shown_name[0]) snprintf(name, sizeof name, "%.24s", f.shown_name);
            else snprintf(name, sizeof name, "%s %u", ui_text(kind.heading), f.instance);
            // ImGui builds the id only from the part after ###, so a row keeps its identity when
            // its name changes, and two windows with the same name stay apart by number. An
            // unnamed second window gives "Area Stats 2###chcliname2" when text 995 is "Area
            // Stats".
            snprintf(label, sizeof label, "%s###%s%u", name, kind.label_id, f.instance);
            uint8_t* bytes = (uint8_t*)&record->visible;
            // visible is a 32-bit word used here as separate bytes: byte 2 is the switch inside
            // WvW maps, byte 1 the one elsewhere. A click changes only the byte for the current
            // map kind, so the other choice is kept.
            uint8_t* byte = &bytes[wvw ? 2 : 1];
            bool on = *byte != 0;
            if (ImGui::Checkbox(label, &on)) {
                *byte = on ? 1 : 0;
                *f.last_compute_ms = 0;
                // The last compute time was zeroed before this, so the queued routine finds no
                // earlier run recorded for the window. The routine has to match the kind, since
                // each works on its own state.
                panel_queue_metrics(bufftable ? areabuffs_compute_apc : areastats_compute_apc, record);
            }
            tooltip(994);
        }
        ImGui::EndChild();
    }
    if (ImGui::Button(kind.add)) options_numbered_add(registry, bufftable);
    ImGui::SameLine();
    // The button stays clickable when grey; options_numbered_remove simply returns 0 when no live
    // window is left.
    ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(live ? CCOL_LWHITE : CCOL_MGREY));
    if (ImGui::Button(kind.remove)) options_numbered_remove(registry, bufftable);
    ImGui::PopStyleColor();
    tooltip(1189);
}

// ---- setting rows ----

enum row_kind : uint8_t { row_flag, row_int };

// One row of a settings list. The member pointer names a uint32_t in main_state, for flags as well
// as numbers, so a field of another width cannot be listed here.
struct setting_row {
    uint16_t label;
    uint16_t tooltip;
    row_kind kind;
    uint32_t main_state::*field;
    const char* id;   // non-NULL: "%s###<id>"
};

// These leave id NULL, which makes the label text itself the ImGui id. Two rows drawn in the same
// table must therefore not share a text; such rows are written out in full with an id of their
// own.
#define FLAG(label, field) {label, 0, row_flag, &main_state::field, NULL}
#define FLAG_TIP(label, tip, field) {label, tip, row_flag, &main_state::field, NULL}
#define INT(label, field) {label, 0, row_int, &main_state::field, NULL}
#define INT_TIP(label, tip, field) {label, tip, row_int, &main_state::field, NULL}

constexpr uint16_t tip_seconds = 1080;

const setting_row interface_rows[] = {
    FLAG(682, check_version3), FLAG_TIP(1056, 1089, check_version3_ext), FLAG(1084, check_version3_lang),
    FLAG(767, always_draw_windows), FLAG(806, hide_in_combat), FLAG(1040, show_in_combat),
    FLAG(531, movelock_altui),
};
const setting_row fights_rows[] = {
    INT(809, history_length), INT(1085, history_length_individual), FLAG(1042, historyselfonly2),
    INT_TIP(925, tip_seconds, minimum_fight_duration), FLAG_TIP(1199, 1200, ignore_wvw_conditions_historical),
    INT_TIP(921, 1082, target_mb_usage), INT_TIP(1079, 1081, disconnected_history_time),
};
const setting_row client_rows[] = {FLAG(1066, ignore_error_log), FLAG(1083, no_warn_nonessential_patterns)};
// Text 1182 labels this number and another in wvw_rows, and both are drawn on the logging tab. The
// ids mindurpve and mindurwvw keep typing in one field from acting on the other.
const setting_row boss_rows[] = {
    FLAG_TIP(506, 1188, boss_encounter_saving),
    {1182, tip_seconds, row_int, &main_state::minimum_log_duration_pve, "mindurpve"},
};
const setting_row map_rows[] = {FLAG_TIP(1007, 1008, boss_encounter_savemap),
                                FLAG(1010, boss_encounter_savemap_disableatlaunch)};
const setting_row folder_rows[] = {FLAG(507, boss_encounter_npc_dirs), FLAG(527, boss_encounter_player_dirs),
                                   FLAG(522, boss_encounter_guild_dirs)};
const setting_row wvw_rows[] = {
    FLAG(772, boss_encounter_savewvw), INT(773, boss_encounter_minsq), INT(774, boss_encounter_maxsq),
    INT(966, boss_encounter_pctsq), INT(778, boss_encounter_minenemy),
    {1182, tip_seconds, row_int, &main_state::minimum_log_duration, "mindurwvw"},
    INT_TIP(978, tip_seconds, wvwinactive),
};
const setting_row extras_rows[] = {FLAG(685, no_obl_combattext), FLAG(964, no_obl_alltext), FLAG(731, slowva)};

#undef FLAG
#undef FLAG_TIP
#undef INT
#undef INT_TIP

// Taking the array by reference lets the compiler supply N, so a list can grow without a count to
// keep in step.
template <size_t N>
void draw_rows(const setting_row (&rows)[N]) {
    for (const setting_row& row : rows) {
        char label[192];
        if (row.id) snprintf(label, sizeof label, "%s###%s", ui_text(row.label), row.id);
        else snprintf(label, sizeof label, "%s", ui_text(row.label));
        uint32_t* field = &(g_main.*row.field);
        if (row.kind == row_flag) options_flag_row(label, field, row.tooltip);
        else options_int_row(label, field, 3.0f, row.tooltip);
    }
}

// ---- keys ----

struct key_entry {
    uint16_t label;
    uint8_t number;   // 0: plain label, else "%s <number>"
    uint32_t main_state::*field;
};
// The finished label also becomes the ImGui id in options_key_row, so entries that share a text,
// such as the seven with 827, need different numbers.
const key_entry key_entries[] = {
    {822, 0, &main_state::global_mod1},      {823, 0, &main_state::global_mod2},
    {825, 0, &main_state::global_hide},      {1006, 0, &main_state::global_close},
    {826, 0, &main_state::global_options},   {827, 1, &main_state::global_chcli1e},
    {827, 2, &main_state::global_chcli2e},   {827, 3, &main_state::global_chcli3e},
    {827, 4, &main_state::global_chcli4e},   {827, 5, &main_state::global_chcli5e},
    {827, 6, &main_state::global_chcli6e},   {827, 7, &main_state::global_chcli7e},
    {827, 8, &main_state::global_chcli8e},   {828, 1, &main_state::global_buffs1e},
    {828, 2, &main_state::global_buffs2e},   {828, 3, &main_state::global_buffs3e},
    {828, 4, &main_state::global_buffs4e},   {919, 0, &main_state::global_graphs},
    {1076, 0, &main_state::global_selfstats}, {1077, 0, &main_state::global_selfskills},
    {1078, 0, &main_state::global_metrics},  {829, 0, &main_state::global_self},
};

// Set by a key row whose field is focused in this frame.
uint32_t key_field_active;

// ---- logging folder and boss ids ----

void boss_path_row() {
    if (!g_main.boss_encounter_path || !g_main.boss_encounter_path_w) return;
    ImGui::SetNextItemWidth(ui_font_scaled(14));
    ImGui::InputText("###optionsbosspath", g_main.boss_encounter_path, settings_path_chars);
    // The writer and the settings file use the wide copy; a text that does not fit keeps
    // the last one that did rather than a cut path.
    wchar_t wide[settings_path_chars];
    // Length -1 converts up to and including the terminator. The call returns 0 when the result
    // does not fit, and the copy is then skipped.
    if (MultiByteToWideChar(CP_UTF8, 0, g_main.boss_encounter_path, -1, wide, settings_path_chars))
        memcpy(g_main.boss_encounter_path_w, wide, sizeof wide);
    ImGui::SameLine();
    if (ImGui::Button(ui_text(542))) options_open_log_folder();
}

// Edits go straight into the pool records, newest first, while game_apply_boss_ids is called here
// only from its button. Adding comes before the count, so a new entry already has its row in this
// frame.
void boss_ids_section() {
    heading(817);
    if (ImGui::Button(ui_text(1000))) options_boss_id_add();
    ImGui::SameLine();
    if (ImGui::Button(ui_text(819))) game_apply_boss_ids();
    tooltip(1193);
    slot_pool* pool = g_main.boss_ids;
    uint32_t count = pool ? pool_count(pool) : 0;
    if (!count) return;
    ImGui::TextUnformatted(ui_text(999));
    ImGui::SameLine();
    ImGui::TextUnformatted(ui_text(998));
    // The child grows with the list up to seven lines: 3 entries give 3 lines, 12 give 7 and a
    // scroll bar.
    uint32_t lines = count < 1 ? 1 : count > 7 ? 7 : count;
    ImGui::BeginChild("###adbossid", ImVec2(ui_font_scaled(12), ui_line_scaled((float)lines)));
    void* released = NULL;   // released after the walk, so the list drawn stays whole
    pool_lock(pool);
    pool_iterator it;
    for (void* slot = pool_iter_newest(pool, &it); slot; slot = pool_iter_newest_next(pool, &it)) {
        boss_id_record* r = (boss_id_record*)slot;
        char id[48];
        unsigned long long at = (unsigned long long)(uintptr_t)r;
        // The record's address serves as the id of its widgets, so they follow the record and not
        // the row. Adding an entry at the top then does not shift the focus of a field being typed
        // in to a different entry.
        snprintf(id, sizeof id, " x ###rem%llx", at);
        if (ImGui::Button(id)) released = r;
        ImGui::SameLine();
        bool enabled = r->enabled != 0;
        snprintf(id, sizeof id, "###ac%llx", at);
        if (ImGui::Checkbox(id, &enabled)) r->enabled = enabled ? 1 : 0;
        ImGui::SameLine();
        int value = (int)r->id;
        snprintf(id, sizeof id, "###id%llx", at);
        ImGui::SetNextItemWidth(ui_font_scaled(5));
        if (ImGui::InputInt(id, &value, 0, 0)) r->id = (uint32_t)value;
        ImGui::SameLine();
        bool gadget = r->gadget != 0;
        snprintf(id, sizeof id, "###gd%llx", at);
        if (ImGui::Checkbox(id, &gadget)) r->gadget = gadget ? 1 : 0;
    }
    // Still under the lock, so the slot stays the one that was clicked. At most one entry goes per
    // frame.
    if (released) pool_release(pool, released);
    pool_unlock(pool);
    ImGui::EndChild();
}

// ---- extensions ----

struct page_entry {
    // A copy of what the page buttons need, because the slot's own name may be read only between
    // ext_callback_begin and ext_callback_end. The signature is kept beside the index since a slot
    // number alone does not say which extension is in it.
    uint32_t index;
    uint32_t signature;
    char name[64];
};

// Loaded extensions with an options page, in slot order (at most max).
uint32_t pages_list(page_entry* out, uint32_t max) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < g_main.ext_count && i < ext_slot_count && n < max; i++) {
        // The in-flight count keeps the slot's name alive while it is copied.
        if (!ext_callback_begin(i, offsetof(extension_slot, cb_options_page))) continue;
        const extension_slot& slot = g_main.ext_slots[i];
        out[n].index = i;
        out[n].signature = slot.signature;
        snprintf(out[n].name, sizeof out[n].name, "%s", slot.name ? slot.name : "");
        // Each successful begin needs exactly one end, and slot.name must not be touched after it.
        // When begin fails, the loop moves on without an end.
        ext_callback_end(i);
        n++;
    }
    return n;
}

}  // namespace

void (*options_shell_open)(const wchar_t* folder) = default_shell_open;

options_state* options_state_of(panel_record* record) {
    if (!record) return NULL;
    panel_params_grow(record, options_params_bytes);
    return (options_state*)panel_state_grow(record, options_state_bytes);
}

// Any non-zero value shows as checked, but the field is written only on a click and then holds
// exactly 0 or 1. A stored 2 stays 2 until the box is toggled.
bool options_flag_row(const char* label, uint32_t* field, uint32_t tooltip_id) {
    bool on = *field != 0;
    bool changed = ImGui::Checkbox(label, &on);
    if (changed) *field = on ? 1 : 0;
    tooltip(tooltip_id);
    return changed;
}

bool options_int_row(const char* label, uint32_t* field, float width, uint32_t tooltip_id) {
    int value = (int)*field;
    ImGui::SetNextItemWidth(ui_font_scaled(width));
    // A step of 0 makes ImGui leave out the plus and minus buttons, so width covers the number
    // field alone.
    bool changed = ImGui::InputInt(label, &value, 0, 0);
    if (changed) *field = (uint32_t)value;   // as typed: the load bounds apply at the next start
    tooltip(tooltip_id);
    return changed;
}

// Writes a terminated, possibly cut name into out; key 0, an unassigned key, gives text 821. Size
// 0 writes nothing.
void options_key_name(uint32_t key, char* out, uint32_t size) {
    if (!size) return;
    if (!key) {
        snprintf(out, size, "%s", ui_text(821));
        return;
    }
    char name[64] = {};
    // GetKeyNameTextA expects the scan code in bits 16 to 23, as in the lParam of a key message,
    // hence the shift: scan code 0x1E becomes 0x1E0000. It returns 0 for a key without a name,
    // which is then shown by its code, key 7 as "0x07".
    LONG lparam = (LONG)(MapVirtualKeyA(key, MAPVK_VK_TO_VSC) << 16);
    if (GetKeyNameTextA(lparam, name, sizeof name) <= 0) snprintf(name, sizeof name, "0x%02X", key);
    snprintf(out, size, "%s", name);
}

// The small text field exists only to take focus; its buffer starts empty each frame and its text
// is never read. While it is focused the row arms the capture through key_capture[0] and polls
// key_capture[1] for a virtual key, so an assignment arrives in a later frame than the click. Key
// 0 means unassigned.
void options_key_row(panel_record*, uint32_t* key, const char* label) {
    float start = ImGui::GetCursorPosX();
    ImGui::Text("%s:", label);
    ImGui::SameLine();
    ImGui::SetCursorPosX(start + ui_font_scaled(9));
    char id[160];
    snprintf(id, sizeof id, "###optionskey%s", label);
    char nothing[2] = {};
    ImGui::SetNextItemWidth(ui_font_scaled(2));
    ImGui::InputText(id, nothing, sizeof nothing);
    volatile uint32_t* armed = &g_main.key_capture[0];
    volatile uint32_t* captured = &g_main.key_capture[1];
    // A key caught before this field took focus belongs to nobody.
    if (ImGui::IsItemActivated()) *captured = 0;
    // The activation and focus tests refer to the text field, so they must stay ahead of the next
    // widget. The capture is armed anew in every focused frame.
    if (ImGui::IsItemActive()) {
        key_field_active = 1;
        *armed = 1;
        uint32_t got = *captured;
        if (got) {
            // Backspace is consumed without being assigned, so the old key stays. The captured key
            // is cleared afterwards in both cases, or the next frame would take it again.
            if (got != VK_BACK) *key = got;
            *captured = 0;
        }
    }
    ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(CCOL_LGREY));
    ImGui::SameLine();
    // Every row has the same visible " x ", so the address of its key variable makes the id
    // unique.
    snprintf(id, sizeof id, " x ###rem%llx", (unsigned long long)(uintptr_t)key);
    if (ImGui::Button(id)) *key = 0;
    tooltip(1051);
    ImGui::SameLine();
    char name[64];
    options_key_name(*key, name, sizeof name);
    ImGui::TextUnformatted(name);
    ImGui::PopStyleColor();
}

// Gives 0 when no live window exists. Windows marked for removal are passed over, so this can be
// lower than the number options_numbered_add works from.
uint32_t options_numbered_highest(panel_registry* registry, uint32_t bufftable) {
    panel_record* record = numbered_highest_record(registry, bufftable ? 1 : 0, false);
    return record ? numbered_of(record, bufftable ? 1 : 0).instance : 0;
}

// With windows 1, 2 and 3 where 3 is only marked for removal, highest is still 3 and that is what
// the panel call receives, so number 3 is not handed out twice.
panel_record* options_numbered_add(panel_registry* registry, uint32_t bufftable) {
    panel_record* top = numbered_highest_record(registry, bufftable ? 1 : 0, true);
    uint32_t highest = top ? numbered_of(top, bufftable ? 1 : 0).instance : 0;
    if (highest > panel_number_max) return NULL;   // could not be loaded again
    if (!bufftable) return panel_toggle_chcli(registry, highest);
    panel_record* record = panel_toggle_bufftable(registry, highest);
    areabuffs_params* p = areabuffs_params_of(record);
    // The window has two lists of skill ids, and a 0 ends a list before its last slot: after 740,
    // 0, 725 only 740 is asked for.
    if (p) {
        // Ask for the names of the new window's buffs.
        for (uint32_t list = 0; list < 2; list++)
            for (uint32_t i = 0; i < areabuffs_list_slots && p->lists[list][i]; i++)
                skill_record_get(&g_combat, p->lists[list][i], NULL);
    }
    return record;
}

// Takes the live window with the highest number and only marks it; the record stays in the
// registry when this returns. Until it is really gone, the list and the remove button pass over it
// by its removed mark. Clearing visible drops the switches for both map kinds at once.
uint32_t options_numbered_remove(panel_registry* registry, uint32_t bufftable) {
    panel_record* record = numbered_highest_record(registry, bufftable ? 1 : 0, false);
    if (!record) return 0;
    numbered_of(record, bufftable ? 1 : 0).mark_removed(record);
    record->temporary = 1;
    record->not_saved = 1;
    record->visible = 0;
    return 1;
}

// The new entry starts enabled with id 0, to be filled in from its row. Without a pool there is
// nothing to add to and the call has no effect.
void options_boss_id_add() {
    if (!g_main.boss_ids) return;
    boss_id_record record = {};
    record.enabled = 1;
    pool_take(g_main.boss_ids, &record);
}

// Creates the folder if needed before opening it, and returns 1 only when a folder exists at the
// end. A configured path wins over docs_dir.
uint32_t options_open_log_folder() {
    const wchar_t* base = g_main.boss_encounter_path_w && g_main.boss_encounter_path_w[0] ? g_main.boss_encounter_path_w
                          : g_main.docs_dir                                                ? g_main.docs_dir
                                                                                           : L"";
    wchar_t folder[MAX_PATH * 2];
    size_t n = wcslen(base);
    const wchar_t* separator = n && base[n - 1] != L'\\' && base[n - 1] != L'/' ? L"\\" : L"";
    int written = swprintf(folder, sizeof folder / sizeof folder[0], L"%ls%lszeqfal.cbtlogs\\", base, separator);
    // swprintf returns a negative number when the path does not fit. That is turned into a Windows
    // error code so that it shares the failure branch below, and SHCreateDirectoryExW never sees
    // the unfinished buffer.
    int made = written < 0 ? ERROR_FILENAME_EXCED_RANGE : SHCreateDirectoryExW(NULL, folder, NULL);
    // An existing name is no failure here, whether folder or file; the attribute test further down
    // tells the two apart.
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS && made != ERROR_FILE_EXISTS) {
        // When the path did not fit, folder is not usable and the message names the base instead.
        // The converted text belongs to this function and is freed once the message is added.
        char* utf8 = ini_utf8(written < 0 ? base : folder);
        msglog_add(msglog_get(), msglog_channel_errors, "<c=#%s>error</c>: failed to create \"%s\": error %d (%s)",
                   msglog_colour_red, utf8, made, log_error_text((DWORD)made));
        heap_free(utf8);
        return 0;
    }
    // Only a folder is handed to the shell, never a file the configured text might name.
    DWORD attributes = GetFileAttributesW(folder);
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return 0;
    if (options_shell_open) options_shell_open(folder);
    return 1;
}

void options_tab_interface(panel_record* record) {
    panel_registry* registry = panel_registry_get();
    // EndTable may be called only after a BeginTable that returned true, so a skipped table leaves
    // at once. The inner table follows the same rule.
    if (!ImGui::BeginTable("###tbinterface", 2)) return;
    ImGui::TableNextColumn();
    if (ImGui::BeginTable("###tbwindows", 2)) {
        ImGui::TableNextColumn();
        numbered_section(registry, 0);
        numbered_section(registry, 1);
        ImGui::TableNextColumn();
        heading(491);
        const struct {
            uint32_t label;
            const char* panel;
        } others[] = {{906, "squad"}, {200, "dps"}, {240, "skills"}, {450, "metrics"}};
        for (const auto& o : others) {
            // A panel that is not registered gets no row. This box writes the whole visible word
            // as 0 or 1, unlike the numbered windows, which switch single bytes.
            panel_record* p = panel_find(registry, o.panel);
            if (p) options_flag_row(ui_text(o.label), &p->visible, 0);
        }
        if (g_main.ext_want_options_windows) {
            heading(1091);
            // The NULL is a real entry and not an end mark: the loop passes it to
            // ext_options_window_list as the last call.
            const char* names[] = {"squad", "dps", "skills", "metrics", "error", NULL};
            for (const char* name : names) ext_options_window_list(name);
        }
        ImGui::EndTable();
    }
    heading(758);
    draw_rows(interface_rows);
    // Clicks pass through to the game unless both modifiers are held, so the switch is
    // only offered while they are.
    ImGui::BeginDisabled(!ui_modifiers_held(&g_main));
    options_flag_row(ui_text(534), &g_main.clicklock_altui, 0);
    ImGui::EndDisabled();
    // ImGui reports a disabled item as not hovered unless this flag is given, and the disabled
    // state is when the hint is needed.
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", ui_text(887));
    options_flag_row(ui_text(541), &g_main.window_fastclose, 0);
    heading(922);
    draw_rows(fights_rows);

    ImGui::TableNextColumn();
    heading(820);
    // Cleared before the rows, each of which can only set it, so after the loop it tells whether
    // one of them has focus in this frame.
    key_field_active = 0;
    for (const key_entry& k : key_entries) {
        char label[96];
        if (k.number) snprintf(label, sizeof label, "%s %u", ui_text(k.label), k.number);
        else snprintf(label, sizeof label, "%s", ui_text(k.label));
        options_key_row(record, &(g_main.*k.field), label);
    }
    // No key field has focus: a capture armed by one that lost it must not catch the next
    // key pressed for the game.
    if (!key_field_active) g_main.key_capture[0] = 0;
    heading(807);
    draw_rows(client_rows);
    options_int_row(ui_text(810), &g_main.ueh_filter, 3.8f, 997);
    ImGui::EndTable();
}

void options_tab_logging(panel_record*) {
    if (!ImGui::BeginTable("###tblogging", 2)) return;
    ImGui::TableNextColumn();
    heading(759);
    draw_rows(boss_rows);
    heading(1009);
    draw_rows(map_rows);
    heading(814);
    draw_rows(folder_rows);
    boss_path_row();
    ImGui::TableNextColumn();
    heading(775);
    draw_rows(wvw_rows);
    boss_ids_section();
    ImGui::EndTable();
}

void options_tab_extras(panel_record*) {
    if (!ImGui::BeginTable("###tbextras", 2)) return;
    ImGui::TableNextColumn();
    heading(760);
    draw_rows(extras_rows);
    ImGui::EndTable();
}

// The choice is kept as slot index + 1, so 0 means no page chosen. Both slot and signature have to
// match a listed page; otherwise the first page is taken, which also covers the first visit and an
// extension that has left.
void options_tab_extensions(panel_record* record) {
    options_state* state = options_state_of(record);
    if (!state) return;
    static page_entry pages[ext_slot_usable];
    uint32_t n = pages_list(pages, ext_slot_usable);
    const page_entry* chosen = NULL;
    for (uint32_t i = 0; i < n && !chosen; i++)
        if (state->page_slot == pages[i].index + 1 && state->page_signature == pages[i].signature) chosen = &pages[i];
    if (!chosen && n) {
        chosen = &pages[0];
        state->page_slot = chosen->index + 1;
        state->page_signature = chosen->signature;
    }
    const ImGuiStyle& style = ImGui::GetStyle();
    float running = 0;
    for (uint32_t i = 0; i < n; i++) {
        float width = ImGui::CalcTextSize(pages[i].name).x;
        // Wraps the buttons to about the width of the main tab bar, as measured in an earlier
        // frame. For a width of 300 and three names of 100, the second fits (100 + 150 = 250) and
        // the third does not (200 + 150 = 350), so it starts a new line. The factor 1.5 leaves
        // room for padding, which running leaves out.
        if (i && running + width * 1.5f <= state->tab_bar_width) ImGui::SameLine();
        else running = 0;
        running += width;
        char label[96];
        snprintf(label, sizeof label, "%s###extpage%u", pages[i].name, pages[i].index);
        // chosen is fixed before the loop, so after a click the highlight follows one frame later,
        // while the page drawn below is already the new one.
        ImGui::PushStyleColor(ImGuiCol_Button, style.Colors[&pages[i] == chosen ? ImGuiCol_TabActive : ImGuiCol_Tab]);
        if (ImGui::Button(label)) {
            state->page_slot = pages[i].index + 1;
            state->page_signature = pages[i].signature;
        }
        ImGui::PopStyleColor();
    }
    if (state->page_slot && !ext_options_page(state->page_slot - 1, state->page_signature)) {
        // That extension is gone: the next draw takes the first one left.
        state->page_slot = 0;
        state->page_signature = 0;
    }
}

void options_tab_about(panel_record*) {
    panel_registry* registry = panel_registry_get();
    ImGui::TextUnformatted("zeqfal");
    ImGui::Indent();
    ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(CCOL_LGREY));
    ImGui::Text("build:\n\t%s%s", g_main.build ? g_main.build : "", g_main.events_suppressed ? " (degraded)" : "");
    char* path = ini_utf8(g_main.module_path);
    ImGui::Text("location:\n\t%s", path);
    heap_free(path);
    ImGui::PopStyleColor();
    ImGui::Unindent();
    panel_record* log = panel_find(registry, "log");
    if (log) options_flag_row("log", &log->visible, 0);
    panel_record* errors = panel_find(registry, "hookerr");
    if (errors) options_flag_row(ui_text(1041), &errors->visible, 0);

    ImGui::TextUnformatted("extensions");
    ImGui::Indent();
    ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(CCOL_LGREY));
    uint32_t listed = 0;
    // The slot's name, build and module are read between begin and end, because the extension
    // could otherwise unload while its module file name is looked up. The conversion to UTF-8
    // works on the local copy and can wait until after the end.
    for (uint32_t i = 0; i < g_main.ext_count && i < ext_slot_count && g_main.ext_slots; i++) {
        // Any callback offset keeps the slot loaded; the module handle is always set.
        if (!ext_callback_begin(i, offsetof(extension_slot, module))) continue;
        const extension_slot& slot = g_main.ext_slots[i];
        ImGui::Text("%s: %s", slot.name ? slot.name : "", slot.build ? slot.build : "");
        wchar_t file[MAX_PATH] = {};
        GetModuleFileNameW(slot.module, file, MAX_PATH);
        ext_callback_end(i);
        char* file8 = ini_utf8(file);
        ImGui::Text("\t%s", file8);
        heap_free(file8);
        listed++;
    }
    if (!listed) ImGui::TextUnformatted("-");
    ImGui::PopStyleColor();
    ImGui::Unindent();

    ImGui::TextUnformatted("mode");
    ImGui::Indent();
    ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(CCOL_LGREY));
    if (chainload_flag) ImGui::TextUnformatted("chainloading");
    // A non-zero export_number gives, for example, "proxy method 3 native"; the addon line is
    // reached only with 0 and so reads "addon method 0".
    if (export_number) ImGui::Text("%s method %u %s", "proxy", export_number, g_main.table_hook_live ? "vt" : "native");
    else ImGui::Text("%s method %u", "addon", export_number);
    ImGui::PopStyleColor();
    ImGui::Unindent();
}

void options_draw(panel_record* record, uint32_t, uint32_t) {
    if (!record || !record->visible) return;
    options_state* state = options_state_of(record);
    // Cleared here as well because frames that show another tab, or a collapsed window, draw no
    // key rows. The check at the end then disarms a capture left over from the interface tab.
    key_field_active = 0;
    panel_set_title(record, ui_text(490));
    bool open = true;
    // Begin must be matched by End even when it returns false, so only the contents depend on
    // drawn. The close button clears open, which takes effect on visible at once, but this frame
    // is still drawn to its end.
    bool drawn = ImGui::Begin(record->title, &open, panel_window_flags(record) | ImGuiWindowFlags_AlwaysAutoResize);
    if (!open) record->visible = 0;
    panel_store_rect(record);
    if (drawn && ImGui::BeginTabBar("optsrowprimary")) {
        const ImGuiStyle& style = ImGui::GetStyle();
        float width = 0;
        struct tab {
            uint32_t label;
            void (*draw)(panel_record* record);
            uint32_t shown;
        } tabs[] = {
            {493, options_tab_interface, 1},
            {536, options_tab_logging, 1},
            {681, options_tab_extras, 1},
            {549, options_tab_appearance, 1},
            {993, options_tab_extensions, g_main.ext_want_options_page},
            {1001, options_tab_about, 1},
        };
        for (const tab& t : tabs) {
            if (!t.shown) continue;
            // True only for the selected tab, so one draw function runs per frame. The label is
            // measured before the others are skipped, since the width has to cover every tab
            // shown.
            bool selected = ImGui::BeginTabItem(ui_text(t.label));
            width += ImGui::CalcTextSize(ui_text(t.label)).x + style.FramePadding.x;
            if (!selected) continue;
            t.draw(record);
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
        // Stored after the tabs have been drawn, so options_tab_extensions works with the width of
        // the previous frame.
        state->tab_bar_width = width;
    }
    ImGui::End();
    if (!key_field_active) g_main.key_capture[0] = 0;
}
