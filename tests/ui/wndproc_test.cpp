// The game window's procedure, called directly: what reaches the game's own
// procedure, what ImGui is fed, which hotkeys run.
#include "ui/wndproc.h"

#include <gtest/gtest.h>

#include <vector>

#include "ui_world.h"

namespace {

// One message as the game's own procedure received it; the lparam is not kept, so tests can check
// only the message and wparam.
struct game_call {
    UINT message;
    WPARAM wparam;
};
std::vector<game_call> game_calls;

// Returns 77, a value the overlay does not use for itself: a consumed message returns 1, so the
// result of send() tells whether the game was called.
LRESULT CALLBACK game_proc(HWND, UINT message, WPARAM wparam, LPARAM) {
    game_calls.push_back({message, wparam});
    return 77;
}

std::vector<UINT> extension_calls;
uint32_t extension_result = 0xFFFFFFFF;   // all ones: return the message unchanged
// Records the message before answering, so a test can tell "not asked" from "asked and left
// alone". Any extension_result other than all ones is returned as it is; 0 swallows the message.
uint32_t CDECL extension_message(HWND, uint32_t message, WPARAM, LPARAM) {
    extension_calls.push_back(message);
    return extension_result == 0xFFFFFFFF ? message : extension_result;
}

panel_record* named(const char* name) { return panel_find(panel_registry_get(), name); }

// The procedure, ImGui's input and the panels share process-wide state, so SetUp puts every value
// these tests depend on back to a known one. InputRoutingTable also calls it by hand between rows.
struct WndprocTest : ::testing::Test {
    void SetUp() override {
        ui_test_world();
        game_calls.clear();
        extension_calls.clear();
        extension_result = 0xFFFFFFFF;
        g_main.game_wndproc = game_proc;
        g_main.hidden = 0;
        g_main.game_state = 0;
        g_main.window_fastclose = 0;
        g_main.clicklock_altui = 0;
        // A modifier code of 0 counts as held, so with both at 0 the hotkeys work without a
        // modifier.
        g_main.global_mod1 = g_main.global_mod2 = 0;
        g_main.global_hide = 'H';
        g_main.global_options = 'T';
        g_main.global_metrics = 'M';
        g_main.global_self = 'S';
        g_main.global_close = 'C';
        g_main.key_capture[0] = g_main.key_capture[1] = 0;
        // A value left from an earlier press would make the procedure consume the next release,
        // even one whose press went to the game.
        button_down_eaten = 0;
        ImGuiIO& io = ImGui::GetIO();
        io.WantCaptureMouse = io.WantCaptureKeyboard = io.WantTextInput = false;
        for (bool& d : io.MouseDown) d = false;
        for (bool& k : io.KeysDown) k = false;
        // The fast-close and close-key tests need to start with these panels closed; named() must
        // find all three, since its result is used without a check.
        for (const char* name : {"options", "metrics", "log"}) named(name)->visible = 0;
        memset((void*)&g_main.ext_slots[0], 0, sizeof(extension_slot));
        g_main.ext_count = 0;
    }
    // The slot points at a callback in this file, so it is emptied before another suite can send
    // messages through it.
    void TearDown() override {
        memset((void*)&g_main.ext_slots[0], 0, sizeof(extension_slot));
        g_main.ext_count = 0;
    }
    // Call it after SetUp, which empties slot 0 and sets the count back to 0.
    void with_extension() {
        g_main.ext_slots[0].cb_window_message = extension_message;
        g_main.ext_slots[0].active = 1;
        g_main.ext_count = 1;
    }
    LRESULT send(UINT message, WPARAM wparam = 0, LPARAM lparam = 0) {
        return wndproc_game(NULL, message, wparam, lparam);
    }
    // What the game's procedure saw of the last message.
    UINT game_saw() { return game_calls.empty() ? 0xFFFFu : game_calls.back().message; }
};

// Closing a panel uses up the key but does not skip the game: its procedure still runs, with
// WM_NULL in place of the key. The extension is not asked, which puts fast close ahead of the
// extensions.
TEST_F(WndprocTest, EscapeWithFastCloseClosesThePanelAndTheGameGetsNull) {
    with_extension();
    g_main.window_fastclose = 1;
    named("options")->visible = 1;
    EXPECT_EQ(send(WM_KEYDOWN, VK_ESCAPE), 77);
    EXPECT_EQ(named("options")->visible, 0u);
    EXPECT_TRUE(extension_calls.empty());
    ASSERT_EQ(game_calls.size(), 1u);
    EXPECT_EQ(game_saw(), (UINT)WM_NULL);
    // Nothing left to close: the key goes on to the extensions and the game.
    send(WM_KEYDOWN, VK_ESCAPE);
    ASSERT_EQ(extension_calls.size(), 1u);
    EXPECT_EQ(extension_calls[0], (UINT)WM_KEYDOWN);
    EXPECT_EQ(game_saw(), (UINT)WM_KEYDOWN);
}

// With WantCaptureMouse set, ImGui would otherwise take this press and send() would return 1.
// Getting 77 with MouseDown still false shows that the extension's answer is applied before ImGui
// is fed.
TEST_F(WndprocTest, ExtensionReturningZeroSwallowsTheMessage) {
    with_extension();
    extension_result = 0;
    ImGui::GetIO().WantCaptureMouse = true;
    EXPECT_EQ(send(WM_LBUTTONDOWN), 77);
    EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);
    EXPECT_EQ(game_saw(), (UINT)WM_NULL);
}

