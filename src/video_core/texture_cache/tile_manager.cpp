/*
 * Converts images between the guest's tiled layouts and linear texels with compute shaders.
 * DetileImage turns guest bytes into a linear staging buffer for an upload, and TileImage
 * downloads an image to linear staging and writes it back in tiled form. Both place the image's
 * layout in a uniform buffer, take a pipeline from a cache filled on demand, and record one
 * dispatch whose size follows from the guest size. Linear images bypass the shaders. The linear
 * buffer keeps the guest's mip offsets, so copy regions need just the buffer's base offset added.
 */
#include "video_core/texture_cache/tile_manager.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/log.h"
#include "tiling_shaders/tiling_macro_128_comp.h"
#include "tiling_shaders/tiling_macro_16_comp.h"
#include "tiling_shaders/tiling_macro_32_comp.h"
#include "tiling_shaders/tiling_macro_64_comp.h"
#include "tiling_shaders/tiling_macro_8_comp.h"
#include "tiling_shaders/tiling_macro_96_comp.h"
#include "tiling_shaders/tiling_micro_128_comp.h"
#include "tiling_shaders/tiling_micro_16_comp.h"
#include "tiling_shaders/tiling_micro_32_comp.h"
#include "tiling_shaders/tiling_micro_64_comp.h"
#include "tiling_shaders/tiling_micro_8_comp.h"
#include "tiling_shaders/tiling_micro_96_comp.h"
#include "video_core/amdgpu/tiling/tiling.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_shader_util.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {

namespace {

// Elements per micro tile, and micro tile rows (of eight elements) per work
// group.
constexpr u32 kGroupSize = 64;
constexpr u32 kRowsPerGroup = 64;
constexpr u32 kSpecCount = 12;
// Micro-tiled shaders are given the first four specialization constants; the others describe banks
// and pipes, which matter to macro tiling alone.
constexpr u32 kMicroSpecCount = 4;

// QUARN_TEST_MAX_GROUPS_X, read once: a lower dispatch width limit.
u32 TestGroupLimit() {
    // An unset variable and text that is not a number both give 0, which GroupLimit takes as "no
    // test limit".
    static const u32 limit = [] {
        const char* value = std::getenv("QUARN_TEST_MAX_GROUPS_X");
        return value != nullptr ? static_cast<u32>(std::strtoul(value, nullptr, 10)) : 0u;
    }();
    return limit;
}

// Lets the message about split dispatches appear once per process, even if several threads reach
// it.
std::atomic<bool> pieces_reported{false};

// Chooses the SPIR-V by element width and by macro or micro tiling; the direction is not chosen
// here but by a specialization constant. Widths other than the six listed end in the unreachable
// branch.
std::span<const u32> ShaderCode(u32 bits, bool macro) {
    switch (bits) {
    case 8:
        return macro ? std::span<const u32>{Shaders::kTilingMacro8Comp}
                     : std::span<const u32>{Shaders::kTilingMicro8Comp};
    case 16:
        return macro ? std::span<const u32>{Shaders::kTilingMacro16Comp}
                     : std::span<const u32>{Shaders::kTilingMicro16Comp};
    case 32:
        return macro ? std::span<const u32>{Shaders::kTilingMacro32Comp}
                     : std::span<const u32>{Shaders::kTilingMicro32Comp};
    case 64:
        return macro ? std::span<const u32>{Shaders::kTilingMacro64Comp}
                     : std::span<const u32>{Shaders::kTilingMicro64Comp};
    case 96:
        return macro ? std::span<const u32>{Shaders::kTilingMacro96Comp}
                     : std::span<const u32>{Shaders::kTilingMicro96Comp};
    case 128:
        return macro ? std::span<const u32>{Shaders::kTilingMacro128Comp}
                     : std::span<const u32>{Shaders::kTilingMicro128Comp};
    default:
        UNREACHABLE_MSG("Unsupported tiling pixel width {}", bits);
    }
}

// Binding 0 is the tiled buffer, binding 1 the linear one and binding 2 the layout parameters,
// whichever way the data flows. RecordTilingDispatch and the shaders must agree with this order.
// The set is a push descriptor set, so none has to be allocated per dispatch.
vk::UniqueDescriptorSetLayout CreateDescriptorSetLayout(vk::Device device) {
    const std::array bindings{
        vk::DescriptorSetLayoutBinding{.binding = 0,
                                       .descriptorType = vk::DescriptorType::eStorageBuffer,
                                       .descriptorCount = 1,
                                       .stageFlags = vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{.binding = 1,
                                       .descriptorType = vk::DescriptorType::eStorageBuffer,
                                       .descriptorCount = 1,
                                       .stageFlags = vk::ShaderStageFlagBits::eCompute},
        vk::DescriptorSetLayoutBinding{.binding = 2,
                                       .descriptorType = vk::DescriptorType::eUniformBuffer,
                                       .descriptorCount = 1,
                                       .stageFlags = vk::ShaderStageFlagBits::eCompute},
    };
    auto [result, layout] = device.createDescriptorSetLayoutUnique({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    });
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create descriptor set layout: {}",
               vk::to_string(result));
    // The move is needed: a structured binding is not moved implicitly on return, and a unique
    // handle cannot be copied.
    return std::move(layout);
}

} // namespace

