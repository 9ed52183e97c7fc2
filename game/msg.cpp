/*
 * Turns the game's messages into combat events. A dispatch function stores the message in a global
 * and calls the table entry for its id; handlers take no arguments, so the global must be set
 * first. Except for 32, which does nothing, each handler gets its payload through checked_payload,
 * resolves agent ids to records and posts events or updates the record. Some state spans messages:
 * flags left on a record by 67 and 71 steer later 76 and 71 messages.
 */
#include "game/msg.h"

#include <string.h>

#include "base/log.h"
#include "base/msglog.h"
#include "base/sys.h"
#include "combat/agent.h"
#include "combat/agent_fields.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/event_post.h"
#include "combat/stats.h"
#include "game/detours.h"
#include "game/gcall.h"
#include "game/gmem.h"
#include "host/clock.h"
#include "host/main_state.h"

game_message current_game_message;
game_message_second current_game_message_second;

namespace {

constexpr uint32_t gmsg_table_size = 65536;

// One record per handled message: expected size and which warn-once flag of the main
// state it reports through.
struct gmsg_check {
    uint32_t id;
    uint32_t expected;
    uint32_t flag;
};

const gmsg_check check_33 = {33, 17, 0};
const gmsg_check check_35 = {35, 38, 1};
const gmsg_check check_57 = {57, 62, 2};
const gmsg_check check_62 = {62, 30, 3};
const gmsg_check check_67 = {67, 69, 4};
const gmsg_check check_71 = {71, 14, 5};
const gmsg_check check_76 = {76, 9, 6};
const gmsg_check check_84 = {84, 22, 7};
static_assert(message_checked_handlers == 8, "one warn-once flag per checked handler");

// The payload of the current message when its size is the expected one, else
// 0 (reported once per handler). A refused payload is never read.
uint64_t checked_payload(const gmsg_check* check)
{
    // An unreadable context gives a size of all ones, which equals no expected size, so it is
    // refused and reported like a wrong size.
    uint32_t size = gmsg_message_size(current_game_message.context);
    if (size != check->expected) {
        gmsg_report_mismatch(&g_main.message_warned[check->flag], check->id, check->expected, size);
        return 0;
    }
    return current_game_message.payload;
}

// The agent id sits at +2 in the payloads of all handlers that call this. An unknown agent gives
// the sentinel, so callers test for that before changing record fields.
agent_record* record_of(uint64_t payload) { return gmsg_record_of_id(combat_ctx(), payload, 2); }

void end(agent_record* r, uint8_t kind, int16_t flag) { event_post_activation_end(combat_ctx(), r, kind, flag); }

void start(agent_record* r, uint32_t skill, int16_t mode, const uint32_t* words)
{
    event_post_activation_start(combat_ctx(), r, skill, mode, words);
}

void hit(agent_record* src, agent_record* dst, uint32_t skill, int32_t value, int32_t second,
         uint8_t result)
{
    event_post_direct_damage(combat_ctx(), src, dst, skill, value, (uint32_t)second, result);
}

// The cast restores the sign: 0xFFFF becomes -1, not 65535. An unreadable field gives 0.
int32_t i16_at(uint64_t obj, uint64_t off) { return (int16_t)gmem_u16(obj, off, 0); }

// Sub-kind (+13) and the second record (+14) of messages 35, 57 and 67.
bool sub_record(uint64_t payload, uint8_t* kind, uint64_t* s)
{
    *kind = gmem_u8(payload, 13, 0);
    *s = gmem_u64(payload, 14, 0);
    // Kind 0 is also what a failed read gives, so it counts as no sub-record.
    return *kind && *s;
}

void feed_tick(uint64_t payload) { clock_tick_sample(&g_main, gmem_u32(payload, 4, 0)); }

// A death-resistant downed state: the profession with that skill ignores the down.
bool down_ignored(agent_record* r) { return r->profession == 6 && agent_skillset_test(r, 5620); }

uint32_t skill_or(uint64_t s, uint64_t off, uint32_t fallback)
{
    // A skill id of 0, stored or from a failed read, is replaced by the caller's id, so the event
    // still names a skill.
    uint32_t v = gmem_u32(s, off, 0);
    return v ? v : fallback;
}

uint8_t result_of(uint64_t s, uint64_t off)
{
    uint8_t b = gmem_u8(s, off, 0);
    // Bit 0x10 wins over bit 0x01: 0x11 gives 2, 0x01 gives 1, and a byte with neither gives 0.
    return (b & 0x10) ? 2 : (b & 0x01) ? 1 : 0;
}

}  // namespace

