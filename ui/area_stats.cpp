/*
 * Computes the rows of a panel, orders them and turns the result into totals and drawn numbers.
 * areastats_compute fills the panel state with one row block and one span summary per agent, under
 * the registry and slots locks. areastats_sort_rows then points the shared agent records at those
 * rows and runs a comparator, which writes sort_value as a side effect. areastats_sums and
 * areastats_row_values read what the sort left behind, so they have to run after it. Three sort
 * globals in the combat context carry the mode into the comparators and the grouping result out of
 * them.
 */
#include "ui/area_stats.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <utility>

#include "base/heap.h"
#include "base/pool.h"
#include "base/sys.h"
#include "combat/context.h"
#include "combat/direction.h"
#include "combat/intake.h"
#include "ui/area_graphs.h"

uint64_t (*areastats_now_ms)() = clock_now_ms;

namespace {

// qsort passes no user argument, so the comparators read their mode and report their findings
// through these context entries. The reference makes both reading and assignment work.
uint16_t& sort_global(uint32_t index) { return combat_ctx()->areastats_sort[index]; }

// Mostly a floor for divisors. A NaN in the first argument fails the comparison and yields the
// second, so maxf(x, 1.0f) never returns NaN.
float maxf(float a, float b) { return a > b ? a : b; }

// normalized ends up as the column flag and also sends the column to the plain comparator instead
// of the zero-aware one.
struct column_text {
    uint16_t label, unit, tooltip;
    uint8_t normalized;
};

// Label, unit and tooltip UI string ids of columns 1..42.
constexpr column_text column_texts[areastats_column_count] = {
    {0, 0, 0, 0},
    {739, 0, 0, 0},       {740, 835, 0, 1},     {741, 0, 0, 0},       {742, 835, 0, 1},
    {1115, 834, 0, 1},    {1116, 1156, 0, 1},   {745, 0, 0, 0},       {746, 0, 0, 0},
    {747, 834, 1183, 1},  {748, 834, 1183, 1},  {882, 834, 1144, 1},  {765, 0, 1183, 0},
    {766, 0, 1183, 0},    {883, 0, 1144, 0},    {833, 834, 0, 1},     {832, 834, 0, 1},
    {855, 0, 1123, 1},    {856, 0, 1123, 0},    {864, 834, 1141, 1},  {865, 0, 1140, 0},
    {866, 834, 1140, 1},  {867, 0, 1140, 0},    {974, 834, 1117, 1},  {975, 0, 1117, 0},
    {1012, 0, 0, 1},      {1013, 0, 0, 0},      {1114, 834, 1118, 1}, {1113, 0, 1118, 0},
    {743, 0, 0, 0},       {744, 835, 0, 0},     {1120, 1119, 1122, 0},{1121, 1119, 1122, 1},
    {1137, 0, 1139, 0},   {1138, 834, 1139, 1}, {1145, 0, 1147, 0},   {1146, 834, 1147, 1},
    {1151, 1119, 1153, 0},{1152, 1119, 1153, 1},{1190, 0, 1192, 0},   {1191, 834, 1192, 1},
    {1194, 0, 1196, 0},   {1195, 834, 1196, 1},
};

// Prefers the block that a panel's sort pass attached to the agent and falls back to the agent's
// own block when none is attached.
const stat_block* row_of(const agent_record* a) { return a->stats_ptr ? a->stats_ptr : &a->stats; }

// The column is a template argument because a qsort callback cannot receive it at run time. Both
// values are stored in the agents on each call, so a row gets its sort_value only if it takes part
// in at least one comparison.
template <uint32_t C> int cmp_column(const void* pa, const void* pb)
{
    agent_record* a = *(agent_record* const*)pa;
    agent_record* b = *(agent_record* const*)pb;
    uint32_t squad = sort_global(AREASTATS_SORT_SQUAD_MODE);
    float va = areastats_column_value(C, row_of(a), squad);
    float vb = areastats_column_value(C, row_of(b), squad);
    a->sort_value = va;
    b->sort_value = vb;
    if (column_texts[C].normalized || squad) return areastats_cmp_plain(a, b, va, vb);
    return areastats_cmp_zero_aware(a, b, va, vb);
}

// Built-in damage comparators: bit 0 incoming, bit 1 friendly, bit 2 vs target, bit 3 per second.
template <uint32_t I> int cmp_builtin(const void* pa, const void* pb)
{
    agent_record* a = *(agent_record* const*)pa;
    agent_record* b = *(agent_record* const*)pb;
    // Picks one of the eight sums: outgoing starts at 2, friendly adds 4 and the target share adds
    // 1. For I = 5 (incoming, vs target) that gives 0 + 0 + 1 = 1; for I = 2 (outgoing, friendly)
    // it gives 2 + 4 = 6.
    constexpr uint32_t sum = ((I & 1) ? 0 : 2) + ((I & 2) ? 4 : 0) + ((I & 4) ? 1 : 0);
    auto value = [](const agent_record* r) {
        const span_summary* s = r->scratch_ptr ? r->scratch_ptr : &r->self_scratch;
        float v = (float)s->sums[sum];
        if (I & 8) v /= maxf(s->seconds, 1.0f);
        return v;
    };
    float va = value(a), vb = value(b);
    a->sort_value = va;
    b->sort_value = vb;
    if (sort_global(AREASTATS_SORT_SQUAD_MODE)) return areastats_cmp_plain(a, b, va, vb);
    return areastats_cmp_zero_aware(a, b, va, vb);
}

// Entry 0 stays null because column 0 is the damage mode, whose comparator comes from the built-in
// table instead.
template <size_t... I> constexpr auto column_comparators(std::index_sequence<I...>)
{
    return std::array<areastats_compare_fn, sizeof...(I)>{{(I ? cmp_column<I> : nullptr)...}};
}
template <size_t... I> constexpr auto builtin_comparators(std::index_sequence<I...>)
{
    return std::array<areastats_compare_fn, sizeof...(I)>{{cmp_builtin<I>...}};
}

// Last tie-breaker of the comparators. qsort is not stable, so without it rows with equal values
// could swap places between frames. The ids are compared rather than subtracted because a 64-bit
// difference does not fit the int result.
int by_unique_id(const agent_record* a, const agent_record* b)
{
    return a->unique_id < b->unique_id ? -1 : (a->unique_id > b->unique_id ? 1 : 0);
}

uint32_t window_of(const areastats_params* p) { return areastats_window_ms(p); }

}  // namespace

