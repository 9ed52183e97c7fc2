#include "base/guard.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/crash.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/msglog.h"
#include "host/main_state.h"

// ---- per-thread block ----

static volatile DWORD tls_index = TLS_OUT_OF_INDEXES;
// Used by a thread whose own block cannot be allocated (quiet stays 0 there).
static module_tls tls_shared_fallback;

static DWORD module_tls_index()
{
    DWORD index = tls_index;
    if (index != TLS_OUT_OF_INDEXES) return index;
    DWORD fresh = TlsAlloc();
    if (fresh == TLS_OUT_OF_INDEXES) return fresh;
    DWORD prior = InterlockedCompareExchange((volatile LONG*)&tls_index, (LONG)fresh,
                                             (LONG)TLS_OUT_OF_INDEXES);
    if (prior == TLS_OUT_OF_INDEXES) return fresh;
    TlsFree(fresh);
    return prior;
}

module_tls* module_tls_get()
{
    DWORD index = module_tls_index();
    if (index == TLS_OUT_OF_INDEXES) return &tls_shared_fallback;
    DWORD saved = GetLastError();   // callers may still want the thread's last error
    module_tls* tls = (module_tls*)TlsGetValue(index);
    if (!tls) {
        // The process heap directly: this runs inside exception handlers and
        // the block outlives the module's own counters.
        tls = (module_tls*)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(module_tls));
        if (!tls || !TlsSetValue(index, tls)) {
            if (tls) HeapFree(GetProcessHeap(), 0, tls);
            tls = &tls_shared_fallback;
        }
    }
    SetLastError(saved);
    return tls;
}

module_tls* module_tls_peek()
{
    DWORD index = tls_index;
    if (index == TLS_OUT_OF_INDEXES) return NULL;
    DWORD saved = GetLastError();
    module_tls* tls = (module_tls*)TlsGetValue(index);
    SetLastError(saved);
    return tls;
}

void module_tls_thread_exit()
{
    DWORD index = tls_index;
    if (index == TLS_OUT_OF_INDEXES) return;
    module_tls* tls = (module_tls*)TlsGetValue(index);
    if (!tls) return;
    TlsSetValue(index, NULL);
    if (tls->error_text) LocalFree(tls->error_text);
    HeapFree(GetProcessHeap(), 0, tls);
}

// ---- exception handlers of the assembly primitives ----

extern "C" {
void guard_copy_recover();
void guard_probe_recover();
void guard_call_recover();
void guard_call6_recover();
}

// Runs the shared filter, then unwinds every frame above the guard (their own
// unwind handlers run) and resumes at the guard's recovery label with rax = 0.
static EXCEPTION_DISPOSITION guard_seh_common(EXCEPTION_RECORD* rec, void* frame, CONTEXT* ctx,
                                              DISPATCHER_CONTEXT* dc, void (*recover)())
{
    if (rec->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND))
        return ExceptionContinueSearch;
    module_tls* tls = module_tls_get();
    if (!tls->in_filter) {
        // A fault inside the filter itself must not run the filter again.
        volatile char marker = 0;
        tls->filter_sp = (uintptr_t)&marker;
        tls->in_filter = 1;
        EXCEPTION_POINTERS ep = {rec, ctx};
        guard_filter(rec->ExceptionCode, &ep);
        tls->in_filter = 0;
    } else if ((uintptr_t)frame > tls->filter_sp) {
        // A fault in the filter caught by a guard outside it: that filter run is abandoned.
        tls->in_filter = 0;
    }
    RtlUnwindEx(frame, (PVOID)recover, rec, NULL, dc->ContextRecord, dc->HistoryTable);
    return ExceptionContinueSearch;   // not reached
}

extern "C" EXCEPTION_DISPOSITION guard_seh_copy(EXCEPTION_RECORD* rec, void* frame, CONTEXT* ctx,
                                                DISPATCHER_CONTEXT* dc)
{
    return guard_seh_common(rec, frame, ctx, dc, guard_copy_recover);
}

extern "C" EXCEPTION_DISPOSITION guard_seh_probe(EXCEPTION_RECORD* rec, void* frame,
                                                 CONTEXT* ctx, DISPATCHER_CONTEXT* dc)
{
    return guard_seh_common(rec, frame, ctx, dc, guard_probe_recover);
}

