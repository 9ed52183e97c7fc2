/*
 * Tests the metrics window in three layers: the expansion of a format string into lines, the
 * tooltip's text, and the drawn window. metricswnd_expand hands its lines to a callback, so they
 * can be gathered in a string with no window open. The tooltip reads the clock and g_main, which
 * are pinned first so that the lines built from them are predictable. The last test runs real
 * frames to see the parameters settled.
 */
#include <string.h>
#include <string>

#include "tests/ui/ui_fixture.h"
#include "base/text.h"
#include "host/clock.h"
#include "ui/metrics_window.h"

namespace {

using MetricsWindow = ImGuiTest;

// Brackets keep an empty line visible as [] and bars separate the lines, so the joined string
// shows both their number and their content.
void collect(void* context, const char* text) {
    std::string* out = (std::string*)context;
    if (!out->empty()) *out += "|";
    *out += "[";
    *out += text;
    *out += "]";
}

struct expand_case {
    const char* format;
    metrics_figures figures;   // frame rate, ping, reference, tick rate, stale, agent ticks
    uint8_t ping_plain, tick_plain;
    const char* lines;
};

TEST_F(MetricsWindow, FormatExpandsItsFieldsWithSpikeColours) {
    // The line break in a format is a literal backslash and n, which the expansion splits on. Ping
    // (@2) is red at 201 against a reference of 100 but not at 200, and a reference of 0 turns the
    // check off. Tick rate (@3) is plain at 22, yellow at 21 and red at 19; a stale one is grey,
    // and 0 stays plain. Unknown fields pass through unchanged.
    const expand_case cases[] = {
        {"F:@1\\nP:@2\\nR:@3", {60, 40, 30, 25.0f, 0, 100}, 0, 0, "[F:60]|[P:40]|[R:25]"},
        {"\\n", {}, 0, 0, "[]|[]"},
        {"@5 @x@", {}, 0, 0, "[@5 @x@]"},
        {"@2", {0, 201, 100, 0, 0, 1}, 0, 0, "[<c=#FF6060>201</c>]"},
        {"@2", {0, 200, 100, 0, 0, 1}, 0, 0, "[200]"},
        {"@2", {0, 500, 0, 0, 0, 1}, 0, 0, "[500]"},
        {"@2", {0, 201, 100, 0, 0, 1}, 1, 0, "[201]"},
        {"@3", {0, 0, 0, 21.0f, 0, 1}, 0, 0, "[<c=#FFFF60>21</c>]"},
        {"@3", {0, 0, 0, 19.0f, 0, 1}, 0, 0, "[<c=#FF6060>19</c>]"},
        {"@3", {0, 0, 0, 22.0f, 0, 1}, 0, 0, "[22]"},
        {"@3", {0, 0, 0, 0.0f, 0, 1}, 0, 0, "[0]"},
        {"@3", {0, 0, 0, 25.0f, 1, 1}, 0, 0, "[<c=#A0A0A0>25</c>]"},
        {"@3", {0, 0, 0, 0.0f, 1, 1}, 0, 0, "[0]"},
        {"@3", {0, 0, 0, 19.0f, 1, 1}, 0, 1, "[19]"},
        {"T@4/@4", {0, 0, 0, 0, 0, 0}, 0, 0, "[T<c=#FF6060>0</c>/<c=#FF6060>0</c>]"},
        {"@4", {0, 0, 0, 0, 0, 100}, 1, 1, "[100]"},
        {"a\\nb\\", {}, 0, 0, "[a]|[b\\]"},
    };
    for (const expand_case& c : cases) {
        metrics_window_params params = {};
        snprintf(params.format, sizeof params.format, "%s", c.format);
        params.ping_plain = c.ping_plain;
        params.tick_plain = c.tick_plain;
        std::string lines;
        uint32_t last = metricswnd_expand(&params, &c.figures, collect, &lines);
        EXPECT_EQ(lines, c.lines) << c.format;
        // The return value is the length of the last line, markup included. For
        // [F:60]|[P:40]|[R:25] the last bracket is at 14 of 20 characters, and 20 - 14 - 2 = 4,
        // the length of R:25.
        size_t bar = lines.rfind("[");
        EXPECT_EQ(last, lines.size() - bar - 2) << c.format;
    }
}

TEST_F(MetricsWindow, LongestFormatFitsItsLineBuffer) {
    metrics_window_params params = {};
    memset(params.format, 0, sizeof params.format);
    for (uint32_t k = 0; k + 2 <= 31; k += 2) memcpy(params.format + k, "@2", 2);
    // A reference of 1 brings out the colour tags. The ping is 2^64 - 1, but the expected text is
    // 2^64, its nearest double. Each of the 15 fields takes 11 + 20 + 4 = 35 characters, 525 in
    // all.
    metrics_figures f = {4294967295u, 18446744073709551615ull, 1, 0, 0, 0};
    std::string lines;
    uint32_t last = metricswnd_expand(&params, &f, collect, &lines);
    EXPECT_EQ(last, 15u * strlen("<c=#FF6060>18446744073709551616</c>"));
}

uint32_t fixed_now() { return 100000; }

TEST_F(MetricsWindow, TooltipShowsClockMapMovementAndMemory) {
    scoped_value<uint32_t (*)()> clock{&clock_ms_source, fixed_now};
    scoped_value<uint32_t> base{&g_main.server_time_base, 5 * 3600 + 6 * 60 + 7};
    scoped_value<uint64_t> taken{&g_main.server_time_taken, 100000};
    scoped_value<int32_t> skew{&g_main.server_time_skew, -5};
    // Now minus this origin is 65250 ms, the 1m05.25s checked below.
    scoped_value<uint64_t> origin{&g_main.tick_origin, 100000 - 65250};
    scoped_value<uint32_t> tick{&g_main.tick_last, 1234};
    scoped_value<uint64_t> tick_time{&g_main.tick_last_time, 100000};
    scoped_value<uint16_t> map{&g_main.map_id, 38};
    scoped_value<uint16_t> word1{&g_main.map_word1, 4};
    scoped_value<uint16_t> word2{&g_main.map_word2, 0x1f};
    scoped_value<uint32_t> level{&g_main.map_level, 0};
    agent_record* self = combat_self_agent(&g_combat);   // the sentinel stands in
    ASSERT_NE(self, nullptr);
    self->distance_in_combat = 1500;
    self->stats.distance_in_combat = 700;
    self->seconds_in_combat = 125;
    self->stats.seconds_in_combat = 5;
    self->damage_dealt_total = 12345;
    // The tooltip adds these slots up: 1000 + 234 = 1234.
    self->stats.total[STAT_DAMAGE_OUT + 1] = 1000;
    self->stats.total[STAT_DAMAGE_OUT + 3] = 234;

    metrics_tooltip tip;
    metricswnd_tooltip_text(&tip);
    ASSERT_EQ(tip.count, 12u);
    char a[64], b[64];
    // These expected lines are built with the formatters themselves, so they check values and
    // layout; the literal strings further down pin the formatting.
    auto number = [&](double v, int precision) { fmt_number(v, a, sizeof a, 0, precision); return std::string(a); };
    auto duration = [&](double v) { fmt_duration(v, b, sizeof b, 0, 0, 1); return std::string(b); };
    char running[64];
    fmt_duration(65.25, running, sizeof running, 1, 0, 0);
    const std::string expected[] = {
        "05:06:07 (-5s)",
        running,
        "1234t",
        "Map ID: 38 (4:1fh)",
        "Dist cbt: " + number(1500, 0) + "u (" + number(700, 0) + "u)",
        "Dist ooc: 0u (0u)",
        "Time cbt: " + duration(125) + " (" + duration(5) + ")",
        "Time ooc: " + duration(0) + " (" + duration(0) + ")",
        "Damage out: " + number(12345, 1) + " (" + number(1234, 1) + ")",
        "Damage in: 0 (0)",
    };
    for (uint32_t k = 0; k < 10; k++) EXPECT_EQ(tip.text[k], expected[k]) << k;
    EXPECT_STREQ(running, "1m05.25s");
    EXPECT_EQ(std::string(tip.text[6]), "Time cbt: 2m05s (5s)");
    // Memory use differs between runs, so only the labels are checked, and that the first figure
    // is not zero.
    EXPECT_EQ(std::string(tip.text[10]).rfind("Mem GW2: ", 0), 0u) << tip.text[10];
    EXPECT_EQ(std::string(tip.text[10]).find("Mem GW2: 0B"), std::string::npos) << tip.text[10];
    EXPECT_EQ(std::string(tip.text[11]).rfind("Mem zeq: ", 0), 0u) << tip.text[11];

    // A level other than 0 adds a line at index 4, hence 13 lines. A tick_origin of 0 gives a
    // running time of zero, not 100000 ms.
    g_main.map_level = 80;
    g_main.server_time_skew = 3;
    g_main.tick_origin = 0;
    metricswnd_tooltip_text(&tip);
    ASSERT_EQ(tip.count, 13u);
    EXPECT_STREQ(tip.text[0], "05:06:07 (+3s)");
    EXPECT_STREQ(tip.text[1], "0.00s");   // no unit limit: no dash
    EXPECT_STREQ(tip.text[4], "Map Level: 80");
}

TEST_F(MetricsWindow, DrawSettlesItsParamsAndDrawsTitleless) {
    panel_record* metrics = panel_find(registry(), "metrics");
    ASSERT_NE(metrics, nullptr);
    EXPECT_EQ(metrics->draw, metricswnd_draw);
    metrics->visible = 1;
    metrics_window_params* params = (metrics_window_params*)panel_params_grow(metrics, metrics_window_params_bytes);
    // Drawing rounds the padding to whole numbers: 2.6 becomes 3 and 0.4 becomes 0.
    params->padding[0] = 2.6f;
    params->padding[1] = 0.4f;
    for (uint32_t frame = 0; frame < 2; frame++) {   // an auto-resized window takes its size on the second
        g_main.frame_count++;
        panel_frame(metrics, 1, 0);
        ImGui::Render();
        ImGui::NewFrame();
    }
    EXPECT_STREQ(params->format, "F:@1\\nP:@2\\nR:@3");
    EXPECT_EQ(params->padding[0], 3.0f);
    EXPECT_EQ(params->padding[1], 0.0f);
    EXPECT_STREQ(metrics->title, "Metrics###metrics");
    // Three lines of the default format, one line height each.
    EXPECT_GE(metrics->size[1], 3 * ImGui::GetTextLineHeight());
}

}  // namespace