namespace {
// Indexed by column number and by the four option bits respectively; chcli_pick_comparator relies
// on both layouts.
const auto g_column_cmps = column_comparators(std::make_index_sequence<areastats_column_count>{});
const auto g_builtin_cmps = builtin_comparators(std::make_index_sequence<16>{});
}  // namespace

void areastats_columns_init(combat_context* c)
{
    // A repeated call keeps the existing table, while the series initialisation below runs on each
    // call.
    if (!c->areastats_columns) {
        auto* t = (areastats_column*)heap_alloc(sizeof(areastats_column) * areastats_column_count);
        for (uint32_t i = 0; i < areastats_column_count; i++) {
            t[i].comparator = g_column_cmps[i];
            t[i].label = column_texts[i].label;
            t[i].unit = column_texts[i].unit;
            t[i].tooltip = column_texts[i].tooltip;
            t[i].flags = column_texts[i].normalized ? areastats_column_normalized : 0;
        }
        c->areastats_columns = t;
    }
    areagraphs_series_init(c);
}

void areastats_columns_free(combat_context* c)
{
    heap_free(c->areastats_columns);
    // Clearing the pointer lets a later areastats_columns_init build the table again.
    c->areastats_columns = nullptr;
    areagraphs_series_free(c);
}

// The result is used directly as an index into the comparator table, so values past the end must
// be folded to 0 here. Null params also select the damage mode.
uint32_t areastats_selected_column(const areastats_params* p)
{
    uint32_t c = p ? p->column : 0;
    return (c == 12 || c == 13 || c >= areastats_column_count) ? 0 : c;
}

uint32_t areastats_window_ms(const areastats_params* p)
{
    int32_t ms = p ? p->window_ms : 0;
    // The setting is a signed number from the saved blob, so a negative value counts as off too
    // and never reaches the unsigned conversion.
    if (ms <= 0) return 0;
    return ms < areastats_window_min_ms ? (uint32_t)areastats_window_min_ms : (uint32_t)ms;
}

uint32_t areastats_visible_in_mode(panel_record* record)
{
    if (!record) return 0;
    // Byte 1 of visible holds the flag for ordinary maps and byte 2 the one for WvW. A panel open
    // only for the other kind of map counts as hidden.
    uint8_t ordinary = (uint8_t)(record->visible >> 8), wvw = (uint8_t)(record->visible >> 16);
    return (ordinary && combat_ctx()->map_is_ordinary) || (wvw && combat_ctx()->map_is_wvw) ? 1 : 0;
}

