// The images and samplers a shader stage binds.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/log.h"
#include "common/quarn_stats.h"
#include "core/host_mask.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

namespace Reg = AmdGpu::Reg;
using GuestBits::Bit;
using GuestBits::Bits;
using GuestBits::RegFloat;

// Whether the T# describes an image the cache can hold: an address, a known
// format and mapped guest memory under all of it.
bool UsableImage(const AmdGpu::Image& sharp, const VideoCore::ImageInfo& info) {
    if (sharp.base_address == 0 || sharp.data_format == 0) {
        return false;
    }
    // The number format is remapped against the already remapped data format, so these two steps
    // cannot be swapped.
    const AmdGpu::DataFormat data_format = AmdGpu::RemapDataFormat(sharp.GetDataFmt());
    const AmdGpu::NumberFormat number_format =
        AmdGpu::RemapNumberFormat(static_cast<AmdGpu::NumberFormat>(sharp.num_format), data_format);
    if (LiverpoolToVK::TrySurfaceFormat(data_format, number_format) == vk::Format::eUndefined) {
        return false;
    }
    // ClampRangeSize has to return the full size, so an image with only its first part mapped is
    // refused. Size zero is tested separately because it could otherwise equal a clamp result of
    // zero.
    return info.guest_size != 0 &&
           Core::Memory()->ClampRangeSize(info.guest_address, info.guest_size) == info.guest_size;
}
} // namespace

// Descriptors of an image binding: one per mip level when the shader picks
// the level itself, as the pipeline's layout counted them.
u32 ImageDescriptorCount(const Shader::ImageResource& resource, const AmdGpu::Image& sharp) {
    if (resource.bind_mode != Shader::kBindMipLevels) {
        return 1;
    }
    const u32 base = static_cast<u32>(sharp.base_level);
    const u32 last = static_cast<u32>(sharp.last_level);
    // Levels 2 to 5 give 4 descriptors. A reversed pair such as base 3, last 1 gives 1, where the
    // unsigned subtraction would have wrapped to a huge count.
    return last < base ? 1 : last - base + 1;
}

// The memo belongs to the current draw state, and the kNoImageMemo bit of the host mask is queried
// on every call and handed to the lookup.
Rasterizer::ImageDescCacheEntry* Rasterizer::CachedImageDescEntry(
    const AmdGpu::Image& sharp, const Shader::ImageResource& resource, u64 hash) {
    return draw->image_memo.Lookup(sharp, resource, hash,
                                   Core::HostMaskSet(TextureMask::kNoImageMemo));
}

