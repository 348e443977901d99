/*
 * Brings up a Vulkan device and keeps the outcome for the rest of the renderer. The private steps
 * pass a FeatureQuery along: one fills it, later ones read it to request extensions and create the
 * logical device. Their results end up in plain fields, which the inline getters return as
 * handles, values or const references without calling Vulkan again. Subsystems take part through
 * the function pointers behind Services(), which have to be set before the construction step that
 * uses them. Teardown depends on the order of the fields, since some handles release themselves
 * and others are raw.
 */
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "shim/window_sdl.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_memory_allocator.h"
#include "video_core/renderer_vulkan/vk_platform.h"

namespace Vulkan {

// Services that later subsystems lend to instance construction. Each is
// optional; an unset one behaves as when the service has nothing to do.
struct InstanceServices {
    // Texture cache: waits until its image reaper has destroyed every image
    // handed to it and frees its spare blocks, so that nothing outlives the
    // allocator.
    void (*flush_image_reaper)() = nullptr;
    // Pipeline cache: sets up the pipeline-binary store and reads the device's
    // global key; returns whether binaries are used.
    bool (*initialize_pipeline_binary_cache)(vk::Device device, bool supported,
                                             vk::PipelineBinaryKeyKHR& key) = nullptr;
    // Device-loss diagnostics: the callback of the address-binding log.
    PFN_vkDebugUtilsMessengerCallbackEXT address_binding_callback = nullptr;
};

// Hands out a mutable reference, so a subsystem registers itself by assigning a pointer. One
// assigned after an Instance has been constructed comes too late for the steps that construction
// has already run.
InstanceServices& Services();

// The process-wide low-video-memory flag, for code without an instance at hand.
extern bool g_low_video_memory;

// Lets vk::Format be the key of an unordered_map by using the enum's own number as the hash.
struct FormatHash {
    // Two different formats never share a hash value, though they can still share a bucket. For
    // example, eR8G8B8A8Unorm has the value 37 and hashes to 37.
    std::size_t operator()(vk::Format format) const {
        return static_cast<std::size_t>(format);
    }
};

// Owns the Vulkan side of the renderer: instance, chosen device, logical
// device and queues, what was queried of the device, the enabled options and
// the memory allocator. Read-only after construction.
class Instance {
public:
    Instance(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
             bool enable_validation, bool enable_crash_diagnostic);
    Instance(Frontend::WindowSDL& window, s32 physical_device_index, bool enable_validation,
             bool enable_crash_diagnostic);
    // The type of the first argument picks between this overload and the one taking two bools:
    // Instance(0, true) passes a device index, while Instance(false, true) only lists devices. An
    // unsigned first argument converts equally well to both and doesn't compile, so cast it to
    // s32.
    Instance(s32 physical_device_index, bool enable_validation);
    // Creates the instance and lists the physical devices; chooses none.
    Instance(bool enable_validation, bool enable_crash_diagnostic);
    // The fields are destroyed after this body has run, the logical device among them. Whatever is
    // held as a raw handle and needs that device, namely the allocator and the test memory, has to
    // be released inside the body.
    ~Instance();

