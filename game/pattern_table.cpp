/*
 * Describes what to look for in the game's code and what to do with each find, and builds the
 * machine code that leads from a hooked site to its detour. pattern_table_fill writes the entries
 * through small helpers that differ in the callbacks they set. After the scans, the prepare
 * callbacks run: for hooks they reach tramp_build, which leaves a template in the entry for
 * apply_install_hook, and for two data entries they search the code and store results directly.
 * The remaining data entries are handled by their apply callbacks, which store into g_game_addr
 * or, for the last entry, write to the code.
 */
#include "game/pattern.h"

#include <string.h>

#include "base/guard.h"
#include "base/heap.h"
#include "game/crashhook.h"
#include "game/detours.h"
#include "game/game_addr.h"
#include "game/msg.h"
#include "game/present.h"
#include "host/main_state.h"

// The patterns fit one build of the 64-bit client: when the game changes, this
// table is what changes. pNN is the pattern of entry NN; b_ and the others are
// the second patterns of backward searches and the bytes of the one write.

namespace {

// The arrays are compared byte for byte, with no wildcards, and their sizes become the entries'
// lengths. There is no p23, p48 or p59, because those entries reuse p22, p47 and p42 with another
// skip or offset. The entries keep pointers to these arrays and not copies.
const uint8_t p00[] = {0x44, 0x8B, 0xC6, 0x41, 0x8B, 0xD4, 0xFF, 0x50, 0x40};
const uint8_t p01[] = {0x48, 0x85, 0xC0, 0x74, 0x30, 0x83, 0x38, 0x01};
const uint8_t p02[] = {0x48, 0x85, 0xC0, 0x74, 0x1E, 0x83, 0x38, 0x01};
const uint8_t p03[] = {0x44, 0x3B, 0x81, 0xDC, 0x00, 0x00, 0x00, 0x73};
const uint8_t p04[] = {0x00, 0x00, 0x48, 0x3B, 0xC6, 0x74, 0x2C, 0x4C, 0x8D};
const uint8_t p05[] = {0x06, 0x89, 0x4C, 0x24, 0x20, 0x48, 0x8B, 0xC8, 0x48, 0x89, 0x5C, 0x24, 0x58, 0xE8};
const uint8_t p06[] = {0x8B, 0xE8, 0x44, 0x39, 0x76, 0x4C, 0x74, 0x19};
const uint8_t p07[] = {0x74, 0x24, 0x48, 0x83, 0xC2, 0x10, 0x83};
const uint8_t p08[] = {0x74, 0x35, 0x48, 0x8B, 0x43, 0x10, 0x89};
const uint8_t p09[] = {0x48, 0x8B, 0xCE, 0xFF, 0x50, 0x40, 0x44, 0x8B, 0x47, 0x0A};
const uint8_t p10[] = {0x4A, 0x8B, 0x54, 0xC0, 0x08, 0x48, 0x85, 0xD2, 0x74, 0x08};
const uint8_t p11[] = {0x01, 0x00, 0x00, 0x20, 0xEB, 0x08, 0x48, 0x83, 0xA1};
const uint8_t p12[] = {0xC7, 0x07, 0x2B, 0x00, 0x00, 0x00, 0x48, 0x8B, 0x43};
const uint8_t p13[] = {0x4C, 0x89, 0x75, 0x67, 0x66, 0x85, 0xC0};
const uint8_t p14[] = {0x48, 0x85, 0xC0, 0x74, 0x18, 0x4C, 0x8B, 0x0B};
const uint8_t p15[] = {0x0F, 0x2F, 0xC6, 0x72, 0x20};
const uint8_t p16[] = {0x8B, 0x4F, 0x06, 0x48, 0x8B, 0x5F, 0x0A, 0xE8};
const uint8_t p17[] = {0x83, 0x7B, 0x06, 0x00, 0x74, 0x1D};
const uint8_t p18[] = {0x48, 0x8B, 0xF1, 0x49, 0x83, 0xFE, 0x06, 0x72, 0x19};
const uint8_t p19[] = {0x48, 0x8B, 0xC8, 0x41, 0xFF, 0xD1, 0x48, 0x89, 0x47, 0x38};
const uint8_t p20[] = {0x8B, 0xFA, 0x48, 0x8B, 0xD9, 0x83, 0xFA, 0x0B, 0x75, 0x0F, 0x41};
const uint8_t p21[] = {0x40, 0x0F, 0x95, 0xC7, 0x4C, 0x8D, 0x44, 0x24, 0x48};
const uint8_t p22[] = {0x48, 0x8B, 0x4B, 0x48, 0x8B, 0x51, 0x10, 0x85, 0xD2};
const uint8_t p24[] = {0x00, 0x00, 0xF6, 0x03, 0x04, 0x0F, 0x84};
const uint8_t p25[] = {0x8B, 0xCD, 0x83, 0xE9, 0x03, 0x74, 0x0F};
const uint8_t p26[] = {0x33, 0xD2, 0x48, 0x85, 0xC0, 0x48, 0x8D, 0x48, 0xF8, 0x48, 0x0F, 0x44, 0xCA, 0x8B, 0x53, 0x02};
const uint8_t p27[] = {0x8B, 0x46, 0x74, 0x83, 0xF8, 0x0D, 0x74, 0x09};
const uint8_t p28[] = {0x48, 0x8D, 0x8E, 0x98, 0x00, 0x00, 0x00, 0x48, 0x89, 0x44, 0x24, 0x20};
const uint8_t p29[] = {0xF7, 0x41, 0x28, 0x00, 0x01, 0x00, 0x00};
const uint8_t p30[] = {0x48, 0x83, 0xC2, 0x02, 0x48, 0x83, 0xC1, 0x48, 0xE8};
const uint8_t p31[] = {0x85, 0xC0, 0x75, 0x19, 0x49, 0x8B, 0x06};
const uint8_t p32[] = {0x06, 0x25, 0xFF, 0xFF, 0xFF, 0x3F, 0x89, 0x83};
const uint8_t p33[] = {0xF7, 0xC6, 0xFD, 0xFF, 0xFF, 0xFF, 0x0F, 0x85};
const uint8_t p34[] = {0x4C, 0x0F, 0x45, 0xC3, 0x48, 0x8B, 0x84, 0x24};
const uint8_t p35[] = {0x81, 0xFB, 0x03, 0x00, 0x00, 0x80};
const uint8_t p36[] = {0x8B, 0xD9, 0x83, 0xF9, 0x05, 0x0F, 0x85};
const uint8_t p37[] = {0x48, 0x85, 0xD2, 0x74, 0x0A, 0x48, 0x8B, 0x0B};
const uint8_t p38[] = {0x48, 0x8B, 0x04, 0xD8, 0x48, 0x85, 0xC0, 0x74, 0x0A};
const uint8_t b_40_53_48_83_ec_20[] = {0x40, 0x53, 0x48, 0x83, 0xEC, 0x20};
const uint8_t p39[] = {0x48, 0x8B, 0xDA, 0x48, 0x8B, 0x49, 0x20, 0x48, 0x85, 0xC9, 0x74, 0x0E};
const uint8_t p40[] = {0x74, 0x33, 0x48, 0x89, 0x51, 0x58};
const uint8_t p41[] = {0xF6, 0xC3, 0x02, 0x75, 0x41};
const uint8_t p42[] = {0x48, 0x85, 0xC0, 0x74, 0x49, 0x48, 0x89, 0x7C, 0x24, 0x30, 0xE8};
const uint8_t p43[] = {0x02, 0x00, 0x00, 0x48, 0x8B, 0xD0, 0x48, 0x85, 0xC0, 0x74, 0x09, 0x48};
const uint8_t p44[] = {0xBA, 0x0F, 0x00, 0x00, 0x00, 0xEB, 0x15};
const uint8_t p45[] = {0x48, 0x8B, 0xD9, 0xFF, 0x10, 0x48, 0x85, 0xC0, 0x74, 0x0E, 0x48, 0x8B, 0x10};
const uint8_t p46[] = {0x48, 0x8B, 0x1F, 0x48, 0x85, 0xDB, 0x74, 0x4D};
const uint8_t b_48_89_5c_24_10_56[] = {0x48, 0x89, 0x5C, 0x24, 0x10, 0x56};
const uint8_t p47[] = {0x25, 0xFF, 0xFF, 0x3F, 0x00, 0x44, 0x0B, 0xC0};
const uint8_t b_48_89_5c_24_10_48[] = {0x48, 0x89, 0x5C, 0x24, 0x10, 0x48};
const uint8_t p49[] = {0x08, 0x83, 0xFE, 0x02, 0x0F, 0x82};
const uint8_t p50[] = {0x7E, 0x0E, 0xB8, 0x05, 0x00, 0x00, 0x00};
const uint8_t b_48_89_5c_24_08[] = {0x48, 0x89, 0x5C, 0x24, 0x08};
const uint8_t p51[] = {0x74, 0x14, 0x48, 0x8D, 0x54, 0x24, 0x30, 0x48, 0x89, 0x44, 0x24, 0x30, 0xE8};
const uint8_t p52[] = {0x41, 0xB8, 0x01, 0x00, 0x00, 0x00, 0x48, 0x8B, 0x4F, 0x08};
const uint8_t b_89_54_24_10_4c_89[] = {0x89, 0x54, 0x24, 0x10, 0x4C, 0x89};
const uint8_t p53[] = {0x0F, 0xBA, 0xF0, 0x0F, 0x3D, 0x00, 0x01, 0x00, 0x00, 0x72, 0x4C};
const uint8_t b_48_89_6c_24_10_48[] = {0x48, 0x89, 0x6C, 0x24, 0x10, 0x48};
const uint8_t p54[] = {0x8B, 0x55, 0x30, 0x44, 0x8B, 0xC0, 0x48, 0x8B, 0xCE, 0xE8};
const uint8_t p55[] = {0x41, 0xFF, 0xC0, 0x49, 0x83, 0xC1, 0x04, 0x41, 0x83, 0xF8, 0x0A};
const uint8_t b_33_c0_4c_8d_0d[] = {0x33, 0xC0, 0x4C, 0x8D, 0x0D};
const uint8_t p56[] = {0xA8, 0x01, 0x74, 0x17, 0x33, 0xDB, 0x8B};
const uint8_t b_48_89_74_24_10_57[] = {0x48, 0x89, 0x74, 0x24, 0x10, 0x57};
const uint8_t p57[] = {0x48, 0x85, 0xC0, 0x74, 0x21, 0x90, 0x48, 0x8B, 0x03};
const uint8_t p58[] = {0x80, 0x7E, 0x06, 0x00, 0x48, 0x8B, 0xF8, 0x74, 0x0D};
const uint8_t p60[] = {0xF6, 0x42, 0x38, 0x01, 0x74, 0x17, 0x8B, 0x42};
const uint8_t b_40_53_48_83_ec[] = {0x40, 0x53, 0x48, 0x83, 0xEC};
const uint8_t p61[] = {0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0x8B, 0xD9, 0x83, 0xF9, 0x65, 0x72, 0x19};
const uint8_t p62[] = {0x00, 0x00, 0x00, 0x04, 0x48, 0x8B, 0xD9, 0x7C, 0x25};
const uint8_t p63[] = {0xEB, 0x08, 0x48, 0x83, 0xA1};
const uint8_t p64[] = {0x85, 0xC9, 0x74, 0x4B, 0x57};
// pattern_read_offsets looks for these five bytes and takes the four bytes in front of each
// occurrence as a value.
const uint8_t offset_marker[] = {0x00, 0x00, 0x00, 0x00, 0x48};
const uint8_t p65[] = {0x48, 0x8D, 0x4B, 0x10, 0x4C, 0x8D, 0x4C, 0x24, 0x50, 0x48, 0x8D, 0x15};
const uint8_t p66[] = {0xEB, 0x16, 0x48, 0xC7, 0x44, 0x24, 0x20, 0x00, 0x00, 0x80, 0x3F};
const uint8_t p67[] = {0x74, 0x53, 0x48, 0x8B, 0x4B, 0x68, 0x48, 0x8B, 0x01};
const uint8_t p68[] = {0x48, 0x8B, 0xCF, 0xFF, 0x52, 0x10, 0x4C, 0x8B, 0xCD};
const uint8_t p69[] = {0x68, 0x48, 0x03, 0x5E, 0x10};
const uint8_t p70[] = {0x00, 0x00, 0x00, 0xB2, 0x5C, 0x48, 0x8D, 0x4D, 0x40, 0xE8};
// Entry 70 copies these over the game's code. apply_write takes the byte count from the entry, so
// the 8 given there must match this array's size.
const uint8_t cut_call[] = {0x48, 0x89, 0xCB, 0x48, 0xFF, 0xCB, 0x90, 0x90};
constexpr uint32_t level_first_occurrence = 7;   // occurrences 7 to 10 are tables 0 to 3
constexpr uint32_t level_tables = 4;
constexpr uint32_t field_offset_values = 7;

template <size_t N>
pattern_entry* entry_at(pattern_entry* table, uint32_t index, const uint8_t (&pattern)[N], int32_t offset,
                        uint32_t size)
{
    // Fields not set here keep the zero of the fresh table: skip 0 accepts the first match, and
    // argument 0 makes a hook use the shared trampoline cursor. The index must stay below
    // pattern_table_capacity.
    pattern_entry* e = &table[index];
    e->pattern = pattern;
    e->length = (uint32_t)N;
    e->offset = offset;
    e->size = size;
    return e;
}

// A hook: the prepare callback builds its trampoline; apply installs it at the cursor.
template <size_t N>
pattern_entry* hook(pattern_entry* table, uint32_t index, const uint8_t (&pattern)[N], int32_t offset, uint32_t size,
                    pattern_prepare_fn builder)
{
    pattern_entry* e = entry_at(table, index, pattern, offset, size);
    e->prepare = builder;
    e->apply = apply_install_hook;
    return e;
}

// A function found by its prologue, searched backwards from the match.
template <size_t N, size_t M>
pattern_entry* back(pattern_entry* table, uint32_t index, const uint8_t (&pattern)[N], const uint8_t (&prologue)[M],
                    uint64_t* destination)
{
    // Offset 0 makes the match itself the target, and the search for the prologue runs downwards
    // from there. A prologue that is too short or too common would stop at the wrong place, since
    // the nearest occurrence wins.
    pattern_entry* e = entry_at(table, index, pattern, 0, 0);
    e->apply = apply_backward_search;
    e->second = prologue;
    e->second_length = (uint32_t)M;
    e->argument = (uint64_t)(uintptr_t)destination;
    return e;
}

template <size_t N>
pattern_entry* data(pattern_entry* table, uint32_t index, const uint8_t (&pattern)[N], int32_t offset, uint32_t size,
                    pattern_apply_fn apply, const void* argument)
{
    // The argument is a destination for the reading callbacks but the source bytes for
    // apply_write, so one pointer parameter serves both directions.
    pattern_entry* e = entry_at(table, index, pattern, offset, size);
    e->apply = apply;
    e->argument = (uint64_t)(uintptr_t)argument;
    return e;
}

// What a trampoline calls: the entry's detour, counted per entry (the counts
// show which hooks the game ever reached).
template <uint32_t Entry, pattern_detour_fn Detour>
void counted(register_block* block)
{
    // Adding an entry with an index beyond the counter array stops the build here instead of
    // writing past it at run time.
    static_assert(Entry < sizeof g_main.hook_hits / sizeof g_main.hook_hits[0]);
    // Game threads can pass through hooks at the same time, so the count is raised atomically.
    InterlockedIncrement(&g_main.hook_hits[Entry]);
    Detour(block);
}

template <uint32_t Entry, pattern_detour_fn Detour, bool ReplacedFirst = false>
void tramp_thunk(pattern_entry* e) { tramp_build(e, counted<Entry, Detour>, ReplacedFirst); }

// The game's present path: its replaced instructions run first, so the detour sees
// the swap chain the game just loaded.
void tramp_present_path(pattern_entry* e)
{
    tramp_build(e, counted<0, present_game_path_hook>, true);
    // The second field is null until tramp_build reaches its end, so this tests whether a template
    // was built.
    if (e->second) g_main.present_hook_placed = 1;
}

void tramp_frame(pattern_entry* e)
{
    tramp_build(e, counted<28, hook_on_frame>, false);
    if (e->second) g_main.frame_hook_placed = e->target;
}

}  // namespace

