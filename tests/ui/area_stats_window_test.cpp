#include <string.h>
#include <string>

#include "tests/ui/ui_fixture.h"
#include "game/game_addr.h"
#include "game/gmem.h"
#include "imgui_internal.h"
#include "tests/world/world.h"
#include "ui/area_stats.h"
#include "ui/area_stats_window.h"
#include "ui/detail.h"
#include "support/drawn_text.h"

namespace {

class AreaStatsWindow : public ImGuiTest {
protected:
    void SetUp() override {
        world_start(&g_game_addr);   // the self agent is read from the game's character
        ImGuiTest::SetUp();
        areastats_columns_init(&g_combat);
        g_combat.map_is_ordinary = 1;
        g_combat.map_is_wvw = 0;
        g_combat.map_no_simulation = 0;
    }
    void TearDown() override {
        areastats_columns_free(&g_combat);
        ImGuiTest::TearDown();
    }

    // "chcli" number, open in ordinary maps (byte 1) and/or WvW (byte 2), prepared.
    panel_record* panel(uint32_t number, uint32_t visible = 0x100) {
        panel_record* r = panel_toggle_chcli(registry(), number);
        r->visible = visible;
        areastats_prepare(r);
        return r;
    }
    // A record bound to a world player that the game reports as the controlled character.
    agent_record* self_agent(const char* name, uint16_t id) {
        world_agent* w = world_add_agent(id, world_kind_player);
        world_character_of(w)->state |= 0x08;
        agent_record* a = agent(name);
        agent_bind(a, id);
        a->kind = world_kind_player;
        snprintf(a->name, agent_name_bytes, "%s", name);   // the bind names it after its id
        g_combat.self = a;
        EXPECT_EQ(combat_self_agent(&g_combat), a);
        return a;
    }
    static areastats_params* P(panel_record* r) { return areastats_params_of(r); }
    static areastats_state* S(panel_record* r) { return areastats_state_of(r); }

    // Rows with outgoing damage totals, all in combat, over a 10 s span.
    void rows(panel_record* r, std::vector<std::pair<const char*, uint32_t>> list) {
        areastats_state* s = S(r);
        s->row_count = 0;
        for (auto [name, total] : list) {
            agent_record* self = g_combat.self;
            bool is_self = self && self != g_combat.sentinel && strcmp(self->name, name) == 0;
            agent_record* a = is_self ? self : agent(name);
            a->ui_mark = 1;
            a->profession = 2;
            if (!is_self) a->unique_id = 100 + s->row_count;
            span_summary sum = {};
            sum.sums[2] = total;
            sum.seconds = 10.0f;
            s->summaries[s->row_count] = sum;
            s->agents[s->row_count++] = a;
        }
    }

