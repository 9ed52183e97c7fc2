/*
 * Covers the table of texts by id: the built-in rows, the language file that overrides them, the
 * comparison of format specifiers and the download that replaces the file. The Lang fixture points
 * g_main at a new table and a scratch folder and fills in the defaults, and lang_load then applies
 * the file in that folder on top. The download tests use a local web server and compare the file,
 * the table and the log after each attempt.
 */
#include <string.h>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/heap.h"
#include "base/lang.h"
#include "fixtures/logs/capture.h"
#include "fixtures/web/fixture.h"
#include "host/main_state.h"

namespace {

TEST(LangTable, OneRowPerIdWithinTheTable) {
    EXPECT_EQ(lang_builtin_count, lang_builtin_total);
    std::set<uint32_t> ids;
    for (uint32_t i = 0; i < lang_builtin_count; ++i) {
        const lang_builtin& row = lang_builtin_texts[i];
        EXPECT_GE(row.id, lang_builtin_first);
        EXPECT_LE(row.id, lang_builtin_last);
        EXPECT_TRUE(ids.insert(row.id).second) << "id " << row.id << " twice";
        ASSERT_NE(row.text, nullptr);
        EXPECT_NE(row.text[0], 0) << "id " << row.id;
        // Ids must rise strictly from row to row, which makes the first and last rows the ends of
        // the range checked after the loop.
        if (i) {
            EXPECT_LT(lang_builtin_texts[i - 1].id, row.id);
        }
    }
    EXPECT_EQ(lang_builtin_texts[0].id, lang_builtin_first);
    EXPECT_EQ(lang_builtin_texts[lang_builtin_count - 1].id, lang_builtin_last);
}

// Holds a language table and the add-on folder for one test.
struct Lang : ::testing::Test {
    scratch_dir dir{L"lang"};
    lang_table* table = (lang_table*)heap_alloc(sizeof(lang_table));
    scoped_value<lang_table*> lang{&g_main.lang, table};
    // Borrows the buffer of dir.path, so dir has to be declared first and outlive this member.
    scoped_value<wchar_t*> addon{&g_main.addon_dir, (wchar_t*)dir.path.c_str()};
    // Off here, so a url in a test's file starts no download from lang_load. The two tests that
    // need the check turn it on.
    scoped_value<uint32_t> check{&g_main.check_version3_lang, 0};
    std::wstring file = dir.file(L"zeqfal_lang.ini");
    // Runs after the members are in place, so the defaults land in this test's table and not in
    // the one g_main held before.
    Lang() { lang_set_defaults(); }
    // The table is left allocated: a download thread may still be storing into it, and
    // the table never frees its texts anyway.
    std::string text(uint32_t id) const { return lang_get(id) ? lang_get(id) : "(none)"; }
};

TEST_F(Lang, DefaultsAreTheBuiltInTexts) {
    struct {
        uint32_t id;
        const char* text;
    } cases[] = {
        {101, "Gdn"}, {127, "Ren"}, {802, "combat local"}, {803, "combat area (self)"},
        {804, "combat area (squad)"}, {805, "engine"}, {884, "extension"}, {1041, "errors"},
        {920, "WvW"}, {1166, "PvE"}, {967, "Self Cast OnActivate"},
        {968, "Enemy Cast OnActivate"}, {1099, "Dodge"}, {1131, "Generic Knockdown"},
        {1154, "Generic Stagger"}, {708, "available"}, {709, "current"},
        {1054, "update and restart"}, {1055, "error"},
    };
    for (auto& c : cases) EXPECT_EQ(text(c.id), c.text) << c.id;
    EXPECT_EQ(lang_get(0), nullptr);
    EXPECT_EQ(lang_get(100), nullptr);
    // lang_table_size is one past the last slot and has to give null, not a read beyond the table.
    EXPECT_EQ(lang_get(lang_table_size), nullptr);
}

TEST_F(Lang, FileOverridesIdsAndSkipsTheRest) {
    log_capture log;
    ASSERT_TRUE(file_write_bytes(file, utf16_ini("[lang]\r\n"
                                                 "url=http://127.0.0.1:1/never\r\n"
                                                 "200=Self^Stats\r\n"
                                                 "1201=last one\r\n"
                                                 "1202=too far\r\n"
                                                 "99999999999=far too far\r\n"
                                                 "0=zero\r\n"
                                                 "abc=letters\r\n"
                                                 "805=\xD0\x94\xD0\xB2\xD0\xB8\xD0\xB6\xD0\xBE\xD0\xBA\r\n")));
    // Only 200, 1201 and 805 are counted. The url line, the ids out of range, the zero and the key
    // made of letters are not.
    EXPECT_EQ(lang_load(0), 3u);
    // A ^ in the file stands for a line break in the text.
    EXPECT_EQ(text(200), "Self\nStats");
    EXPECT_EQ(text(1201), "last one");
    EXPECT_EQ(text(805), "\xD0\x94\xD0\xB2\xD0\xB8\xD0\xB6\xD0\xBE\xD0\xBA");
    EXPECT_EQ(lang_get(0), nullptr);
    EXPECT_EQ(text(101), "Gdn");
    std::string lines = log.text();
    EXPECT_NE(lines.find("warning: out-of-range string id: 1202 (too far)"), std::string::npos) << lines;
    // 99999999999 does not fit in 32 bits. It is reported as the largest 32-bit value and does not
    // wrap round to an id that might be valid.
    EXPECT_NE(lines.find("warning: out-of-range string id: 4294967295 (far too far)"), std::string::npos);
    // The keys 0 and abc are skipped without a warning, unlike numbers that are too large.
    EXPECT_EQ(lines.find("zero"), std::string::npos);
    EXPECT_EQ(lines.find("letters"), std::string::npos);

    EXPECT_EQ(std::string(lang_get(200)).find('^'), std::string::npos);
}

TEST_F(Lang, MissingFileKeepsTheBuiltInTexts) {
    EXPECT_EQ(lang_load(0), 0u);
    EXPECT_EQ(text(200), "Self Stats");
}

// A text whose specifiers differ from the reference would make printf read its arguments with the
// wrong types. The whole specifier counts, so %.1f and %.2f do not match. %% and a lone % at the
// end take no argument and are ignored, so two texts without specifiers match whatever else they
// say.
TEST(LangFormats, SpecifiersMustMatchInOrder) {
    struct {
        const char* reference;
        const char* candidate;
        uint32_t match;
    } cases[] = {
        {"%s %u", "%s und %u", 1}, {"%s %u", "%u %s", 0},   {"%s", "%n", 0},
        {"%s", "%s %s", 0},        {"%.1f%%", "%.1f %%", 1}, {"%.1f", "%.2f", 0},
        {"plain", "100%% sure", 1}, {"plain", "%x", 0},      {"trailing %", "plain", 1},
    };
    for (auto& c : cases)
        EXPECT_EQ(lang_specifiers_match(c.reference, c.candidate), c.match)
            << c.reference << " / " << c.candidate;
}

// Downloads: the local file names the server's copy in "url".
struct LangDownload : Lang {
    std::string local;
    void write_local(const std::wstring& url) {
        // Copies the address character by character into a narrow string, which is enough for the
        // plain ASCII addresses used here.
        local = utf16_ini("[lang]\r\nurl=" + std::string(url.begin(), url.end()) +
                          "\r\n200=old text\r\n");
        ASSERT_TRUE(file_write_bytes(file, local));
    }
    // Gives a heap_alloc copy with room for the terminator. The tests pass it straight to
    // lang_download and neither keep nor free it.
    static wchar_t* tracked(const std::wstring& url) {
        wchar_t* copy = (wchar_t*)heap_alloc((url.size() + 1) * sizeof(wchar_t));
        wcscpy(copy, url.c_str());
        return copy;
    }
};

TEST_F(LangDownload, ReplacesTheFileAndAppliesItOnce) {
    WEB_SERVER_OR_FAIL(server);
    std::string remote = utf16_ini("[lang]\r\nurl=http://127.0.0.1:1/again\r\n200=new text\r\n");
    ASSERT_TRUE(file_write_bytes(server.file(L"lang_a.ini"), remote));
    write_local(server.url("/files/lang_a.ini"));
    scoped_value<uint32_t> on{&g_main.check_version3_lang, 1};

    // As a direct call it has finished when it returns, so the file and the table can be checked
    // without waiting.
    lang_download(tracked(server.url("/files/lang_a.ini")));  // the thread procedure, run here
    EXPECT_EQ(file_read_bytes(file), remote);
    EXPECT_EQ(text(200), "new text");
    Sleep(300);  // a second download would have been started by now
    EXPECT_EQ(server.get_text("/count/lang_a.ini"), "1");
}

// The load at start fetches only over https (or without a scheme, which means https); the
// file names the address of its own replacement, so any other scheme is refused.
TEST_F(LangDownload, StartsFromTheLoadAtStartOverHttpsOnly) {
    WEB_SERVER_OR_FAIL(server);
    test_msglog();
    ASSERT_TRUE(file_write_bytes(server.file(L"lang_b.ini"), utf16_ini("[lang]\r\n200=fetched\r\n")));
    scoped_value<uint32_t> on{&g_main.check_version3_lang, 1};
    std::wstring port = std::to_wstring(server.closed_port());
    struct {
        std::wstring url;
        const char* line;  // what the log gets
    } cases[] = {
        // Started: the fetch runs (and fails: nothing listens there).
        {L"https://127.0.0.1:" + port + L"/x", "failed to get translation update from server: error "},
        {L"HTTPS://127.0.0.1:" + port + L"/x", "failed to get translation update from server: error "},
        {L"127.0.0.1:" + port + L"/x", "failed to get translation update from server: error "},
        // Refused: nothing is fetched.
        {server.url("/files/lang_b.ini"), "refused, only https is used"},
        {L"ftp://127.0.0.1/lang.ini", "refused, only https is used"},
        {L"file://C:/lang.ini", "refused, only https is used"},
    };
    for (auto& c : cases) {
        // A new capture for each address, so a line logged for an earlier case cannot satisfy this
        // one.
        log_capture log;
        write_local(c.url);
        // The 1 is the single text, id 200, taken from the local file. The outcome of the fetch is
        // not part of the result.
        EXPECT_EQ(lang_load(0), 1u);
        // The fetch reports from its own thread, so this polls every 20 ms for up to 30 seconds
        // and stops as soon as the line appears.
        for (int waited = 0; waited < 30000 && log.text().find(c.line) == std::string::npos; waited += 20)
            Sleep(20);
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    }
    Sleep(300);
    // The refused http address names a file this server really has, so a count of 0 shows that no
    // request was made.
    EXPECT_EQ(server.get_text("/count/lang_b.ini"), "0");
    EXPECT_EQ(text(200), "old text");
}

TEST_F(LangDownload, FailuresWarnAndKeepTheFile) {
    WEB_SERVER_OR_FAIL(server);
    // The warnings are also read back through msglog_get below, so a message log is set up first.
    test_msglog();
    uint32_t closed = server.closed_port();
    struct {
        std::wstring url;
        const char* warning;
    } cases[] = {
        {server.url("/missing"), "failed to get translation update from server: HTTP response 404"},
        {L"http://127.0.0.1:" + std::to_wstring(closed) + L"/x",
         "failed to get translation update from server: error 12029 ("},
        {server.url("/empty"), "failed to get translation update from server: invalid data or response"},
    };
    for (auto& c : cases) {
        log_capture log;
        write_local(c.url);
        lang_download(tracked(c.url));
        EXPECT_NE(log.text().find(std::string("warning: ") + c.warning), std::string::npos)
            << log.text();
        msglog_entry* posted = newest_entry(msglog_get(), msglog_channel_errors);
        ASSERT_NE(posted, nullptr);
        EXPECT_NE(strstr(posted->text, c.warning), nullptr) << posted->text;
        // The prefix is 24 characters long, colour tags and the space after the colon included.
        // The text log gets the same warning with a plain "warning: ".
        EXPECT_EQ(strncmp(posted->text, "<c=#FFFF60>warning</c>: ", 24), 0) << posted->text;
        EXPECT_EQ(file_read_bytes(file), local);
        EXPECT_EQ(text(200), "old text");  // the kept file is applied again
    }
}

}  // namespace
