/*
 * Drives the Area Buffs window through headless ImGui frames and checks what is drawn, what clicks
 * and hovering do, and the text and settings helpers behind it. The drawing tests run
 * areabuffs_compute to fill the panel's state, then call frame() and inspect that state, ImGui's
 * window list or the drawn text; the compute comes first because drawing shows stored results.
 * Mouse tests work out pixel positions from the ImGui style and need several frames per action.
 * The fixture lends the globals its own skill and language tables and takes them back in TearDown.
 */
#include "tests/support/drawn_text.h"
#include "tests/ui/area_fixture.h"

#include <math.h>
#include <string.h>

#include <vector>

#include "imgui.h"
#include "imgui_internal.h"

#include "base/lang.h"
#include "support/drawn_text.h"
#include "ui/area_buffs.h"
#include "ui/area_buffs_window.h"
#include "ui/area_graphs.h"
#include "ui/detail.h"

namespace {

constexpr uint32_t buff_a = 740, buff_b = 725, buff_c = 1187, buff_d = 717, buff_e = 718;

// A "bufftable0" record with a name and title, drawn in a headless ImGui frame.
class AreaBuffsWindow : public AreaTest {
protected:
    ImGuiContext* context_ = nullptr;
    lang_table* table_ = nullptr;
    lang_table* lang_before_ = nullptr;

    std::vector<skill_record> skills_ = std::vector<skill_record>(4096);

    void SetUp() override
    {
        AreaTest::SetUp();
        g_combat.skills = skills_.data();
        g_combat.skill_count = (uint32_t)skills_.size();
        // lang_set_defaults writes into whatever table g_main.lang points to, so a private one is
        // put in place first and the previous one is kept for TearDown.
        lang_before_ = g_main.lang;
        table_ = (lang_table*)heap_alloc(sizeof(lang_table));
        g_main.lang = table_;
        lang_set_defaults();
        make_panel(areabuffs_params_bytes, areabuffs_state_bytes);
        rec_.name = (char*)heap_alloc(16);
        strcpy(rec_.name, "bufftable0");
        rec_.title = (char*)heap_alloc(panel_text_bytes);
        rec_.anchor_name = (char*)heap_alloc(panel_text_bytes);
        context_ = imgui_headless_context();
    }
    void TearDown() override
    {
        ImGui::DestroyContext(context_);
        // Frees what computing and drawing left in the state. After the removal test this is the
        // second call, and it finds the pointers already null.
        areabuffs_free(&rec_);
        heap_free(rec_.name);
        heap_free(rec_.title);
        heap_free(rec_.anchor_name);
        rec_.name = rec_.title = rec_.anchor_name = nullptr;
        g_main.lang = lang_before_;
        heap_free(table_);
        g_combat.skills = nullptr;
        g_combat.skill_count = 0;
        AreaTest::TearDown();
    }
    areabuffs_params* p() { return areabuffs_params_of(&rec_); }
    areabuffs_state* s() { return areabuffs_state_of(&rec_); }

