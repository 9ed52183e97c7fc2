// The game actions: each changes the game's objects of the test world and
// runs the game code of game_code.S that the client runs for that change.
#include "tests/standin/game_actions.h"
#include <windows.h>
#include <mmsystem.h>
#include <string.h>
#include "combat/intake.h"
#include "tests/world/world.h"

// The record ga_combat_text fills as world_combat_text is also described as local_hit_text in the
// combat intake. A change to one that moves amount or code, or alters the size, stops the build
// here; the other fields are not compared.
static_assert(sizeof(world_combat_text) == sizeof(local_hit_text));
static_assert(offsetof(world_combat_text, amount) == offsetof(local_hit_text, amount));
static_assert(offsetof(world_combat_text, code) == offsetof(local_hit_text, code));

extern "C" {
// The game functions of game_code.S that hold the hook sites.
void standin_agent_created(uint16_t instance_id, void* agent);
void standin_agent_removed(void* removal);
void standin_server_tick(void* clock, uint32_t tick);
void standin_target_change(void* agent, void* selection);
void standin_buff_apply(const uint8_t* payload);
void standin_buff_activate(void* buff);
void standin_buff_reset(void* buff);
void standin_buff_change(void* buff);
void standin_buff_remove_all(const uint8_t* payload, void* bar);
void standin_buff_remove_one(void* const* stacks);
void standin_combat_state(void* character, uint64_t enters);
void standin_combat_text(void* text, void* scratch);
void standin_located(void* scratch);
void standin_located_short(void* scratch);
void standin_buff_duration(void* holder, float seconds);
void standin_species_message(const uint8_t* payload);
void standin_team_message(const uint8_t* payload);
void standin_language(uint64_t language);
void standin_build_part(void* holder, uint32_t value);
void standin_map_level(void);
void standin_dispatch(void* message_context, void* payload);
void standin_dispatch_queued(void* message_context, void* payload);
void standin_second_path(const uint16_t* word, void* scratch);
void standin_game_state(uint32_t state);
void standin_server_time(const uint8_t* payload);
void standin_skill_activity(void* activity);
void standin_state_message(const uint8_t* payload);
void standin_text_filter(void* text, void* scratch);
void standin_map_data(const uint8_t* payload, void* map);
void standin_crash_generator(CONTEXT* context, uint32_t flags);
void standin_assertion(const char* message, const char* file, uint32_t line, CONTEXT* context);
LONG standin_exception_filter(EXCEPTION_POINTERS* pointers);
void standin_fatal(uint32_t code, const char* message, const char* file, CONTEXT* context);
void standin_game_exit(void* scratch);
extern void (*standin_message_handler)(const uint8_t* payload);
}

