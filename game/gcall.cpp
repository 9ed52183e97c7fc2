/*
 * Each entry of g_game_addr used here is a function's address, a byte offset into an object's
 * function table, or, for the content manager, an offset into the game context. call, vcall and
 * transform_call turn the first two kinds into guarded calls and hand back raw 64-bit values, so a
 * 0 can be a failure or the game's own answer. Results that the game writes through pointers land
 * in locals first, so a call that faults halfway never leaves a partial result with the caller.
 * The skill timing read also shares a thread-local with the capture detour, so both must run on
 * one thread.
 */
#include "game/gcall.h"

#include <string.h>

#include "base/guard.h"
#include "game/gmem.h"

// The wrappers read this table at the time of each call, so an entry filled in later takes effect
// at once.
game_addr_table g_game_addr;

namespace {

// Written by the capture detour on the thread that runs the skill-data
// function, read right after the call on the same thread.
thread_local uint64_t t_captured_skill_data;

uint64_t call(uint64_t fn, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0)
{
    uint64_t r = 0;
    if (!fn || !guard_call6((const void*)(uintptr_t)fn, &r, a0, a1, a2)) return 0;
    return r;
}

// (*(fn**)obj)[slot / 8](obj, arg)
uint64_t vcall(uint64_t obj, uint64_t slot, uint64_t arg = 0)
{
    // The slot is a byte offset, not an index: 0x10 picks the third 8-byte pointer. Offset 0
    // stands for unresolved, so the first function of a table cannot be called this way.
    if (!obj || !slot) return 0;
    uint64_t vtbl = gmem_u64(obj, 0, 0);
    if (!vtbl) return 0;
    uint64_t fn = gmem_u64(vtbl, slot, 0);
    return fn ? call(fn, obj, arg) : 0;
}

uint32_t transform_call(uint64_t transform, uint64_t slot, float* out)
{
    if (!transform || !out || !slot) return 0;
    float v[3] = {0.0f, 0.0f, 0.0f};
    uint64_t vtbl = gmem_u64(transform, 0, 0);
    uint64_t fn = vtbl ? gmem_u64(vtbl, slot, 0) : 0;
    // The game's return value is dropped because the answer arrives in v; out keeps its old
    // contents unless the call completes.
    if (!fn || !guard_call6((const void*)(uintptr_t)fn, nullptr, transform, (uint64_t)(uintptr_t)v)) return 0;
    memcpy(out, v, sizeof v);
    return 1;
}

}  // namespace

uint64_t gcall_agent_by_id(uint16_t id)
{
    return id ? call(g_game_addr.agent_by_id, id) : 0;
}

uint64_t gcall_character_master(uint64_t ch) { return vcall(ch, g_game_addr.master_slot); }
uint64_t gcall_character_player(uint64_t ch) { return vcall(ch, g_game_addr.player_slot); }
uint64_t gcall_owner_agent(uint64_t owner) { return vcall(owner, 0x10); }

uint64_t gcall_member_table(uint64_t player)
{
    return player ? call(g_game_addr.member_table, player) : 0;
}

uint64_t gcall_player_member(uint64_t player)
{
    if (!player || !g_game_addr.member_entry_slot) return 0;
    // A member table of 0 needs no test here, since vcall refuses a null object.
    return vcall(gcall_member_table(player), g_game_addr.member_entry_slot);
}

uint64_t gcall_member_in_squad(uint64_t member)
{
    return member ? call(g_game_addr.member_in_squad, member) : 0;
}

uint64_t gcall_player_account(uint64_t player) { return vcall(player, g_game_addr.account_slot); }
uint64_t gcall_player_build(uint64_t player) { return vcall(player, g_game_addr.build_slot); }

uint64_t gcall_account_name(uint64_t account)
{
    if (!account) return 0;
    uint64_t name = call(g_game_addr.account_name, account);
    // A failed call leaves name at 0, for which gmem_u16 gives its fallback 0, so one test covers
    // both failure and an empty name.
    return gmem_u16(name, 0, 0) ? name : 0;
}

