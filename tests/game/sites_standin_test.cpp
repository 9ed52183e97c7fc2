// Every hook site of the pattern table is reached by the game as it plays:
// the stand-in's tour does each thing the game tells the module once, and
// each crash path runs in a process of its own. The module counts each
// entry's detour calls; the stand-in prints the counts at the end.
#include <gtest/gtest.h>
#include <windows.h>
#include <sstream>
#include <string>
#include <vector>

#include "support/child.h"

namespace {

constexpr int hook_entries = 38;

struct tour_run {
    child_result run;
    std::vector<long> hits;   // empty when the line is missing
    std::string log;
};

tour_run run_tour(const std::wstring& arguments) {
    tour_run t;
    std::wstring game = dir_make_temp(L"zqsit");
    if (!file_copy(path_from_build(ZEQFAL_BIN_DIR "/../game/standin.exe"), game + L"\\standin.exe") ||
        !file_copy(path_from_build(ZEQFAL_MODULE_DIR "/d3d11.dll"), game + L"\\d3d11.dll"))
        return t;
    t.run = child_run(L"\"" + game + L"\\standin.exe\" --tour " + arguments, game.c_str(), L"", 120000);
    size_t at = t.run.output.find("hook hits ");
    if (at != std::string::npos) {
        std::istringstream in(t.run.output.substr(at + 10, t.run.output.find('\n', at) - at - 10));
        long v;
        while (in >> v) t.hits.push_back(v);
    }
    t.log = file_read(game + L"\\addons\\zeqfal\\zeqfal.log");
    dir_remove(game);
    return t;
}

}  // namespace

TEST(SitesInGame, EveryHookSiteRunsInTheTourOrOnACrashPath) {
    struct crash_case {
        const wchar_t* kind;
        int site;                 // the crash path's own site; the report generator's is 33
        const char* log_line;     // what the module logs for it
    };
    const crash_case crashes[] = {
        {L"assertion", 34, "error: intercepted gw2 assertion fail \"standin assertion\", file \"standin/game.cpp\", line 77"},
        {L"fatal", 36, "error: intercepted gw2 shutdown \"standin fatal shutdown\", file \"standin/game.cpp\""},
        {L"exception", 35, "error: intercepted unhandled hardware exception at"},
        {L"report", 33, "error: client crash report generator called, crash reason unknown"},
    };
    std::vector<long> total(hook_entries, 0);

    tour_run tour = run_tour(L"");
    ASSERT_TRUE(tour.run.started);
    EXPECT_FALSE(tour.run.timed_out);
    EXPECT_EQ(tour.run.exit_code, 0u) << tour.run.output;
    ASSERT_EQ(tour.hits.size(), (size_t)hook_entries) << tour.run.output;
    for (int k = 33; k <= 36; k++) EXPECT_EQ(tour.hits[k], 0) << "crash site " << k << " ran without a crash";
    EXPECT_EQ(tour.hits[37], 1) << "the game leaves once";
    EXPECT_NE(tour.log.find("info: game exit"), std::string::npos) << tour.log;
    for (int k = 0; k < hook_entries; k++) total[k] += tour.hits[k];

    for (const crash_case& c : crashes) {
        // The build is the one whose crash handling the module leaves to the
        // game (the default ueh_filter): the stand-in's handling ends with 77.
        tour_run crash = run_tour(std::wstring(L"--crash ") + c.kind);
        ASSERT_TRUE(crash.run.started) << c.site;
        EXPECT_FALSE(crash.run.timed_out) << c.site;
        EXPECT_EQ(crash.run.exit_code, 77u) << crash.run.output;
        ASSERT_EQ(crash.hits.size(), (size_t)hook_entries) << crash.run.output;
        EXPECT_EQ(crash.hits[c.site], 1) << c.site;
        EXPECT_EQ(crash.hits[33], 1) << c.site;
        EXPECT_NE(crash.log.find(c.log_line), std::string::npos) << c.log_line << "\n" << crash.log;
        for (int k = 0; k < hook_entries; k++) total[k] += crash.hits[k];
    }
    for (int k = 0; k < hook_entries; k++) EXPECT_GT(total[k], 0) << "hook entry " << k << " never ran";
}
