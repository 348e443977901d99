// What a draw or dispatch binds: the resources of every stage, and the
// reset of the per-draw binding lists once the draw is recorded.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <tuple>

#include "common/in_pieces.h"
#include "common/log.h"
#include "common/quarn_stats.h"
#include "core/host_mask.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"
#include "video_core/renderer_vulkan/rasterizer/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/rasterizer/vk_bind_helper.h"
#include "video_core/renderer_vulkan/rasterizer/vk_descriptor_faults.h"
#include "video_core/renderer_vulkan/rasterizer/vk_dispatch_stats.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/rasterizer/vk_texture_binding.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

namespace Reg = AmdGpu::Reg;
using GuestBits::Bit;
using GuestBits::Bits;
using GuestBits::RegFloat;

// Bits of the game host's optimisation mask that binding reads.
namespace HostBit {
// Every draw binds its textures on the recording thread (each of three).
constexpr u64 kSerialBinding = 1ULL << 10;
constexpr u64 kSerialBinding2 = 1ULL << 30;
constexpr u64 kSerialBinding3 = 1ULL << 34;
// Prepared draws' stage entries are not used.
constexpr u64 kNoPreparedStages = 1ULL << 12;
// Vertex buffers are not resolved while the textures are handed over.
constexpr u64 kNoEarlyVertices = 1ULL << 35;
// Scene textures get no LOD bias.
constexpr u64 kNoSceneLodBias = 1ULL << 57;
} // namespace HostBit

// Colour targets a scene G-buffer pass writes at least.
constexpr int kGBufferTargets = 5;
constexpr u64 kHelperReportIntervalNs = 5'000'000'000ULL;

// Every pipeline that is not a compute pipeline is a graphics one; its flag
// answers what a dynamic_cast would look up in the type information.
const GraphicsPipeline* AsGraphics(const Pipeline* pipeline) {
    return pipeline->is_compute ? nullptr : static_cast<const GraphicsPipeline*>(pipeline);
}

} // namespace

// Draws and dispatches of every kind of excess share one counter, so the log gets at most the
// first kMaxBindingReports refusals together. This only reports; the caller has to abandon the
// binding itself.
void RefuseBinding(bool compute, const char* what, u64 count, u64 limit) {
    static std::atomic<u32> reports{0};
    // fetch_add returns the value before the addition, so the first call sees 0. Relaxed order is
    // enough because the counter guards no other data.
    if (reports.fetch_add(1, std::memory_order_relaxed) < kMaxBindingReports) {
        LOG_ERROR("Render.Vulkan", "{} refused: its shaders bind {} {}, more than {}",
                  compute ? "Dispatch" : "Draw", count, what, limit);
    }
}

// True for the first kMaxBindingReports calls, counted apart from the refusals above. Each call
// spends one report whether or not the caller then prints, so ask only when there is something to
// say.
bool TakeGarbageReport() {
    static std::atomic<u32> reports{0};
    return reports.fetch_add(1, std::memory_order_relaxed) < kMaxBindingReports;
}

