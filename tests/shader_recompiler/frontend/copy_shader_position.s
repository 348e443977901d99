// A copy shader that exports one ring value as a position only.
s_mov_b32 vcc_hi, 0x400
buffer_load_dword v1, v0, s[8:11], 0 offen glc slc
exp pos0 v1, off, off, off done
s_endpgm
