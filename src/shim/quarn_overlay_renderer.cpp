/*
 * Draws a finished Dear ImGui frame over a Vulkan colour image, using a command buffer that the
 * caller supplies. Record drives the work: it numbers the frame, frees what completed frames have
 * let go, retires and uploads textures, copies the geometry into a frame slot and issues the
 * draws. A frame counts as completed once its event is set and its command buffer has come round
 * again; its serial then tells which resources may be destroyed. Release waits for the device
 * instead, and frees the buffers, the retired resources and the textures it is given.
 */
#include "shim/quarn_overlay_renderer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>

#include <imgui.h>

#include "common/assert.h"
#include "overlay_shaders/overlay_frag.h"
#include "overlay_shaders/overlay_vert.h"
#include "shim/quarn_overlay_gui.h"
#include "video_core/renderer_vulkan/vk_image_barrier.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace QuarnOverlay {
namespace {

using Vulkan::Check;

// Each descriptor pool holds this many textures; another is made when all
// are full, as a save list or a trophy page may show any number of pictures.
constexpr u32 kPoolSize = 128;

// Push constant block for the vertex stage: two pairs of floats, 16 bytes. Its layout must stay in
// step with the block the vertex shader declares, because the bytes are pushed as they lie.
struct Transform {
    float scale[2];
    float translate[2];
};

// The base mip level and layer stay zero, so this covers the single level and layer that Upload
// gives its images.
constexpr vk::ImageSubresourceRange kColourRange{.aspectMask = vk::ImageAspectFlagBits::eColor,
                                                 .levelCount = 1,
                                                 .layerCount = 1};

void ImageBarrier(vk::CommandBuffer cmd, vk::Image image, vk::PipelineStageFlags2 src_stage,
                  vk::AccessFlags2 src_access, vk::PipelineStageFlags2 dst_stage,
                  vk::AccessFlags2 dst_access, vk::ImageLayout old_layout,
                  vk::ImageLayout new_layout) {
    Vulkan::RecordImageBarrier(cmd, image, src_stage, src_access, dst_stage, dst_access, old_layout,
                               new_layout, kColourRange);
}

} // namespace

// Builds what does not depend on the target format. Pipelines need that format, so PipelineFor
// makes them on first use; the shader modules are therefore kept until the destructor.
Renderer::Renderer(const Vulkan::Instance& instance)
    : device{instance.GetDevice()}, allocator{instance.GetAllocator()},
      queue{instance.GetGraphicsQueue()} {
    const vk::DescriptorSetLayoutBinding binding{
        .binding = 0,
        .descriptorType = vk::DescriptorType::eCombinedImageSampler,
        .descriptorCount = 1,
        .stageFlags = vk::ShaderStageFlagBits::eFragment,
    };
    // A set holds one texture and nothing else, so changing texture between draws means binding
    // another set. AllocateSet uses this same layout.
    set_layout = Check<"create overlay descriptor set layout">(device.createDescriptorSetLayout(
        vk::DescriptorSetLayoutCreateInfo{.bindingCount = 1, .pBindings = &binding}));
    const vk::PushConstantRange push{.stageFlags = vk::ShaderStageFlagBits::eVertex,
                                     .size = sizeof(Transform)};
    layout = Check<"create overlay pipeline layout">(
        device.createPipelineLayout(vk::PipelineLayoutCreateInfo{.setLayoutCount = 1,
                                                                 .pSetLayouts = &set_layout,
                                                                 .pushConstantRangeCount = 1,
                                                                 .pPushConstantRanges = &push}));
    // One sampler serves all overlay textures. Clamping keeps linear filtering at a picture's
    // border from blending in texels of the opposite edge.
    sampler = Check<"create overlay sampler">(
        device.createSampler(vk::SamplerCreateInfo{.magFilter = vk::Filter::eLinear,
                                                   .minFilter = vk::Filter::eLinear,
                                                   .mipmapMode = vk::SamplerMipmapMode::eLinear,
                                                   .addressModeU = vk::SamplerAddressMode::eClampToEdge,
                                                   .addressModeV = vk::SamplerAddressMode::eClampToEdge,
                                                   .addressModeW = vk::SamplerAddressMode::eClampToEdge,
                                                   .maxLod = 1.0f}));
    vertex_shader = Vulkan::CompileSPV(Shaders::kOverlayVert, device);
    fragment_shader = Vulkan::CompileSPV(Shaders::kOverlayFrag, device);
    ASSERT(vertex_shader && fragment_shader);
}

