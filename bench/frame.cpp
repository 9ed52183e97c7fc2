// Figures for what the overlay adds to a game frame on the render thread: the
// panel pass and ImGui's own frame (no GPU work), with the default windows, with
// the Options window open as well, with every window closed, and under a fight's
// load: 50 squad players and 50 foes with Area Stats, Area Buffs, Area Graphs, Self
// Stats and a Detail window on its log tab over 100 000 events open. Also what one
// Detail computation costs the metrics thread there. Prints times; asserts nothing.
#include "bench.h"
#include <windows.h>
#include <stdio.h>

#include <algorithm>
#include <vector>

#include "base/heap.h"
#include "base/lang.h"
#include "base/msglog.h"
#include "base/pool.h"
#include "combat/agent.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/direction.h"
#include "combat/intake.h"
#include "combat/skills.h"
#include "game/game_addr.h"
#include "host/main_state.h"
#include "imgui.h"
#include "tests/world/world.h"
#include "ui/area_windows.h"
#include "ui/detail_compute.h"
#include "ui/panel.h"

namespace {

struct figures {
    double mean_us, p99_us;
};

// Draws n frames back to back and times each one. n must not be zero, since the mean divides by it
// and the percentile reads an element.
figures frames(uint32_t n)
{
    std::vector<double> took;
    // Reserved up front so the list does not reallocate while frames are being measured.
    took.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        double t0 = now_s();
        ImGui::NewFrame();
        panel_frame_all(panel_registry_get());
        ImGui::Render();
        took.push_back((now_s() - t0) * 1e6);
        // Advanced here because no game loop runs, and after the reading so it stays out of the
        // frame's time.
        g_main.frame_count++;
    }
    std::sort(took.begin(), took.end());
    double sum = 0;
    for (double t : took) sum += t;
    // The index falls 99 percent of the way through the sorted times: 2970 of 3000, or 990 of
    // 1000.
    return {sum / n, took[n * 99 / 100]};
}

// Sets visibility for the named windows alone. A name missing from the registry is skipped, and
// windows opened under other names keep their state.
void show_all(uint32_t visible)
{
    panel_registry* registry = panel_registry_get();
    for (const char* name : {"options", "dps", "skills", "metrics", "squad", "log"}) {
        panel_record* r = panel_find(registry, name);
        if (r) r->visible = visible;
    }
}

// ---- the fight's load ----

constexpr uint32_t squad_players = 50, foes = 50;
constexpr uint32_t member_events = 2000, detail_events = 100000;
constexpr uint32_t skill_count = 24000, boon = 740, condition = 736;
constexpr uint64_t fight_start_ms = 1000, fight_end_ms = 601000;   // a ten-minute fight

// Owns the skill table that g_combat.skills points into, so it must outlive every frame and
// computation that uses the fight. The agent pointers are not owned.
struct fight {
    std::vector<skill_record> skills = std::vector<skill_record>(skill_count);
    std::vector<agent_record*> squad, enemies;
    panel_record* detail = nullptr;
};

// Makes the world agent and its record under one id and hands back the world side through out when
// the caller still has to set it up.
agent_record* make_agent(uint16_t id, uint16_t kind, const char* name, world_agent** out = nullptr)
{
    world_agent* w = world_add_agent(id, kind);
    if (out) *out = w;
    auto* r = agent_record_init((agent_record*)heap_alloc_untracked(sizeof(agent_record)));
    agent_bind(r, id);
    r->kind = kind;
    if (r->name) snprintf(r->name, 64, "%s", name);
    return r;
}

uint8_t kind_bits(uint16_t kind) { return kind == world_kind_player ? 1 : 2; }

// A strike, a condition tick or a boon application of src on dst, stored in the lists
// of the given agents the way the event processor leaves it (classified for each).
void post(agent_record* src, agent_record* dst, uint32_t k, uint64_t time, std::initializer_list<agent_record*> to)
{
    queued_event q = {};
    q.ev.time = time;
    q.ev.src_id = src->unique_id;
    q.ev.dst_id = dst->unique_id;
    q.ev.iff = dst->kind == world_kind_player ? 0 : 1;
    q.in_range = 1;
    q.squad_involved = 1;
    q.src_kind = src->kind;
    q.dst_kind = dst->kind;
    q.src_code = src->kind == world_kind_player ? src->profession : src->species;
    q.dst_code = dst->kind == world_kind_player ? dst->profession : dst->species;
    // The target's kind sits in the low bits and the source's three bits higher. A player striking
    // a foe gives 2 | 1 << 3 = 10, a player buffing a player gives 1 | 8 = 9.
    q.kind_mask = (uint8_t)(kind_bits(dst->kind) | kind_bits(src->kind) << 3);
    // The last digit of k picks the type: one event in ten is a boon, two are condition ticks and
    // seven are strikes. The Detail member's 100 000 events become 10 000, 20 000 and 70 000.
    switch (k % 10) {
    case 0:
        q.category = CAT_BUFF_APPLY;
        q.ev.skill = boon;
        q.ev.buff = 1;
        q.ev.value = 5000;
        q.skill_is_buff = 1;
        break;
    case 1:
    case 2:
        q.category = CAT_BUFF_DAMAGE;
        q.ev.skill = condition;
        q.ev.buff = 1;
        q.ev.buff_damage = 150 + (int32_t)(k % 97);
        q.skill_is_buff = 1;
        break;
    default:
        q.category = CAT_DIRECT_DAMAGE;
        q.ev.skill = 10 + k % 40;
        // Spreads strikes over 800 to 2299, and each seventh k gets result 1, so the windows have
        // varied figures to show.
        q.ev.value = 800 + (int32_t)(k % 1500);
        q.ev.result = (uint8_t)(k % 7 == 0 ? 1 : 0);
        break;
    }
    for (agent_record* a : to) {
        // Direction depends on whose list the event goes into, so each receiver classifies a fresh
        // copy and leaves q untouched for the next.
        queued_event copy = q;
        event_classify_direction(&copy, a->unique_id);
        pool_take(a->events, &copy);
    }
}

