#include <limits>

#include "shader_recompiler/frontend/translate/translate.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/switches.h"
#include "video_core/amdgpu/pixel_format.h"

namespace Shader::Gcn {

void Translator::EmitVectorAlu(const GcnInst& inst) {
    switch (inst.opcode) {
    // Floating point and conversions.
    case Opcode::V_NOP:
        return;
    case Opcode::V_ADD_F32:
        return V_ADD_F32(inst);
    case Opcode::V_SUB_F32:
        return V_SUB_F32(inst);
    case Opcode::V_SUBREV_F32:
        return V_SUBREV_F32(inst);
    case Opcode::V_MUL_F32:
        return V_MUL_F32(inst);
    case Opcode::V_MAC_F32:
    case Opcode::V_MAC_LEGACY_F32:
        return V_MAC_F32(inst);
    case Opcode::V_MAD_F32:
    case Opcode::V_MAD_LEGACY_F32:
        return V_MAD_F32(inst);
    case Opcode::V_MADMK_F32:
        return V_MADMK_F32(inst);
    case Opcode::V_FMA_F32:
    case Opcode::V_MADAK_F32:
        return V_FMA_F32(inst);
    case Opcode::V_MIN_F32:
        return V_MIN_F32(inst, false);
    case Opcode::V_MAX_F32:
        return V_MAX_F32(inst, false);
    case Opcode::V_MIN_LEGACY_F32:
        return V_MIN_F32(inst, true);
    case Opcode::V_MAX_LEGACY_F32:
        return V_MAX_F32(inst, true);
    case Opcode::V_MUL_LEGACY_F32:
        return V_MUL_LEGACY_F32(inst);
    case Opcode::V_MIN3_F32:
        return V_MIN3_F32(inst);
    case Opcode::V_MAX3_F32:
        return V_MAX3_F32(inst);
    case Opcode::V_MED3_F32:
        return V_MED3_F32(inst);
    case Opcode::V_LDEXP_F32:
        return V_LDEXP_F32(inst);
    case Opcode::V_FRACT_F32:
        return V_FRACT_F32(inst);
    case Opcode::V_TRUNC_F32:
        return V_TRUNC_F32(inst);
    case Opcode::V_CEIL_F32:
        return V_CEIL_F32(inst);
    case Opcode::V_RNDNE_F32:
        return V_RNDNE_F32(inst);
    case Opcode::V_FLOOR_F32:
        return V_FLOOR_F32(inst);
    case Opcode::V_EXP_F32:
        return V_EXP_F32(inst);
    case Opcode::V_LOG_F32:
        return V_LOG_F32(inst);
    case Opcode::V_RCP_F32:
    case Opcode::V_RCP_IFLAG_F32:
        return V_RCP_F32(inst);
    case Opcode::V_RSQ_F32:
        return V_RSQ_F32(inst);
    case Opcode::V_SQRT_F32:
        return V_SQRT_F32(inst);
    case Opcode::V_SIN_F32:
        return V_SIN_F32(inst);
    case Opcode::V_COS_F32:
        return V_COS_F32(inst);
    case Opcode::V_FREXP_EXP_I32_F32:
        return V_FREXP_EXP_I32_F32(inst);
    case Opcode::V_FREXP_MANT_F32:
        return V_FREXP_MANT_F32(inst);
    // The clamped and legacy forms keep their own rules only when asked to:
    // most titles expect the plain IEEE results.
    case Opcode::V_LOG_CLAMP_F32:
        return ClampLegacyMath() ? V_LOG_CLAMP_F32(inst) : V_LOG_F32(inst);
    case Opcode::V_RCP_CLAMP_F32:
        return ClampLegacyMath() ? V_RCP_CLAMP_F32(inst) : V_RCP_F32(inst);
    case Opcode::V_RSQ_CLAMP_F32:
        return ClampLegacyMath() ? V_RSQ_CLAMP_F32(inst) : V_RSQ_F32(inst);
    case Opcode::V_RSQ_LEGACY_F32:
        return ClampLegacyMath() ? V_RSQ_LEGACY_F32(inst) : V_RSQ_F32(inst);
    case Opcode::V_RCP_LEGACY_F32:
        return V_RCP_LEGACY_F32(inst);
    case Opcode::V_CUBEID_F32:
        return V_CUBEID_F32(inst);
    case Opcode::V_CUBESC_F32:
        return V_CUBESC_F32(inst);
    case Opcode::V_CUBETC_F32:
        return V_CUBETC_F32(inst);
    case Opcode::V_CUBEMA_F32:
        return V_CUBEMA_F32(inst);
    case Opcode::V_ADD_F64:
        return V_ADD_F64(inst);
    case Opcode::V_MUL_F64:
        return V_MUL_F64(inst);
    case Opcode::V_MAX_F64:
        return V_MAX_F64(inst);
    case Opcode::V_FMA_F64:
        return V_FMA_F64(inst);
    case Opcode::V_FLOOR_F64:
        return V_FLOOR_F64(inst);
    case Opcode::V_FRACT_F64:
        return V_FRACT_F64(inst);
    case Opcode::V_RCP_F64:
        return V_RCP_F64(inst);
    case Opcode::V_FREXP_MANT_F64:
        return V_FREXP_MANT_F64(inst);
    case Opcode::V_FREXP_EXP_I32_F64:
        return V_FREXP_EXP_I32_F64(inst);
    case Opcode::V_PK_ADD_F16:
        return V_PK_ADD_F16(inst);
    case Opcode::V_PK_MUL_F16:
        return V_PK_MUL_F16(inst);
    case Opcode::V_PK_MIN_F16:
        return V_PK_MIN_F16(inst);
    case Opcode::V_PK_MAX_F16:
        return V_PK_MAX_F16(inst);
    case Opcode::V_PK_FMA_F16:
        return V_PK_FMA_F16(inst);
    case Opcode::V_MAD_MIX_F32:
        return V_MAD_MIX_F32(inst);
    case Opcode::V_MAD_MIXLO_F16:
        return V_MAD_MIXLO_F16(inst);
    case Opcode::V_MAD_MIXHI_F16:
        return V_MAD_MIXHI_F16(inst);
    case Opcode::V_CVT_I32_F32:
        return V_CVT_I32_F32(inst);
    case Opcode::V_CVT_U32_F32:
        return V_CVT_U32_F32(inst);
    case Opcode::V_CVT_F32_I32:
        return V_CVT_F32_I32(inst);
    case Opcode::V_CVT_F32_U32:
        return V_CVT_F32_U32(inst);
    case Opcode::V_CVT_I32_F64:
        return V_CVT_I32_F64(inst);
    case Opcode::V_CVT_F64_I32:
        return V_CVT_F64_I32(inst);
    case Opcode::V_CVT_F64_U32:
        return V_CVT_F64_U32(inst);
    case Opcode::V_CVT_F32_F64:
        return V_CVT_F32_F64(inst);
    case Opcode::V_CVT_F64_F32:
        return V_CVT_F64_F32(inst);
    case Opcode::V_CVT_FLR_I32_F32:
        return V_CVT_FLR_I32_F32(inst);
    case Opcode::V_CVT_RPI_I32_F32:
        return V_CVT_RPI_I32_F32(inst);
    case Opcode::V_CVT_F32_UBYTE0:
        return V_CVT_F32_UBYTE(inst, 0);
    case Opcode::V_CVT_F32_UBYTE1:
        return V_CVT_F32_UBYTE(inst, 1);
    case Opcode::V_CVT_F32_UBYTE2:
        return V_CVT_F32_UBYTE(inst, 2);
    case Opcode::V_CVT_F32_UBYTE3:
        return V_CVT_F32_UBYTE(inst, 3);
    case Opcode::V_CVT_PKNORM_U16_F32:
        return V_CVT_PKNORM_U16_F32(inst);
    case Opcode::V_CVT_PKNORM_I16_F32:
        return V_CVT_PKNORM_I16_F32(inst);
    case Opcode::V_CVT_PKRTZ_F16_F32:
        return V_CVT_PKRTZ_F16_F32(inst);
    case Opcode::V_CVT_PK_U16_U32:
        return V_CVT_PK_U16_U32(inst);
    case Opcode::V_CVT_PK_I16_I32:
        return V_CVT_PK_I16_I32(inst);
    case Opcode::V_CVT_F16_F32:
        return V_CVT_F16_F32(inst);
    case Opcode::V_CVT_F32_F16:
        return V_CVT_F32_F16(inst);
    case Opcode::V_CVT_PK_U8_F32:
        return V_CVT_PK_U8_F32(inst);
    case Opcode::V_CVT_OFF_F32_I4:
        return V_CVT_OFF_F32_I4(inst);

    // Integer, bit-field and compare operations.
    case Opcode::V_ADD_I32:
        return V_ADD_I32(inst);
    case Opcode::V_SUB_I32:
        return V_SUB_I32(false, inst);
    case Opcode::V_SUBREV_I32:
        return V_SUB_I32(true, inst);
    case Opcode::V_ADDC_U32:
        return V_ADDC_U32(inst);
    case Opcode::V_SUBB_U32:
        return V_SUBB_U32(false, inst);
    case Opcode::V_SUBBREV_U32:
        return V_SUBB_U32(true, inst);
    case Opcode::V_MUL_I32_I24:
        return V_MUL_I32_I24(true, inst);
    case Opcode::V_MUL_U32_U24:
        return V_MUL_I32_I24(false, inst);
    case Opcode::V_MAD_I32_I24:
        return V_MAD_I32_I24(true, inst);
    case Opcode::V_MAD_U32_U24:
        return V_MAD_I32_I24(false, inst);
    case Opcode::V_MUL_LO_U32:
        return V_MUL_LO_U32(inst);
    case Opcode::V_MUL_LO_I32:
        return V_MUL_LO_U32(inst);
    case Opcode::V_MUL_HI_U32:
        return V_MUL_HI_U32(false, inst);
    case Opcode::V_MUL_HI_I32:
        return V_MUL_HI_U32(true, inst);
    case Opcode::V_MAD_U64_U32:
        return V_MAD_U64_U32(inst);
    case Opcode::V_MIN_I32:
        return V_MIN_U32(true, inst);
    case Opcode::V_MIN_U32:
        return V_MIN_U32(false, inst);
    case Opcode::V_MAX_I32:
        return V_MAX_U32(true, inst);
    case Opcode::V_MAX_U32:
        return V_MAX_U32(false, inst);
    case Opcode::V_MIN3_I32:
        return V_MIN3_U32(true, inst);
    case Opcode::V_MIN3_U32:
        return V_MIN3_U32(false, inst);
    case Opcode::V_MAX3_I32:
        return V_MAX3_U32(true, inst);
    case Opcode::V_MAX3_U32:
        return V_MAX3_U32(false, inst);
    case Opcode::V_MED3_I32:
        return V_MED3_U32(true, inst);
    case Opcode::V_MED3_U32:
        return V_MED3_U32(false, inst);
    case Opcode::V_SAD_U32:
        return V_SAD_U32(inst);
    case Opcode::V_BCNT_U32_B32:
        return V_BCNT_U32_B32(inst);
    case Opcode::V_PK_ADD_U16:
        return V_PK_INT16(PackedIntOp::Add, false, inst);
    case Opcode::V_PK_SUB_U16:
        return V_PK_INT16(PackedIntOp::Sub, false, inst);
    case Opcode::V_PK_MUL_LO_U16:
        return V_PK_INT16(PackedIntOp::MulLo, false, inst);
    case Opcode::V_PK_ADD_I16:
        return V_PK_INT16(PackedIntOp::Add, true, inst);
    case Opcode::V_PK_SUB_I16:
        return V_PK_INT16(PackedIntOp::Sub, true, inst);
    case Opcode::V_PK_MAX_U16:
        return V_PK_INT16(PackedIntOp::Max, false, inst);
    case Opcode::V_PK_MIN_U16:
        return V_PK_INT16(PackedIntOp::Min, false, inst);
    case Opcode::V_PK_LSHLREV_B16:
        return V_PK_INT16(PackedIntOp::ShiftLeft, false, inst);
    case Opcode::V_PK_LSHRREV_B16:
        return V_PK_INT16(PackedIntOp::ShiftRight, false, inst);
    case Opcode::V_PK_MAD_U16:
        return V_PK_MAD_U16(inst);
    case Opcode::V_AND_B32:
        return V_AND_B32(inst);
    case Opcode::V_OR_B32:
        return V_OR_B32(false, inst);
    case Opcode::V_XOR_B32:
        return V_OR_B32(true, inst);
    case Opcode::V_NOT_B32:
        return V_NOT_B32(inst);
    case Opcode::V_LSHL_B32:
        return V_SHIFT_B32(ShiftOp::LeftLogical, false, inst);
    case Opcode::V_LSHR_B32:
        return V_SHIFT_B32(ShiftOp::RightLogical, false, inst);
    case Opcode::V_ASHR_I32:
        return V_SHIFT_B32(ShiftOp::RightArithmetic, false, inst);
    case Opcode::V_LSHLREV_B32:
        return V_SHIFT_B32(ShiftOp::LeftLogical, true, inst);
    case Opcode::V_LSHRREV_B32:
        return V_SHIFT_B32(ShiftOp::RightLogical, true, inst);
    case Opcode::V_ASHRREV_I32:
        return V_SHIFT_B32(ShiftOp::RightArithmetic, true, inst);
    case Opcode::V_LSHL_B64:
        return V_SHIFT_B64(ShiftOp::LeftLogical, inst);
    case Opcode::V_LSHR_B64:
        return V_SHIFT_B64(ShiftOp::RightLogical, inst);
    case Opcode::V_ASHR_I64:
        return V_SHIFT_B64(ShiftOp::RightArithmetic, inst);
    case Opcode::V_BFM_B32:
        return V_BFM_B32(inst);
    case Opcode::V_BFE_U32:
        return V_BFE_U32(false, inst);
    case Opcode::V_BFE_I32:
        return V_BFE_U32(true, inst);
    case Opcode::V_BFI_B32:
        return V_BFI_B32(inst);
    case Opcode::V_BFREV_B32:
        return V_BFREV_B32(inst);
    case Opcode::V_FFBL_B32:
        return V_FFBL_B32(inst);
    case Opcode::V_FFBH_U32:
        return V_FFBH_U32(inst);
    case Opcode::V_FFBH_I32:
        return V_FFBH_I32(inst);
    case Opcode::V_ALIGNBIT_B32:
        return V_ALIGNBIT_B32(false, inst);
    case Opcode::V_ALIGNBYTE_B32:
        return V_ALIGNBIT_B32(true, inst);
    case Opcode::V_CMP_F_F32:
        return V_CMP_F32(ConditionOp::F, true, false, inst);
    case Opcode::V_CMP_LT_F32:
        return V_CMP_F32(ConditionOp::LT, true, false, inst);
    case Opcode::V_CMP_EQ_F32:
        return V_CMP_F32(ConditionOp::EQ, true, false, inst);
    case Opcode::V_CMP_LE_F32:
        return V_CMP_F32(ConditionOp::LE, true, false, inst);
    case Opcode::V_CMP_GT_F32:
        return V_CMP_F32(ConditionOp::GT, true, false, inst);
    case Opcode::V_CMP_LG_F32:
        return V_CMP_F32(ConditionOp::LG, true, false, inst);
    case Opcode::V_CMP_GE_F32:
        return V_CMP_F32(ConditionOp::GE, true, false, inst);
    case Opcode::V_CMP_U_F32:
        return V_CMP_F32(ConditionOp::U, true, false, inst);
    case Opcode::V_CMP_NGE_F32:
        return V_CMP_F32(ConditionOp::LT, false, false, inst);
    case Opcode::V_CMP_NGT_F32:
        return V_CMP_F32(ConditionOp::LE, false, false, inst);
    case Opcode::V_CMP_NLE_F32:
        return V_CMP_F32(ConditionOp::GT, false, false, inst);
    case Opcode::V_CMP_NEQ_F32:
        return V_CMP_F32(ConditionOp::LG, false, false, inst);
    case Opcode::V_CMP_NLT_F32:
        return V_CMP_F32(ConditionOp::GE, false, false, inst);
    case Opcode::V_CMPX_F_F32:
        return V_CMP_F32(ConditionOp::F, true, true, inst);
    case Opcode::V_CMPX_LT_F32:
        return V_CMP_F32(ConditionOp::LT, true, true, inst);
    case Opcode::V_CMPX_EQ_F32:
        return V_CMP_F32(ConditionOp::EQ, true, true, inst);
    case Opcode::V_CMPX_LE_F32:
        return V_CMP_F32(ConditionOp::LE, true, true, inst);
    case Opcode::V_CMPX_GT_F32:
        return V_CMP_F32(ConditionOp::GT, true, true, inst);
    case Opcode::V_CMPX_LG_F32:
        return V_CMP_F32(ConditionOp::LG, true, true, inst);
    case Opcode::V_CMPX_GE_F32:
        return V_CMP_F32(ConditionOp::GE, true, true, inst);
    case Opcode::V_CMPX_NGE_F32:
        return V_CMP_F32(ConditionOp::LT, false, true, inst);
    case Opcode::V_CMPX_NLG_F32:
        return V_CMP_F32(ConditionOp::EQ, false, true, inst);
    case Opcode::V_CMPX_NGT_F32:
        return V_CMP_F32(ConditionOp::LE, false, true, inst);
    case Opcode::V_CMPX_NLE_F32:
        return V_CMP_F32(ConditionOp::GT, false, true, inst);
    case Opcode::V_CMPX_NEQ_F32:
        return V_CMP_F32(ConditionOp::LG, false, true, inst);
    case Opcode::V_CMPX_NLT_F32:
        return V_CMP_F32(ConditionOp::GE, false, true, inst);
    case Opcode::V_CMPX_TRU_F32:
        return V_CMP_F32(ConditionOp::TRU, true, true, inst);
    case Opcode::V_CMP_F_F64:
        return V_CMP_F64(ConditionOp::F, true, false, inst);
    case Opcode::V_CMP_LT_F64:
        return V_CMP_F64(ConditionOp::LT, true, false, inst);
    case Opcode::V_CMP_EQ_F64:
        return V_CMP_F64(ConditionOp::EQ, true, false, inst);
    case Opcode::V_CMP_LE_F64:
        return V_CMP_F64(ConditionOp::LE, true, false, inst);
    case Opcode::V_CMP_GT_F64:
        return V_CMP_F64(ConditionOp::GT, true, false, inst);
    case Opcode::V_CMP_LG_F64:
        return V_CMP_F64(ConditionOp::LG, true, false, inst);
    case Opcode::V_CMP_GE_F64:
        return V_CMP_F64(ConditionOp::GE, true, false, inst);
    case Opcode::V_CMP_U_F64:
        return V_CMP_F64(ConditionOp::U, true, false, inst);
    case Opcode::V_CMP_NGE_F64:
        return V_CMP_F64(ConditionOp::LT, false, false, inst);
    case Opcode::V_CMP_NGT_F64:
        return V_CMP_F64(ConditionOp::LE, false, false, inst);
    case Opcode::V_CMP_NLE_F64:
        return V_CMP_F64(ConditionOp::GT, false, false, inst);
    case Opcode::V_CMP_NEQ_F64:
        return V_CMP_F64(ConditionOp::LG, false, false, inst);
    case Opcode::V_CMP_NLT_F64:
        return V_CMP_F64(ConditionOp::GE, false, false, inst);
    case Opcode::V_CMP_LT_I32:
        return V_CMP_U32(ConditionOp::LT, true, false, inst);
    case Opcode::V_CMP_EQ_I32:
        return V_CMP_U32(ConditionOp::EQ, true, false, inst);
    case Opcode::V_CMP_LE_I32:
        return V_CMP_U32(ConditionOp::LE, true, false, inst);
    case Opcode::V_CMP_GT_I32:
        return V_CMP_U32(ConditionOp::GT, true, false, inst);
    case Opcode::V_CMP_NE_I32:
        return V_CMP_U32(ConditionOp::LG, true, false, inst);
    case Opcode::V_CMP_GE_I32:
        return V_CMP_U32(ConditionOp::GE, true, false, inst);
    case Opcode::V_CMPX_LT_I32:
        return V_CMP_U32(ConditionOp::LT, true, true, inst);
    case Opcode::V_CMPX_EQ_I32:
        return V_CMP_U32(ConditionOp::EQ, true, true, inst);
    case Opcode::V_CMPX_LE_I32:
        return V_CMP_U32(ConditionOp::LE, true, true, inst);
    case Opcode::V_CMPX_GT_I32:
        return V_CMP_U32(ConditionOp::GT, true, true, inst);
    case Opcode::V_CMPX_NE_I32:
        return V_CMP_U32(ConditionOp::LG, true, true, inst);
    case Opcode::V_CMPX_GE_I32:
        return V_CMP_U32(ConditionOp::GE, true, true, inst);
    case Opcode::V_CMP_F_I64:
        return V_CMP_U64(ConditionOp::F, true, false, inst);
    case Opcode::V_CMP_LT_I64:
        return V_CMP_U64(ConditionOp::LT, true, false, inst);
    case Opcode::V_CMP_EQ_I64:
        return V_CMP_U64(ConditionOp::EQ, true, false, inst);
    case Opcode::V_CMP_LE_I64:
        return V_CMP_U64(ConditionOp::LE, true, false, inst);
    case Opcode::V_CMP_GT_I64:
        return V_CMP_U64(ConditionOp::GT, true, false, inst);
    case Opcode::V_CMP_NE_I64:
        return V_CMP_U64(ConditionOp::LG, true, false, inst);
    case Opcode::V_CMP_GE_I64:
        return V_CMP_U64(ConditionOp::GE, true, false, inst);
    case Opcode::V_CMP_TRU_I64:
        return V_CMP_U64(ConditionOp::TRU, true, false, inst);
    case Opcode::V_CMPX_EQ_I64:
        return V_CMP_U64(ConditionOp::EQ, true, true, inst);
    case Opcode::V_CMP_F_U32:
        return V_CMP_U32(ConditionOp::F, false, false, inst);
    case Opcode::V_CMP_LT_U32:
        return V_CMP_U32(ConditionOp::LT, false, false, inst);
    case Opcode::V_CMP_EQ_U32:
        return V_CMP_U32(ConditionOp::EQ, false, false, inst);
    case Opcode::V_CMP_LE_U32:
        return V_CMP_U32(ConditionOp::LE, false, false, inst);
    case Opcode::V_CMP_GT_U32:
        return V_CMP_U32(ConditionOp::GT, false, false, inst);
    case Opcode::V_CMP_NE_U32:
        return V_CMP_U32(ConditionOp::LG, false, false, inst);
    case Opcode::V_CMP_GE_U32:
        return V_CMP_U32(ConditionOp::GE, false, false, inst);
    case Opcode::V_CMP_TRU_U32:
        return V_CMP_U32(ConditionOp::TRU, false, false, inst);
    case Opcode::V_CMPX_F_U32:
        return V_CMP_U32(ConditionOp::F, false, true, inst);
    case Opcode::V_CMPX_LT_U32:
        return V_CMP_U32(ConditionOp::LT, false, true, inst);
    case Opcode::V_CMPX_EQ_U32:
        return V_CMP_U32(ConditionOp::EQ, false, true, inst);
    case Opcode::V_CMPX_LE_U32:
        return V_CMP_U32(ConditionOp::LE, false, true, inst);
    case Opcode::V_CMPX_GT_U32:
        return V_CMP_U32(ConditionOp::GT, false, true, inst);
    case Opcode::V_CMPX_NE_U32:
        return V_CMP_U32(ConditionOp::LG, false, true, inst);
    case Opcode::V_CMPX_GE_U32:
        return V_CMP_U32(ConditionOp::GE, false, true, inst);
    case Opcode::V_CMPX_TRU_U32:
        return V_CMP_U32(ConditionOp::TRU, false, true, inst);
    case Opcode::V_CMP_LT_U64:
        return V_CMP_U64(ConditionOp::LT, false, false, inst);
    case Opcode::V_CMP_EQ_U64:
        return V_CMP_U64(ConditionOp::EQ, false, false, inst);
    case Opcode::V_CMP_GT_U64:
        return V_CMP_U64(ConditionOp::GT, false, false, inst);
    case Opcode::V_CMP_NE_U64:
        return V_CMP_U64(ConditionOp::LG, false, false, inst);
    case Opcode::V_CMPX_EQ_U64:
        return V_CMP_U64(ConditionOp::EQ, false, true, inst);
    case Opcode::V_CMPX_NE_U64:
        return V_CMP_U64(ConditionOp::LG, false, true, inst);
    case Opcode::V_CMP_CLASS_F32:
        return V_CMP_CLASS_F32(inst);

    // Lane operations.
    case Opcode::V_MOV_B32:
        return V_MOV(inst);
    case Opcode::V_CNDMASK_B32:
        return V_CNDMASK_B32(inst);
    case Opcode::V_MBCNT_LO_U32_B32:
        return V_MBCNT_U32_B32(false, inst);
    case Opcode::V_MBCNT_HI_U32_B32:
        return V_MBCNT_U32_B32(true, inst);
    case Opcode::V_MOVRELD_B32:
        return V_MOVRELD_B32(inst);
    case Opcode::V_MOVRELS_B32:
        return V_MOVRELS_B32(inst);
    case Opcode::V_MOVRELSD_B32:
        return V_MOVRELSD_B32(inst);
    case Opcode::V_READFIRSTLANE_B32:
        return V_READFIRSTLANE_B32(inst);
    case Opcode::V_READLANE_B32:
        return V_READLANE_B32(inst);
    case Opcode::V_WRITELANE_B32:
        return V_WRITELANE_B32(inst);
    default:
        LogMissingOpcode(inst);
    }
}

// ---------------------------------------------------------------------------
// Floating point and conversions. Every handler reads its sources in operand
// order before it builds any arithmetic, so the IR keeps the register reads
// first whatever order the compiler evaluates arguments in.

namespace {

constexpr f32 kMaxFinite = std::numeric_limits<f32>::max();

} // namespace

template <typename T, size_t count>
std::array<T, count> Translator::GetSrcs(const GcnInst& inst) {
    std::array<T, count> values;
    for (size_t i = 0; i < count; ++i) {
        if constexpr (std::is_same_v<T, IR::F64>) {
            values[i] = GetSrc64<IR::F64>(inst.sources[i]);
        } else {
            values[i] = GetSrc<T>(inst.sources[i]);
        }
    }
    return values;
}

void Translator::V_ADD_F32(const GcnInst& inst) {
    const auto [a, b] = GetSrcs<IR::F32, 2>(inst);
    SetDst(inst.dests[0], ir->FPAdd(a, b));
}

void Translator::V_SUB_F32(const GcnInst& inst) {
    const auto [a, b] = GetSrcs<IR::F32, 2>(inst);
    SetDst(inst.dests[0], ir->FPSub(a, b));
}

void Translator::V_SUBREV_F32(const GcnInst& inst) {
    const auto [a, b] = GetSrcs<IR::F32, 2>(inst);
    SetDst(inst.dests[0], ir->FPSub(b, a));
}

void Translator::V_MUL_F32(const GcnInst& inst) {
    const auto [a, b] = GetSrcs<IR::F32, 2>(inst);
    SetDst(inst.dests[0], ir->FPMul(a, b));
}

void Translator::V_MAC_F32(const GcnInst& inst) {
    const auto [a, b] = GetSrcs<IR::F32, 2>(inst);
    const IR::F32 accumulator{GetSrc<IR::F32>(inst.dests[0])};
    SetDst(inst.dests[0], ir->FPAdd(ir->FPMul(a, b), accumulator));
}

void Translator::V_MAD_F32(const GcnInst& inst) {
    const auto [a, b, c] = GetSrcs<IR::F32, 3>(inst);
    SetDst(inst.dests[0], ir->FPAdd(ir->FPMul(a, b), c));
}

void Translator::V_MADMK_F32(const GcnInst& inst) {
    // The literal factor travels as the third source.
    const auto [a, addend, factor] = GetSrcs<IR::F32, 3>(inst);
    SetDst(inst.dests[0], ir->FPAdd(ir->FPMul(a, factor), addend));
}

void Translator::V_FMA_F32(const GcnInst& inst) {
    const auto [a, b, c] = GetSrcs<IR::F32, 3>(inst);
    SetDst(inst.dests[0], ir->FPFma(a, b, c));
}

IR::F32 Translator::LegacyMinMax(const IR::F32& a, const IR::F32& b, const IR::F32& result) {
    // The legacy forms are plain compares ("a < b ? a : b"), so any NaN picks b.
    const IR::U1 a_nan{ir->FPIsNan(a)};
    const IR::U1 b_nan{ir->FPIsNan(b)};
    return IR::F32{ir->Select(ir->LogicalOr(a_nan, b_nan), b, result)};
}

void Translator::V_MIN_F32(const GcnInst& inst, bool is_legacy) {
    const auto [a, b] = GetSrcs<IR::F32, 2>(inst);
    const IR::F32 result{ir->FPMin(a, b)};
    SetDst(inst.dests[0], is_legacy ? LegacyMinMax(a, b, result) : result);
}

void Translator::V_MAX_F32(const GcnInst& inst, bool is_legacy) {
    const auto [a, b] = GetSrcs<IR::F32, 2>(inst);
    const IR::F32 result{ir->FPMax(a, b)};
    SetDst(inst.dests[0], is_legacy ? LegacyMinMax(a, b, result) : result);
}

void Translator::V_MUL_LEGACY_F32(const GcnInst& inst) {
    // A zero factor wins over infinity and NaN, as in the old shader models.
    const auto [a, b] = GetSrcs<IR::F32, 2>(inst);
    const IR::F32 zero{ir->Imm32(0.0f)};
    const IR::U1 a_zero{ir->FPEqual(a, zero)};
    const IR::U1 b_zero{ir->FPEqual(b, zero)};
    const IR::U1 either_zero{ir->LogicalOr(a_zero, b_zero)};
    const IR::F32 product{ir->FPMul(a, b)};
    SetDst(inst.dests[0], IR::F32{ir->Select(either_zero, zero, product)});
}

void Translator::V_MIN3_F32(const GcnInst& inst) {
    const auto [a, b, c] = GetSrcs<IR::F32, 3>(inst);
    SetDst(inst.dests[0], ir->FPMinTri(a, b, c));
}

void Translator::V_MAX3_F32(const GcnInst& inst) {
    const auto [a, b, c] = GetSrcs<IR::F32, 3>(inst);
    SetDst(inst.dests[0], ir->FPMaxTri(a, b, c));
}

void Translator::V_MED3_F32(const GcnInst& inst) {
    const auto [a, b, c] = GetSrcs<IR::F32, 3>(inst);
    SetDst(inst.dests[0], ir->FPMedTri(a, b, c));
}

void Translator::V_LDEXP_F32(const GcnInst& inst) {
    const IR::F32 value{GetSrc<IR::F32>(inst.sources[0])};
    const IR::U32 exponent{GetSrc<IR::U32>(inst.sources[1])};
    SetDst(inst.dests[0], ir->FPLdexp(value, exponent));
}

void Translator::V_FRACT_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FPFract(GetSrc<IR::F32>(inst.sources[0])));
}

