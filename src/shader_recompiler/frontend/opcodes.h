#pragma once

#include <array>
#include <string_view>

#include "common/types.h"

namespace Shader::Gcn {

// The fixed high bits of an instruction's first word.
enum class InstEncoding : u32 {
    SOP2 = 0x80000000,
    SOPK = 0xB0000000,
    SOP1 = 0xBE800000,
    SOPC = 0xBF000000,
    SOPP = 0xBF800000,
    VOPC = 0x7C000000,
    VOP2 = 0x00000000,
    VOP1 = 0x7E000000,
    VOP3 = 0xD0000000,
    VINTRP = 0xC8000000,
    SMRD = 0xC0000000,
    DS = 0xD8000000,
    MUBUF = 0xE0000000,
    MTBUF = 0xE8000000,
    MIMG = 0xF0000000,
    EXP = 0xF8000000,
    VOP3P = 0xCC000000,
    // GetInstructionEncoding's answer for a word that matches no encoding.
    ILLEGAL = 0x00000001,
};

// Per encoding: the length before any literal, SDWA or DPP word, where its
// opcodes start in the Opcode numbering, and its rows in the format table.
struct EncodingInfo {
    InstEncoding encoding;
    u32 length;
    u32 opcode_base;
    u32 first_row;
    u32 row_count;
};

inline constexpr std::array<EncodingInfo, 17> kEncodings{{
    {InstEncoding::SOP2, 4, 0, 1898, 45},
    {InstEncoding::SOPK, 4, 45, 1876, 22},
    {InstEncoding::SOP1, 4, 67, 0, 54},
    {InstEncoding::SOPC, 4, 121, 81, 17},
    {InstEncoding::SOPP, 4, 138, 54, 27},
    {InstEncoding::VOPC, 4, 165, 184, 248},
    {InstEncoding::VOP2, 4, 413, 1943, 59},
    {InstEncoding::VOP1, 4, 473, 98, 86},
    {InstEncoding::VOP3, 8, 559, 432, 883},
    {InstEncoding::VINTRP, 4, 1583, 1351, 3},
    {InstEncoding::SMRD, 4, 1586, 1844, 32},
    {InstEncoding::DS, 8, 1618, 1354, 256},
    {InstEncoding::MUBUF, 8, 1874, 1610, 114},
    {InstEncoding::MTBUF, 8, 1988, 1724, 8},
    {InstEncoding::MIMG, 8, 1996, 1732, 112},
    {InstEncoding::EXP, 8, 2108, 1350, 1},
    {InstEncoding::VOP3P, 8, 2109, 1315, 35},
}};

inline constexpr u32 kFormatRowCount = 2002;

// Null for a value that is not one of the encodings.
constexpr const EncodingInfo* FindEncoding(InstEncoding encoding) {
    for (const EncodingInfo& info : kEncodings) {
        if (info.encoding == encoding) {
            return &info;
        }
    }
    return nullptr;
}

constexpr u32 OpcodeBase(InstEncoding encoding) {
    return FindEncoding(encoding)->opcode_base;
}

// The recompiler's own opcode numbering: the encoding's opcode base plus the
// hardware opcode. VOP3 forms of VOPC, VOP2 and VOP1 operations decode to
// those operations' opcodes.
enum class Opcode : u32 {
#define GCN_OPCODE(enc, op, name, ...) name = OpcodeBase(InstEncoding::enc) + (op),
#include "shader_recompiler/frontend/opcodes.inc"
#undef GCN_OPCODE
};

// One past the highest opcode value any encoding can produce.
inline constexpr u32 kOpcodeLimit = 2144;

enum class InstCategory : u32 {
    Undefined = 0,
    ScalarALU = 1,
    ScalarMemory = 2,
    VectorALU = 3,
    VectorMemory = 4,
    FlowControl = 5,
    DataShare = 6,
    VectorInterpolation = 7,
    Export = 8,
    DebugProfile = 9,
};

// Groups of opcodes that the translator handles alike.
enum class InstClass : u32 {
    Undefined = 0,
    ScalarArith = 1,
    ScalarAbs = 2,
    ScalarMov = 3,
    ScalarMovRel = 4,
    ScalarCmp = 5,
    ScalarSelect = 6,
    ScalarBitLogic = 7,
    ScalarBitManip = 8,
    ScalarBitField = 9,
    ScalarConv = 10,
    ScalarExecMask = 11,
    ScalarQuadMask = 12,
    VectorRegMov = 13,
    VectorMovRel = 14,
    VectorLane = 15,
    VectorBitLogic = 16,
    VectorBitField32 = 17,
    VectorThreadMask = 18,
    VectorBitField64 = 19,
    VectorFpArith16 = 20,
    VectorFpArith32 = 21,
    VectorFpRound32 = 22,
    VectorFpField32 = 23,
    VectorFpTran32 = 24,
    VectorIntArith16 = 25,
    VectorFpArith64 = 26,
    VectorFpCmp32 = 27,
    VectorFpCmp64 = 28,
    VectorFpRound64 = 29,
    VectorFpField64 = 30,
    VectorFpTran64 = 31,
    VectorIntArith32 = 32,
    VectorIntCmp32 = 33,
    VectorIntCmp64 = 34,
    VectorIntArith64 = 35,
    VectorFpMix = 36,
    VectorMisc = 37,
    VectorFpGraph32 = 38,
    VectorConv = 39,
    VectorIntGraph = 40,
    ScalarProgFlow = 41,
    ScalarFork = 42,
    ScalarBranch = 43,
    ScalarSync = 44,
    ScalarWait = 45,
    ScalarInterrupt = 46,
    ScalarRegAccess = 47,
    ScalarCache = 48,
    ScalarMemUt = 49,
    ScalarMemRd = 50,
    VectorMemBufFmt = 51,
    VectorMemBufNoFmt = 52,
    VectorMemBufAtomic = 53,
    VectorMemImgNoSmp = 54,
    VectorMemImgUt = 55,
    VectorMemImgSmp = 56,
    VectorMemImgAtomic = 57,
    VectorMemL1Cache = 58,
    ScalarDebugProfile = 59,
    DsIdxRd = 60,
    DsIdxWr = 61,
    DsIdxWrXchg = 62,
    DsIdxCondXchg = 63,
    DsAtomicArith32 = 64,
    DsAtomicArith64 = 65,
    DsAtomicMinMax32 = 66,
    DsAtomicMinMax64 = 67,
    DsAtomicCmpSt32 = 68,
    DsAtomicCmpSt64 = 69,
    DsAtomicLogic32 = 70,
    DsAtomicLogic64 = 71,
    DsAppendCon = 72,
    DsDataShareUt = 73,
    DsDataShareMisc = 74,
    GdsSync = 75,
    GdsOrdCnt = 76,
    VectorInterpFpCache = 77,
    Exp = 78,
};

// The data type of an operand.
enum class ValueType : u32 {
    Undefined = 0,
    Any = 1,
    Uint16 = 2,
    Uint32 = 3,
    Uint64 = 4,
    Sint16 = 5,
    Sint32 = 6,
    Sint64 = 7,
    Float16 = 8,
    Float32 = 9,
    Float64 = 10,
};

// The mnemonic in upper case; "UNKNOWN" for a value without a name.
std::string_view NameOf(Opcode opcode);

// "Undefined", "ScalarALU", ... as the category is called.
std::string_view NameOf(InstCategory category);

} // namespace Shader::Gcn
