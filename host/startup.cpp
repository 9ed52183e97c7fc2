/*
 * Brings the module up inside the game process and takes it down again. Process attach only
 * records image bounds in g_mod and prepares the locks; startup_run does the real work later, when
 * the first graphics entry call or the add-on route reaches it through proxy_startup. It marks the
 * client, lets startup_main_init fill g_main, and starts the hook thread only if that succeeded.
 * From then on each overlay frame is bracketed by startup_frame_begin and startup_frame_end, which
 * lets startup_shutdown stop new frames and wait for a running one before it saves settings and
 * unloads extensions.
 */
#include "host/startup.h"

#include <psapi.h>
#include <mmsystem.h>
#include <shlobj.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "base/appearance.h"
#include "base/guard.h"
#include "base/heap.h"
#include "base/ini.h"
#include "base/lang.h"
#include "base/log.h"
#include "base/msglog.h"
#include "base/pool.h"
#include "base/settings.h"
#include "base/sys.h"
#include "ext/deliver.h"
#include "build_stamp.h"
#include "combat/build.h"
#include "combat/context.h"
#include "combat/visitors.h"
#include "ext/host.h"
#include "ext/published.h"
#include "ext/update.h"
#include "game/gcall.h"
#include "game/hook.h"
#include "game/namereq.h"
#include "game/detours.h"
#include "game/pattern.h"
#include "game/present.h"
#include "host/links.h"
#include "host/proxy.h"
#include "imgui.h"
#include "ui/log_window.h"
#include "ui/panel.h"
#include "ui/panel_sections.h"

main_state g_main;
module_globals g_mod;

main_state* startup_main_state() { return &g_main; }

namespace {

constexpr uint32_t path_chars = 384;          // wide path buffers: 768 bytes
constexpr uint32_t path_limit = 260;          // ini and log paths are formatted within this
constexpr size_t trampoline_fill_bytes = 32768;
constexpr uint32_t level_table_levels = 84;
constexpr uint32_t shutdown_frame_wait_ms = 2000;
constexpr uint32_t crc_poly = crc_castagnoli;

// The four inline colour arrays are cleared before process attach runs.
__attribute__((constructor)) void startup_main_state_ctor() {
    memset((void*)g_main.prof_front, 0, sizeof g_main.prof_front);
    memset((void*)g_main.prof_back, 0, sizeof g_main.prof_back);
    memset((void*)g_main.sq_front, 0, sizeof g_main.sq_front);
    memset((void*)g_main.sq_back, 0, sizeof g_main.sq_back);
}

wchar_t* wide_path() { return (wchar_t*)heap_alloc(path_chars * sizeof(wchar_t)); }

// UTF-8 of a wide text in a tracked buffer (free with heap_free).
char* utf8_of(const wchar_t* wide) { return ini_utf8(wide); }

// Folder and file failures go to the error channel; start-up goes on without them.
void post_create_error(const wchar_t* path, DWORD code) {
    // The error code comes in as an argument because the conversion and heap calls here may change
    // the thread's last error before the text is built.
    char* name = utf8_of(path);
    msglog_add(msglog_get(), msglog_channel_errors, "<c=#%s>error</c>: failed to create \"%s\": error %d (%s)",
               msglog_colour_red, name, (int)code, log_error_text(code));
    heap_free(name);
}

void post_open_error(const wchar_t* path, DWORD code) {
    char* name = utf8_of(path);
    msglog_add(msglog_get(), msglog_channel_errors, "<c=#%s>error</c>: failed to open file \"%s\": error %d (%s)",
               msglog_colour_red, name, (int)code, log_error_text(code));
    heap_free(name);
}

// Bounded wide formatting that always terminates.
void wide_format(wchar_t* out, size_t limit, const wchar_t* format, const wchar_t* a, const wchar_t* b) {
    // When the text does not fit, _snwprintf fills the buffer without a terminator, so the last
    // place is overwritten. With a limit of 260, a text of 300 characters keeps its first 259.
    _snwprintf(out, limit, format, a, b);
    out[limit - 1] = 0;
}

void open_always(const wchar_t* path) {
    // OPEN_ALWAYS creates a missing file and leaves an existing one's contents alone. The handle
    // is closed at once, since only the file's existence matters here.
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) post_open_error(path, GetLastError());
    else CloseHandle(file);
}