    // Text drawn by a panel draw, one line per item: the window's End hands the log to
    // the clipboard callback. A new auto-sized window skips its items in its first frame,
    // so the draw runs in a frame before the logged one.
    static inline std::string captured;
    std::string drawn_text(panel_record* r) {
        areastats_draw(r, 1, 0);
        ImGui::Render();
        ImGui::NewFrame();
        ImGuiIO& io = ImGui::GetIO();
        auto* before = io.SetClipboardTextFn;
        io.SetClipboardTextFn = [](void*, const char* text) { captured += text; };
        captured.clear();
        ImGui::LogToClipboard();
        areastats_draw(r, 1, 0);
        ImGui::LogFinish();
        io.SetClipboardTextFn = before;
        return captured;
    }
};

TEST_F(AreaStatsWindow, FirstDrawDefaults) {
    panel_record* r = panel(0);
    areastats_params* p = P(r);
    EXPECT_STREQ(p->stats_format, "@1 (@2, @3)");
    EXPECT_STREQ(p->stats_format_other, "@1 (@2, @3)");
    EXPECT_EQ(p->max_rows, 10);
    EXPECT_EQ(p->window_width, 400);
    EXPECT_EQ(p->title_align[1], 0.5f);

    // The older short title format moves to the new field; paddings become whole pixels.
    memcpy(p->old_title_format, "@2 @5", 6);
    p->window_padding[0] = 2.6f;
    p->bar_padding[1] = 1.4f;
    p->self_on_top = 1;
    p->max_rows = 0;
    p->column = 9;
    areastats_prepare(r);
    EXPECT_STREQ(p->title_format, "@2 @5");
    EXPECT_EQ(p->window_padding[0], 3.0f);
    EXPECT_EQ(p->bar_padding[1], 1.0f);
    EXPECT_EQ(p->max_rows, 0);   // kept with self on top
    EXPECT_EQ(S(r)->column_flags[9], 1);
    EXPECT_EQ(S(r)->column_flags[0], 0);
}

TEST_F(AreaStatsWindow, StatsFormatTokens) {
    panel_record* r = panel(0);
    areastats_params* p = P(r);
    areastats_state* s = S(r);
    s->largest_total = 12345;
    s->smallest_total = 5;
    s->largest_per_second = 1234;
    areastats_row_values_out v = {500, 50, 25.0f, 200, 20, 40.0f};
    struct format_case {
        const char* format;
        uint8_t units_off, pad;
        const char* expected;
    } cases[] = {
        {"@1 (@2, @3)", 0, 0, "500 (50/s, 25%)"},
        {"@1@1", 0, 0, "500500"},                    // a token used twice prints twice
        {"@x@ @7 @", 0, 0, "@x@ @7 @"},              // anything else is copied
        {"@2 @5", 1, 0, "50 20"},                    // units off: bare numbers
        {"@4 @6", 0, 0, "200 40%"},
        {"[@1|@2|@3]", 0, 1, "[  500|  50/s|25%]"},  // widths of 12.3k and 1234
    };
    char out[areastats_text_bytes];
    for (const format_case& c : cases) {
        snprintf(p->stats_format, sizeof p->stats_format, "%s", c.format);
        p->units_off = c.units_off;
        p->pad_with_spaces = c.pad;
        areastats_format_stats(r, nullptr, &v, 0, out);
        EXPECT_STREQ(out, c.expected) << c.format;
    }
    // Other maps use their own format.
    g_combat.map_is_ordinary = 0;
    p->pad_with_spaces = 0;
    snprintf(p->stats_format_other, sizeof p->stats_format_other, "wvw @1");
    areastats_format_stats(r, nullptr, &v, 0, out);
    EXPECT_STREQ(out, "wvw 500");

    // A selected column prints the value with its unit.
    g_combat.map_is_ordinary = 1;
    p->units_off = 0;
    p->column = 9;
    areastats_format_stats(r, nullptr, &v, 12.34f, out);
    EXPECT_STREQ(out, "12/s");
    p->units_off = 1;
    areastats_format_stats(r, nullptr, &v, 0.25f, out);
    EXPECT_STREQ(out, "0.2");
}

TEST_F(AreaStatsWindow, TitleTextAndTitleFormat) {
    panel_record* r = panel(0);
    areastats_params* p = P(r);
    areastats_state* s = S(r);
    char out[areastats_text_bytes];
    areastats_title_text(r, out);
    EXPECT_STREQ(out, "Damage");

    p->incoming = 1;
    p->use_squad = 1;
    s->exclusion_mask = 4;
    p->window_ms = 1200;   // read as 5000
    areastats_title_text(r, out);
    EXPECT_STREQ(out, "Damage taken (group excl 5s)");

    p->incoming = p->use_squad = 0;
    p->window_ms = 0;
    s->exclusion_mask = 0;
    p->column = 9;   // normalized damage
    s->totals[0].sum = 900;
    snprintf(p->title_format, sizeof p->title_format, " @1 @2 @5 @6");
    struct sum_case {
        float sum;
        uint8_t units_off;
        const char* expected;
    } cases[] = {
        {0.05f, 1, "Damage (normalized) 0 0 - 0.05"},   // a column zeroes @1 to @4
        {12.6f, 1, "Damage (normalized) 0 0 - 13"},
        {-2.24f, 0, "Damage (normalized) 0/s 0 - -2.2/s"},
    };
    for (const sum_case& c : cases) {
        s->column_sum = c.sum;
        p->units_off = c.units_off;
        areastats_title_text(r, out);
        EXPECT_STREQ(out, c.expected);
    }

    // Damage mode sums; the named target; no default title.
    p->column = 0;
    p->default_title_off = 1;
    s->totals[0].sum_per_second = 90;
    snprintf(p->title_format, sizeof p->title_format, "@1 @2 @5");
    agent_record* t = agent("Boss");
    scoped_value<agent_record*> target{&g_combat.last_hostile_target, t};
    areastats_title_text(r, out);
    EXPECT_STREQ(out, "90/s 900 Boss");
    // Without simulation the format is left out.
    g_combat.map_no_simulation = 1;
    areastats_title_text(r, out);
    EXPECT_STREQ(out, "");
}

TEST_F(AreaStatsWindow, SortChoicesExcludeEachOther) {
    panel_record* r = panel(0);
    areastats_params* p = P(r);
    p->sort_per_second = 1;
    p->sort_subgroup = 1;
    areastats_sort_clicked(r, AREASTATS_SORT_BY_SUBGROUP);
    EXPECT_EQ(p->sort_per_second, 0);
    EXPECT_EQ(p->sort_subgroup, 1);
    p->sort_per_second = 1;
    areastats_sort_clicked(r, AREASTATS_SORT_PER_SECOND);
    EXPECT_EQ(p->sort_subgroup, 0);
    p->sort_match = 1;
    p->sort_vs_target = 1;
    areastats_sort_clicked(r, AREASTATS_SORT_MATCH);
    EXPECT_EQ(p->sort_per_second + p->sort_vs_target + p->sort_subgroup + p->sort_profession, 0);
    EXPECT_EQ(p->sort_match, 1);

    // Column pairs: 12 and 13 are the damage mode, others select themselves.
    areastats_select_column(r, 13);
    EXPECT_EQ(p->column, 0);
    EXPECT_EQ(p->incoming, 1);
    areastats_select_column(r, 15);
    EXPECT_EQ(p->column, 15);
    EXPECT_EQ(S(r)->column_flags[15], 1);
    areastats_select_column(r, 12);
    EXPECT_EQ(p->column, 0);
    EXPECT_EQ(p->incoming, 0);
    EXPECT_EQ(S(r)->column_flags[15], 0);
}

TEST_F(AreaStatsWindow, RowsTitleAndEmptyTexts) {
    panel_record* r = panel(0);
    std::string text = drawn_text(r);
    EXPECT_NE(text.find("No players in range"), std::string::npos);

    rows(r, {{"Ann", 100}, {"Bob", 300}});
    text = drawn_text(r);
    size_t bob = text.find("2:"), ann = text.find("Ann");
    EXPECT_NE(text.find("1:"), std::string::npos);
    EXPECT_LT(text.find("Bob"), ann);   // sorted by damage
    EXPECT_NE(bob, std::string::npos);
    EXPECT_NE(text.find("300 (30/s, 75%)"), std::string::npos);
    EXPECT_NE(text.find("100 (10/s, 25%)"), std::string::npos);
    EXPECT_STREQ(r->title, "Damage###chcli0");

    // A panel open only in WvW maps draws nothing in an ordinary map.
    panel_record* wvw = panel(1, 0x10000);
    rows(wvw, {{"Cid", 10}});
    EXPECT_EQ(drawn_text(wvw).find("Cid"), std::string::npos);
    EXPECT_EQ(ImGui::FindWindowByName(wvw->title), nullptr);

    g_combat.map_no_simulation = 1;
    text = drawn_text(r);
    EXPECT_NE(text.find("Simulation disabled"), std::string::npos);
    EXPECT_EQ(text.find("Ann"), std::string::npos);
}

TEST_F(AreaStatsWindow, SelfOnTopWithOneRowShowsItOnceWithItsNumber) {
    panel_record* r = panel(0);
    P(r)->self_on_top = 1;
    self_agent("Me", 40);
    rows(r, {{"Me", 100}});
    std::string text = drawn_text(r);
    EXPECT_NE(text.find("1: Me"), std::string::npos) << text;
    EXPECT_EQ(text.find("Me"), text.rfind("Me"));

    // Two rows: self first without a number, then the list; hidden from the list on request.
    rows(r, {{"Me", 100}, {"You", 300}});
    text = drawn_text(r);
    EXPECT_LT(text.find("Me"), text.find("1: You")) << text;
    EXPECT_NE(text.find("2: Me"), std::string::npos) << text;
    P(r)->hide_self = 1;
    text = drawn_text(r);
    EXPECT_LT(text.find("Me"), text.find("1: You")) << text;
    EXPECT_EQ(text.find("2:"), std::string::npos) << text;
    g_combat.self = g_combat.sentinel;
}

TEST_F(AreaStatsWindow, NameClicksOpenDetailExceptInAnonymousMode) {
    panel_record* r = panel(0);
    areastats_params* p = P(r);
    p->index_numbers_off = p->profession_icons_off = 1;   // the name starts the row
    rows(r, {{"Bob", 100}});
    agent_record* bob = S(r)->agents[0];
    ImGuiIO& io = ImGui::GetIO();
    // Left click at the start of the first row, in a frame after the window was laid out.
    auto click = [&] {
        drawn_text(r);
        ImGuiWindow* w = ImGui::FindWindowByName(r->title);
        ASSERT_NE(w, nullptr);
        ImGui::Render();
        io.MousePos = ImVec2(w->InnerRect.Min.x + 4, w->InnerRect.Min.y + 4);
        io.MouseDown[0] = true;
        ImGui::NewFrame();
        areastats_draw(r, 1, 0);
        ImGui::Render();
        io.MouseDown[0] = false;
        ImGui::NewFrame();
    };

    p->anonymous = 1;
    std::string text = drawn_text(r);
    EXPECT_EQ(text.find("Bob"), std::string::npos) << text;   // named as the spare record
    click();
    EXPECT_EQ(bob->detail_panel, nullptr);
    EXPECT_EQ(S(r)->hovered, nullptr);

    p->anonymous = 0;
    p->account_names = 1;
    if (bob->account) snprintf(bob->account, 64, "Bob.1234");
    click();
    auto* detail = (panel_record*)bob->detail_panel;
    ASSERT_NE(detail, nullptr);
    EXPECT_EQ(bob->detail_panel_id, (uint64_t)(uintptr_t)r);
    EXPECT_EQ(detail->visible, 1u);
    // The Detail window knows where it was opened from.
    detail_state* d = detail_state_of(detail);
    EXPECT_EQ(d->source_number, S(r)->instance);
    EXPECT_EQ(d->account_names, 1);
    EXPECT_EQ(d->from_area_buffs, 0);
    EXPECT_EQ(d->buffs, 0);
    // A second click closes the window this panel opened.
    click();
    EXPECT_EQ(detail->visible, 0u);
}

TEST_F(AreaStatsWindow, RightClickOpensTheOptionsWithTheDamageModeChoices) {
    panel_record* r = panel(0);
    rows(r, {{"Bob", 100}});
    drawn_text(r);
    ImGuiWindow* w = ImGui::FindWindowByName(r->title);
    ASSERT_NE(w, nullptr);
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(w->InnerRect.Min.x + 4, w->InnerRect.Min.y + 4);
    for (bool down : {true, false}) {   // context popups open on release
        ImGui::Render();
        io.MouseDown[1] = down;
        ImGui::NewFrame();
        areastats_draw(r, 1, 0);
    }
    ImGui::Render();
    ImGui::NewFrame();
    std::string text = drawn_text(r);
    EXPECT_NE(text.find("sort by per second"), std::string::npos) << text;
    EXPECT_NE(text.find("sort by subgroup"), std::string::npos);
    EXPECT_NE(text.find("Display"), std::string::npos);

    // With a column selected the damage sorts are gone.
    P(r)->column = 9;
    text = drawn_text(r);
    EXPECT_EQ(text.find("sort by per second"), std::string::npos) << text;
    EXPECT_NE(text.find("sort by subgroup"), std::string::npos);
}

TEST_F(AreaStatsWindow, CombinedBarsSpanTheMatchingOpenPanels) {
    panel_record* a = panel(0);
    panel_record* b = panel(1);
    panel_record* c = panel(2, 0x10000);   // WvW only
    panel_record* d = panel(3);            // combines, but with squad durations
    for (panel_record* r : {a, b, c, d}) P(r)->combine_bars = 1;
    P(b)->window_width = 300;
    P(b)->sort_match = 1;
    P(b)->sort_match_number = 1;
    P(c)->sort_match = 1;
    P(c)->sort_match_number = 1;
    P(d)->use_squad = 1;
    P(d)->sort_match = 1;
    P(d)->sort_match_number = 1;
    ImGui::GetStyle().WindowPadding = ImVec2(5, 0);
    float total = 0, offset = 0;
    ASSERT_TRUE(areastats_combined_span(b, &total, &offset));
    EXPECT_EQ(total, 390 + 290);
    EXPECT_EQ(offset, 390);
    ASSERT_TRUE(areastats_combined_span(a, &total, &offset));
    EXPECT_EQ(total, 680);
    EXPECT_EQ(offset, 0);
    P(a)->combine_bars = 0;
    EXPECT_FALSE(areastats_combined_span(a, &total, &offset));
    ImGui::GetStyle().WindowPadding = ImVec2(0, 0);
}

}  // namespace

namespace {

// A profession without an icon image leaves no gap: the name starts where the icon would.
TEST_F(AreaStatsWindow, RowWithoutAnIconImageHasNoGapBeforeItsName) {
    panel_record* r = panel(0);
    areastats_params* p = P(r);
    p->index_numbers_off = 1;
    rows(r, {{"Bob", 100}});
    auto icons = g_main.icon_table;
    g_main.icon_table = nullptr;   // no images (a frame test of this process may have loaded them)
    float at[2] = {-1, -1};
    for (uint8_t off : {0, 1}) {
        p->profession_icons_off = off;
        drawn_text(r);
        areastats_draw(r, 1, 0);
        drawn_frame f = drawn_frame_read();
        ImGui::NewFrame();
        const drawn_run* name = f.find_run("Bob");
        EXPECT_NE(name, nullptr) << f.dump();
        if (name) at[off] = name->x0;
    }
    g_main.icon_table = icons;
    EXPECT_NEAR(at[0], at[1], 0.5f);
}

}  // namespace
