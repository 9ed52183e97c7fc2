/*
 * Checks the overlay's widget helpers against literal results: names and icons, window placement,
 * titles, colour bars, markup, name cells and tooltips. Drawing helpers run in the ImGui frame the
 * fixture opens and are judged by window positions, item rectangles or vertex colours; text
 * helpers fill a buffer that is compared. The fixture sets up g_main, g_combat and the panel
 * registry anew for each test. Its TearDown calls Render, so a test that ends the frame itself has
 * to start another.
 */
#include <math.h>
#include <string.h>
#include <string>

#include "tests/ui/ui_fixture.h"
#include "combat/fight.h"
#include "ui/area_stats.h"
#include "ui/area_stats_window.h"
#include "support/drawn_text.h"
#include "ui/widgets.h"

namespace {

using Widgets = ImGuiTest;

TEST_F(Widgets, ProfessionShortNamesAndIcons) {
    struct name_case {
        uint32_t profession, elite;
        const char* text;
    } cases[] = {
        {3, 0, "Eng"}, {3, 43, "Scr"}, {10, 0, "???"}, {3, 27, "Dgh"}, {1, 18, "???"},
        {9, 69, "Vin"}, {4, 5, "Dru"}, {0, 0, "???"}, {2, 99, "???"},
    };
    for (const name_case& c : cases)
        EXPECT_STREQ(prof_short_name(c.profession, c.elite, g_main.lang), c.text) << c.profession << "/" << c.elite;

    scoped_value<void*> icons{&g_main.icon_table, NULL};
    // The table holds the professions first and the elites from index 10 on: elite 5 is at 15, and
    // the highest, 72, at 82, the last of the 83 entries. Elite 0 falls back to the profession's
    // own index.
    g_combat.elite_max = 72;
    EXPECT_EQ(prof_icon(4, 5), nullptr);   // no table yet
    void* table[83];
    // Made-up pointers that carry their index, so a returned value tells which entry was picked.
    // They are compared here and not followed.
    for (uintptr_t i = 0; i < 83; i++) table[i] = (void*)(0x1000 + i);
    g_main.icon_table = table;
    EXPECT_EQ(prof_icon(4, 5), (void*)(0x1000 + 15));
    EXPECT_EQ(prof_icon(4, 0), (void*)(0x1000 + 4));
    EXPECT_EQ(prof_icon(1, 18), nullptr);
    g_combat.elite_max = 60;
    EXPECT_EQ(prof_icon(5, 71), nullptr);  // above the known elites
}

struct screen_case {
    uint32_t corners;   // bytes: top-left, top-right, bottom-left, bottom-right
    float x, y;
};

// The first places are fractions of the display: on a display smaller than they were laid
// out for, a window opened there the first time still lies wholly inside it, whether its
// width is fixed (Self Skills) or fitted to its rows (Log).
TEST_F(Widgets, FirstPlacesKeepNewWindowsInsideTheDisplay) {
    // ImGui takes up a new display size in NewFrame, so the frame opened by SetUp has to end
    // first.
    ImGui::Render();
    ImGui::GetIO().DisplaySize = ImVec2(1272, 773);
    ImGui::NewFrame();
    struct kase {
        const char* name;
        float fixed_width;   // 0: the window fits its rows
        int rows;
    } cases[] = {{"skills", 300, 12}, {"log", 0, 30}, {"metrics", 0, 20}, {"dps", 0, 4}};
    std::string wide(70, 'w');
    for (const kase& k : cases) {
        // The records come from the registry's own set-up; the test looks them up and does not
        // create them.
        panel_record* record = panel_find(registry(), k.name);
        ASSERT_NE(record, nullptr) << k.name;
        drawn_frame f;
        // An auto-resized window takes its size from the contents measured the frame before, so it
        // needs some frames to settle. Each pass overwrites f and the stored rectangle, which
        // leaves the fourth frame to be checked.
        for (int frame = 0; frame < 4; frame++) {
            if (k.fixed_width)
                ImGui::SetNextWindowSizeConstraints(ImVec2(k.fixed_width, 0), ImVec2(k.fixed_width, 4000));
            ImGui::Begin(k.name, NULL, ImGuiWindowFlags_AlwaysAutoResize);
            panel_store_rect(record);
            for (int r = 0; r < k.rows; r++) ImGui::Text("%d %s", r, k.fixed_width ? "row" : wide.c_str());
            ImGui::End();
            f = drawn_frame_read();
            ImGui::NewFrame();
        }
        // Without this an empty frame would pass, since the loop below would have nothing to
        // compare.
        ASSERT_FALSE(f.runs.empty()) << k.name;
        for (const drawn_run& r : f.runs) {
            EXPECT_LE(r.x1, 1272.0f) << k.name << ": " << r.text;
            EXPECT_LE(r.y1, 773.0f) << k.name << ": " << r.text;
            EXPECT_GE(r.x0, 0.0f) << k.name << ": " << r.text;
        }
        EXPECT_LE(record->pos[0] + record->size[0], 1272.0f) << k.name;
        EXPECT_LE(record->pos[1] + record->size[1], 773.0f) << k.name;
    }
}

// Offsets lead inward from the chosen corner of the game's client area, whose rectangle is left,
// top, right, bottom. For 0x01000000, bottom-right, a 200 x 100 window lands at x = 810 - 200 - 5
// = 605 and y = 620 - 100 - 7 = 513. With no corner set the top-left one is used; with all four
// set the bottom-right one wins.
TEST_F(Widgets, ScreenRelativePlacementByCorner) {
    int32_t rect[4] = {10, 20, 810, 620};
    memcpy(registry()->game_client_rect, rect, sizeof rect);
    const screen_case cases[] = {
        {0x00000000, 10 + 5, 20 + 7},   {0x00000001, 10 + 5, 20 + 7},         {0x00000100, 810 - 200 - 5, 20 + 7},
        {0x00010000, 10 + 5, 620 - 100 - 7}, {0x01000000, 810 - 200 - 5, 620 - 100 - 7},
        {0x01010101, 810 - 200 - 5, 620 - 100 - 7},
    };
    panel_record* r = panel_new(registry(), "placed");
    r->placement = 1;
    r->offset_x = 5;
    r->offset_y = 7;
    for (const screen_case& c : cases) {
        r->anchor = c.corners;
        ImGui::SetNextWindowSize(ImVec2(200, 100));
        ImGui::Begin("placed");
        ui_apply_placement(r);
        ImVec2 pos = ImGui::GetWindowPos();
        ImGui::End();
        EXPECT_EQ(pos.x, c.x) << std::hex << c.corners;
        EXPECT_EQ(pos.y, c.y) << std::hex << c.corners;
    }
}

struct window_case {
    uint32_t bits;   // 0-3 corner of the anchor window, 4-7 corner of this one
    float x, y;
};

// The anchor window spans x 300 to 400 and y 200 to 250. In each group of four bits the order is
// top-left, top-right, bottom-left, bottom-right. Without an anchor corner its top-right is taken,
// and without an own corner the follower's top-left. Offsets lead away from the anchor point, so
// they are subtracted on the sides where the follower's size is: 0x81 puts its bottom-right at the
// anchor's top-left, x = 300 - 40 - 2 = 258 and y = 200 - 30 - 3 = 167.
TEST_F(Widgets, WindowRelativePlacementByCorners) {
    panel_record* anchor = panel_new(registry(), "anchor");
    anchor->pos[0] = 300, anchor->pos[1] = 200, anchor->size[0] = 100, anchor->size[1] = 50;
    panel_record* r = panel_new(registry(), "follower");
    r->placement = 0x100;
    // The expected places use this stored size, not that of the ImGui window begun below, which is
    // never set to 40 x 30.
    r->size[0] = 40, r->size[1] = 30;   // as drawn last frame
    r->offset_x = 2, r->offset_y = 3;
    strcpy(r->anchor_name, "anchor");
    const window_case cases[] = {
        {0x00, 400 + 2, 200 + 3},           {0x01, 300 + 2, 200 + 3},           {0x02, 400 + 2, 200 + 3},
        {0x04, 300 + 2, 250 + 3},           {0x08, 400 + 2, 250 + 3},           {0x18, 400 + 2, 250 + 3},
        {0x28, 400 - 40 - 2, 250 + 3},      {0x48, 400 + 2, 250 - 30 - 3},      {0x88, 400 - 40 - 2, 250 - 30 - 3},
        {0x81, 300 - 40 - 2, 200 - 30 - 3},
    };
    for (const window_case& c : cases) {
        r->anchor = c.bits;
        ImGui::Begin("follower");
        ui_apply_placement(r);
        ImVec2 pos = ImGui::GetWindowPos();
        ImGui::End();
        EXPECT_EQ(pos.x, c.x) << std::hex << c.bits;
        EXPECT_EQ(pos.y, c.y) << std::hex << c.bits;
    }

    // With a name that no record carries, the window goes from (50, 60) to the origin, and the
    // offsets of 2 and 3 leave no trace.
    strcpy(r->anchor_name, "nobody");
    ImGui::Begin("follower");
    ImGui::SetWindowPos(ImVec2(50, 60));
    ui_apply_placement(r);
    EXPECT_EQ(ImGui::GetWindowPos().x, 0.0f);
    EXPECT_EQ(ImGui::GetWindowPos().y, 0.0f);
    ImGui::End();

    // Two windows placed against each other let go of both names and stay put.
    strcpy(r->anchor_name, "anchor");
    // Both records have to be window relative and name each other to form the loop.
    anchor->placement = 0x100;
    strcpy(anchor->anchor_name, "follower");
    ImGui::Begin("follower");
    // A known position away from the origin, so that staying put can be told from being reset to
    // (0, 0).
    ImGui::SetWindowPos(ImVec2(50, 60));
    ui_apply_placement(r);
    EXPECT_EQ(ImGui::GetWindowPos().x, 50.0f);
    EXPECT_EQ(ImGui::GetWindowPos().y, 60.0f);
    ImGui::End();
    EXPECT_STREQ(r->anchor_name, "");
    EXPECT_STREQ(anchor->anchor_name, "");

    // Free placement is left alone.
    r->placement = 0;
    ImGui::Begin("follower");
    ImGui::SetWindowPos(ImVec2(70, 80));
    ui_apply_placement(r);
    EXPECT_EQ(ImGui::GetWindowPos().x, 70.0f);
    ImGui::End();
}

// The second argument of ui_placement_settle is the mode before the menu's change. When both mode
// bits are set, the former one is dropped: 0x101 after 0x001 becomes 0x100. Corner and offsets
// have to go with it, because the two modes read the anchor differently: one byte per corner on
// the screen, one bit per corner for windows.
TEST_F(Widgets, SwitchingPlacementModeClearsTheFormerModesCornerAndOffsets) {
    panel_record* r = panel_new(registry(), "placed");
    r->placement = 0x001;
    r->anchor = 0x01000000;
    r->offset_x = 9, r->offset_y = 4;
    r->placement = 0x101;                 // window relative switched on
    ui_placement_settle(r, 0x001);
    EXPECT_EQ(r->placement, 0x100u);
    EXPECT_EQ(r->anchor, 0u);
    EXPECT_EQ(r->offset_x, 0);
    EXPECT_EQ(r->offset_y, 0);

    r->anchor = 0x88;
    r->offset_x = 1;
    r->placement = 0x101;                 // and back to screen relative
    ui_placement_settle(r, 0x100);
    EXPECT_EQ(r->placement, 0x001u);
    EXPECT_EQ(r->anchor, 0u);
    EXPECT_EQ(r->offset_x, 0);

    r->anchor = 0x0100;
    r->offset_x = 6;
    ui_placement_settle(r, 0x001);        // no change of mode keeps everything
    EXPECT_EQ(r->anchor, 0x0100u);
    EXPECT_EQ(r->offset_x, 6);

    // Corner boxes act like radio buttons. The first array is the state before the click, and the
    // second, changed in place, the state after it. The third box is newly set here, so it stays
    // and the first is cleared.
    uint8_t before[4] = {1, 0, 0, 0}, now[4] = {1, 0, 1, 0};
    const uint8_t only_third[4] = {0, 0, 1, 0}, none[4] = {0, 0, 0, 0};
    ui_corner_only(before, now);
    EXPECT_EQ(memcmp(now, only_third, 4), 0);
    uint8_t cleared[4] = {0, 0, 0, 0};
    ui_corner_only(now, cleared);         // clearing the only one leaves none
    EXPECT_EQ(memcmp(cleared, none, 4), 0);
}

// Opens a menu of the current window the way a hover would, so its body runs this frame.
void run_menu(const char* label, void (*body)(panel_record*), panel_record* r) {
    // ImGui derives the popup's id from the label and the current window, so the label has to be
    // the one the body uses and the window has to be begun already.
    ImGui::OpenPopup(label);
    body(r);
}

// In screen mode a negative offset would push the window out past its corner, so -5 becomes 0
// while 8 stays. In window mode negative offsets are allowed, since the window may overlap its
// anchor.
TEST_F(Widgets, PositionMenuClampsScreenOffsetsAndShowsNamesForWindowPlacement) {
    panel_record* r = panel_new(registry(), "menu");
    r->placement = 0x001;
    r->offset_x = -5;
    r->offset_y = 8;
    begin("menus");
    run_menu("Position", ui_placement_options, r);
    ImGui::End();
    EXPECT_EQ(r->offset_x, 0);
    EXPECT_EQ(r->offset_y, 8);
    EXPECT_EQ(registry()->names_countdown, 0u);

    // A new frame, so that the second pass begins the window afresh instead of adding to the first
    // one's contents.
    ImGui::Render();
    ImGui::NewFrame();
    r->placement = 0x100;
    r->anchor = 0x81;
    r->offset_x = -5;
    begin("menus");
    run_menu("Position", ui_placement_options, r);
    ImGui::End();
    EXPECT_EQ(registry()->names_countdown, 2u);   // every title shows its record name
    EXPECT_EQ(r->offset_x, -5);                   // not clamped in this mode
    EXPECT_EQ(r->anchor, 0x81u);
}

// Only the part before "###" changes. ImGui takes the window's id from "###" on, so the window
// keeps its identity, and with it its place, while names or numbers are shown.
TEST_F(Widgets, TitlesShowNamesOrNumbersWhileTheirCountdownsRun) {
    panel_record* stats = panel_toggle_chcli(registry(), 2);
    panel_record* other = panel_find(registry(), "dps");
    panel_set_title(stats, "Area Stats");
    EXPECT_STREQ(stats->title, "Area Stats###chcli2");
    // Numbers count from 1, so chcli2 shows 3. A panel that is not an area stats window keeps its
    // title.
    registry()->numbers_countdown = 2;
    panel_set_title(stats, "Area Stats");
    panel_set_title(other, "Self");
    EXPECT_STREQ(stats->title, "3###chcli2");
    EXPECT_STREQ(other->title, "Self###dps");
    // The numbers countdown is still 2 here, so this also shows that names win over numbers.
    registry()->names_countdown = 1;
    panel_set_title(stats, "Area Stats");
    EXPECT_STREQ(stats->title, "chcli2###chcli2");

    EXPECT_EQ(panel_window_flags(other), ImGuiWindowFlags_NoCollapse);
    // A window with a placement is positioned by that placement, so dragging is turned off.
    other->placement = 1;
    EXPECT_EQ(panel_window_flags(other), ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove);

    ImGui::SetNextWindowPos(ImVec2(33, 44));
    ImGui::SetNextWindowSize(ImVec2(120, 90));
    ImGui::Begin("rect");
    panel_store_rect(other);
    ImGui::End();
    EXPECT_EQ(other->pos[0], 33.0f);
    EXPECT_EQ(other->pos[1], 44.0f);
    EXPECT_EQ(other->size[0], 120.0f);
    EXPECT_EQ(other->size[1], 90.0f);

    // The scaled sizes come from the current font and are rounded up to whole pixels.
    begin("scaled");
    EXPECT_EQ(ui_font_scaled(3.0f), ceilf(ImGui::GetFontSize() * 3.0f));
    EXPECT_EQ(ui_font_scaled(0.8f), ceilf(ImGui::GetFontSize() * 0.8f));
    EXPECT_EQ(ui_line_scaled(1.5f), ceilf(ImGui::GetTextLineHeightWithSpacing() * 1.5f));
    ImGui::End();
}

// Each palette entry gets a pure colour of its own, so extent() can find a bar by the colour of
// its vertices. Only vertices added after first are looked at.
TEST_F(Widgets, ColourBarsFillTheirFractionsOfTheRow) {
    scoped_value<ImVec4> back{&g_main.prof_back[2], ImVec4(1, 0, 0, 1)};
    scoped_value<ImVec4> front{&g_main.prof_front[2], ImVec4(0, 1, 0, 1)};
    scoped_value<ImVec4> sq_back{&g_main.sq_back[0], ImVec4(0, 0, 1, 1)};
    scoped_value<ImVec4> sq_front{&g_main.sq_front[0], ImVec4(1, 1, 0, 1)};
    begin("bars");
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImGui::SetCursorPos(ImVec2(10, 20));
    int first = list->VtxBuffer.Size;
    // The back bar covers 0.25 x 200 = 50 pixels and starts at 110: 100 for the window's place
    // plus 10 for the cursor.
    ui_draw_colour_bar(2, 0.25f, 1.7f, 200, 1, 0);
    float min_x = 0, max_x = 0;
    ASSERT_TRUE(extent(list, first, IM_COL32(255, 0, 0, 255), &min_x, &max_x));
    EXPECT_FLOAT_EQ(max_x - min_x, 50);
    EXPECT_FLOAT_EQ(min_x, 110);
    ASSERT_TRUE(extent(list, first, IM_COL32(0, 255, 0, 255), &min_x, &max_x));
    EXPECT_FLOAT_EQ(max_x - min_x, 200);   // a fraction above 1 fills the row
    EXPECT_EQ(ImGui::GetItemRectSize().x, 200);
    // Line height with spacing while the bar's own zero item spacing is pushed, + 1 + 2 x margin.
    EXPECT_EQ(ImGui::GetItemRectSize().y, ImGui::GetTextLineHeight() + 3);
    EXPECT_EQ(ImGui::GetCursorPos().x, 10);   // the row's text goes over the bars
    EXPECT_EQ(ImGui::GetCursorPos().y, 20);

    // Subgroup colours; an index beyond the palette uses entry 0.
    first = list->VtxBuffer.Size;
    // The last argument switches from profession to subgroup colours. Half of 100 gives 50 pixels
    // of the back colour; a front fraction of 0 adds no vertices at all.
    ui_draw_colour_bar(40, 0.5f, 0.0f, 100, 0, 1);
    ASSERT_TRUE(extent(list, first, IM_COL32(0, 0, 255, 255), &min_x, &max_x));
    EXPECT_FLOAT_EQ(max_x - min_x, 50);
    EXPECT_FALSE(extent(list, first, IM_COL32(255, 255, 0, 255), &min_x, &max_x));   // nothing to fill
    ImGui::End();
}

TEST_F(Widgets, MarkupColoursWordsAndDropsStrayClosings) {
    begin("markup");
    ImDrawList* list = ImGui::GetWindowDrawList();
    ImU32 normal = ImGui::GetColorU32(ImGuiCol_Text);
    int first = list->VtxBuffer.Size;
    // The second closing tag has no opening. It must neither be printed nor change the colour, so
    // the words after it stay in the normal text colour.
    ui_draw_markup_text("<c=#FF0000>red</c> text</c> more", 0);
    float red_min = 0, red_max = 0, text_min = 0, text_max = 0;
    // 255/256 of full red: one step below the 8-bit maximum.
    ASSERT_TRUE(extent(list, first, IM_COL32(254, 0, 0, 255), &red_min, &red_max));
    ASSERT_TRUE(extent(list, first, normal, &text_min, &text_max));
    // The red word ends before the first normal one starts, so the pieces follow each other on the
    // line without overlapping.
    EXPECT_LT(red_max, text_min);
    EXPECT_EQ(ImGui::GetItemRectSize().y, ImGui::GetTextLineHeight());   // one line
    ImGui::End();

    // A narrow window wraps, one line per word.
    begin("narrow", 70, 400);
    ui_draw_markup_text("aaaa bbbb cccc dddd", 1);
    // The item rectangle covers the whole text and not just its last word, which makes its height
    // a count of lines.
    EXPECT_GE(ImGui::GetItemRectSize().y, 4 * ImGui::GetTextLineHeight());
    ui_draw_markup_text("one\ntwo", 0);
    EXPECT_EQ(ImGui::GetItemRectSize().y, 2 * ImGui::GetTextLineHeight());
    ImGui::End();
}

struct name_case {
    const char* name;
    int32_t max_chars;
    uint32_t use_account, group, history, view, overrides, summary_override;
    const char* text;
};

// The limit counts characters with the markers included: at 10, "Abcdefghijkl" keeps seven letters
// and gains " *-". The star stands for a historical view, the dash for a changed time range. A
// limit of 0 means no cut. Characters are not bytes: the limit of 3 keeps six bytes of the
// two-byte letters. Account names lose their leading colon before they are cut.
TEST_F(Widgets, NameCellsCutTheNameForTheirMarkers) {
    const name_case cases[] = {
        {"Abcdefghijkl", 10, 0, 0, 1, 0, 1, 0, "Abcdefg *-"},
        {"Abcdefghijkl", 10, 0, 0, 0, 0, 0, 0, "Abcdefghij"},
        {"Abcdefghijkl", 0, 0, 0, 0, 1, 0, 0, "Abcdefghijkl *"},
        {"Abcdefghijkl", 6, 0, 1, 0, 1, 1, 1, "Abcd -"},   // group: the summary's range, no own view
        {"Abcdefghijkl", 6, 0, 1, 0, 0, 0, 0, "Abcdef"},
        {"\xc3\xa4\xc3\xb6\xc3\xbc\xc3\x9f", 3, 0, 0, 0, 0, 0, 0, "\xc3\xa4\xc3\xb6\xc3\xbc"},
        {"x", 5, 1, 0, 0, 0, 0, 0, "acct."},
    };
    agent_record* a = agent("");
    snprintf(a->account, agent_name_bytes, ":acct.1234");
    agent_fight_entry entry = {};
    for (const name_case& c : cases) {
        snprintf(a->name, agent_name_bytes, "%s", c.name);
        // Either a fight selected for everyone or the agent's own view brings the star; the first
        // case has only the former. A zeroed entry is enough for both.
        scoped_value<fight_history_record*> selected{&g_combat.history_selected,
                                                     c.history ? (fight_history_record*)&entry : nullptr};
        a->view = c.view ? &entry : NULL;
        a->view_start_override = a->view_end_override = c.overrides ? 5 : 0;
        view_summary summary = {};
        summary.time_override = (uint16_t)c.summary_override;
        char text[80];
        ui_agent_name_text(a, c.max_chars, c.use_account, c.group, &summary, text);
        EXPECT_STREQ(text, c.text) << c.name << " max " << c.max_chars;
    }
    // The entry is a local, and the fixture frees the agent after this function has returned, so
    // the pointer must not stay behind.
    a->view = NULL;
}

// Flattens the tooltip to one string per piece; a leading "+" marks a piece that continues the
// line before it.
std::vector<std::string> tooltip(agent_record* a, uint32_t character, uint32_t group, uint32_t normalized,
                                 uint32_t last_ms, float seconds) {
    ui_tooltip_lines lines;
    ui_player_tooltip_text(a, character, group, normalized, last_ms, seconds, &lines);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < lines.count; i++) out.push_back((lines.same_line[i] ? "+" : "") + std::string(lines.text[i]));
    return out;
}

