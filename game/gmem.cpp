/*
 * Reads and writes fields of game objects given as raw addresses, each at a fixed or scanned byte
 * offset, with every direct access under the fault guard. A null object or a failed read turns
 * into a fallback value, which lets chained readers pass a 0 on to the next link without testing
 * it. Lists that the game may change meanwhile are walked with their count and base re-read at
 * each step and a cap on the number of steps. The scans and kind lookups also depend on
 * g_gmem_links: while a link is unset, they find nothing or give their default.
 */
#include "game/gmem.h"

#include <windows.h>
#include <mmsystem.h>
#include <string.h>

#include "base/guard.h"
#include "combat/agent_fields.h"
#include "game/game_addr.h"
#include "game/gcall.h"

// Callbacks and tables supplied by other parts of the module. Each use tests its link for null
// first, so the readers can run before the links are set.
gmem_model_links g_gmem_links;

namespace {

template <typename T>
inline T read_at(uint64_t obj, uint64_t off, T fallback)
{
    T v;
    // The null test has to come before the addition: 0 plus an offset is no longer null and would
    // be tried as a real address. v is uninitialised and is used only after a successful read.
    if (!obj || !guard_read((const void*)(uintptr_t)(obj + off), &v)) return fallback;
    return v;
}

template <typename T>
inline uint32_t write_at(uint64_t obj, uint64_t off, T value)
{
    if (!obj) return 0;
    return guard_copy((void*)(uintptr_t)(obj + off), &value, sizeof value) ? 1 : 0;
}

inline uint64_t scanned(uint64_t obj, uint64_t off, uint64_t adjust)
{
    // An offset of 0 means unresolved. It is tested before the subtraction, which would otherwise
    // wrap to a huge offset.
    return off ? read_at<uint64_t>(obj, off - adjust, 0) : 0;
}

}  // namespace

uint8_t gmem_u8(uint64_t obj, uint64_t off, uint8_t fb) { return read_at<uint8_t>(obj, off, fb); }
uint16_t gmem_u16(uint64_t obj, uint64_t off, uint16_t fb) { return read_at<uint16_t>(obj, off, fb); }
uint32_t gmem_u32(uint64_t obj, uint64_t off, uint32_t fb) { return read_at<uint32_t>(obj, off, fb); }
uint64_t gmem_u64(uint64_t obj, uint64_t off, uint64_t fb) { return read_at<uint64_t>(obj, off, fb); }
float gmem_f32(uint64_t obj, uint64_t off, float fb) { return read_at<float>(obj, off, fb); }

uint32_t gmem_copy(uint64_t src, void* dst, uint32_t n)
{
    if (src && guard_copy(dst, (const void*)(uintptr_t)src, n)) return 1;
    // A failed copy may have filled part of dst, so the whole buffer is zeroed and the caller sees
    // either all of the data or zeros.
    memset(dst, 0, n);
    return 0;
}

uint64_t gmem_addr(uint64_t obj, uint64_t off, uint32_t width)
{
    if (!obj) return 0;
    uint64_t a = obj + off;
    // This returns the address of the field, not its value. The probe covers all width bytes but
    // holds only for this moment, so a later read through the address still needs the guard.
    return guard_probe((const void*)(uintptr_t)a, width) ? a : 0;
}

uint32_t gmem_copy_wide(uint64_t src, wchar_t* dst, uint32_t cap)
{
    if (!dst || !cap) return 0;
    dst[0] = 0;
    if (!src) return 0;
    // Copy page by page: a string that ends just before an unmapped page is
    // still read whole.
    uint32_t n = 0;
    // One slot is kept for the terminator, so a cap of 1 gives an empty string without reading
    // anything.
    while (n + 1 < cap) {
        uint64_t at = src + (uint64_t)n * 2;
        // Bytes left in the current page. At page offset 4090 that is 6, so this round copies 3
        // characters and the next starts on the new page, which is touched only if no terminator
        // was found.
        uint64_t page_left = 4096 - (at & 4095);
        uint32_t chunk = (uint32_t)(page_left / 2);
        // At an odd address the last byte of a page holds half a character. Without this minimum
        // the chunk would be 0 and the loop would never advance.
        if (chunk == 0) chunk = 1;
        if (chunk > cap - 1 - n) chunk = cap - 1 - n;
        if (!guard_copy(dst + n, (const void*)(uintptr_t)at, (size_t)chunk * 2)) {
            // Text from earlier pages is dropped too: a string is returned whole, cut at cap, or
            // not at all.
            dst[0] = 0;
            return 0;
        }
        for (uint32_t i = 0; i < chunk; i++) {
            // The length excludes the terminator. Whatever was copied after it stays in dst.
            if (dst[n + i] == 0) return n + i;
        }
        n += chunk;
    }
    // Reached when cap - 1 characters held no terminator: the text is cut there and n equals cap -
    // 1.
    dst[n] = 0;
    return n;
}

