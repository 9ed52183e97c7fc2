/*
 * Checks a server for a newer build of the module, downloads it and hands it to the installer. The
 * check stores the remote and local digests and dates in g_main and, if an update is due, creates
 * a notice panel. The first draw of that panel starts the download, which writes, verifies and
 * renames the file and then sets the verified byte in the panel's state; this enables the button.
 * A press verifies the file again, starts rundll32 on it and waits while the installer ends the
 * game. The check has to come first, because both verifications compare with its
 * update_remote_md5.
 */
#include "ext/update.h"

#include <shellapi.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "base/appearance.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/msglog.h"
#include "base/sys.h"
#include "base/web.h"
#include "combat/agent.h"
#include "combat/context.h"
#include "ext/pe_file.h"
#include "ext/report.h"
#include "host/addon.h"
#include "host/main_state.h"
#include "host/proxy.h"
#include "ui/panel.h"
#include "ui/widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

// When this is set, update_url puts it before the path and does not read the ini file.
const wchar_t* update_base_url = NULL;
uint32_t update_recheck_ms = 120000;
// The longest time that a press on the button holds its calling thread.
uint32_t update_installer_wait_ms = 120000;
// update_notice_press launches through this pointer and closes the handle it gets back.
HANDLE (*update_launch_installer)(const wchar_t*, const wchar_t*) = update_launch_installer_process;

