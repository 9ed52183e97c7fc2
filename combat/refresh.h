// Agent refresh and tracking. The refresh runs on the game thread once per
// game frame for every live tracked agent: kind, identity, names, master,
// squad membership, build and, for the self agent, the map. The tracking
// runs on the poll thread every 100 ms: it reports changed tracked values as
// statechanges while a squad fight runs, keeps the range and marker flags and
// adds the per-tick statistics of squad members. Also the distances and the
// flank value that event classification uses.
#pragma once
#include <stdint.h>

struct agent_record;
struct combat_context;
struct disconnected_cache_entry;

constexpr float agent_distance_unreadable = 3.4028235e38f;
constexpr float track_range = 6000.0f;       // in range; distances to the tag are capped here
constexpr float track_near_self = 2000.0f;
constexpr uint32_t track_refresh_ms = 240;   // tracked values are read at most this often
constexpr uint32_t track_combat_tick_ms = 200;
constexpr uint32_t track_engaged_ms = 5500;

// Entry points of modules built later that the refresh and the tracking call.
// Each is set by its owner; NULL skips the step (least behaviour noted).
struct refresh_links {
    // Re-attaches a returning player's Detail window when it still shows that
    // player; the extensions' agent package when squad membership changed.
    void (*detail_reattach)(void* detail_panel, agent_record* agent);
    void (*ext_agent_package)(agent_record* agent, uint32_t is_self);
    // The marker visitor: sets *(uint32_t*)flag when the buff is accepted.
    void (*buffvisit_special_a)(agent_record* agent, uint64_t buff, void* flag);
    // The defiance bar's fraction and an attack target's state word (the agent's
    // game-field readers by default). NULL reads as unreadable.
    float (*defiance_bar_fraction)(const agent_record* agent);
    uint16_t (*attack_target_state)(const agent_record* agent);
};
extern refresh_links g_refresh_links;

void agent_refresh(agent_record* agent);
void agent_refresh_character(agent_record* agent);
void agent_refresh_player(agent_record* agent);
void agent_refresh_gadget(agent_record* agent);
void agent_marker_update(agent_record* agent);
void agent_track(agent_record* agent);

// Euclidean distance of the agent's position to the point / to the other
// agent's position; 0 for the same record; the largest float when a position
// cannot be read or a record is not live.
float agent_distance_to_point(const agent_record* agent, const float point[3]);
float agent_distance(const agent_record* agent, const agent_record* other);
// 0 unless the attacker stands within 135 degrees of the target's facing;
// then 135 minus the rounded angle.
uint8_t agent_flank_value(const agent_record* attacker, const agent_record* target);
// The flank value of two positions and the target's facing.
uint8_t flank_value_of(const float attacker[3], const float target[3], const float facing[3]);
