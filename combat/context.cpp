/*
 * Holds the combat state that the other modules read: it builds and tears down one context of
 * pools, tables, locks and fixed records, and answers lookups of agents, names, skills and formula
 * conditions against it. Agent lookups give the sentinel record instead of null, so callers
 * compare with it. Names arrive asynchronously: a lookup returns a record with placeholder text
 * and may push a request, and combat_on_name_resolved later writes the answer into that record.
 * combat_context_init must run first, then combat_fixed_records_init, before an agent lookup can
 * return a usable sentinel.
 */
#include "combat/context.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "base/guard.h"
#include "base/heap.h"
#include "base/ini.h"
#include "base/pool.h"
#include "base/ring.h"
#include "base/sys.h"
#include "base/text.h"
#include "combat/agent.h"
#include "combat/agent_fields.h"
#include "combat/cblg.h"
#include "combat/event_post.h"
#include "combat/fight.h"
#include "combat/intake.h"
#include "game/gcall.h"
#include "game/gmem.h"
#include "host/main_state.h"

// Functions that receive no context argument, such as the installed link functions and
// combat_on_name_resolved, work on this instance.
combat_context g_combat;
combat_links g_combat_links;

namespace {

// An answer is first cut to this size, then again to the limit of the buffer it goes into.
constexpr uint32_t utf8_answer_bytes = 384;
constexpr uint32_t skill_name_bytes = 128;

// The entry handed out while no skill table exists yet; it is never loaded.
skill_record s_no_skill;

template <typename T>
T* alloc_array(size_t count)
{
    return static_cast<T*>(heap_alloc(sizeof(T) * count));
}

// Makes a name record outside the name pools; combat_context_destroy frees these one by one.
name_record* new_name(const char* text)
{
    name_record* n = alloc_array<name_record>(1);
    ini_copy_utf8(n->text, name_text_bytes, text);
    return n;
}

// The master is whatever ctx->sentinel holds at this moment, so the sentinel has to be made before
// the other fixed records.
agent_record* new_fixed_record(combat_context* ctx, const char* name)
{
    agent_record* r = agent_record_init((agent_record*)heap_alloc_untracked(sizeof(agent_record)));
    snprintf(r->name, agent_name_bytes, "%s", name);
    // Fixed records never carry buffs.
    heap_free(r->skill_bits);
    // Pointer and size are cleared together so that the record does not keep naming the block just
    // freed.
    r->skill_bits = nullptr;
    r->skill_bits_size = 0;
    r->master = ctx->sentinel;
    return r;
}

// The answer text as UTF-8 without line breaks; empty when there is none.
void answer_utf8(const wchar_t* text, char* out, uint32_t size)
{
    // Terminated before anything else, so a missing text reads as empty. Line breaks are taken out
    // of the whole text before it is cut to size, so they use up none of the space.
    out[0] = 0;
    if (!text || !text[0]) return;
    char* full = ini_utf8(text);
    text_remove_char(full, '\n');
    ini_copy_utf8(out, size, full);
    heap_free(full);
}

// The record an agent-naming request was made for, when it is still bound.
agent_record* agent_of_request(combat_context* ctx, const agent_name_request* req)
{
    // The request keeps ids, not a record pointer, because the agent may be gone when the answer
    // comes. The instance id leads to the agent now using it, and the unique id shows whether that
    // is still the one asked about.
    agent_record* r = agent_find(ctx, gcall_agent_by_id(req->instance_id));
    if (r == ctx->sentinel || r->unique_id != req->unique_id) return nullptr;
    return r;
}

void name_agent(agent_record* agent, const char* text)
{
    if (!agent) return;
    ini_copy_utf8(agent->name, agent_name_bytes, text);
    agent->name_resolved = 1;
}

// Bytes that may be written for a request: size 0 counts as 128, and the result never exceeds cap.
// With cap 128, a request of 500 gives 128 and one of 64 stays 64.
uint32_t request_size(const name_request* req, uint32_t cap)
{
    uint32_t size = req->size ? req->size : 128;
    return size < cap ? size : cap;
}

void list_named_skill(combat_context* ctx, const skill_record* r)
{
    // The list stays zero-terminated; its readers stop at the first zero.
    if (!ctx->named_skills || r->grouped || !r->id) return;
    // Stops one entry short to keep the closing zero. With skill_count 100 the last index filled
    // is 98, and index 99 is left alone.
    if (ctx->named_skills_count + 1 >= ctx->skill_count) return;
    ctx->named_skills[ctx->named_skills_count++] = r->id;
}

// Two threads may both find no buffer and allocate one. The exchange lets one of them publish its
// block; the other frees its own and uses the published one. A buffer once set is not replaced
// here, so pointers to r->name taken elsewhere keep pointing at the live text.
char* skill_name_buffer(skill_record* r)
{
    if (r->name) return r->name;
    char* fresh = (char*)heap_alloc(skill_name_bytes);
    char* prior = (char*)InterlockedCompareExchangePointer((void**)&r->name, fresh, nullptr);
    if (!prior) return fresh;
    heap_free(fresh);
    return prior;
}

// A retry_ms of 0 means no failed request is on record, so asking is allowed at once. Otherwise
// name_retry_ms must have passed since the failure; strictly_after decides whether the exact
// moment already counts.
bool retry_due(uint64_t retry_ms, uint64_t now, bool strictly_after)
{
    if (!retry_ms) return true;
    return strictly_after ? now - retry_ms > name_retry_ms : now - retry_ms >= name_retry_ms;
}

// The modes A, B, C of the mode test.
void formula_modes(combat_context* ctx, const agent_record* dst, uint32_t* a, uint32_t* b,
                   uint32_t* c)
{
    *a = *b = *c = 0;
    // A flag on the destination overrides the map, and the first one found wins: with flags 6 and
    // 7 both set only a becomes 1. Without such a flag the map decides, and then more than one
    // mode can be set.
    if (dst && dst->buff_flags[6]) *a = 1;
    else if (dst && dst->buff_flags[7]) *b = 1;
    else if (dst && dst->buff_flags[8]) *c = 1;
    else {
        *a = ctx->map_is_ordinary != 0;
        *b = ctx->map_is_wvw != 0;
        *c = ctx->map_no_simulation != 0;
    }
}

// ---- links into modules that read the context ----

const agent_record* gmem_find_live(uint64_t game_agent)
{
    // Turns the sentinel into null, so the game-memory side needs no knowledge of it.
    agent_record* r = agent_find_live(&g_combat, game_agent);
    return r == g_combat.sentinel ? nullptr : r;
}

// Uses skill_record_at, so asking for a category neither loads the skill nor requests its name. An
// id past the table reads entry 0.
uint32_t gmem_skill_category(uint32_t id) { return skill_record_at(&g_combat, id)->category; }

uint32_t cblg_skill_count() { return g_combat.skill_count; }

void cblg_skill_get(uint32_t id, cblg_skill_info* out)
{
    *out = {};
    // Without this test the lookup would fall back to entry 0 and its data would be written under
    // a foreign id.
    if (id >= g_combat.skill_count) return;
    // Loads the skill if needed and may push a name request. The name and formula pointers put
    // into out belong to the record and are not copies.
    const skill_record* r = skill_record_get(&g_combat, id, nullptr);
    out->name = r->name;
    out->content = r->content;
    out->formulas = r->formulas ? r->formulas->words : nullptr;
    // The count is 0 whenever the pointer is null, so a loop over the count never reads through
    // it.
    out->formula_count = r->formulas ? r->formula_count : 0;
    out->timing_data = r->timing_data;
    out->range = r->range;
    out->special_a = r->special_a;
    out->buff_type = r->buff_type;
    out->category = r->category;
    out->stacking_kind = r->stacking_kind;
}

// With a null destination only the state of the map decides.
uint32_t cblg_mode_met(uint32_t mode) { return formula_mode_met(&g_combat, mode, nullptr); }
uint32_t cblg_base_code() { return g_combat.param_words[19]; }
uint32_t cblg_special_type(uint32_t i) { return i < 10 ? g_combat.special_buff_types[i] : 0; }
uint32_t cblg_param_word(uint32_t i) { return i < 20 ? g_combat.param_words[i] : 0; }
uint32_t cblg_kind180_count() { return g_combat.kind180_count; }
uint32_t cblg_kind289_count() { return g_combat.kind289_count; }
float cblg_kind180_duration(uint32_t id)
{
    const float* table = g_combat.kind180_durations;
    // Gives 0 both before the table exists and for ids past its end.
    return table && id < g_combat.kind180_count ? table[id] : 0.0f;
}
uint32_t cblg_map_is_wvw() { return g_combat.map_is_wvw; }
const char* cblg_name_text(const name_record* n) { return n ? n->text : ""; }

void install_links(combat_context* ctx)
{
    g_gmem_links.find_live = gmem_find_live;
    g_gmem_links.record_live = agent_is_live;
    g_gmem_links.skill_category = gmem_skill_category;
    g_gmem_links.item_kinds = ctx->item_kinds;
    g_gmem_links.stacking_kinds = ctx->stacking_kinds;
    // Passed by address, so later map changes are seen without installing the links again.
    g_gmem_links.map_is_wvw = &ctx->map_is_wvw;

    g_cblg_links.skill_count = cblg_skill_count;
    g_cblg_links.skill_get = cblg_skill_get;
    g_cblg_links.formula_mode_met = cblg_mode_met;
    g_cblg_links.formula_base_code = cblg_base_code;
    g_cblg_links.special_buff_type = cblg_special_type;
    g_cblg_links.param_word = cblg_param_word;
    g_cblg_links.kind180_count = cblg_kind180_count;
    g_cblg_links.kind289_count = cblg_kind289_count;
    g_cblg_links.kind180_duration = cblg_kind180_duration;
    g_cblg_links.map_is_wvw = cblg_map_is_wvw;
    g_cblg_links.name_text = cblg_name_text;

    g_intake_links.exclusion_code = agent_exclusion_code;
}

}  // namespace

