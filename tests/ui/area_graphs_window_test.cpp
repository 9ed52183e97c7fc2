/*
 * Draws the registry's squad panel in a headless ImGui frame and checks its default settings,
 * range dragging, line colours, hiding and layout. Drawing and computing depend on each other: a
 * draw stores wanted_points, areagraphs_compute then builds the series for the listed players, and
 * the next draw shows them. Tests that need the player list therefore draw, compute and draw
 * again. The panel and g_combat outlive each test, so the fixture clears the panel on the way in
 * and releases what it holds on the way out.
 */
#include "tests/support/drawn_text.h"
#include "tests/ui/area_fixture.h"

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"

#include "base/lang.h"
#include "ui/area_graphs.h"
#include "ui/area_graphs_window.h"
#include "support/drawn_text.h"

namespace {

// The registry's "squad" panel, reset per test, drawn in a headless ImGui frame.
class AreaGraphsWindow : public AreaTest {
protected:
    ImGuiContext* context_ = nullptr;
    lang_table* table_ = nullptr;
    lang_table* lang_before_ = nullptr;
    panel_record* squad_ = nullptr;

    void SetUp() override
    {
        AreaTest::SetUp();
        lang_before_ = g_main.lang;
        table_ = (lang_table*)heap_alloc(sizeof(lang_table));
        // lang_set_defaults takes no table, so the new one has to be installed before the call.
        g_main.lang = table_;
        lang_set_defaults();
        squad_ = panel_find(panel_registry_get(), "squad");
        ASSERT_NE(squad_, nullptr);
        // Zeroed settings are what makes the first draw fill in its defaults, and they drop
        // whatever an earlier test left in this shared panel.
        memset(squad_->params, 0, squad_->params_size);
        memset(squad_->state, 0, squad_->state_size);
        squad_->visible = 1;
        // The series entries hold pointers into the squad's parameter block. The base SetUp has
        // already grown that block, so they are taken at its final address.
        areagraphs_series_init(&g_combat);
        g_combat.squad_fight_start_ms = 1000;
        g_combat.squad_last_activity_ms = 11000;
        g_combat.history_view_start = g_combat.history_view_end = 0;
        context_ = imgui_headless_context();
    }
    void TearDown() override
    {
        ImGui::DestroyContext(context_);
        // Freed before the state is cleared, since the state holds the only pointer used to reach
        // it. Clearing afterwards keeps the next test from seeing a dead series.
        heap_free(s()->series);
        memset(squad_->state, 0, squad_->state_size);
        squad_->visible = 0;
        areagraphs_series_free(&g_combat);
        g_combat.history_view_start = g_combat.history_view_end = 0;
        // The earlier table goes back in before this one is freed, so that g_main.lang never
        // points at freed memory.
        g_main.lang = lang_before_;
        heap_free(table_);
        AreaTest::TearDown();
    }
    areagraphs_params* p() { return areagraphs_params_of(squad_); }
    float rec_pos(int k) { return squad_->pos[k]; }
    areagraphs_state* s() { return areagraphs_state_of(squad_); }

