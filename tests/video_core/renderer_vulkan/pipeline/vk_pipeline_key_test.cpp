/*
 * Pins down how a graphics pipeline key packs, compares and hashes its state, how TranslateBlend
 * turns a guest blend word into Vulkan attachment state, and when RequiresFullSubgroups answers
 * yes for a stage. The blend tests build a word with Blend and Alpha, store it in a zeroed key
 * beside the target's number format and write mask, then translate one attachment. The result
 * holds a main blend and a second, squaring blend, and a blend that Vulkan cannot express is
 * reported on stderr, which the tests capture around the call. The tests share constants and
 * helpers but no state.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_state.h"

namespace {

using Vulkan::BlendAttachments;
using Vulkan::GraphicsPipelineKey;

TEST(GraphicsPipelineKey, TargetEntryPacksItsFieldsLittleEndian) {
    Vulkan::ColorTargetKey entry{};
    entry.Set(14, 7, 6, 4);
    entry.swizzle = {4, 5, 6, 7};
    u8 bytes[8];
    // Copying the raw object checks the memory layout itself, which the accessors below cannot:
    // swizzle in bytes 3 to 6, and bytes 2 and 7 zero.
    std::memcpy(bytes, &entry, sizeof(bytes));
    // 14 | 7 << 6 | 6 << 10 | 4 << 13 = 0x99CE
    const u8 expected[8] = {0xCE, 0x99, 0x00, 4, 5, 6, 7, 0};
    EXPECT_EQ(std::memcmp(bytes, expected, 8), 0);
    EXPECT_EQ(entry.DataFormat(), 14u);
    EXPECT_EQ(entry.NumFormat(), 7u);
    EXPECT_EQ(entry.NumConversion(), 6u);
    EXPECT_EQ(entry.ExportFormat(), 4u);
}

TEST(GraphicsPipelineKey, EveryByteTakesPartInHashAndEquality) {
    GraphicsPipelineKey base{};
    base.raster_flags = 4;
    const u64 base_hash = base.Hash();
    // Walks the key byte by byte, so a field or padding byte left out of the hash or of the
    // comparison fails at its own offset, which the message prints.
    for (std::size_t offset = 0; offset < sizeof(GraphicsPipelineKey); ++offset) {
        GraphicsPipelineKey other = base;
        reinterpret_cast<u8*>(&other)[offset] ^= 0x10;
        EXPECT_FALSE(other == base) << offset;
        EXPECT_NE(other.Hash(), base_hash) << offset;
        // The same XOR undoes itself, so equality and hash must both come back: neither may depend
        // on anything but the current bytes.
        reinterpret_cast<u8*>(&other)[offset] ^= 0x10;
        EXPECT_TRUE(other == base) << offset;
        EXPECT_EQ(other.Hash(), base_hash) << offset;
    }
}

TEST(GraphicsPipelineKey, FlagAccessorsReadTheirBits) {
    GraphicsPipelineKey key{};
    key.depth_flags = 0x3 | 0x4 | 0x8;
    // The word is 0x3B3. Neighbouring fields are set together to catch masks that are too wide: a
    // primitive type read with six bits would give 0x33 instead of 0x13, and a polygon mode read
    // with three would give 5 instead of 1.
    key.raster_flags = 0x13 | (1u << 5) | (1u << 7) | (1u << 8) | (1u << 9);
    EXPECT_EQ(key.DepthFormat(), 3u);
    EXPECT_EQ(key.StencilFormat(), 1u);
    EXPECT_TRUE(key.DepthClamp());
    EXPECT_EQ(key.PrimitiveType(), 0x13u);
    EXPECT_EQ(key.PolygonMode(), 1u);
    EXPECT_TRUE(key.ZeroToOneClip());
    EXPECT_TRUE(key.ProvokingVertexLast());
    EXPECT_TRUE(key.DepthClipEnable());
}

// Guest blend words.
enum : u32 { Zero = 0, One = 1, SrcColor = 2, SrcAlpha = 4, InvSrcAlpha = 5, DstAlpha = 6,
             DstColor = 8 };
enum : u32 { Add = 0, Min = 2, Max = 3 };
// Colour half of the word: source factor from bit 0, function from bit 5, destination factor from
// bit 8, enable in bit 30. Blend(SrcColor, Min, DstColor) is 0x40000842. With bit 29 clear, the
// cases expect alpha to follow the colour factors and function.
constexpr u32 Blend(u32 src, u32 func, u32 dst) {
    return src | (func << 5) | (dst << 8) | (1u << 30);
}
// Alpha half, to be ORed onto Blend; bit 29 makes alpha use its own fields. Alpha(One, Max, Zero)
// is 0x20610000.
constexpr u32 Alpha(u32 src, u32 func, u32 dst) {
    return (src << 16) | (func << 21) | (dst << 24) | (1u << 29);
}
// Clears the enable bit and leaves factors and functions in place, so the cases can check that
// these are still translated with blending off.
constexpr u32 kNoEnable = ~(1u << 30);

constexpr u32 kUnormTarget = 0, kSrgbTarget = 9, kFloatTarget = 7;

using F = vk::BlendFactor;
using O = vk::BlendOp;

// The fields from control to exports_alpha go into the key; the rest are what the translation must
// give back.
struct BlendCase {
    const char* name;
    u32 control;
    u32 num_format;
    u32 write_mask;
    bool exports_alpha;
    O color_op;
    F color_src, color_dst;
    O alpha_op;
    F alpha_src, alpha_dst;
    bool color_square, alpha_square, warns;
};

TEST(BlendTranslation, StatesAndWarnings) {
    // Vulkan's MIN and MAX ignore the factors, so scaled ones need a rewrite. For values that are
    // never negative, min(0, d) is 0, which an add with zero factors gives, and min(s*s, d*d) is
    // min(s, d) squared: 0.5 and 0.4 give 0.16 either way. Float targets may hold negatives, where
    // min(0, -1) is -1, so there the blend is kept and warned about. In the alpha equation a
    // colour factor means that colour's alpha, so SrcAlpha with DstColor squares alpha but not
    // colour.
    const BlendCase cases[] = {
        {"min one/one", Blend(One, Min, One), kUnormTarget, 0xF, true, O::eMin, F::eOne, F::eOne,
         O::eMin, F::eOne, F::eOne, false, false, false},
        {"min with a zero source is a zero add", Blend(Zero, Min, One), kUnormTarget, 0xF, true,
         O::eAdd, F::eZero, F::eZero, O::eAdd, F::eZero, F::eZero, false, false, false},
        {"max with a zero destination keeps its factors", Blend(SrcAlpha, Max, Zero), kUnormTarget,
         0xF, true, O::eAdd, F::eSrcAlpha, F::eZero, O::eAdd, F::eSrcAlpha, F::eZero, false, false,
         false},
        {"min of the colour with itself squares", Blend(SrcColor, Min, DstColor), kUnormTarget, 0xF,
         true, O::eMin, F::eSrcColor, F::eDstColor, O::eMin, F::eSrcColor, F::eDstColor, true, true,
         false},
        {"srgb squares as unorm", Blend(SrcColor, Max, DstColor), kSrgbTarget, 0x7, true, O::eMax,
         F::eSrcColor, F::eDstColor, O::eMax, F::eSrcColor, F::eDstColor, true, false, false},
        {"the same on a float target warns", Blend(SrcColor, Min, DstColor), kFloatTarget, 0xF,
         true, O::eMin, F::eSrcColor, F::eDstColor, O::eMin, F::eSrcColor, F::eDstColor, false,
         false, true},
        {"a zero factor on a float target is not rewritten", Blend(Zero, Min, One), kFloatTarget,
         0xF, true, O::eMin, F::eZero, F::eOne, O::eMin, F::eZero, F::eOne, false, false, true},
        {"other non-zero colour factors warn, the same alpha squares",
         Blend(SrcAlpha, Min, DstColor), kUnormTarget, 0xF, true, O::eMin, F::eSrcAlpha,
         F::eDstColor, O::eMin, F::eSrcAlpha, F::eDstColor, false, true, true},
        {"scaled colour with only alpha written is quiet",
         Blend(SrcAlpha, Min, DstColor) | Alpha(One, Add, Zero), kUnormTarget, 0x8, true, O::eMin,
         F::eSrcAlpha, F::eDstColor, O::eAdd, F::eOne, F::eZero, false, false, false},
        {"separate alpha max squares alpha only",
         Blend(One, Add, Zero) | Alpha(SrcAlpha, Max, DstAlpha), kUnormTarget, 0xF, true, O::eAdd,
         F::eOne, F::eZero, O::eMax, F::eSrcAlpha, F::eDstAlpha, false, true, false},
        {"squared colour unwritten is not squared", Blend(SrcColor, Min, DstColor), kUnormTarget,
         0x8, true, O::eMin, F::eSrcColor, F::eDstColor, O::eMin, F::eSrcColor, F::eDstColor, false,
         true, false},
        {"blending off never warns nor squares", Blend(SrcColor, Min, DstColor) & kNoEnable,
         kFloatTarget, 0xF, true, O::eMin, F::eSrcColor, F::eDstColor, O::eMin, F::eSrcColor,
         F::eDstColor, false, false, false},
        {"blending off on unorm", Blend(SrcColor, Min, DstColor) & kNoEnable, kUnormTarget, 0xF,
         true, O::eMin, F::eSrcColor, F::eDstColor, O::eMin, F::eSrcColor, F::eDstColor, false,
         false, false},
        {"no alpha export: source alpha acts as one", Blend(SrcAlpha, Add, InvSrcAlpha),
         kUnormTarget, 0xF, false, O::eAdd, F::eOne, F::eZero, O::eAdd, F::eSrcAlpha,
         F::eOneMinusSrcAlpha, false, false, false},
    };
    for (const BlendCase& c : cases) {
        SCOPED_TRACE(c.name);
        GraphicsPipelineKey key{};
        key.num_color_attachments = 2;
        // Attachment 1 is used while attachment 0 stays zero, so reading the wrong index shows up.
        key.color_targets[1].Set(10, c.num_format, 0, 0);
        key.blend_controls[1] = c.control;
        key.write_masks[1] = c.write_mask;
        // Each attachment has four bits, so attachment 1 owns bits 4 to 7: 0x80 includes its
        // alpha, 0x70 has only the three colour channels. Without alpha, SrcAlpha counts as 1 and
        // InvSrcAlpha as 1 - 1 = 0 in the colour equation.
        key.cb_shader_mask = c.exports_alpha ? 0x80 : 0x70;
        testing::internal::CaptureStderr();
        const BlendAttachments out = Vulkan::TranslateBlend(key, 1, false);
        const std::string log = testing::internal::GetCapturedStderr();
        // Compares presence with the expectation, so an unwanted warning fails as well as a
        // missing one.
        EXPECT_EQ(log.find("Scaled MIN/MAX blend on attachment 1 has no Vulkan equivalent") !=
                      std::string::npos,
                  c.warns)
            << log;
        EXPECT_EQ(out.main.blendEnable, (c.control >> 30) & 1);
        EXPECT_EQ(out.main.colorBlendOp, c.color_op);
        EXPECT_EQ(out.main.srcColorBlendFactor, c.color_src);
        EXPECT_EQ(out.main.dstColorBlendFactor, c.color_dst);
        EXPECT_EQ(out.main.alphaBlendOp, c.alpha_op);
        EXPECT_EQ(out.main.srcAlphaBlendFactor, c.alpha_src);
        EXPECT_EQ(out.main.dstAlphaBlendFactor, c.alpha_dst);
        EXPECT_EQ(out.main.colorWriteMask, vk::ColorComponentFlags(c.write_mask));
        EXPECT_EQ(out.color_square, c.color_square);
        EXPECT_EQ(out.alpha_square, c.alpha_square);
        EXPECT_EQ(out.NeedsSquaring(), c.color_square || c.alpha_square);
        // The squaring pass keeps every destination it does not square.
        EXPECT_TRUE(out.square.blendEnable);
        EXPECT_EQ(out.square.colorBlendOp, O::eAdd);
        EXPECT_EQ(out.square.srcColorBlendFactor, F::eZero);
        // With a zero source factor the pass yields destination times factor: 0.5 becomes 0.25
        // with eDstColor and stays 0.5 with eOne.
        EXPECT_EQ(out.square.dstColorBlendFactor, c.color_square ? F::eDstColor : F::eOne);
        EXPECT_EQ(out.square.alphaBlendOp, O::eAdd);
        EXPECT_EQ(out.square.srcAlphaBlendFactor, F::eZero);
        EXPECT_EQ(out.square.dstAlphaBlendFactor, c.alpha_square ? F::eDstAlpha : F::eOne);
        // Both passes must write the same channels, or squaring would alter one that the main
        // blend left alone.
        EXPECT_EQ(out.square.colorWriteMask, out.main.colorWriteMask);
    }
}

TEST(BlendTranslation, WarningNamesTheTranslatedGuestValues) {
    GraphicsPipelineKey key{};
    key.color_targets[0].Set(10, kFloatTarget, 0, 0);
    // The message prints source/function/destination in guest numbers: 2/2/8 for colour, 1/3/0 for
    // alpha. Its format is the number format 7, not the data format 10.
    key.blend_controls[0] = Blend(SrcColor, Min, DstColor) | Alpha(One, Max, Zero);
    key.write_masks[0] = 0xF;
    testing::internal::CaptureStderr();
    Vulkan::TranslateBlend(key, 0, false);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Scaled MIN/MAX blend on attachment 0 has no Vulkan equivalent "
                       "(format 7, color 2/2/8, alpha 1/3/0)"),
              std::string::npos)
        << log;
}

// With the last argument true, the key's mask of 0x1 must not reach either pass; both get all four
// channels.
TEST(BlendTranslation, DynamicWriteMaskWritesAllChannels) {
    GraphicsPipelineKey key{};
    key.blend_controls[0] = Blend(One, Add, Zero);
    key.write_masks[0] = 0x1;
    const BlendAttachments out = Vulkan::TranslateBlend(key, 0, true);
    EXPECT_EQ(out.main.colorWriteMask, vk::ColorComponentFlags(0xF));
    EXPECT_EQ(out.square.colorWriteMask, vk::ColorComponentFlags(0xF));
}

struct SubgroupCase {
    bool control;
    u32 max_size;
    vk::ShaderStageFlags allowed;
    vk::ShaderStageFlagBits stage;
    bool expected;
};

TEST(RequiredSubgroupSize, OnlyOnStagesTheDeviceLists) {
    using S = vk::ShaderStageFlagBits;
    // The answer is yes only when the feature is on, the maximum size is at least 64 and the stage
    // is in the device's mask. 128 passes and 32 does not, so 64 is a lower bound and not an exact
    // match; the last case fails on the feature alone.
    const SubgroupCase cases[] = {
        {true, 64, S::eCompute | S::eFragment, S::eFragment, true},
        {true, 64, S::eCompute, S::eVertex, false},
        {true, 64, S::eCompute, S::eCompute, true},
        {true, 128, S::eAllGraphics, S::eTessellationControl, true},
        {true, 32, S::eAllGraphics, S::eVertex, false},
        {false, 64, S::eAllGraphics, S::eVertex, false},
    };
    for (const SubgroupCase& c : cases) {
        vk::PhysicalDeviceVulkan13Features features{};
        features.subgroupSizeControl = c.control;
        vk::PhysicalDeviceVulkan13Properties props{};
        props.maxSubgroupSize = c.max_size;
        props.requiredSubgroupSizeStages = c.allowed;
        EXPECT_EQ(Vulkan::RequiresFullSubgroups(features, props, c.stage), c.expected)
            << c.max_size << " " << vk::to_string(c.stage);
    }
}

} // namespace
