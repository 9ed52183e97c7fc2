/*
 * Mirrors game agents into agent records and turns changes in them into events. agent_refresh
 * reads an agent's kind and hands it to the character, gadget or attack-target path, with players
 * branching off the character path; the init_ flags keep first-time work such as names and sizes
 * to a single run. agent_track does the repeated work: it compares values, posts what changed and
 * adds to the squad sums in the shared context. The two halves meet in build_dirty, which tracking
 * sets when a build signature changes and the next refresh consumes. Functions reached through the
 * link tables are tested for null before each call.
 */
#include "combat/refresh.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "base/guard.h"
#include "base/heap.h"
#include "base/pool.h"
#include "base/settings.h"
#include "base/sys.h"
#include "combat/agent.h"
#include "combat/cblg.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/fight.h"
#include "combat/intake.h"
#include "combat/sim.h"
#include "combat/stats.h"
#include "combat/worker.h"
#include "game/game_addr.h"
#include "game/gcall.h"
#include "game/gmem.h"
#include "host/main_state.h"

// Only these two links are bound here. Code that uses any link must keep its null test, because
// the others are not set in this initialiser.
refresh_links g_refresh_links = {.defiance_bar_fraction = agent_defiance_bar_fraction,
                                  .attack_target_state = agent_attack_target_state};

namespace {

constexpr uint16_t map_id_no_simulation = 350;
constexpr uint64_t agent_size_offset = 128;      // game agent: size of every kind
constexpr uint64_t character_size_offset = 244;  // character: B + 244
constexpr uint64_t gadget_master_offset = 532;   // gadget: instance id of its owner
constexpr uint64_t gadget_name_offset = 596;     // gadget: its ten-byte name reference
constexpr uint8_t char_state_controlled = 0x08;
constexpr uint8_t char_state_untargetable = 0x02;
// Compared for equality with the whole of agent_char_state2, unlike the two masks above, which are
// tested as bits of agent_char_state.
constexpr uint8_t minion_state_excluded = 8;
constexpr uint16_t life_alive = 0;
constexpr uint16_t life_dead = 1;

void post(agent_record* a, uint8_t code) { event_post_tracked(combat_ctx(), a, code); }

bool is_character_kind(uint16_t kind) { return kind == agent_kind_player || kind == agent_kind_character; }

// Master links hold the sentinel instead of null, so a failed lookup has to pass through here
// before it is stored.
agent_record* or_sentinel(agent_record* r) { return r ? r : combat_ctx()->sentinel; }

// The live, valid transform of a live agent, or 0.
uint64_t agent_transform(const agent_record* a)
{
    if (!a || !agent_is_live(a)) return 0;
    uint64_t t = gmem_agent_transform(a->game_agent);
    // Null and the all-ones value are both refused before the pointer reaches the validity check.
    if (!t || t == ~0ull || !gmem_transform_valid(t)) return 0;
    return t;
}

// Leaves out untouched when the agent has no usable transform, so a caller that ignores the result
// must initialise the vector first, as track_squad does.
bool read_velocity(const agent_record* a, float out[3])
{
    uint64_t t = agent_transform(a);
    return t && gcall_transform_velocity(t, out);
}

bool read_facing(const agent_record* a, float out[3])
{
    uint64_t t = agent_transform(a);
    return t && gcall_transform_facing(t, out);
}

// Converts a game name to UTF-8, cut at a character boundary to fit 64 bytes.
void copy_name(char* out, const wchar_t* text)
{
    char buffer[256];
    // The conversion returns 0 when the text does not fit, which makes the name empty rather than
    // cut. The callers here pass at most 63 wide characters; at up to 3 bytes each that is 189
    // bytes plus the NUL, well within 256.
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, nullptr, nullptr);
    if (n <= 0) buffer[0] = 0;
    buffer[sizeof buffer - 1] = 0;
    size_t len = strlen(buffer);
    if (len > agent_name_bytes - 1) {
        // buffer[len] is the first byte to be dropped. While it is a UTF-8 continuation byte the
        // cut moves back, so a character is dropped whole. With a three-byte character at bytes 62
        // to 64, the cut starts at 63, steps back to the lead byte at 62 and keeps 62 bytes.
        len = agent_name_bytes - 1;
        while (len && ((uint8_t)buffer[len] & 0xC0) == 0x80) len--;
    }
    memcpy(out, buffer, len);
    out[len] = 0;
}

// Reads a game wide string; false when the pointer cannot be read at all.
bool read_wide(uint64_t text, wchar_t* out, uint32_t cap)
{
    out[0] = 0;
    // An empty string still counts as read and returns true, so callers test the first character
    // themselves.
    if (!text || !guard_probe((const void*)(uintptr_t)text, sizeof(wchar_t))) return false;
    gmem_copy_wide(text, out, cap);
    return true;
}

