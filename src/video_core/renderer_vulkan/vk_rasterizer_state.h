#pragma once

#include <array>
#include <bit>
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
#include "video_core/renderer_vulkan/vk_texture_binding.h"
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

    // ---- Dynamic state (vk_rasterizer_dynamic.cpp) ----

    // ---- Buffer binding, vertex and index buffers (vk_rasterizer_buffers.cpp, vk_rasterizer_vertex.cpp) ----

    // ---- Texture and sampler binding, texture sets (vk_rasterizer_textures.cpp) ----

    ImageDescMemo image_memo;
    std::vector<TextureSet> texture_sets = std::vector<TextureSet>(TextureSet::kCount);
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
