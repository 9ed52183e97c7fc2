/*
 * Computes what a detail panel shows for one agent: skill, target and subgroup tables, a summary,
 * the graphs and the log lines. detail_compute takes one view of the agent's events and hands it
 * to each step, so that they work on the same range; a graph or log step called without a view
 * takes its own. Graph series and log lines are built in fresh buffers and swapped into
 * detail_state under the agent's lock. The metrics tick and queued APCs start the work on the
 * metrics thread, and a finished range selection asks for it again.
 */
#include "ui/detail_compute.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "base/heap.h"
#include "base/pool.h"
#include "base/sys.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/direction.h"
#include "combat/intake.h"
#include "combat/process.h"
#include "combat/worker.h"
#include "host/main_state.h"
#include "ui/area_stats.h"
#include "ui/area_windows.h"
#include "ui/panel.h"

constexpr uint16_t kind_player = 12288;

void detail_state_init(detail_state* s, agent_record* agent)
{
    // Clears without freeing, so a state that already owns buffers has to go through
    // detail_state_free first or they leak.
    memset((void*)s, 0, sizeof *s);
    s->agent = agent;
    s->agent_id = agent ? agent->unique_id : 0;
    s->hover_skills = s->hover_targets = s->hover_subgroups = ~0ull;
    s->graph_width = 4;
    detail_table_set_init(&s->targets, detail_target_capacity_start);
    detail_table_set_init(&s->subgroups, detail_subgroup_capacity_start);
}

detail_state* detail_state_of(panel_record* record)
{
    if (!record || !record->name || strcmp(record->name, "detail") != 0) return nullptr;
    // A record whose state block is smaller than detail_state is refused, so callers that test for
    // null never read past its end.
    if (record->state_size < sizeof(detail_state)) return nullptr;
    return (detail_state*)record->state;
}

// ---- layouts ----

// A plot narrower than the divisor still gets one point per step rather than a division by 0.
static uint64_t at_least_one(int64_t v) { return v > 0 ? (uint64_t)v : 1; }

// Picks whole-second steps so that the points fit a quarter of the plot width. A span of 600 s at
// width 400 gives s = 600 and a limit of 100, so q = 6, the step is 7 s and there are 600 / 7 = 85
// points. Spans under 2 s, and an end before the start, count as 2 s.
detail_graph_layout detail_graph_points(uint64_t start, uint64_t end, int32_t graph_width)
{
    uint64_t span = end > start ? end - start : 0;
    uint64_t s = std::max<uint64_t>(span / 1000, 2);
    uint64_t q = s / at_least_one(graph_width / 4);
    return {(uint32_t)(s / (q + 1)), (q + 1) * 1000};
}

// Buckets are multiples of 250 ms, at most one per two units of width. A span of 60 s at width 160
// gives 240 quarter seconds and a limit of 80, so 80 buckets of 240 / 80 = 3 quarters, or 750 ms.
// Since u is at least 2 and the limit at least 1, the division never meets a zero.
detail_graph_layout detail_skill_buckets(uint64_t start, uint64_t end, int32_t graph_width)
{
    uint64_t span = end > start ? end - start : 0;
    uint64_t u = std::max<uint64_t>(span / 250, 2);
    uint64_t buckets = std::min<uint64_t>(u, at_least_one(graph_width / 2));
    return {(uint32_t)buckets, u / buckets * 250};
}

// The same scheme as the skill buckets in whole seconds: 120 s at width 120 gives 60 buckets of
// 2000 ms.
detail_graph_layout detail_target_buckets(uint64_t start, uint64_t end, int32_t graph_width)
{
    uint64_t span = end > start ? end - start : 0;
    uint64_t s = std::max<uint64_t>(span / 1000, 2);
    uint64_t buckets = std::min<uint64_t>(s, at_least_one(graph_width / 2));
    return {(uint32_t)buckets, s / buckets * 1000};
}

// Packs the two switches into the direction codes that events carry: incoming is bit 0 and
// friendly bit 1, so friendly and incoming together give 3.
static uint32_t panel_direction(const detail_state* s) { return (s->friendly ? 2u : 0u) + (s->incoming ? 1u : 0u); }

static bool direction_matches(const queued_event* e, uint32_t direction)
{
    // An event may belong to two directions at once; the skill and target graphs accept either,
    // while the damage graph looks at the primary one alone.
    return e->dir_primary == direction || (e->dir_has_secondary && e->dir_secondary == direction);
}

// A layout can have no points, and one float is allocated even then so that the series is still a
// real buffer. Callers add into the arrays without clearing them, so they depend on heap_alloc
// returning zeroed memory.
static float* new_series(uint32_t n) { return (float*)heap_alloc(sizeof(float) * (n ? n : 1)); }

// Swaps fresh arrays into the state's fields under the agent's lock and frees the old ones.
static void swap_series(agent_record* agent, float** fields[], float* fresh[], uint32_t n)
{
    // Freeing and replacing happen under one hold of the lock, so a reader holding it never meets
    // a freed array. The fresh arrays belong to the state from here on and the caller must not
    // free them.
    agent_lock(agent);
    for (uint32_t i = 0; i < n; i++) {
        heap_free(*fields[i]);
        *fields[i] = fresh[i];
    }
    agent_unlock(agent);
}

