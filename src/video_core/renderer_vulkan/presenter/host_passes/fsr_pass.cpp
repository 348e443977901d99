/*
 * Records compute work that upscales a picture with EASU and, if asked, sharpens it with RCAS,
 * writing to images the pass owns. Create must run first: it builds the pipelines and a ring of
 * slots that hold no images yet. Each Render that has work to do takes the next slot, builds its
 * images if they are marked dirty, pushes constants and descriptors straight into the command
 * buffer, and returns the output view in the shader read-only layout. A change of output size only
 * marks the slots, and each is rebuilt when its turn comes.
 */
#include "video_core/renderer_vulkan/presenter/host_passes/fsr_pass.h"

#include <bit>
#include <cmath>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "fsr_pass_shaders/fsr_easu_comp.h"
#include "fsr_pass_shaders/fsr_rcas_comp.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

extern "C" {
// C linkage and default visibility export the symbol under its plain name, even in a build that
// hides symbols by default. Render sets the byte on each call.
__attribute__((visibility("default"))) u8 DebugStateInstance[1] = {0};
}

namespace Vulkan::HostPasses {

namespace {

// Shared by the slot images and their views, which have to agree. Half floats also keep values
// above 1.0.
constexpr vk::Format kFsrFormat = vk::Format::eR16G16B16A16Sfloat;

// Reinterprets the float rather than converting it, because the constant block is declared as u32
// words: 1.0f becomes 0x3F800000, not 1.
u32 Bits(float value) {
    return std::bit_cast<u32>(value);
}

// Single to half precision by table lookup on the exponent, truncating the
// mantissa, as FSR 1 packs its sharpness.
u16 HalfTruncated(float value) {
    const u32 bits = Bits(value);
    const u32 sign = (bits >> 16) & 0x8000u;
    const s32 exponent = static_cast<s32>((bits >> 23) & 0xFFu) - 127;
    const u32 mantissa = bits & 0x7FFFFFu;
    // Too large for a half, whose top exponent is 15, so the result is infinity. Single-precision
    // infinity and NaN have exponent 128 here and end up as infinity too.
    if (exponent > 15) {
        return static_cast<u16>(sign | 0x7C00u);
    }
    // Normal halves: the exponent bias changes from 127 to 15 and the mantissa drops from 23 bits
    // to 10. For 1.0 the exponent is 0, giving 15 << 10 = 0x3C00.
    if (exponent >= -14) {
        return static_cast<u16>(sign | static_cast<u32>(exponent + 15) << 10 | mantissa >> 13);
    }
    // Subnormal halves have no implied leading one, so 0x400 puts it back before the shift. An
    // exponent of -15 shifts by 1 and gives 0x200 for 2^-15; -24 shifts by 10 and leaves the
    // smallest value, 1.
    if (exponent >= -24) {
        return static_cast<u16>(sign | (0x400u | mantissa >> 13) >> (-14 - exponent));
    }
    // Anything smaller, zero included, becomes a zero that keeps its sign.
    return static_cast<u16>(sign);
}

// Covers the first mip level and array layer of a color image, which is all the slot images have.
// The ignored queue families mean that ownership stays with the current queue family.
vk::ImageMemoryBarrier2 ColorBarrier(vk::Image image, vk::PipelineStageFlags2 src_stage,
                                     vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                                     vk::AccessFlags2 dst_access, vk::ImageLayout old_layout,
                                     vk::ImageLayout new_layout) {
    return {
        .srcStageMask = src_stage,
        .srcAccessMask = src_access,
        .dstStageMask = dst_stage,
        .dstAccessMask = dst_access,
        .oldLayout = old_layout,
        .newLayout = new_layout,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = image,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
}

// Puts the whole span into one dependency, so the transitions in it are not ordered among
// themselves. The array behind the span has to live only until the call returns, which lets
// callers pass a temporary.
void Barriers(vk::CommandBuffer cmdbuf, std::span<const vk::ImageMemoryBarrier2> barriers) {
    cmdbuf.pipelineBarrier2(vk::DependencyInfo{
        .imageMemoryBarrierCount = static_cast<u32>(barriers.size()),
        .pImageMemoryBarriers = barriers.data(),
    });
}

vk::Pipeline CreateComputePipeline(vk::Device device, vk::PipelineLayout layout,
                                   vk::ShaderModule module) {
    const vk::ComputePipelineCreateInfo pipeline_ci{
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute, .module = module, .pName = "main"},
        .layout = layout,
    };
    // Failure is reported as a null handle instead of an error code. Create tests the handle and
    // turns it back into a result for Check.
    auto [result, pipeline] = device.createComputePipeline({}, pipeline_ci);
    if (result != vk::Result::eSuccess) {
        return {};
    }
    return pipeline;
}

} // namespace

// Maps strength to attenuation in reverse, so a stronger setting attenuates less: 0 gives 2.0, 75
// gives 0.5 and 100 gives 0.0. The cast to unsigned turns a negative strength into a huge number,
// so one comparison catches both ends of the range.
float SharpeningAttenuation(s32 strength) {
    const u32 percent = static_cast<u32>(strength) <= 100 ? static_cast<u32>(strength) : 75u;
    return (static_cast<float>(percent) / -100.0f + 1.0f) * 2.0f;
}

// Only hands the device and allocator to the two image holders. The slot starts dirty, so the
// first Render that reaches it creates the images and views.
FsrPass::Img::Img(vk::Device device, VmaAllocator allocator, u8 id_)
    : id{id_}, intermediary_image{device, allocator}, output_image{device, allocator} {}

// The GPU must be done with the slots and pipelines by now, as Vulkan forbids destroying objects
// that pending commands use. A null device means Create never ran; the handles are tested one by
// one, so a partly created pass can be torn down as well.
FsrPass::~FsrPass() {
    available_imgs.clear();
    if (!device) {
        return;
    }
    if (easu_pipeline) {
        device.destroyPipeline(easu_pipeline);
    }
    if (rcas_pipeline) {
        device.destroyPipeline(rcas_pipeline);
    }
    if (pipeline_layout) {
        device.destroyPipelineLayout(pipeline_layout);
    }
    if (sampler) {
        device.destroySampler(sampler);
    }
    if (descriptor_set_layout) {
        device.destroyDescriptorSetLayout(descriptor_set_layout);
    }
}

// Expects a pass without handles, since it overwrites the members without destroying what they
// held. num_images must be at least 1, because Render takes the slot index modulo it.
void FsrPass::Create(vk::Device device_, VmaAllocator_T* allocator, unsigned int num_images_) {
    device = device_;
    num_images = num_images_;

    sampler = Check<"create upscaling sampler">(device.createSampler(vk::SamplerCreateInfo{
        .magFilter = vk::Filter::eLinear,
        .minFilter = vk::Filter::eLinear,
        .mipmapMode = vk::SamplerMipmapMode::eNearest,
        .addressModeU = vk::SamplerAddressMode::eClampToEdge,
        .addressModeV = vk::SamplerAddressMode::eClampToEdge,
        .addressModeW = vk::SamplerAddressMode::eClampToEdge,
        .mipLodBias = 0.0f,
        .anisotropyEnable = VK_FALSE,
        .maxAnisotropy = 1.0f,
        .compareEnable = VK_FALSE,
        .compareOp = vk::CompareOp::eNever,
        .minLod = -1000.0f,
        .maxLod = 1000.0f,
        .borderColor = vk::BorderColor::eFloatTransparentBlack,
        .unnormalizedCoordinates = VK_FALSE,
    }));

    // Both shaders use this one interface: picture to read at 0, picture to write at 1, sampler at
    // 2. The sampler is built into the layout as immutable, so it has to exist before the layout
    // is created.
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{.binding = 0,
                                       .descriptorType = vk::DescriptorType::eSampledImage,
                                       .descriptorCount = 1,
                                       .stageFlags = vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{.binding = 1,
                                       .descriptorType = vk::DescriptorType::eStorageImage,
                                       .descriptorCount = 1,
                                       .stageFlags = vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{.binding = 2,
                                       .descriptorType = vk::DescriptorType::eSampler,
                                       .descriptorCount = 1,
                                       .stageFlags = vk::ShaderStageFlagBits::eCompute,
                                       .pImmutableSamplers = &sampler},
    };
    // With push descriptors the bindings are recorded into the command buffer, so there is no
    // descriptor pool and no set to keep alive for each frame.
    descriptor_set_layout = Check<"create fsr descriptor set layout">(
        device.createDescriptorSetLayout(vk::DescriptorSetLayoutCreateInfo{
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = static_cast<u32>(bindings.size()),
            .pBindings = bindings.data(),
        }));

    const vk::ShaderModule easu_module = CompileSPV(Shaders::kFsrEasuComp, device);
    ASSERT(easu_module);
    SetObjectName(device, easu_module, "fsr.comp [EASU]");
    const vk::ShaderModule rcas_module = CompileSPV(Shaders::kFsrRcasComp, device);
    ASSERT(rcas_module);
    SetObjectName(device, rcas_module, "fsr.comp [RCAS]");

    // The block takes 80 bytes, within the 128 bytes of push constants that Vulkan guarantees on
    // every device.
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = sizeof(Constants)};
    pipeline_layout = Check<"fsp pipeline layout">(
        device.createPipelineLayout(vk::PipelineLayoutCreateInfo{
            .setLayoutCount = 1,
            .pSetLayouts = &descriptor_set_layout,
            .pushConstantRangeCount = 1,
            .pPushConstantRanges = &push_range,
        }));
    SetObjectName(device, pipeline_layout, "fsr pipeline layout");

    easu_pipeline = CreateComputePipeline(device, pipeline_layout, easu_module);
    Check<"fsp easu compute pipelines">(easu_pipeline ? vk::Result::eSuccess
                                                      : vk::Result::eErrorInitializationFailed);
    SetObjectName(device, easu_pipeline, "fsr easu pipeline");
    rcas_pipeline = CreateComputePipeline(device, pipeline_layout, rcas_module);
    Check<"fsp rcas compute pipelines">(rcas_pipeline ? vk::Result::eSuccess
                                                      : vk::Result::eErrorInitializationFailed);
    SetObjectName(device, rcas_pipeline, "fsr rcas pipeline");

    // A finished pipeline no longer needs its shader modules, so they can go at once.
    device.destroyShaderModule(easu_module);
    device.destroyShaderModule(rcas_module);

    available_imgs.clear();
    available_imgs.reserve(num_images);
    for (u32 i = 0; i < num_images; ++i) {
        available_imgs.emplace_back(device, allocator, static_cast<u8>(i));
    }
}

// const0 holds the scale and offset from an output pixel to an input position. For 1280x720 to
// 2560x1440 the scale is 0.5 and the offset 0.5 * 0.5 - 0.5 = -0.25, which lines up pixel centers.
// The other constants use the reciprocal of source_size, so the input may be a part of a larger
// texture. After the texel size in const1 come offsets in texels: (1, -1), (-1, 2), (1, 2) and (0,
// 4).
FsrPass::Constants FsrPass::EasuConstants(vk::Extent2D input_size, vk::Extent2D output_size,
                                          vk::Extent2D source_size, u32 square) {
    // One zero component is enough to replace the whole size; this also keeps a zero source size
    // out of the divisions below.
    if (source_size.width == 0 || source_size.height == 0) {
        source_size = input_size;
    }
    const float in_w = static_cast<float>(input_size.width);
    const float in_h = static_cast<float>(input_size.height);
    const float out_w = static_cast<float>(output_size.width);
    const float out_h = static_cast<float>(output_size.height);
    const float src_w = static_cast<float>(source_size.width);
    const float src_h = static_cast<float>(source_size.height);
    const auto r = [](float v) { return 1.0f / v; };
    return Constants{
        .const0 = {Bits(in_w * r(out_w)), Bits(in_h * r(out_h)),
                   Bits(in_w * 0.5f * r(out_w) - 0.5f), Bits(in_h * 0.5f * r(out_h) - 0.5f)},
        .const1 = {Bits(r(src_w)), Bits(r(src_h)), Bits(r(src_w)), Bits(-r(src_h))},
        .const2 = {Bits(-r(src_w)), Bits(2.0f * r(src_h)), Bits(r(src_w)), Bits(2.0f * r(src_h))},
        .const3 = {Bits(0.0f), Bits(4.0f * r(src_h)), Bits(0.0f), Bits(0.0f)},
        .sample = {square, 0, 0, 0},
    };
}

// Turns stops into a linear factor: 0 gives 1.0, 0.25 gives about 0.841 and 2 gives 0.25. The
// factor is stored as a float and again as two equal halves in one word; 0.841 packs to
// 0x3ABA3ABA.
FsrPass::Constants FsrPass::RcasConstants(float attenuation, u32 square) {
    const float sharpness = std::exp2(-attenuation);
    const u32 half = HalfTruncated(sharpness);
    return Constants{
        .const0 = {Bits(sharpness), half | half << 16, 0, 0},
        .const1 = {},
        .const2 = {},
        .const3 = {},
        .sample = {square, 0, 0, 0},
    };
}

// Destroys nothing itself, so slots that earlier frames still read stay intact until Render comes
// round to them. Calling it with the current size forces a rebuild as well.
void FsrPass::ResizeAndInvalidate(unsigned int width, unsigned int height) {
    cur_size = vk::Extent2D{width, height};
    for (Img& img : available_imgs) {
        img.dirty = true;
    }
}

// Rebuilds one slot at cur_size. The old views are destroyed at once, so no pending command buffer
// may still use this slot. Views go before the images they refer to.
void FsrPass::CreateImages(Img& img) const {
    img.dirty = false;
    img.intermediary_image_view.reset();
    img.output_image_view.reset();
    img.intermediary_image.Destroy();
    img.output_image.Destroy();

    vk::ImageCreateInfo image_ci{
        .imageType = vk::ImageType::e2D,
        .format = kFsrFormat,
        .extent = {cur_size.width, cur_size.height, 1},
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eStorage,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = vk::ImageLayout::eUndefined,
    };
    img.intermediary_image.Create(image_ci);
    SetObjectName(device, img.intermediary_image.image, "FSR Intermediary Image #{}", img.id);
    // The intermediary is only written by EASU and sampled by RCAS. The output leaves the pass, so
    // it may also be a copy source or a color attachment.
    image_ci.usage = vk::ImageUsageFlagBits::eTransferSrc | vk::ImageUsageFlagBits::eSampled |
                     vk::ImageUsageFlagBits::eStorage | vk::ImageUsageFlagBits::eColorAttachment;
    img.output_image.Create(image_ci);
    SetObjectName(device, img.output_image.image, "FSR Output Image #{}", img.id);

    vk::ImageViewCreateInfo view_ci{
        .image = img.intermediary_image.image,
        .viewType = vk::ImageViewType::e2D,
        .format = kFsrFormat,
        .subresourceRange = {vk::ImageAspectFlagBits::eColor, 0, 1, 0, 1},
    };
    img.intermediary_image_view = Check<"create fsr intermediary image view">(
        device.createImageViewUnique(view_ci));
    SetObjectName(device, *img.intermediary_image_view, "FSR Intermediary ImageView #{}", img.id);
    // The same description serves the second view, with only the image replaced.
    view_ci.image = img.output_image.image;
    img.output_image_view =
        Check<"create fsr output image view">(device.createImageViewUnique(view_ci));
    SetObjectName(device, *img.output_image_view, "FSR Output ImageView #{}", img.id);
}

vk::ImageView FsrPass::Render(vk::CommandBuffer cmdbuf, vk::ImageView input,
                              vk::Extent2D input_size, vk::Extent2D output_size,
                              Settings settings, bool hdr, vk::Extent2D source_size) {
    // Upscaling needs both sides to grow. 1280x720 to 1920x1080 qualifies, while 1280x1080 to
    // 1920x1080 does not and is passed through.
    const bool upscales = settings.enable && input_size.width < output_size.width &&
                          input_size.height < output_size.height;
    // At equal sizes use_rcas alone decides, whatever enable says. EASU still runs first, at a
    // scale of 1, to fill the intermediary that RCAS reads.
    const bool sharpens = settings.use_rcas && input_size == output_size;
    if (!upscales && !sharpens) {
        // A pass-through takes no slot and leaves last_output_image at the previous result.
        DebugStateInstance[0] = 0;
        return input;
    }
    DebugStateInstance[0] = 1;

    // cur_size starts at 0x0, so the first real output size always lands here.
    if (output_size != cur_size) {
        ResizeAndInvalidate(output_size.width, output_size.height);
    }
    // A slot comes round again after num_images recorded runs, so the GPU must have finished its
    // earlier use by then.
    Img& img = available_imgs[cur_image];
    cur_image = (cur_image + 1) % num_images;
    if (img.dirty) {
        CreateImages(img);
    }

    const bool markers = EmulatorSettingsImpl::IsVkHostMarkersEnabled();
    if (markers) {
        cmdbuf.beginDebugUtilsLabelEXT(vk::DebugUtilsLabelEXT{.pLabelName = "Host/FSR"});
    }

    using Stage = vk::PipelineStageFlagBits2;
    using Access = vk::AccessFlagBits2;
    using Layout = vk::ImageLayout;
    const vk::Image intermediary = img.intermediary_image.image;
    const vk::Image output = img.output_image.image;
    // The undefined old layout discards the previous contents, which EASU overwrites anyway. The
    // source scope waits for earlier compute reads of this image, such as those of the last RCAS
    // run on the slot.
    Barriers(cmdbuf, std::array{ColorBarrier(intermediary, Stage::eComputeShader,
                                             Access::eShaderRead, Stage::eComputeShader,
                                             Access::eShaderWrite, Layout::eUndefined,
                                             Layout::eGeneral)});

    // Rounds up so that a partial tile at the edge gets a group too, one group per 16 by 16
    // pixels. 1920x1080 takes 120 by 68 groups, and the last row reaches past the picture to 1088.
    const u32 groups_x = (output_size.width + 15) / 16;
    const u32 groups_y = (output_size.height + 15) / 16;
    // Records one full pass. The source must already be in the shader read-only layout and the
    // destination in the general layout; the barriers around the calls see to this for the slot
    // images, the caller for the input. Descriptors and constants are copied while recording, so
    // the locals may go out of scope afterwards.
    const auto dispatch = [&](vk::Pipeline pipeline, vk::ImageView source,
                              vk::ImageView destination, const Constants& constants) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        const vk::DescriptorImageInfo source_info{.imageView = source,
                                                  .imageLayout = Layout::eShaderReadOnlyOptimal};
        const vk::DescriptorImageInfo destination_info{.imageView = destination,
                                                       .imageLayout = Layout::eGeneral};
        const vk::DescriptorImageInfo sampler_info{.sampler = sampler};
        const std::array writes{
            vk::WriteDescriptorSet{.dstBinding = 0,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eSampledImage,
                                   .pImageInfo = &source_info},
            vk::WriteDescriptorSet{.dstBinding = 1,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageImage,
                                   .pImageInfo = &destination_info},
            vk::WriteDescriptorSet{.dstBinding = 2,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eSampler,
                                   .pImageInfo = &sampler_info},
        };
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, pipeline_layout, 0, writes);
        cmdbuf.pushConstants(pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0,
                             sizeof(Constants), &constants);
        cmdbuf.dispatch(groups_x, groups_y, 1);
    };

    // Both branches need this transition but at different points, so it is built once here. Old
    // contents are dropped, since the final pass rewrites the picture.
    const vk::ImageMemoryBarrier2 output_to_general =
        ColorBarrier(output, Stage::eTopOfPipe, {}, Stage::eComputeShader,
                     Access::eShaderStorageWrite, Layout::eUndefined, Layout::eGeneral);
    // The hdr flag goes only to the pass that writes the output image: EASU here, RCAS in the
    // other branch, where EASU gets 0.
    if (!settings.use_rcas) {
        Barriers(cmdbuf, std::array{output_to_general});
        dispatch(easu_pipeline, input, *img.output_image_view,
                 EasuConstants(input_size, output_size, source_size, hdr ? 1u : 0u));
    } else {
        dispatch(easu_pipeline, input, *img.intermediary_image_view,
                 EasuConstants(input_size, output_size, source_size, 0u));
        // RCAS must not start reading before the EASU writes are finished and visible. The output
        // transition shares the call, as the output is not touched until the next dispatch.
        Barriers(cmdbuf, std::array{ColorBarrier(intermediary, Stage::eComputeShader,
                                                 Access::eShaderStorageWrite, Stage::eComputeShader,
                                                 Access::eShaderRead, Layout::eGeneral,
                                                 Layout::eShaderReadOnlyOptimal),
                                    output_to_general});
        dispatch(rcas_pipeline, *img.intermediary_image_view, *img.output_image_view,
                 RcasConstants(settings.rcas_attenuation, hdr ? 1u : 0u));
    }
    // Leaves the output ready to be sampled. All later commands wait, so the reader may be in any
    // shader stage.
    Barriers(cmdbuf, std::array{ColorBarrier(output, Stage::eComputeShader,
                                             Access::eShaderStorageWrite, Stage::eAllCommands,
                                             Access::eShaderRead, Layout::eGeneral,
                                             Layout::eShaderReadOnlyOptimal)});
    if (markers) {
        cmdbuf.endDebugUtilsLabelEXT();
    }
    last_output_image = output;
    return *img.output_image_view;
}

} // namespace Vulkan::HostPasses