uint32_t gmsg_message_id(uint64_t context)
{
    // A failed step yields 0, and reading from object 0 yields the next fallback, so a break
    // anywhere in the chain ends as all ones. gmsg_dispatch then drops the id as out of range.
    uint64_t info = gmem_u64(gmem_u64(context, 0x48, 0), 0x08, 0);
    return gmem_u32(info, 0x10, 0xFFFFFFFFu);
}

uint32_t gmsg_message_size(uint64_t context)
{
    uint64_t info = gmem_u64(gmem_u64(context, 0x48, 0), 0x08, 0);
    return gmem_u32(info, 0x20, 0xFFFFFFFFu);
}

void gmsg_report_mismatch(uint32_t* warned, uint32_t id, uint32_t expected, uint32_t actual)
{
    // A null warned pointer means no memory of earlier reports, so such a call reports every time.
    if (warned && *warned) return;
    if (warned) *warned = 1;
    log_printf("error: data mismatch (0x%lx)", (unsigned long)id);
    msglog_add(msglog_get(), msglog_channel_errors,
               "<c=#%s>error</c>: data mismatch (0x%lx), expected 0x%x but got 0x%x", msglog_colour_red,
               (unsigned long)id, expected, actual);
    g_main.message_mismatch_seen = 1;
    g_main.events_suppressed = 1;
}

agent_record* gmsg_record_of_id(combat_context* c, uint64_t obj, uint64_t off)
{
    if (!obj) return c->sentinel;
    return agent_find(c, gcall_agent_by_id(gmem_u16(obj, off, 0)));
}

// ---- dispatch ----

void gmsg_dispatch(register_block* block)
{
    if (!block) return;
    current_game_message.context = detour_reg(block, DETOUR_RBX);
    current_game_message.payload = gmem_u64(detour_reg(block, DETOUR_RBP) - 0x18, 0, 0);
    // Counts each dispatched message, including those without a handler.
    g_combat.message_counter++;
    uint32_t id = gmsg_message_id(current_game_message.context);
    void** table = g_combat.gmsg_handler_table;
    if (!table || id >= gmsg_table_size || !table[id]) return;
    ((gmsg_handler_fn)table[id])();
}

void gmsg_dispatch_second(register_block* block)
{
    if (!block) return;
    current_game_message_second.rdx = detour_reg(block, DETOUR_RDX);
    current_game_message_second.rsp = detour_reg(block, DETOUR_RSP);
    current_game_message_second.rsi = detour_reg(block, DETOUR_RSI);
    void** table = g_combat.gmsg_second_table;
    if (!table || !current_game_message_second.rsi) return;
    // A 16-bit id can reach 65535, so the second table needs 65536 entries. An unreadable id reads
    // as 0 and selects slot 0.
    uint16_t id = gmem_u16(current_game_message_second.rsi, 0, 0);
    if (table[id]) ((gmsg_handler_fn)table[id])();
}

void gmsg_handlers_install(combat_context* c)
{
    void** t = c->gmsg_handler_table;
    if (!t) return;
    t[32] = (void*)gmsg_on_32;
    t[33] = (void*)gmsg_on_33;
    t[35] = (void*)gmsg_on_35;
    t[57] = (void*)gmsg_on_57;
    t[62] = (void*)gmsg_on_62;
    t[67] = (void*)gmsg_on_67;
    t[71] = (void*)gmsg_on_71;
    t[76] = (void*)gmsg_on_76;
    t[84] = (void*)gmsg_on_84;
}

// ---- handlers ----

void gmsg_on_32() {}

void gmsg_on_33()
{
    uint64_t p = checked_payload(&check_33);
    if (!p) return;
    if (gmem_u64(p, 9, 0) && gmem_u8(p, 8, 0) == 114) end(record_of(p), 12, 1);
}

