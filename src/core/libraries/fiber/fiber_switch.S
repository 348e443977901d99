/* Register-level fiber routines: save and restore a thread's registers in a
   jump buffer, start a fiber on a new stack, and leave a fiber whose entry
   function returned. Jump buffer layout: rax 0x00, rcx 0x08, return address
   0x10, rbx 0x18, rsp 0x20, rbp 0x28, r8..r15 0x30..0x68, x87 control word
   0x70, MXCSR 0x74. */

#define BUF_RAX 0x00
#define BUF_RCX 0x08
#define BUF_RIP 0x10
#define BUF_RBX 0x18
#define BUF_RSP 0x20
#define BUF_RBP 0x28
#define BUF_R8 0x30
#define BUF_FPUCW 0x70
#define BUF_MXCSR 0x74

#define ENTRY_FUNCTION 0x00
#define ENTRY_ARG0 0x08
#define ENTRY_ARG1 0x10
#define ENTRY_STACK 0x18
#define ENTRY_STATE 0x20
#define ENTRY_FPUCW 0x28
#define ENTRY_MXCSR 0x2c

#define CONTEXT_FORCE_QUIT 0x98
#define FIBER_STATE_IDLE 2

    .text

/* int sceFiberSetJmp(buffer): 0 now, 1 when sceFiberLongJmp comes back.
   Changes only rax and rdx. */
    .globl sceFiberSetJmp
    .type sceFiberSetJmp, @function
    .p2align 4
sceFiberSetJmp:
    .cfi_startproc
    movq %rax, BUF_RAX(%rdi)
    movq %rcx, BUF_RCX(%rdi)
    movq (%rsp), %rdx
    movq %rdx, BUF_RIP(%rdi)
    movq %rbx, BUF_RBX(%rdi)
    movq %rsp, BUF_RSP(%rdi)
    movq %rbp, BUF_RBP(%rdi)
    movq %r8, BUF_R8 + 0x00(%rdi)
    movq %r9, BUF_R8 + 0x08(%rdi)
    movq %r10, BUF_R8 + 0x10(%rdi)
    movq %r11, BUF_R8 + 0x18(%rdi)
    movq %r12, BUF_R8 + 0x20(%rdi)
    movq %r13, BUF_R8 + 0x28(%rdi)
    movq %r14, BUF_R8 + 0x30(%rdi)
    movq %r15, BUF_R8 + 0x38(%rdi)
    fnstcw BUF_FPUCW(%rdi)
    stmxcsr BUF_MXCSR(%rdi)
    xorl %eax, %eax
    ret
    .cfi_endproc
    .size sceFiberSetJmp, . - sceFiberSetJmp

/* void sceFiberLongJmp(buffer): returns 1 from the sceFiberSetJmp call that
   filled the buffer. The MXCSR control bits come from the buffer, the
   exception status flags raised so far stay. */
    .globl sceFiberLongJmp
    .type sceFiberLongJmp, @function
    .p2align 4
sceFiberLongJmp:
.Llong_jmp:
    .cfi_startproc
    stmxcsr -4(%rsp)
    movl -4(%rsp), %eax
    andl $0x3f, %eax
    movl BUF_MXCSR(%rdi), %edx
    andl $~0x3f, %edx
    orl %eax, %edx
    movl %edx, -4(%rsp)
    ldmxcsr -4(%rsp)
    movq BUF_RAX(%rdi), %rax
    movq BUF_RCX(%rdi), %rcx
    movq BUF_RBX(%rdi), %rbx
    movq BUF_RSP(%rdi), %rsp
    movq BUF_RBP(%rdi), %rbp
    movq BUF_R8 + 0x00(%rdi), %r8
    movq BUF_R8 + 0x08(%rdi), %r9
    movq BUF_R8 + 0x10(%rdi), %r10
    movq BUF_R8 + 0x18(%rdi), %r11
    movq BUF_R8 + 0x20(%rdi), %r12
    movq BUF_R8 + 0x28(%rdi), %r13
    movq BUF_R8 + 0x30(%rdi), %r14
    movq BUF_R8 + 0x38(%rdi), %r15
    fldcw BUF_FPUCW(%rdi)
    movq BUF_RIP(%rdi), %rdx
    movq %rdx, (%rsp)
    movl $1, %eax
    ret
    .cfi_endproc
    .size sceFiberLongJmp, . - sceFiberLongJmp