Renderer::~Renderer() {
    // Must come first: it waits for the GPU, and it returns descriptor sets to pools that are
    // destroyed further down. The empty list means that textures still live are not touched, so
    // their owner has to pass them to Release beforehand.
    Release({});
    for (const auto& [format, pipeline] : pipelines) {
        device.destroyPipeline(pipeline);
    }
    // Release has emptied the slots' buffers but keeps the slots and their events for reuse, so
    // the events are left to destroy here.
    for (const auto& slot : slots) {
        device.destroyEvent(slot->event);
    }
    device.destroyShaderModule(vertex_shader);
    device.destroyShaderModule(fragment_shader);
    device.destroySampler(sampler);
    for (const SetPool& pool : pools) {
        device.destroyDescriptorPool(pool.pool);
    }
    device.destroyPipelineLayout(layout);
    device.destroyDescriptorSetLayout(set_layout);
}

// Frees GPU resources without looking at serials, as an idle device uses none of them. The wait
// covers submitted work only, so no command buffer with a recorded overlay may still be awaiting
// submission. The renderer stays usable: later frames grow new buffers, and textures set to
// WantCreate are uploaded again.
void Renderer::Release(const std::vector<QuarnGui::Texture*>& textures) {
    {
        // The queue is shared with every scheduler; waiting on it is a use.
        std::scoped_lock lock{Vulkan::Scheduler::submit_mutex};
        Check(device.waitIdle());
    }
    for (const auto& slot : slots) {
        if (slot->pending) {
            // An event stays set until it is reset. Left set, it would make the slot's next frame
            // look finished before the GPU had reached it.
            Check(device.resetEvent(slot->event));
            slot->pending = false;
        }
        DestroyBuffer(slot->vertices);
        DestroyBuffer(slot->indices);
    }
    // The largest u64 is not below any serial, so the whole retired list is emptied. This runs
    // before the loop over the textures, which then has the last word on their status.
    ReleaseCompleted(~u64{0});
    recorded_in.clear();
    // All recorded frames have completed, so the mark moves up to the latest serial. The handles
    // are forgotten with it, since they have nothing more to prove.
    recycled = serial;
    for (QuarnGui::Texture* texture : textures) {
        auto* gpu = static_cast<GpuTexture*>(texture->backend);
        if (gpu != nullptr) {
            DestroyTexture(*gpu);
            delete gpu;
            texture->backend = nullptr;
        }
        texture->status = texture->want_destroy_next_frame ? QuarnGui::TextureStatus::Destroyed
                                                           : QuarnGui::TextureStatus::WantCreate;
    }
}

// Learns from a returning command buffer that its earlier recording is over. With A, B and C
// recorded as serials 1, 2 and 3, seeing A again for frame 4 raises recycled to 1 and leaves B at
// 2, C at 3 and A at 4. It must run after serial is raised and before CompletedSerial reads
// recycled.
void Renderer::NoteCommandBuffer(vk::CommandBuffer cmd) {
    const auto handle = static_cast<VkCommandBuffer>(cmd);
    if (const auto it = recorded_in.find(handle); it != recorded_in.end()) {
        // Handles may return out of order, so the mark only moves up. Should C with serial 3
        // return first, 3 becomes the mark and A and B, being older, drop out below.
        recycled = std::max(recycled, it->second);
    }
    // Entries at or below the mark could not raise it any more; dropping them keeps the map from
    // growing with handles that do not return.
    std::erase_if(recorded_in, [&](const auto& entry) { return entry.second <= recycled; });
    recorded_in[handle] = serial;
}

