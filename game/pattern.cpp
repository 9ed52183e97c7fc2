/*
 * Scans the game's loaded code for byte patterns and turns the finds into patched jumps, resolved
 * addresses, copied values or overwritten bytes. Thread-pool workers each fill in one table entry,
 * and the attaching thread sleeps until a shared counter, raised under module_lock, equals the
 * entry count. An accepted match sets found, target and end, and the apply callbacks work from
 * those. The prepare callbacks run for the whole table before the first apply, because they read
 * game bytes that apply may overwrite. The emitters at the bottom write the machine code of the
 * templates that the hook install copies into the trampoline area.
 */
#include "game/pattern.h"

#include <windows.h>
#include <emmintrin.h>
#include <string.h>
#include <initializer_list>

#include "base/guard.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/msglog.h"
#include "base/sys.h"
#include "game/hook.h"
#include "host/main_state.h"
#include "host/startup.h"

pattern_range g_pattern_range;
const uint8_t pattern_return_marker[5] = {0x99, 0xF9, 0xF9, 0xF9, 0xF9};

namespace {

constexpr uint32_t attach_poll_ms = 50;
constexpr uint32_t attach_timeout_polls = 251;
constexpr uint64_t image_tail_bytes = 32;
constexpr int64_t rel32_reach = 0x7FFFFFFF;

bool readable(DWORD protect)
{
    if (protect & (PAGE_NOACCESS | PAGE_GUARD)) return false;
    return (protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                       PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)) != 0;
}

struct scan_job {
    pattern_entry* entry;
    uint64_t start;
    uint64_t length;
    volatile uint32_t* counter;
};

DWORD WINAPI pattern_scan_job(void* argument)
{
    scan_job* job = (scan_job*)argument;
    pattern_scan(job->entry, job->start, job->length);
    // The increment is a separate read and write, so two workers finishing together without the
    // lock could store the same number, and pattern_attach would wait for a count that is not
    // reached.
    lock_enter(&module_lock);
    *job->counter = *job->counter + 1;
    lock_leave(&module_lock);
    heap_free(job);
    return 0;
}

// The from address is the one just after the jump's displacement bytes, where the processor counts
// from. The range is -0x80000000 to 0x7FFFFFFF, hence the extra 1 on the negative side.
bool fits_rel32(uint64_t from, uint64_t to)
{
    int64_t d = (int64_t)(to - from);
    return d >= -rel32_reach - 1 && d <= rel32_reach;
}

uint32_t read_u32(uint64_t address, uint32_t* value)
{
    return guard_read((const void*)(uintptr_t)address, value) ? 1 : 0;
}

// How common a byte is in x86-64 code (REX prefixes, mov, ModRM bytes, small
// displacements, calls, short jumps): a scan keys on the pattern's least common pair
// of neighbouring bytes, so few places need the whole comparison.
uint32_t code_byte_weight(uint8_t b)
{
    switch (b) {
    case 0x00: case 0x48: return 9;
    case 0x8B: return 8;
    case 0x89: case 0xFF: return 7;
    case 0x24: case 0x4C: case 0x83: return 6;
    case 0x44: case 0x85: case 0xC0: case 0x0F: case 0xE8: case 0x74: case 0x8D: return 5;
    case 0x75: case 0x01: case 0xCC: return 4;
    case 0xC7: case 0x40: case 0x41: case 0x49: case 0xEB: case 0x90: case 0x10: case 0x20: case 0x08: return 3;
    case 0x4D: case 0x18: case 0x28: case 0x30: case 0x38: case 0x5C: case 0x54: return 2;
    default: return 1;
    }
}

// Returns the offset of the pair with the lowest summed weight, the first one on a tie. The bytes
// 48 85 C0 74 30 83 38 01 weigh 9 5 5 5 2 6 2 4, their pairs sum to 14 10 10 7 8 8 6, and the
// result is 6.
uint32_t rare_pair_offset(const uint8_t* pattern, uint32_t length)
{
    uint32_t best = 0, best_weight = UINT32_MAX;
    for (uint32_t i = 0; i + 1 < length; i++) {
        uint32_t w = code_byte_weight(pattern[i]) + code_byte_weight(pattern[i + 1]);
        if (w < best_weight) best = i, best_weight = w;
    }
    return best;
}

