/*
 * Checks the set-up that fills g_combat from the game's content tables, and the map and boss-id
 * functions that work on the same content. A test registers entries in the simulated world, runs a
 * set-up function, then reads g_combat or the entries it marked. Texts arrive asynchronously: each
 * request stays on the heap until world_text_pump delivers its answer. g_main and g_combat are
 * shared between tests, so tear-down drains the text queue and resets the map id.
 */
#include <string.h>

#include "base/pool.h"
#include "base/settings.h"
#include "base/heap.h"
#include "game/firstframe.h"
#include "game/game_addr.h"
#include "game/gcall.h"
#include "tests/combat/combat_fixture.h"
#include "tests/fixtures/logs/capture.h"

namespace {

class FirstFrameTest : public CombatTest {
protected:
    void TearDown() override
    {
        // Answers still queued are delivered first, so that no callback is left to run after the
        // base class has torn down.
        world_text_pump();
        g_main.map_id = 0;
        CombatTest::TearDown();
    }

    world_map_def* map(uint32_t id, uint16_t type)
    {
        auto* def = world_new<world_map_def>();
        def->type = type;
        world_content_add(content_kind_map, id, def);
        return def;
    }
};

TEST_F(FirstFrameTest, ProbingStopsAfterElevenMissesInARow)
{
    for (uint32_t id = 39000; id <= 39500; id += 100) world_content_add(content_kind_180, id, world_new<world_kind180_entry>());
    // The last hit is 39500 and the eleven misses are 39600 to 40600, so the result is the next
    // id, 40700. It is an exclusive bound, not the last id found.
    EXPECT_EQ(game_probe_ids(content_kind_180, 39000, 100, true), 40700u);
    // A gap of ten misses is walked over.
    world_content_add(content_kind_180, 40500, world_new<world_kind180_entry>());
    EXPECT_EQ(game_probe_ids(content_kind_180, 39000, 100, true), 41700u);
    // Without a single hit, 70 to 120 in steps of 5 are the eleven misses, which leaves 125.
    EXPECT_EQ(game_probe_ids(content_kind_elite, 70, 5, false), 125u);

    game_setup_kind180(&g_combat);
    EXPECT_EQ(g_combat.kind180_count, 41700u);
    ASSERT_NE(g_combat.kind180_durations, nullptr);
    // The bound doubles as the array length: with a count of 41700 the last index is 41699, and it
    // must be allocated and zeroed.
    EXPECT_EQ(g_combat.kind180_durations[41699], 0.0f);
}

TEST_F(FirstFrameTest, MapQueriesBeforeAndAfterTheSetUp)
{
    g_main.map_id = 0;   // unknown map, set-up not run: type 0 equals every value 0
    EXPECT_EQ(game_map_type(&g_main), 0);
    EXPECT_EQ(game_map_no_simulation(&g_main), 1u);
    EXPECT_EQ(game_map_is_wvw(&g_main), 1u);

    const uint32_t maps[9] = {1154, 38, 1099, 96, 95, 968, 899, 1315, 894};
    // Distinct types 10 to 18 show which map filled which slot: map 1154 lands in slot 0 and map
    // 894 in slot 8.
    for (uint32_t i = 0; i < 9; i++) map(maps[i], (uint16_t)(10 + i));
    map(15, 3);
    game_setup_map_types(&g_combat);
    EXPECT_EQ(g_combat.map_types[0], 10u);
    EXPECT_EQ(g_combat.map_types[8], 18u);

    struct row {
        uint16_t map_id;
        uint32_t no_simulation, wvw;
    } rows[] = {{0, 0, 0}, {15, 0, 0}, {38, 0, 1}, {1315, 0, 1}, {894, 1, 0}, {350, 1, 0}, {1154, 0, 0}};
    // Map 0 now answers 0 to both queries because the stored types are no longer 0. Map 350 gets
    // no definition in this test and still answers 1, so that answer does not depend on a
    // registered type.
    for (const row& r : rows) {
        g_main.map_id = r.map_id;
        EXPECT_EQ(game_map_id(&g_main), r.map_id);
        EXPECT_EQ(game_map_no_simulation(&g_main), r.no_simulation) << r.map_id;
        EXPECT_EQ(game_map_is_wvw(&g_main), r.wvw) << r.map_id;
    }
}

// The game's decode takes the request whatever it returns: its answer frees it, once.
uint64_t decode_returning_zero(uint64_t handle, world_text_callback cb, void* user)
{
    world_text_decode(handle, cb, user);
    // The request is already queued here, so a caller that took 0 for a refusal and freed it would
    // free it a second time when the answer comes.
    return 0;
}

TEST_F(FirstFrameTest, ProfessionNamesArriveThroughTheCallback)
{
    const wchar_t* names[10] = {L"", L"Guardian", L"Warrior", L"Engineer", L"Ranger", L"Thief",
                                L"Elementalist", L"Mesmer", L"Necromancer", L"Revenant"};
    for (uint32_t p = 0; p < 10; p++) world_text_add(p, names[p]);
    uint64_t decoders[2] = {g_game_addr.text_decode, (uint64_t)(uintptr_t)decode_returning_zero};
    for (uint64_t decoder : decoders) {
        scoped_value<uint64_t> decode{&g_game_addr.text_decode, decoder};
        // Cleared for each decoder, so the second pass cannot succeed on names left by the first.
        memset(g_combat.profession_names, 0, 10 * profession_name_bytes);
        uint32_t asked = g_world.fn[WORLD_FN_TEXT_GET_WITH_ARG].calls.load();
        uint64_t blocks = heap_stats.blocks;
        game_setup_elite_and_professions(&g_combat);
        EXPECT_EQ(g_combat.elite_max, 125u);
        EXPECT_EQ(g_world.fn[WORLD_FN_TEXT_GET_WITH_ARG].calls.load() - asked, 9u);   // number 0 asks nothing
        EXPECT_EQ(heap_stats.blocks, blocks + 9) << "the requests wait for their answers";
        EXPECT_EQ(world_text_pump(), 9u);
        EXPECT_EQ(heap_stats.blocks, blocks);   // every request freed by its answer
        // Each name has a fixed-width slot at number times profession_name_bytes, and the wide
        // game text is stored there as narrow characters.
        EXPECT_STREQ(g_combat.profession_names, "");
        EXPECT_STREQ(g_combat.profession_names + 1 * profession_name_bytes, "Guardian");
        EXPECT_STREQ(g_combat.profession_names + 9 * profession_name_bytes, "Revenant");
    }
}

TEST_F(FirstFrameTest, AllStepsInOrder)
{
    auto* item = world_new<world_kind34_entry>();
    item->value = 5;
    world_content_add(content_kind_item, 48075, item);
    auto* boss_a = world_new<world_species_def>();
    auto* boss_b = world_new<world_species_def>();
    world_content_add(content_kind_species, 19676, boss_a);   // the last of the first list
    world_content_add(content_kind_species, 26260, boss_b);   // the last of the second
    world_u16_3e* subs[3];
    for (uint32_t id = 1; id <= 3; id++) {
        auto* entry = world_new<world_kind142_entry>();
        subs[id - 1] = world_new<world_u16_3e>();
        // Entry 2 has no sub: it is passed over without ending the walk, so entry 3 is still
        // marked. The missing id 4 does end it, which leaves entry 5 untouched.
        if (id != 2) entry->sub = world_addr(subs[id - 1]);
        world_content_add(content_kind_142, id, entry);
    }
    auto* beyond = world_new<world_kind142_entry>();
    auto* beyond_sub = world_new<world_u16_3e>();
    beyond->sub = world_addr(beyond_sub);
    world_content_add(content_kind_142, 5, beyond);   // after the first missing id

    game_setup_steps(&g_combat);
    EXPECT_EQ(g_combat.item_kinds[0], 65535u);
    EXPECT_EQ(g_combat.item_kinds[1], 5u);
    EXPECT_EQ(g_combat.trait_count, 3350u);
    // No kind 180 entry is added here, so the eleven misses run from 39000 to 40000 and the bound
    // is 40100.
    EXPECT_EQ(g_combat.kind180_count, 40100u);
    EXPECT_EQ(g_combat.kind289_count, 4500u);
    EXPECT_EQ(boss_a->mark, 1);
    EXPECT_EQ(boss_b->mark, 2);
    EXPECT_EQ(pool_count(g_combat.gadget_markers), 3u);
    EXPECT_EQ(subs[0]->value3e, 1);
    EXPECT_EQ(subs[1]->value3e, 0);
    EXPECT_EQ(subs[2]->value3e, 1);
    EXPECT_EQ(beyond_sub->value3e, 0);
}

TEST_F(FirstFrameTest, BossIdsMarkTheirSpecies)
{
    slot_pool* pool = pool_init((slot_pool*)heap_alloc_untracked(sizeof(slot_pool)), 16, sizeof(boss_id_record), NULL, NULL);
    scoped_value<slot_pool*> ids{&g_main.boss_ids, pool};
    world_species_def* defs[3];
    for (int i = 0; i < 3; ++i) {
        defs[i] = world_new<world_species_def>();
        // No record carries 9, so a 9 left at the end proves the species was not written, while
        // 4002 shows that a 0 is written too.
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
    game_apply_boss_ids();
    EXPECT_EQ(defs[0]->mark, 1);
    EXPECT_EQ(defs[1]->mark, 9);
    EXPECT_EQ(defs[2]->mark, 0);
    pool_destroy_free(pool);
}


}  // namespace
