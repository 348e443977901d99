/*
 * Keeps a raster-size copy of each scene target in use beside the guest image and records, in two
 * flags per copy, which side has the newest contents. Attachment finds or makes an entry, fills it
 * when stale and marks it newer; NativeAccess resolves it before the guest image is used and, on a
 * write, marks it stale. Both directions run through Copy, where the busy flag turns away calls
 * that come back in meanwhile. Entries are keyed by image serial and mip level and last until the
 * guest image is gone or SetSize drops them, so handles given out earlier must not outlive a size
 * change.
 */
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets_impl.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "common/assert.h"
#include "core/host_mask.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_platform.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

using Stage = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;

// The host mask bit that switches the half-size proxies off.
constexpr u64 kNoHalfSizeProxies = 1ULL << 50;
// Mip levels an entry key can tell apart.
constexpr u32 kMaxLevels = 16;

// Accesses that change an image's contents; host writes do not reach the GPU
// copy and do not count.
constexpr vk::AccessFlags2 kWriteAccess = AccessBit::eShaderWrite |
                                          AccessBit::eColorAttachmentWrite |
                                          AccessBit::eDepthStencilAttachmentWrite |
                                          AccessBit::eTransferWrite | AccessBit::eMemoryWrite;

bool IsDepth(const VideoCore::Image& image) {
    return image.info.props.is_depth != 0;
}

// The format of the allocated host image, which proxies inherit through the create info and whose
// features decide how contents are copied.
vk::Format BackingFormat(const VideoCore::Image& image) {
    return image.backing->image.image_ci.format;
}

// The returned function holds a reference to the texture cache, so the cache must outlive the
// object that stores it.
SceneTargetsImpl::ImageLookup TextureCacheLookup(VideoCore::TextureCache& textures) {
    return [&textures](Common::SlotId slot, u64 serial) -> VideoCore::Image* {
        if (!textures.HasImage(slot)) {
            return nullptr;
        }
        VideoCore::Image& image = textures.GetImage(slot);
        // A slot can be reused by a newer image. An entry that remembers its serial then gets null
        // instead of the newcomer, while serial 0 accepts whatever the slot holds now.
        return serial == 0 || serial == image.uid ? &image : nullptr;
    };
}

} // namespace

SceneTargetsImpl::SceneTargetsImpl(const Instance& instance_, Scheduler& scheduler_,
                                   Runtime& runtime_, VideoCore::TextureCache& textures)
    : SceneTargetsImpl(instance_, scheduler_, runtime_, TextureCacheLookup(textures)) {}

SceneTargetsImpl::SceneTargetsImpl(const Instance& instance_, Scheduler& scheduler_,
                                   Runtime& runtime_, ImageLookup lookup_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_}, lookup{std::move(lookup_)} {
    // From here on the runtime can reach this object. The pointer holds one set at a time, so a
    // second instance would replace the first.
    runtime.scene_targets = this;
    const char* const bits = std::getenv("QUARN_SCENE_STENCIL_BITS");
    // Only the first character counts: "1" and "10" switch the option on, while "0" or an unset
    // variable leaves it off.
    stencil_bits_option = bits != nullptr && bits[0] == '1';
    CreateResampleResources();
}

SceneTargetsImpl::~SceneTargetsImpl() {
    // Submitted work may still use the proxies, their views and the pipelines, so the GPU has to
    // be done before the members are destroyed.
    scheduler.Finish();
    // Another instance may have registered itself since; its registration is left alone.
    if (runtime.scene_targets == this) {
        runtime.scene_targets = nullptr;
    }
    pipelines.clear();
}

// Asks the device once per format and caches the answer, because eligibility checks and copies
// come back to it repeatedly. Core formats have small enum values and index a flat array;
// extension formats have values far above 256 and go to the map.
vk::FormatFeatureFlags SceneTargetsImpl::Features(vk::Format format) const {
    const u32 value = static_cast<u32>(format);
    if (value < format_features.size()) {
        // A separate known flag is needed because an empty feature set is a valid answer and could
        // not be told from an unasked format.
        if (!format_known[value]) {
            format_features[value] =
                instance.GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures;
            format_known[value] = true;
        }
        return format_features[value];
    }
    const auto [it, inserted] = extension_features.try_emplace(value);
    if (inserted) {
        it->second = instance.GetPhysicalDevice().getFormatProperties(format).optimalTilingFeatures;
    }
    return it->second;
}

