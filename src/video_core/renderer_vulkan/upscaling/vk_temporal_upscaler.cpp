/*
 * Decides at start-up and again at each frame start whether a temporal upscaler runs, at which
 * sizes and with which sub-pixel jitter, and hands finished frames to the FSR 4 recorder. The
 * constructor turns environment variables and device features into fixed switches. OnFrameStart
 * must come first in a frame: it clears the per-frame flags that the draw and dispatch hooks then
 * set. OnSceneColor names the image, and the matching dispatch starts the run once. Settings are
 * shared atomics, so a failing backend can switch the upscaler there and the next frame start
 * reacts to it.
 */
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler_impl.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_file.h"
#include "common/string_util.h"
#include "core/host_mask.h"
#include "shim/quarn_settings.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_dlss.h"
#include "video_core/renderer_vulkan/upscaling/fsr4/fsr4_backend.h"
#include "video_core/renderer_vulkan/upscaling/vk_ffx_portable.h"
#include "video_core/renderer_vulkan/upscaling/vk_fsr4.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/upscaling/vk_status_texts.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

namespace {

constexpr std::size_t kPresetFileBytes = 64;

// Both FSR 4 paths decide from the one device record the FSR 4 backend reads.
bool Fsr4DeviceFeatures(const Instance& instance) {
    return Fsr4::HasFsr4Features(Fsr4DeviceCaps(instance));
}

bool Fsr411DeviceFeatures(const Instance& instance) {
    return Fsr4::HasFsr411Features(Fsr4DeviceCaps(instance));
}

// The fixed fallback line speaks of the GPU whatever the cause: an FSR 4
// setting that is about to fall back is preceded by what is really missing.
void SayWhyFsr4IsUnavailable(const Instance& instance, bool fsr4_assets) {
    const s32 setting = QuarnSettings::Get().upscaler.load();
    if (setting != QuarnSettings::Fsr4 && setting != QuarnSettings::Fsr411) {
        return;
    }
    const std::string missing =
        Fsr4::MissingFeatures(Fsr4DeviceCaps(instance), setting == QuarnSettings::Fsr411);
    if (!missing.empty()) {
        std::printf("Upscaler: this GPU does not report %s\n", missing.c_str());
    }
    if (!fsr4_assets) {
        std::printf("Upscaler: the FSR 4 model files are not installed (in the folder "
                    "QUARN_FSR4_DIR names, else fsr4_shaders)\n");
    }
}

// Two non-zero numbers "WxH"; nothing otherwise.
bool ParseSize(const char* text, u32& width, u32& height) {
    // The outputs are written only once both numbers have parsed, so a missing or bad text leaves
    // the caller's defaults standing. Text after the second number is ignored: "1280x720p" gives
    // 1280 and 720.
    unsigned w = 0;
    unsigned h = 0;
    if (text == nullptr || std::sscanf(text, "%ux%u", &w, &h) != 2 || w == 0 || h == 0) {
        return false;
    }
    width = w;
    height = h;
    return true;
}

// Kept in a function static so that a c_str() taken from it outlives the upscaler object; the
// pointer holds until the next assignment.
std::string& DlssReason() {
    static std::string reason;
    return reason;
}

// The upscaler_status setting is given texts from this object, so it has to live as long as the
// settings do, not as long as one upscaler.
StatusTexts& Fsr4StatusTexts() {
    static StatusTexts texts;
    return texts;
}

// The radical inverse of the index in the base, in single precision.
f32 RadicalInverse(u32 index, u32 base) {
    // Mirrors the digits of the index behind the point. Index 6 in base 2 is 110, read from the
    // lowest digit: 0 * 0.5 + 1 * 0.25 + 1 * 0.125 = 0.375. Index 0 gives 0, and the result stays
    // in 0 to 1. The base must be at least 2, since dividing by 1 would never bring the index down
    // to zero.
    f32 result = 0.0f;
    f32 fraction = 1.0f / static_cast<f32>(base);
    while (index > 0) {
        result += static_cast<f32>(index % base) * fraction;
        index /= base;
        fraction /= static_cast<f32>(base);
    }
    return result;
}

// The bit patterns are kept, x in the low half and y in the high half. Two positive zeros
// therefore pack to 0, the value that stands for no jitter.
u64 PackJitter(const std::array<f32, 2>& jitter) {
    return u64{std::bit_cast<u32>(jitter[0])} | (u64{std::bit_cast<u32>(jitter[1])} << 32);
}

} // namespace

