/*
 * Turns a graphics key, shader modules and register-derived state into a Vulkan pipeline, plus a
 * second pipeline for a squaring pass when a blend state needs one. The constructor translates the
 * key into fixed-function state, asks GetVertexInputs for the vertex layout where that is not
 * dynamic, adds auxiliary shaders for stages that need them, and creates the result through the
 * binary cache. A refused creation is tried once more without the pipeline cache. Failure is not
 * fatal at that point: the pipeline handle stays null, which marks draws to be skipped. The
 * support object carries state between the caller and the constructor, read when preloading and
 * filled otherwise.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "common/elf_info.h"
#include "common/log.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"
#include "shader_recompiler/info.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_binary_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"

namespace Vulkan {

// Sums the time of constructions that run to their end, including those left without a pipeline.
// The early returns in the constructor add nothing.
std::atomic<u64> g_quarn_pipeline_total_ns{0};
// Counts constructions that end with a usable pipeline. A squaring pipeline does not count
// separately.
std::atomic<u32> g_quarn_pipelines_built{0};

namespace {

// These index infos, modules, runtime_infos and stages alike, so the caller has to fill its arrays
// in this order.
constexpr std::size_t kFragment = 0;
constexpr std::size_t kTessControl = 1;
constexpr std::size_t kTessEval = 2;
constexpr std::size_t kVertex = 3;
constexpr std::size_t kGeometry = 4;

constexpr u32 kRectList = 0x11;
constexpr u32 kQuadList = 0x13;
// With this rop3 value the logic op stays disabled and ordinary blending applies.
constexpr u32 kRop3Copy = 0xCC;
// Caps the lines printed for refused pipelines and, with a separate counter, those logged for
// refused vertex bindings.
constexpr u32 kMaxRefusalLines = 16;

// QUARN_TEST_PIPELINE_FAIL: the construction numbered |N| is refused once
// (N > 0) or twice (N < 0).
s64 RefusalTest() {
    // The environment is read on the first call and the value kept for the process. An unset
    // variable or text without a number gives 0, which turns the test off.
    static const s64 test = [] {
        const char* value = std::getenv("QUARN_TEST_PIPELINE_FAIL");
        return value != nullptr ? std::strtoll(value, nullptr, 10) : s64{0};
    }();
    return test;
}
std::atomic<s64> refusal_created{0};
// Per thread, so that CreateRefusedAgain sees the number its own construction took even while
// other threads are building pipelines.
thread_local s64 refusal_current = 0;
std::atomic<u32> refusal_logged{0};

// Numbers this construction and tells whether it is the one to refuse.
bool TestPipelineRefusal() {
    const s64 test = RefusalTest();
    if (test == 0) {
        return false;
    }
    // fetch_add returns the old count, so the first construction is number 1. With the variable at
    // 3 or at -3, the third one to get here is refused.
    refusal_current = refusal_created.fetch_add(1) + 1;
    return refusal_current == std::llabs(test);
}

vk::UniquePipeline CreateRefusedAgain(vk::Device device, const vk::GraphicsPipelineCreateInfo& info,
                                      vk::Result first, u64 key_hash, const char* what) {
    // The empty handle means no pipeline cache, so nothing held in the cache can influence the
    // second attempt.
    auto [result, pipeline] = device.createGraphicsPipelineUnique({}, info);
    const s64 test = RefusalTest();
    // A negative test value refuses the retry too. With -3, construction 3 fails here again, while
    // with 3 the retry stands and a working pipeline comes out.
    if (test < 0 && refusal_current == -test) {
        pipeline.reset();
        result = vk::Result::eErrorInitializationFailed;
    }
    const bool created = result == vk::Result::eSuccess && pipeline;
    // The counter keeps rising past the limit, so refusals after the first 16 stay silent but are
    // handled the same way.
    if (refusal_logged.fetch_add(1) < kMaxRefusalLines) {
        std::printf("GPU: the driver refused %s %#llx (%s); %s\n", what,
                    static_cast<unsigned long long>(key_hash), vk::to_string(first).c_str(),
                    created ? "created without the pipeline cache"
                            : "refused again: its draws are skipped");
        std::fflush(stdout);
    }
    if (!created) {
        pipeline.reset();
    }
    // The move must be explicit: a structured binding is not moved implicitly on return, and a
    // unique handle cannot be copied.
    return std::move(pipeline);
}

std::filesystem::path BinaryFolder() {
    const auto* info = Common::Singleton<Common::ElfInfo>::Instance();
    const std::filesystem::path& cache = Common::FS::GetUserPath(Common::FS::PathType::CacheDir);
    // Before the game's information is loaded there is no serial to name a folder, so the binaries
    // go to one common folder.
    if (!info->IsFilled()) {
        return cache / "pipeline-binaries";
    }
    // A serial that would not name one folder inside the cache stores nothing.
    return PipelineBinaryCache::FolderFor(cache, info->GameSerial()).value_or(std::filesystem::path{});
}

// Typed vertex reads: the format the host reads for the V#'s fields.
vk::Format VertexFormat(const AmdGpu::Buffer& buffer) {
    using DF = AmdGpu::DataFormat;
    using NF = AmdGpu::NumberFormat;
    // The unmodified format is kept as well, because the Unorm case below tests what the V# said
    // and not the swapped name.
    const DF raw = static_cast<DF>(buffer.data_format);
    DF data = raw;
    // The two packed formats are looked up under the name with the reverse component order, so
    // Format11_11_10 goes to SurfaceFormat as Format10_11_11.
    if (data == DF::Format11_11_10) {
        data = DF::Format10_11_11;
    } else if (data == DF::Format10_10_10_2) {
        data = DF::Format2_10_10_10;
    }
    NF number = static_cast<NF>(buffer.num_format);
    switch (number) {
    case NF::Unorm:
        // Vulkan has no normalized formats with 32-bit components, so these are fetched as
        // unsigned integers. Format32_32 with Unorm becomes Format32_32 with Uint, while Format8
        // with Unorm is left alone.
        if (raw == DF::Format32 || raw == DF::Format32_32 || raw == DF::Format32_32_32 ||
            raw == DF::Format32_32_32_32) {
            number = NF::Uint;
        }
        break;
    // Scaled formats are fetched as plain integers of the same signedness, so the shader input
    // receives integers and not converted floats. SnormNz takes the signed path as well.
    case NF::Uscaled:
        number = NF::Uint;
        break;
    case NF::Sscaled:
    case NF::SnormNz:
        number = NF::Sint;
        break;
    case NF::Float:
        // There is no 8-bit float format to map to, so the byte is fetched as an unsigned integer.
        if (data == DF::Format8) {
            number = NF::Uint;
        }
        break;
    default:
        break;
    }
    return LiverpoolToVK::SurfaceFormat(data, number);
}

} // namespace

// Checks a whole set of bindings against the device limits and stops at the first one that breaks
// a rule. An empty set passes.
bool VertexBindingsUsable(const Instance& instance, std::span<const VertexBindingCheck> bindings) {
    static std::atomic<u32> reports{0};
    const auto refuse = [](const char* what, u32 binding, u32 value, u32 limit) {
        // Only the logging is limited. The lambda returns false on each call, so a refusal still
        // takes effect once the messages have stopped.
        if (reports.fetch_add(1, std::memory_order_relaxed) < kMaxRefusalLines) {
            LOG_ERROR("Render.Vulkan", "Draw refused: vertex binding {} has {} {} (limit {})",
                      binding, what, value, limit);
        }
        return false;
    };
    if (bindings.size() > kMaxVertexInputs) {
        return refuse("an input count of", 0, static_cast<u32>(bindings.size()), kMaxVertexInputs);
    }
    const vk::PhysicalDeviceLimits& limits = instance.GetProperties().limits;
    // Each input uses one number as both binding and location, so the smallest of the three limits
    // applies. If they were 32, 28 and 32, binding_end would be 28 and 27 the highest number
    // accepted, which is the limit reported.
    const u32 binding_end = std::min<u32>(
        {limits.maxVertexInputBindings, limits.maxVertexInputAttributes, kMaxVertexInputs});
    u64 used = 0;
    for (const VertexBindingCheck& check : bindings) {
        if (check.binding >= binding_end) {
            return refuse("the number", check.binding, check.binding, binding_end - 1);
        }
        // One bit for each number already taken: binding 3 sets bit 3, and a second input at 3
        // finds it set. The range check above has to come first, as it bounds the shift.
        if ((used >> check.binding) & 1) {
            return refuse("a second input at number", check.binding, check.binding, 1);
        }
        used |= u64{1} << check.binding;
        if (check.stride > limits.maxVertexInputBindingStride) {
            return refuse("a stride of", check.binding, check.stride,
                          limits.maxVertexInputBindingStride);
        }
        // A divisor of 0 needs a separate Vulkan feature, so it is refused for instanced inputs.
        // The limit of 1 in the message is a minimum here.
        if (check.instanced && check.divisor == 0) {
            return refuse("an instance step rate of", check.binding, 0, 1);
        }
    }
    return true;
}

// Appends one attribute, one binding and one guest buffer for each input of the fetch shader. It
// returns true with nothing added when there is no fetch shader, and false with the lists
// untouched when a binding is refused. The binding type decides where the divisor goes.
template <typename Attribute, typename Binding>
bool GraphicsPipeline::GetVertexInputs(
    VertexInputList<Attribute>& attributes, VertexInputList<Binding>& bindings,
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
    VertexInputList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0, u32 step_rate_1) const {
    if (!fetch_shader) {
        return true;
    }
    // The extended binding structure has its own divisor field. The plain one lacks it, so its
    // divisors go into the separate list.
    constexpr bool kDynamic = std::is_same_v<Binding, vk::VertexInputBindingDescription2EXT>;
    const Shader::Info& info = *stages[kVertex];
    // Mode 1 takes step_rate_0, mode 2 takes step_rate_1 and other modes give 1. Mode 2 with
    // step_rate_1 at 4 advances the input once every four instances.
    const auto divisor_of = [&](u32 mode) {
        return mode == 1 ? step_rate_0 : mode == 2 ? step_rate_1 : 1;
    };
    // The V#s are the game's: every binding is checked before any is added.
    boost::container::static_vector<AmdGpu::Buffer, kMaxVertexInputs + 1> sharps;
    // The one extra slot lets an oversized fetch shader be noticed. The loop stops once
    // kMaxVertexInputs + 1 entries are stored, which cannot overflow the vector but does fail the
    // count check in VertexBindingsUsable.
    boost::container::static_vector<VertexBindingCheck, kMaxVertexInputs + 1> checks;
    for (const Shader::Gcn::VertexAttribute& attribute : fetch_shader->attributes) {
        if (checks.size() > kMaxVertexInputs) {
            break;
        }
        // Each V# is fetched once and kept, so the values used below are the same ones that were
        // checked.
        const AmdGpu::Buffer buffer = attribute.GetSharp(info);
        sharps.push_back(buffer);
        checks.push_back({.binding = attribute.input_index,
                          .stride = buffer.Stride(),
                          .instanced = attribute.index_vgpr != 0,
                          .divisor = divisor_of(attribute.index_vgpr)});
    }
    if (!VertexBindingsUsable(instance, {checks.data(), checks.size()})) {
        return false;
    }
    // The checks, sharps and fetch shader attributes run in parallel by index. Having passed the
    // count check, the first loop did not stop early, so this covers all attributes.
    for (std::size_t index = 0; index < checks.size(); ++index) {
        const Shader::Gcn::VertexAttribute& attribute = fetch_shader->attributes[index];
        const AmdGpu::Buffer& buffer = sharps[index];
        const u32 location = attribute.input_index;
        const u32 mode = attribute.index_vgpr;
        const u32 divisor = divisor_of(mode);
        Attribute description{};
        // Every attribute has a binding to itself, hence the equal numbers and the offset of 0.
        description.location = location;
        description.binding = location;
        description.format = VertexFormat(buffer);
        description.offset = 0;
        attributes.push_back(description);
        Binding binding{};
        binding.binding = location;
        binding.stride = buffer.Stride();
        binding.inputRate = mode != 0 ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex;
        if constexpr (kDynamic) {
            binding.divisor = mode != 0 ? divisor : 1;
        } else if (mode != 0) {
            // Per-vertex inputs get no entry, so a list without instanced inputs stays empty and
            // the constructor leaves the divisor structure out of the chain.
            divisors.push_back({.binding = location, .divisor = divisor});
        }
        bindings.push_back(binding);
        // Kept in the same order as bindings, so an index into one list fits the other.
        guest_buffers.push_back(buffer);
    }
    return true;
}

// The template body is in this source file, so other files can link only against the two forms
// instantiated here: plain descriptions for static vertex input, and extended ones for dynamic
// vertex input.
template bool GraphicsPipeline::GetVertexInputs(
    VertexInputList<vk::VertexInputAttributeDescription>&,
    VertexInputList<vk::VertexInputBindingDescription>&,
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT>&, VertexInputList<AmdGpu::Buffer>&,
    u32, u32) const;
template bool GraphicsPipeline::GetVertexInputs(
    VertexInputList<vk::VertexInputAttributeDescription2EXT>&,
    VertexInputList<vk::VertexInputBindingDescription2EXT>&,
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT>&, VertexInputList<AmdGpu::Buffer>&,
    u32, u32) const;

// Runs through layout, fixed-function state, stages, formats and blending before creating anything
// cached. It can finish without a pipeline, so callers have to test the handle before drawing.
GraphicsPipeline::GraphicsPipeline(
    const Instance& instance_, Scheduler& scheduler_, DescriptorHeap& desc_heap_,
    const Shader::Profile& profile_, const GraphicsPipelineKey& key_,
    vk::PipelineCache pipeline_cache, std::span<const Shader::Info* const, kMaxShaderStages> infos,
    std::span<const Shader::RuntimeInfo, kMaxShaderStages> runtime_infos,
    std::optional<const Shader::Gcn::FetchShaderData> fetch_shader_,
    std::span<const vk::ShaderModule, kMaxShaderStages> modules, SerializationSupport& support,
    bool preloading)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, pipeline_cache, false}, key{key_},
      fetch_shader{std::move(fetch_shader_)} {
    const auto start = std::chrono::steady_clock::now();
    const vk::Device device = instance.GetDevice();

    // Comes before CreateDescSetLayout, PushConstantStages and GetDebugString, none of which is
    // handed the shader infos.
    std::copy(infos.begin(), infos.end(), stages.begin());
    CreateDescSetLayout("Failed to create graphics descriptor set layout");
    const std::string debug_string = GetDebugString();

    const vk::DescriptorSetLayout set_layout = *desc_layout;
    const vk::PushConstantRange push_range{
        .stageFlags = PushConstantStages(),
        .offset = 0,
        .size = sizeof(Shader::PushData),
    };
    auto [layout_result, layout] = device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    });
    ASSERT_MSG(layout_result == vk::Result::eSuccess, "Failed to create graphics pipeline layout: {}",
               vk::to_string(layout_result));
    pipeline_layout = std::move(layout);
    SetObjectName(device, *pipeline_layout, "Graphics PipelineLayout {}", debug_string);

    // Vertex input.
    const bool dynamic_vertex_input = instance.IsVertexInputDynamicStateSupported();
    bool vertex_input_usable = true;
    // When preloading, the lists already in support are used as they are. With dynamic vertex
    // input the layout is not part of the pipeline at all.
    if (!preloading && !dynamic_vertex_input) {
        VertexInputList<AmdGpu::Buffer> guest_buffers;
        // The support object belongs to the caller and GetVertexInputs appends, so old entries
        // would otherwise mix with the new ones.
        support.vertex_attributes.clear();
        support.vertex_bindings.clear();
        support.binding_divisors.clear();
        const auto& vs = runtime_infos[kVertex].sw_info.vertex;
        vertex_input_usable =
            GetVertexInputs(support.vertex_attributes, support.vertex_bindings,
                            support.binding_divisors, guest_buffers, vs.step_rate_0, vs.step_rate_1);
    }
    const vk::PipelineVertexInputDivisorStateCreateInfoEXT divisor_state{
        .vertexBindingDivisorCount = static_cast<u32>(support.binding_divisors.size()),
        .pVertexBindingDivisors = support.binding_divisors.data(),
    };
    // The create infos point into the vectors of support, which must not change until the
    // pipelines are created. The divisor structure is chained only when it has entries, as Vulkan
    // does not accept an empty one.
    const vk::PipelineVertexInputStateCreateInfo vertex_input_state{
        .pNext = support.binding_divisors.empty() ? nullptr : &divisor_state,
        .vertexBindingDescriptionCount = static_cast<u32>(support.vertex_bindings.size()),
        .pVertexBindingDescriptions = support.vertex_bindings.data(),
        .vertexAttributeDescriptionCount = static_cast<u32>(support.vertex_attributes.size()),
        .pVertexAttributeDescriptions = support.vertex_attributes.data(),
    };

    const u32 primitive = key.PrimitiveType();
    const bool rect_or_quad = primitive == kRectList || primitive == kQuadList;
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology = LiverpoolToVK::PrimitiveType(static_cast<AmdGpu::PrimitiveType>(primitive)),
        .primitiveRestartEnable = false,
    };
    // A rectangle is given as a patch of 3 points and a quad as a patch of 4; other primitives use
    // the count from the key. Vulkan ignores this state when there are no tessellation stages.
    const vk::PipelineTessellationStateCreateInfo tessellation_state{
        .patchControlPoints = primitive == kRectList   ? 3u
                              : primitive == kQuadList ? 4u
                                                       : key.patch_control_points,
    };

    // Rasterization.
    const bool depth_clip_enable_ext = instance.IsDepthClipEnableSupported();
    const vk::PipelineRasterizationDepthClipStateCreateInfoEXT depth_clip_state{
        .depthClipEnable = key.DepthClipEnable(),
    };
    const vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT provoking_state{
        .pNext = depth_clip_enable_ext ? &depth_clip_state : nullptr,
        .provokingVertexMode = key.ProvokingVertexLast() ? vk::ProvokingVertexModeEXT::eLastVertex
                                                         : vk::ProvokingVertexModeEXT::eFirstVertex,
    };
    // The chain runs from provoking vertex to depth clip. Without provoking vertex support it
    // starts at that structure's pNext, which is the depth clip state or null, so an unsupported
    // structure is never passed.
    const void* raster_chain = instance.IsProvokingVertexSupported()
                                   ? static_cast<const void*>(&provoking_state)
                                   : provoking_state.pNext;
    // Without the depth clip extension, enabling clamping in Vulkan also turns clipping off. A key
    // that asks for both therefore gets clamping only where the extension controls clipping
    // separately; elsewhere clipping wins.
    const vk::PipelineRasterizationStateCreateInfo rasterization_state{
        .pNext = raster_chain,
        .depthClampEnable = key.DepthClamp() && (!key.DepthClipEnable() || depth_clip_enable_ext),
        .rasterizerDiscardEnable = false,
        .polygonMode =
            LiverpoolToVK::PolygonMode(static_cast<AmdGpu::PolygonMode>(key.PolygonMode())),
        .lineWidth = 1.0f,
    };

    // Multisample.
    if (!preloading) {
        const auto& limits = instance.GetProperties().limits;
        // The pipeline has one rasterization sample count, so it is picked from the counts that
        // color, depth and stencil attachments all support.
        const vk::SampleCountFlags supported = limits.framebufferColorSampleCounts &
                                               limits.framebufferDepthSampleCounts &
                                               limits.framebufferStencilSampleCounts;
        // Bit 0 or bit 4 of input_address turns sample shading on: 0x10 gives 0x10 and enables it,
        // 0x02 gives 0 and does not.
        const u32 input_address = runtime_infos[kFragment].hw_info.fragment.input_address;
        support.multisample_state = vk::PipelineMultisampleStateCreateInfo{
            .rasterizationSamples = LiverpoolToVK::NumSamples(key.num_samples, supported),
            .sampleShadingEnable = (input_address & 0x11) != 0,
            .minSampleShading = 0.0f,
        };
    }

    // Viewports and scissors are dynamic.
    const vk::PipelineViewportDepthClipControlCreateInfoEXT clip_control{
        .negativeOneToOne = !key.ZeroToOneClip(),
    };
    // The viewport and scissor counts stay 0, as Vulkan requires when both are set dynamically
    // with their count.
    const vk::PipelineViewportStateCreateInfo viewport_state{
        .pNext = instance.IsDepthClipControlSupported() ? &clip_control : nullptr,
    };

    // Of the 24 slots 18 are filled here. The optional states below add at most 4: two for depth
    // bounds, one for the write mask and one for vertex input.
    boost::container::static_vector<vk::DynamicState, 24> dynamic_states{
        vk::DynamicState::eViewportWithCount,     vk::DynamicState::eScissorWithCount,
        vk::DynamicState::eBlendConstants,        vk::DynamicState::eDepthTestEnable,
        vk::DynamicState::eDepthWriteEnable,      vk::DynamicState::eDepthCompareOp,
        vk::DynamicState::eDepthBiasEnable,       vk::DynamicState::eDepthBias,
        vk::DynamicState::eStencilTestEnable,     vk::DynamicState::eStencilReference,
        vk::DynamicState::eStencilCompareMask,    vk::DynamicState::eStencilWriteMask,
        vk::DynamicState::eStencilOp,             vk::DynamicState::eCullMode,
        vk::DynamicState::eFrontFace,             vk::DynamicState::eRasterizerDiscardEnable,
        vk::DynamicState::eLineWidth,             vk::DynamicState::ePrimitiveRestartEnable,
    };
    if (instance.GetCoreFeatures().depthBounds) {
        dynamic_states.push_back(vk::DynamicState::eDepthBoundsTestEnable);
        dynamic_states.push_back(vk::DynamicState::eDepthBounds);
    }
    // The extension alone is not enough, since this state has its own feature bit. TranslateBlend
    // gets the same flag, so the blend states and the dynamic state list agree.
    const bool dynamic_write_mask = instance.IsExtendedDynamicState3Supported() &&
                                    instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
    if (dynamic_write_mask) {
        dynamic_states.push_back(vk::DynamicState::eColorWriteMaskEXT);
    }
    // Full dynamic vertex input covers strides too. Otherwise only the stride is dynamic, and only
    // if there is a binding to apply it to, so formats and divisors stay fixed in the pipeline.
    if (dynamic_vertex_input) {
        dynamic_states.push_back(vk::DynamicState::eVertexInputEXT);
    } else if (!support.vertex_bindings.empty()) {
        dynamic_states.push_back(vk::DynamicState::eVertexInputBindingStride);
    }
    const vk::PipelineDynamicStateCreateInfo dynamic_info{
        .dynamicStateCount = static_cast<u32>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data(),
    };

    // Shader stages; the auxiliary modules are this construction's own.
    std::vector<vk::UniqueShaderModule> aux_modules;
    // Emits the SPIR-V into support, or reuses the stored words when preloading, and compiles it.
    // An empty stored vector is emitted again even when preloading.
    const auto aux_module = [&](std::vector<u32>& stored, auto emit) {
        if (!preloading || stored.empty()) {
            stored = emit();
        }
        const vk::ShaderModule module = CompileSPV(stored, device);
        ASSERT_MSG(module, "Failed to compile an auxiliary shader");
        // The module is owned here until the constructor ends, by an early return or otherwise. It
        // has to last through the squaring pipeline's creation, but Vulkan does not need it once
        // the pipelines exist.
        aux_modules.emplace_back(module, vk::ObjectDestroy<vk::Device, vk::DispatchLoaderDynamic>{
                                             device, nullptr, VULKAN_HPP_DEFAULT_DISPATCHER});
        return module;
    };
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_info{
        .requiredSubgroupSize = 64,
    };
    boost::container::static_vector<vk::PipelineShaderStageCreateInfo, kMaxShaderStages>
        shader_stages;
    // The subgroup structure is shared by the stages that need full subgroups, so it is declared
    // outside the lambda and stays valid until creation.
    const auto add_stage = [&](vk::ShaderStageFlagBits stage, vk::ShaderModule module) {
        const bool full_subgroups = RequiresFullSubgroups(instance.GetVk13Features(),
                                                          instance.GetVk13Properties(), stage);
        shader_stages.push_back({
            .pNext = full_subgroups ? &subgroup_info : nullptr,
            .stage = stage,
            .module = module,
            .pName = "main",
        });
    };
    const auto& fs_info = runtime_infos[kFragment].hw_info.fragment;
    using Shader::Backend::SPIRV::AuxShaderType;
    if (infos[kVertex] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eVertex, modules[kVertex]);
    }
    if (infos[kGeometry] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eGeometry, modules[kGeometry]);
    }
    // The guest's own tessellation shader takes precedence. Otherwise rectangles and quads get a
    // generated control shader for their shape, and below that a passthrough evaluation shader
    // common to both.
    if (infos[kTessControl] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eTessellationControl, modules[kTessControl]);
    } else if (rect_or_quad) {
        const AuxShaderType type =
            primitive == kRectList ? AuxShaderType::RectListTCS : AuxShaderType::QuadListTCS;
        add_stage(vk::ShaderStageFlagBits::eTessellationControl,
                  aux_module(support.aux_tcs_spirv, [&] {
                      return Shader::Backend::SPIRV::EmitAuxilaryTessShader(type, fs_info);
                  }));
    }
    if (infos[kTessEval] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation, modules[kTessEval]);
    } else if (rect_or_quad) {
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation,
                  aux_module(support.aux_tes_spirv, [&] {
                      return Shader::Backend::SPIRV::EmitAuxilaryTessShader(
                          AuxShaderType::PassthroughTES, fs_info);
                  }));
    }
    // With neither a fragment shader nor emulated clip distances, the pipeline has no fragment
    // stage. With emulation, the generated shader is built from the outputs of the vertex stage.
    if (infos[kFragment] != nullptr) {
        add_stage(vk::ShaderStageFlagBits::eFragment, modules[kFragment]);
    } else if (fs_info.emulate_clip_distances) {
        // Stored records do not keep the discard shader: it is emitted again.
        const auto& outputs = runtime_infos[kVertex].hw_info.vertex.outputs;
        add_stage(vk::ShaderStageFlagBits::eFragment, aux_module(support.discard_fs_spirv, [&] {
                      return Shader::Backend::SPIRV::EmitDiscardFragmentShader(outputs);
                  }));
    }

    // Attachment formats. The depth pair comes from the game's registers (or
    // a stored key): one without a format leaves the pipeline without one.
    const auto z_format = static_cast<AmdGpu::DepthBuffer::ZFormat>(key.DepthFormat());
    const auto stencil_format = static_cast<AmdGpu::DepthBuffer::StencilFormat>(key.StencilFormat());
    // Must come before the DepthFormat lookup below, which is then made only for listed pairs.
    // Returning here leaves the pipeline handle null.
    if (!LiverpoolToVK::IsDepthFormatListed(z_format, stencil_format)) {
        LOG_ERROR("Render.Vulkan", "Graphics pipeline {:#x} refused: depth format {} with stencil "
                  "format {} has no Vulkan format, its draws are skipped",
                  key.Hash(), key.DepthFormat(), key.StencilFormat());
        return;
    }
    constexpr auto kDepthFeature = vk::FormatFeatureFlagBits2::eDepthStencilAttachment;
    // Depth and stencil map to one combined format, looked up if either part is present. With both
    // at 0 there is no attachment and the format stays undefined.
    const vk::Format depth_format =
        key.DepthFormat() != 0 || key.StencilFormat() != 0
            ? instance.GetSupportedFormat(
                  LiverpoolToVK::DepthFormat(
                      static_cast<AmdGpu::DepthBuffer::ZFormat>(key.DepthFormat()),
                      static_cast<AmdGpu::DepthBuffer::StencilFormat>(key.StencilFormat())),
                  kDepthFeature)
            : vk::Format::eUndefined;
    // The arrays below hold kMaxTargets entries, so a larger count in the key must not get
    // through.
    const u32 num_targets = std::min<u32>(key.num_color_attachments, GraphicsPipelineKey::kMaxTargets);
    std::array<vk::Format, GraphicsPipelineKey::kMaxTargets> color_formats{};
    for (u32 i = 0; i < num_targets; ++i) {
        color_formats[i] = ColorAttachmentFormat(instance, key, i);
    }

    const auto& limits = instance.GetProperties().limits;
    std::array<vk::SampleCountFlagBits, GraphicsPipelineKey::kMaxTargets> color_samples{};
    for (std::size_t i = 0; i < color_samples.size(); ++i) {
        // A count of 0 in the key is treated as one sample, so slots without a target still hold a
        // valid value.
        color_samples[i] = key.color_samples[i] == 0
                               ? vk::SampleCountFlagBits::e1
                               : LiverpoolToVK::NumSamples(key.color_samples[i],
                                                           limits.framebufferColorSampleCounts);
    }
    const vk::AttachmentSampleCountInfoAMD mixed_samples{
        .colorAttachmentCount = num_targets,
        .pColorAttachmentSamples = color_samples.data(),
        .depthStencilAttachmentSamples = LiverpoolToVK::NumSamples(
            key.depth_samples,
            limits.framebufferDepthSampleCounts & limits.framebufferStencilSampleCounts),
    };
    const bool mixed = instance.IsAmdMixedAttachmentSamplesSupported() ||
                       instance.IsNvFramebufferMixedSamplesSupported();
    // The combined format is given only for the parts the key names. A depth format with stencil
    // format 0 sets the depth attachment and leaves stencil undefined.
    const vk::PipelineRenderingCreateInfo rendering_info{
        .pNext = mixed ? &mixed_samples : nullptr,
        .viewMask = 0,
        .colorAttachmentCount = num_targets,
        .pColorAttachmentFormats = color_formats.data(),
        .depthAttachmentFormat = key.DepthFormat() != 0 ? depth_format : vk::Format::eUndefined,
        .stencilAttachmentFormat =
            key.StencilFormat() != 0 ? depth_format : vk::Format::eUndefined,
    };

    // Blending, and the squaring pass where a target needs it.
    std::array<vk::PipelineColorBlendAttachmentState, GraphicsPipelineKey::kMaxTargets> main_blend{};
    std::array<vk::PipelineColorBlendAttachmentState, GraphicsPipelineKey::kMaxTargets> square_blend{};
    bool needs_squaring = false;
    constexpr u32 kNoFormat = static_cast<u32>(AmdGpu::DataFormat::FormatInvalid);
    // Builds both blend arrays side by side with equal indexes, so the squaring pipeline can swap
    // one for the other. A single target that needs squaring is enough to ask for the second
    // pipeline.
    for (u32 i = 0; i < num_targets; ++i) {
        BlendAttachments blend = TranslateBlend(key, i, dynamic_write_mask);
        if (key.color_targets[i].DataFormat() == kNoFormat) {
            // A slot without a target (those below the motion attachment):
            // the fragment stage has no output there.
            blend.main.colorWriteMask = {};
            blend.square.colorWriteMask = {};
        }
        main_blend[i] = blend.main;
        square_blend[i] = blend.square;
        needs_squaring |= blend.NeedsSquaring();
    }
    const bool logic_op = instance.GetCoreFeatures().logicOp && key.rop3 != kRop3Copy;
    // Blend constants are dynamic, so the ones written here have no effect on drawing.
    const vk::PipelineColorBlendStateCreateInfo color_blending{
        .logicOpEnable = logic_op,
        .logicOp = LiverpoolToVK::LogicOp(static_cast<AmdGpu::ColorControl::LogicOp>(key.rop3)),
        .attachmentCount = num_targets,
        .pAttachments = main_blend.data(),
        .blendConstants = std::array{1.0f, 1.0f, 1.0f, 1.0f},
    };
    // All of it is set per draw, but a pipeline with a depth or stencil
    // format must still carry the state.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{};

    // Holds addresses of the local structures above, so they all have to live until the last
    // creation call. No render pass is set, because the attachment formats come from the chained
    // rendering info.
    vk::GraphicsPipelineCreateInfo pipeline_info{
        .pNext = &rendering_info,
        .stageCount = static_cast<u32>(shader_stages.size()),
        .pStages = shader_stages.data(),
        .pVertexInputState = dynamic_vertex_input ? nullptr : &vertex_input_state,
        .pInputAssemblyState = &input_assembly,
        .pTessellationState = &tessellation_state,
        .pViewportState = &viewport_state,
        .pRasterizationState = &rasterization_state,
        .pMultisampleState = &support.multisample_state,
        .pDepthStencilState = &depth_stencil,
        .pColorBlendState = &color_blending,
        .pDynamicState = &dynamic_info,
        .layout = *pipeline_layout,
    };

    const std::filesystem::path folder = BinaryFolder();
    const vk::PipelineBinaryKeyKHR& global_key = instance.GetPipelineBinaryKey();
    const u64 key_hash = key.Hash();
    if (!vertex_input_usable) {
        // The draws of a fetch shader the device cannot take are skipped.
        return;
    }
    auto [result, created] = CreateCachedGraphicsPipeline(device, pipeline_cache, pipeline_info,
                                                          key, global_key, folder);
    // The construction takes its test number here, so those that returned earlier are not counted.
    // A pipeline that was really created is destroyed to imitate a refusal.
    if (TestPipelineRefusal()) {
        created.reset();
        result = vk::Result::eErrorInitializationFailed;
    }
    // Anything but eSuccess leads to the second attempt, whether the driver or the test caused it.
    // What comes back may be null, and the object is then left without a pipeline.
    if (result != vk::Result::eSuccess) {
        created.reset();
        created = CreateRefusedAgain(device, pipeline_info, result, key_hash, "graphics pipeline");
    }
    pipeline = std::move(created);
    if (pipeline) {
        SetObjectName(device, *pipeline, "Graphics Pipeline {}", debug_string);
    }

    if (pipeline && needs_squaring) {
        // The squaring pipeline is a copy of the main one with different blend attachments and no
        // logic op. Shaders, layout and the remaining state are shared through the copied
        // pointers.
        vk::PipelineColorBlendStateCreateInfo square_blending = color_blending;
        square_blending.logicOpEnable = false;
        square_blending.pAttachments = square_blend.data();
        vk::GraphicsPipelineCreateInfo square_info = pipeline_info;
        square_info.pColorBlendState = &square_blending;
        auto [square_result, square] = CreateCachedGraphicsPipeline(
            device, pipeline_cache, square_info, key, global_key, folder);
        if (square_result != vk::Result::eSuccess) {
            square.reset();
            square = CreateRefusedAgain(device, square_info, square_result, key_hash,
                                        "squaring pipeline");
        }
        if (square) {
            squaring_pipeline = std::move(square);
            SetObjectName(device, *squaring_pipeline, "Graphics Pipeline {} squaring pass",
                          debug_string);
        } else {
            // The two pipelines stand or fall together. Without its squaring pass the main
            // pipeline would give wrong blending, so it is dropped and the handle reads as not
            // available.
            pipeline.reset();
        }
    }

    // Measured from the top of the constructor, so it includes the layouts, the auxiliary shaders,
    // any retry and the squaring pipeline.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    g_quarn_pipeline_total_ns.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
        std::memory_order_relaxed);
    if (pipeline) {
        g_quarn_pipelines_built.fetch_add(1, std::memory_order_relaxed);
    }
}

GraphicsPipeline::~GraphicsPipeline() = default;

} // namespace Vulkan
