// The decoder's rules one at a time, on hand-built words where the rule is
// about a bit pattern and on assembled code where the assembler can say it.

#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/frontend/decode.h"
#include "shader_recompiler/frontend/format.h"

namespace Shader::Gcn {
namespace {

// Exit code expected when the decoder stops on bad input. EXPECT_EXIT runs its statement in a
// child process and also matches the message, so the test itself carries on after the stop.
constexpr int kStopExitCode = 23;

// Decodes the first instruction of words with a new slice and decoder, so no state passes between
// calls. By default it also fails the calling test if any word is left unread, which checks the
// length without a separate expectation.
GcnInst DecodeOne(const std::vector<u32>& words, bool expect_all_used = true) {
    GcnCodeSlice slice{words};
    GcnDecodeContext decoder;
    const GcnInst inst = decoder.decodeInstruction(slice);
    if (expect_all_used) {
        EXPECT_TRUE(slice.atEnd());
    }
    return inst;
}

// The prefixes differ in length and overlap, so several words sit on a border: 0xAFFFFFFF is the
// last SOP2 word before SOPK starts at 0xB0000000, and 0xBE7FFFFF is the last SOPK word before
// SOP1 at 0xBE800000. Testing a short prefix before a longer one would misfile the scalar formats
// that share SOP2's leading bit.
TEST(GcnDecode, EncodingDetection) {
    const struct {
        u32 word;
        InstEncoding encoding;
    } cases[] = {
        {0xBE800304, InstEncoding::SOP1},   {0xBF000100, InstEncoding::SOPC},
        {0xBF810000, InstEncoding::SOPP},   {0x7E000206, InstEncoding::VOP1},
        {0x7C020D06, InstEncoding::VOPC},   {0xC8000000, InstEncoding::VINTRP},
        {0xCC0F0005, InstEncoding::VOP3P},  {0xD2000000, InstEncoding::VOP3},
        {0xD8000000, InstEncoding::DS},     {0xE0300000, InstEncoding::MUBUF},
        {0xEBA01000, InstEncoding::MTBUF},  {0xF0800F00, InstEncoding::MIMG},
        {0xF800000F, InstEncoding::EXP},    {0xC0000000, InstEncoding::SMRD},
        {0xC7FFFFFF, InstEncoding::SMRD},   {0xB0000000, InstEncoding::SOPK},
        {0x80000000, InstEncoding::SOP2},   {0xAFFFFFFF, InstEncoding::SOP2},
        {0xBE7FFFFF, InstEncoding::SOPK},
        {0x00000000, InstEncoding::VOP2},   {0x7BFFFFFF, InstEncoding::VOP2},
        {0xD4000000, InstEncoding::ILLEGAL}, {0xDC000000, InstEncoding::ILLEGAL},
        {0xFC000000, InstEncoding::ILLEGAL}, {0xFFFFFFFF, InstEncoding::ILLEGAL},
    };
    for (const auto& [word, encoding] : cases) {
        EXPECT_EQ(GetInstructionEncoding(word), encoding) << std::hex << word;
    }
}

TEST(GcnDecode, EncodingTableQueries) {
    EXPECT_EQ(GcnDecodeContext::getEncodingLength(InstEncoding::VOP3), 8u);
    EXPECT_EQ(GcnDecodeContext::getEncodingLength(InstEncoding::SOPP), 4u);
    // An illegal encoding has length zero, so a caller that advances by this length would not
    // move.
    EXPECT_EQ(GcnDecodeContext::getEncodingLength(InstEncoding::ILLEGAL), 0u);
    // The offset is the Opcode number of the encoding's operation 0: IMAGE_SAMPLE is operation 32,
    // and 1996 + 32 gives its number 2028.
    EXPECT_EQ(GcnDecodeContext::getOpMapOffset(InstEncoding::MIMG), 1996u);
    // VOP3 has one operation space for all vector instructions. Compares keep their own number,
    // VOP2 operations start at 256 and VOP1 operations at 384: V_ADD_F32 is 256 + 3 and V_MOV_B32
    // is 384 + 1. The VOP3-only V_MAD_LEGACY_F32 sits between them at 320.
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::VOP3, Opcode::V_CMP_LT_F32), 1u);
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::VOP3, Opcode::V_ADD_F32), 259u);
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::VOP3, Opcode::V_MOV_B32), 385u);
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::VOP3, Opcode::V_MAD_LEGACY_F32), 320u);
    EXPECT_EQ(GcnDecodeContext::mapEncodingOp(InstEncoding::SOPP, Opcode::S_ENDPGM), 1u);
}

