/*
 * Keeps the overlay's windows as records in a slot pool and draws the enabled ones once per frame.
 * panel_registry_init makes the fixed windows; the numbered windows and the Detail panels are made
 * on demand, and each also takes a slot in an id pool that stores its record id. A frame runs from
 * panel_frame_all through panel_frame to the record's draw function, and a temporary panel that
 * was closed is taken apart there. Computations are queued as APCs to the metrics thread, so the
 * blobs of a removed panel are freed only after a delay. Until panel_registry_init has run, the
 * records pool is NULL and the lookups find nothing.
 */
#include "ui/panel.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "base/heap.h"
#include "base/ini.h"
#include "base/lang.h"
#include "base/msglog.h"
#include "base/pool.h"
#include "base/settings.h"
#include "combat/agent.h"
#include "combat/context.h"
#include "combat/refresh.h"
#include "host/main_state.h"
#include "ui/area_buffs.h"
#include "ui/area_buffs_window.h"
#include "ui/area_graphs_window.h"
#include "ui/area_stats.h"
#include "ui/area_stats_window.h"
#include "ui/detail.h"
#include "ui/log_window.h"
#include "ui/metrics_window.h"
#include "ui/options_window.h"
#include "ui/panel_sections.h"
#include "ui/self_windows.h"

// The overlay's test of whether the player is in the world (overlay frame module).
uint32_t ui_in_world(main_state* s);

// How long the blobs of a removed panel outlive it. A computation that still uses them must end
// within this time. It is read when the timer is created, so a change affects later removals only.
uint32_t panel_free_delay_ms = 10000;