// ---- damage graph ----

static uint32_t reference_group(const detail_state* s)
{
    // Selections are stored plus one so that 0 can mean none; a stored 5 is group 4. A selected
    // target wins over the combat context's own target.
    if (s->target_selected) return s->target_selected - 1;
    combat_context* c = combat_ctx();
    if (c->target_id) return c->target_species;
    agent_record* t = combat_target(c, 1);
    // Players are grouped by profession and others by species, the value that is then compared
    // with an event's src_code and dst_code.
    if (t && t != c->sentinel) return t->kind == kind_player ? t->profession : t->species;
    return ~0u;
}

struct damage_sample {
    uint64_t time;
    uint32_t amount;
    uint32_t on_target;
};

struct damage_pass {
    std::vector<damage_sample> samples;
    uint32_t direction;
    uint32_t group;     // ~0: none, use the marks
};

static void damage_visit(queued_event* e, void* argument)
{
    auto* p = (damage_pass*)argument;
    if (e->dir_primary != p->direction) return;
    uint32_t amount = event_amount(e);
    if (!amount) return;
    // With a group, either side of the event may match it; without one, a mark on either side is
    // enough.
    uint32_t on = p->group == ~0u ? (e->src_marked || e->dst_marked)
                                  : (e->src_code == p->group || e->dst_code == p->group);
    p->samples.push_back({e->ev.time, amount, on});
}

// Makes a sliding damage rate: point j stands at start + step * (j + 1) and holds the damage of
// the window that ends there, divided by the window's seconds. The target series is the same sum
// over the samples flagged as on target, so it shares the points and the scale.
void detail_compute_graph(panel_record* record, const detail_view* given)
{
    detail_state* s = detail_state_of(record);
    if (!s || !s->agent) return;
    agent_record* agent = s->agent;
    // Stays empty when a view was given, so the detail_view_free further down leaves the caller's
    // view alone.
    detail_view own = {};
    const detail_view* v = detail_view_or_take(given, &own, agent, s->fight_span);
    const view_summary& view = v->view;
    detail_graph_layout layout = detail_graph_points(view.start_ms, view.end_ms, s->graph_width);
    damage_pass p;
    p.direction = panel_direction(s);
    p.group = reference_group(s);
    detail_walk_events(agent, &view, 0, s->exclude_mask, 0, damage_visit, &p);
    detail_view_free(&own);
    // The binary searches below need the samples in time order, which the walk is not relied on to
    // deliver.
    std::stable_sort(p.samples.begin(), p.samples.end(),
                     [](const damage_sample& a, const damage_sample& b) { return a.time < b.time; });
    // Prefix sums, so each point's window is two binary searches.
    std::vector<uint64_t> total(p.samples.size() + 1, 0), target(p.samples.size() + 1, 0);
    for (size_t i = 0; i < p.samples.size(); i++) {
        total[i + 1] = total[i] + p.samples[i].amount;
        target[i + 1] = target[i] + (p.samples[i].on_target ? p.samples[i].amount : 0);
    }
    uint64_t window = s->graph_window_ms ? s->graph_window_ms : detail_graph_window_default_ms;
    // A window shorter than the step would leave gaps between points where damage is never shown.
    // With a 7 s step, a 5 s window is widened to 7 s.
    window = std::max<uint64_t>(window, layout.step_ms);
    float* series = new_series(layout.count);
    float* tseries = new_series(layout.count);
    // Starting at 1 keeps damage_max above zero even when there was no damage at all.
    float largest = 1;
    for (uint32_t j = 0; j < layout.count; j++) {
        uint64_t t = view.start_ms + layout.step_ms * (j + 1);
        uint64_t from = t > window ? t - window : 0;
        // Comparing with <= makes lower_bound find the first sample later than the given time, so
        // a window excludes its start and includes its end. For t = 10000 and a window of 4000, a
        // sample at 6000 is left out and one at 10000 is counted; neighbouring windows never count
        // the same sample twice at their shared edge.
        auto by_time = [](const damage_sample& a, uint64_t v) { return a.time <= v; };
        size_t hi = std::lower_bound(p.samples.begin(), p.samples.end(), t, by_time) - p.samples.begin();
        size_t lo = std::lower_bound(p.samples.begin(), p.samples.end(), from, by_time) - p.samples.begin();
        float seconds = (float)window / 1000.0f;
        series[j] = std::max(0.0f, (float)(total[hi] - total[lo]) / seconds);
        tseries[j] = std::max(0.0f, (float)(target[hi] - target[lo]) / seconds);
        largest = std::max(largest, series[j]);
    }
    float* fresh[2] = {series, tseries};
    float** fields[2] = {&s->damage_series, &s->damage_target_series};
    swap_series(agent, fields, fresh, 2);
    agent_lock(agent);
    s->damage_points = layout.count;
    s->damage_max = largest;
    agent_unlock(agent);
}

// ---- buff graph ----

struct buff_change {
    uint64_t time;
    float amount;        // ms, negative for a removal
    uint32_t on_agent;   // the agent holds the buff
    uint32_t by_agent;   // the agent applied it
};

