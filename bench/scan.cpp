// Figures for the pattern scan at start-up: a synthetic 64 MiB code image with
// the byte mix of compiled code and every pattern of the table planted (as many times as its skip
// count asks) at random places, and many near-misses that share all of a pattern
// but its last byte. Prints the slowest entry's scan rate on one core, the attach of the
// whole table (its thread-pool scans, with nothing patched) in wall time, and one
// memchr pass over the same image; checks that every entry found its planted place.
#include "bench.h"
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "base/heap.h"
#include "game/pattern.h"
#include "host/main_state.h"

namespace {

constexpr size_t image_bytes = 64u << 20;
constexpr size_t cell_bytes = 64;
constexpr uint32_t near_misses_per_pattern = 400;

uint8_t* g_image;
std::vector<pattern_entry> g_table(pattern_table_capacity);
uint32_t g_count;
std::map<uint32_t, uint64_t> g_expected;   // entry -> the match it must accept

uint32_t fill_for_attach(pattern_entry* table)
{
    uint32_t n = pattern_table_fill(table);
    // Scans only: nothing is prepared or applied to the synthetic image.
    for (uint32_t i = 0; i < n; i++) table[i].prepare = nullptr, table[i].apply = nullptr;
    memcpy(g_table.data(), table, n * sizeof(pattern_entry));
    return n;
}

void plant()
{
    // Filler with the byte mix of compiled x86-64 code rather than uniform noise:
    // zeros, REX.W, mov, ModRM and displacement bytes, calls and padding are frequent.
    std::mt19937_64 random(20261227);
    const struct { uint8_t byte; uint32_t per_mille; } common[] = {
        {0x00, 120}, {0x48, 80}, {0x8B, 50}, {0x89, 30}, {0xFF, 30}, {0xCC, 20}, {0x24, 20}, {0x4C, 20},
        {0x83, 20}, {0x0F, 20}, {0xE8, 15}, {0xC0, 15}, {0x44, 15}, {0x01, 15}, {0x85, 10}, {0x74, 10},
        {0x8D, 10}, {0x10, 10}, {0x20, 10}, {0x08, 10}, {0x18, 10}, {0x28, 10}, {0x30, 10}, {0x38, 10}};
    std::vector<uint8_t> mix;
    for (const auto& c : common) mix.insert(mix.end(), c.per_mille, c.byte);
    while (mix.size() < 1000 + 1000 / 4) mix.push_back((uint8_t)random());   // the rest: any byte
    for (size_t i = 0; i < image_bytes; i++) g_image[i] = mix[random() % mix.size()];
    std::vector<size_t> cells(image_bytes / cell_bytes - 1);
    for (size_t i = 0; i < cells.size(); i++) cells[i] = i;
    std::shuffle(cells.begin(), cells.end(), random);
    size_t next_cell = 0;
    auto place = [&] { return g_image + cells[next_cell++] * cell_bytes; };
    std::vector<uint8_t*> planted;

    // Entries that share one pattern (a second occurrence, say) share its copies.
    std::map<std::vector<uint8_t>, std::vector<uint32_t>> groups;
    for (uint32_t i = 0; i < g_count; i++) {
        const pattern_entry& e = g_table[i];
        if (e.pattern && e.length) groups[std::vector<uint8_t>(e.pattern, e.pattern + e.length)].push_back(i);
    }
    for (auto& [bytes, entries] : groups) {
        uint32_t copies = 1;
        for (uint32_t i : entries) copies = std::max(copies, g_table[i].skip + 1);
        for (uint32_t k = 0; k < copies; k++) {
            uint8_t* p = place();
            memcpy(p, bytes.data(), bytes.size());
            planted.push_back(p);
        }
        for (uint32_t k = 0; k < near_misses_per_pattern; k++) {
            uint8_t* p = place();
            memcpy(p, bytes.data(), bytes.size());
            p[bytes.size() - 1] ^= 0x5A;
            planted.push_back(p);
        }
    }
    // Where each entry must match: its (skip + 1)-th occurrence in address order
    // within what was planted (one pattern may lie inside another's bytes).
    std::sort(planted.begin(), planted.end());
    for (uint32_t i = 0; i < g_count; i++) {
        const pattern_entry& e = g_table[i];
        if (!e.pattern || !e.length) continue;
        std::vector<uint8_t*> at;
        for (uint8_t* p : planted)
            for (size_t o = 0; o + e.length <= cell_bytes; o++)
                if (memcmp(p + o, e.pattern, e.length) == 0) at.push_back(p + o);
        g_expected[i] = at.size() > e.skip ? (uint64_t)(uintptr_t)at[e.skip] : 0;
    }
}

uint32_t check_found(const pattern_entry* table)
{
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < g_count; i++) {
        const pattern_entry& e = table[i];
        if (!e.pattern || !e.length) continue;
        uint64_t match = e.target - (int64_t)e.offset;
        if (!e.found || match != g_expected[i]) {
            if (wrong++ < 5)
                printf("entry %u: found %u at +0x%llx, planted at +0x%llx\n", i, e.found,
                       (unsigned long long)(match - (uint64_t)(uintptr_t)g_image),
                       (unsigned long long)(g_expected[i] - (uint64_t)(uintptr_t)g_image));
        }
    }
    return wrong;
}

}  // namespace