// A press and its release must go to the same side. If the game saw only one half, it would be
// left with a button stuck down or a release without a press.
TEST_F(WndprocTest, ClicksOnTheOverlayAreConsumedPressAndRelease) {
    ImGuiIO& io = ImGui::GetIO();
    io.WantCaptureMouse = true;
    EXPECT_EQ(send(WM_LBUTTONDOWN), 1);
    EXPECT_TRUE(io.MouseDown[0]);
    EXPECT_EQ(button_down_eaten, 1u);
    // The pointer has left the overlay, so only the remembered press can make the procedure
    // consume this release.
    io.WantCaptureMouse = false;
    EXPECT_EQ(send(WM_LBUTTONUP), 1);
    EXPECT_FALSE(io.MouseDown[0]);
    EXPECT_TRUE(game_calls.empty());
    // A press the game got: its release reaches the game too (and ImGui).
    EXPECT_EQ(send(WM_LBUTTONDOWN), 77);
    // Set by hand so that the check after the release proves ImGui was fed it, although the game
    // got it too.
    io.MouseDown[0] = true;
    EXPECT_EQ(send(WM_LBUTTONUP), 77);
    EXPECT_FALSE(io.MouseDown[0]);
    EXPECT_EQ(game_calls.size(), 2u);
}

// With clicklock_altui on and a modifier that is set but not held, the overlay gives up the mouse:
// press and wheel reach the game although ImGui wants them.
TEST_F(WndprocTest, ClickLockWithoutModifiersLetsClicksThrough) {
    g_main.clicklock_altui = 1;
    g_main.global_mod1 = VK_F24;   // never held here
    ImGui::GetIO().WantCaptureMouse = true;
    EXPECT_EQ(send(WM_LBUTTONDOWN), 77);
    EXPECT_FALSE(ImGui::GetIO().MouseDown[0]);
    // The high word of wparam is the wheel distance; 120 is one notch forward.
    EXPECT_EQ(send(WM_MOUSEWHEEL, (WPARAM)(120 << 16)), 77);
    EXPECT_EQ(game_calls.size(), 2u);
}

TEST_F(WndprocTest, InputRoutingTable) {
    struct row {
        const char* what;
        UINT message;
        WPARAM wparam;
        bool want_keyboard, want_text;
        uint64_t game_state;
        bool game_gets;
    } rows[] = {
        {"key-up always reaches the game", WM_KEYUP, 'A', true, false, 0, true},
        {"key-down ImGui wants is consumed", WM_KEYDOWN, 'A', true, false, 0, false},
        {"key-down ImGui does not want goes on", WM_KEYDOWN, 'A', false, false, 0, true},
        {"character for a text field is consumed", WM_CHAR, 'a', false, true, 0, false},
        {"character otherwise goes on", WM_CHAR, 'a', false, false, 0, true},
        {"game state 11: character goes to the game", WM_CHAR, 'a', false, true, 11, true},
        {"game state 11: key-down goes to the game", WM_KEYDOWN, 'A', true, false, 11, true},
        {"mouse move goes on", WM_MOUSEMOVE, 0, true, true, 0, true},
    };
    for (const row& r : rows) {
        // Clears game_calls and the state changed by the row before; without it, one forwarded
        // message would make each later row look forwarded too.
        SetUp();
        ImGuiIO& io = ImGui::GetIO();
        io.WantCaptureKeyboard = r.want_keyboard;
        io.WantTextInput = r.want_text;
        g_main.game_state = r.game_state;
        send(r.message, r.wparam, MAKELPARAM(12, 34));
        // Checks only that the game's procedure ran, not which message it got, so a key replaced
        // by WM_NULL would also count as reaching the game.
        EXPECT_EQ(!game_calls.empty(), r.game_gets) << r.what;
    }
}