// Minutes appear only when there are some: 75 seconds give "1m15s", 9 give "9s". The character
// flag picks the name over the account, which is shown without its colon. A last ms of 0 gets no
// line.
TEST_F(Widgets, PlayerTooltipTexts) {
    agent_record* a = agent("Some Name");
    snprintf(a->account, agent_name_bytes, ":Acct.1");
    a->combat_enter_ms = a->last_activity_ms = 0;
    EXPECT_EQ(tooltip(a, 1, 0, 1, 0, 75),
              (std::vector<std::string>{"Some Name", "combat time: 1m15s", "+(normalized)", "historical: current"}));
    EXPECT_EQ(tooltip(a, 0, 1, 0, 2500, 9),
              (std::vector<std::string>{"Acct.1", "combat time: 9s", "+(group)", "last ms: 2500", "historical: current"}));

    agent_fight_entry fight = {};
    snprintf(fight.target_name, sizeof fight.target_name, "Boss");
    snprintf(fight.start_text, sizeof fight.start_text, "12:00:00");
    fight.start_ms = 1000;
    a->view = &fight;
    // The range is 9000 - 4000 = 5000 ms, shown as 0s to 5s. Although 2500 is passed as last ms, a
    // historical view shows no line for it.
    a->view_start_override = 4000;
    a->view_end_override = 9000;
    // No events: the range counts from the summary's start, which the override moved.
    EXPECT_EQ(tooltip(a, 1, 0, 0, 2500, 0),
              (std::vector<std::string>{"Some Name", "combat time: 0s", "range: 0s - 5s", "historical: Boss (12:00:00)"}));
    a->view = NULL;

    ui_tooltip_lines lines;
    // A null agent is accepted and gives no lines.
    ui_player_tooltip_text(NULL, 1, 0, 0, 0, 0, &lines);
    EXPECT_EQ(lines.count, 0u);
}

