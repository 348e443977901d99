/*
 * Puts the portable effect interface on top of Vulkan, inside memory the caller supplies.
 * ffxGetInterfaceVK lays a header at the start of the scratch buffer, and the interface's create
 * entry later builds a Backend just behind it, which effects find again through BackendOf. The
 * Backend loads its device functions once, then makes images and pipelines and records barriers
 * and descriptors for the effects. The scratch buffer must outlive the backend, because every copy
 * of the interface only points into it. The remaining functions translate formats, states and
 * handles between the two sides.
 */
#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_vk.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <dlfcn.h>
#include <new>

#include "video_core/renderer_vulkan/upscaling/ffx_sdk/ffx_vk_backend.h"

namespace FfxVk {

namespace {

// Each surface format and each Vulkan format stands in one row of the table only, so the first
// match of a search in either direction is the sole one. A new row must keep that true.
struct FormatPair {
    FfxSurfaceFormat surface;
    VkFormat vulkan;
};

// The one table of formats, read both ways.
constexpr FormatPair kFormats[] = {
    {FFX_SURFACE_FORMAT_R32G32B32A32_FLOAT, VK_FORMAT_R32G32B32A32_SFLOAT},
    {FFX_SURFACE_FORMAT_R16G16B16A16_FLOAT, VK_FORMAT_R16G16B16A16_SFLOAT},
    {FFX_SURFACE_FORMAT_R32_UINT, VK_FORMAT_R32_UINT},
    {FFX_SURFACE_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM},
    {FFX_SURFACE_FORMAT_R8G8B8A8_SRGB, VK_FORMAT_R8G8B8A8_SRGB},
    {FFX_SURFACE_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_B8G8R8A8_UNORM},
    {FFX_SURFACE_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_SRGB},
    {FFX_SURFACE_FORMAT_R10G10B10A2_UNORM, VK_FORMAT_A2B10G10R10_UNORM_PACK32},
    {FFX_SURFACE_FORMAT_R16G16_FLOAT, VK_FORMAT_R16G16_SFLOAT},
    {FFX_SURFACE_FORMAT_R16G16_SINT, VK_FORMAT_R16G16_SINT},
    {FFX_SURFACE_FORMAT_R16_FLOAT, VK_FORMAT_R16_SFLOAT},
    {FFX_SURFACE_FORMAT_R8_UNORM, VK_FORMAT_R8_UNORM},
    {FFX_SURFACE_FORMAT_R32_FLOAT, VK_FORMAT_R32_SFLOAT},
};

constexpr std::size_t kScratchAlignment = 32;

// Rounds up to the next multiple of 32: 33 becomes (33 + 31) / 32 * 32 = 64, while 32 stays 32.
constexpr std::size_t RoundUp(std::size_t size) {
    return (size + kScratchAlignment - 1) / kScratchAlignment * kScratchAlignment;
}

// The start of an interface's scratch memory; the backend follows it.
struct ScratchHeader {
    // A copy of the caller's device handles, which the interface's device field points to.
    VkDeviceContext context;
    // True while a live Backend sits behind this header. It is the one record of that, shared by
    // all copies of the interface.
    bool created;
};

// Rounding the header's size keeps the backend on a 32-byte boundary, given that ffxGetInterfaceVK
// accepts only a buffer that starts on one.
constexpr std::size_t kBackendOffset = RoundUp(sizeof(ScratchHeader));
constexpr std::size_t kContextBytes = kBackendOffset + RoundUp(sizeof(Backend));

ScratchHeader* HeaderOf(const FfxInterface& backend_interface) {
    return static_cast<ScratchHeader*>(backend_interface.scratchBuffer);
}

// Computes the address only; whether a Backend lives there is told by the header's created flag,
// which callers check or set themselves.
Backend* StorageOf(const FfxInterface& backend_interface) {
    return reinterpret_cast<Backend*>(static_cast<std::byte*>(backend_interface.scratchBuffer) +
                                      kBackendOffset);
}

// The create entry of the interface. An interface holds one backend at a time, so the id it hands
// out is 0 on each success.
FfxErrorCode CreateBackendContext(FfxInterface* backend_interface, FfxUInt32* effect_context_id) {
    if (backend_interface == nullptr || effect_context_id == nullptr ||
        backend_interface->scratchBuffer == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    ScratchHeader* header = HeaderOf(*backend_interface);
    // A second create would construct a new Backend over the live one, so it is refused until the
    // first is destroyed.
    if (header->created) {
        return FFX_ERROR_OUT_OF_RANGE;
    }
    Backend* backend = new (StorageOf(*backend_interface)) Backend(header->context);
    if (!backend->Loaded()) {
        // Placement new has no matching delete, so the half-loaded object is ended by hand. The
        // flag stays false and a later create may try again.
        backend->~Backend();
        return FFX_ERROR_BACKEND_API_ERROR;
    }
    header->created = true;
    *effect_context_id = 0;
    return FFX_OK;
}

// Ends the backend but keeps the device handles in the header, so the same interface can create
// another. The id is ignored because there is just one context; a second destroy returns
// FFX_ERROR_INVALID_ARGUMENT.
FfxErrorCode DestroyBackendContext(FfxInterface* backend_interface, FfxUInt32) {
    if (backend_interface == nullptr || backend_interface->scratchBuffer == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    ScratchHeader* header = HeaderOf(*backend_interface);
    if (!header->created) {
        return FFX_ERROR_INVALID_ARGUMENT;
    }
    StorageOf(*backend_interface)->~Backend();
    header->created = false;
    return FFX_OK;
}

// The loader's physical-device entry points, which serve any instance.
PFN_vkGetPhysicalDeviceMemoryProperties MemoryPropertiesFunction() {
    // The static runs this lookup once and keeps its result, a null one included, so a failed load
    // is not tried again. The library handle is not closed, which keeps the function pointer
    // valid.
    static const auto function = [] {
        void* loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
        return loader == nullptr ? nullptr
                                 : reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
                                       dlsym(loader, "vkGetPhysicalDeviceMemoryProperties"));
    }();
    return function;
}

// The pointer type is deduced from the field passed in, so the field and the name string must
// belong to the same function; nothing else checks that.
template <typename Function>
bool Load(VkDevice device, PFN_vkGetDeviceProcAddr lookup, Function& function, const char* name) {
    function = reinterpret_cast<Function>(lookup(device, name));
    return function != nullptr;
}

bool LoadFunctions(VkDevice device, PFN_vkGetDeviceProcAddr lookup, DeviceFunctions& fn) {
    // The &= does not short-circuit: each lookup runs even after one has failed, and a single null
    // makes the whole result false.
    bool ok = true;
    ok &= Load(device, lookup, fn.vkCreateImage, "vkCreateImage");
    ok &= Load(device, lookup, fn.vkDestroyImage, "vkDestroyImage");
    ok &= Load(device, lookup, fn.vkGetImageMemoryRequirements, "vkGetImageMemoryRequirements");
    ok &= Load(device, lookup, fn.vkAllocateMemory, "vkAllocateMemory");
    ok &= Load(device, lookup, fn.vkFreeMemory, "vkFreeMemory");
    ok &= Load(device, lookup, fn.vkBindImageMemory, "vkBindImageMemory");
    ok &= Load(device, lookup, fn.vkCreateImageView, "vkCreateImageView");
    ok &= Load(device, lookup, fn.vkDestroyImageView, "vkDestroyImageView");
    ok &= Load(device, lookup, fn.vkCreateShaderModule, "vkCreateShaderModule");
    ok &= Load(device, lookup, fn.vkDestroyShaderModule, "vkDestroyShaderModule");
    ok &= Load(device, lookup, fn.vkCreateDescriptorSetLayout, "vkCreateDescriptorSetLayout");
    ok &= Load(device, lookup, fn.vkDestroyDescriptorSetLayout, "vkDestroyDescriptorSetLayout");
    ok &= Load(device, lookup, fn.vkCreatePipelineLayout, "vkCreatePipelineLayout");
    ok &= Load(device, lookup, fn.vkDestroyPipelineLayout, "vkDestroyPipelineLayout");
    ok &= Load(device, lookup, fn.vkCreateComputePipelines, "vkCreateComputePipelines");
    ok &= Load(device, lookup, fn.vkDestroyPipeline, "vkDestroyPipeline");
    ok &= Load(device, lookup, fn.vkCmdPipelineBarrier, "vkCmdPipelineBarrier");
    ok &= Load(device, lookup, fn.vkCmdBindPipeline, "vkCmdBindPipeline");
    // An extension function: the device must have been created with VK_KHR_push_descriptor
    // enabled, or this lookup gives null and the backend is refused.
    ok &= Load(device, lookup, fn.vkCmdPushDescriptorSetKHR, "vkCmdPushDescriptorSetKHR");
    ok &= Load(device, lookup, fn.vkCmdPushConstants, "vkCmdPushConstants");
    ok &= Load(device, lookup, fn.vkCmdDispatch, "vkCmdDispatch");
    ok &= Load(device, lookup, fn.vkCmdClearColorImage, "vkCmdClearColorImage");
    ok &= Load(device, lookup, fn.vkCmdCopyImage, "vkCmdCopyImage");
    return ok;
}

// Folds Vulkan results into three codes. Both out-of-memory errors keep their meaning; anything
// else, positive status codes included, becomes FFX_ERROR_BACKEND_API_ERROR.
FfxErrorCode FromVk(VkResult result) {
    switch (result) {
    case VK_SUCCESS:
        return FFX_OK;
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return FFX_ERROR_OUT_OF_MEMORY;
    default:
        return FFX_ERROR_BACKEND_API_ERROR;
    }
}

// Where a pass's use of a caller image puts it, and what the pass does there.
struct PassUse {
    VkImageLayout layout;
    VkPipelineStageFlags stage;
    VkAccessFlags access;
};

// Read and Write share the general layout and the compute stage and differ only in access. Write
// also covers reads, so a shader may load from an image it stores to.
PassUse UseOf(Access access) {
    switch (access) {
    case Access::Read:
        return {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                VK_ACCESS_SHADER_READ_BIT};
    case Access::Write:
        return {VK_IMAGE_LAYOUT_GENERAL, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
    case Access::CopySource:
        return {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_ACCESS_TRANSFER_READ_BIT};
    case Access::CopyDestination:
        return {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_TRANSFER_BIT,
                VK_ACCESS_TRANSFER_WRITE_BIT};
    }
    return {};
}

// What comes after a pass is up to the caller, so images are handed back visible to any kind of
// read or write.
constexpr VkAccessFlags kAnyAccess = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

} // namespace

// A constructor can't return an error, so a missing handle or function ends it early and the
// creator asks Loaded() afterwards. The memory properties are read here once for CreateImage to
// search.
Backend::Backend(const VkDeviceContext& context)
    : device{context.vkDevice}, physical_device{context.vkPhysicalDevice} {
    const PFN_vkGetPhysicalDeviceMemoryProperties memory_function = MemoryPropertiesFunction();
    if (device == VK_NULL_HANDLE || context.vkDeviceProcAddr == nullptr ||
        memory_function == nullptr) {
        return;
    }
    memory_function(physical_device, &memory_properties);
    loaded = LoadFunctions(device, context.vkDeviceProcAddr, fn);
}

// Releases the views of all ring slots, so the GPU must be done with them. Images and pipelines
// are not released here: whoever made them must pass them to DestroyImage and DestroyPipeline
// while the backend still exists.
Backend::~Backend() {
    for (std::vector<VkImageView>& slot : views) {
        for (const VkImageView view : slot) {
            fn.vkDestroyImageView(device, view, nullptr);
        }
    }
}

// Makes an image with its own memory allocation. The out parameter is written only on success; on
// failure everything made so far is released and out keeps its old value.
FfxErrorCode Backend::CreateImage(VkFormat format, u32 width, u32 height,
                                  VkImageUsageFlags usage, Image& out) {
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    Image image{.format = format, .width = width, .height = height};
    if (const VkResult result = fn.vkCreateImage(device, &info, nullptr, &image.image);
        result != VK_SUCCESS) {
        return FromVk(result);
    }
    VkMemoryRequirements requirements{};
    fn.vkGetImageMemoryRequirements(device, image.image, &requirements);
    // Starting at the type count means "none found". With 3 types and memoryTypeBits of binary
    // 110, the loop skips type 0 and takes type 1 unless it is protected, as ordinary images can't
    // be bound to protected memory.
    u32 type = memory_properties.memoryTypeCount;
    for (u32 i = 0; i < memory_properties.memoryTypeCount; ++i) {
        const VkMemoryPropertyFlags flags = memory_properties.memoryTypes[i].propertyFlags;
        if ((requirements.memoryTypeBits & (1u << i)) != 0 &&
            (flags & VK_MEMORY_PROPERTY_PROTECTED_BIT) == 0) {
            type = i;
            break;
        }
    }
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = type;
    // This value stands if no memory type fitted, so the failure path below still runs and reports
    // an API error.
    VkResult result = VK_ERROR_FORMAT_NOT_SUPPORTED;
    if (type < memory_properties.memoryTypeCount) {
        result = fn.vkAllocateMemory(device, &allocate, nullptr, &image.memory);
    }
    if (result == VK_SUCCESS) {
        result = fn.vkBindImageMemory(device, image.image, image.memory, 0);
    }
    if (result != VK_SUCCESS) {
        DestroyImage(image);
        return FromVk(result);
    }
    // Size is filled in only after the bind, together with the total, so owned_bytes counts
    // finished images and DestroyImage can subtract the same amount.
    image.size = requirements.size;
    owned_bytes += image.size;
    out = image;
    return FFX_OK;
}

// Also cleans up after a CreateImage that stopped halfway, hence the null checks. The GPU must no
// longer be using the image.
void Backend::DestroyImage(Image& image) {
    if (image.image != VK_NULL_HANDLE) {
        fn.vkDestroyImage(device, image.image, nullptr);
    }
    if (image.memory != VK_NULL_HANDLE) {
        fn.vkFreeMemory(device, image.memory, nullptr);
    }
    owned_bytes -= image.size;
    image = {};
}

// Builds a compute pipeline in steps, each run only if the ones before succeeded, so the first
// failing result reaches the single cleanup at the end. As the push constant range is always
// declared, push_size must be a nonzero multiple of 4, as Vulkan requires.
FfxErrorCode Backend::CreatePipeline(std::span<const u32> code,
                                     std::span<const VkDescriptorType> bindings, u32 push_size,
                                     Pipeline& out) {
    std::vector<VkDescriptorSetLayoutBinding> layout_bindings;
    for (u32 i = 0; i < bindings.size(); ++i) {
        VkDescriptorSetLayoutBinding& binding = layout_bindings.emplace_back();
        // The position in the span is the binding number in the shader: three types become
        // bindings 0, 1 and 2. PushImages numbers its writes the same way, so both must get the
        // same list.
        binding.binding = i;
        binding.descriptorType = bindings[i];
        binding.descriptorCount = 1;
        binding.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
    }
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    // Lets descriptors be recorded straight into the command buffer by PushImages, with no
    // descriptor pool or sets to manage.
    set_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
    set_info.bindingCount = static_cast<u32>(layout_bindings.size());
    set_info.pBindings = layout_bindings.data();
    Pipeline pipeline;
    VkResult result =
        fn.vkCreateDescriptorSetLayout(device, &set_info, nullptr, &pipeline.set_layout);
    const VkPushConstantRange push{.stageFlags = VK_SHADER_STAGE_COMPUTE_BIT,
                                   .offset = 0,
                                   .size = push_size};
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &pipeline.set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push;
    if (result == VK_SUCCESS) {
        result = fn.vkCreatePipelineLayout(device, &layout_info, nullptr, &pipeline.layout);
    }
    VkShaderModule module = VK_NULL_HANDLE;
    VkShaderModuleCreateInfo module_info{};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the size in bytes, while the span counts 32-bit words.
    module_info.codeSize = code.size_bytes();
    module_info.pCode = code.data();
    if (result == VK_SUCCESS) {
        result = fn.vkCreateShaderModule(device, &module_info, nullptr, &module);
    }
    if (result == VK_SUCCESS) {
        VkComputePipelineCreateInfo pipeline_info{};
        pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
        pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
        pipeline_info.stage.module = module;
        pipeline_info.stage.pName = "main";
        pipeline_info.layout = pipeline.layout;
        result = fn.vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pipeline_info, nullptr,
                                             &pipeline.pipeline);
        // The module is needed only while the pipeline is being created, so it goes whether or not
        // that succeeded.
        fn.vkDestroyShaderModule(device, module, nullptr);
    }
    if (result != VK_SUCCESS) {
        DestroyPipeline(pipeline);
        return FromVk(result);
    }
    out = pipeline;
    return FFX_OK;
}

// Takes partly built pipelines too, skipping null handles, which is how CreatePipeline cleans up
// after a failure.
void Backend::DestroyPipeline(Pipeline& pipeline) {
    if (pipeline.pipeline != VK_NULL_HANDLE) {
        fn.vkDestroyPipeline(device, pipeline.pipeline, nullptr);
    }
    if (pipeline.layout != VK_NULL_HANDLE) {
        fn.vkDestroyPipelineLayout(device, pipeline.layout, nullptr);
    }
    if (pipeline.set_layout != VK_NULL_HANDLE) {
        fn.vkDestroyDescriptorSetLayout(device, pipeline.set_layout, nullptr);
    }
    pipeline = {};
}

// Call once per dispatch, before its first View. It moves to the next ring slot and destroys the
// views made there kViewRing dispatches ago, so the GPU must have finished that dispatch by now.
void Backend::BeginDispatch() {
    view_slot = (view_slot + 1) % kViewRing;
    for (const VkImageView view : views[view_slot]) {
        fn.vkDestroyImageView(device, view, nullptr);
    }
    views[view_slot].clear();
}

// The new view belongs to the current ring slot and callers must not destroy it; it lasts until
// BeginDispatch comes round to that slot or the backend ends. On failure it returns a null handle
// and stores nothing.
VkImageView Backend::View(VkImage image, VkFormat format) {
    VkImageViewCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.image = image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (fn.vkCreateImageView(device, &info, nullptr, &view) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    views[view_slot].push_back(view);
    return view;
}

// Covers the colour aspect of mip level 0 and layer 0 only, and changes no queue ownership.
void Backend::ImageBarrier(VkCommandBuffer cmd, VkImage image, VkPipelineStageFlags src_stage,
                           VkAccessFlags src_access, VkPipelineStageFlags dst_stage,
                           VkAccessFlags dst_access, VkImageLayout from, VkImageLayout to) {
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.srcAccessMask = src_access;
    barrier.dstAccessMask = dst_access;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    fn.vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &barrier);
}

// Moves each caller image from the layout of its stated state to the one its pass needs. The
// source side names all commands and all writes because the caller's earlier work is unknown here.
void Backend::EnterResources(VkCommandBuffer cmd, const PassImages& images) {
    for (std::size_t i = 0; i < images.resources.size(); ++i) {
        const FfxResource& resource = *images.resources[i];
        const bool undefined = (resource.description.flags & FFX_RESOURCE_FLAGS_UNDEFINED) != 0;
        const PassUse use = UseOf(images.accesses[i]);
        // Entering from the undefined layout lets the driver drop the old contents, so it is
        // chosen only when the resource carries the flag for it.
        ImageBarrier(cmd, static_cast<VkImage>(resource.resource),
                     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT, use.stage,
                     use.access,
                     undefined ? VK_IMAGE_LAYOUT_UNDEFINED : LayoutOfState(resource.state),
                     use.layout);
    }
}

// The mirror of EnterResources and must get the same PassImages, since the old layout is worked
// out again from the access. An image in COPY_SRC state used with Access::Write goes from
// transfer-source to general and back. Images flagged undefined also end in the layout of their
// stated state.
void Backend::LeaveResources(VkCommandBuffer cmd, const PassImages& images) {
    for (std::size_t i = 0; i < images.resources.size(); ++i) {
        const FfxResource& resource = *images.resources[i];
        const PassUse use = UseOf(images.accesses[i]);
        ImageBarrier(cmd, static_cast<VkImage>(resource.resource), use.stage, use.access,
                     VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, kAnyAccess, use.layout,
                     LayoutOfState(resource.state));
    }
}

// Readies an effect's own image for compute. The first call has no contents to keep, so it comes
// from the undefined layout with no access to wait for; later calls stay in the general layout and
// only order this pass after earlier ones. Whoever uses the image in between must leave it in that
// layout.
void Backend::EnterOwned(VkCommandBuffer cmd, Image& image) {
    const VkAccessFlags any = VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT |
                              VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    ImageBarrier(cmd, image.image,
                 VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
                 image.entered ? any : 0, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                 VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT,
                 image.entered ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_UNDEFINED,
                 VK_IMAGE_LAYOUT_GENERAL);
    // Set while recording, not when the GPU runs the barrier, so command buffers must be submitted
    // in the order they were recorded.
    image.entered = true;
}

// Binds one view per entry of bindings, so image_views must be at least as long. The images must
// already be in the general layout, as EnterOwned and the Read and Write accesses leave them. No
// sampler is set here or in the set layout, so the types must be ones that need none.
void Backend::PushImages(VkCommandBuffer cmd, const Pipeline& pipeline,
                         std::span<const VkDescriptorType> bindings,
                         std::span<const VkImageView> image_views) {
    // Sized up front because the writes keep pointers to these elements, which growth would move.
    std::vector<VkDescriptorImageInfo> infos(bindings.size());
    std::vector<VkWriteDescriptorSet> writes(bindings.size());
    for (u32 i = 0; i < bindings.size(); ++i) {
        infos[i].imageView = image_views[i];
        infos[i].imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        writes[i].dstBinding = i;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = bindings[i];
        writes[i].pImageInfo = &infos[i];
    }
    fn.vkCmdPushDescriptorSetKHR(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline.layout, 0,
                                 static_cast<u32>(writes.size()), writes.data());
}

// Gives null until the create entry has succeeded and again after the destroy entry. It works on
// any copy of the interface, since the flag is read from the shared scratch memory.
Backend* BackendOf(const FfxInterface& backend_interface) {
    if (backend_interface.scratchBuffer == nullptr || !HeaderOf(backend_interface)->created) {
        return nullptr;
    }
    return StorageOf(backend_interface);
}

VkFormat ToVkFormat(FfxUInt32 surface_format) {
    for (const FormatPair& pair : kFormats) {
        if (pair.surface == surface_format) {
            return pair.vulkan;
        }
    }
    return VK_FORMAT_UNDEFINED;
}

// Compares whole values, not bits. GENERIC_READ, 4 | 16 = 20, has its own case, but COMPUTE_READ |
// PIXEL_READ = 12 matches none and gets the general layout, as do COMMON and UNORDERED_ACCESS.
VkImageLayout LayoutOfState(FfxUInt32 state) {
    switch (state) {
    case FFX_RESOURCE_STATE_COMPUTE_READ:
    case FFX_RESOURCE_STATE_PIXEL_READ:
    case FFX_RESOURCE_STATE_GENERIC_READ:
        return VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    case FFX_RESOURCE_STATE_COPY_SRC:
        return VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    case FFX_RESOURCE_STATE_COPY_DEST:
        return VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    case FFX_RESOURCE_STATE_RENDER_TARGET:
        return VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    case FFX_RESOURCE_STATE_DEPTH_ATTACHMENT:
        return VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    case FFX_RESOURCE_STATE_PRESENT:
        return VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
    default:
        return VK_IMAGE_LAYOUT_GENERAL;
    }
}

} // namespace FfxVk

// The physical device plays no part in the size. A count of 0 is sized as 1, though
// ffxGetInterfaceVK itself turns 0 down.
std::size_t ffxGetScratchMemorySizeVK(VkPhysicalDevice, std::size_t maxContexts) {
    return FfxVk::kContextBytes * std::max<std::size_t>(maxContexts, 1);
}

// Hands back the same pointer, so the record must stay alive until ffxGetInterfaceVK has copied
// it.
FfxDevice ffxGetDeviceVK(VkDeviceContext* vkDeviceContext) {
    return vkDeviceContext;
}

// Checks everything before it writes, so a failed call leaves both the interface and the scratch
// memory untouched. Don't call it on scratch memory that holds a live backend: it resets the
// created flag without destroying anything.
FfxErrorCode ffxGetInterfaceVK(FfxInterface* backendInterface, FfxDevice device,
                               void* scratchBuffer, std::size_t scratchBufferSize,
                               std::size_t maxContexts) {
    if (backendInterface == nullptr || scratchBuffer == nullptr) {
        return FFX_ERROR_INVALID_POINTER;
    }
    if (device == nullptr) {
        return FFX_ERROR_NULL_DEVICE;
    }
    if (reinterpret_cast<std::uintptr_t>(scratchBuffer) % FfxVk::kScratchAlignment != 0) {
        return FFX_ERROR_INVALID_ALIGNMENT;
    }
    if (maxContexts == 0 || scratchBufferSize < ffxGetScratchMemorySizeVK(nullptr, maxContexts)) {
        return FFX_ERROR_INSUFFICIENT_MEMORY;
    }
    auto* header = static_cast<FfxVk::ScratchHeader*>(scratchBuffer);
    header->context = *static_cast<const VkDeviceContext*>(device);
    header->created = false;
    *backendInterface = FfxInterface{
        .fpCreateBackendContext = FfxVk::CreateBackendContext,
        .fpDestroyBackendContext = FfxVk::DestroyBackendContext,
        .device = &header->context,
        .scratchBuffer = scratchBuffer,
        .scratchBufferSize = scratchBufferSize,
        .maxContexts = static_cast<FfxUInt32>(maxContexts),
    };
    return FFX_OK;
}

FfxCommandList ffxGetCommandListVK(VkCommandBuffer cmdBuf) {
    return cmdBuf;
}

// Formats outside the table come back as FFX_SURFACE_FORMAT_UNKNOWN, so callers should check for
// that value.
FfxSurfaceFormat ffxGetSurfaceFormatVK(VkFormat format) {
    for (const FfxVk::FormatPair& pair : FfxVk::kFormats) {
        if (pair.vulkan == format) {
            return pair.surface;
        }
    }
    return FFX_SURFACE_FORMAT_UNKNOWN;
}

// Derives the description from how the image was created. Storage plus colour attachment usage
// gives 2 | 1 = 3, and additionalUsages adds bits that the create info doesn't show. A null image
// gives an all-zero description, whose type is NONE. To let contents be discarded, the caller sets
// the flag on the result.
FfxResourceDescription ffxGetImageResourceDescriptionVK(VkImage image,
                                                        const VkImageCreateInfo& createInfo,
                                                        FfxResourceUsage additionalUsages) {
    if (image == VK_NULL_HANDLE) {
        return {};
    }
    FfxUInt32 usage = FFX_RESOURCE_USAGE_READ_ONLY | additionalUsages;
    if ((createInfo.usage & VK_IMAGE_USAGE_STORAGE_BIT) != 0) {
        usage |= FFX_RESOURCE_USAGE_UAV;
    }
    if ((createInfo.usage & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) != 0) {
        usage |= FFX_RESOURCE_USAGE_RENDERTARGET;
    }
    if ((createInfo.usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) != 0) {
        usage |= FFX_RESOURCE_USAGE_DEPTHTARGET;
    }
    return FfxResourceDescription{
        .type = FFX_RESOURCE_TYPE_TEXTURE2D,
        .format = ffxGetSurfaceFormatVK(createInfo.format),
        .width = createInfo.extent.width,
        .height = createInfo.extent.height,
        .depth = createInfo.arrayLayers,
        .mipCount = createInfo.mipLevels,
        .flags = FFX_RESOURCE_FLAGS_NONE,
        .usage = usage,
    };
}

FfxResource ffxGetResourceVK(void* vkResource, FfxResourceDescription description,
                             const wchar_t* name, FfxResourceStates state) {
    FfxResource resource{};
    resource.resource = vkResource;
    resource.description = description;
    resource.state = state;
    if (name != nullptr) {
        // Copies at most 63 characters. The zeroed array supplies the terminator, which wcsncpy
        // does not add when it cuts a longer name.
        std::wcsncpy(resource.name, name, kFfxResourceNameLength - 1);
    }
    return resource;
}
