/*
 * Keeps the record of a game agent from its binding to its delayed free, along with its combat
 * state, events, archived fights and history view. agent_bind links record and game agent;
 * agent_remove undoes the link, hands data to caches and logs and posts a release event, and
 * agent_free_later arms the timer that frees the memory. Entering combat installs a new events
 * pool, and leaving it can move that pool into the archive, from which views and summaries are
 * filled. Events are appended from another thread, so append and swap meet on the pool's own lock.
 * Where both are held, combat_lock is taken before a record's lock.
 */
#include "combat/agent.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "base/guard.h"
#include "base/heap.h"
#include "base/ini.h"
#include "base/pool.h"
#include "base/ring.h"
#include "base/sys.h"
#include "base/text.h"
#include "combat/cblg.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/event_post.h"
#include "combat/fight.h"
#include "combat/visitors.h"
#include "game/gcall.h"
#include "game/gmem.h"
#include "host/clock.h"
#include "host/main_state.h"

uint32_t agent_free_delay_ms = 10000;

namespace {

constexpr uint32_t snapshot_block_slots = 128;
constexpr uint32_t cooldown_block_slots = 16;

// Copies the fields out of the record, so that the field readers don't depend on its layout.
// Without a presence table the agent counts as absent.
bool agent_side_of(const agent_record* r, agent_side* out)
{
    out->game_agent = r->game_agent;
    out->master = r->master;
    out->kind = r->kind;
    out->instance_id = r->instance_id;
    out->profession = r->profession;
    out->species = r->species;
    const uint8_t* present = g_combat.present;
    out->present = present ? present[r->instance_id] : 0;
    return true;
}

// The events pool a record gets at combat entry: squad members keep far more.
slot_pool* fight_events_pool(const agent_record* r)
{
    // With a chunk of 16384 bytes, a squad member's pool gets blocks of 262144 bytes and any other
    // agent's 65536, divided into whole events.
    uint32_t bytes = main_cache_chunk() * (r->squad_member ? 16 : 4);
    return combat_pool_new(bytes / sizeof(queued_event), sizeof(queued_event));
}

void destroy_later(slot_pool* pool)
{
    if (pool) pool_destroy_later(pool);
}

// Id 13 is bit 5 of byte 1. A missing set or an id at or past its size reads as 0, so callers need
// no range check.
uint32_t bit_test(const uint8_t* bits, uint32_t size, uint32_t id)
{
    if (!bits || id >= size) return 0;
    return (__atomic_load_n(&bits[id >> 3], __ATOMIC_RELAXED) >> (id & 7)) & 1;
}

// The byte is changed atomically because eight ids share it: with a plain read and write, two
// threads setting neighbouring ids could lose one of them. An id out of range is ignored.
void bit_set(uint8_t* bits, uint32_t size, uint32_t id, uint32_t on)
{
    if (!bits || id >= size) return;
    uint8_t bit = (uint8_t)(1u << (id & 7));
    if (on) __atomic_fetch_or(&bits[id >> 3], bit, __ATOMIC_RELAXED);
    else __atomic_fetch_and(&bits[id >> 3], (uint8_t)~bit, __ATOMIC_RELAXED);
}

// A record made before the skill table existed has a set of no ids: it grows to the
// table once, the first time the set is used after the table was built. Readers on
// other threads load the size before the pointer and the grower stores them the
// other way round, so a size never outruns its array; the old array stays until
// the record is freed.
uint8_t* skill_bits_of(agent_record* r, uint32_t* size)
{
    uint32_t have = __atomic_load_n(&r->skill_bits_size, __ATOMIC_ACQUIRE);
    uint8_t* bits = __atomic_load_n(&r->skill_bits, __ATOMIC_ACQUIRE);
    uint32_t want = combat_ctx()->skill_count;
    // Growth waits until the skill table itself exists, not just its count.
    if (bits && have < want && combat_ctx()->skills) {
        // One byte more than want / 8 covers a remainder: 1001 ids need 126 bytes, where the
        // division alone gives 125.
        auto* grown = (uint8_t*)heap_alloc(want / 8 + 1);
        for (uint32_t i = 0; i < have / 8 + 1; i++) grown[i] = __atomic_load_n(&bits[i], __ATOMIC_RELAXED);
        // Two threads may grow the set at once, and the exchange lets only one win. On failure
        // bits receives the winner's array, which must not be freed here.
        if (__atomic_compare_exchange_n(&r->skill_bits, &bits, grown, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            __atomic_store_n(&r->skill_bits_size, want, __ATOMIC_RELEASE);
            uint8_t* older = __atomic_exchange_n(&r->skill_bits_retired, bits, __ATOMIC_ACQ_REL);
            heap_free(older);
            bits = grown;
            have = want;
        } else {
            heap_free(grown);   // another thread grew it
            // The winner stores the pointer before the size, so this may still be the old size.
            // That merely keeps the higher ids out of range for this call.
            have = __atomic_load_n(&r->skill_bits_size, __ATOMIC_ACQUIRE);
            bits = __atomic_load_n(&r->skill_bits, __ATOMIC_ACQUIRE);
        }
    }
    *size = have;
    return bits;
}

void local_time_text(uint64_t seconds, char* out, size_t size)
{
    // Needs room for nine bytes, terminator included. When the conversion fails or the buffer is
    // too small, the text becomes empty instead of undefined.
    __time64_t t = (__time64_t)seconds;
    struct tm tm;
    if (_localtime64_s(&tm, &t) != 0 || !strftime(out, size, "%H:%M:%S", &tm)) out[0] = 0;
}

// The name the game shows for a player character; false when unreadable or empty.
bool read_player_name(agent_record* r)
{
    // Goes from the game character to its player and on to the wide name there. The name is stored
    // only after every step has worked, so a failure leaves the old one in place.
    uint64_t player = gcall_character_player(agent_game_character(r));
    wchar_t wide[128];
    if (!gmem_copy_wide(gmem_field_u64_68(player), wide, 128)) return false;
    // 127 UTF-16 units take at most 381 bytes in UTF-8, so 512 hold any name that fits the wide
    // buffer.
    char utf8[512];
    if (!WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8, sizeof utf8, nullptr, nullptr) || !utf8[0])
        return false;
    ini_copy_utf8(r->name, agent_name_bytes, utf8);
    // Tells agent_combat_enter that the name needs no second reading.
    r->name_from_game = 1;
    return true;
}

uint32_t entry_count(const agent_fight_entry* e)
{
    uint32_t n = 0;
    for (; e; e = e->next) n++;
    return n;
}

// Unlinks and frees the oldest archived fight.
void drop_oldest(agent_record* r)
{
    // New fights are put at the head, so the oldest is the last entry. Holding a link rather than
    // an entry lets a list of one work the same way: the head itself becomes null.
    agent_fight_entry** link = &r->archive;
    if (!*link) return;
    while ((*link)->next) link = &(*link)->next;
    agent_fight_entry* oldest = *link;
    *link = nullptr;
    oldest->next = nullptr;
    agent_history_free(oldest);
}

// The record's view copy, its previous event copies handed to the deferred destroy.
agent_fight_entry* fresh_view_store(agent_record* r)
{
    // The store is allocated once per record and reused. Its events pointer is tested straight
    // after the allocation, which relies on heap_alloc returning zeroed memory.
    if (!r->view_store) r->view_store = (agent_fight_entry*)heap_alloc(sizeof(agent_fight_entry));
    destroy_later(r->view_store->events);
    r->view_store->events = nullptr;
    return r->view_store;
}

// The master ids count as well, so what an agent's followers do or suffer belongs to that agent's
// view.
bool involves(const queued_event* e, uint64_t id)
{
    return e->ev.src_id == id || e->ev.dst_id == id || e->src_master_id == id || e->dst_master_id == id;
}

// guard_call passes a single pointer, so the visitor and its three arguments travel in this
// bundle. It lives on the caller's stack for the length of one call.
struct visit_call {
    agent_buff_visitor visitor;
    agent_record* record;
    uint64_t buff;
    void* argument;
};

void visit_thunk(void* arg)
{
    auto* c = (visit_call*)arg;
    c->visitor(c->record, c->buff, c->argument);
}

// No other record bound to the instance id holds the presence byte.
bool instance_held_by_other(const agent_record* r)
{
    // True when the id now leads to a different game agent whose own record carries the same id.
    // agent_remove then leaves the presence byte set, because it speaks for the newcomer. The
    // other record is read under guard, since its address comes out of game memory.
    uint64_t ga = gcall_agent_by_id(r->instance_id);
    if (!ga || ga == r->game_agent) return false;
    auto* other = (const agent_record*)(uintptr_t)gmem_agent_get_record(ga);
    uint16_t id;
    return other && other != r && guard_read(&other->instance_id, &id) && id == r->instance_id;
}

void start_map_log_writer(combat_context* c, agent_record* self)
{
    uint32_t per_block = main_cache_chunk() * 8 / sizeof(log_agent_entry);
    // The writer gets a private list of agents: first the entries already collected in
    // map_log_agents, to which agent_remove adds those that leave, then the agents still tracked.
    slot_pool* agents = combat_pool_new(per_block, sizeof(log_agent_entry));
    pool_copy_all(c->map_log_agents, agents);
    for (uint32_t i = 0; i < c->slot_count; i++) {
        agent_record* a = combat_tracked_at(c, i);
        if (a == c->sentinel) continue;
        // Only one record is locked at a time, and only while its entry is written.
        agent_lock(a);
        log_add_agent(c, a, agents, c->map_log_events, 1);
        agent_unlock(a);
    }
    auto* job = (log_writer_context*)heap_alloc(sizeof(log_writer_context));
    job->time = (int64_t)time(nullptr);
    // The event pool changes hands here. The context gets a new one at once, so events that follow
    // never land in the pool the writer is reading.
    job->events = c->map_log_events;
    c->map_log_events = combat_pool_new(main_cache_chunk() / 4, sizeof(queued_event));
    job->agents = agents;
    job->species = 2;
    job->target_name = self->name_record;
    job->player_folder = (wchar_t*)heap_alloc(folder_bytes);
    job->guild_folder = (wchar_t*)heap_alloc(folder_bytes);
    job->path = (wchar_t*)heap_alloc(520);
    job->game_context = gcall_game_context();
    // Zero means no map log is running; agent_remove tests it before it adds an agent to the log.
    c->map_log_start = 0;
    if (c->map_name != c->default_name)
        name_record_get(c, c->map_name->id, c->map_name->id, NAME_KIND_RECORD,
                        c->name_pools[NAME_POOL_MAP]);
    HANDLE thread = CreateThread(nullptr, 0, cblg_writer_thread, job, 0, nullptr);
    // A started thread owns the job and everything it points to. Nobody waits for it, so closing
    // the handle only drops our reference.
    if (thread) {
        CloseHandle(thread);
        return;
    }
    // No thread started, so ownership never passed on and the job is taken apart here, with the
    // pools going to the deferred destroy.
    destroy_later(job->events);
    destroy_later(job->agents);
    heap_free(job->player_folder);
    heap_free(job->guild_folder);
    heap_free(job->path);
    heap_free(job);
}

// The self agent left: end the fight, hand over the map log, reset the self state.
// Runs inside combat_lock without the record's lock.
void remove_self(combat_context* c, agent_record* self)
{
    combat_end(c);
    if (c->map_log_start) start_map_log_writer(c, self);
    clock_tick_sample(&g_main, 0);
    g_main.map_level = 0;
    // The sentinel takes the place of null, and agent_is_self excludes it, so from here on no
    // record counts as self.
    c->self = c->sentinel;
    c->stored_target_id = 0;
    c->map_content = 0;
    c->map_is_wvw = c->map_is_ordinary = c->map_no_simulation = c->map_is_instanced = 0;
    c->map_missing = 0;
    // self_stats is a separate record that outlives the self agent. Only its identity is cleared,
    // under its own lock, and its sums stay.
    agent_record* l = c->self_stats;
    if (!l) return;
    agent_lock(l);
    l->instance_id = 0;
    l->game_agent = 0;
    l->profession = 0;
    l->squad_member = 1;
    agent_unlock(l);
}

void replace_pointer(agent_record** slot, const agent_record* gone, agent_record* sentinel)
{
    if (*slot == gone) *slot = sentinel;
}

}  // namespace

