/*
 * Tests the installer that swaps an updated module into a game's folder: first how it splits its
 * argument string, then whole runs against real child processes. Each Installer test gets its own
 * temporary folder holding a game, an old module and an update, and talks to the game through two
 * environment variables: one names the modules to load, the other a result file where every start
 * leaves a line. Tests start a game, hand its process id and command line to the installer, then
 * check the returned code, the recorded messages, the module's bytes and the number of start
 * lines. That file grows throughout a test, so start counts are absolute.
 */
#include "ext/installer.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <string>
#include <vector>

#include "ext/update.h"
#include "ext_support.h"
#include "fixtures/web/fixture.h"

namespace {

std::wstring built_module() { return path_from_build(ZEQFAL_MODULE_DIR "/d3d11.dll"); }

TEST(InstallerParse, ProcessIdAndParameters)
{
    // Parameters keep their leading space, and the outer closing quote is not part of them. A
    // quoted program ends at its closing quote, an unquoted one at the first space:
    // "9,C:\game\gw.exe -a" gives 9 and " -a". A program with an unclosed quote still yields its
    // process id but no parameters, and empty input yields 0.
    struct row {
        const char* arguments;
        uint32_t pid;
        const wchar_t* parameters;
    } rows[] = {
        {"\"1234,\"C:\\game\\gw.exe\" -maploadinfo -shareArchive\"", 1234, L" -maploadinfo -shareArchive"},
        {"\"77,\"C:\\game\\gw.exe\"\"", 77, L""},
        {"\"77,\"C:\\game\\gw.exe\"", 77, L""},
        {"\"9,C:\\game\\gw.exe -a\"", 9, L" -a"},
        {"\"5,\"C:\\no end quote", 5, L""},
        {"", 0, L""},
    };
    for (const row& r : rows) {
        // Both outputs start with values that no row expects, so an output left unwritten fails
        // the comparison.
        uint32_t pid = 1;
        wchar_t parameters[260] = L"x";
        installer_parse(r.arguments, &pid, parameters, 260);
        EXPECT_EQ(pid, r.pid) << r.arguments;
        EXPECT_STREQ(parameters, r.parameters) << r.arguments;
    }
}

// A game folder with the stand-in game, its module and the update; the game
// runs from it with the modules named by ZEQFAL_GAME_LOAD.
struct Installer : ::testing::Test {
    // Members are initialised in the order they are declared, so root has to stay ahead of the
    // paths built from it, and addons ahead of update.
    std::wstring root = dir_make_temp(L"zqin");
    std::wstring exe = root + L"\\game.exe";
    std::wstring addons = root + L"\\addons\\zeqfal";
    std::wstring target = root + L"\\d3d11.dll";
    std::wstring update = addons + L"\\d3d11.dll_update";
    std::wstring result = root + L"\\result.txt";
    std::string old_module, new_module;
    std::vector<HANDLE> games;
    // Static because the recorder below must convert to a plain function pointer, which rules out
    // capturing the fixture. It therefore outlives a single test, and SetUp has to empty it.
    static std::vector<std::wstring> messages;
    scoped_value<void (*)(const wchar_t*)> box{&installer_message, [](const wchar_t* t) { messages.push_back(t); }};
    scoped_value<uint32_t> pause{&installer_open_wait_ms, 20u};

    void SetUp() override
    {
        messages.clear();
        ext_test_world();
        ASSERT_TRUE(file_copy(path_from_build(ZEQFAL_BIN_DIR "/update_game.exe"), exe));
        // CreateDirectoryW makes one level at a time, so the parent comes first.
        CreateDirectoryW((root + L"\\addons").c_str(), NULL);
        CreateDirectoryW(addons.c_str(), NULL);
        old_module = file_read(built_module());
        // The Windows loader ignores bytes after the end of the image, so this is still a loadable
        // module, yet its content differs from the old one and shows which of the two is in place.
        new_module = old_module + "installer test update";
        ASSERT_TRUE(file_write_bytes(target, old_module));
        ASSERT_TRUE(file_write_bytes(update, new_module));
        // Child processes inherit these variables when they are created, so a change made later
        // does not reach a game that is already running.
        SetEnvironmentVariableW(L"ZEQFAL_GAME_RESULT", result.c_str());
        SetEnvironmentVariableW(L"ZEQFAL_GAME_LOAD", target.c_str());
    }
    void TearDown() override
    {
        for (HANDLE h : games) {
            TerminateProcess(h, 0);
            WaitForSingleObject(h, 10000);
            CloseHandle(h);
        }
        // Restarted games have no handle in the list above; their process ids come from the result
        // file. This has to happen before the folder is removed, both to read that file and
        // because a running program and its loaded modules cannot be deleted.
        end_every_game();
        end_own_rundll32();
        SetEnvironmentVariableW(L"ZEQFAL_GAME_RESULT", NULL);
        SetEnvironmentVariableW(L"ZEQFAL_GAME_LOAD", NULL);
        dir_remove(root);
    }

