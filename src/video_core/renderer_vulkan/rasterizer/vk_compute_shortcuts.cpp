// Compute dispatches of a known shape done without running them: a copy of
// one cached image's memory to another's, a constant clear of an image's
// memory, and writes of image metadata the texture cache keeps as state.
#include <atomic>
#include <cstdio>
#include <optional>

#include "common/log.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/guest_access.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

// Threads per group of the copy and clear shaders.
constexpr u32 kGroupThreads = 64;
// Bytes one group of the copy shader moves; elements one group clears.
constexpr u64 kCopyBytesPerGroup = 256;
constexpr u64 kClearElementsPerGroup = 128;
constexpr u64 kClearValueBytes = 16;
constexpr u32 kMaxHtileReports = 4;

u64 SharpBytes(const AmdGpu::Buffer& sharp) {
    return u64{std::max<u32>(sharp.Stride(), 1)} * sharp.NumRecords();
}

// The compute stage of a compute pipeline; null for a graphics pipeline.
const Shader::Info* ComputeStage(const Pipeline* pipeline) {
    return pipeline->is_compute ? pipeline->stages[kComputeStage] : nullptr;
}

// Bits per element of a buffer data format as the clear shaders use it: the
// 10_11_11 and 11_11_10 formats (7, 8) read as the 32-bit ones next to them.
u32 ClearFormatBits(u32 data_format) {
    const u32 format = data_format == 7 ? 6 : data_format == 8 ? 9 : data_format;
    return AmdGpu::NumBitsPerBlock(static_cast<AmdGpu::DataFormat>(format));
}

// The image whose guest range starts at the address, touched; none when the
// cache holds none.
VideoCore::Image* FindImageAt(VideoCore::TextureCache& textures, u64 address, u64 size,
                              bool modified_only) {
    const Common::SlotId id{textures.FindImageFromRange(address, size, modified_only)};
    if (!id || !textures.HasImage(id)) {
        return nullptr;
    }
    VideoCore::Image& image = textures.GetImage(id);
    textures.TouchImage(image);
    return &image;
}

} // namespace

bool Rasterizer::IsComputeImageCopy(const Pipeline* pipeline) {
    const Shader::Info* info = ComputeStage(pipeline);
    if (info == nullptr || info->buffers.size() != 2 || info->images.size() != 0) {
        return false;
    }
    const AmdGpu::ComputeProgram& cs = ComputeRegs();
    if (cs.num_thread_x != kGroupThreads) {
        return false;
    }
    const Shader::BufferResource& first = info->buffers[0];
    const Shader::BufferResource& second = info->buffers[1];
    if (!first.typed || !second.typed || (first.written != 0) == (second.written != 0)) {
        return false;
    }
    const AmdGpu::Buffer first_sharp = first.GetSharp(*info);
    const AmdGpu::Buffer second_sharp = second.GetSharp(*info);
    const u64 size = SharpBytes(first_sharp);
    if (SharpBytes(second_sharp) != size || cs.dim_x != size / kCopyBytesPerGroup) {
        return false;
    }
    VideoCore::TextureCache& textures = GetTextureCache();
    VideoCore::Image* first_image = FindImageAt(textures, first_sharp.BaseAddress(), size, true);
    VideoCore::Image* second_image =
        FindImageAt(textures, second_sharp.BaseAddress(), size, false);
    if (first_image == nullptr || second_image == nullptr || first_image == second_image) {
        return false;
    }
    const VideoCore::ImageInfo& a = first_image->info;
    const VideoCore::ImageInfo& b = second_image->info;
    if (a.guest_size != size || b.guest_size != size || a.pitch != b.pitch ||
        a.num_bits != b.num_bits) {
        return false;
    }
    VideoCore::Image* source = first.written ? second_image : first_image;
    VideoCore::Image* destination = first.written ? first_image : second_image;
    // A pair the runtime cannot copy is left unchanged: the dispatch copies it.
    return runtime.CopyColorAndDepth(source, destination);
}

