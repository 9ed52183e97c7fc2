/*
 * Turns an agent record into values read from the memory of its game object. Nearly every reader
 * goes through resolve, which asks the installed source function for the record's game side and
 * checks the game agent, then follows the owner link to the character, gadget or attack-target
 * object and reads a field there. Some offsets are looked up at run time and count as unknown when
 * zero; others are constants. A step that fails ends in the reader's default. Results are not kept
 * between calls, so two readers called in a row each repeat the live check.
 */
#include "combat/agent_fields.h"

#include <string.h>

#include "base/guard.h"
#include "game/game_addr.h"
#include "game/gcall.h"
#include "game/gmem.h"

namespace {

agent_side_fn s_source;

bool is_character(uint16_t kind) { return kind == agent_kind_player || kind == agent_kind_character; }

// The record's game side, when it is bound to a live game agent; flags gets
// the agent's flag byte.
bool resolve(const agent_record* rec, agent_side* s, uint8_t* flags = nullptr)
{
    // Returning here leaves *s untouched, so callers must look at the result before they look at
    // s.
    if (!rec || !s_source) return false;
    *s = {};
    if (!s_source(rec, s) || !s->present || !s->game_agent) return false;
    // Self pointer (+0x38) through the flag byte (+0x48) in one guarded copy.
    uint8_t block[0x11];
    // The block runs from +0x38 up to and including the byte at +0x48: 0x10 bytes plus one, hence
    // 0x11. The flag byte is therefore block[0x10].
    if (!guard_copy(block, (const void*)(uintptr_t)(s->game_agent + 0x38), sizeof block)) return false;
    uint64_t self;
    memcpy(&self, block, 8);
    uint8_t f = block[0x10];
    // The self pointer rejects an address whose memory no longer holds this agent. Flags of 0x19
    // pass (bit 3 set, bits 1 and 2 clear), while 0x0A fails on bit 1 and 0x01 fails for lack of
    // bit 3.
    if (self != s->game_agent || !(f & 0x08) || (f & 0x06)) return false;
    if (flags) *flags = f;
    return true;
}

// The character, gadget or attack-target object behind the agent's owner link.
uint64_t owner_object(const agent_side& s)
{
    // The link points 72, 48 or 16 bytes into the owner object depending on the kind, so a gadget
    // link of 0x1030 gives the object 0x1000. A null link must be caught before the subtraction,
    // which would wrap it to a large non-zero address.
    uint64_t link = gmem_agent_owner_link(s.game_agent);
    if (!link) return 0;
    if (is_character(s.kind)) return link - 72;
    if (s.kind == agent_kind_gadget) return link - 48;
    if (s.kind == agent_kind_attack_target) return link - 16;
    return 0;
}

// The character object of a live character agent, or 0.
uint64_t character_of(const agent_record* rec, agent_side* s)
{
    if (!resolve(rec, s) || !is_character(s->kind)) return 0;
    return owner_object(*s);
}

// Attack targets are refused here, although agent_kind_is_gadget counts them as gadgets: their
// object starts at another distance from the link.
uint64_t gadget_of(const agent_record* rec, agent_side* s)
{
    if (!resolve(rec, s) || s->kind != agent_kind_gadget) return 0;
    return owner_object(*s);
}

// The defiance bar's state word, the fraction just after it, and the attack-target
// object's state word (bit 0: targetable).
constexpr uint64_t defiance_state_offset = 64;
constexpr uint64_t defiance_fraction_offset = 68;
constexpr uint64_t attack_target_state_offset = 96;

inline uint64_t off_a() { return g_game_addr.character_agent; }
inline uint64_t off_b() { return g_game_addr.character_state; }

// Picks the accessor by the width of T, with the byte read for any size other than 8, 4 or 2. Use
// integer types only: a float T would receive the integer converted by value, not its bits.
template <typename T>
T read_sized(uint64_t obj, uint64_t off, T fallback)
{
    return sizeof(T) == 8 ? (T)gmem_u64(obj, off, (uint64_t)fallback)
         : sizeof(T) == 4 ? (T)gmem_u32(obj, off, (uint32_t)fallback)
         : sizeof(T) == 2 ? (T)gmem_u16(obj, off, (uint16_t)fallback)
                          : (T)gmem_u8(obj, off, (uint8_t)fallback);
}

// A character field at A + delta; the default when A is unknown.
template <typename T>
T char_a(const agent_record* rec, int64_t delta, T fallback)
{
    agent_side s;
    uint64_t ch = character_of(rec, &s);
    // Delta may be negative, as in agent_species_id, so the sum is tested as signed: an offset of
    // 24 with delta -32 gives -8 and the fallback instead of a wrapped address.
    if (!ch || !off_a() || (int64_t)off_a() + delta < 0) return fallback;
    return read_sized<T>(ch, off_a() + delta, fallback);
}

// A character field at B + delta.
template <typename T>
T char_b(const agent_record* rec, uint64_t delta, T fallback)
{
    agent_side s;
    uint64_t ch = character_of(rec, &s);
    if (!ch || !off_b()) return fallback;
    return read_sized<T>(ch, off_b() + delta, fallback);
}

// A character field at a field-offset value, or a gadget field at a fixed offset.
template <typename T>
T char_or_gadget(const agent_record* rec, int64_t delta_a, uint64_t gadget_off, T fallback)
{
    agent_side s;
    if (!resolve(rec, &s)) return fallback;
    uint64_t obj = owner_object(s);
    if (!obj) return fallback;
    // For example, agent_buffbar reads a character at A + 16 and a gadget at 368. A gadget stays
    // readable while A is unknown; an attack target has an object but gets the fallback.
    if (is_character(s.kind)) {
        if (!off_a()) return fallback;
        return read_sized<T>(obj, off_a() + delta_a, fallback);
    }
    if (s.kind == agent_kind_gadget) return read_sized<T>(obj, gadget_off, fallback);
    return fallback;
}

// The profession object (character + V7) of a live character.
uint64_t profession_object(const agent_record* rec, agent_side* s)
{
    uint64_t ch = character_of(rec, s);
    uint64_t v7 = game_field_offset(7);
    return ch && v7 ? gmem_u64(ch, v7, 0) : 0;
}

// class (+172, then +512) or level (+224, then +564)
uint16_t class_or_level(const agent_record* rec, uint64_t first, uint64_t second)
{
    agent_side s;
    if (!resolve(rec, &s)) return 0;
    // An attack target has no gadget code of its own, so its master's is used. A null master, or
    // one that is not a live gadget, yields 4, the default of agent_gadget_code.
    if (s.kind == agent_kind_attack_target) return (uint16_t)agent_gadget_code(s.master);
    if (s.kind == agent_kind_gadget) return (uint16_t)agent_gadget_code(rec);
    uint64_t prof = profession_object(rec, &s);
    if (!prof) return 0;
    uint16_t v = gmem_u16(prof, first, 0);
    // The first value is the default of the second read. With 80 first and 45 second the result is
    // 45; if the second cannot be read it stays 80, and a first value of 0 ends the lookup.
    if (v) v = gmem_u16(prof, second, v);
    return v;
}

bool health_fraction(const agent_record* rec, float* out)
{
    uint64_t h = agent_health_object(rec);
    float v[2];
    // Value and maximum come from one copy, so both belong to the same read: 750 and 1000 give
    // 0.75. A zero maximum counts as success with fraction 0, unlike a failed copy, which returns
    // false.
    if (!h || !guard_copy(v, (const void*)(uintptr_t)(h + 12), sizeof v)) return false;
    *out = v[1] != 0.0f ? v[0] / v[1] : 0.0f;
    return true;
}

// Players and characters whose state word is 8 report no barrier or maximum
// health unless any kind is asked.
bool health_excluded(const agent_record* rec, const agent_side& s, bool any_kind)
{
    if (any_kind || !is_character(s.kind)) return false;
    if (s.kind == agent_kind_player) return true;
    // The full 32-bit word is compared, with default 0, so an unreadable state does not exclude
    // the character.
    return char_b<uint32_t>(rec, 2, 0) == 8;
}

}  // namespace

