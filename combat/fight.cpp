/*
 * Runs a squad fight from start to end on the shared combat context and decides what is kept of
 * it. combat_start empties the per-fight lists, writes the log header, and stamps
 * squad_fight_start_ms, whose non-zero value means that a fight is running. combat_end completes
 * the agent table, asks fight_verdict_of for two separate answers, hands the log lists to a writer
 * thread and the fight's events to the history, and only then clears the fight state. Both hold
 * the re-entrant fight lock from beginning to end, and the helpers that take it again rely on
 * that.
 */
#include "combat/fight.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "base/guard.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/msglog.h"
#include "base/pool.h"
#include "base/ring.h"
#include "base/sys.h"
#include "base/text.h"
#include "combat/agent.h"
#include "combat/cblg.h"
#include "combat/context.h"
#include "combat/intake.h"
#include "combat/visitors.h"
#include "combat/worker.h"
#include "ext/deliver.h"
#include "game/gcall.h"
#include "game/gmem.h"
#include "host/clock.h"
#include "host/main_state.h"

namespace {

constexpr uint32_t header_magic = 0x71657A;   // "zeq"
constexpr uint64_t gadget_owner_field = 0x1E8;
constexpr uint32_t account_room = 60;         // name + account bytes before the subgroup
constexpr uint32_t subgroup_room = 3;         // the subgroup's digits and zero

bool writer_start_default(log_writer_context* job)
{
    // Closing the handle does not stop the thread; it only means that nobody can wait for it.
    // Nothing may run between a failed CreateThread and the return, because combat_end reads
    // GetLastError afterwards.
    HANDLE h = CreateThread(nullptr, 0, cblg_writer_thread, job, 0, nullptr);
    if (!h) return false;
    CloseHandle(h);
    return true;
}

slot_pool* new_event_pool() { return combat_pool_new(main_cache_chunk() / 4, sizeof(queued_event)); }
// Dividing by the entry size keeps the slots of one block within main_cache_chunk() * 8 bytes,
// however large an entry grows.
slot_pool* new_agent_pool() { return combat_pool_new(main_cache_chunk() * 8 / sizeof(log_agent_entry), sizeof(log_agent_entry)); }

constexpr uint32_t route_log_mark = ROUTE_NO_ENRICH | ROUTE_NOT_FOR_LOG | ROUTE_SRC_RAW | ROUTE_DST_RAW |
                                    ROUTE_DELIVER_ALWAYS | ROUTE_ALSO_LOCAL;

// Marks the start (9) or the end (10) of a fight. The species is read when the mark is made, so
// the start mark carries the 1 that combat_start has just set. If event_begin gives no event, the
// mark is dropped.
void post_log_mark(combat_context* c, uint8_t code)
{
    queued_event* q = event_begin(c, nullptr, nullptr, code, route_log_mark);
    if (!q) return;
    q->ev.src_id = c->target_species;
    q->ev.value = (int32_t)clock_server_time(&g_main);
    q->ev.buff_damage = (int32_t)time(nullptr);
    event_queue(q, EVENT_ROAD_AREA);
}

queued_event header_event(uint8_t code, uint64_t now)
{
    // These records go straight into a list, so the whole record is zeroed first and a field that
    // the caller leaves alone is stored as 0.
    queued_event q;
    memset(&q, 0, sizeof q);
    q.ev.time = now;
    q.ev.statechange = code;
    return q;
}

int16_t to_i16(float v)
{
    // Only NaN differs from itself. It and the out-of-range values must be caught before the cast,
    // which is undefined for them: 40000 becomes 32767, and 12.9 is cut to 12.
    if (!(v == v)) return 0;
    if (v > 32767.0f) return 32767;
    if (v < -32768.0f) return -32768;
    return (int16_t)v;
}

float attr(const agent_record* a, uint32_t index)
{
    // An agent without an attribute array reads as 0. Only the upper end is capped here; to_i16
    // deals with low values and NaN.
    float v = a->base_attributes ? a->base_attributes[index] : 0.0f;
    return v > 32767.0f ? 32767.0f : v;
}

// All kinds but players share one marker. It keeps a profession number apart from an equal species
// number in the code field, which is why log_add_agent compares both fields.
uint32_t stored_elite(const agent_record* a) { return a->kind == agent_kind_player ? a->elite : log_agent_elite_none; }

uint32_t stored_code(const agent_record* a)
{
    if (a->kind == agent_kind_player) return a->profession;
    // The high half is forced to FFFF, so gadget species 0x1234 is stored as 0xFFFF1234 while a
    // character of species 0x1234 keeps the plain number.
    if (a->kind == agent_kind_gadget || a->kind == agent_kind_attack_target) return 0xFFFF0000u | a->species;
    return a->species;
}

bool owner_qualifies(combat_context* c, agent_record* a)
{
    // A minion is judged by its master, so it enters the log exactly when its owner would. The
    // squad_fight_ms stamp counts only if it equals the start of the current fight;
    // log_fight_initial_states zeroes it, so stamps from an earlier fight do not carry over.
    agent_record* o = a->master && a->master != c->sentinel ? a->master : a;
    switch (o->kind) {
    case agent_kind_player:
        return o->squad_member || o->squad_fight_ms == c->squad_fight_start_ms;
    case agent_kind_character:
        return o->squad_fight_ms == c->squad_fight_start_ms;
    case agent_kind_attack_target:
        return o->near_self != 0;
    case agent_kind_gadget: {
        uint64_t gadget = agent_game_gadget(o);
        uint64_t field = 0;
        // The field lies in the game's memory, which can vanish at any moment, so it is read under
        // the fault guard. A gadget that cannot be read stays out of the log.
        if (!gadget || !guard_copy(&field, (const void*)(uintptr_t)(gadget + gadget_owner_field), sizeof field))
            return false;
        return o->near_self && field;
    }
    default:
        return true;
    }
}

void fill_names(const agent_record* a, log_agent_entry* e, bool with_account)
{
    snprintf(e->names, sizeof e->names, "%s", a->name ? a->name : "");
    if (!with_account) return;
    uint32_t len = (uint32_t)strlen(e->names);
    // The account, its zero included, gets 60 bytes less the name's length; a
    // name that leaves no room for the zero gets neither account nor subgroup.
    if (len >= account_room) return;
    char* at = e->names + len + 1;
    // The strings lie one after another: name, zero, account, zero, subgroup. A 19-byte name
    // leaves 41 bytes, so at most 40 account bytes and a zero. Whatever the lengths, the subgroup
    // starts at offset 61 or lower and its three bytes end before offset 64.
    uint32_t room = account_room - len;
    const char* account = a->account && a->account[0] ? a->account : ":.0000";
    uint32_t n = (uint32_t)strnlen(account, room - 1);
    memcpy(at, account, n);
    at[n] = 0;
    at += n + 1;
    snprintf(at, subgroup_room, "%u", (unsigned)a->subgroup);
}

void replace_pool(slot_pool** field, slot_pool* fresh)
{
    // The field still holds the old pool until the next line. Both callers hold fight_lock, so no
    // other holder of that lock sees the state in between.
    pool_destroy_later(*field);
    *field = fresh;
}

void fill_text_time(char* out, size_t size, uint64_t wall)
{
    time_t t = (time_t)wall;
    struct tm local;
    // A time that cannot be converted gives an empty text. The format needs 9 bytes with its zero.
    if (localtime_s(&local, &t) == 0) strftime(out, size, "%H:%M:%S", &local);
    else out[0] = 0;
}

} // namespace

