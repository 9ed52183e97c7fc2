/*
 * Checks two things about a fight: the verdict on whether its log is saved, and the path from
 * combat start to the job handed to the log writer. The verdict tests feed settings and plain
 * numbers to fight_verdict_of, while the lifecycle tests drive combat on a fake game with the
 * writer's start replaced by a function that collects jobs. Both fixtures overwrite the global
 * g_main and put its bytes back afterwards. Message checks depend on a moving mark in the log
 * ring, so reading the lines also consumes them.
 */
#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "base/msglog.h"
#include "combat/cblg.h"
#include "combat/fight.h"
#include "combat/worker.h"
#include "tests/combat/combat_fixture.h"
#include "tests/combat/posted_capture.h"

namespace {

// ---- the verdict on its own ----

struct verdict_settings {
    // Filled by position in the table below, so the field order is part of the data: {1, 1, 10,
    // 10, 5, 50, 50, 1, 3, 1} means both switches on, 10 s minimums, squad 5 to 50, 50 percent,
    // one enemy and a 3 s history minimum.
    uint32_t saving, savewvw, pve_min, wvw_min, minsq, maxsq, pctsq, minenemy, min_fight, ignore_hist;
};

// Needs no fake game, because the verdict is computed from its input record and the settings in
// g_main.
class VerdictTest : public ::testing::Test {
protected:
    main_state saved_;
    // The whole global is copied as raw bytes, so a newly used setting needs no restore code of
    // its own. Pointers inside it are copied as pointers; what they point to is not saved.
    void SetUp() override { memcpy((void*)&saved_, (const void*)&g_main, sizeof saved_); }
    void TearDown() override { memcpy((void*)&g_main, (const void*)&saved_, sizeof saved_); }
    static void apply(const verdict_settings& s)
    {
        g_main.boss_encounter_saving = s.saving;
        g_main.boss_encounter_savewvw = s.savewvw;
        g_main.minimum_log_duration_pve = s.pve_min;
        g_main.minimum_log_duration = s.wvw_min;
        g_main.boss_encounter_minsq = s.minsq;
        g_main.boss_encounter_maxsq = s.maxsq;
        g_main.boss_encounter_pctsq = s.pctsq;
        g_main.boss_encounter_minenemy = s.minenemy;
        g_main.minimum_fight_duration = s.min_fight;
        g_main.ignore_wvw_conditions_historical = s.ignore_hist;
    }
};

TEST_F(VerdictTest, ConditionsInOrderAndHistory)
{
    // The baseline passes every condition for a 60 s fight with 10 of 10 squad members and 5
    // enemies. The variants below change one aspect, so a refusal can be traced to that change.
    const verdict_settings def = {1, 1, 10, 10, 5, 50, 50, 1, 3, 1};
    // squad is the number of members counted in the fight and size the whole squad, so the percent
    // condition compares squad / size with pctsq. refusal and keep are the two expected outputs,
    // which vary independently: a refused fight may still be kept in the history.
    struct row {
        const char* what;
        verdict_settings s;
        char map;   // p PvE, w World versus World, n neither
        uint64_t seconds;
        uint32_t squad, enemies, size;
        uint16_t hit, engaged;
        uint32_t refusal, keep;
    };
    verdict_settings off = def;
    off.saving = off.savewvw = 0;
    verdict_settings max30 = def;
    max30.maxsq = 30;
    verdict_settings min0 = def;
    min0.minsq = 0;
    verdict_settings pct150 = def;
    pct150.pctsq = 150;
    verdict_settings strict = def;
    strict.ignore_hist = 0;
    // With size 0 the percentage is a division by zero: 5 / 0 is infinity and passes 50 percent,
    // while 0 / 0 is NaN and passes no minimum. The NaN row needs minsq 0, or a squad of 0 would
    // already be refused by the squad minimum. A setting of 150 acts as 100: 10 of 10 passes, 9 of
    // 10 does not.
    const row rows[] = {
        {"no map type", def, 'n', 60, 10, 5, 10, 1, 1, FIGHT_REFUSE_MAP_TYPE, 0},
        {"disabled", off, 'p', 60, 10, 5, 10, 1, 1, FIGHT_REFUSE_DISABLED, 1},
        {"9 s", def, 'w', 9, 10, 5, 10, 1, 1, FIGHT_REFUSE_SHORT, 1},
        {"10 s", def, 'w', 10, 10, 5, 10, 1, 1, FIGHT_SAVE, 1},
        {"squad minimum", def, 'w', 60, 4, 5, 4, 1, 1, FIGHT_REFUSE_SQUAD_MIN, 1},
        {"31 over 30", max30, 'w', 60, 31, 5, 31, 1, 1, FIGHT_REFUSE_SQUAD_MAX, 1},
        {"30 of 30", max30, 'w', 60, 30, 5, 30, 1, 1, FIGHT_SAVE, 1},
        {"50: no maximum", def, 'w', 60, 200, 5, 200, 1, 1, FIGHT_SAVE, 1},
        {"size 0, inf", def, 'w', 60, 5, 5, 0, 1, 1, FIGHT_SAVE, 1},
        {"size 0, NaN", min0, 'w', 60, 0, 5, 0, 1, 1, FIGHT_REFUSE_SQUAD_PERCENT, 1},
        {"150 is 100, all", pct150, 'w', 60, 10, 5, 10, 1, 1, FIGHT_SAVE, 1},
        {"150 is 100, 9 of 10", pct150, 'w', 60, 9, 5, 10, 1, 1, FIGHT_REFUSE_SQUAD_PERCENT, 1},
        {"enemies", def, 'w', 60, 10, 0, 10, 1, 1, FIGHT_REFUSE_ENEMY_MIN, 1},
        {"wvw never hit", def, 'w', 60, 10, 5, 10, 0, 1, FIGHT_REFUSE_NO_INTERACT, 1},
        {"pve never engaged", def, 'p', 60, 10, 5, 10, 0, 0, FIGHT_REFUSE_NO_INTERACT, 1},
        {"strict pve: hit counts", strict, 'p', 60, 10, 5, 10, 1, 0, FIGHT_REFUSE_NO_INTERACT, 1},
        {"strict pve: no hit", strict, 'p', 60, 10, 5, 10, 0, 1, FIGHT_SAVE, 0},
        {"strict wvw short of squad", strict, 'w', 60, 4, 5, 4, 1, 1, FIGHT_REFUSE_SQUAD_MIN, 0},
        {"under the history minimum", def, 'p', 2, 10, 5, 10, 1, 1, FIGHT_SAVE, 0},
    };
    for (const row& r : rows) {
        verdict_settings s = r.s;
        // The 2 s row must get past the 10 s log minimum to reach the history rule. With pve_min
        // at 0 the log is saved, yet 2 s is below the 3 s min_fight, so the history drops the
        // fight.
        if (r.seconds == 2) s.pve_min = 0;
        apply(s);
        // Zeroed first, so map 'n' leaves both map flags at 0 and gets the map type refusal.
        fight_verdict_input in = {};
        in.seconds = r.seconds;
        in.start_map_instanced = r.map == 'p';
        in.start_map_wvw = r.map == 'w';
        in.squad = r.squad;
        in.enemies = r.enemies;
        in.squad_size = r.size;
        in.squad_hit_target = r.hit;
        in.target_engaged = r.engaged;
        fight_verdict v = fight_verdict_of(&in);
        EXPECT_EQ(v.refusal, r.refusal) << r.what;
        EXPECT_EQ(v.keep_in_history, r.keep) << r.what;
    }
}

// The formats keep their %s for the colour, so they are compared unexpanded. A saved fight has no
// text and returns a null pointer, which a caller has to check before formatting.
TEST(FightTexts, RefusalsAreExact)
{
    const char* expected[] = {
        "cblg: <c=#%s>log not saved due to invalid map type",
        "cblg: <c=#%s>log not saved due to saving disabled",
        "cblg: <c=#%s>log not saved due to short duration",
        "cblg: <c=#%s>log not saved due to unmet condition (squad minimum)",
        "cblg: <c=#%s>log not saved due to unmet condition (squad maximum)",
        "cblg: <c=#%s>log not saved due to unmet condition (squad percent)",
        "cblg: <c=#%s>log not saved due to unmet condition (enemy minimum)",
        "cblg: <c=#%s>log not saved due to no boss interact",
    };
    EXPECT_EQ(fight_refusal_format(FIGHT_SAVE), nullptr);
    // Refusal codes run from 1 to 8 in the order of the array, with FIGHT_SAVE outside that range,
    // hence i + 1. Inserting a code in the middle shifts every text after it.
    for (uint32_t i = 0; i < 8; i++) EXPECT_STREQ(fight_refusal_format(i + 1), expected[i]);
}

// ---- the lifecycle on the fake game ----

std::vector<log_writer_context*>& jobs()
{
    // A function-local static, because the writer link is a plain function pointer and gives
    // capture_writer no place to carry a fixture pointer.
    static std::vector<log_writer_context*> list;
    return list;
}
// Returning true tells combat_end that the writer took the job, so the list owns it from here on
// and TearDown must free it. A false return leaves the job with combat_end.
bool capture_writer(log_writer_context* job)
{
    jobs().push_back(job);
    return true;
}

// Runs fights on the fake game with one squad player, me_, as the self agent on an instanced map.
// Settings are chosen so that a fight of a few milliseconds can pass the verdict once its target
// counts as engaged.
class FightTest : public CombatTest {
protected:
    posted_capture posts_;
    fight_links saved_links_ = {};
    main_state saved_main_;
    agent_record* me_ = nullptr;
    world_agent* me_game_ = nullptr;
    // The newest message already consumed. lines() returns what came after it and then moves it
    // forward.
    msglog_entry* mark_ = nullptr;

