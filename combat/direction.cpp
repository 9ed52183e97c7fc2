/*
 * Works out whether a given agent dealt or received an event, and reduces events to a damage
 * amount, a time-window test and an option mask. A master's id replaces the raw id where there is
 * one, so what a minion does counts for its owner. No state is kept between calls and no lock is
 * taken. The direction marks live in the event itself, so they must be read before the same event
 * is classified for another agent.
 */
#include "combat/direction.h"

#include "combat/codes.h"
#include "combat/intake.h"

static void set_slots(queued_event* ev, uint8_t slot, uint8_t target_slot)
{
    ev->span_slot = slot;
    ev->span_target_slot = target_slot;
}

void event_classify_direction(queued_event* ev, uint64_t unique_id)
{
    uint64_t s = ev->src_has_master ? ev->src_master_id : ev->ev.src_id;
    uint64_t d = ev->dst_has_master ? ev->dst_master_id : ev->ev.dst_id;
    // A removal is made by the side that holds the destination field.
    if (ev->category == CAT_BUFF_REMOVE) {
        s = ev->ev.dst_id;
        d = ev->ev.src_id;
    }
    uint8_t iff = ev->ev.iff;
    if (iff == 0 || iff == 3) {
        bool self = s == d;
        bool buffcat = ev->category == CAT_BUFF_REMOVE || ev->category == CAT_BUFF_APPLY;
        // A friendly event on oneself also counts in the other role.
        if (unique_id == s) {
            set_slots(ev, 2, 3);
            if (self) {
                ev->span_slot2 = 0;
                ev->span_target_slot2 = 1;
                ev->dir_secondary = buffcat ? DIR_INCOMING : DIR_INCOMING_FRIEND;
            }
            // Agent 2000 buffing itself has s == d == 2000: the primary direction is outgoing with
            // slots 2 and 3, the secondary incoming with slots 0 and 1.
            ev->dir_has_secondary = self;
            ev->dir_primary = buffcat ? DIR_OUTGOING : DIR_OUTGOING_FRIEND;
        } else if (unique_id == d) {
            // Not self here: a self event always matches s first.
            set_slots(ev, 0, 1);
            ev->dir_has_secondary = 0;
            ev->dir_primary = buffcat ? DIR_INCOMING : DIR_INCOMING_FRIEND;
        }
        return;
    }
    // Foes, unknown sides and any other value: one direction, no secondary.
    if (unique_id == s) {
        set_slots(ev, 2, 3);
        ev->dir_primary = DIR_OUTGOING;
        ev->dir_has_secondary = 0;
    } else if (unique_id == d) {
        set_slots(ev, 0, 1);
        ev->dir_primary = DIR_INCOMING;
        ev->dir_has_secondary = 0;
    }
}

uint32_t event_amount(const queued_event* ev)
{
    // Signed 64-bit arithmetic keeps the sign: value 100 with overstack 250 gives -150, which the
    // last line turns into 0.
    int64_t amount = 0;
    if (ev->category == CAT_DIRECT_DAMAGE)
        amount = (int64_t)ev->ev.value - (int64_t)ev->ev.overstack;
    else if (ev->category == CAT_BUFF_DAMAGE && !ev->ev.shields)
        amount = ev->ev.buff_damage;
    return amount > 0 ? (uint32_t)amount : 0;
}

int32_t event_in_window(const queued_event* ev, const uint64_t window[2], uint8_t mask)
{
    if (ev->kind_mask & mask) return 0;
    if (ev->ev.time < window[0]) return 0;
    return ev->ev.time <= window[1] ? 1 : 0;
}

uint8_t detail_exclusion_mask(const uint8_t bytes[6])
{
    // Bytes {1,0,0,1,0,0} give 0x09; passed to event_in_window, that mask rejects events with kind
    // bit 0 or 3.
    uint8_t mask = 0;
    for (int k = 0; k < 6; k++)
        if (bytes[k]) mask |= (uint8_t)(1u << k);
    return mask;
}