// writer_start is called without a test and must never be NULL. The other two may stay NULL;
// log_header_events then uses 0 in their place.
fight_links g_fight_links = {writer_start_default, nullptr, nullptr};

// Answers two questions that do not depend on each other: whether to write a log, and whether to
// keep the fight in the history. It reads only the input and the settings, and changes neither.
fight_verdict fight_verdict_of(const fight_verdict_input* in)
{
    const main_state& s = g_main;
    // The instanced and ordinary flags win over the WvW flag. That is why combat_start clears both
    // of them when it puts a fight under the WvW rules.
    bool pve = in->start_map_instanced || in->start_map_ordinary;
    bool wvw = !pve && in->start_map_wvw;
    bool valid = pve || wvw;
    bool long_enough = pve ? in->seconds >= s.minimum_log_duration_pve : in->seconds >= s.minimum_log_duration;
    bool minsq_ok = in->squad >= s.boss_encounter_minsq;
    // A maximum of 50 or more means no upper limit.
    bool maxsq_ok = s.boss_encounter_maxsq >= 50 || in->squad <= s.boss_encounter_maxsq;
    uint32_t pct = s.boss_encounter_pctsq < 100 ? s.boss_encounter_pctsq : 100;
    // Single precision on purpose: a squad size of 0 gives inf (passes) or NaN (fails).
    volatile float size = (float)in->squad_size;
    // With 40 percent required and a squad size of 10, 4 counted members pass (0.4 >= 0.4) and 3
    // fail.
    bool pct_ok = (float)in->squad / size >= (float)pct / 100.0f;
    bool enemy_ok = in->enemies >= s.boss_encounter_minenemy;
    bool enabled = (s.boss_encounter_saving && pve) || (s.boss_encounter_savewvw && wvw);

    fight_verdict v = {FIGHT_SAVE, 0};
    // The first failed test gives the one reason that is reported, so the order of this chain
    // decides which message the user sees. The squad and enemy limits apply to WvW fights only.
    if (!valid) v.refusal = FIGHT_REFUSE_MAP_TYPE;
    else if (!enabled) v.refusal = FIGHT_REFUSE_DISABLED;
    else if (!long_enough) v.refusal = FIGHT_REFUSE_SHORT;
    else if (wvw && !minsq_ok) v.refusal = FIGHT_REFUSE_SQUAD_MIN;
    else if (wvw && !maxsq_ok) v.refusal = FIGHT_REFUSE_SQUAD_MAX;
    else if (wvw && !pct_ok) v.refusal = FIGHT_REFUSE_SQUAD_PERCENT;
    else if (wvw && !enemy_ok) v.refusal = FIGHT_REFUSE_ENEMY_MIN;
    else if ((wvw && !in->squad_hit_target) || (pve && !in->target_engaged)) v.refusal = FIGHT_REFUSE_NO_INTERACT;

    bool worth = (pve && in->squad_hit_target) || (wvw && minsq_ok && maxsq_ok && pct_ok && enemy_ok) ||
                 s.ignore_wvw_conditions_historical;
    // A refused log can still be kept here. A 30-second instanced fight in which the squad hit the
    // target, with a log minimum of 60 and a fight minimum of 10, is refused as too short but
    // enters the history.
    v.keep_in_history = worth && valid && in->seconds >= s.minimum_fight_duration;
    return v;
}

