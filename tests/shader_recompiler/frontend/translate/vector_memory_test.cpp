/*
 * Tests how buffer, typed buffer and image instructions become IR, in two ways. The table cases
 * translate one instruction, reduce the block to the flags, arguments and register writes around
 * the memory operation, and compare these with expected text. The evaluation cases run translated
 * blocks on a simulated wave and compare registers, bytes and texels with worked results. The
 * remaining tests cover absolute addressing, the program counter kept in samples, refused operands
 * and the report for missing opcodes. Simulated memory is shared between tests, so the evaluation
 * fixture clears it before each one.
 */
#include <algorithm>
#include <bit>
#include <cctype>
#include <deque>
#include <functional>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "shader_recompiler/eval/gcn_eval_memory.h"
#include "shader_recompiler/frontend/translate/translate_fixture.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/operand_helper.h"

namespace {

using GcnTestEval::BufferSharp;
using GcnTestEval::Memory;
using GcnTestEval::Wave;
using Shader::Gcn::GcnInst;
using Shader::IR::Inst;
using Shader::IR::Opcode;
using Shader::IR::Value;
using Shader::IR::IrTest::FailureText;
using Shader::IR::IrTest::LoggedBy;
using testing::ElementsAreArray;
using testing::HasSubstr;
using TranslateTest::AssembledProgram;
using TranslateTest::Translation;

// Built once and shared. Its instructions are looked up by text, except the raw words at the end,
// which have no text and are reached by index.
const AssembledProgram& VectorMemoryProgram() {
    static const AssembledProgram program{"vector_memory"};
    return program;
}

// Instructions the assembler refuses, written as raw words at the end of the
// program: a load with both idxen and addr64, and a gather with two dmask bits.
const GcnInst& RawIdxenAddr64Load() {
    // The raw words follow the last instruction that has a text, so the number of texts is the
    // index of the first one. Adding a text moves both helpers along with it, while swapping the
    // raw words would swap their meaning.
    return VectorMemoryProgram().insts.at(VectorMemoryProgram().texts.size());
}
const GcnInst& RawGatherTwoChannels() {
    return VectorMemoryProgram().insts.at(VectorMemoryProgram().texts.size() + 1);
}

// ---------------------------------------------------------------------------
// Shapes: what the memory instruction is given and where its result goes,
// written compactly: "v4" a VGPR read as U32, "v4f" read as F32, "s[4:7]" a
// composite of consecutive registers, "@" the memory instruction itself,
// "x[k]" element k of x, "_" an empty operand; "v1f=x" writes x to v1 as F32.

bool IsFloatRead(const Inst& inst) {
    // An F32 register read is two instructions, the register read and a bit cast over it. The
    // immediate test has to come before Inst(), because an immediate has no instruction behind it.
    return inst.GetOpcode() == Opcode::BitCastF32U32 && !inst.Arg(0).IsImmediate() &&
           inst.Arg(0).Inst()->GetOpcode() == Opcode::GetVectorRegister;
}

// Register kind ('s' or 'v'), number and F32 view of a register read, or none.
struct RegRead {
    char kind;
    u32 number;
    // Stays false for scalar registers, because a bit cast is looked through only when it covers a
    // vector register read.
    bool is_float;
};

// Recognises a plain register read, with or without the F32 cast, and gives none for every other
// value. Describe and DescribeConstruct rely on that to tell registers from computed values and
// constants.
std::optional<RegRead> AsRegRead(const Value& value) {
    // Empty and immediate values have no instruction to look at, so they leave before Inst() is
    // used.
    if (value.IsImmediate() || value.IsEmpty()) {
        return std::nullopt;
    }
    const Inst& inst = *value.Inst();
    if (inst.GetOpcode() == Opcode::GetScalarRegister) {
        return RegRead{'s', static_cast<u32>(inst.Arg(0).ScalarReg()), false};
    }
    if (inst.GetOpcode() == Opcode::GetVectorRegister) {
        return RegRead{'v', static_cast<u32>(inst.Arg(0).VectorReg()), false};
    }
    if (IsFloatRead(inst)) {
        // Steps through the cast to the register read beneath it, and takes the register number
        // from there.
        return RegRead{'v', static_cast<u32>(inst.Arg(0).Inst()->Arg(0).VectorReg()), true};
    }
    return std::nullopt;
}

// Declared ahead because the description is recursive: Describe calls the two helpers below, and
// both lead back to it for nested arguments.
std::string Describe(const Value& value, const Inst* memory);

// Joins the arguments with commas and no spaces, as the expected strings are written; an
// instruction without arguments gives an empty string.
std::string DescribeArgs(const Inst& inst, const Inst* memory) {
    std::string text;
    for (size_t i = 0; i < inst.NumArgs(); ++i) {
        text += (i == 0 ? "" : ",") + Describe(inst.Arg(i), memory);
    }
    return text;
}

// Folds a composite into a range when its parts are reads of the same kind and view with numbers
// rising by one, so v4 to v7 become "v[4:7]". Anything else is listed in full: "(v0,0,s2)" breaks
// at the constant, and a mix of F32 and U32 reads would break too. It reads the first argument
// unconditionally, so the composite must have at least one.
std::string DescribeConstruct(const Inst& inst, const Inst* memory) {
    const auto first = AsRegRead(inst.Arg(0));
    bool consecutive = first.has_value();
    // The loop ends at the first part that breaks the run, so one odd register is enough to print
    // the whole list.
    for (size_t i = 1; consecutive && i < inst.NumArgs(); ++i) {
        const auto reg = AsRegRead(inst.Arg(i));
        consecutive = reg && reg->kind == first->kind && reg->is_float == first->is_float &&
                      reg->number == first->number + i;
    }
    if (!consecutive) {
        return "(" + DescribeArgs(inst, memory) + ")";
    }
    // The range includes its last register: four parts starting at 4 end at 4 + 4 - 1 = 7.
    return fmt::format("{}[{}:{}]{}", first->kind, first->number,
                       first->number + inst.NumArgs() - 1, first->is_float ? "f" : "");
}

// Turns an IR value into the compact notation above. The order of the tests matters: values
// without an instruction go first, then the memory instruction itself, then register reads, and
// only what is left is named by its opcode.
std::string Describe(const Value& value, const Inst* memory) {
    if (value.IsEmpty()) {
        return "_";
    }
    if (value.IsImmediate()) {
        // The three types the expected strings use are printed by value; an immediate of another
        // type shows as "?", which no expected string contains.
        switch (value.Type()) {
        case Shader::IR::Type::U1:
            return value.U1() ? "true" : "false";
        case Shader::IR::Type::U32:
            return fmt::format("{}", value.U32());
        case Shader::IR::Type::F32:
            // The format drops a trailing ".0", so 0.0 prints as "0f" and 1.0 as "1f", the
            // spelling the tables use.
            return fmt::format("{}f", value.F32());
        default:
            return "?";
        }
    }
    const Inst& inst = *value.Inst();
    // Compared by address, not by opcode. This also ends the recursion at the memory instruction,
    // so a result reads "@[0]" and does not repeat the arguments. With a null memory pointer
    // nothing is shortened to "@".
    if (&inst == memory) {
        return "@";
    }
    // Has to come before the opcode name, or an F32 read would print as a bit cast around a
    // register read.
    if (const auto reg = AsRegRead(value)) {
        return fmt::format("{}{}{}", reg->kind, reg->number, reg->is_float ? "f" : "");
    }
    const std::string name = fmt::format("{}", inst.GetOpcode());
    // Matching on the prefix covers composites of every width and element type with one branch.
    if (name.starts_with("CompositeConstruct")) {
        return DescribeConstruct(inst, memory);
    }
    if (name.starts_with("CompositeExtract")) {
        // The element number is read as a U32 immediate, so an extract with a computed index is
        // not supported here.
        return fmt::format("{}[{}]", Describe(inst.Arg(0), memory), inst.Arg(1).U32());
    }
    if (inst.GetOpcode() == Opcode::ImageHandle) {
        return "image(" + DescribeArgs(inst, memory) + ")";
    }
    // Conversions and packing keep their opcode name, which lets the tables tell "ConvertU32U8(@)"
    // from "ConvertS32S8(@)".
    return name + "(" + DescribeArgs(inst, memory) + ")";
}

// Everything a table case compares: the raw flag word, the arguments in their order, and the
// vector register writes in block order. Since the writes are compared as a list, a missing, extra
// or reordered write fails the case.
struct Shape {
    u32 flags;
    std::vector<std::string> args;
    std::vector<std::string> writes;
};

bool operator==(const Shape& a, const Shape& b) {
    return a.flags == b.flags && a.args == b.args && a.writes == b.writes;
}

// GoogleTest picks this up to print both sides of a failed comparison. The first buffer case
// prints as "flags 0x10001 args [s[4:7] (v0,0,s2)] writes [v1f=@[0]]".
void PrintTo(const Shape& shape, std::ostream* os) {
    *os << fmt::format("flags {:#x} args [{}] writes [{}]", shape.flags, fmt::join(shape.args, " "),
                       fmt::join(shape.writes, " "));
}

// Returns the instruction with this opcode, or null if the block has none. A second match marks
// the test as failed but does not end it, and the last match is then returned, so callers must
// still handle null and nothing else.
const Inst* FindOnly(const Shader::IR::Block& block, Opcode op) {
    const Inst* found = nullptr;
    for (const Inst& inst : block) {
        if (inst.GetOpcode() == op) {
            EXPECT_EQ(found, nullptr) << "more than one " << fmt::format("{}", op);
            found = &inst;
        }
    }
    return found;
}

// Builds the actual side of a table comparison. When the opcode is absent it records a failure and
// returns an empty shape, so the comparison that follows can still run.
Shape ShapeOf(const Shader::IR::Block& block, Opcode op) {
    const Inst* memory = FindOnly(block, op);
    if (memory == nullptr) {
        ADD_FAILURE() << "no " << fmt::format("{}", op);
        return {};
    }
    Shape shape{memory->Flags<u32>(), {}, {}};
    for (size_t i = 0; i < memory->NumArgs(); ++i) {
        shape.args.push_back(Describe(memory->Arg(i), memory));
    }
    // Looks at every vector register write in the block, not just those fed by the memory
    // instruction. That is why a store or an atomic without glc must expect an empty list, and why
    // the constant "v4f=1f" of a comparing sample shows up.
    for (const Inst& inst : block) {
        if (inst.GetOpcode() != Opcode::SetVectorRegister) {
            continue;
        }
        // An F32 value is stored through a bit cast: "v1f=x" names it.
        Value written = inst.Arg(1);
        const bool is_float =
            !written.IsImmediate() && written.Inst()->GetOpcode() == Opcode::BitCastU32F32;
        // Takes the value from under the cast, so the text names the F32 itself and the "f" after
        // the register records that there was a cast.
        if (is_float) {
            written = written.Inst()->Arg(0);
        }
        shape.writes.push_back(fmt::format("v{}{}={}", static_cast<u32>(inst.Arg(0).VectorReg()),
                                           is_float ? "f" : "", Describe(written, memory)));
    }
    return shape;
}

// The flag words, bit by bit as the passes after translation read them.
constexpr u32 Buf(bool idxen, bool offen, u32 offset = 0, bool glc = false, bool slc = false) {
    // Index enable is bit 0, offset enable bit 1, the 12-bit immediate offset bits 2 to 13, slc
    // bit 14 and glc bit 15. The parameters list glc before slc, the reverse of the bits. With
    // everything on and offset 4095 the word is 0xFFFF; a larger offset would spill into slc.
    return u32{idxen} | (u32{offen} << 1) | (offset << 2) | (u32{slc} << 14) | (u32{glc} << 15);
}
// Also set for the untyped format loads and stores, where both format fields stay zero.
constexpr u32 kTyped = 1u << 16;
constexpr u32 Format(u32 dfmt, u32 nfmt) {
    // The data format starts at bit 17 and the number format at bit 21, leaving four bits for the
    // first. Format(14, 7) is 0x10000 + 0x1C0000 + 0xE00000 = 0xFD0000.
    return kTyped | (dfmt << 17) | (nfmt << 21);
}

// Image flags start again from bit 0 and overlap the buffer flags, so a flag word can be read only
// together with its opcode.
constexpr u32 kCompare = 1u << 0;
constexpr u32 kBias = 1u << 1;
constexpr u32 kLevelZero = 1u << 3;
constexpr u32 kLod = 1u << 4;
constexpr u32 kOffset = 1u << 5;
constexpr u32 GatherComp(u32 c) {
    // The channel fills bits 6 and 7, so it must be 0 to 3; 4 would run into the derivatives bit.
    // Channel 0 adds nothing, which is why gathers with dmask 0x1 leave this term out.
    return c << 6;
}
constexpr u32 kDerivatives = 1u << 8;
constexpr u32 kArray = 1u << 9;
constexpr u32 kUnnormalized = 1u << 10;
constexpr u32 kGather = 1u << 11;
// Image flags end below bit 16, because samples keep the program counter in the upper half of the
// word.
constexpr u32 kR128 = 1u << 12;
// A lone MIMG instruction translated from pc 0 ends at byte 8.
constexpr u32 kPcAfterOne = 8u << 16;

// One table row: the instruction's text, which must match an entry of the assembled program, the
// opcode expected to carry the access, and the shape around it.
struct ShapeCase {
    const char* text;
    Opcode op;
    Shape shape;
};

// Names a failing case by its instruction instead of a dump of the struct's bytes.
void PrintTo(const ShapeCase& c, std::ostream* os) {
    *os << c.text;
}

class VectorMemoryShape : public testing::TestWithParam<ShapeCase> {};

std::string ShapeName(const testing::TestParamInfo<ShapeCase>& info) {
    // GoogleTest wants unique names made of letters, digits and underscores, so the text is passed
    // on together with the index.
    return TranslateTest::CaseName(info.param.text, info.index);
}

// Translates a single instruction from program counter 0 and compares its whole shape, so a change
// to any flag, argument or write shows up here.
TEST_P(VectorMemoryShape, Translates) {
    Translation t;
    t.Translate(std::vector<GcnInst>{VectorMemoryProgram().Find(GetParam().text)});
    EXPECT_FALSE(t.info.untranslated);
    EXPECT_EQ(ShapeOf(*t.block, GetParam().op), GetParam().shape);
}

// The buffer descriptor, four consecutive scalar registers, used by all the buffer rows.
const std::string kBuf = "s[4:7]";
// The address composite is index, offset, scalar offset. With idxen alone the vector register
// fills the first slot and the second is the constant 0.
const std::string kIdx = "(v0,0,s2)";
// With offen alone the same register moves to the second slot, and the index is the constant 0.
const std::string kOff = "(0,v0,s2)";

// In each row the braces hold the flags, the arguments and the register writes, in that order. The
// arguments start with the descriptor and the address composite, and stores add their data as a
// third. The typed row that names just a number format expects data format 1. The addr64 byte load
// ends with both vector address slots at 0, so v2 and v3 do not reach it.
INSTANTIATE_TEST_SUITE_P(
    Buffers, VectorMemoryShape,
    testing::Values(
        // Format loads read four floats and keep those asked for.
        ShapeCase{"buffer_load_format_x v1, v0, s[4:7], s2 idxen",
                  Opcode::LoadBufferFormatF32,
                  {Buf(1, 0) | kTyped, {kBuf, kIdx}, {"v1f=@[0]"}}},
        ShapeCase{"buffer_load_format_xy v[1:2], v0, s[4:7], s2 idxen offset:4",
                  Opcode::LoadBufferFormatF32,
                  {Buf(1, 0, 4) | kTyped, {kBuf, kIdx}, {"v1f=@[0]", "v2f=@[1]"}}},
        ShapeCase{"buffer_load_format_xyz v[1:3], v0, s[4:7], s2 idxen",
                  Opcode::LoadBufferFormatF32,
                  {Buf(1, 0) | kTyped, {kBuf, kIdx}, {"v1f=@[0]", "v2f=@[1]", "v3f=@[2]"}}},
        ShapeCase{
            "buffer_load_format_xyzw v[1:4], v0, s[4:7], s2 idxen",
            Opcode::LoadBufferFormatF32,
            {Buf(1, 0) | kTyped, {kBuf, kIdx}, {"v1f=@[0]", "v2f=@[1]", "v3f=@[2]", "v4f=@[3]"}}},
        // Format stores pad the texel with zeros.
        ShapeCase{"buffer_store_format_x v1, v0, s[4:7], s2 idxen",
                  Opcode::StoreBufferFormatF32,
                  {Buf(1, 0) | kTyped, {kBuf, kIdx, "(v1f,0f,0f,0f)"}, {}}},
        ShapeCase{"buffer_store_format_xy v[1:2], v0, s[4:7], s2 idxen",
                  Opcode::StoreBufferFormatF32,
                  {Buf(1, 0) | kTyped, {kBuf, kIdx, "(v1f,v2f,0f,0f)"}, {}}},
        ShapeCase{"buffer_store_format_xyz v[1:3], v0, s[4:7], s2 idxen",
                  Opcode::StoreBufferFormatF32,
                  {Buf(1, 0) | kTyped, {kBuf, kIdx, "(v1f,v2f,v3f,0f)"}, {}}},
        ShapeCase{"buffer_store_format_xyzw v[1:4], v0, s[4:7], s2 idxen",
                  Opcode::StoreBufferFormatF32,
                  {Buf(1, 0) | kTyped, {kBuf, kIdx, "v[1:4]f"}, {}}},
        // Sub-dword loads widen by their signedness.
        ShapeCase{"buffer_load_ubyte v1, v0, s[4:7], s2 offen",
                  Opcode::LoadBufferU8,
                  {Buf(0, 1), {kBuf, kOff}, {"v1=ConvertU32U8(@)"}}},
        ShapeCase{"buffer_load_sbyte v1, v0, s[4:7], s2 offen",
                  Opcode::LoadBufferU8,
                  {Buf(0, 1), {kBuf, kOff}, {"v1=ConvertS32S8(@)"}}},
        ShapeCase{"buffer_load_ushort v1, v0, s[4:7], s2 offen offset:2",
                  Opcode::LoadBufferU16,
                  {Buf(0, 1, 2), {kBuf, kOff}, {"v1=ConvertU32U16(@)"}}},
        ShapeCase{"buffer_load_sshort v1, v0, s[4:7], s2 offen",
                  Opcode::LoadBufferU16,
                  {Buf(0, 1), {kBuf, kOff}, {"v1=ConvertS32S16(@)"}}},
        // Neither index nor offset: the immediate offset lives only in the flags.
        ShapeCase{"buffer_load_dword v1, off, s[4:7], s2 offset:16",
                  Opcode::LoadBufferU32,
                  {Buf(0, 0, 16), {kBuf, "(0,0,s2)"}, {"v1=@"}}},
        // Both: index from vaddr, offset from the next register.
        ShapeCase{"buffer_load_dword v1, v[2:3], s[4:7], 0 idxen offen offset:4095 glc slc",
                  Opcode::LoadBufferU32,
                  {Buf(1, 1, 4095, true, true), {kBuf, "(v2,v3,0)"}, {"v1=@"}}},
        ShapeCase{"buffer_load_dwordx2 v[1:2], v0, s[4:7], s2 offen",
                  Opcode::LoadBufferU32x2,
                  {Buf(0, 1), {kBuf, kOff}, {"v1=@[0]", "v2=@[1]"}}},
        ShapeCase{"buffer_load_dwordx3 v[1:3], v0, s[4:7], s2 offen",
                  Opcode::LoadBufferU32x3,
                  {Buf(0, 1), {kBuf, kOff}, {"v1=@[0]", "v2=@[1]", "v3=@[2]"}}},
        ShapeCase{"buffer_load_dwordx4 v[1:4], v0, s[4:7], s2 offen",
                  Opcode::LoadBufferU32x4,
                  {Buf(0, 1), {kBuf, kOff}, {"v1=@[0]", "v2=@[1]", "v3=@[2]", "v4=@[3]"}}},
        ShapeCase{"buffer_store_byte v1, v0, s[4:7], s2 offen",
                  Opcode::StoreBufferU8,
                  {Buf(0, 1), {kBuf, kOff, "ConvertU8U32(v1)"}, {}}},
        ShapeCase{"buffer_store_short v1, v0, s[4:7], s2 offen",
                  Opcode::StoreBufferU16,
                  {Buf(0, 1), {kBuf, kOff, "ConvertU16U32(v1)"}, {}}},
        ShapeCase{"buffer_store_dword v1, v0, s[4:7], s2 offen",
                  Opcode::StoreBufferU32,
                  {Buf(0, 1), {kBuf, kOff, "v1"}, {}}},
        ShapeCase{"buffer_store_dwordx2 v[1:2], v0, s[4:7], s2 offen",
                  Opcode::StoreBufferU32x2,
                  {Buf(0, 1), {kBuf, kOff, "v[1:2]"}, {}}},
        ShapeCase{"buffer_store_dwordx3 v[1:3], v0, s[4:7], s2 offen",
                  Opcode::StoreBufferU32x3,
                  {Buf(0, 1), {kBuf, kOff, "v[1:3]"}, {}}},
        ShapeCase{"buffer_store_dwordx4 v[1:4], v0, s[4:7], s2 offen",
                  Opcode::StoreBufferU32x4,
                  {Buf(0, 1), {kBuf, kOff, "v[1:4]"}, {}}},
        // Typed instructions carry their own formats.
        ShapeCase{"tbuffer_load_format_x v1, v0, s[4:7], s2 "
                  "format:[BUF_NUM_FORMAT_UINT] idxen",
                  Opcode::LoadBufferFormatF32,
                  {Buf(1, 0) | Format(1, 4), {kBuf, kIdx}, {"v1f=@[0]"}}},
        ShapeCase{"tbuffer_load_format_xyzw v[1:4], v0, s[4:7], s2 "
                  "format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_FLOAT] idxen",
                  Opcode::LoadBufferFormatF32,
                  {Buf(1, 0) | Format(14, 7),
                   {kBuf, kIdx},
                   {"v1f=@[0]", "v2f=@[1]", "v3f=@[2]", "v4f=@[3]"}}},
        ShapeCase{"tbuffer_store_format_xy v[1:2], v0, s[4:7], s2 "
                  "format:[BUF_DATA_FORMAT_16_16,BUF_NUM_FORMAT_SNORM] idxen",
                  Opcode::StoreBufferFormatF32,
                  {Buf(1, 0) | Format(5, 1), {kBuf, kIdx, "(v1f,v2f,0f,0f)"}, {}}},
        ShapeCase{"tbuffer_store_format_xyzw v[1:4], v0, s[4:7], s2 "
                  "format:[BUF_DATA_FORMAT_32_32_32_32,BUF_NUM_FORMAT_FLOAT] idxen",
                  Opcode::StoreBufferFormatF32,
                  {Buf(1, 0) | Format(14, 7), {kBuf, kIdx, "v[1:4]f"}, {}}},
        // A 64-bit address only applies to whole-dword loads.
        ShapeCase{"buffer_load_ubyte v1, v[2:3], s[4:7], s2 addr64",
                  Opcode::LoadBufferU8,
                  {Buf(0, 0), {kBuf, "(0,0,s2)"}, {"v1=ConvertU32U8(@)"}}}),
    ShapeName);

// An atomic writes its old value to a register only when glc is set, as the two rows for add show.
// Compare-and-swap passes the new value from v1 and the value to compare from v2 as separate
// arguments. The 64-bit forms pack v1 and v2 into one operand and appear without glc, because
// returning a value stops the translation. The float forms read and write the register as F32,
// which shows as "v1f".
INSTANTIATE_TEST_SUITE_P(
    BufferAtomics, VectorMemoryShape,
    testing::Values(ShapeCase{"buffer_atomic_swap v1, v0, s[4:7], s2 idxen glc",
                              Opcode::BufferAtomicSwap32,
                              {Buf(1, 0, 0, true), {kBuf, kIdx, "v1"}, {"v1=@"}}},
                    ShapeCase{"buffer_atomic_cmpswap v[1:2], v0, s[4:7], s2 idxen glc",
                              Opcode::BufferAtomicCmpSwap32,
                              {Buf(1, 0, 0, true), {kBuf, kIdx, "v1", "v2"}, {"v1=@"}}},
                    ShapeCase{"buffer_atomic_add v1, v0, s[4:7], s2 idxen glc",
                              Opcode::BufferAtomicIAdd32,
                              {Buf(1, 0, 0, true), {kBuf, kIdx, "v1"}, {"v1=@"}}},
                    ShapeCase{"buffer_atomic_add v1, v0, s[4:7], s2 idxen",
                              Opcode::BufferAtomicIAdd32,
                              {Buf(1, 0), {kBuf, kIdx, "v1"}, {}}},
                    ShapeCase{"buffer_atomic_smin v1, v0, s[4:7], s2 offen",
                              Opcode::BufferAtomicSMin32,
                              {Buf(0, 1), {kBuf, kOff, "v1"}, {}}},
                    ShapeCase{"buffer_atomic_umin v1, v0, s[4:7], s2 offen",
                              Opcode::BufferAtomicUMin32,
                              {Buf(0, 1), {kBuf, kOff, "v1"}, {}}},
                    ShapeCase{"buffer_atomic_smax v1, v0, s[4:7], s2 offen",
                              Opcode::BufferAtomicSMax32,
                              {Buf(0, 1), {kBuf, kOff, "v1"}, {}}},
                    ShapeCase{"buffer_atomic_umax v1, v0, s[4:7], s2 offen",
                              Opcode::BufferAtomicUMax32,
                              {Buf(0, 1), {kBuf, kOff, "v1"}, {}}},
                    ShapeCase{"buffer_atomic_and v1, v0, s[4:7], s2 offen",
                              Opcode::BufferAtomicAnd32,
                              {Buf(0, 1), {kBuf, kOff, "v1"}, {}}},
                    ShapeCase{"buffer_atomic_or v1, v0, s[4:7], s2 offen",
                              Opcode::BufferAtomicOr32,
                              {Buf(0, 1), {kBuf, kOff, "v1"}, {}}},
                    ShapeCase{"buffer_atomic_xor v1, v0, s[4:7], s2 offen",
                              Opcode::BufferAtomicXor32,
                              {Buf(0, 1), {kBuf, kOff, "v1"}, {}}},
                    // The data register is the wrap value of increment and decrement.
                    ShapeCase{"buffer_atomic_inc v1, v0, s[4:7], s2 offen glc",
                              Opcode::BufferAtomicInc32,
                              {Buf(0, 1, 0, true), {kBuf, kOff, "v1"}, {"v1=@"}}},
                    ShapeCase{"buffer_atomic_dec v1, v0, s[4:7], s2 offen glc",
                              Opcode::BufferAtomicDec32,
                              {Buf(0, 1, 0, true), {kBuf, kOff, "v1"}, {"v1=@"}}},
                    ShapeCase{"buffer_atomic_fcmpswap v[1:2], v0, s[4:7], s2 offen glc",
                              Opcode::BufferAtomicFCmpSwap32,
                              {Buf(0, 1, 0, true), {kBuf, kOff, "v1f", "v2f"}, {"v1f=@"}}},
                    ShapeCase{"buffer_atomic_fmin v1, v0, s[4:7], s2 offen glc",
                              Opcode::BufferAtomicFMin32,
                              {Buf(0, 1, 0, true), {kBuf, kOff, "v1f"}, {"v1f=@"}}},
                    ShapeCase{"buffer_atomic_fmax v1, v0, s[4:7], s2 offen",
                              Opcode::BufferAtomicFMax32,
                              {Buf(0, 1), {kBuf, kOff, "v1f"}, {}}},
                    ShapeCase{"buffer_atomic_smin_x2 v[1:2], v0, s[4:7], s2 offen",
                              Opcode::BufferAtomicSMin64,
                              {Buf(0, 1), {kBuf, kOff, "PackUint2x32(v[1:2])"}, {}}},
                    ShapeCase{"buffer_atomic_umin_x2 v[1:2], v0, s[4:7], s2 offen",
                              Opcode::BufferAtomicUMin64,
                              {Buf(0, 1), {kBuf, kOff, "PackUint2x32(v[1:2])"}, {}}},
                    ShapeCase{"buffer_atomic_smax_x2 v[1:2], v0, s[4:7], s2 offen",
                              Opcode::BufferAtomicSMax64,
                              {Buf(0, 1), {kBuf, kOff, "PackUint2x32(v[1:2])"}, {}}},
                    ShapeCase{"buffer_atomic_umax_x2 v[1:2], v0, s[4:7], s2 offen",
                              Opcode::BufferAtomicUMax64,
                              {Buf(0, 1), {kBuf, kOff, "PackUint2x32(v[1:2])"}, {}}}),
    ShapeName);

// The eight descriptor registers arrive as two composites of four, so that the r128 rows can leave
// the second one empty.
const std::string kImage = "image(s[8:11],s[12:15])";
const std::string kSampler = "s[16:19]";
// All four possible address registers are passed, whatever number of coordinates the image needs.
// Loads, stores and atomics take them as integers; the form below, read as F32, is for samples and
// level queries.
const std::string kCoords = "v[4:7]";
const std::string kCoordsF = "v[4:7]f";
// Stands for a group of four address slots that no register fills.
const std::string kNoBody = "(0f,0f,0f,0f)";

// The set bits of dmask match registers in rising order: 0xa selects components 1 and 3, which go
// to v1 and v2. Stores work the other way: dmask 0x4 places v1 in the third slot and fills the
// rest with zeros. The level query has two results, so dmask 0xe yields one write, component 1 in
// v1, and bits 2 and 3 write nothing. The unorm modifier leaves the flags at 0 here, unlike in
// samples.
INSTANTIATE_TEST_SUITE_P(
    Images, VectorMemoryShape,
    testing::Values(
        // Loads write the components dmask selects to consecutive registers.
        ShapeCase{"image_load v[1:2], v[4:7], s[8:15] dmask:0xa unorm",
                  Opcode::ImageRead,
                  {0, {kImage, kCoords, "_", "_"}, {"v1f=@[1]", "v2f=@[3]"}}},
        ShapeCase{"image_load_mip v[1:4], v[4:7], s[8:15] dmask:0xf da",
                  Opcode::ImageRead,
                  {kLod | kArray,
                   {kImage, kCoords, "_", "_"},
                   {"v1f=@[0]", "v2f=@[1]", "v3f=@[2]", "v4f=@[3]"}}},
        // A 128-bit descriptor has no high half.
        ShapeCase{"image_load v1, v[4:7], s[8:15] dmask:0x1 r128",
                  Opcode::ImageRead,
                  {kR128, {"image(s[8:11],_)", kCoords, "_", "_"}, {"v1f=@[0]"}}},
        ShapeCase{"image_store v1, v[4:7], s[8:15] dmask:0x4 unorm",
                  Opcode::ImageWrite,
                  {0, {kImage, kCoords, "_", "_", "(0f,0f,v1f,0f)"}, {}}},
        ShapeCase{"image_store_mip v[1:2], v[4:7], s[8:15] dmask:0x3 da",
                  Opcode::ImageWrite,
                  {kLod | kArray, {kImage, kCoords, "_", "_", "(v1f,v2f,0f,0f)"}, {}}},
        // dmask bit 3 asks for the level count.
        ShapeCase{"image_get_resinfo v1, v4, s[8:15] dmask:0x8",
                  Opcode::ImageQueryDimensions,
                  {0, {kImage, "v4", "true"}, {"v1=@[3]"}}},
        ShapeCase{"image_get_resinfo v[1:4], v4, s[8:15] dmask:0xf da",
                  Opcode::ImageQueryDimensions,
                  {kArray, {kImage, "v4", "true"}, {"v1=@[0]", "v2=@[1]", "v3=@[2]", "v4=@[3]"}}},
        ShapeCase{"image_get_lod v[1:2], v[4:7], s[8:15], s[16:19] dmask:0x3",
                  Opcode::ImageQueryLod,
                  {0, {kImage, kCoordsF}, {"v1f=@[0]", "v2f=@[1]"}}},
        ShapeCase{"image_get_lod v[1:3], v[4:7], s[8:15], s[16:19] dmask:0xe",
                  Opcode::ImageQueryLod,
                  {0, {kImage, kCoordsF}, {"v1f=@[1]"}}}),
    ShapeName);

// Unlike for buffers, glc does not appear in the flag word; it shows only as a write of the old
// value. The flags that do appear come from da and r128.
INSTANTIATE_TEST_SUITE_P(ImageAtomics, VectorMemoryShape,
                         testing::Values(
                             // The exchange keeps the array flag like every other atomic.
                             ShapeCase{"image_atomic_swap v1, v[4:7], s[8:15] dmask:0x1 glc da",
                                       Opcode::ImageAtomicExchange32,
                                       {kArray, {kImage, kCoords, "v1"}, {"v1=@"}}},
                             ShapeCase{"image_atomic_cmpswap v[1:2], v[4:7], s[8:15] dmask:0x3 glc",
                                       Opcode::ImageAtomicCmpSwap32,
                                       {0, {kImage, kCoords, "v1", "v2"}, {"v1=@"}}},
                             ShapeCase{"image_atomic_add v1, v[4:7], s[8:15] dmask:0x1 da",
                                       Opcode::ImageAtomicIAdd32,
                                       {kArray, {kImage, kCoords, "v1"}, {}}},
                             ShapeCase{"image_atomic_smin v1, v[4:7], s[8:15] dmask:0x1",
                                       Opcode::ImageAtomicSMin32,
                                       {0, {kImage, kCoords, "v1"}, {}}},
                             ShapeCase{"image_atomic_umin v1, v[4:7], s[8:15] dmask:0x1",
                                       Opcode::ImageAtomicUMin32,
                                       {0, {kImage, kCoords, "v1"}, {}}},
                             ShapeCase{"image_atomic_smax v1, v[4:7], s[8:15] dmask:0x1",
                                       Opcode::ImageAtomicSMax32,
                                       {0, {kImage, kCoords, "v1"}, {}}},
                             ShapeCase{"image_atomic_umax v1, v[4:7], s[8:15] dmask:0x1",
                                       Opcode::ImageAtomicUMax32,
                                       {0, {kImage, kCoords, "v1"}, {}}},
                             ShapeCase{"image_atomic_and v1, v[4:7], s[8:15] dmask:0x1",
                                       Opcode::ImageAtomicAnd32,
                                       {0, {kImage, kCoords, "v1"}, {}}},
                             ShapeCase{"image_atomic_or v1, v[4:7], s[8:15] dmask:0x1",
                                       Opcode::ImageAtomicOr32,
                                       {0, {kImage, kCoords, "v1"}, {}}},
                             ShapeCase{"image_atomic_xor v1, v[4:7], s[8:15] dmask:0x1",
                                       Opcode::ImageAtomicXor32,
                                       {0, {kImage, kCoords, "v1"}, {}}},
                             ShapeCase{"image_atomic_inc v1, v[4:7], s[8:15] dmask:0x1 glc",
                                       Opcode::ImageAtomicInc32,
                                       {0, {kImage, kCoords, "v1"}, {"v1=@"}}},
                             ShapeCase{"image_atomic_dec v1, v[4:7], s[8:15] dmask:0x1 glc",
                                       Opcode::ImageAtomicDec32,
                                       {0, {kImage, kCoords, "v1"}, {"v1=@"}}},
                             // The float forms read and return the register as F32.
                             ShapeCase{"image_atomic_fmin v1, v[4:7], s[8:15] dmask:0x1 glc",
                                       Opcode::ImageAtomicFMin32,
                                       {0, {kImage, kCoords, "v1f"}, {"v1f=@"}}},
                             ShapeCase{"image_atomic_fmax v1, v[4:7], s[8:15] dmask:0x1 glc r128",
                                       Opcode::ImageAtomicFMax32,
                                       {kR128, {"image(s[8:11],_)", kCoords, "v1f"}, {"v1f=@"}}}),
    ShapeName);

// Every sample keeps all address registers it may use; the count grows with
// offset (1), comparison (1), bias (1) and derivatives (6).
INSTANTIATE_TEST_SUITE_P(
    Samples, VectorMemoryShape,
    testing::Values(ShapeCase{"image_sample v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne,
                               {kImage, kSampler, kCoordsF, kNoBody, kNoBody, "0f"},
                               {"v1f=@[0]", "v2f=@[1]", "v3f=@[2]", "v4f=@[3]"}}},
                    ShapeCase{"image_sample_d v[1:4], v[4:11], s[8:15], s[16:19] dmask:0xf",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kDerivatives,
                               {kImage, kSampler, kCoordsF, "v[8:11]f", "(v12f,v13f,0f,0f)", "0f"},
                               {"v1f=@[0]", "v2f=@[1]", "v3f=@[2]", "v4f=@[3]"}}},
                    ShapeCase{"image_sample_l v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kLod,
                               {kImage, kSampler, kCoordsF, kNoBody, kNoBody, "0f"},
                               {"v1f=@[0]", "v2f=@[1]", "v3f=@[2]", "v4f=@[3]"}}},
                    ShapeCase{"image_sample_b v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kBias,
                               {kImage, kSampler, kCoordsF, "(v8f,0f,0f,0f)", kNoBody, "0f"},
                               {"v1f=@[0]", "v2f=@[1]", "v3f=@[2]", "v4f=@[3]"}}},
                    ShapeCase{"image_sample_lz v[1:2], v[4:7], s[8:15], s[16:19] dmask:0x5 da",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kLevelZero | kArray,
                               {kImage, kSampler, kCoordsF, kNoBody, kNoBody, "0f"},
                               {"v1f=@[0]", "v2f=@[2]"}}},
                    // A comparison gives one value: three channels repeat it, the fourth reads one.
                    ShapeCase{"image_sample_c v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kCompare,
                               {kImage, kSampler, kCoordsF, "(v8f,0f,0f,0f)", kNoBody, "0f"},
                               {"v1f=@[0]", "v2f=@[0]", "v3f=@[0]", "v4f=1f"}}},
                    ShapeCase{"image_sample_c_lz v1, v[4:7], s[8:15], s[16:19] dmask:0x1",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kCompare | kLevelZero,
                               {kImage, kSampler, kCoordsF, "(v8f,0f,0f,0f)", kNoBody, "0f"},
                               {"v1f=@[0]"}}},
                    ShapeCase{"image_sample_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf unorm",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kOffset | kUnnormalized,
                               {kImage, kSampler, kCoordsF, "(v8f,0f,0f,0f)", kNoBody, "0f"},
                               {"v1f=@[0]", "v2f=@[1]", "v3f=@[2]", "v4f=@[3]"}}},
                    ShapeCase{
                        "image_sample_d_o v[1:4], v[4:11], s[8:15], s[16:19] dmask:0xf",
                        Opcode::ImageSampleRaw,
                        {kPcAfterOne | kDerivatives | kOffset,
                         {kImage, kSampler, kCoordsF, "v[8:11]f", "(v12f,v13f,v14f,0f)", "0f"},
                         {"v1f=@[0]", "v2f=@[1]", "v3f=@[2]", "v4f=@[3]"}}},
                    ShapeCase{"image_sample_l_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kLod | kOffset,
                               {kImage, kSampler, kCoordsF, "(v8f,0f,0f,0f)", kNoBody, "0f"},
                               {"v1f=@[0]", "v2f=@[1]", "v3f=@[2]", "v4f=@[3]"}}},
                    ShapeCase{"image_sample_b_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kBias | kOffset,
                               {kImage, kSampler, kCoordsF, "(v8f,v9f,0f,0f)", kNoBody, "0f"},
                               {"v1f=@[0]", "v2f=@[1]", "v3f=@[2]", "v4f=@[3]"}}},
                    ShapeCase{"image_sample_lz_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kLevelZero | kOffset,
                               {kImage, kSampler, kCoordsF, "(v8f,0f,0f,0f)", kNoBody, "0f"},
                               {"v1f=@[0]", "v2f=@[1]", "v3f=@[2]", "v4f=@[3]"}}},
                    ShapeCase{"image_sample_c_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kCompare | kOffset,
                               {kImage, kSampler, kCoordsF, "(v8f,v9f,0f,0f)", kNoBody, "0f"},
                               {"v1f=@[0]", "v2f=@[0]", "v3f=@[0]", "v4f=1f"}}},
                    ShapeCase{"image_sample_c_lz_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kCompare | kLevelZero | kOffset,
                               {kImage, kSampler, kCoordsF, "(v8f,v9f,0f,0f)", kNoBody, "0f"},
                               {"v1f=@[0]", "v2f=@[0]", "v3f=@[0]", "v4f=1f"}}},
                    // Coarse derivatives reach no flag and no register.
                    ShapeCase{"image_sample_cd v[1:4], v[4:11], s[8:15], s[16:19] dmask:0xf",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne,
                               {kImage, kSampler, kCoordsF, kNoBody, kNoBody, "0f"},
                               {"v1f=@[0]", "v2f=@[1]", "v3f=@[2]", "v4f=@[3]"}}},
                    ShapeCase{"image_sample v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf r128",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kR128,
                               {"image(s[8:11],_)", kSampler, kCoordsF, kNoBody, kNoBody, "0f"},
                               {"v1f=@[0]", "v2f=@[1]", "v3f=@[2]", "v4f=@[3]"}}}),
    ShapeName);

