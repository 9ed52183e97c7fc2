/*
 * Logs why the game is going down and writes a crash report with the system, modules, threads,
 * registers, code bytes, stack bytes and a stack trace. Control enters through hook functions that
 * receive the game's registers, or through the process's unhandled-exception filter, which feeds
 * the same functions. A reason hook stores crash_reason and logs one line; hook_crash_report then
 * writes the report and may end the process. The reason must be stored first: without one the
 * report says it is unknown and the process is left running. Each section is built in one shared
 * buffer, sent to the log and cleared before the next begins.
 */
#include "game/crashhook.h"

#include <dxgi.h>
#include <errno.h>
#include <psapi.h>
#include <stdio.h>
#include <string.h>
#include <tlhelp32.h>

#include "base/crash.h"
#include "base/guard.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/msglog.h"
#include "base/sys.h"
#include "game/gcall.h"
#include "game/gmem.h"
#include "game/pattern.h"
#include "host/main_state.h"

// Set by the three reason hooks before anything else they do, and read when the report is written
// and when deciding whether to end the process.
volatile uint32_t crash_reason = crash_reason_none;

namespace {

// Capacity of the handle array in list_modules; modules beyond it are left out of the list.
constexpr uint32_t module_limit = 1024;
constexpr uint32_t name_chars = 260;
// The filter that was installed before ours; NULL when there was none. crashhook_unhandled_filter
// passes the exception on to it.
LPTOP_LEVEL_EXCEPTION_FILTER previous_filter = NULL;

typedef LONG(NTAPI* query_thread_fn)(HANDLE thread, ULONG info_class, void* info, ULONG length, ULONG* returned);

// The process's modules with their ranges and file names ("???" when unreadable).
struct module_entry {
    uint64_t base;
    uint64_t size;
    char name[name_chars];
};

// The caller owns entries and releases it with heap_free. If the modules cannot be enumerated,
// entries stays NULL and count 0, so the loops over the list do nothing.
struct module_list {
    module_entry* entries;
    uint32_t count;
};

module_list list_modules()
{
    module_list list = {};
    HMODULE* handles = (HMODULE*)heap_alloc(module_limit * sizeof(HMODULE));
    HANDLE process = GetCurrentProcess();
    DWORD needed = 0;
    if (K32EnumProcessModules(process, handles, module_limit * sizeof(HMODULE), &needed)) {
        // needed is in bytes and covers all modules, even those that did not fit: 1600 bytes mean
        // 200 handles, while 9600 would mean 1200 and is cut to the 1024 that were really stored.
        uint32_t count = needed / sizeof(HMODULE);
        if (count > module_limit) count = module_limit;
        list.entries = (module_entry*)heap_alloc((size_t)(count ? count : 1) * sizeof(module_entry));
        for (uint32_t i = 0; i < count; ++i) {
            MODULEINFO info = {};
            // A module that cannot be queried is skipped without using a slot, so list.count can
            // end below count and the filled entries stay contiguous.
            if (!K32GetModuleInformation(process, handles[i], &info, sizeof info)) continue;
            module_entry& e = list.entries[list.count++];
            e.base = (uint64_t)(uintptr_t)info.lpBaseOfDll;
            e.size = info.SizeOfImage;
            if (!K32GetModuleFileNameExA(process, handles[i], e.name, name_chars - 1)) strcpy(e.name, "???");
        }
    }
    heap_free(handles);
    return list;
}

// The module holding address; inclusive end for addresses in code, exclusive
// for thread starts.
const module_entry* module_at(const module_list& list, uint64_t address, bool inclusive_end)
{
    for (uint32_t i = 0; i < list.count; ++i) {
        const module_entry& e = list.entries[i];
        // With base 0x10000 and size 0x2000, address 0x12000 matches when the end is inclusive and
        // not when it is exclusive. The first match in list order wins, so with inclusive ends an
        // address on the border of two adjacent modules goes to the one listed earlier.
        if (address >= e.base && (inclusive_end ? address <= e.base + e.size : address < e.base + e.size))
            return &e;
    }
    return NULL;
}

// The path from its second-to-last backslash on; the whole path with fewer.
const char* short_file(const char* path)
{
    const char* last = strrchr(path, '\\');
    if (!last) return path;
    // Walks back from just before the last backslash: "C:\Games\bin\a.dll" gives "\bin\a.dll". The
    // result points into path, so it lives no longer than the module list does.
    for (const char* p = last - 1; p >= path; --p)
        if (*p == '\\') return p;
    return path;
}

// A text buffer and the number of characters used in it. The struct does not hold the buffer's
// size, so the code that appends must know it.
struct report {
    char* buffer;
    size_t len;
};

// Assumes a buffer of crash_report_bytes. A report over a smaller buffer, such as the one in
// hook_on_hardware_exception, must call crash_append with its own size instead.
#define ADD(r, ...) crash_append((r).buffer, crash_report_bytes, &(r).len, __VA_ARGS__)

void flush(report& r)
{
    // The text goes through "%s" because file names in it may contain percent signs, which must
    // not be read as format directives.
    log_printf_raw("%s", r.buffer);
    r.len = 0;
    r.buffer[0] = 0;
}

void header(report& r, const char* rule, const char* title)
{
    ADD(r, "\t%s\n", rule);
    ADD(r, "\t%s\n", title);
    ADD(r, "\t%s\n", rule);
}

// Carries the device in and the description out through the single void pointer that guard_call
// hands to query_gpu.
struct gpu_query {
    void* device;
    wchar_t description[128];
    bool found;
};

void query_gpu(void* p)
{
    gpu_query* q = (gpu_query*)p;
    IDXGIDevice* dxgi = NULL;
    // Any failure on the way leaves found false, and the report then has no gpu line.
    if (FAILED(((IUnknown*)q->device)->QueryInterface(__uuidof(IDXGIDevice), (void**)&dxgi)) || !dxgi) return;
    IDXGIAdapter* adapter = NULL;
    if (SUCCEEDED(dxgi->GetAdapter(&adapter)) && adapter) {
        DXGI_ADAPTER_DESC desc = {};
        if (SUCCEEDED(adapter->GetDesc(&desc))) {
            memcpy(q->description, desc.Description, sizeof q->description);
            // The copy fills the whole array, so the last character is forced to zero in case the
            // source has no terminator.
            q->description[127] = 0;
            q->found = true;
        }
        adapter->Release();
    }
    dxgi->Release();
}

void section_system(report& r)
{
    header(r, "-------------------", "---- system -------");
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    if (sys_windows_version(&version) == 0) {
        // Windows 11 still reports major version 10 and differs by its build number: build 22631
        // prints as 11.0.22631, build 19045 as 10.0.19045.
        uint32_t major = version.dwBuildNumber >= 22000 ? 11 : version.dwMajorVersion;
        ADD(r, "\twindows: %u.%u.%u\n", major, (unsigned)version.dwMinorVersion, (unsigned)version.dwBuildNumber);
    }
    char cpu[crash_text_bytes] = {};
    // One byte less than the array, so the zero at its end survives whatever is written.
    DWORD cpu_size = sizeof cpu - 1;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                     "ProcessorNameString", RRF_RT_REG_SZ, NULL, cpu, &cpu_size) != ERROR_SUCCESS)
        cpu[0] = 0;
    ADD(r, "\tcpu: %s\n", cpu);
    PERFORMANCE_INFORMATION perf = {};
    perf.cb = sizeof perf;
    if (K32GetPerformanceInfo(&perf, sizeof perf)) {
        // The counts are in pages. 4194304 pages of 4096 bytes are 16384 MB; with 3145728 of them
        // available the line reads "4096MB / 16384MB used". The cast to 64 bits comes before the
        // multiplication.
        uint64_t total = (uint64_t)perf.PhysicalTotal * perf.PageSize;
        uint64_t available = (uint64_t)perf.PhysicalAvailable * perf.PageSize;
        ADD(r, "\tram: %lluMB / %lluMB used\n", (unsigned long long)((total - available) >> 20),
            (unsigned long long)(total >> 20));
    }
    if (g_main.d3d_device) {
        gpu_query q = {};
        q.device = g_main.d3d_device;
        if (guard_call(query_gpu, &q) && q.found) ADD(r, "\tgpu: %ls\n", q.description);
    }
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    typedef const char*(CDECL * wine_version_fn)();
    // Wine's ntdll exports this function and the one in Windows does not, so the line appears only
    // under Wine.
    wine_version_fn wine = ntdll ? (wine_version_fn)(void*)GetProcAddress(ntdll, "wine_get_version") : NULL;
    if (wine) ADD(r, "\twine: %s\n", wine());
    flush(r);
}