// Mixes the fields one after another, so equal numbers in different fields lead to different
// hashes. A field added to TilingKey that takes part in equality belongs here too.
std::size_t TileManager::TilingKeyHash::operator()(const TilingKey& key) const {
    u64 value = key.tile_mode;
    value = value * 0x9E3779B97F4A7C15ULL + key.bits_per_element;
    value = value * 0x9E3779B97F4A7C15ULL + key.samples;
    value = value * 0x9E3779B97F4A7C15ULL + (key.is_tiler ? 1 : 0);
    // Folds high bits into the low ones, which hash tables commonly use to pick a bucket.
    return static_cast<std::size_t>(value ^ (value >> 29));
}

TileManager::TileManager(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, StreamBuffer& stream_buffer_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_},
      stream_buffer{stream_buffer_} {
    const vk::Device device = instance.GetDevice();
    desc_layout = CreateDescriptorSetLayout(device);
    const vk::DescriptorSetLayout set_layout = *desc_layout;
    auto [result, layout] =
        device.createPipelineLayoutUnique({.setLayoutCount = 1, .pSetLayouts = &set_layout});
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create pipeline layout: {}",
               vk::to_string(result));
    pipeline_layout = std::move(layout);
}

// Pipelines first, then the pipeline layout, then the set layout (reverse
// member order).
TileManager::~TileManager() = default;

