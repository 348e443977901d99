// A compute shader in the shape a guest compiler emits: 64 lanes a group,
// a V# for the input and one for the output in user data, the group id after
// them. Each lane loads a value, the group sums neighbours through LDS in a
// loop of halving strides with barriers, and lane 0's sum is stored.
s_mov_b32 vcc_hi, 0x4d2
v_lshlrev_b32_e32 v1, 2, v0
s_lshl_b32 s9, s8, 8
buffer_load_dword v2, v1, s[0:3], s9 offen
buffer_load_dword v3, v1, s[0:3], s9 offen offset:256
s_mov_b32 s10, 32
s_waitcnt vmcnt(0)
v_mul_f32_e32 v2, v2, v3
ds_write_b32 v1, v2
s_waitcnt lgkmcnt(0)
s_barrier
loop:
v_cmp_gt_u32_e32 vcc, s10, v0
s_and_saveexec_b64 s[12:13], vcc
s_cbranch_execz skip
v_add_i32_e32 v4, vcc, s10, v0
v_lshlrev_b32_e32 v4, 2, v4
ds_read_b32 v5, v4
ds_read_b32 v6, v1
s_waitcnt lgkmcnt(0)
v_add_f32_e32 v6, v6, v5
ds_write_b32 v1, v6
skip:
s_mov_b64 exec, s[12:13]
s_waitcnt lgkmcnt(0)
s_barrier
s_lshr_b32 s10, s10, 1
s_cmp_lg_u32 s10, 0
s_cbranch_scc1 loop
v_cmp_eq_u32_e32 vcc, 0, v0
s_and_saveexec_b64 s[12:13], vcc
s_cbranch_execz done
v_mov_b32_e32 v7, 0
ds_read_b32 v8, v7
s_waitcnt lgkmcnt(0)
v_mov_b32_e32 v9, s8
v_lshlrev_b32_e32 v9, 2, v9
buffer_store_dword v8, v9, s[4:7], 0 offen
done:
s_endpgm
