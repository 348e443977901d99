// The fetch shader of a vertex program: two attributes whose V#s come from a
// table at the address in user-data dwords 2 and 3.
s_load_dwordx4 s[8:11], s[2:3], 0x0
s_load_dwordx4 s[12:15], s[2:3], 0x4
// A load the descriptor table cannot name.
s_load_dwordx2 vcc, s[2:3], 0x8
v_add_i32 v0, vcc, s6, v0
v_add_i32 v3, vcc, s7, v3
s_waitcnt lgkmcnt(0)
buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen offset:8
// Per instance at the second step rate, with its own format.
tbuffer_load_format_xy v[8:9], v2, s[12:15], dfmt:11, nfmt:7, 0 idxen offset:16
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
