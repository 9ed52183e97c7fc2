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

static combat_context* ctx() { return &g_combat; }

constexpr uint16_t kind_player = 12288;

void detail_state_init(detail_state* s, agent_record* agent)
{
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
    if (record->state_size < sizeof(detail_state)) return nullptr;
    return (detail_state*)record->state;
}

// ---- layouts ----

// A plot narrower than the divisor still gets one point per step rather than a division by 0.
static uint64_t at_least_one(int64_t v) { return v > 0 ? (uint64_t)v : 1; }

detail_graph_layout detail_graph_points(uint64_t start, uint64_t end, int32_t graph_width)
{
    uint64_t span = end > start ? end - start : 0;
    uint64_t s = std::max<uint64_t>(span / 1000, 2);
    uint64_t q = s / at_least_one(graph_width / 4);
    return {(uint32_t)(s / (q + 1)), (q + 1) * 1000};
}

detail_graph_layout detail_skill_buckets(uint64_t start, uint64_t end, int32_t graph_width)
{
    uint64_t span = end > start ? end - start : 0;
    uint64_t u = std::max<uint64_t>(span / 250, 2);
    uint64_t buckets = std::min<uint64_t>(u, at_least_one(graph_width / 2));
    return {(uint32_t)buckets, u / buckets * 250};
}

detail_graph_layout detail_target_buckets(uint64_t start, uint64_t end, int32_t graph_width)
{
    uint64_t span = end > start ? end - start : 0;
    uint64_t s = std::max<uint64_t>(span / 1000, 2);
    uint64_t buckets = std::min<uint64_t>(s, at_least_one(graph_width / 2));
    return {(uint32_t)buckets, s / buckets * 1000};
}

static uint32_t panel_direction(const detail_state* s) { return (s->friendly ? 2u : 0u) + (s->incoming ? 1u : 0u); }

static bool direction_matches(const queued_event* e, uint32_t direction)
{
    return e->dir_primary == direction || (e->dir_has_secondary && e->dir_secondary == direction);
}

static float* new_series(uint32_t n) { return (float*)heap_alloc(sizeof(float) * (n ? n : 1)); }

// Swaps fresh arrays into the state's fields under the agent's lock and frees the old ones.
static void swap_series(agent_record* agent, float** fields[], float* fresh[], uint32_t n)
{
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
    if (s->target_selected) return s->target_selected - 1;
    combat_context* c = ctx();
    if (c->target_id) return c->target_species;
    agent_record* t = combat_target(c, 1);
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
    uint32_t on = p->group == ~0u ? (e->src_marked || e->dst_marked)
                                  : (e->src_code == p->group || e->dst_code == p->group);
    p->samples.push_back({e->ev.time, amount, on});
}