void Translator::V_TRUNC_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FPTrunc(GetSrc<IR::F32>(inst.sources[0])));
}

void Translator::V_CEIL_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FPCeil(GetSrc<IR::F32>(inst.sources[0])));
}

void Translator::V_RNDNE_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FPRoundEven(GetSrc<IR::F32>(inst.sources[0])));
}

void Translator::V_FLOOR_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FPFloor(GetSrc<IR::F32>(inst.sources[0])));
}

void Translator::V_EXP_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FPExp2(GetSrc<IR::F32>(inst.sources[0])));
}

void Translator::V_LOG_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FPLog2(GetSrc<IR::F32>(inst.sources[0])));
}

void Translator::V_RCP_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FPRecip(GetSrc<IR::F32>(inst.sources[0])));
}

void Translator::V_RSQ_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FPRecipSqrt(GetSrc<IR::F32>(inst.sources[0])));
}

void Translator::V_SQRT_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FPSqrt(GetSrc<IR::F32>(inst.sources[0])));
}

void Translator::V_SIN_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FPSin(GetSrc<IR::F32>(inst.sources[0])));
}

void Translator::V_COS_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FPCos(GetSrc<IR::F32>(inst.sources[0])));
}

void Translator::V_FREXP_EXP_I32_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FPFrexpExp(GetSrc<IR::F32>(inst.sources[0])));
}