    void frame()
    {
        ImGui::NewFrame();
        squad_->draw(squad_, 1, 0);
        ImGui::Render();
    }
    static bool window_exists(const char* part)
    {
        // ImGui keeps a window in its list after it stops being drawn, so finding the name is not
        // enough: Active tells whether this frame submitted it.
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (strstr(w->Name, part) && w->Active) return true;
        return false;
    }
};

// Goes through the panel's life from zeroed settings: the first draw writes the defaults and asks
// for points, a compute supplies players, and the second draw adds their list. Clearing visible
// then makes the draw submit no window.
TEST_F(AreaGraphsWindow, SquadPanelDrawsWithDefaultsAndAsksForPoints)
{
    ASSERT_EQ(squad_->draw, areagraphs_draw);
    frame();
    EXPECT_EQ(p()->squad_rows, 5);
    EXPECT_EQ(p()->stride_ms, 3500);
    EXPECT_EQ(p()->pixels_per_segment, 7.0f);
    EXPECT_EQ(p()->buff_id, 740u);
    EXPECT_EQ(p()->share_dps[0], 100.0f);
    EXPECT_EQ(p()->non_selected_alpha, 100.0f);
    EXPECT_TRUE(window_exists("###squad"));
    EXPECT_GT(s()->wanted_points, 0);
    EXPECT_FALSE(window_exists("sqlist"));   // no players yet
    EXPECT_EQ(std::string(squad_->title).rfind("Area Graphs", 0), 0u);

    agent_record* a = member(10);
    agent_record* b = member(11);
    agent_record* f = foe(90);
    queued_event q = event(a, f, 500, 3000);
    pool_take(g_combat.fight_events, &q);
    agent_record* list[] = {a, b};
    // This works only because the frame above left wanted_points above 0.
    areagraphs_compute(squad_, 2, list);
    ASSERT_NE(s()->series, nullptr);
    frame();
    EXPECT_TRUE(window_exists("sqlist"));

    squad_->visible = 0;
    frame();
    EXPECT_FALSE(window_exists("###squad"));
}

// Positions are fractions of the span, so on 1000 to 11000 ms a press at 0.2 gives 1000 + 0.2 *
// 10000 = 3000 and a release at 0.7 gives 8000. A press returns 1 when it cleared a set range, and
// the release that follows then sets nothing and returns 0.
TEST_F(AreaGraphsWindow, DraggingSetsARangeAndAClickClearsIt)
{
    combat_context* c = &g_combat;
    // Left to right and right to left give the same range.
    EXPECT_EQ(areagraphs_range_press(1000, 11000, 0.2f), 0u);
    EXPECT_EQ(c->history_view_start, 3000u);
    EXPECT_EQ(areagraphs_range_release(1000, 11000, 0.7f), 1u);
    EXPECT_EQ(c->history_view_start, 3000u);
    EXPECT_EQ(c->history_view_end, 8000u);

    EXPECT_EQ(areagraphs_range_press(1000, 11000, 0.5f), 1u);   // a set range is cleared
    EXPECT_EQ(c->history_view_start, 0u);
    EXPECT_EQ(c->history_view_end, 0u);
    EXPECT_EQ(areagraphs_range_release(1000, 11000, 0.5f), 0u);

    // The press lands on 8000 and the release on 3000; the two are swapped so that the start stays
    // below the end.
    areagraphs_range_press(1000, 11000, 0.7f);
    areagraphs_range_release(1000, 11000, 0.2f);
    EXPECT_EQ(c->history_view_start, 3000u);
    EXPECT_EQ(c->history_view_end, 8000u);
    // Clears the range just set. Without it the next press would be the clearing one and the
    // same-spot case would not be reached.
    areagraphs_range_press(1000, 11000, 0.0f);

    // Pressing and releasing at the same spot sets no range.
    areagraphs_range_press(1000, 11000, 0.4f);
    areagraphs_range_release(1000, 11000, 0.4f);
    EXPECT_EQ(c->history_view_start, 0u);
    EXPECT_EQ(c->history_view_end, 0u);
}

// One player has the focus: the hovered one, or else the player's own character. The return value
// says whether the line is enabled, and c[3] receives its alpha, converted from a setting in
// percent.
TEST_F(AreaGraphsWindow, OnlyTheFocusPlayersLineIsEnabled)
{
    world_agent* w = nullptr;
    agent_record* self = add(40, world_kind_player, &w);
    world_character_of(w)->state |= 0x08;   // the controlled character
    agent_record* other = member(11);
    self->profession = 1;
    other->profession = 2;
    g_combat.self = self;
    p()->non_selected_alpha = 40;
    p()->non_highlighted_alpha = 70;
    float c[4];

    EXPECT_EQ(areagraphs_line_colour(squad_, self, c), 1u);
    EXPECT_EQ(c[3], 1.0f);
    EXPECT_EQ(areagraphs_line_colour(squad_, other, c), 0u);
    EXPECT_EQ(c[3], 1.0f);

    // The hover takes the focus away from self, whose line drops to 70 / 100.
    s()->hovered = other;
    EXPECT_EQ(areagraphs_line_colour(squad_, other, c), 1u);
    EXPECT_EQ(areagraphs_line_colour(squad_, self, c), 0u);
    EXPECT_FLOAT_EQ(c[3], 0.7f);

    s()->selected = self;   // a selection wins over the hover for the alpha
    // With a selection present the alpha comes from non_selected_alpha, 40 / 100, in place of the
    // 0.7 above.
    areagraphs_line_colour(squad_, self, c);
    EXPECT_FLOAT_EQ(c[3], 0.4f);
    s()->hovered = s()->selected = nullptr;

    p()->unique_colours = 1;
    areagraphs_line_colour(squad_, self, c);
    areagraphs_line_colour(squad_, other, c);
    // The unique colours are kept in each agent's own stats and stored with full alpha, apart from
    // the dimming of a line.
    EXPECT_EQ(self->stats.graph_colour[3], 1.0f);
    EXPECT_EQ(other->stats.graph_colour[3], 1.0f);
    // self is a record of this test, so the global goes back to the sentinel before the record is
    // gone.
    g_combat.self = g_combat.sentinel;
}

TEST_F(AreaGraphsWindow, UnhideAllBringsBackPlayersProfessionsAndSubgroups)
{
    agent_record* a = member(10);
    agent_record* b = member(11);
    agent_record* list[] = {a, b};
    // No frame has been drawn yet, so the points are asked for by hand; otherwise the compute
    // would do nothing.
    s()->wanted_points = 50;
    areagraphs_compute(squad_, 2, list);
    a->stats.graph_hidden = 1;
    s()->hidden_professions[2] = 1;
    s()->hidden_subgroups[4] = 1;
    s()->selected = a;
    frame();
    EXPECT_EQ(s()->selected, nullptr);   // hidden while selected

    areagraphs_unhide_all(squad_);
    EXPECT_EQ(a->stats.graph_hidden, 0);
    EXPECT_EQ(s()->hidden_professions[2], 0);
    EXPECT_EQ(s()->hidden_subgroups[4], 0);
    // The same selection now survives a draw, because a is listed and no longer hidden.
    s()->selected = a;
    frame();
    EXPECT_EQ(s()->selected, a);
}

}  // namespace

