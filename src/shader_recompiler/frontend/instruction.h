#pragma once

#include <array>

#include "shader_recompiler/frontend/opcodes.h"

namespace Shader::Gcn {

// What an operand code names. Codes without a name of their own keep the code
// as their kind (the remaining special registers and float constants).
enum class OperandKind : u32 {
    ScalarReg = 0,
    FlatScratchLo = 104,
    FlatScratchHi = 105,
    VccLo = 106,
    VccHi = 107,
    TbaLo = 108,
    TbaHi = 109,
    TmaLo = 110,
    TmaHi = 111,
    M0 = 124,
    ExecLo = 126,
    ExecHi = 127,
    ConstZero = 128,
    InlineIntPositive = 129,
    InlineIntNegative = 193,
    ConstFloatPos_0_5 = 240,
    ConstFloatNeg_0_5 = 241,
    ConstFloatPos_1_0 = 242,
    ConstFloatNeg_1_0 = 243,
    ConstFloatPos_2_0 = 244,
    ConstFloatNeg_2_0 = 245,
    ConstFloatPos_4_0 = 246,
    ConstFloatNeg_4_0 = 247,
    ConstFloatInvTwoPi = 248,
    Sdwa = 249,
    Dpp = 250,
    VccZ = 251,
    ExecZ = 252,
    Scc = 253,
    LdsDirect = 254,
    LiteralConst = 255,
    VectorReg = 256,
    Undefined = 0xFFFFFFFF,
};

struct InstOperand {
    OperandKind kind = OperandKind::Undefined;
    ValueType value_type = ValueType::Undefined;
    u8 neg = 0;
    u8 neg_hi = 0;
    u8 abs = 0;
    u8 sext = 0;
    u8 clamp = 0;
    f32 out_scale = 0.0f;
    u8 op_sel = 0;
    u8 op_sel_hi = 0;
    u32 sdwa_dst_unused = 3;
    u32 sdwa_sel = 7;
    // Bits 0-15 operation, 16-31 value, 32 bound control, 40-47 row mask,
    // 48-55 bank mask.
    u64 dpp = 0;
    u8 has_dpp = 0;
    // Register number, constant code or literal dword.
    u32 raw = 0xFFFFFFFF;
};

// Views of the control word, one per encoding that has one.
struct InstControlSOPK {
    u64 simm : 16;
    u64 : 48;
};

struct InstControlSOPP {
    u64 simm : 16;
    u64 : 48;
};

// The dword count replaces the base-register field for loads.
struct InstControlSMRD {
    u64 offset : 8;
    u64 imm : 1;
    u64 count : 5;
    u64 : 50;
};

struct InstControlVINTRP {
    u64 : 8;
    u64 chan : 2;
    u64 attr : 6;
    u64 : 48;
};

struct InstControlVOP3 {
    u64 : 8;
    u64 abs : 3;
    u64 clamp : 1;
    u64 op_sel : 4;
    u64 : 43;
    u64 omod : 2;
    u64 neg : 3;
};

struct InstControlVOP3P {
    u64 : 8;
    u64 neg_hi : 3;
    u64 op_sel : 3;
    u64 op_sel_hi_2 : 1;
    u64 clamp : 1;
    u64 : 43;
    u64 op_sel_hi_0 : 1;
    u64 op_sel_hi_1 : 1;
    u64 neg : 3;

    // The high-half select of source i (0 to 2).
    bool get_op_sel_hi(int i) const;
};

// Bits 18-25 describe the access instead of holding the opcode.
struct InstControlDS {
    u64 offset0 : 8;
    u64 offset1 : 8;
    u64 : 1;
    u64 gds : 1;
    u64 dual : 1;
    u64 sign : 1;
    u64 relative : 1;
    u64 stride : 1;
    u64 size : 4;
    u64 : 38;
};

// Bits 56-63 describe the access for the opcodes that have a fixed size.
struct InstControlMUBUF {
    u64 offset : 12;
    u64 offen : 1;
    u64 idxen : 1;
    u64 glc : 1;
    u64 addr64 : 1;
    u64 lds : 1;
    u64 : 37;
    u64 slc : 1;
    u64 tfe : 1;
    u64 count : 3;
    u64 size : 2;
    u64 dword_count : 3;
};

struct InstControlMTBUF {
    u64 offset : 12;
    u64 offen : 1;
    u64 idxen : 1;
    u64 glc : 1;
    u64 addr64 : 1;
    u64 : 3;
    u64 dfmt : 4;
    u64 nfmt : 3;
    u64 : 28;
    u64 slc : 1;
    u64 tfe : 1;
    u64 count : 3;
    u64 : 5;
};

// The sampling modifier (MimgModifier bits) replaces bits 26-57.
struct InstControlMIMG {
    u64 : 8;
    u64 dmask : 4;
    u64 unrm : 1;
    u64 glc : 1;
    u64 da : 1;
    u64 r128 : 1;
    u64 tfe : 1;
    u64 lwe : 1;
    u64 : 7;
    u64 slc : 1;
    u64 mod : 32;
    u64 : 6;
};

struct InstControlEXP {
    u64 en : 4;
    u64 target : 6;
    u64 compr : 1;
    u64 done : 1;
    u64 vm : 1;
    u64 : 51;
};

union InstControl {
    u64 raw;
    InstControlSOPK sopk;
    InstControlSOPP sopp;
    InstControlSMRD smrd;
    InstControlVINTRP vintrp;
    InstControlVOP3 vop3;
    InstControlVOP3P vop3p;
    InstControlDS ds;
    InstControlMUBUF mubuf;
    InstControlMTBUF mtbuf;
    InstControlMIMG mimg;
    InstControlEXP exp;
};
static_assert(sizeof(InstControl) == 8);

// Sampling modifier bits of MIMG instructions.
enum MimgModifier : u8 {
    MimgLod = 1 << 0,
    MimgBias = 1 << 1,
    MimgLodClamp = 1 << 2,
    MimgDerivative = 1 << 3,
    MimgCoarseDerivative = 1 << 4,
    MimgLevelZero = 1 << 5,
    MimgCompare = 1 << 6,
    MimgOffset = 1 << 7,
};

struct GcnInst {
    Opcode opcode{};
    InstEncoding encoding{};
    InstClass class_id{};
    InstCategory category{};
    InstControl control{};
    u32 byte_length = 0;
    u32 source_count = 0;
    u32 dest_count = 0;
    std::array<InstOperand, 4> sources{};
    std::array<InstOperand, 2> dests{};

    // Byte offset of the target of a branch at byte offset pc.
    u32 BranchTarget(u32 pc) const;

    bool IsUnconditionalBranch() const;
    bool IsConditionalBranch() const;
    bool IsFork() const;
    bool IsTerminateInstruction() const;
    bool IsCmpx() const;
};

} // namespace Shader::Gcn
