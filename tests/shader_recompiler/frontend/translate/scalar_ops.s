  s_add_u32 s2, s0, s1
  s_addc_u32 s2, s0, s1
  s_sub_u32 s2, s0, s1
  s_subb_u32 s2, s0, s1
  s_add_i32 s2, s0, s1
  s_sub_i32 s2, s0, s1
  s_min_u32 s2, s0, s1
  s_max_i32 s2, s0, s1
  s_mov_b32 s2, -16
  s_mov_b32 s2, 64
  s_mov_b32 s2, 1.0
  s_mov_b32 s2, -4.0
  s_mov_b32 s2, 0x12345678
  s_mov_b32 s2, scc
  s_mov_b32 s2, exec_hi
  s_mov_b64 s[2:3], -1
  s_mov_b64 s[2:3], 0.5
  s_cselect_b64 s[2:3], s[4:5], s[6:7]
  s_and_b32 s2, s0, s1
  s_andn2_b32 s2, s0, s1
  s_nand_b32 s2, s0, s1
  s_xor_b32 s2, s0, s1
  s_and_b64 s[2:3], exec, vcc
  s_xnor_b64 s[2:3], s[4:5], s[6:7]
  s_not_b32 s2, s0
  s_lshl_b32 s2, s0, s1
  s_ashr_i32 s2, s0, s1
  s_lshl_b64 s[2:3], s[4:5], s1
  s_ashr_i64 s[2:3], s[4:5], s1
  s_bfm_b32 s2, s0, s1
  s_mul_i32 s2, s0, s1
  s_bfe_u32 s2, s0, s1
  s_bfe_i32 s2, s0, s1
  s_absdiff_i32 s2, s0, s1
  s_wqm_b64 s[2:3], s[4:5]
  s_brev_b32 s2, s0
  s_bcnt1_i32_b64 s2, s[4:5]
  s_ff1_i32_b32 s2, s0
  s_ff1_i32_b64 s2, s[4:5]
  s_flbit_i32_b32 s2, s0
  s_flbit_i32_b64 s2, s[4:5]
  s_bitset1_b32 s2, s0
  s_bitset0_b64 s[4:5], s0
  s_and_saveexec_b64 s[4:5], s[4:5]
  s_orn2_saveexec_b64 s[4:5], s[6:7]
  s_abs_i32 s2, s0
  s_cmp_lt_i32 s0, s1
  s_cmp_lt_u32 s0, s1
  s_cmp_lg_u32 s0, s1
  s_bitcmp1_b32 s0, s1
  s_bitcmp0_b64 s[4:5], s1
  s_movk_i32 s2, 0x8000
  s_cmovk_i32 s2, 0x7fff
  s_cmpk_lt_u32 s0, 0xffff
  s_cmpk_gt_i32 s0, 0xfffe
  s_addk_i32 s0, 0x7fff
  s_mulk_i32 s0, 0xfffd
  s_load_dwordx2 s[8:9], s[0:1], 0x3
  s_buffer_load_dwordx4 s[8:11], s[4:7], s2
  s_buffer_load_dword s8, s[4:7], 0x1234
  s_getpc_b64 s[2:3]
