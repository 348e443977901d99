/*
 * Checks how guest registers, device properties and shader programs become the data that graphics
 * and compute pipelines are built from. Tables of register writes go first through the pure fill
 * rules: depth-stencil state, key bytes, formats, sample counts and motion candidates. Then the
 * runtime information of each hardware stage is built from a selection, and at the end whole keys
 * are refreshed over assembled guest shaders. A key is filled in two passes, registers first and
 * colour outputs second, and the fragment stage's output mask and attachment count must be in the
 * key between them. The motion vector switches are process-wide, so a test that sets them affects
 * later ones until they are reset.
 */
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "guest_memory.h"
#include "guest_shaders.h"
#include "key_refresh_fixture.h"
#include "shader_recompiler/motion_vectors.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/resource.h"
#include "shader_recompiler/switches.h"
#include "shim/quarn_settings.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_key_fill.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_profile.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_files.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace {

using Vulkan::EffectiveDepthStencil;
using Vulkan::GraphicsPipelineKey;
using Vulkan::RefusedWorkgroup;
using Vulkan::WorkgroupLimits;
namespace Reg = AmdGpu::Reg;
namespace KeyFill = Vulkan::KeyFill;
using PipelineCacheTest = PipelineCacheFixture::PipelineCacheTest;
using KeyRefreshTest = PipelineCacheFixture::KeyRefreshTest;
using PipelineCacheFixture::kBufferPositionShader;
using PipelineCacheFixture::kCbColorInfo;
using PipelineCacheFixture::kColorStride;

// Attribute register of colour target 0; target i has its own at kColorStride * i further on. The
// sample count cases put the log2 of the fragment count at bit 15 of it.
constexpr u32 kCbColorAttrib = 0xA31D;

// The count must stay below 32, since shifting a 32-bit one by 32 is undefined. For example,
// Bits(0x00CC0010, 16, 8) shifts down to 0xCC and masks with 0xFF, giving 0xCC.
constexpr u32 Bits(u32 value, u32 first, u32 count) {
    return (value >> first) & ((1u << count) - 1u);
}

// Comparing the string view with the C string compares characters, not pointers, so the name
// matches whichever copy of the text the instance holds.
bool Enabled(const Vulkan::Instance& instance, std::string_view name) {
    const auto& extensions = instance.GetEnabledExtensions();
    return std::ranges::any_of(extensions, [name](const char* e) { return name == e; });
}

// Reads a profile field by byte offset, so the test pins the layout as well as the values. The
// copy fills the low bytes of a zeroed word, which suits a little-endian host, and the width must
// not exceed 4.
u32 ProfileValue(const Shader::Profile& profile, u32 offset, u32 width) {
    u32 value = 0;
    std::memcpy(&value, reinterpret_cast<const u8*>(&profile) + offset, width);
    return value;
}

// The expected values come from the test's own queries of the physical device and the enabled
// extensions, not from the cache, so an error in filling the profile cannot hide in both sides of
// the comparison.
TEST_F(PipelineCacheTest, ProfileFollowsTheDevice) {
    const vk::PhysicalDevice physical = instance->GetPhysicalDevice();
    vk::PhysicalDeviceVulkan12Properties p12{};
    // The three structures form one chain, properties to p11 to p12, so the single getProperties2
    // call below fills them all. They are linked by address and must stay in place until that call
    // returns.
    vk::PhysicalDeviceVulkan11Properties p11{.pNext = &p12};
    vk::PhysicalDeviceProperties2 properties{.pNext = &p11};
    physical.getProperties2(&properties);
    const vk::PhysicalDeviceLimits& limits = properties.properties.limits;
    const vk::PhysicalDeviceFeatures& core = instance->GetCoreFeatures();
    const vk::PhysicalDeviceVulkan12Features& f12 = instance->GetVk12Features();
    const bool float2 = Enabled(*instance, "VK_EXT_shader_atomic_float2");
    const bool layout = Enabled(*instance, "VK_KHR_workgroup_memory_explicit_layout");
    const bool clock = Enabled(*instance, "VK_KHR_shader_clock");
    const bool barycentric = Enabled(*instance, "VK_KHR_fragment_shader_barycentric");
    const bool nvidia = instance->GetDriverId() == vk::DriverId::eNvidiaProprietary;
    // Every independence value other than eNone counts as support, so a device that allows
    // separate behaviour for 32-bit floats alone gives 1 just as one that allows it for all
    // widths.
    const auto independent = [](vk::ShaderFloatControlsIndependence value) {
        return u32{value != vk::ShaderFloatControlsIndependence::eNone};
    };

    struct Row {
        u32 offset;
        u32 width;
        std::string_view name;
        u32 expected;
    };
    // The rows run without a gap from 0x00 to 0x3e, six 4-byte fields and then single bytes.
    // Extension features count only if the extension is enabled too. The byte at 0x37 holds two
    // flags: with clip_distance_attribute in bit 1 and lower_left_origin clear, it reads 2 on
    // NVIDIA. A field that is moved, inserted or resized shifts the offsets after it and needs its
    // rows changed here.
    const std::vector<Row> rows{
        {0x00, 4, "max_viewport_width", limits.maxViewportDimensions[0]},
        {0x04, 4, "max_viewport_height", limits.maxViewportDimensions[1]},
        {0x08, 4, "max_shared_memory_size", limits.maxComputeSharedMemorySize},
        {0x0c, 4, "supported_spirv", 0x10600},
        {0x10, 4, "subgroup_size", p11.subgroupSize},
        {0x14, 4, "buffer_page_bits", 16},
        {0x18, 1, "support_int8", f12.shaderInt8},
        {0x19, 1, "support_int16", core.shaderInt16},
        {0x1a, 1, "support_int64", core.shaderInt64},
        {0x1b, 1, "support_float16", f12.shaderFloat16},
        {0x1c, 1, "support_float64", core.shaderFloat64},
        {0x1d, 1, "support_separate_denorm_behavior", independent(p12.denormBehaviorIndependence)},
        {0x1e, 1, "support_separate_rounding_mode", independent(p12.roundingModeIndependence)},
        {0x1f, 1, "support_fp16_denorm_preserve", p12.shaderDenormPreserveFloat16},
        {0x20, 1, "support_fp16_denorm_flush", p12.shaderDenormFlushToZeroFloat16},
        {0x21, 1, "support_fp16_round_to_zero", p12.shaderRoundingModeRTZFloat16},
        {0x22, 1, "support_fp32_denorm_preserve", p12.shaderDenormPreserveFloat32},
        {0x23, 1, "support_fp32_denorm_flush", p12.shaderDenormFlushToZeroFloat32},
        {0x24, 1, "support_fp32_round_to_zero", p12.shaderRoundingModeRTZFloat32},
        {0x25, 1, "support_fp64_denorm_preserve", p12.shaderDenormPreserveFloat64},
        {0x26, 1, "support_fp64_denorm_flush", p12.shaderDenormFlushToZeroFloat64},
        {0x27, 1, "support_fp64_round_to_zero", p12.shaderRoundingModeRTZFloat64},
        {0x28, 1, "support_fp16_signed_zero_inf_nan_preserve",
         p12.shaderSignedZeroInfNanPreserveFloat16},
        {0x29, 1, "support_fp32_signed_zero_inf_nan_preserve",
         p12.shaderSignedZeroInfNanPreserveFloat32},
        {0x2a, 1, "support_fp64_signed_zero_inf_nan_preserve",
         p12.shaderSignedZeroInfNanPreserveFloat64},
        {0x2b, 1, "support_image_load_store_lod",
         Enabled(*instance, "VK_AMD_shader_image_load_store_lod")},
        {0x2c, 1, "support_gcn_shader", Enabled(*instance, "VK_AMD_gcn_shader")},
        {0x2d, 1, "support_trinary_minmax", Enabled(*instance, "VK_AMD_shader_trinary_minmax")},
        {0x2e, 1, "support_buffer_fp32_atomic_min_max",
         float2 && instance->GetShaderAtomicFloat2Features().shaderBufferFloat32AtomicMinMax},
        {0x2f, 1, "support_image_fp32_atomic_min_max",
         float2 && instance->GetShaderAtomicFloat2Features().shaderImageFloat32AtomicMinMax},
        {0x30, 1, "support_buffer_int64_atomics", f12.shaderBufferInt64Atomics},
        {0x31, 1, "support_shared_int64_atomics", f12.shaderSharedInt64Atomics},
        {0x32, 1, "support_workgroup_explicit_layout_16bit",
         layout && instance->GetWorkgroupMemoryExplicitLayoutFeatures()
                       .workgroupMemoryExplicitLayout16BitAccess},
        {0x33, 1, "support_explicit_vertex_parameter",
         Enabled(*instance, "VK_AMD_shader_explicit_vertex_parameter")},
        {0x34, 1, "support_fragment_barycentric", barycentric},
        {0x35, 1, "support_subgroup_clock",
         clock && instance->GetShaderClockFeatures().shaderSubgroupClock},
        {0x36, 1, "reserved", 0},
        {0x37, 1, "lower_left_origin, clip_distance_attribute (bit 1 on NVIDIA)",
         nvidia ? 2u : 0u},
        {0x38, 1, "nvidia_barycentric", barycentric && nvidia},
        {0x39, 1, "interp_int_fix", nvidia && !barycentric},
        {0x3a, 1, "nvidia_or_kosmickrisp", nvidia},
        {0x3b, 1, "storage_offset_align_over_4", limits.minStorageBufferOffsetAlignment > 4},
        {0x3c, 1, "kosmickrisp_driver", 0},
        {0x3d, 1, "nvidia_driver", nvidia},
        {0x3e, 1, "support_stencil_export", Enabled(*instance, "VK_EXT_shader_stencil_export")},
    };
    const Shader::Profile& profile = cache->GetProfile();
    for (const Row& row : rows) {
        EXPECT_EQ(ProfileValue(profile, row.offset, row.width), row.expected)
            << row.name << " at " << row.offset;
    }
    // With no override given, the workgroup split follows the driver, on for NVIDIA and off
    // otherwise; the WorkgroupSplit table below covers the overrides.
    EXPECT_EQ(Shader::WorkgroupSplitOn(), nvidia);
}