// The game's text for a player's profession and build becomes its name.
void request_player_name(agent_record* a, uint64_t player)
{
    if (!a->name) return;
    uint64_t handle = gcall_text_get_with_arg(a->profession, gcall_player_build(player));
    if (!handle) return;
    name_request* req = combat_agent_name_request(a->name, NAME_KIND_TEXT, agent_name_bytes, a);
    // When the decode is refused no callback will take the request, so it is freed here. After an
    // accepted decode this function must not touch it again.
    if (req && !gcall_text_decode(handle, combat_on_name_resolved, req)) heap_free(req);
}

// The result is at least 1: without an active squad, or with a subgroup of 0, the player counts as
// subgroup 1. Zero is what player_leave stores for a non-member.
uint32_t squad_subgroup(const agent_record* a)
{
    uint64_t squad = gcall_squad();
    if (!squad || !gmem_squad_active(squad)) return 1;
    uint32_t sub = agent_squad_subgroup(a, squad);
    return sub ? sub : 1;
}

uint32_t map_is_wvw_type(combat_context* c, uint16_t type)
{
    // Type 0 is refused first, otherwise it would match any slot of map_types that holds 0. Slots
    // 0 and 8 are left out of the loop because read_map gives them other meanings.
    if (!type) return 0;
    for (int i = 1; i <= 7; i++)
        if (type == c->map_types[i]) return 1;
    return 0;
}

// A fresh agent list and the header of a map log. The event thread appends to
// the map log, so it changes under the fight lock; a log that already records
// is left running rather than given a second header.
void start_map_log(combat_context* c)
{
    combat_lock(c);
    if (!c->map_log_start) {
        // Entries per block from the cache chunk size. The division yields 0 when one entry is
        // larger than the block, hence the minimum of 1 in the next call.
        uint32_t per_block = main_cache_chunk() * 8 / sizeof(log_agent_entry);
        // The context is switched to the new pool before the old one is handed over for delayed
        // destruction, so it does not keep pointing at a retired pool.
        slot_pool* old = c->map_log_agents;
        c->map_log_agents = combat_pool_new(per_block ? per_block : 1, sizeof(log_agent_entry));
        if (old) pool_destroy_later(old);
        log_header_events(c, c->map_log_events, 2);
        // A non-zero start time is what marks the map log as recording, both for the test above
        // and for player_leave.
        c->map_log_start = (uint64_t)time(nullptr);
    }
    combat_unlock(c);
}

// The self agent's map: content, kind words and name.
void read_map(combat_context* c)
{
    uint64_t def = gcall_content_get(g_main.map_id, content_kind_map);
    if (!def) {
        // Without a definition only this flag changes; the other map fields keep the values of the
        // last successful read.
        c->map_missing = 1;
        return;
    }
    uint16_t type = gmem_mapdef_type(def);
    c->map_content = def;
    c->map_missing = 0;
    c->map_is_wvw = (uint16_t)map_is_wvw_type(c, type);
    // Simulation is off either by map type (slot 8) or for one particular map id, whatever its
    // type. A type of 0 matches neither this slot nor the instanced one.
    c->map_no_simulation = (type && type == c->map_types[8]) || g_main.map_id == map_id_no_simulation;
    c->map_is_ordinary = !c->map_is_wvw && !c->map_no_simulation;
    c->map_is_instanced = type && type == c->map_types[0];
    uint32_t value = gmem_mapdef_value(def);
    // The same value is passed for both ids, whereas the species lookup passes the species and a
    // separate name id.
    c->map_name = name_record_get(c, value, value, NAME_KIND_RECORD, c->name_pools[NAME_POOL_MAP]);
    if (g_main.boss_encounter_savemap && c->map_is_instanced) start_map_log(c);
}

void restore_disconnected(combat_context* c, agent_record* a, disconnected_cache_entry* e)
{
    a->unique_id = e->unique_id;
    // The record's own archive is freed before its pointer is overwritten; the cached archive then
    // takes its place.
    if (a->archive) agent_history_free(a->archive);
    a->archive = e->archive;
    a->stats = e->stats;
    if (e->detail_panel && g_refresh_links.detail_reattach) g_refresh_links.detail_reattach(e->detail_panel, a);
    // Needs the restored statistics in place: they carry the profession they were collected on,
    // which is compared with the player's current one. A player who returns on another profession
    // starts empty if the setting asks for it.
    if (g_main.reset_on_profchange && a->stats.profession != a->profession) stats_clear_all_parts(&a->stats);
    if (c->history_selected) agent_history_view_from_record(a, c->history_selected);
}

