// The overlay frame on a real swap chain of the test's own window: the gate
// before the first game frame, what the first present takes, drawing into back
// buffer 0, the hidden flag, the resize cycle and the icons.
#include "ui/overlay.h"

#include <d3d11.h>
#include <dxgi.h>
#include <gtest/gtest.h>

#include <string>

#include "game/present.h"
#include "standin/png.cpp"
#include "support/child.h"
#include "ui/wndproc.h"
#include "ui_world.h"

namespace {

HWND window;
IDXGISwapChain* chain;
ID3D11Device* device;
ID3D11DeviceContext* context;
int probe_draws;

// A solid red square at (16, 16), 64 pixels wide.
void draw_probe(panel_record*, uint32_t, uint32_t) {
    probe_draws++;
    ImGui::SetNextWindowPos(ImVec2(16, 16));
    ImGui::SetNextWindowSize(ImVec2(64, 64));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(1, 0, 0, 1));
    ImGui::Begin("probe", NULL, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::End();
    ImGui::PopStyleColor();
}

bool make_swap_chain() {
    WNDCLASSEXW wc = {sizeof wc};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(NULL);
    wc.lpszClassName = L"zq_overlay_test";
    RegisterClassExW(&wc);
    window = CreateWindowExW(0, wc.lpszClassName, L"overlay", WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, NULL, NULL,
                             wc.hInstance, NULL);
    HMODULE d3d = LoadLibraryW(L"d3d11.dll");
    auto create = d3d ? (PFN_D3D11_CREATE_DEVICE_AND_SWAP_CHAIN)(void*)GetProcAddress(d3d, "D3D11CreateDeviceAndSwapChain")
                      : NULL;
    if (!window || !create) return false;
    DXGI_SWAP_CHAIN_DESC sd = {};
    sd.BufferCount = 1;
    sd.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    sd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    sd.OutputWindow = window;
    sd.SampleDesc.Count = 1;
    sd.Windowed = TRUE;
    sd.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    D3D_FEATURE_LEVEL level;
    return SUCCEEDED(create(NULL, D3D_DRIVER_TYPE_HARDWARE, NULL, 0, NULL, 0, D3D11_SDK_VERSION, &sd, &chain, &device,
                            &level, &context));
}

void clear_back_buffer() {
    ID3D11Texture2D* back = NULL;
    ASSERT_TRUE(SUCCEEDED(chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void**)&back)));
    ID3D11RenderTargetView* view = NULL;
    device->CreateRenderTargetView(back, NULL, &view);
    const float black[4] = {0, 0, 0, 1};
    context->ClearRenderTargetView(view, black);
    view->Release();
    back->Release();
}

// RGBA of one pixel of back buffer 0.
uint32_t pixel(uint32_t x, uint32_t y) {
    ID3D11Texture2D* back = NULL;
    if (FAILED(chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void**)&back))) return 0;
    D3D11_TEXTURE2D_DESC desc;
    back->GetDesc(&desc);
    desc.Usage = D3D11_USAGE_STAGING;
    desc.BindFlags = 0;
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
    desc.MiscFlags = 0;
    ID3D11Texture2D* staging = NULL;
    uint32_t value = 0;
    if (SUCCEEDED(device->CreateTexture2D(&desc, NULL, &staging))) {
        context->CopyResource(staging, back);
        D3D11_MAPPED_SUBRESOURCE map;
        if (SUCCEEDED(context->Map(staging, 0, D3D11_MAP_READ, 0, &map))) {
            value = *(const uint32_t*)((const uint8_t*)map.pData + y * map.RowPitch + x * 4);
            context->Unmap(staging, 0);
        }
        staging->Release();
    }
    back->Release();
    return value;
}
uint32_t red(uint32_t rgba) { return rgba & 0xFF; }
uint32_t green(uint32_t rgba) { return (rgba >> 8) & 0xFF; }

