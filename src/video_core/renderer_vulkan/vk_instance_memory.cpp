// Device memory of the instance: the allocator, the low-video-memory mode, the
// test switch that holds video memory, the usable-memory figure and reports.

#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_instance_rules.h"

namespace Vulkan {

namespace {

// Shifting right by 20 turns bytes into whole MiB, dropping any remainder.
constexpr u64 kMiBShift = 20;

// Heap usage and budget as the driver reports them now.
vk::PhysicalDeviceMemoryBudgetPropertiesEXT QueryBudget(vk::PhysicalDevice physical_device) {
    // The budget structure is chained behind the general memory query, so one driver call fills
    // both; only the budget part is returned.
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget;
    vk::PhysicalDeviceMemoryProperties2 properties{.pNext = &budget};
    physical_device.getMemoryProperties2(&properties);
    budget.pNext = nullptr;
    return budget;
}

} // namespace

// Does nothing unless the variable gives a non-zero amount. The memory is taken straight from the
// device and not through the allocator, so it does not appear in the allocator's statistics.
void Instance::HogVideoMemoryForTests() {
    const u64 total = ParseVideoMemoryHog(std::getenv("QUARN_TEST_VRAM_HOG_MB"));
    if (total == 0) {
        return;
    }
    const vk::MemoryPropertyFlags device_local = vk::MemoryPropertyFlagBits::eDeviceLocal;
    // The type count serves as the mark for "not found", since valid indices end one below it.
    u32 type = memory_properties.memoryTypeCount;
    for (u32 index = 0; index < memory_properties.memoryTypeCount; ++index) {
        // The flags must equal device-local exactly. A type that is also host-visible is passed
        // over.
        if (memory_properties.memoryTypes[index].propertyFlags == device_local) {
            type = index;
            break;
        }
    }
    if (type == memory_properties.memoryTypeCount) {
        return;
    }
    u64 held = 0;
    for (const u64 piece : VideoMemoryHogPieces(total)) {
        // The lowest priority is chained only when the device has memory priorities enabled;
        // otherwise the structure must stay out of the chain.
        vk::MemoryPriorityAllocateInfoEXT priority{.priority = 0.0f};
        const vk::MemoryAllocateInfo info{
            .pNext = memory_priority ? &priority : nullptr,
            .allocationSize = piece,
            .memoryTypeIndex = type,
        };
        auto [result, memory] = device->allocateMemory(info);
        // Running out ends the loop but keeps the pieces already taken. The message below
        // therefore reports what is really held, which may be less than was asked.
        if (result != vk::Result::eSuccess) {
            break;
        }
        // The handles are kept so that the memory stays allocated after this method returns.
        held_test_memory.push_back(memory);
        held += piece;
    }
    std::printf("GPU: test: %llu MiB of video memory held (QUARN_TEST_VRAM_HOG_MB)\n",
                static_cast<unsigned long long>(held >> kMiBShift));
}

// Decides the low-memory mode before creating the allocator, because the block size passed to it
// depends on that decision.
void Instance::CreateAllocator() {
    const u64 largest = LargestDeviceLocalHeap(memory_properties);
    const bool integrated = properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu;
    low_video_memory = DecideLowVideoMemory(std::getenv("QUARN_LOW_VRAM"), integrated, largest);
    // The global mirrors the member for code that has no instance at hand; both must change
    // together.
    g_low_video_memory = low_video_memory;
    if (low_video_memory) {
        std::printf("GPU: low video memory mode on (%llu MiB card, experimental): smaller "
                    "memory reserves (QUARN_LOW_VRAM)\n",
                    static_cast<unsigned long long>(largest >> 20));
    }

    const auto& dld = vk::detail::defaultDispatchLoaderDynamic;
    // Only the two loader entry points are handed over; the allocator looks up the other functions
    // through them.
    const VmaVulkanFunctions functions{
        .vkGetInstanceProcAddr = dld.vkGetInstanceProcAddr,
        .vkGetDeviceProcAddr = dld.vkGetDeviceProcAddr,
    };
    // The device address flag makes the allocator request addressable memory throughout. A block
    // size of 0 keeps the allocator's default of 256 MiB, while the low-memory mode asks for 64
    // MiB, so a partly used block ties up less.
    const VmaAllocatorCreateInfo create_info{
        .flags = VMA_ALLOCATOR_CREATE_BUFFER_DEVICE_ADDRESS_BIT,
        .physicalDevice = physical_device,
        .device = *device,
        .preferredLargeHeapBlockSize = low_video_memory ? 64ULL << 20 : 0,
        .pVulkanFunctions = &functions,
        .instance = *instance,
        .vulkanApiVersion = VK_API_VERSION_1_3,
    };
    const VkResult result = vmaCreateAllocator(&create_info, &allocator);
    if (result != VK_SUCCESS) {
        UNREACHABLE_MSG("Failed to initialize VMA with error {}",
                        vk::to_string(static_cast<vk::Result>(result)));
    }
}

// Fills counted_heaps and usable_device_memory. The usage and budget getters sum over
// counted_heaps, so they give 0 until this has run.
void Instance::CollectPhysicalMemoryInfo() {
    vk::PhysicalDeviceMemoryBudgetPropertiesEXT budget;
    // Without budget support the structure stays out of the chain and its fields stay zero.
    // ComputeUsableMemory is told so through memory_budget and goes by the heap sizes instead.
    vk::PhysicalDeviceMemoryProperties2 properties2{.pNext = memory_budget ? &budget : nullptr};
    physical_device.getMemoryProperties2(&properties2);
    const auto& heaps = properties2.memoryProperties;
    std::vector<HeapReport> reports;
    // Reports are added in heap order, so a position in the list is also the heap index. The
    // indices in counted_heaps rely on this.
    for (u32 heap = 0; heap < heaps.memoryHeapCount; ++heap) {
        reports.push_back({
            .size = heaps.memoryHeaps[heap].size,
            .device_local = static_cast<bool>(heaps.memoryHeaps[heap].flags &
                                              vk::MemoryHeapFlagBits::eDeviceLocal),
            .budget = budget.heapBudget[heap],
            .usage = budget.heapUsage[heap],
        });
    }
    const bool integrated = properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu;
    UsableMemory usable = ComputeUsableMemory(reports, integrated, memory_budget);
    counted_heaps = std::move(usable.counted_heaps);
    usable_device_memory = usable.usable_bytes;
}

// Asks the driver afresh on each call, so the figure follows the current use. Only heaps chosen by
// CollectPhysicalMemoryInfo are summed.
u64 Instance::GetDeviceMemoryUsage() const {
    const auto budget = QueryBudget(physical_device);
    u64 usage = 0;
    for (const u64 heap : counted_heaps) {
        usage += budget.heapUsage[heap];
    }
    return usage;
}

// Sums the same heaps as GetDeviceMemoryUsage, so that the two figures can be compared. The budget
// may move while the program runs, which is why it is not cached.
u64 Instance::GetDeviceMemoryBudgetNow() const {
    const auto budget = QueryBudget(physical_device);
    u64 total = 0;
    for (const u64 heap : counted_heaps) {
        total += budget.heapBudget[heap];
    }
    return total;
}

// Prints one line for each memory type in use, then writes the detailed JSON to the path in the
// variable. The two parts gather their numbers separately, so they can differ if another thread
// allocates in between.
void Instance::ReportAllocatorMemory() const {
    const char* path = std::getenv("QUARN_VRAM_REPORT");
    if (path == nullptr || path[0] == '\0' || allocator == nullptr) {
        return;
    }
    VmaTotalStatistics stats;
    vmaCalculateStatistics(allocator, &stats);
    const vk::PhysicalDeviceMemoryProperties memory = physical_device.getMemoryProperties();
    for (u32 type = 0; type < memory.memoryTypeCount; ++type) {
        const VmaDetailedStatistics& type_stats = stats.memoryType[type];
        // Block bytes include dedicated memory, so a type is skipped only when it holds nothing at
        // all.
        if (type_stats.statistics.blockBytes == 0) {
            continue;
        }
        const bool device_local = static_cast<bool>(memory.memoryTypes[type].propertyFlags &
                                                    vk::MemoryPropertyFlagBits::eDeviceLocal);
        std::printf("VRAM report: VMA type %u (heap %u%s): %u blocks %llu MiB, %u allocations "
                    "%llu MiB, largest free range %llu MiB\n",
                    type, memory.memoryTypes[type].heapIndex, device_local ? ", device-local" : "",
                    type_stats.statistics.blockCount,
                    static_cast<unsigned long long>(type_stats.statistics.blockBytes >> 20),
                    type_stats.statistics.allocationCount,
                    static_cast<unsigned long long>(type_stats.statistics.allocationBytes >> 20),
                    static_cast<unsigned long long>(type_stats.unusedRangeSizeMax >> 20));
    }
    char* text = nullptr;
    vmaBuildStatsString(allocator, &text, VK_TRUE);
    // Opening for writing replaces the previous report. If the file cannot be opened, the text is
    // dropped but still freed below.
    if (std::FILE* file = std::fopen(path, "w")) {
        std::fputs(text, file);
        std::fclose(file);
    }
    // The string belongs to the allocator's interface and has to go back through its own release
    // function.
    vmaFreeStatsString(allocator, text);
    std::fflush(stdout);
}

} // namespace Vulkan
