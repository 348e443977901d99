/*
 * Checks how the clear words of a colour buffer register become a Vulkan clear value, first as
 * numbers and then through a real device. A helper fills a register block, the decoder turns it
 * into a vk::ClearColorValue, and the tests read that union as floats or integers depending on the
 * target's number type. The last test clears a small image with the decoded value, copies it into
 * a mapped buffer and compares raw bytes, so it needs a working Vulkan device while the others
 * only call the conversion functions.
 */
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "vk_test_device.h"

namespace {

namespace L = Vulkan::LiverpoolToVK;
using DF = AmdGpu::DataFormat;

// Only the fields set here differ from a zeroed register block, so a decoder that starts to read
// another field sees 0 for it. number_type and swap are raw register codes; w1 matters just for
// formats wider than 32 bits.
AmdGpu::ColorBuffer Target(DF format, u32 number_type, u32 w0, u32 w1 = 0, u32 swap = 0) {
    AmdGpu::ColorBuffer buffer{};
    buffer.info.format = static_cast<u32>(format);
    buffer.info.number_type = number_type;
    buffer.info.comp_swap = swap;
    buffer.clear_word0 = w0;
    buffer.clear_word1 = w1;
    return buffer;
}

// Copies the union's float view into an array that EXPECT_EQ can compare and print. Use it for
// targets that decode to floats; integer targets fill uint32 instead, and their bits would read
// here as tiny floats.
std::array<f32, 4> Floats(const vk::ClearColorValue& value) {
    return {value.float32[0], value.float32[1], value.float32[2], value.float32[3]};
}

// Raw register codes, not AmdGpu::NumberFormat values: sRGB is 6 here, while NumberFormat has it
// as 9.
constexpr u32 kUnorm = 0, kSnorm = 1, kUint = 4, kFloat = 7, kSrgbCode = 6;

TEST(ClearValue, DecodesTheClearWords) {
    // Channels come from the low byte up: 0xFF0000FF holds FF, 00, 00, FF, hence red and alpha at
    // 1.
    EXPECT_EQ(Floats(L::ColorBufferClearValue(Target(DF::Format8_8_8_8, kUnorm, 0xFF0000FF))),
              (std::array<f32, 4>{1.0f, 0.0f, 0.0f, 1.0f}));
    // Two words cannot hold four 32-bit channels: word 0 supplies r, g and b, and word 1 supplies
    // alpha.
    EXPECT_EQ(Floats(L::ColorBufferClearValue(Target(DF::Format32_32_32_32, kFloat,
                                                     std::bit_cast<u32>(0.5f),
                                                     std::bit_cast<u32>(1.0f)))),
              (std::array<f32, 4>{0.5f, 0.5f, 0.5f, 1.0f}));
    // The register's sRGB code reads as unorm, without gamma.
    EXPECT_EQ(Floats(L::ColorBufferClearValue(Target(DF::Format8_8_8_8, kSrgbCode, 0x80))),
              (std::array<f32, 4>{128.0f / 255.0f, 0.0f, 0.0f, 0.0f}));
    // Top two bits 0b11 of a signed 2_10_10_10 target are -1.
    EXPECT_EQ(L::ColorBufferClearValue(Target(DF::Format2_10_10_10, kSnorm, 0xC0000000)).float32[3],
              -1.0f);
    // Stray bits above a 16-bit format's word do not lift a channel past 1.
    const auto packed = Floats(L::ColorBufferClearValue(Target(DF::Format5_6_5, kUnorm, 0xFFFFFFFF)));
    // The top field, shifted down by 11 without a mask, would be 0x1FFFFF instead of 31, far past
    // 1 after scaling. Alpha is left out because 5_6_5 stores none.
    for (const f32 channel : {packed[0], packed[1], packed[2]}) {
        EXPECT_LE(channel, 1.0f);
    }
    // 4_4_4_4 targets select (y, z, w, x): the fourth field lands in b.
    EXPECT_EQ(Floats(L::ColorBufferClearValue(Target(DF::Format4_4_4_4, kUnorm, 0xFFFFF000))),
              (std::array<f32, 4>{0.0f, 0.0f, 1.0f, 0.0f}));
}

TEST(ClearValue, IntegerTargetsKeepIntegerOne) {
    // A 16_16 target under swap 0 selects x and y; under swap 3 it selects w.
    const vk::ClearColorValue plain = L::ColorBufferClearValue(Target(DF::Format16_16, kUint, 0x00020001));
    // 0x00020001 splits into x = 1 in the low half and y = 2 in the high half.
    EXPECT_EQ(plain.uint32[0], 1u);
    EXPECT_EQ(plain.uint32[1], 2u);
    const vk::ClearColorValue swapped =
        L::ColorBufferClearValue(Target(DF::Format16_16, kUint, 0x00020001, 0, 3));
    // The format has no w field, so the constant one is used. As a float it would read 0x3F800000
    // here, which is why the type of the constant matters.
    EXPECT_EQ(swapped.uint32[0], 1u); // w, the integer one
    EXPECT_EQ(swapped.uint32[1], 1u); // x
}

TEST(ClearValue, UnsupportedPairsAreLogged) {
    // The capture has to span both calls, since each adds its own line to the log.
    testing::internal::CaptureStderr();
    const auto value = Floats(L::ColorBufferClearValue(Target(DF::Format16, kSrgbCode, 0xFFFF)));
    L::ColorBufferClearValue(Target(DF::Format32_32_32, kFloat, 0));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Unsupported number type Srgb for format Format16"), std::string::npos) << log;
    EXPECT_NE(log.find("Unsupported color buffer format: Format32_32_32"), std::string::npos) << log;
    // An unsupported pair clears to zero even though the clear word is 0xFFFF.
    EXPECT_EQ(value[0], 0.0f);
}

// Only sRGB formats have their colour decoded for a Vulkan clear: others,
// float, signed and integer ones too, and the alpha of sRGB formats, keep
// every bit of the stored value.
TEST(ClearValue, OnlyTheColourOfSrgbFormatsIsDecodedForAClear) {
    // One channel for each kind of input: mid-range, negative, above 1, and an alpha that must
    // survive untouched.
    vk::ClearColorValue stored{};
    stored.float32 = std::array<f32, 4>{0.5f, -0.25f, 2.0f, 0.75f};
    // Compares bit patterns, not floats, so a change such as 0.0 to -0.0 would not pass as equal.
    const auto bits = [](const vk::ClearColorValue& value) {
        return std::array<u32, 4>{value.uint32[0], value.uint32[1], value.uint32[2], value.uint32[3]};
    };
    for (const vk::Format format :
         {vk::Format::eR8G8B8A8Unorm, vk::Format::eR8G8B8A8Snorm, vk::Format::eR16G16B16A16Sfloat,
          vk::Format::eR32G32B32A32Uint, vk::Format::eB10G11R11UfloatPack32,
          vk::Format::eUndefined}) {
        EXPECT_EQ(bits(L::StoredClearColor(stored, format)), bits(stored)) << vk::to_string(format);
    }
    for (const vk::Format format : {vk::Format::eR8Srgb, vk::Format::eR8G8B8A8Srgb,
                                    vk::Format::eB8G8R8A8Srgb, vk::Format::eA8B8G8R8SrgbPack32}) {
        // Vulkan encodes clear colours to sRGB when it writes them, so the stored value is decoded
        // first and the two conversions cancel out.
        const vk::ClearColorValue linear = L::StoredClearColor(stored, format);
        // The sRGB curve takes 0.5 to about 0.214; the bound of 0.25 rules out an undecoded 0.5
        // without pinning the last digits.
        EXPECT_LT(linear.float32[0], 0.25f) << vk::to_string(format);
        // Below 0 and above 1 stay there, so the clear clamps as the stored value would.
        EXPECT_LT(linear.float32[1], 0.0f) << vk::to_string(format);
        EXPECT_GT(linear.float32[2], 1.0f) << vk::to_string(format);
        EXPECT_EQ(linear.uint32[3], stored.uint32[3]) << vk::to_string(format);
    }
}

// The decoded value cleared into a real image and read back.
TEST(ClearValue, RealClearsReadBack) {
    // The owner stays alive for the whole test because the device and allocator below belong to
    // it; the loop destroys its own objects before the owner goes.
    const auto instance_owner = VulkanTest::MakeInstance();
    const Vulkan::Instance& instance = *instance_owner;
    const vk::Device device = instance.GetDevice();
    VmaAllocator allocator = instance.GetAllocator();

    // Expected bytes are in memory order, low byte first: 0xBEEF1234 becomes 34 12 EF BE, and
    // 0.25f, which is 0x3E800000, becomes 00 00 80 3E. The signed case uses 0x81, that is -127,
    // which decodes to exactly -1 and encodes back to 0x81.
    const struct {
        DF format;
        u32 number_type;
        u32 w0, w1;
        std::array<u8, 16> expected;
        // Size of one texel. Only that many entries of expected are compared; the rest stay zero.
        u32 bytes;
    } cases[] = {
        {DF::Format8_8_8_8, kUnorm, 0xFF8000FF, 0, {0xFF, 0x00, 0x80, 0xFF}, 4},
        {DF::Format16_16, kUint, 0xBEEF1234, 0, {0x34, 0x12, 0xEF, 0xBE}, 4},
        {DF::Format32_32, kFloat, std::bit_cast<u32>(0.25f), std::bit_cast<u32>(-2.0f),
         {0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x00, 0xC0}, 8},
        {DF::Format8, kSnorm, 0x81, 0, {0x81}, 1},
    };
    for (const auto& c : cases) {
        const auto target = Target(c.format, c.number_type, c.w0, c.w1);
        // SurfaceFormat takes a NumberFormat, so the register code goes through GetNumberFmt
        // rather than a plain cast.
        const vk::Format format =
            L::SurfaceFormat(c.format, target.GetNumberFmt());
        const vk::ClearColorValue clear = L::ColorBufferClearValue(target);

        VkImageCreateInfo image_info{};
        image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image_info.imageType = VK_IMAGE_TYPE_2D;
        image_info.format = static_cast<VkFormat>(format);
        image_info.extent = {4, 4, 1};
        image_info.mipLevels = 1;
        image_info.arrayLayers = 1;
        image_info.samples = VK_SAMPLE_COUNT_1_BIT;
        image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
        // The clear counts as a transfer write and the copy as a transfer read, so both usages are
        // required.
        image_info.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        VmaAllocationCreateInfo device_memory{};
        device_memory.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        VkImage image;
        VmaAllocation image_allocation;
        ASSERT_EQ(vmaCreateImage(allocator, &image_info, &device_memory, &image, &image_allocation,
                                 nullptr),
                  VK_SUCCESS);
        VkBufferCreateInfo buffer_info{};
        buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // 4 x 4 texels with no padding: 128 bytes for the 8-byte format, 16 for the 1-byte one.
        buffer_info.size = 16 * c.bytes;
        buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VmaAllocationCreateInfo host_memory{};
        host_memory.usage = VMA_MEMORY_USAGE_AUTO;
        // Random access asks for memory the CPU can read as well as write, and the mapped flag
        // fills in pMappedData, which the comparison reads.
        host_memory.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
        VkBuffer buffer;
        VmaAllocation buffer_allocation;
        VmaAllocationInfo buffer_allocation_info;
        ASSERT_EQ(vmaCreateBuffer(allocator, &buffer_info, &host_memory, &buffer, &buffer_allocation,
                                  &buffer_allocation_info),
                  VK_SUCCESS);

        const vk::CommandPool pool =
            Vulkan::Check(device.createCommandPool({.queueFamilyIndex = instance.GetQueueFamilyIndex()}));
        const vk::CommandBuffer cmd = Vulkan::Check(device.allocateCommandBuffers(
            {.commandPool = pool, .level = vk::CommandBufferLevel::ePrimary, .commandBufferCount = 1}))[0];
        Vulkan::Check(cmd.begin({.flags = vk::CommandBufferUsageFlagBits::eOneTimeSubmit}));
        const vk::ImageSubresourceRange range{vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1};
        // An undefined old layout lets the driver discard the contents, which is fine because the
        // clear overwrites the whole image. No earlier access exists to wait for.
        const vk::ImageMemoryBarrier to_transfer{
            .srcAccessMask = {},
            .dstAccessMask = vk::AccessFlagBits::eTransferWrite,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eTransferDstOptimal,
            .image = image,
            .subresourceRange = range,
        };
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTopOfPipe, vk::PipelineStageFlagBits::eTransfer,
                            {}, {}, {}, to_transfer);
        cmd.clearColorImage(image, vk::ImageLayout::eTransferDstOptimal, clear, range);
        // Makes the clear's writes visible to the copy and moves the image to the layout the copy
        // names; without it the copy could read stale texels.
        const vk::ImageMemoryBarrier to_source{
            .srcAccessMask = vk::AccessFlagBits::eTransferWrite,
            .dstAccessMask = vk::AccessFlagBits::eTransferRead,
            .oldLayout = vk::ImageLayout::eTransferDstOptimal,
            .newLayout = vk::ImageLayout::eTransferSrcOptimal,
            .image = image,
            .subresourceRange = range,
        };
        cmd.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eTransfer,
                            {}, {}, {}, to_source);
        // Row length and image height stay 0, which means tightly packed rows, so texel n starts
        // at byte n * c.bytes.
        const vk::BufferImageCopy copy{
            .imageSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, 1},
            .imageExtent = {4, 4, 1},
        };
        cmd.copyImageToBuffer(image, vk::ImageLayout::eTransferSrcOptimal, buffer, copy);
        Vulkan::Check(cmd.end());
        Vulkan::Check(instance.GetGraphicsQueue().submit(
            vk::SubmitInfo{.commandBufferCount = 1, .pCommandBuffers = &cmd}));
        // The copy must have finished before the CPU reads the buffer and before the objects below
        // are destroyed.
        Vulkan::Check(device.waitIdle());
        // Mapped memory may not be host-coherent; invalidating after the wait keeps the CPU from
        // reading old cache contents.
        vmaInvalidateAllocation(allocator, buffer_allocation, 0, VK_WHOLE_SIZE);

        const auto* pixels = static_cast<const u8*>(buffer_allocation_info.pMappedData);
        for (u32 texel = 0; texel < 16; ++texel) {
            EXPECT_EQ(std::memcmp(pixels + texel * c.bytes, c.expected.data(), c.bytes), 0)
                << vk::to_string(format) << " texel " << texel;
        }
        // Destroying the pool also frees the command buffer allocated from it.
        device.destroyCommandPool(pool);
        vmaDestroyBuffer(allocator, buffer, buffer_allocation);
        vmaDestroyImage(allocator, image, image_allocation);
    }
}

} // namespace