// Gives the highest serial up to which all frames are done, and frees finished slots on the way.
// If slots 3 and 4 are pending, recycled is 3 and the event of 3 is set, slot 3 is freed, the
// oldest pending is 4 and the result is 3. Were that event not set, the result would be 2.
u64 Renderer::CompletedSerial() {
    u64 oldest_pending = serial + 1;
    for (const auto& slot : slots) {
        if (!slot->pending) {
            continue;
        }
        // Both signs are needed. The event alone shows that the GPU reached the end of the
        // overlay, not that the command buffer has finished; a returning handle alone may be a
        // second overlay recorded into the same buffer before it was submitted. Testing the serial
        // first also saves an event query for recent frames.
        if (slot->serial <= recycled &&
            device.getEventStatus(slot->event) == vk::Result::eEventSet) {
            Check(device.resetEvent(slot->event));
            slot->pending = false;
            continue;
        }
        oldest_pending = std::min(oldest_pending, slot->serial);
    }
    // One unfinished frame holds back all later ones, even those whose events are set, so a
    // resource last used at serial n is free once the result reaches n.
    return std::min(oldest_pending - 1, recycled);
}

// Entries come in two kinds: a staging buffer alone, or a texture with the owner that waits for
// it. Each part is cleared as it is freed, and the final sweep removes the entries left with
// nothing.
void Renderer::ReleaseCompleted(u64 completed) {
    for (Retired& entry : retired) {
        if (entry.serial > completed) {
            continue;
        }
        if (entry.texture) {
            DestroyTexture(*entry.texture);
            entry.texture.reset();
        }
        // The owner is told only now, after the image is gone. It is a plain pointer, so the owner
        // must stay alive until its status reads Destroyed.
        if (entry.owner != nullptr) {
            entry.owner->status = QuarnGui::TextureStatus::Destroyed;
            entry.owner = nullptr;
        }
        DestroyBuffer(entry.staging);
    }
    std::erase_if(retired, [](const Retired& entry) {
        return !entry.texture && entry.owner == nullptr && entry.staging.buffer == VK_NULL_HANDLE;
    });
}

// Moves textures marked for destruction out of use without destroying them, as earlier frames may
// still sample them. Record calls this after ReleaseCompleted, so an entry made here waits for at
// least the next frame.
void Renderer::RetireTextures(const std::vector<QuarnGui::Texture*>& textures) {
    for (QuarnGui::Texture* texture : textures) {
        if (!texture->want_destroy_next_frame ||
            texture->status == QuarnGui::TextureStatus::Destroyed) {
            continue;
        }
        // Retired already: it is destroyed once its last frame has completed.
        if (std::ranges::any_of(retired, [&](const Retired& r) { return r.owner == texture; })) {
            continue;
        }
        auto* gpu = static_cast<GpuTexture*>(texture->backend);
        // Nothing was uploaded, so there is nothing to wait for. A retired texture has a null
        // backend too, which is why the search of the retired list has to come first; otherwise
        // such a texture would be reported destroyed too early.
        if (gpu == nullptr) {
            texture->status = QuarnGui::TextureStatus::Destroyed;
            continue;
        }
        // The list takes ownership of the GPU side, and the wait is for the last frame that drew
        // or uploaded it, not for the current one. With the backend cleared, Record skips any draw
        // that still names this texture.
        retired.push_back(Retired{.serial = gpu->last_use,
                                  .texture = std::unique_ptr<GpuTexture>{gpu},
                                  .owner = texture});
        texture->backend = nullptr;
    }
}

// Makes a buffer that stays mapped for its whole life, so callers write through mapped with no map
// or unmap call. The sequential write flag asks for memory meant to be filled in order; reading
// back through the pointer may be very slow.
Renderer::Buffer Renderer::MakeBuffer(vk::DeviceSize size, vk::BufferUsageFlags usage) {
    const vk::BufferCreateInfo info{
        .size = size, .usage = usage, .sharingMode = vk::SharingMode::eExclusive};
    const VmaAllocationCreateInfo allocation_info{
        .flags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                 VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
        .usage = VMA_MEMORY_USAGE_AUTO_PREFER_HOST};
    Buffer buffer;
    VmaAllocationInfo out{};
    Check(vk::Result{vmaCreateBuffer(allocator, &static_cast<const VkBufferCreateInfo&>(info),
                                     &allocation_info, &buffer.buffer,
                                     &buffer.allocation, &out)});
    buffer.mapped = out.pMappedData;
    buffer.size = size;
    ASSERT(buffer.mapped != nullptr);
    return buffer;
}