// Gathers write all four texels whatever dmask is; dmask picks the channel.
const std::vector<std::string> kFourTexels{"v1f=@[0]", "v2f=@[1]", "v3f=@[2]", "v4f=@[3]"};

// The one set bit of dmask gives the channel by its position: 0x1 is 0, 0x2 is 1, 0x4 is 2 and 0x8
// is 3. Extra address registers follow the four coordinates from v8, so a gather with offset and
// comparison uses v8 and v9. The expected writes are the same in every row, including the
// comparing ones, where a plain sample would repeat a single value.
INSTANTIATE_TEST_SUITE_P(
    Gathers, VectorMemoryShape,
    testing::Values(ShapeCase{"image_gather4 v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x4",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kGather | GatherComp(2),
                               {kImage, kSampler, kCoordsF, kNoBody, kNoBody, "0f"},
                               kFourTexels}},
                    ShapeCase{"image_gather4_l v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x1",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kGather | kLod,
                               {kImage, kSampler, kCoordsF, kNoBody, kNoBody, "0f"},
                               kFourTexels}},
                    ShapeCase{"image_gather4_lz v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x8",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kGather | GatherComp(3) | kLevelZero,
                               {kImage, kSampler, kCoordsF, kNoBody, kNoBody, "0f"},
                               kFourTexels}},
                    // A comparing gather still returns four values.
                    ShapeCase{"image_gather4_c v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x1",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kGather | kCompare,
                               {kImage, kSampler, kCoordsF, "(v8f,0f,0f,0f)", kNoBody, "0f"},
                               kFourTexels}},
                    ShapeCase{"image_gather4_c_lz v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x1",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kGather | kCompare | kLevelZero,
                               {kImage, kSampler, kCoordsF, "(v8f,0f,0f,0f)", kNoBody, "0f"},
                               kFourTexels}},
                    ShapeCase{"image_gather4_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x2",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kGather | GatherComp(1) | kOffset,
                               {kImage, kSampler, kCoordsF, "(v8f,0f,0f,0f)", kNoBody, "0f"},
                               kFourTexels}},
                    ShapeCase{"image_gather4_lz_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x1 da",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kGather | kLevelZero | kOffset | kArray,
                               {kImage, kSampler, kCoordsF, "(v8f,0f,0f,0f)", kNoBody, "0f"},
                               kFourTexels}},
                    ShapeCase{"image_gather4_c_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x1",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kGather | kCompare | kOffset,
                               {kImage, kSampler, kCoordsF, "(v8f,v9f,0f,0f)", kNoBody, "0f"},
                               kFourTexels}},
                    ShapeCase{"image_gather4_c_lz_o v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x1",
                              Opcode::ImageSampleRaw,
                              {kPcAfterOne | kGather | kCompare | kLevelZero | kOffset,
                               {kImage, kSampler, kCoordsF, "(v8f,v9f,0f,0f)", kNoBody, "0f"},
                               kFourTexels}}),
    ShapeName);

