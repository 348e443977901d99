#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/renderer_vulkan/presenter/host_passes/fsr_pass.h"
#include "video_core/renderer_vulkan/upscaling/vk_dlss.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4_recorder.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaler_dump.h"
#include "video_core/renderer_vulkan/upscaling/vk_upscaler_passes.h"
#include "video_core/texture_cache/image.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/vk_common.h"

namespace VideoCore {
class TextureCache;
} // namespace VideoCore

struct FfxVkPortableUpscaleContext;
struct FfxVkPortableUpscaleDispatchInfo;

namespace UiCompositionTests {
class UiCompositionTest;
}

namespace Vulkan {

class Instance;
class Scheduler;
class Runtime;
class CameraMotion;
class SceneTargets;

// The temporal upscaler: decides once at start-up and again at every frame
// start whether and how the scene colour is anti-aliased or upscaled before
// the HUD is drawn, at which output and render size, and with which sub-pixel
// jitter; the rasterizer tells it about the frame through its hooks.
class TemporalUpscalerImpl : public TemporalUpscaler {
public:
    // Render scale by preset (clamped to 0..4 before the lookup).
    static constexpr std::array<double, 5> kRenderScales{1.0, 1.5, 1.7, 2.0, 3.0};
    static constexpr u64 kSceneColorComputeHash = 0x9a9cf8a9;
    static constexpr u64 kUiTriggerHash = 0x34e8a281;

    // Host mask bits of runtime_disabled_optimizations.
    static constexpr u64 kNoUpscalerBit = 1ULL << 24;
    static constexpr u64 kNoJitterBit = 1ULL << 25;
    static constexpr u64 kNegateFsr3JitterBit = 1ULL << 26;
    static constexpr u64 kNoReactiveBit = 1ULL << 27;

    TemporalUpscalerImpl(const Instance& instance, Scheduler& scheduler,
                         VideoCore::TextureCache& texture_cache, Runtime& runtime,
                         CameraMotion& camera_motion, SceneTargets& scene_targets);
    ~TemporalUpscalerImpl() override;

    TemporalUpscalerImpl(const TemporalUpscalerImpl&) = delete;
    TemporalUpscalerImpl& operator=(const TemporalUpscalerImpl&) = delete;

    // Once per displayed frame; true when the render configuration changed.
    bool OnFrameStart();
    bool StartFrame() override {
        return OnFrameStart();
    }
    void OnSceneColor(Common::SlotId slot) override;
    // Copies the scene colour as it is before the first blended draw: the
    // opaque scene the reactive mask compares the finished scene with.
    void OnBlendedSceneDraw() override;
    // Records the reactive mask from this frame's opaque snapshot and the
    // scene colour view; false when there is no snapshot or no mask is used.
    bool RecordReactive(vk::ImageView scene_view);
    // The game's full-screen scene composite: the finished scene colour, from
    // which the reactive mask is recorded once per frame.
    void OnSceneComposite() override;
    void OnDispatch(u64 program_hash) override;

    // The UI at output size: the hooks of render-state preparation, draw
    // recording, rendering setup, texture binding and presentation.
    void OnColorTarget(Common::SlotId slot) override;
    void OnDraw(u64 vertex_hash, Common::SlotId color, Common::SlotId depth,
                bool full_viewport) override;
    bool OnComposite(u64 pixel_hash, Common::SlotId color) override;
    bool RedirectColor(Common::SlotId slot, const VideoCore::ImageViewInfo& view,
                       Target& target) override;
    bool RedirectDepth(Common::SlotId slot, Target& target, bool color_redirected) override;
    bool RedirectSampled(Common::SlotId slot, const VideoCore::ImageViewInfo& view,
                         vk::ImageView& image_view, vk::ImageLayout& layout) override;
    bool DisplayOverride(VAddr address, Display& display) const override;
    void OnDisplayStorageWrite(u64 address) override;