void Translator::V_FREXP_MANT_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FPFrexpSig(GetSrc<IR::F32>(inst.sources[0])));
}

IR::F32 Translator::ClampToFinite(const IR::F32& value) {
    const IR::F32 upper{ir->Imm32(kMaxFinite)};
    const IR::F32 lower{ir->Imm32(-kMaxFinite)};
    return IR::F32{ir->FPClamp(value, lower, upper)};
}

void Translator::V_LOG_CLAMP_F32(const GcnInst& inst) {
    const IR::F32 x{GetSrc<IR::F32>(inst.sources[0])};
    SetDst(inst.dests[0], ClampToFinite(ir->FPLog2(x)));
}

void Translator::V_RCP_CLAMP_F32(const GcnInst& inst) {
    const IR::F32 x{GetSrc<IR::F32>(inst.sources[0])};
    SetDst(inst.dests[0], ClampToFinite(IR::F32{ir->FPRecip(x)}));
}

void Translator::V_RSQ_CLAMP_F32(const GcnInst& inst) {
    const IR::F32 x{GetSrc<IR::F32>(inst.sources[0])};
    SetDst(inst.dests[0], ClampToFinite(IR::F32{ir->FPRecipSqrt(x)}));
}

void Translator::V_RCP_LEGACY_F32(const GcnInst& inst) {
    // The reciprocal of a zero is a zero of the same sign, not an infinity.
    const IR::F32 recip{ir->FPRecip(GetSrc<IR::F32>(inst.sources[0]))};
    const IR::U1 is_inf{ir->FPIsInf(recip)};
    const IR::U32 bits{ir->BitCast<IR::U32, IR::F32>(recip)};
    const IR::U1 negative{
        ir->INotEqual(ir->ShiftRightLogical(bits, ir->Imm32(31u)), ir->Imm32(0u))};
    const IR::F32 zero{ir->Select(negative, ir->Imm32(-0.0f), ir->Imm32(0.0f))};
    SetDst(inst.dests[0], IR::F32{ir->Select(is_inf, zero, recip)});
}

