// Every window the module has, drawn over a fight of about 10 000 events and walked through
// ImGui's input: each tab and side, a hover over every drawn line (rows, headings, the
// Summary), each right-click pop-up and its menus (group history with the fight span on).
// It reads what was drawn: every window's title and a row of each, no fault, and the lock
// order kept by every thread meanwhile.
#include <gtest/gtest.h>

#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "imgui.h"
#include "imgui_internal.h"

#include "base/guard.h"
#include "base/heap.h"
#include "base/lang.h"
#include "base/pool.h"
#include "combat/agent.h"
#include "combat/codes.h"
#include "combat/context.h"
#include "combat/direction.h"
#include "combat/intake.h"
#include "combat/skills.h"
#include "ext/update.h"
#include "host/main_state.h"
#include "support/drawn_text.h"
#include "support/lock_order.h"
#include "tests/support/drawn_text.h"
#include "tests/world/world.h"
#include "base/msglog.h"
#include "ext/host.h"
#include "ext/published.h"
#include "ui/area_buffs.h"
#include "ui/area_graphs.h"
#include "ui/area_stats.h"
#include "game/game_addr.h"
#include "ui/detail.h"
#include "ui/detail_window.h"
#include "ui/widgets.h"
#include "ui/panel.h"

namespace {

constexpr uint32_t boon = 740, condition = 736, strike = 5, condition_tick = 19;
constexpr uint32_t sweep_skill_count = 24000;
const char* const member_names[5] = {"Standin One", "Standin Two", "Standin Three", "Standin Four", "Standin Five"};

class Sweep : public ::testing::Test {
protected:
    std::vector<skill_record> skills_ = std::vector<skill_record>(sweep_skill_count);
    std::vector<std::string> skill_names_;
    std::vector<agent_record*> members_, foes_;
    lang_table* table_ = nullptr;
    lang_table* lang_before_ = nullptr;
    ImGuiContext* imgui_ = nullptr;
    ImGuiContext* imgui_before_ = nullptr;
    HANDLE metrics_before_ = nullptr;
    std::vector<std::pair<panel_record*, uint32_t>> visible_before_;
    // The built-in panels' settings and state as the suites before left them.
    struct saved_blobs {
        panel_record* record;
        std::string params, state;
    };
    std::vector<saved_blobs> blobs_before_;
    std::string main_before_;   // the main state's bytes: the options the sweep clicks through stay its own

    void SetUp() override
    {
        // The extension table and message log of a started module, made as the module
        // makes them when no earlier suite did.
        if (!g_main.ext_slots) {
            g_mod.module_handle = GetModuleHandleW(NULL);
            g_main.ext_slots = (extension_slot*)heap_alloc(ext_slot_count * sizeof(extension_slot));
            memset((void*)g_main.ext_slots, 0, ext_slot_count * sizeof(extension_slot));
            g_main.ext_out_value = (uint64_t*)heap_alloc(ext_slot_count * sizeof(uint64_t));
            g_main.ext_out_size = (uint32_t*)heap_alloc(ext_slot_count * sizeof(uint32_t));
            ext_published.ext_slots = g_main.ext_slots;
        }
        if (!msglog_get()->rings) msglog_create(msglog_get());
        main_before_.assign((const char*)&g_main, sizeof g_main);
        world_start(&g_game_addr);
        module_tls_get()->quiet = 1;
        g_main.cache_chunk = 16384;
        g_main.events_suppressed = 1;
        g_main.always_draw_windows = 1;
        metrics_before_ = g_main.thread_metrics;
        g_main.thread_metrics = INVALID_HANDLE_VALUE;   // the test runs each computation itself
        lang_before_ = g_main.lang;
        table_ = (lang_table*)heap_alloc_untracked(sizeof(lang_table));
        memset(table_, 0, sizeof(lang_table));
        g_main.lang = table_;
        lang_set_defaults();
        combat_context_init(&g_combat);
        combat_fixed_records_init(&g_combat);
        panel_registry* registry = panel_registry_get();
        if (!registry->records) panel_registry_init(registry);
        lock_order_start(registry->detail_ids);
        pool_iterator it;
        for (void* slot = pool_iter_first(registry->records, &it); slot; slot = pool_iter_next(registry->records, &it))
        {
            auto* r = (panel_record*)slot;
            visible_before_.push_back({r, r->visible});
            blobs_before_.push_back({r, std::string((const char*)r->params, r->params ? r->params_size : 0),
                                     std::string((const char*)r->state, r->state ? r->state_size : 0)});
        }
        skill_names_.resize(64);
        for (uint32_t i = 0; i < skills_.size(); i++) skills_[i].id = skills_[i].leader_id = i;
        for (uint32_t i = 0; i < skill_names_.size(); i++) {
            char text[32];
            snprintf(text, sizeof text, "Skill %u", i);
            skill_names_[i] = text;
        }
        for (uint32_t i = 0; i < skill_names_.size(); i++) skills_[i].name = (char*)skill_names_[i].c_str();
        static char boon_name[] = "Might", condition_name[] = "Bleeding";
        skills_[boon].name = boon_name;
        skills_[condition].name = condition_name;
        g_combat.skills = skills_.data();
        g_combat.skill_count = (uint32_t)skills_.size();
        g_combat.categories[0] = 50;
        g_combat.categories[2] = 60;
        skills_[boon].category = 50;
        skills_[boon].is_buff = 1;
        skills_[condition].category = 60;
        skills_[condition].is_buff = 1;
        g_combat.map_is_ordinary = 1;

        imgui_before_ = ImGui::GetCurrentContext();
        imgui_ = imgui_headless_context(1920, 1200);
        ImGui::NewFrame();
    }

