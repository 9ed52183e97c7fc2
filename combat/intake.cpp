/*
 * Turns hits, buff changes, activations and agent states into queued_event blocks and hands them
 * to one event thread. A poster replaces a NULL context or agent, takes a block from event_begin,
 * fills it and gives it up to event_queue, which links it into a lock-free list. The post that
 * finds the list idle queues an APC; event_drain then restores posting order and passes the blocks
 * to g_event_processors by road. Along the way the posters also keep per-agent state such as the
 * open activation, buff flags, pending ticks and the last removed buff, which later posts read.
 */
#include "combat/intake.h"

#include <math.h>
#include <string.h>

#include <atomic>

#include "base/heap.h"
#include "base/log.h"
#include "base/pool.h"
#include "base/sys.h"
#include "combat/agent.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/fight.h"
#include "combat/process.h"
#include "combat/sim.h"
#include "combat/skills.h"
#include "ext/deliver.h"
#include "game/gcall.h"
#include "game/gmem.h"
#include "host/clock.h"
#include "host/main_state.h"


// run_one calls through this table, so the processing of either road can be replaced without
// touching the queue.
event_processors g_event_processors = {event_process, process_local_event};
// Changed with interlocked operations because posting threads and the event thread both count
// here. A block whose drain could not be queued is counted in both posted and dropped; one refused
// for lack of a thread is counted in dropped alone.
event_intake_counters g_event_intake;
// The buff visitors and skill queries used below are tested for NULL before the call, so an unset
// link skips its step or answers 0.
intake_links g_intake_links = {.deliver_area = ext_deliver_area_event,
                                .deliver_local = ext_deliver_local_event};
// Nonzero makes event_queue post one APC per block and leave the shared list alone.
uint32_t event_queue_per_event = 0;
// Empty looks at the list, about 1 ms apart, before a drain tries to go idle. With 3, the fourth
// empty look in a row ends it; with 0 the first does.
uint32_t event_drain_linger_steps = 3;