namespace {

// A drag across the first graph narrows the windows to that part of the span, and does
// not move the window; a click then clears the range.
TEST_F(AreaGraphsWindow, DragOverAGraphSetsTheRange)
{
    agent_record* a = member(10);
    agent_record* b = member(11);
    agent_record* list[] = {a, b};
    frame();
    areagraphs_compute(squad_, 2, list);
    // The first frame after the compute brings in the series and the player list; the second lets
    // the layout settle before positions are taken from it.
    frame();
    frame();
    ASSERT_NE(s()->series, nullptr);
    ImGuiStyle& style = ImGui::GetStyle();
    ImGuiIO& io = ImGui::GetIO();
    float left = rec_pos(0) + style.WindowPadding.x, width = squad_->size[0] - 2 * style.WindowPadding.x;
    // Title bar height, which is the font size plus twice the frame padding, then the window
    // padding and 5 pixels more, to land inside the first graph.
    float y = rec_pos(1) + ImGui::GetFontSize() + 2 * style.FramePadding.y + style.WindowPadding.y + 5;
    float window_x = rec_pos(0);
    // Moves the mouse in one frame and changes the button in the next, so that ImGui already knows
    // what is under the pointer when the press or release arrives.
    auto at = [&](float f, bool down) {
        io.MousePos = ImVec2(left + f * width, y);
        frame();
        io.MouseDown[0] = down;
        frame();
    };
    at(0.25f, true);
    at(0.75f, false);
    combat_context* c = &g_combat;
    double span = (double)(s()->span_end - s()->span_start);
    ASSERT_GT(span, 0);
    // Compared as a share of the span with a tolerance of 0.02, since the mouse position is
    // rounded to pixels and the graph's edges are only estimated here.
    EXPECT_NEAR((double)(c->history_view_start - s()->span_start) / span, 0.25, 0.02);
    EXPECT_NEAR((double)(c->history_view_end - s()->span_start) / span, 0.75, 0.02);
    // ImGui moves a window when an empty part of it is dragged, so an unchanged position shows
    // that the graph took the mouse.
    EXPECT_EQ(rec_pos(0), window_x);

    at(0.5f, true);
    at(0.5f, false);
    EXPECT_EQ(c->history_view_start, 0u);
    EXPECT_EQ(c->history_view_end, 0u);
}

}  // namespace

