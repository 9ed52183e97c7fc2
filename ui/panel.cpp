#include "ui/panel.h"

#include <string.h>

#include "base/heap.h"
#include "base/pool.h"

namespace {

panel_registry registry_instance;

// Slot initialiser: every slot carries its own index, so a record's id is its slot for life.
void panel_set_u32(void* slot, uint32_t logical_index) { *(uint32_t*)slot = logical_index; }

slot_pool* new_pool(uint32_t slot_size) {
    slot_pool* pool = (slot_pool*)heap_alloc_untracked(sizeof(slot_pool));
    return pool_init(pool, 32, slot_size, NULL, panel_set_u32);
}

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

}  // namespace

panel_registry* panel_registry_get() { return &registry_instance; }

void panel_registry_init(panel_registry* registry) {
    memset((void*)registry, 0, sizeof *registry);
    registry->records = new_pool(sizeof(panel_record));
    lock_init(&registry->lock);
    registry->chcli_ids = new_pool(sizeof(uint32_t));
    registry->bufftable_ids = new_pool(sizeof(uint32_t));
    registry->detail_ids = new_pool(sizeof(uint32_t));

    panel_record* options = panel_new(registry, "options");
    options->visible = 1;
    options->always_draw = 1;
    options->close_by_key = 1;
    panel_new(registry, "dps");
    panel_new(registry, "skills");
    panel_new(registry, "metrics");
    panel_new(registry, "squad");
    panel_new(registry, "log")->always_draw = 1;
}

panel_record* panel_new(panel_registry* registry, const char* name) {
    panel_record* record = (panel_record*)pool_take_reuse(registry->records, NULL);
    uint32_t id = record->id;
    memset((void*)record, 0, sizeof *record);
    record->id = id;
    size_t length = strlen(name);
    record->name = (char*)heap_alloc(length + 1);
    memcpy(record->name, name, length);
    record->title = (char*)heap_alloc(panel_text_bytes);
    record->anchor_name = (char*)heap_alloc(panel_text_bytes);
    record->pos[0] = record->pos[1] = -1000.0f;
    record->enabled = 1;
    return record;
}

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

panel_record* panel_by_id(panel_registry* registry, uint32_t id) {
    if (!registry || !registry->records) return NULL;
    return (panel_record*)pool_slot_at(registry->records, id);
}

uint8_t* panel_params_grow(panel_record* record, uint64_t n) {
    return grow(&record->params, &record->params_size, n);
}

uint8_t* panel_state_grow(panel_record* record, uint64_t n) {
    return grow(&record->state, &record->state_size, n);
}

// --- per-frame pass and the window-procedure's panel actions (least forms) ---

#include <stdio.h>

#include "combat/agent.h"
#include "combat/context.h"
#include "host/main_state.h"
#include "ui/overlay.h"

void panel_frame(panel_record* record, uint32_t shown, uint32_t in_combat) {
    if (!record || !record->enabled || record->last_frame == g_main.frame_count) return;
    record->last_frame = g_main.frame_count;
    if (g_main.hide_in_combat && in_combat) shown = 0;
    bool hidden_by_rules = (g_main.show_in_combat && !in_combat) || !shown;
    if (hidden_by_rules && !g_main.always_draw_windows && !record->always_draw) return;
    if (record->draw) record->draw(record, shown, in_combat);
}

void panel_frame_all(panel_registry* registry) {
    if (!registry || !registry->records) return;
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

void panel_toggle_visible(panel_record* record) {
    if (record) record->visible = (record->visible - 1) & 1;
}

uint32_t panel_close_top(panel_registry* registry) {
    if (!registry || !registry->records) return 0;
    uint32_t closed = 0;
    pool_lock(registry->records);
    pool_iterator it;
    for (void* slot = pool_iter_newest(registry->records, &it); slot && !closed;
         slot = pool_iter_newest_next(registry->records, &it)) {
        panel_record* record = (panel_record*)slot;
        if (record->enabled && record->close_by_key && record->visible) {
            record->visible = 0;
            closed = 1;
        }
    }
    pool_unlock(registry->records);
    return closed;
}

namespace {

// Numbered panels keep the ordinary-map flag in byte 1 of visible and the WvW flag in byte 2.
void toggle_numbered_key(panel_registry* registry, const char* kind, uint32_t number) {
    char name[32];
    snprintf(name, sizeof name, "%s%u", kind, number);
    panel_record* record = panel_find(registry, name);
    if (!record) return;
    uint32_t shift = g_combat.map_is_wvw ? 16 : 8;
    uint32_t byte = (record->visible >> shift) & 0xFF;
    record->visible = (record->visible & ~(0xFFu << shift)) | ((byte ? 0u : 1u) << shift);
}

}  // namespace

uint32_t panel_toggle_chcli_key(panel_registry* registry, uint32_t number) {
    toggle_numbered_key(registry, "chcli", number);
    return 0;
}

uint32_t panel_toggle_bufftable_key(panel_registry* registry, uint32_t number) {
    toggle_numbered_key(registry, "bufftable", number);
    return 0;
}

panel_record* panel_open_detail(panel_registry*, agent_record*, panel_record*, uint64_t) { return NULL; }

// --- end per-frame pass and panel actions ---
