/*
 * Checks the base system helpers against answers obtained by a second route: a table-driven
 * checksum, the Windows clock and cache calls, and the headers of the test program as it is loaded
 * in memory. The running executable doubles as a large real file, while small inputs are written
 * to temporary files that go away with their objects. The clock and random tests replace global
 * state for a while and put it back before they end. The image tests first read a good file, then
 * damaged and shortened copies of it.
 */
#include "base/sys.h"

#include <gtest/gtest.h>
#include <mmsystem.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// A null module stands for the program that is running, so this yields the test executable's own
// path.
std::wstring exe_path() {
    wchar_t path[MAX_PATH * 4];
    GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    return path;
}

// The result has no trailing separator, so a caller adds one itself: C:\t\a.exe gives C:\t.
std::wstring exe_dir() {
    std::wstring p = exe_path();
    return p.substr(0, p.find_last_of(L"\\/"));
}

// A file in the temporary folder, removed with the object.
struct temp_file {
    std::wstring path;
    explicit temp_file(const std::string& content, const wchar_t* name = L"base_sys_test.bin") {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        // The process id keeps test runs going on side by side apart. Inside one process the name
        // alone tells files apart, so two objects alive together need different names, or the
        // first one destroyed deletes the other's file.
        path = std::wstring(dir) + std::to_wstring(GetCurrentProcessId()) + L"_" + name;
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        // For empty content the create call has already left a file of zero bytes, so nothing is
        // written.
        if (!content.empty()) WriteFile(h, content.data(), (DWORD)content.size(), &written, nullptr);
        CloseHandle(h);
    }
    ~temp_file() { DeleteFileW(path.c_str()); }
};

// Reads until a call fails or delivers no bytes. A file that cannot be opened therefore comes back
// as an empty string, and callers that need content check the size themselves.
std::string read_file(const std::wstring& path) {
    std::string out;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(h, chunk, sizeof(chunk), &got, nullptr) && got) out.append(chunk, got);
    CloseHandle(h);
    return out;
}

// Table-driven CRC-32C, a different route to the same standard check value.
uint32_t reference_crc32c(const std::string& data) {
    // Filled on the first call and kept. Entry 1 is nonzero once the table is built, so it serves
    // as the built mark.
    static uint32_t table[256];
    if (!table[1])
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t r = i;
            // The bits run lowest first. The mask is all ones when the low bit is set and zero
            // otherwise, so the polynomial is mixed in without a branch.
            for (int b = 0; b < 8; b++) r = (r >> 1) ^ (0x82F63B78u & (0u - (r & 1)));
            table[i] = r;
        }
    // Starts from all ones and returns the complement, so empty data gives 0, the value expected
    // below for an empty file.
    uint32_t r = 0xFFFFFFFFu;
    for (unsigned char c : data) r = table[(r ^ c) & 0xFF] ^ (r >> 8);
    return ~r;
}

TEST(Crc, MemoryAndFileForms) {
    const uint8_t digits[] = "123456789";
    // The memory form starts its register at 0 and returns the complement, so zero bytes give all
    // ones. It does not agree with the file form for the same data.
    EXPECT_EQ(crc_memory(digits, 0, crc_castagnoli), 0xFFFFFFFFu);
    EXPECT_EQ(crc_memory(digits, 9, crc_castagnoli), 0xA71C05DFu);  // register starts at 0

    temp_file check("123456789");
    EXPECT_EQ(crc_file(check.path.c_str(), crc_castagnoli), 0xE3069283u);
    temp_file empty("", L"base_sys_empty.bin");
    // An empty file and one that cannot be opened both give 0, so the value alone does not tell
    // them apart.
    EXPECT_EQ(crc_file(empty.path.c_str(), crc_castagnoli), 0u);
    EXPECT_EQ(crc_file(L"C:\\no\\such\\file.bin", crc_castagnoli), 0u);

    // Several reads, the last one short.
    std::string long_content;
    // 31 is odd, so the bytes run through all 256 values before they repeat.
    for (int i = 0; i < 3000; i++) long_content.push_back((char)(i * 31 + 7));
    temp_file chunks(long_content, L"base_sys_chunks.bin");
    EXPECT_EQ(crc_file(chunks.path.c_str(), crc_castagnoli), reference_crc32c(long_content));

    // A null path means the running executable, checked once by naming the file and once through
    // the reference.
    uint32_t own = crc_file(nullptr, crc_castagnoli);
    EXPECT_EQ(own, crc_file(exe_path().c_str(), crc_castagnoli));
    EXPECT_EQ(own, reference_crc32c(read_file(exe_path())));
}