TEST(GcnDecode, OpcodeNumberingAndFormatRows) {
    // These pin the numbering at several points, because the tables are indexed by it: an
    // enumerator inserted or dropped before one of them shifts its value and fails here.
    EXPECT_EQ(static_cast<u32>(Opcode::S_MOV_B32), 70u);
    EXPECT_EQ(static_cast<u32>(Opcode::V_MAD_LEGACY_F32), 879u);
    EXPECT_EQ(static_cast<u32>(Opcode::DS_ADD_U32), 1618u);
    EXPECT_EQ(static_cast<u32>(Opcode::IMAGE_SAMPLE), 2028u);
    EXPECT_EQ(static_cast<u32>(Opcode::V_PK_ADD_F16), 2124u);
    EXPECT_EQ(static_cast<u32>(Opcode::V_MAD_MIXHI_F16), 2143u);
    EXPECT_EQ(NameOf(Opcode::IMAGE_SAMPLE_C_LZ_O), "IMAGE_SAMPLE_C_LZ_O");
    // A number in a gap between instructions still has a name, which lets the corpus test walk the
    // whole range.
    EXPECT_EQ(NameOf(static_cast<Opcode>(472)), "UNKNOWN");

    // The VOP3 forms of the other vector encodings share their rows, with an
    // explicit third source where the short form reads VCC implicitly.
    const InstFormat& cmp = InstructionFormat(InstEncoding::VOP3, 1);
    EXPECT_EQ(cmp.class_id, InstClass::VectorFpCmp32);
    // Operation 0 is V_CNDMASK_B32, whose VOP3 row is 256 + 0.
    EXPECT_EQ(InstructionFormat(InstEncoding::VOP2, 0).src_count, 2u);
    EXPECT_EQ(InstructionFormat(InstEncoding::VOP3, 256).src_count, 3u);
    // VOP2 operation 32 is V_MADMK_F32. It carries a literal and has no VOP3 form, so its place in
    // the VOP3 rows is filled with an undefined type.
    EXPECT_EQ(InstructionFormat(InstEncoding::VOP3, 256 + 32).src_type, ValueType::Undefined);
    EXPECT_EQ(kInstructionFormats.size(), 2002u);
    // The VOP2 formats are a window into the one shared table and not a copy, so a row added ahead
    // of them moves this offset.
    EXPECT_EQ(InstructionFormatVOP2.data(), kInstructionFormats.data() + 1943);
}

TEST(GcnDecode, EndProgram) {
    const GcnInst inst = DecodeOne({0xBF810000});
    EXPECT_EQ(inst.opcode, Opcode::S_ENDPGM);
    EXPECT_EQ(static_cast<u32>(inst.opcode), 139u);
    EXPECT_EQ(inst.category, InstCategory::FlowControl);
    EXPECT_EQ(inst.byte_length, 4u);
    EXPECT_EQ(inst.source_count, 0u);
    EXPECT_EQ(inst.dest_count, 0u);
    // Slots beyond the counts are reset to Undefined, so code that looks at them without checking
    // source_count does not see a register.
    EXPECT_EQ(inst.sources[0].kind, OperandKind::Undefined);
    EXPECT_TRUE(inst.IsTerminateInstruction());
}

