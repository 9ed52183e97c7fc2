/*
 * Each message of the game window runs through a fixed order here: the overlay's own state
 * tracking, the extensions, ImGui's input state, then the hotkeys. A stage consumes a message
 * either by returning 1 at once, so that the game's procedure is not called, or by setting it to 0
 * (WM_NULL), which later tests do not match and which reaches the game as an empty message. What
 * remains goes through pass_on. The stages share g_main, the panel registry and button_down_eaten,
 * which links a press to its later release.
 */
#include "ui/wndproc.h"

#include "combat/agent.h"
#include "combat/context.h"
#include "ext/host.h"
#include "host/main_state.h"
#include "host/startup.h"
#include "imgui.h"
#include "ui/area_graphs.h"
#include "ui/panel.h"

uint32_t button_down_eaten;

namespace {

// In this state only button and key releases enter the ImGui branch of wndproc_game; presses,
// moves, the wheel and characters bypass it.
constexpr uint64_t game_state_input_to_game = 11;

enum message_class { class_other, class_button_down, class_button_up, class_key_down, class_key_up };

// The WM_SYSKEY messages count as keys so that presses made with Alt held also reach key capture
// and the hotkeys. The wheel stays class_other, and wndproc_game tests for it by message.
message_class classify(uint32_t message) {
    switch (message) {
    case WM_KEYDOWN: case WM_SYSKEYDOWN: case WM_PASTE: return class_key_down;
    case WM_KEYUP: case WM_SYSKEYUP: return class_key_up;
    case WM_LBUTTONDOWN: case WM_LBUTTONDBLCLK: case WM_RBUTTONDOWN: case WM_RBUTTONDBLCLK:
    case WM_MBUTTONDOWN: return class_button_down;
    case WM_LBUTTONUP: case WM_RBUTTONUP: case WM_MBUTTONUP: return class_button_up;
    default: return class_other;
    }
}

// The keyboard as it is now, not as this thread's messages left it: the render thread
// asks too, and a game may render on another thread than its window's.
bool held(uint32_t key) { return key == 0 || (GetAsyncKeyState((int)key) & 0x8000) != 0; }

// The saved procedure is run with CallWindowProcA, not called directly, because Windows may hand
// out a handle in place of a plain function address.
LRESULT pass_on(main_state* s, HWND window, uint32_t message, WPARAM wparam, LPARAM lparam) {
    if (!s->game_wndproc) return DefWindowProcA(window, message, wparam, lparam);
    return CallWindowProcA(s->game_wndproc, window, message, wparam, lparam);
}

// Client coordinates start at 0,0, so right and bottom are the width and height. On failure the
// stored rectangle keeps its last values.
void read_client_rect(HWND window) {
    RECT client = {};
    if (!GetClientRect(window, &client)) return;
    int32_t* rect = panel_registry_get()->game_client_rect;
    rect[0] = client.left;
    rect[1] = client.top;
    rect[2] = client.right;
    rect[3] = client.bottom;
}

void toggle_named(const char* name) { panel_toggle_visible(panel_find(panel_registry_get(), name)); }

// global_self: the current target, else the self agent; its Detail panel closes or opens.
void self_detail() {
    agent_record* agent = combat_target(&g_combat, 0);
    // NULL and the sentinel both count as "no agent", so each of the two lookups is tested for
    // both.
    if (!agent || agent == g_combat.sentinel) agent = combat_self_agent(&g_combat);
    if (!agent || agent == g_combat.sentinel) return;
    if (agent->detail_panel) ((panel_record*)agent->detail_panel)->visible = 0;
    else panel_open_detail(panel_registry_get(), agent, NULL, 0);
}

// Tells wndproc_game what to do with the key: none lets it go on to the game, handled consumes it
// and shows the overlay, hide consumes it but normally keeps the hidden state just toggled.
enum hotkey_result { hotkey_none, hotkey_handled, hotkey_hide };

// Every matching setting runs; the last result set wins.
hotkey_result run_hotkeys(main_state* s, uint32_t key, uint32_t* message) {
    panel_registry* registry = panel_registry_get();
    hotkey_result result = hotkey_none;
    // A setting of 0 means no key is assigned; the test for it stands before each comparison
    // below.
    const uint32_t buffs[4] = {s->global_buffs1e, s->global_buffs2e, s->global_buffs3e, s->global_buffs4e};
    for (uint32_t i = 0; i < 4; i++)
        if (buffs[i] && key == buffs[i]) {
            panel_toggle_bufftable_key(registry, i);
            result = hotkey_handled;
        }
    const uint32_t chcli[8] = {s->global_chcli1e, s->global_chcli2e, s->global_chcli3e, s->global_chcli4e,
                               s->global_chcli5e, s->global_chcli6e, s->global_chcli7e, s->global_chcli8e};
    for (uint32_t i = 0; i < 8; i++)
        if (chcli[i] && key == chcli[i]) {
            panel_toggle_chcli_key(registry, i);
            result = hotkey_handled;
        }
    if (s->global_hide && key == s->global_hide) {
        // If a later setting shares this key and reports handled, the caller clears hidden again,
        // so the toggle has no lasting effect.
        s->hidden = s->hidden ? 0 : 1;
        result = hotkey_hide;
    }
    // The key counts as handled only when a panel was really closed; with nothing to close it can
    // still reach the game.
    if (s->global_close && key == s->global_close && panel_close_top(registry)) result = hotkey_handled;
    if (s->global_self && key == s->global_self) {
        self_detail();
        result = hotkey_handled;
    }
    if (s->global_graphs && key == s->global_graphs) {
        // Opened, the graphs need their numbers now, as a click on the window's button asks.
        panel_record* graphs = panel_find(panel_registry_get(), "squad");
        panel_toggle_visible(graphs);
        if (graphs && graphs->visible) panel_queue_metrics(areagraphs_compute_apc, graphs);
        result = hotkey_handled;
    }
    if (s->global_selfstats && key == s->global_selfstats) {
        toggle_named("dps");
        result = hotkey_handled;
    }
    if (s->global_selfskills && key == s->global_selfskills) {
        toggle_named("skills");
        result = hotkey_handled;
    }
    if (s->global_metrics && key == s->global_metrics) {
        toggle_named("metrics");
        result = hotkey_handled;
    }
    if (s->global_options && key == s->global_options) {
        toggle_named("options");
        // Cleared here because result may still be none, and the caller's branch for that case
        // does not touch hidden.
        s->hidden = 0;
        *message = 0;
    }
    return result;
}

}  // namespace

