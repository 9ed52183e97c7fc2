/*
 * Tests loading and saving of the settings file: defaults for missing keys, bounds on stored
 * numbers, the map log switch, the boss id records and a full round of saving and loading.
 * all_keys ties integer keys to their main_state fields and defaults, so tests can loop over them.
 * The Settings fixture gives each test a scratch file and points g_main at buffers of its own. A
 * test fills the file, by writing INI text or by saving from g_main, then loads it and compares
 * the fields.
 */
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
#include "host/main_state.h"

namespace {

// One integer setting: where it is stored in the file, which field it loads into, and its default.
struct key_case {
    const wchar_t* section;
    const wchar_t* key;
    // A pointer to member, so one loop can reach any of the fields through g_main.*k.field.
    uint32_t main_state::*field;
    uint32_t def;  // with 16 GiB of memory
};

// The key text is made from the field name itself, so the two cannot drift apart. Joining L"" to
// the stringised name makes the whole literal wide.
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
    // Members are initialised in the order they are declared: dir has to come before path, and the
    // buffers and the pool before the scoped_value members that place them in g_main.
    scratch_dir dir{L"settings"};
    std::wstring path = dir.file(L"zeqfal.ini");
    // Two buffers because the folder is kept twice, as wide text and as UTF-8.
    wchar_t* path_w = (wchar_t*)heap_alloc(settings_path_chars * sizeof(wchar_t));
    char* path_utf8 = (char*)heap_alloc(settings_path_chars);
    slot_pool* pool = pool_init((slot_pool*)heap_alloc_untracked(sizeof(slot_pool)), 16,
                                sizeof(boss_id_record), NULL, NULL);
    scoped_value<wchar_t*> w{&g_main.boss_encounter_path_w, path_w};
    scoped_value<char*> u{&g_main.boss_encounter_path, path_utf8};
    scoped_value<slot_pool*> ids{&g_main.boss_ids, pool};
    // Fixes the memory size at 16 GiB, the value the defaults in all_keys assume, so results do
    // not depend on the machine running the test.
    scoped_value<uint32_t> gib{&settings_memory_gib, 16};
    // This body runs before the members are destroyed, so g_main must not be read between these
    // frees and the end of the scoped_value members.
    ~Settings() {
        pool_destroy_free(pool);
        heap_free(path_utf8);
        heap_free(path_w);
    }
    // A failed ASSERT returns only from this helper, so the test itself would still go on to its
    // load.
    void write(const std::string& ini) { ASSERT_TRUE(file_write_bytes(path, utf16_ini(ini))); }
    void load() { settings_load_session(path.c_str()); }
};

TEST_F(Settings, MissingKeysTakeTheirDefaults) {
    // Some defaults shrink on a smaller machine, so the whole table is checked at 16 GiB and again
    // at 12.
    for (uint32_t memory : {16u, 12u}) {
        settings_memory_gib = memory;
        // No default equals this value, so a field the load failed to write would stand out. The
        // file was never written, so every key is missing.
        for (const key_case& k : all_keys) g_main.*k.field = 0xDEAD;
        load();
        for (const key_case& k : all_keys) {
            uint32_t expected = k.def;
            // The 14 characters compared match both history_length and history_length_individual.
            // Other keys with a default of 10, such as minimum_log_duration, keep it at 12 GiB.
            if (memory == 12 && k.def == 10 && wcsncmp(k.key, L"history_length", 14) == 0) expected = 4;
            if (memory == 12 && k.field == &main_state::target_mb_usage) expected = 512;
            EXPECT_EQ(g_main.*k.field, expected) << memory << " GiB, " << std::wstring(k.key).c_str();
        }
        EXPECT_STREQ(g_main.boss_encounter_path, "");
        EXPECT_EQ(pool_count(g_main.boss_ids), 0u);
    }
}