// ---------------------------------------------------------------------------
// Special paths, failures and the missing-opcode report.

TEST(VectorMemory, Addr64LoadsReadConstantsFromTheAbsoluteAddress) {
    Translation t;
    t.Translate(std::vector<GcnInst>{
        VectorMemoryProgram().Find("buffer_load_dword v1, v[2:3], s[4:7], s2 addr64 offset:8")});
    // The absolute address bypasses the buffer descriptor's bounds and stride, so the buffer load
    // must be replaced, not joined, by a constant read.
    EXPECT_EQ(FindOnly(*t.block, Opcode::LoadBufferU32), nullptr);
    const Inst* read = FindOnly(*t.block, Opcode::ReadConst);
    ASSERT_NE(read, nullptr);
    // The immediate offset of 8 is part of the address, so the read's own dword index stays 0.
    EXPECT_EQ(Describe(read->Arg(1), nullptr), "0");

    Wave wave;
    // The 64-bit vector address is split over two registers, low half in v2 and high half in v3.
    wave.vgpr[2] = Wave::Splat(0x1000);
    wave.vgpr[3] = Wave::Splat(0x2);
    wave.SetS(4, 0x30000);
    wave.SetS(5, 0xABCD0004); // stride bits above the 48-bit base are not address
    wave.SetS(2, 0x100);
    // This memory is looked up by the read's dword index and not by its address, so the loaded
    // value alone cannot prove the address; the check on argument 0 does that.
    wave.memory = {{0, 0xCAFE}};
    wave.Run(*t.block);
    // Vector address, descriptor base, scalar offset and immediate offset add up to 0x6'0003'1108.
    EXPECT_EQ(wave.ValueOf(read->Arg(0))[0], 0x2'0000'1000ull + 0x4'0003'0000ull + 0x100 + 8);
    EXPECT_EQ(wave.vgpr[1][0], 0xCAFEu);
}

