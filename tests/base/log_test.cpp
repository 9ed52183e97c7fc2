/*
 * Checks the text log: stamped and raw lines, formatted and delayed writes, error texts, the
 * checked fwrite and the local time formatter. Tests that write open a log_capture and read back
 * what it collected. scoped_value swaps a setting in g_main or g_mod until the end of its scope,
 * which is how a closed log, an absent event thread or another minimum delay is produced. Delayed
 * lines arrive after the call has returned, so those tests wait for them with wait_lines.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <regex>
#include <string>

#include "base/heap.h"
#include "fixtures/logs/capture.h"

namespace {

// Date and time with milliseconds. It has no ^ of its own, so each pattern that uses it adds one.
const char* const stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: )";

TEST(TextLog, LinesAreStampedAndEndInOneNewline) {
    // A text that already ends in a newline gets no second one, and an empty text still gives a
    // stamped line. Raw lines go without the stamp. Percent signs come out unchanged because
    // log_write_line takes a finished text and not a format.
    struct row {
        const char* text;
        bool raw;
        std::string pattern;
    } rows[] = {
        {"info: started", false, std::string("^") + stamp + "info: started\n$"},
        {"warning: has newline\n", false, std::string("^") + stamp + "warning: has newline\n$"},
        {"", false, std::string("^") + stamp + "\n$"},
        {"\tsection line", true, "^\tsection line\n$"},
        {"100% literal %d", false, std::string("^") + stamp + "100% literal %d\n$"},
    };
    for (const row& r : rows) {
        log_capture cap;
        log_write_line(r.text, r.raw);
        EXPECT_TRUE(std::regex_match(cap.text(), std::regex(r.pattern)))
            << "text [" << r.text << "] gave [" << cap.text() << "]";
    }
}

TEST(TextLog, PrintfReturnsLengthPlusOneAndWritesOneLineEach) {
    log_capture cap;
    // "info: build x-1" has 15 characters, and one more makes 16. The stamp is not part of the
    // count.
    EXPECT_EQ(log_printf("info: build %s", "x-1"), 16);
    EXPECT_EQ(log_printf_raw("raw %d", 42), 7);
    auto lines = split_lines(cap.text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(std::string("^") + stamp + "info: build x-1$")));
    EXPECT_EQ(lines[1], "raw 42");
}

TEST(TextLog, NoLogFileWritesNothing) {
    log_capture cap;
    log_printf("info: before");
    // Read after the capture is open and a first line is written, so only the dropped lines can
    // change the counters.
    uint64_t bytes = heap_stats.bytes, blocks = heap_stats.blocks;
    {
        // As after the shutdown closed the log: the line goes nowhere and nothing is kept.
        scoped_value<HANDLE> none(&g_main.log_file, INVALID_HANDLE_VALUE);
        // The result is the same as with an open log, 13 characters plus one, so a caller cannot
        // tell from it that the line was dropped.
        EXPECT_EQ(log_printf("info: %s", "dropped"), 14);
        log_printf_raw("raw %s", "dropped");
        log_write_line("line dropped", 0);
    }
    EXPECT_EQ(heap_stats.bytes, bytes);
    EXPECT_EQ(heap_stats.blocks, blocks);
    log_printf("info: after");
    std::string text = cap.text();
    EXPECT_NE(text.find("info: before\n"), std::string::npos) << text;
    EXPECT_NE(text.find("info: after\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
}

TEST(TextLog, DelayedLineIsStampedWhenWrittenAtLeastTheMinimumLater) {
    // Raises the 1 ms asked for below to 200 ms.
    scoped_value<uint32_t> minimum(&g_mod.minimum_post_delay, 200);
    log_capture cap;
    SYSTEMTIME st;
    GetLocalTime(&st);
    uint32_t called = ((st.wHour * 60 + st.wMinute) * 60 + st.wSecond) * 1000 + st.wMilliseconds;
    EXPECT_EQ(log_printf_later(1, "info: later %d", 7), 14);
    auto lines = split_lines(cap.wait_lines(1));
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m,
        std::regex(R"(^\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d)\.(\d{3}): info: later 7$)")));
    uint32_t written = ((std::stoi(m[1]) * 60 + std::stoi(m[2])) * 60 + std::stoi(m[3])) * 1000 +
                       std::stoi(m[4]);
    // Both times are milliseconds of the day. Adding a day before subtracting keeps the result
    // right across midnight: called at 86399900 and written at 50 gives 150.
    uint32_t late = (written + 86400000 - called) % 86400000;
    // Leaves one millisecond of slack, as the timer and the local clock need not tick together.
    EXPECT_GE(late, 199u);
}

// Many timers firing at once: every line arrives and every record is freed,
// also when a timer fires before its creator stored the handle.
TEST(TextLog, BurstOfDelayedLinesLosesNothingAndFreesEverything) {
    scoped_value<uint32_t> minimum(&g_mod.minimum_post_delay, 0);
    log_capture cap;
    uint64_t blocks = heap_stats.blocks, bytes = heap_stats.bytes;
    const int count = 2000;
    for (int i = 0; i < count; ++i) ASSERT_GT(log_printf_later(1, "info: burst %d", i), 0);
    auto lines = split_lines(cap.wait_lines(count, 30000));
    EXPECT_EQ(lines.size(), (size_t)count);
    // The number of lines alone would not show one line written twice in place of another, so each
    // index is ticked off.
    std::vector<bool> seen(count);
    for (const auto& l : lines) {
        size_t p = l.find("info: burst ");
        // "info: burst " is 12 characters long, so the index starts at p + 12.
        if (p != std::string::npos) seen[std::stoi(l.substr(p + 12))] = true;
    }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), count);
    // A line can be in the log before its record is freed, so the counters get up to 500 * 10 ms
    // to return to their starting values.
    for (int i = 0; i < 500 && (heap_stats.blocks != blocks || heap_stats.bytes != bytes); ++i) Sleep(10);
    EXPECT_EQ(heap_stats.blocks, blocks);
    EXPECT_EQ(heap_stats.bytes, bytes);
}

// Without an event thread a delay-0 line is not lost.
TEST(TextLog, UndelayedLineWithoutEventThreadStillArrives) {
    scoped_value<HANDLE> none(&g_main.thread_event, INVALID_HANDLE_VALUE);
    scoped_value<uint32_t> minimum(&g_mod.minimum_post_delay, 0);
    log_capture cap;
    EXPECT_GT(log_printf_later(0, "info: %s", "kept"), 0);
    EXPECT_NE(cap.wait_lines(1).find("info: kept\n"), std::string::npos);
}

TEST(TextLog, ErrorTextsComeFromTheSystemOrSayWhyNot) {
    // The module has to be loaded before its messages can be looked up. The last check shows the
    // other case: a module that is not loaded fails with 126, not with 1813.
    LoadLibraryA("winhttp.dll");
    EXPECT_STREQ(log_error_text(2), "File not found");
    EXPECT_STREQ(log_error_text(0x2345678), "formatmessage failed: 317");
    // Wine's winhttp has no message table.
    EXPECT_STREQ(log_module_error_text(12029, "winhttp.dll"),
                 "formatmessage (from winhttp.dll) failed: 1813");
    EXPECT_STREQ(log_module_error_text(2, "not_loaded_here.dll"),
                 "formatmessage (from not_loaded_here.dll) failed: 126");
}

TEST(TextLog, ErrorTextIsPerThread) {
    const char* mine = log_error_text(2);
    std::string other;
    HANDLE t = CreateThread(NULL, 0, [](void* out) -> DWORD {
        *(std::string*)out = log_error_text(5);
        return 0;
    }, &other, 0, NULL);
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    EXPECT_EQ(other, "Access denied");
    // The pointer was taken before the other thread asked for its own text. With one shared buffer
    // it would now read "Access denied".
    EXPECT_STREQ(mine, "File not found");
}

TEST(TextLog, FailedFwriteIsLoggedAndGivesZero) {
    log_capture cap;
    wchar_t path[MAX_PATH];
    wcscpy(path, cap.path);
    wcscat(path, L".ro");
    FILE* f = _wfopen(path, L"wb");
    ASSERT_TRUE(f);
    // The result counts items, not bytes: two items of two bytes give 2.
    EXPECT_EQ(log_fwrite_checked("abcd", 2, 2, f), 2u);
    fclose(f);
    f = _wfopen(path, L"rb");
    ASSERT_TRUE(f);
    // The file is open for reading only, so the write fails. The pattern below allows exactly one
    // line in the log, so the successful write above must have logged nothing.
    EXPECT_EQ(log_fwrite_checked("abcd", 1, 4, f), 0u);
    fclose(f);
    DeleteFileW(path);
    EXPECT_TRUE(std::regex_match(cap.text(), std::regex(std::string("^") + stamp +
                                 R"(error: fwrite failed, error \d+ \([^)]+\)\n$)")))
        << cap.text();
}

// The time takes 8 characters, the milliseconds 4 more and the terminator 1, so 13 bytes hold
// everything. In 11 bytes the fraction is cut to one digit, in 9 it is left out with its dot, and
// in 8 the result is an empty string.
TEST(TextLog, LocalTimeFitsItsBuffer) {
    struct row {
        size_t size;
        bool ms;
        const char* pattern;
    } rows[] = {
        {64, false, R"(^\d\d:\d\d:\d\d$)"},
        {64, true, R"(^\d\d:\d\d:\d\d\.\d{3}$)"},
        {13, true, R"(^\d\d:\d\d:\d\d\.\d{3}$)"},
        {11, true, R"(^\d\d:\d\d:\d\d\.\d$)"},
        {9, true, R"(^\d\d:\d\d:\d\d$)"},
        {8, true, R"(^$)"},   // the time itself does not fit
    };
    for (const row& r : rows) {
        char buf[64];
        // Filled with x so that strlen agrees with the returned length only if a terminator was
        // written in the right place.
        memset(buf, 'x', sizeof buf);
        int len = fmt_local_time(buf, r.size, "%H:%M:%S", r.ms);
        EXPECT_EQ((size_t)len, strlen(buf));
        EXPECT_LT((size_t)len, r.size);
        EXPECT_TRUE(std::regex_match(std::string(buf), std::regex(r.pattern)))
            << r.size << " gave [" << buf << "]";
    }
}

}  // namespace
