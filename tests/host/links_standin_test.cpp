// The module as shipped, started by the stand-in game: once its first game frame
// is done, no member of any link table is still NULL. The stand-in reads the
// registry the module's main state names and tells each NULL member by name.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "support/child.h"

TEST(LinksInGame, NoLinkIsNullAfterTheFirstGameFrame) {
    std::wstring game = dir_make_temp(L"zqlnk");
    ASSERT_TRUE(file_copy(path_from_build(ZEQFAL_BIN_DIR "/../game/standin.exe"), game + L"\\standin.exe"));
    ASSERT_TRUE(file_copy(path_from_build(ZEQFAL_MODULE_DIR "/d3d11.dll"), game + L"\\d3d11.dll"));
    child_result run = child_run(L"\"" + game + L"\\standin.exe\" --frames 60", game.c_str(), L"", 120000);
    ASSERT_TRUE(run.started);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    size_t at = run.output.find("links: ");
    ASSERT_NE(at, std::string::npos) << "the first game frame never completed\n" << run.output;
    unsigned checked = 0, unset = 99;
    ASSERT_EQ(sscanf(run.output.c_str() + at, "links: %u checked after the first game frame, %u unset", &checked, &unset), 2)
        << run.output;
    EXPECT_GE(checked, 65u);
    EXPECT_EQ(unset, 0u) << run.output;
    EXPECT_EQ(run.output.find("link unset: "), std::string::npos) << run.output;
    dir_remove(game);
}
