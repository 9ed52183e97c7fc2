// Code of the stand-in game that the module's pattern table finds: every
// hook site, every function and value the data entries read, in one build's
// byte patterns. Bytes around the patterns are plain fillers (nop) unless the
// module reads them. Generated once from the pattern table; keep them in step.
// Every hook site sits in a game function that the stand-in calls when
// the game would run it, with the registers its site reads; the game context,
// the content lookups and the other data functions answer from the world.
    .text
    .p2align 4, 0xCC
// HRESULT standin_present_path(IDXGISwapChain* chain, UINT sync, UINT flags):
// the render thread's present path. Like the client's, it holds the swap chain
// in rcx and its function table in rax where the pattern starts, and reaches
// Present through that table; the two moves before the call are the bytes a
// hook replaces, and they run first in its trampoline.
    .globl standin_present_path
    .def standin_present_path; .scl 2; .type 32; .endef
    .seh_proc standin_present_path
standin_present_path:
    push %rsi
    .seh_pushreg %rsi
    push %r12
    .seh_pushreg %r12
    sub $0x28, %rsp
    .seh_stackalloc 0x28
    .seh_endprologue
    mov %r8d, %esi
    mov %edx, %r12d
    mov (%rcx), %rax
standin_match_0:
standin_hook_0:
    .byte 0x44, 0x8B, 0xC6              // mov r8d, esi
    .byte 0x41, 0x8B, 0xD4              // mov edx, r12d
    .byte 0xFF, 0x50, 0x40              // call [rax + 0x40]: Present
    add $0x28, %rsp
    pop %r12
    pop %rsi
    ret
    .seh_endproc
    .p2align 4, 0xCC
// void standin_agent_created(uint16_t instance_id, void* agent): the game
// has made a new agent. The instance id is in rbx and the agent in rax where
// the pattern starts; the nop and the test are the bytes a hook replaces.
    .globl standin_agent_created
    .def standin_agent_created; .scl 2; .type 32; .endef
    .seh_proc standin_agent_created
standin_agent_created:
    push %rbx
    .seh_pushreg %rbx
    sub $0x20, %rsp
    .seh_stackalloc 0x20
    .seh_endprologue
    movzwl %cx, %ebx
    mov %rdx, %rax
standin_hook_1:
    .byte 0x0F, 0x1F, 0x40, 0x00        // nop dword [rax]
standin_match_1:
    .byte 0x48, 0x85, 0xC0              // test rax, rax
    .byte 0x74, 0x30                    // je to the end: no agent
    .byte 0x83, 0x38, 0x01              // cmp dword [rax], 1
    .space standin_match_1 + 0x35 - ., 0x90
standin_agent_created_end:
    add $0x20, %rsp
    pop %rbx
    ret
    .seh_endproc
// ---- the game functions that hold the other hook sites ----
// Each is called by the stand-in's C code at the moment the game would run it,
// with the registers its site reads loaded from its arguments. All share one
// frame: every non-volatile register saved (the site's code may use any), xmm6
// saved, rsp 16-byte aligned at the site and its lowest 32 bytes unused, as a
// function's outgoing home area is.
.macro GAME_FN name
    .p2align 4, 0xCC
    .globl \name
    .def \name; .scl 2; .type 32; .endef
    .seh_proc \name
\name:
    push %rbx
    .seh_pushreg %rbx
    push %rbp
    .seh_pushreg %rbp
    push %rsi
    .seh_pushreg %rsi
    push %rdi
    .seh_pushreg %rdi
    push %r12
    .seh_pushreg %r12
    push %r13
    .seh_pushreg %r13
    push %r14
    .seh_pushreg %r14
    push %r15
    .seh_pushreg %r15
    sub $0x78, %rsp
    .seh_stackalloc 0x78
    movaps %xmm6, 0x60(%rsp)
    .seh_savexmm %xmm6, 0x60
    .seh_endprologue
.endm
.macro GAME_FN_END
    movaps 0x60(%rsp), %xmm6
    add $0x78, %rsp
    pop %r15
    pop %r14
    pop %r13
    pop %r12
    pop %rdi
    pop %rsi
    pop %rbp
    pop %rbx
    ret
    .seh_endproc
.endm
// Fills with nop up to a branch target the pattern fixes; fails the build when
// the code before it is too long.
.macro LAND target
    .if . - (\target) > 0
    .error "code runs past a branch target the pattern fixes"
    .endif
    .space (\target) - ., 0x90
.endm

// void standin_agent_removed(void* removal): the game removes the agent whose
// address is at removal + 0x20.
GAME_FN standin_agent_removed
    mov %rcx, %rdx
    mov %rcx, %rax
standin_hook_2:
    .byte 0x0F, 0x1F, 0x40, 0x00        // nop dword [rax]
standin_match_2:
    .byte 0x48, 0x85, 0xC0              // test rax, rax
    .byte 0x74, 0x1E                    // je
    .byte 0x83, 0x38, 0x01              // cmp dword [rax], 1
    LAND standin_match_2 + 5 + 0x1E
    GAME_FN_END

// void standin_server_tick(void* clock, uint32_t tick): clock readable to +0xE0.
GAME_FN standin_server_tick
    mov %edx, %r9d
    xor %r8d, %r8d
standin_match_3:
standin_hook_3:
    .byte 0x44, 0x3B, 0x81, 0xDC, 0x00, 0x00, 0x00   // cmp r8d, [rcx + 0xDC]
    .byte 0x73, 0x00                    // jae to the next instruction
    GAME_FN_END