// Does nothing to an empty buffer and leaves any other empty, so calling it twice is harmless.
// Release and ReleaseCompleted rely on this.
void Renderer::DestroyBuffer(Buffer& buffer) {
    if (buffer.buffer != VK_NULL_HANDLE) {
        vmaDestroyBuffer(allocator, buffer.buffer, buffer.allocation);
    }
    buffer = Buffer{};
}

// Replaces a buffer that is too small and does not keep its contents. The old one is destroyed at
// once, so the GPU must be done with it; Record ensures that by passing buffers of a slot that is
// not pending.
void Renderer::Grow(Buffer& buffer, vk::DeviceSize size, vk::BufferUsageFlags usage) {
    if (buffer.size >= size) {
        return;
    }
    DestroyBuffer(buffer);
    // The floor of 64 KiB spares small frames repeated growth: a request for 1 byte makes 65536,
    // while one for 70000 makes exactly 70000.
    buffer = MakeBuffer(std::max<vk::DeviceSize>(size, 64 * 1024), usage);
}

// Destroys whatever parts exist and resets the struct. The caller must know that no frame in
// flight uses the texture. The set goes before the view it refers to, and the lowered count lets
// AllocateSet use that pool again.
void Renderer::DestroyTexture(GpuTexture& texture) {
    if (texture.set) {
        SetPool& pool = pools[texture.set_pool];
        device.freeDescriptorSets(pool.pool, texture.set);
        --pool.sets;
    }
    if (texture.view) {
        device.destroyImageView(texture.view);
    }
    if (texture.image != VK_NULL_HANDLE) {
        vmaDestroyImage(allocator, texture.image, texture.allocation);
    }
    texture = GpuTexture{};
}

// Returns the set with the index of its pool, which DestroyTexture needs to give it back. An index
// stays right when the vector grows and moves its elements, and pools are not removed before the
// destructor. With two full pools and one set freed from pool 0, pool 1 is passed over and pool 0
// serves.
std::pair<std::size_t, vk::DescriptorSet> Renderer::AllocateSet() {
    const auto try_pool = [&](std::size_t index) {
        SetPool& pool = pools[index];
        // Our own count turns a full pool away before Vulkan is asked. The result is still
        // checked, as a pool with room by count may be fragmented.
        if (pool.sets >= kPoolSize) {
            return vk::DescriptorSet{};
        }
        vk::DescriptorSet set;
        const vk::DescriptorSetAllocateInfo info{
            .descriptorPool = pool.pool, .descriptorSetCount = 1, .pSetLayouts = &set_layout};
        const vk::Result result = device.allocateDescriptorSets(&info, &set);
        // A full pool is the one failure expected here; any other is fatal.
        if (result != vk::Result::eErrorOutOfPoolMemory &&
            result != vk::Result::eErrorFragmentedPool) {
            Check<"allocate overlay descriptor set">(result);
        }
        if (result != vk::Result::eSuccess) {
            return vk::DescriptorSet{};
        }
        ++pool.sets;
        return set;
    };
    // The newest pool first: the older ones are full but for what was freed.
    for (std::size_t index = pools.size(); index-- > 0;) {
        if (const vk::DescriptorSet set = try_pool(index)) {
            return {index, set};
        }
    }
    const vk::DescriptorPoolSize pool_size{.type = vk::DescriptorType::eCombinedImageSampler,
                                           .descriptorCount = kPoolSize};
    // The free flag is what allows DestroyTexture to return a single set; without it a pool can
    // only be reset as a whole.
    pools.push_back({Check<"create overlay descriptor pool">(device.createDescriptorPool(
        vk::DescriptorPoolCreateInfo{.flags = vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet,
                                     .maxSets = kPoolSize,
                                     .poolSizeCount = 1,
                                     .pPoolSizes = &pool_size}))});
    const vk::DescriptorSet set = try_pool(pools.size() - 1);
    ASSERT_MSG(set, "A new overlay descriptor pool gave no set");
    return {pools.size() - 1, set};
}

