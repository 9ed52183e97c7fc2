// One computation's view of the Detail agent, the log lines made with the computation,
// and the metrics tick's Detail step.
#include <string>
#include <vector>

#include "imgui.h"
#include "tests/support/drawn_text.h"
#include "tests/ui/detail_fixture.h"
#include "ui/detail.h"
#include "ui/detail_compute.h"
#include "ui/detail_window.h"
#include "ui/widgets.h"

namespace {

// Adds a Detail panel's state for a_, with two strikes already posted: 700 at 2500 and 350 at
// 4000, of different skills. Counts and sums in the tests start from these two.
class DetailView : public DetailTest {
protected:
    detail_state* s_ = nullptr;

    void SetUp() override
    {
        // The Detail id pool's first block, so that the panels a test opens leave nothing.
        panel_registry* registry = panel_registry_get();
        if (!registry->records) panel_registry_init(registry);
        if (!pool_block_count(registry->detail_ids)) pool_release(registry->detail_ids, pool_take(registry->detail_ids, nullptr));
        DetailTest::SetUp();
        make_panel(0, sizeof(detail_state));
        rec_.name = (char*)"detail";
        s_ = detail_state_of(&rec_);
        detail_state_init(s_, a_);
        s_->graph_width = 400;
        g_combat.last_hostile_target = f_;
        give(hit(a_, f_, 700, 2500));
        give(hit(a_, f_, 350, 4000, skill_other));
    }
    void TearDown() override
    {
        detail_state_free(s_);
        rec_.name = nullptr;
        DetailTest::TearDown();
    }

    // The log is one flat buffer with a fixed number of bytes per line. Copies are returned
    // because the next collection writes into the state again.
    std::vector<std::string> lines() const
    {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < s_->log_count; i++) out.push_back(s_->log_lines + (size_t)i * detail_line_bytes);
        return out;
    }
};

TEST_F(DetailView, LogLinesMadeWithTheComputationEqualFreshlyFormattedOnes)
{
    // The log is tab 2; a computation makes its lines while that tab is shown.
    s_->tab = 2;
    s_->filter_log = (char*)heap_alloc(detail_line_bytes);
    detail_compute(&rec_);
    ASSERT_EQ(s_->log_count, 2u);
    EXPECT_TRUE(detail_log_current(s_, ""));
    std::vector<std::string> made = lines();

    // New events: the next computation's lines are what a fresh walk formats.
    for (uint64_t t = 5000; t <= 9000; t += 1000) give(hit(a_, f_, 100 + (int32_t)t / 100, t));
    detail_compute(&rec_);
    std::vector<std::string> cached = lines();
    ASSERT_EQ(cached.size(), 7u);
    EXPECT_NE(cached[6], made[1]);   // times are counted back from the newest event
    detail_log_collect(&rec_, "");
    EXPECT_EQ(cached, lines());

    // An option or the filter text changes: the lines are no longer current until remade.
    struct kase {
        const char* what;
        void (*change)(detail_state*);
    } cases[] = {
        {"filter", [](detail_state* s) { strcpy(s->filter_log, "-"); }},
        {"strikes hidden", [](detail_state* s) { s->log_hide_strikedamage = 1; }},
        {"limit", [](detail_state* s) { s->log_limit = 3; }},
        {"incoming", [](detail_state* s) { s->incoming = 1; }},
    };
    for (const kase& k : cases) {
        SCOPED_TRACE(k.what);
        k.change(s_);
        EXPECT_FALSE(detail_log_current(s_, s_->filter_log));
        detail_compute(&rec_);
        EXPECT_TRUE(detail_log_current(s_, s_->filter_log));
        std::vector<std::string> remade = lines();
        detail_log_collect(&rec_, s_->filter_log);
        EXPECT_EQ(remade, lines());
    }
    // Lines made while another tab is shown would go unseen: the log asks again when shown.
    s_->tab = 0;
    detail_compute(&rec_);
    EXPECT_FALSE(detail_log_current(s_, s_->filter_log));
}

