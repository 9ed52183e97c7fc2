// The stand-in's image holds each pattern of the table exactly where the
// stand-in means it: the module takes the first match in address order (the
// second for the entries that skip one), so a copy of a pattern anywhere
// before its site (for example the table's own bytes, if the module's code
// were linked into the stand-in) would send a hook or a read astray.
#include <gtest/gtest.h>
#include <windows.h>
#include <string.h>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "game/pattern.h"
#include "support/child.h"

namespace {

// The image as the loader lays it out: each section's bytes at its address.
std::vector<uint8_t> mapped_image(const std::string& file) {
    std::vector<uint8_t> image;
    if (file.size() < 0x400) return image;
    const uint8_t* f = (const uint8_t*)file.data();
    const auto* dos = (const IMAGE_DOS_HEADER*)f;
    const auto* nt = (const IMAGE_NT_HEADERS64*)(f + dos->e_lfanew);
    image.assign(nt->OptionalHeader.SizeOfImage, 0);
    memcpy(image.data(), f, nt->OptionalHeader.SizeOfHeaders);
    const IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(nt);
    for (int k = 0; k < nt->FileHeader.NumberOfSections; k++) {
        uint32_t n = s[k].SizeOfRawData < s[k].Misc.VirtualSize ? s[k].SizeOfRawData : s[k].Misc.VirtualSize;
        if (s[k].PointerToRawData + n <= file.size() && s[k].VirtualAddress + n <= image.size())
            memcpy(image.data() + s[k].VirtualAddress, f + s[k].PointerToRawData, n);
    }
    return image;
}

}  // namespace

TEST(StandinImage, EachPatternsAcceptedMatchIsItsSite) {
    std::wstring exe = path_from_build(ZEQFAL_BIN_DIR "/../game/standin.exe");
    child_result run = child_run(L"\"" + exe + L"\" --scenario sites", NULL, L"", 60000);
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.exit_code, 0u) << run.output;
    std::map<int, uint64_t> match, hook;
    std::istringstream in(run.output);
    std::string tag;
    int k;
    uint64_t rva;
    while (in >> tag >> k >> std::hex >> rva >> std::dec) (tag == "match" ? match : hook)[k] = rva;

    std::vector<uint8_t> image = mapped_image(file_read(exe));
    ASSERT_GT(image.size(), 4096u);
    static pattern_entry table[pattern_table_capacity];
    uint32_t count = pattern_table_fill(table);
    ASSERT_EQ(count, 71u);
    ASSERT_EQ(match.size(), 71u) << run.output;
    // The module's scan: from the image base + 4096 to 33 bytes before its end.
    const size_t first = 4096, last = image.size() - 33;
    for (uint32_t e = 0; e < count; e++) {
        const pattern_entry& p = table[e];
        uint32_t passed = 0;
        uint64_t accepted = 0;
        for (size_t at = first; at < last && !accepted; at++)
            if (!memcmp(image.data() + at, p.pattern, p.length) && passed++ == p.skip) accepted = at;
        EXPECT_EQ(accepted, match[e]) << "entry " << e << " is first matched elsewhere";
        if (e < 38) EXPECT_EQ(match[e] + p.offset, hook[e]) << "hook " << e << " target";
    }
}