struct buff_pass {
    std::vector<buff_change> changes;
    std::vector<std::pair<uint64_t, uint32_t>> hits;   // time, skill of every strike and tick
    uint32_t buff;
    uint64_t id;
    uint64_t window[2];
    uint8_t mask;
    bool initial_seen;
};

static void buff_visit(queued_event* e, void* argument)
{
    auto* p = (buff_pass*)argument;
    const combat_event& v = e->ev;
    // Hits are gathered before the skill test, because the averages sample the buff at hits of
    // other skills too.
    if ((e->category == CAT_BUFF_DAMAGE || e->category == CAT_DIRECT_DAMAGE) && event_in_window(e, p->window, p->mask))
        p->hits.push_back({v.time, v.skill});
    if (v.skill != p->buff) return;
    bool statechange = e->category == CAT_STATECHANGE;
    uint64_t holder = 0, applier = 0;
    float amount = 0;
    if (statechange && v.statechange == SC_BUFF_INITIAL) {
        // Set even when the event lies outside the window, since the window test comes last. From
        // then on older applications and activations are skipped, as their remaining time is
        // already in the initial amount and would count twice.
        p->initial_seen = true;
        applier = v.src_id;
        // A destination that has a master is not taken as the holder, so a minion's buff does not
        // count for the agent.
        if (v.shields && !e->dst_has_master) holder = v.dst_id;
        if (!v.off_cycle) amount = (float)v.value;
    } else if (e->category == CAT_BUFF_APPLY) {
        // Newest first: once the initial state is seen, older applications are in it.
        if (p->initial_seen || v.off_cycle) return;
        applier = v.src_id;
        if (v.shields && !e->dst_has_master) holder = v.dst_id;
        amount = (float)v.value;
    } else if (statechange && v.statechange == SC_ACTIVATED_BUFF && !e->src_has_master && !p->initial_seen) {
        // The source is the holder here and no applier is noted, so this amount reaches the
        // agent's own series but not the applied one.
        holder = v.src_id;
        amount = (float)v.value;
    } else if (e->category == CAT_BUFF_REMOVE && (v.buff_remove == 2 || v.buff_remove == 3) && v.shields &&
               !e->src_has_master) {
        // For a removal the source is the side that loses the buff. The amount is negative and
        // takes back time that the application had spread over later steps.
        holder = v.src_id;
        amount = -(float)v.value;
    } else if (statechange && v.statechange == SC_RESET_BUFF && v.shields && !e->src_has_master) {
        holder = v.src_id;
        // A reset carries the lost duration in overstack, not in value.
        amount = -(float)v.overstack;
    }
    // Amount is still 0 for events that matched no branch and for an off_cycle initial state, so
    // both are dropped here.
    if (amount == 0 || !event_in_window(e, p->window, p->mask)) return;
    // Removals never count as applied by the agent: the applied series shows what was given out,
    // whatever became of it later.
    p->changes.push_back({v.time, amount, holder == p->id, amount > 0 && applier == p->id});
}

// Turns each change into a duration laid out along the time steps, so on[j] ends up as the average
// number of stacks the agent held during step j, and from[j] as the stack time it applied, in
// steps. It then averages on[j] over the moments of the hits, once for all hits and once for the
// selected skill.
void detail_compute_buff_graph(panel_record* record, const detail_view* given)
{
    detail_state* s = detail_state_of(record);
    if (!s || !s->agent || !s->buff_selected) return;
    agent_record* agent = s->agent;
    // Read once, so that a selection changed during the computation cannot mix two skills in one
    // average.
    uint32_t skill_selected = s->skill_selected;
    detail_view own = {};
    const detail_view* v = detail_view_or_take(given, &own, agent, s->fight_span);
    const view_summary& view = v->view;
    detail_graph_layout layout = detail_graph_points(view.start_ms, view.end_ms, s->graph_width);
    buff_pass p;
    p.buff = s->buff_selected - 1;
    p.id = agent->unique_id;
    p.window[0] = view.start_ms;
    p.window[1] = view.end_ms;
    p.mask = s->exclude_mask;
    p.initial_seen = false;
    // A selected skill that is not a buff skips the walk and leaves both series at zero. The walk
    // gets no exclusion mask, unlike the other graphs: buff_visit has to see the initial state
    // first and applies the mask itself.
    if (skill_record_at(combat_ctx(), p.buff)->is_buff)
        detail_walk_events(agent, &view, 0, 0, 1, buff_visit, &p);
    uint32_t n = layout.count;
    float* on = new_series(n);
    float* from = new_series(n);
    double step = (double)layout.step_ms;
    for (const buff_change& c : p.changes) {
        // The times are unsigned, so an earlier change would wrap to a huge position.
        if (c.time < view.start_ms) continue;
        double position = (double)(c.time - view.start_ms) / step;
        uint32_t j = (uint32_t)position;
        double remaining = fabs((double)c.amount) / step;
        // The first step is filled only from the change's own moment on. With a step of 1000 ms, a
        // 3000 ms application 2500 ms after the start has position 2.5 and remaining 3: step 2
        // gets 0.5, steps 3 and 4 get 1 each and step 5 gets the last 0.5. A removal subtracts in
        // the same pattern, and whatever reaches past the last step is cut off.
        double first = 1.0 - (position - j);
        float sign = c.amount > 0 ? 1.0f : -1.0f;
        for (bool head = true; j < n && remaining > 0; j++, head = false) {
            double part = std::min(head ? first : 1.0, remaining);
            remaining -= part;
            if (c.on_agent) on[j] += sign * (float)part;
            if (c.by_agent) from[j] += (float)part;
        }
    }
    float max_on = 0, max_from = 0;
    for (uint32_t j = 0; j < n; j++) {
        max_on = std::max(max_on, on[j]);
        max_from = std::max(max_from, from[j]);
    }
    double all_sum = 0, sel_sum = 0;
    uint32_t all_count = 0, sel_count = 0;
    for (const auto& h : p.hits) {
        if (h.first < view.start_ms) continue;
        uint64_t j = (h.first - view.start_ms) / layout.step_ms;
        if (j >= n) continue;
        // Each hit samples the stacks of its own step, so two hits in steps holding 2 and 4
        // average 3. Steps without hits have no weight.
        all_sum += on[j];
        all_count++;
        if (skill_selected && h.second == skill_selected - 1) {
            sel_sum += on[j];
            sel_count++;
        }
    }
    detail_view_free(&own);
    float* fresh[2] = {on, from};
    float** fields[2] = {&s->buff_on_agent, &s->buff_from_agent};
    swap_series(agent, fields, fresh, 2);
    agent_lock(agent);
    s->buff_points = n;
    s->buff_max_on = max_on;
    s->buff_max_from = max_from;
    // The divisor is at least 1, so without hits the average is 0 and not a division by zero.
    s->buff_avg_all = (float)(all_sum / std::max<uint32_t>(all_count, 1));
    s->buff_avg_selected = (float)(sel_sum / std::max<uint32_t>(sel_count, 1));
    agent_unlock(agent);
}

