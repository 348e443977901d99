#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_spirv.h"
#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/resource.h"
#include "compute_runner.h"
#include "lavapipe_profile.h"
#include "spirv_check.h"
#include "test_program.h"

// User data, constants and patches as the emitters read them, on programs
// written by hand.
namespace Shader::Backend::SPIRV {
namespace {

using Shader::IR::IrTest::FailureText;
using SpirvTest::TestProgram;

constexpr u32 kU32Access = static_cast<u32>(IR::Type::U32);

BufferResource OutputBuffer() {
    BufferResource resource;
    resource.inline_dwords = {0x1000, 0, 64, 0};
    resource.access_types = kU32Access;
    resource.written = 1;
    return resource;
}

BufferResource FlattenedBuffer() {
    BufferResource resource;
    resource.binding_kind = BufferType::Flatbuf;
    resource.access_types = kU32Access;
    return resource;
}

class EmitContextReadsTest : public SpirvTest::LavapipeSuite {
protected:
    // Runs a one-invocation compute program whose binding 0 is a 64-dword
    // output, binding 1 (if any) the flattened words; returns the output.
    std::vector<u32> Run(TestProgram& test, Bindings bindings, const PushData& push,
                         const std::vector<u32>& flattened = {}) {
        test.runtime_info.hw_info.compute.workgroup_size = {1, 1, 1};
        const std::vector<u32> words =
            EmitSPIRV(profile, test.runtime_info, test.program, bindings);
        EXPECT_EQ(SpirvTest::Validate(words), "");
        text = SpirvTest::Disassemble(words);
        SpirvTest::StorageBuffer out{*instance, 256};
        SpirvTest::StorageBuffer flat{*instance, 256};
        std::ranges::copy(flattened, flat.As<u32>().begin());
        SpirvTest::ComputeDispatch dispatch{.words = words, .descriptors = {}};
        dispatch.descriptors.push_back({.buffer = {.buffer = out.Handle(), .range = VK_WHOLE_SIZE}});
        if (!flattened.empty()) {
            dispatch.descriptors.push_back(
                {.buffer = {.buffer = flat.Handle(), .range = VK_WHOLE_SIZE}});
        }
        std::memcpy(dispatch.push.data(), &push, sizeof(push));
        SpirvTest::RunCompute(*instance, dispatch);
        const std::span<const u32> result = out.As<const u32>();
        return {result.begin(), result.end()};
    }