TemporalUpscalerImpl::TemporalUpscalerImpl(const Instance& instance_, Scheduler& scheduler_,
                                           VideoCore::TextureCache& texture_cache_,
                                           Runtime& runtime_, CameraMotion& camera_motion_,
                                           SceneTargets& scene_targets_)
    : instance{instance_}, scheduler{scheduler_}, texture_cache{texture_cache_}, runtime{runtime_},
      camera_motion{camera_motion_}, scene_targets{scene_targets_} {
    QuarnSettings::Values& settings = QuarnSettings::Get();

    // A backend without an assets_present hook counts as having no model files.
    const bool fsr4_assets = Fsr4().assets_present != nullptr && Fsr4().assets_present();
    SayWhyFsr4IsUnavailable(instance, fsr4_assets);
    // The two FSR 4 settings have different conditions: the first needs device features and the
    // model files, the second only device features.
    QuarnSettings::ConfigureUpscalerSupport(Fsr4DeviceFeatures(instance) && fsr4_assets,
                                            Fsr411DeviceFeatures(instance));
    MakeFsr4Upscaler();

    bool dlss_available = false;
    if (Dlss::Runtime* dlss = Dlss::Get()) {
        DlssReason() = dlss->Problem();
        dlss_available = dlss->Available();
    } else {
        DlssReason() = "not installed (DLSS files missing)";
    }
    QuarnSettings::ConfigureDlssSupport(dlss_available, DlssReason().c_str());

    const char* upscaler_env = std::getenv("QUARN_UPSCALER");
    // Only the exact word "none" turns the upscaler off; an unset variable or any other text
    // leaves it on.
    enabled = upscaler_env == nullptr || std::string_view{upscaler_env} != "none";
    if (const char* text = std::getenv("QUARN_UPSCALE_BEFORE_CS")) {
        // Read as hexadecimal, with or without 0x. Text that is no number gives 0, and a zero hash
        // makes fsr3_supported false below.
        scene_color_compute_hash = std::strtoull(text, nullptr, 16);
    }
    if (const char* text = std::getenv("QUARN_UI_TRIGGER_VS")) {
        ui_trigger_hash = std::strtoull(text, nullptr, 16);
    }
    ParseSize(std::getenv("QUARN_OUTPUT_RES"), output_size[0], output_size[1]);
    const char* render_res = std::getenv("QUARN_RENDER_RES");
    // Any non-empty text selects the fixed mode, in which OnFrameStart no longer derives
    // render_size from the preset. If the text is no size, render_size keeps its 1920x1080
    // default.
    fixed_render_mode = render_res != nullptr && render_res[0] != '\0';
    if (fixed_render_mode) {
        ParseSize(render_res, render_size[0], render_size[1]);
    }

    const vk::FormatProperties depth_properties =
        instance.GetPhysicalDevice().getFormatProperties(vk::Format::eD32SfloatS8Uint);
    const vk::FormatFeatureFlags blit =
        vk::FormatFeatureFlagBits::eBlitSrc | vk::FormatFeatureFlagBits::eBlitDst;
    // Both directions are required, because a depth copy by blit reads one image of this format
    // and writes another.
    depth_blit_supported = (depth_properties.optimalTilingFeatures & blit) == blit;

    // This has to precede the fsr3_supported update, which publishes the final value of enabled.
    if (enabled && !instance.GetCoreFeatures().shaderStorageImageWriteWithoutFormat) {
        std::printf("Upscaler: shaderStorageImageWriteWithoutFormat unsupported, FSR 3 off\n");
        enabled = false;
    }
    settings.fsr3_supported.exchange(enabled && scene_color_compute_hash != 0);

    if (const char* text = std::getenv("QUARN_UI_COMPOSITE_PS")) {
        // Only the low 32 bits are kept. Zero means no composite shader is known, which keeps the
        // UI path below switched off.
        ui_composite_hash = std::strtoull(text, nullptr, 16) & 0xFFFFFFFFULL;
    }
    if (const char* text = std::getenv("QUARN_UI_TONEMAP_PS")) {
        ui_tonemap_hash = std::strtoull(text, nullptr, 16) & 0xFFFFFFFFULL;
    }
    // Drawing the UI at output size pays only when the fixed render size is smaller in at least
    // one axis: 1280x720 to 1920x1080 qualifies, 1920x1080 to 1920x1080 does not. The sizes and
    // hashes must be parsed before this point.
    ui_at_output_size = enabled && fixed_render_mode && ui_composite_hash != 0 &&
                        camera_motion.follows_velocity_pass &&
                        (render_size[0] < output_size[0] || render_size[1] < output_size[1]);
    composites_at_pixel_shader = ui_at_output_size;
    const char* adopt = std::getenv("QUARN_UI_DEPTH_ADOPT");
    ui_depth_adopt = adopt == nullptr || adopt[0] != '0';
    if (ui_at_output_size) {
        std::printf("Upscaler: the game draws %ux%u, frames are upscaled to %ux%u at pixel shader "
                    "%08llx; HUD and menus at %ux%u\n",
                    render_size[0], render_size[1], output_size[0], output_size[1],
                    static_cast<unsigned long long>(ui_composite_hash), output_size[0],
                    output_size[1]);
    }
    if (enabled) {
        std::printf("Upscaler: FSR 3.1 available (%s) on scene color before compute shader "
                    "%016llx\n",
                    settings.upscaler.load() != QuarnSettings::Off ? "on" : "off",
                    static_cast<unsigned long long>(scene_color_compute_hash));
    }
    std::fflush(stdout);
}