// Makes a player a squad member. The id and the name are read before the record is changed, and a
// failure of either returns with squad_member still 0, so agent_refresh_player sees the same
// difference on the next refresh and tries again.
void player_join(combat_context* c, agent_record* a, uint64_t player, uint64_t member, bool is_self)
{
    uint8_t id[16];
    wchar_t wide[64];
    uint64_t id_at = gmem_player_id(player);
    if (!id_at || !guard_copy(id, (const void*)(uintptr_t)id_at, sizeof id)) return;
    if (!read_wide(gmem_field_u64_68(player), wide, 64)) return;
    memcpy(a->player_id, id, sizeof id);
    // An empty but readable name is not a failure: the profession text is requested in its place,
    // and name_from_game is left as it was.
    if (wide[0]) {
        if (a->name) copy_name(a->name, wide);
        a->name_from_game = 1;
    } else {
        request_player_name(a, player);
    }
    if (member && read_wide(gmem_member_account_name(member), wide, 64) && wide[0] && a->account)
        copy_name(a->account, wide);
    a->subgroup = (uint16_t)squad_subgroup(a);
    // Someone else joining starts with empty statistics, while the player's own are kept. This
    // must come before the cache lookup, or it would wipe the statistics restored from it.
    if (!is_self) stats_clear_all_parts(&a->stats);
    disconnected_cache_entry entry;
    if (disconnected_lookup(c, a->player_id, &entry)) {
        restore_disconnected(c, a, &entry);
    } else {
        a->stats.profession = a->profession;
        a->stats.subgroup = a->subgroup;
    }
    if (is_self) {
        agent_record* l = c->self_stats;
        if (l) {
            // The self-statistics record takes over the identity of the self agent so that both
            // describe the same agent; its sums are not touched here.
            l->unique_id = a->unique_id;
            l->instance_id = a->instance_id;
            l->kind = a->kind;
            l->game_agent = a->game_agent;
            l->profession = a->profession;
            l->squad_member = 1;
        }
        read_map(c);
    }
    // Set last, as the sign that the join went through; agent_refresh_player compares it with the
    // earlier value before telling the extensions.
    a->squad_member = 1;
}

void player_leave(combat_context* c, agent_record* a)
{
    // Each running log receives the agent before the subgroup, account name and membership are
    // cleared below, so the entry is made while they still hold.
    if (c->squad_fight_start_ms) log_add_agent(c, a, c->squad_log_agents, c->squad_log_events, 0);
    if (c->map_log_start) log_add_agent(c, a, c->map_log_agents, c->map_log_events, 1);
    a->subgroup = 0;
    if (a->account) a->account[0] = 0;
    a->squad_member = 0;
}

// Base attributes of a player from its build; a new build may reset its statistics.
void player_build(agent_record* a, uint64_t player)
{
    const sim_links& b = g_sim_links;
    uint64_t build = agent_build_object(a);
    uint64_t player_build = gcall_player_build(player);
    if (a->base_attributes) {
        // Attributes are rebuilt from zero because the readers below work on the same array;
        // without the clearing, values of the previous build would remain.
        memset(a->base_attributes, 0, agent_attribute_count * sizeof(float));
        if (b.build_read_slot_factors) b.build_read_slot_factors(build, a);
        if (b.build_read_equipment) b.build_read_equipment(build, a);
        // The first four attributes get a flat 1000 before the trait reader runs. If the two
        // earlier readers leave 1200 in one of them, the trait reader finds 2200.
        for (int i = 0; i < 4; i++) a->base_attributes[i] += 1000.0f;
        if (b.build_read_traits) b.build_read_traits(player_build, a);
    }
    uint64_t equipment = b.build_equipment_signature ? b.build_equipment_signature(build) : 0;
    uint64_t traits = b.build_trait_signature ? b.build_trait_signature(player_build, a) : 0;
    // Both signatures must be non-zero. A half-read build would give a different sum and could
    // wipe the statistics although nothing had changed.
    if (equipment && traits) {
        uint64_t signature = equipment + traits;
        // 1 is the marker set by agent_refresh_character for "no build seen yet". The first real
        // signature replaces it without a reset; only a later, different one counts as a build
        // change.
        if (a->stats.build_id == 1) {
            a->stats.build_id = signature;
        } else if (a->stats.build_id != signature) {
            if (g_main.reset_on_buildchange) stats_clear_all_parts(&a->stats);
            a->stats.build_id = signature;
        }
    }
    a->attributes_dirty = 1;
    a->build_dirty = 0;
}

