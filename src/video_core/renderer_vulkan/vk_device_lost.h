#pragma once

#include <string>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"

// What the renderer reports when the GPU device is lost: numbered
// checkpoints of recorded work, breadcrumbs the GPU writes as it finishes
// them, the driver's device-fault report and a log of device-address
// bindings to trace a faulting address back to its object.

namespace Vulkan {

class Instance;
class Scheduler;

// One numbered checkpoint of recorded work.
struct CheckpointRecord {
    const char* operation;
    u64 first;
    u64 second;
    u64 sequence;
};

inline constexpr u64 kCheckpointRingSize = 65536;

// Installed by the rasterizer: prints the effect dispatches it noted. Runs at
// most once per process.
extern void (*g_device_lost_report)();
// Installed by the buffer cache: prints where a GPU address lies among its
// own buffers.
extern void (*g_describe_gpu_address)(u64 address);
// Installed by the texture cache: prints the allocations recorded in a
// device memory around an offset.
extern void (*g_describe_gpu_memory)(u64 memory, u64 offset);

// Appends one printf-formatted line (cut at 1023 characters) to a report.
void ReportLine(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints the device checkpoint markers of the graphics queue.
void DumpGpuCheckpoints(const Instance& instance);

// Runs the device-lost hook once, every breadcrumb scheduler's report and
// the driver's device-fault report.
void DumpDeviceFault(const Instance& instance);

// Prints what the binding log knows about an address (standard error).
void DescribeBoundAddress(u64 address);

// The callback of the address-binding messenger.
VKAPI_ATTR VkBool32 VKAPI_CALL AddressBindingLogCallback(
    VkDebugUtilsMessageSeverityFlagBitsEXT severity, VkDebugUtilsMessageTypeFlagsEXT types,
    const VkDebugUtilsMessengerCallbackDataEXT* callback_data, void* user_data);

// Checkpoints taken so far in this process.
u64 CheckpointCount();

// The checkpoint stored for a sequence number (its ring slot).
const CheckpointRecord& CheckpointAt(u64 sequence);

// Claims the next checkpoint number and stores its record.
u64 TakeCheckpoint(const char* operation, u64 first, u64 second);

// Every checkpoint below the result finished on the GPU, given the low 32
// bits the GPU last wrote and the number of checkpoints taken.
u64 FinishedCheckpointMark(u32 breadcrumb_word, u64 total);

// Breadcrumb schedulers, for the device-fault report. A scheduler leaves
// the registry when it is destroyed.
void RegisterBreadcrumbScheduler(Scheduler* scheduler);
void UnregisterBreadcrumbScheduler(const Scheduler* scheduler);

} // namespace Vulkan
