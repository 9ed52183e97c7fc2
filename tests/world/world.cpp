// The world's game functions, its tables and its builders.
#include "tests/world/world.h"

#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "game/game_addr.h"

// Settings and results shared by the game functions and the tests: tests set what a function
// returns, and functions leave their call counts and some arguments here.
world_state g_world;

// Both halves of the key matter: kind 63 with id 5 is 0x3F00000005, so equal ids of different
// kinds do not meet.
struct world_content_index {
    std::unordered_map<uint64_t, uint64_t> entries;   // (kind << 32 | id) -> entry
};

namespace {

// One decode waiting for world_text_pump. The text is not copied, so its block must live until the
// pump; world_reset drops the queue together with the blocks.
struct pending_text {
    world_text_callback cb;
    void* user;
    const wchar_t* text;
};

std::mutex s_lock;                        // allocations, content and text tables, text queue
// Owns what world_alloc hands out. Nothing is freed singly; world_reset frees it all at once.
std::vector<void*> s_blocks;
world_content_index* s_content;
std::unordered_map<uint32_t, world_text*> s_texts;
std::vector<pending_text> s_pending;
// Indexed by the 16-bit instance id; null means no such agent. The table does not own the agents.
world_agent* s_agents[65536];
// Set by world_thread_init and never cleared, not even by world_reset, so a thread stays ready
// across worlds.
thread_local bool t_thread_ready;

// Static tables, not world blocks, so they stay valid across world_reset. An entry that
// vtables_init does not fill is null, and calling through it faults.
void* s_character_vtbl[16];
void* s_player_vtbl[16];
void* s_member_vtbl[16];
void* s_owner_vtbl[16];
void* s_transform_vtbl[16];

// Each game function starts here, before it touches its arguments. The call is counted, counted
// again as untimely if the thread has not run world_thread_init, and then faults if the test asked
// for it. A call that faults has therefore still been counted.
void world_enter(world_fn_id id)
{
    g_world.fn[id].calls.fetch_add(1);
    if (!t_thread_ready) g_world.untimely_calls.fetch_add(1);
    if (g_world.fn[id].fault.load()) {
        // Reading this page raises an access violation in the caller's thread, as a bad pointer
        // inside the game would; volatile keeps the compiler from dropping the unused read.
        volatile uint8_t* p = world_noaccess();
        (void)*p;
    }
}

// A player is a character with more attached, so both kinds share the world_character layout.
bool is_character(uint16_t kind) { return kind == world_kind_player || kind == world_kind_character; }

// Gives 0 for a character that is not a player, since world_add_agent links a player object for
// the player kind only.
uint64_t world_character_player(world_character* ch)
{
    world_enter(WORLD_FN_CHARACTER_PLAYER);
    return ch->player;
}

uint64_t world_character_master(world_character* ch)
{
    world_enter(WORLD_FN_CHARACTER_MASTER);
    return ch->master;
}

uint64_t world_player_account(world_player* pl)
{
    world_enter(WORLD_FN_PLAYER_ACCOUNT);
    return pl->account;
}

uint64_t world_player_build(world_player* pl)
{
    world_enter(WORLD_FN_PLAYER_BUILD);
    return pl->build;
}

uint64_t world_member_entry(world_member_holder* holder)
{
    world_enter(WORLD_FN_MEMBER_ENTRY);
    return holder->entry;
}

uint64_t world_owner_agent(world_buffbar_owner* owner)
{
    world_enter(WORLD_FN_OWNER_AGENT);
    return owner->agent;
}

void world_transform_position(world_transform* t, float* out)
{
    world_enter(WORLD_FN_TRANSFORM_POSITION);
    memcpy(out, t->position, sizeof t->position);
}

void world_transform_facing(world_transform* t, float* out)
{
    world_enter(WORLD_FN_TRANSFORM_FACING);
    memcpy(out, t->facing, sizeof t->facing);
}

void world_transform_velocity(world_transform* t, float* out)
{
    world_enter(WORLD_FN_TRANSFORM_VELOCITY);
    memcpy(out, t->velocity, sizeof t->velocity);
}

// Runs during static initialisation, before main, so the tables are ready for the first agent. The
// slot constants are byte offsets and entries are 8 bytes wide, hence the division by 8.
struct vtables_init {
    vtables_init()
    {
        s_character_vtbl[world_slot_player / 8] = (void*)&world_character_player;
        s_character_vtbl[world_slot_master / 8] = (void*)&world_character_master;
        s_player_vtbl[world_slot_account / 8] = (void*)&world_player_account;
        s_player_vtbl[world_slot_build / 8] = (void*)&world_player_build;
        s_member_vtbl[world_slot_member / 8] = (void*)&world_member_entry;
        // Index 2 is byte offset 16.
        s_owner_vtbl[2] = (void*)&world_owner_agent;
        s_transform_vtbl[world_slot_transform / 8] = (void*)&world_transform_velocity;
        // Facing sits one entry before velocity, and position 0x38 bytes, or seven entries, after
        // it. Code that finds these two relative to transform_slot depends on these distances.
        s_transform_vtbl[(world_slot_transform - 8) / 8] = (void*)&world_transform_facing;
        s_transform_vtbl[(world_slot_transform + 0x38) / 8] = (void*)&world_transform_position;
    }
} s_vtables_init;

// manager8 is the address of the field that holds the index pointer, not the index itself, so it
// is dereferenced once. An unknown key gives 0. The lock is taken here, so callers must not hold
// it.
uint64_t content_find(uint64_t manager8, uint32_t kind, uint32_t id)
{
    world_content_index* index = *(world_content_index**)manager8;
    std::lock_guard<std::mutex> hold(s_lock);
    auto it = index->entries.find(((uint64_t)kind << 32) | id);
    return it == index->entries.end() ? 0 : it->second;
}

// Makes a result that shows which table was asked and with what level: table 2 at level 80 gives
// 3080. Results of different tables stay apart while levels are below 1000.
uint64_t level(world_fn_id id, uint32_t table, uint32_t lv)
{
    world_enter(id);
    return (table + 1) * 1000ull + lv;
}

// Makes room for one more entry: the old ones are copied and the new last one is zero. The old
// array stays allocated until world_reset, so a pointer into it still reads, but writes through it
// no longer reach the current array. The caller stores the new address and raises the count.
template <typename T>
T* grow(uint64_t old, uint32_t count)
{
    T* fresh = static_cast<T*>(world_alloc(sizeof(T) * (count + 1)));
    if (old && count) memcpy(fresh, (void*)old, sizeof(T) * count);
    return fresh;
}

}  // namespace