// void standin_target_change(void* agent, void* selection): the player's
// character targets agent (0: nothing); selection readable to +0x130.
GAME_FN standin_target_change
    mov %rcx, %rax
    mov %rdx, %rcx
    mov $1, %esi
standin_hook_4:
    .byte 0x48, 0x8B, 0x91, 0x28, 0x01  // mov rdx, [rcx + 0x128]
standin_match_4:
    .byte 0x00, 0x00
    .byte 0x48, 0x3B, 0xC6              // cmp rax, rsi
    .byte 0x74, 0x2C                    // je
    .byte 0x4C, 0x8D, 0x05, 0x00, 0x00, 0x00, 0x00   // lea r8, [rip]
    LAND standin_match_4 + 7 + 0x2C
    GAME_FN_END

// void standin_buff_apply(const uint8_t* payload): in the handler of a buff
// message, the game makes the buff.
GAME_FN standin_buff_apply
    mov %rcx, %rsi
    xor %eax, %eax
    .byte 0x0F, 0xB7, 0x4E              // movzx ecx, word [rsi + 6]
standin_match_5:
    .byte 0x06
    .byte 0x89, 0x4C, 0x24, 0x20        // mov [rsp + 0x20], ecx
    .byte 0x48, 0x8B, 0xC8              // mov rcx, rax
    .byte 0x48, 0x89, 0x5C, 0x24, 0x58  // mov [rsp + 0x58], rbx
    .byte 0xE8
    .long standin_game_ret0 - . - 4
standin_hook_5:
    .byte 0x48, 0x89, 0x44, 0x24, 0x28  // mov [rsp + 0x28], rax
    GAME_FN_END

// void standin_buff_activate(void* buff): the buff becomes the active stack.
GAME_FN standin_buff_activate
    mov %rcx, %rsi
    xor %r14d, %r14d
standin_match_6:
standin_hook_6:
    .byte 0x8B, 0xE8                    // mov ebp, eax
    .byte 0x44, 0x39, 0x76, 0x4C        // cmp [rsi + 0x4C], r14d
    .byte 0x74, 0x19                    // je
    LAND standin_match_6 + 8 + 0x19
    GAME_FN_END

// void standin_buff_reset(void* buff): the stack restarts with a new duration.
GAME_FN standin_buff_reset
    mov %rcx, %rdx
    or $1, %eax                         // the je before the site is not taken
standin_match_7:
    .byte 0x74, 0x24                    // je
standin_hook_7:
    .byte 0x48, 0x83, 0xC2, 0x10        // add rdx, 0x10
    .byte 0x83, 0x7A, 0x08, 0x00        // cmp dword [rdx + 8], 0
    LAND standin_match_7 + 2 + 0x24
    GAME_FN_END

// void standin_buff_change(void* buff): the stack's duration changes.
GAME_FN standin_buff_change
    mov %rcx, %rbx
    or $1, %eax
standin_match_8:
    .byte 0x74, 0x35                    // je
standin_hook_8:
    .byte 0x48, 0x8B, 0x43, 0x10        // mov rax, [rbx + 0x10]
    .byte 0x89, 0x04, 0x24              // mov [rsp], eax
    LAND standin_match_8 + 2 + 0x35
    GAME_FN_END

// void standin_buff_remove_all(const uint8_t* payload, void* bar): every stack
// of a skill goes; bar is an object whose function table's entry 8 the game calls.
GAME_FN standin_buff_remove_all
    mov %rcx, %rdi
    mov %rdx, %rsi
standin_hook_9:
    .byte 0x48, 0x8B, 0x06              // mov rax, [rsi]
standin_match_9:
    .byte 0x48, 0x8B, 0xCE              // mov rcx, rsi
    .byte 0xFF, 0x50, 0x40              // call [rax + 0x40]
    .byte 0x44, 0x8B, 0x47, 0x0A        // mov r8d, [rdi + 0x0A]
    GAME_FN_END

// void standin_buff_remove_one(void* const* stacks): one stack goes; the
// buff is stacks[1].
GAME_FN standin_buff_remove_one
    mov %rcx, %rax
    xor %r8d, %r8d
standin_match_10:
standin_hook_10:
    .byte 0x4A, 0x8B, 0x54, 0xC0, 0x08  // mov rdx, [rax + r8 * 8 + 8]
    .byte 0x48, 0x85, 0xD2              // test rdx, rdx
    .byte 0x74, 0x08                    // je
    LAND standin_match_10 + 10 + 0x08
    GAME_FN_END

// void standin_combat_state(void* character, uint64_t enters): a character
// enters (rdx non-zero) or leaves combat. The first move and the nop are the
// bytes a hook replaces; the game's flag words are left to the caller.
GAME_FN standin_combat_state
standin_hook_11:
    .byte 0x48, 0x8B, 0xC1              // mov rax, rcx
    .byte 0x66, 0x90                    // nop
    .byte 0x48, 0x85, 0xD2              // test rdx, rdx
    .byte 0x74, 0x09                    // je to the leaving branch
    .byte 0x66, 0x90                    // nop
    .byte 0x0D                          // or eax, 0x20000001 (a scratch register)
standin_match_11:
    .byte 0x01, 0x00, 0x00, 0x20
standin_match_63:
    .byte 0xEB, 0x08                    // jmp over the leaving branch
    .byte 0x48, 0x83, 0xA1, 0x80, 0x01, 0x00, 0x00, 0xFE   // and qword [rcx + 0x180], -2
    GAME_FN_END

// void standin_combat_text(void* text, void* scratch): the game shows a
// combat text; scratch is a writable block of 64 bytes.
GAME_FN standin_combat_text
    mov %rdx, %rdi
    mov %rdx, %rbx
    mov %rcx, %rdx
