/*
 * Pins down the exact text that the number, size and duration formatters write, and the results of
 * the string helpers for abbreviations, markup, file names and UTF-8. Most tests run a table of
 * inputs and expected strings through one function, so a new rule is usually a new row. Buffers
 * are filled with a marker or old text beforehand, which shows that a call writes from the start,
 * ends its text and stays inside the size it was given.
 */
#include "base/text.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

struct number_case {
    double value;
    int32_t precision;
    uint32_t dash;
    const char* expected;
};

TEST(FmtNumber, Table) {
    // With a precision of 0 or more, a value smaller than 1 in size prints as 0. A negative
    // precision keeps its first significant digit, cut and not rounded, so 0.0999 gives 0.09, but
    // from 0.95 on the result is 1.
    const number_case cases[] = {
        {0.0, 0, 1, "-"},
        {0.0, 0, 0, "0"},
        {0.5, 2, 0, "0"},
        {-0.5, 0, 0, "0"},
        {0.5, -1, 0, "0.5"},
        {-0.5, -1, 0, "-0.5"},
        {0.95, -1, 0, "1"},
        {0.96, -2, 0, "1"},
        {0.94, -2, 0, "0.9"},
        {0.0123, -1, 0, "0.01"},
        {0.0999, -1, 0, "0.09"},
        {0.00042, -1, 0, "0.0004"},
        {1.0, 0, 0, "1"},
        {3.14, 1, 0, "3.1"},
        {9999.0, 0, 0, "9999"},
        {-42.0, 0, 0, "-42"},
        {10000.0, 0, 0, "10.0k"},
        {12345.0, 0, 0, "12.3k"},
        {12346.0, 2, 0, "12.35k"},
        {999949.0, 0, 0, "999.9k"},
        {1234567.0, 0, 0, "1.235M"},
        {-2500000.0, 0, 0, "-2.500M"},
        {12345678.0, 0, 0, "12.35M"},
        {123456789.0, 0, 0, "123.5M"},
        {123456789.0, 3, 0, "123.457M"},
        {2.5e9, 0, 0, "2.50B"},
        {-7.25e12, 0, 0, "-7250.00B"},
    };
    // Thousands start at 10000, so 9999 stays plain. With precision 0, millions show four
    // significant digits: 1.235M, 12.35M, 123.5M. Billions are the largest unit, so -7.25e12
    // becomes -7250.00B.
    for (const number_case& c : cases) {
        char buffer[64];
        memset(buffer, 'x', sizeof(buffer));
        uint32_t n = fmt_number(c.value, buffer, sizeof(buffer), c.dash, c.precision);
        EXPECT_STREQ(buffer, c.expected) << c.value << " precision " << c.precision;
        // The count returned leaves out the terminator.
        EXPECT_EQ(n, strlen(c.expected)) << c.value;
    }
}

TEST(FmtBytes, Table) {
    // Sizes are cut to whole units, so 1048575 bytes, just short of 1024 kB, give 1023kB.
    // Megabytes are the largest unit, and 5e9 bytes stay at 4768MB. Negative sizes count as
    // nothing.
    const struct {
        double value;
        uint32_t dash;
        const char* expected;
    } cases[] = {
        {0.5, 1, "-"},   {0.5, 0, "0B"},        {-3.0, 0, "0B"},
        {1.9, 0, "1B"},  {1023.0, 0, "1023B"},  {1024.0, 0, "1kB"},
        {1048575.0, 0, "1023kB"}, {1048576.0, 0, "1MB"}, {5e9, 0, "4768MB"},
    };
    for (const auto& c : cases) {
        char buffer[32];
        fmt_bytes(c.value, buffer, sizeof(buffer), c.dash);
        EXPECT_STREQ(buffer, c.expected) << c.value;
    }
}

