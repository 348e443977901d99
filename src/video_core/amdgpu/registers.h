#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <span>

#include "common/in_pieces.h"
#include "common/types.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/types.h"

// The GPU register file and the typed views laid over it. Register numbers
// and bit positions are the hardware's.
namespace AmdGpu {

// Bases at which the register spaces of the PM4 set-register packets start.
inline constexpr u32 kConfigRegBase = 0x2000;
inline constexpr u32 kShRegBase = 0x2C00;
inline constexpr u32 kContextRegBase = 0xA000;
inline constexpr u32 kUconfigRegBase = 0xC000;
inline constexpr u32 kNumRegs = 0xD000;

// Register numbers the system reads by name.
namespace Reg {
inline constexpr u32 SpiShaderPgmLoPs = 0x2C08;
inline constexpr u32 ComputeDispatchInitiator = 0x2E00;
inline constexpr u32 DbRenderControl = 0xA000;
inline constexpr u32 DbDepthView = 0xA002;
inline constexpr u32 DbRenderOverride = 0xA003;
inline constexpr u32 DbHtileDataBase = 0xA005;
inline constexpr u32 DbDepthBoundsMin = 0xA008;
inline constexpr u32 DbDepthBoundsMax = 0xA009;
inline constexpr u32 DbStencilClear = 0xA00A;
inline constexpr u32 DbDepthClear = 0xA00B;
inline constexpr u32 PaScScreenScissorTl = 0xA00C;
inline constexpr u32 PaScScreenScissorBr = 0xA00D;
inline constexpr u32 DbZInfo = 0xA010;
inline constexpr u32 DbStencilInfo = 0xA011;
inline constexpr u32 DbZReadBase = 0xA012;
inline constexpr u32 DbStencilReadBase = 0xA013;
inline constexpr u32 DbZWriteBase = 0xA014;
inline constexpr u32 DbStencilWriteBase = 0xA015;
inline constexpr u32 DbDepthSize = 0xA016;
inline constexpr u32 DbDepthSlice = 0xA017;
inline constexpr u32 TaBcBaseAddr = 0xA020;
inline constexpr u32 TaBcBaseAddrHi = 0xA021;
inline constexpr u32 PaScWindowOffset = 0xA080;
inline constexpr u32 PaScWindowScissorTl = 0xA081;
inline constexpr u32 PaScWindowScissorBr = 0xA082;
inline constexpr u32 CbTargetMask = 0xA08E;
inline constexpr u32 CbShaderMask = 0xA08F;
inline constexpr u32 PaScGenericScissorTl = 0xA090;
inline constexpr u32 PaScGenericScissorBr = 0xA091;
inline constexpr u32 PaScVportScissor0Tl = 0xA094; // + 2 i
inline constexpr u32 VgtMultiPrimIbResetIndx = 0xA103;
inline constexpr u32 CbBlendRed = 0xA105;
inline constexpr u32 DbStencilControl = 0xA10B;
inline constexpr u32 DbStencilRefMask = 0xA10C;
inline constexpr u32 DbStencilRefMaskBf = 0xA10D;
inline constexpr u32 PaClVportXScale = 0xA10F; // + 6 i
inline constexpr u32 PaClUcp0X = 0xA16F;
inline constexpr u32 SpiPsInputCntl0 = 0xA191; // + i
inline constexpr u32 SpiPsInputEna = 0xA1B3;
inline constexpr u32 SpiPsInputAddr = 0xA1B4;
inline constexpr u32 SpiPsInControl = 0xA1B6;
inline constexpr u32 SpiBarycCntl = 0xA1B8;
inline constexpr u32 SpiShaderZFormat = 0xA1C4;
inline constexpr u32 SpiShaderColFormat = 0xA1C5;
inline constexpr u32 CbBlend0Control = 0xA1E0; // + i
inline constexpr u32 VgtDmaBaseHi = 0xA1F9;
inline constexpr u32 VgtDmaBase = 0xA1FA;
inline constexpr u32 VgtDrawInitiator = 0xA1FC;
inline constexpr u32 DbDepthControl = 0xA200;
inline constexpr u32 CbColorControl = 0xA202;
inline constexpr u32 DbShaderControl = 0xA203;
inline constexpr u32 PaClClipCntl = 0xA204;
inline constexpr u32 PaSuScModeCntl = 0xA205;
inline constexpr u32 PaClVteCntl = 0xA206;
inline constexpr u32 PaClVsOutCntl = 0xA207;
inline constexpr u32 PaSuLineCntl = 0xA282;
inline constexpr u32 VgtGsMode = 0xA290;
inline constexpr u32 PaScModeCntl0 = 0xA292;
inline constexpr u32 VgtGsOutPrimType = 0xA29B;
inline constexpr u32 VgtDmaMaxSize = 0xA29E;
inline constexpr u32 VgtDmaIndexType = 0xA29F;
inline constexpr u32 VgtMultiPrimIbResetEn = 0xA2A5;
inline constexpr u32 VgtInstanceStepRate0 = 0xA2A8;
inline constexpr u32 VgtInstanceStepRate1 = 0xA2A9;
inline constexpr u32 VgtEsgsRingItemsize = 0xA2AB;
inline constexpr u32 VgtGsMaxVertOut = 0xA2CE;
inline constexpr u32 VgtShaderStagesEn = 0xA2D5;
inline constexpr u32 VgtLsHsConfig = 0xA2D6;
inline constexpr u32 VgtTfParam = 0xA2DB;
inline constexpr u32 PaSuPolyOffsetDbFmtCntl = 0xA2DE;
inline constexpr u32 VgtGsInstanceCnt = 0xA2E4;
inline constexpr u32 VgtStrmoutConfig = 0xA2E5;
inline constexpr u32 PaScAaConfig = 0xA2F8;
inline constexpr u32 CbColor0Base = 0xA318; // + 15 i
inline constexpr u32 VgtStrmoutBufferUpdateDone = 0xC03F;
inline constexpr u32 VgtPrimitiveType = 0xC242;
inline constexpr u32 VgtNumIndices = 0xC24C;
inline constexpr u32 VgtNumInstances = 0xC24D;
} // namespace Reg

// Slice range of a depth target (DB_DEPTH_VIEW).
struct DepthView {
    u32 slice_start : 11;
    u32 : 2;
    u32 slice_max : 11;
    u32 z_read_only : 1;
    u32 stencil_read_only : 1;
    u32 : 6;