void gmsg_on_35()
{
    uint64_t p = checked_payload(&check_35);
    uint8_t kind;
    uint64_t s;
    if (!p || !sub_record(p, &kind, &s)) return;
    feed_tick(p);
    agent_record* r = record_of(p);
    int32_t v = gmem_u16(p, 34, 0);
    switch (kind) {
    case 13: {
        // The running activation is ended before the new one starts; in the other order the end
        // would hit the new activation.
        end(r, 3, 1);
        uint32_t words[3] = {gmem_u32(p, 22, 0), gmem_u32(p, 26, 0), gmem_u32(p, 30, 0)};
        start(r, gmem_u32(s, 2, 0), 1, words);
        break;
    }
    case 12:
        // The field at s+10 is the total and v the part reported first: v 300 with a total of 1000
        // gives 300 and 700.
        hit(gmsg_record_of_id(combat_ctx(), s, 2), r, 23300, v, i16_at(s, 10) - v, RESULT_CROWD_CONTROL);
        end(r, 11, 1);
        break;
    case 9:
        // The value is a base of 1000 plus both fields: v 200 and a field of 50 give 1250.
        hit(gmsg_record_of_id(combat_ctx(), s, 2), r, 23294, v + 1000 + i16_at(s, 7), 0, RESULT_CROWD_CONTROL);
        end(r, 11, 1);
        break;
    case 8:
        hit(gmsg_record_of_id(combat_ctx(), s, 2), r, 23296, i16_at(s, 6), 0, RESULT_CROWD_CONTROL);
        end(r, 11, 1);
        break;
    default: break;
    }
}

void gmsg_on_57()
{
    uint64_t p = checked_payload(&check_57);
    uint8_t kind;
    uint64_t s;
    if (!p || !sub_record(p, &kind, &s)) return;
    feed_tick(p);
    agent_record* r = record_of(p);
    switch (kind) {
    case 14: {
        int32_t w = i16_at(s, 12);
        // The fixed 680 goes into the second value and the rest into the first: w 1000 gives 320
        // and 680. Without the zero test, an empty or unreadable field would post -680.
        if (w) hit(gmsg_record_of_id(combat_ctx(), s, 2), r, 23297, w - 680, 680, RESULT_CROWD_CONTROL);
        break;
    }
    case 13:
        end(r, 13, 1);
        start(r, gmem_u32(s, 2, 0), 4, nullptr);
        break;
    case 12:
        // Here the fixed part comes first: a field of 500 gives 320 and 180.
        hit(gmsg_record_of_id(combat_ctx(), s, 2), r, 23295, 320, i16_at(s, 10) - 320, RESULT_CROWD_CONTROL);
        break;
    case 8:
        hit(gmsg_record_of_id(combat_ctx(), s, 2), r, 23298, i16_at(s, 6), 0, RESULT_CROWD_CONTROL);
        break;
    default: break;
    }
}

void gmsg_on_62()
{
    uint64_t p = checked_payload(&check_62);
    if (!p) return;
    agent_record* r = record_of(p);
    // The sentinel stands in for every unknown agent, so counting on it would mix unrelated
    // agents.
    if (!combat_is_sentinel(combat_ctx(), r) && r->in_combat) r->stats.message62_count++;
}

void gmsg_on_67()
{
    uint64_t p = checked_payload(&check_67);
    uint8_t kind;
    uint64_t s;
    if (!p || !sub_record(p, &kind, &s) || kind != 13) return;
    agent_record* r = record_of(p);
    end(r, 13, 1);
    start(r, gmem_u32(s, 2, 0), 5, nullptr);
    // Read by gmsg_on_76, which ends the activation with kind 15 while this is set.
    if (!combat_is_sentinel(combat_ctx(), r)) r->activation_reset_pending = 1;
}