void Translator::V_RSQ_LEGACY_F32(const GcnInst& inst) {
    const IR::F32 x{GetSrc<IR::F32>(inst.sources[0])};
    const IR::F32 clamped{ClampToFinite(IR::F32{ir->FPRecipSqrt(x)})};
    const IR::F32 zero{ir->Imm32(0.0f)};
    SetDst(inst.dests[0], IR::F32{ir->Select(ir->FPEqual(x, zero), zero, clamped)});
}

// ---------------------------------------------------------------------------
// Cube maps: each result depends on which coordinate has the largest
// magnitude; ties go to z, then to y.

IR::F32 Translator::SelectCubeResult(const IR::F32& x, const IR::F32& y, const IR::F32& z,
                                     const IR::F32& x_result, const IR::F32& y_result,
                                     const IR::F32& z_result) {
    const IR::F32 abs_x{ir->FPAbs(x)};
    const IR::F32 abs_y{ir->FPAbs(y)};
    const IR::F32 abs_z{ir->FPAbs(z)};
    const IR::U1 z_over_x{ir->FPGreaterThanEqual(abs_z, abs_x)};
    const IR::U1 z_over_y{ir->FPGreaterThanEqual(abs_z, abs_y)};
    const IR::U1 z_major{ir->LogicalAnd(z_over_x, z_over_y)};
    const IR::U1 y_over_x{ir->FPGreaterThanEqual(abs_y, abs_x)};
    const IR::F32 x_or_y{ir->Select(y_over_x, y_result, x_result)};
    return IR::F32{ir->Select(z_major, z_result, x_or_y)};
}