// In state 11 the move to 40,50 must leave the position at 1,1, yet a key-up still gets through: a
// key pressed before the state began would otherwise stay down in ImGui.
TEST_F(WndprocTest, InGameState11OnlyReleasesReachImGui) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(1, 1);
    g_main.game_state = 11;
    send(WM_MOUSEMOVE, 0, MAKELPARAM(40, 50));
    EXPECT_EQ(io.MousePos.x, 1.0f);
    io.KeysDown['A'] = true;
    send(WM_KEYUP, 'A');
    EXPECT_FALSE(io.KeysDown['A']);
    send(WM_KEYDOWN, 'M');
    EXPECT_EQ(named("metrics")->visible, 1u);   // hotkeys still work
    g_main.game_state = 0;
    // The low word holds -3 as 0xFFFD. It must be read as signed, or x would become 65533; such
    // positions occur when the pointer is left of the client area.
    send(WM_MOUSEMOVE, 0, MAKELPARAM(-3, 50));
    EXPECT_EQ(io.MousePos.x, -3.0f);
    EXPECT_EQ(io.MousePos.y, 50.0f);
}

TEST_F(WndprocTest, HideKeyTogglesAndOtherHotkeysShowAgain) {
    send(WM_KEYDOWN, 'H');
    EXPECT_EQ(g_main.hidden, 1u);
    EXPECT_EQ(game_saw(), (UINT)WM_NULL);
    send(WM_KEYDOWN, 'H');
    EXPECT_EQ(g_main.hidden, 0u);
    send(WM_KEYDOWN, 'H');
    // Pressed while the overlay is hidden: the one key both opens the panel and clears the flag,
    // so the user sees the result.
    send(WM_KEYDOWN, 'M');
    EXPECT_EQ(g_main.hidden, 0u);
    EXPECT_EQ(named("metrics")->visible, 1u);
    EXPECT_EQ(game_saw(), (UINT)WM_NULL);
    // An unbound key reaches the game and leaves the flag alone.
    g_main.hidden = 1;
    send(WM_KEYDOWN, 'Q');
    EXPECT_EQ(game_saw(), (UINT)WM_KEYDOWN);
    EXPECT_EQ(g_main.hidden, 1u);
}

// The hotkey runs first and has already turned the message into WM_NULL, so the game does not get
// the extension's WM_SYSKEYDOWN.
TEST_F(WndprocTest, ExtensionThatChangesAMessageClearsTheHiddenFlag) {
    with_extension();
    extension_result = WM_SYSKEYDOWN;
    send(WM_KEYDOWN, 'H');
    EXPECT_EQ(g_main.hidden, 0u);   // hide toggled it on, the changed message clears it
    EXPECT_EQ(game_saw(), (UINT)WM_NULL);
}

TEST_F(WndprocTest, OptionsKeyTogglesOptionsAndShowsTheOverlay) {
    g_main.hidden = 1;
    send(WM_KEYDOWN, 'T');
    EXPECT_EQ(named("options")->visible, 1u);
    EXPECT_EQ(g_main.hidden, 0u);
    EXPECT_EQ(game_saw(), (UINT)WM_NULL);
    // Windows sends WM_SYSKEYDOWN for a key pressed with Alt held; hotkeys must answer to it as
    // well, or an Alt combination would do nothing.
    send(WM_SYSKEYDOWN, 'T');
    EXPECT_EQ(named("options")->visible, 0u);
}

TEST_F(WndprocTest, SelfKeyWithoutAgentsIsConsumedAndShows) {
    g_main.hidden = 1;
    send(WM_KEYDOWN, 'S');
    EXPECT_EQ(g_main.hidden, 0u);
    EXPECT_EQ(game_saw(), (UINT)WM_NULL);
}

// The first press finds no panel open and stays an ordinary key for the game; the second closes
// one and is replaced by WM_NULL.
TEST_F(WndprocTest, CloseKeyIsHandledOnlyWhenItClosedAPanel) {
    send(WM_KEYDOWN, 'C');
    EXPECT_EQ(game_saw(), (UINT)WM_KEYDOWN);
    named("options")->visible = 1;
    send(WM_KEYDOWN, 'C');
    EXPECT_EQ(named("options")->visible, 0u);
    EXPECT_EQ(game_saw(), (UINT)WM_NULL);
}