uint64_t gcall_squad() { return call(g_game_addr.squad); }
uint64_t gcall_game_context() { return call(g_game_addr.game_context); }

uint64_t gcall_content_manager()
{
    uint64_t off = g_game_addr.content_manager;
    return off ? gmem_u64(gcall_game_context(), off, 0) : 0;
}

static uint64_t content_lookup(uint64_t fn, uint32_t id, uint32_t kind)
{
    if (!id || !fn) return 0;
    uint64_t manager = gcall_content_manager();
    // The game takes the kind before the id, the reverse of this function's parameters, and
    // expects the address 8 bytes into the manager.
    return manager ? call(fn, manager + 8, kind, id) : 0;
}

uint64_t gcall_content_get(uint32_t id, uint32_t kind) { return content_lookup(g_game_addr.content_get, id, kind); }
uint64_t gcall_content_probe(uint32_t id, uint32_t kind) { return content_lookup(g_game_addr.content_probe, id, kind); }

uint64_t gcall_text_get(uint32_t id) { return call(g_game_addr.text_get, id, 0); }

uint64_t gcall_text_get_with_arg(uint32_t id, uint64_t arg)
{
    return id ? call(g_game_addr.text_get_with_arg, id, arg) : 0;
}

uint64_t gcall_text_decode(uint64_t handle, gcall_text_callback cb, void* user)
{
    // The first byte is read under the guard, so an unreadable handle is refused just like one
    // that starts with 0.
    if (!handle || !gmem_u8(handle, 0, 0) || !g_game_addr.text_decode) return 0;
    // Once called, the game owns the request and answers through the callback, whatever
    // it returns: only a refusal here, or a fault, leaves the request with the caller.
    return guard_call6((const void*)(uintptr_t)g_game_addr.text_decode, nullptr, handle,
                       (uint64_t)(uintptr_t)cb, (uint64_t)(uintptr_t)user)
               ? 1
               : 0;
}

uint32_t gcall_game_build() { return (uint32_t)call(g_game_addr.game_build); }
uint32_t gcall_framerate(uint32_t a, uint32_t b) { return (uint32_t)call(g_game_addr.framerate, a, b); }

uint32_t gcall_ping(uint64_t* ping, uint64_t* reference)
{
    if (!ping || !reference) return 0;
    uint64_t p = 0, r = 0;
    bool ok = g_game_addr.ping &&
              guard_call6((const void*)(uintptr_t)g_game_addr.ping, nullptr,
                          (uint64_t)(uintptr_t)&p, (uint64_t)(uintptr_t)&r);
    *ping = ok ? p : 0;
    *reference = ok ? r : 0;
    return ok ? 1 : 0;
}

uint64_t gcall_thread_init(uint64_t game_context) { return call(g_game_addr.thread_init, game_context); }

uint64_t gcall_level_scale(uint32_t table, uint32_t level)
{
    // The table number indexes a four-entry array, so it must be checked before the lookup below.
    // Level 100 is still accepted.
    if (table >= 4 || level > 100) return 0;
    return call(g_game_addr.level_scale[table], level);
}

float gcall_itemdef_value(uint64_t def)
{
    uint64_t fn = g_game_addr.itemdef_value;
    if (!def || !fn) return 0.0f;
    uint64_t bits = 0;
    // The game returns this value in a floating-point register, which the plain guard_call6 would
    // not pick up; bits receives its raw pattern.
    if (!guard_call6_xmm((const void*)(uintptr_t)fn, &bits, def, gmem_itemdef_u16_60(def),
                         gmem_itemdef_u32_4c(def)))
        return 0.0f;
    return guard_as_f32(bits);
}

uint32_t gcall_transform_position(uint64_t t, float* out)
{
    uint64_t base = g_game_addr.transform_slot;
    return base ? transform_call(t, base + 0x38, out) : 0;
}

