// Overlap resolution: reconciles a request with each cached image that
// overlaps it, and the mip trace that explains the decisions.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <tsl/robin_set.h>

#include "common/assert.h"
#include "common/log.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/host_compatibility.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// Limits both the output and the set of remembered keys, since each printed line adds one key.
constexpr u32 kMaxTraceLines = 400;

// Tells whether two descriptions cut memory into the same grid of equally large elements.
// Block-compressed sizes are in texels, so they are divided by 4 first: a compressed pitch of 256
// equals an uncompressed pitch of 64. Bits and samples count as a product, so 32 bits with 4
// samples match 128 bits with 1.
bool SameBlockShape(const ImageInfo& a, const ImageInfo& b) {
    const u32 a_shift = a.props.is_block ? 2 : 0;
    const u32 b_shift = b.props.is_block ? 2 : 0;
    return (a.pitch >> a_shift) == (b.pitch >> b_shift) &&
           (a.height >> a_shift) == (b.height >> b_shift) &&
           a.num_bits * a.num_samples == b.num_bits * b.num_samples;
}

// Restricted to one mip and one layer. ResolveEqualAddress lets such a pair share the cached image
// even if the request's guest size is larger. The format is not compared here, and the caller
// checks its compatibility itself.
bool DifferOnlyInPow2(const ImageInfo& a, const ImageInfo& b) {
    return a.props.is_pow2 != b.props.is_pow2 && a.tile_mode == b.tile_mode &&
           a.width == b.width && a.height == b.height && a.depth == b.depth &&
           a.pitch == b.pitch && a.mips == 1 && b.mips == 1 && a.layers == 1 && b.layers == 1;
}

bool Is3D(const ImageInfo& info) {
    return info.type == AmdGpu::ImageType::Color3D;
}

} // namespace

// The variable is read once, at the first call, so changing it later has no effect. Only the first
// character counts: "1" and "10" turn the trace on, "0" and "true" do not.
bool MipTraceEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_MIP_TRACE");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

// Prints a given message about a given pair of images once. The key takes the message by its
// pointer and not its text, so callers should pass string literals. Mip and slice are not in the
// key, so the same pair at another level prints nothing new.
void TraceMip(const char* message, const ImageInfo& a, const ImageInfo& b, s32 mip, s32 slice) {
    const u64 key = reinterpret_cast<u64>(message) ^ (a.guest_address * 31) ^
                    (u64{a.width} << 48) ^ (u64{a.height} << 32) ^
                    (b.guest_address * 0x9e3779b97f4a7c15ULL);
    {
        static std::mutex trace_mutex;
        static tsl::robin_set<u64> printed;
        // The lock covers only the set of printed keys. The text is built and printed after it is
        // released.
        std::scoped_lock lock{trace_mutex};
        if (printed.size() >= kMaxTraceLines || printed.contains(key)) {
            return;
        }
        printed.insert(key);
    }
    char suffix[384] = {};
    std::size_t used = 0;
    // Lists levels 0 to 6 at most, and starts another only while there is a fair amount of room
    // left in the buffer.
    for (u32 level = 0; level < b.mips && level <= 6 && level < kMaxMips && used < 336; ++level) {
        const MipInfo& layout = b.mips_layout[level];
        const int written = std::snprintf(suffix + used, sizeof(suffix) - used,
                                          " [%u +%#x pitch %u size %#x]", level, layout.offset,
                                          layout.pitch, layout.size);
        if (written < 0) {
            break;
        }
        // snprintf returns the length it wanted, not the length it wrote. With 330 characters used
        // and 60 wanted the sum is 390, which is cut to 383, the place of the closing null, and
        // the loop then ends.
        used = std::min(used + static_cast<std::size_t>(written), sizeof(suffix) - 1);
    }
    std::printf("Mip trace: %s: %#llx %ux%u %s pitch %u tile %u layers %u bytes %#x; chain %#llx "
                "%ux%u pitch %u tile %u pow2 %u levels %u layers %u; mip %d slice %d;%s\n",
                message, static_cast<unsigned long long>(a.guest_address), a.width, a.height,
                vk::to_string(a.pixel_format).c_str(), a.pitch, static_cast<u32>(a.tile_mode),
                a.layers, a.guest_size, static_cast<unsigned long long>(b.guest_address), b.width,
                b.height, b.pitch, static_cast<u32>(b.tile_mode), b.props.is_pow2 ? 1u : 0u,
                b.mips, b.layers, mip, slice, suffix);
    std::fflush(stdout);
}