// Each format takes exactly one string, the colour. Other values give nullptr, which cannot serve
// as a format, so combat_end asks only when there is a refusal.
const char* fight_refusal_format(uint32_t refusal)
{
    switch (refusal) {
    case FIGHT_REFUSE_MAP_TYPE: return "cblg: <c=#%s>log not saved due to invalid map type";
    case FIGHT_REFUSE_DISABLED: return "cblg: <c=#%s>log not saved due to saving disabled";
    case FIGHT_REFUSE_SHORT: return "cblg: <c=#%s>log not saved due to short duration";
    case FIGHT_REFUSE_SQUAD_MIN: return "cblg: <c=#%s>log not saved due to unmet condition (squad minimum)";
    case FIGHT_REFUSE_SQUAD_MAX: return "cblg: <c=#%s>log not saved due to unmet condition (squad maximum)";
    case FIGHT_REFUSE_SQUAD_PERCENT: return "cblg: <c=#%s>log not saved due to unmet condition (squad percent)";
    case FIGHT_REFUSE_ENEMY_MIN: return "cblg: <c=#%s>log not saved due to unmet condition (enemy minimum)";
    case FIGHT_REFUSE_NO_INTERACT: return "cblg: <c=#%s>log not saved due to no boss interact";
    default: return nullptr;
    }
}