// The pool header comes from the untracked heap; pool_destroy_free in combat_context_destroy
// releases the pool.
slot_pool* combat_pool_new(uint32_t slots_per_block, uint32_t slot_size)
{
    slot_pool* p = (slot_pool*)heap_alloc_untracked(sizeof(slot_pool));
    return pool_init(p, slots_per_block, slot_size, nullptr, nullptr);
}

void combat_context_init(combat_context* ctx)
{
    // Wipes everything, pointers included, so it must not run on a context that still owns memory.
    // It also clears the sentinel, which is why the fixed records are made afterwards.
    memset(ctx, 0, sizeof *ctx);
    ctx->next_unique_id = first_unique_id;
    // Two groups of three special buff types that buff application compares.
    static const uint32_t types[10] = {65535, 65535, 65535, 0, 65535, 65535, 65535, 0, 0, 0};
    memcpy(ctx->special_buff_types, types, sizeof types);

    ctx->present = alloc_array<uint8_t>(slot_table_size);
    ctx->slots = alloc_array<uint16_t>(slot_table_size);
    ctx->gmsg_handler_table = alloc_array<void*>(slot_table_size);
    ctx->gmsg_second_table = alloc_array<void*>(slot_table_size);
    ctx->kept_statechanges = alloc_array<uint8_t>(256);
    // Both counters start at 1, so 0 is not among the first ids handed out.
    ctx->area_delivery_seq = 1;
    ctx->local_delivery_seq = 1;

    lock_init(&ctx->slots_lock);
    lock_init(&ctx->fight_lock);

    ctx->default_name = new_name("0");
    ctx->wvw_name = new_name("");
    ctx->pve_name = new_name("");
    // These two only borrow default_name and own nothing.
    ctx->target_name = ctx->default_name;
    ctx->map_name = ctx->default_name;

    ctx->evaluators = alloc_array<formula_evaluator_fn>(evaluator_count);
    // Each evaluator slot gets a callable default, so an index below evaluator_count never leads
    // to a null function.
    for (uint32_t i = 0; i < evaluator_count; i++) ctx->evaluators[i] = skill_formula_default;
    ctx->combiners = alloc_array<formula_combiner_fn>(combiner_count);
    ctx->level_table = alloc_array<float>(level_table_size);

    for (slot_pool*& p : ctx->name_pools) p = combat_pool_new(main_cache_chunk() / sizeof(name_record), sizeof(name_record));
    ctx->profession_names = alloc_array<char>(profession_count * profession_name_bytes);
    ctx->gadget_markers = combat_pool_new(main_cache_chunk() / sizeof(gadget_marker_entry), sizeof(gadget_marker_entry));
    ctx->player_folder = (wchar_t*)heap_alloc(folder_bytes);
    ctx->guild_folder = (wchar_t*)heap_alloc(folder_bytes);

    // Pool sizes are given in slots per block, not bytes. A cache chunk of 4096 would give 4096 *
    // 8 / 96 = 341 agents per block here, and 1024 events per block for the pools using a quarter
    // of the chunk.
    uint32_t per_agent_block = main_cache_chunk() * 8 / sizeof(log_agent_entry);
    ctx->squad_log_agents = combat_pool_new(per_agent_block, sizeof(log_agent_entry));
    ctx->map_log_agents = combat_pool_new(per_agent_block, sizeof(log_agent_entry));
    ctx->fight_events = combat_pool_new(main_cache_chunk() / 4, sizeof(queued_event));
    ctx->squad_log_events = combat_pool_new(main_cache_chunk() / 4, sizeof(queued_event));
    ctx->map_log_events = combat_pool_new(main_cache_chunk() / 4, sizeof(queued_event));
    ctx->deferred_ext_events = combat_pool_new(main_cache_chunk() / 16, sizeof(queued_event));

    ctx->disconnected_cache = rlist_init((ring_list*)heap_alloc_untracked(sizeof(ring_list)),
                                         main_cache_chunk() / sizeof(disconnected_cache_entry),
                                         sizeof(disconnected_cache_entry));
    ctx->count_mark = 1;
    ctx->message_counter = 1;
    ctx->intake_counters = &g_event_intake;
    ctx->heap_counters = &heap_stats;

    agent_fields_install();
    install_links(ctx);
}