// ---- skill and target graphs ----

struct bucket_pass {
    float* amounts;
    // Null in the target graph's pass, as is counts, so target_graph_visit may write to amounts
    // alone.
    float* zeroes;
    float* counts;
    uint32_t buckets;
    uint64_t start;
    uint64_t bucket_ms;
    uint32_t direction;
    uint32_t key;         // the skill, or the group
};

// Tells whether an event belongs in the plot, by time and by direction. The index is not written
// for an event outside the buckets, so callers may use it only after a true result.
static bool bucket_of(const bucket_pass* p, const queued_event* e, uint32_t* j)
{
    // Checked before the unsigned subtraction, which would otherwise wrap.
    if (e->ev.time < p->start) return false;
    uint64_t k = (e->ev.time - p->start) / p->bucket_ms;
    if (k >= p->buckets) return false;
    *j = (uint32_t)k;
    return direction_matches(e, p->direction);
}

static void skill_graph_visit(queued_event* e, void* argument)
{
    auto* p = (bucket_pass*)argument;
    const combat_event& v = e->ev;
    uint32_t j;
    // The order matters: bucket_of comes last and sets j, so j is valid once this line is passed.
    if (v.skill != p->key || e->category == CAT_STATECHANGE || !bucket_of(p, e, &j)) return;
    switch (e->category) {
    case CAT_ACTIVATION:
    case CAT_BUFF_REMOVE:
        // Activations and buff removals share this test, and an event adds one count only when its
        // activation field says a cast began.
        if (v.activation == ACT_START) p->counts[j] += 1;
        break;
    case CAT_DIRECT_DAMAGE:
    case CAT_DIRECT_HEAL:
        p->amounts[j] += (float)v.value;
        // A strike or heal of 0 counts as a zero unless it killed or downed, results that are
        // meaningful without a value. Nonzero strikes add to the amounts but not to the counts.
        if (v.value == 0 && v.result != RESULT_KILL && v.result != RESULT_DOWN) p->zeroes[j] += 1;
        break;
    case CAT_BUFF_DAMAGE:
        // Ticks add no amount: each is counted either as a zero or as a normal count, so the total
        // of both is the number of ticks.
        if (v.buff_damage == 0) p->zeroes[j] += 1;
        else p->counts[j] += 1;
        break;
    case CAT_BUFF_APPLY:
        p->amounts[j] += (float)v.value;
        // The applied duration is summed for every application, but the count rises only when
        // overstack is set and off_cycle is not.
        if (v.overstack && !v.off_cycle) p->counts[j] += 1;
        break;
    default: break;
    }
}

static void target_graph_visit(queued_event* e, void* argument)
{
    auto* p = (bucket_pass*)argument;
    uint32_t j;
    if (e->category == CAT_STATECHANGE || e->category == CAT_ACTIVATION) return;
    // The group may be on either side, so the same test serves outgoing and incoming damage; the
    // direction is settled by bucket_of.
    if (e->src_code != p->key && e->dst_code != p->key) return;
    if (!bucket_of(p, e, &j)) return;
    p->amounts[j] += (float)event_amount(e);
}

