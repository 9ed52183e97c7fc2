/*
 * Runs the INI helpers and the base64 coder, with the INI files in a scratch folder made for each
 * test. Values go in through the write functions or as prepared file bytes and come back through
 * the read functions. Texts read back are heap blocks that the tests release with heap_free. The
 * last test uses ini_prepare_count to compare writes inside a save with the same writes made
 * singly.
 */
#include <string.h>
#include <string>

#include <gtest/gtest.h>

#include "base/heap.h"
#include "base/ini.h"
#include "fixtures/web/fixture.h"

namespace {

struct Ini : ::testing::Test {
    scratch_dir dir{L"ini"};
    // Built from dir, so it has to stay declared after it: members are initialised in declaration
    // order.
    std::wstring path = dir.file(L"test.ini");
    const wchar_t* p() const { return path.c_str(); }
};

// The prefix picks the base: 010 is octal 8 and 0x10 is 16. Wider values lose their upper bits, so
// 4294967296 (2^32) reads as 0 and 4294967295 as -1. A key that is present but holds no number
// gives 0; the default 99 is only for a missing key.
TEST_F(Ini, NumbersParseInBaseZeroAndKeepTheLow32Bits) {
    struct {
        const char* stored;
        int32_t expected;
    } cases[] = {
        {"42", 42},          {"010", 8},       {"0x10", 16},    {"-1", -1},
        {"4294967295", -1},  {"4294967296", 0}, {"abc", 0},      {"", 0},
        {"  7  ", 7},        {"0x7fffffff", 0x7fffffff},
    };
    std::string ini = "[s]\r\n";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        ini += "k" + std::to_string(i) + "=" + cases[i].stored + "\r\n";
    ASSERT_TRUE(file_write_bytes(path, utf16_ini(ini)));
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        std::wstring key = L"k" + std::to_wstring(i);
        EXPECT_EQ(ini_read_int(L"s", key.c_str(), 99, p()), cases[i].expected) << cases[i].stored;
    }
    EXPECT_EQ(ini_read_int(L"s", L"missing", 99, p()), 99);
    // The default is narrowed like a stored value: 2^40 + 5 keeps only the 5.
    EXPECT_EQ(ini_read_int(L"s", L"missing", (1ll << 40) + 5, p()), 5);

    ini_write_int(L"s", L"big", 4294967295ll, p());
    EXPECT_EQ((uint32_t)ini_read_int(L"s", L"big", 0, p()), 0xFFFFFFFFu);
}

TEST_F(Ini, NewFileStartsWithTheMarkAndKeepsNonAscii) {
    const char* text = "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xD0\x96";  // "café 中文 Ж"
    ini_write_string(L"s", L"name", text, p());
    EXPECT_EQ(file_read_bytes(path).substr(0, 2), std::string("\xFF\xFE", 2));
    char* back = ini_read_string(L"s", L"name", L"", p());
    EXPECT_STREQ(back, text);
    heap_free(back);

    back = ini_read_string(L"s", L"missing", L"dflt", p());
    EXPECT_STREQ(back, "dflt");
    heap_free(back);

    // A file that exists but is empty gets the mark too.
    ASSERT_TRUE(file_write_bytes(path, ""));
    ini_write_string(L"s", L"name", text, p());
    back = ini_read_string(L"s", L"name", NULL, p());
    EXPECT_STREQ(back, text);
    heap_free(back);

    ini_write_int(L"other", L"k", 1, p());
    ini_delete_section(L"s", p());
    EXPECT_EQ(ini_read_int(L"s", L"name", 5, p()), 5);
    EXPECT_EQ(ini_read_int(L"other", L"k", 5, p()), 1);
}

TEST_F(Ini, Base64BlobsOnOneLine) {
    uint8_t bytes[300];
    // 31 is odd, so the first 256 products run through every byte value once.
    for (int i = 0; i < 300; ++i) bytes[i] = (uint8_t)(i * 31);
    char* text = NULL;
    uint32_t n = b64_encode(&text, bytes, sizeof bytes, 0);
    ASSERT_NE(text, nullptr);
    // 300 bytes are 100 groups of three, each giving four characters, so there is no padding. The
    // terminator is not counted.
    EXPECT_EQ(n, 400u);
    EXPECT_EQ(strlen(text), 400u);
    EXPECT_EQ(strpbrk(text, "\r\n"), nullptr);

    uint8_t* back = NULL;
    EXPECT_EQ(b64_decode(&back, text, 0), 300u);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(memcmp(back, bytes, 300), 0);
    heap_free(back);

    // Into a caller buffer: at most its capacity is written, the full size returned.
    uint8_t small[4] = {9, 9, 9, 9};
    uint8_t* into = small;
    // The return value is the size needed, not the size written. The capacity of 3 leaves small[3]
    // as a guard that must keep its 9.
    EXPECT_EQ(b64_decode(&into, text, 3), 300u);
    EXPECT_EQ(memcmp(small, bytes, 3), 0);
    EXPECT_EQ(small[3], 9);
    char fits[8];
    char* out = fits;
    // Encoding differs from decoding here: when the 400 characters do not fit, the result is 0 and
    // not the needed size.
    EXPECT_EQ(b64_encode(&out, bytes, 300, sizeof fits), 0u);  // does not fit
    heap_free(text);

    back = NULL;
    EXPECT_EQ(b64_decode(&back, "AAA=", 0), 2u);
    heap_free(back);
    back = NULL;
    // Bad or empty input gives 0 and leaves the pointer null, so there is nothing to free.
    EXPECT_EQ(b64_decode(&back, "!!!!", 0), 0u);
    EXPECT_EQ(b64_decode(&back, "", 0), 0u);
    EXPECT_EQ(back, nullptr);
    text = NULL;
    EXPECT_EQ(b64_encode(&text, bytes, 0, 0), 0u);
    EXPECT_EQ(text, nullptr);
}

