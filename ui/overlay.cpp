/*
 * Hangs an ImGui overlay on the game's swap chain and draws one frame of it per present.
 * overlay_on_present acquires what is still missing, in the order resize hook, window, device,
 * render target view, and then runs overlay_frame between startup_frame_begin and
 * startup_frame_end. What it acquires lives in main_state, where a null pointer or a zero flag
 * means not yet taken, so a step that failed is tried again on the next present.
 * overlay_on_resize_buffers drops the view, and the next present makes a new one. The icons wait
 * for the first frame that finds g_combat.elite_max set.
 */
#include "ui/overlay.h"

#include <d3d11.h>
#include <dxgi.h>
#include <wincodec.h>
#include <stdio.h>
#include <string.h>

#include "base/heap.h"
#include "base/lang.h"
#include "base/log.h"
#include "base/sys.h"
#include "combat/agent.h"
#include "combat/context.h"
#include "ext/host.h"
#include "ext/published.h"
#include "game/gmem.h"
#include "game/hook.h"
#include "game/present.h"
#include "host/main_state.h"
#include "host/startup.h"
#include "imgui.h"
#include "imgui_impl_dx11.h"
#include "ui/panel.h"
#include "ui/wndproc.h"

const overlay_icon_entry overlay_icons[overlay_icon_count] = {
    {1, 133, L"001"},  {37, 144, L"e101"}, {72, 154, L"e102"}, {75, 163, L"e103"},
    {2, 135, L"002"},  {28, 145, L"e201"}, {71, 155, L"e202"}, {78, 164, L"e203"},
    {3, 136, L"003"},  {53, 146, L"e301"}, {67, 156, L"e302"}, {80, 165, L"e303"},
    {4, 137, L"004"},  {15, 147, L"e401"}, {65, 157, L"e402"}, {82, 166, L"e403"},
    {5, 139, L"005"},  {17, 148, L"e501"}, {68, 158, L"e502"}, {81, 167, L"e503"},
    {6, 140, L"006"},  {58, 149, L"e601"}, {66, 159, L"e602"}, {77, 168, L"e603"},
    {7, 141, L"007"},  {50, 151, L"e701"}, {69, 160, L"e702"}, {76, 169, L"e703"},
    {8, 142, L"008"},  {44, 152, L"e801"}, {70, 161, L"e802"}, {74, 170, L"e803"},
    {9, 143, L"009"},  {62, 153, L"e901"}, {73, 162, L"e902"}, {79, 171, L"e903"},
};