TEST(Clock, MillisecondClockAndWindows) {
    uint64_t now = clock_now_ms();
    EXPECT_LE(now, (uint64_t)timeGetTime());
    // A start in the future is not expired even with a duration of 0, which a plain unsigned
    // difference would get wrong.
    EXPECT_EQ(clock_expired(now + 100000, 0), 0u);
    EXPECT_EQ(clock_expired(now - 10, 5), 1u);
    EXPECT_EQ(clock_within(now, 100000), 1u);
    EXPECT_EQ(clock_within(now - 2000, 1000), 0u);
    uint64_t start = clock_now_ms();
    // Expiry needs the clock to be past the end, not just at it. With a duration of 0 the loop has
    // to wait for the next millisecond.
    while (clock_now_ms() == start) {
    }
    EXPECT_EQ(clock_expired(start, 0), 1u);  // once the millisecond has passed
}

// The millisecond clock wraps after 49.7 days: comparisons keep working across the wrap.
TEST(Clock, ComparisonsHoldAcrossTheWrap) {
    // Static because the lambda below must capture nothing to convert to a plain function pointer.
    static uint32_t fake;
    // The source is shared by the whole program. The checks before the restore are of the EXPECT
    // kind, so a failed one still reaches it.
    uint32_t (*saved)() = clock_now_source;
    clock_now_source = [] { return fake; };
    struct {
        uint32_t now;
        uint64_t start, duration;
        uint32_t expired, within;
    } cases[] = {
        {0x00000100, 0xFFFFFF00, 150, 1, 0},   // 512 ms since the start, across the wrap
        {0x00000010, 0xFFFFFFF0, 150, 0, 1},   // 32 ms since the start
        {0xFFFFFFF0, 0xFFFFFF00, 150, 1, 0},   // before the wrap
        {0xFFFFFFF0, 0xFFFFFFA0, 150, 0, 1},   // the end lies beyond the wrap
        {0x00000005, 0x00000001, 1000, 0, 1},
        {0x80000100, 0x00000001, 1000, 1, 0},  // more than half the clock's range later
        {0x90000000, 0, 150, 1, 0},            // 0 is never: always expired, never within
    };
    // In the row that starts at 1 and reads 0x80000100, the end is 0x3E9 and the clock is
    // 0x7FFFFD17 past it, just under half the range. Measured from the start it is more than half,
    // so a signed comparison with the start would fail here.
    for (auto& c : cases) {
        fake = c.now;
        EXPECT_EQ(clock_expired(c.start, c.duration), c.expired) << std::hex << c.now << " " << c.start;
        EXPECT_EQ(clock_within(c.start, c.duration), c.within) << std::hex << c.now << " " << c.start;
    }
    // Order is judged by the wrapped difference: 0x10 minus 0xFFFFFFF0 is 0x20, so the first time
    // is 32 ms later. Equal times are not after each other.
    EXPECT_EQ(clock_after(0x10, 0xFFFFFFF0), 1u);
    EXPECT_EQ(clock_after(0xFFFFFFF0, 0x10), 0u);
    EXPECT_EQ(clock_after(7, 7), 0u);
    clock_now_source = saved;
}

TEST(Clock, UnitsFromCounterAndFallback) {
    sys_attach_init();
    ASSERT_NE(sys_clock.frequency, 0);
    // The microseconds are read second, so they may run ahead of the milliseconds but not fall
    // behind. The test allows less than a second between the two reads.
    uint64_t ms = clock_units(1000);
    uint64_t us = clock_units(1000000);
    EXPECT_GE(us / 1000, ms);
    EXPECT_LT(us / 1000 - ms, 1000u);
    EXPECT_GE(clock_units(1000), ms);

    // A frequency of 0 sends clock_units to its fallback. The whole struct is restored before the
    // results are checked, and two readings of the system timer bracket the value.
    sys_clock_globals saved = sys_clock;
    sys_clock.frequency = 0;
    uint64_t before = timeGetTime();
    uint64_t fallback = clock_units(1000);
    uint64_t after = timeGetTime();
    sys_clock = saved;
    EXPECT_GE(fallback + 1, before);
    EXPECT_LE(fallback, after);
}

void CALLBACK note_apc(ULONG_PTR flag) { *(volatile int*)flag = 1; }

// Lives on the stack of the test, which must wait for the helper thread before it returns.
struct apc_later {
    HANDLE target;
    volatile int* flag;
    DWORD delay;
};

DWORD WINAPI queue_apc_later(void* context) {
    apc_later* a = (apc_later*)context;
    Sleep(a->delay);
    QueueUserAPC(note_apc, a->target, (ULONG_PTR)a->flag);
    return 0;
}

