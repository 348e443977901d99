// A conditional branch to the next instruction, then a loop on itself.
s_cbranch_scc0 head
head:
v_add_f32 v0, 1.0, v0
s_cbranch_vccnz head
s_endpgm
