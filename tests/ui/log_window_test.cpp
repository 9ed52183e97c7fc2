/*
 * Exercises the log and hook error windows from small parts to whole frames: settling of
 * parameters, picking entries from a ring, then drawing. The picking test fills a private log,
 * while the drawing tests write to the shared one from msglog_get. What was drawn is recognised by
 * vertex colour: messages wrap a word in red or green markup, and draw_frames reports which
 * colours turned up. The last test moves a simulated mouse instead and reads the result from the
 * window's state and parameters.
 */
#include <string.h>
#include <string>
#include <vector>

#include "tests/ui/ui_fixture.h"
#include "ui/log_window.h"

namespace {

using LogWindow = ImGuiTest;

// A message log of the test's own, so that other tests' lines do not show.
message_log* fresh_log() {
    message_log* log = (message_log*)heap_alloc_untracked(sizeof(message_log));
    msglog_create(log);
    return log;
}

std::vector<std::string> texts(msglog_entry** taken, uint32_t count) {
    std::vector<std::string> out;
    for (uint32_t k = 0; k < count; k++) out.push_back(taken[k]->text);
    return out;
}

// Which of the colours the vertices of the record's second frame have (a new window is
// not shown in its first); a new frame stays open for the next draw and the fixture.
std::vector<bool> draw_frames(panel_record* record, uint32_t shown, std::vector<ImU32> colours) {
    std::vector<bool> found(colours.size(), false);
    for (uint32_t k = 0; k < 2; k++) {
        g_main.frame_count++;
        panel_frame(record, shown, 0);
        ImGui::Render();
        ImDrawData* data = ImGui::GetDrawData();
        // Only the second pass (k == 1) is read. Matches from its draw lists add up in found, so
        // one vertex of exactly that colour is enough.
        for (int l = 0; k == 1 && data && l < data->CmdListsCount; l++) {
            const ImDrawList* list = data->CmdLists[l];
            for (int i = 0; i < list->VtxBuffer.Size; i++)
                for (size_t c = 0; c < colours.size(); c++)
                    if (list->VtxBuffer[i].col == colours[c]) found[c] = true;
        }
        ImGui::NewFrame();
    }
    return found;
}

// Markup colours as ui_draw_markup_text draws them: each byte / 256.
constexpr ImU32 drawn_red = IM_COL32(254, 0, 0, 255);
// Full intensity comes out as 254, not 255: 255 / 256 * 255 is 254.004. draw_frames compares
// exactly, so 255 here would not match the text.
constexpr ImU32 drawn_green = IM_COL32(0, 254, 0, 255);

TEST_F(LogWindow, LinesAreSettledIntoTheirRange) {
    // Pairs of input and settled value. Zero and below become 100, and 2048 is still accepted, but
    // 2049 drops to 2040 rather than to 2048.
    const int32_t cases[][2] = {{5000, 2040}, {0, 100}, {2048, 2048}, {2049, 2040}, {50, 50}, {-3, 100}};
    for (const auto& c : cases) {
        log_window_params params = {};
        params.lines = c[0];
        logwnd_settle_params(&params);
        EXPECT_EQ(params.lines, c[1]) << c[0];
    }
}

TEST_F(LogWindow, AChannelWithoutANameShowsChannelZero) {
    log_window_state state = {};
    state.channel_names[0] = "local";
    state.channel_names[3] = "engine";
    log_window_params params = {};
    // Pairs of chosen and shown channel. Channels 9 to 11 have no name in this state and fall back
    // to 0, and so does 200.
    const uint32_t cases[][2] = {{3, 3}, {9, 0}, {10, 0}, {11, 0}, {200, 0}, {0, 0}};
    for (const auto& c : cases) {
        params.channel = (uint8_t)c[0];
        EXPECT_EQ(logwnd_shown_channel(&params, &state), c[1]) << c[0];
    }
    // The first error names channel 9 in the Log window, which then shows it.
    panel_record* log = panel_find(registry(), "log");
    ASSERT_NE(log, nullptr);
    // Another test may already have set up the shared log; null rings mean that none has.
    if (!msglog_get()->rings) msglog_create(msglog_get());
    msglog_add(msglog_get(), msglog_channel_errors, "<c=#FF6060>error</c>: test");
    log_window_state* own = (log_window_state*)log->state;
    ASSERT_NE(own, nullptr);
    EXPECT_STREQ(own->channel_names[9], "errors");
    params.channel = 9;
    EXPECT_EQ(logwnd_shown_channel(&params, own), 9u);
    panel_record* hookerr = panel_find(registry(), "hookerr");
    ASSERT_NE(hookerr, nullptr);
    EXPECT_EQ(hookerr->draw, logwnd_hookerr_draw);
    EXPECT_EQ(hookerr->visible, 1u);
}

TEST_F(LogWindow, CategoryBytesHideTheirKindsOnly) {
    struct hide_case {
        // offset is a byte position inside log_window_params, so these rows also fix the struct's
        // layout. Byte 9 covers two kinds, 2 and 10. The last three rows are counter-checks: byte
        // 8 leaves kind 2 alone, and bytes 16 and 18, on either side of 17, leave kind 9 alone.
        uint32_t offset, kind, hidden;
    } cases[] = {
        {8, 1, 1},  {9, 2, 1},  {9, 10, 1}, {10, 3, 1}, {11, 4, 1},  {12, 5, 1}, {13, 6, 1},
        {14, 7, 1}, {15, 8, 1}, {17, 9, 1}, {19, 11, 1}, {8, 2, 0},  {16, 9, 0}, {18, 9, 0},
    };
    for (const hide_case& c : cases) {
        log_window_params params = {};
        ((uint8_t*)&params)[c.offset] = 1;
        EXPECT_EQ(logwnd_kind_hidden(&params, c.kind), c.hidden) << c.offset << "/" << c.kind;
    }
    // Even with each byte set, kinds outside 1 to 11 must show: an entry without a known category
    // cannot be hidden.
    log_window_params all;
    memset(&all, 1, sizeof all);
    for (uint32_t kind : {0u, 12u, 200u, msglog_kind_none}) EXPECT_EQ(logwnd_kind_hidden(&all, kind), 0u) << kind;
}

TEST_F(LogWindow, FilterCategoriesAndLineCountPickTheNewestLines) {
    scoped_value<uint32_t> on{&g_main.log_suppressed, 0};
    message_log* log = fresh_log();
    msglog_add_text(log, 2, 7, "strike 1 cblg");
    msglog_add_text(log, 2, 4, "apply cblg");
    msglog_add_text(log, 2, msglog_kind_none, "cblg: saved");
    msglog_add_text(log, 2, 0, "CBLG shouted");
    msglog_add_text(log, 2, 7, "strike 2");
    msglog_entry* taken[log_window_lines_limit];

    uint32_t n = logwnd_collect(log, 2, 100, "", NULL, taken);
    EXPECT_EQ(texts(taken, n),
              (std::vector<std::string>{"strike 2", "CBLG shouted", "cblg: saved", "apply cblg", "strike 1 cblg"}));
    n = logwnd_collect(log, 2, 100, "cblg", NULL, taken);   // exact, case-sensitive
    EXPECT_EQ(texts(taken, n), (std::vector<std::string>{"cblg: saved", "apply cblg", "strike 1 cblg"}));
    log_window_params params = {};
    // Filter and category must both pass: "strike 1 cblg" contains the text but is of kind 7, so
    // it goes.
    params.hide_strikedamage = 1;
    n = logwnd_collect(log, 2, 100, "cblg", &params, taken);
    EXPECT_EQ(texts(taken, n), (std::vector<std::string>{"cblg: saved", "apply cblg"}));
    // The newest entry, "strike 2", is hidden and uses up neither of the two places, so the next
    // two are returned.
    n = logwnd_collect(log, 2, 2, "", &params, taken);        // lines counts taken entries
    EXPECT_EQ(texts(taken, n), (std::vector<std::string>{"CBLG shouted", "cblg: saved"}));
    EXPECT_EQ(logwnd_collect(log, 5, 100, "", NULL, taken), 0u);   // empty ring

    // A ring that overwrote its oldest entries still gives the newest.
    char text[32];
    // Entries n0 to n4099 go in. Taking 2040 from the newest end gives n4099 down to n2060, as
    // 4099 - 2039 = 2060.
    for (uint32_t k = 0; k < 4100; k++) {
        snprintf(text, sizeof text, "n%u", k);
        msglog_add_text(log, 3, msglog_kind_none, text);
    }
    n = logwnd_collect(log, 3, log_window_lines_capped, "", NULL, taken);
    ASSERT_EQ(n, (uint32_t)log_window_lines_capped);
    EXPECT_STREQ(taken[0]->text, "n4099");
    EXPECT_STREQ(taken[n - 1]->text, "n2060");
}

TEST_F(LogWindow, DrawsTheChosenChannelThroughItsFilter) {
    scoped_value<uint32_t> on{&g_main.log_suppressed, 0};
    if (!msglog_get()->rings) msglog_create(msglog_get());
    msglog_add_text(msglog_get(), 3, msglog_kind_none, "<c=#FF0000>engine</c> notice");
    msglog_add_text(msglog_get(), 0, 7, "<c=#00FF00>local</c> hit");
    panel_record* log = panel_find(registry(), "log");
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->draw, logwnd_draw);
    log->visible = 1;
    log_window_state* state = (log_window_state*)panel_state_grow(log, log_window_state_bytes);
    state->channel_names[0] = "local";
    state->channel_names[3] = "engine";
    log_window_params* params = (log_window_params*)panel_params_grow(log, log_window_params_bytes);

