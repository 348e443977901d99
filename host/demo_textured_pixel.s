// The demo's textured pixel shader: parameter 0 interpolated at the pixel
// centre samples the T# in s[0:7] with the S# in s[8:11]; the primitive mask
// follows the user data in s12.
// Game shaders open by loading vcc_hi with a literal; the demo's do too.
s_mov_b32 vcc_hi, 0xd3e0002
s_mov_b32 m0, s12
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
image_sample v[4:7], v[2:3], s[0:7], s[8:11] dmask:0xf
s_waitcnt vmcnt(0)
exp mrt0 v4, v5, v6, v7 done vm
s_endpgm
