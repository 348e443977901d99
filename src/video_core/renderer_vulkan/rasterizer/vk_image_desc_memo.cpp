// The image descriptor memo and the checks a T# passes before it reaches it.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "core/memory.h"
#include "shader_recompiler/backend/spirv/stage_state.h"
#include "shader_recompiler/resource.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/renderer_vulkan/rasterizer/vk_texture_binding.h"

namespace Vulkan {

namespace {

constexpr u64 kMaxImageBytes = 0x3FFFFFFF;

struct FormatTables {
    std::array<bool, 256> data{};
    std::array<bool, 256> number{};

    FormatTables() {
        const auto mark = [](std::array<bool, 256>& table, u32 first, u32 last) {
            std::fill(table.begin() + first, table.begin() + last + 1, true);
        };
        mark(data, 0, 14);
        mark(data, 16, 22);
        mark(data, 32, 41);
        mark(data, 44, 63);
        mark(number, 0, 7);
        mark(number, 9, 13);
    }
};

// QUARN_TSHARP_FORMAT_CHECK: on unless it begins with '0'; read once.
bool FormatCheckEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_TSHARP_FORMAT_CHECK");
        return value == nullptr || value[0] != '0';
    }();
    return enabled;
}

bool SameSharp(const AmdGpu::Image& a, const AmdGpu::Image& b) {
    return std::memcmp(&a, &b, sizeof(AmdGpu::Image)) == 0;
}

void ResetEntry(ImageDescCacheEntry& entry) {
    entry = ImageDescCacheEntry{};
}

} // namespace

u32 ImageUsageKey(const Shader::ImageResource& resource) {
    return (resource.written != 0 ? 1u : 0u) + 2u * (resource.depth != 0 ? 1u : 0u) +
           4u * (resource.arrayed != 0 ? 1u : 0u);
}

u64 ImageDescriptorHash(const Shader::ImageResource& resource, const AmdGpu::Image& sharp) {
    constexpr u64 kMix = 0xFF51AFD7ED558CCDULL;
    std::array<u64, 4> words{};
    static_assert(sizeof(words) == sizeof(AmdGpu::Image));
    std::memcpy(words.data(), &sharp, sizeof(words));
    u64 h = u64{ImageUsageKey(resource)} * 0x9E3779B97F4A7C15ULL;
    h = (h ^ words[0]) * kMix;
    for (u32 i = 1; i < 4; ++i) {
        h = (h ^ (h >> 32) ^ words[i]) * kMix;
    }
    return h ^ (h >> 32);
}

bool IsKnownFormat(u32 data_format, u32 number_format) {
    static const FormatTables tables;
    const auto data = AmdGpu::RemapDataFormat(static_cast<AmdGpu::DataFormat>(data_format));
    const auto number =
        AmdGpu::RemapNumberFormat(static_cast<AmdGpu::NumberFormat>(number_format), data);
    const u32 data_index = static_cast<u32>(data);
    const u32 number_index = static_cast<u32>(number);
    return data_index < 256 && number_index < 256 && tables.data[data_index] &&
           tables.number[number_index];
}

bool PlausibleTSharp(const AmdGpu::Image& sharp) {
    if (sharp.type < 8 || sharp.tiling_index > 26 || sharp.last_level < sharp.base_level) {
        return false;
    }
    if (FormatCheckEnabled()) {
        const bool multisampled = sharp.type == 14 || sharp.type == 15;
        if (sharp.data_format >= 42 || (multisampled && sharp.last_level >= 4)) {
            return false;
        }
    }
    const std::array<u64, 4> selects{sharp.dst_sel_x, sharp.dst_sel_y, sharp.dst_sel_z,
                                     sharp.dst_sel_w};
    for (const u64 select : selects) {
        if (select == 2 || select == 3) {
            return false;
        }
    }
    return true;
}

SharpCheck ValidateSharp(const AmdGpu::Image& sharp) {
    const auto data = AmdGpu::RemapDataFormat(sharp.GetDataFmt());
    if (sharp.base_address == 0 || data == AmdGpu::DataFormat::FormatInvalid) {
        return SharpCheck::Null;
    }
    // The address field is in 256-byte units: its six high bits reach 2^40.
    if ((sharp.base_address >> 32) != 0) {
        return SharpCheck::BaseNotMapped;
    }
    if (!IsKnownFormat(static_cast<u32>(sharp.data_format), static_cast<u32>(sharp.num_format))) {
        return SharpCheck::UnknownFormat;
    }
    if (!PlausibleTSharp(sharp)) {
        return SharpCheck::ImpossibleFields;
    }
    return SharpCheck::Valid;
}