// Scalar instructions the translator has no family for still decode, with no
// category, so that its dispatch stops on them; the others go to the family
// the translator's scalar tables name. Words from the bonaire assembler.
TEST(GcnDecode, ScalarCategoriesLeaveTheDecisionToTheTranslator) {
    // An Undefined category here is the expected result and not a decoding failure: the opcode is
    // still checked, and DecodeOne still checks the length.
    const struct {
        std::vector<u32> words;
        Opcode opcode;
        InstCategory category;
    } cases[] = {
        {{0xBF8B0001}, Opcode::S_SETKILL, InstCategory::Undefined},            // s_setkill 1
        {{0xBF8D0001}, Opcode::S_SETHALT, InstCategory::Undefined},            // s_sethalt 1
        {{0xBF970001}, Opcode::S_CBRANCH_CDBGSYS, InstCategory::Undefined},    // s_cbranch_cdbgsys 1
        {{0xBE802204}, Opcode::S_RFE_B64, InstCategory::Undefined},            // s_rfe_b64 s[4:5]
        {{0xBF100504}, Opcode::S_SETVSKIP, InstCategory::FlowControl},         // s_setvskip s4, s5
        {{0xB904F801}, Opcode::S_GETREG_B32, InstCategory::FlowControl},       // s_getreg_b32 s4, hwreg(1)
        {{0x95800604}, Opcode::S_CBRANCH_G_FORK, InstCategory::FlowControl},   // s_cbranch_g_fork s[4:5], s[6:7]
        {{0xBE821F00}, Opcode::S_GETPC_B64, InstCategory::FlowControl},        // s_getpc_b64 s[2:3]
        {{0xBF960000}, Opcode::S_TTRACEDATA, InstCategory::DebugProfile},      // s_ttracedata
        {{0x80040706}, Opcode::S_ADD_U32, InstCategory::ScalarALU},            // s_add_u32 s4, s6, s7
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(NameOf(c.opcode));
        const GcnInst inst = DecodeOne(c.words);
        EXPECT_EQ(inst.opcode, c.opcode);
        EXPECT_EQ(inst.category, c.category);
    }
}

TEST(GcnDecode, FreshOperandsAfterARichInstruction) {
    // v_add_f32 v5, v6, v7 after v_add_f32_e64 with every modifier set.
    GcnDecodeContext decoder;
    // The first two words are the VOP3 instruction: bits 8 and 9 set abs on both sources, bit 11
    // sets clamp, and the top bits of the second word set neg and the output scale. The third word
    // is the plain VOP2 instruction.
    const std::vector<u32> words{0xD2060B05, 0x70020F06, 0x060A0F06};
    GcnCodeSlice slice{words};
    // The result is dropped; the call matters for what it leaves in the decoder, which the next
    // call must not carry over.
    decoder.decodeInstruction(slice);
    const GcnInst plain = decoder.decodeInstruction(slice);
    EXPECT_EQ(plain.opcode, Opcode::V_ADD_F32);
    for (const InstOperand& operand : plain.sources) {
        EXPECT_EQ(operand.neg, 0);
        EXPECT_EQ(operand.abs, 0);
        // An operand without an SDWA word holds 7 and 3 in these fields, not zero, because zero is
        // a real selection in both.
        EXPECT_EQ(operand.sdwa_sel, 7u);
        EXPECT_EQ(operand.sdwa_dst_unused, 3u);
    }
    EXPECT_EQ(plain.dests[0].clamp, 0);
    EXPECT_EQ(plain.dests[0].out_scale, 0.0f);
    EXPECT_EQ(plain.sources[2].kind, OperandKind::Undefined);
    // An unused operand has all bits set in raw, which cannot be mistaken for register 0.
    EXPECT_EQ(plain.sources[2].raw, 0xFFFFFFFFu);
}

