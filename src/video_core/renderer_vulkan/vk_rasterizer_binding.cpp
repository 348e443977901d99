// What a draw or dispatch binds and sets before its command: resources,
// the rendering pass, vertex and index buffers and the dynamic state.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/log.h"
#include "common/quarn_stats.h"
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

// A guest buffer this large, or larger, is garbage.
constexpr u64 kMaxGuestBufferBytes = 0x40000000;
// Reports of garbage descriptors and refused draws per process.
constexpr u32 kMaxReports = 32;
std::atomic<u32> garbage_reports{0};
std::atomic<u32> refusal_reports{0};

f32 RegFloat(const AmdGpu::Regs& regs, u32 reg) {
    return std::bit_cast<f32>(regs.reg_array[reg]);
}

bool Bit(u32 value, u32 bit) {
    return ((value >> bit) & 1) != 0;
}

u32 Bits(u32 value, u32 first, u32 count) {
    return (value >> first) & ((1u << count) - 1);
}

// Descriptors of an image binding: one per mip level when the shader picks
// the level itself, as the pipeline's layout counted them.
u32 ImageDescriptorCount(const Shader::ImageResource& resource, const AmdGpu::Image& sharp) {
    if (resource.bind_mode != Shader::kBindMipLevels) {
        return 1;
    }
    const u32 base = static_cast<u32>(sharp.base_level);
    const u32 last = static_cast<u32>(sharp.last_level);
    return last < base ? 1 : last - base + 1;
}

// Whether the T# describes an image the cache can hold: an address, a known
// format and mapped guest memory under all of it.
bool UsableImage(const AmdGpu::Image& sharp, const VideoCore::ImageInfo& info) {
    if (sharp.base_address == 0 || sharp.data_format == 0) {
        return false;
    }
    const AmdGpu::DataFormat data_format = AmdGpu::RemapDataFormat(sharp.GetDataFmt());
    const AmdGpu::NumberFormat number_format =
        AmdGpu::RemapNumberFormat(static_cast<AmdGpu::NumberFormat>(sharp.num_format), data_format);
    if (LiverpoolToVK::TrySurfaceFormat(data_format, number_format) == vk::Format::eUndefined) {
        return false;
    }
    return info.guest_size != 0 &&
           Core::Memory()->ClampRangeSize(info.guest_address, info.guest_size) == info.guest_size;
}

void Refuse(bool compute, const char* what, u64 count, u64 limit) {
    if (refusal_reports.fetch_add(1, std::memory_order_relaxed) < kMaxReports) {
        LOG_ERROR("Render.Vulkan", "{} refused: its shaders bind {} {}, more than {}",
                  compute ? "Dispatch" : "Draw", count, what, limit);
    }
}

} // namespace

bool Rasterizer::BindResources(const Pipeline* pipeline) {
    DrawState& state = *draw;
    state.set_writes.clear();
    state.num_buffer_infos = 0;
    state.num_image_infos = 0;
    state.num_bound_buffers = 0;

    const std::size_t first_stage = pipeline->is_compute ? kComputeStage : 0;
    const std::size_t end_stage = pipeline->is_compute ? kMaxShaderStages : kComputeStage;
    u64 buffers = 0;
    u64 images = 0;
    u64 user_data = 0;
    for (std::size_t stage = first_stage; stage < end_stage; ++stage) {
        const Shader::Info* info = pipeline->stages[stage];
        if (info == nullptr) {
            continue;
        }
        buffers += info->buffers.size();
        for (const Shader::ImageResource& image : info->images) {
            images += ImageDescriptorCount(image, image.GetSharp(*info));
        }
        images += info->samplers.size();
        user_data += static_cast<u64>(std::popcount(info->user_data_used));
    }
    const auto* graphics = dynamic_cast<const GraphicsPipeline*>(pipeline);
    u64 vertex_inputs = 0;
    u32 highest_location = 0;
    if (graphics != nullptr && graphics->fetch_shader) {
        vertex_inputs = graphics->fetch_shader->attributes.size();
        for (const auto& attribute : graphics->fetch_shader->attributes) {
            highest_location = std::max<u32>(highest_location, attribute.input_index);
        }
    }
    const bool compute = pipeline->is_compute;
    if (buffers > DrawState::kMaxBufferInfos) {
        Refuse(compute, "buffers", buffers, DrawState::kMaxBufferInfos);
    } else if (images > DrawState::kMaxImageInfos) {
        Refuse(compute, "image and sampler descriptors", images, DrawState::kMaxImageInfos);
    } else if (user_data > Shader::PushData::kNumUserData) {
        Refuse(compute, "user-data registers", user_data, Shader::PushData::kNumUserData);
    } else if (vertex_inputs > kMaxVertexInputs || highest_location >= kMaxVertexInputs) {
        Refuse(compute, "vertex buffers", std::max<u64>(vertex_inputs, highest_location + 1),
               kMaxVertexInputs);
    } else {
        const AmdGpu::Regs& regs = GuestRegs();
        const u32 vte = regs.reg_array[Reg::PaClVteCntl];
        Shader::PushData& push = state.push_data;
        push = {};
        push.xoffset = Bit(vte, 1) ? RegFloat(regs, Reg::PaClVportXScale + 1) : 0.0f;
        push.yoffset = Bit(vte, 3) ? RegFloat(regs, Reg::PaClVportXScale + 3) : 0.0f;
        push.xscale = Bit(vte, 0) ? RegFloat(regs, Reg::PaClVportXScale) : 1.0f;
        push.yscale = Bit(vte, 2) ? RegFloat(regs, Reg::PaClVportXScale + 2) : 1.0f;

        Shader::Backend::Bindings bindings{};
        for (std::size_t stage = first_stage; stage < end_stage; ++stage) {
            const Shader::Info* info = pipeline->stages[stage];
            if (info == nullptr) {
                continue;
            }
            info->PushUd(bindings, push);
            BindBuffers(*info, bindings, push);
            BindTextures(*info, bindings);
        }
        return true;
    }
    ForgetBindings();
    return false;
}

