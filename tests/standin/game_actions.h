// What a script can make the stand-in game do, the way the client does it:
// each action changes the game's own objects and then runs the game code
// (hook sites, message dispatch) that the client runs for that change. No
// action touches the module's memory; the module learns of everything through
// its hooks, its messages and the game objects it reads.
//
// Call the actions on the game thread only (from the fight script, which the
// game thread runs once per frame). Agents are named by their instance ids.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// Life states of a character, as the game keeps them.
enum {
    GA_ALIVE = 0,
    GA_DEAD = 1,
    GA_DOWNED = 2,
};

// Attitudes towards the player's character.
enum {
    GA_FRIENDLY = 0,
    GA_HOSTILE = 1,
    GA_INDIFFERENT = 2,
    GA_NEUTRAL = 3,
};

// Result flags of a direct hit (byte 19 of its record): the module reads a
// critical hit as result 1, a glancing one as result 2.
enum {
    GA_HIT_NORMAL = 0x00,
    GA_HIT_CRITICAL = 0x01,
    GA_HIT_GLANCING = 0x10,
};

// ---- time and the game's own loop ----

// The game's clock (timeGetTime) and its tick, as the messages carry it.
uint32_t ga_now_ms(void);
// Once per game frame, by the game thread: the server tick, the texts decoded
// since the last frame, the game's second message path.
void ga_game_frame(void);
// The game leaves (its exit path), once, before its window closes.
void ga_game_exit(void);
// The game's build number, as its build function gives it.
void ga_set_build(uint32_t build);

// ---- crashes (each ends the process; one per stand-in run) ----

enum {
    GA_CRASH_ASSERTION = 1,   // a failed assertion, then the crash report
    GA_CRASH_FATAL = 2,       // a fatal shutdown, then the crash report
    GA_CRASH_EXCEPTION = 3,   // a hardware fault outside any handler
    GA_CRASH_REPORT = 4,      // the crash report generator called on its own
};
// done is called after the game's crash handling returned (the module let it
// go on); it does not return.
void ga_crash(int kind, void (*done)(int kind));

// ---- the map ----

// The game loads a map: it sends the map data message (and the map level and
// server time messages) and moves to the in-world state. map_type is the map
// definition's type word. Call it before the first agent appears.
void ga_enter_map(uint32_t map_id, uint16_t map_type);

// ---- skills ----

// What a skill definition is: a skill, or a buff of one of the game's kinds,
// each with the category and stacking the game gives that kind.
enum {
    GA_SKILL = 0,
    GA_BOON = 1,             // stacks in duration
    GA_BOON_INTENSITY = 2,   // stacks in intensity (might)
    GA_CONDITION = 3,        // stacks in intensity
};

// The definitions the game has from its start, whatever map it loads: the
// skills whose buff types, categories and stacking kinds the game's own code
// (and whoever reads its content at the first frame) takes as its reference
// values. Once, before the module loads.
void ga_game_content(void);

// A skill the game knows: its definition (content kind 63) with a name text
// that the text and decode functions give. kind is GA_SKILL or a buff kind;
// stack_limit and ticks (the definition has a damage entry) matter for buffs.
void ga_skill(uint32_t skill_id, const wchar_t* name, int kind, uint32_t stack_limit, int ticks);

// ---- agents ----

// A player character in the own squad (subgroup 0-based). self = 1 for the
// character the player controls (one only). Profession 1-9.
int ga_player(uint16_t id, uint16_t profession, uint32_t subgroup, const wchar_t* account,
              const wchar_t* name, int self);
// A pet or other minion of a master agent, with a species.
int ga_pet(uint16_t id, uint16_t master_id, uint16_t species, const wchar_t* name);
// A hostile character of a species with its health.
int ga_foe(uint16_t id, uint16_t species, float max_health, const wchar_t* name);
// A hostile character marked as a boss by its species, with a defiance bar.
int ga_boss(uint16_t id, uint16_t species, float max_health, const wchar_t* name);
// The agent leaves the game (the removal site, then it is gone).
void ga_remove(uint16_t id);

// ---- agent state the module reads from the game objects ----

