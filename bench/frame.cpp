// Figures for what the overlay adds to a game frame on the render thread: the
// panel pass and ImGui's own frame (no GPU work), with the default windows, with
// the Options window open as well, and with every window closed. Prints times;
// asserts nothing.
#include "bench.h"
#include <windows.h>
#include <stdio.h>

#include <algorithm>
#include <vector>

#include "base/heap.h"
#include "base/lang.h"
#include "base/msglog.h"
#include "combat/context.h"
#include "host/main_state.h"
#include "imgui.h"
#include "ui/panel.h"

namespace {

struct figures {
    double mean_us, p99_us;
};

figures frames(uint32_t n)
{
    std::vector<double> took;
    took.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        double t0 = now_s();
        ImGui::NewFrame();
        panel_frame_all(panel_registry_get());
        ImGui::Render();
        took.push_back((now_s() - t0) * 1e6);
        g_main.frame_count++;
    }
    std::sort(took.begin(), took.end());
    double sum = 0;
    for (double t : took) sum += t;
    return {sum / n, took[n * 99 / 100]};
}

void show_all(uint32_t visible)
{
    panel_registry* registry = panel_registry_get();
    for (const char* name : {"options", "dps", "skills", "metrics", "squad", "log"}) {
        panel_record* r = panel_find(registry, name);
        if (r) r->visible = visible;
    }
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
    io.IniFilename = NULL;
    io.DisplaySize = ImVec2(1920, 1080);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels;
    int w, h;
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
    ImGui::DestroyContext();
    return 0;
}