int main()
{
    g_image = (uint8_t*)VirtualAlloc(nullptr, image_bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    std::vector<pattern_entry> scratch(pattern_table_capacity);
    g_count = fill_for_attach(scratch.data());
    plant();

    // Each entry alone over the whole image on this thread, its pattern made
    // unfindable for the figure so the scan reads every byte: the slowest entry.
    double slowest = 1e30;
    uint32_t slowest_entry = 0;
    for (uint32_t i = 0; i < g_count; i++) {
        pattern_entry e = g_table[i];
        if (!e.pattern || !e.length) continue;
        std::vector<uint8_t> absent(e.pattern, e.pattern + e.length);
        absent.back() ^= 0xA5;
        e.pattern = absent.data();
        e.skip = 0;
        double t0 = now_s();
        pattern_scan(&e, (uint64_t)(uintptr_t)g_image, image_bytes - 64);
        double rate = image_bytes / (now_s() - t0) / 1e9;
        if (rate < slowest) slowest = rate, slowest_entry = i;
    }

    double m0 = now_s();
    size_t hits = 0;
    for (const uint8_t* p = g_image; (p = (const uint8_t*)memchr(p, 0xC3, g_image + image_bytes - p)); p++) hits++;
    double memchr_s = now_s() - m0;

    // The attach as start-up runs it: one thread-pool scan per entry, then the wait.
    g_main.code_start = (uint64_t)(uintptr_t)g_image;
    g_main.code_size = image_bytes;
    double a0 = now_s();
    pattern_attach(fill_for_attach);
    double attach_s = now_s() - a0;

    // The attach frees its table; the scans' results are checked on a second run by hand.
    std::vector<pattern_entry> check(pattern_table_capacity);
    fill_for_attach(check.data());
    for (uint32_t i = 0; i < g_count; i++) pattern_scan(&check[i], g_main.code_start, image_bytes - 32);
    uint32_t wrong = check_found(check.data());

    printf("pattern scan over %u MiB on one core, slowest entry (%u): %.2f GB/s (goal at least 1 GB/s per core)\n",
           (unsigned)(image_bytes >> 20), slowest_entry, slowest);
    printf("attach of %u entries (thread-pool scans, nothing patched): %.3f s wall (goal under 0.3 s)\n", g_count,
           attach_s);
    printf("one memchr pass over the same image (%zu hits of one byte): %.2f GB/s\n", hits,
           image_bytes / memchr_s / 1e9);
    printf("%u of %u entries found at their planted place%s\n", g_count - wrong, g_count,
           wrong ? "  <-- WRONG" : "");
    return wrong ? 1 : 0;
}
