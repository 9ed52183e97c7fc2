// Reads text back out of ImGui's draw data: the glyph quads of every draw list become runs
// (one call's worth of text in one colour) and lines (the runs that share a baseline in one
// window, left to right), with positions, colours and whether the clip rectangle cut them.
// Tests assert on these what a player sees, not the state behind it.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

struct ImDrawData;
struct ImDrawList;
struct ImGuiContext;

// A new current ImGui context with a built font atlas and the given display, for frames
// that run without rendering.
ImGuiContext* imgui_headless_context(float width = 1280, float height = 800);

struct drawn_run {
    std::string text;
    std::string window;   // the owning window's name (a child is "Parent/Child_ID")
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;   // the run's line box: origin to the last advance
    float size = 0;                          // font size it was drawn at
    float space = 0;                         // width of a space at that size
    uint32_t colour = 0;                     // ImU32, as ImGui packs it
    uint32_t list = 0, order = 0;            // draw list index, position among the runs
    bool clipped = false;                    // a glyph lay partly or wholly outside its clip rectangle
    bool hidden = false;                     // every glyph lay outside it
};

struct drawn_line {
    std::string text;     // the runs joined, a space where they stand apart
    std::string window;
    float x0 = 0, y = 0, x1 = 0;
    std::vector<drawn_run> runs;
};

// Every run of one draw data (ImGui::GetDrawData() after ImGui::Render()), in draw order.
// Runs wholly outside their clip rectangle are kept with hidden set.
std::vector<drawn_run> drawn_runs(const ImDrawData* data);
std::vector<drawn_run> drawn_runs_of(const ImDrawList* list, uint32_t list_index = 0);
// The visible runs grouped into lines per window, top to bottom.
std::vector<drawn_line> drawn_lines(const std::vector<drawn_run>& runs);

// Conveniences over a frame's lines.
struct drawn_frame {
    std::vector<drawn_run> runs;
    std::vector<drawn_line> lines;

    // The first visible line whose text contains part (and whose window's name contains
    // window, when given); NULL when none.
    const drawn_line* find(const std::string& part, const std::string& window = "") const;
    const drawn_run* find_run(const std::string& part, const std::string& window = "") const;
    bool has(const std::string& part, const std::string& window = "") const { return find(part, window) != nullptr; }
    // Every visible line, one a row, "window: text" (for failure messages).
    std::string dump(const std::string& window = "") const;
};

// Renders the current ImGui frame (ImGui::Render) and reads it.
drawn_frame drawn_frame_read();
drawn_frame drawn_frame_of(const ImDrawData* data);