void refresh_attack_target(combat_context* c, agent_record* a)
{
    if (!a->init_attack_target) {
        a->init_attack_target = 1;
        a->initialised = 1;
    }
    uint64_t gadget_agent = gmem_attack_target_agent(agent_game_attack_target(a));
    // With no gadget agent the sentinel is chosen, and the next test then returns without changing
    // the link.
    agent_record* g = gadget_agent ? agent_find_live(c, gadget_agent) : c->sentinel;
    // A gadget not tracked yet leaves the master and name as they are.
    if (!g || g == c->sentinel || g == a->master) return;
    // Reached only when the gadget differs from the current master, so renaming and the event
    // happen once per change and not on every refresh. A gadget of species 900 and instance 40
    // with attack target instance 12 gives "at900-12-40".
    a->master = g;
    a->name_resolved = 1;
    g->owns_attack_target = 1;
    if (a->name)
        snprintf(a->name, agent_name_bytes, "at%u-%u-%u", (unsigned)g->species, (unsigned)a->instance_id,
                 (unsigned)g->instance_id);
    post(a, SC_ATTACK_TARGET);
}

// A gadget species' name entry, added resolved (its text comes from the gadget).
name_record* gadget_name_entry(combat_context* c, uint32_t species)
{
    slot_pool* pool = c->name_pools[NAME_POOL_GADGET];
    name_record* n = name_record_find(c, species, pool);
    // A failed search yields the context's default record, not null. Species 0 keeps that default,
    // so unidentified gadgets do not share an entry of their own.
    if (n != c->default_name || !species) return n;
    name_record* added = name_record_add(c, species, pool);
    if (!added) return n;
    added->state = NAME_RESOLVED;
    return added;
}

float distance_to_self(const agent_record* a)
{
    return agent_distance(a, combat_ctx()->self);
}

// Minions add themselves to their master's counters in their own agent_track calls. When the
// master's turn comes, the finished count moves to the _prev fields and counting restarts at zero.
// Readers should use _prev, since the running count may cover only part of the minions.
void roll_minions(agent_record* a)
{
    a->minions_alive_prev = a->minions_alive;
    a->minions_state_prev = a->minions_state;
    a->minions_alive = 0;
    a->minions_state = 0;
}

// Stops at 65535 instead of wrapping to 0.
uint16_t saturating_inc(uint16_t v) { return v == 0xFFFF ? v : (uint16_t)(v + 1); }

// A NaN never compares equal to itself, so if stored it would look like a change to track_value
// and post an event each time. Infinities become 0 as well.
float checked_fraction(float v) { return isfinite(v) ? v : 0.0f; }

// Stores and reports a tracked scalar when it changed.
void track_value(agent_record* a, float* stored, float value, uint8_t code, bool report = true)
{
    if (*stored == value) return;
    *stored = value;
    if (report) post(a, code);
}

// A difference in any one component stores the whole vector and posts a single event.
void track_vector(agent_record* a, float* stored, const float value[3], uint8_t code)
{
    if (stored[0] == value[0] && stored[1] == value[1] && stored[2] == value[2]) return;
    memcpy(stored, value, 3 * sizeof(float));
    post(a, code);
}

void track_values(combat_context* c, agent_record* a)
{
    (void)c;
    track_value(a, &a->health_fraction, checked_fraction(agent_health_fraction(a)), SC_HEALTH);
    float max = agent_max_health(a, true);
    // Barrier is kept as a fraction of maximum health: 3000 on a maximum of 20000 gives 0.15. It
    // stays 0 for gadgets and attack targets, and when the maximum is zero or not finite, which
    // also avoids the division.
    float barrier = 0.0f;
    if (a->kind != agent_kind_gadget && a->kind != agent_kind_attack_target && isfinite(max) && max > 0.0f)
        barrier = checked_fraction(agent_barrier(a, true) / max);
    track_value(a, &a->barrier_fraction, barrier, SC_BARRIER);
    // A player's maximum health is stored but not posted; for other kinds a change is also
    // reported.
    track_value(a, &a->max_health, checked_fraction(max), SC_MAX_HEALTH, a->kind != agent_kind_player);
    float v[3];
    // A failed read of position, velocity or facing leaves the last known value in place and posts
    // nothing.
    if (agent_position(a, v)) track_vector(a, a->position, v, SC_POSITION);
    if (read_velocity(a, v)) track_vector(a, a->velocity, v, SC_VELOCITY);
    if (read_facing(a, v)) track_vector(a, a->facing, v, SC_FACING);
    int16_t state = (int16_t)agent_defiance_bar_state(a);
    if (state != a->defiance_bar_state) {
        a->defiance_bar_state = state;
        post(a, SC_DEFIANCE_STATE);
    }
    float fraction = g_refresh_links.defiance_bar_fraction ? g_refresh_links.defiance_bar_fraction(a) : 0.0f;
    fraction = checked_fraction(fraction);
    // A fraction above 1 is dropped and the previous one kept, rather than being clamped to 1.
    if (fraction <= 1.0f) track_value(a, &a->defiance_bar_fraction, fraction, SC_DEFIANCE_FRACTION);
}

