/*
 * Loads, calls and unloads real extension DLLs and checks statuses, log output, slot contents and
 * the timing of release and unmapping. Loads go through a taken slot or through addextension2 with
 * a module handle; removals go by signature or by slot. Results come from two places: fx_state,
 * read while the DLL is loaded, and fx_binding, which lives in the test and can be read after the
 * DLL is gone. The slot table is shared by the whole process, so tests that take slots without
 * loading them clear them under module_lock.
 */
#include "ext/host.h"

#include <gtest/gtest.h>
#include <psapi.h>
#include <stdio.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/sys.h"
#include "ext/api.h"
#include "ext_support.h"

// The test extensions find the host's exports in the host module, which here
// is this executable.
__asm__(".section .drectve\n\t.ascii \" -export:e9 -export:e10 -export:removeextension2\"\n\t.text");

namespace {

// Matches 25 characters, the closing space included; the substr(25) calls rely on that length.
const char* const stamp_re = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}: )";

// Log lines without their stamps.
std::vector<std::string> unstamped(const std::string& text)
{
    std::vector<std::string> out;
    // A line of 25 characters or fewer is kept whole, so stray output without a stamp still shows
    // in a failing check.
    for (const std::string& line : split_lines(text)) out.push_back(line.size() > 25 ? line.substr(25) : line);
    return out;
}

// Makes the folder on construction and removes it when the scope ends. DLLs loaded from it must be
// unmapped by then, because Windows does not delete a mapped image. file() just joins the name and
// creates nothing.
struct temp_folder {
    std::wstring path = dir_make_temp(L"zqx");
    ~temp_folder() { dir_remove(path); }
    std::wstring file(const wchar_t* name) const { return path + L"\\" + name; }
};

// An existing file is replaced. done starts at 0, so a failed WriteFile also ends in false for a
// non-zero n.
bool write_bytes(const std::wstring& path, size_t n)
{
    std::string bytes(n, 'x');
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    WriteFile(h, bytes.data(), (DWORD)n, &done, NULL);
    CloseHandle(h);
    return done == n;
}

using HostTest = ext_test;

