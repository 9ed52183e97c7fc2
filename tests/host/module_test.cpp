// The built d3d11.dll inside the stand-in game, each scenario in a process of its own.
#include <gtest/gtest.h>
#include "support/child.h"
#include <regex>

struct game_folder {
    std::wstring dir;
    explicit game_folder(bool with_chain, const wchar_t* module_name = L"d3d11.dll") {
        dir = dir_make_temp(L"zqgame");
        file_copy(path_from_build(ZEQFAL_BIN_DIR "/../game/standin.exe"), dir + L"\\standin.exe");
        file_copy(path_from_build(ZEQFAL_MODULE_DIR "/d3d11.dll"), dir + L"\\" + module_name);
        if (with_chain) file_copy(path_from_build(ZEQFAL_BIN_DIR "/d3d11_chainload.dll"), dir + L"\\d3d11_chainload.dll");
    }
    ~game_folder() { dir_remove(dir); }
    child_result run(const std::wstring& args, const std::wstring& env = L"") {
        return child_run(L"\"" + dir + L"\\standin.exe\" " + args, dir.c_str(), env, 90000);
    }
    std::string log() { return file_read(dir + L"\\addons\\zeqfal\\zeqfal.log"); }
};

// Moves on by one character after a hit, so overlapping hits count too: "aa" occurs twice in
// "aaa". The tests use it where a line must appear an exact number of times, which find alone
// cannot show.
static int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

TEST(Module, ChainedDllBecomesTheDirect3DTargetWhenADeviceIsCreatedFirst) {
    game_folder g(true);
    // The order of the calls is the point. The device call comes first and makes the chained DLL
    // the Direct3D target, the forwarder then follows it there, and the factory call still goes to
    // the system.
    child_result r = g.run(L"--scenario calls --calls D3D11CreateDevice,D3DKMTCloseAdapter,CreateDXGIFactory1");
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("call D3D11CreateDevice 0x1C000004"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("call D3DKMTCloseAdapter 0x1C000031"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("call CreateDXGIFactory1 0x00000000"), std::string::npos) << r.output;  // system dxgi
    std::string log = g.log();
    // Three exports were called, yet one build line shows that start-up ran once.
    EXPECT_EQ(count_of(log, "info: build "), 1) << log;
    EXPECT_NE(log.find("info: chainloading active"), std::string::npos) << log;
    EXPECT_NE(log.find("info: as proxy "), std::string::npos) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("info: build \\d{8}\\.\\d{6}-556-x64"))) << log;
}

TEST(Module, ChainedDllBecomesTheDxgiTargetWhenAFactoryIsCreatedFirst) {
    game_folder g(true);
    // The same calls with the factory first: now the DXGI side goes to the fixture, CompatValue
    // included, and the device call must not.
    child_result r = g.run(L"--scenario calls --calls CreateDXGIFactory1,CompatValue,D3D11CreateDevice");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("call CreateDXGIFactory1 0x1C000001"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("call CompatValue 0x1C000022"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("call D3D11CreateDevice 0x1C"), std::string::npos) << r.output;  // system d3d11
    EXPECT_NE(g.log().find("info: chainloading active"), std::string::npos);
}

TEST(Module, WithoutChainedDllNothingIsChained) {
    game_folder g(false);
    child_result r = g.run(L"--scenario calls --calls CreateDXGIFactory,D3D11CreateDevice");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("call CreateDXGIFactory 0x00000000"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("call D3D11CreateDevice 0x00000000"), std::string::npos) << r.output;
    std::string log = g.log();
    EXPECT_EQ(log.find("chainloading"), std::string::npos) << log;
    EXPECT_NE(log.find("info: as proxy "), std::string::npos) << log;
}

TEST(Module, ForwarderBeforeAnyEntryRaisesNotImplemented) {
    game_folder g(false);
    child_result r = g.run(L"--scenario calls --calls CreateDXGIFactory2");
    // 0xC0000002 is STATUS_NOT_IMPLEMENTED and flag 1 marks the exception noncontinuable. A
    // forwarder has no target until an entry has run, so the call ends the process with that code
    // instead of jumping through an empty slot.
    EXPECT_EQ(r.exit_code, 0xC0000002u) << r.output;
    EXPECT_NE(r.output.find("exception 0xC0000002 flags 1"), std::string::npos) << r.output;
}

TEST(Module, RacingEntriesStartTheModuleOnce) {
    game_folder g(true);
    child_result r = g.run(L"--scenario race");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    // Both callers must get the fixture's answer, so the one that loses the race has to wait until
    // the targets are ready.
    EXPECT_EQ(count_of(r.output, "race 0x1C000004"), 2) << r.output;
    EXPECT_EQ(count_of(g.log(), "info: build "), 1);
}

TEST(Module, MissingSystemDllShowsTheBoxAndExits) {
    // Loaded under another name, the module looks for the graphics DLLs by name;
    // Wine's per-program override of this copy of the stand-in disables them.
    game_folder g(false, L"zqother.dll");
    file_copy(g.dir + L"\\standin.exe", g.dir + L"\\zqnodll.exe");
    HKEY key;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\zqnodll.exe\\DllOverrides", 0, NULL,
                              0, KEY_SET_VALUE, NULL, &key, NULL), ERROR_SUCCESS);
    RegSetValueExW(key, L"dxgi", 0, REG_SZ, (const BYTE*)L"", sizeof(wchar_t));
    RegCloseKey(key);
    // Calls child_run directly because run would start standin.exe, while the override is keyed to
    // the name zqnodll.exe.
    child_result r = child_run(L"\"" + g.dir + L"\\zqnodll.exe\" --scenario calls --load zqother.dll --calls D3D11CreateDevice",
                               g.dir.c_str(), L"", 90000);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("box: zeqfal: missing system dll, exiting"), std::string::npos) << r.output;
    // Exit code 0 is also what a normal run gives, so the absent call line is what shows that the
    // process ended before the call came back.
    EXPECT_EQ(r.output.find("call D3D11CreateDevice"), std::string::npos) << r.output;
}

TEST(Module, DemoFrameIsRenderedThroughTheModule) {
    game_folder g(false);
    std::wstring shot = g.dir + L"\\frame.png";
    // Frame 10 of 12 is saved, so the game still has frames to draw after the shot.
    child_result r = g.run(L"--frames 12 --shot 10 \"" + shot + L"\"");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("device 0x00000000"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("shot 10 saved"), std::string::npos) << r.output;
    std::string png = file_read(shot);
    ASSERT_GT(png.size(), 100u);
    // A PNG begins with the byte 0x89, so the readable letters start at offset 1.
    EXPECT_EQ(png.substr(1, 3), "PNG");
    EXPECT_NE(g.log().find("info: as proxy "), std::string::npos);
}