void agent_fields_install() { agent_fields_set_source(agent_side_of); }

// ---- life cycle ----

agent_record* agent_record_init(agent_record* r)
{
    combat_context* c = combat_ctx();
    // Must come before lock_init and the allocations, whose results it would wipe out.
    memset(r, 0, sizeof *r);
    lock_init(&r->lock);
    r->name = (char*)heap_alloc(agent_name_bytes);
    r->account = (char*)heap_alloc(agent_name_bytes);
    // This value, not null, means that no timer exists; agent_record_free tests for it.
    r->free_timer = INVALID_HANDLE_VALUE;

    r->events = combat_pool_new(main_cache_chunk() / sizeof(queued_event), sizeof(queued_event));
    r->pending_buff_events = combat_pool_new(main_cache_chunk() / sizeof(queued_event), sizeof(queued_event));
    r->cooldowns = combat_pool_new(cooldown_block_slots, sizeof(cooldown_entry));

    r->base_attributes = (float*)heap_alloc(agent_attribute_count * sizeof(float));
    r->attributes = (float*)heap_alloc(agent_attribute_count * sizeof(float));
    r->modifiers = (float*)heap_alloc(agent_attribute_count * sizeof(float));
    // Records made before the skill table exists get a set of no ids (it grows later).
    r->skill_bits_size = c->skill_count;
    r->skill_bits = (uint8_t*)heap_alloc(c->skill_count / 8 + 1);

    // References start at the sentinel and the default name instead of null, and agent_remove puts
    // master back to the sentinel.
    r->master = c->sentinel;
    r->name_record = c->default_name;
    // stats_ptr, and scratch_ptr below, point into the record itself, so a record can't be moved
    // or copied bytewise without setting them again.
    r->stats_ptr = &r->stats;
    r->stats.build_id = 1;
    r->scratch_ptr = &r->self_scratch;
    r->combat_enter_ms = r->last_activity_ms = clock_now_ms();
    // 24 ticks ahead, which is 960 ms at the 40 ms per tick that agent_ms_to_next_tick uses.
    r->next_sim_tick = clock_game_tick(&g_main) + 24;
    // The record's own memory is untracked, so it is counted by hand here and uncounted in
    // agent_record_free; the two must stay paired.
    heap_count_block(r);
    return r;
}