    u32 NumSlices() const {
        return slice_max + 1u;
    }
};
static_assert(sizeof(DepthView) == 4);

// The depth target (DB_Z_INFO to DB_DEPTH_SLICE).
struct DepthBuffer {
    enum class ZFormat : u32 {
        Invalid = 0,
        Z16 = 1,
        Z32Float = 3,
    };
    enum class StencilFormat : u32 {
        Invalid = 0,
        Stencil8 = 1,
    };

    struct {
        ZFormat format : 2;
        u32 num_samples : 2; // log2
        u32 : 9;
        u32 tile_split : 3;
        u32 : 4;
        u32 tile_mode_index : 3;
        u32 : 4;
        u32 allow_expclear : 1;
        u32 read_size : 1;
        u32 tile_surface_enable : 1;
        u32 : 1;
        u32 zrange_precision : 1;
    } z_info;
    struct {
        StencilFormat format : 1;
        u32 : 12;
        u32 tile_split : 3;
        u32 : 4;
        u32 tile_mode_index : 3;
        u32 : 4;
        u32 allow_expclear : 1;
        u32 : 1;
        u32 tile_stencil_disable : 1;
        u32 : 2;
    } stencil_info;
    u32 z_read_base; // 256-byte units
    u32 stencil_read_base;
    u32 z_write_base;
    u32 stencil_write_base;
    struct {
        u32 pitch_tile_max : 11;
        u32 height_tile_max : 11;
        u32 : 10;
    } depth_size;
    struct {
        u32 slice_tile_max : 22;
        u32 : 10;
    } depth_slice;

    u32 Pitch() const {
        return (depth_size.pitch_tile_max + 1u) * 8u;
    }
    u32 Height() const {
        return (depth_size.height_tile_max + 1u) * 8u;
    }
    u32 NumSamples() const {
        return 1u << z_info.num_samples;
    }
    VAddr ZReadAddress() const {
        return VAddr{z_read_base} << 8;
    }
    VAddr StencilReadAddress() const {
        return VAddr{stencil_read_base} << 8;
    }
    VAddr ZWriteAddress() const {
        return VAddr{z_write_base} << 8;
    }
    VAddr StencilWriteAddress() const {
        return VAddr{stencil_write_base} << 8;
    }
    // Bytes of one depth slice; a target without a Z format is a fatal assertion.
    u32 GetDepthSliceSize() const;
};
static_assert(sizeof(DepthBuffer) == 32);
static_assert(offsetof(DepthBuffer, z_read_base) == 8);
static_assert(offsetof(DepthBuffer, depth_slice) == 28);

// DB_DEPTH_CONTROL.
struct DepthControl {
    u32 stencil_enable : 1;
    u32 depth_enable : 1;
    u32 depth_write_enable : 1;
    u32 depth_bounds_enable : 1;
    CompareFunc depth_func : 3;
    u32 backface_enable : 1;
    CompareFunc stencil_ref_func : 3;
    u32 : 9;
    CompareFunc stencil_bf_func : 3;
    u32 : 7;
    u32 enable_color_writes_on_depth_fail : 1;
    u32 disable_color_writes_on_depth_pass : 1;
};
static_assert(sizeof(DepthControl) == 4);

// VGT_GS_OUT_PRIM_TYPE.
struct GsOutPrimitiveType {
    u32 raw;

