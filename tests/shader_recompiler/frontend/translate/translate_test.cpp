/*
 * Turns the dump of an IR block into plain lines and checks how instructions, constants and stage
 * prologues become IR. A test sets the info, runtime info and profile of a Translation, translates
 * or emits a prologue into its block, and then looks at the dump, the untranslated flag or the
 * captured log. Cases that must stop run inside FailureText, and the text it returns is matched
 * against the expected message. The instructions come from one shared assembled program, so a test
 * that alters one works on a copy.
 */
#include <cctype>
#include <sstream>

#include <gmock/gmock.h>

#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/frontend/translate/translate_fixture.h"

namespace TranslateTest {

// Cuts a dump down to what the tests compare: "[...] %12    = Op (uses: 1)" comes out as "%12 =
// Op". The steps run in order, since the later ones expect the text to start at the instruction
// itself.
std::vector<std::string> DumpLines(const Shader::IR::Block& block) {
    std::vector<std::string> lines;
    std::istringstream text{Shader::IR::DumpBlock(block)};
    for (std::string line; std::getline(text, line);) {
        const auto close = line.find("] ");
        // Only lines with a bracketed address in front are instructions; headings and blank lines
        // are dropped here.
        if (line.starts_with("[") && close != std::string::npos) {
            line = line.substr(close + 2);
        } else {
            continue;
        }
        // The use count is cut because it would change whenever a later instruction reads the
        // value, and the expected lines would then depend on code after them.
        const auto uses = line.find(" (uses:");
        if (uses != std::string::npos) {
            line.erase(uses);
        }
        const auto first = line.find_first_not_of(' ');
        line = line.substr(first);
        // "%12    = Op" reads as "%12 = Op".
        const auto eq = line.find(" = ");
        // Instructions without a result, such as "SetExec #true", do not start with a percent sign
        // and are kept as they are.
        if (line.starts_with("%") && eq != std::string::npos) {
            const auto end = line.find(' ');
            line = line.substr(0, end) + line.substr(eq);
        }
        lines.push_back(line);
    }
    return lines;
}

// "v_add_f32_e32 v3, v0, v1" at index 0 gives "0_v_add_f32_e32". The index keeps names unique
// where a table holds the same mnemonic twice, which googletest requires. Text without a space is
// used whole.
std::string CaseName(std::string_view text, size_t index) {
    std::string name = std::to_string(index) + "_";
    for (const char c : text.substr(0, text.find(' '))) {
        // isalnum is undefined for negative values, which a plain char may hold, hence the cast.
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

} // namespace TranslateTest

namespace {

using Shader::HwStage;
using Shader::SwStage;
using Shader::Gcn::Translator;
using Shader::IR::IrTest::FailureText;
using Shader::IR::IrTest::LoggedBy;
using TranslateTest::AssembledProgram;
using TranslateTest::DumpLines;
using TranslateTest::Translation;
using testing::ElementsAre;
using testing::HasSubstr;

// Loaded on the first call and shared by the tests from then on. It is const, so a test that needs
// another opcode or category copies the instruction first.
const AssembledProgram& Missing() {
    static const AssembledProgram program{"missing_ops"};
    return program;
}

TEST(TranslateDispatch, MissingOpcodesAreLoggedEachTimeAndFailTheShader) {
    Translation t;
    const std::string log = LoggedBy([&] { t.Translate(Missing().insts); });
    EXPECT_TRUE(t.info.untranslated);
    EXPECT_THAT(log, HasSubstr("Unknown opcode S_CMOV_B32 ("));
    EXPECT_THAT(log, HasSubstr("Unknown opcode S_SEXT_I32_I8 ("));
    // The program holds two S_CMOV_B32 instructions, and each must log its own message. Counting
    // the occurrences catches a logger that reports an opcode only the first time.
    size_t cmov_lines = 0;
    for (size_t at = log.find("S_CMOV_B32"); at != std::string::npos;
         at = log.find("S_CMOV_B32", at + 1)) {
        ++cmov_lines;
    }
    EXPECT_EQ(cmov_lines, 2u);
    EXPECT_THAT(log, HasSubstr("category = ScalarALU"));
    // The program also holds s_ttracedata, which emits nothing but counts as handled, so it must
    // not appear in the log.
    EXPECT_THAT(log, testing::Not(HasSubstr("S_TTRACEDATA")));
    // Translation carried on past the missing opcodes.
    EXPECT_THAT(DumpLines(*t.block), ElementsAre("%1 = GetScalarRegister SGPR1",
                                                 "SetScalarRegister SGPR3, %1"));
}

TEST(TranslateDispatch, AnOpcodeWithoutANameIsReportedByNumber) {
    Translation t;
    Shader::Gcn::GcnInst inst = Missing().insts[0];
    // The number has no name, so the message has an empty name followed by two spaces. The
    // category is a field of its own and still comes from the copied instruction, which is why the
    // text says ScalarALU.
    inst.opcode = static_cast<Shader::Gcn::Opcode>(2140);
    const std::string log = LoggedBy([&] { t.Translate(std::span{&inst, 1}); });
    EXPECT_THAT(log, HasSubstr("Unknown opcode  (2140, category = ScalarALU)"));
}

// An opcode that is handled by emitting nothing must differ from an unknown one: the block is
// empty in both cases, but untranslated stays false here.
TEST(TranslateDispatch, DebugProfileEmitsNothing) {
    Translation t;
    const Shader::Gcn::GcnInst& inst = Missing().Find("s_ttracedata");
    t.Translate(std::span{&inst, 1});
    EXPECT_TRUE(t.block->empty());
    EXPECT_FALSE(t.info.untranslated);
}

TEST(TranslateDispatch, BranchConditionIsRecordedOnlyForRealConditions) {
    const Shader::Gcn::GcnInst& inst = Missing().Find("s_mov_b32 s3, s1");
    {
        Translation t;
        // With no instructions the condition has nothing to belong to: no reference is emitted,
        // although Vccz is a real condition.
        t.Translate({}, Shader::IR::Condition::Vccz);
        EXPECT_TRUE(t.block->empty());
        EXPECT_EQ(t.block->branch_condition, nullptr);
    }
    {
        Translation t;
        t.Translate(std::span{&inst, 1}, Shader::IR::Condition::True);
        EXPECT_EQ(t.block->branch_condition, nullptr);
    }
    {
        Translation t;
        // A real condition adds a ConditionRef after the translated instructions. It has to be the
        // last instruction of the block, and branch_condition points at it.
        t.Translate(std::span{&inst, 1}, Shader::IR::Condition::Scc0);
        ASSERT_NE(t.block->branch_condition, nullptr);
        EXPECT_EQ(t.block->branch_condition, &t.block->back());
        EXPECT_EQ(t.block->branch_condition->GetOpcode(), Shader::IR::Opcode::ConditionRef);
    }
}

TEST(TranslateDispatch, UndefinedCategoryStops) {
    Translation t;
    Shader::Gcn::GcnInst inst = Missing().insts[0];
    inst.category = Shader::Gcn::InstCategory::Undefined;
    EXPECT_THAT(FailureText([&] { t.Translate(std::span{&inst, 1}); }),
                HasSubstr("Unreachable code!"));
}

// The result is the offset less the first user data register of the stage: 0x4C for Vertex, 0xCC
// for Export, 0x14C for Local. So 0xCC + 2 gives 2 for Export. Offset 0 gives -1 for Vertex, which
// is why the expected value is signed.
TEST(TranslateCore, UserDataRegisterFromShaderRegisterOffset) {
    struct Case {
        u16 offset;
        HwStage stage;
        s8 expected;
    };
    for (const Case& c : {Case{0, HwStage::Vertex, -1}, Case{0x4C, HwStage::Vertex, 0},
                          Case{0x4C + 15, HwStage::Vertex, 15}, Case{0xCC + 2, HwStage::Export, 2},
                          Case{0x14C + 3, HwStage::Local, 3}, Case{5, HwStage::Fragment, 5}}) {
        EXPECT_EQ(Shader::Gcn::UdRegFromShOffset(c.offset, c.stage), c.expected) << c.offset;
    }
    // Sixteen registers follow the stage's first one, so 15 is the last valid index and 0x4C + 16
    // must stop.
    EXPECT_THAT(FailureText([] { (void)Shader::Gcn::UdRegFromShOffset(0x4C + 16, HwStage::Vertex); }),
                HasSubstr("Out of bounds indirect SGPR copy"));
}

// ScalarReg 103 is the last one that addition may reach. A step past either end stops instead of
// wrapping round to another register.
TEST(TranslateCore, RegisterArithmeticStaysInRange) {
    using Shader::IR::ScalarReg;
    EXPECT_EQ(ScalarReg{102} + 1, ScalarReg{103});
    EXPECT_THAT(FailureText([] { (void)(ScalarReg{103} + 1); }),
                HasSubstr("Overflow on register arithmetic"));
    EXPECT_THAT(FailureText([] { (void)(ScalarReg{0} + -1); }),
                HasSubstr("Underflow on register arithmetic"));
}

TEST(TranslateCore, ScratchVgprsFollowTheProgramsOwnAndRunOut) {
    Translation t;
    // With 254 registers taken by the program, only 254 and 255 are left for scratch use. Asking
    // again for id 7 returns its earlier register, so only a third distinct id, here 1, runs out.
    t.runtime_info.vgpr_alloc = 254;
    Translator translator = t.MakeTranslator();
    EXPECT_EQ(translator.GetScratchVgpr(7), Shader::IR::VectorReg{254});
    EXPECT_EQ(translator.GetScratchVgpr(9), Shader::IR::VectorReg{255});
    EXPECT_EQ(translator.GetScratchVgpr(7), Shader::IR::VectorReg{254});
    EXPECT_THAT(FailureText([&] { (void)translator.GetScratchVgpr(1); }), HasSubstr("Out of VGPRs"));
}

TEST(TranslateCore, InlineConstantsReadAsFloat) {
    using Shader::Gcn::InstOperand;
    using Shader::Gcn::OperandKind;
    Translation t;
    Translator translator = t.MakeTranslator();
    // Point the translator at the block through the translation of a move,
    // then read constants as floats.
    Shader::Gcn::GcnInst mov = Missing().Find("s_mov_b32 s3, s1");
    translator.Translate(t.block, 0, Shader::IR::Condition::True, std::span{&mov, 1});
    const auto read = [&](OperandKind kind, u32 raw, bool neg = false) {
        InstOperand op;
        op.kind = kind;
        op.raw = raw;
        op.neg = neg;
        return translator.GetSrc<Shader::IR::F32>(op);
    };
    // An inline integer keeps its integer bits when read as a float: 129 stands for 1 and reads as
    // bits 0x00000001, not as 1.0f.
    const auto one_int = read(OperandKind::InlineIntPositive, 129);
    ASSERT_TRUE(one_int.IsImmediate());
    EXPECT_EQ(std::bit_cast<u32>(one_int.F32()), 1u);
    EXPECT_EQ(read(OperandKind::ConstFloatPos_1_0, 242).F32(), 1.0f);
    EXPECT_EQ(read(OperandKind::ConstFloatInvTwoPi, 248).F32(), 0.15915494f);
    // Negation is not folded into the constant. It emits an FPNeg32, so the result is an
    // instruction even though its operand is an immediate.
    const auto negated = read(OperandKind::ConstFloatPos_2_0, 244, true);
    ASSERT_FALSE(negated.IsImmediate());
    EXPECT_EQ(negated.Inst()->GetOpcode(), Shader::IR::Opcode::FPNeg32);
    EXPECT_THAT(FailureText([&] { (void)read(OperandKind::Scc, 253); }),
                HasSubstr("Unreachable code!"));
}

TEST(TranslateCore, SixtyFourBitConstants) {
    using Shader::Gcn::InstOperand;
    using Shader::Gcn::OperandKind;
    Translation t;
    Translator translator = t.MakeTranslator();
    Shader::Gcn::GcnInst mov = Missing().Find("s_mov_b32 s3, s1");
    translator.Translate(t.block, 0, Shader::IR::Condition::True, std::span{&mov, 1});
    InstOperand minus_one;
    minus_one.kind = OperandKind::InlineIntNegative;
    minus_one.raw = 193;
    // The inline -1 is sign-extended to 64 bits, so all of them are set.
    EXPECT_EQ(translator.GetSrc64<Shader::IR::U64>(minus_one).U64(), ~u64{0});
    InstOperand literal;
    literal.kind = OperandKind::LiteralConst;
    literal.raw = 0x3FF00000;
    // A 32-bit literal is placed by type. For a double it fills the high word, giving
    // 0x3FF0000000000000, which is 1.0; for an integer it is the low word with zeros above.
    EXPECT_EQ(translator.GetSrc64<Shader::IR::F64>(literal).F64(), 1.0);
    EXPECT_EQ(translator.GetSrc64<Shader::IR::U64>(literal).U64(), 0x3FF00000u);
}

// ---------------------------------------------------------------------------
// Prologues

std::vector<std::string> Prologue(Translation& t) {
    // The translator is built here, so the caller sets the stage and its fields in t before the
    // call.
    Translator translator = t.MakeTranslator();
    translator.EmitPrologue(t.block);
    return DumpLines(*t.block);
}

// User data fills SGPR0 and SGPR1, and the enabled workgroup ids follow without gaps: y is off, so
// z lands in SGPR3 right after x in SGPR2.
TEST(TranslatePrologue, Compute) {
    Translation t;
    t.info.sw_stage = SwStage::Compute;
    t.runtime_info.hw_stage = HwStage::Compute;
    t.runtime_info.user_sgpr_count = 2;
    t.runtime_info.hw_info.compute.tgid_enable = {1, 0, 1};
    EXPECT_THAT(Prologue(t),
                ElementsAre("Prologue", "SetExec #true", "%1 = GetUserData SGPR0",
                            "SetScalarRegister SGPR0, %1", "%2 = GetUserData SGPR1",
                            "SetScalarRegister SGPR1, %2",
                            "%3 = GetAttributeU32 LocalInvocationId, #0",
                            "SetVectorRegister VGPR0, %3",
                            "%4 = GetAttributeU32 LocalInvocationId, #1",
                            "SetVectorRegister VGPR1, %4",
                            "%5 = GetAttributeU32 LocalInvocationId, #2",
                            "SetVectorRegister VGPR2, %5",
                            "%6 = GetAttributeU32 WorkgroupId, #0",
                            "SetScalarRegister SGPR2, %6",
                            "%7 = GetAttributeU32 WorkgroupId, #2",
                            "SetScalarRegister SGPR3, %7"));
}

// The address bits reserve registers and the enable bits fill them. The barycentrics take VGPR0 to
// VGPR4 and are not written here, so position x starts at VGPR5. Position y is addressed but not
// enabled, so VGPR6 gets zero instead of being skipped. Coverage lands in VGPR7, cut to 16 bits
// and forced to zero for helper invocations.
TEST(TranslatePrologue, FragmentInputsLandAfterUnwrittenBarycentrics) {
    Translation t;
    t.info.sw_stage = SwStage::Fragment;
    t.runtime_info.hw_stage = HwStage::Fragment;
    auto& fragment = t.runtime_info.hw_info.fragment;
    // Pull model (3 slots), linear centre (2), position x (enabled), position
    // y (not enabled), sample coverage with 32 samples.
    fragment.input_address = (1u << 3) | (1u << 5) | (1u << 8) | (1u << 9) | (1u << 14);
    fragment.input_enable = (1u << 8) | (1u << 14);
    fragment.sample_count = 32;
    Translator translator = t.MakeTranslator();
    EXPECT_EQ(translator.InterpSlots()[0], Shader::IR::Attribute::BaryCoordPullModel);
    EXPECT_EQ(translator.InterpSlots()[2], Shader::IR::Attribute::BaryCoordPullModel);
    EXPECT_EQ(translator.InterpSlots()[3], Shader::IR::Attribute::BaryCoordNoPersp);
    // Slots 3 and 4 belong to the linear centre, so slot 5 is the first that holds no barycentric.
    EXPECT_EQ(translator.InterpSlots()[5], Shader::IR::Attribute{});
    translator.EmitPrologue(t.block);
    EXPECT_THAT(DumpLines(*t.block),
                ElementsAre("Prologue", "SetExec #true", "%1 = GetAttribute FragCoord, #0, #0",
                            "%2 = BitCastU32F32 %1", "SetVectorRegister VGPR5, %2",
                            "%3 = BitCastU32F32 #0", "SetVectorRegister VGPR6, %3",
                            "%4 = GetAttributeU32 SampleMask, #0", "%5 = BitwiseAnd32 %4, #65535",
                            "%6 = GetAttributeU1 IsHelperInvocation, #0",
                            "%7 = SelectU32 %6, #0, %5", "SetVectorRegister VGPR7, %7"));
}

// With device support the two components go to VGPR0 and VGPR1. The input address alone is enough
// here, as input_enable stays zero.
TEST(TranslatePrologue, FragmentBarycentricsWrittenWhenTheDeviceHasThem) {
    Translation t;
    t.info.sw_stage = SwStage::Fragment;
    t.runtime_info.hw_stage = HwStage::Fragment;
    t.runtime_info.hw_info.fragment.input_address = 1u << 1;
    t.profile.support_fragment_barycentric = 1;
    EXPECT_THAT(Prologue(t), ElementsAre("Prologue", "SetExec #true",
                                         "%1 = GetAttribute BaryCoordSmooth, #0, #0",
                                         "%2 = BitCastU32F32 %1", "SetVectorRegister VGPR0, %2",
                                         "%3 = GetAttribute BaryCoordSmooth, #1, #0",
                                         "%4 = BitCastU32F32 %3", "SetVectorRegister VGPR1, %4"));
}

// The base offset 0x4C + 4 names SGPR4, which receives BaseVertex, and VGPR0 holds VertexId with
// that base taken off. A step rate of 0 yields the constant 0 in VGPR1 rather than a division by
// zero, while a rate of 3 divides InstanceId.
TEST(TranslatePrologue, VertexWithIndirectBaseAndStepRates) {
    Translation t;
    t.info.sw_stage = SwStage::Vertex;
    t.info.hw_stage = HwStage::Vertex;
    t.runtime_info.hw_stage = HwStage::Vertex;
    t.runtime_info.vgpr_comp_count = 3;
    auto& vertex = t.runtime_info.sw_info.vertex;
    vertex.base_vertex_offset = 0x4C + 4;
    vertex.step_rate_0 = 0;
    vertex.step_rate_1 = 3;
    EXPECT_THAT(Prologue(t),
                ElementsAre("Prologue", "SetExec #true", "%1 = GetAttributeU32 BaseVertex, #0",
                            "SetScalarRegister SGPR4, %1", "%2 = GetAttributeU32 VertexId, #0",
                            "%3 = GetAttributeU32 BaseVertex, #0", "%4 = ISub32 %2, %3",
                            "SetVectorRegister VGPR0, %4", "SetVectorRegister VGPR1, #0",
                            "%5 = GetAttributeU32 InstanceId, #0", "%6 = UDiv32 %5, #3",
                            "SetVectorRegister VGPR2, %6", "%7 = GetAttributeU32 InstanceId, #0",
                            "SetVectorRegister VGPR3, %7"));
}

// Six vertex indices are written, but VGPR2 is kept for the primitive id, so the third index goes
// to VGPR3 and the sixth to VGPR6.
TEST(TranslatePrologue, GeometryTrianglesWithAdjacency) {
    Translation t;
    t.info.sw_stage = SwStage::Geometry;
    t.runtime_info.hw_info.geometry.in_primitive = 12;
    EXPECT_THAT(Prologue(t),
                ElementsAre("Prologue", "SetExec #true", "SetVectorRegister VGPR0, #0",
                            "SetVectorRegister VGPR1, #1", "SetVectorRegister VGPR3, #2",
                            "SetVectorRegister VGPR4, #3", "SetVectorRegister VGPR5, #4",
                            "SetVectorRegister VGPR6, #5", "%1 = GetAttributeU32 PrimitiveId, #0",
                            "SetVectorRegister VGPR2, %1"));
}

TEST(TranslatePrologue, UnknownStageStops) {
    Translation t;
    t.info.sw_stage = static_cast<SwStage>(6);
    EXPECT_THAT(FailureText([&] { (void)Prologue(t); }), HasSubstr("Unknown shader stage"));
}

} // namespace