void* imgui_alloc(size_t size, void*) { return heap_alloc(size); }
void imgui_free(void* block, void*) { heap_free(block); }

// The loaded image's section that holds its entry point (the loader's own headers).
const IMAGE_SECTION_HEADER* loaded_entry_section(uintptr_t base) {
    if (!base) return NULL;
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)base;
    const IMAGE_NT_HEADERS* nt = (const IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    uint32_t entry = nt->OptionalHeader.AddressOfEntryPoint;
    // The first comparison keeps the unsigned subtraction from wrapping. A section at 0x1000 with
    // size 0x5000 holds an entry at 0x5FFF (offset 0x4FFF) but not one at 0x6000.
    for (uint32_t i = 0; i < nt->FileHeader.NumberOfSections; i++, section++)
        if (entry >= section->VirtualAddress && entry - section->VirtualAddress < section->Misc.VirtualSize)
            return section;
    return NULL;
}

// Inputs and result travel in one record because guard_call hands its callback a single pointer.
struct code_compare {
    const uint8_t* memory;
    const uint8_t* file;
    uint32_t length;
    uint32_t differs;
};

void compare_code(void* arg) {
    code_compare* c = (code_compare*)arg;
    // Only checksums are compared, so the result says whether the code differs, not where.
    c->differs = crc_memory(c->memory, c->length, crc_poly) != crc_memory(c->file, c->length, crc_poly);
}

// The game's code in memory against its executable file. Compares only what the file
// holds: the smaller of the section's virtual and raw sizes, within the file.
uint32_t game_code_differs(const wchar_t* exe) {
    uint8_t* file_bytes = NULL;
    uint32_t file_length = 0;
    // Each step that cannot be completed returns 0, the same as equal code. A 0 therefore means
    // that no difference was found, not that the two were proved equal.
    if (!sys_map_entry_section(exe, &file_bytes, &file_length)) return 0;
    const IMAGE_SECTION_HEADER* section = loaded_entry_section(g_mod.game_base);
    if (!section) return 0;
    // Raw data is padded to the file alignment and the virtual size may be larger or smaller, so
    // the smallest length wins: 0x3000 mapped, 0x2E00 raw and 0x2D10 virtual compare 0x2D10 bytes.
    uint32_t length = file_length;
    if (section->SizeOfRawData < length) length = section->SizeOfRawData;
    if (section->Misc.VirtualSize < length) length = section->Misc.VirtualSize;
    // The sum is made in 64 bits, since two 32-bit values could wrap and pass the test against the
    // image size.
    if ((uint64_t)section->VirtualAddress + length > g_mod.game_size) return 0;
    code_compare c = {(const uint8_t*)(g_mod.game_base + section->VirtualAddress), file_bytes, length, 0};
    if (!guard_call(compare_code, &c)) return 0;
    return c.differs;
}

void write_instance_table(main_state* s) {
    // The table sits at a fixed distance from the end of the game image. An image smaller than
    // that distance would put the address below its base, so nothing is written then.
    if (!g_mod.game_base || g_mod.game_size < startup_table_from_end) return;
    void* table[startup_table_pointers] = {s, &g_combat, game_namereq_get(), panel_registry_get(), msglog_get(),
                                           g_mod.process_heap};
    hook_patch_bytes(table, (void*)(g_mod.game_base + g_mod.game_size - startup_table_from_end), sizeof table);
}

// The Log window offers channels 0 to 4 under these names.
void name_log_channels() {
    // Needs the panel registry and the default texts in place, because the names are looked up
    // once, at this call. Without a "log" panel it does nothing.
    panel_record* log = panel_find(panel_registry_get(), "log");
    if (!log) return;
    log_window_state* state = (log_window_state*)panel_state_grow(log, log_window_state_bytes);
    static const uint32_t names[5] = {802, 803, 804, 805, 884};
    for (uint32_t c = 0; c < 5; c++) state->channel_names[c] = lang_get(names[c]);
}

