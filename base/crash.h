// Stack traces for the guard's warnings and the crash report, the last step of
// a crash (close and copy the log, show the notice in a separate process) and
// the rundll32 entry that shows the notice.
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>

// Appends one formatted text of at most 384 bytes at *len of the text in
// buffer (size bytes in all), keeping it NUL-terminated; a full buffer takes
// nothing more.
void crash_append(char* buffer, size_t size, size_t* len, const char* format, ...)
    __attribute__((format(gnu_printf, 4, 5)));

// Appends a trace of the thread state in ctx to the NUL-terminated text in
// buffer (size bytes in all): at most frame_limit frame lines, then, when the
// limit was reached, "\t... additional %u frames skipped\n". Returns the length
// of the whole text in buffer. Uses the symbol handler under module_lock.
size_t crash_stack_trace(const CONTEXT* ctx, char* buffer, size_t size, uint32_t frame_limit);

// First crashing thread: closes the text log, copies it to
// "<addon_dir>\zeqfal_lastcrash.log", runs the notice through the system
// folder's rundll32 and waits for it. Any later caller ends its own thread
// with exit code 1.
void crash_finalise();

// Starts the notice process and waits for it. application is the full path of
// rundll32.exe, command_line the whole (writable) command line. Tests replace it.
extern void (*crash_run_notice)(const wchar_t* application, wchar_t* command_line);
void crash_run_notice_process(const wchar_t* application, wchar_t* command_line);

// Opens the last-crash log with the shell; tests replace it.
extern void (*crash_open_file)(const char* file);

// rundll32 entry (exported by the module): shows the crash notice, then opens
// the file named by the command line unless it is exactly "\"fail\"".
extern "C" void CALLBACK c_exceptionerrormsg(HWND window, HINSTANCE instance, LPSTR command_line,
                                             int show);
