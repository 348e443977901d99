#pragma once

// The FSR 4 Vulkan backend: a context built inside a block of memory the
// caller owns, one compute pipeline per model pass (its set layout read from
// the pass's SPIR-V), the model's resources, a three-slice constant ring and
// the jobs recorded into the caller's command buffer. The model context
// (fsr4_model.h) drives it through the callback table that context creation
// fills; the upscaler drives it through the exported functions below.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <vulkan/vulkan_core.h>

namespace Fsr4 {

inline constexpr std::uint32_t kPassCount = 16;
inline constexpr std::uint32_t kPrePass = 0;
inline constexpr std::uint32_t kPostPass = 13;
inline constexpr std::uint32_t kRcasPass = 14;
inline constexpr std::uint32_t kSpdPass = 15;
inline constexpr std::uint32_t kBindingCount = 44;
inline constexpr std::uint64_t kContextMemorySize = 7'088'896;
inline constexpr std::uint32_t kEffectId = 22;
inline constexpr std::uint32_t kNoResource = 0xffffffff;

// Results of the callbacks.
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kNullPointer = static_cast<std::int32_t>(0x80000000);
inline constexpr std::int32_t kBadSize = static_cast<std::int32_t>(0x80000002);
inline constexpr std::int32_t kUnknownKind = static_cast<std::int32_t>(0x80000009);
inline constexpr std::int32_t kInvalidArgument = static_cast<std::int32_t>(0x8000000a);
inline constexpr std::int32_t kTableFull = static_cast<std::int32_t>(0x8000000b);
inline constexpr std::int32_t kVulkanFailed = static_cast<std::int32_t>(0x8000000d);

constexpr bool IsImagePass(std::uint32_t pass) {
    return pass == kPrePass || pass >= kPostPass;
}

struct ShaderCode {
    const void* code;
    std::uint64_t size;
    const char* entry; // null: "main"
};
static_assert(sizeof(ShaderCode) == 24);

struct CreateDescription {
    VkDevice device;
    VkPhysicalDevice physical_device;
    const VkAllocationCallbacks* allocator;
    ShaderCode shaders[kPassCount];
    const void* initializer;
    std::uint64_t initializer_size;
    const void* pre_weights;
    std::uint64_t pre_weights_size;
    void* memory;
    std::uint64_t memory_size;
};
static_assert(offsetof(CreateDescription, shaders) == 0x18);
static_assert(offsetof(CreateDescription, initializer) == 0x198);
static_assert(offsetof(CreateDescription, pre_weights) == 0x1a8);
static_assert(offsetof(CreateDescription, memory) == 0x1b8);
static_assert(offsetof(CreateDescription, memory_size) == 0x1c0);

struct ExternalImageState {
    std::uint32_t size; // 48
    std::uint32_t reserved;
    VkImage image;
    VkImageView view;
    std::uint32_t layout;
    std::uint32_t stage;
    std::uint32_t access;
    std::uint32_t final_layout;
    std::uint32_t final_stage;
    std::uint32_t final_access;
};
static_assert(sizeof(ExternalImageState) == 48);
static_assert(offsetof(ExternalImageState, layout) == 0x18);
static_assert(offsetof(ExternalImageState, final_access) == 0x2c);

// What a resource is made from (creation) or what the caller hands over
// (registration); both read the same 48 bytes.
struct ResourceDescription {
    std::uint32_t type; // 0 buffer, 1 and 2 two-dimensional image
    std::uint32_t format;
    std::uint32_t width;
    std::uint32_t height;
    std::uint8_t reserved[24];
    const void* data;
    std::uint64_t data_size;
};
static_assert(sizeof(ResourceDescription) == 56);
static_assert(offsetof(ResourceDescription, data) == 40);

struct Registration {
    std::uint64_t handle; // VkBuffer, or the VkImageView whose state was set
    std::uint32_t type;
    std::uint32_t format;
    std::uint32_t width;
    std::uint32_t height;
    std::uint8_t reserved[16];
    std::uint32_t state; // bit 1 storage writes, bit 2 sampled reads
    std::uint32_t reserved2;
};
static_assert(sizeof(Registration) == 48);
static_assert(offsetof(Registration, state) == 40);

inline constexpr std::uint32_t kStateStorage = 2;
inline constexpr std::uint32_t kStateSampled = 4;

struct ResourceHandle {
    std::uint64_t handle; // image view of an image, buffer of a buffer
    std::uint8_t reserved[40];
};
static_assert(sizeof(ResourceHandle) == 48);

struct ResourceInfo {
    std::uint32_t type; // 2 image, 0 buffer
    std::uint32_t width;
    std::uint32_t height;
    std::uint32_t depth;
    std::uint32_t mips;
    std::uint32_t reserved[3];
};
static_assert(sizeof(ResourceInfo) == 32);

struct ConstantAllocation {
    std::uint64_t offset;
    std::uint64_t zero;
    std::uint32_t size;
    std::uint8_t reserved[28];
};
static_assert(sizeof(ConstantAllocation) == 48);

struct DeviceCapabilities {
    std::uint32_t version; // 100
    std::uint32_t reserved;
    std::uint8_t half_float;
    std::uint8_t int8_dot_product;
    std::uint8_t rest[30];
};
static_assert(offsetof(DeviceCapabilities, half_float) == 8);

struct MemoryUsage {
    std::uint64_t used;
    std::uint64_t zero;
};

struct PipelineDescription {
    std::uint64_t reserved;
    std::uint32_t pass;
    std::uint32_t reserved2;
    const wchar_t* name;
};
static_assert(offsetof(PipelineDescription, pass) == 8);
static_assert(offsetof(PipelineDescription, name) == 16);

struct PipelineState {
    std::uint32_t pipeline; // pass + 1
    std::uint32_t reserved[15];
};

enum class JobKind : std::uint32_t { Clear = 0, Copy = 1, Compute = 2 };

inline constexpr std::uint32_t kStorageBufferTag = 11;

struct Job {
    JobKind kind;
    // Clear.
    std::uint32_t clear_target;
    float clear_colour[4];
    // Copy.
    std::uint32_t copy_source;
    std::uint32_t copy_source_offset;
    std::uint32_t copy_destination;
    std::uint32_t copy_destination_offset;
    std::uint32_t copy_size;
    // Compute.
    std::uint32_t pipeline; // pass + 1
    std::uint32_t groups[3];
    std::uint32_t sampled_count;
    std::uint32_t sampled[21];
    std::uint32_t storage_count;
    std::uint32_t storage[13];
    std::uint32_t storage_buffer_count;
    std::uint32_t storage_buffer;
    std::uint32_t storage_buffer_tag;
    std::uint32_t input_count;
    std::uint32_t inputs[2];
    std::uint32_t output_count;
    std::uint32_t outputs[2];
    std::uint32_t constant_count;
    ConstantAllocation constants[2];
};

struct ModelContextHead;

// The callback table: 21 entries, then the context memory, its size and the
// backend context. Every callback takes a record that begins with a copy of
// this table.
struct InterfaceTable {
    std::uint32_t (*get_sdk_version)(ModelContextHead*);
    std::int32_t (*get_effect_gpu_mem_usage)(ModelContextHead*, std::uint32_t, MemoryUsage*);
    std::int32_t (*create_backend_ctx)(ModelContextHead*, std::uint32_t, const void*,
                                       std::uint32_t*);
    std::int32_t (*get_device_caps)(ModelContextHead*, DeviceCapabilities*);
    std::int32_t (*destroy_backend_ctx)(ModelContextHead*, std::uint32_t);
    std::int32_t (*create_res)(ModelContextHead*, const ResourceDescription*, std::uint32_t,
                               std::uint32_t*);
    std::int32_t (*register_res)(ModelContextHead*, const Registration*, std::uint32_t,
                                 std::uint32_t*);
    ResourceHandle (*get_res)(ModelContextHead*, std::uint32_t);
    std::int32_t (*unregister_res)(ModelContextHead*, VkCommandBuffer, std::uint32_t);
    std::int32_t (*reg_static_res)(ModelContextHead*);
    ResourceInfo (*get_res_desc)(ModelContextHead*, std::uint32_t);
    std::int32_t (*destroy_res)(ModelContextHead*, std::uint32_t);
    std::int32_t (*map_res)(ModelContextHead*, std::uint32_t, void**);
    std::int32_t (*unmap_res)(ModelContextHead*, std::uint32_t);
    std::int32_t (*stage_cbuf)(ModelContextHead*, const void*, std::uint32_t,
                               ConstantAllocation*);
    std::int32_t (*create_pipeline)(ModelContextHead*, const void*, const PipelineDescription*,
                                    const void*, PipelineState*);
    std::int32_t (*destroy_pipeline)(ModelContextHead*, PipelineState*);
    std::int32_t (*schedule_job)(ModelContextHead*, const Job*);
    std::int32_t (*execute_jobs)(ModelContextHead*, VkCommandBuffer);
    std::int32_t (*swap_chain)(ModelContextHead*);
    void (*reg_cb_alloc)(ModelContextHead*);
    void* memory;
    std::uint64_t memory_size;
    void* context;
};
static_assert(sizeof(InterfaceTable) == 192);
static_assert(offsetof(InterfaceTable, memory) == 21 * 8);

// The start of every record handed to the callbacks.
struct ModelContextHead {
    InterfaceTable table;
};

// What the device offers of FSR 4's needs: the one record the backend, the
// FSR 4 upscaler and the FSR 4.1.1 path decide on. The backend fills it from
// what the physical device supports (ReadDeviceCaps), the upscaler from what
// the instance enabled; tests may stand a record in (SetDeviceCapabilities).
struct DeviceCaps {
    bool half_float;
    bool int8;
    bool integer_dot_product;
    bool compute_derivatives_linear;
    bool int16;
    bool storage_image_extended_formats;
    bool storage_write_without_format;
    bool formats_sample_and_filter;
    // Not a need of the FSR 4 passes; the FSR 4.1.1 runner's passes need it.
    bool mixed_float_dot_product;
};

DeviceCaps ReadDeviceCaps(VkPhysicalDevice physical_device);
// Whether the formats the passes sample (rgba16f, rgba8 unorm, r32f) can be
// sampled with linear filtering in optimal tiling.
bool FormatsSampleAndFilter(VkPhysicalDevice physical_device);
// The stand-in record when one is set.
std::optional<DeviceCaps> DeviceCapsStandIn();
// The record the backend's creation checks: the stand-in when one is set, else
// the device's own.
DeviceCaps CurrentDeviceCaps(VkPhysicalDevice physical_device);
// The backend's verdict on a record: VK_SUCCESS, VK_ERROR_FEATURE_NOT_PRESENT
// (half float, 8-bit integers, integer dot product) or
// VK_ERROR_FORMAT_NOT_SUPPORTED (the rest).
VkResult CheckDeviceCaps(const DeviceCaps& caps);
// The features the upscaler asks for before it offers or runs FSR 4: half
// float, 8-bit and 16-bit integers, integer dot product, linear compute
// derivatives and storage images of extended formats.
bool HasFsr4Features(const DeviceCaps& caps);
// The same and the mixed float dot product, for FSR 4.1.1.
bool HasFsr411Features(const DeviceCaps& caps);
// The Vulkan names of the features above that `caps` lacks, comma-separated
// (with the mixed float dot product when `fsr411`); empty when none.
std::string MissingFeatures(const DeviceCaps& caps, bool fsr411);
// Replaces what the device reports, for every later creation and check; null
// restores the device's own record.
void SetDeviceCapabilities(const DeviceCaps* caps);
DeviceCaps FullDeviceCaps();

// The layout check of one pass's SPIR-V; with `bindings` the accepted bindings
// are appended (at most kBindingCount) and `declared` marks them.
VkResult ReflectShaderLayout(const void* code, std::uint64_t size, std::uint32_t pass,
                             VkDescriptorSetLayoutBinding* bindings, std::uint32_t* binding_count,
                             std::uint8_t* declared);

// Half precision, mantissa truncated.
std::uint16_t FloatToHalf(float value);

} // namespace Fsr4

