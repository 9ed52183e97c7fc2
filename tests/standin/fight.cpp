// The scripted fight: a squad of ten in two subgroups with two pets meets two
// foes and a boss with a defiance bar. Everything happens through the game
// actions (hook sites, messages, game objects); the script keeps its own
// account of what it made happen, which the fight test compares with the
// module's log and with what the module computed for its windows.
#include "tests/standin/fight.h"
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include "tests/standin/game_actions.h"
#include "base/heap.h"
#include "base/pool.h"
#include "combat/agent.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/intake.h"
#include "host/main_state.h"
#include "ui/area_buffs.h"
#include "ui/area_stats.h"
#include "ui/panel.h"

bool fight_wanted;
volatile LONG fight_done;
volatile LONG fight_shot_due;
int fight_soak_minutes;
int fight_repeats;

namespace {

constexpr int squad_size = 10;
constexpr uint16_t first_player = 100, pet_a = 150, pet_b = 151;
constexpr uint16_t foe_a = 200, foe_b = 201, boss = 210;
constexpr uint16_t foe_species = 4100, boss_species = 4242, pet_species = 4300;
constexpr uint32_t map_id = 1207;
constexpr uint16_t map_type = 0x7A;   // an ordinary map

// Skills: four strikes per player, a pet's bite, a foe's swing, a break bar hit.
constexpr uint32_t strikes[4] = {5001, 5002, 5003, 5004};
constexpr uint32_t pet_bite = 5010, foe_swing = 5020, bar_smash = 5030;
// The player's own heal, which the game shows as a combat text.
constexpr uint32_t mending = 5040;
constexpr float mending_amount = 4000.0f;
// Boons and conditions (their game ids).
constexpr uint32_t might = 740, fury = 725, quickness = 1187, protection = 717, regeneration = 718;
constexpr uint32_t bleeding = 736, burning = 737;
constexpr uint32_t boons[5] = {might, fury, quickness, protection, regeneration};

// When things happen, in ms after the game thread's first frame.
constexpr uint32_t at_spawn = 1500, at_engage = 2000, at_end = 19000, at_quiet = 19200, at_shot = 21000, at_done = 25000;
constexpr uint32_t round_ms = 200;
// A fight played again and again goes on once its log is saved, or after this
// long when the module did not save it.
constexpr uint32_t save_wait_ms = 5000;

struct stack {
    uint16_t destination;
    uint32_t skill;
    uint32_t instance;
    uint32_t ends;    // script time; 0 when gone or waiting
    uint32_t waits;   // a waiting stack's duration, from its activation
};

struct player_truth {
    uint16_t id;
    char account[24];
    uint32_t enter_ms;            // game clock
    uint32_t last_ms;             // its last hit dealt (itself or its pet) or taken, its down or death
    int down, dead;
};

struct damage_cell {
    int player;
    uint16_t target;
    uint32_t skill;
    uint64_t amount;
};

player_truth players[squad_size];
damage_cell damage[512];
int damage_cells;
stack stacks[256];
int stack_count;
// Boon time per player: the clock ms it came (0 while absent) and the sum.
uint32_t boon_since[squad_size][5];
uint64_t boon_ms[squad_size][5];
// Stacks of each boon times their time (the average stack count's numerator), since the last change.
uint64_t stack_ms[squad_size][5];
uint32_t stacks_now[squad_size][5], stacks_since[squad_size][5], stacks_peak[squad_size][5];
uint32_t started_ms;   // game clock of the first frame
uint32_t first_damage_ms, last_damage_ms;
int step;
uint32_t next_round;
int round_number;
bool alive_foe_a = true, alive_foe_b = true;
// The hits with an amount the game sent (strikes, defiance, crowd control): told
// at the end, for what watches the fight from outside (an extension's count).
int hits_sent;
// What the player's own heals restored (told as the combat texts showed them).
uint64_t healed;

uint32_t now() { return ga_now_ms() - started_ms; }
// Script time of the round being played. The module polls a member's stacks at its first
// event past each 200 ms mark from its combat entry; the rounds fall midway between those
// marks, their hits first and then their buff changes, so that every mark is passed by a
// round's first hit and sees the changes of the round before: each 200 ms a stack is on is
// one sample. The script's clock puts a change up to a frame past its round: the stacks
// changed times that lag are told as the cell's slack; a round run so late that its hits
// come past the next mark may show its changes a whole sample late, and tells 200 ms.
uint32_t round_time;
bool in_round, round_late;
int late_rounds;
uint64_t slack_ms[squad_size][5];

int player_index(uint16_t id) {
    if (id == pet_a) return 0;
    if (id == pet_b) return 5;
    int i = id - first_player;
    return i >= 0 && i < squad_size ? i : -1;
}

// A squad member (or its pet, for its master) did or suffered something.
void active(uint16_t id) {
    int p = player_index(id);
    if (p >= 0) players[p].last_ms = ga_now_ms();
}

// A hit the squad takes.
void struck(uint16_t source, uint16_t target, uint32_t skill, uint32_t amount, uint32_t barrier) {
    active(target);   // when the game acts: the module stamps its event then
    ga_hit(source, target, skill, amount, barrier, GA_HIT_NORMAL);
    hits_sent++;
}

void hit(uint16_t source, uint16_t target, uint32_t skill, uint32_t amount, uint8_t flags) {
    int p = player_index(source);
    if (p >= 0) {
        active(source);
        if (!first_damage_ms) first_damage_ms = ga_now_ms();
        last_damage_ms = ga_now_ms();
    }
    ga_hit(source, target, skill, amount, 0, flags);
    hits_sent++;
    // The player sees its own strikes and its pet's as combat texts.
    if (source == players[0].id || source == pet_a) ga_combat_text_hit(source, target, skill, amount, flags);
    if (p < 0) return;
    for (int i = 0; i < damage_cells; i++) {
        damage_cell& c = damage[i];
        if (c.player == p && c.target == target && c.skill == skill) {
            c.amount += amount;
            return;
        }
    }
    if (damage_cells < (int)(sizeof damage / sizeof *damage))
        damage[damage_cells++] = {p, target, skill, amount};
}

// How many stacks of a boon (by index) the player has.
uint32_t boon_stacks(int p, int b) {
    uint32_t n = 0;
    for (int i = 0; i < stack_count; i++)
        if (stacks[i].ends && stacks[i].destination == players[p].id && stacks[i].skill == boons[b]) n++;
    return n;
}

// After any change of stacks: the boons that came or went on each player, at the
// time the game made the change (taken before the game's code ran).
void boon_account(uint32_t t = ga_now_ms()) {
    for (int p = 0; p < squad_size; p++)
        for (int b = 0; b < 5; b++) {
            uint32_t n = boon_stacks(p, b);
            uint32_t changed = n > stacks_now[p][b] ? n - stacks_now[p][b] : stacks_now[p][b] - n;
            if (in_round) slack_ms[p][b] += (uint64_t)changed * (round_late ? round_ms : t - started_ms - round_time);
            if (stacks_now[p][b]) stack_ms[p][b] += (uint64_t)(t - stacks_since[p][b]) * stacks_now[p][b];
            stacks_now[p][b] = n;
            if (n > stacks_peak[p][b]) stacks_peak[p][b] = n;
            stacks_since[p][b] = t;
            bool on = n > 0;
            if (on && !boon_since[p][b]) boon_since[p][b] = t;
            else if (!on && boon_since[p][b]) {
                boon_ms[p][b] += t - boon_since[p][b];
                boon_since[p][b] = 0;
            }
        }
}

void apply(uint16_t destination, uint16_t source, uint32_t skill, uint32_t duration, uint32_t count) {
    uint32_t at = ga_now_ms();
    uint32_t first = ga_buff_apply(destination, source, skill, duration, count);
    for (uint32_t k = 0; k < count && first; k++)
        if (stack_count < (int)(sizeof stacks / sizeof *stacks))
            stacks[stack_count++] = {destination, skill, first + k, round_time + duration, 0};
    boon_account(at);
}

// A stack that waits behind the active one of its skill until that one runs out.
void queue(uint16_t destination, uint16_t source, uint32_t skill, uint32_t duration) {
    uint32_t instance = ga_buff_queue(destination, source, skill, duration);
    if (instance && stack_count < (int)(sizeof stacks / sizeof *stacks))
        stacks[stack_count++] = {destination, skill, instance, 0, duration};
}

// Every stack of a skill on a destination extended by ms.
void extend(uint16_t destination, uint32_t skill, uint32_t ms) {
    for (int i = 0; i < stack_count; i++) {
        stack& s = stacks[i];
        if (!s.ends || s.destination != destination || s.skill != skill) continue;
        s.ends += ms;
        ga_buff_extend(destination, s.instance, s.ends - round_time);
    }
}

// Strip or cleanse: every stack of a skill goes at once.
void remove_all(uint16_t destination, uint16_t remover, uint32_t skill) {
    bool any = false;
    uint32_t at = ga_now_ms();
    for (int i = 0; i < stack_count; i++)
        if ((stacks[i].ends || stacks[i].waits) && stacks[i].destination == destination && stacks[i].skill == skill) {
            stacks[i].ends = stacks[i].waits = 0;
            any = true;
        }
    if (any) ga_buff_remove_all(destination, remover, skill);
    boon_account(at);
}

// Stacks whose time ran out leave one by one, as the game removes them; a stack
// waiting behind one that left becomes active.
void expire() {
    bool changed = false;
    uint32_t at = ga_now_ms();
    for (int i = 0; i < stack_count; i++) {
        stack& s = stacks[i];
        if (!s.ends || round_time < s.ends) continue;
        s.ends = 0;
        ga_buff_remove(s.destination, 0, s.instance);
        changed = true;
        for (int k = 0; k < stack_count; k++) {
            stack& w = stacks[k];
            if (!w.waits || w.destination != s.destination || w.skill != s.skill) continue;
            w.ends = round_time + w.waits;
            w.waits = 0;
            ga_buff_activate(w.destination, w.instance);
            break;
        }
    }
    if (changed) boon_account(at);
}

// Every stack a player has, active or waiting, goes (a death, the fight's end).
void remove_every_stack(uint16_t destination) {
    for (int i = 0; i < stack_count; i++)
        if ((stacks[i].ends || stacks[i].waits) && (!destination || stacks[i].destination == destination)) {
            stacks[i].ends = stacks[i].waits = 0;
            ga_buff_remove(stacks[i].destination, 0, stacks[i].instance);
        }
    boon_account();
}

// The map, the skills and the squad come once; a fight repeated in a soak run
// brings new foes to the same squad.
bool squad_there;

// The skills of the fight: the game's content, there from the start.
void define_skills() {
    const wchar_t* strike_names[4] = {L"Cleave", L"Lunge", L"Volley", L"Smite"};
    for (int k = 0; k < 4; k++) ga_skill(strikes[k], strike_names[k], GA_SKILL, 0, 0);
    ga_skill(pet_bite, L"Bite", GA_SKILL, 0, 0);
    ga_skill(foe_swing, L"Swing", GA_SKILL, 0, 0);
    ga_skill(bar_smash, L"Bar Smash", GA_SKILL, 0, 0);
    ga_skill(mending, L"Mending", GA_SKILL, 0, 0);
    ga_skill(might, L"Might", GA_BOON_INTENSITY, 25, 0);
    ga_skill(fury, L"Fury", GA_BOON, 1, 0);
    ga_skill(quickness, L"Quickness", GA_BOON, 1, 0);
    ga_skill(protection, L"Protection", GA_BOON, 1, 0);
    ga_skill(regeneration, L"Regeneration", GA_BOON, 1, 1);
    ga_skill(bleeding, L"Bleeding", GA_CONDITION, 25, 1);
    ga_skill(burning, L"Burning", GA_CONDITION, 25, 1);
}

void spawn() {
    static const wchar_t* const names[squad_size] = {
        L"Standin Self", L"Standin Two",   L"Standin Three", L"Standin Four", L"Standin Five",
        L"Standin Six",  L"Standin Seven", L"Standin Eight", L"Standin Nine", L"Standin Ten"};
    if (!squad_there) {
        squad_there = true;
        ga_enter_map(map_id, map_type);
        for (int i = 0; i < squad_size; i++) {
            player_truth& p = players[i];
            p.id = (uint16_t)(first_player + i);
            snprintf(p.account, sizeof p.account, "player%d.%d", i + 1, 1001 + i);
            wchar_t account[24];
            swprintf(account, 24, L"%hs", p.account);
            ga_player(p.id, (uint16_t)(1 + i % 9), (uint32_t)(i / 5), account, names[i], i == 0);
        }
        ga_pet(pet_a, first_player, pet_species, L"Wolf");
        ga_pet(pet_b, first_player + 5, pet_species, L"Bear");
    }
    ga_foe(foe_a, foe_species, 60000.0f, L"Brute");
    ga_foe(foe_b, foe_species, 60000.0f, L"Brute");
    ga_boss(boss, boss_species, 1500000.0f, L"Standin Boss");
}

void combat(int enters) {
    uint32_t t = ga_now_ms();
    for (player_truth& p : players) {
        ga_combat(p.id, enters);   // the fallen leave combat with the others
        if (enters) p.enter_ms = t;
    }
    static const uint16_t others[] = {pet_a, pet_b, foe_a, foe_b, boss};
    for (uint16_t id : others) ga_combat(id, enters);
}

// One round of the squad's attacks: each standing player hits once, the pets
// every other round; subgroup 1 works on the first foe and subgroup 2 on the
// second while they stand, then everyone on the boss.
void attack_round() {
    int r = round_number++;
    for (int i = 0; i < squad_size; i++) {
        player_truth& p = players[i];
        if (p.down || p.dead) continue;
        uint16_t target = boss;
        if (r % 2 && i < 5 && alive_foe_a) target = foe_a;
        if (r % 2 && i >= 5 && alive_foe_b) target = foe_b;
        uint32_t skill = strikes[(r + i) % 4];
        uint32_t amount = 300 + 37 * i + 11 * ((r + i) % 4) + (r % 7) * 5;
        uint8_t flags = (r + i) % 5 == 0 ? GA_HIT_CRITICAL : (r + i) % 11 == 0 ? GA_HIT_GLANCING : GA_HIT_NORMAL;
        if (flags == GA_HIT_CRITICAL) amount = amount * 3 / 2;
        hit(p.id, target, skill, amount, flags);
    }
    if (r % 2 == 0) {
        hit(pet_a, alive_foe_a ? foe_a : boss, pet_bite, 120 + r % 3, GA_HIT_NORMAL);
        hit(pet_b, boss, pet_bite, 140 + r % 5, GA_HIT_NORMAL);
    }
    // The foes strike back at the squad; the boss at the first subgroup; a downed player
    // is struck where it lies.
    for (player_truth& p : players)
        if (p.down) struck(alive_foe_a ? foe_a : boss, p.id, foe_swing, 100, 0);
    if (alive_foe_a && r % 3 == 0) struck(foe_a, first_player + 3, foe_swing, 400, r % 2 ? 150 : 0);
    if (r % 4 == 1) struck(boss, (uint16_t)(first_player + (r / 4) % 5), foe_swing, 900, 0);
    // Conditions on the boss every few rounds, all run out before the boss falls.
    if (round_time > 14000) return;
    if (r % 10 == 0) apply(boss, first_player + 2, bleeding, 4000, 3);
    if (r % 15 == 0) apply(boss, first_player + 7, burning, 3000, 1);
}

// The things of the fight that happen once, by their time.
struct moment {
    uint32_t at;
    void (*run)();
    bool done;
};

moment moments[] = {
    {2200, [] {
         for (int i = 0; i < 5; i++) apply(players[i].id, players[0].id, might, 8000, 5);
         for (int i = 5; i < squad_size; i++) apply(players[i].id, players[5].id, might, 8000, 3);
         for (player_truth& p : players) apply(p.id, players[0].id, fury, 6000, 1);
         for (int i = 5; i < squad_size; i++) apply(players[i].id, players[6].id, regeneration, 10000, 1);
     }},
    {3000, [] {
         for (player_truth& p : players) apply(p.id, players[5].id, quickness, 5000, 1);
         ga_barrier(players[3].id, 2000.0f);
     }},
    {4000, [] {
         for (int i = 0; i < 5; i++) apply(players[i].id, players[1].id, protection, 4000, 1);
         for (int i = 0; i < 5; i++) queue(players[i].id, players[5].id, quickness, 2000);
     }},
    {5000, [] { remove_all(players[2].id, boss, protection); }},   // the boss strips it
    {6000, [] {
         for (int i = 5; i < squad_size; i++) extend(players[i].id, quickness, 3000);
         active(players[4].id);
         ga_down(players[4].id, foe_a, foe_swing);
         players[4].down = 1;
     }},
    {7000, [] { apply(players[7].id, boss, bleeding, 10000, 2); }},
    {7600, [] {
         // The player heals the downed one: the game shows its own heal as a combat text.
         ga_combat_text(players[0].id, players[4].id, mending, mending_amount, 0.0f, 8, 0);
         healed += (uint64_t)mending_amount;
         ga_health(players[4].id, mending_amount, 0.0f);
         ga_barrier(players[3].id, 0.0f);
     }},
    {8000, [] {
         ga_rally(players[4].id);
         players[4].down = 0;
         remove_all(players[7].id, players[6].id, bleeding);   // cleansed
     }},
    {9000, [] {
         active(players[9].id);
         ga_kill(players[9].id, boss, foe_swing);
         players[9].dead = 1;
         remove_every_stack(players[9].id);   // a death takes every buff
     }},
    {10000, [] {
         active(players[0].id);
         ga_kill(foe_a, players[0].id, strikes[0]);
         alive_foe_a = false;
     }},
    {11000, [] {
         for (player_truth& p : players)
             if (!p.dead) apply(p.id, players[0].id, might, 6000, 4);
     }},
    {12000, [] {
         for (int i = 0; i < 9; i++) ga_defiance_hit(players[i].id, boss, bar_smash, 100.0f);
         hits_sent += 9;
     }},
    {13000, [] {
         ga_crowd_control(players[1].id, boss, 2000);
         hits_sent++;
         ga_defiance(boss, 1);   // the bar breaks
     }},
    {14000, [] {
         active(players[5].id);
         ga_kill(foe_b, players[5].id, strikes[1]);
         alive_foe_b = false;
     }},
    {15600, [] { ga_defiance(boss, 0); }},
    {at_end, [] {
         hit(players[0].id, boss, strikes[2], 250, GA_HIT_NORMAL);   // the last blow, then the boss falls
         active(players[0].id);
         ga_kill(boss, players[0].id, strikes[2]);
     }},
};

// What the module made of the fight, read from its own memory: the Area Stats
// and Area Buffs panels found through the panel registry, fourth in the
// module's pointer table. Read only.
void report_module() {
    panel_registry* registry = NULL;
    main_state* module = NULL;
    memcpy(&registry, image_end() - 100 + 3 * sizeof(void*), sizeof registry);
    memcpy(&module, image_end() - 100, sizeof module);
    if (!registry || !registry->records || !module) return;
    uint64_t frame = module->frame_count;
    // The player's own heals and strikes among the events of the module's record of the
    // player: the fight in progress and those kept in its history once combat ended.
    combat_context* c = NULL;
    memcpy(&c, image_end() - 100 + sizeof(void*), sizeof c);
    uint64_t heals = 0, strikes_dealt = 0;
    agent_record* own = c ? c->self_stats : NULL;
    const agent_fight_entry* fight = own ? own->archive : NULL;
    for (slot_pool* events = own ? own->events : NULL;; events = fight->events, fight = fight->next) {
        for (pool_block* b = events ? events->oldest : NULL; b; b = b->newer)
            for (uint32_t i = 0; i < b->count; i++) {
                const queued_event* q = (const queued_event*)(b->slots + (uint64_t)i * b->slot_size);
                if (!b->used[i]) continue;
                if (q->category == CAT_DIRECT_HEAL && q->ev.iff == 0) heals += (uint32_t)q->ev.value;
                int32_t v = q->ev.value;
                if (q->category == CAT_DIRECT_DAMAGE) strikes_dealt += (uint32_t)(v < 0 ? -v : v);
            }
        if (!fight) break;
    }
    out("module heal %llu\n", (unsigned long long)heals);
    out("module self_damage %llu\n", (unsigned long long)strikes_dealt);
    for (pool_block* b = registry->records->oldest; b; b = b->newer)
        for (uint32_t i = 0; i < b->count; i++) {
            if (!b->used[i]) continue;
            panel_record* r = (panel_record*)(b->slots + (uint64_t)i * b->slot_size);
            if (!r->enabled || !r->name) continue;
            // The windows drawn in the last few frames, where they are.
            if (r->last_frame + 10 >= frame)
                out("module window %s %.0f %.0f %.0f %.0f\n", r->name, r->pos[0], r->pos[1], r->size[0], r->size[1]);
            if (!r->state) continue;
            if (!strcmp(r->name, "chcli0") && r->state_size >= sizeof(areastats_state)) {
                areastats_state* s = (areastats_state*)r->state;
                for (uint32_t k = 0; k < s->row_count && k < areastats_row_limit; k++) {
                    agent_record* a = s->agents[k];
                    const span_summary& m = s->summaries[k];
                    out("module stats %s %u %u %.3f\n", a && a->account && a->account[0] ? a->account : "-",
                        m.sums[2], m.sums[3], m.seconds);
                }
            }
            if (!strcmp(r->name, "bufftable0") && r->state_size >= sizeof(areabuffs_state)) {
                areabuffs_state* s = (areabuffs_state*)r->state;
                areabuffs_params* pr = (areabuffs_params*)r->params;
                if (!s->results || !pr) continue;
                int list = pr->list_b ? 1 : 0;
                // The headings' names: the module's skill entries of the listed buffs.
                combat_context* c = NULL;
                memcpy(&c, image_end() - 100 + sizeof(void*), sizeof c);
                for (uint32_t e = 0; c && c->skills && e < areabuffs_list_slots && pr->lists[list][e]; e++)
                    if (pr->lists[list][e] < c->skill_count)
                        out("module buffname %u %s\n", pr->lists[list][e],
                            c->skills[pr->lists[list][e]].name ? c->skills[pr->lists[list][e]].name : "-");
                for (uint32_t k = 0; k < s->result_count && k < areabuffs_row_limit; k++) {
                    areabuffs_row& row = s->results[k];
                    const char* account = row.agent && row.agent->account && row.agent->account[0]
                                              ? row.agent->account : "-";
                    for (uint32_t e = 0; e < areabuffs_list_slots; e++)
                        if (pr->lists[list][e])
                            out("module buff %s %u %.1f %.1f %.1f\n", account, pr->lists[list][e],
                                row.poll_sums[list][e], row.poll_samples, row.span_ms);
                }
            }
        }
}

void report_truth() {
    out("truth fight %u %u\n", (unsigned)first_damage_ms, (unsigned)last_damage_ms);
    out("truth heal %llu\n", (unsigned long long)healed);
    uint64_t dealt = 0;   // the player's own and its pet's, as its combat texts showed them
    for (int i = 0; i < damage_cells; i++)
        if (damage[i].player == 0) dealt += damage[i].amount;
    out("truth self_damage %llu\n", (unsigned long long)dealt);
    out("truth late_rounds %d\n", late_rounds);
    for (const player_truth& p : players)
        out("truth player %s %u %u %u\n", p.account, (unsigned)p.id, (unsigned)p.enter_ms, (unsigned)p.last_ms);
    for (int i = 0; i < damage_cells; i++)
        out("truth damage %s %u %u %llu\n", players[damage[i].player].account, (unsigned)damage[i].target,
            (unsigned)damage[i].skill, (unsigned long long)damage[i].amount);
    for (int p = 0; p < squad_size; p++)
        for (int b = 0; b < 5; b++)
            out("truth boon %s %u %llu %llu %u %llu\n", players[p].account, (unsigned)boons[b],
                (unsigned long long)boon_ms[p][b], (unsigned long long)stack_ms[p][b], (unsigned)stacks_peak[p][b],
                (unsigned long long)slack_ms[p][b]);
}

// ---- the soak run: the fight again and again ----

// The next fight: the foes and the boss go, the fallen player stands again, the
// script starts over.
void fight_reset() {
    static const uint16_t foes[] = {foe_a, foe_b, boss};
    for (uint16_t id : foes) ga_remove(id);
    for (player_truth& p : players) {
        if (p.dead) {
            ga_life_state(p.id, GA_ALIVE);
            ga_health(p.id, 20000.0f, 20000.0f);
        }
        p.enter_ms = p.last_ms = 0;
        p.down = p.dead = 0;
    }
    damage_cells = stack_count = 0;
    healed = 0;
    memset(boon_since, 0, sizeof boon_since);
    memset(boon_ms, 0, sizeof boon_ms);
    memset(stack_ms, 0, sizeof stack_ms);
    memset(stacks_now, 0, sizeof stacks_now);
    memset(stacks_peak, 0, sizeof stacks_peak);
    memset(slack_ms, 0, sizeof slack_ms);
    late_rounds = 0;
    first_damage_ms = last_damage_ms = 0;
    round_number = 0;
    alive_foe_a = alive_foe_b = true;
    for (moment& m : moments) m.done = false;
    step = 0;
    started_ms = ga_now_ms();
}

int count_logs(const wchar_t* folder) {
    WIN32_FIND_DATAW f;
    wchar_t pattern[MAX_PATH + 8];
    _snwprintf(pattern, MAX_PATH + 7, L"%ls\\*", folder);
    HANDLE h = FindFirstFileW(pattern, &f);
    if (h == INVALID_HANDLE_VALUE) return 0;
    int n = 0;
    do {
        size_t len = wcslen(f.cFileName);
        if (!wcscmp(f.cFileName, L".") || !wcscmp(f.cFileName, L"..")) continue;
        if (f.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            wchar_t sub[MAX_PATH + 8];
            _snwprintf(sub, MAX_PATH + 7, L"%ls\\%ls", folder, f.cFileName);
            n += count_logs(sub);
        } else if (len > 6 && !wcscmp(f.cFileName + len - 6, L".zcblg")) {
            n++;
        }
    } while (FindNextFileW(h, &f));
    FindClose(h);
    return n;
}

// The combat logs the module saved beside the game, as the player's ini asks.
int logs_saved() {
    wchar_t logs[MAX_PATH + 64];
    DWORD n = GetModuleFileNameW(NULL, logs, MAX_PATH);
    while (n && logs[n - 1] != L'\\') n--;
    _snwprintf(logs + n, MAX_PATH + 63 - n, L"addons\\zeqfal\\zeqfal.cbtlogs");
    return count_logs(logs);
}

uint32_t soak_started;
int soak_fights, soak_minutes_told, soak_saved;

bool repeating() { return fight_soak_minutes || fight_repeats; }

// One line of figures: the module's heap and event intake (through its combat
// context, second in its pointer table; read only) and the logs saved so far.
void soak_line(const char* what, int number) {
    combat_context* c = NULL;
    memcpy(&c, image_end() - 100 + sizeof(void*), sizeof c);
    const heap_counters* heap = c ? c->heap_counters : NULL;
    const event_intake_counters* events = c ? c->intake_counters : NULL;
    out("soak %s %d fights %d saved %d heap_blocks %llu heap_bytes %llu posted %lld processed %lld dropped %lld "
        "live %lld\n",
        what, number, soak_fights, soak_saved, heap ? (unsigned long long)heap->blocks : 0ull,
        heap ? (unsigned long long)heap->bytes : 0ull, events ? (long long)events->posted : 0ll,
        events ? (long long)events->processed : 0ll, events ? (long long)events->dropped : 0ll,
        events ? (long long)events->live : 0ll);
}

// After each fight of a soak run: its figures, a line per minute, and the next
// fight or the end.
void soak_after_fight() {
    soak_fights++;
    soak_saved = logs_saved();
    if (fight_repeats) report_truth();
    soak_line("fight", soak_fights);
    uint32_t minutes = (ga_now_ms() - soak_started) / 60000;
    while (soak_minutes_told < (int)minutes) soak_line("minute", ++soak_minutes_told);
    bool over = fight_repeats ? soak_fights >= fight_repeats : (int)minutes >= fight_soak_minutes;
    if (over) fight_done = 1;
    else fight_reset();
}

}  // namespace