// Every refusal gives its status, its exact file-log line and channel-9 text,
// and leaves the slot free and the DLL unloaded; DLLs that are not extensions
// (or are copies of the module) are passed over without a word.
TEST_F(HostTest, RefusalsReportExactLinesAndFreeTheSlot)
{
    temp_folder dir;
    const std::string w = "<c=#FFFF60>warning</c>: ";
    std::string bad_exe = log_error_text(ERROR_BAD_EXE_FORMAT);
    std::string not_found = log_error_text(ERROR_FILE_NOT_FOUND);
    // The file name decides whether a DLL that is no extension gets a warning: no_init copied as
    // zeqfal_no_init.dll gives 6 and a message in both logs, copied as plain.dll it gives 0 and
    // silence. Status 0 is also what a successful load returns, so the rows with 0 are told apart
    // by the checks for a NULL module and an inactive slot.
    struct row {
        const char* fixture;      // NULL: bytes_only bytes of 'x'; "" : no file
        const wchar_t* copy_as;
        size_t bytes_only;
        uint32_t status;
        std::string line;         // with P for the path
        std::string ch9;
    } rows[] = {
        {"refuse", L"ext_refuse.dll", 0, 1, "warning: failed to load \"P\", extension provided: not in this build",
         w + "failed to load \"P\", extension provided reason: not in this build"},
        {"refuse_null", L"ext_refuse_null.dll", 0, 1, "warning: failed to load \"P\", extension provided: unspecified",
         w + "failed to load \"P\", extension provided reason: unspecified"},
        {"imgui_old", L"ext_imgui_old.dll", 0, 2, "warning: failed to load \"P\": imgui version mismatch",
         w + "failed to load \"P\", reason: imgui version mismatch"},
        {"good", L"ext_good_copy.dll", 0, 4, "warning: skipped loading \"P\": extension already loaded", ""},
        {"no_table", L"ext_no_table.dll", 0, 5,
         "warning: failed to load \"P\", found init but extension did not provide function table",
         w + "failed to load \"P\", found init but extension did not provide function table"},
        {"no_init", L"zeqfal_no_init.dll", 0, 6, "warning: failed to load \"P\", no init function found",
         w + "failed to load \"P\", no init function found"},
        {"no_init", L"plain.dll", 0, 0, "", ""},
        {"marked", L"zeqfal_marked.dll", 0, 0, "", ""},
        {NULL, L"zeqfal_garbage.dll", 300, 7, "warning: failed to load \"P\": error 193 (" + bad_exe + ")",
         w + "failed to load \"P\": error 193 (" + bad_exe + ")"},
        {NULL, L"zeqfal_tiny.dll", 256, 7, "warning: failed to load \"P\": error 193 (" + bad_exe + ")",
         w + "failed to load \"P\": error 193 (" + bad_exe + ")"},
        {NULL, L"garbage.dll", 300, 0, "", ""},
        {"", L"zeqfal_missing.dll", 0, 7, "warning: failed to load \"P\": error 2 (" + not_found + ")",
         w + "failed to load \"P\": error 2 (" + not_found + ")"},
    };
    // Loaded first so that the renamed copy of good meets its own signature in a live slot and is
    // refused with 4.
    ASSERT_EQ(ext_test_load(fx_path("good")), 0u);
    message_log* log = test_msglog();
    for (const row& r : rows) {
        std::wstring path = dir.file(r.copy_as);
        if (r.fixture && *r.fixture) {
            ASSERT_TRUE(file_copy(fx_path(r.fixture), path));
        } else if (!r.fixture) {
            ASSERT_TRUE(write_bytes(path, r.bytes_only));
        }
        std::string p8 = utf8(path);
        // The search includes the quotes, so just the placeholder is replaced and a capital P
        // elsewhere in the text stays. Text without it comes back unchanged.
        auto fill = [&](std::string t) {
            size_t at = t.find("\"P\"");
            if (at != std::string::npos) t.replace(at + 1, 1, p8);
            return t;
        };
        ring_cursors before(log);
        log_capture cap;
        extension_slot* slot = NULL;
        EXPECT_EQ(ext_test_load(path, &slot), r.status) << p8;
        std::vector<std::string> lines = unstamped(cap.text());
        if (r.line.empty()) {
            EXPECT_TRUE(lines.empty()) << p8 << ": " << cap.text();
        } else {
            ASSERT_EQ(lines.size(), 1u) << cap.text();
            EXPECT_EQ(lines[0], fill(r.line));
        }
        ring_cursors after(log);
        EXPECT_EQ(after.adds_since(before, 9, log), r.ch9.empty() ? 0u : 1u) << p8;
        if (!r.ch9.empty()) {
            EXPECT_EQ(std::string(newest_entry(log, 9)->text), fill(r.ch9));
        }
        // slot points into the table, so it can still be read after the refusal has freed it.
        EXPECT_EQ(slot->module, (HMODULE)NULL) << p8;
        EXPECT_EQ(slot->active, 0u);
        EXPECT_EQ(GetModuleHandleW(path.c_str()), (HMODULE)NULL) << p8;
    }
}