void agent_record_free(agent_record* r)
{
    if (!r) return;
    // Usually runs inside this very timer's callback: never wait for it.
    if (r->free_timer != INVALID_HANDLE_VALUE) DeleteTimerQueueTimer(nullptr, r->free_timer, nullptr);
    r->free_timer = INVALID_HANDLE_VALUE;
    lock_delete(&r->lock);
    heap_free(r->name);
    heap_free(r->account);
    agent_history_free(r->archive);
    // Pools go to the deferred destroy rather than being freed at once, as another thread may have
    // loaded the pointer just before.
    destroy_later(r->events);
    destroy_later(r->pending_buff_events);
    destroy_later(r->cooldowns);
    if (r->view_store) {
        destroy_later(r->view_store->events);
        heap_free(r->view_store);
    }
    heap_free(r->base_attributes);
    heap_free(r->attributes);
    heap_free(r->modifiers);
    heap_free(r->trait_bits);
    heap_free(r->skill_bits);
    heap_free(r->skill_bits_retired);
    heap_uncount_block(r);
    heap_free_untracked(r);
}

void CALLBACK agent_deferred_free_timer(void* record, BOOLEAN)
{
    auto* r = (agent_record*)record;
    // The remover may still be storing the timer handle under the lock.
    agent_lock(r);
    // Released at once, because agent_record_free deletes this lock and it must not be held then.
    agent_unlock(r);
    agent_record_free(r);
}