void SceneTargetsImpl::SetFeatures(vk::Format format, vk::FormatFeatureFlags features) {
    const u32 value = static_cast<u32>(format);
    // Setting the known flag as well keeps Features from asking the device later and overwriting
    // the replacement.
    if (value < format_features.size()) {
        format_features[value] = features;
        format_known[value] = true;
    } else {
        extension_features[value] = features;
    }
}

bool SceneTargetsImpl::Blittable(vk::Format format) const {
    // Both directions are required: a fill blits into the proxy and a resolve blits out of it, and
    // the two images share one format.
    const vk::FormatFeatureFlags blit =
        vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst;
    return (Features(format) & blit) == blit;
}

// Chooses between the two copy paths, and Copy asks it again for each copy. Colour is always
// blitted. Depth is drawn when it cannot be blitted, or when the stencil bits option forces the
// draw even though a blit would work.
bool SceneTargetsImpl::ShaderResampled(const VideoCore::Image& image) const {
    if (!IsDepth(image)) {
        return false;
    }
    const vk::Format format = BackingFormat(image);
    if (Blittable(format) && !stencil_bits_option) {
        return false;
    }
    // A fill samples the guest image and renders into the proxy, and a resolve does the reverse,
    // so the format must support both uses.
    const vk::FormatFeatureFlags needed = vk::FormatFeatureFlagBits::eSampledImage |
                                          vk::FormatFeatureFlagBits::eDepthStencilAttachment;
    if ((Features(format) & needed) != needed) {
        return false;
    }
    // Without shader stencil export a fragment shader cannot write a whole stencil value in one
    // draw. Such a format is accepted only with the bits option; otherwise, if it cannot be
    // blitted either, Eligible turns the image down.
    if ((image.aspect_mask & vk::ImageAspectFlagBits::eStencil) &&
        !instance.IsShaderStencilExportSupported()) {
        return stencil_bits_option;
    }
    return true;
}

// An odd raster size has no exact half: 1706x960 passes, while 1707x960 leaves 960x540 targets
// without proxies.
bool SceneTargetsImpl::HalfSizeAllowed() const {
    return raster_size.width % 2 == 0 && raster_size.height % 2 == 0 &&
           !Core::HostMaskSet(kNoHalfSizeProxies);
}

// Keeps half-size targets at half the raster size, so that their proportion to the full-size ones
// is unchanged.
u32 SceneTargetsImpl::Divisor(const VideoCore::Image& image) const {
    const bool half = image.info.width == 960 && image.info.height == 540;
    return half && HalfSizeAllowed() ? 2 : 1;
}

// Accepts exactly two guest sizes, and only single-sampled, single-layer 2D images that one of the
// copy paths can move in both directions.
bool SceneTargetsImpl::Eligible(const VideoCore::Image& image) const {
    const VideoCore::ImageInfo& info = image.info;
    const bool full = info.width == 1920 && info.height == 1080;
    const bool half = info.width == 960 && info.height == 540 && HalfSizeAllowed();
    if (!full && !half) {
        return false;
    }
    if (info.depth != 1 || info.layers != 1 || info.num_samples != 1) {
        return false;
    }
    // The backing is checked before BackingFormat below dereferences it. Its sample count is
    // tested separately from the guest's, since the two are stored apart.
    if (image.backing == nullptr || image.backing->num_samples != 1 || info.props.is_block) {
        return false;
    }
    const vk::Format format = BackingFormat(image);
    if (info.mips == 1) {
        return Blittable(format) || ShaderResampled(image);
    }
    // Mip chains are accepted only for half-size colour targets, and only up to the level count
    // that fits the four level bits of an entry key. The shader path copies level 0 alone, so
    // mipped depth is left out.
    return info.mips <= kMaxLevels && half && !IsDepth(image) && Blittable(format);
}