void create_imgui_context(main_state* s) {
    // The allocator first: blocks of the context's creation are freed through it later.
    ImGui::SetAllocatorFunctions(imgui_alloc, imgui_free, NULL);
    ImGui::CreateContext(NULL);
    ImGuiIO& io = ImGui::GetIO();
    // Windows virtual keys; Insert, Space and KeyPadEnter stay unset.
    static const int keys[][2] = {
        {ImGuiKey_Tab, VK_TAB},        {ImGuiKey_LeftArrow, VK_LEFT}, {ImGuiKey_RightArrow, VK_RIGHT},
        {ImGuiKey_UpArrow, VK_UP},     {ImGuiKey_DownArrow, VK_DOWN}, {ImGuiKey_PageUp, VK_PRIOR},
        {ImGuiKey_PageDown, VK_NEXT},  {ImGuiKey_Home, VK_HOME},      {ImGuiKey_End, VK_END},
        {ImGuiKey_Delete, VK_DELETE},  {ImGuiKey_Backspace, VK_BACK}, {ImGuiKey_Enter, VK_RETURN},
        {ImGuiKey_Escape, VK_ESCAPE},  {ImGuiKey_A, 'A'},             {ImGuiKey_C, 'C'},
        {ImGuiKey_V, 'V'},             {ImGuiKey_X, 'X'},             {ImGuiKey_Y, 'Y'},
        {ImGuiKey_Z, 'Z'},
    };
    // The map is indexed by ImGui's key number and holds the Windows code, so each pair is ImGui
    // key first, virtual key second.
    for (const auto& k : keys) io.KeyMap[k[0]] = k[1];
    ImGui::StyleColorsClassic(&ImGui::GetStyle());
    char* dir = utf8_of(s->addon_dir);
    snprintf(s->imgui_ini, path_chars, "%s\\zeqfal_imgui.ini", dir);
    heap_free(dir);
    // ImGui keeps this pointer and does not copy the text, so the path has to live in the record's
    // buffer rather than in a local one.
    io.IniFilename = s->imgui_ini;
}

}  // namespace

BOOL startup_dllmain(HINSTANCE module, DWORD reason, void*) {
    // Every thread that ran module code has a guard block (and maybe an error text).
    if (reason == DLL_THREAD_DETACH) {
        module_tls_thread_exit();
        return TRUE;
    }
    // Process detach does no work here. A recorded module handle also turns a repeated attach into
    // a no-op, so the values below are written once.
    if (reason != DLL_PROCESS_ATTACH || g_mod.module_handle) return TRUE;
    g_mod.module_handle = module;
    g_mod.process = GetCurrentProcess();
    heap_locks_init();
    sys_attach_init();
    MODULEINFO info = {};
    if (K32GetModuleInformation(g_mod.process, GetModuleHandleW(NULL), &info, sizeof info)) {
        g_mod.game_base = (uintptr_t)info.lpBaseOfDll;
        g_mod.game_size = info.SizeOfImage;
        g_mod.game_entry = info.EntryPoint;
        // The first 4096 bytes hold the image headers and are left out; the range then runs to the
        // end of the image, data included. An image of 0x2000000 bytes gives 0x1FFF000, and one of
        // 4096 bytes or fewer gives 0 instead of wrapping. If the query fails, all these fields
        // stay 0.
        g_mod.code_start = g_mod.game_base + 4096;
        g_mod.code_size = info.SizeOfImage > 4096 ? info.SizeOfImage - 4096 : 0;
    }
    MODULEINFO own = {};
    if (K32GetModuleInformation(g_mod.process, module, &own, sizeof own)) {
        g_mod.module_base = (uintptr_t)own.lpBaseOfDll;
        g_mod.module_size = own.SizeOfImage;
        g_mod.module_entry = own.EntryPoint;
    }
    g_mod.process_heap = GetProcessHeap();
    return TRUE;
}

