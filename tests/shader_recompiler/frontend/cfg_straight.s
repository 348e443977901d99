// Straight-line code: one block that ends the program.
v_mov_b32 v0, 1.0
s_endpgm
