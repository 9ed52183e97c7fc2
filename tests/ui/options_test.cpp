// The Options window and its Appearance tab, headless: what a click or a key changes
// in g_main, in the panels and in the settings file.
#include <string.h>
#include <string>
#include <vector>

#include "tests/ui/ui_fixture.h"
#include "base/appearance.h"
#include "imgui_internal.h"
#include "support/drawn_text.h"
#include "ui/appearance_editor.h"
#include "ui/area_stats.h"
#include "ui/options_window.h"
#include "ui/wndproc.h"
#include "ext/interface.h"
#include "ext/host.h"

namespace {

LRESULT CALLBACK quiet_game_proc(HWND, UINT, WPARAM, LPARAM) { return 0; }

struct Options : ImGuiTest {
    scoped_value<WNDPROC> game_proc{&g_main.game_wndproc, quiet_game_proc};
    scoped_value<uint64_t> state{&g_main.game_state, 0};
    scoped_value<uint32_t> mod1{&g_main.global_mod1, 0};
    scoped_value<uint32_t> mod2{&g_main.global_mod2, 0};
    scoped_value<uint32_t> armed{&g_main.key_capture[0], 0};
    scoped_value<uint32_t> captured{&g_main.key_capture[1], 0};

    // Ends this frame and starts the next one.
    void next_frame() {
        ImGui::EndFrame();
        ImGui::NewFrame();
    }
    // Runs draw in the test window for one frame; with activate, the item of that label
    // (in the window's own id scope) is activated by keyboard navigation next frame.
    template <typename F>
    void frame(F draw, const char* activate = NULL) {
        begin("optionstest", 900, 700);
        if (activate) {
            GImGui->NavInputSource = ImGuiInputSource_Keyboard;
            ImGui::ActivateItem(ImGui::GetID(activate));
        }
        draw();
        ImGui::End();
        next_frame();
    }
    // A left click at the centre of a rectangle, over two frames of draw.
    template <typename F>
    void click_at(ImVec2 min, ImVec2 max, F draw) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = ImVec2((min.x + max.x) / 2, (min.y + max.y) / 2);
        io.MouseDown[0] = true;
        frame(draw);
        io.MouseDown[0] = false;
        frame(draw);
    }
};

TEST_F(Options, ChangedOptionReachesMainStateAndTheSettingsFileAtSave) {
    scoped_value<uint32_t> slowva{&g_main.slowva, 0};
    auto draw = [] { options_flag_row("slowva row", &g_main.slowva, 0); };
    frame(draw, "slowva row");
    frame(draw);
    EXPECT_EQ(g_main.slowva, 1u);
    // Nothing is written until shutdown.
    EXPECT_EQ(read_int(L"session", L"slowva"), -1);
    settings_save();
    EXPECT_EQ(read_int(L"session", L"slowva"), 1);

    // An integer is taken as typed, 0 included; the load bounds apply at the next start.
    scoped_value<uint32_t> history{&g_main.history_length, 4};
    auto typed = [] { options_int_row("history row", &g_main.history_length, 3, 0); };
    frame(typed, "history row");
    frame(typed);
    ImGui::GetIO().AddInputCharacter('0');
    frame(typed);
    EXPECT_EQ(g_main.history_length, 0u);
    settings_save();
    EXPECT_EQ(read_int(L"session", L"history_length"), 0);
    settings_load_session(path.c_str());
    EXPECT_EQ(g_main.history_length, 1u);
}