void fight_frame() {
    if (!fight_wanted || fight_done) return;
    if (!started_ms) started_ms = soak_started = ga_now_ms();
    uint32_t t = now();
    if (step == 0 && t >= at_spawn) {
        spawn();
        out("fight: a squad of %d with two pets, two foes and a boss appear\n", squad_size);
        step = 1;
    } else if (step == 1 && t >= at_engage - round_ms / 2) {
        combat(1);
        out("fight: the squad enters combat\n");
        next_round = t + round_ms / 2;
        step = 2;
    } else if (step == 2) {
        if (t >= next_round && next_round < at_end + round_ms) {
            round_time = next_round;
            next_round += round_ms;
            // Past the next mark, less what the module's stamping may add: a whole sample.
            in_round = true;
            round_late = t - round_time >= round_ms / 2 - 20;
            if (round_late) late_rounds++;
            if (round_time < at_end) attack_round();
            expire();
            for (moment& m : moments)
                if (!m.done && round_time >= m.at) {
                    m.done = true;
                    m.run();
                }
            in_round = false;
        }
        if (t >= at_quiet) {
            remove_every_stack(0);   // whatever still runs ends with the fight
            combat(0);
            out("fight: the boss dies, combat ends\n");
            step = 3;
        }
    } else if (step == 3 && repeating()) {
        if (logs_saved() > soak_saved || t >= at_quiet + save_wait_ms) soak_after_fight();
    } else if (step == 3 && t >= at_shot) {
        fight_shot_due = 1;   // the windows have recomputed the finished fight
        step = 4;
    } else if (step == 4 && t >= at_done) {
        report_truth();
        report_module();
        out("fight: %d hits sent\n", hits_sent);
        fight_done = 1;
    }
}

