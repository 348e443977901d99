; Single precision: v0, v1, v2 are the sources, v3 the result.
  v_add_f32_e32 v3, v0, v1
  v_sub_f32_e32 v3, v0, v1
  v_subrev_f32_e32 v3, v0, v1
  v_mul_f32_e32 v3, v0, v1
  v_add_f32_e64 v3, -v0, |v1|
  v_add_f32_e64 v3, v0, v1 clamp
  v_mul_f32_e64 v3, v0, v1 mul:2
  v_mul_f32_e64 v3, v0, v1 div:2
  v_mul_f32_e64 v3, v0, v1 clamp mul:4
  v_mac_f32_e32 v3, v0, v1
  v_mac_legacy_f32_e32 v3, v0, v1
  v_mad_f32 v3, v0, v1, v2
  v_mad_legacy_f32 v3, v0, v1, v2
  v_madmk_f32 v3, v0, 0x40400000, v1
  v_madak_f32 v3, v0, v1, 0x40400000
  v_fma_f32 v3, v0, v1, v2
  v_fma_f32 v3, -v0, v1, |v2|
  v_min_f32_e32 v3, v0, v1
  v_max_f32_e32 v3, v0, v1
  v_min_legacy_f32_e32 v3, v0, v1
  v_max_legacy_f32_e32 v3, v0, v1
  v_mul_legacy_f32_e32 v3, v0, v1
  v_min3_f32 v3, v0, v1, v2
  v_max3_f32 v3, v0, v1, v2
  v_med3_f32 v3, v0, v1, v2
  v_ldexp_f32_e32 v3, v0, v1
  v_fract_f32_e32 v3, v0
  v_trunc_f32_e32 v3, v0
  v_ceil_f32_e32 v3, v0
  v_rndne_f32_e32 v3, v0
  v_floor_f32_e32 v3, v0
  v_exp_f32_e32 v3, v0
  v_log_f32_e32 v3, v0
  v_rcp_f32_e32 v3, v0
  v_rcp_iflag_f32_e32 v3, v0
  v_rsq_f32_e32 v3, v0
  v_sqrt_f32_e32 v3, v0
  v_sin_f32_e32 v3, v0
  v_cos_f32_e32 v3, v0
  v_frexp_mant_f32_e32 v3, v0
  v_frexp_exp_i32_f32_e32 v3, v0
  v_log_clamp_f32_e32 v3, v0
  v_rcp_clamp_f32_e32 v3, v0
  v_rsq_clamp_f32_e32 v3, v0
  v_rsq_legacy_f32_e32 v3, v0
  v_rcp_legacy_f32_e32 v3, v0
  v_cubeid_f32 v3, v0, v1, v2
  v_cubesc_f32 v3, v0, v1, v2
  v_cubetc_f32 v3, v0, v1, v2
  v_cubema_f32 v3, v0, v1, v2
; Double precision: v[0:1], v[2:3], v[4:5] are the sources, v[6:7] the result.
  v_add_f64 v[6:7], v[0:1], v[2:3]
  v_add_f64 v[6:7], -v[0:1], |v[2:3]|
  v_add_f64 v[6:7], v[0:1], v[2:3] clamp
  v_mul_f64 v[6:7], v[0:1], v[2:3]
  v_mul_f64 v[6:7], v[0:1], v[2:3] mul:4
  v_max_f64 v[6:7], v[0:1], v[2:3]
  v_fma_f64 v[6:7], v[0:1], v[2:3], v[4:5]
  v_floor_f64_e32 v[6:7], v[0:1]
  v_fract_f64_e32 v[6:7], v[0:1]
  v_rcp_f64_e32 v[6:7], v[0:1]
  v_frexp_mant_f64_e32 v[6:7], v[0:1]
  v_frexp_exp_i32_f64_e32 v6, v[0:1]
; Conversions.
  v_cvt_i32_f32_e32 v3, v0
  v_cvt_u32_f32_e32 v3, v0
  v_cvt_f32_i32_e32 v3, v0
  v_cvt_f32_u32_e32 v3, v0
  v_cvt_i32_f64_e32 v3, v[0:1]
  v_cvt_f64_i32_e32 v[6:7], v0
  v_cvt_f64_u32_e32 v[6:7], v0
  v_cvt_f32_f64_e32 v3, v[0:1]
  v_cvt_f64_f32_e32 v[6:7], v0
  v_cvt_f64_f32_e64 v[6:7], -v0
  v_cvt_flr_i32_f32_e32 v3, v0
  v_cvt_rpi_i32_f32_e32 v3, v0
  v_cvt_f32_ubyte0_e32 v3, v0
  v_cvt_f32_ubyte1_e32 v3, v0
  v_cvt_f32_ubyte2_e32 v3, v0
  v_cvt_f32_ubyte3_e32 v3, v0
  v_cvt_pknorm_u16_f32_e32 v3, v0, v1
  v_cvt_pknorm_i16_f32_e32 v3, v0, v1
  v_cvt_pkrtz_f16_f32_e32 v3, v0, v1
  v_cvt_pk_u16_u32_e32 v3, v0, v1
  v_cvt_pk_i16_i32_e32 v3, v0, v1
  v_cvt_f16_f32_e32 v3, v0
  v_cvt_f32_f16_e32 v3, v0
  v_cvt_pk_u8_f32 v3, v0, v1, v2
  v_cvt_off_f32_i4_e32 v3, 15
  v_cvt_off_f32_i4_e32 v3, 8
  v_cvt_off_f32_i4_e32 v3, 23
  v_cvt_off_f32_i4_e32 v3, 0
  v_cvt_off_f32_i4_e32 v3, v0
; The switch itself.
  v_nop
  v_exp_legacy_f32_e32 v3, v0