// The byte at 0x3f lies after the last field and may hold anything, so two equal profiles must
// stay equal when it differs. The byte before it, 0x3e, is a real field, and changing it shows
// that the comparison does reach the end of the fields.
TEST(PipelineProfile, PadByteIsNotCompared) {
    Shader::Profile a{};
    a.subgroup_size = 8;
    a.nvidia_driver = 1;
    Shader::Profile b = a;
    reinterpret_cast<u8*>(&b)[0x3f] = 0x5a;
    EXPECT_TRUE(a == b);
    reinterpret_cast<u8*>(&b)[0x3e] = 1;
    EXPECT_FALSE(a == b);
}

constexpr vk::DriverId kNvidia = vk::DriverId::eNvidiaProprietary;
constexpr vk::DriverId kLavapipe = vk::DriverId::eMesaLlvmpipe;
// Given as a number cast to the enumeration. The rules under test take the driver id as an
// argument, so none of these drivers has to be installed.
constexpr vk::DriverId kKosmic = static_cast<vk::DriverId>(28);
constexpr vk::DriverId kIntelWindows = vk::DriverId::eIntelProprietaryWindows;
constexpr vk::DriverId kIntelMesa = vk::DriverId::eIntelOpenSourceMESA;

// Without a value the driver decides. The value "1" turns the split on for any driver in the
// table, while "0" and an unknown word such as "yes" turn it off even on NVIDIA, where it would be
// on by default.
TEST(PipelineSwitches, WorkgroupSplit) {
    struct Case {
        const char* value;
        vk::DriverId driver;
        bool on;
    };
    const std::array cases{
        Case{nullptr, kNvidia, true},  Case{nullptr, kLavapipe, false},
        Case{"", kNvidia, true},       Case{"", kKosmic, false},
        Case{"0", kNvidia, false},     Case{"1", kLavapipe, true},
        Case{"1", kIntelMesa, true},   Case{"yes", kNvidia, false},
    };
    for (const Case& c : cases) {
        // An unset variable is a null pointer, which must not be streamed as a string, so the
        // message puts a text in its place.
        EXPECT_EQ(Vulkan::WorkgroupSplitRule(c.value, c.driver), c.on)
            << (c.value ? c.value : "(unset)") << " driver " << static_cast<u32>(c.driver);
    }
}