TemporalUpscalerImpl::~TemporalUpscalerImpl() {
    // Submitted work may still use the images and the context, so it is finished before the
    // members release them.
    if (context_made || fsr_pass_created || ui_color.image || ui_depth_image) {
        scheduler.Finish();
    }
    if (fsr3_context != nullptr) {
        scheduler.Finish();
        ffxVkPortableUpscaleContextDestroy(fsr3_context);
        fsr3_context = nullptr;
    }
    const vk::Device device = instance.GetDevice();
    // The cached views are plain handles without an owner, unlike the unique handles of the run
    // images, so they are destroyed by hand.
    for (ViewCacheEntry& entry : view_cache) {
        if (entry.view) {
            device.destroyImageView(entry.view);
        }
    }
}

void TemporalUpscalerImpl::MakeFsr4Upscaler() {
    // The old recorder is released before a new one is made, so the two never exist together;
    // callers must finish pending work first. The plain Fsr4Recorder fills in when there is no
    // factory or it returns nothing, because RecordFsr4 uses the pointer without a null check.
    fsr4.reset();
    if (Fsr4().make != nullptr) {
        fsr4 = Fsr4().make(instance, scheduler);
    }
    if (!fsr4) {
        fsr4 = std::make_unique<Fsr4Recorder>();
    }
}