bool section_modules(report& r, const module_list& modules, uint64_t rip)
{
    const char* rule = "-----------------------------------------------------------------------------------";
    header(r, rule, "---- module range ----------- file ------------------------------------------------");
    bool rip_valid = false;
    for (uint32_t i = 0; i < modules.count; ++i) {
        const module_entry& e = modules.entries[i];
        // The printed range is one 4096-byte page narrower at both ends: base 0x180000000 with
        // size 0x5000 prints 0x000180001000 to 0x000180004000. The test of rip below uses the full
        // range.
        ADD(r, "\t0x%012llX 0x%012llX %s\n", (unsigned long long)(e.base + 4096),
            (unsigned long long)(e.base + e.size - 4096), e.name);
        if (rip >= e.base && rip <= e.base + e.size) rip_valid = true;
    }
    flush(r);
    return rip_valid;
}

void section_threads(report& r, const module_list& modules)
{
    const char* rule = "-------------------------------------------------------------";
    header(r, rule, "---- thread start --- RIP ---------- file short -------------");
    HMODULE ntdll = g_mod.ntdll ? g_mod.ntdll : GetModuleHandleW(L"ntdll.dll");
    query_thread_fn query = ntdll ? (query_thread_fn)(void*)GetProcAddress(ntdll, "NtQueryInformationThread") : NULL;
    // Without the query function no snapshot is taken, and the section consists of its header
    // alone.
    HANDLE snapshot = query ? CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0) : INVALID_HANDLE_VALUE;
    if (snapshot != INVALID_HANDLE_VALUE) {
        // The snapshot covers the threads of the whole system, so each entry is compared with this
        // process's id.
        DWORD self_process = GetCurrentProcessId();
        DWORD self_thread = GetCurrentThreadId();
        // Allocated before the first thread is suspended, because a stopped thread may hold the
        // heap's lock.
        CONTEXT* context = (CONTEXT*)heap_alloc(sizeof(CONTEXT));
        THREADENTRY32 entry = {};
        // Thread32First fails unless the structure's size is filled in.
        entry.dwSize = sizeof entry;
        for (BOOL ok = Thread32First(snapshot, &entry); ok; ok = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID != self_process) continue;
            HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT |
                                           THREAD_SUSPEND_RESUME,
                                       FALSE, entry.th32ThreadID);
            if (!thread) continue;
            uint64_t start = 0;
            query(thread, 9, &start, sizeof start, NULL);
            const module_entry* owner = module_at(modules, start, false);
            bool have_context = false;
            // The calling thread is left out because suspending itself would stop it for good.
            // Threads whose start lies in no listed module are not suspended either; all of these
            // print "<callthread>" in place of RIP.
            if (owner && entry.th32ThreadID != self_thread) {
                // Suspended only while its registers are read: nothing here may
                // wait for a lock that thread holds.
                memset(context, 0, sizeof(CONTEXT));
                // Tells GetThreadContext which register groups to fill; with zero flags Rip would
                // not be read.
                context->ContextFlags = CONTEXT_FULL;
                if (SuspendThread(thread) != (DWORD)-1) {
                    have_context = GetThreadContext(thread, context) != FALSE;
                    // Runs whether or not the context was read, so each successful suspend is
                    // undone before anything is formatted or logged.
                    ResumeThread(thread);
                }
            }
            const char* file = owner ? short_file(owner->name) : "???";
            if (have_context)
                ADD(r, "\t%5u: 0x%012llX 0x%012llX ", (unsigned)entry.th32ThreadID, (unsigned long long)start,
                    (unsigned long long)context->Rip);
            else
                ADD(r, "\t%5u: 0x%012llX 0x<callthread> ", (unsigned)entry.th32ThreadID, (unsigned long long)start);
            ADD(r, "...%s\n", file);
            CloseHandle(thread);
        }
        heap_free(context);
        CloseHandle(snapshot);
    }
    flush(r);
}