// An unset modifier counts as held, so with both at 0 the hotkeys work on the bare key.
uint32_t ui_modifiers_held(main_state* s) { return held(s->global_mod1) && held(s->global_mod2) ? 1 : 0; }

void wndproc_to_imgui(HWND, uint32_t message, WPARAM wparam, LPARAM lparam) {
    if (!ImGui::GetCurrentContext()) return;
    ImGuiIO& io = ImGui::GetIO();
    switch (message) {
    case WM_MOUSEMOVE:
        // The casts through int16_t keep the sign: a low word of 0xFFF6 is -10, left of the client
        // area, and would otherwise read as 65526.
        io.MousePos = ImVec2((float)(int16_t)LOWORD(lparam), (float)(int16_t)HIWORD(lparam));
        break;
    case WM_KEYDOWN:
        if (wparam < 256) io.KeysDown[wparam] = true;
        break;
    case WM_KEYUP:
        if (wparam < 256) io.KeysDown[wparam] = false;
        break;
    case WM_CHAR:
        if (wparam >= 1 && wparam <= 0xFFFF) io.AddInputCharacter((unsigned int)(wparam & 0xFFFF));
        break;
    case WM_LBUTTONDOWN: case WM_XBUTTONDOWN: io.MouseDown[0] = true; break;
    case WM_LBUTTONUP: case WM_XBUTTONUP: io.MouseDown[0] = false; break;
    case WM_RBUTTONDOWN: io.MouseDown[1] = true; break;
    case WM_RBUTTONUP: io.MouseDown[1] = false; break;
    case WM_MBUTTONDOWN: io.MouseDown[2] = true; break;
    case WM_MBUTTONUP: io.MouseDown[2] = false; break;
    // Only the sign of the wheel delta is used: 240 moves one step, just as 120 does.
    case WM_MOUSEWHEEL: io.MouseWheel += (int16_t)HIWORD(wparam) > 0 ? 1.0f : -1.0f; break;
    default: break;
    }
}