bool SceneTargetsImpl::EligibleScene(const VideoCore::Image& image) const {
    return image.info.width == 1920 && image.info.height == 1080 && Eligible(image);
}

// With a 1280x720 raster, a 960x540 target gets 640x360 at level 0 and 320x180 at level 1. The
// lower bound of 1 keeps small levels from reaching a zero extent, which Vulkan does not allow.
SceneTargets::Extent SceneTargetsImpl::ProxySize(const VideoCore::Image& image, u32 level) const {
    const u32 divisor = Divisor(image);
    return {std::max<u32>(1, (raster_size.width / divisor) >> level),
            std::max<u32>(1, (raster_size.height / divisor) >> level)};
}

SceneTargetsImpl::Entry* SceneTargetsImpl::Find(const VideoCore::Image& image, u32 level) const {
    const auto it = entries.find(Key(image.uid, level));
    return it != entries.end() ? it->second.get() : nullptr;
}

// True only when a single colour level has an up-to-date proxy, the same conditions under which
// SampleProxy returns a view. It changes nothing, so it can be asked ahead of time.
bool SceneTargetsImpl::ProxyCurrent(const VideoCore::Image& image, u32 level, u32 levels) const {
    if (busy || !image.has_scene_proxy || levels != 1 || IsDepth(image)) {
        return false;
    }
    const Entry* const entry = Find(image, level);
    return entry != nullptr && entry->current;
}

// Tells whether any level of the image has an entry, current or stale, with one set lookup instead
// of a search over the levels.
bool SceneTargetsImpl::Proxied(const VideoCore::Image& image) const {
    return !busy && proxied_serials.contains(image.uid);
}

// Returns the level's entry with up-to-date contents, making and filling it as needed. The
// returned reference stays valid until the entry is dropped.
SceneTargetsImpl::Entry& SceneTargetsImpl::Get(Common::SlotId slot, u32 level) {
    VideoCore::Image* const image = lookup(slot, 0);
    ASSERT_MSG(image != nullptr, "Scene target slot {} holds no image", slot.index);
    // The level takes the low four bits: serial 5 at level 3 gives 5 * 16 + 3 = 83. Level 16 would
    // spill into the serial's bits and could clash with another key.
    const u64 key = Key(image->uid, level);
    Entry* entry = nullptr;
    // A short list of the last entries found avoids the map lookup for targets bound again and
    // again. Empty places have a null entry, so a zero key in them cannot match.
    for (const auto& [recent_key, recent_entry] : recent) {
        if (recent_entry != nullptr && recent_key == key) {
            entry = recent_entry;
            break;
        }
    }
    if (entry == nullptr) {
        // The flag lets the per-access checks skip images that never had a proxy. It stays set
        // when SetSize drops the entries, so it only means that a lookup is worthwhile.
        image->has_scene_proxy = true;
        const auto it = entries.find(key);
        entry = it != entries.end() ? it->second.get() : &Create(*image, slot, level, key);
        // The list is filled in turn: the ninth new entry overwrites the first place.
        recent[recent_next % recent.size()] = {key, entry};
        ++recent_next;
    }
    // A new entry starts out stale, so its first use also fills it and a pass that loads its
    // attachment sees the guest contents.
    if (!entry->current) {
        Copy(*entry, *image, false);
    }
    return *entry;
}

SceneTargetsImpl::Entry& SceneTargetsImpl::Create(VideoCore::Image& image, Common::SlotId slot,
                                                  u32 level, u64 key) {
    // Targets the game recreates would otherwise leave their proxies behind
    // until the next size change.
    DropGoneEntries();
    auto entry = std::make_unique<Entry>(instance.GetDevice(), instance.GetAllocator());
    entry->slot = slot;
    entry->serial = image.uid;
    entry->level = level;
    const Extent size = ProxySize(image, level);
    // Format, usage and flags come from the guest's host image, so the proxy can stand in wherever
    // that image is bound. The extension chain is not carried over, and each mip level gets a
    // single-level image of its own.
    vk::ImageCreateInfo create_info = image.backing->image.image_ci;
    create_info.pNext = nullptr;
    create_info.extent = vk::Extent3D{size.width, size.height, 1};
    create_info.mipLevels = 1;
    entry->image.Create(create_info);
    proxied_serials.insert(image.uid);
    // The map owns the entry through a pointer, so a rehash does not move it and the recent list
    // and returned references stay good.
    return *entries.emplace(key, std::move(entry)).first->second;
}