// True means that everything is bound and the draw or dispatch can be recorded. False means that
// there is nothing to record: either a shortcut did the work, or a limit or a texture refused it.
// In the refused cases ForgetBindings has already dropped the partial lists.
bool Rasterizer::BindResources(const AmdGpu::Regs& regs, const Pipeline* pipeline) {
    BindPhaseClock clock{pipeline->is_compute};
    // A dispatch a shortcut did is neither bound nor recorded. The image copy
    // and clear judge a dispatch by its group count, which an indirect one
    // keeps in GPU memory.
    const bool counts_known = !draw->indirect_dispatch;
    // The metadata clear is tried for indirect dispatches too, since it alone does not depend on
    // the group count. The calls stop at the first shortcut that succeeds, so no two of them do
    // the same work.
    if ((counts_known && IsComputeImageCopy(pipeline)) || IsComputeMetaClear(pipeline) ||
        (counts_known && IsComputeImageClear(pipeline))) {
        return false;
    }
    DrawState& state = *draw;
    // Both ways of binding append to these lists or index into them from zero, and
    // textures_refused is only ever tested after them, so leftovers of an earlier draw must go
    // first.
    state.set_writes.clear();
    state.num_buffer_infos = 0;
    state.num_image_infos = 0;
    state.num_bound_buffers = 0;
    state.cloth_peeks.clear();
    state.textures_refused = false;

    // Graphics stages fill the slots below kComputeStage and compute the slots from there on, so
    // one loop serves both kinds of pipeline.
    const std::size_t first_stage = pipeline->is_compute ? kComputeStage : 0;
    const std::size_t end_stage = pipeline->is_compute ? kMaxShaderStages : kComputeStage;
    // The totals cover all stages and are taken before anything is bound, because the stages of a
    // draw share the info lists and the push data. Checking each stage alone would let several
    // modest stages overflow them together.
    u64 buffers = 0;
    u64 images = 0;
    u64 user_data = 0;
    u64 user_data_end = 0;
    for (std::size_t stage = first_stage; stage < end_stage; ++stage) {
        const Shader::Info* info = pipeline->stages[stage];
        if (info == nullptr) {
            continue;
        }
        buffers += info->buffers.size();
        for (const Shader::ImageResource& image : info->images) {
            // One image resource can need several descriptors, and how many depends on its sharp,
            // so images.size() would count too few.
            images += ImageDescriptorCount(image, image.GetSharp(*info));
        }
        images += info->samplers.size();
        // Registers in use are packed one after another across stages, so their counts are added.
        // A mask of 0b10010 adds 2 here, although its highest register is number 4.
        user_data += static_cast<u64>(std::popcount(info->user_data_used));
        // A stage told to expect more user-data registers than the GPU has
        // reads one past the push data's slots.
        user_data_end = std::max<u64>(user_data_end, std::bit_width(info->user_data_used));
    }
    const auto* graphics = AsGraphics(pipeline);
    u64 vertex_inputs = 0;
    u32 highest_location = 0;
    if (graphics != nullptr && graphics->fetch_shader) {
        vertex_inputs = graphics->fetch_shader->attributes.size();
        for (const auto& attribute : graphics->fetch_shader->attributes) {
            // Input locations may have gaps, so the count alone proves nothing. Two attributes at
            // locations 0 and kMaxVertexInputs pass the count check, but the second lies outside
            // the range.
            highest_location = std::max<u32>(highest_location, attribute.input_index);
        }
    }
    const bool compute = pipeline->is_compute;
    // Only the first limit exceeded is reported. Each refusal falls out of this chain to
    // ForgetBindings below, while the last branch does the binding.
    if (buffers > DrawState::kMaxBufferInfos) {
        RefuseBinding(compute, "buffers", buffers, DrawState::kMaxBufferInfos);
    } else if (images > DrawState::kMaxImageInfos) {
        RefuseBinding(compute, "image and sampler descriptors", images, DrawState::kMaxImageInfos);
    } else if (user_data > Shader::PushData::kNumUserData ||
               user_data_end > Shader::PushData::kNumUserData) {
        RefuseBinding(compute, "user-data registers", std::max(user_data, user_data_end),
                      Shader::PushData::kNumUserData);
    } else if (vertex_inputs > kMaxVertexInputs || highest_location >= kMaxVertexInputs) {
        // A location is an index, so one is added to compare it with a number of slots.
        RefuseBinding(compute, "vertex buffers", std::max<u64>(vertex_inputs, highest_location + 1),
               kMaxVertexInputs);
    } else {
        clock.Mark();
        GetBufferCache().CompleteReadbacks(false, ~0ULL);
        clock.Lap(0);
        NoteSceneLodBias(pipeline);
        ReportTextureHelper();

        const u32 vte = regs.reg_array[Reg::PaClVteCntl];
        Shader::PushData& push = state.push_data;
        // In pieces: the 128-byte clear in one go compiled to a string store.
        Common::ClearInPieces(push);
        // Bits 0 to 3 of the register enable x scale, x offset, y scale and y offset, in the order
        // of the four viewport registers. A disabled one becomes neutral, 0 for an offset and 1
        // for a scale. With the low bits 0b0101 both scales are read and both offsets stay 0.
        push.xoffset = Bit(vte, 1) ? RegFloat(regs, Reg::PaClVportXScale + 1) : 0.0f;
        push.yoffset = Bit(vte, 3) ? RegFloat(regs, Reg::PaClVportXScale + 3) : 0.0f;
        push.xscale = Bit(vte, 0) ? RegFloat(regs, Reg::PaClVportXScale) : 1.0f;
        push.yscale = Bit(vte, 2) ? RegFloat(regs, Reg::PaClVportXScale + 2) : 1.0f;

        // These running binding numbers go through all stages of the draw, so that each stage
        // continues where the one before ended.
        Shader::Backend::Bindings bindings{};
        if (HelperEligible(pipeline)) {
            BindStagesInParallel(regs, pipeline, bindings);
        } else {
            BindStagesSerially(pipeline, bindings, clock);
        }
        if (!state.textures_refused) {
            return true;
        }
    }
    // Reached after an exceeded limit and after refused textures. In the second case some stages
    // are already bound, and their image marks must not leak into the next draw.
    ForgetBindings();
    return false;
}

