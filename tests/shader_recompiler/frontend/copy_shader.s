// A geometry copy shader: ring loads at offsets built in scalar registers,
// exported as position 0 and parameter 3.
s_mov_b32 vcc_hi, 0x400
s_movk_i32 s4, 0x100
s_addk_i32 s4, 0x40
s_mov_b32 s5, 0x200
s_lshl_b32 s6, 4, 6
s_bfm_b32 s7, 4, 8
buffer_load_dword v1, v0, s[8:11], 0 offen glc slc
buffer_load_dword v2, v0, s[8:11], s4 offen offset:4 glc slc
buffer_load_dword v3, v0, s[8:11], s5 offen glc slc
buffer_load_dword v4, v0, s[8:11], s6 offen glc slc
buffer_load_dword v5, v0, s[8:11], s7 offen glc slc
exp pos0 v1, v2, v3, v4 done
// v6 was never loaded from the ring.
exp param3 v5, v6, off, off
s_endpgm
