#pragma once

#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/slot_vector.h"
#include "video_core/amdgpu/registers.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/vk_rasterizer.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {
class Buffer;
}

// The rasterizer's per-draw state, shared by its source files. The recording
// thread of the moment owns all of it.
namespace Vulkan {

// Fields of guest register values.
namespace GuestBits {
inline f32 RegFloat(const AmdGpu::Regs& regs, u32 reg) {
    return std::bit_cast<f32>(regs.reg_array[reg]);
}
inline bool Bit(u32 value, u32 bit) {
    return ((value >> bit) & 1) != 0;
}
inline u32 Bits(u32 value, u32 first, u32 count) {
    return (value >> first) & ((1u << count) - 1);
}
} // namespace GuestBits

// ---- Binding (vk_rasterizer_binding.cpp and the binders' files) ----

// A guest buffer this large, or larger, is garbage.
constexpr u64 kMaxGuestBufferBytes = 0x40000000;
// Reports of garbage descriptors and of refused draws, each, per process.
constexpr u32 kMaxBindingReports = 32;
// Logs, within the report limit, that a draw or dispatch was refused for
// binding more of `what` than the fixed lists hold.
void RefuseBinding(bool compute, const char* what, u64 count, u64 limit);
// True while garbage descriptors are still reported.
bool TakeGarbageReport();
// Descriptors of an image binding: one per mip level when the shader picks
// the level itself, as the pipeline's layout counted them.
u32 ImageDescriptorCount(const Shader::ImageResource& resource, const AmdGpu::Image& sharp);

// Whether a guest target description is plausible; an implausible one is
// reported (at most eight lines per process) with `what` naming it.
bool PlausibleTarget(const VideoCore::ImageInfo& info, u32 max_layers, const char* what);

// Whether QUARN_SKIP_FILE lists the draw's or dispatch's shaders or mesh:
// the first stage's hash, the second's (0 for none) and the index buffer's
// guest address (0 for none).
bool SkippedShader(u64 first, u64 second, u64 mesh);

// The raw registers a render target is found by: 68 bytes for a colour
// target, 56 for the depth target; the word after an odd count is zero.
struct RenderTargetKey {
    std::array<u32, 64> words{};
    u32 length = 0; // bytes

    bool operator==(const RenderTargetKey& other) const;
};

// ---- Draw and dispatch recording (vk_rasterizer_record.cpp) ----

// Runs a recognised guest copy or clear shader as host transfers; true when
// the dispatch is done. No copy shader is recognised yet.
bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs& regs,
                      const AmdGpu::ComputeProgram& cs, Rasterizer& rasterizer);
// QUARN_FULL_BARRIERS: a full memory barrier before and after every dispatch.
bool FullBarriersEnabled();
// Whether QUARN_JITTER_PS lists the pixel shader.
bool JitterFullScreenPass(u64 pixel_hash);
// Whether Vulkan takes the stride of an indirect draw's argument records.
bool IndirectStrideAccepted(bool is_indexed, u32 stride);
// The floats of a velocity constant buffer copied from guest memory; none
// when the buffer is too small, beyond guest memory or not wholly mapped.
std::vector<float> CopyVelocityConstants(const AmdGpu::Buffer& sharp);
// The largest dword at an odd index among the first 4096 bytes of a guest
// buffer binding; -1 when the binding is missing, not guest memory, at
// address 0, smaller than 8 bytes or not mapped.
s32 ClothCount(const Shader::Info& info, u32 binding);
// Workgroups in x of a direct dispatch: more of them for a shader whose
// workgroups the back end split.
u32 DispatchGroupsX(const Shader::Info& info, const AmdGpu::ComputeProgram& cs);

// ---- Rendering pass set-up, memo and pass marks (vk_rasterizer_pass.cpp) ----

// Factors from guest render-target pixels to host attachment pixels.
struct PixelScale {
    f32 x = 1.0f;
    f32 y = 1.0f;

    bool operator==(const PixelScale&) const = default;
};

// The scale of a pass redirected into an upscaler image of the target's size,
// drawn over a guest target of guest_width x guest_height with the registers'
// viewport: an output-size UI layer drawn at 1920x1080 (or unclipped and
// untransformed) scales from 1920x1080, anything else from the guest size.
PixelScale RedirectScale(const AmdGpu::Regs& regs, const TemporalUpscaler::Target& target,
                         u32 guest_width, u32 guest_height);

// QUARN_TRACE_PS's value: hexadecimal hashes separated by ','; parsing stops
// at the first character after a number that is not ','.
std::vector<u64> ParseTraceHashes(const char* value);

