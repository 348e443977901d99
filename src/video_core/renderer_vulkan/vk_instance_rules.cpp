/*
 * Decides which GPU to use, how many queues to ask for, whether to save video memory and how much
 * memory may be planned with. The functions work on driver records and on setting strings passed
 * in by the caller, and keep no state between calls. Device choice runs from SelectPhysicalDevice
 * through RanksBefore to LargestDeviceLocalHeap, whose result callers can also pass to
 * DecideLowVideoMemory. The memory figure comes from ComputeUsableMemory, which also tells the
 * caller which heaps it counted.
 */
#include "video_core/renderer_vulkan/vk_instance_rules.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace Vulkan {

namespace {
// The patch number is 0, so every 1.3.x version compares as at least this.
constexpr u32 kRulesVersion13 = VK_MAKE_API_VERSION(0, 1, 3, 0);
constexpr u64 kMiB = 1ULL << 20;
constexpr u64 kGiB = 1ULL << 30;
constexpr u64 kHogPiece = 256 * kMiB;
constexpr u64 kLowMemoryCardLimit = 4608 * kMiB;
} // namespace

u64 LargestDeviceLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory_properties) {
    u64 largest = 0;
    for (u32 heap = 0; heap < memory_properties.memoryHeapCount; ++heap) {
        const auto& info = memory_properties.memoryHeaps[heap];
        if (info.flags & vk::MemoryHeapFlagBits::eDeviceLocal) {
            largest = std::max<u64>(largest, info.size);
        }
    }
    return largest;
}

// Each criterion decides only when the two devices differ in it; otherwise the next is asked. A
// full tie gives false both ways, which std::sort requires of its comparison.
bool RanksBefore(const PhysicalDeviceRecord& a, const PhysicalDeviceRecord& b) {
    const auto& pa = a.properties.properties;
    const auto& pb = b.properties.properties;
    const bool a13 = pa.apiVersion >= kRulesVersion13;
    const bool b13 = pb.apiVersion >= kRulesVersion13;
    if (a13 != b13) {
        return a13;
    }
    const bool a_discrete = pa.deviceType == vk::PhysicalDeviceType::eDiscreteGpu;
    const bool b_discrete = pb.deviceType == vk::PhysicalDeviceType::eDiscreteGpu;
    if (a_discrete != b_discrete) {
        return a_discrete;
    }
    const bool a_cpu = pa.deviceType == vk::PhysicalDeviceType::eCpu;
    const bool b_cpu = pb.deviceType == vk::PhysicalDeviceType::eCpu;
    if (a_cpu != b_cpu) {
        return b_cpu;
    }
    return LargestDeviceLocalHeap(a.memory_properties) >
           LargestDeviceLocalHeap(b.memory_properties);
}

// The list must not be empty when the choice is automatic. A wanted index is returned as it is, so
// the records are expected in enumeration order.
std::size_t SelectPhysicalDevice(s32 wanted, std::vector<PhysicalDeviceRecord> records) {
    if (wanted >= 0 && static_cast<std::size_t>(wanted) < records.size()) {
        return static_cast<std::size_t>(wanted);
    }
    if (wanted >= 0) {
        std::printf("GPU: selected GPU %d is not in the device list; choosing automatically\n",
                    wanted);
    }
    std::sort(records.begin(), records.end(), RanksBefore);
    // Sorting moves the records, so the answer is the index stored in the record and not its place
    // in the list.
    return records.front().index;
}

std::string DecodeDriverVersion(vk::DriverId driver_id, u32 version) {
    // Drivers pack the number differently. With 14 low bits, 1656899 reads as 101.2115; the
    // four-part form splits 10, 8, 8 and 6 bits; the rest use 10, 10 and 12.
    switch (driver_id) {
    case vk::DriverId::eIntelProprietaryWindows:
        return fmt::format("{}.{}", version >> 14, version & 0x3fff);
    case vk::DriverId::eNvidiaProprietary:
        return fmt::format("{}.{}.{}.{}", version >> 22, (version >> 14) & 0xff,
                           (version >> 6) & 0xff, version & 0x3f);
    default:
        return fmt::format("{}.{}.{}", version >> 22, (version >> 12) & 0x3ff, version & 0xfff);
    }
}

