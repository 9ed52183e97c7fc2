// Every hook site of the pattern table is reached by the game as it plays:
// the stand-in's tour does each thing the game tells the module once, and
// each crash path runs in a process of its own. The module counts each
// entry's detour calls; the stand-in prints the counts at the end.
#include <gtest/gtest.h>
#include <windows.h>
#include <stdlib.h>
#include <map>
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
    bool last_crash = false;   // the module copied its log to the last-crash file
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
    t.last_crash = file_exists(game + L"\\addons\\zeqfal\\zeqfal_lastcrash.log");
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
    // The game's data functions answered the module: names through the text
    // and decode functions, the build, the thread set-up, the skill data.
    size_t calls = tour.run.output.find("game calls ");
    ASSERT_NE(calls, std::string::npos) << tour.run.output;
    std::istringstream call_line(tour.run.output.substr(calls + 11, tour.run.output.find('\n', calls) - calls - 11));
    std::map<std::string, long> counts;
    std::string fn;
    long n;
    while (call_line >> fn >> n) counts[fn] = n;
    for (const char* f : {"thread-init", "text", "text-arg", "decode", "build", "skill-data"})
        EXPECT_GT(counts[f], 0) << f << "\n" << tour.run.output;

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

// The start-up settings and game events the module's edge cases need, each in
// a stand-in process of its own, checked from what the module logged, wrote
// into the game's objects or keeps in its state.
TEST(StandinScenarios, SettingsAndGameEventsReachTheModule) {
    struct scenario {
        const wchar_t* arguments;
        uint32_t exit_code;
        std::vector<const char*> output;   // lines the stand-in prints (from the module's state)
        const char* log_line;              // nullptr: none asked for
    };
    const scenario scenarios[] = {
        // No setting: the combat text is shown.
        {L"", 0, {"combat text word 0", "module content_mismatch 0 events_suppressed 0"}, nullptr},
        {L"--ini session.no_obl_combattext=1", 0, {"combat text word 65535"}, nullptr},
        {L"--ini session.no_obl_alltext=1", 0, {"combat text word 65535"}, nullptr},
        // The content check fails: the module says so and keeps its events to itself.
        {L"--content-check 3", 0, {"module content_mismatch 1 events_suppressed 1"}, "error: content mismatch"},
        // The game's crash handling goes on for the build the setting names.
        {L"--build 104000 --ini session.ueh_filter=104000 --crash assertion", 77,
         {"crash 1: the game's own crash handling goes on"},
         "error: intercepted gw2 assertion fail"},
        // Any other build: the module ends the game after its notice (closed by the
        // stand-in, or by another test's watcher: the text is not asked for).
        {L"--build 104000 --crash assertion --dismiss", 1, {}, "error: intercepted gw2 assertion fail"},
        // A ResizeBuffers request, and a second swap chain beside the game's.
        {L"--resize", 0, {"resize 0x00000000", "after resize the overlay draws on"}, nullptr},
        {L"--second-chain", 0, {"second chain 0x00000000 table shared", "second chain presents 0x00000000"},
         nullptr},
    };
    for (const scenario& s : scenarios) {
        std::string name(s.arguments, s.arguments + wcslen(s.arguments));
        tour_run t = run_tour(s.arguments);
        ASSERT_TRUE(t.run.started) << name;
        EXPECT_FALSE(t.run.timed_out) << name;
        EXPECT_EQ(t.run.exit_code, s.exit_code) << name << "\n" << t.run.output;
        for (const char* line : s.output) EXPECT_NE(t.run.output.find(line), std::string::npos) << name << ": " << line << "\n" << t.run.output;
        EXPECT_EQ(t.last_crash, s.exit_code == 1) << name;
        if (s.log_line) EXPECT_NE(t.log.find(s.log_line), std::string::npos) << name << ": " << s.log_line << "\n" << t.log;
    }
}

// slowva: while the game window is minimised, the module holds each game frame
// to about 66 ms; without the setting the frames come as fast as the game runs them.
TEST(StandinScenarios, SlowvaPacesTheGameWhileItsWindowIsMinimised) {
    auto gap_of = [](const tour_run& t) {
        size_t at = t.run.output.find("game frames ");
        return at == std::string::npos ? -1 : atoi(t.run.output.c_str() + at + 12);
    };
    tour_run paced = run_tour(L"--minimise --ini session.slowva=1");
    EXPECT_EQ(paced.run.exit_code, 0u) << paced.run.output;
    EXPECT_NE(paced.run.output.find("slowva 1"), std::string::npos) << paced.run.output;
    EXPECT_GE(gap_of(paced), 60) << paced.run.output;
    tour_run free = run_tour(L"--minimise");
    EXPECT_EQ(free.run.exit_code, 0u) << free.run.output;
    int gap = gap_of(free);
    EXPECT_GE(gap, 0) << free.run.output;
    EXPECT_LT(gap, 55) << free.run.output;   // the game sleeps 16 ms a frame
}