    void SetUp() override
    {
        // Created only when absent and not released in TearDown, so one set of rings serves all
        // tests in the process.
        if (!msglog_get()->rings) msglog_create(msglog_get());
        CombatTest::SetUp();
        memcpy((void*)&saved_main_, (const void*)&g_main, sizeof saved_main_);
        posts_.start();
        // Saved before the writer link is replaced; taken afterwards, the copy would put the
        // capture function back at teardown.
        saved_links_ = g_fight_links;
        g_fight_links.writer_start = capture_writer;
        jobs().clear();
        g_main.boss_encounter_saving = 1;
        // The tests end their fights at once, so any minimum above zero would turn the verdict
        // into a refusal for short duration or keep the fight out of the history.
        g_main.minimum_log_duration_pve = 0;
        g_main.minimum_fight_duration = 0;
        // With this set, a fight refused for reasons other than its map type still enters the
        // history, which the refusal test depends on.
        g_main.ignore_wvw_conditions_historical = 1;

        world_agent* a = nullptr;
        me_ = add(10, world_kind_player, &a);
        me_game_ = a;
        world_character_of(a)->state |= 0x08;
        snprintf(me_->name, agent_name_bytes, "Me");
        me_->squad_member = 1;
        me_->initialised = 1;
        me_->profession = 4;
        g_combat.self = me_;
        g_combat.map_is_instanced = 1;
        // Taken last, so messages written during setup do not show up in the first lines() call.
        mark_ = newest();
    }
    void TearDown() override
    {
        // Ends a fight that a failed assertion may have left open. It comes first because a job it
        // produces has to reach the capture list, which is emptied below, before the real writer
        // link returns.
        combat_end(&g_combat);
        posts_.stop();
        history_free_all(&g_combat);
        for (log_writer_context* j : jobs()) cblg_job_free(j);
        jobs().clear();
        g_fight_links = saved_links_;
        // Cleared before the base teardown, so the global does not keep pointing at the player
        // record of a finished test.
        g_combat.self = g_combat.sentinel;
        memcpy((void*)&g_main, (const void*)&saved_main_, sizeof saved_main_);
        CombatTest::TearDown();
    }