struct OverlayFrame : ::testing::Test {
    static void SetUpTestSuite() {
        ui_test_world();
        ASSERT_TRUE(make_swap_chain());
        panel_record* probe = panel_new(panel_registry_get(), "zqprobe");
        probe->draw = draw_probe;
        probe->always_draw = 1;   // no self agent: the rules hide every other panel
        // The Options window is drawn whatever the rules say; it would cover the pixels read.
        panel_find(panel_registry_get(), "options")->visible = 0;
    }
    void SetUp() override {
        if (!chain) GTEST_SKIP() << "no swap chain";
        g_main.swap_chain = chain;
        g_main.hidden = 0;
        g_main.first_frame_done = 1;
    }
};

TEST_F(OverlayFrame, FirstPresentsTakeWindowDeviceAndDrawIntoTheBackBuffer) {
    WNDPROC own = (WNDPROC)GetWindowLongPtrW(window, GWLP_WNDPROC);
    void** table = *(void***)chain;
    void* resize = table[overlay_resize_slot];

    // Before the first game frame a present changes nothing.
    g_main.frame_count = 0;   // other suites of this process count frames of their own
    g_main.first_frame_done = 0;
    overlay_on_present(&g_main);
    EXPECT_EQ((WNDPROC)GetWindowLongPtrW(window, GWLP_WNDPROC), own);
    EXPECT_EQ(g_main.device_ready, 0u);
    EXPECT_EQ(g_main.frame_count, 0u);
    EXPECT_EQ(table[overlay_resize_slot], resize);

    g_main.first_frame_done = 1;
    g_main.global_options = 0;
    clear_back_buffer();
    overlay_on_present(&g_main);
    EXPECT_EQ(g_main.hwnd, window);
    EXPECT_EQ(GetWindowLongPtrA(window, GWLP_WNDPROC), (LONG_PTR)wndproc_game);
    EXPECT_TRUE(g_main.game_wndproc);   // for CallWindowProcA: a thunk of the window's own procedure
    EXPECT_EQ(g_main.device_ready, 1u);
    EXPECT_EQ(g_main.d3d_device, (void*)device);
    EXPECT_TRUE(g_main.d3d_rtv);
    EXPECT_EQ(g_main.orig_resize_buffers, resize);
    EXPECT_EQ(table[overlay_resize_slot], (void*)present_resize_detour);
    EXPECT_EQ(g_main.frame_count, 1u);
    EXPECT_EQ(probe_draws, 1);
    EXPECT_EQ(g_main.global_options, 84u);
    EXPECT_GT(g_main.text_width_cache[0], 0.0f);
    RECT client;
    GetClientRect(window, &client);
    EXPECT_EQ(panel_registry_get()->game_client_rect[2], client.right);
    EXPECT_EQ(panel_registry_get()->game_client_rect[3], client.bottom);

    uint32_t inside = pixel(40, 40), outside = pixel(200, 200);
    EXPECT_GT(red(inside), 200u) << std::hex << inside;
    EXPECT_LT(green(inside), 40u) << std::hex << inside;
    EXPECT_LT(red(outside), 10u) << std::hex << outside;

    // A user's near-invisible style is raised after the frame.
    ImGui::GetStyle().Alpha = 0.1f;
    overlay_on_present(&g_main);
    EXPECT_FLOAT_EQ(ImGui::GetStyle().Alpha, 0.25f);
    ImGui::GetStyle().Alpha = 1.0f;
}