// Reduces each kind's own state to 0 or 1 and posts only on a change. For characters a set bit
// means not targetable, so the test is inverted; gadgets return early and post nothing.
void track_targetable(agent_record* a)
{
    uint16_t t;
    if (is_character_kind(a->kind))
        t = (agent_char_state(a) & char_state_untargetable) ? 0 : 1;
    else if (a->kind == agent_kind_attack_target)
        t = g_refresh_links.attack_target_state ? (g_refresh_links.attack_target_state(a) & 1) : 0;
    else if (a->kind == agent_kind_gadget)
        return;
    else
        t = 1;
    if (t == a->targetable) return;
    a->targetable = t;
    post(a, SC_TARGETABLE);
}

// Per-tick sums of a squad member.
void track_squad(combat_context* c, agent_record* a, uint64_t now)
{
    c->squad_counted += 1;
    float vel[3] = {};
    read_velocity(a, vel);
    // Each call counts as a tenth of a second, here and in the 0.1 additions below. A velocity of
    // (300, 400, 0) has length 500 and adds 50 units of distance; an unreadable one stays zero and
    // adds none.
    float d = 0.1f * sqrtf(vel[0] * vel[0] + vel[1] * vel[1] + vel[2] * vel[2]);
    if (!isfinite(d)) d = 0.0f;
    agent_record* tag = c->tagged_member;
    // Without a tagged member the distance is taken to squad_reference instead. The tagged
    // member's distance to itself is 0.
    float to_tag = (tag && tag != c->sentinel) ? agent_distance(a, tag) : agent_distance_to_point(a, c->squad_reference);
    // The distance is capped at track_range and weighted by the tick length, so dividing the sum
    // by the seconds in combat gives the average distance. At a steady 600 within range, ten ticks
    // add 60 each, 600 over one second.
    float r = 0.1f * fminf(track_range, to_tag);
    stat_block* s = &a->stats;
    if (a->in_combat) {
        a->seconds_in_combat += 0.1f;
        a->distance_in_combat += d;
        // The agent's own counters run throughout combat, but the statistics block grows only in
        // range, so the two in-combat totals can differ. Out of combat both grow without a range
        // test.
        if (a->in_range) {
            // The array order fixes the kind passed below as k + 1: 1 for players, 2 for NPCs, 3
            // for gadgets. A time of 0 means no hit yet and is skipped. Several kinds can gain
            // time in the same tick.
            const uint64_t last[3] = {a->last_hit_player_ms, a->last_hit_npc_ms, a->last_hit_gadget_ms};
            for (uint32_t k = 0; k < 3; k++)
                if (last[k] && now - last[k] < track_engaged_ms) stats_add_kind(s, STAT_ENGAGED_SECONDS, k + 1, 0.1f);
            stats_add(s, STAT_TAG_DISTANCE, r);
            // Uses the completed count of the previous round and is added once per tick without
            // the 0.1 weight: three minions add 3 each tick.
            stats_add(s, STAT_MINION_SUM, (float)a->minions_alive_prev);
            s->seconds_in_combat += 0.1f;
            s->distance_in_combat += d;
        }
    } else {
        a->distance_out_of_combat += d;
        a->seconds_out_of_combat += 0.1f;
        s->distance_out_of_combat += d;
        s->seconds_out_of_combat += 0.1f;
    }
}

}  // namespace

void agent_refresh(agent_record* a)
{
    combat_context* c = combat_ctx();
    // The sentinel is shared as a placeholder, so it must not be filled with the data of a real
    // agent.
    if (!a || a == c->sentinel || !gmem_agent_owner_link(a->game_agent)) return;
    uint16_t kind = agent_read_kind(a);
    a->kind = kind;
    if (is_character_kind(kind))
        agent_refresh_character(a);
    else if (kind == agent_kind_gadget)
        agent_refresh_gadget(a);
    else if (kind == agent_kind_attack_target)
        refresh_attack_target(c, a);
    // The tag hook marks the frame of each update; a frame without one means it vanished.
    if (a->tag_update_frame && a->tag_update_frame != g_main.game_frames) {
        // Cleared so that the vanished tag is reported once and not on each later refresh.
        a->tag_update_frame = 0;
        post(a, SC_TAG);
    }
    // Drops a master that is no longer live, so later code does not follow the link to a record
    // whose agent has gone.
    if (a->master && a->master != c->sentinel && !agent_is_live(a->master)) a->master = c->sentinel;
}