// Takes each stage in turn, buffers before textures, on the recording thread. Nothing here moves
// the binding numbers or write_index on; the bind calls do that as they go, unlike the parallel
// way, which computes them beforehand.
void Rasterizer::BindStagesSerially(const Pipeline* pipeline, Shader::Backend::Bindings& bindings,
                                    BindPhaseClock& clock) {
    DrawState& state = *draw;
    ++state.binds_serial;
    const std::size_t first_stage = pipeline->is_compute ? kComputeStage : 0;
    const std::size_t end_stage = pipeline->is_compute ? kMaxShaderStages : kComputeStage;
    const Shader::Info* dma_stage = nullptr;
    u32 write_index = 0;
    for (std::size_t stage = first_stage; stage < end_stage; ++stage) {
        const Shader::Info* info = pipeline->stages[stage];
        if (info == nullptr) {
            continue;
        }
        // Makes room for one write per buffer, image and sampler of this stage before the bind
        // calls fill the entries from write_index on.
        state.set_writes.resize(state.set_writes.size() + info->buffers.size() +
                                info->images.size() + info->samplers.size());
        info->PushUd(bindings, state.push_data);
        const PreparedStage* prepared = FindPreparedStage(*info);
        clock.Lap(1);
        BindBuffers(*info, prepared, bindings, state.push_data, write_index);
        clock.Lap(2);
        BindTextures(*info, prepared, bindings, write_index, state.barrier_needed, false);
        clock.Lap(3);
        // Leaves before the memory sync, since BindResources will drop the draw.
        if (state.textures_refused) {
            return;
        }
        if (info->direct_memory != 0) {
            // The sync below runs once per draw, however many stages use direct memory, and is
            // handed the last of them.
            dma_stage = info;
        }
    }
    if (dma_stage != nullptr) {
        clock.Mark();
        SyncDmaMemory(dma_stage);
        clock.Lap(4);
        state.dma_synced = true;
        // Set after the sync, with release order, so that a thread which reads the flag with
        // acquire order also sees what was written before it.
        fault_buffer_pending.store(1, std::memory_order_release);
    }
}