void Rasterizer::BindBuffers(const Shader::Info& info, Shader::Backend::Bindings& bindings,
                             Shader::PushData& push_data) {
    DrawState& state = *draw;
    VideoCore::BufferCache& buffer_cache = GetBufferCache();
    VideoCore::StreamBuffer& stream = buffer_cache.Stream();
    const u64 alignment =
        scheduler.GetInstance().GetProperties().limits.minStorageBufferOffsetAlignment;

    for (const Shader::BufferResource& resource : info.buffers) {
        vk::DescriptorBufferInfo& buffer_info = state.buffer_infos[state.num_buffer_infos];
        buffer_info = vk::DescriptorBufferInfo{.buffer = {}, .offset = 0, .range = VK_WHOLE_SIZE};
        const auto whole = [&buffer_info](const VideoCore::Buffer& buffer) {
            buffer_info = vk::DescriptorBufferInfo{
                .buffer = buffer.Handle(), .offset = 0, .range = buffer.SizeBytes()};
        };
        switch (resource.binding_kind) {
        case Shader::BufferType::Guest: {
            const AmdGpu::Buffer sharp = resource.GetSharp(info);
            const u64 base = sharp.base_address;
            const u64 size = u64{std::max<u32>(sharp.Stride(), 1)} * sharp.NumRecords();
            const u64 mapped =
                base != 0 && size != 0 ? Core::Memory()->ClampRangeSize(base, size) : 0;
            const bool accepted = mapped != 0 && mapped < kMaxGuestBufferBytes &&
                                  (mapped == size || sharp.NumRecords() >= 0xFFFF0000u);
            if (!accepted) {
                if (garbage_reports.fetch_add(1, std::memory_order_relaxed) < kMaxReports) {
                    LOG_ERROR("Render",
                              "Ignoring a garbage V# for stage {:#x}: {:#x}, {} of {} bytes "
                              "mapped, num_records {}, stride {}",
                              info.program_hash, base, mapped, size, sharp.NumRecords(),
                              sharp.Stride());
                }
                break;
            }
            if (mapped != size) {
                LOG_ERROR("Render", "Clamped size from {} to {} for stage {:#x}", size, mapped,
                          info.program_hash);
            }
            const bool written = resource.written != 0;
            const auto [buffer, offset] =
                buffer_cache.ObtainBuffer(base, static_cast<u32>(mapped), written, false);
            const u64 remainder = offset % alignment;
            if (remainder % 4 != 0) {
                LOG_WARNING("Render.Vulkan", "Buffer binding in shader {:#x} isn't dword aligned",
                            info.program_hash);
            }
            push_data.AddOffset(bindings.buffer, static_cast<u32>(remainder));
            buffer_info = vk::DescriptorBufferInfo{.buffer = buffer->Handle(),
                                                   .offset = offset - remainder,
                                                   .range = mapped + remainder};
            state.bound_buffers[state.num_bound_buffers++] = {buffer, offset, mapped, written};
            if (written) {
                GetTextureCache().InvalidateMemoryFromGPU(base, mapped);
            }
            state.barrier_needed |= runtime.IsBufferAccessed(buffer, offset, mapped, written);
            break;
        }
        case Shader::BufferType::Flatbuf: {
            const std::span<const u32> words = info.CurrentFlatWords();
            if (words.empty()) {
                break;
            }
            const u64 bytes = words.size_bytes();
            buffer_info =
                vk::DescriptorBufferInfo{.buffer = stream.Handle(),
                                         .offset = stream.Copy(words.data(), bytes, alignment),
                                         .range = bytes};
            break;
        }
        case Shader::BufferType::BdaPagetable:
            whole(buffer_cache.PageTable());
            break;
        case Shader::BufferType::FaultBuffer:
            whole(buffer_cache.Faults().FaultBuffer());
            break;
        case Shader::BufferType::GdsBuffer: {
            const VideoCore::Buffer& gds = buffer_cache.Gds();
            whole(gds);
            state.barrier_needed |= runtime.IsBufferAccessed(&gds, 0, gds.SizeBytes(), true);
            break;
        }
        case Shader::BufferType::SharedMemory: {
            const AmdGpu::ComputeProgram& cs =
                stage_cs != nullptr
                    ? *stage_cs
                    : liverpool->queues[std::max(liverpool->serving_queue, 0)].compute_registers;
            const u64 groups = u64{cs.dim_x} * cs.dim_y * cs.dim_z;
            const u64 bytes = groups * (Bits(cs.rsrc2, 15, 9) * 512ull);
            if (bytes == 0 || bytes > stream.SizeBytes() / 4) {
                LOG_ERROR("Render.Vulkan",
                          "Local data share of {} bytes for shader {:#x} bound as null", bytes,
                          info.program_hash);
                break;
            }
            const auto [pointer, offset] = stream.Map(bytes, alignment, true);
            ASSERT_MSG(pointer != nullptr, "Failed to map {:#x} bytes", bytes);
            std::memset(pointer, 0, bytes);
            stream.Commit();
            buffer_info = vk::DescriptorBufferInfo{
                .buffer = stream.Handle(), .offset = offset, .range = bytes};
            break;
        }
        case Shader::BufferType::UserClipPlanes: {
            const AmdGpu::Regs& regs = GuestRegs();
            if (Bits(regs.reg_array[Reg::PaClClipCntl], 0, 6) == 0) {
                break;
            }
            constexpr u64 kPlaneBytes = 6 * 4 * sizeof(u32);
            buffer_info = vk::DescriptorBufferInfo{
                .buffer = stream.Handle(),
                .offset = stream.Copy(&regs.reg_array[Reg::PaClUcp0X], kPlaneBytes, alignment),
                .range = kPlaneBytes};
            break;
        }
        default:
            UNREACHABLE_MSG("Unexpected buffer type {}", static_cast<u32>(resource.binding_kind));
        }
        state.set_writes.push_back(vk::WriteDescriptorSet{
            .dstSet = {},
            .dstBinding = bindings.unified++,
            .dstArrayElement = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .pBufferInfo = &buffer_info,
        });
        ++state.num_buffer_infos;
        ++bindings.buffer;
    }
}