// ---- game functions ----

uint64_t world_agent_by_id(uint64_t instance_id)
{
    world_enter(WORLD_FN_AGENT_BY_ID);
    // The mask keeps the index inside the table, so only the low 16 bits count: 0x10005 finds
    // agent 5.
    return world_addr(s_agents[instance_id & 0xFFFF]);
}

uint64_t world_game_context_fn()
{
    world_enter(WORLD_FN_GAME_CONTEXT);
    return g_world.game_context;
}

uint64_t world_thread_init(uint64_t game_context)
{
    // Set before world_enter, or the call that makes the thread ready would itself be counted as
    // untimely.
    t_thread_ready = true;
    world_enter(WORLD_FN_THREAD_INIT);
    g_world.thread_init_arg = game_context;
    return g_world.thread_init_result;
}

uint64_t world_member_table(uint64_t player)
{
    world_enter(WORLD_FN_MEMBER_TABLE);
    return ((world_player*)player)->member_holder;
}

uint64_t world_member_in_squad(uint64_t member)
{
    world_enter(WORLD_FN_MEMBER_IN_SQUAD);
    return ((world_member*)member)->in_squad;
}

// Returns 0 until world_squad_get has made a squad, which is how a test has a player without one.
uint64_t world_squad_fn()
{
    world_enter(WORLD_FN_SQUAD);
    return g_world.squad;
}

uint64_t world_account_name(uint64_t account)
{
    world_enter(WORLD_FN_ACCOUNT_NAME);
    return ((world_account*)account)->name;
}

// Same lookup as world_content_get, but with its own counter and fault switch, so a test can tell
// which of the two was called or make just one fail.
uint64_t world_content_probe(uint64_t manager8, uint32_t kind, uint32_t id)
{
    world_enter(WORLD_FN_CONTENT_PROBE);
    return content_find(manager8, kind, id);
}