void combat_fixed_records_init(combat_context* ctx)
{
    ctx->sentinel = new_fixed_record(ctx, "0");
    // When the sentinel was created ctx->sentinel was still null, so its master is set here. It is
    // its own master, and a walk up the masters therefore meets no null at this point.
    ctx->sentinel->master = ctx->sentinel;
    ctx->self_stats = new_fixed_record(ctx, "l");
    ctx->self_stats->squad_member = 1;
    ctx->spare_record = new_fixed_record(ctx, "");
    // These start at the sentinel rather than null, so readers can use them without a null test.
    ctx->self = ctx->last_hostile_target = ctx->current_target = ctx->tagged_member = ctx->sentinel;
}

// Takes down the links first, so other modules stop reaching the context through them, and then
// frees what the links read. Other users have to be finished by then, as the two locks are deleted
// as well.
void combat_context_destroy(combat_context* ctx)
{
    agent_fields_set_source(nullptr);
    g_gmem_links = {};
    g_cblg_links = {};
    // The sentinel goes last because the other two were created with it as their master.
    for (agent_record* r : {ctx->self_stats, ctx->spare_record, ctx->sentinel})
        if (r) agent_record_free(r);
    if (ctx->disconnected_cache) {
        ring_list* list = ctx->disconnected_cache;
        // Each cached entry owns its archive, which has to be freed while the list can still be
        // walked.
        for (void* e = rlist_head(list); e; e = rlist_next(list, e))
            agent_history_free(((disconnected_cache_entry*)e)->archive);
        rlist_destroy(list);
        heap_free_untracked(list);
    }
    for (slot_pool* p : {ctx->fight_events, ctx->deferred_ext_events, ctx->squad_log_events,
                         ctx->squad_log_agents, ctx->map_log_events, ctx->map_log_agents,
                         ctx->gadget_markers})
        pool_destroy_free(p);
    for (slot_pool* p : ctx->name_pools) pool_destroy_free(p);
    // target_name and map_name are left out because they may point at default_name, which would
    // then be freed twice.
    for (void* b : {(void*)ctx->present, (void*)ctx->slots, (void*)ctx->gmsg_handler_table,
                    (void*)ctx->gmsg_second_table, (void*)ctx->kept_statechanges,
                    (void*)ctx->default_name, (void*)ctx->wvw_name, (void*)ctx->pve_name,
                    (void*)ctx->evaluators, (void*)ctx->combiners, (void*)ctx->level_table,
                    (void*)ctx->profession_names, (void*)ctx->player_folder,
                    (void*)ctx->guild_folder, (void*)ctx->kind180_durations})
        heap_free(b);
    lock_delete(&ctx->slots_lock);
    lock_delete(&ctx->fight_lock);
    // Null pointers and zero counts send later lookups into their early exits instead of into
    // freed tables.
    memset(ctx, 0, sizeof *ctx);
}