TEST(FmtDuration, Table) {
    // Units start at the largest one that is not zero, and max_units limits how many follow, with
    // 0 for no limit. 90061 s is 1 day, 1 hour, 1 minute and 1 second, so two units give 1d01h.
    // Later units are padded to two digits, and whole drops the hundredths.
    const struct {
        double seconds;
        uint32_t dash, max_units, whole;
        const char* expected;
    } cases[] = {
        {59.25, 0, 0, 0, "59.25s"},
        {3725.5, 0, 0, 0, "1h02m05.50s"},
        {3725.5, 0, 0, 1, "1h02m05s"},
        {90061.0, 0, 2, 0, "1d01h"},
        {125.0, 0, 1, 0, "2m"},
        {65.0, 0, 0, 0, "1m05.00s"},
        {3600.0, 0, 2, 0, "1h00m"},
        {3600.0, 0, 3, 0, "1h00m00.00s"},
        {86400.0, 0, 0, 0, "1d00h00m00.00s"},
        {0.004, 0, 3, 0, "0s"},
        {0.004, 1, 3, 0, "-"},
        {0.0, 0, 0, 0, "0.00s"},
        {0.0, 0, 0, 1, "0s"},
        {7.0, 0, 0, 1, "7s"},
        {(double)0.29f, 0, 0, 0, "0.28s"},  // hundredths are cut, not rounded
        {-5.0, 0, 0, 0, "0.00s"},
    };
    for (const auto& c : cases) {
        char buffer[64];
        fmt_duration(c.seconds, buffer, sizeof(buffer), c.dash, c.max_units, c.whole);
        EXPECT_STREQ(buffer, c.expected) << c.seconds << " units " << c.max_units;
    }
}

TEST(FmtNumberTexts, WriteFromTheStartAndTruncateToTheBuffer) {
    char buffer[16];
    strcpy(buffer, "older text here");
    EXPECT_EQ(fmt_bytes(5.0, buffer, sizeof(buffer), 0), 2u);
    EXPECT_STREQ(buffer, "5B");

    char small[4];
    // The full text would be 1h02m05.50s. Four bytes hold its first three characters and the
    // terminator, and the count is of what was written, not of what was needed.
    EXPECT_EQ(fmt_duration(3725.5, small, sizeof(small), 0, 0, 0), 3u);
    EXPECT_STREQ(small, "1h0");
    EXPECT_EQ(fmt_number(1234567.0, small, sizeof(small), 0, 0), 3u);
    EXPECT_STREQ(small, "1.2");

    // With a size of 0 there is no room even for a terminator, so the buffer must stay as it is.
    char untouched = 'q';
    EXPECT_EQ(fmt_number(5.0, &untouched, 0, 0, 0), 0u);
    EXPECT_EQ(untouched, 'q');
}

TEST(TextAbbreviate, Table) {
    // Several words give their initials, a single word gives its first letters, and a null name
    // gives the digits of the number. The budget counts cells: with 2 left, "a" takes one and the
    // two-cell character after it still starts, ending at three.
    const struct {
        const char* name;
        uint32_t number;
        int32_t budget;
        uint32_t out_size;
        const char* expected;
    } cases[] = {
        {"Alpha Beta", 0, 4, 32, "AB"},
        {"a b c d e", 0, 3, 32, "abc"},
        {"Gamma", 0, 4, 32, "Gamm"},
        {"Abc", 0, 4, 32, "Abc"},
        {"Gamma", 0, 0, 32, ""},
        {"Alpha Beta", 0, -1, 32, ""},
        {nullptr, 12345, 4, 32, "1234"},
        {nullptr, 7, 4, 32, "7"},
        {"\xC3\x84\xC3\x96\xC3\x9C", 0, 4, 32, "\xC3\x84\xC3\x96"},   // two 2-cell characters
        {"a\xC3\x84\xC3\x96", 0, 2, 32, "a\xC3\x84"},                 // last one may overrun by a cell
        {"\xC3\x84rger \xC3\x96l", 0, 4, 32, "\xC3\x84\xC3\x96"},
        // The output size wins over the budget, and characters are never split.
        {"\xC3\x84\xC3\x96\xC3\x9C", 0, 10, 4, "\xC3\x84"},
        {"\xF0\x9F\x98\x80x", 0, 10, 4, ""},
        {"Gamma", 0, 10, 3, "Ga"},
        {nullptr, 12345, 10, 3, "12"},
    };
    for (const auto& c : cases) {
        // Larger than the largest out_size in the table, so the byte just past the permitted
        // output can be checked.
        char out[40];
        memset(out, 'x', sizeof(out));
        text_abbreviate(out, c.out_size, c.name, c.number, c.budget);
        EXPECT_STREQ(out, c.expected) << (c.name ? c.name : "(number)") << " budget " << c.budget;
        EXPECT_EQ(out[c.out_size], 'x') << "wrote past the output";
    }
}