uint32_t gmem_copy_text(uint64_t src, char* dst, uint32_t cap)
{
    if (!dst || !cap) return 0;
    dst[0] = 0;
    if (!src) return 0;
    uint32_t n = 0;
    while (n + 1 < cap) {
        uint64_t at = src + n;
        // The same paging as gmem_copy_wide, but with one-byte characters at least one always fits
        // in the page, so no minimum is needed.
        uint32_t chunk = (uint32_t)(4096 - (at & 4095));
        if (chunk > cap - 1 - n) chunk = cap - 1 - n;
        if (!guard_copy(dst + n, (const void*)(uintptr_t)at, chunk)) {
            dst[0] = 0;
            return 0;
        }
        for (uint32_t i = 0; i < chunk; i++) {
            if (dst[n + i] == 0) return n + i;
        }
        n += chunk;
    }
    dst[n] = 0;
    return n;
}

// ---- game agent ----
uint16_t gmem_agent_instance_id(uint64_t a) { return read_at<uint16_t>(a, 0x0C, 0); }
uint64_t gmem_agent_owner_link(uint64_t a) { return read_at<uint64_t>(a, 0x10, 0); }
uint64_t gmem_agent_self(uint64_t a) { return read_at<uint64_t>(a, 0x38, 0); }
uint16_t gmem_agent_kind_word(uint64_t a) { return read_at<uint16_t>(a, 0x42, 0); }
uint16_t gmem_agent_kind_fallback(uint64_t a) { return read_at<uint16_t>(a, 0x08, 0); }
// A failed read gives 255, with every flag set, instead of looking like an agent with no flags.
uint8_t gmem_agent_flags(uint64_t a) { return read_at<uint8_t>(a, 0x48, 255); }
// All bits set marks a failed read, while 0 is a null pointer that was really stored. A test for 0
// alone does not catch the failure.
uint64_t gmem_agent_transform(uint64_t a) { return read_at<uint64_t>(a, 0x50, ~0ull); }

uint16_t gmem_scanned_u16(uint64_t obj)
{
    uint64_t off = g_game_addr.scanned_u16;
    return off ? read_at<uint16_t>(obj, off, 0) : 0;
}

uint64_t gmem_character_agent(uint64_t ch)
{
    uint64_t a = g_game_addr.character_agent;
    // The scanned offset is 0x28 larger than the one to read: 0x98 would read at 0x70. Smaller
    // values are refused because the subtraction would wrap; exactly 0x28 reads at offset 0.
    return a >= 0x28 ? scanned(ch, a, 0x28) : 0;
}

uint32_t gmem_transform_valid(uint64_t t) { return read_at<uint32_t>(t, 0x20, 0) ? 1 : 0; }
uint64_t gmem_attack_target_agent(uint64_t t) { return read_at<uint64_t>(t, 0x58, 0); }
uint64_t gmem_field_character_70(uint64_t o) { return read_at<uint64_t>(o, 0x70, 0); }
uint32_t gmem_field_u32_14(uint64_t o) { return read_at<uint32_t>(o, 0x14, 0); }
uint16_t gmem_field_u16_3e(uint64_t o) { return read_at<uint16_t>(o, 0x3E, 0); }