TEST(GcnDecode, LiteralsFollowTheInstruction) {
    // v_add_f32 v5, 0x40490fdb, v7
    const GcnInst add = DecodeOne({0x060A0EFF, 0x40490FDB});
    EXPECT_EQ(add.byte_length, 8u);
    EXPECT_EQ(add.sources[0].kind, OperandKind::LiteralConst);
    EXPECT_EQ(add.sources[0].raw, 0x40490FDBu);
    EXPECT_EQ(add.sources[0].value_type, ValueType::Float32);

    // v_madmk_f32 v5, v6, 0x41200000, v7: the constant becomes a third source.
    const GcnInst madmk = DecodeOne({0x400A0F06, 0x41200000});
    EXPECT_EQ(madmk.opcode, Opcode::V_MADMK_F32);
    // The instruction word has fields for two sources only; the count has to include the constant,
    // or code that loops over source_count would miss it.
    EXPECT_EQ(madmk.source_count, 3u);
    EXPECT_EQ(madmk.sources[2].kind, OperandKind::LiteralConst);
    EXPECT_EQ(madmk.sources[2].raw, 0x41200000u);
    EXPECT_EQ(madmk.sources[2].value_type, ValueType::Float32);
    EXPECT_EQ(madmk.byte_length, 8u);

    // s_setreg_imm32_b32 hwreg(HW_REG_MODE), 0x12345678
    const GcnInst setreg = DecodeOne({0xBA80F801, 0x12345678});
    // The literal is the single source, while the hwreg selector stays in the immediate field as
    // 0xF801.
    EXPECT_EQ(setreg.source_count, 1u);
    EXPECT_EQ(setreg.sources[0].raw, 0x12345678u);
    EXPECT_EQ(setreg.control.sopk.simm, 0xF801u);
}

TEST(GcnDecode, Vop1Sdwa) {
    // v_mov_b32 v5, sdwa src s7 (bit 23), word 1 selected, sign-extended,
    // dst byte 2 with preserve, clamp.
    const u32 sdwa = 7 | (1u << 23) | (5u << 16) | (1u << 19) | (2u << 8) | (2u << 11) | (1u << 13);
    // The low nine bits of the first word are 0xF9, or 249, which says that an SDWA word follows
    // and that the real source number is in its low byte.
    const GcnInst inst = DecodeOne({0x7E0A02F9, sdwa});
    EXPECT_EQ(inst.opcode, Opcode::V_MOV_B32);
    EXPECT_EQ(inst.byte_length, 8u);
    EXPECT_EQ(inst.sources[0].kind, OperandKind::ScalarReg);
    EXPECT_EQ(inst.sources[0].raw, 7u);
    EXPECT_EQ(inst.sources[0].sdwa_sel, 5u);
    EXPECT_EQ(inst.sources[0].sext, 1);
    EXPECT_EQ(inst.dests[0].sdwa_sel, 2u);
    EXPECT_EQ(inst.dests[0].sdwa_dst_unused, 2u);
    EXPECT_EQ(inst.dests[0].clamp, 1);

    // With bit 23 clear the same byte names a vector register, so 9 means v9.
    const GcnInst vector_source = DecodeOne({0x7E0A02F9, 9});
    EXPECT_EQ(vector_source.sources[0].kind, OperandKind::VectorReg);
    EXPECT_EQ(vector_source.sources[0].raw, 9u);
}

TEST(GcnDecode, VopcSdwaNamesAScalarDestination) {
    // v_cmp_lt_f32 sdwa, s[20:21] as destination (bit 15), src1 an SGPR (bit 31).
    const u32 sdwa = 6 | (20u << 8) | (1u << 15) | (1u << 31);
    const GcnInst inst = DecodeOne({0x7C0202F9 | (3u << 9), sdwa});
    EXPECT_EQ(inst.opcode, Opcode::V_CMP_LT_F32);
    // The mask is in dests[0] here, unlike a VOP3 compare, which reports it in dests[1].
    EXPECT_EQ(inst.dests[0].kind, OperandKind::ScalarReg);
    EXPECT_EQ(inst.dests[0].raw, 20u);
    EXPECT_EQ(inst.sources[1].kind, OperandKind::ScalarReg);
    EXPECT_EQ(inst.sources[1].raw, 3u);
}