// Drops entries whose slot is empty or now holds an image with another serial.
void SceneTargetsImpl::DropGoneEntries() {
    for (auto it = entries.begin(); it != entries.end();) {
        Entry* const entry = it->second.get();
        if (lookup(entry->slot, entry->serial) != nullptr) {
            ++it;
            continue;
        }
        // The recent list holds bare pointers, which must be cleared before the entry goes away.
        for (auto& pair : recent) {
            if (pair.second == entry) {
                pair = {};
            }
        }
        proxied_serials.erase(entry->serial);
        // Commands recorded so far may still use the proxy and its views.
        scheduler.DeferOperation([gone = std::move(it->second)]() mutable { gone.reset(); });
        it = entries.erase(it);
    }
}

void SceneTargetsImpl::ForgetRecent() {
    for (auto& pair : recent) {
        pair = {};
    }
}

// The caller is expected to draw into the returned view: the proxy is marked newer here, before
// any draw is recorded.
SceneTargets::ProxyView SceneTargetsImpl::Attachment(Common::SlotId slot,
                                                     const VideoCore::ImageViewInfo& view) {
    VideoCore::Image& image = *lookup(slot, 0);
    Entry& entry = Get(slot, view.range.base_level);
    if (IsDepth(image)) {
        // Transition ends the current rendering pass, so a proxy already in attachment layout is
        // left alone and successive draws can stay in one pass.
        if (entry.layout != vk::ImageLayout::eDepthStencilAttachmentOptimal) {
            Transition(entry, image.aspect_mask, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                       Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                       AccessBit::eDepthStencilAttachmentRead |
                           AccessBit::eDepthStencilAttachmentWrite);
        }
    } else if (entry.layout != vk::ImageLayout::eColorAttachmentOptimal) {
        Transition(entry, image.aspect_mask, vk::ImageLayout::eColorAttachmentOptimal,
                   Stage::eColorAttachmentOutput,
                   AccessBit::eColorAttachmentRead | AccessBit::eColorAttachmentWrite);
    }
    // From now on the guest image is out of date, and the next NativeAccess copies the proxy back.
    entry.current = true;
    entry.newer = true;
    VideoCore::ImageViewInfo writable = view;
    // View gives a storage view all of the image's aspects, so a depth attachment keeps its
    // stencil; a sampled view would have depth only.
    writable.is_storage = true;
    return {entry.image.Handle(), View(entry, image, writable), entry.layout,
            entry.image.image_ci.usage};
}

SceneTargets::ProxyView SceneTargetsImpl::Sampled(Entry& entry, const VideoCore::Image& image,
                                                  const VideoCore::ImageViewInfo& info) {
    ToSampled(entry, image);
    return {entry.image.Handle(), View(entry, image, info), entry.layout,
            entry.image.image_ci.usage};
}

// The barrier names all three shader stages, so a proxy already in this layout can be sampled from
// any of them without another barrier.
void SceneTargetsImpl::ToSampled(Entry& entry, const VideoCore::Image& image) {
    constexpr vk::ImageLayout kLayout = vk::ImageLayout::eShaderReadOnlyOptimal;
    if (entry.layout != kLayout) {
        Transition(entry, image.aspect_mask, kLayout,
                   Stage::eVertexShader | Stage::eFragmentShader | Stage::eComputeShader,
                   AccessBit::eShaderSampledRead);
    }
}

// Never fills: with a missing or stale proxy it returns nothing, and the caller is left with the
// guest image. Depth and views of several levels are refused too, as each proxy holds one level.
std::optional<SceneTargets::ProxyView> SceneTargetsImpl::SampleProxy(
    VideoCore::Image& image, const VideoCore::ImageViewInfo& view) {
    if (busy || !image.has_scene_proxy || view.range.levels != 1 || IsDepth(image)) {
        return std::nullopt;
    }
    Entry* const entry = Find(image, view.range.base_level);
    if (entry == nullptr || !entry->current) {
        return std::nullopt;
    }
    return Sampled(*entry, image, view);
}