void Rasterizer::BindTextures(const Shader::Info& info, Shader::Backend::Bindings& bindings) {
    DrawState& state = *draw;
    VideoCore::TextureCache& textures = GetTextureCache();
    using BindingType = VideoCore::TextureCache::BindingType;

    for (const Shader::ImageResource& resource : info.images) {
        const AmdGpu::Image sharp = resource.GetSharp(info);
        const u32 count = ImageDescriptorCount(resource, sharp);
        const bool storage = resource.written != 0;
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
            image_info = vk::DescriptorImageInfo{
                .sampler = {}, .imageView = {}, .imageLayout = vk::ImageLayout::eGeneral};
            if (!usable) {
                continue;
            }
            VideoCore::TextureCache::ImageDesc level_desc = desc;
            if (resource.bind_mode == Shader::kBindMipLevels) {
                level_desc.view_info.range.base_level += level;
                level_desc.view_info.range.levels = 1;
            }
            const Common::SlotId slot = textures.FindImage(level_desc, false);
            VideoCore::Image& image = textures.GetImage(slot);
            textures.TouchImage(image);
            if (state.bound_images.size() < DrawState::kMaxBoundImages) {
                state.bound_images.push_back(slot);
            }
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
            state.barrier_needed |= runtime.Transit(
                &image, layout, vk::PipelineStageFlagBits2::eAllCommands, access, range);
            if (storage) {
                image.usage.storage = 1;
            } else {
                image.usage.texture = 1;
            }
            image_info = vk::DescriptorImageInfo{
                .sampler = {}, .imageView = *view.image_view, .imageLayout = layout};
        }
        state.set_writes.push_back(vk::WriteDescriptorSet{
            .dstSet = {},
            .dstBinding = bindings.unified,
            .dstArrayElement = 0,
            .descriptorCount = count,
            .descriptorType =
                storage ? vk::DescriptorType::eStorageImage : vk::DescriptorType::eSampledImage,
            .pImageInfo = &state.image_infos[first],
        });
        bindings.unified += count;
    }
    BindSamplers(info, bindings);
}

void Rasterizer::BindSamplers(const Shader::Info& info, Shader::Backend::Bindings& bindings) {
    DrawState& state = *draw;
    const AmdGpu::Regs& regs = GuestRegs();
    const AmdGpu::BorderColorBuffer border_colors =
        u64{regs.reg_array[Reg::TaBcBaseAddr]} | (u64{regs.reg_array[Reg::TaBcBaseAddrHi]} << 32);
    for (const Shader::SamplerResource& resource : info.samplers) {
        vk::DescriptorImageInfo& image_info = state.image_infos[state.num_image_infos++];
        image_info =
            vk::DescriptorImageInfo{.sampler = GetTextureCache().GetSampler(
                                        resource.GetSharp(info), border_colors, false, 0.0f),
                                    .imageView = {},
                                    .imageLayout = vk::ImageLayout::eGeneral};
        state.set_writes.push_back(vk::WriteDescriptorSet{
            .dstSet = {},
            .dstBinding = bindings.unified++,
            .dstArrayElement = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eSampler,
            .pImageInfo = &image_info,
        });
    }
}

void Rasterizer::ForgetBindings() {
    DrawState& state = *draw;
    state.set_writes.clear();
    state.num_buffer_infos = 0;
    state.num_image_infos = 0;
    state.num_bound_buffers = 0;
    state.num_vertex_ranges = 0;
    state.index_range = {};
    VideoCore::TextureCache& textures = GetTextureCache();
    for (const Common::SlotId slot : state.bound_images) {
        if (textures.HasImage(slot)) {
            textures.GetImage(slot).binding_marks = {};
        }
    }
    state.bound_images.clear();
}

