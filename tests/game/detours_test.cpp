/*
 * Calls the detour hooks directly, the way a trampoline would, and checks what they leave behind.
 * A test fills a register block and often a message payload, calls a hook, then drains the queue
 * with take() or codes() and compares the posted events and the changed fields of g_combat and
 * g_main. Draining also clears the list, so each check sees just what came after the previous one.
 * That state is global, so a test has to put back what the fixture does not. The last two tests
 * let a real event thread consume the posts instead, and rely on the tear-down to show that the
 * heap came back.
 */
#include <windows.h>
#include <mmsystem.h>
#include <time.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "base/msglog.h"
#include "combat/cblg.h"
#include "combat/process.h"
#include "combat/worker.h"
#include "ext/deliver.h"
#include "host/clock.h"
#include "game/gmem.h"
#include "tests/fixtures/logs/capture.h"
#include "base/sys.h"
#include "tests/game/detour_fixture.h"

namespace {

// Gives each test two bound agents: the player with id 10, who is the controlled self agent and a
// squad member, and a character with id 20. Payloads below name them by these ids.
class DetoursTest : public DetourTest {
protected:
    // Hides the HANDLE of the same name in DetourTest. Code here that needs the fixture's thread
    // handle has to write DetourTest::self_.
    agent_record* self_ = nullptr;
    agent_record* npc_ = nullptr;
    world_agent* self_agent_ = nullptr;
    world_agent* npc_agent_ = nullptr;

    void SetUp() override
    {
        DetourTest::SetUp();
        self_ = add(10, world_kind_player, &self_agent_);
        npc_ = add(20, world_kind_character, &npc_agent_);
        self_->squad_member = 1;
        world_character_of(self_agent_)->state = 0x08;   // controlled: the self agent
        g_combat.self = self_;
        // Throws away whatever adding the two agents posted, so a test's first take() holds just
        // its own events.
        take();
    }
};

TEST_F(DetoursTest, AgentCreatedBindsTheLowSixteenBitsAndRemovalFreesIt)
{
    world_agent* a = world_add_agent(30, world_kind_character);
    test_regs created;
    // The register holds 0xABCD001E. The record must end up with instance id 30 (0x1E), which
    // shows that the upper bits are dropped.
    created.set(DETOUR_RBX, 0xABCD0000u | 30);
    hook_on_agent_created(created.block());
    agent_record* r = agent_find(&g_combat, world_addr(a));
    ASSERT_NE(r, sentinel());
    EXPECT_EQ(r->instance_id, 30);
    EXPECT_EQ(codes(), std::vector<uint8_t>{SC_AGENT_ADDED});

    // The removal site holds the game agent at rdx + 0x20.
    uint64_t* site = (uint64_t*)world_alloc(64);
    // Index 4 of an array of 8-byte words is byte offset 0x20.
    site[4] = world_addr(a);
    test_regs removed;
    removed.set(DETOUR_RDX, world_addr(site));
    hook_on_agent_removed(removed.block());
    EXPECT_EQ(r->removed, 1);
    EXPECT_EQ(codes(), std::vector<uint8_t>{SC_AGENT_REMOVED});
}

// The agent-added record carries the new agent's maximum health, except for players.
TEST_F(DetoursTest, AgentCreatedPostsTheMaximumHealthOfItsKind)
{
    struct row {
        uint16_t id, kind;
        float max;
        int32_t posted;
    } rows[] = {
        {31, world_kind_character, 5000.0f, 5000},
        {32, world_kind_gadget, 800.0f, 800},
        {33, world_kind_player, 9000.0f, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.kind);
        world_agent* a = world_add_agent(r.id, r.kind);
        // The health has to be in place before the hook runs, because the event it posts already
        // carries the value.
        world_health_of(a)->max = r.max;
        test_regs created;
        created.set(DETOUR_RBX, r.id);
        hook_on_agent_created(created.block());
        agent_record* rec = agent_find(&g_combat, world_addr(a));
        ASSERT_NE(rec, sentinel());
        // Hands the record to the tear-down, which removes those not removed yet. Without this the
        // record would outlive the test.
        made_.push_back(rec);
        std::vector<seen_post> posts = take();
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].q.ev.statechange, SC_AGENT_ADDED);
        EXPECT_EQ(posts[0].q.ev.value, r.posted);
    }
}

TEST_F(DetoursTest, AgentCreatedForAnIdWithoutGameAgentKeepsNothing)
{
    // No record could ever be found again to be removed: none is made.
    heap_counters before = heap_stats;
    test_regs created;
    created.set(DETOUR_RBX, 31);
    hook_on_agent_created(created.block());
    // Blocks and bytes are both compared, so a record that was allocated and kept would show up
    // even if no index pointed to it. The checks below then cover the two id lookups, present and
    // slots.
    EXPECT_EQ(heap_stats.blocks, before.blocks);
    EXPECT_EQ(heap_stats.bytes, before.bytes);
    EXPECT_EQ(g_combat.present[31], 0);
    for (uint32_t i = 0; i < g_combat.slot_count; i++) EXPECT_NE(g_combat.slots[i], 31) << i;
    EXPECT_TRUE(codes().empty());

    // The same id once the game has its agent is bound as usual.
    world_agent* a = world_add_agent(31, world_kind_character);
    // The register block still holds 31 from the first call. The earlier refusal must leave
    // nothing behind that blocks this binding.
    hook_on_agent_created(created.block());
    agent_record* r = agent_find(&g_combat, world_addr(a));
    ASSERT_NE(r, sentinel());
    made_.push_back(r);
    EXPECT_EQ(codes(), std::vector<uint8_t>{SC_AGENT_ADDED});
}

