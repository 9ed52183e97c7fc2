/*
 * Exercises the combat context's lookups, name and skill requests, fight summary and formula tests
 * against a live g_combat. The fixture builds the context and a test world before each test and,
 * afterwards, waits for the tracked heap to return to its starting size, so whatever a test
 * allocates or hangs on the context itself must be released or detached first. Misses are expected
 * to yield shared fallbacks, such as the sentinel record or the default name, instead of null. For
 * names, a lookup pushes a request through g_combat_links, where a recorder can catch it, and the
 * test then plays the answer by calling combat_on_name_resolved itself.
 */
#include <string.h>
#include <string>
#include <vector>

#include "combat/fight.h"
#include "combat/skills.h"
#include "tests/combat/combat_fixture.h"

namespace {

using ContextTest = CombatTest;

// One captured name request. The target is kept as a raw pointer so that a test can compare it
// with the address of the record that asked.
struct pushed {
    uint32_t id, kind, text_id;
    void* target;
};
// Lives for the whole test run and the fixture does not reset it, so a test that installs
// record_push has to clear it first or its counts include earlier pushes.
std::vector<pushed> g_pushed;

// Takes the place of the namereq_push link and answers 1 for each request without resolving
// anything, so a name stays in the requested state until the test delivers an answer. The fixture
// puts the old links back in TearDown.
uint32_t record_push(name_queue*, uint32_t id, uint32_t kind, uint32_t text_id, void* target)
{
    g_pushed.push_back({id, kind, text_id, target});
    return 1;
}

// Builds an answerable request that is not tied to an agent. It comes from the tracked heap and no
// test frees it: combat_on_name_resolved takes it over, and a request never handed there would
// fail the fixture's heap check. The size matters for text buffers (kind 2), which pass their
// capacity.
name_request* request(uint32_t kind, void* target, uint32_t size = 0)
{
    auto* r = (name_request*)heap_alloc(sizeof(name_request));
    r->kind = kind;
    r->target = target;
    r->size = size;
    return r;
}

TEST_F(ContextTest, StartsWithTheDocumentedValues)
{
    const combat_context& c = g_combat;
    EXPECT_EQ(c.next_unique_id, 2000u);
    // The comparison is bytewise, so element width and order count too: slots 3, 7, 8 and 9 hold 0
    // and the other six hold 65535.
    const uint32_t types[10] = {65535, 65535, 65535, 0, 65535, 65535, 65535, 0, 0, 0};
    EXPECT_EQ(memcmp(c.special_buff_types, types, sizeof types), 0);
    EXPECT_EQ(c.count_mark, 1);
    EXPECT_EQ(c.message_counter, 1);
    EXPECT_STREQ(c.default_name->text, "0");
    EXPECT_EQ(c.target_name, c.default_name);
    EXPECT_EQ(c.map_name, c.default_name);
    EXPECT_EQ(c.evaluators[127], &skill_formula_default);
    // Delivery ids start at 1 and rise by one per kind.
    EXPECT_EQ(combat_next_delivery_id(&g_combat, 0), 1u);
    EXPECT_EQ(combat_next_delivery_id(&g_combat, 0), 2u);
    EXPECT_EQ(combat_next_delivery_id(&g_combat, 1), 1u);
    // The fixed records and every agent pointer start at the sentinel.
    EXPECT_STREQ(c.sentinel->name, "0");
    // The sentinel is its own master, so following master links from a fresh record ends on a
    // readable record and never on null.
    EXPECT_EQ(c.sentinel->master, c.sentinel);
    EXPECT_STREQ(c.self_stats->name, "l");
    EXPECT_EQ(c.self_stats->squad_member, 1);
    EXPECT_EQ(c.self_stats->master, c.sentinel);
    for (agent_record* p : {c.self, c.last_hostile_target, c.current_target, c.tagged_member})
        EXPECT_EQ(p, c.sentinel);
}

// First shows that the agent address and the character address both lead to the same record, then
// breaks one condition at a time and expects the sentinel.
TEST_F(ContextTest, LookupsGiveTheSentinelForEveryMiss)
{
    world_agent* ga;
    agent_record* r = add(7, world_kind_player, &ga);
    uint64_t a = world_addr(ga);
    ASSERT_EQ(agent_find(&g_combat, a), r);
    ASSERT_EQ(agent_find_live(&g_combat, a), r);
    EXPECT_EQ(agent_find_by_object(&g_combat, world_addr(world_character_of(ga))), r);
    EXPECT_EQ(agent_find_live_by_character(&g_combat, world_addr(world_character_of(ga))), r);
    EXPECT_EQ(agent_find_live_by_self(&g_combat, a), r);

    // An unbound agent, one whose link points at unreadable memory, one whose linked
    // record has another instance id.
    world_agent* unbound = world_add_agent(8, world_kind_player);
    // Agent 9 is marked present by hand, which leaves the unreadable link as the reason for the
    // miss. The lookup has to survive reading through it.
    world_agent* faulty = world_add_agent(9, world_kind_player);
    g_combat.present[9] = 1;
    gmem_agent_set_record(world_addr(faulty), world_addr(world_noaccess()));
    world_agent* other = world_add_agent(10, world_kind_player);
    g_combat.present[10] = 1;
    // The link leads to a perfectly readable record, but r is bound to id 7 and this agent has id
    // 10, so the ids disagree and the record must not be returned.
    gmem_agent_set_record(world_addr(other), (uint64_t)(uintptr_t)r);
    for (uint64_t miss : {0ull, world_addr(unbound), world_addr(faulty), world_addr(other)}) {
        EXPECT_EQ(agent_find(&g_combat, miss), sentinel());
        EXPECT_EQ(agent_find_live(&g_combat, miss), sentinel());
    }

    // Not live: being removed by the game.
    ga->flags |= world_flag_removing;
    // The plain lookup ignores the removing flag and only the live one refuses. Code that still
    // needs the record during removal therefore depends on agent_find.
    EXPECT_EQ(agent_find(&g_combat, a), r);
    EXPECT_EQ(agent_find_live(&g_combat, a), sentinel());
    // Cleared again so that the next miss can come only from the reused id, not from the flag.
    ga->flags &= ~world_flag_removing;

    // The game reused the instance id for a new agent before removing the old one.
    world_agent* reused = world_add_agent(7, world_kind_player);
    // Id 7 now belongs to the newer agent, so the old address no longer counts as live. The newer
    // address misses as well, because no record has been bound to it yet.
    EXPECT_EQ(agent_find_live(&g_combat, a), sentinel());
    EXPECT_EQ(agent_find(&g_combat, world_addr(reused)), sentinel());

    EXPECT_EQ(combat_tracked_at(&g_combat, 60000), sentinel());
    EXPECT_EQ(combat_target(&g_combat, 0), sentinel());
    EXPECT_EQ(combat_target(&g_combat, 1), sentinel());
    EXPECT_EQ(r->master, sentinel());
}

// Storing a record in self is not enough: the lookup also wants bit 0x08 in the character's state,
// and gives the sentinel until it is set.
TEST_F(ContextTest, SelfAgentOnlyWhileControlled)
{
    world_agent* ga;
    agent_record* r = add(3, world_kind_player, &ga);
    g_combat.self = r;
    EXPECT_EQ(combat_self_agent(&g_combat), sentinel());
    world_character_of(ga)->state |= 0x08;
    EXPECT_EQ(combat_self_agent(&g_combat), r);
}

// Checks the order of precedence. A real last hostile target supplies its own unique id, the
// sentinel there lets stored_target_id (77) through, and a selected history fight forces 0 over
// both.
TEST_F(ContextTest, TargetIdIsZeroWhileAHistoryFightIsSelected)
{
    agent_record* t = add(4, world_kind_character);
    g_combat.last_hostile_target = t;
    g_combat.stored_target_id = 77;
    EXPECT_EQ(combat_target_id(&g_combat), t->unique_id);
    g_combat.last_hostile_target = sentinel();
    EXPECT_EQ(combat_target_id(&g_combat), 77u);

    g_combat.last_hostile_target = t;
    fight_history_record h = {};
    g_combat.history_selected = &h;
    EXPECT_EQ(combat_target_id(&g_combat), 0u);
    // Besides ending the selection, this drops the pointer to a local variable before the fixture
    // destroys the context.
    g_combat.history_selected = nullptr;
    // A non-zero target_id gives 0 just as a selected history fight does, even though t is still
    // the last hostile target.
    g_combat.target_id = 5;
    EXPECT_EQ(combat_target_id(&g_combat), 0u);
}

TEST_F(ContextTest, DisconnectedLookupTakesOnlyUnexpiredMatches)
{
    ring_list* cache = g_combat.disconnected_cache;
    uint64_t now = clock_now_ms();
    // The setting is in minutes: the fixture's 30 become 1,800,000 ms.
    uint64_t minutes = (uint64_t)g_main.disconnected_history_time * 60000;
    disconnected_cache_entry e = {};
    memset(e.player_id, 0xAB, 16);
    e.unique_id = 111;
    e.cached_ms = now - minutes;          // exactly N minutes old: expired
    rlist_push_front(cache, &e);
    e.unique_id = 222;
    // One minute younger than the limit, that is 1,740,000 ms old, which leaves the test ample
    // time to run before this entry expires too.
    e.cached_ms = now - minutes + 60000;
    rlist_push_front(cache, &e);
    // Copies the unexpired time but changes the player id below. Being pushed last, it sits in
    // front of the match, so the lookup has to compare ids and not just take the first fresh
    // entry.
    disconnected_cache_entry other = e;
    memset(other.player_id, 0xCD, 16);
    other.unique_id = 333;
    rlist_push_front(cache, &other);

    disconnected_cache_entry out = {};
    ASSERT_EQ(disconnected_lookup(&g_combat, e.player_id, &out), 1u);
    EXPECT_EQ(out.unique_id, 222u);
    EXPECT_EQ(disconnected_lookup(&g_combat, e.player_id, &out), 0u);   // taken out; 111 expired
    // Three entries went in and the match was removed, which leaves 111 and 333.
    EXPECT_EQ(cache->count, 2u);   // the expired one is left for the housekeeping
}

TEST_F(ContextTest, NameRecordsRetryAfterTwoSecondsAtMostTenTimes)
{
    g_pushed.clear();
    g_combat_links.namereq_push = record_push;
    slot_pool* pool = g_combat.name_pools[NAME_POOL_SPECIES];
    // Id 0 never gets an entry of its own, and the find on the next line shows that finding does
    // not create one either: both give the shared default name.
    EXPECT_EQ(name_record_get(&g_combat, 0, 5, 1, pool), g_combat.default_name);
    EXPECT_EQ(name_record_find(&g_combat, 42, pool), g_combat.default_name);

    // The first get creates the entry, uses the id in decimal as provisional text and sends the
    // first request, which already counts as one of the ten tries.
    name_record* n = name_record_get(&g_combat, 42, 900, 1, pool);
    EXPECT_STREQ(n->text, "42");
    EXPECT_EQ(n->state, NAME_REQUESTED);
    EXPECT_EQ(n->tries, 1);
    ASSERT_EQ(g_pushed.size(), 1u);
    EXPECT_EQ(g_pushed[0].id, 42u);
    EXPECT_EQ(g_pushed[0].kind, 1u);
    EXPECT_EQ(g_pushed[0].text_id, 900u);
    EXPECT_EQ(g_pushed[0].target, n);
    EXPECT_EQ(name_record_find(&g_combat, 42, pool), n);

    // An empty answer allows a new request only once 2000 ms have passed.
    combat_on_name_resolved(request(1, n), L"");
    // An empty answer returns the entry to idle without touching its text, so the number stays
    // visible while a retry is pending.
    EXPECT_EQ(n->state, NAME_IDLE);
    EXPECT_EQ(name_record_get(&g_combat, 42, 900, 1, pool), n);
    EXPECT_EQ(n->tries, 1);
    for (int i = 0; i < 20; i++) {
        // Backdates the wait instead of sleeping. Of the 20 rounds, nine raise tries from 1 to 10
        // and the other eleven must push nothing.
        n->retry_ms = clock_now_ms() - 2001;
        name_record_get(&g_combat, 42, 900, 1, pool);
        // Puts the entry back to idle as an empty answer would; otherwise it would stay requested
        // and the next round would not test the limit on tries.
        n->state = NAME_IDLE;
    }
    EXPECT_EQ(n->tries, 10);
    EXPECT_EQ(g_pushed.size(), 10u);
    EXPECT_STREQ(n->text, "42");
}

TEST_F(ContextTest, NameAnswersAreCutStrippedAndTerminated)
{
    name_record* n = name_record_get(&g_combat, 5, 0, 1, g_combat.name_pools[NAME_POOL_GADGET]);
    // The line break is dropped, not turned into a space, so the two words run together.
    combat_on_name_resolved(request(1, n), L"Flame\nLegion");
    EXPECT_STREQ(n->text, "FlameLegion");
    EXPECT_EQ(n->state, NAME_RESOLVED);
    EXPECT_EQ(n->retry_ms, 0u);

    // A long answer of two-byte characters stops before 128 bytes at a character edge.
    std::wstring longer(300, L'\u00e9');
    combat_on_name_resolved(request(1, n), longer.c_str());
    // The answer would need 600 bytes; 126 is 63 whole characters of two bytes, so no half
    // character is left at the end.
    EXPECT_EQ(strlen(n->text), 126u);
    EXPECT_EQ(n->text[128], 0);

    // Here the size passed with the request is the limit: 16 bytes hold 15 characters and the
    // terminator.
    char buffer[16] = {};
    combat_on_name_resolved(request(2, buffer, sizeof buffer), L"Mesmer of the long name");
    EXPECT_STREQ(buffer, "Mesmer of the l");
    combat_on_name_resolved(request(7, buffer), L"ignored");   // any other kind: only freed
    EXPECT_STREQ(buffer, "Mesmer of the l");
}

// A request made for an agent updates both the shared name entry and the agent's record. The
// record may be gone by the time the answer comes, so the write to it depends on the agent still
// being the same one.
TEST_F(ContextTest, AnAnswerForARemovedAgentIsDropped)
{
    agent_record* r = add(12, world_kind_gadget);
    name_record* n = name_record_get(&g_combat, 9, 0, 1, g_combat.name_pools[NAME_POOL_GADGET]);
    name_request* first = combat_agent_name_request(n, 1, 0, r);
    combat_on_name_resolved(first, L"Arrow Cart");
    EXPECT_STREQ(r->name, "Arrow Cart");
    EXPECT_EQ(r->name_resolved, 1);

    // Both requests are made while r is alive and answered after its removal: one targets the
    // shared entry, the other points straight into the record's own text.
    name_request* late_name = combat_agent_name_request(n, 1, 0, r);
    name_request* late_text = combat_agent_name_request(r->name, 2, 64, r);
    agent_free_delay_ms = 1000;   // r stays readable for the checks below
    // Uses the fixture's remove, which also takes r off its list; otherwise TearDown would remove
    // the same record a second time.
    remove(r);
    combat_on_name_resolved(late_name, L"Ballista");
    combat_on_name_resolved(late_text, L"Trebuchet");
    EXPECT_STREQ(n->text, "Ballista");      // the name entry lives on
    EXPECT_STREQ(r->name, "Arrow Cart");    // the record is not written any more

    // The same instance id bound to a new record: the old request still does not match.
    agent_record* again = add(12, world_kind_gadget);
    // The target is the new record's buffer but the request is tied to r. Neither a valid target
    // nor the matching instance id 12 may let the answer through, so the new record keeps its
    // provisional name.
    name_request* stale = combat_agent_name_request(again->name, 2, 64, r);
    combat_on_name_resolved(stale, L"Catapult");
    EXPECT_STREQ(again->name, "ag12");
}

TEST_F(ContextTest, SkillEntriesLoadOnceAndRequestTheirNames)
{
    g_pushed.clear();
    g_combat_links.namereq_push = record_push;
    // No table yet: a harmless entry that is never loaded.
    EXPECT_EQ(skill_record_get(&g_combat, 5, nullptr)->name, nullptr);

    std::vector<skill_record> table(100);
    for (uint32_t i = 0; i < 100; i++) table[i].id = table[i].leader_id = i;
    std::vector<uint32_t> named(100);
    // The context only borrows the storage of these local vectors, so the pointers have to be
    // cleared before the test returns.
    g_combat.skills = table.data();
    g_combat.skill_count = 100;
    g_combat.named_skills = named.data();
    auto* def = world_new<world_skill_def>();
    def->kind = 63;
    def->id = 42;
    def->name_id = 4242;
    world_content_add(63, 42, def);

    // Valid indexes are 0 to 99. An index equal to the count, like 5000 below, falls back to entry
    // 0 and does not read past the table.
    EXPECT_EQ(skill_record_at(&g_combat, 100), &table[0]);
    skill_record* zero = skill_record_get(&g_combat, 5000, nullptr);
    EXPECT_EQ(zero, &table[0]);
    EXPECT_STREQ(zero->name, "0");
    EXPECT_EQ(zero->loaded, 1);

    skill_record* r = skill_record_get(&g_combat, 42, "Fireball");
    // The caller's name serves as provisional text until the requested one arrives.
    EXPECT_STREQ(r->name, "Fireball");
    EXPECT_EQ(r->content, world_addr(def));
    EXPECT_EQ(r->name_state, NAME_REQUESTED);
    // Exactly one push also proves that loading entry 0 above requested nothing. The text id comes
    // from the content definition registered for skill 42.
    ASSERT_EQ(g_pushed.size(), 1u);
    EXPECT_EQ(g_pushed[0].kind, 0u);
    EXPECT_EQ(g_pushed[0].text_id, 4242u);
    // The entry is already loaded, so a second get must not ask again.
    skill_record_get(&g_combat, 42, nullptr);
    EXPECT_EQ(g_pushed.size(), 1u);

    combat_on_name_resolved(request(0, r), L"Fire\nball");
    EXPECT_STREQ(r->name, "Fireball");
    EXPECT_EQ(r->name_state, NAME_RESOLVED);
    // A resolved name also adds the skill's id to the first free place of named_skills.
    EXPECT_EQ(named[0], 42u);
    EXPECT_EQ(named[1], 0u);

    // The names belong to the tracked heap and the vector does not free them, so skipping this
    // loop would fail the fixture's heap check.
    for (skill_record& s : table) heap_free(s.name);
    g_combat.skills = nullptr;
    g_combat.skill_count = 0;
    g_combat.named_skills = nullptr;
}

TEST_F(ContextTest, ViewSummaryComesFromTheSelectedNewestOrLiveFight)
{
    fight_history_record* h = new fight_history_record();
    h->start_ms = 100;
    h->end_ms = 900;
    // The wanted player is put second, so the search must match owner_id and cannot just take the
    // first player.
    h->player_count = 2;
    h->players[1].owner_id = 3000;
    h->players[1].profession = 7;
    h->players[1].subgroup = 4;

    view_summary out = {};
    g_combat.squad_fight_start_ms = 50;
    g_combat.squad_last_activity_ms = 60;
    combat_view_summary_fill(&g_combat, &out, 3000);   // no history: the live fight
    EXPECT_EQ(out.start_ms, 50u);
    EXPECT_EQ(out.events, g_combat.fight_events);
    EXPECT_EQ(out.from_view, 0);

    g_combat.history = h;
    combat_view_summary_fill(&g_combat, &out, 3000);   // a fight runs: still live
    EXPECT_EQ(out.start_ms, 50u);
    // A start time of 0 means no fight is running, and only then does the newest history record
    // take over.
    g_combat.squad_fight_start_ms = 0;
    combat_view_summary_fill(&g_combat, &out, 3000);   // the newest record
    EXPECT_EQ(out.start_ms, 100u);
    // The summary points into the history record and holds no copy, so it is usable only as long
    // as that record exists.
    EXPECT_EQ(out.stats, &h->players[1]);
    EXPECT_EQ(out.profession, 7u);
    EXPECT_EQ(out.from_view, 0);

    g_combat.history_selected = h;
    // The selected range lies inside the record's 100 to 900, so the times expected below can come
    // only from the view.
    g_combat.history_view_start = 200;
    g_combat.history_view_end = 300;
    combat_view_summary_fill(&g_combat, &out, 3000);
    EXPECT_EQ(out.from_view, 1);
    EXPECT_EQ(out.start_ms, 200u);
    EXPECT_EQ(out.end_ms, 300u);
    EXPECT_EQ(out.time_override, 1);

    // The test owns h, so the context must let go of it before the delete; TearDown would
    // otherwise destroy a context that points at freed memory.
    g_combat.history = g_combat.history_selected = nullptr;
    delete h;
}

// Flag 0 stands for no destination at all: the loop then passes null and the map fields alone
// decide.
struct mode_case {
    uint32_t flag;      // buff flag of the destination, 0 none
    uint16_t ordinary, wvw, nosim;
    uint32_t map_level;
    uint8_t expect[7];  // modes 0..6
};

TEST_F(ContextTest, FormulaModesFollowTheDestinationThenTheMap)
{
    // Mode 0 is met in each row and mode 6 in none. An ordinary map or flag 6 meets modes 1 and 4,
    // a WvW map or flag 7 meets mode 3, and a no-simulation map or flag 8 meets mode 2. Mode 5 is
    // met only in the row with map_level 7.
    const mode_case cases[] = {
        {0, 1, 0, 0, 0, {1, 1, 0, 0, 1, 0, 0}},
        {0, 0, 1, 0, 0, {1, 0, 0, 1, 0, 0, 0}},
        {0, 0, 0, 1, 7, {1, 0, 1, 0, 0, 1, 0}},
        {6, 0, 1, 1, 0, {1, 1, 0, 0, 1, 0, 0}},   // the destination's flag wins over the map
        {7, 1, 0, 0, 0, {1, 0, 0, 1, 0, 0, 0}},
        {8, 1, 1, 0, 0, {1, 0, 1, 0, 0, 0, 0}},
    };
    agent_record* d = add(20, world_kind_player);
    for (const mode_case& c : cases) {
        // All cases share one record, so a flag left from the previous row would otherwise still
        // apply.
        memset(d->buff_flags, 0, sizeof d->buff_flags);
        if (c.flag) d->buff_flags[c.flag] = 1;
        g_combat.map_is_ordinary = c.ordinary;
        g_combat.map_is_wvw = c.wvw;
        g_combat.map_no_simulation = c.nosim;
        g_main.map_level = c.map_level;
        for (uint32_t m = 0; m < 7; m++)
            EXPECT_EQ(formula_mode_met(&g_combat, m, c.flag ? d : nullptr), c.expect[m])
                << "flag " << c.flag << " mode " << m;
    }
    g_main.map_level = 0;

    // Bit n of the mask asks for mode n, and an empty mask is met anywhere. For example 0xA asks
    // for modes 1 and 3, while a no-simulation map meets only 0 and 2, so the result is 0.
    struct { uint32_t mask; uint16_t ordinary, wvw, nosim; uint32_t expect; } masks[] = {
        {0, 0, 0, 0, 1}, {1, 0, 0, 0, 1}, {2, 1, 0, 0, 1}, {2, 0, 1, 0, 0},
        {8, 0, 1, 0, 1}, {4, 0, 0, 1, 1}, {4, 0, 0, 0, 0}, {0xA, 0, 0, 1, 0},
    };
    for (auto& m : masks) {
        g_combat.map_is_ordinary = m.ordinary;
        g_combat.map_is_wvw = m.wvw;
        g_combat.map_no_simulation = m.nosim;
        EXPECT_EQ(formula_mode_mask_met(&g_combat, m.mask), m.expect) << m.mask;
    }
}

// The words in w add up: each step keeps the earlier conditions and changes one thing, so a
// changed result can be traced to that one condition.
TEST_F(ContextTest, FormulaConditionsNeedEveryTest)
{
    // Keeps both trait numbers used below, 33 and 34, within the count.
    g_combat.trait_count = 64;
    g_combat.map_is_ordinary = 1;
    agent_record* src = add(21, world_kind_player);
    agent_record* dst = add(22, world_kind_character);
    agent_traitset_create(src);
    agent_traitset_set(src, 33, 1);
    uint32_t w[14] = {};
    w[7] = 0x10;                                           // a non-player destination
    EXPECT_EQ(formula_condition_met(&g_combat, src, dst, w), 1u);
    w[7] = 0x08;
    EXPECT_EQ(formula_condition_met(&g_combat, src, dst, w), 0u);
    w[7] = 0x10 | 0x02;                                    // needs buff flag 9
    EXPECT_EQ(formula_condition_met(&g_combat, src, dst, w), 0u);
    dst->buff_flags[9] = 1;
    EXPECT_EQ(formula_condition_met(&g_combat, src, dst, w), 1u);
    w[8] = 33;                                             // source trait
    EXPECT_EQ(formula_condition_met(&g_combat, src, dst, w), 1u);
    w[8] = 34;
    EXPECT_EQ(formula_condition_met(&g_combat, src, dst, w), 0u);
    // Restores the trait that src has, so that the mode set next is the only condition left to
    // fail.
    w[8] = 33;
    // This word is a mode number, not a mask. Read as a mask, 3 would ask for modes 0 and 1, which
    // the ordinary map set above meets.
    w[6] = 3;                                              // World versus World only
    EXPECT_EQ(formula_condition_met(&g_combat, src, dst, w), 0u);
}

}  // namespace
