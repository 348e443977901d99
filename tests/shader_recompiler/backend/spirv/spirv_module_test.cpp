/*
 * Builds small SPIR-V modules through the module builder and checks the results with SPIRV-Tools.
 * The tests cover declarations made in shuffled order, ids shared between equal types and
 * constants, phi operands filled in after the functions exist, and imports that come with the
 * instructions needing them. Where words are wanted, types and function bodies are built first,
 * deferred phis are patched next, and Assemble turns the module into words for Validate, which
 * returns an empty string for a valid module.
 */
#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/builder/spirv_module.h"
#include "spirv_check.h"

namespace SpirvBuilder {
namespace {

// A compute module: one storage buffer of u32 whose element at the invocation
// index gets a value, with its declarations made through a list of steps
// that may run in any order.
struct ComputeModule {
    Module module{0x10600};
    Id u32_type, uvec3, buffer_var, invocation_id, main;
    // The steps capture this, so the struct must stay where it was constructed: a copy or move
    // would carry steps that still act on the old object.
    std::vector<std::function<void()>> unordered_steps;

    // Makes the types, variables and function body in one fixed order, because the ids handed out
    // here must agree between rounds for the words to compare equal. Only the work left in
    // unordered_steps may move.
    ComputeModule() {
        u32_type = module.OpTypeInt(32, 0);
        uvec3 = module.OpTypeVector(u32_type, 3);
        const Id array = module.OpTypeRuntimeArray(u32_type);
        const Id block = module.OpTypeStruct({array});
        buffer_var = module.AddGlobalVariable(
            module.OpTypePointer(spv::StorageClassStorageBuffer, block),
            spv::StorageClassStorageBuffer);
        invocation_id = module.AddGlobalVariable(
            module.OpTypePointer(spv::StorageClassInput, uvec3), spv::StorageClassInput);
        const Id void_type = module.OpTypeVoid();
        main = module.OpFunction(void_type, spv::FunctionControlMaskNone,
                                 module.OpTypeFunction(void_type));
        module.AddLabel();
        const Id index = module.OpCompositeExtract(u32_type, module.OpLoad(uvec3, invocation_id),
                                                   {0u});
        // The first index picks member 0 of the block, the runtime array, and the second picks the
        // element.
        const Id pointer = module.OpAccessChain(
            module.OpTypePointer(spv::StorageClassStorageBuffer, u32_type), buffer_var,
            {module.Constant(u32_type, 0u), index});
        // Element i receives i + 7, so invocation 3 stores 10.
        module.OpStore(pointer, module.OpIAdd(u32_type, index, module.Constant(u32_type, 7u)));
        module.OpReturn();
        module.OpFunctionEnd();

        // Some capabilities and extensions here are not needed by the body. They put several
        // entries of one kind into the module, so that a dependence on call order would show up in
        // the words.
        unordered_steps = {
            [this] { module.AddCapability(spv::CapabilityShader); },
            [this] { module.AddCapability(spv::CapabilityInt64); },
            [this] { module.AddCapability(spv::CapabilitySignedZeroInfNanPreserve); },
            [this] { module.AddExtension("SPV_KHR_float_controls"); },
            [this] { module.AddExtension("SPV_KHR_shader_draw_parameters"); },
            [this] { module.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main",
                                          {buffer_var, invocation_id}); },
            [this] { module.AddExecutionMode(main, spv::ExecutionModeLocalSize, {64u, 1u, 1u}); },
            [this] { module.AddExecutionMode(main, spv::ExecutionModeSignedZeroInfNanPreserve,
                                             {32u}); },
            [this] { module.Name(main, "main"); },
            [this] { module.Name(buffer_var, "data"); },
            [this] { module.Decorate(buffer_var, spv::DecorationBinding, {0u}); },
            [this] { module.Decorate(buffer_var, spv::DecorationDescriptorSet, {0u}); },
            [this] { module.Decorate(invocation_id, spv::DecorationBuiltIn,
                                     {static_cast<u32>(spv::BuiltInGlobalInvocationId)}); },
            [this] { module.Decorate(module.OpTypeRuntimeArray(u32_type),
                                     spv::DecorationArrayStride, {4u}); },
            [this] {
                // Asking for the array and struct again yields the ids made in the constructor. If
                // these calls created new types, the decorations would miss the buffer's block and
                // the ids would depend on when the step ran.
                const Id block = module.OpTypeStruct({module.OpTypeRuntimeArray(u32_type)});
                module.Decorate(block, spv::DecorationBlock);
                module.MemberDecorate(block, 0, spv::DecorationOffset, {0u});
            },
        };
    }
};

// Assembles the same module eight times with its steps in different orders and expects identical
// words. Each round starts from a fresh ComputeModule, so nothing carries over except the
// reference words and the random state.
TEST(SpirvModuleTest, ShuffledCallOrdersAssembleToTheSameValidWords) {
    std::vector<u32> first;
    // The fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 random{1234};
    for (int round = 0; round < 8; ++round) {
        ComputeModule compute;
        std::vector<std::size_t> order(compute.unordered_steps.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        // Round 0 keeps the listed order and supplies the reference words for the later rounds.
        if (round > 0) {
            std::shuffle(order.begin(), order.end(), random);
        }
        // Adding a capability or extension twice changes nothing.
        compute.module.AddCapability(spv::CapabilityShader);
        compute.module.AddExtension("SPV_KHR_float_controls");
        // The two additions above are already in the module here, so their twins in the list are
        // the repeats, and these land at a shuffled position.
        for (const std::size_t i : order) {
            compute.unordered_steps[i]();
        }
        const std::vector<u32> words = compute.module.Assemble();
        // An assertion rather than an expectation: it ends the test at the first invalid module,
        // as comparing later rounds with broken words would tell nothing.
        ASSERT_EQ(SpirvTest::Validate(words), "") << "round " << round;
        if (round == 0) {
            first = words;
        } else {
            EXPECT_EQ(words, first) << "round " << round;
        }
    }
}

// Compares ids only. The module is never assembled, so it needs no capability, entry point or
// function.
TEST(SpirvModuleTest, EqualTypesAndConstantsShareOneId) {
    Module module;
    const Id u32_type = module.OpTypeInt(32, 0);
    EXPECT_EQ(module.OpTypeInt(32, 0), u32_type);
    // Signedness is part of the type's identity, not just the width.
    EXPECT_NE(module.OpTypeInt(32, 1), u32_type);
    const Id f32_type = module.OpTypeFloat(32);
    EXPECT_EQ(module.OpTypeVector(f32_type, 4), module.OpTypeVector(f32_type, 4));
    EXPECT_NE(module.OpTypeVector(f32_type, 4), module.OpTypeVector(f32_type, 3));
    EXPECT_EQ(module.OpTypePointer(spv::StorageClassInput, f32_type),
              module.OpTypePointer(spv::StorageClassInput, f32_type));
    EXPECT_NE(module.OpTypePointer(spv::StorageClassInput, f32_type),
              module.OpTypePointer(spv::StorageClassOutput, f32_type));
    EXPECT_EQ(module.Constant(u32_type, 5u), module.Constant(u32_type, 5u));
    EXPECT_NE(module.Constant(u32_type, 5u), module.Constant(u32_type, 6u));
    // The same bits of another type are another constant.
    EXPECT_NE(module.Constant(u32_type, 0x3f800000u), module.Constant(f32_type, 1.0f));
    EXPECT_EQ(module.Constant(f32_type, 1.0f), module.Constant(f32_type, 1.0f));
    const Id u64_type = module.OpTypeInt(64, 0);
    // A 64-bit literal fills two words: 1 << 40 has low word 0 and high word 0x100.
    EXPECT_EQ(module.Constant(u64_type, u64{1} << 40), module.Constant(u64_type, u64{1} << 40));
    EXPECT_NE(module.Constant(u64_type, u64{1} << 40), module.Constant(u64_type, u64{1}));
    EXPECT_EQ(module.OpTypeStruct({u32_type, f32_type}), module.OpTypeStruct({u32_type, f32_type}));
    // Member order counts: the same two members swapped make another struct.
    EXPECT_NE(module.OpTypeStruct({u32_type, f32_type}), module.OpTypeStruct({f32_type, u32_type}));
    const Id two = module.Constant(u32_type, 2u);
    // This leans on the sharing of types checked above, since the vector type is requested anew
    // for each composite and a differing type id would make the constants differ.
    EXPECT_EQ(module.OpConstantComposite(module.OpTypeVector(u32_type, 2), {two, two}),
              module.OpConstantComposite(module.OpTypeVector(u32_type, 2), {two, two}));
    // Variables are never merged.
    const Id pointer = module.OpTypePointer(spv::StorageClassPrivate, u32_type);
    EXPECT_NE(module.AddGlobalVariable(pointer, spv::StorageClassPrivate),
              module.AddGlobalVariable(pointer, spv::StorageClassPrivate));
}

// Deferred phis in two functions, labels placed after they are branched to,
// a local variable with an initialiser, extended instructions of every set
// and the generated methods of each operand shape.
TEST(SpirvModuleTest, DeferredPhisPatchInCreationOrderAcrossFunctions) {
    Module module{0x10600};
    module.AddCapability(spv::CapabilityShader);
    module.AddCapability(spv::CapabilityInt64);
    const Id void_type = module.OpTypeVoid();
    const Id bool_type = module.OpTypeBool();
    const Id u32_type = module.OpTypeInt(32, 0);
    const Id f32_type = module.OpTypeFloat(32);
    const Id function_type = module.OpTypeFunction(u32_type, {u32_type});

    // What the patch callback needs to complete one phi: both predecessor labels and the value
    // computed in each.
    struct PhiRecord {
        Id then_label, else_label, then_value, else_value;
    };
    std::vector<PhiRecord> records;
    std::vector<Id> functions;
    // Both functions have the same shape and differ in the bound they compare with, 10 and then
    // 11. With parameter 4 the first takes the then branch and returns 4 + 3 = 7; with 12 it takes
    // the else branch and returns max(12.0, 2.0) = 12.
    for (u32 f = 0; f < 2; ++f) {
        const Id function = module.OpFunction(u32_type, spv::FunctionControlMaskNone, function_type);
        const Id parameter = module.OpFunctionParameter(u32_type);
        module.AddLabel();
        // SPIR-V wants function variables at the start of the first block, so this comes right
        // after the label.
        const Id counter = module.AddLocalVariable(
            module.OpTypePointer(spv::StorageClassFunction, u32_type), spv::StorageClassFunction,
            module.Constant(u32_type, 3u));
        // These calls only reserve ids, so that the branch can name its targets before the blocks
        // are placed with AddLabel.
        const Id then_label = module.OpLabel();
        const Id else_label = module.OpLabel();
        const Id merge_label = module.OpLabel();
        const Id condition =
            module.OpULessThan(bool_type, parameter, module.Constant(u32_type, 10u + f));
        // The merge instruction must come directly before the conditional branch it belongs to.
        module.OpSelectionMerge(merge_label, spv::SelectionControlMaskNone);
        module.OpBranchConditional(condition, then_label, else_label);
        module.AddLabel(then_label);
        const Id then_value = module.OpIAdd(u32_type, parameter, module.OpLoad(u32_type, counter));
        module.OpBranch(merge_label);
        module.AddLabel(else_label);
        const Id else_value = module.OpConvertFToU(
            u32_type, module.OpFMax(f32_type, module.OpConvertUToF(f32_type, parameter),
                                    module.Constant(f32_type, 2.0f)));
        module.OpBranch(merge_label);
        module.AddLabel(merge_label);
        // Created with the labels swapped: the callback puts them right.
        const Id phi = module.DeferredOpPhi(u32_type, {else_label, then_label});
        // The phi's id is usable at once, although its operands are settled only by
        // PatchDeferredPhis.
        module.OpReturnValue(phi);
        module.OpFunctionEnd();
        // Records are stored in the order the phis are created, which the callback relies on to
        // find the right one.
        records.push_back({then_label, else_label, then_value, else_value});
        functions.push_back(function);
    }
    const Id main = module.OpFunction(void_type, spv::FunctionControlMaskNone,
                                      module.OpTypeFunction(void_type));
    module.AddLabel();
    // With argument 1 the second function takes its then branch, as 1 < 11, and returns 1 + 3 = 4.
    module.OpFunctionCall(u32_type, functions[1], {module.Constant(u32_type, 1u)});
    module.OpReturn();
    module.OpFunctionEnd();
    module.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", {});
    module.AddExecutionMode(main, spv::ExecutionModeLocalSize, {1u, 1u, 1u});

    std::vector<std::pair<std::size_t, Id>> calls;
    std::size_t phi_index = 0;
    // The callback runs once per phi operand, with the operand's index and the parent label given
    // at creation, and returns the value and label to write there.
    module.PatchDeferredPhis([&](std::size_t index, Id parent) {
        calls.emplace_back(index, parent);
        const PhiRecord& record = records[phi_index];
        // Index 1 is the phi's last operand, so the next call belongs to the next record. The
        // reference was bound before the increment, so the return below still reads the current
        // one.
        if (index == 1) {
            ++phi_index;
        }
        // Index 0 was created with else_label and gets the then pair. Value and label must change
        // together: then_value is defined only in the then block, so pairing it with else_label
        // would not validate.
        return index == 0 ? std::pair{record.then_value, record.then_label}
                          : std::pair{record.else_value, record.else_label};
    });
    // The expected parents are the swapped ones from creation, not the labels the callback
    // returns.
    const std::vector<std::pair<std::size_t, Id>> expected{
        {0, records[0].else_label}, {1, records[0].then_label},
        {0, records[1].else_label}, {1, records[1].then_label}};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(SpirvTest::Validate(module.Assemble()), "");
}

TEST(SpirvModuleTest, GeneratedMethodsOfEachOperandShapeAssemble) {
    Module module{0x10600};
    module.AddCapability(spv::CapabilityShader);
    const Id void_type = module.OpTypeVoid();
    const Id u32_type = module.OpTypeInt(32, 0);
    const Id f32_type = module.OpTypeFloat(32);
    const Id vec3 = module.OpTypeVector(f32_type, 3);
    const Id buffer_struct = module.OpTypeStruct({module.OpTypeRuntimeArray(u32_type)});
    // The repeated type request returns the id already used in the struct, so the stride lands on
    // that member's array type.
    module.Decorate(module.OpTypeRuntimeArray(u32_type), spv::DecorationArrayStride, {4u});
    module.Decorate(buffer_struct, spv::DecorationBlock);
    module.MemberDecorate(buffer_struct, 0, spv::DecorationOffset, {0u});
    // A literal string (and its OpString result) and a debug name.
    const Id source_name = module.OpString("shader.comp");
    module.OpSource(spv::SourceLanguageUnknown, 100, source_name);
    const Id buffer = module.AddGlobalVariable(
        module.OpTypePointer(spv::StorageClassStorageBuffer, buffer_struct),
        spv::StorageClassStorageBuffer);
    module.Decorate(buffer, spv::DecorationBinding, {0u});
    module.Decorate(buffer, spv::DecorationDescriptorSet, {0u});
    module.Name(buffer, "out_words");
    const Id main = module.OpFunction(void_type, spv::FunctionControlMaskNone,
                                      module.OpTypeFunction(void_type));
    module.AddLabel();
    // Addresses member 0 of the block, then element 1 of its array.
    const Id element = module.OpAccessChain(
        module.OpTypePointer(spv::StorageClassStorageBuffer, u32_type), buffer,
        {module.Constant(u32_type, 0u), module.Constant(u32_type, 1u)});
    // An optional operand with its parameter, and without.
    const Id loaded = module.OpLoad(u32_type, element, spv::MemoryAccessAlignedMask, {4u});
    const Id plain = module.OpLoad(u32_type, element);
    // A variadic operand.
    const Id one = module.Constant(f32_type, 1.0f);
    const Id vector = module.OpCompositeConstruct(vec3, {one, one, one});
    // The length of (1, 1, 1) is about 1.73, which converts to 1 below. An element holding 5
    // therefore becomes 5 + 5 + 1 = 11.
    const Id length = module.OpLength(f32_type, vector);
    module.OpStore(element,
                   module.OpIAdd(u32_type, module.OpIAdd(u32_type, loaded, plain),
                                 module.OpConvertFToU(u32_type, length)),
                   spv::MemoryAccessNonPrivatePointerMask);
    module.OpReturn();
    module.OpFunctionEnd();
    // From SPIR-V 1.4 on, the interface lists the storage buffers an entry point uses, not only
    // its inputs and outputs.
    module.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", {buffer});
    module.AddExecutionMode(main, spv::ExecutionModeLocalSize, {1u, 1u, 1u});
    const std::vector<u32> words = module.Assemble();
    // NonPrivatePointer needs the Vulkan memory model: the validator names it.
    EXPECT_NE(SpirvTest::Validate(words).find("VulkanMemoryModel"), std::string::npos);
    module.AddCapability(spv::CapabilityVulkanMemoryModel);
    // The capability and the memory model are declared together. Changing both after the first
    // Assemble also shows that a module can be amended and assembled again.
    module.SetMemoryModel(spv::AddressingModelLogical, spv::MemoryModelVulkan);
    EXPECT_EQ(SpirvTest::Validate(module.Assemble()), "");
    const std::string text = SpirvTest::Disassemble(module.Assemble());
    EXPECT_NE(text.find("OpString \"shader.comp\""), std::string::npos);
    EXPECT_NE(text.find("Aligned 4"), std::string::npos) << text;
    // The test never imports this set itself; the import comes with OpLength.
    EXPECT_NE(text.find("OpExtInstImport \"GLSL.std.450\""), std::string::npos) << text;
    EXPECT_NE(text.find("Length"), std::string::npos) << text;
}

TEST(SpirvModuleTest, ExtendedSetsImportOnceAndNonSemanticAddsItsExtension) {
    Module module{0x10600};
    module.AddCapability(spv::CapabilityShader);
    const Id void_type = module.OpTypeVoid();
    const Id f32_type = module.OpTypeFloat(32);
    const Id main = module.OpFunction(void_type, spv::FunctionControlMaskNone,
                                      module.OpTypeFunction(void_type));
    module.AddLabel();
    const Id x = module.Constant(f32_type, 0.5f);
    // Two instructions of the same extended set, to see whether the second one reuses the import.
    module.OpSin(f32_type, module.OpCos(f32_type, x));
    // The format is passed as the id of an OpString, not as a literal.
    module.OpDebugPrintf(void_type, module.OpString("%f"), {x});
    module.OpReturn();
    module.OpFunctionEnd();
    module.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", {});
    module.AddExecutionMode(main, spv::ExecutionModeLocalSize, {1u, 1u, 1u});
    const std::vector<u32> words = module.Assemble();
    EXPECT_EQ(SpirvTest::Validate(words), "");
    const std::string text = SpirvTest::Disassemble(words);
    // The first and last occurrence coincide, so the set is not imported a second time.
    EXPECT_EQ(text.find("GLSL.std.450"), text.rfind("GLSL.std.450"));
    // No AddExtension call is made in this test, so the extension must come from using
    // OpDebugPrintf.
    EXPECT_NE(text.find("OpExtension \"SPV_KHR_non_semantic_info\""), std::string::npos);
    EXPECT_NE(text.find("NonSemantic.DebugPrintf"), std::string::npos);
}

} // namespace
} // namespace SpirvBuilder