void gmsg_on_71()
{
    uint64_t p = checked_payload(&check_71);
    if (!p || gmem_u8(p, 9, 0)) return;
    agent_record* r = record_of(p);
    float f = gmem_f32(p, 10, 0.0f);
    // Exact comparison against three values: a match opens pseudo activation 23275, and any other
    // value closes it. An unreadable float reads as 0 and so counts as closing.
    if (f == 367.0f || f == 360.0f || f == 391.02f) {
        end(r, 14, 1);
        start(r, 23275, 2, nullptr);
        if (!combat_is_sentinel(combat_ctx(), r)) r->activation_pseudo_open = 1;
    } else if (!combat_is_sentinel(combat_ctx(), r) && r->activation_pseudo_open) {
        r->activation_pseudo_open = 0;
        // Another skill may have replaced the pseudo activation since it opened; the end is posted
        // only if 23275 is still the record's current one.
        if (r->activation_skill == skill_record_at(combat_ctx(), 23275)) end(r, 5, 0);
    }
}

void gmsg_on_76()
{
    uint64_t p = checked_payload(&check_76);
    if (!p) return;
    agent_record* r = record_of(p);
    if (combat_is_sentinel(combat_ctx(), r)) return;
    if (r->activation_reset_pending) end(r, 15, 1);
    uint64_t now = clock_now_ms();
    // A stun break needs an open crowd control window around the present time, a state word of 0,
    // and the 1000 ms since the last down to have run out. An end time of 0 means no window.
    if (r->cc_window_end_ms && clock_after((uint32_t)now, (uint32_t)r->cc_window_start_ms) &&
        clock_after((uint32_t)r->cc_window_end_ms, (uint32_t)now) && agent_read_state_u16(r) == 0 &&
        clock_expired(r->downed_ms, 1000)) {
        // Passes the milliseconds the window had left: an end of 5000 at time 4200 gives 800.
        event_post_stunbreak(combat_ctx(), r, (int32_t)(r->cc_window_end_ms - now));
        // Closing the window keeps a second message 76 from reporting the same stun break again.
        r->cc_window_end_ms = 0;
    }
}

