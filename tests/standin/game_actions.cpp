// The game actions: each changes the game's objects of the test world and
// runs the game code of game_code.S that the client runs for that change.
#include "tests/standin/game_actions.h"
#include <windows.h>
#include <mmsystem.h>
#include <string.h>
#include "tests/world/world.h"

extern "C" {
void standin_agent_created(uint16_t instance_id, void* agent);
void standin_combat_state(void* character, uint64_t enters);
void standin_dispatch(void* message_context, void* payload);
}

// The character offset A of the stand-in's code (its pattern leaves room for
// one byte), where the world's layout puts A at 0x100: the fields the module
// reads from A are copied to where A = 0xD8 finds them.
constexpr uint64_t actions_off_a = 0xD8;
static void actions_place_a_fields(world_agent* a) {
    world_character* ch = world_character_of(a);
    if (!ch) return;
    uint64_t agent = world_addr(a), defiance = ch->defiance_bar, buffs = ch->buff_bar;
    uint16_t species = ch->species, word = ch->word;
    uint32_t attitude = ch->attitude;
    uint8_t* base = (uint8_t*)ch;
    memcpy(base + actions_off_a - 0x28, &agent, 8);
    memcpy(base + actions_off_a - 32, &species, 2);
    memcpy(base + actions_off_a, &attitude, 4);
    memcpy(base + actions_off_a + 8, &defiance, 8);
    memcpy(base + actions_off_a + 16, &buffs, 8);
    memcpy(base + actions_off_a + 24, &word, 2);
}

static world_agent* actions_agent(uint16_t id) { return (world_agent*)(uintptr_t)world_agent_by_id(id); }

// ---- messages ----

// One message context whose information the dispatch reads; the game thread
// dispatches one message at a time.
struct actions_link {
    uint8_t _p0[8];
    uint64_t info;
    uint32_t pending;   // +0x10: the dispatch code tests it
    uint8_t _p1[0x2C];
};
static world_message_context* actions_context;
static world_message_info* actions_info;
static uint8_t actions_payload[4096];

extern "C" void ga_message(uint32_t message_id, const void* payload, uint32_t size) {
    if (!actions_context) {
        actions_info = world_new<world_message_info>();
        auto* link = world_new<actions_link>();
        link->info = world_addr(actions_info);
        link->pending = 1;
        actions_context = world_new<world_message_context>();
        actions_context->link = world_addr(link);
    }
    if (size > sizeof actions_payload) size = sizeof actions_payload;
    actions_info->id = message_id;
    actions_info->size = size;
    memset(actions_payload, 0, sizeof actions_payload);
    if (payload && size) memcpy(actions_payload, payload, size);
    standin_dispatch(actions_context, actions_payload);
}

// Message 84 with its sub-record S: the tick at +4 and S's address at +14.
static uint8_t actions_record[64];
static void actions_send_84(uint16_t destination, const uint8_t* record, size_t size) {
    uint8_t payload[22] = {};
    uint32_t tick = ga_now_ms();
    memcpy(actions_record, record, size < sizeof actions_record ? size : sizeof actions_record);
    uint64_t s = world_addr(actions_record);
    memcpy(payload + 2, &destination, 2);
    memcpy(payload + 4, &tick, 4);
    memcpy(payload + 14, &s, 8);
    ga_message(84, payload, sizeof payload);
}

// Message 35 of a sub-kind with its sub-record S.
static void actions_send_35(uint16_t destination, uint8_t sub_kind, const uint8_t* record, size_t size) {
    uint8_t payload[38] = {};
    uint32_t tick = ga_now_ms();
    memcpy(actions_record, record, size < sizeof actions_record ? size : sizeof actions_record);
    uint64_t s = world_addr(actions_record);
    memcpy(payload + 2, &destination, 2);
    memcpy(payload + 4, &tick, 4);
    payload[13] = sub_kind;
    memcpy(payload + 14, &s, 8);
    ga_message(35, payload, sizeof payload);
}

// ---- time and map ----

extern "C" uint32_t ga_now_ms(void) { return (uint32_t)timeGetTime(); }

extern "C" void ga_enter_map(uint32_t map_id, uint16_t map_type) {
    auto* map = world_new<world_map_def>();
    map->type = map_type;
    world_content_add(44, map_id & 0xFFFF, map);
}

// ---- skills ----