TEST_F(WndprocTest, ModifiersThatAreNotHeldStopHotkeys) {
    g_main.global_mod1 = VK_F24;
    send(WM_KEYDOWN, 'M');
    EXPECT_EQ(named("metrics")->visible, 0u);
    EXPECT_EQ(game_saw(), (UINT)WM_KEYDOWN);
    EXPECT_EQ(ui_modifiers_held(&g_main), 0u);
    g_main.global_mod1 = 0;
    EXPECT_EQ(ui_modifiers_held(&g_main), 1u);
}

// key_capture[0] arms the capture and key_capture[1] receives the key code. One key-down disarms
// it, so a second key would not overwrite the first.
TEST_F(WndprocTest, KeyCaptureTakesTheNextKeyDownAndLetsItGoOn) {
    g_main.key_capture[0] = 1;
    send(WM_KEYDOWN, 'Q');
    EXPECT_EQ(g_main.key_capture[0], 0u);
    EXPECT_EQ(g_main.key_capture[1], (uint32_t)'Q');
    EXPECT_EQ(game_saw(), (UINT)WM_KEYDOWN);
}

// window_inactive follows both focus and minimising. Gaining focus clears it only if the window is
// not minimised, and a size message clears it only when the window itself is shown again.
TEST_F(WndprocTest, FocusAndSizeTrackTheWindow) {
    panel_registry* registry = panel_registry_get();
    send(WM_ACTIVATE, 0);
    EXPECT_EQ(registry->window_inactive, 1u);
    send(WM_ACTIVATE, WA_ACTIVE);
    EXPECT_EQ(registry->window_inactive, 0u);
    send(WM_SIZE, SIZE_MINIMIZED);
    EXPECT_EQ(registry->window_inactive, 1u);
    // Windows sends SIZE_MAXSHOW when some other window is restored, so it says nothing about this
    // one and the flag must stay set.
    send(WM_SIZE, SIZE_MAXSHOW);
    EXPECT_EQ(registry->window_inactive, 1u);
    // Focus moving while the window is down: the high word says it is minimised.
    send(WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 1));
    EXPECT_EQ(registry->window_inactive, 1u);
    send(WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 1));
    EXPECT_EQ(registry->window_inactive, 1u);
    send(WM_SIZE, SIZE_RESTORED);
    EXPECT_EQ(registry->window_inactive, 0u);
    // Four WM_ACTIVATE and three WM_SIZE messages: tracking them must not keep them from the game.
    EXPECT_EQ(game_calls.size(), 7u);
}

// Calls wndproc_to_imgui directly, so hotkeys, extensions and capture rules play no part. The X
// buttons share index 0 with the left button; right is 1 and middle is 2.
TEST_F(WndprocTest, FeedsImGuiItsInput) {
    ImGuiIO& io = ImGui::GetIO();
    struct row {
        UINT message;
        WPARAM wparam;
        int button;   // -1: none
        bool down;
    } rows[] = {
        {WM_LBUTTONDOWN, 0, 0, true}, {WM_LBUTTONUP, 0, 0, false}, {WM_XBUTTONDOWN, 0, 0, true},
        {WM_XBUTTONUP, 0, 0, false},  {WM_RBUTTONDOWN, 0, 1, true}, {WM_RBUTTONUP, 0, 1, false},
        {WM_MBUTTONDOWN, 0, 2, true}, {WM_MBUTTONUP, 0, 2, false},
    };
    for (const row& r : rows) {
        wndproc_to_imgui(NULL, r.message, r.wparam, 0);
        EXPECT_EQ(io.MouseDown[r.button], r.down) << std::hex << r.message;
    }
    io.MouseWheel = 0;
    wndproc_to_imgui(NULL, WM_MOUSEWHEEL, (WPARAM)(uint32_t)(120 << 16), 0);
    // (uint16_t)-120 is 0xFF88 in the high word, which must be read as signed. The three turns add
    // up to 1 - 1 - 1 = -1.
    wndproc_to_imgui(NULL, WM_MOUSEWHEEL, (WPARAM)(uint32_t)((uint16_t)-120 << 16), 0);
    wndproc_to_imgui(NULL, WM_MOUSEWHEEL, (WPARAM)(uint32_t)((uint16_t)-120 << 16), 0);
    EXPECT_EQ(io.MouseWheel, -1.0f);
    wndproc_to_imgui(NULL, WM_KEYDOWN, 300, 0);   // out of range: ignored
    wndproc_to_imgui(NULL, WM_KEYDOWN, 'K', 0);
    EXPECT_TRUE(io.KeysDown['K']);
    io.InputQueueCharacters.resize(0);
    // Character 0 must not be queued, so after both calls the queue holds just 0x263A.
    wndproc_to_imgui(NULL, WM_CHAR, 0, 0);
    wndproc_to_imgui(NULL, WM_CHAR, 0x263A, 0);
    ASSERT_EQ(io.InputQueueCharacters.Size, 1);
    EXPECT_EQ(io.InputQueueCharacters[0], 0x263A);
    io.InputQueueCharacters.resize(0);
}

}  // namespace

