  ds_write2st64_b32 v0, v1, v2 offset0:1 offset1:2
  ds_write2_b64 v0, v[2:3], v[4:5] offset0:1 offset1:2
  ds_write_b32 v0, v1 offset:772
  ds_write_b32 v0, v1 offset:512
  ds_read_b32 v5, v0 offset:512
  ds_write_b32 v0, v1 offset:516
  ds_read2_b64 v[4:7], v0 offset0:1 offset1:2
  ds_swizzle_b32 v5, v1 offset:1055
  ds_swizzle_b32 v5, v1 offset:32996
  ds_swizzle_b32 v5, v1 offset:32768
  ds_inc_u32 v0, v1 offset:4
  ds_min_i32 v0, v1
  ds_inc_rtn_u32 v5, v0, v1 offset:8
  ds_dec_rtn_u32 v5, v0, v1
  ds_min_rtn_i32 v5, v0, v1
  ds_append v5 offset:8
  v_readlane_b32 s2, v1, s3
  v_writelane_b32 v1, s2, 3
  v_readfirstlane_b32 s2, v1