    // Every game started so far, the restarted ones too.
    void end_every_game() const
    {
        for (uint32_t pid : started_pids()) {
            // SYNCHRONIZE is needed for the wait below. A process that is already gone usually
            // cannot be opened and is passed over.
            HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
            if (!h) continue;
            TerminateProcess(h, 0);
            WaitForSingleObject(h, 10000);
            CloseHandle(h);
        }
    }
    // A rundll32 this process started that is still there (its message box
    // would wait for ever on a display nobody looks at).
    static void end_own_rundll32()
    {
        HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snap == INVALID_HANDLE_VALUE) return;
        PROCESSENTRY32W e = {};
        // Process32FirstW fails unless the size is filled in first.
        e.dwSize = sizeof e;
        for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
            if (e.th32ParentProcessID != GetCurrentProcessId() || _wcsicmp(e.szExeFile, L"rundll32.exe")) continue;
            HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, e.th32ProcessID);
            if (!h) continue;
            TerminateProcess(h, 1);
            WaitForSingleObject(h, 10000);
            CloseHandle(h);
        }
        CloseHandle(snap);
    }
    // "START <pid> <loaded> <command line>" lines of every game start.
    std::vector<std::string> starts() const { return split_lines(file_read(result)); }
    std::vector<uint32_t> started_pids() const
    {
        std::vector<uint32_t> out;
        // The process id follows the six characters of "START ", and strtoul stops at the space
        // after it: "START 4321 1 ..." gives 4321.
        for (const std::string& line : starts()) out.push_back((uint32_t)strtoul(line.c_str() + 6, NULL, 10));
        return out;
    }
    // Polls the result file every 20 ms for about 30 seconds. The count n covers all starts since
    // the test began, not just new ones.
    bool wait_starts(size_t n) const
    {
        for (int waited = 0; waited < 30000; waited += 20) {
            if (starts().size() >= n) return true;
            Sleep(20);
        }
        return false;
    }
    // Starts the game with parameters; its process handle, or NULL.
    HANDLE run_game(const std::wstring& parameters, std::wstring* command_line)
    {
        *command_line = L"\"" + exe + L"\"" + parameters;
        // CreateProcessW may write into the command line buffer, so it gets a copy and the
        // caller's string stays as it was.
        std::wstring writable = *command_line;
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessW(exe.c_str(), writable.data(), NULL, NULL, FALSE, 0, NULL, root.c_str(), &si, &pi))
            return NULL;
        CloseHandle(pi.hThread);
        // Stored before anything further can fail, so TearDown ends the game and closes the
        // handle; callers must not close it.
        games.push_back(pi.hProcess);
        if (!wait_starts(starts().size() + 1)) return NULL;
        return pi.hProcess;
    }
    // Builds the shape installer_parse is tested with, outer quotes around the whole:
    // "1234,"C:\dir\game.exe" -x".
    std::string arguments(HANDLE game, const std::wstring& command_line) const
    {
        return "\"" + std::to_string(GetProcessId(game)) + "," + utf8(command_line) + "\"";
    }
    // A zero timeout only asks for the state: a process handle is signalled once the process has
    // ended.
    bool running(HANDLE game) const { return WaitForSingleObject(game, 0) == WAIT_TIMEOUT; }
};
std::vector<std::wstring> Installer::messages;