bool FitsDeclaredImage(const Shader::ImageResource& resource, const AmdGpu::Image& declared,
                       const AmdGpu::Image& sharp) {
    namespace Backend = Shader::Backend::SPIRV;
    return Backend::ViewType(resource, sharp) == Backend::ViewType(resource, declared) &&
           Backend::ImageComponentKind(sharp) == Backend::ImageComponentKind(declared);
}

const char* RejectionReason(SharpCheck check) {
    switch (check) {
    case SharpCheck::BaseNotMapped:
        return "rejected, base not mapped";
    case SharpCheck::UnknownFormat:
        return "rejected, unknown format";
    case SharpCheck::ImpossibleFields:
        return "rejected, impossible fields";
    case SharpCheck::NotDeclaredKind:
        return "rejected, not the image type or number class the shader declares";
    default:
        return nullptr;
    }
}

bool ImageSizeFits(const VideoCore::ImageInfo& info, u32 max_array_layers) {
    if (info.guest_size == 0 || info.guest_size > kMaxImageBytes) {
        return false;
    }
    if (info.layers - 1 >= max_array_layers) {
        return false;
    }
    const u64 bytes_per_block = info.num_bits < 9 ? 1 : info.num_bits / 8;
    const bool block = info.props.is_block != 0;
    const u64 width = block ? (u64{info.width} + 3) / 4 : info.width;
    const u64 height = block ? (u64{info.height} + 3) / 4 : info.height;
    u64 estimate = u64{info.layers} * std::max<u64>(info.depth, 1) * bytes_per_block * width * height;
    if (info.mips >= 2) {
        estimate += estimate / 3;
    }
    if (estimate > kMaxImageBytes) {
        return false;
    }
    return Core::Memory()->ClampRangeSize(info.guest_address, info.guest_size) == info.guest_size;
}

ImageDescMemo::ImageDescMemo() : ways(kSets * kWays) {}

void ImageDescMemo::BeginCall() {
    ++bind_serial;
    num_overflow = 0;
}

ImageDescCacheEntry* ImageDescMemo::Lookup(const AmdGpu::Image& sharp,
                                           const Shader::ImageResource& resource, u64 hash,
                                           bool rebuild) {
    const u32 key = ImageUsageKey(resource);
    ImageDescCacheEntry* set = &ways[(hash & (kSets - 1)) * kWays];
    const auto holds = [&](const ImageDescCacheEntry& entry) {
        return entry.usage_key == key && SameSharp(entry.sharp, sharp);
    };
    ImageDescCacheEntry* entry = nullptr;
    if (!rebuild) {
        entry = holds(set[0]) ? &set[0] : holds(set[1]) ? &set[1] : nullptr;
    }
    if (entry == nullptr) {
        const u32 victim = set[1].use_stamp < set[0].use_stamp ? 1 : 0;
        entry = &set[victim];
        if (entry->bind_serial == bind_serial) {
            entry = &set[victim ^ 1];
        }
        if (entry->bind_serial == bind_serial) {
            // A stage binds at most 64 images, so the overflow never runs out.
            ASSERT(num_overflow < kOverflow);
            entry = &overflow[num_overflow++];
            ResetEntry(*entry);
        }
    }
    entry->use_stamp = ++use_stamp;
    if (!rebuild && holds(*entry)) {
        return entry;
    }
    ++rebuilds;
    entry->desc.info = VideoCore::ImageInfo{sharp, resource};
    entry->desc.view_info = VideoCore::ImageViewInfo{sharp, resource};
    entry->desc.type = resource.written != 0 ? VideoCore::TextureCache::BindingType::Storage
                                             : VideoCore::TextureCache::BindingType::Texture;
    entry->sharp = sharp;
    entry->usage_key = key;
    entry->generation = kNoImageGeneration;
    entry->view_memo = {};
    return entry;
}

} // namespace Vulkan