    f32 SceneMipBias() const override;
    bool RasterScaling() const override;

    bool Active() const;
    bool ReactiveOn() const;
    bool UseFsr4() const;
    bool UseDlss() const;
    bool Scaled() const;
    bool ReducedScene(const VideoCore::Image& image) const;
    std::pair<u32, u32> SceneSize(u32 width, u32 height) const;

    // Records the FSR 4 upscale of the frame, publishes its problem text and
    // falls back to FSR 3.1 when it gave up for good.
    bool RecordFsr4(vk::CommandBuffer cmdbuf, const Fsr4Image& color, const Fsr4Image& depth,
                    u32 render_width, u32 render_height, u32 output_width, u32 output_height,
                    f32 frame_time);

    // Makes the context and images for these sizes and this input kind;
    // true when they are ready.
    bool EnsureResources(u32 render_width, u32 render_height, u32 output_width,
                         u32 output_height, bool hdr);
    void CreatePipelines();
    void RecordTaa(vk::CommandBuffer cmdbuf, vk::ImageView color, vk::ImageView depth);
    // Sharpens the target in place when the sharpness is above 1.0.
    void ExtraSharpen(vk::CommandBuffer cmdbuf, vk::Image target, bool ldr_target, u32 width,
                      u32 height);
    vk::ImageView CachedView(const VideoCore::Image& image, vk::Format format,
                             vk::ImageAspectFlags aspect);

    // Records the DLSS evaluation of the frame, making the feature first when
    // the runtime has none for these sizes; on a failure falls back to FSR 3.1.
    bool RecordDlss(vk::CommandBuffer cmdbuf, const Dlss::Resource& color,
                    const Dlss::Resource& depth, u32 render_width, u32 render_height,
                    u32 output_width, u32 output_height, f32 frame_time, bool hdr);

    // Read by the rasterizer after OnFrameStart and by tests.
    std::array<f32, 2> JitterOffset() const {
        return jitter_offset;
    }
    u32 JitterIndex() const {
        return jitter_index;
    }
    std::pair<u32, u32> OutputSize() const {
        return {output_size[0], output_size[1]};
    }
    std::pair<u32, u32> RenderSize() const {
        return {render_size[0], render_size[1]};
    }
    bool ResetHistory() const {
        return reset_history;
    }
    bool DisabledAfterFailure() const {
        return disabled_after_failure;
    }
    bool FixedRenderMode() const {
        return fixed_render_mode;
    }
    u64 SceneColorComputeHash() const {
        return scene_color_compute_hash;
    }
    bool RanThisFrame() const {
        return ran_this_frame;
    }
    // The UI layer and what the last run left for the redirects.
    bool Ran() const {
        return output_written;
    }
    Common::SlotId RedirectColorSlot() const {
        return ui_target;
    }
    Common::SlotId UiDepthSlot() const {
        return ui_depth;
    }
    vk::Image UiColorImage() const {
        return ui_color.Handle();
    }
    vk::Image UiDepthImage() const {
        return ui_depth_image ? ui_depth_image->image : vk::Image{};
    }
    std::array<u32, 2> UiSize() const {
        return ui_size;
    }
    vk::Format UiColorFormat() const {
        return ui_color_format;
    }
    vk::Format UiDepthFormat() const {
        return ui_depth_format;
    }
    // The colour target the next scaled run upscales.
    void SetUpscaleInput(Common::SlotId slot) {
        scaled_input_candidate = slot;
    }

    // A view of the UI layer or of a host display image in the format and
    // swizzle a draw or a texture asks for.
    struct MirrorView {
        vk::Format format = vk::Format::eUndefined;
        std::array<u32, 4> swizzle{};
        vk::UniqueImageView view;
    };