    static msglog_entry* newest() { return (msglog_entry*)ring_step_back(msglog_get()->rings[3], NULL, NULL); }
    // Walks the ring from the newest entry back to the mark and inserts at the front, which yields
    // the messages oldest first. Calling it and ignoring the result is how a test skips the start
    // message.
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        slot_ring* ring = msglog_get()->rings[3];
        msglog_entry* start = newest();
        for (msglog_entry* e = start; e && e != mark_; e = (msglog_entry*)ring_step_back(ring, e, start)) {
            // An empty text ends the walk, so entries without a message are not returned when the
            // mark is null or not met.
            if (!e->text[0]) break;
            out.insert(out.begin(), e->text);
        }
        mark_ = start;
        return out;
    }
    // Returns copies, so a list taken before combat_end can still be compared after the pool has
    // moved on to the writer job.
    static std::vector<queued_event> events_of(slot_pool* p)
    {
        std::vector<queued_event> out;
        pool_iterator it;
        for (void* s = pool_iter_first(p, &it); s; s = pool_iter_next(p, &it)) out.push_back(*(queued_event*)s);
        return out;
    }
};

TEST_F(FightTest, SquadEntryStartsAndPassingFightReachesWriter)
{
    // No call to combat_start here: a squad member entering combat is enough to open the squad
    // fight.
    agent_combat_state(me_, 1);
    ASSERT_NE(g_combat.squad_fight_start_ms, 0u);
    EXPECT_EQ(lines(), std::vector<std::string>{"squad: <c=#FFFF60>combat started</c>"});
    std::vector<queued_event> header = events_of(g_combat.squad_log_events);
    // An assertion and not an expectation, since the lines below index into the vector and call
    // back() on it.
    ASSERT_GE(header.size(), 8u);
    EXPECT_EQ(header[0].ev.statechange, 9);
    EXPECT_EQ(header[0].ev.src_id, 0x71657Au);
    EXPECT_EQ(header[0].ev.dst_id, 3u);
    EXPECT_EQ(header[1].ev.statechange, 13);
    // Events in the log list carry the agent's unique id.
    EXPECT_EQ(header[1].ev.src_id, me_->unique_id);
    EXPECT_EQ(header.back().ev.statechange, 42);

    posted_capture::deliver();
    bool log_start = false;
    // The start is announced twice: once filed directly into the log list as header[0], and once
    // through the posted events. The posted copy must be marked not_for_log, or the log would hold
    // two starts.
    for (const queued_event& q : posted_capture::events()) log_start |= q.ev.statechange == 9 && q.not_for_log;
    EXPECT_TRUE(log_start);

    queued_event hit = {};
    hit.ev.skill = 777;
    pool_take(g_combat.squad_log_events, &hit);   // what the event thread files meanwhile
    // Without an engaged target the verdict on an instanced map is a refusal for no boss interact,
    // and no job would be made.
    g_combat.target_engaged = 1;
    combat_end(&g_combat);

    EXPECT_EQ(g_combat.squad_fight_start_ms, 0u);
    ASSERT_EQ(jobs().size(), 1u);
    log_writer_context* job = jobs()[0];
    std::vector<queued_event> logged = events_of(job->events);
    // The job holds the header events followed by what was filed during the fight and added at its
    // end, here at least the planted hit and the player's team event.
    ASSERT_GT(logged.size(), header.size());
    EXPECT_EQ(logged[0].ev.statechange, 9);
    bool has_hit = false, has_team = false;
    for (const queued_event& q : logged) {
        has_hit |= q.ev.skill == 777;
        has_team |= q.ev.statechange == 22 && q.ev.src_id == me_->unique_id;
    }
    EXPECT_TRUE(has_hit);
    EXPECT_TRUE(has_team);
    ASSERT_EQ(pool_count(job->agents), 1u);
    auto* entry = (const log_agent_entry*)pool_slot_at(job->agents, 0);
    EXPECT_EQ(entry->unique_id, me_->unique_id);
    EXPECT_EQ(entry->squad, 2);
    // The job needs a list apart from the live one, because the next fight files its events into
    // g_combat.squad_log_events while a writer may still be reading the job.
    EXPECT_NE(job->events, g_combat.squad_log_events);
    EXPECT_NE(g_combat.history, nullptr);
    EXPECT_EQ(lines(), std::vector<std::string>{"squad: <c=#FFFF60>combat stopped</c>"});
}

