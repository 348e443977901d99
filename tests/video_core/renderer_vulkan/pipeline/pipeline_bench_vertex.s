// The vertex stage of the lookup benchmark: a point per vertex index.
v_cvt_f32_u32 v1, v0
v_mov_b32 v2, 0
v_mov_b32 v3, 1.0
exp pos0 v1, v2, v2, v3 done
s_endpgm