void TemporalUpscalerImpl::ReadPresetFile() {
    // The variable is read once per process; changing it later has no effect.
    static const std::string path = [] {
        const char* text = std::getenv("QUARN_PRESET_FILE");
        return std::string{text != nullptr ? text : ""};
    }();
    if (path.empty()) {
        return;
    }
    // Looks at the file on every 64th call only: the first read happens when the old counter value
    // is 63, the next at 127. Unsigned wrap-around keeps the rhythm.
    const u32 before = preset_file_counter++;
    if ((before & 63) != 63) {
        return;
    }
    // Three small numbers are all the file is read for: its first bytes are
    // enough. Read without waiting: a FIFO or a device at the path must not
    // hold up the frame.
    const Common::FS::RegularFileRead file =
        Common::FS::ReadRegularFile(path, kPresetFileBytes, Common::FS::OverBound::Cut);
    static std::atomic<bool> refusal_reported{false};
    // The flag is exchanged only after a refusal, so the message appears once per process and
    // ordinary reads leave it unset.
    if (file.state == Common::FS::RegularFileRead::State::Refused &&
        !refusal_reported.exchange(true)) {
        std::printf("Upscaler: ignoring the preset file %s: %s\n", path.c_str(),
                    file.problem.c_str());
    }
    if (file.state != Common::FS::RegularFileRead::State::Read) {
        return;
    }
    const std::vector<long long> numbers = Common::LeadingIntegers(file.bytes, 3);
    QuarnSettings::Values& settings = QuarnSettings::Get();
    // Each number is judged alone, and one that is missing or out of range leaves its setting as
    // it was. With "2 1 9" the preset becomes 2 and the output index 1, while 9 exceeds 5 and the
    // upscaler stays.
    const auto in_range = [&numbers](std::size_t index, long long last) {
        return index < numbers.size() && numbers[index] >= 0 && numbers[index] <= last;
    };
    if (in_range(0, 4)) {
        settings.preset.exchange(static_cast<s32>(numbers[0]));
    }
    if (in_range(1, 3)) {
        settings.output_res.exchange(static_cast<s32>(numbers[1]));
    }
    if (in_range(2, 5)) {
        settings.upscaler.exchange(static_cast<s32>(numbers[2]));
    }
}