    // Runs one complete ImGui frame around the panel's draw. ImGui finds the hovered window from
    // the previous layout and detects clicks by comparing frames, so callers repeat this to let
    // either take effect.
    void frame()
    {
        ImGui::NewFrame();
        areabuffs_draw(&rec_, 1, 0);
        ImGui::Render();
    }
    // Searches for part of the name because ImGui stores the visible title together with the ###
    // id. Its list also keeps windows that are no longer drawn, so Active is needed to tell
    // whether the last frame drew one.
    static bool window_exists(const char* part)
    {
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (strstr(w->Name, part) && w->Active) return true;
        return false;
    }
    queued_event buff(agent_record* src, agent_record* dst, uint32_t skill, int32_t ms, uint64_t time)
    {
        queued_event q = event(src, dst, ms, time, 0);
        q.category = CAT_BUFF_APPLY;
        q.ev.skill = skill;
        q.ev.shields = 1;
        return q;
    }
};

// A zeroed record gets lists, names and limits, and its 5000 ms window is raised to the 10000
// minimum. The second record keeps what was chosen: one id in slot 2 leaves slot 0 empty, and a
// name length of -1 stays, while 0 counted as unset and became 19.
TEST_F(AreaBuffsWindow, DefaultsFillEmptySettings)
{
    areabuffs_params q = {};
    q.window_ms = 5000;
    areabuffs_apply_defaults(&q);
    EXPECT_EQ(q.lists[0][0], 740u);
    EXPECT_EQ(q.lists[0][3], 30328u);
    EXPECT_EQ(q.lists[0][4], 0u);
    EXPECT_EQ(q.lists[1][7], 743u);
    EXPECT_STREQ(q.list_names[0], "1");
    EXPECT_STREQ(q.list_names[1], "2");
    EXPECT_EQ(q.window_ms, 10000u);
    EXPECT_EQ(q.max_rows, 10);
    EXPECT_EQ(q.name_length, 19);
    EXPECT_EQ(q.match_number, 1);

    areabuffs_params kept = {};
    kept.self_on_top = 1;
    kept.lists[0][2] = 5;   // one id among the first four keeps the list
    kept.name_length = -1;
    areabuffs_apply_defaults(&kept);
    EXPECT_EQ(kept.max_rows, 0);
    EXPECT_EQ(kept.lists[0][0], 0u);
    EXPECT_EQ(kept.name_length, -1);
}

// The parts in brackets come in the order group, excl, seconds, and the brackets go when there are
// none. 12500 ms is 12.5 s and reads 13s, so the seconds are rounded, not cut.
TEST_F(AreaBuffsWindow, TitleNamesTheOptionsThatApply)
{
    char title[128];
    struct title_case {
        uint8_t list_title, use_squad, exclude0;
        uint32_t window_ms;
        const char* text;
    } cases[] = {
        {0, 0, 0, 0, "Area Buffs"},
        {1, 0, 0, 0, "boons"},
        {0, 1, 0, 0, "Area Buffs (group)"},
        {0, 1, 1, 12500, "Area Buffs (group excl 13s)"},
        {1, 0, 1, 0, "boons (excl)"},
    };
    for (const title_case& c : cases) {
        areabuffs_params q = {};
        strcpy(q.list_names[0], "boons");
        q.list_name_title = c.list_title;
        q.use_squad = c.use_squad;
        q.window_ms = c.window_ms;
        areabuffs_title_text(&q, c.exclude0 ? 1 : 0, title, sizeof title);
        EXPECT_STREQ(title, c.text);
    }
}

// Values are thousandths of a full stack and the text is hundredths, so the text is value / 10: 25
// stacks are 25000 and read 2500. At 1000000 the number would need six digits, and the bang
// replaces it.
TEST_F(AreaBuffsWindow, CellTextTurnsToBangAtAThousandTimesFull)
{
    char text[16];
    struct cell_case {
        float value;
        const char* text;
    } cases[] = {{0, "0"}, {1000, "100"}, {25000, "2500"}, {999000, "99900"}, {1000000, "!"}, {5e6f, "!"}};
    for (const cell_case& c : cases) {
        areabuffs_cell_text(c.value, text, sizeof text);
        EXPECT_STREQ(text, c.text) << c.value;
    }
}

// The editor shows the slots before the second empty one, which leaves one to add to. Ids in slots
// 0 and 1 give three slots; with slot 3 filled too, slot 2 is the first gap and slot 4 the second,
// giving four. A full list has no gap and gives 23.
TEST_F(AreaBuffsWindow, ListEditorEndsAtTheSecondEmptySlotAndSwapsFlags)
{
    areabuffs_params q = {};
    EXPECT_EQ(areabuffs_editor_slots(&q, 0), 1u);
    q.lists[0][0] = 1, q.lists[0][1] = 2;
    EXPECT_EQ(areabuffs_editor_slots(&q, 0), 3u);
    q.lists[0][3] = 4;   // a hole: the first empty slot is shown, the list goes on
    EXPECT_EQ(areabuffs_editor_slots(&q, 0), 4u);
    for (uint32_t k = 0; k < areabuffs_list_slots; k++) q.lists[1][k] = k + 1;
    EXPECT_EQ(areabuffs_editor_slots(&q, 1), 23u);

    q.ignore_active[0][0] = 1;
    q.uptime[0][3] = 1;
    // The flags live in arrays parallel to the ids and must move with them, or they would apply to
    // the wrong buff.
    areabuffs_swap_slots(&q, 0, 0, 3);
    EXPECT_EQ(q.lists[0][0], 4u);
    EXPECT_EQ(q.lists[0][3], 1u);
    EXPECT_EQ(q.ignore_active[0][3], 1);
    EXPECT_EQ(q.ignore_active[0][0], 0);
    EXPECT_EQ(q.uptime[0][0], 1);
}

// Three listed buffs of which one was ever applied: one column, three with zero columns.
TEST_F(AreaBuffsWindow, ShowsOnlyColumnsWithValuesUnlessZeroColumnsAreShown)
{
    agent_record* a = member(10);
    agent_record* b = member(11);
    post(buff(b, a, buff_a, 10000, 1000), {a});
    p()->lists[0][0] = buff_a;
    p()->lists[0][1] = buff_b;
    p()->lists[0][2] = buff_c;
    p()->incoming = 1;
    agent_record* list[] = {a, b};
    areabuffs_compute(&rec_, 2, list);

    // Drawing settles visible_columns, so the option changed below needs another frame but no new
    // compute.
    frame();
    EXPECT_EQ(s()->visible_columns, 1u);
    EXPECT_EQ(s()->shown_rows, 2u);
    EXPECT_TRUE(window_exists("###bufftable0"));
    EXPECT_TRUE(window_exists("buffsplist"));
    // ImGui takes the window's id from the text after ###, so the visible title can change with
    // the options while the window stays the same one.
    EXPECT_STREQ(rec_.title, "Area Buffs###bufftable0");

    p()->zero_columns_shown = 1;
    frame();
    EXPECT_EQ(s()->visible_columns, 3u);
}

// Two reasons to show nothing, with different results: in a map kind the panel is not open in, the
// whole window is absent, while a map without simulation keeps the window and omits the player
// list.
TEST_F(AreaBuffsWindow, ClosedInThisMapKindOrWithoutSimulationDrawsNoTable)
{
    agent_record* a = member(10);
    agent_record* list[] = {a};
    areabuffs_compute(&rec_, 1, list);

    g_combat.map_is_ordinary = 0;
    g_combat.map_is_wvw = 1;   // the panel is open in ordinary maps only
    frame();
    EXPECT_FALSE(window_exists("###bufftable0"));

    g_combat.map_is_ordinary = 1;
    g_combat.map_is_wvw = 0;
    g_combat.map_no_simulation = 1;
    frame();
    EXPECT_TRUE(window_exists("###bufftable0"));
    EXPECT_FALSE(window_exists("buffsplist"));
    g_combat.map_no_simulation = 0;
}

// Removal takes two steps: areabuffs_release, then the record's free callback, which frees the
// arrays. It must also null the pointers, because TearDown frees the same state again. The asserts
// before the release make sure there is something to free.
TEST_F(AreaBuffsWindow, RemovalFreesWhatTheStateOwns)
{
    agent_record* a = member(10);
    agent_record* list[] = {a};
    areabuffs_compute(&rec_, 1, list);
    frame();
    ASSERT_NE(s()->results, nullptr);
    ASSERT_NE(s()->cells, nullptr);
    wchar_t* ini = g_main.ini_path;
    g_main.ini_path = nullptr;   // nothing to save to
    areabuffs_release(&rec_);
    g_main.ini_path = ini;
    ASSERT_EQ(rec_.free, areabuffs_free);
    rec_.free(&rec_);
    EXPECT_EQ(s()->results, nullptr);
    EXPECT_EQ(s()->cells, nullptr);
}

}  // namespace

