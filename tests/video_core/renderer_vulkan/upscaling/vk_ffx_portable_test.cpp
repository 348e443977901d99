// The portable FidelityFX interface on lavapipe: the capability record,
// creation results, the upscale against a CPU reference of the stand-in's
// pass, frame generation's blend and call order, wrong-kind contexts,
// concurrent creations and the debug-checking warning.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "upscaler_references.h"
#include "video_core/renderer_vulkan/upscaling/vk_ffx_portable.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace FfxPortableTest {

// ---- CPU reference of the stand-in's upscale ----

using namespace UpscalerReferences;

// The spacing of half-precision values around a value.
float HalfStep(float value) {
    // Below 2^-14, the smallest normal half, the spacing stops shrinking, so the magnitude is
    // clamped there; this also keeps log2 away from zero. For 0.75 the floor of the logarithm is
    // -1, and the step is 2^-11.
    const float magnitude = std::max(std::abs(value), 0x1p-14f);
    return std::exp2(std::floor(std::log2(magnitude)) - 10.0f);
}

// Equal within the rounding of half-precision results: the output's own and
// that of the history it was blended from, either way the device rounds
// (lavapipe truncates), carried over frames at nine tenths. The pictures lie
// within [0, 1], so each rounding is at most a step of [0.5, 1).
void ExpectNear(const std::vector<float>& gpu, const Picture& reference, const std::string& what) {
    // Guards the indexing below. A fatal assertion returns from this helper alone, so the calling
    // test carries on after a size mismatch.
    ASSERT_EQ(gpu.size(), reference.texels.size());
    u32 failures = 0;
    // Stops after eight failures, so a wholly wrong picture does not flood the log.
    for (std::size_t i = 0; i < gpu.size() && failures < 8; ++i) {
        const float expected = reference.texels[i];
        // An expected value of 0.1 is still judged with the step at 0.5, because its history may
        // have been rounded at a larger value. That gives 4 * 2^-11, about 0.002, as the smallest
        // tolerance.
        const float tolerance = 4.0f * HalfStep(std::max(std::abs(expected), 0.5f));
        // Written as a negated comparison so that a NaN from the device fails: NaN <= tolerance is
        // false, whereas a plain > would let it pass.
        if (!(std::abs(gpu[i] - expected) <= tolerance)) {
            ++failures;
            // Texels are stored as four interleaved channels, so index 13 is reported as texel 3,
            // channel 1.
            ADD_FAILURE() << what << ": texel " << i / 4 << " channel " << i % 4 << ": " << gpu[i]
                          << " against " << expected;
        }
    }
}

// ---- Device side ----

float HalfToFloat(u16 bits) {
    // The bits are copied, not converted: 0x3C00 has to become 1.0, not 15360.
    _Float16 half;
    std::memcpy(&half, &bits, sizeof(half));
    return static_cast<float>(half);
}

// Owns one image with a single mip level and layer, together with its memory. It keeps no record
// of the current layout; callers pass that to Barrier and Record themselves. The allocator belongs
// to the instance, so an image has to be destroyed before the instance is.
class TestImage {
public:
    TestImage(const Vulkan::Instance& instance, VkFormat format_, u32 width_, u32 height_,
              VkImageUsageFlags usage_, VkImageAspectFlags aspect_ = VK_IMAGE_ASPECT_COLOR_BIT)
        : allocator{instance.GetAllocator()}, format{format_}, width{width_}, height{height_},
          usage{usage_}, aspect{aspect_} {
        // Zeroed fields leave the initial layout undefined, which is why the first barrier on an
        // image starts from eUndefined.
        VkImageCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = format;
        info.extent = {width, height, 1};
        info.mipLevels = 1;
        info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        info.tiling = VK_IMAGE_TILING_OPTIMAL;
        info.usage = usage;
        VmaAllocationCreateInfo allocation_info{};
        allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
        // gtest's fatal assertions cannot be used in a constructor, so a failed creation is
        // reported and the test continues.
        EXPECT_EQ(vmaCreateImage(allocator, &info, &allocation_info, &image, &allocation, nullptr),
                  VK_SUCCESS);
    }
    // Destroys at once, without waiting for the GPU. Images local to a test die before TearDown
    // runs, so the test must already have called Finish, directly or through Read, after the last
    // commands that use them.
    ~TestImage() {
        vmaDestroyImage(allocator, image, allocation);
    }
    // A copy would hold the same handles and destroy them a second time.
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;

    // Describes the image to the portable interface. The state is the caller's word about the
    // layout the image is in at that point of the command buffer, so it has to follow the barriers
    // recorded before it.
    FfxVkPortableImage Record(u32 state) const {
        return FfxVkPortableImage{.structSize = 48,
                                  .reserved = 0,
                                  .image = image,
                                  .format = static_cast<u32>(format),
                                  .width = width,
                                  .height = height,
                                  .mipLevels = 1,
                                  .arrayLayers = 1,
                                  .usage = usage,
                                  .aspectMask = aspect,
                                  .state = state};
    }

    VmaAllocator allocator;
    VkFormat format;
    u32 width;
    u32 height;
    VkImageUsageFlags usage;
    VkImageAspectFlags aspect;
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
};

// Stands for an optional input that is left out: the size is filled in, while the image handle and
// the other fields stay zero.
FfxVkPortableImage AbsentImage() {
    FfxVkPortableImage image{};
    image.structSize = 48;
    return image;
}

// Transfer destination is needed by Upload, which fills these images through a buffer copy.
constexpr VkImageUsageFlags kInputUsage =
    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
constexpr VkImageUsageFlags kSourceUsage = VK_IMAGE_USAGE_SAMPLED_BIT |
                                           VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                                           VK_IMAGE_USAGE_TRANSFER_DST_BIT;
// Besides storage, the output needs transfer source for Read and transfer destination for Clear.
constexpr VkImageUsageFlags kOutputUsage =
    VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
    VK_IMAGE_USAGE_TRANSFER_DST_BIT;