// ---- players, accounts, squad ----
uint64_t gmem_player_id(uint64_t p) { return gmem_addr(p, 0x78, 16); }
uint64_t gmem_field_u64_68(uint64_t o) { return read_at<uint64_t>(o, 0x68, 0); }
uint64_t gmem_account_id(uint64_t a) { return gmem_addr(a, 0x1B4, 16); }
uint64_t gmem_member_account_name(uint64_t m) { return gmem_addr(m, 0x280, 8); }
uint64_t gmem_squad_active(uint64_t s) { return read_at<uint64_t>(s, 0xF0, 0); }
uint64_t gmem_squad_members(uint64_t s) { return read_at<uint64_t>(s, 0x98, 0); }
uint32_t gmem_field_u32_90(uint64_t o) { return read_at<uint32_t>(o, 0x90, 0); }
// Returns the address only if all eight 16-byte entries, 128 bytes, are readable.
uint64_t gmem_squad_markers(uint64_t s) { return gmem_addr(s, 0x148, 8 * 16); }

// ---- buff bars and buffs ----
uint32_t gmem_buffbar_count(uint64_t b) { return read_at<uint32_t>(b, 0x20, 0); }
uint64_t gmem_field_u64_28(uint64_t o) { return read_at<uint64_t>(o, 0x28, 0); }
uint32_t gmem_buff_skill_id(uint64_t b) { return read_at<uint32_t>(b, 0x08, 0); }
uint32_t gmem_field_u32_0c(uint64_t o) { return read_at<uint32_t>(o, 0x0C, 0); }
uint32_t gmem_buff_instance_id(uint64_t b) { return read_at<uint32_t>(b, 0x18, 0); }

uint32_t gmem_buff_duration(uint64_t b)
{
    uint32_t d = read_at<uint32_t>(b, 0x40, 0);
    // Durations are capped at the largest signed 32-bit value, so 0xFFFFFFFF comes out as
    // 0x7FFFFFFF and cannot turn negative in signed arithmetic.
    return d > 0x7FFFFFFFu ? 0x7FFFFFFFu : d;
}

uint32_t gmem_buff_apply_time(uint64_t b) { return read_at<uint32_t>(b, 0x44, 0); }
uint16_t gmem_buff_active(uint64_t b) { return read_at<uint16_t>(b, 0x4C, 0); }

namespace {

// Copies bytes because the local block promises no alignment for T. There is no bounds check: off
// plus the size of T must lie inside the block.
template <typename T>
inline T field_of(const uint8_t* block, uint64_t off)
{
    T v;
    memcpy(&v, block + off, sizeof v);
    return v;
}

}  // namespace

uint32_t gmem_buff_read(uint64_t b, gmem_buff_fields* out)
{
    // From the skill id through the active word: the whole span the fields lie in.
    constexpr uint64_t first = 0x08, end = 0x4E;
    // The block is indexed with the object's own offsets, so its first 8 bytes are never filled
    // and must not be read. The end, 0x4E, is the active word at 0x4C plus its 2 bytes.
    uint8_t block[end];
    *out = {};
    // One guarded copy of 70 bytes replaces a guarded read for each field. If it fails, out stays
    // all zero.
    if (!b || !guard_copy(block + first, (const void*)(uintptr_t)(b + first), end - first)) return 0;
    out->definition = field_of<uint64_t>(block, 0x10);
    out->source = field_of<uint64_t>(block, 0x28);
    out->skill_id = field_of<uint32_t>(block, 0x08);
    out->carry = field_of<uint32_t>(block, 0x0C);
    out->instance_id = field_of<uint32_t>(block, 0x18);
    uint32_t d = field_of<uint32_t>(block, 0x40);
    out->duration = d > 0x7FFFFFFFu ? 0x7FFFFFFFu : d;
    out->apply_time = field_of<uint32_t>(block, 0x44);
    out->active = field_of<uint16_t>(block, 0x4C);
    return 1;
}

uint32_t gmem_buffbar_read(uint64_t bar, uint32_t* count, uint64_t* entries)
{
    uint8_t block[0x10];
    *count = 0;
    *entries = 0;
    // Count and entry pointer come from a single copy. The count is capped here, unlike the raw
    // value from gmem_buffbar_count.
    if (!bar || !guard_copy(block, (const void*)(uintptr_t)(bar + 0x20), sizeof block)) return 0;
    uint32_t n = field_of<uint32_t>(block, 0);
    *count = n > gmem_count_limit ? gmem_count_limit : n;
    *entries = field_of<uint64_t>(block, 0x08);
    return 1;
}