// Tries every position in [from, to) in address order; [from, run_end) is readable and
// to + length - 1 <= run_end. Sixteen positions at a time are filtered on the rare pair.
void scan_readable_run(pattern_entry* entry, uint64_t from, uint64_t to, uint64_t run_end)
{
    uint64_t c = from;
    if (entry->length >= 2) {
        const uint32_t k = rare_pair_offset(entry->pattern, entry->length);
        const __m128i a = _mm_set1_epi8((char)entry->pattern[k]);
        const __m128i b = _mm_set1_epi8((char)entry->pattern[k + 1]);
        // The two loads together read 17 bytes from c + k, so a block is taken only while those
        // lie in the readable run. Positions near the end that fail this test fall to the
        // byte-by-byte loop below.
        for (; c < to && c + k + 17 <= run_end; c += 16) {
            const uint8_t* q = (const uint8_t*)(uintptr_t)(c + k);
            __m128i x = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)q), a);
            __m128i y = _mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)(q + 1)), b);
            uint32_t hits = (uint32_t)_mm_movemask_epi8(_mm_and_si128(x, y));
            if (to - c < 16) hits &= (1u << (to - c)) - 1;
            // The lowest set bit is taken first and then cleared, which keeps address order.
            // pattern_match_at counts skip down in that order, so another order would accept a
            // different match.
            for (; hits; hits &= hits - 1)
                if (pattern_match_at(entry, (const uint8_t*)(uintptr_t)(c + __builtin_ctz(hits)))) return;
        }
    }
    const uint8_t first = entry->pattern[0];
    for (; c < to; c++) {
        const uint8_t* at = (const uint8_t*)(uintptr_t)c;
        if (*at == first && pattern_match_at(entry, at)) return;
    }
}

}  // namespace

// ---------------------------------------------------------------- attach

void pattern_attach(pattern_fill_fn fill)
{
    pattern_entry* table = (pattern_entry*)heap_alloc(pattern_table_capacity * sizeof(pattern_entry));
    uint32_t count = fill ? fill(table) : 0;
    if (!count) {
        heap_free(table);
        return;
    }
    g_pattern_range.start = g_main.code_start;
    g_pattern_range.length = g_main.code_size > image_tail_bytes ? g_main.code_size - image_tail_bytes : 0;
    if (!g_main.trampoline_cursor) g_main.trampoline_cursor = (uint8_t*)g_main.trampoline_area;

    // The workers hold a pointer to this local, so the function must not return before the count
    // is complete. The timeout below therefore logs once and the loop goes on waiting.
    volatile uint32_t done = 0;
    for (uint32_t i = 0; i < count; i++) queue_pattern_scan(&table[i], &done);
    uint32_t polls = 0;
    while (done < count) {
        clock_sleep(attach_poll_ms);
        if (++polls == attach_timeout_polls) {
            log_printf("error: attach timeout at %u/%u", done, count);
            msglog_add(msglog_get(), msglog_channel_errors, "<c=#%s>error</c>: attach timeout at %u/%u",
                       msglog_colour_red, done, count);
        }
    }
    // Nothing is patched before every scan has finished reading the code.
    for (uint32_t i = 0; i < count; i++)
        if (table[i].prepare) table[i].prepare(&table[i]);
    // Index order matters: a read or backward search late in the table works on code that already
    // holds the jumps of the hooks before it.
    for (uint32_t i = 0; i < count; i++) apply_pattern(&table[i]);
    heap_free(table);
}

// ---------------------------------------------------------------- scanning

void queue_pattern_scan(pattern_entry* entry, volatile uint32_t* counter)
{
    // The job outlasts this call, so it lives on the heap and pattern_scan_job frees it. When the
    // pool refuses it, the scan runs right here and the counter still rises.
    scan_job* job = (scan_job*)heap_alloc(sizeof(scan_job));
    job->entry = entry;
    job->start = g_pattern_range.start;
    job->length = g_pattern_range.length;
    job->counter = counter;
    if (!QueueUserWorkItem(pattern_scan_job, job, WT_EXECUTEDEFAULT)) pattern_scan_job(job);
}

uint32_t pattern_match_at(pattern_entry* entry, const uint8_t* position)
{
    // The target and end are written before skip is looked at, so after a refused match they hold
    // an address while found is still 0; callers have to test found. With skip 1 the first match
    // lowers it to 0 and the second is accepted.
    if (memcmp(position, entry->pattern, entry->length) != 0) return 0;
    entry->target = (uint64_t)(uintptr_t)position + (int64_t)entry->offset;
    entry->end = entry->target + entry->size;
    if (entry->skip == 0) {
        entry->found = 1;
        return 1;
    }
    entry->skip--;
    return 0;
}