class FfxPortableTest : public testing::Test {
protected:
    // The scheduler is built on the instance, so the instance has to come first. Each test gets a
    // new pair.
    void SetUp() override {
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Vulkan::Scheduler>(*instance);
    }
    // Waits for recorded work before the members, and the Vulkan objects behind them, are
    // destroyed.
    void TearDown() override {
        scheduler->Finish();
    }

    // Returned by value, so a test can spoil one field of its copy and leave the rest valid.
    FfxVkPortableDeviceInfo DeviceInfo() const {
        FfxVkPortableDeviceInfo info{};
        info.structSize = 104;
        info.instance = instance->GetInstance();
        info.physicalDevice = instance->GetPhysicalDevice();
        info.device = instance->GetDevice();
        info.getDeviceProcAddr = VULKAN_HPP_DEFAULT_DISPATCHER.vkGetDeviceProcAddr;
        info.queue = instance->GetGraphicsQueue();
        info.queueFamilyIndex = instance->GetQueueFamilyIndex();
        // The two feature flags repeat what the instance reports, so the library is not told of a
        // feature the device was set up without.
        info.shaderFloat16 = instance->GetVk12Features().shaderFloat16 ? 1 : 0;
        info.subgroupSizeControl = instance->GetVk13Features().subgroupSizeControl ? 1 : 0;
        info.forwarded[4] = 1; // byte 76
        // Upscale creation depends on this mark: with 0 it answers -6, while frame-generation
        // creation still succeeds. CreationResults checks both.
        info.upscaleContext = 1;
        return info;
    }

    // Asks the scheduler at each call. Upload, Clear and Read all call Finish, so records are
    // filled after them to get the command buffer that is current then.
    VkCommandBuffer Cmd() {
        return static_cast<VkCommandBuffer>(scheduler->CommandBuffer());
    }

    void Barrier(VkImage image, VkImageAspectFlags aspect, vk::ImageLayout from,
                 vk::ImageLayout to) {
        // Deliberately broad: all earlier commands finish and their writes become visible before
        // anything later reads or writes the image. Callers therefore need not name the stages
        // they use. It covers the only mip level and layer.
        const vk::ImageMemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            .oldLayout = from,
            .newLayout = to,
            .image = image,
            .subresourceRange = {static_cast<vk::ImageAspectFlags>(aspect), 0, 1, 0, 1},
        };
        scheduler->CommandBuffer().pipelineBarrier2(
            {.imageMemoryBarrierCount = 1, .pImageMemoryBarriers = &barrier});
    }

    // Fills the image and leaves it in SHADER_READ_ONLY_OPTIMAL (compute-read state).
    void Upload(const TestImage& image, const void* data, std::size_t bytes) {
        // The data must be tightly packed, since the copy below leaves the row length zero. It
        // also names the colour aspect, so depth images cannot be filled this way.
        auto staging = std::make_shared<VulkanTest::HostBuffer>(*instance, bytes);
        std::memcpy(staging->Mapped(), data, bytes);
        // Makes the host's writes visible to the device even where the memory is not coherent.
        staging->Flush(0, VK_WHOLE_SIZE);
        // Coming from eUndefined drops the old contents, which is fine as the whole image is
        // overwritten. It also lets the same image be uploaded again each frame, whatever layout
        // it was left in.
        Barrier(image.image, image.aspect, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eTransferDstOptimal);
        scheduler->CommandBuffer().copyBufferToImage(
            staging->Handle(), image.image, vk::ImageLayout::eTransferDstOptimal,
            vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                .imageExtent = {image.width, image.height, 1}});
        Barrier(image.image, image.aspect, vk::ImageLayout::eTransferDstOptimal,
                vk::ImageLayout::eShaderReadOnlyOptimal);
        // The staging buffer is released on return, so the copy has to be complete by then.
        scheduler->Finish();
    }

    void UploadPicture(const TestImage& image, const Picture& picture) {
        // Pictures already hold 32-bit floats, so this format takes them byte for byte.
        if (image.format == VK_FORMAT_R32G32B32A32_SFLOAT) {
            Upload(image, picture.texels.data(), picture.texels.size() * sizeof(float));
            return;
        }
        // Any other format is treated as half floats, with as many channels as the picture has:
        // four for RGBA16F, two for the motion field. The R8 reactive mask does not fit this and
        // goes through Upload directly.
        std::vector<_Float16> halves(picture.texels.begin(), picture.texels.end());
        Upload(image, halves.data(), halves.size() * sizeof(_Float16));
    }

    // Fills the image with one colour and leaves it in the layout given.
    void Clear(const TestImage& image, float value, vk::ImageLayout layout) {
        Barrier(image.image, image.aspect, vk::ImageLayout::eUndefined,
                vk::ImageLayout::eTransferDstOptimal);
        scheduler->CommandBuffer().clearColorImage(
            image.image, vk::ImageLayout::eTransferDstOptimal,
            vk::ClearColorValue{std::array{value, value, value, value}},
            vk::ImageSubresourceRange{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1});
        Barrier(image.image, image.aspect, vk::ImageLayout::eTransferDstOptimal, layout);
        scheduler->Finish();
    }

    // Reads an RGBA16F image from the layout given; leaves it a copy source.
    std::vector<float> Read(const TestImage& image, vk::ImageLayout layout) {
        // Eight bytes a texel, four half-float channels: a 24x20 output takes 3840 bytes. An image
        // of another texel size cannot be read with this.
        VulkanTest::HostBuffer buffer(*instance, std::size_t{image.width} * image.height * 8);
        Barrier(image.image, image.aspect, layout, vk::ImageLayout::eTransferSrcOptimal);
        scheduler->CommandBuffer().copyImageToBuffer(
            image.image, vk::ImageLayout::eTransferSrcOptimal, buffer.Handle(),
            vk::BufferImageCopy{.imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
                                .imageExtent = {image.width, image.height, 1}});
        // Submits what has been recorded so far, including a dispatch recorded before this call,
        // and waits, so the buffer holds the result when it is read below.
        scheduler->Finish();
        // The result has the order of Picture's texels, row by row with four channels each, so
        // ExpectNear can compare the two index by index.
        std::vector<float> texels;
        for (const u16 bits : buffer.As<u16>()) {
            texels.push_back(HalfToFloat(bits));
        }
        return texels;
    }

    // Members are destroyed in reverse order, so the scheduler goes before the instance it refers
    // to.
    std::unique_ptr<Vulkan::Instance> instance;
    std::unique_ptr<Vulkan::Scheduler> scheduler;
};