bool TemporalUpscalerImpl::OnFrameStart() {
    QuarnSettings::Values& settings = QuarnSettings::Get();
    ReadPresetFile();

    s32 preset;
    if (ui_at_output_size) {
        const f32 ratio = static_cast<f32>(output_size[1]) /
                          static_cast<f32>(std::max<u32>(render_size[1], 1));
        // Maps the height ratio back to the preset whose entry in kRenderScales it matches, with
        // 0.01 of slack for rounded sizes. 1080 over 720 is 1.5 and gives preset 1; 1080 over 636
        // is about 1.698 and gives 2.
        preset = ratio <= 1.01f ? 0 : ratio <= 1.51f ? 1 : ratio <= 1.71f ? 2 : ratio <= 2.01f ? 3 : 4;
    } else {
        preset = camera_motion.follows_velocity_pass ? 0 : QuarnSettings::RenderPreset();
    }
    const s32 upscaler = settings.upscaler.load();
    // A failure stays in force until the preset changes or the upscaler is switched off, so a
    // broken setup is not retried every frame.
    if (preset != last_preset || upscaler == QuarnSettings::Off) {
        disabled_after_failure = false;
    }

    const bool host_off = Core::HostMaskSet(kNoUpscalerBit);
    const bool active_now =
        enabled && !disabled_after_failure && upscaler >= 1 && upscaler <= 5 && !host_off;
    // Jitter depends on an active upscaler, since without temporal accumulation the shifted
    // samples would show as a shaking picture.
    const bool jitter_now = active_now && settings.jitter.load() && !Core::HostMaskSet(kNoJitterBit);
    // While nothing upscales, the scene goes back to scale 1.0, as no pass would enlarge it.
    const s32 scale_preset = active_now ? preset : 0;
    const s32 output_index = camera_motion.follows_velocity_pass ? 1 : settings.output_res.load();

    bool changed;
    // The last_ fields start at -1, so the first frame counts as a change. In fixed mode a new
    // output index is ignored and the output size stays as parsed.
    if (fixed_render_mode || output_index == last_output_index) {
        changed = preset != last_preset || active_now != last_active ||
                  jitter_now != last_jitter || upscaler != last_upscaler;
    } else {
        const std::size_t index = static_cast<std::size_t>(std::clamp(output_index, 0, 3));
        output_size = {static_cast<u32>(QuarnSettings::OutputWidths[index]),
                       static_cast<u32>(QuarnSettings::OutputHeights[index])};
        std::printf("Output resolution: %ux%u (live)\n", output_size[0], output_size[1]);
        std::fflush(stdout);
        // A new output size is a new configuration, so earlier failures no longer speak against
        // it.
        disabled_after_failure = false;
        fsr4_failed = false;
        changed = true;
    }

    if (upscaler != last_upscaler) {
        // Replacing the recorder destroys what earlier command buffers may still use, so the GPU
        // work is finished first.
        scheduler.Finish();
        MakeFsr4Upscaler();
        if (upscaler == QuarnSettings::Fsr4 || upscaler == QuarnSettings::Fsr411) {
            Fsr4StatusTexts().Offer({});
            settings.upscaler_status.exchange(nullptr);
        }
        fsr4_failed = false;
    }

    if (!fixed_render_mode) {
        const double scale = kRenderScales[static_cast<std::size_t>(std::clamp(scale_preset, 0, 4))];
        const auto side = [scale](u32 size) {
            // Halving, rounding and doubling keeps each side even and at least 2. For 1080 at
            // scale 1.7, 635.29 halves to 317.65, rounds to 318 and gives 636.
            return static_cast<u32>(
                2 * std::max(1L, std::lround(static_cast<double>(size) / scale * 0.5)));
        };
        scene_targets.SetSize({side(output_size[0]), side(output_size[1])});
        // The size is read back from scene_targets instead of reusing the request, so render_size
        // agrees with what is actually rasterised.
        const SceneTargets::Extent raster = scene_targets.RasterSize();
        render_size = {raster.width, raster.height};
    }
    settings.render_width.exchange(static_cast<s32>(render_size[0]));
    settings.render_height.exchange(static_cast<s32>(render_size[1]));

    // A changed configuration also restarts the jitter sequence. A frame without a run only drops
    // the history, which would be one frame out of date, and lets the sequence go on.
    if (changed) {
        reset_history = true;
        jitter_index = 0;
    } else if (!ran_last_frame) {
        reset_history = true;
    }

    last_preset = preset;
    last_output_index = output_index;
    last_upscaler = upscaler;
    last_active = active_now;
    last_jitter = jitter_now;
    ran_last_frame = false;

    // Has to be taken before the two flags are cleared below, as they still describe the previous
    // frame here.
    output_written_last_frame = output_written || composite_done;
    composite_done = false;
    ui_depth_adopted = false;
    sampled_barrier_done = false;
    ++frame_serial;
    composite_pending = false;
    output_written = false;
    ran_this_frame = false;
    snapshot_attempted = false;
    snapshot_taken = false;
    reactive_recorded = false;
    scaled_input_candidate = Common::SlotId{};
    scene_color = Common::SlotId{};

    if (jitter_now) {
        u32 phases = 8;
        if (output_size[0] != 0 && render_size[0] != 0) {
            const double ratio =
                static_cast<double>(output_size[0]) / static_cast<double>(render_size[0]);
            // The sequence grows with the number of output pixels per render pixel: ratio 1.0
            // gives 8 phases, 1.5 gives 18 and 3.0 gives 72.
            phases = static_cast<u32>(std::clamp(std::ceil(8.0 * ratio * ratio), 8.0, 256.0));
        }
        // Runs from 1 to phases and skips 0, whose offset would be the corner (-0.5, -0.5). Index
        // 1 gives 0.5 - 0.5 = 0 in x and 0.333 - 0.5 = -0.167 in y.
        jitter_index = jitter_index % phases + 1;
        jitter_offset = {RadicalInverse(jitter_index, 2) - 0.5f,
                         RadicalInverse(jitter_index, 3) - 0.5f};
    } else {
        jitter_offset = {0.0f, 0.0f};
    }
    jitter = PackJitter(jitter_offset);
    // Depends on the scene size set above and on ran_this_frame being cleared, so it comes after
    // both.
    raster_scaling = RasterScaling();
    PublishUiState();
    return changed;
}

void TemporalUpscalerImpl::OnSceneColor(Common::SlotId slot) {
    scene_color = slot;
}

