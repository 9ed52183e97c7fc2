// Where the windows open on a first start, when ImGui has no saved places: each
// at its own default place, none on top of another.
#include "tests/ui/ui_fixture.h"

#include <string>
#include <vector>

#include "imgui_internal.h"
#include "ui/panel.h"
#include "ui/panel_sections.h"

namespace {

class WindowPlaces : public ImGuiTest {};

struct drawn_rect {
    std::string name;
    float x, y, w, h;
};

TEST_F(WindowPlaces, FirstStartWindowsOpenSideBySide) {
    // A first start (no settings file) gives Options and Area Stats 1; the player
    // also opened Area Buffs 1 and Area Graphs (ordinary maps: byte 1 of visible).
    panel_load_sections(path.c_str());
    panel_record* buffs = panel_find(registry(), "bufftable0");
    panel_record* graphs = panel_find(registry(), "squad");
    ASSERT_TRUE(buffs && graphs);
    const uint32_t buffs_visible = buffs->visible, graphs_visible = graphs->visible;
    const auto map_was_ordinary = g_combat.map_is_ordinary;
    buffs->visible = 0x100;
    graphs->visible = 1;
    g_combat.map_is_ordinary = 1;
    // The stand-in's window and a common game window.
    const ImVec2 displays[] = {ImVec2(1272, 773), ImVec2(1920, 1080)};
    for (ImVec2 display : displays) {
        SCOPED_TRACE(display.x);
        ImGui::GetIO().DisplaySize = display;
        const char* names[] = {"options", "chcli0", "bufftable0", "squad"};
        for (int frame = 0; frame < 4; frame++) {
            for (const char* name : names) panel_frame(panel_find(registry(), name), 1, 0);
            ImGui::Render();
            ImGui::NewFrame();
            g_main.frame_count++;
        }
        std::vector<drawn_rect> rects;
        for (const char* name : names) {
            ImGuiWindow* w = ImGui::FindWindowByName(panel_find(registry(), name)->title);
            ASSERT_TRUE(w) << name;
            rects.push_back({name, w->Pos.x, w->Pos.y, w->Size.x, w->Size.y});
            EXPECT_GT(w->Size.x, 0) << name;
            EXPECT_LE(w->Pos.x + w->Size.x, display.x) << name;
            EXPECT_LE(w->Pos.y + w->Size.y, display.y) << name;
        }
        for (size_t i = 0; i < rects.size(); i++)
            for (size_t j = i + 1; j < rects.size(); j++) {
                const drawn_rect &a = rects[i], &b = rects[j];
                bool apart = a.x + a.w <= b.x || b.x + b.w <= a.x || a.y + a.h <= b.y || b.y + b.h <= a.y;
                EXPECT_TRUE(apart) << a.name << " " << a.x << "," << a.y << " " << a.w << "x" << a.h << " and "
                                   << b.name << " " << b.x << "," << b.y << " " << b.w << "x" << b.h;
            }
        // The next display starts without saved places again.
        ImGui::Render();
        ImGui::DestroyContext(context);
        context = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = NULL;
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        ImGui::GetStyle().WindowPadding = ImVec2(0, 0);
        ImGui::NewFrame();
    }
    // Later suites of this process find the panels and the map as they were.
    buffs->visible = buffs_visible;
    graphs->visible = graphs_visible;
    g_combat.map_is_ordinary = map_was_ordinary;
}

}  // namespace
