#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "shader_recompiler/profile.h"
#include "video_core/renderer_vulkan/vk_instance.h"

namespace SpirvTest {

// The device profile of an instance, as the pipeline cache will fill it: the
// one place the back-end tests take their profile from.
Shader::Profile ProfileFromInstance(const Vulkan::Instance& instance);

// A test suite on one lavapipe instance and its profile.
class LavapipeSuite : public testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();

    static inline std::unique_ptr<Vulkan::Instance> instance;
    static inline Shader::Profile profile{};
};

} // namespace SpirvTest