// Splits the work in two: the helper thread binds the textures of all stages while this thread
// binds their buffers and then the vertices. That is possible because the first loop fixes the
// numbers of every stage before either side starts. Stages the helper did not take are finished
// here after the join.
void Rasterizer::BindStagesInParallel(const AmdGpu::Regs& regs, const Pipeline* pipeline,
                                      Shader::Backend::Bindings& bindings) {
    DrawState& state = *draw;
    const Shader::Info* dma_stage = nullptr;
    u32 write_index = 0;
    u32 count = 0;
    for (std::size_t stage = 0; stage < kComputeStage; ++stage) {
        const Shader::Info* info = pipeline->stages[stage];
        if (info == nullptr) {
            continue;
        }
        const u32 buffers = static_cast<u32>(info->buffers.size());
        const u32 resources = buffers + static_cast<u32>(info->images.size() + info->samplers.size());
        // All growth happens in this loop, before the helper starts. Growing the list later could
        // move its storage while the other thread writes into it.
        state.set_writes.resize(state.set_writes.size() + resources);
        info->PushUd(bindings, state.push_data);
        const PreparedStage* prepared = FindPreparedStage(*info);
        // The numbers are copied after PushUd, as the serial order would have them at this point,
        // and before this stage's own resources are added.
        state.buffer_tasks[count] = {info, prepared, bindings, write_index};
        DrawState::TextureTask& task = state.texture_tasks[count];
        // Textures come after the stage's buffers. With 2 buffers, 3 images and 1 sampler from
        // write 0 on, the buffers take writes 0 and 1, the textures start at 2 and the next stage
        // starts at 6. The unified numbers move by the same 2 and 6, the buffer numbers by 2 in
        // both places.
        task = {info, prepared, bindings, write_index + buffers};
        task.bindings.unified += buffers;
        task.bindings.buffer += buffers;
        bindings.unified += resources;
        bindings.buffer += buffers;
        write_index += resources;
        if (info->direct_memory != 0) {
            dma_stage = info;
        }
        ++count;
    }
    // The helper reads all of this as soon as it is published, so nothing of it may be set or
    // changed between Publish and Join.
    state.num_texture_tasks = count;
    state.tasks_finished = 0;
    state.helper_barrier_needed = false;
    // The helper does not see this thread's values of these variables, so they are handed over for
    // RunTextureTask to install.
    state.task_context = {stage_regs, stage_cs, pipe_target_hints, Shader::Info::ud_snapshots,
                          Shader::Info::num_ud_snapshots};
    bind_helper->Publish(&Rasterizer::RunTextureTask, this);

    for (u32 i = 0; i < count; ++i) {
        DrawState::TextureTask& job = state.buffer_tasks[i];
        BindBuffers(*job.info, job.stage, job.bindings, state.push_data, job.write_index);
    }
    // Uses the time the helper may still need; it has to come before the join to gain anything.
    ResolveVerticesEarly(regs);
    // Until this returns the helper may still be writing its results, so tasks_finished,
    // helper_barrier_needed and textures_refused are read only below it.
    bind_helper->Join();

    // The helper notes barriers in a flag of its own, so that the two threads never write the same
    // one; here they are combined.
    state.barrier_needed |= state.helper_barrier_needed;
    // The helper goes through the stages in order and stops at the first it cannot take, so this
    // number also is the index of the first stage left. A draw without stages counts as parallel,
    // 0 of 0.
    const u32 finished = state.tasks_finished;
    if (finished == count) {
        ++state.binds_parallel;
    } else if (finished == 0) {
        ++state.binds_serial;
    } else {
        ++state.binds_partly;
    }
    // With three stages and one finished, stages 1 and 2 are bound here. Their tasks still hold
    // the numbers planned above, so the result does not depend on which thread did them.
    for (u32 i = finished; i < count; ++i) {
        DrawState::TextureTask& task = state.texture_tasks[i];
        BindTextures(*task.info, task.stage, task.bindings, task.write_index, state.barrier_needed,
                     false);
    }
    if (state.textures_refused) {
        return;
    }
    if (dma_stage != nullptr) {
        SyncDmaMemory(dma_stage);
        state.dma_synced = true;
        fault_buffer_pending.store(1, std::memory_order_release);
    }
}

// Resolves the vertex and index buffers ahead of their usual place, while the helper is busy. The
// outcome is left in the draw context: vertices_resolved says that the work is done,
// vertices_refused that the vertex buffers could not be used.
void Rasterizer::ResolveVerticesEarly(const AmdGpu::Regs& regs) {
    DrawState::DrawContext& context = draw->draw_context;
    // Without a draw context in the middle of binding there is nothing to resolve for, and
    // vertices_resolved stays as it was.
    if (!context.binding || context.pipeline == nullptr ||
        Core::HostMaskSet(HostBit::kNoEarlyVertices)) {
        return;
    }
    context.vertices_refused = !ResolveVertexBuffers(regs, context.pipeline, context.prepared);
    if (context.is_indexed) {
        ResolveIndexBuffer(regs, context.index_offset);
    }
    context.vertices_resolved = true;
}