void fight_build(fight* f)
{
    for (uint32_t i = 0; i < skill_count; i++) f->skills[i].id = f->skills[i].leader_id = i;
    g_combat.skills = f->skills.data();
    g_combat.skill_count = skill_count;
    // The 50 and 60 stored here come back in the two skill records below. Keep each pair equal.
    g_combat.categories[0] = 50;
    g_combat.categories[2] = 60;
    f->skills[boon].category = 50;
    f->skills[boon].is_buff = 1;
    f->skills[condition].category = 60;
    f->skills[condition].is_buff = 1;
    g_combat.map_is_ordinary = 1;
    char name[64];
    for (uint32_t i = 0; i < squad_players; i++) {
        snprintf(name, sizeof name, "Squad Player %02u", i + 1);
        world_agent* w = nullptr;
        agent_record* r = make_agent((uint16_t)(100 + i), world_kind_player, name, &w);
        if (i == 0) {
            // The player: the game's controlled character, in the world.
            world_character_of(w)->state |= 0x08;
            w->flags |= 1u << 5;
        }
        r->squad_member = 1;
        r->ui_mark = r->in_combat = 1;
        r->profession = 1 + i % 9;
        // Five members to a subgroup: members 0 to 4 are in 1, and members 45 to 49 are in 10.
        r->subgroup = 1 + i / 5;
        // The combat span covers the times of the posted events, so figures per second are taken
        // over the same ten minutes.
        r->combat_enter_ms = fight_start_ms;
        r->last_activity_ms = fight_end_ms;
        f->squad.push_back(r);
    }
    for (uint32_t i = 0; i < foes; i++) {
        snprintf(name, sizeof name, "Foe %02u", i + 1);
        agent_record* r = make_agent((uint16_t)(300 + i), world_kind_character, name);
        r->species = 5000 + i;
        f->enemies.push_back(r);
    }
    // The player is the first member; the self-statistics record mirrors it.
    agent_record* self = f->squad[0];
    // A separate record with an event list of its own. It needs the player's unique_id because
    // post classifies each copy by the id of the record that receives it.
    agent_record* l = g_combat.self_stats;
    g_combat.self = self;
    l->unique_id = self->unique_id;
    l->instance_id = self->instance_id;
    l->kind = self->kind;
    l->game_agent = self->game_agent;
    l->profession = self->profession;
    l->in_combat = 1;
    l->combat_enter_ms = fight_start_ms;
    l->last_activity_ms = fight_end_ms;
    // The Detail window's member: 100 000 events; every other member 2 000.
    agent_record* shown = f->squad[1];
    for (uint32_t i = 0; i < squad_players; i++) {
        agent_record* m = f->squad[i];
        uint32_t n = m == shown ? detail_events : member_events;
        for (uint32_t k = 0; k < n; k++) {
            // Spreads the events evenly and in rising order. With 2000 events they are 300 ms
            // apart, with 100 000 they are 6 ms apart, and k = 1000 of 2000 falls at 301000.
            // Multiplying before dividing keeps the steps exact, and 64 bits hold the product.
            uint64_t t = fight_start_ms + (fight_end_ms - fight_start_ms) * k / n;
            // The k % 10 test must match the boon case in post, so that boons go to squad members
            // and strikes and ticks to foes. When k is a multiple of 50 the member gives the boon
            // to itself.
            agent_record* other = k % 10 == 0 ? f->squad[(i + k) % squad_players] : f->enemies[(i + k) % foes];
            // The player's events go into both its own list and the self-statistics record. For
            // other members only the source's list gets the event, so the targets' lists receive
            // nothing from it.
            if (m == self) post(m, other, k, t, {m, l});
            else post(m, other, k, t, {m});
        }
    }
    g_combat.last_hostile_target = f->enemies[0];

    panel_registry* registry = panel_registry_get();
    // Numbered windows shown on ordinary maps.
    panel_toggle_chcli(registry, 1)->visible = 0x101;
    panel_toggle_bufftable(registry, 1)->visible = 0x101;
    for (const char* name : {"squad", "dps"}) {
        panel_record* r = panel_find(registry, name);
        if (r) r->visible = 1;
    }
    f->detail = panel_open_detail(registry, shown, NULL, 0);
    // Selects the log tab, whose lines make up the load named in the printout.
    detail_state_of(f->detail)->tab = 2;
}

// The metrics thread's pass once the windows have drawn (and said how wide their plots are).
void fight_compute(fight* f)
{
    // Cleared first so the pass does not find the time of an earlier computation.
    detail_state_of(f->detail)->computed_ms = 0;
    area_metrics_windows(&g_combat, f->squad.data(), (uint32_t)f->squad.size());
}

// Runs the computation directly on the calling thread, so the time holds no waiting for the
// metrics thread. The filter stays in the window's state afterwards.
double detail_compute_ms(fight* f, const char* filter)
{
    detail_state* s = detail_state_of(f->detail);
    // The text goes in through %s, so a percent sign in it is harmless, and a filter that is too
    // long is cut at detail_line_bytes.
    snprintf(s->filter_log, detail_line_bytes, "%s", filter);
    double t0 = now_s();
    detail_compute(f->detail);
    return (now_s() - t0) * 1e3;
}

}  // namespace

int main()
{
    g_main.cache_chunk = 16384;
    g_main.lang = (lang_table*)heap_alloc(sizeof(lang_table));
    lang_set_defaults();
    msglog_create(msglog_get());
    combat_context_init(&g_combat);
    combat_fixed_records_init(&g_combat);
    panel_registry_init(panel_registry_get());
    g_main.frame_count = 1;

    ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Keeps ImGui from reading or writing its settings file, so each run starts with the same
    // window positions and sizes.
    io.IniFilename = NULL;
    // A platform backend would normally supply the display size and frame time. There is none
    // here, so they are fixed by hand.
    io.DisplaySize = ImVec2(1920, 1080);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels;
    int w, h;
    // Called for its side effect: it builds the font atlas, which NewFrame requires when no
    // renderer has done it. The pixels are not used.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);

    const uint32_t n = 3000;
    frames(100);   // windows settle their sizes in their first frames
    figures defaults = frames(n);
    show_all(1);
    frames(100);
    figures all = frames(n);
    show_all(0);
    frames(100);
    figures closed = frames(n);
    printf("overlay frame without GPU work, %u frames each (a 60 fps frame is 16 667 us):\n", n);
    printf("  default windows (Options open):  mean %7.1f us, p99 %7.1f us\n", defaults.mean_us, defaults.p99_us);
    printf("  built-in windows switched on:    mean %7.1f us, p99 %7.1f us\n", all.mean_us, all.p99_us);
    printf("  every window closed:             mean %7.1f us, p99 %7.1f us\n", closed.mean_us, closed.p99_us);

    world_start(&g_game_addr);
    fight f;
    fight_build(&f);
    // The order matters: the windows must draw once before the computation, which needs their plot
    // widths, and the frames after it let them settle on the computed content before timing
    // starts.
    frames(100);
    fight_compute(&f);
    frames(100);
    figures loaded = frames(n);
    detail_state* shown = detail_state_of(f.detail);
    printf("fight load: %u squad players, %u foes; Area Stats, Area Buffs, Area Graphs, Self Stats and a Detail\n"
           "window on its log tab (%u of %u events in lines) open:\n",
           squad_players, foes, shown->log_count, detail_events);
    printf("  every window open:               mean %7.1f us, p99 %7.1f us   (goal: mean < 300 us, p99 < 600 us)\n",
           loaded.mean_us, loaded.p99_us);
    printf("  every window closed:             mean %7.1f us, p99 %7.1f us\n", closed.mean_us, closed.p99_us);
    // Each window alone, the others set aside for the while.
    std::vector<std::pair<const char*, panel_record*>> each = {
        {"Area Stats", panel_find(panel_registry_get(), "chcli1")}, {"Area Buffs", panel_find(panel_registry_get(), "bufftable1")},
        {"Area Graphs", panel_find(panel_registry_get(), "squad")}, {"Self Stats", panel_find(panel_registry_get(), "dps")},
        {"Detail (log tab)", f.detail}};
    // Turns the other windows off through enabled and leaves visible alone, so each keeps its own
    // display setting. The 50 untimed frames let the change settle, and all windows are enabled
    // again before the next turn.
    for (size_t i = 0; i < each.size(); i++) {
        if (!each[i].second) continue;
        for (size_t k = 0; k < each.size(); k++)
            if (each[k].second && k != i) each[k].second->enabled = 0;
        frames(50);
        figures alone = frames(1000);
        printf("    %-20s alone: mean %7.1f us, p99 %7.1f us\n", each[i].first, alone.mean_us, alone.p99_us);
        for (size_t k = 0; k < each.size(); k++)
            if (each[k].second) each[k].second->enabled = 1;
    }
    // Comes after the frame timings, because both calls replace the log filter and compute the
    // Detail window's content again.
    double plain = detail_compute_ms(&f, "");
    double missing = detail_compute_ms(&f, "no such text");
    printf("metrics thread, one Detail computation over %u events: %.1f ms; with a log filter that matches\n"
           "nothing: %.1f ms\n",
           detail_events, plain, missing);
    ImGui::DestroyContext();
    return 0;
}