// Returns the pipeline for one tile mode, element width, sample count and direction, building it
// at first use. What varies from image to image, such as bank swizzle, slice count and mip layout,
// travels in the uniform buffer instead, so images that share these four values share a pipeline.
vk::Pipeline TileManager::GetTilingPipeline(const ImageInfo& info, bool is_tiler) {
    const TilingKey key{static_cast<u32>(info.tile_mode), info.num_bits, info.num_samples,
                        is_tiler};
    if (const auto it = pipelines.find(key); it != pipelines.end()) {
        return *it->second;
    }

    const AmdGpu::ArrayMode array_mode = AmdGpu::GetArrayMode(info.tile_mode);
    const AmdGpu::MicroTileMode micro_mode = AmdGpu::GetMicroTileMode(info.tile_mode);
    const bool macro = AmdGpu::IsMacroTiled(array_mode);
    // Starts as zeros and is indexed by constant ID. Slots 0 to 3 are filled for both kinds of
    // tiling, slots 4 to 11 for macro tiling.
    std::array<u32, kSpecCount> constants{};
    constants[0] = info.num_samples;
    constants[1] = static_cast<u32>(micro_mode);
    constants[2] = AmdGpu::GetMicroTileThickness(array_mode);
    constants[3] = is_tiler ? 1 : 0;
    if (macro) {
        const AmdGpu::MacroTileMode macro_mode =
            AmdGpu::CalculateMacrotileMode(info.tile_mode, info.num_bits, info.num_samples);
        const u32 banks = AmdGpu::GetNumBanks(macro_mode);
        constants[4] = static_cast<u32>(array_mode);
        constants[5] = static_cast<u32>(AmdGpu::GetPipeConfig(info.tile_mode));
        constants[6] = AmdGpu::GetBankWidth(macro_mode);
        constants[7] = AmdGpu::GetBankHeight(macro_mode);
        constants[8] = banks;
        // Log2 of the bank count, valid because the count is a power of two: 16 gives 4. A count
        // of zero has no logarithm and is passed as all ones.
        constants[9] = banks == 0 ? static_cast<u32>(-1) : static_cast<u32>(std::countr_zero(banks));
        constants[10] =
            AmdGpu::CalculateTileSplit(info.tile_mode, array_mode, micro_mode, info.num_bits);
        constants[11] = AmdGpu::GetMacrotileAspect(macro_mode);
    }
    std::array<vk::SpecializationMapEntry, kSpecCount> spec_entries{};
    for (u32 i = 0; i < kSpecCount; ++i) {
        spec_entries[i] = vk::SpecializationMapEntry{.constantID = i, .offset = i * 4, .size = sizeof(u32)};
    }
    // The entry count also limits the data size, so a micro-tiled pipeline receives 4 constants in
    // 16 bytes and a macro-tiled one 12 in 48.
    const u32 entry_count = macro ? kSpecCount : kMicroSpecCount;
    const vk::SpecializationInfo specialization{
        .mapEntryCount = entry_count,
        .pMapEntries = spec_entries.data(),
        .dataSize = entry_count * sizeof(u32),
        .pData = constants.data(),
    };

    const std::span<const u32> code = ShaderCode(info.num_bits, macro);
    const vk::Device device = instance.GetDevice();
    const vk::ShaderModule module = Vulkan::CompileSPV(code, device);
    const std::string name = fmt::format("{}_{} {}", AmdGpu::NameOf(info.tile_mode),
                                         info.num_bits, is_tiler ? "tiler" : "detiler");
    Vulkan::SetObjectName(device, module, name);
    LOG_INFO("Render.Vulkan", "Creating tiling pipeline {}", name);

    // Vulkan demands the dispatch base flag on a pipeline used with a nonzero base group, as
    // RecordTilingDispatch does when it splits the work.
    const vk::ComputePipelineCreateInfo pipeline_info{
        .flags = vk::PipelineCreateFlagBits::eDispatchBase,
        .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                  .module = module,
                  .pName = "main",
                  .pSpecializationInfo = &specialization},
        .layout = *pipeline_layout,
    };
    auto [result, pipeline] = device.createComputePipelineUnique({}, pipeline_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Detiler pipeline creation failed {}",
               vk::to_string(result));
    // The raw handle is taken before the owning one moves into the map; afterwards the local
    // pipeline is empty.
    const vk::Pipeline handle = *pipeline;
    pipelines.emplace(key, std::move(pipeline));
    // A shader module may be destroyed as soon as the pipeline is created from it.
    device.destroyShaderModule(module);
    return handle;
}

// Widest dispatch allowed in x. The test value can lower the device limit but not raise it, and
// the result is at least 1, without which the splitting loop would make no progress.
u32 TileManager::GroupLimit() const {
    const u32 device_limit = instance.GetProperties().limits.maxComputeWorkGroupCount[0];
    const u32 test_limit = TestGroupLimit();
    const u32 limit = test_limit != 0 && test_limit < device_limit ? test_limit : device_limit;
    return std::max(limit, 1u);
}

// Records the dispatch that converts between the two buffers, in several pieces if it is wider
// than the limit. The pipeline decides which of the two is read and which is written.
void TileManager::RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& tiled,
                                       const vk::DescriptorBufferInfo& linear,
                                       const vk::DescriptorBufferInfo& params, u32 groups) {
    const u32 limit = GroupLimit();
    if (groups > limit && !pieces_reported.exchange(true)) {
        std::printf("GPU: texture tiling in pieces (%u work groups, limit %u)\n", groups, limit);
        std::fflush(stdout);
    }
    // Everything is captured by value, so the recorded command depends on nothing that ends with
    // this call. The descriptor writes below point at the lambda's own copies of the buffer infos.
    scheduler.Record([pipeline, layout = *pipeline_layout, tiled, linear, params, groups,
                      limit](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        const std::array writes{
            vk::WriteDescriptorSet{.dstBinding = 0,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &tiled},
            vk::WriteDescriptorSet{.dstBinding = 1,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &linear},
            vk::WriteDescriptorSet{.dstBinding = 2,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eUniformBuffer,
                                   .pBufferInfo = &params},
        };
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        if (groups <= limit) {
            cmdbuf.dispatch(groups, 1, 1);
            return;
        }
        // With 100 groups and a limit of 40, the pieces start at 0, 40 and 80 and are 40, 40 and
        // 20 wide. The base group shifts the work group ID the shader sees, so a later piece
        // continues where the previous one stopped instead of repeating the first tiles.
        for (u32 base = 0; base < groups; base += std::min(groups - base, limit)) {
            cmdbuf.dispatchBase(base, 0, 0, std::min(groups - base, limit), 1, 1);
        }
    });
}