TEST_F(DetoursTest, RemovalOfAnAgentWithAForgedRecordPointerTouchesNothing)
{
    // A game agent whose record words point at a live record of another id.
    world_agent* forged = world_add_agent(40, world_kind_character);
    // The game agent has id 40 but its record pointer leads to npc_, which belongs to id 20. A
    // hook that followed the pointer without comparing the two would remove the wrong, still
    // living record.
    gmem_agent_set_record(world_addr(forged), (uint64_t)(uintptr_t)npc_);
    uint64_t* site = (uint64_t*)world_alloc(64);
    site[4] = world_addr(forged);
    test_regs regs;
    regs.set(DETOUR_RDX, world_addr(site));
    hook_on_agent_removed(regs.block());
    EXPECT_EQ(npc_->removed, 0);
    EXPECT_TRUE(codes().empty());
}

// One buff detour with the input it needs and the event it should post. Because reg 0 means that
// no register is set, a row cannot ask for a register at block offset 0.
struct buff_row {
    const char* name;
    void (*detour)(register_block*);
    uint32_t reg;              // register holding the game buff, 0: none
    uint8_t statechange;
    bool src_is_npc;           // source record: npc_ (+6), else dst only
    uint32_t skill;            // expected skill id
    uint8_t buff_remove;
};

TEST_F(DetoursTest, BuffDetoursPostWithThePayloadsAgentsAndValues)
{
    // The expected skill tells where a detour reads from: 700 is in the payload, 740 in the game
    // buff. Each row with a register expects 740, each row without one 700.
    const buff_row rows[] = {
        {"apply", hook_on_buff_apply, 0, SC_NONE, true, 700, 0},
        {"activate", hook_on_buff_activate, DETOUR_RSI, SC_ACTIVATED_BUFF, false, 740, 0},
        {"reset", hook_on_buff_reset, DETOUR_RDX, SC_RESET_BUFF, false, 740, 0},
        {"change", hook_on_buff_change, DETOUR_RBX, SC_NONE, false, 740, 0},
        {"remove all", hook_on_buff_remove_all, 0, SC_NONE, true, 700, 1},
        {"remove one", hook_on_buff_remove_one, DETOUR_RDX, SC_NONE, true, 740, 2},
    };
    // The buff's skill differs from the payload's on purpose, so that reading the wrong source
    // fails the test.
    world_buff* buff = world_add_buff(world_buffbar_of(self_agent_), 740, 9, 5000, timeGetTime(), 1);
    for (const buff_row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new payload per row keeps one detour's effects away from the next. 24 bytes are just
        // enough, as the last byte written is at offset 23. The fields are not aligned, which is
        // why put() copies bytes instead of storing through a typed pointer.
        world_message* m = dispatching(26, 24);
        put<uint16_t>(m->payload, 2, 10);    // the agent: self
        put<uint16_t>(m->payload, 6, 20);    // the other agent: npc
        put<uint32_t>(m->payload, 10, 700);
        put<uint32_t>(m->payload, 14, 3);
        put<uint32_t>(m->payload, 18, 4000);
        m->payload[23] = 1;
        test_regs regs;
        if (row.reg) regs.set(row.reg, world_addr(buff));
        row.detour(regs.block());
        std::vector<seen_post> posted = take();
        ASSERT_EQ(posted.size(), 1u);
        const combat_event& e = posted[0].q.ev;
        EXPECT_EQ(e.statechange, row.statechange);
        EXPECT_EQ(e.skill, row.skill);
        EXPECT_EQ(e.buff_remove, row.buff_remove);
        // Apply takes the agent at +6 as source and the one at +2 as destination, with value 4000
        // from +18, extra 3 from +14 and shields from byte 23. The two removals expect the
        // opposite direction, self_ as source and npc_ as destination. The remaining rows have no
        // agents checked.
        if (row.detour == hook_on_buff_apply) {
            EXPECT_EQ(e.src_id, rec_id(npc_));
            EXPECT_EQ(e.dst_id, rec_id(self_));
            EXPECT_EQ(e.value, 4000);
            EXPECT_EQ(e.extra, 3u);
            EXPECT_EQ(e.shields, 1);
        } else if (row.src_is_npc) {
            EXPECT_EQ(e.src_id, rec_id(self_));
            EXPECT_EQ(e.dst_id, rec_id(npc_));
        }
    }
    // Removing one buff needs the buff.
    dispatching(26, 24);
    // All registers are zero here, so rdx holds no buff, and nothing may be posted although a
    // payload is being dispatched.
    test_regs none;
    hook_on_buff_remove_one(none.block());
    EXPECT_TRUE(take().empty());
}

TEST_F(DetoursTest, CombatStateEntersAndLeavesThroughTheCharacterObject)
{
    test_regs regs;
    // rcx carries the character object, not the agent, so the hook has to find its way back to the
    // record of npc_. rdx is 1 for entering and 0 for leaving.
    regs.set(DETOUR_RCX, world_addr(world_character_of(npc_agent_))).set(DETOUR_RDX, 1);
    hook_on_combat_state(regs.block());
    EXPECT_EQ(npc_->in_combat, 1);
    EXPECT_EQ(codes(), std::vector<uint8_t>{SC_ENTER_COMBAT});
    world_character_of(npc_agent_)->state |= 0x20;   // the game's own combat bit
    // The character's combat bit is still set when rdx says 0. The agent must leave combat all the
    // same, so a set bit does not hold the exit back.
    regs.set(DETOUR_RDX, 0);
    hook_on_combat_state(regs.block());
    EXPECT_EQ(npc_->in_combat, 0);
    EXPECT_EQ(codes(), std::vector<uint8_t>{SC_EXIT_COMBAT});
}

