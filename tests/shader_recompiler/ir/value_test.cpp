/*
 * Checks the small value types that the IR is built from: equality and hashing of Value, the type
 * check on typed values, printed names, and arithmetic on registers and attributes. Equality and
 * hashing both look at the type tag first and then at the payload bits, so that values can serve
 * as keys in hash maps. Unsupported types and out-of-range results must stop with a message, which
 * the tests capture and match. Most of the checks are tables of values chosen at the borders of
 * their ranges.
 */
#include <cmath>
#include <limits>
#include <unordered_map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shader_recompiler/ir/value.h"
#include "shader_recompiler/ir/ir_test_util.h"

namespace Shader::IR {
namespace {

using testing::HasSubstr;

TEST(IrValue, EqualityAndHashByTagAndPayload) {
    IrTest::Pools pools;
    Block* block = pools.NewBlock();
    block->AppendNewInst(Opcode::UndefU32, {});
    block->AppendNewInst(Opcode::UndefU32, {});
    Inst* first = &block->front();
    Inst* second = &block->back();
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();

    // Equality is by tag and bits, not by numeric value. 7 as u16 differs from 7 as u32, and 0.0
    // differs from -0.0, while a NaN equals a NaN with the same bits. Strings are compared by
    // content, and a null string is allowed on one side.
    const struct {
        Value a;
        Value b;
        bool equal;
    } cases[] = {
        {Value{}, Value{}, true},
        {Value{first}, Value{first}, true},
        {Value{first}, Value{second}, false},
        {Value{true}, Value{true}, true},
        {Value{true}, Value{u8{1}}, false},
        {Value{u8{7}}, Value{u8{7}}, true},
        {Value{u16{7}}, Value{u32{7}}, false},
        {Value{u32{7}}, Value{u32{7}}, true},
        {Value{u32{7}}, Value{u64{7}}, false},
        {Value{u64{1} << 40}, Value{u64{1} << 40}, true},
        {Value{0.0f}, Value{-0.0f}, false},
        {Value{nan}, Value{nan}, true},
        {Value{1.0f}, Value{1.0}, false},
        {Value{-0.0}, Value{0.0}, false},
        {Value::F16Bits(0x3c00), Value::F16Bits(0x3c00), true},
        {Value{ScalarReg{4}}, Value{ScalarReg{4}}, true},
        {Value{ScalarReg{4}}, Value{VectorReg{4}}, false},
        {Value{Attribute::Param3}, Value{Attribute::Param3}, true},
        {Value{Attribute::Param3}, Value{Attribute::Param4}, false},
        {Value{"abc"}, Value{"abc"}, true},
        {Value{"abc"}, Value{"abd"}, false},
        {Value{static_cast<const char*>(nullptr)}, Value{"abc"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << NameOf(c.a.Type()) << " vs " << NameOf(c.b.Type());
        EXPECT_EQ(c.a != c.b, !c.equal);
        // Equal values must hash alike for use as map keys. String literals are left out because
        // hashing one stops.
        if (c.equal && c.a.Type() != Type::StringLiteral) {
            EXPECT_EQ(c.a.Hash(), c.b.Hash());
        }
    }
    EXPECT_NE(Value{0.0f}.Hash(), Value{-0.0f}.Hash());
    // An instruction hashes to its own address, without any mixing.
    EXPECT_EQ(Value{first}.Hash(), reinterpret_cast<u64>(first));

    // Uses of one instruction group under one key.
    std::unordered_map<Value, int> counts;
    ++counts[Value{first}];
    ++counts[Value{first}];
    ++counts[Value{u32{3}}];
    // The two uses of the first instruction share an entry and the immediate has its own, giving
    // two keys for three increments.
    EXPECT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[Value{first}], 2);
}

TEST(IrValue, HashFollowsTheMixOfTagAndPayload) {
    // Restates the hash step so that the results are pinned exactly. The tag is mixed into a zero
    // seed, and the outcome becomes the seed for the payload.
    const auto mix = [](u64 seed, u64 v) { return v ^ (seed + 0x9E3779B9ULL + (v << 12) + (v >> 4)); };
    // An empty value has no payload, so the tag is mixed in and nothing follows.
    EXPECT_EQ(Value{}.Hash(), mix(0, 0));
    EXPECT_EQ(Value{u32{5}}.Hash(), mix(mix(0, 0x200), 5));
    EXPECT_EQ(Value{true}.Hash(), mix(mix(0, 0x40), 1));
    // Floats contribute their bits: 2.0f is 0x40000000.
    EXPECT_EQ(Value{2.0f}.Hash(), mix(mix(0, 0x1000), 0x40000000));
}

TEST(IrValue, UnsupportedTagsStop) {
    const Value virtual_reg{VirtualReg{1, Type::U32}};
    const Value patch{Patch::TessellationLodTop};
    EXPECT_THAT(IrTest::FailureText([&] { (void)virtual_reg.Hash(); }),
                HasSubstr("Unreachable code!\nInvalid type VirtualReg"));
    // The tags match here, so the comparison goes on to the payload, where Patch has no case.
    // Comparing a value with itself takes no shortcut.
    EXPECT_THAT(IrTest::FailureText([&] { (void)(patch == patch); }),
                HasSubstr("Unreachable code!\nInvalid type Patch"));
    EXPECT_THAT(IrTest::FailureText([&] { (void)Value{"x"}.Hash(); }),
                HasSubstr("Invalid type StringLiteral"));
    // Different tags never reach the payload.
    EXPECT_FALSE(virtual_reg == patch);
}

TEST(IrValue, TypedValuesCheckTheirTypes) {
    // A typed value may allow several types, but it still reports the one it actually holds.
    const U32F32 either{Value{1.0f}};
    EXPECT_EQ(either.Type(), Type::F32);
    const U32U64 wide{Value{u64{3}}};
    EXPECT_EQ(wide.U64(), 3u);
    EXPECT_THAT(IrTest::FailureText([] { U32 value{Value{1.0f}}; }),
                HasSubstr("Assertion Failed!\nIncompatible types U32 and F32"));
    // The message lists the accepted types joined by a bar, and an empty value has the type Void,
    // which isn't among them.
    EXPECT_THAT(IrTest::FailureText([] { F32F64 value{Value{}}; }),
                HasSubstr("Incompatible types F32|F64 and Void"));
}

TEST(IrNames, TypesAttributesPatchesAndRegisters) {
    EXPECT_EQ(NameOf(Type::Void), "Void");
    EXPECT_EQ(NameOf(Type::U32 | Type::F32), "U32|F32");
    EXPECT_EQ(NameOf(Type::Opaque | Type::StringLiteral), "Opaque|StringLiteral");
    // A bit that belongs to no type adds no name, so the result is an empty string and not a
    // failure.
    EXPECT_EQ(NameOf(static_cast<Type>(1u << 27)), "");
    EXPECT_EQ(fmt::format("{}", Type::F64x4), "F64x4");

    // The entries sit at the edges of the attribute groups and in the gaps between them. A number
    // without an attribute, such as 10, 16 or 101, prints as reserved together with its value.
    const struct {
        u64 value;
        const char* name;
    } attributes[] = {
        {0, "RenderTarget0"},  {7, "RenderTarget7"},       {8, "Depth"},
        {9, "Null"},           {10, "<reserved attribute 10>"}, {12, "Position0"},
        {15, "Position3"},     {16, "<reserved attribute 16>"}, {32, "Param0"},
        {63, "Param31"},       {64, "ClipDistance"},        {78, "FragCoord"},
        {85, "BaryCoordPullModel"}, {92, "TessFactorsBufferBase"}, {100, "IsHelperInvocation"},
        {101, "<reserved attribute 101>"},
    };
    for (const auto& a : attributes) {
        EXPECT_EQ(NameOf(static_cast<Attribute>(a.value)), a.name);
    }
    EXPECT_EQ(NameOf(Patch::TessellationLodInteriorV), "TessellationLodInteriorV");
    EXPECT_EQ(NameOf(static_cast<Patch>(9)), "Component3");

    EXPECT_EQ(fmt::format("{}", VirtualReg{3, Type::U32}), "REG3_U32");
    EXPECT_EQ(fmt::format("{} {}", ScalarReg{103}, VectorReg{255}), "SGPR103 VGPR255");
    // A virtual register can't have the Opaque type, so construction already fails.
    EXPECT_THAT(IrTest::FailureText([] { VirtualReg reg{0, Type::Opaque}; }),
                HasSubstr("Assertion Failed!"));
}

TEST(IrNames, RegisterAndAttributeArithmetic) {
    EXPECT_EQ(VectorReg{250} + 5, VectorReg{255});
    EXPECT_EQ(Attribute::Param0 + 31, Attribute::Param31);
    // 250 + 5 reaches the last vector register, 255, and one more step is refused.
    EXPECT_THAT(IrTest::FailureText([] { (void)(VectorReg{250} + 6); }),
                HasSubstr("Unreachable code!\nOverflow on register arithmetic"));
    EXPECT_THAT(IrTest::FailureText([] { (void)(VectorReg{2} + -3); }),
                HasSubstr("Underflow on register arithmetic"));
    // Param0 is 32, so adding 32 gives 64, which is ClipDistance. The result would be a valid
    // attribute, but arithmetic must not leave the parameter group.
    EXPECT_THAT(IrTest::FailureText([] { (void)(Attribute::Param0 + 32); }),
                HasSubstr("Unreachable code!\nOverflow on register arithmetic"));
    // RenderTarget0 has the value 0, so a step down would fall below the first attribute.
    EXPECT_THAT(IrTest::FailureText([] { (void)(Attribute::RenderTarget0 + -1); }),
                HasSubstr("Unreachable code!\nUnderflow on register arithmetic"));
}

} // namespace
} // namespace Shader::IR