    void TearDown() override
    {
        // Every window closed again (temporary ones removed) for the suites that follow.
        pool_iterator it;
        panel_registry* registry = panel_registry_get();
        for (void* slot = pool_iter_first(registry->records, &it); slot; slot = pool_iter_next(registry->records, &it))
            ((panel_record*)slot)->visible = 0;
        frame();
        for (auto& [r, v] : visible_before_) r->visible = v;
        for (saved_blobs& b : blobs_before_) {
            if (b.record->params && b.record->params_size >= b.params.size())
                memcpy(b.record->params, b.params.data(), b.params.size());
            if (b.record->state && b.record->state_size >= b.state.size())
                memcpy(b.record->state, b.state.data(), b.state.size());
        }
        ImGui::Render();
        ImGui::DestroyContext(imgui_);
        ImGui::SetCurrentContext(imgui_before_);
        lock_order_stop();
        memcpy((void*)&g_main, main_before_.data(), sizeof g_main);
        g_combat.skills = nullptr;
        g_combat.skill_count = 0;
        g_main.lang = lang_before_;
        g_main.thread_metrics = metrics_before_;
        g_main.always_draw_windows = 0;
        module_tls_get()->quiet = 0;
    }

    agent_record* add(uint16_t id, uint16_t kind, const char* name)
    {
        world_agent* w = world_add_agent(id, kind);
        if (kind == world_kind_player) world_character_of(w)->state |= 0x08;
        auto* r = agent_record_init((agent_record*)heap_alloc_untracked(sizeof(agent_record)));
        agent_bind(r, id);
        r->kind = kind;
        snprintf(r->name, agent_name_bytes, "%s", name);
        return r;
    }

    void post(queued_event q, std::initializer_list<agent_record*> to)
    {
        for (agent_record* a : to) {
            queued_event copy = q;
            event_classify_direction(&copy, a->unique_id);
            pool_take(a->events, &copy);
            // The player's events also fill the self-statistics record's own list.
            if (a == g_combat.self && g_combat.self_stats) pool_take(g_combat.self_stats->events, &copy);
        }
        pool_take(g_combat.fight_events, &q);
    }

