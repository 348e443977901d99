/*
 * Checks the rules that pick a Vulkan device and settle its options, without a driver or a GPU.
 * The selection tests build made-up device records and pass them in with a wanted index; the other
 * tests pass plain numbers, strings and heap lists and compare the result. The tests share no
 * variables, so their order does not matter. Standard output is captured around selections whose
 * printed message, or silence, is part of the expectation.
 */
#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "video_core/renderer_vulkan/vk_instance_rules.h"

namespace {

using Vulkan::PhysicalDeviceRecord;

constexpr u64 GiB = 1ULL << 30;
constexpr u64 MiB = 1ULL << 20;

// Sets what the selection tests vary, with each heap given as its size and whether it is
// device-local. Everything else keeps the defaults of the Vulkan structs, so an empty list gives a
// device with no heaps.
PhysicalDeviceRecord Device(std::size_t index, u32 api, vk::PhysicalDeviceType type,
                            std::initializer_list<std::pair<u64, bool>> heaps) {
    PhysicalDeviceRecord record;
    record.index = index;
    record.properties.properties.apiVersion = api;
    record.properties.properties.deviceType = type;
    for (const auto& [size, device_local] : heaps) {
        // The heap count starts at zero and doubles as the next free slot, so it ends equal to the
        // number of heaps passed in.
        auto& heap = record.memory_properties.memoryHeaps[record.memory_properties.memoryHeapCount++];
        heap.size = size;
        heap.flags = device_local ? vk::MemoryHeapFlagBits::eDeviceLocal : vk::MemoryHeapFlags{};
    }
    return record;
}

constexpr u32 k12 = VK_MAKE_API_VERSION(0, 1, 2, 0);
constexpr u32 k13 = VK_MAKE_API_VERSION(0, 1, 3, 0);

// An index of -1 leaves the choice to the ranking. The expected device stands second in each list,
// so simply taking the first entry would fail.
TEST(DeviceChoice, RanksVersionThenDiscreteThenNotCpuThenHeap) {
    using Type = vk::PhysicalDeviceType;
    // The version test comes before the device type.
    EXPECT_EQ(Vulkan::SelectPhysicalDevice(-1, {Device(0, k12, Type::eDiscreteGpu, {{8 * GiB, true}}),
                                                Device(1, k13, Type::eIntegratedGpu, {{1 * GiB, true}})}),
              1u);
    // Between two discrete devices the larger device-local heap wins; a host
    // heap does not count.
    EXPECT_EQ(Vulkan::SelectPhysicalDevice(-1, {Device(0, k13, Type::eDiscreteGpu, {{32 * GiB, false}}),
                                                Device(1, k13, Type::eDiscreteGpu, {{4 * GiB, true}})}),
              1u);
    // A virtual GPU comes before a CPU device.
    EXPECT_EQ(Vulkan::SelectPhysicalDevice(-1, {Device(0, k13, Type::eCpu, {{16 * GiB, true}}),
                                                Device(1, k13, Type::eVirtualGpu, {})}),
              1u);
}

TEST(DeviceChoice, WantedIndexIsTakenAsIsAndTooLargeFallsBack) {
    using Type = vk::PhysicalDeviceType;
    // The ranking prefers device 0 here, since Vulkan 1.3 beats 1.2 even against a discrete GPU. A
    // result of 1 therefore shows that the wanted index was obeyed, and 0 that the ranking
    // decided.
    const std::vector<PhysicalDeviceRecord> devices{Device(0, k13, Type::eIntegratedGpu, {}),
                                                    Device(1, k12, Type::eDiscreteGpu, {})};
    EXPECT_EQ(Vulkan::SelectPhysicalDevice(1, devices), 1u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(Vulkan::SelectPhysicalDevice(2, devices), 0u);
    EXPECT_EQ(::Test::CapturedStdout(),
              "GPU: selected GPU 2 is not in the device list; choosing automatically\n");
    testing::internal::CaptureStdout();
    // Asking for the automatic choice is no mistake, so it gives the same device as the fallback
    // but prints nothing.
    EXPECT_EQ(Vulkan::SelectPhysicalDevice(-1, devices), 0u);
    EXPECT_EQ(::Test::CapturedStdout(), "");
}

TEST(DeviceChoice, DriverVersionTexts) {
    // NVIDIA packs the version into 10, 8, 8 and 6 bits, so 0x85CD80C0 splits into 535, 54, 3 and
    // 0.
    EXPECT_EQ(Vulkan::DecodeDriverVersion(vk::DriverId::eNvidiaProprietary, 0x85CD80C0), "535.54.3.0");
    // Here the low 14 bits are the second number: 0x195359 is 101 * 16384 + 4953.
    EXPECT_EQ(Vulkan::DecodeDriverVersion(vk::DriverId::eIntelProprietaryWindows, 0x195359), "101.4953");
    // Mesa uses the usual Vulkan packing: 25 << 22, 1 << 12 and 3 add up to 0x6401003.
    EXPECT_EQ(Vulkan::DecodeDriverVersion(vk::DriverId::eMesaLlvmpipe, 0x6401003), "25.1.3");
    EXPECT_EQ(Vulkan::DeviceTypeName(vk::PhysicalDeviceType::eDiscreteGpu), "DiscreteGpu");
    EXPECT_EQ(Vulkan::DeviceTypeName(static_cast<vk::PhysicalDeviceType>(0x2a)), "invalid ( 2a )");
}

// A token hides an extension when it occurs anywhere in the name, so "clip" is enough for
// VK_EXT_depth_clip_control. Empty tokens hide nothing, although an empty string occurs in every
// name, and spaces are not trimmed.
TEST(DeviceOptions, HiddenExtensionTokens) {
    EXPECT_TRUE(Vulkan::IsExtensionHidden("float2,clip", "VK_EXT_shader_atomic_float2"));
    EXPECT_TRUE(Vulkan::IsExtensionHidden("float2,clip", "VK_EXT_depth_clip_control"));
    EXPECT_FALSE(Vulkan::IsExtensionHidden("float2,clip", "VK_EXT_shader_atomic_float"));
    EXPECT_FALSE(Vulkan::IsExtensionHidden(",,,", "VK_KHR_swapchain"));
    EXPECT_FALSE(Vulkan::IsExtensionHidden(" swapchain", "VK_KHR_swapchain"));
    EXPECT_FALSE(Vulkan::IsExtensionHidden("", "VK_KHR_swapchain"));
    EXPECT_TRUE(Vulkan::IsExtensionHidden("swapchain", "VK_KHR_swapchain"));
    EXPECT_FALSE(Vulkan::IsExtensionHidden("VK_KHR_swapchain_longer", "VK_KHR_swapchain"));
}

TEST(DeviceOptions, QueueCount) {
    EXPECT_EQ(Vulkan::ParseMaxQueues("1"), 1u);
    // Leading digits count and the rest is ignored. Zero, a number above 3 and an unset value all
    // give 3.
    EXPECT_EQ(Vulkan::ParseMaxQueues("2x"), 2u);
    EXPECT_EQ(Vulkan::ParseMaxQueues("9"), 3u);
    EXPECT_EQ(Vulkan::ParseMaxQueues("0"), 3u);
    EXPECT_EQ(Vulkan::ParseMaxQueues(nullptr), 3u);
    EXPECT_EQ(Vulkan::GraphicsQueueCount(true, 3, 16), 3u);
    // A false first argument costs one queue, 2 instead of 3; below, a family of 2 or a wish for 1
    // lowers the count.
    EXPECT_EQ(Vulkan::GraphicsQueueCount(false, 3, 16), 2u);
    EXPECT_EQ(Vulkan::GraphicsQueueCount(true, 3, 2), 2u);
    EXPECT_EQ(Vulkan::GraphicsQueueCount(true, 1, 16), 1u);
}

TEST(DeviceMemory, LowVideoMemoryMode) {
    EXPECT_TRUE(Vulkan::DecideLowVideoMemory("auto", false, 4 * GiB));
    EXPECT_FALSE(Vulkan::DecideLowVideoMemory("auto", false, 6 * GiB));
    // 4608 MiB is 4.5 GiB, which places the limit somewhere from there up to 6 GiB.
    EXPECT_TRUE(Vulkan::DecideLowVideoMemory("auto", false, 4608 * MiB));
    EXPECT_FALSE(Vulkan::DecideLowVideoMemory("auto", true, 1 * GiB));
    // The word is matched exactly: other case or a trailing space does not turn the automatic rule
    // on.
    EXPECT_FALSE(Vulkan::DecideLowVideoMemory("AUTO", false, 1 * GiB));
    EXPECT_FALSE(Vulkan::DecideLowVideoMemory("auto ", false, 1 * GiB));
    EXPECT_TRUE(Vulkan::DecideLowVideoMemory("1", true, 64 * GiB));
    EXPECT_FALSE(Vulkan::DecideLowVideoMemory(nullptr, false, 1 * GiB));
}

TEST(DeviceMemory, HeldTestMemoryPieces) {
    // The number is in MiB and is cut into pieces of at most 256 MiB: 1000 is 3 * 256 + 232.
    EXPECT_EQ(Vulkan::VideoMemoryHogPieces(Vulkan::ParseVideoMemoryHog("1000")),
              (std::vector<u64>{256 * MiB, 256 * MiB, 256 * MiB, 232 * MiB}));
    EXPECT_EQ(Vulkan::ParseVideoMemoryHog("lots"), 0u);
    EXPECT_EQ(Vulkan::ParseVideoMemoryHog("0"), 0u);
    EXPECT_EQ(Vulkan::ParseVideoMemoryHog(nullptr), 0u);
    // A count beyond what bytes can hold saturates instead of wrapping.
    EXPECT_GT(Vulkan::ParseVideoMemoryHog("99999999999999999"), 1ULL << 62);
}

TEST(DeviceMemory, UsableMemory) {
    using Vulkan::HeapReport;
    // The first three rows show what is held back: an eighth of the heap, but no more than 1 GiB,
    // so 4 GiB leaves 3584 MiB and 16 GiB leaves 15 GiB. A host heap is counted on an integrated
    // device and left out on a discrete one. The two rows with 16 GiB of each kind differ just in
    // the last number of their heaps, 1 or 5 GiB, and must give the same result.
    const struct {
        std::vector<HeapReport> heaps;
        bool integrated;
        bool budget;
        u64 usable;
        std::vector<u64> counted;
    } cases[] = {
        {{{8 * GiB, true}}, false, false, 7 * GiB, {0}},
        {{{4 * GiB, true}}, false, false, 3584 * MiB, {0}},
        {{{16 * GiB, true}}, false, false, 15 * GiB, {0}},
        {{{8 * GiB, true}, {32 * GiB, false}}, false, false, 7 * GiB, {0}},
        {{{16 * GiB, true, 16 * GiB, 1 * GiB}, {16 * GiB, false, 8 * GiB, 1 * GiB}}, true, true,
         16 * GiB, {0, 1}},
        {{{16 * GiB, true, 16 * GiB, 5 * GiB}, {16 * GiB, false, 8 * GiB, 5 * GiB}}, true, true,
         16 * GiB, {0, 1}},
        {{{16 * GiB, true, 40 * GiB, 1 * GiB}}, true, true, 31 * GiB, {0}},
    };
    for (const auto& c : cases) {
        const Vulkan::UsableMemory result = Vulkan::ComputeUsableMemory(c.heaps, c.integrated, c.budget);
        EXPECT_EQ(result.usable_bytes, c.usable);
        EXPECT_EQ(result.counted_heaps, c.counted);
    }
}

} // namespace
