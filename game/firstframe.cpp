/*
 * Fills a combat context from the game's content tables, sets marks in the game's own objects and
 * answers questions about the current map. Table sizes are found by walking ids until lookups stop
 * answering, while other steps look up fixed ids or the ids in the settings. The
 * hook_on_buff_duration detour depends on the array sized here. The WvW and no-simulation queries
 * compare the current map's type with the types that game_setup_map_types recorded, read from
 * g_combat.
 */
#include "game/firstframe.h"

#include "base/heap.h"
#include "base/pool.h"
#include "base/settings.h"
#include "combat/context.h"
#include "game/gcall.h"
#include "game/gmem.h"
#include "game/namereq.h"
#include "host/main_state.h"
#include "ui/area_buffs.h"
#include "ui/panel.h"

namespace {

// Up to ten empty steps in a row are crossed as a gap; the eleventh ends the walk.
constexpr uint32_t probe_miss_limit = 11;
// The kind-142 walk stops here even if the game keeps answering.
constexpr uint32_t kind142_id_limit = 1u << 20;

const uint32_t item_kind_ids[4] = {46762, 48075, 39233, 37039};

// Species given mark 1 by game_setup_boss_marks; those in boss_list_b get mark 2.
const uint16_t boss_list_a[] = {
    15438, 15429, 15375, 16123, 16088, 16115, 16253, 16235, 16247, 16246, 17194, 17172, 17188,
    17154, 19767, 19828, 19691, 19536, 19844, 19450, 21105, 20934, 21964, 22006, 22000, 26725,
    26774, 26712, 21333, 17021, 17028, 16948, 17632, 17949, 17759, 23254, 25577, 26231, 22154,
    22343, 22492, 22521, 22711, 24033, 23957, 24485, 24266, 25413, 25414, 25705, 25989, 16199,
    16177, 16198, 16178, 16202, 16169, 16176, 16174, 19645, 19676};
static_assert(sizeof boss_list_a / sizeof boss_list_a[0] == 61);

const uint16_t boss_list_b[] = {
    15434, 15372, 15404, 15430, 16125, 16137, 16286, 17208, 19651, 21089, 26771, 26742, 22315,
    22481, 22436, 24768, 25247, 23612, 24660, 24261, 23618, 24254, 25259, 25271, 25236, 25242,
    25280, 25415, 25419, 25416, 25423, 17068, 17578, 17929, 17695, 17651, 17599, 17770, 17851,
    17673, 17893, 17730, 26270, 26260};
static_assert(sizeof boss_list_b / sizeof boss_list_b[0] == 44);

// These ids go into the context's gadget_markers pool; no mark is set on a game species for them.
const uint32_t gadget_marker_species[3] = {47188, 43974, 43488};

// Maps whose types the set-up records, in map_types order: instanced, six
// World versus World maps, the related one, no-simulation.
const uint32_t map_type_maps[9] = {1154, 38, 1099, 96, 95, 968, 899, 1315, 894};

uint64_t lookup(uint32_t id, uint32_t kind, bool probe)
{
    return probe ? gcall_content_probe(id, kind) : gcall_content_get(id, kind);
}

}  // namespace

uint32_t game_probe_ids(uint32_t kind, uint32_t start, uint32_t step, bool probe)
{
    // The result is an upper bound, not an exact count. From 2250 in steps of 100 with the last
    // hit at 2450, the misses run from 2550 to 3550 and 3650 is returned. With no hit at all it is
    // 3350, so the result is never 0 for such a start.
    uint32_t misses = 0, id = start;
    while (misses < probe_miss_limit) {
        misses = lookup(id, kind, probe) ? 0 : misses + 1;
        if (id > UINT32_MAX - step) break;   // a game that answers every id
        id += step;
    }
    return id;
}

void game_setup_item_kinds(combat_context* ctx)
{
    for (uint32_t i = 0; i < 4; i++)
        ctx->item_kinds[i] = gmem_kind34_value(gcall_content_get(item_kind_ids[i], content_kind_item));
}

void game_setup_trait_count(combat_context* ctx)
{
    ctx->trait_count = game_probe_ids(content_kind_trait, 2250, 100, false);
}

void game_setup_elite_and_professions(combat_context* ctx)
{
    ctx->elite_max = game_probe_ids(content_kind_elite, 70, 5, false);
    if (!ctx->profession_names) return;
    for (uint32_t p = 0; p < profession_count; p++) {
        // One heap request per profession, because the decoder hands it to combat_on_name_resolved
        // as its user record. It is freed here only when the decode call is refused; otherwise it
        // must stay alive for the callback, as must the name buffer it points into.
        auto* req = (name_request*)heap_alloc(sizeof(name_request));
        req->target = ctx->profession_names + p * profession_name_bytes;
        req->kind = NAME_KIND_TEXT;
        uint64_t handle = gcall_text_get_with_arg(p, 0);
        if (!gcall_text_decode(handle, combat_on_name_resolved, req)) heap_free(req);
    }
}

