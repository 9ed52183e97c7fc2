// The codes a combat event carries: statechanges, hit results, activation
// and removal kinds, and the categories the processor sorts events into.
// One table for the whole system; extensions and combat-log files see the
// numbers, so they never change.
#pragma once
#include <stdint.h>

// Statechange codes (byte 56). 26, 44 and 45 are never used; 30-33, 36 and
// 46 exist only in combat-log files; 13-16, 25, 42, 50 and 54 are written by
// the log header straight into a log; 41 is a held extension event recoded.
enum statechange_code : uint8_t {
    SC_NONE = 0,
    SC_ENTER_COMBAT = 1,
    SC_EXIT_COMBAT = 2,
    SC_UP = 3,
    SC_DEAD = 4,
    SC_DOWN = 5,
    SC_AGENT_ADDED = 6,
    SC_AGENT_REMOVED = 7,
    SC_HEALTH = 8,
    SC_LOG_START = 9,
    SC_LOG_END = 10,
    SC_BUILD_PART = 11,
    SC_MAX_HEALTH = 12,
    SC_POINT_OF_VIEW = 13,
    SC_LANGUAGE = 14,
    SC_GAME_BUILD = 15,
    SC_MAP_WORD = 16,
    SC_GAME_VALUE = 17,
    SC_BUFF_INITIAL = 18,
    SC_POSITION = 19,
    SC_VELOCITY = 20,
    SC_FACING = 21,
    SC_TEAM_CHANGE = 22,
    SC_ATTACK_TARGET = 23,
    SC_TARGETABLE = 24,
    SC_MAP_ID = 25,
    SC_ACTIVATED_BUFF = 27,
    SC_RESET_BUFF = 28,
    SC_ACCOUNT_ID = 29,
    SC_BUFF_DEFINITION = 30,
    SC_BUFF_FORMULA = 31,
    SC_SKILL_DEFINITION = 32,
    SC_SKILL_TIMING = 33,
    SC_DEFIANCE_STATE = 34,
    SC_DEFIANCE_FRACTION = 35,
    SC_NOTE = 36,
    SC_TAG = 37,
    SC_BARRIER = 38,
    SC_TARGET_REANNOUNCED = 39,
    SC_EXTENSION = 40,
    SC_EXTENSION_DEFERRED = 41,
    SC_TIME_SYNC = 42,
    SC_LOW_TICK_RATE = 43,
    SC_CONTENT_ID = 46,
    SC_TARGET_SET = 47,
    SC_COMBAT_TICK = 48,
    SC_EXTENSION2 = 49,
    SC_MAP_VALUE = 50,
    SC_LOCATED = 51,
    SC_MAP_MODE_BUFF = 52,
    SC_SQUAD_MARKER = 53,
    SC_BUILD_STRING = 54,
    SC_MOTION_FLAG = 55,
    SC_STUNBREAK = 56,
    SC_HIGHEST = 56,
};

// Hit results (byte 50 of hits). 1 and 3 are also what a destination with
// buff flag 3 or 4 turns a hit into; 2 and 4-7 pass through from the game.
enum hit_result : uint8_t {
    RESULT_NORMAL = 0,
    RESULT_ABSORBED = 1,        // buff flag 3 of the destination
    RESULT_GLANCE = 2,
    RESULT_ABSORBED_FULL = 3,   // buff flag 4 of the destination
    RESULT_EVADE = 4,
    RESULT_INTERRUPT = 5,
    RESULT_ABSORB = 6,
    RESULT_MISS = 7,
    RESULT_KILL = 8,            // posted with statechange 4
    RESULT_DOWN = 9,            // posted with statechange 5
    RESULT_DEFIANCE = 10,
    RESULT_SNAPSHOT = 11,       // value 1
    RESULT_CROWD_CONTROL = 12,  // value = duration
    RESULT_UNMAPPED = 255,      // local hit; the game's code is in `activation`
};

// Activation byte (51).
enum activation_kind : uint8_t {
    ACT_NONE = 0,
    ACT_START = 1,
    ACT_FINISHED = 3,
    ACT_INTERRUPTED = 4,
    ACT_RESET = 5,
};

// Removal byte (52).
enum buff_remove_kind : uint8_t {
    REMOVE_NONE = 0,
    REMOVE_ALL = 1,             // one summary event of all stacks
    REMOVE_SINGLE = 2,
    REMOVE_SINGLE_OF_ALL = 3,   // one stack reported within an all-stacks removal
};

// `buff` byte (49).
constexpr uint8_t BUFF_EVENT = 1;
constexpr uint8_t BUFF_EVENT_INITIAL = 18;

// Tick kinds of buff damage (`off_cycle` of buff damage).
constexpr uint8_t TICK_OUTGOING_HIT = 3;
constexpr uint8_t TICK_INCOMING_HIT = 4;
constexpr uint8_t TICK_REMOVAL = 5;

// Event categories (`category`, the message-log entry kind of a combat line).
enum event_category : uint8_t {
    CAT_NONE = 0,               // never classified
    CAT_STATECHANGE = 1,
    CAT_ACTIVATION = 2,
    CAT_BUFF_REMOVE = 3,
    CAT_BUFF_APPLY = 4,
    CAT_BUFF_DAMAGE = 5,
    CAT_BUFF_HEAL = 6,          // local events only
    CAT_DIRECT_DAMAGE = 7,
    CAT_DIRECT_HEAL = 8,        // local events only
    CAT_DEFIANCE = 9,
    CAT_SNAPSHOT = 10,          // no log line, no UI name
    CAT_CROWD_CONTROL = 11,
};

// UI string of a category's name; 0 for those without one.
inline uint32_t category_string_id(uint32_t category)
{
    static const uint16_t ids[12] = {0, 427, 428, 429, 430, 431, 432, 433, 434, 437, 0, 439};
    return category < 12 ? ids[category] : 0;
}

// Pseudo skills of the intake.
constexpr uint32_t SKILL_SELF_CAST_SNAPSHOT = 23279;
constexpr uint32_t SKILL_ENEMY_CAST_ACTIVATION = 23280;
constexpr uint32_t SKILL_CONTROL_FROM_BUFF = 23299;

// What outsider players are hidden behind in what extensions see.
constexpr uint16_t OUTSIDER_INSTANCE = 65535;