// Sorts the selected skill's events into time buckets, with amounts, zeroes and counts filled in a
// single walk. It does nothing while no skill is selected, so the previous series stay in the
// state.
void detail_compute_skill_graph(panel_record* record, const detail_view* given)
{
    detail_state* s = detail_state_of(record);
    if (!s || !s->agent || !s->skill_selected) return;
    agent_record* agent = s->agent;
    detail_view own = {};
    const detail_view* v = detail_view_or_take(given, &own, agent, s->fight_span);
    const view_summary& view = v->view;
    detail_graph_layout layout = detail_skill_buckets(view.start_ms, view.end_ms, s->graph_width);
    bucket_pass p = {new_series(layout.count), new_series(layout.count), new_series(layout.count), layout.count,
                     view.start_ms, layout.step_ms, panel_direction(s), s->skill_selected - 1};
    detail_walk_events(agent, &view, 0, s->exclude_mask, 1, skill_graph_visit, &p);
    detail_view_free(&own);
    // The draw plots counts plus zeroes as a series of its own: made here, once per computation.
    float* totals = new_series(p.buckets);
    // Both maxima start at 1, so an empty graph still has a usable scale.
    float max_amount = 1, max_count = 1;
    for (uint32_t j = 0; j < p.buckets; j++) {
        totals[j] = p.counts[j] + p.zeroes[j];
        max_amount = std::max(max_amount, p.amounts[j]);
        max_count = std::max(max_count, totals[j]);
    }
    float* fresh[4] = {p.amounts, p.zeroes, p.counts, totals};
    float** fields[4] = {&s->skill_amounts, &s->skill_zeroes, &s->skill_counts, &s->skill_totals};
    swap_series(agent, fields, fresh, 4);
    agent_lock(agent);
    s->skill_buckets = p.buckets;
    s->skill_max_amount = max_amount;
    s->skill_max_count = max_count;
    agent_unlock(agent);
}

// The selected group's event amounts per time bucket, in the panel's direction. As with the skill
// graph, the old series stays when nothing is selected.
void detail_compute_target_graph(panel_record* record, const detail_view* given)
{
    detail_state* s = detail_state_of(record);
    if (!s || !s->agent || !s->target_selected) return;
    agent_record* agent = s->agent;
    detail_view own = {};
    const detail_view* v = detail_view_or_take(given, &own, agent, s->fight_span);
    const view_summary& view = v->view;
    detail_graph_layout layout = detail_target_buckets(view.start_ms, view.end_ms, s->graph_width);
    bucket_pass p = {new_series(layout.count), nullptr, nullptr, layout.count, view.start_ms, layout.step_ms,
                     panel_direction(s), s->target_selected - 1};
    detail_walk_events(agent, &view, 0, s->exclude_mask, 1, target_graph_visit, &p);
    detail_view_free(&own);
    float largest = 1;
    for (uint32_t j = 0; j < p.buckets; j++) largest = std::max(largest, p.amounts[j]);
    float* fresh[1] = {p.amounts};
    float** fields[1] = {&s->target_amounts};
    swap_series(agent, fields, fresh, 1);
    agent_lock(agent);
    s->target_buckets = p.buckets;
    s->target_max = largest;
    agent_unlock(agent);
}

// ---- the whole computation ----

static void compute_log(panel_record* record, detail_state* s, const detail_view* view);

// Refreshes the whole panel from one view. The order is part of the contract: the exclusion mask
// is stored before the graphs, which read it from the state; skills are counted before their
// tables are built; and the summary comes after the skill tables because it reads their rows. The
// view is freed last, since each step borrows it.
void detail_compute(panel_record* record)
{
    detail_state* s = detail_state_of(record);
    if (!s || !s->agent) return;
    agent_record* agent = s->agent;
    uint32_t fight_span = s->fight_span;
    uint8_t options[6];
    // The switches are copied first, so the mask is made from one reading and the same mask goes
    // to all the steps even if a switch changes meanwhile.
    memcpy(options, s->exclude, sizeof options);
    uint8_t mask = detail_exclusion_mask(options);
    s->exclude_mask = mask;

    detail_view v;
    detail_view_take(&v, agent, fight_span);
    detail_count_skills(&s->skills, agent, fight_span, &v);
    detail_build_skill_tables(&s->skills, agent, fight_span, mask, &v);

    // The span summary without a panel is the view's duration; the Summary needs the damage
    // sums over the same view too, so they are taken here.
    span_summary span = {};
    const view_summary& view = v.view;
    // An end at or before the start gives a duration of 0, where the unsigned difference would be
    // enormous.
    span.seconds = view.end_ms > view.start_ms ? (float)(view.end_ms - view.start_ms) / 1000.0f : 0.0f;
    uint64_t window[2] = {view.start_ms, view.end_ms};
    agent_span_sums(agent, view.events, window, mask, fight_span, span.sums);
    agent_lock(agent);
    s->span = span;
    agent_unlock(agent);

    detail_build_summary(agent, (const skill_row*)s->skills.rows[0], (const skill_row*)s->skills.rows[1], &span,
                         s->skills.capacity, &s->summary, fight_span, mask, &v);
    detail_build_target_tables(&s->targets, agent, fight_span, mask, &v);
    detail_build_subgroup_tables(&s->subgroups, agent, fight_span, mask, &v);

    detail_compute_graph(record, &v);
    if (s->skill_selected) detail_compute_skill_graph(record, &v);
    if (s->buff_selected) detail_compute_buff_graph(record, &v);
    if (s->target_selected) detail_compute_target_graph(record, &v);
    // Tab 2 is the log tab, and formatting lines is skipped while another tab is shown.
    if (s->tab == 2) {
        compute_log(record, s, &v);
    } else {
        // Lines made now would go unseen; the tab asks for fresh ones when it is shown again.
        agent_lock(agent);
        s->log_made.made = 0;
        agent_unlock(agent);
    }
    detail_view_free(&v);
    // Replaces the stamp that the metrics tick set beforehand, so the next interval counts from
    // the end of the computation. A queued recompute therefore also puts off the next tick's.
    s->computed_ms = clock_now_ms();
}