TEST(GcnDecode, Dpp) {
    // v_mov_b32 v5, v6 row_shr:3 bound_ctrl row_mask:0xa bank_mask:0x5, neg.
    const u32 dpp = 6 | (0x113u << 8) | (1u << 19) | (1u << 20) | (0x5u << 24) | (0xAu << 28);
    const GcnInst inst = DecodeOne({0x7E0A02FA, dpp});
    EXPECT_EQ(inst.byte_length, 8u);
    const InstOperand& src0 = inst.sources[0];
    EXPECT_EQ(src0.kind, OperandKind::VectorReg);
    EXPECT_EQ(src0.raw, 6u);
    EXPECT_EQ(src0.neg, 1);
    EXPECT_EQ(src0.has_dpp, 1);
    // The operand keeps the DPP settings repacked: control 0x113 is split into the operation 0x111
    // and the amount 3 at bit 16, followed by bound control at bit 32, the row mask at bit 40 and
    // the bank mask at bit 48.
    EXPECT_EQ(src0.dpp, 0x111u | (3ull << 16) | (1ull << 32) | (0xAull << 40) | (0x5ull << 48));

    // A quad permute keeps its whole control as the value. Shifts and rotates keep the low four
    // bits, so 0x11F is a right shift by 15. The mirrors have no amount and report 0.
    const struct {
        u32 control;
        Dpp::Operation operation;
        u16 value;
    } controls[] = {
        {0xE4, Dpp::Operation::QuadPermute, 0xE4}, {0x101, Dpp::Operation::RowShiftLeft, 1},
        {0x11F, Dpp::Operation::RowShiftRight, 15}, {0x12F, Dpp::Operation::RowRotateRight, 15},
        {0x140, Dpp::Operation::RowMirror, 0},     {0x141, Dpp::Operation::RowHalfMirror, 0},
    };
    for (const auto& [control, operation, value] : controls) {
        // GetOperation takes the whole DPP word, so the control is moved up to its place at bit 8.
        const Dpp::OperationValue decoded = Dpp::GetOperation(control << 8);
        EXPECT_EQ(decoded.operation, operation) << std::hex << control;
        EXPECT_EQ(decoded.value, value) << std::hex << control;
    }
    // 0x110 would be a right shift by zero; shift amounts start at 1, so this control names no
    // operation and decoding stops.
    EXPECT_EXIT(Dpp::GetOperation(0x110u << 8), testing::ExitedWithCode(kStopExitCode),
                "malformed dpp_ctrl");
}

TEST(GcnDecode, Vop3CompareWritesItsMaskToTheSecondDestination) {
    // v_cmp_lt_f32_e64 s[4:5], v6, 0.5
    const GcnInst inst = DecodeOne({0xD0020004, 0x0001E106});
    EXPECT_EQ(inst.opcode, Opcode::V_CMP_LT_F32);
    EXPECT_EQ(inst.encoding, InstEncoding::VOP3);
    // The count is 1 although the slot used is dests[1], so dest_count cannot serve as an index
    // limit for compares. The type is 64-bit because the mask fills the pair s[4:5].
    EXPECT_EQ(inst.dest_count, 1u);
    EXPECT_EQ(inst.dests[1].kind, OperandKind::ScalarReg);
    EXPECT_EQ(inst.dests[1].raw, 4u);
    EXPECT_EQ(inst.dests[1].value_type, ValueType::Uint64);
}

TEST(GcnDecode, Vop3BScalarDestinationIsNotReadAsModifiers) {
    // v_add_i32_e64 v5, s[12:13], v6, s7: bits 8-14 hold s12, which must not
    // turn into abs, clamp or op_sel flags.
    const GcnInst inst = DecodeOne({0xD24A0C05, 0x00000F06});
    EXPECT_EQ(inst.opcode, Opcode::V_ADD_I32);
    EXPECT_EQ(inst.dest_count, 2u);
    EXPECT_EQ(inst.dests[1].kind, OperandKind::ScalarReg);
    EXPECT_EQ(inst.dests[1].raw, 12u);
    // The number 12 sets bits 10 and 11, which in an ordinary VOP3 word are abs for source 2 and
    // clamp. All source slots are checked, the unused third one included.
    for (const InstOperand& source : inst.sources) {
        EXPECT_EQ(source.abs, 0);
        EXPECT_EQ(source.op_sel, 0);
    }
    EXPECT_EQ(inst.dests[0].clamp, 0);
}