TEST(Clock, Sleeps) {
    DWORD start = GetTickCount();
    clock_sleep(40);
    EXPECT_GE(GetTickCount() - start + 16, 40u);  // tick granularity

    // Beyond 214748 ms the interval must not overflow into a wait that ends at once; an
    // APC queued later ends this wait.
    volatile int ran = 0;
    HANDLE self;
    // GetCurrentThread gives a pseudo handle that means whichever thread uses it. The helper needs
    // a real handle to aim at this one.
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &self, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    apc_later later = {self, &ran, 150};
    start = GetTickCount();
    HANDLE thread = CreateThread(nullptr, 0, queue_apc_later, &later, 0, nullptr);
    // 300000 ms is 3,000,000,000 units of 100 ns, more than the 2,147,483,647 a signed 32-bit
    // value holds.
    clock_sleep_alertable(300000);
    DWORD elapsed = GetTickCount() - start;
    // This wait is not alertable, so it cannot run the APC. If the sleep above had ended early,
    // the flag would still be 0.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(self);
    EXPECT_EQ(ran, 1);
    EXPECT_GE(elapsed + 16, 150u);
}

TEST(Random, GeneratorsStayInRange) {
    xorshift96_state saved = rand_state;
    // Marsaglia's xorshift96 from its own seeds: the first outputs are fixed.
    rand_state = {123456789u, 362436069u, 521288629u};
    for (uint32_t expected : {0x5EADA3D7u, 0x873A69BCu, 0xB711CCD3u, 0x3F983E34u, 0xB29F1DF4u})
        EXPECT_EQ(rand_xorshift96(), expected);
    rand_state = saved;
    for (int i = 0; i < 2000; i++) {
        float r = rand_between(-2.0f, 3.0f);
        ASSERT_GE(r, -2.0f);
        ASSERT_LT(r, 3.0f);
    }
    // The differences are 1, 2 and 2, whose squares add up to 9.
    const float p[3] = {1, 2, 3}, q[3] = {2, 4, 5};
    EXPECT_FLOAT_EQ(math_distance3(p, q), 3.0f);
}

TEST(Sys, VersionNumbers) {
    std::wstring fixture = exe_dir() + L"\\version_fixture.dll";
    EXPECT_EQ(sys_file_version_number(fixture.c_str()), 120250101u);
    EXPECT_EQ(sys_file_version_number(exe_path().c_str()), 0u);  // no version resource
    EXPECT_EQ(sys_file_version_number(L"C:\\no\\such\\file.dll"), 0u);

    OSVERSIONINFOW info = {};
    // The system expects the caller to fill in the structure's size before the call.
    info.dwOSVersionInfoSize = sizeof(info);
    EXPECT_EQ(sys_windows_version(&info), 0);
    EXPECT_GE(info.dwMajorVersion, 5u);
}

TEST(Sys, ProcessFacts) {
    EXPECT_EQ(sys_module_code_start(nullptr), 0u);
    MODULEINFO info = {(void*)0x140000000ull, 0x1000, nullptr};
    EXPECT_EQ(sys_module_code_start(&info), 0x140001000ull);
    EXPECT_LE(sys_is_elevated(), 1u);
    // A real size, the smallest the system reports (0xFFFFFFFF would mean none was found).
    uint32_t cache = sys_smallest_cache_size();
    DWORD length = 0;
    // The first call has no buffer and just reports the bytes needed. The second sets the length
    // to what was written, which bounds the loop.
    GetLogicalProcessorInformation(NULL, &length);
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> entries(length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) + 1);
    ASSERT_TRUE(GetLogicalProcessorInformation(entries.data(), &length));
    uint32_t smallest = 0xFFFFFFFFu;
    for (size_t i = 0; i < length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION); ++i)
        if (entries[i].Relationship == RelationCache && entries[i].Cache.Size < smallest)
            smallest = entries[i].Cache.Size;
    ASSERT_NE(smallest, 0xFFFFFFFFu) << "the system reports no cache";
    EXPECT_EQ(cache, smallest);
    EXPECT_GE(cache, 1024u);
    EXPECT_LE(cache, 64u << 20);
}

LRESULT CALLBACK plain_proc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) { return DefWindowProcW(hwnd, msg, w, l); }

