/*
 * Pins down how register values turn into Vulkan enums, including values outside the named ones.
 * The outcomes fall into three groups: a substitute with a warning, a substitute in silence, and a
 * stop of the process with exit code 23. Log text is checked by capturing stderr around the calls,
 * and stops are checked with EXPECT_EXIT, which runs the call in a child process so the test
 * itself goes on. A change to a fallback, its message or its group therefore shows up here.
 */
#include <string>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"

namespace {

namespace L = Vulkan::LiverpoolToVK;
using DF = AmdGpu::DataFormat;
using NF = AmdGpu::NumberFormat;
using Z = AmdGpu::DepthBuffer::ZFormat;
using S = AmdGpu::DepthBuffer::StencilFormat;

TEST(SurfaceFormats, LookupsAndFallbacks) {
    // Raw numbers allow pairs outside the enums, such as data 64 or number 20. surface is what
    // SurfaceFormat returns after any fallback, tried is what TrySurfaceFormat returns without
    // one. For 4/0 the first gives eR32Uint and the second eUndefined; for 10/9 a real entry
    // exists and both agree.
    const struct {
        u32 data;
        u32 number;
        vk::Format surface;
        vk::Format tried;
    } cases[] = {
        {10, 9, vk::Format::eR8G8B8A8Srgb, vk::Format::eR8G8B8A8Srgb},
        {0, 7, vk::Format::eUndefined, vk::Format::eUndefined},
        {4, 0, vk::Format::eR32Uint, vk::Format::eUndefined},
        {34, 0, vk::Format::eE5B9G9R9UfloatPack32, vk::Format::eUndefined},
        {35, 1, vk::Format::eBc1RgbaUnormBlock, vk::Format::eUndefined},
        {7, 4, vk::Format::eR8G8B8A8Unorm, vk::Format::eUndefined},
        {50, 0, vk::Format::eR8G8B8A8Unorm, vk::Format::eUndefined},
        {64, 0, vk::Format::eR8G8B8A8Unorm, vk::Format::eUndefined},
        {12, 6, vk::Format::eR16G16B16A16Snorm, vk::Format::eR16G16B16A16Snorm},
        {1, 20, vk::Format::eR8Unorm, vk::Format::eUndefined},
    };
    for (const auto& c : cases) {
        const auto data = static_cast<DF>(c.data);
        const auto number = static_cast<NF>(c.number);
        EXPECT_EQ(L::SurfaceFormat(data, number), c.surface) << c.data << "/" << c.number;
        EXPECT_EQ(L::TrySurfaceFormat(data, number), c.tried) << c.data << "/" << c.number;
    }
    // Exact table sizes, so adding or dropping an entry means updating these counts as well.
    EXPECT_EQ(L::SurfaceFormats().size(), 80u);
    EXPECT_EQ(L::DepthFormats().size(), 6u);
}

TEST(SurfaceFormats, OnlySixteenFallbacksAreLogged) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) {
        // The fallback format must come back on all 20 calls, also on the last four, which add no
        // line to the log.
        EXPECT_EQ(L::SurfaceFormat(DF::Format32, NF::Unorm), vk::Format::eR32Uint);
    }
    L::SurfaceFormat(DF::FormatInvalid, NF::Uscaled);
    const std::string log = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    // The first search pins the full wording with num_format; later ones start one character past
    // the previous hit, so each line is counted once.
    for (std::size_t at = log.find("Unknown data_format=4 and num_format=0"); at != std::string::npos;
         at = log.find("Unknown data_format=4", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 16u);
    EXPECT_EQ(log.find("data_format=0"), std::string::npos);
}

