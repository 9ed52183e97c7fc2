// Figures for the event road on a 50-player fight: the processor alone, the
// whole road (post, hand-off, process) beside one APC per event, and what a
// post costs the game thread. Prints rates; asserts nothing.
#include "bench.h"
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "base/guard.h"
#include "base/heap.h"
#include "base/msglog.h"
#include "base/pool.h"
#include "base/sys.h"
#include "combat/agent.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/intake.h"
#include "combat/process.h"
#include "combat/skills.h"
#include "game/gcall.h"
#include "host/main_state.h"
#include "tests/world/world.h"

namespace {

// Ids and skill numbers used below follow from these sizes: post_one picks skills up to 1599, so
// skill_count must stay above that, and the squad's ids run from 100 to 100 + squad_size - 1.
constexpr uint32_t squad_size = 50;
constexpr uint32_t foe_count = 50;
constexpr uint32_t skill_count = 2000;
constexpr uint32_t road_events = 200000;
constexpr uint32_t burst_size = 20;
constexpr uint32_t burst_count = 2000;

// Holds plain pointers to records that are not freed before the process ends. The boss is kept
// apart from the three lists, so code that walks the lists has to handle it separately, as
// stored_copies does.
struct fight {
    std::vector<agent_record*> squad, foes, pets;
    agent_record* boss = nullptr;
};

// Creates both halves of an agent: the one in the test world and the tracker's record, tied
// together by agent_bind through the id. The remaining fields are set by hand so the agent counts
// as in range and in combat before its first event.
agent_record* make(uint16_t id, uint16_t kind, uint32_t attitude, bool in_squad)
{
    world_agent* a = world_add_agent(id, kind);
    world_character_of(a)->attitude = attitude;
    auto* r = agent_record_init((agent_record*)heap_alloc_untracked(sizeof(agent_record)));
    agent_bind(r, id);
    r->kind = kind;
    r->squad_member = in_squad;
    r->in_range = 1;
    r->in_combat = 1;
    // Spreads professions over 1 to 9 by id: id 100 gives 1 + 1 = 2, id 107 gives 1 + 8 = 9, id
    // 108 gives 1.
    r->profession = (uint16_t)(1 + id % 9);
    snprintf(r->name, agent_name_bytes, "%s%u", in_squad ? "Ally" : "Foe", id);
    return r;
}

// The id ranges must not overlap, since an id ties a record to its world agent and copy_baseline
// groups events by it: squad 100 to 149, foes 300 to 349, pets 500 to 509, boss 900.
fight build_fight()
{
    fight f;
    for (uint32_t i = 0; i < squad_size; i++) f.squad.push_back(make((uint16_t)(100 + i), agent_kind_player, 0, true));
    for (uint32_t i = 0; i < foe_count; i++) f.foes.push_back(make((uint16_t)(300 + i), agent_kind_player, 1, false));
    // The first ten squad members get one pet each, so squad_size must not drop below ten.
    for (uint32_t i = 0; i < 10; i++) {
        agent_record* pet = make((uint16_t)(500 + i), agent_kind_character, 0, false);
        pet->master = f.squad[i];
        f.pets.push_back(pet);
    }
    f.boss = make(900, agent_kind_character, 1, false);
    f.boss->marker = 1;
    f.boss->species = 4242;
    // Squad member 0 is the player. The state bit on its game character and g_combat.self have to
    // name the same agent.
    world_character_of((world_agent*)(uintptr_t)f.squad[0]->game_agent)->state |= 0x08;
    g_combat.self = f.squad[0];
    return f;
}

#if __has_include("combat/event_post_stub.cpp")
// The agent records' stand-in poster posts nothing yet: fill the hit as the intake does.
void hit(agent_record* src, agent_record* dst, uint32_t skill, int32_t damage, uint32_t barrier, uint8_t result)
{
    queued_event* q = event_begin(&g_combat, src, dst, SC_NONE, 0);
    q->ev.skill = skill;
    // The value holds the damage and the barrier together, while overstack repeats the barrier
    // part alone: damage 500 with barrier 120 is stored as value 620, overstack 120, shields 1.
    q->ev.value = damage + (int32_t)barrier;
    q->ev.overstack = barrier;
    q->ev.shields = barrier != 0;
    q->ev.result = result;
    event_queue(q, EVENT_ROAD_AREA);
}
#else
void hit(agent_record* src, agent_record* dst, uint32_t skill, int32_t damage, uint32_t barrier, uint8_t result)
{
    event_post_direct_damage(&g_combat, src, dst, skill, damage, barrier, result);
}
#endif

// A fixed seed makes the event sequence the same on each run of the program. The state carries on
// from one measurement to the next, so later measurements do not replay the earlier events.
uint32_t g_rand = 12345;
uint32_t next_rand()
{
    // The unsigned product wraps modulo 2^32, which is the generator's modulus. The low bits of
    // such a generator repeat after very few steps (the lowest merely alternates), so the return
    // below shifts eight of them away.
    g_rand = g_rand * 1103515245u + 12345u;
    return g_rand >> 8;
}

// One event of the mix: mostly hits both ways, buff ticks, some buff traffic
// and activations, a few state changes.
void post_one(fight& f)
{
    uint32_t r = next_rand();
    agent_record* ally = f.squad[r % squad_size];
    // One draw in eight goes to the boss and the others are spread over the foes. The choices take
    // different shifts of the same r, which saves further draws inside the timed posting loop.
    agent_record* foe = (r >> 8) % 8 == 0 ? f.boss : f.foes[(r >> 4) % foe_count];
    // Gives skills 100 to 1599, all inside the skill table that main fills.
    uint32_t skill = 100 + (r >> 12) % 1500;
    switch ((r >> 20) % 20) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6:
        hit(ally, foe, skill, 800 + (int32_t)(r % 900), 0, 0);
        break;
    case 7: case 8: case 9:
        // Barrier and result both hang on r % 3: a hit with barrier 120 always carries result 0,
        // and results 1 and 2 come without barrier.
        hit(foe, ally, skill, 500 + (int32_t)(r % 700), r % 3 == 0 ? 120 : 0, (uint8_t)(r % 3));
        break;
    case 10:
        hit(f.pets[r % f.pets.size()], foe, skill, 300, 0, 0);
        break;
    case 11: case 12: case 13: case 14:
        // Buff ticks use skills 700 to 719, apart from the 740 to 749 of the applications.
        event_post_buff_damage(&g_combat, ally, foe, 700 + r % 20, 0, 150 + (int32_t)(r % 300));
        break;
    case 15: case 16:
        // Giver and receiver come from different bits of r, so a member can also buff itself.
        event_post_buff_apply(&g_combat, ally, f.squad[(r >> 3) % squad_size], 740 + r % 10, r, 5000, 1, 0);
        break;
    case 17:
        event_post_buff_remove(&g_combat, f.squad[(r >> 3) % squad_size], ally, 740 + r % 10, r, REMOVE_SINGLE, 0);
        break;
    case 18:
        event_post_activation_start(&g_combat, ally, skill, 2, nullptr);
        break;
    default:
        event_post_statechange(&g_combat, foe, SC_DOWN, 0);
        break;
    }
}

