#include "ext/host.h"

#include <psapi.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "base/guard.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/msglog.h"
#include "base/sys.h"
#include "base/web.h"
#include "ext/pe_file.h"
#include "ext/published.h"
#include "ext/report.h"
#include "host/main_state.h"
#include "imgui.h"

static_assert(ext_imgui_version == IMGUI_VERSION_NUM, "extensions are told the ImGui version the host draws with");

namespace {

const HMODULE module_taken = (HMODULE)(intptr_t)-1;
constexpr uint32_t path_chars = 260;          // in a 520-byte buffer
constexpr uint32_t path8_bytes = 384;
constexpr size_t text_copy_max = 4096;        // longest name, build or reason kept

// Slot words are written and read one aligned 8-byte word at a time, so a
// caller never sees half of a callback pointer.
typedef uint64_t __attribute__((may_alias)) slot_word;
constexpr uint32_t slot_words = sizeof(extension_slot) / 8;

volatile LONG in_flight[ext_slot_count];
volatile LONG loads_pending;
volatile LONG deferred_pending;

inline slot_word* words_of(extension_slot* slot) { return (slot_word*)(void*)slot; }

void slot_clear(extension_slot* slot)
{
    __atomic_store_n(&slot->active, 0u, __ATOMIC_SEQ_CST);
    slot_word* w = words_of(slot);
    for (uint32_t i = 0; i < slot_words; ++i) __atomic_store_n(&w[i], 0, __ATOMIC_RELAXED);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

uint32_t slot_index(const extension_slot* slot)
{
    return (uint32_t)(slot - g_main.ext_slots);
}

uint32_t ext_count_now()
{
    return __atomic_load_n(&g_main.ext_count, __ATOMIC_ACQUIRE);
}

// ---- which slots the calling thread is inside ----
// One TLS word: the low byte counts nested callbacks, the next seven bytes hold
// the first seven slot indexes + 1. Deeper nesting is counted but not recorded.

DWORD nesting_index()
{
    static DWORD index = TlsAlloc();
    return index;
}

uint64_t nesting_get()
{
    DWORD error = GetLastError();
    uint64_t v = (uint64_t)(uintptr_t)TlsGetValue(nesting_index());
    SetLastError(error);
    return v;
}

void nesting_set(uint64_t v)
{
    DWORD error = GetLastError();
    TlsSetValue(nesting_index(), (void*)(uintptr_t)v);
    SetLastError(error);
}

void nesting_push(uint32_t index)
{
    uint64_t v = nesting_get();
    uint32_t depth = (uint32_t)(v & 0xFF);
    if (depth >= 255) return;
    if (depth < 7) v |= (uint64_t)(index + 1) << (8 * (depth + 1));
    nesting_set((v & ~0xFFull) | (depth + 1));
}

void nesting_pop()
{
    uint64_t v = nesting_get();
    uint32_t depth = (uint32_t)(v & 0xFF);
    if (!depth) return;
    --depth;
    if (depth < 7) v &= ~(0xFFull << (8 * (depth + 1)));
    nesting_set((v & ~0xFFull) | depth);
}

// How often this thread is inside callbacks of slot index; *unknown when the
// nesting is too deep to tell.
uint32_t nesting_count(uint32_t index, bool* unknown)
{
    uint64_t v = nesting_get();
    uint32_t depth = (uint32_t)(v & 0xFF);
    uint32_t n = 0;
    for (uint32_t i = 0; i < depth && i < 7; ++i)
        n += ((v >> (8 * (i + 1))) & 0xFF) == index + 1;
    *unknown = depth > 7;
    return n;
}

// Waits until no other call than the caller's own `own` is inside slot
// index, at most limit_ms; false when they are still there. A callback may
// itself be waiting for this thread (two extensions removing each other, or
// one waiting on the window thread at shutdown), so the wait is never unbounded.
bool wait_for_drain(uint32_t index, uint32_t own, uint32_t limit_ms)
{
    uint64_t start = GetTickCount64();
    for (uint32_t spins = 0; (uint32_t)in_flight[index] > own; ++spins) {
        if (GetTickCount64() - start >= limit_ms) return false;
        if (spins < 64) SwitchToThread();
        else Sleep(1);
    }
    return true;
}

// ---- foreign data ----

// Copies a NUL-terminated text owned by an extension into a tracked block,
// page by page under the guard. NULL after a fault.
char* copy_foreign_text(const char* src)
{
    char* out = (char*)heap_alloc(text_copy_max + 1);
    size_t len = 0;
    while (len < text_copy_max) {
        uintptr_t at = (uintptr_t)src + len;
        size_t chunk = 4096 - (at & 4095);
        if (chunk > text_copy_max - len) chunk = text_copy_max - len;
        if (!guard_copy(out + len, (const void*)at, chunk)) {
            heap_free(out);
            return NULL;
        }
        void* nul = memchr(out + len, 0, chunk);
        if (nul) return out;
        len += chunk;
    }
    out[text_copy_max] = 0;
    return out;
}

// Host copy of a name or build: NULL or unreadable becomes "".
char* copy_host_text(const char* src)
{
    char* copy = src ? copy_foreign_text(src) : NULL;
    size_t n = copy ? strlen(copy) : 0;
    char* out = (char*)heap_alloc(n + 1);
    if (n) memcpy(out, copy, n);
    heap_free(copy);
    return out;
}

// ---- calling exports ----

struct export_call {
    ext_get_addr_fn fn;
    void* result;
};

void export_thunk(void* arg)
{
    export_call* c = (export_call*)arg;
    c->result = c->fn(g_main.build, ImGui::GetCurrentContext(), g_main.swap_chain,
                      g_mod.module_handle, ext_host_malloc, ext_host_free, ext_api_version);
}

void call_release(HMODULE module)
{
    void* release = ext_call_export(module, "get_release_addr");
    if (release) guard_call6(release, NULL);
}

bool exports_identifier(HMODULE module)
{
    return GetProcAddress(module, "zeqfal_identifier_export") != NULL;
}

// The name rule: refusals 6 and 7 are reported only for files whose name
// mentions the module and that are not copies of it.
bool name_mentions_module(const wchar_t* path)
{
    const wchar_t* name = wcsrchr(path, L'\\');
    name = name ? name + 1 : path;
    return wcsstr(name, L"zeqfal") != NULL;
}

bool ends_with_dll(const wchar_t* name)
{
    size_t n = wcslen(name);
    return n >= 4 && _wcsicmp(name + n - 4, L".dll") == 0;
}

// https:// or no scheme at all (which http_get fetches over HTTPS).
bool update_url_allowed(const wchar_t* url)
{
    const wchar_t* sep = wcsstr(url, L"://");
    if (!sep) return true;
    return sep - url == 5 && _wcsnicmp(url, L"https", 5) == 0;
}

// ---- deferred work ----

// Host copies of a released slot's name and build go later: listextension
// callers may still be reading them.
struct deferred_free {
    log_post post;
    void* blocks[2];
};

void deferred_free_run(log_post* post)
{
    deferred_free* d = (deferred_free*)post;
    heap_free(d->blocks[0]);
    heap_free(d->blocks[1]);
    log_post_done(post);
    InterlockedDecrement(&deferred_pending);
}

void free_later(void* a, void* b)
{
    if (!a && !b) return;
    deferred_free* d = (deferred_free*)heap_alloc(sizeof(deferred_free));
    d->post.fn = deferred_free_run;
    d->blocks[0] = a;
    d->blocks[1] = b;
    InterlockedIncrement(&deferred_pending);
    if (!log_post_queue(&d->post, ext_free_delay_ms ? ext_free_delay_ms : 1)) {
        heap_free(d);   // the copies are then kept
        InterlockedDecrement(&deferred_pending);
    }
}

// The release and free of an unloaded extension whose callbacks had not all
// returned: retried on a timer until they have.
struct deferred_unload {
    log_post post;
    uint32_t index;
    uint32_t free_module;
    HMODULE module;
};

void deferred_unload_run(log_post* post);

bool deferred_unload_queue(deferred_unload* d, uint32_t delay_ms)
{
    HANDLE old = d->post.timer;
    // Non-blocking: this may run inside the old timer's own callback.
    if (old) DeleteTimerQueueTimer(NULL, old, NULL);
    d->post.timer = NULL;
    return log_post_queue(&d->post, delay_ms);
}

void deferred_unload_run(log_post* post)
{
    deferred_unload* d = (deferred_unload*)post;
    if (!wait_for_drain(d->index, 0, 0) && deferred_unload_queue(d, ext_drain_retry_ms)) return;
    // Drained, or no timer could be had: then the wait is the only way left.
    wait_for_drain(d->index, 0, INFINITE);
    call_release(d->module);
    if (d->free_module) FreeLibrary(d->module);
    log_post_done(post);
    InterlockedDecrement(&deferred_pending);
}

void unload_later(uint32_t index, HMODULE module, uint32_t free_module)
{
    deferred_unload* d = (deferred_unload*)heap_alloc(sizeof(deferred_unload));
    d->post.fn = deferred_unload_run;
    d->index = index;
    d->free_module = free_module;
    d->module = module;
    InterlockedIncrement(&deferred_pending);
    if (!deferred_unload_queue(d, ext_drain_retry_ms)) {
        heap_free(d);   // the module then stays loaded and unreleased
        InterlockedDecrement(&deferred_pending);
    }
}

DWORD WINAPI load_work(void* arg)
{
    ext_load((extension_slot*)arg);
    InterlockedDecrement(&loads_pending);
    return 0;
}

// ---- load reports ----

void report_load_error(bool quiet, const char* path8, DWORD error)
{
    if (quiet) return;
    const char* text = log_error_text(error);
    log_printf("warning: failed to load \"%s\": error %d (%s)", path8, (int)error, text);
    ext_post_warning("failed to load \"%s\": error %d (%s)", path8, (int)error, text);
}

void report_no_init(bool quiet, const char* path8)
{
    if (quiet) return;
    log_printf("warning: failed to load \"%s\", no init function found", path8);
    ext_post_warning("failed to load \"%s\", no init function found", path8);
}

void report_no_table(bool quiet, const char* path8)
{
    if (quiet) return;
    log_printf("warning: failed to load \"%s\", found init but extension did not provide function table",
               path8);
    ext_post_warning("failed to load \"%s\", found init but extension did not provide function table", path8);
}

// ---- load stages ----

// What one load carries from the handshake through validation to the accept.
struct load_job {
    extension_slot* slot;
    uint32_t index;
    wchar_t* path;
    uint32_t size_limit;
    bool quiet;
    bool mentions;              // the name rule: the file name mentions the module
    char path8[path8_bytes];
    HMODULE module;
    DWORD error;
    const extension_function_table* table;   // the extension's own
    uint64_t out_value;
    uint32_t out_size;
    uint32_t signature;
    alignas(8) uint8_t image[ext_size_limit];   // the copied table
    char* name;
    char* build;
};

// The update, when the setting is on and the extension names an allowed URL.
void maybe_update(load_job* job)
{
    if (!g_main.check_version3_ext) return;
    void* fn = (void*)GetProcAddress(job->module, "get_update_url");
    if (!fn) return;
    uint64_t result = 0;
    if (!guard_call6(fn, &result, (uint64_t)(uintptr_t)g_main.build, ext_api_version) || !result)
        return;
    // The text belongs to the module, which the update frees: keep a copy.
    wchar_t url[1024];
    size_t n = 0;
    const wchar_t* src = (const wchar_t*)(uintptr_t)result;
    for (; n < 1023; ++n) {
        wchar_t c;
        if (!guard_read(src + n, &c)) return;
        url[n] = c;
        if (!c) break;
    }
    url[n] = 0;
    if (!n) return;
    if (!update_url_allowed(url)) {
        if (job->quiet) return;
        char url8[path8_bytes * 2];
        ext_utf8_of(url, url8, sizeof url8);
        log_printf("warning: update of \"%s\" refused, only https is used: %s", job->path8, url8);
        ext_post_warning("update of \"%s\" refused, only https is used: %s", job->path8, url8);
        return;
    }
    http_get(url, ext_update_done, &job->module);
}

void report_duplicate(const load_job* job)
{
    if (!job->quiet) log_printf("warning: skipped loading \"%s\": %s", job->path8, "extension already loaded");
}

enum file_verdict : uint32_t {
    file_extension,       // a sound 64-bit DLL with the init entry
    file_not_extension,   // a sound DLL without it
    file_module_copy,     // a copy of this module
    file_refused,         // not to be handed to the system loader; job->error says why
};

// The file is read before anything of it runs: a DLL whose headers the system
// loader could stumble over is never handed to it, and a DLL without the init
// entry is not an extension.
file_verdict load_check_file(load_job* job)
{
    HANDLE file = CreateFileW(job->path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        job->error = GetLastError();
        return file_refused;
    }
    DWORD size = GetFileSize(file, NULL);
    CloseHandle(file);
    if (size == INVALID_FILE_SIZE || size < ext_min_file_size) {
        job->error = ERROR_BAD_EXE_FORMAT;
        return file_refused;
    }
    pe_file_status shape = pe_file_check(job->path, "get_init_addr");
    if (shape == pe_file_no_export)
        return pe_file_check(job->path, "zeqfal_identifier_export") == pe_file_ok ? file_module_copy
                                                                                 : file_not_extension;
    if (shape != pe_file_ok) {
        job->error = shape == pe_file_unreadable ? ERROR_ACCESS_DENIED : ERROR_BAD_EXE_FORMAT;
        return file_refused;
    }
    return file_extension;
}

// Handshake: the file check, the load, the update, get_init_addr and init.
// ext_status_ok with job->table set when the extension answered; every other
// outcome is the load's status (ext_status_ok with no table: passed over).
uint32_t load_handshake(load_job* job)
{
    if (!job->path) {
        job->error = ERROR_INVALID_PARAMETER;
        return ext_status_ok;
    }
    switch (load_check_file(job)) {
    case file_extension: break;
    case file_module_copy: return ext_status_ok;
    case file_not_extension:
        if (!job->mentions) return ext_status_ok;
        report_no_init(job->quiet, job->path8);
        return ext_status_no_init;
    case file_refused:
        if (!job->mentions) return ext_status_ok;
        report_load_error(job->quiet, job->path8, job->error);
        return ext_status_load_failed;
    }

    job->module = LoadLibraryExW(job->path, NULL, 0);
    if (!job->module) {
        job->error = GetLastError();
        if (!job->mentions) return ext_status_ok;
        report_load_error(job->quiet, job->path8, job->error);
        return ext_status_load_failed;
    }
    // The same module again: its live extension must not see a second init
    // or a release; only the reference just taken goes.
    if (ext_module_loaded(job->module)) {
        FreeLibrary(job->module);
        job->module = NULL;
        report_duplicate(job);
        return ext_status_duplicate;
    }
    maybe_update(job);
    if (!job->module) {
        job->error = GetLastError();
        if (!job->mentions) return ext_status_ok;
        report_load_error(job->quiet, job->path8, job->error);
        return ext_status_load_failed;
    }

    void* init = ext_call_export(job->module, "get_init_addr");
    if (!init) {
        if (!job->mentions || exports_identifier(job->module)) return ext_status_ok;
        report_no_init(job->quiet, job->path8);
        return ext_status_no_init;
    }
    uint64_t result = 0;
    if (!guard_call6(init, &result, (uint64_t)(uintptr_t)job->module, (uint64_t)(uintptr_t)&job->out_value,
                     (uint64_t)(uintptr_t)&job->out_size, ext_host_build))
        result = 0;
    job->table = (const extension_function_table*)(uintptr_t)result;
    if (!job->table) {
        report_no_table(job->quiet, job->path8);
        return ext_status_no_table;
    }
    return ext_status_ok;
}

// Validation: the extension's refusal, the copy of its table and the ImGui
// version of a drawing extension; then the host's own name and build copies.
uint32_t load_validate(load_job* job)
{
    extension_function_table header = {};
    if (!guard_copy(&header, job->table, 16)) {
        report_no_table(job->quiet, job->path8);
        return ext_status_no_table;
    }
    if (!header.signature) {
        char* reason = header.refusal_reason ? copy_foreign_text(header.refusal_reason) : NULL;
        const char* why = reason ? reason : "unspecified";
        if (!job->quiet) {
            log_printf("warning: failed to load \"%s\", extension provided: %s", job->path8, why);
            ext_post_warning("failed to load \"%s\", extension provided reason: %s", job->path8, why);
        }
        heap_free(reason);
        return ext_status_refused;
    }
    job->signature = header.signature;
    // Bytes beyond the table's own size stay 0.
    size_t n = header.size < job->size_limit ? (size_t)header.size : job->size_limit;
    if (!guard_copy(job->image, job->table, n)) {
        report_no_table(job->quiet, job->path8);
        return ext_status_no_table;
    }
    const extension_function_table* copy = (const extension_function_table*)(void*)job->image;
    bool draws = copy->cb_frame_ui || copy->cb_options_page || copy->cb_options_window_list;
    if (draws && copy->imgui_version != ext_imgui_version) {
        if (!job->quiet) {
            log_printf("warning: failed to load \"%s\": %s", job->path8, "imgui version mismatch");
            ext_post_warning("failed to load \"%s\", reason: %s", job->path8, "imgui version mismatch");
        }
        return ext_status_imgui_mismatch;
    }
    job->name = copy_host_text(copy->name);
    job->build = copy_host_text(copy->build);
    return ext_status_ok;
}

// Accept: the duplicate test and the slot's copy under one lock hold, so two
// loads of one signature cannot both pass; then the success line.
uint32_t load_accept(load_job* job)
{
    lock_enter(&module_lock);
    if (ext_find_by_signature(&g_main, job->signature, 0)) {
        lock_leave(&module_lock);
        report_duplicate(job);
        return ext_status_duplicate;
    }
    extension_slot* img = (extension_slot*)(void*)job->image;
    img->name = job->name;
    img->build = job->build;
    img->active = 0;
    const slot_word* src = (const slot_word*)(void*)job->image;
    slot_word* dst = words_of(job->slot);
    for (uint32_t i = 1; i < slot_words; ++i) __atomic_store_n(&dst[i], src[i], __ATOMIC_RELAXED);
    __atomic_store_n(&dst[0], (uint64_t)(uintptr_t)job->module, __ATOMIC_RELEASE);
    g_main.ext_out_value[job->index] = job->out_value;
    g_main.ext_out_size[job->index] = job->out_size;
    if (img->cb_area_event || img->cb_local_event) g_main.ext_want_combat = 1;
    if (img->cb_window_message) g_main.ext_want_window_messages = 1;
    if (img->cb_options_page) g_main.ext_want_options_page = 1;
    if (img->cb_options_window_list) g_main.ext_want_options_windows = 1;
    __atomic_store_n(&job->slot->active, 1u, __ATOMIC_RELEASE);
    lock_leave(&module_lock);

    MODULEINFO info = {};
    K32GetModuleInformation(GetCurrentProcess(), job->module, &info, sizeof info);
    uint64_t base = (uint64_t)(uintptr_t)info.lpBaseOfDll;
    log_printf("extensions: %s 0x%llX-0x%llX (%s, %s, 0x%08lX, %lX)", job->name, (unsigned long long)(base + 4096),
               (unsigned long long)(base + info.SizeOfImage - 4096), job->path8, job->build,
               (unsigned long)crc_file(job->path, crc_castagnoli), (unsigned long)job->signature);
    // The slot owns them now.
    job->name = job->build = NULL;
    return ext_status_ok;
}

// Failure: the slot goes free first, then the extension's release and the
// module's free run outside module_lock (the loader lock of FreeLibrary too).
void load_fail(load_job* job)
{
    heap_free(job->name);
    heap_free(job->build);
    DWORD error = GetLastError();
    lock_enter(&module_lock);
    slot_clear(job->slot);
    lock_leave(&module_lock);
    clock_sleep(1);
    if (job->module) {
        call_release(job->module);
        FreeLibrary(job->module);
    }
    SetLastError(error);
}

}  // namespace

uint32_t ext_free_delay_ms = 10000;
uint32_t ext_drain_wait_ms = 2000;
uint32_t ext_drain_retry_ms = 50;

// ---- allocation functions for extensions ----

void* ext_host_malloc(size_t size) { return heap_alloc(size); }
void ext_host_free(void* block) { heap_free(block); }

// ---- scan ----

void ext_scan()
{
    wchar_t exe[path_chars + 1] = {};
    GetModuleFileNameW(NULL, exe, path_chars);
    wchar_t* slash = wcsrchr(exe, L'\\');
    if (slash) slash[1] = 0;
    else exe[0] = 0;

    wchar_t a[path_chars + 8];
    _snwprintf(a, path_chars + 7, L"%lsbin64\\", exe);
    a[path_chars + 7] = 0;
    ext_scan_folder(a);
    ext_scan_folder(exe);

    wchar_t c[path_chars + 1] = {};
    if (g_main.module_path) wcsncpy(c, g_main.module_path, path_chars);
    slash = wcsrchr(c, L'\\');
    if (!slash) return;
    slash[1] = 0;
    if (wcscmp(c, a) && wcscmp(c, exe)) ext_scan_folder(c);
}

void ext_scan_folder(const wchar_t* folder)
{
    if (!folder || !g_main.ext_slots) return;
    wchar_t pattern[path_chars + 8];
    if (_snwprintf(pattern, path_chars + 7, L"%ls*.dll", folder) < 0) return;
    pattern[path_chars + 7] = 0;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(pattern, &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        // Short-name matching lets "*.dll" find names such as "x.dll_update".
        if (!ends_with_dll(found.cFileName)) continue;
        wchar_t* path = (wchar_t*)heap_alloc(path_chars * 2);
        int n = _snwprintf(path, path_chars, L"%ls%ls", folder, found.cFileName);
        if (n < 0 || n >= (int)path_chars) {
            heap_free(path);
            continue;
        }
        extension_slot* slot = ext_slot_alloc(&g_main);
        if (!slot) {
            heap_free(path);
            continue;
        }
        slot->path = path;
        slot->size_limit = ext_size_limit;
        InterlockedIncrement(&loads_pending);
        if (!QueueUserWorkItem(load_work, slot, WT_EXECUTEDEFAULT)) {
            heap_free(path);
            lock_enter(&module_lock);
            slot_clear(slot);
            lock_leave(&module_lock);
            InterlockedDecrement(&loads_pending);
        }
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

uint32_t ext_loads_pending()
{
    return (uint32_t)loads_pending;
}

uint32_t ext_deferred_pending()
{
    return (uint32_t)deferred_pending;
}

extension_slot* ext_slot_alloc(main_state* s)
{
    if (!s->ext_slots) return NULL;
    extension_slot* taken = NULL;
    lock_enter(&module_lock);
    for (uint32_t i = 0; i < ext_slot_usable; ++i) {
        extension_slot* slot = &s->ext_slots[i];
        if (slot->module) continue;
        slot_clear(slot);
        slot->index = i;
        __atomic_store_n(words_of(slot), (uint64_t)(uintptr_t)module_taken, __ATOMIC_RELEASE);
        if (s->ext_count < i + 1) __atomic_store_n(&s->ext_count, i + 1, __ATOMIC_RELEASE);
        ext_published.ext_count = s->ext_count;
        taken = slot;
        break;
    }
    lock_leave(&module_lock);
    return taken;
}

// ---- load ----

uint32_t ext_load(extension_slot* slot)
{
    load_job* job = (load_job*)heap_alloc(sizeof(load_job));
    job->slot = slot;
    job->index = slot_index(slot);
    job->path = slot->path;
    job->size_limit = slot->size_limit < ext_size_limit ? slot->size_limit : ext_size_limit;
    job->quiet = slot->quiet != 0;
    slot->path = NULL;
    slot->size_limit = 0;
    slot->quiet = 0;
    ext_utf8_of(job->path, job->path8, sizeof job->path8);
    job->mentions = job->path && name_mentions_module(job->path);

    uint32_t status = load_handshake(job);
    if (status == ext_status_ok && job->table) status = load_validate(job);
    if (status == ext_status_ok && job->table) status = load_accept(job);
    bool accepted = status == ext_status_ok && job->table;
    if (!accepted) load_fail(job);
    heap_free(job->path);
    heap_free(job);
    return status;
}

void* ext_call_export(HMODULE module, const char* name)
{
    if (!module || module == module_taken) return NULL;
    export_call c = {(ext_get_addr_fn)(void*)GetProcAddress(module, name), NULL};
    if (!c.fn) return NULL;
    if (!guard_call(export_thunk, &c)) return NULL;
    return c.result;
}

uint64_t* ext_find_by_signature(main_state* s, uint32_t signature, uint32_t minimum)
{
    if (!s->ext_slots) return NULL;
    uint32_t count = __atomic_load_n(&s->ext_count, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < count; ++i) {
        extension_slot* slot = &s->ext_slots[i];
        // Taken slots hold 192 where a signature would be: only loaded ones count.
        if (!slot->module || slot->module == module_taken) continue;
        if (slot->signature != signature) continue;
        if (minimum && s->ext_out_size[i] < minimum) return NULL;
        return &s->ext_out_value[i];
    }
    return NULL;
}

bool ext_module_loaded(HMODULE module)
{
    if (!module || module == module_taken || !g_main.ext_slots) return false;
    uint32_t count = ext_count_now();
    for (uint32_t i = 0; i < count; ++i)
        if (__atomic_load_n(&g_main.ext_slots[i].module, __ATOMIC_ACQUIRE) == module &&
            __atomic_load_n(&g_main.ext_slots[i].active, __ATOMIC_ACQUIRE))
            return true;
    return false;
}

bool ext_unload(extension_slot* slot, HMODULE module, uint32_t free_module)
{
    if (!module || module == module_taken) return false;
    if (!slot) {
        clock_sleep(1);
        call_release(module);
        if (free_module) FreeLibrary(module);
        return true;
    }
    lock_enter(&module_lock);
    if (slot->module != module) {
        // Released by another caller already.
        lock_leave(&module_lock);
        return false;
    }
    uint32_t index = slot_index(slot);
    char* name = slot->name;
    char* build = slot->build;
    slot_clear(slot);
    lock_leave(&module_lock);
    free_later(name, build);

    bool unknown = false;
    uint32_t own = nesting_count(index, &unknown);
    // From inside one of its own callbacks, freeing now would return into an
    // unmapped module; and callbacks still running elsewhere may be waiting
    // for this very thread. Either way the release and the free come later.
    if (((own || unknown) && free_module) || !wait_for_drain(index, own, ext_drain_wait_ms)) {
        unload_later(index, module, free_module);
        return true;
    }
    call_release(module);
    if (free_module) FreeLibrary(module);
    return true;
}

// ---- update ----

uint32_t ext_update_done(fetch_result* r)
{
    HMODULE* module = (HMODULE*)r->user;
    if (r->error || !r->status) {
        const char* text = log_module_error_text(r->error, "winhttp.dll");
        log_printf("warning: failed to retrieve extension \"%ls\": error %d (%s)", r->url.lpszHostName,
                   (int)r->error, text);
        ext_post_warning("failed to retrieve extension \"%ls\": error %d (%s)", r->url.lpszHostName,
                     (int)r->error, text);
        return 0;
    }
    if (r->status != 200) {
        log_printf("warning: failed to retrieve extension \"%ls\": HTTP response %d", r->url.lpszHostName,
                   (int)r->status);
        ext_post_warning("failed to retrieve extension \"%ls\": HTTP response %d", r->url.lpszHostName,
                     (int)r->status);
        return 0;
    }

    wchar_t path[path_chars + 1] = {};
    GetModuleFileNameW(*module, path, path_chars);
    char path8[path8_bytes];
    ext_utf8_of(path, path8, sizeof path8);
    FreeLibrary(*module);
    *module = NULL;

    wchar_t tmp[path_chars + 8];
    _snwprintf(tmp, path_chars + 7, L"%ls.tmp", path);
    tmp[path_chars + 7] = 0;
    char tmp8[path8_bytes];
    ext_utf8_of(tmp, tmp8, sizeof tmp8);

    HANDLE file = CreateFileW(tmp, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    bool written = false;
    if (file != INVALID_HANDLE_VALUE) {
        DWORD done = 0;
        written = r->length == 0 || (WriteFile(file, r->body, r->length, &done, NULL) && done == r->length);
        DWORD error = GetLastError();
        CloseHandle(file);
        SetLastError(error);
    }
    heap_free(r->body);
    r->body = NULL;
    if (!written) {
        DWORD error = GetLastError();
        const char* text = log_error_text(error);
        log_printf("warning: failed to create temporary update file \"%s\": error %d (%s)", tmp8,
                   (int)error, text);
        ext_post_warning("failed to create temporary update file \"%s\": error %d (%s)", tmp8, (int)error,
                     text);
    } else {
        // The download is read, not loaded: nothing of it runs before it is in place.
        pe_file_status shape = pe_file_check(tmp, "get_update_url");
        if (shape != pe_file_ok && shape != pe_file_no_export) {
            DWORD error = shape == pe_file_unreadable ? ERROR_ACCESS_DENIED : ERROR_BAD_EXE_FORMAT;
            const char* text = log_error_text(error);
            log_printf("warning: failed to load \"%s\": error %d (%s)", tmp8, (int)error, text);
            ext_post_warning("failed to load \"%s\": error %d (%s)", tmp8, (int)error, text);
        } else {
            if (shape == pe_file_no_export) {
                log_printf("warning: failed to retrieve \"%s\", missing update export", path8);
                ext_post_warning("failed to retrieve \"%s\", missing update export", path8);
            } else if (!DeleteFileW(path)) {
                DWORD error = GetLastError();
                log_printf("warning: failed to replace \"%s\": error %d (%s). manual update required", path8,
                           (int)error, log_error_text(error));
                DeleteFileW(tmp);
            } else if (!MoveFileExW(tmp, path, MOVEFILE_WRITE_THROUGH)) {
                // The old file is gone: the temporary copy is all that is left, so it stays.
                DWORD error = GetLastError();
                log_printf("warning: failed to replace \"%s\": error %d (%s). manual update required", path8,
                           (int)error, log_error_text(error));
            } else {
                log_printf("extensions: retrieved update for \"%s\"", path8);
            }
        }
    }
    *module = LoadLibraryExW(path, NULL, 0);
    return 1;
}

// ---- callbacks ----

void* ext_callback_begin(uint32_t index, size_t offset)
{
    extension_slot* slots = g_main.ext_slots;
    if (!slots || index >= ext_slot_count || offset > sizeof(extension_slot) - 8) return NULL;
    extension_slot* slot = &slots[index];
    const slot_word* word = (const slot_word*)(const void*)((const uint8_t*)slot + offset);
    // Cheap look first: most slots lack most callbacks.
    if (!__atomic_load_n(word, __ATOMIC_RELAXED)) return NULL;
    InterlockedIncrement(&in_flight[index]);
    void* fn = NULL;
    if (__atomic_load_n(&slot->active, __ATOMIC_ACQUIRE) == 1)
        fn = (void*)(uintptr_t)__atomic_load_n(word, __ATOMIC_ACQUIRE);
    if (!fn) {
        InterlockedDecrement(&in_flight[index]);
        return NULL;
    }
    nesting_push(index);
    return fn;
}

void ext_callback_end(uint32_t index)
{
    nesting_pop();
    InterlockedDecrement(&in_flight[index]);
}

static uint32_t message_chain(size_t offset, HWND window, uint32_t message, WPARAM wparam,
                              LPARAM lparam, bool* changed)
{
    for (uint32_t i = 0; i < ext_count_now() && message; ++i) {
        void* fn = ext_callback_begin(i, offset);
        if (!fn) continue;
        uint64_t result = message;
        if (guard_call6(fn, &result, (uint64_t)(uintptr_t)window, message, (uint64_t)wparam,
                        (uint64_t)lparam)) {
            if ((uint32_t)result != message && changed) *changed = true;
            message = (uint32_t)result;
        }
        ext_callback_end(i);
    }
    return message;
}

uint32_t ext_window_message(HWND window, uint32_t message, WPARAM wparam, LPARAM lparam, bool* changed)
{
    return message_chain(offsetof(extension_slot, cb_window_message), window, message, wparam, lparam,
                         changed);
}

uint32_t ext_hotkey_message(HWND window, uint32_t message, WPARAM wparam, LPARAM lparam, bool* changed)
{
    return message_chain(offsetof(extension_slot, cb_hotkey_message), window, message, wparam, lparam,
                         changed);
}

// Calls the callback at offset of every slot with up to six arguments.
static void call_all(size_t offset, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0, uint64_t a3 = 0,
                     uint64_t a4 = 0, uint64_t a5 = 0)
{
    for (uint32_t i = 0; i < ext_count_now(); ++i) {
        void* fn = ext_callback_begin(i, offset);
        if (!fn) continue;
        guard_call6(fn, NULL, a0, a1, a2, a3, a4, a5);
        ext_callback_end(i);
    }
}

void ext_frame_ui(uint32_t in_world, uint32_t hide_bits)
{
    call_all(offsetof(extension_slot, cb_frame_ui), in_world, hide_bits);
}

void ext_options_window_list(const char* window_name)
{
    call_all(offsetof(extension_slot, cb_options_window_list), (uint64_t)(uintptr_t)window_name);
}

void ext_game_frame(void* self_record, void* game_character, void* game_player)
{
    call_all(offsetof(extension_slot, cb_game_frame), (uint64_t)(uintptr_t)self_record,
             (uint64_t)(uintptr_t)game_character, (uint64_t)(uintptr_t)game_player);
}

bool ext_options_page(uint32_t index, uint32_t signature)
{
    void* fn = ext_callback_begin(index, offsetof(extension_slot, cb_options_page));
    if (!fn) return false;
    bool same = g_main.ext_slots[index].signature == signature;
    if (same) guard_call6(fn, NULL);
    ext_callback_end(index);
    return same;
}

void ext_event_callbacks(bool area, combat_event* event, extension_agent* src, extension_agent* dst,
                         char* skill_name, uint64_t id)
{
    call_all(area ? offsetof(extension_slot, cb_area_event) : offsetof(extension_slot, cb_local_event),
             (uint64_t)(uintptr_t)event, (uint64_t)(uintptr_t)src, (uint64_t)(uintptr_t)dst,
             (uint64_t)(uintptr_t)skill_name, id, 1);
}