namespace {

IR::U1 IsNegative(IR::IREmitter& ir, const IR::F32& value) {
    return ir.FPLessThan(value, ir.Imm32(0.0f));
}

} // namespace

void Translator::V_CUBEID_F32(const GcnInst& inst) {
    const auto [x, y, z] = GetSrcs<IR::F32, 3>(inst);
    if (profile.support_gcn_shader) {
        SetDst(inst.dests[0], ir->CubeFaceIndex(ir->CompositeConstruct(x, y, z)));
        return;
    }
    const auto face = [&](const IR::F32& axis, f32 negative, f32 positive) {
        return IR::F32{
            ir->Select(IsNegative(*ir, axis), ir->Imm32(negative), ir->Imm32(positive))};
    };
    const IR::F32 x_face{face(x, 1.0f, 0.0f)};
    const IR::F32 y_face{face(y, 3.0f, 2.0f)};
    const IR::F32 z_face{face(z, 5.0f, 4.0f)};
    SetDst(inst.dests[0], SelectCubeResult(x, y, z, x_face, y_face, z_face));
}

void Translator::V_CUBESC_F32(const GcnInst& inst) {
    const auto [x, y, z] = GetSrcs<IR::F32, 3>(inst);
    const IR::F32 neg_z{ir->FPNeg(z)};
    const IR::F32 x_result{ir->Select(IsNegative(*ir, x), z, neg_z)};
    const IR::F32 neg_x{ir->FPNeg(x)};
    const IR::F32 z_result{ir->Select(IsNegative(*ir, z), neg_x, x)};
    SetDst(inst.dests[0], SelectCubeResult(x, y, z, x_result, x, z_result));
}

