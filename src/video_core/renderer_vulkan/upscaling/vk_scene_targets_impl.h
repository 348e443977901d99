#pragma once

#include <array>
#include <functional>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/texture_cache/image.h"

namespace VideoCore {
class TextureCache;
}

namespace Vulkan {

class Instance;
class Scheduler;
class Runtime;

// The scene targets' proxies: for each guest scene target (1920x1080, or
// 960x540 while half-size proxies are allowed) and mip level in use, a
// host-only image of the raster size. Contents move on demand: a proxy newer
// than its guest image is copied back (a resolve) before anything else
// touches the guest image, and a stale proxy is refilled from the guest
// image (a fill) when it is used next. Colour and blittable formats move by
// a nearest blit, depth formats the device cannot blit (and stencil in bits
// mode) by a full-screen resampling draw.
//
// Every call comes from the thread that records draws; no lock.
class SceneTargetsImpl final : public SceneTargets {
public:
    // The guest image in a texture-cache slot, or null when the slot is
    // empty or (for a serial other than 0) holds another image.
    using ImageLookup = std::function<VideoCore::Image*(Common::SlotId, u64)>;

    struct Entry {
        Common::SlotId slot{};
        u64 serial = 0;
        u32 level = 0;
        VideoCore::UniqueImage image;
        std::vector<std::pair<VideoCore::ImageViewInfo, vk::UniqueImageView>> views;
        vk::ImageLayout layout = vk::ImageLayout::eUndefined;
        // The proxy holds the level's newest contents.
        bool current = false;
        // The proxy holds contents the guest image lacks; implies current.
        bool newer = false;

        Entry(vk::Device device, VmaAllocator allocator) : image{device, allocator} {}
    };

    SceneTargetsImpl(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                     VideoCore::TextureCache& textures);
    SceneTargetsImpl(const Instance& instance, Scheduler& scheduler, Runtime& runtime,
                     ImageLookup lookup);
    ~SceneTargetsImpl() override;

    SceneTargetsImpl(const SceneTargetsImpl&) = delete;
    SceneTargetsImpl& operator=(const SceneTargetsImpl&) = delete;

    vk::FormatFeatureFlags Features(vk::Format format) const;
    // Replaces what the device reports for a format: a device that cannot
    // blit a depth format takes the resampling draw.
    void SetFeatures(vk::Format format, vk::FormatFeatureFlags features);
    bool Blittable(vk::Format format) const;
    bool ShaderResampled(const VideoCore::Image& image) const;

    Extent RasterSize() const override {
        return raster_size;
    }
    bool SetSize(Extent size) override;
    u64 Generation() const override {
        return generation;
    }
    bool Eligible(const VideoCore::Image& image) const override;
    bool EligibleScene(const VideoCore::Image& image) const override;
    Extent ProxySize(const VideoCore::Image& image, u32 level) const override;
    bool ProxyCurrent(const VideoCore::Image& image, u32 level, u32 levels) const override;
    bool Proxied(const VideoCore::Image& image) const override;

    ProxyView Attachment(Common::SlotId slot, const VideoCore::ImageViewInfo& view) override;
    std::optional<ProxyView> SampleProxy(VideoCore::Image& image,
                                         const VideoCore::ImageViewInfo& view) override;
    vk::ImageLayout PrepareSample(VideoCore::Image& image, u32 level) override;
    ProxyView Read(Common::SlotId slot, const VideoCore::ImageViewInfo& view,
                   vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) override;

    void NativeAccess(VideoCore::Image& image, vk::AccessFlags2 access) override;

    // Copies every newer proxy back into its guest image.
    void ResolveAll();

    // Proxies held now (one per guest image level).
    std::size_t EntryCount() const {
        return entries.size();
    }
    // Resampling pipelines built so far (one per format and stencil use).
    std::size_t ResamplePipelineCount() const {
        return pipelines.size();
    }
    // Whether the resampling draw rebuilds stencil one bit at a time.
    bool StencilBitsMode() const {
        return !depth_stencil_resample_frag;
    }

private:
    static u64 Key(u64 serial, u32 level) {
        return serial << 4 | level;
    }

    bool HalfSizeAllowed() const;
    u32 Divisor(const VideoCore::Image& image) const;
    Entry* Find(const VideoCore::Image& image, u32 level) const;
    Entry& Get(Common::SlotId slot, u32 level);
    Entry& Create(VideoCore::Image& image, Common::SlotId slot, u32 level, u64 key);
    void DropGoneEntries();
    void Copy(Entry& entry, VideoCore::Image& image, bool resolve);
    void CopyByBlit(Entry& entry, VideoCore::Image& image, bool resolve);
    void CopyByShader(Entry& entry, VideoCore::Image& image, bool resolve);
    void Transition(Entry& entry, vk::ImageAspectFlags aspect, vk::ImageLayout layout,
                    vk::PipelineStageFlags2 stage, vk::AccessFlags2 access);
    vk::ImageView View(Entry& entry, const VideoCore::Image& image,
                       const VideoCore::ImageViewInfo& info);
    ProxyView Sampled(Entry& entry, const VideoCore::Image& image,
                      const VideoCore::ImageViewInfo& info);
    void ToSampled(Entry& entry, const VideoCore::Image& image);
    void ForgetRecent();

    void CreateResampleResources();
    vk::Pipeline ResamplePipeline(vk::Format format, bool stencil);
    void Resample(vk::Image source, vk::Image destination, const VideoCore::Image& image,
                  vk::Extent2D extent);

    const Instance& instance;
    Scheduler& scheduler;
    Runtime& runtime;
    ImageLookup lookup;
    Extent raster_size{1920, 1080};
    std::unordered_map<u64, std::unique_ptr<Entry>> entries;
    std::unordered_set<u64> proxied_serials;
    bool busy = false;
    bool stencil_bits_option = false;
    u64 generation = 0;
    mutable std::array<vk::FormatFeatureFlags, 256> format_features{};
    mutable std::array<bool, 256> format_known{};
    mutable std::unordered_map<u32, vk::FormatFeatureFlags> extension_features;
    std::array<std::pair<u64, Entry*>, 8> recent{};
    u32 recent_next = 0;

    vk::UniqueShaderModule fs_tri_vert;
    vk::UniqueShaderModule depth_resample_frag;
    vk::UniqueShaderModule depth_stencil_resample_frag;
    vk::UniqueShaderModule depth_stencil_bits_frag;
    vk::UniqueDescriptorSetLayout set_layout;
    vk::UniquePipelineLayout pipeline_layout;
    std::vector<std::pair<std::pair<vk::Format, bool>, vk::UniquePipeline>> pipelines;
};

} // namespace Vulkan
