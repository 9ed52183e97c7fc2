/*
 * Runs the life of an agent record against a simulated game world: binding, lookup, removal with
 * delayed free, combat entry and exit, archiving and trimming of fights, views and summaries, and
 * the sums and relations derived from them. Expected values are set against the shared g_combat,
 * g_main and heap_stats, so a test that changes them for one step puts them back where a later
 * step depends on them. The last four tests add real threads: they hold one at a chosen point, or
 * let several run against each other for seconds and take a timely end as the result.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "base/ring.h"
#include "combat/codes.h"
#include "combat/event_post.h"
#include "combat/fight.h"
#include "combat/intake.h"
#include "combat/worker.h"
#include "tests/combat/combat_fixture.h"

namespace {

using AgentTest = CombatTest;

// The event starts zeroed, so statechange, category and the master ids stay 0 unless the caller
// sets them. Tests that file such events through a filter therefore have to enable statechange 0
// first.
queued_event event_from(uint64_t src, uint64_t dst, uint8_t iff, int32_t value, uint8_t squad)
{
    queued_event e = {};
    e.ev.src_id = src;
    e.ev.dst_id = dst;
    e.ev.iff = iff;
    e.ev.value = value;
    e.squad_involved = squad;
    return e;
}

// Stands in for the amount calculation, so the sums in the damage share test are exactly the
// values passed to event_from.
uint32_t amount_is_value(const queued_event* e) { return (uint32_t)e->ev.value; }

// A fight the record may archive: squad member, long enough, damaged by the squad.
void make_archivable(agent_record* r, uint32_t activity_ms = 5000)
{
    // Each condition for archiving is met here, so a caller can break a single one afterwards and
    // see its effect alone. Archiving clears fight_hit_squad, so this has to run again before each
    // further fight of the same record.
    r->squad_member = 1;
    // Entry lies 20 s back, well over the 2200 ms minimum age. The length of the fight is set
    // apart from its age: with 5000 it ends 15 s ago.
    r->combat_enter_ms = clock_now_ms() - 20000;
    r->last_activity_ms = r->combat_enter_ms + activity_ms;
    r->fight_hit_squad = 1;
}

// Counts from the newest entry, which is the head of the list, to the oldest.
uint32_t archive_length(const agent_record* r)
{
    uint32_t n = 0;
    for (const agent_fight_entry* e = r->archive; e; e = e->next) n++;
    return n;
}

TEST_F(AgentTest, BindFindLockRemoveAndDeferredFree)
{
    world_agent* ga;
    agent_record* a = add(100, world_kind_player, &ga);
    agent_record* b = add(101, world_kind_gadget);
    EXPECT_EQ(a->unique_id, 2000u);
    EXPECT_EQ(b->unique_id, 2001u);
    EXPECT_STREQ(a->name, "ag100");
    // A fresh record is linked to the sentinel and the default name instead of null.
    EXPECT_EQ(a->game_agent, world_addr(ga));
    EXPECT_EQ(a->master, sentinel());
    EXPECT_EQ(a->name_record, g_combat.default_name);
    EXPECT_EQ(a->stats_ptr, &a->stats);
    EXPECT_EQ(a->health_fraction, -1.0f);
    EXPECT_TRUE(isinf(a->position[2]) && a->position[2] < 0);
    EXPECT_EQ(a->targetable, 65535);
    EXPECT_EQ(g_combat.slots[a->slot], 100);
    EXPECT_EQ(g_combat.slots[b->slot], 101);
    EXPECT_EQ(g_combat.slot_count, 2u);
    EXPECT_EQ(agent_find(&g_combat, world_addr(ga)), a);
    EXPECT_EQ(combat_tracked_at(&g_combat, a->slot), a);
    EXPECT_NE(agent_lock(a), 0u);
    agent_unlock(a);

    // The delay has to be longer than the checks that follow, because they read the removed record
    // and expect its memory to be still there.
    agent_free_delay_ms = 1000;
    uint64_t blocks_before = heap_stats.blocks;
    remove(a);
    // Gone for every lookup at once...
    EXPECT_EQ(agent_find(&g_combat, world_addr(ga)), sentinel());
    // Record a held slot 0. The slot stays in the table and reads as the sentinel until another
    // agent takes it.
    EXPECT_EQ(combat_tracked_at(&g_combat, 0), sentinel());
    EXPECT_EQ(g_combat.present[100], 0);
    EXPECT_EQ(gmem_agent_get_record(world_addr(ga)), 0u);
    // ...but still whole for a thread that found it before.
    EXPECT_STREQ(a->name, "ag100");
    EXPECT_NE(agent_lock(a), 0u);
    agent_unlock(a);
    HANDLE timer = a->free_timer;
    EXPECT_NE(timer, INVALID_HANDLE_VALUE);
    // The same timer handle afterwards shows that the first removal's free is still the pending
    // one; two frees of one record would corrupt the heap.
    agent_remove(a);   // a second removal starts no second free
    EXPECT_EQ(a->free_timer, timer);
    EXPECT_EQ(heap_stats.blocks, blocks_before);

    // Released after the delay.
    bool released = false;
    // Up to 1000 rounds of 10 ms give the 1 s timer about 10 s. The comparison is "less than"
    // because freeing a record may release more than one block.
    for (int i = 0; i < 1000 && !released; i++) {
        released = heap_stats.blocks < blocks_before;
        Sleep(10);
    }
    EXPECT_TRUE(released);

    // The freed slot is taken again; ids keep counting.
    agent_record* c = add(102, world_kind_character);
    // Slot 0 is reused although b still holds slot 1, while the unique id goes on from 2001 to
    // 2002. A slot number therefore can't identify a record over time, but the unique id can.
    EXPECT_EQ(c->slot, 0);
    EXPECT_EQ(c->unique_id, 2002u);
}

uint32_t g_detached;
// Adds 1 only when the record handed over is the sentinel, so a detach that still passed the
// leaving record would leave the count at 0.
void count_detach(void*, agent_record* s) { g_detached += s == g_combat.sentinel; }

TEST_F(AgentTest, RemovalLeavesTheSentinelWhereTheRecordWas)
{
    agent_record* a = add(30, world_kind_character);
    agent_record* owner = add(31, world_kind_player);
    a->master = owner;
    // Three global references name the same record, so one removal has to replace them all; one
    // left behind would dangle after the delayed free.
    g_combat.current_target = g_combat.last_hostile_target = g_combat.tagged_member = a;
    remove(a);
    EXPECT_EQ(g_combat.current_target, sentinel());
    EXPECT_EQ(g_combat.last_hostile_target, sentinel());
    EXPECT_EQ(g_combat.tagged_member, sentinel());
    EXPECT_EQ(a->master, sentinel());

    // The self agent leaving resets the self state and hands over the map log.
    world_agent* gs;
    agent_record* s = add(32, world_kind_player, &gs);
    world_character_of(gs)->state |= 0x08;
    g_combat.self = s;
    // The self-statistics record is separate from s and describes the same agent by instance id
    // and game address. It is given values that differ from the expected reset state, such as
    // squad_member 0 where 1 is expected, so that an untouched field shows.
    agent_record* l = g_combat.self_stats;
    l->instance_id = 32;
    l->game_agent = s->game_agent;
    l->profession = 5;
    l->squad_member = 0;
    g_combat.map_is_wvw = g_combat.map_is_instanced = g_combat.map_missing = 1;
    g_combat.map_content = 9;
    g_combat.stored_target_id = 4;
    g_main.map_level = 3;
    g_combat.map_log_start = 1;
    // The old pool's address is kept because handing over the map log is seen by the context
    // having another pool afterwards.
    slot_pool* map_events = g_combat.map_log_events;
    g_detached = 0;
    g_combat_links.detail_detach = count_detach;
    // The handler ignores its first argument, so any address that isn't null can serve as the
    // panel here.
    s->detail_panel = &g_detached;
    remove(s);
    EXPECT_EQ(g_combat.self, sentinel());
    EXPECT_EQ(g_combat.stored_target_id, 0u);
    EXPECT_EQ(g_combat.map_content, 0u);
    EXPECT_EQ(g_combat.map_is_wvw + g_combat.map_is_instanced + g_combat.map_missing, 0);
    EXPECT_EQ(g_main.map_level, 0u);
    EXPECT_EQ(l->instance_id, 0);
    EXPECT_EQ(l->game_agent, 0u);
    EXPECT_EQ(l->profession, 0);
    EXPECT_EQ(l->squad_member, 1);
    EXPECT_EQ(g_combat.map_log_start, 0u);
    EXPECT_NE(g_combat.map_log_events, map_events);
    EXPECT_EQ(g_detached, 1u);
}

TEST_F(AgentTest, SquadMembersGoToTheDisconnectedCache)
{
    agent_record* a = add(33, world_kind_player);
    make_archivable(a);
    memset(a->player_id, 0x5A, 16);
    // 12.5 has an exact binary form, so it can be compared for equality after the trip through the
    // cache.
    a->stats.total[3] = 12.5f;
    // The id and the key are copied before the removal, since the record can't be relied on once
    // its free is pending.
    uint64_t id = a->unique_id;
    uint8_t player_id[16];
    memcpy(player_id, a->player_id, 16);
    remove(a);

    disconnected_cache_entry back = {};
    ASSERT_EQ(disconnected_lookup(&g_combat, player_id, &back), 1u);
    EXPECT_EQ(back.unique_id, id);
    EXPECT_EQ(back.stats.total[3], 12.5f);
    ASSERT_NE(back.archive, nullptr);   // the fight it was in, archived on the way out
    // The looked-up entry brings the archive list with it, and the test releases that list itself.
    agent_history_free(back.archive);
}

// One row for each condition. The expected result is that of agent_archive_fight with force: 2
// when the fight was archived, 1 when it was refused.
struct archive_case {
    const char* what;
    uint8_t squad;
    uint32_t activity_ms;
    uint16_t hit_by_squad;
    uint32_t self_only;
    bool is_self;
    uint32_t expect;
};

TEST_F(AgentTest, ArchivingNeedsASquadFightOfAtLeast2200Ms)
{
    // The first two rows sit on either side of the limit: 2200 ms is archived, 2199 ms is not. The
    // last two differ in who the self agent is, with the self-only setting on in both.
    const archive_case cases[] = {
        {"archived", 1, 2200, 1, 0, false, 2},
        {"2199 ms", 1, 2199, 1, 0, false, 1},
        {"not in the squad", 0, 5000, 1, 0, false, 1},
        {"never damaged by the squad", 1, 5000, 0, 0, false, 1},
        {"self only, another member", 1, 5000, 1, 1, false, 1},
        {"self only, the self agent", 1, 5000, 1, 1, true, 2},
    };
    uint16_t id = 200;
    for (const archive_case& c : cases) {
        agent_record* r = add(id++, world_kind_player);
        make_archivable(r, c.activity_ms);
        // These two assignments must follow make_archivable, which sets both fields to 1 and would
        // undo the row's values.
        r->squad_member = c.squad;
        r->fight_hit_squad = c.hit_by_squad;
        g_main.historyselfonly2 = c.self_only;
        g_combat.self = c.is_self ? r : sentinel();
        // Archiving hands over the pool itself and gives the record another one. The entry must
        // therefore hold this same address afterwards, and the record must not.
        slot_pool* events = r->events;
        EXPECT_EQ(agent_archive_fight(r, 1), c.expect) << c.what;
        if (c.expect == 2) {
            ASSERT_NE(r->archive, nullptr);
            EXPECT_EQ(r->archive->events, events) << c.what;
            EXPECT_NE(r->events, events) << c.what;
            // The archived fight ends at the last activity and not at the time of archiving, which
            // is about 20 s after entry here.
            EXPECT_EQ(r->archive->end_ms - r->archive->start_ms, c.activity_ms) << c.what;
            // The mark is cleared with the fight, so damage from the squad in this fight can't
            // qualify the next one.
            EXPECT_EQ(r->fight_hit_squad, 0) << c.what;
        } else {
            EXPECT_EQ(r->archive, nullptr) << c.what;
        }
    }
    // The last row left its record as self and the setting on; with both still in force, the
    // fights archived below would be refused.
    g_combat.self = sentinel();
    g_main.historyselfonly2 = 0;

    // Without force a fight younger than 2200 ms is left alone.
    agent_record* young = add(id++, world_kind_player);
    make_archivable(young);
    // Entry is moved to the present, which makes the fight too young. The result 0 is distinct
    // from the 1 of a forced call that is refused.
    young->combat_enter_ms = clock_now_ms();
    EXPECT_EQ(agent_archive_fight(young, 0), 0u);

    // The entry's texts: start time of day, duration, the fight target's name.
    name_record* target = name_record_get(&g_combat, 3, 0, 1, g_combat.name_pools[NAME_POOL_SPECIES]);
    snprintf(target->text, sizeof target->text, "%s", "Vale Guardian");
    g_combat.target_name = target;
    agent_record* r = add(id++, world_kind_player);
    // 65000 ms is 65 s, or 1 min 5 s. Either way of writing it has a 5 and no fraction, so the
    // checks don't depend on the exact format.
    make_archivable(r, 65000);
    // 1700000000 is 28333333 * 60 + 20, so the seconds of the start time are 20 in any zone whose
    // offset is a whole number of minutes.
    r->combat_enter_time = 1700000000;
    ASSERT_EQ(agent_archive_fight(r, 1), 2u);
    unsigned h, m, s;
    EXPECT_EQ(sscanf(r->archive->start_text, "%2u:%2u:%2u", &h, &m, &s), 3) << r->archive->start_text;
    // Eight characters together with three parsed numbers leave room for two digits in each part
    // and the two colons.
    EXPECT_EQ(strlen(r->archive->start_text), 8u);
    EXPECT_EQ(s, 20u);   // time zones move hours and minutes only
    EXPECT_NE(strstr(r->archive->duration_text, "5"), nullptr) << r->archive->duration_text;
    EXPECT_EQ(strchr(r->archive->duration_text, '.'), nullptr) << r->archive->duration_text;
    EXPECT_STREQ(r->archive->target_name, "Vale Guardian");
    g_combat.target_name = g_combat.default_name;
}

TEST_F(AgentTest, TrimDropsOneEntryPerCallByCountAndByMemory)
{
    agent_record* r = add(40, world_kind_player);
    for (int i = 0; i < 4; i++) {
        make_archivable(r);
        ASSERT_EQ(agent_archive_fight(r, 1), 2u);
    }
    const agent_fight_entry* newest = r->archive;
    // 1 is below the least length the trim accepts, so the call raises the setting itself to 2.
    // With 4 entries the calls leave 3, then 2, and the third finds nothing to drop.
    g_main.history_length_individual = 1;
    agent_archive_trim(r);
    EXPECT_EQ(g_main.history_length_individual, 2u);
    EXPECT_EQ(archive_length(r), 3u);
    agent_archive_trim(r);
    agent_archive_trim(r);
    EXPECT_EQ(archive_length(r), 2u);
    EXPECT_EQ(r->archive, newest);   // the oldest go first

    // Over the memory budget: one more, then nothing for 12 s.
    g_main.history_length_individual = 10;
    g_main.target_mb_usage = 0;
    // Use is compared in whole megabytes. Below 1 MB the shift gives 0, which is not over a budget
    // of 0, and the step below would prove nothing.
    ASSERT_GT(heap_stats.bytes >> 20, 0u);
    // Puts the last memory trim 12 s back, so the next one is due at once.
    r->archive_trim_ms = clock_now_ms() - 12000;
    agent_archive_trim(r);
    EXPECT_EQ(archive_length(r), 1u);
    // The new fight makes two entries again. Memory is still over the budget, but the trim has
    // just run, so both stay.
    make_archivable(r);
    agent_archive_fight(r, 1);
    agent_archive_trim(r);
    EXPECT_EQ(archive_length(r), 2u);
}

TEST_F(AgentTest, BitSetsKeepToTheSkillTableAndTheTraitCount)
{
    // Made before the skill table exists: its set has room for no id until then.
    agent_record* early = add(50, world_kind_player);
    agent_skillset_set(early, 3, 1);
    EXPECT_EQ(agent_skillset_test(early, 3), 0u);
    // The table lives on this test's stack, so g_combat must not point to it after the test
    // returns; the pointer and count are cleared at the end.
    skill_record table[100] = {};
    g_combat.skills = table;
    g_combat.skill_count = 100;
    agent_record* later = add(51, world_kind_player);

    // Once the table exists the early record's set grows to it, as the later one's is.
    for (agent_record* r : {early, later}) {
        // 99 is the last valid id of a table of 100 and 100 the first beyond it. For the early
        // record, this write is what makes its set grow.
        agent_skillset_set(r, 99, 1);
        agent_skillset_set(r, 3, 1);
        EXPECT_EQ(agent_skillset_test(r, 99), 1u);
        EXPECT_EQ(agent_skillset_test(r, 3), 1u);
        EXPECT_EQ(agent_skillset_test(r, 100), 0u);
        agent_skillset_set(r, 3, 0);
        EXPECT_EQ(agent_skillset_test(r, 3), 0u);
    }
    EXPECT_EQ(early->skill_bits_size, 100u);

    agent_skillset_set(later, 99, 1);
    // Ids past the table are dropped without a write. 1000000 would land far outside the set's
    // memory, so the range check has to come before the bit is addressed.
    agent_skillset_set(later, 100, 1);
    agent_skillset_set(later, 1000000, 1);
    EXPECT_EQ(agent_skillset_test(later, 99), 1u);
    EXPECT_EQ(agent_skillset_test(later, 100), 0u);
    agent_skillset_set(later, 99, 0);
    EXPECT_EQ(agent_skillset_test(later, 99), 0u);

    agent_traitset_set(later, 5, 1);
    EXPECT_EQ(agent_traitset_test(later, 5), 0u);   // no set yet
    // The count has to be known before the set is created. 16 traits make 0 to 15 valid, so 15 is
    // kept and 16 is ignored.
    g_combat.trait_count = 16;
    agent_traitset_create(later);
    agent_traitset_set(later, 15, 1);
    agent_traitset_set(later, 16, 1);
    EXPECT_EQ(agent_traitset_test(later, 15), 1u);
    EXPECT_EQ(agent_traitset_test(later, 16), 0u);
    g_combat.skill_count = 0;
    g_combat.skills = nullptr;
}

TEST_F(AgentTest, ViewsAndSummariesPickTheShownFight)
{
    agent_record* r = add(60, world_kind_player);
    make_archivable(r);
    for (int i = 0; i < 3; i++) {
        queued_event e = event_from(r->unique_id, 7, 1, i, 1);
        pool_take(r->events, &e);
    }
    ASSERT_EQ(agent_archive_fight(r, 1), 2u);
    agent_fight_entry* fight = r->archive;

    // Overrides belong to the fight shown before. They are set here so that loading another fight
    // can be seen to clear them; their sum of 0 covers both.
    r->view_start_override = 1;
    r->view_end_override = 2;
    agent_history_view_load(r, fight);
    ASSERT_EQ(r->view, r->view_store);
    // The view remembers which entry it came from but has its own copy of the events, so a change
    // to the view leaves the archive as it was.
    EXPECT_EQ(r->view->source, fight);
    EXPECT_NE(r->view->events, fight->events);
    EXPECT_EQ(pool_count(r->view->events), 3u);
    EXPECT_EQ(r->view_start_override + r->view_end_override, 0u);
    // Three events after the second load, not six, show that the copy is emptied or replaced
    // before it is filled.
    agent_history_view_load(r, fight);   // loading again replaces the copy
    EXPECT_EQ(pool_count(r->view->events), 3u);

    // The choices are taken in order: a loaded view wins, then the combat state picks between the
    // live fight and the newest archived one. The third argument switches to the selected history
    // fight.
    view_summary out = {};
    agent_summary_fill(r, &out, 0);
    EXPECT_EQ(out.from_view, 1);
    EXPECT_EQ(out.stats, &r->view->stats);

    r->view = nullptr;
    agent_summary_fill(r, &out, 0);   // out of combat: the newest archived fight
    EXPECT_EQ(out.from_view, 0);
    EXPECT_EQ(out.events, fight->events);
    EXPECT_EQ(out.start_ms, fight->start_ms);
    // Overrides replace the fight's own times but not its events. They go back to 0 before the
    // next step, where the start must again be the time of combat entry.
    r->view_start_override = 11;
    r->view_end_override = 22;
    agent_summary_fill(r, &out, 0);
    EXPECT_EQ(out.start_ms, 11u);
    EXPECT_EQ(out.end_ms, 22u);
    r->view_start_override = r->view_end_override = 0;

    r->in_combat = 1;
    agent_summary_fill(r, &out, 0);   // in combat: the live fight
    EXPECT_EQ(out.events, r->events);
    EXPECT_EQ(out.stats, &r->stats);
    EXPECT_EQ(out.start_ms, r->combat_enter_ms);

    // A selected history fight: this agent's events and its player block.
    fight_history_record* h = new fight_history_record();
    h->events = combat_pool_new(16, sizeof(queued_event));
    // Makes statechange 0 pass the filter. The value 9 used below stays disabled, so that event is
    // left out even though it names the agent.
    g_combat.kept_statechanges[0] = 1;
    queued_event kept = event_from(r->unique_id, 9, 1, 5, 1);
    // Source 9 and target 8 are both others; the event belongs to the agent only through the
    // target's master. Together with the first event that makes 2 of the 4, as the last one names
    // 8 and 9 alone.
    queued_event by_master = event_from(9, 8, 1, 6, 1);
    by_master.dst_master_id = r->unique_id;
    queued_event not_counted = kept;
    not_counted.ev.statechange = 9;
    queued_event elsewhere = event_from(8, 9, 1, 7, 1);
    for (const queued_event* e : {&kept, &by_master, &not_counted, &elsewhere}) pool_take(h->events, e);
    // The agent's block is the last of three and the other two keep owner id 0, so the search has
    // to compare ids and run to the end of the count.
    h->player_count = 3;
    h->players[2].owner_id = r->unique_id;
    h->players[2].elite = 55;
    snprintf(h->target_text, sizeof h->target_text, "%s", "Sabetha");
    h->start_ms = 1000;
    h->end_ms = 2000;
    agent_history_view_from_record(r, h);
    ASSERT_EQ(r->view, r->view_store);
    EXPECT_EQ(pool_count(r->view->events), 2u);
    EXPECT_EQ(r->view->elite, 55u);
    EXPECT_STREQ(r->view->target_name, "Sabetha");
    EXPECT_EQ(r->view->start_ms, 1000u);

    g_combat.history = g_combat.history_selected = h;
    agent_summary_fill(r, &out, 1);
    EXPECT_EQ(out.from_view, 1);
    // Here the summary points into the history record itself, not into the filtered view, so out
    // must not be used once h is deleted.
    EXPECT_EQ(out.stats, &h->players[2]);
    EXPECT_EQ(out.events, h->events);
    // The context lets go of the record before its pool and the record itself are freed.
    g_combat.history = g_combat.history_selected = nullptr;
    pool_destroy_free(h->events);
    delete h;
}

TEST_F(AgentTest, CombatEntryAndExitFollowTheGamesCombatBit)
{
    world_agent* ga;
    agent_record* r = add(70, world_kind_player, &ga);
    r->squad_member = 1;
    r->profession = 4;
    memset(r->player_id, 0x70, 16);
    uint8_t* account_id = world_account_of(ga)->id;   // the squad's key, not the player id
    memset(account_id, 0x71, 16);
    // The squad list counts subgroups from 0 and the record from 1, so the 2 given here is
    // expected as 3.
    world_squad_add(account_id, 2);
    world_set_player_name(ga, L"Zoja Swiftblade", L"zoja.1234");
    // The same value goes into both sets to tell them apart after entry: current restarts at 0 for
    // the new fight, total keeps its 9.
    r->stats.current[5] = 9.0f;
    r->stats.total[5] = 9.0f;
    slot_pool* before = r->events;

    // The character's in-combat bit, 0x20, is still clear here, which is what lets the entry take
    // effect.
    agent_combat_state(r, 1);
    EXPECT_EQ(r->in_combat, 1);
    EXPECT_NE(r->events, before);
    EXPECT_EQ(r->stats.current[5], 0.0f);
    EXPECT_EQ(r->stats.total[5], 9.0f);
    EXPECT_EQ(r->stats.profession, 4u);
    EXPECT_EQ(r->subgroup, 3);
    EXPECT_STREQ(r->name, "Zoja Swiftblade");
    EXPECT_EQ(r->name_from_game, 1);
    EXPECT_EQ(r->build_dirty, 1);

    // While the game already counts the agent in combat, entry changes nothing.
    world_character* ch = world_character_of(ga);
    ch->state |= 0x20;
    slot_pool* during = r->events;
    agent_combat_state(r, 1);
    EXPECT_EQ(r->events, during);

    // 3000 ms and a hit by the squad meet the archive conditions, so the exit leaves an entry. The
    // bit 0x20 set above stays set, as an exit needs it.
    r->fight_hit_squad = 1;
    r->last_activity_ms = r->combat_enter_ms + 3000;
    agent_combat_state(r, 0);
    EXPECT_EQ(r->in_combat, 0);
    ASSERT_NE(r->archive, nullptr);

    // The self agent's changes are mirrored by the self-statistics record.
    ch->state = 0x08;
    g_combat.self = r;
    agent_record* l = g_combat.self_stats;
    // The self-statistics record has to name the same agent for the mirrored change to apply to
    // it. It archives by its own fields, so it gets its own hit mark and activity time below.
    l->kind = world_kind_player;
    l->instance_id = 70;
    l->game_agent = r->game_agent;
    agent_combat_state(r, 1);
    EXPECT_EQ(l->in_combat, 1);
    ch->state |= 0x20;
    l->fight_hit_squad = 1;
    l->last_activity_ms = l->combat_enter_ms + 3000;
    agent_combat_state(r, 0);
    EXPECT_EQ(l->in_combat, 0);
    EXPECT_NE(l->archive, nullptr);
    // The self link goes first, then the archive is freed and its pointer cleared so that nothing
    // can follow it to freed memory.
    g_combat.self = sentinel();
    agent_history_free(l->archive);
    l->archive = nullptr;
}

struct iff_case {
    uint32_t a, b;
    uint8_t expect;
};

TEST_F(AgentTest, IffFromTheTeamsThenFromTheAttitudes)
{
    world_agent *ga, *gb;
    agent_record* a = add(80, world_kind_character, &ga);
    agent_record* b = add(81, world_kind_character, &gb);
    EXPECT_EQ(agent_iff(a, a), 0);
    // The rows agree with a sum of weights: 0 for attitudes 0 and 3, 1 for 1 and 2, 2 for 4. So
    // {3, 1} gives 0 + 1 = 1 and {2, 1} gives 1 + 1 = 2.
    const iff_case cases[] = {
        {0, 0, 0}, {3, 0, 0}, {0, 3, 0}, {1, 0, 1}, {0, 2, 1}, {3, 1, 1},
        {1, 1, 2}, {2, 1, 2}, {4, 0, 2}, {0, 4, 2},
    };
    for (const iff_case& c : cases) {
        world_character_of(ga)->attitude = c.a;
        world_character_of(gb)->attitude = c.b;
        EXPECT_EQ(agent_iff(a, b), c.expect) << c.a << "," << c.b;
    }

    // Both teams known: b's team's attitude towards a's team decides, unless 2, 3 or 4.
    world_character_of(ga)->attitude = world_character_of(gb)->attitude = 0;
    world_character_of(ga)->team = 5;
    world_character_of(gb)->team = 6;
    auto* team_a = world_new<world_team_def>();
    team_a->kind = 395;
    team_a->team_id = 5;
    auto* team_b = world_new<world_team_def>();
    team_b->kind = 395;
    team_b->team_id = 6;
    auto* rel = world_new<world_relations>();
    auto* entry = world_new<world_relation_entry>();
    // The entry names a's team and hangs on b's definition; the relation is one way and team a
    // gets none.
    entry->team = world_addr(team_a);
    rel->entries = world_addr(entry);
    rel->count = 1;
    // The default differs from the entry on purpose: with attitude 1 the result must be 1, while a
    // lookup that missed the entry and used 4 would give 0.
    rel->default_attitude = 4;
    team_b->relations = world_addr(rel);
    world_content_add(395, 5, team_a);
    world_content_add(395, 6, team_b);
    for (uint8_t att : {1, 2, 3, 4, 0}) {
        entry->attitude = att;
        uint8_t expect = (att == 2 || att == 3 || att == 4) ? 0 : att;
        EXPECT_EQ(agent_iff(a, b), expect) << (int)att;
    }
}

std::vector<uint32_t> g_visited;
void record_visit(agent_record*, uint64_t buff, void*)
{
    uint32_t skill = ((world_buff*)(uintptr_t)buff)->skill;
    // Recorded before the fault below, so a buff whose visit fails still appears in the list.
    g_visited.push_back(skill);
    // Writing to a page without access raises an access violation. The volatile keeps the write
    // from being optimized away.
    if (skill == 3) *(volatile uint8_t*)world_noaccess() = 1;
}

TEST_F(AgentTest, BuffIterationSkipsUnstartedBuffsAndSurvivesFaults)
{
    world_agent* ga;
    agent_record* r = add(90, world_kind_character, &ga);
    world_buffbar* bar = world_buffbar_of(ga);
    // The first number is the skill id that the visit records. The last argument differs for the
    // fourth buff, which is still visited, so it doesn't decide about skipping.
    world_add_buff(bar, 1, 11, 1000, 1, 1);
    world_add_buff(bar, 2, 12, 1000, 0, 1);   // never started
    world_add_buff(bar, 3, 13, 1000, 1, 1);   // its visit faults
    world_add_buff(bar, 4, 14, 1000, 1, 0);
    g_visited.clear();
    agent_buff_iterate(r, record_visit, nullptr);
    // 4 after 3 shows that a fault ends that one visit and not the whole pass.
    EXPECT_EQ(g_visited, (std::vector<uint32_t>{1, 3, 4}));

    // The buffs are all still there, but an agent marked as being removed is not read at all.
    ga->flags |= world_flag_removing;
    g_visited.clear();
    agent_buff_iterate(r, record_visit, nullptr);
    EXPECT_TRUE(g_visited.empty());
}

TEST_F(AgentTest, DamageShareWeighsTheSquadsPart)
{
    g_combat_links.event_amount = amount_is_value;
    agent_record* victim = add(95, world_kind_player);
    agent_record* member = add(96, world_kind_player);
    agent_record* outsider = add(97, world_kind_player);
    // The counted hits are 10 from the squad and 30 from outside, so the squad has 10 of 40. Each
    // hit of 99 carries the squad flag or would be large enough to tip the balance: counted, one
    // alone would make 109 of 139.
    const queued_event events[] = {
        event_from(member->unique_id, victim->unique_id, 1, 10, 1),
        event_from(outsider->unique_id, victim->unique_id, 1, 30, 0),
        event_from(victim->unique_id, victim->unique_id, 1, 99, 1),   // own: not counted
        event_from(member->unique_id, victim->unique_id, 0, 99, 1),   // friendly: not counted
        event_from(0, victim->unique_id, 1, 99, 1),                   // no source
    };
    for (const queued_event& e : events) pool_take(victim->events, &e);
    // Result bits: 2 is set for an agent that dealt part of the damage, which the idle one lacks;
    // 1 appears once the squad has more than half. 4 is in each result here.
    EXPECT_EQ(agent_damage_share(victim, member), 2u + 4u);
    EXPECT_EQ(agent_damage_share(victim, outsider), 2u + 4u);
    agent_record* idle = add(98, world_kind_player);
    EXPECT_EQ(agent_damage_share(victim, idle), 4u);

    queued_event more = event_from(member->unique_id, victim->unique_id, 1, 21, 1);
    // Twice 31 is 62, just over the total of 61, so this is the smallest margin on the other side
    // of half.
    pool_take(victim->events, &more);   // squad 31 of 61: more than half
    EXPECT_EQ(agent_damage_share(victim, member), 1u + 2u + 4u);
}

// The event thread files an event while the game thread swaps the record's events
// pool (combat entry, archiving): held up on the old pool's lock meanwhile, the
// event lands in the new pool, not in the one just handed away.
struct append_call {
    // Lives on the test's stack and is read by the other thread, so each row has to wait for that
    // thread before the call goes out of scope.
    agent_record* record;
    queued_event q;
};

DWORD WINAPI append_from_event_thread(void* arg)
{
    auto* c = (append_call*)arg;
    agent_stats_add(c->record, &c->q, nullptr, nullptr);
    return 0;
}

TEST_F(AgentTest, EventFiledDuringAPoolSwapLandsInTheNewPool)
{
    struct row {
        const char* what;
        void (*swap)(agent_record*);
    } rows[] = {
        {"combat entry", [](agent_record* r) { agent_combat_enter(r); }},
        {"archiving", [](agent_record* r) {
             make_archivable(r);
             agent_archive_fight(r, 1);
         }},
    };
    g_combat.kept_statechanges[0] = 1;   // hits are filed
    uint16_t id = 70;
    for (const row& w : rows) {
        SCOPED_TRACE(w.what);
        agent_record* r = add(id++, world_kind_player);
        r->squad_member = 1;
        r->in_combat = 1;
        append_call call = {r, {}};
        call.q.ev.src_id = r->unique_id;
        call.q.category = CAT_DIRECT_DAMAGE;
        call.q.ev.value = 10;
        slot_pool* old = r->events;
        // The lock is taken before the thread starts, so the filer can't finish on the old pool
        // ahead of the swap.
        pool_lock(old);
        HANDLE t = CreateThread(nullptr, 0, append_from_event_thread, &call, 0, nullptr);
        // Until the filer waits for the pool's lock.
        for (uint32_t waited = 0; *(volatile LONG*)&old->lock.LockCount < 1 && waited < 10000; waited++) Sleep(1);
        w.swap(r);
        // Frees the waiting filer only now that the record has its new pool. It has to look at the
        // record's pool again after getting the lock, or the event would go to the old one.
        pool_unlock(old);
        ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
        CloseHandle(t);
        ASSERT_NE(r->events, old);
        // The new pool starts empty, so a count of 1 is the filed event, neither lost nor stored
        // twice.
        EXPECT_EQ(pool_count(r->events), 1u);
    }
}

// A removed record outlives every event posted before its removal, however far
// behind the event thread is: here the event thread is held inside an event
// that names the record for several times the free's delay.
struct held_thread {
    // Both events are manual-reset and start unsignaled. Once set they stay set, so it doesn't
    // matter whether the signal or the wait comes first.
    HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE go_on = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};
// Points to the running test's local object; null turns the holding off.
held_thread* g_held = nullptr;

void held_process(combat_context*, queued_event* q)
{
    // Only the marked skill is held, so other events pass straight through. The processor owns the
    // event it gets and frees it on both paths.
    if (g_held && q->ev.skill == 4242) {
        SetEvent(g_held->entered);
        WaitForSingleObject(g_held->go_on, INFINITE);
    }
    event_free(q);
}

TEST_F(AgentTest, RemovedRecordOutlivesTheEventsPostedBeforeItsRemoval)
{
    held_thread held;
    g_held = &held;
    event_processors saved = g_event_processors;
    // Installed before the thread is started, so the first event already meets the holding
    // version.
    g_event_processors = {held_process, held_process};
    agent_free_delay_ms = 100;
    ASSERT_TRUE(worker_thread_create(&g_main.thread_event, worker_event_thread, nullptr, THREAD_PRIORITY_NORMAL));
    HANDLE thread = g_main.thread_event;

    agent_record* r = add(60, world_kind_character);
    event_post_direct_damage(&g_combat, r, sentinel(), 4242, 10, 0, 0);
    // From here on the event thread is surely inside the processor with an event that names r.
    // Without this wait, the removal could run before the event was picked up.
    ASSERT_EQ(WaitForSingleObject(held.entered, 10000), WAIT_OBJECT_0);
    // Counted after the post, so the event's own memory is included and an equal count later means
    // that nothing was freed.
    uint64_t blocks = heap_stats.blocks;
    remove(r);
    // 500 ms against a delay of 100 ms: a free that went by the timer alone would have happened by
    // now.
    Sleep(agent_free_delay_ms * 5);
    EXPECT_EQ(heap_stats.blocks, blocks) << "the record was freed while the event thread still held an event naming it";
    // Must come before the wait for the thread, which otherwise would stay in its endless wait for
    // go_on.
    SetEvent(held.go_on);

    // Replacing the handle is what lets the worker's loop end. The local copy is kept for the wait
    // and the close.
    g_main.thread_event = INVALID_HANDLE_VALUE;
    EXPECT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    CloseHandle(thread);
    // The worker reads these globals, so they are restored only after it has ended; the two events
    // are closed last for the same reason.
    g_event_processors = saved;
    g_held = nullptr;
    CloseHandle(held.entered);
    CloseHandle(held.go_on);
}

// The game thread binds and removes records while two threads look them up and
// lock them; the test ending is the check for deadlocks.
struct stress_state {
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> hits{0};
    std::atomic<uint32_t> walked{0};
};

DWORD WINAPI stress_lookups(void* arg)
{
    auto* st = (stress_state*)arg;
    // Different seeds send the two lookup threads through different sequences of ids.
    uint32_t seed = GetCurrentThreadId();
    while (!st->stop.load()) {
        seed = seed * 1103515245u + 12345u;
        // The upper bits are used because the low bits of such a generator repeat after short
        // periods. The result is an id from 1 to 64.
        uint16_t id = (uint16_t)(1 + (seed >> 16) % 64);
        agent_record* r = agent_find_live(&g_combat, gcall_agent_by_id(id));
        if (r == g_combat.sentinel) continue;
        // The record may be removed between the lookup and this lock. The delayed free is what
        // keeps its lock and fields readable then.
        agent_lock(r);
        if (r->instance_id == id && r->name[0] == 'a') st->hits.fetch_add(1);
        agent_unlock(r);
    }
    return 0;
}

DWORD WINAPI stress_walk(void* arg)
{
    auto* st = (stress_state*)arg;
    while (!st->stop.load()) {
        // The slots lock is held for the whole walk and the record locks are taken inside it. Code
        // that takes a record lock first and then this one could deadlock with the walk.
        combat_slots_lock(&g_combat);
        for (uint32_t i = 0; i < g_combat.slot_count; i++) {
            agent_record* r = combat_tracked_at(&g_combat, i);
            if (r == g_combat.sentinel) continue;
            agent_lock(r);
            if (r->unique_id >= first_unique_id) st->walked.fetch_add(1);
            agent_unlock(r);
        }
        combat_slots_unlock(&g_combat);
        // Gives up the rest of the time slice, so the binding thread gets a chance at the slots
        // lock.
        Sleep(0);
    }
    return 0;
}

TEST_F(AgentTest, StressBindRemoveAgainstLookupsAndLocks)
{
    g_main.cache_chunk = 2048;      // small pools: many records live until their free
    agent_free_delay_ms = 1000;
    stress_state st;
    HANDLE threads[3] = {
        CreateThread(nullptr, 0, stress_lookups, &st, 0, nullptr),
        CreateThread(nullptr, 0, stress_lookups, &st, 0, nullptr),
        CreateThread(nullptr, 0, stress_walk, &st, 0, nullptr),
    };
    // Indexed by agent id from 1 to 64; entry 0 is unused. Null means that the id is free, which
    // decides whether a cycle binds or removes.
    agent_record* bound[65] = {};
    uint32_t seed = 7, cycles = 0;
    uint64_t start = clock_now_ms();
    while (clock_now_ms() - start < 4000) {
        seed = seed * 1103515245u + 12345u;
        uint16_t id = (uint16_t)(1 + (seed >> 16) % 64);
        if (bound[id]) {
            // The address is taken from the record before its removal, and the game agent goes
            // after the record that refers to it.
            world_agent* ga = (world_agent*)(uintptr_t)bound[id]->game_agent;
            agent_remove(bound[id]);
            world_remove_agent(ga);
            bound[id] = nullptr;
        } else {
            // The game agent has to exist before the bind. From the bind on, the other threads can
            // find the record, even though its kind is set one line later.
            world_add_agent(id, world_kind_attack_target);
            bound[id] = agent_record_init((agent_record*)heap_alloc_untracked(sizeof(agent_record)));
            agent_bind(bound[id], id);
            bound[id]->kind = world_kind_attack_target;
        }
        cycles++;
        if (cycles % 4 == 0) Sleep(1);
    }
    st.stop.store(true);
    // The limit of 60 s turns a deadlock into a failed test instead of a run that never ends.
    DWORD waited = WaitForMultipleObjects(3, threads, TRUE, 60000);
    // Closed before the assertion, which leaves the function at once when it fails.
    for (HANDLE t : threads) CloseHandle(t);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "lookup threads did not end";
    for (agent_record*& r : bound)
        if (r) agent_remove(r);
    printf("stress: %u bind/remove cycles, %u locked lookups, %u walked records\n", cycles,
           st.hits.load(), st.walked.load());
    // Low bounds that hold on a slow machine; they only rule out a run in which one side never got
    // to work.
    EXPECT_GT(cycles, 100u);
    EXPECT_GT(st.hits.load(), 0u);
    EXPECT_GT(st.walked.load(), 0u);
}

// The game's hooks on two game threads at once: one binds and removes squad
// members and runs the combat-state hook for them (entries start squad fights,
// so removals happen during running fights), the other runs the per-frame
// fight-end check, which ends those fights; a third walks and locks the records
// as the windows do. The test ending is the check for deadlocks.
struct fight_stress {
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> frames{0};
};

DWORD WINAPI stress_frames(void* arg)
{
    auto* st = (fight_stress*)arg;
    while (!st->stop.load()) {
        // Runs with no lock taken by the caller, about once per millisecond, against entries and
        // removals on the test's thread.
        combat_end_check(&g_combat);
        st->frames.fetch_add(1);
        Sleep(1);
    }
    return 0;
}

TEST_F(AgentTest, StressCombatStateRemovalDuringFightsAndTheFightEndCheck)
{
    g_main.cache_chunk = 2048;
    agent_free_delay_ms = 1000;
    world_agent* self_agent = nullptr;
    // The self agent has id 1, and the loop draws ids from 2 to 64, so it is never removed while
    // the threads run.
    agent_record* self = add(1, world_kind_player, &self_agent);
    world_character_of(self_agent)->state |= 0x08;   // controlled: the self agent
    self->squad_member = 1;
    g_combat.self = self;
    fight_stress fights;
    stress_state lookups;
    HANDLE threads[3] = {
        CreateThread(nullptr, 0, stress_frames, &fights, 0, nullptr),
        CreateThread(nullptr, 0, stress_walk, &lookups, 0, nullptr),
        CreateThread(nullptr, 0, stress_lookups, &lookups, 0, nullptr),
    };
    agent_record* bound[65] = {};
    world_agent* agents[65] = {};
    uint32_t seed = 21, cycles = 0, entries = 0, fights_seen = 0, removed_in_fight = 0;
    uint64_t start = clock_now_ms();
    while (clock_now_ms() - start < 5000) {
        seed = seed * 1103515245u + 12345u;
        uint16_t id = (uint16_t)(2 + (seed >> 16) % 63);
        // Taken from other bits than the id. 0 removes, 1 and 2 enter, 3 exits, so entries come
        // about twice as often as exits and keep starting fights.
        uint32_t action = (seed >> 8) % 4;
        if (!bound[id]) {
            agents[id] = world_add_agent(id, world_kind_player);
            bound[id] = agent_record_init((agent_record*)heap_alloc_untracked(sizeof(agent_record)));
            agent_bind(bound[id], id);
            bound[id]->squad_member = 1;
        } else if (action == 0) {
            // Read without a lock. The frame thread may end the fight at that moment, so this is a
            // count for the checks below and no exact figure.
            if (g_combat.squad_fight_start_ms) removed_in_fight++;
            agent_remove(bound[id]);
            world_remove_agent(agents[id]);
            bound[id] = nullptr;
        } else {
            // The game's in-combat bit leads: entry needs it clear, exit set.
            world_character* ch = world_character_of(agents[id]);
            bool entering = action != 3;
            // The complement is computed as an int; the cast brings it back to the byte mask 0xDF,
            // which clears just this bit.
            if (entering) ch->state &= (uint8_t)~0x20;
            else ch->state |= 0x20;
            agent_combat_state(bound[id], entering ? 1 : 0);
            entries += entering;
            if (g_combat.squad_fight_start_ms) fights_seen++;
        }
        cycles++;
        if (cycles % 8 == 0) Sleep(1);
    }
    // Two flags, because the frame thread has its own state while the walk and the lookups share
    // the other.
    fights.stop.store(true);
    lookups.stop.store(true);
    DWORD waited = WaitForMultipleObjects(3, threads, TRUE, 60000);
    for (HANDLE t : threads) CloseHandle(t);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "a game or window thread did not end";
    for (agent_record*& r : bound)
        if (r) agent_remove(r);
    // A fight may still be running when the loop stops. It is ended after the other threads are
    // gone and the loop's records are removed.
    combat_end(&g_combat);
    g_combat.self = g_combat.sentinel;
    printf("fight stress: %u cycles, %u entries, %u frames, %u removals during a fight\n", cycles, entries,
           fights.frames.load(), removed_in_fight);
    // Without these the test could pass having never met the case it is for, a removal during a
    // running fight.
    EXPECT_GT(fights_seen, 0u);
    EXPECT_GT(removed_in_fight, 0u);
    EXPECT_GT(fights.frames.load(), 100u);
}

}  // namespace