    // The output-size host image that stands in for one guest display buffer.
    struct DisplayImage {
        std::unique_ptr<VideoCore::UniqueImage> image;
        std::vector<MirrorView> mirrors;
        vk::Format format = vk::Format::eUndefined;
        u32 width = 0;
        u32 height = 0;
        // It holds the current picture of that display buffer.
        bool live = false;
        // It has been laid out (its content is defined) since it was made.
        bool laid_out = false;
        // The frame serial of its last redirected bind, and the layout that
        // bind moved it from (undefined when the bind discarded the picture).
        u64 bound_frame = 0;
        vk::ImageLayout bound_from = vk::ImageLayout::eUndefined;
    };

    // The scaled run: upscales this frame's tonemapped colour into the UI layer
    // at the first UI draw; sets ran and the redirect slots, or failed.
    void RunScaled();
    // Enlarges the game's frame into the UI layer when no temporal upscale runs.
    void RunUiOnly(Common::SlotId color, Common::SlotId depth);
    // The composite point of UI composition at output size.
    void UpscaleToUi(Common::SlotId color);
    // (Re)makes the UI layer and the UI depth for this size and these formats.
    void EnsureUiResources(u32 width, u32 height, vk::Format color_format,
                           vk::Format depth_format);
    // Clears the UI depth and copies the guest depth target into it when it can.
    void PrepareUiDepth(Common::SlotId depth);
    vk::ImageView Mirror(vk::Image image, std::vector<MirrorView>& mirrors, vk::Format format,
                         const std::array<u32, 4>& swizzle);
    // Called with the display mutex held.
    DisplayImage& HostDisplay(u64 address, vk::Format format);

private:
    friend class UiCompositionTests::UiCompositionTest;

    // Whether a draw starts the UI: a UI vertex shader (or a full-screen pass
    // with a fixed render size) into the game's UI-sized colour target.
    bool UiDrawQualifies(u64 vertex_hash, const VideoCore::Image& color, bool full_viewport) const;
    // Whether the image is the size of the render-size scene, up to 8 more
    // pixels in each axis.
    bool RenderSized(const VideoCore::Image& image) const;
    // Tries to make a later depth target follow the output size.
    void AdoptUiDepth(Common::SlotId slot, bool color_redirected);
    // Copies the UI per-frame state where the rasterizer's pass memo reads it.
    void PublishUiState();
    void ReadPresetFile();
    void MakeFsr4Upscaler();
    bool CameraUsable() const;
    void Run();
    // The frame fields of an FSR 3.1 dispatch both runs fill alike: jitter
    // (with the host's sign), sizes, frame time, camera, sharpening, reset
    // and the frame index, which it advances.
    void FillFrame(FfxVkPortableUpscaleDispatchInfo& dispatch, u32 render_w, u32 render_h,
                   u32 out_w, u32 out_h, f32 frame_time, f32 camera_far);
    // Makes the host FSR 1 pass that enlarges into the UI layer, once.
    void EnsureFsrPass();
    // Dumps the run's input, motion, output and depth when a dump is due.
    void DumpRun(vk::CommandBuffer cmdbuf, vk::Image color, vk::Image depth, vk::Format depth_format,
                 u32 render_w, u32 render_h, u32 out_w, u32 out_h);

    struct ViewCacheEntry {
        vk::Image image{};
        u64 identity = 0;
        vk::Format format = vk::Format::eUndefined;
        vk::ImageAspectFlags aspect{};
        vk::ImageView view{};
        u64 stamp = 0;
    };
    std::array<ViewCacheEntry, 6> view_cache{};
    u64 view_cache_counter = 0;

    const Instance& instance;
    Scheduler& scheduler;
    VideoCore::TextureCache& texture_cache;
    Runtime& runtime;
    CameraMotion& camera_motion;
    SceneTargets& scene_targets;