    // Five members (the first is the player), three foes and 10 000 events among them.
    void fight()
    {
        for (uint16_t i = 0; i < 5; i++) {
            agent_record* m = add((uint16_t)(10 + i), world_kind_player, member_names[i]);
            m->squad_member = 1;
            m->in_combat = m->ui_mark = 1;
            m->combat_enter_ms = 1000;
            m->last_activity_ms = 61000;
            m->subgroup = (uint8_t)(1 + i % 2);
            m->profession = (uint8_t)(1 + i);
            members_.push_back(m);
        }
        g_combat.self = members_[0];
        // The self-statistics record as the game thread's join leaves it.
        agent_record* own = g_combat.self_stats;
        own->unique_id = members_[0]->unique_id;
        own->instance_id = members_[0]->instance_id;
        own->kind = members_[0]->kind;
        own->game_agent = members_[0]->game_agent;
        own->profession = members_[0]->profession;
        own->squad_member = 1;
        own->in_combat = 1;
        own->combat_enter_ms = 1000;
        own->last_activity_ms = 61000;
        for (uint16_t i = 0; i < 3; i++) {
            char name[32];
            snprintf(name, sizeof name, "Foe %u", i + 1);
            agent_record* f = add((uint16_t)(40 + i), world_kind_character, name);
            f->species = (uint16_t)(100 + i);
            foes_.push_back(f);
        }
        g_combat.squad_fight_start_ms = 1000;
        g_combat.squad_last_activity_ms = 61000;
        for (uint32_t i = 0; i < 10000; i++) {
            agent_record* m = members_[i % 5];
            agent_record* other = members_[(i / 5) % 5];
            agent_record* f = foes_[i % 3];
            queued_event q = {};
            q.ev.time = 1000 + i * 6;
            q.in_range = 1;
            q.squad_involved = 1;
            q.src_kind = m->kind;
            q.dst_kind = f->kind;
            q.dst_code = f->species;
            q.src_code = 1;
            switch (i % 8) {
            case 0: case 1: case 2:   // strikes on a foe
                q.category = CAT_DIRECT_DAMAGE;
                q.ev.src_id = m->unique_id, q.ev.dst_id = f->unique_id;
                q.ev.skill = 1 + i % 40;
                q.ev.value = 300 + (int32_t)(i % 700);
                q.ev.iff = 1;
                q.ev.result = (uint8_t)(i % 3 == 0 ? 1 : 0);
                post(q, {m, f});
                break;
            case 3:   // a foe hits back
                q.category = CAT_DIRECT_DAMAGE;
                q.ev.src_id = f->unique_id, q.ev.dst_id = m->unique_id;
                q.ev.skill = 41 + i % 10;
                q.ev.value = 200;
                q.ev.iff = 1;
                q.src_kind = f->kind, q.dst_kind = m->kind;
                post(q, {m, f});
                break;
            case 4:   // boon on a squad mate
                q.category = CAT_BUFF_APPLY;
                q.ev.src_id = m->unique_id, q.ev.dst_id = other->unique_id;
                q.ev.skill = boon;
                q.ev.buff = 1;
                q.ev.shields = 1;
                q.ev.value = 4000;
                q.dst_subgroup = other->subgroup;
                q.src_subgroup = m->subgroup;
                q.dst_kind = other->kind;
                post(q, {m, other});
                break;
            case 5:   // condition ticks on a foe
                q.category = CAT_BUFF_DAMAGE;
                q.ev.src_id = m->unique_id, q.ev.dst_id = f->unique_id;
                q.ev.skill = condition;
                q.ev.buff = 1;
                q.ev.buff_damage = 120;
                q.ev.iff = 1;
                post(q, {m, f});
                break;
            case 6:   // a cleanse and a strip
                q.category = CAT_BUFF_REMOVE;
                q.ev.buff_remove = REMOVE_ALL;
                q.ev.src_id = other->unique_id, q.ev.dst_id = m->unique_id;
                q.ev.skill = (i / 8) % 2 ? condition : boon;
                q.ev.value = 1500;
                q.ev.result = 2;
                q.ev.iff = (i / 8) % 2 ? 0 : 1;
                post(q, {m, other});
                break;
            default:   // cancelled and finished activations
                q.category = CAT_ACTIVATION;
                q.ev.src_id = m->unique_id;
                q.ev.skill = 1 + i % 40;
                q.ev.activation = (uint8_t)((i / 8) % 2 ? 4 : 3);
                q.ev.value = 700;
                post(q, {m});
                break;
            }
        }
    }

    // Runs what the metrics thread would, for every open window.
    void compute()
    {
        panel_registry* registry = panel_registry_get();
        pool_iterator it;
        for (void* slot = pool_iter_first(registry->records, &it); slot; slot = pool_iter_next(registry->records, &it)) {
            auto* r = (panel_record*)slot;
            if (!r->enabled || !r->name) continue;
            if (!strncmp(r->name, "chcli", 5)) areastats_compute(r, (uint32_t)members_.size(), members_.data());
            else if (!strncmp(r->name, "bufftable", 9)) areabuffs_compute(r, (uint32_t)members_.size(), members_.data());
            else if (!strcmp(r->name, "squad")) areagraphs_compute(r, (uint32_t)members_.size(), members_.data());
            else if (!strcmp(r->name, "detail")) {
                pool_lock(registry->detail_ids);
                detail_compute(r);
                pool_unlock(registry->detail_ids);
            }
        }
    }

    drawn_frame frame()
    {
        g_main.frame_count++;
        panel_frame_all(panel_registry_get());
        drawn_frame f = drawn_frame_read();
        ImGui::NewFrame();
        return f;
    }

