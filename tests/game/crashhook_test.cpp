#include "game/crashhook.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/child.h"

namespace {

struct crash_run {
    child_result child;
    std::multimap<std::string, std::string> results;
    std::string log;
    bool last_crash = false;
    std::string last_crash_text;

    bool has(const std::string& key) const { return results.count(key) != 0; }
    std::string get(const std::string& key) const
    {
        auto it = results.find(key);
        return it == results.end() ? "" : it->second;
    }
    std::vector<std::string> all(const std::string& key) const
    {
        std::vector<std::string> out;
        for (auto [it, end] = results.equal_range(key); it != end; ++it) out.push_back(it->second);
        return out;
    }
};

crash_run run_child(const wchar_t* mode, const wchar_t* budget = L"0")
{
    crash_run r;
    std::wstring dir = dir_make_temp(L"zqch");
    std::wstring exe = path_from_build(ZEQFAL_BIN_DIR "/crashhook_child.exe");
    r.child = child_run(L"\"" + exe + L"\" " + mode + L" \"" + dir + L"\" " + budget, NULL, L"", 120000);
    std::string text = file_read(dir + L"\\result.txt");
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t eq = line.find('=');
        if (eq != std::string::npos) r.results.emplace(line.substr(0, eq), line.substr(eq + 1));
        start = end + 1;
    }
    r.log = file_read(dir + L"\\zeqfal.log");
    r.last_crash = file_exists(dir + L"\\zeqfal_lastcrash.log");
    if (r.last_crash) r.last_crash_text = file_read(dir + L"\\zeqfal_lastcrash.log");
    dir_remove(dir);
    return r;
}

// Every case runs once, all at the same time: a report's stack trace starts
// the symbol handler, which takes many seconds under Wine.
const crash_run& run_case(const std::wstring& mode, const std::wstring& budget = L"0")
{
    static std::map<std::wstring, std::shared_future<crash_run>> runs;
    if (runs.empty()) {
        const std::pair<const wchar_t*, const wchar_t*> cases[] = {
            {L"fault", L"0"}, {L"jump", L"0"}, {L"handover", L"0"}, {L"paths", L"0"}, {L"paths", L"250"}, {L"unknown", L"0"},
        };
        for (auto [m, b] : cases)
            runs[std::wstring(m) + L" " + b] = std::async(std::launch::async, [m, b] { return run_child(m, b); }).share();
    }
    return runs.at(mode + L" " + budget).get();
}

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// Section titles in the order the report writes them.
const char* const sections[] = {
    "\t---- system -------\n",
    "\t---- module range ----------- file ------------------------------------------------\n",
    "\t---- thread start --- RIP ---------- file short -------------\n",
    "\t---- registers --------------------------------\n",
    "\t---- code ----- 0 ------ 4 ------ 8 ------ C ------\n",
    "\t---- stack ---- 0 ------ 4 ------ 8 ------ C ------\n",
    "\t---- trace ---- frame -------- RVA ------ file short ---\n",
};

void expect_report(const std::string& log)
{
    size_t at = 0;
    for (const char* title : sections) {
        size_t found = log.find(title, at);
        EXPECT_NE(found, std::string::npos) << "missing or out of order: " << title << log;
        if (found != std::string::npos) at = found;
    }
    EXPECT_TRUE(contains(log, "\tram: ")) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("\tRIP: 0x[0-9A-F]{16}\n"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("\tZF: [01] PF: [01] AF: [01]\n"))) << log;
    // Stack lines, the one at the stack pointer marked.
    EXPECT_TRUE(std::regex_search(log, std::regex("\t0x[0-9A-F]{12}> [0-9A-F]{8} [0-9A-F]{8} [0-9A-F]{8} [0-9A-F]{8}\n")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("\t0x[0-9A-F]{12}: 0x[0-9A-F]{12} :0\\+[0-9A-F]{7} crashhook_child")))
        << log;
}

// A thread line of the threads section for id: with its instruction pointer,
// or "0x<callthread>" (the crashing thread, or one outside every module).
std::regex thread_line(const std::string& id, bool with_rip)
{
    return std::regex("\t *" + id + ": 0x[0-9A-F]{12} 0x" + (with_rip ? "[0-9A-F]{12}" : "<callthread>") +
                      " \\.\\.\\.[^\n]*\n");
}