TEST_F(Settings, StoredValuesAreBounded) {
    // These values are pulled to a bound, not replaced by the default: font_size goes to 5 or 64,
    // though its default is 13. Numbers take C prefixes, so "0x10" is 16 and "010" is 8. "garbled"
    // counts as 0 and is then raised to 5. On/off keys turn any non-zero number into 1, while
    // slowva keeps its 7.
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
        // Each case replaces the whole file, so only the one key is stored and no earlier case has
        // an effect.
        write(std::string("[session]\r\n") + c.key + "=" + c.stored + "\r\n");
        load();
        EXPECT_EQ(g_main.*c.field, c.loaded) << c.key << "=" << c.stored;
    }
}

// An integer key without a lower bound of its own reads a stored negative (or a value no one
// would mean) as its default, and says so: -1 seconds of inactivity would never end a fight.
TEST_F(Settings, IntegersOutsideTheirRangeTakeTheirDefault) {
    // The pairs 86400 and 86401, and 255 and 256, sit on either side of an upper limit. Zero is
    // accepted for wvwinactive and boss_encounter_minenemy. 4294967295 and 0x80000000 do not fit a
    // signed 32-bit integer and are refused like the negatives.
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
        // A new capture for each case, started before the load, so a warning from an earlier case
        // cannot satisfy this one.
        log_capture log;
        write(std::string("[") + c.section + "]\r\n" + c.key + "=" + c.stored + "\r\n");
        load();
        EXPECT_EQ(g_main.*c.field, c.loaded) << c.key << "=" << c.stored;
        std::string line = std::string("warning: setting \"") + c.key + "\" is ";
        // Checked both ways: a refused value must produce the warning, and an accepted one must
        // not.
        EXPECT_EQ(log.text().find(line) != std::string::npos, c.logged) << c.key << "=" << c.stored << ": "
                                                                         << log.text();
        if (c.logged) {
            EXPECT_NE(log.text().find("its default " + std::to_string(c.loaded) + " applies"), std::string::npos)
                << log.text();
        }
    }
}

