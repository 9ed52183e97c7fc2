/*
 * Fills the colour palettes in g_main, sets up the ImGui style and adds the overlay font. Loading
 * works in layers: a built-in default is written first and saved bytes from the ini file are read
 * over it, palette by palette. The basic palette comes first because four others are built from
 * its current values. Saving writes the same arrays back as raw bytes, so array sizes, enum order
 * and the ImGuiStyle layout are all part of the stored format. The ImGui style and the font are
 * touched only while an ImGui context exists, whereas the palettes need none.
 */
#include "base/appearance.h"

#include <stddef.h>
#include <string.h>
#include <wchar.h>

#include "base/guard.h"
#include "base/heap.h"
#include "base/ini.h"
#include "base/log.h"
#include "base/settings.h"
#include "host/main_state.h"

// The style blob is copied by byte offset, not field by field, so these offsets must hold. Alpha
// is at 0, the copied block runs from 8 up to Colors at 200, and its last float sits at 196. A
// library update that moves a field has to stop the build here, or saved bytes would land in the
// wrong fields.
static_assert(offsetof(ImGuiStyle, WindowPadding) == 8, "ImGuiStyle layout");
static_assert(offsetof(ImGuiStyle, CircleTessellationMaxError) == 196, "ImGuiStyle layout");
static_assert(offsetof(ImGuiStyle, Colors) == 200, "ImGuiStyle layout");
// 53 colours of 16 bytes each make 848. A new ImGuiCol entry would shift the indices behind
// already saved colours, so a changed count must be noticed.
static_assert(appearance_colours_blob_bytes == 848, "53 ImGui colours");

// Position is the CCOL_ index, so the rows must stay in enum order. Case 0 of palette_default
// copies the table whole.
const ImVec4 appearance_basic_defaults[CCOL_BASIC_COUNT] = {
    {1.0f, 1.0f, 1.0f, 0.0f},     {1.0f, 1.0f, 1.0f, 1.0f},    {0.8f, 0.8f, 0.83f, 1.0f},
    {0.69f, 0.65f, 0.66f, 1.0f},  {1.0f, 1.0f, 0.38f, 1.0f},   {0.38f, 1.0f, 0.38f, 1.0f},
    {1.0f, 0.38f, 0.38f, 1.0f},   {0.38f, 1.0f, 1.0f, 1.0f},   {0.5f, 0.47f, 0.48f, 1.0f},
    {0.25f, 0.22f, 0.23f, 1.0f},
};