// Emits one descriptor write for each image of the stage and then one for each sampler. Binding
// numbers are positional: bindings.unified advances in the order of info.images, whether or not an
// image is usable, and carries on from the value the caller passed in. The writes point into
// state.image_infos, so those entries must stay in place until the writes have been consumed.
// barrier_needed is only ever raised here, never cleared.
void Rasterizer::BindTextures(const Shader::Info& info, const PreparedStage* stage,
                              Shader::Backend::Bindings& bindings, u32& write_index,
                              bool& barrier_needed, bool) {
    DrawState& state = *draw;
    VideoCore::TextureCache& textures = GetTextureCache();
    using BindingType = VideoCore::TextureCache::BindingType;

    for (const Shader::ImageResource& resource : info.images) {
        const AmdGpu::Image sharp = resource.GetSharp(info);
        const u32 count = ImageDescriptorCount(resource, sharp);
        const bool storage = resource.written != 0;
        // Start of this resource's run of entries; the write below refers to count consecutive
        // ones from here.
        const u32 first = state.num_image_infos;
        VideoCore::TextureCache::ImageDesc desc{};
        desc.info = VideoCore::ImageInfo{sharp, resource};
        const bool usable = UsableImage(sharp, desc.info);
        if (usable) {
            desc.view_info = VideoCore::ImageViewInfo{sharp, resource};
            desc.type = storage ? BindingType::Storage : BindingType::Texture;
        }
        for (u32 level = 0; level < count; ++level) {
            vk::DescriptorImageInfo& image_info = state.image_infos[state.num_image_infos++];
            // The entry is filled before the usable test, so an unusable image still takes up its
            // count descriptors, with a null view. Vulkan accepts null views only when the
            // nullDescriptor feature is enabled.
            image_info = vk::DescriptorImageInfo{
                .sampler = {}, .imageView = {}, .imageLayout = vk::ImageLayout::eGeneral};
            if (!usable) {
                continue;
            }
            VideoCore::TextureCache::ImageDesc level_desc = desc;
            if (resource.bind_mode == Shader::kBindMipLevels) {
                // Works on a copy of desc, so the offset does not add up over the loop: with base
                // level 2 and count 3 the descriptors view levels 2, 3 and 4, one level each.
                level_desc.view_info.range.base_level += level;
                level_desc.view_info.range.levels = 1;
            }
            const Common::SlotId slot = textures.FindImage(level_desc, false);
            VideoCore::Image& image = textures.GetImage(slot);
            textures.TouchImage(image);
            if (state.bound_images.size() < DrawState::kMaxBoundImages) {
                state.bound_images.push_back(slot);
            }
            // Tested before bound_texture is set below, so an image's first binding does not raise
            // bound_storage; it takes an earlier binding that already marked the same image.
            if (image.binding_marks.bound_texture && storage) {
                image.binding_marks.bound_storage = 1;
            }
            image.binding_marks.bound_texture = 1;
            const VideoCore::ImageView& view =
                textures.FindTexture(slot, level_desc, nullptr, true);

            vk::ImageLayout layout = vk::ImageLayout::eShaderReadOnlyOptimal;
            vk::AccessFlags2 access = vk::AccessFlagBits2::eShaderRead;
            std::optional<VideoCore::SubresourceRange> range = view.info.range;
            const bool depth = image.info.props.is_depth != 0;
            // A colour image that is also an attachment, or carries bound_storage, needs one
            // layout that serves both uses, and eGeneral does. The marks belong to the image and
            // not to one view, so the view's range is dropped. Depth images skip this branch and,
            // when only sampled, get the read-only depth layout.
            if ((image.binding_marks.bound_attachment || image.binding_marks.bound_storage) &&
                !depth) {
                layout = vk::ImageLayout::eGeneral;
                access = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite;
                range.reset();
            } else if (storage) {
                layout = vk::ImageLayout::eGeneral;
                access = vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite;
            } else if (depth) {
                layout = vk::ImageLayout::eDepthStencilReadOnlyOptimal;
            }
            // The compound assignment does not short-circuit: Transit runs for every descriptor
            // even when a barrier is already known to be needed.
            barrier_needed |= runtime.Transit(
                &image, layout, vk::PipelineStageFlagBits2::eAllCommands, access, range);
            if (storage) {
                image.usage.storage = 1;
            } else {
                image.usage.texture = 1;
            }
            // The descriptor has to name the same layout that Transit was asked for, since Vulkan
            // requires it to match the image's layout when the shader accesses it.
            image_info = vk::DescriptorImageInfo{
                .sampler = {}, .imageView = *view.image_view, .imageLayout = layout};
        }
        state.set_writes[write_index++] = vk::WriteDescriptorSet{
            .dstSet = {},
            .dstBinding = bindings.unified,
            .dstArrayElement = 0,
            .descriptorCount = count,
            .descriptorType =
                storage ? vk::DescriptorType::eStorageImage : vk::DescriptorType::eSampledImage,
            .pImageInfo = &state.image_infos[first],
        };
        // A resource with 3 descriptors at binding 4 moves the next resource to binding 7.
        bindings.unified += count;
    }
    BindSamplers(info, stage, bindings, write_index);
}

// Continues with the binding numbers, write_index and image_infos entries where the images of the
// stage stopped, so it has to run after them.
void Rasterizer::BindSamplers(const Shader::Info& info, const PreparedStage*,
                              Shader::Backend::Bindings& bindings, u32& write_index) {
    DrawState& state = *draw;
    const AmdGpu::Regs& regs = GuestRegs();
    // The two registers are joined as low and high word; each is widened first so that the shift
    // does not lose the high word.
    const AmdGpu::BorderColorBuffer border_colors =
        u64{regs.reg_array[Reg::TaBcBaseAddr]} | (u64{regs.reg_array[Reg::TaBcBaseAddrHi]} << 32);
    for (const Shader::SamplerResource& resource : info.samplers) {
        vk::DescriptorImageInfo& image_info = state.image_infos[state.num_image_infos++];
        // For a descriptor of type eSampler Vulkan reads only the sampler member, so the empty
        // view and the layout have no effect.
        image_info =
            vk::DescriptorImageInfo{.sampler = GetTextureCache().GetSampler(
                                        resource.GetSharp(info), border_colors, false, 0.0f),
                                    .imageView = {},
                                    .imageLayout = vk::ImageLayout::eGeneral};
        state.set_writes[write_index++] = vk::WriteDescriptorSet{
            .dstSet = {},
            .dstBinding = bindings.unified++,
            .dstArrayElement = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eSampler,
            .pImageInfo = &image_info,
        };
    }
}

} // namespace Vulkan
