/*
 * Recovers readable text from the triangles ImGui has drawn, so that a test can check what is on
 * screen. Each textured quad is traced back to a glyph through its texture coordinates,
 * neighbouring glyphs are joined into runs, and runs at the same height in one window into lines.
 * drawn_frame_read does the whole way for the current frame; the find functions and dump then
 * search or print the result. The font atlas of the current context must be the one the draw data
 * was made with.
 */
#include "drawn_text.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <utility>

#include "imgui.h"

ImGuiContext* imgui_headless_context(float width, float height)
{
    ImGuiContext* context = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // No settings file is read or written, so window positions of an earlier run can't leak into a
    // test.
    io.IniFilename = NULL;
    io.DisplaySize = ImVec2(width, height);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels;
    int w, h;
    // Fetching the pixels builds the font atlas, which normally a renderer would cause and which
    // must exist before the first frame. The pixels themselves are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    return context;
}

namespace {

struct glyph_entry {
    const ImFont* font;
    const ImFontGlyph* glyph;
};

// The atlas's glyphs by their texture corner, built for each read: a test's ImGui
// context (and its atlas) may be new at an old address.
struct glyph_index {
    std::map<std::pair<uint32_t, uint32_t>, glyph_entry> by_corner;
    std::vector<glyph_entry> all;
};

// The bits serve as an exact map key. That works because an unclipped quad carries the glyph's
// texture coordinates unchanged.
uint32_t float_bits(float f)
{
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

void index_build(glyph_index& index, const ImFontAtlas* atlas)
{
    for (int f = 0; f < atlas->Fonts.Size; f++) {
        const ImFont* font = atlas->Fonts[f];
        for (int g = 0; g < font->Glyphs.Size; g++) {
            const ImFontGlyph* glyph = &font->Glyphs[g];
            // Glyphs such as the space draw no quad, so they can't be met in the draw data.
            if (!glyph->Visible) continue;
            glyph_entry e = {font, glyph};
            // emplace keeps the first glyph if another one has the same corner.
            index.by_corner.emplace(std::make_pair(float_bits(glyph->U0), float_bits(glyph->V0)), e);
            index.all.push_back(e);
        }
    }
}

const glyph_entry* glyph_at(glyph_index& index, ImVec2 uv0, ImVec2 uv2)
{
    auto it = index.by_corner.find(std::make_pair(float_bits(uv0.x), float_bits(uv0.y)));
    if (it != index.by_corner.end()) return &it->second;
    // A glyph cut by the clip rectangle has its texture corner moved inwards.
    float u = (uv0.x + uv2.x) / 2, v = (uv0.y + uv2.y) / 2;
    // The middle of the remaining piece still lies within the glyph's texture box, whichever side
    // was cut.
    for (const glyph_entry& e : index.all)
        if (u >= e.glyph->U0 && u <= e.glyph->U1 && v >= e.glyph->V0 && v <= e.glyph->V1) return &e;
    return nullptr;
}

// Covers one to three bytes, that is code points up to 0xFFFF: 0xE9 becomes C3 A9, 0x20AC becomes
// E2 82 AC.
void append_utf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += (char)c;
    } else if (c < 0x800) {
        out += (char)(0xC0 | c >> 6);
        out += (char)(0x80 | (c & 0x3F));
    } else {
        out += (char)(0xE0 | c >> 12);
        out += (char)(0x80 | (c >> 6 & 0x3F));
        out += (char)(0x80 | (c & 0x3F));
    }
}

float space_advance(const ImFont* font, float scale)
{
    const ImFontGlyph* g = font->FindGlyphNoFallback(' ');
    // A font without a space glyph is given a quarter of its size, so 4 for size 16.
    float a = g ? g->AdvanceX : font->FontSize / 4;
    return a * scale;
}

struct open_run {
    drawn_run run;
    const ImFont* font = nullptr;
    float next_x = 0;     // where the next glyph's origin would be
    float origin_y = 0;
    float space = 1;
    int visible_glyphs = 0;
};

}  // namespace

