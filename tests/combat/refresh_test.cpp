/*
 * Runs agent_refresh, agent_track and the distance and flank helpers against a made-up game world
 * and compares the results with hand-worked numbers. A test fills world memory through player(),
 * add() or place(), calls the function, then reads the agent_record, g_combat and the events that
 * posted_capture collected. The world is written first and the record picks it up on the next
 * call, so a changed world value shows nothing until another refresh or track. RefreshTest sets
 * the g_main switches and empties the link tables; TrackTest adds a refreshed self agent and an
 * open squad fight, which the reporting of health and similar values depends on.
 */
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include "combat/agent_fields.h"
#include "combat/codes.h"
#include "combat/refresh.h"
#include "combat/sim.h"
#include "tests/combat/combat_fixture.h"
#include "tests/combat/posted_capture.h"

namespace {

// add_map writes this number both into the map definition and into g_combat.map_types[0], so the
// current map's type matches the first entry of that table.
constexpr uint16_t map_type_instanced = 77;
constexpr uint16_t profession_six = 6;

// The subgroup here is one lower than the one the record ends up with: 0 becomes 1 and 4 becomes
// 5. A record outside the squad has subgroup 0, which is why the two scales differ.
struct player_spec {
    uint16_t id;
    const wchar_t* name;
    const wchar_t* account;
    uint8_t in_squad;
    int32_t subgroup;   // zero-based in the game's squad; -1: not listed
    uint8_t self;
};

// The tests set these and the two stubs below hand them out as build signatures. The build id is
// expected to be their sum, 100 + 20 = 120, and stays at 1 while either of them is 0.
uint64_t g_equipment_sig = 0, g_trait_sig = 0;
uint64_t equipment_sig(uint64_t) { return g_equipment_sig; }
uint64_t trait_sig(uint64_t, agent_record*) { return g_trait_sig; }

class RefreshTest : public CombatTest {
protected:
    posted_capture posted_;

    void SetUp() override
    {
        CombatTest::SetUp();
        g_refresh_links = {};
        g_sim_links = {};
        // Tests start with the party-change reset on and the build-change reset off. A test that
        // needs the opposite flips the switch itself, and the next SetUp puts it back.
        g_main.reset_on_partychange = 1;
        g_main.reset_on_buildchange = 0;
        g_main.reset_on_profchange = 0;
        g_main.boss_encounter_savemap = 0;
        g_main.game_frames = 1;
        posted_.start();
    }

    void TearDown() override
    {
        posted_.stop();
        // The links are emptied again because some tests install readers or signature functions
        // here, and those must not reach the next test.
        g_refresh_links = {};
        g_sim_links = {};
        // add_map leaves its map id in g_main; without this a later test would refresh with that
        // map still current.
        g_main.map_id = 0;
        CombatTest::TearDown();
    }

    // Everything after add() goes into world memory only, after the record was bound. The record
    // therefore knows nothing of the name, account, squad or self flag until the test calls
    // agent_refresh.
    agent_record* player(const player_spec& p, world_agent** out = nullptr)
    {
        world_agent* ga = nullptr;
        agent_record* r = add(p.id, agent_kind_player, &ga);
        world_set_player_name(ga, p.name, p.account);
        world_member_of(ga)->in_squad = p.in_squad;
        world_profession_of(ga)->profession = profession_six;
        uint8_t* account_id = world_account_of(ga)->id;
        // The account id is sixteen copies of the agent id, so ids must stay below 256 to give
        // distinct accounts. The player id on the next line uses another byte, 0x15 against 0x55
        // for agent 21, so mixing up the two would show.
        memset(account_id, p.id, 16);
        memset(world_player_of(ga)->id, 0x40 + p.id, 16);
        // The squad list is keyed by account id, so the id has to be filled in before this call. A
        // subgroup of -1 leaves the player unlisted.
        if (p.subgroup >= 0) world_squad_add(account_id, (uint32_t)p.subgroup);
        // This state bit is what makes agent_refresh take the agent as g_combat.self.
        if (p.self) world_character_of(ga)->state = 0x08;
        if (out) *out = ga;
        return r;
    }