namespace {

// The largest int32_t: durations are kept as uint32_t but travel in signed event fields, where a
// larger one would turn negative.
constexpr uint32_t duration_max = 0x7FFFFFFF;
// The bound is inclusive: a buff removed at 1000 ms still affects a hit at 1040 ms, but not one at
// 1041 ms.
constexpr uint32_t removal_handler_window_ms = 40;
// Taken off the end of the crowd control window: a 2000 ms control gives a window of 1960 ms.
constexpr uint32_t cc_window_trim_ms = 40;
// In seconds, like activation_progress and the skill timings it is compared with.
constexpr float activation_end_slack_s = 0.04f;
// Times 1000 this is 32767, the largest int16_t.
constexpr float located_component_max = 32.767f;

// ---- hand-off ----
//
// A list of blocks pushed newest first (a compare-and-swap per post); the
// drain takes the whole list at once and reverses it. The head also says
// whether a drain is due: NULL means idle (the next post queues the drain),
// anything else means a drain is queued or running. While a drain runs with
// nothing left, the head holds `busy`, so posts meanwhile queue no APC.
// Links live in src_master_id (classification sets it only later); bit 3 of
// the link marks the local road (blocks are 16-byte aligned).
queued_event* const busy = (queued_event*)(uintptr_t)1;
constexpr uint64_t link_local = 8;
// Tested between batches only, so one long list is run to its end even when it exceeds the budget.
constexpr uint32_t drain_budget = 4096;

// The alignment gives the head a cache line of its own, so threads competing for it do not slow
// down access to neighbouring data.
struct alignas(64) handoff_state {
    std::atomic<queued_event*> head{nullptr};
};
handoff_state s_handoff;
// Set by the first report and not reset here: the warning is printed once, while the dropped
// counter goes on counting.
volatile LONG s_drop_reported = 0;

// Both values are tested because Windows calls report a missing handle in either way.
bool thread_usable(HANDLE h) { return h != NULL && h != INVALID_HANDLE_VALUE; }

// Takes the road bit off the link. The result can be `busy` as well as NULL, so test it with
// is_end before following it.
queued_event* link_next(const queued_event* q)
{
    return (queued_event*)(uintptr_t)(q->src_master_id & ~link_local);
}

// A list has two possible ends: the oldest block links to NULL when it was posted to an idle list
// and to `busy` when it was posted during a drain.
bool is_end(const queued_event* q) { return q == nullptr || q == busy; }

void report_drop(uint32_t count)
{
    InterlockedExchangeAdd64(&g_event_intake.dropped, count);
    if (!InterlockedExchange(&s_drop_reported, 1))
        log_printf("warning: combat events dropped, no event thread");
}

// The chain whose drain could not be queued: nobody else will free it.
void reclaim()
{
    // The release also sets the head back to NULL, so the next post tries to queue a drain again.
    // Blocks that other threads linked in meanwhile are dropped and counted here too, although
    // their event_queue calls returned true.
    uint32_t n = event_intake_release();
    if (n) report_drop(n);
}

// A block dropped unprocessed; a record release in it still has to happen.
void discard(queued_event* q)
{
    // In a release block src_id holds the address of the record to free.
    if (q->release_record) agent_free_later((agent_record*)(uintptr_t)q->ev.src_id);
    event_free(q);
}

// Runs on the event thread. After the processor call the block belongs to the processor, so it is
// neither read nor freed here.
void run_one(queued_event* q, uint32_t road)
{
    // Tested before the road because a release block carries no event a processor could read.
    if (q->release_record) {
        discard(q);
        return;
    }
    if (road == EVENT_ROAD_LOCAL)
        g_event_processors.local(&g_combat, q);
    else
        g_event_processors.area(&g_combat, q);
}

// ---- small helpers ----

combat_context* ctx_of(combat_context* ctx) { return ctx ? ctx : &g_combat; }

// With the sentinel in place of NULL, posters can read agent fields without a test. The sentinel
// is shared by all unknown agents, so per-agent state must not be written to it.
agent_record* side(combat_context* ctx, agent_record* r) { return r ? r : ctx->sentinel; }

// A queued event names an agent by the address of its record, so the record has to stay allocated
// until the events posted before its release have run.
uint64_t record_id(const agent_record* r) { return (uint64_t)(uintptr_t)r; }

bool downed(const agent_record* r) { return agent_life_state_any(r) == 2; }

// 0 becomes 1, so an applied buff never reports an empty duration; 0xFFFFFFFF becomes 0x7FFFFFFF.
uint32_t clamp_duration(uint32_t d)
{
    if (d == 0) return 1;
    return d > duration_max ? duration_max : d;
}

// Copies the bits without converting the number; 1.0 gives 0x3F800000. A pointer cast would break
// the aliasing rules.
uint32_t f32_bits(float f)
{
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

// The first value lands in the low half: 1.0 and 2.0 give 0x400000003F800000.
uint64_t two_f32(float lo, float hi) { return (uint64_t)f32_bits(lo) | ((uint64_t)f32_bits(hi) << 32); }

// value x 10000 of a fraction; an unread (negative) or broken fraction gives 0.
uint64_t fraction_value(float f) { return float_to_u32(f * 10000.0f); }

// Fixed point in thousandths: 1.25 gives 1250, 50.0 is cut to 32.767 and gives 32767. Without the
// limit the int16_t cast would wrap, and NaN has no usable integer, so it gives 0.
int16_t located_component(float v)
{
    if (v != v) return 0;
    if (v > located_component_max) v = located_component_max;
    if (v < -located_component_max) v = -located_component_max;
    return (int16_t)lroundf(v * 1000.0f);
}

// The result can be ignored because event_queue disposes of the block on failure. Either way the
// caller must not touch q afterwards.
void post(queued_event* q) { event_queue(q, EVENT_ROAD_AREA); }

skill_record* skill_loaded(combat_context* ctx, uint32_t skill_id)
{
    return skill_record_get(ctx, skill_id, nullptr);
}

// Without the link no skill ticks: no pending tick is stored and no buff is simulated for one.
uint32_t link_ticks(const skill_record* r)
{
    return g_intake_links.skill_ticks ? g_intake_links.skill_ticks(r) : 0;
}

uint32_t link_gadget_result1(const skill_record* r)
{
    return g_intake_links.skill_gadget_result1 ? g_intake_links.skill_gadget_result1(r) : 0;
}

// The game content of a skill id when the table has an entry for it.
uint8_t content_is_buff(combat_context* ctx, uint32_t skill_id)
{
    // The lookup can answer with a record of another id, so the id is compared before its content
    // is used.
    skill_record* r = skill_loaded(ctx, skill_id);
    if (r->id != skill_id || !r->content) return 0;
    return gmem_skilldef_is_buff(r->content) != 0;
}

// Deferred for the extensions unless a cleanse-kind buff, or one with a
// linked effect of a special category.
bool defers(combat_context* ctx, const skill_record* r)
{
    return r->category != ctx->categories[2] && !(r->has_linked_effect && r->special_category);
}

// The live record of an instance id, or the sentinel.
agent_record* live_by_instance(combat_context* ctx, uint16_t instance_id)
{
    // Instance id 0 means no agent, so the game is not asked.
    if (!instance_id) return ctx->sentinel;
    return agent_find_live(ctx, gcall_agent_by_id(instance_id));
}

uint64_t game_buff_of(agent_record* agent, uint32_t instance)
{
    return gmem_buffbar_find_key(agent_buffbar(agent), instance);
}

void sim_start(agent_record* agent)
{
    // A running simulation keeps its schedule; restarting it for each new buff would push the next
    // tick back again and again.
    if (agent->sim_active) return;
    agent->next_sim_tick = clock_game_tick(&g_main) + sim_ticks_per_step;
    agent->sim_ticks = 0;
    agent->sim_active = 1;
}

void remember_skill_timing(skill_record* r)
{
    gcall_skill_timing t = {};
    // On a failed read the record stays as it was, with timing_state still 0, so the next
    // activation tries again.
    if (!gcall_skill_timing_read(r->content, &t)) return;
    r->detail_flag = t.detail_flag;
    r->range = t.range;
    r->second_value = t.second_value;
    r->timing_data = t.timing_data;
    r->timing_data2 = t.timing_data2;
    r->timing_first = t.timing_first;
    r->timing_second = t.timing_second;
    r->timing_earliest = t.timing_earliest;
    // Never stored as 0, because event_post_activation_start takes 0 as "timing not read yet".
    r->timing_state = t.timing_state ? t.timing_state : 1;
}

// The result is 32 bits wide and wraps after about 49 days.
uint32_t ms_since(uint64_t start) { return (uint32_t)(clock_now_ms() - start); }

// Posts the end of the agent's open activation; the callers make sure that one is open and that
// the agent is not the sentinel. The value is the elapsed clock time, and buff_damage the progress
// in milliseconds, so 1.25 s gives 1250.
void activation_close(combat_context* ctx, agent_record* agent, uint8_t activation, uint8_t result)
{
    skill_record* r = agent->activation_skill;
    queued_event* q = event_begin(ctx, agent, nullptr, SC_NONE, ROUTE_DST_RAW);
    q->ev.activation = activation;
    q->ev.result = result;
    q->ev.value = (int32_t)ms_since(agent->activation_start_ms);
    q->ev.buff_damage = float_to_i32(agent->activation_progress * 1000.0f);
    q->ev.skill = r ? r->id : 0;
    // Cleared so that a second end for the same activation finds nothing to close.
    agent->activation_open = 0;
    post(q);
}

// ---- the five posters the agent records call ----

[[maybe_unused]] void enter_exit(combat_context* ctx, agent_record* agent, uint8_t code)
{
    ctx = ctx_of(ctx);
    // Resolved here although event_begin does it too, because the agent's own fields are read
    // below.
    agent = side(ctx, agent);
    // The self agent's combat entry and exit also go down the local road.
    uint32_t route = ROUTE_NO_ENRICH | ROUTE_DST_RAW | (agent_is_self(agent) ? ROUTE_ALSO_LOCAL : 0);
    queued_event* q = event_begin(ctx, agent, nullptr, code, route);
    // Only an entry carries subgroup, code and elite; an exit leaves these fields as the new block
    // has them.
    if (code == SC_ENTER_COMBAT) {
        q->ev.dst_id = agent->subgroup;
        q->ev.value = (int32_t)agent_code(agent);
        q->ev.buff_damage = agent->elite;
    }
    post(q);
}

[[maybe_unused]] void agent_added(combat_context* ctx, agent_record* agent)
{
    ctx = ctx_of(ctx);
    agent = side(ctx, agent);
    queued_event* q = event_begin(ctx, agent, nullptr, SC_AGENT_ADDED,
                                  ROUTE_NO_ENRICH | ROUTE_NO_EXT | ROUTE_NO_STATS |
                                      ROUTE_NOT_IN_FIGHT | ROUTE_DST_RAW | ROUTE_KEEP_IN_LOG);
    // A player's event leaves the value unset; other kinds carry their maximum health, limited to
    // int32_t.
    if (agent->kind != agent_kind_player) q->ev.value = float_to_i32(agent_max_health(agent, false));
    post(q);
}

[[maybe_unused]] void agent_removed(combat_context* ctx, agent_record* agent)
{
    ctx = ctx_of(ctx);
    post(event_begin(ctx, side(ctx, agent), nullptr, SC_AGENT_REMOVED,
                     ROUTE_NO_ENRICH | ROUTE_NO_EXT | ROUTE_NO_STATS | ROUTE_NOT_IN_FIGHT |
                         ROUTE_DST_RAW | ROUTE_KEEP_IN_LOG));
}

// Builds the hit first and posts it last: the handlers in between may still change the block, and
// events they post themselves are queued ahead of the hit. event_post_buff_apply also comes here
// for the hit of a control buff.
void direct_hit(combat_context* ctx, agent_record* source, agent_record* destination,
                uint32_t skill, int32_t damage, uint32_t barrier_part, uint8_t result)
{
    // Without a skill id nothing happens at all, not even a fight start or an update of the last
    // target.
    if (!skill) return;
    ctx = ctx_of(ctx);
    source = side(ctx, source);
    destination = side(ctx, destination);
    queued_event* q = event_begin(ctx, source, destination, SC_NONE, 0);
    // Summed in 64 bits, then limited, since two large parts would overflow int32_t. Damage 700
    // with a barrier part of 300 gives value 1000, overstack 300 and shields 1.
    int64_t value = (int64_t)damage + (int64_t)barrier_part;
    q->ev.value = value > INT32_MAX ? INT32_MAX : value < INT32_MIN ? INT32_MIN : (int32_t)value;
    q->ev.overstack = barrier_part;
    q->ev.shields = barrier_part != 0;
    q->ev.skill = skill;
    q->ev.result = result;
    q->skill_is_buff = content_is_buff(ctx, skill);
    q->ev.off_cycle = downed(destination);

    // Called before this hit is posted, so anything the start queues is processed ahead of it.
    if (ctx->start_on_next_hit && (source->squad_member || destination->squad_member))
        combat_start(ctx);
    bool from_agent = !combat_is_sentinel(ctx, source);
    if (from_agent) {
        source->last_target_instance = destination->instance_id;
        source->last_hit_result1 = result == RESULT_ABSORBED;
    }

    // Relies on the numeric order of the result codes: those up to RESULT_GLANCE run the hit
    // handlers, later ones skip them.
    if (from_agent && result <= RESULT_GLANCE) {
        skill_record* r = skill_loaded(ctx, skill);
        if (r->hit_fn) r->hit_fn(source, destination, q);
        // The same two flags make event_post_buff_damage_at report its damage as absorbed.
        bool shielded = destination->buff_flags[3] || destination->buff_flags[4];
        if (!shielded && g_intake_links.buffvisit_outgoing_hit) {
            // The context names the other party: the source's buffs are visited with the
            // destination in it, and further down the destination's buffs with the source.
            buff_hit_context hit = {destination, nullptr};
            agent_buff_iterate(source, g_intake_links.buffvisit_outgoing_hit, &hit);
        }
        // Left by event_post_buff_remove. A buff removed just before a hit may still owe damage
        // for it, which its removal_fn works out.
        uint32_t removed = source->removed_buff_id;
        if (removed && clock_now_ms() - source->removed_buff_ms <= removal_handler_window_ms) {
            skill_record* handler = skill_record_at(ctx, removed);
            if (handler->removal_fn) {
                agent_record* applier = live_by_instance(ctx, source->removed_buff_source);
                float v = handler->removal_fn(applier, source, destination, removed);
                // 0 and -1 both mean that the handler has no damage to post.
                if (v != 0.0f && v != -1.0f)
                    event_post_buff_damage(ctx, applier, destination, removed, TICK_REMOVAL,
                                           float_to_i32(v));
                // Cleared once the handler has run, even without damage, so one removal serves at
                // most one hit.
                source->removed_buff_id = 0;
                source->removed_buff_ms = 0;
            }
        }
        bool character = source->kind == agent_kind_player || source->kind == agent_kind_character;
        bool source_shielded = source->buff_flags[3] || source->buff_flags[4];
        if (!combat_is_sentinel(ctx, destination) && character && !source_shielded &&
            g_intake_links.buffvisit_incoming_hit) {
            buff_hit_context hit = {source, nullptr};
            agent_buff_iterate(destination, g_intake_links.buffvisit_incoming_hit, &hit);
        }
        // The first agent kind seen using the skill is kept; later users do not change it.
        if (!r->user_kind) r->user_kind = source->kind;
    }
    if (result == RESULT_DEFIANCE && !combat_is_sentinel(ctx, destination)) {
        // A defiance hit an agent deals to itself is credited to the agent remembered in
        // last_self_hit_source. If that one is no longer live, the source stays as it was. In
        // every other defiance case the memory is cleared.
        if (source == destination && destination->last_self_hit_source) {
            agent_record* hitter = live_by_instance(ctx, destination->last_self_hit_source);
            if (hitter != ctx->sentinel) q->ev.src_id = record_id(hitter);
        } else
            destination->last_self_hit_source = 0;
    }
    if (result == RESULT_CROWD_CONTROL && !combat_is_sentinel(ctx, destination)) {
        uint64_t now = clock_now_ms();
        // For a crowd control hit the damage is a length in milliseconds. A value below the trim
        // puts the end before the start.
        destination->cc_window_start_ms = now;
        destination->cc_window_end_ms = now + (int64_t)damage - cc_window_trim_ms;
    }
    post(q);
}

}  // namespace

// ---- flags, conversions, timings ----

void event_route_set(queued_event* q, uint32_t mask)
{
    // Treats the flag bytes from no_enrich on as an array in which byte i belongs to mask bit i:
    // mask 5 sets bytes 0 and 2. The order of these fields must therefore match the ROUTE_ bits.
    // Flags are only set, so repeated calls add up.
    uint8_t* flags = &q->no_enrich;
    for (uint32_t i = 0; i < route_flag_count; i++)
        if (mask & (1u << i)) flags[i] = 1;
}

uint32_t event_route_get(const queued_event* q)
{
    const uint8_t* flags = &q->no_enrich;
    uint32_t mask = 0;
    for (uint32_t i = 0; i < route_flag_count; i++)
        if (flags[i]) mask |= 1u << i;
    return mask;
}

// Converting a float outside the integer's range is undefined in C++, hence the limits: 3e9 gives
// INT32_MAX, NaN gives 0 and -1.9 gives -1.
int32_t float_to_i32(float v)
{
    if (v != v) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return (int32_t)v;
}

// Negative input gives 0, which fraction_value relies on for unread fractions.
uint32_t float_to_u32(float v)
{
    if (v != v || v <= 0.0f) return 0;
    if (v >= 4294967295.0) return UINT32_MAX;
    return (uint32_t)v;
}

float skill_expected_time(const skill_record* r) { return r ? r->timing_first : 0.0f; }
float skill_return_time(const skill_record* r) { return r ? r->timing_earliest : 0.0f; }

// The shorter of the two timings, where a second one of 0 means there is none: 1.0 and 0.75 give
// 0.75, while 1.0 and 1.5, or 1.0 and 0, give 1.0.
float skill_activation_cast_time(const skill_record* r)
{
    if (!r) return 0.0f;
    float cast = r->timing_first, alternative = r->timing_second;
    return alternative != 0.0f && alternative < cast ? alternative : cast;
}

// Only raises flags. Lowering them takes a recount over the agent's buffs, which
// event_post_buff_remove copies over the whole array.
void buff_flags_raise(combat_context* ctx, uint8_t flags[11], const skill_record* r)
{
    ctx = ctx_of(ctx);
    // The indexes of the two arrays differ: parse flag 4 raises flag 1 and parse flag 3 raises
    // flag 2.
    if (r->parse_flags[0]) flags[0] = 1;
    if (r->parse_flags[4]) flags[1] = 1;
    if (r->parse_flags[3]) flags[2] = 1;
    if (r->special_a) flags[3] = 1;
    // Type and category mean something only for a record read as a buff.
    if (!r->is_buff) return;
    // Maps flags 4 to 8 to entries of special_buff_types: flag 6, for example, stands for entry 7.
    // Changing the order here changes what the readers of buff_flags see.
    static const uint8_t type_index[5] = {2, 3, 7, 8, 9};
    for (uint32_t i = 0; i < 5; i++)
        if (r->buff_type == ctx->special_buff_types[type_index[i]]) flags[4 + i] = 1;
    if (r->category == ctx->categories[0]) flags[9] = 1;
    if (r->category == ctx->categories[2]) flags[10] = 1;
}

// ---- blocks and the hand-off ----

// Blocks the event thread is done with wait here for the next post, so a post
// on a game thread takes no heap lock while the event thread frees. Lock-free;
// heap blocks are 16-byte aligned as the list entries need.
static SLIST_HEADER s_spare_blocks;
// A soft limit: depth test and push are separate steps, so threads freeing at the same moment can
// exceed it slightly.
constexpr USHORT spare_block_limit = 1024;
// While a block is spare, the list entry lies over its first bytes.
static_assert(sizeof(queued_event) >= sizeof(SLIST_ENTRY));

queued_event* event_alloc()
{
    InterlockedIncrement64(&g_event_intake.live);
    void* spare = InterlockedPopEntrySList(&s_spare_blocks);
    if (!spare) return (queued_event*)heap_alloc_untracked(sizeof(queued_event));
    // A reused block still holds its last event and the list entry. Posters set only the fields
    // they need, so the rest has to be zero.
    memset(spare, 0, sizeof(queued_event));
    return (queued_event*)spare;
}

// Accepts NULL. The block may be handed out again by another thread at once, so no pointer to it
// may be used afterwards.
void event_free(queued_event* q)
{
    if (!q) return;
    InterlockedDecrement64(&g_event_intake.live);
    if (QueryDepthSList(&s_spare_blocks) < spare_block_limit)
        InterlockedPushEntrySList(&s_spare_blocks, (PSLIST_ENTRY)q);
    else
        heap_free_untracked(q);
}

queued_event* event_begin(combat_context* ctx, agent_record* src, agent_record* dst,
                          uint8_t statechange, uint32_t route)
{
    return event_begin_at(ctx, src, dst, statechange, route, clock_now_ms());
}

// Unless its RAW flag is set, each id becomes a record address, the sentinel's for NULL. With the
// flag the id is left alone for a plain number, as in event_post_buff_activate, which puts the
// buff instance into dst_id.
queued_event* event_begin_at(combat_context* ctx, agent_record* src, agent_record* dst,
                             uint8_t statechange, uint32_t route, uint64_t time)
{
    ctx = ctx_of(ctx);
    queued_event* q = event_alloc();
    q->ev.time = time;
    if (!(route & ROUTE_SRC_RAW)) q->ev.src_id = record_id(side(ctx, src));
    if (!(route & ROUTE_DST_RAW)) q->ev.dst_id = record_id(side(ctx, dst));
    q->ev.statechange = statechange;
    event_route_set(q, route);
    return q;
}

// Takes over the block in every case; false means it is already gone. True says that a drain is
// due, not that the event has been processed.
bool event_queue(queued_event* q, uint32_t road)
{
    if (!q) return false;
    if (!thread_usable(g_main.thread_event)) {
        discard(q);
        report_drop(1);
        return false;
    }
    InterlockedIncrement64(&g_event_intake.posted);
    if (event_queue_per_event) {
        PAPCFUNC fn = road == EVENT_ROAD_LOCAL ? local_event_apc : event_apc_process;
        if (sys_thread_post(&g_main.thread_event, fn, (ULONG_PTR)q)) return true;
        discard(q);
        report_drop(1);
        return false;
    }
    uint64_t tag = road == EVENT_ROAD_LOCAL ? link_local : 0;
    queued_event* old = s_handoff.head.load(std::memory_order_relaxed);
    // A failed swap reloads `old`, so the link has to be written again in each round. Release
    // order makes the filled block visible to the drain that takes it. Since the drain removes
    // whole lists only, a head that left and came back in between is still a correct predecessor.
    do {
        q->src_master_id = (uint64_t)(uintptr_t)old | tag;
    } while (!s_handoff.head.compare_exchange_weak(old, q, std::memory_order_release,
                                                   std::memory_order_relaxed));
    if (old) return true;   // a drain is queued or running and will see it
    // Reached only by the post that turned the head from NULL to a block, so a burst of posts
    // costs one APC.
    if (sys_thread_post(&g_main.thread_event, event_drain_apc, 0)) {
        InterlockedIncrement64(&g_event_intake.wakeups);
        return true;
    }
    reclaim();
    return false;
}

// Runs as an APC on the event thread and returns the number of blocks it ran. Each round takes all
// that was posted, runs it in order and looks again.
uint32_t event_drain()
{
    // An APC that runs inside the linger below must not start a second drain.
    static thread_local bool draining = false;
    if (draining) return 0;
    draining = true;
    uint32_t done = 0, idle = 0;
    for (;;) {
        // One exchange both empties the list and marks the drain as running, so no post can fall
        // between the two.
        queued_event* list = s_handoff.head.exchange(busy, std::memory_order_acquire);
        if (is_end(list)) {
            // Stay due a little: a fight posts in bursts a few ms apart, and
            // while the head says busy the next burst queues no APC.
            if (idle < event_drain_linger_steps && thread_usable(g_main.thread_event)) {
                // Counts empty looks in a row; any block that arrives starts the count again.
                idle++;
                // The sleep is alertable, so other APCs of this thread run during it.
                SleepEx(1, TRUE);
                continue;
            }
            // Goes idle only if the head is still `busy`. A plain store of NULL would lose a block
            // posted since the last look.
            queued_event* expected = busy;
            if (s_handoff.head.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
                break;
            continue;   // something arrived meanwhile
        }
        idle = 0;
        // Newest first as taken: reverse into posting order.
        queued_event* ordered = nullptr;
        while (!is_end(list)) {
            queued_event* next = link_next(list);
            // The list C, B, A as taken becomes A, B, C. The road bit describes the block itself,
            // so it is carried over while the address part changes.
            list->src_master_id = (uint64_t)(uintptr_t)ordered | (list->src_master_id & link_local);
            ordered = list;
            list = next;
        }
        uint32_t batch = 0;
        while (ordered) {
            // The successor and the road are read before run_one, because the block may be freed
            // or reused by the time that returns.
            queued_event* next = link_next(ordered);
            uint32_t road = (ordered->src_master_id & link_local) ? EVENT_ROAD_LOCAL : EVENT_ROAD_AREA;
            // The field served as the link until now; the processor must not find an address in
            // it.
            ordered->src_master_id = 0;
            run_one(ordered, road);
            ordered = next;
            batch++;
        }
        InterlockedExchangeAdd64(&g_event_intake.processed, batch);
        // If the APC cannot be queued the loop simply goes on, and the queueing is tried again
        // after the next batch.
        done += batch;
        // The head is not NULL here, so no poster queues a drain: queue the
        // rest ourselves and let the thread's other APCs run first.
        if (done >= drain_budget && QueueUserAPC(event_drain_apc, GetCurrentThread(), 0)) break;
    }
    // Has to be cleared before leaving, or the APC queued above would return without doing
    // anything.
    draining = false;
    return done;
}

void CALLBACK event_drain_apc(ULONG_PTR) { event_drain(); }

// Drops everything linked and returns the count; adding it to the dropped counter is left to the
// caller. A drain running meanwhile finds NULL where it left `busy`, so its attempt to go idle
// fails and it takes another round.
uint32_t event_intake_release()
{
    queued_event* list = s_handoff.head.exchange(nullptr, std::memory_order_acquire);
    uint32_t n = 0;
    while (!is_end(list)) {
        queued_event* next = link_next(list);
        discard(list);
        list = next;
        n++;
    }
    return n;
}

// Used when event_queue_per_event is set. The APC argument is the block itself, so its link field
// stays unused.
void CALLBACK event_apc_process(ULONG_PTR q)
{
    run_one((queued_event*)q, EVENT_ROAD_AREA);
    InterlockedIncrement64(&g_event_intake.processed);
}

void CALLBACK local_event_apc(ULONG_PTR q)
{
    run_one((queued_event*)q, EVENT_ROAD_LOCAL);
    InterlockedIncrement64(&g_event_intake.processed);
}

// ---- posters ----

void post_enter_combat(combat_context* ctx, agent_record* agent) { enter_exit(ctx, agent, SC_ENTER_COMBAT); }
void post_exit_combat(combat_context* ctx, agent_record* agent) { enter_exit(ctx, agent, SC_EXIT_COMBAT); }
void event_post_agent_added(combat_context* ctx, agent_record* agent) { agent_added(ctx, agent); }
void event_post_agent_removed(combat_context* ctx, agent_record* agent) { agent_removed(ctx, agent); }
// The release travels through the same queue as the events, so it runs after those posted earlier
// that still hold the record's address. If the post fails, discard still passes the record to
// agent_free_later.
void event_post_record_release(agent_record* agent)
{
    queued_event* q = event_alloc();
    q->release_record = 1;
    q->ev.src_id = (uint64_t)(uintptr_t)agent;
    event_queue(q, EVENT_ROAD_AREA);
}
void event_post_direct_damage(combat_context* ctx, agent_record* source, agent_record* destination,
                              uint32_t skill, int32_t damage, uint32_t barrier_part, uint8_t result)
{
    direct_hit(ctx, source, destination, skill, damage, barrier_part, result);
}

void event_post_statechange(combat_context* ctx, agent_record* agent, uint8_t code,
                            uint8_t off_cycle)
{
    queued_event* q = event_begin(ctx, agent, nullptr, code,
                                  ROUTE_NO_ENRICH | ROUTE_DST_RAW | ROUTE_KEEP_IN_LOG);
    q->ev.off_cycle = off_cycle;
    post(q);
}

namespace {

// dst_id is raw here because most of these events use it for a plain value. ROUTE_KEEP_IN_LOG is
// added by the callers that need it.
constexpr uint32_t tracked_route =
    ROUTE_NO_ENRICH | ROUTE_NO_EXT | ROUTE_NO_STATS | ROUTE_NOT_IN_FIGHT | ROUTE_DST_RAW;

void post_tracked_value(combat_context* ctx, agent_record* agent, uint8_t code, uint64_t dst,
                        int32_t value, uint32_t extra_route)
{
    queued_event* q = event_begin(ctx, agent, nullptr, code, tracked_route | extra_route);
    q->ev.dst_id = dst;
    q->ev.value = value;
    post(q);
}

// The three floats travel as bits, the first two in dst_id and the third in value, so a reader has
// to copy the bits back and not convert the integers.
void post_vector(combat_context* ctx, agent_record* agent, uint8_t code, const float* v)
{
    ctx = ctx_of(ctx);
    agent = side(ctx, agent);
    post_tracked_value(ctx, agent, code, two_f32(v[0], v[1]), (int32_t)f32_bits(v[2]),
                       ROUTE_KEEP_IN_LOG);
}

}  // namespace

void event_post_health(combat_context* ctx, agent_record* agent)
{
    ctx = ctx_of(ctx);
    agent = side(ctx, agent);
    // Sent in ten-thousandths: a fraction of 0.75 gives 7500.
    post_tracked_value(ctx, agent, SC_HEALTH, fraction_value(agent->health_fraction), 0,
                       ROUTE_KEEP_IN_LOG);
}

void event_post_barrier(combat_context* ctx, agent_record* agent)
{
    ctx = ctx_of(ctx);
    agent = side(ctx, agent);
    post_tracked_value(ctx, agent, SC_BARRIER, fraction_value(agent->barrier_fraction), 0,
                       ROUTE_KEEP_IN_LOG);
}

void event_post_max_health(combat_context* ctx, agent_record* agent)
{
    ctx = ctx_of(ctx);
    agent = side(ctx, agent);
    // Unlike health and barrier, this is sent as a whole number and without ROUTE_KEEP_IN_LOG.
    post_tracked_value(ctx, agent, SC_MAX_HEALTH, float_to_u32(agent->max_health), 0, 0);
}

void event_post_position(combat_context* ctx, agent_record* agent)
{
    // The sentinel has to be in place before the address of a field is taken for post_vector.
    agent = side(ctx_of(ctx), agent);
    post_vector(ctx, agent, SC_POSITION, agent->position);
}

void event_post_velocity(combat_context* ctx, agent_record* agent)
{
    agent = side(ctx_of(ctx), agent);
    post_vector(ctx, agent, SC_VELOCITY, agent->velocity);
}

void event_post_facing(combat_context* ctx, agent_record* agent)
{
    agent = side(ctx_of(ctx), agent);
    post_vector(ctx, agent, SC_FACING, agent->facing);
}

void event_post_targetable(combat_context* ctx, agent_record* agent)
{
    ctx = ctx_of(ctx);
    agent = side(ctx, agent);
    post_tracked_value(ctx, agent, SC_TARGETABLE, agent->targetable, 0, ROUTE_KEEP_IN_LOG);
}

void event_post_statechange11(combat_context* ctx, agent_record* agent, uint32_t value)
{
    ctx = ctx_of(ctx);
    agent = side(ctx, agent);
    queued_event* q = event_begin(ctx, agent, nullptr, SC_BUILD_PART, ROUTE_NO_ENRICH | ROUTE_DST_RAW);
    q->ev.dst_id = value;
    q->ev.value = gmem_scanned_u16(agent_build_object(agent));
    post(q);
}

void event_post_statechange17(combat_context* ctx, uint32_t dst, uint32_t value)
{
    // No agent is involved: with both ids raw, src_id does not receive the sentinel's address.
    queued_event* q = event_begin(ctx, nullptr, nullptr, SC_GAME_VALUE,
                                  ROUTE_NO_ENRICH | ROUTE_NO_STATS | ROUTE_NOT_IN_FIGHT |
                                      ROUTE_SRC_RAW | ROUTE_DST_RAW | ROUTE_DELIVER_ALWAYS |
                                      ROUTE_ALSO_LOCAL);
    q->ev.dst_id = dst;
    q->ev.value = (int32_t)value;
    post(q);
}

void event_post_statechange22(combat_context* ctx, agent_record* agent, uint16_t dst, uint16_t team)
{
    queued_event* q = event_begin(ctx, agent, nullptr, SC_TEAM_CHANGE,
                                  ROUTE_NO_ENRICH | ROUTE_NO_STATS | ROUTE_NOT_IN_FIGHT |
                                      ROUTE_DST_RAW | ROUTE_KEEP_IN_LOG);
    q->ev.dst_id = dst;
    q->ev.value = team;
    post(q);
}

void event_post_attack_target(combat_context* ctx, agent_record* agent)
{
    ctx = ctx_of(ctx);
    agent = side(ctx, agent);
    // The destination is a real agent here, so dst_id is not raw; an agent without a master points
    // to the sentinel.
    post(event_begin(ctx, agent, agent->master, SC_ATTACK_TARGET,
                     ROUTE_NO_ENRICH | ROUTE_NO_EXT | ROUTE_NO_STATS | ROUTE_NOT_IN_FIGHT));
}

void event_post_defiance_bar_state(combat_context* ctx, agent_record* agent, uint16_t state)
{
    post_tracked_value(ctx, agent, SC_DEFIANCE_STATE, 0, state, ROUTE_KEEP_IN_LOG);
}

void event_post_defiance_bar_fraction(combat_context* ctx, agent_record* agent, float fraction)
{
    // This fraction keeps its float bits; it is not scaled to ten-thousandths as health is.
    post_tracked_value(ctx, agent, SC_DEFIANCE_FRACTION, 0, (int32_t)f32_bits(fraction),
                       ROUTE_KEEP_IN_LOG);
}

void event_post_statechange37(combat_context* ctx, agent_record* agent, uint64_t tag)
{
    queued_event* q = event_begin(ctx, agent, nullptr, SC_TAG, tracked_route | ROUTE_KEEP_IN_LOG);
    // Without a tag the event is still posted, with value and buff unset. With one, buff keeps the
    // low byte of a 16-bit field: 0x0102 gives 2.
    if (tag) {
        q->ev.value = (int32_t)gmem_def_id(tag);
        q->ev.buff = (uint8_t)gmem_field_u16_3e(tag);
    }
    post(q);
}

void event_post_combat_tick(combat_context* ctx, agent_record* agent)
{
    post(event_begin(ctx, agent, nullptr, SC_COMBAT_TICK,
                     ROUTE_NO_ENRICH | ROUTE_NOT_FOR_LOG | ROUTE_NO_EXT | ROUTE_DST_RAW));
}

void event_post_located(combat_context* ctx, agent_record* src, agent_record* dst, uint32_t skill,
                        uint32_t word1, uint32_t word2, uint64_t location, uint64_t vector,
                        uint64_t single, uint8_t byte)
{
    queued_event* q = event_begin(ctx, src, dst, SC_LOCATED,
                                  ROUTE_NO_ENRICH | ROUTE_NO_EXT | ROUTE_NO_STATS |
                                      ROUTE_NOT_IN_FIGHT | ROUTE_KEEP_IN_LOG);
    combat_event& e = q->ev;
    // The three words of the location are copied as raw bits into value, buff_damage and
    // overstack.
    if (location) {
        e.value = (int32_t)gmem_u32(location, 0, 0);
        e.buff_damage = (int32_t)gmem_u32(location, 4, 0);
        e.overstack = gmem_u32(location, 8, 0);
    }
    e.skill = skill;
    // Writes four bytes from iff on, and the next line four from buff_remove on, across several
    // small fields. The field order of combat_event is thus part of this event's format.
    memcpy(&e.iff, &word1, 4);
    memcpy(&e.buff_remove, &word2, 4);
    e.flanking = byte;
    // A full vector wins over `single`, which fills the third component only; with neither, all
    // three are 0.
    float v[3] = {0.0f, 0.0f, 0.0f};
    if (vector) {
        for (uint32_t i = 0; i < 3; i++) v[i] = gmem_f32(vector, 4 * i, 0.0f);
    } else if (single) {
        v[2] = gmem_f32(single, 0, 0.0f);
    }
    int16_t packed[3] = {located_component(v[0]), located_component(v[1]), located_component(v[2])};
    // Six bytes starting at shields, so the fields behind it are overwritten too and must not be
    // set for this event.
    memcpy(&e.shields, packed, sizeof packed);
    post(q);
}

void event_post_statechange55(combat_context* ctx, agent_record* agent, uint32_t value)
{
    post_tracked_value(ctx, agent, SC_MOTION_FLAG, 0, (int32_t)value, ROUTE_KEEP_IN_LOG);
}

void event_post_stunbreak(combat_context* ctx, agent_record* agent, int32_t ms_left)
{
    post_tracked_value(ctx, agent, SC_STUNBREAK, 0, ms_left, ROUTE_KEEP_IN_LOG);
}

// Posts a state again from what the agent record holds, without reading the game for it first.
// Codes not listed are ignored.
void event_post_tracked(combat_context* ctx, agent_record* agent, uint8_t code)
{
    ctx = ctx_of(ctx);
    agent = side(ctx, agent);
    switch (code) {
    case SC_HEALTH: event_post_health(ctx, agent); break;
    case SC_MAX_HEALTH: event_post_max_health(ctx, agent); break;
    case SC_POSITION: event_post_position(ctx, agent); break;
    case SC_VELOCITY: event_post_velocity(ctx, agent); break;
    case SC_FACING: event_post_facing(ctx, agent); break;
    case SC_ATTACK_TARGET: event_post_attack_target(ctx, agent); break;
    case SC_TARGETABLE: event_post_targetable(ctx, agent); break;
    case SC_DEFIANCE_STATE:
        event_post_defiance_bar_state(ctx, agent, (uint16_t)agent->defiance_bar_state);
        break;
    case SC_DEFIANCE_FRACTION:
        event_post_defiance_bar_fraction(ctx, agent, agent->defiance_bar_fraction);
        break;
    // Posted with tag 0, which gives the event its empty form.
    case SC_TAG: event_post_statechange37(ctx, agent, 0); break;
    case SC_BARRIER: event_post_barrier(ctx, agent); break;
    case SC_COMBAT_TICK: event_post_combat_tick(ctx, agent); break;
    default: break;
    }
}

// ---- activations ----

void event_post_activation_start(combat_context* ctx, agent_record* agent, uint32_t skill_id,
                                 int16_t kind, const uint32_t* words)
{
    ctx = ctx_of(ctx);
    agent = side(ctx, agent);
    skill_record* r = skill_record_at(ctx, skill_id);
    // The timing is read once per skill. Buffs and records without content are not read, so their
    // state stays 0 and they come through here at each start.
    if (!r->timing_state) {
        r = skill_loaded(ctx, skill_id);
        if (!r->is_buff && r->content) remember_skill_timing(r);
    }
    queued_event* q = event_begin(ctx, agent, nullptr, SC_NONE, ROUTE_DST_RAW);
    q->ev.skill = skill_id;
    q->ev.activation = ACT_START;
    q->ev.result = (uint8_t)kind;
    // Seconds to milliseconds: an expected time of 0.75 gives 750.
    q->ev.value = float_to_i32(skill_expected_time(r) * 1000.0f);
    q->ev.buff_damage = float_to_i32(skill_return_time(r) * 1000.0f);
    if (words) {
        // The first word is the low half: 1 and 2 give 0x0000000200000001.
        q->ev.dst_id = (uint64_t)words[0] | ((uint64_t)words[1] << 32);
        q->ev.overstack = words[2];
    }
    if (!r->user_kind) r->user_kind = agent->kind;
    post(q);

    if (combat_is_sentinel(ctx, agent)) return;
    // A record holds one activation at a time, and a new start replaces an open one.
    // event_post_activation_end and activation_close read these fields later.
    agent->activation_start_ms = clock_now_ms();
    agent->activation_progress = 0.0f;
    agent->activation_reset_pending = 0;
    agent->activation_skill = r;
    agent->activation_open = 1;
    // Only these three kinds take part in the snapshot below; for others activation_done keeps its
    // value.
    if (kind != 1 && kind != 4 && kind != 5) return;
    // With a cast time the activation is left open and not done; without one it is completed here
    // at once.
    if (skill_activation_cast_time(r) > 0.0f) {
        agent->activation_done = 0;
        return;
    }
    agent->activation_done = 1;   // snapshotted here: the activation step must not again
    agent->activation_pseudo_skill = SKILL_ENEMY_CAST_ACTIVATION;
    agent_snapshot_hit(agent, SKILL_SELF_CAST_SNAPSHOT);
    // Tested again because the snapshot call gets the same agent and could have closed the
    // activation.
    if (agent->activation_open) activation_close(ctx, agent, ACT_RESET, 1);
}

void event_post_activation_end(combat_context* ctx, agent_record* agent, uint8_t result,
                               int16_t timed)
{
    ctx = ctx_of(ctx);
    // An end without an open activation posts nothing, so a repeated end does no harm.
    if (combat_is_sentinel(ctx, agent) || !agent->activation_open) return;
    uint8_t kind = ACT_RESET;
    if (timed) {
        const skill_record* r = agent->activation_skill;
        float t = skill_activation_cast_time(r);
        // With a cast time of 1.0 s, an end at 0.90 counts as interrupted (0.94 is within it), one
        // at 0.97 as finished (1.01 is beyond it). Without a skill or a cast time a timed end is
        // finished.
        kind = (r && t != 0.0f && t >= agent->activation_progress + activation_end_slack_s)
                   ? ACT_INTERRUPTED
                   : ACT_FINISHED;
    }
    activation_close(ctx, agent, kind, result);
}

// ---- buffs ----

void event_pending_buff_tick(combat_context* ctx, agent_record* source, agent_record* destination,
                             uint32_t skill, int32_t value, slot_pool* pool)
{
    ctx = ctx_of(ctx);
    if (!pool) return;
    const skill_record* r = skill_record_at(ctx, skill);
    // Skills that do not tick have no pending tick to remember.
    if (!link_ticks(r)) return;
    source = side(ctx, source);
    destination = side(ctx, destination);
    // A local block is enough: it never enters the hand-off list, and the pool's slots hold
    // queued_event values of their own. It bypasses event_begin, so ids and instance ids are set
    // by hand and no time is stamped.
    queued_event q = {};
    q.ev.src_id = record_id(source);
    q.ev.dst_id = record_id(destination);
    q.ev.src_instance = source->instance_id;
    q.ev.dst_instance = destination->instance_id;
    q.ev.skill = skill;
    q.ev.value = value;
    q.ev.buff = BUFF_EVENT;
    if (agent_kind_is_gadget(destination->kind) && link_gadget_result1(r)) q.ev.result = RESULT_ABSORBED;
    pool_take(pool, &q);
}

void event_post_buff_apply(combat_context* ctx, agent_record* source, agent_record* agent,
                           uint32_t skill_id, uint32_t instance, uint32_t duration, uint8_t active,
                           uint32_t initial)
{
    ctx = ctx_of(ctx);
    source = side(ctx, source);
    agent = side(ctx, agent);
    // Limited before use, since both the event's value and the first tick below are derived from
    // it.
    uint32_t d = clamp_duration(duration);
    bool real = !combat_is_sentinel(ctx, agent);
    if (real) agent->attributes_dirty = 1;
    skill_record* r = skill_loaded(ctx, skill_id);
    queued_event* q = event_begin(ctx, source, agent, SC_NONE, 0);
    combat_event& e = q->ev;
    e.skill = skill_id;
    e.value = (int32_t)d;
    e.buff = BUFF_EVENT;
    e.shields = active;
    e.extra = instance;
    // Initial 1 and 2 report a buff that is already there: the full duration goes along in
    // buff_damage, and stack count, flags and pending ticks are left alone. Kind 1 stays out of
    // the log, the extensions and the fight; kind 2 only skips the statistics.
    if (initial == 1 || initial == 2) {
        e.statechange = SC_BUFF_INITIAL;
        e.buff = BUFF_EVENT_INITIAL;
        e.buff_damage = (int32_t)gmem_buff_duration(game_buff_of(agent, instance));
        event_route_set(q, ROUTE_NOT_FOR_MAP_LOG |
                               (initial == 1 ? ROUTE_NOT_FOR_LOG | ROUTE_NO_EXT | ROUTE_NOT_IN_FIGHT
                                             : ROUTE_NO_STATS));
    } else {
        if (r->stack_limit && g_intake_links.buffvisit_count_stacks) {
            buff_stack_count count = {};
            count.match_skill = skill_id;
            count.own_instance = instance;
            // Starts at the maximum so that any stack found can lower it.
            count.shortest_carry = duration_max;
            agent_buff_iterate(agent, g_intake_links.buffvisit_count_stacks, &count);
            e.dst_health_low = (uint8_t)(count.stack_count > 255 ? 255 : count.stack_count);
            // At the limit a new stack displaces time, reported as the shortest carry found. With
            // a limit of 5, a count of 5 sets overstack and a count of 4 does not.
            if (count.stack_count >= r->stack_limit)
                e.overstack = (uint32_t)(count.shortest_carry > duration_max ? duration_max
                                                                            : count.shortest_carry);
        }
        if (real) {
            buff_flags_raise(ctx, agent->buff_flags, r);
            agent_skillset_set(agent, skill_id, 1);
            bool ticks = link_ticks(r) != 0;
            if (ticks || r->parse_flags[0] || r->parse_flags[3]) sim_start(agent);
            if (ticks) {
                // The first tick takes its share of the duration and the rest is carried by the
                // buff. With 400 ms to the tick, 3000 ms gives a pending 400 and a carry of 2600;
                // a buff of 300 ms gives 300 and 0.
                uint32_t first = agent_ms_to_next_tick(agent);
                if (first > d) first = d;
                event_pending_buff_tick(ctx, source, agent, skill_id, (int32_t)first,
                                        agent->pending_buff_events);
                gmem_buff_set_carry(game_buff_of(agent, instance), d - first);
            }
        }
    }
    if (defers(ctx, r)) q->deferred = 1;
    post(q);

    // Initial buffs are not new control, and the sentinel cannot be controlled.
    if (initial == 1 || initial == 2 || !real) return;
    if (!g_intake_links.skill_is_cc_buff || !g_intake_links.skill_is_cc_buff(r)) return;
    // Gadgets and agents with a defiance bar get no crowd control hit from a buff.
    if (agent_kind_is_gadget(agent->kind) || agent_defiance_bar_object(agent)) return;
    // Queued behind the application itself. The duration goes in as damage, from which direct_hit
    // sets the crowd control window.
    direct_hit(ctx, source, agent, SKILL_CONTROL_FROM_BUFF, (int32_t)d, 0, RESULT_CROWD_CONTROL);
}

void event_post_buff_change(combat_context* ctx, agent_record* agent, uint64_t buff,
                            uint32_t new_value)
{
    ctx = ctx_of(ctx);
    agent = side(ctx, agent);
    queued_event* q = event_begin(ctx, nullptr, agent, SC_NONE, ROUTE_SRC_RAW);
    combat_event& e = q->ev;
    uint32_t full = gmem_buff_duration(buff);
    // Signed, because a buff can also be shortened. From 5000 to 8000 gives value 3000 and the
    // same carry; from 5000 to 3000 gives -2000 and carry 0. An unchanged duration is reported as
    // 1, so value is not 0.
    int64_t diff = (int64_t)new_value - (int64_t)full;
    e.skill = gmem_buff_skill_id(buff);
    e.value = diff == 0 ? 1 : (int32_t)diff;
    e.overstack = new_value;
    e.extra = gmem_buff_instance_id(buff);
    e.buff = BUFF_EVENT;
    e.shields = gmem_buff_active(buff) != 0;
    // Sets the change apart from a fresh application, which has the same event form but leaves
    // this field unset.
    e.off_cycle = 1;
    // A shortened buff carries nothing more (a negative carry would tick for ever).
    gmem_buff_set_carry(buff, diff > 0 ? (uint32_t)diff : 0);
    post(q);
}

void event_post_buff_activate(combat_context* ctx, agent_record* agent, uint64_t buff,
                              uint32_t remaining)
{
    ctx = ctx_of(ctx);
    agent = side(ctx, agent);
    if (!combat_is_sentinel(ctx, agent)) agent->attributes_dirty = 1;
    queued_event* q = event_begin(ctx, agent, nullptr, SC_ACTIVATED_BUFF, ROUTE_DST_RAW);
    combat_event& e = q->ev;
    e.skill = gmem_buff_skill_id(buff);
    // The buff instance takes the place of a destination agent, hence the raw route.
    e.dst_id = gmem_buff_instance_id(buff);
    e.value = (int32_t)(remaining > duration_max ? duration_max : remaining);
    // The time already used up: a duration of 10000 with 4000 remaining gives 6000.
    e.buff_damage = (int32_t)(gmem_buff_duration(buff) - remaining);
    post(q);
}

void event_post_buff_reset(combat_context* ctx, agent_record* agent, uint64_t buff,
                           uint32_t new_duration)
{
    ctx = ctx_of(ctx);
    agent = side(ctx, agent);
    uint32_t d = clamp_duration(new_duration);
    if (!combat_is_sentinel(ctx, agent)) agent->attributes_dirty = 1;
    queued_event* q = event_begin(ctx, agent, nullptr, SC_RESET_BUFF, ROUTE_DST_RAW);
    combat_event& e = q->ev;
    // The state before the reset: with a duration of 10000 and 4000 remaining, buff_damage is 4000
    // and overstack 6000, next to the new duration in value.
    uint32_t remaining = gmem_buff_remaining(buff, 0);
    uint32_t instance = gmem_buff_instance_id(buff);
    e.skill = gmem_buff_skill_id(buff);
    e.dst_id = instance;
    e.value = (int32_t)d;
    e.buff_damage = (int32_t)remaining;
    e.overstack = gmem_buff_duration(buff) - remaining;
    e.shields = gmem_buff_active(buff) != 0;
    e.extra = instance;
    // The whole new duration becomes the carry; unlike on application, no first tick is taken off.
    gmem_buff_set_carry(buff, d);
    post(q);
}

void event_post_buff_remove(combat_context* ctx, agent_record* agent, agent_record* remover,
                            uint32_t skill_id, uint32_t instance, uint8_t kind, uint64_t buff)
{
    ctx = ctx_of(ctx);
    if (combat_is_sentinel(ctx, agent)) return;
    remover = side(ctx, remover);
    // Without a known remover the event has no destination: dst_id stays raw and does not name the
    // sentinel.
    bool unknown_remover = remover == ctx->sentinel;
    skill_record* r = skill_loaded(ctx, skill_id);
    buff_removal_recount recount = {};
    if (kind == REMOVE_ALL) {
        recount.match_skill = skill_id;
        if (g_intake_links.buffvisit_removal_recount) {
            agent_buff_iterate(agent, g_intake_links.buffvisit_removal_recount, &recount);
            // Replaces the whole array, because removing a buff must also be able to lower flags
            // that buff_flags_raise can only set.
            memcpy(agent->buff_flags, recount.flags, sizeof agent->buff_flags);
        }
        agent_skillset_set(agent, skill_id, 0);
        slot_pool* pending = agent->pending_buff_events;
        // Pending ticks are cancelled when the remover is known or more than one stack went. A
        // single stack without a known remover keeps its tick.
        if ((!unknown_remover || recount.removed_count > 1) && link_ticks(r) && pending) {
            pool_lock(pending);
            pool_iterator it;
            for (void* s = pool_iter_first(pending, &it); s; s = pool_iter_next(pending, &it)) {
                combat_event& p = ((queued_event*)s)->ev;
                if (p.skill != skill_id) continue;
                if (unknown_remover) {
                    // Without a known remover the entry keeps its skill id in extra, under a mark,
                    // so it can still be told what it was.
                    p.extra = skill_id;
                    p.buff_remove = PENDING_REMOVAL_MARK;
                }
                // Skill 0 voids the entry in place; the slot itself stays in the pool.
                p.skill = 0;
            }
            pool_unlock(pending);
        }
    }
    queued_event* q = event_begin(ctx, agent, unknown_remover ? nullptr : remover, SC_NONE,
                                  unknown_remover ? ROUTE_DST_RAW : 0);
    combat_event& e = q->ev;
    e.skill = skill_id;
    e.extra = instance;
    e.buff = BUFF_EVENT;
    e.buff_remove = kind;
    if (kind == REMOVE_ALL) {
        // A full removal reports the number of stacks, their total and the longest one, each cut
        // to its field: 300 stacks give 255. Other kinds report one buff's remaining time in both
        // values.
        e.result = (uint8_t)(recount.removed_count > 255 ? 255 : recount.removed_count);
        e.value = (int32_t)(recount.removed_total > duration_max ? duration_max : recount.removed_total);
        e.buff_damage = (int32_t)(recount.removed_longest > duration_max ? duration_max
                                                                         : recount.removed_longest);
    } else {
        e.value = e.buff_damage = (int32_t)gmem_buff_remaining(buff, 0);
        e.shields = gmem_buff_active(buff) != 0;
    }
    agent->attributes_dirty = 1;
    if (defers(ctx, r)) q->deferred = 1;
    post(q);

    // Leaves a note for the next hit this agent deals, which direct_hit picks up. There is room
    // for one removal, so a later one overwrites it.
    if (r->removal_fn && kind != REMOVE_SINGLE_OF_ALL) {
        // A full removal concerns no single buff, so a stack of the skill is looked up on the bar
        // to learn who applied it.
        uint64_t held = kind == REMOVE_ALL ? gmem_buffbar_find_skill(agent_buffbar(agent), skill_id, 0)
                                           : buff;
        agent->removed_buff_id = skill_id;
        agent->removed_buff_source = gmem_agent_instance_id(gmem_field_u64_28(held));
        agent->removed_buff_ms = clock_now_ms();
    }
}

void event_post_buff_damage(combat_context* ctx, agent_record* source, agent_record* destination,
                            uint32_t skill, uint8_t tick_kind, int32_t amount)
{
    // -1 stands for "no damage" and is not an amount.
    if (amount == -1) return;
    event_post_buff_damage_at(ctx, source, destination, skill, tick_kind, amount, clock_now_ms());
}

void event_post_buff_damage_at(combat_context* ctx, agent_record* source, agent_record* destination,
                               uint32_t skill, uint8_t tick_kind, int32_t amount, uint64_t time)
{
    if (amount == -1) return;
    ctx = ctx_of(ctx);
    // Resolved because barrier, flags and life state are read below; the source is only passed on.
    destination = side(ctx, destination);
    queued_event* q = event_begin_at(ctx, source, destination, SC_NONE, 0, time);
    combat_event& e = q->ev;
    e.skill = skill;
    e.buff = BUFF_EVENT;
    e.buff_damage = amount;
    e.off_cycle = tick_kind;
    // With a barrier up, the whole amount is also reported in overstack, and it stays there when
    // the flags below set buff_damage to 0.
    if (agent_barrier(destination, true) > 0.0f) {
        e.overstack = (uint32_t)amount;
        e.shields = 1;
    }
    // When both flags are up, flag 3 decides the result.
    if (destination->buff_flags[3]) {
        e.result = RESULT_ABSORBED;
        e.buff_damage = 0;
    } else if (destination->buff_flags[4]) {
        e.result = RESULT_ABSORBED_FULL;
        e.buff_damage = 0;
    }
    if (downed(destination)) e.extra = 1;
    post(q);
}

// ---- local hits and extension events ----

uint8_t local_hit_result(uint8_t code, uint16_t type, uint8_t* activation)
{
    if (activation) *activation = 0;
    // Order matters: a kill or down wins over the type, and the type over the other codes. Code 3
    // with type 2 is a kill, code 8 with type 2 is absorbed.
    if (code == 3) return RESULT_KILL;
    if (code == 4) return RESULT_DOWN;
    if (type == 2) return RESULT_ABSORBED;
    if (type == 8) return RESULT_GLANCE;
    switch (code) {
    case 8: return RESULT_NORMAL;
    case 6: return RESULT_EVADE;
    case 9: return RESULT_INTERRUPT;
    case 10: return RESULT_ABSORB;
    case 13: return RESULT_MISS;
    case 0: return RESULT_ABSORBED_FULL;
    default:
        // An unknown code is passed on in activation, so it is not lost behind RESULT_UNMAPPED.
        if (activation) *activation = code;
        return RESULT_UNMAPPED;
    }
}

bool event_post_local_hit(combat_context* ctx, const local_hit_text* t)
{
    ctx = ctx_of(ctx);
    if (!t || gmem_def_kind(t->definition) != content_kind_skill) return false;
    bool is_buff = gmem_skilldef_is_buff(t->definition) != 0;
    if (is_buff && !t->flag) return false;
    // Taken without event_begin, so neither a time nor a route flag is set here.
    queued_event* q = event_alloc();
    combat_event& e = q->ev;
    e.src_id = record_id(agent_find_live(ctx, t->src_agent));
    e.dst_id = record_id(agent_find_live(ctx, t->dst_agent));
    e.result = local_hit_result(t->code, t->type, &e.activation);
    int32_t a = float_to_i32(t->barrier);
    // As for direct hits, the barrier part is included: 800 with a barrier of 200 gives 1000 and
    // overstack 200. The sum is limited to int32_t.
    int64_t sum = (int64_t)float_to_i32(t->amount) + a;
    int32_t b = sum > INT32_MAX ? INT32_MAX : sum < INT32_MIN ? INT32_MIN : (int32_t)sum;
    // Buff damage and direct damage use different fields, which is how later readers tell the
    // amounts apart.
    if (is_buff) {
        e.buff_damage = b;
        e.buff = BUFF_EVENT;
    } else {
        e.value = b;
    }
    e.overstack = (uint32_t)a;
    e.shields = a != 0;
    e.skill = gmem_def_id(t->definition);
    return event_queue(q, EVENT_ROAD_LOCAL);
}

bool event_post_extension(combat_context* ctx, const combat_event* ev)
{
    if (!ev) return false;
    queued_event* q = event_begin(ctx, nullptr, nullptr, SC_NONE, 0);
    // The copy overwrites the complete event, including its time, so the time stamped by
    // event_begin is saved and put back.
    uint64_t now = q->ev.time;
    memcpy(&q->ev, ev, sizeof q->ev);
    q->ev.time = now;
    // Set after the copy: the caller's ids are already in place, and the RAW flags now mark them
    // as plain values.
    event_route_set(q, ROUTE_NO_ENRICH | ROUTE_SRC_RAW | ROUTE_DST_RAW | ROUTE_DELIVER_ALWAYS |
                           ROUTE_ALSO_LOCAL);
    return event_queue(q, EVENT_ROAD_AREA);
}