void agent_refresh_character(agent_record* a)
{
    combat_context* c = combat_ctx();
    if (!a->init_character) {
        a->init_character = 1;
        a->stats.build_id = 1;
        a->species = agent_species_id(a);
        a->size_a = gmem_f32(a->game_agent, agent_size_offset, 0.0f);
        uint64_t b = g_game_addr.character_state;
        a->size_b = b ? gmem_f32(agent_game_character(a), b + character_size_offset, 0.0f) : 0.0f;
    }
    // Players leave here; the name, master and attribute steps below are for other characters
    // only.
    if (a->kind == agent_kind_player) {
        agent_refresh_player(a);
        return;
    }
    if (!a->init_npc_name) {
        a->init_npc_name = 1;
        // A placeholder name until the real one is known: species 1234 with instance 77 becomes
        // "ch1234-77". If the record is already resolved it is replaced just below, otherwise
        // agent_track copies the text in later.
        if (a->name) snprintf(a->name, agent_name_bytes, "ch%u-%u", (unsigned)a->species, (unsigned)a->instance_id);
        a->initialised = 1;
        a->build_dirty = 1;
        uint64_t def = gcall_content_get(a->species, content_kind_species);
        name_record* n = name_record_get(c, a->species, gmem_speciesdef_name_id(def), NAME_KIND_RECORD,
                                         c->name_pools[NAME_POOL_SPECIES]);
        if (n) a->name_record = n;
        if (n && n->state == NAME_RESOLVED && a->name) {
            snprintf(a->name, agent_name_bytes, "%s", n->text);
            a->name_resolved = 1;
        }
        agent_marker_update(a);
    }
    uint64_t master = gcall_character_master(agent_game_character(a));
    // Looked up again on each refresh, so a master whose record appears later is still found.
    // Until then the link is the sentinel.
    a->master = or_sentinel(master ? agent_find_live_by_character(c, master) : nullptr);
    if (a->build_dirty) {
        agent_base_attributes(a);
        a->attributes_dirty = 1;
        a->build_dirty = 0;
    }
}

void agent_refresh_gadget(agent_record* a)
{
    combat_context* c = combat_ctx();
    uint64_t gadget = agent_game_gadget(a);
    if (!a->init_gadget) {
        a->init_gadget = 1;
        a->initialised = 1;
        a->size_a = gmem_f32(a->game_agent, agent_size_offset, 0.0f);
        a->size_b = agent_gadget_size(a);
        a->species = agent_gadget_id(a);
        if (a->name) snprintf(a->name, agent_name_bytes, "gd%u-%u", (unsigned)a->species, (unsigned)a->instance_id);
        name_record* n = gadget_name_entry(c, a->species);
        uint64_t handle = gmem_addr(gadget, gadget_name_offset, 10);
        if (n && n != c->default_name && handle) {
            // The decoded text goes to the name record of the species, not to this agent's name.
            // The default record is excluded above, since writing to it would rename everything
            // that falls back to it.
            name_request* req = combat_agent_name_request(n, NAME_KIND_RECORD, 0, a);
            if (req && !gcall_text_decode(handle, combat_on_name_resolved, req)) heap_free(req);
        }
        if (n) a->name_record = n;
        agent_marker_update(a);
    }
    uint32_t owner = gmem_u32(gadget, gadget_master_offset, 0);
    agent_record* m = nullptr;
    // The owner is read as 32 bits but instance ids have 16. Without the upper bound the cast
    // would turn 65537 into 1 and pick an unrelated agent.
    if (owner && owner < 65536) {
        uint64_t ga = gcall_agent_by_id((uint16_t)owner);
        if (ga) m = agent_find_live(c, ga);
    }
    a->master = or_sentinel(m);
}