uint64_t world_content_get(uint64_t manager8, uint32_t kind, uint32_t id)
{
    world_enter(WORLD_FN_CONTENT_GET);
    return content_find(manager8, kind, id);
}

// Puts both numbers into the result so that swapped or lost arguments show: value60 0x10005 and
// value4c 250 give 5 + 0.25 = 5.25, with the upper half of value60 ignored.
float world_itemdef_value(uint64_t def, uint32_t value60, uint32_t value4c)
{
    world_enter(WORLD_FN_ITEMDEF_VALUE);
    (void)def;
    return (float)(value60 & 0xFFFF) + (float)value4c / 1000.0f;
}

// Reads def once, so a bad pointer faults here. The work buffer needs at least 0x30 bytes, as
// three floats are written at 0x24, 0x28 and 0x2C. Any pass other than 0 counts as pass 1.
uint64_t world_skill_data_fn(uint8_t* work, const uint64_t* def, uint32_t pass)
{
    world_enter(WORLD_FN_SKILL_DATA);
    (void)*(volatile const uint64_t*)def;
    uint32_t p = pass ? 1 : 0;
    memcpy(work + 0x24, &g_world.skill_range_a, 4);
    memcpy(work + 0x28, &g_world.skill_range_b, 4);
    memcpy(work + 0x2C, &g_world.skill_second, 4);
    g_world.skill_pass_seen[p]++;
    // Called last, when the floats are already in the work buffer.
    if (g_world.skill_capture) g_world.skill_capture(g_world.skill_data[p]);
    return 0;
}

uint64_t world_text_get(uint32_t id, uint64_t arg)
{
    world_enter(WORLD_FN_TEXT_GET);
    (void)arg;
    std::lock_guard<std::mutex> hold(s_lock);
    auto it = s_texts.find(id);
    return it == s_texts.end() ? 0 : world_addr(it->second);
}

// Finds the same text as world_text_get; the argument does not change it, but is kept in g_world
// for the test to check.
uint64_t world_text_get_with_arg(uint32_t id, uint64_t arg)
{
    world_enter(WORLD_FN_TEXT_GET_WITH_ARG);
    g_world.text_arg = arg;
    std::lock_guard<std::mutex> hold(s_lock);
    auto it = s_texts.find(id);
    return it == s_texts.end() ? 0 : world_addr(it->second);
}

// Only queues the request: the callback runs later, on the thread that calls world_text_pump. The
// handle must be one that a text lookup returned, not the 0 it gives for an unknown id, because it
// is read at once.
uint64_t world_text_decode(uint64_t handle, world_text_callback cb, void* user)
{
    world_enter(WORLD_FN_TEXT_DECODE);
    world_text* t = (world_text*)handle;
    std::lock_guard<std::mutex> hold(s_lock);
    s_pending.push_back({cb, user, t->text});
    return 1;
}

uint64_t world_game_build()
{
    world_enter(WORLD_FN_GAME_BUILD);
    return g_world.game_build;
}

uint64_t world_ping(uint64_t* ping, uint64_t* reference)
{
    world_enter(WORLD_FN_PING);
    *ping = g_world.ping;
    *reference = g_world.ping_reference;
    return 1;
}

// Keeps both arguments so a test can check what the caller passed; the result does not depend on
// them.
uint64_t world_framerate(uint32_t a, uint32_t b)
{
    world_enter(WORLD_FN_FRAMERATE);
    g_world.framerate_args[0] = a;
    g_world.framerate_args[1] = b;
    return g_world.framerate;
}

uint64_t world_level0(uint32_t lv) { return level(WORLD_FN_LEVEL0, 0, lv); }
uint64_t world_level1(uint32_t lv) { return level(WORLD_FN_LEVEL1, 1, lv); }
uint64_t world_level2(uint32_t lv) { return level(WORLD_FN_LEVEL2, 2, lv); }
uint64_t world_level3(uint32_t lv) { return level(WORLD_FN_LEVEL3, 3, lv); }

// ---- set-up ----