uint32_t pattern_scan(pattern_entry* entry, uint64_t start, uint64_t length)
{
    if (!entry->pattern || !entry->length || !length) return 0;
    const uint64_t limit = start + length;   // no match starts at or after this
    uint64_t region = start;
    while (region < limit && !entry->found) {
        // One run of readable pages; a match must lie wholly inside it.
        MEMORY_BASIC_INFORMATION mbi;
        if (!VirtualQuery((const void*)(uintptr_t)region, &mbi, sizeof mbi)) break;
        uint64_t run_end = (uint64_t)(uintptr_t)mbi.BaseAddress + mbi.RegionSize;
        if (mbi.State != MEM_COMMIT || !readable(mbi.Protect)) {
            region = run_end;
            continue;
        }
        // Neighbouring readable regions are joined into one run, because a pattern can begin in
        // one region and end in the next when their protections differ.
        while (run_end < limit + entry->length) {
            if (!VirtualQuery((const void*)(uintptr_t)run_end, &mbi, sizeof mbi)) break;
            if (mbi.State != MEM_COMMIT || !readable(mbi.Protect)) break;
            run_end = (uint64_t)(uintptr_t)mbi.BaseAddress + mbi.RegionSize;
        }
        uint64_t from = region;
        // With run_end 0x2000 and 8 pattern bytes this gives 0x1FF9, so 0x1FF8 is the last
        // position tried. In a run shorter than the pattern nothing is tried.
        uint64_t to = run_end - entry->length + 1;   // first position the pattern no longer fits
        if (to > limit) to = limit;
        guard_run([&] { scan_readable_run(entry, from, to, run_end); });
        region = run_end;
    }
    return entry->found;
}

const uint8_t* find_bytes(const uint8_t* start, const uint8_t* needle, size_t range_length, size_t needle_length)
{
    if (!start || !needle || !needle_length || range_length <= needle_length) return NULL;
    for (size_t i = 0; i < range_length - needle_length; i++)
        if (memcmp(start + i, needle, needle_length) == 0) return start + i;
    return NULL;
}

// ---------------------------------------------------------------- applying

uint32_t apply_pattern(pattern_entry* entry)
{
    if (!entry->apply) return 0;
    entry->apply(entry, entry->argument);
    return 1;
}

void count_missing_pattern(pattern_entry* entry)
{
    if (entry->nonessential) g_main.pattern_misses_optional++;
    else g_main.pattern_misses++;
}

// The game's code stays unchanged until the end: first the template is copied, then its marker
// becomes the jump back, and last the site gets its jump. The template comes from the prepare
// step; when none was built, entry->second is null, marker stays null and the hook counts as a
// miss.
uint32_t apply_install_hook(pattern_entry* entry, uint64_t argument)
{
    if (!entry->found) {
        count_missing_pattern(entry);
        return 0;
    }
    uint8_t** cursor = argument ? (uint8_t**)(uintptr_t)argument : &g_main.trampoline_cursor;
    uint8_t* copy = *cursor;
    const uint32_t length = entry->second_length;
    const uint8_t* marker = entry->second ? find_bytes(entry->second, pattern_return_marker, pattern_template_bytes,
                                                       sizeof pattern_return_marker)
                                          : NULL;
    // A hook that cannot be placed whole is left out, never half-written: no template,
    // no room left in the area, or a site out of the trampoline's reach.
    bool room = copy != NULL;
    if (room && !argument && g_main.trampoline_area) {
        uint8_t* area_end = (uint8_t*)g_main.trampoline_area + startup_trampoline_bytes;
        room = copy >= (uint8_t*)g_main.trampoline_area && copy + length <= area_end;
    }
    uint64_t base = (uint64_t)(uintptr_t)copy;
    bool reach = room && fits_rel32(entry->target + 5, base) && fits_rel32(base + length, entry->end);
    if (!marker || !length || entry->size < 5 || entry->size > pattern_jump_scratch_bytes || !room || !reach) {
        count_missing_pattern(entry);
        return 0;
    }
    if (!hook_patch_bytes(entry->second, copy, length)) {
        count_missing_pattern(entry);
        return 0;
    }
    size_t at = (size_t)(marker - entry->second);
    uint8_t back[5];
    // The displacement counts from the end of the five-byte jump. For base 0x5000, at 0x125 and
    // end 0x1007 it is 0x1007 - 0x512A = -0x4123.
    emit_jump(back, (int32_t)(entry->end - (base + at + 5)), 5);
    hook_patch_bytes(back, copy + at, sizeof back);

    uint8_t scratch[pattern_jump_scratch_bytes];
    emit_jump(scratch, (int32_t)(base - (entry->target + 5)), entry->size);
    // The cursor moves only after this write succeeds, so the next hook reuses the space of a
    // failed one. It goes to the next multiple of 16 above the copied template: 0x5000 with length
    // 0x12A gives 0x5130.
    if (!hook_patch_bytes(scratch, (void*)(uintptr_t)entry->target, entry->size)) {
        count_missing_pattern(entry);
        return 0;
    }
    *cursor = (uint8_t*)(((uintptr_t)copy + length + 16) & ~(uintptr_t)15);
    return 1;
}

