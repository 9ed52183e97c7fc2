#include <string>

#include "base/lang.h"
#include "base/text.h"
#include "combat/agent_fields.h"
#include "host/main_state.h"
#include "imgui.h"
#include "support/drawn_text.h"
#include "support/lock_order.h"
#include "tests/support/drawn_text.h"
#include "tests/ui/detail_fixture.h"
#include "ui/detail.h"
#include "ui/detail_compute.h"
#include "ui/detail_summary.h"
#include "ui/detail_tables.h"
#include "ui/detail_window.h"
#include "ui/widgets.h"

namespace {

// A Detail panel record for the fixture's member, the built-in UI strings and a headless
// ImGui context whose frames the tests drive.
class DetailWindow : public DetailTest {
protected:
    detail_state* s_ = nullptr;
    lang_table* table_ = nullptr;
    lang_table* saved_lang_ = nullptr;
    ImGuiContext* imgui_ = nullptr;
    char title_[panel_text_bytes] = {};
    HANDLE saved_metrics_ = nullptr;

    void SetUp() override
    {
        table_ = (lang_table*)heap_alloc_untracked(sizeof(lang_table));
        memset(table_, 0, sizeof(lang_table));
        saved_lang_ = g_main.lang;
        g_main.lang = table_;
        lang_set_defaults();
        saved_metrics_ = g_main.thread_metrics;
        g_main.thread_metrics = INVALID_HANDLE_VALUE;   // recomputes are not queued
        DetailTest::SetUp();
        make_panel(0, sizeof(detail_state));
        rec_.name = (char*)"detail";
        rec_.title = title_;
        s_ = detail_state_of(&rec_);
        detail_state_init(s_, a_);
        s_->instance = 2;
        a_->detail_panel = &rec_;
        give(hit(a_, f_, 700, 2500));
        detail_compute(&rec_);
        imgui_ = imgui_headless_context();
        ImGui::NewFrame();
    }

    void TearDown() override
    {
        ImGui::Render();
        ImGui::DestroyContext(imgui_);
        detail_state_free(s_);
        a_->detail_panel = nullptr;
        rec_.name = nullptr;
        rec_.title = nullptr;
        DetailTest::TearDown();
        g_main.thread_metrics = saved_metrics_;
        g_main.lang = saved_lang_;
        heap_free(table_);
    }

    void next_frame()
    {
        ImGui::Render();
        ImGui::NewFrame();
    }

    // One frame of the window; what it drew.
    drawn_frame drawn()
    {
        detail_draw(&rec_, 1, 0);
        drawn_frame f = drawn_frame_read();
        ImGui::NewFrame();
        return f;
    }

    // Input set now is read by the next frame: a step is two frames.
    drawn_frame step()
    {
        drawn();
        return drawn();
    }

    // Moves the mouse to the middle of the first drawn line holding text and clicks
    // (button 0 left, 1 right); returns a frame drawn after the release.
    drawn_frame click(const drawn_frame& f, const std::string& text, int button, const std::string& window = "")
    {
        const drawn_line* l = f.find(text, window);
        EXPECT_NE(l, nullptr) << text << " not drawn:\n" << f.dump();
        if (!l) return f;
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2((l->x0 + l->x1) / 2, l->y + ImGui::GetFontSize() / 2);
        step();
        io.MouseDown[button] = true;
        step();
        io.MouseDown[button] = false;
        step();
        return drawn();   // a pop-up opened by the release shows from its second frame
    }

    drawn_frame hover(const drawn_frame& f, const std::string& text, const std::string& window = "")
    {
        const drawn_line* l = f.find(text, window);
        EXPECT_NE(l, nullptr) << text << " not drawn:\n" << f.dump();
        if (!l) return f;
        ImGui::GetIO().MousePos = ImVec2((l->x0 + l->x1) / 2, l->y + ImGui::GetFontSize() / 2);
        step();
        return drawn();
    }

    std::string title()
    {
        char out[panel_text_bytes];
        detail_title_text(&rec_, out, sizeof out);
        return out;
    }