    // Red stands for the line in channel 3, green for the one in channel 0. Channel 9 draws green
    // through the fallback to 0, "Notice" fails on its capital, and the last row hides the channel
    // 0 line because it is of kind 7.
    struct draw_case {
        uint8_t channel;
        const char* filter;
        uint8_t hide_strike;
        bool red, green;
    } cases[] = {
        {3, "", 0, true, false},       {0, "", 0, false, true},    {9, "", 0, false, true},   // 9: no name yet
        {3, "notice", 0, true, false}, {3, "Notice", 0, false, false}, {0, "", 1, false, false},
    };
    for (const draw_case& c : cases) {
        params->channel = c.channel;
        snprintf(state->filter, sizeof state->filter, "%s", c.filter);
        params->hide_strikedamage = c.hide_strike;
        std::vector<bool> drawn = draw_frames(log, 1, {drawn_red, drawn_green});
        EXPECT_EQ(drawn[0], c.red) << (int)c.channel << " '" << c.filter << "'";
        EXPECT_EQ(drawn[1], c.green) << (int)c.channel << " '" << c.filter << "'";
    }
    EXPECT_EQ(params->lines, 100);
    EXPECT_STREQ(log->title, "Log###log");
}

TEST_F(LogWindow, HookErrorWindowHidesOldMessagesUnlessAsked) {
    scoped_value<uint32_t> on{&g_main.log_suppressed, 0};
    if (!msglog_get()->rings) msglog_create(msglog_get());
    msglog_entry* old = msglog_add(msglog_get(), msglog_channel_errors, "<c=#00FF00>old</c> warning");
    ASSERT_NE(old, nullptr);
    // Kind 0 is what makes an entry old for this window; the second message keeps the kind
    // msglog_add gave it.
    old->kind = 0;
    msglog_add(msglog_get(), msglog_channel_errors, "<c=#FF0000>new</c> error");
    panel_record* hookerr = panel_find(registry(), "hookerr");
    ASSERT_NE(hookerr, nullptr);
    EXPECT_TRUE(hookerr->always_draw && hookerr->not_saved);

    const struct {
        uint8_t show_old;
        bool green;
    } cases[] = {{0, false}, {1, true}};
    // The first byte of the window's state is its switch for old messages. The new, red line has
    // to appear with either setting.
    for (const auto& c : cases) {
        *panel_state_grow(hookerr, 1) = c.show_old;
        // Drawn even while the overlay rules hide windows.
        std::vector<bool> drawn = draw_frames(hookerr, 0, {drawn_red, drawn_green});
        EXPECT_TRUE(drawn[0]);
        EXPECT_EQ(drawn[1], c.green) << (int)c.show_old;
    }
    EXPECT_STREQ(hookerr->title, "zeqfal###hookerr");
}

