// A short fight inside the stand-in game: the squad and a boss-like foe appear
// through the agent-created site, the squad enters combat through the
// combat-state site, hits arrive through the message dispatch site, and after
// the quiet the module saves the fight. The log it writes is read back by the
// independent reader (tests/fixtures/cblg/cblg_read.py).
#include <gtest/gtest.h>
#include <windows.h>
#include <stdio.h>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"

namespace {

std::wstring wide_of(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The .zcblg files anywhere below a folder.
void find_logs(const std::wstring& folder, std::vector<std::wstring>* found) {
    WIN32_FIND_DATAW f;
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &f);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = f.cFileName;
        if (name == L"." || name == L"..") continue;
        if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) find_logs(folder + L"\\" + name, found);
        else if (name.size() > 6 && name.substr(name.size() - 6) == L".zcblg") found->push_back(folder + L"\\" + name);
    } while (FindNextFileW(h, &f));
    FindClose(h);
}

struct read_log {
    bool done = false;
    uint32_t species = 0;
    std::vector<std::string> agent_names;
    int squad_agents = 0;
    int events = 0;
    std::string text;
};

// Runs the reader on a copy of the file in a folder under /tmp, which the
// Linux reader reaches by its Unix path.
read_log read_with_reader(const std::wstring& file) {
    read_log r;
    std::string unix_dir = "/tmp/zeqfal-fight-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(GetTickCount());
    std::wstring dir = L"Z:" + wide_of(unix_dir);
    std::replace(dir.begin(), dir.end(), L'/', L'\\');
    CreateDirectoryW(dir.c_str(), NULL);
    if (!CopyFileW(file.c_str(), (dir + L"\\input").c_str(), FALSE)) {
        dir_remove(dir);
        return r;
    }
    std::string command = std::string("start.exe /unix ") +
                          (getenv("ZEQFAL_PYTHON") ? getenv("ZEQFAL_PYTHON") : "/usr/bin/python3") +
                          " " ZEQFAL_SOURCE_DIR "/tests/fixtures/cblg/cblg_read.py " + unix_dir + "/input " +
                          unix_dir + "/output";
    std::wstring line = wide_of(command);
    STARTUPINFOW si = {sizeof si};
    PROCESS_INFORMATION pi = {};
    if (CreateProcessW(NULL, line.data(), NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
        WaitForSingleObject(pi.hProcess, 30000);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    const std::wstring output = dir + L"\\output";
    for (int waited = 0; waited < 120000 && GetFileAttributesW(output.c_str()) == INVALID_FILE_ATTRIBUTES; waited += 20)
        Sleep(20);
    Sleep(100);   // the reader writes its answer in one go; let it finish
    r.text = file_read(output);
    std::istringstream lines(r.text);
    std::string l;
    while (std::getline(lines, l)) {
        std::istringstream in(l);
        std::string tag;
        in >> tag;
        if (tag == "done") r.done = true;
        else if (tag == "header") {
            std::string magic, date;
            int revision = 0;
            in >> magic >> date >> revision >> r.species;
        } else if (tag == "agent") {
            unsigned long long id = 0;
            uint32_t code = 0, elite = 0;
            int words[6] = {}, squad = 0, hostile = 0;
            std::string name;
            in >> id >> code >> elite;
            for (int& w : words) in >> w;
            in >> squad >> hostile >> name;
            r.agent_names.push_back(name);
            if (squad > 1 && !hostile) r.squad_agents++;
        } else if (tag == "event") {
            r.events++;
        }
    }
    dir_remove(dir);
    return r;
}

}  // namespace

TEST(FightInGame, TheScriptedFightIsSavedWithItsSquadFoeAndHits) {
    std::wstring game = dir_make_temp(L"zqfgt");
    ASSERT_TRUE(file_copy(path_from_build(ZEQFAL_BIN_DIR "/../game/standin.exe"), game + L"\\standin.exe"));
    ASSERT_TRUE(file_copy(path_from_build(ZEQFAL_MODULE_DIR "/d3d11.dll"), game + L"\\d3d11.dll"));
    child_result run = child_run(L"\"" + game + L"\\standin.exe\" --fight --frames 30", game.c_str(), L"", 120000);
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    std::string log = file_read(game + L"\\addons\\zeqfal\\zeqfal.log");
    EXPECT_NE(log.find("combat started"), std::string::npos) << log;
    EXPECT_EQ(log.find("log not saved"), std::string::npos) << log;

    std::vector<std::wstring> logs;
    find_logs(game + L"\\addons\\zeqfal\\zeqfal.cbtlogs", &logs);
    ASSERT_EQ(logs.size(), 1u) << run.output << log;
    read_log r = read_with_reader(logs[0]);
    EXPECT_TRUE(r.done) << r.text;
    EXPECT_EQ(r.species, 4242u) << r.text;   // the foe became the fight's target
    EXPECT_EQ(r.squad_agents, 4) << r.text;
    for (const char* name : {"Standin Self", "Standin Two", "Standin Three", "Standin Four"})
        EXPECT_NE(r.text.find(name), std::string::npos) << name << "\n" << r.text;
    EXPECT_EQ(r.agent_names.size(), 5u) << r.text;   // the squad and the foe
    EXPECT_GE(r.events, 10) << r.text;
    dir_remove(game);
}
