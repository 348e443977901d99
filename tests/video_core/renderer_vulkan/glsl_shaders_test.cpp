/*
 * Takes a shader embedded as SPIR-V words through module, layout and compute pipeline creation,
 * and expects the pipeline to be made. Nothing is dispatched, so what the shader computes is not
 * tested. The layouts state by hand what the pipeline is given, one storage buffer and four bytes
 * of push constants.
 */
#include <gtest/gtest.h>

#include "test_shaders/fill_words_comp.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace {

// Words embedded in the wrong byte order would read 0x03022307 here and fail the comparison.
constexpr u32 kSpirvMagic = 0x07230203;

// The build compiled the GLSL into words that spirv-val accepted; the driver
// takes them into a compute pipeline.
TEST(GlslShaders, EmbeddedModuleBuildsAComputePipeline) {
    // A SPIR-V header takes five words, so a longer array has at least one word of instructions.
    // Stopping here also guards the read of word 0.
    ASSERT_GT(std::size(TestShaders::kFillWordsComp), 5u);
    EXPECT_EQ(TestShaders::kFillWordsComp[0], kSpirvMagic);

    const auto instance_owner = VulkanTest::MakeInstance();
    const vk::Device device = instance_owner->GetDevice();
    const vk::ShaderModule module = Vulkan::CompileSPV(TestShaders::kFillWordsComp, device);
    ASSERT_TRUE(module);

    const vk::DescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = vk::DescriptorType::eStorageBuffer,
        .descriptorCount = 1,
        .stageFlags = vk::ShaderStageFlagBits::eCompute,
    };
    const vk::DescriptorSetLayout set_layout =
        device.createDescriptorSetLayout({.bindingCount = 1, .pBindings = &binding}).value;
    const vk::PushConstantRange push{
        .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = 4};
    const vk::PipelineLayout layout =
        device
            .createPipelineLayout({.setLayoutCount = 1,
                                   .pSetLayouts = &set_layout,
                                   .pushConstantRangeCount = 1,
                                   .pPushConstantRanges = &push})
            .value;
    const vk::ComputePipelineCreateInfo pipeline_info{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
        .layout = layout,
    };
    const auto [result, pipeline] = device.createComputePipeline({}, pipeline_info);
    EXPECT_EQ(result, vk::Result::eSuccess);
    // These are plain handles, not Unique ones, so they are destroyed by hand while
    // `instance_owner` is still alive.
    device.destroyPipeline(pipeline);
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
    device.destroyShaderModule(module);
}

} // namespace