TEST_F(HostTest, LoadedSlotHoldsTheCopiedTableAndHostCopies)
{
    log_capture cap;
    // Cleared first, so the check further down shows that this load set them.
    g_main.ext_want_combat = g_main.ext_want_window_messages = 0;
    extension_slot* slot = NULL;
    ASSERT_EQ(ext_test_load(fx_path("good"), &slot), 0u);
    ASSERT_EQ(slot->active, 1u);
    fx_state* st = fx_state_of(fx_sig_good);
    ASSERT_TRUE(st);

    // The handshake's arguments.
    EXPECT_STREQ(st->build, g_main.build);
    EXPECT_EQ(st->host, g_mod.module_handle);
    EXPECT_EQ((void*)st->host_malloc, (void*)ext_host_malloc);
    EXPECT_EQ((void*)st->host_free, (void*)ext_host_free);
    EXPECT_EQ(st->api, 11u);
    EXPECT_EQ(st->host_build, 556u);

    EXPECT_EQ(slot->signature, fx_sig_good);
    EXPECT_STREQ(slot->name, "good");
    EXPECT_STREQ(slot->build, "fx-1");
    HMODULE module = slot->module;
    MODULEINFO info = {};
    K32GetModuleInformation(GetCurrentProcess(), module, &info, sizeof info);
    // Host copies, not the extension's own strings.
    EXPECT_FALSE((uintptr_t)slot->name >= (uintptr_t)info.lpBaseOfDll &&
                 (uintptr_t)slot->name < (uintptr_t)info.lpBaseOfDll + info.SizeOfImage);
    EXPECT_TRUE(slot->cb_area_event && slot->cb_local_event && slot->cb_window_message && slot->cb_game_frame);
    EXPECT_FALSE(slot->cb_frame_ui);
    EXPECT_EQ(g_main.ext_out_value[slot_index_of(slot)], 0x1234ABCDu);
    EXPECT_EQ(g_main.ext_out_size[slot_index_of(slot)], 24u);
    EXPECT_TRUE(g_main.ext_want_combat && g_main.ext_want_window_messages);

    char expected[1024];
    uint64_t base = (uint64_t)(uintptr_t)info.lpBaseOfDll;
    // The printed range leaves out 4096 bytes at both ends of the image: a module at 0x180000000
    // of size 0x9000 is shown as 0x180001000-0x180008000. The number after the build is the
    // CRC-32C of the DLL file, computed here from the same path.
    snprintf(expected, sizeof expected, "extensions: good 0x%llX-0x%llX (%s, fx-1, 0x%08lX, F00D0001)",
             (unsigned long long)(base + 4096), (unsigned long long)(base + info.SizeOfImage - 4096),
             utf8(fx_path("good")).c_str(), (unsigned long)crc_file(fx_path("good").c_str(), crc_castagnoli));
    std::vector<std::string> lines = split_lines(cap.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0].substr(0, 25), std::regex(stamp_re))) << lines[0];
    EXPECT_EQ(lines[0].substr(25), expected);

    // The out values are found by signature, with the size rule.
    EXPECT_EQ(ext_find_by_signature(&g_main, fx_sig_good, 0), &g_main.ext_out_value[slot_index_of(slot)]);
    // The registered size is 24 bytes: asking for 0 or 24 finds the value, asking for 25 does not.
    EXPECT_TRUE(ext_find_by_signature(&g_main, fx_sig_good, 24));
    EXPECT_FALSE(ext_find_by_signature(&g_main, fx_sig_good, 25));
    EXPECT_FALSE(ext_find_by_signature(&g_main, 0x77777777, 0));
}

// A table that covers only the signature leaves everything else zero (empty
// name and build); its signature equals a taken slot's size field, which is no
// duplicate.
TEST_F(HostTest, ShortTableAndSignatureOfTheSlotSizeLoad)
{
    extension_slot* taken = ext_slot_alloc(&g_main);
    ASSERT_TRUE(taken);
    // This slot is taken but not loaded. A duplicate check that compared its bytes without regard
    // to that would see the new signature as already in use and refuse the load.
    taken->size_limit = ext_size_limit;
    extension_slot* slot = NULL;
    EXPECT_EQ(ext_test_load(fx_path("short"), &slot), 0u);
    ASSERT_EQ(slot->active, 1u);
    EXPECT_EQ(slot->signature, 192u);
    EXPECT_STREQ(slot->name, "");
    EXPECT_STREQ(slot->build, "");
    EXPECT_FALSE(slot->cb_area_event || slot->cb_window_message);
    // The base TearDown unloads active slots and passes over this one, so it is zeroed by hand,
    // under the lock that the other slot clean-ups here take too.
    lock_enter(&module_lock);
    memset((void*)taken, 0, sizeof *taken);
    lock_leave(&module_lock);
}

TEST_F(HostTest, SlotsAreReusedAndRunOut)
{
    std::vector<extension_slot*> taken;
    while (extension_slot* s = ext_slot_alloc(&g_main)) taken.push_back(s);
    // The loop ends at the first NULL, with the last usable slot taken; the count must then equal
    // ext_slot_usable in both the host state and the published copy.
    EXPECT_EQ(g_main.ext_count, ext_slot_usable);
    EXPECT_EQ(ext_published.ext_count, ext_slot_usable);
    // Nothing free: addextension2 loads nothing.
    HMODULE h = LoadLibraryW(fx_path("second").c_str());
    // With no slot to put it in, the add returns 7; the FreeLibrary after it drops the reference
    // that LoadLibraryW took here.
    EXPECT_EQ(addextension2(h), 7u);
    FreeLibrary(h);
    EXPECT_EQ(ext_slot_alloc(&g_main), (extension_slot*)NULL);

    auto release = [](extension_slot* s) {
        lock_enter(&module_lock);
        memset((void*)s, 0, sizeof *s);
        lock_leave(&module_lock);
    };
    // Freeing a slot in the middle leaves ext_count as it is. The next allocation takes that gap,
    // number 3, and marks it with module -1, which stands for taken but not loaded.
    release(taken[3]);
    extension_slot* again = ext_slot_alloc(&g_main);
    EXPECT_EQ(again, taken[3]);
    EXPECT_EQ(again->index, 3u);
    EXPECT_EQ(again->module, (HMODULE)(intptr_t)-1);
    EXPECT_EQ(g_main.ext_count, ext_slot_usable);
    for (extension_slot* s : taken) release(s);
}

