// A scope whose vector code reaches the end of its block, and a block that
// ends with a compare writing EXEC.
s_and_saveexec_b64 s[2:3], vcc
v_mul_f32 v1, v0, v0
restore:
s_mov_b64 exec, s[2:3]
v_cmpx_gt_f32 vcc, 0, v0
again:
s_nop 0
s_cbranch_scc0 again
s_cbranch_scc1 restore
s_endpgm