TEST_F(FfxPortableTest, LavapipeCapabilities) {
    FfxVkPortableDeviceCapabilities capabilities{};
    capabilities.structSize = 128; // a longer record is accepted
    ASSERT_EQ(ffxVkPortableQueryDeviceCapabilities(instance->GetPhysicalDevice(), &capabilities),
              0);
    const vk::PhysicalDeviceProperties& properties = instance->GetProperties();
    // The query replaces the caller's 128 with 96, the size of the record it knows.
    EXPECT_EQ(capabilities.structSize, 96u);
    EXPECT_EQ(capabilities.apiVersion, properties.apiVersion);
    EXPECT_EQ(capabilities.driverVersion, properties.driverVersion);
    EXPECT_EQ(capabilities.vendorId, properties.vendorID);
    EXPECT_EQ(capabilities.deviceId, properties.deviceID);
    EXPECT_NE(capabilities.subgroupSize, 0u);
    // The default subgroup size has to lie within the reported range, ends included.
    EXPECT_LE(capabilities.minSubgroupSize, capabilities.subgroupSize);
    EXPECT_GE(capabilities.maxSubgroupSize, capabilities.subgroupSize);
    EXPECT_EQ(capabilities.shaderFloat16, instance->GetVk12Features().shaderFloat16 ? 1u : 0u);
    EXPECT_EQ(capabilities.synchronization2, 1u);
    EXPECT_EQ(capabilities.timelineSemaphore, 1u);
    EXPECT_EQ(capabilities.computeQueue, 1u);
    EXPECT_EQ(capabilities.computeWaveOperations, 1u);
    EXPECT_EQ(capabilities.requiredFormats, 1u);
    EXPECT_EQ(capabilities.upscaleSupported, 1u);
    EXPECT_EQ(capabilities.frameGenerationSupported, 1u);

    // One byte short of the 96 the query needs, so it is refused with -2. Null arguments get -1
    // instead.
    capabilities.structSize = 95;
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(instance->GetPhysicalDevice(), &capabilities),
              -2);
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(VK_NULL_HANDLE, &capabilities), -1);
    EXPECT_EQ(ffxVkPortableQueryDeviceCapabilities(instance->GetPhysicalDevice(), nullptr), -1);
}

// Each case spoils fresh copies of valid records, then creates both kinds of context from them.
// The results tell the causes apart: -1 for a missing handle or pointer, -2 for a short record, -4
// for contents that are refused and -6 for a device not marked for upscaling.
TEST_F(FfxPortableTest, CreationResults) {
    const FfxVkPortableUpscaleCreateInfo upscale{24, 0, 64, 32, 128, 64};
    const FfxVkPortableFrameGenerationCreateInfo frames{
        32, 0, {64, 32}, {128, 64}, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
    const struct {
        std::string name;
        std::function<void(FfxVkPortableDeviceInfo&, FfxVkPortableUpscaleCreateInfo&,
                           FfxVkPortableFrameGenerationCreateInfo&)>
            change;
        s32 upscale_result;
        s32 frames_result;
    } cases[] = {
        {"valid", [](auto&, auto&, auto&) {}, 0, 0},
        {"short device information", [](auto& d, auto&, auto&) { d.structSize = 103; }, -2, -2},
        {"short create record",
         [](auto&, auto& u, auto& f) {
             // Each size is one byte below what its record needs, 24 and 32.
             u.structSize = 23;
             f.structSize = 31;
         },
         -2, -2},
        {"no device", [](auto& d, auto&, auto&) { d.device = VK_NULL_HANDLE; }, -1, -1},
        {"no procedure lookup", [](auto& d, auto&, auto&) { d.getDeviceProcAddr = nullptr; }, -1,
         -1},
        {"flags above 255",
         [](auto&, auto& u, auto& f) {
             // 256 is the first value that no longer fits in eight bits.
             u.flags = 256;
             f.flags = 256;
         },
         -4, -4},
        {"create issues",
         [](auto&, auto& u, auto& f) {
             // The output becomes narrower than the render size, 32 against 64, for both kinds.
             u.maxUpscaleWidth = 32;
             f.displaySize.width = 32;
         },
         -4, -4},
        {"not marked for upscaling", [](auto& d, auto&, auto&) { d.upscaleContext = 0; }, -6, 0},
        {"source format FidelityFX does not know",
         [](auto&, auto&, auto& f) { f.sourceFormat = VK_FORMAT_B10G11R11_UFLOAT_PACK32; }, 0,
         -4},
    };
    for (const auto& test : cases) {
        // Copies are taken anew for each case, so one case's change does not reach the next.
        FfxVkPortableDeviceInfo device = DeviceInfo();
        FfxVkPortableUpscaleCreateInfo upscale_info = upscale;
        FfxVkPortableFrameGenerationCreateInfo frames_info = frames;
        test.change(device, upscale_info, frames_info);
        // Starts from a non-null value so that the null check below proves a refused creation
        // writes null; a pointer left untouched would fail it.
        auto* upscale_context = reinterpret_cast<FfxVkPortableUpscaleContext*>(1);
        auto* frames_context = reinterpret_cast<FfxVkPortableFrameGenerationContext*>(1);
        EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &upscale_info, &upscale_context),
                  test.upscale_result)
            << test.name;
        // Checks both directions at once: the pointer is null exactly when creation did not return
        // 0.
        EXPECT_EQ(upscale_context == nullptr, test.upscale_result != 0) << test.name;
        EXPECT_EQ(
            ffxVkPortableFrameGenerationContextCreate(&device, &frames_info, &frames_context),
            test.frames_result)
            << test.name;
        EXPECT_EQ(frames_context == nullptr, test.frames_result != 0) << test.name;
        // After a refusal the pointer is null, and destroying null also returns 0, so these lines
        // serve the successful and the refused cases alike.
        EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(upscale_context), 0);
        EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(frames_context), 0);
    }
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(&device, &upscale, nullptr), -1);
    FfxVkPortableUpscaleContext* context = nullptr;
    EXPECT_EQ(ffxVkPortableUpscaleContextCreate(nullptr, &upscale, &context), -1);
}

