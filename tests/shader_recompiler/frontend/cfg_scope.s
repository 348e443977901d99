// Vector code inside a saveexec scope, restored by s_mov_b64 exec.
v_cmp_gt_f32 vcc, 0, v0
s_and_saveexec_b64 s[2:3], vcc
v_mul_f32 v1, v0, v0
s_mov_b64 exec, s[2:3]
s_endpgm
