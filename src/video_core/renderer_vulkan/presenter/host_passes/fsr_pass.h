#pragma once

#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/texture_cache/image.h"

// First byte: 1 when the FSR 1 pass last ran on a picture, 0 when it passed
// the picture through.
extern "C" u8 DebugStateInstance[1];

namespace Vulkan::HostPasses {

// Sharpening attenuation in stops for a strength in percent; strengths
// outside 0..100 count as 75.
float SharpeningAttenuation(s32 strength);

// FSR 1 edge-adaptive upscaling (EASU) and optional robust contrast-adaptive
// sharpening (RCAS) as two compute pipelines with a small ring of output slots.
class FsrPass {
public:
    struct Settings {
        bool enable = true;
        bool use_rcas = true;
        float rcas_attenuation = 0.25f;
    };
    static_assert(sizeof(Settings) == 8);

    // One slot of the ring: EASU writes the intermediary when RCAS follows.
    struct Img {
        Img(vk::Device device, VmaAllocator allocator, u8 id);

        u8 id;
        bool dirty = true;
        VideoCore::UniqueImage intermediary_image;
        vk::UniqueImageView intermediary_image_view;
        VideoCore::UniqueImage output_image;
        vk::UniqueImageView output_image_view;
    };

    // The 80-byte push-constant block of both shaders.
    struct Constants {
        u32 const0[4];
        u32 const1[4];
        u32 const2[4];
        u32 const3[4];
        u32 sample[4];
    };
    static_assert(sizeof(Constants) == 80);

    FsrPass() = default;
    ~FsrPass();

    FsrPass(const FsrPass&) = delete;
    FsrPass& operator=(const FsrPass&) = delete;

    void Create(vk::Device device, VmaAllocator_T* allocator, unsigned int num_images);

    // Records the pass and returns the view to read next: the slot's output
    // view, or the input view when there is nothing to do. A source size with
    // a zero component means the input size.
    vk::ImageView Render(vk::CommandBuffer cmdbuf, vk::ImageView input, vk::Extent2D input_size,
                         vk::Extent2D output_size, Settings settings, bool hdr,
                         vk::Extent2D source_size = {});

    void ResizeAndInvalidate(unsigned int width, unsigned int height);

    vk::Image GetLastOutputImage() const {
        return last_output_image;
    }

    // The constants as the EASU and RCAS shaders read them.
    static Constants EasuConstants(vk::Extent2D input_size, vk::Extent2D output_size,
                                   vk::Extent2D source_size, u32 square);
    static Constants RcasConstants(float attenuation, u32 square);

private:
    void CreateImages(Img& img) const;

    vk::Device device{};
    u32 num_images = 0;
    vk::DescriptorSetLayout descriptor_set_layout{};
    vk::Sampler sampler{};
    vk::PipelineLayout pipeline_layout{};
    vk::Pipeline easu_pipeline{};
    vk::Pipeline rcas_pipeline{};
    vk::Extent2D cur_size{};
    u32 cur_image = 0;
    vk::Image last_output_image{};
    std::vector<Img> available_imgs;
};

} // namespace Vulkan::HostPasses