// A pattern that moves one render texel to the right per frame.
Picture Pattern(u32 width, u32 height, s32 shift) {
    // The values stay within [0, 1], which the tolerance in ExpectNear relies on. Red varies along
    // both axes, green gives hard vertical bars two texels wide, and blue rises with y without
    // reaching 1.
    Picture picture(width, height);
    for (u32 y = 0; y < height; ++y) {
        for (u32 x = 0; x < width; ++x) {
            // Cast to signed before subtracting: left of the shift the result is negative and
            // would wrap as unsigned.
            const s32 u = static_cast<s32>(x) - shift;
            float* texel = picture.At(x, y);
            texel[0] = 0.5f + 0.5f * std::sin(0.9f * u + 0.3f * y);
            // The remainder of a negative number is negative in C++, so 4 is added and the
            // remainder taken again. At x = 0 with shift 3, u is -3, which becomes 1 and gives
            // 0.8, keeping the bars regular across zero.
            texel[1] = ((u % 4) + 4) % 4 < 2 ? 0.8f : 0.1f;
            texel[2] = static_cast<float>(y) / height;
            texel[3] = 1.0f;
        }
    }
    return picture;
}

// A uniform field with two channels a texel, so texel i lies at indices 2i and 2i + 1.
Picture Motion(u32 width, u32 height, float x, float y) {
    Picture motion(width, height, 2);
    for (u32 i = 0; i < width * height; ++i) {
        motion.texels[i * 2] = x;
        motion.texels[i * 2 + 1] = y;
    }
    return motion;
}