    static std::string seconds(double s)
    {
        char out[64];
        fmt_duration(s, out, sizeof out, 0, 0, 0);
        return out;
    }
};

TEST_F(DetailWindow, TitleNamesTheAgentItsModeAndTheViewOrRange)
{
    std::string length = seconds(10);
    EXPECT_EQ(title(), std::string(a_->name) + " (time: " + length + ")###detail2");
    s_->exclude_mask = 1;
    EXPECT_EQ(title(), std::string(a_->name) + " (excl) (time: " + length + ")###detail2");
    s_->fight_span = 1;
    EXPECT_NE(title().find(" (group excl) "), std::string::npos) << title();
    s_->fight_span = 0;
    s_->exclude_mask = 0;
    // A dragged range shows both ends from the view's oldest event (2500 ms).
    detail_range_press(&rec_, 0.3f);
    detail_range_release(&rec_, 0.6f);
    EXPECT_EQ(title(), std::string(a_->name) + " (range: " + seconds(1.5) + " - " + seconds(4.5) + ")###detail2");
    // Another panel's agent, or a foe: "0", or the species and no time.
    a_->detail_panel = nullptr;
    EXPECT_EQ(title().substr(0, 2), "0 ");
    s_->agent = f_;
    f_->detail_panel = &rec_;
    // (the species id is read from the game's record, absent here)
    EXPECT_EQ(title(), std::string(f_->name) + " (" + std::to_string(agent_species_id(f_)) + ")###detail2");
    f_->detail_panel = nullptr;
}

TEST_F(DetailWindow, DrawShowsTheBodyOnlyForAShownSquadMember)
{
    struct kase {
        agent_record** agent;
        bool attached;
        bool body;
    } cases[] = {{&a_, true, true}, {&f_, true, false}, {&a_, false, false}};
    for (const kase& k : cases) {
        s_->agent = *k.agent;
        (*k.agent)->detail_panel = k.attached ? &rec_ : nullptr;
        s_->header_width = 0;
        s_->graph_width = detail_graph_width;
        detail_draw(&rec_, 1, 0);
        next_frame();
        EXPECT_EQ(s_->header_width > 0, k.body);
        EXPECT_EQ(s_->graph_width > detail_graph_width, k.body);
        EXPECT_NE(s_->log_lines, nullptr);
        EXPECT_NE(s_->filter_log, nullptr);
        EXPECT_NE(std::string(rec_.title).find("###detail2"), std::string::npos);
        (*k.agent)->detail_panel = nullptr;
    }
    a_->detail_panel = &rec_;
    s_->agent = a_;
    // Every tab and side draws from the computed tables without fault.
    for (uint32_t i = 0; i < detail_mode_button_count; i++) {
        detail_mode_apply(s_, i);
        detail_draw(&rec_, 1, 0);
        next_frame();
    }
    rec_.visible = 0;
    s_->header_width = 0;
    detail_draw(&rec_, 1, 0);
    EXPECT_EQ(s_->header_width, 0.0f);
}

TEST_F(DetailWindow, ModeButtonsSetTabsAndAskForRecomputeOnDirectionOrSide)
{
    struct kase {
        uint32_t button;
        uint8_t tab, buffs, incoming, friendly;
        uint32_t recompute;
    } cases[] = {{1, 0, 1, 0, 0, 0}, {3, 1, 0, 0, 0, 0}, {6, 1, 0, 1, 0, 1}, {2, 3, 0, 1, 0, 0},
                 {8, 3, 0, 1, 1, 1}, {4, 2, 0, 1, 1, 0}, {5, 2, 0, 0, 1, 1}, {0, 0, 0, 0, 1, 0}};
    for (const kase& k : cases) {
        SCOPED_TRACE(k.button);
        EXPECT_EQ(detail_mode_apply(s_, k.button), k.recompute);
        EXPECT_EQ(s_->tab, k.tab);
        EXPECT_EQ(s_->buffs, k.buffs);
        EXPECT_EQ(s_->incoming, k.incoming);
        EXPECT_EQ(s_->friendly, k.friendly);
        EXPECT_EQ(detail_mode_active(s_, k.button), 1u);
    }
    // Exactly one tab button, one direction and one side are lit.
    uint32_t lit = 0;
    for (uint32_t i = 0; i < detail_mode_button_count; i++) lit += detail_mode_active(s_, i);
    EXPECT_EQ(lit, 3u);
}

TEST_F(DetailWindow, SummaryRowsByDirectionAndMap)
{
    detail_summary& sum = s_->summary;
    sum.span_seconds = 20;
    sum.channel_pct = 130;
    sum.cancel_ms = 5000;
    sum.down_ms = 2000;
    sum.outgoing.kills = 3;
    auto find = [&](uint32_t ordinary, uint16_t label, std::string* value) {
        detail_summary_line lines[detail_summary_line_max];
        uint32_t n = detail_summary_lines(s_, ordinary, lines, detail_summary_line_max);
        for (uint32_t i = 0; i < n; i++)
            if (lines[i].label == label) {
                if (value) *value = lines[i].value;
                return true;
            }
        return false;
    };
    struct kase {
        uint8_t incoming;
        uint32_t ordinary;
        bool kills, uptime;
    } cases[] = {{0, 1, false, true}, {0, 0, true, true}, {1, 0, false, false}, {1, 1, false, false}};
    for (const kase& k : cases) {
        s_->incoming = k.incoming;
        EXPECT_EQ(find(k.ordinary, 380, nullptr), k.kills);
        EXPECT_EQ(find(k.ordinary, 381, nullptr), k.kills);
        EXPECT_EQ(find(k.ordinary, 378, nullptr), k.uptime);
        EXPECT_EQ(find(k.ordinary, 367, nullptr), k.uptime);
        EXPECT_TRUE(find(k.ordinary, 342, nullptr));
        EXPECT_TRUE(find(k.ordinary, 373, nullptr));
    }
    s_->incoming = 0;
    std::string v;
    ASSERT_TRUE(find(1, 378, &v));
    EXPECT_EQ(v, "100.00%");
    ASSERT_TRUE(find(1, 351, &v));
    EXPECT_EQ(v, "25.00%");     // 5 s of a 20 s span
    ASSERT_TRUE(find(1, 367, &v));
    EXPECT_EQ(v, "10.00%");
    ASSERT_TRUE(find(0, 380, &v));
    EXPECT_EQ(v, "3");
    // Spacing: after dodge uptime, before crit, two before the cleanses, before down time.
    detail_summary_line lines[detail_summary_line_max];
    uint32_t n = detail_summary_lines(s_, 1, lines, detail_summary_line_max);
    for (uint32_t i = 0; i < n; i++) {
        uint16_t l = lines[i].label;
        uint32_t want = l == 368 || l == 346 || l == 367 ? 1 : l == 355 ? 2 : 0;
        EXPECT_EQ(lines[i].spacing_before, want) << lines[i].label;
    }
}

TEST_F(DetailWindow, PressAndReleaseOverTheGraphSelectAndClearARange)
{
    ImGuiIO& io = ImGui::GetIO();
    auto drag = [&](float x) {
        io.MousePos = ImVec2(x, 50);
        io.MouseDown[0] = true;
        next_frame();
        detail_graph_hover(&rec_, 100, 400);
        io.MouseDown[0] = false;
        next_frame();
        detail_graph_hover(&rec_, 100, 400);
    };
    io.MousePos = ImVec2(180, 50);
    io.MouseDown[0] = true;
    next_frame();
    detail_graph_hover(&rec_, 100, 400);   // press at 0.2 of the 10 s view
    io.MousePos = ImVec2(300, 50);
    io.MouseDown[0] = false;
    next_frame();
    detail_graph_hover(&rec_, 100, 400);   // release at 0.5
    EXPECT_EQ(a_->view_start_override, 3000u);
    EXPECT_EQ(a_->view_end_override, 6000u);
    EXPECT_NE(title().find("(range: "), std::string::npos);
    drag(250);                              // a press on a range clears it
    EXPECT_EQ(a_->view_start_override, 0u);
    EXPECT_EQ(a_->view_end_override, 0u);
    EXPECT_NE(title().find("(time: "), std::string::npos);
}

}  // namespace