void startup_build_string(char* buffer) {
    // Room for five digits and the terminator; a longer build number is cut to its first five. The
    // caller's buffer must hold 4096 bytes.
    char number[6];
    snprintf(number, sizeof number, "%u", (unsigned)ZEQFAL_BUILD_NUMBER);
    snprintf(buffer, 4096, "%s-%s-x64", ZEQFAL_BUILD_STAMP, number);
}

// Tells whether another copy has already claimed this client, and claims it if not. Zero bytes are
// overwritten with 0x90 and give MARKER_UNMARKED, so that result means this call has just set the
// mark. Bytes already at 0x90 give MARKER_MARKED; other contents, a NULL marker or a failed read
// or write give MARKER_UNKNOWN. A second call in the same process would therefore find the client
// marked.
uint32_t startup_marker_check(uint8_t* marker) {
    static const uint8_t zero[startup_marker_bytes] = {};
    static const uint8_t marked[startup_marker_bytes] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    uint8_t bytes[startup_marker_bytes];
    if (!marker || !guard_copy(bytes, marker, sizeof bytes)) return MARKER_UNKNOWN;
    if (memcmp(bytes, marked, sizeof bytes) == 0) return MARKER_MARKED;
    if (memcmp(bytes, zero, sizeof bytes) != 0) return MARKER_UNKNOWN;
    // An unmarked client that cannot be marked would let a second copy start as well.
    if (!hook_patch_bytes(marked, marker, sizeof marked)) return MARKER_UNKNOWN;
    return MARKER_UNMARKED;
}

