// The dynamic state of a draw: viewports, scissors, depth, stencil,
// primitive, blend and line state derived from the guest registers into the
// draw scheduler's DynamicState, and committed where it changed.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "common/assert.h"
#include "common/io_file.h"
#include "common/log.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_hud_layout.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

// Translates the guest's register block into host state for one draw. UpdateDynamicState first
// records the low hash words of the vertex and fragment shaders, because the viewport and depth
// steps read them, then runs five steps that write into the scheduler's DynamicState, and commits
// last. Viewports and scissors are derived again just when their inputs differ from those kept in
// the draw state. The atomics are switches read with relaxed ordering while draws are recorded.
// DepthCompareProbe can change the comparison and bias of chosen depth-equal draws from a text
// file that is polled at run time.
std::atomic<u8> Rasterizer::depth_bias_off{0};
// While this is non-zero, DeriveViewports gives draws with the kShadowClearVs shader a viewport
// whose near and far depth are both 1, so their depth comes out as 1 whatever z the vertices
// carry.
std::atomic<u8> Rasterizer::shadow_clear_far{0};
// Constant bias for probe mode 4, stored by DepthCompareProbe::Read and negated by
// UpdateDepthStencilState: a stored 8 becomes a bias of -8 units, towards smaller depth.
std::atomic<s32> g_depth_probe_bias{0};