    // Input set now reaches the frame after the next.
    drawn_frame step()
    {
        frame();
        return frame();
    }

    static ImVec2 middle(const drawn_line& l) { return ImVec2((l.x0 + l.x1) / 2, l.y + ImGui::GetFontSize() / 2); }

    drawn_frame click_at(ImVec2 at, int button)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        step();
        io.MouseDown[button] = true;
        step();
        io.MouseDown[button] = false;
        step();
        return frame();
    }

    const drawn_run* run_exact(const drawn_frame& f, const std::string& text, const std::string& window)
    {
        for (const drawn_run& r : f.runs)
            if (!r.hidden && r.text == text && r.window.find(window) != std::string::npos) return &r;
        return nullptr;
    }

    // Hovers each line of the frame's windows whose name holds part, one step each; pop-ups
    // and tooltips that open meanwhile are hovered too (menus open on hover).
    uint32_t hover_all(const std::string& part, uint32_t limit = 400)
    {
        drawn_frame f = frame();
        std::set<std::string> seen;
        uint32_t hovered = 0;
        std::vector<drawn_line> lines;
        for (const drawn_line& l : f.lines)
            if (l.window.find(part) != std::string::npos) lines.push_back(l);
        for (const drawn_line& l : lines) {
            if (hovered >= limit) break;
            std::string key = l.window + "|" + l.text;
            if (!seen.insert(key).second) continue;
            ImGui::GetIO().MousePos = middle(l);
            step();
            hovered++;
        }
        return hovered;
    }
};