    void place(world_agent* ga, float x, float y, float z)
    {
        float* p = world_transform_of(ga)->position;
        p[0] = x;
        p[1] = y;
        p[2] = z;
    }

    // Must run before the refresh that is to see the map. The definition is registered under 1234,
    // the same id as g_main.map_id, and its value 4242 is what the test later finds in
    // g_combat.map_name.
    void add_map()
    {
        auto* map = world_new<world_map_def>();
        map->type = map_type_instanced;
        map->value = 4242;
        world_content_add(44, 1234, map);
        g_main.map_id = 1234;
        g_combat.map_types[0] = map_type_instanced;
    }

    static void refresh_all(const std::vector<agent_record*>& records)
    {
        for (agent_record* r : records) agent_refresh(r);
    }
};

// One refresh of four players covers the self agent, a named member, a member without a name and a
// player outside the squad; afterwards one member leaves again.
TEST_F(RefreshTest, PlayersJoinTheSquadWithSelfSubgroupsNamesAndMap)
{
    add_map();
    world_text_add(profession_six, L"Six");
    world_agent* gs = nullptr;
    agent_record* self = player({20, L"Self Name", L"self.1234", 1, 0, 1}, &gs);
    agent_record* second = player({21, L"Second", L"second.5678", 1, 1, 0});
    agent_record* nameless = player({22, L"", L"third.0001", 1, 4, 0});
    agent_record* stranger = player({23, L"Stranger", L"", 0, -1, 0});
    // Both totals are planted before the first refresh. Joining clears those of the other player,
    // while the self agent's must survive the same refresh.
    second->stats.total[9] = 5;
    self->stats.total[9] = 5;
    // SetUp leaves this off. It has to be on before the refresh, because the map log checks
    // further down look at what that refresh started.
    g_main.boss_encounter_savemap = 1;
    // Kept so the test can tell that starting the map log put a new agent pool in place of this
    // one.
    slot_pool* old_map_agents = g_combat.map_log_agents;

    refresh_all({self, second, nameless, stranger});
    // The fallback name is a game text, so the names are compared after the text queue has been
    // pumped.
    world_text_pump();

    EXPECT_EQ(g_combat.self, self);
    // The stranger has a name in the world but no account and no squad, and is still shown by its
    // profession text, just like the member whose name is empty.
    struct {
        agent_record* r;
        uint8_t member;
        uint16_t subgroup;
        const char* name;
        const char* account;
    } want[] = {
        {self, 1, 1, "Self Name", "self.1234"},
        {second, 1, 2, "Second", "second.5678"},
        {nameless, 1, 5, "Six", "third.0001"},   // the game's profession text
        {stranger, 0, 0, "Six", ""},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(w.r->squad_member, w.member);
        EXPECT_EQ(w.r->subgroup, w.subgroup);
        EXPECT_STREQ(w.r->name, w.name);
        EXPECT_STREQ(w.r->account, w.account);
        EXPECT_EQ(w.r->profession, profession_six);
        EXPECT_EQ(w.r->stats.build_id, 1u) << "no build read yet";
    }
    // The player id is sixteen raw bytes without a terminator, so it is compared by length; for
    // agent 21 each byte is 0x40 + 21 = 0x55.
    EXPECT_EQ(memcmp(second->player_id, std::string(16, (char)(0x40 + 21)).data(), 16), 0);
    EXPECT_EQ(second->stats.total[9], 0.0f) << "a joining player starts empty";
    EXPECT_EQ(second->stats.subgroup, 2u);
    EXPECT_EQ(self->stats.total[9], 5.0f) << "the self agent keeps its totals";

    agent_record* l = g_combat.self_stats;
    // The self statistics record is checked for carrying the same identity as the self agent:
    // unique id, instance id and game agent.
    EXPECT_EQ(l->unique_id, self->unique_id);
    EXPECT_EQ(l->instance_id, 20);
    EXPECT_EQ(l->game_agent, self->game_agent);
    EXPECT_NE(g_combat.map_content, 0u);
    EXPECT_EQ(g_combat.map_is_instanced, 1);
    EXPECT_EQ(g_combat.map_is_ordinary, 1);
    EXPECT_EQ(g_combat.map_name->id, 4242u);
    EXPECT_NE(g_combat.map_log_start, 0u) << "the map log of an instanced map starts";
    EXPECT_NE(g_combat.map_log_agents, old_map_agents);
    EXPECT_GT(pool_count(g_combat.map_log_events), 0u) << "with its header";

    // Leaving: out of the squad and its subgroup, the account forgotten.
    agent_record* leaver = second;
    // game_agent holds the world agent's address as an integer, hence the double cast back to a
    // pointer.
    world_member_of((world_agent*)(uintptr_t)leaver->game_agent)->in_squad = 0;
    // Counted before the refresh, because leaving the squad adds one entry to the map log's
    // agents.
    uint32_t listed = pool_count(g_combat.map_log_agents);
    refresh_all({leaver});
    EXPECT_EQ(pool_count(g_combat.map_log_agents), listed + 1) << "the recording map log lists the leaver";
    EXPECT_EQ(leaver->squad_member, 0);
    EXPECT_EQ(leaver->subgroup, 0);
    EXPECT_STREQ(leaver->account, "");
}

// The reset is triggered by refreshing the self agent but reaches other records too: the member is
// refreshed once at the start and still loses its totals later.
TEST_F(RefreshTest, PartyChangeOfTheSelfAgentResetsButNotAtFirstRefresh)
{
    world_agent* ga = nullptr;
    agent_record* self = player({20, L"Self", L"s.1", 1, 0, 1}, &ga);
    agent_record* member = player({21, L"M", L"m.1", 1, 1, 0});
    agent_refresh(member);
    // Puts 3 into the same slot of the three statistic parts, so one look shows which parts a
    // reset cleared: total and squad go to 0, current keeps its 3.
    auto fill = [&] {
        for (agent_record* r : {self, member}) r->stats.total[9] = r->stats.squad[9] = r->stats.current[9] = 3;
    };
    auto parts_kept = [&](agent_record* r) {
        return r->stats.total[9] == 3 && r->stats.squad[9] == 3 && r->stats.current[9] == 3;
    };
    // Filled before the self agent's first refresh, where its squad state goes from unknown to
    // known. That step must not count as a change, and the second refresh sees no difference
    // either.
    fill();
    agent_refresh(self);
    agent_refresh(self);
    EXPECT_TRUE(parts_kept(self) && parts_kept(member)) << "the first refresh only sees the state";

    // squad_member stays 1 for the self agent, so comparing that field would miss this change; the
    // game's own flag has to be remembered separately.
    world_member_of(ga)->in_squad = 0;
    agent_refresh(self);
    EXPECT_EQ(self->squad_member, 1) << "the self agent always counts as in squad";
    for (agent_record* r : {self, member}) {
        EXPECT_EQ(r->stats.total[9], 0.0f);
        EXPECT_EQ(r->stats.squad[9], 0.0f);
        EXPECT_EQ(r->stats.current[9], 3.0f) << "the own fight stays";
    }
    // The flag is still 0, now equal to what the last refresh saw, so the new values must survive.
    fill();
    agent_refresh(self);
    EXPECT_TRUE(parts_kept(self)) << "once per change";

    // Switched off before the flag goes back to 1, so this refresh meets a real change and still
    // clears nothing.
    g_main.reset_on_partychange = 0;
    world_member_of(ga)->in_squad = 1;
    agent_refresh(self);
    EXPECT_TRUE(parts_kept(self) && parts_kept(member)) << "switched off";
}

// Walks the build id through 1, 120, 220 and 320 and checks the totals after the last two changes,
// first with the reset off and then with it on.
TEST_F(RefreshTest, BuildChangeResetsOnlyWhenAskedAndNeverAtTheFirstRead)
{
    g_sim_links.build_equipment_signature = equipment_sig;
    g_sim_links.build_trait_signature = trait_sig;
    agent_record* p = player({21, L"P", L"p.1", 1, 0, 0});
    // With the trait signature at 0 the build counts as unread, so the id keeps its starting value
    // 1. Base attributes are set up in the same refresh regardless.
    g_equipment_sig = 100;
    g_trait_sig = 0;
    agent_refresh(p);
    EXPECT_EQ(p->stats.build_id, 1u) << "both signatures are needed";
    EXPECT_EQ(p->base_attributes[0], 1000.0f) << "a player's base starts at 1000";
    EXPECT_EQ(p->attributes_dirty, 1);

    g_trait_sig = 20;
    // A changed signature is picked up by a refresh that finds build_dirty set, so the test raises
    // it again before each new read.
    p->build_dirty = 1;
    agent_refresh(p);
    EXPECT_EQ(p->stats.build_id, 120u);

    p->stats.total[0] = 9;
    g_equipment_sig = 200;
    p->build_dirty = 1;
    agent_refresh(p);
    EXPECT_EQ(p->stats.build_id, 220u);
    EXPECT_EQ(p->stats.total[0], 9.0f) << "reset_on_buildchange is off";

    // Same kind of change as before, 220 to 320, but with the switch on the planted 9 is cleared.
    g_main.reset_on_buildchange = 1;
    g_equipment_sig = 300;
    p->build_dirty = 1;
    agent_refresh(p);
    EXPECT_EQ(p->stats.build_id, 320u);
    EXPECT_EQ(p->stats.total[0], 0.0f);
}

// Generated names are built from a kind prefix and numbers: a character gives its species and
// instance id, as in ch555-24, and a gadget its gadget id and instance id, as in gd5-26.
TEST_F(RefreshTest, CharactersGadgetsAndAttackTargetsGetNamesAndMasters)
{
    world_agent *gp = nullptr, *gm = nullptr, *gg = nullptr, *gt = nullptr, *gn = nullptr;
    agent_record* owner = player({20, L"Owner", L"o.1", 0, -1, 0}, &gp);
    agent_record* npc = add(24, agent_kind_character, &gn);
    agent_record* minion = add(25, agent_kind_character, &gm);
    agent_record* gadget = add(26, agent_kind_gadget, &gg);
    agent_record* target = add(27, agent_kind_attack_target, &gt);
    world_character_of(gn)->species = 555;
    world_character_of(gm)->species = 556;
    // The master is stored as the address of the owner's character structure, not of its agent, so
    // finding the owner's record means matching on that address.
    world_character_of(gm)->master = world_addr(world_character_of(gp));
    world_gadget_of(gg)->name_words[1] = 5;   // gadget id 5; the first byte 0: no name text
    *(uint32_t*)((uint8_t*)world_gadget_of(gg) + 532) = 20;   // owned by the player
    // Added to the world without a record, unlike the agents made with add(), so a target pointing
    // at it has no gadget record to take as master.
    world_agent* untracked = world_add_agent(28, agent_kind_gadget);

    world_set_target_gadget(gt, untracked);
    posted_capture::reset();
    refresh_all({owner, npc, minion, gadget, target});
    EXPECT_STREQ(npc->name, "ch555-24");
    EXPECT_EQ(npc->species, 555);
    EXPECT_EQ(npc->master, sentinel());
    EXPECT_EQ(minion->master, owner);
    EXPECT_STREQ(gadget->name, "gd5-26");
    EXPECT_EQ(gadget->name_record->id, 5u);
    EXPECT_EQ(gadget->name_record->state, NAME_RESOLVED);
    EXPECT_EQ(gadget->master, owner);
    EXPECT_EQ(target->master, sentinel()) << "an untracked gadget changes nothing";
    EXPECT_STREQ(target->name, "ag27");

    // With a tracked gadget the name becomes at5-27-26: gadget id 5, target 27, gadget instance
    // 26. The second refresh finds the same link and must not post SC_ATTACK_TARGET again.
    world_set_target_gadget(gt, gg);
    refresh_all({target});
    refresh_all({target});
    EXPECT_EQ(target->master, gadget);
    EXPECT_EQ(gadget->owns_attack_target, 1);
    EXPECT_STREQ(target->name, "at5-27-26");
    EXPECT_EQ(posted_capture::codes_for(target), (std::vector<uint8_t>{SC_ATTACK_TARGET}));

    // A master that stops being live is dropped.
    gg->flags = 0;
    // With its flags cleared the gadget no longer counts as live, so the target's master falls
    // back to the sentinel although the world link still points at the gadget.
    refresh_all({target});
    EXPECT_EQ(target->master, sentinel());
    gg->flags = world_flag_valid | world_flag_in_world;
}

// Frame 50 against an update in frame 50 is still current. In frame 51 the stored 50 is stale, so
// one SC_TAG is posted and the field becomes 0, which keeps the following refresh quiet.
TEST_F(RefreshTest, TagThatVanishedIsReportedOnce)
{
    agent_record* p = player({21, L"P", L"p.1", 1, 0, 0});
    g_main.game_frames = 50;
    p->tag_update_frame = 50;
    posted_capture::reset();
    agent_refresh(p);
    EXPECT_TRUE(posted_capture::codes_for(p).empty()) << "updated this frame";
    g_main.game_frames = 51;
    agent_refresh(p);
    agent_refresh(p);
    EXPECT_EQ(posted_capture::codes_for(p), (std::vector<uint8_t>{SC_TAG}));
    EXPECT_EQ(p->tag_update_frame, 0u);
}

// The self agent is refreshed here so that g_combat.self is set before anything is tracked, since
// ranges are measured from it. A nonzero squad fight start lets agent_track read and report.
class TrackTest : public RefreshTest {
protected:
    world_agent* gs_ = nullptr;
    agent_record* self_ = nullptr;