// Walks the list's triangles in drawing order, keeping one run open and extending it while glyphs
// follow on. A run ends when a glyph doesn't fit it or the list is over.
std::vector<drawn_run> drawn_runs_of(const ImDrawList* list, uint32_t list_index)
{
    std::vector<drawn_run> out;
    if (!list) return out;
    glyph_index index;
    index_build(index, ImGui::GetIO().Fonts);
    const ImVec2 white = ImGui::GetIO().Fonts->TexUvWhitePixel;
    open_run current;
    bool open = false;
    auto close = [&]() {
        if (!open) return;
        // Hidden means that no glyph of the run touched its clip rectangle.
        current.run.hidden = current.visible_glyphs == 0;
        current.run.order = (uint32_t)out.size();
        out.push_back(current.run);
        open = false;
    };
    for (int c = 0; c < list->CmdBuffer.Size; c++) {
        const ImDrawCmd& cmd = list->CmdBuffer[c];
        if (cmd.UserCallback || cmd.TextureId != ImGui::GetIO().Fonts->TexID) continue;
        const ImVec4& clip = cmd.ClipRect;
        // A glyph takes six indices. Where the pattern doesn't fit, the walk moves on by one
        // triangle only, so it finds the glyphs again behind shapes with another number of
        // triangles.
        for (unsigned int k = 0; k + 6 <= cmd.ElemCount;) {
            const ImDrawIdx* idx = &list->IdxBuffer[cmd.IdxOffset + k];
            unsigned int base = idx[0] + cmd.VtxOffset;
            // Two triangles over four consecutive vertices, 0 1 2 and 0 2 3, running from top left
            // to top right, bottom right and bottom left.
            bool quad = idx[1] == idx[0] + 1 && idx[2] == idx[0] + 2 && idx[3] == idx[0] && idx[4] == idx[0] + 2 &&
                        idx[5] == idx[0] + 3 && base + 3 < (unsigned int)list->VtxBuffer.Size;
            if (!quad) {
                k += 3;
                continue;
            }
            const ImDrawVert* v = &list->VtxBuffer[base];
            // Solid fills take their colour from the atlas's white pixel, so quads with that
            // coordinate are no text. Tilted quads and those without texture width are left out
            // too.
            bool textured = !(v[0].uv.x == white.x && v[0].uv.y == white.y) && v[0].uv.x != v[2].uv.x &&
                            v[0].pos.y == v[1].pos.y && v[0].pos.x == v[3].pos.x;
            const glyph_entry* e = textured ? glyph_at(index, v[0].uv, v[2].uv) : nullptr;
            if (!e) {
                k += 6;
                continue;
            }
            k += 6;
            const ImFontGlyph* g = e->glyph;
            float gh = g->Y1 - g->Y0, gw = g->X1 - g->X0;
            float vh = g->V1 - g->V0, uw = g->U1 - g->U0;
            // Scale from the texture: the part of the glyph's texture the quad shows.
            float shown_v = vh > 0 ? (v[2].uv.y - v[0].uv.y) / vh : 1;
            // A glyph 10 units high drawn at scale 2 with its upper half cut off leaves a quad 10
            // pixels high showing 0.5 of the texture: 10 / (10 * 0.5) gives 2 again. Without
            // shown_v the scale would come out as 1.
            float scale = gh > 0 && shown_v > 0 ? (v[2].pos.y - v[0].pos.y) / (gh * shown_v) : 1;
            // How many pixels clipping took from the left and top. Taking them off again gives the
            // origin the glyph would have had uncut, so clipped text still lines up with its
            // neighbours.
            float cut_left = uw > 0 ? (v[0].uv.x - g->U0) / uw * gw * scale : 0;
            float cut_top = vh > 0 ? (v[0].uv.y - g->V0) / vh * gh * scale : 0;
            float origin_x = v[0].pos.x - cut_left - g->X0 * scale;
            float origin_y = v[0].pos.y - cut_top - g->Y0 * scale;
            float x2 = origin_x + g->X1 * scale, y2 = origin_y + g->Y1 * scale;
            float x1 = origin_x + g->X0 * scale, y1 = origin_y + g->Y0 * scale;
            // Half a pixel of tolerance keeps rounding from marking text at the edge as clipped.
            bool inside = x1 >= clip.x - 0.5f && x2 <= clip.z + 0.5f && y1 >= clip.y - 0.5f && y2 <= clip.w + 0.5f;
            bool any = x2 > clip.x && x1 < clip.z && y2 > clip.y && y1 < clip.w;
            bool cut = cut_left > 0.01f || cut_top > 0.01f || v[2].uv.x < g->U1 || v[2].uv.y < g->V1;
            uint32_t colour = v[0].col;
            float space = space_advance(e->font, scale);
            // A space leaves no quad, only a gap. A gap below one and a half spaces stays in the
            // run; with a space of 4, a gap of 4 continues it while a gap of 8 starts a new one,
            // which drawn_lines later joins with two spaces.
            bool continues = open && current.font == e->font && current.run.colour == colour &&
                             fabsf(current.origin_y - origin_y) < 0.5f && origin_x >= current.next_x - 0.5f &&
                             origin_x - current.next_x < 1.5f * space;
            if (!continues) {
                close();
                current = open_run();
                open = true;
                current.font = e->font;
                current.origin_y = origin_y;
                current.space = space;
                current.run.window = list->_OwnerName ? list->_OwnerName : "";
                current.run.x0 = origin_x;
                current.run.y0 = origin_y;
                current.run.size = e->font->FontSize * scale;
                current.run.space = space;
                current.run.colour = colour;
                current.run.list = list_index;
            } else {
                // Rounds the gap to whole spaces, which is 0 or 1 here because of the limit above.
                int spaces = (int)floorf((origin_x - current.next_x) / space + 0.5f);
                for (int s = 0; s < spaces; s++) current.run.text += ' ';
            }
            append_utf8(current.run.text, g->Codepoint);
            // The advance, not the visible width, tells where the next glyph belongs.
            current.next_x = origin_x + g->AdvanceX * scale;
            current.run.x1 = current.next_x;
            current.run.y1 = origin_y + current.run.size;
            if (!inside || cut) current.run.clipped = true;
            if (any) current.visible_glyphs++;
        }
        // A new command (clip rectangle or texture) may still continue the run.
    }
    // The last run has no following glyph to end it.
    close();
    return out;
}

