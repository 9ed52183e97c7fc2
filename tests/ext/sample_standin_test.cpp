// The authors' kit at work: the sample extension, built from the authors'
// header alone, in the stand-in game with the module during its scripted
// fight. Its window is drawn into the presented frames, and what it counted
// matches what the game sent.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "support/child.h"
#include "ui/frame_png.h"

namespace {

int brightness(const uint8_t* p) { return p[0] + p[1] + p[2]; }

// The number after `key` in text, or -1.
long long number_after(const std::string& text, const std::string& key)
{
    size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return strtoll(text.c_str() + at + key.size(), NULL, 10);
}

}  // namespace

TEST(SampleExtension, DrawsItsWindowAndCountsTheFightInTheGame)
{
    std::wstring game = dir_make_temp(L"zqsmp");
    ASSERT_TRUE(file_copy(path_from_build(ZEQFAL_BIN_DIR "/../game/standin.exe"), game + L"\\standin.exe"));
    ASSERT_TRUE(file_copy(path_from_build(ZEQFAL_MODULE_DIR "/d3d11.dll"), game + L"\\d3d11.dll"));
    ASSERT_TRUE(file_copy(path_from_build(ZEQFAL_BIN_DIR "/ext_fixtures/zeqfal_sample.dll"),
                          game + L"\\zeqfal_sample.dll"));
    std::wstring shot = game + L"\\presented.png";
    child_result run = child_run(L"\"" + game + L"\\standin.exe\" --fight --frames 30 --shot 120 \"" + shot + L"\"",
                                 game.c_str(), L"", 180000);
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    std::string log = file_read(game + L"\\addons\\zeqfal\\zeqfal.log");
    EXPECT_NE(log.find("extensions: sample 0x"), std::string::npos) << log;

    // Every hit the game sent came to the sample once, as an area event; the
    // fight also tells of other things (entering combat, agents), never fewer.
    size_t sent_at = run.output.find(" hits sent");
    ASSERT_NE(sent_at, std::string::npos) << run.output;
    long long sent = strtoll(run.output.c_str() + run.output.rfind("fight: ", sent_at) + 7, NULL, 10);
    ASSERT_GT(sent, 0) << run.output;
    size_t line = log.find("sample: ");
    ASSERT_NE(line, std::string::npos) << "the sample's release line\n" << log;
    std::string counts = log.substr(line, log.find('\n', line) - line);
    long long area = strtoll(counts.c_str() + 8, NULL, 10);
    long long local = number_after(counts, "area events, ");
    long long hits = number_after(counts, "local events, ");
    EXPECT_EQ(hits, sent) << counts;
    EXPECT_GE(area, hits) << counts;
    EXPECT_GE(local, 0) << counts;
    EXPECT_NE(counts.find("last hit: Standin "), std::string::npos) << counts;
    EXPECT_NE(counts.find(" for 250 "), std::string::npos) << counts;

    // Its window, placed at (20, 640) where the game shows only its clear
    // colour: a dark body that differs from it, with light text on it.
    frame_image image;
    ASSERT_TRUE(frame_image_read(file_read(shot), &image)) << run.output;
    ASSERT_GE(image.width, 400u);
    ASSERT_GE(image.height, 760u);
    const uint8_t* corner = image.at(image.width - 4, image.height - 4);
    int body = 0, text = 0;
    for (uint32_t y = 645; y < 740; y++)
        for (uint32_t x = 22; x < 200; x++) {
            int b = brightness(image.at(x, y));
            body += abs(b - brightness(corner)) > 20;
            text += b > 450;
        }
    EXPECT_GT(body, 5000) << "the sample's window";
    EXPECT_GT(text, 150) << "text in the sample's window";
    dir_remove(game);
}