// Layout of the result: 0 and 1 incoming, 2 and 3 outgoing, with the odd entry holding the part
// that concerns the target; 4 to 7 repeat this for friendly events. The event pool stays locked
// for the whole walk, because the loop reads the slots in place.
void agent_span_sums(agent_record* agent, slot_pool* events, const uint64_t span[2], uint8_t mask,
                     uint32_t use_squad, uint32_t sums_out[8])
{
    combat_context* c = combat_ctx();
    uint64_t t = combat_target_id(c);
    // With no target id, 1 stands for "no single target", and an event then counts towards the
    // target sums when either side of it is marked.
    if (!t) t = 1;
    uint32_t sums[8] = {};
    if (events) {
        uint64_t id = agent->unique_id;
        pool_lock(events);
        pool_iterator it;
        for (void* slot = pool_iter_newest(events, &it); slot; slot = pool_iter_newest_next(events, &it)) {
            auto* e = (queued_event*)slot;
            if (!event_in_window(e, span, mask) || !e->in_range) continue;
            // Keeps events the agent caused, received, or caused through something it is the
            // master of.
            if (e->ev.src_id != id && e->ev.dst_id != id && e->src_master_id != id) continue;
            uint32_t amount = event_amount(e);
            if (!amount) continue;
            // Direction depends on whose row is being filled, so in squad mode the event is
            // classified for this agent before the slot fields below are read.
            if (use_squad) event_classify_direction(e, id);
            uint32_t f = e->ev.iff == 0 ? 4 : 0;
            uint32_t target = t == 1 ? (e->src_marked || e->dst_marked) : (e->ev.src_id == t || e->ev.dst_id == t);
            // target and second are 0 or 1 and serve as factors, so additions that do not apply
            // add nothing. A hostile event of 100 on the target with slots 2 and 3 and no
            // secondary direction adds 100 to sums[2] and sums[3], and 0 through the two secondary
            // slots.
            uint32_t second = e->dir_has_secondary ? 1 : 0;
            // Slots are 0..3 by construction; the mask keeps a stray value inside the sums.
            sums[(e->span_slot & 3) + f] += amount;
            sums[(e->span_target_slot & 3) + f] += target * amount;
            sums[(e->span_slot2 & 3) + f] += second * amount;
            sums[(e->span_target_slot2 & 3) + f] += second * target * amount;
        }
        pool_unlock(events);
    }
    // On the target's own row the target entries would count it against itself, so the four odd
    // sums are cleared.
    if (agent->unique_id == t) sums[1] = sums[3] = sums[5] = sums[7] = 0;
    memcpy(sums_out, sums, sizeof sums);
}

void agent_span_summary(panel_record* record, agent_record* agent, uint8_t mask, uint32_t window_ms,
                        uint32_t use_squad, span_summary* out)
{
    view_summary view = {};
    agent_summary_fill(agent, &view, use_squad);
    uint64_t span[2] = {view.start_ms, view.end_ms};
    // The window replaces the agent's own fight span with one ending now. The subtraction is
    // unsigned, so a clock smaller than the window must start at 0: now 3000 with a window of 5000
    // gives the span 0 to 3000.
    if (window_ms) {
        uint64_t now = areastats_now_ms();
        span[0] = now > window_ms ? now - window_ms : 0;
        span[1] = now;
    }
    // An empty or reversed span gives 0 seconds instead of a huge unsigned difference; 7500 ms
    // gives 7.5. Readers apply their own floor before dividing by it.
    out->seconds = span[1] > span[0] ? (float)(span[1] - span[0]) / 1000.0f : 0.0f;

    areastats_params* p = areastats_params_of(record);
    // Only the damage mode needs the event walk. For a statistics column the null pool leaves the
    // sums at zero while seconds is still filled.
    agent_span_sums(agent, p && areastats_selected_column(p) == 0 ? view.events : nullptr, span, mask, use_squad,
                    out->sums);
}

// Builds a private copy of the agent's block in which the group totals leave out the excluded
// kinds. The per-kind entries are copied unchanged, so columns that read one kind directly ignore
// the exclusions.
void areastats_row_stats(panel_record*, agent_record* agent, const uint8_t exclude[6], uint32_t use_squad,
                         stat_block* out)
{
    view_summary view = {};
    agent_summary_fill(agent, &view, use_squad);
    const stat_block* from = view.stats ? view.stats : &agent->stats;
    // Copies only the fields in front of the three parts; the loop below fills the parts
    // themselves.
    memcpy((void*)out, (const void*)from, offsetof(stat_block, current));
    float* parts[3] = {out->current, out->squad, out->total};
    const float* source[3] = {from->current, from->squad, from->total};
    // In these groups entry g is the total and g + 1 to g + 3 are players, npcs and gadgets. The
    // first list obeys exclude[0..2], the second exclude[3..5]. With 100, 50 and 20 per kind and
    // npcs excluded, the total becomes 120.
    static const uint32_t vs_groups[] = {STAT_CLEANSES, STAT_STRIPS, STAT_DAMAGE_OUT, STAT_DEFIANCE_DAMAGE,
                                         STAT_CC_COUNT};
    static const uint32_t from_groups[] = {STAT_DAMAGE_IN, STAT_DISABLED_MS};
    for (uint32_t k = 0; k < 3; k++) {
        float* d = parts[k];
        for (uint32_t i = 0; i < STAT_COUNT; i++) d[i] = stats_get(source[k], i);
        for (uint32_t g : vs_groups) {
            float sum = 0;
            for (uint32_t kind = 1; kind <= 3; kind++)
                if (!exclude[kind - 1]) sum += d[g + kind];
            d[g] = sum;
        }
        for (uint32_t g : from_groups) {
            float sum = 0;
            for (uint32_t kind = 1; kind <= 3; kind++)
                if (!exclude[2 + kind]) sum += d[g + kind];
            d[g] = sum;
        }
        // Takes the largest kind rather than the sum, so that time spent on several kinds at once
        // is not counted twice: 30, 45 and 10 seconds give 45. A kind drops out only when both its
        // outgoing and its incoming side are excluded.
        float engaged = 0;
        for (uint32_t kind = 1; kind <= 3; kind++)
            if (!(exclude[kind - 1] && exclude[2 + kind])) engaged = maxf(engaged, d[STAT_ENGAGED_SECONDS + kind]);
        d[STAT_ENGAGED_SECONDS] = engaged;
    }
}