uint8_t* world_noaccess()
{
    // Made on the first call and kept for the whole process, so the address stays good across
    // world_reset.
    static uint8_t* page = (uint8_t*)VirtualAlloc(nullptr, 4096, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    return page;
}

// Zeroed memory that lives until world_reset; callers must not free it. Size 0 becomes 1 so that
// the result is still a block of its own, and running out of memory aborts, so builders need no
// null check. It takes s_lock, which is not recursive: calling it with the lock held would
// deadlock.
void* world_alloc(size_t size)
{
    void* p = calloc(1, size ? size : 1);
    if (!p) abort();
    std::lock_guard<std::mutex> hold(s_lock);
    s_blocks.push_back(p);
    return p;
}

// The copy includes the terminator, so "ab" takes three characters, and the caller's string may go
// away afterwards.
const wchar_t* world_wstr(const wchar_t* text)
{
    size_t n = wcslen(text) + 1;
    wchar_t* copy = static_cast<wchar_t*>(world_alloc(n * sizeof(wchar_t)));
    memcpy(copy, text, n * sizeof(wchar_t));
    return copy;
}

// Switches off requested faults as well as zeroing the counts, so faults must be set again after
// it.
void world_clear_calls()
{
    for (auto& f : g_world.fn) {
        f.calls.store(0);
        f.fault.store(0);
    }
    g_world.untimely_calls.store(0);
}

// Every pointer a builder returned is invalid after this, so no thread may still be using the old
// world.
void world_reset()
{
    {
        // Held only for this block: world_alloc takes the same lock, and the new world is built
        // below.
        std::lock_guard<std::mutex> hold(s_lock);
        for (void* p : s_blocks) free(p);
        s_blocks.clear();
        // Made with new rather than world_alloc, so it is not among the blocks freed above. On the
        // first reset it is null, which delete accepts.
        delete s_content;
        s_content = nullptr;
        s_texts.clear();
        s_pending.clear();
        memset(s_agents, 0, sizeof s_agents);
    }
    world_clear_calls();
    g_world.squad = 0;
    g_world.game_build = 0;
    g_world.framerate = 0;
    g_world.framerate_args[0] = g_world.framerate_args[1] = 0;
    g_world.ping = g_world.ping_reference = 0;
    g_world.thread_init_arg = g_world.thread_init_result = 0;
    g_world.text_arg = 0;
    g_world.skill_range_a = g_world.skill_range_b = g_world.skill_second = 0.0f;
    g_world.skill_data[0] = g_world.skill_data[1] = 0;
    g_world.skill_pass_seen[0] = g_world.skill_pass_seen[1] = 0;
    g_world.skill_capture = nullptr;

    // Builds the chain the content lookups follow: game context, content manager, index.
    s_content = new world_content_index;
    auto* manager = world_new<world_content_manager>();
    manager->index = s_content;
    auto* context = world_new<world_game_context>();
    context->content_manager = world_addr(manager);
    g_world.game_context = world_addr(context);
}

// Sets just the entries named here; the others keep what they had, which is why world_start zeroes
// the table first.
void world_install(game_addr_table* t)
{
    t->agent_by_id = (uint64_t)&world_agent_by_id;
    t->game_context = (uint64_t)&world_game_context_fn;
    t->thread_init = (uint64_t)&world_thread_init;
    t->member_table = (uint64_t)&world_member_table;
    t->member_in_squad = (uint64_t)&world_member_in_squad;
    t->squad = (uint64_t)&world_squad_fn;
    t->account_name = (uint64_t)&world_account_name;
    t->content_probe = (uint64_t)&world_content_probe;
    t->content_get = (uint64_t)&world_content_get;
    t->itemdef_value = (uint64_t)&world_itemdef_value;
    t->skill_data = (uint64_t)&world_skill_data_fn;
    t->text_get = (uint64_t)&world_text_get;
    t->text_decode = (uint64_t)&world_text_decode;
    t->game_build = (uint64_t)&world_game_build;
    t->ping = (uint64_t)&world_ping;
    t->framerate = (uint64_t)&world_framerate;
    t->text_get_with_arg = (uint64_t)&world_text_get_with_arg;
    t->level_scale[0] = (uint64_t)&world_level0;
    t->level_scale[1] = (uint64_t)&world_level1;
    t->level_scale[2] = (uint64_t)&world_level2;
    t->level_scale[3] = (uint64_t)&world_level3;
    // The slots must be the constants vtables_init used, or a virtual call would land on a null or
    // wrong entry.
    t->player_slot = world_slot_player;
    t->master_slot = world_slot_master;
    t->member_entry_slot = world_slot_member;
    t->build_slot = world_slot_build;
    t->account_slot = world_slot_account;
    t->transform_slot = world_slot_transform;
    t->content_manager = world_off_content;
    t->character_agent = world_off_a;
    t->character_state = world_off_b;
    t->field_offsets[3] = world_off_v4;
    t->field_offsets[4] = world_off_v5;
    t->field_offsets[6] = world_off_v7;
    t->scanned_u16 = world_off_scanned;
    t->skill_byte = world_skill_byte;
}

// The table holds addresses of functions and constants, nothing from the world's blocks, so it
// stays good when world_reset is called again later.
void world_start(game_addr_table* t)
{
    memset(t, 0, sizeof *t);
    world_reset();
    world_install(t);
}

// The owner object leads from the bar back to its agent; the game code gets there through entry 2
// of the owner's table.
static world_buffbar* new_buffbar(world_agent* agent)
{
    auto* bar = world_new<world_buffbar>();
    auto* owner = world_new<world_buffbar_owner>();
    owner->vtbl = world_addr(s_owner_vtbl);
    owner->agent = world_addr(agent);
    bar->owner = world_addr(owner);
    return bar;
}

static world_health* new_health()
{
    auto* h = world_new<world_health>();
    h->current = 1000.0f;
    h->max = 1000.0f;
    return h;
}

// Builds the agent with all objects its kind owns, linked as the lookups expect. A kind that
// matches no branch gets a transform and nothing more. Using an id again replaces the table entry,
// while the earlier agent stays readable until world_reset.
world_agent* world_add_agent(uint16_t instance_id, uint16_t kind)
{
    auto* a = world_new<world_agent>();
    a->self = world_addr(a);
    a->instance_id = instance_id;
    a->kind = kind;
    a->kind_fallback = kind;
    a->flags = world_flag_valid | world_flag_in_world;
    auto* t = world_new<world_transform>();
    t->vtbl = world_addr(s_transform_vtbl);
    t->valid = 1;
    a->transform = world_addr(t);

    if (is_character(kind)) {
        auto* ch = world_new<world_character>();
        ch->vtbl = world_addr(s_character_vtbl);
        ch->agent = world_addr(a);
        ch->health = world_addr(new_health());
        ch->profession = world_addr(world_new<world_profession>());
        ch->defiance_bar = world_addr(world_new<world_defiance>());
        ch->buff_bar = world_addr(new_buffbar(a));
        // One build object is shared: the character and, for a player, the player object both
        // point to it, so a change shows through either path.
        auto* build = world_new<world_build>();
        ch->build = world_addr(build);
        // The link points 72 bytes into the character, not at its start. world_character_of
        // subtracts the same 72, so the two must change together; gadgets do this with 48 and
        // attack targets with 16.
        a->owner_link = world_addr(ch) + 72;
        if (kind == world_kind_player) {
            auto* pl = world_new<world_player>();
            pl->vtbl = world_addr(s_player_vtbl);
            pl->character = world_addr(ch);
            pl->build = world_addr(build);
            // Empty strings rather than null pointers, so the names can be read before
            // world_set_player_name is called.
            pl->name = world_addr(world_wstr(L""));
            auto* acc = world_new<world_account>();
            acc->name = world_addr(world_wstr(L""));
            pl->account = world_addr(acc);
            auto* holder = world_new<world_member_holder>();
            holder->vtbl = world_addr(s_member_vtbl);
            holder->entry = world_addr(world_new<world_member>());
            pl->member_holder = world_addr(holder);
            ch->player = world_addr(pl);
        }
    } else if (kind == world_kind_gadget) {
        auto* g = world_new<world_gadget>();
        g->agent = world_addr(a);
        g->health = world_addr(new_health());
        g->defiance_bar = world_addr(world_new<world_defiance>());
        g->buff_bar = world_addr(new_buffbar(a));
        a->owner_link = world_addr(g) + 48;
    } else if (kind == world_kind_attack_target) {
        auto* at = world_new<world_attack_target>();
        a->owner_link = world_addr(at) + 16;
    }
    // Entered last, so a lookup by id finds the agent with its objects already linked.
    s_agents[instance_id] = a;
    return a;
}

void world_remove_agent(world_agent* agent)
{
    // Clears the entry only if it still holds this agent; when another has taken the id since,
    // that one stays. The memory remains until world_reset, so code holding the old pointer can
    // still read it.
    if (s_agents[agent->instance_id] == agent) s_agents[agent->instance_id] = nullptr;
}

// The first agent must be of the attack target kind; for any other, world_target_of gives null and
// the store would fault.
void world_set_target_gadget(world_agent* attack_target, world_agent* gadget_agent)
{
    world_target_of(attack_target)->gadget_agent = world_addr(gadget_agent);
}

// Needs an agent of the player kind. The character name gets a new string, while the account name
// goes to two places, the account object and the squad member entry, so both ways of reading it
// agree.
void world_set_player_name(world_agent* player, const wchar_t* name, const wchar_t* account)
{
    world_player* pl = world_player_of(player);
    pl->name = world_addr(world_wstr(name));
    world_account_of(player)->name = world_addr(world_wstr(account));
    world_member* m = world_member_of(player);
    // This copy lies inside the member itself and takes at most 63 characters.
    wcsncpy(m->account_name, account, 63);
}

// Undoes the 72-byte shift of owner_link. Null for other kinds, which the accessors below rely on
// to try a gadget next or to pass null on.
world_character* world_character_of(const world_agent* a)
{
    return is_character(a->kind) ? (world_character*)(a->owner_link - 72) : nullptr;
}

world_gadget* world_gadget_of(const world_agent* a)
{
    return a->kind == world_kind_gadget ? (world_gadget*)(a->owner_link - 48) : nullptr;
}

world_attack_target* world_target_of(const world_agent* a)
{
    return a->kind == world_kind_attack_target ? (world_attack_target*)(a->owner_link - 16) : nullptr;
}

world_transform* world_transform_of(const world_agent* a) { return (world_transform*)a->transform; }

// Null for an attack target, which has no health of its own here.
world_health* world_health_of(const world_agent* a)
{
    if (world_character* ch = world_character_of(a)) return (world_health*)ch->health;
    if (world_gadget* g = world_gadget_of(a)) return (world_health*)g->health;
    return nullptr;
}

world_buffbar* world_buffbar_of(const world_agent* a)
{
    if (world_character* ch = world_character_of(a)) return (world_buffbar*)ch->buff_bar;
    if (world_gadget* g = world_gadget_of(a)) return (world_buffbar*)g->buff_bar;
    return nullptr;
}

world_defiance* world_defiance_of(const world_agent* a)
{
    if (world_character* ch = world_character_of(a)) return (world_defiance*)ch->defiance_bar;
    if (world_gadget* g = world_gadget_of(a)) return (world_defiance*)g->defiance_bar;
    return nullptr;
}

world_profession* world_profession_of(const world_agent* a)
{
    world_character* ch = world_character_of(a);
    return ch ? (world_profession*)ch->profession : nullptr;
}

// Null for agents that are no characters, and for characters that are not players.
world_player* world_player_of(const world_agent* a)
{
    world_character* ch = world_character_of(a);
    return ch ? (world_player*)ch->player : nullptr;
}

world_account* world_account_of(const world_agent* a)
{
    world_player* pl = world_player_of(a);
    return pl ? (world_account*)pl->account : nullptr;
}

world_member* world_member_of(const world_agent* a)
{
    world_player* pl = world_player_of(a);
    return pl ? (world_member*)((world_member_holder*)pl->member_holder)->entry : nullptr;
}

world_build* world_build_of(const world_agent* a)
{
    world_character* ch = world_character_of(a);
    return ch ? (world_build*)ch->build : nullptr;
}

// The entry's key is the instance number, and duplicates are not looked for: adding the same one
// twice gives two entries. Only the entry array moves when it grows; the buffs stay put, so
// returned pointers remain good until world_reset.
world_buff* world_add_buff(world_buffbar* bar, uint32_t skill, uint32_t instance,
                           uint32_t duration, uint32_t apply_time, uint16_t active)
{
    auto* b = world_new<world_buff>();
    b->skill = skill;
    b->instance = instance;
    b->duration = duration;
    b->apply_time = apply_time;
    b->active = active;
    auto* entries = grow<world_buffbar_entry>(bar->entries, bar->count);
    entries[bar->count].key = instance;
    entries[bar->count].buff = world_addr(b);
    // The larger array is stored before the count goes up, so the count never covers an entry the
    // stored array lacks.
    bar->entries = world_addr(entries);
    bar->count++;
    return b;
}

// Overwrites the eight bytes at offset 0x10 of the buff, where the definition's address is kept.
void world_buff_set_definition(world_buff* buff, uint64_t definition)
{
    memcpy((uint8_t*)buff + 0x10, &definition, sizeof definition);
}

// Makes the squad on first use, so even a call that only looks puts the player in a squad.
// world_squad_fn reports it without making one.
world_squad* world_squad_get()
{
    if (!g_world.squad) {
        auto* s = world_new<world_squad>();
        s->active = 1;
        g_world.squad = world_addr(s);
    }
    return (world_squad*)g_world.squad;
}

// The returned pointer is good for writing until the next call, which moves the members to a new
// array; later changes must go through the squad's members field.
world_squad_member* world_squad_add(const uint8_t id[16], uint32_t subgroup)
{
    world_squad* s = world_squad_get();
    auto* members = grow<world_squad_member>(s->members, s->count);
    memcpy(members[s->count].id, id, 16);
    members[s->count].subgroup = subgroup;
    s->members = world_addr(members);
    return &members[s->count++];
}

// Adding the same kind and id again replaces the entry. Before the first world_reset there is no
// index, and the call does nothing.
void world_content_add(uint32_t kind, uint32_t id, const void* entry)
{
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_content) s_content->entries[((uint64_t)kind << 32) | id] = world_addr(entry);
}