// The game keys its squad's member entries by the account id, which is not the
// player's own id: a member entering combat and a member standing by when the
// fight starts both take their subgroup from the entry of their account.
TEST_F(FightTest, SubgroupsComeFromTheSquadEntryOfTheAccount)
{
    world_agent* a = nullptr;
    agent_record* mate = add(11, world_kind_player, &a);
    mate->squad_member = 1;
    mate->initialised = 1;
    // The stored subgroup is one above the game's value: 1 becomes 2 and 4 becomes 5.
    struct { agent_record* r; world_agent* game; uint32_t game_subgroup; uint16_t expected; } members[] = {
        {me_, me_game_, 1, 2},   // enters combat: read at its entry
        {mate, a, 4, 5},         // out of combat: read when the fight starts
    };
    for (auto& m : members) {
        uint8_t* account_id = world_account_of(m.game)->id;
        // The two fills never coincide: instance 10 gets 0x2A for the account and 0x6A for the
        // player, instance 11 gets 0x2B and 0x6B. A lookup by player id would therefore find no
        // squad entry.
        memset(account_id, 0x20 + m.r->instance_id, 16);
        memset(world_player_of(m.game)->id, 0x60 + m.r->instance_id, 16);
        memcpy(m.r->player_id, world_player_of(m.game)->id, 16);
        world_squad_add(account_id, m.game_subgroup);
    }
    world_squad_get()->active = 1;

    // Only me_ enters combat. The other member is reached by the fight start that this entry
    // triggers.
    agent_combat_state(me_, 1);
    ASSERT_NE(g_combat.squad_fight_start_ms, 0u);
    for (auto& m : members) EXPECT_EQ(m.r->subgroup, m.expected) << m.r->instance_id;
}