namespace {

constexpr uint64_t in_world_not_state = 10;
constexpr uint8_t in_world_flag = 1u << 5;
// Floor for the style's alpha, applied at the end of a frame so that the windows cannot fade out
// altogether.
constexpr float minimum_alpha = 0.25f;
constexpr uint32_t default_options_key = 84;   // T
constexpr uint32_t icon_name_chars = 260;

// Takes the pointer by reference so that the caller's variable is cleared too. NULL is accepted,
// which lets overlay_load_icon release everything after a chain that stopped halfway.
template <typename T>
void release(T*& object) {
    if (object) object->Release();
    object = NULL;
}

// Takes the window from the swap chain's description, else from a search of the process's windows,
// and puts wndproc_game in front of its procedure. s->hwnd marks this as done: a second run on the
// same window would store wndproc_game as its own predecessor.
void take_window(main_state* s, IDXGISwapChain* chain) {
    DXGI_SWAP_CHAIN_DESC desc = {};
    HWND window = NULL;
    if (SUCCEEDED(chain->GetDesc(&desc))) window = desc.OutputWindow;
    if (!window) {
        log_printf("warning: no window in swapchain desc");
        window = sys_find_process_window(GetCurrentProcessId());
    }
    if (!window) return;   // tried again on the next present
    // The previous procedure is stored before ours can run on the window thread.
    s->game_wndproc = (WNDPROC)GetWindowLongPtrA(window, GWLP_WNDPROC);
    // The call returns the procedure it really replaced, which differs from the one read above if
    // the window was subclassed in between.
    WNDPROC previous = (WNDPROC)SetWindowLongPtrA(window, GWLP_WNDPROC, (LONG_PTR)wndproc_game);
    if (previous) s->game_wndproc = previous;
    s->hwnd = window;
    // Windows sends clipboard change messages only to windows registered this way.
    if (s->ext_want_window_messages) AddClipboardFormatListener(window);
}

// GetDevice and GetImmediateContext each add a reference, and main_state keeps both. device_ready
// is set last, because the draw path takes it to mean that the ImGui backend has been initialised.
void take_device(main_state* s, IDXGISwapChain* chain) {
    ID3D11Device* device = NULL;
    if (FAILED(chain->GetDevice(__uuidof(ID3D11Device), (void**)&device)) || !device) return;
    ID3D11DeviceContext* context = NULL;
    device->GetImmediateContext(&context);
    if (!context) {
        device->Release();
        return;
    }
    s->d3d_device = device;
    s->d3d_context = context;
    ImGui_ImplDX11_Init(device, context);
    s->device_ready = 1;
}

// A failure at either call leaves d3d_rtv null, so the next present tries again.
void make_render_target(main_state* s, IDXGISwapChain* chain) {
    ID3D11Texture2D* back = NULL;
    if (FAILED(chain->GetBuffer(0, __uuidof(ID3D11Texture2D), (void**)&back)) || !back) return;
    ID3D11RenderTargetView* view = NULL;
    ((ID3D11Device*)s->d3d_device)->CreateRenderTargetView(back, NULL, &view);
    // The view holds its own reference to the buffer. One left over here would make a later
    // ResizeBuffers fail.
    back->Release();
    s->d3d_rtv = view;
}

void load_icons(main_state* s) {
    // The table's size limits which icons load: with an elite_max of 60 there are 71 slots, so
    // index 70 is loaded and index 71 is skipped.
    uint32_t slots = g_combat.elite_max + 11;
    void** table = (void**)heap_alloc(slots * sizeof(void*));
    // Stored before any icon is loaded. overlay_frame tests this pointer, so the loading runs once
    // and an icon that fails is not tried again.
    s->icon_table = table;
    for (const overlay_icon_entry& icon : overlay_icons)
        if (icon.index < slots) overlay_load_icon(s, icon.resource, &table[icon.index], icon.name);
}

// Text is measured in the current font, so this must run after PushFont. Entry 0 doubles as the
// mark that the widths are known: if the widest name takes 80 pixels and "() " takes 12, it
// becomes 92.
void measure_texts(main_state* s) {
    float widest = 0;
    for (uint32_t id = 101; id <= 127; id++) {
        const char* name = lang_get(id);
        float w = ImGui::CalcTextSize(name ? name : "").x;
        if (w > widest) widest = w;
    }
    for (uint32_t id = 979; id <= 987; id++) {
        const char* name = lang_get(id);
        float w = ImGui::CalcTextSize(name ? name : "").x;
        if (w > widest) widest = w;
    }
    s->text_width_cache[0] = ImGui::CalcTextSize("() ").x + widest;
    s->text_width_cache[1] = ImGui::CalcTextSize("19m99s").x;
    s->text_width_cache[2] = ImGui::CalcTextSize("WW: ").x;
}

// The render thread has no keyboard messages of its own: the state it reads is global.
bool key_held(int key) { return (GetAsyncKeyState(key) & 0x8000) != 0; }

// The whole file, or the module's resource of that id; a tracked block either way
// (the resource is copied so both are freed alike).
uint8_t* icon_bytes(main_state* s, uint32_t resource_id, const wchar_t* name, uint32_t* size) {
    wchar_t path[icon_name_chars + 1];
    _snwprintf(path, icon_name_chars, L"%ls\\icons\\%ls.png", s->addon_dir ? s->addon_dir : L"", name);
    // _snwprintf writes no terminator when the text fills the whole count.
    path[icon_name_chars] = 0;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                              NULL);
    if (file != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER length = {};
        uint8_t* bytes = NULL;
        DWORD got = 0;
        // Refuses empty files and those of 256 MB or more, so the length also fits the DWORD that
        // ReadFile takes.
        if (GetFileSizeEx(file, &length) && length.QuadPart > 0 && length.QuadPart < 0x10000000) {
            bytes = (uint8_t*)heap_alloc((size_t)length.QuadPart);
            if (!ReadFile(file, bytes, (DWORD)length.QuadPart, &got, NULL) || got != (DWORD)length.QuadPart) {
                heap_free(bytes);
                bytes = NULL;
            }
        }
        CloseHandle(file);
        *size = got;
        return bytes;   // an existing but unreadable file does not fall back to the resource
    }
    // An id of 0 means that there is no embedded picture to fall back on.
    if (!resource_id) return NULL;
    HMODULE module = g_mod.module_handle;
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(resource_id), "PNG");
    HGLOBAL loaded = found ? LoadResource(module, found) : NULL;
    const void* data = loaded ? LockResource(loaded) : NULL;
    DWORD length = found ? SizeofResource(module, found) : 0;
    if (!data || !length) return NULL;
    uint8_t* bytes = (uint8_t*)heap_alloc(length);
    memcpy(bytes, data, length);
    *size = length;
    return bytes;
}

}  // namespace