bool TemporalUpscalerImpl::CameraUsable() const {
    return camera_motion.follows_velocity_pass
               ? camera_motion.velocity_valid
               : camera_motion.camera_valid && camera_motion.previous_valid;
}

void TemporalUpscalerImpl::OnDispatch(u64 program_hash) {
    // This path serves only a 1920x1080 output without a fixed render size, the exact opposite of
    // Scaled().
    if (program_hash != scene_color_compute_hash || ran_this_frame || disabled_after_failure ||
        fixed_render_mode || output_size[0] != 1920 || output_size[1] != 1080) {
        return;
    }
    // Set even if the run is then refused, so a second dispatch of the same shader does nothing.
    // It must precede RasterScaling(), which turns false with it: what follows the dispatch is
    // drawn at full size.
    ran_this_frame = true;
    raster_scaling = RasterScaling();
    const bool color_known = bool(scene_color);
    const bool depth_known = bool(camera_motion.scene_depth);
    if (color_known && CameraUsable() && depth_known && Active()) {
        Run();
        return;
    }
    static std::atomic<u32> not_run_lines{0};
    const s32 upscaler = QuarnSettings::Get().upscaler.load();
    // fetch_add stands last so that only frames meeting the other conditions use up the three
    // lines.
    if (camera_motion.follows_velocity_pass && enabled && !disabled_after_failure &&
        upscaler >= 1 && upscaler <= 5 && !Core::HostMaskSet(kNoUpscalerBit) &&
        not_run_lines.fetch_add(1) < 3) {
        std::printf("Upscaler: not run (scene color %d, depth %d, camera %d)\n", color_known ? 1 : 0,
                    depth_known ? 1 : 0, CameraUsable() && depth_known ? 1 : 0);
        std::fflush(stdout);
    }
    // This frame never reached the history, so the next run must not blend with it.
    reset_history = true;
}

bool TemporalUpscalerImpl::Active() const {
    const s32 upscaler = QuarnSettings::Get().upscaler.load();
    return enabled && !disabled_after_failure && upscaler >= 1 && upscaler <= 5 &&
           !Core::HostMaskSet(kNoUpscalerBit);
}

bool TemporalUpscalerImpl::UseDlss() const {
    if (QuarnSettings::Get().upscaler.load() != QuarnSettings::Dlss) {
        return false;
    }
    const Dlss::Runtime* dlss = Dlss::Get();
    return dlss != nullptr && dlss->Available() && !dlss_failed;
}

// After a failure this stays false until the upscaler or the output size changes, which clears
// fsr4_failed at a frame start.
bool TemporalUpscalerImpl::UseFsr4() const {
    const s32 upscaler = QuarnSettings::Get().upscaler.load();
    if (upscaler == QuarnSettings::Fsr4) {
        return Fsr4DeviceFeatures(instance) && !fsr4_failed;
    }
    if (upscaler == QuarnSettings::Fsr411) {
        return Fsr411DeviceFeatures(instance) && !fsr4_failed;
    }
    return false;
}

// The mask is left out for FSR 4, DLSS and TAA. When one of the first two has failed, its Use
// function returns false and the mask may be recorded again.
bool TemporalUpscalerImpl::ReactiveOn() const {
    const QuarnSettings::Values& settings = QuarnSettings::Get();
    return settings.reactive.load() && !Core::HostMaskSet(kNoReactiveBit) && !UseFsr4() &&
           !UseDlss() && settings.upscaler.load() != QuarnSettings::Taa;
}

bool TemporalUpscalerImpl::RasterScaling() const {
    const SceneTargets::Extent raster = scene_targets.RasterSize();
    return !fixed_render_mode && (raster.width != 1920 || raster.height != 1080) &&
           !ran_this_frame;
}

bool TemporalUpscalerImpl::Scaled() const {
    return fixed_render_mode || output_size[0] != 1920 || output_size[1] != 1080;
}

bool TemporalUpscalerImpl::ReducedScene(const VideoCore::Image& image) const {
    const SceneTargets::Extent raster = scene_targets.RasterSize();
    return !fixed_render_mode && (raster.width != 1920 || raster.height != 1080) &&
           scene_targets.EligibleScene(image);
}

