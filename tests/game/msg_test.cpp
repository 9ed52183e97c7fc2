/*
 * Drives the game-message dispatcher with hand-built messages and checks the combat events, agent
 * state, counters and log entries that result. The fixture registers the handlers and creates two
 * agents plus a second record S. Its dispatch helper then builds a message, lets the test fill in
 * payload and S, and enters gmsg_dispatch through a register block as the detour would. Posted
 * events collect until take() or posts() drains them, so a test has to drain after setup steps
 * whose events it does not want to compare. S and the agents keep their contents between
 * dispatches within a test.
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>
#include <string>
#include <tuple>

#include "base/msglog.h"
#include "base/sys.h"
#include "combat/stats.h"
#include "tests/fixtures/logs/capture.h"
#include "tests/game/detour_fixture.h"

namespace {

using post_key = std::tuple<uint8_t, uint32_t, uint8_t, uint8_t>;   // statechange, skill, result, activation

// Agent id 20 (npc_) is the one the payload names at +2; id 21 (other_) is the second party that
// tests write into S.
class MsgTest : public DetourTest {
protected:
    agent_record* npc_ = nullptr;
    agent_record* other_ = nullptr;
    world_agent* npc_agent_ = nullptr;
    world_message* msg_ = nullptr;
    uint8_t* sub_ = nullptr;   // the second record S

    void SetUp() override
    {
        DetourTest::SetUp();
        npc_ = add(20, world_kind_character, &npc_agent_);
        other_ = add(21, world_kind_character);
        gmsg_handlers_install(&g_combat);
        sub_ = (uint8_t*)world_alloc(128);
        // Drops whatever was posted while the agents were added, so the first posts() of a test
        // sees just that test's events.
        take();
    }

    void TearDown() override
    {
        // The table has one pointer per 16-bit message id. It is part of g_combat, so the handlers
        // set by SetUp are cleared here before the base fixture tears down.
        memset(g_combat.gmsg_handler_table, 0, 65536 * sizeof(void*));
        DetourTest::TearDown();
    }

    // Dispatches message id with a payload of size bytes about npc_ (agent id 20);
    // fill writes the payload and S before the dispatch.
    template <typename F>
    void dispatch(uint32_t id, uint32_t size, F fill)
    {
        msg_ = world_message_new(id, size);
        // The size checks keep the default fields inside the payload: the agent id fills bytes 2
        // to 3 and needs 4 bytes, the address of S fills bytes 14 to 21 and needs 22. Shorter
        // messages such as 71 (14 bytes) or 76 (9 bytes) therefore carry no S.
        if (size >= 4) put<uint16_t>(msg_->payload, 2, 20);
        if (size >= 22) put<uint64_t>(msg_->payload, 14, world_addr(sub_));
        // Runs after the defaults, so a test can overwrite them. S is not cleared here; a test
        // that reuses it must clear stale bytes itself.
        fill(msg_->payload, sub_);
        test_regs regs;
        // The dispatcher finds the message through two registers: the context in RBX and the
        // frame, whose slot 0 holds the payload address, in RBP.
        regs.set(DETOUR_RBX, world_addr(msg_->context)).set(DETOUR_RBP, msg_->rbp());
        gmsg_dispatch(regs.block());
    }

    // Drains the captured events and reduces each to four fields, in posting order, so a whole
    // sequence can be compared with ==. A second call without a new dispatch returns an empty
    // vector.
    std::vector<post_key> posts()
    {
        std::vector<post_key> out;
        for (const seen_post& s : take())
            out.emplace_back(s.q.ev.statechange, s.q.ev.skill, s.q.ev.result, s.q.ev.activation);
        return out;
    }

    // An open activation of a skill (kind 2 keeps it open without a cast time).
    void open_activation(uint32_t skill)
    {
        // The start event is drained below, leaving the open activation as the sole effect a test
        // sees.
        event_post_activation_start(&g_combat, npc_, skill, 2, nullptr);
        take();
    }
};

TEST_F(MsgTest, DispatchRecordsTheMessageAndCallsOnlyRegisteredHandlers)
{
    uint8_t counter = g_combat.message_counter;
    dispatch(34, 8, [](uint8_t*, uint8_t*) {});
    EXPECT_EQ(current_game_message.context, world_addr(msg_->context));
    EXPECT_EQ(current_game_message.payload, world_addr(msg_->payload));
    // The counter is one byte wide. Without the cast, 255 + 1 would be compared as int 256 against
    // a counter that wrapped to 0.
    EXPECT_EQ(g_combat.message_counter, (uint8_t)(counter + 1));
    EXPECT_TRUE(posts().empty());

    // An id beyond the table is only recorded as well.
    dispatch(84, 22, [](uint8_t*, uint8_t* s) { s[0] = 45; });
    // The id becomes 65620 after the message was built. Cut to 16 bits it would be 84 again, and
    // with S+0 still 45 that handler would post, so an empty result shows the id was not
    // truncated.
    msg_->info->id = 65536 + 84;
    test_regs regs;
    regs.set(DETOUR_RBX, world_addr(msg_->context)).set(DETOUR_RBP, msg_->rbp());
    // Drains the event of the valid message 84 above, which would otherwise fail the check after
    // the next dispatch.
    take();
    gmsg_dispatch(regs.block());
    EXPECT_TRUE(posts().empty());

    // The second path records its registers and calls nothing.
    uint16_t id = 84;
    // RSI points to id 84, which has a registered handler, so a call from this path would show up
    // as a post.
    regs.set(DETOUR_RSI, (uint64_t)(uintptr_t)&id).set(DETOUR_RDX, 7).set(DETOUR_RSP, 9);
    gmsg_dispatch_second(regs.block());
    EXPECT_EQ(current_game_message_second.rdx, 7u);
    EXPECT_EQ(current_game_message_second.rsp, 9u);
    EXPECT_TRUE(posts().empty());
}

TEST_F(MsgTest, ASizeMismatchIsReportedOnceAndThePayloadNeverRead)
{
    message_log* log = test_msglog();
    log_capture text_log;
    g_main.events_suppressed = 0;
    g_main.message_mismatch_seen = 0;
    open_activation(100);
    // 16 bytes that end at a page that faults: any read of the payload would show.
    uint8_t* edge = world_edge_bytes(16);
    uint32_t faults = faults_during([&] {
        msg_ = world_message_new(33, 16);
        // Slot 0 of the frame is where the payload address is taken from; replacing it moves the
        // payload to the edge bytes while the message still states 16 bytes.
        msg_->frame[0] = world_addr(edge);
        test_regs regs;
        regs.set(DETOUR_RBX, world_addr(msg_->context)).set(DETOUR_RBP, msg_->rbp());
        gmsg_dispatch(regs.block());
    });
    EXPECT_EQ(faults, 0u);
    EXPECT_EQ(g_main.events_suppressed, 1u);
    EXPECT_EQ(g_main.message_mismatch_seen, 1u);
    // The text is in hex: 0x21 is message 33, 0x11 the 17 bytes its handler expects, 0x10 the 16
    // it was given.
    EXPECT_STREQ(newest_entry(log, 9)->text,
                 "<c=#FF6060>error</c>: data mismatch (0x21), expected 0x11 but got 0x10");
    EXPECT_NE(text_log.text().find("error: data mismatch (0x21)"), std::string::npos);
    msglog_entry* first = newest_entry(log, 9);
    dispatch(33, 16, [](uint8_t*, uint8_t*) {});
    // Comparing entry pointers, not text, shows that no new entry was added: a repeated report
    // would have the same wording.
    EXPECT_EQ(newest_entry(log, 9), first);
    EXPECT_TRUE(posts().empty());
    // With the right size this message closes the activation, as the last part of the test shows,
    // so it staying open means the handler stopped at the size check.
    EXPECT_TRUE(npc_->activation_open);

    // A message of the right size is still read.
    dispatch(33, 17, [](uint8_t* p, uint8_t*) {
        p[8] = 114;
        p[9] = 1;
    });
    EXPECT_EQ(posts().size(), 1u);
    EXPECT_FALSE(npc_->activation_open);
    g_main.message_mismatch_seen = 0;
}

// Each checked handler reports its first mismatch once; its flag lives in the main state, so
// a fresh state (a new game, the next test) reports again.
TEST_F(MsgTest, EachHandlerWarnsOncePerState)
{
    message_log* log = test_msglog();
    // Both values go back to what they were when the test ends, even if an ASSERT leaves it early.
    scoped_value<uint32_t> suppressed{&g_main.events_suppressed, 0};
    scoped_value<uint32_t> seen{&g_main.message_mismatch_seen, 0};
    // These are the sizes the handlers accept. The loop sends one byte more, for example 15 bytes
    // for message 71, which complements the too-short payload of the test above.
    struct {
        uint32_t id, size;
    } handlers[] = {{33, 17}, {35, 38}, {57, 62}, {62, 30}, {67, 69}, {71, 14}, {76, 9}, {84, 22}};
    for (int round = 0; round < 2; ++round) {
        for (auto& h : handlers) {
            msglog_entry* before = newest_entry(log, 9);
            dispatch(h.id, h.size + 1, [](uint8_t*, uint8_t*) {});
            msglog_entry* reported = newest_entry(log, 9);
            ASSERT_NE(reported, before) << "message " << h.id << ", round " << round;
            char expected[64];
            snprintf(expected, sizeof expected, "data mismatch (0x%x)", h.id);
            EXPECT_NE(strstr(reported->text, expected), nullptr) << reported->text;
            dispatch(h.id, h.size + 1, [](uint8_t*, uint8_t*) {});
            EXPECT_EQ(newest_entry(log, 9), reported) << "message " << h.id << " reported twice";
        }
        // Clearing the flags is all that happens between the rounds. If a handler remembered its
        // warning elsewhere, the second round would find no new entry and fail.
        memset(g_main.message_warned, 0, sizeof g_main.message_warned);
    }
}

// Each handler, with a payload of exactly its size that ends at a faulting
// page and a sub-kind that makes it read its fields: no read past the end.
TEST_F(MsgTest, HandlersReadNothingPastTheirPayload)
{
    struct row {
        uint32_t id, size;
        uint8_t kind;   // sub-kind at +13, or S+0 for message 84
    } rows[] = {{33, 17, 0}, {35, 38, 13}, {57, 62, 14}, {62, 30, 0}, {67, 69, 13},
                {71, 14, 0}, {76, 9, 0},   {84, 22, 54}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.id);
        uint32_t faults = faults_during([&] {
            uint8_t* edge = world_edge_bytes(r.size);
            // This test bypasses dispatch(), so it has to write the agent id and the address of S
            // itself, at the same offsets.
            put<uint16_t>(edge, 2, 20);
            if (r.size >= 22) put<uint64_t>(edge, 14, world_addr(sub_));
            // Message 84 keeps its sub-kind in S, the others at payload +13. The size check
            // matters for message 76, whose 9 bytes have no +13; for message 71 it is the last of
            // 14 bytes.
            if (r.id == 84) sub_[0] = r.kind;
            else if (r.size > 13) edge[13] = r.kind;
            msg_ = world_message_new(r.id, r.size);
            msg_->frame[0] = world_addr(edge);
            // The handler takes no arguments and is called straight from the table, so the global
            // record that gmsg_dispatch normally fills must point to the edge payload first.
            current_game_message = {world_addr(msg_->context), world_addr(edge)};
            ((gmsg_handler_fn)g_combat.gmsg_handler_table[r.id])();
        });
        EXPECT_EQ(faults, 0u);
        take();
    }
}

TEST_F(MsgTest, Message84SubKinds)
{
    open_activation(100);
    struct row {
        uint8_t kind;
        // An empty list means the sub-kind posts nothing; 44 and 146 sit directly beside the
        // handled 45 and 145.
        std::vector<post_key> expected;
    } rows[] = {
        {45, {{0, 23286, 3, 0}}},
        {56, {{0, 23290, 4, 0}}},
        {61, {{0, 23292, 6, 0}}},
        {66, {{0, 23293, 7, 0}}},
        {53, {{SC_LOCATED, 0, 0, 0}}},
        {55, {{SC_LOCATED, 0, 0, 0}}},
        {145, {{SC_LOCATED, 0, 0, 0}}},
        {44, {}},
        {146, {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE((int)r.kind);
        dispatch(84, 22, [&](uint8_t*, uint8_t* s) {
            // S is shared by all rows, so fields left by the previous sub-kind must go before this
            // one is written.
            memset(s, 0, 128);
            s[0] = r.kind;
            put<uint16_t>(s, 1, 21);
        });
        EXPECT_EQ(posts(), r.expected);
    }
    // Values, own skills and result bits.
    struct valued {
        const char* name;
        void (*fill)(uint8_t* s);
        // Zero marks a row that must post nothing. For sub-kind 45 a skill id at S+5 (777)
        // replaces the 23286 expected above, where that field is zero.
        uint32_t skill;
        // Float fields of 48 and 135 arrive in thousandths: 1.5 becomes 1500 and 0.25 becomes 250.
        // Sub-kind 142 is not scaled and drops the fraction, so 99.9 gives 99, not 100.
        int32_t value;
        // For sub-kind 50 bit 0x10 wins over 0x01: flags 0x11 give result 2, while 0x01 alone
        // gives 1.
        uint8_t result;
    } hits[] = {
        {"45 own skill", [](uint8_t* s) { s[0] = 45; put<uint32_t>(s, 5, 777); }, 777, 0, 3},
        {"48", [](uint8_t* s) { s[0] = 48; put<float>(s, 5, 1.5f); put<uint16_t>(s, 9, 21); }, 23276, 1500, 10},
        {"48 zero", [](uint8_t* s) { s[0] = 48; }, 0, 0, 0},
        {"50 bit 0x10", [](uint8_t* s) { s[0] = 50; put<uint32_t>(s, 11, 640); s[19] = 0x11; }, 23287, 640, 2},
        {"50 bit 0x01", [](uint8_t* s) { s[0] = 50; put<uint32_t>(s, 11, 641); s[19] = 0x01; }, 23287, 641, 1},
        {"135", [](uint8_t* s) { s[0] = 135; put<float>(s, 5, 0.25f); }, 23276, 250, 10},
        {"142", [](uint8_t* s) { s[0] = 142; put<float>(s, 1, 99.9f); put<uint32_t>(s, 9, 31); s[18] = 0x10; }, 31, 99, 2},
    };
    for (const valued& h : hits) {
        SCOPED_TRACE(h.name);
        dispatch(84, 22, [&](uint8_t*, uint8_t* s) {
            memset(s, 0, 128);
            h.fill(s);
        });
        std::vector<seen_post> p = take();
        if (!h.skill) {
            EXPECT_TRUE(p.empty());
            continue;
        }
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p[0].q.ev.skill, h.skill);
        EXPECT_EQ(p[0].q.ev.value, h.value);
        EXPECT_EQ(p[0].q.ev.result, h.result);
        EXPECT_EQ(p[0].q.ev.dst_id, rec_id(npc_));
    }
}

TEST_F(MsgTest, DeathAndDownCounts)
{
    npc_->squad_member = 1;
    // The squad counters are compared as differences from these starting values, so the test does
    // not depend on them being zero.
    uint32_t deaths = g_combat.squad_deaths, downs = g_combat.squad_downs;
    dispatch(84, 22, [](uint8_t*, uint8_t* s) {
        memset(s, 0, 128);
        s[0] = 51;
        put<uint16_t>(s, 8, 21);
    });
    // The order counts: the state change is posted before the hit that carries the result.
    EXPECT_EQ(posts(), (std::vector<post_key>{{SC_DEAD, 0, 0, 0}, {0, 23288, 8, 0}}));
    EXPECT_EQ(npc_->stats.current[STAT_TIMES_DIED], 1.0f);
    EXPECT_EQ(npc_->stats.total[STAT_TIMES_DIED], 1.0f);
    EXPECT_EQ(g_combat.squad_deaths, deaths + 1);

    auto down = [](uint8_t*, uint8_t* s) {
        memset(s, 0, 128);
        s[0] = 52;
        put<uint16_t>(s, 8, 21);
    };
    dispatch(84, 22, down);
    EXPECT_EQ(posts(), (std::vector<post_key>{{SC_DOWN, 0, 0, 0}, {0, 23289, 9, 0}}));
    EXPECT_EQ(npc_->stats.squad[STAT_TIMES_DOWNED], 1.0f);
    EXPECT_EQ(g_combat.squad_downs, downs + 1);
    EXPECT_NE(npc_->downed_ms, 0u);

    // The profession that ignores a down with that skill keeps the counts.
    npc_->profession = 6;
    // Profession 6 together with skill 5620 makes the handler skip the down counts. Both events
    // are still posted, so the downs stay at one above the start.
    agent_skillset_set(npc_, 5620, 1);
    // Zeroed so that a non-zero time afterwards can only come from this dispatch.
    npc_->full_health_ms = 0;
    dispatch(84, 22, down);
    EXPECT_EQ(posts(), (std::vector<post_key>{{SC_DOWN, 0, 0, 0}, {0, 23289, 9, 0}}));
    EXPECT_EQ(npc_->stats.squad[STAT_TIMES_DOWNED], 1.0f);
    EXPECT_EQ(g_combat.squad_downs, downs + 1);
    EXPECT_NE(npc_->full_health_ms, 0u);
}

TEST_F(MsgTest, Message84SelfLocationSnapshotsOncePer300Ms)
{
    npc_->species = 17172;
    auto self_located = [](uint8_t*, uint8_t* s) {
        memset(s, 0, 128);
        s[0] = 54;
        put<uint16_t>(s, 1, 20);   // located by itself
    };
    dispatch(84, 22, self_located);
    EXPECT_EQ(npc_->activation_pseudo_skill, 23278u);
    uint64_t first = npc_->species_hit_ms;
    EXPECT_NE(first, 0u);
    // More than one event may follow the first snapshot, so just the leading one is checked.
    std::vector<seen_post> p = take();
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p[0].q.ev.statechange, SC_LOCATED);
    // Cleared so that a second snapshot would be visible. The next dispatch follows at once,
    // within the 300 ms, and must still post the location while leaving this field and the hit
    // time alone.
    npc_->activation_pseudo_skill = 0;
    dispatch(84, 22, self_located);
    EXPECT_EQ(npc_->activation_pseudo_skill, 0u);
    EXPECT_EQ(npc_->species_hit_ms, first);
    EXPECT_EQ(posts(), (std::vector<post_key>{{SC_LOCATED, 0, 0, 0}}));
}

TEST_F(MsgTest, Message71PseudoActivation)
{
    auto with = [](float f, uint8_t flag) {
        // Captures by copy, because the returned lambda is used after with() has returned and its
        // parameters are gone.
        return [=](uint8_t* p, uint8_t*) {
            p[9] = flag;
            put<float>(p, 10, f);
        };
    };
    dispatch(71, 14, with(367.0f, 1));   // the flag byte set: nothing
    EXPECT_TRUE(posts().empty());
    // With the flag clear, 367 opens the pseudo activation and 12 closes it with a reset. The
    // order of the dispatches matters, as 12 posts nothing when none is open.
    dispatch(71, 14, with(367.0f, 0));
    std::vector<post_key> started = posts();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(std::get<1>(started[0]), 23275u);
    EXPECT_EQ(std::get<3>(started[0]), (uint8_t)ACT_START);
    EXPECT_EQ(npc_->activation_pseudo_open, 1);
    dispatch(71, 14, with(12.0f, 0));
    EXPECT_EQ(posts(), (std::vector<post_key>{{0, 23275, 5, (uint8_t)ACT_RESET}}));
    EXPECT_EQ(npc_->activation_pseudo_open, 0);
    dispatch(71, 14, with(12.0f, 0));   // nothing open any more
    EXPECT_TRUE(posts().empty());
}

TEST_F(MsgTest, SubRecordMessages)
{
    // 57 sub-kind 14 with a zero value posts nothing; with a value, a hit.
    dispatch(57, 62, [](uint8_t* p, uint8_t* s) {
        // S+12, the value, is not written here. This case must run before the next one, since the
        // 1000 stored there would stay in S.
        p[13] = 14;
        put<uint16_t>(s, 2, 21);
    });
    EXPECT_TRUE(posts().empty());
    dispatch(57, 62, [](uint8_t* p, uint8_t* s) {
        p[13] = 14;
        put<uint16_t>(s, 2, 21);
        put<int16_t>(s, 12, 1000);
    });
    std::vector<seen_post> hit = take();
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].q.ev.skill, 23297u);
    EXPECT_EQ(hit[0].q.ev.src_id, rec_id(other_));
    EXPECT_EQ(hit[0].q.ev.dst_id, rec_id(npc_));
    EXPECT_EQ(hit[0].q.ev.result, RESULT_CROWD_CONTROL);

    // 35 sub-kind 13 starts the skill of S+2 with the payload's three words.
    dispatch(35, 38, [](uint8_t* p, uint8_t* s) {
        p[13] = 13;
        put<uint32_t>(s, 2, 5000);
        // The first two words become the 64-bit dst_id, low word first: 1 and 2 give 0x200000001.
        // The third word lands in overstack.
        put<uint32_t>(p, 22, 1);
        put<uint32_t>(p, 26, 2);
        put<uint32_t>(p, 30, 3);
    });
    // (kind 1 without a cast time closes again at once: the start comes first)
    std::vector<seen_post> start = take();
    ASSERT_GE(start.size(), 1u);
    EXPECT_EQ(start[0].q.ev.activation, (uint8_t)ACT_START);
    EXPECT_EQ(start[0].q.ev.skill, 5000u);
    EXPECT_EQ(start[0].q.ev.dst_id, 1u | (2ull << 32));
    EXPECT_EQ(start[0].q.ev.overstack, 3u);

    // 67 sub-kind 13 restarts and awaits a reset, which message 76 ends.
    dispatch(67, 69, [](uint8_t* p, uint8_t* s) {
        p[13] = 13;
        put<uint32_t>(s, 2, 5001);
    });
    EXPECT_EQ(npc_->activation_reset_pending, 1);
    take();
    // The restarted cast is still running (a skill without a cast time would have
    // closed at once) and no crowd-control window is open.
    npc_->activation_open = 1;
    // A non-zero window could lead message 76 to post a stunbreak, as the next test shows, instead
    // of the reset wanted here.
    npc_->cc_window_end_ms = 0;
    dispatch(76, 9, [](uint8_t*, uint8_t*) {});
    std::vector<post_key> reset = posts();
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(std::get<2>(reset[0]), 15);

    // 62 counts only while in combat.
    dispatch(62, 30, [](uint8_t*, uint8_t*) {});
    EXPECT_EQ(npc_->stats.message62_count, 0u);
    npc_->in_combat = 1;
    dispatch(62, 30, [](uint8_t*, uint8_t*) {});
    EXPECT_EQ(npc_->stats.message62_count, 1u);
    npc_->in_combat = 0;
}

TEST_F(MsgTest, StunbreakInsideTheCrowdControlWindow)
{
    uint64_t now = clock_now_ms();
    npc_->cc_window_start_ms = now - 100;
    // The posted value is the time left in the window, 5000 ms minus what passes before the
    // handler runs. The check for more than 4000 leaves a second of slack.
    npc_->cc_window_end_ms = now + 5000;
    npc_->downed_ms = 0;
    dispatch(76, 9, [](uint8_t*, uint8_t*) {});
    std::vector<seen_post> p = take();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].q.ev.statechange, SC_STUNBREAK);
    EXPECT_GT(p[0].q.ev.value, 4000);
    // Posting closes the window by zeroing its end, which is why the second message 76 stays
    // silent.
    EXPECT_EQ(npc_->cc_window_end_ms, 0u);
    dispatch(76, 9, [](uint8_t*, uint8_t*) {});
    EXPECT_TRUE(posts().empty());
}

// The window and the down guard compare 32-bit clock times: they hold across the wrap.
TEST_F(MsgTest, StunbreakWindowAcrossTheClockWrap)
{
    // Static, so that the lambda can read it without a capture; a capturing lambda would not
    // convert to the plain function pointer the clock source needs.
    static uint32_t fake;
    scoped_value<uint32_t (*)()> clock{&clock_now_source, +[] { return fake; }};
    struct {
        // In the first case now is 0x110 (272 ms) after start and 0xFF0 (4080 ms) before end,
        // although start is the larger number. A downed time of 0 means not downed: taken as a
        // time it would be 16 ms ago and block the post, as the 144 ms of the second case does.
        uint32_t now, start, end, downed;
        bool posted;
    } cases[] = {
        {0x00000010, 0xFFFFFF00, 0x00001000, 0, true},
        {0x00000010, 0xFFFFFF00, 0x00001000, 0xFFFFFF80, false},   // downed 144 ms ago
        {0x00000010, 0xFFFFFF00, 0x00001000, 0xFFFFF000, true},    // downed 4112 ms ago
        {0x00002000, 0xFFFFFF00, 0x00001000, 0, false},            // the window has closed
        {0xFFFFFFF0, 0xFFFFFF00, 0x00001000, 0, true},             // before the wrap, window beyond it
        {0x80000010, 0x80000000, 0x80001000, 0, true},
    };
    for (auto& c : cases) {
        fake = c.now;
        npc_->cc_window_start_ms = c.start;
        // Set anew for each case, because a posted stunbreak clears the end of the window.
        npc_->cc_window_end_ms = c.end;
        npc_->downed_ms = c.downed;
        dispatch(76, 9, [](uint8_t*, uint8_t*) {});
        std::vector<seen_post> p = take();
        ASSERT_EQ(p.size(), c.posted ? 1u : 0u) << std::hex << c.now << " " << c.start << " " << c.downed;
        if (c.posted) {
            // The unsigned subtraction wraps as well: 0x1000 - 0xFFFFFFF0 is 0x1010, so 4112 ms
            // are left in the fifth case.
            EXPECT_EQ(p[0].q.ev.value, (int32_t)(c.end - c.now));
        }
    }
}

}  // namespace
