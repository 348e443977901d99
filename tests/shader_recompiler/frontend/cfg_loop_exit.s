// A loop left from its middle.
head:
s_cmp_eq_u32 s0, 0
s_cbranch_scc1 out
s_add_u32 s1, s1, 1
s_cbranch_scc0 head
out:
s_endpgm