void agent_bind(agent_record* r, uint16_t instance_id)
{
    combat_context* c = combat_ctx();
    r->instance_id = instance_id;
    r->game_agent = gcall_agent_by_id(instance_id);
    // The add returns the previous value, so each binding gets a number of its own even when
    // threads race. Instance ids can come back for another agent; these don't.
    r->unique_id = (uint64_t)InterlockedExchangeAdd64((volatile LONG64*)&c->next_unique_id, 1);
    // A provisional name such as ag17, used until a better one is read.
    snprintf(r->name, agent_name_bytes, "ag%u", instance_id);
    // Link first, presence second: a reader that sees the byte finds the link.
    gmem_agent_set_record(r->game_agent, (uint64_t)(uintptr_t)r);
    c->present[instance_id] = 1;
    // The added record carries the maximum health of all but players: the kind
    // decides, and the game fields read only once the agent is present.
    r->kind = agent_read_kind(r);
    event_post_agent_added(c, r);
    // Takes the first free slot, where 0 means free. slot_count is a high-water mark: with slots 0
    // and 2 in use, the record gets slot 1 and the count stays 3. When the table is full,
    // in_slot_table stays 0 and the loops over the slots don't meet the record.
    for (uint32_t i = 0; i < slot_table_size - 1; i++) {
        if (c->slots[i]) continue;
        c->slots[i] = instance_id;
        r->slot = (uint16_t)i;
        r->in_slot_table = 1;
        if (c->slot_count < i + 1) c->slot_count = i + 1;
        break;
    }
    agent_reset_tracked(r);
}

void agent_remove(agent_record* r)
{
    combat_context* c = combat_ctx();
    // These three belong to the context for good and are never taken apart here.
    if (!r || r == c->sentinel || r == c->self_stats || r == c->spare_record) return;
    combat_lock(c);
    agent_lock(r);
    // A second removal of the same record ends here, before anything is archived or posted twice.
    if (r->removed) {
        agent_unlock(r);
        combat_unlock(c);
        return;
    }
    r->removed = 1;
    // Asked now, because remove_self replaces c->self and the answer would then be false.
    bool self = agent_is_self(r);
    if (r->squad_member) {
        // Forced and done first, so the fight in progress is already in the archive that goes into
        // the cache.
        agent_archive_fight(r, 1);
        disconnected_cache_entry entry = {};
        entry.cached_ms = clock_now_ms();
        memcpy(entry.player_id, r->player_id, sizeof entry.player_id);
        entry.unique_id = r->unique_id;
        entry.archive = r->archive;
        entry.stats = r->stats;
        entry.detail_panel = r->detail_panel;
        // The archive now belongs to the cache entry. Without this line agent_record_free would
        // free the same list again. When there is no cache, the list is freed just below.
        r->archive = nullptr;
        if (c->disconnected_cache) rlist_push_front(c->disconnected_cache, &entry);
        else agent_history_free(entry.archive);
        if (g_main.ext_want_combat && g_combat_links.ext_agent_removed)
            g_combat_links.ext_agent_removed(r, self);
    }
    // Both logs take the agent while the record still has its name, master and sums.
    if (c->squad_fight_start_ms) log_add_agent(c, r, c->squad_log_agents, c->squad_log_events, 0);
    if (c->map_log_start) log_add_agent(c, r, c->map_log_agents, c->map_log_events, 1);
    event_post_agent_removed(c, r);
    agent_unlock(r);

    // The fight end and the map-log hand-over lock other records one at a time.
    if (self) remove_self(c, r);

    agent_lock(r);
    // Context pointers to this record fall back to the sentinel before the record goes on its way
    // to being freed.
    replace_pointer(&c->tagged_member, r, c->sentinel);
    replace_pointer(&c->last_hostile_target, r, c->sentinel);
    replace_pointer(&c->current_target, r, c->sentinel);
    if (r->detail_panel && g_combat_links.detail_detach) g_combat_links.detail_detach(r->detail_panel, c->sentinel);
    r->master = c->sentinel;
    if (!instance_held_by_other(r)) c->present[r->instance_id] = 0;
    // The slot is cleared only if it still holds this id, so a slot that has passed to another
    // agent is left alone.
    if (r->in_slot_table && c->slots[r->slot] == r->instance_id) c->slots[r->slot] = 0;
    r->in_slot_table = 0;
    // A later lookup through the departing game agent misses at once.
    if (gmem_agent_get_record(r->game_agent) == (uint64_t)(uintptr_t)r) gmem_agent_set_record(r->game_agent, 0);
    agent_unlock(r);
    combat_unlock(c);
    // Behind the removal's own event and all before it: the free's delay starts when
    // the event thread is done with every event that names the record.
    event_post_record_release(r);
}

void agent_free_later(agent_record* r)
{
    // The lock is held until the handle is stored. The callback takes the same lock first, so even
    // a very short delay can't free the record while this function still writes to it.
    agent_lock(r);
    HANDLE timer;
    if (CreateTimerQueueTimer(&timer, nullptr, agent_deferred_free_timer, r, agent_free_delay_ms, 0,
                              WT_EXECUTEONLYONCE))
        r->free_timer = timer;
    agent_unlock(r);
}