namespace {

class AreaGraphsLayout : public AreaGraphsWindow {
protected:
    // Fixes position and size before the panel opens its window, so that the layout does not
    // depend on the panel's own starting size.
    drawn_frame drawn_at(float w, float h)
    {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(20, 20));
        ImGui::SetNextWindowSize(ImVec2(w, h));
        squad_->draw(squad_, 1, 0);
        return drawn_frame_read();
    }
    // Needs an earlier frame(), or wanted_points is 0 and no series is made. Ids count up from 10
    // and the foe has 90, so n must not go above 80.
    std::vector<agent_record*> players(uint32_t n)
    {
        std::vector<agent_record*> list;
        agent_record* f = foe(90);
        for (uint32_t i = 0; i < n; i++) {
            agent_record* a = member((uint16_t)(10 + i));
            queued_event q = event(a, f, 500, 3000);
            pool_take(g_combat.fight_events, &q);
            list.push_back(a);
        }
        areagraphs_compute(squad_, n, list.data());
        return list;
    }
};

// The names of every column start the same way within their column.
TEST_F(AreaGraphsLayout, NamesStartAtTheSamePlaceInEveryColumn)
{
    p()->profession_icons_off = 1;
    frame();
    std::vector<agent_record*> list = players(3);
    // The first draw applies the new size and the second is measured, as ImGui settles some sizes
    // one frame late.
    drawn_at(1000, 500);
    drawn_frame f = drawn_at(1000, 500);
    std::vector<const drawn_run*> names;
    for (agent_record* a : list)
        if (const drawn_run* r = f.find_run(a->name, "sqlist")) names.push_back(r);
    ASSERT_EQ(names.size(), 3u) << f.dump();
    ImGuiStyle& style = ImGui::GetStyle();
    // A column is 21 times the width of "w" plus the window padding on both sides.
    float column_w = 21 * ImGui::CalcTextSize("w").x + 2 * style.WindowPadding.x;
    std::sort(names.begin(), names.end(), [](const drawn_run* a, const drawn_run* b) { return a->x0 < b->x0; });
    EXPECT_NEAR(names[1]->x0 - names[0]->x0, column_w, 1.0f);
    EXPECT_NEAR(names[2]->x0 - names[1]->x0, column_w, 1.0f);
}

// With every graph shown the player list still fits under them.
TEST_F(AreaGraphsLayout, PlayerListFitsUnderSeveralGraphs)
{
    // The defaults are written by this draw, so the switches below come after it. With outgoing
    // damage, shown while its byte is 0, eight graphs share the 400 pixels.
    frame();
    for (uint8_t* on : {&p()->dps_in, &p()->dps_out_target, &p()->dps_in_target, &p()->cleanse_out,
                        &p()->cleanse_in, &p()->strip_out, &p()->strip_in})
        *on = 1;
    players(6);
    drawn_at(700, 400);
    drawn_at(700, 400);
    ImGuiWindow* list = nullptr;
    ImGuiWindow* window = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        if (!w->Active) continue;
        // ImGui puts the parent's name into a child window's name, so the list matches "###squad"
        // too and has to be tested first.
        if (strstr(w->Name, "sqlist")) list = w;
        else if (strstr(w->Name, "###squad")) window = w;
    }
    ASSERT_NE(list, nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_LE(list->Rect().Max.y, window->InnerRect.Max.y + 0.5f);
}

// A selected player that is no longer listed is not read (its record may be gone).
TEST_F(AreaGraphsLayout, SelectionOfAPlayerNoLongerListedIsDropped)
{
    frame();
    std::vector<agent_record*> list = players(2);
    // On the heap and not in the list passed to the compute, so the draw can tell it is stale only
    // by comparing pointers.
    agent_record* gone = (agent_record*)heap_alloc(sizeof(agent_record));
    memset((void*)gone, 0, sizeof(agent_record));   // a freed record, its memory reused
    s()->selected = gone;
    drawn_at(700, 400);
    EXPECT_EQ(s()->selected, nullptr);
    s()->selected = list[1];
    drawn_at(700, 400);
    EXPECT_EQ(s()->selected, list[1]);
    heap_free(gone);
}

}  // namespace