RenderState Rasterizer::BeginRendering(const GraphicsPipeline* pipeline) {
    DrawState& draw_state = *draw;
    VideoCore::TextureCache& textures = GetTextureCache();
    const AmdGpu::Regs& regs = GuestRegs();
    const vk::PhysicalDeviceLimits& limits = scheduler.GetInstance().GetProperties().limits;

    RenderState state{};
    state.width = static_cast<u16>(std::min<u32>(limits.maxFramebufferWidth, 0xFFFF));
    state.height = static_cast<u16>(std::min<u32>(limits.maxFramebufferHeight, 0xFFFF));
    state.num_layers = 0xFFFF;
    const u32 mask = pipeline->key.color_output_mask;
    state.num_color_attachments = mask == 0 ? 0 : static_cast<u16>(32 - std::countl_zero(mask));
    const auto limit_area = [&state](u32 width, u32 height, u32 layers) {
        state.width = static_cast<u16>(std::min<u32>(state.width, std::max<u32>(width, 1)));
        state.height = static_cast<u16>(std::min<u32>(state.height, std::max<u32>(height, 1)));
        state.num_layers = static_cast<u16>(std::min<u32>(state.num_layers, layers));
    };

    for (u32 i = 0; i < state.num_color_attachments; ++i) {
        DrawState::Target& target = draw_state.color_targets[i];
        if (!target.first) {
            continue;
        }
        VideoCore::Image* image = &textures.GetImage(target.first);
        textures.TouchImage(*image);
        if (image->binding_marks.relocated) {
            image->binding_marks = {};
            target.first = textures.FindImage(target.second, false);
            if (draw_state.bound_images.size() < DrawState::kMaxBoundImages) {
                draw_state.bound_images.push_back(target.first);
            }
            image = &textures.GetImage(target.first);
            textures.TouchImage(*image);
        }
        textures.UpdateImage(target.first);
        runtime.SetBackingSamples(image, std::max<u32>(pipeline->key.color_samples[i], 1), true);
        const VideoCore::ImageView& view = textures.FindRenderTarget(target.first, target.second);
        const VideoCore::SubresourceRange& range = view.info.range;
        vk::ImageLayout layout = vk::ImageLayout::eColorAttachmentOptimal;
        std::optional<VideoCore::SubresourceRange> transit_range = range;
        if (image->binding_marks.bound_texture) {
            layout = vk::ImageLayout::eGeneral;
            transit_range.reset();
        }
        draw_state.barrier_needed |= runtime.Transit(
            image, layout, vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite,
            transit_range);
        limit_area(image->info.width >> range.base_level, image->info.height >> range.base_level,
                   range.layers);
        state.color_attachments[i] = {
            .image_view = *view.image_view, .image_layout = layout, .clear_value = {}, .clear = 0};
        image->usage.render_target = 1;
    }

    DrawState::Target& depth = draw_state.depth_target;
    if (depth.first) {
        const VideoCore::ImageView& view = textures.FindDepthTarget(depth.first, depth.second);
        VideoCore::Image& image = textures.GetImage(depth.first);
        textures.TouchImage(image);
        const u32 control = regs.reg_array[Reg::DbDepthControl];
        const bool depth_writes = view.info.is_storage;
        vk::ImageLayout layout;
        if (!image.info.props.has_stencil) {
            layout = depth_writes ? vk::ImageLayout::eDepthAttachmentOptimal
                                  : vk::ImageLayout::eDepthReadOnlyOptimal;
        } else if (depth_writes) {
            layout = vk::ImageLayout::eDepthStencilAttachmentOptimal;
        } else {
            layout = Bit(control, 0) ? vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal
                                     : vk::ImageLayout::eDepthStencilReadOnlyOptimal;
        }
        draw_state.barrier_needed |=
            runtime.Transit(&image, layout,
                            vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                                vk::PipelineStageFlagBits2::eLateFragmentTests,
                            vk::AccessFlagBits2::eDepthStencilAttachmentRead |
                                vk::AccessFlagBits2::eDepthStencilAttachmentWrite,
                            view.info.range);
        limit_area(image.info.width, image.info.height, view.info.range.layers);
        state.depth_image_view = *view.image_view;
        state.depth_layout = layout;
        state.has_depth =
            regs.reg_array[Reg::DbZReadBase] != 0 && Bits(regs.reg_array[Reg::DbZInfo], 0, 2) != 0;
        state.has_stencil = regs.reg_array[Reg::DbStencilReadBase] != 0 &&
                            Bit(regs.reg_array[Reg::DbStencilInfo], 0);
        image.usage.depth_target = 1;
    }
    if (state.num_layers == 0xFFFF) {
        state.num_layers = 1;
    }
    return state;
}

