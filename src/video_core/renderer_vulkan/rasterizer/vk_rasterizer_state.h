#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/slot_vector.h"
#include "common/zeroed_array.h"
#include "video_core/amdgpu/registers.h"
#include "shader_recompiler/resource.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_diagnostics.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/rasterizer/vk_texture_binding.h"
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

// ---- Dynamic state (vk_rasterizer_dynamic.cpp) ----

// A diagnosis aid for equality depth tests that do not write depth: a file
// (QUARN_DEPTH_PROBE_FILE) holding a mode, for mode 4 a bias, then the
// program hashes it applies to (none: every draw). Read again at most every
// 250 ms. Modes: 0 Equal, 1 LessOrEqual, 2 Always, 3 GreaterOrEqual, 4
// LessOrEqual with the bias.
class DepthCompareProbe {
public:
    using Clock = std::chrono::steady_clock;

    explicit DepthCompareProbe(std::string path);

    // The process's probe; null when QUARN_DEPTH_PROBE_FILE is unset or empty.
    static DepthCompareProbe* Get();

    // The mode of a draw with these stage hashes at `now`.
    u32 ModeFor(u32 vs_hash, u32 ps_hash, Clock::time_point now);

private:
    void Read();

    const std::string path;
    std::mutex mutex;
    Clock::time_point last_read{};
    bool read_once = false;
    u32 mode = 0;
    std::vector<u32> hashes;
};

// Mode 4's bias in depth units, written under the probe's lock.
extern std::atomic<s32> g_depth_probe_bias;

// The guest depth-bias unit over the host's: 2^(host bits - guest bits) for a
// guest integer depth of -neg_num_db_bits bits; 1 for float formats, a
// non-negative bit count, an unknown host format, or equal precision.
f32 DepthBiasUnitScale(u32 db_fmt_cntl, u32 host_depth_bits);
// Depth bits of a host depth format for the bias unit: 24 for the 24- and
// 32-bit formats, 16 for the 16-bit ones, 0 for others.
u32 HostDepthBits(vk::Format format);

// A viewport Vulkan takes on this device: positive finite width, sizes and
// origin inside the device's ranges, depths in 0 to 1 unless the range is
// unrestricted. A valid viewport comes back unchanged.
vk::Viewport ClampViewport(vk::Viewport viewport, const vk::PhysicalDeviceLimits& limits,
                           bool unrestricted_depth);
// A line width the device takes: 1 without wide lines, else inside its range.
f32 ClampLineWidth(f32 width, const vk::PhysicalDeviceLimits& limits, bool wide_lines);

// ---- Buffer binding, vertex and index buffers (vk_rasterizer_buffers.cpp, vk_rasterizer_vertex.cpp) ----

// Bytes of a dispatch's emulated local data share: one share of the
// program's LDS size for every workgroup; none when the guest's group counts
// and size overflow 64 bits.
std::optional<u64> SharedMemoryBytes(const AmdGpu::ComputeProgram& cs);

// ---- Draw and dispatch recording (vk_rasterizer_record.cpp) ----

// ---- Copy shaders run directly (vk_shader_hle.cpp, vk_scalar_copy.cpp) ----

// Does the work of a guest copy shader recognised by its program hash without
// running it; true when the dispatch is done (or recorded) here, false when
// it is not a copy shader or does not fit and must run.
bool ExecuteShaderHLE(const Shader::Info& info, const AmdGpu::Regs& regs,
                      const AmdGpu::ComputeProgram& cs, Rasterizer& rasterizer);
// The scalar copy shaders of `per_thread` dwords per invocation, copied on
// the CPU; false when the dispatch must run on the GPU.
bool ExecuteScalarCopyHLE(const Shader::Info& info, const AmdGpu::ComputeProgram& cs,
                          Rasterizer& rasterizer, u32 per_thread);

