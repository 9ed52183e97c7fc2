/*
 * Runs a program with its output caught in a pipe, and offers the small file and folder helpers a
 * test needs around that. child_run builds the child's environment, starts it, then alternates
 * between emptying the pipe and waiting for the exit, until the child ends or the time is up.
 * Failures are told through return values: an unset started flag, an empty string or false.
 */
#include "support/child.h"
#include <shellapi.h>
#include <stdio.h>
#include <vector>

child_result child_run(const std::wstring& command_line, const wchar_t* folder, const std::wstring& env_extra,
                       uint32_t timeout_ms) {
    child_result r;
    SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
    HANDLE rd = NULL, wr = NULL;
    if (!CreatePipe(&rd, &wr, &sa, 0)) return r;
    // The child should inherit just the write end; the read end stays private to this process.
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);

    // Environment: ours, with the extra entries replacing same-named ones.
    std::vector<std::wstring> vars;
    wchar_t* env = GetEnvironmentStringsW();
    // The block is a row of zero-terminated strings closed by an empty one.
    for (wchar_t* p = env; *p; p += wcslen(p) + 1) vars.push_back(p);
    FreeEnvironmentStringsW(env);
    size_t start = 0;
    while (start < env_extra.size()) {
        size_t end = env_extra.find(L'\n', start);
        if (end == std::wstring::npos) end = env_extra.size();
        std::wstring entry = env_extra.substr(start, end - start);
        start = end + 1;
        size_t eq = entry.find(L'=');
        if (eq == std::wstring::npos) continue;
        // The equals sign stays part of the name, so PATH= does not also match PATHEXT=.
        std::wstring name = entry.substr(0, eq + 1);
        for (size_t i = 0; i < vars.size(); i++)
            if (_wcsnicmp(vars[i].c_str(), name.c_str(), name.size()) == 0) vars.erase(vars.begin() + i--);
        vars.push_back(entry);
    }
    std::wstring block;
    for (auto& v : vars) { block += v; block.push_back(0); }
    block.push_back(0);

    STARTUPINFOW si = {sizeof si};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = wr;
    si.hStdError = wr;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, so it gets a copy.
    std::wstring cmd = command_line;
    if (!CreateProcessW(NULL, &cmd[0], NULL, NULL, TRUE, CREATE_UNICODE_ENVIRONMENT, &block[0], folder, &si, &pi)) {
        char why[96];
        snprintf(why, sizeof why, "CreateProcessW failed: error %lu\n", GetLastError());
        r.output = why;
        CloseHandle(rd);
        CloseHandle(wr);
        return r;
    }
    r.started = true;
    // With our write end closed, the pipe's writers are on the child's side only.
    CloseHandle(wr);
    DWORD begin = GetTickCount();
    char buf[4096];
    for (;;) {
        DWORD avail = 0;
        // Reading an empty pipe would block and keep the timeout from being checked, so the loop
        // peeks first.
        if (PeekNamedPipe(rd, NULL, 0, NULL, &avail, NULL) && avail) {
            DWORD got = 0;
            if (ReadFile(rd, buf, sizeof buf, &got, NULL) && got) r.output.append(buf, got);
            continue;
        }
        if (WaitForSingleObject(pi.hProcess, 20) == WAIT_OBJECT_0) {
            // The child may have written between the last peek and its exit; this collects that
            // rest.
            DWORD got = 0;
            while (PeekNamedPipe(rd, NULL, 0, NULL, &avail, NULL) && avail &&
                   ReadFile(rd, buf, sizeof buf, &got, NULL) && got)
                r.output.append(buf, got);
            break;
        }
        // The unsigned difference stays right when the tick count wraps to zero.
        if (GetTickCount() - begin > timeout_ms) {
            r.timed_out = true;
            TerminateProcess(pi.hProcess, 0xDEAD);
            // Termination is not immediate; without the wait the exit code could still read as
            // running.
            WaitForSingleObject(pi.hProcess, 5000);
            break;
        }
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    r.exit_code = code;
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(rd);
    return r;
}

std::wstring dir_make_temp(const wchar_t* prefix) {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    // Creating the folder is itself the test for a free name: if x-1234-0 exists, x-1234-1 is
    // tried. Any other error ends the search with an empty string.
    for (unsigned i = 0;; i++) {
        wchar_t path[MAX_PATH];
        _snwprintf(path, MAX_PATH, L"%ls%ls-%lu-%u", tmp, prefix, GetCurrentProcessId(), i);
        if (CreateDirectoryW(path, NULL)) return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return L"";
    }
}

void dir_remove(const std::wstring& path) {
    std::wstring from = path;
    // pFrom is a list of paths that must end in two zeros.
    from.push_back(0);
    from.push_back(0);
    SHFILEOPSTRUCTW op = {};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SILENT;
    SHFileOperationW(&op);
}

bool file_copy(const std::wstring& from, const std::wstring& to) {
    return CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
}

std::string file_read(const std::wstring& path) {
    std::string data;
    // The wide sharing flags allow reading a file that another process still holds open. A file
    // that can't be opened reads as empty.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                           OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) return data;
    char buf[65536];
    DWORD got = 0;
    while (ReadFile(h, buf, sizeof buf, &got, NULL) && got) data.append(buf, got);
    CloseHandle(h);
    return data;
}

bool file_exists(const std::wstring& path) {
    // True for folders as well.
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::wstring path_from_build(const char* unix_path) {
    std::wstring w = L"Z:";
    for (const char* p = unix_path; *p; p++) w.push_back(*p == '/' ? L'\\' : (wchar_t)*p);
    return w;
}