uint32_t gcall_transform_facing(uint64_t t, float* out)
{
    uint64_t base = g_game_addr.transform_slot;
    // The facing function sits one entry before the velocity one. A base of 8 would give slot 0,
    // so it is refused together with the unresolved 0.
    return base > 8 ? transform_call(t, base - 8, out) : 0;
}

uint32_t gcall_transform_velocity(uint64_t t, float* out)
{
    return transform_call(t, g_game_addr.transform_slot, out);
}

void gcall_set_captured_skill_data(uint64_t data) { t_captured_skill_data = data; }
uint64_t gcall_captured_skill_data() { return t_captured_skill_data; }

uint32_t gcall_skill_timing_read(uint64_t def, gcall_skill_timing* out)
{
    uint64_t fn = g_game_addr.skill_data;
    if (!def || !fn || !out) return 0;
    alignas(8) uint8_t work[72] = {};
    // Bit pattern of positive infinity as a float. If the game leaves either field alone it stays
    // infinite, and so does the range computed below.
    const uint32_t inf = 0x7F800000u;
    memcpy(work + 0x24, &inf, 4);
    memcpy(work + 0x28, &inf, 4);
    // The game takes the address of the definition pointer, so it gets a local copy to point at.
    uint64_t def_copy = def;

    // A pass whose capture never fired must not inherit an earlier skill's data.
    t_captured_skill_data = 0;
    if (!guard_call6((const void*)(uintptr_t)fn, nullptr, (uint64_t)(uintptr_t)work,
                     (uint64_t)(uintptr_t)&def_copy, 0))
        return 0;

    gcall_skill_timing t = {};
    t.id = gmem_def_id(def);
    t.is_buff = (uint8_t)gmem_skilldef_is_buff(def);
    t.detail_flag = gmem_skilldetail_flag(gmem_field_u64_60(def));
    float a, b, c;
    memcpy(&a, work + 0x24, 4);
    memcpy(&b, work + 0x28, 4);
    memcpy(&c, work + 0x2C, 4);
    t.range = a > b ? a : b;
    t.second_value = c;
    t.timing_data = t_captured_skill_data;
    t.timing_state = 1;

    // If the capture never fired, timing_data is 0, both reads give 0 and the loop is skipped.
    uint32_t count = gmem_timing_count(t.timing_data);
    uint64_t list = gmem_timing_list(t.timing_data);
    if (count > gmem_count_limit) count = gmem_count_limit;
    for (uint32_t i = 0; list && i < count; i++) {
        uint8_t entry[3];
        // Entries are 9 bytes apart and only the first three are needed: a tag byte, then a 16-bit
        // count of milliseconds at an odd offset, hence the memcpy. Bytes 00 E8 03 mean tag 0 and
        // 1000 ms, so timing_first becomes 1.0. A later entry with the same tag class overwrites
        // the earlier one.
        if (!guard_copy(entry, (const void*)(uintptr_t)(list + 9ull * i), sizeof entry)) break;
        uint16_t ms;
        memcpy(&ms, entry + 1, 2);
        float seconds = (float)ms / 1000.0f;
        if (entry[0] == 0) t.timing_first = seconds;
        else t.timing_second = seconds;
        // Keeps the first nonzero time in list order.
        if (t.timing_earliest == 0.0f) t.timing_earliest = seconds;
    }

    // The second pass differs only in its last argument and reuses the work record as the first
    // left it. The capture is cleared again so that timing_data2 cannot repeat the first pass's
    // pointer.
    t_captured_skill_data = 0;
    if (!guard_call6((const void*)(uintptr_t)fn, nullptr, (uint64_t)(uintptr_t)work,
                     (uint64_t)(uintptr_t)&def_copy, 1))
        return 0;
    // The caller's record is filled only after both passes succeed, so a return of 0 leaves it
    // untouched.
    t.timing_data2 = t_captured_skill_data;
    *out = t;
    return 1;
}
