// A short fight inside the stand-in game: the squad and a boss-like foe appear
// through the agent-created site, the squad enters combat through the
// combat-state site, hits arrive through the message dispatch site, and after
// the quiet the module saves the fight. The log it writes is read back by the
// independent reader (tests/fixtures/cblg/cblg_read.py).
#include <gtest/gtest.h>
#include <windows.h>
#include <stdio.h>
#include <algorithm>
#include <cmath>
#include <map>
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
    std::map<std::string, std::string> subgroup_of;   // by account: the squad members' last two words
    int events = 0;
    std::string text;
};

// Runs a reader script of tests/fixtures/cblg on a copy of the file in a
// folder under /tmp, which the Linux reader reaches by its Unix path; its answer.
std::string run_reader(const char* script, const std::wstring& file) {
    std::string unix_dir = "/tmp/zeqfal-fight-" + std::to_string(GetCurrentProcessId()) + "-" +
                           std::to_string(GetTickCount());
    std::wstring dir = L"Z:" + wide_of(unix_dir);
    std::replace(dir.begin(), dir.end(), L'/', L'\\');
    CreateDirectoryW(dir.c_str(), NULL);
    if (!CopyFileW(file.c_str(), (dir + L"\\input").c_str(), FALSE)) {
        dir_remove(dir);
        return "";
    }
    std::string command = std::string("start.exe /unix ") +
                          (getenv("ZEQFAL_PYTHON") ? getenv("ZEQFAL_PYTHON") : "/usr/bin/python3") +
                          " " ZEQFAL_SOURCE_DIR "/tests/fixtures/cblg/" + script + " " + unix_dir + "/input " +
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
    std::string text = file_read(output);
    dir_remove(dir);
    return text;
}

read_log read_with_reader(const std::wstring& file) {
    read_log r;
    r.text = run_reader("cblg_read.py", file);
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
            std::vector<std::string> rest{name};
            for (std::string w; in >> w;) rest.push_back(w);
            if (squad > 1 && !hostile && rest.size() >= 3) r.subgroup_of[rest[rest.size() - 2]] = rest.back();
        } else if (tag == "event") {
            r.events++;
        }
    }
    return r;
}

// Lines of a text whose first word is tag, split into words.
std::vector<std::vector<std::string>> lines_of(const std::string& text, const std::string& tag) {
    std::vector<std::vector<std::string>> found;
    std::istringstream lines(text);
    std::string l;
    while (std::getline(lines, l)) {
        std::istringstream in(l);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (!words.empty() && words[0] == tag) found.push_back(words);
    }
    return found;
}

// The scripted fight, played once for the tests below: the stand-in's output
// (its script's truth and what it read of the module's panels), the module's
// text log and the combat log it saved.
struct fight_run {
    child_result run;
    std::string log;
    std::vector<std::wstring> logs;
    std::string reckoning;
};
fight_run* g_fight;

const fight_run& fight() {
    if (g_fight) return *g_fight;
    g_fight = new fight_run;
    std::wstring game = dir_make_temp(L"zqfgt");
    file_copy(path_from_build(ZEQFAL_BIN_DIR "/../game/standin.exe"), game + L"\\standin.exe");
    file_copy(path_from_build(ZEQFAL_MODULE_DIR "/d3d11.dll"), game + L"\\d3d11.dll");
    g_fight->run = child_run(L"\"" + game + L"\\standin.exe\" --fight --frames 30", game.c_str(), L"", 180000);
    g_fight->log = file_read(game + L"\\addons\\zeqfal\\zeqfal.log");
    find_logs(game + L"\\addons\\zeqfal\\zeqfal.cbtlogs", &g_fight->logs);
    if (g_fight->logs.size() == 1) g_fight->reckoning = run_reader("cblg_reckon.py", g_fight->logs[0]);
    // The log itself is read again by the first test: keep a copy outside the game folder.
    if (g_fight->logs.size() == 1) {
        std::wstring copy = dir_make_temp(L"zqfgl") + L"\\fight.zcblg";
        CopyFileW(g_fight->logs[0].c_str(), copy.c_str(), FALSE);
        g_fight->logs[0] = copy;
    }
    dir_remove(game);
    return *g_fight;
}