TEST(TextMarkupWordLen, Table) {
    // The length stops before a space, a line break or a complete tag. A leading space counts as
    // 1, but a leading tag gives 0, so a caller has to step over tags itself. A colour with too
    // few digits is not a tag and counts as text.
    const struct {
        const char* text;
        uint32_t expected;
    } cases[] = {
        {" x", 1},          {"ab cd", 3},           {"ab</c>", 2},
        {"<c=#ff0000>x", 0}, {"</c>x", 0},           {"abc", 3},
        {"", 0},            {"ab\ncd", 2},          {"ab<c=#ff0000>z", 2},
        {"ab<c=#ff>", 9},   {"ab<c=#ff", 8},        {"ab<c=#ff0\0", 9},
    };
    for (const auto& c : cases) EXPECT_EQ(text_markup_word_len(c.text), c.expected) << c.text;
}

TEST(TextLenAtLeast, StopsAtTheTerminator) {
    // The characters after the inner zero must not count, although the array goes on.
    const char text[] = "ab\0cdef";
    EXPECT_EQ(text_len_at_least(text, 0), 1u);
    EXPECT_EQ(text_len_at_least(text, 2), 1u);
    EXPECT_EQ(text_len_at_least(text, 3), 0u);
    EXPECT_EQ(text_len_at_least("", 0), 1u);
    EXPECT_EQ(text_len_at_least("", 1), 0u);
}

TEST(TextEdit, ReplaceRemoveStrip) {
    char lines[] = "a^b^^c";
    // The result is 0 even though three characters are replaced, so it is not a count of
    // replacements.
    EXPECT_EQ(text_replace_char(lines, '^', '\n'), 0u);
    EXPECT_STREQ(lines, "a\nb\n\nc");

    // The kept characters close up in place, over runs and at both ends.
    char gaps[] = "xaxxbx";
    text_remove_char(gaps, 'x');
    EXPECT_STREQ(gaps, "ab");

    char name[] = "a<b>:c";
    text_strip_filename(name);
    EXPECT_STREQ(name, "abc");
    char all[] = "<>:\"/\\|?*ok*";
    text_strip_filename(all);
    EXPECT_STREQ(all, "ok");
    wchar_t wide[] = L"x|y?z\\w";
    text_strip_filename_w(wide);
    EXPECT_STREQ(wide, L"xyzw");
}

TEST(TextUtf8, Measures) {
    // The literal is split because B and C are hex digits and would otherwise be read as part of
    // the escape before them.
    char lower[] = "\xC3\x84" "BC";
    EXPECT_EQ(text_utf8_ascii_lower(lower), 4u);
    EXPECT_STREQ(lower, "\xC3\x84" "bc");
    char empty[] = "";
    EXPECT_EQ(text_utf8_ascii_lower(empty), 0u);

    // A broken or cut-off sequence counts as 1 byte, so a scan moves on by one and can pick up
    // again. The empty string gives 1 as well, so a loop has to test for the terminator before it
    // advances.
    const struct {
        const char* text;
        uint32_t expected;
    } lengths[] = {
        {"a", 1}, {"", 1}, {"\xC3\x84", 2}, {"\xE2\x82\xAC", 3}, {"\xF0\x9F\x98\x80", 4},
        {"\xC3", 1}, {"\xE2\x82", 1}, {"\xF0\x9F\x98", 1}, {"\x80", 1}, {"\xFF", 1}, {"\xC3" "A", 1},
    };
    for (const auto& c : lengths) EXPECT_EQ(text_utf8_char_len(c.text), c.expected) << c.expected;

    // The limit counts characters and the result counts bytes. Asking for 5 stops at the end of
    // the text after 1 + 2 bytes.
    EXPECT_EQ(text_utf8_prefix_bytes("a\xC3\x84", 5), 3u);
    EXPECT_EQ(text_utf8_prefix_bytes("a\xC3\x84" "b", 2), 3u);
    EXPECT_EQ(text_utf8_prefix_bytes("", 3), 0u);
}

TEST(TextU32Len, StopsAtZeroOrLimit) {
    // The limit of 10 is larger than the array, which is fine because the zero at index 2 ends the
    // scan first.
    const uint32_t with_zero[] = {5, 7, 0, 9};
    EXPECT_EQ(text_u32_len(with_zero, 10), 2u);
    const uint32_t full[] = {5, 7, 9};  // a fourth value would be read past the array
    EXPECT_EQ(text_u32_len(full, 3), 3u);
    EXPECT_EQ(text_u32_len(full, 0), 0u);
}

}  // namespace