// Runs four frames through one context and through the CPU reference in step. Both carry history
// from frame to frame, so an error in one frame can show up in those after it.
TEST_F(FfxPortableTest, UpscaleMatchesTheReference) {
    constexpr u32 kRenderW = 12, kRenderH = 10, kOutW = 24, kOutH = 20;
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    const FfxVkPortableUpscaleCreateInfo create{24, 0, kRenderW, kRenderH, kOutW, kOutH};
    FfxVkPortableUpscaleContext* context = nullptr;
    ASSERT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), 0);

    FfxVkPortableMemoryUsage usage{};
    usage.structSize = 24;
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), 0);
    // At least one output-sized image at eight bytes a texel has to be counted: 24 * 20 * 8 = 3840
    // bytes.
    EXPECT_GE(usage.totalBytes, u64{kOutW} * kOutH * 8);
    usage.structSize = 23;
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, &usage), -2);

    // With 32-bit floats the pattern reaches the device without being rounded to half precision
    // first.
    const TestImage colour(*instance, VK_FORMAT_R32G32B32A32_SFLOAT, kRenderW, kRenderH,
                           kInputUsage);
    // Half floats are enough here, since the motion values used, such as 0.25 and -2, are exact in
    // them.
    const TestImage motion(*instance, VK_FORMAT_R16G16_SFLOAT, kRenderW, kRenderH, kInputUsage);
    const TestImage reactive(*instance, VK_FORMAT_R8_UNORM, kRenderW, kRenderH, kInputUsage);
    // Depth is never filled, and the reference is run without any, so the expected pictures do not
    // depend on it.
    const TestImage depth(*instance, VK_FORMAT_D32_SFLOAT, kRenderW, kRenderH,
                          VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
    const TestImage output(*instance, VK_FORMAT_R16G16B16A16_SFLOAT, kOutW, kOutH, kOutputUsage);

    // A reactive mask that lets the current colour through on its left half.
    Picture reactive_mask(kRenderW, kRenderH, 1);
    std::vector<u8> reactive_bytes(kRenderW * kRenderH);
    for (u32 i = 0; i < reactive_bytes.size(); ++i) {
        // 204 of 255 reads back as 0.8 in a UNORM format, and the reference mask gets the same
        // quotient. The left half is columns 0 to 5 of 12.
        reactive_bytes[i] = i % kRenderW < kRenderW / 2 ? 204 : 0;
        reactive_mask.texels[i] = reactive_bytes[i] / 255.0f;
    }
    Upload(reactive, reactive_bytes.data(), reactive_bytes.size());

    struct Frame {
        s32 shift;
        float motion[2];
        float motion_scale[2];
        float jitter[2];
        bool reset;
        bool with_reactive;
    };
    // Motion times scale is -1 in x for frames 1 to 3, pointing back along the pattern's step to
    // the right. Frame 3 reaches it as -2 * 0.5, so a scale that is ignored would show. The first
    // frame resets, as there is no history yet.
    const Frame frames[] = {
        {0, {0.0f, 0.0f}, {1.0f, 1.0f}, {0.25f, -0.25f}, true, false},
        {1, {-1.0f, 0.0f}, {1.0f, 1.0f}, {-0.25f, 0.125f}, false, false},
        {2, {-1.0f, 0.25f}, {1.0f, 1.0f}, {0.375f, 0.25f}, false, true},
        {3, {-2.0f, 0.0f}, {0.5f, 1.0f}, {-0.125f, -0.375f}, false, false},
    };
    ReferenceUpscaler reference(kRenderW, kRenderH, kOutW, kOutH);
    // The state is what the dispatch is told, the layout is where Read finds the image afterwards.
    // An output given as undefined is read from the general layout; in later frames it is given as
    // a copy source and read as one.
    u32 output_state = FFX_VK_PORTABLE_STATE_UNDEFINED;
    vk::ImageLayout output_layout = vk::ImageLayout::eGeneral;
    for (u32 f = 0; f < std::size(frames); ++f) {
        const Frame& frame = frames[f];
        const Picture picture = Pattern(kRenderW, kRenderH, frame.shift);
        const Picture motion_field = Motion(kRenderW, kRenderH, frame.motion[0], frame.motion[1]);
        UploadPicture(colour, picture);
        UploadPicture(motion, motion_field);

        FfxVkPortableUpscaleDispatchInfo info{};
        info.structSize = 432;
        // Taken after the uploads, because they call Finish.
        info.commandBuffer = Cmd();
        info.color = colour.Record(FFX_VK_PORTABLE_STATE_COMPUTE_READ);
        info.depth = depth.Record(FFX_VK_PORTABLE_STATE_DEPTH_ATTACHMENT);
        info.motionVectors = motion.Record(FFX_VK_PORTABLE_STATE_COMPUTE_READ);
        info.exposure = AbsentImage();
        info.reactive = frame.with_reactive ? reactive.Record(FFX_VK_PORTABLE_STATE_COMPUTE_READ)
                                            : AbsentImage();
        info.transparencyAndComposition = AbsentImage();
        info.output = output.Record(output_state);
        std::copy_n(frame.jitter, 2, info.jitterOffset);
        std::copy_n(frame.motion_scale, 2, info.motionVectorScale);
        info.renderWidth = kRenderW;
        info.renderHeight = kRenderH;
        info.upscaleWidth = kOutW;
        info.upscaleHeight = kOutH;
        info.frameTimeMs = 16.6f;
        info.preExposure = 1.0f;
        info.cameraNear = 0.1f;
        info.cameraFar = 3000.0f;
        info.cameraFovVertical = 1.0f;
        info.viewSpaceToMetersFactor = 1.0f;
        info.reset = frame.reset ? 1 : 0;
        info.frameIndex = f;
        // Fatal, since after a failed dispatch the context's history would no longer match the
        // reference's.
        ASSERT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &info), 0) << f;

        // Must run once for each dispatch and in the same order, because the reference blends with
        // the result of its previous run.
        const Picture expected =
            reference.Run({&picture, &motion_field, frame.with_reactive ? &reactive_mask : nullptr,
                           {frame.jitter[0], frame.jitter[1]},
                           {frame.motion_scale[0], frame.motion_scale[1]},
                           frame.reset});
        ExpectNear(Read(output, output_layout), expected, "frame " + std::to_string(f));
        // The read leaves the output a copy source.
        output_state = FFX_VK_PORTABLE_STATE_COPY_SOURCE;
        output_layout = vk::ImageLayout::eTransferSrcOptimal;
    }

    // Records refused before anything is recorded.
    FfxVkPortableUpscaleDispatchInfo info{};
    // The size is right but everything else is zero, so the contents are refused with -4.
    info.structSize = 432;
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &info), -4);
    info.structSize = 431;
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, &info), -2);
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(context, nullptr), -1);
    // The record still has the short size 431, yet the answer is -1: the null context is noticed
    // ahead of the size.
    EXPECT_EQ(ffxVkPortableUpscaleContextRecordDispatch(nullptr, &info), -1);
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(context, nullptr), -1);
    // The last Read has already waited for the GPU, so nothing still uses the context.
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), 0);
}

TEST_F(FfxPortableTest, DebugCheckingWarnsOnceAtCreation) {
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    // The enumerator is converted to unsigned because a braced list in a range-for needs elements
    // of one type.
    for (const u32 flags : {0u, unsigned{FFX_VK_PORTABLE_DEBUG_CHECKING}}) {
        const FfxVkPortableUpscaleCreateInfo create{24, flags, 16, 16, 32, 32};
        FfxVkPortableUpscaleContext* context = nullptr;
        testing::internal::CaptureStderr();
        ASSERT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &context), 0);
        const std::string printed = testing::internal::GetCapturedStderr();
        // The whole output is compared, so a second copy of the warning fails as well, and without
        // the flag nothing may be printed at all.
        EXPECT_EQ(printed, flags == 0 ? ""
                                      : "portable FSR3 warning: FSR 3 upscaler debug checking is "
                                        "on for this context\n");
        EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(context), 0);
    }
}

// ---- Frame generation ----

class FrameGenerationTest : public FfxPortableTest {
protected:
    static constexpr u32 kWidth = 16;
    static constexpr u32 kHeight = 12;
    static constexpr VkFormat kSourceFormat = VK_FORMAT_R32G32B32A32_SFLOAT;
    // Read expects four half-float channels, so the output format cannot be changed without
    // changing Read.
    static constexpr VkFormat kOutputFormat = VK_FORMAT_R16G16B16A16_SFLOAT;

    void SetUp() override {
        // The base has to run first, as the images below are created from its instance.
        FfxPortableTest::SetUp();
        depth = std::make_unique<TestImage>(*instance, VK_FORMAT_D32_SFLOAT, kWidth, kHeight,
                                            VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
        motion = std::make_unique<TestImage>(*instance, VK_FORMAT_R16G16_SFLOAT, kWidth, kHeight,
                                             kInputUsage);
        output = std::make_unique<TestImage>(*instance, kOutputFormat, kWidth, kHeight,
                                             kOutputUsage);
    }
    void TearDown() override {
        // The base waits for the GPU, so recorded work is done with the context before it is
        // destroyed. The pointer is null in tests that have destroyed theirs or never created one.
        FfxPortableTest::TearDown();
        if (context != nullptr) {
            EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(context), 0);
        }
    }