void tramp_build(pattern_entry* entry, pattern_detour_fn detour, bool replaced_first)
{
    // Five bytes is the length of the jump that will replace the site. On this and the next early
    // return entry->second stays null, which apply_install_hook counts as a miss.
    if (!entry->found || entry->size < 5) return;
    uint8_t replaced[pattern_jump_scratch_bytes];
    uint32_t replaced_length = emit_stolen_bytes(replaced, entry->target, entry->end);
    if (replaced_length != entry->size) return;   // unreadable site: no hook
    // The block's address is written into the generated code, so the block must exist for as long
    // as the hook can run.
    register_block* block = (register_block*)heap_alloc(sizeof(register_block));
    // The largest template fits: 87 bytes each for save and restore, up to 136 more each for
    // sixteen vectors, 22 for the call, 384 replaced bytes and the 5-byte marker make 857 of 1024.
    uint8_t* t = (uint8_t*)heap_alloc(pattern_template_bytes);
    uint32_t n = 0;
    // The replaced bytes run exactly once, on one side of the call. In front, the detour sees the
    // registers they produce; behind, they work on whatever register values the detour left in the
    // block.
    if (replaced_first) {
        memcpy(t, replaced, replaced_length);
        n += replaced_length;
    }
    n += emit_save_registers(t + n, block, entry->xmm_mask);
    n += emit_call(t + n, block, detour);
    n += emit_restore_registers(t + n, block, entry->xmm_mask);
    if (!replaced_first) {
        memcpy(t + n, replaced, replaced_length);
        n += replaced_length;
    }
    // Everything before the marker uses absolute addresses or is copied game code, so the template
    // can be built here and moved later. The jump back depends on its final place and is filled in
    // by the install.
    n += emit_return_marker(t + n);
    entry->second = t;
    entry->second_length = n;
}

