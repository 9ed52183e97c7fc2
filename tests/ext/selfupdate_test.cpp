#include "ext/update.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/heap.h"
#include "base/sys.h"
#include "combat/agent.h"
#include "base/web.h"
#include "ext_support.h"
#include "fixtures/web/fixture.h"
#include "host/proxy.h"
#include "ui/panel.h"

namespace {

const std::string w = "<c=#FFFF60>warning</c>: ";
const char* const future_day = "20991231";
const char* const past_day = "20000101";

std::wstring built_module() { return path_from_build(ZEQFAL_MODULE_DIR "/d3d11.dll"); }

std::string md5_of(const std::wstring& path)
{
    char* digest = NULL;
    std::string out;
    if (md5_file_hex(path.c_str(), &digest, CALG_MD5)) out = digest;
    heap_free(digest);
    return out;
}

std::vector<std::string> log_lines(const std::string& text)
{
    std::vector<std::string> out;
    for (const std::string& line : split_lines(text)) out.push_back(line.size() > 25 ? line.substr(25) : line);
    return out;
}

bool starts_with(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// A module with a test's own digest: the built one with bytes after its image.
std::string fresh_module_bytes(const char* tag)
{
    return file_read(built_module()) + std::string("zeqfal update test ") + tag;
}

struct SelfUpdate : ::testing::Test {
    scratch_dir addon{L"zqsu-addon"};
    scratch_dir game{L"zqsu-game"};
    std::wstring module_path = game.file(L"d3d11.dll");
    std::wstring base;
    std::vector<std::wstring> cases;
    wchar_t* addon_field = (wchar_t*)addon.path.c_str();
    scoped_value<wchar_t*> s_addon{&g_main.addon_dir, addon_field};
    scoped_value<wchar_t*> s_module{&g_main.module_path, (wchar_t*)module_path.c_str()};
    scoped_value<wchar_t*> s_ini{&g_main.ini_path, (wchar_t*)NULL};
    scoped_value<uint32_t> s_suppressed{&g_main.events_suppressed, 0u};
    scoped_value<uint32_t> s_entry{&entry_kind_d3d11, 11u};
    scoped_value<uint32_t> s_recheck{&update_recheck_ms, 50u};
    scoped_value<uint32_t> s_wait{&update_installer_wait_ms, 0u};

    void SetUp() override
    {
        ext_test_world();
        if (!panel_registry_get()->records) panel_registry_init(panel_registry_get());
        ASSERT_TRUE(file_copy(built_module(), module_path));
    }
    void TearDown() override
    {
        update_base_url = NULL;
        // Later tests must not find this test's notice.
        while (panel_record* r = panel_find(panel_registry_get(), "vercheck")) r->name[0] = 0;
        for (const std::wstring& c : cases) scratch_dir::remove_files(c);
    }

    // A server folder for this case, and update_base_url pointing at it with the day's date.
    std::wstring serve(web_server& server, const char* name, const char* day)
    {
        std::wstring folder = server.file(widen(name).c_str());
        CreateDirectoryW(folder.c_str(), NULL);
        cases.push_back(folder);
        base = server.url((std::string("/dated/") + day + "/" + name).c_str());
        update_base_url = base.c_str();
        return folder;
    }
    // The case's answer and module file.
    void put(const std::wstring& folder, const std::string& md5sum, const std::string* module)
    {
        ASSERT_TRUE(file_write_bytes(folder + L"\\d3d11.dll.md5sum", md5sum));
        if (module) {
            ASSERT_TRUE(file_write_bytes(folder + L"\\d3d11.dll", *module));
        }
    }
    std::wstring update_path() const { return addon.file(L"d3d11.dll_update"); }
    panel_record* notice() { return panel_find(panel_registry_get(), "vercheck"); }
};

// ---- version check ----

// The notice appears only for a differing digest on a server copy that is
// not older; the same digest, an older copy, or an answer that is no digest
// never offers anything.
TEST_F(SelfUpdate, CheckOffersOnlyADifferentCopyThatIsNotOlder)
{
    WEB_SERVER_OR_FAIL(server);
    std::string local = md5_of(module_path);
    ASSERT_EQ(local.size(), 32u);
    struct row {
        const char* name;
        const char* day;
        std::string answer;
        bool offered;
        const char* warning;   // expected log line start, or NULL for none
    } rows[] = {
        {"same", future_day, local + "  d3d11.dll\n", false, NULL},
        {"older", past_day, std::string(32, 'a'), false, NULL},
        {"garbled", future_day, "<html>not here</html>", false,
         "warning: failed to get remote version info: invalid data or response"},
        {"newer", future_day, std::string(32, 'A') + "\n", true, NULL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        put(serve(server, r.name, r.day), r.answer, NULL);
        log_capture cap;
        update_check_thread(NULL);
        std::vector<std::string> lines = log_lines(cap.text());
        if (r.warning) {
            ASSERT_EQ(lines.size(), 1u) << cap.text();
            EXPECT_EQ(lines[0], r.warning);
        } else {
            EXPECT_TRUE(lines.empty()) << cap.text();
        }
        panel_record* n = notice();
        EXPECT_EQ(n != NULL, r.offered);
        if (!r.warning) {
            EXPECT_EQ(std::string(g_main.update_local_md5), local);
            EXPECT_EQ(g_main.update_local_date, sys_file_version_number(module_path.c_str()) % 100000000u);
            EXPECT_EQ(g_main.update_remote_date, strtoul(r.day, NULL, 10));
        }
        if (r.offered) {
            ASSERT_TRUE(n);
            EXPECT_EQ(std::string(g_main.update_remote_md5), std::string(32, 'a'));   // lower case
            EXPECT_EQ(n->draw, update_notice_draw);
            EXPECT_EQ(n->visible, 1u);
            EXPECT_EQ(n->always_draw, 1u);
            EXPECT_EQ(n->not_saved, 1u);
            ASSERT_TRUE(update_notice_state_of(n));
            // A second offer does not make a second notice.
            update_check_thread(NULL);
            n->name[0] = 0;
            EXPECT_EQ(notice(), nullptr);
        }
    }
}

// Failed checks say why and offer nothing.
TEST_F(SelfUpdate, CheckFailuresAreLogged)
{
    WEB_SERVER_OR_FAIL(server);
    serve(server, "noanswer", future_day);   // no md5sum file: 404
    {
        log_capture cap;
        update_check_thread(NULL);
        EXPECT_EQ(log_lines(cap.text()), std::vector<std::string>{
                                             "warning: failed to get remote version info. http response: 404"});
    }
    std::wstring closed = L"http://127.0.0.1:" + std::to_wstring(server.closed_port());
    update_base_url = closed.c_str();
    {
        log_capture cap;
        update_check_thread(NULL);
        std::vector<std::string> lines = log_lines(cap.text());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(starts_with(lines[0], "warning: failed to get remote version info: error 12029 (")) << lines[0];
    }
    EXPECT_EQ(notice(), nullptr);
}

// While events are suppressed a check without an offer runs again after the
// pause, until the flag clears.
TEST_F(SelfUpdate, CheckRepeatsWhileEventsAreSuppressed)
{
    WEB_SERVER_OR_FAIL(server);
    put(serve(server, "repeat", future_day), md5_of(module_path), NULL);
    g_main.events_suppressed = 1;
    update_check_thread(NULL);
    std::string count;
    for (int waited = 0; waited < 30000; waited += 20) {
        count = server.get_text("/count/repeat_d3d11.dll.md5sum");
        if (strtoul(count.c_str(), NULL, 10) >= 3) break;
        Sleep(20);
    }
    EXPECT_GE(strtoul(count.c_str(), NULL, 10), 3u);
    g_main.events_suppressed = 0;
    // The last re-armed check sees the flag cleared and stops: the count
    // settles, and stays where it settled for many more pauses.
    std::string last;
    bool settled = false;
    for (int waited = 0; waited < 30000 && !settled; waited += 500) {
        Sleep(500);
        std::string now = server.get_text("/count/repeat_d3d11.dll.md5sum");
        settled = now == last;
        last = now;
    }
    EXPECT_TRUE(settled) << last;
    Sleep(40 * update_recheck_ms);
    EXPECT_EQ(server.get_text("/count/repeat_d3d11.dll.md5sum"), last);
    EXPECT_EQ(notice(), nullptr);
}

// The host setting: scheme-less hosts and https prefixes pass (https is what
// goes out), any other scheme is refused; the placeholder host, which can never
// resolve, is not asked at all.
TEST_F(SelfUpdate, HostSettingOnlyYieldsHttps)
{
    std::wstring ini = game.file(L"zeqfal.ini");
    g_main.ini_path = (wchar_t*)ini.c_str();
    struct row {
        const wchar_t* value;   // NULL: key missing
        const wchar_t* url;     // NULL: refused
    } rows[] = {
        {NULL, NULL},
        {L"update.zeqfal.invalid", NULL},
        {L"example.test:8443/", L"example.test:8443/zeqfal/x64/d3d11.dll"},
        {L"HTTPS://example.test", L"HTTPS://example.test/zeqfal/x64/d3d11.dll"},
        {L"http://example.test", NULL},
        {L"file://c:/x", NULL},
    };
    for (const row& r : rows) {
        WritePrivateProfileStringW(L"session", L"update_host", r.value, ini.c_str());
        wchar_t url[update_url_chars];
        log_capture cap;
        EXPECT_EQ(update_url(url, UPDATE_MODULE_PATH), r.url != NULL) << (r.value ? utf8(r.value) : "");
        if (r.url) {
            EXPECT_EQ(std::wstring(url), r.url);
        }
        bool placeholder = !r.value || wcscmp(r.value, L"update.zeqfal.invalid") == 0;
        EXPECT_EQ(cap.text().find("refused, only https is used") != std::string::npos, !r.url && !placeholder);
    }
}

// ---- download ----

// Every refusal leaves no update file (and no partial one) behind and keeps the
// notice unverified; only a complete module with the announced digest and the
// installer entry becomes the update file.
TEST_F(SelfUpdate, DownloadKeepsOnlyAVerifiedModule)
{
    WEB_SERVER_OR_FAIL(server);
    std::string fresh = fresh_module_bytes("download");
    std::string text_file = "just text, no module";
    std::wstring fresh_path = game.file(L"fresh.bin");
    ASSERT_TRUE(file_write_bytes(fresh_path, fresh));
    std::wstring text_path = game.file(L"text.bin");
    ASSERT_TRUE(file_write_bytes(text_path, text_file));
    std::string fresh_md5 = md5_of(fresh_path);
    std::string text_md5 = md5_of(text_path);
    std::string bad_md5(32, '0');

    struct row {
        const char* name;
        std::string answer;
        const std::string* module;   // NULL: the server has none (404)
        bool cut;
        std::string warning;         // "" for the happy path
    } rows[] = {
        {"baddigest", bad_md5, &fresh, false, "failed to verify zeqfal update, hash mismatch: " + fresh_md5},
        {"truncated", fresh_md5, &fresh, true, "failed to get zeqfal update from server: error "},
        {"missing", fresh_md5, NULL, false, "failed to get zeqfal update from server: HTTP response 404"},
        {"notmodule", text_md5, &text_file, false,
         "failed to verify zeqfal update, not a zeqfal module (not a complete PE file): " + text_md5},
        {"good", fresh_md5, &fresh, false, ""},
    };
    message_log* ml = test_msglog();
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::wstring folder = serve(server, r.name, future_day);
        put(folder, r.answer, r.module);
        if (r.cut) {
            ASSERT_TRUE(file_write_bytes(folder + L"\\d3d11.dll.cut", "x"));
        }
        // A stale update of an earlier session goes once a body arrived.
        ASSERT_TRUE(file_write_bytes(addon.file(L"old.dll_update"), "stale"));
        update_check_thread(NULL);
        panel_record* n = notice();
        ASSERT_TRUE(n);
        update_notice_state* state = update_notice_state_of(n);

        ring_cursors before(ml);
        log_capture cap;
        update_download_thread(NULL);
        std::vector<std::string> lines = log_lines(cap.text());
        ASSERT_EQ(lines.size(), 1u) << cap.text();
        EXPECT_FALSE(file_exists(update_path() + L".download"));
        if (r.warning.empty()) {
            EXPECT_EQ(lines[0], "info: downloaded zeqfal update: " + fresh_md5);
            EXPECT_EQ(state->verified, 1u);
            EXPECT_EQ(file_read(update_path()), fresh);
            EXPECT_FALSE(file_exists(addon.file(L"old.dll_update")));
            EXPECT_EQ(ring_cursors(ml).adds_since(before, msglog_channel_errors, ml), 0u);
        } else {
            EXPECT_TRUE(starts_with(lines[0], "warning: " + r.warning)) << lines[0];
            EXPECT_EQ(state->verified, 0u);
            EXPECT_FALSE(file_exists(update_path()));
            EXPECT_EQ(ring_cursors(ml).adds_since(before, msglog_channel_errors, ml), 1u);
            // Before a body arrives nothing is deleted.
            EXPECT_EQ(file_exists(addon.file(L"old.dll_update")), r.module == NULL || r.cut);
        }
        n->name[0] = 0;
        DeleteFileW(addon.file(L"old.dll_update").c_str());
        DeleteFileW(update_path().c_str());
    }

    // An update path too long to make is named in full and posted like every
    // other failure.
    std::wstring deep = addon.path + L"\\" + std::wstring(300, L'd');
    scoped_value<wchar_t*> far_dir(&g_main.addon_dir, (wchar_t*)deep.c_str());
    fetch_result f = {};
    f.status = 200;
    ring_cursors before(ml);
    log_capture cap;
    update_on_download(&g_main, &f);
    std::string text = "failed to create temporary update file \"" + utf8(deep) + "\\d3d11.dll_update\": error 161 (" +
                       log_error_text(ERROR_BAD_PATHNAME) + ")";
    EXPECT_EQ(log_lines(cap.text()), std::vector<std::string>{"warning: " + text});
    EXPECT_EQ(ring_cursors(ml).adds_since(before, msglog_channel_errors, ml), 1u);
    // The message log keeps the start of a text this long.
    std::string posted = newest_entry(ml, msglog_channel_errors)->text;
    EXPECT_GE(posted.size(), 300u);
    EXPECT_EQ(posted, ("<c=#FFFF60>warning</c>: " + text).substr(0, posted.size()));
}

// ---- notice ----

// The first draw starts the download (not for a DXGI start); the button waits
// for the verified download and for the end of combat; pressing it re-checks
// the file and hands "<pid>,<command line>" to the installer.
TEST_F(SelfUpdate, NoticeDownloadsOnFirstDrawAndButtonLaunchesTheInstaller)
{
    WEB_SERVER_OR_FAIL(server);
    std::string fresh = fresh_module_bytes("notice");
    std::wstring fresh_path = game.file(L"fresh.bin");
    ASSERT_TRUE(file_write_bytes(fresh_path, fresh));
    put(serve(server, "notice", future_day), md5_of(fresh_path), &fresh);
    update_check_thread(NULL);
    panel_record* n = notice();
    ASSERT_TRUE(n);
    update_notice_state* state = update_notice_state_of(n);

    entry_kind_d3d11 = 0;   // a DXGI start shows the notice only
    update_notice_draw(n, 1, 0);
    EXPECT_STREQ(n->title, "zeqfal###vercheck");
    EXPECT_EQ(state->started, 0u);
    EXPECT_FALSE(update_notice_button_enabled(n));

    entry_kind_d3d11 = 11;
    update_notice_draw(n, 1, 0);
    EXPECT_EQ(state->started, 1u);
    for (int waited = 0; waited < 60000 && !state->verified; waited += 20) Sleep(20);
    ASSERT_EQ(state->verified, 1u);
    update_notice_draw(n, 1, 0);   // starts nothing more
    EXPECT_EQ(server.get_text("/count/notice_d3d11.dll"), "1");

    static std::vector<std::pair<std::wstring, std::wstring>> launched;
    launched.clear();
    scoped_value<HANDLE (*)(const wchar_t*, const wchar_t*)> launch(
        &update_launch_installer, [](const wchar_t* path, const wchar_t* args) -> HANDLE {
            launched.push_back({path, args});
            return NULL;
        });

    agent_record* self = combat_self_agent(&g_combat);
    {
        scoped_value<uint8_t> fighting(&self->in_combat, 1);
        EXPECT_FALSE(update_notice_button_enabled(n));
        update_notice_press(n);
        EXPECT_TRUE(launched.empty());
    }
    ASSERT_TRUE(update_notice_button_enabled(n));
    update_notice_press(n);
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].first, update_path());
    std::wstring args = std::to_wstring(GetCurrentProcessId()) + L"," + GetCommandLineW();
    EXPECT_EQ(launched[0].second, args.substr(0, update_arguments_chars - 1));
    EXPECT_EQ(state->error, nullptr);

