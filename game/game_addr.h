// The game address table: what the pattern table's data entries find in the
// game's code. Every slot is 8 bytes and 0 until its entry resolved it; a
// 1- or 4-byte read fills the slot's low bytes, so it reads zero-extended.
// Users treat 0 as "not available" and fall back.
#pragma once
#include <stdint.h>

struct game_addr_table {
    // Game functions (absolute addresses).
    uint64_t agent_by_id;            // (u16 instance id) -> game agent
    uint64_t game_context;           // () -> game context
    uint64_t thread_init;            // (game context) prepares the calling thread
    uint64_t member_table;           // (player) -> object holding the member entry
    uint64_t member_in_squad;        // (member entry) -> non-zero in own squad/party
    uint64_t squad;                  // () -> squad or party object, 0 outside one
    uint64_t account_name;           // (account) -> wide string
    uint64_t unused_fn_a;            // found, read by nothing
    uint64_t content_probe;          // (manager + 8, kind, id) -> entry
    uint64_t content_get;            // (manager + 8, kind, id) -> entry
    uint64_t unused_fn_b;            // found, read by nothing
    uint64_t itemdef_value;          // (item def, u16, u32) -> f32
    uint64_t skill_data;             // (work record, &definition, u32 pass)
    uint64_t text_get;               // (text id, argument) -> text handle
    uint64_t text_decode;            // (handle, callback, user record)
    uint64_t game_build;             // () -> build number
    uint64_t ping;                   // (u64* ping, u64* reference)
    uint64_t framerate;              // (u32, u32) -> frames per second
    uint64_t text_get_with_arg;      // (text id, argument object) -> text handle
    uint64_t level_scale[4];         // (level) -> u64, tables 0..3

    // Byte offsets of virtual-function slots.
    uint64_t player_slot;            // character -> player
    uint64_t master_slot;            // character -> master character
    uint64_t member_entry_slot;      // member table object -> member entry
    uint64_t build_slot;             // player -> build object
    uint64_t account_slot;           // player -> account (a one-byte offset)
    uint64_t transform_slot;         // transform: velocity here, facing at -8, position at +0x38

    // Field offsets inside game objects.
    uint64_t content_manager;        // game context -> content manager pointer
    uint64_t character_agent;        // A: character + A - 0x28 holds its game agent
    uint64_t character_state;        // B: character state block
    uint64_t field_offsets[7];       // values 1..7 read backwards from one site ([3] = V4 build,
                                     // [4] = V5 health, [6] = V7 profession object pointer)
    uint64_t scanned_u16;            // offset of the u16 of statechange 11
    uint64_t skill_byte;             // one-byte value of the skill table build
};

extern game_addr_table g_game_addr;

// Field-offset values by number (1..7), 0 when not found.
inline uint64_t game_field_offset(int number)
{
    return (number >= 1 && number <= 7) ? g_game_addr.field_offsets[number - 1] : 0;
}