namespace {

class DetailTables : public DetailWindow {
protected:
    // One frame of the skill list in a fixed window at (100, 100); returns its height.
    float skill_list_frame(uint32_t flags)
    {
        ImGui::SetNextWindowPos(ImVec2(100, 100));
        ImGui::SetNextWindowSize(ImVec2(600, 400));
        ImGui::Begin("tables", NULL, ImGuiWindowFlags_NoDecoration);
        float top = ImGui::GetCursorPosY();
        skill_row** list = skill_list_select(0, flags & detail_table_buffs, 0, &s_->skills);
        detail_skill_table(list, s_->skills.capacity, &s_->span, a_, &s_->hover_skills, "", 0, flags, 0);
        float height = ImGui::GetCursorPosY() - top;
        ImGui::End();
        next_frame();
        return height;
    }
};

TEST_F(DetailTables, SkillRowsHoverAndAClickTogglesTheSelection)
{
    float line = ImGui::GetTextLineHeightWithSpacing();
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(150, 100 + line / 2);
    EXPECT_GT(skill_list_frame(detail_table_numbers), 1.5f * line);   // a row and the closing line
    skill_list_frame(detail_table_numbers);
    EXPECT_EQ(s_->hover_skills, (uint64_t)(uintptr_t)&skills_[skill_strike]);
    for (uint32_t want : {skill_strike + 1, 0u}) {
        io.MouseDown[0] = true;
        skill_list_frame(detail_table_numbers);
        io.MouseDown[0] = false;
        skill_list_frame(detail_table_numbers);
        EXPECT_EQ(s_->skill_selected, want);
    }
    // The strike skill has no buff row: the buffs list is a single " ".
    io.MousePos = ImVec2(-100, -100);
    EXPECT_LT(skill_list_frame(detail_table_buffs), 1.5f * line);
    EXPECT_EQ(s_->hover_skills, ~0ull);
}

}  // namespace

