/*
 * Takes queued combat events one at a time and turns each into credits, log lines, list entries,
 * sums and extension deliveries. In event_process the two id fields arrive as pointers to agent
 * records; they are resolved first, then event_classify overwrites them with unique ids and fills
 * in the category and flags that the later steps read. Down and kill credit, target choice, the
 * fight and log lists and the sums follow, and outsiders' ids are masked just before delivery, so
 * that order matters. Shared fight state and the lists are changed under combat_lock.
 * process_local_event is the shorter route for the player's own events, and both routes end by
 * freeing the event.
 */
#include "combat/process.h"

#include <stdarg.h>
#include <string.h>
#include <time.h>

#include "base/msglog.h"
#include "base/pool.h"
#include "base/sys.h"
#include "base/text.h"
#include "combat/agent.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/direction.h"
#include "combat/intake.h"
#include "combat/refresh.h"
#include "combat/sim.h"
#include "combat/skills.h"
#include "combat/stats.h"
#include "game/gcall.h"
#include "host/clock.h"
#include "host/main_state.h"

namespace {

// Used twice in credit_down: as the reach back before full_health_ms, and as the offset added when
// that field is moved on after a down.
constexpr uint64_t down_window_ms = 2000;
// Upper bound in milliseconds, counted from the kill, on how much of a removed buff's remaining
// time is still simulated.
constexpr uint32_t kill_flush_ms = 1000;
constexpr uint32_t short_name_chars = 8;
// A combined incoming damage factor at or below this marks the target as having reduced damage.
constexpr float damage_reduced_factor = 0.85f;

// Hex digits without the '#', which the line formats supply themselves in their <c=#%s> tags.
const char* const colour_skill = "60FFFF";
const char* const colour_buff_damage = "FF60FF";
const char* const colour_control = "6060FF";
const char* const colour_amount = "F38400";
const char* const colour_duration = "C0C0C0";
const char* const colour_result = "A08080";
const char* const colour_value = "A0A0A0";
const char* const colour_minion = "808080";

bool is_player(const agent_record* r) { return r->kind == agent_kind_player; }

// Reads the master without a null check, so each record passed in, the sentinel included, must
// have a master set. An agent without one points at the sentinel.
bool squad_side(const agent_record* r) { return r->squad_member || r->master->squad_member; }

bool outsider_player(const agent_record* r) { return is_player(r) && !r->squad_member; }

// One bit per kind within three bits, so event_classify can pack both sides into one mask by
// shifting the source's bits up by three. An unknown kind gives 0.
uint8_t kind_bits(uint16_t kind)
{
    if (kind == agent_kind_player) return 1;
    if (kind == agent_kind_character) return 2;
    return agent_kind_is_gadget(kind) ? 4 : 0;
}

// Profession and species numbers share one field in the event, so a code has meaning only together
// with the kind stored beside it.
uint16_t code_of(const agent_record* r) { return is_player(r) ? r->profession : r->species; }

// Treats the id as the address of the record itself. For an event in processing that holds only
// until event_classify writes unique ids over the fields, so resolve first and classify
// afterwards. A raw id is a plain number and must not be turned into a pointer, hence the
// sentinel.
agent_record* record_or_sentinel(combat_context* ctx, uint64_t id, uint8_t raw)
{
    if (raw || !id) return ctx->sentinel;
    return (agent_record*)(uintptr_t)id;
}

// The declaration carries the format check: the format string is the third argument and its values
// begin at the fourth.
msglog_entry* log_line(uint32_t channel, uint32_t kind, const char* format, ...) LOG_PRINTF(3, 4);
msglog_entry* log_line(uint32_t channel, uint32_t kind, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    msglog_entry* e = msglog_vadd(msglog_get(), channel, kind, format, args);
    va_end(args);
    return e;
}

// Appends formatted text while room is left; len counts what is in the buffer.
// Lines are formatted for every squad event, so this takes only the
// conversions the line texts use (%s %u %d %lx), at a fraction of vsnprintf.
struct line_writer {
    char* out;
    uint32_t size;
    uint32_t len;
};

void put_char(line_writer& w, char c)
{
    // One byte stays reserved for the terminator that put writes, so text that doesn't fit is
    // dropped without an error. With size 10, len stops at 9.
    if (w.len + 1 < w.size) w.out[w.len++] = c;
}

// Copies up to the first stop character (or the end); the pieces are a few
// bytes each, where a runtime call per piece would cost more than the copy.
// Returns the position of the stop.
const char* put_until(line_writer& w, const char* s, char stop)
{
    char* out = w.out + w.len;
    // Needs a size of at least 1, or the subtraction wraps; put returns early on 0. When the
    // buffer is full the scan still goes on to the stop, so the returned position stays right for
    // the format loop.
    char* end = w.out + w.size - 1;
    while (*s && *s != stop) {
        if (out < end) *out++ = *s;
        s++;
    }
    w.len = (uint32_t)(out - w.out);
    return s;
}

void put_text(line_writer& w, const char* s) { put_until(w, s ? s : "(null)", 0); }

void put_unsigned(line_writer& w, uint64_t v, uint32_t base)
{
    // Digits come out lowest first and are then written backwards: 305 is stored as 5, 0, 3 and
    // printed as 305. The do loop makes 0 print as one digit, and 24 places hold the 20 decimal
    // digits of the largest 64-bit value.
    char digits[24];
    uint32_t n = 0;
    do {
        digits[n++] = "0123456789abcdef"[v % base];
        v /= base;
    } while (v);
    while (n) put_char(w, digits[--n]);
}

void put(line_writer& w, const char* format, ...) LOG_PRINTF(2, 3);
void put(line_writer& w, const char* format, ...)
{
    // The terminator is written at the end of each call and len isn't advanced past it, so a
    // second put on the same writer continues the line where the first ended.
    if (!w.size) return;
    va_list args;
    va_start(args, format);
    for (const char* f = format; *f; f++) {
        if (*f != '%') {
            // Step back by one because the loop's own f++ follows. For "ab%u" the copy stops at
            // '%', f is set to 'b', and the increment lands on '%' again.
            f = put_until(w, f, '%') - 1;
            continue;
        }
        switch (*++f) {
        case 's': put_text(w, va_arg(args, const char*)); break;
        case 'u': put_unsigned(w, va_arg(args, unsigned int), 10); break;
        case 'd': {
            int v = va_arg(args, int);
            if (v < 0) put_char(w, '-');
            // Widened to 64 bits before the sign is turned, as negating the smallest int would
            // overflow: -2147483648 prints its digits as 2147483648.
            put_unsigned(w, v < 0 ? (uint64_t)(-(int64_t)v) : (uint64_t)v, 10);
            break;
        }
        case 'l':
            if (f[1] == 'x') f++;
            put_unsigned(w, va_arg(args, unsigned long), 16);
            break;
        case '%': put_char(w, '%'); break;
        // Stepping back makes the character after '%' print as ordinary text. It also keeps a
        // format that ends in '%' from running past its terminator.
        default: f--; put_char(w, '%'); break;   // not a conversion of the line texts
        }
    }
    va_end(args);
    w.out[w.len] = 0;
}

const char* skill_name(combat_context* ctx, uint32_t skill, char* fallback, uint32_t size)
{
    const skill_record* r = skill_record_at(ctx, skill);
    // The id is compared because the lookup may hand back a record that isn't this skill's.
    // Without a match the number is printed into the caller's fallback buffer, which must
    // therefore live as long as the returned name is used.
    if (r->name && r->id == skill) return r->name;
    line_writer w = {fallback, size, 0};
    put(w, "%u", skill);
    return fallback;
}

// The live record of an instance id, confirmed by its unique id.
agent_record* confirmed(combat_context* ctx, uint16_t instance_id, uint64_t unique_id)
{
    if (!instance_id) return ctx->sentinel;
    agent_record* r = agent_find_live(ctx, gcall_agent_by_id(instance_id));
    // A live agent under the same instance id but with another unique id counts as not found, so
    // credit doesn't go to whoever holds the instance id now.
    return r != ctx->sentinel && r->unique_id == unique_id ? r : ctx->sentinel;
}

// Who a kept event credits: the source (or its master) or the destination (or its master).
agent_record* credited_source(combat_context* ctx, const queued_event* e)
{
    // A minion's deeds go to its master, found by the unique id that event_classify saved. If that
    // master can't be confirmed the result is the sentinel; there is no falling back to the
    // minion.
    if (e->src_has_master) return confirmed(ctx, e->ev.src_master_instance, e->src_master_id);
    return confirmed(ctx, e->ev.src_instance, e->ev.src_id);
}

agent_record* credited_destination(combat_context* ctx, const queued_event* e)
{
    if (e->dst_has_master) return confirmed(ctx, e->ev.dst_master_instance, e->dst_master_id);
    return confirmed(ctx, e->ev.dst_instance, e->ev.dst_id);
}

uint64_t later(uint64_t a, uint64_t b) { return a > b ? a : b; }

// INT32_MIN has no positive counterpart in 32 bits, so it becomes INT32_MAX instead of
// overflowing.
int32_t magnitude(int32_t v) { return v >= 0 ? v : v == INT32_MIN ? INT32_MAX : -v; }

// A downing hit: the damage and crowd control that led to it, and the strips
// the player suffered meanwhile.
void credit_down(combat_context* ctx, queued_event* q, agent_record* player)
{
    // The window opens 2000 ms before full_health_ms, clamped at zero, but not before the squad
    // fight began. With full_health_ms at 50000 and a fight start of 49000, from is 49000; with an
    // earlier fight start it is 48000.
    uint64_t from = player->full_health_ms > down_window_ms ? player->full_health_ms - down_window_ms : 0;
    from = later(from, ctx->squad_fight_start_ms);
    slot_pool* events = player->events;
    if (events) {
        pool_iterator it;
        for (void* s = pool_iter_newest(events, &it); s; s = pool_iter_newest_next(events, &it)) {
            const queued_event* e = (const queued_event*)s;
            // The walk goes from newest to oldest, so the first event before the window ends it.
            // This relies on the pool being kept in time order.
            if (e->ev.time < from) break;
            if (!e->in_range) continue;
            if (e->ev.dst_id == player->unique_id) {
                agent_record* a = credited_source(ctx, e);
                if (a == ctx->sentinel) continue;
                // Crowd control is credited twice over: its amount goes into the contribution
                // here, and the hit itself is counted as one below.
                stats_add(&a->stats, STAT_DOWNS_CONTRIBUTION, (float)event_amount(e));
                if (e->category == CAT_CROWD_CONTROL) stats_add(&a->stats, STAT_DOWNS_CC, 1.0f);
            } else if (e->ev.src_id == player->unique_id && e->ev.buff_remove == REMOVE_ALL &&
                       e->ev.iff == 1 &&
                       skill_record_at(ctx, e->ev.skill)->category == ctx->categories[0] &&
                       (e->ev.skill != skill_single_stack_counted || e->ev.result >= 2)) {
                // In a removal the source is the bearer who lost the buff and the destination is
                // the one who removed it, so the strip is credited to the destination.
                agent_record* remover = credited_destination(ctx, e);
                if (remover != ctx->sentinel) stats_add(&remover->stats, STAT_DOWNS_STRIPS, 1.0f);
            }
        }
    }
    // Moves the window on so that the same hits aren't credited to two downs. A down at 60000
    // stores 62000; if nothing else changes the field, the next down looks back to 60000.
    player->full_health_ms = q->ev.time + down_window_ms;
}

// Simulated ticks a removal turned into markers still count at death.
void flush_pending_at_kill(combat_context* ctx, agent_record* dst)
{
    slot_pool* pending = dst->pending_buff_events;
    if (!pending) return;
    slot_pool* revived = combat_pool_new(64, sizeof(queued_event));
    uint32_t to_tick = agent_ms_to_next_tick(dst);
    // Remaining time is cut to what fits in the flush window after the next tick is reached: 300
    // ms to the tick leaves a cap of 700, and 1000 ms or more leaves 0.
    int32_t cap = to_tick < kill_flush_ms ? (int32_t)(kill_flush_ms - to_tick) : 0;
    pool_lock(pending);
    pool_iterator it;
    for (void* s = pool_iter_first(pending, &it); s; s = pool_iter_next(pending, &it)) {
        queued_event* p = (queued_event*)s;
        // A marker keeps the buff's real skill in extra. The copy puts it back and clears the
        // mark, so that the simulation sees a normal buff event again.
        if (p->ev.buff_remove == PENDING_REMOVAL_MARK && revived) {
            queued_event copy = *p;
            copy.ev.skill = copy.ev.extra;
            copy.ev.extra = 0;
            copy.ev.buff_remove = 0;
            if (copy.ev.value > cap) copy.ev.value = cap;
            pool_take(revived, &copy);
        }
        // Each pending entry gets skill 0, marker or not, and also when the revived pool couldn't
        // be created. The copy above must be taken first, as the entry is changed in place.
        p->ev.skill = 0;
    }
    pool_unlock(pending);
    if (revived) {
        // Works on the private pool of copies, after the pending pool has been unlocked.
        buff_pass(dst, revived, BUFF_PASS_SIMULATION);
        pool_destroy_free(revived);
    }
}

void credit_kill(combat_context* ctx, queued_event* q, const skill_record* sk, agent_record* dst)
{
    // Both links are optional and both must agree on the skill before pending ticks are flushed.
    // This part applies to non-players too; everything after the player test below doesn't.
    if (g_intake_links.skill_ticks && g_intake_links.skill_kill_flush &&
        g_intake_links.skill_ticks(sk) && g_intake_links.skill_kill_flush(sk))
        flush_pending_at_kill(ctx, dst);
    if (!is_player(dst)) return;
    dst->last_killed_skill = q->ev.skill;
    // Credit reaches back to the later of the last downed time and the squad fight's start. An
    // event at exactly that time is left out, unlike in credit_down, where the lower bound is
    // included.
    uint64_t from = later(dst->downed_ms, ctx->squad_fight_start_ms);
    slot_pool* events = dst->events;
    if (events) {
        pool_iterator it;
        for (void* s = pool_iter_newest(events, &it); s; s = pool_iter_newest_next(events, &it)) {
            const queued_event* e = (const queued_event*)s;
            if (e->ev.time <= from) break;
            // Hits older than the one that downed the player belong to the down and were handled
            // by credit_down, so the walk ends at it.
            if (e->category == CAT_DIRECT_DAMAGE && e->ev.result == RESULT_DOWN) break;
            if (!e->in_range || e->ev.dst_id != dst->unique_id) continue;
            agent_record* a = credited_source(ctx, e);
            if (a != ctx->sentinel) stats_add(&a->stats, STAT_KILLS_CONTRIBUTION, (float)event_amount(e));
        }
    }
    // The time of this kill becomes the lower bound of the next walk, so damage already credited
    // here isn't counted again for a later death.
    dst->downed_ms = q->ev.time;
    // Bits 0 and 2 of the damage share do not depend on the member: one
    // live squad member is enough to read them.
    for (uint32_t i = 0; i < ctx->slot_count; i++) {
        agent_record* m = combat_tracked_at(ctx, i);
        if (m == ctx->sentinel || !m->squad_member) continue;
        uint32_t share = agent_damage_share(dst, m);
        if (share & 1) ctx->squad_kills++;
        if (share & 4) ctx->squad_kill_assists++;
        break;
    }
}

void direct_damage_credits(combat_context* ctx, queued_event* q, const skill_record* sk,
                           agent_record* src, agent_record* dst, bool src_squad, bool dst_squad)
{
    combat_event& e = q->ev;
    // Damage between exactly one squad side and one outside agent marks the outsider as engaged.
    // select_target reads that mark later in the same pass over the event, so this has to run
    // before it.
    if (e.value > 0 && src_squad != dst_squad) {
        agent_record* outside = src_squad ? dst : src;
        if (outside != ctx->sentinel) outside->engaged_squad = 1;
    }
    if (is_player(dst) && !q->dst_has_master && q->in_range) {
        uint32_t amount = event_amount(q);
        bool to_source = src != ctx->sentinel;
        // Handles the hit that follows a downing or killing one. If skill 100 downed the player
        // and the next in-range hit is also skill 100, its amount still counts towards the down;
        // with skill 200 it doesn't. Zero means that no skill is remembered.
        if (dst->last_downed_skill && e.skill == dst->last_downed_skill) {
            if (to_source) stats_add(&src->stats, STAT_DOWNS_CONTRIBUTION, (float)amount);
            e.off_cycle = 0;
        } else if (dst->last_killed_skill && e.skill == dst->last_killed_skill) {
            if (to_source) stats_add(&src->stats, STAT_KILLS_CONTRIBUTION, (float)amount);
        }
        // Both marks are dropped after one such hit whether it matched or not, so at most one
        // follow-up is credited.
        dst->last_downed_skill = dst->last_killed_skill = 0;
    }
    // Must stay below the follow-up test: were the skill remembered earlier, the downing hit would
    // match itself and be credited as its own follow-up.
    if (e.result == RESULT_DOWN && is_player(dst)) {
        dst->last_downed_skill = e.skill;
        credit_down(ctx, q, dst);
    }
    if (e.result == RESULT_KILL && dst != ctx->sentinel) credit_kill(ctx, q, sk, dst);
}

void post_target_set(combat_context* ctx, agent_record* target)
{
    queued_event* t = event_begin(ctx, nullptr, target, SC_TARGET_SET,
                                  ROUTE_NO_ENRICH | ROUTE_SRC_RAW | ROUTE_DELIVER_ALWAYS |
                                      ROUTE_ALSO_LOCAL);
    // The source id carries a species number here and not a record address, which is why the event
    // is begun with ROUTE_SRC_RAW.
    t->ev.src_id = target->species;
    // Two clocks travel in the event, the server's and the local wall clock in seconds, each
    // narrowed to 32 bits.
    t->ev.value = (int32_t)clock_server_time(&g_main);
    t->ev.buff_damage = (int32_t)time(nullptr);
    t->ev.flanking = agent_kind_is_gadget(target->kind);
    event_queue(t, EVENT_ROAD_AREA);
}

// Keeps the squad fight's target (under fight_lock).
void select_target(combat_context* ctx, agent_record* src, agent_record* dst, bool src_squad,
                   bool dst_squad)
{
    // A marked source acting on the squad is preferred; a marked destination is considered only
    // when the source doesn't qualify.
    agent_record* cand = nullptr;
    if (src->marker && dst_squad)
        cand = src;
    else if (dst->marker && src_squad)
        cand = dst;
    if (!cand || cand == ctx->sentinel) return;
    if (agent_life_state_any(cand) != 0 || ctx->map_is_wvw) return;
    // Naming a target also changes the fight kind from 3 to 1, so this branch won't run again for
    // the fight unless the kind is set back to 3.
    if (ctx->fight_kind == 3 && cand->marker == 1) {
        ctx->target_id = cand->unique_id;
        ctx->target_species = cand->species;
        ctx->target_name = cand->name_record ? cand->name_record : ctx->default_name;
        ctx->fight_kind = 1;
        post_target_set(ctx, cand);
        log_line(3, msglog_kind_none, "squad: <c=#%s>combat set to %u:%u (%s)</c>", msglog_colour_yellow,
                 (uint32_t)cand->species, agent_kind_is_gadget(cand->kind) ? 1u : 0u,
                 ctx->target_name ? ctx->target_name->text : "0");
        ctx->target_engaged = 1;
    } else if (ctx->fight_kind == 1 && cand->marker == 1 && cand->species != ctx->target_species &&
               !ctx->run_on_species) {
        // Stores the species of the current target, not of the newcomer, when a second marked
        // species appears. The first one stored is kept, as the test above requires the field to
        // be empty.
        ctx->run_on_species = ctx->target_species;
    }
    // Asks for a restart once per setting of target_hit_squad, when the squad side acts on a
    // marked agent that has already traded damage with it. engaged_squad may have been set by this
    // very event.
    if (!ctx->target_hit_squad && cand == dst && dst->marker == 1 && dst->engaged_squad &&
        ctx->squad_fight_start_ms) {
        ctx->target_hit_squad = 1;
        ctx->restart_requested = 1;
    }
}

bool kept_statechange(combat_context* ctx, uint8_t code)
{
    // Code 0 means the event is no state change and passes even without a table. The index can be
    // as high as 255, so the table must cover all codes.
    return code == 0 || (ctx->kept_statechanges && ctx->kept_statechanges[code]);
}

// The fight, squad-log and map-log lists and the held extension events
// change hands under fight_lock at fight start and end.
void append_to_lists(combat_context* ctx, queued_event* q, agent_record* src, agent_record* dst,
                     bool src_squad, bool dst_squad)
{
    const combat_event& e = q->ev;
    // The map log doesn't depend on a squad fight, so it is served before the test that leaves the
    // function when no fight runs or the event is older than its start.
    if (ctx->map_log_start && !q->not_for_log && !q->not_for_map_log && ctx->map_log_events)
        pool_take(ctx->map_log_events, q);
    uint64_t start = ctx->squad_fight_start_ms;
    if (!start || e.time < start) return;
    // keep_in_log overrides not_for_log for the squad log, but not for the map log above.
    if ((!q->not_for_log || q->keep_in_log) && ctx->squad_log_events) {
        pool_take(ctx->squad_log_events, q);
        if (q->category != CAT_STATECHANGE) {
            // Whoever faces the squad is stamped with the fight's start time. Comparing the stamp
            // with the current start tells whether an agent took part in this fight, with no need
            // to clear it between fights.
            if (dst_squad && src != ctx->sentinel) src->squad_fight_ms = start;
            if (src_squad && dst != ctx->sentinel) dst->squad_fight_ms = start;
        }
    }
    if (!q->not_in_fight && kept_statechange(ctx, e.statechange) && ctx->fight_events)
        pool_take(ctx->fight_events, q);
}

void sums(queued_event* q, agent_record* subject, agent_record* other, agent_record* sentinel, uint64_t now)
{
    if (subject == sentinel) {
        // A buff that ran out has no remover; its bearer still loses the stack.
        if (q->category == CAT_BUFF_REMOVE && other != sentinel) agent_stats_add_at(other, q, subject, other, now);
        return;
    }
    agent_stats_add_at(subject, q, subject, other, now);
    agent_record* master = subject->master;
    // The acting side's id is in dst_id for removals and in src_id otherwise, matching how the
    // callers choose the subject.
    uint64_t* id_field = q->category == CAT_BUFF_REMOVE ? &q->ev.dst_id : &q->ev.src_id;
    // For a minion the master gets the sums as well, with its own id written in as the actor for
    // that one call. A master that is also the other side is skipped here, because it gets its
    // call below.
    if (master != sentinel && master != other) {
        uint64_t saved = *id_field;
        *id_field = master->unique_id;
        agent_stats_add_at(master, q, subject, other, now);
        *id_field = saved;
    }
    // The other side is summed once, and not at all when an agent acts on itself. If it is the
    // subject's own master, the source id is set to the master's during the call and then
    // restored, since later steps still read it.
    if (other != sentinel && other != subject) {
        uint64_t saved = q->ev.src_id;
        if (master != sentinel && other->instance_id == master->instance_id)
            q->ev.src_id = master->unique_id;
        agent_stats_add_at(other, q, subject, other, now);
        q->ev.src_id = saved;
    }
}

// What extensions see of a player outside the squad: the profession as id.
void hide_outsiders(queued_event* q, const agent_record* src, const agent_record* dst)
{
    combat_event& e = q->ev;
    if (!q->src_raw) {
        if (outsider_player(src)) {
            e.src_id = src->profession;
            e.src_instance = OUTSIDER_INSTANCE;
        } else if (outsider_player(src->master)) {
            // A minion of an outsider keeps its own ids; just the link to its master is cut.
            e.src_master_instance = 0;
        }
    }
    if (!q->dst_raw) {
        if (outsider_player(dst)) {
            e.dst_id = dst->profession;
            e.dst_instance = OUTSIDER_INSTANCE;
        } else if (outsider_player(dst->master)) {
            e.dst_master_instance = 0;
        }
    }
}

bool extensions_listen(combat_context* ctx)
{
    // Events are withheld when no extension wants them, and on maps flagged as missing or without
    // simulation.
    return g_main.ext_want_combat && !ctx->map_no_simulation && !ctx->map_missing;
}

bool is_point_of_view(const agent_record* pov, const agent_record* src, const agent_record* dst)
{
    // A minion of the player counts as the player, on either side of the event.
    return pov == src || pov == dst || pov == src->master || pov == dst->master;
}

// ---- line texts ----

// The one short name of the Detail window's lines: at most 8 characters.
void short_name(combat_context* ctx, const agent_record* a, char* out, uint32_t size)
{
    const char* text = "???";
    if (a->kind == agent_kind_character || agent_kind_is_gadget(a->kind)) {
        if (a->name_record) text = a->name_record->text;
    } else if (a->profession < profession_count && ctx->profession_names) {
        text = ctx->profession_names + a->profession * profession_name_bytes;
    }
    // The cut is by characters and the result is in bytes, so eight multi-byte characters may need
    // more room than eight bytes. The next line then limits it to the buffer, whose size must be
    // at least 1.
    uint32_t n = text_utf8_prefix_bytes(text, short_name_chars);
    if (n + 1 > size) n = size - 1;
    memcpy(out, text, n);
    out[n] = 0;
}

}  // namespace