uint32_t ui_in_world(main_state* s) {
    if (s->game_state == in_world_not_state) return 0;
    agent_record* self = combat_self_agent(&g_combat);
    // The sentinel is a record too, so a test for NULL alone would let it through to the flag
    // test.
    if (!self || self == g_combat.sentinel) return 0;
    return (gmem_agent_flags(self->game_agent) & in_world_flag) ? 1 : 0;
}

void overlay_on_present(main_state* s) {
    IDXGISwapChain* chain = (IDXGISwapChain*)s->swap_chain;
    if (!chain || !s->first_frame_done) return;
    if (!s->orig_resize_buffers) {
        void** table = *(void***)chain;
        // The original is stored before the slot is patched, since the detour can be entered as
        // soon as the slot changes. The table belongs to the class, so other swap chains of the
        // same class go through the detour as well.
        s->orig_resize_buffers = table[overlay_resize_slot];
        void* detour = (void*)present_resize_detour;
        hook_patch_bytes(&detour, &table[overlay_resize_slot], sizeof detour);
    }
    if (!s->hwnd) take_window(s, chain);
    if (!s->device_ready) take_device(s, chain);
    if (s->device_ready && !s->d3d_rtv) make_render_target(s, chain);
    // Panels count presents, whether or not the overlay can draw.
    s->frame_count++;
    // Without a device, while hidden, or before an ImGui context exists, the present has been
    // counted but nothing is drawn.
    if (!s->device_ready || s->hidden || !ImGui::GetCurrentContext()) return;
    // The shutdown saves what a frame changes; it waits for a running one.
    if (!startup_frame_begin(s)) return;
    overlay_frame(s);
    startup_frame_end(s);
}