// The member pointer lets one helper read different counters. An extension that is not loaded
// gives 0, the same as one that was never called.
uint32_t callback_count(uint32_t signature, volatile LONG fx_state::*field)
{
    fx_state* st = fx_state_of(signature);
    return st ? (uint32_t)(st->*field) : 0;
}

// Chains run in slot order with the message each extension returned; a
// swallowed message stops there.
TEST_F(HostTest, CallbackChainsPassResultsOn)
{
    ASSERT_EQ(ext_test_load(fx_path("good")), 0u);
    ASSERT_EQ(ext_test_load(fx_path("second")), 0u);
    struct row {
        uint32_t in, out;
        bool changed;
        uint32_t second_calls;   // how often the second extension saw the message
    } rows[] = {
        {WM_MOUSEMOVE, WM_MOUSEMOVE, false, 1},
        {fx_msg_rewrite, fx_msg_rewrite + 1, true, 1},   // good: +1; second passes it on
        {fx_msg_swallow, 0, true, 0},
    };
    for (const row& r : rows) {
        // The counter keeps running over the rows, so the check uses the difference.
        LONG before = (LONG)callback_count(fx_sig_second, &fx_state::window_calls);
        bool changed = false;
        EXPECT_EQ(ext_window_message(NULL, r.in, 0, 0, &changed), r.out) << r.in;
        EXPECT_EQ(changed, r.changed) << r.in;
        EXPECT_EQ(callback_count(fx_sig_second, &fx_state::window_calls) - before, r.second_calls) << r.in;
    }
    EXPECT_EQ(ext_hotkey_message(NULL, WM_KEYDOWN, 'A', 0, NULL), (uint32_t)WM_KEYDOWN);
    EXPECT_EQ(callback_count(fx_sig_good, &fx_state::hotkey_calls), 1u);

    int a, b, c;
    ext_game_frame(&a, &b, &c);
    fx_state* st = fx_state_of(fx_sig_second);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->game_frame_calls, 1);
    EXPECT_EQ(st->game_frame_args[0], (void*)&a);
    EXPECT_EQ(st->game_frame_args[2], (void*)&c);
}

// listextension is given a plain function pointer with no context argument, so the visits are
// collected in a static vector, which has to be cleared before a run.
struct visited {
    static std::vector<extension_slot*> slots;
    static void visit(extension_slot* s) { slots.push_back(s); }
};
std::vector<extension_slot*> visited::slots;

TEST_F(HostTest, ListVisitsTakenAndLoadedSlotsAndRemoveFreesOnlyLoadedOnes)
{
    extension_slot* good = NULL;
    ASSERT_EQ(ext_test_load(fx_path("good"), &good), 0u);
    extension_slot* taken = ext_slot_alloc(&g_main);
    ASSERT_TRUE(taken);
    visited::slots.clear();
    listextension(visited::visit);
    EXPECT_EQ(visited::slots, (std::vector<extension_slot*>{good, taken}));
    listextension(NULL);

    // A taken slot with the signature's bytes is not removable; an unknown one neither.
    taken->size_limit = ext_size_limit;
    EXPECT_EQ(removeextension2(ext_size_limit), (HMODULE)NULL);
    EXPECT_EQ(removeextension2(0x77777777), (HMODULE)NULL);

    // The binding lives in the test and the fixture reports into it through the pointer, so
    // released and detached can still be read once the DLL is unmapped. It must outlive the
    // extension.
    fx_binding binding = {};
    HMODULE module = good->module;
    fx_export<fx_bind_fn>(module, "fx_bind")(&binding);
    EXPECT_EQ(removeextension2(fx_sig_good), module);
    EXPECT_EQ(binding.released, 1);
    EXPECT_EQ(binding.detached, 1);   // freed: ext_load held the only reference
    EXPECT_EQ(good->module, (HMODULE)NULL);
    EXPECT_EQ(removeextension2(fx_sig_good), (HMODULE)NULL);
    lock_enter(&module_lock);
    memset((void*)taken, 0, sizeof *taken);
    lock_leave(&module_lock);
}