// ---- colours ----

const char* affiliation_colour(uint32_t code)
{
    // Callers pass either an agent's attitude or an event's iff value, so both numberings share
    // this table.
    switch (code) {
    case 0:
    case 3: return msglog_colour_green;
    case 2:
    case 4: return msglog_colour_yellow;
    case 1: return msglog_colour_red;
    default: return "FFFFFF";
    }
}

const char* skill_part_colour(uint32_t result, uint32_t shields)
{
    // Shields win over the result: a hit with result 1 and some shield absorption is shown in
    // yellow, not red.
    if (shields) return msglog_colour_yellow;
    if (result == 1) return msglog_colour_red;
    if (result == 2) return "8040FF";
    return "F38400";
}

const char* flag_colour(uint32_t flag) { return flag ? "FF60FF" : "60FFFF"; }

// ---- classification ----

uint8_t event_category_of(const queued_event* q)
{
    const combat_event& e = q->ev;
    // The order of the tests is the rule: the first non-zero field decides, and result is
    // consulted only when all four are zero. A buff event with value 5000 is an application; with
    // value 0 it is buff damage, its amount being in buff_damage.
    if (e.statechange) return CAT_STATECHANGE;
    if (e.activation) return CAT_ACTIVATION;
    if (e.buff_remove) return CAT_BUFF_REMOVE;
    if (e.buff) return e.value ? CAT_BUFF_APPLY : CAT_BUFF_DAMAGE;
    switch (e.result) {
    case RESULT_DEFIANCE: return CAT_DEFIANCE;
    case RESULT_CROWD_CONTROL: return CAT_CROWD_CONTROL;
    case RESULT_SNAPSHOT: return CAT_SNAPSHOT;
    default: return CAT_DIRECT_DAMAGE;
    }
}