// Computations run on the metrics thread without the Detail id pool's lock: a panel closed
// meanwhile keeps its memory until its free, long after (the registry's deferred free).
void CALLBACK detail_compute_apc(ULONG_PTR record) { detail_compute((panel_record*)record); }

void detail_state_free(detail_state* s)
{
    heap_free(s->log_lines);
    heap_free(s->filter_skills);
    heap_free(s->filter_targets);
    heap_free(s->filter_log);
    heap_free(s->log_filter_used);
    heap_free(s->log_widths);
    s->log_widths = nullptr;
    s->log_widths_generation = 0;
    s->log_lines = s->filter_skills = s->filter_targets = s->filter_log = s->log_filter_used = nullptr;
    s->log_count = 0;
    // Keeps detail_log_current from reporting the freed lines as up to date.
    s->log_made.made = 0;
    detail_table_set_free(&s->skills);
    detail_table_set_free(&s->targets);
    detail_table_set_free(&s->subgroups);
    detail_summary_free(&s->summary);
    float** series[] = {&s->damage_series, &s->damage_target_series, &s->skill_amounts, &s->skill_zeroes,
                        &s->skill_counts, &s->skill_totals, &s->buff_on_agent, &s->buff_from_agent,
                        &s->target_amounts};
    for (float** f : series) {
        heap_free(*f);
        *f = nullptr;
    }
}

// ---- range selection ----

static void range_pair(detail_state* s, uint64_t** start, uint64_t** end)
{
    // A whole-fight range lives in the combat context and is shared by the panels in that mode;
    // otherwise the range belongs to the agent. Callers hold the agent's lock while they write
    // through these pointers.
    if (s->fight_span) {
        *start = &combat_ctx()->history_view_start;
        *end = &combat_ctx()->history_view_end;
    } else {
        *start = &s->agent->view_start_override;
        *end = &s->agent->view_end_override;
    }
}

static void range_recompute(panel_record* record, detail_state* s)
{
    // A changed fight range affects more than this panel, so the windows are reset together; a
    // range on the agent needs just this panel's recompute, queued to the metrics thread.
    if (s->fight_span) {
        worker_reset_all_windows(combat_ctx(), 0);
        return;
    }
    HANDLE thread = g_main.thread_metrics;
    if (thread && thread != INVALID_HANDLE_VALUE) QueueUserAPC(detail_compute_apc, thread, (ULONG_PTR)record);
}

// Maps a position on the plot to a time: in a view from 10000 to 70000, a fraction of 0.25 gives
// 25000. Negative fractions and NaN fail the comparison and become 0, which is the start of the
// view.
static uint64_t range_time(const view_summary& view, float fraction)
{
    double f = fraction > 0 ? fraction : 0;
    uint64_t span = view.end_ms > view.start_ms ? view.end_ms - view.start_ms : 0;
    return view.start_ms + (uint64_t)llround((double)span * f);
}

// A press while a range exists clears it and recomputes at once. Otherwise it stores the start
// alone, and nothing is recomputed until the release supplies the other end.
void detail_range_press(panel_record* record, float fraction)
{
    detail_state* s = detail_state_of(record);
    if (!s || !s->agent) return;
    uint64_t *start, *end;
    range_pair(s, &start, &end);
    view_summary view = {};
    agent_summary_fill(s->agent, &view, s->fight_span);
    agent_lock(s->agent);
    bool clearing = *start || *end;
    if (clearing) *start = *end = 0;
    else *start = range_time(view, fraction);
    agent_unlock(s->agent);
    if (clearing) range_recompute(record, s);
}

// Completes the range begun by the press, in either drag direction: a press at 40000 and a release
// at 25000 store 25000 to 40000.
void detail_range_release(panel_record* record, float fraction)
{
    detail_state* s = detail_state_of(record);
    if (!s || !s->agent) return;
    uint64_t *start, *end;
    range_pair(s, &start, &end);
    // No start means that the press just cleared a range, so its release must not begin a new one.
    if (!*start) return;
    view_summary view = {};
    agent_summary_fill(s->agent, &view, s->fight_span);
    uint64_t t = range_time(view, fraction);
    agent_lock(s->agent);
    // A release at the press time is a plain click: it drops the range and also the skill, buff
    // and target selections.
    if (t == *start) {
        *start = *end = 0;
        s->skill_selected = s->buff_selected = s->target_selected = 0;
    } else if (t < *start) {
        *end = *start;
        *start = t;
    } else {
        *end = t;
    }
    agent_unlock(s->agent);
    range_recompute(record, s);
}

// ---- log tab ----

