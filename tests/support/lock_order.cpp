/*
 * Keeps a per-thread stack of held locks and compares a newly taken lock with the entries already
 * on it. lock_order_start clears the findings and installs observe as the hook. observe turns a
 * lock kind into a rank, pops on leave, and on enter checks the rank against a fixed table before
 * pushing. Ranks the table leaves unordered are judged by the pairs gathered from the threads
 * together. Findings and pairs are shared under g_lock, while the stacks need no lock.
 */
#include "lock_order.h"

#include <windows.h>
#include <stdint.h>
#include <stdio.h>

#include <set>
#include <utility>

#include "base/heap.h"

namespace {

// The values index rank_names and both sides of the table in before, so the three must keep the
// same order.
enum rank : uint32_t { r_registry, r_slots, r_fight, r_detail_ids, r_agent, r_count };
const char* const rank_names[r_count] = {"panel registry", "tracked-agent table", "fight state", "Detail id pool",
                                         "agent"};

// before[a][b]: a must be taken before b when both are held.
bool before(uint32_t a, uint32_t b)
{
    // Indirect orders are spelled out, as registry before agent is, because nothing here derives
    // them. Two ranks false in both directions, such as registry and fight, have no declared
    // order.
    static const bool table[r_count][r_count] = {
        //            reg    slots  fight  detail agent
        /* reg    */ {false, true, false, false, true},
        /* slots  */ {false, false, false, false, true},
        /* fight  */ {false, false, false, false, true},
        /* detail */ {false, false, false, false, true},
        /* agent  */ {false, false, false, false, false},
    };
    return table[a][b];
}

struct held {
    uint32_t rank;
    const void* lock;
};

// Trivially destructible on purpose: a thread_local with a destructor makes the runtime
// register a thread key that it deletes at process exit, and that deletion can wait forever
// on the key lock under Wine (a test binary then never exits).
const uint32_t max_held = 32;
struct thread_state {
    uint32_t generation;
    uint32_t depth;
    held stack[max_held];
};

thread_local thread_state t_state;
volatile LONG g_generation = 0;
const void* g_detail_ids = nullptr;
CRITICAL_SECTION g_lock;
INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;
std::set<std::string> g_violations;
std::set<std::pair<uint32_t, uint32_t>> g_pairs;

BOOL CALLBACK init_lock(PINIT_ONCE, PVOID, PVOID*)
{
    InitializeCriticalSection(&g_lock);
    return TRUE;
}

void note(const std::string& text)
{
    EnterCriticalSection(&g_lock);
    // The set drops repeated texts, so the cap of 64 counts distinct ones.
    if (g_violations.size() < 64) g_violations.insert(text);
    LeaveCriticalSection(&g_lock);
}

void observe(uint32_t kind, const void* lock, uint32_t entering)
{
    uint32_t r;
    switch (kind) {
    case lock_kind_registry: r = r_registry; break;
    case lock_kind_slots: r = r_slots; break;
    case lock_kind_fight: r = r_fight; break;
    case lock_kind_agent: r = r_agent; break;
    case lock_kind_pool:
        if (!lock || lock != g_detail_ids) return;
        r = r_detail_ids;
        break;
    default: return;
    }
    thread_state& t = t_state;
    // A start cannot reach other threads' stacks, so a thread empties its own at its first event
    // under a new generation.
    if (t.generation != (uint32_t)g_generation) {
        t.generation = (uint32_t)g_generation;
        t.depth = 0;
    }
    if (!entering) {
        // Searching from the innermost entry lets locks be released in any order and undoes one
        // level of a re-entered lock. A lock that was never recorded is ignored.
        for (uint32_t i = t.depth; i-- > 0;)
            if (t.stack[i].lock == lock) {
                for (uint32_t k = i + 1; k < t.depth; k++) t.stack[k - 1] = t.stack[k];
                t.depth--;
                break;
            }
        return;
    }
    bool again = false;
    for (uint32_t i = 0; i < t.depth; i++)
        if (t.stack[i].lock == lock) again = true;
    // Re-entry skips the checks but is still pushed below, so that its leave has an entry to
    // remove.
    if (!again) {
        for (uint32_t i = 0; i < t.depth; i++) {
            const held& h = t.stack[i];
            char text[160];
            if (h.rank == r_agent && r == r_agent) {
                snprintf(text, sizeof text, "two agents' locks held at once");
                // With the table held (1) and the registry entering (0), before(0, 1) is true and
                // this is a violation.
                note(text);
            } else if (before(r, h.rank)) {
                snprintf(text, sizeof text, "%s taken while holding %s", rank_names[r], rank_names[h.rank]);
                note(text);
            } else if (!before(h.rank, r) && h.rank != r) {
                EnterCriticalSection(&g_lock);
                g_pairs.insert({h.rank, r});
                bool crossed = g_pairs.count({r, h.rank}) != 0;
                LeaveCriticalSection(&g_lock);
                if (crossed) {
                    // The lower rank is named first, so either order of discovery gives one text.
                    snprintf(text, sizeof text, "%s and %s taken in both orders", rank_names[h.rank < r ? h.rank : r],
                             rank_names[h.rank < r ? r : h.rank]);
                    note(text);
                }
            } else {
                EnterCriticalSection(&g_lock);
                g_pairs.insert({h.rank, r});
                LeaveCriticalSection(&g_lock);
            }
        }
    }
    if (t.depth == max_held) {
        note("more locks held at once than the check can follow");
        return;
    }
    t.stack[t.depth++] = {r, lock};
}

}  // namespace

void lock_order_start(const void* detail_ids)
{
    InitOnceExecuteOnce(&g_once, init_lock, nullptr, nullptr);
    EnterCriticalSection(&g_lock);
    g_violations.clear();
    g_pairs.clear();
    g_detail_ids = detail_ids;
    InterlockedIncrement(&g_generation);
    LeaveCriticalSection(&g_lock);
    // Installed last, once g_lock exists and the old findings are gone.
    lock_order_observer = observe;
}

void lock_order_stop() { lock_order_observer = nullptr; }

std::vector<std::string> lock_order_violations()
{
    InitOnceExecuteOnce(&g_once, init_lock, nullptr, nullptr);
    EnterCriticalSection(&g_lock);
    std::vector<std::string> out(g_violations.begin(), g_violations.end());
    LeaveCriticalSection(&g_lock);
    return out;
}

unsigned lock_order_pairs_seen()
{
    InitOnceExecuteOnce(&g_once, init_lock, nullptr, nullptr);
    EnterCriticalSection(&g_lock);
    unsigned n = (unsigned)g_pairs.size();
    LeaveCriticalSection(&g_lock);
    return n;
}