extern "C" void ga_skill(uint32_t skill_id, const wchar_t* name, int is_buff, uint32_t stack_limit, int ticks) {
    world_skill_def* def = world_add_skill_def(skill_id, (uint16_t)(is_buff ? 1 : 0));
    def->name_id = 0x100000 + skill_id;
    world_text_add(def->name_id, name ? name : L"");
    if (is_buff) world_detail_of(def)->stack_limit = stack_limit;
    (void)ticks;
}

// ---- agents ----

static void actions_created(world_agent* a) {
    actions_place_a_fields(a);
    standin_agent_created(a->instance_id, a);
}

extern "C" int ga_player(uint16_t id, uint16_t profession, uint32_t subgroup, const wchar_t* account,
                         const wchar_t* name, int self) {
    if (!id || actions_agent(id)) return 0;
    world_agent* a = world_add_agent(id, world_kind_player);
    world_set_player_name(a, name ? name : L"", account ? account : L"");
    world_account* acc = world_account_of(a);
    acc->id[0] = (uint8_t)id;
    acc->id[1] = (uint8_t)(id >> 8);
    acc->id[15] = 0x5A;
    world_member_of(a)->in_squad = 1;
    world_squad_add(acc->id, subgroup);
    world_squad_get()->active = 1;
    world_profession_of(a)->profession = profession;
    world_character* ch = world_character_of(a);
    ch->team = 7;
    if (self) ch->state |= 0x08;
    actions_created(a);
    return 1;
}

static world_agent* actions_character(uint16_t id, uint16_t species, uint32_t attitude, uint16_t team) {
    if (!id || actions_agent(id)) return nullptr;
    world_agent* a = world_add_agent(id, world_kind_character);
    world_character* ch = world_character_of(a);
    ch->species = species;
    ch->attitude = attitude;
    ch->team = team;
    return a;
}

extern "C" int ga_pet(uint16_t id, uint16_t master_id, uint16_t species, const wchar_t* name) {
    world_agent* master = actions_agent(master_id);
    world_agent* a = actions_character(id, species, GA_FRIENDLY, 7);
    if (!a) return 0;
    if (master) world_character_of(a)->master = world_addr(world_character_of(master));
    (void)name;
    actions_created(a);
    return 1;
}

static int actions_foe(uint16_t id, uint16_t species, float max_health, uint16_t boss_mark) {
    if (boss_mark) {
        auto* def = world_new<world_species_def>();
        def->mark = boss_mark;
        world_content_add(66, species, def);
    }
    world_agent* a = actions_character(id, species, GA_HOSTILE, 9);
    if (!a) return 0;
    world_health* h = world_health_of(a);
    h->max = h->current = max_health;
    actions_created(a);
    return 1;
}

extern "C" int ga_foe(uint16_t id, uint16_t species, float max_health, const wchar_t* name) {
    (void)name;
    return actions_foe(id, species, max_health, 0);
}

extern "C" int ga_boss(uint16_t id, uint16_t species, float max_health, const wchar_t* name) {
    (void)name;
    return actions_foe(id, species, max_health, 1);
}

extern "C" void ga_remove(uint16_t id) {
    if (world_agent* a = actions_agent(id)) world_remove_agent(a);
}

// ---- agent state ----

extern "C" void ga_health(uint16_t id, float current, float max) {
    world_agent* a = actions_agent(id);
    world_health* h = a ? world_health_of(a) : nullptr;
    if (!h) return;
    h->current = current;
    if (max > 0.0f) h->max = max;
}

extern "C" void ga_barrier(uint16_t id, float barrier) {
    world_agent* a = actions_agent(id);
    if (world_health* h = a ? world_health_of(a) : nullptr) h->barrier = barrier;
}

extern "C" void ga_life_state(uint16_t id, uint16_t state) {
    world_agent* a = actions_agent(id);
    if (world_character* ch = a ? world_character_of(a) : nullptr) ch->life_state = state;
}

extern "C" void ga_defiance(uint16_t id, uint16_t state) {
    world_agent* a = actions_agent(id);
    if (world_defiance* d = a ? world_defiance_of(a) : nullptr) d->state = state;
}

extern "C" void ga_position(uint16_t id, float x, float y, float z) {
    world_agent* a = actions_agent(id);
    if (world_transform* t = a ? world_transform_of(a) : nullptr) {
        t->position[0] = x;
        t->position[1] = y;
        t->position[2] = z;
    }
}

// ---- combat ----