void game_setup_kind180(combat_context* ctx)
{
    uint32_t count = game_probe_ids(content_kind_180, 39000, 100, true);
    heap_free(ctx->kind180_durations);
    // Indexed directly by id, so it also spans the ids below 39000. Even if no lookup answers, the
    // walk ends at 40100 and the array has that many entries. An entry of 0.0f means no duration
    // seen yet.
    ctx->kind180_durations = (float*)heap_alloc((count ? count : 1) * sizeof(float));
    ctx->kind180_count = count;
}

void game_setup_kind289(combat_context* ctx)
{
    ctx->kind289_count = game_probe_ids(content_kind_289, 3400, 100, true);
}

void game_apply_boss_ids()
{
    slot_pool* pool = g_main.boss_ids;
    if (!pool) return;
    pool_lock(pool);
    pool_iterator it;
    for (void* slot = pool_iter_first(pool, &it); slot; slot = pool_iter_next(pool, &it)) {
        const boss_id_record* record = (const boss_id_record*)slot;
        if (record->id == 0 || record->id >= boss_id_limit || record->gadget) continue;
        uint64_t species = gcall_content_get(record->id, content_kind_species);
        // The enabled value is itself the mark written, so a record holding 0 clears a mark set
        // from the built-in lists.
        if (species) gmem_species_set_mark(species, record->enabled);
    }
    pool_unlock(pool);
}

void game_setup_boss_marks(combat_context* ctx)
{
    for (uint16_t id : boss_list_a) gmem_species_set_mark(gcall_content_get(id, content_kind_species), 1);
    for (uint16_t id : boss_list_b) gmem_species_set_mark(gcall_content_get(id, content_kind_species), 2);
    if (ctx->gadget_markers) {
        for (uint32_t species : gadget_marker_species) {
            gadget_marker_entry e = {species, 0, 1, 1};
            pool_take(ctx->gadget_markers, &e);
        }
    }
    // Must come last, so that the settings override the built-in marks of the same species.
    game_apply_boss_ids();
}

void game_setup_map_types(combat_context* ctx)
{
    // The order is a contract: game_map_is_wvw tests entries 1 to 7 and game_map_no_simulation
    // tests entry 8.
    for (uint32_t i = 0; i < 9; i++)
        ctx->map_types[i] = gmem_mapdef_type(gcall_content_get(map_type_maps[i], content_kind_map));
}

void game_setup_kind142_marks(combat_context*)
{
    for (uint32_t id = 1; id < kind142_id_limit; id++) {
        uint64_t entry = gcall_content_probe(id, content_kind_142);
        // Unlike game_probe_ids, this walk ends at the first missing id, so entries behind a gap
        // stay unmarked.
        if (!entry) break;
        uint64_t sub = gmem_field_u64_28(entry);
        if (sub) gmem_field_u16_3e_set(sub, 1);
    }
}

void game_setup_steps(combat_context* ctx)
{
    game_setup_item_kinds(ctx);
    game_setup_trait_count(ctx);
    game_setup_elite_and_professions(ctx);
    game_setup_kind180(ctx);
    game_setup_kind289(ctx);
    game_setup_boss_marks(ctx);
    game_setup_map_types(ctx);
    game_setup_kind142_marks(ctx);
}

void game_setup_buff_lists(combat_context* ctx, panel_registry* registry)
{
    // End of the lists within the parameter block. A panel whose block is shorter is skipped,
    // since reading its lists would run past the block.
    constexpr uint64_t lists_end = offsetof(areabuffs_params, lists) + sizeof(areabuffs_params::lists);
    if (!registry || !registry->bufftable_ids) return;
    uint32_t* ids = nullptr;
    // pool_flatten returns a size in bytes, hence the division; the array it hands out is freed at
    // the end.
    uint32_t count = (uint32_t)(pool_flatten(registry->bufftable_ids, (void**)&ids) / sizeof(uint32_t));
    for (uint32_t i = 0; i < count; i++) {
        panel_record* panel = panel_by_id(registry, ids[i]);
        if (!panel || !panel->params || panel->params_size < lists_end) continue;
        const areabuffs_params* p = (const areabuffs_params*)panel->params;
        // Each row decays to a pointer and loses its length, so a full list without a closing 0 is
        // stopped by areabuffs_list_slots. The result of skill_record_get is dropped: the call is
        // made for its effect on the context.
        for (const uint32_t* list : p->lists)
            for (uint32_t k = 0; k < areabuffs_list_slots && list[k]; k++) skill_record_get(ctx, list[k], nullptr);
    }
    heap_free(ids);
}

uint16_t game_map_id(const main_state* s) { return s->map_id; }

uint16_t game_map_type(const main_state* s)
{
    if (!s->map_id) return 0;
    return gmem_mapdef_type(gcall_content_get(s->map_id, content_kind_map));
}

uint32_t game_map_no_simulation(const main_state* s)
{
    if (s->map_id == game_map_id_no_simulation) return 1;
    // Compares types, not ids, so any map that shares the type of map 894 counts as well.
    return game_map_type(s) == g_combat.map_types[8] ? 1 : 0;
}

uint32_t game_map_is_wvw(const main_state* s)
{
    uint16_t type = game_map_type(s);
    for (uint32_t i = 1; i <= 7; i++)
        if (type == g_combat.map_types[i]) return 1;
    return 0;
}