void section_registers(report& r, const CONTEXT* c, int error_number, DWORD last_error)
{
    header(r, "-----------------------------------------------", "---- registers --------------------------------");
    typedef unsigned long long ull;
    ADD(r, "\tRAX: 0x%016llX R8:  0x%016llX\n", (ull)c->Rax, (ull)c->R8);
    ADD(r, "\tRBX: 0x%016llX R9:  0x%016llX\n", (ull)c->Rbx, (ull)c->R9);
    ADD(r, "\tRCX: 0x%016llX R10: 0x%016llX\n", (ull)c->Rcx, (ull)c->R10);
    ADD(r, "\tRDX: 0x%016llX R11: 0x%016llX\n", (ull)c->Rdx, (ull)c->R11);
    ADD(r, "\tRBP: 0x%016llX R12: 0x%016llX\n", (ull)c->Rbp, (ull)c->R12);
    ADD(r, "\tRSP: 0x%016llX R13: 0x%016llX\n", (ull)c->Rsp, (ull)c->R13);
    ADD(r, "\tRSI: 0x%016llX R14: 0x%016llX\n", (ull)c->Rsi, (ull)c->R14);
    ADD(r, "\tRDI: 0x%016llX R15: 0x%016llX\n", (ull)c->Rdi, (ull)c->R15);
    ADD(r, "\tRIP: 0x%016llX\n", (ull)c->Rip);
    uint32_t f = c->EFlags;
    // Picks one flag out of EFlags by its bit number. For 0x246, bits 2, 6 and 9 are set among
    // those printed, so PF, ZF and IF show 1 and the others 0.
    auto bit = [f](int n) { return (unsigned)((f >> n) & 1); };
    ADD(r, "\tRFLAGS: 0x%08lX\n", (unsigned long)f);
    ADD(r, "\tZF: %u PF: %u AF: %u\n", bit(6), bit(2), bit(4));
    ADD(r, "\tOF: %u SF: %u DF: %u\n", bit(11), bit(7), bit(10));
    ADD(r, "\tCF: %u TF: %u IF: %u\n", bit(0), bit(8), bit(9));
    ADD(r, "\tCFLAGS: 0x%08lX\n", (unsigned long)c->ContextFlags);
    ADD(r, "\tGS: 0x%04X FS: 0x%04X\n", (unsigned)c->SegGs, (unsigned)c->SegFs);
    ADD(r, "\tES: 0x%04X DS: 0x%04X\n", (unsigned)c->SegEs, (unsigned)c->SegDs);
    ADD(r, "\tCS: 0x%04X SS: 0x%04X\n", (unsigned)c->SegCs, (unsigned)c->SegSs);
    ADD(r, "\tMXCSR: 0x%08lX\n", (unsigned long)c->MxCsr);
    ADD(r, "\tDR0: 0x%016llX DR3: 0x%016llX\n", (ull)c->Dr0, (ull)c->Dr3);
    ADD(r, "\tDR1: 0x%016llX DR6: 0x%016llX\n", (ull)c->Dr1, (ull)c->Dr6);
    ADD(r, "\tDR2: 0x%016llX DR7: 0x%016llX\n", (ull)c->Dr2, (ull)c->Dr7);
    ADD(r, "\terrno: %d GetLastError: %d\n", error_number, (int)last_error);
    flush(r);
}