// Vulkan-Hpp's name of a format ("invalid ( 0x... )" for one it lacks).
std::string FormatName(vk::Format format);

// The GPU profiler's text for a pass: its size, the colour formats ("-" for
// an empty slot, vk::Format::eUndefined), the depth format and the shaders.
std::string PassLabel(const RenderState& state, std::span<const vk::Format> colors,
                      std::optional<vk::Format> depth, u64 vertex_hash, u64 pixel_hash);

struct Rasterizer::BeginSignature {
    // Colour targets 0 to 7, then the depth target.
    std::array<Common::SlotId, 9> target_ids{};
    std::array<VideoCore::ImageViewInfo, 9> target_views{};
    u32 color_mask = 0;
    u32 color_samples = 0;
    std::array<u8, 8> target_samples{};
    bool writes_motion = false;
    bool scene_pass = false;
    bool raster_scaling = false;
    TemporalUpscaler::UiState upscaler_ui_state{};
    u64 image_epoch = 0;
    u32 depth_control = 0;
    bool depth_valid = false;
    bool stencil_valid = false;

    bool operator==(const BeginSignature&) const = default;
};

struct Rasterizer::DrawState {
    using Target = std::pair<Common::SlotId, VideoCore::TextureCache::ImageDesc>;

    // Render targets of the draw being recorded; an unused one has no slot.
    std::array<Target, 8> color_targets{};
    Target depth_target{};

    // Images the draw binds, emptied after each draw.
    static constexpr u32 kMaxBoundImages = 1104;
    std::vector<Common::SlotId> bound_images;

    // What BindResources reads about the draw.
    struct DrawContext {
        const GraphicsPipeline* pipeline = nullptr;
        const PreparedDraw* prepared = nullptr;
        u32 index_offset = 0;
        bool is_indexed = false;
        bool binding = false;
        bool vertices_resolved = false;
    } draw_context;

    // The index buffer EmitIndexBuffer binds.
    struct IndexState {
        vk::Buffer buffer{};
        u64 offset = 0;
        u32 type = 0; // 0 16-bit, 1 32-bit
    } index_state;

    const PreparedDraw* current_prepared = nullptr;
    bool motion_variant = false;
    u64 motion_object = 0;
    // Some buffer of this draw is in use by earlier GPU work.
    bool barrier_needed = false;
    Shader::PushData push_data{};
    std::vector<vk::WriteDescriptorSet> set_writes;
    // Sub-pixel camera jitter of this draw, two floats; 0 for none.
    u64 jitter = 0;
    // HUD placement: 0 centre, 1 left, 2 right, 3 full.
    u8 hud_mode = 0;
    bool hud_split = false;
    bool hud_draw = false;
    // The last display buffer that started a frame, and whether the next
    // draw to a display buffer starts one even at the same address.
    u64 last_display = 0;
    bool display_pending = true;
    // The draw writes a G-buffer (set by PrepareRenderState).
    bool gbuffer_pass = false;
    // Render resolution over the guest's, applied to the viewport push data.
    float render_scale = 1.0f;

    // The last recorded dispatch's pipeline and the scheduler's record count
    // right after it, to skip a redundant pipeline bind.
    vk::Pipeline last_compute_pipeline{};
    u64 last_compute_records = 0;

    // ---- Draw and dispatch recording (vk_rasterizer_record.cpp) ----

    // The draw is an indexed draw over the frame (HUD detection).
    bool hud_over_frame = false;
    bool last_skip_bind = false;
    // Dispatches and workgroups of the three effect shaders.
    struct EffectTally {
        u64 hash = 0;
        u64 dispatches = 0;
        u64 groups = 0;
    };
    std::array<EffectTally, 3> effect_tallies{};
    // Guest ranges recorded work wrote since the last end-of-pipe fence.
    std::vector<std::pair<u64, u64>> written_ranges;

    // ---- Binding (vk_rasterizer_binding.cpp) ----

    // Descriptor infos of the draw, all stages together; the writes point
    // into these fixed lists, so they never move while a draw is bound.
    static constexpr u32 kMaxBufferInfos = 40;
    static constexpr u32 kMaxImageInfos = 1104;
    std::array<vk::DescriptorBufferInfo, kMaxBufferInfos> buffer_infos{};
    u32 num_buffer_infos = 0;
    std::array<vk::DescriptorImageInfo, kMaxImageInfos> image_infos{};
    u32 num_image_infos = 0;

