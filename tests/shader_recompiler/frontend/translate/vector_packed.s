; Packed and mixed-precision halves, which the assembler for this GPU does not
; know: each line is one encoded instruction, in the order the test reads them.
  .quad 0x18020300cc0f4003 ; v_pk_add_f16 v3, v0, v1
  .quad 0x18020300cc104003 ; v_pk_mul_f16 v3, v0, v1
  .quad 0x18020300cc114003 ; v_pk_min_f16 v3, v0, v1
  .quad 0x18020300cc124003 ; v_pk_max_f16 v3, v0, v1
  .quad 0x1c0a0300cc0e4003 ; v_pk_fma_f16 v3, v0, v1, v2
  .quad 0x50020300cc0fc803 ; v_pk_add_f16 v3, v0, v1 op_sel:[1,0] op_sel_hi:[0,1] neg_lo:[0,1] clamp
  .quad 0x040a0300cc200003 ; v_mad_mix_f32 v3, v0, v1, v2
  .quad 0x1c0a0300cc201003 ; v_mad_mix_f32 v3, v0, v1, v2 op_sel:[0,1,0] op_sel_hi:[1,1,0]
  .quad 0x1c0a0300cc214003 ; v_mad_mixlo_f16 v3, v0, v1, v2 op_sel_hi:[1,1,1]
  .quad 0x1c0a0300cc224003 ; v_mad_mixhi_f16 v3, v0, v1, v2 op_sel_hi:[1,1,1]