namespace {

// Derived palettes: the basic entry each one starts from.
const uint8_t chcli_from_basic[CCOL_CHCLI_COUNT] = {
    CCOL_LYELLOW, CCOL_LGREEN, CCOL_LYELLOW, CCOL_LGREEN, CCOL_LYELLOW, CCOL_LWHITE, CCOL_WHITE,
    CCOL_LYELLOW, CCOL_LRED,   CCOL_LWHITE, CCOL_LGREY,  CCOL_DGREY,   CCOL_LGREY,
};
// Position is the CCOL_BUFFS_ index and the value a basic index: entry 6, CCOL_BUFFS_NAME_LOADING,
// starts as CCOL_LRED. A row left out at the end would compile and become 0, which is
// CCOL_TRANSPARENT.
const uint8_t buffs_from_basic[CCOL_BUFFS_COUNT] = {
    CCOL_LGREEN, CCOL_LGREEN, CCOL_LGREEN, CCOL_LWHITE, CCOL_WHITE, CCOL_LGREEN,  CCOL_LRED,
    CCOL_LWHITE, CCOL_LGREY,  CCOL_WHITE,  CCOL_DGREY,  CCOL_LGREY, CCOL_LYELLOW,
};
// Position is the CCOL_LISTS_ index. Entries 8 and 9, for example, give graph 0 CCOL_LGREY and its
// hover colour CCOL_LWHITE.
const uint8_t lists_from_basic[CCOL_LISTS_COUNT] = {
    CCOL_LYELLOW, CCOL_LGREEN,  CCOL_LWHITE, CCOL_WHITE,  CCOL_LYELLOW, CCOL_LGREY,  CCOL_LWHITE,
    CCOL_MGREY,   CCOL_LGREY,   CCOL_LWHITE, CCOL_LRED,   CCOL_LRED,    CCOL_LYELLOW, CCOL_LYELLOW,
    CCOL_LYELLOW, CCOL_MGREY,   CCOL_LGREEN, CCOL_LGREEN, CCOL_MGREY,   CCOL_MGREY,  CCOL_DGREY,
};

// Colour without alpha, so that one table can serve both the front and the back palette.
struct rgb {
    float r, g, b;
};

// Index = the game's profession number (0 none); front and back differ in alpha only.
const rgb prof_rgb[appearance_prof_count] = {
    {0.34f, 0.3f, 0.36f},  {0.04f, 0.87f, 1.0f},  {1.0f, 0.83f, 0.24f}, {0.89f, 0.45f, 0.16f},
    {0.53f, 0.87f, 0.04f}, {0.89f, 0.37f, 0.45f}, {0.97f, 0.22f, 0.22f}, {0.8f, 0.23f, 0.82f},
    {0.02f, 0.89f, 0.49f}, {0.63f, 0.16f, 0.16f},
};
// Entries 0, 5 and 9 are a little more opaque than the rest, here and in the back table.
// Profession 5 thus gets 0.89, 0.37, 0.45 with alpha 0.28 in front and 0.45 behind.
const float prof_front_alpha[appearance_prof_count] = {0.25f, 0.21f, 0.21f, 0.21f, 0.21f,
                                                       0.28f, 0.21f, 0.21f, 0.21f, 0.28f};
const float prof_back_alpha[appearance_prof_count] = {0.49f, 0.43f, 0.43f, 0.43f, 0.43f,
                                                      0.45f, 0.43f, 0.43f, 0.43f, 0.45f};

// Shared by front and back like prof_rgb, but the alphas are chosen in palette_default because
// only entry 0 differs.
const rgb subgroup_rgb[appearance_subgroup_count] = {
    {0.34f, 0.3f, 0.36f},  {0.97f, 0.14f, 0.14f}, {0.14f, 0.45f, 0.97f}, {0.64f, 0.14f, 0.97f},
    {0.14f, 0.97f, 0.97f}, {0.97f, 0.97f, 0.14f}, {0.97f, 0.47f, 0.14f}, {0.14f, 0.97f, 0.14f},
    {0.97f, 0.14f, 0.97f}, {0.47f, 0.4f, 0.19f},  {1.0f, 0.14f, 0.64f},  {0.8f, 1.0f, 0.0f},
    {1.0f, 0.8f, 0.0f},    {0.0f, 0.8f, 1.0f},    {1.0f, 0.47f, 0.8f},   {0.8f, 0.8f, 0.8f},
};

// Each value carries its own index, so the order of the rows in style_colours has no meaning.
struct style_colour {
    ImGuiCol index;
    ImVec4 value;
};
// Covers 38 of the 53 ImGui colours. The other 15 keep whatever the style already holds.
const style_colour style_colours[] = {
    {ImGuiCol_Text, {0.8f, 0.8f, 0.83f, 1.0f}},
    {ImGuiCol_TextDisabled, {0.24f, 0.23f, 0.29f, 1.0f}},
    {ImGuiCol_WindowBg, {0.06f, 0.05f, 0.07f, 0.75f}},
    {ImGuiCol_ChildBg, {0.07f, 0.07f, 0.09f, 0.0f}},
    {ImGuiCol_PopupBg, {0.07f, 0.07f, 0.09f, 0.85f}},
    {ImGuiCol_Border, {0.64f, 0.57f, 0.7f, 0.2f}},
    {ImGuiCol_BorderShadow, {0.64f, 0.62f, 0.67f, 0.0f}},
    {ImGuiCol_FrameBg, {0.62f, 0.6f, 0.65f, 0.2f}},
    {ImGuiCol_FrameBgHovered, {0.62f, 0.6f, 0.65f, 0.75f}},
    {ImGuiCol_FrameBgActive, {0.56f, 0.56f, 0.58f, 0.75f}},
    {ImGuiCol_TitleBg, {0.1f, 0.09f, 0.12f, 0.85f}},
    {ImGuiCol_TitleBgActive, {0.1f, 0.09f, 0.12f, 0.85f}},
    {ImGuiCol_TitleBgCollapsed, {0.1f, 0.09f, 0.12f, 0.85f}},
    {ImGuiCol_MenuBarBg, {0.1f, 0.09f, 0.12f, 0.7f}},
    {ImGuiCol_ScrollbarBg, {0.1f, 0.09f, 0.12f, 0.8f}},
    {ImGuiCol_ScrollbarGrab, {0.46f, 0.45f, 0.47f, 0.78f}},
    {ImGuiCol_ScrollbarGrabHovered, {0.67f, 0.67f, 0.69f, 0.78f}},
    {ImGuiCol_ScrollbarGrabActive, {0.78f, 0.78f, 0.8f, 0.78f}},
    {ImGuiCol_SliderGrab, {0.8f, 0.8f, 0.83f, 0.31f}},
    {ImGuiCol_Button, {0.62f, 0.6f, 0.65f, 0.3f}},
    {ImGuiCol_ButtonHovered, {0.62f, 0.6f, 0.65f, 0.6f}},
    {ImGuiCol_ButtonActive, {0.62f, 0.6f, 0.65f, 0.9f}},
    {ImGuiCol_Header, {0.36f, 0.36f, 0.38f, 0.7f}},
    {ImGuiCol_HeaderHovered, {0.36f, 0.36f, 0.38f, 0.35f}},
    {ImGuiCol_HeaderActive, {0.36f, 0.36f, 0.38f, 0.7f}},
    {ImGuiCol_ResizeGrip, {0.0f, 0.0f, 0.0f, 0.0f}},
    {ImGuiCol_ResizeGripHovered, {0.56f, 0.56f, 0.58f, 1.0f}},
    {ImGuiCol_ResizeGripActive, {0.06f, 0.05f, 0.07f, 1.0f}},
    {ImGuiCol_Tab, {0.7f, 0.68f, 0.69f, 0.1f}},
    {ImGuiCol_TabHovered, {0.7f, 0.68f, 0.69f, 0.3f}},
    {ImGuiCol_TabActive, {0.7f, 0.68f, 0.69f, 0.43f}},
    {ImGuiCol_PlotLines, {0.7f, 0.68f, 0.66f, 0.56f}},
    {ImGuiCol_PlotLinesHovered, {0.25f, 1.0f, 0.0f, 1.0f}},
    {ImGuiCol_PlotHistogram, {0.7f, 0.68f, 0.66f, 0.48f}},
    {ImGuiCol_PlotHistogramHovered, {0.25f, 1.0f, 0.0f, 1.0f}},
    {ImGuiCol_TextSelectedBg, {0.36f, 0.36f, 0.88f, 0.55f}},
    {ImGuiCol_CheckMark, {0.8f, 0.8f, 0.83f, 0.81f}},
    {ImGuiCol_SliderGrabActive, {0.06f, 0.05f, 0.07f, 1.0f}},
};
static_assert(sizeof(style_colours) / sizeof(style_colours[0]) == 38, "38 style colours");

// Saved arrays in load order: basic first, so the derived defaults follow its saved values.
struct palette_key {
    // The ini key name. The colours pointer below may be NULL, in which case the palette is
    // neither read nor saved, and count is in ImVec4 elements, not bytes.
    const wchar_t* key;
    ImVec4* colours;
    uint32_t count;
};

// The slot numbers must match the cases of palette_default, since appearance_load uses one index
// for both. The pointers are taken from g_main at the time of the call, so the table is built
// afresh for each load or save.
void palette_keys(palette_key keys[9]) {
    keys[0] = {L"appearance_zeq_colours", g_main.colours, CCOL_BASIC_COUNT};
    keys[1] = {L"appearance_zeq_chcli_colours", g_main.colours_chcli, CCOL_CHCLI_COUNT};
    keys[2] = {L"appearance_zeq_buffs_colours", g_main.colours_buffs, CCOL_BUFFS_COUNT};
    keys[3] = {L"appearance_zeq_graphs_colours", g_main.colours_graphs, CCOL_GRAPHS_COUNT};
    keys[4] = {L"appearance_zeq_lists_colours", g_main.colours_lists, CCOL_LISTS_COUNT};
    keys[5] = {L"appearance_proft_colours", g_main.prof_front, appearance_prof_count};
    keys[6] = {L"appearance_profb_colours", g_main.prof_back, appearance_prof_count};
    keys[7] = {L"appearance_sqt_colours", g_main.sq_front, appearance_subgroup_count};
    keys[8] = {L"appearance_sqb_colours", g_main.sq_back, appearance_subgroup_count};
}

// Copies values, not references: a later change to the basic palette reaches the target only when
// this runs again. Each entry of from must be below CCOL_BASIC_COUNT, as it indexes the basic
// palette unchecked.
void derive(ImVec4* target, const uint8_t* from, uint32_t count) {
    if (!target || !g_main.colours) return;
    for (uint32_t i = 0; i < count; ++i) target[i] = g_main.colours[from[i]];
}

// Defaults of palette i (0 basic ... 8 subgroup back).
void palette_default(uint32_t i) {
    // Cases 1 to 4 read g_main.colours as it is now, so case 0, and any saved basic values, must
    // already be in place.
    switch (i) {
    case 0:
        if (g_main.colours) memcpy(g_main.colours, appearance_basic_defaults, sizeof appearance_basic_defaults);
        break;
    case 1: derive(g_main.colours_chcli, chcli_from_basic, CCOL_CHCLI_COUNT); break;
    case 2: derive(g_main.colours_buffs, buffs_from_basic, CCOL_BUFFS_COUNT); break;
    // Written out instead of using derive because the background is a fixed, fully transparent
    // black with no basic entry behind it.
    case 3:
        if (g_main.colours_graphs && g_main.colours) {
            g_main.colours_graphs[CCOL_GRAPHS_NAME_HIGHLIGHT] = g_main.colours[CCOL_WHITE];
            g_main.colours_graphs[CCOL_GRAPHS_NAME_SELECTED] = g_main.colours[CCOL_LWHITE];
            g_main.colours_graphs[CCOL_GRAPHS_BACKGROUND] = ImVec4(0.0f, 0.0f, 0.0f, 0.0f);
        }
        break;
    case 4: derive(g_main.colours_lists, lists_from_basic, CCOL_LISTS_COUNT); break;
    case 5:
    case 6:
        for (uint32_t p = 0; p < appearance_prof_count; ++p) {
            const rgb& c = prof_rgb[p];
            if (i == 5) g_main.prof_front[p] = ImVec4(c.r, c.g, c.b, prof_front_alpha[p]);
            else g_main.prof_back[p] = ImVec4(c.r, c.g, c.b, prof_back_alpha[p]);
        }
        break;
    case 7:
    case 8:
        for (uint32_t g = 0; g < appearance_subgroup_count; ++g) {
            const rgb& c = subgroup_rgb[g];
            // Subgroup 0 is slightly more opaque than the numbered ones, in front (0.25 against
            // 0.21) and behind (0.49 against 0.43).
            if (i == 7) g_main.sq_front[g] = ImVec4(c.r, c.g, c.b, g == 0 ? 0.25f : 0.21f);
            else g_main.sq_back[g] = ImVec4(c.r, c.g, c.b, g == 0 ? 0.49f : 0.43f);
        }
        break;
    }
}

// Nearest whole number of hundredths x size, halves away from zero (exact, no float error).
float scaled(uint32_t hundredths, uint32_t size) {
    // Adding 50 before the integer division does the rounding: 39 x 13 = 507, plus 50 is 557,
    // giving 5, while 193 x 50 = 9650 is exactly 96.5 and gives 97. The 64-bit product keeps a
    // large size from wrapping.
    return (float)((hundredths * (uint64_t)size + 50) / 100);
}

// The glyphs of the overlay font. The atlas keeps this pointer until it is rebuilt.
const ImWchar font_ranges[] = {0x0001, 0xFFFF, 0};

// The font parser trusts its input: a file that does not start like a TrueType or
// OpenType font (or a collection of them) is not handed to it. One that does is tried
// on an atlas of its own first, under the fault guard: a failed build would leave no
// font at all, and a damaged file can make the parser read outside it.
bool font_file_usable(const wchar_t* path, const char* utf8_path, float size) {
    uint8_t tag[4] = {};
    DWORD got = 0;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    BOOL read = ReadFile(file, tag, sizeof tag, &got, NULL);
    CloseHandle(file);
    // A file shorter than four bytes reads successfully but with a smaller count, so both results
    // are checked.
    if (!read || got != sizeof tag) return false;
    static const uint8_t known[][4] = {{0, 1, 0, 0}, {'t', 'r', 'u', 'e'}, {'O', 'T', 'T', 'O'},
                                       {'t', 'y', 'p', '1'}, {'1', 0, 0, 0}, {'t', 't', 'c', 'f'}};
    bool font = false;
    for (const auto& k : known) font = font || memcmp(tag, k, 4) == 0;
    if (!font) return false;
    // A separate atlas keeps a font that fails to build out of the shared one that ImGui draws
    // with.
    ImFontAtlas* probe = IM_NEW(ImFontAtlas)();
    bool built = false;
    // Two kinds of failure are told apart. A fault makes guard_run return false, while a font that
    // is merely rejected leaves built false and goes on to the normal release below.
    if (!guard_run([&] { built = probe->AddFontFromFileTTF(utf8_path, size, NULL, font_ranges) && probe->Build(); })) {
        // Left as the fault found it: its state cannot be trusted to be released.
        log_printf("warning: font file \"%s\" refused: reading it faults; the built-in font is used", utf8_path);
        return false;
    }
    IM_DELETE(probe);
    return built;
}

const wchar_t* const section = L"session";
const wchar_t* const style_key = L"appearance_imgui_style180";
const wchar_t* const colours_key = L"appearance_imgui_colours180";
// Stands in for a missing key. Four Base64 characters carry at most three bytes, below
// appearance_min_blob, so the default counts as too short and is not applied.
const wchar_t* const blob_default = L"AAA=";

}  // namespace

