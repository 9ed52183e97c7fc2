#include <string>

#include "tests/ui/ui_fixture.h"
#include "ui/self_windows.h"

namespace {

class SelfWindows : public UiTest {};

TEST_F(SelfWindows, GridRowsTextsAndMarks)
{
    selfstats_state s = {};
    s.target[1] = {3000, 0, 3000, 1500, 100};
    s.all[1] = {9000, 0, 9000, 4500, 300};
    s.target[0] = {600, 0, 600, 0, 0};
    selfstats_grid g;
    struct kase {
        selfstats_params p;
        uint32_t history;
        uint32_t rows;
        const char* target0;
        const char* cleave_last;
        const char* label0;
        bool nothing;
    } cases[] = {
        {{}, 0, 2, "300.0/s", "450.0/s", "damage", false},   // 10 s: damage and healing per second
        {{.totals = 1}, 0, 2, "3000.0", "45.0k", "damage", false},
        {{.hide_damage = 1, .hide_healing = 1}, 0, 0, "", "", "", true},
        {{.hide_damage = 1, .show_barrier = 1}, 1, 2, "150.0/s*", "30.0/s*", "healing", false},
        {{.incoming = 1, .hide_healing = 1}, 0, 1, "60.0/s", "0/s", "damage taken", false},
    };
    for (const kase& k : cases) {
        selfstats_params p = k.p;
        if (p.totals) s.all[1].healing = 45000;
        selfstats_grid_build(&p, &s, 10, k.history, &g);
        s.all[1].healing = 4500;
        EXPECT_EQ(g.rows, k.rows);
        EXPECT_EQ(g.nothing != 0, k.nothing);
        if (!k.rows) continue;
        EXPECT_EQ(std::string(g.target[0]), k.target0);
        EXPECT_EQ(std::string(g.cleave[k.rows - 1]), k.cleave_last);
        EXPECT_EQ(std::string(g.label[0]), k.label0);
    }
}

TEST_F(SelfWindows, SkillsDefaultsAndBuiltInDraws)
{
    selfskills_params p = {};
    EXPECT_EQ(selfskills_max_rows(&p), 10);
    EXPECT_EQ(selfskills_width(&p), 300);
    p.max_rows = 4;
    p.width = 250;
    EXPECT_EQ(selfskills_max_rows(&p), 4);
    EXPECT_EQ(selfskills_width(&p), 250);
    EXPECT_EQ(panel_find(registry(), "dps")->draw, selfstats_draw);
    EXPECT_EQ(panel_find(registry(), "skills")->draw, selfskills_draw);
}

}  // namespace
