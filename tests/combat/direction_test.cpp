/*
 * Table-driven checks of the pure event functions: which side of an event an agent is on, how much
 * damage it counts for, and whether it passes a time window and exclusion mask. Each case builds a
 * zeroed queued_event, fills in just the fields that matter and calls one function on it, so no
 * world or combat context is needed. The direction tests fill the output marks with a marker value
 * beforehand, because leaving them untouched is part of the expected behaviour.
 */
#include <gtest/gtest.h>

#include "combat/codes.h"
#include "combat/direction.h"
#include "combat/intake.h"

namespace {

// The ids alone carry no relation: pet belongs to me only in cases that name me as the master.
constexpr uint64_t me = 2000, foe = 3000, pet = 2001;

struct event_spec {
    uint64_t src, dst;
    uint8_t iff;
    uint8_t category;
    uint64_t src_master = 0;   // non-zero: the source has this master
    uint64_t dst_master = 0;
};

// A master id of 0 means no master, since the has-master marks are derived from it. Fields not set
// here stay zero.
queued_event make(const event_spec& s)
{
    queued_event q = {};
    q.ev.src_id = s.src;
    q.ev.dst_id = s.dst;
    q.ev.iff = s.iff;
    q.category = s.category;
    q.src_has_master = s.src_master != 0;
    q.src_master_id = s.src_master;
    q.dst_has_master = s.dst_master != 0;
    q.dst_master_id = s.dst_master;
    return q;
}

// Slots 2 and 3 go with the outgoing side, 0 and 1 with the incoming one. Rows without a second
// direction leave the last three fields out, and they are not compared.
struct direction_case {
    const char* name;
    event_spec event;
    uint64_t agent;
    uint8_t slot, target_slot, primary, has_secondary;
    uint8_t slot2, target_slot2, secondary;   // checked when has_secondary
};

// The iff value decides, not the name foe: for strikes, 0 and 3 give the friendly directions,
// while 1, 2 and 7 give the plain ones. Buff applications use the plain ones even at iff 0. A
// friendly strike on oneself yields outgoing in slots 2 and 3 plus incoming in 0 and 1, whereas a
// hostile one counts as outgoing only.
const direction_case k_directions[] = {
    {"hostile strike out", {me, foe, 1, CAT_DIRECT_DAMAGE}, me, 2, 3, DIR_OUTGOING, 0},
    {"hostile strike in", {foe, me, 1, CAT_DIRECT_DAMAGE}, me, 0, 1, DIR_INCOMING, 0},
    {"unknown side in", {foe, me, 2, CAT_BUFF_DAMAGE}, me, 0, 1, DIR_INCOMING, 0},
    {"hostile strike on self", {me, me, 1, CAT_DIRECT_DAMAGE}, me, 2, 3, DIR_OUTGOING, 0},
    {"friendly strike out", {me, foe, 0, CAT_DIRECT_DAMAGE}, me, 2, 3, DIR_OUTGOING_FRIEND, 0},
    {"friendly strike in", {foe, me, 3, CAT_DIRECT_DAMAGE}, me, 0, 1, DIR_INCOMING_FRIEND, 0},
    {"friendly strike on self", {me, me, 0, CAT_DIRECT_DAMAGE}, me, 2, 3, DIR_OUTGOING_FRIEND, 1, 0, 1,
     DIR_INCOMING_FRIEND},
    {"boon on self", {me, me, 0, CAT_BUFF_APPLY}, me, 2, 3, DIR_OUTGOING, 1, 0, 1, DIR_INCOMING},
    {"boon given", {me, foe, 0, CAT_BUFF_APPLY}, me, 2, 3, DIR_OUTGOING, 0},
    {"boon taken", {foe, me, 0, CAT_BUFF_APPLY}, me, 0, 1, DIR_INCOMING, 0},
    // The pet's hit is its master's.
    {"minion hit for the master", {pet, foe, 1, CAT_DIRECT_DAMAGE, me}, me, 2, 3, DIR_OUTGOING, 0},
    {"hit on a minion for the master", {foe, pet, 1, CAT_DIRECT_DAMAGE, 0, me}, me, 0, 1, DIR_INCOMING, 0},
    // A removal is made by its destination; no master stands in.
    {"strip made", {foe, me, 1, CAT_BUFF_REMOVE}, me, 2, 3, DIR_OUTGOING, 0},
    {"buff lost", {me, foe, 1, CAT_BUFF_REMOVE}, me, 0, 1, DIR_INCOMING, 0},
    {"removal of a minion's buff", {pet, foe, 0, CAT_BUFF_REMOVE, me}, me, 0xEE, 0xEE, 0xEE, 0xEE},
    {"cleanse of self", {me, me, 0, CAT_BUFF_REMOVE}, me, 2, 3, DIR_OUTGOING, 1, 0, 1, DIR_INCOMING},
    {"other iff out", {me, foe, 7, CAT_DIRECT_DAMAGE}, me, 2, 3, DIR_OUTGOING, 0},
    {"other iff on self", {me, me, 7, CAT_DIRECT_DAMAGE}, me, 2, 3, DIR_OUTGOING, 0},
    // Neither side: the marks stay as they were.
    {"not involved", {foe, pet, 1, CAT_DIRECT_DAMAGE}, me, 0xEE, 0xEE, 0xEE, 0xEE},
    {"not involved, friendly", {foe, pet, 0, CAT_DIRECT_DAMAGE}, me, 0xEE, 0xEE, 0xEE, 0xEE},
};

TEST(EventDirection, ClassifiesEachSideAndSelfEventsTwice)
{
    for (const direction_case& c : k_directions) {
        SCOPED_TRACE(c.name);
        queued_event q = make(c.event);
        // 0xEE is no valid mark, so it tells a field that was never written from one written as 0.
        // An involved agent without a second direction must get an explicit 0 in
        // dir_has_secondary.
        q.span_slot = q.span_target_slot = q.dir_primary = q.dir_has_secondary = 0xEE;
        q.span_slot2 = q.span_target_slot2 = q.dir_secondary = 0xEE;
        event_classify_direction(&q, c.agent);
        EXPECT_EQ(q.span_slot, c.slot);
        EXPECT_EQ(q.span_target_slot, c.target_slot);
        EXPECT_EQ(q.dir_primary, c.primary);
        EXPECT_EQ(q.dir_has_secondary, c.has_secondary);
        // Compared with 1 on purpose: rows where the agent is not involved expect 0xEE here, which
        // is non-zero but must take the other branch.
        if (c.has_secondary == 1) {
            EXPECT_EQ(q.span_slot2, c.slot2);
            EXPECT_EQ(q.span_target_slot2, c.target_slot2);
            EXPECT_EQ(q.dir_secondary, c.secondary);
        } else {
            EXPECT_EQ(q.span_slot2, 0xEE) << "second slots are written only for self events";
            EXPECT_EQ(q.dir_secondary, 0xEE);
        }
    }
}

// One queued event may be classified again for another agent. The first pass sets the secondary
// mark, so the second must write 0 over it, or a reader would take the old second direction as
// still valid.
TEST(EventDirection, ReclassifyingForTheOtherSideClearsTheSecondary)
{
    queued_event q = make({me, me, 0, CAT_DIRECT_DAMAGE});
    event_classify_direction(&q, me);
    ASSERT_EQ(q.dir_has_secondary, 1);
    q.ev.dst_id = foe;
    event_classify_direction(&q, foe);
    EXPECT_EQ(q.dir_primary, DIR_INCOMING_FRIEND);
    EXPECT_EQ(q.dir_has_secondary, 0);
}

struct amount_case {
    const char* name;
    uint8_t category;
    int32_t value, buff_damage;
    uint32_t overstack;
    uint8_t shields;
    uint32_t amount;
};

// The overstack comes off the damage and the result stops at 0: 1000 - 250 gives 750, while 100 -
// 4000 gives 0. With an overstack of 0xFFFFFFFF, 32-bit arithmetic would wrap 10 around to 11, so
// that row guards the floor, and it does so with shields at 0. Heals, defiance and crowd control
// count as 0 whatever their value.
const amount_case k_amounts[] = {
    {"strike minus barrier", CAT_DIRECT_DAMAGE, 1000, 0, 250, 1, 750},
    {"strike fully absorbed", CAT_DIRECT_DAMAGE, 400, 0, 400, 1, 0},
    {"overstack above the value", CAT_DIRECT_DAMAGE, 100, 0, 4000, 1, 0},
    {"negative value", CAT_DIRECT_DAMAGE, -5, 0, 0, 0, 0},
    {"largest value", CAT_DIRECT_DAMAGE, 2147483647, 0, 0, 0, 2147483647u},
    {"overstack near the top", CAT_DIRECT_DAMAGE, 10, 0, 0xFFFFFFFFu, 0, 0},
    {"buff damage", CAT_BUFF_DAMAGE, 0, 321, 0, 0, 321},
    {"shielded buff damage", CAT_BUFF_DAMAGE, 0, 321, 321, 1, 0},
    {"negative buff damage", CAT_BUFF_DAMAGE, 0, -1, 0, 0, 0},
    {"strike heal", CAT_DIRECT_HEAL, 500, 0, 0, 0, 0},
    {"buff heal", CAT_BUFF_HEAL, 0, 500, 0, 0, 0},
    {"defiance", CAT_DEFIANCE, 900, 0, 0, 0, 0},
    {"crowd control", CAT_CROWD_CONTROL, 2000, 0, 0, 0, 0},
};

TEST(EventAmount, CountsDamageOnlyAndNeverWraps)
{
    for (const amount_case& c : k_amounts) {
        SCOPED_TRACE(c.name);
        queued_event q = {};
        q.category = c.category;
        q.ev.value = c.value;
        q.ev.buff_damage = c.buff_damage;
        q.ev.overstack = c.overstack;
        q.ev.shields = c.shields;
        EXPECT_EQ(event_amount(&q), c.amount);
    }
}

TEST(EventWindow, MaskExcludesAndBothEndsAreInside)
{
    const uint64_t window[2] = {1000, 2000};
    // An event is excluded as soon as its kinds share one bit with the mask: 16 against 8 | 16 is
    // out, while 1 | 8 against 4 shares none and stays in. Those rows use time 1500, well inside
    // the window, so that only the mask decides.
    struct {
        uint64_t time;
        uint8_t kinds, mask;
        int32_t in;
    } cases[] = {
        {999, 0, 0, 0}, {1000, 0, 0, 1}, {2000, 0, 0, 1}, {2001, 0, 0, 0},
        {1500, 4, 4, 0},      // vs gadgets excluded, the destination is one
        {1500, 1 | 8, 4, 1},  // player on player passes that mask
        {1500, 16, 8 | 16, 0},
    };
    for (const auto& c : cases) {
        queued_event q = {};
        q.ev.time = c.time;
        q.kind_mask = c.kinds;
        // The cast makes a failure print the kinds as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(event_in_window(&q, window, c.mask), c.in) << c.time << " " << (int)c.kinds;
    }
}

// Option i sets bit i when it is non-zero, whatever its value. The 7 at index 2 must give 4;
// shifting the raw value would give 28.
TEST(EventWindow, ExclusionMaskTakesOneBitPerOption)
{
    const uint8_t none[6] = {}, gadgets[6] = {0, 0, 7, 0, 0, 0}, all[6] = {1, 1, 1, 1, 1, 1},
                  from_npcs[6] = {0, 0, 0, 0, 255, 0};
    EXPECT_EQ(detail_exclusion_mask(none), 0);
    EXPECT_EQ(detail_exclusion_mask(gadgets), 4);
    EXPECT_EQ(detail_exclusion_mask(from_npcs), 16);
    EXPECT_EQ(detail_exclusion_mask(all), 63);
}

}  // namespace