    s32 last_preset = -1;
    s32 last_upscaler = -1;
    bool ran_last_frame = false;
    bool last_active = false;
    bool last_jitter = false;
    bool disabled_after_failure = false;
    u64 scene_color_compute_hash = kSceneColorComputeHash;
    Common::SlotId scene_color{};
    bool ran_this_frame = false;
    u32 preset_file_counter = 0;
    s32 last_output_index = -1;
    bool snapshot_attempted = false;
    bool snapshot_taken = false;
    bool reactive_recorded = false;
    std::array<f32, 2> jitter_offset{};
    u32 jitter_index = 0;
    bool reset_history = true;
    u64 fsr3_frame_index = 0;
    s64 last_run_time = 0;

    struct ContextParameters {
        u32 render_width = 0;
        u32 render_height = 0;
        u32 output_width = 0;
        u32 output_height = 0;
        bool hdr = false;
    };
    ContextParameters context{};
    std::array<u32, 2> output_size{1920, 1080};
    u64 ui_trigger_hash = kUiTriggerHash;
    // Fields of the scaled, UI-at-output-size and display-override paths.
    // The upscale input: this frame's tonemapped colour target.
    Common::SlotId scaled_input_candidate{};
    // The guest colour target redirected to the UI layer, and the guest depth
    // target mirrored into the UI depth; both outlive the frame.
    Common::SlotId ui_target{};
    Common::SlotId ui_depth{};
    // "ran": the UI layer holds this frame's picture.
    bool output_written = false;
    // "redirects live": the previous frame ran or composited.
    bool output_written_last_frame = false;
    bool ui_depth_adopted = false;
    bool sampled_barrier_done = false;
    // QUARN_UI_DEPTH_ADOPT: later depth targets may follow the output size.
    bool ui_depth_adopt = true;
    // Counts frame starts; a display buffer's first bind in a frame discards.
    u64 frame_serial = 1;
    bool depth_blit_supported = false;
    bool fixed_render_mode = false;
    std::array<u32, 2> render_size{1920, 1080};
    mutable std::mutex display_override_mutex;
    std::unordered_map<u64, DisplayImage> display_overrides;
    u64 ui_composite_hash = 0;
    u64 ui_tonemap_hash = 0;
    // The tonemap colour slot while an upscale is pending.
    Common::SlotId composite_slot{};
    // "upscale pending"
    bool composite_pending = false;
    bool ui_at_output_size = false;
    // "composited": the UI layer was copied into a host display image.
    bool composite_done = false;
    HostPasses::FsrPass fsr_pass;
    bool fsr_pass_created = false;
    bool context_made = false;
    bool context_for_external_model = false;
    bool context_for_taa = false;
    std::unique_ptr<Fsr4Recorder> fsr4;
    bool fsr4_failed = false;
    bool dlss_failed = false;

    // One run image with its view over the whole image.
    struct RunImage {
        std::unique_ptr<VideoCore::UniqueImage> image;
        vk::UniqueImageView view;
        vk::Image Handle() const {
            return image ? image->image : vk::Image{};
        }
        vk::ImageView View() const {
            return view.get();
        }
    };
    void MakeRunImage(RunImage& run_image, vk::Format format, u32 width, u32 height,
                      vk::ImageUsageFlags usage);

    FfxVkPortableUpscaleContext* fsr3_context = nullptr;
    RunImage motion;
    RunImage output;
    RunImage snapshot;
    RunImage reactive;
    std::array<RunImage, 2> history;
    u32 history_index = 0;
    RunImage sharpen_scratch;
    std::array<u32, 2> sharpen_size{};
    std::unique_ptr<UpscalerPasses> passes;

    // The UI layer (colour at output size) and the UI depth.
    RunImage ui_color;
    std::vector<MirrorView> ui_mirrors;
    std::unique_ptr<VideoCore::UniqueImage> ui_depth_image;
    vk::UniqueImageView ui_depth_view;
    std::array<u32, 2> ui_size{};
    vk::Format ui_color_format = vk::Format::eUndefined;
    vk::Format ui_depth_format = vk::Format::eUndefined;
};

} // namespace Vulkan