// The update replaces the module, the game is ended and started again with the
// parameters it had (none when it had none), and nothing is left beside the
// module.
TEST_F(Installer, ReplacesTheModuleAndRestartsTheGame)
{
    for (const std::wstring& parameters : {std::wstring(L" -maploadinfo \"a b\""), std::wstring()}) {
        SCOPED_TRACE(utf8(parameters));
        // The game restarted in the previous round still has the target loaded, which would block
        // writing the old module back.
        end_every_game();
        ASSERT_TRUE(file_write_bytes(target, old_module));
        // Each round adds two lines, the first start and the restart. Round one begins at 0 and
        // finds the restart at index 1; round two begins at 2 and finds it at index 3.
        size_t before = starts().size();
        std::wstring command_line;
        HANDLE game = run_game(parameters, &command_line);
        ASSERT_TRUE(game);
        EXPECT_EQ(installer_run(arguments(game, command_line).c_str()), (uint32_t)installer_done);
        EXPECT_TRUE(messages.empty()) << utf8(messages.empty() ? L"" : messages[0]);
        EXPECT_EQ(WaitForSingleObject(game, 10000), WAIT_OBJECT_0);
        // 259 is STILL_ACTIVE, so a failed query cannot pass for exit code 0.
        DWORD code = 259;
        GetExitCodeProcess(game, &code);
        EXPECT_EQ(code, 0u);
        EXPECT_EQ(file_read(target), new_module);
        EXPECT_FALSE(file_exists(target + L".new"));
        EXPECT_TRUE(file_exists(update));   // the next download removes it

        ASSERT_TRUE(wait_starts(before + 2));
        std::string restarted = starts()[before + 1];
        // "START <pid> 1 <command line>": the same program with the same parameters.
        size_t third = restarted.find(' ', restarted.find(' ', 6) + 1);
        // In "START 4321 1 ..." the space after the id is at 10, the loaded flag at 11 and the
        // command line begins at 13.
        EXPECT_EQ(restarted.substr(restarted.find(' ', 6) + 1, 1), "1") << restarted;
        std::string line = restarted.substr(third + 1);
        std::string expected_parameters = utf8(parameters);
        EXPECT_EQ(line.substr(line.size() - expected_parameters.size()), expected_parameters) << line;
        EXPECT_NE(line.find("game.exe"), std::string::npos) << line;
        // The suffix comparison above holds for any line when no parameters are expected, so this
        // case needs a check of its own. The 8 is the length of "game.exe".
        if (parameters.empty()) {
            // Nothing after the program's name (and its closing quote).
            std::string rest = line.substr(line.find("game.exe") + 8);
            EXPECT_TRUE(rest.empty() || rest == "\"") << line;
        }
    }
}

// The whole road as the notice starts it: the system's rundll32 runs the
// update file's own entry, which replaces the module and restarts the game.
TEST_F(Installer, RunsFromTheUpdateFileThroughRundll32)
{
    std::wstring command_line;
    HANDLE game = run_game(L" -fromrundll", &command_line);
    ASSERT_TRUE(game);
    std::wstring args = std::to_wstring(GetProcessId(game)) + L"," + command_line;
    HANDLE installer = update_launch_installer_process(update.c_str(), args.c_str());
    ASSERT_TRUE(installer);
    // The message recorder replaces a pointer in this process only. A failure inside rundll32
    // would show a real message box and wait, hence the time limit here and the clean-up in
    // TearDown.
    EXPECT_EQ(WaitForSingleObject(installer, 60000), WAIT_OBJECT_0);
    CloseHandle(installer);
    EXPECT_EQ(WaitForSingleObject(game, 30000), WAIT_OBJECT_0);
    ASSERT_TRUE(wait_starts(2));
    EXPECT_NE(starts()[1].find(" -fromrundll"), std::string::npos) << starts()[1];
    EXPECT_EQ(file_read(target), new_module);
}