    // A copy would hold the same raw allocator and memory handles and release them a second time.
    // Deleting the copy operations also leaves the class without implicit moves, so references to
    // an Instance stay good for its whole life.
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    vk::Instance GetInstance() const {
        return *instance;
    }
    vk::PhysicalDevice GetPhysicalDevice() const {
        return physical_device;
    }
    // Lends the handle without giving up ownership, so callers must not destroy it. It is a null
    // handle as long as no logical device has been created.
    vk::Device GetDevice() const {
        return *device;
    }
    const vk::PhysicalDeviceProperties& GetProperties() const {
        return properties;
    }
    const vk::PhysicalDeviceMemoryProperties& GetMemoryProperties() const {
        return memory_properties;
    }
    const vk::PhysicalDeviceVulkan11Properties& GetVk11Properties() const {
        return vk11_props;
    }
    const vk::PhysicalDeviceVulkan12Properties& GetVk12Properties() const {
        return vk12_props;
    }
    const vk::PhysicalDeviceVulkan13Properties& GetVk13Properties() const {
        return vk13_props;
    }
    const vk::PhysicalDevicePushDescriptorPropertiesKHR& GetPushDescriptorProperties() const {
        return push_descriptor_props;
    }
    const vk::PhysicalDeviceFeatures& GetCoreFeatures() const {
        return core_features;
    }
    const vk::PhysicalDeviceVulkan12Features& GetVk12Features() const {
        return vk12_features;
    }
    const vk::PhysicalDeviceVulkan13Features& GetVk13Features() const {
        return vk13_features;
    }
    const vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT& GetDynamicState3Features() const {
        return dynamic_state3_features;
    }
    const vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT& GetShaderAtomicFloat2Features() const {
        return shader_atomic_float2_features;
    }
    const vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR&
    GetWorkgroupMemoryExplicitLayoutFeatures() const {
        return workgroup_memory_explicit_layout_features;
    }
    const vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT& GetImage2DViewOf3DFeatures() const {
        return image_2d_view_of_3d_features;
    }
    const vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT& GetListRestartFeatures()
        const {
        return list_restart_features;
    }
    const vk::PhysicalDeviceShaderClockFeaturesKHR& GetShaderClockFeatures() const {
        return shader_clock_features;
    }
    const vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR&
    GetComputeShaderDerivativesFeatures() const {
        return compute_shader_derivatives_features;
    }
    vk::DriverId GetDriverId() const {
        return driver_id;
    }
    const std::string& GetVendorName() const {
        return vendor_name;
    }
    // The allocator belongs to this object. Anything allocated from it has to be freed before the
    // Instance is destroyed.
    VmaAllocator GetAllocator() const {
        return allocator;
    }
    vk::Queue GetPresentQueue() const {
        return present_queue;
    }
    // Vulkan wants submissions to one queue to be serialised by the caller, and these getters do
    // no locking. Where two of them return the same handle, their users have to share one lock.
    vk::Queue GetGraphicsQueue() const {
        return graphics_queue;
    }
    vk::Queue GetSideQueue() const {
        return side_queue;
    }
    vk::Queue GetSparseQueue() const {
        return sparse_queue;
    }
    // Zero is both the initial value and a valid family index, so it can't signal that there is no
    // sparse queue. Test the handle from GetSparseQueue for null instead.
    u32 GetSparseQueueFamilyIndex() const {
        return sparse_queue_family_index;
    }
    const std::vector<vk::PhysicalDevice>& GetPhysicalDevices() const {
        return physical_devices;
    }
    const std::vector<std::string>& GetAvailableExtensions() const {
        return available_extensions;
    }
    u32 GetQueueFamilyIndex() const {
        return queue_family_index;
    }
    // Read this together with IsPipelineBinariesSupported. A key that was never filled in has a
    // keySize of 0 and so carries no bytes.
    const vk::PipelineBinaryKeyKHR& GetPipelineBinaryKey() const {
        return pipeline_binary_key;
    }
    bool IsBlockTexelViewSupported() const {
        return block_texel_view_support;
    }
    u64 GetUsableDeviceMemory() const {
        return usable_device_memory;
    }
    const std::vector<u64>& GetCountedHeaps() const {
        return counted_heaps;
    }

    // This and the getters below read flags that start out false and become true only when a
    // construction step sets them. Test the matching flag before using an extension's commands,
    // structures or shader capabilities, since Vulkan forbids using those of an extension that
    // isn't enabled.
    bool IsCustomBorderColorSupported() const { return custom_border_color; }
    bool IsFragmentShaderBarycentricSupported() const { return fragment_shader_barycentric; }
    bool IsAmdShaderExplicitVertexParameterSupported() const {
        return amd_shader_explicit_vertex_parameter;
    }
    bool IsDepthClipControlSupported() const { return depth_clip_control; }
    bool IsDepthClipEnableSupported() const { return depth_clip_enable; }
    // One flag covers the whole extension, but each dynamic state has its own feature bit. Check
    // the bit in GetDynamicState3Features as well before leaving a particular state dynamic.
    bool IsExtendedDynamicState3Supported() const { return extended_dynamic_state3; }
    bool IsDepthRangeUnrestrictedSupported() const { return depth_range_unrestricted; }
    bool IsVertexInputDynamicStateSupported() const { return vertex_input_dynamic_state; }
    bool IsListRestartSupported() const { return list_restart; }
    bool IsProvokingVertexSupported() const { return provoking_vertex; }
    bool IsShaderStencilExportSupported() const { return shader_stencil_export; }
    bool IsAmdImageLoadStoreLodSupported() const { return amd_image_load_store_lod; }
    bool IsAmdGcnShaderSupported() const { return amd_gcn_shader; }
    bool IsAmdTrinaryMinMaxSupported() const { return amd_trinary_minmax; }
    bool IsNvFramebufferMixedSamplesSupported() const { return nv_framebuffer_mixed_samples; }
    bool IsAmdMixedAttachmentSamplesSupported() const { return amd_mixed_attachment_samples; }
    bool IsShaderAtomicFloatSupported() const { return shader_atomic_float; }
    bool IsShaderAtomicFloat2Supported() const { return shader_atomic_float2; }
    bool IsWorkgroupMemoryExplicitLayoutSupported() const {
        return workgroup_memory_explicit_layout;
    }
    bool IsMaintenance5Supported() const { return maintenance5; }
    bool IsNvCheckpointsSupported() const { return nv_checkpoints; }
    bool IsDeviceFaultSupported() const { return device_fault; }
    bool IsMemoryPrioritySupported() const { return memory_priority; }
    bool IsPageableDeviceLocalMemorySupported() const { return pageable_device_local_memory; }
    // The same condition is exposed as g_low_video_memory for code that has no Instance, so code
    // that changes how one is set has to keep the other in step.
    bool IsLowVideoMemory() const { return low_video_memory; }
    bool IsAddressBindingReportSupported() const { return address_binding_report; }
    bool IsPipelineBinariesSupported() const { return pipeline_binaries; }
    bool IsMaintenance8Supported() const { return maintenance8; }
    bool IsAttachmentFeedbackLoopSupported() const { return attachment_feedback_loop; }
    bool IsImage2DViewOf3DSupported() const { return image_2d_view_of_3d; }
    bool IsImageViewMinLodSupported() const { return image_view_min_lod; }
    bool IsShaderClockSupported() const { return shader_clock; }
    bool IsComputeShaderDerivativesSupported() const { return compute_shader_derivatives; }
    bool IsShaderMixedFloatDotProductSupported() const { return shader_mixed_float_dot_product; }
    bool IsMemoryBudgetSupported() const { return memory_budget; }
    bool IsExternalMemoryHostSupported() const { return external_memory_host; }
    // Sparse binding and sparse residency of buffers were enabled.
    bool IsSparseBufferSupported() const {
        // Both bits are needed: with sparseBinding 1 and sparseResidencyBuffer 0 the result is
        // false, because a buffer could then be bound in pieces but not left partly unbound.
        return core_features.sparseBinding && core_features.sparseResidencyBuffer;
    }

    // The extensions the logical device was created with, in request order.
    const std::vector<const char*>& GetEnabledExtensions() const {
        return enabled_extensions;
    }

    // Compute shaders are built with the device's subgroup size as a requirement.
    bool FixedComputeSubgroupSize() const;

    // Returns a string by value, unlike GetVendorName, which refers to a stored field. Keep the
    // result in a variable rather than a pointer into the temporary.
    std::string GetDriverVersionName() const;

    // Memory figures and reports.
    u64 GetDeviceMemoryUsage() const;
    // Being const, and with no budget field in the class, it can't keep its answer in the object.
    // GetUsableDeviceMemory, in contrast, returns a figure stored during construction.
    u64 GetDeviceMemoryBudgetNow() const;
    void ReportAllocatorMemory() const;

    // Per-format features.
    vk::Flags<vk::FormatFeatureFlagBits2> GetFormatFeatureFlags(vk::Format format) const;
    bool IsFormatSupported(vk::Format format, vk::Flags<vk::FormatFeatureFlagBits2> flags) const;
    vk::Format GetSupportedFormat(vk::Format format,
                                  vk::Flags<vk::FormatFeatureFlagBits2> flags) const;

    // The most extension names a device is created with.
    static constexpr std::size_t kMaxDeviceExtensions = 64;

private:
    // Only declared here, so its contents can change without touching this header. The methods
    // below can therefore take it by reference only.
    struct FeatureQuery;
    using FormatTable = std::unordered_map<vk::Format, vk::FormatProperties3, FormatHash>;

    // Static, so it works from the device passed in and not from physical_device. The finished
    // table is returned by value for the caller to store.
    static FormatTable GetFormatProperties(vk::PhysicalDevice physical_device);

    void ZeroFillMembers();
    void CreateDebugMessenger(bool enable_validation);
    void CollectDeviceParameters();
    void CollectToolingInfo() const;
    bool CreateDevice();
    // Const, so it can't set any of the option flags: what it learns leaves through the query
    // argument. It has to run before the Request methods and CreateLogicalDevice, which take that
    // query as const input.
    void QueryFeatures(FeatureQuery& query) const;
    void QueryProperties();
    bool AddExtension(const char* name);
    void RequestExtensions(const FeatureQuery& query);
    // Takes no FeatureQuery, unlike the Request methods around it, so anything it needs to know
    // about the device has to come from the fields or from a query of its own.
    void RequestDeviceFault();
    void RequestPageableMemory(const FeatureQuery& query);
    void RequestFeatureExtensions(const FeatureQuery& query);
    // Each queue info only points to its array of priorities. The caller has to keep those arrays
    // alive until this returns.
    bool CreateLogicalDevice(const FeatureQuery& query,
                             const std::vector<vk::DeviceQueueCreateInfo>& queue_infos);
    // Has the same signature as the initialize_pipeline_binary_cache service. Being static, it
    // sees no fields, so the device comes in as an argument and the key goes out through the
    // reference.
    static bool InitializePipelineBinaries(vk::Device created, bool supported,
                                           vk::PipelineBinaryKeyKHR& key);
    // Device memory is allocated from a logical device, so this can't run before one exists.
    void HogVideoMemoryForTests();
    // A VMA allocator is built from the instance, the physical device and the logical device, so
    // all three have to exist by now.
    void CreateAllocator();
    void CollectPhysicalMemoryInfo();
    void CollectImageFormatInfo();
    // Returns bool like CreateDevice and CreateLogicalDevice, which lets a failing step give its
    // reason and leave in a single return statement.
    bool DeviceCreationFailed(std::string reason);

    // Declared first so that it is destroyed last. Fields go in reverse order: the device, then
    // the messenger, then the instance, which Vulkan requires to outlive both.
    UniqueInstance instance;
    // Outlives the device, so that what the layer reports while the device
    // goes still reaches it.
    UniqueDebugMessenger debug_messenger;
    // Not owned: physical devices belong to the instance and are never destroyed on their own. The
    // same goes for the handles in physical_devices.
    vk::PhysicalDevice physical_device;
    // Releases itself, but only after the fields declared below it are gone. Those that are raw
    // handles do nothing on destruction, so their order here doesn't free them in time.
    vk::UniqueDevice device;
    vk::PhysicalDeviceProperties properties;
    vk::PhysicalDeviceMemoryProperties memory_properties;
    vk::PhysicalDeviceVulkan11Properties vk11_props;
    vk::PhysicalDeviceVulkan12Properties vk12_props;
    vk::PhysicalDeviceVulkan13Properties vk13_props;
    vk::PhysicalDevicePushDescriptorPropertiesKHR push_descriptor_props;
    vk::PhysicalDeviceFeatures core_features;
    vk::PhysicalDeviceVulkan12Features vk12_features;
    vk::PhysicalDeviceVulkan13Features vk13_features;
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state3_features;
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT shader_atomic_float2_features;
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR
        workgroup_memory_explicit_layout_features;
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT image_2d_view_of_3d_features;
    // Holds separate bits for list topologies and for patch lists, so list_restart alone doesn't
    // tell whether restart works with patches.
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart_features;
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock_features;
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR compute_shader_derivatives_features;
    // Starts at 0, which matches no driver in the Vulkan enumeration, so comparisons with a real
    // driver id fail until it is filled in.
    vk::DriverId driver_id{};
    std::string vendor_name;
    // A raw handle with no destructor of its own. It has to be destroyed by hand while the logical
    // device still exists.
    VmaAllocator allocator = nullptr;
    vk::Queue present_queue;
    vk::Queue graphics_queue;
    vk::Queue side_queue;
    vk::Queue sparse_queue;
    u32 sparse_queue_family_index = 0;
    std::vector<vk::PhysicalDevice> physical_devices;
    std::vector<std::string> available_extensions;
    // The public lookups are const and so can't use operator[], which would insert a missing
    // format. They need find or at, and a decision on what an absent format means.
    FormatTable format_feature_table;
    u32 queue_family_index = 0;
    // The instance was made for a window, with its surface extensions.
    bool presents_to_window = false;
    bool custom_border_color = false;
    bool fragment_shader_barycentric = false;
    bool amd_shader_explicit_vertex_parameter = false;
    bool depth_clip_control = false;
    bool depth_clip_enable = false;
    bool extended_dynamic_state3 = false;
    bool depth_range_unrestricted = false;
    bool vertex_input_dynamic_state = false;
    bool list_restart = false;
    bool provoking_vertex = false;
    bool shader_stencil_export = false;
    bool amd_image_load_store_lod = false;
    bool amd_gcn_shader = false;
    bool amd_trinary_minmax = false;
    bool nv_framebuffer_mixed_samples = false;
    bool amd_mixed_attachment_samples = false;
    bool shader_atomic_float = false;
    bool shader_atomic_float2 = false;
    bool workgroup_memory_explicit_layout = false;
    bool maintenance5 = false;
    bool nv_checkpoints = false;
    bool device_fault = false;
    bool memory_priority = false;
    bool pageable_device_local_memory = false;
    bool low_video_memory = false;
    bool address_binding_report = false;
    bool pipeline_binaries = false;
    vk::PipelineBinaryKeyKHR pipeline_binary_key;
    bool maintenance8 = false;
    bool attachment_feedback_loop = false;
    bool image_2d_view_of_3d = false;
    bool image_view_min_lod = false;
    bool shader_clock = false;
    bool compute_shader_derivatives = false;
    bool shader_mixed_float_dot_product = false;
    bool memory_budget = false;
    bool external_memory_host = false;
    bool block_texel_view_support = false;
    u64 usable_device_memory = 0;
    std::vector<u64> counted_heaps;

    // The extension list given to vkCreateDevice (at most 64 names).
    std::vector<const char*> enabled_extensions;
    // Device memory held by QUARN_TEST_VRAM_HOG_MB, returned before the device goes.
    std::vector<vk::DeviceMemory> held_test_memory;
    // What made device creation fail, for the assertion that ends start-up.
    std::string device_failure;
};

} // namespace Vulkan