std::string DeviceTypeName(vk::PhysicalDeviceType type) {
    return vk::to_string(type);
}

bool IsExtensionHidden(std::string_view hidden, std::string_view name) {
    std::size_t begin = 0;
    // Equality lets a last empty token through, for which substr is still valid. Stepping past the
    // end then stops the loop.
    while (begin <= hidden.size()) {
        std::size_t end = hidden.find(',', begin);
        if (end == std::string_view::npos) {
            end = hidden.size();
        }
        const std::string_view token = hidden.substr(begin, end - begin);
        // An empty token, as between two commas, must be skipped because it would be found in
        // every name. Spaces are not trimmed and count as part of a token.
        if (!token.empty() && token.size() <= name.size() &&
            name.find(token) != std::string_view::npos) {
            return true;
        }
        begin = end + 1;
    }
    return false;
}

u32 GraphicsQueueCount(bool present_queue_wanted, u32 max_queues, u32 family_queue_count) {
    // The smallest limit wins: with a present queue wanted and 3 allowed, a family of one queue
    // still gives 1.
    return std::min({present_queue_wanted ? 3u : 2u, max_queues, family_queue_count});
}

u32 ParseMaxQueues(const char* value) {
    // Only the first character counts, so "25" gives 2, while "0" and "8" fall back to 3.
    if (value != nullptr && value[0] >= '1' && value[0] <= '3') {
        return static_cast<u32>(value[0] - '0');
    }
    return 3;
}

bool DecideLowVideoMemory(const char* value, bool integrated, u64 largest_device_local_heap) {
    if (value == nullptr) {
        return false;
    }
    if (value[0] == '1') {
        return true;
    }
    // The limit itself still counts as low: a 4 GiB card turns the mode on and a 6 GiB card does
    // not.
    if (std::strcmp(value, "auto") == 0 && !integrated) {
        return largest_device_local_heap <= kLowMemoryCardLimit;
    }
    return false;
}

u64 ParseVideoMemoryHog(const char* value) {
    if (value == nullptr) {
        return 0;
    }
    // Reading stops at the first character that is not a digit, so "512x" gives 512 and plain
    // words give 0.
    const unsigned long long mebibytes = std::strtoull(value, nullptr, 10);
    // A count that does not fit in bytes asks for more than any card holds.
    if (mebibytes > (~0ULL >> 20)) {
        return ~0ULL & ~(kMiB - 1);
    }
    return static_cast<u64>(mebibytes) * kMiB;
}

std::vector<u64> VideoMemoryHogPieces(u64 total_bytes) {
    std::vector<u64> pieces;
    // 600 MiB becomes pieces of 256, 256 and 88 MiB; a total of 0 gives an empty list.
    for (u64 left = total_bytes; left > 0;) {
        const u64 piece = std::min(left, kHogPiece);
        pieces.push_back(piece);
        left -= piece;
    }
    return pieces;
}

UsableMemory ComputeUsableMemory(std::span<const HeapReport> heaps, bool integrated,
                                 bool memory_budget) {
    UsableMemory result;
    u64 total = 0;
    u64 usage = 0;
    u64 device_local = 0;
    for (std::size_t index = 0; index < heaps.size(); ++index) {
        const HeapReport& heap = heaps[index];
        // An integrated GPU shares system memory, so all its heaps count; otherwise only
        // device-local ones do.
        if (!integrated && !heap.device_local) {
            continue;
        }
        result.counted_heaps.push_back(index);
        total += memory_budget ? heap.budget : heap.size;
        if (memory_budget) {
            usage += heap.usage;
        }
        if (heap.device_local) {
            device_local += heap.size;
        }
    }
    if (integrated) {
        // The unsigned difference may wrap, and the cast then makes it negative. With 10 GiB in
        // total and 4 in use, the result is -2 GiB, so the device-local size is taken; with 16 and
        // 2 it is 6 GiB.
        const s64 spare = static_cast<s64>(total - usage - 8 * kGiB);
        result.usable_bytes = std::max<s64>(spare, static_cast<s64>(device_local));
    } else {
        // An eighth is kept back, at most 1 GiB: 6 GiB leaves 5.25, 16 GiB leaves 15.
        result.usable_bytes = total - std::min(total / 8, kGiB);
    }
    return result;
}

} // namespace Vulkan
