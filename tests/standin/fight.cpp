// The scripted fight: the squad, the foe, the script and its steps.
#include "tests/standin/fight.h"
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include "tests/world/world.h"
#include "base/msglog.h"
#include "combat/agent.h"
#include "combat/context.h"

extern "C" {
void standin_agent_created(uint16_t instance_id, void* agent);
void standin_combat_state(void* character, uint64_t enters);
void standin_dispatch(void* message_context, void* payload);
}

// The agents, characters, players and squad are the test world's objects; the
// game functions of game_code.S that find agents, members and accounts answer
// from it, and its content index answers the lookups the stand-in's own
// entry does not.
bool fight_wanted;
volatile LONG fight_done;      // the script has run to its end
static uint64_t fight_started_ms;
static int fight_step;
constexpr int fight_squad_size = 4;   // the self player first
constexpr uint16_t fight_first_id = 100, fight_foe_id = 200, fight_foe_species = 4242;
static world_agent* fight_squad[fight_squad_size];
static world_agent* fight_foe;
static world_species_def* fight_foe_def;

// When each step runs, in ms after the game thread's first frame: the squad and
// the foe appear, the squad enters combat, the foe dies and combat ends, then
// the module has time to notice the quiet and write its log.
constexpr uint64_t fight_at_spawn = 1500, fight_at_engage = 2000, fight_at_end = 6500, fight_at_done = 10500;

// The stand-in's code gives the character offset A as 0xD8 (its pattern leaves
// room for one byte only), where the world's layout puts A at 0x100: the
// fields the module reads from A are copied to where A = 0xD8 finds them. The
// world's own functions never read the character's agent or species words.
constexpr uint64_t fight_off_a = 0xD8;
static void fight_place_a_fields(world_agent* a) {
    world_character* ch = world_character_of(a);
    uint64_t agent = world_addr(a), defiance = ch->defiance_bar, buffs = ch->buff_bar;
    uint16_t species = ch->species, word = ch->word;
    uint32_t attitude = ch->attitude;
    uint8_t* base = (uint8_t*)ch;
    memcpy(base + fight_off_a - 0x28, &agent, 8);
    memcpy(base + fight_off_a - 32, &species, 2);
    memcpy(base + fight_off_a, &attitude, 4);
    memcpy(base + fight_off_a + 8, &defiance, 8);
    memcpy(base + fight_off_a + 16, &buffs, 8);
    memcpy(base + fight_off_a + 24, &word, 2);
}

static void fight_spawn() {
    static const wchar_t* const names[fight_squad_size] = {L"Standin Self", L"Standin Two", L"Standin Three",
                                                            L"Standin Four"};
    static const wchar_t* const accounts[fight_squad_size] = {L"self.1001", L"two.1002", L"three.1003",
                                                               L"four.1004"};
    for (int i = 0; i < fight_squad_size; i++) {
        world_agent* a = world_add_agent((uint16_t)(fight_first_id + i), world_kind_player);
        world_set_player_name(a, names[i], accounts[i]);
        world_account* acc = world_account_of(a);
        acc->id[0] = (uint8_t)(i + 1);
        acc->id[15] = 0x5A;
        world_member_of(a)->in_squad = 1;
        world_squad_add(acc->id, (uint32_t)(i / 2));
        world_profession_of(a)->profession = (uint16_t)(1 + i);
        world_character* ch = world_character_of(a);
        ch->team = 7;
        if (i == 0) ch->state |= 0x08;   // the player controls this one
        fight_squad[i] = a;
    }
    world_squad_get()->active = 1;
    // The map the squad is on: an ordinary one (its type none of the special ones).
    main_state* module = NULL;
    memcpy(&module, image_end() - 100, sizeof module);
    auto* map = world_new<world_map_def>();
    map->type = 0x7A;
    // The map id comes with the game's map data message, which the stand-in
    // does not send: it is set where that message's hook would store it.
    if (module && !module->map_id) module->map_id = 1207;
    world_content_add(44, module ? module->map_id : 0, map);
    fight_foe_def = world_new<world_species_def>();
    fight_foe_def->mark = 1;   // the game's mark of a boss
    world_content_add(66, fight_foe_species, fight_foe_def);
    fight_foe = world_add_agent(fight_foe_id, world_kind_character);
    world_character* foe = world_character_of(fight_foe);
    foe->species = fight_foe_species;
    foe->attitude = 1;   // hostile
    foe->team = 9;
    world_health_of(fight_foe)->max = world_health_of(fight_foe)->current = 100000.0f;
    for (world_agent* a : fight_squad) fight_place_a_fields(a);
    fight_place_a_fields(fight_foe);
    for (int i = 0; i < fight_squad_size; i++) standin_agent_created(fight_squad[i]->instance_id, fight_squad[i]);
    standin_agent_created(fight_foe->instance_id, fight_foe);
}

static void fight_combat(bool enters) {
    // The game tells of the change before its character's flag shows it.
    for (world_agent* a : fight_squad) {
        world_character* ch = world_character_of(a);
        standin_combat_state(ch, enters);
        if (enters) ch->state |= 0x20;
        else ch->state &= (uint8_t)~0x20;
    }
    world_character* foe = world_character_of(fight_foe);
    if (enters) foe->state |= 0x20;
    else {
        foe->state &= (uint8_t)~0x20;
        foe->life_state = 1;   // dead
        world_health_of(fight_foe)->current = 0.0f;
    }
}