void combat_lock(combat_context* ctx)
{
    // Noted before the wait, so the order is on record even if the thread then blocks; the release
    // is noted only after the lock has been left.
    lock_order_note(lock_kind_fight, &ctx->fight_lock, 1);
    lock_enter(&ctx->fight_lock);
}
void combat_unlock(combat_context* ctx)
{
    lock_leave(&ctx->fight_lock);
    lock_order_note(lock_kind_fight, &ctx->fight_lock, 0);
}
void combat_slots_lock(combat_context* ctx)
{
    lock_order_note(lock_kind_slots, &ctx->slots_lock, 1);
    lock_enter(&ctx->slots_lock);
}
void combat_slots_unlock(combat_context* ctx)
{
    lock_leave(&ctx->slots_lock);
    lock_order_note(lock_kind_slots, &ctx->slots_lock, 0);
}

// ---- lookups ----

agent_record* agent_find(combat_context* ctx, uint64_t game_agent)
{
    // Finds the record bound to a game agent without asking whether it is still live. The instance
    // id has to be marked present and the record has to carry the same id; otherwise the sentinel
    // is returned.
    if (!game_agent || !ctx->present) return ctx->sentinel;
    // A fault reads as id 0; the record pointer read below then fails as well.
    uint16_t id = gmem_agent_instance_id(game_agent);
    if (!ctx->present[id]) return ctx->sentinel;
    agent_record* r = (agent_record*)(uintptr_t)gmem_agent_get_record(game_agent);
    uint16_t own;
    // The pointer comes out of game memory and may be stale, so its first use is a guarded read.
    // An unreadable record counts as not found.
    if (!r || !guard_read(&r->instance_id, &own) || own != id) return ctx->sentinel;
    return r;
}