uint32_t apply_read(pattern_entry* entry, uint64_t argument)
{
    if (!entry->found) {
        count_missing_pattern(entry);
        return 0;
    }
    uint32_t value = 0;
    // The zero test covers four bytes whatever size says, and a zero leaves the destination as it
    // was without counting a miss. A size below 8 leaves the slot's upper bytes alone.
    if (!read_u32(entry->target, &value) || !value || !argument) return 0;
    uint8_t bytes[8] = {};
    uint32_t n = entry->size > sizeof bytes ? (uint32_t)sizeof bytes : entry->size;
    if (!guard_copy(bytes, (const void*)(uintptr_t)entry->target, n)) return 0;
    memcpy((void*)(uintptr_t)argument, bytes, n);
    return 1;
}

uint32_t apply_resolve_rel32(pattern_entry* entry, uint64_t argument)
{
    if (!entry->found) {
        count_missing_pattern(entry);
        return 0;
    }
    // The displacement is signed and counts from the byte after it. With target 0x140001000 and
    // value 0xFFFFFF00, or -256, the slot receives 0x140001004 - 0x100 = 0x140000F04.
    uint32_t value = 0;
    if (!read_u32(entry->target, &value) || !value || !argument) return 0;
    *(uint64_t*)(uintptr_t)argument = entry->target + 4 + (int64_t)(int32_t)value;
    return 1;
}

uint32_t apply_write(pattern_entry* entry, uint64_t argument)
{
    if (!entry->found) {
        count_missing_pattern(entry);
        return 0;
    }
    uint32_t value = 0;
    if (!read_u32(entry->target, &value) || !value || !argument) return 0;
    return hook_patch_bytes((const void*)(uintptr_t)argument, (void*)(uintptr_t)entry->target, entry->size);
}

uint32_t apply_backward_search(pattern_entry* entry, uint64_t argument)
{
    if (!entry->found) {
        count_missing_pattern(entry);
        return 0;
    }
    uint64_t* destination = (uint64_t*)(uintptr_t)argument;
    if (!destination) return 0;
    if (!entry->second_length || !entry->second) {
        *destination = entry->target;
        return 1;
    }
    const uint64_t floor = g_pattern_range.start;
    uint64_t found = 0;
    guard_run([&] {
        // Stepping down makes the occurrence nearest below the match win. If there is none, found
        // stays 0 and that 0 replaces what the slot held.
        for (uint64_t p = entry->target - 1; p > floor; p--)
            if (memcmp((const void*)(uintptr_t)p, entry->second, entry->second_length) == 0) {
                found = p;
                return;
            }
    });
    *destination = found;
    return found ? 1 : 0;
}

// ---------------------------------------------------------------- emitters