// detail_view_take fixes the set of events, and the count and both builds are given the same view.
// Without it, skill 9 would arrive after the count had made room for two skills and find no row,
// while the target table added its 90: 1050 against 1140.
TEST_F(DetailView, EveryTableOfAComputationCountsTheSameEvents)
{
    name_record_get(&g_combat, 77, 0, NAME_KIND_RECORD, g_combat.name_pools[NAME_POOL_SPECIES]);
    detail_view v;
    detail_view_take(&v, a_, 0);
    // A skill first used after the view was taken, between the count and the table walks:
    // no table counts it, so none is dropped for want of a row and the tables agree.
    detail_count_skills(&s_->skills, a_, 0, &v);
    give(hit(a_, f_, 90, 6000, 9));
    detail_build_skill_tables(&s_->skills, a_, 0, 0, &v);
    detail_build_target_tables(&s_->targets, a_, 0, 0, &v);
    EXPECT_EQ(s_->skills.capacity, 2);
    EXPECT_EQ(used_rows(&s_->skills, 0), 2u);
    float skills = 0;
    for (uint32_t i = 0; i < used_rows(&s_->skills, 0); i++) skills += rows(&s_->skills, 0)[i].total;
    auto targets = (target_row**)table_list_select(0, 0, &s_->targets);
    // The rows belong to the table sets, so they can still be read after the view is freed.
    detail_view_free(&v);
    EXPECT_FLOAT_EQ(skills, 700 + 350);
    ASSERT_EQ(table_rows_used(targets, 10), 1u);
    EXPECT_FLOAT_EQ(targets[0]->strike_total, 700 + 350);

    // The next computation has it.
    detail_compute(&rec_);
    EXPECT_EQ(used_rows(&s_->skills, 0), 3u);
    EXPECT_FLOAT_EQ(s_->summary.outgoing.strike, 700 + 350 + 90);
}

TEST_F(DetailView, SkillGraphCountSeriesIsMadeWithTheComputation)
{
    give(hit(a_, f_, 0, 2600));
    queued_event start = hit(a_, f_, 0, 2700);
    start.category = CAT_ACTIVATION;
    start.ev.activation = ACT_START;
    give(start);
    // The selection holds the skill id plus one, 6 for skill_strike.
    s_->skill_selected = skill_strike + 1;
    detail_compute(&rec_);
    ASSERT_EQ(s_->skill_buckets, 40u);
    ASSERT_NE(s_->skill_totals, nullptr);
    for (uint32_t j = 0; j < s_->skill_buckets; j++) {
        SCOPED_TRACE(j);
        EXPECT_FLOAT_EQ(s_->skill_totals[j], s_->skill_counts[j] + s_->skill_zeroes[j]);
    }
    EXPECT_FLOAT_EQ(s_->skill_totals[6], 2);   // the zero hit and the cast start
    EXPECT_FLOAT_EQ(s_->skill_max_count, 2);
}

TEST_F(DetailView, FightSpanViewHoldsTheAgentsEventsClassifiedForIt)
{
    // b's hit is in the fight's pool but must not be in a_'s view. It still sets newest_ms to
    // 3500, so that time follows the whole fight and not the agent's own last event at 3000.
    agent_record* b = member(7);
    queued_event mine = hit(a_, f_, 500, 3000);
    queued_event other = hit(b, f_, 800, 3500);
    for (const queued_event& q : {mine, other}) pool_take(g_combat.fight_events, &q);
    g_combat.squad_fight_start_ms = 1000;
    g_combat.squad_last_activity_ms = 11000;
    detail_view v;
    detail_view_take(&v, a_, 1);
    ASSERT_NE(v.view.events, nullptr);
    EXPECT_EQ(pool_count(v.view.events), 1u);
    pool_iterator it;
    auto* e = (queued_event*)pool_iter_first(v.view.events, &it);
    EXPECT_EQ(e->ev.value, 500);
    EXPECT_EQ(e->dir_primary, 0u);   // outgoing, hostile side
    EXPECT_EQ(v.newest_ms, 3500u);
    detail_view_free(&v);
}

// What one list pane drew: its vertices and where its content ended.
struct pane_drawn {
    std::vector<ImDrawVert> vertices;
    float content_end;
    // Exact comparison works because both panes are drawn at the same place in the same frame;
    // even a shift by a fraction of a pixel counts as a difference.
    bool operator==(const pane_drawn& o) const
    {
        if (content_end != o.content_end || vertices.size() != o.vertices.size()) return false;
        for (size_t i = 0; i < vertices.size(); i++) {
            const ImDrawVert &a = vertices[i], &b = o.vertices[i];
            if (a.pos.x != b.pos.x || a.pos.y != b.pos.y || a.uv.x != b.uv.x || a.uv.y != b.uv.y || a.col != b.col)
                return false;
        }
        return true;
    }
};