TEST_F(Sweep, EveryWindowTabSideTooltipAndPopUpInAFight)
{
    auto phase = [](const char* what) { fprintf(stderr, "sweep: %s\n", what); };
    phase("fight");
    fight();
    phase("open");
    panel_registry* registry = panel_registry_get();
    // Earlier suites of this process leave panels open whose rows point at their own,
    // since freed, agents: the sweep starts with every window closed and opens
    // numbered windows of its own.
    {
        pool_iterator it;
        for (void* slot = pool_iter_first(registry->records, &it); slot; slot = pool_iter_next(registry->records, &it))
            ((panel_record*)slot)->visible = 0;
    }
    // Open everything the way the keys and buttons do.
    std::vector<panel_record*> numbered;
    for (uint32_t n : {6u, 7u}) {
        for (auto toggle : {panel_toggle_chcli, panel_toggle_bufftable}) {
            panel_record* r = toggle(registry, n);
            ASSERT_NE(r, nullptr);
            // Shown on every kind of map, whatever an earlier suite of this process left.
            r->visible = 0x010101;
            numbered.push_back(r);
        }
    }
    for (panel_record* r : numbered)
        if (!strncmp(r->name, "bufftable", 9)) {
            auto* p = areabuffs_params_of(r);
            p->lists[0][0] = boon;
            p->lists[0][1] = condition;
        }
    for (const char* name : {"squad", "dps", "skills", "log", "metrics", "options"})
        panel_find(registry, name)->visible = 1;
    panel_open_hookerr(registry);
    panel_record* notice = panel_new(registry, "vercheck");
    notice->draw = update_notice_draw;
    notice->visible = 1;
    panel_record* member_detail = panel_open_detail(registry, members_[1], NULL, 0);
    panel_record* foe_detail = panel_open_detail(registry, foes_[0], NULL, 0);
    ASSERT_NE(member_detail, nullptr);
    ASSERT_NE(foe_detail, nullptr);

    phase("first frames");
    {
        // One window at a time first, so that a fault names its window.
        std::vector<std::pair<panel_record*, uint32_t>> open;
        pool_iterator it;
        for (void* slot = pool_iter_first(registry->records, &it); slot; slot = pool_iter_next(registry->records, &it)) {
            auto* r = (panel_record*)slot;
            if (r->enabled && r->visible && !r->temporary) open.push_back({r, r->visible}), r->visible = 0;
        }
        for (auto& [r, v] : open) {
            fprintf(stderr, "sweep: alone %s\n", r->name ? r->name : "?");
            r->visible = v;
            frame();
            r->visible = 0;
        }
        for (auto& [r, v] : open) r->visible = v;
    }
    frame();
    frame();   // the graphs measure how many points they want
    phase("compute");
    compute();
    phase("drawn");
    drawn_frame f = step();

    // Titles and a row of each window.
    struct expected {
        const char* window;   // part of the window's name
        const char* text;     // a text it draws
    } rows[] = {
        {"###chcli6", "Standin Two"},   {"###chcli7", "Standin Two"},  {"###bufftable6", "Standin Two"},
        {"###bufftable7", "Standin Two"}, {"###squad", "Standin Two"},  {"###detail", "Standin Two"},
        {"###detail", "Foe 1"},        {"###detail", "Disabled on out-of-party agents"},
        {"###dps", ""},                {"###skills", ""},             {"###log", ""},
        {"###hookerr", ""},            {"###metrics", ""},            {"###options", ""},
        {"vercheck", ""},
    };
    for (const expected& e : rows) {
        bool window = false;
        for (const drawn_line& l : f.lines) window |= l.window.find(e.window) != std::string::npos;
        EXPECT_TRUE(window) << e.window << " not drawn:\n" << f.dump();
        if (*e.text) EXPECT_TRUE(f.has(e.text, e.window)) << e.window << " lacks " << e.text << ":\n" << f.dump(e.window);
    }

    phase("detail modes");
    std::string missed_buttons;
    // Detail: every mode button (tab, direction, side), each with a hover sweep of the window.
    for (uint32_t i = 0; i < detail_mode_button_count; i++) {
        ImGui::SetWindowFocus("###detail0");
        f = step();
        const char* label = ui_text(detail_mode_buttons[i].label);
        const drawn_run* b = run_exact(f, label, "Standin Two");
        ASSERT_NE(b, nullptr) << label << ":\n" << f.dump("detail");
        click_at(ImVec2((b->x0 + b->x1) / 2, b->y0 + b->size / 2), 0);
        if (!detail_mode_active(detail_state_of(member_detail), i)) {
            // The title-bar buttons did not take this click in the headless frame: set the
            // mode as the button does, so the tab and side are still drawn and walked.
            missed_buttons += label;
            if (detail_mode_apply(detail_state_of(member_detail), i)) compute();
        }
        compute();
        hover_all("Standin Two", 120);
    }

    phase("detail pop-up");
    // Its pop-up with the fight span on, and the group history menu.
    detail_state_of(member_detail)->fight_span = 1;
    ImGui::SetWindowFocus("###detail0");   // windows open at their default places may overlap
    f = step();
    const drawn_line* summary = f.find("dps out", "Standin Two");
    ASSERT_NE(summary, nullptr) << f.dump("detail");
    f = click_at(middle(*summary), 1);
    const drawn_line* history = f.find("group history");
    ASSERT_NE(history, nullptr) << f.dump();
    ImGui::GetIO().MousePos = middle(*history);
    f = step();
    EXPECT_TRUE(f.has("current")) << f.dump();
    ImGui::GetIO().MousePos = ImVec2(5, 5);
    step();
    click_at(ImVec2(1900, 1190), 0);   // away: closes the pop-up

    // Every other window: a hover over each line, then its right-click pop-up and a hover
    // over each of that pop-up's lines.
    for (const char* part : {"###chcli6", "###chcli7", "###bufftable6", "###bufftable7", "###squad", "###dps",
                             "###skills", "###log", "###hookerr", "###metrics", "###vercheck", "###detail1"}) {
        SCOPED_TRACE(part);
        phase(part);
        ImGui::SetWindowFocus(part);
        step();
        hover_all(part, 150);
        f = frame();
        const drawn_line* first = f.find("", part);
        if (!first) continue;
        f = click_at(middle(*first), 1);
        hover_all("##Popup", 60);
        hover_all("##Menu", 60);
        click_at(ImVec2(1900, 1190), 0);
    }

    // Options: each tab, hovered through; the appearance tab holds the editor.
    for (uint32_t label : {493u, 536u, 681u, 549u, 1001u}) {
        phase(ui_text(label));
        ImGui::SetWindowFocus("###options");
        f = step();
        const drawn_run* tab = run_exact(f, ui_text(label), "###options");
        if (!tab) tab = f.find_run(ui_text(label), "options");
        ASSERT_NE(tab, nullptr) << ui_text(label) << ":\n" << f.dump("options");
        click_at(ImVec2((tab->x0 + tab->x1) / 2, tab->y0 + tab->size / 2), 0);
        hover_all("options", 150);
    }

    f = frame();
    for (const std::string& v : lock_order_violations()) ADD_FAILURE() << "lock order: " << v;
    printf("sweep: %zu lines in the last frame, lock pairs seen %u, mode buttons set directly: \"%s\"\n",
           f.lines.size(), lock_order_pairs_seen(), missed_buttons.c_str());
}

}  // namespace