namespace {

// A click on a column heading opens the Area Graphs window on that buff, in the
// window's direction. Layout: no index, icons or names, so the first heading ends at
// window padding + name padding + one column - 2 x window padding.
TEST_F(AreaBuffsWindow, ClickOnAHeadingOpensTheGraphsOnThatBuff)
{
    agent_record* a = member(10);
    agent_record* b = member(11);
    post(buff(b, a, buff_a, 10000, 1000), {a});
    p()->lists[0][0] = buff_a;
    p()->incoming = 1;
    p()->index_numbers_off = 1;
    p()->profession_icons_off = 1;
    p()->name_length = -1;
    agent_record* list[] = {a, b};
    areabuffs_compute(&rec_, 2, list);
    // The graphs window is the registry's "squad" record rather than the fixture's own, so the
    // test has to undo its changes to it at the end.
    panel_record* squad = panel_find(panel_registry_get(), "squad");
    ASSERT_NE(squad, nullptr);
    auto* g = (areagraphs_params*)squad->params;
    uint32_t visible_before = squad->visible;

    frame();
    frame();
    ImGuiStyle& style = ImGui::GetStyle();
    float pad = style.WindowPadding.x;
    // With a 13 pixel font and 8 pixel spacing and padding, 13 * 3.2 = 41.6 rounds up to 42 and
    // the column is 50 wide. The right edge is then 8 + 16 + 50 - 16 = 58, and the pointer goes to
    // 55, just inside the heading.
    float column = ceilf(ImGui::GetFontSize() * 3.2f) + style.ItemSpacing.x;
    float title = ImGui::GetFontSize() + 2 * style.FramePadding.y;
    float right = pad + 2 * pad + column - 2 * pad;
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(rec_.pos[0] + right - 3, rec_.pos[1] + title + style.WindowPadding.y + 5);
    // The pointer rests for a frame before the press, and press and release get a frame each,
    // because ImGui sees a click only as a change between frames.
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    EXPECT_EQ(g->buff_id, buff_a);
    // The direction is copied from incoming = 1: the buff received, not given.
    EXPECT_EQ(g->buff_in, 1);
    EXPECT_EQ(g->buff_out, 0);
    EXPECT_EQ(squad->visible, 1u);
    memset(squad->params, 0, squad->params_size);
    squad->visible = visible_before;
}

}  // namespace