// Creates the GPU side of a texture and records its copy into cmd, which must be outside a render
// pass. Width and height must be above zero, as Record checks.
void Renderer::Upload(QuarnGui::Texture& texture, vk::CommandBuffer cmd) {
    const vk::Extent3D extent{static_cast<u32>(texture.width), static_cast<u32>(texture.height),
                              1};
    const vk::ImageCreateInfo image_info{
        .imageType = vk::ImageType::e2D,
        .format = vk::Format::eR8G8B8A8Unorm,
        .extent = extent,
        .mipLevels = 1,
        .arrayLayers = 1,
        .samples = vk::SampleCountFlagBits::e1,
        .tiling = vk::ImageTiling::eOptimal,
        .usage = vk::ImageUsageFlagBits::eSampled | vk::ImageUsageFlagBits::eTransferDst,
        .sharingMode = vk::SharingMode::eExclusive,
        .initialLayout = vk::ImageLayout::eUndefined};
    const VmaAllocationCreateInfo allocation_info{.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE};
    auto gpu = std::make_unique<GpuTexture>();
    Check(vk::Result{vmaCreateImage(allocator, &static_cast<const VkImageCreateInfo&>(image_info),
                                    &allocation_info, &gpu->image,
                                    &gpu->allocation, nullptr)});
    gpu->view = Check<"create overlay texture view">(device.createImageView(
        vk::ImageViewCreateInfo{.image = gpu->image,
                                .viewType = vk::ImageViewType::e2D,
                                .format = vk::Format::eR8G8B8A8Unorm,
                                .subresourceRange = kColourRange}));
    std::tie(gpu->set_pool, gpu->set) = AllocateSet();
    const vk::DescriptorImageInfo descriptor{.sampler = sampler,
                                             .imageView = gpu->view,
                                             .imageLayout = vk::ImageLayout::eShaderReadOnlyOptimal};
    // The set has just been allocated, so no command buffer refers to it and it may be written at
    // once.
    device.updateDescriptorSets(
        vk::WriteDescriptorSet{.dstSet = gpu->set,
                               .descriptorCount = 1,
                               .descriptorType = vk::DescriptorType::eCombinedImageSampler,
                               .pImageInfo = &descriptor},
        {});

    // The copy reads rows with no padding at four bytes a pixel, so pixels must hold width *
    // height * 4 bytes: 8192 for a picture of 64 by 32.
    const vk::DeviceSize bytes = texture.pixels.size();
    Buffer staging = MakeBuffer(bytes, vk::BufferUsageFlagBits::eTransferSrc);
    std::memcpy(staging.mapped, texture.pixels.data(), bytes);
    const vk::Image image{gpu->image};
    // A new image has no contents to keep, so the old layout is undefined and there is no earlier
    // work to wait for.
    ImageBarrier(cmd, image, vk::PipelineStageFlagBits2::eNone, {},
                 vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite,
                 vk::ImageLayout::eUndefined, vk::ImageLayout::eTransferDstOptimal);
    cmd.copyBufferToImage(
        staging.buffer, image, vk::ImageLayout::eTransferDstOptimal,
        vk::BufferImageCopy{.imageSubresource = {.aspectMask = vk::ImageAspectFlagBits::eColor,
                                                 .layerCount = 1},
                            .imageExtent = extent});
    // Makes the fragment shader wait for the copy and moves the image to the layout named in the
    // descriptor, so this same command buffer can sample it.
    ImageBarrier(cmd, image, vk::PipelineStageFlagBits2::eCopy,
                 vk::AccessFlagBits2::eTransferWrite, vk::PipelineStageFlagBits2::eFragmentShader,
                 vk::AccessFlagBits2::eShaderSampledRead, vk::ImageLayout::eTransferDstOptimal,
                 vk::ImageLayout::eShaderReadOnlyOptimal);
    // The copy is only recorded so far, so the staging buffer has to outlive this frame. It has no
    // owner to inform and is freed once this serial completes.
    retired.push_back(Retired{.serial = serial, .staging = staging});
    // Counts the upload as a use, so a texture that is never drawn still lives until its copy is
    // done.
    gpu->last_use = serial;
    texture.backend = gpu.release();
    texture.status = QuarnGui::TextureStatus::Ok;
}