    // Overwrites the context pointer, so a context created earlier has to be destroyed before this
    // is called again. A failure returns only from here, not from the test.
    void Create() {
        const FfxVkPortableDeviceInfo device = DeviceInfo();
        const FfxVkPortableFrameGenerationCreateInfo create{
            32, 0, {kWidth, kHeight}, {kWidth, kHeight}, kSourceFormat, kOutputFormat};
        ASSERT_EQ(ffxVkPortableFrameGenerationContextCreate(&device, &create, &context), 0);
    }

    // Returns an image in the compute-read state that Prepare and Dispatch declare for it. The
    // picture must measure kWidth by kHeight, and the format must be one UploadPicture handles.
    std::unique_ptr<TestImage> Source(const Picture& picture, VkFormat format = kSourceFormat) {
        auto image = std::make_unique<TestImage>(*instance, format, kWidth, kHeight, kSourceUsage);
        UploadPicture(*image, picture);
        return image;
    }

    // Returns the raw result so that tests can expect refusals. The frame id and the source image
    // given here are what a later dispatch has to match.
    s32 Prepare(u64 frame_id, const TestImage& source, bool reset = false) {
        FfxVkPortableFrameGenerationPrepareInfo info{};
        info.structSize = 232;
        info.commandBuffer = Cmd();
        info.depth = depth->Record(FFX_VK_PORTABLE_STATE_DEPTH_ATTACHMENT);
        info.motionVectors = motion->Record(FFX_VK_PORTABLE_STATE_COMPUTE_READ);
        info.renderSize = {kWidth, kHeight};
        info.motionVectorScale[0] = info.motionVectorScale[1] = 1.0f;
        info.frameTimeMs = 16.6f;
        info.cameraNear = 0.1f;
        info.cameraFar = 3000.0f;
        info.cameraFovVertical = 1.0f;
        info.viewSpaceToMetersFactor = 1.0f;
        info.maxLuminance = 1000.0f;
        info.reset = reset ? 1 : 0;
        info.frameId = frame_id;
        const FfxVkPortableImage record = source.Record(FFX_VK_PORTABLE_STATE_COMPUTE_READ);
        return ffxVkPortableFrameGenerationContextPrepare(context, &info, &record);
    }

    // Only fills the record, so a test can alter it before RecordDispatch; by default the
    // rectangle covers the whole output. Output_state must agree with the layout the output is in
    // by then.
    FfxVkPortableFrameGenerationDispatchInfo Dispatch(u64 frame_id, const TestImage& present,
                                                      const TestImage* hudless) {
        FfxVkPortableFrameGenerationDispatchInfo info{};
        info.structSize = 280;
        info.commandBuffer = Cmd();
        info.presentColor = present.Record(FFX_VK_PORTABLE_STATE_COMPUTE_READ);
        info.hudlessColor =
            hudless ? hudless->Record(FFX_VK_PORTABLE_STATE_COMPUTE_READ) : AbsentImage();
        info.distortionField = AbsentImage();
        info.output = output->Record(output_state);
        info.displaySize = {kWidth, kHeight};
        info.rectWidth = kWidth;
        info.rectHeight = kHeight;
        info.frameTimeMs = 16.6f;
        info.cameraNear = 0.1f;
        info.cameraFar = 3000.0f;
        info.cameraFovVertical = 1.0f;
        info.viewSpaceToMetersFactor = 1.0f;
        info.maxLuminance = 1000.0f;
        info.frameId = frame_id;
        return info;
    }

    s32 RecordDispatch(const FfxVkPortableFrameGenerationDispatchInfo& info) {
        return ffxVkPortableFrameGenerationContextRecordDispatch(context, &info);
    }

    std::unique_ptr<TestImage> depth;
    std::unique_ptr<TestImage> motion;
    std::unique_ptr<TestImage> output;
    // Matches the general layout that tests clear the output into. A test that leaves the output
    // in another layout has to update this before its next dispatch.
    u32 output_state = FFX_VK_PORTABLE_STATE_UNORDERED_ACCESS;
    FfxVkPortableFrameGenerationContext* context = nullptr;
};

// Inside the rectangle what the stand-in blends, outside the colour cleared before.
Picture Expected(const Picture& inside, s32 left, s32 top, u32 width, u32 height, float outside) {
    Picture picture(inside.width, inside.height);
    for (s32 y = 0; y < static_cast<s32>(picture.height); ++y) {
        for (s32 x = 0; x < static_cast<s32>(picture.width); ++x) {
            // The right and bottom edges are exclusive: left 2 with width 10 covers columns 2 to
            // 11. The sizes are cast so that the comparison stays signed.
            const bool in = x >= left && y >= top && x < left + static_cast<s32>(width) &&
                            y < top + static_cast<s32>(height);
            for (u32 c = 0; c < 4; ++c) {
                picture.At(x, y)[c] = in ? inside.At(x, y)[c] : outside;
            }
        }
    }
    return picture;
}

// Both pictures must have the same size, as only the first one's is used. The halves weigh
// equally: 0.8 and 0.1 give 0.45.
Picture Mean(const Picture& a, const Picture& b) {
    Picture mean(a.width, a.height);
    for (std::size_t i = 0; i < mean.texels.size(); ++i) {
        mean.texels[i] = (a.texels[i] + b.texels[i]) * 0.5f;
    }
    return mean;
}