// Runs upwards from 0 so that the derived palettes follow the basic defaults just written, not
// earlier user colours.
void appearance_set_defaults() {
    for (uint32_t i = 0; i < 9; ++i) palette_default(i);
}

// The factors are hundredths of the font size. At 13 pixels the padding is 4, the spacing 5 by 3,
// the indent 25 and the scrollbar 9. Fields not assigned here keep their value.
void appearance_style_metrics(ImGuiStyle* style, uint32_t f) {
    float pad = scaled(31, f);
    ImVec2 spacing(scaled(39, f), scaled(24, f));
    style->WindowPadding = ImVec2(pad, pad);
    style->FramePadding = ImVec2(pad, pad);
    style->ItemSpacing = spacing;
    style->ItemInnerSpacing = spacing;
    style->WindowMinSize = spacing;
    style->CellPadding = ImVec2(scaled(24, f), 0.0f);
    style->IndentSpacing = scaled(193, f);
    style->GrabMinSize = scaled(193, f);
    style->ScrollbarSize = scaled(70, f);
    style->WindowRounding = style->ChildRounding = style->FrameRounding = 0.0f;
    style->ScrollbarRounding = style->GrabRounding = style->TabRounding = 0.0f;
    style->WindowBorderSize = style->ChildBorderSize = style->PopupBorderSize = 0.0f;
}

