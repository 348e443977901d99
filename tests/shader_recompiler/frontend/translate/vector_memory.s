  buffer_load_format_x v1, v0, s[4:7], s2 idxen
  buffer_load_format_xy v[1:2], v0, s[4:7], s2 idxen offset:4
  buffer_load_format_xyz v[1:3], v0, s[4:7], s2 idxen
  buffer_load_format_xyzw v[1:4], v0, s[4:7], s2 idxen
  buffer_store_format_x v1, v0, s[4:7], s2 idxen
  buffer_store_format_xy v[1:2], v0, s[4:7], s2 idxen
  buffer_store_format_xyz v[1:3], v0, s[4:7], s2 idxen
  buffer_store_format_xyzw v[1:4], v0, s[4:7], s2 idxen
  buffer_load_ubyte v1, v0, s[4:7], s2 offen
  buffer_load_sbyte v1, v0, s[4:7], s2 offen
  buffer_load_ushort v1, v0, s[4:7], s2 offen offset:2
  buffer_load_sshort v1, v0, s[4:7], s2 offen
  buffer_load_dword v1, off, s[4:7], s2 offset:16
  buffer_load_dword v1, v[2:3], s[4:7], 0 idxen offen offset:4095 glc slc
  buffer_load_dwordx2 v[1:2], v0, s[4:7], s2 offen
  buffer_load_dwordx3 v[1:3], v0, s[4:7], s2 offen
  buffer_load_dwordx4 v[1:4], v0, s[4:7], s2 offen
  buffer_store_byte v1, v0, s[4:7], s2 offen
  buffer_store_short v1, v0, s[4:7], s2 offen
  buffer_store_dword v1, v0, s[4:7], s2 offen
  buffer_store_dwordx2 v[1:2], v0, s[4:7], s2 offen
  buffer_store_dwordx3 v[1:3], v0, s[4:7], s2 offen
  buffer_store_dwordx4 v[1:4], v0, s[4:7], s2 offen
  tbuffer_load_format_x v1, v0, s[4:7], s2 format:[BUF_DATA_FORMAT_8,BUF_NUM_FORMAT_UINT] idxen
  tbuffer_load_format_xyzw v[1:4], v0, s[4:7], s2 format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_FLOAT] idxen
  tbuffer_store_format_xy v[1:2], v0, s[4:7], s2 format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_SNORM] idxen
  tbuffer_store_format_xyzw v[1:4], v0, s[4:7], s2 format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_FLOAT] idxen
  buffer_load_dword v1, v[2:3], s[4:7], s2 addr64 offset:8
  buffer_load_ubyte v1, v[2:3], s[4:7], s2 addr64
  buffer_atomic_swap v1, v0, s[4:7], s2 idxen glc
  buffer_atomic_cmpswap v[1:2], v0, s[4:7], s2 idxen glc
  buffer_atomic_add v1, v0, s[4:7], s2 idxen glc
  buffer_atomic_add v1, v0, s[4:7], s2 idxen
  buffer_atomic_smin v1, v0, s[4:7], s2 offen
  buffer_atomic_umin v1, v0, s[4:7], s2 offen
  buffer_atomic_smax v1, v0, s[4:7], s2 offen
  buffer_atomic_umax v1, v0, s[4:7], s2 offen
  buffer_atomic_and v1, v0, s[4:7], s2 offen
  buffer_atomic_or v1, v0, s[4:7], s2 offen
  buffer_atomic_xor v1, v0, s[4:7], s2 offen
  buffer_atomic_inc v1, v0, s[4:7], s2 offen glc
  buffer_atomic_dec v1, v0, s[4:7], s2 offen glc
  buffer_atomic_fcmpswap v[1:2], v0, s[4:7], s2 offen glc
  buffer_atomic_fmin v1, v0, s[4:7], s2 offen glc
  buffer_atomic_fmax v1, v0, s[4:7], s2 offen
  buffer_atomic_smin_x2 v[1:2], v0, s[4:7], s2 offen
  buffer_atomic_umin_x2 v[1:2], v0, s[4:7], s2 offen
  buffer_atomic_smax_x2 v[1:2], v0, s[4:7], s2 offen
  buffer_atomic_umax_x2 v[1:2], v0, s[4:7], s2 offen
  buffer_atomic_umax_x2 v[1:2], v0, s[4:7], s2 offen glc
  buffer_atomic_sub v1, v0, s[4:7], s2 offen
  buffer_atomic_add_x2 v[1:2], v0, s[4:7], s2 offen
  buffer_wbinvl1
  buffer_wbinvl1_vol
  image_load v[1:2], v[4:7], s[8:15] dmask:0xa unorm
  image_load_mip v[1:4], v[4:7], s[8:15] dmask:0xf da
  image_load v1, v[4:7], s[8:15] dmask:0x1 r128
  image_store v1, v[4:7], s[8:15] dmask:0x4 unorm
  image_store_mip v[1:2], v[4:7], s[8:15] dmask:0x3 da
  image_get_resinfo v1, v4, s[8:15] dmask:0x8
  image_get_resinfo v[1:4], v4, s[8:15] dmask:0xf da
  image_get_lod v[1:2], v[4:7], s[8:15], s[16:19] dmask:0x3
  image_get_lod v[1:3], v[4:7], s[8:15], s[16:19] dmask:0xe
  image_atomic_swap v1, v[4:7], s[8:15] dmask:0x1 glc da
  image_atomic_cmpswap v[1:2], v[4:7], s[8:15] dmask:0x3 glc
  image_atomic_add v1, v[4:7], s[8:15] dmask:0x1 da
  image_atomic_smin v1, v[4:7], s[8:15] dmask:0x1
  image_atomic_umin v1, v[4:7], s[8:15] dmask:0x1
  image_atomic_smax v1, v[4:7], s[8:15] dmask:0x1
  image_atomic_umax v1, v[4:7], s[8:15] dmask:0x1
  image_atomic_and v1, v[4:7], s[8:15] dmask:0x1
  image_atomic_or v1, v[4:7], s[8:15] dmask:0x1
  image_atomic_xor v1, v[4:7], s[8:15] dmask:0x1
  image_atomic_inc v1, v[4:7], s[8:15] dmask:0x1 glc
  image_atomic_dec v1, v[4:7], s[8:15] dmask:0x1 glc
  image_atomic_fmin v1, v[4:7], s[8:15] dmask:0x1 glc
  image_atomic_fmax v1, v[4:7], s[8:15] dmask:0x1 glc r128
  image_atomic_sub v1, v[4:7], s[8:15] dmask:0x1
  image_atomic_fcmpswap v[1:2], v[4:7], s[8:15] dmask:0x3
  image_sample v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf
  image_sample_d v[1:4], v[4:11], s[8:15], s[16:19] dmask:0xf
  image_sample_l v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf
  image_sample_b v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf
  image_sample_lz v[1:2], v[4:7], s[8:15], s[16:19] dmask:0x5 da
  image_sample_c v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf
  image_sample_c_lz v1, v[4:7], s[8:15], s[16:19] dmask:0x1
  image_sample_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf unorm
  image_sample_d_o v[1:4], v[4:11], s[8:15], s[16:19] dmask:0xf
  image_sample_l_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf
  image_sample_b_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf
  image_sample_lz_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf
  image_sample_c_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf
  image_sample_c_lz_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf
  image_sample_cd v[1:4], v[4:11], s[8:15], s[16:19] dmask:0xf
  image_sample v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf r128
  image_gather4 v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x4
  image_gather4_l v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x1
  image_gather4_lz v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x8
  image_gather4_c v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x1
  image_gather4_c v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x2
  image_gather4_c_lz v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x1
  image_gather4_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x2
  image_gather4_lz_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x1 da
  image_gather4_c_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x1
  image_gather4_c_lz_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x1
  image_sample_cl v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf
  image_gather4_b v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x1
  image_load_pck v1, v[4:7], s[8:15] dmask:0x1
  buffer_atomic_cmpswap v[1:2], v0, s[4:7], s2 offen
  .quad 0x02010102E034A000
  .quad 0x00820104F1000600
