#include <string.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/heap.h"
#include "base/ini.h"
#include "base/pool.h"
#include "base/settings.h"
#include "fixtures/logs/capture.h"
#include "fixtures/web/fixture.h"
#include "game/game_addr.h"
#include "host/main_state.h"
#include "tests/world/world.h"
#include "ui/panel.h"

namespace {

struct key_case {
    const wchar_t* section;
    const wchar_t* key;
    uint32_t main_state::*field;
    uint32_t def;  // with 16 GiB of memory
};

#define S(name, def) {L"session", L"" #name, &main_state::name, def}
#define K(name, def) {L"keys", L"" #name, &main_state::name, def}
const key_case all_keys[] = {
    S(history_length, 10), S(history_length_individual, 10), S(historyselfonly2, 0),
    S(target_mb_usage, 1024), S(minimum_fight_duration, 3), S(ignore_wvw_conditions_historical, 1),
    S(disconnected_history_time, 30), S(ueh_filter, 103000), S(ignore_error_log, 0),
    S(no_warn_nonessential_patterns, 0), S(always_draw_windows, 0), S(hide_in_combat, 0),
    S(show_in_combat, 0), S(movelock_altui, 0), S(clicklock_altui, 0), S(window_fastclose, 1),
    S(font_size, 13), S(check_version3, 1), S(check_version3_ext, 1), S(check_version3_lang, 1),
    S(no_obl_combattext, 0), S(no_obl_alltext, 0), S(slowva, 0), S(reset_on_partychange, 1),
    S(reset_on_profchange, 1), S(reset_on_buildchange, 1), S(reset_on_mapchange, 0),
    S(boss_encounter_saving, 0), S(minimum_log_duration_pve, 10), S(boss_encounter_savemap, 0),
    S(boss_encounter_savemap_disableatlaunch, 0), S(boss_encounter_npc_dirs, 1),
    S(boss_encounter_player_dirs, 0), S(boss_encounter_guild_dirs, 0),
    S(boss_encounter_savewvw, 0), S(boss_encounter_minsq, 5), S(boss_encounter_maxsq, 50),
    S(boss_encounter_pctsq, 50), S(boss_encounter_minenemy, 1), S(minimum_log_duration, 10),
    S(wvwinactive, 15),
    K(global_mod1, 16), K(global_mod2, 18), K(global_hide, 72), K(global_close, 81),
    K(global_options, 84), K(global_chcli1e, 0), K(global_chcli2e, 0), K(global_chcli3e, 0),
    K(global_chcli4e, 0), K(global_chcli5e, 0), K(global_chcli6e, 0), K(global_chcli7e, 0),
    K(global_chcli8e, 0), K(global_buffs1e, 0), K(global_buffs2e, 0), K(global_buffs3e, 0),
    K(global_buffs4e, 0), K(global_graphs, 86), K(global_selfstats, 0), K(global_selfskills, 0),
    K(global_metrics, 0), K(global_self, 83),
};
#undef S
#undef K

// A settings file, the physical-memory seam and g_main's settings buffers for one test.
struct Settings : ::testing::Test {
    scratch_dir dir{L"settings"};
    std::wstring path = dir.file(L"zeqfal.ini");
    wchar_t* path_w = (wchar_t*)heap_alloc(settings_path_chars * sizeof(wchar_t));
    char* path_utf8 = (char*)heap_alloc(settings_path_chars);
    slot_pool* pool = pool_init((slot_pool*)heap_alloc_untracked(sizeof(slot_pool)), 16,
                                sizeof(boss_id_record), NULL, NULL);
    scoped_value<wchar_t*> w{&g_main.boss_encounter_path_w, path_w};
    scoped_value<char*> u{&g_main.boss_encounter_path, path_utf8};
    scoped_value<slot_pool*> ids{&g_main.boss_ids, pool};
    scoped_value<uint32_t> gib{&settings_memory_gib, 16};
    ~Settings() {
        pool_destroy_free(pool);
        heap_free(path_utf8);
        heap_free(path_w);
    }
    void write(const std::string& ini) { ASSERT_TRUE(file_write_bytes(path, utf16_ini(ini))); }
    void load() { settings_load_session(path.c_str()); }
};

TEST_F(Settings, MissingKeysTakeTheirDefaults) {
    for (uint32_t memory : {16u, 12u}) {
        settings_memory_gib = memory;
        for (const key_case& k : all_keys) g_main.*k.field = 0xDEAD;
        load();
        for (const key_case& k : all_keys) {
            uint32_t expected = k.def;
            if (memory == 12 && k.def == 10 && wcsncmp(k.key, L"history_length", 14) == 0) expected = 4;
            if (memory == 12 && k.field == &main_state::target_mb_usage) expected = 512;
            EXPECT_EQ(g_main.*k.field, expected) << memory << " GiB, " << std::wstring(k.key).c_str();
        }
        EXPECT_STREQ(g_main.boss_encounter_path, "");
        EXPECT_EQ(pool_count(g_main.boss_ids), 0u);
    }
}

TEST_F(Settings, StoredValuesAreBounded) {
    struct {
        const char* key;
        const char* stored;
        uint32_t main_state::*field;
        uint32_t loaded;
    } cases[] = {
        {"history_length", "0", &main_state::history_length, 1},
        {"history_length", "1", &main_state::history_length, 1},
        {"history_length", "-7", &main_state::history_length, 1},
        {"history_length", "25", &main_state::history_length, 25},
        {"history_length_individual", "0", &main_state::history_length_individual, 1},
        {"font_size", "4", &main_state::font_size, 5},
        {"font_size", "-1", &main_state::font_size, 5},
        {"font_size", "0x10", &main_state::font_size, 16},
        {"font_size", "garbled", &main_state::font_size, 5},
        {"font_size", "100000", &main_state::font_size, 64},
        {"reset_on_mapchange", "7", &main_state::reset_on_mapchange, 1},
        {"reset_on_partychange", "0", &main_state::reset_on_partychange, 0},
        {"ignore_wvw_conditions_historical", "-3", &main_state::ignore_wvw_conditions_historical, 1},
        {"minimum_fight_duration", "010", &main_state::minimum_fight_duration, 8},
        {"ueh_filter", "2147483647", &main_state::ueh_filter, 0x7FFFFFFFu},
        {"slowva", "7", &main_state::slowva, 7},
    };
    for (auto& c : cases) {
        write(std::string("[session]\r\n") + c.key + "=" + c.stored + "\r\n");
        load();
        EXPECT_EQ(g_main.*c.field, c.loaded) << c.key << "=" << c.stored;
    }
}

// An integer key without a lower bound of its own reads a stored negative (or a value no one
// would mean) as its default, and says so: -1 seconds of inactivity would never end a fight.
TEST_F(Settings, IntegersOutsideTheirRangeTakeTheirDefault) {
    struct {
        const char* section;
        const char* key;
        const char* stored;
        uint32_t main_state::*field;
        uint32_t loaded;
        bool logged;
    } cases[] = {
        {"session", "wvwinactive", "-1", &main_state::wvwinactive, 15, true},
        {"session", "wvwinactive", "86401", &main_state::wvwinactive, 15, true},
        {"session", "wvwinactive", "86400", &main_state::wvwinactive, 86400, false},
        {"session", "wvwinactive", "0", &main_state::wvwinactive, 0, false},
        {"session", "target_mb_usage", "-5", &main_state::target_mb_usage, 1024, true},
        {"session", "minimum_fight_duration", "-1", &main_state::minimum_fight_duration, 3, true},
        {"session", "minimum_log_duration", "-10", &main_state::minimum_log_duration, 10, true},
        {"session", "minimum_log_duration_pve", "-10", &main_state::minimum_log_duration_pve, 10, true},
        {"session", "disconnected_history_time", "-30", &main_state::disconnected_history_time, 30, true},
        {"session", "ueh_filter", "4294967295", &main_state::ueh_filter, 103000, true},
        {"session", "boss_encounter_minsq", "-1", &main_state::boss_encounter_minsq, 5, true},
        {"session", "boss_encounter_maxsq", "-1", &main_state::boss_encounter_maxsq, 50, true},
        {"session", "boss_encounter_pctsq", "-50", &main_state::boss_encounter_pctsq, 50, true},
        {"session", "boss_encounter_minenemy", "0x80000000", &main_state::boss_encounter_minenemy, 1, true},
        {"session", "boss_encounter_minenemy", "0", &main_state::boss_encounter_minenemy, 0, false},
        {"keys", "global_hide", "-1", &main_state::global_hide, 72, true},
        {"keys", "global_self", "256", &main_state::global_self, 83, true},
        {"keys", "global_self", "255", &main_state::global_self, 255, false},
    };
    for (auto& c : cases) {
        log_capture log;
        write(std::string("[") + c.section + "]\r\n" + c.key + "=" + c.stored + "\r\n");
        load();
        EXPECT_EQ(g_main.*c.field, c.loaded) << c.key << "=" << c.stored;
        std::string line = std::string("warning: setting \"") + c.key + "\" is ";
        EXPECT_EQ(log.text().find(line) != std::string::npos, c.logged) << c.key << "=" << c.stored << ": "
                                                                         << log.text();
        if (c.logged) {
            EXPECT_NE(log.text().find("its default " + std::to_string(c.loaded) + " applies"), std::string::npos)
                << log.text();
        }
    }
}

TEST_F(Settings, MapLogsStartOffWhenSwitchedOffAtLaunch) {
    struct {
        const char* savemap;
        const char* at_launch;
        uint32_t loaded;
    } cases[] = {{"1", "1", 0}, {"1", "0", 1}, {"0", "1", 0}};
    for (auto& c : cases) {
        write(std::string("[session]\r\nboss_encounter_savemap=") + c.savemap +
              "\r\nboss_encounter_savemap_disableatlaunch=" + c.at_launch + "\r\n");
        load();
        EXPECT_EQ(g_main.boss_encounter_savemap, c.loaded) << c.savemap << c.at_launch;
    }
}

TEST_F(Settings, BossIdsLoadWholeRecordsOnly) {
    uint8_t bytes[25];
    for (int i = 0; i < 25; ++i) bytes[i] = (uint8_t)(i + 1);
    for (uint32_t stored : {25u, 24u, 12u, 11u}) {
        pool_clear(g_main.boss_ids);
        char* text = NULL;
        b64_encode(&text, bytes, stored, 0);
        write(std::string("[session]\r\nboss_encounter_ids2=") + text + "\r\n");
        heap_free(text);
        load();
        ASSERT_EQ(pool_count(g_main.boss_ids), stored / 12) << stored << " bytes";
        if (stored >= 12) {
            const boss_id_record* first = (const boss_id_record*)pool_slot_at(g_main.boss_ids, 0);
            EXPECT_EQ(memcmp(first, bytes, 12), 0);
        }
    }
    pool_clear(g_main.boss_ids);
    write("[session]\r\nboss_encounter_ids2=not base64!\r\n");
    load();
    EXPECT_EQ(pool_count(g_main.boss_ids), 0u);
}

TEST_F(Settings, EverythingSavedReadsBack) {
    uint32_t n = 100;
    for (const key_case& k : all_keys) g_main.*k.field = n++;
    g_main.font_size = 20;  // within its bounds
    g_main.boss_encounter_savemap_disableatlaunch = 0;
    g_main.ignore_wvw_conditions_historical = g_main.reset_on_partychange = 1;
    g_main.reset_on_profchange = g_main.reset_on_buildchange = g_main.reset_on_mapchange = 1;
    const wchar_t* folder = L"D:\\logs\\caf\u00e9 \u4e2d\u6587 \u0416";
    wcscpy(g_main.boss_encounter_path_w, folder);
    boss_id_record records[2] = {{4242, 0, 0, 1, {}}, {0xABCDEF, 0, 1, 2, {}}};
    pool_add_array(g_main.boss_ids, records, sizeof records);

    std::vector<uint32_t> saved;
    for (const key_case& k : all_keys) saved.push_back(g_main.*k.field);
    settings_save_session(path.c_str());
    EXPECT_EQ(file_read_bytes(path).substr(0, 2), std::string("\xFF\xFE", 2));

    for (const key_case& k : all_keys) g_main.*k.field = 0;
    pool_clear(g_main.boss_ids);
    g_main.boss_encounter_path_w[0] = 0;
    load();
    for (size_t i = 0; i < saved.size(); ++i)
        EXPECT_EQ(g_main.*all_keys[i].field, saved[i]) << std::wstring(all_keys[i].key).c_str();
    EXPECT_STREQ(g_main.boss_encounter_path_w, folder);
    EXPECT_STREQ(g_main.boss_encounter_path, "D:\\logs\\caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xD0\x96");
    ASSERT_EQ(pool_count(g_main.boss_ids), 2u);
    EXPECT_EQ(memcmp(pool_slot_at(g_main.boss_ids, 1), &records[1], 12), 0);

    // Deleting every id is saved too: they stay deleted.
    pool_clear(g_main.boss_ids);
    settings_save_session(path.c_str());
    load();
    EXPECT_EQ(pool_count(g_main.boss_ids), 0u);
}

TEST_F(Settings, BossIdsMarkTheirSpecies) {
    world_start(&g_game_addr);
    world_species_def* defs[3];
    for (int i = 0; i < 3; ++i) {
        defs[i] = world_new<world_species_def>();
        defs[i]->mark = 9;
        world_content_add(66, 4000 + i, defs[i]);
    }
    boss_id_record records[] = {
        {4000, 0, 0, 1, {}},        // marked
        {4001, 0, 1, 1, {}},        // a gadget: not a species
        {4002, 0, 0, 0, {}},        // marked 0
        {0, 0, 0, 1, {}},           // ignored
        {0xFFFFFF, 0, 0, 1, {}},    // ignored
    };
    pool_add_array(g_main.boss_ids, records, sizeof records);
    settings_apply_boss_ids();
    EXPECT_EQ(defs[0]->mark, 1);
    EXPECT_EQ(defs[1]->mark, 9);
    EXPECT_EQ(defs[2]->mark, 0);
    world_reset();
}

// A stand-in registry: records by name, numbered ones created on demand.
struct fake_registry {
    static inline std::vector<panel_record*> records;
    static inline std::vector<std::string> created;  // "chcli12", ... in creation order
    static inline const wchar_t* path;