// A real unhandled fault: the detour names the module and the exception, the
// report covers every section, the log is copied, the notice shown and the
// process ends with exit code 1.
TEST(CrashHook, UnhandledFaultWritesTheReportAndEndsTheProcess)
{
    const crash_run& r = run_case(L"fault");
    ASSERT_TRUE(r.child.started);
    EXPECT_FALSE(r.child.timed_out);
    EXPECT_EQ(r.child.exit_code, 1u) << r.log;
    EXPECT_FALSE(r.has("RETURNED"));
    EXPECT_TRUE(std::regex_search(
        r.log, std::regex("error: intercepted unhandled hardware exception at \"[^\"]*crashhook_child\\.exe :0\\+x[0-9A-F]+\" "
                          "thread " + r.get("MAIN") + "\n")))
        << r.log;
    EXPECT_TRUE(contains(r.log, "\t---- info -----------\n\t---------------------\n\tcode:        C0000005\n")) << r.log;
    expect_report(r.log);
    EXPECT_TRUE(std::regex_search(r.log, std::regex("\t0x[0-9A-F]{12}> ([0-9A-F]{8} ){3}[0-9A-F]{8}\n\t0x")));
    EXPECT_FALSE(contains(r.log, "invalid RIP"));
    EXPECT_TRUE(std::regex_search(r.log, thread_line(r.get("MAIN"), false))) << r.log;
    EXPECT_TRUE(std::regex_search(r.log, thread_line(r.get("IDLE"), true))) << r.log;
    EXPECT_FALSE(contains(r.log, "crash reason unknown"));
    EXPECT_TRUE(r.last_crash);
    EXPECT_EQ(r.last_crash_text, r.log);
    EXPECT_TRUE(r.has("NOTICE"));
}

// An instruction pointer outside every module: no code dump, and the crashing
// thread is still listed.
TEST(CrashHook, InstructionPointerOutsideEveryModule)
{
    const crash_run& r = run_case(L"jump");
    EXPECT_EQ(r.child.exit_code, 1u) << r.log;
    EXPECT_TRUE(contains(r.log, "error: intercepted unhandled hardware exception at \"??? :0+x10\"")) << r.log;
    EXPECT_TRUE(contains(r.log, "\t---- code ----- 0 ------ 4 ------ 8 ------ C ------\n"
                                "\t---------------------------------------------------\n"
                                "\tinvalid RIP\n"))
        << r.log;
    EXPECT_TRUE(std::regex_search(r.log, thread_line(r.get("MAIN"), false))) << r.log;
    EXPECT_TRUE(r.has("NOTICE"));
}

// With ueh_filter naming the running build, the report is written and the
// game's own handling goes on: no notice, no last-crash copy.
TEST(CrashHook, MatchingBuildLeavesTheCrashToTheGame)
{
    const crash_run& r = run_case(L"handover");
    EXPECT_EQ(r.child.exit_code, 3u) << r.log;
    EXPECT_TRUE(r.has("GAME_HANDLER"));
    expect_report(r.log);
    EXPECT_FALSE(r.has("NOTICE"));
    EXPECT_FALSE(r.last_crash);
}

// Assertion and shutdown record their reason always and log only while the
// warning budget lasts; the report follows either way.
TEST(CrashHook, AssertionAndShutdownWithinAndBeyondTheBudget)
{
    const std::string assertion =
        "error: intercepted gw2 assertion fail \"game text\", file \"Engine\\Source\\x.cpp\", line 42\n";
    const std::string shutdown = "error: intercepted gw2 shutdown \"game text\", file \"Engine\\Source\\x.cpp\"\n";
    for (const wchar_t* budget : {L"0", L"250"}) {
        SCOPED_TRACE(std::wstring(budget) == L"250" ? "spent" : "left");
        const crash_run& r = run_case(L"paths", budget);
        EXPECT_EQ(r.child.exit_code, 1u) << r.log;
        EXPECT_EQ(r.all("REASON"), (std::vector<std::string>{"2", "3"}));
        bool logged = std::wstring(budget) != L"250";
        EXPECT_EQ(contains(r.log, assertion), logged) << r.log;
        EXPECT_EQ(contains(r.log, shutdown), logged) << r.log;
        expect_report(r.log);
        EXPECT_TRUE(r.has("NOTICE"));
    }
}

// The generator called without a crash path: the notice on channel 9, a log
// line, the report, and the process goes on.
TEST(CrashHook, ReportWithoutCrashPathNeverEndsTheProcess)
{
    const crash_run& r = run_case(L"unknown");
    EXPECT_EQ(r.child.exit_code, 0u) << r.log;
    EXPECT_TRUE(r.has("RETURNED"));
    EXPECT_TRUE(r.has("HOOKERR"));
    EXPECT_TRUE(contains(r.log, "error: client crash report generator called, crash reason unknown\n")) << r.log;
    expect_report(r.log);
    EXPECT_FALSE(r.has("NOTICE"));
    EXPECT_FALSE(r.last_crash);
}

}  // namespace