// Refusals before the game is ended keep it running and the module as it was.
TEST_F(Installer, RefusalsBeforeTheEndKeepTheGameAndTheModule)
{
    std::wstring other = root + L"\\second.dll";
    ASSERT_TRUE(file_write_bytes(other, old_module));
    struct row {
        const char* name;
        const wchar_t* load;      // ZEQFAL_GAME_LOAD; NULL: the target
        const char* update;       // update file content; NULL: none, "": the new module
        uint32_t expected;
        const wchar_t* message;   // start of the message
    } rows[] = {
        {"two modules", NULL, "", installer_multiple, L"multiple zeqfal modules detected, update aborted"},
        {"no update file", NULL, NULL, installer_no_update, L"failed to find zeqfal dll_update file, update aborted"},
        {"update not a module", NULL, "MZ but nothing else", installer_bad_update,
         L"invalid zeqfal update file, update aborted"},
        {"no zeqfal module", L"kernel32.dll", "", installer_not_found,
         L"failed to find zeqfal in process module list: error 126 ("},
    };
    // The update file and the variable are prepared before the game starts, because it inherits
    // its module list at creation.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        messages.clear();
        std::wstring load = r.load ? r.load : target;
        if (r.expected == installer_multiple) load = target + L";" + other;
        SetEnvironmentVariableW(L"ZEQFAL_GAME_LOAD", load.c_str());
        DeleteFileW(update.c_str());
        if (r.update) {
            ASSERT_TRUE(file_write_bytes(update, r.update[0] ? std::string(r.update) : new_module));
        }
        std::wstring command_line;
        HANDLE game = run_game(L" -x", &command_line);
        ASSERT_TRUE(game);
        EXPECT_EQ(installer_run(arguments(game, command_line).c_str()), r.expected);
        ASSERT_EQ(messages.size(), 1u);
        // rfind with position 0 tests only the start of the message, leaving the rest of the text
        // open.
        EXPECT_EQ(messages[0].rfind(r.message, 0), 0u) << utf8(messages[0]);
        EXPECT_TRUE(running(game));
        EXPECT_EQ(file_read(target), old_module);
        TerminateProcess(game, 0);
        WaitForSingleObject(game, 10000);
    }
    messages.clear();
    // Process id 0 can never be opened, so this fails before any game is involved.
    EXPECT_EQ(installer_run("\"0,\"x.exe\"\""), (uint32_t)installer_no_process);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind(L"failed to open parent process: error ", 0), 0u) << utf8(messages[0]);
}

// After the game ended: a module that stays in use, or whose replacement
// cannot be staged beside it (a folder holds the name), stays as it was, and
// the game is not started again.
TEST_F(Installer, FailuresAfterTheEndKeepTheOldModule)
{
    for (bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "locked" : "staging blocked");
        messages.clear();
        size_t before = starts().size();
        std::wstring command_line;
        HANDLE game = run_game(L"", &command_line);
        ASSERT_TRUE(game);
        HANDLE holder = INVALID_HANDLE_VALUE;
        if (locked) {
            // Sharing for reading only makes a later open for writing fail with error 32, a
            // sharing violation.
            holder = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
            ASSERT_NE(holder, INVALID_HANDLE_VALUE);
        } else {
            ASSERT_TRUE(CreateDirectoryW((target + L".new").c_str(), NULL));
        }
        uint32_t got = installer_run(arguments(game, command_line).c_str());
        // Closed before the assertions, since a failing ASSERT leaves the test at once and the
        // open handle would keep the folder from being removed.
        if (holder != INVALID_HANDLE_VALUE) CloseHandle(holder);
        EXPECT_EQ(got, locked ? (uint32_t)installer_locked : (uint32_t)installer_copy_failed);
        ASSERT_EQ(messages.size(), 1u);
        std::wstring head = locked ? L"failed to open target zeqfal dll: error 32 (" : L"failed to copy zeqfal update: error ";
        EXPECT_EQ(messages[0].rfind(head, 0), 0u) << utf8(messages[0]);
        EXPECT_NE(messages[0].find(target), std::wstring::npos);
        EXPECT_EQ(WaitForSingleObject(game, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(file_read(target), old_module);
        if (locked) {
            // Checked only in the locked round; in the other one the test's own folder holds this
            // name.
            EXPECT_FALSE(file_exists(target + L".new"));
        }
        RemoveDirectoryW((target + L".new").c_str());
        // A restart that must not happen cannot be waited for, so an unwanted one gets a moment to
        // write its line. Only the start made by run_game may have been added.
        Sleep(200);
        EXPECT_EQ(starts().size(), before + 1);
    }
}

}  // namespace
