/*
 * Runs the section loader and saver against a scratch ini file and a small fake registry. The
 * fixture points the loader's links at the fake's lookup and toggle functions, so
 * panel_load_sections reaches the fake for the windows it needs, and the fake loads each new
 * record from the same ini file and notes its name. The tests then compare the names, in creation
 * order, and the loaded fields. The fake's lists are static and outlive a test, so they have to be
 * emptied between runs.
 */
#include <string.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/heap.h"
#include "base/ini.h"
#include "base/settings.h"
#include "fixtures/logs/capture.h"
#include "fixtures/web/fixture.h"
#include "ui/panel.h"
#include "ui/panel_sections.h"

namespace {

// A stand-in registry: records by name, numbered ones created on demand.
struct fake_registry {
    // Owns the records and their strings until clear(). Creation order matters, because find()
    // stops at the first match.
    static inline std::vector<panel_record*> records;
    static inline std::vector<std::string> created;  // "chcli12", ... in creation order
    // Borrowed from the running fixture's path string, so it is valid only while that fixture
    // lives.
    static inline const wchar_t* path;

    // anchor_name gets a buffer of panel_text_bytes instead of an exact fit, since text is copied
    // into it later.
    static panel_record* make(const char* name) {
        panel_record* r = (panel_record*)heap_alloc(sizeof(panel_record));
        r->name = (char*)heap_alloc(strlen(name) + 1);
        strcpy(r->name, name);
        r->anchor_name = (char*)heap_alloc(panel_text_bytes);
        r->enabled = 1;
        records.push_back(r);
        return r;
    }
    // Names may repeat: the round trip test makes two records called chcli5, and a lookup by that
    // name gives the older one.
    static panel_record* find(panel_registry*, const char* name) {
        for (panel_record* r : records)
            if (strcmp(r->name, name) == 0) return r;
        return NULL;
    }
    // An existing record comes back untouched and is not noted again, so created holds one entry
    // per window made here. Kind "chcli" with number 12 becomes "chcli12".
    static panel_record* numbered(const char* kind, uint32_t number) {
        std::string name = kind + std::to_string(number);
        if (panel_record* r = find(NULL, name.c_str())) return r;
        panel_record* r = make(name.c_str());
        panel_load_section(r, path);
        created.push_back(name);
        return r;
    }
    static panel_record* chcli(panel_registry*, uint32_t n) { return numbered("chcli", n); }
    static panel_record* bufftable(panel_registry*, uint32_t n) { return numbered("bufftable", n); }
    // The strings and params go before the record that holds their pointers. Emptying created as
    // well lets a loop over cases start from nothing.
    static void clear() {
        for (panel_record* r : records) {
            heap_free(r->name);
            heap_free(r->anchor_name);
            heap_free(r->params);
            heap_free(r);
        }
        records.clear();
        created.clear();
    }
};

struct SettingsPanels : ::testing::Test {
    scratch_dir dir{L"panel_sections"};
    std::wstring path = dir.file(L"zeqfal.ini");
    panel_registry registry = {};
    // Starts from an empty set of links, so the tests run with just the entries the constructor
    // fills in.
    scoped_value<panel_section_links> links{&panel_sections_link, panel_section_links{}};
    // Takes its own current value, so the links other than advanced_style stay as they were.
    scoped_value<settings_links> settings_links_kept{&settings_link, settings_link};
    scoped_value<uint32_t> loaded{&panel_sections_loaded, 0};
    SettingsPanels() {
        panel_sections_link.registry = &registry;
        panel_sections_link.find = fake_registry::find;
        panel_sections_link.toggle_chcli = fake_registry::chcli;
        panel_sections_link.toggle_bufftable = fake_registry::bufftable;
        settings_link.advanced_style = panel_advanced_style;
        fake_registry::path = path.c_str();
    }
    // Runs before the members are destroyed, so the records go while the path and the links still
    // exist.
    ~SettingsPanels() { fake_registry::clear(); }
    // ASSERT_TRUE leaves only this helper: after a failed write the test is marked failed, but its
    // body goes on.
    void write(const std::string& ini) { ASSERT_TRUE(file_write_bytes(path, utf16_ini(ini))); }
};

TEST_F(SettingsPanels, SectionsCreateTheirNumberedWindows) {
    panel_record* options = fake_registry::make("options");
    write("[panel_chcli12]\r\nvisible=256\r\n"
          "[panel_options]\r\nvisible=1\r\nx=30\r\n"
          "[panel_chcli2]\r\nvisible=131072\r\n"
          "[panel_bufftable3]\r\nvisible=256\r\n"
          "[panel_chcli99999]\r\nvisible=256\r\n"
          "[panel_nothing]\r\nvisible=1\r\n"
          "[session]\r\nfont_size=13\r\n");
    panel_load_sections(path.c_str());
    // File order, not number order. The options record existed already and is loaded, not created;
    // 99999 gives no window. Both kinds have a numbered section, so no default windows join the
    // list.
    EXPECT_EQ(fake_registry::created, (std::vector<std::string>{"chcli12", "chcli2", "bufftable3"}));
    EXPECT_EQ(fake_registry::find(NULL, "chcli12")->visible, 256u);
    EXPECT_EQ(fake_registry::find(NULL, "chcli2")->visible, 131072u);
    EXPECT_EQ(options->visible, 1u);
    EXPECT_EQ(options->offset_x, 30);
}

// The window number is the one right after the kind's name, wherever that stands in the
// section's name: another window's section must not load into window 0.
TEST_F(SettingsPanels, TheNumberFollowsTheKindsName) {
    struct {
        const char* section;
        const char* created;  // NULL: no window for it
    } cases[] = {
        {"panel_Xchcli5", "chcli5"},
        {"panel_old_chcli7", "chcli7"},
        {"panel_Xbufftable2", "bufftable2"},
        {"panel_zzbufftable13x", "bufftable13"},
        {"panel_chcli", NULL},
        {"panel_chclix", NULL},
    };
    // The order counts: entries 0 to 3 are the chcli defaults and 4 to 5 the bufftable ones, which
    // the slice below relies on.
    const std::vector<std::string> defaults = {"chcli0", "chcli1", "chcli2", "chcli3", "bufftable0", "bufftable1"};
    for (auto& c : cases) {
        // Without this a window left by the previous case would be found again and not be noted as
        // created.
        fake_registry::clear();
        write(std::string("[") + c.section + "]\r\nvisible=4242\r\n");
        panel_load_sections(path.c_str());
        const std::vector<std::string>& created = fake_registry::created;
        if (!c.created) {
            EXPECT_EQ(created, defaults) << c.section;   // as if the section were not there
            continue;
        }
        // The section's own window, and the other kind's default windows.
        ASSERT_FALSE(created.empty()) << c.section;
        EXPECT_EQ(created[0], c.created) << c.section;
        bool stats = strncmp(c.created, "chcli", 5) == 0;
        // For "chcli5" this takes entries 4 and 5, bufftable0 and bufftable1; for "bufftable2" it
        // takes entries 0 to 3, the four chcli windows.
        std::vector<std::string> others(defaults.begin() + (stats ? 4 : 0), defaults.begin() + (stats ? 6 : 4));
        EXPECT_EQ(std::vector<std::string>(created.begin() + 1, created.end()), others) << c.section;
    }
}

TEST_F(SettingsPanels, NoSectionsGiveTheDefaultWindows) {
    write("[session]\r\nfont_size=13\r\n");
    panel_load_sections(path.c_str());
    EXPECT_EQ(fake_registry::created,
              (std::vector<std::string>{"chcli0", "chcli1", "chcli2", "chcli3", "bufftable0", "bufftable1"}));
    EXPECT_EQ(fake_registry::find(NULL, "chcli0")->visible, 2u * 65536 + 256);  // open in both map kinds
    EXPECT_EQ(fake_registry::find(NULL, "chcli1")->visible, 0u);
    EXPECT_EQ(fake_registry::find(NULL, "bufftable0")->visible, 0u);
}

TEST_F(SettingsPanels, PanelSectionRoundTrip) {
    panel_record* saved = fake_registry::make("chcli5");
    saved->visible = 0x20100;
    strcpy(saved->anchor_name, "options");
    saved->placement = 0x100;
    saved->offset_x = 10;
    saved->offset_y = 20;
    saved->anchor = 0x21;
    // The zero in the middle would cut the data short if it were handled as a string, and seven
    // bytes are not a multiple of three, so the encoded text needs padding.
    uint8_t params[7] = {1, 2, 3, 0, 5, 6, 7};
    saved->params = (uint8_t*)heap_alloc(sizeof params);
    memcpy(saved->params, params, sizeof params);
    saved->params_size = sizeof params;
    panel_save_section(saved, path.c_str());

    panel_record* loaded = fake_registry::make("chcli5");
    // Differs from the saved 0x21, so the check below can pass only if the anchor was read from
    // the file.
    loaded->anchor = 0x99;
    panel_load_section(loaded, path.c_str());
    EXPECT_EQ(loaded->visible, 0x20100u);
    EXPECT_STREQ(loaded->anchor_name, "options");
    EXPECT_EQ(loaded->placement, 0x100u);
    EXPECT_EQ(loaded->offset_x, 10);
    EXPECT_EQ(loaded->offset_y, 20);
    EXPECT_EQ(loaded->anchor, 0x21u);
    ASSERT_EQ(loaded->params_size, sizeof params);
    EXPECT_EQ(memcmp(loaded->params, params, sizeof params), 0);

    // Without a section: defaults, the current anchor kept, params "AAA=" (two zero bytes).
    panel_record* fresh = fake_registry::make("chcli6");
    fresh->anchor = 0x99;
    // A nonzero start shows that a missing section resets the offset, while the anchor set above
    // survives.
    fresh->offset_x = 5;
    panel_load_section(fresh, path.c_str());
    EXPECT_EQ(fresh->anchor, 0x99u);
    EXPECT_EQ(fresh->offset_x, 0);
    EXPECT_EQ(fresh->params_size, 2u);

    // Negative offsets load as 0; a record marked not saved writes nothing.
    ini_write_int(L"panel_chcli5", L"x", -40, path.c_str());
    panel_load_section(loaded, path.c_str());
    EXPECT_EQ(loaded->offset_x, 0);
    // The changed visible value would show up in the file if this save wrote anything; the file
    // must still hold 0x20100.
    saved->not_saved = 1;
    saved->visible = 7;
    panel_save_section(saved, path.c_str());
    EXPECT_EQ(ini_read_int(L"panel_chcli5", L"visible", 0, path.c_str()), 0x20100);
}

TEST_F(SettingsPanels, AdvancedStyleSwitchIsByteFourOfTheOptions) {
    EXPECT_EQ(settings_advanced_style(), 0u);  // no options panel
    panel_record* options = fake_registry::make("options");
    // Twelve bytes are enough to cover index 4, the byte that is switched on below.
    options->params = (uint8_t*)heap_alloc(12);
    options->params_size = 12;
    EXPECT_EQ(settings_advanced_style(), 0u);
    options->params[4] = 1;
    EXPECT_EQ(settings_advanced_style(), 1u);
}

}  // namespace
