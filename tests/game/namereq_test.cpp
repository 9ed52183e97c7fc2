#include <string.h>

#include "combat/skills.h"
#include "game/namereq.h"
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