// Only moves the layout and does not look at whether the contents are current, so ask ProxyCurrent
// first; a level without an entry trips the assertion.
vk::ImageLayout SceneTargetsImpl::PrepareSample(VideoCore::Image& image, u32 level) {
    Entry* const entry = Find(image, level);
    ASSERT_MSG(entry != nullptr, "No scene proxy of level {} to sample", level);
    ToSampled(*entry, image);
    return entry->layout;
}

SceneTargets::ProxyView SceneTargetsImpl::Read(Common::SlotId slot,
                                               const VideoCore::ImageViewInfo& view,
                                               vk::PipelineStageFlags2 stage,
                                               vk::AccessFlags2 access) {
    VideoCore::Image& image = *lookup(slot, 0);
    Entry& entry = Get(slot, 0);
    // Done even when the proxy is already in the general layout, because the barrier also makes
    // earlier writes visible to the given stage and access.
    Transition(entry, image.aspect_mask, vk::ImageLayout::eGeneral, stage, access);
    return {entry.image.Handle(), View(entry, image, view), entry.layout,
            entry.image.image_ci.usage};
}

// Must run before the guest image's own commands are recorded, or they would see old contents.
// During a copy busy is set, and returning early keeps the copy's own transitions of the guest
// image from starting another copy.
void SceneTargetsImpl::NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access) {
    if (busy || !image.has_scene_proxy) {
        return;
    }
    const u32 levels = std::min(image.info.mips, kMaxLevels);
    // The access carries no mip range, so all levels with an entry are handled.
    for (u32 level = 0; level < levels; ++level) {
        Entry* const entry = Find(image, level);
        if (entry == nullptr) {
            continue;
        }
        // Resolved even ahead of a write, since the write may cover only part of the image and the
        // rest has to survive.
        if (entry->newer) {
            Copy(*entry, image, true);
        }
        // After the write the guest image is the newest, so the proxy has to be refilled before
        // its next use. A read leaves both sides equal and the proxy current.
        if (access & kWriteAccess) {
            entry->current = false;
            entry->newer = false;
        }
    }
}

void SceneTargetsImpl::ResolveAll() {
    for (const auto& [key, entry] : entries) {
        if (!entry->newer) {
            continue;
        }
        // If the guest image is gone there is nothing to copy into, and the proxy's contents are
        // given up.
        if (VideoCore::Image* const image = lookup(entry->slot, entry->serial)) {
            Copy(*entry, *image, true);
        }
    }
}

bool SceneTargetsImpl::SetSize(Extent size) {
    if (size == raster_size) {
        return false;
    }
    // The order matters: the resolves are recorded while the proxies exist, the GPU then finishes
    // them, and only afterwards are the images freed. New proxies are made at the new size when
    // next used.
    ResolveAll();
    scheduler.Finish();
    // The recent entries point into the map cleared next.
    ForgetRecent();
    entries.clear();
    proxied_serials.clear();
    // Counts how often the whole set was dropped, so a holder of a proxy handle can tell that it
    // belongs to an earlier set.
    ++generation;
    raster_size = size;
    std::printf("Scene resolution: raster %ux%u, half-resolution targets %ux%u, UI 1920x1080 "
                "(live)\n",
                size.width, size.height, size.width / 2, size.height / 2);
    std::fflush(stdout);
    return true;
}

// Moves one level between guest image and proxy: to the guest when resolve is true, to the proxy
// otherwise. Either way both sides then hold the same picture, so newer is cleared.
void SceneTargetsImpl::Copy(Entry& entry, VideoCore::Image& image, bool resolve) {
    busy = true;
    // Blits and layout barriers are not allowed inside a rendering pass, and the resampling draw
    // needs a pass of its own.
    scheduler.EndRendering();
    const Runtime::TransferMark mark{runtime, resolve ? "scene proxy resolve" : "scene proxy fill",
                                     image};
    if (debug_frame) {
        std::printf("Scene %s: %s %ux%u level %u\n", resolve ? "resolve" : "fill",
                    vk::to_string(image.info.pixel_format).c_str(), image.info.width,
                    image.info.height, entry.level);
        std::fflush(stdout);
    }
    if (ShaderResampled(image)) {
        CopyByShader(entry, image, resolve);
    } else {
        CopyByBlit(entry, image, resolve);
    }
    // A resolve needs no change here, because a newer proxy is already current.
    if (!resolve) {
        entry.current = true;
    }
    entry.newer = false;
    busy = false;
}

