// A vertex shader in the shape a guest compiler emits: it calls its fetch
// shader (address in user data 4 and 5), transforms the position by a matrix
// from the constant buffer whose V# is in user data 8 to 11, and exports the
// position and the texture coordinate.
s_mov_b32 vcc_hi, 0x4d2
s_swappc_b64 s[0:1], s[4:5]
s_buffer_load_dwordx16 s[24:39], s[8:11], 0x0
s_waitcnt lgkmcnt(0)
v_mul_f32_e32 v10, s24, v4
v_mac_f32_e32 v10, s25, v5
v_mac_f32_e32 v10, s26, v6
v_mac_f32_e32 v10, s27, v7
v_mul_f32_e32 v11, s28, v4
v_mac_f32_e32 v11, s29, v5
v_mac_f32_e32 v11, s30, v6
v_mac_f32_e32 v11, s31, v7
v_mul_f32_e32 v12, s32, v4
v_mac_f32_e32 v12, s33, v5
v_mac_f32_e32 v12, s34, v6
v_mac_f32_e32 v12, s35, v7
v_mul_f32_e32 v13, s36, v4
v_mac_f32_e32 v13, s37, v5
v_mac_f32_e32 v13, s38, v6
v_mac_f32_e32 v13, s39, v7
v_mov_b32_e32 v14, 1.0
v_mov_b32_e32 v15, 0
exp pos0 v10, v11, v12, v13 done
exp param0 v8, v9, v15, v14
s_endpgm