void agent_fields_set_source(agent_side_fn fn) { s_source = fn; }

bool agent_game_live(const agent_record* rec)
{
    agent_side s;
    return resolve(rec, &s);
}

uint64_t agent_game_character(const agent_record* rec)
{
    agent_side s;
    return character_of(rec, &s);
}

uint64_t agent_game_gadget(const agent_record* rec)
{
    agent_side s;
    return gadget_of(rec, &s);
}

uint64_t agent_game_attack_target(const agent_record* rec)
{
    agent_side s;
    if (!resolve(rec, &s) || s.kind != agent_kind_attack_target) return 0;
    return owner_object(s);
}

// Works from the record's side alone, without the live check, so it can still answer when the game
// agent no longer passes resolve.
uint32_t agent_code(const agent_record* rec)
{
    agent_side s = {};
    if (!rec || !s_source || !s_source(rec, &s)) return 0;
    if (s.kind == agent_kind_player) return s.profession;
    uint32_t code = s.species;
    // Species fits in 16 bits, so filling the upper half keeps gadget codes apart from character
    // codes: species 0x1234 becomes 0xFFFF1234.
    if (s.kind == agent_kind_gadget || s.kind == agent_kind_attack_target) code |= 0xFFFF0000u;
    return code;
}

uint8_t agent_game_flags(const agent_record* rec)
{
    agent_side s;
    uint8_t flags;
    // 255 cannot be mistaken for real flags, because a live agent has bits 1 and 2 clear.
    return resolve(rec, &s, &flags) ? flags : 255;
}

