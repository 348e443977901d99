#include "shim/quarn_font.h"

// The font file's bytes, placed in read-only data by the assembler from the
// path the build gives (QUARN_FONT_FILE).
asm(".section .rodata\n"
    ".balign 16\n"
    ".globl quarn_font_ttf\n"
    ".hidden quarn_font_ttf\n"
    ".type quarn_font_ttf, @object\n"
    "quarn_font_ttf:\n"
    ".incbin \"" QUARN_FONT_FILE "\"\n"
    ".globl quarn_font_ttf_end\n"
    ".hidden quarn_font_ttf_end\n"
    ".type quarn_font_ttf_end, @object\n"
    "quarn_font_ttf_end:\n"
    ".byte 0\n"
    ".previous\n");
