// First-frame game data set-up and map queries. Several numbers the combat
// model needs exist only in the game's content tables: id-range sizes of some
// content kinds, the map types of World versus World, instanced and
// no-simulation maps, the item kinds of equipment and the profession names.
// The per-frame hook runs the set-up steps once, in the order of
// game_setup_steps, on the game thread, after the content check passed and the
// skill table was built. The map queries are valid at any time.
#pragma once
#include <stdint.h>

struct combat_context;
struct main_state;
struct panel_registry;

// The map whose id always counts as a no-simulation map.
constexpr uint16_t game_map_id_no_simulation = 350;

// Walks ids from start in steps until 11 lookups in a row miss; returns the id
// reached (the first one after the 11th miss). probe: the probing lookup, else
// the plain one.
uint32_t game_probe_ids(uint32_t kind, uint32_t start, uint32_t step, bool probe);

// Marks the species of every enabled record of the settings' boss id set
// (0 < id < 0xFFFFFF, not a gadget) with its mark.
void game_apply_boss_ids();

// The steps, in their order.
void game_setup_item_kinds(combat_context* ctx);
void game_setup_trait_count(combat_context* ctx);
void game_setup_elite_and_professions(combat_context* ctx);
void game_setup_kind180(combat_context* ctx);
void game_setup_kind289(combat_context* ctx);
void game_setup_boss_marks(combat_context* ctx);
void game_setup_map_types(combat_context* ctx);
void game_setup_kind142_marks(combat_context* ctx);
// All eight in order.
void game_setup_steps(combat_context* ctx);
// After the worker threads started: the records of the buffs that the Area Buffs
// panels loaded from the settings list, each list up to its first 0.
void game_setup_buff_lists(combat_context* ctx, panel_registry* registry);

uint16_t game_map_id(const main_state* s);
// The type of the current map's definition; 0 for map 0 or a missing definition.
uint16_t game_map_type(const main_state* s);
uint32_t game_map_no_simulation(const main_state* s);
uint32_t game_map_is_wvw(const main_state* s);
