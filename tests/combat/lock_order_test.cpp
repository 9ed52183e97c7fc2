// The lock-order checker that every combat and window test runs under sees the module's
// own locks and reports each way of breaking the declared order.
#include <gtest/gtest.h>

#include <windows.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/heap.h"
#include "base/pool.h"
#include "combat/agent.h"
#include "combat/context.h"
#include "support/lock_order.h"
#include "ui/panel.h"

namespace {

// Bare records with only their locks made: the checker sees the module's lock calls.
struct lock_world {
    combat_context* c = nullptr;
    agent_record* a = nullptr;
    agent_record* b = nullptr;
    slot_pool* detail_ids = nullptr;
    panel_registry registry = {};

    lock_world()
    {
        // calloc runs no constructors, so every field starts as zero bytes and each lock must go
        // through lock_init before a test may take it.
        c = (combat_context*)calloc(1, sizeof(combat_context));
        a = (agent_record*)calloc(1, sizeof(agent_record));
        b = (agent_record*)calloc(1, sizeof(agent_record));
        for (CRITICAL_SECTION* l : {&c->fight_lock, &c->slots_lock, &a->lock, &b->lock, &registry.lock}) lock_init(l);
        detail_ids = combat_pool_new(8, sizeof(uint32_t));
    }
    ~lock_world()
    {
        // The same five locks as in the constructor, deleted before the records that contain them
        // are freed. A lock added to one list belongs in the other too.
        for (CRITICAL_SECTION* l : {&c->fight_lock, &c->slots_lock, &a->lock, &b->lock, &registry.lock})
            lock_delete(l);
        pool_destroy_free(detail_ids);
        free(a);
        free(b);
        free(c);
    }
};

// Puts "; " after every entry, so {"x", "y"} gives "x; y; " and an empty list gives an empty
// string. Used only for failure messages.
std::string joined(const std::vector<std::string>& v)
{
    std::string out;
    for (const std::string& s : v) out += s + "; ";
    return out;
}

TEST(LockOrder, DeclaredOrderAndReentryPass)
{
    lock_world w;
    lock_order_start(w.detail_ids);
    combat_lock(w.c);
    combat_lock(w.c);   // the fight state is re-entrant
    agent_lock(w.a);
    agent_lock(w.a);
    agent_unlock(w.a);
    agent_unlock(w.a);
    combat_unlock(w.c);
    combat_unlock(w.c);
    // The fight state is released by now, so this checks a separate chain: registry, then slots,
    // then agent.
    panel_registry_lock(&w.registry);
    combat_slots_lock(w.c);
    agent_lock(w.b);
    agent_unlock(w.b);
    combat_slots_unlock(w.c);
    panel_registry_unlock(&w.registry);
    // Pool before agent is accepted; the reverse nesting is one of the breaches in the next test.
    pool_lock(w.detail_ids);
    agent_lock(w.a);
    agent_unlock(w.a);
    pool_unlock(w.detail_ids);
    lock_order_stop();
    EXPECT_TRUE(lock_order_violations().empty()) << joined(lock_order_violations());
    // An empty violation list would also result if no lock call were recorded, so this guards
    // against a checker that sees nothing. The direct nestings above are fight-agent,
    // registry-slots, slots-agent and pool-agent, which makes four.
    EXPECT_GE(lock_order_pairs_seen(), 4u);
}

// Each case breaks the order once; the checker names it.
TEST(LockOrder, EachBreakIsReported)
{
    struct breach {
        const char* expected;
        // A plain function pointer, so the lambdas cannot capture and receive their world as a
        // parameter.
        void (*run)(lock_world&);
    } cases[] = {
        {"fight state taken while holding agent",
         [](lock_world& w) {
             agent_lock(w.a);
             combat_lock(w.c);
             combat_unlock(w.c);
             agent_unlock(w.a);
         }},
        {"two agents' locks held at once",
         [](lock_world& w) {
             agent_lock(w.a);
             // A different record from the one held. Taking the same agent's lock twice passes in
             // the test above.
             agent_lock(w.b);
             agent_unlock(w.b);
             agent_unlock(w.a);
         }},
        {"Detail id pool taken while holding agent",
         [](lock_world& w) {
             agent_lock(w.a);
             pool_lock(w.detail_ids);
             pool_unlock(w.detail_ids);
             agent_unlock(w.a);
         }},
        {"panel registry taken while holding tracked-agent table",
         [](lock_world& w) {
             combat_slots_lock(w.c);
             panel_registry_lock(&w.registry);
             panel_registry_unlock(&w.registry);
             combat_slots_unlock(w.c);
         }},
        {"tracked-agent table and fight state taken in both orders",
         [](lock_world& w) {
             // This half runs to the end and releases both locks before the thread starts, so the
             // opposite orders cannot deadlock.
             combat_slots_lock(w.c);
             combat_lock(w.c);
             combat_unlock(w.c);
             combat_slots_unlock(w.c);
             // The other order on another thread.
             HANDLE t = CreateThread(
                 nullptr, 0,
                 [](void* p) -> DWORD {
                     auto* w = (lock_world*)p;
                     combat_lock(w->c);
                     combat_slots_lock(w->c);
                     combat_slots_unlock(w->c);
                     combat_unlock(w->c);
                     return 0;
                 },
                 &w, 0, nullptr);
             // The thread uses the caller's world through a raw pointer, so it must finish before
             // checking stops and that world is destroyed.
             WaitForSingleObject(t, INFINITE);
             CloseHandle(t);
         }},
    };
    for (const breach& b : cases) {
        lock_world w;
        lock_order_start(w.detail_ids);
        b.run(w);
        lock_order_stop();
        std::vector<std::string> v = lock_order_violations();
        // Exactly one report is required, so one left from an earlier case would fail here. ASSERT
        // also leaves the test before v[0] could read an empty vector.
        ASSERT_EQ(v.size(), 1u) << b.expected << ": " << joined(v);
        EXPECT_EQ(v[0], b.expected);
    }
}

}  // namespace