TEST_F(DetoursTest, TargetChangeKeepsOnlyHostileTargetsAndTellsExtensionsOnce)
{
    world_character_of(self_agent_)->attitude = 0;
    world_character_of(npc_agent_)->attitude = 0;   // friendly
    // Extensions count as wanting combat events for this test, so a hostile target change
    // schedules a delivery that can be counted.
    scoped_value<uint32_t> want(&g_main.ext_want_combat, 1);
    // The counter runs on across tests, so it is read first and just the difference is compared.
    uint64_t scheduled = ext_delivery_stats_of(0).scheduled;
    // A marker value: the friendly target must leave it at 5, while the hostile one replaces it
    // with its own unique id.
    g_combat.stored_target_id = 5;

    test_regs regs;
    regs.set(DETOUR_RAX, world_addr(npc_agent_));
    hook_on_target_change(regs.block());
    EXPECT_EQ(g_combat.current_target, npc_);
    EXPECT_EQ(g_combat.stored_target_id, 5u);
    EXPECT_EQ(ext_delivery_stats_of(0).scheduled, scheduled);

    world_character_of(npc_agent_)->attitude = 1;   // hostile
    hook_on_target_change(regs.block());
    EXPECT_EQ(g_combat.stored_target_id, npc_->unique_id);
    EXPECT_EQ(g_combat.last_hostile_target, npc_);
    EXPECT_EQ(ext_delivery_stats_of(0).scheduled, scheduled + 1);
    hook_on_target_change(regs.block());   // the same target again
    EXPECT_EQ(ext_delivery_stats_of(0).scheduled, scheduled + 1);

    // A null target clears the current target to the sentinel but must not forget the last hostile
    // one.
    regs.set(DETOUR_RAX, 0);
    hook_on_target_change(regs.block());
    EXPECT_EQ(g_combat.current_target, sentinel());
    EXPECT_EQ(g_combat.last_hostile_target, npc_);
}

TEST_F(DetoursTest, BuffDurationKeepsTheFirstPositiveDurationPerId)
{
    g_combat.kind180_count = 100;
    // Ids 0 to 99 are valid, so the row with id 100 is the first one past the end. The checks
    // expect untouched entries to read 0.0, which needs the block to start out zeroed.
    g_combat.kind180_durations = (float*)heap_alloc(100 * sizeof(float));
    auto* object = world_new<world_u16_3e>();
    uint64_t* holder = (uint64_t*)world_alloc(32);
    holder[3] = world_addr(object);   // rbx + 0x18
    struct row {
        uint32_t id;
        float seconds;
        float stored;   // what entry id holds afterwards
    } rows[] = {
        {7, 0.0f, 0.0f}, {7, -1.0f, 0.0f}, {7, 2.5f, 2500.0f}, {7, 4.0f, 2500.0f}, {100, 3.0f, 0.0f},
    };
    // The rows build on each other and their order matters. For id 7, 0 and -1 are ignored, 2.5
    // seconds is stored as 2500 milliseconds, and the later 4.0 finds the entry taken and changes
    // nothing.
    test_regs regs;
    regs.set(DETOUR_RBX, world_addr(holder));
    for (const row& r : rows) {
        object->value14 = r.id;
        regs.xmm(6, r.seconds);
        hook_on_buff_duration(regs.block());
        if (r.id < 100) {
            EXPECT_EQ(g_combat.kind180_durations[r.id], r.stored) << r.seconds;
        }
    }
    // Looks at the other 99 entries as well, so a duration written under a wrong index is caught.
    for (uint32_t i = 0; i < 100; i++) {
        if (i != 7) {
            EXPECT_EQ(g_combat.kind180_durations[i], 0.0f);
        }
    }
    // The log writer's kind-180 records read the table through the link start-up installs.
    ASSERT_NE(g_cblg_links.kind180_duration, nullptr);
    // The link returns the stored milliseconds, and 0 for an id at or past the count instead of
    // reading beyond the table.
    EXPECT_EQ(g_cblg_links.kind180_duration(7), 2500.0f);
    EXPECT_EQ(g_cblg_links.kind180_duration(100), 0.0f);
}

TEST_F(DetoursTest, SpeciesMessageSnapshotsOncePer150Ms)
{
    npc_->species = 19767;
    world_message* m = dispatching(16, 12);
    put<uint16_t>(m->payload, 2, 20);
    put<uint16_t>(m->payload, 10, 1);
    test_regs regs;
    hook_on_species_message(regs.block());
    EXPECT_EQ(npc_->activation_pseudo_skill, 23282u);
    uint64_t first = npc_->species_message_ms;
    EXPECT_NE(first, 0u);
    // Draining here matters for the end of the test: without it the first call's events would
    // still be queued when the second call is expected to post nothing.
    size_t after_first = take().size();
    // Cleared so that a second snapshot would be visible as 23282 again. Staying at 0 shows that
    // the repeated message was held back.
    npc_->activation_pseudo_skill = 0;
    hook_on_species_message(regs.block());
    EXPECT_EQ(npc_->activation_pseudo_skill, 0u);
    EXPECT_EQ(npc_->species_message_ms, first);
    EXPECT_TRUE(take().empty());
    (void)after_first;
}

