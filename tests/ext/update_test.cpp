/*
 * Exercises how an extension's update is fetched and put in place, from two ends. The first test
 * loads a fixture DLL whose update URL is set through an environment variable, then judges the
 * outcome by the log, the message log and the web server's request count. The second skips the
 * network: it hands ext_update_done a filled-in fetch_result for each outcome and compares the
 * files on disk afterwards. In both, log lines are compared with their first 25 characters cut
 * off.
 */
#include "ext/host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "base/web.h"
#include "ext_support.h"
#include "fixtures/web/fixture.h"

namespace {

// Warnings reach two places with different heads: the log line starts with "warning: ", the
// message log entry with this markup.
const std::string w = "<c=#FFFF60>warning</c>: ";

// Needs lines of at least 25 characters: substr throws std::out_of_range on a shorter one, and
// exactly 25 gives an empty string.
std::vector<std::string> unstamped_lines(const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& line : split_lines(text)) out.push_back(line.substr(25));
    return out;
}

using UpdateTest = ext_test;

// The update URL decides whether anything is fetched: plain HTTP never is;
// a scheme-less URL goes out over HTTPS, and its failure leaves the installed
// DLL in use.
TEST_F(UpdateTest, OnlyHttpsOrSchemelessUrlsAreFetched)
{
    WEB_SERVER_OR_FAIL(server);
    scratch_dir dir(L"zqu");
    // The server really has the file, so the refusal below cannot come from a missing one.
    ASSERT_TRUE(file_copy(fx_path("update"), server.file(L"fresh.dll")));
    std::wstring path = dir.file(L"ext_update.dll");
    ASSERT_TRUE(file_copy(fx_path("update"), path));
    scoped_value<uint32_t> enabled(&g_main.check_version3_ext, 1);

    std::wstring plain = server.url("/files/fresh.dll");
    SetEnvironmentVariableW(L"ZEQFAL_FX_UPDATE_URL", plain.c_str());
    {
        // Refused with a word, like the other refusals; the installed DLL loads.
        message_log* ml = test_msglog();
        // Taken before the load, so that adds_since counts just what this load posts.
        ring_cursors before(ml);
        log_capture cap;
        EXPECT_EQ(ext_test_load(path), 0u);
        EXPECT_EQ(server.get_text("/count/fresh.dll"), "0");
        std::vector<std::string> lines = unstamped_lines(cap.text());
        ASSERT_EQ(lines.size(), 2u) << cap.text();
        std::string refusal = "update of \"" + utf8(path) + "\" refused, only https is used: " + utf8(plain);
        EXPECT_EQ(lines[0], "warning: " + refusal);
        // rfind with position 0 can match at the start alone, which makes this a prefix test.
        EXPECT_EQ(lines[1].rfind("extensions: update ", 0), 0u) << lines[1];
        EXPECT_EQ(ring_cursors(ml).adds_since(before, msglog_channel_errors, ml), 1u);
        EXPECT_EQ(std::string(newest_entry(ml, msglog_channel_errors)->text), "<c=#FFFF60>warning</c>: " + refusal);
    }
    // The same path is loaded again below with another URL, so the first load has to go
    // beforehand.
    ext_test_unload_all();

    // Nothing listens on a closed local port, so the request fails without leaving the machine.
    std::wstring bare = L"127.0.0.1:" + std::to_wstring(server.closed_port()) + L"/fresh.dll";
    SetEnvironmentVariableW(L"ZEQFAL_FX_UPDATE_URL", bare.c_str());
    {
        log_capture cap;
        EXPECT_EQ(ext_test_load(path), 0u);
        std::vector<std::string> lines = unstamped_lines(cap.text());
        ASSERT_EQ(lines.size(), 2u) << cap.text();
        EXPECT_EQ(lines[0].rfind("warning: failed to retrieve extension \"" + utf8(bare) + "\": error ", 0), 0u)
            << lines[0];
        EXPECT_EQ(lines[1].rfind("extensions: update ", 0), 0u) << lines[1];
    }
    // A NULL value removes the variable, which would otherwise stay set for later tests in this
    // process.
    SetEnvironmentVariableW(L"ZEQFAL_FX_UPDATE_URL", NULL);
}

std::string bytes_of(const std::wstring& path) { return file_read_bytes(path); }