float areastats_column_value(uint32_t column, const stat_block* row, uint32_t use_squad)
{
    // P follows use_squad and feeds the plain columns. The normalized columns read T, so use_squad
    // does not change them. S is the engaged time with a floor of one second, which keeps short or
    // empty fights from dividing by zero.
    const float* P = use_squad ? row->squad : row->current;
    const float* T = row->total;
    float S = maxf(T[STAT_ENGAGED_SECONDS], 1.0f);
    switch (column) {
    case 1: return P[STAT_TIMES_DOWNED];
    // Adding one makes this the average time per life and avoids a zero divisor: 300 seconds with
    // 2 downs gives 300 / 3 = 100.
    case 2: return T[STAT_ENGAGED_SECONDS] / (T[STAT_TIMES_DOWNED] + 1.0f);
    case 3: return P[STAT_TIMES_DIED];
    case 4: return T[STAT_ENGAGED_SECONDS] / (T[STAT_TIMES_DIED] + 1.0f);
    case 5: return T[STAT_RES_ACTIVATIONS] / S;
    case 6: return T[STAT_RES_MS] / 1000.0f / S;
    case 7: return P[STAT_CLEANSES];
    case 8: return P[STAT_STRIPS];
    case 9: return T[STAT_DAMAGE_OUT] / S;
    case 10: return T[STAT_DAMAGE_IN] / S;
    case 11: return T[STAT_DEFIANCE_DAMAGE] / S;
    case 12: return P[STAT_DAMAGE_OUT];
    case 13: return P[STAT_DAMAGE_IN];
    case 14: return P[STAT_DEFIANCE_DAMAGE];
    case 15: return T[STAT_CLEANSES] / S;
    case 16: return T[STAT_STRIPS] / S;
    case 17: return T[STAT_TAG_DISTANCE] * 0.1f / S;
    // An average over the chosen part's own engaged time, so it divides by the seconds of P and
    // not by S.
    case 18: return P[STAT_TAG_DISTANCE] * 0.1f / maxf(P[STAT_ENGAGED_SECONDS], 1.0f);
    case 19: return T[STAT_KILLS_DEALT] / S;
    case 20: return P[STAT_KILLS_DEALT];
    case 21: return T[STAT_DOWNS_DEALT] / S;
    case 22: return P[STAT_DOWNS_DEALT];
    case 23: return T[STAT_DOWNS_CONTRIBUTION] / S;
    case 24: return P[STAT_DOWNS_CONTRIBUTION];
    case 25: return T[STAT_MINION_SUM] * 0.1f / S;
    case 26: return P[STAT_MINION_SUM] * 0.1f / maxf(P[STAT_ENGAGED_SECONDS], 1.0f);
    case 27: return T[STAT_KILLS_CONTRIBUTION] / S;
    case 28: return P[STAT_KILLS_CONTRIBUTION];
    case 29: return P[STAT_RES_ACTIVATIONS];
    case 30: return P[STAT_RES_MS] / 1000.0f;
    case 31:
    case 32: {
        // Contribution as a percentage of the damage to players alone, which is the first entry
        // after the group total. 200 + 100 against 1500 damage gives 20.
        const float* X = column == 31 ? P : T;
        return (X[STAT_DOWNS_CONTRIBUTION] + X[STAT_KILLS_CONTRIBUTION]) * 100.0f /
               maxf(X[STAT_DAMAGE_OUT + 1], 1.0f);
    }
    case 33: return P[STAT_CC_COUNT];
    case 34: return T[STAT_CC_COUNT] / S;
    case 35: return P[STAT_DISABLED_MS];
    case 36: return T[STAT_DISABLED_MS] / S;
    case 37:
    case 38: {
        // Share of the disabled time in percent: 500 ms against 2000 ms gives 25. The floor of 1
        // ms covers a row that was never disabled.
        const float* X = column == 37 ? P : T;
        return X[STAT_STUNBREAK_MS] * 100.0f / maxf(X[STAT_DISABLED_MS], 1.0f);
    }
    case 39: return P[STAT_DOWNS_STRIPS];
    case 40: return T[STAT_DOWNS_STRIPS] / S;
    case 41: return P[STAT_DOWNS_CC];
    case 42: return T[STAT_DOWNS_CC] / S;
    default: return 0.0f;
    }
}