// The 150 ms throttle holds across the millisecond clock's wrap.
TEST_F(DetoursTest, SpeciesMessageThrottleAcrossTheClockWrap)
{
    // Static because the clock is a plain function pointer: a lambda converts to one only without
    // captures, and so it cannot reach a local variable.
    static uint32_t fake;
    scoped_value<uint32_t (*)()> clock{&clock_now_source, +[] { return fake; }};
    npc_->species = 19767;
    world_message* m = dispatching(16, 12);
    put<uint16_t>(m->payload, 2, 20);
    put<uint16_t>(m->payload, 10, 1);
    test_regs regs;
    // The elapsed time has to be taken in 32-bit unsigned arithmetic: 0x00000100 - 0xFFFFFF00 is
    // 0x200, or 512 ms, though the later reading is the smaller number. The third case is 256 ms
    // without a wrap. In the last, 0 means no snapshot yet, and 0x90000000 would be negative if
    // read as signed.
    struct {
        uint32_t last, now;
        bool snapshots;
    } cases[] = {
        {0xFFFFFF00, 0x00000100, true},    // 512 ms, across the wrap
        {0xFFFFFFC0, 0x00000010, false},   // 80 ms, across the wrap
        {0xFFFFFE00, 0xFFFFFF00, true},
        {0, 0x90000000, true},             // never before
    };
    for (auto& c : cases) {
        npc_->species_message_ms = c.last;
        npc_->activation_pseudo_skill = 0;
        fake = c.now;
        hook_on_species_message(regs.block());
        EXPECT_EQ(npc_->activation_pseudo_skill == 23282u, c.snapshots) << std::hex << c.last << " " << c.now;
        // A message that is held back leaves the time stamp alone, so the 150 ms run from the last
        // snapshot and not from the last message. Steady traffic can therefore not put off the
        // next snapshot forever.
        EXPECT_EQ(npc_->species_message_ms, c.snapshots ? c.now : c.last);
        take();
    }
}

TEST_F(DetoursTest, MessageBorneStatechanges)
{
    world_character_of(npc_agent_)->team = 77;
    auto* word = world_new<uint32_t>();
    *word = 0xBEEF;
    // One payload serves all the message hooks of this test, so it holds the fields of several
    // layouts at once.
    world_message* m = dispatching(30, 64);
    put<uint16_t>(m->payload, 2, 20);
    put<uint16_t>(m->payload, 6, 33);
    put<uint32_t>(m->payload, 9, 5);
    // Overlaps the four bytes written at +9 just before, so the order of these two writes matters.
    // Bytes 9 to 12 end up as 05 0C 00 00, which reads as 3077 at +9, while +10 reads 12. The
    // checks below compare statechange codes and not these values.
    put<uint16_t>(m->payload, 10, 12);
    put<uint64_t>(m->payload, 30, world_addr(word));
    test_regs regs;

    hook_on_team_message(regs.block());
    std::vector<seen_post> p = take();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].q.ev.statechange, SC_TEAM_CHANGE);

    hook_on_statechange17_message(regs.block());
    p = take();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].q.ev.statechange, SC_GAME_VALUE);

    hook_on_located_short(regs.block());
    EXPECT_EQ(codes(), std::vector<uint8_t>{SC_LOCATED});
    hook_on_located(regs.block());
    EXPECT_EQ(codes(), std::vector<uint8_t>{SC_LOCATED});

    auto* capture = world_new<world_buff_capture>();
    capture->character = world_addr(world_character_of(npc_agent_));
    // The build part becomes 7, so the 5 in the upper half of the value is dropped.
    regs.set(DETOUR_RCX, world_addr(capture)).set(DETOUR_RDX, 0x50007);
    hook_on_buff_capture(regs.block());
    EXPECT_EQ(npc_->build_part, 7);
    EXPECT_EQ(codes(), std::vector<uint8_t>{SC_BUILD_PART});
    regs.set(DETOUR_RDX, 3);   // 2 and 3 leave the build part
    hook_on_buff_capture(regs.block());
    EXPECT_EQ(npc_->build_part, 7);
    // The event is posted even though the value 3 did not change the build part.
    EXPECT_EQ(codes(), std::vector<uint8_t>{SC_BUILD_PART});
}

TEST_F(DetoursTest, SkillActivityReportsTheTagAndMarksTheTaggedMember)
{
    auto* tag = world_new<world_u16_3e>();
    tag->value14 = 5;
    tag->value3e = 1;
    auto* x = world_new<world_skill_activity>();
    x->agent_id = 10;
    x->tag = world_addr(tag);
    // Pins the frame counter, since the hook treats calls within one frame as one report. The old
    // value comes back when the test ends, also after the assignment of 101 further down.
    scoped_value<uint32_t> frame(&g_main.game_frames, 100);
    test_regs regs;
    regs.set(DETOUR_RCX, world_addr(x));
    hook_on_skill_activity(regs.block());
    // The first call in a frame posts two tag events and the second call in the same frame just
    // one. The sum grows by the tag's value of 5 each time, from 5 to 10.
    EXPECT_EQ(codes(), (std::vector<uint8_t>{SC_TAG, SC_TAG}));
    EXPECT_EQ(self_->tag_sum, 5u);
    EXPECT_EQ(self_->tag_update_frame, 100u);
    EXPECT_EQ(g_combat.tagged_member, self_);
    hook_on_skill_activity(regs.block());   // same frame: the report continues
    EXPECT_EQ(codes(), std::vector<uint8_t>{SC_TAG});
    EXPECT_EQ(self_->tag_sum, 10u);
    g_main.game_frames = 101;               // sum unchanged since: nothing to report
    // With the previous sum equal to the current one, 10 and 10, a new frame finds no change and
    // posts nothing.
    self_->tag_sum_prev = self_->tag_sum;
    hook_on_skill_activity(regs.block());
    EXPECT_TRUE(codes().empty());
}

TEST_F(DetoursTest, CombatTextPostsALocalHit)
{
    auto* def = world_new<world_skill_def>();
    def->kind = 63;
    def->id = 5;
    auto* text = world_new<local_hit_text>();
    text->definition = world_addr(def);
    text->src_agent = world_addr(self_agent_);
    text->dst_agent = world_addr(npc_agent_);
    text->amount = 300.0f;
    text->barrier = 20.0f;
    text->code = 8;
    test_regs regs;
    regs.set(DETOUR_RDX, world_addr(text));
    hook_on_combat_text(regs.block());
    std::vector<seen_post> p = take();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].road, (uint32_t)EVENT_ROAD_LOCAL);
    EXPECT_EQ(p[0].q.ev.skill, 5u);
    // The posted value is amount plus barrier, 300 + 20, and the barrier part is repeated alone in
    // overstack.
    EXPECT_EQ(p[0].q.ev.value, 320);
    EXPECT_EQ(p[0].q.ev.overstack, 20u);
}