// Decides for the whole draw whether the helper is used at all. These tests need only the pipeline
// and global switches; whether the current images suit the helper is judged later, stage by stage,
// in TexturesBindableOnHelper.
bool Rasterizer::HelperEligible(const Pipeline* pipeline) const {
    if (pipeline->is_compute || bind_helper == nullptr || !bind_helper->Enabled() ||
        FrameCapture::state.load(std::memory_order_relaxed) != 0 ||
        Core::HostMaskSet(HostBit::kSerialBinding) || Core::HostMaskSet(HostBit::kSerialBinding2) ||
        Core::HostMaskSet(HostBit::kSerialBinding3)) {
        return false;
    }
    for (std::size_t stage = 0; stage < kComputeStage; ++stage) {
        const Shader::Info* info = pipeline->stages[stage];
        if (info == nullptr) {
            continue;
        }
        const bool level_images =
            std::any_of(info->images.begin(), info->images.end(),
                        [](const Shader::ImageResource& image) { return image.bind_mode != 0; });
        const bool written_guest_buffers = std::any_of(
            info->buffers.begin(), info->buffers.end(), [](const Shader::BufferResource& buffer) {
                return buffer.binding_kind == Shader::BufferType::Guest && buffer.written != 0;
            });
        // Binding such a stage's buffers pulls image contents in on this
        // thread while the texture-binding thread would touch the same images.
        if (level_images || written_guest_buffers || BufferBindingTouchesImages(*info)) {
            return false;
        }
    }
    return true;
}

// Runs on the helper thread between Publish and Join. It is static and takes a plain pointer
// because it is passed as a function pointer.
void Rasterizer::RunTextureTask(void* argument) {
    Rasterizer& rasterizer = *static_cast<Rasterizer*>(argument);
    DrawState& state = *rasterizer.draw;
    const DrawState::ThreadContext& context = state.task_context;
    stage_regs = context.regs;
    stage_cs = context.cs;
    pipe_target_hints = context.target_hints;
    Shader::Info::ud_snapshots = context.snapshots;
    Shader::Info::num_ud_snapshots = context.num_snapshots;
    for (u32 i = 0; i < state.num_texture_tasks; ++i) {
        const DrawState::TextureTask& task = state.texture_tasks[i];
        if (!rasterizer.TexturesBindableOnHelper(*task.info, task.stage)) {
            // Skipping just this stage would leave a gap that a single count cannot describe, so
            // the rest goes back to the recording thread too.
            break;
        }
        // BindTextures moves these numbers on, so it gets copies and the shared task stays as
        // planned.
        Shader::Backend::Bindings bindings = task.bindings;
        u32 write_index = task.write_index;
        rasterizer.BindTextures(*task.info, task.stage, bindings, write_index,
                                state.helper_barrier_needed, true);
        // Raised only after the stage is fully bound, since the recording thread takes over at
        // exactly this index.
        state.tasks_finished = i + 1;
    }
    // The registers and snapshots belong to this draw, so the helper must not keep pointing at
    // them once it is done.
    stage_regs = nullptr;
    stage_cs = nullptr;
    pipe_target_hints = nullptr;
    Shader::Info::num_ud_snapshots = 0;
}

// True if all images of the stage are already in the cache and up to date, so that binding them
// needs no creation or upload. One image that fails is enough to leave the stage to the recording
// thread. A stage with samplers only passes at once.
bool Rasterizer::TexturesBindableOnHelper(const Shader::Info& info, const PreparedStage*) {
    if (info.images.empty()) {
        return true;
    }
    if (DescriptorFaultsMayBreak(info.program_hash)) {
        return false;
    }
    VideoCore::TextureCache& textures = GetTextureCache();
    const u64 generation = textures.RegistrationEpoch();
    const u32 max_layers = scheduler.GetInstance().GetProperties().limits.maxImageArrayLayers;
    for (const Shader::ImageResource& resource : info.images) {
        if (resource.written != 0) {
            return false;
        }
        const AmdGpu::Image sharp = resource.GetSharp(info);
        // A rejected T# binds null, which the thread does as well as this one.
        if (ValidateSharp(sharp) != SharpCheck::Valid) {
            continue;
        }
        const ImageDescCacheEntry* entry =
            CachedImageDescEntry(sharp, resource, ImageDescriptorHash(resource, sharp));
        // The order matters: the remembered image slot means something only for the current
        // registration epoch, and HasImage has to hold before GetImage is called below.
        if (!entry->Remembers(generation) || !ImageSizeFits(entry->desc.info, max_layers) ||
            !textures.HasImage(entry->image)) {
            return false;
        }
        // Freshness is read before the thread's own touch, so that "touched
        // this tick" still means the recording thread brought it up to date.
        const VideoCore::Image& image = textures.GetImage(entry->image);
        if (image.binding_marks.relocated || !textures.IsUpToDate(entry->image) ||
            image.has_scene_proxy) {
            return false;
        }
        textures.TouchImage(image);
    }
    return true;
}

