// The DLSS interface without a runtime.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/upscaling/vk_dlss.h"

namespace DlssTest {

TEST(Dlss, QualityForScale) {
    struct Case {
        float scale;
        s32 quality;
    };
    constexpr Case kCases[] = {
        {1.0f, 0},   {1.01f, 0},  {1.0101f, 1}, {1.5f, 1},  {1.6499f, 1}, {1.65f, 2},
        {1.7f, 2},   {1.9499f, 2}, {1.95f, 3},  {2.0f, 3},  {2.8999f, 3}, {2.9f, 4},
        {3.0f, 4},   {0.5f, 0},   {std::numeric_limits<float>::quiet_NaN(), 0},
        {std::numeric_limits<float>::infinity(), 4},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(Vulkan::Dlss::QualityForScale(c.scale), c.quality) << c.scale;
    }
}

// No runtime ships: callers see none, and a runtime that overrides nothing
// answers "not available" everywhere.
TEST(Dlss, AbsentRuntimeAnswersNotAvailable) {
    EXPECT_EQ(Vulkan::Dlss::Get(), nullptr);
    Vulkan::Dlss::Runtime runtime;
    EXPECT_FALSE(runtime.Available());
    EXPECT_TRUE(runtime.Problem().empty());
    const Vulkan::Dlss::FeatureDesc desc{640, 360, 1280, 720, 3, true};
    EXPECT_FALSE(runtime.HasFeature(desc));
    EXPECT_FALSE(runtime.CreateFeature({}, desc));
    EXPECT_FALSE(runtime.Evaluate({}, Vulkan::Dlss::Frame{}));
}

} // namespace DlssTest
