// The demo's fetch shader: the corner (u, v) of vertex v0 from the vertex
// buffer whose V# is the first entry of the table at user data s[2:3], into
// v4 and v5; returns to the vertex shader through s[0:1]. It uses s[12:15]
// only, above the vertex shader's user data.
s_load_dwordx4 s[12:15], s[2:3], 0x0
s_waitcnt lgkmcnt(0)
buffer_load_format_xy v[4:5], v0, s[12:15], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
