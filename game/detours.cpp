/*
 * Turns saved registers and the current game message into calls on the combat model and writes to
 * g_main. A detour takes values from its register block, from the message payload at fixed
 * offsets, or from both, resolves ids and pointers to agent records, then posts an event or stores
 * a value. hook_on_agent_created binds the records that later detours look up, and
 * hook_on_agent_removed takes them away. A failed lookup gives a sentinel record instead of null,
 * so detours that write to a record compare it with the sentinel first.
 */
#include "game/detours.h"

#include <windows.h>
#include <mmsystem.h>
#include <string.h>
#include <time.h>

#include "base/heap.h"
#include "base/log.h"
#include "base/msglog.h"
#include "base/sys.h"
#include "combat/agent.h"
#include "combat/agent_fields.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/event_post.h"
#include "combat/fight.h"
#include "combat/worker.h"
#include "ext/deliver.h"
#include "game/gcall.h"
#include "game/gmem.h"
#include "game/msg.h"
#include "host/clock.h"
#include "host/main_state.h"
#include "host/startup.h"

namespace {

constexpr uint32_t map_data_size = 20;
// Seconds from 1970-01-01 to 2001-01-01: 11323 days of 86400 seconds.
constexpr int64_t unix_to_2001 = 978307200;

uint32_t s_log_language;

// The payload of the message being dispatched when its first `bytes` bytes
// (all the detour reads) can be read; 0 while there is none.
uint64_t payload(uint32_t bytes) { return gmem_addr(current_game_message.payload, 0, bytes); }

agent_record* record_at(uint64_t p, uint64_t off) { return gmsg_record_of_id(combat_ctx(), p, off); }

uint32_t map_hook_value() { return g_main.map_level; }

}  // namespace

uint64_t detour_reg(const register_block* block, uint32_t offset)
{
    // All 8 bytes must lie inside the block, so the last offset accepted is its size minus 8.
    if (!block || offset + 8 > detour_block_bytes) return 0;
    uint64_t v;
    memcpy(&v, (const uint8_t*)block + offset, sizeof v);
    return v;
}

float detour_xmm_f32(const register_block* block, uint32_t index)
{
    // Sixteen vector registers are saved, 16 bytes apart: index 6 reads the 4 bytes at DETOUR_XMM0
    // + 96.
    if (!block || index > 15) return 0.0f;
    float v;
    memcpy(&v, (const uint8_t*)block + DETOUR_XMM0 + 16 * index, sizeof v);
    return v;
}

void detours_init()
{
    // The links are functions, not values, so a language or map level captured after this call is
    // still seen.
    g_fight_links.log_language = detour_log_language;
    g_fight_links.map_hook_value = map_hook_value;
}

uint32_t detour_log_language() { return s_log_language; }

// ---- agents ----

void hook_on_agent_created(register_block* block)
{
    if (!block) return;
    uint16_t id = (uint16_t)detour_reg(block, DETOUR_RBX);
    // A record is found again, and so removed, only through its game agent: an id
    // the game has no agent for would keep its record for ever.
    if (!gcall_agent_by_id(id)) return;
    agent_bind(agent_record_init((agent_record*)heap_alloc_untracked(sizeof(agent_record))), id);
}

void hook_on_agent_removed(register_block* block)
{
    if (!block) return;
    // RDX is not the agent itself: the agent pointer is read at 0x20 behind it, and becomes 0 when
    // that read fails.
    uint64_t agent = gmem_u64(detour_reg(block, DETOUR_RDX), 0x20, 0);
    // The record pointer stored in the game agent is taken only once the
    // combat context confirms it is bound to that agent's id.
    agent_record* r = agent_find(combat_ctx(), agent);
    if (!combat_is_sentinel(combat_ctx(), r)) agent_remove(r);
}

void hook_on_server_tick(register_block* block)
{
    if (block) clock_tick_sample(&g_main, (uint32_t)detour_reg(block, DETOUR_R9));
}