void event_classify(combat_context* ctx, queued_event* q, agent_record* src, agent_record* dst)
{
    combat_event& e = q->ev;
    agent_record* sentinel = ctx->sentinel;
    q->category = event_category_of(q);
    // From here on the fields hold unique ids instead of record addresses, so src and dst must
    // have been resolved beforehand. Raw sides keep the number they came with.
    if (!q->src_raw) {
        e.src_id = src->unique_id;
        e.src_instance = src->instance_id;
        e.src_master_instance = src->master->instance_id;
    }
    if (!q->dst_raw) {
        e.dst_id = dst->unique_id;
        e.dst_instance = dst->instance_id;
        e.dst_master_instance = dst->master->instance_id;
    }
    if (!q->no_enrich) {
        if (src != sentinel) {
            q->src_subgroup = (uint8_t)src->subgroup;
            e.src_health_high = agent_health_fraction(src) >= 0.9f;
            e.flanking = agent_flank_value(src, dst);
            // Bit 1 stands for the source and bit 2 for the destination, so 3 means that both were
            // moving.
            if (agent_is_moving(src)) e.moving |= 1;
            if (src->master != sentinel) {
                q->src_has_master = 1;
                q->src_master_id = src->master->unique_id;
            }
        }
        if (dst != sentinel) {
            q->dst_subgroup = (uint8_t)dst->subgroup;
            e.dst_health_low = agent_health_fraction(dst) <= 0.5f;
            if (agent_is_moving(dst)) e.moving |= 2;
            if (dst->master != sentinel) {
                q->dst_has_master = 1;
                q->dst_master_id = dst->master->unique_id;
            }
            if ((q->category == CAT_DIRECT_DAMAGE || q->category == CAT_BUFF_DAMAGE) && dst->modifiers) {
                bool strike = q->category == CAT_DIRECT_DAMAGE;
                float m1 = dst->modifiers[strike ? 15 : 16], m2 = dst->modifiers[strike ? 20 : 21];
                // The first modifier is a percentage held at -100 or above so the factor can't
                // turn negative; the second multiplies it unless zero. With -20 and 0 the factor
                // is 0.8, which counts as reduced; with -20 and 1.1 it is 0.88, which doesn't.
                float factor = (m1 > -100.0f ? m1 : -100.0f) / 100.0f + 1.0f;
                if (m2 != 0.0f) factor *= m2;
                q->dst_damage_reduced = factor <= damage_reduced_factor;
            }
            // An exclusion code of 1 keeps the event out of the stats and the fight list; the logs
            // are still open to it.
            if (g_intake_links.exclusion_code && g_intake_links.exclusion_code(dst) == 1)
                q->no_stats = q->not_in_fight = 1;
        }
        if (q->category != CAT_STATECHANGE) {
            skill_record_get(ctx, e.skill, nullptr);
            if (!q->src_raw && !q->dst_raw) {
                // For a removal the remover is the destination, so squad involvement is judged by
                // that side.
                const agent_record* acting = q->category == CAT_BUFF_REMOVE ? dst : src;
                q->squad_involved = squad_side(acting);
            }
        }
        q->src_code = code_of(src);
        q->dst_code = code_of(dst);
        q->src_kind = src->kind;
        q->dst_kind = dst->kind;
        e.iff = agent_iff(src, dst);
        // Destination kind in the low three bits, source kind in the next three. A player hitting
        // a character gives 2 | (1 << 3), which is 10.
        q->kind_mask = (uint8_t)(kind_bits(dst->kind) | (kind_bits(src->kind) << 3));
    }
    // Also for unenriched events: the stunbreak credit reads it on statechange 56.
    q->in_range = (dst->in_range || q->dst_raw) && (src->in_range || q->src_raw);
    q->src_marked = src->marker == 1 || src->marker == 2 || src->owns_attack_target;
    q->dst_marked = dst->marker == 1 || dst->marker == 2 || dst->owns_attack_target;
}