// ---- content entries ----
uint16_t gmem_content_check_value(uint64_t e) { return read_at<uint16_t>(e, 0xA8, 0); }
// 65535 marks a failed read, since 0 can be a stored value.
uint16_t gmem_kind34_value(uint64_t e) { return read_at<uint16_t>(e, 0x2C, 65535); }
uint16_t gmem_kind180_value(uint64_t e) { return read_at<uint16_t>(e, 0x28, 0); }
uint16_t gmem_mapdef_type(uint64_t m) { return read_at<uint16_t>(m, 0x2C, 0); }
uint32_t gmem_mapdef_value(uint64_t m) { return read_at<uint32_t>(m, 0x168, 0); }

// ---- items ----
uint64_t gmem_item_def(uint64_t i) { return read_at<uint64_t>(i, 0x40, 0); }
uint64_t gmem_armor_stats(uint64_t i) { return read_at<uint64_t>(i, 0xA0, 0); }
uint64_t gmem_armor_infusions(uint64_t i) { return read_at<uint64_t>(i, 0xB0, 0); }
uint16_t gmem_armor_infusion_count(uint64_t i) { return read_at<uint16_t>(i, 0xB8, 0); }
uint64_t gmem_armor_upgrade(uint64_t i) { return read_at<uint64_t>(i, 0xC0, 0); }
uint64_t gmem_field_u64_a8(uint64_t o) { return read_at<uint64_t>(o, 0xA8, 0); }
uint64_t gmem_field_u64_b8(uint64_t o) { return read_at<uint64_t>(o, 0xB8, 0); }
uint16_t gmem_weapon_infusion_count(uint64_t i) { return read_at<uint16_t>(i, 0xC0, 0); }
uint64_t gmem_weapon_upgrade1(uint64_t i) { return read_at<uint64_t>(i, 0xC8, 0); }
uint64_t gmem_weapon_upgrade2(uint64_t i) { return read_at<uint64_t>(i, 0xD0, 0); }
uint32_t gmem_itemdef_u32_4c(uint64_t d) { return read_at<uint32_t>(d, 0x4C, 0); }
uint16_t gmem_itemdef_u16_60(uint64_t d) { return read_at<uint16_t>(d, 0x60, 0); }

// ---- definitions ----
uint32_t gmem_def_kind(uint64_t d) { return read_at<uint32_t>(d, 0x10, 0); }
uint32_t gmem_def_id(uint64_t d) { return read_at<uint32_t>(d, 0x28, 0); }
uint32_t gmem_param_value(uint64_t p) { return read_at<uint32_t>(p, 0x14, 0); }
uint32_t gmem_skilldef_name_id(uint64_t d) { return read_at<uint32_t>(d, 0x34, 0); }
uint16_t gmem_skilldef_is_buff(uint64_t d) { return read_at<uint16_t>(d, 0x58, 0); }
uint64_t gmem_field_u64_60(uint64_t o) { return read_at<uint64_t>(o, 0x60, 0); }
uint8_t gmem_skilldetail_flag(uint64_t d) { return read_at<uint8_t>(d, 0x72, 0); }
float gmem_skilldetail_value_a(uint64_t d) { return read_at<float>(d, 0xA0, 0.0f); }
float gmem_skilldetail_value_b(uint64_t d) { return read_at<float>(d, 0xA4, 0.0f); }
uint64_t gmem_skilldetail_mode_table(uint64_t d) { return read_at<uint64_t>(d, 0x120, 0); }
uint32_t gmem_buffdetail_category(uint64_t d) { return read_at<uint32_t>(d, 0x18, 65535); }
uint32_t gmem_buffdetail_class(uint64_t d) { return read_at<uint32_t>(d, 0x70, 0); }
uint64_t gmem_array_data(uint64_t h) { return read_at<uint64_t>(h, 0x08, 0); }
uint16_t gmem_array_count16(uint64_t h) { return read_at<uint16_t>(h, 0x10, 0); }
uint16_t gmem_specdef_is_elite(uint64_t d) { return read_at<uint16_t>(d, 0x38, 0); }
uint16_t gmem_specline_active(uint64_t l) { return read_at<uint16_t>(l, 0x70, 0); }
uint64_t gmem_speciesdef_attributes(uint64_t d) { return read_at<uint64_t>(d, 0x48, 0); }
uint16_t gmem_species_mark(uint64_t d) { return read_at<uint16_t>(d, 0x44, 0); }
uint32_t gmem_speciesdef_name_id(uint64_t d) { return read_at<uint32_t>(d, 0x194, 0); }
uint64_t gmem_field_u64_50(uint64_t o) { return read_at<uint64_t>(o, 0x50, 0); }
// The fallback 4 matches what gmem_team_attitude returns when there is no relations table.
uint16_t gmem_relations_default(uint64_t r) { return read_at<uint16_t>(r, 0x2C, 4); }
uint32_t gmem_relations_count(uint64_t r) { return read_at<uint32_t>(r, 0x68, 0); }
uint32_t gmem_trait_flag(uint64_t d) { return read_at<uint32_t>(d, 0x38, 0); }
uint32_t gmem_timing_count(uint64_t d) { return read_at<uint32_t>(d, 0x2C, 0); }
uint64_t gmem_timing_list(uint64_t d) { return read_at<uint64_t>(d, 0x30, 0); }