void hook_on_target_change(register_block* block)
{
    if (!block) return;
    combat_context* c = combat_ctx();
    agent_record* r = agent_find(c, detour_reg(block, DETOUR_RAX));
    // Stored before the checks below, so losing the target or picking a non-hostile one still
    // updates current_target, while the stored id and last_hostile_target keep the last target
    // that passed.
    c->current_target = r;
    if (combat_is_sentinel(combat_ctx(), r)) return;
    if (agent_iff(r, combat_self_agent(c)) != 1) return;
    // An attack target is replaced by its master for the id and the notification; current_target
    // keeps the attack target itself.
    if (r->kind == agent_kind_attack_target && !combat_is_sentinel(combat_ctx(), r->master)) r = r->master;
    uint64_t previous = c->stored_target_id;
    c->stored_target_id = r->unique_id;
    c->last_hostile_target = r;
    // Compared with the id read before the overwrite. Selecting A, then a target that fails the
    // checks, then A again notifies once, because the stored id was A all along.
    if (r->unique_id != previous && g_main.ext_want_combat) ext_notify_target_changed(r->unique_id);
}

void hook_on_combat_state(register_block* block)
{
    if (!block) return;
    agent_record* r = agent_find_by_object(combat_ctx(), detour_reg(block, DETOUR_RCX));
    if (combat_is_sentinel(combat_ctx(), r)) return;
    agent_combat_state(r, detour_reg(block, DETOUR_RDX) != 0);
}

// ---- buffs ----

void hook_on_buff_apply(register_block* block)
{
    // The size asked for must cover the highest byte read below, here the one at 23; a new field
    // further on needs a larger number.
    uint64_t p = payload(24);
    if (!block || !p) return;
    event_post_buff_apply(combat_ctx(), record_at(p, 6), record_at(p, 2), gmem_u32(p, 10, 0), gmem_u32(p, 14, 0),
                          gmem_u32(p, 18, 0), gmem_u8(p, 23, 0), 0);
}

void hook_on_buff_activate(register_block* block)
{
    uint64_t p = payload(14);
    if (!block || !p) return;
    // The third argument sits in a different register at each site: RSI here, RDX for the reset
    // and RBX for the change.
    event_post_buff_activate(combat_ctx(), record_at(p, 2), detour_reg(block, DETOUR_RSI), gmem_u32(p, 10, 0));
}

void hook_on_buff_reset(register_block* block)
{
    uint64_t p = payload(14);
    if (!block || !p) return;
    event_post_buff_reset(combat_ctx(), record_at(p, 2), detour_reg(block, DETOUR_RDX), gmem_u32(p, 10, 0));
}

void hook_on_buff_change(register_block* block)
{
    uint64_t p = payload(14);
    if (!block || !p) return;
    event_post_buff_change(combat_ctx(), record_at(p, 2), detour_reg(block, DETOUR_RBX), gmem_u32(p, 10, 0));
}

void hook_on_buff_remove_all(register_block* block)
{
    uint64_t p = payload(14);
    if (!block || !p) return;
    event_post_buff_remove(combat_ctx(), record_at(p, 2), record_at(p, 6), gmem_u32(p, 10, 0), 0, 1, 0);
}

void hook_on_buff_remove_one(register_block* block)
{
    uint64_t p = payload(8);
    uint64_t buff = detour_reg(block, DETOUR_RDX);
    if (!block || !p || !buff) return;
    // The 8 payload bytes hold only the two agent ids, so skill and instance ids come from the
    // buff object. The removal of all reads its skill id from the payload and passes 1 and no buff
    // where this passes 2 and the buff.
    event_post_buff_remove(combat_ctx(), record_at(p, 2), record_at(p, 6), gmem_buff_skill_id(buff),
                           gmem_buff_instance_id(buff), 2, buff);
}

void hook_on_buff_duration(register_block* block)
{
    if (!block) return;
    combat_context* c = combat_ctx();
    float ms = detour_xmm_f32(block, 6) * 1000.0f;
    uint32_t id = gmem_field_u32_14(gmem_u64(detour_reg(block, DETOUR_RBX), 0x18, 0));
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    // The array is null until game_setup_kind180 has run, and its count bounds the id.
    if (!(ms > 0.0f) || !c->kind180_durations || id >= c->kind180_count) return;
    // The first duration seen per id stays.
    if (c->kind180_durations[id] == 0.0f) c->kind180_durations[id] = ms;
}

