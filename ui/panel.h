// Panel registry: one panel_record per overlay window in the single panel_registry.
// The registry creates the built-in panels, the numbered Area Stats ("chcli" N) and Area
// Buffs ("bufftable" N) panels, the Detail panels and the error window, runs the panel
// pass of every overlay frame and removes temporary panels, freeing their blobs 10 s
// later because the metrics thread may still be reading them.
#pragma once
#include <windows.h>
#include <stdint.h>

struct slot_pool;
typedef slot_pool panel_id_pool;  // slots of u32 panel ids

struct panel_record;
typedef void (*panel_draw_fn)(panel_record* record, uint32_t shown, uint32_t in_combat);
typedef void (*panel_release_fn)(panel_record* record);
typedef void (*panel_free_fn)(panel_record* copy);

struct panel_record {
    uint32_t id;            // slot index, for life
    uint32_t enabled;       // 1 live, 0 cleared
    uint64_t last_frame;
    char* name;             // exact-size tracked copy; the ImGui window id
    char* title;            // 384 bytes: "%s###%s"
    int32_t offset_x;       // ini "x", never negative
    int32_t offset_y;       // ini "y", never negative
    float pos[2];
    float size[2];
    uint32_t anchor;        // ini "a"
    uint32_t visible;       // ini "visible"; numbered kinds: byte 1 ordinary maps, byte 2 WvW
    uint32_t close_by_key;
    uint32_t placement;     // ini "subpage"
    char* anchor_name;      // 384 bytes, ini "page"
    uint8_t* params;        // saved as Base64, ini "params"
    uint64_t params_size;
    uint8_t* state;         // never saved
    uint64_t state_size;
    panel_draw_fn draw;
    panel_release_fn release;
    panel_free_fn free;
    uint32_t always_draw;
    uint32_t not_saved;
    uint32_t temporary;
    HANDLE free_timer;
};

struct panel_registry {
    slot_pool* records;
    CRITICAL_SECTION lock;
    int32_t game_client_rect[4];
    panel_id_pool* chcli_ids;
    panel_id_pool* bufftable_ids;
    panel_id_pool* detail_ids;
    uint32_t window_inactive;
    uint32_t names_countdown;
    uint32_t numbers_countdown;
};

constexpr uint32_t panel_text_bytes = 384;  // title and anchor_name buffers

// The process-wide registry.
panel_registry* panel_registry_get();
// The registry's lock: before slots_lock and before any agent's lock.
void panel_registry_lock(panel_registry* registry);
void panel_registry_unlock(panel_registry* registry);
// Zeroes the registry, creates its records pool, lock and id pools, then the built-in
// panels "options", "dps", "skills", "metrics", "squad" and "log".
void panel_registry_init(panel_registry* registry);
// A fresh record (a released slot first): copy of name, title and anchor_name buffers,
// pos (-1000, -1000), enabled 1, everything else 0 but the id.
panel_record* panel_new(panel_registry* registry, const char* name);
// Newest record first, exact name; NULL when none matches.
panel_record* panel_find(panel_registry* registry, const char* name);
panel_record* panel_by_id(panel_registry* registry, uint32_t id);
// Grow a record's blob to at least n bytes (new bytes zero, old ones kept); never shrink.
uint8_t* panel_params_grow(panel_record* record, uint64_t n);
uint8_t* panel_state_grow(panel_record* record, uint64_t n);

constexpr uint32_t panel_hookerr_label = 1041;    // "errors": the Log window's channel 9

// Delay from a panel's removal to the free of its blobs (10000 ms; tests shorten it).
extern uint32_t panel_free_delay_ms;

// visible: 0 becomes 1, 1 becomes 0 ((old - 1) & 1).
void panel_toggle_visible(panel_record* record);
// Closes the newest open record that Esc and the close key may close; 1 when one was.
uint32_t panel_close_top(panel_registry* registry);
// Releases the record's slot.
void panel_remove(panel_registry* registry, panel_record* record);

// Numbered panels: created (with their section loaded, closed unless it says otherwise)
// when missing, and nothing more; otherwise the current map mode's byte of visible flips
// (none in a map without simulation) and a recompute is queued. The key forms flip the
// ordinary-map byte in every map but WvW, and return 0.
panel_record* panel_toggle_chcli(panel_registry* registry, uint32_t number);
panel_record* panel_toggle_bufftable(panel_registry* registry, uint32_t number);
uint32_t panel_toggle_chcli_key(panel_registry* registry, uint32_t number);
uint32_t panel_toggle_bufftable_key(panel_registry* registry, uint32_t number);

struct agent_record;
// The agent's Detail panel (reused, or a new temporary one), with display options from
// source (or the first Area Stats panel); stores argument in the agent and queues a
// recompute.
panel_record* panel_open_detail(panel_registry* registry, agent_record* agent, panel_record* source,
                                uint64_t argument);
// "hookerr" shown, and the Log window's channel 9 named.
panel_record* panel_open_hookerr(panel_registry* registry);

// The per-frame pass (render thread, inside the ImGui frame): Area Stats panels in
// number order first, then every other record newest first; temporary panels that are
// closed are removed.
void panel_frame_all(panel_registry* registry);
// One record's turn in the pass.
void panel_frame(panel_record* record, uint32_t shown, uint32_t in_combat);
// Timer procedure of a removed panel: its free callback, then its blobs and the copy.
void CALLBACK panel_deferred_call_timer(void* copy, BOOLEAN fired);

// Id-pool comparators: instance numbers ascending.
int areastats_cmp_instance(const void* a, const void* b);
int areabuffs_cmp_instance(const void* a, const void* b);
// After an id pool was sorted: each numbered panel's state points at the slot that now
// holds its id again.
void panel_ids_resorted(panel_registry* registry);

// Queues procedure(record) on the metrics thread; nothing while that thread is absent.
// 1 when queued.
uint32_t panel_queue_metrics(PAPCFUNC procedure, panel_record* record);

// Release step shared by the numbered kinds: under slots_lock leave the id pool, then
// delete the panel's section when it was removed in the options, else save it.
void panel_leave_numbered(panel_record* record, panel_id_pool* ids, void** id_slot, uint32_t removed);