void pattern_find_level_funcs(pattern_entry* entry)
{
    uint64_t* slots = (uint64_t*)(uintptr_t)entry->argument;
    if (!entry->found || !slots) return;
    const uint64_t end = g_pattern_range.start + g_pattern_range.length;
    uint32_t occurrence = 1;   // the target itself
    guard_run([&] {
        // The scan stopped at the first match, so counting goes on from the byte after it. This
        // runs before the patches, so the count is taken on the game's own bytes.
        for (uint64_t p = entry->target + 1; p < end; p++) {
            if (memcmp((const void*)(uintptr_t)p, entry->pattern, entry->length) != 0) continue;
            occurrence++;
            // Occurrence 7 goes to slot 0 and occurrence 10 to slot 3, after which the search
            // ends. With fewer occurrences the remaining slots keep their contents.
            if (occurrence >= level_first_occurrence) slots[occurrence - level_first_occurrence] = p;
            if (occurrence == level_first_occurrence + level_tables - 1) return;
        }
    });
}

void pattern_read_offsets(pattern_entry* entry)
{
    uint64_t* values = (uint64_t*)(uintptr_t)entry->argument;
    const uint64_t floor = g_pattern_range.start;
    // The last test keeps target - 1 from starting below the range.
    if (!entry->found || !values || !entry->second || entry->target <= floor) return;
    uint32_t k = 0;
    guard_run([&] {
        // Going downwards, values[0] comes from the marker nearest the match and later indexes
        // from lower addresses. The search ends after seven values, so the destination needs seven
        // 8-byte slots.
        for (uint64_t p = entry->target - 1; p > floor && k < field_offset_values; p--) {
            if (memcmp((const void*)(uintptr_t)p, entry->second, entry->second_length) != 0) continue;
            uint32_t v = 0;
            // For a marker at 0x5010 the value is read from 0x500C to 0x500F, then widened with
            // zeros. The copy avoids an unaligned load.
            memcpy(&v, (const void*)(uintptr_t)(p - 4), 4);
            values[k++] = v;
        }
    });
}