// Filled by capture and emptied by swapping with a local list. It holds the queued blocks
// themselves, not copies, so the blocks reach event_process just as the posters left them.
std::vector<queued_event*> g_captured;

// The bare cost the processor is measured against: each event copied, as it
// came from the poster, into fresh slots of the fight, squad-log and map-log
// lists and of its source's own list, with no classification.
double copy_baseline(const std::vector<queued_event*>& events)
{
    // With the 65536 set in main, shared is 16384, and own is the number of whole events that fit
    // into 65536 bytes.
    const uint32_t shared = g_main.cache_chunk / 4, own = g_main.cache_chunk / sizeof(queued_event);
    slot_pool* lists[3];
    for (slot_pool*& l : lists) l = combat_pool_new(shared, sizeof(queued_event));
    // Indexed by a 16-bit instance id, so 65536 entries cover each possible value without a bounds
    // check.
    std::vector<slot_pool*> owners(65536, nullptr);
    // The first pass only creates the list of each source that occurs, so that setting up lists
    // stays outside the timed loop.
    for (queued_event* q : events) {
        // Unless src_raw is set, src_id holds the address of the source's record, so the records
        // must still be alive here. Events with a raw or zero source share list 0.
        uint16_t id = q->src_raw || !q->ev.src_id ? 0 : ((agent_record*)(uintptr_t)q->ev.src_id)->instance_id;
        if (!owners[id]) owners[id] = combat_pool_new(own, sizeof(queued_event));
    }
    double t0 = now_s();
    for (queued_event* q : events) {
        // Must pick the same id as the first pass, or owners[id] could still be null.
        uint16_t id = q->src_raw || !q->ev.src_id ? 0 : ((agent_record*)(uintptr_t)q->ev.src_id)->instance_id;
        for (slot_pool* l : lists) pool_take(l, q);
        pool_take(owners[id], q);
    }
    // Counts events, not copies: each one stands for four pool_take calls.
    double rate = (double)events.size() / (now_s() - t0);
    for (slot_pool* l : lists) pool_destroy_free(l);
    for (slot_pool* l : owners)
        if (l) pool_destroy_free(l);
    return rate;
}

