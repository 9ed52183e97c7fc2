#include "ext/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ext_support.h"

namespace {

std::vector<std::string> sorted_lines(const std::string& text, const char* prefix)
{
    std::vector<std::string> out;
    for (const std::string& line : split_lines(text)) {
        std::string l = line;
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A game folder with extensions in "bin64\", in the game folder and in the
// module's folder, scanned by a copy of the scan child standing in for the
// game executable. Only valid extensions load; the one refusal is reported;
// DLLs that are not extensions, copies of the module and names that only
// start with ".dll" stay silent; the module folder is skipped when it is one
// of the other two.
TEST(ExtScan, LoadsTheValidExtensionsOfTheThreeFolders)
{
    std::wstring root = dir_make_temp(L"zqs");
    std::wstring game = root + L"\\game\\", bin64 = game + L"bin64\\", mod = root + L"\\mod\\";
    CreateDirectoryW(game.c_str(), NULL);
    CreateDirectoryW(bin64.c_str(), NULL);
    CreateDirectoryW(mod.c_str(), NULL);
    ASSERT_TRUE(file_copy(fx_dir() + L"\\ext_scan_child.exe", game + L"game.exe"));
    struct placed {
        std::wstring from, to;
    } files[] = {
        {fx_path("good"), bin64 + L"ext_good.dll"},
        {fx_path("refuse"), bin64 + L"zeqfal_refuse.dll"},
        {fx_path("second"), game + L"ext_second.dll"},
        {fx_path("no_init"), game + L"plain.dll"},
        {fx_path("marked"), game + L"zeqfal_marked.dll"},
        {path_from_build(ZEQFAL_MODULE_DIR "/d3d11.dll"), game + L"d3d11.dll"},
        {fx_path("good"), game + L"ext_good.dll_update"},
        {fx_path("inject"), mod + L"ext_inject.dll"},
        {fx_path("no_init"), mod + L"zeqfal_plain_copy.dll_old"},
    };
    for (const placed& f : files) ASSERT_TRUE(file_copy(f.from, f.to)) << utf8(f.to);

    std::string refuse8 = utf8(bin64 + L"zeqfal_refuse.dll");
    std::string refusal = "warning: failed to load \"" + refuse8 + "\", extension provided: not in this build";
    struct row {
        std::wstring module_path;
        std::vector<std::string> loaded;
    } rows[] = {
        {mod + L"d3d11.dll", {"loaded good 0xF00D0001", "loaded inject 0xF00D0003", "loaded second 0xF00D0002"}},
        {bin64 + L"d3d11.dll", {"loaded good 0xF00D0001", "loaded second 0xF00D0002"}},
    };
    for (const row& r : rows) {
        std::wstring log = root + L"\\scan.log";
        child_result c = child_run(L"\"" + game + L"game.exe\" \"" + r.module_path + L"\" \"" + log + L"\"", NULL);
        ASSERT_TRUE(c.started);
        EXPECT_EQ(c.exit_code, 0u) << c.output;
        EXPECT_EQ(sorted_lines(c.output, "loaded "), r.loaded) << c.output;
        EXPECT_EQ(sorted_lines(c.output, "ch9 "),
                  std::vector<std::string>{"ch9 <c=#FFFF60>warning</c>: failed to load \"" + refuse8 +
                                           "\", extension provided reason: not in this build"});

        std::vector<std::string> lines;
        for (const std::string& line : split_lines(file_read(log))) lines.push_back(line.substr(25));
        size_t successes = 0, refusals = 0;
        for (const std::string& line : lines) {
            if (line.rfind("extensions: ", 0) == 0) ++successes;
            else if (line == refusal) ++refusals;
            else ADD_FAILURE() << "unexpected line: " << line;
        }
        EXPECT_EQ(successes, r.loaded.size());
        EXPECT_EQ(refusals, 1u);
    }
    dir_remove(root);
}

}  // namespace