// Appends the header records directly to the list instead of queueing them. combat_start calls
// this before it posts anything and while it holds fight_lock, so they precede the events of the
// new fight. A NULL list is skipped.
void log_header_events(combat_context* c, slot_pool* list, uint32_t kind)
{
    if (!list) return;
    uint64_t now = clock_now_ms();
    agent_record* rec = combat_self_agent(c);
    queued_event q = header_event(9, now);
    q.ev.src_id = header_magic;
    q.ev.dst_id = kind;
    q.ev.value = (int32_t)clock_server_time(&g_main);
    q.ev.buff_damage = (int32_t)time(nullptr);
    pool_take(list, &q);

    q = header_event(13, now);
    q.ev.src_id = rec->unique_id;
    pool_take(list, &q);

    q = header_event(14, now);
    q.ev.src_id = g_fight_links.log_language ? g_fight_links.log_language() : 0;
    pool_take(list, &q);

    // The build text and its zero stay in front of the statechange byte: the
    // record's bytes from there on are the file's, not the text's.
    q = header_event(54, now);
    constexpr size_t room = offsetof(combat_event, statechange) - offsetof(combat_event, src_id);
    char* text = (char*)&q.ev.src_id;
    // The text lies over src_id and the fields after it, so for this code they are not numbers. A
    // longer build text is cut to room - 1 bytes, and the bytes behind a shorter one stay 0.
    if (g_main.build) snprintf(text, room, "%s", g_main.build);
    pool_take(list, &q);

    q = header_event(15, now);
    q.ev.src_id = gcall_game_build();
    pool_take(list, &q);

    q = header_event(16, now);
    q.ev.src_id = g_main.map_word1;
    pool_take(list, &q);

    q = header_event(25, now);
    q.ev.src_id = g_main.map_id;
    pool_take(list, &q);

    uint32_t hooked = g_fight_links.map_hook_value ? g_fight_links.map_hook_value() : 0;
    if (hooked) {
        q = header_event(50, now);
        q.ev.src_id = hooked;
        pool_take(list, &q);
    }

    q = header_event(42, now);
    // At 40 ms a tick, 1500 ticks put src_id 60000 ms before now: the moment on this clock at
    // which the tick count was 0.
    q.ev.src_id = now - (uint32_t)(clock_game_tick(&g_main) * 40u);
    q.ev.value = (int32_t)g_main.map_word3;
    pool_take(list, &q);
}

// Adds an agent once to the agent table, together with a team event. Returns 1 when the agent was
// added or an equal entry was found, and 0 when it is uninitialised, already flagged for this log
// or does not qualify; so 0 does not mean that it is absent.
uint32_t log_add_agent(combat_context* c, agent_record* a, slot_pool* agents, slot_pool* events, uint32_t map_log)
{
    if (!a || !a->initialised) return 0;
    if (map_log ? a->in_map_log : a->in_squad_log) return 0;
    // Map logs and squad logs of instanced fights take any initialised agent; for other squad logs
    // the owner has to qualify.
    if (!map_log && !c->start_map_instanced && !owner_qualifies(c, a)) return 0;

    uint64_t id = a->unique_id;
    uint32_t code = stored_code(a);
    uint32_t elite = stored_elite(a);
    // A caller that already holds the agent's lock must hold fight_lock as well, as combat_end
    // does. This call then merely re-enters; otherwise the two locks would be taken in the wrong
    // order.
    combat_lock(c);
    if (agents) {
        pool_lock(agents);
        pool_iterator it;
        for (void* s = pool_iter_first(agents, &it); s; s = pool_iter_next(agents, &it)) {
            auto* e = (const log_agent_entry*)s;
            // All three values must match, so the same agent with a changed elite value gets a
            // second entry. A match adds no further team event and leaves the agent's log flag as
            // it is.
            if (e->unique_id == id && e->code == code && e->elite == elite) {
                pool_unlock(agents);
                combat_unlock(c);
                return 1;
            }
        }
        pool_unlock(agents);
    }

    log_agent_entry e;
    memset(&e, 0, sizeof e);
    e.unique_id = id;
    e.code = code;
    e.elite = elite;
    e.size_a = to_i16(roundf(a->size_a));
    e.size_b = to_i16(roundf(a->size_b));
    if (a->kind == agent_kind_player) {
        if (a->squad_member && c->start_map_instanced) {
            // The base of 1000 is taken off, so 2100 is stored as 1100. attr caps before the
            // subtraction, which makes 31767 the highest result. Other players keep the zeros from
            // the memset.
            e.toughness = to_i16(attr(a, 2) - 1000.0f);
            e.concentration = to_i16(attr(a, 7));
            e.healing = to_i16(attr(a, 5));
            e.condition = to_i16(attr(a, 6));
        }
        fill_names(a, &e, a->squad_member != 0);
        e.hostile = a->engaged_squad;
        // With squad_member 0 or 1 this gives 1 for a player outside the squad and 2 for a member,
        // while non-players keep 0. The counts in combat_end depend on these three values.
        e.squad = (uint8_t)(a->squad_member + 1);
    } else {
        if (a->kind == agent_kind_character) {
            e.toughness = to_i16(attr(a, 2));
            e.healing = e.condition = to_i16(attr(a, 6));
        }
        fill_names(a, &e, false);
    }

    queued_event team = header_event(22, clock_now_ms());
    team.ev.src_id = id;
    team.ev.value = a->team;
    if (events) pool_take(events, &team);
    // Squad and map log have separate flags, since one agent can be in both at once.
    if (map_log) a->in_map_log = 1;
    else a->in_squad_log = 1;
    if (agents) pool_take(agents, &e);
    combat_unlock(c);
    return 1;
}