TEST_F(Widgets, AreaStatsNumberTooltipText) {
    panel_record* plain = panel_toggle_chcli(registry(), 4);
    panel_record* named = panel_toggle_chcli(registry(), 5);
    // The window's own name is stored as text at byte 178 of its parameters and replaces the
    // numbered default. Without one, index 4 is shown as "Area Stats 5".
    strcpy((char*)named->params + 178, "Boss dps");
    char text[64];
    ASSERT_EQ(ui_chcli_id_text(plain->id, text, sizeof text), 1u);
    EXPECT_STREQ(text, "Area Stats 5");
    ASSERT_EQ(ui_chcli_id_text(named->id, text, sizeof text), 1u);
    EXPECT_STREQ(text, "Boss dps");
    // An id that belongs to no panel returns 0, which tells the caller that there is no text to
    // show.
    EXPECT_EQ(ui_chcli_id_text(9999, text, sizeof text), 0u);

    // Menus and pickers run without a click: they list what they have.
    begin("menus");
    // Starts nonzero, so that the menu's reset to 0 can be seen.
    uint64_t marker = 77;
    EXPECT_EQ(ui_fight_history_menu(&marker), 0u);
    EXPECT_EQ(marker, 0u);   // nothing hovered
    agent_record* a = agent("a");
    EXPECT_EQ(ui_agent_history_menu(a, &marker), 0u);
    // These draw into the current window and have no expectation of their own: they have to get
    // through without a hover, the name cell also with a null last argument.
    ui_player_tooltip(a, 1, 0, 0, 0, 3);
    ui_agent_name_cell(a, 0, 0, 0, NULL);
    ui_chcli_id_tooltip(plain, named->id);
    ImGui::End();
}

}  // namespace