void Rasterizer::ResolveVertexBuffers(const GraphicsPipeline* pipeline, const PreparedDraw*) {
    DrawState& state = *draw;
    state.vertex_attributes.clear();
    state.vertex_bindings.clear();
    state.num_vertex_buffers = 0;
    state.num_vertex_ranges = 0;
    if (!pipeline->fetch_shader || pipeline->fetch_shader->attributes.size() > kMaxVertexInputs) {
        return;
    }
    const AmdGpu::Regs& regs = GuestRegs();
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    VertexInputList<AmdGpu::Buffer> guest_buffers;
    pipeline->GetVertexInputs(state.vertex_attributes, state.vertex_bindings, divisors,
                              guest_buffers, regs.reg_array[Reg::VgtInstanceStepRate0],
                              regs.reg_array[Reg::VgtInstanceStepRate1]);
    if (guest_buffers.empty()) {
        return;
    }

    // Overlapping or touching guest buffers are obtained as one range.
    struct Range {
        u64 begin;
        u64 end;
        const VideoCore::Buffer* buffer;
        u64 offset;
        u64 obtained;
    };
    const auto guest_size = [](const AmdGpu::Buffer& buffer) {
        return u64{std::max<u32>(buffer.Stride(), 1)} * buffer.NumRecords();
    };
    boost::container::static_vector<Range, kMaxVertexInputs> ranges;
    for (const AmdGpu::Buffer& buffer : guest_buffers) {
        if (buffer.base_address != 0 && guest_size(buffer) != 0) {
            ranges.push_back({buffer.base_address, buffer.base_address + guest_size(buffer)});
        }
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return a.begin < b.begin;
    });
    boost::container::static_vector<Range, kMaxVertexInputs> merged;
    for (const Range& range : ranges) {
        if (!merged.empty() && range.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    VideoCore::BufferCache& buffer_cache = GetBufferCache();
    for (Range& range : merged) {
        const u64 mapped =
            std::min<u64>(Core::Memory()->ClampRangeSize(range.begin, range.end - range.begin),
                          kMaxGuestBufferBytes);
        range.obtained = mapped;
        range.buffer = nullptr;
        if (mapped == 0) {
            continue;
        }
        const auto [buffer, offset] =
            buffer_cache.ObtainBuffer(range.begin, static_cast<u32>(mapped), false, false);
        range.buffer = buffer;
        range.offset = offset;
        state.vertex_ranges[state.num_vertex_ranges++] = {buffer, offset, mapped, false};
        state.barrier_needed |= runtime.IsBufferAccessed(buffer, offset, mapped, false);
    }

    // Each guest buffer is bound at its binding number, inside what was obtained.
    state.vertex_buffers.fill(vk::Buffer{});
    state.vertex_offsets.fill(0);
    state.vertex_sizes.fill(VK_WHOLE_SIZE);
    state.vertex_strides.fill(0);
    for (std::size_t i = 0; i < guest_buffers.size(); ++i) {
        const AmdGpu::Buffer& guest = guest_buffers[i];
        const u32 binding = state.vertex_bindings[i].binding;
        state.num_vertex_buffers = std::max(state.num_vertex_buffers, binding + 1);
        state.vertex_strides[binding] = guest.Stride();
        const u64 base = guest.base_address;
        const auto range = std::find_if(merged.begin(), merged.end(), [base](const Range& r) {
            return r.begin <= base && base < r.end;
        });
        if (base == 0 || guest_size(guest) == 0 || range == merged.end() ||
            range->buffer == nullptr || base - range->begin >= range->obtained) {
            continue;
        }
        state.vertex_buffers[binding] = range->buffer->Handle();
        state.vertex_offsets[binding] = range->offset + (base - range->begin);
        state.vertex_sizes[binding] =
            std::min(guest_size(guest), range->obtained - (base - range->begin));
    }
}

void Rasterizer::EmitVertexBuffers() {
    const DrawState& state = *draw;
    const u32 count = state.num_vertex_buffers;
    if (scheduler.GetInstance().IsVertexInputDynamicStateSupported()) {
        scheduler.Record([bindings = state.vertex_bindings,
                          attributes = state.vertex_attributes](vk::CommandBuffer cmdbuf) {
            cmdbuf.setVertexInputEXT(static_cast<u32>(bindings.size()), bindings.data(),
                                     static_cast<u32>(attributes.size()), attributes.data());
        });
        if (count != 0) {
            scheduler.Record([count, buffers = state.vertex_buffers,
                              offsets = state.vertex_offsets](vk::CommandBuffer cmdbuf) {
                cmdbuf.bindVertexBuffers(0, count, buffers.data(), offsets.data());
            });
        }
        return;
    }
    if (count != 0) {
        scheduler.Record([count, buffers = state.vertex_buffers, offsets = state.vertex_offsets,
                          sizes = state.vertex_sizes,
                          strides = state.vertex_strides](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindVertexBuffers2(0, count, buffers.data(), offsets.data(), sizes.data(),
                                      strides.data());
        });
    }
}

void Rasterizer::ResolveIndexBuffer(u32 index_offset) {
    DrawState& state = *draw;
    const AmdGpu::Regs& regs = GuestRegs();
    const bool wide = Bits(regs.reg_array[Reg::VgtDmaIndexType], 0, 2) != 0;
    const u64 index_size = wide ? 4 : 2;
    const u64 base = (u64{regs.reg_array[Reg::VgtDmaBaseHi] & 0xFF} << 32) |
                     (regs.reg_array[Reg::VgtDmaBase] & ~1u);
    const u64 address = base + u64{index_offset} * index_size;
    const u64 size = u64{regs.reg_array[Reg::VgtNumIndices]} * index_size;
    const u64 mapped = size == 0 ? 0
                                 : std::min<u64>(Core::Memory()->ClampRangeSize(address, size),
                                                 kMaxGuestBufferBytes);
    state.index_state.type = wide ? 1 : 0;
    state.index_range = {};
    if (mapped < index_size) {
        // Nothing of it is readable: the indices read as zero.
        static constexpr std::array<u8, 4> kZeroIndex{};
        VideoCore::StreamBuffer& stream = GetBufferCache().Stream();
        state.index_state.buffer = stream.Handle();
        state.index_state.offset = stream.Copy(kZeroIndex.data(), index_size, index_size);
        return;
    }
    const auto [buffer, offset] =
        GetBufferCache().ObtainBuffer(address, static_cast<u32>(mapped), false, false);
    state.barrier_needed |= runtime.IsBufferAccessed(buffer, offset, mapped, false);
    state.index_range = {buffer, offset, mapped, false};
    state.index_state.buffer = buffer->Handle();
    state.index_state.offset = offset;
}

void Rasterizer::EmitIndexBuffer() {
    const DrawState::IndexState index = draw->index_state;
    scheduler.Record([index](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindIndexBuffer(index.buffer, index.offset,
                               index.type != 0 ? vk::IndexType::eUint32 : vk::IndexType::eUint16);
    });
}

void Rasterizer::BindIndexBuffer(u32 index_offset) {
    ResolveIndexBuffer(index_offset);
    EmitIndexBuffer();
}

namespace {

// Every dynamic state a graphics pipeline declares, as one draw sets it.
struct DynamicValues {
    u32 num_viewports = 0;
    std::array<vk::Viewport, 16> viewports{};
    std::array<vk::Rect2D, 16> scissors{};
    bool depth_test = false;
    bool depth_write = false;
    vk::CompareOp depth_compare = vk::CompareOp::eAlways;
    bool depth_bounds_test = false;
    f32 depth_bounds_min = 0.0f;
    f32 depth_bounds_max = 1.0f;
    bool depth_bias = false;
    f32 depth_bias_constant = 0.0f;
    f32 depth_bias_clamp = 0.0f;
    f32 depth_bias_slope = 0.0f;
    bool stencil_test = false;
    struct Face {
        vk::StencilOp fail = vk::StencilOp::eKeep;
        vk::StencilOp pass = vk::StencilOp::eKeep;
        vk::StencilOp depth_fail = vk::StencilOp::eKeep;
        vk::CompareOp compare = vk::CompareOp::eAlways;
        u32 reference = 0;
        u32 compare_mask = 0;
        u32 write_mask = 0;
    } front, back;
    bool primitive_restart = false;
    bool rasterizer_discard = false;
    vk::CullModeFlags cull_mode{};
    vk::FrontFace front_face = vk::FrontFace::eCounterClockwise;
    std::array<f32, 4> blend_constants{};
    std::array<vk::ColorComponentFlags, 8> write_masks{};
    f32 line_width = 1.0f;
    // Which optional items the pipeline declares.
    bool has_depth_bounds = false;
    bool has_write_masks = false;
};

struct ScissorBox {
    s32 left;
    s32 top;
    s32 right;
    s32 bottom;
};

s32 Low16(u32 value) {
    return static_cast<s16>(value & 0xFFFF);
}
s32 High16(u32 value) {
    return static_cast<s16>(value >> 16);
}

ScissorBox CombinedScissor(const AmdGpu::Regs& regs) {
    const u32 offset = regs.reg_array[Reg::PaScWindowOffset];
    const bool offset_off = Bit(regs.reg_array[Reg::PaScWindowScissorTl], 31);
    const s32 offset_x = offset_off ? 0 : Low16(offset);
    const s32 offset_y = offset_off ? 0 : High16(offset);
    const auto x15 = [](u32 value) {
        return static_cast<s32>(value & 0x7FFF);
    };
    const auto y15 = [](u32 value) {
        return static_cast<s32>((value >> 16) & 0x7FFF);
    };
    const u32 screen_tl = regs.reg_array[Reg::PaScScreenScissorTl];
    const u32 screen_br = regs.reg_array[Reg::PaScScreenScissorBr];
    const u32 window_tl = regs.reg_array[Reg::PaScWindowScissorTl];
    const u32 window_br = regs.reg_array[Reg::PaScWindowScissorBr];
    const u32 generic_tl = regs.reg_array[Reg::PaScGenericScissorTl];
    const u32 generic_br = regs.reg_array[Reg::PaScGenericScissorBr];
    return ScissorBox{
        .left = std::max({Low16(screen_tl), x15(window_tl) + offset_x, x15(generic_tl) + offset_x}),
        .top = std::max({High16(screen_tl), y15(window_tl) + offset_y, y15(generic_tl) + offset_y}),
        .right =
            std::min({Low16(screen_br), x15(window_br) + offset_x, x15(generic_br) + offset_x}),
        .bottom =
            std::min({High16(screen_br), y15(window_br) + offset_y, y15(generic_br) + offset_y}),
    };
}

void DeriveViewports(const AmdGpu::Regs& regs, const Instance& instance, u64 jitter,
                     DynamicValues& values) {
    const ScissorBox combined = CombinedScissor(regs);
    const u32 vte = regs.reg_array[Reg::PaClVteCntl];
    const u32 clip = regs.reg_array[Reg::PaClClipCntl];
    const bool full_viewport =
        Bit(clip, 16) ||
        regs.reg_array[Reg::VgtPrimitiveType] == static_cast<u32>(AmdGpu::PrimitiveType::RectList);
    const vk::PhysicalDeviceLimits& limits = instance.GetProperties().limits;
    f32 jitter_x;
    f32 jitter_y;
    std::memcpy(&jitter_x, &jitter, sizeof(jitter_x));
    std::memcpy(&jitter_y, reinterpret_cast<const u8*>(&jitter) + 4, sizeof(jitter_y));

    for (u32 i = 0; i < 16; ++i) {
        const u32 first = Reg::PaClVportXScale + 6 * i;
        if (RegFloat(regs, first) == 0.0f) {
            continue;
        }
        const f32 zscale = Bit(vte, 4) ? RegFloat(regs, first + 4) : 1.0f;
        const f32 zoffset = Bit(vte, 5) ? RegFloat(regs, first + 5) : 0.0f;
        vk::Viewport viewport{.minDepth = Bit(clip, 19) ? zoffset : zoffset - zscale,
                              .maxDepth = zoffset + zscale};
        if (!instance.IsDepthRangeUnrestrictedSupported()) {
            viewport.minDepth = std::max(viewport.minDepth, 0.0f);
            viewport.maxDepth = std::min(viewport.maxDepth, 1.0f);
        }
        if (full_viewport) {
            viewport.width =
                static_cast<f32>(std::min<u32>(limits.maxViewportDimensions[0], 16384));
            viewport.height =
                static_cast<f32>(std::min<u32>(limits.maxViewportDimensions[1], 16384));
        } else {
            const f32 xscale = Bit(vte, 0) ? RegFloat(regs, first) : 1.0f;
            const f32 xoffset = Bit(vte, 1) ? RegFloat(regs, first + 1) : 0.0f;
            const f32 yscale = Bit(vte, 2) ? RegFloat(regs, first + 2) : 1.0f;
            const f32 yoffset = Bit(vte, 3) ? RegFloat(regs, first + 3) : 0.0f;
            viewport.x = xoffset - xscale + jitter_x;
            viewport.y = yoffset - yscale + jitter_y;
            viewport.width = 2.0f * xscale;
            viewport.height = 2.0f * yscale;
        }

        ScissorBox box = combined;
        box.right = std::max(box.right, 0);
        box.bottom = std::max(box.bottom, 0);
        if (Bit(regs.reg_array[Reg::PaScModeCntl0], 1)) {
            const u32 tl = regs.reg_array[Reg::PaScVportScissor0Tl + 2 * i];
            const u32 br = regs.reg_array[Reg::PaScVportScissor0Tl + 2 * i + 1];
            box.left = std::max(box.left, static_cast<s32>(tl & 0x7FFF));
            box.top = std::max(box.top, static_cast<s32>((tl >> 16) & 0x7FFF));
            box.right = std::min(box.right, static_cast<s32>(br & 0x7FFF));
            box.bottom = std::min(box.bottom, static_cast<s32>((br >> 16) & 0x7FFF));
        }
        // Vulkan takes no negative scissor offset: what lies left of or
        // above the origin is not drawn anyway.
        const s32 left = std::max(box.left, 0);
        const s32 top = std::max(box.top, 0);
        values.viewports[values.num_viewports] = viewport;
        values.scissors[values.num_viewports] = vk::Rect2D{
            .offset = {left, top},
            .extent = {static_cast<u32>(std::max(box.right - left, 0)),
                       static_cast<u32>(std::max(box.bottom - top, 0))},
        };
        ++values.num_viewports;
    }
    if (values.num_viewports == 0) {
        values.viewports[0] = vk::Viewport{-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f};
        values.scissors[0] = vk::Rect2D{{0, 0}, {1, 1}};
        values.num_viewports = 1;
    }
}

void DeriveDepthStencil(const AmdGpu::Regs& regs, const Instance& instance, DynamicValues& values) {
    const EffectiveDepthStencil effective = GetEffectiveDepthStencilState(regs);
    const u32 control = regs.reg_array[Reg::DbDepthControl];
    const u32 render_control = regs.reg_array[Reg::DbRenderControl];
    values.depth_test = effective.depth_test != 0;
    values.depth_write = effective.depth_write != 0 && !Bit(render_control, 0);
    values.depth_compare =
        LiverpoolToVK::CompareOp(static_cast<AmdGpu::CompareFunc>(Bits(control, 4, 3)));
    values.depth_bounds_test = values.has_depth_bounds && effective.depth_bounds != 0;
    values.depth_bounds_min = RegFloat(regs, Reg::DbDepthBoundsMin);
    values.depth_bounds_max = RegFloat(regs, Reg::DbDepthBoundsMax);
    if (!instance.IsDepthRangeUnrestrictedSupported()) {
        values.depth_bounds_min = std::clamp(values.depth_bounds_min, 0.0f, 1.0f);
        values.depth_bounds_max = std::clamp(values.depth_bounds_max, 0.0f, 1.0f);
    }

    const u32 mode = regs.reg_array[Reg::PaSuScModeCntl];
    const bool front_bias = Bit(mode, 11);
    values.depth_bias = front_bias || Bit(mode, 12) || Bit(mode, 13);
    // Clamp, front scale, front offset, back scale, back offset follow the
    // format control register.
    const u32 bias_regs = Reg::PaSuPolyOffsetDbFmtCntl + 1;
    values.depth_bias_clamp = RegFloat(regs, bias_regs);
    values.depth_bias_slope = RegFloat(regs, bias_regs + (front_bias ? 1 : 3)) / 16.0f;
    values.depth_bias_constant = RegFloat(regs, bias_regs + (front_bias ? 2 : 4));

    values.stencil_test = effective.stencil_test != 0;
    const u32 stencil_control = regs.reg_array[Reg::DbStencilControl];
    const bool back_enable = Bit(control, 7);
    const auto face = [&](u32 ops_shift, u32 func_shift, u32 refmask_reg) {
        const u32 refmask = regs.reg_array[refmask_reg];
        const auto op = [&](u32 shift) {
            return Bits(stencil_control, ops_shift + shift, 4);
        };
        const bool replaces = op(0) == 4 || op(4) == 4 || op(8) == 4;
        const auto vk_op = [&](u32 shift) {
            return LiverpoolToVK::StencilOp(static_cast<AmdGpu::StencilFunc>(op(shift)));
        };
        return DynamicValues::Face{
            .fail = vk_op(0),
            .pass = vk_op(4),
            .depth_fail = vk_op(8),
            .compare = LiverpoolToVK::CompareOp(
                static_cast<AmdGpu::CompareFunc>(Bits(control, func_shift, 3))),
            .reference = replaces ? Bits(refmask, 24, 8) : Bits(refmask, 0, 8),
            .compare_mask = Bits(refmask, 8, 8),
            .write_mask = Bit(render_control, 1) ? 0 : Bits(refmask, 16, 8),
        };
    };
    values.front = face(0, 8, Reg::DbStencilRefMask);
    values.back = back_enable ? face(12, 20, Reg::DbStencilRefMaskBf) : values.front;
}

void DerivePrimitive(const AmdGpu::Regs& regs, const Instance& instance, DynamicValues& values) {
    const u32 primitive = regs.reg_array[Reg::VgtPrimitiveType];
    using PT = AmdGpu::PrimitiveType;
    const auto type = static_cast<PT>(primitive);
    bool restart = Bit(regs.reg_array[Reg::VgtMultiPrimIbResetEn], 0);
    if (type == PT::PatchPrimitive || type == PT::RectList || type == PT::QuadList) {
        restart = false;
    } else if (type == PT::PointList || type == PT::LineList || type == PT::TriangleList ||
               type == PT::AdjLineList || type == PT::AdjTriangleList) {
        restart = restart && instance.IsListRestartSupported();
    }
    values.primitive_restart = restart;
    const u32 clip = regs.reg_array[Reg::PaClClipCntl];
    values.rasterizer_discard = Bit(clip, 22);
    const u32 mode = regs.reg_array[Reg::PaSuScModeCntl];
    values.cull_mode =
        LiverpoolToVK::IsPrimitiveCulled(type)
            ? LiverpoolToVK::CullMode(static_cast<AmdGpu::CullMode>(Bits(mode, 0, 2)))
            : vk::CullModeFlagBits::eNone;
    values.front_face = LiverpoolToVK::FrontFace(static_cast<AmdGpu::FrontFace>(Bit(mode, 2)));
}

} // namespace

void Rasterizer::UpdateDynamicState(const GraphicsPipeline* pipeline, bool) const {
    const AmdGpu::Regs& regs = GuestRegs();
    const Instance& instance = scheduler.GetInstance();
    DynamicValues values{};
    values.has_depth_bounds = instance.GetCoreFeatures().depthBounds;
    values.has_write_masks =
        instance.IsExtendedDynamicState3Supported() &&
        instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
    DeriveViewports(regs, instance, draw->jitter, values);
    DeriveDepthStencil(regs, instance, values);
    DerivePrimitive(regs, instance, values);
    const f32 line_width = static_cast<f32>(Bits(regs.reg_array[Reg::PaSuLineCntl], 0, 16)) / 8.0f;
    values.line_width = instance.GetCoreFeatures().wideLines ? line_width : 1.0f;
    for (u32 i = 0; i < 4; ++i) {
        values.blend_constants[i] = RegFloat(regs, Reg::CbBlendRed + i);
    }
    for (u32 i = 0; i < values.write_masks.size(); ++i) {
        values.write_masks[i] = vk::ColorComponentFlags{pipeline->key.write_masks[i] & 0xF};
    }

    scheduler.Record([values](vk::CommandBuffer cmdbuf) {
        cmdbuf.setViewportWithCount(values.num_viewports, values.viewports.data());
        cmdbuf.setScissorWithCount(values.num_viewports, values.scissors.data());
        cmdbuf.setDepthTestEnable(values.depth_test);
        cmdbuf.setDepthWriteEnable(values.depth_write);
        cmdbuf.setDepthCompareOp(values.depth_compare);
        if (values.has_depth_bounds) {
            cmdbuf.setDepthBoundsTestEnable(values.depth_bounds_test);
            cmdbuf.setDepthBounds(values.depth_bounds_min, values.depth_bounds_max);
        }
        cmdbuf.setDepthBiasEnable(values.depth_bias);
        cmdbuf.setDepthBias(values.depth_bias_constant, values.depth_bias_clamp,
                            values.depth_bias_slope);
        cmdbuf.setStencilTestEnable(values.stencil_test);
        using Face = vk::StencilFaceFlagBits;
        for (const auto& [face, ops] :
             {std::pair{Face::eFront, values.front}, std::pair{Face::eBack, values.back}}) {
            cmdbuf.setStencilOp(face, ops.fail, ops.pass, ops.depth_fail, ops.compare);
            cmdbuf.setStencilReference(face, ops.reference);
            cmdbuf.setStencilCompareMask(face, ops.compare_mask);
            cmdbuf.setStencilWriteMask(face, ops.write_mask);
        }
        cmdbuf.setPrimitiveRestartEnable(values.primitive_restart);
        cmdbuf.setRasterizerDiscardEnable(values.rasterizer_discard);
        cmdbuf.setCullMode(values.cull_mode);
        cmdbuf.setFrontFace(values.front_face);
        cmdbuf.setBlendConstants(values.blend_constants.data());
        if (values.has_write_masks) {
            cmdbuf.setColorWriteMaskEXT(0, values.write_masks);
        }
        cmdbuf.setLineWidth(values.line_width);
    });
}

void Rasterizer::MarkPass(const GraphicsPipeline*, const RenderState&) {}

vk::Pipeline Rasterizer::SquarePass(const GraphicsPipeline& pipeline) const {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_SQUARE_PASS");
        return value == nullptr || value[0] != '0';
    }();
    if (!enabled || !pipeline.squaring_pipeline) {
        return {};
    }
    const AmdGpu::Regs& regs = GuestRegs();
    const u32 control = regs.reg_array[Reg::DbDepthControl];
    const bool writes_depth_stencil =
        Bit(control, 0) ||
        (Bit(control, 1) && Bit(control, 2) && regs.reg_array[Reg::DbZReadBase] != 0 &&
         Bits(regs.reg_array[Reg::DbZInfo], 0, 2) != 0);
    if (writes_depth_stencil) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
            LOG_WARNING("Render.Vulkan",
                        "Scaled MIN/MAX blend not squared: the draw writes depth or stencil");
        }
        return {};
    }
    return *pipeline.squaring_pipeline;
}