// A scalar copy done on the CPU, kept to verify at the next submissions that
// its source did not change before the GPU would have read it.
struct ScalarCopyCheck {
    u64 hash = 0;
    u64 source = 0;
    std::vector<u32> dwords;
    bool checked = false;
};
// QUARN_SCALAR_COPY_CHECK begins with '1' (read once).
bool ScalarCopyCheckEnabled();
// Appends a check while fewer than 200000 are pending.
void AddScalarCopyCheck(ScalarCopyCheck check);
// Verifies the pending checks; once per submission, when the check is on.
void CheckScalarCopySources();
// ---- end ----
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
    // Colour targets 0 to 7, then the depth target. A view is written and
    // compared only where its target has an image: most passes draw into
    // one or two of the nine, and the other views would be compared as
    // empty descriptions on every draw.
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

    // Equal state and targets, and equal views of the targets that have an
    // image (equal identifiers give both signatures the same such targets).
    bool operator==(const BeginSignature& other) const;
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
        bool vertices_refused = false;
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
    // The per-frame state of HUD detection.
    DrawDiagnostics::HudDetector hud_state;
    bool last_skip_bind = false;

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
    // Bindings of a cloth solver peeked around its dispatch (QUARN_CLOTH_PEEK).
    struct ClothPeek {
        u64 address = 0;
        u64 size = 0;
        u64 hash = 0;
        u32 slot = 0;
        bool written = false;
        const VideoCore::Buffer* buffer = nullptr;
        u64 offset = 0;
    };
    std::vector<ClothPeek> cloth_peeks;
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
    // Asked by the draw recording: ResolveVertexBuffers stores the identity of
    // the draw's guest vertex buffers in motion_object (object motion), and
    // lists them in the frame capture.
    bool want_vertex_identity = false;
    bool capture_vertex_buffers = false;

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

    // The one remembered pass and what the full set-up left for it.
    struct RenderMemo {
        bool valid = false;
        BeginSignature signature{};
        RenderState state{};
        u32 reduced_extent = 0;
        PixelScale scene_scale{};
    };
    RenderMemo render_memo{};
    // The pass of the draw being recorded when the memo did not give it.
    RenderState begun_state{};
    // The signature of the draw being begun, filled in place per draw.
    BeginSignature begin_signature{};
    // Reuses and full set-ups since the last statistics line.
    u64 memo_hits = 0;
    u64 memo_misses = 0;

    // ---- Dynamic state (vk_rasterizer_dynamic.cpp) ----

    // Low 32 bits of the program hashes of the draw's vertex and pixel
    // stages; 0 without a pipeline or stage.
    u32 current_vs_hash = 0;
    u32 current_ps_hash = 0;
    // The viewports and scissors the last derivation gave, and every value
    // it read (registers and the draw's scale, jitter and HUD placement) as
    // raw words. The derivation is a function of those words alone, so a
    // draw whose inputs are the same words takes the lists as they are.
    static constexpr u32 kViewportInputWords =
        2 + 3 + 2 + 8 * DynamicState::kMaxViewports + 4 + 10;
    std::array<u32, kViewportInputWords> viewport_inputs{};
    bool viewport_inputs_valid = false;
    u32 num_derived_viewports = 0;
    std::array<vk::Viewport, DynamicState::kMaxViewports> derived_viewports{};
    std::array<vk::Rect2D, DynamicState::kMaxViewports> derived_scissors{};

    // ---- Buffer binding, vertex and index buffers (vk_rasterizer_buffers.cpp, vk_rasterizer_vertex.cpp) ----

    // ---- Texture and sampler binding, texture sets (vk_rasterizer_textures.cpp) ----

    ImageDescMemo image_memo;
    // TextureSet::kCount sets, zeroed. All zero bits are an empty set (key 0),
    // which no lookup matches, and a lookup that misses writes every field a
    // later hit compares.
    Common::ZeroedArray<TextureSet> texture_sets =
        Common::MakeZeroedArray<TextureSet>(TextureSet::kCount);
    // Texture-set lookups since the render state memo line last printed them.
    TextureSetCounters texture_set_stats{};
    // Scene textures sampled from their render-resolution proxies directly;
    // printed and cleared by the render state memo line.
    u64 proxies_sampled = 0;
    // The draw's scene texture LOD bias (set by BindResources), applied to
    // every sampler but depth-compare ones.
    f32 scene_lod_bias = 0.0f;
    // A stage's textures needed more than the per-call lists hold: the draw
    // is refused. Set by BindTextures, cleared by BindResources.
    bool textures_refused = false;
    // The dispatch being bound takes its group counts from GPU memory, so the
    // dispatch registers do not hold them.
    bool indirect_dispatch = false;

    // Per-call lists of BindTextures: descriptions built or copied during the
    // call, and one binding per descriptor with its memo entry.
    static constexpr u32 kMaxCallDescriptions = 128;
    static constexpr u32 kMaxCallBindings = 1024;
    struct TextureBinding {
        Common::SlotId image{}; // none: a null binding
        VideoCore::TextureCache::ImageDesc* desc = nullptr;
        ImageDescCacheEntry* memo = nullptr;
        bool proxy_candidate = false;
    };
    std::array<VideoCore::TextureCache::ImageDesc, kMaxCallDescriptions> call_descriptions{};
    u32 num_call_descriptions = 0;
    std::array<TextureBinding, kMaxCallBindings> call_bindings{};
    u32 num_call_bindings = 0;
    // Descriptors of each image resource of the call, in resource order.
    std::array<u32, Shader::InfoPersistent::kMaxImages> call_counts{};
    u32 num_call_counts = 0;

    // ---- Binding of a pipeline and the texture-binding thread (vk_rasterizer_binding.cpp) ----

    // The scene LOD bias last printed.
    f32 printed_lod_bias = 0.0f;
    // A stage read memory through addresses and DMA memory was synchronised.
    bool dma_synced = false;

    // The thread-local context of the recording thread that the texture
    // binders read, carried over to the texture-binding thread.
    struct ThreadContext {
        const AmdGpu::Regs* regs = nullptr;
        const AmdGpu::ComputeProgram* cs = nullptr;
        const AmdGpu::CbDbExtent* target_hints = nullptr;
        std::array<Shader::Info::UdSnapshot, Shader::Info::kMaxUdSnapshots> snapshots{};
        u32 num_snapshots = 0;
    };
    // One stage's textures, bound from `bindings` and `write_index` on.
    struct TextureTask {
        const Shader::Info* info = nullptr;
        const PreparedStage* stage = nullptr;
        Shader::Backend::Bindings bindings{};
        u32 write_index = 0;
    };
    static constexpr u32 kMaxTextureTasks = 5;
    std::array<TextureTask, kMaxTextureTasks> texture_tasks{};
    // The buffer side of the same stages, bound on the recording thread.
    std::array<TextureTask, kMaxTextureTasks> buffer_tasks{};
    u32 num_texture_tasks = 0;
    ThreadContext task_context{};
    // Written by the texture-binding thread during a hand-over, read after it.
    u32 tasks_finished = 0;
    bool helper_barrier_needed = false;

    // Texture-helper report: binds fully handed over, partly, serially.
    u64 binds_parallel = 0;
    u64 binds_partly = 0;
    u64 binds_serial = 0;
    u64 last_helper_report_ns = 0;

    // ---- Resource tables at draw time (vk_rasterizer_srt.cpp) ----

    SrtPlanCache srt_plans;
    // The pre-walk synchronisation's counts, kept on the GPU command thread.
    struct SrtSyncStats {
        u64 downloads = 0;
        u8 trim_calls = 0;
        std::chrono::steady_clock::time_point last_report{};
    };
    SrtSyncStats srt_sync;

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
    // The key being looked up; only its first `length` bytes are ever
    // rewritten or read, so no draw clears the rest.
    TargetKey target_key{};

    // ---- Draw diagnostics (vk_rasterizer_diagnostics.cpp) ----

    // The draw's horizontal extent as HUD detection found it, and the
    // detection's own trace text, for the HUD trace.
    struct HudExtentNote {
        bool found = false;
        float lo = 0.0f;
        float hi = 0.0f;
        std::string trace;
    } hud_extent;

    // ---- Released bindings (ResetBindings, vk_rasterizer_binding.cpp) ----

    // Buffers the guest-memory sync obtained for the draw, each once, read
    // in full by it.
    std::vector<const VideoCore::Buffer*> whole_buffer_reads;
};

} // namespace Vulkan
