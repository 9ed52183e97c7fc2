#include <string.h>
#include <vector>

#include "combat/skills.h"
#include "game/game_addr.h"
#include "game/gcall.h"
#include "game/namereq.h"
#include "tests/fixtures/logs/capture.h"
#include "tests/combat/combat_fixture.h"

namespace {

class NameQueueTest : public CombatTest {
protected:
    name_queue* q_ = game_namereq_get();

    void SetUp() override
    {
        CombatTest::SetUp();
        if (!q_->ready) game_namereq_init(q_);
        g_combat_links.namereq_push = game_namereq_push;
    }

    void TearDown() override
    {
        game_namereq_retire(q_);
        world_text_pump();   // answers still due are dropped and freed
        CombatTest::TearDown();
    }

    name_record* named(uint32_t id, uint32_t text_id)
    {
        return name_record_get(&g_combat, id, text_id, NAME_KIND_RECORD, g_combat.name_pools[NAME_POOL_SPECIES]);
    }

    uint32_t queued() const
    {
        uint32_t n = 0;
        for (name_request* r = q_->head; r; r = r->next) n++;
        return n;
    }
};

TEST_F(NameQueueTest, InitLinksTheQueueIntoTheNameRecords)
{
    g_combat_links.namereq_push = nullptr;
    name_queue fresh = {};
    game_namereq_init(&fresh);
    EXPECT_EQ(g_combat_links.namereq_push, game_namereq_push);
    EXPECT_EQ(fresh.head, nullptr);
    EXPECT_EQ(fresh.ready, 1u);
    DeleteCriticalSection(&fresh.lock);
}

TEST_F(NameQueueTest, AZeroTextIdQueuesNothingAndMarksTheTarget)
{
    name_record n = {};
    n.id = 5;
    EXPECT_EQ(game_namereq_push(q_, 5, NAME_KIND_RECORD, 0, &n), 1u);
    EXPECT_EQ(n.state, NAME_REQUESTED);
    skill_record s = {};
    EXPECT_EQ(game_namereq_push(q_, 0, NAME_KIND_SKILL, 9, &s), 1u);
    EXPECT_EQ(s.name_state, NAME_REQUESTED);
    EXPECT_EQ(game_namereq_push(q_, 5, NAME_KIND_RECORD, 9, nullptr), 1u);   // no target
    EXPECT_EQ(queued(), 0u);
}

TEST_F(NameQueueTest, PumpStartsDecodesNewestFirstAndAnswersFillTheTargets)
{
    world_text_add(101, L"Raven");
    world_text_add(102, L"Wolf");
    world_text_add(103, L"Bear");
    name_record* a = named(1, 101);
    name_record* b = named(2, 102);
    name_record* c = named(3, 103);
    ASSERT_EQ(queued(), 3u);
    EXPECT_EQ(q_->head->target, c);
    EXPECT_EQ(q_->head->next->next->target, a);
    EXPECT_EQ(game_namereq_pump(q_), 3u);
    EXPECT_EQ(q_->head, nullptr);
    EXPECT_EQ(g_world.fn[WORLD_FN_TEXT_DECODE].calls.load(), 3u);
    EXPECT_EQ(world_text_pump(), 3u);
    EXPECT_STREQ(a->text, "Raven");
    EXPECT_STREQ(b->text, "Wolf");
    EXPECT_STREQ(c->text, "Bear");
    EXPECT_EQ(c->state, NAME_RESOLVED);
}

TEST_F(NameQueueTest, ARequestWithoutTextIsDroppedAndLeftToTheRetryRule)
{
    name_record* n = named(7, 107);
    ASSERT_EQ(n->state, NAME_REQUESTED);
    EXPECT_EQ(game_namereq_pump(q_), 1u);
    EXPECT_EQ(g_world.fn[WORLD_FN_TEXT_DECODE].calls.load(), 0u);
    EXPECT_EQ(q_->head, nullptr);
    // Idle again with its retry time set: the owner asks once the retry is due.
    EXPECT_EQ(n->state, NAME_IDLE);
    EXPECT_NE(n->retry_ms, 0u);
    EXPECT_EQ(n->tries, 1);
}

// What the game's decode function returns says nothing about whether it took the request:
// once called, it answers through the callback, which frees the request exactly once.
struct later_answer {
    gcall_text_callback cb;
    void* user;
};
std::vector<later_answer> s_later;
uint64_t s_decode_result;

uint64_t decode_answering_later(uint64_t, gcall_text_callback cb, void* user)
{
    s_later.push_back({cb, user});
    return s_decode_result;
}

TEST_F(NameQueueTest, EveryRequestTheGameTookIsFreedOnceByItsAnswer)
{
    world_text_add(120, L"Hydra");
    scoped_value<uint64_t> decode{&g_game_addr.text_decode, (uint64_t)(uintptr_t)decode_answering_later};
    for (uint64_t result : {0ull, 1ull, 0x1234ull}) {
        s_decode_result = result;
        s_later.clear();
        name_record* n = named(20 + (uint32_t)result, 120);
        ASSERT_EQ(queued(), 1u);
        uint64_t blocks = heap_stats.blocks;
        EXPECT_EQ(game_namereq_pump(q_), 1u);
        EXPECT_EQ(heap_stats.blocks, blocks) << "decode returned " << result << ": freed before its answer";
        EXPECT_EQ(n->state, NAME_REQUESTED);
        ASSERT_EQ(s_later.size(), 1u);
        s_later[0].cb(s_later[0].user, L"Hydra");
        EXPECT_EQ(heap_stats.blocks, blocks - 1) << "decode returned " << result;
        EXPECT_STREQ(n->text, "Hydra");
        EXPECT_EQ(n->state, NAME_RESOLVED);
    }
    s_later.clear();

    // The wrapper's own refusals leave the request with the pump, which frees it: a missing
    // function, and a handle whose text is not ready.
    for (int refusal = 0; refusal < 2; ++refusal) {
        world_text* t = world_text_add(130 + refusal, L"Kraken");
        scoped_value<uint64_t> missing{&g_game_addr.text_decode,
                                       refusal == 0 ? 0 : (uint64_t)(uintptr_t)decode_answering_later};
        if (refusal == 1) t->ready = 0;
        name_record* n = named(40 + refusal, 130 + refusal);
        uint64_t blocks = heap_stats.blocks;
        EXPECT_EQ(game_namereq_pump(q_), 1u);
        EXPECT_EQ(heap_stats.blocks, blocks - 1) << refusal;
        EXPECT_TRUE(s_later.empty());
        EXPECT_EQ(n->state, NAME_IDLE);
    }
}

TEST_F(NameQueueTest, AnswersForRetiredOrReusedTargetsAreDropped)
{
    world_text_add(110, L"Golem");
    world_text_add(111, L"Shark");
    name_record* kept = named(10, 110);
    name_record* reused = named(11, 111);
    game_namereq_pump(q_);
    // The slot now stands for another id: the late answer must not name it.
    reused->id = 12;
    snprintf(reused->text, sizeof reused->text, "12");
    world_text_pump();
    EXPECT_STREQ(kept->text, "Golem");
    EXPECT_STREQ(reused->text, "12");

    // Retired while decoding: the answer is dropped and nothing is touched.
    skill_record* s = (skill_record*)heap_alloc(sizeof(skill_record));
    s->id = 40;
    EXPECT_EQ(game_namereq_push(q_, 40, NAME_KIND_SKILL, 110, s), 1u);
    game_namereq_push(q_, 41, NAME_KIND_SKILL, 111, s);   // still queued when retired
    name_request* started = q_->head->next;                // the older one
    started->next = nullptr;
    name_request* waiting = q_->head;
    waiting->next = nullptr;
    q_->head = started;
    EXPECT_EQ(game_namereq_pump(q_), 1u);
    q_->head = waiting;
    game_namereq_retire(q_);
    EXPECT_EQ(q_->head, nullptr);
    heap_free(s);   // the owner frees its targets after retiring
    EXPECT_EQ(world_text_pump(), 1u);
}

}  // namespace
