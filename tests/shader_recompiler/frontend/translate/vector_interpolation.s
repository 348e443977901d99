// Parameter interpolation. The fragment prologue of the tests puts the
// barycentrics of the first enabled input in v0 and v1 (i, j), those of the
// next in v2 and v3.
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v4, v2, attr2.z
v_interp_p2_f32 v4, v3, attr2.z
v_interp_p1_f32 v5, v0, attr3.w
v_interp_p2_f32 v5, v1, attr3.w
v_interp_mov_f32 v6, p0, attr1.y
v_interp_mov_f32 v6, p10, attr1.y
v_interp_mov_f32 v6, p20, attr1.y
// Sources that hold no barycentric, and a parameter past the last one.
v_interp_p2_f32 v7, v5, attr0.x
v_interp_p2_f32 v7, v20, attr0.x
v_interp_p2_f32 v7, v1, attr32.x