// ---- chained readers ----
uint64_t gmem_infusion_stats(uint64_t i) { return read_at<uint64_t>(read_at<uint64_t>(i, 0x30, 0), 0x10, 0); }
// If the inner read fails it gives 0, which the outer read treats as a null object, so a break
// anywhere in the chain ends as 0.
uint64_t gmem_skilldetail_table(uint64_t d) { return read_at<uint64_t>(read_at<uint64_t>(d, 0xA8, 0), 0x08, 0); }
uint64_t gmem_buffdetail_params(uint64_t d) { return read_at<uint64_t>(read_at<uint64_t>(d, 0x20, 0), 0x10, 0); }
uint16_t gmem_buffdetail_param_count(uint64_t d) { return read_at<uint16_t>(read_at<uint64_t>(d, 0x20, 0), 0x18, 0); }
uint64_t gmem_buffdetail_table2(uint64_t d) { return read_at<uint64_t>(read_at<uint64_t>(d, 0x20, 0), 0x20, 0); }

uint64_t gmem_buffdetail_attr_mods(uint64_t d)
{
    // The modifiers lie one link deeper than the parameters: 0x20, then 0x08, then the list at
    // 0x10 of that holder.
    uint64_t holder = read_at<uint64_t>(read_at<uint64_t>(d, 0x20, 0), 0x08, 0);
    return read_at<uint64_t>(holder, 0x10, 0);
}

uint32_t gmem_buffdetail_attr_mod_count(uint64_t d)
{
    uint64_t holder = read_at<uint64_t>(read_at<uint64_t>(d, 0x20, 0), 0x08, 0);
    return read_at<uint32_t>(holder, 0x18, 0);
}

// ---- writers ----
uint32_t gmem_buff_set_carry(uint64_t b, uint32_t v) { return write_at<uint32_t>(b, 0x0C, v); }
uint32_t gmem_field_u16_3e_set(uint64_t o, uint16_t v) { return write_at<uint16_t>(o, 0x3E, v); }
uint32_t gmem_species_set_mark(uint64_t d, uint16_t m) { return write_at<uint16_t>(d, 0x44, m); }
uint32_t gmem_combat_text_hide(uint64_t t) { return write_at<uint16_t>(t, 0x2C, 65535); }

uint64_t gmem_agent_set_record(uint64_t agent, uint64_t record)
{
    // The 64-bit record is split over two separate 32-bit fields, low half at 0x4C and high half
    // at 0x34. A record of 0x212345678 stores 0x12345678 and 2. gmem_agent_get_record must use the
    // same layout.
    if (!write_at<uint32_t>(agent, 0x4C, (uint32_t)record)) return 0;
    if (!write_at<uint32_t>(agent, 0x34, (uint32_t)(record >> 32))) return 0;
    return record;
}

