// Runs a program as a child process (inside Wine, from a test executable) and
// collects its standard output and exit code, with a timeout.
#pragma once
#include <windows.h>
#include <stdint.h>
#include <string>

struct child_result {
    bool started = false;
    bool timed_out = false;
    uint32_t exit_code = 0;
    std::string output;   // standard output and standard error, as bytes
};

// command_line is passed as is; env_extra ("NAME=value" lines separated by \n) is added
// to (or replaces in) this process's environment; folder is the working folder (or NULL).
child_result child_run(const std::wstring& command_line, const wchar_t* folder = NULL,
                       const std::wstring& env_extra = L"", uint32_t timeout_ms = 60000);

// A fresh empty folder under the temporary folder; removed by dir_remove.
std::wstring dir_make_temp(const wchar_t* prefix);
void dir_remove(const std::wstring& path);
bool file_copy(const std::wstring& from, const std::wstring& to);
std::string file_read(const std::wstring& path);
bool file_exists(const std::wstring& path);
// Windows form of a build path given in Unix form (Z:\...).
std::wstring path_from_build(const char* unix_path);