TEST_F(FrameGenerationTest, InterpolatesTheMeanInsideTheRectangle) {
    Create();
    // Exact in half precision, so the area outside the rectangle carries no rounding of its own.
    constexpr float kCleared = 0.75f;
    Clear(*output, kCleared, vk::ImageLayout::eTransferDstOptimal);
    // Has to name the layout Clear has just left the output in.
    output_state = FFX_VK_PORTABLE_STATE_COPY_DESTINATION;
    const Picture first = Pattern(kWidth, kHeight, 0);
    // A shift of 3 makes the bars disagree in places: at x = 1 green is 0.8 in the first picture
    // and 0.1 in the second, so the mean, 0.45, differs from either source.
    const Picture second = Pattern(kWidth, kHeight, 3);
    const auto first_source = Source(first);
    const auto second_source = Source(second);
    constexpr s32 kLeft = 2, kTop = 1;
    constexpr u32 kRectW = 10, kRectH = 8;

    // The sources alternate, so a blend with the previous frame always differs from the source
    // alone. Frame 2 would also give the mean if its reset were ignored, and frame 3 shows that
    // blending resumes after the reset.
    const struct {
        const TestImage* source;
        bool reset;
        Picture inside;
    } frames[] = {
        {first_source.get(), false, first},               // the first frame: the source alone
        {second_source.get(), false, Mean(first, second)}, // the mean of the two
        {first_source.get(), true, first},                // after a reset: the source alone
        {second_source.get(), false, Mean(first, second)},
    };
    vk::ImageLayout layout = vk::ImageLayout::eTransferDstOptimal;
    for (u64 id = 0; id < std::size(frames); ++id) {
        ASSERT_EQ(Prepare(id, *frames[id].source, frames[id].reset), 0) << id;
        FfxVkPortableFrameGenerationDispatchInfo info = Dispatch(id, *frames[id].source, nullptr);
        info.rectLeft = kLeft;
        info.rectTop = kTop;
        info.rectWidth = kRectW;
        info.rectHeight = kRectH;
        ASSERT_EQ(RecordDispatch(info), 0) << id;
        // The whole output is compared, not just the rectangle. It is cleared only once, so a
        // write outside the rectangle in any of the four frames shows up.
        ExpectNear(Read(*output, layout),
                   Expected(frames[id].inside, kLeft, kTop, kRectW, kRectH, kCleared),
                   "frame " + std::to_string(id));
        output_state = FFX_VK_PORTABLE_STATE_COPY_SOURCE;
        layout = vk::ImageLayout::eTransferSrcOptimal;
    }
}

TEST_F(FrameGenerationTest, CallOrder) {
    // The general layout agrees with the default output_state, which this test leaves alone.
    Clear(*output, 0.0f, vk::ImageLayout::eGeneral);
    const auto a = Source(Pattern(kWidth, kHeight, 0));
    const auto b = Source(Pattern(kWidth, kHeight, 1));
    const auto half = Source(Pattern(kWidth, kHeight, 2), VK_FORMAT_R16G16B16A16_SFLOAT);
    // Half the display's width, 8 by 12 texels. Source always makes full-size images, so this one
    // is created and filled by hand.
    const auto small = std::make_unique<TestImage>(*instance, kSourceFormat, kWidth / 2, kHeight,
                                                   kSourceUsage);
    // Sixteen bytes a texel for four 32-bit floats, 1536 in all. The temporary picture lives until
    // the end of the full statement, so its data stays valid during the call.
    Upload(*small, Pattern(kWidth / 2, kHeight, 0).texels.data(), kWidth / 2 * kHeight * 16);

    // A prepare step carries its source in present and leaves hudless unused.
    struct Step {
        bool prepare;
        u64 frame_id;
        const TestImage* present;
        const TestImage* hudless;
    };
    const auto prepare = [](u64 id, const TestImage* source) { return Step{true, id, source, nullptr}; };
    const auto dispatch = [](u64 id, const TestImage* present, const TestImage* hudless = nullptr) {
        return Step{false, id, present, hudless};
    };
    // Together the cases give the rules: a dispatch needs a prepare with the same frame id and
    // uses it up, and the prepared source must be the HUD-less colour when one is given, otherwise
    // the present colour. Steps before the last have to succeed; last_result is what the final one
    // returns.
    const struct {
        std::string name;
        std::vector<Step> steps;
        s32 last_result;
    } cases[] = {
        {"dispatch before any prepare", {dispatch(1, a.get())}, -4},
        {"second dispatch for one prepare",
         {prepare(1, a.get()), dispatch(1, a.get()), dispatch(1, a.get())}, -4},
        {"frame id other than the prepared one", {prepare(1, a.get()), dispatch(2, a.get())}, -4},
        {"HUD-less colour other than the prepared source",
         {prepare(1, a.get()), dispatch(1, a.get(), b.get())}, -4},
        {"present colour other than the prepared source",
         {prepare(1, a.get()), dispatch(1, b.get())}, -4},
        {"HUD-less colour that was prepared", {prepare(1, b.get()), dispatch(1, a.get(), b.get())},
         0},
        {"next frame after a dispatch",
         {prepare(1, a.get()), dispatch(1, a.get()), prepare(2, b.get()), dispatch(2, b.get())}, 0},
        {"source of another format", {prepare(1, half.get())}, -4},
        {"source smaller than the display", {prepare(1, small.get())}, -4},
    };
    for (const auto& test : cases) {
        // A new context for each case, so no prepared frame carries over from the one before.
        Create();
        for (std::size_t i = 0; i < test.steps.size(); ++i) {
            const Step& step = test.steps[i];
            const s32 result = step.prepare ? Prepare(step.frame_id, *step.present)
                                            : RecordDispatch(Dispatch(step.frame_id, *step.present,
                                                                      step.hudless));
            const bool last = i + 1 == test.steps.size();
            EXPECT_EQ(result, last ? test.last_result : 0) << test.name << ", step " << i;
        }
        // Steps that succeeded recorded work with this context, which has to finish before the
        // context goes.
        scheduler->Finish();
        EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(context), 0);
        // Keeps TearDown from destroying the context a second time.
        context = nullptr;
    }

    Create();
    FfxVkPortableFrameGenerationPrepareInfo prepare_info{};
    prepare_info.structSize = 232;
    // The rest of the record is empty, yet the answer is -1 and not -4, so the missing source is
    // noticed ahead of the contents. TearDown destroys this last context.
    EXPECT_EQ(ffxVkPortableFrameGenerationContextPrepare(context, &prepare_info, nullptr), -1);
    EXPECT_EQ(ffxVkPortableFrameGenerationContextRecordDispatch(context, nullptr), -1);
}