    void SetUp() override
    {
        RefreshTest::SetUp();
        self_ = player({20, L"Self", L"s.1", 1, 0, 1}, &gs_);
        agent_refresh(self_);
        g_combat.squad_fight_start_ms = 1;
    }

    // Writes raw amounts; the record keeps fractions of the maximum, so 500 of 1000 is stored as
    // 0.5 and a barrier of 100 as 0.1.
    static void health(world_agent* ga, float current, float max, float barrier)
    {
        world_health* h = world_health_of(ga);
        h->current = current;
        h->max = max;
        h->barrier = barrier;
    }
};

// Checks the first report, the silence while nothing changes, a single later change, and the
// silence without a squad fight.
TEST_F(TrackTest, ChangedTrackedValuesAreReportedOnceEach)
{
    world_agent* ga = nullptr;
    agent_record* p = player({21, L"P", L"p.1", 1, 0, 0}, &ga);
    agent_record* npc = add(24, agent_kind_character);
    world_agent* gn = (world_agent*)(uintptr_t)npc->game_agent;
    health(ga, 500, 1000, 100);
    health(gn, 0, 0, 0);   // maximum 0: fraction 0, never NaN
    // Only the player gets a position, velocity and facing. The npc's are left alone and still
    // appear in its first report, because a first reading counts as a change.
    place(ga, 1, 2, 3);
    world_transform_of(ga)->velocity[0] = 4;
    world_transform_of(ga)->facing[1] = 1;
    world_defiance_of(ga)->state = 1;
    world_defiance_of(gn)->state = 1;
    posted_capture::reset();

    agent_track(p);
    agent_track(npc);
    // The lists are compared in order, so these checks also fix the sequence in which agent_track
    // posts its events.
    EXPECT_EQ(posted_capture::codes_for(p), (std::vector<uint8_t>{SC_HEALTH, SC_BARRIER, SC_POSITION, SC_VELOCITY,
                                                                  SC_FACING, SC_DEFIANCE_STATE,
                                                                  SC_DEFIANCE_FRACTION, SC_TARGETABLE}))
        << "players' maximum health is stored, not reported";
    EXPECT_EQ(posted_capture::codes_for(npc), (std::vector<uint8_t>{SC_HEALTH, SC_BARRIER, SC_MAX_HEALTH,
                                                                    SC_POSITION, SC_VELOCITY, SC_FACING,
                                                                    SC_DEFIANCE_STATE, SC_DEFIANCE_FRACTION,
                                                                    SC_TARGETABLE}));
    EXPECT_EQ(p->health_fraction, 0.5f);
    EXPECT_FLOAT_EQ(p->barrier_fraction, 0.1f);
    EXPECT_EQ(p->max_health, 1000.0f);
    EXPECT_EQ(npc->health_fraction, 0.0f);
    EXPECT_EQ(npc->max_health, 0.0f) << "0 for the npc equals nothing stored before (-1): reported";

    posted_capture::events().clear();
    agent_track(p);
    agent_track(npc);
    EXPECT_TRUE(posted_capture::codes_for(p).empty()) << "nothing changed and 240 ms have not passed";

    health(ga, 250, 1000, 100);
    // Moving the stamp back by one interval makes the values due for reading again without
    // waiting.
    p->last_refresh_ms -= track_refresh_ms;
    npc->last_refresh_ms -= track_refresh_ms;
    agent_track(p);
    agent_track(npc);
    std::vector<uint8_t> health_only = {SC_HEALTH};
    EXPECT_EQ(posted_capture::codes_for(p), health_only);
    EXPECT_TRUE(posted_capture::codes_for(npc).empty()) << "an unreadable maximum is reported once";

    world_character_of(ga)->state = 0x02;   // untargetable: every tick, not every 240 ms
    agent_track(p);
    // The capture was not cleared in between, so SC_HEALTH is the event from the call before and
    // SC_TARGETABLE is the new one.
    EXPECT_EQ(posted_capture::codes_for(p), (std::vector<uint8_t>{SC_HEALTH, SC_TARGETABLE}));
    EXPECT_EQ(p->targetable, 0);

    // Without a squad fight nothing is read or reported.
    posted_capture::events().clear();
    g_combat.squad_fight_start_ms = 0;
    health(ga, 100, 1000, 0);
    // A stamp of 0 makes a new reading long overdue, so the silence can only come from the missing
    // squad fight. The fraction stays at 0.25 instead of going to 100 / 1000 = 0.1.
    p->last_refresh_ms = 0;
    agent_track(p);
    EXPECT_TRUE(posted_capture::codes_for(p).empty());
    EXPECT_EQ(p->health_fraction, 0.25f);
}

// The readers start-up installs: the defiance bar's fraction and an attack
// target's state word reach statechanges 35 and 24.
TEST_F(TrackTest, DefianceFractionAndAttackTargetStateThroughTheInstalledReaders)
{
    // SetUp emptied these links, so the real readers are put in by hand before the first track.
    g_refresh_links.defiance_bar_fraction = agent_defiance_bar_fraction;
    g_refresh_links.attack_target_state = agent_attack_target_state;
    agent_record* npc = add(24, agent_kind_character);
    world_agent* gn = (world_agent*)(uintptr_t)npc->game_agent;
    agent_record* target = add(25, agent_kind_attack_target);
    world_agent* gt = (world_agent*)(uintptr_t)target->game_agent;
    world_defiance_of(gn)->fraction = 0.75f;
    // Bit 0 decides: 0x3 has it set and gives targetable 1, while 0x2 further down has it clear
    // and gives 0.
    world_target_of(gt)->state = 0x3;
    posted_capture::reset();
    agent_track(npc);
    agent_track(target);
    EXPECT_EQ(npc->defiance_bar_fraction, 0.75f);
    // The event carries the fraction as the raw bits of a float in its integer value field, so the
    // bytes are copied out; a plain conversion would give a meaningless number.
    float reported = 0.0f;
    posted_capture::deliver();
    for (const queued_event& q : posted_capture::events())
        if (q.ev.src_id == (uint64_t)(uintptr_t)npc && q.ev.statechange == SC_DEFIANCE_FRACTION)
            memcpy(&reported, &q.ev.value, 4);
    EXPECT_EQ(reported, 0.75f);
    EXPECT_EQ(target->targetable, 1);

    // Above 1 is not a fraction; the attack target's bit 0 going clear is reported.
    world_defiance_of(gn)->fraction = 1.5f;
    world_target_of(gt)->state = 0x2;
    // Both records are made due again, so the 0.75 that stays shows that 1.5 was read and refused,
    // not that the reading was skipped.
    npc->last_refresh_ms -= track_refresh_ms;
    target->last_refresh_ms -= track_refresh_ms;
    posted_capture::events().clear();
    agent_track(npc);
    agent_track(target);
    EXPECT_EQ(npc->defiance_bar_fraction, 0.75f);
    EXPECT_EQ(target->targetable, 0);
    EXPECT_EQ(posted_capture::codes_for(target), (std::vector<uint8_t>{SC_TARGETABLE}));
}

// Runs without a squad fight at first, so health and position reports stay out of the way and
// SC_COMBAT_TICK is the one event expected. Range, time and distance counters must work all the
// same.
TEST_F(TrackTest, RangeCombatTickAndSquadCounters)
{
    world_agent *ga = nullptr, *gm = nullptr, *gf = nullptr;
    agent_record* p = player({21, L"P", L"p.1", 1, 0, 0}, &ga);
    agent_record* distant = player({22, L"F", L"f.1", 0, -1, 0}, &gf);
    agent_record* minion = add(25, agent_kind_character, &gm);
    // This refresh makes the player a squad member. The distant player is not one, so two rounds
    // count two member ticks rather than four.
    agent_refresh(p);
    minion->master = p;
    world_profession_of(gm)->level_a = world_profession_of(gm)->level_b = 10;
    place(gs_, 0, 0, 0);
    place(ga, 3000, 0, 0);
    place(gf, 10000, 0, 0);
    world_transform_of(ga)->velocity[1] = 50;   // 5 units per tick
    g_combat.squad_fight_start_ms = 0;
    // The player stands at 3000, so the reference point is 2000 away; two ticks of 0.1 s add 2 x
    // 0.1 x 2000 = 400.
    g_combat.squad_reference[0] = 1000;

    p->in_combat = 1;
    // A hit 1 s ago still counts as engaged and one 6 s ago does not, so just the npc slot gains
    // 0.1 s a tick.
    p->last_event_ms = clock_now_ms() - 1000;
    p->last_hit_npc_ms = clock_now_ms() - 1000;
    p->last_hit_player_ms = clock_now_ms() - 6000;
    posted_capture::reset();
    // The minion goes first and raises its master's minions_alive. The player's own tick adds the
    // previous count to the sum, then moves the new count over and zeroes it: round one adds 0,
    // round two adds 1.
    for (int round = 0; round < 2; round++) {
        agent_track(minion);
        agent_track(p);
        agent_track(distant);
    }
    EXPECT_EQ(posted_capture::codes_for(p), (std::vector<uint8_t>{SC_COMBAT_TICK})) << "once per 200 ms";
    EXPECT_EQ(p->in_range, 1);
    EXPECT_EQ(distant->in_range, 0);
    EXPECT_EQ(g_combat.squad_counted, 2u) << "two ticks of one member (the other is not one)";
    EXPECT_EQ(g_combat.squad_in_combat, 2u);
    EXPECT_EQ(g_combat.squad_position_sum[0], 6000.0f);

    // A reference, so the checks after later ticks see the updated values.
    const stat_block& s = p->stats;
    EXPECT_FLOAT_EQ(s.current[STAT_ENGAGED_SECONDS + 2], 0.2f) << "npcs hit 1 s ago";
    EXPECT_EQ(s.current[STAT_ENGAGED_SECONDS + 1], 0.0f) << "players 6 s ago";
    EXPECT_FLOAT_EQ(s.total[STAT_TAG_DISTANCE], 2 * 0.1f * 2000) << "to the reference point";
    EXPECT_EQ(s.squad[STAT_MINION_SUM], 1.0f) << "the previous tick's minion, once counted";
    EXPECT_FLOAT_EQ(s.seconds_in_combat, 0.2f);
    EXPECT_FLOAT_EQ(s.distance_in_combat, 10.0f);
    EXPECT_FLOAT_EQ(p->seconds_in_combat, 0.2f);
    EXPECT_EQ(p->minions_alive_prev, 1);
    EXPECT_EQ(p->minions_alive, 0);

    // One tick out of combat adds its 0.1 s and 5 units to the other pair of counters.
    p->in_combat = 0;
    agent_track(p);
    EXPECT_FLOAT_EQ(s.seconds_out_of_combat, 0.1f);
    EXPECT_FLOAT_EQ(s.distance_out_of_combat, 5.0f);

    // Far from the tag it counts at most 6000.
    g_combat.tagged_member = distant;
    // The tagged member at 10000 now replaces the reference point. It is 7000 away from the
    // player, capped to 6000, so the tick adds 600.
    p->in_combat = 1;
    float before = s.total[STAT_TAG_DISTANCE];
    agent_track(p);
    EXPECT_FLOAT_EQ(s.total[STAT_TAG_DISTANCE] - before, 0.1f * 6000);
    g_combat.tagged_member = sentinel();
    // The same agent at 10000 was out of range before; the instanced flag alone changes that.
    g_combat.map_is_instanced = 1;
    agent_track(distant);
    EXPECT_EQ(distant->in_range, 1) << "every agent is in range on an instanced map";
}

TEST(AgentFlank, AngleFromTheTargetsFacing)
{
    const float q[3] = {0, 0, 0}, north[3] = {0, 1, 0};
    // The value is 135 minus the angle off the target's facing, rounded and never below 0: 45
    // degrees gives 90, 90 degrees gives 45. At 134.4 degrees the remaining 0.6 rounds to 1, at
    // 134.6 the remaining 0.4 rounds to 0. Left and right count alike.
    struct {
        const char* name;
        float x, y;
        uint8_t value;
    } cases[] = {
        {"straight ahead", 0, 100, 135},
        {"right side", 100, 0, 45},
        {"left side", -100, 0, 45},
        {"45 degrees off", 100, 100, 90},
        {"exactly behind", 0, -100, 0},
        {"135 degrees off", 100, -100, 0},
        {"134.6 degrees off", 100 * sinf(134.6f / 57.29578f), 100 * cosf(134.6f / 57.29578f), 0},
        {"134.4 degrees off", 100 * sinf(134.4f / 57.29578f), 100 * cosf(134.4f / 57.29578f), 1},
    };
    for (const auto& c : cases) {
        const float p[3] = {c.x, c.y, 0};
        EXPECT_EQ(flank_value_of(p, q, north), c.value) << c.name;
    }
    // The attacker stands north of a target facing east, 90 degrees off, hence 45. Measuring from
    // a fixed north would give 135.
    const float east[3] = {1, 0, 0}, p_north[3] = {0, 100, 0};
    EXPECT_EQ(flank_value_of(p_north, q, east), 45) << "the facing turns the frame";
}

// The record versions take positions and facing from the world agents. Placing one at 3, 4 and the
// other at the origin makes the distance exactly 5.
TEST_F(RefreshTest, DistancesAndFlankOfRecords)
{
    world_agent *ga = nullptr, *gb = nullptr;
    agent_record* a = add(30, agent_kind_character, &ga);
    agent_record* b = add(31, agent_kind_character, &gb);
    place(ga, 3, 4, 0);
    place(gb, 0, 0, 0);
    // The flank is measured against the second agent's facing, so that is the one given a
    // direction.
    world_transform_of(gb)->facing[1] = 1;
    const float origin[3] = {0, 0, 0};
    EXPECT_EQ(agent_distance(a, a), 0.0f);
    EXPECT_EQ(agent_distance(a, b), 5.0f);
    EXPECT_EQ(agent_distance_to_point(a, origin), 5.0f);
    EXPECT_EQ(agent_flank_value(a, b), flank_value_of(world_transform_of(ga)->position, origin,
                                                       world_transform_of(gb)->facing));
    // One agent that is not live spoils the distance in both directions, and the flank value falls
    // back to 0.
    ga->flags = 0;   // no longer live
    EXPECT_EQ(agent_distance(a, b), agent_distance_unreadable);
    EXPECT_EQ(agent_distance(b, a), agent_distance_unreadable);
    EXPECT_EQ(agent_flank_value(a, b), 0);
    ga->flags = world_flag_valid | world_flag_in_world;
}

}  // namespace