    // The render thread waits for the installer's process, not for the whole
    // pause: an installer that stops early gives the frames back.
    {
        scoped_value<uint32_t> wait(&update_installer_wait_ms, 60000u);
        scoped_value<HANDLE (*)(const wchar_t*, const wchar_t*)> quick(
            &update_launch_installer, [](const wchar_t*, const wchar_t*) -> HANDLE {
                wchar_t command[] = L"cmd.exe /c exit 0";
                STARTUPINFOW si = {sizeof si};
                PROCESS_INFORMATION pi = {};
                if (!CreateProcessW(NULL, command, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) return NULL;
                CloseHandle(pi.hThread);
                return pi.hProcess;
            });
        ULONGLONG start = GetTickCount64();
        update_notice_press(n);
        EXPECT_LT(GetTickCount64() - start, 30000u);
        EXPECT_EQ(state->error, nullptr);
    }

    // A file changed after its check is not launched.
    ASSERT_TRUE(file_write_bytes(update_path(), fresh + "tampered"));
    message_log* ml = test_msglog();
    ring_cursors before(ml);
    update_notice_press(n);
    EXPECT_EQ(launched.size(), 1u);
    ASSERT_TRUE(state->error);
    EXPECT_STREQ(state->error, "failed to verify update, hash mismatch");
    EXPECT_EQ(ring_cursors(ml).adds_since(before, msglog_channel_errors, ml), 1u);
    DeleteFileW(update_path().c_str());
}

}  // namespace
