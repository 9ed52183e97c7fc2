// The built module's overlay inside the stand-in game. The stand-in's render
// thread runs the client's present path and its game thread the frame-begin and
// per-frame code, so the module takes its game-side route: the game's frames are
// counted, the first game frame sets the module up, and the present-path hook
// draws every frame, here a test extension's window. With the present-path site
// spoilt, or before the game's first frame, the installer thread hooks the
// Present entry of the swap chain class instead.
#include <gtest/gtest.h>
#include <stdio.h>

#include "frame_png.h"
#include "support/child.h"

namespace {

struct overlay_game {
    std::wstring dir;
    overlay_game() {
        dir = dir_make_temp(L"zqovl");
        file_copy(path_from_build(ZEQFAL_BIN_DIR "/../game/standin.exe"), dir + L"\\standin.exe");
        file_copy(path_from_build(ZEQFAL_MODULE_DIR "/d3d11.dll"), dir + L"\\d3d11.dll");
    }
    ~overlay_game() { dir_remove(dir); }
    std::string log() { return file_read(dir + L"\\addons\\zeqfal\\zeqfal.log"); }
    // Runs the stand-in with the draw extension beside it until its shot after the load.
    child_result run(const std::wstring& args, int frames, uint32_t timeout_ms) {
        file_copy(path_from_build(ZEQFAL_BIN_DIR "/ext_fixtures/ext_draw.dll"), dir + L"\\ext_draw.dll");
        return child_run(L"\"" + dir + L"\\standin.exe\" " + args + L" --frames " + std::to_wstring(frames) +
                             L" --shot-after-load ext_draw.dll \"" + shot() + L"\"",
                         dir.c_str(), L"", timeout_ms);
    }
    std::wstring shot() { return dir + L"\\presented.png"; }
};

// What the stand-in read from the module's main state at the end of its run.
struct module_frames {
    unsigned game_frames = 0, first_frame_done = 0, table_hook_live = 0;
    unsigned long long frame_count = 0;
    bool read = false;
};

module_frames frames_of(const std::string& output) {
    module_frames m;
    size_t at = output.find("module game_frames ");
    if (at != std::string::npos)
        m.read = sscanf(output.c_str() + at, "module game_frames %u first_frame_done %u frame_count %llu table_hook_live %u",
                        &m.game_frames, &m.first_frame_done, &m.frame_count, &m.table_hook_live) == 4;
    return m;
}

int brightness(const uint8_t* p) { return p[0] + p[1] + p[2]; }

// The game's frame alone is its clear colour in the corners; the extension's
// window sits at ImGui's first-use place (60, 60) with its title bar on top and
// a dark body full of text below.
void expect_extension_window(const frame_image& image) {
    ASSERT_GE(image.width, 400u);
    ASSERT_GE(image.height, 300u);
    const uint8_t* corner = image.at(image.width - 4, image.height - 4);
    const uint8_t* title = image.at(70, 66);
    EXPECT_GT(title[1], corner[1] + 20) << "title bar green " << (int)title[1] << " clear " << (int)corner[1];
    EXPECT_NE(brightness(image.at(20, 20)), 0);
    int differing = 0;
    for (uint32_t y = 60; y < 200; y++)
        for (uint32_t x = 60; x < 200; x++)
            if (abs(brightness(image.at(x, y)) - brightness(corner)) > 30) differing++;
    EXPECT_GT(differing, 500) << "pixels of the window that differ from the clear colour";
}

void expect_started_cleanly(const std::string& log) {
    EXPECT_EQ(log.find("warning: failed to create swapchain"), std::string::npos) << log;
    EXPECT_EQ(log.find("warning: present never called"), std::string::npos) << log;
    EXPECT_EQ(log.find("missing export D3D11CreateDeviceAndSwapChain"), std::string::npos) << log;
    EXPECT_EQ(log.find("error: content mismatch"), std::string::npos) << log;
}

}  // namespace

// No forcing: the frame hooks count the game's frames and set the module up on the
// first one, the game's present path draws, and the installer loads the extensions
// without ever making a device of its own or touching the swap chain's table.
TEST(OverlayInGame, GameSidePresentPathDrawsAfterTheFirstGameFrame) {
    overlay_game g;
    child_result r = g.run(L"", 20000, 120000);
    ASSERT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    ASSERT_NE(r.output.find("presented shot saved"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("window procedure replaced"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("present entry kept"), std::string::npos) << r.output;
    module_frames m = frames_of(r.output);
    ASSERT_TRUE(m.read) << r.output;
    EXPECT_GT(m.game_frames, 0u);
    EXPECT_EQ(m.first_frame_done, 1u);
    EXPECT_GT(m.frame_count, 0ull);
    EXPECT_EQ(m.table_hook_live, 0u);
    std::string log = g.log();
    expect_started_cleanly(log);
    EXPECT_EQ(log.find("couldn't find one or more"), std::string::npos) << log;
    EXPECT_EQ(log.find("warning: unexpected window class"), std::string::npos) << log;

    frame_image image;
    ASSERT_TRUE(frame_image_read(file_read(g.shot()), &image));
    expect_extension_window(image);
}

// The stand-in's present-path site spoilt: without the game-side present hook the
// installer goes straight to the swap-chain table, whose hooked Present draws.
TEST(OverlayInGame, PresentHookDrawsTheExtensionWindowIntoThePresentedFrame) {
    overlay_game g;
    child_result r = g.run(L"--drop 0", 20000, 120000);
    ASSERT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    ASSERT_NE(r.output.find("presented shot saved"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("window procedure replaced"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("present entry replaced"), std::string::npos) << r.output;
    module_frames m = frames_of(r.output);
    ASSERT_TRUE(m.read) << r.output;
    EXPECT_EQ(m.first_frame_done, 1u);
    EXPECT_EQ(m.table_hook_live, 1u);
    std::string log = g.log();
    // No class check here: under Wine the process's first top-level window is the
    // hidden window of the stand-in's own device, not the game window.
    expect_started_cleanly(log);

    frame_image image;
    ASSERT_TRUE(frame_image_read(file_read(g.shot()), &image));
    expect_extension_window(image);
}

// Without the game's first frame (the game never gives its context) the hooked
// Present draws nothing: once 30 game frames passed without an overlay frame the
// installer hooks the swap-chain table, and after 30 one-second waits it says so
// and loads the extensions anyway.
TEST(OverlayInGame, BeforeTheFirstGameFrameTheHookedPresentDrawsNothing) {
    overlay_game g;
    child_result r = g.run(L"--no-game-context", 1000000, 150000);
    ASSERT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    ASSERT_NE(r.output.find("presented shot saved"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("window procedure own"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("present entry replaced"), std::string::npos) << r.output;
    module_frames m = frames_of(r.output);
    ASSERT_TRUE(m.read) << r.output;
    EXPECT_GE(m.game_frames, 30u);
    EXPECT_EQ(m.first_frame_done, 0u);
    EXPECT_EQ(m.frame_count, 0ull);
    EXPECT_EQ(m.table_hook_live, 1u);
    std::string log = g.log();
    EXPECT_NE(log.find("warning: present never called, hook ok"), std::string::npos) << log;
    EXPECT_NE(log.find("extensions: draw"), std::string::npos) << log;

    frame_image image;
    ASSERT_TRUE(frame_image_read(file_read(g.shot()), &image));
    const uint8_t* corner = image.at(image.width - 4, image.height - 4);
    const uint8_t* title = image.at(70, 66);
    EXPECT_LE(abs(title[1] - corner[1]), 4) << "title bar green " << (int)title[1] << " clear " << (int)corner[1];
}