// The source is sampled and the destination is bound as the depth attachment, so the two images
// swap layouts with the direction.
void SceneTargetsImpl::CopyByShader(Entry& entry, VideoCore::Image& image, bool resolve) {
    constexpr vk::PipelineStageFlags2 kTests =
        Stage::eEarlyFragmentTests | Stage::eLateFragmentTests;
    constexpr vk::AccessFlags2 kAttachment =
        AccessBit::eDepthStencilAttachmentRead | AccessBit::eDepthStencilAttachmentWrite;
    if (resolve) {
        runtime.Transit(&image, vk::ImageLayout::eDepthStencilAttachmentOptimal, kTests,
                        kAttachment);
    } else {
        runtime.Transit(&image, vk::ImageLayout::eShaderReadOnlyOptimal, Stage::eFragmentShader,
                        AccessBit::eShaderSampledRead);
    }
    // Transit may leave its barrier pending, so it is flushed before the draw that depends on it.
    runtime.FlushBarriers();
    if (resolve) {
        Transition(entry, image.aspect_mask, vk::ImageLayout::eShaderReadOnlyOptimal,
                   Stage::eFragmentShader, AccessBit::eShaderSampledRead);
    } else {
        Transition(entry, image.aspect_mask, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                   kTests, kAttachment);
    }
    const vk::Image native = image.backing->image.Handle();
    const vk::Image proxy = entry.image.Handle();
    const vk::Extent3D proxy_extent = entry.image.image_ci.extent;
    // The extent passed is the destination's: 1920x1080 when resolving a full-size target, the
    // proxy's own size when filling.
    if (resolve) {
        Resample(proxy, native, image, {image.info.width, image.info.height});
    } else {
        Resample(native, proxy, image, {proxy_extent.width, proxy_extent.height});
    }
}

// The guest side uses the entry's mip level, while the proxy side uses level 0, the only one it
// has.
void SceneTargetsImpl::CopyByBlit(Entry& entry, VideoCore::Image& image, bool resolve) {
    const u32 level = entry.level;
    const VideoCore::SubresourceRange range{.base_level = level, .base_layer = 0, .levels = 1,
                                            .layers = 1};
    if (resolve) {
        runtime.Transit(&image, vk::ImageLayout::eTransferDstOptimal, Stage::eTransfer,
                        AccessBit::eTransferWrite, range);
    } else {
        runtime.Transit(&image, vk::ImageLayout::eTransferSrcOptimal, Stage::eTransfer,
                        AccessBit::eTransferRead, range);
    }
    runtime.FlushBarriers();
    if (resolve) {
        Transition(entry, image.aspect_mask, vk::ImageLayout::eTransferSrcOptimal,
                   Stage::eTransfer, AccessBit::eTransferRead);
    } else {
        Transition(entry, image.aspect_mask, vk::ImageLayout::eTransferDstOptimal,
                   Stage::eTransfer, AccessBit::eTransferWrite);
    }
    const vk::Image native = image.backing->image.Handle();
    const vk::Image proxy = entry.image.Handle();
    // Level 2 of a 960x540 target is 240x135; the bound of 1 keeps the region from being empty at
    // the smallest levels.
    const vk::Offset3D native_end{static_cast<s32>(std::max(1u, image.info.width >> level)),
                                  static_cast<s32>(std::max(1u, image.info.height >> level)), 1};
    const vk::Extent3D proxy_extent = entry.image.image_ci.extent;
    const vk::Offset3D proxy_end{static_cast<s32>(proxy_extent.width),
                                 static_cast<s32>(proxy_extent.height), 1};
    // Each aspect present gets its own blit. Vulkan permits only nearest filtering for depth and
    // stencil, and that filter also keeps their values unmixed.
    for (const vk::ImageAspectFlagBits aspect :
         {vk::ImageAspectFlagBits::eColor, vk::ImageAspectFlagBits::eDepth,
          vk::ImageAspectFlagBits::eStencil}) {
        if (!(image.aspect_mask & aspect)) {
            continue;
        }
        const vk::ImageSubresourceLayers native_layers{aspect, level, 0, 1};
        const vk::ImageSubresourceLayers proxy_layers{aspect, 0, 0, 1};
        vk::ImageBlit region{};
        if (resolve) {
            region.srcSubresource = proxy_layers;
            region.srcOffsets = std::array{vk::Offset3D{}, proxy_end};
            region.dstSubresource = native_layers;
            region.dstOffsets = std::array{vk::Offset3D{}, native_end};
        } else {
            region.srcSubresource = native_layers;
            region.srcOffsets = std::array{vk::Offset3D{}, native_end};
            region.dstSubresource = proxy_layers;
            region.dstOffsets = std::array{vk::Offset3D{}, proxy_end};
        }
        const vk::Image src = resolve ? proxy : native;
        const vk::Image dst = resolve ? native : proxy;
        // The handles and region are captured by value, as the command may run after this function
        // has returned.
        scheduler.Record([src, dst, region](vk::CommandBuffer cmdbuf) {
            cmdbuf.blitImage(src, vk::ImageLayout::eTransferSrcOptimal, dst,
                             vk::ImageLayout::eTransferDstOptimal, region, vk::Filter::eNearest);
        });
    }
}

