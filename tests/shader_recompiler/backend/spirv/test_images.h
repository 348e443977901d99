#pragma once

#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/types.h"
#include "compute_runner.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/texture_cache/image_info.h"
#include "video_core/texture_cache/image_view.h"

namespace Shader {
struct Info;
struct ImageResource;
} // namespace Shader

namespace SpirvTest {

// The type field of a T#: a 2D color image, an array of them.
inline constexpr u32 kColor2D = 9;
inline constexpr u32 kColor2DArray = 13;

// A device image made from a T# the way the shader's binding reads it: its
// format, extent, levels and layers from the texture cache's description of
// the T#, its views from the view description. It stays in the General
// layout, so that shaders may sample it or read and write it as storage.
class TestImage {
public:
    TestImage(const Vulkan::Instance& instance, const AmdGpu::Image& sharp,
              const Shader::ImageResource& resource, bool per_level);
    ~TestImage();
    TestImage(const TestImage&) = delete;
    TestImage& operator=(const TestImage&) = delete;

    // Fills one level of one layer (or of a volume, all its slices) from
    // tightly packed texels.
    void Write(u32 level, u32 layer, std::span<const u8> texels);
    // The texels of one level of one layer, tightly packed.
    std::vector<u8> Read(u32 level, u32 layer);

    // The binding as the shader declares it: a sampled or storage image, one
    // view per level when the shader indexes levels.
    Descriptor Binding() const;

    const VideoCore::ImageInfo& Info() const {
        return info;
    }
    // Bytes of one texel of the image's format.
    u32 TexelSize() const;
    // Texels of one level of one layer.
    u32 LevelTexels(u32 level) const;

private:
    // Runs commands between two full barriers and waits for them.
    void Submit(const std::function<void(vk::CommandBuffer)>& record);

    const Vulkan::Instance& instance;
    VideoCore::ImageInfo info;
    VideoCore::ImageViewInfo view_info;
    // Written or used atomically: the shader declares a storage image.
    bool storage = false;
    bool per_level = false;
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    std::vector<vk::ImageView> views;
};

// A sampler made from an S#: filters, address modes, lod range and bias,
// and the depth comparison.
class TestSampler {
public:
    TestSampler(const Vulkan::Instance& instance, const AmdGpu::Sampler& sharp);
    ~TestSampler();
    TestSampler(const TestSampler&) = delete;
    TestSampler& operator=(const TestSampler&) = delete;

    Descriptor Binding() const;

private:
    vk::Device device;
    vk::Sampler sampler;
};

// The images and samplers of a translated stage, made from the T# and S#
// the stage reads with its current user data, in the stage's resource order.
struct StageImages {
    StageImages(const Vulkan::Instance& instance, const Shader::Info& info);

    // Appends the image bindings, then the sampler bindings: the order that
    // follows the buffers in Shader::Backend::Bindings.
    void AppendBindings(std::vector<Descriptor>& descriptors) const;

    std::vector<std::unique_ptr<TestImage>> images;
    std::vector<std::unique_ptr<TestSampler>> samplers;
};

} // namespace SpirvTest