namespace {

// The character offset A of the stand-in's code (its pattern leaves room for
// one byte), where the world's layout puts A at 0x100: the fields the module
// reads from A are copied to where A = 0xD8 finds them.
constexpr uint64_t off_a = 0xD8;
// Takes a copy of the fields at the moment of the call, so what is set on the character later does
// not reach the 0xD8 layout. Species, attitude, defiance bar and buff bar must therefore be in
// place before created() runs. All values are read into locals first, because the writes go into
// the same object and could overwrite a field not yet read.
void place_a_fields(world_agent* a) {
    world_character* ch = world_character_of(a);
    if (!ch) return;
    uint64_t agent = world_addr(a), defiance = ch->defiance_bar, buffs = ch->buff_bar;
    uint16_t species = ch->species, word = ch->word;
    uint32_t attitude = ch->attitude;
    uint8_t* base = (uint8_t*)ch;
    // With A at 0xD8 the agent's address lands at 0xB0, the species at 0xB8, the attitude at 0xD8,
    // the defiance bar at 0xE0, the buff bar at 0xE8 and the word at 0xF0.
    memcpy(base + off_a - 0x28, &agent, 8);
    memcpy(base + off_a - 32, &species, 2);
    memcpy(base + off_a, &attitude, 4);
    memcpy(base + off_a + 8, &defiance, 8);
    memcpy(base + off_a + 16, &buffs, 8);
    memcpy(base + off_a + 24, &word, 2);
}

// Id 0 stands for no agent and gives null without a lookup, so callers can pass it for a missing
// source or an empty target.
world_agent* agent(uint16_t id) { return id ? (world_agent*)(uintptr_t)world_agent_by_id(id) : nullptr; }

// Writable memory the game code reads and writes beside its objects.
alignas(16) uint8_t scratch[0x200];

// ---- messages ----

// One message context for each message; the game thread dispatches one at a
// time. Its map chain ends in the word the map data message reads.
struct link_record {
    // The paddings keep info at +8 and pending at +0x10 and bring the record to 0x40 bytes; the
    // dispatch code reads by offset, so the order and sizes must stay.
    uint8_t _p0[8];
    uint64_t info;
    uint32_t pending;   // +0x10: the dispatch code tests it
    uint8_t _p1[0x2C];
};
// These three stay null until the first dispatch() builds the chain, and are then reused for every
// later message.
world_message_context* context;
world_message_info* info;
world_map_holder* map_holder;
alignas(16) uint8_t payload_bytes[4096];

// Runs one message through the game's dispatch code. The handler travels in a global that is set
// just for the call, and the context, info and payload buffer are shared, so a handler must not
// dispatch another message itself. A null handler is used for the ids 33, 35 and 84 that the
// actions below send.
void dispatch(uint32_t id, const void* payload, uint32_t size, void (*handler)(const uint8_t*), bool queued) {
    if (!context) {
        info = world_new<world_message_info>();
        auto* link = world_new<link_record>();
        link->info = world_addr(info);
        link->pending = 1;
        auto* map_link = world_new<world_map_link>();
        map_holder = world_new<world_map_holder>();
        map_link->holder = world_addr(map_holder);
        context = world_new<world_message_context>();
        context->link = world_addr(link);
        context->map_link = world_addr(map_link);
    }
    // The size is cut before it is stored, so the size the game reads never exceeds the buffer.
    if (size > sizeof payload_bytes) size = sizeof payload_bytes;
    info->id = id;
    info->size = size;
    // Clearing the whole buffer keeps bytes of an earlier, longer message from showing behind a
    // short one: after a 54-byte message, a 6-byte one is followed by zeros.
    memset(payload_bytes, 0, sizeof payload_bytes);
    if (payload && size) memcpy(payload_bytes, payload, size);
    standin_message_handler = handler;
    if (queued) standin_dispatch_queued(context, payload_bytes);
    else standin_dispatch(context, payload_bytes);
    standin_message_handler = nullptr;
}

// Message ids the module has no handler for: the game code they reach
// carries the fact.
enum : uint32_t {
    // The ids count up from here without gaps, so msg_map_data is 0x20E. Inserting a name in the
    // middle renumbers the ones after it.
    msg_buff_apply = 0x201,
    msg_buff_activate,
    msg_buff_reset,
    msg_buff_change,
    msg_buff_remove,
    msg_buff_remove_all,
    msg_located,
    msg_located_short,
    msg_species,
    msg_team,
    msg_map_level,
    msg_server_time,
    msg_state,
    msg_map_data,
};

// A payload builder: fields at byte offsets, unaligned.
struct payload {
    // Offsets are not checked against these 64 bytes: offset plus field size must stay within
    // them. The furthest field written here is the float at 49 in ga_position, which ends at 53.
    // Bytes not set stay zero.
    uint8_t b[64] = {};
    // T decides how many bytes are written, so callers spell it out: at<uint16_t>(2, id) fills
    // bytes 2 and 3, while a plain int argument would fill four and run into the next field.
    template <typename T>
    payload& at(uint32_t offset, T v) {
        memcpy(b + offset, &v, sizeof v);
        return *this;
    }
};

// Message 84 with its sub-record S: the tick at +4 and S's address at +14.
uint8_t sub_record[64];
// The message carries an address and not the sub-record's bytes, so S is copied into static
// storage that outlives the builder. The next send_84 or send_35 overwrites it; nothing may rely
// on that address after the dispatch.
void send_84(uint16_t destination, const payload& s) {
    memcpy(sub_record, s.b, sizeof sub_record);
    payload p;
    p.at<uint16_t>(2, destination).at<uint32_t>(4, ga_now_ms()).at<uint64_t>(14, world_addr(sub_record));
    dispatch(84, p.b, 22, nullptr, false);
}

// Message 35 of a sub-kind with its sub-record S.
void send_35(uint16_t destination, uint8_t sub_kind, const payload& s) {
    memcpy(sub_record, s.b, sizeof sub_record);
    payload p;
    // The sub-kind stands in the outer message at +13, whereas send_84 leaves it to byte 0 of the
    // sub-record.
    p.at<uint16_t>(2, destination).at<uint32_t>(4, ga_now_ms()).at<uint8_t>(13, sub_kind);
    p.at<uint64_t>(14, world_addr(sub_record));
    // The address ends at byte 22; the other 16 bytes of the 38 go out as zeros.
    dispatch(35, p.b, 38, nullptr, false);
}

// ---- buffs on the world's buff bars ----

world_buffbar* bar_of(uint16_t id) {
    world_agent* a = agent(id);
    return a ? world_buffbar_of(a) : nullptr;
}

world_buffbar_entry* entries(world_buffbar* bar) { return (world_buffbar_entry*)(uintptr_t)bar->entries; }

// Takes a null bar and then finds nothing, so callers can pass the result of bar_of() straight in.
world_buff* find_stack(world_buffbar* bar, uint32_t instance) {
    for (uint32_t i = 0; bar && i < bar->count; i++) {
        auto* b = (world_buff*)(uintptr_t)entries(bar)[i].buff;
        if (b && b->instance == instance) return b;
    }
    return nullptr;
}

// Fills the gap with the last entry, so the order of stacks is not kept: taking A off A, B, C
// leaves C, B. The buff object is not touched. The bar must not be null.
void take_off(world_buffbar* bar, const world_buff* buff) {
    world_buffbar_entry* e = entries(bar);
    for (uint32_t i = 0; i < bar->count; i++)
        if (e[i].buff == world_addr(buff)) {
            e[i] = e[bar->count - 1];
            bar->count--;
            return;
        }
}

// Shared by all bars, so an instance number names one stack in the whole world. Starting above
// zero leaves 0 free as the answer for no stack.
uint32_t next_instance = 1000;

// What the game hands its remove-all code: an object whose entry 8 it calls.
void vtable_nothing() {}
// Nine entries are filled, so index 8 is the last that can be called; the seven after it are null.
void* const bar_vtable[16] = {(void*)vtable_nothing, (void*)vtable_nothing, (void*)vtable_nothing,
                              (void*)vtable_nothing, (void*)vtable_nothing, (void*)vtable_nothing,
                              (void*)vtable_nothing, (void*)vtable_nothing, (void*)vtable_nothing};
struct { const void* vtbl; } bar_object = {bar_vtable};

// Handlers: the game's own code run inside the dispatch of each message.
world_buff* handled_buff;
void on_apply(const uint8_t* p) { standin_buff_apply(p); }
// A handler receives just the payload, so the buff reaches this one and the next three through
// handled_buff. The action must set it before it dispatches.
void on_activate(const uint8_t*) { standin_buff_activate(handled_buff); }
void on_reset(const uint8_t*) { standin_buff_reset(handled_buff); }
void on_change(const uint8_t*) { standin_buff_change(handled_buff); }
void on_remove(const uint8_t*) {
    // The buff goes in the second slot, behind a null first one. The array lives on the stack and
    // is valid only during the call.
    void* stacks[2] = {nullptr, handled_buff};
    standin_buff_remove_one(stacks);
}
void on_remove_all(const uint8_t* p) { standin_buff_remove_all(p, &bar_object); }
void on_located(const uint8_t*) { standin_located(scratch); }
void on_located_short(const uint8_t*) { standin_located_short(scratch); }
void on_species(const uint8_t* p) { standin_species_message(p); }
void on_team(const uint8_t* p) { standin_team_message(p); }
void on_map_level(const uint8_t*) { standin_map_level(); }
void on_server_time(const uint8_t* p) { standin_server_time(p); }
void on_state(const uint8_t* p) { standin_state_message(p); }
void on_map_data(const uint8_t* p) { standin_map_data(p, scratch); }

}  // namespace