TEST(SurfaceFormats, DepthAndPromotedFormats) {
    EXPECT_EQ(L::DepthFormat(Z::Z16, S::Stencil8), vk::Format::eD16UnormS8Uint);
    // With stencil but no depth, the result is still a combined format, with a 32-bit float depth
    // part; only when both are invalid is the format undefined.
    EXPECT_EQ(L::DepthFormat(Z::Invalid, S::Stencil8), vk::Format::eD32SfloatS8Uint);
    EXPECT_EQ(L::DepthFormat(Z::Invalid, S::Invalid), vk::Format::eUndefined);
    // 2 is not a usable depth code. Unlike the colour lookup, which falls back, the depth lookup
    // ends the process.
    EXPECT_EXIT(L::DepthFormat(static_cast<Z>(2), S::Invalid), testing::ExitedWithCode(23),
                "Unknown z_format=2 and stencil_format=0");
    // Promotion keeps the bit width: 32-bit colour goes to 32-bit depth and 16-bit to 16-bit. An
    // 8-bit colour format has no counterpart here and stops below.
    EXPECT_EQ(L::PromoteFormatToDepth(vk::Format::eR32Uint), vk::Format::eD32Sfloat);
    EXPECT_EQ(L::PromoteFormatToDepth(vk::Format::eR16Unorm), vk::Format::eD16Unorm);
    EXPECT_EXIT(L::PromoteFormatToDepth(vk::Format::eR8Unorm), testing::ExitedWithCode(23),
                "Unreachable code!\nUnexpected depth format R8Unorm");
    // A number format without a name prints as Unknown instead of failing, so log lines can carry
    // any register value.
    EXPECT_EQ(fmt::format("{} {}", NF::Float, static_cast<NF>(8)), "Float Unknown");
}