// Slots in use in the fight, squad-log and map-log lists and every agent's own list.
uint64_t stored_copies(const fight& f)
{
    // Counts copies, not events: one event kept in four lists adds four. The caller takes the
    // difference of two readings.
    uint64_t n = pool_count(g_combat.fight_events) + pool_count(g_combat.squad_log_events) +
                 pool_count(g_combat.map_log_events);
    // A record may have no event list, which counts as zero.
    for (const auto* group : {&f.squad, &f.foes, &f.pets})
        for (agent_record* r : *group) n += r->events ? pool_count(r->events) : 0;
    if (f.boss->events) n += pool_count(f.boss->events);
    return n;
}
// Takes the place of the area processor. It runs as an APC inside main's SleepEx, on the thread
// that also posts, so the vector needs no lock.
void capture(combat_context*, queued_event* q) { g_captured.push_back(q); }

// The consumer side of the road: does nothing but wait alertably, and the work arrives as APCs
// that run inside the wait.
DWORD WINAPI event_thread(void* stop)
{
    gcall_thread_init(0);
    // Running an APC also ends the wait, with a result other than WAIT_OBJECT_0, so the loop goes
    // back to waiting until the stop event is set.
    while (WaitForSingleObjectEx((HANDLE)stop, INFINITE, TRUE) != WAIT_OBJECT_0) {
    }
    // Runs APCs that were still queued when the stop event ended the wait.
    SleepEx(0, TRUE);
    return 0;
}

// The target is a total since the start of the process, not a number of new events. There is no
// timeout: it returns only once processed has reached the target.
void wait_processed(LONG64 target)
{
    while (g_event_intake.processed < target) SwitchToThread();
}

// Rates come from the intake's counters, but post_us is averaged over the post_one calls. A burst
// run leaves events_per_s at 0, since its pauses would dominate the rate.
struct road_figures {
    double events_per_s;
    double post_us;
    double wakeups_per_event;
};