world_text* world_text_add(uint32_t id, const wchar_t* text)
{
    auto* t = world_new<world_text>();
    t->ready = 1;
    t->text = world_wstr(text);
    // Locked only now because the allocations above take the same lock. Replacing an id does not
    // touch decodes already queued; they deliver the old text.
    std::lock_guard<std::mutex> hold(s_lock);
    s_texts[id] = t;
    return t;
}

// Runs the decodes queued so far, in order, on the calling thread, and returns how many there
// were.
uint32_t world_text_pump()
{
    std::vector<pending_text> due;
    {
        std::lock_guard<std::mutex> hold(s_lock);
        // Takes the whole queue and lets go of the lock before any callback runs. A callback may
        // then queue another decode without deadlock; it waits for the next pump.
        due.swap(s_pending);
    }
    for (const pending_text& p : due) p.cb(p.user, p.text);
    return (uint32_t)due.size();
}

// Builds a message with the links a handler follows: context to link to info, and context to map
// link to map holder. The payload has at least one byte even when size is 0, while info keeps the
// true size. frame[0] lies three 8-byte words, 0x18, below &frame[3].
world_message* world_message_new(uint32_t id, uint32_t size)
{
    auto* m = world_new<world_message>();
    m->context = world_new<world_message_context>();
    m->info = world_new<world_message_info>();
    auto* link = world_new<world_message_link>();
    auto* map_link = world_new<world_map_link>();
    m->map_holder = world_new<world_map_holder>();
    m->payload = (uint8_t*)world_alloc(size ? size : 1);
    m->info->id = id;
    m->info->size = size;
    link->info = world_addr(m->info);
    m->context->link = world_addr(link);
    map_link->holder = world_addr(m->map_holder);
    m->context->map_link = world_addr(map_link);
    m->frame[0] = world_addr(m->payload);   // rbp - 0x18 with rbp = &frame[3]
    return m;
}