// Judges by age alone: the ticks since FindImage last returned the image. The subtraction is
// unsigned and relies on the use tick never being ahead of the current one.
bool TextureCache::IsSafeToDelete(const Image& image) const {
    return scheduler.CurrentTick() - image.gpu_use_tick >= kSafeToDeleteTicks;
}

// Reconciles one cached image with the request, by which of the two begins first. An empty result
// means this image contributes nothing, while merged_id with -1 passes on what earlier steps
// found. The cached image may be freed on the way, so the caller must not use cached_id afterwards
// without checking that it is live.
TextureCache::Resolved TextureCache::ResolveOverlap(const ImageInfo& info, BindingType binding,
                                                    Common::SlotId cached_id,
                                                    Common::SlotId merged_id) {
    Image& cached = slot_images[cached_id];
    if (info.guest_address == cached.info.guest_address) {
        return ResolveEqualAddress(info, binding, cached_id, merged_id);
    }

    if (cached.info.guest_address < info.guest_address) {
        // The request may be a level of the cached image.
        const s32 mip = info.MipOf(cached.info);
        // The slice is computed within a level, so it is asked for only once the level is known.
        const s32 slice = mip >= 0 ? info.SliceOf(cached.info, mip) : -1;
        if (mip >= 0 && slice >= 0) {
            return {cached_id, mip, slice};
        }
        if (MipTraceEnabled() && info.mips == 1 && cached.info.mips >= 2 &&
            info.IsCompatible(cached.info)) {
            TraceMip("not a mip of its chain", info, cached.info, mip, mip < 0 ? -1 : slice);
        }
        // An unrelated image is freed only after it has gone unused for long enough. A recently
        // used one stays cached beside whatever answers the request.
        if (IsSafeToDelete(cached)) {
            FreeImage(cached_id);
        }
        return {};
    }

    // The cached image may be a level of the request.
    if (MipTraceEnabled() && cached.info.mips == 1 && info.mips >= 2 &&
        cached.info.IsCompatible(info)) {
        const s32 m = cached.info.MipOf(info);
        if (m < 0) {
            TraceMip("inside a new chain, not a mip of it", cached.info, info, m, -1);
        } else if (const s32 s = cached.info.SliceOf(info, m); s < 0) {
            TraceMip("inside a new chain, not a mip of it", cached.info, info, m, s);
        }
    }
    // The roles are swapped here: the cached image is asked whether it is a level of the request.
    // If it is not, it stays cached and the earlier result passes through.
    const s32 mip = cached.info.MipOf(info);
    const s32 slice = mip >= 0 ? cached.info.SliceOf(info, mip) : -1;
    if (mip < 0 || slice < 0) {
        return {merged_id, -1, -1};
    }
    if (cached.binding_marks.bound_attachment) {
        // A render target held by the binding cache gives way to the chain;
        // what the GPU drew into it becomes the chain's level.
        cached.binding_marks.relocated = 1;
        if (merged_id) {
            Image& merged = slot_images[merged_id];
            TouchImageLocked(merged);
            // The chain takes over the attachment mark of the image it replaces.
            merged.binding_marks.bound_attachment = 1;
            if ((cached.flags & GpuModified) != 0) {
                runtime.CopyMip(&cached, &merged, static_cast<u32>(mip),
                                static_cast<u32>(slice));
            }
        }
        FreeImage(cached_id);
        return {merged_id, -1, -1};
    }
    if (!merged_id) {
        // Nothing to copy the level into yet.
        return {};
    }
    // The level is copied into the chain before its own image is freed, so the chain keeps the
    // contents. Unlike the attachment case above, this copy does not depend on the GPU having
    // written the image.
    runtime.CopyMip(&cached, &slot_images[merged_id], static_cast<u32>(mip),
                    static_cast<u32>(slice));
    FreeImage(cached_id);
    return {merged_id, -1, -1};
}

