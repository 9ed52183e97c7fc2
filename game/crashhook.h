// Crash interception: detours on the game's three crash paths (failed
// assertion, fatal shutdown, unhandled hardware exception) note the reason and
// log what happened; the detour in the game's crash report generator writes the
// crash report of the whole process into the text log (system, modules,
// threads, registers, code and stack bytes, stack trace) and then finalises the
// crash (base/crash.h) and ends the process with exit code 1, unless ueh_filter
// names the running game build, whose own crash handling then goes on.
//
// Outside the game, or before the pattern table hooks these paths,
// crashhook_unhandled_filter plays the same road from the process's unhandled
// exception filter.
#pragma once
#include <windows.h>
#include <stdint.h>

struct register_block;

// 0 until a crash path was taken.
enum crash_reason_code : uint32_t {
    crash_reason_none = 0,
    crash_reason_hardware = 1,
    crash_reason_assertion = 2,
    crash_reason_shutdown = 3,
};
extern volatile uint32_t crash_reason;

constexpr uint32_t crash_report_bytes = 4u << 20;   // one section at a time
constexpr uint32_t crash_text_bytes = 384;          // game texts copied into the log lines

// Detours (register values at the hooked sites):
// assertion: rdi message, rbx file, esi line; shutdown: rdx message, r8 file.
void hook_on_game_assertion(register_block* regs);
void hook_on_game_shutdown(register_block* regs);
// rcx: address of a pair whose first pointer is the exception record.
void hook_on_hardware_exception(register_block* regs);
// rdi: address of the crashing thread's CONTEXT. Returns into the game's
// generator only when no crash path was taken or ueh_filter equals the game's
// build; otherwise the process ends here.
void hook_crash_report(register_block* regs);

// The report sections for the thread state in ctx, written to the text log.
void crashhook_write_report(const CONTEXT* ctx);

// Top-level exception filter: the hardware-exception detour, then the report.
// When the report returns, the filter installed before it (if any) decides.
LONG WINAPI crashhook_unhandled_filter(EXCEPTION_POINTERS* pointers);
// Makes crashhook_unhandled_filter the process's filter, keeping the old one.
void crashhook_install_filter();