agent_record* agent_find_live(combat_context* ctx, uint64_t game_agent)
{
    agent_record* r = agent_find(ctx, game_agent);
    if (r == ctx->sentinel) return r;
    // An agent object can still be readable after its instance id has passed to another agent.
    // Asking the game who holds the id now catches that.
    if (gcall_agent_by_id(r->instance_id) != game_agent || !agent_is_live(r)) return ctx->sentinel;
    return r;
}

agent_record* agent_find_live_by_character(combat_context* ctx, uint64_t character)
{
    return agent_find_live(ctx, gmem_character_agent(character));
}

agent_record* agent_find_by_object(combat_context* ctx, uint64_t object)
{
    // Unlike the character lookup above, this one may return a record that is no longer live.
    return agent_find(ctx, gmem_character_agent(object));
}

agent_record* agent_find_live_by_self(combat_context* ctx, uint64_t game_agent)
{
    return agent_find_live(ctx, gmem_agent_self(game_agent));
}

agent_record* combat_tracked_at(combat_context* ctx, uint32_t index)
{
    // slots holds instance ids, with 0 for an unused place. An agent may vanish while its id is
    // still listed, so a caller walking the indexes has to skip sentinels instead of stopping at
    // the first one.
    if (!ctx->slots || index >= ctx->slot_count || index >= slot_table_size) return ctx->sentinel;
    uint16_t id = ctx->slots[index];
    if (!id) return ctx->sentinel;
    return agent_find_live(ctx, gcall_agent_by_id(id));
}

agent_record* combat_self_agent(combat_context* ctx)
{
    // Reads self once, so the tests and the result concern the same record even if ctx->self
    // changes meanwhile.
    agent_record* s = ctx->self;
    if (s && s != ctx->sentinel && (agent_char_state(s) & 0x08)) return s;
    return ctx->sentinel;
}

agent_record* combat_target(combat_context* ctx, uint32_t hostile)
{
    return hostile ? ctx->last_hostile_target : ctx->current_target;
}

uint64_t combat_target_id(combat_context* ctx)
{
    // Gives 0 while a past fight is selected or target_id is set. Otherwise the last hostile
    // target counts, and stored_target_id steps in when that target has no id.
    if (ctx->history_selected || ctx->target_id) return 0;
    uint64_t id = ctx->last_hostile_target ? ctx->last_hostile_target->unique_id : 0;
    return id ? id : ctx->stored_target_id;
}

uint64_t combat_next_delivery_id(combat_context* ctx, uint32_t local)
{
    // Returns the value before the increment, so a fresh context gives 1, then 2. The two
    // sequences are independent, and the same number can occur in both.
    volatile int64_t* seq = local ? &ctx->local_delivery_seq : &ctx->area_delivery_seq;
    return (uint64_t)InterlockedExchangeAdd64((volatile LONG64*)seq, 1);
}