void appearance_style_colours(ImGuiStyle* style) {
    for (const style_colour& c : style_colours) style->Colors[c.index] = c.value;
}

// Copies as much as the blob holds: the first 4 bytes go to offset 0, the rest to offset 8,
// skipping DisabledAlpha. A 100-byte blob therefore sets offsets 0-3 and 8-103 and leaves the
// later fields as they were.
void appearance_style_from_blob(ImGuiStyle* style, const uint8_t* blob, uint32_t length) {
    uint8_t* bytes = (uint8_t*)style;
    uint32_t n = length < appearance_style_blob_bytes ? length : appearance_style_blob_bytes;
    memcpy(bytes, blob, n < 4 ? n : 4);
    // With n capped at 192, 188 bytes go to offsets 8-195, stopping just before
    // CircleTessellationMaxError.
    if (n > 192) n = 192;  // the last float keeps this version's default
    if (n > 4) memcpy(bytes + 8, blob + 4, n - 4);
}

// Takes offsets 0-3 and 8-199, which is 4 + 192 = 196 bytes and ends right before Colors. The last
// float is still written, to keep the stored length, although reading skips it.
void appearance_style_to_blob(const ImGuiStyle* style, uint8_t blob[appearance_style_blob_bytes]) {
    const uint8_t* bytes = (const uint8_t*)style;
    memcpy(blob, bytes, 4);
    memcpy(blob + 4, bytes + 8, appearance_style_blob_bytes - 4);
}