uint32_t agent_lock(agent_record* r)
{
    // Noted before waiting, so an attempt in the wrong order is recorded even if lock_enter then
    // blocks. agent_unlock reverses the two steps.
    lock_order_note(lock_kind_agent, r, 1);
    lock_enter(&r->lock);
    return 1;
}

void agent_unlock(agent_record* r)
{
    lock_leave(&r->lock);
    lock_order_note(lock_kind_agent, r, 0);
}

// ---- the events pool ----

// The event thread appends while a game thread may swap the pool: both go through
// the current pool's lock, and the appender looks again once it holds it, so nothing
// lands in a pool that was just handed to an archive or to the deferred destroy.
slot_pool* agent_events_swap(agent_record* r, slot_pool* fresh)
{
    // The returned pool belongs to the caller, or is null when there was none: agent_combat_enter
    // destroys it later, agent_archive_fight keeps it in the new entry.
    slot_pool* old = __atomic_load_n(&r->events, __ATOMIC_ACQUIRE);
    if (old) pool_lock(old);
    __atomic_store_n(&r->events, fresh, __ATOMIC_RELEASE);
    if (old) pool_unlock(old);
    return old;
}

void agent_events_append(agent_record* r, const queued_event* q)
{
    // The pool may be swapped between the load and the lock. The second load notices that, and the
    // loop starts over with the new pool. For the lock on the old one to work, replaced pools must
    // outlive the swap, hence the deferred destroy.
    for (;;) {
        slot_pool* pool = __atomic_load_n(&r->events, __ATOMIC_ACQUIRE);
        if (!pool) return;
        pool_lock(pool);
        if (pool == __atomic_load_n(&r->events, __ATOMIC_ACQUIRE)) {
            pool_take(pool, q);
            pool_unlock(pool);
            return;
        }
        pool_unlock(pool);
    }
}

// ---- bit sets ----

uint32_t agent_skillset_test(const agent_record* r, uint32_t id)
{
    if (!r) return 0;
    uint32_t size;
    // Even a test can grow the set, so the const is cast away here.
    uint8_t* bits = skill_bits_of(const_cast<agent_record*>(r), &size);
    return bit_test(bits, size, id);
}

void agent_skillset_set(agent_record* r, uint32_t id, uint32_t on)
{
    if (!r) return;
    uint32_t size;
    uint8_t* bits = skill_bits_of(r, &size);
    bit_set(bits, size, id, on);
}

uint32_t agent_traitset_test(const agent_record* r, uint32_t id)
{
    // Unlike the skill set, this one never grows: before agent_traitset_create, or for an id past
    // the size fixed there, it reads as 0 and agent_traitset_set does nothing.
    return r ? bit_test(r->trait_bits, r->trait_bits_size, id) : 0;
}

void agent_traitset_set(agent_record* r, uint32_t id, uint32_t on)
{
    if (r) bit_set(r->trait_bits, r->trait_bits_size, id, on);
}

void agent_traitset_create(agent_record* r)
{
    if (r->trait_bits) return;
    uint32_t count = combat_ctx()->trait_count;
    r->trait_bits = (uint8_t*)heap_alloc(count / 8 + 1);
    r->trait_bits_size = count;
}

// ---- combat state ----

void agent_combat_enter(agent_record* r)
{
    combat_context* c = combat_ctx();
    // The caller holds the record's lock. When the agent already counts as in combat, the call
    // returns here, and the running fight keeps its times, sums and events.
    if (agent_game_in_combat(r)) return;
    uint64_t now = clock_now_ms();
    r->combat_enter_ms = r->last_activity_ms = now;
    r->combat_enter_time = (uint64_t)time(nullptr);
    // Events gathered since the last fight are dropped, not archived; archiving happens on exit.
    destroy_later(agent_events_swap(r, fight_events_pool(r)));
    r->stats.profession = r->profession;
    r->stats.elite = r->elite;
    r->stats.subgroup = r->subgroup;
    r->in_combat = 1;
    memset(r->stats.current, 0, sizeof r->stats.current);
    // The self_stats record only mirrors the self agent, so it gets its times and sums reset but
    // posts no event and walks no buffs.
    if (r == c->self_stats) return;

    post_enter_combat(c, r);
    agent_buff_iterate(r, buffvisit_initial, (void*)(uintptr_t)1);
    r->build_dirty = 1;
    if (!r->squad_member) return;
    uint32_t sub = agent_squad_subgroup(r, gcall_squad());
    // Subgroup 0 is stored as 1.
    r->subgroup = (uint16_t)(sub ? sub : 1);
    if (!r->name_from_game) read_player_name(r);
    // The first squad member to enter starts the squad's fight, and only while the self agent is
    // live.
    if (!c->squad_fight_start_ms && agent_is_live(c->self)) combat_start(c);
}

uint32_t agent_combat_exit(agent_record* r)
{
    combat_context* c = combat_ctx();
    if (!agent_game_in_combat(r)) return 0;
    r->in_combat = 0;
    r->combat_exit_ms = clock_now_ms();
    // self_stats is archived without an exit event, matching its silent entry. The result is 0
    // when the agent was not in combat, otherwise 1, or 2 when a fight was archived.
    if (r == c->self_stats) return agent_archive_fight(r, 1);
    post_exit_combat(c, r);
    return r->squad_member ? agent_archive_fight(r, 1) : 1;
}