// Builds the parameter block the shaders read. Mips beyond kMaxMips are cut off and unused entries
// stay zero.
TileManager::TilingInfo TileManager::MakeTilingInfo(const ImageInfo& info) {
    TilingInfo params{};
    params.bank_swizzle = info.bank_swizzle;
    // A volume's slices are its depth, another image's slices are its array layers.
    params.num_slices = info.props.is_volume ? info.depth : info.layers;
    params.num_mips = std::min(info.mips, kMaxMips);
    for (u32 mip = 0; mip < params.num_mips; ++mip) {
        MipInfo level = info.mips_layout[mip];
        // Block formats are tiled in blocks, so pitch and height go from texels to 4 x 4 blocks,
        // rounded up and at least 1: 10 texels give 13 / 4 = 3 blocks, and 0 gives 1. The level is
        // a copy; the image's own layout keeps its texel units.
        if (info.props.is_block) {
            level.pitch = std::max(level.pitch + 3, 4u) / 4;
            level.height = std::max(level.height + 3, 4u) / 4;
        }
        params.mips[mip] = level;
    }
    return params;
}

// Derives the dispatch width from the guest size alone, mips and slices included. A 512 x 512
// image of 32-bit texels has 1048576 bytes, so 4096 micro tiles, 32768 rows and 512 groups. The
// last group may be partly filled, because the division rounds up.
u32 TileManager::GroupCount(const ImageInfo& info) {
    const u32 micro_tiles = info.guest_size / (info.num_bits / 8) / kGroupSize;
    return (micro_tiles * 8 + kRowsPerGroup - 1) / kRowsPerGroup;
}

// Tells whether there is anything to dispatch. Besides an empty image this refuses one with fewer
// than 64 elements, whose micro tile count rounds down to zero. The warning comes once per format,
// and the mutex guards that set across threads and managers.
bool TileManager::HasGuestBytes(const ImageInfo& info) {
    if (info.guest_size != 0 && GroupCount(info) != 0) {
        return true;
    }
    static std::mutex warned_mutex;
    static std::set<vk::Format> warned;
    std::scoped_lock lock{warned_mutex};
    if (warned.insert(info.pixel_format).second) {
        LOG_WARNING("Render.Vulkan", "Image of format {} has no guest bytes to tile: skipped",
                    vk::to_string(info.pixel_format));
    }
    return false;
}

// Checks whether the copies write each element of the linear buffer's mips, padding included. If
// so, TileImage can skip the clear. It counts copies and does not look for duplicates, so it
// expects one copy per mip.
bool TileManager::CopiesFillLayout(const ImageInfo& info,
                                   std::span<const vk::BufferImageCopy> copies) {
    const u32 mips = std::min(info.mips, kMaxMips);
    if (copies.size() < mips) {
        return false;
    }
    for (const vk::BufferImageCopy& copy : copies) {
        const u32 mip = copy.imageSubresource.mipLevel;
        if (mip >= mips) {
            continue;
        }
        const MipInfo& level = info.mips_layout[mip];
        const u32 slices = info.props.is_volume ? std::max(info.depth >> mip, 1u) : info.layers;
        // Compared with the padded layout, not the visible size: a 100-texel-wide mip stored with
        // a pitch of 128 leaves 28 texels per row unwritten, so the answer is false. Depth times
        // layer count covers volumes and arrays alike.
        if (copy.imageExtent.width < level.pitch || copy.imageExtent.height < level.height ||
            copy.imageExtent.depth * copy.imageSubresource.layerCount < slices) {
            return false;
        }
    }
    return true;
}