TEST(PipelineSwitches, DriverFlags) {
    struct Case {
        vk::DriverId driver;
        bool barycentric;
        const char* interp_value;
        // nvidia_barycentric, interp_int_fix, nvidia_or_kosmickrisp,
        // kosmickrisp_driver, nvidia_driver, uniform barriers
        std::array<u8, 6> expected;
    };
    // On NVIDIA the barycentric extension and the integer interpolation fix replace each other:
    // with it the first two flags are 1, 0 and without it 0, 1. The value "1" forces the fix on
    // elsewhere, as on Intel's Mesa driver, even though barycentrics are supported there. Uniform
    // barriers, the last column, are expected for both Intel drivers and for no other in the
    // table.
    const std::array cases{
        Case{kNvidia, false, nullptr, {0, 1, 1, 0, 1, 0}},
        Case{kNvidia, true, nullptr, {1, 0, 1, 0, 1, 0}},
        Case{kNvidia, false, "", {0, 0, 1, 0, 1, 0}},
        Case{kNvidia, false, "0", {0, 0, 1, 0, 1, 0}},
        Case{kKosmic, true, nullptr, {0, 0, 1, 1, 0, 0}},
        Case{kLavapipe, false, "", {0, 0, 0, 0, 0, 0}},
        Case{kLavapipe, false, "1", {0, 1, 0, 0, 0, 0}},
        Case{kIntelWindows, false, nullptr, {0, 0, 0, 0, 0, 1}},
        Case{kIntelMesa, true, "1", {0, 1, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        Shader::Profile profile{};
        profile.support_fragment_barycentric = c.barycentric;
        // Preset to 1 so that the check after the call proves FillDriverFlags clears the field,
        // which a profile that started at zero could not show.
        profile.needs_manual_interpolation = 1;
        Vulkan::FillDriverFlags(profile, c.driver, c.interp_value);
        const std::array<u8, 6> got{profile.nvidia_barycentric,    profile.interp_int_fix,
                                    profile.nvidia_or_kosmickrisp, profile.kosmickrisp_driver,
                                    profile.nvidia_driver,
                                    static_cast<u8>(Vulkan::UniformBarrierRule(c.driver))};
        EXPECT_EQ(got, c.expected) << "driver " << static_cast<u32>(c.driver) << " value "
                                   << (c.interp_value ? c.interp_value : "(unset)");
        EXPECT_EQ(profile.needs_manual_interpolation, 0);
        EXPECT_EQ(profile.lower_left_origin, 0);
        EXPECT_EQ(profile.clip_distance_attribute, c.driver == kNvidia ? 1 : 0);
    }
}

// Register writes of one depth-stencil case.
struct RegWrite {
    // Index of a 32-bit word in the register array. A case applies its writes in order, so a later
    // write to the same register replaces the earlier one.
    u32 reg;
    u32 value;
};

// The five bits below belong to the depth control register. Without kBackFace the back face's
// stencil function and operations are ignored.
constexpr u32 kDepthEnable = 1u << 1;
constexpr u32 kDepthWrite = 1u << 2;
constexpr u32 kStencilEnable = 1u << 0;
constexpr u32 kDepthBounds = 1u << 3;
constexpr u32 kBackFace = 1u << 7;

// The compare function sits at bit 4, with 0 for never, 1 for less and 7 for always. The value is
// not masked: DepthFunc(8) would give 0x80, which is kBackFace.
constexpr u32 DepthFunc(u32 func) {
    return func << 4;
}
// The front face's stencil function starts at bit 8, so StencilFunc(7) is 0x700. The back face's
// function has the same encoding at bit 20, which the cases write out by hand.
constexpr u32 StencilFunc(u32 func) {
    return func << 8;
}

// A test counts as enabled only when its buffer is bound and it can change the result. The cases
// therefore go in pairs, where one bit or one missing buffer makes the same request matter or not.
TEST(EffectiveDepthStencil, Table) {
    // These writes bind a depth plane, and the next line does the same for stencil. Cases that
    // leave them out ask for a test without a buffer and must come out disabled.
    const std::vector<RegWrite> depth{{Reg::DbZReadBase, 0x100}, {Reg::DbZInfo, 3}};
    const std::vector<RegWrite> stencil{{Reg::DbStencilReadBase, 0x200}, {Reg::DbStencilInfo, 1}};
    struct Case {
        std::string_view name;
        std::vector<RegWrite> writes;
        // enabled, depth_test, depth_write, depth_bounds, stencil_test
        std::array<u8, 5> expected;
    };
    // The first list is taken by value, so appending the case's own writes leaves the shared depth
    // and stencil lists unchanged for the next case.
    const auto with = [](std::vector<RegWrite> a, const std::vector<RegWrite>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A test of always without a write rejects nothing and stores nothing, so it is dropped, yet
    // the same test with depth write stays. Bit 30 lets failing fragments write colour, so "less"
    // without a write is moot. Bit 31 stops passing fragments from writing colour, so even
    // "always" has an effect and stays on. Forced depth in bit 29 needs a second condition: bit
    // 27, bit 20 or bit 4 of the render control register. It then enables the attachment but none
    // of the tests.
    const std::vector<Case> cases{
        {"nothing", {}, {0, 0, 0, 0, 0}},
        {"depth test without a buffer",
         {{Reg::DbDepthControl, kDepthEnable | kDepthWrite | DepthFunc(1)}},
         {0, 0, 0, 0, 0}},
        {"depth less",
         with(depth, {{Reg::DbDepthControl, kDepthEnable | DepthFunc(1)}}),
         {1, 1, 0, 0, 0}},
        {"depth always without write",
         with(depth, {{Reg::DbDepthControl, kDepthEnable | DepthFunc(7)}}),
         {0, 0, 0, 0, 0}},
        {"depth always with write",
         with(depth, {{Reg::DbDepthControl, kDepthEnable | kDepthWrite | DepthFunc(7)}}),
         {1, 1, 1, 0, 0}},
        {"colour writes on depth fail make a test moot",
         with(depth, {{Reg::DbDepthControl, kDepthEnable | DepthFunc(1) | (1u << 30)}}),
         {0, 0, 0, 0, 0}},
        {"no colour writes on depth pass",
         with(depth, {{Reg::DbDepthControl, kDepthEnable | DepthFunc(7) | (1u << 31)}}),
         {1, 1, 0, 0, 0}},
        {"depth never with bit 31",
         with(depth, {{Reg::DbDepthControl, kDepthEnable | DepthFunc(0) | (1u << 31) | (1u << 30)}}),
         {0, 0, 0, 0, 0}},
        {"stencil always keep zero masks",
         with(stencil, {{Reg::DbDepthControl, kStencilEnable | StencilFunc(7)}}),
         {0, 0, 0, 0, 0}},
        {"stencil equal", with(stencil, {{Reg::DbDepthControl, kStencilEnable | StencilFunc(3)}}),
         {1, 0, 0, 0, 1}},
        {"stencil without a buffer", {{Reg::DbDepthControl, kStencilEnable | StencilFunc(3)}},
         {0, 0, 0, 0, 0}},
        {"stencil always writing",
         with(stencil, {{Reg::DbDepthControl, kStencilEnable | StencilFunc(7)},
                        {Reg::DbStencilRefMask, 0xFF << 16},
                        {Reg::DbStencilControl, 2 << 4}}),
         {1, 0, 0, 0, 1}},
        {"back ops without back face",
         with(stencil, {{Reg::DbDepthControl, kStencilEnable | StencilFunc(7) | (3u << 20)},
                        {Reg::DbStencilRefMaskBf, 0xFF << 16},
                        {Reg::DbStencilControl, 2 << 16}}),
         {0, 0, 0, 0, 0}},
        {"back face function",
         with(stencil,
              {{Reg::DbDepthControl, kStencilEnable | kBackFace | StencilFunc(7) | (3u << 20)}}),
         {1, 0, 0, 0, 1}},
        {"back face writes",
         with(stencil, {{Reg::DbDepthControl, kStencilEnable | kBackFace | StencilFunc(7) | (7u << 20)},
                        {Reg::DbStencilRefMaskBf, 0x01 << 16},
                        {Reg::DbStencilControl, 1 << 20}}),
         {1, 0, 0, 0, 1}},
        {"depth bounds", with(depth, {{Reg::DbDepthControl, kDepthBounds}}), {1, 0, 0, 1, 0}},
        {"forced depth dirty",
         with(depth, {{Reg::DbRenderOverride, (1u << 29) | (1u << 27)}}),
         {1, 0, 0, 0, 0}},
        {"forced depth valid alone", with(depth, {{Reg::DbRenderOverride, 1u << 29}}),
         {0, 0, 0, 0, 0}},
        {"forced depth by render control",
         with(depth, {{Reg::DbRenderOverride, 1u << 29}, {Reg::DbRenderControl, 1u << 4}}),
         {1, 0, 0, 0, 0}},
        {"forced depth by hi-z bits",
         with(depth, {{Reg::DbRenderOverride, (1u << 29) | (1u << 20)}}),
         {1, 0, 0, 0, 0}},
        {"forced stencil", with(stencil, {{Reg::DbRenderOverride, (1u << 30) | (1u << 28)}}),
         {1, 0, 0, 0, 0}},
        {"forced stencil without a buffer", {{Reg::DbRenderOverride, (1u << 30) | (1u << 28)}},
         {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Each case starts from a new register file, so bits left by the case before cannot turn a
        // test on.
        auto regs = std::make_unique<AmdGpu::Regs>();
        for (const RegWrite& write : c.writes) {
            regs->reg_array[write.reg] = write.value;
        }
        const EffectiveDepthStencil state = Vulkan::GetEffectiveDepthStencilState(*regs);
        // Read as the rasterizer reads it: one byte per flag in a 64-bit word.
        const u64 word = std::bit_cast<u64>(state);
        std::array<u8, 5> got{};
        for (u32 i = 0; i < got.size(); ++i) {
            got[i] = static_cast<u8>(word >> (8 * i));
        }
        EXPECT_EQ(got, c.expected) << c.name;
        // The five flags fill bytes 0 to 4, so shifting by 40 leaves the three spare bytes. They
        // must be zero because the state is read as a whole 64-bit word; the cast above compiles
        // only while the structure is 8 bytes.
        EXPECT_EQ(word >> 40, 0u) << c.name;
    }
}

// A key's expected bytes, written at their offsets; every other byte is zero.
class KeyBytes {
public:
    // Stores the low bytes of the value first, so Put(0x154, 8, 4) writes 08 00 00 00 from 0x154
    // on. The width may be 8 at most, and offset plus width must stay inside the key since the
    // array access is unchecked. A later Put over the same bytes wins.
    KeyBytes& Put(u32 offset, u64 value, u32 width) {
        for (u32 i = 0; i < width; ++i) {
            bytes[offset + i] = static_cast<u8>(value >> (8 * i));
        }
        return *this;
    }
    // The key is compared as raw bytes, padding included, because stray bytes in it would make
    // equal states look different. Each byte has its own check, so a failure names every wrong
    // offset, in hexadecimal.
    void Expect(const GraphicsPipelineKey& key, std::string_view name) const {
        std::array<u8, sizeof(GraphicsPipelineKey)> got{};
        std::memcpy(got.data(), &key, got.size());
        for (u32 i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], bytes[i]) << name << ": byte " << std::hex << i;
        }
    }

private:
    std::array<u8, sizeof(GraphicsPipelineKey)> bytes{};
};

// Offsets into the key, which follow from the sizes of the arrays. Eight targets of 8 bytes run
// from 0xb8 to 0xf8, eight blend controls of 4 bytes to 0x118 and eight write masks to 0x138. The
// sample counts are single bytes, so target 2's is at 0x144.
constexpr u32 kColorTargets = 0xb8;
constexpr u32 kBlendControls = 0xf8;
constexpr u32 kWriteMasks = 0x118;
constexpr u32 kColorSamples = 0x142;
// This bit is in the depth word at 0x154, while the two constants after it are in the raster word
// at 0x158. There the primitive type takes the low bits, the polygon mode starts at bit 5 (1 for
// lines, 2 for filled) and depth clip is bit 9.
constexpr u32 kDepthClampBit = 1u << 3;
constexpr u32 kFilled = 2u << 5;
constexpr u32 kDepthClip = 1u << 9;
// 8_8_8_8 unorm target, standard swap: swizzle red, green, blue, alpha.
constexpr u32 kRgba8Info = (10u << 2) | (0u << 8);
// One selector per byte, lowest first: 4, 5, 6, 7 for red, green, blue and alpha.
constexpr u64 kRgbaSwizzle = 0x07060504;

// Entry of a colour target: data format, number format, conversion, export
// format and the swizzle.
u64 Entry(u32 data, u32 num, u32 conversion, u32 export_format, u64 swizzle) {
    // The formats fill the low 24 bits and the swizzle the next 32, which leaves the top byte
    // zero. For Entry(14, 7, 0, 9, kRgbaSwizzle) the field is 14 + 448 + 0x12000 = 0x121CE, so the
    // bytes in memory are CE 21 01 04 05 06 07 00.
    const u32 field = data | (num << 6) | (conversion << 10) | (export_format << 13);
    return u64{field} | (swizzle << 24);
}

// Gives a test bare registers and a key to call the fill functions on directly, with no device or
// cache. Neither is reset within a test, so a loop over cases has to replace the registers itself.
class KeyFillTest : public testing::Test {
protected:
    void SetUp() override {
        regs = std::make_unique<AmdGpu::Regs>();
    }
    // Both switches are global to the process. If they stayed set, a later test would find motion
    // candidates among its draws.
    void TearDown() override {
        Shader::MotionVectors::positions_address = 0;
        Shader::MotionVectors::stencil_gate = false;
    }
    void Set(u32 reg, u32 value) {
        regs->reg_array[reg] = value;
    }
    // The nonzero base address is what marks a target as bound. Its four mask bits are added to
    // those already set, so target 1 with the default mask contributes 0xF0, and binding a target
    // again can add mask bits but not remove them.
    void BindTarget(u32 target, u32 info, u32 mask = 0xF) {
        Set(Reg::CbColor0Base + kColorStride * target, 0x1000 + target);
        Set(kCbColorInfo + kColorStride * target, info);
        regs->reg_array[Reg::CbTargetMask] |= mask << (4 * target);
    }
    // Puts 1 into the mode field at bit 4; with 0 there the targets are left out of the key. The
    // whole register is replaced, so a raster operation written earlier is lost.
    void ColorMode() {
        Set(Reg::CbColorControl, 1u << 4);
    }

    std::unique_ptr<AmdGpu::Regs> regs;
    GraphicsPipelineKey key{};
};

// Colour mode 0 hides target 0 although its address, format, mask and blend control are all set.
// The key still takes the shader mask, the raster operation 0xCC and the primitive type, but no
// target entry, blend control or write mask.
TEST_F(KeyFillTest, RegistersAloneWithoutColourMode) {
    BindTarget(0, kRgba8Info);
    Set(Reg::CbBlend0Control, 1u << 30);
    Set(Reg::VgtPrimitiveType, 4);
    Set(Reg::CbShaderMask, 0xF);
    Set(Reg::CbColorControl, 0xCC << 16);
    const KeyFill::RegisterPass pass = KeyFill::FillFromRegisters(*regs, key);
    EXPECT_FALSE(pass.color_mode);
    EXPECT_EQ(pass.bound_targets, 0u);
    EXPECT_FALSE(pass.motion_candidate);
    // These two fields come from the fragment stage in a full refresh, between the two passes.
    // Here the test supplies them itself, since no program is involved.
    key.num_color_attachments = 1;
    key.color_output_mask = 1;
    KeyFill::FillColorOutputs(*regs, pass, false, {}, key);
    KeyBytes{}
        .Put(0xb4, 1, 4)
        .Put(0x138, 0xF, 4)
        .Put(0x13c, 0xCC, 4)
        .Put(0x140, 1, 1)
        .Put(0x141, 1, 1)
        .Put(0x14c, 1, 4)
        .Put(0x154, kDepthClampBit, 4)
        .Put(0x158, 4 | kFilled | kDepthClip, 4)
        .Expect(key, "colour mode 0");
}

TEST_F(KeyFillTest, RasterAndDepthFlags) {
    struct Case {
        std::string_view name;
        std::vector<RegWrite> writes;
        u32 depth_flags;
        u32 raster_flags;
        u8 samples;
    };
    // Polygon type 1 counts only with the mode bit 3 beside it; alone it leaves the raster filled.
    // Switching off either the near clip (bit 26) or the far clip (bit 27) removes the depth clip
    // flag. In the 4-sample case the Z format 3, stencil bit 4 and clamp bit 8 add up to 15, and
    // the sample field 2 is a log2, giving 4. The same sample field on an unused depth buffer
    // still gives 1.
    const std::vector<Case> cases{
        {"defaults", {}, kDepthClampBit, kFilled | kDepthClip, 1},
        {"viewport clamp off", {{Reg::DbRenderOverride, 1u << 16}}, 0, kFilled | kDepthClip, 1},
        {"wireframe front",
         {{Reg::PaSuScModeCntl, (1u << 3) | (1u << 5)}},
         kDepthClampBit,
         (1u << 5) | kDepthClip,
         1},
        {"polygon type without mode", {{Reg::PaSuScModeCntl, 1u << 5}}, kDepthClampBit,
         kFilled | kDepthClip, 1},
        {"zero to one, provoking last, near clip off",
         {{Reg::PaClClipCntl, (1u << 19) | (1u << 26)}, {Reg::PaSuScModeCntl, 1u << 19}},
         kDepthClampBit,
         kFilled | (1u << 7) | (1u << 8),
         1},
        {"far clip off", {{Reg::PaClClipCntl, 1u << 27}}, kDepthClampBit, kFilled, 1},
        {"rect list", {{Reg::VgtPrimitiveType, 0x11}}, kDepthClampBit, 0x11 | kFilled | kDepthClip,
         1},
        {"d32 with stencil written, 4 samples",
         {{Reg::DbZReadBase, 1},
          {Reg::DbZInfo, 3 | (2u << 2)},
          {Reg::DbStencilReadBase, 1},
          {Reg::DbStencilInfo, 1},
          {Reg::DbDepthControl, kDepthEnable | kDepthWrite | DepthFunc(1)}},
         3 | 4 | kDepthClampBit,
         kFilled | kDepthClip,
         4},
        {"depth present but not used",
         {{Reg::DbZReadBase, 1}, {Reg::DbZInfo, 1 | (2u << 2)}},
         kDepthClampBit,
         kFilled | kDepthClip,
         1},
    };
    for (const Case& c : cases) {
        // The registers are new for each case but the key is not. Since every byte is compared,
        // the fill must also clear what the case before left behind.
        regs = std::make_unique<AmdGpu::Regs>();
        for (const RegWrite& write : c.writes) {
            Set(write.reg, write.value);
        }
        KeyFill::FillFromRegisters(*regs, key);
        KeyBytes{}
            .Put(0x140, c.samples, 1)
            .Put(0x141, c.samples, 1)
            .Put(0x154, c.depth_flags, 4)
            .Put(0x158, c.raster_flags, 4)
            .Expect(key, c.name);
    }
}

// The register holds 3 control points from the start, but the key shows them only once the stage
// register enables a hull stage. Otherwise draws without tessellation would get different keys for
// a field they do not use.
TEST_F(KeyFillTest, PatchControlPointsOnlyWithAHullStage) {
    Set(Reg::VgtLsHsConfig, 3u << 8);
    KeyFill::FillFromRegisters(*regs, key);
    EXPECT_EQ(key.patch_control_points, 0u);
    Set(Reg::VgtShaderStagesEn, 0x45);
    KeyFill::FillFromRegisters(*regs, key);
    EXPECT_EQ(key.patch_control_points, 3u);
}

TEST_F(KeyFillTest, ColourTargetFormats) {
    struct Case {
        u32 raw_format;
        u32 number_type;
        u32 data_format;
        u32 num_format;
        u32 conversion;
    };
    // A pair that cannot be kept as it is goes into the key as another pair, with a number for the
    // conversion that makes up the difference. Raw format 8 with number type 3 becomes 9 and 5
    // with conversion 2, while 10 with 0 stays as it is with conversion 0. Number type 7 shows
    // that both parts count: it stays 7 for format 10 but becomes 4 for format 1.
    const std::array cases{
        Case{10, 0, 10, 0, 0},  Case{4, 0, 4, 4, 6},   Case{14, 0, 14, 4, 6},
        Case{7, 1, 6, 1, 0},    Case{18, 2, 17, 4, 1}, Case{8, 3, 9, 5, 2},
        Case{10, 4, 10, 4, 0},  Case{10, 5, 10, 5, 0}, Case{10, 6, 10, 9, 0},
        Case{1, 7, 1, 4, 0},    Case{10, 7, 10, 7, 0},
    };
    ColorMode();
    // The export format has four bits per target, so 9 shifted by 4 belongs to target 1, the one
    // bound in every case.
    Set(Reg::SpiShaderColFormat, 0x9u << 4);
    for (const Case& c : cases) {
        BindTarget(1, (c.raw_format << 2) | (c.number_type << 8));
        KeyFill::FillFromRegisters(*regs, key);
        const Vulkan::ColorTargetKey& entry = key.color_targets[1];
        EXPECT_EQ(entry.DataFormat(), c.data_format) << c.raw_format << "/" << c.number_type;
        EXPECT_EQ(entry.NumFormat(), c.num_format) << c.raw_format << "/" << c.number_type;
        EXPECT_EQ(entry.NumConversion(), c.conversion) << c.raw_format << "/" << c.number_type;
        EXPECT_EQ(entry.ExportFormat(), 9u);
        EXPECT_EQ(entry.zero, 0);
    }
}

TEST_F(KeyFillTest, UnwrittenTargetIsCleared) {
    ColorMode();
    for (u32 i = 0; i < 3; ++i) {
        BindTarget(i, kRgba8Info);
        // The low bits carry the target's own index, so a blend control that landed in a
        // neighbour's slot would show in the byte comparison.
        Set(Reg::CbBlend0Control + i, (1u << 30) | i);
    }
    Set(Reg::SpiShaderColFormat, 0x444);
    const KeyFill::RegisterPass pass = KeyFill::FillFromRegisters(*regs, key);
    EXPECT_EQ(pass.bound_targets, 3u);
    // A fragment stage that writes targets 0 and 2.
    key.color_output_mask = 0b101;
    // The count is the highest written target plus one, not the number of bits set. The mask 0b101
    // needs three attachments, with an empty one in the middle.
    key.num_color_attachments = 3;
    KeyFill::FillColorOutputs(*regs, pass, false, {}, key);
    // Nothing is put down for target 1. Its entry, blend control, write mask and sample count must
    // all be zero even though the first pass had described it.
    KeyBytes{}
        .Put(0xb4, 3, 4)
        .Put(kColorTargets, Entry(10, 0, 0, 4, kRgbaSwizzle), 8)
        .Put(kColorTargets + 16, Entry(10, 0, 0, 4, kRgbaSwizzle), 8)
        .Put(kBlendControls, 1u << 30, 4)
        .Put(kBlendControls + 8, (1u << 30) | 2, 4)
        .Put(kWriteMasks, 0xF, 4)
        .Put(kWriteMasks + 8, 0xF, 4)
        .Put(0x13c, 0, 4)
        .Put(0x140, 1, 1)
        .Put(0x141, 1, 1)
        .Put(kColorSamples, 1, 1)
        .Put(kColorSamples + 2, 1, 1)
        .Put(0x14c, 0b101, 4)
        .Put(0x154, kDepthClampBit, 4)
        .Put(0x158, kFilled | kDepthClip, 4)
        .Expect(key, "targets 0 and 2 written");
}

// Bit 16 of the target's info switches blending off, so target 0 has blend control 0 despite its
// enable bit. Target 1 is bound and in the output mask but lies beyond the single attachment, so
// the second pass does not touch it.
TEST_F(KeyFillTest, BlendBypassAndTargetsAboveTheAttachments) {
    ColorMode();
    BindTarget(0, kRgba8Info | (1u << 16));
    BindTarget(1, kRgba8Info);
    Set(Reg::CbBlend0Control, 1u << 30);
    Set(Reg::CbBlend0Control + 1, 1u << 30);
    const KeyFill::RegisterPass pass = KeyFill::FillFromRegisters(*regs, key);
    key.color_output_mask = 0b11;
    key.num_color_attachments = 1;
    KeyFill::FillColorOutputs(*regs, pass, false, {}, key);
    EXPECT_EQ(key.blend_controls[0], 0u);
    // Target 1 keeps what the first pass wrote and nothing more.
    EXPECT_EQ(key.color_targets[1].DataFormat(), 10u);
    EXPECT_EQ(key.blend_controls[1], 0u);
    EXPECT_EQ(key.write_masks[1], 0u);
    EXPECT_EQ(key.color_samples[1], 0);
}

TEST_F(KeyFillTest, WriteMaskFollowsTheSwizzle) {
    ColorMode();
    // The alternate component swap of a four-channel target: blue, green, red, alpha.
    BindTarget(0, kRgba8Info | (1u << 11), 0x1);
    // The mask is moved through the swizzle because the host attachment keeps its own component
    // order. Guest mask 0x1 names the first component, whose selector 6 stands for the third one
    // (6 - 4 = 2), so the key must hold bit 2, which is 0x4.
    const KeyFill::RegisterPass pass = KeyFill::FillFromRegisters(*regs, key);
    ASSERT_EQ(key.color_targets[0].swizzle, (std::array<u8, 4>{6, 5, 4, 7}));
    key.color_output_mask = 1;
    key.num_color_attachments = 1;
    KeyFill::FillColorOutputs(*regs, pass, false, {}, key);
    EXPECT_EQ(key.write_masks[0], 0x4u);
}

TEST_F(KeyFillTest, SampleCountNormalisation) {
    struct Case {
        std::string_view name;
        std::array<u32, 2> fragments; // log2 per target
        bool depth;                    // a 4-sample depth target in use
        KeyFill::MixedSamples mixed;
        std::array<u8, 8> samples;
        u8 num_samples;
    };
    // Colour counts that differ need AMD's mixed samples. Without it all eight entries drop to the
    // depth count, or to 1 if there is no depth. Equal colour counts that differ from depth need
    // NV's kind: 2 over 4-sample depth stays 2 with it and becomes 4 without it. When mixed counts
    // are kept, num_samples is the larger one, here 4 in both cases.
    const std::vector<Case> cases{
        {"2 and 4 without depth", {1, 2}, false, {}, {1, 1, 1, 1, 1, 1, 1, 1}, 1},
        {"2 and 4 over depth", {1, 2}, true, {}, {4, 4, 4, 4, 4, 4, 4, 4}, 4},
        {"2 and 4, AMD mixed", {1, 2}, false, {false, true}, {2, 4}, 4},
        {"2 and 4, NV mixed only", {1, 2}, false, {true, false}, {1, 1, 1, 1, 1, 1, 1, 1}, 1},
        {"equal 2 over 4-sample depth", {1, 1}, true, {}, {4, 4, 4, 4, 4, 4, 4, 4}, 4},
        {"equal 2 over depth, NV mixed", {1, 1}, true, {true, false}, {2, 2}, 4},
        {"equal 2 without depth", {1, 1}, false, {}, {2, 2}, 2},
    };
    for (const Case& c : cases) {
        regs = std::make_unique<AmdGpu::Regs>();
        ColorMode();
        for (u32 i = 0; i < 2; ++i) {
            BindTarget(i, kRgba8Info);
            Set(kCbColorAttrib + kColorStride * i, c.fragments[i] << 15);
        }
        if (c.depth) {
            Set(Reg::DbZReadBase, 1);
            Set(Reg::DbZInfo, 1 | (2u << 2));
            // The depth buffer's 4 samples count only while depth is in use, so the case must also
            // enable a test that can reject something.
            Set(Reg::DbDepthControl, kDepthEnable | DepthFunc(1));
        }
        const KeyFill::RegisterPass pass = KeyFill::FillFromRegisters(*regs, key);
        key.color_output_mask = 0b11;
        key.num_color_attachments = 2;
        KeyFill::FillColorOutputs(*regs, pass, false, c.mixed, key);
        EXPECT_EQ(key.color_samples, c.samples) << c.name;
        EXPECT_EQ(key.num_samples, c.num_samples) << c.name;
    }
}

// Starts from a draw that meets every condition for motion: an address is set, five targets are
// bound and a single-sampled depth buffer is tested. The steps after it take one condition away at
// a time.
TEST_F(KeyFillTest, MotionCandidateAndVariant) {
    Shader::MotionVectors::positions_address = 0x1000;
    ColorMode();
    for (u32 i = 0; i < 5; ++i) {
        BindTarget(i, kRgba8Info);
    }
    Set(Reg::DbZReadBase, 1);
    Set(Reg::DbZInfo, 1);
    Set(Reg::DbDepthControl, kDepthEnable | DepthFunc(1));
    KeyFill::RegisterPass pass = KeyFill::FillFromRegisters(*regs, key);
    EXPECT_TRUE(pass.motion_candidate);

    key.color_output_mask = 0b11111;
    key.num_color_attachments = 5;
    // The third argument asks for the motion variant, which adds an output at slot 7. The output
    // mask grows from 0x1F to 0x9F and the attachment count from 5 to 8, leaving slots 5 and 6
    // empty.
    KeyFill::FillColorOutputs(*regs, pass, true, {}, key);
    EXPECT_EQ(key.motion_target, 1u);
    EXPECT_EQ(key.color_output_mask, 0x9Fu);
    EXPECT_EQ(key.num_color_attachments, 8u);
    std::array<u8, 8> entry7{};
    std::memcpy(entry7.data(), &key.color_targets[7], 8);
    // Data format 14 and number format 7 in the low ten bits.
    EXPECT_EQ(entry7, (std::array<u8, 8>{0xCE, 0x01, 0, 4, 5, 6, 7, 0}));
    EXPECT_EQ(key.write_masks[7], 0xFu);
    EXPECT_EQ(key.color_samples[7], 1);

    struct Breaker {
        std::string_view name;
        RegWrite write;
    };
    // Each write alone must be enough to rule the draw out. The last one clears the address of
    // target 4, which leaves four targets and shows that five are needed. The multisampled one
    // sets the log2 field to 1, which is two samples.
    const std::array breakers{
        Breaker{"target 7 bound", {Reg::CbColor0Base + 7 * kColorStride, 1}},
        Breaker{"multisampled depth", {Reg::DbZInfo, 1 | (1u << 2)}},
        Breaker{"clip disabled", {Reg::PaClClipCntl, 1u << 16}},
        Breaker{"rect list", {Reg::VgtPrimitiveType, 0x11}},
        Breaker{"geometry stages", {Reg::VgtShaderStagesEn, 0xB0}},
        Breaker{"four targets", {Reg::CbColor0Base + 4 * kColorStride, 0}},
    };
    for (const Breaker& b : breakers) {
        const u32 saved = regs->reg_array[b.write.reg];
        Set(b.write.reg, b.write.value);
        // A breaker has room for one write, but a bound target needs an address and a format, so
        // the format of target 7 is set here. It is cleared after each round to restore the draw
        // for the next breaker.
        if (b.name == "target 7 bound") {
            Set(kCbColorInfo + 7 * kColorStride, kRgba8Info);
        }
        EXPECT_FALSE(KeyFill::FillFromRegisters(*regs, key).motion_candidate) << b.name;
        Set(b.write.reg, saved);
        Set(kCbColorInfo + 7 * kColorStride, 0);
    }

    // The stencil gate takes one target with stencil and depth writes.
    for (u32 i = 1; i < 5; ++i) {
        Set(Reg::CbColor0Base + i * kColorStride, 0);
    }
    // With the gate on, one colour target is enough, but the draw must write depth and have
    // stencil enabled. The depth test alone is refused first, then the same draw passes once both
    // bits are added. No stencil plane is bound, so the control register is what decides.
    Shader::MotionVectors::stencil_gate = true;
    EXPECT_FALSE(KeyFill::FillFromRegisters(*regs, key).motion_candidate);
    Set(Reg::DbDepthControl, kDepthEnable | kDepthWrite | kStencilEnable | DepthFunc(1));
    EXPECT_TRUE(KeyFill::FillFromRegisters(*regs, key).motion_candidate);
    // A zero address switches motion off altogether, even for a draw that passes the stencil gate.
    Shader::MotionVectors::positions_address = 0;
    EXPECT_FALSE(KeyFill::FillFromRegisters(*regs, key).motion_candidate);
}

TEST(KeyFill, MotionPositionBuffers) {
    struct Case {
        u32 stride;
        u32 type;
        u64 size;
        bool motion;
    };
    // With a stride of 16 the sizes stand for vertex counts: 768 is 48, 864 is 54 and 16384 is
    // 1024. The count is more than a simple upper limit, as 48 passes and 54 does not. The largest
    // accepted size is 1024 vertices, with 1025 refused, and another stride or a nonzero type
    // fails at a size that otherwise passes.
    const std::array cases{
        Case{16, 0, 768, true},    Case{16, 0, 864, false},  Case{16, 0, 640, true},
        Case{16, 0, 16384, true},  Case{16, 0, 16400, false}, Case{16, 0, 96, true},
        Case{16, 0, 112, false},   Case{16, 0, 624, true},   Case{16, 0, 80, false},
        Case{12, 0, 768, false},   Case{16, 1, 768, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KeyFill::IsMotionPositionBuffer(c.stride, c.type, c.size), c.motion)
            << c.stride << " " << c.type << " " << c.size;
    }
}

TEST(KeyFill, VertexFormatsOfTheKey) {
    struct Case {
        u32 data;
        u32 number;
        u32 key_data;
        u32 key_number;
    };
    const std::array cases{
        Case{7, 0, 6, 0},  Case{8, 0, 9, 0},  Case{4, 0, 4, 4}, Case{10, 2, 10, 4},
        Case{10, 6, 10, 5}, Case{1, 7, 1, 4}, Case{14, 7, 14, 7}, Case{13, 0, 13, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(KeyFill::VertexDataFormat(c.data), c.key_data) << c.data << "/" << c.number;
        // The number format depends on the data format, and the raw one is passed, not the result
        // of VertexDataFormat. Number 7 stays 7 with format 14 but becomes 4 with format 1.
        EXPECT_EQ(KeyFill::VertexNumberFormat(c.number, c.data), c.key_number)
            << c.data << "/" << c.number;
    }
}

// State no pipeline can take refuses the key instead of ending the process.
TEST(KeyFill, TessellationTopologyWithBit7IsRefused) {
    struct Case {
        u32 stages;
        u32 tf_param;
        bool drawable;
    };
    // The topology is a three-bit field at bit 5, so bit 7 is set for values of 4 and above: 5 <<
    // 5 is 0xA0 and is refused, 3 << 5 is 0x60 and passes. The last two cases have the bit set
    // with no tessellation stage enabled, where the register has no effect.
    const std::array cases{
        Case{0x45, 2u << 5, true},  Case{0x45, 1u << 7, false}, Case{0xAD, 5u << 5, false},
        Case{0xAD, 3u << 5, true},  Case{0x00, 1u << 7, true},  Case{0xB0, 7u << 5, true},
    };
    for (const Case& c : cases) {
        auto regs = std::make_unique<AmdGpu::Regs>();
        regs->reg_array[Reg::VgtShaderStagesEn] = c.stages;
        regs->reg_array[Reg::VgtTfParam] = c.tf_param;
        EXPECT_EQ(KeyFill::TessellationDrawable(*regs), c.drawable)
            << std::hex << c.stages << " " << c.tf_param;
    }
}

// Covers both sides of the limit: exactly kMaxAttributes attributes fit and one more does not. A
// selection without a fetch shader has nothing to store and fits.
TEST(KeyFill, MoreFetchAttributesThanAKeyHoldsAreRefused) {
    Vulkan::PipelineSelection selection{};
    EXPECT_TRUE(Vulkan::PipelineCache::FetchAttributesFit(selection));
    selection.fetch_shader.emplace();
    selection.fetch_shader->attributes.resize(GraphicsPipelineKey::kMaxAttributes);
    EXPECT_TRUE(Vulkan::PipelineCache::FetchAttributesFit(selection));
    selection.fetch_shader->attributes.resize(GraphicsPipelineKey::kMaxAttributes + 1);
    EXPECT_FALSE(Vulkan::PipelineCache::FetchAttributesFit(selection));
}

using Shader::HwStage;
using Shader::Output;
using Shader::SwStage;

constexpr u32 kRsrc1Ps = 0x2C0A;

// The stages' register blocks are 0x40 words apart in the order of HwStage, so the stage's number
// gives its place. The second resource word follows directly, which is why callers add 1.
u32 Rsrc1(HwStage hw) {
    return kRsrc1Ps + 0x40 * static_cast<u32>(hw);
}

// Works because the eight clip distances follow one another in the enumeration; k must be below 8
// or the result is some other output. Cull does the same for the cull distances.
Output Clip(u32 k) {
    return static_cast<Output>(static_cast<u32>(Output::ClipDist0) + k);
}

Output Cull(u32 k) {
    return static_cast<Output>(static_cast<u32>(Output::CullDist0) + k);
}

TEST(MapOutputs, Groups) {
    using O = Output;
    constexpr u32 kMisc = 1u << 21;
    constexpr u32 kVec0 = 1u << 22;
    constexpr u32 kVec1 = 1u << 23;
    struct Case {
        std::string_view name;
        u32 control;
        u32 groups;
        Shader::OutputMap outputs;
    };
    // Bits 0 to 7 enable clip distances and bits 8 to 15 cull distances, but they count only if
    // the vector that carries them is enabled. Where both name the same component the clip
    // distance wins: 0x05 with 0x8F gives clip 0, cull 1, clip 2, cull 3, and cull 7 in the second
    // vector. Enabled vectors are packed from group 0 on, so the second vector alone lands there,
    // and an enabled vector without components still takes a group.
    const std::vector<Case> cases{
        {"enables without vectors", 0x001F'FFFF, 0, {}},
        {"misc", kMisc | (1u << 16) | (1u << 17) | (1u << 20) | (1u << 19), 1,
         {{{O::PointSize, O::EdgeFlag, O::KillFlag, O::ViewportIndex}}}},
        {"misc alternatives", kMisc | (1u << 25) | (1u << 18), 1,
         {{{O::None, O::GsCutFlag, O::RenderTargetIndex, O::None}}}},
        {"clip and cull without misc", kVec0 | kVec1 | 0x05 | (0x8F << 8), 2,
         {{{Clip(0), Cull(1), Clip(2), Cull(3)}, {O::None, O::None, O::None, Cull(7)}}}},
        {"all three", kMisc | kVec0 | kVec1 | 0xF0 | (1u << 16), 3,
         {{{O::PointSize, O::None, O::None, O::None},
           {O::None, O::None, O::None, O::None},
           {Clip(4), Clip(5), Clip(6), Clip(7)}}}},
        {"second vector alone", kVec1 | (1u << 12), 1, {{{Cull(4), O::None, O::None, O::None}}}},
    };
    for (const Case& c : cases) {
        Shader::OutputMap outputs{};
        const u32 groups =
            Vulkan::MapOutputs(outputs, std::bit_cast<AmdGpu::VsOutputControl>(c.control));
        EXPECT_EQ(groups, c.groups) << c.name;
        EXPECT_EQ(outputs, c.outputs) << c.name;
    }
}

TEST_F(PipelineCacheTest, CommonFieldsOfTheGraphicsStages) {
    const u32 rsrc1 = 3 | (1u << 12) | (2u << 14) | (3u << 16) | (1u << 18) | (2u << 24);
    for (const HwStage hw : {HwStage::Fragment, HwStage::Vertex, HwStage::Geometry,
                             HwStage::Export, HwStage::Hull, HwStage::Local}) {
        // The set-up runs again for each hardware stage, so that a round does not begin with what
        // the stage before it filled in.
        SetUp();
        Set(Rsrc1(hw), rsrc1);
        Set(Rsrc1(hw) + 1, 12u << 1);
        const Shader::RuntimeInfo& info = cache->BuildRuntimeInfo(*selection, hw, SwStage::Vertex);
        // The slot is chosen by the software stage, not the hardware one, so all six rounds use
        // slot 3. The result is a reference into the selection, and the next build for that slot
        // changes it.
        EXPECT_EQ(&info, &selection->runtime_infos[3]);
        EXPECT_EQ(info.hw_stage, hw);
        EXPECT_EQ(info.sw_stage, SwStage::Vertex);
        EXPECT_EQ(info.round32, 1u);
        EXPECT_EQ(info.round64, 2u);
        EXPECT_EQ(info.denorm32, 3u);
        EXPECT_EQ(info.denorm64, 1u);
        EXPECT_EQ(info.vgpr_comp_count, 2u);
        // The register counts in groups of four, less one: a field of 3 gives (3 + 1) * 4 = 16.
        EXPECT_EQ(info.vgpr_alloc, 16u);
        EXPECT_EQ(info.user_sgpr_count, 12u);
    }
}

TEST_F(PipelineCacheTest, ComputeStage) {
    struct Case {
        u32 rsrc1;
        u32 rsrc2;
        u32 threads;
        u32 vgprs;
        u32 lds;
        std::array<u8, 3> tgid;
    };
    // The register field 3 gives 12 vector registers here and 0 gives none, unlike the graphics
    // stages, where 3 gives 16. The LDS field counts units of 512 bytes, so 64 is 32768. The group
    // size uses the low 16 bits of each word: 0x10040 is 64 threads and 0xFFFF0001 is 1.
    const std::array cases{
        Case{3 | (2u << 24), (64u << 15) | (5u << 1) | (1u << 7), 0x1'0040, 12, 32768, {1, 0, 0}},
        Case{0, (1u << 8) | (1u << 9), 8, 0, 0, {0, 1, 1}},
    };
    for (const Case& c : cases) {
        AmdGpu::ComputeProgram program{};
        program.rsrc1 = c.rsrc1;
        program.rsrc2 = c.rsrc2;
        program.num_thread_x = c.threads;
        program.num_thread_y = 2;
        program.num_thread_z = 0xFFFF'0001;
        // The selection holds a pointer to the program, so the program has to outlive the build
        // call below.
        selection->cs_regs = &program;
        const Shader::RuntimeInfo& info =
            cache->BuildRuntimeInfo(*selection, HwStage::Compute, SwStage::Compute);
        const Shader::HwComputeRuntimeInfo& cs = info.hw_info.compute;
        EXPECT_EQ(info.vgpr_alloc, c.vgprs);
        EXPECT_EQ(info.vgpr_comp_count, 0u);
        EXPECT_EQ(cs.lds_bytes, c.lds);
        EXPECT_EQ(cs.workgroup_size, (std::array<u32, 3>{c.threads & 0xFFFF, 2, 1}));
        EXPECT_EQ(cs.tgid_enable, c.tgid);
    }
}

// A thread group runs when the console runs it (1024 threads at most) and
// the device does (each axis and the threads in all within its limits).
TEST(ComputeWorkgroup, RefusedBeyondTheConsoleOrTheDevice) {
    // Limits of the first kind are as wide as the console's own, so only the console's rule can
    // refuse there. The second kind is smaller on every axis and in total, which brings out the
    // device's rule.
    const WorkgroupLimits lavapipe{{1024, 1024, 1024}, 1024};
    const WorkgroupLimits small{{128, 128, 64}, 256};
    const char* const console = "more than the console's 1024 threads";
    const char* const device = "beyond the device's ";
    // A group can fail on one axis or on the total: 256x1x1 has just the 256 threads allowed but
    // exceeds the axis limit of 128, while 16x16x2 fits each axis and has 512 threads. The group
    // 2048x1x1 breaks both rules and must name the console's, which is checked first. The cubed
    // 0xFFFF does not fit in 32 bits and must still be refused.
    const struct {
        std::array<u32, 3> size;
        const WorkgroupLimits& limits;
        const char* refusal;
    } cases[] = {
        {{1024, 1, 1}, lavapipe, nullptr},
        {{32, 32, 1}, lavapipe, nullptr},
        {{1, 1, 1024}, lavapipe, nullptr},
        {{1025, 1, 1}, lavapipe, console},
        {{5722, 13023, 1}, lavapipe, console},
        {{0xFFFF, 0xFFFF, 0xFFFF}, lavapipe, console},
        {{64, 4, 1}, small, nullptr},
        {{256, 1, 1}, small, device},
        {{1, 1, 128}, small, device},
        {{16, 16, 2}, small, device},
        {{2048, 1, 1}, small, console},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}x{}x{} within {} threads", c.size[0], c.size[1], c.size[2],
                                 c.limits.invocations));
        const std::optional<std::string> refused = RefusedWorkgroup(c.size, c.limits);
        // Asserted before the text is read, as there is none when the group is accepted. The
        // prefix alone is compared below because the device's message goes on with its limits.
        ASSERT_EQ(refused.has_value(), c.refusal != nullptr);
        if (refused) {
            EXPECT_TRUE(refused->starts_with(c.refusal)) << *refused;
        }
    }
    EXPECT_EQ(RefusedWorkgroup({256, 1, 1}, small),
              "beyond the device's 128x128x64 and 256 threads");
}

// Sets a different value in each register the fragment stage reads, so that a field taken from the
// wrong place shows. The slot is then built twice more, once for a changed target format and once
// for lost coverage.
TEST_F(PipelineCacheTest, FragmentStage) {
    Set(Reg::SpiPsInputEna, 1u << 14);
    Set(Reg::SpiPsInputAddr, (1u << 14) | 2);
    Set(Reg::SpiPsInControl, 2);
    Set(Reg::SpiPsInputCntl0, 5 | (1u << 5) | (3u << 8));
    Set(Reg::SpiPsInputCntl0 + 1, 7 | (1u << 10));
    Set(Reg::SpiPsInputCntl0 + 2, 9);
    Set(Reg::SpiShaderZFormat, 4);
    Set(Reg::PaScAaConfig, 2);
    Set(Reg::DbShaderControl, (1u << 2) | (1u << 7));
    Set(Reg::SpiBarycCntl, 1u << 24);
    selection->key.color_targets[3].Set(10, 4, 0, 9);
    selection->key.color_targets[3].swizzle = {6, 5, 4, 7};
    selection->motion = true;
    const Shader::RuntimeInfo& info =
        cache->BuildRuntimeInfo(*selection, HwStage::Fragment, SwStage::Fragment);
    const Shader::HwFragmentRuntimeInfo& fs = info.hw_info.fragment;
    EXPECT_EQ(fs.input_enable, 1u << 14);
    EXPECT_EQ(fs.input_address, (1u << 14) | 2);
    EXPECT_EQ(fs.input_count, 2u);
    // The input register is unpacked to one byte per field: the offset 5 stays in the low byte,
    // bit 5 moves to bit 8 and the value at bit 8 moves to bit 24. The next input shows bit 10
    // moving to bit 16.
    EXPECT_EQ(fs.input_semantics[0], 5u | (1u << 8) | (3u << 24));
    EXPECT_EQ(fs.input_semantics[1], 7u | (1u << 16));
    // The third input's register holds 9, but the count is 2, so it is not read and its slot stays
    // zero.
    EXPECT_EQ(fs.input_semantics[2], 0u);
    EXPECT_EQ(std::memcmp(fs.targets.data(), selection->key.color_targets.data(), 64), 0);
    EXPECT_EQ(fs.depth_export_format, 4u);
    // The register holds a log2, so 2 means four samples. It counts only because input bit 14 is
    // set in both the enable and the address register.
    EXPECT_EQ(fs.sample_count, 4);
    EXPECT_EQ(fs.depth_exports, 0b1010);
    EXPECT_EQ(fs.front_face_all_bits, 1);
    EXPECT_EQ(fs.selection_flag, 1);

    // Another target format is another runtime information.
    const Shader::RuntimeInfo first = info;
    // The copy taken above is needed because the next build writes into the very slot that info
    // refers to; comparing the two references would compare the slot with itself.
    selection->key.color_targets[3].Set(10, 0, 0, 9);
    EXPECT_FALSE(cache->BuildRuntimeInfo(*selection, HwStage::Fragment, SwStage::Fragment) ==
                 first);

    // Coverage needs the input in both registers.
    Set(Reg::SpiPsInputAddr, 2);
    // Bit 14 is now missing from the address register, so the count falls back to 1 although the
    // sample register still asks for four.
    EXPECT_EQ(cache->BuildRuntimeInfo(*selection, HwStage::Fragment, SwStage::Fragment)
                  .hw_info.fragment.sample_count,
              1);
}

// The count field reaches 63 while 32 inputs exist: the rest are not read.
TEST_F(PipelineCacheTest, FragmentInputCountStopsAtTheLastInput) {
    Set(Reg::SpiPsInControl, 40);
    for (u32 i = 0; i < 40; ++i) {
        Set(Reg::SpiPsInputCntl0 + i, i);
    }
    selection->key.color_targets[0].Set(10, 0, 0, 4);
    const Shader::HwFragmentRuntimeInfo& fs =
        cache->BuildRuntimeInfo(*selection, HwStage::Fragment, SwStage::Fragment)
            .hw_info.fragment;
    EXPECT_EQ(fs.input_count, 32u);
    EXPECT_EQ(fs.input_semantics[31], 31u);
    // Reading 40 inputs would go past the 32 slots of the array; the targets still match the key,
    // so nothing was written over them.
    EXPECT_EQ(std::memcmp(fs.targets.data(), selection->key.color_targets.data(), 64), 0);
}

TEST_F(PipelineCacheTest, DualSourceBlend) {
    struct Case {
        u32 blend;
        bool dual;
    };
    constexpr u32 kEnable = 1u << 30;
    constexpr u32 kSeparateAlpha = 1u << 29;
    constexpr u32 kSrc1Color = 15;
    // The factor 15 reads the second colour output. It may stand in any of four fields, at bits 0,
    // 8, 16 and 24, but the two alpha fields count only when separate alpha is on, and nothing
    // counts while blending is off. That is why 15 at bit 16 gives false on its own and true with
    // bit 29.
    const std::array cases{
        Case{kSrc1Color, false},
        Case{kEnable | kSrc1Color, true},
        Case{kEnable | (kSrc1Color << 8), true},
        Case{kEnable | (kSrc1Color << 16), false},
        Case{kEnable | kSeparateAlpha | (kSrc1Color << 16), true},
        Case{kEnable | kSeparateAlpha | (kSrc1Color << 24), true},
        Case{kEnable | kSeparateAlpha | 1 | (1u << 8), false},
    };
    for (const Case& c : cases) {
        Set(Reg::CbBlend0Control, c.blend);
        EXPECT_EQ(cache->BuildRuntimeInfo(*selection, HwStage::Fragment, SwStage::Fragment)
                      .hw_info.fragment.second_source_blend,
                  c.dual)
            << std::hex << c.blend;
    }
}

TEST_F(PipelineCacheTest, UserClipEmulationFollowsTheDriver) {
    struct Case {
        u32 planes;
        u32 distances;
        u32 stages;
        bool on_nvidia;
    };
    // Without further stages either clip planes or clip distances are enough. With stages 0x20,
    // planes alone are not, but planes together with distances are, and adding bit 0 to the stages
    // turns that off again.
    const std::array cases{
        Case{0, 0, 0, false},      Case{1, 1, 0, true},       Case{1, 1, 0x20 | 0x1, false},
        Case{1, 1, 0x20, true},    Case{1, 0, 0, true},       Case{1, 0, 0x20, false},
        Case{0, 1, 0, true},       Case{0, 1, 0x2, false},
    };
    // The emulation is expected only on NVIDIA's driver, so on any other device every row must
    // give false.
    const bool nvidia = cache->GetProfile().nvidia_driver != 0;
    for (const Case& c : cases) {
        Set(Reg::PaClClipCntl, c.planes);
        Set(Reg::PaClVsOutCntl, c.distances);
        Set(Reg::VgtShaderStagesEn, c.stages);
        EXPECT_EQ(cache->BuildRuntimeInfo(*selection, HwStage::Fragment, SwStage::Fragment)
                      .hw_info.fragment.emulate_clip_distances,
                  c.on_nvidia && nvidia)
            << c.planes << " " << c.distances << " " << c.stages;
    }
}

TEST_F(PipelineCacheTest, VertexStage) {
    Set(Reg::PaClClipCntl, 0x3 | (1u << 16));
    Set(Reg::PaClVsOutCntl, (1u << 21) | (1u << 16));
    Set(Reg::VgtInstanceStepRate0, 3);
    Set(Reg::VgtInstanceStepRate1, 5);
    Set(Reg::VgtPrimitiveType, 0x13);
    selection->params = {0x1'0007, 9};
    selection->motion = true;
    const Shader::RuntimeInfo& info =
        cache->BuildRuntimeInfo(*selection, HwStage::Vertex, SwStage::Vertex);
    const Shader::HwVertexRuntimeInfo& vs = info.hw_info.vertex;
    EXPECT_EQ(vs.clip_plane_enable, 3u);
    EXPECT_EQ(vs.num_outputs, 1u);
    EXPECT_EQ(vs.outputs[0][0], Output::PointSize);
    // The flag asks the shader to adjust depth itself, so it is set when the device has no depth
    // clip control. After bit 19 selects the zero-to-one range further down, it must be 0 on every
    // device.
    EXPECT_EQ(vs.flags[0], !instance->IsDepthClipControlSupported());
    EXPECT_EQ(vs.flags[1], 1);
    EXPECT_EQ(vs.extra_flag, 1);
    const Shader::SwVertexRuntimeInfo& sw = info.sw_info.vertex;
    EXPECT_EQ(sw.step_rate_0, 3u);
    EXPECT_EQ(sw.step_rate_1, 5u);
    // The first parameter is 0x10007 and the offset is 7, so just its low 16 bits are used.
    EXPECT_EQ(sw.base_vertex_offset, 7);
    EXPECT_EQ(sw.base_instance_offset, 9);
    EXPECT_EQ(sw.tess_emulated_primitive, 1);

    Set(Reg::PaClClipCntl, 1u << 19);
    Set(Reg::VgtPrimitiveType, 0x11);
    // This fills the same slot that info refers to, so the checks on the first build had to come
    // before it.
    const Shader::RuntimeInfo& rect =
        cache->BuildRuntimeInfo(*selection, HwStage::Vertex, SwStage::Vertex);
    EXPECT_EQ(rect.hw_info.vertex.flags[0], 0);
    EXPECT_EQ(rect.hw_info.vertex.flags[1], 1);
    EXPECT_EQ(rect.sw_info.vertex.tess_emulated_primitive, 1);
}

// The vertex slot is filled by the vertex, export or local stage as the draw's
// stages go: filled again, it is the same bytes as filled once, nothing of
// the stage before stays behind.
TEST_F(PipelineCacheTest, RefilledStageSlotKeepsNothingOfTheStageBefore) {
    // Many bits are set on purpose, in clip planes, distances and vector enables, so that the
    // first stage fills as much of the slot as it can and leftovers become visible.
    Set(Reg::PaClClipCntl, 0x3F | (1u << 16));
    Set(Reg::PaClVsOutCntl, 0xFFFF | (7u << 21) | (1u << 16));
    Set(Reg::VgtInstanceStepRate0, 3);
    Set(Reg::VgtPrimitiveType, 0x11);
    Set(Reg::VgtEsgsRingItemsize, 20);
    selection->motion = true;
    const struct {
        HwStage before;
        HwStage hw;
        SwStage sw;
    } cases[] = {
        {HwStage::Vertex, HwStage::Export, SwStage::Vertex},
        {HwStage::Vertex, HwStage::Local, SwStage::Vertex},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.hw));
        // A second selection over the same registers gives the reference result. It has its own
        // slots, so the builds on the fixture's selection do not change what is compared.
        Vulkan::PipelineSelection fresh{};
        fresh.regs = selection->regs;
        fresh.motion = selection->motion;
        const Shader::RuntimeInfo& once = cache->BuildRuntimeInfo(fresh, c.hw, c.sw);
        cache->BuildRuntimeInfo(*selection, c.before, c.sw);
        const Shader::RuntimeInfo& again = cache->BuildRuntimeInfo(*selection, c.hw, c.sw);
        // Comparing raw bytes also covers padding and the parts of the unions that the new stage
        // does not use. The slot therefore has to be cleared as a whole before it is filled.
        EXPECT_EQ(std::memcmp(&again, &once, sizeof(once)), 0);
    }
}

TEST_F(PipelineCacheTest, GeometryStage) {
    struct Case {
        u32 instances;
        u32 stages;
        u32 tf_param;
        u32 invocations;
        u32 in_primitive;
    };
    // Bit 0 of the instance register enables instancing and the count starts at bit 2: 0x09 gives
    // 2 and 0x7D gives 31, while 0x08 is not enabled and 0x03 has a count of 0, so both give 1.
    // With stages 0xAD the input comes from the tessellator, and its topology, not the primitive
    // type register, sets the input primitive: 0 gives 1, 1 gives 2, and 2 and 3 give 4.
    const std::array cases{
        Case{0x09, 0xB0, 0, 2, 5},      Case{0x08, 0xB0, 0, 1, 5},
        Case{0x03, 0xB0, 0, 1, 5},      Case{0x7D, 0xB0, 0, 31, 5},
        Case{0x00, 0xAD, 0u << 5, 1, 1}, Case{0x00, 0xAD, 1u << 5, 1, 2},
        Case{0x00, 0xAD, 2u << 5, 1, 4}, Case{0x00, 0xAD, 3u << 5, 1, 4},
    };
    Set(Reg::VgtPrimitiveType, 5);
    // The bits above the vertex count are set to show that they are masked off: 0x1804 must give
    // 4. The output primitive register is treated alike, with four six-bit fields from bit 0 and
    // bit 27 outside them all.
    Set(Reg::VgtGsMaxVertOut, 0x1804);
    Set(Reg::VgtGsOutPrimType, 2 | (1u << 6) | (1u << 27));
    Set(Reg::VgtEsgsRingItemsize, 12);
    Set(0xA2D7, 6);
    Set(Reg::VgtGsMode, 0xB);
    for (const Case& c : cases) {
        Set(Reg::VgtGsInstanceCnt, c.instances);
        Set(Reg::VgtShaderStagesEn, c.stages);
        Set(Reg::VgtTfParam, c.tf_param);
        const Shader::HwGeometryRuntimeInfo& gs =
            cache->BuildRuntimeInfo(*selection, HwStage::Geometry, SwStage::Geometry)
                .hw_info.geometry;
        EXPECT_EQ(gs.num_invocations, c.invocations) << std::hex << c.instances;
        EXPECT_EQ(gs.in_primitive, c.in_primitive) << std::hex << c.stages << " " << c.tf_param;
        EXPECT_EQ(gs.output_vertices, 4u);
        EXPECT_EQ(gs.out_primitive, (std::array<u32, 4>{2, 1, 0, 0}));
        EXPECT_EQ(gs.in_vertex_data_size, 12u);
        EXPECT_EQ(gs.out_vertex_data_size, 6u);
        // The mode is the low three bits of the register: 0xB is 1011 in binary, which leaves 3.
        EXPECT_EQ(gs.mode, 3u);
        EXPECT_EQ(gs.vs_copy, 0u);
    }
}

TEST_F(PipelineCacheTest, ExportAndTessellationStages) {
    Set(Reg::VgtEsgsRingItemsize, 20);
    Set(Reg::VgtLsHsConfig, (3u << 8) | (4u << 14));
    Set(Reg::VgtTfParam, 2 | (3u << 2) | (5u << 5));
    // The address is 0x2C0A + 4 * 0x40 + 1, the second resource word of the register block
    // numbered 4. Its bit 7 is what the flag of the hull stage is checked against.
    Set(0x2D0B, 1u << 7);
    EXPECT_EQ(cache->BuildRuntimeInfo(*selection, HwStage::Export, SwStage::Vertex)
                  .hw_info.export_stage.value,
              20u);
    const Shader::RuntimeInfo& hull =
        cache->BuildRuntimeInfo(*selection, HwStage::Hull, SwStage::TessellationControl);
    EXPECT_EQ(hull.sw_info.tess_control.num_input_cp, 3u);
    EXPECT_EQ(hull.sw_info.tess_control.output_cp_count, 4u);
    EXPECT_EQ(hull.sw_info.tess_control.domain, 2u);
    EXPECT_EQ(hull.sw_info.tess_control.flag, 1);
    EXPECT_EQ(hull.sw_info.tess_control.input_cp_stride, 0u);
    const Shader::RuntimeInfo& domain =
        cache->BuildRuntimeInfo(*selection, HwStage::Vertex, SwStage::TessellationEval);
    EXPECT_EQ(domain.sw_info.tess_eval.tess_type, 2u);
    EXPECT_EQ(domain.sw_info.tess_eval.partitioning, 3u);
    // Topology 5 is passed on as it stands. Building runtime information does not judge it; the
    // refusal of such values belongs to the key refresh.
    EXPECT_EQ(domain.sw_info.tess_eval.topology, 5u);
}

// Whole key refreshes over GCN stages in the stand-in host's guest memory.
constexpr const char* kPositionShader = R"(
v_mov_b32 v1, 0
v_mov_b32 v2, 1.0
exp pos0 v1, v1, v1, v2 done
s_endpgm
)";

// Exports to targets 0 and 2 and skips 1, which gives the output mask 0b101 and three attachments.
constexpr const char* kTargets0And2Shader = R"(
v_mov_b32 v0, 1.0
v_mov_b32 v1, 0.25
exp mrt0 v0, v1, v0, v0 vm
exp mrt2 v1, v0, v1, v0 done vm
s_endpgm
)";