void log_fight_initial_states(combat_context* c)
{
    combat_walk_live(c, [c](agent_record* a) {
        // These marks belong to the previous fight. Were in_squad_log left set, log_add_agent
        // would refuse the agent for the whole new fight.
        a->near_self = 0;
        a->squad_fight_ms = 0;
        a->in_squad_log = 0;
        agent_reset_tracked(a);
        if (a->kind == agent_kind_player && a->squad_member) {
            queued_event* q = event_begin(c, a, nullptr, 29,
                                          ROUTE_NO_ENRICH | ROUTE_NO_EXT | ROUTE_NO_STATS | ROUTE_NOT_IN_FIGHT |
                                              ROUTE_DST_RAW);
            if (q) {
                uint64_t at = gmem_account_id(agent_game_account(a));
                // The 16 bytes run past dst_id into the fields behind it. A failed read may have
                // copied a part of them, so all 16 are cleared.
                if (!at || !guard_copy(&q->ev.dst_id, (const void*)(uintptr_t)at, 16)) memset(&q->ev.dst_id, 0, 16);
                event_queue(q, EVENT_ROAD_AREA);
            }
        }
        if (a->kind == agent_kind_player || a->kind == agent_kind_character) {
            agent_buff_iterate(a, buffvisit_initial, (void*)(uintptr_t)2);
            uint16_t life = agent_read_state_u16(a);
            if (life == 1 || life == 2) {
                queued_event* q = event_begin(c, a, nullptr, life == 1 ? 4 : 5,
                                              ROUTE_NO_ENRICH | ROUTE_DST_RAW | ROUTE_KEEP_IN_LOG);
                if (q) {
                    q->ev.off_cycle = 0;
                    event_queue(q, EVENT_ROAD_AREA);
                }
            }
        } else {
            if (a->kind == agent_kind_attack_target) event_post_attack_target(c, a);
            agent_buff_iterate(a, buffvisit_initial, (void*)(uintptr_t)2);
        }
    });
}

