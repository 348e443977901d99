// The pixel stage of the lookup benchmark: white.
v_mov_b32 v0, 1.0
exp mrt0 v0, v0, v0, v0 done vm
s_endpgm