uint64_t gmem_agent_get_record(uint64_t agent)
{
    uint32_t lo, hi;
    // Both halves must be readable. Falling back to 0 for just one would produce a plausible but
    // false record.
    if (!agent || !guard_read((const void*)(uintptr_t)(agent + 0x4C), &lo)) return 0;
    if (!guard_read((const void*)(uintptr_t)(agent + 0x34), &hi)) return 0;
    return ((uint64_t)hi << 32) | lo;
}

// ---- buff-bar scans ----

namespace {

enum scan_mode { SCAN_CATEGORY, SCAN_SKILL, SCAN_KEY, SCAN_COUNT };

// Input and result share one struct because guard_call hands the scan a single pointer.
struct bar_scan {
    uint64_t bar;
    scan_mode mode;
    // Wide enough for a 64-bit key; the other modes compare only the low 32 bits.
    uint64_t match;         // category, skill id or key
    // Only SCAN_SKILL looks at this.
    uint32_t only_active;
    uint64_t found;         // result buff
    uint32_t count;         // matches (SCAN_COUNT)
};

// A null record or an unset link counts as not live, which stops the scan before its first entry.
bool owner_live(const agent_record* rec)
{
    return rec && g_gmem_links.record_live && g_gmem_links.record_live(rec);
}

void bar_scan_run(void* arg)
{
    bar_scan* s = static_cast<bar_scan*>(arg);
    uint64_t owner;
    // The bar's owner leads to the agent and from there to the module's record, whose liveness
    // decides whether the walk may go on.
    if (!guard_read((const void*)(uintptr_t)(s->bar + 0xB0), &owner)) return;
    if (!g_gmem_links.find_live) return;
    const agent_record* rec = g_gmem_links.find_live(gcall_owner_agent(owner));
    uint32_t count = gmem_buffbar_count(s->bar);
    uint64_t entries = gmem_field_u64_28(s->bar);
    if (!count || !entries) return;
    // Liveness is asked again before each entry, so the walk stops once the owner is gone. The
    // fixed limit bounds it even if the count is garbage.
    for (uint32_t i = 0; i < count && i < gmem_count_limit && owner_live(rec); i++) {
        // The game may change the bar while we walk it.
        count = gmem_buffbar_count(s->bar);
        entries = gmem_field_u64_28(s->bar);
        // The bar may have shrunk or lost its list since the loop condition was tested.
        if (i >= count || !entries) break;
        uint64_t entry[2];
        // Entries are 24 bytes apart, so entry 2 starts at entries + 48. The first 8 bytes are the
        // key and the next 8 the buff's address; the rest is not needed.
        if (!guard_copy(entry, (const void*)(uintptr_t)(entries + 24ull * i), sizeof entry)) break;
        uint64_t buff = entry[1];
        bool hit = false;
        switch (s->mode) {
        case SCAN_CATEGORY:
            hit = g_gmem_links.skill_category &&
                  g_gmem_links.skill_category(gmem_buff_skill_id(buff)) == (uint32_t)s->match;
            break;
        case SCAN_SKILL:
            hit = gmem_buff_skill_id(buff) == (uint32_t)s->match &&
                  (!s->only_active || gmem_buff_active(buff) != 0);
            break;
        case SCAN_KEY:
            hit = entry[0] == s->match;
            break;
        case SCAN_COUNT:
            // hit stays false here, so the walk goes on to the end and counts every match.
            if (gmem_buff_skill_id(buff) == (uint32_t)s->match) s->count++;
            break;
        }
        if (hit) {
            s->found = buff;
            return;
        }
    }
}

bar_scan bar_scan_do(uint64_t bar, scan_mode mode, uint64_t match, uint32_t only_active)
{
    bar_scan s = {bar, mode, match, only_active, 0, 0};
    // This outer guard also covers the link callbacks, which the single guarded reads do not.
    // After a fault the partial result is discarded, whereas a scan that merely stopped early
    // keeps what it had counted.
    if (bar && !guard_call(&bar_scan_run, &s)) {
        s.found = 0;
        s.count = 0;
    }
    return s;
}

}  // namespace

uint64_t gmem_buffbar_find_category(uint64_t bar, uint32_t category)
{
    return bar_scan_do(bar, SCAN_CATEGORY, category, 0).found;
}