void combat_start(combat_context* c)
{
    combat_lock(c);
    // A second trigger during a fight must change nothing, or it would wipe the running totals.
    if (c->squad_fight_start_ms) {
        combat_unlock(c);
        return;
    }
    // Members who have disconnected are cleared along with those present, because history_push
    // copies the statistics of both.
    combat_walk_squad(c, [](agent_record* r) { stats_clear_squad_part(&r->stats); });
    if (ring_list* cache = c->disconnected_cache) {
        rlist_lock(cache);
        for (void* e = rlist_head(cache); e; e = rlist_next(cache, e))
            stats_clear_squad_part(&((disconnected_cache_entry*)e)->stats);
        rlist_unlock(cache);
    }

    agent_record* rec = combat_self_agent(c);
    uint64_t now = clock_now_ms();
    if (c->player_folder) {
        c->player_folder[0] = 0;
        // The length of -1 converts the closing zero too. The call returns 0 when the name is
        // invalid or does not fit into 384 characters, and may leave partial text behind, so the
        // folder is emptied.
        if (rec->name && !MultiByteToWideChar(CP_UTF8, 0, rec->name, -1, c->player_folder, folder_bytes / 2))
            c->player_folder[0] = 0;
        c->player_folder[folder_bytes / 2 - 1] = 0;
    }
    if (c->guild_folder) {
        c->guild_folder[0] = 0;
        uint64_t name = gcall_account_name(agent_game_account(rec));
        if (name) gmem_copy_wide(name, c->guild_folder, folder_bytes / 2);
        c->guild_folder[folder_bytes / 2 - 1] = 0;
    }
    c->squad_fight_seconds = 0;
    // combat_end reads these two lists but does not replace them, so they are emptied here.
    replace_pool(&c->squad_log_agents, new_agent_pool());
    replace_pool(&c->deferred_ext_events, combat_pool_new(main_cache_chunk() / 16, sizeof(queued_event)));

    c->target_species = 1;
    c->fight_kind = 3;
    c->start_map_ordinary = c->map_is_ordinary;
    c->start_map_instanced = c->map_is_instanced;
    c->start_map_wvw = c->map_is_wvw;
    c->squad_last_activity_ms = now;
    c->start_on_next_hit = 0;
    c->squad_fight_start_time = (uint64_t)time(nullptr);
    memset(c->squad_markers, 0, sizeof c->squad_markers);

    // The first flag set wins: with 7 and 8 both set, mode is 2. Any mode puts the fight under the
    // WvW rules, whatever the map.
    uint32_t mode = rec->buff_flags[6] ? 1 : rec->buff_flags[7] ? 2 : rec->buff_flags[8] ? 4 : 0;
    if (c->map_is_wvw || mode) {
        c->target_name = c->wvw_name;
        if (g_main.boss_encounter_minenemy == 0) c->target_engaged = 1;
        c->start_map_wvw = 1;
        c->start_map_instanced = 0;
        c->start_map_ordinary = 0;
    } else {
        c->target_name = c->map_is_ordinary ? c->pve_name : c->default_name;
    }
    log_header_events(c, c->squad_log_events, 3);
    msglog_add(msglog_get(), 3, "squad: <c=#%s>combat started</c>", msglog_colour_yellow);

    // Set before anything is posted, so that the event thread files every initial state
    // under this fight (it appends under fight_lock, which is held until the end here).
    c->squad_fight_start_ms = now;

    post_log_mark(c, 9);
    if (mode) {
        queued_event* q = event_begin(c, nullptr, nullptr, 52,
                                      ROUTE_NO_ENRICH | ROUTE_NO_EXT | ROUTE_SRC_RAW | ROUTE_DST_RAW |
                                          ROUTE_DELIVER_ALWAYS);
        if (q) {
            q->ev.src_id = mode;
            event_queue(q, EVENT_ROAD_AREA);
        }
    }
    uint64_t squad = gcall_squad();
    bool active = squad && gmem_squad_active(squad);
    combat_walk_squad(c, [squad, active](agent_record* r) {
        // A member already in combat keeps its subgroup. The others get their current one, or 1
        // when no squad is active.
        if (!r->in_combat)
            r->subgroup = active ? (uint16_t)agent_squad_subgroup(r, squad) : 1;
    });
    log_fight_initial_states(c);
    // While a past fight is selected, the windows go on showing it and are not reset.
    if (!c->history_selected) worker_reset_all_windows(c, 0);
    combat_unlock(c);
}