TEST_F(DetoursTest, CombatTextFilterHidesByTheTwoSwitches)
{
    // Kind 63 follows both switches, whereas kind 64 is hidden by no_obl_alltext alone. A set
    // map_no_simulation overrides both and hides nothing.
    auto* skill_def = world_new<world_skill_def>();
    skill_def->kind = 63;
    auto* other_def = world_new<world_skill_def>();
    other_def->kind = 64;
    struct row {
        uint32_t combattext, alltext, no_simulation;
        bool skill_hidden, other_hidden;
    } rows[] = {
        {0, 0, 0, false, false}, {1, 0, 0, true, false}, {1, 1, 0, true, true},
        {0, 1, 0, true, true},   {1, 1, 1, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.combattext << r.alltext << r.no_simulation);
        scoped_value<uint32_t> a(&g_main.no_obl_combattext, r.combattext);
        scoped_value<uint32_t> b(&g_main.no_obl_alltext, r.alltext);
        g_combat.map_no_simulation = (uint16_t)r.no_simulation;
        for (auto [def, hidden] : {std::pair{skill_def, r.skill_hidden}, std::pair{other_def, r.other_hidden}}) {
            // 0x50 bytes just hold the definition pointer, which fills the last eight bytes from
            // 0x48. The 16-bit word at 0x2C is the result: 65535 hides the text, and a text left
            // alone is expected to keep its initial 0.
            uint8_t* object = (uint8_t*)world_alloc(0x50);
            uint64_t def_addr = world_addr(def);
            memcpy(object + 0x48, &def_addr, 8);
            test_regs regs;
            regs.set(DETOUR_RDX, world_addr(object));
            hook_filter_combat_text(regs.block());
            uint16_t v;
            memcpy(&v, object + 0x2C, 2);
            EXPECT_EQ(v, hidden ? 65535 : 0);
        }
    }
    // This field is set without a scoped_value, unlike the two switches, so it has to be reset by
    // hand or later tests would see it.
    g_combat.map_no_simulation = 0;
}

TEST_F(DetoursTest, ModuleStateDetours)
{
    world_message* m = dispatching(26, 16);
    // The same payload word is read as the server time by one hook and as the map level by
    // another.
    put<uint32_t>(m->payload, 2, 800000000u);
    test_regs regs;
    // Each register gets a different value, so a hook that reads the wrong one fails its check. r9
    // is the tick, of which the low 32 bits (0x42) are kept, r14 the language, rdx the game state
    // and rax the skill data pointer.
    regs.set(DETOUR_R9, 0x1234567800000042ull).set(DETOUR_R14, 3).set(DETOUR_RDX, 11).set(DETOUR_RAX, 0x5000);
    hook_on_server_time(regs.block());
    EXPECT_EQ(g_main.server_time_base, 800000000u);
    EXPECT_NE(g_main.server_time_taken, 0u);
    // The server's seconds start 978307200 seconds after the Unix epoch, so both numbers are
    // subtracted from the current time. The tolerance of 2 allows for a second ticking over
    // between the hook and this reading.
    int64_t skew = _time64(nullptr) - 800000000ll - 978307200ll;
    EXPECT_LE(std::abs(g_main.server_time_skew - (int32_t)skew), 2);
    hook_on_map_id(regs.block());
    EXPECT_EQ(g_main.map_level, 800000000u);
    hook_capture_pointer(regs.block());
    EXPECT_EQ(g_main.game_state, 11u);
    hook_capture_language(regs.block());
    EXPECT_EQ(detour_log_language(), 3u);
    hook_capture_skill_data(regs.block());
    EXPECT_EQ(gcall_captured_skill_data(), 0x5000u);
    // 0x5000 is not a real object, so the captured pointer is cleared before anything else can
    // follow it.
    gcall_set_captured_skill_data(0);
    hook_on_server_tick(regs.block());
    EXPECT_EQ(g_main.tick_last, 0x42u);
    clock_tick_sample(&g_main, 0);
    g_main.map_level = 0;
}

TEST_F(DetoursTest, MapDataChecksItsSizeOnceAndThenReadsTheMapWords)
{
    message_log* log = test_msglog();
    log_capture text_log;
    g_main.events_suppressed = 0;
    g_main.message_mismatch_seen = 0;
    // A marker that must survive the mismatched message, whose payload names map 1206.
    g_main.map_id = 1;
    // 21 bytes is one more than the expected 20, the 0x15 and 0x14 of the error text.
    world_message* bad = dispatching(32, 21);
    put<uint32_t>(bad->payload, 6, 1206);
    test_regs regs;
    regs.set(DETOUR_RAX, 1206);
    gmsg_on_map_data(regs.block());
    EXPECT_EQ(g_main.map_id, 1);
    EXPECT_EQ(g_main.events_suppressed, 1u);
    EXPECT_EQ(g_main.message_mismatch_seen, 1u);
    EXPECT_STREQ(newest_entry(log, 9)->text, "<c=#FF6060>error</c>: map data mismatch, expected 0x14 but got 0x15");
    EXPECT_NE(text_log.text().find("error: map data mismatch"), std::string::npos);
    // Keeps the address of the newest entry on this channel. If a second mismatch logged again,
    // the newest entry would be a different one.
    msglog_entry* logged = newest_entry(log, 9);
    gmsg_on_map_data(regs.block());   // later mismatches say nothing
    EXPECT_EQ(newest_entry(log, 9), logged);

    world_message* good = dispatching(32, 20);
    // The two top bits are set on top of the id. The map id must still match rax and be stored as
    // 1206, so those bits are stripped first.
    put<uint32_t>(good->payload, 6, 0xC0000000u | 1206);
    put<uint16_t>(good->payload, 10, 4);
    put<uint16_t>(good->payload, 12, 9);
    good->map_holder->map_word = 0x77;
    gmsg_on_map_data(regs.block());
    EXPECT_EQ(g_main.map_id, 1206);
    EXPECT_EQ(g_main.map_word1, 4);
    EXPECT_EQ(g_main.map_word2, 9);
    EXPECT_EQ(g_main.map_word3, 0x77u);
    // A well-formed message afterwards does not lift the suppression that the mismatch caused.
    EXPECT_EQ(g_main.events_suppressed, 1u);

    // Another map id than the game's register: only the fourth word follows.
    put<uint32_t>(good->payload, 6, 1300);
    good->map_holder->map_word = 0x78;
    gmsg_on_map_data(regs.block());
    EXPECT_EQ(g_main.map_id, 1206);
    EXPECT_EQ(g_main.map_word3, 0x78u);
    g_main.map_id = g_main.map_word1 = g_main.map_word2 = 0;
    g_main.map_word3 = 0;
    g_main.message_mismatch_seen = 0;
}