void ga_health(uint16_t id, float current, float max);
void ga_barrier(uint16_t id, float barrier);
// Downs, deaths and rallies: the life-state field (with the down and death
// messages where the game sends them: see ga_down and ga_kill).
void ga_life_state(uint16_t id, uint16_t state);
// The boss's defiance bar state word (0 intact; the game's values otherwise).
void ga_defiance(uint16_t id, uint16_t state);
void ga_position(uint16_t id, float x, float y, float z);

// ---- combat ----

// The character enters (enters = 1) or leaves combat: the combat-state site,
// then its in-combat flag.
void ga_combat(uint16_t id, int enters);
// The player's character targets an agent (0: nothing).
void ga_target(uint16_t id);
// This game's own window (other games may run beside it on the same desktop).
HWND ga_game_window();
// A direct hit by the game's combat message (sub-kind 50): damage and the part
// of it that went into barrier, with result flags (GA_HIT_*).
void ga_hit(uint16_t source, uint16_t destination, uint32_t skill, uint32_t damage, uint32_t barrier,
            uint8_t flags);
// Hits the game reports by kind: 56 block, 60 interrupt, 61 evade, 66 miss... (the sub-kind byte),
// no amount.
void ga_hit_kind(uint8_t sub_kind, uint16_t source, uint16_t destination, uint32_t skill);
// Defiance damage to a boss's bar (sub-kind 48: amount in bar units).
void ga_defiance_hit(uint16_t source, uint16_t destination, uint32_t skill, float amount);
// A crowd-control hit (message 35 sub-kind 8) of a duration in ms.
void ga_crowd_control(uint16_t source, uint16_t destination, int16_t duration_ms);
// Down, death: the life state changes and the game sends its message
// (sub-kinds 52, 51) naming who did it. Rally: back to alive.
void ga_down(uint16_t id, uint16_t by, uint32_t skill);
void ga_kill(uint16_t id, uint16_t by, uint32_t skill);
void ga_rally(uint16_t id);
// A combat text of the player's own hit or heal as the game shows it (the
// combat-text site and its filter site): a hit's amount is negative, a heal's
// positive; code 8 an ordinary one, type 2 a critical hit, 8 a glancing one.
// Returns the text's shown word after the filter (65535: hidden).
uint16_t ga_combat_text(uint16_t source, uint16_t destination, uint32_t skill, float amount, float barrier,
                        uint8_t code, uint16_t type);
// The combat text the game shows for a hit of the result flags (GA_HIT_*).
uint16_t ga_combat_text_hit(uint16_t source, uint16_t destination, uint32_t skill, uint32_t amount, uint8_t flags);
// The character uses a skill: activation start through message 35 (sub-kind
// 13), the skill-activity site, and the end (message 33).
void ga_cast_start(uint16_t id, uint32_t skill);
void ga_cast_end(uint16_t id);

// ---- buffs ----

// A buff applied by source to destination for duration ms (0x7FFFFFFF or more:
// infinite): stacks of their own instances, each active from the start, as the
// game applies a stack that counts at once. Returns the first stack's instance
// id (0 on failure). The game objects go on the buff bar and the apply site runs.
uint32_t ga_buff_apply(uint16_t destination, uint16_t source, uint32_t skill, uint32_t duration_ms,
                       uint32_t stacks);
// A stack that waits behind the active one (duration stacking): applied
// inactive; the game activates it later (ga_buff_activate). Its instance id.
uint32_t ga_buff_queue(uint16_t destination, uint16_t source, uint32_t skill, uint32_t duration_ms);
// A waiting stack becomes active with its whole duration: the activate site.
void ga_buff_activate(uint16_t destination, uint32_t instance);
// A stack's duration changed (extended or cut) to a new total: the change site.
void ga_buff_extend(uint16_t destination, uint32_t instance, uint32_t new_duration_ms);
// A stack reset to a new duration: the reset site.
void ga_buff_reset(uint16_t destination, uint32_t instance, uint32_t new_duration_ms);
// One stack removed (by remover, 0 when it ran out): the remove-one site.
void ga_buff_remove(uint16_t destination, uint16_t remover, uint32_t instance);
// Every stack of a skill removed (strip, cleanse): the remove-all site.
void ga_buff_remove_all(uint16_t destination, uint16_t remover, uint32_t skill);

// ---- messages ----

// Any message through the game's dispatch: the id, the payload bytes.
void ga_message(uint32_t message_id, const void* payload, uint32_t size);

#ifdef __cplusplus
}
#endif
