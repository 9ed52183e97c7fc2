/*
 * Wraps Windows services: clocks and sleeps, random numbers, calls posted to worker threads, CRCs,
 * and queries about windows, versions and executable files. sys_attach_init prepares the counter
 * frequency that clock_units depends on and varies the seeds of both random generators. Posting to
 * a worker and retiring its handle work together through one global count of posters, so that a
 * handle is not passed on for closing while a post may be using it. The queries report failure
 * through plain values such as 0, -1 or NULL.
 */
#include "base/sys.h"

#include <mmsystem.h>
#include <winver.h>
#include <math.h>
#include <stddef.h>
#include <stdlib.h>

#include "base/heap.h"
#include "host/main_state.h"

sys_clock_globals sys_clock;
// The three words must not all be zero, or xorshift would return 0 for ever. sys_attach_init
// changes only x, so the non-zero y and z rule that out.
xorshift96_state rand_state = {123456789u, 362436069u, 521288629u};

namespace {

typedef LONG(NTAPI* nt_delay_execution_fn)(BOOLEAN alertable, LARGE_INTEGER* interval);
typedef LONG(NTAPI* rtl_get_version_fn)(OSVERSIONINFOW* info);

FARPROC ntdll_function(const char* name) {
    // GetModuleHandleW adds no reference, and none is needed because ntdll stays loaded as long as
    // the process lives.
    HMODULE ntdll = g_mod.ntdll ? g_mod.ntdll : GetModuleHandleW(L"ntdll.dll");
    return ntdll ? GetProcAddress(ntdll, name) : nullptr;
}

nt_delay_execution_fn delay_function() {
    // Start-up records it; code running before that (or without it) looks it up itself.
    static nt_delay_execution_fn own_lookup;
    if (g_mod.nt_delay_execution) return (nt_delay_execution_fn)g_mod.nt_delay_execution;
    // Two threads arriving here together store the same address. A failed lookup leaves NULL and
    // is tried again at the next call.
    if (!own_lookup) own_lookup = (nt_delay_execution_fn)ntdll_function("NtDelayExecution");
    return own_lookup;
}

void sleep_ms(uint32_t ms, BOOLEAN alertable) {
    // 64-bit: a 32-bit product would overflow past 214748 ms.
    LARGE_INTEGER interval;
    // A negative interval is relative to now and counts units of 100 ns, so 5 ms become -50000.
    // The cast applies before the minus; negating the unsigned ms would wrap.
    interval.QuadPart = -(int64_t)ms * 10000;
    nt_delay_execution_fn delay = delay_function();
    if (delay)
        delay(alertable, &interval);
    else
        SleepEx(ms, alertable);
}

// Handles the lowest bit first, so the polynomial must be in reflected form, such as 0xEDB88320
// for the common CRC-32. The register goes in and comes out raw: start value and final inversion
// belong to the callers, which lets crc_file carry it from chunk to chunk.
uint32_t crc_step(uint32_t r, const uint8_t* data, size_t length, uint32_t polynomial) {
    for (size_t i = 0; i < length; i++) {
        r ^= data[i];
        for (int bit = 0; bit < 8; bit++) r = (r & 1) ? (r >> 1) ^ polynomial : r >> 1;
    }
    return r;
}

// EnumWindows passes its callback a single value, so the wanted process and the result travel
// together.
struct window_search {
    uint32_t process_id;
    HWND found;
};

BOOL CALLBACK window_of_process(HWND hwnd, LPARAM context) {
    auto* search = (window_search*)context;
    DWORD owner = 0;
    GetWindowThreadProcessId(hwnd, &owner);
    // TRUE moves on to the next window. The FALSE below ends the enumeration at the first match,
    // whether that window is visible or not.
    if (owner != search->process_id) return TRUE;
    search->found = hwnd;
    return FALSE;
}

// Compares by subtraction because offset + length could wrap. With offset 100, length 50 and a
// view of 120 only 20 bytes are left, so the result is false. The first test keeps the subtraction
// from going below zero.
bool range_in_view(uint64_t offset, uint64_t length, uint64_t view_size) {
    return offset <= view_size && length <= view_size - offset;
}

// The section of a mapped image file that holds its entry point; NULL when the headers or
// the section table do not fit in the view or no section holds it.
const IMAGE_SECTION_HEADER* entry_section(const uint8_t* view, uint64_t view_size) {
    if (view_size < sizeof(IMAGE_DOS_HEADER)) return nullptr;
    const IMAGE_DOS_HEADER* dos = (const IMAGE_DOS_HEADER*)view;
    // e_lfanew is signed, and a negative value would turn into a huge offset in the conversion
    // below.
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew < 0) return nullptr;
    uint64_t nt = (uint64_t)dos->e_lfanew;
    if (!range_in_view(nt, 4 + sizeof(IMAGE_FILE_HEADER), view_size)) return nullptr;
    if (*(const DWORD*)(view + nt) != IMAGE_NT_SIGNATURE) return nullptr;
    const IMAGE_FILE_HEADER* file = (const IMAGE_FILE_HEADER*)(view + nt + 4);
    uint64_t optional = nt + 4 + sizeof(IMAGE_FILE_HEADER);
    // AddressOfEntryPoint sits at the same offset in both optional-header forms.
    const uint64_t entry_field = offsetof(IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint);
    // The field lies at offset 16, so the optional header must have at least 20 bytes before it is
    // read.
    if (file->SizeOfOptionalHeader < entry_field + 4) return nullptr;
    if (!range_in_view(optional, file->SizeOfOptionalHeader, view_size)) return nullptr;
    uint32_t entry = *(const uint32_t*)(view + optional + entry_field);
    uint64_t table = optional + file->SizeOfOptionalHeader;
    if (!range_in_view(table, (uint64_t)file->NumberOfSections * sizeof(IMAGE_SECTION_HEADER), view_size))
        return nullptr;
    const IMAGE_SECTION_HEADER* sections = (const IMAGE_SECTION_HEADER*)(view + table);
    for (uint32_t i = 0; i < file->NumberOfSections; i++) {
        const IMAGE_SECTION_HEADER* s = &sections[i];
        // The sum is formed in 64 bits so that it cannot wrap. The end is exclusive: a section at
        // 4096 with size 512 covers 4096 to 4607.
        if (entry >= s->VirtualAddress && (uint64_t)entry < (uint64_t)s->VirtualAddress + s->Misc.VirtualSize)
            return s;
    }
    return nullptr;
}

}  // namespace