TEST(GcnDecode, TypeRepairs) {
    // v_mad_u64_u32 v[2:3], s[10:11], v4, v5, v[6:7]
    const GcnInst mad = DecodeOne({0xD2EC0A02, 0x041A0B04});
    EXPECT_EQ(mad.sources[0].value_type, ValueType::Uint32);
    EXPECT_EQ(mad.sources[2].value_type, ValueType::Uint64);
    EXPECT_EQ(mad.dests[0].value_type, ValueType::Uint64);
    // IMAGE_GATHER4_C takes any type for its address.
    const GcnInst gather = DecodeOne({0xF1200100, 0x00820004});
    EXPECT_EQ(gather.opcode, Opcode::IMAGE_GATHER4_C);
    EXPECT_EQ(gather.sources[0].value_type, ValueType::Any);
}

TEST(GcnDecode, ControlFieldRewrites) {
    // s_load_dwordx4 s[20:23], s[8:9], 0x10: count 4 in bits 9-13.
    const GcnInst load = DecodeOne({0xC08A0910});
    EXPECT_EQ(load.control.smrd.count, 4u);
    EXPECT_EQ(load.control.smrd.offset, 0x10u);
    EXPECT_EQ(load.control.smrd.imm, 1u);
    EXPECT_EQ(load.sources[0].raw, 4u);

    // ds_read2st64_b32 v[0:1], v6 offset0:1 offset1:2
    const GcnInst read2 = DecodeOne({0xD8E00201, 0x00000006});
    EXPECT_EQ(read2.control.ds.dual, 1u);
    EXPECT_EQ(read2.control.ds.stride, 1u);
    EXPECT_EQ(read2.control.ds.size, 4u);
    EXPECT_EQ(read2.control.ds.offset0, 1u);
    EXPECT_EQ(read2.control.ds.offset1, 2u);
    // These eight bits held the opcode, 56. They now hold 0x49, in which dual 1, stride 1 and size
    // 4 each set one bit, so the opcode must be read from inst.opcode and not from control.
    EXPECT_EQ((read2.control.raw >> 18) & 0xFF, (1u << 0) | (1u << 3) | (1u << 6));

    // buffer_load_dwordx3 and buffer_load_ubyte, soffset s9.
    const GcnInst dwordx3 = DecodeOne({0xE03C1000, 0x09020506});
    EXPECT_EQ(dwordx3.control.mubuf.count, 3u);
    EXPECT_EQ(dwordx3.control.mubuf.dword_count, 3u);
    const GcnInst ubyte = DecodeOne({0xE0201000, 0x09020506});
    // For loads smaller than a dword, count stays 1 and size gives the width in bytes.
    EXPECT_EQ(ubyte.control.mubuf.count, 1u);
    EXPECT_EQ(ubyte.control.mubuf.size, 1u);
    // buffer_wbinvl1 keeps the instruction's own bits 56-63.
    const GcnInst wbinv = DecodeOne({0xE1C40000, 0xAB000000});
    EXPECT_EQ(wbinv.control.raw >> 56, 0xABu);

    // tbuffer_store_format_xyz: three components.
    const GcnInst tstore = DecodeOne({0xEBA61000, 0x09020506});
    EXPECT_EQ(tstore.opcode, Opcode::TBUFFER_STORE_FORMAT_XYZ);
    EXPECT_EQ(tstore.control.mtbuf.count, 3u);
    // The data format is the instruction's own field, bits 19 to 22, and it survives the rewrite
    // that adds the count.
    EXPECT_EQ(tstore.control.mtbuf.dfmt, 4u);
}