uint64_t number(const std::string& s) { return strtoull(s.c_str(), NULL, 10); }

bool within(double a, double b, double fraction) { return std::fabs(a - b) <= fraction * std::max(std::fabs(a), std::fabs(b)); }

// Spans in seconds: 0.5%, or 50 ms for a short one (the module marks a member's last
// activity when its event thread takes the event, which a loaded machine delays).
bool span_within(double a, double b) { return within(a, b, 0.005) || std::fabs(a - b) <= 0.05; }

}  // namespace

// On a first start (no saved window places) the windows the player sees open side
// by side: Options, Area Stats and the Area Buffs and Area Graphs the player's ini opens.
TEST(FightInGame, TheFirstStartsWindowsDoNotOverlap) {
    const fight_run& f = fight();
    struct rect {
        std::string name;
        double x, y, w, h;
    };
    std::vector<rect> shown;
    for (auto& w : lines_of(f.run.output, "module"))
        if (w.size() == 7 && w[1] == "window")
            shown.push_back({w[2], atof(w[3].c_str()), atof(w[4].c_str()), atof(w[5].c_str()), atof(w[6].c_str())});
    for (const char* name : {"options", "chcli0", "bufftable0", "squad"}) {
        bool found = false;
        for (const rect& r : shown) found |= r.name == name && r.w > 0 && r.h > 0;
        EXPECT_TRUE(found) << name << "\n" << f.run.output;
    }
    for (size_t i = 0; i < shown.size(); i++)
        for (size_t j = i + 1; j < shown.size(); j++) {
            const rect &a = shown[i], &b = shown[j];
            bool apart = a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y;
            EXPECT_TRUE(apart) << a.name << " " << a.x << "," << a.y << " " << a.w << "x" << a.h << " and " << b.name
                               << " " << b.x << "," << b.y << " " << b.w << "x" << b.h;
        }
}

TEST(FightInGame, TheScriptedFightIsSavedWithItsSquadFoesAndHits) {
    const fight_run& f = fight();
    ASSERT_TRUE(f.run.started);
    EXPECT_FALSE(f.run.timed_out);
    EXPECT_EQ(f.run.exit_code, 0u) << f.run.output;
    EXPECT_EQ(f.log.find("log not saved"), std::string::npos) << f.log;
    ASSERT_EQ(f.logs.size(), 1u) << f.run.output << f.log;
    read_log r = read_with_reader(f.logs[0]);
    EXPECT_TRUE(r.done) << r.text;
    EXPECT_EQ(r.species, 4242u) << r.text;   // the boss became the fight's target
    EXPECT_EQ(r.squad_agents, 10) << r.text;
    for (const char* name : {"Standin Self", "Standin Two", "Standin Five", "Standin Ten"})
        EXPECT_NE(r.text.find(name), std::string::npos) << name << "\n" << r.text;
    EXPECT_EQ(r.agent_names.size(), 15u) << r.text;   // the squad, two pets, two foes and the boss
    EXPECT_GE(r.events, 500) << r.text;
}

// The script puts the first five players in the game's first subgroup and the
// other five in the second; the saved log names each member's subgroup.
TEST(FightInGame, EachSavedSquadMemberKeepsItsSubgroup) {
    const fight_run& f = fight();
    ASSERT_EQ(f.logs.size(), 1u) << f.run.output << f.log;
    read_log r = read_with_reader(f.logs[0]);
    std::map<std::string, std::string> wanted;
    for (int i = 1; i <= 10; i++)
        wanted["player" + std::to_string(i) + "." + std::to_string(1000 + i)] = i <= 5 ? "1" : "2";
    EXPECT_EQ(r.subgroup_of, wanted) << r.text;
}

// The player's Area Buffs list, set in the ini before the game started, names its boons
// in the headings once the game is running: their skill entries found the game's content.
TEST(FightInGame, TheListedBoonsHaveTheirNames) {
    const fight_run& f = fight();
    std::map<std::string, std::string> names;
    for (auto& w : lines_of(f.run.output, "module"))
        if (w.size() == 4 && w[1] == "buffname") names[w[2]] = w[3];
    const std::map<std::string, std::string> wanted = {
        {"740", "Might"}, {"725", "Fury"}, {"1187", "Quickness"}, {"717", "Protection"}, {"718", "Regeneration"}};
    EXPECT_EQ(names, wanted) << f.run.output;
}