extern "C" {
std::uint64_t ffxFsr4VkGetScratchMemorySize();
VkResult ffxFsr4VkCreateContext(const Fsr4::CreateDescription* description,
                                Fsr4::InterfaceTable* table);
void ffxFsr4VkDestroyContext(void* context);
VkResult ffxFsr4VkBeginFrame(Fsr4::InterfaceTable* table, std::uint64_t frame);
VkResult ffxFsr4VkRetireFrame(Fsr4::InterfaceTable* table, std::uint64_t completed_frame);
VkResult ffxFsr4VkSetExternalImageState(Fsr4::InterfaceTable* table,
                                        const Fsr4::ExternalImageState* state);
VkResult ffxFsr4VkValidateShaderLayout(const Fsr4::ShaderCode* shader, std::uint32_t pass);
VkImage ffxFsr4VkGetImage(const Fsr4::ModelContextHead* record, std::uint32_t index);
std::uint32_t ffxFsr4VkGetWidth(const Fsr4::ModelContextHead* record, std::uint32_t index);
std::uint32_t ffxFsr4VkGetHeight(const Fsr4::ModelContextHead* record, std::uint32_t index);
std::uint32_t ffxFsr4VkNeedsInitialTransition(const Fsr4::ModelContextHead* record,
                                              std::uint32_t index);
void ffxFsr4VkMarkImageInitialized(Fsr4::ModelContextHead* record, std::uint32_t index);
const void* ffxFsr4VkGetModelInitializer(const Fsr4::ModelContextHead* record,
                                         std::uint64_t* size);
const void* ffxFsr4VkGetPrePassWeights(const Fsr4::ModelContextHead* record,
                                       std::uint64_t* size);
}