TEST(GcnDecode, MimgSamplingModifier) {
    // The modifier is a set of flags, one for each variation the opcode adds to a plain sample:
    // D_CL is derivative plus clamp. IMAGE_LOAD_MIP and IMAGE_GET_LOD have a level of detail in
    // their names, but they are not sample variations and give 0.
    const struct {
        Opcode opcode;
        u8 modifier;
    } cases[] = {
        {Opcode::IMAGE_SAMPLE, 0},
        {Opcode::IMAGE_SAMPLE_C_LZ_O, 0xE0},
        {Opcode::IMAGE_SAMPLE_D_CL, MimgDerivative | MimgLodClamp},
        {Opcode::IMAGE_SAMPLE_C_CD_CL_O, MimgCompare | MimgCoarseDerivative | MimgLodClamp | MimgOffset},
        {Opcode::IMAGE_SAMPLE_B, MimgBias},
        {Opcode::IMAGE_SAMPLE_L, MimgLod},
        {Opcode::IMAGE_GATHER4_C_B_CL_O, MimgCompare | MimgBias | MimgLodClamp | MimgOffset},
        {Opcode::IMAGE_LOAD_MIP, 0},
        {Opcode::IMAGE_GET_LOD, 0},
    };
    for (const auto& [opcode, modifier] : cases) {
        EXPECT_EQ(GcnDecodeContext::getMimgModifier(opcode), modifier) << NameOf(opcode);
    }
    // image_sample_c_lz_o v[0:3], v[4:7], s[8:15], s[16:19] dmask:0xf
    const GcnInst inst = DecodeOne({0xF0FC0F00, 0x00820004});
    EXPECT_EQ(inst.control.mimg.mod, 0xE0u);
    EXPECT_EQ(inst.control.mimg.dmask, 0xFu);
    // The sampler field counts groups of four, so s[16:19] is 4. The modifier above is the same
    // 0xE0 that the table expects for this opcode.
    EXPECT_EQ(inst.sources[3].raw, 4u);
}

TEST(GcnDecode, BranchPredicates) {
    GcnInst branch = DecodeOne({0xBF82FFFF}); // s_branch -1
    // The offset is signed, counts words and starts from the next instruction: 16 + 4 - 4 comes
    // back to 16, a branch to itself. For the execz branch below, 8 + 4 + 3 * 4 gives 24.
    EXPECT_EQ(branch.BranchTarget(16), 16u);
    EXPECT_TRUE(branch.IsUnconditionalBranch());
    EXPECT_EQ(DecodeOne({0xBF880003}).BranchTarget(8), 24u); // s_cbranch_execz 3
    EXPECT_TRUE(DecodeOne({0xBF880003}).IsConditionalBranch());
    EXPECT_FALSE(DecodeOne({0xBF8C0000}).IsConditionalBranch()); // s_waitcnt
    // A jump through a register counts as an unconditional branch even though its target is not in
    // the instruction.
    EXPECT_TRUE(DecodeOne({0xBE802006}).IsUnconditionalBranch()); // s_setpc_b64
    // The join is both a fork and a terminator, so these predicates overlap and a caller that
    // tests them in turn depends on the order.
    EXPECT_TRUE(DecodeOne({0xBE803206}).IsFork());                // s_cbranch_join
    EXPECT_TRUE(DecodeOne({0xBE803206}).IsTerminateInstruction());
    EXPECT_FALSE(DecodeOne({0xBF8A0000}).IsTerminateInstruction()); // s_barrier

    // Decoding this branch works; it is the question whether it is conditional that stops the
    // program, so a caller may hold such an instruction but must not ask.
    const GcnInst debugger = DecodeOne({0xBF970001}); // s_cbranch_cdbgsys
    EXPECT_EQ(debugger.opcode, Opcode::S_CBRANCH_CDBGSYS);
    EXPECT_EXIT(debugger.IsConditionalBranch(), testing::ExitedWithCode(kStopExitCode),
                "Unimplemented code!");
}

TEST(GcnDecode, CmpxForms) {
    for (u32 value = 0; value < kOpcodeLimit; ++value) {
        // Only the opcode is set, so the predicate must depend on nothing else in the instruction.
        GcnInst inst;
        inst.opcode = static_cast<Opcode>(value);
        // The ranges are the expected answer written out in full: four runs of 16, two of 9 and
        // two of 8. Checking every number up to kOpcodeLimit also catches a range that is one too
        // long, such as one that takes in 197 or 413.
        const bool cmpx = (value >= 181 && value <= 196) || (value >= 213 && value <= 228) ||
                          (value >= 245 && value <= 260) || (value >= 277 && value <= 292) ||
                          (value >= 309 && value <= 317) || (value >= 341 && value <= 349) ||
                          (value >= 373 && value <= 380) || (value >= 405 && value <= 412);
        EXPECT_EQ(inst.IsCmpx(), cmpx) << value;
    }
}

