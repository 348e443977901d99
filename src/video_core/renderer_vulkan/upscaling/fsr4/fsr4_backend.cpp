// The FSR 4 backend context: creation inside the caller's block, the device
// check, resources, registration of the caller's images, the constant ring
// and the frame slots.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include <spirv-tools/libspirv.h>

#include "common/log.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_context.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace Fsr4 {
namespace {

// The stand-in record of the tests, guarded by its lock.
std::mutex caps_mutex;
std::optional<DeviceCaps> caps_override;

// The formats the image passes sample with linear filtering.
constexpr VkFormat kSampledFormats[] = {VK_FORMAT_R16G16B16A16_SFLOAT, VK_FORMAT_R8G8B8A8_UNORM,
                                        VK_FORMAT_R32_SFLOAT};

bool EnvOn(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

struct FormatCode {
    std::uint32_t code;
    VkFormat format;
};
constexpr FormatCode kFormats[] = {
    {3, VK_FORMAT_R32G32B32A32_SFLOAT}, {4, VK_FORMAT_R16G16B16A16_SFLOAT},
    {7, VK_FORMAT_R8_UINT},             {8, VK_FORMAT_R32_UINT},
    {10, VK_FORMAT_R8G8B8A8_UNORM},     {16, VK_FORMAT_B10G11R11_UFLOAT_PACK32},
    {18, VK_FORMAT_R16G16_SFLOAT},      {19, VK_FORMAT_R16G16_UINT},
    {21, VK_FORMAT_R16_SFLOAT},         {25, VK_FORMAT_R8_UNORM},
    {28, VK_FORMAT_R32_SFLOAT},
};

VkFormat FormatFromCode(std::uint32_t code) {
    for (const FormatCode& entry : kFormats) {
        if (entry.code == code) {
            return entry.format;
        }
    }
    return VK_FORMAT_UNDEFINED;
}

std::uint32_t FindMemoryType(const BackendContext& context, std::uint32_t allowed,
                             VkMemoryPropertyFlags required) {
    VkPhysicalDeviceMemoryProperties properties{};
    Api().vkGetPhysicalDeviceMemoryProperties(context.physical_device, &properties);
    for (std::uint32_t type = 0; type < properties.memoryTypeCount; ++type) {
        if ((allowed & (1u << type)) != 0 &&
            (properties.memoryTypes[type].propertyFlags & required) == required) {
            return type;
        }
    }
    return ~0u;
}

VkResult MakeBuffer(BackendContext& context, VkDeviceSize size, VkBufferUsageFlags usage,
                    VkMemoryPropertyFlags required, VkBuffer* buffer, VkDeviceMemory* memory,
                    VkDeviceSize* allocation_size) {
    if (size == 0 || buffer == nullptr || memory == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (const VkResult result = Api().vkCreateBuffer(context.device, &info, context.allocator, buffer);
        result != VK_SUCCESS) {
        *buffer = VK_NULL_HANDLE;
        return result;
    }
    VkMemoryRequirements requirements{};
    Api().vkGetBufferMemoryRequirements(context.device, *buffer, &requirements);
    const std::uint32_t type = FindMemoryType(context, requirements.memoryTypeBits, required);
    VkResult result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    if (type != ~0u) {
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.allocationSize = requirements.size;
        allocate.memoryTypeIndex = type;
        result = Api().vkAllocateMemory(context.device, &allocate, context.allocator, memory);
        if (result == VK_SUCCESS) {
            result = Api().vkBindBufferMemory(context.device, *buffer, *memory, 0);
            if (result != VK_SUCCESS) {
                Api().vkFreeMemory(context.device, *memory, context.allocator);
            }
        }
    }
    if (result != VK_SUCCESS) {
        Api().vkDestroyBuffer(context.device, *buffer, context.allocator);
        *buffer = VK_NULL_HANDLE;
        *memory = VK_NULL_HANDLE;
        return result;
    }
    if (allocation_size != nullptr) {
        *allocation_size = requirements.size;
    }
    return VK_SUCCESS;
}

void FreeBuffer(const BackendContext& context, VkBuffer& buffer, VkDeviceMemory& memory) {
    if (buffer != VK_NULL_HANDLE) {
        Api().vkDestroyBuffer(context.device, buffer, context.allocator);
    }
    if (memory != VK_NULL_HANDLE) {
        Api().vkFreeMemory(context.device, memory, context.allocator);
    }
    buffer = VK_NULL_HANDLE;
    memory = VK_NULL_HANDLE;
}

void DestroyResource(const BackendContext& context, Resource& resource) {
    if (!resource.external) {
        if (resource.view != VK_NULL_HANDLE) {
            Api().vkDestroyImageView(context.device, resource.view, context.allocator);
        }
        if (resource.image != VK_NULL_HANDLE) {
            Api().vkDestroyImage(context.device, resource.image, context.allocator);
        }
        FreeBuffer(context, resource.buffer, resource.memory);
    }
    resource = Resource{};
}

void DestroyUploads(BackendContext& context) {
    for (std::uint32_t index = 0; index < context.upload_count; ++index) {
        FreeBuffer(context, context.uploads[index].buffer, context.uploads[index].memory);
    }
    context.upload_count = 0;
}

void DestroyPipeline(const BackendContext& context, PipelineRecord& record) {
    if (record.pipeline != VK_NULL_HANDLE) {
        Api().vkDestroyPipeline(context.device, record.pipeline, context.allocator);
    }
    if (record.layout != VK_NULL_HANDLE) {
        Api().vkDestroyPipelineLayout(context.device, record.layout, context.allocator);
    }
    if (record.set_layout != VK_NULL_HANDLE) {
        Api().vkDestroyDescriptorSetLayout(context.device, record.set_layout, context.allocator);
    }
    record = PipelineRecord{};
}

void DestroyPipelinesAndResources(BackendContext& context) {
    for (PipelineRecord& record : context.pipelines) {
        DestroyPipeline(context, record);
    }
    for (std::uint32_t index = 0; index < context.resource_count; ++index) {
        DestroyResource(context, context.resources[index]);
    }
    context.resource_count = 0;
    DestroyUploads(context);
}

bool SpirvValid(const void* code, std::uint64_t size) {
    spv_context tools = spvContextCreate(SPV_ENV_VULKAN_1_2);
    if (tools == nullptr) {
        return false;
    }
    spv_const_binary_t binary{static_cast<const std::uint32_t*>(code), size / 4};
    spv_diagnostic diagnostic = nullptr;
    const spv_result_t result = spvValidate(tools, &binary, &diagnostic);
    if (diagnostic != nullptr) {
        LOG_WARNING("Render.Vulkan", "FSR 4 pass rejected by the validator: {}",
                    diagnostic->error);
        spvDiagnosticDestroy(diagnostic);
    }
    spvContextDestroy(tools);
    return result == SPV_SUCCESS;
}

VkResult CopyShader(BackendContext& context, std::uint32_t pass, const ShaderCode& shader) {
    if (shader.code == nullptr) {
        return shader.size == 0 ? VK_SUCCESS : VK_ERROR_INVALID_SHADER_NV;
    }
    if (shader.size == 0 || shader.size % 4 != 0) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    ShaderCopy& copy = context.shaders[pass];
    copy.code = static_cast<std::uint32_t*>(std::malloc(shader.size));
    if (copy.code == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    std::memcpy(copy.code, shader.code, shader.size);
    copy.size = shader.size;
    const char* entry = shader.entry != nullptr ? shader.entry : "main";
    std::snprintf(copy.entry, sizeof(copy.entry), "%s", entry);
    if (const VkResult layout = ReflectShaderLayout(copy.code, copy.size, pass, nullptr, nullptr,
                                                    nullptr);
        layout != VK_SUCCESS) {
        return layout;
    }
    return SpirvValid(copy.code, copy.size) ? VK_SUCCESS : VK_ERROR_INVALID_SHADER_NV;
}

VkResult CopyBlob(const void* data, std::uint64_t size, BlobCopy& copy) {
    if ((data == nullptr) != (size == 0)) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (data == nullptr) {
        return VK_SUCCESS;
    }
    copy.data = std::malloc(size);
    if (copy.data == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    std::memcpy(copy.data, data, size);
    copy.size = size;
    return VK_SUCCESS;
}

VkResult MakeSampler(BackendContext& context) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = VK_FILTER_LINEAR;
    info.minFilter = VK_FILTER_LINEAR;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
    info.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.minLod = 0.0f;
    info.maxLod = 1000.0f;
    return Api().vkCreateSampler(context.device, &info, context.allocator, &context.sampler);
}

VkResult MakePools(BackendContext& context) {
    const VkDescriptorPoolSize sizes[] = {
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1024}, {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 64},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1344},  {VK_DESCRIPTOR_TYPE_SAMPLER, 64},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 832},
    };
    VkDescriptorPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    info.maxSets = 64;
    info.poolSizeCount = static_cast<std::uint32_t>(std::size(sizes));
    info.pPoolSizes = sizes;
    for (VkDescriptorPool& pool : context.pools) {
        if (const VkResult result =
                Api().vkCreateDescriptorPool(context.device, &info, context.allocator, &pool);
            result != VK_SUCCESS) {
            return result;
        }
    }
    return VK_SUCCESS;
}

void StartProfiling(BackendContext& context) {
    if (!EnvOn("QUARN_FSR4_PROFILE")) {
        return;
    }
    VkPhysicalDeviceProperties properties{};
    Api().vkGetPhysicalDeviceProperties(context.physical_device, &properties);
    context.profile.period = properties.limits.timestampPeriod;
    VkQueryPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    info.queryType = VK_QUERY_TYPE_TIMESTAMP;
    info.queryCount = kQueriesPerSlot * kFrameSlots;
    if (Api().vkCreateQueryPool(context.device, &info, context.allocator, &context.profile.pool) !=
        VK_SUCCESS) {
        context.profile.pool = VK_NULL_HANDLE;
    }
}

VkResult CheckDevice(BackendContext& context) {
    context.caps = CurrentDeviceCaps(context.physical_device);
    return CheckDeviceCaps(context.caps);
}

VkResult Build(BackendContext& context, const CreateDescription& description) {
    if (const VkResult result = CheckDevice(context); result != VK_SUCCESS) {
        return result;
    }
    for (std::uint32_t pass = 0; pass < kPassCount; ++pass) {
        if (const VkResult result = CopyShader(context, pass, description.shaders[pass]);
            result != VK_SUCCESS) {
            return result;
        }
    }
    if (const VkResult result = CopyBlob(description.initializer, description.initializer_size,
                                         context.initializer);
        result != VK_SUCCESS) {
        return result;
    }
    if (const VkResult result = CopyBlob(description.pre_weights, description.pre_weights_size,
                                         context.pre_weights);
        result != VK_SUCCESS) {
        return result;
    }
    if (const VkResult result = MakeSampler(context); result != VK_SUCCESS) {
        return result;
    }
    StartProfiling(context);
    if (const VkResult result =
            MakeBuffer(context, kStagingSize,
                       VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                       &context.staging, &context.staging_memory, &context.staging_allocation);
        result != VK_SUCCESS) {
        return result;
    }
    void* mapped = nullptr;
    if (const VkResult result = Api().vkMapMemory(context.device, context.staging_memory, 0,
                                                  VK_WHOLE_SIZE, 0, &mapped);
        result != VK_SUCCESS) {
        return result;
    }
    context.staging_map = static_cast<std::uint8_t*>(mapped);
    context.current_slot = kNoSlot;
    return MakePools(context);
}

BackendContext* FromTable(const InterfaceTable* table) {
    return table == nullptr ? nullptr : static_cast<BackendContext*>(table->context);
}

// Callbacks.

std::uint32_t CbGetSdkVersion(ModelContextHead*) {
    return 0x800000;
}

std::int32_t CbGetEffectGpuMemUsage(ModelContextHead* record, std::uint32_t, MemoryUsage* out) {
    BackendContext* context = Backend(record);
    if (context == nullptr || out == nullptr) {
        return kNullPointer;
    }
    VkDeviceSize used = context->staging_allocation;
    for (std::uint32_t index = 0; index < context->resource_count; ++index) {
        if (!context->resources[index].external) {
            used += context->resources[index].allocation_size;
        }
    }
    for (std::uint32_t index = 0; index < context->upload_count; ++index) {
        used += context->uploads[index].allocation_size;
    }
    *out = MemoryUsage{used, 0};
    return kOk;
}

VkResult BuildPipeline(BackendContext& context, std::uint32_t pass, bool statistics);

std::int32_t CbCreateBackendCtx(ModelContextHead* record, std::uint32_t effect, const void*,
                                std::uint32_t* out_id) {
    BackendContext* context = Backend(record);
    if (effect != kEffectId || context == nullptr || out_id == nullptr) {
        return kInvalidArgument;
    }
    *out_id = 0;
    context->job_count = 0;
    for (const ShaderCopy& shader : context->shaders) {
        if (shader.code == nullptr) {
            return kInvalidArgument;
        }
    }
    const bool statistics = EnvOn("QUARN_FSR4_STATS");
    for (std::uint32_t pass = 0; pass < kPassCount; ++pass) {
        if (BuildPipeline(*context, pass, statistics) != VK_SUCCESS) {
            for (std::uint32_t built = 0; built <= pass; ++built) {
                DestroyPipeline(*context, context->pipelines[built]);
            }
            context->job_count = 0;
            return kVulkanFailed;
        }
    }
    return kOk;
}

void PrintPipelineStats(const BackendContext& context, std::uint32_t pass, VkPipeline pipeline) {
    const auto executables = reinterpret_cast<PFN_vkGetPipelineExecutablePropertiesKHR>(
        Api().vkGetDeviceProcAddr(context.device, "vkGetPipelineExecutablePropertiesKHR"));
    const auto statistics = reinterpret_cast<PFN_vkGetPipelineExecutableStatisticsKHR>(
        Api().vkGetDeviceProcAddr(context.device, "vkGetPipelineExecutableStatisticsKHR"));
    if (executables == nullptr || statistics == nullptr) {
        return;
    }
    VkPipelineExecutableInfoKHR executable{};
    executable.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_INFO_KHR;
    executable.pipeline = pipeline;
    executable.executableIndex = 0;
    std::uint32_t count = 0;
    if (statistics(context.device, &executable, &count, nullptr) != VK_SUCCESS || count == 0) {
        return;
    }
    VkPipelineExecutableStatisticKHR blank{};
    blank.sType = VK_STRUCTURE_TYPE_PIPELINE_EXECUTABLE_STATISTIC_KHR;
    std::vector<VkPipelineExecutableStatisticKHR> values(count, blank);
    if (statistics(context.device, &executable, &count, values.data()) != VK_SUCCESS) {
        return;
    }
    std::printf("FSR 4 pass %u:", pass);
    for (std::uint32_t index = 0; index < count; ++index) {
        const VkPipelineExecutableStatisticKHR& value = values[index];
        if (value.format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_BOOL32_KHR) {
            std::printf(" %s=%u", value.name, value.value.b32);
        } else if (value.format == VK_PIPELINE_EXECUTABLE_STATISTIC_FORMAT_UINT64_KHR) {
            std::printf(" %s=%llu", value.name,
                        static_cast<unsigned long long>(value.value.u64));
        }
    }
    std::printf("\n");
}

VkResult BuildPipeline(BackendContext& context, std::uint32_t pass, bool statistics) {
    const ShaderCopy& shader = context.shaders[pass];
    if (shader.size < 4 || shader.size % 4 != 0) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    PipelineRecord& record = context.pipelines[pass];
    VkDescriptorSetLayoutBinding bindings[kBindingCount]{};
    std::uint32_t binding_count = 0;
    if (const VkResult result = ReflectShaderLayout(shader.code, shader.size, pass, bindings,
                                                    &binding_count, record.declared);
        result != VK_SUCCESS) {
        return result;
    }
    if (binding_count == 0) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    std::sort(bindings, bindings + binding_count,
              [](const auto& a, const auto& b) { return a.binding < b.binding; });
    for (std::uint32_t index = 0; index < binding_count; ++index) {
        if (bindings[index].binding == 35) {
            bindings[index].pImmutableSamplers = &context.sampler;
        }
    }
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = binding_count;
    set_info.pBindings = bindings;
    VkResult result = Api().vkCreateDescriptorSetLayout(context.device, &set_info,
                                                        context.allocator, &record.set_layout);
    if (result != VK_SUCCESS) {
        return result;
    }
    VkPipelineLayoutCreateInfo layout_info{};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &record.set_layout;
    result = Api().vkCreatePipelineLayout(context.device, &layout_info, context.allocator,
                                          &record.layout);
    if (result != VK_SUCCESS) {
        return result;
    }
    VkShaderModuleCreateInfo module_info{};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    module_info.codeSize = shader.size;
    module_info.pCode = shader.code;
    VkShaderModule module = VK_NULL_HANDLE;
    result = Api().vkCreateShaderModule(context.device, &module_info, context.allocator, &module);
    if (result != VK_SUCCESS) {
        return result;
    }
    VkComputePipelineCreateInfo pipeline_info{};
    pipeline_info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    if (statistics) {
        pipeline_info.flags = VK_PIPELINE_CREATE_CAPTURE_STATISTICS_BIT_KHR;
    }
    pipeline_info.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    pipeline_info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    pipeline_info.stage.module = module;
    pipeline_info.stage.pName = shader.entry;
    pipeline_info.layout = record.layout;
    result = Api().vkCreateComputePipelines(context.device, VK_NULL_HANDLE, 1, &pipeline_info,
                                            context.allocator, &record.pipeline);
    Api().vkDestroyShaderModule(context.device, module, context.allocator);
    if (result != VK_SUCCESS) {
        record.pipeline = VK_NULL_HANDLE;
        return result;
    }
    if (statistics) {
        PrintPipelineStats(context, pass, record.pipeline);
    }
    record.image_pass = IsImagePass(pass);
    return VK_SUCCESS;
}

std::int32_t CbGetDeviceCaps(ModelContextHead* record, DeviceCapabilities* out) {
    BackendContext* context = Backend(record);
    if (context == nullptr || out == nullptr) {
        return kNullPointer;
    }
    *out = DeviceCapabilities{};
    out->version = 100;
    out->half_float = context->caps.half_float;
    out->int8_dot_product = context->caps.int8 && context->caps.integer_dot_product;
    return kOk;
}

std::int32_t CbDestroyBackendCtx(ModelContextHead* record, std::uint32_t) {
    BackendContext* context = Backend(record);
    if (context == nullptr) {
        return kNullPointer;
    }
    if (Api().vkDeviceWaitIdle(context->device) != VK_SUCCESS) {
        context->job_count = 0;
        return kVulkanFailed;
    }
    DestroyPipelinesAndResources(*context);
    context->job_count = 0;
    std::int32_t result = kOk;
    for (VkDescriptorPool pool : context->pools) {
        if (pool != VK_NULL_HANDLE && Api().vkResetDescriptorPool(context->device, pool, 0) != VK_SUCCESS) {
            result = kVulkanFailed;
        }
    }
    std::fill(std::begin(context->slots), std::end(context->slots), FrameSlot{});
    context->current_slot = kNoSlot;
    return result;
}

std::int32_t CreateImage(BackendContext& context, const ResourceDescription& description,
                         Resource& resource) {
    const VkFormat format = FormatFromCode(description.format);
    if (description.width == 0 || format == VK_FORMAT_UNDEFINED ||
        (description.type == 2 && description.height == 0)) {
        return kInvalidArgument;
    }
    const std::uint32_t height = std::max(description.height, 1u);
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {description.width, height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                 VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    resource.kind = ResourceKind::Image;
    resource.format = format;
    resource.width = description.width;
    resource.height = height;
    if (Api().vkCreateImage(context.device, &info, context.allocator, &resource.image) !=
        VK_SUCCESS) {
        resource = Resource{};
        return kVulkanFailed;
    }
    VkMemoryRequirements requirements{};
    Api().vkGetImageMemoryRequirements(context.device, resource.image, &requirements);
    const std::uint32_t type = FindMemoryType(context, requirements.memoryTypeBits,
                                              VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = requirements.size;
    allocate.memoryTypeIndex = type;
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = resource.image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (type == ~0u ||
        Api().vkAllocateMemory(context.device, &allocate, context.allocator, &resource.memory) !=
            VK_SUCCESS ||
        Api().vkBindImageMemory(context.device, resource.image, resource.memory, 0) != VK_SUCCESS ||
        Api().vkCreateImageView(context.device, &view_info, context.allocator, &resource.view) !=
            VK_SUCCESS) {
        DestroyResource(context, resource);
        return kVulkanFailed;
    }
    resource.allocation_size = requirements.size;
    resource.needs_initial_transition = true;
    return kOk;
}

std::int32_t CreateBuffer(BackendContext& context, const ResourceDescription& description,
                          Resource& resource) {
    const std::uint64_t initial_size = description.data_size;
    if (initial_size == 0 && description.data != nullptr) {
        return kBadSize;
    }
    const bool uploads = initial_size > 0 && description.data != nullptr;
    if (uploads && context.upload_count >= kMaxUploads) {
        return kTableFull;
    }
    const VkDeviceSize size =
        initial_size > 0 ? initial_size : 4ull * std::max(description.width, 1u);
    resource.kind = ResourceKind::Buffer;
    resource.buffer_size = size;
    if (MakeBuffer(context, size,
                   VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                       VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                   VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, &resource.buffer, &resource.memory,
                   &resource.allocation_size) != VK_SUCCESS) {
        resource = Resource{};
        return kVulkanFailed;
    }
    if (!uploads) {
        return kOk;
    }
    Upload upload{};
    upload.target = context.resource_count;
    upload.size = size;
    void* mapped = nullptr;
    if (MakeBuffer(context, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                   VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
                   &upload.buffer, &upload.memory, &upload.allocation_size) != VK_SUCCESS ||
        Api().vkMapMemory(context.device, upload.memory, 0, VK_WHOLE_SIZE, 0, &mapped) !=
            VK_SUCCESS) {
        FreeBuffer(context, upload.buffer, upload.memory);
        DestroyResource(context, resource);
        return kVulkanFailed;
    }
    std::memcpy(mapped, description.data, size);
    Api().vkUnmapMemory(context.device, upload.memory);
    context.uploads[context.upload_count++] = upload;
    return kOk;
}

std::int32_t CbCreateRes(ModelContextHead* record, const ResourceDescription* description,
                         std::uint32_t, std::uint32_t* out_index) {
    BackendContext* context = Backend(record);
    if (context == nullptr || out_index == nullptr) {
        return kNullPointer;
    }
    *out_index = kNoResource;
    if (description == nullptr) {
        return kNullPointer;
    }
    if (context->resource_count >= kMaxResources) {
        return kTableFull;
    }
    Resource& resource = context->resources[context->resource_count];
    resource = Resource{};
    std::int32_t result = kUnknownKind;
    if (description->type == 0) {
        result = CreateBuffer(*context, *description, resource);
    } else if (description->type == 1 || description->type == 2) {
        result = CreateImage(*context, *description, resource);
    }
    if (result != kOk) {
        return result;
    }
    *out_index = context->resource_count++;
    return kOk;
}

const ExternalImageState* FindExternal(const BackendContext& context, VkImageView view) {
    for (std::uint32_t index = 0; index < context.external_count; ++index) {
        if (context.external[index].view == view) {
            return &context.external[index];
        }
    }
    return nullptr;
}

std::int32_t CbRegisterRes(ModelContextHead* record, const Registration* description,
                           std::uint32_t, std::uint32_t* out_index) {
    BackendContext* context = Backend(record);
    if (context == nullptr || out_index == nullptr) {
        return kNullPointer;
    }
    *out_index = kNoResource;
    if (description == nullptr || description->handle == 0) {
        return kOk;
    }
    if (context->resource_count >= kMaxResources) {
        return kTableFull;
    }
    Resource resource{};
    resource.external = true;
    if (description->type == 0) {
        if (description->width == 0) {
            return kBadSize;
        }
        resource.kind = ResourceKind::Buffer;
        resource.buffer = reinterpret_cast<VkBuffer>(description->handle);
        resource.buffer_size = description->width;
    } else if (description->type == 1 || description->type == 2) {
        const VkFormat format = FormatFromCode(description->format);
        if (description->width == 0 || format == VK_FORMAT_UNDEFINED ||
            (description->type == 2 && description->height == 0)) {
            return kInvalidArgument;
        }
        const auto view = reinterpret_cast<VkImageView>(description->handle);
        const ExternalImageState* state = FindExternal(*context, view);
        if (state == nullptr) {
            return kInvalidArgument;
        }
        resource.kind = ResourceKind::Image;
        resource.image = state->image;
        resource.view = view;
        resource.format = format;
        resource.width = description->width;
        resource.height = std::max(description->height, 1u);
        resource.state = description->state;
        resource.layout = static_cast<VkImageLayout>(state->layout);
        resource.stage = state->stage;
        resource.access = state->access;
        resource.final_layout = static_cast<VkImageLayout>(state->final_layout);
        resource.final_stage = state->final_stage;
        resource.final_access = state->final_access;
        resource.has_state = true;
    } else {
        return kUnknownKind;
    }
    context->resources[context->resource_count] = resource;
    *out_index = context->resource_count++;
    return kOk;
}

ResourceHandle CbGetRes(ModelContextHead* record, std::uint32_t index) {
    ResourceHandle handle{};
    const BackendContext* context = Backend(record);
    if (context == nullptr || index >= context->resource_count) {
        return handle;
    }
    const Resource& resource = context->resources[index];
    if (resource.kind == ResourceKind::Image) {
        handle.handle = reinterpret_cast<std::uint64_t>(resource.view);
    } else if (resource.kind == ResourceKind::Buffer) {
        handle.handle = reinterpret_cast<std::uint64_t>(resource.buffer);
    }
    return handle;
}

std::int32_t CbUnregisterRes(ModelContextHead* record, VkCommandBuffer command_buffer,
                             std::uint32_t) {
    BackendContext* context = Backend(record);
    if (context == nullptr || command_buffer == VK_NULL_HANDLE) {
        return kNullPointer;
    }
    for (std::uint32_t index = 0; index < context->resource_count; ++index) {
        Resource& resource = context->resources[index];
        if (!resource.external || !resource.has_state || !resource.transitioned) {
            continue;
        }
        ImageBarrier(command_buffer, resource.image, resource.layout, resource.final_layout,
                     resource.access, resource.final_access, resource.stage, resource.final_stage);
        resource.layout = resource.final_layout;
        resource.stage = resource.final_stage;
        resource.access = resource.final_access;
        resource.transitioned = false;
    }
    std::uint32_t kept_jobs = 0;
    for (std::uint32_t index = 0; index < context->job_count; ++index) {
        const Job& job = context->jobs[index];
        if (job.kind == JobKind::Clear && job.clear_target < context->resource_count &&
            context->resources[job.clear_target].kind != ResourceKind::Empty &&
            !context->resources[job.clear_target].external) {
            context->jobs[kept_jobs++] = job;
        }
    }
    context->job_count = kept_jobs;
    std::uint32_t kept = 0;
    for (std::uint32_t index = 0; index < context->resource_count; ++index) {
        if (!context->resources[index].external) {
            context->resources[kept++] = context->resources[index];
        }
    }
    for (std::uint32_t index = kept; index < context->resource_count; ++index) {
        context->resources[index] = Resource{};
    }
    context->resource_count = kept;
    // The states describe this frame's images; a view may be destroyed and its
    // handle reused before the next frame.
    context->external_count = 0;
    return kOk;
}

std::int32_t CbRegStaticRes(ModelContextHead*) {
    return kOk;
}

ResourceInfo CbGetResDesc(ModelContextHead* record, std::uint32_t index) {
    ResourceInfo info{};
    const BackendContext* context = Backend(record);
    if (context == nullptr || index >= context->resource_count) {
        return info;
    }
    const Resource& resource = context->resources[index];
    if (resource.kind == ResourceKind::Image) {
        info = ResourceInfo{2, resource.width, resource.height, 1, 1, {}};
    } else if (resource.kind == ResourceKind::Buffer) {
        info = ResourceInfo{0, static_cast<std::uint32_t>(resource.buffer_size), 1, 1, 1, {}};
    }
    return info;
}

std::int32_t CbDestroyRes(ModelContextHead* record, std::uint32_t index) {
    BackendContext* context = Backend(record);
    if (context == nullptr) {
        return kNullPointer;
    }
    if (index >= context->resource_count || context->resources[index].external ||
        context->resources[index].kind == ResourceKind::Empty) {
        return kInvalidArgument;
    }
    DestroyResource(*context, context->resources[index]);
    return kOk;
}

std::int32_t CbMapRes(ModelContextHead* record, std::uint32_t index, void** out) {
    BackendContext* context = Backend(record);
    if (context == nullptr || out == nullptr) {
        return kNullPointer;
    }
    if (index >= context->resource_count ||
        context->resources[index].kind != ResourceKind::Buffer ||
        context->resources[index].memory == VK_NULL_HANDLE) {
        return kInvalidArgument;
    }
    return Api().vkMapMemory(context->device, context->resources[index].memory, 0, VK_WHOLE_SIZE,
                             0, out) == VK_SUCCESS
               ? kOk
               : kVulkanFailed;
}

std::int32_t CbUnmapRes(ModelContextHead* record, std::uint32_t index) {
    BackendContext* context = Backend(record);
    if (context == nullptr) {
        return kNullPointer;
    }
    if (index >= context->resource_count ||
        context->resources[index].kind != ResourceKind::Buffer ||
        context->resources[index].memory == VK_NULL_HANDLE) {
        return kInvalidArgument;
    }
    Api().vkUnmapMemory(context->device, context->resources[index].memory);
    return kOk;
}

std::int32_t CbStageCbuf(ModelContextHead* record, const void* data, std::uint32_t size,
                         ConstantAllocation* out) {
    BackendContext* context = Backend(record);
    if (context == nullptr || data == nullptr || out == nullptr) {
        return kNullPointer;
    }
    if (size == 0 || size > kSliceSize) {
        return kBadSize;
    }
    if (context->current_slot >= kFrameSlots || !context->slots[context->current_slot].in_use) {
        return kInvalidArgument;
    }
    FrameSlot& slot = context->slots[context->current_slot];
    const std::uint64_t offset = (std::uint64_t{slot.constant_bytes} + 255) & ~std::uint64_t{255};
    if (offset > kSliceSize || size > kSliceSize - offset) {
        return kTableFull;
    }
    const std::uint64_t start = context->current_slot * kSliceSize + offset;
    std::memcpy(context->staging_map + start, data, size);
    slot.constant_bytes = static_cast<std::uint32_t>(offset + size);
    *out = ConstantAllocation{.offset = start, .zero = 0, .size = size, .reserved = {}};
    return kOk;
}

// The pass a pipeline description names: a number at the end of its name, or
// PRE, POST, RCAS, SPD inside it; else its pass field.
std::uint32_t PassFromDescription(const PipelineDescription& description) {
    if (const wchar_t* name = description.name; name != nullptr) {
        std::size_t length = 0;
        while (name[length] != 0 && length < 1024) {
            ++length;
        }
        std::size_t digits = length;
        while (digits > 0 && name[digits - 1] >= L'0' && name[digits - 1] <= L'9') {
            --digits;
        }
        if (digits < length && length - digits <= 4) {
            std::uint32_t number = 0;
            for (std::size_t at = digits; at < length; ++at) {
                number = number * 10 + static_cast<std::uint32_t>(name[at] - L'0');
            }
            return number;
        }
        const std::wstring_view text{name, length};
        if (text.find(L"POST") != std::wstring_view::npos) {
            return kPostPass;
        }
        if (text.find(L"PRE") != std::wstring_view::npos) {
            return kPrePass;
        }
        if (text.find(L"RCAS") != std::wstring_view::npos) {
            return kRcasPass;
        }
        if (text.find(L"SPD") != std::wstring_view::npos) {
            return kSpdPass;
        }
    }
    return description.pass;
}

std::int32_t CbCreatePipeline(ModelContextHead* record, const void*,
                              const PipelineDescription* description, const void*,
                              PipelineState* out) {
    BackendContext* context = Backend(record);
    if (context == nullptr || out == nullptr || description == nullptr) {
        return kNullPointer;
    }
    *out = PipelineState{};
    const std::uint32_t pass = PassFromDescription(*description);
    if (pass >= kPassCount) {
        return kInvalidArgument;
    }
    if (context->shaders[pass].code == nullptr ||
        context->pipelines[pass].pipeline == VK_NULL_HANDLE) {
        return kVulkanFailed;
    }
    out->pipeline = pass + 1;
    return kOk;
}

std::int32_t CbDestroyPipeline(ModelContextHead*, PipelineState* state) {
    if (state != nullptr) {
        state->pipeline = 0;
    }
    return kOk;
}

std::int32_t CbSwapChain(ModelContextHead*) {
    return kOk;
}

void CbRegCbAlloc(ModelContextHead*) {}

const Resource* CreatedImage(const ModelContextHead* record, std::uint32_t index) {
    const BackendContext* context = Backend(record);
    if (context == nullptr || index >= context->resource_count) {
        return nullptr;
    }
    const Resource& resource = context->resources[index];
    return resource.kind == ResourceKind::Image && !resource.external ? &resource : nullptr;
}

} // namespace

DeviceCaps ReadDeviceCaps(VkPhysicalDevice physical_device) {
    DeviceCaps caps{};
    std::uint32_t count = 0;
    Api().vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    Api().vkEnumerateDeviceExtensionProperties(physical_device, nullptr, &count, extensions.data());
    const auto has = [&extensions](const char* name) {
        return std::any_of(extensions.begin(), extensions.end(), [name](const auto& e) {
            return std::strcmp(e.extensionName, name) == 0;
        });
    };
    const bool derivatives = has("VK_KHR_compute_shader_derivatives");
    const bool mixed_dot = has("VK_VALVE_shader_mixed_float_dot_product");
    // The device enables the mixed dot product only with its f16-into-f32 form.
    vk::PhysicalDeviceShaderMixedFloatDotProductFeaturesVALVE mixed_dot_features{};
    // The extension's feature record is the earlier vendor one under a new name.
    VkPhysicalDeviceComputeShaderDerivativesFeaturesNV derivative_features{};
    derivative_features.sType =
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_NV;
    derivative_features.pNext = mixed_dot ? &mixed_dot_features : nullptr;
    VkPhysicalDeviceVulkan12Features features12{};
    features12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
    features12.pNext = derivatives ? static_cast<void*>(&derivative_features)
                       : mixed_dot ? static_cast<void*>(&mixed_dot_features)
                                   : nullptr;
    VkPhysicalDeviceVulkan13Features features13{};
    features13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
    features13.pNext = &features12;
    VkPhysicalDeviceFeatures2 features{};
    features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
    features.pNext = &features13;
    Api().vkGetPhysicalDeviceFeatures2(physical_device, &features);
    caps.half_float = features12.shaderFloat16;
    caps.int8 = features12.shaderInt8;
    caps.integer_dot_product = features13.shaderIntegerDotProduct;
    caps.compute_derivatives_linear = derivatives && derivative_features.computeDerivativeGroupLinear;
    caps.int16 = features.features.shaderInt16;
    caps.storage_image_extended_formats = features.features.shaderStorageImageExtendedFormats;
    caps.storage_write_without_format = features.features.shaderStorageImageWriteWithoutFormat;
    caps.mixed_float_dot_product =
        mixed_dot && mixed_dot_features.shaderMixedFloatDotProductFloat16AccFloat32;
    caps.formats_sample_and_filter = FormatsSampleAndFilter(physical_device);
    return caps;
}

bool FormatsSampleAndFilter(VkPhysicalDevice physical_device) {
    constexpr VkFormatFeatureFlags kNeeded =
        VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
    return std::all_of(std::begin(kSampledFormats), std::end(kSampledFormats),
                       [physical_device, kNeeded](VkFormat format) {
                           VkFormatProperties properties{};
                           Api().vkGetPhysicalDeviceFormatProperties(physical_device, format,
                                                                     &properties);
                           return (properties.optimalTilingFeatures & kNeeded) == kNeeded;
                       });
}

std::optional<DeviceCaps> DeviceCapsStandIn() {
    std::scoped_lock lock{caps_mutex};
    return caps_override;
}

DeviceCaps CurrentDeviceCaps(VkPhysicalDevice physical_device) {
    if (const std::optional<DeviceCaps> stand_in = DeviceCapsStandIn()) {
        return *stand_in;
    }
    return ReadDeviceCaps(physical_device);
}

VkResult CheckDeviceCaps(const DeviceCaps& caps) {
    if (!caps.half_float || !caps.int8 || !caps.integer_dot_product) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    if (!caps.compute_derivatives_linear || !caps.int16 || !caps.storage_image_extended_formats ||
        !caps.storage_write_without_format || !caps.formats_sample_and_filter) {
        return VK_ERROR_FORMAT_NOT_SUPPORTED;
    }
    return VK_SUCCESS;
}

bool HasFsr4Features(const DeviceCaps& caps) {
    return caps.half_float && caps.int8 && caps.int16 && caps.integer_dot_product &&
           caps.compute_derivatives_linear && caps.storage_image_extended_formats;
}

bool HasFsr411Features(const DeviceCaps& caps) {
    return HasFsr4Features(caps) && caps.mixed_float_dot_product;
}

std::string MissingFeatures(const DeviceCaps& caps, bool fsr411) {
    struct Feature {
        bool DeviceCaps::*present;
        const char* name;
    };
    static constexpr Feature kFeatures[] = {
        {&DeviceCaps::half_float, "shaderFloat16"},
        {&DeviceCaps::int8, "shaderInt8"},
        {&DeviceCaps::int16, "shaderInt16"},
        {&DeviceCaps::integer_dot_product, "shaderIntegerDotProduct"},
        {&DeviceCaps::compute_derivatives_linear,
         "VK_KHR_compute_shader_derivatives (computeDerivativeGroupLinear)"},
        {&DeviceCaps::storage_image_extended_formats, "shaderStorageImageExtendedFormats"},
        {&DeviceCaps::mixed_float_dot_product, "VK_VALVE_shader_mixed_float_dot_product"},
    };
    std::string missing;
    for (const Feature& feature : kFeatures) {
        const bool wanted = fsr411 || feature.present != &DeviceCaps::mixed_float_dot_product;
        if (wanted && !(caps.*feature.present)) {
            missing += missing.empty() ? "" : ", ";
            missing += feature.name;
        }
    }
    return missing;
}

void SetDeviceCapabilities(const DeviceCaps* caps) {
    std::scoped_lock lock{caps_mutex};
    caps_override = caps != nullptr ? std::optional{*caps} : std::nullopt;
}

DeviceCaps FullDeviceCaps() {
    return DeviceCaps{true, true, true, true, true, true, true, true, true};
}

void CollectTimestamps(BackendContext& context, std::uint32_t slot) {
    Profile& profile = context.profile;
    const std::uint32_t written = profile.written[slot];
    profile.written[slot] = 0;
    if (profile.pool == VK_NULL_HANDLE || written == 0) {
        return;
    }
    std::uint64_t values[kQueriesPerSlot]{};
    if (Api().vkGetQueryPoolResults(context.device, profile.pool, slot * kQueriesPerSlot,
                                    written + 1, sizeof(values), values, sizeof(std::uint64_t),
                                    VK_QUERY_RESULT_64_BIT) != VK_SUCCESS) {
        return;
    }
    for (std::uint32_t index = 0; index < written; ++index) {
        const std::uint32_t pass = profile.passes[slot][index];
        profile.milliseconds[pass] +=
            static_cast<double>(values[index + 1] - values[index]) * profile.period * 1e-6;
        ++profile.samples[pass];
    }
    if (++profile.frames % 300 != 0) {
        return;
    }
    static constexpr const char* kNames[] = {
        "pre",     "model 1",  "model 2",  "model 3",  "model 4", "model 5",
        "model 6", "model 7",  "model 8",  "model 9",  "model 10", "model 11",
        "model 12", "post",    "rcas",     "spd auto exposure"};
    double total = 0.0;
    for (const double milliseconds : profile.milliseconds) {
        total += milliseconds;
    }
    std::printf("FSR 4 profile: %.3f ms/frame over %llu frames\n", total / 300.0, 300ull);
    for (std::uint32_t pass = 0; pass < kTimedPasses; ++pass) {
        if (profile.samples[pass] == 0) {
            continue;
        }
        std::printf("  %6.3f ms/frame  %s\n", profile.milliseconds[pass] / 300.0,
                    pass < kPassCount ? kNames[pass] : "?");
        profile.milliseconds[pass] = 0.0;
        profile.samples[pass] = 0;
    }
    std::fflush(stdout);
}

} // namespace Fsr4

using namespace Fsr4;

extern "C" {

std::uint64_t ffxFsr4VkGetScratchMemorySize() {
    return kContextMemorySize;
}

VkResult ffxFsr4VkCreateContext(const CreateDescription* description, InterfaceTable* table) {
    if (description == nullptr || table == nullptr || description->memory == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *table = InterfaceTable{};
    if (description->memory_size < kContextMemorySize || description->device == VK_NULL_HANDLE ||
        description->physical_device == VK_NULL_HANDLE) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    std::memset(description->memory, 0, description->memory_size);
    auto* context = new (description->memory) BackendContext{};
    context->device = description->device;
    context->physical_device = description->physical_device;
    context->allocator = description->allocator;
    context->current_slot = kNoSlot;
    if (const VkResult result = Build(*context, *description); result != VK_SUCCESS) {
        ffxFsr4VkDestroyContext(context);
        return result;
    }
    *table = InterfaceTable{
        .get_sdk_version = CbGetSdkVersion,
        .get_effect_gpu_mem_usage = CbGetEffectGpuMemUsage,
        .create_backend_ctx = CbCreateBackendCtx,
        .get_device_caps = CbGetDeviceCaps,
        .destroy_backend_ctx = CbDestroyBackendCtx,
        .create_res = CbCreateRes,
        .register_res = CbRegisterRes,
        .get_res = CbGetRes,
        .unregister_res = CbUnregisterRes,
        .reg_static_res = CbRegStaticRes,
        .get_res_desc = CbGetResDesc,
        .destroy_res = CbDestroyRes,
        .map_res = CbMapRes,
        .unmap_res = CbUnmapRes,
        .stage_cbuf = CbStageCbuf,
        .create_pipeline = CbCreatePipeline,
        .destroy_pipeline = CbDestroyPipeline,
        .schedule_job = ScheduleJob,
        .execute_jobs = ExecuteJobs,
        .swap_chain = CbSwapChain,
        .reg_cb_alloc = CbRegCbAlloc,
        .memory = description->memory,
        .memory_size = description->memory_size,
        .context = context,
    };
    return VK_SUCCESS;
}

void ffxFsr4VkDestroyContext(void* memory) {
    if (memory == nullptr) {
        return;
    }
    auto& context = *static_cast<BackendContext*>(memory);
    context.job_count = 0;
    DestroyPipelinesAndResources(context);
    for (ShaderCopy& shader : context.shaders) {
        std::free(shader.code);
        shader = ShaderCopy{};
    }
    std::free(context.initializer.data);
    std::free(context.pre_weights.data);
    context.initializer = BlobCopy{};
    context.pre_weights = BlobCopy{};
    if (context.staging_map != nullptr) {
        Api().vkUnmapMemory(context.device, context.staging_memory);
        context.staging_map = nullptr;
    }
    FreeBuffer(context, context.staging, context.staging_memory);
    for (VkDescriptorPool& pool : context.pools) {
        if (pool != VK_NULL_HANDLE) {
            Api().vkDestroyDescriptorPool(context.device, pool, context.allocator);
        }
        pool = VK_NULL_HANDLE;
    }
    std::fill(std::begin(context.slots), std::end(context.slots), FrameSlot{});
    context.current_slot = kNoSlot;
    if (context.profile.pool != VK_NULL_HANDLE) {
        Api().vkDestroyQueryPool(context.device, context.profile.pool, context.allocator);
        context.profile.pool = VK_NULL_HANDLE;
    }
    if (context.sampler != VK_NULL_HANDLE) {
        Api().vkDestroySampler(context.device, context.sampler, context.allocator);
        context.sampler = VK_NULL_HANDLE;
    }
}

VkResult ffxFsr4VkBeginFrame(InterfaceTable* table, std::uint64_t frame) {
    BackendContext* context = FromTable(table);
    if (context == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (context->current_slot != kNoSlot) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    for (std::uint32_t slot = 0; slot < kFrameSlots; ++slot) {
        if (context->slots[slot].in_use) {
            continue;
        }
        if (context->pools[slot] == VK_NULL_HANDLE ||
            Api().vkResetDescriptorPool(context->device, context->pools[slot], 0) != VK_SUCCESS) {
            return VK_ERROR_DEVICE_LOST;
        }
        context->slots[slot] = FrameSlot{.frame = frame, .constant_bytes = 0, .in_use = 1};
        context->current_slot = slot;
        return VK_SUCCESS;
    }
    return static_cast<VkResult>(1);
}

VkResult ffxFsr4VkRetireFrame(InterfaceTable* table, std::uint64_t completed_frame) {
    BackendContext* context = FromTable(table);
    if (context == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (context->current_slot != kNoSlot) {
        if (context->slots[context->current_slot].frame > completed_frame) {
            return VK_ERROR_VALIDATION_FAILED_EXT;
        }
        context->current_slot = kNoSlot;
    }
    for (std::uint32_t slot = 0; slot < kFrameSlots; ++slot) {
        FrameSlot& frame_slot = context->slots[slot];
        if (!frame_slot.in_use || frame_slot.frame > completed_frame) {
            continue;
        }
        CollectTimestamps(*context, slot);
        if (Api().vkResetDescriptorPool(context->device, context->pools[slot], 0) != VK_SUCCESS) {
            return VK_ERROR_DEVICE_LOST;
        }
        frame_slot = FrameSlot{};
    }
    for (std::uint32_t index = 0; index < context->upload_count;) {
        Upload& upload = context->uploads[index];
        if (!upload.done || upload.frame > completed_frame) {
            ++index;
            continue;
        }
        FreeBuffer(*context, upload.buffer, upload.memory);
        upload = context->uploads[--context->upload_count];
    }
    return VK_SUCCESS;
}

VkResult ffxFsr4VkSetExternalImageState(InterfaceTable* table, const ExternalImageState* state) {
    BackendContext* context = FromTable(table);
    if (context == nullptr || state == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (state->size != sizeof(ExternalImageState) || state->image == VK_NULL_HANDLE ||
        state->view == VK_NULL_HANDLE || state->stage == 0 || state->final_stage == 0 ||
        state->final_layout == VK_IMAGE_LAYOUT_UNDEFINED ||
        state->final_layout == VK_IMAGE_LAYOUT_PREINITIALIZED) {
        return VK_ERROR_VALIDATION_FAILED_EXT;
    }
    for (std::uint32_t index = 0; index < context->external_count; ++index) {
        if (context->external[index].view == state->view) {
            context->external[index] = *state;
            return VK_SUCCESS;
        }
    }
    if (context->external_count >= kMaxExternalImages) {
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    context->external[context->external_count++] = *state;
    return VK_SUCCESS;
}

VkResult ffxFsr4VkValidateShaderLayout(const ShaderCode* shader, std::uint32_t pass) {
    if (shader == nullptr) {
        return VK_ERROR_INVALID_SHADER_NV;
    }
    return ReflectShaderLayout(shader->code, shader->size, pass, nullptr, nullptr, nullptr);
}

VkImage ffxFsr4VkGetImage(const ModelContextHead* record, std::uint32_t index) {
    const Resource* resource = CreatedImage(record, index);
    return resource != nullptr ? resource->image : VK_NULL_HANDLE;
}

std::uint32_t ffxFsr4VkGetWidth(const ModelContextHead* record, std::uint32_t index) {
    const Resource* resource = CreatedImage(record, index);
    return resource != nullptr ? resource->width : 0;
}

std::uint32_t ffxFsr4VkGetHeight(const ModelContextHead* record, std::uint32_t index) {
    const Resource* resource = CreatedImage(record, index);
    return resource != nullptr ? resource->height : 0;
}

std::uint32_t ffxFsr4VkNeedsInitialTransition(const ModelContextHead* record,
                                              std::uint32_t index) {
    const Resource* resource = CreatedImage(record, index);
    return resource != nullptr && resource->needs_initial_transition ? 1 : 0;
}

void ffxFsr4VkMarkImageInitialized(ModelContextHead* record, std::uint32_t index) {
    if (CreatedImage(record, index) != nullptr) {
        Backend(record)->resources[index].needs_initial_transition = false;
    }
}

const void* ffxFsr4VkGetModelInitializer(const ModelContextHead* record, std::uint64_t* size) {
    const BackendContext* context = Backend(record);
    const BlobCopy blob = context != nullptr ? context->initializer : BlobCopy{};
    if (size != nullptr) {
        *size = blob.size;
    }
    return blob.data;
}

const void* ffxFsr4VkGetPrePassWeights(const ModelContextHead* record, std::uint64_t* size) {
    const BackendContext* context = Backend(record);
    const BlobCopy blob = context != nullptr ? context->pre_weights : BlobCopy{};
    if (size != nullptr) {
        *size = blob.size;
    }
    return blob.data;
}

} // extern "C"
