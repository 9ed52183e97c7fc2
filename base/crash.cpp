/*
 * Turns a thread context into a readable stack trace and carries out the end of a crash. The trace
 * is built piece by piece with crash_append, and one dbghelp symbol session, shared between
 * traces, is used under module_lock. crash_finalise runs in the crashing process: it closes and
 * copies the log, then starts rundll32 on this same module and waits. The new process enters at
 * c_exceptionerrormsg, which shows the message and opens the copied log. The two steps that reach
 * outside, starting the notice and opening the file, go through replaceable function pointers.
 */
#include "base/crash.h"

#include <dbghelp.h>
#include <shellapi.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "base/heap.h"
#include "host/main_state.h"

void crash_append(char* buffer, size_t size, size_t* len, const char* format, ...)
{
    // *len must be the position of the terminating NUL. When that is the last byte, there is no
    // room for text.
    if (*len + 1 >= size) return;
    size_t room = size - *len;
    // 384 characters and the terminator.
    if (room > 385) room = 385;
    va_list args;
    va_start(args, format);
    // The result is the length the full text would need, not what was stored. With room 10 and a
    // 25-character text, 9 characters fit, so *len may advance by 9 only.
    int n = vsnprintf(buffer + *len, room, format, args);
    va_end(args);
    if (n < 0) {
        // A failed format may have left partial output, so the old end of the text is restored.
        buffer[*len] = 0;
        return;
    }
    *len += (size_t)n < room ? (size_t)n : room - 1;
}

// SizeOfStruct tells dbghelp which version of the record the caller has, so the second attempt
// differs only in claiming the shorter one.
static bool crash_module_info(HANDLE process, DWORD64 pc, IMAGEHLP_MODULE64* info)
{
    memset(info, 0, sizeof *info);
    info->SizeOfStruct = sizeof *info;
    if (SymGetModuleInfo64(process, pc, info)) return true;
    // Older image-help libraries only know the record without the pdb fields.
    memset(info, 0, sizeof *info);
    info->SizeOfStruct = offsetof(IMAGEHLP_MODULE64, LoadedPdbName);
    return SymGetModuleInfo64(process, pc, info) != FALSE;
}

// The symbol session stays open between traces: a fresh one costs hundreds
// of milliseconds under Wine, a module-list refresh a few. A session that
// someone else closed (refresh fails) is opened again. Under module_lock.
static bool crash_symbols_open = false;

static void crash_symbols_ready(HANDLE process)
{
    // The refresh also picks up modules loaded since the previous trace.
    if (crash_symbols_open && SymRefreshModuleList(process)) return;
    // SymInitialize must not be repeated for the same process handle without a cleanup in between.
    SymCleanup(process);
    SymSetOptions(SYMOPT_ALLOW_ZERO_ADDRESS | SYMOPT_DEFERRED_LOADS | SYMOPT_UNDNAME);
    // On failure the flag stays false, so the next trace tries again. The current one still goes
    // on with whatever the calls below can deliver.
    crash_symbols_open = SymInitialize(process, NULL, TRUE) != FALSE;
}