void agent_refresh_player(agent_record* a)
{
    combat_context* c = combat_ctx();
    uint64_t player = gcall_character_player(agent_game_character(a));
    // Returns before init_player is set, so the first-time work is still done on a later refresh
    // once the player object matches the record.
    if (!player || !gmem_player_character_check(player, a)) return;
    bool first = !a->init_player;
    if (first) {
        a->init_player = 1;
        a->initialised = 1;
        a->build_dirty = 1;
        a->name_resolved = 1;
        a->profession = agent_profession(a);
        agent_traitset_create(a);
    }
    uint64_t member = gcall_player_member(player);
    uint8_t in_squad = a->squad_member;
    // A member whose squad entry has disappeared gets 0 here, which leads to player_leave below. A
    // player with no entry who was not a member stays at 0.
    if (member || a->squad_member) in_squad = member && gcall_member_in_squad(member) ? 1 : 0;
    // The first player carrying the controlled bit becomes self, and only while self is still the
    // sentinel.
    if (c->self == c->sentinel && (agent_char_state(a) & char_state_controlled)) c->self = a;
    bool is_self = c->self == a && a != c->sentinel;
    if (is_self) {
        // The real squad state is compared before in_squad is forced to 1 below. That forcing
        // keeps the player's own record a member even when alone, so this comparison is the only
        // one that notices the player entering or leaving a squad. The first sighting does not
        // reset anything.
        if (in_squad != a->self_squad_seen) {
            if (!first && g_main.reset_on_partychange) {
                combat_reset_stats_all(c);
                combat_reset_stats_squad(c);
            }
            a->self_squad_seen = in_squad;
        }
        in_squad = 1;
    }
    uint8_t was = a->squad_member;
    if (in_squad != was) {
        if (in_squad)
            player_join(c, a, player, member, is_self);
        else
            player_leave(c, a);
        // Tests squad_member again rather than in_squad, because player_join can give up without
        // joining; the extensions hear only of changes that took place.
        if (a->squad_member != was && g_main.ext_want_combat && g_refresh_links.ext_agent_package)
            g_refresh_links.ext_agent_package(a, is_self);
    }
    uint16_t life = agent_read_state_u16(a);
    // One living member in combat and in range is enough to clear this.
    if (a->squad_member && a->in_combat && a->in_range && life != life_dead) c->end_check_seen = 0;
    if (life == life_alive && agent_health_fraction(a) == 1.0f) {
        uint64_t now = clock_now_ms();
        if (now > a->full_health_ms) a->full_health_ms = now;
    }
    // Covers players outside the squad, and those whose join has just failed; a successful join
    // has already dealt with the name.
    if (first && !a->squad_member) request_player_name(a, player);
    // Runs after the join so that a build signature restored from the disconnect cache is compared
    // with the current build, and a change made while away can reset the statistics.
    if (a->build_dirty) player_build(a, player);
}

void agent_marker_update(agent_record* a)
{
    combat_context* c = combat_ctx();
    if (!a->species) return;
    if (a->kind == agent_kind_character) {
        uint16_t mark = gmem_species_mark(gcall_content_get(a->species, content_kind_species));
        // A species without a mark leaves the existing marker alone instead of clearing it.
        if (mark) a->marker = (uint8_t)mark;
    } else if (a->kind == agent_kind_gadget) {
        pool_iterator it;
        if (c->gadget_markers) {
            pool_lock(c->gadget_markers);
            for (void* s = pool_iter_first(c->gadget_markers, &it); s; s = pool_iter_next(c->gadget_markers, &it)) {
                auto* m = (const gadget_marker_entry*)s;
                // The loop does not stop at a match, so with duplicate entries for a species the
                // last one decides.
                if (m->species == a->species) a->gadget_marker = m->marker;
            }
            pool_unlock(c->gadget_markers);
        }
        // Searched after the marker list so that a matching boss id overrides it; an entry that is
        // not enabled sets the marker back to 0.
        if (g_main.boss_ids) {
            pool_lock(g_main.boss_ids);
            for (void* s = pool_iter_first(g_main.boss_ids, &it); s; s = pool_iter_next(g_main.boss_ids, &it)) {
                auto* b = (const boss_id_record*)s;
                bool valid = b->id && b->id < boss_id_limit && b->gadget;
                if (valid && b->id == a->species) a->gadget_marker = b->enabled;
            }
            pool_unlock(g_main.boss_ids);
        }
    }
    // Only agents with marker 1 have their buffs scanned. The visitor reports through flag, and
    // the result is rewritten each time, so it also falls back to 0.
    if (a->marker == 1 && g_refresh_links.buffvisit_special_a) {
        uint32_t flag = 0;
        agent_buff_iterate(a, g_refresh_links.buffvisit_special_a, &flag);
        a->buff_flags[3] = flag ? 1 : 0;
    }
}