extern "C" EXCEPTION_DISPOSITION guard_seh_call(EXCEPTION_RECORD* rec, void* frame, CONTEXT* ctx,
                                                DISPATCHER_CONTEXT* dc)
{
    return guard_seh_common(rec, frame, ctx, dc, guard_call_recover);
}

extern "C" EXCEPTION_DISPOSITION guard_seh_call6(EXCEPTION_RECORD* rec, void* frame,
                                                 CONTEXT* ctx, DISPATCHER_CONTEXT* dc)
{
    return guard_seh_common(rec, frame, ctx, dc, guard_call6_recover);
}

// ---- guarded calls ----

static bool guard_call6_into(const void* fn, uint64_t* result, bool xmm, uint64_t a0,
                             uint64_t a1, uint64_t a2, uint64_t a3, uint64_t a4, uint64_t a5)
{
    if (!fn) return false;
    uint64_t args[6] = {a0, a1, a2, a3, a4, a5};
    uint64_t out[2];
    if (!guard_call6_raw(fn, args, out)) return false;
    if (result) *result = out[xmm ? 1 : 0];
    return true;
}

bool guard_call6(const void* fn, uint64_t* result, uint64_t a0, uint64_t a1, uint64_t a2,
                 uint64_t a3, uint64_t a4, uint64_t a5)
{
    return guard_call6_into(fn, result, false, a0, a1, a2, a3, a4, a5);
}

bool guard_call6_xmm(const void* fn, uint64_t* result, uint64_t a0, uint64_t a1, uint64_t a2,
                     uint64_t a3, uint64_t a4, uint64_t a5)
{
    return guard_call6_into(fn, result, true, a0, a1, a2, a3, a4, a5);
}

// ---- shared filter ----

// Takes one unit of the warning budget; false once it is spent. Exact under
// simultaneous faults.
static bool guard_take_budget(uint32_t* now)
{
    volatile LONG* budget = (volatile LONG*)&g_main.warning_budget;
    for (;;) {
        LONG seen = *budget;
        if ((uint32_t)seen >= guard_warning_limit) return false;
        if (InterlockedCompareExchange(budget, seen + 1, seen) == seen) {
            *now = (uint32_t)seen + 1;
            return true;
        }
    }
}

int guard_filter(DWORD code, EXCEPTION_POINTERS* ep)
{
    module_tls* tls = module_tls_get();
    if (tls->quiet) return EXCEPTION_EXECUTE_HANDLER;
    unsigned long long address =
        ep && ep->ExceptionRecord ? (unsigned long long)(uintptr_t)ep->ExceptionRecord->ExceptionAddress
                                  : 0;
    uint32_t budget = 0;
    if (guard_take_budget(&budget)) {
        const size_t size = 49152;
        char* text = (char*)heap_alloc(size);
        snprintf(text, 384, "warning: ignoring hardware exception %lX at 0x%012llX thread %u\n",
                 (unsigned long)code, address, (unsigned)GetCurrentThreadId());
        size_t len = strlen(text);
        snprintf(text + len, size - len,
                 "\t---- trace ---- frame -------- RVA ------ file short ---\n");
        crash_stack_trace(ep ? ep->ContextRecord : NULL, text, size, 6);
        log_write_line(text, false);
        heap_free(text);
        if (budget == guard_warning_limit) log_printf("warning: suppressing warnings and errors");
    }
    msglog_add(msglog_get(), 3,
               "warning: ignoring hardware exception <c=#%s>%lX</c> at <c=#%s>0x%012llX</c>",
               msglog_colour_red, (unsigned long)code, msglog_colour_red, address);
    return EXCEPTION_EXECUTE_HANDLER;
}

// ---- invalid C-runtime parameters ----

void guard_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                             uintptr_t)
{
    int crt_errno = errno;
    DWORD last = GetLastError();
    const char* text = log_error_text(last);
    log_printf("error: intercepted invalid crt parameter, errno %d (%s), GetLastError %d (%s), "
               "raising as hardware exception c0000005",
               crt_errno, strerror(crt_errno), (int)GetLastError(), text);
    RaiseException(0xC0000005, 0, 0, NULL);
}

void guard_install_invalid_parameter()
{
    // Process-wide: msvcrt.dll keeps one handler for every module that shares
    // it, so other modules' invalid parameters also come here. Wine 8's
    // msvcrt.dll has no such handler (the setter is not exported): there an
    // invalid parameter just makes the call fail with EINVAL.
    _set_invalid_parameter_handler(guard_invalid_parameter);
}