std::vector<drawn_run> drawn_runs(const ImDrawData* data)
{
    std::vector<drawn_run> out;
    if (!data) return out;
    for (int i = 0; i < data->CmdListsCount; i++) {
        std::vector<drawn_run> part = drawn_runs_of(data->CmdLists[i], (uint32_t)i);
        for (drawn_run& r : part) {
            // Each list numbers its runs from 0; this renumbers them over the whole frame. After a
            // first list with three runs, the second one's first run gets 3.
            r.order = (uint32_t)out.size();
            out.push_back(std::move(r));
        }
    }
    return out;
}

std::vector<drawn_line> drawn_lines(const std::vector<drawn_run>& runs)
{
    std::vector<drawn_line> lines;
    for (const drawn_run& r : runs) {
        if (r.hidden) continue;
        drawn_line* line = nullptr;
        // Runs belong together if they share the window and their tops differ by less than a
        // pixel; the line keeps the height of its first run.
        for (drawn_line& l : lines)
            if (l.window == r.window && fabsf(l.y - r.y0) < 1.0f) line = &l;
        if (!line) {
            lines.emplace_back();
            // Valid for this round only, as adding a line may move the others.
            line = &lines.back();
            line->window = r.window;
            line->y = r.y0;
        }
        line->runs.push_back(r);
    }
    for (drawn_line& l : lines) {
        // Runs come in drawing order, which need not be left to right.
        std::sort(l.runs.begin(), l.runs.end(),
                  [](const drawn_run& a, const drawn_run& b) { return a.x0 < b.x0; });
        l.x0 = l.runs.front().x0;
        l.x1 = l.runs.front().x1;
        for (size_t i = 0; i < l.runs.size(); i++) {
            // Runs apart by more than a glyph's rounding: as many spaces as fit, at least one.
            float gap = l.runs[i].x0 - l.x1;
            if (i && gap > 0.5f) {
                float space = l.runs[i].space > 0 ? l.runs[i].space : 1;
                // With a space of 4, a gap of 8 gives two spaces and a gap of 1 rounds to none but
                // still gets one, so separate words never merge.
                int n = (int)floorf(gap / space + 0.5f);
                l.text.append(n > 1 ? (size_t)n : 1, ' ');
            }
            l.text += l.runs[i].text;
            // The maximum keeps a short run lying over a longer one from pulling the line's end
            // back.
            l.x1 = std::max(l.x1, l.runs[i].x1);
        }
    }
    // Lines of one window go from top to bottom, and windows follow the order of their draw lists.
    // The stable sort keeps equal lines in the order they were found.
    std::stable_sort(lines.begin(), lines.end(), [](const drawn_line& a, const drawn_line& b) {
        return a.window == b.window ? a.y < b.y : a.runs.front().list < b.runs.front().list;
    });
    return lines;
}

// Returns the first line containing part, or null. An empty window name accepts every window,
// otherwise part of the name is enough. The pointer leads into this frame's lines and ends with
// them.
const drawn_line* drawn_frame::find(const std::string& part, const std::string& window) const
{
    for (const drawn_line& l : lines)
        if (l.text.find(part) != std::string::npos && (window.empty() || l.window.find(window) != std::string::npos))
            return &l;
    return nullptr;
}

// Looks within single runs, so text that changes colour midway is found by find but not here.
const drawn_run* drawn_frame::find_run(const std::string& part, const std::string& window) const
{
    for (const drawn_run& r : runs)
        if (!r.hidden && r.text.find(part) != std::string::npos &&
            (window.empty() || r.window.find(window) != std::string::npos))
            return &r;
    return nullptr;
}

std::string drawn_frame::dump(const std::string& window) const
{
    std::string out;
    for (const drawn_line& l : lines) {
        if (!window.empty() && l.window.find(window) == std::string::npos) continue;
        out += l.window + ": " + l.text + "\n";
    }
    return out;
}

drawn_frame drawn_frame_of(const ImDrawData* data)
{
    drawn_frame f;
    f.runs = drawn_runs(data);
    f.lines = drawn_lines(f.runs);
    return f;
}

drawn_frame drawn_frame_read()
{
    // Render closes the ImGui frame and fills the draw data, so all windows must be submitted
    // before this call.
    ImGui::Render();
    return drawn_frame_of(ImGui::GetDrawData());
}
