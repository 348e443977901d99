#pragma once

#include <atomic>
#include <vector>

#include "video_core/renderer_vulkan/vk_common.h"

// The hooks through which a DLSS runtime takes part in instance and device
// creation. The upscaling subsystem installs a runtime when it has one.
namespace Vulkan::Dlss {

class Runtime {
public:
    virtual ~Runtime() = default;
    virtual void AppendInstanceExtensions(std::vector<const char*>& extensions) = 0;
    virtual void AppendDeviceExtensions(vk::Instance instance, vk::PhysicalDevice physical_device,
                                        std::vector<const char*>& extensions) = 0;
    virtual void Initialize(vk::Instance instance, vk::PhysicalDevice physical_device,
                            vk::Device device) = 0;
};

// The hooks are defined here, in the header, so that the device layer reaches
// them without linking the upscaling library.
inline std::atomic<Runtime*> g_runtime{nullptr};

// The installed runtime, or null when there is none.
inline Runtime* Get() {
    return g_runtime.load(std::memory_order_acquire);
}

// Installs (or, with null, removes) the runtime; set before the instance is built.
inline void Install(Runtime* runtime) {
    g_runtime.store(runtime, std::memory_order_release);
}

} // namespace Vulkan::Dlss
