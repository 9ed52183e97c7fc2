// Guarded primitives. Each function carries its own unwind information and an
// exception handler (guard.cpp) that runs guard_filter and unwinds to the
// function's recovery label, which returns 0. Handlers that the guarded code
// installs itself lie deeper on the stack and are asked first.
//
// Frame layout shared by all four: push rbp; rbp = rsp (establisher frame).

    .text

// uint32_t guard_copy_raw(void* dst, const void* src, size_t n)
// Forward copy, 8 bytes at a time, then a 4-byte and a 2-byte step and the last
// byte: the 2- and 4-byte fields most reads take cost one move each. n > 0.
    .globl  guard_copy_raw
    .def    guard_copy_raw; .scl 2; .type 32; .endef
    .p2align 4
    .seh_proc guard_copy_raw
guard_copy_raw:
    pushq   %rbp
    .seh_pushreg %rbp
    movq    %rsp, %rbp
    .seh_setframe %rbp, 0
    .seh_endprologue
    .seh_handler guard_seh_copy, @except
    cmpq    $8, %r8
    jb      2f
1:  movq    (%rdx), %rax
    movq    %rax, (%rcx)
    addq    $8, %rdx
    addq    $8, %rcx
    subq    $8, %r8
    cmpq    $8, %r8
    jae     1b
2:  testb   $4, %r8b
    jz      5f
    movl    (%rdx), %eax
    movl    %eax, (%rcx)
    addq    $4, %rdx
    addq    $4, %rcx
5:  testb   $2, %r8b
    jz      6f
    movw    (%rdx), %ax
    movw    %ax, (%rcx)
    addq    $2, %rdx
    addq    $2, %rcx
6:  testb   $1, %r8b
    jz      4f
    movb    (%rdx), %al
    movb    %al, (%rcx)
4:  movl    $1, %eax
    popq    %rbp
    ret
    .globl  guard_copy_recover
guard_copy_recover:
    xorl    %eax, %eax
    movq    %rbp, %rsp
    popq    %rbp
    ret
    .seh_endproc

// uint32_t guard_probe_raw(const void* p, size_t n)
// Reads the first byte, the first byte of every later page and the last byte:
// protection is per page, so this tells whether every byte can be read.
    .globl  guard_probe_raw
    .def    guard_probe_raw; .scl 2; .type 32; .endef
    .p2align 4
    .seh_proc guard_probe_raw
guard_probe_raw:
    pushq   %rbp
    .seh_pushreg %rbp
    movq    %rsp, %rbp
    .seh_setframe %rbp, 0
    .seh_endprologue
    .seh_handler guard_seh_probe, @except
    leaq    -1(%rcx,%rdx), %r8
    movb    (%rcx), %r9b
    movq    %rcx, %rax
    andq    $-4096, %rax
1:  addq    $4096, %rax
    cmpq    %r8, %rax
    ja      2f
    movb    (%rax), %r9b
    jmp     1b
2:  movb    (%r8), %r9b
    movl    $1, %eax
    popq    %rbp
    ret
    .globl  guard_probe_recover
guard_probe_recover:
    xorl    %eax, %eax
    movq    %rbp, %rsp
    popq    %rbp
    ret
    .seh_endproc

// uint32_t guard_call_raw(void (*fn)(void*), void* arg)
    .globl  guard_call_raw
    .def    guard_call_raw; .scl 2; .type 32; .endef
    .p2align 4
    .seh_proc guard_call_raw
guard_call_raw:
    pushq   %rbp
    .seh_pushreg %rbp
    movq    %rsp, %rbp
    .seh_setframe %rbp, 0
    subq    $32, %rsp
    .seh_stackalloc 32
    .seh_endprologue
    .seh_handler guard_seh_call, @except
    movq    %rcx, %rax
    movq    %rdx, %rcx
    callq   *%rax
    movl    $1, %eax
    movq    %rbp, %rsp
    popq    %rbp
    ret
    .globl  guard_call_recover
guard_call_recover:
    xorl    %eax, %eax
    movq    %rbp, %rsp
    popq    %rbp
    ret
    .seh_endproc

// uint32_t guard_call6_raw(const void* fn, const uint64_t* args, uint64_t* out)
// args[0..3] go to rcx, rdx, r8, r9 and to xmm0..xmm3; args[4..5] to the stack.
// out[0] = rax, out[1] = xmm0 (low 64 bits). out is kept in our home area.
    .globl  guard_call6_raw
    .def    guard_call6_raw; .scl 2; .type 32; .endef
    .p2align 4
    .seh_proc guard_call6_raw
guard_call6_raw:
    pushq   %rbp
    .seh_pushreg %rbp
    movq    %rsp, %rbp
    .seh_setframe %rbp, 0
    subq    $48, %rsp
    .seh_stackalloc 48
    .seh_endprologue
    .seh_handler guard_seh_call6, @except
    movq    %r8, 32(%rbp)
    movq    %rcx, %rax
    movq    %rdx, %r10
    movq    32(%r10), %r11
    movq    %r11, 32(%rsp)
    movq    40(%r10), %r11
    movq    %r11, 40(%rsp)
    movq    (%r10), %rcx
    movq    %rcx, %xmm0
    movq    8(%r10), %rdx
    movq    %rdx, %xmm1
    movq    16(%r10), %r8
    movq    %r8, %xmm2
    movq    24(%r10), %r9
    movq    %r9, %xmm3
    callq   *%rax
    movq    32(%rbp), %rcx
    movq    %rax, (%rcx)
    movq    %xmm0, 8(%rcx)
    movl    $1, %eax
    movq    %rbp, %rsp
    popq    %rbp
    ret
    .globl  guard_call6_recover
guard_call6_recover:
    xorl    %eax, %eax
    movq    %rbp, %rsp
    popq    %rbp
    ret
    .seh_endproc