void Translator::V_CUBETC_F32(const GcnInst& inst) {
    const auto [x, y, z] = GetSrcs<IR::F32, 3>(inst);
    const IR::F32 neg_y{ir->FPNeg(y)};
    const IR::F32 neg_z{ir->FPNeg(z)};
    const IR::F32 y_result{ir->Select(IsNegative(*ir, y), neg_z, z)};
    SetDst(inst.dests[0], SelectCubeResult(x, y, z, neg_y, y_result, neg_y));
}

void Translator::V_CUBEMA_F32(const GcnInst& inst) {
    const auto [x, y, z] = GetSrcs<IR::F32, 3>(inst);
    const IR::F32 two{ir->Imm32(2.0f)};
    const IR::F32 x_result{ir->FPMul(two, x)};
    const IR::F32 y_result{ir->FPMul(two, y)};
    const IR::F32 z_result{ir->FPMul(two, z)};
    SetDst(inst.dests[0], SelectCubeResult(x, y, z, x_result, y_result, z_result));
}

// ---------------------------------------------------------------------------
// Double precision

void Translator::V_ADD_F64(const GcnInst& inst) {
    const auto [a, b] = GetSrcs<IR::F64, 2>(inst);
    SetDst64(inst.dests[0], ir->FPAdd(a, b));
}

