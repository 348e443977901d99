// The rendering pass a draw begins or continues: the one-entry memo in front
// of the full set-up, the full set-up with its attachments, clears,
// render-resolution proxies and upscaler redirects, its diagnostics, the pass
// marks of the GPU profiler and the squaring pass of scaled MIN/MAX blends.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/log.h"
#include "common/quarn_stats.h"
#include "core/host_mask.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/gpu_clock.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_targets.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_scheduler_services.h"

namespace Vulkan {

// While set, a depth clear of a D16Unorm image clears to 1.0 in place of the value in
// DB_DEPTH_CLEAR. BuildDepthAttachment reads it with relaxed order, since no other data depends on
// it; the line ReportDepthClear prints still shows the register's value.
std::atomic<bool> Rasterizer::depth16_clear_one{false};

namespace {

namespace Reg = AmdGpu::Reg;
using GuestBits::Bit;
using GuestBits::Bits;
using GuestBits::RegFloat;
using Stage = vk::PipelineStageFlagBits2;
using AccessBit = vk::AccessFlagBits2;

constexpr u32 kPassFragmentStage = 0;
constexpr u32 kPassVertexStage = 3;
// Index of the depth target in the signature's target_ids and target_views; indices 0 to 7 are the
// colour targets.
constexpr u32 kDepthSlot = 8;
// The HUD mode for which NoteHudTarget leaves the column scale at 1 and the stored target size as
// it was.
constexpr u8 kAnchorFull = 3;
constexpr u32 kPrimitiveRectList = 0x11;
constexpr u32 kMaxRedirectWarnings = 8;
constexpr u32 kMaxTraceLines = 60;
constexpr u32 kMaxDepthTraceLines = 300;

// 0 stands for a stage the pipeline does not have, so callers that match hashes have to tell that
// case apart themselves.
u64 StageHash(const GraphicsPipeline& pipeline, u32 stage) {
    const Shader::Info* info = pipeline.stages[stage];
    return info != nullptr ? info->program_hash : 0;
}

// Colour records a pipeline writing `mask` uses: up to its highest written target.
u32 WrittenTargetCount(u32 mask) {
    // Mask 0b101 has 29 leading zeros, so 3 records are used: record 1 is counted though it is not
    // written, which keeps attachment indices equal to the guest's colour numbers. The minimum
    // with 8 keeps the result within the colour arrays.
    return mask == 0 ? 0 : std::min<u32>(32 - std::countl_zero(mask), 8);
}

// A depth buffer counts as present when its read base is set and the two-bit format field of
// DB_Z_INFO is not 0. The result decides has_depth and is part of the pass signature.
bool DepthValid(const AmdGpu::Regs& regs) {
    return regs.reg_array[Reg::DbZReadBase] != 0 && Bits(regs.reg_array[Reg::DbZInfo], 0, 2) != 0;
}

bool StencilValid(const AmdGpu::Regs& regs) {
    return regs.reg_array[Reg::DbStencilReadBase] != 0 &&
           Bit(regs.reg_array[Reg::DbStencilInfo], 0);
}

// Pass sizes are stored in 16 bits. A device limit of 65536 becomes 65535 here, where a plain cast
// would wrap it to 0 and every later minimum would stay 0.
u16 ClampU16(u32 value) {
    return static_cast<u16>(std::min<u32>(value, 0xFFFF));
}

// Whether a fast clear of the layer is pending in the metadata record at
// `key`; the pending clear is consumed. The mask has one bit for each of the
// first 32 layers; later layers never have one.
bool TakePendingClear(VideoCore::TextureCache& textures, u64 key, u32 layer) {
    if (layer >= 32) {
        return false;
    }
    const std::optional<VideoCore::TextureCache::MetaDataInfo> meta = textures.FindMetaRecord(key);
    // Layer 3 tests bit 3 of the mask. An address without a metadata record simply has no pending
    // clear.
    const bool pending = meta && ((meta->clear_mask >> layer) & 1) != 0;
    if (pending) {
        // Taking the clear makes the caller responsible for it: the pass being built has to carry
        // it as a load operation, because the next call for the same layer finds nothing pending.
        textures.ClearMetaSlice(key, layer);
    }
    return pending;
}

// QUARN_DEPTH_FEEDBACK_GENERAL begins with '1'.
bool DepthFeedbackGeneral() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_DEPTH_FEEDBACK_GENERAL");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

const std::vector<u64>& TracedPixelShaders() {
    static const std::vector<u64> hashes = ParseTraceHashes(std::getenv("QUARN_TRACE_PS"));
    return hashes;
}

// The variable is read as hexadecimal, with or without 0x. Unset or unreadable text gives 0, which
// TraceDepthTarget takes as tracing switched off.
u64 TracedDepthAddress() {
    static const u64 address = [] {
        const char* value = std::getenv("QUARN_TRACE_IMAGE");
        return value != nullptr ? std::strtoull(value, nullptr, 16) : 0;
    }();
    return address;
}

// Logs the message once per process: these are guest states the set-up
// cannot serve as asked, and it goes on with the nearest it can.
void ReportOnce(std::atomic<bool>& reported, const char* message) {
    // The exchange lets exactly one thread see false, so two threads that meet the state together
    // still log one line. Relaxed order is enough because the flag guards no other data.
    if (!reported.exchange(true, std::memory_order_relaxed)) {
        LOG_ERROR("Render.Vulkan", "{}", message);
    }
}

std::atomic<bool> storage_target_reported{false};
std::atomic<bool> depth_levels_reported{false};
std::atomic<bool> depth_replaced_reported{false};

// Each distinct depth clear (value, format, reason) is printed once per process.
void ReportDepthClear(const VideoCore::Image& image, u32 clear_bits, bool from_htile) {
    static std::mutex clear_mutex;
    static std::vector<u64> clears_seen;
    // The clear value fills the upper 32 bits, the format sits above the reason in the lower ones.
    // A clear to 1.0 (0x3F800000) of a D32Sfloat image (format 126) from HTILE gives
    // 0x3F800000000000FD. Address and size are not in the key, so a second image cleared alike
    // prints nothing.
    const u64 key = (u64{clear_bits} << 32) | (static_cast<u64>(image.info.pixel_format) * 2) |
                    (from_htile ? 1 : 0);
    // Held until the function returns, so the search, the insertion and the printed line form one
    // step for concurrent callers.
    std::scoped_lock lock{clear_mutex};
    if (std::find(clears_seen.begin(), clears_seen.end(), key) != clears_seen.end()) {
        return;
    }
    clears_seen.push_back(key);
    std::printf("GPU: depth clear %s %ux%u at %#llx to %g (%s)\n",
                vk::to_string(image.info.pixel_format).c_str(), image.info.width,
                image.info.height, static_cast<unsigned long long>(image.info.guest_address),
                static_cast<double>(std::bit_cast<f32>(clear_bits)),
                from_htile ? "HTILE meta clear" : "DB_RENDER_CONTROL clear");
    std::fflush(stdout);
}

// Takes 15 bits for each coordinate and leaves out bits 15 and 31 of the registers. With 0 and
// 0x04380780 the text is "0,0-1920,1080".
std::string ScissorText(const AmdGpu::Regs& regs, u32 tl_reg, u32 br_reg) {
    const u32 tl = regs.reg_array[tl_reg];
    const u32 br = regs.reg_array[br_reg];
    return fmt::format("{},{}-{},{}", Bits(tl, 0, 15), Bits(tl, 16, 15), Bits(br, 0, 15),
                       Bits(br, 16, 15));
}

} // namespace

// Reads hexadecimal hashes separated by commas and keeps those read before the first thing that
// does not fit. "c92150ba,6a6422a9" gives two hashes, "12 ,34" only 0x12 because a blank follows
// it, and a trailing comma is harmless. Null gives an empty list.
std::vector<u64> ParseTraceHashes(const char* value) {
    std::vector<u64> hashes;
    if (value == nullptr) {
        return hashes;
    }
    const char* at = value;
    while (*at != '\0') {
        char* end = nullptr;
        const u64 hash = std::strtoull(at, &end, 16);
        // No digits were consumed. Without this stop the text would enter the list as hash 0.
        if (end == at) {
            break;
        }
        hashes.push_back(hash);
        if (*end != ',') {
            break;
        }
        at = end + 1;
    }
    return hashes;
}

std::string FormatName(vk::Format format) {
    return vk::to_string(format);
}

// Builds the name the GPU profiler shows for a pass. A colour slot without a format is written as
// "-", so positions in the list still match the attachment numbers, as in "[R8G8B8A8Unorm - ]".
std::string PassLabel(const RenderState& state, std::span<const vk::Format> colors,
                      std::optional<vk::Format> depth, u64 vertex_hash, u64 pixel_hash) {
    std::string color_list;
    for (const vk::Format format : colors) {
        color_list += format == vk::Format::eUndefined ? "-" : FormatName(format);
        color_list += ' ';
    }
    return fmt::format("pass {}x{} [{}] depth {} vs {:016x} ps {:016x}", state.width,
                       state.height, color_list, depth ? FormatName(*depth) : "-", vertex_hash,
                       pixel_hash);
}

// What one full set-up works on, step to step.
struct Rasterizer::PassBuild {
    // Both references are borrowed from the caller of BeginRenderingFull; a build lives no longer
    // than that call.
    const GraphicsPipeline& pipeline;
    const AmdGpu::Regs& regs;
    RenderState state{};
    // Whether the attachments are scene proxies at render resolution. It is fixed before the first
    // attachment is built, because the builders leave the guest images' layouts alone when it is
    // set.
    bool reduced = false;
    // The first proxy size of a reduced pass.
    std::optional<SceneTargets::Extent> reference{};
    // Upscaler redirects.
    bool color_redirected = false;
    bool depth_redirected = false;
    // Shared by the colour and the depth redirect. The colour step copies view and layout into the
    // pass at once, so the depth step may fill it again; CheckRedirect then takes the pass size
    // from whatever was written last.
    TemporalUpscaler::Target target{};
    // The colour attachment as it was before the redirect, which CheckRedirect puts back when the
    // pass cannot be redirected as a whole. Depth has no such copy and is looked up again instead.
    vk::ImageView saved_view{};
    vk::ImageLayout saved_layout{};
    // Size of the guest image redirected last, the divisor RedirectScale uses when the draw is
    // laid out in that image's own pixels.
    u32 guest_width = 0;
    u32 guest_height = 0;
    // The scene pass line of the frame's scene-debug trigger.
    std::string scene_line{};
};

// Finds the render state for a draw: a signature of its targets and relevant registers is compared
// with the memo of the last full set-up, and only a mismatch runs BeginRenderingFull. The result
// refers to storage inside the draw state, either the memo or begun_state, so a later call can
// overwrite it. The pipeline must not be null. Both paths end in NoteHudTarget, which needs the
// final pass size.
const RenderState& Rasterizer::BeginRendering(const AmdGpu::Regs& regs,
                                              const GraphicsPipeline* pipeline) {
    constexpr u64 kNoPassMemoBit = 1ULL << 44;
    constexpr u64 kStatisticsPeriod = (1ULL << 18) - 1;
    DrawState& state = *draw;
    // A frame capture also turns the memo off: passes are reported to the capture from inside the
    // full set-up, so a memo hit would leave a draw's pass unreported.
    const bool memo_allowed = !Core::HostMaskSet(kNoPassMemoBit) &&
                              FrameCapture::state.load(std::memory_order_relaxed) == 0;
    // The test is true when the low 18 bits of the sum are all ones, first at 262143 counted
    // draws. Printing resets both counters, so the next report comes after another 262143.
    if (QuarnStats::enabled &&
        ((state.memo_hits + state.memo_misses) & kStatisticsPeriod) == kStatisticsPeriod) {
        PrintPassStatistics();
    }
    DrawState::RenderMemo& memo = state.render_memo;
    RenderState& full = state.begun_state;
    if (!memo_allowed) {
        // Dropped here so that a memo from before the switch cannot match once the memo is allowed
        // again.
        memo.valid = false;
        full = BeginRenderingFull(regs, pipeline);
        NoteHudTarget(full);
        return full;
    }

    BeginSignature& signature = state.begin_signature;
    FillBeginSignature(regs, pipeline, signature);
    const auto memo_holds = [&] {
        // The memo describes the pass that is open right now. Once the scheduler has ended it or
        // begun another, the state has to be worked out again.
        if (!memo.valid || !scheduler.IsRendering() ||
            !(scheduler.CurrentRenderState() == memo.state)) {
            return false;
        }
        // The two low bits of DB_RENDER_CONTROL ask for a depth or stencil clear. The register is
        // not part of the signature, so it is tested here; otherwise such a draw would continue
        // the open pass without its clear.
        if (Bits(regs.reg_array[Reg::DbRenderControl], 0, 2) != 0 ||
            !(signature == memo.signature)) {
            return false;
        }
        VideoCore::TextureCache& textures = GetTextureCache();
        // Covers the eight colour slots and the depth slot. Equal signatures say the targets are
        // the same images, but not that those images are still in the same condition, which is
        // what this loop checks.
        for (const Common::SlotId slot : signature.target_ids) {
            if (!slot) {
                continue;
            }
            VideoCore::Image& image = textures.GetImage(slot);
            textures.TouchImage(image);
            // A target that this draw also samples needs a different layout, and one that was
            // relocated needs a new lookup; both are done by the full set-up.
            if (image.binding_marks.bound_texture || image.binding_marks.relocated) {
                return false;
            }
            // Guest memory under a target changed since the pass began (a
            // DMA fill or copy into it between two draws): the image takes
            // it before this draw, or its later refresh would drop the draw.
            // A multisampled image takes nothing from guest memory.
            if ((image.flags & VideoCore::kImageDirtyFlags) != 0 &&
                image.info.num_samples <= 1) {
                return false;
            }
        }
        return true;
    };
    if (memo_holds()) {
        ++state.memo_hits;
        // These are the per-draw results the full set-up would have written. The loop flag can be
        // false without a check, since a pass with a feedback loop is never stored in the memo.
        state.attachment_feedback_loop = false;
        state.reduced_extent = memo.reduced_extent;
        state.scene_scale = memo.scene_scale;
        NoteHudTarget(memo.state);
        return memo.state;
    }

    ++state.memo_misses;
    memo.valid = false;
    full = BeginRenderingFull(regs, pipeline);
    // A load operation other than 0 is a clear in this state; the builders write 1 for a clear and
    // 0 otherwise.
    bool clears = full.depth_load_op != 0 || full.stencil_load_op != 0;
    for (u32 i = 0; i < std::min<u32>(full.num_color_attachments, 8); ++i) {
        clears |= full.color_attachments[i].clear != 0;
    }
    // The scheduler continues an open pass whose state is the same, and that
    // pass's clear already happened: a clear asked for again (a fast clear
    // filled in between) needs a pass of its own.
    if (clears && scheduler.IsRendering() && scheduler.CurrentRenderState() == full) {
        scheduler.EndRendering();
    }
    // A pass that clears is not remembered, as its state would hand the clear on to the next draw.
    // One with a feedback loop is not remembered either, because its barriers and flag have to be
    // worked out for each draw.
    if (!state.attachment_feedback_loop && !clears) {
        // The signature is taken again because the set-up can change what it is made of:
        // DecideReduced may set scene_pass_seen and BuildColorAttachment may replace a relocated
        // target's slot. The one filled before the set-up would then miss on the next identical
        // draw.
        FillBeginSignature(regs, pipeline, memo.signature);
        memo.state = full;
        memo.reduced_extent = state.reduced_extent;
        memo.scene_scale = state.scene_scale;
        memo.valid = true;
    }
    NoteHudTarget(full);
    return full;
}

bool Rasterizer::BeginSignature::operator==(const BeginSignature& other) const {
    // A member added to the signature joins the comparison.
    static_assert(sizeof(BeginSignature) == 592);
    const bool same_state =
        color_mask == other.color_mask && color_samples == other.color_samples &&
        target_samples == other.target_samples && writes_motion == other.writes_motion &&
        scene_pass == other.scene_pass && raster_scaling == other.raster_scaling &&
        upscaler_ui_state == other.upscaler_ui_state && image_epoch == other.image_epoch &&
        depth_control == other.depth_control && depth_valid == other.depth_valid &&
        stencil_valid == other.stencil_valid && target_ids == other.target_ids;
    if (!same_state) {
        return false;
    }
    // Views are compared only where there is an image, since FillBeginSignature leaves an old view
    // in an empty slot and comparing it would cause false misses. Testing this side's slot is
    // enough: the slot lists were already found equal.
    for (std::size_t i = 0; i < target_ids.size(); ++i) {
        if (target_ids[i] && !(target_views[i] == other.target_views[i])) {
            return false;
        }
    }
    return true;
}

// Collects what the outcome of a full set-up depends on, so that equal signatures can share one
// render state. An input added to the set-up has to be added here and to the comparison, or draws
// that differ in it would wrongly share a pass.
void Rasterizer::FillBeginSignature(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline,
                                    BeginSignature& signature) {
    const DrawState& state = *draw;
    const GraphicsPipelineKey& key = pipeline->key;
    // Every compared member is written: the signature may hold another
    // draw's. A target without an image keeps whatever view it held.
    const u32 count = WrittenTargetCount(key.color_output_mask);
    for (u32 i = 0; i < AmdGpu::Regs::kNumColorBuffers; ++i) {
        // Targets beyond the highest written one are recorded as empty, so a binding the pipeline
        // does not write cannot cause a miss.
        const DrawState::Target* target = i < count ? &state.color_targets[i] : nullptr;
        signature.target_ids[i] = target != nullptr ? target->first : Common::SlotId{};
        if (signature.target_ids[i]) {
            signature.target_views[i] = target->second.view_info;
        }
        signature.target_samples[i] = target != nullptr ? key.color_samples[i] : u8{0};
    }
    signature.target_ids[kDepthSlot] = state.depth_target.first;
    if (state.depth_target.first) {
        signature.target_views[kDepthSlot] = state.depth_target.second.view_info;
    }
    signature.color_mask = key.color_output_mask;
    signature.color_samples = key.num_samples;
    signature.writes_motion = key.motion_target != 0;
    // DecideReduced turns this on in the middle of a sequence of draws. As part of the signature,
    // the change forces a new set-up in which the pass can move to the proxies.
    signature.scene_pass = state.scene_pass_seen;
    signature.raster_scaling = upscaler->RasterScaling();
    signature.upscaler_ui_state = upscaler->ui_state;
    signature.image_epoch = GetTextureCache().RegistrationEpoch();
    // The whole register is compared: its enable bits choose the depth layout and take part in the
    // register clear. A change in its other bits costs a miss but does no harm.
    signature.depth_control = regs.reg_array[Reg::DbDepthControl];
    signature.depth_valid = DepthValid(regs);
    signature.stencil_valid = StencilValid(regs);
}

// Works out how much HUD columns must shrink on a target wider than the HUD's aspect. With an
// aspect of 16:9, a 3440x1440 target has a ratio of 2.389 and gives 1.778 / 2.389 = 0.744.
// Narrower targets keep 1.
void Rasterizer::NoteHudTarget(const RenderState& render_state) {
    DrawState& state = *draw;
    state.hud_column_scale = 1.0f;
    if (!state.hud_draw || state.hud_mode == kAnchorFull) {
        return;
    }
    const u16 width = render_state.width;
    const u16 height = render_state.height;
    f32 scale = 1.0f;
    if (width != 0 && height != 0 && hud.aspect > 0.0f) {
        const f32 ratio = static_cast<f32>(width) / static_cast<f32>(height);
        // The half percent of tolerance keeps rounding in target sizes from counting as a wider
        // shape. For 16:9 the limit is about 1.787, so 1920x1080 stays unscaled.
        if (ratio > 1.005f * hud.aspect) {
            scale = hud.aspect / ratio;
        }
    }
    state.hud_column_scale = scale;
    state.hud_target_width = width;
    state.hud_target_height = height;
}

void Rasterizer::PrintPassStatistics() {
    DrawState& state = *draw;
    TextureSetCounters& sets = state.texture_set_stats;
    std::printf("Render state memo: %llu hits, %llu misses; texture sets: %llu hits, %llu misses\n",
                static_cast<unsigned long long>(state.memo_hits),
                static_cast<unsigned long long>(state.memo_misses),
                static_cast<unsigned long long>(sets.hits),
                static_cast<unsigned long long>(sets.misses));
    std::printf("  texture set misses: other key %llu, generation %llu, image check %llu, other "
                "%llu\n",
                static_cast<unsigned long long>(sets.miss_other_key),
                static_cast<unsigned long long>(sets.miss_generation),
                static_cast<unsigned long long>(sets.miss_image_check),
                static_cast<unsigned long long>(sets.miss_other));
    std::printf("  scene proxies sampled directly: %llu bindings\n",
                static_cast<unsigned long long>(state.proxies_sampled));
    std::fflush(stdout);
    // Each report covers just the draws since the last one. Resetting the memo counters also
    // restarts the period that BeginRendering tests.
    state.memo_hits = 0;
    state.memo_misses = 0;
    sets = {};
    state.proxies_sampled = 0;
}

// Builds the state in a fixed order: the choice of proxies first, then colour, then depth, then
// the check of the upscaler redirects, which needs both. Reduced and redirected passes replace the
// size after that, and the motion attachment comes last because it takes the final size. Besides
// the returned state it writes the draw's feedback flag, barrier flag, reduced extent and scene
// scale.
RenderState Rasterizer::BeginRenderingFull(const AmdGpu::Regs& regs,
                                           const GraphicsPipeline* pipeline) {
    DrawState& state = *draw;
    PassBuild build{.pipeline = *pipeline, .regs = regs};
    state.attachment_feedback_loop = false;
    TracePassTargets(build);
    build.reduced = DecideReduced(build);

    RenderState& pass = build.state;
    const vk::PhysicalDeviceLimits& limits = scheduler.GetInstance().GetProperties().limits;
    // Width, height and layer count start at their largest values and each attachment lowers them
    // to its own. A pass without attachments therefore keeps the device's limits as its area.
    pass.width = ClampU16(limits.maxFramebufferWidth);
    pass.height = ClampU16(limits.maxFramebufferHeight);
    pass.num_layers = 0xFFFF;
    pass.num_color_attachments =
        static_cast<u16>(WrittenTargetCount(pipeline->key.color_output_mask));
    for (u32 i = 0; i < pass.num_color_attachments; ++i) {
        BuildColorAttachment(build, i);
    }
    BuildDepthAttachment(build);
    CheckRedirect(build);
    // The starting value is still there, so no attachment gave a layer count; such a pass draws to
    // one layer.
    if (pass.num_layers == 0xFFFF) {
        pass.num_layers = 1;
    }
    if (build.reduced) {
        const SceneTargets::Extent raster =
            scene_targets != nullptr ? scene_targets->RasterSize()
                                             : SceneTargets::Extent{};
        // The proxies of a smaller mip level are smaller than the raster size, so the area follows
        // the attachments. The raster size serves when no attachment gave a size.
        const SceneTargets::Extent area = build.reference.value_or(raster);
        pass.width = ClampU16(area.width);
        pass.height = ClampU16(area.height);
        // Set after CheckRedirect, which resets the scale. A raster size of 1280x720 gives 0.667
        // on both axes, relative to a 1920x1080 scene.
        state.scene_scale = {static_cast<f32>(raster.width) / 1920.0f,
                             static_cast<f32>(raster.height) / 1080.0f};
    }
    if (pipeline->key.motion_target != 0) {
        object_motion->Attach(pass, pass.width, pass.height);
    }
    if (FrameCapture::state.load(std::memory_order_relaxed) != 0) {
        NoteCapturePass(pass.num_color_attachments);
    }
    return pass;
}

void Rasterizer::NoteCapturePass(u32 color_count) {
    const DrawState& state = *draw;
    VideoCore::TextureCache& textures = GetTextureCache();
    // A colour slot without an image stays null, which keeps the positions equal to the attachment
    // numbers.
    std::array<const VideoCore::ImageInfo*, 8> colors{};
    const u32 count = std::min<u32>(color_count, static_cast<u32>(colors.size()));
    for (u32 i = 0; i < count; ++i) {
        if (const Common::SlotId slot = state.color_targets[i].first) {
            colors[i] = &textures.GetImage(slot).info;
        }
    }
    const Common::SlotId depth_slot = state.depth_target.first;
    FrameCapture::BeginPass(colors.data(), count,
                            depth_slot ? &textures.GetImage(depth_slot).info : nullptr);
}

// Decides whether the pass renders into the scene proxies. It is all or nothing: one unsuitable
// attachment, or one whose proxy has another size, keeps the whole pass on the guest images. It
// also records the first proxy size for the pass area and publishes the raster size in
// reduced_extent.
bool Rasterizer::DecideReduced(PassBuild& build) {
    constexpr u64 kAllColorRecordsBit = 1ULL << 47;
    DrawState& state = *draw;
    VideoCore::TextureCache& textures = GetTextureCache();
    const SceneTargets* scene = scene_targets.get();
    const GraphicsPipelineKey& key = build.pipeline.key;
    const Common::SlotId depth_slot = state.depth_target.first;

    // A pass that writes at least five of the first seven colour targets, with an eligible depth
    // buffer, is taken as the scene pass: mask 0x1F qualifies, 0x8F with four of them does not.
    // The flag is only set here, never cleared, so later passes count as scene passes too.
    if (std::popcount(key.color_output_mask & 0x7F) >= 5 && depth_slot) {
        VideoCore::Image& depth = textures.GetImage(depth_slot);
        textures.TouchImage(depth);
        if (scene != nullptr && scene->EligibleScene(depth)) {
            state.scene_pass_seen = true;
        }
    }
    bool reduced = state.scene_pass_seen && upscaler->RasterScaling() && key.num_samples == 1;
    const bool debug_line = scene_debug_frame != 0 && state.scene_pass_seen;
    if (debug_line) {
        build.scene_line = fmt::format(
            "pass vs {:08x} ps {:08x} mrt {:#x} samples {} raster_scaling {}:",
            StageHash(build.pipeline, kPassVertexStage),
            key.color_output_mask != 0 ? StageHash(build.pipeline, kPassFragmentStage) : 0,
            key.color_output_mask, key.num_samples, upscaler->RasterScaling());
    }
    // The first proxy sets the size and the others have to match it, because one render area
    // serves the whole pass.
    const auto take_size = [&](SceneTargets::Extent size) {
        if (!build.reference) {
            build.reference = size;
        } else if (size.width != build.reference->width ||
                   size.height != build.reference->height) {
            reduced = false;
        }
    };

    // With the host mask bit, bound targets above the highest written one are checked too, and any
    // of them can then keep the pass from being reduced.
    const u32 count =
        Core::HostMaskSet(kAllColorRecordsBit) ? 8 : WrittenTargetCount(key.color_output_mask);
    for (u32 i = 0; i < count; ++i) {
        const DrawState::Target& target = state.color_targets[i];
        if (!target.first) {
            continue;
        }
        VideoCore::Image& image = textures.GetImage(target.first);
        textures.TouchImage(image);
        const VideoCore::SubresourceRange& range = target.second.view_info.range;
        const bool eligible = scene != nullptr && scene->Eligible(image);
        const bool bound = image.binding_marks.bound_texture != 0;
        const bool rebind = image.binding_marks.relocated != 0;
        if (debug_line) {
            build.scene_line += fmt::format(
                " [{} {}x{} eligible {} bound {} rebind {} level {} layer {}]",
                FormatName(image.info.pixel_format), image.info.width, image.info.height, eligible,
                bound, rebind, range.base_level, range.base_layer);
        }
        // A proxy cannot stand in for an image that this draw samples, that was relocated, or that
        // is bound at a layer other than 0. The loop goes on after a refusal, so the debug line
        // still lists the remaining targets.
        if (eligible && !bound && !rebind && range.base_layer == 0) {
            take_size(scene->ProxySize(image, range.base_level));
        } else {
            reduced = false;
        }
    }
    if (depth_slot) {
        const VideoCore::Image& depth = textures.GetImage(depth_slot);
        const bool eligible = scene != nullptr && scene->Eligible(depth);
        if (debug_line) {
            build.scene_line += fmt::format(" depth [{} {}x{} eligible {}]",
                                            FormatName(depth.info.pixel_format), depth.info.width,
                                            depth.info.height, eligible);
        }
        if (eligible) {
            take_size(scene->ProxySize(depth, 0));
        } else {
            reduced = false;
        }
    }
    if (debug_line) {
        std::printf("Scene pass: reduced %d %s\n", reduced ? 1 : 0, build.scene_line.c_str());
        std::fflush(stdout);
    }
    const SceneTargets::Extent raster =
        scene != nullptr ? scene->RasterSize() : SceneTargets::Extent{};
    // Width in the low 16 bits and height in the high ones: 1280x720 gives 0x02D00500. 0 means the
    // pass is not reduced.
    state.reduced_extent = reduced ? (raster.width & 0xFFFF) | (raster.height << 16) : 0;
    if (QuarnStats::enabled) {
        QuarnStats::reduced_draws.fetch_add(reduced ? 1 : 0, std::memory_order_relaxed);
        QuarnStats::scene_draws.fetch_add(state.scene_pass_seen ? 1 : 0,
                                          std::memory_order_relaxed);
    }
    return reduced;
}

// Fills one colour attachment and lowers the pass's size and layer count to it. Layout transitions
// are requested only for a pass on guest images; a reduced one gets the proxy's view and layout at
// the end. The first attachment may then be redirected to the upscaler.
void Rasterizer::BuildColorAttachment(PassBuild& build, u32 index) {
    DrawState& state = *draw;
    VideoCore::TextureCache& textures = GetTextureCache();
    RenderState::ColorAttachment& attachment = build.state.color_attachments[index];
    DrawState::Target& target = state.color_targets[index];
    if (!target.first) {
        // An unbound record below the highest written one leaves an empty attachment, so the ones
        // after it keep their numbers.
        attachment = {};
        return;
    }
    VideoCore::Image* image = &textures.GetImage(target.first);
    textures.TouchImage(*image);
    if (image->binding_marks.relocated) {
        // The cache replaced the image while the draw held it: look it up anew.
        state.slot_memo[index].generation = DrawState::kNoGeneration;
        // The new slot is stored in the draw's own target, because the redirect, the capture and
        // the refilled signature read it from there afterwards.
        target.first = textures.FindImage(target.second, false);
        if (state.bound_images.size() < DrawState::kMaxBoundImages) {
            state.bound_images.push_back(target.first);
        }
        image = &textures.GetImage(target.first);
        textures.TouchImage(*image);
    }
    textures.UpdateImage(target.first);
    // The pipeline's sample count for this target, with 0 read as 1, has to be settled before the
    // view is fetched and the layout is read below.
    runtime.SetBackingSamples(image, std::max<u32>(build.pipeline.key.color_samples[index], 1),
                              true);
    const VideoCore::ImageView& view = textures.FindRenderTarget(target.first, target.second);
    const VideoCore::SubresourceRange range = view.info.range;

    // The colour register blocks lie 15 registers apart and the eighth register of a block holds
    // the CMASK address divided by 256. For target 2 that is base + 37, and a value of 0x1234
    // means address 0x123400. Widening before the shift keeps the upper address bits.
    const u32 block = Reg::CbColor0Base + 15 * index;
    const u64 cmask = u64{build.regs.reg_array[block + 7]} << 8;
    const bool pending = TakePendingClear(textures, cmask, range.base_layer);

    vk::ImageLayout layout = image->backing->last_state.layout;
    if (!build.reduced) {
        const vk::AccessFlags2 access =
            AccessBit::eColorAttachmentRead | AccessBit::eColorAttachmentWrite;
        // The draw samples the image it renders to. The image is moved to a layout that permits
        // both, without a range, where the ordinary case below names the range of the view.
        // Devices without feedback loop support fall back to the general layout.
        if (image->binding_marks.bound_texture) {
            if (image->binding_marks.bound_storage) {
                ReportOnce(storage_target_reported,
                           "Assertion Failed!\nHaving image both as storage and render target is "
                           "unsupported");
            }
            runtime.FlushBarriers();
            layout = scheduler.GetInstance().IsAttachmentFeedbackLoopSupported()
                         ? vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT
                         : vk::ImageLayout::eGeneral;
            // Or-ed in rather than assigned, so that a barrier requested for an earlier target of
            // the same draw is not forgotten.
            state.barrier_needed |=
                runtime.Transit(image, layout, Stage::eColorAttachmentOutput, access, std::nullopt);
            state.attachment_feedback_loop = true;
        } else {
            layout = vk::ImageLayout::eColorAttachmentOptimal;
            state.barrier_needed |=
                runtime.Transit(image, layout, Stage::eColorAttachmentOutput, access, range);
        }
    }

    RenderState& pass = build.state;
    // The size is that of the bound mip level: level 3 of 1920x1080 is 240x135. The maximum with 1
    // covers small levels where the shift reaches 0.
    pass.width = static_cast<u16>(
        std::min<u32>(pass.width, std::max<u32>(image->info.width >> range.base_level, 1)));
    pass.height = static_cast<u16>(
        std::min<u32>(pass.height, std::max<u32>(image->info.height >> range.base_level, 1)));
    pass.num_layers = static_cast<u16>(std::min<u32>(pass.num_layers, range.layers));
    attachment = {
        .image_view = *view.image_view,
        .image_layout = layout,
        .clear_value = pending ? LiverpoolToVK::StoredClearColor(
                                     LiverpoolToVK::ColorBufferClearValue(
                                         build.regs.GetColorBuffer(index)),
                                     view.format)
                               : vk::ClearColorValue{},
        .clear = pending ? 1u : 0u,
    };
    // The proxy replaces only the view and the layout; a pending clear stays in the attachment and
    // so applies to the proxy.
    if (build.reduced && scene_targets != nullptr) {
        const SceneTargets::ProxyView proxy =
            scene_targets->Attachment(target.first, target.second.view_info);
        attachment.image_view = proxy.view;
        attachment.image_layout = proxy.layout;
    }
    image->usage.render_target = 1;
    // Only the first attachment can be redirected. This has to follow the lines above, since the
    // redirect saves the finished view and layout before it replaces them.
    if (index == 0) {
        RedirectColorTarget(build);
    }
}

// Does for the depth target what BuildColorAttachment does for a colour target, with two sources
// of clears and a layout that depends on whether depth and stencil are written. It runs after the
// colour targets because the depth redirect is told whether colour was redirected.
void Rasterizer::BuildDepthAttachment(PassBuild& build) {
    DrawState& state = *draw;
    RenderState& pass = build.state;
    const DrawState::Target& target = state.depth_target;
    if (!target.first) {
        return;
    }
    VideoCore::TextureCache& textures = GetTextureCache();
    const AmdGpu::Regs& regs = build.regs;
    const u64 htile = u64{regs.reg_array[Reg::DbHtileDataBase]} << 8;
    const VideoCore::ImageView& view = textures.FindDepthTarget(target.first, target.second);
    VideoCore::Image& image = textures.GetImage(target.first);
    textures.TouchImage(image);
    const VideoCore::SubresourceRange range = view.info.range;

    const u32 render_control = regs.reg_array[Reg::DbRenderControl];
    const u32 depth_control = regs.reg_array[Reg::DbDepthControl];
    // A clear through the registers counts only when the depth test and depth writes are enabled
    // as well.
    const bool register_clear =
        Bit(render_control, 0) && Bit(depth_control, 1) && Bit(depth_control, 2);
    // Taken on its own line, not inside the || below: there a register clear would skip the call
    // and leave the HTILE clear pending for a later pass.
    const bool htile_clear = TakePendingClear(textures, htile, range.base_layer);
    const bool pending = register_clear || htile_clear;

    // Guest state can break both; the pass goes on with what it has.
    if (range.levels != 1) {
        ReportOnce(depth_levels_reported,
                   "Assertion Failed!\nThe depth target's view covers more than one mip level");
    }
    if (image.binding_marks.relocated) {
        ReportOnce(depth_replaced_reported,
                   "Assertion Failed!\nThe depth target was replaced while the draw held it");
    }

    const bool depth_writes = view.info.is_storage;
    vk::ImageLayout layout;
    if (!image.info.props.has_stencil) {
        layout = depth_writes ? vk::ImageLayout::eDepthAttachmentOptimal
                              : vk::ImageLayout::eDepthReadOnlyOptimal;
    } else if (depth_writes) {
        layout = vk::ImageLayout::eDepthStencilAttachmentOptimal;
    } else {
        // Depth is only read here. If the stencil test is enabled, stencil may still be written,
        // which needs the layout with read-only depth and an attachment stencil.
        layout = Bit(depth_control, 0) ? vk::ImageLayout::eDepthReadOnlyStencilAttachmentOptimal
                                       : vk::ImageLayout::eDepthStencilReadOnlyOptimal;
    }
    if (!build.reduced) {
        // The opt-in handling of a depth buffer that the draw also samples: the general layout,
        // with shader reads in the graphics stages added to the attachment's own accesses.
        if (DepthFeedbackGeneral() && image.binding_marks.bound_texture) {
            layout = vk::ImageLayout::eGeneral;
            state.barrier_needed |= runtime.Transit(
                &image, layout,
                Stage::eAllGraphics | Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                AccessBit::eShaderRead | AccessBit::eDepthStencilAttachmentRead |
                    AccessBit::eDepthStencilAttachmentWrite,
                std::nullopt);
        } else {
            state.barrier_needed |= runtime.Transit(
                &image, layout, Stage::eEarlyFragmentTests | Stage::eLateFragmentTests,
                AccessBit::eDepthStencilAttachmentRead | AccessBit::eDepthStencilAttachmentWrite,
                range);
        }
    } else {
        // No transition is requested for a reduced pass, as the guest image is not its attachment.
        // The value is a placeholder until the proxy's layout replaces it below.
        layout = image.backing->last_state.layout;
    }

    pass.width = static_cast<u16>(std::min<u32>(pass.width, image.info.width));
    pass.height = static_cast<u16>(std::min<u32>(pass.height, image.info.height));
    pass.num_layers = static_cast<u16>(std::min<u32>(pass.num_layers, range.layers));
    pass.depth_image_view = *view.image_view;
    pass.depth_layout = layout;
    TraceDepthTarget(build, image, depth_writes);

    // The view is attached in either case, but depth is used only when the guest registers
    // describe a valid depth buffer.
    if (DepthValid(regs)) {
        pass.has_depth = 1;
        pass.depth_load_op = pending ? 1 : 0;
        if (pending) {
            const u32 clear_bits = regs.reg_array[Reg::DbDepthClear];
            pass.depth_clear = std::bit_cast<f32>(clear_bits);
            // If both kinds of clear are pending, the report names the register clear.
            ReportDepthClear(image, clear_bits, !register_clear);
            if (depth16_clear_one.load(std::memory_order_relaxed) &&
                image.info.pixel_format == vk::Format::eD16Unorm) {
                pass.depth_clear = 1.0f;
            }
        }
    }
    // A stencil the host image lacks cannot be attached.
    if (StencilValid(regs) && image.info.props.has_stencil) {
        // Stencil clears come from the register bit alone; a pending HTILE clear affects depth
        // only.
        const bool stencil_clear = Bit(render_control, 1);
        pass.has_stencil = 1;
        pass.stencil_load_op = stencil_clear ? 1 : 0;
        pass.stencil_clear = stencil_clear ? regs.reg_array[Reg::DbStencilClear] : 0;
    }
    if (build.reduced && scene_targets != nullptr) {
        const SceneTargets::ProxyView proxy =
            scene_targets->Attachment(target.first, target.second.view_info);
        pass.depth_image_view = proxy.view;
        pass.depth_layout = proxy.layout;
    }
    image.usage.depth_target = 1;
    // Last, because the redirect overwrites the view and layout chosen above, including those of a
    // proxy.
    RedirectDepthTarget(build);
}

void Rasterizer::RedirectColorTarget(PassBuild& build) {
    const DrawState::Target& target = draw->color_targets[0];
    if (!upscaler->enabled || !target.first ||
        !upscaler->RedirectColor(target.first, target.second.view_info, build.target)) {
        return;
    }
    const VideoCore::Image& image = GetTextureCache().GetImage(target.first);
    build.guest_width = image.info.width;
    build.guest_height = image.info.height;
    RenderState::ColorAttachment& attachment = build.state.color_attachments[0];
    // Saved before the overwrite so that CheckRedirect can undo a redirect that turns out to cover
    // only part of the pass.
    build.saved_view = attachment.image_view;
    build.saved_layout = attachment.image_layout;
    attachment.image_view = build.target.view;
    attachment.image_layout = build.target.layout;
    build.color_redirected = true;
}

void Rasterizer::RedirectDepthTarget(PassBuild& build) {
    const DrawState::Target& target = draw->depth_target;
    // The caller has already returned for an empty depth target, so the slot is valid here.
    if (!upscaler->enabled ||
        !upscaler->RedirectDepth(target.first, build.target, build.color_redirected)) {
        return;
    }
    const VideoCore::Image& image = GetTextureCache().GetImage(target.first);
    build.guest_width = image.info.width;
    build.guest_height = image.info.height;
    build.state.depth_image_view = build.target.view;
    build.state.depth_layout = build.target.layout;
    build.depth_redirected = true;
}

// Accepts a redirect only if it covers the whole pass, since attachments of upscaler size and of
// guest size cannot share one render area. Otherwise it puts the guest views back and the pass
// goes on at guest size.
void Rasterizer::CheckRedirect(PassBuild& build) {
    DrawState& state = *draw;
    RenderState& pass = build.state;
    state.scene_scale = {};
    if (!build.color_redirected && !build.depth_redirected) {
        return;
    }
    u32 count = 0;
    for (u32 i = 0; i < std::min<u32>(pass.num_color_attachments, 8); ++i) {
        count += pass.color_attachments[i].image_view ? 1 : 0;
    }
    const bool has_depth_target = static_cast<bool>(state.depth_target.first);
    // Holds for a redirected single colour target with a redirected depth target or none, and for
    // redirected depth alone. A redirected colour target beside guest depth fails, and so do two
    // colour targets.
    const bool holds = (count == 0 || build.color_redirected) &&
                       (!has_depth_target || build.depth_redirected) && count <= 1;
    if (holds) {
        const TemporalUpscaler::Target& target = build.target;
        // Replaces the minimum taken over the guest images, which says nothing about the
        // upscaler's images.
        pass.width = ClampU16(target.width);
        pass.height = ClampU16(target.height);
        state.scene_scale = RedirectScale(build.regs, target, build.guest_width,
                                          build.guest_height);
        return;
    }

    static std::atomic<u32> warned{0};
    if (warned.fetch_add(1, std::memory_order_relaxed) < kMaxRedirectWarnings) {
        const std::string color = DescribeTarget(state.color_targets[0].first);
        const std::string depth = DescribeTarget(state.depth_target.first);
        std::printf("Upscaler: pass not redirected (color %s: %s, depth %s: %s, %u targets)\n",
                    build.color_redirected ? "yes" : "no", color.c_str(),
                    build.depth_redirected ? "yes" : "no", depth.c_str(),
                    static_cast<u32>(pass.num_color_attachments));
        std::fflush(stdout);
    }
    if (build.color_redirected) {
        pass.color_attachments[0].image_view = build.saved_view;
        pass.color_attachments[0].image_layout = build.saved_layout;
    }
    if (build.depth_redirected) {
        VideoCore::TextureCache& textures = GetTextureCache();
        const DrawState::Target& target = state.depth_target;
        VideoCore::Image& image = textures.GetImage(target.first);
        textures.TouchImage(image);
        // The redirect kept no copy of the depth view, so it is looked up again, and the layout is
        // the one the image's backing was last left in.
        const VideoCore::ImageView& view = textures.FindDepthTarget(target.first, target.second);
        pass.depth_image_view = *view.image_view;
        pass.depth_layout = textures.GetImage(target.first).backing->last_state.layout;
    }
}

// Gives the factor from the draw's own coordinates to pixels of the redirected target. A 1280x720
// target for a 960x540 guest image gives 1.333 on both axes, unless the draw is found below to be
// laid out for the full 1920x1080 output.
PixelScale RedirectScale(const AmdGpu::Regs& regs, const TemporalUpscaler::Target& target,
                         u32 guest_width, u32 guest_height) {
    const f32 target_width = static_cast<f32>(target.width);
    const f32 target_height = static_cast<f32>(target.height);
    if (target.output_size) {
        const f32 x_scale = RegFloat(regs, Reg::PaClVportXScale);
        const f32 y_scale = RegFloat(regs, Reg::PaClVportXScale + 2);
        // The viewport scale registers hold half the extent, and a flipped axis is negative: 960
        // and -540 span 1920x1080. On a 3840x2160 target such a draw gets a factor of 2, whatever
        // the size of the guest image.
        const bool spans_output = std::abs(std::abs(2.0f * x_scale) - 1920.0f) < 0.5f &&
                                  std::abs(std::abs(2.0f * y_scale) - 1080.0f) < 0.5f;
        const bool unclipped = Bit(regs.reg_array[Reg::PaClClipCntl], 16) ||
                               regs.reg_array[Reg::VgtPrimitiveType] == kPrimitiveRectList;
        const u32 vte = regs.reg_array[Reg::PaClVteCntl];
        // Bits 0 and 2 enable the viewport's X and Y scale. With both off the vertices are already
        // in pixels, so the viewport registers say nothing about the draw's extent.
        const bool unscaled = !Bit(vte, 0) && !Bit(vte, 2);
        if (spans_output || (unclipped && unscaled)) {
            return {target_width / 1920.0f, target_height / 1080.0f};
        }
    }
    // The maximum with 1 keeps an empty guest size from causing a division by zero.
    return {target_width / static_cast<f32>(std::max<u32>(guest_width, 1)),
            target_height / static_cast<f32>(std::max<u32>(guest_height, 1))};
}

std::string Rasterizer::DescribeTarget(Common::SlotId slot) {
    if (!slot) {
        return "-";
    }
    const VideoCore::Image& image = GetTextureCache().GetImage(slot);
    return fmt::format("{:#x} {}x{} {}", image.info.guest_address, image.info.width,
                       image.info.height, FormatName(image.info.pixel_format));
}

// Diagnostics at the start of a full set-up: notes the targets for the watched memory ranges, then
// prints one line for a traced pixel shader. A draw continued by the memo does not come through
// here, so a line stands for a set-up, not for a draw.
void Rasterizer::TracePassTargets(PassBuild& build) {
    const DrawState& state = *draw;
    const GraphicsPipeline& pipeline = build.pipeline;
    VideoCore::TextureCache& textures = GetTextureCache();
    const std::vector<QuarnWatchRange::Span>& watched = QuarnWatchRange::Ranges();
    if (!watched.empty() && watched.front().end > watched.front().start) {
        for (u32 i = 0; i < 8; ++i) {
            const Common::SlotId slot = state.color_targets[i].first;
            if (!slot) {
                continue;
            }
            VideoCore::Image& image = textures.GetImage(slot);
            textures.TouchImage(image);
            QuarnWatchRange::Note("render target", StageHash(pipeline, kPassFragmentStage), i,
                                  image.info.guest_address, image.info.guest_size);
        }
    }

    const std::vector<u64>& traced_shaders = TracedPixelShaders();
    if (pipeline.stages[kPassFragmentStage] == nullptr ||
        std::find(traced_shaders.begin(), traced_shaders.end(),
                  StageHash(pipeline, kPassFragmentStage)) == traced_shaders.end()) {
        return;
    }
    static std::atomic<u32> traced{0};
    // Counted after the shader matched, so other shaders do not use up the limit.
    if (traced.fetch_add(1, std::memory_order_relaxed) >= kMaxTraceLines) {
        return;
    }
    const AmdGpu::Regs& regs = build.regs;
    std::string line = fmt::format("PS trace: ps {:08x} vs {:08x}",
                                   StageHash(pipeline, kPassFragmentStage),
                                   StageHash(pipeline, kPassVertexStage));
    for (u32 i = 0; i < 8; ++i) {
        const Common::SlotId slot = state.color_targets[i].first;
        if (!slot) {
            continue;
        }
        VideoCore::Image& image = textures.GetImage(slot);
        textures.TouchImage(image);
        line += fmt::format("; rt{} {:#x} {}x{} {}", i, image.info.guest_address, image.info.width,
                            image.info.height, FormatName(image.info.pixel_format));
    }
    if (state.depth_target.first) {
        VideoCore::Image& image = textures.GetImage(state.depth_target.first);
        textures.TouchImage(image);
        line += fmt::format("; depth {:#x} {}x{}", image.info.guest_address, image.info.width,
                            image.info.height);
    }
    line += fmt::format("; viewport scale {} {} offset {} {}",
                        RegFloat(regs, Reg::PaClVportXScale),
                        RegFloat(regs, Reg::PaClVportXScale + 2),
                        RegFloat(regs, Reg::PaClVportXScale + 1),
                        RegFloat(regs, Reg::PaClVportXScale + 3));
    // The screen scissor and the window offset are read as signed 16-bit halves, so 0xFFF0 prints
    // as -16; ScissorText reads the other scissors as unsigned 15-bit values.
    const u32 screen_tl = regs.reg_array[Reg::PaScScreenScissorTl];
    const u32 screen_br = regs.reg_array[Reg::PaScScreenScissorBr];
    line += fmt::format("; screen scissor {},{}-{},{}", static_cast<s16>(screen_tl),
                        static_cast<s16>(screen_tl >> 16), static_cast<s16>(screen_br),
                        static_cast<s16>(screen_br >> 16));
    const u32 offset = regs.reg_array[Reg::PaScWindowOffset];
    line += fmt::format(
        "; window {} generic {} vp0 {}; window offset {},{}",
        ScissorText(regs, Reg::PaScWindowScissorTl, Reg::PaScWindowScissorBr),
        ScissorText(regs, Reg::PaScGenericScissorTl, Reg::PaScGenericScissorBr),
        ScissorText(regs, Reg::PaScVportScissor0Tl, Reg::PaScVportScissor0Tl + 1),
        static_cast<s16>(offset), static_cast<s16>(offset >> 16));
    std::puts(line.c_str());
    std::fflush(stdout);
}

void Rasterizer::TraceDepthTarget(const PassBuild& build, const VideoCore::Image& image,
                                  bool depth_writes) {
    const u64 address = TracedDepthAddress();
    if (address == 0 || address != image.info.guest_address) {
        return;
    }
    static std::atomic<u32> lines{0};
    if (lines.fetch_add(1, std::memory_order_relaxed) >= kMaxDepthTraceLines) {
        return;
    }
    const u32 depth_control = build.regs.reg_array[Reg::DbDepthControl];
    // Reports a stencil write only where depth is read-only, the same case that selects the layout
    // with an attachment stencil in BuildDepthAttachment.
    const bool stencil_write =
        image.info.props.has_stencil && Bit(depth_control, 0) && !depth_writes;
    const VideoCore::Image::State& backing = image.backing->last_state;
    std::printf("Trace image: depth attachment, reduced %d, storage %d, stencil write %d, depth "
                "write %d, layout %s, state access %s\n",
                build.reduced ? 1 : 0, depth_writes ? 1 : 0, stencil_write ? 1 : 0,
                Bit(depth_control, 2) ? 1 : 0, vk::to_string(backing.layout).c_str(),
                vk::to_string(backing.access).c_str());
    std::fflush(stdout);
}

// Writes a GPU timestamp at the point where a new pass starts, labelled by a hash of what
// identifies the pass. It has to run before the scheduler begins the pass: afterwards the state
// would equal the current one and no mark would be written.
void Rasterizer::MarkPass(const GraphicsPipeline* pipeline, const RenderState& render_state) {
    TimestampProfiler* const profiler = InstalledTimestampProfiler();
    if (profiler == nullptr || profiler->ProfiledScheduler() != &scheduler) {
        return;
    }
    if (scheduler.IsRendering() && scheduler.CurrentRenderState() == render_state) {
        return;
    }
    DrawState& state = *draw;
    VideoCore::TextureCache& textures = GetTextureCache();
    const auto format_of = [&](Common::SlotId slot) {
        VideoCore::Image& image = textures.GetImage(slot);
        textures.TouchImage(image);
        return image.info.pixel_format;
    };
    // Zeroed because the whole array is hashed: slots of missing attachments must hold the same
    // value each time, or one pass would get several labels.
    std::array<u64, 14> key{};
    key[0] = u64{render_state.width} | (u64{render_state.height} << 32);
    key[1] = StageHash(*pipeline, kPassVertexStage);
    key[2] = StageHash(*pipeline, kPassFragmentStage);
    std::optional<vk::Format> depth_format;
    if (state.depth_target.first) {
        depth_format = format_of(state.depth_target.first);
        key[3] = static_cast<u64>(static_cast<s64>(static_cast<s32>(*depth_format)));
    }
    const u32 colors = std::min<u32>(render_state.num_color_attachments, 8);
    std::array<vk::Format, 8> color_formats{};
    for (u32 i = 0; i < colors; ++i) {
        const Common::SlotId slot = state.color_targets[i].first;
        if (!slot) {
            continue;
        }
        color_formats[i] = format_of(slot);
        // The added 1 tells an image with an undefined format (0) from a slot without an image.
        key[4 + i] = static_cast<u64>(static_cast<u32>(color_formats[i])) + 1;
    }
    const u64 hash = XXH3_64bits(key.data(), sizeof(key));
    // The label text is built once for each hash; later passes of the same kind write just the
    // timestamp.
    if (!profiler->HasLabel(hash)) {
        const std::string label =
            PassLabel(render_state, std::span{color_formats.data(), colors}, depth_format,
                      key[1], key[2]);
        profiler->AddLabel(hash, label.c_str());
    }
    profiler->WriteTimestamp(hash);
}

// Returns the pipeline for the extra squaring pass, or a null handle when there is none, when
// QUARN_SQUARE_PASS begins with '0', or when the draw writes depth or stencil. Callers have to
// test the handle before binding it.
vk::Pipeline Rasterizer::SquarePass(const AmdGpu::Regs& regs,
                                    const GraphicsPipeline& pipeline) const {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_SQUARE_PASS");
        return value == nullptr || value[0] != '0';
    }();
    if (!enabled || !pipeline.squaring_pipeline) {
        return {};
    }
    const u32 control = regs.reg_array[Reg::DbDepthControl];
    // An enabled stencil test counts as a write in itself. Depth counts only with test and write
    // enabled and a valid depth buffer, so write bits left set without a buffer do not block the
    // pass.
    const bool writes_depth_stencil =
        Bit(control, 0) || (Bit(control, 1) && Bit(control, 2) && DepthValid(regs));
    if (writes_depth_stencil) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
            LOG_WARNING("Render.Vulkan",
                        "Scaled MIN/MAX blend not squared: the draw writes depth or stencil");
        }
        return {};
    }
    return *pipeline.squaring_pipeline;
}

} // namespace Vulkan