    // Output primitive type of geometry stream 0 to 3.
    u32 GetPrimitiveType(u32 stream) const;
};
static_assert(sizeof(GsOutPrimitiveType) == 4);

// VGT_SHADER_STAGES_EN.
struct ShaderStageEnable {
    u32 raw;

    // Takes a hardware stage index (0 fs, 1 vs, 2 gs, 3 es, 4 hs, 5 ls).
    bool IsStageEnabled(u32 stage) const;
};
static_assert(sizeof(ShaderStageEnable) == 4);

// PA_CL_VS_OUT_CNTL.
struct VsOutputControl {
    u32 clip_distance_enable : 8;
    u32 cull_distance_enable : 8;
    u32 use_vtx_point_size : 1;
    u32 use_vtx_edge_flag : 1;
    u32 use_vtx_render_target_indx : 1;
    u32 use_vtx_viewport_indx : 1;
    u32 use_vtx_kill_flag : 1;
    u32 vs_out_misc_vec_ena : 1;
    u32 vs_out_ccdist0_vec_ena : 1;
    u32 vs_out_ccdist1_vec_ena : 1;
    u32 vs_out_misc_side_bus_ena : 1;
    u32 use_vtx_gs_cut_flag : 1;
    u32 : 6;
};
static_assert(sizeof(VsOutputControl) == 4);

// CB_BLENDi_CONTROL.
struct BlendControl {
    enum class BlendFactor : u32 {
        Zero = 0,
        One = 1,
        SrcColor = 2,
        OneMinusSrcColor = 3,
        SrcAlpha = 4,
        OneMinusSrcAlpha = 5,
        DstAlpha = 6,
        OneMinusDstAlpha = 7,
        DstColor = 8,
        OneMinusDstColor = 9,
        SrcAlphaSaturate = 10,
        ConstantColor = 13,
        OneMinusConstantColor = 14,
        Src1Color = 15,
        InvSrc1Color = 16,
        Src1Alpha = 17,
        InvSrc1Alpha = 18,
        ConstantAlpha = 19,
        OneMinusConstantAlpha = 20,
    };
    enum class BlendFunc : u32 {
        Add = 0,
        Subtract = 1,
        Min = 2,
        Max = 3,
        ReverseSubtract = 4,
    };

    BlendFactor color_src_factor : 5;
    BlendFunc color_func : 3;
    BlendFactor color_dst_factor : 5;
    u32 : 3;
    BlendFactor alpha_src_factor : 5;
    BlendFunc alpha_func : 3;
    BlendFactor alpha_dst_factor : 5;
    u32 separate_alpha_blend : 1;
    u32 enable : 1;
    u32 disable_rop3 : 1;
};
static_assert(sizeof(BlendControl) == 4);

// CB_COLOR_CONTROL.
struct ColorControl {
    enum class OperationMode : u32 {
        Disable = 0,
        Normal = 1,
        EliminateFastClear = 2,
        Resolve = 3,
        FmaskDecompress = 5,
        DccDecompress = 6,
    };
    // The 8-bit raster operation code.
    enum class LogicOp : u32 {
        Clear = 0x00,
        Nor = 0x11,
        AndInverted = 0x22,
        CopyInverted = 0x33,
        AndReverse = 0x44,
        Invert = 0x55,
        Xor = 0x66,
        Nand = 0x77,
        And = 0x88,
        Equiv = 0x99,
        NoOp = 0xAA,
        OrInverted = 0xBB,
        Copy = 0xCC,
        OrReverse = 0xDD,
        Or = 0xEE,
        Set = 0xFF,
    };

