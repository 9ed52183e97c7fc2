# Forwarding exports: tail jumps through forward_table, registers and stack untouched.
# Entry exports: note the first call (proxy_enter), then jump to the real function.
    .text

    .macro FWD name, idx
    .globl proxy_fwd_\name
    .def proxy_fwd_\name; .scl 2; .type 32; .endef
    .p2align 4
proxy_fwd_\name:
    movq forward_table+8*\idx(%rip), %rax
    testq %rax, %rax
    jz proxy_forward_missing
    jmp *%rax
    .endm

# The entry keeps its four register arguments in the caller's home space while
# proxy_enter runs; stack arguments stay where the caller put them.
    .macro ENTRY name, number, idx
    .globl proxy_\name
    .def proxy_\name; .scl 2; .type 32; .endef
    .p2align 4
    .seh_proc proxy_\name
proxy_\name:
    movq %rcx, 8(%rsp)
    movq %rdx, 16(%rsp)
    movq %r8, 24(%rsp)
    movq %r9, 32(%rsp)
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movl $\number, %ecx
    movl $\idx, %edx
    call proxy_enter
    addq $40, %rsp
    movq 8(%rsp), %rcx
    movq 16(%rsp), %rdx
    movq 24(%rsp), %r8
    movq 32(%rsp), %r9
    testq %rax, %rax
    jz 1f
    jmp *%rax
1:  movl $0x887A0004, %eax
    ret
    .seh_endproc
    .endm

# One stub for each entry and forwarder of host/exports.tbl, in forward-table order.
#include "proxy_stub_list.inc"