// Looks for a free place near the game's code, first upwards from its start, then downwards.
// Returns NULL when both passes fail, with the reason of the last refused attempt in error, or
// ERROR_INVALID_ADDRESS if no attempt was made.
void* startup_trampoline_reserve(uint64_t code_start, uint64_t code_size, DWORD* error) {
    // Reservations start on allocation-unit boundaries, so trying every unit once finds
    // the same first free place as trying every page.
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    const uint64_t unit = info.dwAllocationGranularity ? info.dwAllocationGranularity : 0x10000;
    const uint64_t reach = 0x7FFFFFFFull;   // the longest 32-bit displacement
    const uint64_t size = startup_trampoline_bytes;
    const uint64_t code_end = code_start + code_size;
    // Hook sites anywhere in the code jump into the area and back: the loops keep the
    // area's end within reach of the code's start, this its start within reach of the end.
    auto try_at = [&](uint64_t a) -> void* {
        // Only an area that starts below the code's end can be too far from it, and testing that
        // first keeps the unsigned subtraction from wrapping.
        if (code_end > a && code_end - a > reach) return NULL;
        void* p = VirtualAlloc((void*)a, size, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
        if (!p) *error = GetLastError();
        return p;
    };
    *error = ERROR_INVALID_ADDRESS;
    // Rounds up to the next unit: code at 0x140001000 with a unit of 0x10000 starts at
    // 0x140010000. Addresses inside the image are tried too, and VirtualAlloc simply refuses them.
    for (uint64_t a = (code_start + unit - 1) / unit * unit; a + size - code_start <= reach; a += unit)
        if (void* p = try_at(a)) return p;
    // Rounds down and tries the unit below: the same code gives 0x140000000, so the first attempt
    // is 0x13FFF0000. The test against unit stops the loop before the subtraction could pass zero.
    for (uint64_t a = code_start / unit * unit; a >= unit && code_end - (a - unit) <= reach; a -= unit)
        if (void* p = try_at(a - unit)) return p;
    return NULL;
}

// Runs once per process: both callers set proxy_once under module_lock and call this after leaving
// the lock, so other entry calls are not held up while it works.
void startup_run() {
    g_mod.start_time = timeGetTime();
    g_mod.ntdll = GetModuleHandleW(L"ntdll.dll");
    if (g_mod.ntdll) {
        g_mod.nt_delay_execution = (void*)GetProcAddress(g_mod.ntdll, "NtDelayExecution");
        g_mod.zw_set_timer_resolution = (void*)GetProcAddress(g_mod.ntdll, "ZwSetTimerResolution");
    }
    if (g_mod.zw_set_timer_resolution) {
        // The export has no declaration in the Windows headers, hence the local type. Its unit is
        // 100 nanoseconds, so 1 requests the finest resolution; the value that comes back is not
        // used.
        typedef LONG(NTAPI * set_resolution_fn)(ULONG requested, BOOLEAN set, ULONG * actual);
        ULONG actual = 0;
        ((set_resolution_fn)g_mod.zw_set_timer_resolution)(1, TRUE, &actual);
    }
    guard_install_invalid_parameter();

    // Stays NULL when the game image is unknown or too small. The check then answers
    // MARKER_UNKNOWN and startup_main_init refuses to go on.
    uint8_t* marker = NULL;
    if (g_mod.game_base && g_mod.game_size >= startup_table_from_end)
        marker = (uint8_t*)(g_mod.game_base + g_mod.game_size - startup_marker_from_end);
    uint32_t status = startup_marker_check(marker);

    if (!startup_main_init(&g_main, status)) return;
    // Hooking runs on its own thread, so the call that triggered start-up can return to the game.
    // Closing the handle does not stop the thread.
    HANDLE installer = CreateThread(NULL, 0, present_hook_install, NULL, 0, NULL);
    if (installer) CloseHandle(installer);
}

// Fills the record, opens log and ini, and only then decides whether the module may become active.
// A refused start returns 0 with init_ok still 0, which also makes startup_shutdown return at
// once.
uint32_t startup_main_init(main_state* s, uint32_t marker_status) {
    // Wipes the whole record, so whatever was found before this point has to be kept in g_mod and
    // copied over, as the code range is below.
    memset((void*)s, 0, sizeof *s);
    s->code_start = g_mod.code_start;
    s->code_size = g_mod.code_size;

    uint32_t cache = sys_smallest_cache_size();
    // Clamped to 16384 to 524288 bytes: 8192 becomes 16384, 32768 stays, and 1048576 becomes
    // 524288. A reported size of 0 also ends at the minimum.
    s->cache_chunk = cache < cache_chunk_min ? cache_chunk_min : cache > cache_chunk_max ? cache_chunk_max : cache;

    s->ext_slots = (extension_slot*)heap_alloc(ext_slot_count * sizeof(extension_slot));
    s->ext_out_value = (uint64_t*)heap_alloc(ext_slot_count * sizeof(uint64_t));
    s->ext_out_size = (uint32_t*)heap_alloc(ext_slot_count * sizeof(uint32_t));
    s->lang = (lang_table*)heap_alloc(sizeof(lang_table));
    s->build = (char*)heap_alloc(4096);
    s->addon_dir = wide_path();
    s->docs_dir = wide_path();
    s->module_path = wide_path();
    s->ini_path = wide_path();
    s->log_path = wide_path();
    s->imgui_ini = (char*)heap_alloc(path_chars);
    s->boss_ids = pool_init((slot_pool*)heap_alloc_untracked(sizeof(slot_pool)), 16, sizeof(boss_id_record),
                            NULL, NULL);
    s->boss_encounter_path_w = (wchar_t*)heap_alloc(settings_path_chars * sizeof(wchar_t));
    s->boss_encounter_path = (char*)heap_alloc(settings_path_chars);
    s->colours = (ImVec4*)heap_alloc(CCOL_BASIC_COUNT * sizeof(ImVec4));
    s->colours_chcli = (ImVec4*)heap_alloc(CCOL_CHCLI_COUNT * sizeof(ImVec4));
    s->colours_buffs = (ImVec4*)heap_alloc(CCOL_BUFFS_COUNT * sizeof(ImVec4));
    s->colours_graphs = (ImVec4*)heap_alloc(CCOL_GRAPHS_COUNT * sizeof(ImVec4));
    s->colours_lists = (ImVec4*)heap_alloc(CCOL_LISTS_COUNT * sizeof(ImVec4));

    // The wipe left these at 0, but "not open" and "not running" are written as
    // INVALID_HANDLE_VALUE, so they are set explicitly.
    s->log_file = INVALID_HANDLE_VALUE;
    s->thread_event = s->thread_poll = s->thread_metrics = s->thread_agent = INVALID_HANDLE_VALUE;

    combat_context_init(&g_combat);
    panel_registry_init(panel_registry_get());
    settings_link.update_check_thread = update_check_thread;
    // The message log has to exist before the folder and file steps below, whose failures are
    // posted to it.
    msglog_create(msglog_get());
    game_namereq_init(game_namereq_get());
    combat_fixed_records_init(&g_combat);
    ext_delivery_init();
    detours_init();
    buffvisit_install();
    build_install();
    s->links = link_members;
    s->link_count = link_member_count;

    // A copy that finds the client marked stays inert: the table keeps pointing at the
    // instance that marked it.
    if (marker_status == MARKER_UNMARKED) write_instance_table(s);

    startup_build_string(s->build);
    // Default texts come first, because the fixed names and the log channel names are read from
    // them right after. A text that is absent becomes an empty name.
    lang_set_defaults();
    // The fixed names hold at most 63 characters.
    const char* wvw = lang_get(920);
    const char* pve = lang_get(1166);
    snprintf(g_combat.wvw_name->text, 64, "%s", wvw ? wvw : "");
    snprintf(g_combat.pve_name->text, 64, "%s", pve ? pve : "");
    name_log_channels();

    wchar_t exe[path_chars] = {};
    GetModuleFileNameW(NULL, exe, path_chars - 1);
    wchar_t folder[path_chars];
    wcscpy(folder, exe);
    wchar_t* slash = wcsrchr(folder, L'\\');
    if (slash) slash[1] = 0;
    else folder[0] = 0;
    wide_format(s->addon_dir, path_chars, L"%ls%ls", folder, L"addons\\zeqfal\\");
    // Creates missing parent folders as well. A folder that is already there is the normal case
    // after the first run and is not reported.
    int made = SHCreateDirectoryExW(NULL, s->addon_dir, NULL);
    if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS) post_create_error(s->addon_dir, made);
    // The file names appended later bring their own backslash, so the one at the end is removed
    // here.
    size_t n = wcslen(s->addon_dir);
    if (n && s->addon_dir[n - 1] == L'\\') s->addon_dir[n - 1] = 0;

    wide_format(s->log_path, path_limit, L"%ls%ls", s->addon_dir, L"\\zeqfal.log");
    // CREATE_ALWAYS empties the log of the previous run. Other programs may read the file while it
    // is open but not write to it.
    s->log_file = CreateFileW(s->log_path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (s->log_file == INVALID_HANDLE_VALUE) post_create_error(s->log_path, GetLastError());

    wchar_t documents[MAX_PATH] = {};
    SHGetFolderPathW(NULL, CSIDL_PERSONAL, NULL, 0, documents);
    wide_format(s->docs_dir, path_chars, L"%ls%ls", documents, L"\\Guild Wars 2\\addons\\zeqfal\\");
    n = wcslen(s->docs_dir);
    if (n && s->docs_dir[n - 1] == L'\\') s->docs_dir[n - 1] = 0;

    log_printf("info: build %s", s->build);

    DWORD trampoline_error = 0;
    // A failure is reported only further down, so its error code is kept in a local variable; the
    // calls in between may replace the thread's last error.
    s->trampoline_area = startup_trampoline_reserve(s->code_start, s->code_size, &trampoline_error);

    char* exe8 = utf8_of(exe);
    log_printf("info: in process %s, 0x%llX-0x%llX (0x%08lX)", exe8, (unsigned long long)s->code_start,
               (unsigned long long)(s->code_start + s->code_size), (unsigned long)crc_file(exe, crc_poly));
    heap_free(exe8);

    GetModuleFileNameW(g_mod.module_handle, s->module_path, path_chars - 1);
    MODULEINFO own = {(void*)g_mod.module_base, g_mod.module_size, g_mod.module_entry};
    char* own8 = utf8_of(s->module_path);
    // The entry exports set export_number to a non-zero value and the add-on route leaves it at 0,
    // which tells the two ways of loading apart.
    log_printf("info: as %s %s, 0x%llX-0x%llX (0x%08lX)", export_number ? "proxy" : "addon", own8,
               (unsigned long long)sys_module_code_start(&own),
               (unsigned long long)(g_mod.module_base + g_mod.module_size - 4096),
               (unsigned long)crc_file(s->module_path, crc_poly));
    heap_free(own8);
    if (chainload_flag) log_printf("info: chainloading active");

    // Never released: the module stays loaded even if its loader lets it go.
    LoadLibraryW(s->module_path);

    typedef const char*(CDECL * wine_version_fn)();
    // Only Wine's ntdll exports this function, so finding it is the test. On Windows wine_version
    // stays NULL and the minimum delay stays 0.
    wine_version_fn wine = g_mod.ntdll ? (wine_version_fn)(void*)GetProcAddress(g_mod.ntdll, "wine_get_version")
                                       : NULL;
    if (wine) {
        s->wine_version = wine();
        g_mod.minimum_post_delay = 200;
        log_printf("info: detected wine %s", s->wine_version ? s->wine_version : "");
    }

    // Compared before the pattern step and the hook thread, since code patched by the module
    // itself would count as a difference. The result leads to a warning and does not stop
    // start-up.
    s->code_differs = game_code_differs(exe);

    wide_format(s->ini_path, path_limit, L"%ls%ls", s->addon_dir, L"\\zeqfal.ini");
    DWORD ini_error = ini_prepare(s->ini_path);
    if (ini_error) post_open_error(s->ini_path, ini_error);
    s->no_warn_nonessential_patterns = (uint32_t)ini_read_int(L"session", L"no_warn_nonessential_patterns", 0,
                                                              s->ini_path);
    wchar_t imgui_ini[path_chars];
    wide_format(imgui_ini, path_chars, L"%ls%ls", s->addon_dir, L"\\zeqfal_imgui.ini");
    open_always(imgui_ini);

    // The refusals stand after the log is opened, so each can leave its reason there, and before
    // the pattern search and the ImGui context, so a refused copy does neither. The first that
    // applies decides.
    if (!s->trampoline_area) {
        log_printf("error: virtualalloc failed: error %d (%s)", (int)trampoline_error,
                   log_error_text(trampoline_error));
        return 0;
    }
    if (marker_status == MARKER_MARKED) {
        log_printf("error: client already modified");
        return 0;
    }
    if (marker_status != MARKER_UNMARKED) {
        log_printf("warning: client modification status unknown");
        return 0;
    }
    if (s->code_differs) log_printf("warning: client executable in memory does not match executable on disk");

    panel_load_sections(s->ini_path);
    // 0xCC is the x86 breakpoint instruction, so a stray jump into an unused part traps at once.
    // The fill has to come before any trampoline is written, or it would erase it.
    memset(s->trampoline_area, 0xCC, trampoline_fill_bytes);
    pattern_attach(pattern_table_fill);
    for (uint32_t i = 0; i < level_table_levels; i++) g_combat.level_table[i] = (float)gcall_level_scale(0, i);

    create_imgui_context(s);
    settings_load_all();
    // The ini switch silences only this notice about optional patterns; required ones are always
    // reported.
    if (s->pattern_misses_optional && !s->no_warn_nonessential_patterns) {
        msglog_add(msglog_get(), msglog_channel_errors,
                   "<c=#%s>error</c>: couldn't find one or more nonessential patterns (%u)", msglog_colour_red,
                   s->pattern_misses_optional);
        log_printf("error: couldn't find one or more nonessential patterns (%u)", s->pattern_misses_optional);
    }
    // A missing required pattern does not fail start-up: the overlay still comes up, but with
    // events suppressed.
    if (s->pattern_misses) {
        msglog_add(msglog_get(), msglog_channel_errors, "<c=#%s>error</c>: couldn't find one or more patterns (%u)",
                   msglog_colour_red, s->pattern_misses);
        log_printf("error: couldn't find one or more patterns (%u)", s->pattern_misses);
        s->events_suppressed = 1;
    }
    settings_load_font();

    // These are the addresses of the live buffers, so they must stay in place for as long as
    // extensions may read them. In the palettes the back colours come before the front ones.
    ext_published.ini_path = s->ini_path;
    ext_published.colours = s->colours;
    ext_published.palettes[0] = s->colours;
    ext_published.palettes[1] = s->prof_back;
    ext_published.palettes[2] = s->prof_front;
    ext_published.palettes[3] = s->sq_back;
    ext_published.palettes[4] = s->sq_front;
    ext_published.ext_slots = s->ext_slots;

    // Set last, so startup_shutdown saves settings only after a start-up that ran to its end.
    s->init_ok = 1;
    return 1;
}

void startup_stop_workers(main_state* s) {
    s->hidden = 1;
    // Addresses of the fields rather than handle values, because retiring a thread has to change
    // the field its worker watches. A field that yields no handle is skipped.
    HANDLE* handles[4] = {&s->thread_event, &s->thread_poll, &s->thread_metrics, &s->thread_agent};
    for (HANDLE* h : handles) {
        // Marked closed first (the worker polls its field); closed once no poster holds it.
        if (HANDLE old = sys_thread_retire(h)) CloseHandle(old);
    }
}

uint32_t startup_frame_begin(main_state* s) {
    // Counted before closing is tested. The other way round, a frame could pass the test, the
    // shutdown could then read a count of 0 and start saving, and the frame would run alongside
    // it. When 0 is returned the count is already taken back, so startup_frame_end must not
    // follow.
    InterlockedIncrement(&s->frame_active);
    if (s->closing) {
        InterlockedDecrement(&s->frame_active);
        return 0;
    }
    return 1;
}

// Call once for each startup_frame_begin that returned 1; a missed call makes the shutdown wait
// its full two seconds.
void startup_frame_end(main_state* s) { InterlockedDecrement(&s->frame_active); }

void startup_shutdown(main_state* s) {
    // The exchange lets only the first caller through, and turns away a call after a start-up that
    // did not finish.
    if (InterlockedExchange((volatile LONG*)&s->init_ok, 0) == 0) return;
    InterlockedExchange(&s->closing, 1);
    // If no frame was counted, saving and unloading are skipped and only the log is closed. The
    // unsigned time difference stays right when timeGetTime wraps: from 0xFFFFFF00 to 0x100 is
    // 0x200, or 512 ms.
    if (s->frame_count) {
        // The render thread may be inside a frame: saving reads what it changes. A frame
        // stuck for longer is not waited for, so the window thread never hangs here.
        DWORD start = timeGetTime();
        while (s->frame_active && timeGetTime() - start < shutdown_frame_wait_ms) Sleep(1);
        if (ImGui::GetCurrentContext() && s->imgui_ini) ImGui::SaveIniSettingsToDisk(s->imgui_ini);
        // One save: the file is prepared once for all its keys.
        ini_save_begin(s->ini_path);
        settings_save();
        panel_save_sections();
        ini_save_end();
        if (s->ext_slots) {
            // Extensions go after the wait and the save, so unless a frame outlasted the wait,
            // none is still calling into a DLL being unloaded.
            for (uint32_t i = 0; i < ext_slot_usable; i++) {
                extension_slot* slot = &s->ext_slots[i];
                // All ones: still loading; its loader thread owns it.
                if (slot->module && slot->module != (HMODULE)INVALID_HANDLE_VALUE)
                    ext_unload(slot, slot->module, 0);
            }
        }
    }
    log_printf("info: game exit");
    if (s->log_file != INVALID_HANDLE_VALUE && s->log_file) {
        HANDLE file = s->log_file;
        // The field is reset before the handle is closed, so a thread that reads it from now on
        // finds the log not open instead of a closed handle.
        s->log_file = INVALID_HANDLE_VALUE;
        FlushFileBuffers(file);
        CloseHandle(file);
    }
}