TEST_F(Settings, MapLogsStartOffWhenSwitchedOffAtLaunch) {
    // The map log setting loads as 1 only when it is stored as 1 and the switch-off at launch is
    // 0.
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
    // One byte more than two records of 12, numbered from 1 so that no byte is zero and a shifted
    // or missing copy shows.
    uint8_t bytes[25];
    for (int i = 0; i < 25; ++i) bytes[i] = (uint8_t)(i + 1);
    // 25 and 24 bytes both give two records, 12 gives one and 11 gives none, since a partial
    // record at the end is dropped.
    for (uint32_t stored : {25u, 24u, 12u, 11u}) {
        // Emptied first, so the count below comes from this load alone.
        pool_clear(g_main.boss_ids);
        char* text = NULL;
        // The encoder allocates the text, which is freed as soon as it has been copied into the
        // INI string.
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
    // Text that does not decode must leave the pool empty.
    write("[session]\r\nboss_encounter_ids2=not base64!\r\n");
    load();
    EXPECT_EQ(pool_count(g_main.boss_ids), 0u);
}

TEST_F(Settings, EverythingSavedReadsBack) {
    // Each of the 63 keys gets its own number, 100 to 162, so two keys swapped on the way would
    // show. The last one, global_self, gets 162 and stays within its limit of 255.
    uint32_t n = 100;
    for (const key_case& k : all_keys) g_main.*k.field = n++;
    // The loop gave it 116, which the load would cut to 64.
    g_main.font_size = 20;  // within its bounds
    // A non-zero value here would make boss_encounter_savemap load as 0 and not as saved.
    g_main.boss_encounter_savemap_disableatlaunch = 0;
    // These five load any non-zero number as 1, so 1 is the only non-zero value that comes back
    // unchanged.
    g_main.ignore_wvw_conditions_historical = g_main.reset_on_partychange = 1;
    g_main.reset_on_profchange = g_main.reset_on_buildchange = g_main.reset_on_mapchange = 1;
    // Accented Latin, Chinese and Cyrillic letters together fit no single ANSI code page, so the
    // path survives only if the file holds Unicode.
    const wchar_t* folder = L"D:\\logs\\caf\u00e9 \u4e2d\u6587 \u0416";
    wcscpy(g_main.boss_encounter_path_w, folder);
    boss_id_record records[2] = {{4242, 0, 0, 1, {}}, {0xABCDEF, 0, 1, 2, {}}};
    pool_add_array(g_main.boss_ids, records, sizeof records);

    // The values are noted after the adjustments above and before the fields are wiped.
    std::vector<uint32_t> saved;
    for (const key_case& k : all_keys) saved.push_back(g_main.*k.field);
    settings_save_session(path.c_str());
    // FF FE is the byte order mark of UTF-16 little-endian.
    EXPECT_EQ(file_read_bytes(path).substr(0, 2), std::string("\xFF\xFE", 2));

    // Everything is wiped between saving and loading, so what is compared below can only have come
    // from the file.
    for (const key_case& k : all_keys) g_main.*k.field = 0;
    pool_clear(g_main.boss_ids);
    g_main.boss_encounter_path_w[0] = 0;
    load();
    for (size_t i = 0; i < saved.size(); ++i)
        EXPECT_EQ(g_main.*all_keys[i].field, saved[i]) << std::wstring(all_keys[i].key).c_str();
    EXPECT_STREQ(g_main.boss_encounter_path_w, folder);
    // The load also fills the UTF-8 copy, where each accented or Cyrillic letter takes two bytes
    // and each Chinese character three.
    EXPECT_STREQ(g_main.boss_encounter_path, "D:\\logs\\caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 \xD0\x96");
    ASSERT_EQ(pool_count(g_main.boss_ids), 2u);
    // Index 1 is the second record, so the order in the pool is kept as well.
    EXPECT_EQ(memcmp(pool_slot_at(g_main.boss_ids, 1), &records[1], 12), 0);

    // Deleting every id is saved too: they stay deleted.
    pool_clear(g_main.boss_ids);
    // The file still holds two ids from the save before, so this save has to overwrite them;
    // skipping an empty list would bring them back.
    settings_save_session(path.c_str());
    load();
    EXPECT_EQ(pool_count(g_main.boss_ids), 0u);
}

// The shutdown save prepares its file once, and writes the bytes the same keys give when
// each write prepares the file itself.
TEST_F(Settings, TheSavePreparesTheFileOnceAndWritesTheSameBytes) {
    const wchar_t* folder = L"D:\\logs\\caf\u00e9";
    wcscpy(g_main.boss_encounter_path_w, folder);
    boss_id_record records[1] = {{4242, 0, 0, 1, {}}};
    pool_add_array(g_main.boss_ids, records, sizeof records);
    std::wstring single = dir.file(L"single.ini");
    // The counter runs on across saves and tests, so only differences are compared.
    uint32_t before = ini_prepare_count;
    settings_save_session(single.c_str());
    // This direct call prepares the file anew for each write, and its output is the reference for
    // the comparison below.
    EXPECT_GT(ini_prepare_count - before, 60u);   // once per key

    // settings_save takes its target from g_main. The pointer is borrowed from path, a fixture
    // member, so it stays valid for the whole test.
    scoped_value<wchar_t*> ini{&g_main.ini_path, (wchar_t*)path.c_str()};
    // Default links for the length of the call, so the result does not depend on what
    // settings_link held before.
    scoped_value<settings_links> links{&settings_link, settings_links{}};
    before = ini_prepare_count;
    settings_save();
    EXPECT_EQ(ini_prepare_count - before, 1u);
    // Both saves ran on the same g_main values, so equal bytes show that preparing the file once
    // changes neither the content nor the order of the keys.
    EXPECT_EQ(file_read_bytes(path), file_read_bytes(single));
}

}  // namespace
