  v_add_i32 v2, vcc, v0, v1
  v_add_i32 v2, s[4:5], v0, v1
  v_sub_i32 v2, vcc, v0, v1
  v_subrev_i32 v2, vcc, v0, v1
  v_addc_u32 v2, vcc, v0, v1, vcc
  v_addc_u32 v2, s[4:5], v0, v1, s[6:7]
  v_subb_u32 v2, vcc, v0, v1, vcc
  v_subbrev_u32 v2, s[4:5], v0, v1, s[6:7]
  v_mul_i32_i24 v2, v0, v1
  v_mul_u32_u24 v2, v0, v1
  v_mad_i32_i24 v2, v0, v1, v3
  v_mad_u32_u24 v2, v0, v1, v3
  v_mul_lo_u32 v2, v0, v1
  v_mul_lo_i32 v2, v0, v1
  v_mul_hi_u32 v2, v0, v1
  v_mul_hi_i32 v2, v0, v1
  v_mad_u64_u32 v[2:3], s[4:5], v0, v1, v[10:11]
  v_mad_u64_u32 v[2:3], vcc, v0, v1, v[10:11]
  v_min_i32 v2, v0, v1
  v_min_u32 v2, v0, v1
  v_max_i32 v2, v0, v1
  v_max_u32 v2, v0, v1
  v_min3_i32 v2, v0, v1, v3
  v_min3_u32 v2, v0, v1, v3
  v_max3_i32 v2, v0, v1, v3
  v_max3_u32 v2, v0, v1, v3
  v_med3_i32 v2, v0, v1, v3
  v_med3_u32 v2, v0, v1, v3
  v_sad_u32 v2, v0, v1, v3
  v_sad_u32 v2, 0, v1, v3
  v_bcnt_u32_b32 v2, v0, v1
  v_and_b32 v2, v0, v1
  v_or_b32 v2, v0, v1
  v_xor_b32 v2, v0, v1
  v_not_b32 v2, v0
  v_lshl_b32 v2, v0, v1
  v_lshr_b32 v2, v0, v1
  v_ashr_i32 v2, v0, v1
  v_lshlrev_b32 v2, v0, v1
  v_lshrrev_b32 v2, v0, v1
  v_ashrrev_i32 v2, v0, v1
  v_lshl_b64 v[2:3], v[8:9], v0
  v_lshr_b64 v[2:3], v[8:9], v0
  v_ashr_i64 v[2:3], v[8:9], v0
  v_lshl_b64 v[2:3], v[8:9], 40
  v_bfm_b32 v2, v0, v1
  v_bfe_u32 v2, v0, v1, v3
  v_bfe_i32 v2, v0, v1, v3
  v_bfe_u32 v2, v0, 4, 8
  v_bfe_u32 v2, v0, 36, 40
  v_bfe_i32 v2, v0, 36, 40
  v_bfi_b32 v2, v0, v1, v3
  v_bfrev_b32 v2, v0
  v_ffbl_b32 v2, v0
  v_ffbh_u32 v2, v0
  v_ffbh_i32 v2, v0
  v_alignbit_b32 v2, v0, v1, v3
  v_alignbyte_b32 v2, v0, v1, v3
  v_cmp_f_f32 vcc, v0, v1
  v_cmp_lt_f32 vcc, v0, v1
  v_cmp_eq_f32 vcc, v0, v1
  v_cmp_le_f32 vcc, v0, v1
  v_cmp_gt_f32 vcc, v0, v1
  v_cmp_lg_f32 vcc, v0, v1
  v_cmp_ge_f32 vcc, v0, v1
  v_cmp_u_f32 vcc, v0, v1
  v_cmp_nge_f32 vcc, v0, v1
  v_cmp_ngt_f32 vcc, v0, v1
  v_cmp_nle_f32 vcc, v0, v1
  v_cmp_neq_f32 vcc, v0, v1
  v_cmp_nlt_f32 vcc, v0, v1
  v_cmp_nge_f32_e64 s[4:5], v0, v1
  v_cmpx_f_f32 vcc, v0, v1
  v_cmpx_lt_f32 vcc, v0, v1
  v_cmpx_nlg_f32 vcc, v0, v1
  v_cmpx_neq_f32 vcc, v0, v1
  v_cmpx_tru_f32 vcc, v0, v1
  v_cmpx_nge_f32_e64 s[4:5], v0, v1
  v_cmp_lt_f64 vcc, v[6:7], v[8:9]
  v_cmp_u_f64 vcc, v[6:7], v[8:9]
  v_cmp_nge_f64 vcc, v[6:7], v[8:9]
  v_cmp_ngt_f64 vcc, v[6:7], v[8:9]
  v_cmp_nle_f64 vcc, v[6:7], v[8:9]
  v_cmp_neq_f64 vcc, v[6:7], v[8:9]
  v_cmp_nlt_f64 vcc, v[6:7], v[8:9]
  v_cmp_lt_i32 vcc, v0, v1
  v_cmp_ne_i32 vcc, v0, v1
  v_cmpx_ge_i32 vcc, v0, v1
  v_cmp_lt_u32 vcc, v0, v1
  v_cmp_f_u32 vcc, v0, v1
  v_cmp_t_u32 vcc, v0, v1
  v_cmpx_gt_u32 vcc, v0, v1
  v_cmpx_gt_u32_e64 s[4:5], v0, v1
  v_cmp_le_i64 vcc, v[6:7], v[8:9]
  v_cmp_gt_u64 vcc, v[6:7], v[8:9]
  v_cmp_ne_u64_e64 s[4:5], v[6:7], v[8:9]
  v_cmpx_eq_i64 vcc, v[6:7], v[8:9]
  v_cmp_class_f32 vcc, v0, v1
  v_cmp_class_f32_e64 s[4:5], v0, 3
  v_cmp_class_f32_e64 s[4:5], v0, 0x3c
  v_cmp_class_f32_e64 s[4:5], v0, 0x40
  v_mov_b32 v2, v0
  v_mov_b32 v2, 0x12345678
  v_cndmask_b32 v2, v0, v1, vcc
  v_cndmask_b32_e64 v2, v0, v1, s[6:7]
  v_cndmask_b32_e64 v2, -v0, |v1|, s[6:7]
  v_mbcnt_lo_u32_b32 v2, v0, v1
  v_mbcnt_hi_u32_b32 v2, v0, v1
  v_movrels_b32 v2, v4
  v_movreld_b32 v4, v0
  v_movrelsd_b32 v4, v0
  v_cmp_o_f32 vcc, v0, v1
  v_cmpx_class_f32 vcc, v0, v1
  v_cmpx_lt_f64 vcc, v[6:7], v[8:9]