// Waits for all earlier commands and memory accesses, so callers need not know how the proxy was
// last used. Leaving the undefined layout discards contents, which is harmless because Get fills a
// new proxy before handing it out.
void SceneTargetsImpl::Transition(Entry& entry, vk::ImageAspectFlags aspect,
                                  vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                                  vk::AccessFlags2 access) {
    scheduler.EndRendering();
    const vk::ImageMemoryBarrier2 barrier{
        .srcStageMask = Stage::eAllCommands,
        .srcAccessMask = AccessBit::eMemoryRead | AccessBit::eMemoryWrite,
        .dstStageMask = stage,
        .dstAccessMask = access,
        .oldLayout = entry.layout,
        .newLayout = layout,
        .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
        .image = entry.image.Handle(),
        .subresourceRange = {aspect, 0, 1, 0, 1},
    };
    // The barrier is copied into the command, and the pointer inside refers to that copy, so it is
    // valid whenever the command runs.
    scheduler.Record([barrier](vk::CommandBuffer cmdbuf) {
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{
            .imageMemoryBarrierCount = 1,
            .pImageMemoryBarriers = &barrier,
        });
    });
    // This is the layout as of the recorded commands, so transitions must be recorded in the order
    // in which they are called.
    entry.layout = layout;
}

// Views are kept per requested view description and live as long as the entry. The description's
// mip level is ignored, because the proxy's only level is 0.
vk::ImageView SceneTargetsImpl::View(Entry& entry, const VideoCore::Image& image,
                                     const VideoCore::ImageViewInfo& info) {
    for (const auto& [made_for, view] : entry.views) {
        if (made_for == info) {
            return *view;
        }
    }
    const bool depth = IsDepth(image);
    vk::ImageAspectFlags aspect = vk::ImageAspectFlagBits::eColor;
    if (depth) {
        // A sampled view may name just one of depth and stencil, whereas an attachment view covers
        // both.
        aspect = info.is_storage ? image.aspect_mask : vk::ImageAspectFlagBits::eDepth;
    }
    vk::UniqueImageView view = Check(instance.GetDevice().createImageViewUnique({
        .image = entry.image.Handle(),
        .viewType = vk::ImageViewType::e2D,
        .format = depth ? BackingFormat(image) : info.format,
        .components = info.mapping,
        .subresourceRange = {aspect, 0, 1, 0, 1},
    }));
    // The handle is returned by value, so later growth of the list does not affect it.
    return *entry.views.emplace_back(info, std::move(view)).second;
}

} // namespace Vulkan