void Translator::V_MUL_F64(const GcnInst& inst) {
    const auto [a, b] = GetSrcs<IR::F64, 2>(inst);
    SetDst64(inst.dests[0], ir->FPMul(a, b));
}

void Translator::V_MAX_F64(const GcnInst& inst) {
    const auto [a, b] = GetSrcs<IR::F64, 2>(inst);
    SetDst64(inst.dests[0], ir->FPMax(a, b));
}

void Translator::V_FMA_F64(const GcnInst& inst) {
    const auto [a, b, c] = GetSrcs<IR::F64, 3>(inst);
    SetDst64(inst.dests[0], ir->FPFma(a, b, c));
}

void Translator::V_FLOOR_F64(const GcnInst& inst) {
    SetDst64(inst.dests[0], ir->FPFloor(GetSrc64<IR::F64>(inst.sources[0])));
}

void Translator::V_FRACT_F64(const GcnInst& inst) {
    SetDst64(inst.dests[0], ir->FPFract(GetSrc64<IR::F64>(inst.sources[0])));
}

void Translator::V_RCP_F64(const GcnInst& inst) {
    SetDst64(inst.dests[0], ir->FPRecip(GetSrc64<IR::F64>(inst.sources[0])));
}

void Translator::V_FREXP_MANT_F64(const GcnInst& inst) {
    SetDst64(inst.dests[0], ir->FPFrexpSig(GetSrc64<IR::F64>(inst.sources[0])));
}

void Translator::V_FREXP_EXP_I32_F64(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FPFrexpExp(GetSrc64<IR::F64>(inst.sources[0])));
}

// ---------------------------------------------------------------------------
// Half precision: computed in single precision on the widened halves.

void Translator::PackedHalfOp(const GcnInst& inst,
                              IR::F32 (*op)(IR::IREmitter&, const IR::F32&, const IR::F32&)) {
    const auto a = GetSrcPk<IR::F32>(inst.sources[0]);
    const auto b = GetSrcPk<IR::F32>(inst.sources[1]);
    const IR::F32 low{op(*ir, a.first, b.first)};
    const IR::F32 high{op(*ir, a.second, b.second)};
    SetDstPk<IR::F32>(inst.dests[0], {low, high});
}

void Translator::V_PK_ADD_F16(const GcnInst& inst) {
    PackedHalfOp(inst, [](IR::IREmitter& e, const IR::F32& a, const IR::F32& b) {
        return IR::F32{e.FPAdd(a, b)};
    });
}

void Translator::V_PK_MUL_F16(const GcnInst& inst) {
    PackedHalfOp(inst, [](IR::IREmitter& e, const IR::F32& a, const IR::F32& b) {
        return IR::F32{e.FPMul(a, b)};
    });
}

void Translator::V_PK_MIN_F16(const GcnInst& inst) {
    PackedHalfOp(inst, [](IR::IREmitter& e, const IR::F32& a, const IR::F32& b) {
        return IR::F32{e.FPMin(a, b)};
    });
}

void Translator::V_PK_MAX_F16(const GcnInst& inst) {
    PackedHalfOp(inst, [](IR::IREmitter& e, const IR::F32& a, const IR::F32& b) {
        return IR::F32{e.FPMax(a, b)};
    });
}

void Translator::V_PK_FMA_F16(const GcnInst& inst) {
    const auto a = GetSrcPk<IR::F32>(inst.sources[0]);
    const auto b = GetSrcPk<IR::F32>(inst.sources[1]);
    const auto c = GetSrcPk<IR::F32>(inst.sources[2]);
    const IR::F32 low{ir->FPFma(a.first, b.first, c.first)};
    const IR::F32 high{ir->FPFma(a.second, b.second, c.second)};
    SetDstPk<IR::F32>(inst.dests[0], {low, high});
}

IR::F32 Translator::MixedMultiplyAdd(const GcnInst& inst) {
    const IR::F32 a{GetSrcMix(inst.sources[0])};
    const IR::F32 b{GetSrcMix(inst.sources[1])};
    const IR::F32 c{GetSrcMix(inst.sources[2])};
    return IR::F32{ir->FPAdd(ir->FPMul(a, b), c)};
}

void Translator::V_MAD_MIX_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], MixedMultiplyAdd(inst));
}

void Translator::MadMixHalf(const GcnInst& inst, u32 offset) {
    const IR::F32 result{MixedMultiplyAdd(inst)};
    const IR::U16 half{ir->BitCast<IR::U16, IR::F16>(IR::F16{ir->FPConvert(16, result)})};
    const IR::U32 old_dst{GetSrc<IR::U32>(inst.dests[0])};
    const IR::U32 widened{ir->UConvert(32, half)};
    SetDst(inst.dests[0],
           ir->BitFieldInsert(old_dst, widened, ir->Imm32(offset), ir->Imm32(16u)));
}

void Translator::V_MAD_MIXLO_F16(const GcnInst& inst) {
    MadMixHalf(inst, 0);
}

void Translator::V_MAD_MIXHI_F16(const GcnInst& inst) {
    MadMixHalf(inst, 16);
}

// ---------------------------------------------------------------------------
// Conversions

void Translator::V_CVT_I32_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->ConvertFToS(32, GetSrc<IR::F32>(inst.sources[0])));
}

void Translator::V_CVT_U32_F32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->ConvertFToU(32, GetSrc<IR::F32>(inst.sources[0])));
}

void Translator::V_CVT_F32_I32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->ConvertSToF(32, 32, GetSrc<IR::U32>(inst.sources[0])));
}

void Translator::V_CVT_F32_U32(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->ConvertUToF(32, 32, GetSrc<IR::U32>(inst.sources[0])));
}

void Translator::V_CVT_I32_F64(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->ConvertFToS(32, GetSrc64<IR::F64>(inst.sources[0])));
}