standin_match_12:
standin_hook_12:
    .byte 0xC7, 0x07, 0x2B, 0x00, 0x00, 0x00   // mov dword [rdi], 0x2B
    .byte 0x48, 0x8B, 0x43, 0x08        // mov rax, [rbx + 8]
    GAME_FN_END

// void standin_located(void* scratch): in the handler of a location message;
// scratch is a writable block of 128 bytes.
GAME_FN standin_located
    mov %rcx, %rbp
    mov %rcx, %rbx
    xor %r14d, %r14d
    xor %eax, %eax
standin_hook_13:
    .byte 0x48, 0x8B, 0xCB              // mov rcx, rbx
standin_match_13:
    .byte 0x4C, 0x89, 0x75, 0x67        // mov [rbp + 0x67], r14
    .byte 0x66, 0x85, 0xC0              // test ax, ax
    GAME_FN_END

// void standin_located_short(void* scratch): in the handler of a short
// location message.
GAME_FN standin_located_short
    mov %rcx, %rbx
standin_hook_14:
    .byte 0x48, 0x8B, 0x4C, 0x24, 0x40  // mov rcx, [rsp + 0x40]
    .byte 0x90
    .byte 0xE8                          // call: nothing (rax 0)
    .long standin_game_ret0 - . - 4
standin_match_14:
    .byte 0x48, 0x85, 0xC0              // test rax, rax
    .byte 0x74, 0x18                    // je
    .byte 0x4C, 0x8B, 0x0B              // mov r9, [rbx]
    LAND standin_match_14 + 5 + 0x18
    GAME_FN_END

// void standin_buff_duration(void* holder, float seconds): the game works out
// a buff's duration; the definition is at holder + 0x18.
GAME_FN standin_buff_duration
    mov %rcx, %rbx
    movaps %xmm1, %xmm6
    movss %xmm1, 0x30(%rsp)
standin_hook_15:
    .byte 0xF3, 0x0F, 0x10, 0x44, 0x24, 0x30   // movss xmm0, [rsp + 0x30]
    .byte 0x66, 0x90                    // nop
standin_match_15:
    .byte 0x0F, 0x2F, 0xC6              // comiss xmm0, xmm6
    .byte 0x72, 0x20                    // jb
    LAND standin_match_15 + 5 + 0x20
    GAME_FN_END

// void standin_species_message(const uint8_t* payload): in the handler.
GAME_FN standin_species_message
    mov %rcx, %rdi
standin_match_16:
standin_hook_16:
    .byte 0x8B, 0x4F, 0x06              // mov ecx, [rdi + 6]
    .byte 0x48, 0x8B, 0x5F, 0x0A        // mov rbx, [rdi + 0x0A]
    .byte 0xE8
    .long standin_game_ret0 - . - 4
    GAME_FN_END

// void standin_team_message(const uint8_t* payload): in the handler.
GAME_FN standin_team_message
    mov %rcx, %rbx
standin_hook_17:
    .byte 0x48, 0x8B, 0x4C, 0x24, 0x48, 0x90   // mov rcx, [rsp + 0x48]; nop
    .fill 27, 1, 0x90
standin_match_17:
    .byte 0x83, 0x7B, 0x06, 0x00        // cmp dword [rbx + 6], 0
    .byte 0x74, 0x1D                    // je
    LAND standin_match_17 + 6 + 0x1D
    GAME_FN_END

// void standin_language(uint64_t language): the game sets its text language.
GAME_FN standin_language
    mov %rcx, %r14
standin_match_18:
standin_hook_18:
    .byte 0x48, 0x8B, 0xF1              // mov rsi, rcx
    .byte 0x49, 0x83, 0xFE, 0x06        // cmp r14, 6
    .byte 0x72, 0x19                    // jb
    LAND standin_match_18 + 9 + 0x19
    GAME_FN_END

// uint64_t standin_skill_data(void* work, void* def, uint32_t mode): the game's
// skill-data function. Its helper fills the work record and gives the skill
// data, which the game keeps at rdi + 0x38.
GAME_FN standin_skill_data
    lea 0x20(%rsp), %rdi
    mov %rcx, %rax
    lea standin_skill_data_fill(%rip), %r9
standin_match_19:
    .byte 0x48, 0x8B, 0xC8              // mov rcx, rax
    .byte 0x41, 0xFF, 0xD1              // call r9
standin_hook_19:
    .byte 0x48, 0x89, 0x47, 0x38        // mov [rdi + 0x38], rax
    .byte 0x48, 0x8B, 0x4F, 0x40        // mov rcx, [rdi + 0x40]
    GAME_FN_END

// void standin_build_part(void* holder, uint32_t value): holder + 0x70 holds a
// character whose build part changes.
GAME_FN standin_build_part
standin_match_20:
standin_hook_20:
    .byte 0x8B, 0xFA                    // mov edi, edx
    .byte 0x48, 0x8B, 0xD9              // mov rbx, rcx
    .byte 0x83, 0xFA, 0x0B              // cmp edx, 11
    .byte 0x75, 0x0F                    // jne
    .byte 0x41, 0x90                    // xchg eax, r8d
    LAND standin_match_20 + 10 + 0x0F
    GAME_FN_END

// void standin_map_level(void): in the handler of the map level message.
GAME_FN standin_map_level
    xor %edi, %edi
    test %edi, %edi
standin_match_21:
    .byte 0x40, 0x0F, 0x95, 0xC7        // setne dil
standin_hook_21:
    .byte 0x4C, 0x8D, 0x44, 0x24, 0x48  // lea r8, [rsp + 0x48]
    GAME_FN_END