void agent_combat_state(agent_record* r, uint32_t entering)
{
    combat_context* c = combat_ctx();
    if (!r || r == c->sentinel) return;
    combat_lock(c);
    agent_lock(r);
    if (entering) agent_combat_enter(r);
    else agent_combat_exit(r);
    // Decided under the record's lock, which is then released before self_stats is locked, so two
    // record locks are never held together here. combat_lock stays held across both, which keeps
    // the pair in step.
    bool self = combat_self_agent(c) == r;
    agent_unlock(r);
    agent_record* l = c->self_stats;
    if (self && l) {
        agent_lock(l);
        if (entering) agent_combat_enter(l);
        else agent_combat_exit(l);
        agent_unlock(l);
    }
    combat_unlock(c);
}

// ---- archive and views ----

uint32_t agent_archive_fight(agent_record* r, uint32_t force)
{
    combat_context* c = combat_ctx();
    uint64_t now = clock_now_ms();
    // The result is 0 when it is too early to archive, 1 when there is nothing to keep and 2 when
    // an entry was made. force skips only this age test; the conditions below still apply.
    if (!force && now - r->combat_enter_ms < archive_min_activity_ms) return 0;
    bool self = agent_is_self(r) || r == c->self_stats;
    if (!r->squad_member || r->last_activity_ms - r->combat_enter_ms < archive_min_activity_ms ||
        (g_main.historyselfonly2 && !self) || !r->fight_hit_squad)
        return 1;
    auto* e = (agent_fight_entry*)heap_alloc(sizeof(agent_fight_entry));
    // New entries go to the head. drop_oldest relies on that order, and so does
    // agent_summary_fill, which takes the head as the latest fight.
    e->next = r->archive;
    // The swap hands the whole pool to the entry without copying and leaves the record an empty
    // one.
    e->events = agent_events_swap(r, fight_events_pool(r));
    e->start_ms = r->combat_enter_ms;
    e->end_ms = r->last_activity_ms;
    e->profession = r->profession;
    e->elite = r->elite;
    e->subgroup = r->subgroup;
    e->stats = r->stats;
    local_time_text(r->combat_enter_time, e->start_text, sizeof e->start_text);
    fmt_duration((double)(e->end_ms - e->start_ms) / 1000.0, e->duration_text, sizeof e->duration_text,
                 0, 0, 1);
    const name_record* target = c->target_name;
    if (target && target != c->default_name) snprintf(e->target_name, sizeof e->target_name, "%s", target->text);
    r->archive = e;
    r->archive_ms = now;
    // Until the flag is set again, another call returns 1, so an exit followed by a removal
    // doesn't archive the same fight twice.
    r->fight_hit_squad = 0;
    return 2;
}

void agent_history_free(agent_fight_entry* e)
{
    while (e) {
        // Read before the entry is freed. The whole chain from e onwards goes, and a null list is
        // fine.
        agent_fight_entry* next = e->next;
        destroy_later(e->events);
        heap_free(e);
        e = next;
    }
}

void agent_archive_trim(agent_record* r)
{
    if (g_main.history_length_individual < 2) g_main.history_length_individual = 2;
    // At most one entry goes per call for length, so a limit lowered by several takes as many
    // calls to reach.
    if (entry_count(r->archive) > g_main.history_length_individual) drop_oldest(r);
    uint64_t now = clock_now_ms();
    if (now - r->archive_trim_ms < archive_memory_trim_ms) return;
    // The shift turns bytes into whole MiB: 314572800 bytes are 300. The test for two entries
    // keeps the latest fight however tight memory is, and archive_trim_ms spaces these drops out.
    if ((heap_stats.bytes >> 20) > g_main.target_mb_usage && entry_count(r->archive) >= 2) {
        drop_oldest(r);
        r->archive_trim_ms = now;
    }
}

void agent_history_view_load(agent_record* r, const agent_fight_entry* entry)
{
    if (!entry) return;
    agent_fight_entry* v = fresh_view_store(r);
    *v = *entry;
    // The struct copy above also copied the archive's pool pointer. The view needs a pool of its
    // own in its place, or the next fresh_view_store would destroy the archive's events; it also
    // lets the view outlive a trimmed entry.
    v->events = combat_pool_new(main_cache_chunk() / 8, sizeof(queued_event));
    if (entry->events) {
        pool_lock(entry->events);
        pool_copy_all(entry->events, v->events);
        pool_unlock(entry->events);
    }
    // Cuts the copy off from the archive chain, which may change while the view is shown.
    v->next = nullptr;
    v->source = entry;
    r->view_start_override = r->view_end_override = 0;
    r->view = v;
}

