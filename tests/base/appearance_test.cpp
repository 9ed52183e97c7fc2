/*
 * Checks how the overlay's colours, ImGui style and font are loaded, derived, saved and restored,
 * against a real settings file in a scratch folder. The Appearance fixture points g_main at
 * palette arrays it owns and creates an ImGui context without a window, so a load writes where the
 * test can read it. Font builds on it by also redirecting the add-on folder and clearing the font
 * pointer. The tests write blobs or font files first, call the loader, then inspect g_main and the
 * live style; several load repeatedly into the same arrays, so the order of steps within a test
 * matters.
 */
#include <stddef.h>
#include <string.h>
#include <string>

#include <gtest/gtest.h>

#include "base/appearance.h"
#include "base/heap.h"
#include "base/ini.h"
#include "base/settings.h"
#include "fixtures/logs/capture.h"
#include "fixtures/web/fixture.h"
#include "host/main_state.h"

namespace {

// Exact comparison without tolerance: expected colours are either copies or the same float
// literals, so a rounding difference counts as a failure.
bool same(const ImVec4& a, const ImVec4& b) {
    return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
}

// g_main's palettes, a settings file and a CPU-only ImGui context for one test.
struct Appearance : ::testing::Test {
    // Members are initialised in this order and destroyed in reverse: the folder must exist before
    // path is built from it, and the arrays must outlive the scoped values that hold their
    // addresses.
    scratch_dir dir{L"appearance"};
    std::wstring path = dir.file(L"zeqfal.ini");
    ImVec4 basic[CCOL_BASIC_COUNT], chcli[CCOL_CHCLI_COUNT], buffs[CCOL_BUFFS_COUNT];
    ImVec4 graphs[CCOL_GRAPHS_COUNT], lists[CCOL_LISTS_COUNT];
    scoped_value<ImVec4*> b{&g_main.colours, basic}, c{&g_main.colours_chcli, chcli};
    scoped_value<ImVec4*> f{&g_main.colours_buffs, buffs}, g{&g_main.colours_graphs, graphs};
    scoped_value<ImVec4*> l{&g_main.colours_lists, lists};
    scoped_value<uint32_t> size{&g_main.font_size, 13};
    ImGuiContext* context = ImGui::CreateContext();
    // Gives each test the same starting colours, whatever the default of a new context is.
    Appearance() { ImGui::StyleColorsClassic(&ImGui::GetStyle()); }
    ~Appearance() { ImGui::DestroyContext(context); }
    // Writes exactly the given number of bytes, so a test can store a blob that is too short, too
    // long or ends in the middle of a colour.
    void store(const wchar_t* key, const void* data, uint32_t bytes) {
        ini_write_blob(L"session", key, data, bytes, path.c_str());
    }
};

TEST_F(Appearance, StyleMetricsFollowTheFontSize) {
    // One row per font size with the expected results in whole pixels; 13 is the fixture's size,
    // 20 a larger one and 5 a very small one, where the horizontal cell padding must still be 1.
    struct {
        uint32_t f;
        float padding, spacing_x, spacing_y, cell_x, indent, scrollbar;
    } cases[] = {{13, 4, 5, 3, 3, 25, 9}, {20, 6, 8, 5, 5, 39, 14}, {5, 2, 2, 1, 1, 10, 4}};
    for (auto& c : cases) {
        ImGuiStyle style;
        // Both start at a value that is not zero, so the checks below can tell a metric that is
        // reset from a field that is left alone.
        style.WindowRounding = style.FrameBorderSize = 3.0f;
        appearance_style_metrics(&style, c.f);
        EXPECT_EQ(style.WindowPadding.x, c.padding) << c.f;
        EXPECT_EQ(style.FramePadding.y, c.padding) << c.f;
        EXPECT_EQ(style.ItemSpacing.x, c.spacing_x) << c.f;
        EXPECT_EQ(style.ItemSpacing.y, c.spacing_y) << c.f;
        EXPECT_EQ(style.ItemInnerSpacing.y, c.spacing_y) << c.f;
        EXPECT_EQ(style.WindowMinSize.x, c.spacing_x) << c.f;
        EXPECT_EQ(style.CellPadding.x, c.cell_x) << c.f;
        EXPECT_EQ(style.CellPadding.y, 0.0f);
        EXPECT_EQ(style.IndentSpacing, c.indent) << c.f;
        EXPECT_EQ(style.GrabMinSize, c.indent) << c.f;
        EXPECT_EQ(style.ScrollbarSize, c.scrollbar) << c.f;
        EXPECT_EQ(style.WindowRounding, 0.0f);
        EXPECT_EQ(style.FrameBorderSize, 3.0f);  // not one of the metrics set
    }
}

TEST_F(Appearance, DefaultsAndDerivedPalettes) {
    // Nothing has been stored in the settings file yet, so even with saved values switched on this
    // load must yield the defaults.
    appearance_load(path.c_str(), 1);
    EXPECT_TRUE(same(basic[CCOL_LWHITE], ImVec4(0.8f, 0.8f, 0.83f, 1.0f)));
    EXPECT_TRUE(same(basic[CCOL_DGREY], ImVec4(0.25f, 0.22f, 0.23f, 1.0f)));
    // Derived entries are compared with the basic palette rather than with literals, because the
    // rule under test is that they follow it.
    EXPECT_TRUE(same(chcli[CCOL_CHCLI_NAME_LOADING], basic[CCOL_LRED]));
    EXPECT_TRUE(same(buffs[CCOL_BUFFS_ABBREV_OVERRIDE], basic[CCOL_LYELLOW]));
    EXPECT_TRUE(same(lists[CCOL_LISTS_GRAPH_SPLITTER], basic[CCOL_DGREY]));
    EXPECT_TRUE(same(graphs[CCOL_GRAPHS_BACKGROUND], ImVec4(0, 0, 0, 0)));
    EXPECT_TRUE(same(g_main.prof_front[5], ImVec4(0.89f, 0.37f, 0.45f, 0.28f)));
    EXPECT_TRUE(same(g_main.prof_back[0], ImVec4(0.34f, 0.3f, 0.36f, 0.49f)));
    EXPECT_TRUE(same(g_main.sq_front[0], ImVec4(0.34f, 0.3f, 0.36f, 0.25f)));
    EXPECT_TRUE(same(g_main.sq_back[15], ImVec4(0.8f, 0.8f, 0.8f, 0.43f)));
    const ImGuiStyle& style = ImGui::GetStyle();
    EXPECT_TRUE(same(style.Colors[ImGuiCol_WindowBg], ImVec4(0.06f, 0.05f, 0.07f, 0.75f)));
    // The same red, green and blue as the window background above, but opaque: alpha is 1.0
    // instead of 0.75.
    EXPECT_TRUE(same(style.Colors[ImGuiCol_SliderGrabActive], ImVec4(0.06f, 0.05f, 0.07f, 1.0f)));
    EXPECT_EQ(style.WindowPadding.x, 4.0f);
}

TEST_F(Appearance, SavedBlobsApplyFromSeventeenBytes) {
    // Two colours of 16 bytes each make 32 bytes, so entries 0 and 1 are replaced and entry 2
    // onwards keeps its default.
    ImVec4 saved[2] = {{0.1f, 0.2f, 0.3f, 0.4f}, {0.5f, 0.6f, 0.7f, 0.8f}};
    store(L"appearance_zeq_colours", saved, 32);
    appearance_load(path.c_str(), 1);
    EXPECT_TRUE(same(basic[CCOL_TRANSPARENT], saved[0]));
    EXPECT_TRUE(same(basic[CCOL_WHITE], saved[1]));
    EXPECT_TRUE(same(basic[CCOL_LWHITE], appearance_basic_defaults[CCOL_LWHITE]));
    // Every derived entry that starts as white follows the saved white.
    EXPECT_TRUE(same(chcli[CCOL_CHCLI_NAME_HIGHLIGHT], saved[1]));
    EXPECT_TRUE(same(buffs[CCOL_BUFFS_NAME_HIGHLIGHT], saved[1]));
    EXPECT_TRUE(same(buffs[CCOL_BUFFS_UNNAMED_9], saved[1]));
    EXPECT_TRUE(same(lists[CCOL_LISTS_NAME_HIGHLIGHT], saved[1]));
    EXPECT_TRUE(same(graphs[CCOL_GRAPHS_NAME_HIGHLIGHT], saved[1]));

    // With the switch off, or on reset, the saved values are ignored.
    appearance_load(path.c_str(), 0);
    // The arrays still hold the saved colours from the previous load, so this passes only if
    // loading rewrites the basic and derived palettes.
    EXPECT_TRUE(same(basic[CCOL_WHITE], appearance_basic_defaults[CCOL_WHITE]));
    EXPECT_TRUE(same(chcli[CCOL_CHCLI_NAME_HIGHLIGHT], appearance_basic_defaults[CCOL_WHITE]));
    // Here the second argument asks for a reset, so 1 has the opposite effect to the 1 passed to
    // appearance_load.
    settings_load_appearance(path.c_str(), 1);
    EXPECT_TRUE(same(basic[CCOL_WHITE], appearance_basic_defaults[CCOL_WHITE]));

    store(L"appearance_zeq_colours", saved, 16);  // one colour: ignored
    appearance_load(path.c_str(), 1);
    EXPECT_TRUE(same(basic[CCOL_TRANSPARENT], appearance_basic_defaults[CCOL_TRANSPARENT]));

    store(L"appearance_zeq_colours", saved, 17);  // colour 0 and the first byte of colour 1
    appearance_load(path.c_str(), 1);
    EXPECT_TRUE(same(basic[CCOL_TRANSPARENT], saved[0]));
    EXPECT_EQ(memcmp(&basic[CCOL_WHITE].x, &saved[1].x, 1), 0);
    // Byte 16 of the blob lands in the first byte of colour 1; the other 15 bytes of that colour
    // must still be the default.
    EXPECT_EQ(memcmp((uint8_t*)&basic[CCOL_WHITE] + 1, (uint8_t*)&appearance_basic_defaults[CCOL_WHITE] + 1, 15), 0);

    // Twelve colours are 192 bytes, but only the first 48 fit three entries; copying the rest
    // would run past the end of the graphs array.
    ImVec4 long_blob[12];
    for (ImVec4& v : long_blob) v = ImVec4(0.5f, 0.5f, 0.5f, 0.5f);
    store(L"appearance_zeq_graphs_colours", long_blob, sizeof long_blob);  // cut to 3 colours
    appearance_load(path.c_str(), 1);
    EXPECT_TRUE(same(graphs[CCOL_GRAPHS_BACKGROUND], long_blob[0]));
}

TEST_F(Appearance, StyleBlobKeepsItsStoredLayout) {
    ImGuiStyle style;
    // Each field gets a value of its own, so a field stored at the wrong offset shows up as a
    // wrong number.
    style.Alpha = 0.5f;
    style.DisabledAlpha = 0.25f;
    style.WindowPadding = ImVec2(11.0f, 12.0f);
    style.CurveTessellationTol = 2.5f;
    style.CircleTessellationMaxError = 0.9f;
    uint8_t blob[appearance_style_blob_bytes];
    appearance_style_to_blob(&style, blob);
    float alpha, pad_x, last;
    memcpy(&alpha, blob, 4);
    memcpy(&pad_x, blob + 4, 4);
    // The last float checked starts at byte 192, so the blob must hold at least 196 bytes.
    memcpy(&last, blob + 192, 4);
    EXPECT_EQ(alpha, 0.5f);
    EXPECT_EQ(pad_x, 11.0f);  // no DisabledAlpha in between
    EXPECT_EQ(last, 0.9f);

    ImGuiStyle target;
    appearance_style_from_blob(&target, blob, sizeof blob);
    EXPECT_EQ(target.Alpha, 0.5f);
    // DisabledAlpha has no place in the blob, so loading leaves the target's own value instead of
    // the 0.25 set above.
    EXPECT_EQ(target.DisabledAlpha, ImGuiStyle().DisabledAlpha);
    EXPECT_EQ(target.WindowPadding.y, 12.0f);
    EXPECT_EQ(target.CurveTessellationTol, 2.5f);
    // This field is written to the blob but not taken back from it: 0.9 was stored, yet the target
    // keeps its default.
    EXPECT_EQ(target.CircleTessellationMaxError, ImGuiStyle().CircleTessellationMaxError);

    // Saved and loaded through the file, with the colours.
    ImGuiStyle& live = ImGui::GetStyle();
    live.Alpha = 0.75f;
    live.ScrollbarRounding = 6.0f;
    appearance_style_colours(&live);
    live.Colors[ImGuiCol_ModalWindowDimBg] = ImVec4(0.1f, 0.2f, 0.3f, 0.4f);
    appearance_save(path.c_str());
    // Wipes the saved values from memory, so the checks after the load can only pass with values
    // read from the file.
    live = ImGuiStyle();
    appearance_load(path.c_str(), 1);
    EXPECT_EQ(live.Alpha, 0.75f);
    EXPECT_EQ(live.ScrollbarRounding, 6.0f);  // the saved value over the metric default
    EXPECT_TRUE(same(live.Colors[ImGuiCol_ModalWindowDimBg], ImVec4(0.1f, 0.2f, 0.3f, 0.4f)));

    // If these zero bytes were applied, Alpha would become 0; the 0.75 left by the previous load
    // shows that they were not.
    uint8_t short_blob[16] = {};
    store(L"appearance_imgui_style180", short_blob, sizeof short_blob);
    appearance_load(path.c_str(), 1);
    EXPECT_EQ(live.Alpha, 0.75f);  // 16 bytes are ignored
}

struct Font : Appearance {
    // The font file is looked up in the add-on folder, so pointing that at the scratch folder lets
    // each test decide whether one exists. The string belongs to the base fixture and therefore
    // outlives this pointer.
    scoped_value<wchar_t*> addon{&g_main.addon_dir, (wchar_t*)dir.path.c_str()};
    // Starts as null so that a non-null font afterwards must come from the load under test.
    scoped_value<ImFont*> font{&g_main.font, nullptr};
    // A TrueType font the build machine has (tools/setup.sh installs it).
    static std::wstring dejavu() { return L"Z:\\usr\\share\\fonts\\truetype\\dejavu\\DejaVuSans.ttf"; }
};

TEST_F(Font, BuiltInWithoutAFontFile) {
    settings_load_font();
    ASSERT_NE(g_main.font, nullptr);
    // ImGui fills in a font's FontSize and ConfigData when the atlas is built, so the build has to
    // come before the checks below.
    ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
    EXPECT_EQ(g_main.font->FontSize, 13.0f);
    ASSERT_NE(g_main.font->ConfigData, nullptr);
    EXPECT_STREQ(g_main.font->ConfigData->Name, "ProggyClean.ttf, 13px");
    EXPECT_EQ(g_main.font->ConfigData->OversampleH, 1);
    EXPECT_TRUE(g_main.font->ConfigData->PixelSnapH);
}

TEST_F(Font, BuiltInWhenTheFontFileDoesNotParse) {
    // The file exists and is not tiny, but has no font tag at its start, so this covers an
    // ordinary parse failure rather than a fault.
    ASSERT_TRUE(file_write_bytes(dir.file(L"zeqfal_font.ttf"), std::string(4096, 'x')));
    settings_load_font();
    ASSERT_NE(g_main.font, nullptr);
    ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
    EXPECT_STREQ(g_main.font->ConfigData->Name, "ProggyClean.ttf, 13px");
}

TEST_F(Font, FromTheFontFileWhenPresent) {
    ASSERT_TRUE(CopyFileW(dejavu().c_str(), dir.file(L"zeqfal_font.ttf").c_str(), FALSE))
        << "DejaVuSans.ttf is missing: run tools/setup.sh";
    // Must be set before the load; a size other than the fixture's 13 also shows that the file's
    // font uses the configured size.
    g_main.font_size = 20;
    settings_load_font();
    ASSERT_NE(g_main.font, nullptr);
    ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
    EXPECT_EQ(g_main.font->FontSize, 20.0f);
    ASSERT_NE(g_main.font->ConfigData, nullptr);
    EXPECT_NE(strstr(g_main.font->ConfigData->Name, "zeqfal_font.ttf"), nullptr)
        << g_main.font->ConfigData->Name;
    // FindGlyphNoFallback returns null for a missing glyph, where FindGlyph would hand back the
    // fallback and hide the gap.
    EXPECT_NE(g_main.font->FindGlyphNoFallback(0x00E9), nullptr);  // beyond ASCII
}

// A file with a font's tag and damaged bytes after it can make the font reader fault: the
// file is refused with a line naming it and the built-in font is used.
TEST_F(Font, AFileThatFaultsTheReaderIsRefused) {
    std::string good;
    {
        HANDLE f = CreateFileW(dejavu().c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        good.resize(GetFileSize(f, NULL));
        DWORD got = 0;
        ReadFile(f, good.data(), (DWORD)good.size(), &got, NULL);
        CloseHandle(f);
        // A partial read would leave zero bytes at the end and change what the cut-off case below
        // tests.
        ASSERT_EQ(got, good.size());
    }
    struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"a table directory pointing far outside the file",
         std::string("\x00\x01\x00\x00\x00\x10\x00\x00\x00\x00\x00\x00", 12) +
             [] {
                 std::string t;
                 for (const char* tag : {"cmap", "head", "hhea", "hmtx", "loca", "glyf", "maxp", "name"}) {
                     t += tag;
                     t += std::string("\x00\x00\x00\x00\x7F\xF0\x00\x00\x00\x00\x10\x00", 12);
                 }
                 return t;
             }()},
        {"a real font cut after its table directory", good.substr(0, 4096)},
        {"random bytes after the tag", [] {
             std::string b("\x00\x01\x00\x00", 4);
             // A xorshift generator with a fixed seed that is not zero, so every run tests the
             // same bytes; 4 tag bytes and 4092 generated ones make 4096.
             uint32_t x = 2463534242u;
             for (int i = 0; i < 4092; ++i) {
                 x ^= x << 13;
                 x ^= x >> 17;
                 x ^= x << 5;
                 b += (char)(x >> 24);
             }
             return b;
         }()},
    };
    int refused = 0;
    for (auto& c : cases) {
        log_capture log;
        ASSERT_TRUE(file_write_bytes(dir.file(L"zeqfal_font.ttf"), c.bytes));
        // Cleared before the atlas is, because Clear frees the fonts and the old pointer would
        // dangle, and would also satisfy the null check below without a load.
        g_main.font = nullptr;
        ImGui::GetIO().Fonts->Clear();
        settings_load_font();
        ASSERT_NE(g_main.font, nullptr) << c.name;
        ASSERT_TRUE(ImGui::GetIO().Fonts->Build()) << c.name;
        EXPECT_STREQ(g_main.font->ConfigData->Name, "ProggyClean.ttf, 13px") << c.name;
        // Only counted, since a damaged file may also be turned down by the parser without a
        // fault; the built-in font is required either way.
        if (log.text().find("zeqfal_font.ttf\" refused: reading it faults") != std::string::npos) ++refused;
    }
    // Without this the test could pass while the path that handles a fault never ran.
    EXPECT_GE(refused, 1) << "no case made the reader fault";
}

}  // namespace