TEST_F(OverlayFrame, HiddenPresentsCountAndSurviveAResize) {
    g_main.orig_present = (*(void***)chain)[overlay_present_slot];
    uint64_t frames = g_main.frame_count;
    int draws = probe_draws;
    g_main.hidden = 1;
    ASSERT_TRUE(SUCCEEDED(present_detour(chain, 0, 0)));
    EXPECT_EQ(g_main.frame_count, frames + 1);
    EXPECT_EQ(probe_draws, draws);

    // Through the hooked table entry: the view goes first, the next present makes a new one.
    ASSERT_TRUE(SUCCEEDED(chain->ResizeBuffers(0, 320, 240, DXGI_FORMAT_UNKNOWN, 0)));
    EXPECT_EQ(g_main.d3d_rtv, nullptr);
    EXPECT_EQ(g_main.swap_chain, (void*)chain);
    overlay_on_present(&g_main);
    ASSERT_TRUE(g_main.d3d_rtv);
    ID3D11Resource* target = NULL;
    ((ID3D11RenderTargetView*)g_main.d3d_rtv)->GetResource(&target);
    ASSERT_TRUE(target);
    D3D11_TEXTURE2D_DESC desc;
    ((ID3D11Texture2D*)target)->GetDesc(&desc);
    target->Release();
    EXPECT_EQ(desc.Width, 320u);
    EXPECT_EQ(probe_draws, draws);

    // Shown again: drawing resumes without any set-up.
    g_main.hidden = 0;
    clear_back_buffer();
    overlay_on_present(&g_main);
    EXPECT_EQ(probe_draws, draws + 1);
    EXPECT_GT(red(pixel(40, 40)), 200u);
    EXPECT_EQ(g_main.device_ready, 1u);
}

TEST_F(OverlayFrame, IconsComeFromOverrideFilesOrStayEmpty) {
    ASSERT_EQ(g_main.icon_table, nullptr);
    std::wstring dir = dir_make_temp(L"zqicons");
    CreateDirectoryW((dir + L"\\icons").c_str(), NULL);
    uint8_t rgba[8 * 8 * 4];
    memset(rgba, 0x80, sizeof rgba);
    ASSERT_TRUE(png_write_rgba((dir + L"\\icons\\e101.png").c_str(), rgba, 8, 8, 32));
    HANDLE broken = CreateFileW((dir + L"\\icons\\e102.png").c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written;
    WriteFile(broken, "not a png", 9, &written, NULL);
    CloseHandle(broken);
    wchar_t* saved_dir = g_main.addon_dir;
    g_main.addon_dir = (wchar_t*)dir.c_str();

    // Before the game data tells the table size, nothing is built.
    g_combat.elite_max = 0;
    overlay_on_present(&g_main);
    EXPECT_EQ(g_main.icon_table, nullptr);
    g_combat.elite_max = 72;
    overlay_on_present(&g_main);
    void** table = (void**)g_main.icon_table;
    ASSERT_TRUE(table);
    EXPECT_TRUE(table[37]);    // e101 from its file
    EXPECT_FALSE(table[72]);   // e102: a broken file does not fall back
    EXPECT_FALSE(table[82]);   // e403: no file, and this test program has no icon resources
    EXPECT_FALSE(table[1]);
    void* kept = table[37];
    overlay_load_icon(&g_main, 0, &table[37], L"e102");
    EXPECT_EQ(table[37], kept);

    g_main.addon_dir = saved_dir;
    dir_remove(dir);
}

}  // namespace

namespace {

// A swap chain whose device cannot be taken: every call fails.
HRESULT STDMETHODCALLTYPE failing_call(void*) { return E_FAIL; }

// Presents count even while the overlay has no device to draw with.
TEST(OverlayPresent, CountsWhileNoDeviceCanBeTaken) {
    void* table[32];
    for (void*& entry : table) entry = (void*)failing_call;
    void* object = table;   // a COM object is a pointer to its function table
    scoped_value<void*> chain(&g_main.swap_chain, &object);
    scoped_value<uint32_t> first(&g_main.first_frame_done, 1);
    scoped_value<uint16_t> ready(&g_main.device_ready, 0);
    scoped_value<void*> resize(&g_main.orig_resize_buffers, (void*)failing_call);   // already hooked
    scoped_value<HWND> window(&g_main.hwnd, (HWND)(uintptr_t)0x1234);            // already taken
    uint64_t before = g_main.frame_count;
    overlay_on_present(&g_main);
    overlay_on_present(&g_main);
    EXPECT_EQ(g_main.frame_count, before + 2);
    EXPECT_EQ(g_main.device_ready, 0u);
}

}  // namespace