// Reuses a slot that CompletedSerial has freed and adds one only when all are in flight, so the
// number settles at the most frames ever pending together. Slots are held by pointer, so the
// returned reference survives later growth.
Renderer::FrameSlot& Renderer::TakeSlot() {
    for (const auto& slot : slots) {
        if (!slot->pending) {
            return *slot;
        }
    }
    auto slot = std::make_unique<FrameSlot>();
    slot->event = Check<"create overlay frame event">(device.createEvent(vk::EventCreateInfo{}));
    slots.push_back(std::move(slot));
    return *slots.back();
}

// Keeps one pipeline per colour format, as dynamic rendering fixes the format at creation.
// Viewport and scissor are dynamic, so a change of size needs no new pipeline.
vk::Pipeline Renderer::PipelineFor(vk::Format format) {
    if (const auto it = pipelines.find(format); it != pipelines.end()) {
        return it->second;
    }
    const std::array stages{
        vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eVertex,
                                          .module = vertex_shader,
                                          .pName = "main"},
        vk::PipelineShaderStageCreateInfo{.stage = vk::ShaderStageFlagBits::eFragment,
                                          .module = fragment_shader,
                                          .pName = "main"},
    };
    const vk::VertexInputBindingDescription binding{.stride = sizeof(ImDrawVert)};
    const std::array attributes{
        vk::VertexInputAttributeDescription{.location = 0,
                                            .format = vk::Format::eR32G32Sfloat,
                                            .offset = offsetof(ImDrawVert, pos)},
        vk::VertexInputAttributeDescription{.location = 1,
                                            .format = vk::Format::eR32G32Sfloat,
                                            .offset = offsetof(ImDrawVert, uv)},
        vk::VertexInputAttributeDescription{.location = 2,
                                            .format = vk::Format::eR8G8B8A8Unorm,
                                            .offset = offsetof(ImDrawVert, col)},
    };
    const vk::PipelineVertexInputStateCreateInfo vertex_input{
        .vertexBindingDescriptionCount = 1,
        .pVertexBindingDescriptions = &binding,
        .vertexAttributeDescriptionCount = static_cast<u32>(attributes.size()),
        .pVertexAttributeDescriptions = attributes.data()};
    const vk::PipelineInputAssemblyStateCreateInfo assembly{
        .topology = vk::PrimitiveTopology::eTriangleList};
    const vk::PipelineViewportStateCreateInfo viewport{.viewportCount = 1, .scissorCount = 1};
    const vk::PipelineRasterizationStateCreateInfo raster{.polygonMode = vk::PolygonMode::eFill,
                                                          .cullMode = vk::CullModeFlagBits::eNone,
                                                          .lineWidth = 1.0f};
    const vk::PipelineMultisampleStateCreateInfo multisample{
        .rasterizationSamples = vk::SampleCountFlagBits::e1};
    // Colour is mixed by source alpha, while alpha adds up as coverage: 0.5 drawn over 0.5 gives
    // 0.5 + 0.5 * (1 - 0.5) = 0.75. Using source alpha as the factor there too would give only
    // 0.5.
    const vk::PipelineColorBlendAttachmentState blend{
        .blendEnable = VK_TRUE,
        .srcColorBlendFactor = vk::BlendFactor::eSrcAlpha,
        .dstColorBlendFactor = vk::BlendFactor::eOneMinusSrcAlpha,
        .colorBlendOp = vk::BlendOp::eAdd,
        .srcAlphaBlendFactor = vk::BlendFactor::eOne,
        .dstAlphaBlendFactor = vk::BlendFactor::eOneMinusSrcAlpha,
        .alphaBlendOp = vk::BlendOp::eAdd,
        .colorWriteMask = vk::ColorComponentFlagBits::eR | vk::ColorComponentFlagBits::eG |
                          vk::ColorComponentFlagBits::eB | vk::ColorComponentFlagBits::eA};
    const vk::PipelineColorBlendStateCreateInfo blending{.attachmentCount = 1,
                                                         .pAttachments = &blend};
    const std::array dynamic_states{vk::DynamicState::eViewport, vk::DynamicState::eScissor};
    const vk::PipelineDynamicStateCreateInfo dynamic{
        .dynamicStateCount = static_cast<u32>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data()};
    const vk::PipelineRenderingCreateInfo rendering{.colorAttachmentCount = 1,
                                                    .pColorAttachmentFormats = &format};
    const vk::PipelineDepthStencilStateCreateInfo depth{};
    const vk::Pipeline pipeline = Check<"create overlay pipeline">(device.createGraphicsPipeline(
        {}, vk::GraphicsPipelineCreateInfo{.pNext = &rendering,
                                           .stageCount = static_cast<u32>(stages.size()),
                                           .pStages = stages.data(),
                                           .pVertexInputState = &vertex_input,
                                           .pInputAssemblyState = &assembly,
                                           .pViewportState = &viewport,
                                           .pRasterizationState = &raster,
                                           .pMultisampleState = &multisample,
                                           .pDepthStencilState = &depth,
                                           .pColorBlendState = &blending,
                                           .pDynamicState = &dynamic,
                                           .layout = layout}));
    pipelines.emplace(format, pipeline);
    return pipeline;
}