// 16-byte lines from start up to end, ">" on the line at mark; a line that
// cannot be read ends the dump with the lines before it.
void dump_lines(report& r, uint64_t start, uint64_t end, uint64_t mark)
{
    for (uint64_t at = start; at < end; at += 16) {
        uint8_t b[16];
        // The line is copied under guard before it is formatted, so formatting works on local
        // bytes and cannot fault on the game's memory.
        if (!guard_copy(b, (const void*)(uintptr_t)at, sizeof b)) break;
        ADD(r,
            "\t0x%012llX%s %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X %02X%02X%02X%02X\n",
            (unsigned long long)at, at == mark ? ">" : ":", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8],
            b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    }
}

const void* as_pointer(uint64_t address) { return (const void*)(uintptr_t)address; }

}  // namespace

// ---- crash paths ----

void hook_on_game_assertion(register_block* regs)
{
    // Stored before the budget check, so the report still knows the reason when the log line is
    // suppressed.
    crash_reason = crash_reason_assertion;
    if (g_main.warning_budget >= guard_warning_limit) return;
    char message[crash_text_bytes], file[crash_text_bytes];
    // At this hook rdi points to the message, rbx to the file name, and the low 32 bits of rsi
    // hold the line number.
    gmem_copy_text(regs->rdi, message, sizeof message);
    gmem_copy_text(regs->rbx, file, sizeof file);
    log_printf("error: intercepted gw2 assertion fail \"%s\", file \"%s\", line %u", message, file,
               (unsigned)(uint32_t)regs->rsi);
}