namespace {

// Hovering the first row's name makes its agent the hovered one, except in anonymous
// mode, where only the self agent reacts.
TEST_F(AreaBuffsWindow, AnonymousModeIgnoresOtherPlayersNames)
{
    agent_record* a = member(10);
    agent_record* b = member(11);
    p()->index_numbers_off = 1;
    p()->profession_icons_off = 1;
    agent_record* list[] = {a, b};
    areabuffs_compute(&rec_, 2, list);
    ImGuiStyle& style = ImGui::GetStyle();
    ImGuiIO& io = ImGui::GetIO();
    for (uint8_t anonymous : {0, 1}) {
        p()->anonymous = anonymous;
        frame();
        frame();
        float title = ImGui::GetFontSize() + 2 * style.FramePadding.y;
        // The first row starts one heading line, text height plus spacing, below the top of the
        // content.
        float header = ImGui::GetTextLineHeight() + style.ItemSpacing.y;
        io.MousePos = ImVec2(rec_.pos[0] + style.WindowPadding.x + 3,
                             rec_.pos[1] + title + style.WindowPadding.y + header + 5);
        frame();
        frame();
        // Either row will do, since the order of two equal members is not tested here. Neither of
        // them is self, so anonymous mode must leave nothing hovered.
        if (anonymous) EXPECT_EQ(s()->hovered, nullptr);
        else EXPECT_TRUE(s()->hovered == a || s()->hovered == b);
        io.MousePos = ImVec2(-1000, -1000);
        frame();
        EXPECT_EQ(s()->hovered, nullptr);
    }
}

}  // namespace