// void standin_dispatch(void* message_context, void* payload): the game hands
// one message to its handlers. The context is in rbx and the payload's address
// at rbp - 0x18 where the pattern starts; the load and test after it are the
// bytes a hook replaces. The game's own handler for the message
// (standin_message_handler, called with the payload) runs after it.
.macro DISPATCH_FN name, match, hook
GAME_FN \name
    mov %rcx, %rbx
    lea 0x58(%rsp), %rbp
    mov %rdx, 0x40(%rsp)                // [rbp - 0x18]: the payload
    mov standin_message_handler(%rip), %r12
\match:
    .byte 0x48, 0x8B, 0x4B, 0x48        // mov rcx, [rbx + 0x48]
\hook:
    .byte 0x8B, 0x51, 0x10, 0x85, 0xD2  // mov edx, [rcx + 0x10]; test edx, edx
    test %r12, %r12
    jz 1f
    mov 0x40(%rsp), %rcx
    call *%r12
1:
    GAME_FN_END
.endm
DISPATCH_FN standin_dispatch, standin_match_22, standin_hook_22
// The game's second dispatch loop (the same code in another function).
DISPATCH_FN standin_dispatch_queued, standin_match_23, standin_hook_23

// void standin_second_path(const uint16_t* word, void* scratch): the game's
// other message path; scratch is readable to +0x120.
GAME_FN standin_second_path
    mov %rcx, %rsi
    mov %rdx, %rcx
    mov %rdx, %rbx
standin_hook_24:
    .byte 0x48, 0x8B, 0x81, 0x00, 0x01, 0x00, 0x00   // mov rax, [rcx + 0x100]
    .byte 0x8B, 0x83, 0x10, 0x01        // mov eax, [rbx + 0x110]
standin_match_24:
    .byte 0x00, 0x00
    .byte 0xF6, 0x03, 0x04              // test byte [rbx], 4
    .byte 0x0F, 0x84                    // je to the next instruction
    .long 0
    GAME_FN_END

// void standin_game_state(uint32_t state): the game moves to a state (10
// loading or character selection, 11 in the world).
GAME_FN standin_game_state
    mov %rcx, %rdx
    mov $3, %ebp
standin_match_25:
standin_hook_25:
    .byte 0x8B, 0xCD                    // mov ecx, ebp
    .byte 0x83, 0xE9, 0x03              // sub ecx, 3
    .byte 0x74, 0x0F                    // je
    LAND standin_match_25 + 7 + 0x0F
    GAME_FN_END

// void standin_server_time(const uint8_t* payload): in the handler.
GAME_FN standin_server_time
    mov %rcx, %rbx
    mov %rcx, %rax
standin_match_26:
standin_hook_26:
    .byte 0x33, 0xD2                    // xor edx, edx
    .byte 0x48, 0x85, 0xC0              // test rax, rax
    .byte 0x48, 0x8D, 0x48, 0xF8        // lea rcx, [rax - 8]
    .byte 0x48, 0x0F, 0x44, 0xCA        // cmove rcx, rdx
    .byte 0x8B, 0x53, 0x02              // mov edx, [rbx + 2]
    GAME_FN_END

// void standin_frame_begin(standin_frame_state* game): the start of a game
// frame. A game in state 13 skips the frame's work; otherwise it counts the frame.
GAME_FN standin_frame_begin
    mov %rcx, %rsi
standin_match_27:
standin_hook_27:
    .byte 0x8B, 0x46, 0x74              // mov eax, [rsi + 0x74]: the game's state
    .byte 0x83, 0xF8, 0x0D              // cmp eax, 13
    .byte 0x74, 0x09                    // je over the next nine bytes
standin_frame_begin_work:
    .byte 0xF0, 0xFF, 0x46, 0x70        // lock inc dword [rsi + 0x70]: frames begun
    .byte 0x0F, 0x1F, 0x44, 0x00, 0x00  // nop
standin_frame_begin_skip:
    .if standin_frame_begin_skip - standin_frame_begin_work - 9
    .error "the frame-begin jump must skip exactly its nine bytes"
    .endif
    GAME_FN_END

// void standin_game_frame(standin_frame_state* game): the game's per-frame
// function. It calls the frame's work through the pointer at +0x88 with the
// part at +0x98 and, as fifth argument, the frame number at +0x90. The lea is
// what a hook replaces; it is not relative to its own address, so it runs the
// same in a trampoline.
GAME_FN standin_game_frame
    mov %rcx, %rsi
    mov 0x90(%rsi), %rax
    xor %edx, %edx
    xor %r8d, %r8d
    xor %r9d, %r9d
standin_match_28:
standin_hook_28:
    .byte 0x48, 0x8D, 0x8E, 0x98, 0x00, 0x00, 0x00   // lea rcx, [rsi + 0x98]
    .byte 0x48, 0x89, 0x44, 0x24, 0x20               // mov [rsp + 0x20], rax
    call *0x88(%rsi)
    GAME_FN_END

// void standin_skill_activity(void* activity): the game updates an agent's
// skill activity.
GAME_FN standin_skill_activity
standin_match_29:
standin_hook_29:
    .byte 0xF7, 0x41, 0x28, 0x00, 0x01, 0x00, 0x00   // test dword [rcx + 0x28], 0x100
    GAME_FN_END

// void standin_state_message(const uint8_t* payload): in the handler.
GAME_FN standin_state_message
    mov %rcx, %rdx
standin_match_30:
standin_hook_30:
    .byte 0x48, 0x83, 0xC2, 0x02        // add rdx, 2
    .byte 0x48, 0x83, 0xC1, 0x48        // add rcx, 0x48
    .byte 0xE8
    .long standin_game_ret0 - . - 4
    GAME_FN_END

