/*
 * Checks how often sampler creation writes its diagnostic lines to standard output. Each test
 * creates a Vulkan instance, captures the output while it constructs samplers, and counts the
 * matching lines. The limits span separate Sampler objects, so samplers created earlier in the
 * same process can change the counts.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_test_device.h"
#include "video_core/texture_cache/sampler.h"

namespace VideoCore {
namespace {

// The search resumes one character after each match, so overlapping matches count too.
std::size_t CountOf(const std::string& text, const std::string& line) {
    std::size_t count = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++count;
    }
    return count;
}

AmdGpu::Sampler CustomBorder(u32 entry) {
    AmdGpu::Sampler sampler{};
    sampler.border_color_type = AmdGpu::BorderColor::Custom;
    sampler.border_color_ptr = entry;
    return sampler;
}

TEST(SamplerReportsTest, UnreadableTableReportedFourTimesInTheProcess) {
    // The instance is created before the capture starts, which keeps anything printed during its
    // setup out of the text.
    const std::unique_ptr<Vulkan::Instance> instance = VulkanTest::MakeInstance();
    testing::internal::CaptureStdout();
    // Each entry is different, so the silence about entry 5 comes from the limit of four and not
    // from a repeated entry. The third constructor argument, 0, is the table base that cannot be
    // read.
    for (u32 entry = 1; entry <= 5; ++entry) {
        Sampler sampler{*instance, CustomBorder(entry), 0, false, 0.0f};
    }
    const std::string output = ::Test::CapturedStdout();
    EXPECT_EQ(CountOf(output, "without a readable table"), 4u) << output;
    EXPECT_NE(output.find("GPU: custom border color 4 without a readable table (base 0): "
                          "transparent black\n"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("custom border color 5"), std::string::npos) << output;
}

TEST(SamplerReportsTest, CompareSamplerDescribedOnce) {
    const std::unique_ptr<Vulkan::Instance> instance = VulkanTest::MakeInstance();
    AmdGpu::Sampler sampler{};
    sampler.depth_compare_func = AmdGpu::DepthCompare::Less;
    sampler.clamp_x = AmdGpu::ClampMode::ClampLastTexel;
    sampler.xy_min_filter = AmdGpu::Filter::Bilinear;
    AmdGpu::Sampler other = sampler;
    other.clamp_z = AmdGpu::ClampMode::ClampBorder;

    testing::internal::CaptureStdout();
    // Two descriptions are expected, for first and third. The second sampler changes only the LOD
    // bias, which earns no new line; the third has another clamp_z; the last one is not a compare
    // sampler.
    Sampler first{*instance, sampler, 0, true, 0.0f};
    Sampler again{*instance, sampler, 0, true, 1.0f};
    Sampler third{*instance, other, 0, true, 0.0f};
    Sampler plain{*instance, sampler, 0, false, 0.0f};
    const std::string output = ::Test::CapturedStdout();
    EXPECT_EQ(CountOf(output, "GPU: compare sampler:"), 2u) << output;
    EXPECT_EQ(CountOf(output, "GPU: compare sampler: depth compare 1, clamp 2/0/0, border type 0 "
                              "ptr 0, filter 0/1 mip 0\n"),
              1u)
        << output;
}

} // namespace
} // namespace VideoCore
