#pragma once

#include "shader_recompiler/profile.h"

namespace Vulkan {
class Instance;
}

namespace SpirvTest {

// The device profile of an instance, as the pipeline cache will fill it: the
// one place the back-end tests take their profile from.
Shader::Profile ProfileFromInstance(const Vulkan::Instance& instance);

} // namespace SpirvTest
