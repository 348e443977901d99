/*
 * Builds the compute pipelines of the upscaler from embedded SPIR-V and records their dispatches.
 * A table of descriptor types per pass drives both halves: MakeLayout turns it into a set layout
 * at construction, and Dispatch uses the same table to push the image descriptors. Each Record
 * function therefore only lists its views in table order and passes on its constants and extent.
 * After the constructor the object is not changed again, and all output goes into the caller's
 * command buffer.
 */
#include "video_core/renderer_vulkan/upscaling/vk_upscaler_passes.h"

#include <span>

#include "upscaler_shaders/taa_comp.h"
#include "upscaler_shaders/taa_sharpen_comp.h"
#include "upscaler_shaders/taa_sharpen_ldr_comp.h"
#include "upscaler_shaders/upscale_merge_comp.h"
#include "upscaler_shaders/upscale_reactive_comp.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

namespace {

using Type = vk::DescriptorType;

// The descriptor type of each binding, in binding order.
constexpr std::array kMergeBindings{Type::eStorageImage, Type::eStorageImage, Type::eStorageImage,
                                    Type::eSampledImage, Type::eSampledImage};
// The order is a contract with the shader's binding numbers and with the image array in
// RecordReactive; changing one means changing all three.
constexpr std::array kReactiveBindings{Type::eStorageImage, Type::eStorageImage,
                                       Type::eStorageImage};
constexpr std::array kSharpenBindings{Type::eStorageImage, Type::eStorageImage};
// The longest table, with seven entries, so its size also sets the scratch arrays in MakeLayout
// and Dispatch. A pass with more bindings would need those arrays to grow.
constexpr std::array kTaaBindings{Type::eCombinedImageSampler, Type::eCombinedImageSampler,
                                  Type::eCombinedImageSampler, Type::eCombinedImageSampler,
                                  Type::eStorageImage,         Type::eStorageImage,
                                  Type::eStorageImage};

UpscalerPasses::Layout MakeLayout(vk::Device device, std::span<const Type> types,
                                  u32 push_constant_size) {
    // Sized for the largest pass; only the first types.size() entries are handed to Vulkan, so the
    // unused tail does no harm.
    std::array<vk::DescriptorSetLayoutBinding, kTaaBindings.size()> bindings{};
    for (u32 i = 0; i < types.size(); ++i) {
        bindings[i] = {.binding = i,
                       .descriptorType = types[i],
                       .descriptorCount = 1,
                       .stageFlags = vk::ShaderStageFlagBits::eCompute};
    }
    UpscalerPasses::Layout layout;
    // The push-descriptor flag means no pool or descriptor set is ever allocated: the descriptors
    // are written straight into the command buffer by Dispatch.
    layout.set_layout = Check<"create upscaler descriptor set layout">(
        device.createDescriptorSetLayoutUnique(vk::DescriptorSetLayoutCreateInfo{
            .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
            .bindingCount = static_cast<u32>(types.size()),
            .pBindings = bindings.data(),
        }));
    // One range from offset 0, which must equal the size of the Constants type that Dispatch
    // pushes. Vulkan wants a multiple of 4; the structs here are 4, 12, 4 and 64 bytes, all within
    // the 128 bytes every device offers.
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute, .offset = 0, .size = push_constant_size};
    // A named copy of the raw handle, because the create info needs an address that stays valid
    // during the call.
    const vk::DescriptorSetLayout set_layout = *layout.set_layout;
    layout.pipeline_layout = Check<"create upscaler pipeline layout">(
        device.createPipelineLayoutUnique(vk::PipelineLayoutCreateInfo{
            .setLayoutCount = 1,
            .pSetLayouts = &set_layout,
            .pushConstantRangeCount = 1,
            .pPushConstantRanges = &push_range,
        }));
    return layout;
}

vk::UniquePipeline MakePipeline(vk::Device device, const UpscalerPasses::Layout& layout,
                                std::span<const u32> code, std::string_view name) {
    const vk::ShaderModule module = CompileSPV(code, device);
    auto pipeline = Check<"create upscaler compute pipeline">(device.createComputePipelineUnique(
        {}, vk::ComputePipelineCreateInfo{
                .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                          .module = module,
                          .pName = "main"},
                .layout = *layout.pipeline_layout,
            }));
    // A module is needed only while the pipeline is being created. It is a plain handle here, not
    // a unique one, so it has to be destroyed by hand.
    device.destroyShaderModule(module);
    SetObjectName(device, *pipeline, name);
    return pipeline;
}

vk::DescriptorImageInfo Storage(vk::ImageView view) {
    return {.imageView = view, .imageLayout = vk::ImageLayout::eGeneral};
}

// The sampler may stay null for a plain sampled image, where Vulkan ignores the field, as in the
// merge pass. Combined image samplers need a real one, which RecordTaa passes.
vk::DescriptorImageInfo Sampled(vk::ImageView view, vk::Sampler sampler = {}) {
    return {.sampler = sampler, .imageView = view, .imageLayout = vk::ImageLayout::eGeneral};
}

