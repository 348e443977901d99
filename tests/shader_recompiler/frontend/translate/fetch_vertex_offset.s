// A fetch shader that adds the vertex offset in s6 to the vertex index.
s_load_dwordx4 s[8:11], s[2:3], 0x0
v_add_i32 v0, vcc, s6, v0
s_waitcnt lgkmcnt(0)
buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