uint64_t gmem_buffbar_find_skill(uint64_t bar, uint32_t skill_id, uint32_t only_active)
{
    return bar_scan_do(bar, SCAN_SKILL, skill_id, only_active).found;
}

uint64_t gmem_buffbar_find_key(uint64_t bar, uint64_t key)
{
    return bar_scan_do(bar, SCAN_KEY, key, 0).found;
}

uint32_t gmem_buffbar_count_skill(uint64_t bar, uint32_t skill_id)
{
    return bar_scan_do(bar, SCAN_COUNT, skill_id, 0).count;
}

// ---- other compound readers ----

uint32_t gmem_buff_remaining_at(uint64_t buff, uint32_t count_inactive, uint32_t now)
{
    uint32_t duration;
    if (!buff || !guard_read((const void*)(uintptr_t)(buff + 0x40), &duration)) return 0;
    // The largest duration stands for no end and is returned as it is; adding it to the apply time
    // would give a meaningless end.
    if (duration >= 0x7FFFFFFFu) return 0x7FFFFFFFu;
    // An inactive buff is not running down, so its full duration remains unless the caller asks
    // for it to be counted like an active one.
    if (!count_inactive && gmem_buff_active(buff) == 0) return duration;
    // The sum may wrap. Applied at 0xFFFFFF00 for 0x200 ms, a buff ends at 0x100; with now at
    // 0xFFFFFFF0 the difference is 0x110, so 272 ms are left.
    uint32_t end = gmem_buff_apply_time(buff) + duration;
    // Signed difference: the clock's 49.7-day wrap does not matter.
    int32_t left = (int32_t)(end - now);
    return left > 0 ? (uint32_t)left : 0;
}

uint32_t gmem_buff_remaining(uint64_t buff, uint32_t count_inactive)
{
    return gmem_buff_remaining_at(buff, count_inactive, timeGetTime());
}

uint32_t gmem_itemdef_subtype(uint64_t def)
{
    uint64_t details;
    uint16_t kind;
    // 24 is the answer for anything that cannot be classified: unreadable fields, no details, no
    // kind table or an unlisted kind.
    if (!def || !guard_read((const void*)(uintptr_t)(def + 0x30), &details)) return 24;
    if (!guard_read((const void*)(uintptr_t)(def + 0x2C), &kind)) return 24;
    const uint32_t* kinds = g_gmem_links.item_kinds;
    if (!details || !kinds) return 24;
    // The item's kind decides where the subtype lies in the details block. The fourth kind has one
    // fixed subtype, but still needs a non-null details pointer to get this far.
    if (kind == kinds[0]) return read_at<uint16_t>(details, 0x0C, 24);
    if (kind == kinds[1]) return read_at<uint16_t>(details, 0x08, 24);
    if (kind == kinds[2]) return read_at<uint16_t>(details, 0x20, 24);
    if (kind == kinds[3]) return 160;
    return 24;
}

uint32_t gmem_buffdetail_stack_limit(uint64_t detail, uint32_t use_kind)
{
    uint32_t own;
    // An unreadable detail counts as not stacking.
    if (!detail || !guard_read((const void*)(uintptr_t)(detail + 0x08), &own)) return 1;
    // A limit stored in the definition wins. Without use_kind a stored 0 is returned as it is, so
    // the caller can see that none was set.
    if (own || !use_kind) return own;
    const uint32_t* k = g_gmem_links.stacking_kinds;   // 1122, 725, 718, 740, 38134
    if (!k) return 999;
    uint32_t stacking = gmem_field_u32_0c(detail);
    // With the kinds listed above, 38134 gives 1, 740 and 1122 give 25, 725 and 718 give 9, and
    // any other gives 999.
    if (stacking == k[4]) return 1;
    if (stacking == k[3] || stacking == k[0]) return 25;
    if (stacking == k[1] || stacking == k[2]) return 9;
    return 999;
}