// Records one overlay frame. The view must have the given format and already be in the colour
// attachment layout, and cmd must not be inside a render pass, because uploads come first.
void Renderer::Record(ImDrawData& draw_data, const std::vector<QuarnGui::Texture*>& textures,
                      vk::CommandBuffer cmd, vk::ImageView view, vk::Extent2D extent,
                      vk::Format format) {
    ++serial;
    NoteCommandBuffer(cmd);
    // Runs before TakeSlot so that finished slots can be used again. The current serial is above
    // recycled, so nothing from this frame can be freed here.
    ReleaseCompleted(CompletedSerial());
    RetireTextures(textures);
    for (QuarnGui::Texture* texture : textures) {
        if (texture->status == QuarnGui::TextureStatus::WantCreate &&
            !texture->want_destroy_next_frame && texture->width > 0 && texture->height > 0) {
            Upload(*texture, cmd);
        }
    }

    FrameSlot& slot = TakeSlot();
    const vk::DeviceSize vertex_bytes =
        static_cast<vk::DeviceSize>(draw_data.TotalVtxCount) * sizeof(ImDrawVert);
    const vk::DeviceSize index_bytes =
        static_cast<vk::DeviceSize>(draw_data.TotalIdxCount) * sizeof(ImDrawIdx);
    // At least one byte is asked for, because a size of zero would satisfy Grow with an empty slot
    // and leave no buffer behind.
    Grow(slot.vertices, std::max<vk::DeviceSize>(vertex_bytes, 1),
         vk::BufferUsageFlagBits::eVertexBuffer);
    Grow(slot.indices, std::max<vk::DeviceSize>(index_bytes, 1),
         vk::BufferUsageFlagBits::eIndexBuffer);
    auto* vertex_out = static_cast<ImDrawVert*>(slot.vertices.mapped);
    auto* index_out = static_cast<ImDrawIdx*>(slot.indices.mapped);
    // All lists are packed one after another into the two buffers. The draw loop below must walk
    // them in the same order for its bases to match.
    for (int n = 0; n < draw_data.CmdListsCount; ++n) {
        const ImDrawList& list = *draw_data.CmdLists[n];
        std::memcpy(vertex_out, list.VtxBuffer.Data, list.VtxBuffer.Size * sizeof(ImDrawVert));
        std::memcpy(index_out, list.IdxBuffer.Data, list.IdxBuffer.Size * sizeof(ImDrawIdx));
        vertex_out += list.VtxBuffer.Size;
        index_out += list.IdxBuffer.Size;
    }

    // Loading the attachment keeps the picture beneath; clearing it would leave only the overlay.
    const vk::RenderingAttachmentInfo attachment{.imageView = view,
                                                 .imageLayout =
                                                     vk::ImageLayout::eColorAttachmentOptimal,
                                                 .loadOp = vk::AttachmentLoadOp::eLoad,
                                                 .storeOp = vk::AttachmentStoreOp::eStore};
    cmd.beginRendering(vk::RenderingInfo{.renderArea = {.extent = extent},
                                         .layerCount = 1,
                                         .colorAttachmentCount = 1,
                                         .pColorAttachments = &attachment});
    const float width = draw_data.DisplaySize.x;
    const float height = draw_data.DisplaySize.y;
    if (draw_data.TotalVtxCount > 0 && width > 0.0f && height > 0.0f) {
        cmd.bindPipeline(vk::PipelineBindPoint::eGraphics, PipelineFor(format));
        cmd.bindVertexBuffers(0, vk::Buffer{slot.vertices.buffer}, vk::DeviceSize{0});
        cmd.bindIndexBuffer(slot.indices.buffer, 0,
                            sizeof(ImDrawIdx) == 2 ? vk::IndexType::eUint16
                                                   : vk::IndexType::eUint32);
        cmd.setViewport(0, vk::Viewport{.width = width, .height = height, .maxDepth = 1.0f});
        // Maps display coordinates to the range -1 to 1 as position * scale + translate. With a
        // width of 1920 and DisplayPos.x of 100, x = 100 gives -1 and x = 1060 gives 0.
        const Transform transform{
            .scale = {2.0f / width, 2.0f / height},
            .translate = {-1.0f - draw_data.DisplayPos.x * 2.0f / width,
                          -1.0f - draw_data.DisplayPos.y * 2.0f / height}};
        cmd.pushConstants(layout, vk::ShaderStageFlagBits::eVertex, 0, sizeof(transform),
                          &transform);
        const ImVec2 origin = draw_data.DisplayPos;
        u32 vertex_base = 0;
        u32 index_base = 0;
        vk::DescriptorSet bound;
        for (int n = 0; n < draw_data.CmdListsCount; ++n) {
            const ImDrawList& list = *draw_data.CmdLists[n];
            for (const ImDrawCmd& draw : list.CmdBuffer) {
                if (draw.UserCallback != nullptr) {
                    continue;
                }
                auto* texture = static_cast<QuarnGui::Texture*>(draw.TextureId);
                auto* gpu =
                    texture != nullptr ? static_cast<GpuTexture*>(texture->backend) : nullptr;
                // Clip rectangles are in display coordinates, so the origin is taken off and the
                // result is held within the target; Vulkan rejects a negative scissor offset. On a
                // 1280 by 720 target with origin 0, (-10, 20, 300, 5000) becomes (0, 20, 300,
                // 720), a scissor of 300 by 700.
                const float x0 = std::max(draw.ClipRect.x - origin.x, 0.0f);
                const float y0 = std::max(draw.ClipRect.y - origin.y, 0.0f);
                const float x1 = std::min(draw.ClipRect.z - origin.x, static_cast<float>(extent.width));
                const float y1 = std::min(draw.ClipRect.w - origin.y, static_cast<float>(extent.height));
                if (gpu == nullptr || x1 <= x0 || y1 <= y0) {
                    continue;
                }
                // Only textures really drawn are stamped, so one that is clipped away or unused
                // can be destroyed sooner after it retires.
                gpu->last_use = serial;
                if (gpu->set != bound) {
                    cmd.bindDescriptorSets(vk::PipelineBindPoint::eGraphics, layout, 0, gpu->set,
                                           {});
                    bound = gpu->set;
                }
                cmd.setScissor(0, vk::Rect2D{.offset = {static_cast<s32>(x0), static_cast<s32>(y0)},
                                             .extent = {static_cast<u32>(x1 - x0),
                                                        static_cast<u32>(y1 - y0)}});
                // Indices count from the start of their own list, so the bases shift them. After a
                // first list of 100 vertices and 150 indices, a command in the second with
                // IdxOffset 6 and VtxOffset 0 starts at index 156 and adds 100 to each index.
                cmd.drawIndexed(draw.ElemCount, 1, index_base + draw.IdxOffset,
                                static_cast<s32>(vertex_base + draw.VtxOffset), 0);
            }
            vertex_base += static_cast<u32>(list.VtxBuffer.Size);
            index_base += static_cast<u32>(list.IdxBuffer.Size);
        }
    }
    cmd.endRendering();
    // Must follow endRendering, as an event may not be set inside a render pass. Waiting on all
    // commands means that it also covers the uploads recorded earlier in this buffer.
    cmd.setEvent(slot.event, vk::PipelineStageFlagBits::eAllCommands);
    // Done even when nothing was drawn, as this serial may still guard staging buffers and new
    // textures. From here the slot is off limits to TakeSlot until CompletedSerial or Release
    // clears it.
    slot.serial = serial;
    slot.pending = true;
}

} // namespace QuarnOverlay