namespace {

// Static storage starts zeroed, so records is NULL until panel_registry_init has run.
panel_registry registry_instance;

// Slot initialiser: every slot carries its own index, so a record's id is its slot for life.
void panel_set_u32(void* slot, uint32_t logical_index) { *(uint32_t*)slot = logical_index; }

// The initialiser writes to the first four bytes of a slot, so id must stay the first field of
// panel_record. In an id pool the same bytes hold the slot's index until a record id replaces it.
slot_pool* new_pool(uint32_t slot_size) {
    slot_pool* pool = (slot_pool*)heap_alloc_untracked(sizeof(slot_pool));
    return pool_init(pool, 32, slot_size, NULL, panel_set_u32);
}

// Never shrinks: a request within the present size returns the blob as it is. Growing from 12 to
// 48 bytes keeps the first 12 and moves the block, so pointers into the old one, such as those in
// a numbered_view, must be fetched again.
uint8_t* grow(uint8_t** blob, uint64_t* size, uint64_t n) {
    if (*size >= n && *blob) return *blob;
    uint8_t* bigger = (uint8_t*)heap_alloc(n);
    if (*blob) {
        memcpy(bigger, *blob, *size < n ? *size : n);
        heap_free(*blob);
    }
    *blob = bigger;
    *size = n;
    return bigger;
}

void open_hookerr_hook() { panel_open_hookerr(panel_registry_get()); }

// The fields of a numbered kind's state that the registry fills and reads.
struct numbered_view {
    // The window's number counted from 1; 0 is left for "no such window".
    uint32_t* instance;
    // The window's slot in its kind's id pool, NULL once it has been given back.
    void** id_slot;
    uint64_t* last_compute_ms;
    // This pointer and the next lead to single bytes inside the record's own visible field, one
    // for ordinary maps and one for WvW.
    uint8_t** visible_ordinary;
    uint8_t** visible_wvw;
};

// A record without state gives a view of null pointers, so callers test a member before using it.
// numbered_create grows the state first and needs no test.
numbered_view chcli_view(panel_record* record) {
    areastats_state* s = areastats_state_of(record);
    if (!s) return {};
    return {&s->instance, &s->id_slot, &s->last_compute_ms, &s->visible_ordinary, &s->visible_wvw};
}

numbered_view bufftable_view(panel_record* record) {
    areabuffs_state* s = areabuffs_state_of(record);
    if (!s) return {};
    return {&s->instance, &s->id_slot, &s->last_compute_ms, &s->visible_ordinary, &s->visible_wvw};
}

// What differs between the two numbered kinds, so that creating, toggling, comparing and
// repointing share one body.
struct numbered_kind {
    const char* prefix;
    uint64_t params_bytes;
    uint64_t state_bytes;
    // A pointer to member, resolved with registry->*kind.ids, so the constant tables work with any
    // registry.
    panel_id_pool* panel_registry::*ids;
    panel_draw_fn draw;
    panel_release_fn release;
    PAPCFUNC compute;
    numbered_view (*view)(panel_record* record);
};

const numbered_kind chcli_kind = {"chcli",          areastats_params_bytes, areastats_state_bytes,
                                  &panel_registry::chcli_ids, areastats_draw, areastats_release,
                                  areastats_compute_apc, chcli_view};
const numbered_kind bufftable_kind = {"bufftable",          areabuffs_params_bytes, areabuffs_state_bytes,
                                      &panel_registry::bufftable_ids, areabuffs_draw, areabuffs_release,
                                      areabuffs_compute_apc, bufftable_view};

// Numbers in names start at 0 and instances at 1: "chcli0" gets instance 1. The section is loaded
// before the blobs grow, so that shorter params are extended with their values kept.
panel_record* numbered_create(panel_registry* registry, const numbered_kind& kind, uint32_t number,
                              const char* name) {
    panel_record* record = panel_new(registry, name);
    if (g_main.ini_path) panel_load_section(record, g_main.ini_path);
    panel_params_grow(record, kind.params_bytes);
    panel_state_grow(record, kind.state_bytes);
    // Fetched after the state has its final size, because the view points into it.
    numbered_view view = kind.view(record);
    uint8_t* bytes = (uint8_t*)&record->visible;
    *view.visible_ordinary = &bytes[1];
    *view.visible_wvw = &bytes[2];
    *view.instance = number + 1;
    *view.id_slot = pool_take_reuse(registry->*kind.ids, record);  // the slot holds the record's id
    record->release = kind.release;
    record->draw = kind.draw;
    return record;
}

// by_key: the hotkey form, which flips the ordinary-map byte in every map but WvW.
panel_record* numbered_toggle(panel_registry* registry, const numbered_kind& kind, uint32_t number, bool by_key) {
    if (!registry || !registry->records) return NULL;
    char name[32];
    snprintf(name, sizeof name, "%s%u", kind.prefix, number);
    panel_record* record = panel_find(registry, name);
    // A missing window is only created by this call; nothing is flipped.
    if (!record) return numbered_create(registry, kind, number, name);
    uint8_t* bytes = (uint8_t*)&record->visible;
    uint8_t* flip = NULL;
    // WvW and the ordinary maps have separate visibility bytes, so hiding a window in one leaves
    // the other alone. On a map that is neither, flip stays NULL unless a hotkey asked.
    if (g_combat.map_is_wvw) flip = &bytes[2];
    else if (by_key || g_combat.map_is_ordinary) flip = &bytes[1];
    if (flip) *flip = *flip ? 0 : 1;
    numbered_view view = kind.view(record);
    // Forgets when the last computation ran, so the one queued below does not count as too soon
    // after it.
    if (view.last_compute_ms) *view.last_compute_ms = 0;
    panel_queue_metrics(kind.compute, record);
    return record;
}

// Receives the address of an array element that is itself a slot pointer, as a sort passes it, and
// follows slot, record id, record and state to the number. A broken link gives 0, which sorts
// before the real instances.
uint32_t instance_of(panel_registry* registry, const void* slot_pointer, const numbered_kind& kind) {
    const uint32_t* slot = *(const uint32_t* const*)slot_pointer;
    panel_record* record = slot ? panel_by_id(registry, *slot) : NULL;
    numbered_view view = record ? kind.view(record) : numbered_view{};
    return view.instance ? *view.instance : 0;
}

// Compares instead of subtracting: 0 minus 3000000000 wraps to a positive number and would give
// the wrong order.
int compare_instances(uint32_t a, uint32_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Makes each window's id_slot lead to the slot that now holds its record id. If ids 9 and 7 have
// changed places, both windows still point at the other's slot, and closing one would release the
// wrong entry in panel_leave_numbered.
void repoint_slots(panel_registry* registry, const numbered_kind& kind) {
    slot_pool* ids = registry->*kind.ids;
    if (!ids) return;
    pool_lock(ids);
    pool_iterator it;
    for (void* slot = pool_iter_first(ids, &it); slot; slot = pool_iter_next(ids, &it)) {
        panel_record* record = panel_by_id(registry, *(uint32_t*)slot);
        // Disabled records and ids without a record get an empty view and are passed over.
        numbered_view view = record && record->enabled ? kind.view(record) : numbered_view{};
        if (view.id_slot) *view.id_slot = slot;
    }
    pool_unlock(ids);
}

// Offsets of the Area Stats display options that a new Detail panel takes over.
struct detail_copy {
    // Byte offset into the Area Stats params. These offsets follow that layout, so moving an
    // option there means changing the table here.
    uint32_t params_offset;
    uint8_t detail_state::*field;
};
const detail_copy detail_copies[] = {
    {116, &detail_state::list_no_scrollbar},     {130, &detail_state::no_row_numbers},
    {144, &detail_state::friendly},              {145, &detail_state::incoming},
    {146, &detail_state::log_show_activation},   {147, &detail_state::log_show_buffremove},
    {148, &detail_state::log_show_buffapply},    {149, &detail_state::log_hide_buffdamage},
    {151, &detail_state::log_hide_strikedamage}, {153, &detail_state::log_hide_minion},
    {154, &detail_state::log_detailed},          {174, &detail_state::log_hide_defiance},
    {272, &detail_state::show_hidden_buffs},     {273, &detail_state::hide_target_graph},
};
constexpr uint32_t detail_copy_exclude = 158;     // six bytes
constexpr uint32_t detail_copy_stride_ms = 268;   // i32
constexpr uint32_t detail_copy_use_squad = 318;   // u8

// Reads up to byte 318 of the params, so the caller must have checked their size first. The filter
// texts are emptied in place and their buffers stay allocated.
void copy_detail_options(detail_state* state, const uint8_t* params) {
    for (const detail_copy& c : detail_copies) state->*c.field = params[c.params_offset];
    memcpy(state->exclude, params + detail_copy_exclude, sizeof state->exclude);
    // Copied by memcpy because the params are plain bytes with no promised alignment for the type.
    int32_t stride;
    memcpy(&stride, params + detail_copy_stride_ms, sizeof stride);
    state->graph_window_ms = (uint32_t)stride;
    state->fight_span = params[detail_copy_use_squad];
    if (state->filter_skills) state->filter_skills[0] = 0;
    if (state->filter_targets) state->filter_targets[0] = 0;
    if (state->filter_log) state->filter_log[0] = 0;
}

// The window in the first used slot of the id pool, which is the lowest number only if the slots
// are in order. NULL when there is none.
panel_record* first_chcli(panel_registry* registry) {
    if (!registry->chcli_ids) return NULL;
    pool_lock(registry->chcli_ids);
    pool_iterator it;
    uint32_t* slot = (uint32_t*)pool_iter_first(registry->chcli_ids, &it);
    panel_record* record = slot ? panel_by_id(registry, *slot) : NULL;
    pool_unlock(registry->chcli_ids);
    return record;
}

// Saves the section while the name and blobs are still there, lets the panel release its links,
// and then hands the blobs to a timer. A record without a draw function has its blobs freed at
// once.
void remove_record(panel_registry* registry, panel_record* record) {
    // Held until the timer handle is stored: the callback passes through this lock first, so even
    // a very short delay cannot make it read the copy too early.
    panel_registry_lock(registry);
    if (!record->not_saved && g_main.ini_path) panel_save_section(record, g_main.ini_path);
    if (record->draw) {
        if (record->release) record->release(record);
        // The timer gets a copy because the slot is wiped below and may hold another window before
        // the delay is over.
        panel_record* copy = (panel_record*)heap_alloc(sizeof *copy);
        *copy = *record;
        // The texts go now; the copy keeps only the blobs that a computation may still read.
        copy->name = copy->title = copy->anchor_name = NULL;
        HANDLE timer = NULL;
        if (CreateTimerQueueTimer(&timer, NULL, panel_deferred_call_timer, copy, panel_free_delay_ms, 0,
                                  WT_EXECUTEONLYONCE))
            copy->free_timer = timer;
        // Without a timer the blobs are left allocated: a reader may still hold them.
    } else {
        heap_free(record->params);
        heap_free(record->state);
    }
    heap_free(record->title);
    heap_free(record->name);
    heap_free(record->anchor_name);
    // The id is the slot's index and has to survive the wipe, or the next window in this slot
    // would be looked up under the wrong id.
    uint32_t id = record->id;
    memset((void*)record, 0, sizeof *record);
    record->id = id;
    panel_registry_unlock(registry);
    // Comes last, since from here on the slot may be taken by a new window.
    panel_remove(registry, record);
}

}  // namespace

panel_registry* panel_registry_get() { return &registry_instance; }

void panel_registry_lock(panel_registry* registry) {
    lock_order_note(lock_kind_registry, &registry->lock, 1);
    lock_enter(&registry->lock);
}

void panel_registry_unlock(panel_registry* registry) {
    lock_leave(&registry->lock);
    lock_order_note(lock_kind_registry, &registry->lock, 0);
}

// Wipes the registry without freeing anything, so it is for a registry not yet in use. The order
// of creation matters: drawing and closing by key walk the records newest first, so "options"
// comes after the other windows made here.
void panel_registry_init(panel_registry* registry) {
    memset((void*)registry, 0, sizeof *registry);
    registry->records = new_pool(sizeof(panel_record));
    lock_init(&registry->lock);
    registry->chcli_ids = new_pool(sizeof(uint32_t));
    registry->bufftable_ids = new_pool(sizeof(uint32_t));
    registry->detail_ids = new_pool(sizeof(uint32_t));

    panel_record* options = panel_new(registry, "options");
    options->visible = 1;
    // Has the draw function called even outside the world or when combat rules hide the other
    // windows; it is told so through its shown argument.
    options->always_draw = 1;
    options->close_by_key = 1;
    options->draw = options_draw;
    panel_new(registry, "dps")->draw = selfstats_draw;
    panel_new(registry, "skills")->draw = selfskills_draw;
    panel_new(registry, "metrics")->draw = metricswnd_draw;
    panel_new(registry, "squad")->draw = areagraphs_draw;
    panel_record* log_panel = panel_new(registry, "log");
    log_panel->always_draw = 1;
    log_panel->draw = logwnd_draw;

    // The settings file, its panel sections and the message log call back into the process-wide registry.
    if (registry == panel_registry_get()) {
        panel_sections_link.registry = registry;
        panel_sections_link.find = panel_find;
        panel_sections_link.toggle_chcli = panel_toggle_chcli;
        panel_sections_link.toggle_bufftable = panel_toggle_bufftable;
        panel_sections_link.areastats_cmp_instance = areastats_cmp_instance;
        panel_sections_link.areabuffs_cmp_instance = areabuffs_cmp_instance;
        panel_sections_link.ids_sorted = panel_ids_resorted;
        settings_link.advanced_style = panel_advanced_style;
        msglog_hookerr_open = open_hookerr_hook;
        g_combat_links.detail_detach = detail_detach;
        g_refresh_links.detail_reattach = detail_reattach;
    }
}

// Takes a slot, wipes all but its id and gives it its texts. Names are not checked for duplicates;
// several "detail" records can exist at once, so callers that want a single window use panel_find
// first.
panel_record* panel_new(panel_registry* registry, const char* name) {
    panel_record* record = (panel_record*)pool_take_reuse(registry->records, NULL);
    uint32_t id = record->id;
    memset((void*)record, 0, sizeof *record);
    record->id = id;
    size_t length = strlen(name);
    record->name = (char*)heap_alloc(length + 1);
    // Copies no terminator: this relies on heap_alloc returning zeroed memory.
    memcpy(record->name, name, length);
    // Title and anchor name get a fixed size, unlike the name, so a longer text can be written
    // later without a new block.
    record->title = (char*)heap_alloc(panel_text_bytes);
    record->anchor_name = (char*)heap_alloc(panel_text_bytes);
    record->pos[0] = record->pos[1] = -1000.0f;
    record->enabled = 1;
    return record;
}

// Walks from the newest record, so of several with the same name the latest is found. The name is
// tested because a record being removed is wiped before its slot is released.
panel_record* panel_find(panel_registry* registry, const char* name) {
    if (!registry || !registry->records || !name) return NULL;
    slot_pool* records = registry->records;
    panel_record* found = NULL;
    pool_lock(records);
    pool_iterator it;
    for (void* slot = pool_iter_newest(records, &it); slot && !found;
         slot = pool_iter_newest_next(records, &it)) {
        panel_record* record = (panel_record*)slot;
        if (record->name && strcmp(record->name, name) == 0) found = record;
    }
    pool_unlock(records);
    return found;
}

// An index lookup without search or lock. An id names a slot and not a window: after a removal the
// same id belongs to whatever takes the slot next.
panel_record* panel_by_id(panel_registry* registry, uint32_t id) {
    if (!registry || !registry->records) return NULL;
    return (panel_record*)pool_slot_at(registry->records, id);
}

void panel_remove(panel_registry* registry, panel_record* record) {
    if (registry && registry->records && record) pool_release(registry->records, record);
}

uint8_t* panel_params_grow(panel_record* record, uint64_t n) {
    return grow(&record->params, &record->params_size, n);
}

uint8_t* panel_state_grow(panel_record* record, uint64_t n) {
    return grow(&record->state, &record->state_size, n);
}

void panel_toggle_visible(panel_record* record) {
    // Gives 1 for 0 and 0 for 1. The whole field is reduced to its lowest bit, so this is not for
    // numbered windows, whose per-map bytes would be cleared.
    if (record) record->visible = (record->visible - 1) & 1;
}

// Closes at most one window per call, the newest visible one that allows it, so repeated key
// presses close them one by one. The return value tells the caller whether the key was used.
uint32_t panel_close_top(panel_registry* registry) {
    if (!registry || !registry->records) return 0;
    uint32_t closed = 0;
    pool_lock(registry->records);
    pool_iterator it;
    for (void* slot = pool_iter_newest(registry->records, &it); slot && !closed;
         slot = pool_iter_newest_next(registry->records, &it)) {
        panel_record* record = (panel_record*)slot;
        if (record->close_by_key && record->visible) {
            record->visible = 0;
            closed = 1;
        }
    }
    pool_unlock(registry->records);
    return closed;
}

panel_record* panel_toggle_chcli(panel_registry* registry, uint32_t number) {
    return numbered_toggle(registry, chcli_kind, number, false);
}

panel_record* panel_toggle_bufftable(panel_registry* registry, uint32_t number) {
    return numbered_toggle(registry, bufftable_kind, number, false);
}

uint32_t panel_toggle_chcli_key(panel_registry* registry, uint32_t number) {
    numbered_toggle(registry, chcli_kind, number, true);
    return 0;
}

uint32_t panel_toggle_bufftable_key(panel_registry* registry, uint32_t number) {
    numbered_toggle(registry, bufftable_kind, number, true);
    return 0;
}

// Gives the window's number slot back and then saves its section, or deletes it when the window
// was removed for good. Clearing id_slot under the lock means that a second call releases nothing.
void panel_leave_numbered(panel_record* record, panel_id_pool* ids, void** id_slot, uint32_t removed) {
    combat_slots_lock(&g_combat);
    if (*id_slot && ids) pool_release(ids, *id_slot);
    *id_slot = NULL;
    combat_slots_unlock(&g_combat);
    // Without a settings file (no path yet) nothing is written anywhere else.
    if (!g_main.ini_path) return;
    if (!removed) {
        panel_save_section(record, g_main.ini_path);
        return;
    }
    wchar_t* wide = ini_wide(record->name);
    wchar_t section[72];
    // For "chcli0" this is "panel_chcli0". The prefix takes 6 characters and the name at most 64,
    // so with the terminator 71 of the 72 places are used.
    swprintf(section, 72, L"panel_%.64ls", wide);
    heap_free(wide);
    ini_delete_section(section, g_main.ini_path);
}

// An agent has at most one Detail panel, remembered in agent->detail_panel. Opening it again
// reuses the record, but copies the display options afresh and queues a new computation.
panel_record* panel_open_detail(panel_registry* registry, agent_record* agent, panel_record* source,
                                uint64_t argument) {
    if (!registry || !registry->records || !agent) return NULL;
    panel_record* record = (panel_record*)agent->detail_panel;
    bool fresh = !record;
    if (fresh) record = panel_new(registry, "detail");
    // For a reused panel the state already has this size and is returned unchanged.
    detail_state* state = (detail_state*)panel_state_grow(record, detail_state_bytes);

    // Without a source window the options come from the first Area Stats window. If there is none,
    // or its params are too short, the state keeps what it has.
    if (!source) source = first_chcli(registry);
    if (source && source->params && source->params_size >= areastats_params_bytes)
        copy_detail_options(state, source->params);

    if (fresh) {
        record->visible = 1;
        record->draw = detail_draw;
        record->close_by_key = 1;
        record->release = detail_release;
        record->free = detail_free;
        record->not_saved = 1;
        // Together with not_saved: once visible drops to 0, panel_frame removes the record without
        // writing a section.
        record->temporary = 1;
        state->agent = agent;
        state->agent_id = agent->unique_id;
        state->targets.next_capacity = detail_targets_capacity;
        state->subgroups.next_capacity = detail_subgroups_capacity;
        state->graph_width = detail_graph_width;
        pool_lock(registry->detail_ids);
        uint32_t* slot = (uint32_t*)pool_take_reuse(registry->detail_ids, NULL);
        state->id_slot = slot;
        // The number is read before the slot is overwritten: the initialiser put the slot's own
        // index there, and the next line replaces it with the record id.
        state->instance = *slot;
        *slot = record->id;
        pool_unlock(registry->detail_ids);
    }
    agent_lock(agent);
    // The agent learns of the panel only now, when its state is filled in.
    if (fresh) agent->detail_panel = record;
    agent->detail_panel_id = argument;
    agent_unlock(agent);
    panel_queue_metrics(detail_compute_apc, record);
    return record;
}

// Shows the one "hookerr" window, making it on the first call and only turning it visible again on
// later ones.
panel_record* panel_open_hookerr(panel_registry* registry) {
    if (!registry || !registry->records) return NULL;
    panel_record* record = panel_find(registry, "hookerr");
    if (!record) record = panel_new(registry, "hookerr");
    record->visible = 1;
    record->draw = logwnd_hookerr_draw;
    record->not_saved = 1;
    record->always_draw = 1;
    panel_record* log = panel_find(registry, "log");
    if (log) {
        // The log window may not have been drawn yet and so may have no state, which is why it is
        // grown before the label is stored.
        log_window_state* state = (log_window_state*)panel_state_grow(log, log_window_state_bytes);
        state->channel_names[msglog_channel_errors] = lang_get(panel_hookerr_label);
    }
    return record;
}

void panel_frame(panel_record* record, uint32_t shown, uint32_t in_combat) {
    // The frame number lets a record be reached twice in one pass, as panel_frame_all does with
    // the Area Stats windows, and still be drawn once.
    if (!record || !record->enabled || record->last_frame == g_main.frame_count) return;
    record->last_frame = g_main.frame_count;
    if (g_main.hide_in_combat && in_combat) shown = 0;
    // Being ruled out stops only windows without always_draw. In combat with hide_in_combat set,
    // "options" is still called, with shown 0, while an Area Stats window is not called unless
    // always_draw_windows is set.
    bool ruled_out = (g_main.show_in_combat && !in_combat) || !shown;
    if ((!ruled_out || g_main.always_draw_windows || record->always_draw) && record->draw)
        record->draw(record, shown, in_combat);
    // Comes after the draw call, which may be what cleared visible. The record must not be touched
    // after this.
    if (record->temporary && !record->visible) remove_record(panel_registry_get(), record);
}

// Area Stats windows go first, in the order of their id slots, followed by the remaining records
// from newest to oldest.
void panel_frame_all(panel_registry* registry) {
    if (!registry || !registry->records) return;
    // Both countdowns lose one per frame and stop at 0.
    if (registry->names_countdown) registry->names_countdown--;
    if (registry->numbers_countdown) registry->numbers_countdown--;
    uint32_t shown = ui_in_world(&g_main);
    agent_record* self = combat_self_agent(&g_combat);
    uint32_t in_combat = self ? self->in_combat : 0;
    pool_iterator it;
    if (registry->chcli_ids) {
        for (void* slot = pool_iter_first(registry->chcli_ids, &it); slot;
             slot = pool_iter_next(registry->chcli_ids, &it))
            panel_frame(panel_by_id(registry, *(uint32_t*)slot), shown, in_combat);
    }
    for (void* slot = pool_iter_newest(registry->records, &it); slot;
         slot = pool_iter_newest_next(registry->records, &it))
        panel_frame((panel_record*)slot, shown, in_combat);
}

// Second half of remove_record, run on a thread pool thread once the delay is over. It owns the
// copy and the two blobs.
void CALLBACK panel_deferred_call_timer(void* context, BOOLEAN) {
    panel_record* copy = (panel_record*)context;
    // The remover stores the timer handle under the registry lock.
    panel_registry* registry = panel_registry_get();
    panel_registry_lock(registry);
    panel_registry_unlock(registry);
    // Called while the blobs are still there, so that it can free what the state points to.
    if (copy->free) copy->free(copy);
    // With NULL as the last argument the call does not wait for running callbacks; waiting here
    // would mean waiting for itself.
    if (copy->free_timer) DeleteTimerQueueTimer(NULL, copy->free_timer, NULL);
    heap_free(copy->params);
    heap_free(copy->state);
    heap_free(copy);
}

// A comparator receives only the two elements, so the ids are looked up in the process-wide
// registry.
int areastats_cmp_instance(const void* a, const void* b) {
    panel_registry* registry = panel_registry_get();
    return compare_instances(instance_of(registry, a, chcli_kind), instance_of(registry, b, chcli_kind));
}

int areabuffs_cmp_instance(const void* a, const void* b) {
    panel_registry* registry = panel_registry_get();
    return compare_instances(instance_of(registry, a, bufftable_kind), instance_of(registry, b, bufftable_kind));
}

// To be called whenever ids have moved between slots, before a window gives its slot back.
void panel_ids_resorted(panel_registry* registry) {
    if (!registry || !registry->records) return;
    repoint_slots(registry, chcli_kind);
    repoint_slots(registry, bufftable_kind);
}

// The APC runs when the metrics thread next waits alertably, not at once. The record is passed as
// a bare pointer, so its blobs must stay valid until then. Returns 0 when there is no thread or
// the queueing failed.
uint32_t panel_queue_metrics(PAPCFUNC procedure, panel_record* record) {
    HANDLE thread = g_main.thread_metrics;
    if (!procedure || !thread || thread == INVALID_HANDLE_VALUE) return 0;
    return QueueUserAPC(procedure, thread, (ULONG_PTR)record) ? 1 : 0;
}