    // Guest ranges the draw's shaders access, noted with the runtime once
    // the draw is recorded.
    struct BoundBuffer {
        const VideoCore::Buffer* buffer = nullptr;
        u64 offset = 0;
        u64 size = 0;
        bool written = false;
    };
    std::array<BoundBuffer, kMaxBufferInfos> bound_buffers{};
    u32 num_bound_buffers = 0;
    // The vertex ranges and the index range the draw reads.
    std::array<BoundBuffer, kMaxVertexInputs> vertex_ranges{};
    u32 num_vertex_ranges = 0;
    BoundBuffer index_range{};

    // Vertex inputs of the draw, and the buffer bound at each binding number
    // (a null handle where none is).
    VertexInputList<vk::VertexInputAttributeDescription2EXT> vertex_attributes;
    VertexInputList<vk::VertexInputBindingDescription2EXT> vertex_bindings;
    std::array<vk::Buffer, kMaxVertexInputs> vertex_buffers{};
    std::array<vk::DeviceSize, kMaxVertexInputs> vertex_offsets{};
    std::array<vk::DeviceSize, kMaxVertexInputs> vertex_sizes{};
    std::array<vk::DeviceSize, kMaxVertexInputs> vertex_strides{};
    u32 num_vertex_buffers = 0;

    // ---- Rendering pass set-up, memo and pass marks (vk_rasterizer_pass.cpp) ----

    // Guest render-target pixels to host attachment pixels: (1, 1) unless the
    // pass renders into render-resolution proxies or an upscaler image.
    PixelScale scene_scale{};
    // Raster size of a pass drawn into proxies (width bits 0-15, height bits
    // 16-31); 0 for a pass drawn into the guest targets.
    u32 reduced_extent = 0;
    // The pass samples one of its own colour targets.
    bool attachment_feedback_loop = false;
    // The frame has drawn its scene G-buffer pass; cleared at frame start.
    bool scene_pass_seen = false;
    // The pass's HUD note: the column scale of a placed HUD draw (1 for any
    // other draw) and the render size it was computed for.
    f32 hud_column_scale = 1.0f;
    u16 hud_target_width = 0;
    u16 hud_target_height = 0;
    // The scene-debug trigger fired for this frame (set at frame start).
    bool scene_debug_frame = false;

    // The one remembered pass and what the full set-up left for it.
    struct RenderMemo {
        bool valid = false;
        BeginSignature signature{};
        RenderState state{};
        u32 reduced_extent = 0;
        PixelScale scene_scale{};
    };
    RenderMemo render_memo{};
    // Reuses and full set-ups since the last statistics line.
    u64 memo_hits = 0;
    u64 memo_misses = 0;
    // The texture-set and scene-proxy counters that the statistics line prints
    // and clears; texture binding counts into them.
    struct TextureSetCounters {
        u64 hits = 0;
        u64 misses = 0;
        u64 miss_other_key = 0;
        u64 miss_generation = 0;
        u64 miss_image_check = 0;
        u64 miss_other = 0;
        u64 proxies_sampled = 0;
    } texture_sets{};

    // ---- Dynamic state (vk_rasterizer_dynamic.cpp) ----

    // ---- Buffer binding, vertex and index buffers (vk_rasterizer_buffers.cpp, vk_rasterizer_vertex.cpp) ----

    // ---- Texture and sampler binding, texture sets (vk_rasterizer_textures.cpp) ----

    // ---- Binding of a pipeline and the texture-binding thread (vk_rasterizer_binding.cpp) ----

    // ---- Resource tables at draw time (vk_rasterizer_srt.cpp) ----

    // ---- Render-target lookup memos (vk_rasterizer_targets.cpp) ----

    using TargetKey = RenderTargetKey;
    // A memo entry holds while its generation equals the texture cache's.
    static constexpr u64 kNoGeneration = ~0ULL;
    struct SlotMemo {
        TargetKey key;
        u64 generation = kNoGeneration;
        Common::SlotId slot{};
    };
    struct TargetMemo {
        TargetKey key;
        u64 generation = kNoGeneration;
        Common::SlotId slot{};
        VideoCore::TextureCache::ImageDesc desc{};
    };
    static constexpr u32 kDepthMemoSlot = 8;
    // The last lookup of each colour target and of the depth target.
    std::array<SlotMemo, 9> slot_memo{};
    // Recent lookups of all targets, by key hash.
    std::array<TargetMemo, 64> target_memo{};

    // ---- Draw diagnostics (vk_rasterizer_diagnostics.cpp) ----

    // The draw's horizontal extent as HUD detection found it, and the
    // detection's own trace text, for the HUD trace.
    struct HudExtentNote {
        bool found = false;
        float lo = 0.0f;
        float hi = 0.0f;
        std::string trace;
    } hud_extent;
};

} // namespace Vulkan
