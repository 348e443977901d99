// The demo's vertex shader: a quad corner (u, v) from the fetch shader at
// user data s[4:5] placed in the rectangle whose clip-space corner is
// (s6, s7), size (s8, s9) and depth s10; (u, v) goes on as parameter 0.
// Game shaders open by loading vcc_hi with a literal; the demo's do too.
s_mov_b32 vcc_hi, 0xd3e0001
s_swappc_b64 s[0:1], s[4:5]
v_mov_b32 v6, s6
v_mac_f32 v6, s8, v4
v_mov_b32 v7, s7
v_mac_f32 v7, s9, v5
v_mov_b32 v8, s10
v_mov_b32 v9, 1.0
exp param0 v4, v5, v8, v9
exp pos0 v6, v7, v8, v9 done
s_endpgm
