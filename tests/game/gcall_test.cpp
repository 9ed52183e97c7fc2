/*
 * Tests the gcall wrappers, through which the program calls functions of the game, against a
 * simulated world that counts calls and can be told to fault. A wrapper finds its target through a
 * slot in g_game_addr or an object's function table, calls it under a fault guard, and gives 0
 * when the slot is missing, the object is null or the call faults. SetUp fills that table and a
 * small cast of objects, so it has to run before any wrapper. Text decoding differs in that its
 * result comes later, through a callback run by world_text_pump.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "game/gcall.h"
#include "game/gmem.h"
#include "host/main_state.h"
#include "tests/world/world.h"

namespace {

// Sums the counters of all world functions, so a total of 0 proves that a wrapper gave up before
// calling anything, not just before its main call.
uint32_t total_world_calls()
{
    uint32_t n = 0;
    for (const auto& f : g_world.fn) n += f.calls.load();
    return n;
}



// The callback is a plain function without captures, so what it receives goes into this file-level
// object. SetUp replaces it with a fresh one for each test.
struct decoded {
    std::wstring text;
    void* user = nullptr;
    int calls = 0;
} s_decoded;

void on_text(void* user, const wchar_t* text)
{
    // The text is copied, so the checks do not depend on how long the pointer stays valid after
    // the callback.
    s_decoded.text = text;
    s_decoded.user = user;
    // Counting, rather than setting a flag, lets a test tell one delivery from two.
    s_decoded.calls++;
}

// Fixture with one player agent, its character and master, a skill, an item and a text. The
// objects belong to the world; the pointers here are only for the tests to reach them.
class GcallTest : public ::testing::Test {
protected:
    world_agent* agent = nullptr;
    world_character* ch = nullptr;
    world_player* player = nullptr;
    world_skill_def* skill = nullptr;
    world_item_def* item = nullptr;
    world_text* hello = nullptr;
    world_agent* master = nullptr;

    void SetUp() override
    {
        // This comes first because it receives the address table that the wrappers read, and the
        // objects below are created in the world it starts.
        world_start(&g_game_addr);
        s_decoded = decoded();
        agent = world_add_agent(3, world_kind_player);
        world_set_player_name(agent, L"Tess", L"tess.1234");
        ch = world_character_of(agent);
        player = world_player_of(agent);
        master = world_add_agent(4, world_kind_character);
        ch->master = world_addr(world_character_of(master));
        world_member_of(agent)->in_squad = 1;
        world_squad_get();
        skill = world_new<world_skill_def>();
        skill->id = 5491;
        // The skill is registered under kind 63 and id 5491, the same pair the content wrappers
        // are later asked for.
        world_content_add(63, 5491, skill);
        item = world_new<world_item_def>();
        // The two fields combine into one number: 3 + 250 / 1000 = 3.25, the value expected from
        // gcall_itemdef_value.
        item->value60 = 3;
        item->value4c = 250;
        hello = world_text_add(100, L"Hello");
        // These values all differ, so a wrapper that returned its neighbour's result would be
        // noticed.
        g_world.game_build = 12345;
        g_world.framerate = 60;
        g_world.ping = 42;
        g_world.ping_reference = 40;
        g_world.thread_init_result = 5;
        world_transform* t = world_transform_of(agent);
        // The three vectors differ too, because their readers share one slot and a mix-up would
        // otherwise pass.
        float pos[3] = {1, 2, 3}, fac[3] = {0, 1, 0}, vel[3] = {4, 0, -1};
        memcpy(t->position, pos, 12);
        memcpy(t->facing, fac, 12);
        memcpy(t->velocity, vel, 12);
    }
};

// One wrapper call with what is needed to break it in two ways: by clearing its slot and by making
// its world function fault.
struct wrapper_row {
    std::string name;
    std::function<uint64_t()> call;
    uint64_t* slot;              // null: the wrapper uses a fixed slot
    world_fn_id fn;              // the world function that faults
    // Floats are compared by their bits, so that one integer column serves every return type.
    uint64_t expected;
};

TEST_F(GcallTest, EveryWrapperFallsBackOnMissingSlotAndFaultAndOtherwiseCallsTheWorld)
{
    const uint64_t ag = world_addr(agent), c = world_addr(ch), pl = world_addr(player);
    const uint64_t t = agent->transform, owner = world_buffbar_of(agent)->owner;
    float out[3];
    gcall_skill_timing timing;
    // A reference, not a copy: the rows keep pointers into the live table, and clearing one must
    // be seen by the wrapper.
    game_addr_table& a = g_game_addr;
    // player_member has two rows because it makes two calls, first for the member table and then
    // for the entry, and either may fail. content_manager is a field of the game context, so it
    // faults through the context's world function. The level_scale row expects (2 + 1) * 1000 + 50
    // = 3050.
    std::vector<wrapper_row> rows = {
        {"agent_by_id", [] { return gcall_agent_by_id(3); }, &a.agent_by_id, WORLD_FN_AGENT_BY_ID, ag},
        {"character_master", [=, this] { return gcall_character_master(c); }, &a.master_slot,
         WORLD_FN_CHARACTER_MASTER, ch->master},
        {"character_player", [=, this] { return gcall_character_player(c); }, &a.player_slot,
         WORLD_FN_CHARACTER_PLAYER, pl},
        {"owner_agent", [=, this] { return gcall_owner_agent(owner); }, nullptr, WORLD_FN_OWNER_AGENT, ag},
        {"member_table", [=, this] { return gcall_member_table(pl); }, &a.member_table, WORLD_FN_MEMBER_TABLE,
         player->member_holder},
        {"player_member", [=, this] { return gcall_player_member(pl); }, &a.member_entry_slot,
         WORLD_FN_MEMBER_ENTRY, world_addr(world_member_of(agent))},
        {"player_member via table", [=, this] { return gcall_player_member(pl); }, &a.member_table,
         WORLD_FN_MEMBER_TABLE, world_addr(world_member_of(agent))},
        {"member_in_squad", [=, this] { return gcall_member_in_squad(world_addr(world_member_of(agent))); },
         &a.member_in_squad, WORLD_FN_MEMBER_IN_SQUAD, 1},
        {"player_account", [=, this] { return gcall_player_account(pl); }, &a.account_slot,
         WORLD_FN_PLAYER_ACCOUNT, player->account},
        {"player_build", [=, this] { return gcall_player_build(pl); }, &a.build_slot, WORLD_FN_PLAYER_BUILD,
         player->build},
        {"account_name", [=, this] { return gcall_account_name(player->account); }, &a.account_name,
         WORLD_FN_ACCOUNT_NAME, world_account_of(agent)->name},
        {"squad", [] { return gcall_squad(); }, &a.squad, WORLD_FN_SQUAD, g_world.squad},
        {"game_context", [] { return gcall_game_context(); }, &a.game_context, WORLD_FN_GAME_CONTEXT,
         g_world.game_context},
        {"content_manager", [] { return gcall_content_manager(); }, &a.content_manager,
         WORLD_FN_GAME_CONTEXT, ((world_game_context*)g_world.game_context)->content_manager},
        {"content_get", [] { return gcall_content_get(5491, 63); }, &a.content_get, WORLD_FN_CONTENT_GET,
         world_addr(skill)},
        {"content_probe", [] { return gcall_content_probe(5491, 63); }, &a.content_probe,
         WORLD_FN_CONTENT_PROBE, world_addr(skill)},
        {"text_get", [] { return gcall_text_get(100); }, &a.text_get, WORLD_FN_TEXT_GET, world_addr(hello)},
        {"text_get_with_arg", [] { return gcall_text_get_with_arg(100, 7); }, &a.text_get_with_arg,
         WORLD_FN_TEXT_GET_WITH_ARG, world_addr(hello)},
        {"text_decode", [=, this] { return gcall_text_decode(world_addr(hello), on_text, (void*)0x55); },
         &a.text_decode, WORLD_FN_TEXT_DECODE, 1},
        {"game_build", [] { return (uint64_t)gcall_game_build(); }, &a.game_build, WORLD_FN_GAME_BUILD, 12345},
        {"framerate", [] { return (uint64_t)gcall_framerate(4, 3); }, &a.framerate, WORLD_FN_FRAMERATE, 60},
        {"ping", [] { uint64_t p, r; return (uint64_t)gcall_ping(&p, &r); }, &a.ping, WORLD_FN_PING, 1},
        {"thread_init", [] { return gcall_thread_init(g_world.game_context); }, &a.thread_init,
         WORLD_FN_THREAD_INIT, 5},
        {"level_scale", [] { return gcall_level_scale(2, 50); }, &a.level_scale[2], WORLD_FN_LEVEL2, 3050},
        {"itemdef_value", [=, this] { return f32_bits(gcall_itemdef_value(world_addr(item))); }, &a.itemdef_value,
         WORLD_FN_ITEMDEF_VALUE, f32_bits(3.25f)},
        {"transform_position", [=, this, &out] { return (uint64_t)gcall_transform_position(t, out); },
         &a.transform_slot, WORLD_FN_TRANSFORM_POSITION, 1},
        {"transform_facing", [=, this, &out] { return (uint64_t)gcall_transform_facing(t, out); },
         &a.transform_slot, WORLD_FN_TRANSFORM_FACING, 1},
        {"transform_velocity", [=, this, &out] { return (uint64_t)gcall_transform_velocity(t, out); },
         &a.transform_slot, WORLD_FN_TRANSFORM_VELOCITY, 1},
        {"skill_timing_read", [=, this, &timing] { return (uint64_t)gcall_skill_timing_read(world_addr(skill), &timing); },
         &a.skill_data, WORLD_FN_SKILL_DATA, 1},
    };
    // A copy of the complete table, put back before each row because the row before it may have
    // cleared a slot.
    const game_addr_table full = g_game_addr;
    for (const wrapper_row& r : rows) {
        SCOPED_TRACE(r.name);
        g_game_addr = full;
        world_clear_calls();
        EXPECT_EQ(r.call(), r.expected);

        world_clear_calls();
        g_world.fn[r.fn].fault.store(1);
        // Starts at 1, so the 0 checked below must have come from the wrapper and not from the
        // initial value.
        uint64_t got = 1;
        // Exactly one fault: a wrapper that makes several calls has to stop at the first that
        // fails, and the guard must not report it twice.
        EXPECT_EQ(faults_during([&] { got = r.call(); }), 1u);
        EXPECT_EQ(got, 0u);
        // The fault is switched off again, since other rows may use the same world function.
        g_world.fn[r.fn].fault.store(0);

        if (r.slot) {
            world_clear_calls();
            *r.slot = 0;
            EXPECT_EQ(r.call(), 0u);
            // The slots are checked before the first call. With only member_entry_slot missing,
            // gcall_player_member does not even ask for the member table.
            EXPECT_EQ(total_world_calls(), 0u);
        }
    }
    // The last row leaves its slot cleared, so the full table is restored once more.
    g_game_addr = full;
}

TEST_F(GcallTest, NullObjectsNeverReachTheGame)
{
    float out[3];
    gcall_skill_timing timing;
    uint64_t p;
    EXPECT_EQ(gcall_agent_by_id(0), 0u);
    EXPECT_EQ(gcall_character_master(0), 0u);
    EXPECT_EQ(gcall_character_player(0), 0u);
    EXPECT_EQ(gcall_owner_agent(0), 0u);
    EXPECT_EQ(gcall_member_table(0), 0u);
    EXPECT_EQ(gcall_player_member(0), 0u);
    EXPECT_EQ(gcall_member_in_squad(0), 0u);
    EXPECT_EQ(gcall_player_account(0), 0u);
    EXPECT_EQ(gcall_player_build(0), 0u);
    EXPECT_EQ(gcall_account_name(0), 0u);
    EXPECT_EQ(gcall_content_get(0, 63), 0u);
    EXPECT_EQ(gcall_content_probe(0, 63), 0u);
    EXPECT_EQ(gcall_text_get_with_arg(0, 7), 0u);
    EXPECT_EQ(gcall_text_decode(0, on_text, nullptr), 0u);
    // A missing output pointer is refused like a null object, here and in the velocity read below.
    EXPECT_EQ(gcall_ping(&p, nullptr), 0u);
    EXPECT_EQ(gcall_itemdef_value(0), 0.0f);
    EXPECT_EQ(gcall_transform_position(0, out), 0u);
    EXPECT_EQ(gcall_transform_velocity(agent->transform, nullptr), 0u);
    EXPECT_EQ(gcall_skill_timing_read(0, &timing), 0u);
    // One total at the end covers all the calls above: none of them reached a world function.
    EXPECT_EQ(total_world_calls(), 0u);

    // An object whose function table is empty is not called either.
    auto* bare = world_new<world_character>();
    EXPECT_EQ(gcall_character_player(world_addr(bare)), 0u);
    EXPECT_EQ(total_world_calls(), 0u);
}

TEST_F(GcallTest, LevelScaleBounds)
{
    // The simulated functions answer (index + 1) * 1000 + level, so index 0 with level 100 gives
    // 1100. Both bounds are inclusive: levels 0 to 100 and indexes 0 to 3 are passed on.
    EXPECT_EQ(gcall_level_scale(0, 100), 1100u);
    EXPECT_EQ(g_world.fn[WORLD_FN_LEVEL0].calls.load(), 1u);
    EXPECT_EQ(gcall_level_scale(0, 101), 0u);
    EXPECT_EQ(gcall_level_scale(4, 1), 0u);
    // Still the one call from the start: level 101 and index 4 were turned down by the wrapper
    // itself.
    EXPECT_EQ(total_world_calls(), 1u);
    EXPECT_EQ(gcall_level_scale(3, 0), 4000u);
}

TEST_F(GcallTest, TextDecodingAnswersLaterAndRefusesAnUnreadyHandle)
{
    // A result of 1 means that the request was taken, not that the text is there; the callback has
    // not run yet.
    EXPECT_EQ(gcall_text_decode(world_addr(hello), on_text, (void*)0x55), 1u);
    EXPECT_EQ(s_decoded.calls, 0);
    EXPECT_EQ(world_text_pump(), 1u);
    EXPECT_EQ(s_decoded.calls, 1);
    EXPECT_EQ(s_decoded.text, L"Hello");
    EXPECT_EQ(s_decoded.user, (void*)0x55);

    world_text* unready = world_text_add(101, L"Later");
    unready->ready = 0;
    EXPECT_EQ(gcall_text_decode(world_addr(unready), on_text, nullptr), 0u);
    // The count stays at 1, so the wrapper looks at the handle's ready flag before it calls the
    // game. Nothing is queued and the callback is not run.
    EXPECT_EQ(g_world.fn[WORLD_FN_TEXT_DECODE].calls.load(), 1u);
    EXPECT_EQ(world_text_pump(), 0u);
    EXPECT_EQ(s_decoded.calls, 1);

    EXPECT_EQ(gcall_text_get(999), 0u);   // not available yet
    EXPECT_EQ(gcall_text_get_with_arg(100, 0x77), world_addr(hello));
    // The extra argument has to arrive unchanged next to the text id.
    EXPECT_EQ(g_world.text_arg, 0x77u);
}

TEST_F(GcallTest, OutputsAndArgumentsReachBothSides)
{
    // Both start with a stale 9, so the numbers checked below can only have been written by the
    // wrapper.
    uint64_t p = 9, r = 9;
    EXPECT_EQ(gcall_ping(&p, &r), 1u);
    EXPECT_EQ(p, 42u);
    EXPECT_EQ(r, 40u);
    // With the slot gone the wrapper still has to write its outputs, replacing the 42 and 40 of
    // the call before.
    g_game_addr.ping = 0;
    EXPECT_EQ(gcall_ping(&p, &r), 0u);
    EXPECT_EQ(p, 0u);   // unavailable reads as zero, not as the caller's old values
    EXPECT_EQ(r, 0u);

    EXPECT_EQ(gcall_framerate(4, 3), 60u);
    EXPECT_EQ(g_world.framerate_args[0], 4u);
    EXPECT_EQ(g_world.framerate_args[1], 3u);
    EXPECT_EQ(gcall_thread_init(0xC0117E47), 5u);
    EXPECT_EQ(g_world.thread_init_arg, 0xC0117E47u);

    float v[3];
    // ASSERT is used here because v is uninitialised, and reading it after a failed call would be
    // meaningless.
    ASSERT_EQ(gcall_transform_position(agent->transform, v), 1u);
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[2], 3.0f);
    ASSERT_EQ(gcall_transform_facing(agent->transform, v), 1u);
    // The facing vector is 0, 1, 0, so a 1 in the middle tells it apart from the position, which
    // has 2 there.
    EXPECT_EQ(v[1], 1.0f);
    ASSERT_EQ(gcall_transform_velocity(agent->transform, v), 1u);
    EXPECT_EQ(v[0], 4.0f);
    EXPECT_EQ(v[2], -1.0f);

    // An empty account name is no name.
    world_set_player_name(agent, L"Tess", L"");
    EXPECT_EQ(gcall_account_name(player->account), 0u);
    world_set_player_name(agent, L"Tess", L"tess.1234");
    wchar_t name[64];
    // The length leaves out the terminator: tess.1234 has nine characters.
    EXPECT_EQ(gmem_copy_wide(gcall_account_name(player->account), name, 64), 9u);
    EXPECT_STREQ(name, L"tess.1234");
}

TEST_F(GcallTest, SkillTimingReadFillsTheTimings)
{
    // Builds one skill with everything the timing read collects: the definition's own fields, its
    // detail, the numbers given by world functions, and a timing list handed over through the
    // capture callback.
    auto* detail = world_new<world_skill_detail>();
    detail->flag = 2;
    skill->detail = world_addr(detail);
    skill->is_buff = 1;
    auto* list = static_cast<world_timing_entry*>(world_alloc(4 * sizeof(world_timing_entry)));
    // Entries are a kind and a time in milliseconds. Kind 0 ends at 750 and becomes timing_first
    // 0.75, kind 2 becomes timing_second 1.0, and the 250 of kind 1 becomes timing_earliest 0.25.
    list[0] = {1, 250, {}};
    list[1] = {0, 500, {}};
    list[2] = {0, 750, {}};   // a later entry of the same kind overwrites
    list[3] = {2, 1000, {}};
    auto* data = world_new<world_skill_data>();
    data->timing_count = 4;
    data->timings = world_addr(list);
    g_world.skill_data[0] = world_addr(data);
    g_world.skill_data[1] = 0xD2;
    g_world.skill_range_a = 600.0f;
    g_world.skill_range_b = 900.0f;
    g_world.skill_second = 1.5f;
    // The timing data is not returned by the game function but passed to this callback while the
    // function runs, so the wrapper has to collect it from there.
    g_world.skill_capture = gcall_set_captured_skill_data;

    gcall_skill_timing t = {};
    ASSERT_EQ(gcall_skill_timing_read(world_addr(skill), &t), 1u);
    // One read makes the game function run in two passes, and both have to be seen.
    EXPECT_EQ(g_world.skill_pass_seen[0], 1u);
    EXPECT_EQ(g_world.skill_pass_seen[1], 1u);
    EXPECT_EQ(t.id, 5491u);
    EXPECT_EQ(t.is_buff, 1);
    EXPECT_EQ(t.detail_flag, 2);
    EXPECT_EQ(t.timing_state, 1);
    // The range is the 900 of skill_range_b, not the 600 of skill_range_a.
    EXPECT_EQ(t.range, 900.0f);
    EXPECT_EQ(t.second_value, 1.5f);
    EXPECT_EQ(t.timing_data, world_addr(data));
    EXPECT_EQ(t.timing_data2, 0xD2u);
    EXPECT_FLOAT_EQ(t.timing_first, 0.75f);
    EXPECT_FLOAT_EQ(t.timing_second, 1.0f);
    EXPECT_FLOAT_EQ(t.timing_earliest, 0.25f);

    // Without the capture firing, nothing of the previous read is carried over.
    g_world.skill_capture = nullptr;
    // t still holds the first read's values, so the zeros below show that both the output and the
    // captured pointers are cleared before each read.
    ASSERT_EQ(gcall_skill_timing_read(world_addr(skill), &t), 1u);
    EXPECT_EQ(t.timing_data, 0u);
    EXPECT_EQ(t.timing_data2, 0u);
    EXPECT_EQ(t.timing_first, 0.0f);

    // A timing count without a list reads nothing.
    g_world.skill_capture = gcall_set_captured_skill_data;
    // The largest possible count together with a null list: the list has to be checked before the
    // count is used, or the walk would start at address 0.
    data->timing_count = 0xFFFFFFFFu;
    data->timings = 0;
    ASSERT_EQ(gcall_skill_timing_read(world_addr(skill), &t), 1u);
    EXPECT_EQ(t.timing_first, 0.0f);
}

TEST_F(GcallTest, ThreadsThatPreparedThemselvesCallTheGameTogether)
{
    const uint64_t expected = world_addr(agent);
    const uint64_t context = gcall_game_context();
    std::atomic<int> wrong{0};
    auto work = [&] {
        // Each thread prepares itself before its first game call; doing it once on the main thread
        // would not cover the workers.
        gcall_thread_init(context);
        for (int i = 0; i < 2000; i++)
            if (gcall_agent_by_id(3) != expected) wrong++;
    };
    // Cleared after the context has been fetched and before the threads start, so the counts below
    // belong to the workers alone: 2 * 2000 lookups and two preparations.
    world_clear_calls();
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_world.fn[WORLD_FN_AGENT_BY_ID].calls.load(), 4000u);
    EXPECT_EQ(g_world.fn[WORLD_FN_THREAD_INIT].calls.load(), 2u);
    EXPECT_EQ(g_world.untimely_calls.load(), 0u);
}

}  // namespace