bool Rasterizer::IsComputeMetaClear(const Pipeline* pipeline) {
    const Shader::Info* info = ComputeStage(pipeline);
    if (info == nullptr || info->buffers.size() == 0) {
        return false;
    }
    VideoCore::TextureCache& textures = GetTextureCache();
    bool writes = false;
    for (const Shader::BufferResource& buffer : info->buffers) {
        if (buffer.binding_kind != Shader::BufferType::Guest) {
            continue;
        }
        if (buffer.written) {
            writes = true;
            continue;
        }
        // A shader that reads metadata copies it rather than clears it.
        if (textures.FindMetadata(buffer.GetSharp(*info).BaseAddress())) {
            return false;
        }
    }
    // A 32-bit XOR computes tile addresses: not a plain clear.
    if (!writes || info->uses_xor32) {
        return false;
    }
    for (const Shader::BufferResource& buffer : info->buffers) {
        if (buffer.binding_kind != Shader::BufferType::Guest || !buffer.written) {
            continue;
        }
        const u64 base = buffer.GetSharp(*info).BaseAddress();
        if (textures.MarkMetaCleared(base)) {
            LOG_TRACE("Render.Vulkan", "Metadata update skipped");
            return true;
        }
        if (VideoCore::TextureCache::KeepHtileClears() && textures.ClearRetiredMeta(base)) {
            static std::atomic<u32> reports{0};
            if (reports.fetch_add(1, std::memory_order_relaxed) < kMaxHtileReports) {
                std::printf("GPU: HTILE fill by cs %08llx at %#llx: the HTILE of a freed depth "
                            "image, kept as its clear (QUARN_HTILE_KEEP_CLEARS)\n",
                            static_cast<unsigned long long>(info->program_hash),
                            static_cast<unsigned long long>(base));
            }
        }
    }
    return false;
}

bool Rasterizer::IsComputeImageClear(const Pipeline* pipeline) {
    const Shader::Info* info = ComputeStage(pipeline);
    if (info == nullptr || info->buffers.size() != 2 || info->images.size() != 0) {
        return false;
    }
    const AmdGpu::ComputeProgram& cs = ComputeRegs();
    if (cs.num_thread_x != kGroupThreads) {
        return false;
    }
    const Shader::BufferResource& value_buffer = info->buffers[0];
    const Shader::BufferResource& image_buffer = info->buffers[1];
    if (value_buffer.written || value_buffer.typed || !image_buffer.written ||
        !image_buffer.typed) {
        return false;
    }
    const AmdGpu::Buffer value_sharp = value_buffer.GetSharp(*info);
    const AmdGpu::Buffer image_sharp = image_buffer.GetSharp(*info);
    if (SharpBytes(value_sharp) != kClearValueBytes) {
        return false;
    }
    const u32 bits = ClearFormatBits(image_sharp.data_format);
    const u64 size = SharpBytes(image_sharp);
    if (bits == 0 || size != u64{bits / 8} * cs.dim_x * kClearElementsPerGroup) {
        return false;
    }
    VideoCore::TextureCache& textures = GetTextureCache();
    VideoCore::Image* image = FindImageAt(textures, image_sharp.BaseAddress(), size, false);
    // Depth and block-compressed images take no colour clear.
    if (image == nullptr || image->info.guest_size != size || image->info.num_bits != bits ||
        image->info.props.is_depth || image->info.props.is_block) {
        return false;
    }
    // The clear value is guest data: an unreadable one leaves the dispatch to run.
    vk::ClearValue value{};
    const u64 value_address = value_sharp.BaseAddress();
    static_assert(sizeof(value.color) == kClearValueBytes);
    if (value_address == 0 || !IsMapped(value_address, kClearValueBytes) ||
        !AmdGpu::GuestAccess::Read(value_address, &value.color, kClearValueBytes,
                                   "compute clear value")) {
        return false;
    }
    const VideoCore::SubresourceRange range{.base_level = 0,
                                            .base_layer = 0,
                                            .levels = image->info.mips,
                                            .layers = image->info.layers};
    runtime.ClearImage(image, range, value);
    return true;
}

} // namespace Vulkan