TEST(VectorMemory, Addr64WithIndexStillAddressesFromVaddr) {
    Translation t;
    t.Translate(std::vector<GcnInst>{RawIdxenAddr64Load()});
    // The load is two dwords wide and becomes two constant reads, gathered here in block order.
    std::vector<const Inst*> reads;
    for (const Inst& inst : *t.block) {
        if (inst.GetOpcode() == Opcode::ReadConst) {
            reads.push_back(&inst);
        }
    }
    ASSERT_EQ(reads.size(), 2u);
    Wave wave;
    wave.vgpr[2] = Wave::Splat(0x40);
    wave.vgpr[3] = Wave::Splat(0x1);
    wave.SetS(2, 0);
    wave.memory = {{0, 5}, {1, 6}};
    wave.Run(*t.block);
    for (u32 i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i]->Arg(1).U32(), i);
        // Both reads share the address made of v3 and v2, and differ in their dword index only.
        EXPECT_EQ(wave.ValueOf(reads[i]->Arg(0))[0], 0x1'0000'0040ull);
    }
    EXPECT_EQ(wave.vgpr[1][0], 5u);
    // v2 is the low half of the address and also the second destination, so both reads must have
    // taken the address before it is overwritten.
    EXPECT_EQ(wave.vgpr[2][0], 6u);
}