// Places the parameters in the stream buffer and returns their offset. That offset goes into a
// uniform buffer descriptor, hence the device's minimum alignment.
u64 TileManager::CopyParams(const ImageInfo& info) {
    const TilingInfo params = MakeTilingInfo(info);
    const u64 alignment = instance.GetProperties().limits.minUniformBufferOffsetAlignment;
    return stream_buffer.Copy(&params, sizeof(params), alignment);
}

// Returns the buffer and offset at which linear texels can be read. For an untiled image, or one
// with nothing to tile, that is the input pair unchanged, so a caller must use the returned pair
// and not assume a new buffer.
std::pair<const Buffer*, u64> TileManager::DetileImage(const Buffer* buffer, u64 offset,
                                                       const ImageInfo& info) {
    if (!info.props.is_tiled || !HasGuestBytes(info)) {
        return {buffer, offset};
    }
    const u64 params_offset = CopyParams(info);
    const u64 size = info.guest_size;
    // As large as the guest image, because the linear form keeps the same mip offsets and padding.
    const Vulkan::StagingBufferRef staging = runtime.Staging().Request(size, MemoryType::DeviceLocal);
    const Buffer* const linear = AsBuffer(staging.buffer);

    // Vulkan forbids compute dispatches inside a render pass, so rendering ends before this one is
    // recorded.
    scheduler.EndRendering();
    runtime.FlushBarriers();
    RecordTilingDispatch(GetTilingPipeline(info, false), {buffer->Handle(), offset, size},
                         {linear->Handle(), staging.offset, size},
                         {stream_buffer.Handle(), params_offset, sizeof(TilingInfo)},
                         GroupCount(info));
    // Reports the dispatch's accesses to the runtime: a shader read of the tiled source and a
    // shader write of the linear result, which the caller copies from next.
    runtime.AccessBuffer(buffer, offset, size, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderRead);
    runtime.AccessBuffer(linear, staging.offset, size, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
    return {linear, staging.offset};
}

// Writes an image into a buffer in its guest layout. On entry the copies' buffer offsets count
// from the image's first byte; they are changed in place, so the same copies cannot be passed
// again without resetting them.
void TileManager::TileImage(Image& image, std::span<vk::BufferImageCopy> copies,
                            const Buffer* buffer, u64 offset) {
    const ImageInfo& info = image.info;
    if (!info.props.is_tiled) {
        for (vk::BufferImageCopy& copy : copies) {
            copy.bufferOffset += offset;
        }
        runtime.DownloadImage(&image, buffer, copies);
        return;
    }
    // Returns with the destination buffer untouched.
    if (!HasGuestBytes(info)) {
        return;
    }
    const u64 params_offset = CopyParams(info);
    const u64 size = info.guest_size;
    const Vulkan::StagingBufferRef staging = runtime.Staging().Request(size, MemoryType::DeviceLocal);
    const Buffer* const linear = AsBuffer(staging.buffer);
    // The dispatch below covers the whole guest size, not just the copied regions, so anything the
    // download leaves unwritten in staging would reach the destination too.
    if (!CopiesFillLayout(info, copies)) {
        // Elements the copies leave out (the padding of rows and slices, the
        // mips not copied) are tiled as zeros, not as what the staging held.
        runtime.FillBuffer(linear, staging.offset, size, 0);
    }
    for (vk::BufferImageCopy& copy : copies) {
        copy.bufferOffset += staging.offset;
    }
    // The download must be recorded before the dispatch, which reads the linear texels it
    // produces.
    runtime.DownloadImage(&image, linear, copies);
    scheduler.EndRendering();
    runtime.FlushBarriers();
    // The destination is still bound as the tiled buffer at binding 0; the tiler flag in the
    // pipeline reverses the direction, so the accesses reported below are a read of linear and a
    // write of the destination.
    RecordTilingDispatch(GetTilingPipeline(info, true), {buffer->Handle(), offset, size},
                         {linear->Handle(), staging.offset, size},
                         {stream_buffer.Handle(), params_offset, sizeof(TilingInfo)},
                         GroupCount(info));
    runtime.AccessBuffer(linear, staging.offset, size, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderRead);
    runtime.AccessBuffer(buffer, offset, size, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
}

} // namespace VideoCore