    u32 : 3;
    u32 degamma_enable : 1;
    OperationMode mode : 3;
    u32 : 9;
    LogicOp rop3 : 8;
    u32 : 8;
};
static_assert(sizeof(ColorControl) == 4);

// One colour target (CB_COLORi_BASE to the register after CB_COLORi_CLEAR_WORD1).
struct ColorBuffer {
    u32 base_address; // 256-byte units
    struct {
        u32 tile_max : 11;
        u32 : 9;
        u32 fmask_tile_max : 11;
        u32 : 1;
    } pitch;
    struct {
        u32 tile_max : 22;
        u32 : 10;
    } slice;
    struct {
        u32 slice_start : 11;
        u32 : 2;
        u32 slice_max : 11;
        u32 : 8;
    } view;
    struct {
        u32 endian : 2;
        u32 format : 5; // DataFormat
        u32 linear_general : 1;
        u32 number_type : 3; // 6 is sRGB
        u32 comp_swap : 2;
        u32 fast_clear : 1;
        u32 compression : 1;
        u32 blend_clamp : 1;
        u32 blend_bypass : 1;
        u32 simple_float : 1;
        u32 round_mode : 1;
        u32 cmask_is_linear : 1;
        u32 blend_opt_dont_rd_dst : 3;
        u32 blend_opt_discard_pixel : 3;
        u32 fmask_compression_disable : 1;
        u32 fmask_compress_1frag_only : 1;
        u32 dcc_enable : 1;
        u32 cmask_addr_type : 2;
        u32 alt_tile_mode : 1;
    } info;
    struct {
        u32 tile_mode_index : 5;
        u32 fmask_tile_mode_index : 5;
        u32 fmask_bank_height : 2;
        u32 num_samples : 3; // log2
        u32 num_fragments : 2; // log2
        u32 force_dst_alpha_1 : 1;
        u32 : 14;
    } attrib;
    u32 dcc_control;
    u32 cmask_base; // 256-byte units
    u32 cmask_slice;
    u32 fmask_base; // 256-byte units
    u32 fmask_slice;
    u32 clear_word0;
    u32 clear_word1;
    u32 dcc_base;
    u32 reserved;

    VAddr Address() const {
        return VAddr{base_address} << 8;
    }
    u32 Pitch() const {
        return (pitch.tile_max + 1u) * 8u;
    }
    u32 NumSlices() const {
        return view.slice_max + 1u;
    }
    u32 NumSamples() const {
        return 1u << attrib.num_fragments;
    }
    DataFormat GetDataFmt() const {
        return static_cast<DataFormat>(info.format);
    }
    // The number type as a number format: the register's sRGB code 6 is Srgb.
    NumberFormat GetNumberFmt() const;
    // Component selects of the target, from its component swap and format.
    CompMapping Swizzle() const;
};
static_assert(sizeof(ColorBuffer) == 15 * 4);
static_assert(offsetof(ColorBuffer, info) == 4 * 4);
static_assert(offsetof(ColorBuffer, attrib) == 5 * 4);
static_assert(offsetof(ColorBuffer, cmask_base) == 7 * 4);
static_assert(offsetof(ColorBuffer, fmask_base) == 9 * 4);
static_assert(offsetof(ColorBuffer, clear_word0) == 11 * 4);

// Resource settings of a shader program (RSRC1 and RSRC2 read as one value).
struct ShaderSettings {
    u64 num_vgprs : 6; // (value + 1) * 4 registers
    u64 num_sgprs : 4;
    u64 priority : 2;
    FpRoundMode fp_round_mode32 : 2;
    FpRoundMode fp_round_mode64 : 2;
    FpDenormMode fp_denorm_mode32 : 2;
    FpDenormMode fp_denorm_mode64 : 2;
    u64 priv : 1;
    u64 dx10_clamp : 1;
    u64 debug_mode : 1;
    u64 ieee_mode : 1;
    u64 vgpr_comp_cnt : 2;
    u64 : 6;
    u64 scratch_en : 1;
    u64 num_user_regs : 5;
    u64 : 26;

    u32 NumVgprs() const {
        return (static_cast<u32>(num_vgprs) + 1u) * 4u;
    }
};
static_assert(sizeof(ShaderSettings) == 8);

// The program block of one graphics hardware stage (SPI_SHADER_PGM_LO_xx on).
struct ShaderProgram {
    u32 address_lo;
    u32 address_hi;
    ShaderSettings settings;
    std::array<u32, 16> user_data;

