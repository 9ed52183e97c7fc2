/*
 * Checks the player's own stats and skills windows at three levels: the grid texts built from
 * hand-filled numbers, the defaults of the settings, and the skill list as ImGui draws it. For the
 * last one the fixture posts strikes into the player's own record, draws the panel for a few
 * frames without a screen, and reads back the text with its position and clipping. Between its
 * steps the fixture keeps an ImGui frame open, which the next draw or the teardown then ends.
 */
#include <string.h>

#include <string>

#include "imgui.h"
#include "imgui_internal.h"

#include "base/appearance.h"
#include "base/lang.h"
#include "host/main_state.h"
#include "support/drawn_text.h"
#include "tests/ui/detail_fixture.h"
#include "tests/ui/ui_fixture.h"
#include "ui/detail_stats.h"
#include "ui/self_windows.h"

namespace {

class SelfWindows : public UiTest {};

TEST_F(SelfWindows, GridRowsTextsAndMarks)
{
    selfstats_state s = {};
    // Index 1 holds what the player deals and index 0 what comes in. Over the 10 seconds used
    // below, 3000 damage becomes 300.0/s and 4500 healing 450.0/s, while the incoming 600 becomes
    // 60.0/s.
    s.target[1] = {3000, 0, 3000, 1500, 100};
    s.all[1] = {9000, 0, 9000, 4500, 300};
    s.target[0] = {600, 0, 600, 0, 0};
    selfstats_grid g;
    // Settings and history flag go in; the row count, the first target text, the last cleave text
    // and the first label are expected back. With history set the rates carry a star.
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
        // Only the totals case gets the larger healing, to reach the shortened form 45.0k. It is
        // put back right after the build so the other cases see 4500.
        if (p.totals) s.all[1].healing = 45000;
        selfstats_grid_build(&p, &s, 10, k.history, &g);
        s.all[1].healing = 4500;
        EXPECT_EQ(g.rows, k.rows);
        EXPECT_EQ(g.nothing != 0, k.nothing);
        // With no rows there is no text to compare, and rows - 1 would wrap around to a huge
        // index.
        if (!k.rows) continue;
        EXPECT_EQ(std::string(g.target[0]), k.target0);
        EXPECT_EQ(std::string(g.cleave[k.rows - 1]), k.cleave_last);
        EXPECT_EQ(std::string(g.label[0]), k.label0);
    }
}