extern "C" void ga_combat(uint16_t id, int enters) {
    world_agent* a = actions_agent(id);
    world_character* ch = a ? world_character_of(a) : nullptr;
    if (!ch) return;
    // The game tells of the change before its character's flag shows it.
    standin_combat_state(ch, enters ? 1 : 0);
    if (enters) ch->state |= 0x20;
    else ch->state &= (uint8_t)~0x20;
}

extern "C" void ga_target(uint16_t id) { (void)id; }

extern "C" void ga_hit(uint16_t source, uint16_t destination, uint32_t skill, uint32_t damage, uint32_t barrier,
                       uint8_t flags) {
    uint8_t s[24] = {};
    s[0] = 50;
    memcpy(s + 1, &source, 2);
    memcpy(s + 5, &skill, 4);
    memcpy(s + 11, &damage, 4);
    memcpy(s + 15, &barrier, 4);
    s[19] = flags;
    actions_send_84(destination, s, sizeof s);
}

extern "C" void ga_hit_kind(uint8_t sub_kind, uint16_t source, uint16_t destination, uint32_t skill) {
    uint8_t s[24] = {};
    s[0] = sub_kind;
    memcpy(s + 1, &source, 2);
    memcpy(s + 5, &skill, 4);
    actions_send_84(destination, s, sizeof s);
}

extern "C" void ga_defiance_hit(uint16_t source, uint16_t destination, uint32_t skill, float amount) {
    uint8_t s[24] = {};
    s[0] = 48;
    memcpy(s + 5, &amount, 4);
    memcpy(s + 9, &source, 2);
    memcpy(s + 14, &skill, 4);
    actions_send_84(destination, s, sizeof s);
}

extern "C" void ga_crowd_control(uint16_t source, uint16_t destination, int16_t duration_ms) {
    uint8_t s[16] = {};
    memcpy(s + 2, &source, 2);
    memcpy(s + 6, &duration_ms, 2);
    actions_send_35(destination, 8, s, sizeof s);
}

extern "C" void ga_down(uint16_t id, uint16_t by, uint32_t skill) {
    ga_life_state(id, GA_DOWNED);
    uint8_t s[16] = {};
    s[0] = 52;
    memcpy(s + 4, &skill, 4);
    memcpy(s + 8, &by, 2);
    actions_send_84(id, s, sizeof s);
}

extern "C" void ga_kill(uint16_t id, uint16_t by, uint32_t skill) {
    ga_life_state(id, GA_DEAD);
    ga_health(id, 0.0f, 0.0f);
    uint8_t s[16] = {};
    s[0] = 51;
    memcpy(s + 4, &skill, 4);
    memcpy(s + 8, &by, 2);
    actions_send_84(id, s, sizeof s);
}

extern "C" void ga_rally(uint16_t id) { ga_life_state(id, GA_ALIVE); }

extern "C" void ga_combat_text(uint16_t source, uint16_t destination, uint32_t skill, float amount, float barrier,
                               uint8_t code) {
    (void)source, (void)destination, (void)skill, (void)amount, (void)barrier, (void)code;
}

extern "C" void ga_cast_start(uint16_t id, uint32_t skill) {
    uint8_t s[16] = {};
    memcpy(s + 2, &skill, 4);
    actions_send_35(id, 13, s, sizeof s);
}

extern "C" void ga_cast_end(uint16_t id) {
    uint8_t payload[17] = {};
    memcpy(payload + 2, &id, 2);
    payload[8] = 114;
    payload[9] = 1;
    ga_message(33, payload, sizeof payload);
}

// ---- buffs ----

extern "C" uint32_t ga_buff_apply(uint16_t destination, uint16_t source, uint32_t skill, uint32_t duration_ms,
                                  uint32_t stacks) {
    (void)destination, (void)source, (void)skill, (void)duration_ms, (void)stacks;
    return 0;
}

extern "C" void ga_buff_extend(uint16_t destination, uint32_t instance, uint32_t new_duration_ms) {
    (void)destination, (void)instance, (void)new_duration_ms;
}

extern "C" void ga_buff_reset(uint16_t destination, uint32_t instance, uint32_t new_duration_ms) {
    (void)destination, (void)instance, (void)new_duration_ms;
}

extern "C" void ga_buff_remove(uint16_t destination, uint16_t remover, uint32_t instance) {
    (void)destination, (void)remover, (void)instance;
}

extern "C" void ga_buff_remove_all(uint16_t destination, uint16_t remover, uint32_t skill) {
    (void)destination, (void)remover, (void)skill;
}
