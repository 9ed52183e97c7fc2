// The built module's overlay inside the stand-in game: the Present entry of the
// swap chain class is hooked by the installer thread and every present runs an
// overlay frame, here drawing a test extension's window.
#include <gtest/gtest.h>
#include <stddef.h>

#include "frame_png.h"
#include "host/main_state.h"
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
};

int brightness(const uint8_t* p) { return p[0] + p[1] + p[2]; }

}  // namespace

TEST(OverlayInGame, PresentHookDrawsTheExtensionWindowIntoThePresentedFrame) {
    overlay_game g;
    ASSERT_TRUE(file_copy(path_from_build(ZEQFAL_BIN_DIR "/ext_fixtures/ext_draw.dll"), g.dir + L"\\ext_draw.dll"));
    std::wstring shot = g.dir + L"\\presented.png";
    // The stand-in's present-path site is bytes its render thread never runs: spoiled,
    // it leaves the module the swap-chain table route, which these tests follow.
    std::wstring args = L"--drop 0 --frames 20000 --first-frame-field " +
                        std::to_wstring(offsetof(main_state, first_frame_done)) + L" --shot-after-load ext_draw.dll \"" +
                        shot + L"\"";
    child_result r = child_run(L"\"" + g.dir + L"\\standin.exe\" " + args, g.dir.c_str(), L"", 120000);
    ASSERT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("first frame field set"), std::string::npos) << r.output;
    ASSERT_NE(r.output.find("presented shot saved"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("window procedure replaced"), std::string::npos) << r.output;
    std::string log = g.log();
    EXPECT_EQ(log.find("warning: failed to create swapchain"), std::string::npos) << log;
    // No class check here: under Wine the process's first top-level window is the
    // hidden window of the stand-in's own device, not the game window.
    EXPECT_EQ(log.find("warning: present never called"), std::string::npos) << log;
    EXPECT_EQ(log.find("missing export D3D11CreateDeviceAndSwapChain"), std::string::npos) << log;

    frame_image image;
    ASSERT_TRUE(frame_image_read(file_read(shot), &image));
    ASSERT_GE(image.width, 400u);
    ASSERT_GE(image.height, 300u);
    // The game's frame alone is its clear colour in the corners; the extension's
    // window sits at ImGui's first-use place (60, 60) with its title bar on top
    // and a dark body full of text below.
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

// Without the game's first frame the hooked Present draws nothing: after 30 one-second
// waits the installer says so and loads the extensions anyway.
TEST(OverlayInGame, BeforeTheFirstGameFrameTheHookedPresentDrawsNothing) {
    overlay_game g;
    ASSERT_TRUE(file_copy(path_from_build(ZEQFAL_BIN_DIR "/ext_fixtures/ext_draw.dll"), g.dir + L"\\ext_draw.dll"));
    std::wstring shot = g.dir + L"\\presented.png";
    child_result r = child_run(L"\"" + g.dir + L"\\standin.exe\" --drop 0 --frames 1000000 --shot-after-load ext_draw.dll \"" +
                                   shot + L"\"",
                               g.dir.c_str(), L"", 150000);
    ASSERT_FALSE(r.timed_out) << r.output;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    ASSERT_NE(r.output.find("presented shot saved"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("window procedure own"), std::string::npos) << r.output;
    std::string log = g.log();
    EXPECT_NE(log.find("warning: present never called, hook ok"), std::string::npos) << log;
    EXPECT_NE(log.find("extensions: draw"), std::string::npos) << log;

    frame_image image;
    ASSERT_TRUE(frame_image_read(file_read(shot), &image));
    const uint8_t* corner = image.at(image.width - 4, image.height - 4);
    const uint8_t* title = image.at(70, 66);
    EXPECT_LE(abs(title[1] - corner[1]), 4) << "title bar green " << (int)title[1] << " clear " << (int)corner[1];
}