// The order is fixed: backend NewFrame, then the io fields, then ImGui::NewFrame, which reads
// them, then the windows, then Render. The font pushed after NewFrame must be popped before
// Render.
uint64_t overlay_frame(main_state* s) {
    uint64_t start = clock_units(1000000);
    panel_registry* registry = panel_registry_get();
    int32_t* rect = registry->game_client_rect;
    // A right edge of 0 means that the client area is not known yet. Once it is filled, this
    // function leaves it alone.
    if (rect[2] == 0 && s->hwnd) {
        RECT client = {};
        if (GetClientRect(s->hwnd, &client)) {
            rect[0] = client.left;
            rect[1] = client.top;
            rect[2] = client.right;
            rect[3] = client.bottom;
        }
    }
    ImGui_ImplDX11_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2((float)(rect[2] - rect[0]), (float)(rect[3] - rect[1]));
    io.KeyCtrl = key_held(VK_CONTROL);
    io.KeyShift = key_held(VK_SHIFT);
    io.KeyAlt = key_held(VK_MENU);
    io.KeySuper = false;
    // While ImGui draws its own cursor the system's is hidden, otherwise two would show.
    if (io.MouseDrawCursor) SetCursor(NULL);
    if (!s->icon_table && g_combat.elite_max) load_icons(s);

    ImGui::NewFrame();
    // Decided once and kept, so that PushFont and PopFont stay paired. Without a loaded font the
    // text uses ImGui's default.
    bool font = s->font && s->font->IsLoaded();
    if (font) ImGui::PushFont(s->font);
    if (s->text_width_cache[0] == 0) measure_texts(s);

    // Takes the panels' widgets out of the Tab order.
    ImGui::PushAllowKeyboardFocus(false);
    panel_frame_all(registry);
    ImGui::PopAllowKeyboardFocus();

    uint32_t in_world = ui_in_world(s);
    agent_record* self = combat_self_agent(&g_combat);
    uint8_t in_combat = self ? self->in_combat : 0;
    // Bit 0: hidden because of combat. Bit 1: hidden for lack of combat. With both settings on the
    // value is 1 in combat and 2 outside it, never 0.
    uint32_t hide_bits = (s->hide_in_combat && in_combat ? 1u : 0u) | (s->show_in_combat && !in_combat ? 2u : 0u);
    published_refresh_ui(s);
    ext_frame_ui(in_world, hide_bits);

    if (font) ImGui::PopFont();
    ImGui::Render();
    ID3D11DeviceContext* context = (ID3D11DeviceContext*)s->d3d_context;
    ID3D11RenderTargetView* view = (ID3D11RenderTargetView*)s->d3d_rtv;
    // The ImGui backend draws into whatever target is bound, so the back buffer's view is bound
    // here first.
    if (context) context->OMSetRenderTargets(1, &view, NULL);
    ImGui_ImplDX11_RenderDrawData(ImGui::GetDrawData());

    s->frame_time_us = clock_units(1000000) - start;
    ImGuiStyle& style = ImGui::GetStyle();
    // Clamped after the windows ran, since they may have changed the style in this frame: 0.1
    // becomes 0.25 before the next one.
    if (style.Alpha < minimum_alpha) style.Alpha = minimum_alpha;
    // A key of 0 is replaced by the default at the end of the frame, so this one cannot stay
    // unset.
    if (s->global_options == 0) s->global_options = default_options_key;
    return s->frame_time_us;
}

// ResizeBuffers fails while a reference to a back buffer is left, and a bound target counts as
// one, so the view is unbound before it is released. ImGui's own device objects are made again by
// its next NewFrame.
void overlay_on_resize_buffers(main_state* s) {
    if (s->device_ready) ImGui_ImplDX11_InvalidateDeviceObjects();
    ID3D11DeviceContext* context = (ID3D11DeviceContext*)s->d3d_context;
    if (context) context->OMSetRenderTargets(0, NULL, NULL);
    ID3D11RenderTargetView* view = (ID3D11RenderTargetView*)s->d3d_rtv;
    release(view);
    // release cleared only the local copy of the pointer.
    s->d3d_rtv = NULL;
}