TEST(Sys, FindsAWindowOfTheProcess) {
    // Windows process ids do not reach this value in practice, so the search has to come back
    // empty.
    EXPECT_EQ(sys_find_process_window(0xFFFFFFF0u), nullptr);  // no such process
    WNDCLASSW wc = {};
    wc.lpfnWndProc = plain_proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"base_sys_test_window";
    RegisterClassW(&wc);
    HWND hidden = CreateWindowExW(0, wc.lpszClassName, L"hidden", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr,
                                  nullptr, wc.hInstance, nullptr);
    ASSERT_NE(hidden, nullptr);
    // The process may own other windows, so the test compares the owner and not the handle. The
    // window made here is not shown, so hidden ones have to count too.
    HWND found = sys_find_process_window(GetCurrentProcessId());
    ASSERT_NE(found, nullptr);
    DWORD owner = 0;
    GetWindowThreadProcessId(found, &owner);
    EXPECT_EQ(owner, GetCurrentProcessId());
    DestroyWindow(hidden);
    UnregisterClassW(wc.lpszClassName, wc.hInstance);
}

TEST(Sys, MapsTheEntrySectionOfAnImage) {
    uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(sys_map_entry_section(exe_path().c_str(), &data, &size), 1u);
    // The loaded image is the reference: it is laid out by virtual address, while the mapped
    // section holds the file's bytes.
    const uint8_t* image = (const uint8_t*)GetModuleHandleW(nullptr);
    const IMAGE_NT_HEADERS64* nt = (const IMAGE_NT_HEADERS64*)(image + ((const IMAGE_DOS_HEADER*)image)->e_lfanew);
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    uint32_t entry = nt->OptionalHeader.AddressOfEntryPoint;
    const IMAGE_SECTION_HEADER* code = nullptr;
    for (int i = 0; i < nt->FileHeader.NumberOfSections; i++)
        if (entry >= sections[i].VirtualAddress && entry < sections[i].VirtualAddress + sections[i].Misc.VirtualSize)
            code = &sections[i];
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(size, code->Misc.VirtualSize);
    // The file's bytes at the entry point are the loaded ones.
    EXPECT_EQ(memcmp(data + (entry - code->VirtualAddress), image + entry, 64), 0);
}

TEST(Sys, SectionMapRejectsFilesItCannotTrust) {
    std::string exe = read_file(exe_path());
    ASSERT_GT(exe.size(), 4096u);
    uint32_t lfanew = *(const uint32_t*)(exe.data() + 60);

    // Each damaged copy keeps the real start of the executable and spoils one field, so a
    // rejection can be put down to that field. Offset 60 holds the position of the NT headers;
    // from there, +6 is the section count and +20 the optional header's size.
    std::string far_header = exe.substr(0, 512);
    *(uint32_t*)&far_header[60] = 0x7FFFFFF0u;
    std::string many_sections = exe.substr(0, 4096);
    *(uint16_t*)&many_sections[lfanew + 6] = 0xFFFF;
    std::string huge_optional = exe.substr(0, 4096);
    *(uint16_t*)&huge_optional[lfanew + 20] = 0xFFFF;
    std::string not_an_image = exe.substr(0, 4096);
    not_an_image[0] = 'X';
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"short", "MZ"},
        {"header far away", far_header},
        {"section table past the end", many_sections},
        {"optional header past the end", huge_optional},
        {"no image signature", not_an_image},
    };
    for (const auto& c : cases) {
        temp_file f(c.content, L"base_sys_section.bin");
        uint8_t* data = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(sys_map_entry_section(f.path.c_str(), &data, &size), 0u) << c.name;
    }
    // Null outputs are fine here because the call fails before it has a result to store.
    EXPECT_EQ(sys_map_entry_section(L"C:\\no\\such\\file.exe", nullptr, nullptr), 0u);

    // A file cut inside its code section: the section is cut to what the file holds.
    uint8_t* full = nullptr;
    uint32_t full_size = 0;
    ASSERT_EQ(sys_map_entry_section(exe_path().c_str(), &full, &full_size), 1u);
    const IMAGE_NT_HEADERS64* nt = (const IMAGE_NT_HEADERS64*)(exe.data() + lfanew);
    uint32_t raw = 0;
    const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
    for (int i = 0; i < nt->FileHeader.NumberOfSections; i++)
        if (nt->OptionalHeader.AddressOfEntryPoint >= sections[i].VirtualAddress &&
            nt->OptionalHeader.AddressOfEntryPoint < sections[i].VirtualAddress + sections[i].Misc.VirtualSize)
            raw = sections[i].PointerToRawData;
    ASSERT_GT(raw, 0u);
    // The copy ends 100 bytes into the section's file data, so 100 is the size expected back.
    temp_file cut(exe.substr(0, raw + 100), L"base_sys_cut.bin");
    uint8_t* data = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(sys_map_entry_section(cut.path.c_str(), &data, &size), 1u);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(memcmp(data, full, 100), 0);
    // data points raw bytes into the view, and unmapping takes the view's base address, so raw is
    // subtracted first. The comparison above has to be done by then.
    UnmapViewOfFile(data - raw);  // so the temporary file can go
}

}  // namespace
