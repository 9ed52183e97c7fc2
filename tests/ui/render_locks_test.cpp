// What the render thread must not hold or wait for while it draws: the message log's lock
// (its writers run on every thread) and the Detail id pool's lock (held while Detail panels
// open and close, and formerly by their computations).
#include <stdio.h>

#include "tests/ui/ui_fixture.h"
#include "ui/log_window.h"
#include "ui/self_windows.h"

namespace {

using RenderLocks = ImGuiTest;

bool owned_here(const CRITICAL_SECTION* lock)
{
    return lock->OwningThread == (HANDLE)(ULONG_PTR)GetCurrentThreadId();
}

// ImGui's allocations while a window draws: each notes whether the message log's lock was
// held by the drawing thread at that moment.
struct lock_watch {
    uint32_t allocations;
    uint32_t under_lock;
};
lock_watch g_watch;

void* watched_alloc(size_t size, void*)
{
    g_watch.allocations++;
    if (owned_here(&msglog_get()->lock)) g_watch.under_lock++;
    return malloc(size);
}

void watched_free(void* p, void*) { free(p); }

TEST_F(RenderLocks, LogWindowsDrawTheirLinesAfterLeavingTheMessageLogsLock)
{
    scoped_value<uint32_t> on{&g_main.log_suppressed, 0};
    if (!msglog_get()->rings) msglog_create(msglog_get());
    // Long lines, so that drawing them grows the window's vertex buffers (plain text on the
    // extension channel: the log is the process's, and other tests look for coloured lines).
    for (int i = 0; i < 300; i++) {
        char text[200];
        snprintf(text, sizeof text, "line %d of a message long enough to wrap across the window", i);
        msglog_add_text(msglog_get(), 4, msglog_kind_none, text);
        msglog_add_text(msglog_get(), msglog_channel_errors, 1, text);
    }
    panel_record* log = panel_find(registry(), "log");
    ASSERT_NE(log, nullptr);
    log->visible = 1;
    log_window_state* state = (log_window_state*)panel_state_grow(log, log_window_state_bytes);
    state->channel_names[4] = "extension";
    log_window_params* params = (log_window_params*)panel_params_grow(log, log_window_params_bytes);
    params->lines = 300;
    params->channel = 4;
    panel_record* hookerr = panel_open_hookerr(registry());
    ASSERT_NE(hookerr, nullptr);
    *panel_state_grow(hookerr, 1) = 1;

    for (panel_record* record : {log, hookerr}) {
        SCOPED_TRACE(record->name);
        ImGuiMemAllocFunc alloc;
        ImGuiMemFreeFunc release;
        void* user;
        ImGui::GetAllocatorFunctions(&alloc, &release, &user);
        g_watch = {};
        ImGui::SetAllocatorFunctions(watched_alloc, watched_free, nullptr);
        for (int frame = 0; frame < 3; frame++) {
            g_main.frame_count++;
            panel_frame(record, 1, 0);
            ImGui::Render();
            ImGui::NewFrame();
        }
        ImGui::SetAllocatorFunctions(alloc, release, user);
        EXPECT_GT(g_watch.allocations, 0u);
        EXPECT_EQ(g_watch.under_lock, 0u);
    }
}

struct pool_holder {
    slot_pool* pool;
    HANDLE held;
    HANDLE done;
    LONG gave_up;    // the holder let go by its own deadline, not because the draw finished
};

DWORD WINAPI hold_pool(void* argument)
{
    auto* h = (pool_holder*)argument;
    pool_lock(h->pool);
    SetEvent(h->held);
    if (WaitForSingleObject(h->done, 10000) != WAIT_OBJECT_0) InterlockedExchange(&h->gave_up, 1);
    pool_unlock(h->pool);
    return 0;
}

TEST_F(RenderLocks, SelfStatsRefreshDoesNotWaitForTheDetailIdPool)
{
    panel_record* stats = panel_find(registry(), "dps");
    ASSERT_NE(stats, nullptr);
    ASSERT_NE(registry()->detail_ids, nullptr);
    pool_holder h = {registry()->detail_ids, CreateEventW(NULL, TRUE, FALSE, NULL),
                     CreateEventW(NULL, TRUE, FALSE, NULL), 0};
    HANDLE thread = CreateThread(NULL, 0, hold_pool, &h, 0, NULL);
    ASSERT_EQ(WaitForSingleObject(h.held, 10000), WAIT_OBJECT_0);
    selfstats_refresh(stats);
    SetEvent(h.done);
    WaitForSingleObject(thread, INFINITE);
    EXPECT_EQ(h.gave_up, 0) << "the refresh waited for another thread's hold on the Detail id pool";
    auto* s = (selfstats_state*)stats->state;
    EXPECT_NE(s->refreshed_ms, 0u);
    detail_table_set_free(&s->skills);
    for (HANDLE x : {thread, h.held, h.done}) CloseHandle(x);
}

}  // namespace