// Three accounts of one fight: what the script did, what an independent reading
// of the saved log makes of it, and what the module computed for its Area Stats
// and Area Buffs windows (read by the stand-in from the panels). Strike damage
// per player, target and skill: script and log agree exactly; each player's
// total: log and module agree exactly (the log's total also holds condition
// ticks, which the module simulates and the script cannot know); per-second
// figures and buff times within 0.5%.
TEST(FightInGame, ScriptLogAndModuleAgreeOnDamageRatesAndBuffTimes) {
    const fight_run& f = fight();
    ASSERT_FALSE(f.reckoning.empty()) << f.run.output << f.log;
    const std::string& out = f.run.output;
    const std::string& k = f.reckoning;
    EXPECT_TRUE(lines_of(k, "error").empty()) << k;
    ASSERT_FALSE(lines_of(k, "done").empty()) << k;

    // Strikes, per player, target and skill.
    std::map<std::string, uint64_t> truth, logged;
    for (auto& w : lines_of(out, "truth"))
        if (w.size() == 6 && w[1] == "damage") truth[w[2] + " " + w[3] + " " + w[4]] += number(w[5]);
    for (auto& w : lines_of(k, "damage")) logged[w[1] + " " + w[2] + " " + w[3]] += number(w[4]);
    ASSERT_GE(truth.size(), 40u) << out;
    EXPECT_EQ(truth, logged) << out << k;

    // The fight's length (first to last damage) and the squad's damage per second.
    uint64_t truth_first = 0, truth_last = 0;
    for (auto& w : lines_of(out, "truth"))
        if (w.size() == 4 && w[1] == "fight") truth_first = number(w[2]), truth_last = number(w[3]);
    auto fights = lines_of(k, "fight");
    ASSERT_EQ(fights.size(), 1u) << k;
    double truth_seconds = (double)(truth_last - truth_first) / 1000.0;
    double log_seconds = (double)number(fights[0][3]) / 1000.0;
    ASSERT_GT(truth_seconds, 15.0) << out;
    EXPECT_TRUE(within(truth_seconds, log_seconds, 0.005)) << truth_seconds << " " << log_seconds;
    uint64_t truth_total = 0;
    for (auto& c : truth) truth_total += c.second;
    uint64_t log_strikes = 0;
    for (auto& c : logged) log_strikes += c.second;
    EXPECT_TRUE(within(truth_total / truth_seconds, log_strikes / log_seconds, 0.005));

    // Each player: total and per second from the log and from the module's Area Stats rows;
    // per second over the player's own span, combat entry to last activity.
    struct player {
        uint64_t truth_enter = 0, truth_last = 0, truth_strikes = 0;
        uint64_t log_enter = 0, log_last = 0, log_total = 0;
        bool in_log = false, in_module = false;
        uint64_t module_total = 0;
        double module_seconds = 0;
    };
    std::map<std::string, player> players;
    for (auto& w : lines_of(out, "truth"))
        if (w.size() == 6 && w[1] == "player") {
            players[w[2]].truth_enter = number(w[4]);
            players[w[2]].truth_last = number(w[5]);
        }
    for (auto& c : truth) players[c.first.substr(0, c.first.find(' '))].truth_strikes += c.second;
    for (auto& w : lines_of(k, "player")) {
        player& p = players[w[1]];
        p.in_log = true;
        p.log_enter = number(w[3]);
        p.log_last = number(w[4]);
        p.log_total = number(w[5]);
    }
    for (auto& w : lines_of(out, "module"))
        if (w.size() == 6 && w[1] == "stats") {
            player& p = players[w[2]];
            p.in_module = true;
            p.module_total = number(w[3]);
            p.module_seconds = atof(w[5].c_str());
        }
    ASSERT_EQ(players.size(), 10u) << out << k;
    for (auto& [account, p] : players) {
        SCOPED_TRACE(account);
        ASSERT_TRUE(p.in_log && p.in_module) << out << k;
        EXPECT_GT(p.truth_strikes, 0u);
        EXPECT_GE(p.log_total, p.truth_strikes);
        EXPECT_EQ(p.module_total, p.log_total);
        double truth_span = (double)(p.truth_last - p.truth_enter) / 1000.0;
        double log_span = (double)(p.log_last - p.log_enter) / 1000.0;
        EXPECT_TRUE(span_within(truth_span, log_span)) << truth_span << " " << log_span;
        EXPECT_TRUE(span_within(truth_span, p.module_seconds)) << truth_span << " " << p.module_seconds;
        EXPECT_TRUE(span_within(p.truth_strikes / (p.log_total / log_span), truth_span) ||
                    p.log_total != p.truth_strikes);
        EXPECT_TRUE(span_within(p.log_total / (p.module_total / p.module_seconds), log_span));
    }

    // Buff times per player: the script's and the log's time with the buff on agree within 0.5%.
    std::map<std::string, uint64_t> truth_buffs, truth_stack_ms, truth_peak, truth_slack, log_buffs;
    int late_rounds = 0;
    for (auto& w : lines_of(out, "truth")) {
        if (w.size() == 3 && w[1] == "late_rounds") late_rounds = atoi(w[2].c_str());
        if (w.size() == 8 && w[1] == "boon" && number(w[4])) {
            std::string key = w[2] + " " + w[3];
            truth_buffs[key] = number(w[4]);
            truth_stack_ms[key] = number(w[5]);
            truth_peak[key] = number(w[6]);
            truth_slack[key] = number(w[7]);
        }
    }
    for (auto& w : lines_of(k, "buff")) log_buffs[w[1] + " " + w[2]] = number(w[3]);
    EXPECT_GE(truth_buffs.size(), 30u) << out;
    for (auto& [key, ms] : truth_buffs) {
        SCOPED_TRACE(key);
        auto found = log_buffs.find(key);
        ASSERT_NE(found, log_buffs.end()) << k;
        EXPECT_TRUE(within((double)ms, (double)found->second, 0.005)) << ms << " " << found->second;
    }
    // The module's Area Buffs rows (the polled method): the member's stacks at its first event
    // past each 200 ms mark from its combat entry. The script's rounds fall midway between the
    // marks, hits before buff changes, so each 200 ms a stack was on is one sample: the samples'
    // sum is the script's stack time / 200 ms (and, for a single-stack boon, the log's time /
    // 200 ms) within 0.5%, give or take the script's slack: each stack it changed times the ms
    // its round ran late (a frame's worth; a whole sample for a round past the next mark). Every
    // mark of the span is passed, so 200 ms x samples < span <= 200 ms x (samples + 1): the
    // span's first up to 200 ms (before the first mark) is never polled, and the polled figure
    // is the time average times span / (200 ms x samples), up to one sample high against it
    // (1.2% over this fight's 84 samples, 2.9% for the member who falls after 35).
    int module_cells = 0;
    for (auto& w : lines_of(out, "module"))
        if (w.size() == 7 && w[1] == "buff") {
            std::string key = w[2] + " " + w[3];
            auto found = truth_stack_ms.find(key);
            if (found == truth_stack_ms.end()) continue;
            SCOPED_TRACE(key);
            module_cells++;
            const player& p = players[w[2]];
            double sum = atof(w[4].c_str()), samples = atof(w[5].c_str()), span = atof(w[6].c_str());
            ASSERT_GT(samples, 0.0);
            double expected = (double)found->second / 200.0;
            double slack = (double)truth_slack[key] / 200.0;
            EXPECT_LE(std::fabs(sum - expected), 0.005 * expected + slack) << sum << " " << expected;
            if (truth_peak[key] == 1 && log_buffs.count(key)) {
                double logged = (double)log_buffs[key] / 200.0;
                EXPECT_LE(std::fabs(sum - logged), 0.005 * logged + slack) << sum << " " << logged;
            }
            EXPECT_GT(span, 200.0 * samples);
            EXPECT_LE(span, 200.0 * (samples + 1 + late_rounds));
            double time_average = (double)found->second / (double)(p.truth_last - p.truth_enter);
            double ratio = sum / samples / time_average;
            EXPECT_GE(ratio, 1.0 - 0.005 - slack / expected) << sum / samples << " " << time_average;
            EXPECT_LE(ratio, 1.0 + (1.0 + late_rounds) / samples + 0.005 + slack / expected)
                << sum / samples << " " << time_average;
        }
    EXPECT_GE(module_cells, 20) << out;
}

