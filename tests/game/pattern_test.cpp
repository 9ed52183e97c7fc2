/*
 * Exercises the byte-pattern scanner, the actions applied to what it finds, the machine-code
 * emitters and the hook installer, using scratch memory in place of the game image. A pattern
 * entry carries the state from step to step: the scan sets found, target and end, a prepare step
 * may build a template in second, and the apply step reads or patches at target. The actions also
 * depend on globals, chiefly g_pattern_range for backward searches and g_main for miss counts and
 * the trampoline cursor, so the fixture saves and restores them. The later tests run patched code
 * for real, and the last one pins the layout of the entry table by index.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <string.h>
#include <vector>

#include "game/game_addr.h"
#include "game/hook.h"
#include "game/pattern.h"
#include "host/main_state.h"
#include "host/startup.h"

namespace {

// ---- a scratch "game image": executable memory with a code part and, 2 MiB
// above it, a trampoline part, so every site reaches its trampoline ----

struct scratch_image {
    uint8_t* base = nullptr;
    static constexpr size_t code_bytes = 0x10000;
    // A rel32 jump reaches about 2 GiB either way, so a fixed gap inside one allocation guarantees
    // that site and trampoline can reach each other wherever the block lands.
    static constexpr size_t area_offset = 0x200000;
    scratch_image()
    {
        base = (uint8_t*)VirtualAlloc(NULL, area_offset + startup_trampoline_bytes, MEM_COMMIT | MEM_RESERVE,
                                      PAGE_EXECUTE_READWRITE);
        // The code part is filled with one-byte nops and the trampoline part with int3, so
        // execution that strays past a built trampoline stops at once instead of sliding on.
        memset(base, 0x90, code_bytes);
        memset(area(), 0xCC, startup_trampoline_bytes);
    }
    ~scratch_image() { VirtualFree(base, 0, MEM_RELEASE); }
    // Starting one page into the block leaves 0x1000 mapped bytes below the code start, so 0xF000
    // of the 0x10000 code bytes remain from here on.
    uint8_t* code() { return base + 0x1000; }   // the "code start"
    uint8_t* area() { return base + area_offset; }
    void put(size_t at, const std::vector<uint8_t>& bytes) { memcpy(code() + at, bytes.data(), bytes.size()); }
};

// Keeps the main state's pattern fields of other tests apart from these.
struct PatternTest : ::testing::Test {
    main_state saved;
    game_addr_table saved_addr;
    pattern_range saved_range;
    void SetUp() override
    {
        // The state is copied as raw bytes in both directions, so whatever pointers a test puts
        // into g_main are gone again before the next test, after their scratch image was released.
        memcpy((void*)&saved, (void*)&g_main, sizeof saved);
        saved_addr = g_game_addr;
        saved_range = g_pattern_range;
        // Counting from zero lets the tests compare absolute miss counts.
        g_main.pattern_misses = g_main.pattern_misses_optional = 0;
    }
    void TearDown() override
    {
        memcpy((void*)&g_main, (void*)&saved, sizeof saved);
        g_game_addr = saved_addr;
        g_pattern_range = saved_range;
    }
};

// The entry keeps a pointer into the vector, not a copy: the vector must outlive the entry and
// must not be resized while it is in use. Everything not passed in stays zero, so found starts at
// 0.
pattern_entry entry_for(const std::vector<uint8_t>& pattern, int32_t offset = 0, uint32_t size = 0, uint32_t skip = 0)
{
    pattern_entry e = {};
    e.pattern = pattern.data();
    e.length = (uint32_t)pattern.size();
    e.offset = offset;
    e.size = size;
    e.skip = skip;
    return e;
}

// ---------------------------------------------------------------- scanning

TEST_F(PatternTest, ScanFindsTheAcceptedMatchInAddressOrder)
{
    const std::vector<uint8_t> pat = {0x48, 0x8B, 0x4B, 0x48, 0x8B, 0x51, 0x10, 0x85, 0xD2};
    std::vector<uint8_t> one_off = pat;
    one_off[8] = 0xD3;   // differs in the last byte only
    // Skip counts the full matches to pass over, and offset moves the target away from the match.
    // The second row skips 0x40, accepts 0x300 and gives target 0x304 and end 0x309; the last row
    // gives target 0x4F3, below its match at 0x500.
    struct {
        const char* name;
        std::vector<size_t> sites;   // where the pattern lies
        bool one_off;              // a copy that differs in one byte lies before them
        uint32_t skip;
        int32_t offset;
        int64_t want;                // accepted match offset, -1 none
    } cases[] = {
        {"exact first match", {0x40, 0x300}, false, 0, 0, 0x40},
        {"skip one takes the second", {0x40, 0x300}, false, 1, 4, 0x300},
        {"skip one with one match", {0x40}, false, 1, 0, -1},
        {"no match", {}, true, 0, 0, -1},
        {"one differing byte is no match", {0x500}, true, 0, -13, 0x500},
    };
    for (auto& c : cases) {
        scratch_image img;
        // The near copy lies at 0x20, below every listed site, so a comparison that stopped one
        // byte early would accept it first and report the wrong address.
        if (c.one_off) img.put(0x20, one_off);
        for (size_t s : c.sites) img.put(s, pat);
        pattern_entry e = entry_for(pat, c.offset, 5, c.skip);
        uint32_t found = pattern_scan(&e, (uint64_t)(uintptr_t)img.code(), 0x1000);
        EXPECT_EQ(found, c.want >= 0 ? 1u : 0u) << c.name;
        EXPECT_EQ(e.found, found) << c.name;
        if (c.want >= 0) {
            uint64_t match = (uint64_t)(uintptr_t)(img.code() + c.want);
            // The signed offset is widened to 64 bits before the addition, so -13 wraps round to a
            // plain subtraction.
            EXPECT_EQ(e.target, match + c.offset) << c.name;
            EXPECT_EQ(e.end, match + c.offset + 5) << c.name;
        }
    }
}

TEST_F(PatternTest, AMatchAtTheLastPositionOfTheRangeIsFoundOneBeyondIsNot)
{
    const std::vector<uint8_t> pat = {0x44, 0x8B, 0xC6, 0x41, 0x8B, 0xD4, 0xFF, 0x50, 0x40};
    const uint64_t length = 0x800;
    // The range limits where a match may start, not where it ends. A match at 0x7FF is accepted
    // although 8 of its 9 bytes lie beyond the 0x800 range; one that starts at 0x800 is not.
    for (uint64_t at : {length - 1, length}) {
        scratch_image img;
        img.put(at, pat);   // reaches 8 bytes past the range: the image's tail
        pattern_entry e = entry_for(pat);
        EXPECT_EQ(pattern_scan(&e, (uint64_t)(uintptr_t)img.code(), length), at < length ? 1u : 0u) << at;
    }
}

TEST_F(PatternTest, UnreadablePagesArePassedOver)
{
    const std::vector<uint8_t> pat = {0x0F, 0x2F, 0xC6, 0x72, 0x20};
    scratch_image img;
    DWORD old;
    // The blocked page covers 0x1000 to 0x1FFF of the scanned 0x4000 bytes and the pattern lies
    // behind it, so the scan must neither fault on the page nor give up there.
    ASSERT_TRUE(VirtualProtect(img.code() + 0x1000, 0x1000, PAGE_NOACCESS, &old));
    img.put(0x2100, pat);
    pattern_entry e = entry_for(pat);
    EXPECT_EQ(pattern_scan(&e, (uint64_t)(uintptr_t)img.code(), 0x4000), 1u);
    EXPECT_EQ(e.target, (uint64_t)(uintptr_t)(img.code() + 0x2100));
}

// The scan tries sixteen places at a time: a match must be found at every place
// relative to those steps, including one that ends on the last readable byte
// before an unreadable page, and a near-miss in the same step must not hide it.
TEST_F(PatternTest, AMatchIsFoundAtEveryPlaceUpToTheEndOfAReadableRun)
{
    const std::vector<uint8_t> pat = {0x8B, 0x4F, 0x06, 0x48, 0x8B, 0x5F, 0x0A, 0xE8};
    std::vector<uint8_t> near_miss = pat;
    near_miss.back() = 0xE9;
    // Forty consecutive distances cover each position relative to a sixteen-byte step more than
    // twice. At the first one, back = 8, the pattern fills 0x1FF8 to 0x1FFF and ends right at the
    // blocked page.
    for (size_t back = pat.size(); back < pat.size() + 40; back++) {
        // A fresh image for each distance keeps copies from earlier rounds out of the scan.
        scratch_image img;
        DWORD old;
        ASSERT_TRUE(VirtualProtect(img.code() + 0x2000, 0x1000, PAGE_NOACCESS, &old));
        // The near miss ends one byte before the true match and differs only in its last byte, so
        // it often falls into the same step and has to be rejected without skipping the rest of
        // that step.
        img.put(0x2000 - back - 9, near_miss);
        img.put(0x2000 - back, pat);
        pattern_entry e = entry_for(pat);
        EXPECT_EQ(pattern_scan(&e, (uint64_t)(uintptr_t)img.code(), 0x4000), 1u) << back;
        EXPECT_EQ(e.target, (uint64_t)(uintptr_t)(img.code() + 0x2000 - back)) << back;
    }
}

TEST_F(PatternTest, FindBytesLooksBelowRangeMinusNeedle)
{
    uint8_t buffer[32] = {};
    // The start must be below 32 - 5 = 27. At 26 the marker is found; at 27 it would still fit, in
    // bytes 27 to 31, yet the result is null. Callers have to allow for that strict bound.
    for (size_t at : {0, 10, 26, 27}) {
        memset(buffer, 0, sizeof buffer);
        memcpy(buffer + at, pattern_return_marker, 5);
        const uint8_t* got = find_bytes(buffer, pattern_return_marker, sizeof buffer, 5);
        EXPECT_EQ(got, at < 27 ? buffer + at : nullptr) << at;
    }
}

// ---------------------------------------------------------------- data actions

TEST_F(PatternTest, DataActionsReadResolveWriteAndSkipZeroValues)
{
    scratch_image img;
    g_pattern_range = {(uint64_t)(uintptr_t)img.code(), 0x1000};
    uint8_t* site = img.code() + 0x100;
    const uint8_t nonzero[4] = {0x20, 0x01, 0, 0};
    const int32_t rel = 0x345;
    uint64_t slot = 0;
    pattern_entry e = {};
    e.found = 1;
    e.target = (uint64_t)(uintptr_t)site;

    memcpy(site, nonzero, 4);
    // The bytes 20 01 00 00 read as 0x20 with size 1 and as 0x120 with size 4. The slot is cleared
    // first and compared as a full 64-bit value, so leftovers in its upper bytes would show.
    for (uint32_t size : {1u, 4u}) {
        slot = 0;
        e.size = size;
        apply_read(&e, (uint64_t)(uintptr_t)&slot);
        EXPECT_EQ(slot, size == 1 ? 0x20u : 0x120u);
    }
    // A rel32 counts from the end of its own four bytes. With 0x345 stored at the target, the
    // result is target + 0x349.
    memcpy(site, &rel, 4);
    apply_resolve_rel32(&e, (uint64_t)(uintptr_t)&slot);
    EXPECT_EQ(slot, e.target + 4 + rel);
    // A negative displacement must be sign-extended to 64 bits: -0x40 gives target - 0x3C, whereas
    // zero extension would land almost 4 GiB higher.
    const int32_t back = -0x40;
    memcpy(site, &back, 4);
    apply_resolve_rel32(&e, (uint64_t)(uintptr_t)&slot);
    EXPECT_EQ(slot, e.target + 4 - 0x40);

    const uint8_t bytes[8] = {0x48, 0x89, 0xCB, 0x48, 0xFF, 0xCB, 0x90, 0x90};
    e.size = 8;
    // For a write the argument is the source address, the reverse of the reading actions, where it
    // names the slot to fill.
    apply_write(&e, (uint64_t)(uintptr_t)bytes);
    EXPECT_EQ(memcmp(site, bytes, 8), 0);

    // A zero 32-bit value at the target: nothing changes, no miss.
    memset(site, 0, 8);
    // Seven is a sentinel: with a zero in the slot, a skipped action could not be told from one
    // that stored the zero it had read.
    slot = 7;
    e.size = 4;
    apply_read(&e, (uint64_t)(uintptr_t)&slot);
    apply_resolve_rel32(&e, (uint64_t)(uintptr_t)&slot);
    apply_write(&e, (uint64_t)(uintptr_t)bytes);
    EXPECT_EQ(slot, 7u);
    EXPECT_EQ(site[0], 0);
    EXPECT_EQ(g_main.pattern_misses + g_main.pattern_misses_optional, 0u);
}

TEST_F(PatternTest, BackwardSearchFindsTheNearestSecondPatternAndStopsAtTheCodeStart)
{
    const std::vector<uint8_t> prologue = {0x40, 0x53, 0x48, 0x83, 0xEC, 0x20};
    scratch_image img;
    g_pattern_range = {(uint64_t)(uintptr_t)img.code(), 0x1000};
    // Both copies lie below the first target at 0x300. Only a search that walks downwards reaches
    // 0x280 first; an upward one from the code start would return 0x200.
    img.put(0x200, prologue);
    img.put(0x280, prologue);
    pattern_entry e = {};
    e.found = 1;
    e.second = prologue.data();
    e.second_length = (uint32_t)prologue.size();
    uint64_t slot = 1;

    e.target = (uint64_t)(uintptr_t)(img.code() + 0x300);
    apply_backward_search(&e, (uint64_t)(uintptr_t)&slot);
    EXPECT_EQ(slot, (uint64_t)(uintptr_t)(img.code() + 0x280));

    e.target = (uint64_t)(uintptr_t)(img.code() + 0x100);   // nothing below but the code start
    apply_backward_search(&e, (uint64_t)(uintptr_t)&slot);
    // The slot still held the address found before, so this shows that a failed search stores zero
    // rather than leaving the old value in place.
    EXPECT_EQ(slot, 0u);

    e.second_length = 0;   // no second pattern: the target itself
    apply_backward_search(&e, (uint64_t)(uintptr_t)&slot);
    EXPECT_EQ(slot, e.target);
}

// All six entries have found = 0. Each of the five actions has to count its own miss, in the
// optional counter when nonessential is set, while an entry without an action counts nothing.
TEST_F(PatternTest, MissesCountByKindAndOnlyForEntriesThatApply)
{
    uint64_t slot = 0;
    pattern_entry entries[6] = {};
    pattern_apply_fn actions[] = {apply_read, apply_resolve_rel32, apply_write, apply_backward_search,
                                  apply_install_hook};
    for (int i = 0; i < 5; i++) {
        entries[i].apply = actions[i];
        entries[i].argument = (uint64_t)(uintptr_t)&slot;
        entries[i].nonessential = i == 4;
    }
    for (auto& e : entries) apply_pattern(&e);   // the last one has no action
    EXPECT_EQ(g_main.pattern_misses, 4u);
    EXPECT_EQ(g_main.pattern_misses_optional, 1u);
    // The return value tells whether the entry had an action, not whether it succeeded: entries[0]
    // gives 1 although its pattern was not found. These calls come after the count checks because
    // running an entry again may add to the counts.
    EXPECT_EQ(apply_pattern(&entries[5]), 0u);
    EXPECT_EQ(apply_pattern(&entries[0]), 1u);
}

// ---------------------------------------------------------------- emitters

TEST_F(PatternTest, EmittersWriteTheDocumentedBytes)
{
    uint8_t buffer[512];
    // The address serves only as a recognisable immediate in the emitted bytes, where it appears
    // in little-endian order. These buffers are compared and not executed.
    register_block* block = (register_block*)(uintptr_t)0x1122334455667788ull;
    const uint8_t head[] = {0x50, 0x48, 0xB8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,
                            0x48, 0x89, 0x58, 0x08, 0x48, 0x89, 0x48, 0x10};
    // The 87 bytes are push rax and the load of the block address (11), fifteen four-byte stores
    // (60), pop rax, push rbx and a second load of the address (12), then the store of rax and pop
    // rbx (4). Rax comes last because it serves as the base pointer until its own value is popped.
    EXPECT_EQ(emit_save_registers(buffer, block, 0), 87u);
    EXPECT_EQ(memcmp(buffer, head, sizeof head), 0);
    EXPECT_EQ(memcmp(buffer + 71 - 4, "\x4C\x89\x78\x78", 4), 0);   // r15 last of the stores
    EXPECT_EQ(memcmp(buffer + 71, "\x58\x53\x48\xBB", 4), 0);
    EXPECT_EQ(memcmp(buffer + 83, "\x48\x89\x03\x5B", 4), 0);
    // Restoring mirrors saving with loads in place of stores, hence the equal length. Rax is again
    // filled last, through rbx, as it holds the block address until then.
    EXPECT_EQ(emit_restore_registers(buffer, block, 0), 87u);
    EXPECT_EQ(memcmp(buffer + 11, "\x48\x8B\x58\x08", 4), 0);
    EXPECT_EQ(memcmp(buffer + 83, "\x48\x8B\x03\x5B", 4), 0);

    // xmm0-5 with any bit (8 bytes each); xmm6, xmm7 on their own bit; xmm8-15 with a prefix (9 bytes).
    struct { uint32_t mask, bytes; } masks[] = {{1, 87 + 48}, {0x40, 87 + 56}, {0x80, 87 + 56}, {0x8000, 87 + 57},
                                                {0xFFFF, 87 + 64 + 72}};
    // Any bit brings in xmm0-5, 6 * 8 = 48 bytes. Mask 0x40 adds xmm6 for 56, 0x8000 adds xmm15
    // for 57, and 0xFFFF gives 8 * 8 + 8 * 9 = 136 on top of the 87.
    for (auto& m : masks) EXPECT_EQ(emit_save_registers(buffer, block, m.mask), m.bytes) << m.mask;
    // The vector stores begin at byte 71, while rax still holds the block address. Register N lies
    // at 0x80 + 16 * N, so xmm6 is at 0xE0 and xmm15 at 0x170.
    emit_save_registers(buffer, block, 0x40);
    EXPECT_EQ(memcmp(buffer + 71, "\xF3\x0F\x7F\x80\x80\x00\x00\x00", 8), 0);         // xmm0 at +0x80
    EXPECT_EQ(memcmp(buffer + 71 + 48, "\xF3\x0F\x7F\xB0\xE0\x00\x00\x00", 8), 0);    // xmm6 at +0xE0
    emit_restore_registers(buffer, block, 0x8000);
    EXPECT_EQ(memcmp(buffer + 71 + 48, "\xF3\x44\x0F\x6F\xB8\x70\x01\x00\x00", 9), 0);  // xmm15 at +0x170

    // Ten bytes come before the load of rcx, the first argument register on Windows x64, which
    // takes ten more, and call rax takes two. Without a block the load of rcx is left out, leaving
    // 12.
    EXPECT_EQ(emit_call(buffer, block, nullptr), 22u);
    EXPECT_EQ(memcmp(buffer + 10, "\x48\xB9\x88\x77", 4), 0);
    EXPECT_EQ(memcmp(buffer + 20, "\xFF\xD0", 2), 0);
    EXPECT_EQ(emit_call(buffer, nullptr, nullptr), 12u);
    // The marker is as long as an E9 rel32 jump, so the installer can replace it in place with the
    // jump back.
    EXPECT_EQ(emit_return_marker(buffer), 5u);
    EXPECT_EQ(memcmp(buffer, "\x99\xF9\xF9\xF9\xF9", 5), 0);
    // The third argument is the total size: five bytes of jump, and the rest filled with nops so
    // that no torn instruction is left behind.
    EXPECT_EQ(emit_jump(buffer, 0x1234, 7), 7u);
    EXPECT_EQ(memcmp(buffer, "\xE9\x34\x12\x00\x00\x90\x90", 7), 0);
}

// ---------------------------------------------------------------- hooks

// A patch across a page boundary gives each page its own protection back, not the first's.
TEST(HookPatch, EveryPageKeepsItsOwnProtection)
{
    // The first case puts 6 bytes on each of two pages and the third puts 1 on each. The fourth
    // covers bytes 100 to 8291: part of the first page, the whole second one and 100 bytes of the
    // last.
    struct {
        std::vector<DWORD> pages;
        size_t at, count;   // from the start of the first page
    } cases[] = {
        {{PAGE_READWRITE, PAGE_EXECUTE_READ}, 4090, 12},
        {{PAGE_EXECUTE_READ, PAGE_READWRITE}, 4093, 5},
        {{PAGE_READONLY, PAGE_EXECUTE_READWRITE}, 4095, 2},
        {{PAGE_READONLY, PAGE_EXECUTE_READWRITE, PAGE_EXECUTE_READ}, 100, 2 * 4096},
        {{PAGE_EXECUTE_READ}, 10, 20},
    };
    for (auto& c : cases) {
        size_t n = c.pages.size();
        uint8_t* base = (uint8_t*)VirtualAlloc(NULL, n * 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        ASSERT_NE(base, nullptr);
        DWORD old;
        for (size_t i = 0; i < n; ++i) ASSERT_TRUE(VirtualProtect(base + i * 4096, 4096, c.pages[i], &old));
        std::vector<uint8_t> bytes(c.count, 0xAB);
        EXPECT_EQ(hook_patch_bytes(bytes.data(), base + c.at, c.count), 1u);
        EXPECT_EQ(memcmp(base + c.at, bytes.data(), c.count), 0);
        for (size_t i = 0; i < n; ++i) {
            MEMORY_BASIC_INFORMATION info = {};
            ASSERT_TRUE(VirtualQuery(base + i * 4096, &info, sizeof info));
            EXPECT_EQ(info.Protect, c.pages[i]) << "page " << i << " of " << n << ", patch at " << c.at;
        }
        VirtualFree(base, 0, MEM_RELEASE);
    }

    // A range reaching a page that cannot be made writable: nothing written, protections kept.
    uint8_t* base = (uint8_t*)VirtualAlloc(NULL, 2 * 4096, MEM_RESERVE, PAGE_NOACCESS);
    // Only the first page is committed. Changing the protection of a merely reserved page fails,
    // and the patch would put 4 bytes on each side, so the call must refuse before it writes the
    // first half.
    ASSERT_NE(VirtualAlloc(base, 4096, MEM_COMMIT, PAGE_EXECUTE_READ), nullptr);
    uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(hook_patch_bytes(bytes, base + 4092, sizeof bytes), 0u);
    EXPECT_EQ(base[4092], 0);
    MEMORY_BASIC_INFORMATION info = {};
    ASSERT_TRUE(VirtualQuery(base, &info, sizeof info));
    EXPECT_EQ(info.Protect, (DWORD)PAGE_EXECUTE_READ);
    VirtualFree(base, 0, MEM_RELEASE);
}

TEST_F(PatternTest, InstallMovesTheCursorToTheNextBoundaryAndPatchesTheSite)
{
    // The cursor always moves on to a later multiple of 16. Length 100 rounds up to 112, and 96,
    // already a multiple, also advances to 112 instead of staying at 96.
    for (uint32_t length : {100u, 96u}) {
        scratch_image img;
        uint8_t* site = img.code() + 0x100;
        uint8_t* template_bytes = (uint8_t*)calloc(pattern_template_bytes, 1);
        memset(template_bytes, 0x90, length);
        // The marker takes the template's last five bytes, and the checks below expect the jump
        // back at exactly that place in the installed copy.
        emit_return_marker(template_bytes + length - 5);
        pattern_entry e = {};
        e.found = 1;
        e.size = 7;
        e.target = (uint64_t)(uintptr_t)site;
        e.end = e.target + 7;
        e.second = template_bytes;
        e.second_length = length;
        uint8_t* cursor = img.area();
        EXPECT_EQ(apply_install_hook(&e, (uint64_t)(uintptr_t)&cursor), 1u);
        EXPECT_EQ(cursor, img.area() + 112) << length;
        // The distance counts from the end of the five-byte jump: 0x200000 - 0x1105 = 0x1FEEFB.
        // The two bytes left of the seven replaced must become nops.
        int32_t to_copy = (int32_t)(img.area() - (site + 5));
        EXPECT_EQ(site[0], 0xE9);
        EXPECT_EQ(memcmp(site + 1, &to_copy, 4), 0);
        EXPECT_EQ(site[5], 0x90);
        EXPECT_EQ(site[6], 0x90);
        uint8_t* jump_back = img.area() + length - 5;
        // The way back leads to site + 7, past all replaced bytes, and is negative because the
        // trampoline lies above the code.
        int32_t to_end = (int32_t)((site + 7) - (jump_back + 5));
        EXPECT_EQ(jump_back[0], 0xE9);
        EXPECT_EQ(memcmp(jump_back + 1, &to_end, 4), 0);
        free(template_bytes);
    }
}

// The hooked function: f(x) = 3x + 7 with the hook site on "lea eax,[rcx+rcx*2];
// add eax,7" inside its body; the xmm variant carries x through xmmN across the
// site (saved and restored around, as xmm6 upwards belong to the caller).
std::vector<uint8_t> hooked_function(int xmm)
{
    // The 0x38 bytes are 0x20 of home space for the function the trampoline calls, 0x10 to keep
    // xmmN and 8 to align the stack to 16. The trampoline reserves no stack itself, so this frame
    // has to provide it.
    std::vector<uint8_t> f = {0x48, 0x83, 0xEC, 0x38};
    // Builds one SSE move, between xmmN and [rsp+0x20] or between xmmN and a 32-bit register.
    // Registers from xmm8 up need the 0x44 prefix, which must follow the F3 or 66 byte; a stack
    // move is thus 6 or 7 bytes long and a register move 4 or 5.
    auto vec = [&](uint8_t op, uint8_t rm_bits, bool stack) {
        if (stack) f.push_back(0xF3); else f.push_back(0x66);
        if (xmm >= 8) f.push_back(0x44);
        f.push_back(0x0F);
        f.push_back(op);
        if (stack) {
            f.push_back((uint8_t)(0x44 | ((xmm & 7) << 3)));
            f.push_back(0x24);
            f.push_back(0x20);
        } else {
            f.push_back((uint8_t)(0xC0 | ((xmm & 7) << 3) | rm_bits));
        }
    };
    if (xmm >= 0) {
        vec(0x7F, 0, true);   // movdqu [rsp+0x20], xmmN
        vec(0x6E, 1, false);  // movd xmmN, ecx
    }
    f.insert(f.end(), {0x8D, 0x04, 0x49, 0x83, 0xC0, 0x07});   // the site
    if (xmm >= 0) {
        // This overwrites the result of the site, so the xmm variants return x as it survived in
        // the register: 5 for f(5), or 42 if the detour changed it.
        vec(0x7E, 0, false);  // movd eax, xmmN
        vec(0x6F, 0, true);   // movdqu xmmN, [rsp+0x20]
    }
    f.insert(f.end(), {0x48, 0x83, 0xC4, 0x38, 0xC3});
    return f;
}

const std::vector<uint8_t> site_bytes = {0x8D, 0x04, 0x49, 0x83, 0xC0, 0x07};

// A detour receives nothing but the register block, so the test passes its orders and gets its
// observations through this one global. It has to be reset before each call.
struct detour_seen {
    int calls;
    uint64_t rax, rcx;
    uint32_t xmm_low;
    int xmm;            // which register the detour reads and sets to 42
    uint64_t set_rcx;   // non-zero: written into the block
    uint64_t set_rax;
} seen;

void test_detour(register_block* block)
{
    seen.calls++;
    seen.rax = block->rax;
    seen.rcx = block->rcx;
    if (seen.xmm >= 0) {
        // Only the low 32 bits matter, since the hooked function moves x in and out with movd. The
        // new value reaches the real register when the trampoline restores from the block.
        memcpy(&seen.xmm_low, block->xmm[seen.xmm], 4);
        uint32_t v = 42;
        memcpy(block->xmm[seen.xmm], &v, 4);
    }
    if (seen.set_rcx) block->rcx = seen.set_rcx;
    if (seen.set_rax) block->rax = seen.set_rax;
}

// A prepare step takes only the entry, so these wrappers fix the detour and the order: false runs
// the replaced bytes after the detour, true runs them before it.
void tramp_plain(pattern_entry* e) { tramp_build(e, test_detour, false); }
void tramp_first(pattern_entry* e) { tramp_build(e, test_detour, true); }

// The whole attach over a scratch image: scan, prepare, apply, then the game code runs.
TEST_F(PatternTest, AttachedHooksRunTheDetourAndTheGameCodeGoesOn)
{
    // With the detour first, setting rcx to 10 gives 3 * 10 + 7 = 37. With the replaced bytes
    // first, the detour already sees 22 in rax, and its 99 stands because nothing recomputes eax
    // afterwards.
    struct {
        const char* name;
        bool first;
        int xmm;
        uint32_t mask;
        uint64_t set_rcx, set_rax;
        uint32_t want;            // f(5)
        uint64_t want_seen_rax;   // checked when non-zero
    } cases[] = {
        {"plain", false, -1, 0, 0, 0, 22, 0},
        {"detour changes an argument", false, -1, 0, 10, 0, 37, 0},
        {"replaced bytes first", true, -1, 0, 0, 0, 22, 22},
        {"replaced bytes first, result changed", true, -1, 0, 0, 99, 99, 22},
        {"xmm0 saved with mask 1", false, 0, 1, 0, 0, 42, 0},
        {"xmm6 saved with mask 0x40", false, 6, 0x40, 0, 0, 42, 0},
        {"xmm15 saved with its bit", false, 15, 0x8000, 0, 0, 42, 0},
    };
    for (auto& c : cases) {
        scratch_image img;
        std::vector<uint8_t> fn = hooked_function(c.xmm);
        img.put(0x400, fn);
        g_main.code_start = (uint64_t)(uintptr_t)img.code();
        g_main.code_size = scratch_image::code_bytes - 0x1000;
        g_main.trampoline_area = img.area();
        g_main.trampoline_cursor = nullptr;
        // The fill function below captures nothing, so what it uses must have static storage. The
        // variables are therefore assigned anew for each case rather than initialised.
        static std::vector<uint8_t> pattern;
        pattern = site_bytes;
        static const pattern_prepare_fn builders[2] = {tramp_plain, tramp_first};
        static uint32_t mask;
        static bool first;
        mask = c.mask;
        first = c.first;
        pattern_attach([](pattern_entry* t) -> uint32_t {
            t[0].pattern = pattern.data();
            t[0].length = (uint32_t)pattern.size();
            t[0].size = 6;
            t[0].xmm_mask = mask;
            t[0].prepare = builders[first ? 1 : 0];
            t[0].apply = apply_install_hook;
            return 1;
        });
        // Counts back from the end: 5 bytes of epilogue, 6 of site, and the two SSE moves after
        // it, 4 + 6 or 5 + 7 with the prefix. The plain function has 15 bytes, which puts the site
        // at 4, right after the stack adjustment.
        uint8_t* site = img.code() + 0x400 + fn.size() - 5 - 6 - (c.xmm < 0 ? 0 : c.xmm >= 8 ? 12 : 10);
        ASSERT_EQ(site[0], 0xE9) << c.name;
        EXPECT_EQ(g_main.pattern_misses, 0u) << c.name;
        EXPECT_EQ((uintptr_t)g_main.trampoline_cursor % 16, 0u) << c.name;
        EXPECT_GT(g_main.trampoline_cursor, img.area()) << c.name;

        seen = {};
        seen.xmm = c.xmm;
        seen.set_rcx = c.set_rcx;
        seen.set_rax = c.set_rax;
        auto f = (uint32_t(*)(uint32_t))(void*)(img.code() + 0x400);
        EXPECT_EQ(f(5), c.want) << c.name;
        EXPECT_EQ(seen.calls, 1) << c.name;
        EXPECT_EQ(seen.rcx, 5u) << c.name;
        if (c.want_seen_rax) {
            EXPECT_EQ(seen.rax, c.want_seen_rax) << c.name;
        }
        if (c.xmm >= 0) {
            EXPECT_EQ(seen.xmm_low, 5u) << c.name;
        }
        seen = {};
        // Clearing the struct leaves xmm at 0, which would mean xmm0, so -1 is needed to make the
        // detour leave the vector registers alone.
        seen.xmm = -1;
        EXPECT_EQ(f(1), c.xmm >= 0 ? 1u : 10u) << c.name;   // the site runs again: the hook stays
        EXPECT_EQ(seen.calls, 1) << c.name;
    }
}

TEST_F(PatternTest, AHookNotFoundOrOutOfRoomIsCountedAndLeavesTheSite)
{
    scratch_image img;
    uint8_t* site = img.code() + 0x100;
    img.put(0x100, site_bytes);
    g_main.trampoline_area = img.area();
    pattern_entry e = {};
    e.size = 6;
    e.nonessential = 1;
    tramp_build(&e, test_detour, false);   // not found: nothing built
    EXPECT_EQ(e.second, nullptr);
    // With a zero argument the installer works on the cursor in g_main, as the hook entries of the
    // game table do.
    EXPECT_EQ(apply_install_hook(&e, 0), 0u);
    EXPECT_EQ(g_main.pattern_misses_optional, 1u);

    e.found = 1;
    e.nonessential = 0;
    e.target = (uint64_t)(uintptr_t)site;
    e.end = e.target + 6;
    tramp_build(&e, test_detour, false);
    ASSERT_NE(e.second, nullptr);
    // Save, call with block, restore, the six replaced bytes and the marker add up to 207, more
    // than the 100 bytes of room left below.
    EXPECT_EQ(e.second_length, 87u + 22 + 87 + 6 + 5);
    g_main.trampoline_cursor = img.area() + startup_trampoline_bytes - 100;   // the area is nearly full
    EXPECT_EQ(apply_install_hook(&e, 0), 0u);
    EXPECT_EQ(g_main.pattern_misses, 1u);
    // The room must be checked before the site is touched; a jump to a trampoline that was not
    // copied would crash the game code.
    EXPECT_EQ(memcmp(site, site_bytes.data(), 6), 0);
}

// ---------------------------------------------------------------- custom entries

TEST_F(PatternTest, LevelFunctionsAreTheSeventhToTenthOccurrences)
{
    const std::vector<uint8_t> pat = {0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0x8B, 0xD9, 0x83, 0xF9, 0x65, 0x72, 0x19};
    // Copies lie 0x40 apart from 0x100, so the seventh is at 0x280 and the tenth at 0x340. Eleven
    // copies show that the last is ignored; with eight, the first two slots are filled and the
    // other two become zero.
    for (int copies : {11, 8}) {
        scratch_image img;
        g_pattern_range = {(uint64_t)(uintptr_t)img.code(), 0x2000};
        for (int k = 0; k < copies; k++) img.put(0x100 + 0x40 * k, pat);
        uint64_t slots[4] = {};
        pattern_entry e = entry_for(pat);
        e.argument = (uint64_t)(uintptr_t)slots;
        ASSERT_EQ(pattern_scan(&e, g_pattern_range.start, g_pattern_range.length), 1u);
        pattern_find_level_funcs(&e);
        for (int t = 0; t < 4; t++) {
            int occurrence = 7 + t;   // counting the target as the first
            uint64_t want = occurrence <= copies ? (uint64_t)(uintptr_t)(img.code() + 0x100 + 0x40 * (occurrence - 1)) : 0;
            EXPECT_EQ(slots[t], want) << copies << " table " << t;
        }
    }
}

TEST_F(PatternTest, FieldOffsetsAreReadBackwardsUntilTheCodeStart)
{
    const std::vector<uint8_t> pat = {0x85, 0xC9, 0x74, 0x4B, 0x57};
    const std::vector<uint8_t> marker = {0x00, 0x00, 0x00, 0x00, 0x48};
    scratch_image img;
    g_pattern_range = {(uint64_t)(uintptr_t)img.code(), 0x1000};
    // mov dword [rcx+value], 0 ; mov rax, rcx  -- three of them, value 1 nearest the pattern
    const uint32_t values[3] = {0x2C0, 0x1A8, 0x1A0};   // values 3, 2, 1 in address order
    size_t at = 0x200;
    for (uint32_t v : values) {
        std::vector<uint8_t> block = {0xC7, 0x81, 0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0x8B, 0xC1};
        // The value takes bytes 2 to 5 of the 13-byte block, directly below the marker, which is
        // the zero immediate plus the first byte of the next instruction. Each marker found
        // searching downwards yields the four bytes before it.
        memcpy(block.data() + 2, &v, 4);
        img.put(at, block);
        at += block.size();
    }
    img.put(at, pat);
    uint64_t slots[7] = {};
    pattern_entry e = entry_for(pat);
    e.second = marker.data();
    e.second_length = (uint32_t)marker.size();
    e.argument = (uint64_t)(uintptr_t)slots;
    ASSERT_EQ(pattern_scan(&e, g_pattern_range.start, g_pattern_range.length), 1u);
    pattern_read_offsets(&e);
    // The nearest block fills the first slot, so the order is the reverse of the addresses. Once
    // the search reaches the code start, the remaining slots are zero.
    const uint64_t want[7] = {0x1A0, 0x1A8, 0x2C0, 0, 0, 0, 0};
    for (int k = 0; k < 7; k++) EXPECT_EQ(slots[k], want[k]) << "value " << k + 1;
}

// ---------------------------------------------------------------- the table

TEST_F(PatternTest, TheGameTableHoldsItsSeventyOneEntries)
{
    std::vector<pattern_entry> t(pattern_table_capacity);
    ASSERT_EQ(pattern_table_fill(t.data()), 71u);
    for (uint32_t i = 0; i < 71; i++) {
        const pattern_entry& e = t[i];
        EXPECT_GE(e.length, 5u) << i;
        EXPECT_LE(e.length, 16u) << i;
        EXPECT_NE(e.pattern, nullptr) << i;
        // The checks go by index, so inserting or moving an entry in the table means updating
        // these numbers too.
        EXPECT_EQ(e.nonessential, (i == 12 || i == 31) ? 1u : 0u) << i;
        EXPECT_EQ(e.skip, (i == 23 || i == 48) ? 1u : 0u) << i;
        EXPECT_EQ(e.xmm_mask, i == 15 ? 0x40u : i == 29 ? 1u : 0u) << i;
        EXPECT_EQ(e.found, 0u) << i;
        if (i < 38) {
            EXPECT_EQ(e.apply, apply_install_hook) << i;
            EXPECT_NE(e.prepare, nullptr) << i;
            // A site shorter than five bytes could not hold the jump to its trampoline.
            EXPECT_GE(e.size, 5u) << i;
            EXPECT_EQ(e.argument, 0u) << i;
        } else if (i == 61 || i == 64) {
            // These two do all their work in the prepare step, so there is no action to apply.
            EXPECT_EQ(e.apply, nullptr) << i;
            EXPECT_NE(e.prepare, nullptr) << i;
        } else {
            EXPECT_NE(e.apply, nullptr) << i;
            EXPECT_EQ(e.prepare, nullptr) << i;
            EXPECT_NE(e.argument, 0u) << i;
        }
    }
    auto same = [&](int a, int b) {
        return t[a].length == t[b].length && memcmp(t[a].pattern, t[b].pattern, t[a].length) == 0;
    };
    // Entries 23 and 48 repeat the pattern of the entry before them and have skip 1, so each pair
    // takes the first and second occurrence. Entries 42 and 59 both have skip 0 and so share one
    // match.
    EXPECT_TRUE(same(22, 23));
    EXPECT_TRUE(same(47, 48));
    EXPECT_TRUE(same(42, 59));
    EXPECT_EQ(t[38].argument, (uint64_t)(uintptr_t)&g_game_addr.agent_by_id);
    EXPECT_EQ(t[70].apply, apply_write);
    // These bytes are mov rbx, rcx and dec rbx, followed by two nops that fill the eight bytes.
    EXPECT_EQ(memcmp((const void*)(uintptr_t)t[70].argument, "\x48\x89\xCB\x48\xFF\xCB\x90\x90", 8), 0);
}

}  // namespace