size_t crash_stack_trace(const CONTEXT* ctx, char* buffer, size_t size, uint32_t frame_limit)
{
    if (!buffer || !size) return 0;
    // Bounded search: text without a terminator is cut at size - 1 instead of being read past the
    // buffer.
    size_t len = strnlen(buffer, size - 1);
    buffer[len] = 0;
    // Without a context the existing text is returned unchanged. guard_filter relies on this when
    // it has no exception pointers.
    if (!ctx) return len;

    // The walk changes the context it is given.
    CONTEXT* context = (CONTEXT*)heap_alloc(sizeof(CONTEXT));
    memcpy(context, ctx, sizeof(CONTEXT));
    STACKFRAME64 frame = {};
    frame.AddrPC.Offset = context->Rip;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = context->Rbp;
    frame.AddrFrame.Mode = AddrModeFlat;
    frame.AddrStack.Offset = context->Rsp;
    frame.AddrStack.Mode = AddrModeFlat;

    // The symbol name is stored behind the fixed part of the record, hence the 256 extra bytes
    // that MaxNameLength announces.
    IMAGEHLP_SYMBOL64* symbol =
        (IMAGEHLP_SYMBOL64*)heap_alloc(sizeof(IMAGEHLP_SYMBOL64) + 256);
    IMAGEHLP_MODULE64* module = (IMAGEHLP_MODULE64*)heap_alloc(sizeof(IMAGEHLP_MODULE64));
    char* name = (char*)heap_alloc(256);

    HANDLE process = GetCurrentProcess();
    HANDLE thread = GetCurrentThread();

    // The symbol handler is not thread-safe.
    lock_enter(&module_lock);
    crash_symbols_ready(process);

    uint32_t written = 0;
    while (written < frame_limit) {
        if (!StackWalk64(IMAGE_FILE_MACHINE_AMD64, process, thread, &frame, context, NULL,
                         SymFunctionTableAccess64, SymGetModuleBase64, NULL))
            break;
        DWORD64 pc = frame.AddrPC.Offset;
        memset(symbol, 0, sizeof(IMAGEHLP_SYMBOL64) + 256);
        symbol->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL64);
        symbol->MaxNameLength = 256;
        DWORD64 displacement = 0;
        bool named = SymGetSymFromAddr64(process, pc, &displacement, symbol) != FALSE;
        name[0] = 0;
        // If undecorating fails, the raw symbol name is used.
        if (named && !SymUnDName64(symbol, name, 256)) snprintf(name, 256, "%s", symbol->Name);
        // The trace prints pc minus this base: 0x180001234 in a module loaded at 0x180000000
        // appears as 0001234. Outside any module the base is 0 and the full address is printed.
        DWORD64 base = SymGetModuleBase64(process, pc);
        bool have_module = crash_module_info(process, pc, module);

        crash_append(buffer, size, &len, "\t0x%012llX: 0x%012llX :0+%07llX",
                     (unsigned long long)pc, (unsigned long long)frame.AddrFrame.Offset,
                     (unsigned long long)(pc - base));
        if (have_module && module->ModuleName[0])
            crash_append(buffer, size, &len, " %s", module->ModuleName);
        SYM_TYPE kind = have_module ? module->SymType : SymNone;
        bool system_image = have_module && strstr(module->LoadedImageName, "WINDOWS");
        // With only an export table, the nearest export may belong to quite another function, so
        // such names are left out. They are accepted for images whose path contains "WINDOWS",
        // compared case-sensitively, and then marked as coming from an export.
        if (named && ((kind != SymNone && kind != SymExport) || system_image)) {
            crash_append(buffer, size, &len, "@%s", name);
            if (kind == SymExport) crash_append(buffer, size, &len, " (via export)");
        }
        crash_append(buffer, size, &len, "\n");
        ++written;
    }
    // Also true when the stack ends exactly at the limit, which reports 0 skipped. With a limit of
    // 6, a 20-frame stack gives 6 lines and 14 skipped.
    if (written == frame_limit) {
        // A corrupt stack can make the walk repeat itself; the count is capped.
        uint32_t skipped = 0;
        while (skipped < 100000 &&
               StackWalk64(IMAGE_FILE_MACHINE_AMD64, process, thread, &frame, context, NULL,
                           SymFunctionTableAccess64, SymGetModuleBase64, NULL))
            ++skipped;
        crash_append(buffer, size, &len, "\t... additional %u frames skipped\n", skipped);
    }

    lock_leave(&module_lock);
    heap_free(name);
    heap_free(module);
    heap_free(symbol);
    heap_free(context);
    return len;
}

// ---- crash finalisation ----

static volatile LONG crash_in_progress = 0;

void crash_run_notice_process(const wchar_t* application, wchar_t* command_line)
{
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(application, command_line, NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi))
        return;
    // Keeps the crashing process alive until the user has closed the notice. If the process could
    // not be started, the function has already returned.
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