// A hit is taken out of the cache, so a second lookup for the same player does not find that entry
// again. The archive pointer goes to the caller with the copy and is not freed here. On 0, out is
// left untouched.
uint32_t disconnected_lookup(combat_context* ctx, const uint8_t player_id[16],
                             disconnected_cache_entry* out)
{
    ring_list* list = ctx->disconnected_cache;
    if (!list) return 0;
    uint64_t now = clock_now_ms();
    // Minutes to milliseconds, widened first so the product cannot overflow 32 bits: 5 gives
    // 300000.
    uint64_t keep_ms = (uint64_t)g_main.disconnected_history_time * 60000;
    uint32_t found = 0;
    rlist_lock(list);
    for (void* e = rlist_head(list); e; e = rlist_next(list, e)) {
        auto* entry = (disconnected_cache_entry*)e;
        // Entries that are too old are skipped but stay in the list. With 300000 to keep, one
        // cached at 1000 no longer counts from 301000 on.
        if (entry->cached_ms + keep_ms <= now) continue;
        if (memcmp(entry->player_id, player_id, 16) != 0) continue;
        *out = *entry;
        // Removed only after the copy, since the entry must not be read once it has left the list.
        rlist_remove(list, e);
        found = 1;
        break;
    }
    rlist_unlock(list);
    return found;
}

// ---- names and skills ----

name_record* name_record_find(combat_context* ctx, uint32_t id, slot_pool* pool)
{
    // A linear search under the pool lock. name_record_get calls it with that lock already held,
    // so the lock must allow the same thread to enter twice. A miss gives default_name, never
    // null.
    if (!id || !pool) return ctx->default_name;
    name_record* hit = nullptr;
    pool_lock(pool);
    pool_iterator it;
    for (void* s = pool_iter_first(pool, &it); s; s = pool_iter_next(pool, &it)) {
        if (((name_record*)s)->id == id) {
            hit = (name_record*)s;
            break;
        }
    }
    pool_unlock(pool);
    return hit ? hit : ctx->default_name;
}

name_record* name_record_get(combat_context* ctx, uint32_t id, uint32_t text_id, uint32_t kind,
                             slot_pool* pool)
{
    if (!id || !pool) return ctx->default_name;
    // Held across search and insert, so two threads asking for the same new id cannot both add it.
    pool_lock(pool);
    name_record* n = name_record_find(ctx, id, pool);
    if (n == ctx->default_name) {
        name_record fresh = {};
        fresh.id = id;
        // Until an answer arrives the text is the id in decimal, such as "1234".
        snprintf(fresh.text, sizeof fresh.text, "%u", id);
        n = (name_record*)pool_take(pool, &fresh);
    }
    pool_unlock(pool);
    if (n->state != NAME_IDLE) return n;
    // An empty answer sets the state back to idle with a time stamp, so the name is asked for
    // again after the wait. After name_try_limit attempts the decimal text stays.
    if (!retry_due(n->retry_ms, clock_now_ms(), true) || n->tries >= name_try_limit) return n;
    // Set before the push, so an answer that arrives at once is not overwritten by this older
    // state.
    n->state = NAME_REQUESTED;
    n->tries++;
    if (g_combat_links.namereq_push)
        g_combat_links.namereq_push(game_namereq_get(), id, kind, text_id, n);
    return n;
}

// Returns the request embedded in a larger block that also carries the agent's ids. The flag added
// to the kind tells combat_on_name_resolved that it may cast back to the larger type, so it must
// not be set on a plain request. That function also frees the block.
name_request* combat_agent_name_request(void* target, uint32_t kind, uint32_t size,
                                        const agent_record* record)
{
    auto* req = (agent_name_request*)heap_alloc(sizeof(agent_name_request));
    req->request.target = target;
    req->request.kind = (kind & 0xFF) | name_kind_agent;
    req->request.size = size;
    req->unique_id = record ? record->unique_id : 0;
    req->instance_id = record ? record->instance_id : 0;
    return &req->request;
}

