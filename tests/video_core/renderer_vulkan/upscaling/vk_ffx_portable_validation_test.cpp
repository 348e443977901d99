// The portable FidelityFX interface's record checks, issue names and result
// mapping: tables of records and the issue bits or codes they give.

#include <array>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_types.h"
#include "video_core/renderer_vulkan/upscaling/vk_ffx_portable.h"
#include "video_core/renderer_vulkan/upscaling/vk_ffx_portable_common.h"

namespace FfxPortableValidationTest {

// Builders return records that pass every check; a table row then alters a fresh one and the
// validator's result must equal the row's issue mask exactly, so an extra bit fails a row just as
// a missing one does. The dispatch and prepare checks also take a create record, which supplies
// the size limits, so those builders use sizes that sit right at the limits of the matching create
// builder. Two plain lookup tables cover the issue names and the mapping of FidelityFX results.
// The last test needs no records: it runs two overlapping effect creations on two threads and
// checks that neither picks up the other's backend.
constexpr u64 kStructSize = FFX_VK_PORTABLE_ISSUE_STRUCT_SIZE;
constexpr u64 kNullHandle = FFX_VK_PORTABLE_ISSUE_NULL_HANDLE;
constexpr u64 kZeroExtent = FFX_VK_PORTABLE_ISSUE_ZERO_EXTENT;
constexpr u64 kRenderSize = FFX_VK_PORTABLE_ISSUE_RENDER_SIZE;
constexpr u64 kOutputSize = FFX_VK_PORTABLE_ISSUE_OUTPUT_SIZE;
constexpr u64 kTooSmall = FFX_VK_PORTABLE_ISSUE_RESOURCE_TOO_SMALL;
constexpr u64 kFormat = FFX_VK_PORTABLE_ISSUE_FORMAT_UNDEFINED;
constexpr u64 kUsage = FFX_VK_PORTABLE_ISSUE_RESOURCE_USAGE;
constexpr u64 kNonFinite = FFX_VK_PORTABLE_ISSUE_NON_FINITE;
constexpr u64 kFrameTime = FFX_VK_PORTABLE_ISSUE_FRAME_TIME;
constexpr u64 kPreExposure = FFX_VK_PORTABLE_ISSUE_PRE_EXPOSURE;
constexpr u64 kSharpness = FFX_VK_PORTABLE_ISSUE_SHARPNESS;
constexpr u64 kCamera = FFX_VK_PORTABLE_ISSUE_CAMERA;
constexpr u64 kRect = FFX_VK_PORTABLE_ISSUE_INTERPOLATION_RECT;
constexpr u64 kLuminance = FFX_VK_PORTABLE_ISSUE_LUMINANCE_RANGE;

// The non-finite inputs separate two kinds of issue: a value that is no finite number gives
// kNonFinite, while a finite value outside its range gives the bit of its own field.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Handles that are never used: the checks only look at whether they are 0.
template <typename Handle>
Handle FakeHandle(std::uintptr_t value) {
    return reinterpret_cast<Handle>(value);
}

// Describes a single-level, single-layer colour image in the compute-read state. Callers that want
// a depth image must overwrite aspectMask afterwards, since colour is filled in whatever the
// format is.
FfxVkPortableImage Image(std::uintptr_t handle, VkFormat format, u32 width, u32 height,
                         VkImageUsageFlags usage) {
    return FfxVkPortableImage{.structSize = 48,
                              .reserved = 0,
                              .image = FakeHandle<VkImage>(handle),
                              .format = static_cast<u32>(format),
                              .width = width,
                              .height = height,
                              .mipLevels = 1,
                              .arrayLayers = 1,
                              .usage = usage,
                              .aspectMask = VK_IMAGE_ASPECT_COLOR_BIT,
                              .state = FFX_VK_PORTABLE_STATE_COMPUTE_READ};
}

// An absent image is a null handle in a record that still carries its size. The size must stay:
// the row "short absent reactive record" shows that a wrong structSize is reported even when the
// image itself is missing.
FfxVkPortableImage NoImage() {
    FfxVkPortableImage image{};
    image.structSize = 48;
    return image;
}

// Doubles as the limits for the upscale dispatch table, so changing a size here moves the
// boundaries that rows such as "render above the limit" rely on.
FfxVkPortableUpscaleCreateInfo UpscaleCreate() {
    return {.structSize = 24,
            .flags = 0,
            .maxRenderWidth = 1920,
            .maxRenderHeight = 1080,
            .maxUpscaleWidth = 3840,
            .maxUpscaleHeight = 2160};
}

// Sizes match the create limits exactly, and the images match the render or upscale size exactly,
// so a row can cross a boundary by changing one field by one. Fields not assigned here, such as
// jitterOffset, stay zero from the value initialisation.
FfxVkPortableUpscaleDispatchInfo UpscaleDispatch() {
    FfxVkPortableUpscaleDispatchInfo info{};
    info.structSize = 432;
    info.commandBuffer = FakeHandle<VkCommandBuffer>(0x10);
    info.color = Image(0x100, VK_FORMAT_R16G16B16A16_SFLOAT, 1920, 1080, VK_IMAGE_USAGE_SAMPLED_BIT);
    info.depth = Image(0x200, VK_FORMAT_D32_SFLOAT, 1920, 1080, VK_IMAGE_USAGE_SAMPLED_BIT);
    // Image() has set the colour aspect, which does not fit a D32 format.
    info.depth.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    info.motionVectors =
        Image(0x300, VK_FORMAT_R16G16_SFLOAT, 1920, 1080, VK_IMAGE_USAGE_SAMPLED_BIT);
    // The exposure, reactive and transparency inputs are optional: the "valid" row expects no
    // issue with all three absent.
    info.exposure = NoImage();
    info.reactive = NoImage();
    info.transparencyAndComposition = NoImage();
    info.output = Image(0x400, VK_FORMAT_R16G16B16A16_SFLOAT, 3840, 2160,
                        VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    info.motionVectorScale[0] = 1.0f;
    info.motionVectorScale[1] = 1.0f;
    info.renderWidth = 1920;
    info.renderHeight = 1080;
    info.upscaleWidth = 3840;
    info.upscaleHeight = 2160;
    info.frameTimeMs = 16.6f;
    info.preExposure = 1.0f;
    info.cameraNear = 0.1f;
    info.cameraFar = 3000.0f;
    info.cameraFovVertical = 1.0f;
    info.viewSpaceToMetersFactor = 1.0f;
    info.sharpness = 0.5f;
    return info;
}

// One table row. The change is applied to a valid record of type Record, and issues holds the
// whole expected mask, 0 meaning that the record is accepted. The name is printed on failure, as
// the rows share one assertion.
template <typename Record>
struct Case {
    std::string name;
    std::function<void(Record&)> change;
    u64 issues;
};

TEST(FfxPortableValidation, UpscaleCreateRecords) {
    // A longer structSize passes and one byte too few fails, so the size is a minimum. A zero
    // upscale height gives two bits, because 0 is a zero extent and is also below the render
    // height of 1080.
    const Case<FfxVkPortableUpscaleCreateInfo> cases[] = {
        {"valid", [](auto&) {}, 0},
        {"longer record", [](auto& c) { c.structSize = 64; }, 0},
        {"shorter record", [](auto& c) { c.structSize = 23; }, kStructSize},
        {"zero render width", [](auto& c) { c.maxRenderWidth = 0; }, kZeroExtent},
        {"zero upscale height", [](auto& c) { c.maxUpscaleHeight = 0; }, kZeroExtent | kOutputSize},
        {"upscale below render",
         [](auto& c) {
             // Both dimensions are lowered, to 1280x720 against a render maximum of 1920x1080, yet
             // the mask has the output-size bit once.
             c.maxUpscaleWidth = 1280;
             c.maxUpscaleHeight = 720;
         },
         kOutputSize},
        {"upscale equal to render",
         [](auto& c) {
             // Equal sizes mark the boundary: 1920x1080 to 1920x1080 is accepted, so the check
             // must reject strictly smaller sizes only.
             c.maxUpscaleWidth = 1920;
             c.maxUpscaleHeight = 1080;
         },
         0},
    };
    for (const auto& test : cases) {
        FfxVkPortableUpscaleCreateInfo info = UpscaleCreate();
        test.change(info);
        EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(&info), test.issues) << test.name;
    }
    // A null record has no size to read, and it is reported with the same bit as a record that is
    // too short.
    EXPECT_EQ(ffxVkPortableValidateUpscaleCreateInfo(nullptr), kStructSize);
}

TEST(FfxPortableValidation, UpscaleDispatchRecords) {
    using Info = FfxVkPortableUpscaleDispatchInfo;
    // Raising a requested size by one can break two rules. With renderWidth 1921 the create limit
    // of 1920 is exceeded, and the 1920-wide inputs no longer cover the render area, hence
    // kRenderSize and kTooSmall. The row without a depth image clears just the handle and leaves
    // format, size and usage filled in, so kNullHandle comes alone.
    const Case<Info> cases[] = {
        {"valid", [](Info&) {}, 0},
        {"no command buffer", [](Info& d) { d.commandBuffer = VK_NULL_HANDLE; }, kNullHandle},
        {"shorter record", [](Info& d) { d.structSize = 431; }, kStructSize},
        {"colour one pixel narrower", [](Info& d) { d.color.width = 1919; }, kTooSmall},
        {"render above the limit",
         [](Info& d) { d.renderWidth = 1921; },
         kRenderSize | kTooSmall},
        {"upscale above the limit",
         [](Info& d) { d.upscaleHeight = 2161; },
         kOutputSize | kTooSmall},
        {"zero render height", [](Info& d) { d.renderHeight = 0; }, kZeroExtent},
        {"output without storage",
         [](Info& d) { d.output.usage = VK_IMAGE_USAGE_SAMPLED_BIT; },
         kUsage},
        {"colour without sampled",
         [](Info& d) { d.color.usage = VK_IMAGE_USAGE_STORAGE_BIT; },
         kUsage},
        {"colour with two layers", [](Info& d) { d.color.arrayLayers = 2; }, kUsage},
        {"colour without levels", [](Info& d) { d.color.mipLevels = 0; }, kUsage},
        {"colour without aspect", [](Info& d) { d.color.aspectMask = 0; }, kUsage},
        {"colour in an unknown state", [](Info& d) { d.color.state = 9; }, kUsage},
        {"colour format undefined", [](Info& d) { d.color.format = 0; }, kFormat},
        {"no depth image", [](Info& d) { d.depth.image = VK_NULL_HANDLE; }, kNullHandle},
        {"short motion-vector record", [](Info& d) { d.motionVectors.structSize = 40; },
         kStructSize},
        {"short absent reactive record", [](Info& d) { d.reactive.structSize = 40; },
         kStructSize},
        {"small reactive mask",
         [](Info& d) {
             // Once an optional mask is present it must cover the render size: 960x540 is too
             // small for 1920x1080, although the format and usage are acceptable.
             d.reactive = Image(0x500, VK_FORMAT_R8_UNORM, 960, 540, VK_IMAGE_USAGE_SAMPLED_BIT);
         },
         kTooSmall},
        {"1x1 exposure",
         [](Info& d) {
             // Exposure is not measured against the render size. A 1x1 image is enough here, where
             // a mask of that size would be too small.
             d.exposure = Image(0x600, VK_FORMAT_R32G32_SFLOAT, 1, 1, VK_IMAGE_USAGE_SAMPLED_BIT);
         },
         0},
        {"exposure of zero extent",
         [](Info& d) {
             // A zero image width counts as a resource that is too small; kZeroExtent is not
             // expected, as that bit goes with the zero render and upscale sizes in these tables.
             d.exposure = Image(0x600, VK_FORMAT_R32G32_SFLOAT, 0, 1, VK_IMAGE_USAGE_SAMPLED_BIT);
         },
         kTooSmall},
        {"frame time 0", [](Info& d) { d.frameTimeMs = 0.0f; }, kFrameTime},
        {"frame time infinite", [](Info& d) { d.frameTimeMs = kInfinity; }, kNonFinite},
        {"jitter not a number", [](Info& d) { d.jitterOffset[1] = kNan; }, kNonFinite},
        {"pre-exposure 0", [](Info& d) { d.preExposure = 0.0f; }, kPreExposure},
        {"sharpness above 1", [](Info& d) { d.sharpness = 1.5f; }, kSharpness},
        {"sharpness not a number", [](Info& d) { d.sharpness = kNan; }, kNonFinite},
        {"near equal to far",
         [](Info& d) {
             // The near and far planes must differ when depth is finite. The same pair of 0.1 is
             // used again after the table with the infinite-depth flag, where it is accepted.
             d.cameraNear = 0.1f;
             d.cameraFar = 0.1f;
         },
         kCamera},
        {"field of view of pi", [](Info& d) { d.cameraFovVertical = 3.1415927f; }, kCamera},
        {"no view-space scale", [](Info& d) { d.viewSpaceToMetersFactor = 0.0f; }, kCamera},
        {"near not a number", [](Info& d) { d.cameraNear = kNan; }, kNonFinite},
    };
    // Shared by all the rows, which is sound because a row's change receives the dispatch record
    // and never the limits.
    const FfxVkPortableUpscaleCreateInfo limits = UpscaleCreate();
    for (const auto& test : cases) {
        Info info = UpscaleDispatch();
        test.change(info);
        EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&limits, &info), test.issues)
            << test.name;
    }

    // Infinite depth relaxes the near/far order only.
    FfxVkPortableUpscaleCreateInfo infinite = UpscaleCreate();
    // The flag belongs to the create record, so the dispatch check has to read it from the limits
    // it is given, not from the dispatch itself.
    infinite.flags = FFX_VK_PORTABLE_DEPTH_INFINITE;
    Info info = UpscaleDispatch();
    info.cameraNear = info.cameraFar = 0.1f;
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&infinite, &info), 0u);

    // Missing limits: the create issue, and nothing of the dispatch.
    info.commandBuffer = VK_NULL_HANDLE;
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(nullptr, &info), kStructSize);
    // A missing dispatch record gives the same bit as missing limits, so the mask alone does not
    // tell a caller which of the two pointers was null.
    EXPECT_EQ(ffxVkPortableValidateUpscaleDispatchInfo(&limits, nullptr), kStructSize);
}

