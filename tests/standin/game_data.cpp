// The game's data functions as game_code.S reaches them: each answers from the
// test world as the client's own function would.
#include <windows.h>
#include <string.h>
#include "tests/world/world.h"

namespace {

// What the skill-data function gives for every skill: a cast of 750 ms with
// an after-cast of 250 ms.
world_skill_data* skill_data() {
    static world_skill_data* data;
    if (!data) {
        static world_timing_entry timings[2];
        timings[0].kind = 0;
        timings[0].ms = 750;
        timings[1].kind = 1;
        timings[1].ms = 250;
        static world_skill_data d;
        d.timing_count = 2;
        d.timings = world_addr(timings);
        data = &d;
    }
    return data;
}

}  // namespace

extern "C" {

uint64_t standin_thread_init(uint64_t game_context) { return world_thread_init(game_context); }

float standin_item_value(uint64_t def, uint32_t value60, uint32_t value4c) {
    return world_itemdef_value(def, value60, value4c);
}

// Called by the skill-data function through r9, before its capture site.
uint64_t standin_skill_data_fill(uint8_t* work, const uint64_t* def, uint32_t mode) {
    world_skill_data_fn(work, def, mode);
    return world_addr(skill_data());
}

uint64_t standin_text_get(uint32_t id, uint64_t arg) { return world_text_get(id, arg); }
uint64_t standin_text_get_arg(uint32_t id, uint64_t arg) { return world_text_get_with_arg(id, arg); }

// The answer comes later, on the game thread (see ga_game_frame).
uint64_t standin_text_decode(uint64_t handle, world_text_callback cb, void* user) {
    return world_text_decode(handle, cb, user);
}

uint64_t standin_game_build() { return world_game_build(); }
uint64_t standin_ping(uint64_t* ping, uint64_t* reference) { return world_ping(ping, reference); }
uint64_t standin_framerate(uint32_t a, uint32_t b) { return world_framerate(a, b); }

}