// Finds what was prepared for this stage, or null if there is nothing, in which case the bind
// calls get no prepared entry.
const PreparedStage* Rasterizer::FindPreparedStage(const Shader::Info& info) const {
    const PreparedDraw* prepared = draw->current_prepared;
    if (prepared == nullptr || Core::HostMaskSet(HostBit::kNoPreparedStages) ||
        prepared->stage_count == 0) {
        return nullptr;
    }
    // Bounds the search by the size of the stage array, whatever the stored count says.
    const u32 count = std::min<u32>(prepared->stage_count, PreparedDraw::kMaxStages);
    for (u32 i = 0; i < count; ++i) {
        const PreparedStage& stage = prepared->stages[i];
        // The entry's program holds the very Info the pipeline binds, so
        // its resource counts are the stage's own.
        if (stage.program != nullptr && &stage.program->info == &info) {
            return &stage;
        }
    }
    return nullptr;
}

// Sets the LOD bias for the textures of this draw, so it runs before any stage is bound. A pass
// counts as a scene pass if at least five of the low eight mask bits are set: 0x1F does, 0x0F does
// not. Other draws and all dispatches get 0.
void Rasterizer::NoteSceneLodBias(const Pipeline* pipeline) {
    DrawState& state = *draw;
    const auto* graphics = AsGraphics(pipeline);
    const bool scene_pass = graphics != nullptr && std::popcount(graphics->key.color_output_mask &
                                                                 0xFFu) >= kGBufferTargets;
    const f32 bias = scene_pass && !Core::HostMaskSet(HostBit::kNoSceneLodBias)
                         ? upscaler->SceneMipBias()
                         : 0.0f;
    state.scene_lod_bias = bias;
    // The line follows the bias of the scene's passes: the other draws of a
    // frame take none, which is no change of it. Bits are compared, so that
    // a NaN is printed once too.
    if (scene_pass && std::bit_cast<u32>(bias) != std::bit_cast<u32>(state.printed_lod_bias)) {
        std::printf("Upscaler: scene texture LOD bias %.2f\n", bias);
        std::fflush(stdout);
        state.printed_lod_bias = bias;
    }
}

// Prints how often the helper was used and what it cost, if the environment variable was set at
// the first call.
void Rasterizer::ReportTextureHelper() {
    static const bool enabled = std::getenv("QUARN_FRAME_STATS") != nullptr;
    if (!enabled) {
        return;
    }
    DrawState& state = *draw;
    const u32 binds =
        static_cast<u32>(state.binds_parallel + state.binds_partly + state.binds_serial);
    // The clock is read only when the number of binds is a multiple of 1024. If the interval ends
    // at bind 1500, the report comes at 2048.
    if ((binds & 0x3FF) != 0) {
        return;
    }
    const u64 now = static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    if (now - state.last_helper_report_ns < kHelperReportIntervalNs) {
        return;
    }
    state.last_helper_report_ns = now;
    // The helper's cycles are taken and zeroed in one atomic step, so none added meanwhile are
    // lost. The waiting time is a plain value.
    const u64 task_cycles = bind_helper != nullptr ? bind_helper->task_cycles.exchange(0) : 0;
    const u64 wait_cycles = bind_helper != nullptr ? std::exchange(bind_helper->wait_cycles, 0) : 0;
    // At least 1, so that an interval with serial binds only does not divide by zero.
    const f64 forks = static_cast<f64>(std::max<u64>(1, state.binds_parallel + state.binds_partly));
    std::printf("Texture helper: %llu binds in parallel, %llu partly, %llu serial; per fork %.0f "
                "cycles helper task, %.0f cycles GPU thread wait\n",
                static_cast<unsigned long long>(state.binds_parallel),
                static_cast<unsigned long long>(state.binds_partly),
                static_cast<unsigned long long>(state.binds_serial),
                static_cast<f64>(task_cycles) / forks, static_cast<f64>(wait_cycles) / forks);
    std::fflush(stdout);
    state.binds_parallel = 0;
    state.binds_partly = 0;
    state.binds_serial = 0;
}