// void standin_text_filter(void* text, void* scratch): the game decides how to
// show a combat text.
GAME_FN standin_text_filter
    mov %rdx, %r14
    mov %rcx, %rdx
    xor %eax, %eax
standin_hook_31:
    .byte 0x48, 0x8B, 0x4C, 0x24, 0x50, 0x90   // mov rcx, [rsp + 0x50]; nop
    .fill 11, 1, 0x90
standin_match_31:
    .byte 0x85, 0xC0                    // test eax, eax
    .byte 0x75, 0x19                    // jne
    .byte 0x49, 0x8B, 0x06              // mov rax, [r14]
    LAND standin_match_31 + 4 + 0x19
    GAME_FN_END

// void standin_map_data(const uint8_t* payload, void* map): in the handler of
// the map data message: the game keeps the map value at map + 0x10.
GAME_FN standin_map_data
    mov %rcx, %rsi
    mov %rdx, %rbx
    .byte 0x8B, 0x46                    // mov eax, [rsi + 6]
standin_match_32:
    .byte 0x06
    .byte 0x25, 0xFF, 0xFF, 0xFF, 0x3F  // and eax, 0x3FFFFFFF
standin_hook_32:
    .byte 0x89, 0x83, 0x10, 0x00, 0x00, 0x00   // mov [rbx + 0x10], eax
    GAME_FN_END

// void standin_crash_generator(CONTEXT* context, uint32_t flags): the game's
// crash report generator.
GAME_FN standin_crash_generator
    mov %rcx, %rdi
    mov %edx, %esi
standin_match_33:
standin_hook_33:
    .byte 0xF7, 0xC6, 0xFD, 0xFF, 0xFF, 0xFF   // test esi, 0xFFFFFFFD
    .byte 0x0F, 0x85                    // jne to the next instruction
    .long 0
    GAME_FN_END

// void standin_assertion(const char* message, const char* file, uint32_t line,
// CONTEXT* context): a failed assertion of the game, then its crash report.
GAME_FN standin_assertion
    mov %rcx, %rdi
    mov %rdx, %rbx
    mov %r8d, %esi
    mov %r9, %r12
standin_hook_34:
    .byte 0x48, 0x85, 0xDB              // test rbx, rbx
    .byte 0x48, 0x8B, 0x4C, 0x24, 0x40  // mov rcx, [rsp + 0x40]
standin_match_34:
    .byte 0x4C, 0x0F, 0x45, 0xC3        // cmovne r8, rbx
    .byte 0x48, 0x8B, 0x84, 0x24, 0x48, 0x00, 0x00, 0x00   // mov rax, [rsp + 0x48]
    mov %r12, %rcx
    mov $2, %edx
    call standin_crash_generator
    GAME_FN_END

// LONG standin_exception_filter(EXCEPTION_POINTERS* pointers): the game's
// unhandled-exception filter: its crash report, then the search goes on.
GAME_FN standin_exception_filter
    mov %rcx, %r12
    mov (%rcx), %rax
    mov (%rax), %ebx                    // the exception code
standin_match_35:
standin_hook_35:
    .byte 0x81, 0xFB, 0x03, 0x00, 0x00, 0x80   // cmp ebx, 0x80000003
    mov 8(%r12), %rcx
    mov $1, %edx
    call standin_crash_generator
    xor %eax, %eax                      // EXCEPTION_CONTINUE_SEARCH
    GAME_FN_END

// void standin_fatal(uint32_t code, const char* message, const char* file,
// CONTEXT* context): the game's fatal shutdown, then its crash report.
GAME_FN standin_fatal
    mov %r9, %r12
standin_match_36:
standin_hook_36:
    .byte 0x8B, 0xD9                    // mov ebx, ecx
    .byte 0x83, 0xF9, 0x05              // cmp ecx, 5
    .byte 0x0F, 0x85                    // jne to the next instruction
    .long 0
    mov %r12, %rcx
    mov $3, %edx
    call standin_crash_generator
    GAME_FN_END

// void standin_game_exit(void* scratch): the game leaves; scratch readable.
GAME_FN standin_game_exit
    mov %rcx, %rbx
    xor %edx, %edx
standin_hook_37:
    .byte 0x48, 0x89, 0x5C, 0x24, 0x30  // mov [rsp + 0x30], rbx
    .byte 0x66, 0x0F, 0x1F, 0x44, 0x00, 0x00   // nop
standin_match_37:
    .byte 0x48, 0x85, 0xD2              // test rdx, rdx
    .byte 0x74, 0x0A                    // je
    .byte 0x48, 0x8B, 0x0B              // mov rcx, [rbx]
    LAND standin_match_37 + 5 + 0x0A
    GAME_FN_END

    .p2align 4, 0xCC
standin_fn_38:
    .byte 0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0xEB, 0x09
standin_match_38:
    .byte 0x48, 0x8B, 0x04, 0xD8, 0x48, 0x85, 0xC0, 0x74, 0x0A
    .byte 0x48, 0x83, 0xC4, 0x20, 0x5B
    jmp standin_agent_by_id
    .p2align 4, 0xCC
standin_match_39:
    .byte 0x48, 0x8B, 0xDA, 0x48, 0x8B, 0x49, 0x20, 0x48, 0x85, 0xC9, 0x74, 0x0E, 0x90, 0x90, 0x90, 0x90, 0x90, 0x20, 0x00, 0x00, 0x00
    .p2align 4, 0xCC
