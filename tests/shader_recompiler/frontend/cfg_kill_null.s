// The null export with the valid-mask bit right after v_cmpx, then the
// colour export.
v_cmpx_gt_f32 vcc, 0, v0
exp null off, off, off, off vm
exp mrt0 v0, v0, v0, v0 done
s_endpgm
