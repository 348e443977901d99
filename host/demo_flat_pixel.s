// The demo's flat pixel shader: the colour in user data s[0:3].
// Game shaders open by loading vcc_hi with a literal; the demo's do too.
s_mov_b32 vcc_hi, 0xd3e0003
v_mov_b32 v0, s0
v_mov_b32 v1, s1
v_mov_b32 v2, s2
v_mov_b32 v3, s3
exp mrt0 v0, v1, v2, v3 done vm
s_endpgm