void hook_on_buff_capture(register_block* block)
{
    if (!block) return;
    uint64_t character = gmem_field_character_70(detour_reg(block, DETOUR_RCX));
    agent_record* r = agent_find_by_object(combat_ctx(), character);
    // A build part of no known agent says nothing.
    if (combat_is_sentinel(combat_ctx(), r)) return;
    uint16_t value = (uint16_t)detour_reg(block, DETOUR_RDX);
    // Values 2 and 3 leave build_part as it was but are still posted below.
    if (value != 2 && value != 3) r->build_part = (uint8_t)value;
    event_post_statechange11(combat_ctx(), r, value);
}

// ---- combat texts ----

void hook_on_combat_text(register_block* block)
{
    if (!block) return;
    local_hit_text text;
    // The text is uninitialised until the copy succeeds, so a failed copy must post nothing.
    if (!gmem_copy(detour_reg(block, DETOUR_RDX), &text, sizeof text)) return;
    event_post_local_hit(combat_ctx(), &text);
}

void hook_filter_combat_text(register_block* block)
{
    if (!block || combat_ctx()->map_no_simulation) return;
    uint64_t text = detour_reg(block, DETOUR_RDX);
    if (!text) return;
    // no_obl_alltext wins over no_obl_combattext: with both set every text is hidden, with only
    // the second just those whose definition at 0x48 is a skill.
    bool skills_only = g_main.no_obl_combattext && !g_main.no_obl_alltext;
    bool every = g_main.no_obl_alltext != 0;
    if (every || (skills_only && gmem_def_kind(gmem_u64(text, 0x48, 0)) == content_kind_skill))
        gmem_combat_text_hide(text);
}

// ---- message-borne events ----

void hook_on_located(register_block* block)
{
    uint64_t p = payload(54);
    if (!block || !p) return;
    // Offset 41 is passed as an address, not a value; the 12 bytes from there to the byte at 53
    // lie within the checked payload.
    event_post_located(combat_ctx(), record_at(p, 7), nullptr, gmem_u32(p, 2, 0), gmem_u32(p, 9, 0),
                       gmem_u32(p, 13, 0), p + 41, gmem_u64(p, 33, 0), gmem_u64(p, 25, 0), gmem_u8(p, 53, 0));
}

void hook_on_located_short(register_block* block)
{
    uint64_t p = payload(6);
    if (!block || !p) return;
    // The short message has no agent; its u32 at 2 goes where the long form passes the one at 13.
    event_post_located(combat_ctx(), nullptr, nullptr, 0, 0, gmem_u32(p, 2, 0), 0, 0, 0, 0);
}

void hook_on_species_message(register_block* block)
{
    uint64_t p = payload(12);
    // The defaults are chosen to fail: an unreadable field at 6 reads as 1 and one at 10 as 0, and
    // either ends the detour.
    if (!block || !p || gmem_u16(p, 6, 1) != 0 || gmem_u16(p, 10, 0) == 0) return;
    agent_record* r = record_at(p, 2);
    if (combat_is_sentinel(combat_ctx(), r) || r->species != 19767 || r->activation_open) return;
    // Limits each record to one snapshot per 150 ms; the stamp is renewed only when a message gets
    // through.
    if (!clock_expired(r->species_message_ms, 150)) return;
    r->species_message_ms = clock_now_ms();
    r->activation_pseudo_skill = 23282;
    agent_snapshot_hit(r, 23281);
}

void hook_on_team_message(register_block* block)
{
    uint64_t p = payload(12);
    if (!block || !p) return;
    agent_record* r = record_at(p, 2);
    event_post_statechange22(combat_ctx(), r, gmem_u16(p, 10, 0), agent_team_id(r));
}

void hook_on_statechange17_message(register_block* block)
{
    uint64_t p = payload(38);
    if (!block || !p) return;
    // The payload check covers the pointer at 30 to 37 but not what it points to, so the inner
    // value needs its own guarded read.
    event_post_statechange17(combat_ctx(), gmem_u32(gmem_u64(p, 30, 0), 0, 0), gmem_u16(p, 6, 0));
}