// addextension2 is quiet and keeps its own reference for good.
TEST_F(HostTest, AddedByCallerLoadsQuietlyAndStaysMapped)
{
    HMODULE h = LoadLibraryW(fx_path("refuse").c_str());
    ASSERT_TRUE(h);
    message_log* log = test_msglog();
    ring_cursors before(log);
    {
        log_capture cap;
        EXPECT_EQ(addextension2(h), 1u);
        EXPECT_EQ(cap.text(), "");
    }
    EXPECT_EQ(ring_cursors(log).adds_since(before, 9, log), 0u);
    EXPECT_EQ(addextension2(NULL), 7u);

    HMODULE update = LoadLibraryW(fx_path("update").c_str());
    EXPECT_EQ(addextension2(update), 0u);
    // Drops the test's own reference. The module is still mapped after the removal below, thanks
    // to the reference addextension2 took, whereas an extension loaded through ext_load is
    // unmapped by its removal.
    FreeLibrary(update);
    EXPECT_EQ(removeextension2(fx_sig_update), update);
    EXPECT_EQ(GetModuleHandleW(fx_path("update").c_str()), update);
}

// A faulting callback is reported and skipped; the next extension still runs.
TEST_F(HostTest, FaultingCallbacksAreSkipped)
{
    // fault takes the earlier slot and so runs before good in the chains; good's counters below
    // show that a chain goes on after the fault.
    ASSERT_EQ(ext_test_load(fx_path("fault")), 0u);
    ASSERT_EQ(ext_test_load(fx_path("good")), 0u);
    message_log* log = test_msglog();
    ring_cursors before(log);
    log_capture cap;
    EXPECT_EQ(ext_window_message(NULL, fx_msg_rewrite, 0, 0, NULL), fx_msg_rewrite + 1);
    combat_event ev = {};
    ext_event_callbacks(true, &ev, NULL, NULL, (char*)"", 1);
    ext_event_callbacks(false, &ev, NULL, NULL, (char*)"", 1);
    ext_frame_ui(1, 0);
    ext_game_frame(NULL, NULL, NULL);
    EXPECT_EQ(callback_count(fx_sig_good, &fx_state::window_calls), 1u);
    EXPECT_EQ(callback_count(fx_sig_good, &fx_state::area_calls), 1u);
    EXPECT_EQ(callback_count(fx_sig_good, &fx_state::local_calls), 1u);
    EXPECT_EQ(callback_count(fx_sig_fault, &fx_state::frame_calls), 1u);
    // Five calls were made, each meeting one faulting callback: the window message, two event
    // calls, the UI frame and the game frame. C0000005 in the log text is the access violation
    // status.
    EXPECT_EQ(ring_cursors(log).adds_since(before, 3, log), 5u);
    EXPECT_NE(cap.text().find("warning: ignoring hardware exception C0000005"), std::string::npos);
}