void sys_attach_init() {
    LARGE_INTEGER frequency;
    if (QueryPerformanceFrequency(&frequency) && frequency.QuadPart) {
        sys_clock.frequency = frequency.QuadPart;
        sys_clock.inverse = 1.0 / (double)frequency.QuadPart;
    } else {
        // A frequency of 0 is the mark that makes clock_units fall back to timeGetTime.
        sys_clock.frequency = 0;
        sys_clock.inverse = 0.0;
    }
    srand(timeGetTime());
    // Each 16-bit half gets its own draw, because rand yields only 15 bits at a time on Windows.
    uint32_t low = (rand_state.x + (uint32_t)rand()) & 0xFFFFu;
    uint32_t high = ((rand_state.x >> 16) + (uint32_t)rand()) & 0xFFFFu;
    rand_state.x = high << 16 | low;
}

// Posters between reading a worker's handle field and queueing to it.
static volatile LONG thread_posters;
// How long a closer waits for the posters: each holds the count only around one queueing.
constexpr uint32_t thread_poster_wait_ms = 5000;

static bool thread_handle_usable(HANDLE h) { return h != NULL && h != INVALID_HANDLE_VALUE; }

static bool wait_for_posters() {
    // The count is shared by all workers, so a post to a different thread prolongs this wait as
    // well.
    for (uint64_t start = GetTickCount64(); thread_posters;) {
        if (GetTickCount64() - start > thread_poster_wait_ms) return false;
        Sleep(1);
    }
    return true;
}

// True says only that the call was queued. It runs once the target thread enters an alertable
// wait.
bool sys_thread_post(HANDLE volatile* field, PAPCFUNC fn, ULONG_PTR arg) {
    InterlockedIncrement(&thread_posters);   // a full barrier: the field is read after it
    HANDLE h = *field;
    bool queued = thread_handle_usable(h) && QueueUserAPC(fn, h, arg);
    InterlockedDecrement(&thread_posters);
    return queued;
}