namespace {

// The removal and cancel tooltips list their entries largest first; removals of buffs that
// stack to 25 come after a spacing line.
TEST_F(DetailTables, RemovalAndCancelTooltipsListLargestFirstInTwoPasses)
{
    char names[4][16] = {"Alpha", "Bravo", "Charlie", "Delta"};
    uint32_t ids[4] = {11, 12, 13, 14};
    for (uint32_t i = 0; i < 4; i++) skills_[ids[i]].name = names[i];
    g_combat.stacking_kinds[0] = 7;
    g_combat.stacking_kinds[3] = 8;
    skills_[12].stacking_kind = 8;   // Bravo stacks to 25
    slot_pool* removals = combat_pool_new(16, sizeof(removal_entry));
    slot_pool* cancels = combat_pool_new(16, sizeof(cancel_entry));
    removal_entry r[4] = {{11, 2, 0, 3000}, {12, 5, 0, 1000}, {13, 3, 0, 2000}, {14, 9, 1, 500}};
    for (const removal_entry& e : r) pool_take(removals, &e);
    cancel_entry c[3] = {{11, 4, 100}, {12, 1, 900}, {13, 2, 500}};
    for (const cancel_entry& e : c) pool_take(cancels, &e);
    pool_sort(removals, removal_cmp);   // as the Summary's build leaves it
    auto draw = [&](auto body) {
        ImGui::SetNextWindowPos(ImVec2(100, 100));
        ImGui::SetNextWindowSize(ImVec2(600, 400));
        ImGui::Begin("tip", NULL, ImGuiWindowFlags_NoDecoration);
        body();
        ImGui::End();
        drawn_frame f = drawn_frame_read();
        ImGui::NewFrame();
        std::vector<std::string> rows;
        std::vector<float> ys;
        for (const drawn_line& l : f.lines)
            if (l.window == "tip") rows.push_back(l.text.substr(0, l.text.find(' '))), ys.push_back(l.y);
        return std::make_pair(rows, ys);
    };
    auto [cleanses, y] = draw([&] { detail_removal_tooltip(removals, 0); });
    ASSERT_EQ(cleanses, (std::vector<std::string>{"Charlie", "Alpha", "Bravo"}));
    float line = ImGui::GetTextLineHeightWithSpacing();
    EXPECT_NEAR(y[1] - y[0], line, 0.5f);
    EXPECT_GT(y[2] - y[1], line + 1);   // the spacing line before the 25-stack pass
    auto strips = draw([&] { detail_removal_tooltip(removals, 1); }).first;
    EXPECT_EQ(strips, (std::vector<std::string>{"Delta"}));
    auto by_count = draw([&] { detail_cancel_tooltip(cancels, cancel_cmp_count, 1); }).first;
    EXPECT_EQ(by_count, (std::vector<std::string>{"Alpha", "Charlie", "Bravo"}));
    auto by_time = draw([&] { detail_cancel_tooltip(cancels, cancel_cmp_time, 0); }).first;
    EXPECT_EQ(by_time, (std::vector<std::string>{"Bravo", "Charlie", "Alpha"}));
    auto none = draw([&] { detail_removal_tooltip(nullptr, 0); }).first;
    EXPECT_EQ(none, (std::vector<std::string>{"n/a"}));
    pool_destroy_free(removals);
    pool_destroy_free(cancels);
    for (uint32_t id : ids) skills_[id].name = nullptr;
}

}  // namespace