// Builds a history record of the running fight. It must run before combat_end clears the start
// time, the last activity and the target name, all of which it reads.
uint32_t history_push(combat_context* c)
{
    combat_lock(c);
    uint64_t now = clock_now_ms();
    auto* h = (fight_history_record*)heap_alloc(sizeof(fight_history_record));
    h->created_ms = now;
    h->next = c->history;
    h->start_ms = c->squad_fight_start_ms;
    h->end_ms = c->squad_last_activity_ms;
    fill_text_time(h->start_text, sizeof h->start_text, c->squad_fight_start_time);
    // The duration runs up to now, not to end_ms: a fight started at 10000, last active at 70000
    // and closed at 75000 shows 65 seconds.
    float seconds = (float)(now - c->squad_fight_start_ms) / 1000.0f;
    fmt_duration(seconds, h->duration_text, sizeof h->duration_text, 0, 0, 1);
    snprintf(h->target_text, sizeof h->target_text, "%s", c->target_name ? c->target_name->text : "");
    h->fight_seconds = c->squad_fight_seconds;
    // The event pool is moved, not copied: the record owns it from here on, and the live fight
    // gets an empty one.
    h->events = c->fight_events;
    c->fight_events = new_event_pool();

    uint32_t n = 0;
    // Present members come first and cached ones take the places left, so disconnected players are
    // the first to be dropped at the limit. The walk cannot be stopped early, hence the test
    // inside it.
    combat_walk_squad(c, [h, &n](agent_record* r) {
        if (n >= history_player_limit) return;
        h->players[n] = r->stats;
        h->players[n].owner_id = r->unique_id;
        n++;
    });
    if (ring_list* cache = c->disconnected_cache) {
        rlist_lock(cache);
        for (void* e = rlist_head(cache); e && n < history_player_limit; e = rlist_next(cache, e)) {
            auto* entry = (disconnected_cache_entry*)e;
            h->players[n] = entry->stats;
            h->players[n].owner_id = entry->unique_id;
            n++;
        }
        rlist_unlock(cache);
    }
    h->player_count = n;
    // Linked in last, so the list never leads to a half-filled record.
    c->history = h;
    combat_unlock(c);
    return 1;
}

// A null record goes back to the live fight. The context and the members' views refer to the
// record from then on, so it must stay allocated while it is selected. No lock is taken here.
void history_select(combat_context* c, fight_history_record* record)
{
    combat_walk_squad(c, [record](agent_record* r) {
        if (record) agent_history_view_from_record(r, record);
        else r->view = nullptr;
    });
    c->history_selected = record;
    c->history_view_start = c->history_view_end = 0;
}

// Does not look for an existing entry, so the caller has to search first. The state stays 0 and no
// name is requested: id 1234 reads "1234" until something resolves it. Without a pool the result
// is nullptr.
name_record* name_record_add(combat_context*, uint32_t id, slot_pool* pool)
{
    name_record r;
    memset(&r, 0, sizeof r);
    r.id = id;
    snprintf(r.text, sizeof r.text, "%u", id);
    return pool ? (name_record*)pool_take(pool, &r) : nullptr;
}

