#pragma once

// The decisions of instance construction that depend only on what the driver
// reports, kept apart from the driver so that they can be checked on records
// of devices this machine does not have.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Vulkan {

// What the automatic choice knows of one physical device.
struct PhysicalDeviceRecord {
    std::size_t index = 0;
    vk::PhysicalDeviceProperties2 properties;
    vk::PhysicalDeviceMemoryProperties memory_properties;
};

// The greatest size among the device-local heaps, 0 when there is none.
u64 LargestDeviceLocalHeap(const vk::PhysicalDeviceMemoryProperties& memory_properties);

// Vulkan 1.3 first, then discrete GPUs, then anything but a CPU, then the
// larger device-local heap.
bool RanksBefore(const PhysicalDeviceRecord& a, const PhysicalDeviceRecord& b);

// The enumeration index of the device to use: the wanted index when it names a
// device, else the best ranked one. A too-large index is reported on stdout.
std::size_t SelectPhysicalDevice(s32 wanted, std::vector<PhysicalDeviceRecord> records);

// The driver version as the vendor writes it.
std::string DecodeDriverVersion(vk::DriverId driver_id, u32 version);

// The name of a device type, or "invalid ( hex )" for an unknown value.
std::string DeviceTypeName(vk::PhysicalDeviceType type);

// Whether a QUARN_HIDE_EXTENSIONS value hides the extension: any non-empty
// comma-separated token that occurs inside its name does.
bool IsExtensionHidden(std::string_view hidden, std::string_view name);

// Number of queues asked of the graphics family.
u32 GraphicsQueueCount(bool present_queue_wanted, u32 max_queues, u32 family_queue_count);

// QUARN_MAX_QUEUES: '1', '2' or '3' as the first character, else 3.
u32 ParseMaxQueues(const char* value);

// QUARN_LOW_VRAM for a device: '1' first turns it on; exactly "auto" turns it
// on for a card that is not integrated and has at most 4.5 GiB.
bool DecideLowVideoMemory(const char* value, bool integrated, u64 largest_device_local_heap);

// QUARN_TEST_VRAM_HOG_MB in bytes, 0 when unset or not a number.
u64 ParseVideoMemoryHog(const char* value);

// The pieces in which the held test memory is allocated (at most 256 MiB each).
std::vector<u64> VideoMemoryHogPieces(u64 total_bytes);

// One heap as the usable-memory figure sees it.
struct HeapReport {
    u64 size = 0;
    bool device_local = false;
    u64 budget = 0;
    u64 usage = 0;
};

struct UsableMemory {
    std::vector<u64> counted_heaps;
    u64 usable_bytes = 0;
};

// Which heaps are counted and how much memory the caches may plan with.
UsableMemory ComputeUsableMemory(std::span<const HeapReport> heaps, bool integrated,
                                 bool memory_budget);

} // namespace Vulkan