TEST(RegisterValues, FallbacksWarn) {
    // The final 1 overwrites a value already in the environment. The setting lasts for the rest of
    // the process, so tests run after this one in the same process see it too.
    setenv("QUARN_GPU_LOG", "warning", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(L::StencilOp(static_cast<AmdGpu::StencilFunc>(2)), vk::StencilOp::eReplace);
    // Unnamed does not mean fatal: 12 is replaced by Keep with a warning, whereas 16 ends the
    // process in OutOfDomainValuesStop.
    EXPECT_EQ(L::StencilOp(static_cast<AmdGpu::StencilFunc>(12)), vk::StencilOp::eKeep);
    EXPECT_EQ(L::LogicOp(static_cast<AmdGpu::ColorControl::LogicOp>(0x5A)), vk::LogicOp::eXor);
    EXPECT_EQ(L::ClampMode(static_cast<AmdGpu::ClampMode>(5)), vk::SamplerAddressMode::eMirrorClampToEdge);
    EXPECT_EQ(L::PrimitiveType(static_cast<AmdGpu::PrimitiveType>(20)), vk::PrimitiveTopology::eTriangleStrip);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Unsupported stencil op 2, using Replace."), std::string::npos);
    EXPECT_NE(log.find("Unsupported bitwise stencil op 12, using Keep."), std::string::npos);
    EXPECT_NE(log.find("Unimplemented logic op 0x5a, using closest equivalent"), std::string::npos);
    EXPECT_NE(log.find("Unimplemented clamp mode 5, using closest equivalent."), std::string::npos);
    EXPECT_NE(log.find("Unimplemented primitive type, using TriangleStrip."), std::string::npos);
}

TEST(RegisterValues, SilentDefaults) {
    // One capture covers all the conversions below, so a single new warning in any of them fails
    // the check at the end.
    testing::internal::CaptureStderr();
    EXPECT_EQ(L::ClampMode(static_cast<AmdGpu::ClampMode>(0)), vk::SamplerAddressMode::eRepeat);
    // Clamp mode 9 becomes Repeat without a word, unlike 5 in FallbacksWarn, which is approximated
    // and logged.
    EXPECT_EQ(L::ClampMode(static_cast<AmdGpu::ClampMode>(9)), vk::SamplerAddressMode::eRepeat);
    // An unknown depth compare yields Never quietly, while CompareOp stops the process on its
    // unknown value 8.
    EXPECT_EQ(L::DepthCompare(static_cast<AmdGpu::DepthCompare>(9)), vk::CompareOp::eNever);
    EXPECT_EQ(L::DepthCompare(AmdGpu::DepthCompare::GreaterEqual), vk::CompareOp::eGreaterOrEqual);
    EXPECT_EQ(L::Filter(AmdGpu::Filter::AnisoLinear), vk::Filter::eLinear);
    EXPECT_EQ(L::Filter(AmdGpu::Filter::AnisoPoint), vk::Filter::eNearest);
    EXPECT_EQ(L::FilterMode(AmdGpu::FilterMode::Max), vk::SamplerReductionMode::eMax);
    EXPECT_EQ(L::MipFilter(AmdGpu::MipFilter::Point), vk::SamplerMipmapMode::eNearest);
    EXPECT_EQ(L::BorderColor(AmdGpu::BorderColor::Custom), vk::BorderColor::eFloatCustomEXT);
    EXPECT_EQ(L::BorderColor(static_cast<AmdGpu::BorderColor>(7)), vk::BorderColor::eFloatTransparentBlack);
    // One byte per component, lowest first: 04 gives R for r, 07 gives A for g, 01 gives One for b
    // and 03 gives Zero for a.
    const vk::ComponentMapping mapping = L::ComponentMapping(AmdGpu::CompMapping::FromPacked(0x03010704));
    EXPECT_EQ(mapping.r, vk::ComponentSwizzle::eR);
    EXPECT_EQ(mapping.g, vk::ComponentSwizzle::eA);
    EXPECT_EQ(mapping.b, vk::ComponentSwizzle::eOne);
    EXPECT_EQ(mapping.a, vk::ComponentSwizzle::eZero);
    // 18 is not reported as culled, yet PrimitiveType stops on it, so passing the cull check does
    // not mean a topology exists. Its neighbours 17 and 19 both map to patch lists.
    EXPECT_FALSE(L::IsPrimitiveCulled(static_cast<AmdGpu::PrimitiveType>(18)));
    EXPECT_TRUE(L::IsPrimitiveCulled(AmdGpu::PrimitiveType::QuadList));
    EXPECT_EQ(L::PrimitiveType(static_cast<AmdGpu::PrimitiveType>(17)), vk::PrimitiveTopology::ePatchList);
    EXPECT_EQ(L::PrimitiveType(static_cast<AmdGpu::PrimitiveType>(19)), vk::PrimitiveTopology::ePatchList);
    // Src1 factors read the second colour output of the fragment shader; constant factors do not.
    EXPECT_TRUE(L::IsDualSourceBlendFactor(AmdGpu::BlendControl::BlendFactor::InvSrc1Alpha));
    EXPECT_FALSE(L::IsDualSourceBlendFactor(AmdGpu::BlendControl::BlendFactor::ConstantAlpha));
    EXPECT_EQ(L::BlendFactor(AmdGpu::BlendControl::BlendFactor::OneMinusConstantAlpha),
              vk::BlendFactor::eOneMinusConstantAlpha);
    EXPECT_EQ(L::CullMode(AmdGpu::CullMode::FrontAndBack), vk::CullModeFlagBits::eFrontAndBack);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RegisterValues, SampleCounts) {
    using C = vk::SampleCountFlagBits;
    // The request is lowered to what the mask offers: 8 is asked for, 1 and 2 are supported, so 2
    // is returned.
    EXPECT_EQ(L::NumSamples(8, C::e1 | C::e2), C::e2);
    // An empty mask still gives one sample, so callers get a valid count even when nothing is
    // reported as supported.
    EXPECT_EQ(L::NumSamples(4, {}), C::e1);
    EXPECT_EQ(L::NumSamples(1, {}), C::e1);
    EXPECT_EQ(L::NumSamples(16, C::e16), C::e16);
    // 3 is not a power of two and matches no Vulkan sample count, so it is rejected even though
    // the mask offers one sample.
    EXPECT_EXIT(L::NumSamples(3, C::e1), testing::ExitedWithCode(23), "Unreachable code!");
}

TEST(RegisterValues, OutOfDomainValuesStop) {
    EXPECT_EXIT(L::PrimitiveType(static_cast<AmdGpu::PrimitiveType>(18)), testing::ExitedWithCode(23),
                "Unimplemented primitive type: 18");
    EXPECT_EXIT(L::BlendFactor(static_cast<AmdGpu::BlendControl::BlendFactor>(11)),
                testing::ExitedWithCode(23), "Unknown blend factor: 11");
    // This message prints the value in decimal, so 0x12 appears as 18; the warning for 0x5a uses
    // hexadecimal.
    EXPECT_EXIT(L::LogicOp(static_cast<AmdGpu::ColorControl::LogicOp>(0x12)), testing::ExitedWithCode(23),
                "Unknown logic op 18");
    EXPECT_EXIT(L::StencilOp(static_cast<AmdGpu::StencilFunc>(16)), testing::ExitedWithCode(23),
                "Unreachable code!");
    EXPECT_EXIT(L::CompareOp(static_cast<AmdGpu::CompareFunc>(8)), testing::ExitedWithCode(23),
                "Unreachable code!");
}

} // namespace