namespace {

// The panel's key in the registry, and also the fixed ImGui id in the window title.
const char* const notice_name = "vercheck";
constexpr uint32_t host_chars = 512;
constexpr int update_long_path_chars = 2048;

// Looks at the first 32 characters only, so more text may follow the digest. The length is tested
// first, because the body need not end with a NUL.
bool is_hex_digest(const char* text, uint32_t length)
{
    if (!text || length < 32) return false;
    for (uint32_t i = 0; i < 32; ++i) {
        char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// The first 32 characters of both, ignoring case (servers may send upper case).
bool digests_equal(const char* a, const char* b)
{
    // The length tests keep two short but equal texts, such as two empty ones, from passing as
    // equal digests.
    return a && b && _strnicmp(a, b, 32) == 0 && strlen(a) >= 32 && strlen(b) >= 32;
}

uint32_t date_number(const SYSTEMTIME& t)
{
    // Year, month and day become the decimal digits yyyymmdd, so a later day is always the larger
    // number and dates compare as integers.
    return ((uint32_t)t.wYear * 100 + t.wMonth) * 100 + t.wDay;
}

void start_thread(LPTHREAD_START_ROUTINE routine)
{
    HANDLE thread = CreateThread(NULL, 0, routine, NULL, 0, NULL);
    // Closing the handle does not end the thread; nobody waits for it.
    if (thread) CloseHandle(thread);
}

panel_record* notice_find()
{
    // Before the registry has its records there is nothing to search, and the result is NULL as
    // for a missing panel.
    panel_registry* registry = panel_registry_get();
    return registry->records ? panel_find(registry, notice_name) : NULL;
}

void notice_set_error(update_notice_state* state, const char* format, ...) LOG_PRINTF(2, 3);
void notice_set_error(update_notice_state* state, const char* format, ...)
{
    // The text belongs to state->error until the next error replaces it. Once set, it takes the
    // place of the button, so this notice offers no further press.
    char* text = (char*)heap_alloc(update_text_bytes);
    va_list args;
    va_start(args, format);
    vsnprintf(text, update_text_bytes, format, args);
    va_end(args);
    ext_post_warning("%s", text);
    // The render thread is the only reader and writer of the text.
    char* old = state->error;
    state->error = text;
    heap_free(old);
}

// Deletes every "*.dll_update" file of the folder: left-overs of earlier
// downloads, installed or not.
void delete_old_updates(const wchar_t* folder)
{
    wchar_t pattern[MAX_PATH + 16];
    // _snwprintf returns a negative number when the text is too long and writes no terminator when
    // it fills the count exactly, hence the explicit NUL on the next line.
    if (_snwprintf(pattern, MAX_PATH + 15, L"%ls\\*.dll_update", folder) < 0) return;
    pattern[MAX_PATH + 15] = 0;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(pattern, &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        size_t n = wcslen(found.cFileName);
        // Short-name matching can find other names; only the long name counts.
        if (n < 11 || _wcsicmp(found.cFileName + n - 11, L".dll_update") != 0) continue;
        wchar_t path[MAX_PATH + 16];
        if (_snwprintf(path, MAX_PATH + 15, L"%ls\\%ls", folder, found.cFileName) < 0) continue;
        path[MAX_PATH + 15] = 0;
        // The result is ignored: a file that is still in use simply stays.
        DeleteFileW(path);
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

// Writes the whole body and flushes it; false (last error set) otherwise.
bool write_file(const wchar_t* path, const uint8_t* body, uint32_t length)
{
    // CREATE_ALWAYS empties a file left under this name by an earlier attempt.
    HANDLE file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD done = 0;
    bool ok = (length == 0 || (WriteFile(file, body, length, &done, NULL) && done == length)) &&
              FlushFileBuffers(file);
    // The error is taken before CloseHandle can change it. A short write may leave no error code,
    // so ERROR_WRITE_FAULT stands in for 0.
    DWORD error = ok ? 0 : (GetLastError() ? GetLastError() : ERROR_WRITE_FAULT);
    CloseHandle(file);
    SetLastError(error);
    return ok;
}

}  // namespace

// ---- URLs and paths ----

bool update_url(wchar_t* out, const wchar_t* path)
{
    // out must have room for update_url_chars characters. After a false result it may hold a cut
    // URL, so callers go by the result alone.
    out[0] = 0;
    if (update_base_url) {
        int n = _snwprintf(out, update_url_chars, L"%ls%ls", update_base_url, path);
        out[update_url_chars - 1] = 0;
        // A result equal to update_url_chars means that the text filled the buffer and lost its
        // end, which counts as too long.
        return n > 0 && n < (int)update_url_chars;
    }
    wchar_t host[host_chars] = {};
    // The wide empty literal in front makes the joined literal wide.
    const wchar_t* def = L"" ZEQFAL_UPDATE_HOST;
    if (g_main.ini_path) GetPrivateProfileStringW(L"session", L"update_host", def, host, host_chars, g_main.ini_path);
    else wcscpy(host, def);
    // Trailing slashes would double the path's own.
    size_t length = wcslen(host);
    while (length && host[length - 1] == L'/') host[--length] = 0;
    // No server is configured: the placeholder's top-level domain never resolves.
    if (_wcsicmp(host, def) == 0) return false;
    // Only a scheme of exactly five letters that reads "https", in either case, passes. With
    // "http" the separator is found at offset 4 and the host is refused, as is an empty host.
    const wchar_t* scheme = wcsstr(host, L"://");
    if (!length || (scheme && !(scheme - host == 5 && _wcsnicmp(host, L"https", 5) == 0))) {
        // One UTF-16 unit takes at most 3 bytes in UTF-8.
        char text[host_chars * 3];
        ext_utf8_of(host, text, sizeof text);
        log_printf("warning: update host \"%s\" refused, only https is used", text);
        return false;
    }
    // Without a scheme http_get goes out over HTTPS.
    int n = _snwprintf(out, update_url_chars, L"%ls%ls", host, path);
    out[update_url_chars - 1] = 0;
    return n > 0 && n < (int)update_url_chars;
}

namespace {

// The update file's path into out (chars characters); false when it does not fit.
bool format_update_path(wchar_t* out, int chars)
{
    out[0] = 0;
    if (!g_main.addon_dir || !g_main.module_path) return false;
    const wchar_t* name = wcsrchr(g_main.module_path, L'\\');
    name = name ? name + 1 : g_main.module_path;
    size_t length = wcslen(name);
    // Keeps length - 4 below from becoming negative, which printf would treat as no precision at
    // all.
    if (length < 4) return false;
    // The last 4 characters of the module's name are replaced: "abc.dll" has 7, so 3 are kept and
    // the file is "abc.dll_update".
    int n = _snwprintf(out, chars, L"%ls\\%.*ls.dll_update", g_main.addon_dir, (int)(length - 4), name);
    out[chars - 1] = 0;
    // A name that was cut is emptied, so that no caller uses a wrong path.
    if (n <= 0 || n >= chars) {
        out[0] = 0;
        return false;
    }
    return true;
}

}  // namespace

bool update_file_path(wchar_t* out)
{
    return format_update_path(out, MAX_PATH);
}

// ---- check ----

DWORD WINAPI update_check_thread(void*)
{
    wchar_t url[update_url_chars];
    if (!update_url(url, UPDATE_MD5_PATH)) return 0;
    // &g_main comes back to update_check_done as r->user.
    return http_get(url, update_check_done, &g_main);
}

uint32_t update_check_done(fetch_result* r)
{
    update_on_version_info((main_state*)r->user, r);
    // The body ends here, so update_on_version_info has to copy whatever it keeps.
    heap_free(r->body);
    r->body = NULL;
    return 0;
}

// Each failure is logged and ends the check without a new attempt; the repeat at the end is
// reached only after a valid answer and a readable local module.
void update_on_version_info(main_state* s, fetch_result* r)
{
    if (r->error) {
        log_printf("warning: failed to get remote version info: error %d (%s)", (int)r->error,
                   log_module_error_text(r->error, "winhttp.dll"));
        return;
    }
    if (r->status == 0) {
        log_printf("warning: failed to get remote version info: unknown error");
        return;
    }
    if (r->status != 200) {
        log_printf("warning: failed to get remote version info. http response: %d", (int)r->status);
        return;
    }
    // Whatever else the answer holds, it must start with a digest: an empty or
    // garbled answer is no reason to offer anything.
    if (!is_hex_digest((const char*)r->body, r->length)) {
        log_printf("warning: failed to get remote version info: invalid data or response");
        return;
    }
    // The buffer is allocated once and reused by repeated checks.
    if (!s->update_remote_md5) s->update_remote_md5 = (char*)heap_alloc(update_text_bytes);
    for (uint32_t i = 0; i < 32; ++i) {
        char c = (char)r->body[i];
        // Stored in lower case, whatever the server sent.
        s->update_remote_md5[i] = c >= 'A' && c <= 'F' ? (char)(c - 'A' + 'a') : c;
    }
    s->update_remote_md5[32] = 0;
    s->update_remote_date = date_number(r->last_modified);

    char* local = NULL;
    // The remote digest is compared with that of the module's own file, so equal digests mean the
    // same build.
    if (!s->module_path || !md5_file_hex(s->module_path, &local, CALG_MD5)) {
        log_printf("warning: failed to get local version info");
        return;
    }
    // Nobody reads the old text: the notice, its only reader, exists only once
    // an update was offered, and then the check never runs again.
    char* old = s->update_local_md5;
    s->update_local_md5 = local;
    heap_free(old);
    // The remainder keeps the last eight decimal digits, the width of a yyyymmdd date, for the
    // comparison with date_number's result.
    s->update_local_date = sys_file_version_number(s->module_path) % 100000000u;

    // The digests must differ and the local date must not be later. A different build of the same
    // day is offered; an older one on the server is not.
    if (!digests_equal(s->update_remote_md5, s->update_local_md5) &&
        s->update_local_date <= s->update_remote_date) {
        panel_registry* registry = panel_registry_get();
        // With the notice already there, or no registry to hold it, the check ends and is not
        // repeated.
        if (!registry->records || panel_find(registry, notice_name)) return;
        panel_record* record = panel_new(registry, notice_name);
        // The state exists before the panel is visible: the download thread
        // writes its verified byte while the render thread draws.
        panel_state_grow(record, sizeof(update_notice_state));
        panel_params_grow(record, 4);
        record->draw = update_notice_draw;
        record->always_draw = 1;
        record->not_saved = 1;
        record->visible = 1;
        return;
    }
    if (s->events_suppressed) {
        // The pause holds the calling thread. The next check then starts from the beginning in a
        // thread of its own.
        clock_sleep(update_recheck_ms);
        start_thread(update_check_thread);
    }
}

// ---- download ----

DWORD WINAPI update_download_thread(void*)
{
    wchar_t url[update_url_chars];
    if (!update_url(url, UPDATE_MODULE_PATH)) return 0;
    return http_get(url, update_download_done, &g_main);
}

uint32_t update_download_done(fetch_result* r)
{
    update_on_download((main_state*)r->user, r);
    heap_free(r->body);
    r->body = NULL;
    return 0;
}

// A failure leaves verified at 0, so the button stays disabled. As started is already set, this
// notice does not download again.
void update_on_download(main_state* s, fetch_result* r)
{
    if (r->error) {
        const char* text = log_module_error_text(r->error, "winhttp.dll");
        log_printf("warning: failed to get zeqfal update from server: error %d (%s)", (int)r->error, text);
        ext_post_warning("failed to get zeqfal update from server: error %d (%s)", (int)r->error, text);
        return;
    }
    if (r->status == 0) {
        log_printf("warning: failed to get zeqfal update from server: invalid data or response");
        ext_post_warning("failed to get zeqfal update from server: invalid data or response");
        return;
    }
    if (r->status != 200) {
        log_printf("warning: failed to get zeqfal update from server: HTTP response %d", (int)r->status);
        ext_post_warning("failed to get zeqfal update from server: HTTP response %d", (int)r->status);
        return;
    }
    wchar_t path[MAX_PATH];
    if (!update_file_path(path)) {
        // Named in full, as far as it is known, though it does not fit a path.
        wchar_t* whole = (wchar_t*)heap_alloc(update_long_path_chars * sizeof(wchar_t));
        // The larger buffer lets the same format succeed where MAX_PATH was too short. If a part
        // of the path is unknown, the text stays empty.
        format_update_path(whole, update_long_path_chars);
        char* whole8 = (char*)heap_alloc(update_long_path_chars * 3);
        ext_utf8_of(whole, whole8, update_long_path_chars * 3);
        const char* text = log_error_text(ERROR_BAD_PATHNAME);
        log_printf("warning: failed to create temporary update file \"%s\": error %d (%s)", whole8,
                   (int)ERROR_BAD_PATHNAME, text);
        ext_post_warning("failed to create temporary update file \"%s\": error %d (%s)", whole8,
                         (int)ERROR_BAD_PATHNAME, text);
        heap_free(whole8);
        heap_free(whole);
        return;
    }
    // Done before the new file is written, so that the installer, which searches for
    // "*.dll_update", does not come upon an older one.
    delete_old_updates(s->addon_dir);

    // The body lands beside its final name and gets that name only once it
    // passed every check: a ".dll_update" file is always a verified one.
    wchar_t partial[MAX_PATH + 16];
    // path has at most 259 characters and ".download" adds 9, so 268 fit into the count of 275.
    // The ending also keeps the unverified file out of a search for "*.dll_update".
    _snwprintf(partial, MAX_PATH + 15, L"%ls.download", path);
    partial[MAX_PATH + 15] = 0;
    char partial8[MAX_PATH * 3];
    ext_utf8_of(partial, partial8, sizeof partial8);
    if (!write_file(partial, r->body, r->length)) {
        DWORD error = GetLastError();
        const char* text = log_error_text(error);
        log_printf("warning: failed to create temporary update file \"%s\": error %d (%s)", partial8, (int)error,
                   text);
        ext_post_warning("failed to create temporary update file \"%s\": error %d (%s)", partial8, (int)error, text);
        DeleteFileW(partial);
        return;
    }

    char* digest = NULL;
    // The digest is computed from the file as written and not from the body in memory, so an error
    // on the way to disk shows as well. If it cannot be computed, digest stays NULL and counts as
    // a mismatch.
    md5_file_hex(partial, &digest, CALG_MD5);
    if (!digest || !digests_equal(digest, s->update_remote_md5)) {
        log_printf("warning: failed to verify zeqfal update, hash mismatch: %s", digest ? digest : "");
        ext_post_warning("failed to verify zeqfal update, hash mismatch: %s", digest ? digest : "");
        heap_free(digest);
        DeleteFileW(partial);
        return;
    }
    // A matching digest only shows that the file is what the server announced; this shows that it
    // is a complete module with the installer's entry.
    pe_file_status shape = pe_file_check(partial, "c_closeandupdate");
    if (shape != pe_file_ok) {
        log_printf("warning: failed to verify zeqfal update, not a zeqfal module (%s): %s",
                   pe_file_status_text(shape), digest);
        ext_post_warning("failed to verify zeqfal update, not a zeqfal module (%s): %s", pe_file_status_text(shape),
                         digest);
        heap_free(digest);
        DeleteFileW(partial);
        return;
    }
    // Both names are in the same folder, so this is a rename. With MOVEFILE_WRITE_THROUGH the call
    // returns only after the move has reached the disk.
    if (!MoveFileExW(partial, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD error = GetLastError();
        const char* text = log_error_text(error);
        char path8[MAX_PATH * 3];
        ext_utf8_of(path, path8, sizeof path8);
        log_printf("warning: failed to create temporary update file \"%s\": error %d (%s)", path8, (int)error,
                   text);
        ext_post_warning("failed to create temporary update file \"%s\": error %d (%s)", path8, (int)error, text);
        heap_free(digest);
        DeleteFileW(partial);
        return;
    }
    log_printf("info: downloaded zeqfal update: %s", digest);
    heap_free(digest);
    update_notice_state* state = update_notice_state_of(notice_find());
    // The release store pairs with the acquire load in update_notice_button_enabled: whoever sees
    // the 1 also finds the file under its final name.
    if (state) __atomic_store_n(&state->verified, 1, __ATOMIC_RELEASE);
}

// ---- notice ----

update_notice_state* update_notice_state_of(panel_record* record)
{
    // A state smaller than the structure counts as none, so callers must be ready for NULL.
    if (!record || !record->state || record->state_size < sizeof(update_notice_state)) return NULL;
    return (update_notice_state*)record->state;
}

namespace {

// "available" or "current": the label, the file's date after the wider label, and its digest.
void notice_row(uint32_t label, uint32_t colour, float label_width, uint32_t date, const char* digest)
{
    // Taken before the label is drawn, so that the dates of both rows start in the same column.
    float x = ImGui::GetCursorPosX();
    ui_text_coloured(colour, ui_text(label));
    ImGui::SameLine(x + label_width);
    ImGui::Text(" %04u-%02u-%02u", date / 10000, date / 100 % 100, date % 100);
    ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(CCOL_DGREY));
    ImGui::Text("  %s", digest ? digest : "");
    ImGui::PopStyleColor();
}

void notice_button(panel_record* record, update_notice_state* state)
{
    if (state->error) {
        ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(CCOL_LRED));
        ImGui::Text("%s: %s", ui_text(1055), state->error);
        ImGui::PopStyleColor();
        return;
    }
    // Read once per frame: the download thread may set verified at any moment, and the push and
    // pop calls must follow the same value to keep ImGui's stacks balanced.
    bool enabled = update_notice_button_enabled(record);
    if (enabled) ImGui::PushStyleColor(ImGuiCol_Text, ui_palette(CCOL_LGREEN));
    else ImGui::PushItemFlag(ImGuiItemFlags_Disabled, true);
    bool pressed = ImGui::Button(ui_text(1054));
    if (enabled) ImGui::PopStyleColor();
    else ImGui::PopItemFlag();
    // Comes after the pops, since a press can block for a long time and may set the error text.
    if (pressed && enabled) update_notice_press(record);
}

}  // namespace

// Works outside an ImGui frame too: it then still starts the download but makes no ImGui window
// calls.
void update_notice_draw(panel_record* record, uint32_t, uint32_t)
{
    if (!record || !record->visible) return;
    panel_params_grow(record, 4);
    // The state must have its full size before the next lookup, because the result is used below
    // without a test for NULL.
    panel_state_grow(record, sizeof(update_notice_state));
    // ImGui takes the part from "###" on as the window's identity, so the visible title can change
    // without making it a new window.
    snprintf(record->title, panel_text_bytes, "%s###%s", "zeqfal", notice_name);
    update_notice_state* state = update_notice_state_of(record);
    // The download and the button's state do not depend on a frame being drawn.
    ImGuiContext* ui = ImGui::GetCurrentContext();
    bool drawing = ui && ui->WithinFrameScope;
    bool open = true;
    if (drawing) {
        ImGui::Begin(record->title, &open,
                     panel_window_flags(record) | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize);
        float label_width = ImGui::CalcTextSize(ui_text(708)).x;
        float current_width = ImGui::CalcTextSize(ui_text(709)).x;
        if (current_width > label_width) label_width = current_width;
        notice_row(708, CCOL_LGREEN, label_width, g_main.update_remote_date, g_main.update_remote_md5);
        notice_row(709, CCOL_LYELLOW, label_width, g_main.update_local_date, g_main.update_local_md5);
        ImGui::Spacing();
        if (export_number == 0) ui_text_coloured(CCOL_LRED, ui_text(1064));
        ui_text_coloured(CCOL_MGREY, ui_text(1052));
        ImGui::Spacing();
        ImGui::Spacing();
    }
    // A DXGI entry shows the notice only: the installer needs the Direct3D 11
    // module road to restart the game into.
    if (entry_kind_d3d11 == 11 || entry_kind_d3d11 == 1) {
        // Set before the thread starts, so that later frames do not start a second download. The
        // button appears from the next drawn frame on.
        if (!state->started) {
            state->started = 1;
            start_thread(update_download_thread);
        } else if (drawing) {
            notice_button(record, state);
        }
    }
    if (drawing) {
        // ImGui requires End after each Begin, even when the window is collapsed; the close
        // button's result is applied afterwards.
        ImGui::End();
        if (!open) record->visible = 0;
    }
}

// The button needs a verified file, a Direct3D 11 entry and a player who is not in combat. Without
// a known own agent the player counts as out of combat.
bool update_notice_button_enabled(panel_record* record)
{
    update_notice_state* state = update_notice_state_of(record);
    if (!state || !__atomic_load_n(&state->verified, __ATOMIC_ACQUIRE)) return false;
    if (entry_kind_d3d11 != 11 && entry_kind_d3d11 != 1) return false;
    agent_record* self = combat_self_agent(&g_combat);
    return !(self && self->in_combat);
}

void update_notice_press(panel_record* record)
{
    update_notice_state* state = update_notice_state_of(record);
    // Asked again here, so that a direct call keeps to the same conditions as the button.
    if (!state || !update_notice_button_enabled(record)) return;
    wchar_t path[MAX_PATH];
    if (!update_file_path(path)) {
        notice_set_error(state, "failed to load update: error %d (%s)", (int)ERROR_BAD_PATHNAME,
                         log_error_text(ERROR_BAD_PATHNAME));
        return;
    }
    // The file may have changed since the download checked it; the game never
    // loads it, the export is read from the file.
    char* digest = NULL;
    if (!md5_file_hex(path, &digest, CALG_MD5)) {
        // A failure that left no error code is reported as a missing file, so the message never
        // shows error 0.
        DWORD error = GetLastError() ? GetLastError() : ERROR_FILE_NOT_FOUND;
        notice_set_error(state, "failed to load update: error %d (%s)", (int)error, log_error_text(error));
        return;
    }
    bool same = digests_equal(digest, g_main.update_remote_md5);
    // Freed before the result is used, so that the failure path below has nothing to release.
    heap_free(digest);
    if (!same) {
        notice_set_error(state, "failed to verify update, hash mismatch");
        return;
    }
    if (pe_file_check(path, "c_closeandupdate") != pe_file_ok) {
        notice_set_error(state, "failed to get export from update");
        return;
    }

    wchar_t arguments[update_arguments_chars + 16];
    // The text has the form 1234,"C:\game\game.exe" -option: the process to end, then the command
    // line from which the installer restarts the game.
    _snwprintf(arguments, update_arguments_chars, L"%u,%ls", (unsigned)GetCurrentProcessId(), GetCommandLineW());
    arguments[update_arguments_chars - 1] = 0;
    HANDLE installer = update_launch_installer(path, arguments);
    // The installer ends this process meanwhile; one that stops early must not
    // hold the game's frames any longer.
    if (installer) {
        WaitForSingleObject(installer, update_installer_wait_ms);
        CloseHandle(installer);
    }
    state->verified = 1;
}

// Returns the installer's process handle, which the caller has to close, or NULL if it did not
// start.
HANDLE update_launch_installer_process(const wchar_t* update_path, const wchar_t* arguments)
{
    // The system's own rundll32, never one that the game folder may hold.
    wchar_t application[MAX_PATH + 16];
    UINT n = GetSystemDirectoryW(application, MAX_PATH);
    // GetSystemDirectoryW returns the needed size when the buffer is too small, so a value from
    // MAX_PATH on means that no path was written.
    if (!n || n >= MAX_PATH) return NULL;
    HANDLE process = NULL;
    // The 16 spare characters hold the 13 added here and the NUL.
    wcscat(application, L"\\rundll32.exe");
    wchar_t* command = (wchar_t*)heap_alloc(4096 * sizeof(wchar_t));
    if (sys_is_elevated()) {
        // lpParameters takes the arguments alone, as lpFile already names the program.
        _snwprintf(command, 4095, L"\"%ls\",c_closeandupdate \"%ls\"", update_path, arguments);
        SHELLEXECUTEINFOW info = {};
        info.cbSize = sizeof info;
        // Without this flag ShellExecuteExW would not hand back a process handle to wait for.
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        info.lpVerb = L"runas";
        info.lpFile = application;
        info.lpParameters = command;
        info.nShow = SW_SHOW;
        if (ShellExecuteExW(&info)) process = info.hProcess;
    } else {
        // Here the text is the whole command line, so it has to begin with the program's name.
        // CreateProcessW may write into it, hence a heap buffer and not a literal.
        _snwprintf(command, 4095, L"rundll32.exe \"%ls\",c_closeandupdate \"%ls\"", update_path, arguments);
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        if (CreateProcessW(application, command, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi)) {
            // Only the process is waited for, so the handle of its first thread is closed at once.
            CloseHandle(pi.hThread);
            process = pi.hProcess;
        }
    }
    heap_free(command);
    return process;
}