// Returns zeroed bytes that end exactly where a no-access page begins, so reading one byte too
// many faults. Size 16 gives region + 4080, and offset 16 is the first that faults. There is one
// region, so each call wipes and reuses the bytes of the last.
uint8_t* world_edge_bytes(uint32_t size)
{
    static uint8_t* region = [] {
        auto* r = (uint8_t*)VirtualAlloc(nullptr, 8192, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        DWORD old;
        VirtualProtect(r + 4096, 4096, PAGE_NOACCESS, &old);
        return r;
    }();
    if (size > 4096) size = 4096;
    memset(region, 0, 4096);
    return region + 4096 - size;
}

// ---- skill and buff definitions ----

world_skill_def* world_add_skill_def(uint32_t id, uint16_t is_buff)
{
    auto* def = world_new<world_skill_def>();
    def->kind = 63;
    def->id = id;
    def->is_buff = is_buff;
    // The parameter lists and the table holder are made now, empty, so the functions below can
    // follow these links without null checks. A definition from world_skill_def_add gets no detail
    // and must not be passed to them.
    auto* detail = world_new<world_buff_detail>();
    detail->params = world_addr(world_new<world_buff_params>());
    auto* named = world_new<world_array_header>();
    ((world_buff_params*)detail->params)->table2 = world_addr(named);
    detail->holder = world_addr(world_new<world_table_holder>());
    def->detail = world_addr(detail);
    world_content_add(63, id, def);
    return def;
}

world_buff_detail* world_detail_of(const world_skill_def* def) { return (world_buff_detail*)def->detail; }

// The pointer is good for changes until the next parameter is added, because the list then moves
// to a new array.
world_buff_param* world_add_param(world_skill_def* def, uint32_t attribute, uint32_t evaluator, float c3,
                                  float c4, float c5)
{
    auto* params = (world_buff_params*)world_detail_of(def)->params;
    auto* list = grow<world_buff_param>(params->list, params->count);
    world_buff_param* p = &list[params->count++];
    params->list = world_addr(list);
    p->attribute = attribute;
    p->evaluator = evaluator;
    p->coef[0] = c3;
    p->coef[1] = c4;
    p->coef[2] = c5;
    // A starting value; a test that needs another mask writes it through the returned pointer.
    p->mask = 0x18;
    return p;
}

// Kept in a separate list behind table2, with its own count, so it does not shift the numbering of
// the plain parameters.
world_named_param* world_add_named_param(world_skill_def* def, const wchar_t* name, uint16_t value)
{
    auto* params = (world_buff_params*)world_detail_of(def)->params;
    auto* table = (world_array_header*)params->table2;
    auto* list = grow<world_named_param>(table->data, table->count);
    world_named_param* n = &list[table->count++];
    table->data = world_addr(list);
    n->name = world_addr(world_wstr(name));
    n->value = value;
    return n;
}

// Returns the table with room for at least that many bytes. When it grows, old contents are kept
// and the rest is zero; it never shrinks. Coefficient entries and plain words are two views of the
// same bytes, both starting at byte 0, so setting one can overwrite the other.
static uint8_t* detail_table(world_skill_def* def, uint32_t bytes)
{
    auto* holder = (world_table_holder*)world_detail_of(def)->holder;
    if (holder->bytes < bytes) {
        auto* fresh = static_cast<uint8_t*>(world_alloc(bytes));
        if (holder->table) memcpy(fresh, (void*)holder->table, holder->bytes);
        holder->table = world_addr(fresh);
        holder->bytes = bytes;
    }
    return (uint8_t*)holder->table;
}

world_coef_values* world_set_coef(world_skill_def* def, uint32_t index, int32_t c1, float c2, float c3)
{
    // Index 3 needs room for four entries; those skipped over keep a zero values address until
    // they are set.
    auto* entries = (world_coef_entry*)detail_table(def, (index + 1) * sizeof(world_coef_entry));
    auto* v = world_new<world_coef_values>();
    v->c1 = c1;
    v->c2 = c2;
    v->c3 = c3;
    entries[index].values = world_addr(v);
    return v;
}

void world_set_table_u32(world_skill_def* def, uint32_t index, uint32_t value)
{
    // Word 5 needs (5 + 1) * 4 = 24 bytes.
    uint32_t* words = (uint32_t*)detail_table(def, (index + 1) * 4);
    words[index] = value;
}