standin_match_40:
    .byte 0x74, 0x33, 0x48, 0x89, 0x51, 0x58, 0xE8
    .long standin_game_context - . - 4
    .p2align 4, 0xCC
    .byte 0xE8
    .long standin_thread_init - . - 4
standin_match_41:
    .byte 0xF6, 0xC3, 0x02, 0x75, 0x41
    .p2align 4, 0xCC
    .byte 0x18, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90
standin_match_42:
standin_match_59:
    .byte 0x48, 0x85, 0xC0, 0x74, 0x49, 0x48, 0x89, 0x7C, 0x24, 0x30, 0xE8
    .long standin_member_table - . - 4
    .p2align 4, 0xCC
standin_fn_43:
    .byte 0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0xEB, 0x0C
standin_match_43:
    .byte 0x02, 0x00, 0x00, 0x48, 0x8B, 0xD0, 0x48, 0x85, 0xC0, 0x74, 0x09, 0x48
    .byte 0x48, 0x83, 0xC4, 0x20, 0x5B // the function's jump lands here
    jmp standin_member_in_squad
    .p2align 4, 0xCC
standin_match_44:
    .byte 0xBA, 0x0F, 0x00, 0x00, 0x00, 0xEB, 0x15, 0xE8
    .long standin_squad - . - 4
    .p2align 4, 0xCC
standin_fn_45:
    .byte 0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0xEB, 0x0D
standin_match_45:
    .byte 0x48, 0x8B, 0xD9, 0xFF, 0x10, 0x48, 0x85, 0xC0, 0x74, 0x0E, 0x48, 0x8B, 0x10
    .byte 0x48, 0x83, 0xC4, 0x20, 0x5B
    jmp standin_account_name
    .p2align 4, 0xCC
standin_fn_46:
    .byte 0x48, 0x89, 0x5C, 0x24, 0x10, 0x56, 0xEB, 0x08
standin_match_46:
    .byte 0x48, 0x8B, 0x1F, 0x48, 0x85, 0xDB, 0x74, 0x4D, 0x31, 0xC0, 0x5E, 0xC3
    .p2align 4, 0xCC
standin_fn_47:
    .byte 0x48, 0x89, 0x5C, 0x24, 0x10, 0x48, 0x89, 0x6C, 0x24, 0x18, 0xEB, 0x08
standin_match_47:
    .byte 0x25, 0xFF, 0xFF, 0x3F, 0x00, 0x44, 0x0B, 0xC0
    jmp standin_content_lookup
    .p2align 4, 0xCC
standin_fn_48:
    .byte 0x48, 0x89, 0x5C, 0x24, 0x10, 0x48, 0x89, 0x6C, 0x24, 0x18, 0xEB, 0x08
standin_match_48:
    .byte 0x25, 0xFF, 0xFF, 0x3F, 0x00, 0x44, 0x0B, 0xC0
    jmp standin_content_lookup
    .p2align 4, 0xCC
standin_fn_49:
    .byte 0x48, 0x89, 0x5C, 0x24, 0x10, 0x56, 0xEB, 0x06
standin_match_49:
    .byte 0x08, 0x83, 0xFE, 0x02, 0x0F, 0x82, 0x31, 0xC0, 0x5E, 0xC3
    .p2align 4, 0xCC
standin_fn_50:
    .byte 0x48, 0x89, 0x5C, 0x24, 0x08, 0xEB, 0x07
standin_match_50:
    .byte 0x7E, 0x0E, 0xB8, 0x05, 0x00, 0x00, 0x00
    jmp standin_item_value
    .p2align 4, 0xCC
standin_match_51:
    .byte 0x74, 0x14, 0x48, 0x8D, 0x54, 0x24, 0x30, 0x48, 0x89, 0x44, 0x24, 0x30, 0xE8
    .long standin_skill_data - . - 4
    .p2align 4, 0xCC
standin_fn_52:
    .byte 0x89, 0x54, 0x24, 0x10, 0x4C, 0x89, 0x44, 0x24, 0x18, 0xEB, 0x0A
standin_match_52:
    .byte 0x41, 0xB8, 0x01, 0x00, 0x00, 0x00, 0x48, 0x8B, 0x4F, 0x08
    jmp standin_text_get
    .p2align 4, 0xCC
standin_fn_53:
    .byte 0x48, 0x89, 0x6C, 0x24, 0x10, 0x48, 0x89, 0x74, 0x24, 0x18, 0xEB, 0x0B
standin_match_53:
    .byte 0x0F, 0xBA, 0xF0, 0x0F, 0x3D, 0x00, 0x01, 0x00, 0x00, 0x72, 0x4C
    jmp standin_text_decode
    .p2align 4, 0xCC
    .byte 0xE8
    .long standin_game_build - . - 4
standin_match_54:
    .byte 0x8B, 0x55, 0x30, 0x44, 0x8B, 0xC0, 0x48, 0x8B, 0xCE, 0xE8
    .p2align 4, 0xCC
standin_fn_55:
    .byte 0x33, 0xC0, 0x4C, 0x8D, 0x0D, 0x00, 0x00, 0x00, 0x00, 0xEB, 0x0B
standin_match_55:
    .byte 0x41, 0xFF, 0xC0, 0x49, 0x83, 0xC1, 0x04, 0x41, 0x83, 0xF8, 0x0A
    jmp standin_ping
    .p2align 4, 0xCC
standin_fn_56:
    .byte 0x48, 0x89, 0x74, 0x24, 0x10, 0x57, 0xEB, 0x07
standin_match_56:
    .byte 0xA8, 0x01, 0x74, 0x17, 0x33, 0xDB, 0x8B, 0x5F
    jmp standin_framerate
    .p2align 4, 0xCC
    .byte 0x28, 0x00, 0x00, 0x00