TEST_F(DetoursTest, GameExitEndsTheWorkerLoops)
{
    // A real kernel handle fills the poll slot so that the hook has something valid to act on. The
    // other three slots already hold INVALID_HANDLE_VALUE, which marks a thread that is absent or
    // told to end.
    HANDLE poll = CreateEventW(NULL, TRUE, FALSE, NULL);
    scoped_value<HANDLE> e(&g_main.thread_event, INVALID_HANDLE_VALUE);
    scoped_value<HANDLE> p(&g_main.thread_poll, poll);
    scoped_value<HANDLE> m(&g_main.thread_metrics, INVALID_HANDLE_VALUE);
    scoped_value<HANDLE> a(&g_main.thread_agent, INVALID_HANDLE_VALUE);
    scoped_value<uint16_t> hidden(&g_main.hidden, 0);
    test_regs regs;
    hook_on_game_exit(regs.block());
    EXPECT_EQ(g_main.hidden, 1);
    EXPECT_EQ(g_main.thread_poll, INVALID_HANDLE_VALUE);
}

// The detours that read game facts from registers and payloads.
void (*const fact_detours[])(register_block*) = {
    hook_on_agent_removed, hook_on_target_change, hook_on_buff_apply, hook_on_buff_activate,
    hook_on_buff_reset, hook_on_buff_change, hook_on_buff_remove_all, hook_on_buff_remove_one,
    hook_on_combat_state, hook_on_combat_text, hook_on_located, hook_on_located_short,
    hook_on_buff_duration, hook_on_species_message, hook_on_team_message, hook_on_buff_capture,
    hook_on_skill_activity, hook_on_statechange17_message, hook_filter_combat_text, gmsg_on_map_data,
    hook_on_map_id, hook_on_server_time, gmsg_dispatch, gmsg_dispatch_second,
};

// Every detour, called as a trampoline would with registers and a payload
// that point at memory that faults, or with nothing at all: no crash and no
// event.
TEST_F(DetoursTest, BadPointersCostNothing)
{
    const auto& all = fact_detours;
    uint64_t bad = world_addr(world_noaccess());
    // With a table present, the duration hook is not spared merely because it has nowhere to store
    // a value.
    g_combat.kind180_count = 10;
    g_combat.kind180_durations = (float*)heap_alloc(10 * sizeof(float));
    // Turns the text filter on, because with both switches off it has nothing to hide and the
    // faulting object might not be exercised.
    scoped_value<uint32_t> a(&g_main.no_obl_alltext, 1);
    scoped_value<uint16_t> map(&g_main.map_id, 0);
    test_regs regs;
    // Every general register gets its own faulting address, spaced by its offset in the block.
    for (uint32_t off = 0; off < DETOUR_XMM0; off += 8) regs.set(off, bad + off);
    for (auto detour : all) {
        // Three calls per detour: bad registers with a bad payload, bad registers with no message
        // at all, and a null register block. The message is set again in every round because the
        // second call needs it empty.
        current_game_message = {bad, bad};
        detour(regs.block());
        current_game_message = {};
        detour(regs.block());
        detour(nullptr);
    }
    current_game_message = {};
    EXPECT_EQ(g_main.map_id, 0);
    EXPECT_EQ(g_combat.current_target, sentinel());
    // Reports each stray event with its code and skill, which points to the detour at fault better
    // than a count would.
    for (const seen_post& s : take()) ADD_FAILURE() << "statechange " << (int)s.q.ev.statechange << " skill " << s.q.ev.skill;
}

}  // namespace

