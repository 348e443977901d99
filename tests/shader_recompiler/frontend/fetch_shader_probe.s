// A fetch shader whose decoding logs a line (a DPP move the decoder reports),
// so that a test can tell a parse from a cache hit.
.long 0x7E1402FA, 0xFF00E400
s_load_dwordx4 s[8:11], s[2:3], 0x0
buffer_load_format_x v4, v0, s[8:11], 0 idxen
s_setpc_b64 s[0:1]