// Removing extensions while other threads call them: no callback runs after
// the extension's release, and nothing calls into an unmapped module.
TEST_F(HostTest, RemoveWhileDeliveringNeverCallsAReleasedExtension)
{
    const int cycles = 300;
    // Sized once, up front: the fixtures are given pointers to the elements, and growing the
    // vector would move them.
    std::vector<fx_binding> bindings(cycles);
    message_log* log = test_msglog();
    ring_cursors before(log);
    volatile bool stop = false;
    auto deliver = [&] {
        combat_event ev = {};
        while (!stop) {
            ext_event_callbacks(true, &ev, NULL, NULL, (char*)"", 1);
            ext_window_message(NULL, WM_MOUSEMOVE, 0, 0, NULL);
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back(deliver);
    LONG calls = 0;
    for (int i = 0; i < cycles; ++i) {
        extension_slot* slot = NULL;
        ASSERT_EQ(ext_test_load(fx_path("good"), &slot), 0u);
        fx_export<fx_bind_fn>(slot->module, "fx_bind")(&bindings[i]);
        // A callback delay of 100 microseconds and a pause of 0, 1 or 2 ms vary the moment of
        // removal, so that it meets callbacks at different stages.
        fx_export<fx_state_fn>(slot->module, "fx_state_get")()->event_delay_us = 100;
        Sleep(i % 3);
        ASSERT_TRUE(removeextension2(fx_sig_good));
        calls += bindings[i].calls;
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    // Checked after the joins, when no delivering thread can make a late call that would go
    // unnoticed.
    for (int i = 0; i < cycles; ++i) {
        EXPECT_EQ(bindings[i].calls_after_release, 0) << i;
        EXPECT_EQ(bindings[i].released_while_inside, 0) << i;
        EXPECT_EQ(bindings[i].released, 1) << i;
        EXPECT_EQ(bindings[i].detached, 1) << i;
    }
    // Guards against an empty run: without a single delivered call the checks above would prove
    // little.
    EXPECT_GT(calls, 0);
    EXPECT_EQ(ring_cursors(log).adds_since(before, 3, log), 0u);   // no fault was caught
}

// An extension that removes itself from inside its own callback returns into
// mapped code; its module goes once the callback has returned.
TEST_F(HostTest, SelfRemovalFromACallbackIsDeferred)
{
    extension_slot* slot = NULL;
    ASSERT_EQ(ext_test_load(fx_path("good"), &slot), 0u);
    fx_binding binding = {};
    fx_export<fx_bind_fn>(slot->module, "fx_bind")(&binding);
    EXPECT_EQ(ext_window_message(NULL, fx_msg_remove_self, 0, 0, NULL), fx_msg_remove_self);
    EXPECT_EQ(slot->active, 0u);
    // The slot is inactive as soon as the message call returns, but the unmapping follows at a
    // later moment, so it is polled for.
    for (int waited = 0; !binding.detached && waited < 10000; waited += 10) Sleep(10);
    EXPECT_EQ(binding.released, 1);
    EXPECT_EQ(binding.detached, 1);
    EXPECT_EQ(binding.calls_after_release, 0);
    EXPECT_EQ(binding.released_while_inside, 0);
}

// A second add of a module that is loaded already changes nothing: no second
// init, no release under the live extension, and no reference kept.
TEST_F(HostTest, AddingALoadedModuleAgainLeavesTheLiveExtensionAlone)
{
    extension_slot* slot = NULL;
    std::wstring path = fx_path("good");
    ASSERT_EQ(ext_test_load(path, &slot), 0u);
    fx_state* st = fx_state_of(fx_sig_good);
    ASSERT_TRUE(st);
    HMODULE module = slot->module;
    uint32_t count = g_main.ext_count;
    EXPECT_EQ(addextension2(module), 4u);
    EXPECT_EQ(st->init_calls, 1);
    EXPECT_EQ(st->release_calls, 0);
    EXPECT_EQ(slot->active, 1u);
    EXPECT_EQ(g_main.ext_count, count);
    EXPECT_EQ(ext_window_message(NULL, fx_msg_rewrite, 0, 0, NULL), fx_msg_rewrite + 1);
    // A scan meeting the same file again leaves it alone just as well.
    EXPECT_EQ(ext_test_load(path), 4u);
    EXPECT_EQ(st->init_calls, 1);
    EXPECT_EQ(st->release_calls, 0);
    ASSERT_TRUE(removeextension2(fx_sig_good));
    // A single removal must unmap the DLL; a reference kept by either refused add would leave it
    // mapped.
    EXPECT_EQ(GetModuleHandleW(path.c_str()), (HMODULE)NULL);
}

// Of two callers racing to remove one extension, only the one that released
// it gets its module back.
TEST_F(HostTest, OnlyTheRemoverThatReleasedGetsTheModule)
{
    for (int round = 0; round < 20; ++round) {
        extension_slot* slot = NULL;
        ASSERT_EQ(ext_test_load(fx_path("good"), &slot), 0u);
        HMODULE results[2] = {};
        // Holding the lock while both threads start lets them line up at it, with 20 ms to get
        // there. Otherwise the first could be done before the second begins, and there would be no
        // race to test.
        lock_enter(&module_lock);
        std::thread a([&] { results[0] = removeextension2(fx_sig_good); });
        std::thread b([&] { results[1] = removeextension2(fx_sig_good); });
        Sleep(20);
        lock_leave(&module_lock);
        a.join();
        b.join();
        EXPECT_EQ((results[0] != NULL) + (results[1] != NULL), 1) << round;
        ext_test_unload_all();
    }
}

// Callbacks that wait on the thread unloading their extension (two extensions
// removing each other from callbacks on two threads; a callback waiting on the
// window thread while it shuts down) hold nobody up: the unload returns, and
// the release and the free follow once the callbacks have returned.
TEST_F(HostTest, UnloadsNeverWaitForCallbacksWaitingOnThem)
{
    // Shortens the time an unload waits for running callbacks, since in this test that wait is
    // bound to run out.
    scoped_value<uint32_t> wait(&ext_drain_wait_ms, 200u);
    const size_t offset = offsetof(extension_slot, cb_window_message);
    // Calls one chosen extension instead of the whole chain. A function obtained from
    // ext_callback_begin is paired with ext_callback_end; a NULL result means there is nothing to
    // call and nothing to end.
    auto call = [&](uint32_t index, uint32_t message) {
        void* fn = ext_callback_begin(index, offset);
        if (!fn) return;
        ((ext_message_fn)fn)(NULL, message, 0, 0);
        ext_callback_end(index);
    };

    // Two extensions removing each other.
    extension_slot* first = NULL;
    extension_slot* second = NULL;
    ASSERT_EQ(ext_test_load(fx_path("good"), &first), 0u);
    ASSERT_EQ(ext_test_load(fx_path("second"), &second), 0u);
    HMODULE first_module = first->module, second_module = second->module;
    fx_binding bf = {}, bs = {};
    // Each binding points at the other's arrived flag and names the other as the one to remove, so
    // a callback can tell that its peer is inside too before it starts the removal.
    bf.peer_arrived = &bs.arrived;
    bf.remove_target = fx_sig_second;
    bs.peer_arrived = &bf.arrived;
    bs.remove_target = fx_sig_good;
    fx_export<fx_bind_fn>(first->module, "fx_bind")(&bf);
    fx_export<fx_bind_fn>(second->module, "fx_bind")(&bs);
    uint32_t fi = slot_index_of(first), si = slot_index_of(second);
    volatile LONG done = 0;
    std::thread ta([&] { call(fi, fx_msg_remove_other); InterlockedIncrement(&done); });
    std::thread tb([&] { call(si, fx_msg_remove_other); InterlockedIncrement(&done); });
    // Polled before joining: a join would hang on a deadlock, while this loop gives up after about
    // 20 s and lets the assertion report it.
    for (int waited = 0; done < 2 && waited < 20000; waited += 10) Sleep(10);
    ASSERT_EQ(done, 2) << "both removals still wait for each other";
    ta.join();
    tb.join();
    EXPECT_EQ(bf.remove_result, (void*)second_module);
    EXPECT_EQ(bs.remove_result, (void*)first_module);
    for (int waited = 0; !(bf.detached && bs.detached) && waited < 10000; waited += 10) Sleep(10);
    for (fx_binding* b : {&bf, &bs}) {
        EXPECT_EQ(b->released, 1);
        EXPECT_EQ(b->detached, 1);
        EXPECT_EQ(b->released_while_inside, 0);
    }

    // A shutdown-style unload (no free) while a callback waits for it.
    extension_slot* slot = NULL;
    ASSERT_EQ(ext_test_load(fx_path("good"), &slot), 0u);
    fx_binding bb = {};
    fx_export<fx_bind_fn>(slot->module, "fx_bind")(&bb);
    uint32_t index = slot_index_of(slot);
    HMODULE module = slot->module;
    std::thread blocked([&] { call(index, fx_msg_block); });
    // The unload has to meet a running callback, so the test first waits until the fixture reports
    // being inside.
    for (int waited = 0; !bb.inside && waited < 5000; waited += 1) Sleep(1);
    ASSERT_EQ(bb.inside, 1);
    ULONGLONG start = GetTickCount64();
    // The last argument 0 leaves the module mapped. The call must return although the callback is
    // still blocked; go is set only afterwards, so an unload that waited without limit would never
    // come back.
    EXPECT_TRUE(ext_unload(slot, module, 0));
    EXPECT_LT(GetTickCount64() - start, 5000u);
    EXPECT_EQ(bb.released, 0);   // not while its callback runs
    bb.go = 1;
    blocked.join();
    for (int waited = 0; !bb.released && waited < 10000; waited += 10) Sleep(10);
    EXPECT_EQ(bb.released, 1);
    EXPECT_EQ(bb.released_while_inside, 0);
    ASSERT_TRUE(ext_test_settle());
    // The unload did not free the module, so the test drops the load's reference itself, after
    // settling has shown that the deferred work is done.
    FreeLibrary(module);
}

}  // namespace
