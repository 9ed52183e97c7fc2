/*
 * Tests the functions that read facts about agents from game memory, using a made-up world of game
 * objects in place of the game. A test adds agents to that world, fills in their fields, wraps
 * each address in a fake_record and passes it to the readers as an agent_record; a replaceable
 * source turns the record back into the side they need. The tests cover good values for each kind
 * of agent as well as the defaults for null records, unreadable memory and missing offsets. Fault
 * counts show whether a reader stopped where it should.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <string.h>
#include <string>

#include "combat/agent_fields.h"
#include "game/gcall.h"
#include "game/gmem.h"
#include "host/main_state.h"
#include "tests/world/world.h"

namespace {

// The tests' own agent record: only the side the readers take.
struct fake_record {
    agent_side side;
};

// The cast holds because the records in these tests are made by rec from a fake_record. The side
// is copied out, so a test can change its record between calls.
bool fake_source(const agent_record* r, agent_side* out)
{
    *out = reinterpret_cast<const fake_record*>(r)->side;
    return true;
}

const agent_record* rec(const fake_record& f) { return reinterpret_cast<const agent_record*>(&f); }

// Copies the agent's address and identity, not its contents, so later changes to the world object
// are seen through the same record. The master is kept as a pointer and has to outlive the result.
fake_record record_of(const world_agent* a, const fake_record* master = nullptr)
{
    fake_record f = {};
    f.side.game_agent = world_addr(a);
    f.side.kind = a->kind;
    f.side.instance_id = a->instance_id;
    f.side.present = 1;
    f.side.master = master ? rec(*master) : nullptr;
    return f;
}


// Comparing the bits lets float readers share one integer table, with 0 standing for exactly 0.0.
uint64_t bits(float f) { return f32_bits(f); }

class AgentFieldsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Runs before each test with the global address table, so a test may zero entries in it
        // without putting them back.
        world_start(&g_game_addr);
        agent_fields_set_source(fake_source);
    }
    void TearDown() override { agent_fields_set_source(nullptr); }
};

struct reader_row {
    const char* name;
    uint64_t (*read)(const agent_record* r);
    uint64_t fallback;
};

// The expression's text becomes the row's name, which a later test searches to pick out rows. The
// lambda captures nothing, so it converts to the plain function pointer in the row.
#define R(expr, fb) {#expr, [](const agent_record* r) -> uint64_t { return (uint64_t)(expr); }, (uint64_t)(fb)}
#define RF(expr) {#expr, [](const agent_record* r) -> uint64_t { return bits(expr); }, 0}

// The fallbacks are not all 0: flags give 255, attitude and gadget code 4, several states 3 and
// one state word 32. A caller can thus tell an unknown state from a real 0.
const reader_row k_readers[] = {
    R(agent_game_live(r), 0),
    R(agent_game_character(r), 0),
    R(agent_game_gadget(r), 0),
    R(agent_game_attack_target(r), 0),
    R(agent_game_flags(r), 255),
    R(agent_attitude(r), 4),
    RF(agent_barrier(r, false)),
    RF(agent_barrier(r, true)),
    R(agent_buffbar(r), 0),
    R(agent_read_state_u16(r), 3),
    R(agent_build_object(r), 0),
    R(agent_char_state(r), 0),
    R(agent_char_state2(r), 32),
    R(agent_char_word(r), 3),
    R(agent_profession(r), 0),
    R(agent_life_state_any(r), 3),
    R(agent_defiance_bar_object(r), 0),
    R(agent_defiance_bar_state(r), 3),
    RF(agent_gadget_size(r)),
    R(agent_gadget_code(r), 4),
    R(agent_gadget_id(r), 0),
    R(agent_health_object(r), 0),
    RF(agent_max_health(r, false)),
    RF(agent_max_health(r, true)),
    RF(agent_health_fraction(r)),
    R(agent_class(r), 0),
    R(agent_level(r), 0),
    R(agent_level_unscaled(r), 0),
    R([](const agent_record* x) { float v[3]; return agent_position(x, v); }(r), 0),
    R(agent_species_id(r), 0),
    R(agent_team_id(r), 0),
    R(agent_team_word(r), 0),
    R(agent_game_in_combat(r), 0),
};

TEST_F(AgentFieldsTest, EveryReaderGivesItsDefaultForNullAndUnreadableAgents)
{
    for (uint16_t kind : {agent_kind_player, agent_kind_character, agent_kind_gadget, agent_kind_attack_target}) {
        fake_record bad = {};
        bad.side.game_agent = world_addr(world_noaccess());
        bad.side.kind = kind;
        bad.side.present = 1;
        for (const reader_row& row : k_readers) {
            SCOPED_TRACE(testing::Message() << row.name << " kind " << kind);
            // No row has 1 as its fallback, so a result left over from here would be noticed.
            uint64_t got = 1;
            // A null record must be turned away before any memory is touched.
            EXPECT_EQ(faults_during([&] { got = row.read(nullptr); }), 0u);
            EXPECT_EQ(got, row.fallback);
            // Exactly one fault means the reader gave up at its first failed read and did not go
            // on with a bad value.
            EXPECT_EQ(faults_during([&] { got = row.read(rec(bad)); }), 1u);
            EXPECT_EQ(got, row.fallback);
        }
    }
    EXPECT_EQ(agent_code(nullptr), 0u);
    EXPECT_EQ(gmem_player_character_check(0, nullptr), 0u);
    EXPECT_EQ(faults_during([] { gmem_player_character_check(world_addr(world_noaccess()), nullptr); }), 1u);
}

TEST_F(AgentFieldsTest, AnUnreadableCharacterObjectGivesDefaultsToo)
{
    world_agent* a = world_add_agent(20, world_kind_character);
    // The agent stays readable while the object its link leads to does not, so the failure comes
    // one step later than in the test above.
    a->owner_link = world_addr(world_noaccess()) + 72;
    fake_record f = record_of(a);
    EXPECT_EQ(agent_game_flags(rec(f)), world_flag_valid | world_flag_in_world);   // the agent itself reads
    for (const reader_row& row : k_readers) {
        SCOPED_TRACE(row.name);
        uint64_t got = row.read(rec(f));
        // These readers get their answer from the agent itself and may rightly return something
        // other than the fallback. They are still called first, so they too have to survive the
        // unreadable object.
        if (strstr(row.name, "live") || strstr(row.name, "flags") || strstr(row.name, "character(") ||
            strstr(row.name, "position"))
            continue;
        EXPECT_EQ(got, row.fallback);
    }
}

TEST_F(AgentFieldsTest, LiveCheckNeedsPresenceSelfPointerAndFlags)
{
    world_agent* a = world_add_agent(21, world_kind_character);
    world_character_of(a)->team = 9;
    fake_record f = record_of(a);
    EXPECT_TRUE(agent_game_live(rec(f)));
    EXPECT_EQ(agent_team_id(rec(f)), 9);

    struct { const char* what; void (*spoil)(world_agent*, fake_record*); } cases[] = {
        {"not present", [](world_agent*, fake_record* r) { r->side.present = 0; }},
        {"no game agent", [](world_agent*, fake_record* r) { r->side.game_agent = 0; }},
        {"self pointer moved", [](world_agent* x, fake_record*) { x->self = 0x1000; }},
        {"not valid", [](world_agent* x, fake_record*) { x->flags = world_flag_in_world; }},
        {"being removed", [](world_agent* x, fake_record*) { x->flags |= 0x02; }},
        {"being removed 2", [](world_agent* x, fake_record*) { x->flags |= 0x04; }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The spoiling changes the real object, because the record holds just its address. Both
        // are copied so that each case starts from a live agent with a single fault.
        world_agent copy = *a;
        fake_record g = f;
        c.spoil(a, &g);
        EXPECT_FALSE(agent_game_live(rec(g)));
        // The team is still 9 in memory. The default shows that this reader wants a live agent
        // before it believes a field.
        EXPECT_EQ(agent_team_id(rec(g)), 0);
        EXPECT_EQ(agent_game_flags(rec(g)), 255);
        EXPECT_EQ(agent_attitude(rec(g)), 4u);
        *a = copy;
    }
}

struct world_setup {
    world_agent* player;
    world_agent* npc;
    world_agent* gadget;
    world_agent* target;
    // rt is left for the test to fill. It needs a pointer to rg, which must be taken once the
    // setup has reached its final place.
    fake_record rp, rn, rg, rt;
};

// Builds one agent of each kind with values that differ between them, so a reader that looks at
// the wrong object gives a recognizable wrong answer. The tests below repeat these numbers.
world_setup make_agents()
{
    world_setup w;
    w.player = world_add_agent(30, world_kind_player);
    world_set_player_name(w.player, L"Tess Aurel", L"tess.1234");
    world_character* pc = world_character_of(w.player);
    pc->attitude = 0;
    pc->state = 0x28;          // controlled, in combat
    pc->team = 7;
    pc->word = 2;
    world_health* ph = world_health_of(w.player);
    ph->current = 800;
    ph->max = 1000;
    ph->barrier = 150;
    world_profession* pp = world_profession_of(w.player);
    pp->profession = 4;
    // Two class values and two levels are set apart on purpose: the class row expects 55 and the
    // level row 80, both from the second field.
    pp->class_a = 5;
    pp->class_b = 55;
    pp->level_a = 1;
    pp->level_b = 80;
    world_defiance_of(w.player)->state = 1;
    float pos[3] = {10, 20, 30};
    memcpy(world_transform_of(w.player)->position, pos, 12);

    w.npc = world_add_agent(31, world_kind_character);
    world_character* nc = world_character_of(w.npc);
    nc->attitude = 2;
    nc->species = 1234;
    nc->team = 9;
    nc->life_state = 2;
    world_health* nh = world_health_of(w.npc);
    nh->current = 500;
    nh->max = 2000;
    nh->barrier = 100;
    world_profession_of(w.npc)->level_a = 1;
    world_profession_of(w.npc)->level_b = 78;

    w.gadget = world_add_agent(32, world_kind_gadget);
    world_gadget* g = world_gadget_of(w.gadget);
    g->attitude = 1;
    g->size = 2.5f;
    g->code = 7;
    // The words 1 to 5 add up to 15, the species also given to the gadget's record below.
    for (int i = 0; i < 5; i++) g->name_words[i] = (uint16_t)(i + 1);
    world_health* gh = world_health_of(w.gadget);
    gh->current = 0;
    gh->max = 100;
    gh->barrier = 40;

    w.target = world_add_agent(33, world_kind_attack_target);
    world_set_target_gadget(w.target, w.gadget);

    w.rp = record_of(w.player);
    w.rp.side.profession = 4;
    w.rn = record_of(w.npc);
    w.rn.side.species = 1234;
    w.rg = record_of(w.gadget);
    w.rg.side.species = 15;
    return w;
}

TEST_F(AgentFieldsTest, AgentsOfEveryKind)
{
    world_setup w = make_agents();
    w.rt = record_of(w.target, &w.rg);
    const agent_record *p = rec(w.rp), *n = rec(w.rn), *g = rec(w.rg), *t = rec(w.rt);

    // kind and objects
    EXPECT_EQ(gmem_agent_kind_word(w.rp.side.game_agent), world_kind_player);
    EXPECT_EQ(agent_game_character(p), world_addr(world_character_of(w.player)));
    EXPECT_EQ(agent_game_gadget(g), world_addr(world_gadget_of(w.gadget)));
    EXPECT_EQ(agent_game_character(g), 0u);
    EXPECT_EQ(gmem_attack_target_agent(agent_game_attack_target(t)), world_addr(w.gadget));
    EXPECT_EQ(agent_code(p), 4u);
    EXPECT_EQ(agent_code(n), 1234u);
    // A gadget's code has all upper 16 bits set and its id, 15, in the lower half, which keeps it
    // apart from a profession or a species such as 1234.
    EXPECT_EQ(agent_code(g), 0xFFFF000Fu);

    // The any columns hold the results when the readers' second argument is true. For the player,
    // maximum health and barrier are 0 without it and 1000 and 150 with it.
    struct row {
        const char* what;
        const agent_record* r;
        uint32_t attitude;
        float max_health, max_any, barrier, barrier_any, fraction;
        uint16_t team, species, profession, klass, level, life_any;
    } rows[] = {
        {"player", p, 0, 0, 1000, 0, 150, 0.8f, 7, 0, 4, 55, 80, 0},
        {"character", n, 2, 2000, 2000, 100, 100, 0.25f, 9, 1234, 0, 0, 78, 2},
        {"gadget", g, 1, 100, 100, 0, 0, 0.0f, 0, 15, 0, 7, 7, 1},
        {"attack target", t, 4, 0, 0, 0, 0, 0.0f, 0, 0, 0, 7, 7, 3},
    };
    // The player's fraction is 800 / 1000 and the character's 500 / 2000. A gadget answers class
    // and level with its code, 7, and the attack target gets the same 7 through its gadget. The
    // gadget reports no barrier although 40 is stored, and its life state of 1 follows from its
    // health of 0.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(agent_attitude(r.r), r.attitude);
        EXPECT_EQ(agent_max_health(r.r, false), r.max_health);
        EXPECT_EQ(agent_max_health(r.r, true), r.max_any);
        EXPECT_EQ(agent_barrier(r.r, false), r.barrier);
        EXPECT_EQ(agent_barrier(r.r, true), r.barrier_any);
        EXPECT_FLOAT_EQ(agent_health_fraction(r.r), r.fraction);
        EXPECT_EQ(agent_team_id(r.r), r.team);
        EXPECT_EQ(agent_species_id(r.r), r.species);
        EXPECT_EQ(agent_profession(r.r), r.profession);
        EXPECT_EQ(agent_class(r.r), r.klass);
        EXPECT_EQ(agent_level(r.r), r.level);
        EXPECT_EQ(agent_life_state_any(r.r), r.life_any);
        EXPECT_EQ(agent_game_flags(r.r), world_flag_valid | world_flag_in_world);
    }

    // position
    float v[3] = {};
    ASSERT_TRUE(agent_position(p, v));
    EXPECT_EQ(v[0], 10.0f);
    EXPECT_EQ(v[2], 30.0f);
    EXPECT_TRUE(agent_position(t, v));
    // A position needs a transform that is marked valid, even when its memory can be read.
    world_transform_of(w.npc)->valid = 0;
    EXPECT_FALSE(agent_position(n, v));
    // All ones is not a usable address, so the reader has to report failure here as well.
    w.gadget->transform = ~0ull;
    EXPECT_FALSE(agent_position(g, v));

    // state, bars and objects
    EXPECT_EQ(agent_char_state(p), 0x28);
    EXPECT_EQ(agent_game_in_combat(p), 1);
    EXPECT_EQ(agent_game_in_combat(n), 0);
    EXPECT_EQ(agent_char_word(p), 2);
    EXPECT_EQ(agent_char_state2(n), 0);
    EXPECT_EQ(agent_read_state_u16(n), 2);
    EXPECT_EQ(agent_read_state_u16(g), 3);   // not a character
    EXPECT_EQ(agent_defiance_bar_state(p), 1);
    EXPECT_EQ(agent_buffbar(p), world_addr(world_buffbar_of(w.player)));
    EXPECT_EQ(agent_buffbar(g), world_addr(world_buffbar_of(w.gadget)));
    EXPECT_EQ(agent_defiance_bar_object(g), world_addr(world_defiance_of(w.gadget)));
    EXPECT_EQ(agent_health_object(g), world_addr(world_health_of(w.gadget)));
    EXPECT_EQ(agent_build_object(p), world_addr(world_build_of(w.player)));
    EXPECT_EQ(agent_gadget_size(g), 2.5f);
    EXPECT_EQ(agent_gadget_code(g), 7u);
    EXPECT_EQ(agent_gadget_code(p), 4u);
    EXPECT_EQ(agent_team_word(p), 7);

    // A character whose state word is 8 reports no barrier or maximum unless asked.
    world_character_of(w.npc)->state2 = 8;
    EXPECT_EQ(agent_char_state2(n), 8);
    EXPECT_EQ(agent_barrier(n, false), 0.0f);
    EXPECT_EQ(agent_max_health(n, false), 0.0f);
    EXPECT_EQ(agent_barrier(n, true), 100.0f);
    // A first class value of 0 is final; a failed second read keeps the first.
    world_profession_of(w.player)->class_a = 0;
    EXPECT_EQ(agent_class(p), 0);
    uint8_t* pages = (uint8_t*)VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(pages + 4096, 4096, PAGE_NOACCESS, &old));
    // The object starts 400 bytes before the page that cannot be read. Offset 172 lies 228 bytes
    // short of that page and offset 512 lies 112 bytes inside it, so the first read works and the
    // second faults.
    uint8_t* prof = pages + 4096 - 400;      // +172 readable, +512 not
    uint16_t five = 5;
    memcpy(prof + 172, &five, 2);
    world_character_of(w.player)->profession = world_addr(prof);
    EXPECT_EQ(faults_during([&] { EXPECT_EQ(agent_class(p), 5); }), 1u);
    // The link is cleared before the memory is released, so the world is not left pointing at
    // freed pages.
    world_character_of(w.player)->profession = 0;
    VirtualFree(pages, 0, MEM_RELEASE);
}

TEST_F(AgentFieldsTest, NamesOfPlayersCharactersAndGadgets)
{
    world_setup w = make_agents();
    // A player: character -> player -> wide name; account name through the account.
    uint64_t pl = gcall_character_player(agent_game_character(rec(w.rp)));
    wchar_t name[64];
    // The count leaves out the terminator: "Tess Aurel" has 10 characters.
    EXPECT_EQ(gmem_copy_wide(gmem_field_u64_68(pl), name, 64), 10u);
    EXPECT_STREQ(name, L"Tess Aurel");
    EXPECT_EQ(gmem_copy_wide(gcall_account_name(gcall_player_account(pl)), name, 64), 9u);
    EXPECT_STREQ(name, L"tess.1234");
    // The check gives the character back when the player and the record belong together, and 0
    // when the record is another agent's.
    EXPECT_EQ(gmem_player_character_check(pl, rec(w.rp)), agent_game_character(rec(w.rp)));
    EXPECT_EQ(gmem_player_character_check(pl, rec(w.rn)), 0u);
    EXPECT_EQ(gcall_character_player(agent_game_character(rec(w.rn))), 0u);   // not a player

    // Another character: its species definition names its text.
    auto* species = world_new<world_species_def>();
    species->name_id = 5150;
    // Stored under 66 and the id 1234, the species set for the character. The lookup below passes
    // the same pair the other way round, id first.
    world_content_add(66, 1234, species);
    world_text_add(5150, L"Risen Knight");
    uint64_t handle = gcall_text_get(gmem_speciesdef_name_id(gcall_content_get(agent_species_id(rec(w.rn)), 66)));
    ASSERT_NE(handle, 0u);
    // Static so that the callback can reach it without a capture. It keeps its value between runs,
    // hence the clear that follows.
    static std::wstring answer;
    answer.clear();
    ASSERT_EQ(gcall_text_decode(handle, [](void*, const wchar_t* text) { answer = text; }, nullptr), 1u);
    // Decoding is just requested above. The answer is looked at after the pump, since the callback
    // may not have run before it.
    world_text_pump();
    EXPECT_EQ(answer, L"Risen Knight");

    // A gadget: its id is the sum of its five name words, modulo 65536.
    EXPECT_EQ(agent_gadget_id(rec(w.rg)), 15);
    world_gadget* g = world_gadget_of(w.gadget);
    for (uint16_t& word : g->name_words) word = 0xFFFF;
    // Five times 65535 is 327675, and taking away 4 times 65536 leaves 65531.
    EXPECT_EQ(agent_gadget_id(rec(w.rg)), 65531);
}

TEST_F(AgentFieldsTest, MissingOffsetsGiveDefaults)
{
    world_setup w = make_agents();
    // An offset of 0 means it was not found, and the readers that need it give their defaults. The
    // entries zeroed in this test stay zero, so the losses add up from one step to the next.
    g_game_addr.character_state = 0;   // B
    for (const fake_record* f : {&w.rp, &w.rn, &w.rg}) {
        EXPECT_EQ(agent_read_state_u16(rec(*f)), 3);
        EXPECT_EQ(agent_team_id(rec(*f)), 0);
        EXPECT_EQ(agent_game_in_combat(rec(*f)), 0);
        EXPECT_EQ(agent_char_state2(rec(*f)), 32);
    }
    g_game_addr.character_agent = 0;   // A
    EXPECT_EQ(agent_attitude(rec(w.rn)), 4u);
    EXPECT_EQ(agent_attitude(rec(w.rg)), 1u);   // gadgets need no scanned offset
    EXPECT_EQ(agent_buffbar(rec(w.rp)), 0u);
    g_game_addr.field_offsets[4] = 0;  // V5
    EXPECT_EQ(agent_health_object(rec(w.rp)), 0u);
    EXPECT_EQ(agent_health_fraction(rec(w.rp)), 0.0f);
    EXPECT_EQ(agent_max_health(rec(w.rg), false), 100.0f);   // gadgets need no scanned offset
    g_game_addr.field_offsets[6] = 0;  // V7
    EXPECT_EQ(agent_profession(rec(w.rp)), 0);
    g_game_addr.transform_slot = 0;
    float v[3];
    // The world still holds a valid position, so it is the missing slot that makes this fail.
    EXPECT_FALSE(agent_position(rec(w.rp), v));
}

TEST_F(AgentFieldsTest, GadgetLifeStateAndZeroMaximum)
{
    world_setup w = make_agents();
    world_health* gh = world_health_of(w.gadget);
    EXPECT_EQ(agent_life_state_any(rec(w.rg)), 1);   // fraction 0
    // Now 50 of 100, a fraction of 0.5, and the gadget counts as alive.
    gh->current = 50;
    EXPECT_EQ(agent_life_state_any(rec(w.rg)), 0);
    gh->max = 0;                                     // no maximum: fraction 0, so dead
    EXPECT_EQ(agent_health_fraction(rec(w.rg)), 0.0f);
    EXPECT_EQ(agent_life_state_any(rec(w.rg)), 1);
    // An unreadable health object also gives a fraction of 0, so the life state cannot rest on the
    // fraction alone and has to notice the failed read.
    world_gadget_of(w.gadget)->health = world_addr(world_noaccess());
    EXPECT_EQ(agent_life_state_any(rec(w.rg)), 3);   // unreadable is not dead
}

}  // namespace