namespace {

namespace Reg = AmdGpu::Reg;
using GuestBits::Bit;
using GuestBits::Bits;
using GuestBits::RegFloat;
using Item = DynamicState::Item;

// The vertex shader of the shadow-clear quad.
constexpr u32 kShadowClearVs = 0xa7fbc2a8;
// Kept as a plain integer so that it compares directly with the raw primitive type register.
constexpr u32 kRectList = static_cast<u32>(AmdGpu::PrimitiveType::RectList);
constexpr u32 kMaxDepthBiasLogKeys = 64;
// Stage slots of a graphics pipeline.
constexpr u32 kFragmentStage = 0;
constexpr u32 kVertexStage = 3;

// Edges in guest pixels, with right and bottom exclusive. An empty intersection shows as right
// below left or bottom below top; ScissorSpan turns that into a zero extent.
struct ScissorBox {
    s32 left;
    s32 top;
    s32 right;
    s32 bottom;
};

// The cast to s16 carries the sign: 0xFFF0 gives -16. Window offsets and screen scissor corners
// can be negative, so they need this form.
s32 Low16(u32 value) {
    return static_cast<s16>(value & 0xFFFF);
}
s32 High16(u32 value) {
    return static_cast<s16>(value >> 16);
}
// Window, generic and per-viewport scissor corners are unsigned 15-bit values, so bit 15 is masked
// off.
s32 X15(u32 value) {
    return static_cast<s32>(value & 0x7FFF);
}
// The mask also drops bit 31, which in the window scissor's top-left register is the flag that
// CombinedScissor tests and no part of the coordinate.
s32 Y15(u32 value) {
    return static_cast<s32>((value >> 16) & 0x7FFF);
}

// Intersects the screen, window and generic scissors by taking the largest left and top and the
// smallest right and bottom. The window offset moves the window and generic boxes but not the
// screen box: a window box from 0 to 100 with an offset of -16 becomes -16 to 84. The result may
// be empty or start below zero.
ScissorBox CombinedScissor(const AmdGpu::Regs& regs) {
    const u32 offset = regs.reg_array[Reg::PaScWindowOffset];
    // Bit 31 set means the scissor coordinates are used without the window offset.
    const bool offset_off = Bit(regs.reg_array[Reg::PaScWindowScissorTl], 31);
    const s32 offset_x = offset_off ? 0 : Low16(offset);
    const s32 offset_y = offset_off ? 0 : High16(offset);
    const u32 screen_tl = regs.reg_array[Reg::PaScScreenScissorTl];
    const u32 screen_br = regs.reg_array[Reg::PaScScreenScissorBr];
    const u32 window_tl = regs.reg_array[Reg::PaScWindowScissorTl];
    const u32 window_br = regs.reg_array[Reg::PaScWindowScissorBr];
    const u32 generic_tl = regs.reg_array[Reg::PaScGenericScissorTl];
    const u32 generic_br = regs.reg_array[Reg::PaScGenericScissorBr];
    return ScissorBox{
        .left = std::max({Low16(screen_tl), X15(window_tl) + offset_x, X15(generic_tl) + offset_x}),
        .top = std::max({High16(screen_tl), Y15(window_tl) + offset_y, Y15(generic_tl) + offset_y}),
        .right = std::min({Low16(screen_br), X15(window_br) + offset_x, X15(generic_br) + offset_x}),
        .bottom =
            std::min({High16(screen_br), Y15(window_br) + offset_y, Y15(generic_br) + offset_y}),
    };
}

// Appends `count` consecutive registers from `first`.
u32* CopyRegisters(u32* out, const AmdGpu::Regs& regs, u32 first, u32 count) {
    // No bounds are checked: the caller must keep `first + count` inside the register array and
    // leave room at `out`. The returned pointer is where the next run goes.
    std::memcpy(out, &regs.reg_array[first], count * sizeof(u32));
    return out + count;
}

// One axis of a scissor in attachment pixels: what lies before 0 is cut off,
// so the offset is never negative and the extent shrinks with it.
std::pair<s32, u32> ScissorSpan(s32 first, s32 last, f32 scale, bool scaled) {
    const s32 start = std::max(first, 0);
    // Raising `last` to 0 first makes a box that lies wholly before the origin come out empty: -30
    // to -10 gives start 0 and size 0.
    const s32 size = std::max(std::max(last, 0) - start, 0);
    if (!scaled) {
        return {start, static_cast<u32>(size)};
    }
    // Both edges are rounded, not the size, so neighbouring boxes still meet after scaling. At
    // 1.5, the boxes 0 to 5 and 5 to 10 become 0 to 8 and 8 to 15; rounding each width alone would
    // give 8 twice and an overlap.
    const s32 lo = static_cast<s32>(std::lroundf(static_cast<f32>(start) * scale));
    const s32 hi = static_cast<s32>(std::lroundf(static_cast<f32>(start + size) * scale));
    return {lo, static_cast<u32>(std::max(hi - lo, 0))};
}

// Accepts 0 to 21 without 7, 8 and 14 to 16. UpdatePrimitiveState asks this before it hands the
// raw register value to IsPrimitiveCulled as an enum.
bool KnownPrimitive(u32 type) {
    return type <= 21 && type != 7 && type != 8 && (type < 14 || type > 16);
}

// The guest's blend constant in the order of the host attachment's channels.
// A target whose colour components are stored swapped (A8R8G8B8 and the other
// component swaps) receives its shader outputs reordered by the target's
// swizzle, so the constant the blend multiplies them with is reordered the
// same way. The constant is one for the whole draw: the first blended target
// written decides; a draw without one keeps the guest order.
std::array<f32, 4> AttachmentBlendConstants(const std::array<f32, 4>& guest,
                                            const GraphicsPipelineKey& key) {
    // Enable bit within a target's blend control word.
    constexpr u32 kBlendEnable = 1u << 30;
    // Swizzle selects 4 to 7 name the guest's red, green, blue and alpha, so subtracting 4 gives
    // the index into the constant.
    constexpr u32 kFirstColourSelect = 4;
    const u32 targets = std::min<u32>(key.num_color_attachments, GraphicsPipelineKey::kMaxTargets);
    for (u32 i = 0; i < targets; ++i) {
        // A target that is not written, or is written without blending, has no use for the
        // constant and must not decide its order.
        if ((key.color_output_mask & (1u << i)) == 0 || (key.blend_controls[i] & kBlendEnable) == 0) {
            continue;
        }
        std::array<f32, 4> reordered = guest;
        for (u32 c = 0; c < 4; ++c) {
            const u32 select = key.color_targets[i].swizzle[c];
            // With the swizzle {6, 5, 4, 7} the constant (r, g, b, a) becomes (b, g, r, a). A
            // select outside 4 to 7 names no colour component, and that slot keeps the guest's
            // value.
            if (select >= kFirstColourSelect && select < kFirstColourSelect + 4) {
                reordered[c] = guest[select - kFirstColourSelect];
            }
        }
        return reordered;
    }
    return guest;
}

// The depth-bias settings already printed, at most kMaxDepthBiasLogKeys.
void LogDepthBias(const AmdGpu::Regs& regs, u32 z_format, bool front, bool back) {
    using Key = std::array<u32, 6>;
    static std::mutex mutex;
    static std::vector<Key> seen;
    const u32 bias = Reg::PaSuPolyOffsetDbFmtCntl;
    // Holds raw register words, not floats, so a NaN setting still equals itself and is not
    // printed again.
    const Key key{regs.reg_array[bias + 3], regs.reg_array[bias + 2], regs.reg_array[bias + 5],
                  regs.reg_array[bias + 1], regs.reg_array[bias], z_format};
    std::scoped_lock lock{mutex};
    // The cap bounds both the output and the linear search, which runs for every draw with a bias.
    // Once 64 settings are stored, later ones are dropped without a message.
    if (seen.size() >= kMaxDepthBiasLogKeys || std::find(seen.begin(), seen.end(), key) != seen.end()) {
        return;
    }
    seen.push_back(key);
    std::printf("GPU: depth bias front offset %g scale %g back offset %g clamp %g, db fmt %#x, "
                "z format %u (front %u back %u)\n",
                RegFloat(regs, bias + 3), RegFloat(regs, bias + 2), RegFloat(regs, bias + 5),
                RegFloat(regs, bias + 1), regs.reg_array[bias], z_format, front ? 1u : 0u,
                back ? 1u : 0u);
    std::fflush(stdout);
}

// Host depth bits of the draw's depth buffer, remembered per recording
// thread for the last (Z format, stencil) pair.
u32 CachedHostDepthBits(const Instance& instance, u32 z_format, u32 stencil_format) {
    // The caller passes a 2-bit Z format and a 1-bit stencil format, so real keys run from 0 to 7
    // and all-ones can't match before the first lookup.
    thread_local u32 cached_key = ~0u;
    thread_local u32 cached_bits = 0;
    const u32 key = z_format | (stencil_format << 2);
    if (key == cached_key) {
        return cached_bits;
    }
    vk::Format format = vk::Format::eUndefined;
    for (const LiverpoolToVK::DepthFormatEntry& entry : LiverpoolToVK::DepthFormats()) {
        if (static_cast<u32>(entry.z_format) == z_format &&
            static_cast<u32>(entry.stencil_format) == stencil_format) {
            // The loop has no early exit, so the last matching entry of the table would win.
            format = entry.vk_format;
        }
    }
    if (format != vk::Format::eUndefined) {
        // The device may offer a different format from the one the table names, so the bits are
        // counted on the format that is returned. With no table match the format stays undefined,
        // HostDepthBits gives 0 and the bias is left unscaled.
        format = instance.GetSupportedFormat(
            format, vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    }
    cached_key = key;
    cached_bits = HostDepthBits(format);
    return cached_bits;
}

} // namespace

// Forces a viewport into what the device limits allow. Non-finite values are replaced first,
// because std::clamp can't repair a NaN. A negative height is kept, since Vulkan accepts it as a
// vertical flip.
vk::Viewport ClampViewport(vk::Viewport viewport, const vk::PhysicalDeviceLimits& limits,
                           bool unrestricted_depth) {
    const auto finite_or = [](f32 value, f32 fallback) {
        return std::isfinite(value) ? value : fallback;
    };
    viewport.x = finite_or(viewport.x, 0.0f);
    viewport.y = finite_or(viewport.y, 0.0f);
    viewport.width = finite_or(viewport.width, 1.0f);
    viewport.height = finite_or(viewport.height, 1.0f);
    // A mirrored viewport has no Vulkan form: keep its span.
    if (viewport.width < 0.0f) {
        // Moving x by the negative width turns the right edge into the left one: x 100 with width
        // -40 becomes x 60 with width 40.
        viewport.x += viewport.width;
        viewport.width = -viewport.width;
    }
    const f32 max_width = static_cast<f32>(limits.maxViewportDimensions[0]);
    const f32 max_height = static_cast<f32>(limits.maxViewportDimensions[1]);
    // Vulkan wants a width above zero, so a zero width is raised to the smallest normal float.
    // Height has no such rule and may be zero.
    viewport.width = std::clamp(viewport.width, std::numeric_limits<f32>::min(), max_width);
    viewport.height = std::clamp(viewport.height, -max_height, max_height);
    const f32 low = limits.viewportBoundsRange[0];
    const f32 high = limits.viewportBoundsRange[1];
    // Leaves room for the width below the upper bound. The inner max keeps the clamp's limits in
    // order when the width is larger than the whole range.
    viewport.x = std::clamp(viewport.x, low, std::max(high - viewport.width, low));
    viewport.y = std::clamp(viewport.y, low, high);
    // Clamps the far edge and takes the height back from it, which works for both signs. It relies
    // on y having been clamped just before.
    viewport.height = std::clamp(viewport.y + viewport.height, low, high) - viewport.y;
    viewport.minDepth = finite_or(viewport.minDepth, 0.0f);
    viewport.maxDepth = finite_or(viewport.maxDepth, 1.0f);
    if (!unrestricted_depth) {
        viewport.minDepth = std::clamp(viewport.minDepth, 0.0f, 1.0f);
        viewport.maxDepth = std::clamp(viewport.maxDepth, 0.0f, 1.0f);
    }
    return viewport;
}

// Without the wideLines feature Vulkan allows only a width of 1, which also serves as the fallback
// for NaN and infinity.
f32 ClampLineWidth(f32 width, const vk::PhysicalDeviceLimits& limits, bool wide_lines) {
    if (!wide_lines || !std::isfinite(width)) {
        return 1.0f;
    }
    return std::clamp(width, limits.lineWidthRange[0], limits.lineWidthRange[1]);
}

// Gives the precision that DepthBiasUnitScale compares with the guest's. Float depth counts as 24
// bits because its bias unit follows the primitive's largest depth: between 0.5 and 1 it is 2^-24,
// the same as a 24-bit step. Formats not listed give 0, meaning unknown.
u32 HostDepthBits(vk::Format format) {
    switch (format) {
    case vk::Format::eX8D24UnormPack32:
    case vk::Format::eD32Sfloat:
    case vk::Format::eD24UnormS8Uint:
    case vk::Format::eD32SfloatS8Uint:
        return 24;
    case vk::Format::eD16Unorm:
    case vk::Format::eD16UnormS8Uint:
        return 16;
    default:
        return 0;
    }
}

// Finds how many host bias units make one guest unit. The low byte is a signed, negated bit count:
// 0xF0 is -16, so the guest counts in steps of 2^-16. On a 24-bit host buffer the factor is
// 2^(24-16) = 256. Bit 8 set, a count that is not negative, an unknown host depth or equal
// precision leaves the factor at 1.
f32 DepthBiasUnitScale(u32 db_fmt_cntl, u32 host_depth_bits) {
    const s32 neg_num_db_bits = static_cast<s8>(db_fmt_cntl & 0xFF);
    if (Bit(db_fmt_cntl, 8) || neg_num_db_bits >= 0) {
        return 1.0f;
    }
    const s32 guest_bits = -neg_num_db_bits;
    if (host_depth_bits == 0 || static_cast<s32>(host_depth_bits) == guest_bits) {
        return 1.0f;
    }
    return std::ldexp(1.0f, static_cast<s32>(host_depth_bits) - guest_bits);
}

DepthCompareProbe::DepthCompareProbe(std::string path_) : path{std::move(path_)} {}

// The environment is looked at once, on the first call, and the static's initialisation is
// thread-safe. Without the variable, or with an empty one, this returns null for the rest of the
// run, so callers must check. The probe is never deleted.
DepthCompareProbe* DepthCompareProbe::Get() {
    static DepthCompareProbe* const probe = []() -> DepthCompareProbe* {
        const char* path = std::getenv("QUARN_DEPTH_PROBE_FILE");
        if (path == nullptr || path[0] == '\0') {
            return nullptr;
        }
        return new DepthCompareProbe(path);
    }();
    return probe;
}

// A probe file holds a mode, a bias and a list of hashes: a few lines.
constexpr std::size_t kProbeFileBytes = 64 * 1024;

// Parses the probe file and publishes the result. ModeFor calls it with the mutex held, which
// guards `mode` and `hashes`. When no text comes back, mode, bias and hash list return to their
// defaults, so emptying the file switches the probe off.
void DepthCompareProbe::Read() {
    u32 new_mode = 0;
    s32 new_bias = 0;
    std::vector<u32> new_hashes;
    // Read without waiting and within a bound: a FIFO or a device at the path
    // must not hold up the thread that records draws.
    Common::FS::RegularFileRead text = Common::FS::ReadRegularFile(path, kProbeFileBytes);
    // The file is polled several times a second, so a refusal is printed just once per run.
    static std::atomic<bool> refusal_reported{false};
    if (text.state == Common::FS::RegularFileRead::State::Refused &&
        !refusal_reported.exchange(true)) {
        std::printf("Depth compare probe: ignoring %s: %s\n", path.c_str(), text.problem.c_str());
    }
    // The stream reads straight out of `text.bytes`, so that buffer has to outlive it. Empty text
    // skips the stream altogether.
    std::FILE* file = text.bytes.empty() ? nullptr
                                         : fmemopen(text.bytes.data(), text.bytes.size(), "r");
    if (file != nullptr) {
        int value = 0;
        // The range matters beyond tidiness: the mode later indexes the five-entry kProbeOps.
        // Anything else leaves mode 0, which keeps the guest's comparison.
        if (std::fscanf(file, "%d", &value) == 1 && value >= 0 && value <= 4) {
            new_mode = static_cast<u32>(value);
        }
        // Mode 4 alone takes a decimal bias before the hashes: "4 12 a7fbc2a8" means mode 4, 12
        // units, one shader. In the other modes the number after the mode is already a hash.
        if (new_mode == 4) {
            int bias = 0;
            new_bias = std::fscanf(file, "%d", &bias) == 1 ? bias : 0;
        }
        unsigned long long hash = 0;
        while (std::fscanf(file, "%llx", &hash) == 1) {
            // Cut to the low 32 bits, the same part of the program hash that UpdateDynamicState
            // stores for the draw.
            new_hashes.push_back(static_cast<u32>(hash));
        }
        std::fclose(file);
    }
    // Printed and stored only on a change, so that polling an unchanged file stays silent.
    if (new_bias != g_depth_probe_bias.load(std::memory_order_relaxed)) {
        g_depth_probe_bias.store(new_bias, std::memory_order_relaxed);
        std::printf("Depth compare probe: bias %d units\n", new_bias);
    }
    if (new_mode != mode || new_hashes != hashes) {
        mode = new_mode;
        hashes = std::move(new_hashes);
        const std::string scope =
            hashes.empty() ? std::string{"all draws"} : fmt::format("{} shaders", hashes.size());
        std::printf("Depth compare probe: %d (%s)\n", static_cast<int>(mode), scope.c_str());
    }
    std::fflush(stdout);
}

// Returns the mode for a draw that has one of the listed shaders, or for every draw when the list
// is empty, and 0 otherwise. The lock covers the re-read as well as the search, so no thread sees
// a half-updated list.
u32 DepthCompareProbe::ModeFor(u32 vs_hash, u32 ps_hash, Clock::time_point now) {
    std::scoped_lock lock{mutex};
    // Draws reach this far more often than the file changes, so it is read again only after 250
    // ms. `read_once` forces the first read, when `last_read` holds no real time yet.
    if (!read_once || now - last_read > std::chrono::milliseconds{250}) {
        read_once = true;
        last_read = now;
        Read();
    }
    if (hashes.empty() || std::find(hashes.begin(), hashes.end(), vs_hash) != hashes.end() ||
        std::find(hashes.begin(), hashes.end(), ps_hash) != hashes.end()) {
        return mode;
    }
    return 0;
}

// `pipeline` may be null: both hashes are then 0, the blend constant stays in guest order and the
// colour write masks keep their previous value.
void Rasterizer::UpdateDynamicState(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline,
                                    bool is_indexed) const {
    const auto low_hash = [pipeline](u32 stage) -> u32 {
        const Shader::Info* info = pipeline != nullptr ? pipeline->stages[stage] : nullptr;
        return info != nullptr ? static_cast<u32>(info->program_hash) : 0;
    };
    // Must be set before the steps below: the viewport inputs include the vertex hash, and the
    // depth step passes both hashes to the probe.
    draw->current_vs_hash = low_hash(kVertexStage);
    draw->current_ps_hash = low_hash(kFragmentStage);

    UpdateViewportScissorState(regs);
    UpdateDepthStencilState(regs);
    UpdatePrimitiveState(regs, is_indexed);
    UpdateRasterizationState(regs);
    UpdateColorBlendingState(regs, pipeline);

    const DynamicStateSupport support = DynamicStateSupport::Of(scheduler.GetInstance());
    // Comes after all five steps, so the commit sees the finished state of this draw. The support
    // flags tell it which optional states the device has.
    scheduler.GetDynamicState().CommitWith(support.depth_bounds, support.color_write_mask,
                                           support.feedback_loop,
                                           [this]() -> Vulkan::Scheduler& { return scheduler; });
}

void Rasterizer::UpdateViewportScissorState(const AmdGpu::Regs& regs) const {
    if (Bit(regs.reg_array[Reg::PaSuScModeCntl], 16) &&
        regs.reg_array[Reg::PaScWindowOffset] != 0) {
        LOG_ERROR("Render.Vulkan",
                  "PA_SU_SC_MODE_CNTL.VTX_WINDOW_OFFSET_ENABLE support is not yet implemented.");
    }
    // The same inputs give the same lists: most draws of a pass repeat the
    // viewports of the draw before them.
    DrawState& state = *draw;
    // Has to hold every per-draw value that DeriveViewports reads. If a new register or draw field
    // is used there but not added here, a change in it goes unnoticed and the old viewports are
    // reused; kViewportInputWords has to grow along with it. Device limits are left out because
    // they don't change between draws.
    std::array<u32, DrawState::kViewportInputWords> inputs;
    u32* word = inputs.data();
    word = CopyRegisters(word, regs, Reg::PaScScreenScissorTl, 2);
    word = CopyRegisters(word, regs, Reg::PaScWindowOffset, 3);
    word = CopyRegisters(word, regs, Reg::PaScGenericScissorTl, 2);
    word = CopyRegisters(word, regs, Reg::PaScVportScissor0Tl, 2 * DynamicState::kMaxViewports);
    word = CopyRegisters(word, regs, Reg::PaClVportXScale, 6 * DynamicState::kMaxViewports);
    *word++ = regs.reg_array[Reg::PaClVteCntl];
    *word++ = regs.reg_array[Reg::PaClClipCntl];
    *word++ = regs.reg_array[Reg::VgtPrimitiveType];
    *word++ = regs.reg_array[Reg::PaScModeCntl0];
    *word++ = std::bit_cast<u32>(state.scene_scale.x);
    *word++ = std::bit_cast<u32>(state.scene_scale.y);
    *word++ = static_cast<u32>(state.jitter);
    *word++ = static_cast<u32>(state.jitter >> 32);
    *word++ = std::bit_cast<u32>(state.hud_column_scale);
    *word++ = u32{state.hud_target_width} | u32{state.hud_target_height} << 16;
    *word++ = u32{state.hud_mode} | u32{state.hud_split} << 8;
    *word++ = std::bit_cast<u32>(hud.wide_aspect);
    // Another thread may switch it: read once for the inputs and the lists.
    const bool shadow_far = shadow_clear_far.load(std::memory_order_relaxed) != 0;
    *word++ = shadow_far ? 1u : 0u;
    *word++ = state.current_vs_hash;
    // Catches a mismatch between the words written above and the array's declared size.
    ASSERT(word == inputs.data() + inputs.size());
    // Floats were stored as bit patterns, so this compares exact bits: a NaN doesn't force a new
    // derivation each time, and 0 and -0 count as different.
    if (!state.viewport_inputs_valid || inputs != state.viewport_inputs) {
        DeriveViewports(regs, shadow_far);
        state.viewport_inputs = inputs;
        state.viewport_inputs_valid = true;
    }
    DynamicState& dynamic = scheduler.GetDynamicState();
    // Handed over on a cache hit too, since only the derivation is skipped. Both lists use the
    // same count, which DeriveViewports keeps at 1 or more.
    dynamic.SetViewports(std::span{state.derived_viewports.data(), state.num_derived_viewports});
    dynamic.SetScissors(std::span{state.derived_scissors.data(), state.num_derived_viewports});
}

// Fills the draw's viewport and scissor lists from the registers, the render scale, the jitter and
// the HUD placement. Guest pixels are scaled first, then jittered, then placed, and the limits are
// applied last. It must not read per-draw values that UpdateViewportScissorState leaves out of its
// inputs.
void Rasterizer::DeriveViewports(const AmdGpu::Regs& regs, bool shadow_far) const {
    const Instance& instance = scheduler.GetInstance();
    const vk::PhysicalDeviceLimits& limits = instance.GetProperties().limits;
    const ScissorBox combined = CombinedScissor(regs);
    const u32 vte = regs.reg_array[Reg::PaClVteCntl];
    const u32 clip = regs.reg_array[Reg::PaClClipCntl];
    // Rect lists, and draws with clip control bit 16 set, skip the viewport transform and get a
    // large viewport at the origin.
    const bool full_viewport =
        Bit(clip, 16) || regs.reg_array[Reg::VgtPrimitiveType] == kRectList;
    const bool scissor_per_viewport = Bit(regs.reg_array[Reg::PaScModeCntl0], 1);
    const bool unrestricted_depth = instance.IsDepthRangeUnrestrictedSupported();
    const f32 sx = draw->scene_scale.x;
    const f32 sy = draw->scene_scale.y;
    const bool scaled = sx != 1.0f || sy != 1.0f;
    f32 jitter_x;
    f32 jitter_y;
    // `jitter` packs two floats into 64 bits: x in the first four bytes, y in the next four.
    // Copying the bytes avoids reading an integer through a float pointer.
    std::memcpy(&jitter_x, &draw->jitter, sizeof(jitter_x));
    std::memcpy(&jitter_y, reinterpret_cast<const u8*>(&draw->jitter) + 4, sizeof(jitter_y));

    const f32 column_scale = draw->hud_column_scale;
    // A column scale of 1 or more means that the draw's columns stay where they are.
    const bool placed = column_scale < 1.0f;
    const HudLayout::Placement placement{
        .anchor = static_cast<HudLayout::Anchor>(draw->hud_mode),
        .width = static_cast<f32>(draw->hud_target_width),
        .height = static_cast<f32>(draw->hud_target_height),
        .scale = column_scale,
        .wide_aspect = hud.wide_aspect,
    };
    // Vulkan allows only one viewport when the multiViewport feature is missing.
    const u32 max_viewports =
        instance.GetCoreFeatures().multiViewport
            ? std::min<u32>(DynamicState::kMaxViewports, limits.maxViewports)
            : 1;

    std::array<vk::Viewport, DynamicState::kMaxViewports>& viewports = draw->derived_viewports;
    std::array<vk::Rect2D, DynamicState::kMaxViewports>& scissors = draw->derived_scissors;
    u32 count = 0;
    for (u32 i = 0; i < DynamicState::kMaxViewports && count < max_viewports; ++i) {
        const u32 first = Reg::PaClVportXScale + 6 * i;
        // An x scale of zero marks an unused viewport. The lists are packed: with 0 and 2 in use
        // they land in slots 0 and 1, while the register reads still go by `i`.
        if (RegFloat(regs, first) == 0.0f) {
            continue;
        }
        // Bits 0 to 5 of the VTE register switch the x, y and z scales and offsets one by one. A
        // disabled scale counts as 1 and a disabled offset as 0.
        const f32 zscale = Bit(vte, 4) ? RegFloat(regs, first + 4) : 1.0f;
        const f32 zoffset = Bit(vte, 5) ? RegFloat(regs, first + 5) : 0.0f;
        // Clip control bit 19 selects clip depth from 0 to 1, where z = 0 lands on the offset;
        // otherwise clip depth runs from -1 to 1. With scale and offset both 0.5, the second form
        // gives 0.5 - 0.5 = 0 to 0.5 + 0.5 = 1.
        vk::Viewport viewport{.minDepth = Bit(clip, 19) ? zoffset : zoffset - zscale,
                              .maxDepth = zoffset + zscale};
        if (!unrestricted_depth) {
            viewport.minDepth = std::max(viewport.minDepth, 0.0f);
            viewport.maxDepth = std::min(viewport.maxDepth, 1.0f);
        }
        if (full_viewport) {
            // x and y stay 0 here, and neither render scale nor jitter is applied.
            viewport.width =
                static_cast<f32>(std::min<u32>(limits.maxViewportDimensions[0], 16384));
            viewport.height =
                static_cast<f32>(std::min<u32>(limits.maxViewportDimensions[1], 16384));
        } else {
            const f32 xscale = Bit(vte, 0) ? RegFloat(regs, first) : 1.0f;
            const f32 xoffset = Bit(vte, 1) ? RegFloat(regs, first + 1) : 0.0f;
            const f32 yscale = Bit(vte, 2) ? RegFloat(regs, first + 2) : 1.0f;
            const f32 yoffset = Bit(vte, 3) ? RegFloat(regs, first + 3) : 0.0f;
            // The registers give centre and half size. An x offset and scale of 960 at render
            // scale 2 give x 0 and width 3840. Jitter is added after scaling, so it counts in host
            // pixels. A y scale of -540 with offset 540 gives y 1080 and height -1080, a flip that
            // ClampViewport keeps.
            viewport.x = (xoffset - xscale) * sx + jitter_x;
            viewport.y = (yoffset - yscale) * sy + jitter_y;
            viewport.width = 2.0f * xscale * sx;
            viewport.height = 2.0f * yscale * sy;
            if (placed) {
                // Both edges are mapped and the width is taken from them, so the viewport stays
                // joined to whatever is mapped at the same columns.
                const f32 left = placement.Map(viewport.x);
                const f32 right = placement.Map(viewport.x + viewport.width);
                viewport.x = left;
                viewport.width = right - left;
            }
        }
        if (shadow_far && draw->current_vs_hash == kShadowClearVs) {
            // Overrides the range computed above, so it has to come after it.
            viewport.minDepth = 1.0f;
            viewport.maxDepth = 1.0f;
        }

        ScissorBox box = combined;
        box.right = std::max(box.right, 0);
        box.bottom = std::max(box.bottom, 0);
        // The viewport's own scissor can only shrink the combined box, never widen it.
        if (scissor_per_viewport) {
            const u32 tl = regs.reg_array[Reg::PaScVportScissor0Tl + 2 * i];
            const u32 br = regs.reg_array[Reg::PaScVportScissor0Tl + 2 * i + 1];
            box.left = std::max(box.left, X15(tl));
            box.top = std::max(box.top, Y15(tl));
            box.right = std::min(box.right, X15(br));
            box.bottom = std::min(box.bottom, Y15(br));
        }
        const auto [x, width] = ScissorSpan(box.left, box.right, sx, scaled);
        const auto [y, height] = ScissorSpan(box.top, box.bottom, sy, scaled);
        vk::Rect2D scissor{.offset = {x, y}, .extent = {width, height}};
        if (placed) {
            const s32 left = scissor.offset.x;
            const s32 right = left + static_cast<s32>(scissor.extent.width);
            std::pair<int, int> span{left, right};
            // A split draw takes its columns from PassColumns. Otherwise the scissor is mapped
            // like the viewport, except where the viewport transform is skipped or the scissor
            // already spans the whole target: those keep their columns.
            if (draw->hud_split) {
                span = HudLayout::PassColumns(placement.anchor, left, right,
                                              draw->hud_target_width, draw->hud_target_height,
                                              column_scale, hud.wide_aspect);
            } else if (!full_viewport &&
                       !(left <= 0 && right >= static_cast<s32>(draw->hud_target_width))) {
                span = {static_cast<int>(std::lroundf(placement.Map(static_cast<f32>(left)))),
                        static_cast<int>(std::lroundf(placement.Map(static_cast<f32>(right))))};
            }
            // Mapping may put the left edge below zero, which Vulkan rejects as a scissor offset.
            // Measuring the width from the cut edge leaves the right edge in place: -20 to 100
            // becomes offset 0, width 100.
            const int placed_left = std::max(span.first, 0);
            scissor.offset.x = placed_left;
            scissor.extent.width = static_cast<u32>(std::max(span.second - placed_left, 0));
        }
        viewports[count] = ClampViewport(viewport, limits, unrestricted_depth);
        scissors[count] = scissor;
        ++count;
    }
    // At least one viewport and scissor are still needed. This pair doesn't overlap: the viewport
    // covers the pixel above and left of the origin, the scissor the pixel at the origin.
    if (count == 0) {
        viewports[0] = vk::Viewport{-1.0f, -1.0f, 1.0f, 1.0f, 0.0f, 1.0f};
        scissors[0] = vk::Rect2D{{0, 0}, {1, 1}};
        count = 1;
    }
    draw->num_derived_viewports = count;
}

// Later branches test fields such as `state.depth_test_enabled` right after Set, so they depend on
// Set having stored the new value. Values that belong to a disabled test are left as they were,
// which avoids needless changes.
void Rasterizer::UpdateDepthStencilState(const AmdGpu::Regs& regs) const {
    const Instance& instance = scheduler.GetInstance();
    DynamicState& state = scheduler.GetDynamicState();
    const EffectiveDepthStencil effective = GetEffectiveDepthStencilState(regs);
    const u32 control = regs.reg_array[Reg::DbDepthControl];
    const u32 render_control = regs.reg_array[Reg::DbRenderControl];
    const bool depth_write = effective.depth_write != 0;

    state.Set(Item::kDepthTestEnabled, state.depth_test_enabled, effective.depth_test != 0);
    // Render control bit 0 turns depth writes off even where the effective state asks for them.
    state.Set(Item::kDepthWriteEnabled, state.depth_write_enabled,
              depth_write && !Bit(render_control, 0));

    u32 probe_mode = 0;
    if (state.depth_test_enabled) {
        vk::CompareOp op =
            LiverpoolToVK::CompareOp(static_cast<AmdGpu::CompareFunc>(Bits(control, 4, 3)));
        // The probe touches only draws that test for equality without writing depth. They need the
        // very same depth as an earlier pass, so a tiny difference in the vertex results makes
        // their pixels vanish.
        if (!depth_write && op == vk::CompareOp::eEqual) {
            if (DepthCompareProbe* probe = DepthCompareProbe::Get()) {
                probe_mode = probe->ModeFor(draw->current_vs_hash, draw->current_ps_hash,
                                            DepthCompareProbe::Clock::now());
            }
            // Indexed by probe mode. Mode 0 keeps equality; mode 4 uses the same comparison as
            // mode 1 and adds the bias set further down.
            static constexpr std::array kProbeOps{
                vk::CompareOp::eEqual, vk::CompareOp::eLessOrEqual, vk::CompareOp::eAlways,
                vk::CompareOp::eGreaterOrEqual, vk::CompareOp::eLessOrEqual};
            op = kProbeOps[probe_mode];
        }
        state.Set(Item::kDepthCompareOp, state.depth_compare_op, op);
    }

    state.Set(Item::kDepthBoundsTestEnabled, state.depth_bounds_test_enabled,
              effective.depth_bounds != 0);
    if (state.depth_bounds_test_enabled) {
        DynamicState::DepthBounds bounds{RegFloat(regs, Reg::DbDepthBoundsMin),
                                         RegFloat(regs, Reg::DbDepthBoundsMax)};
        // Vulkan takes bounds outside 0 to 1 only with an unrestricted range,
        // and never a NaN.
        const auto sane = [&instance](f32 value, f32 fallback) {
            if (std::isnan(value)) {
                return fallback;
            }
            return instance.IsDepthRangeUnrestrictedSupported() && std::isfinite(value)
                       ? value
                       : std::clamp(value, 0.0f, 1.0f);
        };
        bounds.min = sane(bounds.min, 0.0f);
        bounds.max = sane(bounds.max, 1.0f);
        state.Set(Item::kDepthBounds, state.depth_bounds, bounds);
    }

    const u32 mode = regs.reg_array[Reg::PaSuScModeCntl];
    const bool front_bias = Bit(mode, 11);
    const bool back_bias = Bit(mode, 12);
    // Bit 13 also asks for a bias, without naming the front or back face.
    const bool bias_requested = front_bias || back_bias || Bit(mode, 13);
    const bool bias_off = depth_bias_off.load(std::memory_order_relaxed) != 0;
    bool bias_enabled = bias_requested && !bias_off;
    if (bias_enabled) {
        const u32 z_format = Bits(regs.reg_array[Reg::DbZInfo], 0, 2);
        const u32 stencil_format = Bits(regs.reg_array[Reg::DbStencilInfo], 0, 1);
        LogDepthBias(regs, z_format, front_bias, back_bias);
        const u32 fmt_cntl = regs.reg_array[Reg::PaSuPolyOffsetDbFmtCntl];
        f32 unit = 1.0f;
        const s32 neg_num_db_bits = static_cast<s8>(fmt_cntl & 0xFF);
        // The same conditions under which DepthBiasUnitScale can return something other than 1,
        // tested here to spare the format lookup in the other cases.
        if (!Bit(fmt_cntl, 8) && neg_num_db_bits < 0) {
            unit = DepthBiasUnitScale(fmt_cntl,
                                      CachedHostDepthBits(instance, z_format, stencil_format));
        }
        static std::atomic<bool> unit_noted{false};
        if (unit != 1.0f && !unit_noted.exchange(true)) {
            std::printf("GPU: depth bias in %d-bit units scaled x%g for the host depth format\n",
                        -neg_num_db_bits, unit);
            std::fflush(stdout);
        }
        // Clamp, front scale, front offset, back scale, back offset follow the
        // format control register.
        const u32 bias = Reg::PaSuPolyOffsetDbFmtCntl;
        // Vulkan has one bias for both faces, so the front pair wins whenever front bias is on and
        // the back pair serves the rest.
        const f32 scale = RegFloat(regs, bias + (front_bias ? 2 : 4));
        const f32 offset = RegFloat(regs, bias + (front_bias ? 3 : 5));
        f32 clamp = RegFloat(regs, bias + 1);
        // Without the depthBiasClamp feature Vulkan requires a clamp of 0.
        if (!instance.GetCoreFeatures().depthBiasClamp) {
            clamp = 0.0f;
        }
        // The guest's slope scale counts in sixteenths, so 32 becomes 2. The constant part goes
        // through the unit factor: an offset of 2 in 16-bit units becomes 512 on a 24-bit buffer.
        state.Set(Item::kDepthBias, state.depth_bias,
                  DynamicState::DepthBias{offset * unit, clamp, scale / 16.0f});
    }
    // Placed after the guest's bias so that it replaces it, and it takes effect even when
    // `depth_bias_off` is set or the guest asked for no bias.
    if (probe_mode == 4) {
        bias_enabled = true;
        state.Set(Item::kDepthBias, state.depth_bias,
                  DynamicState::DepthBias{
                      -static_cast<f32>(g_depth_probe_bias.load(std::memory_order_relaxed)),
                      0.0f, 0.0f});
    }
    state.Set(Item::kDepthBiasEnabled, state.depth_bias_enabled, bias_enabled);

    state.Set(Item::kStencilTestEnabled, state.stencil_test_enabled, effective.stencil_test != 0);
    // Everything below concerns stencil alone, so state that other draws need has to be set before
    // this return.
    if (!state.stencil_test_enabled) {
        return;
    }
    const u32 stencil_control = regs.reg_array[Reg::DbStencilControl];
    // Without separate back-face state the back face takes over the front's values, because Vulkan
    // keeps the two apart.
    const bool back_enable = Bit(control, 7);
    struct Face {
        StencilOps ops;
        bool replaces;
        u32 refmask;
    };
    // Decodes one face. The operations are three 4-bit fields in the order fail, pass, depth fail,
    // from bit 0 for the front and bit 12 for the back; the comparison is a 3-bit field of the
    // depth control at bit 8 or 20. Operation value 4 writes the separate replacement value, which
    // `replaces` records.
    const auto face = [&](u32 ops_shift, u32 func_shift, u32 refmask_reg) {
        const auto raw = [&](u32 shift) { return Bits(stencil_control, ops_shift + shift, 4); };
        const auto op = [&](u32 shift) {
            return LiverpoolToVK::StencilOp(static_cast<AmdGpu::StencilFunc>(raw(shift)));
        };
        return Face{
            .ops = {.fail_op = op(0),
                    .pass_op = op(4),
                    .depth_fail_op = op(8),
                    .compare_op = LiverpoolToVK::CompareOp(
                        static_cast<AmdGpu::CompareFunc>(Bits(control, func_shift, 3)))},
            .replaces = raw(0) == 4 || raw(4) == 4 || raw(8) == 4,
            .refmask = regs.reg_array[refmask_reg],
        };
    };
    const Face front = face(0, 8, Reg::DbStencilRefMask);
    const Face back = back_enable ? face(12, 20, Reg::DbStencilRefMaskBf) : front;
    const bool clearing = Bit(render_control, 1);
    // The register holds test value, compare mask, write mask and replacement value from the low
    // byte up. Vulkan has one reference for testing and replacing, so a face that replaces uses
    // the top byte: 0x01FFFF80 gives 0x01 when replacing and 0x80 otherwise.
    const auto reference = [](const Face& f) {
        return f.replaces ? Bits(f.refmask, 24, 8) : Bits(f.refmask, 0, 8);
    };
    const auto warn_replace = [](const Face& f) {
        const u32 func = static_cast<u32>(f.ops.compare_op);
        // Comparisons 0 (never) and 7 (always) ignore the reference, so there the single value
        // changes nothing. The same holds when both bytes are equal.
        if (f.replaces && func != 0 && func != 7 && Bits(f.refmask, 0, 8) != Bits(f.refmask, 24, 8)) {
            LOG_WARNING("Render.Vulkan",
                        "Stencil test requires test_val while ReplaceOp requires op_val; the "
                        "stencil test will use op_val");
        }
    };
    warn_replace(front);
    if (back_enable) {
        warn_replace(back);
    }
    state.Set(Item::kStencilFront, state.stencil_front, front.ops);
    state.Set(Item::kStencilFrontReference, state.stencil_front_reference, reference(front));
    // With render control bit 1 set, the write mask is zero for both faces, so the draw leaves the
    // stencil buffer unchanged.
    state.Set(Item::kStencilFrontWriteMask, state.stencil_front_write_mask,
              clearing ? 0u : Bits(front.refmask, 16, 8));
    state.Set(Item::kStencilFrontCompareMask, state.stencil_front_compare_mask,
              Bits(front.refmask, 8, 8));
    state.Set(Item::kStencilBack, state.stencil_back, back.ops);
    state.Set(Item::kStencilBackReference, state.stencil_back_reference, reference(back));
    state.Set(Item::kStencilBackWriteMask, state.stencil_back_write_mask,
              clearing ? 0u : Bits(back.refmask, 16, 8));
    state.Set(Item::kStencilBackCompareMask, state.stencil_back_compare_mask,
              Bits(back.refmask, 8, 8));
}

// Settles primitive restart, rasterizer discard, culling and front face. Restart survives only if
// the topology allows it on this device and, for indexed draws, if the guest's restart index is
// one that Vulkan knows.
void Rasterizer::UpdatePrimitiveState(const AmdGpu::Regs& regs, bool is_indexed) const {
    const Instance& instance = scheduler.GetInstance();
    DynamicState& state = scheduler.GetDynamicState();
    const u32 type = regs.reg_array[Reg::VgtPrimitiveType];
    using PT = AmdGpu::PrimitiveType;
    const auto& restart_features = instance.GetListRestartFeatures();
    bool restart = Bit(regs.reg_array[Reg::VgtMultiPrimIbResetEn], 0);
    // In core Vulkan restart works for strips and fans; list and patch topologies each need a
    // feature of their own. Types that fall to the default keep the guest's setting.
    switch (static_cast<PT>(type)) {
    case PT::PointList:
    case PT::LineList:
    case PT::TriangleList:
    case PT::AdjLineList:
    case PT::AdjTriangleList:
        restart = restart && instance.IsListRestartSupported() &&
                  restart_features.primitiveTopologyListRestart;
        break;
    case PT::PatchPrimitive:
    case PT::RectList:
    case PT::QuadList:
        restart = restart && instance.IsListRestartSupported() &&
                  restart_features.primitiveTopologyPatchListRestart;
        break;
    default:
        break;
    }
    if (restart && is_indexed) {
        const u32 index = regs.reg_array[Reg::VgtMultiPrimIbResetIndx];
        // All ones is 0xFFFF for 16-bit and 0xFFFFFFFF for 32-bit indices. Another value, such as
        // 0xFFFE, would be fetched as an ordinary vertex, so restart is turned off for the draw
        // and the message appears once.
        if (index != 0xFFFF && index != 0xFFFFFFFF) {
            // Vulkan restarts only at the all-ones index.
            static std::atomic<bool> logged{false};
            if (!logged.exchange(true)) {
                LOG_ERROR("Render.Vulkan",
                          "Primitive restart index {:#x} other than -1 is not supported: "
                          "drawing without restart",
                          index);
            }
            restart = false;
        }
    }
    state.Set(Item::kPrimitiveRestartEnabled, state.primitive_restart_enabled, restart);

    const u32 clip = regs.reg_array[Reg::PaClClipCntl];
    state.Set(Item::kRasterizerDiscardEnabled, state.rasterizer_discard_enabled, Bit(clip, 22));
    const u32 mode = regs.reg_array[Reg::PaSuScModeCntl];
    // KnownPrimitive has to be tested first, so that IsPrimitiveCulled gets only listed types.
    // Unknown types and those without culling are drawn with both faces.
    const vk::CullModeFlags cull =
        KnownPrimitive(type) && LiverpoolToVK::IsPrimitiveCulled(static_cast<PT>(type))
            ? LiverpoolToVK::CullMode(static_cast<AmdGpu::CullMode>(Bits(mode, 0, 2)))
            : vk::CullModeFlags{vk::CullModeFlagBits::eNone};
    state.Set(Item::kCullMode, state.cull_mode, cull);
    state.Set(Item::kFrontFace, state.front_face,
              LiverpoolToVK::FrontFace(static_cast<AmdGpu::FrontFace>(Bit(mode, 2))));
}

void Rasterizer::UpdateRasterizationState(const AmdGpu::Regs& regs) const {
    const Instance& instance = scheduler.GetInstance();
    DynamicState& state = scheduler.GetDynamicState();
    // The width field counts in eighths of a pixel: 8 gives 1.0 and 20 gives 2.5. ClampLineWidth
    // then fits it to the device.
    const f32 width = static_cast<f32>(Bits(regs.reg_array[Reg::PaSuLineCntl], 0, 16)) / 8.0f;
    state.Set(Item::kLineWidth, state.line_width,
              ClampLineWidth(width, instance.GetProperties().limits,
                             instance.GetCoreFeatures().wideLines == VK_TRUE));
}

void Rasterizer::UpdateColorBlendingState(const AmdGpu::Regs& regs,
                                          const GraphicsPipeline* pipeline) const {
    DynamicState& state = scheduler.GetDynamicState();
    std::array<f32, 4> constants{};
    for (u32 i = 0; i < constants.size(); ++i) {
        // The four blend constant registers follow one another, from red to alpha.
        constants[i] = RegFloat(regs, Reg::CbBlendRed + i);
    }
    if (pipeline != nullptr) {
        constants = AttachmentBlendConstants(constants, pipeline->key);
    }
    state.Set(Item::kBlendConstants, state.blend_constants, constants);
    // The write masks come from the pipeline key, not from the registers, so without a pipeline
    // there is nothing to set.
    if (pipeline != nullptr) {
        std::array<vk::ColorComponentFlags, 8> masks{};
        for (u32 i = 0; i < masks.size(); ++i) {
            // The low four bits are red, green, blue and alpha in the same order as Vulkan's
            // component flags, so they carry over without a table.
            masks[i] = vk::ColorComponentFlags{pipeline->key.write_masks[i] & 0xF};
        }
        state.Set(Item::kColorWriteMasks, state.color_write_masks, masks);
    }
    state.Set(Item::kFeedbackLoopAspect, state.feedback_loop_aspect,
              static_cast<u8>(draw->attachment_feedback_loop ? 1 : 0));
}

} // namespace Vulkan