// Drops all that was bound without noting any access to it, which suits a draw that was never
// recorded. After a recorded one ResetBindings has to note the accesses first.
void Rasterizer::ForgetBindings() {
    DrawState& state = *draw;
    state.set_writes.clear();
    state.num_buffer_infos = 0;
    state.num_image_infos = 0;
    state.num_bound_buffers = 0;
    state.num_vertex_ranges = 0;
    state.index_range = {};
    state.whole_buffer_reads.clear();
    VideoCore::TextureCache& textures = GetTextureCache();
    for (const Common::SlotId slot : state.bound_images) {
        // An image can have left the cache since it was bound, and its slot must not be looked up
        // then.
        if (textures.HasImage(slot)) {
            textures.GetImage(slot).binding_marks = {};
        }
    }
    state.bound_images.clear();
}

// Joins ranges of the same buffer and the same kind of access in place, so that fewer accesses are
// noted. Ranges 0 to 64, 64 to 128 and 256 to 272 become 0 to 128 and 256 to 272.
void Rasterizer::MergeBoundBuffers() {
    DrawState& state = *draw;
    const std::span entries{state.bound_buffers.data(), state.num_bound_buffers};
    std::sort(entries.begin(), entries.end(),
              [](const DrawState::BoundBuffer& a, const DrawState::BoundBuffer& b) {
                  // Comparing written before offset keeps reads and writes in separate runs;
                  // mixed, a read between two writes would keep them from being joined.
                  return std::tie(a.buffer, a.written, a.offset) <
                         std::tie(b.buffer, b.written, b.offset);
              });
    u32 kept = 0;
    for (const DrawState::BoundBuffer& next : entries) {
        DrawState::BoundBuffer* const last = kept != 0 ? &entries[kept - 1] : nullptr;
        if (last != nullptr && last->buffer == next.buffer && last->written == next.written &&
            next.offset <= last->offset + last->size) {
            // The maximum covers a range that lies inside the last one: 20 to 30 within 0 to 100
            // leaves the size at 100.
            last->size = std::max(last->offset + last->size, next.offset + next.size) - last->offset;
            continue;
        }
        entries[kept++] = next;
    }
    state.num_bound_buffers = kept;
}

// Called once the commands are recorded. It reports each bound range to the runtime, so that later
// work can be ordered against it, and then empties the lists.
void Rasterizer::ResetBindings(bool compute) {
    DrawState& state = *draw;
    VideoCore::TextureCache& textures = GetTextureCache();
    for (const Common::SlotId slot : state.bound_images) {
        if (textures.HasImage(slot)) {
            VideoCore::Image& image = textures.GetImage(slot);
            textures.TouchImage(image);
            image.binding_marks = {};
        }
    }
    state.bound_images.clear();

    if (compute && state.num_bound_buffers >= 2) {
        MergeBoundBuffers();
    }
    // A bound range does not say which graphics stage uses it, so a draw names all graphics
    // stages.
    const vk::PipelineStageFlags2 stage = compute ? vk::PipelineStageFlagBits2::eComputeShader
                                                  : vk::PipelineStageFlagBits2::eAllGraphics;
    for (u32 i = 0; i < state.num_bound_buffers; ++i) {
        const DrawState::BoundBuffer& bound = state.bound_buffers[i];
        // A written buffer is noted as read too, since the shader may do both.
        runtime.AccessBuffer(bound.buffer, bound.offset, bound.size, stage,
                             bound.written ? vk::AccessFlagBits2::eShaderRead |
                                                 vk::AccessFlagBits2::eShaderWrite
                                           : vk::AccessFlagBits2::eShaderRead);
    }
    for (const VideoCore::Buffer* buffer : state.whole_buffer_reads) {
        runtime.AccessBuffer(buffer, 0, buffer->SizeBytes(), stage,
                             vk::AccessFlagBits2::eShaderRead);
    }
    // The vertex and index reads are noted too: a later write of those
    // ranges must wait for them.
    if (!compute) {
        for (u32 i = 0; i < state.num_vertex_ranges; ++i) {
            const DrawState::BoundBuffer& bound = state.vertex_ranges[i];
            runtime.AccessBuffer(bound.buffer, bound.offset, bound.size,
                                 vk::PipelineStageFlagBits2::eVertexAttributeInput,
                                 vk::AccessFlagBits2::eVertexAttributeRead);
        }
        if (state.index_range.buffer != nullptr) {
            runtime.AccessBuffer(state.index_range.buffer, state.index_range.offset,
                                 state.index_range.size, vk::PipelineStageFlagBits2::eIndexInput,
                                 vk::AccessFlagBits2::eIndexRead);
        }
    }
    // Comes after all the accesses above, which are read from the very lists this clears.
    ForgetBindings();
    state.barrier_needed = false;
}