uint32_t agent_attitude(const agent_record* rec) { return char_or_gadget<uint32_t>(rec, 0, 100, 4); }
uint64_t agent_buffbar(const agent_record* rec) { return char_or_gadget<uint64_t>(rec, 16, 368, 0); }
uint64_t agent_defiance_bar_object(const agent_record* rec) { return char_or_gadget<uint64_t>(rec, 8, 360, 0); }
uint16_t agent_char_word(const agent_record* rec) { return char_a<uint16_t>(rec, 24, 3); }

uint16_t agent_species_id(const agent_record* rec)
{
    agent_side s;
    if (!resolve(rec, &s)) return 0;
    if (s.kind == agent_kind_gadget) return agent_gadget_id(rec);
    return is_character(s.kind) ? char_a<uint16_t>(rec, -32, 0) : 0;
}

uint8_t agent_char_state(const agent_record* rec) { return char_b<uint8_t>(rec, 0, 0); }
// The 32-bit word is cut to its low byte, so 0x0108 comes out as 8.
uint8_t agent_char_state2(const agent_record* rec) { return (uint8_t)char_b<uint32_t>(rec, 2, 32); }
uint16_t agent_read_state_u16(const agent_record* rec) { return char_b<uint16_t>(rec, 16, 3); }
uint16_t agent_team_id(const agent_record* rec) { return char_b<uint16_t>(rec, 296, 0); }

uint16_t agent_team_word(const agent_record* rec)
{
    agent_side s;
    if (!resolve(rec, &s) || !off_b()) return 0;
    uint64_t link = gmem_agent_owner_link(s.game_agent);
    return link ? gmem_u16(link - 72, off_b() + 296, 0) : 0;
}

// Moves bit 5 down to bit 0: a state of 0x28 gives 1 and 0x08 gives 0. An unreadable state counts
// as out of combat.
uint8_t agent_game_in_combat(const agent_record* rec) { return (char_b<uint8_t>(rec, 0, 0) >> 5) & 1; }

uint64_t agent_game_account(const agent_record* rec)
{
    return gcall_player_account(gcall_character_player(agent_game_character(rec)));
}

uint32_t agent_squad_subgroup(const agent_record* rec, uint64_t squad)
{
    return squad ? gmem_squad_subgroup(squad, gmem_account_id(agent_game_account(rec))) : 0;
}

uint64_t agent_build_object(const agent_record* rec)
{
    agent_side s;
    uint64_t ch = character_of(rec, &s);
    uint64_t v4 = game_field_offset(4);
    return ch && v4 ? gmem_u64(ch, v4, 0) : 0;
}

uint64_t agent_health_object(const agent_record* rec)
{
    agent_side s;
    if (!resolve(rec, &s)) return 0;
    uint64_t obj = owner_object(s);
    if (!obj) return 0;
    if (is_character(s.kind)) {
        uint64_t v5 = game_field_offset(5);
        return v5 ? gmem_u64(obj, v5, 0) : 0;
    }
    return s.kind == agent_kind_gadget ? gmem_u64(obj, 536, 0) : 0;
}

uint16_t agent_profession(const agent_record* rec)
{
    agent_side s;
    uint64_t prof = profession_object(rec, &s);
    // The object is tested before the kind because s may be unfilled when the lookup fails.
    // Non-player characters have the object too but report 0.
    return prof && s.kind == agent_kind_player ? gmem_u16(prof, 300, 0) : 0;
}