TEST_F(SelfWindows, SkillsDefaultsAndBuiltInDraws)
{
    // Zeroed settings mean the defaults, 10 rows and a width of 300; nonzero values are taken as
    // they are.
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

// The player's own record fed with strikes of a few skills, the built-in Self Stats and
// Self Skills panels and a headless ImGui context with the module's style metrics.
class SelfSkillsDrawn : public DetailTest {
protected:
    panel_record* stats_ = nullptr;
    panel_record* skills_panel_ = nullptr;
    ImGuiContext* imgui_ = nullptr;
    lang_table* table_ = nullptr;
    lang_table* saved_lang_ = nullptr;
    // The skill entries point into this array, so they are cleared in TearDown before the fixture
    // goes away.
    char names_[5][16] = {"Smite", "Lunge", "Volley", "Cleave", "Bite"};

    void SetUp() override
    {
        table_ = (lang_table*)heap_alloc_untracked(sizeof(lang_table));
        memset(table_, 0, sizeof(lang_table));
        saved_lang_ = g_main.lang;
        g_main.lang = table_;
        // Comes after the switch, so that the defaults go into the test's own table and not the
        // saved one.
        lang_set_defaults();
        // The registry lives for the process: its panels' blobs are made before the heap
        // baseline, and whatever tables an earlier suite left go.
        panel_registry* registry = panel_registry_get();
        if (!registry->records) panel_registry_init(registry);
        stats_ = panel_find(registry, "dps");
        skills_panel_ = panel_find(registry, "skills");
        panel_params_grow(stats_, sizeof(selfstats_params));
        panel_state_grow(stats_, selfstats_state_bytes);
        panel_params_grow(skills_panel_, sizeof(selfskills_params));
        panel_state_grow(skills_panel_, sizeof(uint64_t));
        auto* s = (selfstats_state*)stats_->state;
        detail_table_set_free(&s->skills);
        // A refresh leaves a nonzero time here, so 0 puts the stats back to never refreshed.
        s->refreshed_ms = 0;
        memset(skills_panel_->params, 0, sizeof(selfskills_params));
        DetailTest::SetUp();
        g_combat.self = a_;
        agent_record* own = g_combat.self_stats;
        // The own record takes over the player's identity, so that it stands for the same agent as
        // the strikes' source.
        own->unique_id = a_->unique_id;
        own->instance_id = a_->instance_id;
        own->kind = a_->kind;
        own->game_agent = a_->game_agent;
        own->squad_member = 1;
        own->in_combat = 1;
        own->combat_enter_ms = 1000;
        own->last_activity_ms = 11000;
        // Five skills with four strikes each, 300 ms apart from 2000 on and so inside the combat
        // time of 1000 to 11000. The damage per strike falls from 900 to 300 in steps of 150,
        // which gives totals of 3600 down to 1200.
        for (uint32_t k = 0; k < 5; k++) {
            skills_[101 + k].name = names_[k];
            for (uint32_t i = 0; i < 4; i++) post(hit(a_, f_, (int32_t)(900 - 150 * k), 2000 + 300 * i, 101 + k), {own});
        }
        imgui_ = imgui_headless_context();
        appearance_style_metrics(&ImGui::GetStyle(), 13);   // the module's own metrics
        ImGui::NewFrame();
    }

    void TearDown() override
    {
        // Ends the frame that SetUp or drawn() left open before the context is destroyed.
        ImGui::Render();
        ImGui::DestroyContext(imgui_);
        skills_panel_->visible = 0;
        auto* s = (selfstats_state*)stats_->state;
        detail_table_set_free(&s->skills);
        s->refreshed_ms = 0;
        for (uint32_t k = 0; k < 5; k++) skills_[101 + k].name = nullptr;
        g_combat.self = nullptr;
        DetailTest::TearDown();
        // The saved table goes back first, because g_main.lang must not point at the table freed
        // next.
        g_main.lang = saved_lang_;
        heap_free(table_);
    }

    // The window drawn for a few frames (it sizes itself); what the last one drew.
    drawn_frame drawn()
    {
        skills_panel_->visible = 1;
        for (int i = 0; i < 3; i++) {
            selfskills_draw(skills_panel_, 1, 1);
            ImGui::Render();
            ImGui::NewFrame();
        }
        // This fourth draw is the one read back, once the earlier three have let the size settle.
        // The NewFrame after it leaves a frame open, as on entry.
        selfskills_draw(skills_panel_, 1, 1);
        drawn_frame f = drawn_frame_read();
        ImGui::NewFrame();
        return f;
    }
};

// Rows that fit under the row limit are shown whole: the list takes no scroll bar, so each
// row's value ends at the list's right edge, and every row is drawn unclipped. With more
// rows than the limit the list shows the limit and scrolls.
TEST_F(SelfSkillsDrawn, RowsThatFitShowWithoutAScrollBar)
{
    // A limit of 0 means the default of 10, 5 is an exact fit for the five skills, and 3 forces
    // scrolling.
    struct kase {
        int32_t max_rows;
        bool scrolls;
    } cases[] = {{0, false}, {5, false}, {3, true}};
    for (const kase& k : cases) {
        ((selfskills_params*)skills_panel_->params)->max_rows = k.max_rows;
        drawn_frame f = drawn();
        uint32_t shown = 0;
        for (uint32_t n = 0; n < 5; n++) {
            const drawn_run* name = f.find_run(names_[n], "skillslist");
            // Rows scrolled out of the list leave no text, so a missing name is not an error here;
            // the count at the end catches a wrong number.
            if (!name) continue;
            shown++;
            const drawn_line* row = f.find(names_[n], "skillslist");
            ASSERT_NE(row, nullptr);
            // The child window's full name is taken from the drawn text, since the search term is
            // only a part of it.
            ImGuiWindow* list = ImGui::FindWindowByName(row->window.c_str());
            ASSERT_NE(list, nullptr) << row->window;
            EXPECT_EQ(list->ScrollbarY, k.scrolls) << k.max_rows << " rows: content " << list->ContentSize.y
                                           << " in " << list->Size.y << "\n" << f.dump();
            // A scroll bar takes width from the list, so the edge check holds only without one.
            if (k.scrolls) continue;
            EXPECT_FALSE(name->clipped) << names_[n] << "\n" << f.dump();
            // The value is the last piece of text in its row; it may end at most 2 pixels short of
            // the edge.
            const drawn_run& value = row->runs.back();
            EXPECT_FALSE(value.clipped) << value.text;
            EXPECT_GE(value.x1, list->Rect().Max.x - 2) << value.text << " ends short of the list's edge "
                                                        << list->Rect().Max.x;
        }
        EXPECT_EQ(shown, k.scrolls ? 3u : 5u) << k.max_rows << "\n" << f.dump();
    }
}

}  // namespace