void agent_history_view_from_record(agent_record* r, const fight_history_record* h)
{
    if (!h) return;
    combat_context* c = combat_ctx();
    agent_fight_entry* v = fresh_view_store(r);
    memset(v, 0, sizeof *v);
    v->events = combat_pool_new(main_cache_chunk() / 4, sizeof(queued_event));
    v->source = h;
    v->start_ms = h->start_ms;
    v->end_ms = h->end_ms;
    uint64_t id = r->unique_id;
    if (h->events) {
        pool_lock(h->events);
        pool_iterator it;
        for (void* s = pool_iter_first(h->events, &it); s; s = pool_iter_next(h->events, &it)) {
            auto* e = (const queued_event*)s;
            // Keeps events in which this agent or one of its followers takes part and whose state
            // change is on the kept list. Without that list nothing is copied.
            if (!involves(e, id) || !c->kept_statechanges || !c->kept_statechanges[e->ev.statechange]) continue;
            // The direction is worked out on the copy, relative to this agent, so the shared
            // history record stays unchanged for other views.
            auto* copy = (queued_event*)pool_take(v->events, e);
            if (g_combat_links.event_classify_direction) g_combat_links.event_classify_direction(copy, id);
        }
        pool_unlock(h->events);
    }
    // The record's present values serve as defaults; the player's line in the history, when there
    // is one, replaces them below.
    v->profession = r->profession;
    v->elite = r->elite;
    v->subgroup = r->subgroup;
    // Bounds the loop by the array even if the stored count is larger.
    uint32_t n = h->player_count < history_player_limit ? h->player_count : history_player_limit;
    for (uint32_t i = 0; i < n; i++) {
        if (h->players[i].owner_id != id) continue;
        v->stats = h->players[i];
        v->profession = h->players[i].profession;
        v->elite = h->players[i].elite;
        v->subgroup = h->players[i].subgroup;
        break;
    }
    memcpy(v->duration_text, h->duration_text, sizeof v->duration_text);
    memcpy(v->target_name, h->target_text, sizeof v->target_name);
    memcpy(v->start_text, h->start_text, sizeof v->start_text);
    // memcpy copies the full width whether or not a terminator is in it, so the last byte of each
    // text is set here.
    v->duration_text[sizeof v->duration_text - 1] = 0;
    v->target_name[sizeof v->target_name - 1] = 0;
    v->start_text[sizeof v->start_text - 1] = 0;
    r->view_start_override = r->view_end_override = 0;
    r->view = v;
}

void agent_summary_fill(agent_record* r, view_summary* out, uint32_t use_history)
{
    out->from_view = 0;
    out->time_override = 0;
    const agent_fight_entry* from = nullptr;
    // An open view comes first. Next, outside combat and without use_history, comes the latest
    // archived fight, and otherwise the live record.
    if (r->view) {
        from = r->view;
        out->from_view = 1;
    } else if (!use_history && !r->in_combat && r->archive) {
        from = r->archive;
    }
    if (from) {
        out->start_ms = from->start_ms;
        out->end_ms = from->end_ms;
        out->profession = from->profession;
        out->elite = from->elite;
        out->subgroup = from->subgroup;
        // events and stats are borrowed from the source, not copied, so the summary is valid only
        // as long as the entry or the record behind it.
        out->events = from->events;
        out->stats = const_cast<stat_block*>(&from->stats);
    } else {
        out->start_ms = r->combat_enter_ms;
        out->end_ms = r->last_activity_ms;
        out->profession = r->profession;
        out->elite = r->elite;
        out->subgroup = r->subgroup;
        out->events = r->events;
        out->stats = &r->stats;
    }
    // Both ends must be set; a single one is ignored.
    if (r->view_start_override && r->view_end_override) {
        out->start_ms = r->view_start_override;
        out->end_ms = r->view_end_override;
    }
    if (from && !r->view) return;   // an archived fight: nothing more
    if (use_history) combat_view_summary_fill(combat_ctx(), out, r->unique_id);
}

// ---- state tests ----

bool agent_is_self(const agent_record* r)
{
    const combat_context* c = combat_ctx();
    // remove_self parks c->self on the sentinel, so equality with c->self alone would make the
    // sentinel count as self.
    return r && r == c->self && r != c->sentinel;
}

bool agent_is_live(const agent_record* r) { return r && agent_game_live(r); }

uint16_t agent_read_kind(const agent_record* r)
{
    if (!agent_is_live(r)) return agent_kind_unreadable;
    uint16_t kind = gmem_agent_kind_word(r->game_agent);
    // A kind word of 0 means it isn't decided there, so the second source is asked; 0 from both
    // becomes agent_kind_unreadable.
    if (!kind) kind = gmem_agent_kind_fallback(r->game_agent);
    return kind ? kind : agent_kind_unreadable;
}

bool agent_is_moving(const agent_record* r)
{
    if (!agent_is_live(r)) return false;
    uint64_t t = gmem_agent_transform(r->game_agent);
    // Null and all ones are rejected before the pointer is handed to anything that would read
    // through it.
    if (!t || t == ~0ull || !gmem_transform_valid(t)) return false;
    float v[3] = {0, 0, 0};
    if (!gcall_transform_velocity(t, v)) return false;
    return v[0] != 0.0f || v[1] != 0.0f || v[2] != 0.0f;
}

uint8_t agent_iff(const agent_record* a, const agent_record* b)
{
    if (a == b) return 0;
    uint16_t ta = agent_team_id(a), tb = agent_team_id(b);
    uint64_t da = gcall_content_get(ta, content_kind_team);
    uint64_t db = gcall_content_get(tb, content_kind_team);
    if (da && db) {
        uint32_t att = gmem_team_attitude(db, ta) & 0xFF;
        // The attitude of b's team towards a's team decides only when it is none of 2, 3 and 4.
        // For those, or when a team has no content, the agents' own attitudes are compared.
        if (att != 2 && att != 3 && att != 4) return (uint8_t)att;
    }
    uint32_t ca = agent_attitude(a), cb = agent_attitude(b);
    // Attitudes 0 and 3 count as calm, 1 and 2 as hostile. Calm with calm gives 0, calm with
    // hostile gives 1, and the rest gives 2, including 1 against 2 or any value above 3.
    bool a_calm = ca == 0 || ca == 3, b_calm = cb == 0 || cb == 3;
    bool a_hostile = ca == 1 || ca == 2, b_hostile = cb == 1 || cb == 2;
    if (a_calm && b_calm) return 0;
    if ((a_hostile && b_calm) || (b_hostile && a_calm)) return 1;
    return 2;
}

