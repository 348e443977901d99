// A fetch shader whose four attributes read the V#s of a table at the
// address in user-data dwords 2 and 3. The second attribute's registers lie
// above the third's, and the last one loads a single component.
s_load_dwordx4 s[8:11], s[2:3], 0x0
s_load_dwordx4 s[12:15], s[2:3], 0x4
s_load_dwordx4 s[16:19], s[2:3], 0x8
s_load_dwordx4 s[20:23], s[2:3], 0xc
s_waitcnt lgkmcnt(0)
buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
buffer_load_format_xy v[10:11], v0, s[12:15], 0 idxen
buffer_load_format_xy v[8:9], v0, s[16:19], 0 idxen
buffer_load_format_x v12, v0, s[20:23], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