void appearance_load(const wchar_t* path, uint32_t use_saved) {
    palette_key keys[9];
    palette_keys(keys);
    for (uint32_t i = 0; i < 9; ++i) {
        // The default goes in before the read, so a missing or short key leaves usable colours.
        // Finishing palette 0, saved values included, before palette 1 starts lets the derived
        // defaults follow the user's basic colours. Splitting this into two loops would lose that.
        palette_default(i);
        if (use_saved && keys[i].colours)
            ini_read_blob(section, keys[i].key, blob_default, path, keys[i].colours,
                          keys[i].count * (uint32_t)sizeof(ImVec4), appearance_min_blob);
    }
    if (!ImGui::GetCurrentContext()) return;
    ImGuiStyle& style = ImGui::GetStyle();
    // A font size below the minimum is raised here just as in settings_load_font, so the metrics
    // fit the font that is loaded.
    uint32_t f = g_main.font_size < settings_font_min ? settings_font_min : g_main.font_size;
    appearance_style_metrics(&style, f);
    if (use_saved) {
        // Read into a buffer first because the stored layout lacks DisabledAlpha and cannot go
        // straight into the style.
        uint8_t blob[appearance_style_blob_bytes];
        uint32_t n = ini_read_blob(section, style_key, blob_default, path, blob, sizeof blob,
                                   appearance_min_blob);
        // The buffer is not initialised, so it is used only when enough bytes came back, and only
        // up to n.
        if (n >= appearance_min_blob) appearance_style_from_blob(&style, blob, n);
    }
    // Must come before the saved colours are read, or the built-in ones would overwrite them.
    appearance_style_colours(&style);
    if (use_saved)
        ini_read_blob(section, colours_key, blob_default, path, style.Colors,
                      appearance_colours_blob_bytes, appearance_min_blob);
}

// Writes current values whether or not they differ from the defaults, so later loads with
// use_saved no longer follow changes to the built-in tables.
void appearance_save(const wchar_t* path) {
    palette_key keys[9];
    palette_keys(keys);
    for (const palette_key& k : keys)
        if (k.colours)
            ini_write_blob(section, k.key, k.colours, k.count * (uint32_t)sizeof(ImVec4), path);
    if (!ImGui::GetCurrentContext()) return;
    const ImGuiStyle& style = ImGui::GetStyle();
    uint8_t blob[appearance_style_blob_bytes];
    appearance_style_to_blob(&style, blob);
    ini_write_blob(section, style_key, blob, sizeof blob, path);
    ini_write_blob(section, colours_key, style.Colors, appearance_colours_blob_bytes, path);
}

void settings_load_appearance(const wchar_t* path, uint32_t reset) {
    // A nonzero reset gives use_saved 0 without asking settings_advanced_style. The saved keys are
    // only ignored, not erased.
    appearance_load(path, !reset && settings_advanced_style());
}

void settings_load_font() {
    if (!ImGui::GetCurrentContext()) return;
    const ImWchar* ranges = font_ranges;
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    float size = (float)(g_main.font_size < settings_font_min ? settings_font_min : g_main.font_size);
    ImFont* font = NULL;
    if (g_main.addon_dir) {
        // The appended name with its backslash takes 16 characters and the terminator one more, so
        // 20 is enough.
        size_t chars = wcslen(g_main.addon_dir) + 20;
        wchar_t* wide = (wchar_t*)heap_alloc(chars * sizeof(wchar_t));
        swprintf(wide, chars, L"%ls\\zeqfal_font.ttf", g_main.addon_dir);
        DWORD attributes = GetFileAttributesW(wide);
        // A folder that happens to bear the font's name is passed over.
        if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            char* utf8 = ini_utf8(wide);
            // The file is parsed a second time here, now into the shared atlas, and only after the
            // trial build succeeded. The wide path serves the Windows calls, the UTF-8 one ImGui.
            if (font_file_usable(wide, utf8, size)) font = atlas->AddFontFromFileTTF(utf8, size, NULL, ranges);
            heap_free(utf8);
        }
        heap_free(wide);
    }
    // Reached with no add-on folder, no file, a refused file or a failed add, so each of these
    // ends with the built-in font.
    if (!font) {
        ImFontConfig config;
        config.SizePixels = size;
        // Without oversampling, and with advances snapped to whole pixels, glyphs are rasterised
        // on the pixel grid, which suits a bitmap-like font.
        config.OversampleH = 1;
        config.OversampleV = 1;
        config.PixelSnapH = true;
        config.GlyphRanges = ranges;
        font = atlas->AddFontDefault(&config);
    }
    g_main.font = font;
}