void combat_end(combat_context* c)
{
    combat_lock(c);
    if (!c->squad_fight_start_ms) {
        combat_unlock(c);
        return;
    }
    uint64_t now = clock_now_ms();
    fight_verdict_input in = {};
    // Whole seconds, rounded down: 59999 ms counts as 59 and misses a minimum of 60.
    in.seconds = (now - c->squad_fight_start_ms) / 1000;
    in.start_map_ordinary = c->start_map_ordinary;
    in.start_map_instanced = c->start_map_instanced;
    in.start_map_wvw = c->start_map_wvw;
    in.squad_hit_target = c->squad_hit_target;
    in.target_engaged = c->target_engaged;
    in.squad_size = c->squad_size;

    slot_pool* agents = new_agent_pool();
    // The writer gets its own copy of the table, so the loop below can complete it without
    // changing the context's list.
    pool_copy_all(c->squad_log_agents, agents);
    for (uint32_t i = 0; i < c->slot_count && c->slots; i++) {
        uint16_t id = c->slots[i];
        if (!id) continue;
        // The slot table can change during the walk, so each id is looked up afresh, and a miss,
        // which gives the sentinel, is skipped.
        agent_record* a = agent_find(c, gcall_agent_by_id(id));
        if (!a || a == c->sentinel) continue;
        agent_lock(a);
        log_add_agent(c, a, agents, c->squad_log_events, 0);
        agent_unlock(a);
    }
    if (agents) {
        pool_iterator it;
        for (void* s = pool_iter_first(agents, &it); s; s = pool_iter_next(agents, &it)) {
            auto* e = (const log_agent_entry*)s;
            // A squad value of 2 without the hostile mark counts as squad, 1 with the mark as an
            // enemy. Non-players have 0 and count as neither.
            if (e->squad > 1 && !e->hostile) in.squad++;
            if (e->squad && e->hostile) in.enemies++;
        }
    }

    fight_verdict v = fight_verdict_of(&in);
    if (v.refusal) {
        msglog_add(msglog_get(), 3, fight_refusal_format(v.refusal), msglog_colour_yellow);
        pool_destroy_later(agents);
    } else {
        auto* job = (log_writer_context*)heap_alloc(sizeof(log_writer_context));
        job->time = (int64_t)time(nullptr);
        job->events = c->squad_log_events;
        // From here the job owns the events, the agents and both folder buffers. The context gets
        // replacements at once, so the next fight cannot write into memory that the writer thread
        // is reading.
        c->squad_log_events = new_event_pool();
        job->agents = agents;
        job->species = c->target_species;
        job->run_on_species = c->run_on_species;
        job->target_name = c->target_name;
        job->player_folder = c->player_folder;
        job->guild_folder = c->guild_folder;
        c->player_folder = (wchar_t*)heap_alloc(folder_bytes);
        c->guild_folder = (wchar_t*)heap_alloc(folder_bytes);
        // 520 bytes are 260 wide characters.
        job->path = (wchar_t*)heap_alloc(520);
        job->game_context = gcall_game_context();
        // After a successful start the job belongs to the thread and must not be touched here.
        // After a failure it is still ours, and the error code is read first because freeing the
        // job could overwrite it.
        if (!g_fight_links.writer_start(job)) {
            DWORD error = GetLastError();
            cblg_job_free(job);
            msglog_add(msglog_get(), msglog_channel_errors, "cblg: writer thread not started: error %d (%s)",
                       (int)error, log_error_text(error));
        }
    }

    if (v.keep_in_history) history_push(c);

    // The events held back during the fight go to the extensions now, marked with code 41, whether
    // or not a log is written.
    if (slot_pool* deferred = c->deferred_ext_events) {
        pool_lock(deferred);
        pool_iterator it;
        for (void* s = pool_iter_first(deferred, &it); s; s = pool_iter_next(deferred, &it)) {
            auto* q = (queued_event*)s;
            q->ev.statechange = 41;
            ext_deliver_area_event(c, q, nullptr, nullptr);
        }
        pool_unlock(deferred);
    }

    post_log_mark(c, 10);
    if (c->target_name && c->target_name != c->default_name)
        msglog_add(msglog_get(), 3, "squad: <c=#%s>combat stopped (%s)</c>", msglog_colour_yellow, c->target_name->text);
    else
        msglog_add(msglog_get(), 3, "squad: <c=#%s>combat stopped</c>", msglog_colour_yellow);

    // The default entry, not NULL, stands for no target. This follows the closing message and
    // history_push, which both still need the real name.
    c->target_name = c->default_name;
    c->run_on_species = 0;
    c->target_id = 0;
    c->squad_fight_start_ms = 0;
    c->squad_last_activity_ms = 0;
    c->fight_kind = 0;
    c->squad_hit_target = 0;
    c->target_engaged = 0;
    c->start_map_ordinary = 0;
    c->start_map_instanced = 0;
    c->start_map_wvw = 0;
    c->target_hit_squad = 0;
    // A list already handed to the history or the writer has an empty successor, which is kept.
    // Otherwise the events of this fight are discarded here, so they cannot leak into the next
    // one.
    if (pool_count(c->fight_events)) replace_pool(&c->fight_events, new_event_pool());
    if (pool_count(c->squad_log_events)) replace_pool(&c->squad_log_events, new_event_pool());
    combat_unlock(c);
}