void gmsg_on_84()
{
    uint64_t p = checked_payload(&check_84);
    if (!p) return;
    feed_tick(p);
    uint64_t s = gmem_u64(p, 14, 0);
    if (!s) return;
    uint8_t k = gmem_u8(s, 0, 0);
    // Covers the lowest and highest kinds handled below; kinds between them without a case fall to
    // default.
    if (k < 45 || k > 145) return;
    combat_context* c = combat_ctx();
    agent_record* r = record_of(p);
    bool real = !combat_is_sentinel(combat_ctx(), r);
    // The source id's offset is a parameter because it differs by kind: +1 in many, +8, +9 or +13
    // in others.
    auto src = [&](uint64_t off) { return gmsg_record_of_id(c, s, off); };
    switch (k) {
    case 45: hit(src(1), r, skill_or(s, 5, 23286), 0, 0, RESULT_ABSORBED_FULL); break;
    case 48: {
        float f = gmem_f32(s, 5, 0.0f);
        // Scaled by 1000 to keep fractions in an integer: 0.25 is posted as 250. Zero, also the
        // result of a failed read, posts nothing.
        if (f != 0.0f) hit(src(9), r, skill_or(s, 14, 23276), float_to_i32(f * 1000.0f), 0, RESULT_DEFIANCE);
        break;
    }
    case 49: {
        end(r, 7, 0);
        uint8_t b = gmem_u8(s, 1, 0);
        // Odd values start 23284 and even ones 23285, each ended again at once below, so the
        // activation is momentary. A value above 3 leaves just the first end.
        if (b == 1 || b == 3) start(r, 23284, 3, nullptr);
        else if (b == 0 || b == 2) start(r, 23285, 3, nullptr);
        else break;
        end(r, 5, 0);
        break;
    }
    case 50:
        hit(src(1), r, skill_or(s, 5, 23287), (int32_t)gmem_u32(s, 11, 0), (int32_t)gmem_u32(s, 15, 0),
            result_of(s, 19));
        break;
    case 51:
        end(r, 9, 1);
        // Counters are kept for known agents only, but the state change and the killing hit are
        // posted for the sentinel too.
        if (real) {
            stats_add(&r->stats, STAT_TIMES_DIED, 1.0f);
            if (r->squad_member) c->squad_deaths++;
        }
        event_post_statechange(c, r, SC_DEAD, 0);
        hit(src(8), r, skill_or(s, 4, 23288), 0, 0, RESULT_KILL);
        break;
    case 52:
        end(r, 10, 1);
        if (real) {
            stats_add(&r->stats, STAT_TIMES_DOWNED, 1.0f);
            if (r->squad_member) c->squad_downs++;
            // Takes back the counts added just above, so an ignored down nets to zero. It also
            // leaves downed_ms alone, so gmsg_on_76 does not hold back stun breaks for it. The
            // down event itself is still posted.
            if (down_ignored(r)) {
                stats_add(&r->stats, STAT_TIMES_DOWNED, -1.0f);
                if (r->squad_member) c->squad_downs--;
                r->full_health_ms = clock_now_ms() + 2000;
            } else {
                r->downed_ms = clock_now_ms();
            }
        }
        event_post_statechange(c, r, SC_DOWN, 0);
        hit(src(8), r, skill_or(s, 4, 23289), 0, 0, RESULT_DOWN);
        break;
    case 53: event_post_located(c, nullptr, nullptr, 0, 0, gmem_u32(s, 1, 0), 0, 0, 0, 0); break;
    case 54: {
        agent_record* from = src(1);
        event_post_located(c, from, r, gmem_u32(s, 9, 0), gmem_u32(s, 13, 0), gmem_u32(s, 54, 0), 0, 0, 0, 0);
        // Limited to hits this species deals to itself, and throttled through species_hit_ms with
        // a 300 ms interval.
        if (real && r->species == 17172 && from == r && clock_expired(r->species_hit_ms, 300)) {
            r->species_hit_ms = clock_now_ms();
            r->activation_pseudo_skill = 23278;
            agent_snapshot_hit(r, 23277);
        }
        break;
    }
    case 55:
    // Shares the layout of 54 up to +9, but takes its next value from +17 and has none from +54.
    case 145:
        event_post_located(c, src(1), r, gmem_u32(s, 9, 0), gmem_u32(s, 17, 0), 0, 0, 0, 0, 0);
        break;
    case 56: hit(src(1), r, skill_or(s, 5, 23290), 0, 0, RESULT_EVADE); break;
    case 60:
        hit(src(1), r, skill_or(s, 5, 23291), 0, 0, RESULT_INTERRUPT);
        end(r, 8, 1);
        break;
    case 61: hit(src(1), r, skill_or(s, 5, 23292), 0, 0, RESULT_ABSORB); break;
    case 66: hit(src(1), r, skill_or(s, 5, 23293), 0, 0, RESULT_MISS); break;
    case 69: end(r, 5, 0); break;
    case 70: end(r, 6, 1); break;
    case 71: end(r, 4, 1); break;
    case 73:
        // The state reader's fallback for an unknown agent is not a state.
        if (real && agent_read_state_u16(r)) event_post_statechange(c, r, SC_UP, down_ignored(r) ? 1 : 0);
        break;
    case 76: {
        // One nonzero component of the three is enough to count as moving; unreadable ones read as
        // 0.
        bool moving = gmem_f32(s, 6, 0.0f) != 0.0f || gmem_f32(s, 10, 0.0f) != 0.0f ||
                      gmem_f32(s, 14, 0.0f) != 0.0f;
        event_post_statechange55(c, r, moving ? 1 : 0);
        break;
    }
    case 135: {
        float f = gmem_f32(s, 5, 0.0f);
        // Same scaling as kind 48, but the skill is fixed instead of being read from the record.
        if (f != 0.0f) hit(src(9), r, 23276, float_to_i32(f * 1000.0f), 0, RESULT_DEFIANCE);
        break;
    }
    case 142:
        // The value is a float here, while kind 50 carries two integers; both fall back to skill
        // 23287.
        hit(src(13), r, skill_or(s, 9, 23287), float_to_i32(gmem_f32(s, 1, 0.0f)), 0, result_of(s, 18));
        break;
    case 144:
        event_post_located(c, src(1), r, gmem_u32(s, 9, 0), gmem_u32(s, 13, 0), gmem_u32(s, 54, 0), 0, 0, 0, 0);
        break;
    default: break;
    }
}