// ---- lines ----

uint32_t event_agent_label(const agent_record* a, const agent_record* sentinel, char* out,
                           uint32_t size)
{
    if (!size) return 0;
    // The label is cut at agent_label_chars even when the caller's buffer is larger, so its length
    // doesn't depend on who asks.
    line_writer w = {out, size < agent_label_chars + 1 ? size : agent_label_chars + 1, 0};
    const agent_record* m = a->master;
    // An agent that is its own master is labelled as a plain agent, not as a minion.
    if (m && m != sentinel && m != a)
        put(w, "%s:%u <c=#%s>(minion:%u)</c>", m->name ? m->name : "", (uint32_t)m->instance_id,
            colour_minion, (uint32_t)a->instance_id);
    else
        put(w, "%s:%u", a->name ? a->name : "", (uint32_t)a->instance_id);
    return w.len;
}

// Writes one line for the event and returns its length without the terminator. Zero means that
// this event has no line, and callers use it to skip logging. Live lines carry full labels for
// both sides; the other time modes put the event's age in front and use short names.
uint32_t event_format_area(combat_context* ctx, const queued_event* q, const agent_record* subject,
                           const agent_record* other, char* out, uint32_t size, uint32_t time_mode,
                           uint64_t time_base, uint32_t verbose)
{
    if (!out || !size) return 0;
    out[0] = 0;
    const combat_event& e = q->ev;
    uint8_t category = q->category;
    if (category == CAT_SNAPSHOT || (category == CAT_BUFF_REMOVE && e.buff_remove == REMOVE_SINGLE_OF_ALL))
        return 0;

    char prefix[48] = "";
    char a_name[agent_label_chars + 1], b_name[agent_label_chars + 1];
    const char *a_colour, *b_colour;
    if (time_mode == LINE_TIME_LIVE) {
        event_agent_label(subject, ctx->sentinel, a_name, sizeof a_name);
        event_agent_label(other, ctx->sentinel, b_name, sizeof b_name);
        a_colour = affiliation_colour(agent_attitude(subject));
        b_colour = affiliation_colour(agent_attitude(other));
    } else {
        // Age in seconds, held at zero if the event is newer than the base: a base of 12000 and an
        // event at 9500 give 2.5.
        double seconds = time_base > e.time ? (double)(time_base - e.time) / 1000.0 : 0.0;
        prefix[0] = '-';
        fmt_duration(seconds, prefix + 1, sizeof prefix - 1, 0, 0, 1);
        a_name[0] = b_name[0] = 0;
        const agent_record* src = record_or_sentinel(ctx, e.src_id, q->src_raw);
        const agent_record* dst = record_or_sentinel(ctx, e.dst_id, q->dst_raw);
        // Outside live mode just one side is named, the other staying empty: the destination for
        // incoming lines and state changes, the source for the rest. The unnamed side takes the
        // colour of code 0 and the named one that of iff.
        if (time_mode == LINE_TIME_INCOMING || category == CAT_STATECHANGE) {
            short_name(ctx, dst, b_name, sizeof b_name);
            a_colour = affiliation_colour(0);
            b_colour = affiliation_colour(e.iff);
        } else {
            short_name(ctx, src, a_name, sizeof a_name);
            a_colour = affiliation_colour(e.iff);
            b_colour = affiliation_colour(0);
        }
    }
    char fallback[16];
    const char* s_name = skill_name(ctx, e.skill, fallback, sizeof fallback);
    uint32_t skill = e.skill;
    line_writer w = {out, size, 0};

    if (category == CAT_STATECHANGE) {
        const char* what = nullptr;
        switch (e.statechange) {
        case SC_DEAD: what = "dead"; break;
        case SC_DOWN: what = "down"; break;
        case SC_UP: what = "up"; break;
        case SC_STUNBREAK: what = "stunbreak"; break;
        default: break;
        }
        if (what) {
            if (verbose)
                put(w, e.statechange == SC_STUNBREAK ? "%s<c=#%s>%s</c> %s" : "%s<c=#%s>%s</c> is %s",
                    prefix, a_colour, a_name, what);
            else
                put(w, "%s <c=#%s>%s=</c> %s", prefix, a_colour, a_name, what);
            return w.len;
        }
        // These two name side b as the one acting on side a, the reverse of the other lines.
        if (e.statechange == SC_ACTIVATED_BUFF || e.statechange == SC_RESET_BUFF) {
            bool activated = e.statechange == SC_ACTIVATED_BUFF;
            if (verbose)
                put(w, activated ? "%s<c=#%s>%s</c> activated buff <c=#%s>%s:%u</c> on <c=#%s>%s</c> duration <c=#%s>%d</c>"
                                 : "%s<c=#%s>%s</c> reset buff <c=#%s>%s:%u</c> on <c=#%s>%s</c> duration <c=#%s>%d</c>",
                    prefix, b_colour, b_name, colour_skill, s_name, skill, a_colour, a_name,
                    colour_duration, e.value);
            else
                put(w, activated ? "%s <c=#%s>%s!</c><c=#%s>%s:%u</c> > <c=#%s>%s</c> <c=#%s>%d</c>"
                                 : "%s <c=#%s>%s?</c><c=#%s>%s:%u</c> > <c=#%s>%s</c> <c=#%s>%d</c>",
                    prefix, b_colour, b_name, colour_skill, s_name, skill, a_colour, a_name,
                    colour_duration, e.value);
            return w.len;
        }
        return 0;
    }

    switch (category) {
    case CAT_ACTIVATION: {
        if (e.activation == ACT_START) {
            if (verbose)
                put(w, "%s<c=#%s>%s</c> started activating <c=#%s>%s:%u</c> expected <c=#%s>%u</c> return <c=#%s>%u</c> result <c=#%s>%u</c>",
                    prefix, a_colour, a_name, colour_skill, s_name, skill, colour_amount,
                    (uint32_t)e.value, colour_value, (uint32_t)e.buff_damage, colour_result,
                    (uint32_t)e.result);
            else
                put(w, "%s <c=#%s>%s+ </c><c=#%s>%s:%u</c> <c=#%s>(%u)</c>", prefix, a_colour, a_name,
                    colour_skill, s_name, skill, colour_amount, (uint32_t)e.value);
            return w.len;
        }
        const char* verb = nullptr;
        switch (e.activation) {
        case ACT_FINISHED: verb = "finished activating"; break;
        case ACT_INTERRUPTED: verb = "interrupted activating"; break;
        case ACT_RESET: verb = "sequence reset after"; break;
        default: return 0;
        }
        // The two numbers change places between start and end: a start has its expected time in
        // value, while an end has the scaled time in buff_damage and the elapsed time in value.
        // The short lines follow the same switch.
        if (verbose)
            put(w, "%s<c=#%s>%s</c> %s <c=#%s>%s:%u</c> scaled <c=#%s>%u</c> elapsed <c=#%s>%u</c> result <c=#%s>%u</c>",
                prefix, a_colour, a_name, verb, colour_skill, s_name, skill, colour_amount,
                (uint32_t)e.buff_damage, colour_value, (uint32_t)e.value, colour_result,
                (uint32_t)e.result);
        else if (e.activation == ACT_RESET)
            put(w, "%s <c=#%s>%s- </c><c=#%s>%s:%u</c>", prefix, a_colour, a_name, colour_skill,
                s_name, skill);
        else
            put(w, "%s <c=#%s>%s- </c><c=#%s>%s:%u</c> <c=#%s>(%u)</c>", prefix, a_colour, a_name,
                colour_skill, s_name, skill, colour_amount, (uint32_t)e.buff_damage);
        return w.len;
    }
    case CAT_DIRECT_DAMAGE:
    case CAT_BUFF_DAMAGE:
    case CAT_DEFIANCE:
    case CAT_CROWD_CONTROL: {
        bool buff_damage = category == CAT_BUFF_DAMAGE;
        // Buff damage passes 0 as the result, so its result codes aren't coloured as if they were
        // those of a direct hit.
        const char* part = skill_part_colour(buff_damage ? 0 : e.result, e.shields);
        int32_t amount = buff_damage ? e.buff_damage : e.value;
        const char* skill_colour = buff_damage ? colour_buff_damage
                                   : category == CAT_DIRECT_DAMAGE ? colour_skill
                                                                   : colour_control;
        if (verbose) {
            const char* word = category == CAT_DEFIANCE        ? "defiance"
                               : category == CAT_CROWD_CONTROL ? "crowdcontrol"
                                                               : "for";
            put(w, "%s<c=#%s>%s</c> hit <c=#%s>%s</c> %s <c=#%s>%d</c> with <c=#%s>%s:%u</c> result <c=#%s>%u</c>",
                prefix, a_colour, a_name, b_colour, b_name, word, part, amount, skill_colour, s_name,
                skill, colour_result, (uint32_t)e.result);
            put(w, " iff <c=#%s>%u</c>", colour_value, (uint32_t)e.iff);
        } else {
            put(w, "%s <c=#%s>%s></c> <c=#%s>%s</c>: <c=#%s>%d</c> <c=#%s>%s:%u</c> <c=#%s>(%u)</c>",
                prefix, a_colour, a_name, b_colour, b_name, part, amount, skill_colour, s_name, skill,
                colour_result, (uint32_t)e.result);
        }
        return w.len;
    }
    case CAT_BUFF_APPLY: {
        // On an application a non-zero off_cycle means that an existing stack was changed, not a
        // new one added.
        bool change = e.off_cycle != 0;
        if (verbose) {
            put(w, change ? "%s<c=#%s>%s</c> changed buff <c=#%s>%s:%u</c> on <c=#%s>%s</c> added <c=#%s>%d</c>"
                          : "%s<c=#%s>%s</c> applied buff <c=#%s>%s:%u</c> on <c=#%s>%s</c> duration <c=#%s>%d</c>",
                prefix, a_colour, a_name, colour_skill, s_name, skill, b_colour, b_name, colour_amount,
                e.value);
            // Appended to the same line. overstack is printed as the duration for a change and
            // under its own name for a new stack.
            put(w, change ? " duration <c=#%s>%u</c> result <c=#%s>%u</c> iff <c=#%s>%u</c> active <c=#%s>%u</c>"
                          : " overstack <c=#%s>%u</c> result <c=#%s>%u</c> iff <c=#%s>%u</c> active <c=#%s>%u</c>",
                colour_amount, e.overstack, colour_result, (uint32_t)e.buff, colour_value,
                (uint32_t)e.iff, colour_value, (uint32_t)e.shields);
        } else {
            put(w, change ? "%s <c=#%s>%s*</c><c=#%s>%s:%u</c> > <c=#%s>%s</c> <c=#%s>(%d)</c>"
                          : "%s <c=#%s>%s+</c><c=#%s>%s:%u</c> > <c=#%s>%s</c> <c=#%s>(%d)</c>",
                prefix, a_colour, a_name, colour_skill, s_name, skill, b_colour, b_name, colour_amount,
                e.value);
        }
        return w.len;
    }
    case CAT_BUFF_REMOVE:
        if (verbose) {
            put(w, "%s<c=#%s>%s</c> removed buff <c=#%s>%s:%u</c> from <c=#%s>%s</c> duration remaining <c=#%s>%d</c>",
                prefix, a_colour, a_name, colour_skill, s_name, skill, b_colour, b_name, colour_amount,
                e.value);
            put(w, " type <c=#%s>%u</c> iff <c=#%s>%u</c> active <c=#%s>%u</c>", colour_result,
                (uint32_t)e.buff_remove, colour_value, (uint32_t)e.iff, colour_value,
                (uint32_t)e.shields);
        } else {
            put(w, "%s <c=#%s>%s-</c><c=#%s>%s:%u</c> > <c=#%s>%s</c> <c=#%s>(%d)</c>", prefix, a_colour,
                a_name, colour_skill, s_name, skill, b_colour, b_name, colour_amount, e.value);
        }
        return w.len;
    default:
        return 0;
    }
}