namespace {

// The visible field has one byte per map mode: the key flips 0x100 on an ordinary map and 0x10000
// with map_is_wvw set. The value goes 0, 0x100, 0x10100, 0x100, so changing one mode leaves the
// other alone. The global_chcli4e key works on the panel named "chcli3".
TEST_F(WndprocTest, NumberedPanelKeysFlipTheFlagOfTheCurrentMapMode) {
    panel_record* areastats = named("chcli3");
    if (!areastats) areastats = panel_new(panel_registry_get(), "chcli3");
    areastats->visible = 0;
    g_main.global_chcli4e = 'X';
    g_combat.map_is_wvw = 0;
    send(WM_KEYDOWN, 'X');
    EXPECT_EQ(areastats->visible, 0x100u);
    EXPECT_EQ(game_saw(), (UINT)WM_NULL);
    g_combat.map_is_wvw = 1;
    send(WM_KEYDOWN, 'X');
    EXPECT_EQ(areastats->visible, 0x10100u);
    send(WM_KEYDOWN, 'X');
    EXPECT_EQ(areastats->visible, 0x100u);
    // SetUp does not reset these two, so the test does it for those that follow.
    g_combat.map_is_wvw = 0;
    g_main.global_chcli4e = 0;
}

}  // namespace

namespace {

// The modifiers are read from the keyboard itself: another thread (the render thread)
// sees a key held that the window thread's messages never told it about.
TEST_F(WndprocTest, ModifiersHeldAreSeenFromAnyThread) {
    g_main.global_mod1 = VK_F23;
    g_main.global_mod2 = 0;
    // Injects the press into the system's keyboard state; no message is sent through wndproc_game,
    // so the procedure cannot have noted it.
    keybd_event(VK_F23, 0, 0, 0);
    Sleep(50);
    // 2 is neither of the two answers, so a thread that did not write its result cannot pass for
    // either.
    uint32_t seen = 2;
    HANDLE t = CreateThread(
        nullptr, 0,
        [](void* out) -> DWORD {
            *(uint32_t*)out = ui_modifiers_held(&g_main);
            return 0;
        },
        &seen, 0, nullptr);
    WaitForSingleObject(t, 10000);
    CloseHandle(t);
    // Released before the checks, so a failed one does not leave the key held for the whole
    // desktop.
    keybd_event(VK_F23, 0, KEYEVENTF_KEYUP, 0);
    Sleep(50);
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(ui_modifiers_held(&g_main), 0u);
    g_main.global_mod1 = 0;
}

}  // namespace

namespace {

// The graphs key opens the window and asks the metrics thread for its numbers.
TEST_F(WndprocTest, GraphsKeyQueuesTheGraphsComputation) {
    panel_record* graphs = named("squad");
    ASSERT_NE(graphs, nullptr);
    graphs->visible = 0;
    // Sleeps in an alertable wait: a call queued to this thread ends it with WAIT_IO_COMPLETION
    // and exit code 1, while a sleep that runs its full 20 seconds gives 0.
    HANDLE worker = CreateThread(
        nullptr, 0, [](void*) -> DWORD { return SleepEx(20000, TRUE) == WAIT_IO_COMPLETION ? 1 : 0; }, nullptr, 0,
        nullptr);
    // Gives the worker time to enter its sleep. A call queued before the thread starts would run
    // ahead of the sleep and not wake it.
    Sleep(50);
    HANDLE saved = g_main.thread_metrics;
    g_main.thread_metrics = worker;
    g_main.global_graphs = 'G';
    send(WM_KEYDOWN, 'G');
    // Put back before the first assertion that can leave the test, so g_main does not keep the
    // handle of a finished thread.
    g_main.thread_metrics = saved;
    g_main.global_graphs = 0;
    EXPECT_EQ(graphs->visible, 1u);
    // The limit is longer than the worker's 20 seconds, so when nothing was queued the test fails
    // on the exit code below rather than here.
    ASSERT_EQ(WaitForSingleObject(worker, 30000), WAIT_OBJECT_0);
    DWORD woke = 0;
    GetExitCodeThread(worker, &woke);
    CloseHandle(worker);
    EXPECT_EQ(woke, 1u) << "no computation was queued";
    graphs->visible = 0;
}

}  // namespace