uint32_t pattern_table_fill(pattern_entry* t)
{
    // Hooks: offset = target minus match, size = game bytes replaced.
    hook(t, 0, p00, 0, 6, tramp_present_path);
    // A negative offset puts the site before the match: for a match at 0x1000 the target is 0xFFC
    // and the end 0x1003, so the jump also covers the pattern's first three bytes.
    hook(t, 1, p01, -4, 7, tramp_thunk<1, hook_on_agent_created>);
    hook(t, 2, p02, -4, 7, tramp_thunk<2, hook_on_agent_removed>);
    hook(t, 3, p03, 0, 7, tramp_thunk<3, hook_on_server_tick>);
    hook(t, 4, p04, -5, 7, tramp_thunk<4, hook_on_target_change>);
    // The target lies four bytes past this 14-byte pattern, and those four bytes are not compared.
    hook(t, 5, p05, 18, 5, tramp_thunk<5, hook_on_buff_apply>);
    hook(t, 6, p06, 0, 6, tramp_thunk<6, hook_on_buff_activate>);
    hook(t, 7, p07, 2, 8, tramp_thunk<7, hook_on_buff_reset>);
    hook(t, 8, p08, 2, 7, tramp_thunk<8, hook_on_buff_change>);
    hook(t, 9, p09, -3, 6, tramp_thunk<9, hook_on_buff_remove_all>);
    // The last template argument puts the replaced bytes before the detour, as in entry 0.
    hook(t, 10, p10, 0, 5, tramp_thunk<10, hook_on_buff_remove_one, true>);
    hook(t, 11, p11, -13, 5, tramp_thunk<11, hook_on_combat_state>);
    hook(t, 12, p12, 0, 6, tramp_thunk<12, hook_on_combat_text>)->nonessential = 1;
    hook(t, 13, p13, -3, 7, tramp_thunk<13, hook_on_located>);
    hook(t, 14, p14, -11, 6, tramp_thunk<14, hook_on_located_short>);
    // Bit 6 adds xmm6 to the xmm0 to xmm5 that any nonzero mask saves, so the detour finds it in
    // the block.
    hook(t, 15, p15, -8, 6, tramp_thunk<15, hook_on_buff_duration>)->xmm_mask = 0x40;
    hook(t, 16, p16, 0, 7, tramp_thunk<16, hook_on_species_message>);
    hook(t, 17, p17, -33, 6, tramp_thunk<17, hook_on_team_message>);
    hook(t, 18, p18, 0, 7, tramp_thunk<18, hook_capture_language>);
    hook(t, 19, p19, 6, 8, tramp_thunk<19, hook_capture_skill_data>);
    hook(t, 20, p20, 0, 5, tramp_thunk<20, hook_on_buff_capture>);
    hook(t, 21, p21, 4, 5, tramp_thunk<21, hook_on_map_id>);
    hook(t, 22, p22, 4, 5, tramp_thunk<22, gmsg_dispatch>);
    // Takes the second match of the pattern entry 22 uses. Both are found before either is
    // patched; entry 22's jump overwrites the last five bytes of the first match, which would
    // upset the skip count otherwise.
    hook(t, 23, p22, 4, 5, tramp_thunk<23, gmsg_dispatch>)->skip = 1;
    hook(t, 24, p24, -11, 7, tramp_thunk<24, gmsg_dispatch_second>);
    hook(t, 25, p25, 0, 5, tramp_thunk<25, hook_capture_pointer>);
    hook(t, 26, p26, 0, 5, tramp_thunk<26, hook_on_server_time>);
    hook(t, 27, p27, 0, 6, tramp_thunk<27, hook_on_frame_begin>);
    hook(t, 28, p28, 0, 7, tramp_frame);
    // Bit 0 alone is enough to save and restore xmm0 to xmm5.
    hook(t, 29, p29, 0, 7, tramp_thunk<29, hook_on_skill_activity>)->xmm_mask = 1;
    hook(t, 30, p30, 0, 8, tramp_thunk<30, hook_on_statechange17_message>);
    hook(t, 31, p31, -17, 6, tramp_thunk<31, hook_filter_combat_text>)->nonessential = 1;
    hook(t, 32, p32, 6, 6, tramp_thunk<32, gmsg_on_map_data>);
    hook(t, 33, p33, 0, 6, tramp_thunk<33, hook_crash_report>);
    hook(t, 34, p34, -8, 8, tramp_thunk<34, hook_on_game_assertion>);
    hook(t, 35, p35, 0, 6, tramp_thunk<35, hook_on_hardware_exception>);
    hook(t, 36, p36, 0, 5, tramp_thunk<36, hook_on_game_shutdown>);
    hook(t, 37, p37, -11, 5, tramp_thunk<37, hook_on_game_exit>);
    // Data: addresses, offsets and call targets read from the code into the game address table.
    back(t, 38, p38, b_40_53_48_83_ec_20, &g_game_addr.agent_by_id);
    data(t, 39, p39, 17, 4, apply_read, &g_game_addr.player_slot);
    // apply_resolve_rel32 reads four bytes in any case; the size here only sets the entry's end.
    data(t, 40, p40, 7, 4, apply_resolve_rel32, &g_game_addr.game_context);
    data(t, 41, p41, -4, 4, apply_resolve_rel32, &g_game_addr.thread_init);
    data(t, 42, p42, 11, 4, apply_resolve_rel32, &g_game_addr.member_table);
    back(t, 43, p43, b_40_53_48_83_ec_20, &g_game_addr.member_in_squad);
    data(t, 44, p44, 8, 4, apply_resolve_rel32, &g_game_addr.squad);
    back(t, 45, p45, b_40_53_48_83_ec_20, &g_game_addr.account_name);
    back(t, 46, p46, b_48_89_5c_24_10_56, &g_game_addr.unused_fn_a);
    back(t, 47, p47, b_48_89_5c_24_10_48, &g_game_addr.content_probe);
    // The same two patterns as entry 47, taken from the second match, give a second function.
    back(t, 48, p47, b_48_89_5c_24_10_48, &g_game_addr.content_get)->skip = 1;
    back(t, 49, p49, b_48_89_5c_24_10_56, &g_game_addr.unused_fn_b);
    back(t, 50, p50, b_48_89_5c_24_08, &g_game_addr.itemdef_value);
    data(t, 51, p51, 13, 4, apply_resolve_rel32, &g_game_addr.skill_data);
    back(t, 52, p52, b_89_54_24_10_4c_89, &g_game_addr.text_get);
    back(t, 53, p53, b_48_89_6c_24_10_48, &g_game_addr.text_decode);
    data(t, 54, p54, -4, 4, apply_resolve_rel32, &g_game_addr.game_build);
    back(t, 55, p55, b_33_c0_4c_8d_0d, &g_game_addr.ping);
    back(t, 56, p56, b_48_89_74_24_10_57, &g_game_addr.framerate);
    data(t, 57, p57, -4, 4, apply_read, &g_game_addr.master_slot);
    data(t, 58, p58, -10, 4, apply_read, &g_game_addr.content_manager);
    // Reads a second value near the match that entry 42 also uses, this time 13 bytes before it.
    data(t, 59, p42, -13, 4, apply_read, &g_game_addr.member_entry_slot);
    back(t, 60, p60, b_40_53_48_83_ec, &g_game_addr.text_get_with_arg);
    // With no apply callback the prepare step does the work, and the argument is the first of the
    // four slots it fills.
    data(t, 61, p61, 0, 0, NULL, g_game_addr.level_scale)->prepare = pattern_find_level_funcs;
    data(t, 62, p62, -1, 4, apply_read, &g_game_addr.character_agent);
    data(t, 63, p63, 5, 4, apply_read, &g_game_addr.character_state);
    pattern_entry* offsets = data(t, 64, p64, 0, 0, NULL, g_game_addr.field_offsets);
    offsets->prepare = pattern_read_offsets;
    offsets->second = offset_marker;
    offsets->second_length = sizeof offset_marker;
    data(t, 65, p65, -13, 4, apply_read, &g_game_addr.scanned_u16);
    data(t, 66, p66, -4, 4, apply_read, &g_game_addr.transform_slot);
    data(t, 67, p67, 24, 4, apply_read, &g_game_addr.build_slot);
    // One byte is stored, yet apply_read still requires the four bytes at the target not to be all
    // zero.
    data(t, 68, p68, -47, 1, apply_read, &g_game_addr.account_slot);
    data(t, 69, p69, 0, 1, apply_read, &g_game_addr.skill_byte);
    // Offset 9 is the pattern's last byte, so the write starts there and runs seven bytes beyond
    // the match.
    data(t, 70, p70, 9, 8, apply_write, cut_call);
    // This is the highest index plus one and has to grow with the table, since pattern_attach
    // scans, prepares and applies only the entries below it.
    return 71;
}