uint32_t format_local_event(combat_context* ctx, const queued_event* q, const agent_record* src,
                            const agent_record* dst, char* out, uint32_t size)
{
    if (!out || !size) return 0;
    const combat_event& e = q->ev;
    char a_name[agent_label_chars + 1], b_name[agent_label_chars + 1], fallback[16];
    event_agent_label(src, ctx->sentinel, a_name, sizeof a_name);
    event_agent_label(dst, ctx->sentinel, b_name, sizeof b_name);
    line_writer w = {out, size, 0};
    out[0] = 0;
    // Shows value unless it is zero, then buff_damage, and uses the activation code in place of a
    // missing skill id. The cast to unsigned long is needed because %lx reads that type from the
    // argument list.
    put(w, "<c=#%s>%s</c> hit <c=#%s>%s</c> for <c=#%s>%d</c> with <c=#%s>%s:%u</c> result <c=#%s>%lx</c> <c=#%s>iff %u</c>",
        affiliation_colour(agent_attitude(src)), a_name, affiliation_colour(agent_attitude(dst)),
        b_name, skill_part_colour(e.result, e.shields), e.value ? e.value : e.buff_damage,
        flag_colour(e.buff), skill_name(ctx, e.skill, fallback, sizeof fallback),
        e.skill ? e.skill : (uint32_t)e.activation, colour_result, (unsigned long)e.result,
        colour_duration, (uint32_t)e.iff);
    return w.len;
}