// One frame with the mouse at (x, y), the button down or up.
void mouse_frame(panel_record* record, float x, float y, bool down) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    // ImGui works out clicks in NewFrame from the change in MouseDown, so a press set here reaches
    // the panel as a click only in the next call.
    io.MouseDown[0] = down;
    g_main.frame_count++;
    panel_frame(record, 1, 0);
    ImGui::Render();
    ImGui::NewFrame();
}

TEST_F(LogWindow, HoveringAndClickingAChannelNameSelectsIt) {
    panel_record* log = panel_find(registry(), "log");
    ASSERT_NE(log, nullptr);
    log->visible = 1;
    log_window_state* state = (log_window_state*)panel_state_grow(log, log_window_state_bytes);
    state->channel_names[0] = "local";
    state->channel_names[3] = "engine";
    state->channel_names[4] = "extension";
    log_window_params* params = (log_window_params*)panel_params_grow(log, log_window_params_bytes);
    // Two frames, so that the window has its position and size before the search below uses them.
    mouse_frame(log, 0, 0, false);
    mouse_frame(log, 0, 0, false);
    EXPECT_EQ(state->hovered_channel, 255u);
    // Down the channel list until the name of channel 3 is under the mouse.
    float x = log->pos[0] + 7 + 4, y = log->pos[1];
    // Steps of 2 are smaller than a line of text, so no name is jumped over, and the window's
    // bottom edge ends the search if channel 3 is never hit. The last y += 2 runs after the hit,
    // so the click lands 2 further down and must still be on the name.
    for (; y < log->pos[1] + log->size[1] && state->hovered_channel != 3; y += 2) mouse_frame(log, x, y, false);
    ASSERT_EQ(state->hovered_channel, 3u);
    EXPECT_EQ(params->channel, 0u);
    mouse_frame(log, x, y, true);
    mouse_frame(log, x, y, false);
    EXPECT_EQ(params->channel, 3u);
    mouse_frame(log, 0, 0, false);
    EXPECT_EQ(state->hovered_channel, 255u);
    EXPECT_EQ(state->hovered, 0u);
}

}  // namespace