void Translator::V_CVT_F64_I32(const GcnInst& inst) {
    SetDst64(inst.dests[0], ir->ConvertSToF(64, 32, GetSrc<IR::U32>(inst.sources[0])));
}

void Translator::V_CVT_F64_U32(const GcnInst& inst) {
    SetDst64(inst.dests[0], ir->ConvertUToF(64, 32, GetSrc<IR::U32>(inst.sources[0])));
}

void Translator::V_CVT_F32_F64(const GcnInst& inst) {
    SetDst(inst.dests[0], ir->FPConvert(32, GetSrc64<IR::F64>(inst.sources[0])));
}

void Translator::V_CVT_F64_F32(const GcnInst& inst) {
    SetDst64(inst.dests[0], ir->FPConvert(64, GetSrc<IR::F32>(inst.sources[0])));
}

void Translator::V_CVT_FLR_I32_F32(const GcnInst& inst) {
    const IR::F32 x{GetSrc<IR::F32>(inst.sources[0])};
    SetDst(inst.dests[0], ir->ConvertFToI(32, true, ir->FPFloor(x)));
}

void Translator::V_CVT_RPI_I32_F32(const GcnInst& inst) {
    const IR::F32 x{GetSrc<IR::F32>(inst.sources[0])};
    const IR::F32 rounded{ir->FPFloor(ir->FPAdd(x, ir->Imm32(0.5f)))};
    SetDst(inst.dests[0], ir->ConvertFToI(32, true, rounded));
}

void Translator::V_CVT_F32_UBYTE(const GcnInst& inst, u32 byte) {
    const IR::U32 value{GetSrc<IR::U32>(inst.sources[0])};
    const IR::U32 field{ir->BitFieldExtract(value, ir->Imm32(byte * 8), ir->Imm32(8u))};
    SetDst(inst.dests[0], ir->ConvertUToF(32, 32, field));
}

void Translator::PackTwo16(const GcnInst& inst, AmdGpu::NumberFormat format, bool from_bits) {
    // The packing operations take floats; integers travel as their bit patterns.
    const auto read = [&](const InstOperand& operand) -> IR::F32 {
        if (from_bits) {
            return ir->BitCast<IR::F32, IR::U32>(GetSrc<IR::U32>(operand));
        }
        return GetSrc<IR::F32>(operand);
    };
    const IR::F32 low{read(inst.sources[0])};
    const IR::F32 high{read(inst.sources[1])};
    SetDst(inst.dests[0], ir->Pack2x16(format, ir->CompositeConstruct(low, high)));
}

void Translator::V_CVT_PKNORM_U16_F32(const GcnInst& inst) {
    PackTwo16(inst, AmdGpu::NumberFormat::Unorm, false);
}

void Translator::V_CVT_PKNORM_I16_F32(const GcnInst& inst) {
    PackTwo16(inst, AmdGpu::NumberFormat::Snorm, false);
}

void Translator::V_CVT_PKRTZ_F16_F32(const GcnInst& inst) {
    PackTwo16(inst, AmdGpu::NumberFormat::Float, false);
}

void Translator::V_CVT_PK_U16_U32(const GcnInst& inst) {
    PackTwo16(inst, AmdGpu::NumberFormat::Uint, true);
}

void Translator::V_CVT_PK_I16_I32(const GcnInst& inst) {
    PackTwo16(inst, AmdGpu::NumberFormat::Sint, true);
}

void Translator::V_CVT_F16_F32(const GcnInst& inst) {
    const IR::F32 x{GetSrc<IR::F32>(inst.sources[0])};
    if (profile.support_float16) {
        const IR::U16 half{ir->BitCast<IR::U16, IR::F16>(IR::F16{ir->FPConvert(16, x)})};
        SetDst(inst.dests[0], ir->UConvert(32, half));
        return;
    }
    const IR::U32 packed{
        ir->Pack2x16(AmdGpu::NumberFormat::Float, ir->CompositeConstruct(x, ir->Imm32(0.0f)))};
    SetDst(inst.dests[0], ir->BitFieldExtract(packed, ir->Imm32(0u), ir->Imm32(16u)));
}

void Translator::V_CVT_F32_F16(const GcnInst& inst) {
    const IR::U32 bits{GetSrc<IR::U32>(inst.sources[0])};
    if (profile.support_float16) {
        const IR::U16 low{ir->UConvert(16, bits)};
        SetDst(inst.dests[0], ir->FPConvert(32, ir->BitCast<IR::F16, IR::U16>(low)));
        return;
    }
    const IR::Value halves{ir->Unpack2x16(AmdGpu::NumberFormat::Float, bits)};
    SetDst(inst.dests[0], IR::F32{ir->CompositeExtract(halves, 0)});
}

void Translator::V_CVT_PK_U8_F32(const GcnInst& inst) {
    const IR::F32 x{GetSrc<IR::F32>(inst.sources[0])};
    const IR::U32 selector{GetSrc<IR::U32>(inst.sources[1])};
    const IR::U32 accumulator{GetSrc<IR::U32>(inst.sources[2])};
    const IR::F32 rounded{ir->FPRoundEven(x)};
    const IR::F32 clamped{ir->FPClamp(rounded, ir->Imm32(0.0f), ir->Imm32(255.0f))};
    const IR::F32 byte_value{ir->Select(ir->FPIsNan(x), ir->Imm32(0.0f), clamped)};
    const IR::U32 byte{ir->ConvertFToU(32, byte_value)};
    const IR::U32 shift{
        ir->ShiftLeftLogical(ir->BitwiseAnd(selector, ir->Imm32(3u)), ir->Imm32(3u))};
    SetDst(inst.dests[0], ir->BitFieldInsert(accumulator, byte, shift, ir->Imm32(8u)));
}

void Translator::V_CVT_OFF_F32_I4(const GcnInst& inst) {
    // The low four bits as a signed number of sixteenths.
    const IR::U32 value{GetSrc<IR::U32>(inst.sources[0])};
    if (value.IsImmediate()) {
        const s32 nibble = static_cast<s32>(value.U32() << 28) >> 28;
        SetDst(inst.dests[0], ir->Imm32(static_cast<f32>(nibble) / 16.0f));
        return;
    }
    // A register operand is valid code too: convert it per lane rather than
    // stopping the process.
    const IR::U32 nibble{ir->BitFieldExtract(value, ir->Imm32(0u), ir->Imm32(4u), true)};
    const IR::F32 whole{ir->ConvertSToF(32, 32, nibble)};
    SetDst(inst.dests[0], ir->FPMul(whole, ir->Imm32(1.0f / 16.0f)));
}

} // namespace Shader::Gcn