// The refresh fails because of the registers, and stage_missing stays false so that this is not
// mistaken for a program that could not be found.
TEST_F(KeyRefreshTest, TessellationTopologyWithBit7FailsTheRefresh) {
    Set(Reg::VgtShaderStagesEn, 0x45);
    Set(Reg::VgtTfParam, 1u << 7);
    EXPECT_FALSE(cache->RefreshGraphicsKey(*selection));
    EXPECT_FALSE(selection->stage_missing);
}

TEST_F(KeyRefreshTest, NoFragmentProgramStillResolvesTheVertexStage) {
    BindFloatTarget(0);
    // Hardware stage 1 is the vertex stage, but its program appears under the software stage's
    // index, 3, in the key and in the infos below. Index 0 is the fragment stage.
    SetProgram(1, PlaceShader(kPositionShader, 0x5101));
    ASSERT_TRUE(cache->RefreshGraphicsKey(*selection));
    const GraphicsPipelineKey& key = selection->key;
    EXPECT_EQ(key.num_color_attachments, 0u);
    EXPECT_EQ(key.color_output_mask, 0u);
    EXPECT_EQ(key.stage_keys[0], 0u);
    EXPECT_EQ(key.stage_keys[3], Vulkan::StageKey(0x5101, 0));
    EXPECT_NE(selection->infos[3], nullptr);
    EXPECT_EQ(selection->infos[0], nullptr);
    // The first pass still describes the bound target.
    EXPECT_EQ(key.color_targets[0].DataFormat(), 14u);
    EXPECT_EQ(key.write_masks[0], 0u);
}