namespace {

uint32_t put(uint8_t* p, std::initializer_list<uint8_t> bytes)
{
    uint32_t n = 0;
    for (uint8_t b : bytes) p[n++] = b;
    return n;
}

uint32_t put64(uint8_t* p, uint64_t v)
{
    memcpy(p, &v, 8);
    return 8;
}

uint32_t put32(uint8_t* p, uint32_t v)
{
    memcpy(p, &v, 4);
    return 4;
}

// rex.W(+R) and mod-rm byte of the general registers' stores and loads against rax.
struct gpr_slot {
    uint8_t rex, modrm;
};
// The order follows register_block from rbx to r15, so entry i belongs at offset 8 * (i + 1); the
// last, 120, still fits a signed byte. rax is absent because it holds the block's address
// meanwhile. For rbx, register 3, the second byte is 0x40 + 3 * 8 = 0x58.
constexpr gpr_slot gpr_slots[15] = {
    {0x48, 0x58}, {0x48, 0x48}, {0x48, 0x50}, {0x48, 0x68}, {0x48, 0x60}, {0x48, 0x70}, {0x48, 0x78},
    {0x4C, 0x40}, {0x4C, 0x48}, {0x4C, 0x50}, {0x4C, 0x58}, {0x4C, 0x60}, {0x4C, 0x68}, {0x4C, 0x70},
    {0x4C, 0x78},
};

// Vector stores (0x7F) or loads (0x6F) of the registers the mask names: xmm0-5
// with any bit, xmm6 upwards with their own bit each.
uint32_t emit_vectors(uint8_t* p, uint32_t mask, uint8_t op)
{
    uint32_t n = 0;
    if (!mask) return 0;
    for (uint32_t i = 0; i < 16; i++) {
        if (i >= 6 && !(mask & (1u << i))) continue;
        p[n++] = 0xF3;
        if (i >= 8) p[n++] = 0x44;
        p[n++] = 0x0F;
        p[n++] = op;
        p[n++] = (uint8_t)(0x80 | ((i & 7) << 3));
        n += put32(p + n, 0x80 + 16 * i);
    }
    return n;
}

// Save and restore share one sequence and differ in the opcode bytes. rax goes last since it
// carries the block's address until the pop; rbx then takes that role and is itself kept on the
// stack. rsp is stored and loaded after the first push, so both directions agree on its value. The
// code takes 87 bytes plus the vectors.
uint32_t emit_registers(uint8_t* p, register_block* block, uint32_t mask, bool store)
{
    uint32_t n = put(p, {0x50});                                   // push rax
    n += put(p + n, {0x48, 0xB8});                                 // mov rax, block
    n += put64(p + n, (uint64_t)(uintptr_t)block);
    for (uint32_t i = 0; i < 15; i++) {
        uint8_t disp = (uint8_t)(8 * (i + 1));
        n += put(p + n, {gpr_slots[i].rex, (uint8_t)(store ? 0x89 : 0x8B), gpr_slots[i].modrm, disp});
    }
    n += emit_vectors(p + n, mask, store ? 0x7F : 0x6F);
    n += put(p + n, {0x58, 0x53, 0x48, 0xBB});                     // pop rax; push rbx; mov rbx, block
    n += put64(p + n, (uint64_t)(uintptr_t)block);
    n += put(p + n, {0x48, (uint8_t)(store ? 0x89 : 0x8B), 0x03, 0x5B});   // rax <-> [rbx]; pop rbx
    return n;
}

}  // namespace

uint32_t emit_save_registers(uint8_t* position, register_block* block, uint32_t xmm_mask)
{
    return emit_registers(position, block, xmm_mask, true);
}

uint32_t emit_restore_registers(uint8_t* position, register_block* block, uint32_t xmm_mask)
{
    return emit_registers(position, block, xmm_mask, false);
}

uint32_t emit_call(uint8_t* position, register_block* block, pattern_detour_fn detour)
{
    uint32_t n = put(position, {0x48, 0xB8});                      // mov rax, detour
    n += put64(position + n, (uint64_t)(uintptr_t)detour);
    if (block) {
        n += put(position + n, {0x48, 0xB9});                      // mov rcx, block
        n += put64(position + n, (uint64_t)(uintptr_t)block);
    }
    n += put(position + n, {0xFF, 0xD0});                          // call rax
    return n;
}

// The bytes are copied unchanged, so a site must hold whole instructions that do not depend on
// their own address. Refusing end below target keeps the subtraction from wrapping.
uint32_t emit_stolen_bytes(uint8_t* position, uint64_t target, uint64_t end)
{
    if (end < target || end - target > pattern_jump_scratch_bytes) return 0;
    uint32_t n = (uint32_t)(end - target);
    return guard_copy(position, (const void*)(uintptr_t)target, n) ? n : 0;
}

uint32_t emit_return_marker(uint8_t* position)
{
    memcpy(position, pattern_return_marker, sizeof pattern_return_marker);
    return sizeof pattern_return_marker;
}

uint32_t emit_jump(uint8_t* position, int32_t displacement, uint32_t total)
{
    position[0] = 0xE9;
    memcpy(position + 1, &displacement, 4);
    for (uint32_t i = 5; i < total; i++) position[i] = 0x90;
    return total < 5 ? 5 : total;
}