namespace {

// The options pop-up opened from the Summary column: its group history takes the fight
// lock, so it is drawn after the agent's lock is left (the game thread takes the fight
// lock first, then the agent's).
TEST_F(DetailWindow, GroupHistoryMenuIsDrawnOutsideTheAgentsLock)
{
    s_->fight_span = 1;
    drawn();   // a new window is measured in its first frame, drawn from the second
    drawn_frame f = drawn();
    f = click(f, "dps out", 1, "summary");
    ASSERT_TRUE(f.has("group history")) << f.dump();
    f = hover(f, "group history");
    f = drawn();
    EXPECT_TRUE(f.has("current")) << f.dump();
    for (const std::string& v : lock_order_violations()) ADD_FAILURE() << v;
    // The agent's own history, from the list's child, under the agent's lock alone.
    ImGui::GetIO().MousePos = ImVec2(-100, -100);
    f = drawn();
    f = drawn();
    s_->fight_span = 0;
    f = drawn();
    const drawn_line* list_line = f.find("1:");
    ASSERT_NE(list_line, nullptr) << f.dump();
    f = click(f, "1:", 1);
    ASSERT_TRUE(f.has("history")) << f.dump();
    f = hover(f, "history");
    f = drawn();
    EXPECT_TRUE(f.has("current")) << f.dump();
    for (const std::string& v : lock_order_violations()) ADD_FAILURE() << v;
}

}  // namespace

