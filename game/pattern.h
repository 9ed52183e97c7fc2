// Pattern table and attach: the game's functions and data are found by exact
// byte patterns in its code; each find installs a hook, reads a value into the
// game address table or patches bytes.
//
// So far the table is empty: pattern_table_fill writes no entries, and the
// attach takes the table, lets the fill callback fill it and releases it.
#pragma once
#include <stdint.h>

struct pattern_entry;
typedef void (*pattern_prepare_fn)(pattern_entry* entry);
typedef uint32_t (*pattern_apply_fn)(pattern_entry* entry, uint64_t argument);

struct pattern_entry {
    uint32_t found;           // 1 once the scan accepted a match
    uint32_t length;          // pattern bytes
    uint32_t size;            // hooks: game bytes replaced; reads: bytes copied; writes: bytes written
    int32_t offset;           // from the match to the target
    uint32_t skip;            // matches to pass over before one is accepted
    uint32_t second_length;   // hook template length, or the second pattern's length
    uint32_t xmm_mask;        // vector registers the trampoline saves
    uint32_t nonessential;    // a miss counts as nonessential
    uint64_t target;          // match + offset
    uint64_t end;             // target + size
    const uint8_t* pattern;
    pattern_prepare_fn prepare;
    pattern_apply_fn apply;
    uint64_t argument;        // destination slot, bytes to write, or 0 for the trampoline cursor
    const uint8_t* second;    // hook template or second pattern
};

// The game's registers at a hooked site: the trampoline stores them here before
// it calls the detour and loads them back afterwards (the template encodes these
// offsets). rsp is the game's stack pointer at the site minus 8.
struct register_block {
    uint64_t rax, rbx, rcx, rdx, rbp, rsp, rsi, rdi;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint8_t xmm[16][16];
};
static_assert(sizeof(register_block) == 384, "register_block layout");
static_assert(__builtin_offsetof(register_block, r8) == 64, "register_block layout");

constexpr uint32_t pattern_table_capacity = 256;

// Fills table (pattern_table_capacity zeroed entries) and returns the number of entries.
typedef uint32_t (*pattern_fill_fn)(pattern_entry* table);

// The whole attach, once, from main initialisation before any hook or worker exists.
void pattern_attach(pattern_fill_fn fill);
uint32_t pattern_table_fill(pattern_entry* table);