// Works in two stages: the span summaries are gathered into a temporary array first, then the rows
// are published into the state with both locks held. The event walk takes the event pool's lock,
// and this order keeps it outside the registry and slots locks.
void areastats_compute(panel_record* record, uint32_t count, agent_record** agents)
{
    areastats_params* p = areastats_params_of(record);
    areastats_state* s = areastats_state_of(record);
    if (!p || !s) return;
    combat_context* c = combat_ctx();
    // The state's arrays hold areastats_row_limit entries, so further agents are dropped.
    if (count > areastats_row_limit) count = areastats_row_limit;
    s->exclusion_mask = detail_exclusion_mask(p->exclude);

    auto* summaries = (span_summary*)heap_alloc(sizeof(span_summary) * (count ? count : 1));
    bool visible = areastats_visible_in_mode(record) != 0;
    if (visible)
        for (uint32_t i = 0; i < count; i++)
            agent_span_summary(record, agents[i], s->exclusion_mask, window_of(p), p->use_squad, &summaries[i]);
    // "Self only" shows the player's own totals, whatever the listed rows are.
    agent_record* own = combat_self_agent(c);
    span_summary own_summary = {};
    if (p->self_only && visible && own != c->sentinel)
        agent_span_summary(record, own, s->exclusion_mask, window_of(p), p->use_squad, &own_summary);

    panel_registry* registry = panel_registry_get();
    // Registry lock first, then slots lock, released in reverse. Keep this order wherever both are
    // needed, or two threads could wait on each other.
    panel_registry_lock(registry);
    combat_slots_lock(c);
    agent_record* self = combat_self_agent(c);
    // While the player is not known, the self agent is the sentinel and the listed rows are used
    // even with self_only set.
    if (!p->self_only || self == c->sentinel) {
        for (uint32_t i = 0; i < count; i++) {
            areastats_row_stats(record, agents[i], p->exclude, p->use_squad, &s->rows[i]);
            s->summaries[i] = summaries[i];
            s->agents[i] = agents[i];
        }
        s->row_count = count;
    } else {
        areastats_row_stats(record, self, p->exclude, p->use_squad, &s->rows[0]);
        // The self agent is read again under the locks and may differ from the one summarised
        // earlier. In that case a zero summary is stored, so that one agent's damage is not shown
        // under another.
        s->summaries[0] = self == own ? own_summary : span_summary{};
        s->agents[0] = self;
        s->row_count = 1;
    }
    combat_slots_unlock(c);
    panel_registry_unlock(registry);
    heap_free(summaries);
}

void CALLBACK areastats_compute_apc(ULONG_PTR argument)
{
    auto* record = (panel_record*)argument;
    areastats_state* s = areastats_state_of(record);
    if (!s) return;
    // The id pool's lock covers the copy only: a panel's removal holds the registry lock
    // while its release takes this pool's lock, so holding the pool's lock into the
    // computation (which takes the registry lock) could deadlock the two threads.
    panel_id_pool* ids = panel_registry_get()->chcli_ids;
    // A local copy is needed because areastats_compute writes to s->agents while it still reads
    // the list it was given.
    agent_record* list[areastats_row_limit];
    if (ids) pool_lock(ids);
    uint32_t n = s->row_count < areastats_row_limit ? s->row_count : areastats_row_limit;
    memcpy(list, s->agents, sizeof(agent_record*) * n);
    if (ids) pool_unlock(ids);
    areastats_compute(record, n, list);
}

areastats_compare_fn chcli_pick_comparator(panel_record* record)
{
    areastats_params* p = areastats_params_of(record);
    uint32_t column = areastats_selected_column(p);
    if (column) return g_column_cmps[column];
    if (!p) return g_builtin_cmps[0];
    // Builds the index in the bit order of cmp_builtin: friendly and per second without a window
    // gives 2 | 8 = 10. With a window, rows share the same duration, so sorting by the total
    // already gives the per-second order and bit 3 stays clear.
    uint32_t index = (p->incoming ? 1 : 0) | (p->friendly ? 2 : 0) | (p->sort_vs_target ? 4 : 0) |
                     (p->sort_per_second && !p->window_ms ? 8 : 0);
    return g_builtin_cmps[index];
}