void hook_on_game_shutdown(register_block* regs)
{
    crash_reason = crash_reason_shutdown;
    if (g_main.warning_budget >= guard_warning_limit) return;
    // Here the message is in rdx and the file name in r8, and no line number is logged.
    char message[crash_text_bytes], file[crash_text_bytes];
    gmem_copy_text(regs->rdx, message, sizeof message);
    gmem_copy_text(regs->r8, file, sizeof file);
    log_printf("error: intercepted gw2 shutdown \"%s\", file \"%s\"", message, file);
}

void hook_on_hardware_exception(register_block* regs)
{
    crash_reason = crash_reason_hardware;
    uint64_t record_address = 0;
    EXCEPTION_RECORD record = {};
    // rcx holds the address of a pointer to the record, so two guarded reads are needed. If either
    // fails, code, address and flags are all reported as 0.
    bool have_record = guard_read(as_pointer(regs->rcx), &record_address) &&
                       guard_read(as_pointer(record_address), &record);
    uint64_t address = have_record ? (uint64_t)(uintptr_t)record.ExceptionAddress : 0;

    module_list modules = list_modules();
    const module_entry* owner = module_at(modules, address, true);
    log_printf("error: intercepted unhandled hardware exception at \"%s :0+x%llX\" thread %u",
               owner ? owner->name : "???", (unsigned long long)(owner ? address - owner->base : address),
               (unsigned)GetCurrentThreadId());
    // owner points into this array, so it is freed only after the log line has used the name and
    // base.
    heap_free(modules.entries);

    char block[crash_text_bytes * 3];
    report r = {block, 0};
    block[0] = 0;
    auto add = [&](const char* format, unsigned long long value) {
        crash_append(block, sizeof block, &r.len, format, value);
    };
    crash_append(block, sizeof block, &r.len, "\t---------------------\n");
    crash_append(block, sizeof block, &r.len, "\t---- info -----------\n");
    crash_append(block, sizeof block, &r.len, "\t---------------------\n");
    add("\tcode:    %12llX\n", have_record ? (unsigned long long)record.ExceptionCode : 0);
    add("\taddress: %12llX\n", (unsigned long long)address);
    add("\tflags:   %12llX\n", have_record ? (unsigned long long)record.ExceptionFlags : 0);
    log_printf_raw("%s", block);
}