void hook_on_skill_activity(register_block* block)
{
    uint64_t x = detour_reg(block, DETOUR_RCX);
    if (!block || !x) return;
    combat_context* c = combat_ctx();
    agent_record* r = agent_find(c, gcall_agent_by_id((uint16_t)gmem_u32(x, 0x10, 0)));
    if (combat_is_sentinel(combat_ctx(), r)) return;
    uint32_t frame = g_main.game_frames;
    uint64_t tag = gmem_u64(x, 0x30, 0);
    // True on the record's first call in a frame. tag_sum then holds the total of the last frame
    // with activity and tag_sum_prev the one before. Totals of 12, then 5, differ, so the next
    // active frame posts a 0 and then each of its tags; equal totals post nothing. Being a sum, it
    // ignores the order of the tags.
    if (r->tag_update_frame != frame) {
        if (r->tag_sum_prev != r->tag_sum) {
            r->tag_update_frame = 0;
            r->tag_report_frame = frame;
            event_post_statechange37(c, r, 0);
        }
        r->tag_sum_prev = r->tag_sum;
        r->tag_sum = 0;
    }
    if (r->tag_report_frame == frame) event_post_statechange37(c, r, tag);
    r->tag_sum += gmem_field_u32_14(tag);
    r->tag_update_frame = frame;
    // The u16 tested here is the field game_setup_kind142_marks sets to 1. The latest squad member
    // with such a tag replaces the one before.
    if (r->squad_member && gmem_field_u16_3e(tag)) c->tagged_member = r;
}

// ---- captured values and module state ----

void hook_capture_language(register_block* block)
{
    if (block) s_log_language = (uint32_t)detour_reg(block, DETOUR_R14);
}

void hook_capture_skill_data(register_block* block)
{
    if (block) gcall_set_captured_skill_data(detour_reg(block, DETOUR_RAX));
}

void hook_on_map_id(register_block* block)
{
    uint64_t p = payload(6);
    if (block && p) g_main.map_level = gmem_u32(p, 2, 0);
}

void hook_capture_pointer(register_block* block)
{
    if (block) g_main.game_state = detour_reg(block, DETOUR_RDX);
}

void hook_on_server_time(register_block* block)
{
    uint64_t p = payload(6);
    if (!block || !p) return;
    uint32_t base = gmem_u32(p, 2, 0);
    g_main.server_time_base = base;
    g_main.server_time_taken = timeGetTime();
    // The base counts seconds from 2001, so a base of 100 received at Unix time 978307305 gives a
    // skew of 5: the local clock is 5 seconds ahead. The 64-bit arithmetic keeps a negative skew
    // correct.
    g_main.server_time_skew = (int32_t)(_time64(nullptr) - (int64_t)base - unix_to_2001);
}

void gmsg_on_map_data(register_block* block)
{
    uint64_t p = payload(14);
    if (!block || !p) return;
    clock_tick_sample(&g_main, 0);
    uint64_t context = current_game_message.context;
    uint32_t size = gmsg_message_size(context);
    // The offsets below belong to the 20-byte layout. Any other size leaves the map fields
    // untouched, and the first one also warns and suppresses events; later ones return silently.
    if (size != map_data_size) {
        if (g_main.map_data_warned) return;
        g_main.map_data_warned = 1;
        log_printf("error: map data mismatch");
        msglog_add(msglog_get(), msglog_channel_errors,
                   "<c=#%s>error</c>: map data mismatch, expected 0x%x but got 0x%x", msglog_colour_red, map_data_size,
                   size);
        g_main.message_mismatch_seen = 1;
        g_main.events_suppressed = 1;
        return;
    }
    uint32_t map = gmem_u32(p, 6, 0);
    // The top two bits are ignored, so 0xC0000026 and 0x26 both count as map 38. When the ids
    // differ, the previous map id and words stay.
    if ((map & 0x3FFFFFFFu) == ((uint32_t)detour_reg(block, DETOUR_RAX) & 0x3FFFFFFFu)) {
        g_main.map_id = (uint16_t)map;
        g_main.map_word1 = gmem_u16(p, 10, 0);
        g_main.map_word2 = gmem_u16(p, 12, 0);
    }
    uint64_t holder = gmem_u64(gmem_u64(context, 0x08, 0), 0x28, 0);
    // The address is checked first, so a broken pointer chain keeps the old word instead of
    // storing 0.
    if (gmem_addr(holder, 0x70, 4)) g_main.map_word3 = gmem_u32(holder, 0x70, g_main.map_word3);
    // Reached even when the ids above did not match, but not after a size mismatch.
    if (g_main.reset_on_mapchange) {
        combat_reset_stats_all(combat_ctx());
        combat_reset_stats_squad(combat_ctx());
    }
}

void hook_on_game_exit(register_block* block)
{
    if (block) startup_stop_workers(&g_main);
}