// The line formatter reads the two sides as records, while a stored event names them by
// unique id: each line formats a copy whose sides are the records found for those ids (the
// sentinel for an id that is no longer tracked), so no stored id is ever used as an address.
// The tracked agents are looked up once per set of lines, sorted by id.
struct side_lookup {
    std::vector<std::pair<uint64_t, agent_record*>> known;
    agent_record* find(uint64_t id, agent_record* sentinel) const
    {
        auto at = std::lower_bound(known.begin(), known.end(), id,
                                   [](const std::pair<uint64_t, agent_record*>& k, uint64_t v) { return k.first < v; });
        // lower_bound returns the first id that is not smaller, so the id itself still has to be
        // compared.
        return at != known.end() && at->first == id ? at->second : sentinel;
    }
};

static void side_lookup_fill(side_lookup* l, combat_context* c, agent_record* agent)
{
    // The shown agent goes in first and is skipped in the loop: it is found even when it no longer
    // has a tracked slot, and it is not listed twice.
    l->known.push_back({agent->unique_id, agent});
    combat_slots_lock(c);
    for (uint32_t i = 0; i < c->slot_count; i++) {
        agent_record* r = combat_tracked_at(c, i);
        if (r != c->sentinel && r != agent) l->known.push_back({r->unique_id, r});
    }
    combat_slots_unlock(c);
    std::sort(l->known.begin(), l->known.end());
}

// Gathers the options that decide which lines are made. The set is stored with the lines and later
// compared as raw bytes, so an option that changes the lines has to be added here or the log would
// not be refreshed for it.
detail_log_options detail_log_options_of(const detail_state* s)
{
    detail_log_options o = {};
    o.limit = s->log_limit;
    o.fight_span = s->fight_span;
    o.incoming = s->incoming ? 1 : 0;
    o.exclude_mask = s->exclude_mask;
    o.detailed = s->log_detailed;
    o.hide_minion = s->log_hide_minion;
    o.show_activation = s->log_show_activation;
    o.show_buffremove = s->log_show_buffremove;
    o.show_buffapply = s->log_show_buffapply;
    o.hide_buffdamage = s->log_hide_buffdamage;
    o.hide_strikedamage = s->log_hide_strikedamage;
    o.hide_defiance = s->log_hide_defiance;
    o.hide_crowdcontrol = s->log_hide_crowdcontrol;
    o.made = 1;
    return o;
}

// Tells whether the stored lines still fit the panel's options and filter text. A null filter
// equals an empty one, on both sides of the comparison.
bool detail_log_current(const detail_state* s, const char* filter)
{
    if (!s->log_made.made) return false;
    detail_log_options now = detail_log_options_of(s);
    if (memcmp(&now, &s->log_made, sizeof now) != 0) return false;
    const char* used = s->log_filter_used ? s->log_filter_used : "";
    return strcmp(filter ? filter : "", used) == 0;
}

// The log tab's selection by options read once, so that the lines match the options
// stored with them.
static bool log_selects(const detail_log_options& o, const queued_event* e)
{
    uint8_t cat = e->category;
    // State changes pass before the direction and hide tests, so no option removes them.
    if (cat == CAT_STATECHANGE) return true;
    // Accepts the friendly and the other variant alike: outgoing takes directions 0 and 2,
    // incoming takes 1 and 3. The panel's friendly switch has no effect on the log.
    int32_t d = (int32_t)e->dir_primary - (o.incoming ? 1 : 0);
    if (d != 0 && d != 2) return false;
    if (o.hide_minion && e->src_has_master) return false;
    switch (cat) {
    case CAT_ACTIVATION:
    case CAT_SNAPSHOT: return o.show_activation != 0;
    case CAT_BUFF_REMOVE: return o.show_buffremove != 0;
    case CAT_BUFF_APPLY: return o.show_buffapply != 0;
    case CAT_BUFF_DAMAGE: return !o.hide_buffdamage;
    case CAT_DEFIANCE: return !o.hide_defiance;
    case CAT_CROWD_CONTROL: return !o.hide_crowdcontrol;
    case CAT_DIRECT_DAMAGE: return !o.hide_strikedamage;
    default: return true;
    }
}