void fight_report() {}

uint32_t fight_time_ms() { return started_ms ? now() : 0; }

// Standard Base64, as the settings file keeps a window's settings.
static void base64(const void* data, size_t length, wchar_t* out) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const uint8_t* b = (const uint8_t*)data;
    size_t n = 0;
    for (size_t i = 0; i < length; i += 3) {
        uint32_t v = (uint32_t)b[i] << 16 | (i + 1 < length ? (uint32_t)b[i + 1] << 8 : 0) |
                     (i + 2 < length ? b[i + 2] : 0);
        out[n++] = digits[v >> 18 & 63];
        out[n++] = digits[v >> 12 & 63];
        out[n++] = i + 1 < length ? digits[v >> 6 & 63] : L'=';
        out[n++] = i + 2 < length ? digits[v & 63] : L'=';
    }
    out[n] = 0;
}

// The player's settings for the fight, written before the module starts: logs
// of fights are saved beside the game, and a fight of a few seconds is long enough.
// The game's skill content is there before the module's first frame too.
void fight_settings() {
    define_skills();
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
    wchar_t logs[MAX_PATH + 64];
    _snwprintf(logs, MAX_PATH + 63, L"%lsaddons\\zeqfal", dir);
    WritePrivateProfileStringW(L"session", L"boss_encounter_path", logs, path);
    // The player keeps the Area Buffs and Area Graphs windows open beside Area Stats
    // (on ordinary maps: the second byte of "visible"), Area Buffs listing the fight's
    // five boons, polled.
    WritePrivateProfileStringW(L"panel_bufftable0", L"visible", L"256", path);
    areabuffs_params buffs = {};
    buffs.incoming = 1;
    buffs.percent_polled = 1;
    memcpy(buffs.lists[0], boons, sizeof boons);
    wchar_t text[2 * sizeof buffs];
    base64(&buffs, sizeof buffs, text);
    WritePrivateProfileStringW(L"panel_bufftable0", L"params", text, path);
    WritePrivateProfileStringW(L"panel_squad", L"visible", L"1", path);
}