void combat_on_name_resolved(void* request, const wchar_t* text)
{
    // Takes over the request and frees it at the end, whatever the answer was, so the sender must
    // not use it after this call.
    auto* req = (name_request*)request;
    if (!req) return;
    combat_context* ctx = &g_combat;
    uint32_t kind = req->kind & 0xFF;
    agent_record* agent = nullptr;
    // Only flagged requests have the ids behind them; the flag is tested before the cast so that a
    // plain request is not read past its end.
    bool names_agent = (req->kind & name_kind_agent) && kind != NAME_KIND_SKILL;
    if (names_agent) agent = agent_of_request(ctx, (const agent_name_request*)req);

    char answer[utf8_answer_bytes];
    answer_utf8(text, answer, sizeof answer);
    // A text of nothing but line breaks counts as empty too.
    bool empty = !answer[0];
    uint64_t now = clock_now_ms();

    if (kind == NAME_KIND_SKILL && req->target) {
        auto* r = (skill_record*)req->target;
        if (empty) {
            // Keeps the old text and makes the skill eligible for another request once
            // name_retry_ms has passed.
            r->name_state = NAME_IDLE;
            r->retry_ms = now;
        } else {
            ini_copy_utf8(skill_name_buffer(r), request_size(req, skill_name_bytes), answer);
            list_named_skill(ctx, r);
            r->name_state = NAME_RESOLVED;
            r->retry_ms = 0;
        }
    } else if (kind == NAME_KIND_RECORD && req->target) {
        auto* n = (name_record*)req->target;
        if (empty) {
            n->state = NAME_IDLE;
            n->retry_ms = now;
        } else {
            ini_copy_utf8(n->text, request_size(req, name_text_bytes - 1), answer);
            // The same answer also names the agent the request was made for; a null agent, meaning
            // none or no longer bound, is ignored.
            name_agent(agent, answer);
            n->state = NAME_RESOLVED;
            n->retry_ms = 0;
        }
    } else if (kind == NAME_KIND_TEXT && !empty) {
        // An agent's own name buffer is written only while that record is still bound.
        char* target = names_agent ? (agent ? agent->name : nullptr) : (char*)req->target;
        // For a plain target the size in the request is the only limit, so the sender must state
        // the true buffer size. Size 0 means that 128 bytes have to be available.
        uint32_t cap = names_agent ? agent_name_bytes : 0xFFFFFFFFu;
        if (target) ini_copy_utf8(target, request_size(req, cap), answer);
        if (agent) agent->name_resolved = 1;
    }
    heap_free(req);
}

skill_record* skill_record_at(combat_context* ctx, uint32_t skill_id)
{
    // Never returns null: without a table the shared empty record is given, and an id past the end
    // gives entry 0. Nothing is loaded here.
    if (!ctx->skills || !ctx->skill_count) return &s_no_skill;
    return &ctx->skills[skill_id < ctx->skill_count ? skill_id : 0];
}

