/*
 * Lets the renderer compile against older Vulkan headers by declaring the missing extension types
 * in namespace vk. Each extension's block is skipped when the header defines that extension's own
 * macro, so the names are not declared twice. The structures are plain aggregates that Vulkan
 * reads or fills as raw memory: the order and width of the fields are the interface and must not
 * change. Callers set the fields and link the structures through pNext, with sType already holding
 * the right value.
 */
#pragma once

// Names the renderer uses that the installed Vulkan headers predate, defined
// from the values of the Khronos registry. Only vk_common.h includes this.
// The structures are chained only when the device reports their extension.

#include <cstddef>
#include <cstdint>

#if VK_HEADER_VERSION < 301
namespace vk::detail {
using ::vk::DispatchLoaderDynamic;
using ::vk::DynamicLoader;
using ::vk::defaultDispatchLoaderDynamic;
} // namespace vk::detail
#endif

namespace vk {

#ifndef VK_EXT_layer_settings
// The underlying type is fixed at 32 bits to match the size of a C enum in the Vulkan interface.
enum class LayerSettingTypeEXT : std::int32_t {
    eBool32 = 0,
    eInt32 = 1,
    eInt64 = 2,
    eUint32 = 3,
    eUint64 = 4,
    eFloat32 = 5,
    eFloat64 = 6,
    eString = 7,
};

// One setting of one layer. valueCount counts elements of the given type, not bytes; for eString
// pValues points to an array of char pointers. Nothing is owned, so names and values must outlive
// the call that reads them.
struct LayerSettingEXT {
    const char* pLayerName = nullptr;
    const char* pSettingName = nullptr;
    LayerSettingTypeEXT type = LayerSettingTypeEXT::eBool32;
    std::uint32_t valueCount = 0;
    const void* pValues = nullptr;
};

struct LayerSettingsCreateInfoEXT {
    // Being static, this adds no bytes to the structure, so sType is still its first field.
    static constexpr auto structureType = static_cast<StructureType>(1000496000);
    StructureType sType = structureType;
    const void* pNext = nullptr;
    std::uint32_t settingCount = 0;
    const LayerSettingEXT* pSettings = nullptr;
};
#endif

#ifndef VK_KHR_maintenance5
struct PhysicalDeviceMaintenance5FeaturesKHR {
    static constexpr auto structureType = static_cast<StructureType>(1000470000);
    StructureType sType = structureType;
    void* pNext = nullptr;
    Bool32 maintenance5 = VK_FALSE;
};

using PipelineCreateFlags2KHR = std::uint64_t;
// Bit 31 of the 64-bit flags; the suffix keeps the constant unsigned and 64 bits wide.
inline constexpr PipelineCreateFlags2KHR PipelineCreate2CaptureDataBitKHR = 0x80000000ull;

// When chained to a pipeline's create info these flags are used in place of its 32-bit ones, so
// flags set there have to be repeated here.
struct PipelineCreateFlags2CreateInfoKHR {
    static constexpr auto structureType = static_cast<StructureType>(1000470005);
    StructureType sType = structureType;
    const void* pNext = nullptr;
    PipelineCreateFlags2KHR flags = 0;
};
#endif

#ifndef VK_KHR_maintenance8
struct PhysicalDeviceMaintenance8FeaturesKHR {
    static constexpr auto structureType = static_cast<StructureType>(1000574000);
    StructureType sType = structureType;
    void* pNext = nullptr;
    Bool32 maintenance8 = VK_FALSE;
};
#endif

#ifndef VK_KHR_pipeline_binary
inline constexpr std::uint32_t MaxPipelineBinaryKeySizeKHR = 32;

struct PhysicalDevicePipelineBinaryFeaturesKHR {
    static constexpr auto structureType = static_cast<StructureType>(1000483000);
    StructureType sType = structureType;
    void* pNext = nullptr;
    Bool32 pipelineBinaries = VK_FALSE;
};

// Only the first keySize bytes of the key count, at most 32.
struct PipelineBinaryKeyKHR {
    static constexpr auto structureType = static_cast<StructureType>(1000483003);
    StructureType sType = structureType;
    void* pNext = nullptr;
    std::uint32_t keySize = 0;
    std::uint8_t key[MaxPipelineBinaryKeySizeKHR] = {};
};

// A non-dispatchable handle, opaque like the others of its kind.
struct PipelineBinaryKHR_T;
using PipelineBinaryKHR = PipelineBinaryKHR_T*;

// Carries nothing itself: the real pipeline create info hangs from pNext.
struct PipelineCreateInfoKHR {
    static constexpr auto structureType = static_cast<StructureType>(1000483007);
    StructureType sType = structureType;
    void* pNext = nullptr;
};

struct PipelineBinaryDataKHR {
    std::size_t dataSize = 0;
    void* pData = nullptr;
};

// Two parallel arrays of binaryCount entries: key i belongs to data i.
struct PipelineBinaryKeysAndDataKHR {
    std::uint32_t binaryCount = 0;
    const PipelineBinaryKeyKHR* pPipelineBinaryKeys = nullptr;
    const PipelineBinaryDataKHR* pPipelineBinaryData = nullptr;
};

// Exactly one of the three sources may be set: stored keys and data, a finished pipeline, or a
// pipeline create info. The defaults leave all three null, so the caller has to choose.
struct PipelineBinaryCreateInfoKHR {
    static constexpr auto structureType = static_cast<StructureType>(1000483001);
    StructureType sType = structureType;
    const void* pNext = nullptr;
    const PipelineBinaryKeysAndDataKHR* pKeysAndDataInfo = nullptr;
    VkPipeline pipeline = VK_NULL_HANDLE;
    const PipelineCreateInfoKHR* pPipelineCreateInfo = nullptr;
};

// Receives the created handles. With a null array the call only writes the count, which sizes the
// array for a second call.
struct PipelineBinaryHandlesInfoKHR {
    static constexpr auto structureType = static_cast<StructureType>(1000483009);
    StructureType sType = structureType;
    const void* pNext = nullptr;
    std::uint32_t pipelineBinaryCount = 0;
    PipelineBinaryKHR* pPipelineBinaries = nullptr;
};

// Chained to a pipeline's create info so that it is built from these binaries; here the handles
// are input, hence const.
struct PipelineBinaryInfoKHR {
    static constexpr auto structureType = static_cast<StructureType>(1000483002);
    StructureType sType = structureType;
    const void* pNext = nullptr;
    std::uint32_t binaryCount = 0;
    const PipelineBinaryKHR* pPipelineBinaries = nullptr;
};

struct PipelineBinaryDataInfoKHR {
    static constexpr auto structureType = static_cast<StructureType>(1000483006);
    StructureType sType = structureType;
    void* pNext = nullptr;
    PipelineBinaryKHR pipelineBinary = nullptr;
};

// Names a pipeline created with the capture bit whose captured data the driver may now drop.
struct ReleaseCapturedPipelineDataInfoKHR {
    static constexpr auto structureType = static_cast<StructureType>(1000483005);
    StructureType sType = structureType;
    void* pNext = nullptr;
    VkPipeline pipeline = VK_NULL_HANDLE;
};
#endif

#ifndef VK_EXT_attachment_feedback_loop_dynamic_state
struct PhysicalDeviceAttachmentFeedbackLoopDynamicStateFeaturesEXT {
    static constexpr auto structureType = static_cast<StructureType>(1000524000);
    StructureType sType = structureType;
    void* pNext = nullptr;
    Bool32 attachmentFeedbackLoopDynamicState = VK_FALSE;
};
#endif

#ifndef VK_VALVE_shader_mixed_float_dot_product
// Each member is reported separately, so support for one says nothing of the other three.
struct PhysicalDeviceShaderMixedFloatDotProductFeaturesVALVE {
    static constexpr auto structureType = static_cast<StructureType>(1000673000);
    StructureType sType = structureType;
    void* pNext = nullptr;
    Bool32 shaderMixedFloatDotProductFloat16AccFloat32 = VK_FALSE;
    Bool32 shaderMixedFloatDotProductFloat16AccFloat16 = VK_FALSE;
    Bool32 shaderMixedFloatDotProductBFloat16Acc = VK_FALSE;
    Bool32 shaderMixedFloatDotProductFloat8AccFloat32 = VK_FALSE;
};
#endif

#ifndef VK_KHR_compute_shader_derivatives
// The KHR extension promoted the NV one with the same structure and type value.
using PhysicalDeviceComputeShaderDerivativesFeaturesKHR =
    PhysicalDeviceComputeShaderDerivativesFeaturesNV;
#endif

} // namespace vk