/* void sceFiberSwitchEntry(record, load_float_state): starts a fiber. Every
   field of the record is read before the new stack is touched, since for a
   fiber without a stack of its own the record may lie below the new stack
   pointer. */
    .globl sceFiberSwitchEntry
    .type sceFiberSwitchEntry, @function
    .p2align 4
sceFiberSwitchEntry:
    .cfi_startproc
    .cfi_undefined rip
    movq ENTRY_FUNCTION(%rdi), %rbx
    movq ENTRY_ARG0(%rdi), %r12
    movq ENTRY_ARG1(%rdi), %r13
    movq ENTRY_STATE(%rdi), %r14
    movzwl ENTRY_FPUCW(%rdi), %r15d
    movl ENTRY_MXCSR(%rdi), %ecx
    movq ENTRY_STACK(%rdi), %rsp
    xorl %ebp, %ebp
    testq %r14, %r14
    jz 1f
    movl $FIBER_STATE_IDLE, %eax
    xchgl %eax, (%r14)
1:
    testl %esi, %esi
    jz 2f
    movl %ecx, -4(%rsp)
    ldmxcsr -4(%rsp)
    movw %r15w, -8(%rsp)
    fldcw -8(%rsp)
2:
#if defined(__SANITIZE_ADDRESS__)
    /* The sanitizer learns that this thread now runs on the new stack. */
    call quarn_fiber_entered
#endif
    movq %r12, %rdi
    movq %r13, %rsi
    movq %rbx, %rax
    xorl %ebx, %ebx
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %r8d, %r8d
    xorl %r9d, %r9d
    xorl %r10d, %r10d
    xorl %r11d, %r11d
    xorl %r12d, %r12d
    xorl %r13d, %r13d
    xorl %r14d, %r14d
    xorl %r15d, %r15d
    pxor %mm0, %mm0
    pxor %mm1, %mm1
    pxor %mm2, %mm2
    pxor %mm3, %mm3
    pxor %mm4, %mm4
    pxor %mm5, %mm5
    pxor %mm6, %mm6
    pxor %mm7, %mm7
    emms
    xorps %xmm0, %xmm0
    xorps %xmm1, %xmm1
    xorps %xmm2, %xmm2
    xorps %xmm3, %xmm3
    xorps %xmm4, %xmm4
    xorps %xmm5, %xmm5
    xorps %xmm6, %xmm6
    xorps %xmm7, %xmm7
    xorps %xmm8, %xmm8
    xorps %xmm9, %xmm9
    xorps %xmm10, %xmm10
    xorps %xmm11, %xmm11
    xorps %xmm12, %xmm12
    xorps %xmm13, %xmm13
    xorps %xmm14, %xmm14
    xorps %xmm15, %xmm15
    call *%rax
    /* The entry function returned instead of leaving the fiber. */
    movl $1, %edi
    call .Lforce_quit
    ud2
    .cfi_endproc
    .size sceFiberSwitchEntry, . - sceFiberSwitchEntry

/* void sceFiberForceQuit(value): stores value as the running thread
   context's force-quit value and continues at the thread's jump buffer.
   Outside a run there is no such buffer: the call is refused and returns. */
    .globl sceFiberForceQuit
    .type sceFiberForceQuit, @function
    .p2align 4
sceFiberForceQuit:
.Lforce_quit:
    .cfi_startproc
    pushq %rdi
    .cfi_adjust_cfa_offset 8
    call runtime_thread_fiber_slot@PLT
    popq %rdi
    .cfi_adjust_cfa_offset -8
    movq (%rax), %rax
    testq %rax, %rax
    jz 1f
    movq %rdi, CONTEXT_FORCE_QUIT(%rax)
    movq %rax, %rdi
    jmp .Llong_jmp
1:
    jmp quarn_fiber_force_quit_outside_run
    .cfi_endproc
    .size sceFiberForceQuit, . - sceFiberForceQuit

    .section .note.GNU-stack, "", @progbits