TEST_F(Ini, BlobsApplyOnlyWhenLongEnoughAndAreCutToTheirTarget) {
    uint8_t source[40];
    // Starts at 1 so that no source byte is 0 and a copied byte cannot pass for an untouched one
    // in the zeroed target.
    for (int i = 0; i < 40; ++i) source[i] = (uint8_t)(i + 1);
    struct {
        uint32_t stored;
        bool applied;
    } cases[] = {{16, false}, {17, true}, {40, true}};
    for (auto& c : cases) {
        ini_write_blob(L"s", L"blob", source, c.stored, p());
        uint8_t target[32] = {};
        // The last argument is the least length that is applied. 16 stored bytes leave the target
        // alone, 17 are copied whole, and 40 are cut to the 32 that fit. The stored length is
        // returned in all three cases.
        EXPECT_EQ(ini_read_blob(L"s", L"blob", L"AAA=", p(), target, sizeof target, 17), c.stored);
        uint32_t copied = c.applied ? (c.stored < 32 ? c.stored : 32) : 0;
        for (uint32_t i = 0; i < 32; ++i)
            EXPECT_EQ(target[i], i < copied ? source[i] : 0) << c.stored << " bytes, at " << i;
    }
    ini_write_blob(L"s", L"blob", source, 0, p());  // empty: an empty value
    // The key still exists with an empty value, so the default "gone" must not come back.
    char* text = ini_read_string(L"s", L"blob", L"gone", p());
    EXPECT_STREQ(text, "");
    heap_free(text);
}

// The keys of one save, written to path.
void write_save_keys(const wchar_t* path) {
    for (int i = 0; i < 40; ++i) {
        std::wstring key = L"k" + std::to_wstring(i);
        ini_write_int(L"session", key.c_str(), i * 1000 - 7, path);
    }
    ini_write_string(L"session", L"path", "C:\\Spiele\\K\xC3\xA4mpfe", path);
    ini_write_wide(L"keys", L"wide", L"\x65E5\x672C", path);
    const uint8_t blob[5] = {1, 2, 3, 0, 255};
    ini_write_blob(L"panel_chcli0", L"params", blob, sizeof blob, path);
    ini_write_int(L"panel_chcli0", L"visible", 256, path);
}

// A save prepares its file once, not before every key, and writes the same bytes as the
// same keys written one by one. Writes to another file inside the save, and any after it,
// prepare theirs again.
TEST_F(Ini, ASavePreparesItsFileOnceAndWritesTheSameBytes) {
    std::wstring single = dir.file(L"single.ini");
    uint32_t before = ini_prepare_count;
    write_save_keys(single.c_str());
    const uint32_t writes = ini_prepare_count - before;
    // The loop makes 40 writes and four more follow it. Outside a save each one prepares the file.
    EXPECT_EQ(writes, 44u);

    for (bool existing : {false, true}) {
        // The first round starts without a file, the second with one that already holds the same
        // keys. Both must end with the same bytes.
        if (existing) ASSERT_TRUE(file_write_bytes(path, file_read_bytes(single)));
        else DeleteFileW(p());
        before = ini_prepare_count;
        ini_save_begin(p());
        ini_save_begin(p());   // nested: still one save
        write_save_keys(p());
        // Ends only the inner level. The 44 writes that follow still belong to the outer save,
        // which is why all 88 cost one preparation.
        ini_save_end();
        write_save_keys(p());
        ini_save_end();
        EXPECT_EQ(ini_prepare_count - before, 1u) << existing;
        EXPECT_EQ(file_read_bytes(path), file_read_bytes(single)) << existing;
    }

    std::wstring other = dir.file(L"other.ini");
    ini_save_begin(p());
    // Read after ini_save_begin, so the difference shows only what the write to the other file
    // costs.
    before = ini_prepare_count;
    ini_write_int(L"s", L"a", 1, other.c_str());
    EXPECT_EQ(ini_prepare_count - before, 1u);
    ini_save_end();
    before = ini_prepare_count;
    ini_write_int(L"s", L"a", 2, p());
    EXPECT_EQ(ini_prepare_count - before, 1u);
    EXPECT_EQ(ini_read_int(L"s", L"a", 0, other.c_str()), 1);
}

}  // namespace
