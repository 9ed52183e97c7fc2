// Every window of the module opened inside the stand-in game in and after its scripted fight,
// the way a player opens them: the keys of the player's settings, clicks on the Options
// tabs and on the Detail window's mode buttons, a target for the foe's Detail. The
// script is the one tools/shots.sh plays; at each of its shots the stand-in prints the
// windows the module drew then, with their titles, and saves the frame.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "frame_png.h"
#include "support/child.h"

namespace {

struct sweep_run {
    child_result run;
    std::wstring shots;
    std::vector<std::string> lines;   // "shot NAME windows: ..." in order
};
sweep_run* g_sweep;

const sweep_run& sweep() {
    if (g_sweep) return *g_sweep;
    g_sweep = new sweep_run;
    std::wstring game = dir_make_temp(L"zqswp");
    file_copy(path_from_build(ZEQFAL_BIN_DIR "/../game/standin.exe"), game + L"\\standin.exe");
    file_copy(path_from_build(ZEQFAL_MODULE_DIR "/d3d11.dll"), game + L"\\d3d11.dll");
    g_sweep->shots = game + L"\\shots";
    CreateDirectoryW(g_sweep->shots.c_str(), NULL);
    g_sweep->run = child_run(L"\"" + game + L"\\standin.exe\" --shots \"" + g_sweep->shots + L"\" \"" +
                                 path_from_build(ZEQFAL_SOURCE_DIR "/tools/shots.txt") + L"\"",
                             game.c_str(), L"", 300000);
    std::istringstream in(g_sweep->run.output);
    for (std::string l; std::getline(in, l);)
        if (l.rfind("shot ", 0) == 0 && l.find(" windows:") != std::string::npos) g_sweep->lines.push_back(l);
    return *g_sweep;
}

const std::string* shot_line(const std::string& shot) {
    for (const std::string& l : sweep().lines)
        if (l.rfind("shot " + shot + " windows:", 0) == 0) return &l;
    return nullptr;
}

}  // namespace

TEST(StandinSweep, ThePlayerOpensEveryWindowAndEachShowsItsTitle) {
    const sweep_run& s = sweep();
    ASSERT_TRUE(s.run.started);
    ASSERT_FALSE(s.run.timed_out) << s.run.output;
    EXPECT_EQ(s.run.exit_code, 0u) << s.run.output;
    EXPECT_EQ(s.run.output.find("exception"), std::string::npos) << s.run.output;
    EXPECT_NE(s.run.output.find("shots: script done"), std::string::npos) << s.run.output;
    EXPECT_EQ(s.run.output.find("failed"), std::string::npos) << s.run.output;

    // Shot, the window it shows ("name/visible[title") and, for the squad windows, the member
    // the module keeps first among its rows (the player; the drawn order is by the window's
    // sort); each shot after the fight shows that window alone.
    struct expected {
        const char* shot;
        const char* window;
        const char* row;
        bool alone = true;   // in the fight the windows open at start stay beside it
    } cases[] = {
        {"fight-self-stats", "dps/1[Self Stats]", nullptr, false},
        {"fight-self-skills", "skills/1[Self Skills]", nullptr, false},
        {"hook-error", "hookerr/1[zeqfal]"},
        {"options-interface", "options/1[Options]"},
        {"options-logging", "options/1[Options]"},
        {"options-extras", "options/1[Options]"},
        {"options-appearance", "options/1[Options]"},
        {"options-appearance-advanced", "options/1[Options]"},
        {"options-appearance-editor", "options/1[Options]"},
        {"options-about", "options/1[Options]"},
        {"log", "log/1[Log]"},
        {"area-stats-1", "chcli0/20100[Damage]", "{Standin Self}"},
        {"area-stats-2", "chcli1/100[Damage]", "{Standin Self}"},
        {"area-stats-3", "chcli2/100[Damage]", "{Standin Self}"},
        {"area-stats-4", "chcli3/100[Damage]", "{Standin Self}"},
        {"area-stats-5", "chcli4/100[Damage]", "{Standin Self}"},
        {"area-stats-6", "chcli5/100[Damage]", "{Standin Self}"},
        {"area-stats-7", "chcli6/100[Damage]", "{Standin Self}"},
        {"area-stats-8", "chcli7/100[Damage]", "{Standin Self}"},
        {"area-buffs-1", "bufftable0/100[Area Buffs]", "{Standin Self}"},
        {"area-buffs-2", "bufftable1/100[Area Buffs]", "{Standin Self}"},
        {"area-buffs-3", "bufftable2/100[Area Buffs]", "{Standin Self}"},
        {"area-buffs-4", "bufftable3/100[Area Buffs]", "{Standin Self}"},
        {"area-graphs", "squad/1[Area Graphs (time: "},
        {"self-stats", "dps/1[Self Stats]"},
        {"self-skills", "skills/1[Self Skills]"},
        {"metrics", "metrics/1["},
        {"detail-self-skills", "detail/1[Standin Self (time: "},
        {"detail-self-buffs", "detail/1[Standin Self (time: "},
        {"detail-self-distribution", "detail/1[Standin Self (time: "},
        {"detail-self-targets", "detail/1[Standin Self (time: "},
        {"detail-self-log", "detail/1[Standin Self (time: "},
        {"detail-self-incoming", "detail/1[Standin Self (time: "},
        {"detail-self-friendly", "detail/1[Standin Self (time: "},
        {"detail-boss", "detail/1[Standin Boss"},
    };
    for (const expected& e : cases) {
        const std::string* line = shot_line(e.shot);
        ASSERT_NE(line, nullptr) << e.shot << ":\n" << s.run.output;
        EXPECT_NE(line->find(std::string(" ") + e.window), std::string::npos) << *line;
        if (e.row) {
            EXPECT_NE(line->find(e.row), std::string::npos) << *line;
        }
        size_t windows = 0;
        for (size_t at = line->find('['); at != std::string::npos; at = line->find('[', at + 1)) windows++;
        if (e.alone) EXPECT_EQ(windows, 1u) << *line;
        frame_image image;
        EXPECT_TRUE(frame_image_read(file_read(s.shots + L"\\" + std::wstring(e.shot, e.shot + strlen(e.shot)) +
                                               L".png"),
                                     &image))
            << e.shot;
    }
}

// In the fight, while the squad is in combat, the player's own windows show what its combat
// texts told: Self Stats a damage and a healing figure, Self Skills a row of one of the
// player's skills (its strikes, its pet's bite, its heal).
TEST(StandinSweep, InTheFightTheSelfWindowsShowThePlayersOwnFigures) {
    const std::string* stats = shot_line("fight-self-stats");
    ASSERT_NE(stats, nullptr) << sweep().run.output;
    unsigned damage = 0, healing = 0;
    size_t at = stats->find("{damage ");
    ASSERT_NE(at, std::string::npos) << *stats;
    ASSERT_EQ(sscanf(stats->c_str() + at, "{damage %u healing %u}", &damage, &healing), 2) << *stats;
    EXPECT_GT(damage, 0u) << *stats;
    EXPECT_GT(healing, 0u) << *stats;

    const std::string* skills = shot_line("fight-self-skills");
    ASSERT_NE(skills, nullptr) << sweep().run.output;
    bool listed = false;
    for (const char* skill : {"{Cleave}", "{Lunge}", "{Volley}", "{Smite}", "{Bite}", "{Mending}"})
        listed = listed || skills->find(skill) != std::string::npos;
    EXPECT_TRUE(listed) << *skills;
}
