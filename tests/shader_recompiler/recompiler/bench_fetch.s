// The fetch shader of bench_vertex: position and texture coordinate, their
// V#s in a table at the address in user-data dwords 2 and 3.
s_load_dwordx4 s[16:19], s[2:3], 0x0
s_load_dwordx4 s[20:23], s[2:3], 0x4
s_waitcnt lgkmcnt(0)
buffer_load_format_xyzw v[4:7], v0, s[16:19], 0 idxen
buffer_load_format_xy v[8:9], v0, s[20:23], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
