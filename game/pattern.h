// Pattern table and attach: the game's functions and data are found by exact
// byte patterns in its code; each find installs a hook, reads a value into the
// game address table or patches bytes.
//
// pattern_attach scans every entry of the table on the thread pool, waits for
// all of them, then prepares (builds hook trampolines) and applies each entry
// in table order. Hooks jump from the game's code into a trampoline in the
// trampoline area next to the game's code; the trampoline stores the game's
// registers in the hook's register_block, calls the detour with that block,
// loads the registers back, runs the replaced game bytes and jumps back.
#pragma once
#include <stddef.h>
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

constexpr uint32_t pattern_table_capacity = 256;

// The game's registers at a hooked site. The trampolines encode these offsets.
struct register_block {
    uint64_t rax, rbx, rcx, rdx, rbp;
    uint64_t rsp;             // the game's stack pointer at the site minus 8
    uint64_t rsi, rdi;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint8_t xmm[16][16];      // only those the entry's xmm mask names are saved
};
static_assert(sizeof(register_block) == 384, "register_block layout");
static_assert(__builtin_offsetof(register_block, rcx) == 16 && __builtin_offsetof(register_block, r8) == 64,
              "register_block layout");

// A hook's detour: reads and may change every register of the block.
typedef void (*pattern_detour_fn)(register_block* block);

// Where the scans look and where backward searches stop: the game's code start
// and the scanned length (the image less its first page and its last 32 bytes).
struct pattern_range {
    uint64_t start;
    uint64_t length;
};
extern pattern_range g_pattern_range;

// Bytes of the hook templates' heap buffers and of the install's jump scratch.
constexpr uint32_t pattern_template_bytes = 1024;
constexpr uint32_t pattern_jump_scratch_bytes = 384;
// The placeholder at the end of every template; installing turns it into the jump back.
extern const uint8_t pattern_return_marker[5];

// Fills table (pattern_table_capacity zeroed entries) and returns the number of entries.
typedef uint32_t (*pattern_fill_fn)(pattern_entry* table);

// The whole attach, once, from main initialisation before any hook or worker exists.
// The trampoline cursor starts at the trampoline area when it was not set before.
void pattern_attach(pattern_fill_fn fill);

// ---- scanning ----
// Queues one thread-pool scan of the entry over g_pattern_range; *counter is
// raised by one under module_lock when it is done.
void queue_pattern_scan(pattern_entry* entry, volatile uint32_t* counter);
// Scans [start, start + length) for the entry (a match may reach past the end
// by the pattern's length); pages that cannot be read are passed over.
// 1 when a match was accepted.
uint32_t pattern_scan(pattern_entry* entry, uint64_t start, uint64_t length);
// 1 when the entry accepts a match at position (sets target and end on any
// match; a match while the skip count is above 0 lowers it and is refused).
uint32_t pattern_match_at(pattern_entry* entry, const uint8_t* position);
// First occurrence of needle at an offset below range_length - needle_length, or NULL.
const uint8_t* find_bytes(const uint8_t* start, const uint8_t* needle, size_t range_length,
                          size_t needle_length);

// ---- applying ----
// Runs the entry's apply callback with its argument: 0 when it has none, else 1.
uint32_t apply_pattern(pattern_entry* entry);
// Argument: a pointer to a trampoline cursor (uint8_t*), 0 for main_state's.
uint32_t apply_install_hook(pattern_entry* entry, uint64_t argument);
// Argument: the destination slot (8 bytes) for these three.
uint32_t apply_backward_search(pattern_entry* entry, uint64_t argument);
uint32_t apply_read(pattern_entry* entry, uint64_t argument);
uint32_t apply_resolve_rel32(pattern_entry* entry, uint64_t argument);
// Argument: the bytes to write over the target.
uint32_t apply_write(pattern_entry* entry, uint64_t argument);
// Raises main_state's essential or nonessential miss counter.
void count_missing_pattern(pattern_entry* entry);

// ---- template emitters: each writes at position and returns the bytes written ----
uint32_t emit_save_registers(uint8_t* position, register_block* block, uint32_t xmm_mask);
// Without a block the argument load is left out (12 bytes instead of 22).
uint32_t emit_call(uint8_t* position, register_block* block, pattern_detour_fn detour);
uint32_t emit_restore_registers(uint8_t* position, register_block* block, uint32_t xmm_mask);
// Copies the game bytes [target, end); 0 when they cannot be read.
uint32_t emit_stolen_bytes(uint8_t* position, uint64_t target, uint64_t end);
uint32_t emit_return_marker(uint8_t* position);
// E9, the displacement, then total - 5 bytes 0x90.
uint32_t emit_jump(uint8_t* position, int32_t displacement, uint32_t total);

// ---- the pattern table ----
// Fills the game's entries (71) and returns their number.
uint32_t pattern_table_fill(pattern_entry* table);
// Builds the entry's trampoline template for detour (nothing when the entry was
// not found); replaced_first puts the game's replaced bytes before the call.
// The register block and the template stay allocated for the life of the process.
void tramp_build(pattern_entry* entry, pattern_detour_fn detour, bool replaced_first);
// Custom prepare jobs of two data entries.
void pattern_find_level_funcs(pattern_entry* entry);
void pattern_read_offsets(pattern_entry* entry);