namespace {

// A click on a cell opens the row's Detail window on that buff, telling it which Area Buffs
// window opened it and that window's name option.
TEST_F(AreaBuffsWindow, ClickOnACellOpensDetailOnThatBuff)
{
    agent_record* a = member(10);
    post(buff(a, a, buff_a, 10000, 1000), {a});
    p()->lists[0][0] = buff_a;
    p()->index_numbers_off = 1;
    p()->profession_icons_off = 1;
    p()->name_length = -1;
    p()->account_names = 1;
    agent_record* list[] = {a};
    areabuffs_compute(&rec_, 1, list);
    frame();
    frame();
    ImGuiStyle& style = ImGui::GetStyle();
    float pad = style.WindowPadding.x;
    float column = ceilf(ImGui::GetFontSize() * 3.2f) + style.ItemSpacing.x;
    float title = ImGui::GetFontSize() + 2 * style.FramePadding.y;
    float header = ImGui::GetTextLineHeight() + style.ItemSpacing.y;
    float right = pad + 2 * pad + column - 2 * pad;
    ImGuiIO& io = ImGui::GetIO();
    // Same horizontal position as for a heading, moved down by the header's height to reach the
    // first row.
    io.MousePos = ImVec2(rec_.pos[0] + right - 3, rec_.pos[1] + title + style.WindowPadding.y + header + 5);
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    auto* detail = (panel_record*)a->detail_panel;
    ASSERT_NE(detail, nullptr);
    detail_state* d = detail_state_of(detail);
    // The selection is stored as the buff id plus one, here 741.
    EXPECT_EQ(d->buff_selected, buff_a + 1);
    EXPECT_EQ(d->from_area_buffs, 1);
    EXPECT_EQ(d->source_number, s()->instance);
    EXPECT_EQ(d->account_names, 1);
    // The opening window is remembered by the address of its record.
    EXPECT_EQ(a->detail_panel_id, (uint64_t)(uintptr_t)&rec_);
    detail->visible = 0;
    g_main.frame_count++;
    panel_free_delay_ms = 50;
    panel_frame(detail, 1, 0);   // the pass removes a closed temporary panel
}

}  // namespace