// ---- processing ----

void event_process(combat_context* ctx, queued_event* q)
{
    combat_event& e = q->ev;
    agent_record* sentinel = ctx->sentinel;
    // One clock read for the event's log lines and sums.
    uint64_t now = clock_now_ms();
    const skill_record* sk = skill_record_at(ctx, e.skill);
    // Resolve both records before event_classify runs, as it replaces the addresses in these
    // fields.
    agent_record* src = record_or_sentinel(ctx, e.src_id, q->src_raw);
    agent_record* dst = record_or_sentinel(ctx, e.dst_id, q->dst_raw);
    bool src_squad = squad_side(src), dst_squad = squad_side(dst);
    // deliver_always makes an event count as involved even with no squad agent on either side, but
    // the squad lines below still need one.
    bool involved = src_squad || dst_squad || q->deliver_always;
    bool outsider = outsider_player(src) || outsider_player(src->master) || outsider_player(dst) ||
                    outsider_player(dst->master);
    if (src_squad && dst_squad && g_intake_links.skill_mark_squad_use)
        g_intake_links.skill_mark_squad_use(skill_record_at(ctx, e.skill));

    event_classify(ctx, q, src, dst);
    // The subject is the one who acts. A removal has its remover in the destination, so the sides
    // are swapped for it; the lines and the sums both rely on this.
    agent_record* subject = q->category == CAT_BUFF_REMOVE ? dst : src;
    agent_record* other = subject == src ? dst : src;

    if (q->category == CAT_DIRECT_DAMAGE)
        direct_damage_credits(ctx, q, sk, src, dst, src_squad, dst_squad);
    if (e.statechange == SC_STUNBREAK && q->in_range && src != sentinel)
        stats_add(&src->stats, STAT_STUNBREAK_MS, (float)e.value);

    // A cheap test first, so that most events needn't take the lock here.
    bool may_target = (src->marker && dst_squad) || (dst->marker && src_squad);
    if (may_target && e.time >= ctx->squad_fight_start_ms) {
        combat_lock(ctx);
        // The time is tested again under the lock, because another thread may have started a new
        // fight since the first look.
        if (e.time >= ctx->squad_fight_start_ms) select_target(ctx, src, dst, src_squad, dst_squad);
        combat_unlock(ctx);
    }

    if (src_squad || dst_squad) {
        char line[event_line_bytes];
        if (event_format_area(ctx, q, subject, other, line, sizeof line, LINE_TIME_LIVE, 0, 1)) {
            msglog_add_text_at(msglog_get(), 2, q->category, line, now);
            agent_record* pov = combat_self_agent(ctx);
            // Area lines go to channel 2, and those that concern the player or the player's
            // minions go to channel 1 as well.
            if (pov != sentinel && is_point_of_view(pov, src, dst))
                msglog_add_text_at(msglog_get(), 1, q->category, line, now);
        }
    }

    if (!involved) {
        q->no_stats = q->not_in_fight = 1;
        // Uninvolved events stay in the logs only on an instanced map and when no player from
        // outside the squad, or minion of one, takes part.
        if (!(ctx->map_is_instanced && !outsider)) q->not_for_log = 1;
    }
    if (e.statechange == SC_EXTENSION2) skill_record_get(ctx, e.skill, nullptr);

    // Read without the lock just to skip the work when nothing is being recorded; append_to_lists
    // checks both start times again while holding it.
    if (ctx->map_log_start || ctx->squad_fight_start_ms) {
        combat_lock(ctx);
        append_to_lists(ctx, q, src, dst, src_squad, dst_squad);
        combat_unlock(ctx);
    }

    sums(q, subject, other, sentinel, now);
    // Has to come after the lines, lists and sums, which need the real ids, and before the event
    // is handed to extensions.
    hide_outsiders(q, src, dst);

    bool to_extensions = involved && !q->no_ext && extensions_listen(ctx);
    // A deferred event is put on the held list instead of being delivered now. If there is no such
    // list, extensions don't get it.
    if (to_extensions && q->deferred) {
        combat_lock(ctx);
        if (ctx->deferred_ext_events) pool_take(ctx->deferred_ext_events, q);
        combat_unlock(ctx);
    } else if (to_extensions) {
        // Area delivery gets null for a raw side, which has no agent; local delivery gets the
        // records as resolved, so there a raw side is the sentinel.
        agent_record* s = q->src_raw ? nullptr : src;
        agent_record* d = q->dst_raw ? nullptr : dst;
        if (g_intake_links.deliver_area) g_intake_links.deliver_area(ctx, q, s, d);
        if (q->also_local && g_intake_links.deliver_local) g_intake_links.deliver_local(ctx, q, src, dst);
    }
    // The event is owned by this function and is freed whichever way it was routed, so callers
    // must not touch it afterwards.
    event_free(q);
}