// Loads the entry on first use, then asks for its real name if that is still open. A name passed
// in matters only to the call that does the loading; later calls ignore it.
skill_record* skill_record_get(combat_context* ctx, uint32_t skill_id, const char* name)
{
    skill_record* r = skill_record_at(ctx, skill_id);
    if (r == &s_no_skill) return r;
    // 0 not loaded, 2 being loaded by another thread, 1 loaded.
    uint8_t expected = 0;
    // One thread moves loaded from 0 to 2 and fills the record while the others wait for 1.
    // Nothing called during loading may ask for the same skill on this thread, as it would wait
    // for itself.
    if (__atomic_compare_exchange_n(&r->loaded, &expected, (uint8_t)2, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        r->content = gcall_content_get(r->id, content_kind_skill);
        char* buffer = skill_name_buffer(r);
        if (name) snprintf(buffer, skill_name_bytes, "%s", name);
        else snprintf(buffer, skill_name_bytes, "%u", r->id);
        if (!r->parsed) buffdef_parse(r);
        // The release store pairs with the acquire loads, so a thread that sees 1 also sees the
        // content, name and parsed fields.
        __atomic_store_n(&r->loaded, (uint8_t)1, __ATOMIC_RELEASE);
    } else {
        while (__atomic_load_n(&r->loaded, __ATOMIC_ACQUIRE) == 2) Sleep(0);
    }
    // Without content there is no name id to ask for, and the placeholder stays.
    if (!r->content || r->name_state != NAME_IDLE) return r;
    if (!retry_due(r->retry_ms, clock_now_ms(), false) || r->tries >= name_try_limit) return r;
    uint16_t idle = NAME_IDLE;
    // Several threads may get this far; the exchange lets just one of them count the try and send
    // the request.
    if (!__atomic_compare_exchange_n(&r->name_state, &idle, (uint16_t)NAME_REQUESTED, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return r;
    r->tries++;
    if (g_combat_links.namereq_push)
        g_combat_links.namereq_push(game_namereq_get(), r->id, NAME_KIND_SKILL,
                                    gmem_skilldef_name_id(r->content), r);
    return r;
}

// ---- views and filters ----

void combat_view_summary_fill(combat_context* ctx, view_summary* out, uint64_t unique_id)
{
    // Picks the source in order: the selected past fight, then the live fight if one is running or
    // no history exists, else ctx->history. The stats, profession, elite and subgroup fields are
    // written only when a past fight holds a player with unique_id, so the caller must preset
    // them.
    out->from_view = 0;
    out->time_override = 0;
    const fight_history_record* rec = ctx->history_selected;
    if (rec) {
        out->from_view = 1;
    } else if (!ctx->history || ctx->squad_fight_start_ms) {
        out->start_ms = ctx->squad_fight_start_ms;
        out->end_ms = ctx->squad_last_activity_ms;
        out->events = ctx->fight_events;
    } else {
        rec = ctx->history;
    }
    if (rec) {
        out->start_ms = rec->start_ms;
        out->end_ms = rec->end_ms;
        out->events = rec->events;
        // Limits the loop to the size of the players array even if the recorded count is larger.
        uint32_t n = rec->player_count < history_player_limit ? rec->player_count : history_player_limit;
        for (uint32_t i = 0; i < n; i++) {
            const stat_block* b = &rec->players[i];
            if (b->owner_id != unique_id) continue;
            // Points into the history record, so it is valid only as long as that record and must
            // not be written through.
            out->stats = const_cast<stat_block*>(b);
            out->profession = b->profession;
            out->elite = b->elite;
            out->subgroup = b->subgroup;
            break;
        }
    }
    // Applied last, so a chosen time window replaces the times of any source while the events stay
    // those of the source. An end of 0 means no window.
    if (ctx->history_view_end) {
        out->start_ms = ctx->history_view_start;
        out->end_ms = ctx->history_view_end;
        out->time_override = 1;
    }
}

uint32_t formula_mode_met(combat_context* ctx, uint32_t mode, const agent_record* destination)
{
    // Modes 1 to 4 go through formula_modes, so flags on the destination can override the map.
    // Mode 5 looks at the map level alone, and an unknown mode is never met.
    uint32_t a, b, c;
    formula_modes(ctx, destination, &a, &b, &c);
    switch (mode) {
    case 0: return 1;
    case 1:
    case 4: return a;
    case 3: return b;
    case 2: return c;
    case 5: return g_main.map_level != 0;
    default: return 0;
    }
}

// All conditions of one formula must hold: the mode in words[6], the flag mask in words[7], then
// trait and skill needs in words[8] to words[11], where 0 means no demand.
uint32_t formula_condition_met(combat_context* ctx, const agent_record* source,
                               const agent_record* destination, const uint32_t* words)
{
    const agent_record* src = source ? source : ctx->sentinel;
    const agent_record* dst = destination ? destination : ctx->sentinel;
    if (!formula_mode_met(ctx, words[6], destination)) return 0;
    uint32_t mask = words[7];
    bool dst_player = dst && dst->kind == agent_kind_player;
    // The mask has to name the destination's kind, 0x08 for players and 0x10 for everything else,
    // so a mask of 0 never passes. Mask 0x0A accepts a player, but bit 0x02 then also demands buff
    // flag 9.
    if (!(mask & (dst_player ? 0x08u : 0x10u))) return 0;
    if ((mask & 0x02) && !(dst && dst->buff_flags[9])) return 0;
    if ((mask & 0x04) && !(dst && dst->buff_flags[10])) return 0;
    if (words[8] && !(src && src->kind == agent_kind_player && agent_traitset_test(src, words[8]))) return 0;
    if (words[9] && !(dst_player && agent_traitset_test(dst, words[9]))) return 0;
    if (words[10] && !(src && agent_skillset_test(src, words[10]))) return 0;
    if (words[11] && !(dst && agent_skillset_test(dst, words[11]))) return 0;
    return 1;
}

uint32_t formula_mode_mask_met(combat_context* ctx, uint32_t mask)
{
    // Bit n stands for mode n of formula_mode_met, but destination flags play no part and one
    // matching bit is enough. Mask 0x0A is met on an ordinary map through 0x02 and on a WvW map
    // through 0x08. An empty mask sets no restriction.
    if (!mask || (mask & 0x01)) return 1;
    if ((mask & 0x02) && ctx->map_is_ordinary) return 1;
    if ((mask & 0x08) && ctx->map_is_wvw) return 1;
    return (mask & 0x04) && ctx->map_no_simulation ? 1 : 0;
}