uint16_t agent_class(const agent_record* rec) { return class_or_level(rec, 172, 512); }
uint16_t agent_level(const agent_record* rec) { return class_or_level(rec, 224, 564); }

uint16_t agent_level_unscaled(const agent_record* rec)
{
    agent_side s;
    if (!resolve(rec, &s)) return 0;
    if (s.kind == agent_kind_attack_target || s.kind == agent_kind_gadget) return agent_level(rec);
    uint64_t prof = profession_object(rec, &s);
    // Stops at the first of the two reads in class_or_level: where agent_level turns 80 and 45
    // into 45, this gives 80.
    return prof ? gmem_u16(prof, 224, 0) : 0;
}

float agent_gadget_size(const agent_record* rec)
{
    agent_side s;
    uint64_t g = gadget_of(rec, &s);
    return g ? gmem_f32(g, 564, 0.0f) : 0.0f;
}

uint32_t agent_gadget_code(const agent_record* rec)
{
    agent_side s;
    uint64_t g = gadget_of(rec, &s);
    return g ? gmem_u32(g, 576, 4) : 4;
}

uint16_t agent_gadget_id(const agent_record* rec)
{
    agent_side s;
    uint64_t g = gadget_of(rec, &s);
    uint16_t w[5];
    // All five words are copied at once, so a failure gives 0 and not the sum of a part.
    if (!g || !guard_copy(w, (const void*)(uintptr_t)(g + 596), sizeof w)) return 0;
    uint32_t sum = 0;
    for (uint16_t v : w) sum += v;
    // The sum is kept modulo 65536: words adding up to 70000 give the id 4464.
    return (uint16_t)sum;
}

uint16_t agent_defiance_bar_state(const agent_record* rec)
{
    return gmem_u16(agent_defiance_bar_object(rec), defiance_state_offset, 3);
}

float agent_defiance_bar_fraction(const agent_record* rec)
{
    uint64_t bar = agent_defiance_bar_object(rec);
    return bar ? gmem_f32(bar, defiance_fraction_offset, 0.0f) : 0.0f;
}

uint16_t agent_attack_target_state(const agent_record* rec)
{
    return gmem_u16(agent_game_attack_target(rec), attack_target_state_offset, 0);
}

uint32_t agent_exclusion_code(const agent_record* rec) { return agent_char_state2(rec); }

float agent_health_fraction(const agent_record* rec)
{
    float f = 0.0f;
    return health_fraction(rec, &f) ? f : 0.0f;
}

uint16_t agent_life_state_any(const agent_record* rec)
{
    agent_side s;
    if (!resolve(rec, &s)) return 3;
    if (is_character(s.kind)) return agent_read_state_u16(rec);
    if (s.kind != agent_kind_gadget) return 3;
    float f;
    // Calls health_fraction and not agent_health_fraction, which turns a failure into 0 and would
    // make an unreadable gadget look dead. A gadget is only ever 0, 1 or 3 here, and a zero
    // maximum counts as dead.
    if (!health_fraction(rec, &f)) return 3;
    return f == 0.0f ? 1 : 0;
}

float agent_max_health(const agent_record* rec, bool any_kind)
{
    agent_side s;
    if (!resolve(rec, &s) || health_excluded(rec, s, any_kind)) return 0.0f;
    return gmem_f32(agent_health_object(rec), 16, 0.0f);
}

float agent_barrier(const agent_record* rec, bool any_kind)
{
    agent_side s;
    // any_kind lifts the limits on players and on state 8, but not the character test: gadgets
    // report no barrier either way.
    if (!resolve(rec, &s) || !is_character(s.kind) || health_excluded(rec, s, any_kind)) return 0.0f;
    return gmem_f32(agent_health_object(rec), 40, 0.0f);
}

bool agent_position(const agent_record* rec, float out[3])
{
    agent_side s;
    if (!out || !resolve(rec, &s)) return false;
    uint64_t t = gmem_agent_transform(s.game_agent);
    // Both 0 and all ones mean there is no transform, and the validity test must pass before the
    // game's own function is called with the address.
    if (!t || t == ~0ull || !gmem_transform_valid(t)) return false;
    return gcall_transform_position(t, out) != 0;
}