namespace {

// Where a thread that should have ended waits: its instruction pointer and the
// return addresses into this image found on its stack (for addr2line).
void print_waiting_stack(HANDLE thread)
{
    // A thread's context can be read reliably only while it is suspended. The matching resume at
    // the end runs whether or not the read worked.
    SuspendThread(thread);
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_FULL;
    if (GetThreadContext(thread, &context)) {
        printf("waiting thread: rip %llx\n", (unsigned long long)context.Rip);
        uint64_t image = (uint64_t)(uintptr_t)GetModuleHandleW(nullptr);
        const uint64_t* sp = (const uint64_t*)(uintptr_t)context.Rsp;
        // Looks at up to 512 words, 4 KiB from the stack pointer, and stops at the first
        // unreadable one, which is where a shallow stack ends.
        for (int k = 0; k < 512; k++) {
            uint64_t v;
            if (!guard_read(sp + k, &v)) break;
            // Any word within 64 MiB of the image base is printed. These are candidates for return
            // addresses: stale stack words and plain data that fall in the range appear as well.
            if (v >= image && v < image + 0x4000000) printf("  %llx\n", (unsigned long long)v);
        }
    }
    ResumeThread(thread);
}

// Every detour but the agent-created one, 30 000 calls with registers and
// payloads drawn from a fixed seed (real world objects, their neighbours, small
// numbers, faulting and random addresses), with the per-frame fight-end check
// between calls and a real event thread taking what they post (to the capture).
// Then the game's exit when nothing was posted for a while: the event thread
// ends soon after, no block is left behind, and the heap comes back where it
// started (the fixture's tear-down).
TEST_F(DetoursTest, FuzzedRegistersAndPayloadsThenTearDown)
{
    std::vector<void (*)(register_block*)> all(std::begin(fact_detours), std::end(fact_detours));
    // Adds the hooks that capture module state. hook_on_game_exit stays out of the random draw, as
    // it would end the event thread in the middle of the run. It is called once at the end.
    all.insert(all.end(), {hook_on_server_tick, hook_capture_language, hook_capture_skill_data, hook_capture_pointer});
    scoped_value<uint16_t> hidden(&g_main.hidden, 0);
    scoped_value<uint16_t> map(&g_main.map_id, 0);
    // The poll, metrics and agent slots are marked as having no thread, which leaves the event
    // thread as the one the exit has to end.
    scoped_value<HANDLE> poll(&g_main.thread_poll, INVALID_HANDLE_VALUE);
    scoped_value<HANDLE> metrics(&g_main.thread_metrics, INVALID_HANDLE_VALUE);
    scoped_value<HANDLE> agents(&g_main.thread_agent, INVALID_HANDLE_VALUE);
    agent_free_delay_ms = 1500;
    g_combat.kind180_count = 64;
    g_combat.kind180_durations = (float*)heap_alloc(64 * sizeof(float));
    HANDLE own_thread = g_main.thread_event;
    ASSERT_TRUE(worker_thread_create(&g_main.thread_event, worker_event_thread, nullptr, THREAD_PRIORITY_NORMAL));
    HANDLE event_thread;
    // The test needs a handle of its own for the wait, because the exit hook overwrites the slots
    // it ends with INVALID_HANDLE_VALUE.
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), g_main.thread_event, GetCurrentProcess(), &event_thread, 0,
                                FALSE, DUPLICATE_SAME_ACCESS));

    // Detours write into some of what the game hands them (a combat text to hide, a
    // buff's carry): objects with random offsets point into a large scratch block,
    // so such writes stay in game memory.
    world_message* messages[8];
    for (world_message*& m : messages) m = world_message_new(0x10, 512);
    uint64_t* removal_site = (uint64_t*)world_alloc(512);
    uint64_t scratch = world_addr(world_alloc(8192));
    const uint64_t objects[] = {
        world_addr(self_agent_), world_addr(npc_agent_), world_addr(world_character_of(self_agent_)),
        world_addr(world_character_of(npc_agent_)), world_addr(removal_site), world_addr(world_noaccess()),
        world_addr(messages[0]->payload), scratch,
    };
    // A xorshift generator with a fixed seed repeats the same sequence of draws. The seed must not
    // be 0, since shifts and xors would then yield 0 forever.
    uint64_t seed = 0x5EED2121u;
    auto next = [&seed]() {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    // The remainder by 6 picks the kind of value and higher bits of the same draw pick the value
    // itself. Scratch addresses use the mask 0xFF8, so they are 8-byte aligned and at most 4088
    // bytes in, which leaves more than 4096 bytes for a detour to write into.
    auto value = [&]() -> uint64_t {
        uint64_t r = next();
        switch (r % 6) {
        case 0: return objects[(r >> 8) % (sizeof objects / sizeof objects[0])];
        case 1: return scratch + ((r >> 16) & 0xFF8);
        case 2: return (r >> 8) & 0xFF;
        case 3: return (r >> 8) & 0xFFFF;
        case 4: return 0;
        default: return next();
        }
    };
    uint64_t start = clock_now_ms();
    uint32_t calls = 0;
    // The 60-second limit keeps a stalled run from going on forever. It does not let a short run
    // pass, since the count is compared with 30000 afterwards.
    for (; calls < 30000 && clock_now_ms() - start < 60000; calls++) {
        test_regs regs;
        for (uint32_t off = 0; off < DETOUR_XMM0; off += 8) regs.set(off, value());
        // Gives each float register a value from 0 to about 2857, most with a fraction.
        for (uint32_t i = 0; i < 16; i++) regs.xmm(i, (float)(int32_t)(next() % 20000) / 7.0f);
        world_message* m = messages[next() % 8];
        for (uint32_t i = 0; i < 64; i += 8) {
            uint64_t v = value();
            memcpy(m->payload + i, &v, 8);
        }
        // The removal hook finds its agent through this word whenever rdx happens to hold the
        // site's address, so it also changes with each call.
        removal_site[4] = value();
        current_game_message = {world_addr(m->context), world_addr(m->payload)};
        // About one call in four runs with no message being dispatched.
        if (next() % 4 == 0) current_game_message = {};
        // This call may remove self_ or npc_. The tear-down reads the removed flag of each record
        // still in made_, which would touch freed memory once the deferred free has run, so such
        // records leave the list right away. The loop goes backwards so that erasing does not
        // shift entries it has yet to visit.
        all[next() % all.size()](regs.block());
        // A record the removal detour took is the module's to free from now on.
        for (size_t i = made_.size(); i-- > 0;)
            if (made_[i]->removed) made_.erase(made_.begin() + i);
        if (calls % 16 == 0) combat_end_check(&g_combat);
    }
    current_game_message = {};
    EXPECT_EQ(calls, 30000u);

    // The exit comes when nothing has been posted for a while.
    Sleep(200);
    test_regs exit_regs;
    hook_on_game_exit(exit_regs.block());
    // The limit is well above the 1500 ms free delay, so pending frees have time to run before the
    // thread counts as stuck.
    DWORD ended = WaitForSingleObject(event_thread, 20000);
    EXPECT_EQ(ended, WAIT_OBJECT_0) << "the event thread did not end";
    if (ended != WAIT_OBJECT_0) print_waiting_stack(event_thread);
    CloseHandle(event_thread);
    g_main.thread_event = own_thread;   // the fixture's own again, for its tear-down
    EXPECT_EQ(g_event_intake.live, 0);
}

}  // namespace