// Descending order in which a marked agent with a nonzero value precedes any unmarked agent: a
// marked 10 comes before an unmarked 500. As a side effect it records that such a row was seen,
// which the counting functions read after the sort.
int areastats_cmp_zero_aware(const agent_record* a, const agent_record* b, float va, float vb)
{
    // NaN compares unequal to 0, so it counts as a value here.
    bool live_a = a->ui_mark && va != 0.0f, live_b = b->ui_mark && vb != 0.0f;
    if (sort_global(AREASTATS_SORT_UNGROUPED) || live_a || live_b) sort_global(AREASTATS_SORT_COMBAT_FOUND) = 1;
    if (live_a && !b->ui_mark) return -1;
    if (live_b && !a->ui_mark) return 1;
    if (va > vb) return -1;
    if (va < vb) return 1;
    return by_unique_id(a, b);
}

// Orders purely by value, descending. Setting both globals tells the later passes that the rows
// are not split into marked and unmarked.
int areastats_cmp_plain(const agent_record* a, const agent_record* b, float va, float vb)
{
    sort_global(AREASTATS_SORT_UNGROUPED) = 1;
    sort_global(AREASTATS_SORT_COMBAT_FOUND) = 1;
    if (va > vb) return -1;
    if (va < vb) return 1;
    return by_unique_id(a, b);
}

// Profession ascending, then elite descending, then id. It leaves sort_value alone, so the values
// of the first sort survive this second one.
int areastats_cmp_profession(const void* pa, const void* pb)
{
    const agent_record* a = *(agent_record* const*)pa;
    const agent_record* b = *(agent_record* const*)pb;
    sort_global(AREASTATS_SORT_UNGROUPED) = 1;
    sort_global(AREASTATS_SORT_COMBAT_FOUND) = 1;
    const stat_block *ra = row_of(a), *rb = row_of(b);
    if (ra->profession != rb->profession) return ra->profession < rb->profession ? -1 : 1;
    if (ra->elite != rb->elite) return ra->elite > rb->elite ? -1 : 1;
    return by_unique_id(a, b);
}

int areastats_cmp_subgroup(const void* pa, const void* pb)
{
    const agent_record* a = *(agent_record* const*)pa;
    const agent_record* b = *(agent_record* const*)pb;
    // This order no longer puts marked rows first, so the globals are set to make
    // areastats_counted_for_bars accept all rows.
    sort_global(AREASTATS_SORT_UNGROUPED) = 1;
    sort_global(AREASTATS_SORT_COMBAT_FOUND) = 1;
    uint32_t sa = row_of(a)->subgroup, sb = row_of(b)->subgroup;
    if (sa != sb) return sa < sb ? -1 : 1;
    return by_unique_id(a, b);
}

uint32_t areastats_sort_rows(panel_record* record)
{
    areastats_params* p = areastats_params_of(record);
    areastats_state* s = areastats_state_of(record);
    if (!p || !s) return 0;
    uint32_t n = s->row_count < areastats_row_limit ? s->row_count : areastats_row_limit;
    // Has to precede qsort: the comparators only ever set the last two globals to 1, so results of
    // the previously sorted panel would otherwise remain.
    sort_global(AREASTATS_SORT_SQUAD_MODE) = p->use_squad;
    sort_global(AREASTATS_SORT_UNGROUPED) = p->use_squad;
    sort_global(AREASTATS_SORT_COMBAT_FOUND) = 0;
    for (uint32_t i = 0; i < n; i++) {
        agent_record* a = s->agents[i];
        // Agent records are shared between panels. Until they point at this panel's rows, the
        // comparators would read whatever was attached last.
        a->stats_ptr = &s->rows[i];
        a->scratch_ptr = &s->summaries[i];
        s->sorted[i] = a;
    }
    areastats_compare_fn cmp = chcli_pick_comparator(record);
    if (n == 1) {
        // Two entries so that the comparator runs and leaves the row's value behind.
        s->sorted[1] = s->sorted[0];
        qsort(s->sorted, 2, sizeof(agent_record*), cmp);
    } else if (n > 1) {
        qsort(s->sorted, n, sizeof(agent_record*), cmp);
    }
    // sorted has one entry more than the row limit, so the terminator fits even with all 50 rows
    // in use.
    s->sorted[n] = nullptr;
    for (uint32_t i = 0; i < n; i++) {
        agent_record* a = s->sorted[i];
        // sort_value is overwritten by the next panel that sorts the same agent, so the draw's
        // values are saved here, before the secondary sort.
        a->preserved_value = a->sort_value;
        a->bar_value = a->sort_value;
    }
    // Subgroup wins when both options are set. Rows that tie in the secondary sort follow the
    // unique id, not the value.
    if (n > 1 && p->sort_subgroup)
        qsort(s->sorted, n, sizeof(agent_record*), areastats_cmp_subgroup);
    else if (n > 1 && p->sort_profession)
        qsort(s->sorted, n, sizeof(agent_record*), areastats_cmp_profession);
    return n;
}