// Display and render sizes are equal, the smallest display that this render size allows; the table
// shows 1280x720 being refused. The prepare and dispatch tables use this record as their limits.
FfxVkPortableFrameGenerationCreateInfo FrameGenerationCreate() {
    return {.structSize = 32,
            .flags = 0,
            .maxRenderSize = {1920, 1080},
            .displaySize = {1920, 1080},
            .sourceFormat = VK_FORMAT_R8G8B8A8_UNORM,
            .outputFormat = VK_FORMAT_R8G8B8A8_UNORM};
}

// The render size equals both the create maximum and the image sizes, so one extra line is enough
// to break both rules. The transfer function stays at its zero default, which the "valid" row
// accepts.
FfxVkPortableFrameGenerationPrepareInfo Prepare() {
    FfxVkPortableFrameGenerationPrepareInfo info{};
    info.structSize = 232;
    info.commandBuffer = FakeHandle<VkCommandBuffer>(0x10);
    info.depth = Image(0x200, VK_FORMAT_D32_SFLOAT, 1920, 1080, VK_IMAGE_USAGE_SAMPLED_BIT);
    info.depth.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
    info.motionVectors =
        Image(0x300, VK_FORMAT_R16G16_SFLOAT, 1920, 1080, VK_IMAGE_USAGE_SAMPLED_BIT);
    info.renderSize = {1920, 1080};
    info.motionVectorScale[0] = info.motionVectorScale[1] = 1.0f;
    info.frameTimeMs = 16.6f;
    info.cameraNear = 0.1f;
    info.cameraFar = 3000.0f;
    info.cameraFovVertical = 1.0f;
    info.viewSpaceToMetersFactor = 1.0f;
    info.minLuminance = 0.0f;
    info.maxLuminance = 1000.0f;
    return info;
}