void agent_track(agent_record* a)
{
    combat_context* c = combat_ctx();
    const sim_links& b = g_sim_links;
    uint64_t now = clock_now_ms();
    bool character = is_character_kind(a->kind);
    if (a->kind == agent_kind_player) {
        // The signature is a sum of the build part, traits and equipment. A difference only sets
        // build_dirty; the attributes are recomputed by the next agent_refresh_player.
        uint64_t player_build = gcall_player_build(gcall_character_player(agent_game_character(a)));
        uint64_t signature = a->build_part;
        if (b.build_trait_signature) signature += b.build_trait_signature(player_build, a);
        if (b.build_equipment_signature) signature += b.build_equipment_signature(agent_build_object(a));
        if (signature != a->build_signature) {
            a->build_signature = signature;
            a->build_dirty = 1;
        }
    }
    agent_record* m = a->master;
    // Counts this agent for its master only if it is alive, above level 1, and owned by a player
    // other than itself.
    if (character && m && m != c->sentinel && m != a && m->kind == agent_kind_player &&
        agent_read_state_u16(a) == life_alive && agent_level(a) > 1) {
        m->minions_alive = saturating_inc(m->minions_alive);
        if (agent_char_state2(a) != minion_state_excluded) m->minions_state = saturating_inc(m->minions_state);
    }
    if (a->kind == agent_kind_character && !a->name_resolved && a->name_record &&
        a->name_record->state == NAME_RESOLVED && a->name) {
        snprintf(a->name, agent_name_bytes, "%s", a->name_record->text);
        a->name_resolved = 1;
    }
    if (a->kind == agent_kind_attack_target && distance_to_self(a) < track_near_self) a->near_self = 1;
    if (a->kind == agent_kind_gadget) {
        if (distance_to_self(a) < track_near_self) {
            // The species' marker is applied only while the gadget is near the player and is
            // withdrawn when it is not. near_self, by contrast, is not cleared here once set.
            a->marker = a->gadget_marker;
            a->near_self = 1;
        } else {
            a->marker = 0;
        }
    }
    if (c->squad_fight_start_ms) {
        // Reading the values is limited to one pass per track_refresh_ms, while the targetable
        // state below is checked on every call during a squad fight.
        if (now - a->last_refresh_ms >= track_refresh_ms) {
            a->last_refresh_ms = now;
            track_values(c, a);
        }
        track_targetable(a);
    }
    a->team = agent_team_id(a);
    if (a->in_combat && now - a->last_event_ms >= track_combat_tick_ms) {
        a->last_event_ms = now;
        post(a, SC_COMBAT_TICK);
    }
    // On an instanced map everyone counts as in range. It must be set before track_squad, which
    // uses it to decide what enters the statistics.
    a->in_range = c->map_is_instanced || distance_to_self(a) < track_range;
    if (a->squad_member) {
        track_squad(c, a, now);
        // A dead member has had its tick summed above but is left out of the in-combat count and
        // the position sum. The minion counts are rolled here because the return skips the roll at
        // the end.
        if (character && agent_read_state_u16(a) == life_dead) {
            roll_minions(a);
            return;
        }
        if (a->in_combat) {
            c->squad_in_combat += 1;
            float p[3];
            if (agent_position(a, p))
                for (int i = 0; i < 3; i++) c->squad_position_sum[i] += p[i];
        }
    }
    // Comes after track_squad, which still needs the _prev counts of the round before.
    if (character) roll_minions(a);
}

// Every failure, including a null or dead record and a result that is not finite, gives the one
// value agent_distance_unreadable, so callers can compare without a separate success test.
float agent_distance_to_point(const agent_record* a, const float point[3])
{
    float p[3];
    if (!a || !agent_is_live(a) || !agent_position(a, p)) return agent_distance_unreadable;
    float d = math_distance3(p, point);
    return isfinite(d) ? d : agent_distance_unreadable;
}

float agent_distance(const agent_record* a, const agent_record* other)
{
    // The same record is 0 away from itself even when its position cannot be read.
    if (a && a == other) return 0.0f;
    float q[3];
    if (!other || !agent_is_live(other) || !agent_position(other, q)) return agent_distance_unreadable;
    return agent_distance_to_point(a, q);
}

// Scores where p stands around q, which faces along f: 135 straight ahead, falling by one per
// degree to 0 at 135 degrees and beyond. With q at the origin facing (0, 1) and p at (1, 0), a1 is
// 270, a2 is 180, x is 90 and the result 45. Height is ignored.
uint8_t flank_value_of(const float p[3], const float q[3], const float f[3])
{
    const double deg = 57.29578;
    double a1 = atan2((double)p[0] - q[0], (double)p[1] - q[1]) * deg + 180.0;
    double a2 = atan2((double)f[0], (double)f[1]) * deg + 180.0;
    double x = a1 - a2;
    // Brings the difference back to the short way round: 350 against 10 degrees gives 340, which
    // becomes -20 and scores 115.
    if (x > 180.0) x -= 360.0;
    if (x < -180.0) x += 360.0;
    // Written as a negation so that a NaN angle also returns 0 and does not reach the conversion
    // to an integer.
    if (!(x > -135.0 && x < 135.0)) return 0;
    double v = 135.0 - fabs(round(x));
    return v > 0 ? (uint8_t)v : 0;
}

// Returns 0 when a position or the facing cannot be read, which callers cannot tell apart from an
// attacker behind the target.
uint8_t agent_flank_value(const agent_record* attacker, const agent_record* target)
{
    float p[3], q[3], f[3];
    if (!agent_position(attacker, p) || !agent_position(target, q) || !read_facing(target, f)) return 0;
    return flank_value_of(p, q, f);
}