void (*crash_run_notice)(const wchar_t*, wchar_t*) = crash_run_notice_process;

void crash_finalise()
{
    // The exchange returns the old value, so exactly one thread sees 0 and goes on. The flag is
    // not cleared afterwards, and a second crashing thread ends only itself, leaving the first to
    // finish the notice.
    if (InterlockedExchange(&crash_in_progress, 1)) ExitThread(1);

    const size_t path_chars = 768;
    wchar_t* last_crash = (wchar_t*)heap_alloc(path_chars * sizeof(wchar_t));
    bool copied = false;
    HANDLE log = g_main.log_file;
    if (log != INVALID_HANDLE_VALUE && log != NULL) {
        // Later log writes go nowhere.
        g_main.log_file = INVALID_HANDLE_VALUE;
        // The log is flushed and closed before the copy, so that the copy holds the last lines.
        FlushFileBuffers(log);
        CloseHandle(log);
        if (g_main.addon_dir && g_main.log_path) {
            swprintf(last_crash, path_chars, L"%ls\\zeqfal_lastcrash.log", g_main.addon_dir);
            // Removed first, so that a failed copy cannot leave an earlier crash's log under this
            // name.
            DeleteFileW(last_crash);
            copied = CopyFileW(g_main.log_path, last_crash, FALSE) != FALSE;
        }
    }
    // "fail" tells the notice to open no file, either because there is no copy or because the
    // user's setting asks for none.
    const wchar_t* argument = copied && !g_main.ignore_error_log ? last_crash : L"fail";

    wchar_t* module_path = (wchar_t*)heap_alloc(385 * sizeof(wchar_t));
    GetModuleFileNameW(g_mod.module_handle, module_path, 384);
    // Never a bare "rundll32.exe": that name is searched in the game's folder first.
    wchar_t* rundll = (wchar_t*)heap_alloc(MAX_PATH * 2 * sizeof(wchar_t));
    UINT n = GetSystemDirectoryW(rundll, MAX_PATH);
    // A result of MAX_PATH or more means the buffer was too small. The string is emptied so that
    // wcscat has a terminated text to extend.
    if (n == 0 || n >= MAX_PATH) rundll[0] = 0;
    wcscat(rundll, L"\\rundll32.exe");

    const size_t command_chars = 4096;
    wchar_t* command = (wchar_t*)heap_alloc(command_chars * sizeof(wchar_t));
    // The quotes keep paths with spaces together, and rundll32 expects the entry name after a
    // comma directly behind the module. The quotes round the last argument reach
    // c_exceptionerrormsg as part of its text.
    swprintf(command, command_chars, L"\"%ls\" \"%ls\",c_exceptionerrormsg \"%ls\"", rundll,
             module_path, argument);
    crash_run_notice(rundll, command);

    heap_free(command);
    heap_free(rundll);
    heap_free(module_path);
    heap_free(last_crash);
}

// ---- crash notice (inside rundll32) ----

static void crash_open_file_shell(const char* file)
{
    SHELLEXECUTEINFOA info = {};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpFile = file;
    info.lpParameters = "";
    info.nShow = SW_SHOWNORMAL;
    // The mask asks for a process handle that the caller must close. It can be NULL even on
    // success, for instance when a running program takes over the file.
    if (ShellExecuteExA(&info) && info.hProcess) CloseHandle(info.hProcess);
}

void (*crash_open_file)(const char*) = crash_open_file_shell;

extern "C" void CALLBACK c_exceptionerrormsg(HWND, HINSTANCE, LPSTR command_line, int)
{
    // Blocks until the box is closed. Since the game waits for this process, it stays up for that
    // long.
    MessageBoxA(NULL,
                "Intercepted unhandled exception in GW2 process. Game will terminate when this "
                "box is closed",
                NULL, MB_OK);
    // The comparison includes the quotes because rundll32 passes on the rest of the command line
    // as it was written.
    if (!command_line || strcmp(command_line, "\"fail\"") == 0) return;
    crash_open_file(command_line);
}
