// Fault guard: reads of memory we do not own and calls into foreign code run
// under a frame-based structured-exception guard. A fault inside is reported
// once through guard_filter and turned into a plain failure result; handlers
// that the guarded code installs itself still see their own exceptions first.
#pragma once
#include <windows.h>
#include <stddef.h>
#include <stdint.h>
#include <type_traits>

// Per-thread block of the module (zero at thread start).
struct module_tls {
    uint32_t quiet;        // non-zero: guard_filter logs and posts nothing
    uint32_t in_filter;    // set while guard_filter runs on this thread
    char* error_text;      // last formatted system message (LocalFree)
    uintptr_t filter_sp;   // stack position of the running filter
};

// The calling thread's block; never NULL (falls back to a shared block when
// the per-thread one cannot be allocated).
module_tls* module_tls_get();
// The calling thread's block when it has one, else NULL (nothing is allocated).
module_tls* module_tls_peek();
// Releases the calling thread's block and its error text; run at thread detach.
void module_tls_thread_exit();

extern "C" {
// Assembly primitives (base/guard_thunk.S). Return 1 on success, 0 after a fault.
uint32_t guard_copy_raw(void* dst, const void* src, size_t n);
uint32_t guard_probe_raw(const void* p, size_t n);
uint32_t guard_call_raw(void (*fn)(void*), void* arg);
// args: 6 values; out: [0] = rax, [1] = low 64 bits of xmm0 (written only on success).
uint32_t guard_call6_raw(const void* fn, const uint64_t* args, uint64_t* out);
}

// Copies n bytes forward from src to dst; a fault on either side is caught.
// false when src is NULL or a fault occurred (dst may then hold part of the
// copy); n == 0 gives true.
inline bool guard_copy(void* dst, const void* src, size_t n)
{
    if (!src) return false;
    if (!n) return true;
    return guard_copy_raw(dst, src, n) != 0;
}

// true when every byte of [p, p + n) can be read; false for NULL or a fault.
inline bool guard_probe(const void* p, size_t n)
{
    if (!p) return false;
    if (!n) return true;
    if ((uintptr_t)p + (n - 1) < (uintptr_t)p) return false;   // wraps around
    return guard_probe_raw(p, n) != 0;
}

// Reads one value of type T; false (and *out untouched on NULL) after a fault.
template <typename T>
inline bool guard_read(const void* src, T* out)
{
    return guard_copy(out, src, sizeof(T));
}

// Runs fn(arg) under the guard: true when fn returned, false after a fault.
inline bool guard_call(void (*fn)(void*), void* arg)
{
    return guard_call_raw(fn, arg) != 0;
}

// The same for any callable, e.g. a lambda that walks foreign memory in a loop:
// one guard around the whole walk instead of one per read.
template <typename F>
inline bool guard_run(F&& f)
{
    using fn_t = std::remove_reference_t<F>;
    return guard_call([](void* p) { (*static_cast<fn_t*>(p))(); }, (void*)&f);
}

// Calls the function at fn with up to six register-sized arguments under the
// guard (Windows x64 convention). The first four also go to xmm0..xmm3, so a
// float or double in one of those places is passed by its bits (guard_f32 /
// guard_f64). result (may be NULL) gets rax. false when fn is NULL or faulted;
// *result is then untouched.
bool guard_call6(const void* fn, uint64_t* result, uint64_t a0 = 0, uint64_t a1 = 0,
                 uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0);
// The same for functions that return float or double: *result gets xmm0's low 64 bits.
bool guard_call6_xmm(const void* fn, uint64_t* result, uint64_t a0 = 0, uint64_t a1 = 0,
                     uint64_t a2 = 0, uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0);

inline uint64_t guard_f32(float v) { uint32_t b; __builtin_memcpy(&b, &v, 4); return b; }
inline uint64_t guard_f64(double v) { uint64_t b; __builtin_memcpy(&b, &v, 8); return b; }
inline float guard_as_f32(uint64_t bits) { uint32_t b = (uint32_t)bits; float v; __builtin_memcpy(&v, &b, 4); return v; }
inline double guard_as_f64(uint64_t bits) { double v; __builtin_memcpy(&v, &bits, 8); return v; }

// The shared filter of every guard: reports the fault (text log while the
// warning budget lasts, message-log channel 3 always) unless the thread is
// quiet. Always returns EXCEPTION_EXECUTE_HANDLER.
int guard_filter(DWORD code, EXCEPTION_POINTERS* ep);

// Logged hardware-exception warnings stop at this count (g_main.warning_budget).
constexpr uint32_t guard_warning_limit = 250;

// C-runtime invalid-parameter handler: logs and raises 0xC0000005 so the
// enclosing guard fails its operation. Never returns.
void guard_invalid_parameter(const wchar_t* expr, const wchar_t* func, const wchar_t* file,
                             unsigned int line, uintptr_t reserved);
// Installs guard_invalid_parameter (process-wide, see guard.cpp).
void guard_install_invalid_parameter();