namespace {

// Four players fit the list: nothing scrolls and the last row is whole.
// What a player reads in the cells, polled over the member's fight (1000 to 11100 ms: 50 samples):
// the average stack count in hundredths, or with the entry's uptime flag the share of
// the time with any stack, and every heading and cell of a five-buff list inside the window.
TEST_F(AreaBuffsWindow, CellsReadAverageStacksInHundredthsAndEveryColumnFits)
{
    agent_record* a = member(10);
    agent_record* b = member(11);
    a->last_activity_ms = 11100;
    const char* names[] = {"Might", "Fury", "Quickness", "Protection", "Regeneration"};
    const uint32_t ids[] = {buff_a, buff_b, buff_c, buff_d, buff_e};
    for (int k = 0; k < 5; k++) {
        // Headings are the first four letters of these names in lower case, so Quickness is looked
        // for as quic.
        skills_[ids[k]].name = (char*)names[k];
        skills_[ids[k]].stack_limit = k ? 1 : 25;
        p()->lists[0][k] = ids[k];
    }
    // Might: 5 stacks from the start, 3 go halfway (3.5 on average); fury throughout;
    // quickness the first half; protection the first fifth; regeneration throughout.
    for (int i = 0; i < 5; i++) post(buff(b, a, buff_a, 10000, 1000), {a, b});
    post(buff(b, a, buff_b, 10000, 1000), {a, b});
    post(buff(b, a, buff_c, 5000, 1000), {a, b});
    post(buff(b, a, buff_d, 2500, 1000), {a, b});
    post(buff(b, a, buff_e, 10000, 1000), {a, b});
    // A removal has the holder as its source, so a comes first although it was the destination of
    // the applications. One call takes off one stack.
    auto removal = [&](uint32_t skill, uint64_t time) {
        queued_event q = event(a, b, 0, time, 0);
        q.category = CAT_BUFF_REMOVE;
        q.ev.skill = skill;
        q.ev.buff_remove = REMOVE_SINGLE;
        q.ev.shields = 1;
        post(q, {a});
    };
    agent_record* boss = foe(50);
    // Removals are posted before the hit of the same time, so they come first in event order. Of
    // the 50 samples, 25 see five might stacks and 25 see two: (125 + 50) / 50 = 3.5, drawn as
    // 350. Protection is present in 10 of 50, drawn as 20.
    for (uint64_t t = 1100; t <= 11100; t += 200) {
        if (t == 3300) removal(buff_d, t);
        if (t == 6300) {
            // Three single removals leave two of the five stacks, so might is present throughout,
            // which is why the uptime case reads 100.
            for (int i = 0; i < 3; i++) removal(buff_a, t);
            removal(buff_c, t);
        }
        post(event(a, boss, 100, t), {a});
    }
    p()->incoming = 1;
    p()->percent_polled = 1;
    agent_record* list[] = {a};

    struct cell_case {
        uint8_t might_uptime;   // the entry's "uptime percentage instead of average" flag
        const char* cells;      // the member's row, left to right
    } cases[] = {
        {0, "350 100 50 20 100"},
        {1, "100 100 50 20 100"},
    };
    for (const cell_case& c : cases) {
        SCOPED_TRACE(c.cells);
        p()->uptime[0][0] = c.might_uptime;
        areabuffs_compute(&rec_, 1, list);
        frame();
        frame();
        drawn_frame f = drawn_frame_read();
        ImGuiWindow* window = ImGui::FindWindowByName(rec_.title);
        ASSERT_NE(window, nullptr);
        // The runs of a line, by their texts; the cells are the row's last five.
        auto texts = [](const drawn_line* l, size_t last) {
            std::string out;
            // Starting at 0 for a short line keeps the unsigned subtraction from wrapping. Passing
            // 99 takes the whole line, and 5 leaves out the name before the cells.
            for (size_t i = l->runs.size() > last ? l->runs.size() - last : 0; i < l->runs.size(); i++)
                out += (out.empty() ? "" : " ") + l->runs[i].text;
            return out;
        };
        const drawn_line* heading = f.find("migh", "bufftable0");
        const drawn_line* row = f.find("ag10", "bufftable0");
        ASSERT_TRUE(heading && row) << f.dump();
        EXPECT_EQ(texts(heading, 99), "migh fury quic prot rege") << f.dump();
        EXPECT_EQ(texts(row, 5), c.cells) << f.dump();
        // Text that is cut off or runs past the window's right edge could still match above, so
        // its position is checked separately.
        for (const drawn_line* l : {heading, row})
            for (const drawn_run& r : l->runs) {
                EXPECT_FALSE(r.clipped) << r.text << "\n" << f.dump();
                EXPECT_LE(r.x1, window->Pos.x + window->Size.x) << r.text;
            }
        ImGui::NewFrame();
        ImGui::EndFrame();
    }
}

// A ScrollMax.y of 0 says that the rows fit the visible height. The last check compares the
// content's bottom with the list's inner edge, allowing half a pixel for rounding.
TEST_F(AreaBuffsWindow, PlayerListIsAsTallAsItsRows)
{
    std::vector<agent_record*> list;
    for (uint16_t i = 0; i < 4; i++) list.push_back(member((uint16_t)(10 + i)));
    p()->lists[0][0] = buff_a;
    p()->index_numbers_off = 1;
    p()->profession_icons_off = 1;
    areabuffs_compute(&rec_, 4, list.data());
    frame();
    frame();
    // ImGui builds a child window's name from its parent's name and an id, so the list is searched
    // for by part of its name.
    ImGuiWindow* child = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (strstr(w->Name, "buffsplist") && w->Active) child = w;
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->ScrollMax.y, 0.0f);
    EXPECT_GE(child->InnerRect.Max.y + 0.5f, child->ContentSize.y + child->InnerRect.Min.y);
}

}  // namespace