void crashhook_write_report(const CONTEXT* ctx)
{
    // errno and the last error are read first, since the allocations, system calls and logging
    // below can overwrite both.
    int error_number = errno;
    DWORD last_error = GetLastError();
    CONTEXT* context = (CONTEXT*)heap_alloc(sizeof(CONTEXT));
    // A null or unreadable context becomes all zeros, so the system, module and thread sections
    // are still written.
    if (!ctx || !guard_copy(context, ctx, sizeof(CONTEXT))) memset(context, 0, sizeof(CONTEXT));

    module_list modules = list_modules();
    if (crash_reason == crash_reason_none) {
        msglog_add(msglog_get(), msglog_channel_errors,
                   "<c=#%s>error</c>: client crash report generator called, crash reason unknown. info in zeqfal.log",
                   msglog_colour_red);
        log_printf("error: client crash report generator called, crash reason unknown");
    }
    report r = {(char*)heap_alloc(crash_report_bytes), 0};

    section_system(r);
    // The module list is taken once and shared by this section and the thread section; the result
    // decides below whether code bytes are dumped.
    bool rip_valid = section_modules(r, modules, context->Rip);
    section_threads(r, modules);
    section_registers(r, context, error_number, last_error);

    // Faults while reading the game's bytes end a dump; they are no news.
    module_tls* tls = module_tls_get();
    // The thread's earlier value is kept and put back after the trace, so a caller that was
    // already quiet stays so.
    uint32_t was_quiet = tls->quiet;
    tls->quiet = 1;

    const char* rule = "---------------------------------------------------";
    header(r, rule, "---- code ----- 0 ------ 4 ------ 8 ------ C ------");
    uint64_t rip = context->Rip;
    if (rip_valid && guard_probe(as_pointer(rip), 4)) {
        // Starts 64 bytes before RIP, or at RIP when those bytes are unreadable. For RIP 0x7000
        // the dump runs from 0x6FC0 up to 0x7040, eight lines with the fifth marked.
        uint64_t start = guard_probe(as_pointer(rip - 64), 4) ? rip - 64 : rip;
        dump_lines(r, start, rip + 64, rip);
    } else {
        ADD(r, "\tinvalid RIP\n");
    }
    flush(r);

    header(r, rule, "---- stack ---- 0 ------ 4 ------ 8 ------ C ------");
    uint64_t rsp = context->Rsp;
    // Up to 96 bytes below RSP and 512 above it are shown: 608 bytes, or 38 lines with the seventh
    // marked. If the lower bytes are unreadable the dump starts at RSP.
    uint64_t start = guard_probe(as_pointer(rsp - 96), 4) ? rsp - 96 : rsp;
    if (guard_probe(as_pointer(start), 4)) dump_lines(r, start, rsp + 512, rsp);
    else ADD(r, "\tinvalid RSP\n");
    flush(r);

    // The trace depends on a readable stack but not on a valid RIP, so it is attempted even when
    // the code section said "invalid RIP".
    if (guard_probe(as_pointer(rsp), 4)) {
        header(r, "--------------------------------------------------------",
               "---- trace ---- frame -------- RVA ------ file short ---");
        r.len = crash_stack_trace(context, r.buffer, crash_report_bytes, 99);
        flush(r);
    }
    tls->quiet = was_quiet;

    heap_free(r.buffer);
    heap_free(modules.entries);
    heap_free(context);
}

void hook_crash_report(register_block* regs)
{
    // At this hook rdi holds the address of the CONTEXT. The report is written before the checks
    // below, so it exists even when the process is allowed to go on.
    crashhook_write_report((const CONTEXT*)(uintptr_t)regs->rdi);
    if (crash_reason == crash_reason_none) return;
    // The one game build named here keeps its own crash handling.
    if (g_main.ueh_filter == gcall_game_build()) return;
    // Must come before TerminateProcess, which ends the process at once without running exit
    // handlers or DLL detach code.
    crash_finalise();
    TerminateProcess(GetCurrentProcess(), 1);
}

// ---- the same road from the unhandled-exception filter ----

LONG WINAPI crashhook_unhandled_filter(EXCEPTION_POINTERS* pointers)
{
    // The filter has no hooked registers, so it fills a block by hand with the one register each
    // hook reads: rcx for the exception, rdi for the context.
    register_block regs = {};
    regs.rcx = (uint64_t)(uintptr_t)pointers;   // its first pointer is the record
    hook_on_hardware_exception(&regs);
    regs = {};
    regs.rdi = (uint64_t)(uintptr_t)(pointers ? pointers->ContextRecord : NULL);
    // The call before has set the hardware reason, so this one ends the process unless the game
    // build is the one named in ueh_filter. Only in that case does control reach the previous
    // filter.
    hook_crash_report(&regs);
    return previous_filter ? previous_filter(pointers) : EXCEPTION_CONTINUE_SEARCH;
}

void crashhook_install_filter()
{
    LPTOP_LEVEL_EXCEPTION_FILTER old = SetUnhandledExceptionFilter(crashhook_unhandled_filter);
    // A second install gets our own filter back as the old one. Storing it would make the filter
    // call itself without end, so the earlier previous_filter is kept.
    if (old != crashhook_unhandled_filter) previous_filter = old;
}