TEST(GcnDecode, OpSelHighOfPackedMath) {
    // v_pk_add_f16 with op_sel_hi set for sources 0 and 2 only.
    const GcnInst inst = DecodeOne({0xCC0F0005 | (1u << 14), 0x0A0E0F06 | (1u << 27)});
    EXPECT_EQ(inst.opcode, Opcode::V_PK_ADD_F16);
    EXPECT_TRUE(inst.control.vop3p.get_op_sel_hi(0));
    EXPECT_FALSE(inst.control.vop3p.get_op_sel_hi(1));
    EXPECT_TRUE(inst.control.vop3p.get_op_sel_hi(2));
    EXPECT_EQ(inst.sources[0].op_sel_hi, 1);
    EXPECT_EQ(inst.sources[1].op_sel_hi, 0);
    // Sources are numbered 0 to 2, so index 3 stops the program.
    EXPECT_EXIT(inst.control.vop3p.get_op_sel_hi(3), testing::ExitedWithCode(kStopExitCode),
                "get_op_sel_hi: 3");
}

TEST(GcnDecodeDeath, IllegalEncodingStops) {
    // The second word is there so that the stop comes from the encoding and not from code that
    // ends too early.
    EXPECT_EXIT(DecodeOne({0xD4000000, 0}), testing::ExitedWithCode(kStopExitCode),
                "illegal encoding: 0xd4000000");
}

TEST(GcnDecodeDeath, UnknownOpcodeStops) {
    // VOP2 opcode 50 has a row but no format; 60 lies past the VOP2 rows;
    // VOP3 opcode 1000 past the VOP3 rows.
    EXPECT_EXIT(DecodeOne({50u << 25}), testing::ExitedWithCode(kStopExitCode),
                "Instruction format table incomplete for opcode UNKNOWN \\(463, encoding = 0x0\\)");
    EXPECT_EXIT(DecodeOne({60u << 25}), testing::ExitedWithCode(kStopExitCode),
                "Instruction format table incomplete");
    EXPECT_EXIT(DecodeOne({0xD0000000 | ((1000u & 0x1FF) << 17) | (1u << 16), 0}),
                testing::ExitedWithCode(kStopExitCode), "Instruction format table incomplete");
}

TEST(GcnDecodeDeath, CodeEndingMidInstructionStops) {
    // Each entry is one word that needs a second, for a different reason each time, so every path
    // that fetches another word is shown to check the end of the code.
    const struct {
        std::vector<u32> words;
    } truncated[] = {
        {{0xD2060805}},             // VOP3 without its second word
        {{0x060A0EFF}},             // literal past the end
        {{0x400A0F06}},             // v_madmk_f32 without its constant
        {{0x7E0A02F9}},             // SDWA word past the end
        {{0x7E0A02FA}},             // DPP word past the end
    };
    for (const auto& [words] : truncated) {
        // The stop happens inside decodeInstruction, so the check for unread words is turned off
        // as it plays no part here.
        EXPECT_EXIT(DecodeOne(words, false), testing::ExitedWithCode(kStopExitCode),
                    "GCN code ends in the middle of an instruction");
    }
}

TEST(GcnDecode, SdwaOutsideVectorAluIsOnlyLogged) {
    // s_mov_b32 s5, <249>: the next word is consumed, the instruction kept.
    const GcnInst inst = DecodeOne({0xBE8503F9, 0x12345678});
    EXPECT_EQ(inst.opcode, Opcode::S_MOV_B32);
    // Consuming the extra word keeps the following instruction aligned, even though its contents
    // are not applied.
    EXPECT_EQ(inst.byte_length, 8u);
    // The operand keeps the marker kind instead of being replaced by a register, so later stages
    // can still tell that the source was not resolved.
    EXPECT_EQ(inst.sources[0].kind, OperandKind::Sdwa);
}

} // namespace
} // namespace Shader::Gcn