// The player's settings for the fight, written before the module starts: logs
// of fights are saved, and a fight of a few seconds is long enough.
void fight_settings() {
    wchar_t dir[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, dir, MAX_PATH);
    while (n && dir[n - 1] != L'\\') n--;
    dir[n] = 0;
    wchar_t path[MAX_PATH + 64];
    _snwprintf(path, MAX_PATH + 63, L"%lsaddons", dir);
    CreateDirectoryW(path, NULL);
    _snwprintf(path, MAX_PATH + 63, L"%lsaddons\\zeqfal", dir);
    CreateDirectoryW(path, NULL);
    _snwprintf(path, MAX_PATH + 63, L"%lsaddons\\zeqfal\\zeqfal.ini", dir);
    WritePrivateProfileStringW(L"session", L"boss_encounter_saving", L"1", path);
    WritePrivateProfileStringW(L"session", L"minimum_log_duration_pve", L"3", path);
    // Logs go beside the game, not to the player's documents.
    wchar_t logs[MAX_PATH + 64];
    _snwprintf(logs, MAX_PATH + 63, L"%lsaddons\\zeqfal", dir);
    WritePrivateProfileStringW(L"session", L"boss_encounter_path", logs, path);
}

// The module's message log, named second-to-last in its pointer table, copies
// its lines to the text log when asked: the demo's text log then tells the fight.
static void fight_mirror_messages() {
    message_log* log = NULL;
    memcpy(&log, image_end() - 100 + 4 * sizeof(void*), sizeof log);
    if (log) log->mirror = 1;
}

// What the module's combat context, second in its pointer table, made of the
// fight: the agents it tracks and whether a fight still runs.
void fight_report() {
    combat_context* c = NULL;
    memcpy(&c, image_end() - 100 + sizeof(void*), sizeof c);
    if (!fight_wanted || !c || !c->slots) return;
    int tracked = 0, squad = 0, in_combat = 0;
    for (uint32_t i = 0; i < c->slot_count; i++) {
        if (!c->slots[i]) continue;
        tracked++;
        world_agent* a = (world_agent*)(uintptr_t)world_agent_by_id(c->slots[i]);
        agent_record* r = a ? (agent_record*)(uintptr_t)(((uint64_t)a->record_high << 32) | a->record_low) : NULL;
        if (r && r->squad_member) squad++;
        if (r && r->in_combat) in_combat++;
    }
    out("fight: module tracks %d agents, %d in the squad, %d in combat, self %s, fight %s\n", tracked, squad,
        in_combat, c->self && c->self != c->sentinel ? "known" : "unknown", c->squad_fight_start_ms ? "running" : "none");
}

// A hit as the game tells it: message 35 (38 bytes) of sub-kind 8, whose
// destination is the agent id at +2 and whose sub-record names the source
// (+2) and the amount (+6).
static world_message_context* fight_message;
static uint8_t fight_payload[38];
static uint8_t fight_hit_record[16];
static int fight_hits_sent;   // reported at the end, for what watches the fight from outside
static void fight_hit(uint16_t source, uint16_t destination, int16_t amount) {
    fight_hits_sent++;
    if (!fight_message) {
        auto* info = world_new<world_message_info>();
        info->id = 35;
        info->size = sizeof fight_payload;
        // The dispatch code reads a word at +0x10 of the link, past the world's record.
        auto* link = (world_message_link*)world_alloc(0x40);
        link->info = world_addr(info);
        fight_message = world_new<world_message_context>();
        fight_message->link = world_addr(link);
    }
    memset(fight_payload, 0, sizeof fight_payload);
    memset(fight_hit_record, 0, sizeof fight_hit_record);
    uint32_t tick = (uint32_t)GetTickCount();
    uint64_t record = world_addr(fight_hit_record);
    memcpy(fight_payload + 2, &destination, 2);
    memcpy(fight_payload + 4, &tick, 4);
    fight_payload[13] = 8;
    memcpy(fight_payload + 14, &record, 8);
    memcpy(fight_hit_record + 2, &source, 2);
    memcpy(fight_hit_record + 6, &amount, 2);
    standin_dispatch(fight_message, fight_payload);
}

// Once per game frame: the step whose time has come.
void fight_frame() {
    if (!fight_wanted || fight_done) return;
    uint64_t now = GetTickCount64();
    if (!fight_started_ms) fight_started_ms = now;
    uint64_t t = now - fight_started_ms;
    if (fight_step == 0 && t >= fight_at_spawn) {
        fight_mirror_messages();
        fight_spawn();
        out("fight: squad of %d and a foe appear\n", fight_squad_size);
        fight_step = 1;
    } else if (fight_step == 1 && t >= fight_at_engage) {
        fight_combat(true);
        out("fight: squad enters combat\n");
        fight_step = 2;
    } else if (fight_step == 2 && t >= fight_at_engage) {
        // Hits: the foe loses health while the squad fights it.
        world_health* h = world_health_of(fight_foe);
        h->current = h->current > 250.0f ? h->current - 250.0f : 1.0f;
        static int hits;
        if (hits++ % 20 == 0)
            fight_hit(fight_squad[(hits / 20) % fight_squad_size]->instance_id, fight_foe_id, 250);
        if (t >= fight_at_end) {
            fight_report();
            fight_combat(false);
            out("fight: the foe dies, combat ends\n");
            fight_step = 3;
        }
    } else if (fight_step == 3 && t >= fight_at_done) {
        out("fight: %d hits sent\n", fight_hits_sent);
        fight_done = 1;
    }
}