TEST(VectorMemory, GetBufferAddressComponentReadsTheComposite) {
    Translation t;
    // With idxen and offen both set, the three parts of the address come from different sources,
    // so a component taken from the wrong place would show.
    t.Translate(std::vector<GcnInst>{VectorMemoryProgram().Find(
        "buffer_load_dword v1, v[2:3], s[4:7], 0 idxen offen offset:4095 glc slc")});
    const Inst* load = FindOnly(*t.block, Opcode::LoadBufferU32);
    ASSERT_NE(load, nullptr);
    EXPECT_EQ(Describe(Shader::IR::GetBufferAddressComponent(load, 0), load), "v2");
    EXPECT_EQ(Describe(Shader::IR::GetBufferAddressComponent(load, 1), load), "v3");
    EXPECT_EQ(Describe(Shader::IR::GetBufferAddressComponent(load, 2), load), "0");

    // Argument 1 built by anything but the three-part construct is refused.
    Translation other;
    Shader::IR::IREmitter ir{*other.block};
    const Shader::IR::U32 reg = ir.GetVectorReg(static_cast<Shader::IR::VectorReg>(0));
    // Passes a bare register where a load normally carries the index, offset and scalar offset
    // composite.
    const Value bad = ir.LoadBufferU32(1, reg, reg, {});
    EXPECT_THAT(FailureText([&] { (void)Shader::IR::GetBufferAddressComponent(bad.Inst(), 0); }),
                HasSubstr("Assertion Failed!"));
}