    // Byte address of the program; 0 when the stage has none.
    VAddr Address() const {
        return ((u64{address_hi} << 32 | address_lo) << 8) & 0xFFFF'FFFF'FF00ull;
    }
};
static_assert(sizeof(ShaderProgram) == 20 * 4);
static_assert(offsetof(ShaderProgram, settings) == 2 * 4);
static_assert(offsetof(ShaderProgram, user_data) == 4 * 4);

// The compute register block (COMPUTE_DISPATCH_INITIATOR on). Each queue keeps a copy.
struct ComputeProgram {
    u32 dispatch_initiator; // bit 0: compute shader enable
    u32 dim_x;
    u32 dim_y;
    u32 dim_z;
    u32 start_x;
    u32 start_y;
    u32 start_z;
    u32 num_thread_x; // low 16 bits
    u32 num_thread_y;
    u32 num_thread_z;
    u32 pipelinestat_enable;
    u32 perfcount_enable;
    u32 address_lo;
    u32 address_hi;
    u32 tba_lo;
    u32 tba_hi;
    u32 tma_lo;
    u32 tma_hi;
    u32 rsrc1;
    u32 rsrc2;
    u32 resource_limits;
    std::array<u32, 43> misc;
    std::array<u32, 16> user_data;

    VAddr Address() const {
        return ((u64{address_hi} << 32 | address_lo) << 8) & 0xFFFF'FFFF'FF00ull;
    }
    u32 NumVgprs() const {
        return ((rsrc1 & 0x3F) + 1u) * 4u;
    }
    u32 NumUserRegs() const {
        return (rsrc2 >> 1) & 0x1F;
    }
    // Local data share bytes (RSRC2 bits 15-23, 512-byte units).
    u32 SharedMemSize() const {
        return ((rsrc2 >> 15) & 0x1FF) * 512u;
    }
    bool IsEnabled() const {
        return (dispatch_initiator & 1u) != 0;
    }
    // Writes consecutive registers of the block from `first`, never past its
    // end; returns the registers written.
    u32 WriteRegisters(u32 first, std::span<const u32> values);
};
static_assert(sizeof(ComputeProgram) == 80 * 4);
static_assert(offsetof(ComputeProgram, address_lo) == 12 * 4);
static_assert(offsetof(ComputeProgram, rsrc1) == 18 * 4);
static_assert(offsetof(ComputeProgram, user_data) == 64 * 4);

// The whole register file. Copying it copies the whole GPU state.
//
// The registers are written only as `reg_array`; the typed views are read
// through the accessors below, each of which copies the registers it lays
// over. No view ever aliases the array, so the compiler cannot reorder a view
// read against a register write at any optimisation level.
struct Regs {
    static constexpr u32 kNumColorBuffers = 8;
    static constexpr u32 kNumShaderStages = 6;
    static constexpr u32 kProgramStride = 0x40;

    std::array<u32, kNumRegs> reg_array{};

    // CLEAR_STATE: every register 0, then the power-on defaults.
    void SetDefaults();

    DepthView GetDepthView() const;
    DepthBuffer GetDepthBuffer() const;
    DepthControl GetDepthControl() const;
    ColorControl GetColorControl() const;
    GsOutPrimitiveType GetGsOutPrimitiveType() const;
    ShaderStageEnable GetStageEnable() const;
    ComputeProgram GetComputeProgram() const;
    // Colour target 0 to 7; another index is a fatal assertion.
    BlendControl GetBlendControl(u32 target) const;
    ColorBuffer GetColorBuffer(u32 target) const;
    // Program block of a graphics hardware stage (0 fs to 5 ls).
    ShaderProgram ProgramFor(u32 stage) const;
};
static_assert(sizeof(Regs) == kNumRegs * 4);

// Registers 0xA080 to 0xA0D4 after CLEAR_STATE.
extern const std::array<u32, 85> REG_ARRAY_DEFAULT;

// One bit per 32 registers written since the consumer last looked, and
// whether a CLEAR_STATE was seen.
struct RegDirty {
    static constexpr u32 kNumBlocks = kNumRegs / 32;

    std::bitset<kNumBlocks> blocks;
    bool clear_state_seen = false;

    void MarkRange(u32 first, u32 count);
    bool IsDirty(u32 reg) const {
        return reg < kNumRegs && blocks.test(reg / 32);
    }
    // Cleared after every posted draw, so in pieces.
    void Clear() {
        Common::ClearInPieces(blocks);
        clear_state_seen = false;
    }
};

// Writes consecutive registers from `first`, never past the end of the file;
// marks the written blocks when `dirty` is given. Returns the registers written.
u32 WriteRegisters(Regs& regs, u32 first, std::span<const u32> values, RegDirty* dirty);

} // namespace AmdGpu