HANDLE sys_thread_retire(HANDLE volatile* field) {
    // The swap must come before the count is looked at: a poster already counted is waited for,
    // and a later one reads INVALID_HANDLE_VALUE and queues nothing. It also gives the handle to
    // one caller only; a second call returns NULL.
    HANDLE h = (HANDLE)InterlockedExchangePointer((void* volatile*)field, INVALID_HANDLE_VALUE);
    if (!thread_handle_usable(h)) return NULL;
    // After a timeout the handle is withheld, since a poster could still be using it.
    return wait_for_posters() ? h : NULL;
}

// Has to run on the worker itself, because SleepEx runs the calls queued to the calling thread.
// WAIT_IO_COMPLETION means that some ran, so the loop repeats until a pass finds none.
void sys_thread_drain_posts() {
    wait_for_posters();
    while (SleepEx(0, TRUE) == WAIT_IO_COMPLETION) {
    }
}

static uint32_t system_now_ms() { return timeGetTime(); }
// clock_now_ms, clock_expired and clock_within read the time through this pointer, so replacing it
// shifts them together. clock_units does not follow it.
uint32_t (*clock_now_source)() = system_now_ms;

uint64_t clock_now_ms() { return clock_now_source(); }
// A start of 0 means not set: it counts as expired here and as outside the period in clock_within.
// The deadline is cut to 32 bits so that it wraps like the clock: 4294967000 + 1000 becomes 704.
uint32_t clock_expired(uint64_t start, uint64_t duration) {
    if (!start) return 1;
    return clock_after((uint32_t)clock_now_ms(), (uint32_t)(start + duration));
}
uint32_t clock_within(uint64_t start, uint64_t duration) {
    if (!start) return 0;
    return clock_after((uint32_t)(start + duration), (uint32_t)clock_now_ms());
}

uint64_t clock_units(int32_t units_per_second) {
    double units;
    LARGE_INTEGER counter;
    // At a frequency of 10 MHz a counter of 25000000 is 2.5 seconds, which gives 2500 at 1000
    // units per second.
    if (sys_clock.frequency && QueryPerformanceCounter(&counter))
        units = (double)counter.QuadPart * sys_clock.inverse * units_per_second;
    else
        units = units_per_second * (double)timeGetTime() / 1000.0;
    // Converting a negative double to an unsigned type is undefined, so a negative
    // units_per_second yields 0. Fractions are dropped.
    return units > 0.0 ? (uint64_t)units : 0;
}

void clock_sleep(uint32_t ms) { sleep_ms(ms, FALSE); }
void clock_sleep_alertable(uint32_t ms) { sleep_ms(ms, TRUE); }

uint32_t rand_xorshift96() {
    xorshift96_state& s = rand_state;
    uint32_t t = s.x ^ (s.x << 16);
    t ^= t >> 5;
    t ^= t << 1;
    s.x = s.y;
    s.y = s.z;
    // x and y already hold the former y and z here, so the new word mixes the shifted old x with
    // both of them.
    s.z = t ^ s.x ^ s.y;
    return s.z;
}

// The factor is 1/32768, matching a largest rand value of 32767. A draw of 16384 between 10 and 20
// gives 15.
float rand_between(float a, float b) { return (float)rand() * 3.0517578e-5f * (b - a) + a; }

float math_distance3(const float p[3], const float q[3]) {
    float dx = p[0] - q[0], dy = p[1] - q[1], dz = p[2] - q[2];
    return sqrtf(dx * dx + dy * dy + dz * dz);
}

uint32_t sys_smallest_cache_size() {
    DWORD bytes = 0;
    // Called without a buffer, this only reports the size needed. 0xFFFFFFFF is the answer when no
    // cache size can be found.
    GetLogicalProcessorInformation(nullptr, &bytes);
    if (bytes == 0) return 0xFFFFFFFFu;
    auto* info = (SYSTEM_LOGICAL_PROCESSOR_INFORMATION*)heap_alloc(bytes);
    uint32_t smallest = 0xFFFFFFFFu;
    if (GetLogicalProcessorInformation(info, &bytes)) {
        for (DWORD i = 0; i < bytes / sizeof(*info); i++)
            if (info[i].Relationship == RelationCache && info[i].Cache.Size < smallest)
                smallest = info[i].Cache.Size;
    }
    heap_free(info);
    return smallest;
}

HWND sys_find_process_window(uint32_t process_id) {
    window_search search = {process_id, nullptr};
    EnumWindows(window_of_process, (LPARAM)&search);
    return search.found;
}