standin_match_57:
    .byte 0x48, 0x85, 0xC0, 0x74, 0x21, 0x90, 0x48, 0x8B, 0x03
    .p2align 4, 0xCC
    .byte 0x58, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90
standin_match_58:
    .byte 0x80, 0x7E, 0x06, 0x00, 0x48, 0x8B, 0xF8, 0x74, 0x0D
    .p2align 4, 0xCC
standin_fn_60:
    .byte 0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0xEB, 0x08
standin_match_60:
    .byte 0xF6, 0x42, 0x38, 0x01, 0x74, 0x17, 0x8B, 0x42, 0x48, 0x83, 0xC4, 0x20, 0x5B
    jmp standin_text_get_arg
    .p2align 4, 0xCC
standin_match_61:
    .byte 0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0x8B, 0xD9, 0x83, 0xF9, 0x65, 0x72, 0x19
    .byte 0x31, 0xC0, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3
    .fill 17, 1, 0xCC
    lock incl standin_level_calls(%rip)
    imul $10, %ebx, %eax
    add $99, %eax
    add $0x20, %rsp
    pop %rbx
    ret
    .p2align 4, 0xCC
standin_level_2:
    .byte 0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0x8B, 0xD9, 0x83, 0xF9, 0x65, 0x72, 0x19
    .byte 0x31, 0xC0, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3
    .fill 17, 1, 0xCC
    lock incl standin_level_calls(%rip)
    imul $10, %ebx, %eax
    add $99, %eax
    add $0x20, %rsp
    pop %rbx
    ret
    .p2align 4, 0xCC
standin_level_3:
    .byte 0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0x8B, 0xD9, 0x83, 0xF9, 0x65, 0x72, 0x19
    .byte 0x31, 0xC0, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3
    .fill 17, 1, 0xCC
    lock incl standin_level_calls(%rip)
    imul $10, %ebx, %eax
    add $99, %eax
    add $0x20, %rsp
    pop %rbx
    ret
    .p2align 4, 0xCC
standin_level_4:
    .byte 0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0x8B, 0xD9, 0x83, 0xF9, 0x65, 0x72, 0x19
    .byte 0x31, 0xC0, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3
    .fill 17, 1, 0xCC
    lock incl standin_level_calls(%rip)
    imul $10, %ebx, %eax
    add $99, %eax
    add $0x20, %rsp
    pop %rbx
    ret
    .p2align 4, 0xCC
standin_level_5:
    .byte 0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0x8B, 0xD9, 0x83, 0xF9, 0x65, 0x72, 0x19
    .byte 0x31, 0xC0, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3
    .fill 17, 1, 0xCC
    lock incl standin_level_calls(%rip)
    imul $10, %ebx, %eax
    add $99, %eax
    add $0x20, %rsp
    pop %rbx
    ret
    .p2align 4, 0xCC
standin_level_6:
    .byte 0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0x8B, 0xD9, 0x83, 0xF9, 0x65, 0x72, 0x19
    .byte 0x31, 0xC0, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3
    .fill 17, 1, 0xCC
    lock incl standin_level_calls(%rip)
    imul $10, %ebx, %eax
    add $99, %eax
    add $0x20, %rsp
    pop %rbx
    ret
    .p2align 4, 0xCC
standin_level_7:
    .byte 0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0x8B, 0xD9, 0x83, 0xF9, 0x65, 0x72, 0x19
    .byte 0x31, 0xC0, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3
    .fill 17, 1, 0xCC
    lock incl standin_level_calls(%rip)
    imul $10, %ebx, %eax
    add $0, %eax
    add $0x20, %rsp
    pop %rbx
    ret
    .p2align 4, 0xCC
standin_level_8:
    .byte 0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0x8B, 0xD9, 0x83, 0xF9, 0x65, 0x72, 0x19
    .byte 0x31, 0xC0, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3
    .fill 17, 1, 0xCC
    lock incl standin_level_calls(%rip)
    imul $10, %ebx, %eax
    add $1, %eax
    add $0x20, %rsp
    pop %rbx
    ret
    .p2align 4, 0xCC
standin_level_9:
    .byte 0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0x8B, 0xD9, 0x83, 0xF9, 0x65, 0x72, 0x19
    .byte 0x31, 0xC0, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3
    .fill 17, 1, 0xCC
    lock incl standin_level_calls(%rip)
    imul $10, %ebx, %eax
    add $2, %eax
    add $0x20, %rsp
    pop %rbx
    ret
    .p2align 4, 0xCC
standin_level_10:
    .byte 0x40, 0x53, 0x48, 0x83, 0xEC, 0x20, 0x8B, 0xD9, 0x83, 0xF9, 0x65, 0x72, 0x19
    .byte 0x31, 0xC0, 0x48, 0x83, 0xC4, 0x20, 0x5B, 0xC3
    .fill 17, 1, 0xCC
    lock incl standin_level_calls(%rip)
    imul $10, %ebx, %eax
    add $3, %eax
    add $0x20, %rsp
    pop %rbx
    ret
    .p2align 4, 0xCC
    .byte 0xD8
standin_match_62:
    .byte 0x00, 0x00, 0x00, 0x04, 0x48, 0x8B, 0xD9, 0x7C, 0x25
    .p2align 4, 0xCC
    .byte 0xC7, 0x81, 0xD0, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x8B, 0xC1, 0xC7, 0x81, 0xB8, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x8B, 0xC1, 0xC7, 0x81, 0xC8, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x8B, 0xC1, 0xC7, 0x81, 0xC0, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x8B, 0xC1, 0xC7, 0x81, 0xB0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x8B, 0xC1, 0xC7, 0x81, 0xA8, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x8B, 0xC1, 0xC7, 0x81, 0xA0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x8B, 0xC1