// Posts n events (in bursts of `burst` with a 1 ms pause between bursts when
// burst is non-zero) from this thread, the game thread.
road_figures road(fight& f, uint32_t n, uint32_t burst, uint32_t per_event)
{
    event_queue_per_event = per_event;
    // The counters keep growing across runs, so each run works with differences from these
    // readings.
    LONG64 processed = g_event_intake.processed, wakeups = g_event_intake.wakeups;
    LONG64 posted0 = g_event_intake.posted;
    double posting = 0;
    double t0 = now_s();
    for (uint32_t i = 0; i < n;) {
        // Without bursts the first pass posts everything. With n = 40000 and burst = 20 there are
        // 2000 passes.
        uint32_t k = burst ? burst : n;
        double p0 = now_s();
        // i advances together with j, and the check on i cuts the last burst short when n is not a
        // multiple of k.
        for (uint32_t j = 0; j < k && i < n; j++, i++) post_one(f);
        // Only the posting itself is added up. The pause below is left out.
        posting += now_s() - p0;
        if (burst) Sleep(1);
    }
    // Uses the intake's own count instead of n, so the wait covers what was really posted. If
    // processed stood at 1000 and 200000 were posted, the wait ends at 201000.
    LONG64 posted = g_event_intake.posted - posted0;
    wait_processed(processed + posted);
    double total = now_s() - t0;
    // Switched back only after the wait, so the whole run is handled in one mode and the next
    // starts from the hand-off.
    event_queue_per_event = 0;
    road_figures out;
    out.events_per_s = burst ? 0 : (double)posted / total;
    out.post_us = posting / (double)n * 1e6;
    out.wakeups_per_event = (double)(g_event_intake.wakeups - wakeups) / (double)posted;
    return out;
}

}  // namespace