// Decodes the picture with WIC, copies the pixels out and makes a texture and a view from them.
// Any failure falls through to the common clean-up at the end.
void overlay_load_icon(main_state* s, uint32_t resource_id, void** slot, const wchar_t* name) {
    ID3D11Device* device = (ID3D11Device*)s->d3d_device;
    if (!device || !slot) return;
    uint32_t size = 0;
    uint8_t* bytes = icon_bytes(s, resource_id, name, &size);
    if (!bytes) return;

    IWICImagingFactory* factory = NULL;
    HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, NULL, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                  (void**)&factory);
    // COM must be initialised on each thread that uses it, so the creation is repeated after doing
    // that.
    if (hr == CO_E_NOTINITIALIZED) {
        CoInitialize(NULL);
        hr = CoCreateInstance(CLSID_WICImagingFactory, NULL, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                              (void**)&factory);
    }
    IWICStream* stream = NULL;
    IWICBitmapDecoder* decoder = NULL;
    IWICBitmapFrameDecode* frame = NULL;
    IWICComponentInfo* info = NULL;
    IWICPixelFormatInfo* format_info = NULL;
    uint8_t* pixels = NULL;
    WICPixelFormatGUID format = {};
    UINT bits = 0, width = 0, height = 0;
    // The chain stops at the first failure, and later pointers stay NULL, which release accepts.
    bool ok = SUCCEEDED(hr) && factory && SUCCEEDED(factory->CreateStream(&stream)) && stream &&
              SUCCEEDED(stream->InitializeFromMemory(bytes, size)) &&
              SUCCEEDED(factory->CreateDecoderFromStream(stream, NULL, WICDecodeMetadataCacheOnLoad, &decoder)) &&
              decoder && SUCCEEDED(decoder->GetFrame(0, &frame)) && frame &&
              SUCCEEDED(frame->GetPixelFormat(&format)) &&
              SUCCEEDED(factory->CreateComponentInfo(format, &info)) && info &&
              SUCCEEDED(info->QueryInterface(IID_IWICPixelFormatInfo, (void**)&format_info)) && format_info &&
              SUCCEEDED(format_info->GetBitsPerPixel(&bits)) && SUCCEEDED(frame->GetSize(&width, &height)) &&
              width && height;
    // The texture reads width x 4 bytes a row: anything else would read past the copy.
    uint64_t stride = ((uint64_t)width * bits + 7) / 8;
    // At 32 bits a 64 pixel row has a stride of 256 bytes, while a 24-bit picture gives 192 and is
    // refused. The buffer holds exactly 512 x 512 pixels.
    ok = ok && bits == 32 && stride * height <= overlay_icon_pixel_bytes;
    if (ok) {
        pixels = (uint8_t*)heap_alloc(overlay_icon_pixel_bytes);
        ok = SUCCEEDED(frame->CopyPixels(NULL, (UINT)stride, overlay_icon_pixel_bytes, pixels));
    }
    if (ok) {
        D3D11_TEXTURE2D_DESC desc = {};
        desc.Width = width;
        desc.Height = height;
        desc.MipLevels = 1;
        desc.ArraySize = 1;
        desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
        desc.SampleDesc.Count = 1;
        desc.Usage = D3D11_USAGE_DYNAMIC;
        desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_WRITE;
        D3D11_SUBRESOURCE_DATA data = {pixels, width * 4, 0};
        ID3D11Texture2D* texture = NULL;
        if (SUCCEEDED(device->CreateTexture2D(&desc, &data, &texture)) && texture) {
            D3D11_SHADER_RESOURCE_VIEW_DESC view = {};
            view.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
            view.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
            view.Texture2D.MostDetailedMip = 0;
            view.Texture2D.MipLevels = 1;
            ID3D11ShaderResourceView* made = NULL;
            // The slot is written only here, so a failure keeps its old content. The view keeps
            // the texture alive after the release below.
            if (SUCCEEDED(device->CreateShaderResourceView(texture, &view, &made)) && made) *slot = made;
            texture->Release();
        }
    }
    if (pixels) heap_free(pixels);
    release(format_info);
    release(info);
    release(frame);
    release(decoder);
    release(stream);
    release(factory);
    // Freed after the stream and decoder, because InitializeFromMemory reads this block in place
    // and does not copy it.
    heap_free(bytes);
}