// What the fetch callback does with each outcome of the request.
TEST_F(UpdateTest, FetchOutcomesReplaceOrKeepTheFile)
{
    scratch_dir dir(L"zqv");
    std::string update = bytes_of(fx_path("update"));
    std::string good = bytes_of(fx_path("good"));
    // The installed copy carries trailing bytes, so a replacement shows in its size.
    std::string installed = update + std::string(100, '\0');
    std::wstring path = dir.file(L"ext_update.dll");
    std::wstring tmp = path + L".tmp";
    std::string p8 = utf8(path), t8 = utf8(tmp);
    // The system texts are looked up at run time, so the expected lines fit any Windows language;
    // 12029 is a WinHTTP error, hence the lookup in its DLL.
    std::string bad_exe = log_error_text(ERROR_BAD_EXE_FORMAT);
    std::string no_connect = log_module_error_text(12029, "winhttp.dll");
    std::string denied = log_error_text(ERROR_ACCESS_DENIED);
    std::string garbage(300, 'x');
    std::string conn = "failed to retrieve extension \"example.invalid/x.dll\": error 12029 (" + no_connect + ")";
    std::string create = "failed to create temporary update file \"" + t8 + "\": error 5 (" + denied + ")";
    std::string load = "failed to load \"" + t8 + "\": error 193 (" + bad_exe + ")";
    enum file_after { unchanged, replaced };
    // The result is 1 in every row with status 200, even if the file is then rejected, and 0
    // otherwise. An empty ch9 means that nothing may be posted: this holds for the successful row
    // and also for the pinned one, although that one logs a warning.
    struct row {
        uint32_t status, error;
        const std::string* body;
        bool tmp_is_folder;
        uint32_t result;
        std::string line, ch9;
        file_after after;
        bool tmp_left;
        bool pinned = false;      // mapped by someone else too: the old file cannot go
    } rows[] = {
        {0, 12029, NULL, false, 0, "warning: " + conn, w + conn, unchanged, false},
        {404, 0, NULL, false, 0, "warning: failed to retrieve extension \"example.invalid/x.dll\": HTTP response 404",
         w + "failed to retrieve extension \"example.invalid/x.dll\": HTTP response 404", unchanged, false},
        {200, 0, &update, false, 1, "extensions: retrieved update for \"" + p8 + "\"", "", replaced, false},
        {200, 0, &good, false, 1, "warning: failed to retrieve \"" + p8 + "\", missing update export",
         w + "failed to retrieve \"" + p8 + "\", missing update export", unchanged, true},
        {200, 0, &installed, true, 1, "warning: " + create, w + create, unchanged, false},
        {200, 0, &garbage, false, 1, "warning: " + load, w + load, unchanged, true},
        {200, 0, &update, false, 1, "warning: failed to replace \"" + p8 + "\": error 5 (" + denied +
         "). manual update required", "", unchanged, false, true},
    };
    message_log* log = test_msglog();
    for (const row& r : rows) {
        // An earlier row may have replaced the file, so each starts from the padded copy. It is
        // written before LoadLibraryW because a mapped DLL cannot be overwritten.
        ASSERT_TRUE(file_write_bytes(path, installed));
        DeleteFileW(tmp.c_str());
        RemoveDirectoryW(tmp.c_str());
        // A folder under the temporary name makes creating the file there fail with error 5,
        // access denied.
        if (r.tmp_is_folder) CreateDirectoryW(tmp.c_str(), NULL);
        HMODULE module = LoadLibraryW(path.c_str());
        ASSERT_TRUE(module);
        // A second load of the same path raises the reference count, so one FreeLibrary leaves the
        // DLL mapped.
        HMODULE pin = r.pinned ? LoadLibraryW(path.c_str()) : NULL;
        fetch_result f = {};
        wchar_t host[] = L"example.invalid/x.dll";
        f.url.lpszHostName = host;
        f.status = r.status;
        f.error = r.error;
        // The callback gets the address of the handle, so the value checked and freed below is
        // whatever it left there.
        f.user = &module;
        if (r.body) {
            f.length = (uint32_t)r.body->size();
            f.body = (uint8_t*)heap_alloc(f.length);
            memcpy(f.body, r.body->data(), f.length);
        }
        ring_cursors before(log);
        log_capture cap;
        EXPECT_EQ(ext_update_done(&f), r.result);
        std::vector<std::string> lines = unstamped_lines(cap.text());
        ASSERT_EQ(lines.size(), 1u) << cap.text();
        EXPECT_EQ(lines[0], r.line);
        EXPECT_EQ(ring_cursors(log).adds_since(before, 9, log), r.ch9.empty() ? 0u : 1u);
        if (!r.ch9.empty()) {
            EXPECT_EQ(std::string(newest_entry(log, 9)->text), r.ch9);
        }
        // A replaced file is exactly 100 bytes shorter than the installed one.
        EXPECT_EQ(bytes_of(path), r.after == replaced ? update : installed);
        if (!r.tmp_is_folder) {
            EXPECT_EQ(file_exists(tmp), r.tmp_left);
        }
        EXPECT_TRUE(module);   // loaded again (or never freed)
        // Both references must be gone before the next row rewrites the file.
        FreeLibrary(module);
        if (pin) FreeLibrary(pin);
        RemoveDirectoryW(tmp.c_str());
        DeleteFileW(tmp.c_str());
    }
}

}  // namespace