standin_match_64:
    .byte 0x85, 0xC9, 0x74, 0x4B, 0x57, 0xC3
    .p2align 4, 0xCC
    .byte 0x74, 0x00, 0x00, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90
standin_match_65:
    .byte 0x48, 0x8D, 0x4B, 0x10, 0x4C, 0x8D, 0x4C, 0x24, 0x50, 0x48, 0x8D, 0x15
    .p2align 4, 0xCC
    .byte 0x40, 0x00, 0x00, 0x00
standin_match_66:
    .byte 0xEB, 0x16, 0x48, 0xC7, 0x44, 0x24, 0x20, 0x00, 0x00, 0x80, 0x3F
    .p2align 4, 0xCC
standin_match_67:
    .byte 0x74, 0x53, 0x48, 0x8B, 0x4B, 0x68, 0x48, 0x8B, 0x01, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x30, 0x00, 0x00, 0x00
    .p2align 4, 0xCC
    .byte 0x18, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90
standin_match_68:
    .byte 0x48, 0x8B, 0xCF, 0xFF, 0x52, 0x10, 0x4C, 0x8B, 0xCD
    .p2align 4, 0xCC
standin_match_69:
    .byte 0x68, 0x48, 0x03, 0x5E, 0x10
    .p2align 4, 0xCC
standin_match_70:
    .byte 0x00, 0x00, 0x00, 0xB2, 0x5C, 0x48, 0x8D, 0x4D, 0x40
standin_write_site:
    .byte 0xE8
    .long standin_game_ret0 - . - 4
    .byte 0x90, 0x90, 0x90
    .p2align 4, 0xCC
standin_game_ret0:
    xor %eax, %eax
    ret
    .p2align 4, 0xCC
// The game context, or 0 while the stand-in withholds it.
standin_game_context:
    mov standin_game_context_ptr(%rip), %rax
    ret
    .data
    .p2align 3
// Where each hook entry's target lies, and where each entry's pattern matches.
    .globl standin_hook_sites
standin_hook_sites:
    .quad standin_hook_0
    .quad standin_hook_1
    .quad standin_hook_2
    .quad standin_hook_3
    .quad standin_hook_4
    .quad standin_hook_5
    .quad standin_hook_6
    .quad standin_hook_7
    .quad standin_hook_8
    .quad standin_hook_9
    .quad standin_hook_10
    .quad standin_hook_11
    .quad standin_hook_12
    .quad standin_hook_13
    .quad standin_hook_14
    .quad standin_hook_15
    .quad standin_hook_16
    .quad standin_hook_17
    .quad standin_hook_18
    .quad standin_hook_19
    .quad standin_hook_20
    .quad standin_hook_21
    .quad standin_hook_22
    .quad standin_hook_23
    .quad standin_hook_24
    .quad standin_hook_25
    .quad standin_hook_26
    .quad standin_hook_27
    .quad standin_hook_28
    .quad standin_hook_29
    .quad standin_hook_30
    .quad standin_hook_31
    .quad standin_hook_32
    .quad standin_hook_33
    .quad standin_hook_34
    .quad standin_hook_35
    .quad standin_hook_36
    .quad standin_hook_37
    .globl standin_match_sites
standin_match_sites:
    .quad standin_match_0
    .quad standin_match_1
    .quad standin_match_2
    .quad standin_match_3
    .quad standin_match_4
    .quad standin_match_5
    .quad standin_match_6
    .quad standin_match_7
    .quad standin_match_8
    .quad standin_match_9
    .quad standin_match_10
    .quad standin_match_11
    .quad standin_match_12
    .quad standin_match_13
    .quad standin_match_14
    .quad standin_match_15
    .quad standin_match_16
    .quad standin_match_17
    .quad standin_match_18
    .quad standin_match_19
    .quad standin_match_20
    .quad standin_match_21
    .quad standin_match_22
    .quad standin_match_23
    .quad standin_match_24
    .quad standin_match_25
    .quad standin_match_26
    .quad standin_match_27
    .quad standin_match_28
    .quad standin_match_29
    .quad standin_match_30
    .quad standin_match_31
    .quad standin_match_32
    .quad standin_match_33
    .quad standin_match_34
    .quad standin_match_35
    .quad standin_match_36
    .quad standin_match_37
    .quad standin_match_38
    .quad standin_match_39
    .quad standin_match_40
    .quad standin_match_41
    .quad standin_match_42
    .quad standin_match_43
    .quad standin_match_44
    .quad standin_match_45
    .quad standin_match_46
    .quad standin_match_47
    .quad standin_match_48
    .quad standin_match_49
    .quad standin_match_50
    .quad standin_match_51
    .quad standin_match_52
    .quad standin_match_53
    .quad standin_match_54
    .quad standin_match_55
    .quad standin_match_56
    .quad standin_match_57
    .quad standin_match_58
    .quad standin_match_59
    .quad standin_match_60
    .quad standin_match_61
    .quad standin_match_62
    .quad standin_match_63
    .quad standin_match_64
    .quad standin_match_65
    .quad standin_match_66
    .quad standin_match_67
    .quad standin_match_68
    .quad standin_match_69
    .quad standin_match_70
    .globl standin_write_target
standin_write_target:
    .quad standin_write_site
    .globl standin_level_calls
standin_level_calls:
    .long 0
    .p2align 3
    .globl standin_message_handler
standin_message_handler:
    .quad 0