// The 64-bit atomics have no path that returns the old value, so glc stops the translation; the
// same instruction without glc is among the table cases.
TEST(VectorMemory, SixtyFourBitAtomicCannotReturn) {
    Translation t;
    EXPECT_THAT(FailureText([&] {
                    t.Translate(std::vector<GcnInst>{VectorMemoryProgram().Find(
                        "buffer_atomic_umax_x2 v[1:2], v0, s[4:7], s2 offen glc")});
                }),
                HasSubstr("Unreachable code!"));
}

// A gather reads one channel, so a dmask with two bits is refused. A comparing gather further
// needs that channel to be the first, so dmask 0x2 stops it although a plain gather accepts it.
TEST(VectorMemory, GatherChannelChecks) {
    Translation two;
    EXPECT_THAT(FailureText([&] { two.Translate(std::vector<GcnInst>{RawGatherTwoChannels()}); }),
                HasSubstr("Unexpected bits in gather dmask"));
    Translation compare;
    EXPECT_THAT(FailureText([&] {
                    compare.Translate(std::vector<GcnInst>{VectorMemoryProgram().Find(
                        "image_gather4_c v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x2")});
                }),
                HasSubstr("Assertion Failed!"));
}

TEST(VectorMemory, SamplesCarryTheRunningProgramCounter) {
    Translation t;
    const GcnInst& sample =
        VectorMemoryProgram().Find("image_sample v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf");
    // Each sample takes 8 bytes, and the flags hold the counter after the instruction, so three in
    // a row give 8, 16 and 24.
    t.Translate(std::vector<GcnInst>{sample, sample, sample});
    std::vector<u32> pcs;
    for (const Inst& inst : *t.block) {
        if (inst.GetOpcode() == Opcode::ImageSampleRaw) {
            // The counter sits in the upper 16 bits, above the sampling flags.
            pcs.push_back(inst.Flags<u32>() >> 16);
        }
    }
    EXPECT_THAT(pcs, ElementsAreArray({8u, 16u, 24u}));
}

