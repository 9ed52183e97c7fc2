#include "ext/host.h"

#include <gtest/gtest.h>

#include "combat/agent.h"
#include "combat/event_post.h"
#include "ext_support.h"
#include "support/drawn_text.h"
#include "imgui.h"
#include "imgui_internal.h"

namespace {

void* host_imgui_alloc(size_t size, void*) { return heap_alloc(size); }
void host_imgui_free(void* block, void*) { heap_free(block); }

using DrawTest = ext_test;

// The host's ImGui context as the overlay makes it: the tracked heap as its allocator.
ImGuiContext* host_context()
{
    ImGui::SetAllocatorFunctions(host_imgui_alloc, host_imgui_free, NULL);
    return imgui_headless_context(1024, 768);
}

// A drawing extension draws into the host's context through its own copy of
// ImGui, allocating from the host's heap: what one side allocates the other
// frees, and the heap balances once the context is gone.
TEST_F(DrawTest, ExtensionDrawsIntoTheHostContextWithTheHostHeap)
{
    ASSERT_TRUE(ext_test_settle());
    uint64_t blocks = heap_stats.blocks, bytes = heap_stats.bytes;
    ImGuiContext* ctx = host_context();

    extension_slot* slot = NULL;
    ASSERT_EQ(ext_test_load(fx_path("draw"), &slot), 0u);
    EXPECT_EQ(slot->imgui_version, (uint32_t)IMGUI_VERSION_NUM);
    fx_state* st = fx_state_of(fx_sig_draw);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->imgui_context, (void*)ctx);

    for (int frame = 0; frame < 3; ++frame) {
        ImGui::NewFrame();
        ext_frame_ui(1, 2);
        ImGui::Render();
    }
    EXPECT_EQ(st->frame_calls, 3);
    EXPECT_EQ(st->frame_in_world, 1u);
    EXPECT_EQ(st->frame_hide_bits, 2u);
    EXPECT_TRUE(st->drew);
    EXPECT_TRUE(ImGui::FindWindowByName("fixture window"));
    EXPECT_GT(ImGui::GetDrawData()->TotalVtxCount, 0);
    EXPECT_GT(st->host_allocs, 0);

    const char* names[] = {"squad", "dps", "skills", "metrics", "error", NULL};
    for (const char* name : names) ext_options_window_list(name);
    EXPECT_STREQ(st->window_names[0], "squad");
    EXPECT_STREQ(st->window_names[5], "(null)");
    uint32_t index = slot_index_of(slot);
    EXPECT_TRUE(ext_options_page(index, fx_sig_draw));
    EXPECT_FALSE(ext_options_page(index, fx_sig_good));
    EXPECT_EQ(st->options_page_calls, 1);

    ext_test_unload_all();
    EXPECT_FALSE(ext_options_page(index, fx_sig_draw));
    ImGui::DestroyContext(ctx);
    ASSERT_TRUE(ext_test_settle());
    EXPECT_EQ(heap_stats.blocks, blocks);
    EXPECT_EQ(heap_stats.bytes, bytes);
}

// The authors' sample draws what it counted: its window's lines read back
// from the frame; released, it leaves nothing of its own behind.
TEST_F(DrawTest, SampleExtensionShowsItsCountsAndTheLastHit)
{
    ASSERT_TRUE(ext_test_settle());
    uint64_t blocks = heap_stats.blocks, bytes = heap_stats.bytes;
    ImGuiContext* ctx = host_context();

    extension_slot* slot = NULL;
    ASSERT_EQ(ext_test_load(fx_dir() + L"\\zeqfal_sample.dll", &slot), 0u);
    EXPECT_STREQ(slot->name, "sample");
    EXPECT_EQ(slot->imgui_version, (uint32_t)ZEQFAL_IMGUI_VERSION);

    static char alpha[] = "Alpha", beta[] = "Beta";
    agent_record a = {}, b = {};
    a.name = alpha;
    b.name = beta;
    a.kind = b.kind = agent_kind_gadget;
    a.master = b.master = g_combat.sentinel;
    {
        scoped_value<uint32_t> delay(&g_mod.minimum_post_delay, 0);
        queued_event hit = {};
        hit.ev.value = -250;
        ext_deliver_area_event(&g_combat, &hit, &a, &b);
        queued_event entered = {};
        entered.ev.statechange = 1;
        ext_deliver_area_event(&g_combat, &entered, &a, NULL);
        ext_deliver_local_event(&g_combat, &hit, &a, &b);
        ext_notify_target_changed(77);   // a package without an event counts for nothing
        ASSERT_TRUE(ext_test_settle());
    }

    // An auto-sized window shows from its second frame on.
    ImGui::NewFrame();
    ext_frame_ui(1, 0);
    ImGui::Render();
    ImGui::NewFrame();
    ext_frame_ui(1, 0);
    drawn_frame frame = drawn_frame_read();
    for (const char* line : {"area events: 2", "local events: 1", "hits: 1", "last hit: Alpha hit Beta for 250"})
        EXPECT_TRUE(frame.has(line, "Sample extension")) << line << "\n" << frame.dump();

    ext_test_unload_all();
    ImGui::DestroyContext(ctx);
    ASSERT_TRUE(ext_test_settle());
    EXPECT_EQ(heap_stats.blocks, blocks);
    EXPECT_EQ(heap_stats.bytes, bytes);
}

}  // namespace
