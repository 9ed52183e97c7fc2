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