namespace {

// Agents come and go through the two agent hooks while a real event thread
// files hits between them into their event pools and some of them enter and
// leave combat; once all are gone and their deferred frees have run, the
// tracked heap holds what it held before (the fixture's tear-down checks blocks
// and bytes).
// The event thread's part of a hit: the named records keep a copy of it.
void file_with_records(combat_context* c, queued_event* q)
{
    // The ids in an event are record addresses stored as integers, so they are cast back here.
    // Null, the sentinel, a record without a pool and an event with release_record set are passed
    // over.
    for (uint64_t id : {q->ev.src_id, q->ev.dst_id}) {
        auto* r = (agent_record*)(uintptr_t)id;
        if (r && r != c->sentinel && r->events && !q->release_record) pool_take(r->events, q);
    }
    // The processor owns the event and has to free it, whether or not a pool took a copy.
    event_free(q);
}

TEST_F(DetoursTest, AgentChurnWithEventsFlowingReturnsTheHeap)
{
    agent_free_delay_ms = 200;
    // Replaces the capturing processors before the thread starts, so each event it handles goes to
    // the pools and none piles up in the capture list.
    scoped_value<event_processors> processors(&g_event_processors, {file_with_records, file_with_records});
    HANDLE thread = NULL;
    ASSERT_TRUE(worker_thread_create(&g_main.thread_event, worker_event_thread, nullptr, THREAD_PRIORITY_NORMAL));
    // The slot is overwritten at the end to stop the thread, so the handle is kept here for the
    // wait and the close.
    thread = g_main.thread_event;

    // Ids 1000 to 1599 stay clear of the fixture's agents 10 and 20. The small range makes ids
    // come back soon after their removal, so new agents take over ids whose old records may still
    // wait for their free.
    constexpr uint32_t id_base = 1000, id_span = 600;
    world_agent* live[id_span] = {};
    uint64_t* site = (uint64_t*)world_alloc(64);
    uint32_t seed = 2121, created = 0, removed = 0, hits = 0;
    uint64_t start = clock_now_ms();
    // Unlike in the fuzz test, reaching the time limit is no failure: the counts of created and
    // removed agents have to match, whatever their size.
    while (created < 6000 && clock_now_ms() - start < 20000) {
        seed = seed * 1103515245u + 12345u;
        // The choices come from different bits of one draw. An empty slot gets an agent; an
        // occupied one is removed about one time in three and otherwise takes part in a hit.
        uint32_t slot = (seed >> 8) % id_span;
        uint16_t id = (uint16_t)(id_base + slot);
        if (!live[slot]) {
            live[slot] = world_add_agent(id, (seed >> 4) & 1 ? world_kind_character : world_kind_player);
            test_regs regs;
            regs.set(DETOUR_RBX, id);
            hook_on_agent_created(regs.block());
            created++;
        } else if ((seed >> 20) % 3 == 0) {
            site[4] = world_addr(live[slot]);
            test_regs regs;
            regs.set(DETOUR_RDX, world_addr(site));
            // The hook runs while the game agent still exists, because it reads the agent through
            // the site. Taking the agent out of the world first would leave it nothing valid to
            // read.
            hook_on_agent_removed(regs.block());
            world_remove_agent(live[slot]);
            live[slot] = nullptr;
            removed++;
        } else {
            agent_record* a = agent_find(&g_combat, world_addr(live[slot]));
            // The partner's slot is never the same one: slot 100 gives 701 % 600 = 101, and 6 *
            // slot + 1 is odd, so it cannot be a multiple of 600. The partner slot may be empty,
            // though, so b need not be a live record.
            agent_record* b = agent_find(&g_combat, world_addr(live[(slot * 7 + 1) % id_span]));
            if ((seed >> 24) % 5 == 0) agent_combat_state(a, (seed >> 28) & 1);
            event_post_direct_damage(&g_combat, a, b, 5000 + slot, 100, 0, 0);
            hits++;
        }
    }
    // Removes the survivors in the same order of steps, hook first and world second. Any agent
    // left over would break both the count and the heap comparison.
    for (uint32_t slot = 0; slot < id_span; slot++) {
        if (!live[slot]) continue;
        site[4] = world_addr(live[slot]);
        test_regs regs;
        regs.set(DETOUR_RDX, world_addr(site));
        hook_on_agent_removed(regs.block());
        world_remove_agent(live[slot]);
        removed++;
    }
    printf("churn: %u agents created, %u removed, %u hits\n", created, removed, hits);
    EXPECT_EQ(created, removed);
    // The event thread ends with the game's exit as it does in the module.
    g_main.thread_event = INVALID_HANDLE_VALUE;
    // The wait has to finish before the tear-down compares the heap, as events and deferred frees
    // may still be in work until the thread ends.
    EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
    CloseHandle(thread);
    // Puts back the fixture's own thread handle, which the tear-down's drain runs with. The
    // qualified name is needed because self_ alone is the player's record in this class.
    g_main.thread_event = DetourTest::self_;
}

}  // namespace
