/*
 * Draws the update notice in an ImGui frame without a renderer and checks the words it shows. The
 * fixture points the remote and local checksums and dates in g_main at its own values and opens a
 * panel for the notice. Its drawn() then returns the text of one draw through ImGui's clipboard
 * log. The tests vary how the module was started and what the notice's state says of the download,
 * then look for rows, button or error in that text.
 */
#include <string.h>
#include <string>

#include "tests/ui/ui_fixture.h"
#include "base/heap.h"
#include "ext/update.h"
#include "host/main_state.h"
#include "host/proxy.h"
#include "ui/panel.h"

namespace {

struct UpdateNotice : ImGuiTest {
    panel_record* notice = nullptr;
    char remote[33] = "0123456789abcdef0123456789abcdef";
    char local[33] = "fedcba9876543210fedcba9876543210";
    scoped_value<char*> remote_md5{&g_main.update_remote_md5, remote};
    scoped_value<char*> local_md5{&g_main.update_local_md5, local};
    // Dates are decimal year, month and day: 20261224 is shown as 2026-12-24.
    scoped_value<uint32_t> remote_date{&g_main.update_remote_date, 20261224u};
    scoped_value<uint32_t> local_date{&g_main.update_local_date, 20261101u};

    void SetUp() override {
        ImGuiTest::SetUp();
        notice = panel_new(panel_registry_get(), "vercheck");
        notice->visible = 1;
        notice->draw = update_notice_draw;
    }
    void TearDown() override {
        notice->enabled = 0;
        ImGuiTest::TearDown();
    }
    update_notice_state* state() { return update_notice_state_of(notice); }

    // What one draw shows, a line per item (a new auto-sized window draws its items
    // from its second frame on).
    static inline std::string captured;
    // The first draw only creates the window; the second, a frame later, is the one logged. ImGui
    // hands the logged text to the clipboard function in LogFinish, so the former function returns
    // only after that. The buffer is static because a lambda without captures cannot reach a
    // member. A frame is left open for TearDown's Render.
    std::string drawn() {
        update_notice_draw(notice, 1, 0);
        ImGui::Render();
        ImGui::NewFrame();
        ImGuiIO& io = ImGui::GetIO();
        auto* before = io.SetClipboardTextFn;
        io.SetClipboardTextFn = [](void*, const char* text) { captured += text; };
        captured.clear();
        ImGui::LogToClipboard();
        update_notice_draw(notice, 1, 0);
        ImGui::LogFinish();
        io.SetClipboardTextFn = before;
        return captured;
    }
};

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

TEST_F(UpdateNotice, RowsShowBothFilesAndADxgiStartOffersNoButton) {
    scoped_value<uint32_t> kind{&entry_kind_d3d11, 0u};   // a DXGI export started the module
    std::string text = drawn();
    EXPECT_STREQ(notice->title, "zeqfal###vercheck");
    EXPECT_TRUE(has(text, "available")) << text;
    EXPECT_TRUE(has(text, "2026-12-24")) << text;
    EXPECT_TRUE(has(text, remote)) << text;
    EXPECT_TRUE(has(text, "current")) << text;
    EXPECT_TRUE(has(text, "2026-11-01")) << text;
    EXPECT_TRUE(has(text, local)) << text;
    EXPECT_TRUE(has(text, "Try clearing browser cache")) << text;
    EXPECT_FALSE(has(text, "update and restart")) << text;
    EXPECT_EQ(state()->started, 0u);   // nothing is downloaded either
}

TEST_F(UpdateNotice, ButtonWaitsForTheVerifiedDownloadAndAFailureReplacesIt) {
    scoped_value<uint32_t> kind{&entry_kind_d3d11, 11u};
    update_notice_draw(notice, 1, 0);   // grows the state
    state()->started = 1;               // as if the download were running
    std::string text = drawn();
    EXPECT_TRUE(has(text, "update and restart")) << text;
    EXPECT_FALSE(update_notice_button_enabled(notice));   // drawn disabled until verified

    // The state holds only the message; the draw puts "error: " before it. The test frees the
    // buffer and clears the pointer itself, so teardown meets no dangling one.
    state()->error = (char*)heap_alloc(384);
    strcpy(state()->error, "failed to get export from update");
    text = drawn();
    EXPECT_TRUE(has(text, "error: failed to get export from update")) << text;
    EXPECT_FALSE(has(text, "update and restart")) << text;
    heap_free(state()->error);
    state()->error = nullptr;
}

}  // namespace
