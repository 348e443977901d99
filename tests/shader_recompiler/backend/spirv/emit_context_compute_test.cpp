/*
 * Builds small SPIR-V compute modules by hand, runs them, and compares what they store with values
 * worked out on the CPU. Each test constructs an EmitContext, declares its buffers with
 * DefineWordBuffer, opens the function with BeginMain, emits calls to the helpers under test, and
 * closes with EndMain, whose words are validated before the dispatch. The order matters: buffers
 * take their binding numbers from a counter in the context, and the entry point lists the
 * variables gathered so far. The buffers handed to the dispatch must therefore follow the order of
 * declaration.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "shader_recompiler/backend/spirv/emit_context.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "compute_runner.h"
#include "lavapipe_profile.h"
#include "spirv_check.h"
#include "test_program.h"

// The helper functions of the emit context, run on lavapipe by compute
// modules written on an EmitContext, against C++ references.
namespace Shader::Backend::SPIRV {
namespace {

using SpirvTest::StorageBuffer;
using SpirvTest::TestProgram;

// Serves as both the shader's local size and the divisor for the number of groups, so invocation
// counts have to be multiples of it.
constexpr u32 kGroupSize = 64;

// The packed unsigned float of m mantissa bits nearest to v (ties to even);
// finite values beyond the largest one give the largest one.
u32 ReferencePack(f32 v, int m) {
    // The sign is tested before NaN and infinity, so -0.0, negative infinity and a NaN with the
    // sign bit set all give 0.
    const u32 bits = std::bit_cast<u32>(v);
    if (bits == 0 || (bits >> 31) != 0) {
        return 0;
    }
    if (std::isnan(v)) {
        return (31u << m) | 1;
    }
    if (std::isinf(v)) {
        return 31u << m;
    }
    const double x = v;
    int e;
    std::frexp(x, &e);
    // frexp returns a fraction in [0.5, 1), hence the step down by one.
    e -= 1; // x = f * 2^e, f in [1, 2)
    if (e < -14) {
        // Denormal codes count units of 2^-(m + 14). Rounding up to 1 << m needs no special case:
        // for m = 6 the result 64 is 0x40, which is exponent 1 with mantissa 0, the next code in
        // order.
        return static_cast<u32>(std::nearbyint(std::ldexp(x, m + 14)));
    }
    // n is the significand with its leading one, from 2^m to 2^(m + 1). For 1.0 and m = 6, e is 0
    // and n is 64; the mask below drops the leading one, leaving 15 << 6 = 0x3C0.
    double n = std::nearbyint(std::ldexp(x, m - e));
    // Rounding can carry into the next power of two. 65535 with m = 6 gives 127.998, which rounds
    // to 128, so n becomes 64 and e becomes 16; the range check has to come after this to catch
    // it.
    if (n >= std::ldexp(2.0, m)) {
        n /= 2;
        e += 1;
    }
    if (e > 15) {
        return (30u << m) | ((1u << m) - 1);
    }
    return (static_cast<u32>(e + 15) << m) | (static_cast<u32>(n) & ((1u << m) - 1));
}

// Widens a code to f32, ignoring bits above the exponent field. Zero and denormals have no
// implicit leading one.
f32 ReferenceUnpack(u32 packed, int m) {
    const u32 exponent = (packed >> m) & 31;
    const u32 mantissa = packed & ((1u << m) - 1);
    if (exponent == 0) {
        return static_cast<f32>(std::ldexp(static_cast<double>(mantissa), -(m + 14)));
    }
    if (exponent == 31) {
        // The mantissa lands in the lowest bits of the f32, not the highest: with m = 6, 0x7C0 is
        // infinity and 0x7C1 becomes 0x7F800001. The test compares bits, so the position counts.
        return std::bit_cast<f32>(0x7F800000u | mantissa);
    }
    return static_cast<f32>(
        std::ldexp(1.0 + std::ldexp(static_cast<double>(mantissa), -m), static_cast<int>(exponent) - 15));
}

class EmitContextComputeTest : public SpirvTest::LavapipeSuite {
protected:

    // A u32 storage buffer of the module at the next binding.
    static std::pair<Id, Id> DefineWordBuffer(EmitContext& ctx, Id element, u32 stride,
                                             std::string_view name) {
        const Id array = ctx.OpTypeRuntimeArray(element);
        const Id block = ctx.OpTypeStruct({array});
        // Equal element types share one array type, which the context itself may have decorated
        // already. Decorating it again would repeat the decoration on the same id, so the list
        // records the arrays that are done.
        if (std::ranges::find(ctx.strided_arrays, array) == ctx.strided_arrays.end()) {
            ctx.Decorate(array, spv::DecorationArrayStride, {stride});
            ctx.Decorate(block, spv::DecorationBlock);
            ctx.MemberDecorate(block, 0, spv::DecorationOffset, {0u});
            ctx.strided_arrays.push_back(array);
        }
        const Id variable = ctx.AddGlobalVariable(
            ctx.OpTypePointer(spv::StorageClassStorageBuffer, block), spv::StorageClassStorageBuffer);
        ctx.Decorate(variable, spv::DecorationBinding, {ctx.bindings.unified++});
        ctx.Decorate(variable, spv::DecorationDescriptorSet, {0u});
        ctx.Name(variable, name);
        // EndMain passes this list to the entry point; from SPIR-V 1.4 on, storage buffers the
        // shader uses must be listed there too.
        ctx.interfaces.push_back(variable);
        return {variable, ctx.OpTypePointer(spv::StorageClassStorageBuffer, element)};
    }

    // Opens main; returns it and the invocation index.
    static std::pair<Id, Id> BeginMain(EmitContext& ctx) {
        for (const spv::Capability capability :
             {spv::CapabilityInt8, spv::CapabilityInt16, spv::CapabilityInt64}) {
            ctx.AddCapability(capability);
        }
        const Id invocation = ctx.DefineVariable(ctx.u32_id[2], spv::BuiltInGlobalInvocationId,
                                                 spv::StorageClassInput);
        const Id main = ctx.OpFunction(ctx.void_id, spv::FunctionControlMaskNone,
                                       ctx.OpTypeFunction(ctx.void_id));
        // The block stays open on return: whatever the caller emits next becomes the body of main,
        // until EndMain.
        ctx.AddLabel();
        const Id index =
            ctx.OpCompositeExtract(ctx.u32_id[0], ctx.OpLoad(ctx.u32_id[2], invocation), {0u});
        return {main, index};
    }

    static std::vector<u32> EndMain(EmitContext& ctx, Id main) {
        ctx.OpReturn();
        ctx.OpFunctionEnd();
        ctx.AddEntryPoint(spv::ExecutionModelGLCompute, main, "main", ctx.interfaces);
        ctx.AddExecutionMode(main, spv::ExecutionModeLocalSize, {kGroupSize, 1u, 1u});
        return ctx.Assemble();
    }

};

// Returns f32 bit patterns. Values of 11-bit codes also cover the 10-bit format: even mantissas
// are its exact values, and odd ones lie halfway between two of its codes.
std::vector<u32> FloatSweep() {
    std::vector<u32> inputs;
    // Every 11- and 10-bit code's value and its neighbours.
    for (u32 code = 0; code < 0x800; ++code) {
        const f32 value = ReferenceUnpack(code, 6);
        if (!std::isfinite(value)) {
            continue;
        }
        inputs.push_back(std::bit_cast<u32>(value));
        inputs.push_back(std::bit_cast<u32>(std::nextafter(value, 0.0f)));
        inputs.push_back(std::bit_cast<u32>(std::nextafter(value, 1e30f)));
        // Halfway to the next code, where ties round to even.
        const f32 next = ReferenceUnpack(code + 1, 6);
        // The largest finite code, 0x7BF, is followed by infinity and so has no midpoint.
        if (std::isfinite(next)) {
            inputs.push_back(std::bit_cast<u32>((value + next) / 2));
        }
    }
    // 65024 and 64512 are the largest finite values for 6 and 5 mantissa bits. 64000 is a tie for
    // 5 bits: 62.5 units of 1024 round to the even 62.
    for (const f32 special :
         {0.0f, -0.0f, 1.0f, -1.0f, 65024.0f, 65535.0f, 65536.0f, 1e10f,
          std::numeric_limits<f32>::max(), std::numeric_limits<f32>::infinity(),
          -std::numeric_limits<f32>::infinity(), std::numeric_limits<f32>::denorm_min(),
          std::numeric_limits<f32>::min(), 64512.0f, 64000.0f}) {
        inputs.push_back(std::bit_cast<u32>(special));
    }
    for (const u32 nan : {0x7FC00000u, 0x7F800001u, 0xFFC00000u, 0x7FFFFFFFu}) {
        inputs.push_back(nan);
    }
    // A stride through every bit pattern: denormals, normals, huge values.
    for (u64 bits = 0; bits < (u64{1} << 32); bits += 65521) {
        // The counter needs 64 bits, as a u32 could never reach the bound of 2^32 and the loop
        // would not end.
        inputs.push_back(static_cast<u32>(bits));
    }
    // Whole groups make the dispatch reach every input, and at least 0x800 invocations are needed
    // to decode each 11-bit code once.
    while (inputs.size() % kGroupSize != 0 || inputs.size() < 0x800) {
        inputs.push_back(0);
    }
    return inputs;
}

TEST_F(EmitContextComputeTest, UfloatHelpersMatchTheReferenceOnEveryCodeAndAFloatSweep) {
    // Pins the references to known codes first, since the shader is judged only against them.
    EXPECT_EQ(ReferencePack(65024.0f, 6), 0x7BFu);
    EXPECT_EQ(ReferencePack(1.0f, 6), 0x3C0u);
    EXPECT_EQ(ReferenceUnpack(0x001, 6), std::ldexp(1.0f, -20));

    TestProgram test{SwStage::Compute, HwStage::Compute};
    IR::Block* block = test.NewBlock();
    IR::IREmitter ir{*block};
    const IR::Value vector = ir.CompositeConstruct(ir.Imm32(1.0f), ir.Imm32(2.0f), ir.Imm32(3.0f));
    // Inserting before end() appends; the result gives the instruction that the unpack takes as
    // its argument. The block itself is not emitted, only handed to the context through the
    // program.
    const IR::Value packed = IR::Value{&*block->PrependNewInst(
        block->end(), IR::Opcode::PackUfloat10_11_11, {vector})};
    block->AppendNewInst(IR::Opcode::UnpackUfloat10_11_11, {packed});
    test.AddBlock(block);
    Bindings bindings;
    EmitContext ctx{profile, test.runtime_info, test.program, bindings};
    ASSERT_TRUE(ctx.f32_to_uf11.IsValid() && ctx.uf11_to_f32.IsValid());

    const std::vector<u32> inputs = FloatSweep();
    const u32 n = static_cast<u32>(inputs.size());
    const auto [io, element_pointer] = DefineWordBuffer(ctx, ctx.u32_id[0], 4, "io");
    const auto [main, index] = BeginMain(ctx);
    // One buffer holds five slices of n words: inputs, uf11 codes, uf10 codes, then the decoded
    // uf11 and uf10 values. The leading zero index selects the block's only member, the array.
    const auto pointer = [&](u32 slice, Id i) {
        const Id slot = ctx.OpIAdd(ctx.u32_id[0], i, ctx.Constant(ctx.u32_id[0], slice * n));
        return ctx.OpAccessChain(element_pointer, io, {ctx.u32_zero_value, slot});
    };
    const Id value = ctx.OpBitcast(ctx.f32_id[0], ctx.OpLoad(ctx.u32_id[0], pointer(0, index)));
    ctx.OpStore(pointer(1, index), ctx.OpFunctionCall(ctx.u32_id[0], ctx.f32_to_uf11, {value}));
    ctx.OpStore(pointer(2, index), ctx.OpFunctionCall(ctx.u32_id[0], ctx.f32_to_uf10, {value}));
    // Invocations run well past the last code, so the masks wrap the index and later invocations
    // repeat earlier codes.
    const Id code11 = ctx.OpBitwiseAnd(ctx.u32_id[0], index, ctx.Constant(ctx.u32_id[0], 0x7FFu));
    const Id code10 = ctx.OpBitwiseAnd(ctx.u32_id[0], index, ctx.Constant(ctx.u32_id[0], 0x3FFu));
    ctx.OpStore(pointer(3, index),
                ctx.OpBitcast(ctx.u32_id[0],
                              ctx.OpFunctionCall(ctx.f32_id[0], ctx.uf11_to_f32, {code11})));
    ctx.OpStore(pointer(4, index),
                ctx.OpBitcast(ctx.u32_id[0],
                              ctx.OpFunctionCall(ctx.f32_id[0], ctx.uf10_to_f32, {code10})));
    const std::vector<u32> words = EndMain(ctx, main);
    ASSERT_EQ(SpirvTest::Validate(words), "");

    StorageBuffer buffer{*instance, u64{n} * 5 * 4};
    std::ranges::copy(inputs, buffer.As<u32>().begin());
    const StorageBuffer* buffers[]{&buffer};
    SpirvTest::RunCompute(*instance, words, buffers, n / kGroupSize);

    const std::span<const u32> out = buffer.As<u32>();
    u32 mismatches = 0;
    for (u32 i = 0; i < n && mismatches < 10; ++i) {
        const f32 v = std::bit_cast<f32>(inputs[i]);
        // A subnormal f32 lies below 2^-126, far under the smallest nonzero codes of 2^-20 and
        // 2^-19, so 0 is expected whether or not the device flushes it.
        const bool flushed = std::fpclassify(v) == FP_SUBNORMAL;
        const u32 expected11 = flushed ? 0 : ReferencePack(v, 6);
        const u32 expected10 = flushed ? 0 : ReferencePack(v, 5);
        if (out[n + i] != expected11 || out[2 * n + i] != expected10) {
            ADD_FAILURE() << std::hex << "input " << inputs[i] << ": uf11 " << out[n + i]
                          << " (expected " << expected11 << "), uf10 " << out[2 * n + i]
                          << " (expected " << expected10 << ")";
            ++mismatches;
        }
    }
    for (u32 code = 0; code < 0x800; ++code) {
        EXPECT_EQ(out[3 * n + code], std::bit_cast<u32>(ReferenceUnpack(code, 6)))
            << std::hex << "uf11 code " << code;
        EXPECT_EQ(out[4 * n + code], std::bit_cast<u32>(ReferenceUnpack(code & 0x3FF, 5)))
            << std::hex << "uf10 code " << code;
    }
}

// A page table of real device addresses: every fourth page mapped. Sixteen
// invocations touch each page, so many fault on the same bitmap word at once.
TEST_F(EmitContextComputeTest, BdaPointerTranslatesMappedPagesAndRecordsEveryFault) {
    constexpr u32 kPageBits = 12;
    constexpr u32 kPages = 256;
    constexpr u32 kInvocations = 4096;
    // The fixture's profile is copied so that the page size set here stays within this test.
    Profile page_profile = profile;
    page_profile.buffer_page_bits = kPageBits;

    TestProgram test{SwStage::Compute, HwStage::Compute};
    test.info.direct_memory = 1;
    test.info.readconst_variants = 2;
    BufferResource table;
    table.binding_kind = BufferType::BdaPagetable;
    table.access_types = static_cast<u32>(IR::Type::U64);
    table.written = 1;
    BufferResource faults;
    faults.binding_kind = BufferType::FaultBuffer;
    faults.access_types = static_cast<u32>(IR::Type::U32);
    faults.written = 1;
    // The table is pushed before the fault buffer, giving them bindings 0 and 1; io64 and io32
    // then follow as 2 and 3.
    test.info.buffers.push_back(table);
    test.info.buffers.push_back(faults);
    Bindings bindings;
    EmitContext ctx{page_profile, test.runtime_info, test.program, bindings};
    ASSERT_TRUE(ctx.get_bda_pointer.IsValid() && ctx.read_const_dynamic.IsValid());
    ctx.AddExtension("SPV_KHR_physical_storage_buffer");
    ctx.AddCapability(spv::CapabilityPhysicalStorageBufferAddresses);

    // The first half of io64 holds the input addresses and the second half, from kInvocations on,
    // the translated ones.
    const auto [io64, u64_pointer] = DefineWordBuffer(ctx, ctx.u64_id, 8, "io64");
    const auto [io32, u32_pointer] = DefineWordBuffer(ctx, ctx.u32_id[0], 4, "io32");
    const auto [main, index] = BeginMain(ctx);
    const Id address = ctx.OpLoad(
        ctx.u64_id, ctx.OpAccessChain(u64_pointer, io64, {ctx.u32_zero_value, index}));
    const Id device_address = ctx.OpFunctionCall(ctx.u64_id, ctx.get_bda_pointer, {address});
    const Id out_slot = ctx.OpIAdd(ctx.u32_id[0], index, ctx.Constant(ctx.u32_id[0], kInvocations));
    ctx.OpStore(ctx.OpAccessChain(u64_pointer, io64, {ctx.u32_zero_value, out_slot}),
                device_address);
    // The bitcast splits the address into two words, low word first, which is the form the
    // constant read takes its base in.
    const Id base = ctx.OpBitcast(ctx.u32_id[1], address);
    const Id read = ctx.OpFunctionCall(ctx.u32_id[0], ctx.read_const_dynamic,
                                       {base, ctx.u32_zero_value});
    ctx.OpStore(ctx.OpAccessChain(u32_pointer, io32, {ctx.u32_zero_value, index}), read);
    const std::vector<u32> words = EndMain(ctx, main);
    ASSERT_EQ(SpirvTest::Validate(words), "");

    StorageBuffer page_table{*instance, kPages * 8};
    // One bit per page: 256 pages fill 32 bytes, or eight words.
    StorageBuffer fault_bits{*instance, kPages / 8};
    StorageBuffer data{*instance, (kPages / 4) << kPageBits};
    StorageBuffer addresses{*instance, kInvocations * 16};
    StorageBuffer values{*instance, kInvocations * 4};
    const std::span<u64> entries = page_table.As<u64>();
    for (u32 page = 0; page < kPages; page += 4) {
        // Mapped pages are packed together in the data buffer: page 8 points at its third page,
        // 0x2000 bytes in. Nothing is written for the pages between, which are expected to fault.
        entries[page] = data.Address() + (u64{page / 4} << kPageBits);
    }
    const std::span<u32> data_words = data.As<u32>();
    for (u32 i = 0; i < data_words.size(); ++i) {
        // Each word names its own index, and the high tag keeps it from being 0, the value
        // expected from an unmapped page.
        data_words[i] = 0xA0000000u | i;
    }
    const std::span<u64> io = addresses.As<u64>();
    for (u32 i = 0; i < kInvocations; ++i) {
        const u32 page = i % kPages;
        // Invocation 260 gets page 4 and offset 0x410, so address 0x4410. Offsets are multiples of
        // 4, which keeps the reads aligned to a dword.
        io[i] = (u64{page} << kPageBits) | ((i * 4u) & ((1u << kPageBits) - 1));
    }
    const StorageBuffer* buffers[]{&page_table, &fault_bits, &addresses, &values};
    SpirvTest::RunCompute(*instance, words, buffers, kInvocations / kGroupSize);

    for (u32 i = 0; i < kInvocations; ++i) {
        const u32 page = i % kPages;
        const u64 offset = io[i] & ((1u << kPageBits) - 1);
        const bool mapped = page % 4 == 0;
        ASSERT_EQ(io[kInvocations + i], mapped ? entries[page] + offset : 0) << "invocation " << i;
        // Page 4 is data page 1, which starts at word 1024. With offset 0x410 adding 260 words,
        // invocation 260 expects word 1284, or 0xA0000504.
        const u32 expected_value =
            mapped ? data_words[((page / 4) << (kPageBits - 2)) + offset / 4] : 0;
        ASSERT_EQ(values.As<u32>()[i], expected_value) << "invocation " << i;
    }
    for (const u32 word : fault_bits.As<u32>()) {
        // In each group of four pages the first is mapped and the other three fault, giving binary
        // 1110, or 0xE, per hex digit. An update lost between concurrent invocations could leave a
        // bit clear.
        EXPECT_EQ(word, 0xEEEEEEEEu);
    }
}

} // namespace
} // namespace Shader::Backend::SPIRV