TEST_F(Options, KeyCaptureBindsTheNextKeyWhileTheFieldIsFocused) {
    uint32_t key = 'H';
    panel_record* options = panel_find(registry(), "options");
    auto row = [&] { options_key_row(options, &key, "ui hide"); };
    auto press = [](WPARAM vk) { wndproc_game(NULL, WM_KEYDOWN, vk, 0); };

    // A key caught before the field took focus is not bound.
    g_main.key_capture[1] = 'Z';
    frame(row, "###optionskeyui hide");
    frame(row);
    EXPECT_EQ(g_main.key_capture[0], 1u);
    EXPECT_EQ(key, (uint32_t)'H');

    press('K');
    EXPECT_EQ(g_main.key_capture[0], 0u);
    frame(row);
    EXPECT_EQ(key, (uint32_t)'K');
    EXPECT_EQ(g_main.key_capture[1], 0u);
    EXPECT_EQ(g_main.key_capture[0], 1u);   // armed again for the next key

    press(VK_BACK);
    frame(row);
    EXPECT_EQ(key, (uint32_t)'K');          // Backspace leaves the binding alone
    EXPECT_EQ(g_main.key_capture[1], 0u);

    // Focus gone: the window disarms the capture and a key press changes nothing.
    ImGui::ClearActiveID();
    frame(row);
    options_draw(options, 1, 0);
    next_frame();
    EXPECT_EQ(g_main.key_capture[0], 0u);
    press('J');
    frame(row);
    EXPECT_EQ(key, (uint32_t)'K');

    char name[64];
    options_key_name(0, name, sizeof name);
    EXPECT_STREQ(name, "(not set)");
    options_key_name('K', name, sizeof name);
    EXPECT_STREQ(name, "K");
}

TEST_F(Options, PlusAndMinusFollowTheHighestNumber) {
    struct numbered_case {
        uint32_t bufftable;
        std::vector<uint32_t> existing;   // 0-based numbers
        const char* added;                // the plus button's new window
        uint32_t removed_instance;        // the minus button's window (1-based), 0 none
    } cases[] = {
        {0, {0, 1, 3}, "chcli4", 5},
        {0, {}, "chcli0", 1},
        {1, {2}, "bufftable3", 4},
    };
    for (const numbered_case& c : cases) {
        panel_registry_init(registry());
        for (uint32_t n : c.existing) c.bufftable ? panel_toggle_bufftable(registry(), n) : panel_toggle_chcli(registry(), n);
        panel_record* added = options_numbered_add(registry(), c.bufftable);
        ASSERT_TRUE(added) << c.added;
        EXPECT_STREQ(added->name, c.added);
        EXPECT_EQ(options_numbered_highest(registry(), c.bufftable), c.removed_instance) << c.added;
        EXPECT_EQ(options_numbered_remove(registry(), c.bufftable), 1u);
        EXPECT_TRUE(added->temporary && added->not_saved);
        EXPECT_EQ(added->visible, 0u);
    }
    panel_registry_init(registry());
    EXPECT_EQ(options_numbered_remove(registry(), 0), 0u);
}

// The lists of Area Stats and Area Buffs windows are as high as their rows (up to eight):
// each checkbox row shows whole, none scrolled out of a list too short for it.
TEST_F(Options, NumberedListsShowEachRowWhole) {
    for (uint32_t n = 0; n < 4; n++) panel_toggle_chcli(registry(), n);
    panel_toggle_bufftable(registry(), 0);
    panel_record* options = panel_find(registry(), "options");
    drawn_frame f;
    for (int i = 0; i < 4; i++) {
        options_draw(options, 1, 0);
        f = drawn_frame_read();
        ImGui::NewFrame();
    }
    struct kase {
        const char* label;
        const char* list;
    } cases[] = {{"Area Stats 1", "areastatslist"}, {"Area Stats 2", "areastatslist"},
                 {"Area Stats 3", "areastatslist"}, {"Area Stats 4", "areastatslist"},
                 {"Area Buffs 1", "areabuffslist"}};
    for (const kase& k : cases) {
        const drawn_run* row = nullptr;
        for (const drawn_run& r : f.runs)
            if (r.text == k.label && r.window.find(k.list) != std::string::npos) row = &r;
        ASSERT_NE(row, nullptr) << k.label << ":\n" << f.dump(k.list);
        EXPECT_FALSE(row->hidden || row->clipped) << k.label << " cut at y " << row->y0 << ":\n" << f.dump(k.list);
    }
}

TEST_F(Options, RemovedWindowLosesItsSectionOthersKeepTheirs) {
    write_ini("[panel_chcli0]\r\nvisible=1\r\n[panel_chcli1]\r\nvisible=1\r\n");
    panel_toggle_chcli(registry(), 0);
    panel_record* second = panel_toggle_chcli(registry(), 1);
    ASSERT_EQ(options_numbered_remove(registry(), 0), 1u);
    panel_frame(second, 1, 0);   // the panel pass removes it
    EXPECT_EQ(read_int(L"panel_chcli1", L"visible"), -1);
    EXPECT_EQ(read_int(L"panel_chcli0", L"visible"), 1);
    EXPECT_EQ(options_numbered_highest(registry(), 0), 1u);
}

