// A position-relative jump: s_getpc_b64 gives 4, and 4 + 0x50 is "target".
s_getpc_b64 s[0:1]
s_add_u32 s0, s0, 0x50
s_addc_u32 s1, s1, 0
s_setpc_b64 s[0:1]
// Nothing reaches these two blocks.
s_branch orphan
s_endpgm
// Only the unreachable block above branches here.
orphan:
s_endpgm
.rept 13
s_nop 0
.endr
target:
s_endpgm