extern "C" void ga_message(uint32_t message_id, const void* payload, uint32_t size) {
    dispatch(message_id, payload, size, nullptr, false);
}

// ---- time, the game's loop, its build ----

extern "C" uint32_t ga_now_ms(void) { return (uint32_t)timeGetTime(); }

// Must run on the game thread, as the dispatches do. The tick passed here comes from the same
// clock as the ticks in messages and the apply times of buffs, so they can be compared.
extern "C" void ga_game_frame(void) {
    static uint8_t clock[0x100];
    standin_server_tick(clock, ga_now_ms());
    world_text_pump();
    static uint32_t frames;
    // True on the first call and on every 30th after it: calls 1, 31, 61. The counter has already
    // moved on when the word is taken, so the word is 1, then 31, then 61.
    if (frames++ % 30 == 0) {
        uint16_t word = (uint16_t)frames;
        standin_second_path(&word, scratch);
    }
}

extern "C" void ga_game_exit(void) { standin_game_exit(scratch); }

extern "C" void ga_set_build(uint32_t build) { g_world.game_build = build; }

// ---- the map ----

extern "C" void ga_enter_map(uint32_t map_id, uint16_t map_type) {
    // State 10 is given before anything about the map changes and state 11 once all of it has been
    // told; the messages between them depend on this bracket for their order.
    standin_game_state(10);
    auto* map = world_new<world_map_def>();
    map->type = map_type;
    // The content key keeps just the low 16 bits of the id, while the map word below holds the
    // whole id.
    world_content_add(44, map_id & 0xFFFF, map);
    standin_language(0);
    // Server seconds since 2001-01-01 (Unix 978307200).
    SYSTEMTIME st;
    FILETIME ft;
    GetSystemTime(&st);
    SystemTimeToFileTime(&st, &ft);
    // A FILETIME counts 100 ns steps since 1601. Dividing by 10000000 gives seconds, and
    // 11644473600 is the number of seconds from 1601 to 1970.
    uint64_t unix_s = ((((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime) / 10000000ull) - 11644473600ull;
    payload p;
    dispatch(msg_server_time, p.at<uint32_t>(2, (uint32_t)(unix_s - 978307200ull)).b, 6, on_server_time, true);
    // The server time message just sent has built the message context if this is the first message
    // of all, so the holder exists by now. The word must be in place before the map data message,
    // whose game code reads it.
    if (map_holder) map_holder->map_word = map_id;
    payload m;
    // The payload carries the low 30 bits of the map id; the two top bits are dropped here but
    // stay in the map word.
    m.at<uint32_t>(6, map_id & 0x3FFFFFFF).at<uint16_t>(10, 1).at<uint16_t>(12, 0);
    dispatch(msg_map_data, m.b, 20, on_map_data, true);
    payload l;
    dispatch(msg_map_level, l.at<uint32_t>(2, 80).b, 6, on_map_level, true);
    standin_game_state(11);
}

// ---- skills ----

namespace {

// The game's values for buff definitions (category, stacking, type words).
// Ordinary boons and conditions have type 0; the reference skills below have
// types of their own, so that nothing ordinary reads as one of them.
constexpr uint32_t category_boon = 1, category_condition = 2;
constexpr uint32_t stacking_duration = 1, stacking_intensity = 2, stacking_replace = 3;
constexpr uint32_t type_ordinary = 0;

// The 1 asks for a definition with a buff detail, which the next lines fill; plain skills are
// added with 0 in ga_skill.
world_skill_def* buff_def(uint32_t skill_id, uint32_t category, uint32_t stacking, uint32_t type) {
    world_skill_def* def = world_add_skill_def(skill_id, 1);
    world_buff_detail* d = world_detail_of(def);
    d->category = category;
    d->stacking = stacking;
    d->type = type;
    return def;
}

// Whatever is not one of the two boon kinds becomes a condition, so GA_SKILL has to be sorted out
// before the call, as ga_skill does.
world_skill_def* buff_of_kind(uint32_t skill_id, int kind) {
    if (kind == GA_BOON) return buff_def(skill_id, category_boon, stacking_duration, type_ordinary);
    if (kind == GA_BOON_INTENSITY) return buff_def(skill_id, category_boon, stacking_intensity, type_ordinary);
    return buff_def(skill_id, category_condition, stacking_intensity, type_ordinary);
}

}  // namespace

extern "C" void ga_game_content(void) {
    // The buff whose parameter list tells that the game's skill data is there.
    world_add_param(buff_of_kind(738, GA_CONDITION), 1);
    // The buff types of special buffs: each reference skill has its own.
    static const uint32_t typed[10] = {762, 52329, 27737, 31413, 872, 791, 27705, 72113, 72110, 72118};
    // Each gets a category and a type of its own: 762 has category 10 and type 100, and 72118 at
    // the end has 19 and 109. The categories 20 to 22 below carry on from there, so a longer list
    // would run into them.
    for (uint32_t i = 0; i < 10; i++) buff_def(typed[i], 10 + i, stacking_duration, 100 + i);
    // Categories and stacking kinds, by the skills that carry them.
    buff_of_kind(740, GA_BOON_INTENSITY);   // might
    buff_of_kind(725, GA_BOON);             // fury
    buff_of_kind(718, GA_BOON);             // regeneration
    buff_of_kind(736, GA_CONDITION);        // bleeding
    buff_def(1122, category_boon, stacking_intensity, type_ordinary);
    buff_def(38134, 20, stacking_replace, type_ordinary);
    buff_def(46587, 21, stacking_duration, type_ordinary);
    buff_def(46668, 22, stacking_duration, type_ordinary);
}

extern "C" void ga_skill(uint32_t skill_id, const wchar_t* name, int kind, uint32_t stack_limit, int ticks) {
    world_skill_def* def = kind == GA_SKILL ? world_add_skill_def(skill_id, 0) : buff_of_kind(skill_id, kind);
    // The limit lives in the buff detail, so it is stored just for buffs.
    if (kind != GA_SKILL) world_detail_of(def)->stack_limit = stack_limit;
    // Skill names get text ids from 0x100000 and species names from 0x200000, so skill 740 has
    // 0x1002E4. The ranges stay apart as long as skill ids are below 0x100000.
    def->name_id = 0x100000 + skill_id;
    world_text_add(def->name_id, name ? name : L"");
    (void)ticks;
}

// ---- agents ----

namespace {

// The last step of every new agent. The fields are placed first because the creation code runs
// next and its hook may read them. Callers must have finished the character by now; the team alone
// follows afterwards, by its own message.
void created(world_agent* a, uint16_t team) {
    place_a_fields(a);
    standin_agent_created(a->instance_id, a);
    if (world_character* ch = world_character_of(a)) {
        ch->team = team;
        payload p;
        p.at<uint16_t>(2, a->instance_id).at<uint16_t>(10, team);
        dispatch(msg_team, p.b, 12, on_team, true);
    }
}

// Builds the agent without announcing it, so that ga_pet and foe can add a master, a boss mark or
// health before they call created(). Returns null for id 0 and for an id in use. Without a name no
// species definition is registered.
world_agent* character(uint16_t id, uint16_t species, uint32_t attitude, const wchar_t* name) {
    if (!id || agent(id)) return nullptr;
    world_agent* a = world_add_agent(id, world_kind_character);
    world_character* ch = world_character_of(a);
    ch->species = species;
    ch->attitude = attitude;
    if (name) {
        auto* def = world_new<world_species_def>();
        def->name_id = 0x200000 + species;
        world_text_add(def->name_id, name);
        world_content_add(66, species, def);
    }
    return a;
}

}  // namespace

extern "C" int ga_player(uint16_t id, uint16_t profession, uint32_t subgroup, const wchar_t* account,
                         const wchar_t* name, int self) {
    if (!id || agent(id)) return 0;
    world_agent* a = world_add_agent(id, world_kind_player);
    world_set_player_name(a, name ? name : L"", account ? account : L"");
    world_account* acc = world_account_of(a);
    // The account id is derived from the agent id, so players with different ids get different
    // accounts: id 0x0123 gives the bytes 23 and 01, with a fixed last byte.
    acc->id[0] = (uint8_t)id;
    acc->id[1] = (uint8_t)(id >> 8);
    acc->id[15] = 0x5A;
    world_member_of(a)->in_squad = 1;
    world_squad_add(acc->id, subgroup);
    world_squad_get()->active = 1;
    world_profession_of(a)->profession = profession;
    world_character* ch = world_character_of(a);
    // Set before created(), so the agent is already marked as the player's own when the creation
    // code sees it.
    if (self) ch->state |= 0x08;
    created(a, 7);
    // The game reads the character's build once it is in the world.
    static struct { uint8_t _p0[0x70]; uint64_t character; } holder;
    // The holder is static and refilled for each player; the build code finds the character at
    // +0x70.
    holder.character = world_addr(ch);
    standin_build_part(&holder, 1);
    payload st;
    static uint32_t state_word = 1;
    // The payload holds the address of the state word, which is static so that it is still valid
    // after this function returns.
    st.at<uint16_t>(2, id).at<uint16_t>(6, 1).at<uint64_t>(30, world_addr(&state_word));
    dispatch(msg_state, st.b, 38, on_state, true);
    return 1;
}

extern "C" int ga_pet(uint16_t id, uint16_t master_id, uint16_t species, const wchar_t* name) {
    world_agent* master = agent(master_id);
    world_agent* a = character(id, species, GA_FRIENDLY, name);
    if (!a) return 0;
    // A master that is not in the world leaves the pet without one; the pet is still made.
    if (master) world_character_of(a)->master = world_addr(world_character_of(master));
    created(a, 7);
    return 1;
}

namespace {

int foe(uint16_t id, uint16_t species, float max_health, const wchar_t* name, bool boss) {
    // The default name matters beyond the text: character() registers a species definition only
    // when it gets a name, and the boss mark below is written to that definition.
    world_agent* a = character(id, species, GA_HOSTILE, name ? name : L"Foe");
    if (!a) return 0;
    if (boss) {
        // The mark belongs to the species and not to this agent, so a later foe of the same
        // species shares the content key, and character() registers a new definition for it.
        auto* def = (world_species_def*)(uintptr_t)world_content_get(
            ((world_game_context*)(uintptr_t)g_world.game_context)->content_manager + 8, 66, species);
        if (def) def->mark = 1;   // the game's mark of a boss
    }
    world_health* h = world_health_of(a);
    h->max = h->current = max_health;
    created(a, 9);
    payload p;
    p.at<uint16_t>(2, id).at<uint16_t>(6, 0).at<uint16_t>(10, species);
    dispatch(msg_species, p.b, 12, on_species, true);
    return 1;
}

}  // namespace

extern "C" int ga_foe(uint16_t id, uint16_t species, float max_health, const wchar_t* name) {
    return foe(id, species, max_health, name, false);
}

extern "C" int ga_boss(uint16_t id, uint16_t species, float max_health, const wchar_t* name) {
    return foe(id, species, max_health, name, true);
}

extern "C" void ga_remove(uint16_t id) {
    world_agent* a = agent(id);
    if (!a) return;
    // The agent is still in the world, but flagged as leaving, while the removal code runs; it is
    // taken out only afterwards, so the hook can still read it.
    a->flags |= world_flag_removing;
    static struct { uint8_t _p0[0x20]; uint64_t agent; } removal;
    removal.agent = world_addr(a);
    standin_agent_removed(&removal);
    world_remove_agent(a);
    // The object is written to after its removal, so world_remove_agent must not free it. Clearing
    // the flags and the self pointer makes an address kept elsewhere recognisable as stale.
    a->flags &= (uint8_t)~(world_flag_valid | world_flag_in_world);
    a->self = 0;
}

// ---- agent state ----

extern "C" void ga_health(uint16_t id, float current, float max) {
    world_agent* a = agent(id);
    world_health* h = a ? world_health_of(a) : nullptr;
    if (!h) return;
    h->current = current;
    // A maximum of zero or less means leave it as it is; ga_kill relies on this to set health to 0
    // and keep the maximum.
    if (max > 0.0f) h->max = max;
}

extern "C" void ga_barrier(uint16_t id, float barrier) {
    world_agent* a = agent(id);
    if (world_health* h = a ? world_health_of(a) : nullptr) h->barrier = barrier;
}

extern "C" void ga_life_state(uint16_t id, uint16_t state) {
    world_agent* a = agent(id);
    // Only the object changes here, as with health, barrier and defiance: no message goes out and
    // no game code runs.
    if (world_character* ch = a ? world_character_of(a) : nullptr) ch->life_state = state;
}

extern "C" void ga_defiance(uint16_t id, uint16_t state) {
    world_agent* a = agent(id);
    if (world_defiance* d = a ? world_defiance_of(a) : nullptr) d->state = state;
}

extern "C" void ga_position(uint16_t id, float x, float y, float z) {
    world_agent* a = agent(id);
    world_transform* t = a ? world_transform_of(a) : nullptr;
    if (!t) return;
    // The object gets the position before the messages, so code that runs in the dispatch finds
    // the new one.
    t->position[0] = x;
    t->position[1] = y;
    t->position[2] = z;
    payload p;
    p.at<uint32_t>(2, 1).at<uint16_t>(7, id).at<float>(41, x).at<float>(45, y).at<float>(49, z);
    dispatch(msg_located, p.b, 54, on_located, true);
    payload s;
    // The short form has no agent id and no coordinates.
    dispatch(msg_located_short, s.at<uint32_t>(2, 1).b, 6, on_located_short, true);
}

// ---- combat ----

extern "C" void ga_combat(uint16_t id, int enters) {
    world_agent* a = agent(id);
    world_character* ch = a ? world_character_of(a) : nullptr;
    if (!ch) return;
    // The game tells of the change before its character's flag shows it.
    standin_combat_state(ch, enters ? 1 : 0);
    // Only bit 0x20 changes, so the 0x08 that ga_player sets stays.
    if (enters) ch->state |= 0x20;
    else ch->state &= (uint8_t)~0x20;
}

extern "C" void ga_target(uint16_t id) {
    static uint8_t selection[0x140];
    // Id 0 or an unknown id passes a null agent, which is how a target is taken away.
    standin_target_change(agent(id), selection);
}

extern "C" void ga_hit(uint16_t source, uint16_t destination, uint32_t skill, uint32_t damage, uint32_t barrier,
                       uint8_t flags) {
    payload s;
    // Sub-kind 50 packs its fields without alignment: source at 1, skill at 5, damage at 11,
    // barrier at 15, flags at 19.
    s.at<uint8_t>(0, 50).at<uint16_t>(1, source).at<uint32_t>(5, skill).at<uint32_t>(11, damage);
    s.at<uint32_t>(15, barrier).at<uint8_t>(19, flags);
    send_84(destination, s);
}

extern "C" void ga_hit_kind(uint8_t sub_kind, uint16_t source, uint16_t destination, uint32_t skill) {
    payload s;
    s.at<uint8_t>(0, sub_kind).at<uint16_t>(1, source).at<uint32_t>(5, skill);
    send_84(destination, s);
}

extern "C" void ga_defiance_hit(uint16_t source, uint16_t destination, uint32_t skill, float amount) {
    payload s;
    // Sub-kind 48 has its own layout: the amount stands at 5, where a hit has its skill, and
    // source and skill move to 9 and 14.
    s.at<uint8_t>(0, 48).at<float>(5, amount).at<uint16_t>(9, source).at<uint32_t>(14, skill);
    send_84(destination, s);
}

extern "C" void ga_crowd_control(uint16_t source, uint16_t destination, int16_t duration_ms) {
    payload s;
    // The duration is a signed 16-bit field, so 32767 ms is the longest it can carry.
    s.at<uint16_t>(2, source).at<int16_t>(6, duration_ms);
    send_35(destination, 8, s);
}

extern "C" void ga_down(uint16_t id, uint16_t by, uint32_t skill) {
    // The state changes before the message, so whoever handles it already sees the agent as
    // downed. ga_kill keeps the same order.
    ga_life_state(id, GA_DOWNED);
    payload s;
    send_84(id, s.at<uint8_t>(0, 52).at<uint32_t>(4, skill).at<uint16_t>(8, by));
}

extern "C" void ga_kill(uint16_t id, uint16_t by, uint32_t skill) {
    ga_life_state(id, GA_DEAD);
    ga_health(id, 0.0f, 0.0f);
    payload s;
    send_84(id, s.at<uint8_t>(0, 51).at<uint32_t>(4, skill).at<uint16_t>(8, by));
}

extern "C" void ga_rally(uint16_t id) { ga_life_state(id, GA_ALIVE); }

extern "C" HWND ga_game_window() {
    // Other processes can have windows of the same class, so the search goes on from each one
    // found until one belongs to this process.
    for (HWND w = FindWindowExW(NULL, NULL, L"ArenaNet_Gr_Window_Class", NULL); w;
         w = FindWindowExW(NULL, w, L"ArenaNet_Gr_Window_Class", NULL)) {
        DWORD process = 0;
        GetWindowThreadProcessId(w, &process);
        if (process == GetCurrentProcessId()) return w;
    }
    return NULL;
}

extern "C" uint16_t ga_combat_text(uint16_t source, uint16_t destination, uint32_t skill, float amount, float barrier,
                                   uint8_t code, uint16_t type) {
    world_agent* src = agent(source);
    world_agent* dst = agent(destination);
    uint64_t def = world_content_get(((world_game_context*)(uintptr_t)g_world.game_context)->content_manager + 8, 63,
                                     skill);
    // The text object the game's filter reads (+0x2C shown, +0x48 definition)
    // and the record its display code reads.
    static struct {
        uint8_t _p0[0x2C];
        uint16_t shown;
        uint8_t _p1[0x48 - 0x2E];
        uint64_t definition;
    } text;
    // The object is static, so the result of the last call must be cleared before the filter runs.
    // What the filter leaves here is the return value; the display code below runs whatever it is.
    text.shown = 0;
    text.definition = def;
    standin_text_filter(&text, scratch);
    static world_combat_text record;
    record.definition = def;
    record.src_agent = world_addr(src);
    record.dst_agent = world_addr(dst);
    record.barrier = barrier;
    record.amount = amount;
    record.type = type;
    record.code = code;
    record.flag = 1;
    standin_combat_text(&record, scratch);
    return text.shown;
}

extern "C" uint16_t ga_combat_text_hit(uint16_t source, uint16_t destination, uint32_t skill, uint32_t amount,
                                       uint8_t flags) {
    // Critical wins when both flags are set. A critical hit of 500 becomes type 2 with an amount
    // of -500, since damage is handed on as a negative number.
    uint16_t type = flags & GA_HIT_CRITICAL ? 2 : flags & GA_HIT_GLANCING ? 8 : 0;
    return ga_combat_text(source, destination, skill, -(float)amount, 0.0f, 8, type);
}

extern "C" void ga_cast_start(uint16_t id, uint32_t skill) {
    payload s;
    // The skill travels only in this message; the activity object after it names just the agent.
    send_35(id, 13, s.at<uint32_t>(2, skill));
    static world_u16_3e tag;
    static world_skill_activity activity;
    tag.value14 = 1;
    tag.value3e = 0;
    activity.agent_id = id;
    activity.flags = 0x100;
    activity.tag = world_addr(&tag);
    standin_skill_activity(&activity);
}

extern "C" void ga_cast_end(uint16_t id) {
    payload p;
    // The message carries no skill, so it ends whatever this agent is casting. The 8-byte field at
    // 9 is unaligned and fills the message to its 17 bytes.
    dispatch(33, p.at<uint16_t>(2, id).at<uint8_t>(8, 114).at<uint64_t>(9, 1).b, 17, nullptr, false);
}

// ---- buffs ----

namespace {

// One stack onto the bar through the apply site; active says whether it counts at once.
world_buff* buff_put(uint16_t destination, uint16_t source, uint32_t skill, uint32_t duration_ms, bool active) {
    world_buffbar* bar = bar_of(destination);
    if (!bar) return nullptr;
    // A number is taken only once the bar is known to exist, so failed calls leave no gaps.
    uint32_t instance = next_instance++;
    // The stack is on the bar, with its source, before the apply message goes out, so code in the
    // dispatch can find it there.
    world_buff* b = world_add_buff(bar, skill, instance, duration_ms, ga_now_ms(), active ? 1 : 0);
    b->source = world_addr(agent(source));
    payload p;
    p.at<uint16_t>(2, destination).at<uint16_t>(6, source).at<uint32_t>(10, skill);
    p.at<uint32_t>(14, instance).at<uint32_t>(18, duration_ms).at<uint8_t>(23, active ? 1 : 0);
    dispatch(msg_buff_apply, p.b, 24, on_apply, true);
    // The game works out the stack's duration from its definition.
    static world_u16_3e duration_def;
    static struct { uint8_t _p0[0x18]; uint64_t definition; } holder;
    duration_def.value14 = 1;
    holder.definition = world_addr(&duration_def);
    // The duration code takes seconds: 3500 ms is passed as 3.5.
    standin_buff_duration(&holder, (float)duration_ms / 1000.0f);
    return b;
}

}  // namespace

extern "C" uint32_t ga_buff_apply(uint16_t destination, uint16_t source, uint32_t skill, uint32_t duration_ms,
                                  uint32_t stacks) {
    uint32_t first = 0;
    for (uint32_t k = 0; k < stacks; k++) {
        world_buff* b = buff_put(destination, source, skill, duration_ms, true);
        if (!b) break;
        // Returns the first stack's number; the others follow it in order. Three stacks on a fresh
        // counter get 1000, 1001 and 1002, and 1000 is returned. No bar or a count of zero gives
        // 0.
        if (!first) first = b->instance;
    }
    return first;
}

extern "C" uint32_t ga_buff_queue(uint16_t destination, uint16_t source, uint32_t skill, uint32_t duration_ms) {
    world_buff* b = buff_put(destination, source, skill, duration_ms, false);
    return b ? b->instance : 0;
}

extern "C" void ga_buff_activate(uint16_t destination, uint32_t instance) {
    world_buff* b = find_stack(bar_of(destination), instance);
    // A stack that already runs is left alone; otherwise its apply time would start over.
    if (!b || b->active) return;
    handled_buff = b;
    b->active = 1;
    // The time in the queue does not count: the full duration runs from now.
    b->apply_time = ga_now_ms();
    payload a;
    a.at<uint16_t>(2, destination).at<uint32_t>(10, b->duration);
    dispatch(msg_buff_activate, a.b, 14, on_activate, true);
}

extern "C" void ga_buff_extend(uint16_t destination, uint32_t instance, uint32_t new_duration_ms) {
    world_buff* b = find_stack(bar_of(destination), instance);
    if (!b) return;
    handled_buff = b;
    payload p;
    dispatch(msg_buff_change, p.at<uint16_t>(2, destination).at<uint32_t>(10, new_duration_ms).b, 14, on_change,
             true);
    // Written after the message, so game code in the dispatch sees the old duration on the buff
    // and the new one in the payload: 5000 against 8000, say. The apply time stays, so the time
    // already run still counts.
    b->duration = new_duration_ms;
}

extern "C" void ga_buff_reset(uint16_t destination, uint32_t instance, uint32_t new_duration_ms) {
    world_buff* b = find_stack(bar_of(destination), instance);
    if (!b) return;
    handled_buff = b;
    payload p;
    dispatch(msg_buff_reset, p.at<uint16_t>(2, destination).at<uint32_t>(10, new_duration_ms).b, 14, on_reset, true);
    b->duration = new_duration_ms;
    // Unlike an extension, a reset starts the clock again, so the whole new duration lies ahead.
    b->apply_time = ga_now_ms();
}

extern "C" void ga_buff_remove(uint16_t destination, uint16_t remover, uint32_t instance) {
    world_buffbar* bar = bar_of(destination);
    world_buff* b = find_stack(bar, instance);
    if (!b) return;
    handled_buff = b;
    payload p;
    dispatch(msg_buff_remove, p.at<uint16_t>(2, destination).at<uint16_t>(6, remover).b, 14, on_remove, true);
    // The stack leaves the bar only after the message, so the removal code still finds it there.
    take_off(bar, b);
}

extern "C" void ga_buff_remove_all(uint16_t destination, uint16_t remover, uint32_t skill) {
    world_buffbar* bar = bar_of(destination);
    if (!bar) return;
    payload p;
    p.at<uint16_t>(2, destination).at<uint16_t>(6, remover).at<uint32_t>(10, skill);
    // Sent once for the skill, even when no stack of it is on the bar.
    dispatch(msg_buff_remove_all, p.b, 14, on_remove_all, true);
    // Going down is needed because take_off() moves the last entry into the gap, and that entry
    // has been checked already. With X, Y, X and skill X, slot 2 goes, Y stays, then slot 0 goes
    // and Y moves into it.
    for (uint32_t i = bar->count; i-- > 0;) {
        auto* b = (world_buff*)(uintptr_t)entries(bar)[i].buff;
        if (b && b->skill == skill) take_off(bar, b);
    }
}

// ---- crashes ----

namespace {
// The filter runs on the faulting thread and gets only the exception pointers, so the callback and
// the kind reach it through these two.
void (*crash_done)(int kind);
int crash_kind;

LONG WINAPI crash_filter(EXCEPTION_POINTERS* pointers) {
    standin_exception_filter(pointers);
    // The callback is made here because Windows goes on with its normal handling of the fault
    // after the return, which usually ends the process before ga_crash can make its own call.
    crash_done(crash_kind);
    return EXCEPTION_CONTINUE_SEARCH;
}

DWORD WINAPI crash_thread(void*) {
    // The filter holds for the whole process and replaces the one set before, so it is installed
    // just ahead of the fault.
    SetUnhandledExceptionFilter(crash_filter);
    *(volatile int*)(uintptr_t)0x10 = 1;   // a real fault, outside any handler
    return 0;
}
}  // namespace

extern "C" void ga_crash(int kind, void (*done)(int kind)) {
    crash_done = done;
    crash_kind = kind;
    static CONTEXT context;
    // The assertion, fatal and generator paths get the registers as they are here; a real fault
    // brings its own context.
    RtlCaptureContext(&context);
    switch (kind) {
    case GA_CRASH_ASSERTION:
        standin_assertion("standin assertion", "standin/game.cpp", 77, &context);
        break;
    case GA_CRASH_FATAL:
        standin_fatal(5, "standin fatal shutdown", "standin/game.cpp", &context);
        break;
    case GA_CRASH_EXCEPTION: {
        // A thread of its own keeps handlers on the caller's stack from catching the fault before
        // the unhandled exception filter does.
        HANDLE t = CreateThread(NULL, 0, crash_thread, NULL, 0, NULL);
        WaitForSingleObject(t, INFINITE);
        break;
    }
    default:
        standin_crash_generator(&context, 0);
        break;
    }
    done(kind);
}
