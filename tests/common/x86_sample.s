# Code for the x86 decoder test: assembled by llvm-mc and listed by objdump
# at build time; the test decodes the same bytes and compares.
    .text
    .intel_syntax noprefix
start:
    push rbp
    mov rbp, rsp
    mov rax, rcx
    mov eax, dword ptr [rdi + 8]
    mov qword ptr [rsp - 16], rdx
    lea rsi, [rdi + 4*rcx + 32]
    add rax, 1
    sub rsp, 0x100
    imul ecx, edx, 12
    xor r9d, r9d
    cmp byte ptr [rax], 0x7f
    movzx eax, word ptr [rbx + rcx*2]
    movabs rax, 0x123456789abcdef0
    je forward
    jmp start
    call start
    lea rax, [rip + forward]
    movaps xmm1, xmmword ptr [rax]
    vaddps ymm0, ymm1, ymm2
    test r10, r11
    shl rdx, 3
forward:
    mov byte ptr [r12], 1
    pop rbp
    ret
