#pragma once

#include <span>

#include "shader_recompiler/frontend/instruction.h"

namespace Shader::Gcn {

// The decode cursor over one program's code words. Every read advances it;
// a read past the end stops with the decoder's assertion.
class GcnCodeSlice {
public:
    GcnCodeSlice(const u32* begin, const u32* end) : cursor{begin}, end{end} {}
    explicit GcnCodeSlice(std::span<const u32> code)
        : GcnCodeSlice(code.data(), code.data() + code.size()) {}

    u32 readu32();
    u64 readu64();

    bool atEnd() const {
        return cursor == end;
    }
    const u32* position() const {
        return cursor;
    }

private:
    const u32* cursor;
    const u32* end;
};

// Encoding of an instruction from its first word; InstEncoding::ILLEGAL when
// the word matches none.
InstEncoding GetInstructionEncoding(u32 word);

bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode);

// The VOP2 additions and subtractions that write their carry to VCC.
bool IsVop2CarryForm(Opcode opcode);

// The forms whose VOP3 encoding carries a scalar destination in bits 8-14.
bool IsVop3BEncoding(Opcode opcode);

namespace Dpp {

enum class Operation : u16 {
    QuadPermute = 0,
    RowShiftLeft = 0x101,
    RowShiftRight = 0x111,
    RowRotateRight = 0x121,
    RowMirror = 0x140,
    RowHalfMirror = 0x141,
};

struct OperationValue {
    Operation operation;
    u16 value;
};

// The operation a DPP word's 9-bit control selects.
OperationValue GetOperation(u32 dpp_word);

} // namespace Dpp

// Decodes one program, one instruction per call.
class GcnDecodeContext {
public:
    // The next instruction; the slice moves past it and any literal, SDWA
    // or DPP word.
    GcnInst decodeInstruction(GcnCodeSlice& code);

    static u32 getEncodingLength(InstEncoding encoding);
    static u32 getOpMapOffset(InstEncoding encoding);
    // The hardware opcode of an opcode in the given encoding.
    static u32 mapEncodingOp(InstEncoding encoding, Opcode opcode);
    static OperandKind getOperandField(u32 code);
    static u8 getMimgModifier(Opcode opcode);

private:
    void decodeInstruction32(InstEncoding encoding, u32 word, GcnCodeSlice& code);
    void decodeInstruction64(InstEncoding encoding, u64 inst);
    void updateInstructionMeta(InstEncoding encoding, u32 hw_opcode);
    void decodeLiteralConstant(InstEncoding encoding, GcnCodeSlice& code);
    void decodeExtraSdwa(InstEncoding encoding, GcnCodeSlice& code);
    void decodeExtraDpp(GcnCodeSlice& code);
    void repairOperandTypes();

    u32 decodeSOP2(u32 word);
    u32 decodeSOPK(u32 word);
    u32 decodeSOP1(u32 word);
    u32 decodeSOPC(u32 word);
    u32 decodeSOPP(u32 word);
    u32 decodeVOP1(u32 word);
    u32 decodeVOP2(u32 word);
    u32 decodeVOPC(u32 word);
    u32 decodeSMRD(u32 word);
    u32 decodeVINTRP(u32 word);
    u32 decodeVOP3(u64 inst);
    u32 decodeVOP3P(u64 inst);
    u32 decodeDS(u64 inst);
    u32 decodeMUBUF(u64 inst);
    u32 decodeMTBUF(u64 inst);
    u32 decodeMIMG(u64 inst);
    u32 decodeEXP(u64 inst);

    GcnInst m_instruction;
    ValueType m_source_type = ValueType::Undefined;
};

} // namespace Shader::Gcn