// Takes instructions that the assembler knows but the translation does not handle.
class VectorMemoryMissing : public testing::TestWithParam<const char*> {};

std::string MissingName(const testing::TestParamInfo<const char*>& info) {
    return TranslateTest::CaseName(info.param, info.index);
}

// A missing opcode does not stop the translation; it is logged by name and marks the shader as
// untranslated, which the test reads back.
TEST_P(VectorMemoryMissing, IsReportedAndFailsTheShader) {
    Translation t;
    const std::string text = GetParam();
    const std::string log =
        LoggedBy([&] { t.Translate(std::vector<GcnInst>{VectorMemoryProgram().Find(text)}); });
    // Keeps the mnemonic in front of the operands. For "buffer_wbinvl1", which has no operands,
    // find returns npos and substr keeps the whole text.
    std::string name = text.substr(0, text.find(' '));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The trailing space makes the name match in full, so a report for BUFFER_WBINVL1_VOL would
    // not pass for BUFFER_WBINVL1.
    EXPECT_THAT(log, HasSubstr("Unknown opcode " + name + " "));
    EXPECT_TRUE(t.info.untranslated);
}

// Several entries are close relatives of handled instructions, such as the 64-bit add beside the
// 32-bit one, so matching on a shared prefix would go wrong here.
INSTANTIATE_TEST_SUITE_P(
    VectorMemory, VectorMemoryMissing,
    testing::Values("buffer_atomic_sub v1, v0, s[4:7], s2 offen",
                    "buffer_atomic_add_x2 v[1:2], v0, s[4:7], s2 offen", "buffer_wbinvl1",
                    "buffer_wbinvl1_vol", "image_atomic_sub v1, v[4:7], s[8:15] dmask:0x1",
                    "image_atomic_fcmpswap v[1:2], v[4:7], s[8:15] dmask:0x3",
                    "image_sample_cl v[1:4], v[4:7], s[8:15], s[16:19] dmask:0xf",
                    "image_gather4_b v[1:4], v[4:7], s[8:15], s[16:19] dmask:0x1",
                    "image_load_pck v1, v[4:7], s[8:15] dmask:0x1"),
    MissingName);

// ---------------------------------------------------------------------------
// Evaluation over 64 lanes against the hardware's memory semantics.

class VectorMemoryEval : public testing::Test {
protected:
    void SetUp() override {
        // Memory() outlives the fixture, so without this a test could see bytes or texels left by
        // an earlier one. Tests also count on unwritten memory reading as 0.
        Memory().Clear();
    }

    // Writes the four descriptor words to consecutive scalar registers; tests pass 4 as the first,
    // since their instructions name s[4:7]. The stride matters to idxen accesses, and the offen
    // tests pass 0.
    void SetBuffer(u32 first_sgpr, u64 base, u32 stride) {
        const std::array<u32, 4> sharp = BufferSharp(base, stride);
        for (u32 i = 0; i < 4; ++i) {
            wave.SetS(first_sgpr + i, sharp[i]);
        }
    }

    // Fills the register in all lanes, whatever the execution mask is, so the mask may be set
    // before or after.
    void SetLanes(u32 vgpr, const std::function<u64(int)>& value) {
        for (int l = 0; l < GcnTestEval::kLanes; ++l) {
            wave.vgpr[vgpr][l] = value(l);
        }
    }

    // Translates the instructions into a block of their own, kept for reruns.
    const Shader::IR::Block& Translated(std::initializer_list<const char*> texts) {
        std::vector<GcnInst> insts;
        for (const char* text : texts) {
            insts.push_back(VectorMemoryProgram().Find(text));
        }
        // A deque keeps its elements in place when it grows at the end, so the block returned here
        // stays valid after later calls.
        Translation& t = translations.emplace_back();
        t.Translate(insts);
        EXPECT_FALSE(t.info.untranslated);
        return *t.block;
    }

    // Works on the fixture's one wave, so registers written by one run are the inputs of the next.
    // Tests that reuse a register overwritten by a returned value have to set it again first.
    void Run(std::initializer_list<const char*> texts) {
        wave.Run(Translated(texts));
    }

    std::deque<Translation> translations;
    Wave wave;
};

TEST_F(VectorMemoryEval, SubDwordLoadsExtendBySignedness) {
    SetBuffer(4, 0x1000, 0);
    wave.SetS(2, 0x10);
    // Lanes are two bytes apart, so lane l reads at 0x1000 + 0x10 + 2 * l: descriptor base, scalar
    // offset and vector offset.
    SetLanes(0, [](int l) { return l * 2; });
    for (int l = 0; l < GcnTestEval::kLanes; ++l) {
        // Each lane's halfword has 0x80 as its low byte and the lane number as its high byte. The
        // low byte is negative as a signed byte, while the halfword stays positive up to lane 63,
        // 0x3F80.
        Memory().bytes[0x1010 + l * 2] = 0x80;
        Memory().bytes[0x1011 + l * 2] = static_cast<u8>(l);
    }
    Run({"buffer_load_sbyte v1, v0, s[4:7], s2 offen"});
    // Sign extension sets the upper 24 bits; the unsigned load of the same byte below leaves them
    // clear.
    EXPECT_EQ(wave.vgpr[1][0], 0xFFFFFF80u);
    Run({"buffer_load_ubyte v1, v0, s[4:7], s2 offen"});
    EXPECT_EQ(wave.vgpr[1][0], 0x80u);
    Run({"buffer_load_sshort v1, v0, s[4:7], s2 offen"});
    EXPECT_EQ(wave.vgpr[1][0], 0x80u);
    EXPECT_EQ(wave.vgpr[1][63], 0x3F80u);
    EXPECT_EQ(wave.vgpr[1][3], 0x0380u);
}

TEST_F(VectorMemoryEval, IndexedAndOffsetDwordsRoundTrip) {
    SetBuffer(4, 0x2000, 16);
    wave.SetS(2, 0);
    SetLanes(0, [](int l) { return l; });
    SetLanes(1, [](int l) { return 0x100 + l; });
    SetLanes(2, [](int l) { return 0x200 + l; });
    SetLanes(3, [](int l) { return 0x300 + l; });
    SetLanes(4, [](int l) { return 0x400 + l; });
    // Both instructions share one block, and the load overwrites v1 and v2, so the store must have
    // read them first.
    Run({"buffer_store_format_xyzw v[1:4], v0, s[4:7], s2 idxen",
         "buffer_load_format_xy v[1:2], v0, s[4:7], s2 idxen offset:4"});
    // Element l sits at l * stride; the load starts one dword in.
    EXPECT_EQ(Memory().Read32(0x2000 + 5 * 16 + 12), 0x405u);
    // Lane 5 stores 0x105, 0x205, 0x305 and 0x405 from 0x2050 on. The load at offset 4 skips the
    // first of them and returns the next two.
    EXPECT_EQ(wave.vgpr[1][5], 0x205u);
    EXPECT_EQ(wave.vgpr[2][5], 0x305u);
}

