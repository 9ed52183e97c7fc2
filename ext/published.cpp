/*
 * Packs the main state's switches and modifier keys into two 64-bit words and stores them in the
 * shared ext_published table.
 */
#include "ext/published.h"

#include "host/main_state.h"

published_pointer_table ext_published;

uint64_t published_ui_flags(const main_state* s)
{
    return (uint64_t)(s->hidden != 0) | (uint64_t)(s->always_draw_windows != 0) << 1 |
           (uint64_t)(s->movelock_altui != 0) << 2 | (uint64_t)(s->clicklock_altui != 0) << 3 |
           (uint64_t)(s->window_fastclose != 0) << 4;
}

uint64_t published_modifier_keys(const main_state* s)
{
    // The 16-bit casts keep the fields apart: modifiers 0x11 and 0x12 give 0x0000FFFF00120011.
    return (uint64_t)(uint16_t)s->global_mod1 | (uint64_t)(uint16_t)s->global_mod2 << 16 |
           (uint64_t)0xFFFF << 32;
}

void published_refresh_ui(const main_state* s)
{
    ext_published.ui_flags = published_ui_flags(s);
    ext_published.ui_modifier_keys = published_modifier_keys(s);
}