// Binds the pipeline, pushes one image descriptor per binding (types from the
// table) and the constants, and covers the extent with 8x8 groups.
template <typename Constants>
void Dispatch(vk::CommandBuffer cmdbuf, vk::Pipeline pipeline,
              const UpscalerPasses::Layout& layout, std::span<const Type> types,
              std::span<const vk::DescriptorImageInfo> images, const Constants& constants,
              vk::Extent2D extent) {
    // images must hold at least as many entries as types, in the same order. The writes point into
    // it, so it has to live until the push below. No destination set is given, since push
    // descriptors ignore it.
    std::array<vk::WriteDescriptorSet, kTaaBindings.size()> writes{};
    for (u32 i = 0; i < types.size(); ++i) {
        writes[i] = {.dstBinding = i,
                     .descriptorCount = 1,
                     .descriptorType = types[i],
                     .pImageInfo = &images[i]};
    }
    cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
    cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, *layout.pipeline_layout, 0,
                                static_cast<u32>(types.size()), writes.data());
    // Pushed with the same layout and stage as the range declared in MakeLayout, starting at
    // offset 0.
    cmdbuf.pushConstants(*layout.pipeline_layout, vk::ShaderStageFlagBits::eCompute, 0,
                         sizeof(Constants), &constants);
    // Rounds up so that a partial group still covers the edge: 1920x1080 gives 240x135 groups,
    // while a width of 1921 gives 241, the last of which reaches past the image. A zero extent
    // dispatches nothing.
    cmdbuf.dispatch((extent.width + 7) / 8, (extent.height + 7) / 8, 1);
}

} // namespace

// Each layout has to exist before the pipeline built on it, and each constants struct is named
// here and again in its Record function, so the two must stay in step.
UpscalerPasses::UpscalerPasses(vk::Device device) {
    merge_layout = MakeLayout(device, kMergeBindings, sizeof(MergeConstants));
    merge = MakePipeline(device, merge_layout, Shaders::kUpscaleMergeComp, "upscale merge");
    reactive_layout = MakeLayout(device, kReactiveBindings, sizeof(ReactiveConstants));
    reactive = MakePipeline(device, reactive_layout, Shaders::kUpscaleReactiveComp,
                            "upscale reactive");
    sharpen_layout = MakeLayout(device, kSharpenBindings, sizeof(SharpenConstants));
    sharpen = MakePipeline(device, sharpen_layout, Shaders::kTaaSharpenComp, "taa sharpen");
    // Shares the layout of the other sharpen pipeline, which lets RecordSharpen switch between
    // them without touching bindings or constants.
    sharpen_ldr =
        MakePipeline(device, sharpen_layout, Shaders::kTaaSharpenLdrComp, "taa sharpen ldr");
    taa_layout = MakeLayout(device, kTaaBindings, sizeof(TaaConstants));
    // Nearest filtering returns single texels without blending neighbours, and clamping repeats
    // the border texel for coordinates outside the image. A maximum LOD of 0 keeps reads on the
    // base level of the view.
    taa_sampler = Check<"create taa sampler">(device.createSamplerUnique(vk::SamplerCreateInfo{
        .magFilter = vk::Filter::eNearest,
        .minFilter = vk::Filter::eNearest,
        .mipmapMode = vk::SamplerMipmapMode::eNearest,
        .addressModeU = vk::SamplerAddressMode::eClampToEdge,
        .addressModeV = vk::SamplerAddressMode::eClampToEdge,
        .addressModeW = vk::SamplerAddressMode::eClampToEdge,
        .mipLodBias = 0.0f,
        .anisotropyEnable = VK_FALSE,
        .compareEnable = VK_FALSE,
        .minLod = 0.0f,
        .maxLod = 0.0f,
        .unnormalizedCoordinates = VK_FALSE,
    }));
    taa = MakePipeline(device, taa_layout, Shaders::kTaaComp, "taa");
}

// Members go in reverse order of declaration, so each pipeline is destroyed before its layout. The
// unique handles use the device to do this, so it must outlive the object.
UpscalerPasses::~UpscalerPasses() = default;

void UpscalerPasses::RecordMerge(vk::CommandBuffer cmdbuf, const MergeViews& views, MergeMode mode,
                                 vk::Extent2D extent) const {
    // The last two views carry no sampler, matching the plain sampled-image entries of the table.
    const std::array images{Storage(views.upscaled), Storage(views.scene), Storage(views.reactive),
                            Sampled(views.motion), Sampled(views.objects)};
    Dispatch(cmdbuf, *merge, merge_layout, kMergeBindings, images, MergeConstants{mode}, extent);
}

void UpscalerPasses::RecordReactive(vk::CommandBuffer cmdbuf, const ReactiveViews& views,
                                    const ReactiveConstants& constants,
                                    vk::Extent2D extent) const {
    const std::array images{Storage(views.opaque), Storage(views.scene), Storage(views.reactive)};
    Dispatch(cmdbuf, *reactive, reactive_layout, kReactiveBindings, images, constants, extent);
}

void UpscalerPasses::RecordSharpen(vk::CommandBuffer cmdbuf, vk::ImageView resolved,
                                   vk::ImageView result, bool ldr_target, f32 strength,
                                   vk::Extent2D extent) const {
    const std::array images{Storage(resolved), Storage(result)};
    // The flag picks the pipeline and nothing else; the caller has to pass a result view that fits
    // the chosen shader's target.
    Dispatch(cmdbuf, ldr_target ? *sharpen_ldr : *sharpen, sharpen_layout, kSharpenBindings,
             images, SharpenConstants{strength}, extent);
}

void UpscalerPasses::RecordTaa(vk::CommandBuffer cmdbuf, const TaaViews& views,
                               const TaaConstants& constants, vk::Extent2D extent) const {
    const vk::Sampler sampler = *taa_sampler;
    // The first four entries are combined image samplers and share one sampler; the remaining
    // three are storage images. The diagnostic view takes a binding on every call, whatever the
    // mode in the constants.
    const std::array images{Sampled(views.color, sampler),   Sampled(views.depth, sampler),
                            Sampled(views.motion, sampler),  Sampled(views.history, sampler),
                            Storage(views.result),           Storage(views.next_history),
                            Storage(views.diagnostic)};
    Dispatch(cmdbuf, *taa, taa_layout, kTaaBindings, images, constants, extent);
}

} // namespace Vulkan