TEST_F(FrameGenerationTest, ContextsOfTheOtherKindAreRefused) {
    Create();
    Clear(*output, 0.0f, vk::ImageLayout::eGeneral);
    const auto source = Source(Pattern(kWidth, kHeight, 0));
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    const FfxVkPortableUpscaleCreateInfo create{24, 0, kWidth, kHeight, kWidth, kHeight};
    FfxVkPortableUpscaleContext* upscale = nullptr;
    ASSERT_EQ(ffxVkPortableUpscaleContextCreate(&device, &create, &upscale), 0);
    // The casts change only the static type, so the library has to recognise the kind from the
    // object the pointer leads to.
    auto* frames_as_upscale = reinterpret_cast<FfxVkPortableUpscaleContext*>(context);
    auto* upscale_as_frames = reinterpret_cast<FfxVkPortableFrameGenerationContext*>(upscale);

    FfxVkPortableUpscaleDispatchInfo upscale_dispatch{};
    upscale_dispatch.structSize = 432;
    FfxVkPortableMemoryUsage usage{};
    usage.structSize = 24;
    const FfxVkPortableImage source_record = source->Record(FFX_VK_PORTABLE_STATE_COMPUTE_READ);
    FfxVkPortableFrameGenerationPrepareInfo prepare{};
    prepare.structSize = 232;
    // Built after Clear and Source, which call Finish, since it stores the current command buffer.
    // It is used again near the end, so no Finish may come between.
    const FfxVkPortableFrameGenerationDispatchInfo frames_dispatch = Dispatch(0, *source, nullptr);
    const struct {
        std::string name;
        std::function<s32()> call;
    } cases[] = {
        {"upscale destruction",
         [&] { return ffxVkPortableUpscaleContextDestroy(frames_as_upscale); }},
        {"upscale dispatch",
         [&] { return ffxVkPortableUpscaleContextRecordDispatch(frames_as_upscale, &upscale_dispatch); }},
        {"upscale memory usage",
         [&] { return ffxVkPortableUpscaleContextGetMemoryUsage(frames_as_upscale, &usage); }},
        {"frame-generation destruction",
         [&] { return ffxVkPortableFrameGenerationContextDestroy(upscale_as_frames); }},
        {"frame-generation prepare",
         [&] {
             return ffxVkPortableFrameGenerationContextPrepare(upscale_as_frames, &prepare,
                                                               &source_record);
         }},
        {"frame-generation dispatch",
         [&] {
             return ffxVkPortableFrameGenerationContextRecordDispatch(upscale_as_frames,
                                                                      &frames_dispatch);
         }},
    };
    for (const auto& test : cases) {
        // The destroy calls are among these, and they must refuse without freeing anything,
        // because both contexts are used again below.
        EXPECT_EQ(test.call(), -4) << test.name;
    }

    // Both are untouched: each still works as its own kind.
    EXPECT_EQ(ffxVkPortableUpscaleContextGetMemoryUsage(upscale, &usage), 0);
    // Frame id 0 and this source are what frames_dispatch was filled with, so the dispatch after
    // it is accepted.
    ASSERT_EQ(Prepare(0, *source), 0);
    EXPECT_EQ(RecordDispatch(frames_dispatch), 0);
    scheduler->Finish();
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(upscale), 0);
    EXPECT_EQ(ffxVkPortableUpscaleContextDestroy(nullptr), 0);
    EXPECT_EQ(ffxVkPortableFrameGenerationContextDestroy(nullptr), 0);
}

// Creations on several threads at once each get a working context of their
// own (the backend-creation tracker is one pointer for the process).
TEST_F(FfxPortableTest, ConcurrentCreations) {
    constexpr u32 kThreads = 4;
    constexpr u32 kRounds = 3;
    const FfxVkPortableDeviceInfo device = DeviceInfo();
    const FfxVkPortableUpscaleCreateInfo upscale{24, 0, 16, 16, 32, 32};
    const FfxVkPortableFrameGenerationCreateInfo frames{
        32, 0, {16, 16}, {32, 32}, VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM};
    // Each thread appends only to its own vector, so no lock is needed. The results are compared
    // on the main thread after the join.
    std::array<std::vector<s32>, kThreads> results;
    {
        // The inner block ends the threads' lifetime: std::jthread joins in its destructor, so all
        // results are in before they are checked.
        std::vector<std::jthread> threads;
        for (u32 t = 0; t < kThreads; ++t) {
            // The index is captured by value, because the loop goes on changing t while the
            // threads run. The shared records are const and only read.
            threads.emplace_back([&, t] {
                for (u32 round = 0; round < kRounds; ++round) {
                    FfxVkPortableUpscaleContext* upscale_context = nullptr;
                    FfxVkPortableFrameGenerationContext* frames_context = nullptr;
                    results[t].push_back(
                        ffxVkPortableUpscaleContextCreate(&device, &upscale, &upscale_context));
                    results[t].push_back(ffxVkPortableFrameGenerationContextCreate(
                        &device, &frames, &frames_context));
                    results[t].push_back(ffxVkPortableUpscaleContextDestroy(upscale_context));
                    results[t].push_back(
                        ffxVkPortableFrameGenerationContextDestroy(frames_context));
                }
            });
        }
    }
    for (u32 t = 0; t < kThreads; ++t) {
        // Four calls a round over three rounds make twelve zeros. Comparing whole vectors checks
        // the number of results as well as their values.
        EXPECT_EQ(results[t], std::vector<s32>(kRounds * 4, 0)) << "thread " << t;
    }
}

} // namespace FfxPortableTest