// The order of the tests matters, as each relies on the earlier ones having failed. Shape comes
// first, then depth, then the cases that need a new image, then reuse. What is left after those is
// a larger request of the same format that the cached image cannot serve.
TextureCache::Resolved TextureCache::ResolveEqualAddress(const ImageInfo& info,
                                                         BindingType binding,
                                                         Common::SlotId cached_id,
                                                         Common::SlotId merged_id) {
    Image& cached = slot_images[cached_id];
    const ImageInfo& old = cached.info;
    // With different element grids the bytes cannot be reread as the other image, so nothing is
    // copied. The cached image goes if it has been idle long enough, and the earlier result
    // stands.
    if (!SameBlockShape(info, old)) {
        if (IsSafeToDelete(cached)) {
            FreeImage(cached_id);
        }
        return {merged_id, -1, -1};
    }
    if (const Common::SlotId depth = ResolveDepthOverlap(info, binding, cached_id)) {
        return {depth, -1, -1};
    }
    // Only the step from uncompressed to block-compressed forces a new image here. The opposite
    // direction goes on to the tests below and may end in reuse.
    if (info.props.is_block && !old.props.is_block) {
        return {ExpandImage(info, cached_id), -1, -1};
    }
    if (info.guest_size == old.guest_size && (Is3D(info) || Is3D(old))) {
        return {ExpandImage(info, cached_id), -1, -1};
    }
    // A request that needs no more bytes than the cached image holds can be served by it: 0x1000
    // bytes asked for at the start of an image of 0x4000 reuse that image. FindImage still checks
    // mips and layers on the result.
    if (info.guest_size <= old.guest_size || info.pixel_format != old.pixel_format ||
        DifferOnlyInPow2(info, old)) {
        // An image merged by earlier steps is preferred, so the format test has to look at the
        // image that is returned and not at the cached one. If the formats are incompatible the
        // result is empty and neither image is freed here.
        const Common::SlotId reuse = merged_id ? merged_id : cached_id;
        if (IsVulkanFormatCompatible(slot_images[reuse].info.pixel_format, info.pixel_format)) {
            return {reuse, -1, -1};
        }
        return {};
    }
    // From here on the request is larger and the formats are equal. More mips decide first, and
    // layers count only when the mips are equal: going from 1 mip and 1 layer to 1 mip and 6
    // layers expands the image.
    if (info.type == old.type &&
        (info.mips > old.mips || (info.mips == old.mips && info.layers > old.layers))) {
        return {ExpandImage(info, cached_id), -1, -1};
    }
    if (info.tile_mode == old.tile_mode) {
        // Guest data alone cannot end the process: the stale image gives way
        // to the requested one.
        LogUnresolvableOverlap(info, binding, cached_id, merged_id);
        // The image is freed whatever its age, unlike in the other branches. The report is written
        // first because it reads the cached image.
        FreeImage(cached_id);
        return {};
    }
    if (IsSafeToDelete(cached)) {
        FreeImage(cached_id);
    }
    return {merged_id, -1, -1};
}

// Replaces a cached image with a new one for the larger or different description and carries its
// contents over. For a while both are registered at the same address, which the mutex held by
// FindImage keeps other lookups from seeing. The new image is not in the overlap list being
// walked, as that was collected earlier.
Common::SlotId TextureCache::ExpandImage(const ImageInfo& info, Common::SlotId cached_id) {
    const Common::SlotId new_id = CreateImage(info);
    Image& new_image = slot_images[new_id];
    // The refresh comes before the copy, so that whatever the old image holds lands on top and is
    // not overwritten by it.
    RefreshImage(new_image);
    Image& old_image = slot_images[cached_id];
    runtime.CopyImage(&old_image, &new_image);
    // The mark is set while the old image is still live, for it is freed right after.
    if (old_image.binding_marks.bound_texture || old_image.binding_marks.bound_attachment) {
        old_image.binding_marks.relocated = 1;
    }
    FreeImage(cached_id);
    TrackImage(new_id);
    return new_id;
}