TEST_F(KeyRefreshTest, TargetsTheFragmentStageWrites) {
    for (u32 i = 0; i < 3; ++i) {
        BindFloatTarget(i);
    }
    SetProgram(1, PlaceShader(kPositionShader, 0x5201));
    SetProgram(0, PlaceShader(kTargets0And2Shader, 0x5202));
    ASSERT_TRUE(cache->RefreshGraphicsKey(*selection));
    const u64 float_target = Entry(14, 7, 0, 9, kRgbaSwizzle);
    // This is the byte layout of the KeyFill tests with the stage keys added, so it covers both
    // passes and the program lookup in between. Permutation 0 is expected for both programs since
    // neither hash has been seen before. The raster operation is read back from the register,
    // which keeps the test independent of the value the fixture sets.
    KeyBytes{}
        .Put(0x00, Vulkan::StageKey(0x5202, 0), 8)
        .Put(0x18, Vulkan::StageKey(0x5201, 0), 8)
        .Put(0xb4, 3, 4)
        .Put(kColorTargets, float_target, 8)
        .Put(kColorTargets + 16, float_target, 8)
        .Put(kWriteMasks, 0xF, 4)
        .Put(kWriteMasks + 8, 0xF, 4)
        .Put(0x138, 0xFFF, 4)
        .Put(0x13c, Bits(regs->reg_array[Reg::CbColorControl], 16, 8), 4)
        .Put(0x140, 1, 1)
        .Put(0x141, 1, 1)
        .Put(kColorSamples, 1, 1)
        .Put(kColorSamples + 2, 1, 1)
        .Put(0x14c, 0b101, 4)
        .Put(0x154, kDepthClampBit, 4)
        .Put(0x158, 4 | kFilled | kDepthClip, 4)
        .Expect(selection->key, "targets 0 and 2 written");

    // Colour mode 0 describes no target but keeps the stage's outputs.
    Set(Reg::CbColorControl, regs->reg_array[Reg::CbColorControl] & ~(7u << 4));
    // Refreshes the same selection again after clearing the three mode bits, so the target entries
    // of the first refresh must be wiped and not just left unwritten.
    ASSERT_TRUE(cache->RefreshGraphicsKey(*selection));
    EXPECT_EQ(selection->key.num_color_attachments, 3u);
    EXPECT_EQ(selection->key.color_output_mask, 0b101u);
    const std::array<Vulkan::ColorTargetKey, 8> no_targets{};
    EXPECT_EQ(std::memcmp(selection->key.color_targets.data(), no_targets.data(), 64), 0);
    EXPECT_EQ(selection->key.write_masks, (std::array<u32, 8>{}));
    EXPECT_EQ(selection->key.blend_controls, (std::array<u32, 8>{}));
}