TEST_F(FightTest, RefusedFightWritesItsReasonAndNoJob)
{
    g_main.boss_encounter_saving = 0;
    combat_start(&g_combat);
    // Drops the start message, so the comparison below covers just what the end of the fight
    // writes.
    lines();
    combat_end(&g_combat);
    EXPECT_TRUE(jobs().empty());
    EXPECT_EQ(lines(), (std::vector<std::string>{"cblg: <c=#FFFF60>log not saved due to saving disabled",
                                                 "squad: <c=#FFFF60>combat stopped</c>"}));

    g_combat.map_is_instanced = 0;   // neither map kind: refused and not kept
    // The first refused fight is at the head of the list by now. An unchanged head after the
    // second fight shows that nothing was added. Saving is still disabled there, but the map type
    // is judged first and supplies the text.
    fight_history_record* kept = g_combat.history;
    combat_start(&g_combat);
    lines();
    combat_end(&g_combat);
    EXPECT_EQ(lines().front(), "cblg: <c=#FFFF60>log not saved due to invalid map type");
    EXPECT_EQ(g_combat.history, kept);
}

TEST_F(FightTest, WriterThatCannotStartFreesItsJob)
{
    g_fight_links.writer_start = [](log_writer_context*) { return false; };
    g_combat.target_engaged = 1;
    combat_start(&g_combat);
    // The flag has to be up when combat_end judges the fight; otherwise the verdict refuses it and
    // the failing writer start is never reached.
    g_combat.target_engaged = 1;
    combat_end(&g_combat);
    EXPECT_EQ(g_combat.squad_fight_start_ms, 0u);   // teardown checks the heap came back
}