// Builds a new set of lines, newest event first, then swaps it in together with the options and
// filter it was made from. An event takes a line only after passing the window, the options, the
// formatter and the text filter, so the limit counts finished lines.
uint32_t detail_log_collect(panel_record* record, const char* filter, const detail_view* given)
{
    detail_state* s = detail_state_of(record);
    if (!s || !s->agent) return 0;
    agent_record* agent = s->agent;
    detail_log_options o = detail_log_options_of(s);
    char wanted[detail_line_bytes] = {};
    if (filter) strncpy(wanted, filter, sizeof wanted - 1);
    // A negative limit means no lines and 0 means the maximum; larger values are cut to
    // detail_log_lines, the size of the buffer.
    uint32_t limit = o.limit < 0 ? 0 : o.limit == 0 ? detail_log_lines : (uint32_t)o.limit;
    if (limit > detail_log_lines) limit = detail_log_lines;
    char* lines = (char*)heap_alloc((size_t)detail_log_lines * detail_line_bytes);
    uint32_t n = 0;
    detail_view own = {};
    // With a limit of 0 no view is taken, but the empty set is still stored below, so it counts as
    // current and is not asked for again and again.
    const detail_view* v = limit ? detail_view_or_take(given, &own, agent, o.fight_span) : nullptr;
    if (v && v->view.events) {
        combat_context* c = combat_ctx();
        uint64_t window[2] = {v->view.start_ms, v->view.end_ms};
        side_lookup sides;
        // Filled before the event pool is locked, because it takes the slots lock: the two are not
        // held together here.
        side_lookup_fill(&sides, c, agent);
        slot_pool* events = v->view.events;
        pool_lock(events);
        pool_iterator it;
        for (auto* e = (queued_event*)pool_iter_newest(events, &it); e && n < limit;
             e = (queued_event*)pool_iter_newest_next(events, &it)) {
            if (!event_in_window(e, window, o.exclude_mask) || !log_selects(o, e)) continue;
            // The slot stays the same until n advances, so a line that the formatter or the filter
            // rejects is overwritten by the next one.
            char* line = lines + (size_t)n * detail_line_bytes;
            queued_event copy = *e;
            copy.ev.src_id = e->src_raw ? 0 : (uint64_t)(uintptr_t)sides.find(e->ev.src_id, c->sentinel);
            copy.ev.dst_id = e->dst_raw ? 0 : (uint64_t)(uintptr_t)sides.find(e->ev.dst_id, c->sentinel);
            if (!event_format_area(c, &copy, agent, c->sentinel, line, detail_line_bytes, o.incoming + 1u,
                                   v->newest_ms, o.detailed))
                continue;
            // The filter is a case-sensitive search in the finished text, so it can match whatever
            // the line shows, names included.
            if (wanted[0] && !strstr(line, wanted)) continue;
            n++;
        }
        pool_unlock(events);
    }
    detail_view_free(&own);
    char* used = (char*)heap_alloc(detail_line_bytes);
    memcpy(used, wanted, sizeof wanted);
    // Lines, filter, count and options change under one hold of the lock, so a reader holding it
    // sees a matching set. Both buffers now belong to the state.
    agent_lock(agent);
    heap_free(s->log_lines);
    heap_free(s->log_filter_used);
    s->log_lines = lines;
    s->log_filter_used = used;
    s->log_count = n;
    s->log_made = o;
    s->log_generation++;
    agent_unlock(agent);
    return n;
}

// The filter text is the render thread's: read it once into a copy (a torn read only makes
// lines that do not match the text, and the draw asks again).
static void compute_log(panel_record* record, detail_state* s, const detail_view* view)
{
    char filter[detail_line_bytes] = {};
    // Copies one byte less than the zeroed array holds, so the text is terminated whatever was
    // read. The filter buffer must have at least that many bytes.
    if (s->filter_log) memcpy(filter, (const void*)s->filter_log, sizeof filter - 1);
    detail_log_collect(record, filter, view);
}

void CALLBACK detail_log_apc(ULONG_PTR argument)
{
    auto* record = (panel_record*)argument;
    detail_state* s = detail_state_of(record);
    if (!s || !s->agent) return;
    // Cleared before the lines are made, so a request that arrives during the work can queue
    // another pass instead of being lost.
    InterlockedExchange(&s->log_queued, 0);
    compute_log(record, s, nullptr);
}

// ---- metrics thread ----

// Each Detail panel named in the id pool, by ids copied under the pool's lock.
template <typename F> static void each_detail(F f)
{
    panel_registry* registry = panel_registry_get();
    if (!registry->records || !registry->detail_ids) return;
    uint32_t* ids = nullptr;
    uint32_t n = area_panel_ids(registry->detail_ids, &ids);
    for (uint32_t i = 0; i < n; i++) {
        panel_record* r = panel_by_id(registry, ids[i]);
        // Both callbacks depend on the state test, which rules out a reused id that now names
        // another kind of panel.
        if (r && r->enabled && detail_state_of(r)) f(r);
    }
    heap_free(ids);
}

void detail_metrics_tick(combat_context* c)
{
    each_detail([&](panel_record* r) {
        detail_state* s = detail_state_of(r);
        // Hidden panels and those left with the sentinel cost nothing here; their stamp is not
        // touched, so they are due as soon as they qualify again.
        if (!r->visible || !s->agent || s->agent == c->sentinel) return;
        uint64_t now = clock_now_ms();
        if (now - s->computed_ms <= detail_recompute_interval_ms) return;
        // Stamped here as well, because detail_compute can return early without setting it.
        s->computed_ms = now;
        uint64_t t0 = clock_units(1000);
        detail_compute(r);
        area_sleep_as_long(t0);
    });
}

void detail_queue_recomputes(combat_context*, void* metrics_thread)
{
    if (!metrics_thread || metrics_thread == INVALID_HANDLE_VALUE) return;
    // Neither visibility nor the interval is tested, so hidden panels are recomputed too.
    each_detail([&](panel_record* r) { QueueUserAPC(detail_compute_apc, (HANDLE)metrics_thread, (ULONG_PTR)r); });
}

// The metrics pass reaches the Detail windows through its two hooks.
static const bool hooks_installed = [] {
    area_detail_tick = detail_metrics_tick;
    area_detail_queue = detail_queue_recomputes;
    return true;
}();