void Rasterizer::ResetBindings(bool compute) {
    DrawState& state = *draw;
    const vk::PipelineStageFlags2 stage = compute ? vk::PipelineStageFlagBits2::eComputeShader
                                                  : vk::PipelineStageFlagBits2::eAllGraphics;
    for (u32 i = 0; i < state.num_bound_buffers; ++i) {
        const DrawState::BoundBuffer& bound = state.bound_buffers[i];
        runtime.AccessBuffer(bound.buffer, bound.offset, bound.size, stage,
                             bound.written ? vk::AccessFlagBits2::eShaderStorageRead |
                                                 vk::AccessFlagBits2::eShaderStorageWrite
                                           : vk::AccessFlagBits2::eShaderStorageRead);
    }
    if (!compute) {
        for (u32 i = 0; i < state.num_vertex_ranges; ++i) {
            const DrawState::BoundBuffer& bound = state.vertex_ranges[i];
            runtime.AccessBuffer(bound.buffer, bound.offset, bound.size,
                                 vk::PipelineStageFlagBits2::eVertexAttributeInput,
                                 vk::AccessFlagBits2::eVertexAttributeRead);
        }
        if (state.index_range.buffer != nullptr) {
            runtime.AccessBuffer(state.index_range.buffer, state.index_range.offset,
                                 state.index_range.size, vk::PipelineStageFlagBits2::eIndexInput,
                                 vk::AccessFlagBits2::eIndexRead);
        }
    }
    ForgetBindings();
}

void Rasterizer::StartFrame() {
    draw->display_pending = false;
    camera_motion.OnDisplayPass(draw->color_targets[0].first);
    upscaler.StartFrame();
    object_motion.StartFrame();
    NoteFrameStart();
}

void Rasterizer::NoteFrameStart() {
    QuarnStats::gpu_frames.fetch_add(1, std::memory_order_relaxed);
}

} // namespace Vulkan