namespace {

// Picks between two places for the same field. The first is used only while the map flag is set
// and its value is nonzero; otherwise the regular one applies.
template <typename T>
T stat_list(uint64_t stat, uint64_t wvw_off, uint64_t off)
{
    if (!stat) return 0;
    if (g_gmem_links.map_is_wvw && *g_gmem_links.map_is_wvw) {
        T v;
        // A failed read here ends with 0 and does not fall back to the regular list.
        if (!guard_read((const void*)(uintptr_t)(stat + wvw_off), &v)) return 0;
        if (v) return v;
    }
    return read_at<T>(stat, off, 0);
}

}  // namespace

uint64_t gmem_statdef_attrs(uint64_t stat) { return stat_list<uint64_t>(stat, 0x40, 0x30); }
uint32_t gmem_statdef_attr_count(uint64_t stat) { return stat_list<uint32_t>(stat, 0x48, 0x38); }

uint32_t gmem_team_attitude(uint64_t team_def, uint32_t other_team_id)
{
    uint64_t rel;
    if (!team_def || !guard_read((const void*)(uintptr_t)(team_def + 0x30), &rel) || !rel) return 4;
    uint32_t count = gmem_relations_count(rel);
    uint64_t entries = gmem_field_u64_60(rel);
    if (count > gmem_count_limit) count = gmem_count_limit;
    for (uint32_t i = 0; entries && i < count; i++) {
        // The low byte of the first word is the attitude, and the second word points to the other
        // team's object, which holds its id.
        uint64_t entry[2];
        if (!guard_copy(entry, (const void*)(uintptr_t)(entries + 16ull * i), sizeof entry)) break;
        // A null pointer reads as id 0, so without the second test an empty entry would match a
        // team id of 0.
        if (gmem_field_u32_14(entry[1]) == other_team_id && entry[1]) return (uint8_t)entry[0];
    }
    // Also reached when the list is null or an entry could not be read.
    return gmem_relations_default(rel);
}

uint64_t gmem_trait_effect_def(uint64_t trait)
{
    uint64_t linked = read_at<uint64_t>(trait, 0x40, 0);
    if (!linked) return 0;
    // A nonzero flag means the linked object is not used as an effect. A failed read gives 0 and
    // so counts as unflagged.
    if (gmem_trait_flag(trait)) return 0;
    return read_at<uint64_t>(linked, 0, 0);
}

uint64_t gmem_player_character_check(uint64_t player, const agent_record* record)
{
    uint64_t ch = read_at<uint64_t>(player, 0x20, 0);
    if (!ch) return 0;
    // The pointer is handed out only if the module's record names the same character, so a record
    // that belongs to another one gives 0.
    return ch == agent_game_character(record) ? ch : 0;
}

uint64_t gmem_squad_member_entry(uint64_t squad, uint64_t key)
{
    uint8_t id[16];
    // key is the address of a 16-byte id, not the id itself. It is copied once so that each
    // comparison uses the same bytes.
    if (!squad || !key || !guard_copy(id, (const void*)(uintptr_t)key, 16)) return 0;
    uint32_t count = gmem_field_u32_90(squad);
    if (!count || !gmem_squad_members(squad)) return 0;
    for (uint32_t i = 0; i < count && i < gmem_count_limit; i++) {
        // List and count are fetched again for each entry, as the squad can change during the
        // walk; a list that vanished or shrank ends the search.
        uint64_t members = gmem_squad_members(squad);
        count = gmem_field_u32_90(squad);
        if (!members || i >= count) return 0;
        uint8_t entry[16];
        // Entries are 28 bytes long, so member 3 starts at members + 84.
        uint64_t at = members + 28ull * i;
        if (!guard_copy(entry, (const void*)(uintptr_t)at, 16)) return 0;
        // The result points into the game's live list, so it should be used at once and read under
        // the guard.
        if (memcmp(entry, id, 16) == 0) return at;
    }
    return 0;
}

uint32_t gmem_squad_subgroup(uint64_t squad, uint64_t key)
{
    uint64_t entry = gmem_squad_member_entry(squad, key);
    uint32_t sub;
    if (!entry || !guard_read((const void*)(uintptr_t)(entry + 0x14), &sub)) return 0;
    // Stored subgroups start at 0 and returned ones at 1, which leaves 0 to mean no entry: a
    // stored 2 comes back as 3.
    return sub + 1;
}
