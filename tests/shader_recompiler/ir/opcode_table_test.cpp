/*
 * Pins the layout of the opcode table: the numbers and names of opcodes, their argument counts and
 * types, their result types and which opcodes stand next to each other. Some tests walk the
 * metadata by index; others step from a known opcode with Next and compare the neighbour's name,
 * spelled out through Name, with the one expected. An opcode that is inserted, removed or moved
 * therefore shows up as a changed number or a wrong neighbour, before code that computes one
 * opcode from another picks the wrong one. The tests share no state and can run in any order.
 */
#include <algorithm>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "shader_recompiler/ir/opcodes.h"

namespace Shader::IR {
namespace {

// Steps by plain integer addition with no range check, so the start must have that many
// successors. The result is only a neighbour by number; the callers find out by name whether it is
// the right one.
Opcode Next(Opcode op, u32 steps = 1) {
    return static_cast<Opcode>(static_cast<u32>(op) + steps);
}

// Makes an owned string, so the callers can cut, replace and join parts of the name.
std::string Name(Opcode op) {
    return std::string{NameOf(op)};
}

TEST(OpcodeTable, NumberingAndNames) {
    // An assert rather than an expectation: the cast of 414 below means the last entry only while
    // there are 415.
    ASSERT_EQ(Detail::NUM_OPCODES, 415u);
    EXPECT_EQ(NameOf(Opcode::Phi), "Phi");
    EXPECT_EQ(NameOf(Opcode::Void), "Void");
    EXPECT_EQ(NameOf(static_cast<Opcode>(414)), "Memtime");
    // These numbers are spread over the table to narrow down a shift: an opcode inserted between 9
    // and 45 leaves ReadConstBuffer alone and moves GetUserData and the ones after it.
    EXPECT_EQ(static_cast<u32>(Opcode::ReadConstBuffer), 9u);
    EXPECT_EQ(static_cast<u32>(Opcode::GetUserData), 45u);
    EXPECT_EQ(static_cast<u32>(Opcode::FPAbs32), 196u);
    EXPECT_EQ(static_cast<u32>(Opcode::IAdd32), 274u);
    EXPECT_EQ(static_cast<u32>(Opcode::ImageHandle), 372u);
    EXPECT_EQ(fmt::format("{}", Opcode::ImageQueryDimensions), "ImageQueryDimensions");

    std::set<std::string_view> names;
    // The second member of insert's result is false when the name is already in the set, which is
    // how a duplicate is found.
    for (std::size_t i = 0; i < Detail::NUM_OPCODES; ++i) {
        EXPECT_TRUE(names.insert(Detail::META_TABLE[i].name).second)
            << "duplicate " << Detail::META_TABLE[i].name;
    }
}

TEST(OpcodeTable, ArgumentCountsAgreeWithTypes) {
    for (std::size_t i = 0; i < Detail::NUM_OPCODES; ++i) {
        const auto& meta = Detail::META_TABLE[i];
        const std::size_t count = Detail::NUM_ARGS[i];
        for (std::size_t slot = 0; slot < Detail::MAX_ARGS; ++slot) {
            // Compares two booleans, so it fails both ways. With a count of 2, slots 0 and 1 must
            // have a type and the later ones must be Void; a Void gap or a type past the count is
            // an error.
            EXPECT_EQ(slot < count, meta.arg_types[slot] != Type::Void)
                << meta.name << " slot " << slot;
        }
    }

    // Gathers names instead of numbers, so a failure prints the opcode that gained or lost an
    // argument. Sets also make the order of the expected lists irrelevant.
    std::set<std::string> six;
    std::set<std::string> none;
    for (std::size_t i = 0; i < Detail::NUM_OPCODES; ++i) {
        const std::string name{Detail::META_TABLE[i].name};
        if (Detail::NUM_ARGS[i] == 6) {
            six.insert(name);
        }
        if (Detail::NUM_ARGS[i] == 0) {
            none.insert(name);
        }
    }
    EXPECT_EQ(six, (std::set<std::string>{"CompositeShuffleU32x4", "CompositeShuffleF32x4",
                                          "ImageSampleRaw", "ImageGradient"}));
    // Phi belongs here although it has operands: they are added one per edge with AddPhiOperand,
    // so the table has no fixed count for it.
    EXPECT_EQ(none, (std::set<std::string>{
                        "Phi",         "Void",       "Prologue",   "Epilogue",
                        "Discard",     "Barrier",    "WorkgroupMemoryBarrier",
                        "DeviceMemoryBarrier",       "EmitVertex", "EmitPrimitive",
                        "GetScc",      "GetExec",    "GetVcc",     "GetVccLo",
                        "GetVccHi",    "GetM0",      "UndefU1",    "UndefU8",
                        "UndefU16",    "UndefU32",   "UndefU32x2", "UndefU32x3",
                        "UndefU32x4",  "UndefF32",   "UndefU64",   "LaneId",
                        "WarpId",      "Memtime"}));
}

TEST(OpcodeTable, OpaqueResultsAreDecidedElsewhere) {
    std::set<Opcode> opaque;
    for (std::size_t i = 0; i < Detail::NUM_OPCODES; ++i) {
        if (Detail::META_TABLE[i].type == Type::Opaque) {
            opaque.insert(static_cast<Opcode>(i));
        }
    }
    // The table cannot name one result type for these three. A phi, for example, is given its type
    // when it is created.
    EXPECT_EQ(opaque,
              (std::set<Opcode>{Opcode::Phi, Opcode::GetVirtualRegister, Opcode::ImageHandle}));
    EXPECT_EQ(TypeOf(Opcode::IAddCarry32), Type::U32x2);
    // The shift count stays 32 bits wide even where the shifted value has 64.
    EXPECT_EQ(ArgTypeOf(Opcode::ShiftLeftLogical64, 1), Type::U32);
    EXPECT_EQ(ArgTypeOf(Opcode::DebugPrint, 0), Type::StringLiteral);
}

// The builder picks a 64-bit form as the 32-bit form plus one.
TEST(OpcodeTable, WidthPairsSitSideBySide) {
    // Lists the 32-bit forms alone. An opcode whose wide form is reached by adding one needs an
    // entry here to be covered.
    const Opcode pairs[] = {
        Opcode::FPAbs32,          Opcode::FPAdd32,           Opcode::FPFma32,
        Opcode::FPMax32,          Opcode::FPMin32,           Opcode::FPMul32,
        Opcode::FPDiv32,          Opcode::FPNeg32,           Opcode::FPRecip32,
        Opcode::FPRecipSqrt32,    Opcode::FPSaturate32,      Opcode::FPClamp32,
        Opcode::FPRoundEven32,    Opcode::FPFloor32,         Opcode::FPCeil32,
        Opcode::FPTrunc32,        Opcode::FPFract32,         Opcode::FPFrexpSig32,
        Opcode::FPFrexpExp32,     Opcode::FPIsNan32,         Opcode::FPIsInf32,
        Opcode::IAdd32,           Opcode::ISub32,            Opcode::IMul32,
        Opcode::INeg32,           Opcode::ShiftLeftLogical32, Opcode::ShiftRightLogical32,
        Opcode::ShiftRightArithmetic32, Opcode::BitwiseAnd32, Opcode::BitwiseOr32,
        Opcode::BitwiseXor32,     Opcode::BitFieldInsert32,  Opcode::BitCount32,
        Opcode::BitwiseNot32,     Opcode::FindUMsb32,        Opcode::FindILsb32,
        Opcode::IEqual32,         Opcode::INotEqual32,       Opcode::SharedAtomicIAdd32,
        Opcode::SharedAtomicISub32, Opcode::SharedAtomicSMin32, Opcode::SharedAtomicUMin32,
        Opcode::SharedAtomicSMax32, Opcode::SharedAtomicUMax32, Opcode::SharedAtomicAnd32,
        Opcode::SharedAtomicOr32, Opcode::SharedAtomicXor32, Opcode::SharedAtomicCmpSwap32,
        Opcode::BufferAtomicIAdd32, Opcode::BufferAtomicSMin32, Opcode::BufferAtomicUMin32,
        Opcode::BufferAtomicSMax32, Opcode::BufferAtomicUMax32,
    };
    for (const Opcode op : pairs) {
        std::string wide = Name(op);
        // Searching from the back finds the width suffix, so FPAbs32 becomes FPAbs64.
        wide.replace(wide.rfind("32"), 2, "64");
        EXPECT_EQ(Name(Next(op)), wide);
    }
}

// Comparisons lie as ordered/signed 32 and 64, then unordered/unsigned 32 and 64.
TEST(OpcodeTable, ComparisonFamiliesKeepTheirOrder) {
    const struct {
        Opcode first;
        const char* second_pair_prefix;
        // Length of the part that differs between the two pairs: 5 for "FPOrd", 1 for "S".
        std::size_t prefix_length;
    } families[] = {
        {Opcode::FPOrdEqual32, "FPUnord", 5},        {Opcode::FPOrdNotEqual32, "FPUnord", 5},
        {Opcode::FPOrdLessThan32, "FPUnord", 5},     {Opcode::FPOrdGreaterThan32, "FPUnord", 5},
        {Opcode::FPOrdLessThanEqual32, "FPUnord", 5}, {Opcode::FPOrdGreaterThanEqual32, "FPUnord", 5},
        {Opcode::SLessThan32, "U", 1},               {Opcode::SLessThanEqual32, "U", 1},
        {Opcode::SGreaterThan32, "U", 1},            {Opcode::SGreaterThanEqual32, "U", 1},
    };
    for (const auto& family : families) {
        const std::string base = Name(family.first);
        // Cuts off the prefix and the two width digits. FPOrdEqual32 has 12 characters, so 12 - 5
        // - 2 = 5 are kept from position 5, giving "Equal"; the next three names must then be
        // FPOrdEqual64, FPUnordEqual32 and FPUnordEqual64.
        const std::string stem = base.substr(family.prefix_length, base.size() - family.prefix_length - 2);
        const std::string first_prefix = base.substr(0, family.prefix_length);
        EXPECT_EQ(Name(Next(family.first, 1)), first_prefix + stem + "64");
        EXPECT_EQ(Name(Next(family.first, 2)), family.second_pair_prefix + stem + "32");
        EXPECT_EQ(Name(Next(family.first, 3)), family.second_pair_prefix + stem + "64");
    }
}

TEST(OpcodeTable, DwordCountFamiliesAreConsecutive) {
    for (const Opcode first : {Opcode::LoadBufferU32, Opcode::LoadBufferF32,
                               Opcode::StoreBufferU32, Opcode::StoreBufferF32}) {
        const std::string base = Name(first);
        // The form for n dwords lies n - 1 after the first, so LoadBufferU32x3 is LoadBufferU32
        // plus 2. The loop starts at 2 because the single-dword name has no "x" suffix.
        for (u32 n = 2; n <= 4; ++n) {
            EXPECT_EQ(Name(Next(first, n - 1)), base + "x" + std::to_string(n));
        }
    }
}

} // namespace
} // namespace Shader::IR