namespace {

// Tab 3 lists the boon time the agent gave each subgroup, on either side.
TEST_F(DetailWindow, BuffDistributionListsSubgroupsOnBothSides)
{
    agent_record* b = member(5);
    queued_event q = hit(a_, b, 4000, 3000, skill_boon, 0);
    q.category = CAT_BUFF_APPLY;
    q.ev.buff = 1;
    q.dst_subgroup = 2;
    give(q);
    detail_compute(&rec_);
    s_->tab = 3;
    for (uint8_t friendly : {0, 1}) {
        SCOPED_TRACE(friendly);
        s_->friendly = friendly;
        drawn();
        drawn_frame f = drawn();
        EXPECT_TRUE(f.has("2 (subgroup)", "list")) << f.dump();
    }
}

// A target whose name was not known at the computation shows the name once it arrives.
TEST_F(DetailWindow, TargetRowTakesItsNameWhenItArrives)
{
    queued_event q = hit(a_, f_, 500, 3000);
    q.dst_code = 88;
    give(q);
    detail_compute(&rec_);
    s_->tab = 1;
    drawn();
    drawn_frame f = drawn();
    auto name_of_row = [](const drawn_frame& f, const std::string& value) -> std::string {
        const drawn_line* l = f.find(value, "list");
        if (!l || l->runs.size() < 2) return "";
        return l->runs[1].text;   // after the row number
    };
    EXPECT_EQ(name_of_row(f, "500.0"), "0") << f.dump();   // the default name for now
    name_record* n = name_record_get(&g_combat, 88, 0, NAME_KIND_RECORD, g_combat.name_pools[NAME_POOL_SPECIES]);
    snprintf(n->text, sizeof n->text, "Wolf");
    f = drawn();
    EXPECT_EQ(name_of_row(f, "500.0"), "Wolf") << f.dump();
    auto list = (target_row**)table_list_select(0, 0, &s_->targets);
    bool kept = false;
    for (uint32_t i = 0; i < table_rows_used(list, (uint32_t)s_->targets.capacity); i++)
        if (list[i]->id == 88) kept = list[i]->name == n;
    EXPECT_TRUE(kept);
}

}  // namespace

namespace {

// Count rows show the count against the hits in their tooltip, not the count as a share.
// At the size a Detail window first opens with, the Summary column shows every row whole:
// none is cut by the bottom edge or left for the scroll bar.
TEST_F(DetailWindow, SummaryShowsEveryRowAtTheFirstSize)
{
    struct kase {
        uint32_t ordinary;   // WvW and other maps add the kill and down rows
        uint8_t incoming;
    } cases[] = {{1, 0}, {0, 0}, {1, 1}};
    uint32_t instance = 10;
    uint32_t ordinary_before = g_combat.map_is_ordinary;
    for (const kase& k : cases) {
        g_combat.map_is_ordinary = k.ordinary;
        s_->incoming = k.incoming;
        s_->instance = instance++;   // a window ImGui has not seen: its first size applies
        drawn_frame f;
        for (int i = 0; i < 4; i++) f = drawn();
        detail_summary_line lines[detail_summary_line_max];
        uint32_t n = detail_summary_lines(s_, k.ordinary, lines, detail_summary_line_max);
        for (uint32_t i = 0; i < n; i++) {
            const char* label = ui_text(lines[i].label);
            const drawn_run* row = nullptr;
            for (const drawn_run& r : f.runs)
                if (r.text == label && r.window.find("summary") != std::string::npos) row = &r;
            ASSERT_NE(row, nullptr) << label << ":\n" << f.dump("summary");
            EXPECT_FALSE(row->hidden || row->clipped)
                << "map " << k.ordinary << " incoming " << (int)k.incoming << ": " << label << " cut at y "
                << row->y0 << ":\n" << f.dump("summary");
        }
    }
    g_combat.map_is_ordinary = ordinary_before;
}

TEST_F(DetailWindow, CountRowTooltipsShowTheCountOfTheHits)
{
    s_->summary.outgoing.interrupts = 3;
    s_->summary.outgoing.hits = 10;
    drawn();
    drawn_frame f = hover(drawn(), "interrupts", "summary");
    EXPECT_TRUE(f.has("3 / 10 (30%)", "Tooltip")) << f.dump("Tooltip");
    g_combat.map_is_ordinary = 0;
    s_->summary.outgoing.kills = 4;
    s_->summary.minion_out.kills = 1;
    f = hover(drawn(), "killed", "summary");
    EXPECT_TRUE(f.has("3 / 4 (75%)", "Tooltip")) << f.dump("Tooltip");
    EXPECT_TRUE(f.has("1 / 1 (100%)", "Tooltip")) << f.dump("Tooltip");
}

}  // namespace