    std::string text;
};

// The register's slot counts the pushed registers below it, after those the
// earlier stages pushed; the loaded value carries the register's name.
TEST_F(EmitContextReadsTest, UserDataSlotsFollowTheMaskAndEarlierStages) {
    struct Case {
        u32 mask;
        u32 pushed_before;
        u32 reg;
        u32 slot;
    };
    const Case cases[] = {
        {0b1011, 0, 3, 2},
        {0b1, 5, 0, 5},
        {0xFFFF, 0, 15, 15},
        {0b1000'0000'0001, 3, 11, 4},
    };
    PushData push{};
    for (u32 i = 0; i < PushData::kNumUserData; ++i) {
        push.ud_regs[i] = 100 + i;
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reg);
        TestProgram test{SwStage::Compute, HwStage::Compute};
        test.info.user_data_used = c.mask;
        test.info.buffers.push_back(OutputBuffer());
        IR::Block* block = test.NewBlock();
        IR::IREmitter ir{*block};
        const IR::U32 value = ir.GetUserData(static_cast<IR::ScalarReg>(c.reg));
        ir.StoreBufferU32(1, ir.Imm32(0u), ir.Imm32(0u), value, {});
        test.AddBlock(block);
        test.Node(TestProgram::NodeType::Return);
        const std::vector<u32> out = Run(test, {.user_data = c.pushed_before}, push);
        EXPECT_EQ(out[0], 100 + c.slot);
        EXPECT_TRUE(std::regex_search(text, std::regex{"OpName %\\w+ \"ud_" +
                                                       std::to_string(c.reg) + "\""}))
            << text;
    }
}

// A constant with a flattened slot reads that dword of the flattened buffer.
TEST_F(EmitContextReadsTest, ReadConstReadsItsFlattenedSlot) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    test.info.buffers.push_back(OutputBuffer());
    test.info.buffers.push_back(FlattenedBuffer());
    IR::Block* block = test.NewBlock();
    IR::IREmitter ir{*block};
    const IR::Value base = ir.CompositeConstruct(ir.Imm32(0x5000u), ir.Imm32(0u));
    const IR::U32 first = ir.ReadConst(base, ir.Imm32(0u));
    first.Inst()->SetFlags<u64>(20);
    const IR::U32 second = ir.ReadConst(base, ir.Imm32(1u));
    second.Inst()->SetFlags<u64>(23);
    ir.StoreBufferU32(1, ir.Imm32(0u), ir.Imm32(0u), first, {});
    ir.StoreBufferU32(1, ir.Imm32(0u), ir.Imm32(1u), second, {});
    test.AddBlock(block);
    test.Node(TestProgram::NodeType::Return);
    std::vector<u32> flattened(64);
    for (u32 i = 0; i < flattened.size(); ++i) {
        flattened[i] = 0xF1A7'0000u + i;
    }
    const std::vector<u32> out = Run(test, {}, PushData{}, flattened);
    EXPECT_EQ(out[0], 0xF1A7'0014u);
    EXPECT_EQ(out[1], 0xF1A7'0017u);
}

// Without a slot and without direct memory access there is nothing the
// constant could be read from: the shader fails, named, instead of reading
// some other dword.
TEST_F(EmitContextReadsTest, ReadConstWithoutASlotFailsTheShader) {
    TestProgram test{SwStage::Compute, HwStage::Compute};
    test.info.buffers.push_back(OutputBuffer());
    test.info.buffers.push_back(FlattenedBuffer());
    test.info.program_hash = 0xC0FFEE;
    IR::Block* block = test.NewBlock();
    IR::IREmitter ir{*block};
    const IR::Value base = ir.CompositeConstruct(ir.Imm32(0x5000u), ir.Imm32(0u));
    ir.StoreBufferU32(1, ir.Imm32(0u), ir.Imm32(0u), ir.ReadConst(base, ir.Imm32(3u)), {});
    test.AddBlock(block);
    test.Node(TestProgram::NodeType::Return);
    Bindings bindings;
    const std::string failure =
        FailureText([&] { EmitSPIRV(profile, test.runtime_info, test.program, bindings); });
    EXPECT_NE(failure.find("Shader 0xc0ffee reads a constant that has no flattened slot"),
              std::string::npos)
        << failure;
}

// Only generic patch components are read back; any other patch number stops
// instead of leaving the read without a value.
TEST_F(EmitContextReadsTest, GetPatchOutsideTheGenericComponentsStops) {
    for (const u32 patch : {0u, 5u, 126u}) {
        SCOPED_TRACE(patch);
        TestProgram test{SwStage::TessellationEval, HwStage::Vertex};
        IR::Block* block = test.NewBlock();
        IR::IREmitter ir{*block};
        static_cast<void>(ir.GetPatch(static_cast<IR::Patch>(patch)));
        test.AddBlock(block);
        test.Node(TestProgram::NodeType::Return);
        Bindings bindings;
        const std::string failure =
            FailureText([&] { EmitSPIRV(profile, test.runtime_info, test.program, bindings); });
        EXPECT_NE(failure.find("Assertion Failed!\nPatch "), std::string::npos) << failure;
    }
}

// On a device with the AMD explicit-vertex-parameter extension the
// barycentric inputs are the AMD ones, two components wide: GCN's components
// index them directly, even where the KHR extension is also present (its
// leading weight is what the shift skips).
TEST_F(EmitContextReadsTest, AmdBarycentricsAreIndexedByTheGcnComponent) {
    for (const bool khr : {false, true}) {
        SCOPED_TRACE(khr);
        Profile both = profile;
        both.support_explicit_vertex_parameter = 1;
        both.support_fragment_barycentric = khr;
        TestProgram test{SwStage::Fragment, HwStage::Fragment};
        test.info.attr_reads[static_cast<std::size_t>(IR::Attribute::BaryCoordNoPersp)] = 0x3;
        IR::Block* block = test.NewBlock();
        IR::IREmitter ir{*block};
        static_cast<void>(ir.GetAttribute(IR::Attribute::BaryCoordNoPersp, 1));
        test.AddBlock(block);
        test.Node(TestProgram::NodeType::Return);
        Bindings bindings;
        const std::vector<u32> words = EmitSPIRV(both, test.runtime_info, test.program, bindings);
        EXPECT_EQ(SpirvTest::Validate(words), "");
        // The component the access chain into the AMD input selects.
        const std::string text = SpirvTest::Disassemble(words);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(text, match,
                                      std::regex{"OpDecorate (%\\w+) BuiltIn BaryCoordNoPerspAMD"}))
            << text;
        const std::string variable = match[1];
        ASSERT_TRUE(std::regex_search(
            text, match, std::regex{"OpAccessChain %\\w+ " + variable + " (%\\w+)"}))
            << text;
        const std::string index = match[1];
        ASSERT_TRUE(
            std::regex_search(text, match, std::regex{index + " = OpConstant %\\w+ (\\d+)"}))
            << text;
        EXPECT_EQ(match[1], "1") << text;
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV
