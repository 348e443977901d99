/*
 * Picks a GPU, works out what it offers and brings up the Vulkan device the renderer runs on. The
 * main constructor goes from instance to physical device and then into CreateDevice, which queries
 * features and properties, requests extensions, chooses queues and creates the logical device.
 * Flags set while requesting extensions later decide which feature structures join the device's
 * pNext chain, so that order must hold. Environment variables starting with QUARN_ override
 * several choices. A missing optional extension leaves its flag false, while a missing required
 * one trips an assertion.
 */
#include "video_core/renderer_vulkan/vk_instance.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/ranges.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "video_core/renderer_vulkan/upscaling/vk_dlss.h"
#include "video_core/renderer_vulkan/vk_instance_rules.h"

namespace Vulkan {

// The hook table is one object for the whole process, built on the first call. The code here tests
// a hook for null before using it, so an unset hook skips its step. address_binding_callback and
// initialize_pipeline_binary_cache are read while the main constructor runs, so they take effect
// only if installed before it.
InstanceServices& Services() {
    static InstanceServices services;
    return services;
}

namespace {

// Packed as major << 22 | minor << 12 | patch, so 1.3.0 is 4206592 and versions compare as plain
// integers. With the patch at 0, any 1.3.x device passes: 1.3.250 is 4206842.
constexpr u32 kVersion13 = VK_MAKE_API_VERSION(0, 1, 3, 0);

// Goes through the dynamic dispatcher, so the instance functions must already be loaded when this
// runs. An empty list is not an error here: the main constructor asserts on it, while the
// enumerating constructor keeps it as it is.
std::vector<vk::PhysicalDevice> EnumeratePhysicalDevices(vk::Instance instance) {
    std::vector<VkPhysicalDevice> handles;
    const auto& dld = vk::detail::defaultDispatchLoaderDynamic;
    const vk::Result result = EnumerateAll(handles, [&](u32* count, VkPhysicalDevice* data) {
        return dld.vkEnumeratePhysicalDevices(static_cast<VkInstance>(instance), count, data);
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to enumerate physical devices: {}",
               vk::to_string(result));
    return {handles.begin(), handles.end()};
}

// Accepts null, which getenv returns for an unset variable, and an empty string, whose first
// character is the terminator. Switches that default to on are written as !BeginsWith(value, '0'):
// unset, empty or other text leaves them on, and a leading 0 turns them off.
bool BeginsWith(const char* value, char first) {
    return value != nullptr && value[0] == first;
}

// RequestExtensions uses this to ask for the diagnostic extensions, and RequestDeviceFault lets it
// overrule QUARN_DEVICE_FAULT=0.
bool CheckpointsRequested() {
    const char* checkpoints = std::getenv("QUARN_GPU_CHECKPOINTS");
    return BeginsWith(checkpoints, '1') || BeginsWith(checkpoints, '2');
}

// Links structures into a pNext chain in the order they are added.
class StructureChain {
public:
    // Adding A, B and C gives head A, links A to B to C, and tail C. The chain keeps pointers
    // only, so the structures must stay in place until the Vulkan call that reads them returns.
    // Add a structure once: a second Add clears its link and loses what followed it.
    template <typename T>
    void Add(T& structure) {
        // Vulkan's extensible structures all start with sType and pNext, which is what makes this
        // view through the base structure work. sType is left alone, so it must already be right.
        auto* base = reinterpret_cast<VkBaseOutStructure*>(&structure);
        base->pNext = nullptr;
        if (tail == nullptr) {
            head = base;
        } else {
            tail->pNext = base;
        }
        tail = base;
    }
    // Null while nothing has been added, which Vulkan accepts as an empty chain.
    void* Head() const {
        return head;
    }

private:
    VkBaseOutStructure* head = nullptr;
    VkBaseOutStructure* tail = nullptr;
};

} // namespace

bool g_low_video_memory = false;

// What the device reports of the features the renderer may use. Structures of
// extensions the device lacks stay zero.
struct Instance::FeatureQuery {
    vk::PhysicalDeviceFeatures2 features2;
    vk::PhysicalDeviceVulkan11Features vk11;
    vk::PhysicalDeviceVulkan12Features vk12;
    vk::PhysicalDeviceVulkan13Features vk13;
    vk::PhysicalDeviceRobustness2FeaturesEXT robustness2;
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state3;
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT list_restart;
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2;
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_layout;
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT image_2d_view_of_3d;
    vk::PhysicalDeviceShaderClockFeaturesKHR shader_clock;
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR compute_derivatives;
    vk::PhysicalDeviceShaderMixedFloatDotProductFeaturesVALVE mixed_float_dot;
    vk::PhysicalDevicePipelineBinaryFeaturesKHR pipeline_binary;
    vk::PhysicalDeviceMaintenance5FeaturesKHR maintenance5;
    vk::PhysicalDeviceMemoryPriorityFeaturesEXT memory_priority;
    vk::PhysicalDevicePageableDeviceLocalMemoryFeaturesEXT pageable_memory;
};

// The steps depend on each other: the instance comes first, then the choice of GPU, then its
// extension list, which both the log and CreateDevice read. The memory, format and tooling
// information is collected last, once a logical device exists.
Instance::Instance(const Frontend::WindowSystemInfo& window_info, s32 physical_device_index,
                   bool enable_validation, bool enable_crash_diagnostic)
    : instance{CreateInstance(window_info.type, enable_validation, enable_crash_diagnostic)} {
    ZeroFillMembers();
    presents_to_window = window_info.type != Frontend::WindowSystemType::Headless;
    physical_devices = EnumeratePhysicalDevices(*instance);
    CreateDebugMessenger(enable_validation);

    ASSERT_MSG(!physical_devices.empty(), "No physical devices found");
    LOG_INFO("Render.Vulkan", "Found {} physical devices", physical_devices.size());

    std::vector<PhysicalDeviceRecord> records;
    for (std::size_t index = 0; index < physical_devices.size(); ++index) {
        const vk::PhysicalDevice candidate = physical_devices[index];
        const vk::PhysicalDeviceProperties candidate_properties = candidate.getProperties();
        std::printf("GPU %zu: %s (%s)\n", index, candidate_properties.deviceName.data(),
                    DeviceTypeName(candidate_properties.deviceType).c_str());
        // The record carries the position in physical_devices, because the selection has to answer
        // with an index into that list.
        records.push_back({index, candidate.getProperties2(), candidate.getMemoryProperties()});
    }
    physical_device = physical_devices[SelectPhysicalDevice(physical_device_index, records)];
    properties = physical_device.getProperties();
    std::printf("GPU: using %s\n", properties.deviceName.data());

    std::vector<VkExtensionProperties> extensions;
    const auto& dld = vk::detail::defaultDispatchLoaderDynamic;
    const vk::Result result =
        EnumerateAll(extensions, [&](u32* count, VkExtensionProperties* data) {
            return dld.vkEnumerateDeviceExtensionProperties(
                static_cast<VkPhysicalDevice>(physical_device), nullptr, count, data);
        });
    // A failed query is logged and the constructor goes on. If it leaves the list empty,
    // CreateDevice stops with its own message about missing extensions.
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "Could not query supported extensions: {}",
                  vk::to_string(result));
    }
    for (const auto& extension : extensions) {
        available_extensions.emplace_back(extension.extensionName);
    }

    format_feature_table = GetFormatProperties(physical_device);
    memory_properties = physical_device.getMemoryProperties();
    CollectDeviceParameters();
    // Checked after CollectDeviceParameters, so the log already names the GPU and driver when this
    // fails. A 1.2.198 device packs to 4202694, below 4206592, and the shifts turn it back into 1
    // and 2 for the message.
    ASSERT_MSG(properties.apiVersion >= kVersion13,
               "Vulkan {}.{} is required, but only {}.{} is supported by device!", 1, 3,
               properties.apiVersion >> 22, (properties.apiVersion >> 12) & 0x3ff);

    // Nothing after this point can work without a device.
    if (!CreateDevice()) {
        // Each false return of CreateDevice comes from DeviceCreationFailed, so device_failure
        // holds the reason by now.
        ASSERT_MSG(false, "Vulkan device creation failed: {}", device_failure);
    }
    CollectPhysicalMemoryInfo();
    CollectImageFormatInfo();
    CollectToolingInfo();
}

// Takes the window's system information and hands everything else to the main constructor.
Instance::Instance(Frontend::WindowSDL& window, s32 physical_device_index, bool enable_validation,
                   bool enable_crash_diagnostic)
    : Instance(Frontend::WindowSystemInfo{window.GetWindowInfo()}, physical_device_index,
               enable_validation, enable_crash_diagnostic) {}

// Passes a default WindowSystemInfo, so no window is involved, and leaves crash diagnostics off.
Instance::Instance(s32 physical_device_index, bool enable_validation)
    : Instance(Frontend::WindowSystemInfo{}, physical_device_index, enable_validation, false) {}

// Stops after listing the GPUs: none is selected and no logical device, queue or allocator is
// created. Use such an object for the instance and physical_devices only.
Instance::Instance(bool enable_validation, bool enable_crash_diagnostic)
    : instance{CreateInstance(Frontend::WindowSystemType::Headless, enable_validation,
                              enable_crash_diagnostic)} {
    ZeroFillMembers();
    physical_devices = EnumeratePhysicalDevices(*instance);
}

// Teardown runs against the order of creation. The logical device is an owning handle that is
// released after this body, so whatever needs a live device has to be done here.
Instance::~Instance() {
    // The hook runs before the allocator goes, since what it releases may still need the allocator
    // or the device.
    if (Services().flush_image_reaper != nullptr) {
        Services().flush_image_reaper();
    }
    vmaDestroyAllocator(allocator);
    allocator = nullptr;
    // This memory is freed straight through the device, so destroying the VMA allocator does not
    // release it. It must be gone before the device is.
    for (const vk::DeviceMemory memory : held_test_memory) {
        device->freeMemory(memory);
    }
}

// Both constructors that do the work call this right after creating the instance and before any
// query, because a later call would wipe what the queries filled in.
void Instance::ZeroFillMembers() {
    // Value-initialised Vulkan-Hpp structures are zero with their type set,
    // so the structure of an absent extension reads as all-false.
    properties = vk::PhysicalDeviceProperties{};
    memory_properties = vk::PhysicalDeviceMemoryProperties{};
    vk11_props = vk::PhysicalDeviceVulkan11Properties{};
    vk12_props = vk::PhysicalDeviceVulkan12Properties{};
    vk13_props = vk::PhysicalDeviceVulkan13Properties{};
    push_descriptor_props = vk::PhysicalDevicePushDescriptorPropertiesKHR{};
    core_features = vk::PhysicalDeviceFeatures{};
    vk12_features = vk::PhysicalDeviceVulkan12Features{};
    vk13_features = vk::PhysicalDeviceVulkan13Features{};
    dynamic_state3_features = vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT{};
    shader_atomic_float2_features = vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT{};
    workgroup_memory_explicit_layout_features =
        vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR{};
    image_2d_view_of_3d_features = vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT{};
    list_restart_features = vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT{};
    shader_clock_features = vk::PhysicalDeviceShaderClockFeaturesKHR{};
    compute_shader_derivatives_features = vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR{};
    pipeline_binary_key = vk::PipelineBinaryKeyKHR{};
    format_feature_table.max_load_factor(1.0f);
}

// One messenger at most is kept. With validation on it is the general debug callback and the
// address-binding log is not installed; otherwise the log is installed if the checkpoint variable
// and the hook allow it. This runs before the logical device is created, so bindings are reported
// from the device's start.
void Instance::CreateDebugMessenger(bool enable_validation) {
    if (enable_validation) {
        debug_messenger = CreateDebugCallback(*instance);
        return;
    }
    const char* checkpoints = std::getenv("QUARN_GPU_CHECKPOINTS");
    const auto callback = Services().address_binding_callback;
    if (checkpoints == nullptr || checkpoints[0] == '0' || callback == nullptr) {
        return;
    }
    using Severity = vk::DebugUtilsMessageSeverityFlagBitsEXT;
    // All severities are let through, since the message type alone narrows the stream to address
    // bindings.
    const vk::DebugUtilsMessengerCreateInfoEXT create_info{
        .messageSeverity =
            Severity::eVerbose | Severity::eInfo | Severity::eWarning | Severity::eError,
        .messageType = vk::DebugUtilsMessageTypeFlagBitsEXT::eDeviceAddressBinding,
        .pfnUserCallback = callback,
    };
    auto [result, messenger] = instance->createDebugUtilsMessengerEXTUnique(create_info);
    std::printf("GPU address binding log: %s\n", vk::to_string(result).c_str());
    // A failure here costs the log only: the result is printed and the constructor goes on without
    // a messenger.
    if (result == vk::Result::eSuccess) {
        debug_messenger = std::move(messenger);
    }
}

// Needs properties and available_extensions filled in beforehand. It sets driver_id, on which
// GetDriverVersionName and CollectToolingInfo depend, so it has to run before both. vendor_name
// receives the driver's name, not the name of the card's maker.
void Instance::CollectDeviceParameters() {
    vk::PhysicalDeviceDriverProperties driver_properties;
    vk::PhysicalDeviceProperties2 properties2{.pNext = &driver_properties};
    physical_device.getProperties2(&properties2);
    driver_id = driver_properties.driverID;
    vendor_name = driver_properties.driverName.data();

    const std::string model_name{properties.deviceName.data()};
    const u32 api = properties.apiVersion;
    LOG_INFO("Render.Vulkan", "GPU_Vendor: {}", vendor_name);
    LOG_INFO("Render.Vulkan", "GPU_Model: {}", model_name);
    LOG_INFO("Render.Vulkan", "GPU_Integrated: {}",
             properties.deviceType == vk::PhysicalDeviceType::eIntegratedGpu ? "Yes" : "No");
    LOG_INFO("Render.Vulkan", "GPU_Vulkan_Driver: {} {}", vendor_name, GetDriverVersionName());
    // Unpacks major, a 10-bit minor and a 12-bit patch: 4206842 prints as 1.3.250.
    LOG_INFO("Render.Vulkan", "GPU_Vulkan_Version: {}.{}.{}", api >> 22, (api >> 12) & 0x3ff,
             api & 0xfff);
    LOG_INFO("Render.Vulkan", "GPU_Vulkan_Extensions: {}", fmt::join(available_extensions, ", "));
}

// Drivers pack driverVersion in their own ways, so the number can be decoded only together with
// driver_id.
std::string Instance::GetDriverVersionName() const {
    return DecodeDriverVersion(driver_id, properties.driverVersion);
}

// Purely informative: a failed query is logged and changes nothing else. The call is core in
// Vulkan 1.3, which the constructor has checked by the time it gets here.
void Instance::CollectToolingInfo() const {
    if (driver_id == vk::DriverId::eAmdProprietary ||
        driver_id == vk::DriverId::eIntelProprietaryWindows) {
        return;
    }
    std::vector<VkPhysicalDeviceToolProperties> tools;
    const auto& dld = vk::detail::defaultDispatchLoaderDynamic;
    const vk::Result result =
        EnumerateAll(tools, [&](u32* count, VkPhysicalDeviceToolProperties* data) {
            return dld.vkGetPhysicalDeviceToolProperties(
                static_cast<VkPhysicalDevice>(physical_device), count, data);
        });
    if (result != vk::Result::eSuccess) {
        LOG_ERROR("Render.Vulkan", "Could not get Vulkan tool properties: {}",
                  vk::to_string(result));
        return;
    }
    for (const auto& tool : tools) {
        LOG_INFO("Render.Vulkan", "Attached debugging tool: {}", tool.name);
    }
}

// Tells whether compute shaders should be pinned to the default subgroup size. That needs size
// control for the compute stage and a driver free to pick something smaller. Minimum 8, default 32
// and maximum 32 give true; 32, 32 and 32 give false, as there is nothing smaller to rule out; a
// maximum of 64 gives false as well. The environment switch is read once per process.
bool Instance::FixedComputeSubgroupSize() const {
    static const bool enabled = !BeginsWith(std::getenv("QUARN_SUBGROUP_FIXED"), '0');
    return enabled && vk13_features.subgroupSizeControl && vk13_props.maxSubgroupSize <= 63 &&
           (vk13_props.requiredSubgroupSizeStages & vk::ShaderStageFlagBits::eCompute) &&
           vk13_props.minSubgroupSize < vk11_props.subgroupSize &&
           vk11_props.subgroupSize <= vk13_props.maxSubgroupSize;
}

// Returns true when the extension will be enabled on the device, and callers store that as their
// flag. It has to run before CreateLogicalDevice reads the list. The list is not searched for
// duplicates, so request a name once.
bool Instance::AddExtension(const char* name) {
    static const std::string hidden = [] {
        const char* value = std::getenv("QUARN_HIDE_EXTENSIONS");
        return std::string{value != nullptr ? value : ""};
    }();
    // The hide list is consulted first, so a hidden extension looks missing to the caller even
    // though the device has it. That allows fallback paths to be exercised on a GPU that would not
    // take them.
    if (IsExtensionHidden(hidden, name)) {
        std::printf("GPU: extension %s hidden (QUARN_HIDE_EXTENSIONS)\n", name);
        LOG_WARNING("Render.Vulkan", "Extension {} unavailable.", name);
        return false;
    }
    if (std::find(available_extensions.begin(), available_extensions.end(), name) ==
        available_extensions.end()) {
        // Optional extensions: the device's lack of one is not the player's to mend.
        LOG_INFO("Render.Vulkan", "Extension {} unavailable.", name);
        return false;
    }
    LOG_INFO("Render.Vulkan", "Enabling extension: {}", name);
    ASSERT_MSG(enabled_extensions.size() < kMaxDeviceExtensions,
               "Too many device extensions requested");
    // Only the pointer is stored, so the name must stay valid until the device has been created.
    // The callers here pass string literals.
    enabled_extensions.push_back(name);
    return true;
}

// Returns false so that a failing step can log, record its reason and leave in one return
// statement. The log line comes first because the string is moved away after it.
bool Instance::DeviceCreationFailed(std::string reason) {
    LOG_CRITICAL("Render.Vulkan", "{}", reason);
    device_failure = std::move(reason);
    return false;
}

// Links the core structures and those of advertised extensions into one chain and fills them with
// a single call. The links stay in the query afterwards, so a structure copied out of it needs its
// pNext cleared.
void Instance::QueryFeatures(FeatureQuery& query) const {
    // Looks at what the device advertises and not at the hide list. A hidden extension can
    // therefore still report its features as true, so test the flag from AddExtension too before
    // relying on a feature.
    const auto has = [this](const char* name) {
        return std::find(available_extensions.begin(), available_extensions.end(), name) !=
               available_extensions.end();
    };
    StructureChain chain;
    chain.Add(query.features2);
    chain.Add(query.vk11);
    chain.Add(query.vk12);
    chain.Add(query.vk13);
    const auto add_if = [&](const char* extension, auto& structure) {
        if (has(extension)) {
            chain.Add(structure);
        }
    };
    add_if("VK_EXT_robustness2", query.robustness2);
    add_if("VK_EXT_extended_dynamic_state3", query.dynamic_state3);
    add_if("VK_EXT_primitive_topology_list_restart", query.list_restart);
    add_if("VK_EXT_shader_atomic_float2", query.atomic_float2);
    add_if("VK_KHR_workgroup_memory_explicit_layout", query.workgroup_layout);
    add_if("VK_EXT_image_2d_view_of_3d", query.image_2d_view_of_3d);
    add_if("VK_KHR_shader_clock", query.shader_clock);
    add_if("VK_KHR_compute_shader_derivatives", query.compute_derivatives);
    add_if("VK_VALVE_shader_mixed_float_dot_product", query.mixed_float_dot);
    add_if("VK_KHR_pipeline_binary", query.pipeline_binary);
    add_if("VK_KHR_maintenance5", query.maintenance5);
    add_if("VK_EXT_memory_priority", query.memory_priority);
    add_if("VK_EXT_pageable_device_local_memory", query.pageable_memory);
    // features2 was added first and is therefore the head of the chain; the driver reaches the
    // other structures through its pNext.
    vk::detail::defaultDispatchLoaderDynamic.vkGetPhysicalDeviceFeatures2(
        static_cast<VkPhysicalDevice>(physical_device),
        reinterpret_cast<VkPhysicalDeviceFeatures2*>(&query.features2));
}

// Fills the property members directly, with the local properties2 as the head of the chain.
void Instance::QueryProperties() {
    StructureChain chain;
    vk::PhysicalDeviceProperties2 properties2;
    chain.Add(properties2);
    chain.Add(vk11_props);
    chain.Add(vk12_props);
    chain.Add(vk13_props);
    chain.Add(push_descriptor_props);
    physical_device.getProperties2(&properties2);
    // The members were linked to one another for the query. Clearing the links keeps a later use
    // of one of them from dragging the others along.
    vk11_props.pNext = nullptr;
    vk12_props.pNext = nullptr;
    vk13_props.pNext = nullptr;
    push_descriptor_props.pNext = nullptr;
    LOG_INFO("Render.Vulkan", "Physical device subgroup size {}", vk11_props.subgroupSize);
}

// Decides the whole extension list apart from the names the Dlss runtime adds later. For several
// extensions the reported features are also kept in a member, because CreateLogicalDevice enables
// just the bits found there.
void Instance::RequestExtensions(const FeatureQuery& query) {
    // The result is not needed: Vulkan demands that this extension be enabled wherever a device
    // advertises it, and most devices do not.
    AddExtension("VK_KHR_portability_subset");
    const auto require = [this](const char* name) {
        // AddExtension does its work inside the condition, so the assertion must evaluate it in
        // every build, or the extension would not reach the list.
        ASSERT_MSG(AddExtension(name), "Required Vulkan extension unavailable: {}", name);
    };
    // A swapchain needs the instance's surface extensions, which a headless
    // instance does not enable.
    if (presents_to_window) {
        require("VK_KHR_swapchain");
    }
    for (const char* name :
         {"VK_KHR_push_descriptor", "VK_EXT_vertex_attribute_divisor", "VK_EXT_robustness2"}) {
        require(name);
    }
    // An advertised extension does not promise each of its features. CreateLogicalDevice asks for
    // these three as VK_TRUE without looking again, and device creation fails if an unsupported
    // feature is requested.
    ASSERT_MSG(query.robustness2.robustBufferAccess2,
               "Required Vulkan feature unavailable: robustBufferAccess2");
    ASSERT_MSG(query.robustness2.robustImageAccess2,
               "Required Vulkan feature unavailable: robustImageAccess2");
    ASSERT_MSG(query.robustness2.nullDescriptor,
               "Required Vulkan feature unavailable: nullDescriptor");

    if (CheckpointsRequested()) {
        nv_checkpoints = AddExtension("VK_NV_device_diagnostic_checkpoints");
        std::printf("GPU checkpoints enabled: %d\n", nv_checkpoints ? 1 : 0);
        // Its reports go to the messenger that CreateDebugMessenger set up earlier, if there is
        // one.
        address_binding_report = AddExtension("VK_EXT_device_address_binding_report");
    }
    RequestDeviceFault();
    if (FixedComputeSubgroupSize()) {
        std::printf("GPU: compute shaders built with %u-lane subgroups (the driver could pick "
                    "%u..%u; QUARN_SUBGROUP_FIXED=0: its choice)\n",
                    vk11_props.subgroupSize, vk13_props.minSubgroupSize,
                    vk13_props.maxSubgroupSize);
    }
    maintenance5 = AddExtension("VK_KHR_maintenance5");
    const char* binaries = std::getenv("QUARN_PIPELINE_BINARIES");
    // Pipeline binaries are opt-in: unset, empty or a leading 0 keeps them off. The extension
    // depends on maintenance5, which is why that one is requested first and both its flag and its
    // feature bit are tested.
    if (binaries != nullptr && binaries[0] != '\0' && binaries[0] != '0' && maintenance5 &&
        query.maintenance5.maintenance5 && query.pipeline_binary.pipelineBinaries) {
        pipeline_binaries = AddExtension("VK_KHR_pipeline_binary");
    }
    maintenance8 = AddExtension("VK_KHR_maintenance8");
    if (!BeginsWith(std::getenv("QUARN_FEEDBACK_LOOP_LAYOUT"), '0') &&
        AddExtension("VK_EXT_attachment_feedback_loop_layout")) {
        attachment_feedback_loop = AddExtension("VK_EXT_attachment_feedback_loop_dynamic_state");
        if (!attachment_feedback_loop) {
            // Both or neither: the layout alone is not used.
            enabled_extensions.pop_back();
        }
    }
    depth_range_unrestricted = AddExtension("VK_EXT_depth_range_unrestricted");
    extended_dynamic_state3 = AddExtension("VK_EXT_extended_dynamic_state3");
    if (extended_dynamic_state3) {
        dynamic_state3_features = query.dynamic_state3;
        // The copied link points into the FeatureQuery local to CreateDevice and would dangle once
        // that function returns. The other copied feature structures are cut loose for the same
        // reason.
        dynamic_state3_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- extendedDynamicState3ColorWriteMask: {}",
                 dynamic_state3_features.extendedDynamicState3ColorWriteMask);
    }
    custom_border_color = AddExtension("VK_EXT_custom_border_color");
    RequestPageableMemory(query);
    depth_clip_control = AddExtension("VK_EXT_depth_clip_control");
    depth_clip_enable = AddExtension("VK_EXT_depth_clip_enable");
    vertex_input_dynamic_state = AddExtension("VK_EXT_vertex_input_dynamic_state");
    list_restart = AddExtension("VK_EXT_primitive_topology_list_restart");
    if (list_restart) {
        list_restart_features = query.list_restart;
        list_restart_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- primitiveTopologyListRestart: {}",
                 list_restart_features.primitiveTopologyListRestart);
        LOG_INFO("Render.Vulkan", "- primitiveTopologyPatchListRestart: {}",
                 list_restart_features.primitiveTopologyPatchListRestart);
    }
    amd_shader_explicit_vertex_parameter = AddExtension("VK_AMD_shader_explicit_vertex_parameter");
    // The KHR barycentric extension is requested only as the substitute when the AMD one is not
    // enabled, so at most one of the two flags is set.
    if (!amd_shader_explicit_vertex_parameter) {
        fragment_shader_barycentric = AddExtension("VK_KHR_fragment_shader_barycentric");
    }
    provoking_vertex = AddExtension("VK_EXT_provoking_vertex");
    shader_stencil_export = AddExtension("VK_EXT_shader_stencil_export");
    amd_image_load_store_lod = AddExtension("VK_AMD_shader_image_load_store_lod");
    amd_gcn_shader = AddExtension("VK_AMD_gcn_shader");
    amd_trinary_minmax = AddExtension("VK_AMD_shader_trinary_minmax");
    nv_framebuffer_mixed_samples = AddExtension("VK_NV_framebuffer_mixed_samples");
    amd_mixed_attachment_samples = AddExtension("VK_AMD_mixed_attachment_samples");
    shader_atomic_float = AddExtension("VK_EXT_shader_atomic_float");
    RequestFeatureExtensions(query);
}

// The tests run in order of strength. A leading 1 asks for the extension on any card; next, old
// NVIDIA cards are refused; last, a leading 0 refuses it unless checkpoints are requested.
// Otherwise it is requested. Even then device_fault is true only if the extension could be
// enabled.
void Instance::RequestDeviceFault() {
    const char* fault = std::getenv("QUARN_DEVICE_FAULT");
    // On vendor 0x10DE, device 0x1B80 lies below the limit and gets no fault reports by default,
    // while 0x2204 does.
    const bool old_nvidia = properties.vendorID == 0x10DE && properties.deviceID < 0x1E00;
    bool request = true;
    if (BeginsWith(fault, '1')) {
        request = true;
    } else if (old_nvidia) {
        std::printf("GPU device fault reports: off on NVIDIA cards older than Turing "
                    "(QUARN_DEVICE_FAULT=1: on)\n");
        request = false;
    } else if (BeginsWith(fault, '0') && !CheckpointsRequested()) {
        request = false;
    }
    if (request) {
        device_fault = AddExtension("VK_EXT_device_fault");
        std::printf("GPU device fault reports: %s\n", device_fault ? "on" : "not supported");
    }
}

// Needs both feature bits and both extensions. If the priority extension cannot be enabled, the
// pageable one is not tried, as it depends on it; memory_priority alone may still end up true.
void Instance::RequestPageableMemory(const FeatureQuery& query) {
    static const bool wanted = !BeginsWith(std::getenv("QUARN_PAGEABLE_MEMORY"), '0');
    if (wanted && query.memory_priority.memoryPriority &&
        query.pageable_memory.pageableDeviceLocalMemory) {
        memory_priority = AddExtension("VK_EXT_memory_priority");
        if (memory_priority) {
            pageable_device_local_memory = AddExtension("VK_EXT_pageable_device_local_memory");
        }
    }
    // With the switch on, a missing feature bit and an extension that could not be enabled give
    // the same text.
    const char* state = pageable_device_local_memory
                            ? "on (when the card is full, the driver moves memory to system RAM)"
                        : wanted ? "not supported by this driver"
                                 : "off (QUARN_PAGEABLE_MEMORY=0)";
    std::printf("GPU: pageable video memory %s\n", state);
}

// Continues RequestExtensions in the same pattern: set the flag, copy the reported bits, cut the
// link and log them. Bits of an extension that was not enabled stay zero from ZeroFillMembers.
void Instance::RequestFeatureExtensions(const FeatureQuery& query) {
    shader_atomic_float2 = AddExtension("VK_EXT_shader_atomic_float2");
    if (shader_atomic_float2) {
        shader_atomic_float2_features = query.atomic_float2;
        shader_atomic_float2_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- shaderBufferFloat32AtomicMinMax: {}",
                 shader_atomic_float2_features.shaderBufferFloat32AtomicMinMax);
        LOG_INFO("Render.Vulkan", "- shaderImageFloat32AtomicMinMax: {}",
                 shader_atomic_float2_features.shaderImageFloat32AtomicMinMax);
    }
    workgroup_memory_explicit_layout = AddExtension("VK_KHR_workgroup_memory_explicit_layout");
    if (workgroup_memory_explicit_layout) {
        workgroup_memory_explicit_layout_features = query.workgroup_layout;
        workgroup_memory_explicit_layout_features.pNext = nullptr;
        const auto& layout = workgroup_memory_explicit_layout_features;
        LOG_INFO("Render.Vulkan", "- workgroupMemoryExplicitLayout: {}",
                 layout.workgroupMemoryExplicitLayout);
        LOG_INFO("Render.Vulkan", "- workgroupMemoryExplicitLayoutScalarBlockLayout: {}",
                 layout.workgroupMemoryExplicitLayoutScalarBlockLayout);
        LOG_INFO("Render.Vulkan", "- workgroupMemoryExplicitLayout16BitAccess: {}",
                 layout.workgroupMemoryExplicitLayout16BitAccess);
    }
    image_2d_view_of_3d = AddExtension("VK_EXT_image_2d_view_of_3d");
    if (image_2d_view_of_3d) {
        image_2d_view_of_3d_features = query.image_2d_view_of_3d;
        image_2d_view_of_3d_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- image2DViewOf3D: {}",
                 image_2d_view_of_3d_features.image2DViewOf3D);
        LOG_INFO("Render.Vulkan", "- sampler2DViewOf3D: {}",
                 image_2d_view_of_3d_features.sampler2DViewOf3D);
    }
    image_view_min_lod = AddExtension("VK_EXT_image_view_min_lod");
    memory_budget = AddExtension("VK_EXT_memory_budget");
    // Host memory stands in for sparse arenas on devices without sparse binding.
    external_memory_host = AddExtension("VK_EXT_external_memory_host");
    compute_shader_derivatives = AddExtension("VK_KHR_compute_shader_derivatives");
    // The feature bit is tested before the extension is requested, because CreateLogicalDevice
    // turns the flag directly into a VK_TRUE request.
    if (query.mixed_float_dot.shaderMixedFloatDotProductFloat16AccFloat32) {
        shader_mixed_float_dot_product = AddExtension("VK_VALVE_shader_mixed_float_dot_product");
    }
    if (compute_shader_derivatives) {
        compute_shader_derivatives_features = query.compute_derivatives;
        compute_shader_derivatives_features.pNext = nullptr;
    }
    shader_clock = AddExtension("VK_KHR_shader_clock");
    if (shader_clock) {
        shader_clock_features = query.shader_clock;
        shader_clock_features.pNext = nullptr;
        LOG_INFO("Render.Vulkan", "- shaderSubgroupClock: {}",
                 shader_clock_features.shaderSubgroupClock);
    }
}

// Features and properties are read first, then extensions are settled, then queues, and only then
// is the device created, since creation takes all of them at once. Queues, pipeline binaries and
// the allocator follow because they need the device. A false return leaves the reason in
// device_failure.
bool Instance::CreateDevice() {
    FeatureQuery query;
    QueryFeatures(query);
    core_features = query.features2.features;
    QueryProperties();

    if (available_extensions.empty()) {
        return DeviceCreationFailed("No extensions supported by device.");
    }
    RequestExtensions(query);

    // The runtime is optional, so a null pointer skips this. Its names bypass AddExtension, and so
    // also the hide list and the availability test. Only pointers are kept, so the strings must
    // outlive the local vector and last until the device is created.
    if (Dlss::Runtime* dlss = Dlss::Get()) {
        std::vector<const char*> names;
        dlss->AppendDeviceExtensions(*instance, physical_device, names);
        for (const char* name : names) {
            const bool present =
                std::any_of(enabled_extensions.begin(), enabled_extensions.end(),
                            [name](const char* enabled) { return std::strcmp(enabled, name) == 0; });
            // Names already requested are compared by content, as equal names may sit at different
            // addresses. Once the list is full, further names are left out without an assertion.
            if (!present && enabled_extensions.size() < kMaxDeviceExtensions) {
                enabled_extensions.push_back(name);
            }
        }
    }

    const std::vector<vk::QueueFamilyProperties> families =
        physical_device.getQueueFamilyProperties();
    if (families.empty()) {
        return DeviceCreationFailed("Physical device reported no queues.");
    }
    bool found_graphics = false;
    // The loop does not stop at the first match, so with several graphics families the last one is
    // used.
    for (u32 index = 0; index < families.size(); ++index) {
        if (families[index].queueFlags & vk::QueueFlagBits::eGraphics) {
            queue_family_index = index;
            found_graphics = true;
        }
    }
    if (!found_graphics) {
        return DeviceCreationFailed("Unable to find graphics and/or present queues.");
    }

    static const bool present_queue_wanted =
        !BeginsWith(std::getenv("QUARN_PRESENT_QUEUE"), '0');
    static const u32 max_queues = ParseMaxQueues(std::getenv("QUARN_MAX_QUEUES"));
    // Vulkan reads one priority per requested queue, so this array needs as many entries as the
    // graphics family may be asked for, which is three. A separate sparse queue reads just the
    // first.
    static constexpr std::array<float, 3> queue_priorities{1.0f, 1.0f, 1.0f};
    const u32 queue_count = GraphicsQueueCount(present_queue_wanted, max_queues,
                                               families[queue_family_index].queueCount);
    std::vector<vk::DeviceQueueCreateInfo> queue_infos{{
        .queueFamilyIndex = queue_family_index,
        .queueCount = queue_count,
        .pQueuePriorities = queue_priorities.data(),
    }};
    // Sparse binds use the graphics family when it supports them. If it does not, the first family
    // with the flag and at least one queue is taken; if there is none, the index stays on the
    // graphics family.
    sparse_queue_family_index = queue_family_index;
    if (!(families[queue_family_index].queueFlags & vk::QueueFlagBits::eSparseBinding)) {
        for (u32 index = 0; index < families.size(); ++index) {
            if (families[index].queueCount > 0 &&
                (families[index].queueFlags & vk::QueueFlagBits::eSparseBinding)) {
                sparse_queue_family_index = index;
                // Vulkan allows one entry per family in this list. That holds here, since this
                // branch is entered only when the graphics family lacks the flag the loop looks
                // for.
                queue_infos.push_back({
                    .queueFamilyIndex = index,
                    .queueCount = 1,
                    .pQueuePriorities = queue_priorities.data(),
                });
                break;
            }
        }
        std::printf("GPU: sparse binds on queue family %u (the graphics family %u has none)\n",
                    sparse_queue_family_index, queue_family_index);
    }

    // These members keep everything the device reports, while CreateLogicalDevice enables a chosen
    // part. A bit such as descriptorIndexing can be true here and still not be enabled on the
    // device.
    vk12_features = query.vk12;
    vk13_features = query.vk13;
    vk12_features.pNext = nullptr;
    vk13_features.pNext = nullptr;
    if (!CreateLogicalDevice(query, queue_infos)) {
        return false;
    }

    // The flag goes in as whether the extension was requested and comes back as whether binaries
    // can be used, so it must not be read as the final answer before this line.
    pipeline_binaries = InitializePipelineBinaries(*device, pipeline_binaries, pipeline_binary_key);
    if (Dlss::Runtime* dlss = Dlss::Get()) {
        dlss->Initialize(*instance, physical_device, *device);
    }

    // Roles go by index in the graphics family: 0 is graphics, 1 is side work, 2 is presenting.
    // With three queues each role has its own; with two, presents share the graphics queue; with
    // one, side_queue is not set here.
    graphics_queue = device->getQueue(queue_family_index, 0);
    // When this falls back, both members name the same VkQueue. Vulkan wants access to a queue
    // synchronized by the application, so work through either member must then share one lock. The
    // same goes for sparse_queue below.
    present_queue = queue_count == 3 ? device->getQueue(queue_family_index, 2) : graphics_queue;
    if (queue_count >= 2) {
        side_queue = device->getQueue(queue_family_index, 1);
    }
    const char* present_text = queue_count == 3 ? "their own queue (QUARN_PRESENT_QUEUE=0: the "
                                                  "graphics queue)"
                               : present_queue_wanted
                                   ? "the graphics queue (the family has no third queue)"
                                   : "the graphics queue (QUARN_PRESENT_QUEUE=0)";
    std::printf("GPU: presents on %s\n", present_text);
    sparse_queue = sparse_queue_family_index == queue_family_index
                       ? graphics_queue
                       : device->getQueue(sparse_queue_family_index, 0);

    HogVideoMemoryForTests();
    CreateAllocator();
    return true;
}

// Builds the set of features to enable and creates the device. Optional bits are mostly copied
// from what the device reported, so an unsupported one stays false and does not make creation
// fail.
bool Instance::CreateLogicalDevice(const FeatureQuery& query,
                                   const std::vector<vk::DeviceQueueCreateInfo>& queue_infos) {
    const vk::PhysicalDeviceFeatures& f = core_features;
    // Only the features named here are enabled. Code that starts to use another core feature must
    // add it to this list, even if core_features reports it as present.
    vk::PhysicalDeviceFeatures2 core{.features = {
        .robustBufferAccess = f.robustBufferAccess,
        .imageCubeArray = f.imageCubeArray,
        .independentBlend = f.independentBlend,
        .geometryShader = f.geometryShader,
        .tessellationShader = f.tessellationShader,
        .sampleRateShading = f.sampleRateShading,
        .dualSrcBlend = f.dualSrcBlend,
        .logicOp = f.logicOp,
        .multiDrawIndirect = f.multiDrawIndirect,
        .depthClamp = f.depthClamp,
        .depthBiasClamp = f.depthBiasClamp,
        .fillModeNonSolid = f.fillModeNonSolid,
        .depthBounds = f.depthBounds,
        .wideLines = f.wideLines,
        .multiViewport = f.multiViewport,
        .samplerAnisotropy = f.samplerAnisotropy,
        .vertexPipelineStoresAndAtomics = f.vertexPipelineStoresAndAtomics,
        .fragmentStoresAndAtomics = f.fragmentStoresAndAtomics,
        .shaderImageGatherExtended = f.shaderImageGatherExtended,
        .shaderStorageImageExtendedFormats = f.shaderStorageImageExtendedFormats,
        .shaderStorageImageMultisample = f.shaderStorageImageMultisample,
        .shaderStorageImageWriteWithoutFormat = f.shaderStorageImageWriteWithoutFormat,
        .shaderClipDistance = f.shaderClipDistance,
        .shaderFloat64 = f.shaderFloat64,
        .shaderInt64 = f.shaderInt64,
        .shaderInt16 = f.shaderInt16,
        .sparseBinding = f.sparseBinding,
        .sparseResidencyBuffer = f.sparseResidencyBuffer,
    }};
    vk::PhysicalDeviceVulkan11Features vk11{
        .storageBuffer16BitAccess = query.vk11.storageBuffer16BitAccess,
        .shaderDrawParameters = query.vk11.shaderDrawParameters,
    };
    const auto& v12 = vk12_features;
    vk::PhysicalDeviceVulkan12Features vk12{
        .samplerMirrorClampToEdge = v12.samplerMirrorClampToEdge,
        .drawIndirectCount = v12.drawIndirectCount,
        .storageBuffer8BitAccess = v12.storageBuffer8BitAccess,
        .shaderBufferInt64Atomics = v12.shaderBufferInt64Atomics,
        .shaderSharedInt64Atomics = v12.shaderSharedInt64Atomics,
        .shaderFloat16 = v12.shaderFloat16,
        .shaderInt8 = v12.shaderInt8,
        .scalarBlockLayout = v12.scalarBlockLayout,
        .uniformBufferStandardLayout = v12.uniformBufferStandardLayout,
        .separateDepthStencilLayouts = v12.separateDepthStencilLayouts,
        .hostQueryReset = v12.hostQueryReset,
        .timelineSemaphore = v12.timelineSemaphore,
        .bufferDeviceAddress = v12.bufferDeviceAddress,
        .shaderOutputLayer = v12.shaderOutputLayer,
    };
    const auto& v13 = vk13_features;
    vk::PhysicalDeviceVulkan13Features vk13{
        .robustImageAccess = v13.robustImageAccess,
        .shaderDemoteToHelperInvocation = v13.shaderDemoteToHelperInvocation,
        .subgroupSizeControl = v13.subgroupSizeControl,
        .synchronization2 = v13.synchronization2,
        .dynamicRendering = v13.dynamicRendering,
        .shaderIntegerDotProduct = v13.shaderIntegerDotProduct,
        .maintenance4 = v13.maintenance4,
    };
    // This and the structures below that hold a fixed VK_TRUE have no effect until they are
    // chained, which happens only if their flag is set or their extension is required. They are
    // locals because the chain points at them until the device has been created.
    vk::PhysicalDeviceCustomBorderColorFeaturesEXT border_color{
        .customBorderColors = VK_TRUE, .customBorderColorWithoutFormat = VK_TRUE};
    vk::PhysicalDeviceExtendedDynamicState3FeaturesEXT dynamic_state3{
        .extendedDynamicState3ColorWriteMask =
            dynamic_state3_features.extendedDynamicState3ColorWriteMask};
    vk::PhysicalDeviceDepthClipControlFeaturesEXT clip_control{.depthClipControl = VK_TRUE};
    vk::PhysicalDeviceDepthClipEnableFeaturesEXT clip_enable{.depthClipEnable = VK_TRUE};
    vk::PhysicalDeviceRobustness2FeaturesEXT robustness2{
        .robustBufferAccess2 = VK_TRUE, .robustImageAccess2 = VK_TRUE, .nullDescriptor = VK_TRUE};
    vk::PhysicalDeviceVertexInputDynamicStateFeaturesEXT vertex_input{
        .vertexInputDynamicState = VK_TRUE};
    vk::PhysicalDevicePrimitiveTopologyListRestartFeaturesEXT restart{
        .primitiveTopologyListRestart = list_restart_features.primitiveTopologyListRestart,
        .primitiveTopologyPatchListRestart =
            list_restart_features.primitiveTopologyPatchListRestart};
    vk::PhysicalDeviceFragmentShaderBarycentricFeaturesKHR barycentric{
        .fragmentShaderBarycentric = VK_TRUE};
    vk::PhysicalDeviceProvokingVertexFeaturesEXT provoking{.provokingVertexLast = VK_TRUE};
    vk::PhysicalDeviceVertexAttributeDivisorFeaturesEXT divisor{
        .vertexAttributeInstanceRateDivisor = VK_TRUE};
    vk::PhysicalDeviceMaintenance5FeaturesKHR maintenance5_features{.maintenance5 = VK_TRUE};
    vk::PhysicalDevicePipelineBinaryFeaturesKHR binary_features{.pipelineBinaries = VK_TRUE};
    vk::PhysicalDeviceMaintenance8FeaturesKHR maintenance8_features{.maintenance8 = VK_TRUE};
    vk::PhysicalDeviceAttachmentFeedbackLoopLayoutFeaturesEXT feedback_layout{
        .attachmentFeedbackLoopLayout = VK_TRUE};
    vk::PhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT feedback_dynamic{
        .attachmentFeedbackLoopDynamicState = VK_TRUE};
    const auto& float2 = shader_atomic_float2_features;
    vk::PhysicalDeviceShaderAtomicFloat2FeaturesEXT atomic_float2{
        .shaderBufferFloat32AtomicMinMax = float2.shaderBufferFloat32AtomicMinMax,
        .shaderImageFloat32AtomicMinMax = float2.shaderImageFloat32AtomicMinMax};
    const auto& layout = workgroup_memory_explicit_layout_features;
    vk::PhysicalDeviceWorkgroupMemoryExplicitLayoutFeaturesKHR workgroup_layout{
        .workgroupMemoryExplicitLayout = layout.workgroupMemoryExplicitLayout,
        .workgroupMemoryExplicitLayoutScalarBlockLayout =
            layout.workgroupMemoryExplicitLayoutScalarBlockLayout,
        .workgroupMemoryExplicitLayout16BitAccess =
            layout.workgroupMemoryExplicitLayout16BitAccess};
    vk::PhysicalDeviceImage2DViewOf3DFeaturesEXT view_of_3d{
        .image2DViewOf3D = image_2d_view_of_3d_features.image2DViewOf3D,
        .sampler2DViewOf3D = image_2d_view_of_3d_features.sampler2DViewOf3D};
    vk::PhysicalDeviceImageViewMinLodFeaturesEXT min_lod{.minLod = VK_TRUE};
    vk::PhysicalDeviceShaderClockFeaturesKHR clock{
        .shaderSubgroupClock = shader_clock_features.shaderSubgroupClock};
    vk::PhysicalDeviceComputeShaderDerivativesFeaturesKHR derivatives{
        .computeDerivativeGroupQuads = compute_shader_derivatives_features.computeDerivativeGroupQuads,
        .computeDerivativeGroupLinear =
            compute_shader_derivatives_features.computeDerivativeGroupLinear};
    vk::PhysicalDeviceShaderMixedFloatDotProductFeaturesVALVE mixed_dot{
        .shaderMixedFloatDotProductFloat16AccFloat32 = VK_TRUE};
    vk::PhysicalDeviceFaultFeaturesEXT fault{.deviceFault = VK_TRUE};
    vk::PhysicalDeviceAddressBindingReportFeaturesEXT binding_report{
        .reportAddressBinding = VK_TRUE};
    vk::PhysicalDeviceMemoryPriorityFeaturesEXT priority{.memoryPriority = VK_TRUE};
    vk::PhysicalDevicePageableDeviceLocalMemoryFeaturesEXT pageable{
        .pageableDeviceLocalMemory = VK_TRUE};

    StructureChain chain;
    // Ties each optional structure to the flag of its extension, since a feature structure belongs
    // in the chain only when its extension is enabled. A new optional extension needs its flag,
    // its structure and a line here.
    const auto add_if = [&chain](bool enabled, auto& structure) {
        if (enabled) {
            chain.Add(structure);
        }
    };
    chain.Add(core);
    chain.Add(vk11);
    chain.Add(vk12);
    chain.Add(vk13);
    add_if(custom_border_color, border_color);
    add_if(extended_dynamic_state3, dynamic_state3);
    add_if(depth_clip_control, clip_control);
    add_if(depth_clip_enable, clip_enable);
    // Chained without a flag, like the divisor structure below, because RequestExtensions insists
    // on both extensions.
    chain.Add(robustness2);
    add_if(vertex_input_dynamic_state, vertex_input);
    add_if(list_restart, restart);
    add_if(fragment_shader_barycentric, barycentric);
    add_if(provoking_vertex, provoking);
    chain.Add(divisor);
    add_if(maintenance5, maintenance5_features);
    add_if(pipeline_binaries, binary_features);
    add_if(maintenance8, maintenance8_features);
    add_if(attachment_feedback_loop, feedback_layout);
    add_if(attachment_feedback_loop, feedback_dynamic);
    add_if(shader_atomic_float2, atomic_float2);
    add_if(workgroup_memory_explicit_layout, workgroup_layout);
    add_if(image_2d_view_of_3d, view_of_3d);
    add_if(image_view_min_lod, min_lod);
    add_if(shader_clock, clock);
    add_if(compute_shader_derivatives, derivatives);
    add_if(shader_mixed_float_dot_product, mixed_dot);
    add_if(device_fault, fault);
    add_if(address_binding_report, binding_report);
    add_if(memory_priority, priority);
    add_if(pageable_device_local_memory, pageable);

    // pEnabledFeatures stays null on purpose: the core features travel in the chain as
    // PhysicalDeviceFeatures2, and Vulkan forbids giving both.
    const vk::DeviceCreateInfo create_info{
        .pNext = chain.Head(),
        .queueCreateInfoCount = static_cast<u32>(queue_infos.size()),
        .pQueueCreateInfos = queue_infos.data(),
        .enabledExtensionCount = static_cast<u32>(enabled_extensions.size()),
        .ppEnabledExtensionNames = enabled_extensions.data(),
    };
    auto [result, created] = physical_device.createDeviceUnique(create_info);
    if (result != vk::Result::eSuccess) {
        return DeviceCreationFailed(
            fmt::format("Failed to create device: {}", vk::to_string(result)));
    }
    device = std::move(created);
    // Reloads the device functions straight from this device, including those of the extensions
    // just enabled. The dispatcher is global, so from here on it serves this device, and creating
    // another one would redirect it.
    vk::detail::defaultDispatchLoaderDynamic.init(*device);
    return true;
}

// Leaves the decision to the installed hook, which also gets the key to fill in. Without a hook
// the key is reset and the answer is false, so binaries stay unused even where the extension was
// enabled.
bool Instance::InitializePipelineBinaries(vk::Device created, bool supported,
                                          vk::PipelineBinaryKeyKHR& key) {
    if (Services().initialize_pipeline_binary_cache != nullptr) {
        return Services().initialize_pipeline_binary_cache(created, supported, key);
    }
    key = vk::PipelineBinaryKeyKHR{};
    return false;
}

} // namespace Vulkan