// Draws into a scrolled child and returns just the vertices added by draw. The fixed position and
// size matter: vertices hold screen coordinates, so two panes can be compared if they sit at the
// same place.
template <typename F> pane_drawn draw_pane(const char* name, float scroll, F draw)
{
    ImGui::SetNextWindowPos(ImVec2(100, 100));
    ImGui::SetNextWindowSize(ImVec2(900, 300));
    ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::BeginChild("###list", ImVec2(0, 200));
    // ImGui applies a scroll set this way at the window's next frame, which is why the caller runs
    // several frames and keeps the last.
    ImGui::SetScrollY(scroll);
    ImDrawList* list = ImGui::GetWindowDrawList();
    // Skips what the child itself has drawn before the content.
    int first = list->VtxBuffer.Size;
    draw();
    pane_drawn out;
    out.vertices.assign(list->VtxBuffer.Data + first, list->VtxBuffer.Data + list->VtxBuffer.Size);
    // Shows whether lines left undrawn still take up their height.
    out.content_end = ImGui::GetCursorPosY();
    ImGui::EndChild();
    ImGui::End();
    return out;
}

TEST_F(DetailView, LogTabDrawsWhatEveryLineDrawnInTurnWould)
{
    // 59 more hits, 61 with the fixture's two, far more than the 200 pixel pane shows at once, so
    // that most lines lie outside it.
    for (uint64_t t = 4100; t < 10000; t += 100) give(hit(a_, f_, 100 + (int32_t)t / 100, t));
    s_->tab = 2;
    s_->filter_log = (char*)heap_alloc(detail_line_bytes);
    detail_compute(&rec_);
    ASSERT_GT(s_->log_count, 40u);
    ImGuiContext* context = imgui_headless_context();
    // The top, a place part way down, and one beyond the end, which ImGui limits to the greatest
    // scroll.
    for (float scroll : {0.0f, 333.0f, 100000.0f}) {
        SCOPED_TRACE(scroll);
        pane_drawn tab, each;
        for (int frame = 0; frame < 3; frame++) {
            ImGui::NewFrame();
            tab = draw_pane("tab", scroll, [&] { detail_log_view(&rec_, s_->filter_log); });
            // The reference: it draws the whole log without skipping, so equal vertices and an
            // equal end mean the log view loses nothing visible and keeps the same height.
            each = draw_pane("each", scroll, [&] {
                for (uint32_t i = 0; i < s_->log_count; i++)
                    ui_draw_markup_text(s_->log_lines + (size_t)i * detail_line_bytes, 0);
            });
            ImGui::Render();
        }
        EXPECT_FALSE(tab.vertices.empty());
        EXPECT_TRUE(tab == each) << tab.vertices.size() << " vs " << each.vertices.size() << " vertices, end "
                                 << tab.content_end << " vs " << each.content_end;
    }
    ImGui::DestroyContext(context);
}

// A Detail panel of the registry, as opening one from a window makes it.
struct opened_detail {
    panel_record* record;
    explicit opened_detail(agent_record* agent) { record = panel_open_detail(panel_registry_get(), agent, NULL, 0); }
    // Undoes the opening by hand. detail_release and detail_free come first, while the record
    // still has its state; the id is put back after the record is cleared because it stays with
    // the slot, and the slot goes back to the registry last.
    ~opened_detail()
    {
        detail_release(record);
        detail_free(record);
        heap_free(record->name);
        heap_free(record->title);
        heap_free(record->anchor_name);
        heap_free(record->params);
        heap_free(record->state);
        uint32_t id = record->id;
        memset((void*)record, 0, sizeof *record);
        record->id = id;
        pool_release(panel_registry_get()->records, record);
    }
};

// b and c have events too, so a computed_ms of 0 on their panels comes from the sentinel agent and
// the hidden flag, not from a lack of data. The three panels are released at the end of the body,
// before TearDown.
TEST_F(DetailView, MetricsTickComputesVisiblePanelsOfTrackedAgentsOnly)
{
    agent_record* b = member(8);
    agent_record* c = member(9);
    give(hit(a_, f_, 100, 5000));
    post(hit(b, f_, 200, 5000), {b});
    post(hit(c, f_, 300, 5000), {c});
    opened_detail shown(a_), gone(b), hidden(c);
    ASSERT_NE(shown.record, nullptr);
    detail_state_of(gone.record)->agent = g_combat.sentinel;   // its agent left
    hidden.record->visible = 0;
    detail_metrics_tick(&g_combat);
    EXPECT_NE(detail_state_of(shown.record)->computed_ms, 0u);
    EXPECT_GT(table_rows_used(skill_list_select(0, 0, 0, &detail_state_of(shown.record)->skills), 10), 0u);
    EXPECT_EQ(detail_state_of(gone.record)->computed_ms, 0u);
    EXPECT_EQ(detail_state_of(hidden.record)->computed_ms, 0u);
    // Within the interval nothing is computed again.
    uint64_t first = detail_state_of(shown.record)->computed_ms;
    detail_metrics_tick(&g_combat);
    EXPECT_EQ(detail_state_of(shown.record)->computed_ms, first);
}

}  // namespace