// Moves the per-frame state on to the next frame. The order counts: the camera sees the old
// frame's display pass first, and the upscaler starts its frame before its jitter is read.
void Rasterizer::StartFrame() {
    draw->display_pending = false;
    draw->scene_pass_seen = false;
    camera_motion->OnDisplayPass(draw->color_targets[0].first);
    // A changed render configuration leaves the motion history and the
    // cameras seen so far nothing to match: two turnovers in a row empty the
    // history, and the camera is usable again once two blocks of the new
    // configuration have come.
    if (upscaler->StartFrame()) {
        object_motion->NextHistoryFrame();
        object_motion->NextHistoryFrame();
        camera_motion->camera_valid = false;
        camera_motion->previous_valid = false;
    }
    // Camera motion keeps the previous frame's jitter beside this frame's.
    camera_motion->previous_jitter = camera_motion->jitter;
    camera_motion->jitter = upscaler->no_jitter ? 0 : upscaler->jitter;
    object_motion->OnFrameStart();
    NoteFrameStart();
    scene_debug_frame = TakeSceneDebugTrigger() ? 1 : 0;
    if (scene_targets != nullptr) {
        scene_targets->debug_frame = scene_debug_frame != 0;
    }
}

// Counts the frame and, in buffer statistics mode 1, measures how far the GPU is behind.
void Rasterizer::NoteFrameStart() {
    const u64 frame = QuarnStats::gpu_frames.fetch_add(1, std::memory_order_relaxed) + 1;
    if (gpu_profiler) {
        gpu_profiler->BeginFrame();
    }
    if (VideoCore::BufferStatsMode() != 1) {
        return;
    }
    // How many of the last 15 frames the GPU had not finished when this one
    // began; touched only by the thread that starts frames.
    static std::array<u64, 16> frame_ticks{};
    static std::array<u64, 17> lag_histogram{};
    u32 lag = 0;
    const u64 earlier = std::min<u64>(frame - 1, 15);
    // Goes back from the newest earlier frame and keeps the farthest one not finished. Frame 20
    // looks at slots 3 down to 0 and then 15 down to 5, while frame 3 has only slots 2 and 1. A
    // tick of 0 marks a slot that was never filled.
    for (u64 k = 0; k < earlier; ++k) {
        const u64 tick = frame_ticks[(frame - 1 - k) % 16];
        if (tick != 0 && !scheduler.IsFree(tick)) {
            lag = static_cast<u32>(k + 1);
        }
    }
    ++lag_histogram[lag];
    // Stored after the search. The slot reused here belonged to the frame 16 back, which the
    // search no longer covers.
    frame_ticks[frame % 16] = scheduler.CurrentTick();
    if (frame % 600 != 0) {
        return;
    }
    std::printf("GPU lag at frame start (frames not finished: count):");
    for (u32 i = 0; i < lag_histogram.size(); ++i) {
        if (lag_histogram[i] != 0) {
            std::printf(" %u:%llu", i, static_cast<unsigned long long>(lag_histogram[i]));
        }
    }
    std::printf("\n");
    std::fflush(stdout);
    // Each printed histogram therefore covers only the frames since the last one.
    lag_histogram.fill(0);
}

} // namespace Vulkan