// The interpolation rectangle covers the whole display, its left and top being zero from the value
// initialisation. Any shift or growth of one pixel therefore leaves the display. The minimum
// luminance is also left at zero, below the maximum of 1000.
FfxVkPortableFrameGenerationDispatchInfo FrameGenerationDispatch() {
    // The present colour needs the transfer-source usage as well as being sampled: a row below
    // drops that one flag and expects kUsage.
    constexpr VkImageUsageFlags kSource = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    FfxVkPortableFrameGenerationDispatchInfo info{};
    info.structSize = 280;
    info.commandBuffer = FakeHandle<VkCommandBuffer>(0x10);
    info.presentColor = Image(0x100, VK_FORMAT_R8G8B8A8_UNORM, 1920, 1080, kSource);
    info.hudlessColor = NoImage();
    info.distortionField = NoImage();
    info.output = Image(0x400, VK_FORMAT_R8G8B8A8_UNORM, 1920, 1080,
                        VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
    info.displaySize = {1920, 1080};
    info.rectWidth = 1920;
    info.rectHeight = 1080;
    info.frameTimeMs = 16.6f;
    info.cameraNear = 0.1f;
    info.cameraFar = 3000.0f;
    info.cameraFovVertical = 1.0f;
    info.viewSpaceToMetersFactor = 1.0f;
    info.maxLuminance = 1000.0f;
    return info;
}

TEST(FfxPortableValidation, FrameGenerationCreateRecords) {
    using Info = FfxVkPortableFrameGenerationCreateInfo;
    // The zero display width gives two bits for the same reason as in the upscale table: 0 is an
    // empty extent and also less than the 1920 render width.
    const Case<Info> cases[] = {
        {"valid", [](Info&) {}, 0},
        {"shorter record", [](Info& c) { c.structSize = 31; }, kStructSize},
        {"display 1280x720 below render 1920x1080",
         [](Info& c) { c.displaySize = {1280, 720}; },
         kOutputSize},
        {"zero display width", [](Info& c) { c.displaySize.width = 0; },
         kZeroExtent | kOutputSize},
        {"no source format", [](Info& c) { c.sourceFormat = 0; }, kFormat},
        {"no output format", [](Info& c) { c.outputFormat = 0; }, kFormat},
    };
    for (const auto& test : cases) {
        Info info = FrameGenerationCreate();
        test.change(info);
        EXPECT_EQ(ffxVkPortableValidateFrameGenerationCreateInfo(&info), test.issues)
            << test.name;
    }
}

TEST(FfxPortableValidation, FrameGenerationPrepareRecords) {
    using Info = FfxVkPortableFrameGenerationPrepareInfo;
    // A render height of 1081 exceeds the limit of 1080 and also the 1080 lines of the depth and
    // motion-vector images. The luminance bit covers more than the order of the two values: a
    // negative minimum and the transfer function 3 give it too, while an infinite maximum gives
    // kNonFinite alone.
    const Case<Info> cases[] = {
        {"valid", [](Info&) {}, 0},
        {"shorter record", [](Info& p) { p.structSize = 231; }, kStructSize},
        {"no command buffer", [](Info& p) { p.commandBuffer = VK_NULL_HANDLE; }, kNullHandle},
        {"zero render width", [](Info& p) { p.renderSize.width = 0; }, kZeroExtent},
        {"render above the limit", [](Info& p) { p.renderSize.height = 1081; },
         kRenderSize | kTooSmall},
        {"motion vectors without sampled",
         [](Info& p) { p.motionVectors.usage = VK_IMAGE_USAGE_STORAGE_BIT; }, kUsage},
        {"minimum luminance equal to maximum", [](Info& p) { p.minLuminance = 1000.0f; },
         kLuminance},
        {"negative minimum luminance", [](Info& p) { p.minLuminance = -1.0f; }, kLuminance},
        {"transfer function 3", [](Info& p) { p.transferFunction = 3; }, kLuminance},
        {"infinite maximum luminance", [](Info& p) { p.maxLuminance = kInfinity; }, kNonFinite},
        {"frame time 0", [](Info& p) { p.frameTimeMs = 0.0f; }, kFrameTime},
        {"near equal to far", [](Info& p) { p.cameraFar = 0.1f; }, kCamera},
    };
    const FfxVkPortableFrameGenerationCreateInfo create = FrameGenerationCreate();
    for (const auto& test : cases) {
        Info info = Prepare();
        test.change(info);
        // The third argument is null for all rows, including "valid", so leaving it out is not an
        // issue in itself.
        EXPECT_EQ(ffxVkPortableValidateFrameGenerationPrepareInfo(&create, &info, nullptr),
                  test.issues)
            << test.name;
    }
}

TEST(FfxPortableValidation, FrameGenerationDispatchRecords) {
    using Info = FfxVkPortableFrameGenerationDispatchInfo;
    // The row without an interpolation source replaces the whole image by NoImage(), whose format,
    // extent and usage are zero too, so four bits appear instead of kNullHandle alone. A display
    // width of 1921 passes the create limit and outgrows the 1920-wide images, but the rectangle
    // still fits, so kRect is absent.
    const Case<Info> cases[] = {
        {"valid", [](Info&) {}, 0},
        {"shorter record", [](Info& d) { d.structSize = 279; }, kStructSize},
        {"rectangle of width 0", [](Info& d) { d.rectWidth = 0; }, kRect},
        {"rectangle one pixel beyond the display", [](Info& d) { d.rectLeft = 1; }, kRect},
        {"rectangle one pixel below the display",
         [](Info& d) {
             // The bottom edge is what fails: 540 + 541 = 1081, one more than the display height
             // of 1080, though offset and height are each in range.
             d.rectTop = 540;
             d.rectHeight = 541;
         },
         kRect},
        {"negative rectangle top", [](Info& d) { d.rectTop = -1; }, kRect},
        {"inner rectangle",
         [](Info& d) {
             // Ends exactly on the far edges, 100 + 1820 = 1920 and 50 + 1030 = 1080, so a
             // rectangle that touches the border is still inside.
             d.rectLeft = 100;
             d.rectTop = 50;
             d.rectWidth = 1820;
             d.rectHeight = 1030;
         },
         0},
        {"display above the create size", [](Info& d) { d.displaySize.width = 1921; },
         kOutputSize | kTooSmall},
        {"minimum luminance equal to maximum", [](Info& d) { d.minLuminance = 1000.0f; },
         kLuminance},
        {"output without storage",
         [](Info& d) { d.output.usage = VK_IMAGE_USAGE_SAMPLED_BIT; }, kUsage},
        {"present colour without transfer source",
         [](Info& d) { d.presentColor.usage = VK_IMAGE_USAGE_SAMPLED_BIT; }, kUsage},
        {"HUD-less colour stands in for the present colour",
         [](Info& d) {
             // Copy first, then clear: the HUD-less image takes its size, format and usage from
             // the present colour, which the last line of this change removes.
             d.hudlessColor = d.presentColor;
             d.hudlessColor.image = FakeHandle<VkImage>(0x700);
             d.presentColor = NoImage();
         },
         0},
        {"HUD-less colour too small",
         [](Info& d) {
             // The present colour stays valid here, so the issue shows that a HUD-less image is
             // checked whenever it is given, not just when it is the sole source.
             d.hudlessColor = d.presentColor;
             d.hudlessColor.image = FakeHandle<VkImage>(0x700);
             d.hudlessColor.height = 1079;
         },
         kTooSmall},
        {"no interpolation source", [](Info& d) { d.presentColor = NoImage(); },
         kFormat | kNullHandle | kTooSmall | kUsage},
        {"distortion field without sampled",
         [](Info& d) {
             // Only the usage is wrong. At 64x64 the field is far smaller than the display, and no
             // kTooSmall is expected, so its size is not held to the display size.
             d.distortionField =
                 Image(0x800, VK_FORMAT_R16G16_SFLOAT, 64, 64, VK_IMAGE_USAGE_STORAGE_BIT);
         },
         kUsage},
        {"frame time not a number", [](Info& d) { d.frameTimeMs = kNan; },
         kNonFinite | kFrameTime},
        {"field of view 0", [](Info& d) { d.cameraFovVertical = 0.0f; }, kCamera},
    };
    // In this table a frame time that is not a number gives kFrameTime as well as kNonFinite,
    // whereas the infinite frame time in the upscale table gives kNonFinite alone.
    const FfxVkPortableFrameGenerationCreateInfo create = FrameGenerationCreate();
    for (const auto& test : cases) {
        Info info = FrameGenerationDispatch();
        test.change(info);
        EXPECT_EQ(ffxVkPortableValidateFrameGenerationDispatchInfo(&create, &info), test.issues)
            << test.name;
    }
}

TEST(FfxPortableValidation, IssueNames) {
    const struct {
        u64 issue;
        // Kept as std::string so that EXPECT_EQ compares characters; two C strings would be
        // compared by address.
        std::string name;
    } cases[] = {
        {0, "none"},
        {kStructSize, "struct size"},
        {kRenderSize, "render size exceeds maximum"},
        {kOutputSize, "output size exceeds maximum"},
        {kCamera, "camera"},
        {kLuminance, "luminance range"},
        {3, "unknown"},
        {kLuminance << 1, "unknown"},
        {u64{1} << 63, "unknown"},
    };
    // A name belongs to a single bit. The value 3 has two bits set and is unknown, so a caller
    // with a combined mask must ask bit by bit. The bit directly above kLuminance is expected to
    // have no name, so giving it one means changing that row.
    for (const auto& test : cases) {
        EXPECT_EQ(ffxVkPortableValidationIssueName(test.issue), test.name) << test.issue;
    }
}

TEST(FfxPortableValidation, FidelityFxResultsAsResultCodes) {
    // Several FidelityFX errors share one code, so the mapping cannot be reversed. The last two
    // rows pass plain numbers: both give -7, and the positive 1 shows that a result other than
    // FFX_OK is not taken for success merely because it is not negative.
    const struct {
        FfxErrorCode result;
        s32 code;
    } cases[] = {
        {FFX_OK, 0},
        {FFX_ERROR_INVALID_POINTER, -1},
        {FFX_ERROR_NULL_DEVICE, -1},
        {FFX_ERROR_INVALID_SIZE, -4},
        {FFX_ERROR_INVALID_ENUM, -4},
        {FFX_ERROR_INVALID_ARGUMENT, -4},
        {FFX_ERROR_OUT_OF_RANGE, -4},
        {FFX_ERROR_OUT_OF_MEMORY, -5},
        {FFX_ERROR_INSUFFICIENT_MEMORY, -5},
        {FFX_ERROR_INVALID_ALIGNMENT, -7},
        {FFX_ERROR_INCOMPLETE_INTERFACE, -7},
        {FFX_ERROR_BACKEND_API_ERROR, -7},
        {static_cast<FfxErrorCode>(0x8000000Fu), -7},
        {1, -7},
    };
    for (const auto& test : cases) {
        EXPECT_EQ(Vulkan::FfxPortable::MapResult(test.result), test.code) << test.result;
    }
}

// One effect creation of the tracking test: its backend interface points at
// it, so that a create entry can say whose creation it served.
struct TrackedCreation {
    FfxInterface backend_interface{};
    bool backend_created = false;
    // Starts as an error, so a creation that never stores its result cannot pass the FFX_OK check.
    FfxErrorCode result = FFX_ERROR_INVALID_POINTER;
    // Stays 0 until a backend entry runs, then holds that entry's number.
    int entry_reached = 0;
};

// Each value of kEntry makes a separate function, so the two backends have different create
// pointers. The creation is found through scratchBuffer and the entry records its own number
// there; if the calls were mixed up, the first creation would hold 2 instead of 1.
template <int kEntry>
FfxErrorCode BackendEntry(FfxInterface* backend_interface, FfxUInt32*) {
    static_cast<TrackedCreation*>(backend_interface->scratchBuffer)->entry_reached = kEntry;
    return FFX_OK;
}

// Two creations on two threads, the second started while the first is inside
// the effect's creation: each must reach its own backend's create entry and
// learn that its backend was made. The tracker is one pointer for the process,
// so the second creation has to wait for the first to finish.
TEST(FfxPortableCreationTracking, ConcurrentCreationsKeepTheirOwnBackends) {
    // The elements must stay where they are: scratchBuffer keeps their addresses, and the threads
    // use them by reference until they are joined.
    std::array<TrackedCreation, 2> creations;
    creations[0].backend_interface.fpCreateBackendContext = BackendEntry<1>;
    creations[1].backend_interface.fpCreateBackendContext = BackendEntry<2>;
    for (TrackedCreation& creation : creations) {
        creation.backend_interface.scratchBuffer = &creation;
    }
    std::promise<void> first_inside;
    std::promise<void> second_inside;
    // Body of both threads. The callback stands in for the effect's creation: it reports that it
    // is inside, may linger there, then calls the backend entry of the interface it was handed.
    // The future is taken by value because a future can be moved but not copied.
    const auto create = [&](TrackedCreation& creation, std::promise<void>& inside,
                            std::future<void> other_inside) {
        creation.result = Vulkan::FfxPortable::CreateTracked(
            creation.backend_interface, creation.backend_created,
            [&](const FfxInterface& tracked) {
                // A promise can be set once, so this relies on CreateTracked running the callback
                // a single time per creation.
                inside.set_value();
                // The second thread is given an empty future and skips the wait. The first must
                // not wait without a limit, since the second cannot signal until the first has
                // left.
                if (other_inside.valid()) {
                    // The second creation must not get in; a bounded wait
                    // for it to show that it does not.
                    other_inside.wait_for(std::chrono::milliseconds(200));
                }
                // A copy is needed because the entry takes a non-const interface while the
                // callback receives a const one. Calling through the tracked interface, and not
                // through creation.backend_interface, is what lets the tracker notice the
                // backend's creation.
                FfxInterface backend = tracked;
                FfxUInt32 id = 0;
                return backend.fpCreateBackendContext(&backend, &id);
            });
    };
    // std::ref is required, as a thread copies its arguments and both the record and the promise
    // must be the shared originals.
    std::jthread first{create, std::ref(creations[0]), std::ref(first_inside),
                       second_inside.get_future()};
    // Holds back the second thread until the first is inside its callback; without this the
    // creations might run one after the other and prove nothing.
    first_inside.get_future().wait();
    std::jthread second{create, std::ref(creations[1]), std::ref(second_inside),
                        std::future<void>{}};
    // Both joins come before the checks because the threads write the plain fields read below, and
    // joining makes those writes visible.
    first.join();
    second.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(creations[i].result, FFX_OK) << i;
        EXPECT_TRUE(creations[i].backend_created) << i;
        EXPECT_EQ(creations[i].entry_reached, i + 1) << i;
    }
}

} // namespace FfxPortableValidationTest
