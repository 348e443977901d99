  s_cmov_b32 s2, s0
  s_mov_b32 s3, s1
  s_sext_i32_i8 s2, s0
  s_ttracedata
  s_cmov_b32 s4, s0