uint32_t sys_is_elevated() {
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return 0;
    // Zeroed beforehand, so a failed query reads as not elevated.
    TOKEN_ELEVATION elevation = {};
    DWORD length = 0;
    GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &length);
    CloseHandle(token);
    return elevation.TokenIsElevated;
}

uint64_t sys_module_code_start(const MODULEINFO* info) {
    return info ? (uint64_t)(uintptr_t)info->lpBaseOfDll + 4096 : 0;
}

// The caller sets dwOSVersionInfoSize before the call. RtlGetVersion returns 0 on success, and -1
// here means that the function was not found.
int32_t sys_windows_version(OSVERSIONINFOW* info) {
    auto get_version = (rtl_get_version_fn)ntdll_function("RtlGetVersion");
    return get_version ? get_version(info) : -1;
}

// Combines the product's major number with the file's minor and build numbers: product 1 and file
// 1.92.822 give (1 * 10000 + 92) * 10000 + 822 = 100920822. 0 means that no version could be read.
uint32_t sys_file_version_number(const wchar_t* path) {
    DWORD unused = 0;
    DWORD size = GetFileVersionInfoSizeW(path, &unused);
    if (size == 0) return 0;
    void* data = heap_alloc((size_t)size + 4);
    uint32_t number = 0;
    // Will point into data, so the number has to be computed before data is freed.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    if (GetFileVersionInfoW(path, 0, size, data) && VerQueryValueA(data, "\\", (void**)&fixed, &fixed_size) &&
        fixed && fixed_size >= sizeof(VS_FIXEDFILEINFO))
        number = (HIWORD(fixed->dwProductVersionMS) * 10000u + LOWORD(fixed->dwFileVersionMS)) * 10000u +
                 HIWORD(fixed->dwFileVersionLS);
    heap_free(data);
    return number;
}

// On failure the result is 0, and data and size are left untouched.
uint32_t sys_map_entry_section(const wchar_t* path, uint8_t** data, uint32_t* size) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER file_size = {};
    HANDLE mapping = nullptr;
    uint8_t* view = nullptr;
    // Windows refuses to map an empty file, so one is turned away here.
    if (GetFileSizeEx(file, &file_size) && file_size.QuadPart > 0)
        mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping) {
        view = (uint8_t*)MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
        CloseHandle(mapping);  // the view keeps the mapping alive
    }
    CloseHandle(file);
    if (!view) return 0;
    uint64_t view_size = (uint64_t)file_size.QuadPart;
    const IMAGE_SECTION_HEADER* section = entry_section(view, view_size);
    // A raw offset at or past the end of the file would leave nothing to read and make the
    // subtraction below wrap.
    if (!section || section->PointerToRawData >= view_size) {
        UnmapViewOfFile(view);
        return 0;
    }
    // The view stays mapped: the caller reads the section after the call. A section whose
    // virtual size runs past the end of the file is cut to what the view holds.
    uint64_t available = view_size - section->PointerToRawData;
    *data = view + section->PointerToRawData;
    *size = section->Misc.VirtualSize < available ? section->Misc.VirtualSize : (uint32_t)available;
    return 1;
}

// Starts from 0 where crc_file starts from all ones, so results of the two are not comparable. A
// length of 0 gives 0xFFFFFFFF.
uint32_t crc_memory(const uint8_t* data, uint32_t length, uint32_t polynomial) {
    return ~crc_step(0, data, length, polynomial);
}

uint32_t crc_file(const wchar_t* path, uint32_t polynomial) {
    wchar_t own_path[MAX_PATH * 4];
    if (!path) {
        DWORD n = GetModuleFileNameW(nullptr, own_path, sizeof(own_path) / sizeof(own_path[0]));
        // A length equal to the buffer size means that the path was cut, and opening it could hit
        // a different file.
        if (n == 0 || n >= sizeof(own_path) / sizeof(own_path[0])) return 0;
        path = own_path;
    }
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    uint8_t chunk[1024];
    // Inverted at the end, this start value makes an empty file give 0, the same result as a file
    // that cannot be opened.
    uint32_t r = 0xFFFFFFFFu;
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof(chunk), &got, nullptr) && got) r = crc_step(r, chunk, got, polynomial);
    CloseHandle(file);
    return ~r;
}
