#pragma once

namespace Vulkan {

// Installs the makers of the upscaling and motion parts the rasterizer builds.
void InstallUpscaling();

} // namespace Vulkan
