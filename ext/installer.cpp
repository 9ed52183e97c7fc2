/*
 * Replaces the add-on's module in a running game and starts the game again. The entry point passes
 * its argument string to the run function, which parses out a process id and restart parameters,
 * then works from that process: its executable path gives the folder to search for an update, and
 * its module list gives the file to replace. Refusals about the update file or the module list
 * come before the game is ended. After that the order is fixed: wait for exit, obtain the target
 * file exclusively, swap it, relaunch. Failures up to the swap are shown through a replaceable
 * message function and returned as a result code.
 */
#include "ext/installer.h"

#include <psapi.h>
#include <shellapi.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "base/heap.h"
#include "base/log.h"
#include "ext/pe_file.h"
#include "base/sys.h"
#include "base/web.h"
#include "ext/update.h"

void (*installer_message)(const wchar_t*) = installer_message_box;
// Together with the wait below this also bounds the wait for the game's exit: 10 * 500 = 5000 ms.
uint32_t installer_open_attempts = 10;
uint32_t installer_open_wait_ms = 500;

namespace {

constexpr uint32_t path_chars = 260;      // 520-byte blocks
constexpr uint32_t message_chars = 4096;
constexpr uint32_t module_room = 1024;

// The block is zeroed and at most 4095 characters are written, so longer text is cut but stays
// terminated. If the allocation fails, nothing is shown.
void message(const wchar_t* format, ...)
{
    wchar_t* text = (wchar_t*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, message_chars * sizeof(wchar_t));
    if (!text) return;
    va_list args;
    va_start(args, format);
    _vsnwprintf(text, message_chars - 1, format, args);
    va_end(args);
    installer_message(text);
    HeapFree(GetProcessHeap(), 0, text);
}

// The system text of the last error, as wide text for the messages.
struct error_text {
    // Construct this directly after the failing call: the code is captured in the initializer,
    // before the conversion or a later call can change the last error.
    DWORD code;
    wchar_t text[512];
    error_text() : code(GetLastError())
    {
        if (!MultiByteToWideChar(CP_UTF8, 0, log_error_text(code), -1, text, 512)) text[0] = 0;
        text[511] = 0;
    }
};

// The same bytes in both files (digests of the whole files).
bool same_content(const wchar_t* a, const wchar_t* b)
{
    char* da = NULL;
    char* db = NULL;
    bool same = md5_file_hex(a, &da, CALG_MD5) && md5_file_hex(b, &db, CALG_MD5) && strcmp(da, db) == 0;
    heap_free(da);
    heap_free(db);
    return same;
}

// Copy beside the target, check the copy, then one replacing move: until the
// move the old module is untouched, and the move either happens or not.
bool replace_module(const wchar_t* source, const wchar_t* target, wchar_t* staged)
{
    // FALSE lets the copy overwrite a staged file left by an earlier run.
    if (!CopyFileW(source, staged, FALSE)) {
        // The caller reports the last error, so it is kept across the delete, which may set its
        // own.
        DWORD error = GetLastError();
        DeleteFileW(staged);   // a copy cut short
        SetLastError(error);
        return false;
    }
    if (!same_content(source, staged) || pe_file_check(staged, "c_closeandupdate") != pe_file_ok) {
        DeleteFileW(staged);
        // A failed comparison or check need not leave a meaningful system error, so one is set for
        // the caller's message.
        SetLastError(ERROR_FILE_CORRUPT);
        return false;
    }
    // The staged file lies in the target's folder, so this is a rename on one volume; no copy
    // fallback is requested.
    if (!MoveFileExW(staged, target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD error = GetLastError();
        DeleteFileW(staged);
        SetLastError(error);
        return false;
    }
    return true;
}

}  // namespace

void installer_message_box(const wchar_t* text)
{
    MessageBoxW(NULL, text, NULL, MB_OK);
}

// The first character is skipped as the opening quote of the whole argument. Example:
// "1234,"C:\g\a.exe" -x 1" gives id 1234, and the text after the path's closing quote, with its
// leading space and without the final quote, becomes the parameters. Missing arguments give id 0
// and empty parameters.
void installer_parse(const char* arguments, uint32_t* process_id, wchar_t* parameters, uint32_t chars)
{
    *process_id = 0;
    parameters[0] = 0;
    if (!arguments || !arguments[0]) return;
    char* after = NULL;
    *process_id = (uint32_t)strtoul(arguments + 1, &after, 10);
    const char* p = after;
    if (*p == ',') ++p;
    const char* rest = NULL;
    if (*p == '"') {
        const char* close = strchr(p + 1, '"');
        if (close) rest = close + 1;
    } else if (*p) {
        // An executable path given without quotes ends at the first space.
        rest = strchr(p, ' ');
    }
    if (!rest) return;
    size_t length = strlen(rest);
    // Without the closing quote of the whole argument.
    if (length && rest[length - 1] == '"') --length;
    if (!length) return;
    // The length is explicit, so no terminator is written and one character is reserved for it.
    // Text that does not fit makes the call return 0, which leaves the parameters empty, not
    // shortened.
    int n = MultiByteToWideChar(CP_ACP, 0, rest, (int)length, parameters, (int)chars - 1);
    parameters[n > 0 ? n : 0] = 0;
}

uint32_t installer_run(const char* arguments)
{
    uint32_t process_id = 0;
    wchar_t parameters[path_chars];
    installer_parse(arguments, &process_id, parameters, path_chars);

    HANDLE heap = GetProcessHeap();
    // One zeroed block holds four path buffers: exe, target, staged and candidate. Writers are
    // given 259 characters, so the last one stays zero as terminator.
    wchar_t* exe = (wchar_t*)HeapAlloc(heap, HEAP_ZERO_MEMORY, 4 * path_chars * sizeof(wchar_t));
    wchar_t* folder = (wchar_t*)HeapAlloc(heap, HEAP_ZERO_MEMORY, path_chars * sizeof(wchar_t));
    wchar_t* source = (wchar_t*)HeapAlloc(heap, HEAP_ZERO_MEMORY, path_chars * sizeof(wchar_t));
    HMODULE* modules = (HMODULE*)HeapAlloc(heap, HEAP_ZERO_MEMORY, module_room * sizeof(HMODULE));
    if (!exe || !folder || !source || !modules) {
        HeapFree(heap, 0, exe);
        HeapFree(heap, 0, folder);
        HeapFree(heap, 0, source);
        HeapFree(heap, 0, modules);
        return installer_no_process;
    }
    wchar_t* target = exe + path_chars;
    wchar_t* staged = exe + 2 * path_chars;
    wchar_t* candidate = exe + 3 * path_chars;
    uint32_t result = installer_done;
    HANDLE game = NULL;

    // Runs once; a break jumps to the shared cleanup with the result already set.
    do {
        game = OpenProcess(PROCESS_ALL_ACCESS, FALSE, process_id);
        if (!game) {
            error_text e;
            message(L"failed to open parent process: error %d (%ls)", (int)e.code, e.text);
            result = installer_no_process;
            break;
        }
        // Read while the process still exists: the search folder and the later restart both depend
        // on this path.
        K32GetModuleFileNameExW(game, NULL, exe, path_chars - 1);
        wcsncpy(folder, exe, path_chars - 1);
        wchar_t* slash = wcsrchr(folder, L'\\');
        if (slash) slash[1] = 0;
        else folder[0] = 0;
        _snwprintf(candidate, path_chars - 1, L"%lsaddons\\zeqfal\\*.dll_update", folder);

        WIN32_FIND_DATAW found;
        HANDLE find = FindFirstFileW(candidate, &found);
        bool have = false;
        if (find != INVALID_HANDLE_VALUE) {
            do {
                // In this loop continue still advances to the next entry; the first entry that is
                // not a directory decides the outcome.
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
                have = wcsstr(found.cFileName, L"dll_update") != NULL;
                break;
            } while (FindNextFileW(find, &found));
            FindClose(find);
        }
        if (!have) {
            message(L"failed to find zeqfal dll_update file, update aborted");
            result = installer_no_update;
            break;
        }
        _snwprintf(source, path_chars - 1, L"%lsaddons\\zeqfal\\%ls", folder, found.cFileName);
        // Nothing that could not run the entry replaces a working module.
        if (pe_file_check(source, "c_closeandupdate") != pe_file_ok) {
            message(L"invalid zeqfal update file, update aborted\n\nfile: %ls", source);
            result = installer_bad_update;
            break;
        }

        DWORD needed = 0;
        if (!K32EnumProcessModules(game, modules, module_room * sizeof(HMODULE), &needed) ||
            needed < sizeof(HMODULE)) {
            error_text e;
            message(L"failed to find zeqfal in process module list: error %d (%ls)", (int)e.code, e.text);
            result = installer_no_modules;
            break;
        }
        uint32_t count = needed / sizeof(HMODULE);
        // The byte count covers the whole module list, even what did not fit. With 8-byte handles,
        // 8800 bytes means 1100 modules, but only 1024 were stored.
        if (count > module_room) count = module_room;
        bool have_target = false, multiple = false;
        // The target is recognised by its export, not its file name. A second match ends the loop,
        // since there would be no telling which file to replace.
        for (uint32_t i = 0; i < count && !multiple; ++i) {
            candidate[0] = 0;
            if (!K32GetModuleFileNameExW(game, modules[i], candidate, path_chars - 1)) continue;
            if (pe_file_check(candidate, "c_closeandupdate") != pe_file_ok) continue;
            if (have_target) multiple = true;
            else {
                wcscpy(target, candidate);
                have_target = true;
            }
        }
        if (multiple) {
            message(L"multiple zeqfal modules detected, update aborted");
            result = installer_multiple;
            break;
        }
        if (!have_target) {
            // No system call failed here, so the message needs an error set for it.
            SetLastError(ERROR_MOD_NOT_FOUND);
            error_text e;
            message(L"failed to find zeqfal in process module list: error %d (%ls)", (int)e.code, e.text);
            result = installer_not_found;
            break;
        }

        TerminateProcess(game, 0);
        // The module's file stays mapped until the process is gone.
        WaitForSingleObject(game, installer_open_attempts * installer_open_wait_ms);
        CloseHandle(game);
        // Keeps the cleanup at the end from closing the handle twice.
        game = NULL;

        HANDLE lock = INVALID_HANDLE_VALUE;
        for (uint32_t attempt = 0; attempt < installer_open_attempts; ++attempt) {
            if (attempt) Sleep(installer_open_wait_ms);
            // Share mode 0 makes the open fail while anyone else has the file open, so success
            // shows the old module has been let go. Ten attempts have nine pauses between them,
            // 4500 ms.
            lock = CreateFileW(target, GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
            if (lock != INVALID_HANDLE_VALUE) break;
        }
        if (lock == INVALID_HANDLE_VALUE) {
            error_text e;
            message(L"failed to open target zeqfal dll: error %d (%ls)\n\nfile: %ls", (int)e.code, e.text, target);
            result = installer_locked;
            break;
        }
        // Must be closed before the swap: held without sharing, it would block the replacing move.
        CloseHandle(lock);
        Sleep(installer_open_wait_ms);

        _snwprintf(staged, path_chars - 1, L"%ls.new", target);
        if (!replace_module(source, target, staged)) {
            error_text e;
            message(L"failed to copy zeqfal update: error %d (%ls)\n\nsource file: %ls\ntarget file: %ls",
                    (int)e.code, e.text, source, target);
            result = installer_copy_failed;
            break;
        }

        SHELLEXECUTEINFOW info = {};
        info.cbSize = sizeof info;
        info.fMask = SEE_MASK_NOCLOSEPROCESS;
        // An elevated installer asks for an elevated start of the game too.
        info.lpVerb = sys_is_elevated() ? L"runas" : NULL;
        info.lpFile = exe;
        info.lpParameters = parameters[0] ? parameters : NULL;
        info.nShow = SW_SHOW;
        // The new module is already in place here, so a failed start changes only the result code.
        // On success a process handle may be returned, and it is ours to close.
        if (!ShellExecuteExW(&info)) result = installer_restart_failed;
        else if (info.hProcess) CloseHandle(info.hProcess);
    } while (false);

    if (game) CloseHandle(game);
    HeapFree(heap, 0, modules);
    HeapFree(heap, 0, source);
    HeapFree(heap, 0, folder);
    HeapFree(heap, 0, exe);
    return result;
}

// Has the signature rundll32 calls. The exported name must match the string given to the file
// checks above, or updates and the loaded module would no longer be recognised. The result code is
// dropped here.
extern "C" void CALLBACK c_closeandupdate(HWND, HINSTANCE, LPSTR arguments, int)
{
    installer_run(arguments);
}