panel_record* areastats_sort_matched(panel_record* record, uint32_t* matched_out)
{
    *matched_out = 0;
    areastats_params* p = areastats_params_of(record);
    areastats_state* s = areastats_state_of(record);
    if (!p || !s || !p->sort_match) {
        areastats_sort_rows(record);
        return record;
    }
    panel_registry* registry = panel_registry_get();
    panel_record* other = nullptr;
    // The setting counts from 1 and the pool from 0. A missing slot leaves other null, and the
    // checks below then fall back to the panel's own order.
    if (p->sort_match_number >= 1 && registry->chcli_ids)
        if (auto* id = (uint32_t*)pool_slot_at(registry->chcli_ids, (uint32_t)(p->sort_match_number - 1)))
            other = panel_by_id(registry, *id);
    areastats_state* o = areastats_state_of(other);
    if (!o || !areastats_params_of(other) || other == record || !areastats_visible_in_mode(other) ||
        o->instance >= s->instance) {
        areastats_sort_rows(record);
        return record;
    }
    uint32_t n = s->row_count < areastats_row_limit ? s->row_count : areastats_row_limit;
    // Equal counts plus finding each of this panel's agents in the other's sorted list shows that
    // the rows match, whatever their order. At most 50 * 50 comparisons are made.
    bool same = o->row_count == s->row_count;
    for (uint32_t i = 0; same && i < n; i++) {
        bool found = false;
        for (uint32_t j = 0; j < n && !found; j++) found = o->sorted[j] == s->agents[i];
        same = found;
    }
    if (!same) {
        areastats_sort_rows(record);
        return p->match_scroll ? other : record;
    }
    // The matched panel's draw left its values in the agents' scratch fields.
    for (uint32_t i = 0; i < n; i++) {
        // Only the order is borrowed. The agents are pointed back at this panel's rows, so its own
        // settings still decide the numbers read from them.
        agent_record* a = s->agents[i];
        a->stats_ptr = &s->rows[i];
        a->scratch_ptr = &s->summaries[i];
    }
    memcpy(s->sorted, o->sorted, sizeof(agent_record*) * n);
    s->sorted[n] = nullptr;
    *matched_out = 1;
    if (!p->match_scroll) return record;
    for (uint32_t i = 0; i < n; i++) s->sorted[i]->bar_value = s->sorted[i]->sort_value;
    return other;
}

void areastats_detach_rows(panel_record* record)
{
    areastats_state* s = areastats_state_of(record);
    if (!s) return;
    uint32_t n = s->row_count < areastats_row_limit ? s->row_count : areastats_row_limit;
    // The range checks cover the full arrays, so a pointer that another panel has since attached
    // to the agent is left untouched.
    const stat_block* rows_end = s->rows + areastats_row_limit;
    const span_summary* sums_end = s->summaries + areastats_row_limit;
    for (uint32_t i = 0; i < n; i++) {
        agent_record* a = s->agents[i];
        if (!a) continue;
        if (a->stats_ptr >= s->rows && a->stats_ptr < rows_end) a->stats_ptr = &a->stats;
        if (a->scratch_ptr >= s->summaries && a->scratch_ptr < sums_end) a->scratch_ptr = &a->self_scratch;
    }
}

uint32_t areastats_counted_for_totals(combat_context* c, const agent_record* a, uint32_t use_squad)
{
    if (use_squad) return 1;
    // Once the sort set either global, only marked agents count; otherwise only unmarked ones do.
    // Squad mode has already accepted all rows above.
    bool grouped = c->areastats_sort[AREASTATS_SORT_UNGROUPED] || c->areastats_sort[AREASTATS_SORT_COMBAT_FOUND];
    return grouped == (a->ui_mark != 0) ? 1 : 0;
}

uint32_t areastats_counted_for_bars(combat_context* c, const agent_record* a)
{
    if (c->areastats_sort[AREASTATS_SORT_UNGROUPED]) return 1;
    return (c->areastats_sort[AREASTATS_SORT_COMBAT_FOUND] != 0) == (a->ui_mark != 0) ? 1 : 0;
}

// Index is 2 for incoming plus 1 for friendly, the order in which areastats_add_totals fills the
// blocks; incoming friendly is block 3.
areastats_totals* areastats_totals_block(areastats_totals* totals, uint32_t incoming, uint32_t friendly)
{
    return &totals[(incoming ? 2 : 0) + (friendly ? 1 : 0)];
}

