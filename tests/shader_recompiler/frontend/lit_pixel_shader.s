// A textured, lit pixel shader in the shape a guest compiler emits: scalar
// descriptor loads, interpolation, a divergent branch, samples and exports.
s_mov_b64 s[20:21], exec
s_wqm_b64 exec, exec
s_mov_b32 m0, s12
s_load_dwordx8 s[24:31], s[0:1], 0x0
s_load_dwordx4 s[32:35], s[0:1], 0x8
s_buffer_load_dwordx4 s[36:39], s[4:7], 0x0
s_buffer_load_dwordx4 s[40:43], s[4:7], 0x4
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
v_mov_b32_e32 v14, s41
v_mul_f32_e32 v4, v4, v12
v_mul_f32_e32 v5, v5, v12
v_mul_f32_e32 v6, v6, v12
v_mul_f32_e32 v13, s36, v4
v_mac_f32_e32 v13, s37, v5
v_mac_f32_e32 v13, s38, v6
v_max_f32_e32 v13, 0, v13
v_cmp_lt_f32_e32 vcc, 0.5, v13
s_and_saveexec_b64 s[22:23], vcc
s_cbranch_execz 3
v_mul_f32_e32 v13, 0x3fc00000, v13
v_min_f32_e32 v13, 1.0, v13
v_add_f32_e32 v13, s39, v13
s_mov_b64 exec, s[22:23]
s_waitcnt vmcnt(0)
v_mul_f32_e32 v8, v8, v13
v_mul_f32_e32 v9, v9, v13
v_mul_f32_e32 v10, v10, v13
v_mad_f32 v8, v8, s40, v14
v_mad_f32 v9, v9, s40, v14
v_mad_f32 v10, v10, s40, v14
v_cvt_pkrtz_f16_f32_e32 v0, v8, v9
v_cvt_pkrtz_f16_f32_e64 v1, v10, v11
s_mov_b64 exec, s[20:21]
exp mrt0 v0, v0, v1, v1 done compr vm
s_endpgm