TEST_F(FightTest, AgentListedOnceWithItsTeamEvent)
{
    g_combat.map_is_instanced = 0;
    // The fight is opened by hand with a fixed stamp. An agent with the same stamp in
    // squad_fight_ms belongs to it, so 1234 is listed and 99 further down is not.
    g_combat.squad_fight_start_ms = 1234;
    agent_record* npc = add(20, world_kind_character);
    npc->initialised = 1;
    npc->squad_fight_ms = 1234;
    npc->species = 77;
    slot_pool* agents = combat_pool_new(16, sizeof(log_agent_entry));
    slot_pool* events = combat_pool_new(16, sizeof(queued_event));

    EXPECT_EQ(log_add_agent(&g_combat, npc, agents, events, 0), 1u);
    EXPECT_EQ(log_add_agent(&g_combat, npc, agents, events, 0), 0u);   // already flagged
    // Clearing the flag gets past the first guard and exercises the second one: the agent is
    // accepted with 1, but the entry already in the pool is found and neither list grows.
    npc->in_squad_log = 0;
    EXPECT_EQ(log_add_agent(&g_combat, npc, agents, events, 0), 1u);   // same id, code and stored elite
    EXPECT_EQ(pool_count(agents), 1u);
    EXPECT_EQ(pool_count(events), 1u);
    npc->in_squad_log = 0;
    npc->squad_fight_ms = 99;   // not in this fight
    pool_clear(agents);
    EXPECT_EQ(log_add_agent(&g_combat, npc, agents, events, 0), 0u);

    // Names of squad members: the account and subgroup follow only when they fit.
    struct row {
        const char* name;
        const char* account;
        const char* tail;   // what follows the name's NUL, NULL: nothing
    } rows[] = {
        {"Short", "acc.1234", "acc.1234"},
        {"Short", "", ":.0000"},
        {"NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN", "acc.1234", nullptr},
    };
    g_combat.start_map_instanced = 1;
    for (const row& r : rows) {
        me_->in_squad_log = 0;
        me_->subgroup = 3;
        snprintf(me_->name, agent_name_bytes, "%s", r.name);
        snprintf(me_->account, agent_name_bytes, "%s", r.account);
        pool_clear(agents);
        ASSERT_EQ(log_add_agent(&g_combat, me_, agents, events, 0), 1u);
        auto* e = (const log_agent_entry*)pool_slot_at(agents, 0);
        ASSERT_NE(e, nullptr);
        EXPECT_STREQ(e->names, r.name);
        // For "Short" the account starts at byte 6, its zero is at 14 and the subgroup starts at
        // 15.
        size_t at = strlen(r.name) + 1;
        if (!r.tail) {
            // A long name may end at or beyond the end of the array, so the bound is tested before
            // the byte is read.
            EXPECT_TRUE(at >= sizeof e->names || e->names[at] == 0);
            continue;
        }
        EXPECT_STREQ(e->names + at, r.tail);
        EXPECT_STREQ(e->names + at + strlen(r.tail) + 1, "3");
    }
    g_combat.start_map_instanced = 0;
    g_combat.squad_fight_start_ms = 0;
    pool_destroy_free(agents);
    pool_destroy_free(events);
}