TEST_F(VectorMemoryEval, StoresNarrowAndSkipInactiveLanes) {
    SetBuffer(4, 0x3000, 0);
    wave.SetS(2, 0);
    SetLanes(0, [](int l) { return l * 4; });
    SetLanes(1, [](int l) { return 0xAABBCC00u + l; });
    // Mask 0x5 enables lanes 0 and 2.
    wave.SetExecMask(0x5);
    Run({"buffer_store_short v1, v0, s[4:7], s2 offen"});
    EXPECT_EQ(Memory().Read32(0x3000), 0xCC00u);
    // Lane 1 is off, so its dword keeps the 0 of cleared memory.
    EXPECT_EQ(Memory().Read32(0x3004), 0u);
    // Just the low half of 0xAABBCC02 is stored; the upper half of the dword remains 0.
    EXPECT_EQ(Memory().Read32(0x3008), 0xCC02u);
}

TEST_F(VectorMemoryEval, AtomicAddReturnsTheOldValueOnlyWithGlc) {
    SetBuffer(4, 0x4000, 4);
    wave.SetS(2, 0);
    // Index 0 in every lane makes all 64 lanes add to the same dword.
    SetLanes(0, [](int) { return 0; });
    SetLanes(1, [](int) { return 1; });
    Memory().Write32(0x4000, 100);
    Run({"buffer_atomic_add v1, v0, s[4:7], s2 idxen glc"});
    // The lanes run one after another: 100 + 64 = 164, and the last lane still sees 163.
    EXPECT_EQ(Memory().Read32(0x4000), 164u);
    EXPECT_EQ(wave.vgpr[1][0], 100u);
    EXPECT_EQ(wave.vgpr[1][63], 163u);

    // The first run left old values in v1, which would otherwise be the amounts to add. Being 1
    // again, it also shows that the run without glc does not write it.
    wave.vgpr[1] = Wave::Splat(1);
    Run({"buffer_atomic_add v1, v0, s[4:7], s2 idxen"});
    EXPECT_EQ(Memory().Read32(0x4000), 228u);
    EXPECT_EQ(wave.vgpr[1][0], 1u);
}

// Increment counts up to the wrap value and restarts at 0; decrement counts
// down and reloads the wrap value from 0 or from anything above it.
TEST_F(VectorMemoryEval, IncrementAndDecrementWrapAtTheDataValue) {
    SetBuffer(4, 0x5000, 0);
    wave.SetS(2, 0);
    wave.SetExecMask(0xFF);
    SetLanes(0, [](int) { return 0; });
    // The wrap value is 2, and cleared memory starts the count at 0.
    SetLanes(1, [](int) { return 2; });
    Run({"buffer_atomic_inc v1, v0, s[4:7], s2 offen glc"});
    // Old values seen by lanes 0..7: 0 1 2 0 1 2 0 1, memory ends at 2.
    const u32 expected_inc[] = {0, 1, 2, 0, 1, 2, 0, 1};
    for (int l = 0; l < 8; ++l) {
        EXPECT_EQ(wave.vgpr[1][l], expected_inc[l]) << l;
    }
    EXPECT_EQ(Memory().Read32(0x5000), 2u);

    Memory().Write32(0x5000, 7);
    // The increment returned old values into v1, so the wrap value has to be restored before the
    // decrement.
    wave.vgpr[1] = Wave::Splat(2);
    Run({"buffer_atomic_dec v1, v0, s[4:7], s2 offen glc"});
    // 7 is above the wrap: reload 2, then 1, 0, reload 2, ...
    const u32 expected_dec[] = {7, 2, 1, 0, 2, 1, 0, 2};
    for (int l = 0; l < 8; ++l) {
        EXPECT_EQ(wave.vgpr[1][l], expected_dec[l]) << l;
    }
}

TEST_F(VectorMemoryEval, CompareSwapAndSixtyFourBitMaximum) {
    SetBuffer(4, 0x6000, 0);
    wave.SetS(2, 0);
    wave.SetExecMask(0x3);
    SetLanes(0, [](int l) { return l * 8; });
    SetLanes(1, [](int l) { return 0x50 + l; });
    // Lane 0 expects 9 and finds it, so its new value 0x50 is stored. Lane 1 expects 3 but its
    // dword holds 4, which stays.
    SetLanes(2, [](int l) { return l == 0 ? 9 : 3; });
    Memory().Write32(0x6000, 9);
    Memory().Write32(0x6008, 4);
    Run({"buffer_atomic_cmpswap v[1:2], v0, s[4:7], s2 offen"});
    EXPECT_EQ(Memory().Read32(0x6000), 0x50u);
    EXPECT_EQ(Memory().Read32(0x6008), 4u);

    // The operand is 0xFFFFFFFF in the low word and 0 in the high word, below 0x1'0000'0000.
    // Comparing low words alone would wrongly replace the stored value.
    Memory().Write64(0x6000, 0x1'0000'0000ull);
    wave.vgpr[1] = Wave::Splat(0xFFFFFFFF);
    wave.vgpr[2] = Wave::Splat(0);
    wave.SetExecMask(0x1);
    Run({"buffer_atomic_umax_x2 v[1:2], v0, s[4:7], s2 offen"});
    EXPECT_EQ(Memory().Read64(0x6000), 0x1'0000'0000ull);
    // A high word of 2 makes the operand 0x2'FFFF'FFFF, now the larger, so both words are
    // replaced.
    wave.vgpr[2] = Wave::Splat(2);
    Run({"buffer_atomic_umax_x2 v[1:2], v0, s[4:7], s2 offen"});
    EXPECT_EQ(Memory().Read64(0x6000), 0x2'FFFF'FFFFull);
}

TEST_F(VectorMemoryEval, FloatMinimumReturnsTheOldFloat) {
    SetBuffer(4, 0x7000, 0);
    wave.SetS(2, 0);
    wave.SetExecMask(0x1);
    SetLanes(0, [](int) { return 0; });
    // The negative operand separates a float minimum from an unsigned one: its sign bit makes the
    // bit pattern larger than that of 1.0, so comparing the patterns as unsigned would keep 1.0.
    SetLanes(1, [](int) { return std::bit_cast<u32>(-2.5f); });
    Memory().Write32(0x7000, std::bit_cast<u32>(1.0f));
    Run({"buffer_atomic_fmin v1, v0, s[4:7], s2 offen glc"});
    EXPECT_EQ(Memory().Read32(0x7000), std::bit_cast<u32>(-2.5f));
    EXPECT_EQ(wave.vgpr[1][0], std::bit_cast<u32>(1.0f));
}

TEST_F(VectorMemoryEval, ImageLoadAndStoreFollowDmask) {
    wave.SetExecMask(0x1);
    SetLanes(4, [](int) { return 3; });
    SetLanes(5, [](int) { return 4; });
    // Texels are keyed by the three coordinates from v4, v5 and v6. The values are plain integers,
    // and the load passes their bits through unchanged.
    Memory().texels[{3, 4, 0}] = {10, 11, 12, 13};
    Run({"image_load v[1:2], v[4:7], s[8:15] dmask:0xa unorm"});
    EXPECT_EQ(wave.vgpr[1][0], 11u);
    EXPECT_EQ(wave.vgpr[2][0], 13u);

    wave.vgpr[1] = Wave::Splat(std::bit_cast<u32>(0.25f));
    Run({"image_store v1, v[4:7], s[8:15] dmask:0x4 unorm"});
    // A store writes the whole texel: components outside dmask become 0, so the earlier 10, 11 and
    // 13 are gone.
    const std::array<u32, 4> stored{0, 0, std::bit_cast<u32>(0.25f), 0};
    EXPECT_EQ((Memory().texels[{3, 4, 0}]), stored);
}

TEST_F(VectorMemoryEval, ImageAtomicsAndSizeQuery) {
    wave.SetExecMask(0x1);
    SetLanes(4, [](int) { return 1; });
    SetLanes(5, [](int) { return 2; });
    SetLanes(6, [](int) { return 0; });
    SetLanes(1, [](int) { return 5; });
    Memory().texels[{1, 2, 0}] = {7, 0, 0, 0};
    Run({"image_atomic_swap v1, v[4:7], s[8:15] dmask:0x1 glc da"});
    // The swap stores the 5 from v1 and returns the old 7 to the same register.
    EXPECT_EQ((Memory().texels[{1, 2, 0}][0]), 5u);
    EXPECT_EQ(wave.vgpr[1][0], 7u);

    Memory().image_size = {640, 480, 6, 10};
    Run({"image_get_resinfo v1, v4, s[8:15] dmask:0x8"});
    // dmask 0x8 picks the fourth element of the size, so the 10 arrives in v1 and the other three
    // are skipped.
    EXPECT_EQ(wave.vgpr[1][0], 10u);
}

} // namespace