LRESULT CALLBACK wndproc_game(HWND window, UINT msg, WPARAM wparam, LPARAM lparam) {
    main_state* s = &g_main;
    uint32_t message = msg;
    panel_registry* registry = panel_registry_get();
    bool skip_extensions = false;
    switch (message) {
    case WM_DESTROY:
        startup_shutdown(s);
        break;
    case WM_ACTIVATE:
        // The high word is set while the window is minimised, whichever way focus moves.
        registry->window_inactive = LOWORD(wparam) == WA_INACTIVE || HIWORD(wparam) ? 1 : 0;
        break;
    case WM_SIZE:
        // The client rectangle is not read while minimised, so the last real size is kept.
        if (wparam == SIZE_MINIMIZED) registry->window_inactive = 1;
        else if (wparam == SIZE_RESTORED || wparam == SIZE_MAXIMIZED) {
            read_client_rect(window);
            registry->window_inactive = 0;
        }
        break;
    case WM_KEYDOWN:
        // The order of tests matters: panel_close_top acts, so it runs only for Escape with the
        // option on. If it closes nothing, Escape goes on as a normal key.
        if (wparam == VK_ESCAPE && s->window_fastclose && panel_close_top(registry)) {
            message = 0;
            skip_extensions = true;
        }
        break;
    case WM_NULL:
        skip_extensions = true;
        break;
    default: break;
    }

    bool changed = false;
    // The returned message replaces the original for every later stage; a result of 0 also keeps
    // the key from being captured or run as a hotkey.
    if (!skip_extensions) message = ext_window_message(window, message, wparam, lparam, &changed);

    message_class kind = classify(message);
    // One-shot capture: element 0 arms it, element 1 receives the key. The press is not consumed
    // and continues below.
    if (kind == class_key_down && s->key_capture[0]) {
        s->key_capture[0] = 0;
        s->key_capture[1] = (uint32_t)wparam;
    }

    bool has_context = ImGui::GetCurrentContext() != NULL;
    // Releases enter in every game state; otherwise a button or key pressed before the state
    // changed could stay down in ImGui.
    if (has_context && (s->game_state != game_state_input_to_game || kind == class_button_up || kind == class_key_up)) {
        ImGuiIO& io = ImGui::GetIO();
        if (message == WM_MOUSEMOVE) {
            wndproc_to_imgui(window, message, wparam, lparam);
            return pass_on(s, window, message, wparam, lparam);
        }
        if (kind == class_button_down || kind == class_button_up || message == WM_MOUSEWHEEL) {
            bool hovered = ImGui::IsAnyItemHovered();
            bool wanted = io.WantCaptureMouse || io.WantTextInput || io.WantCaptureKeyboard || hovered ||
                          kind == class_button_up;
            // With clicklock_altui set, ImGui gets buttons and the wheel only while the modifiers
            // are held; otherwise they fall through towards the game.
            if (wanted && (!s->clicklock_altui || ui_modifiers_held(s))) {
                wndproc_to_imgui(window, message, wparam, lparam);
                if (kind == class_button_down) {
                    if (io.WantCaptureMouse || hovered) button_down_eaten = 1;
                    return 1;
                }
                if (message == WM_MOUSEWHEEL) return 1;
                // The game never saw this press, so its release is withheld as well. The flag is
                // shared by all buttons and is cleared by the first release that arrives here.
                if (button_down_eaten) {
                    button_down_eaten = 0;
                    return 1;
                }
                return pass_on(s, window, message, wparam, lparam);
            }
        } else if (kind == class_key_down || kind == class_key_up) {
            // A press that ImGui captures ends here, so typing in a panel does not fire hotkeys. A
            // release goes to both sides, so neither keeps the key down.
            if (io.WantCaptureKeyboard || kind == class_key_up) {
                wndproc_to_imgui(window, message, wparam, lparam);
                if (kind == class_key_up) return pass_on(s, window, message, wparam, lparam);
                return 1;
            }
        } else if (message == WM_CHAR) {
            if (io.WantTextInput) {
                wndproc_to_imgui(window, message, wparam, lparam);
                return 1;
            }
            return pass_on(s, window, message, wparam, lparam);
        }
    }

    if (message != WM_KEYDOWN && message != WM_SYSKEYDOWN) return pass_on(s, window, message, wparam, lparam);
    if (!ui_modifiers_held(s) || message == 0 || wparam == 0) return pass_on(s, window, message, wparam, lparam);
    // Extensions are asked a second time, now only for key presses with the modifiers held, and
    // may consume the key before the built-in hotkeys see it.
    message = ext_hotkey_message(window, message, wparam, lparam, &changed);
    if (message == 0) return pass_on(s, window, message, wparam, lparam);
    hotkey_result result = run_hotkeys(s, (uint32_t)wparam, &message);
    if (message == 0 && result == hotkey_none) {
        // global_options: the message ends here, the overlay already shown.
    } else if (result == hotkey_handled) {
        message = 0;
        s->hidden = 0;
    } else if (result == hotkey_hide) {
        message = 0;
        // A change reported by an extension outranks the hide key: hidden goes from 0 to 1 in
        // run_hotkeys and back to 0 here.
        if (changed) s->hidden = 0;
    } else if (changed) {
        s->hidden = 0;
    }
    return pass_on(s, window, message, wparam, lparam);
}