void process_local_event(combat_context* ctx, queued_event* q)
{
    combat_event& e = q->ev;
    agent_record* sentinel = ctx->sentinel;
    // One clock read: the event's time, its log line and its sums.
    uint64_t now = clock_now_ms();
    e.time = now;
    agent_record* src = record_or_sentinel(ctx, e.src_id, 0);
    agent_record* dst = record_or_sentinel(ctx, e.dst_id, q->dst_raw);
    agent_record* pov = combat_self_agent(ctx);
    // Without a self agent nothing is the player's own.
    if (pov == sentinel || !is_point_of_view(pov, src, dst)) {
        event_free(q);
        return;
    }
    event_classify(ctx, q, src, dst);
    e.off_cycle = agent_life_state_any(dst) == 2;
    // Replaces the category just set by event_classify, because local amounts carry their meaning
    // in the sign. A value of -500 is direct damage and 500 a direct heal; for buffs a buff_damage
    // of 120 is a heal, while 0 or less is damage.
    if (!e.buff)
        q->category = e.value > 0 ? CAT_DIRECT_HEAL : CAT_DIRECT_DAMAGE;
    else
        q->category = e.buff_damage < 1 ? CAT_BUFF_DAMAGE : CAT_BUFF_HEAL;
    // For the sums, what the player's minions do or suffer counts as the player's own. The agents'
    // real ids are put back before delivery.
    if (pov == src->master) e.src_id = pov->unique_id;
    if (pov == dst->master) e.dst_id = pov->unique_id;

    int32_t value = e.value, buff_damage = e.buff_damage;
    uint32_t overstack = e.overstack;
    bool heal = q->category == CAT_BUFF_HEAL || q->category == CAT_DIRECT_HEAL;
    // Heals with a non-zero iff are kept out of the stats.
    if (heal && e.iff) q->no_stats = 1;
    // Results from 3 up count with no amount in the sums. Below that the signs are dropped, since
    // the category already tells healing from damage.
    if (e.result >= 3) {
        e.value = e.buff_damage = 0;
        e.overstack = 0;
    } else {
        e.value = magnitude(value);
        e.buff_damage = magnitude(buff_damage);
        e.overstack = (uint32_t)magnitude((int32_t)overstack);
    }
    agent_record* self_stats = ctx->self_stats;
    // The other side of the sums is the destination when the player or a minion acted, and
    // otherwise the source.
    if (self_stats)
        agent_stats_add_at(self_stats, q, self_stats, pov == src || pov == src->master ? dst : src, now);
    // The signed amounts must be back before the line is formatted and the event delivered, as
    // both show the original values.
    e.value = value;
    e.buff_damage = buff_damage;
    e.overstack = overstack;

    char line[event_line_bytes];
    if (format_local_event(ctx, q, src, dst, line, sizeof line)) msglog_add_text_at(msglog_get(), 0, q->category, line, now);

    // Undoes the switch to the player's id made for the sums. A raw destination had its number
    // kept by event_classify and is left alone.
    e.src_id = src->unique_id;
    if (!q->dst_raw) e.dst_id = dst->unique_id;
    if (g_main.ext_want_combat && !ctx->map_no_simulation && g_intake_links.deliver_local)
        g_intake_links.deliver_local(ctx, q, src, dst);
    event_free(q);
}