void agent_buff_iterate(agent_record* r, agent_buff_visitor visitor, void* argument)
{
    if (!r || !visitor) return;
    // One instant for the whole walk: a buff that starts while we walk waits for the next.
    agent_buff_iterate_at(r, visitor, argument, (uint32_t)clock_now_ms());
}

void agent_buff_iterate_at(agent_record* r, agent_buff_visitor visitor, void* argument, uint32_t now)
{
    if (!r || !visitor) return;
    uint64_t bar = agent_buffbar(r);
    if (!bar) return;
    for (uint32_t i = 0;; i++) {
        if (!agent_is_live(r)) break;
        // The game may change the bar while we walk it.
        uint32_t count;
        // Count and entries are read afresh for each index, so a bar that shrinks or moves during
        // the walk ends it or is followed, and no old array is used.
        uint64_t entries;
        gmem_buffbar_read(bar, &count, &entries);
        if (i >= count || !entries) break;
        // Entries are 24 bytes apart with the buff pointer 8 bytes in, so index 2 reads at offset
        // 56. A null entry is skipped, not taken as the end.
        uint64_t buff = gmem_u64(entries, 24ull * i + 8, 0);
        if (!buff) continue;
        // A start time of 0 wraps to the largest value and is skipped.
        if (gmem_buff_apply_time(buff) - 1u > now) continue;
        visit_call call = {visitor, r, buff, argument};
        // Each visitor runs under its own guard, so a fault on one buff costs that buff and the
        // walk goes on.
        guard_call(visit_thunk, &call);
    }
}

void agent_snapshot_hit(agent_record* r, uint32_t skill_id)
{
    if (!r->buff_flags[1]) return;
    combat_context* c = combat_ctx();
    // The pool lives only for this call: the visitor fills it through its argument, buff_pass
    // reads it and it is destroyed at the end, so buff_pass must not keep a pointer to it.
    slot_pool* snapshot = combat_pool_new(snapshot_block_slots, sizeof(queued_event));
    agent_buff_iterate(r, buffvisit_snapshot, snapshot);
    event_post_direct_damage(c, c->sentinel, r, skill_id, 1, 0, RESULT_SNAPSHOT);
    if (g_combat_links.buff_pass) g_combat_links.buff_pass(r, snapshot, 1);
    pool_destroy_free(snapshot);
}

void agent_reset_tracked(agent_record* r)
{
    // -1 is no valid fraction and minus infinity no coordinate, so a field not yet read can be
    // told from a real 0.
    r->health_fraction = r->barrier_fraction = r->max_health = -1.0f;
    r->defiance_bar_fraction = -1.0f;
    r->position[2] = r->velocity[2] = r->facing[2] = -__builtin_inff();
    r->defiance_bar_state = -1;
    r->targetable = 65535;
    r->tag_sum_prev = 0xFFFFFFFFu;
}

uint32_t agent_damage_share(agent_record* r, const agent_record* member)
{
    slot_pool* events = r->events;
    if (!events || !member) return 0;
    uint64_t mine_id = member->unique_id;
    uint64_t master_id = member->master ? member->master->unique_id : 0;
    uint64_t total = 0, mine = 0, squad = 0;
    pool_lock(events);
    pool_iterator it;
    for (void* s = pool_iter_first(events, &it); s; s = pool_iter_next(events, &it)) {
        auto* e = (const queued_event*)s;
        uint64_t src = e->ev.src_id;
        // Skips events without a source, those the agent caused itself and those whose iff is not
        // 1.
        if (!src || src == r->unique_id || e->ev.iff != 1) continue;
        uint64_t amount = g_combat_links.event_amount ? g_combat_links.event_amount(e) : 0;
        total += amount;
        // A master id of 0 matches nothing. Otherwise the master's damage counts as the member's
        // own.
        if (src == mine_id || (master_id && src == master_id)) mine += amount;
        if (e->squad_involved) squad += amount;
    }
    pool_unlock(events);
    uint32_t bits = 0;
    if (mine > 0) bits |= 2;
    // Bit 2 means the member did damage, bit 4 that the squad did, and bit 1 that the squad did
    // more than half. Of a total of 100, a squad share of 51 sets bits 1 and 4, while 50 sets only
    // 4.
    if (squad > total / 2) bits |= 1;
    if (squad) bits |= 4;
    return bits;
}

uint32_t agent_ms_to_next_tick(const agent_record* r)
{
    // The signed difference survives a wrap of the tick counter: next 5 and now 0xFFFFFFFF give 6
    // ticks, or 240 ms. A tick that is due or past gives 0.
    int32_t ahead = (int32_t)(r->next_sim_tick - clock_game_tick(&g_main));
    return ahead > 0 ? (uint32_t)ahead * 40 : 0;
}

uint32_t item_type_count(const agent_record* r)
{
    uint32_t n = 0;
    // Adds the flag values themselves, so the sum is a count only while each flag is 0 or 1.
    for (uint8_t f : r->item_type_flags) n += f;
    return n;
}
