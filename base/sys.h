// Platform utilities: clocks and sleeps, the fast random generators, CRC-32C, file and
// system version numbers, the process's window, token elevation, cache size, and the
// mapped code section of an executable. Safe from any thread except the random generators.
#pragma once
#include <windows.h>
#include <psapi.h>
#include <stdint.h>

// Performance-counter frequency and its inverse; frequency 0 makes clock_units fall back
// to timeGetTime. Set by sys_attach_init.
struct sys_clock_globals {
    int64_t frequency;
    double inverse;
};
extern sys_clock_globals sys_clock;

struct xorshift96_state {
    uint32_t x, y, z;
};
extern xorshift96_state rand_state;  // unsynchronised: one caller thread

// Process attach: reads the performance-counter frequency, seeds the C runtime generator
// with timeGetTime and adds one rand() to each 16-bit half of the xorshift state's x.
void sys_attach_init();

// The millisecond clock's source, timeGetTime; a test may put a clock of its own here.
extern uint32_t (*clock_now_source)();
// 1 when the 32-bit millisecond time a lies after b. The signed difference keeps this right
// across the clock's 49.7-day wrap, for times less than 24.8 days apart.
inline uint32_t clock_after(uint32_t a, uint32_t b) { return (int32_t)(a - b) > 0 ? 1 : 0; }

// Posting to a worker thread through its handle field in the main state. The handle is
// read while a poster count is up, and the closer waits for that count before it closes the
// handle, so a post never reaches a closed (or reused) handle. false when the field holds
// no thread or the queueing failed.
bool sys_thread_post(HANDLE volatile* field, PAPCFUNC fn, ULONG_PTR arg);
// The closer's side: marks the field closed (all ones) and returns the handle it held once
// no poster can still be using it, for the caller to close; NULL when there was none, or
// when a poster did not leave in time (the handle is then left open rather than closed
// under it).
HANDLE sys_thread_retire(HANDLE volatile* field);
// A worker whose loop ended because its field was retired: waits for the posters that
// read the handle before that, then runs what they queued.
void sys_thread_drain_posts();

uint64_t clock_now_ms();                                 // timeGetTime, widened
// now after start + duration; a start of 0 (never) has always expired.
uint32_t clock_expired(uint64_t start, uint64_t duration);
// now before start + duration; never for a start of 0.
uint32_t clock_within(uint64_t start, uint64_t duration);
uint64_t clock_units(int32_t units_per_second);
void clock_sleep(uint32_t ms);
void clock_sleep_alertable(uint32_t ms);  // queued APCs run and end the wait

uint32_t rand_xorshift96();
float rand_between(float a, float b);  // [a, b) from the C runtime rand()
float math_distance3(const float p[3], const float q[3]);

uint32_t sys_smallest_cache_size();           // 0xFFFFFFFF when none is reported
HWND sys_find_process_window(uint32_t process_id);
uint32_t sys_is_elevated();
uint64_t sys_module_code_start(const MODULEINFO* info);  // base + 4096, 0 for NULL
int32_t sys_windows_version(OSVERSIONINFOW* info);       // RtlGetVersion status, -1 unavailable
// (product major high word * 10000 + file major low word) * 10000 + file minor high word;
// 0 without a version resource.
uint32_t sys_file_version_number(const wchar_t* path);
// Maps the file read-only (left mapped) and finds the section holding the entry point:
// data = view + its raw offset, size = its virtual size. 0 when not found or not mappable.
uint32_t sys_map_entry_section(const wchar_t* path, uint8_t** data, uint32_t* size);

// Polynomial of every caller (reflected Castagnoli).
static const uint32_t crc_castagnoli = 0x82F63B78u;
// Register starts at 0, complemented at the end (0 bytes give 0xFFFFFFFF).
uint32_t crc_memory(const uint8_t* data, uint32_t length, uint32_t polynomial);
// Register starts at 0xFFFFFFFF; NULL path means the process's executable; 0 when the
// file cannot be opened.
uint32_t crc_file(const wchar_t* path, uint32_t polynomial);
