#pragma once

#include <array>
#include <span>
#include <vector>

#include "common/types.h"

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
} // namespace Vulkan
namespace VideoCore {
struct Image;
}

// The samples of four-channel float multisampled images, read and written
// pixel by pixel by compute shaders.
namespace VulkanTest {

using Sample = std::array<float, 4>;

// Every sample of one layer of the image's current backing, pixel by pixel,
// as a shader reads them.
std::vector<Sample> ReadSamples(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                                Vulkan::Runtime& runtime, VideoCore::Image& image, u32 layer = 0);

// Writes every sample of layer 0 of the image's current backing.
void WriteSamples(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                  Vulkan::Runtime& runtime, VideoCore::Image& image,
                  std::span<const Sample> samples);

} // namespace VulkanTest