TEST_F(Options, OpenCreatesTheLogFolderUnderTheDocumentsFolderWhenNoneIsSet) {
    static std::wstring opened;
    scoped_value<void (*)(const wchar_t*)> shell{&options_shell_open, [](const wchar_t* f) { opened = f; }};
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring docs = std::wstring(temp) + L"zeqfal_opt_" + std::to_wstring(GetCurrentProcessId());
    scoped_value<wchar_t*> docs_dir{&g_main.docs_dir, (wchar_t*)docs.c_str()};
    wchar_t empty[4] = {};
    scoped_value<wchar_t*> path_w{&g_main.boss_encounter_path_w, empty};
    opened.clear();
    EXPECT_EQ(options_open_log_folder(), 1u);
    EXPECT_EQ(opened, docs + L"\\zeqfal.cbtlogs\\");
    EXPECT_TRUE(GetFileAttributesW(opened.c_str()) & FILE_ATTRIBUTE_DIRECTORY);

    // A file where the folder should be: reported, nothing handed to the shell.
    std::wstring blocker = docs + L"\\blocked";
    HANDLE f = CreateFileW(blocker.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    CloseHandle(f);
    std::wstring configured = blocker + L"\\";
    wchar_t buffer[settings_path_chars] = {};
    wcscpy(buffer, configured.c_str());
    g_main.boss_encounter_path_w = buffer;
    opened.clear();
    EXPECT_EQ(options_open_log_folder(), 0u);
    EXPECT_TRUE(opened.empty());

    DeleteFileW(blocker.c_str());
    RemoveDirectoryW((docs + L"\\zeqfal.cbtlogs").c_str());
    RemoveDirectoryW(docs.c_str());
}

std::vector<char> pages_drawn;
void CDECL page_a() { pages_drawn.push_back('a'); }
void CDECL page_b() { pages_drawn.push_back('b'); }

TEST_F(Options, ExtensionPageIsChosenByButtonAndForgottenWhenItsExtensionGoes) {
    std::vector<extension_slot> slots(ext_slot_count);
    memset((void*)slots.data(), 0, slots.size() * sizeof(extension_slot));
    char alpha[] = "Alpha", beta[] = "Beta";
    const struct {
        char* name;
        uint32_t signature;
        ext_options_page_fn page;
    } loaded[] = {{alpha, 7, page_a}, {beta, 9, page_b}};
    for (uint32_t i = 0; i < 2; i++) {
        slots[i].module = (HMODULE)(uintptr_t)(0x1000 + i);
        slots[i].signature = loaded[i].signature;
        slots[i].name = loaded[i].name;
        slots[i].cb_options_page = loaded[i].page;
        slots[i].active = 1;
    }
    scoped_value<extension_slot*> table{&g_main.ext_slots, slots.data()};
    scoped_value<uint32_t> count{&g_main.ext_count, 2};
    panel_record* options = panel_find(registry(), "options");
    options_state* state = options_state_of(options);
    pages_drawn.clear();
    auto tab = [&] { options_tab_extensions(options); };

    frame(tab);   // nothing chosen yet: the first page met
    EXPECT_EQ(state->page_slot, 1u);
    frame(tab, "Beta###extpage1");
    frame(tab);
    EXPECT_EQ(state->page_slot, 2u);
    EXPECT_EQ(state->page_signature, 9u);

    // Beta unloads and another extension takes its slot: the choice falls back to the
    // first page left, and the newcomer's page is not called in Beta's place.
    slots[1].signature = 11;
    frame(tab);
    EXPECT_EQ(state->page_slot, 1u);
    EXPECT_EQ(state->page_signature, 7u);
    slots[0] = {};   // Alpha goes too
    frame(tab);
    EXPECT_EQ(state->page_slot, 2u);
    EXPECT_EQ(state->page_signature, 11u);
    EXPECT_EQ(pages_drawn, (std::vector<char>{'a', 'a', 'b', 'a', 'b'}));
}

TEST_F(Options, BossIdAddGivesAnEnabledEmptyRecord) {
    settings_load_session(path.c_str());
    pool_clear(g_main.boss_ids);
    options_boss_id_add();
    ASSERT_EQ(pool_count(g_main.boss_ids), 1u);
    pool_iterator it;
    const boss_id_record* r = (const boss_id_record*)pool_iter_first(g_main.boss_ids, &it);
    EXPECT_EQ(r->id, 0u);
    EXPECT_EQ(r->gadget, 0u);
    EXPECT_EQ(r->enabled, 1u);
    pool_clear(g_main.boss_ids);
}

struct palettes {
    ImVec4 basic[CCOL_BASIC_COUNT], chcli[CCOL_CHCLI_COUNT], buffs[CCOL_BUFFS_COUNT], graphs[CCOL_GRAPHS_COUNT],
        lists[CCOL_LISTS_COUNT];
};

struct Appearance : Options {
    palettes p = {};
    scoped_value<ImVec4*> c0{&g_main.colours, p.basic};
    scoped_value<ImVec4*> c1{&g_main.colours_chcli, p.chcli};
    scoped_value<ImVec4*> c2{&g_main.colours_buffs, p.buffs};
    scoped_value<ImVec4*> c3{&g_main.colours_graphs, p.graphs};
    scoped_value<ImVec4*> c4{&g_main.colours_lists, p.lists};
    scoped_value<uint32_t> font{&g_main.font_size, 13};
    void SetUp() override {
        Options::SetUp();
        appearance_set_defaults();
    }
};

bool same(const ImVec4& a, const ImVec4& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

TEST_F(Appearance, ResetRestoresPalettesAndStyleAndNothingElse) {
    write_ini("[session]\r\nappearance_zeq_colours=AAAAAAAAAAAAAAAAAAAAAAAA\r\nslowva=1\r\n");
    ImGuiStyle& style = ImGui::GetStyle();
    ImGuiStyle expected;
    ImGui::StyleColorsClassic(&expected);
    appearance_style_metrics(&expected, 13);
    appearance_style_colours(&expected);

    const ImVec4 odd(0.1f, 0.2f, 0.3f, 0.4f);
    g_main.colours[CCOL_WHITE] = odd;
    g_main.colours_chcli[CCOL_CHCLI_NAME_HIGHLIGHT] = odd;
    g_main.colours_lists[CCOL_LISTS_GRAPH_SPLITTER] = odd;
    g_main.prof_front[2] = odd;
    g_main.sq_back[15] = odd;
    style.Colors[ImGuiCol_Text] = odd;
    style.WindowPadding = ImVec2(40, 40);
    style.AntiAliasedFill = false;
    scoped_value<uint32_t> slowva{&g_main.slowva, 0};   // edited this run, not yet saved
    g_main.font_size = 13;

    options_reset_appearance();
    EXPECT_TRUE(same(g_main.colours[CCOL_WHITE], appearance_basic_defaults[CCOL_WHITE]));
    // The derived palettes follow the restored basic one.
    EXPECT_TRUE(same(g_main.colours_chcli[CCOL_CHCLI_NAME_HIGHLIGHT], appearance_basic_defaults[CCOL_WHITE]));
    EXPECT_TRUE(same(g_main.colours_lists[CCOL_LISTS_GRAPH_SPLITTER], appearance_basic_defaults[CCOL_DGREY]));
    EXPECT_FALSE(same(g_main.prof_front[2], odd));
    EXPECT_FALSE(same(g_main.sq_back[15], odd));
    EXPECT_TRUE(same(style.Colors[ImGuiCol_Text], expected.Colors[ImGuiCol_Text]));
    EXPECT_TRUE(same(style.Colors[ImGuiCol_PlotLines], expected.Colors[ImGuiCol_PlotLines]));
    EXPECT_EQ(style.WindowPadding.x, expected.WindowPadding.x);
    EXPECT_TRUE(style.AntiAliasedFill);

    // Only what the reset names: other settings and the saved file stay as they were.
    EXPECT_EQ(g_main.slowva, 0u);
    char* saved = ini_read_string(L"session", L"appearance_zeq_colours", L"", path.c_str());
    EXPECT_STREQ(saved, "AAAAAAAAAAAAAAAAAAAAAAAA");
    heap_free(saved);
    EXPECT_EQ(read_int(L"session", L"slowva"), 1);

    // A context shared with its maker: its style is left alone, the palettes still reset.
    scoped_value<uint32_t> shared{&appearance_shared_context, 1};
    style.Colors[ImGuiCol_Text] = odd;
    g_main.colours[CCOL_WHITE] = odd;
    options_reset_appearance();
    EXPECT_TRUE(same(style.Colors[ImGuiCol_Text], odd));
    EXPECT_TRUE(same(g_main.colours[CCOL_WHITE], appearance_basic_defaults[CCOL_WHITE]));
}

TEST_F(Appearance, SwatchSelectsAndDeselectsAndTheNameClosesThePicker) {
    options_state state = {};
    ImVec4* colour = &g_main.colours[CCOL_LRED];
    ImVec2 min, max;
    auto row = [&] {
        options_colour_row(&state, "CCOL_LRED", colour);
        min = ImGui::GetItemRectMin();
        max = ImGui::GetItemRectMax();
    };
    frame(row);
    frame(row);
    click_at(min, max, row);
    EXPECT_EQ(state.selected_colour, colour);
    EXPECT_STREQ(state.selected_name, "CCOL_LRED");
    EXPECT_EQ(state.hovered_colour, colour);
    click_at(min, max, row);
    EXPECT_EQ(state.selected_colour, nullptr);

    click_at(min, max, row);
    ASSERT_EQ(state.selected_colour, colour);
    // The name is the editor's first line; the test window sits at (100, 100) without padding.
    auto editor = [&] {
        ImGui::SetCursorPos(ImVec2(0, 200));
        options_colour_editor(&state);
    };
    frame(editor);
    click_at(ImVec2(100, 300), ImVec2(100 + ImGui::CalcTextSize("CCOL_LRED").x, 300 + ImGui::GetFontSize()), editor);
    EXPECT_EQ(state.selected_colour, nullptr);
    EXPECT_EQ(state.selected_name, nullptr);
}

TEST_F(Appearance, EveryTabDrawsAndFontSizeAndSwitchAreEditedInPlace) {
    panel_record* options = panel_find(registry(), "options");
    options_state_of(options);
    EXPECT_EQ(options->params_size, options_params_bytes);
    EXPECT_EQ(settings_advanced_style(), 0u);
    options->params[options_advanced_style_byte] = 1;
    EXPECT_EQ(settings_advanced_style(), 1u);
    // Every tab and page draws from what g_main holds (no renderer needed).
    for (int i = 0; i < 3; i++) {
        begin("optionstest", 900, 700);
        options_tab_interface(options);
        options_tab_logging(options);
        options_tab_extras(options);
        options_tab_about(options);
        options_tab_appearance(options);
        ImGui::End();
        options_draw(options, 1, 0);
        next_frame();
    }
    EXPECT_GT(options_state_of(options)->tab_bar_width, 0.0f);

    // "font size": 0 or less becomes 13 at once.
    g_main.font_size = 20;
    auto tab = [&] { options_tab_appearance(options); };
    ImGuiID field = 0;
    frame([&] {
        if (ImGui::BeginTable("###tbstylepre", 2)) {
            ImGui::TableNextColumn();
            field = ImGui::GetID(lang_get(811));
            ImGui::EndTable();
        }
    });
    begin("optionstest", 900, 700);
    GImGui->NavInputSource = ImGuiInputSource_Keyboard;
    ImGui::ActivateItem(field);
    ImGui::End();
    next_frame();
    frame(tab);
    ImGui::GetIO().AddInputCharacter('0');
    frame(tab);
    EXPECT_EQ(g_main.font_size, 13u);

    // Palettes are saved at shutdown only while the switch is on.
    g_main.colours[CCOL_LRED] = ImVec4(0, 0, 1, 1);
    options->params[options_advanced_style_byte] = 0;
    settings_save();
    EXPECT_EQ(read_int(L"session", L"appearance_zeq_colours", -1), -1);
    options->params[options_advanced_style_byte] = 1;
    settings_save();
    char* saved = ini_read_string(L"session", L"appearance_zeq_colours", L"", path.c_str());
    EXPECT_GT(strlen(saved), 17u);
    heap_free(saved);
}

}  // namespace