int main()
{
    world_start(&g_game_addr);
    g_main.cache_chunk = 65536;
    g_main.log_file = INVALID_HANDLE_VALUE;
    module_tls_get()->quiet = 1;
    msglog_create(msglog_get());
    combat_context_init(&g_combat);
    g_combat.skills = (skill_record*)heap_alloc(sizeof(skill_record) * skill_count);
    g_combat.skill_count = skill_count;
    // Each skill has its index as its id and leads itself, so no two skills are grouped together.
    for (uint32_t i = 0; i < skill_count; i++) g_combat.skills[i].id = g_combat.skills[i].leader_id = i;
    for (uint8_t code : {0, 1, 2, 3, 4, 5, 11, 18, 27, 28, 48}) g_combat.kept_statechanges[code] = 1;
    combat_fixed_records_init(&g_combat);
    g_combat.squad_fight_start_ms = clock_now_ms();
    g_combat.fight_kind = 3;
    g_combat.map_log_start = (uint64_t)time(nullptr);   // the map log records too: four lists
    g_main.ext_want_combat = 1;
    g_intake_links.deliver_area = nullptr;   // extensions are another road
    g_intake_links.deliver_local = nullptr;

    HANDLE self = NULL;
    // GetCurrentThread returns a pseudo handle that means whichever thread uses it. The duplicate
    // is a real handle that keeps naming this thread.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    // Until the event thread exists, this thread is its own event thread: posts wait in its APC
    // queue and run only when it calls SleepEx. That lets posting and processing be timed apart.
    g_main.thread_event = self;
    fight f = build_fight();
    SleepEx(0, TRUE);   // the agents' own statechanges

    // The processor alone, over events the posters filled.
    const uint32_t n = 200000;
    event_processors saved = g_event_processors;
    // Swapped in only after the SleepEx above has drained the setup events, so those do not end up
    // among the captured ones.
    g_event_processors.area = capture;
    double posting = 0;
    // Posts in 200 batches of 1000 and drains after each with the clock stopped, so the posting
    // time contains no processing.
    for (uint32_t i = 0; i < n; i += 1000) {
        double p0 = now_s();
        for (uint32_t j = 0; j < 1000; j++) post_one(f);
        posting += now_s() - p0;
        SleepEx(0, TRUE);
    }
    // The real processors must be back before the next drain, or events would keep landing in
    // g_captured.
    g_event_processors = saved;
    std::vector<queued_event*> events;
    events.swap(g_captured);
    // Has to come before event_process, which works on the same blocks: the baseline should copy
    // them as they were posted.
    double baseline = copy_baseline(events);
    // Read after the baseline has destroyed its lists, so the differences below cover the
    // processor's own storage.
    uint64_t bytes0 = heap_stats.bytes, copies0 = stored_copies(f);
    double t0 = now_s();
    for (queued_event* q : events) event_process(&g_combat, q);
    double processor = (double)events.size() / (now_s() - t0);
    // Taken before the SleepEx below, so events that the processor posted itself and that are
    // still queued do not count.
    double bytes_per_event = (double)(heap_stats.bytes - bytes0) / (double)events.size();
    double copies_per_event = (double)(stored_copies(f) - copies0) / (double)events.size();
    SleepEx(0, TRUE);   // what the processor posted itself
    printf("poster alone (nothing processed meanwhile): %5.2f us/event   (goal under 1 us)\n",
           posting / n * 1e6);
    printf("processor alone, 50-player mix, map log on (%zu events): %8.0f events/s   (goal 500000, and "
           "within 10x of the baseline)\n",
           events.size(), processor);
    printf("baseline, four plain copies per event into fresh slots: %8.0f events/s   (processor takes %.1fx)\n",
           baseline, baseline / processor);
    printf("memory per stored event: %.0f bytes of tracked heap over %.2f stored copies of %zu bytes\n",
           bytes_per_event, copies_per_event, sizeof(queued_event));

    // The same again with the message log switched off: what the log lines cost.
    g_event_processors.area = capture;
    // Captures a second set, because the first has already been through event_process. It is the
    // same mix but not the same events, as the generator has moved on.
    for (uint32_t i = 0; i < n; i += 1000) {
        for (uint32_t j = 0; j < 1000; j++) post_one(f);
        SleepEx(0, TRUE);
    }
    g_event_processors = saved;
    events.clear();
    events.swap(g_captured);
    // Set around the timed loop alone, so capturing and the drain afterwards run with the usual
    // setting.
    g_main.log_suppressed = 1;
    t0 = now_s();
    for (queued_event* q : events) event_process(&g_combat, q);
    double quiet = (double)events.size() / (now_s() - t0);
    g_main.log_suppressed = 0;
    SleepEx(0, TRUE);
    printf("processor alone, message log off:            %8.0f events/s\n", quiet);

    // The whole road with an event thread of its own.
    HANDLE stop = CreateEventW(NULL, TRUE, FALSE, NULL);
    HANDLE thread = CreateThread(NULL, 0, event_thread, stop, 0, NULL);
    // From here on posts go to the new thread. Main's own queue was drained just before, and main
    // no longer waits alertably.
    g_main.thread_event = thread;
    for (int round = 0; round < 2; round++) {
        road_figures handoff = road(f, road_events, 0, 0);
        road_figures per_event = road(f, road_events, 0, 1);
        printf("end to end, %u events posted at once:  hand-off %8.0f events/s, post %5.2f us, %.4f wake-ups/event\n",
               road_events, handoff.events_per_s, handoff.post_us, handoff.wakeups_per_event);
        printf("                                       one APC per event %8.0f events/s, post %5.2f us\n",
               per_event.events_per_s, per_event.post_us);
    }
    // 2000 bursts of 20 make 40000 events. Only the cost of posting and the wake-ups are of
    // interest here.
    road_figures burst_handoff = road(f, burst_size * burst_count, burst_size, 0);
    road_figures burst_apc = road(f, burst_size * burst_count, burst_size, 1);
    printf("bursts of %u events, 1 ms apart:        hand-off post %5.2f us, %.4f wake-ups/event; "
           "one APC per event post %5.2f us   (goal under 1 us)\n",
           burst_size, burst_handoff.post_us, burst_handoff.wakeups_per_event, burst_apc.post_us);
    printf("events processed %lld, dropped %lld, blocks live %lld\n", (long long)g_event_intake.processed,
           (long long)g_event_intake.dropped, (long long)g_event_intake.live);

    // The thread drains its queue before it returns, so joining it lets the last events finish
    // before the process ends.
    SetEvent(stop);
    WaitForSingleObject(thread, INFINITE);
    return 0;
}