void detail_compute_graph(panel_record* record)
{
    detail_state* s = detail_state_of(record);
    if (!s || !s->agent) return;
    agent_record* agent = s->agent;
    uint32_t fight_span = s->fight_span;
    view_summary view = {};
    agent_summary_fill(agent, &view, fight_span);
    detail_graph_layout layout = detail_graph_points(view.start_ms, view.end_ms, s->graph_width);
    damage_pass p;
    p.direction = panel_direction(s);
    p.group = reference_group(s);
    detail_walk_events(agent, &view, fight_span, s->exclude_mask, 0, damage_visit, &p);
    std::stable_sort(p.samples.begin(), p.samples.end(),
                     [](const damage_sample& a, const damage_sample& b) { return a.time < b.time; });
    // Prefix sums, so each point's window is two binary searches.
    std::vector<uint64_t> total(p.samples.size() + 1, 0), target(p.samples.size() + 1, 0);
    for (size_t i = 0; i < p.samples.size(); i++) {
        total[i + 1] = total[i] + p.samples[i].amount;
        target[i + 1] = target[i] + (p.samples[i].on_target ? p.samples[i].amount : 0);
    }
    uint64_t window = s->graph_window_ms ? s->graph_window_ms : detail_graph_window_default_ms;
    window = std::max<uint64_t>(window, layout.step_ms);
    float* series = new_series(layout.count);
    float* tseries = new_series(layout.count);
    float largest = 1;
    for (uint32_t j = 0; j < layout.count; j++) {
        uint64_t t = view.start_ms + layout.step_ms * (j + 1);
        uint64_t from = t > window ? t - window : 0;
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
    if ((e->category == CAT_BUFF_DAMAGE || e->category == CAT_DIRECT_DAMAGE) && event_in_window(e, p->window, p->mask))
        p->hits.push_back({v.time, v.skill});
    if (v.skill != p->buff) return;
    bool statechange = e->category == CAT_STATECHANGE;
    uint64_t holder = 0, applier = 0;
    float amount = 0;
    if (statechange && v.statechange == SC_BUFF_INITIAL) {
        p->initial_seen = true;
        applier = v.src_id;
        if (v.shields && !e->dst_has_master) holder = v.dst_id;
        if (!v.off_cycle) amount = (float)v.value;
    } else if (e->category == CAT_BUFF_APPLY) {
        // Newest first: once the initial state is seen, older applications are in it.
        if (p->initial_seen || v.off_cycle) return;
        applier = v.src_id;
        if (v.shields && !e->dst_has_master) holder = v.dst_id;
        amount = (float)v.value;
    } else if (statechange && v.statechange == SC_ACTIVATED_BUFF && !e->src_has_master && !p->initial_seen) {
        holder = v.src_id;
        amount = (float)v.value;
    } else if (e->category == CAT_BUFF_REMOVE && (v.buff_remove == 2 || v.buff_remove == 3) && v.shields &&
               !e->src_has_master) {
        holder = v.src_id;
        amount = -(float)v.value;
    } else if (statechange && v.statechange == SC_RESET_BUFF && v.shields && !e->src_has_master) {
        holder = v.src_id;
        amount = -(float)v.overstack;
    }
    if (amount == 0 || !event_in_window(e, p->window, p->mask)) return;
    p->changes.push_back({v.time, amount, holder == p->id, amount > 0 && applier == p->id});
}

void detail_compute_buff_graph(panel_record* record)
{
    detail_state* s = detail_state_of(record);
    if (!s || !s->agent || !s->buff_selected) return;
    agent_record* agent = s->agent;
    uint32_t fight_span = s->fight_span;
    uint32_t skill_selected = s->skill_selected;
    view_summary view = {};
    agent_summary_fill(agent, &view, fight_span);
    detail_graph_layout layout = detail_graph_points(view.start_ms, view.end_ms, s->graph_width);
    buff_pass p;
    p.buff = s->buff_selected - 1;
    p.id = agent->unique_id;
    p.window[0] = view.start_ms;
    p.window[1] = view.end_ms;
    p.mask = s->exclude_mask;
    p.initial_seen = false;
    if (skill_record_at(ctx(), p.buff)->is_buff)
        detail_walk_events(agent, &view, fight_span, 0, 1, buff_visit, &p);
    uint32_t n = layout.count;
    float* on = new_series(n);
    float* from = new_series(n);
    double step = (double)layout.step_ms;
    for (const buff_change& c : p.changes) {
        if (c.time < view.start_ms) continue;
        double position = (double)(c.time - view.start_ms) / step;
        uint32_t j = (uint32_t)position;
        double remaining = fabs((double)c.amount) / step;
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
        all_sum += on[j];
        all_count++;
        if (skill_selected && h.second == skill_selected - 1) {
            sel_sum += on[j];
            sel_count++;
        }
    }
    float* fresh[2] = {on, from};
    float** fields[2] = {&s->buff_on_agent, &s->buff_from_agent};
    swap_series(agent, fields, fresh, 2);
    agent_lock(agent);
    s->buff_points = n;
    s->buff_max_on = max_on;
    s->buff_max_from = max_from;
    s->buff_avg_all = (float)(all_sum / std::max<uint32_t>(all_count, 1));
    s->buff_avg_selected = (float)(sel_sum / std::max<uint32_t>(sel_count, 1));
    agent_unlock(agent);
}

// ---- skill and target graphs ----

struct bucket_pass {
    float* amounts;
    float* zeroes;
    float* counts;
    uint32_t buckets;
    uint64_t start;
    uint64_t bucket_ms;
    uint32_t direction;
    uint32_t key;         // the skill, or the group
};

static bool bucket_of(const bucket_pass* p, const queued_event* e, uint32_t* j)
{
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
    if (v.skill != p->key || e->category == CAT_STATECHANGE || !bucket_of(p, e, &j)) return;
    switch (e->category) {
    case CAT_ACTIVATION:
    case CAT_BUFF_REMOVE:
        if (v.activation == ACT_START) p->counts[j] += 1;
        break;
    case CAT_DIRECT_DAMAGE:
    case CAT_DIRECT_HEAL:
        p->amounts[j] += (float)v.value;
        if (v.value == 0 && v.result != RESULT_KILL && v.result != RESULT_DOWN) p->zeroes[j] += 1;
        break;
    case CAT_BUFF_DAMAGE:
        if (v.buff_damage == 0) p->zeroes[j] += 1;
        else p->counts[j] += 1;
        break;
    case CAT_BUFF_APPLY:
        p->amounts[j] += (float)v.value;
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
    if (e->src_code != p->key && e->dst_code != p->key) return;
    if (!bucket_of(p, e, &j)) return;
    p->amounts[j] += (float)event_amount(e);
}

void detail_compute_skill_graph(panel_record* record)
{
    detail_state* s = detail_state_of(record);
    if (!s || !s->agent || !s->skill_selected) return;
    agent_record* agent = s->agent;
    view_summary view = {};
    agent_summary_fill(agent, &view, s->fight_span);
    detail_graph_layout layout = detail_skill_buckets(view.start_ms, view.end_ms, s->graph_width);
    bucket_pass p = {new_series(layout.count), new_series(layout.count), new_series(layout.count), layout.count,
                     view.start_ms, layout.step_ms, panel_direction(s), s->skill_selected - 1};
    detail_walk_events(agent, &view, s->fight_span, s->exclude_mask, 1, skill_graph_visit, &p);
    float max_amount = 1, max_count = 1;
    for (uint32_t j = 0; j < p.buckets; j++) {
        max_amount = std::max(max_amount, p.amounts[j]);
        max_count = std::max(max_count, p.counts[j] + p.zeroes[j]);
    }
    float* fresh[3] = {p.amounts, p.zeroes, p.counts};
    float** fields[3] = {&s->skill_amounts, &s->skill_zeroes, &s->skill_counts};
    swap_series(agent, fields, fresh, 3);
    agent_lock(agent);
    s->skill_buckets = p.buckets;
    s->skill_max_amount = max_amount;
    s->skill_max_count = max_count;
    agent_unlock(agent);
}

void detail_compute_target_graph(panel_record* record)
{
    detail_state* s = detail_state_of(record);
    if (!s || !s->agent || !s->target_selected) return;
    agent_record* agent = s->agent;
    view_summary view = {};
    agent_summary_fill(agent, &view, s->fight_span);
    detail_graph_layout layout = detail_target_buckets(view.start_ms, view.end_ms, s->graph_width);
    bucket_pass p = {new_series(layout.count), nullptr, nullptr, layout.count, view.start_ms, layout.step_ms,
                     panel_direction(s), s->target_selected - 1};
    detail_walk_events(agent, &view, s->fight_span, s->exclude_mask, 1, target_graph_visit, &p);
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

void detail_compute(panel_record* record)
{
    detail_state* s = detail_state_of(record);
    if (!s || !s->agent) return;
    agent_record* agent = s->agent;
    uint32_t fight_span = s->fight_span;
    uint8_t options[6];
    memcpy(options, s->exclude, sizeof options);
    uint8_t mask = detail_exclusion_mask(options);
    s->exclude_mask = mask;

    detail_count_skills(&s->skills, agent, fight_span);
    detail_build_skill_tables(&s->skills, agent, fight_span, mask);

    // The span summary gives the duration without a panel; the Summary needs the damage
    // sums over the same view too, so they are taken here.
    span_summary span = {};
    agent_span_summary(nullptr, agent, mask, 0, fight_span, &span);
    view_summary view = {};
    agent_summary_fill(agent, &view, fight_span);
    uint64_t window[2] = {view.start_ms, view.end_ms};
    agent_span_sums(agent, view.events, window, mask, fight_span, span.sums);
    agent_lock(agent);
    s->span = span;
    agent_unlock(agent);

    detail_build_summary(agent, (const skill_row*)s->skills.rows[0], (const skill_row*)s->skills.rows[1], &span,
                         s->skills.capacity, &s->summary, fight_span, mask);
    detail_build_target_tables(&s->targets, agent, fight_span, mask);
    detail_build_subgroup_tables(&s->subgroups, agent, fight_span, mask);

    detail_compute_graph(record);
    if (s->skill_selected) detail_compute_skill_graph(record);
    if (s->buff_selected) detail_compute_buff_graph(record);
    if (s->target_selected) detail_compute_target_graph(record);
    s->computed_ms = clock_now_ms();
}

void CALLBACK detail_compute_apc(ULONG_PTR record)
{
    panel_registry* registry = panel_registry_get();
    if (!registry->detail_ids) return;
    pool_lock(registry->detail_ids);
    detail_compute((panel_record*)record);
    pool_unlock(registry->detail_ids);
}

void detail_state_free(detail_state* s)
{
    heap_free(s->log_lines);
    heap_free(s->filter_skills);
    heap_free(s->filter_targets);
    heap_free(s->filter_log);
    s->log_lines = s->filter_skills = s->filter_targets = s->filter_log = nullptr;
    detail_table_set_free(&s->skills);
    detail_table_set_free(&s->targets);
    detail_table_set_free(&s->subgroups);
    detail_summary_free(&s->summary);
    float** series[] = {&s->damage_series, &s->damage_target_series, &s->skill_amounts, &s->skill_zeroes,
                        &s->skill_counts, &s->buff_on_agent, &s->buff_from_agent, &s->target_amounts};
    for (float** f : series) {
        heap_free(*f);
        *f = nullptr;
    }
}

// ---- range selection ----

static void range_pair(detail_state* s, uint64_t** start, uint64_t** end)
{
    if (s->fight_span) {
        *start = &ctx()->history_view_start;
        *end = &ctx()->history_view_end;
    } else {
        *start = &s->agent->view_start_override;
        *end = &s->agent->view_end_override;
    }
}

static void range_recompute(panel_record* record, detail_state* s)
{
    if (s->fight_span) {
        worker_reset_all_windows(ctx(), 0);
        return;
    }
    HANDLE thread = g_main.thread_metrics;
    if (thread && thread != INVALID_HANDLE_VALUE) QueueUserAPC(detail_compute_apc, thread, (ULONG_PTR)record);
}

static uint64_t range_time(const view_summary& view, float fraction)
{
    double f = fraction > 0 ? fraction : 0;
    uint64_t span = view.end_ms > view.start_ms ? view.end_ms - view.start_ms : 0;
    return view.start_ms + (uint64_t)llround((double)span * f);
}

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

void detail_range_release(panel_record* record, float fraction)
{
    detail_state* s = detail_state_of(record);
    if (!s || !s->agent) return;
    uint64_t *start, *end;
    range_pair(s, &start, &end);
    if (!*start) return;
    view_summary view = {};
    agent_summary_fill(s->agent, &view, s->fight_span);
    uint64_t t = range_time(view, fraction);
    agent_lock(s->agent);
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

static bool log_passes(const detail_state* s, const queued_event* e)
{
    uint8_t cat = e->category;
    if (cat == CAT_STATECHANGE) return true;
    int32_t d = (int32_t)e->dir_primary - (s->incoming ? 1 : 0);
    if (d != 0 && d != 2) return false;
    if (s->log_hide_minion && e->src_has_master) return false;
    switch (cat) {
    case CAT_ACTIVATION:
    case CAT_SNAPSHOT: return s->log_show_activation != 0;
    case CAT_BUFF_REMOVE: return s->log_show_buffremove != 0;
    case CAT_BUFF_APPLY: return s->log_show_buffapply != 0;
    case CAT_BUFF_DAMAGE: return !s->log_hide_buffdamage;
    case CAT_DEFIANCE: return !s->log_hide_defiance;
    case CAT_CROWD_CONTROL: return !s->log_hide_crowdcontrol;
    case CAT_DIRECT_DAMAGE: return !s->log_hide_strikedamage;
    default: return true;
    }
}

// The line formatter reads the two sides as records, while a stored event names them by
// unique id: each line formats a copy whose sides are the records found for those ids (the
// sentinel for an id that is no longer tracked), so no stored id is ever used as an address.
struct side_lookup {
    std::vector<std::pair<uint64_t, agent_record*>> known;
    agent_record* find(uint64_t id, agent_record* sentinel) const
    {
        for (const auto& k : known)
            if (k.first == id) return k.second;
        return sentinel;
    }
};

static void side_lookup_fill(side_lookup* l, combat_context* c, agent_record* agent)
{
    l->known.push_back({agent->unique_id, agent});
    for (uint32_t i = 0; i < c->slot_count; i++) {
        agent_record* r = combat_tracked_at(c, i);
        if (r != c->sentinel && r != agent) l->known.push_back({r->unique_id, r});
    }
}

uint32_t detail_log_collect(panel_record* record, const char* filter)
{
    detail_state* s = detail_state_of(record);
    if (!s || !s->agent) return 0;
    uint32_t limit = s->log_limit < 0 ? 0 : s->log_limit == 0 ? detail_log_lines : (uint32_t)s->log_limit;
    if (limit > detail_log_lines) limit = detail_log_lines;
    if (!s->log_lines) s->log_lines = (char*)heap_alloc((size_t)detail_log_lines * detail_line_bytes);
    agent_record* agent = s->agent;
    view_summary view = {};
    agent_summary_fill(agent, &view, s->fight_span);
    if (!view.events || !limit) return 0;
    combat_context* c = ctx();
    uint64_t window[2] = {view.start_ms, view.end_ms};
    uint64_t id = agent->unique_id;
    uint32_t n = 0;
    side_lookup sides;
    side_lookup_fill(&sides, c, agent);
    pool_lock(view.events);
    pool_iterator it;
    auto* newest = (queued_event*)pool_iter_newest(view.events, &it);
    uint64_t reference = newest ? newest->ev.time : 0;
    for (auto* e = newest; e && n < limit; e = (queued_event*)pool_iter_newest_next(view.events, &it)) {
        if (s->fight_span) {
            if (!detail_event_involves(e, id)) continue;
            event_classify_direction(e, id);
        }
        if (!event_in_window(e, window, s->exclude_mask) || !log_passes(s, e)) continue;
        char* line = s->log_lines + (size_t)n * detail_line_bytes;
        queued_event copy = *e;
        copy.ev.src_id = e->src_raw ? 0 : (uint64_t)(uintptr_t)sides.find(e->ev.src_id, c->sentinel);
        copy.ev.dst_id = e->dst_raw ? 0 : (uint64_t)(uintptr_t)sides.find(e->ev.dst_id, c->sentinel);
        if (!event_format_area(c, &copy, agent, c->sentinel, line, detail_line_bytes, (s->incoming ? 1u : 0u) + 1,
                               reference, s->log_detailed))
            continue;
        if (filter && filter[0] && !strstr(line, filter)) continue;
        n++;
    }
    pool_unlock(view.events);
    return n;
}

// ---- metrics thread ----

template <typename F> static void each_detail(F f)
{
    panel_registry* registry = panel_registry_get();
    if (!registry->records || !registry->detail_ids) return;
    pool_lock(registry->records);
    pool_iterator it;
    std::vector<panel_record*> found;
    for (void* slot = pool_iter_first(registry->records, &it); slot; slot = pool_iter_next(registry->records, &it)) {
        auto* r = (panel_record*)slot;
        if (r->enabled && detail_state_of(r)) found.push_back(r);
    }
    pool_unlock(registry->records);
    for (panel_record* r : found) f(r);
}

void detail_metrics_tick(combat_context*)
{
    panel_registry* registry = panel_registry_get();
    each_detail([&](panel_record* r) {
        detail_state* s = detail_state_of(r);
        if (!r->visible || clock_now_ms() - s->computed_ms <= detail_recompute_interval_ms) return;
        pool_lock(registry->detail_ids);
        detail_compute(r);
        pool_unlock(registry->detail_ids);
    });
}

void detail_queue_recomputes(combat_context*, void* metrics_thread)
{
    if (!metrics_thread || metrics_thread == INVALID_HANDLE_VALUE) return;
    each_detail([&](panel_record* r) { QueueUserAPC(detail_compute_apc, (HANDLE)metrics_thread, (ULONG_PTR)r); });
}

// The metrics pass reaches the Detail windows through its two hooks.
static const bool hooks_installed = [] {
    area_detail_tick = detail_metrics_tick;
    area_detail_queue = detail_queue_recomputes;
    return true;
}();