void areastats_totals_add_one(areastats_totals* b, uint32_t total, uint32_t target, float divisor, float seconds)
{
    float d = divisor != 0.0f ? divisor : 1.0f;
    float sec = seconds > 0.0f ? seconds : 1.0f;
    // Fractions are cut off at each step, and the rate is taken from the already truncated total:
    // 1000 with divisor 3 and 2 seconds gives 333 and then 166. Zero divisors and non-positive
    // seconds were replaced by 1 above.
    uint32_t t = (uint32_t)(total / d), g = (uint32_t)(target / d);
    uint32_t tps = (uint32_t)(t / sec), gps = (uint32_t)(g / sec);
    b->sum += t;
    b->sum_per_second += tps;
    if (t > b->largest) b->largest = t;
    if (tps > b->largest_per_second) b->largest_per_second = tps;
    b->target_sum += g;
    b->target_sum_per_second += gps;
    if (g > b->target_largest) b->target_largest = g;
    if (gps > b->target_largest_per_second) b->target_largest_per_second = gps;
}

void areastats_add_totals(agent_record* agent, areastats_totals* totals, const span_summary* s, uint32_t grouped,
                          uint32_t use_squad, float seconds)
{
    // The same rule as areastats_counted_for_totals, with grouped worked out once by the caller.
    if (!use_squad && grouped != (agent->ui_mark != 0)) return;
    areastats_totals_add_one(&totals[0], s->sums[2], s->sums[3], 1.0f, seconds);
    areastats_totals_add_one(&totals[1], s->sums[6], s->sums[7], 1.0f, seconds);
    areastats_totals_add_one(&totals[2], s->sums[0], s->sums[1], 1.0f, seconds);
    areastats_totals_add_one(&totals[3], s->sums[4], s->sums[5], 1.0f, seconds);
}

float areastats_sums(panel_record* record)
{
    areastats_params* p = areastats_params_of(record);
    areastats_state* s = areastats_state_of(record);
    if (!p || !s) return 0.0f;
    combat_context* c = combat_ctx();
    memset(s->totals, 0, sizeof s->totals);
    s->column_sum = 0.0f;
    s->largest_total = 0.0f;
    s->largest_per_second = 0.0f;
    // Any real total is below infinity, so the first row replaces it; with no rows it stays
    // infinite.
    s->smallest_total = INFINITY;
    float largest_preserved = 0.0f;
    // Holds the result of the last sort, which must therefore have been this panel's.
    uint32_t grouped = c->areastats_sort[AREASTATS_SORT_UNGROUPED] || c->areastats_sort[AREASTATS_SORT_COMBAT_FOUND];
    uint32_t window_ms = window_of(p);
    uint32_t n = s->row_count < areastats_row_limit ? s->row_count : areastats_row_limit;
    for (uint32_t i = 0; i < n && s->sorted[i]; i++) {
        agent_record* a = s->sorted[i];
        const span_summary* sum = a->scratch_ptr ? a->scratch_ptr : &a->self_scratch;
        // A window gives all rows the same divisor; otherwise each row uses its own span, at least
        // one second long.
        float seconds = window_ms ? (float)window_ms / 1000.0f : maxf(sum->seconds, 1.0f);
        areastats_add_totals(a, s->totals, sum, grouped, p->use_squad, seconds);
        s->column_sum += a->preserved_value;
        float total = (float)sum->sums[p->incoming ? 0 : 2];
        if (total > s->largest_total) s->largest_total = total;
        if (total < s->smallest_total) s->smallest_total = total;
        if (total / seconds > s->largest_per_second) s->largest_per_second = total / seconds;
        // The returned maximum skips rows that do not count for bars, while column_sum and the
        // largest and smallest totals include all rows.
        if (areastats_counted_for_bars(c, a) && a->preserved_value > largest_preserved)
            largest_preserved = a->preserved_value;
    }
    return largest_preserved;
}

// block must be the one for the same incoming and friendly values, or the shares would relate to a
// different sum. Incoming friendly reads sums 4 and 5, outgoing hostile 2 and 3.
void areastats_row_values(const span_summary* s, const areastats_totals* block, areastats_row_values_out* out,
                          uint32_t incoming, uint32_t friendly, agent_record* agent, uint32_t window_ms)
{
    uint32_t base = (incoming ? 0 : 2) + (friendly ? 4 : 0);
    uint32_t total = s->sums[base], target = s->sums[base + 1];
    float seconds = window_ms ? (float)window_ms / 1000.0f : s->seconds;
    float div = maxf(seconds, 1.0f);
    out->total = total;
    out->target = target;
    // Rates are rounded to the nearest number here, unlike the truncated ones in the totals, so
    // the drawn rows need not add up exactly to the total.
    out->per_second = (int32_t)lroundf((float)total / div);
    out->target_per_second = (int32_t)lroundf((float)target / div);
    out->share = out->target_share = 0.0f;
    // A row that is not counted for bars keeps a share of 0. For the others the floor of 1 covers
    // an empty block; 250 of a sum of 1000 gives 25.
    if (areastats_counted_for_bars(combat_ctx(), agent)) {
        out->share = (float)total / maxf((float)block->sum, 1.0f) * 100.0f;
        out->target_share = (float)target / maxf((float)block->target_sum, 1.0f) * 100.0f;
    }
}
