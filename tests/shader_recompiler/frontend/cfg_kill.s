// Kills with no branch around them: vector code under v_cmpx, then the
// export with the valid-mask bit.
v_cmpx_gt_f32 vcc, 0, v0
v_mul_f32 v1, v0, v0
exp mrt0 v1, v1, v1, v1 done vm
s_endpgm
