// A textured, lit pixel shader in the shape a guest compiler emits: the T#
// and S# from a table at the address in user data 0 and 1, light constants
// from the V# in user data 4 to 7, the texture coordinate and normal
// interpolated, one sample, and the colour exported as four floats.
s_mov_b32 vcc_hi, 0x4d2
s_mov_b64 s[20:21], exec
s_wqm_b64 exec, exec
s_mov_b32 m0, s12
s_load_dwordx8 s[24:31], s[0:1], 0x0
s_load_dwordx4 s[32:35], s[0:1], 0x8
s_buffer_load_dwordx4 s[36:39], s[4:7], 0x0
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
v_interp_p1_f32 v4, v0, attr1.x
v_interp_p2_f32 v4, v1, attr1.x
v_interp_p1_f32 v5, v0, attr1.y
v_interp_p2_f32 v5, v1, attr1.y
v_interp_p1_f32 v6, v0, attr1.z
v_interp_p2_f32 v6, v1, attr1.z
s_waitcnt lgkmcnt(0)
image_sample v[8:11], v[2:3], s[24:31], s[32:35] dmask:0xf
v_mul_f32_e32 v12, v4, v4
v_mac_f32_e32 v12, v5, v5
v_mac_f32_e32 v12, v6, v6
v_rsq_f32_e32 v12, v12
v_mul_f32_e32 v4, v4, v12
v_mul_f32_e32 v5, v5, v12
v_mul_f32_e32 v6, v6, v12
v_mul_f32_e32 v13, s36, v4
v_mac_f32_e32 v13, s37, v5
v_mac_f32_e32 v13, s38, v6
v_max_f32_e32 v13, 0, v13
v_add_f32_e32 v13, s39, v13
s_mov_b64 exec, s[20:21]
s_waitcnt vmcnt(0)
v_mul_f32_e32 v8, v8, v13
v_mul_f32_e32 v9, v9, v13
v_mul_f32_e32 v10, v10, v13
exp mrt0 v8, v9, v10, v11 done vm
s_endpgm