    static panel_record* make(const char* name) {
        panel_record* r = (panel_record*)heap_alloc(sizeof(panel_record));
        r->name = (char*)heap_alloc(strlen(name) + 1);
        strcpy(r->name, name);
        r->anchor_name = (char*)heap_alloc(panel_text_bytes);
        r->enabled = 1;
        records.push_back(r);
        return r;
    }
    static panel_record* find(panel_registry*, const char* name) {
        for (panel_record* r : records)
            if (strcmp(r->name, name) == 0) return r;
        return NULL;
    }
    static panel_record* numbered(const char* kind, uint32_t number) {
        std::string name = kind + std::to_string(number);
        if (panel_record* r = find(NULL, name.c_str())) return r;
        panel_record* r = make(name.c_str());
        settings_load_panel(r, path);
        created.push_back(name);
        return r;
    }
    static panel_record* chcli(panel_registry*, uint32_t n) { return numbered("chcli", n); }
    static panel_record* bufftable(panel_registry*, uint32_t n) { return numbered("bufftable", n); }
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

struct SettingsPanels : Settings {
    panel_registry registry = {};
    scoped_value<settings_links> links{&settings_link, settings_link};
    SettingsPanels() {
        settings_link.registry = &registry;
        settings_link.panel_find = fake_registry::find;
        settings_link.panel_toggle_chcli = fake_registry::chcli;
        settings_link.panel_toggle_bufftable = fake_registry::bufftable;
        fake_registry::path = path.c_str();
    }
    ~SettingsPanels() { fake_registry::clear(); }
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
    settings_load_panels(path.c_str());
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
    const std::vector<std::string> defaults = {"chcli0", "chcli1", "chcli2", "chcli3", "bufftable0", "bufftable1"};
    for (auto& c : cases) {
        fake_registry::clear();
        write(std::string("[") + c.section + "]\r\nvisible=4242\r\n");
        settings_load_panels(path.c_str());
        const std::vector<std::string>& created = fake_registry::created;
        if (!c.created) {
            EXPECT_EQ(created, defaults) << c.section;   // as if the section were not there
            continue;
        }
        // The section's own window, and the other kind's default windows.
        ASSERT_FALSE(created.empty()) << c.section;
        EXPECT_EQ(created[0], c.created) << c.section;
        bool stats = strncmp(c.created, "chcli", 5) == 0;
        std::vector<std::string> others(defaults.begin() + (stats ? 4 : 0), defaults.begin() + (stats ? 6 : 4));
        EXPECT_EQ(std::vector<std::string>(created.begin() + 1, created.end()), others) << c.section;
    }
}

TEST_F(SettingsPanels, NoSectionsGiveTheDefaultWindows) {
    write("[session]\r\nfont_size=13\r\n");
    settings_load_panels(path.c_str());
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
    uint8_t params[7] = {1, 2, 3, 0, 5, 6, 7};
    saved->params = (uint8_t*)heap_alloc(sizeof params);
    memcpy(saved->params, params, sizeof params);
    saved->params_size = sizeof params;
    settings_save_panel(saved, path.c_str());

    panel_record* loaded = fake_registry::make("chcli5");
    loaded->anchor = 0x99;
    settings_load_panel(loaded, path.c_str());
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
    fresh->offset_x = 5;
    settings_load_panel(fresh, path.c_str());
    EXPECT_EQ(fresh->anchor, 0x99u);
    EXPECT_EQ(fresh->offset_x, 0);
    EXPECT_EQ(fresh->params_size, 2u);

    // Negative offsets load as 0; a record marked not saved writes nothing.
    ini_write_int(L"panel_chcli5", L"x", -40, path.c_str());
    settings_load_panel(loaded, path.c_str());
    EXPECT_EQ(loaded->offset_x, 0);
    saved->not_saved = 1;
    saved->visible = 7;
    settings_save_panel(saved, path.c_str());
    EXPECT_EQ(ini_read_int(L"panel_chcli5", L"visible", 0, path.c_str()), 0x20100);
}

TEST_F(SettingsPanels, AdvancedStyleSwitchIsByteFourOfTheOptions) {
    EXPECT_EQ(settings_advanced_style(), 0u);  // no options panel
    panel_record* options = fake_registry::make("options");
    options->params = (uint8_t*)heap_alloc(12);
    options->params_size = 12;
    EXPECT_EQ(settings_advanced_style(), 0u);
    options->params[4] = 1;
    EXPECT_EQ(settings_advanced_style(), 1u);
}

}  // namespace
