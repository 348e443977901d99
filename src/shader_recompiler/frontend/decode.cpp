/*
 * Turns a stream of GCN machine words into decoded instruction records. The leading bits of the
 * first word pick the encoding, a decoder for that encoding splits the fields into operands and a
 * logical opcode, and the format table then supplies operand types, source count, class and
 * category. For 32-bit encodings, trailing literal, SDWA or DPP words are consumed last, because
 * only the decoded opcode and operands show that they are there. The context builds each result in
 * m_instruction, which is cleared for every decode, so one context must not run two decodes at the
 * same time.
 */
#include <string_view>

#include "common/assert.h"
#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/format.h"

namespace Shader::Gcn {

namespace {

// The 64-bit mask keeps the shift defined for a count of 32, where a 32-bit shift would not be.
// Bits(0xBEEB03FF, 16, 7) gives 0x6B.
constexpr u32 Bits(u64 value, u32 first, u32 count) {
    return static_cast<u32>((value >> first) & ((u64{1} << count) - 1));
}

constexpr bool Bit(u64 value, u32 bit) {
    return ((value >> bit) & 1) != 0;
}

// Vector registers are stored by number, so code 259 becomes VectorReg 3. Other kinds keep the
// full operand code in raw, which means an inline constant is still encoded there and has to be
// converted by its reader.
void SetOperand(InstOperand& operand, u32 code) {
    operand.kind = GcnDecodeContext::getOperandField(code);
    operand.raw = operand.kind == OperandKind::VectorReg ? code - 256 : code;
}

void SetRegister(InstOperand& operand, OperandKind kind, u32 reg) {
    operand.kind = kind;
    operand.raw = reg;
}

void SetVcc(InstOperand& operand) {
    SetRegister(operand, OperandKind::VccLo, static_cast<u32>(OperandKind::VccLo));
    operand.value_type = ValueType::Uint64;
}

// The 2-bit output modifier as a factor; 0 means none.
constexpr f32 OutputScale(u32 omod) {
    constexpr f32 kScales[] = {0.0f, 2.0f, 4.0f, 0.5f};
    return kScales[omod & 3];
}

// Where the VOP3 encoding places the operations of the other vector encodings.
constexpr u32 kVop3VopcEnd = 248;
constexpr u32 kVop3Vop2Last = 315;
constexpr u32 kVop3Vop1Last = 469;
// VOP3 hardware opcodes that may carry a second destination.
constexpr u32 kVop3TwoDestFirst = 293;
constexpr u32 kVop3TwoDestLast = 366;

// Folds the VOP3 forms of compare, VOP2 and VOP1 operations onto the logical opcodes of their
// short encodings, so both forms share one opcode. Hardware opcode 18 becomes the VOPC base + 18;
// a number in none of the three ranges counts from the VOP3 base. mapEncodingOp reverses this
// mapping and must use the same ranges.
Opcode Vop3Opcode(u32 hw) {
    if (hw < kVop3VopcEnd) {
        return static_cast<Opcode>(OpcodeBase(InstEncoding::VOPC) + hw);
    }
    if (hw >= kVop3Vop2First && hw <= kVop3Vop2Last) {
        return static_cast<Opcode>(OpcodeBase(InstEncoding::VOP2) + hw - kVop3Vop2First);
    }
    if (hw >= kVop3Vop1First && hw <= kVop3Vop1Last) {
        return static_cast<Opcode>(OpcodeBase(InstEncoding::VOP1) + hw - kVop3Vop1First);
    }
    return static_cast<Opcode>(OpcodeBase(InstEncoding::VOP3) + hw);
}

// DS access flags that replace the opcode bits of the control word.
constexpr u64 kDsDual = 1 << 0;
constexpr u64 kDsSigned = 1 << 1;
constexpr u64 kDsSrc2 = 1 << 2;
constexpr u64 kDsStride64 = 1 << 3;
constexpr u64 kDsSizeByte = 1 << 4;
constexpr u64 kDsSizeShort = 1 << 5;
constexpr u64 kDsSizeDword = 1 << 6;
constexpr u64 kDsSizeQword = 1 << 7;
constexpr u32 kDsSrc2First = 128;
constexpr u32 kDsSrc2Last = 211;

// Builds the eight flag bits that decodeDS puts where the 8-bit opcode was. DS_READ2ST64_B32 with
// a Uint32 format gets dual, 64-stride and dword size: 1 | 8 | 64 = 0x49. Byte and short sizes are
// settled by opcode before the format's type is looked at, since a 32-bit type would otherwise
// class them as dword accesses.
u64 DsAccessFlags(Opcode opcode, u32 hw, const InstFormat& format) {
    u64 flags = 0;
    switch (opcode) {
    case Opcode::DS_WRITE2ST64_B32:
    case Opcode::DS_WRITE2ST64_B64:
    case Opcode::DS_WRXCHG2ST64_RTN_B32:
    case Opcode::DS_WRXCHG2ST64_RTN_B64:
    case Opcode::DS_READ2ST64_B32:
    case Opcode::DS_READ2ST64_B64:
        flags |= kDsDual | kDsStride64;
        break;
    case Opcode::DS_WRITE2_B32:
    case Opcode::DS_WRITE2_B64:
    case Opcode::DS_WRXCHG2_RTN_B32:
    case Opcode::DS_WRXCHG2_RTN_B64:
    case Opcode::DS_READ2_B32:
    case Opcode::DS_READ2_B64:
        flags |= kDsDual;
        break;
    default:
        break;
    }
    if (format.src_type == ValueType::Sint32) {
        flags |= kDsSigned;
    }
    if (hw >= kDsSrc2First && hw <= kDsSrc2Last) {
        flags |= kDsSrc2;
    }
    switch (opcode) {
    case Opcode::DS_WRITE_B8:
    case Opcode::DS_READ_I8:
    case Opcode::DS_READ_U8:
        return flags | kDsSizeByte;
    case Opcode::DS_WRITE_B16:
    case Opcode::DS_READ_I16:
    case Opcode::DS_READ_U16:
        return flags | kDsSizeShort;
    default:
        break;
    }
    switch (format.src_type) {
    case ValueType::Uint32:
    case ValueType::Sint32:
        return flags | kDsSizeDword;
    case ValueType::Uint64:
    case ValueType::Sint64:
        return flags | kDsSizeQword;
    default:
        return flags;
    }
}

// Bits 56-63 of a MUBUF control word: component count, sub-dword size
// (1 byte, 2 short) and dword count. kKeepMubufBits keeps the instruction's.
constexpr u32 kKeepMubufBits = 0xFFFFFFFF;

// Three bits of count, two of size and three of dwords fill the byte: four components in four
// dwords give 4 | (4 << 5) = 0x84.
constexpr u32 MubufAccess(u32 count, u32 size, u32 dwords) {
    return count | (size << 3) | (dwords << 5);
}

u32 MubufAccessBits(u32 hw) {
    // Indexed by the low two opcode bits. The three-dword form is numbered after the four-dword
    // one, so opcodes 14 and 15 mean 4 and 3 dwords.
    constexpr u32 kDwordCounts[] = {1, 2, 4, 3};
    if (hw <= 3) {
        return MubufAccess(hw + 1, 0, hw + 1);
    }
    if (hw <= 7) {
        return MubufAccess(hw - 3, 0, hw - 3);
    }
    if ((hw >= 12 && hw <= 15) || (hw >= 28 && hw <= 31)) {
        return MubufAccess(kDwordCounts[hw & 3], 0, kDwordCounts[hw & 3]);
    }
    if (hw == 8 || hw == 9 || hw == 24) {
        return MubufAccess(1, 1, 0);
    }
    if (hw == 10 || hw == 11 || hw == 25 || hw == 26) {
        return MubufAccess(1, 2, 0);
    }
    if (hw >= 48 && hw <= 64) {
        return MubufAccess(1, 0, 1);
    }
    if (hw >= 80 && hw <= 96) {
        return MubufAccess(2, 0, 2);
    }
    return kKeepMubufBits;
}

// The sampling modifier of each MIMG opcode, from the suffixes of the
// IMAGE_SAMPLE and IMAGE_GATHER4 mnemonics.
u8 ModifierFromName(std::string_view name) {
    constexpr std::string_view kFamilies[] = {"IMAGE_SAMPLE", "IMAGE_GATHER4"};
    constexpr std::pair<std::string_view, u8> kSuffixes[] = {
        {"L", MimgLod},        {"B", MimgBias},        {"CL", MimgLodClamp},
        {"D", MimgDerivative}, {"CD", MimgCoarseDerivative}, {"LZ", MimgLevelZero},
        {"C", MimgCompare},    {"O", MimgOffset},
    };
    std::string_view rest;
    for (std::string_view family : kFamilies) {
        if (name.starts_with(family)) {
            rest = name.substr(family.size());
        }
    }
    u8 modifier = 0;
    // Each pass drops the underscore and cuts the token before the next one, so
    // IMAGE_SAMPLE_C_LZ_O yields C, LZ and O and sets their three bits. Whole tokens are compared,
    // which keeps CL from also counting as C. At the last token find returns npos and substr takes
    // all that is left. A name outside both families leaves rest empty and gives 0.
    while (rest.starts_with('_')) {
        rest.remove_prefix(1);
        const std::string_view token = rest.substr(0, rest.find('_'));
        rest.remove_prefix(token.size());
        for (const auto& [suffix, bit] : kSuffixes) {
            if (token == suffix) {
                modifier |= bit;
            }
        }
    }
    return modifier;
}

} // namespace

u32 GcnCodeSlice::readu32() {
    ASSERT_MSG(cursor < end, "GCN code ends in the middle of an instruction");
    return *cursor++;
}

u64 GcnCodeSlice::readu64() {
    // Two statements fix the order: the low word comes first in the stream, and the operands of a
    // single expression could be evaluated in either order.
    const u64 low = readu32();
    const u64 high = readu32();
    return low | (high << 32);
}

// Encoding prefixes differ in length and the short ones overlap the long ones, so the longest are
// tried first. 0xBEEB03FF matches the 9-bit SOP1 prefix; tested later, it would pass as SOPK,
// whose prefix is the four bits 0xB. In the same way VOP1 and VOPC must be taken out before the
// remaining words below 0x80000000 become VOP2.
InstEncoding GetInstructionEncoding(u32 word) {
    switch (static_cast<InstEncoding>(word & 0xFF800000)) {
    case InstEncoding::SOP1:
    case InstEncoding::SOPC:
    case InstEncoding::SOPP:
        return static_cast<InstEncoding>(word & 0xFF800000);
    default:
        break;
    }
    switch (static_cast<InstEncoding>(word & 0xFE000000)) {
    case InstEncoding::VOP1:
    case InstEncoding::VOPC:
        return static_cast<InstEncoding>(word & 0xFE000000);
    default:
        break;
    }
    if (word >= 0xC8000000 && word < 0xFC000000) {
        // Subtracting the start and dropping 26 bits numbers the six-bit prefixes, so 0xD8000000
        // gives 4. Numbers not listed fall through the later tests and end as ILLEGAL.
        switch ((word - 0xC8000000) >> 26) {
        case 0:
        case 1:
        case 2:
        case 4:
        case 6:
        case 8:
        case 10:
        case 12:
            return static_cast<InstEncoding>(word & 0xFC000000);
        default:
            break;
        }
    }
    if ((word & 0xF8000000) == 0xC0000000) {
        return InstEncoding::SMRD;
    }
    if ((word & 0xF0000000) == 0xB0000000) {
        return InstEncoding::SOPK;
    }
    if (word >= 0x80000000 && word <= 0xBFFFFFFF) {
        return InstEncoding::SOP2;
    }
    if (word < 0x80000000) {
        return InstEncoding::VOP2;
    }
    return InstEncoding::ILLEGAL;
}

// These opcodes carry a trailing literal that no source field announces, so decodeLiteralConstant
// cannot find it by operand kind and asks here.
bool HasAdditionalLiteral(InstEncoding encoding, Opcode opcode) {
    switch (encoding) {
    case InstEncoding::SOPK:
        return opcode == Opcode::S_SETREG_IMM32_B32;
    case InstEncoding::VOP2:
        return opcode == Opcode::V_MADMK_F32 || opcode == Opcode::V_MADAK_F32;
    default:
        return false;
    }
}

bool IsVop2CarryForm(Opcode opcode) {
    switch (opcode) {
    case Opcode::V_ADD_I32:
    case Opcode::V_SUB_I32:
    case Opcode::V_SUBREV_I32:
    case Opcode::V_ADDC_U32:
    case Opcode::V_SUBB_U32:
    case Opcode::V_SUBBREV_U32:
        return true;
    default:
        return false;
    }
}

// Works on logical opcodes, so decodeVOP3 can ask only after Vop3Opcode has mapped the carry
// operations to their VOP2 opcodes.
bool IsVop3BEncoding(Opcode opcode) {
    if (IsVop2CarryForm(opcode)) {
        return true;
    }
    switch (opcode) {
    case Opcode::V_DIV_SCALE_F32:
    case Opcode::V_DIV_SCALE_F64:
    case Opcode::V_MAD_U64_U32:
    case Opcode::V_MAD_I64_I32:
        return true;
    default:
        return false;
    }
}

namespace Dpp {

// Splits the nine control bits by range. Below 0x100 the whole value is the quad permutation; in
// the row ranges the low four bits are the amount, so 0x113 shifts right by 3. A row amount of 0,
// as in 0x110, lies outside the ranges and counts as malformed.
OperationValue GetOperation(u32 dpp_word) {
    const u32 control = Bits(dpp_word, 8, 9);
    if (control < 0x100) {
        return {Operation::QuadPermute, static_cast<u16>(control)};
    }
    const u16 row_amount = static_cast<u16>(control & 15);
    if (control >= 0x101 && control <= 0x10F) {
        return {Operation::RowShiftLeft, row_amount};
    }
    if (control >= 0x111 && control <= 0x11F) {
        return {Operation::RowShiftRight, row_amount};
    }
    if (control >= 0x121 && control <= 0x12F) {
        return {Operation::RowRotateRight, row_amount};
    }
    if (control == 0x140) {
        return {Operation::RowMirror, 0};
    }
    if (control == 0x141) {
        return {Operation::RowHalfMirror, 0};
    }
    UNREACHABLE_MSG("malformed dpp_ctrl");
}

} // namespace Dpp

u32 GcnDecodeContext::getEncodingLength(InstEncoding encoding) {
    const EncodingInfo* info = FindEncoding(encoding);
    return info != nullptr ? info->length : 0;
}

u32 GcnDecodeContext::getOpMapOffset(InstEncoding encoding) {
    const EncodingInfo* info = FindEncoding(encoding);
    ASSERT_MSG(info != nullptr, "opcode base of encoding {:#x}", static_cast<u32>(encoding));
    return info->opcode_base;
}

// Turns a logical opcode back into its hardware number within the encoding. For VOP3 the three
// range tests come first, because a VOP2 opcode in VOP3 form is numbered from kVop3Vop2First and
// not from the VOP3 base. The opcode must belong to the given encoding, or the final subtraction
// gives a meaningless number.
u32 GcnDecodeContext::mapEncodingOp(InstEncoding encoding, Opcode opcode) {
    const u32 value = static_cast<u32>(opcode);
    if (encoding == InstEncoding::VOP3) {
        const u32 vopc = OpcodeBase(InstEncoding::VOPC);
        const u32 vop2 = OpcodeBase(InstEncoding::VOP2);
        const u32 vop1 = OpcodeBase(InstEncoding::VOP1);
        if (value >= vopc && value < vopc + kVop3VopcEnd) {
            return value - vopc;
        }
        if (value >= vop2 && value <= vop2 + kVop3Vop2Last - kVop3Vop2First) {
            return value - vop2 + kVop3Vop2First;
        }
        if (value >= vop1 && value <= vop1 + kVop3Vop1Last - kVop3Vop1First) {
            return value - vop1 + kVop3Vop1First;
        }
    }
    return value - getOpMapOffset(encoding);
}

// Codes outside the register and inline integer ranges are their own kind, so 255 for a literal or
// 106 for VCC maps straight to the enumerator with that value. Fields narrower than nine bits
// cannot reach 256, so they do not yield a vector register here.
OperandKind GcnDecodeContext::getOperandField(u32 code) {
    if (code < 104) {
        return OperandKind::ScalarReg;
    }
    if (code >= 129 && code <= 192) {
        return OperandKind::InlineIntPositive;
    }
    if (code >= 193 && code <= 208) {
        return OperandKind::InlineIntNegative;
    }
    if (code >= 256 && code <= 511) {
        return OperandKind::VectorReg;
    }
    return static_cast<OperandKind>(code);
}

u8 GcnDecodeContext::getMimgModifier(Opcode opcode) {
    // Built from the opcode names on the first call, so later lookups need no string work.
    static const auto kModifiers = [] {
        const EncodingInfo& mimg = *FindEncoding(InstEncoding::MIMG);
        std::array<u8, 128> modifiers{};
        for (u32 op = 0; op < mimg.row_count; ++op) {
            modifiers[op] = ModifierFromName(NameOf(static_cast<Opcode>(mimg.opcode_base + op)));
        }
        return modifiers;
    }();
    const u32 base = OpcodeBase(InstEncoding::MIMG);
    const u32 value = static_cast<u32>(opcode);
    // The lower bound is tested first because an opcode below the base would wrap the unsigned
    // difference. Opcodes outside the table have no modifier.
    return value >= base && value - base < kModifiers.size() ? kModifiers[value - base] : 0;
}

GcnInst GcnDecodeContext::decodeInstruction(GcnCodeSlice& code) {
    // Starts from a blank record. updateInstructionMeta fills only types that are still Undefined
    // and the trailing-word steps look at operand kinds, so leftovers from the previous
    // instruction would be taken for this one's.
    m_instruction = GcnInst{};
    const u32 word = code.readu32();
    const InstEncoding encoding = GetInstructionEncoding(word);
    ASSERT_MSG(encoding != InstEncoding::ILLEGAL, "illegal encoding: {:#x}", word);
    if (getEncodingLength(encoding) == 4) {
        decodeInstruction32(encoding, word, code);
    } else {
        // The word already read is the low half, so bit 32 in the 64-bit decoders is bit 0 of the
        // second word.
        const u64 inst = word | (u64{code.readu32()} << 32);
        decodeInstruction64(encoding, inst);
    }
    repairOperandTypes();
    return m_instruction;
}

void GcnDecodeContext::decodeInstruction32(InstEncoding encoding, u32 word, GcnCodeSlice& code) {
    u32 hw_opcode = 0;
    switch (encoding) {
    case InstEncoding::SOP2:
        hw_opcode = decodeSOP2(word);
        break;
    case InstEncoding::SOPK:
        hw_opcode = decodeSOPK(word);
        break;
    case InstEncoding::SOP1:
        hw_opcode = decodeSOP1(word);
        break;
    case InstEncoding::SOPC:
        hw_opcode = decodeSOPC(word);
        break;
    case InstEncoding::SOPP:
        hw_opcode = decodeSOPP(word);
        break;
    case InstEncoding::SMRD:
        hw_opcode = decodeSMRD(word);
        break;
    case InstEncoding::VINTRP:
        hw_opcode = decodeVINTRP(word);
        break;
    case InstEncoding::VOP2:
        hw_opcode = decodeVOP2(word);
        break;
    case InstEncoding::VOPC:
        hw_opcode = decodeVOPC(word);
        break;
    case InstEncoding::VOP1:
        hw_opcode = decodeVOP1(word);
        break;
    default:
        UNREACHABLE();
    }
    // The order matters. The metadata step sets source_count, byte_length and m_source_type, which
    // the literal step uses, and each trailing word then adds 4 to byte_length. Run afterwards,
    // the metadata step would reset the length to that of the bare encoding.
    updateInstructionMeta(encoding, hw_opcode);
    decodeLiteralConstant(encoding, code);
    decodeExtraSdwa(encoding, code);
    decodeExtraDpp(code);
}

void GcnDecodeContext::decodeInstruction64(InstEncoding encoding, u64 inst) {
    u32 hw_opcode = 0;
    switch (encoding) {
    case InstEncoding::VOP3:
        hw_opcode = decodeVOP3(inst);
        break;
    case InstEncoding::VOP3P:
        hw_opcode = decodeVOP3P(inst);
        break;
    case InstEncoding::DS:
        hw_opcode = decodeDS(inst);
        break;
    case InstEncoding::MUBUF:
        hw_opcode = decodeMUBUF(inst);
        break;
    case InstEncoding::MTBUF:
        hw_opcode = decodeMTBUF(inst);
        break;
    case InstEncoding::MIMG:
        hw_opcode = decodeMIMG(inst);
        break;
    case InstEncoding::EXP:
        hw_opcode = decodeEXP(inst);
        break;
    default:
        UNREACHABLE();
    }
    updateInstructionMeta(encoding, hw_opcode);
}

// Looks the format up by encoding and hardware opcode, which is why the field decoders return that
// number and not the logical opcode. Types a decoder has already set, such as Uint32 for the
// scalar result of V_READLANE_B32, are kept; only Undefined ones take the format's type. A table
// row without types stops the decode.
void GcnDecodeContext::updateInstructionMeta(InstEncoding encoding, u32 hw_opcode) {
    const InstFormat& format = InstructionFormat(encoding, hw_opcode);
    ASSERT_MSG(format.src_type != ValueType::Undefined && format.dst_type != ValueType::Undefined,
               "Instruction format table incomplete for opcode {} ({}, encoding = 0x{:x})",
               NameOf(m_instruction.opcode), static_cast<u32>(m_instruction.opcode),
               static_cast<u32>(encoding));
    GcnInst& inst = m_instruction;
    inst.encoding = encoding;
    inst.class_id = format.class_id;
    inst.category = format.category;
    inst.source_count = format.src_count;
    inst.byte_length = getEncodingLength(encoding);
    m_source_type = format.src_type;
    for (u32 i = 0; i < inst.source_count && i < inst.sources.size(); ++i) {
        if (inst.sources[i].value_type == ValueType::Undefined) {
            inst.sources[i].value_type = format.src_type;
        }
    }
    if ((inst.dest_count == 1 || inst.dest_count == 2) &&
        inst.dests[0].value_type == ValueType::Undefined) {
        inst.dests[0].value_type = format.dst_type;
    }
    if (inst.dest_count == 2 && inst.dests[1].value_type == ValueType::Undefined) {
        inst.dests[1].value_type = ValueType::Uint64;
    }
}

void GcnDecodeContext::decodeLiteralConstant(InstEncoding encoding, GcnCodeSlice& code) {
    GcnInst& inst = m_instruction;
    if (HasAdditionalLiteral(encoding, inst.opcode)) {
        ASSERT(inst.source_count < inst.sources.size());
        // The literal takes the first slot past the format's sources: with a format count of 2 it
        // lands in sources[2] and the count becomes 3.
        InstOperand& literal = inst.sources[inst.source_count];
        literal.kind = OperandKind::LiteralConst;
        literal.value_type = m_source_type;
        literal.raw = code.readu32();
        ++inst.source_count;
        inst.byte_length += 4;
        return;
    }
    // The operand holds only the literal marker so far; the value is the next word of the stream.
    // At most one word is read, which makes a 4-byte instruction 8 bytes long.
    for (InstOperand& source : inst.sources) {
        if (source.kind == OperandKind::LiteralConst) {
            source.raw = code.readu32();
            inst.byte_length += 4;
            return;
        }
    }
}

void GcnDecodeContext::decodeExtraSdwa(InstEncoding encoding, GcnCodeSlice& code) {
    GcnInst& inst = m_instruction;
    if (inst.sources[0].kind != OperandKind::Sdwa) {
        return;
    }
    // The word is consumed and counted before the encoding check, so that even a rejected
    // instruction leaves the stream at the next one.
    const u32 sdwa = code.readu32();
    inst.byte_length += 4;
    if (encoding != InstEncoding::VOP1 && encoding != InstEncoding::VOP2 &&
        encoding != InstEncoding::VOPC) {
        LOG_WARNING("Render.Recompiler", "illegal instruction: SDWA used outside VOP1/VOP2/VOPC");
        return;
    }
    InstOperand& src0 = inst.sources[0];
    // The SDWA marker took the place of source 0 in the main word, so its real 8-bit register
    // field is here. Bit 23 makes that field a scalar operand code; otherwise it is a VGPR number.
    if (Bit(sdwa, 23)) {
        SetOperand(src0, Bits(sdwa, 0, 8));
    } else {
        SetRegister(src0, OperandKind::VectorReg, Bits(sdwa, 0, 8));
    }
    src0.sdwa_sel = Bits(sdwa, 16, 3);
    src0.sext = Bit(sdwa, 19);
    src0.neg = Bit(sdwa, 20);
    src0.abs = Bit(sdwa, 21);

    InstOperand& src1 = inst.sources[1];
    if (Bit(sdwa, 31)) {
        // The number read as a VGPR from the main word is reread as a scalar operand code. raw
        // needs no change, because an 8-bit code stays below 256.
        src1.kind = getOperandField(src1.raw);
    }
    src1.sdwa_sel = Bits(sdwa, 24, 3);
    src1.sext = Bit(sdwa, 27);
    src1.neg = Bit(sdwa, 28);
    src1.abs = Bit(sdwa, 29);

    InstOperand& dst0 = inst.dests[0];
    if (encoding == InstEncoding::VOPC) {
        SetRegister(dst0, Bit(sdwa, 15) ? OperandKind::ScalarReg : OperandKind::VccLo,
                    Bits(sdwa, 8, 7));
        return;
    }
    dst0.sdwa_sel = Bits(sdwa, 8, 3);
    dst0.sdwa_dst_unused = Bits(sdwa, 11, 2);
    dst0.clamp = Bit(sdwa, 13);
    dst0.out_scale = OutputScale(Bits(sdwa, 14, 2));
}

void GcnDecodeContext::decodeExtraDpp(GcnCodeSlice& code) {
    GcnInst& inst = m_instruction;
    if (inst.sources[0].kind != OperandKind::Dpp) {
        return;
    }
    const u32 dpp = code.readu32();
    inst.byte_length += 4;
    InstOperand& src0 = inst.sources[0];
    SetRegister(src0, OperandKind::VectorReg, Bits(dpp, 0, 8));
    src0.abs = Bit(dpp, 21);
    src0.neg = Bit(dpp, 20);
    inst.sources[1].abs = Bit(dpp, 23);
    inst.sources[1].neg = Bit(dpp, 22);

    const Dpp::OperationValue operation = Dpp::GetOperation(dpp);
    const u32 bound_control = Bit(dpp, 19);
    const u32 row_mask = Bits(dpp, 28, 4);
    const u32 bank_mask = Bits(dpp, 24, 4);
    // Packs the operation from bit 0, its value from bit 16, the bound control at bit 32, the row
    // mask from bit 40 and the bank mask from bit 48. A row shift by 3 therefore stores 3 << 16
    // beside the operation number.
    src0.dpp = static_cast<u64>(operation.operation) | (u64{operation.value} << 16) |
               (u64{bound_control} << 32) | (u64{row_mask} << 40) | (u64{bank_mask} << 48);
    src0.has_dpp = 1;
    LOG_ERROR("Render.Recompiler",
              "unhandled DPP operation: {} ({:#x}), value {}, bc {}, row_mask {:#b}, "
              "bank_mask {:#b}",
              operation.operation == Dpp::Operation::QuadPermute ? "QuadPermute" : "",
              static_cast<u32>(operation.operation), operation.value, bound_control, row_mask,
              bank_mask);
}

// The format table gives one source type per instruction, which does not fit operations with mixed
// widths. The third source here is a carry mask or a 64-bit addend, and the listed gathers take an
// untyped first source. Unlike the metadata step, this overwrites types that are already set.
void GcnDecodeContext::repairOperandTypes() {
    GcnInst& inst = m_instruction;
    switch (inst.opcode) {
    case Opcode::V_ADDC_U32:
    case Opcode::V_MAD_U64_U32:
        inst.sources[2].value_type = ValueType::Uint64;
        break;
    case Opcode::V_MAD_I64_I32:
        inst.sources[2].value_type = ValueType::Sint64;
        break;
    case Opcode::IMAGE_GATHER4_C:
    case Opcode::IMAGE_GATHER4_C_O:
        inst.sources[0].value_type = ValueType::Any;
        break;
    default:
        break;
    }
}

namespace {

// Logical opcodes are the encoding's base plus the hardware number.
Opcode MakeOpcode(InstEncoding encoding, u32 hw) {
    return static_cast<Opcode>(OpcodeBase(encoding) + hw);
}

} // namespace

u32 GcnDecodeContext::decodeSOP2(u32 word) {
    const u32 hw = Bits(word, 23, 7);
    m_instruction.opcode = MakeOpcode(InstEncoding::SOP2, hw);
    SetOperand(m_instruction.sources[0], Bits(word, 0, 8));
    SetOperand(m_instruction.sources[1], Bits(word, 8, 8));
    SetOperand(m_instruction.dests[0], Bits(word, 16, 7));
    m_instruction.dest_count = 1;
    return hw;
}

u32 GcnDecodeContext::decodeSOPK(u32 word) {
    const u32 hw = Bits(word, 23, 5);
    m_instruction.opcode = MakeOpcode(InstEncoding::SOPK, hw);
    SetOperand(m_instruction.dests[0], Bits(word, 16, 7));
    m_instruction.dest_count = 1;
    m_instruction.control.raw = Bits(word, 0, 16);
    return hw;
}

u32 GcnDecodeContext::decodeSOP1(u32 word) {
    const u32 hw = Bits(word, 8, 8);
    m_instruction.opcode = MakeOpcode(InstEncoding::SOP1, hw);
    SetOperand(m_instruction.sources[0], Bits(word, 0, 8));
    SetOperand(m_instruction.dests[0], Bits(word, 16, 7));
    m_instruction.dest_count = 1;
    return hw;
}

u32 GcnDecodeContext::decodeSOPC(u32 word) {
    // Scalar compares put their result in SCC, so no destination is recorded.
    const u32 hw = Bits(word, 16, 7);
    m_instruction.opcode = MakeOpcode(InstEncoding::SOPC, hw);
    SetOperand(m_instruction.sources[0], Bits(word, 0, 8));
    SetOperand(m_instruction.sources[1], Bits(word, 8, 8));
    return hw;
}

u32 GcnDecodeContext::decodeSOPP(u32 word) {
    const u32 hw = Bits(word, 16, 7);
    m_instruction.opcode = MakeOpcode(InstEncoding::SOPP, hw);
    m_instruction.control.raw = Bits(word, 0, 16);
    return hw;
}

u32 GcnDecodeContext::decodeSMRD(u32 word) {
    const u32 hw = Bits(word, 22, 5);
    m_instruction.opcode = MakeOpcode(InstEncoding::SMRD, hw);
    // The base field counts SGPR pairs and is stored unscaled, so a raw value of 6 stands for s12.
    SetRegister(m_instruction.sources[0], OperandKind::ScalarReg, Bits(word, 9, 6));
    // Bit 8 marks an immediate offset, which stays in the control word. When it is clear, the low
    // byte is an operand code, and it may announce a literal that decodeLiteralConstant reads
    // afterwards.
    if (!Bit(word, 8)) {
        SetOperand(m_instruction.sources[1], Bits(word, 0, 8));
        m_instruction.sources[1].value_type = ValueType::Uint32;
    }
    SetRegister(m_instruction.dests[0], OperandKind::ScalarReg, Bits(word, 15, 7));
    m_instruction.dest_count = 1;

    u32 control = word;
    // The dword loads and buffer loads carry their size in the opcode.
    if (hw <= 4 || (hw >= 8 && hw <= 12)) {
        // Opcode 10 gives 1 << 2 = 4 dwords. The count, at most 16, needs five bits and goes over
        // part of the base register field, which has already been copied to sources[0].
        const u32 count = 1u << (hw & 7);
        control = (control & ~(0x1Fu << 9)) | (count << 9);
    }
    m_instruction.control.raw = control;
    return hw;
}

u32 GcnDecodeContext::decodeVINTRP(u32 word) {
    const u32 hw = Bits(word, 16, 2);
    m_instruction.opcode = MakeOpcode(InstEncoding::VINTRP, hw);
    SetRegister(m_instruction.sources[0], OperandKind::VectorReg, Bits(word, 0, 8));
    SetRegister(m_instruction.dests[0], OperandKind::VectorReg, Bits(word, 18, 8));
    m_instruction.dest_count = 1;
    m_instruction.control.raw = word;
    return hw;
}

u32 GcnDecodeContext::decodeVOP2(u32 word) {
    const u32 hw = Bits(word, 25, 6);
    GcnInst& inst = m_instruction;
    inst.opcode = MakeOpcode(InstEncoding::VOP2, hw);
    SetOperand(inst.sources[0], Bits(word, 0, 9));
    SetRegister(inst.sources[1], OperandKind::VectorReg, Bits(word, 9, 8));
    SetRegister(inst.dests[0], OperandKind::VectorReg, Bits(word, 17, 8));
    inst.dest_count = 1;
    // Lane operations depart from the usual VOP2 layout: the lane selector is a scalar operand,
    // not a VGPR, and V_READLANE_B32 also writes an SGPR. Both fields are therefore read again as
    // operand codes.
    if (inst.opcode == Opcode::V_READLANE_B32) {
        SetOperand(inst.sources[1], Bits(word, 9, 8));
        SetOperand(inst.dests[0], Bits(word, 17, 8));
        inst.dests[0].value_type = ValueType::Uint32;
    } else if (inst.opcode == Opcode::V_WRITELANE_B32) {
        SetOperand(inst.sources[1], Bits(word, 9, 8));
    } else if (IsVop2CarryForm(inst.opcode)) {
        SetVcc(inst.dests[1]);
    }
    return hw;
}

u32 GcnDecodeContext::decodeVOP1(u32 word) {
    const u32 hw = Bits(word, 9, 8);
    GcnInst& inst = m_instruction;
    inst.opcode = MakeOpcode(InstEncoding::VOP1, hw);
    SetOperand(inst.sources[0], Bits(word, 0, 9));
    SetRegister(inst.dests[0], OperandKind::VectorReg, Bits(word, 17, 8));
    inst.dest_count = 1;
    // The result is one scalar value for the whole wave, so the destination field names an SGPR.
    if (inst.opcode == Opcode::V_READFIRSTLANE_B32) {
        SetOperand(inst.dests[0], Bits(word, 17, 8));
        inst.dests[0].value_type = ValueType::Uint32;
    }
    return hw;
}

u32 GcnDecodeContext::decodeVOPC(u32 word) {
    const u32 hw = Bits(word, 17, 8);
    GcnInst& inst = m_instruction;
    inst.opcode = MakeOpcode(InstEncoding::VOPC, hw);
    SetOperand(inst.sources[0], Bits(word, 0, 9));
    SetRegister(inst.sources[1], OperandKind::VectorReg, Bits(word, 9, 8));
    // The lane mask goes to VCC; the instruction names no destination.
    SetVcc(inst.dests[1]);
    return hw;
}

u32 GcnDecodeContext::decodeVOP3(u64 raw) {
    // Bits 17 to 25 form the low nine opcode bits and bit 16 the tenth. An instruction with bit 16
    // set thus gets a number of 512 or more, above the ranges that Vop3Opcode folds.
    const u32 hw = Bits(raw, 17, 9) | (Bits(raw, 16, 1) << 9);
    GcnInst& inst = m_instruction;
    inst.opcode = Vop3Opcode(hw);
    for (u32 i = 0; i < 3; ++i) {
        SetOperand(inst.sources[i], Bits(raw, 32 + 9 * i, 9));
        inst.sources[i].neg = Bit(raw, 61 + i);
    }
    SetRegister(inst.dests[0], OperandKind::VectorReg, Bits(raw, 0, 8));
    inst.dests[0].out_scale = OutputScale(Bits(raw, 59, 2));

    const bool vop3b = IsVop3BEncoding(inst.opcode);
    if (vop3b) {
        SetOperand(inst.dests[1], Bits(raw, 8, 7));
        inst.dests[1].value_type = ValueType::Uint64;
    } else {
        // Bits 8-15 hold the scalar destination in the VOP3B forms, so only
        // the others have modifiers there.
        for (u32 i = 0; i < 3; ++i) {
            inst.sources[i].abs = Bit(raw, 8 + i);
            inst.sources[i].op_sel = Bit(raw, 12 + i);
        }
        inst.dests[0].clamp = Bit(raw, 11);
        inst.dests[0].op_sel = Bit(raw, 15);
    }
    // For compares the low byte, read above as a VGPR, names the scalar pair that receives the
    // lane mask, so it is decoded again as an operand code.
    if (hw < kVop3VopcEnd) {
        SetOperand(inst.dests[1], Bits(raw, 0, 8));
        inst.dests[1].value_type = ValueType::Uint64;
    }
    if (inst.opcode == Opcode::V_READLANE_B32 || inst.opcode == Opcode::V_READFIRSTLANE_B32) {
        SetOperand(inst.dests[0], Bits(raw, 0, 8));
        inst.dests[0].value_type = ValueType::Uint32;
    }
    inst.dest_count = hw >= kVop3TwoDestFirst && hw <= kVop3TwoDestLast ? 2 : 1;
    inst.control.raw = raw;
    return hw;
}

u32 GcnDecodeContext::decodeVOP3P(u64 raw) {
    const u32 hw = Bits(raw, 16, 7);
    GcnInst& inst = m_instruction;
    inst.opcode = MakeOpcode(InstEncoding::VOP3P, hw);
    // The high-half selectors are not contiguous: sources 0 and 1 use bits 59 and 60, while source
    // 2 uses bit 14.
    constexpr u32 kOpSelHiBits[] = {59, 60, 14};
    for (u32 i = 0; i < 3; ++i) {
        InstOperand& source = inst.sources[i];
        SetOperand(source, Bits(raw, 32 + 9 * i, 9));
        source.neg = Bit(raw, 61 + i);
        source.neg_hi = Bit(raw, 8 + i);
        source.op_sel = Bit(raw, 11 + i);
        source.op_sel_hi = Bit(raw, kOpSelHiBits[i]);
    }
    SetRegister(inst.dests[0], OperandKind::VectorReg, Bits(raw, 0, 8));
    inst.dests[0].clamp = Bit(raw, 15);
    inst.dest_count = 1;
    inst.control.raw = raw;
    return hw;
}

u32 GcnDecodeContext::decodeDS(u64 raw) {
    const u32 hw = Bits(raw, 18, 8);
    GcnInst& inst = m_instruction;
    inst.opcode = MakeOpcode(InstEncoding::DS, hw);
    SetRegister(inst.sources[0], OperandKind::VectorReg, Bits(raw, 32, 8));
    SetRegister(inst.sources[1], OperandKind::VectorReg, Bits(raw, 40, 8));
    SetRegister(inst.sources[2], OperandKind::VectorReg, Bits(raw, 48, 8));
    SetRegister(inst.dests[0], OperandKind::VectorReg, Bits(raw, 56, 8));
    inst.dest_count = 1;
    // The flags replace bits 18 to 25, the opcode field, so a reader of the control word can no
    // longer recover the hardware opcode from it. The other bits pass through unchanged.
    const u64 flags = DsAccessFlags(inst.opcode, hw, InstructionFormat(InstEncoding::DS, hw));
    inst.control.raw = (raw & ~(u64{0xFF} << 18)) | (flags << 18);
    return hw;
}

namespace {

// MUBUF and MTBUF share this operand order: address VGPR, data VGPR, resource, scalar offset. The
// data register is a source even for loads, and ParseCopyShader relies on finding the loaded
// register in sources[1]. The resource field counts groups of four SGPRs and is kept unscaled, so
// 2 stands for s8.
void DecodeBufferOperands(GcnInst& inst, u64 raw) {
    SetRegister(inst.sources[0], OperandKind::VectorReg, Bits(raw, 32, 8));
    SetRegister(inst.sources[1], OperandKind::VectorReg, Bits(raw, 40, 8));
    SetRegister(inst.sources[2], OperandKind::ScalarReg, Bits(raw, 48, 5));
    SetOperand(inst.sources[3], Bits(raw, 56, 8));
}

} // namespace

u32 GcnDecodeContext::decodeMUBUF(u64 raw) {
    const u32 hw = Bits(raw, 18, 7);
    m_instruction.opcode = MakeOpcode(InstEncoding::MUBUF, hw);
    DecodeBufferOperands(m_instruction, raw);
    u64 control = raw;
    // The access byte overwrites the scalar offset field, which DecodeBufferOperands has already
    // copied to sources[3]. Opcodes that give no access byte leave the field as encoded.
    if (const u32 access = MubufAccessBits(hw); access != kKeepMubufBits) {
        control = (control & ~(u64{0xFF} << 56)) | (u64{access} << 56);
    }
    m_instruction.control.raw = control;
    return hw;
}

u32 GcnDecodeContext::decodeMTBUF(u64 raw) {
    const u32 hw = Bits(raw, 16, 3);
    m_instruction.opcode = MakeOpcode(InstEncoding::MTBUF, hw);
    DecodeBufferOperands(m_instruction, raw);
    // Opcodes 0 to 3 and 4 to 7 both run from one to four components, so 2 and 6 each give 3. The
    // count goes over the low three bits of the scalar offset field, which is already decoded.
    const u64 count = hw <= 3 ? hw + 1 : hw - 3;
    m_instruction.control.raw = (raw & ~(u64{7} << 56)) | (count << 56);
    return hw;
}

u32 GcnDecodeContext::decodeMIMG(u64 raw) {
    const u32 hw = Bits(raw, 18, 7);
    GcnInst& inst = m_instruction;
    inst.opcode = MakeOpcode(InstEncoding::MIMG, hw);
    SetRegister(inst.sources[0], OperandKind::VectorReg, Bits(raw, 32, 8));
    // Resource and sampler sit in slots 2 and 3, and slot 1 is left blank. Both fields count
    // groups of four SGPRs.
    SetRegister(inst.sources[2], OperandKind::ScalarReg, Bits(raw, 48, 5));
    SetRegister(inst.sources[3], OperandKind::ScalarReg, Bits(raw, 53, 5));
    SetRegister(inst.dests[0], OperandKind::VectorReg, Bits(raw, 40, 8));
    inst.dest_count = 1;
    // Clears bits 26 to 57, which held the encoding prefix and the register fields read above. The
    // eight modifier bits then go to bits 26 to 33.
    constexpr u64 kModifierMask = u64{0xFFFFFFFF} << 26;
    inst.control.raw = (raw & ~kModifierMask) | (u64{getMimgModifier(inst.opcode)} << 26);
    return hw;
}

u32 GcnDecodeContext::decodeEXP(u64 raw) {
    GcnInst& inst = m_instruction;
    inst.opcode = Opcode::EXP;
    // The four source fields are decoded whatever the enable mask says. The mask travels in the
    // control word, and a reader such as ParseCopyShader has to test it for each component.
    for (u32 i = 0; i < 4; ++i) {
        SetRegister(inst.sources[i], OperandKind::VectorReg, Bits(raw, 32 + 8 * i, 8));
    }
    inst.control.raw = raw;
    // The opcode is fixed for this encoding, so its format is looked up as number 0.
    return 0;
}

} // namespace Shader::Gcn