// Only reports and changes nothing. The whole text is built first and logged in one call, so lines
// from other threads cannot split it.
void TextureCache::LogUnresolvableOverlap(const ImageInfo& info, BindingType binding,
                                          Common::SlotId cached_id, Common::SlotId merged_id) {
    const Image& cached = slot_images[cached_id];
    const ImageInfo& old = cached.info;
    const auto describe = [](std::string& text, const ImageInfo& image) {
        text += fmt::format("  Address:        {:#x}\n", image.guest_address);
        text += fmt::format("  Size:           {:#x} bytes\n", image.guest_size);
        text += fmt::format("  Format:         {}\n", vk::to_string(image.pixel_format));
        text += fmt::format("  Type:           {}\n", static_cast<u32>(image.type));
        text += fmt::format("  Width:          {}\n", image.width);
        text += fmt::format("  Height:         {}\n", image.height);
        text += fmt::format("  Depth:          {}\n", image.depth);
        text += fmt::format("  Pitch:          {}\n", image.pitch);
        text += fmt::format("  Mip levels:     {}\n", image.mips);
        text += fmt::format("  Array layers:   {}\n", image.layers);
        text += fmt::format("  Samples:        {}\n", image.num_samples);
        text += fmt::format("  Tile mode:      {:#x}\n", static_cast<u32>(image.tile_mode));
        text += fmt::format("  Block size:     {} bits\n", image.num_bits);
        text += fmt::format("  Is block-comp:  {}\n", static_cast<bool>(image.props.is_block));
        text += fmt::format("  Guest size:     {:#x}\n", image.guest_size);
    };
    const auto tiling = [](std::string& text, const ImageInfo& image) {
        text += fmt::format("  isPow2:         {}\n", static_cast<bool>(image.props.is_pow2));
        text += fmt::format("  Alt tile:       {}\n", image.alt_tile);
    };
    const u64 now = scheduler.CurrentTick();
    std::string text = "Unresolvable image overlap with equal memory address:\n";
    text += "=== OLD IMAGE (cached) ===\n";
    describe(text, old);
    text += fmt::format("  Last accessed:  tick {}\n", cached.gpu_use_tick);
    text += fmt::format("  Safe to delete: {}\n", IsSafeToDelete(cached));
    tiling(text, old);
    text += "\n=== NEW IMAGE (requested) ===\n";
    describe(text, info);
    tiling(text, info);
    const u32 old_shift = old.props.is_block ? 2 : 0;
    const u32 new_shift = info.props.is_block ? 2 : 0;
    // Compares as the expansion test does, mips first and layers only when the mips are equal. An
    // old image with 1 mip and 6 layers counts as less than a new one with 3 mips and 1 layer.
    const bool old_resources_le = old.mips != info.mips ? old.mips <= info.mips
                                                        : old.layers <= info.layers;
    // The size of one layer's first level without padding, so mips, layers and alignment all push
    // the ratios below above 1. Widening the first factor keeps the product in 64 bits. An image
    // of 256x256x1 at 32 bits gives 262144 bytes.
    const u64 expected = u64{info.width} * info.height * info.depth * info.num_bits / 8;
    const double expected_d = static_cast<double>(expected);
    text += "\n=== COMPARISON ===\n";
    text += fmt::format("  Same format:           {}\n", old.pixel_format == info.pixel_format);
    text += fmt::format("  Same type:             {}\n", old.type == info.type);
    text += fmt::format("  Same tile mode:        {}\n", old.tile_mode == info.tile_mode);
    text += fmt::format("  Same block size:       {}\n", old.num_bits == info.num_bits);
    text += fmt::format("  Same BlockDim:         {}\n",
                        (old.pitch >> old_shift) == (info.pitch >> new_shift) &&
                            (old.height >> old_shift) == (info.height >> new_shift));
    text += fmt::format("  Same pitch:            {}\n", old.pitch == info.pitch);
    text += fmt::format("  Same pow2:             {}\n", old.props.is_pow2 == info.props.is_pow2);
    text += fmt::format("  Same alt tile:         {}\n", old.alt_tile == info.alt_tile);
    text += fmt::format("  Old resources <= new:  {} (old: {}, new: {})\n", old_resources_le,
                        old.mips, info.mips);
    text += fmt::format("  Old size <= new size:  {}\n", old.guest_size <= info.guest_size);
    text += fmt::format("  Expected size (calc):  {} bytes\n", expected);
    text += fmt::format("  Size ratio (new/expected): {:.2f}x\n", info.guest_size / expected_d);
    text += fmt::format("  Size ratio (new/old):  {:.2f}x\n",
                        static_cast<double>(info.guest_size) / old.guest_size);
    // Both sizes are made signed so that a shortfall prints as a negative number and does not
    // wrap. An old size of 4096 against an expected 8192 gives -4096 bytes and -50.00%.
    text += fmt::format("  Old vs expected diff:  {} bytes ({:+.2f}%)\n",
                        static_cast<s64>(old.guest_size) - static_cast<s64>(expected),
                        (old.guest_size / expected_d - 1) * 100);
    text += fmt::format("  New vs expected diff:  {} bytes ({:+.2f}%)\n",
                        static_cast<s64>(info.guest_size) - static_cast<s64>(expected),
                        (info.guest_size / expected_d - 1) * 100);
    text += fmt::format("  Merged image ID:       {}\n", merged_id.index);
    text += fmt::format("  Binding type:          {}\n", static_cast<u32>(binding));
    text += fmt::format("  Current tick:          {}\n", now);
    // The same difference that IsSafeToDelete compares with its limit, so it shows how near the
    // image was to being freed by age.
    text += fmt::format("  Age (ticks since last access): {}", now - cached.gpu_use_tick);
    LOG_ERROR("Render.Vulkan", "{}", text);
}

} // namespace VideoCore