// The name area of a squad member, byte by byte as the file stores it: name and
// zero, the account within 60 minus the name's length bytes (its zero included),
// the subgroup within 3 bytes (its zero included), zeros after.
TEST_F(FightTest, NameAreaKeepsTheStoredByteLayout)
{
    // A name of 40 leaves 20 bytes, so 19 account letters and a zero; 58 leaves 2, so one letter;
    // 59 leaves 1, the zero alone; 60 leaves none, and the subgroup is dropped too.
    const std::string n40(40, 'N'), a30(30, 'a'), n58(58, 'N'), n59(59, 'N'), n60(60, 'N');
    struct row {
        const char* what;
        std::string name, account;
        uint16_t subgroup;
        std::string account_out, subgroup_out;   // "-": no account or subgroup follow
    } rows[] = {
        {"both fit", "Short", "acc.1234", 3, "acc.1234", "3"},
        {"no account", "Short", "", 3, ":.0000", "3"},
        {"account cut to its room", n40, a30, 3, std::string(19, 'a'), "3"},
        {"room for one character", n58, a30, 3, "a", "3"},
        {"room for the zero alone", n59, a30, 3, "", "3"},
        {"no room at all", n60, a30, 3, "-", "-"},
        {"subgroup of three digits cut to two", "Short", "acc.1234", 123, "acc.1234", "12"},
    };
    g_combat.start_map_instanced = 1;
    slot_pool* agents = combat_pool_new(16, sizeof(log_agent_entry));
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        me_->in_squad_log = 0;
        me_->subgroup = r.subgroup;
        snprintf(me_->name, agent_name_bytes, "%s", r.name.c_str());
        snprintf(me_->account, agent_name_bytes, "%s", r.account.c_str());
        pool_clear(agents);
        // The event list may be null, in which case the agent is listed without a team event.
        ASSERT_EQ(log_add_agent(&g_combat, me_, agents, nullptr, 0), 1u);
        auto* e = (const log_agent_entry*)pool_slot_at(agents, 0);
        ASSERT_NE(e, nullptr);
        char expected[sizeof e->names] = {};
        size_t at = r.name.size() + 1;
        memcpy(expected, r.name.data(), r.name.size());
        // An empty account_out differs from "-": it still takes one byte for its zero, so the
        // subgroup follows one position later.
        if (r.account_out != "-") {
            memcpy(expected + at, r.account_out.data(), r.account_out.size());
            at += r.account_out.size() + 1;
            memcpy(expected + at, r.subgroup_out.data(), r.subgroup_out.size());
            at += r.subgroup_out.size() + 1;
        }
        ASSERT_LE(at, sizeof expected);
        // Built with explicit lengths, so the comparison covers the embedded zeros and the unused
        // tail and does not stop at the end of the name.
        EXPECT_EQ(std::string(e->names, sizeof e->names), std::string(expected, sizeof expected));
    }
    g_combat.start_map_instanced = 0;
    pool_destroy_free(agents);
}

// The build text of the header record 54 and its zero end before the statechange byte.
TEST_F(FightTest, BuildTextOfTheHeaderStaysInFrontOfTheStatechange)
{
    char* saved = g_main.build;
    // The text starts at byte 8 of the event, so 47 characters fill bytes 8 to 54, the zero is
    // byte 55 and the statechange is byte 56. The 60 character text must be cut to 47 to fit.
    const std::string shortest = "20250101.213005-556-x64", longest(47, 'b'), longer(60, 'c');
    for (const std::string* build : {&shortest, &longest, &longer}) {
        // A local copy, because g_main.build is a writable char pointer. It has to live until
        // log_header_events has run, and the saved pointer goes back after the loop.
        std::string text = *build;
        g_main.build = text.data();
        slot_pool* list = combat_pool_new(16, sizeof(queued_event));
        log_header_events(&g_combat, list, 3);
        const queued_event* found = nullptr;
        pool_iterator it;
        for (void* s = pool_iter_first(list, &it); s; s = pool_iter_next(list, &it))
            if (((const queued_event*)s)->ev.statechange == 54) found = (const queued_event*)s;
        ASSERT_NE(found, nullptr) << text;
        const uint8_t* bytes = (const uint8_t*)&found->ev;
        EXPECT_EQ(std::string((const char*)bytes + 8), text.substr(0, 47));
        EXPECT_EQ(bytes[56], 54);
        for (uint32_t i = 57; i < 64; i++) EXPECT_EQ(bytes[i], 0) << "byte " << i << " of " << text;
        pool_destroy_free(list);
    }
    g_main.build = saved;
}

} // namespace