TEST_F(KeyRefreshTest, ObjectMotionFollowsTheVertexBuffer) {
    struct Case {
        u32 records;
        bool motion;
    };
    const u64 positions = Host::AllocateGuest(16 * 1024, 0x100);
    // Object motion is found by comparing the address of the vertex buffer with this one, so the
    // descriptor below has to use the same allocation.
    Shader::MotionVectors::positions_address = positions;
    // With a stride of 16 the two record counts make 768 and 864 bytes, one size that the position
    // buffer rule accepts and one it refuses.
    for (const Case c : {Case{48, true}, Case{54, false}}) {
        SetUp();
        for (u32 i = 0; i < 5; ++i) {
            BindFloatTarget(i);
        }
        Set(Reg::DbZReadBase, 0x2000);
        Set(Reg::DbZInfo, 1);
        AmdGpu::Buffer buffer{};
        buffer.base_address = positions;
        buffer.stride = 16;
        buffer.num_records = c.records;
        buffer.data_format = 4;
        buffer.num_format = 7;
        buffer.dst_sel_x = 4;
        buffer.dst_sel_y = 5;
        buffer.dst_sel_z = 6;
        buffer.dst_sel_w = 7;
        // The record count is part of the hash, 0x5330 and 0x5336, so the second round meets a
        // program of its own. The 4 is the number of user data words, just enough for the buffer
        // descriptor copied in next.
        SetProgram(1, PlaceShader(kBufferPositionShader, 0x5300 + c.records), 4);
        std::memcpy(&regs->reg_array[kUserData + kStageStride], &buffer, sizeof(buffer));
        ASSERT_TRUE(cache->RefreshGraphicsKey(*selection)) << c.records;
        const GraphicsPipelineKey& key = selection->key;
        EXPECT_EQ(selection->motion, c.motion) << c.records;
        EXPECT_EQ(key.motion_target, c.motion ? 1u : 0u) << c.records;
        EXPECT_EQ(key.num_color_attachments, c.motion ? 8u : 0u) << c.records;
        // No fragment program is set, so the motion output in slot 7 is the only one: mask 0x80
        // and eight attachments. Without motion nothing is written at all, though five targets are
        // bound.
        EXPECT_EQ(key.color_output_mask, c.motion ? 0x80u : 0u) << c.records;
        EXPECT_EQ(key.color_targets[7].DataFormat(), c.motion ? 14u : 0u) << c.records;
        EXPECT_EQ(selection->runtime_infos[3].hw_info.vertex.extra_flag, c.motion) << c.records;
    }
}

TEST_F(KeyRefreshTest, GeometryStageNamesItsCopyShader) {
    // Assembled separately to learn the length of the program in words, which the runtime
    // information must arrive at from guest memory alone.
    const std::vector<u32> code = RecompilerTest::AssembleGcn(kPositionShader);
    const u64 copy = PlaceShader(kPositionShader, 0x5401);
    // With geometry stages enabled, the program in the vertex stage's registers is the copy
    // shader, and the geometry stage must report its address, size and hash.
    SetProgram(1, copy);
    Set(Reg::VgtShaderStagesEn, 0xB0);
    const Shader::HwGeometryRuntimeInfo& gs =
        cache->BuildRuntimeInfo(*selection, HwStage::Geometry, SwStage::Geometry)
            .hw_info.geometry;
    EXPECT_EQ(gs.vs_copy, copy);
    EXPECT_EQ(gs.vs_copy_dwords, code.size());
    EXPECT_EQ(gs.vs_copy_hash, 0x5401u);
}

} // namespace