// The player's own heal and strikes (its pet's among them) reach the player's own record
// only as the game shows them, combat texts: a heal's positive amount, a strike's negative
// one. What the script healed and dealt is what the module holds as the player's heals and
// damage.
TEST(FightInGame, ThePlayersOwnHealAndStrikesShownAsCombatTextsAreThePlayers) {
    const fight_run& f = fight();
    auto truth = lines_of(f.run.output, "truth");
    auto module = lines_of(f.run.output, "module");
    for (const char* what : {"heal", "self_damage"}) {
        uint64_t done = 0, held = 0;
        bool told = false;
        for (auto& w : truth)
            if (w.size() == 3 && w[1] == what) done = number(w[2]);
        for (auto& w : module)
            if (w.size() == 3 && w[1] == what) held = number(w[2]), told = true;
        ASSERT_TRUE(told) << what << "\n" << f.run.output;
        EXPECT_GT(done, 0u) << what << "\n" << f.run.output;
        EXPECT_EQ(held, done) << what;
    }
}

// The fight twice in one game session, as a player meets a boss again: each fight is
// saved as a log of its own, and each log holds what the script dealt in that fight,
// whatever the first fight left on the squad.
TEST(FightInGame, EachOfTwoFightsInARowIsSavedWithItsOwnDamage) {
    std::wstring game = dir_make_temp(L"zqfrt");
    file_copy(path_from_build(ZEQFAL_BIN_DIR "/../game/standin.exe"), game + L"\\standin.exe");
    file_copy(path_from_build(ZEQFAL_MODULE_DIR "/d3d11.dll"), game + L"\\d3d11.dll");
    child_result run = child_run(L"\"" + game + L"\\standin.exe\" --fights 2", game.c_str(), L"", 180000);
    std::string log = file_read(game + L"\\addons\\zeqfal\\zeqfal.log");
    std::vector<std::wstring> logs;
    find_logs(game + L"\\addons\\zeqfal\\zeqfal.cbtlogs", &logs);
    std::sort(logs.begin(), logs.end());   // named by the time they were saved
    std::vector<std::string> reckonings;
    for (const std::wstring& file : logs) reckonings.push_back(run_reader("cblg_reckon.py", file));
    dir_remove(game);

    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    // The script's truth of each fight comes before that fight's figures.
    std::vector<std::map<std::string, uint64_t>> truths(1);
    std::istringstream lines(run.output);
    for (std::string l; std::getline(lines, l);) {
        std::istringstream in(l);
        std::vector<std::string> w;
        for (std::string word; in >> word;) w.push_back(word);
        if (w.size() == 6 && w[0] == "truth" && w[1] == "damage") truths.back()[w[2] + " " + w[3] + " " + w[4]] += number(w[5]);
        else if (w.size() > 1 && w[0] == "soak" && w[1] == "fight") truths.emplace_back();
    }
    truths.pop_back();
    ASSERT_EQ(truths.size(), 2u) << run.output;
    ASSERT_EQ(logs.size(), 2u) << run.output << log;
    for (size_t i = 0; i < logs.size(); i++) {
        SCOPED_TRACE("fight " + std::to_string(i + 1));
        const std::string& k = reckonings[i];
        EXPECT_TRUE(lines_of(k, "error").empty()) << k;
        EXPECT_FALSE(lines_of(k, "done").empty()) << k;
        std::map<std::string, uint64_t> logged;
        for (auto& w : lines_of(k, "damage")) logged[w[1] + " " + w[2] + " " + w[3]] += number(w[4]);
        EXPECT_GE(truths[i].size(), 40u) << run.output;
        EXPECT_EQ(truths[i], logged) << k;
    }
}