// Without a fixed mode the arguments are not used. In fixed mode the image size is capped by the
// size the camera tracking saw, or by render_size while that is unknown: a 1288x728 image with a
// 1280x720 scene gives 1280x720.
std::pair<u32, u32> TemporalUpscalerImpl::SceneSize(u32 width, u32 height) const {
    if (!fixed_render_mode) {
        return {render_size[0], render_size[1]};
    }
    u32 bound_w = camera_motion.render_width;
    u32 bound_h = camera_motion.render_height;
    if (bound_w == 0 || bound_h == 0) {
        bound_w = render_size[0];
        bound_h = render_size[1];
    }
    return {std::min(width, bound_w), std::min(height, bound_h)};
}

f32 TemporalUpscalerImpl::SceneMipBias() const {
    if (!Active() || QuarnSettings::Get().upscaler.load() == QuarnSettings::Taa) {
        return 0.0f;
    }
    const f32 render = static_cast<f32>(QuarnSettings::Get().render_width.load());
    const f32 output = static_cast<f32>(output_size[0]);
    // Negative when upscaling, which selects more detailed mip levels: 1280 to 1920 gives
    // log2(0.667), about -0.58. Equal sizes or an unset render width give 0.
    return render > 0.0f && output > render ? std::log2(render / output) : 0.0f;
}

bool TemporalUpscalerImpl::RecordFsr4(vk::CommandBuffer cmdbuf, const Fsr4Image& color,
                                      const Fsr4Image& depth, u32 render_width, u32 render_height,
                                      u32 output_width, u32 output_height, f32 frame_time) {
    QuarnSettings::Values& settings = QuarnSettings::Get();
    const bool invert = settings.fsr4_invert_jitter.load();
    // The setting and the host mask bit each flip the sign, so both together cancel out: equal
    // values give +1, different ones -1.
    const f32 sign = invert == Core::HostMaskSet(kNegateFsr3JitterBit) ? 1.0f : -1.0f;

    Fsr4Frame frame{};
    frame.cmdbuf = cmdbuf;
    frame.color = color;
    frame.depth = depth;
    // The motion and output images must already exist for these sizes; this method only passes on
    // their handles.
    frame.motion = {motion.Handle(), motion.View(), render_width, render_height};
    frame.output = {output.Handle(), output.View(), output_width, output_height};
    frame.render_width = render_width;
    frame.render_height = render_height;
    // OnFrameStart has already stored this frame's preset here.
    frame.preset = last_preset;
    frame.jitter[0] = jitter_offset[0] * sign;
    frame.jitter[1] = jitter_offset[1] * sign;
    frame.frame_time_delta = frame_time;
    frame.camera_near = camera_motion.Near();
    frame.camera_far = 3000.0f;
    frame.vertical_fov = camera_motion.VerticalFov();
    // The recorder gets at most 1.0; sharpness beyond that is left to ExtraSharpen.
    frame.sharpness = std::min(settings.sharpness.load(), 1.0f);
    frame.sharpen = settings.sharpen.load();
    frame.reset = reset_history;
    frame.auto_exposure = settings.fsr4_auto_exposure.load();
    const bool recorded = fsr4->Record(frame);

    // Offered after success as well, so an old problem text can be replaced once recording works
    // again.
    const StatusTexts::Update status = Fsr4StatusTexts().Offer(fsr4->Problem());
    if (status.publish) {
        settings.upscaler_status.exchange(status.text);
    }
    // A failure that is not fatal keeps FSR 4 selected, so a later frame can try again. A fatal
    // one changes the setting itself; fsr4_failed covers the time until the next frame start
    // notices the change, rebuilds the recorder and clears the flag.
    if (!recorded && fsr4->Fatal()) {
        std::printf("Upscaler: falling back to FSR 3.1\n");
        std::fflush(stdout);
        settings.upscaler.exchange(QuarnSettings::Fsr3);
        fsr4_failed = true;
        reset_history = true;
    }
    return recorded;
}

} // namespace Vulkan
