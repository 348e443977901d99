// A pixel stage of the pipeline-cache benchmarks with the arithmetic of a
// small shading routine: a normalised vector, a clamped dot product, a
// power through log and exp, a square root and a scaled, clamped output.
v_mov_b32 v0, 0.5
v_mov_b32 v1, 0x3e800000
v_mov_b32 v2, 0x3f400000
v_mul_f32 v3, v0, v0
v_mac_f32 v3, v1, v1
v_mac_f32 v3, v2, v2
v_rsq_f32 v3, v3
v_mul_f32 v0, v0, v3
v_mul_f32 v1, v1, v3
v_mul_f32 v2, v2, v3
v_mul_f32 v4, 0x3e99999a, v0
v_mac_f32 v4, 0x3f19999a, v1
v_mac_f32 v4, 0x3dcccccd, v2
v_max_f32 v4, 0, v4
v_min_f32 v4, 1.0, v4
v_log_f32 v5, v4
v_mul_f32 v5, 4.0, v5
v_exp_f32 v5, v5
v_sqrt_f32 v6, v4
v_mad_f32 v7, v5, 0.5, v6
v_min_f32 v7, 1.0, v7
exp mrt0 v7, v6, v5, v4 done vm
s_endpgm
