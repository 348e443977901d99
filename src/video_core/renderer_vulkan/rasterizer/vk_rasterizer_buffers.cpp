// The buffers a shader stage binds.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/log.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/gpu_clock.h"
#include "video_core/amdgpu/guest_access.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/buffer_diagnostics.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_aim_focus.h"
#include "video_core/renderer_vulkan/rasterizer/vk_cloth_trace.h"
#include "video_core/renderer_vulkan/rasterizer/vk_constant_ring.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_late_constants.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_memory.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

namespace Reg = AmdGpu::Reg;
using GuestBits::Bits;

// Shaders whose buffers must in addition be dword-aligned, strided below
// 8 KiB and at most 64 MiB; anything else in them is garbage.
constexpr std::array<u64, 3> kStrictEffectShaders{0x0C936DD6, 0x7D7E7206, 0x8F067540};
constexpr u32 kStrictMaxStride = 8192;
constexpr u64 kStrictMaxBytes = 64ull << 20;
// Records from which a partly mapped guest buffer is taken as "to the end of
// memory" and bound over its mapped part.
constexpr u32 kUnboundedRecords = 0xFFFF0000u;
// A static extent of 0 or all ones is not known.
constexpr u32 kUnknownExtent = 0xFFFFFFFFu;
constexpr u64 kGuestAddressEnd = 1ull << 40;
// The game's camera constants: one block of 216 floats, bound during the
// G-buffer pass.
constexpr u64 kCameraBlockBytes = sizeof(CameraBlock);
// User clip planes: six planes of x, y, z and w.
constexpr u64 kClipPlaneBytes = 6 * 4 * sizeof(u32);
// Cloth solver bindings up to this size are peeked.
constexpr u64 kClothPeekBytes = 1ull << 20;

// QUARN_EXACT_STRIDED_RANGES: on unless it begins with '0'.
bool ExactStridedRanges() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_EXACT_STRIDED_RANGES");
        return value == nullptr || value[0] != '0';
    }();
    return enabled;
}

// QUARN_STATIC_TRACK_KB (decimal, 64 by default) in bytes; 0 turns the
// widening of tracked static ranges off.
u64 StaticTrackGranule() {
    static const u64 granule = [] {
        const char* value = std::getenv("QUARN_STATIC_TRACK_KB");
        const long kib = value != nullptr ? std::strtol(value, nullptr, 10) : 64;
        return kib > 0 && kib <= (1l << 30) ? static_cast<u64>(kib) * 1024 : u64{0};
    }();
    return granule;
}

bool StrictEffectShader(u64 hash) {
    return std::find(kStrictEffectShaders.begin(), kStrictEffectShaders.end(), hash) !=
           kStrictEffectShaders.end();
}

// The byte size of a guest buffer, max(stride, 1) records of num_records;
// 64 bits wide, so that no product wraps.
u64 GuestBytes(const AmdGpu::Buffer& sharp) {
    return u64{std::max<u32>(sharp.Stride(), 1)} * sharp.NumRecords();
}

// Whether a guest descriptor with `mapped` of its `size` bytes mapped may be
// bound.
bool AcceptedDescriptor(const AmdGpu::Buffer& sharp, u64 size, u64 mapped, u64 hash) {
    if (mapped == 0 || mapped >= kMaxGuestBufferBytes) {
        return false;
    }
    if (mapped != size && sharp.NumRecords() < kUnboundedRecords) {
        return false;
    }
    if (StrictEffectShader(hash)) {
        return sharp.base_address % 4 == 0 && sharp.Stride() < kStrictMaxStride &&
               size <= kStrictMaxBytes;
    }
    return true;
}

// The bytes a strided read can reach: up to the static extent of the last
// record; the whole mapped range when that cannot be told.
u64 TrackedBytes(const Shader::BufferResource& resource, const AmdGpu::Buffer& sharp, u64 mapped) {
    const u32 extent = resource.extra;
    const u64 stride = sharp.Stride();
    if (!ExactStridedRanges() || stride == 0 || extent == 0 || extent == kUnknownExtent ||
        sharp.add_tid_enable != 0 || sharp.swizzle_enable != 0 || sharp.NumRecords() == 0 ||
        extent >= stride) {
        return mapped;
    }
    return std::min<u64>(mapped, stride * (sharp.NumRecords() - 1) + extent);
}

// The extent a binding reads of its records, for the stream statistics; 0
// when it is not known.
u64 ReachableExtent(const Shader::BufferResource& resource, const AmdGpu::Buffer& sharp) {
    const u32 extent = resource.extra;
    if (extent == 0 || extent == kUnknownExtent || sharp.swizzle_enable != 0 ||
        sharp.Stride() == 0 || sharp.NumRecords() == 0) {
        return 0;
    }
    return u64{sharp.NumRecords() - 1} * sharp.Stride() + extent;
}

// Reports a local data share too large to emulate, within the report limit.
void RefuseSharedMemory(u64 hash, const AmdGpu::ComputeProgram& cs, u32 group_bytes) {
    static std::atomic<u32> reports{0};
    if (reports.fetch_add(1, std::memory_order_relaxed) < kMaxBindingReports) {
        LOG_ERROR("Render.Vulkan",
                  "Local data share of {}x{}x{} groups of {} bytes in shader {:#x} is too large; "
                  "bound as null",
                  cs.dim_x, cs.dim_y, cs.dim_z, group_bytes, hash);
    }
}

// The focus-box block at `base` corrected in guest memory: through the buffer
// cache's copy when it takes the write, else in guest memory alone.
void CorrectAimFocusBlock(VideoCore::BufferCache& cache, u64 base) {
    AimFocusCount();
    AimFocusState& state = AimFocus();
    if (!AimFocusEnabled() || base >= kGuestAddressEnd - kAimFocusBlockBytes) {
        state.Add(AimFocusState::kSkippedUnmapped);
        return;
    }
    std::array<float, kAimFocusBlockBytes / 4> block{};
    Core::Memory()->CopySparseMemory(base, reinterpret_cast<u8*>(block.data()), sizeof(block));
    std::array<float, 2> centre{};
    {
        std::scoped_lock lock{state.mutex};
        if (!AimFocusCorrection(block.data(), base, centre.data())) {
            return;
        }
    }
    if (cache.WriteThrough(base, centre.data(), sizeof(centre))) {
        state.Add(AimFocusState::kThroughGpuCopy);
    } else if (!Core::Memory()->TryWriteBacking(reinterpret_cast<void*>(base), centre.data(),
                                                sizeof(centre))) {
        AmdGpu::GuestAccess::ReportRefused(base, sizeof(centre), "aim focus correction");
    }
}

} // namespace

std::optional<u64> SharedMemoryBytes(const AmdGpu::ComputeProgram& cs) {
    const u64 group_bytes = Bits(cs.rsrc2, 15, 9) * 512ull;
    u64 groups = 0;
    u64 bytes = 0;
    if (__builtin_mul_overflow(u64{cs.dim_x}, u64{cs.dim_y}, &groups) ||
        __builtin_mul_overflow(groups, u64{cs.dim_z}, &groups) ||
        __builtin_mul_overflow(groups, group_bytes, &bytes)) {
        return std::nullopt;
    }
    return bytes;
}

bool Rasterizer::BufferBindingTouchesImages(const Shader::Info& info) const {
    // The buffer cache fills a typed read of guest memory from a cached
    // image over the same range; a written one never reads it.
    return std::any_of(info.buffers.begin(), info.buffers.end(),
                       [](const Shader::BufferResource& resource) {
                           return resource.binding_kind == Shader::BufferType::Guest &&
                                  resource.typed != 0 && resource.written == 0;
                       });
}

void Rasterizer::BindBuffers(const Shader::Info& info, const PreparedStage* stage,
                             Shader::Backend::Bindings& bindings, Shader::PushData& push_data,
                             u32& write_index) {
    DrawState& state = *draw;
    // BindResources refuses a draw whose stages bind more than the lists hold.
    ASSERT_MSG(state.num_buffer_infos + info.buffers.size() <= DrawState::kMaxBufferInfos &&
                   bindings.buffer + info.buffers.size() <= Shader::PushData::kNumBufferOffsets,
               "Buffer bindings past the draw's lists");
    ASSERT_MSG(write_index + info.buffers.size() <= state.set_writes.size(),
               "Buffer bindings past the draw's descriptor writes");

    const u64 hash = info.program_hash;
    ClothTrace(hash, kClothStageStart, 0, 0, false, info.sw_stage == Shader::SwStage::Compute);
    const bool cloth_check = IsClothSolver(hash);
    const bool traced = TracedShader(hash);
    for (u32 slot = 0; slot < info.buffers.size(); ++slot) {
        const Shader::BufferResource& resource = info.buffers[slot];
        vk::DescriptorBufferInfo& buffer_info = state.buffer_infos[state.num_buffer_infos];
        // A pipelined draw binds the copy its packet made in the constant ring.
        const RingBinding* ring =
            constant_ring != nullptr ? FindRingBinding(info, slot) : nullptr;
        if ((cloth_check || traced) && resource.binding_kind == Shader::BufferType::Guest) {
            TraceBinding(info, resource, stage, slot, ring);
        }
        if (ring != nullptr) {
            NoteRingBinding(info, resource, slot, *ring);
            if (resource.binding_kind == Shader::BufferType::Guest) {
                push_data.AddOffset(bindings.buffer, 0);
            }
            buffer_info = vk::DescriptorBufferInfo{.buffer = constant_ring->GetBuffer().Handle(),
                                                   .offset = ring->offset,
                                                   .range = ring->size};
        } else {
            // ---- Draw preparation: the V# the prepared stage read ----
            const AmdGpu::Buffer* prepared =
                stage != nullptr && stage->buffer_count == info.buffers.size()
                    ? &stage->buffers[slot]
                    : nullptr;
            // ---- end of draw preparation ----
            buffer_info = BindBuffer(info, resource, slot, prepared, bindings.buffer, push_data);
        }
        state.set_writes[write_index++] = vk::WriteDescriptorSet{
            .dstSet = {},
            .dstBinding = bindings.unified++,
            .dstArrayElement = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .pBufferInfo = &buffer_info,
        };
        ++state.num_buffer_infos;
        ++bindings.buffer;
    }
}

void Rasterizer::NoteRingBinding(const Shader::Info& info, const Shader::BufferResource& resource,
                                 u32 slot, const RingBinding& ring) {
    // The ring copy was made of mapped guest memory, so the block is there.
    if (ring.address < kGuestAddressEnd) {
        NoteBoundBlock(info.program_hash, slot, ring.address, ring.size,
                       resource.binding_kind == Shader::BufferType::Guest);
    }
}

void Rasterizer::NoteBoundBlock(u64 hash, u32 slot, u64 address, u64 readable, bool camera_sized) {
    if (camera_sized && readable == kCameraBlockBytes && draw->gbuffer_pass) {
        // The camera motion keeps rows of the block past this draw: it gets a
        // copy, never the guest memory itself.
        CameraBlock block;
        Core::Memory()->CopySparseMemory(address, reinterpret_cast<u8*>(block.data()),
                                         sizeof(block));
        camera_motion->OnConstants(block);
    }
    if (FrameCapture::state.load(std::memory_order_relaxed) != 0) {
        FrameCapture::Buffer(hash, slot, address, reinterpret_cast<const void*>(address), readable);
    }
}

void Rasterizer::TraceBinding(const Shader::Info& info, const Shader::BufferResource& resource,
                              const PreparedStage* stage, u32 slot, const RingBinding* ring) {
    u64 address = 0;
    u64 size = 0;
    if (ring != nullptr) {
        address = ring->address;
        size = ring->size;
    } else {
        const AmdGpu::Buffer sharp =
            stage != nullptr && stage->buffer_count == info.buffers.size()
                ? stage->buffers[slot]
                : resource.GetSharp(info);
        address = sharp.base_address;
        size = GuestBytes(sharp);
    }
    const u64 hash = info.program_hash;
    if (resource.written == 0) {
        CheckClothInputs(Core::Memory(), GetBufferCache(), hash, slot, address, size,
                         ring != nullptr);
    }
    if (TracedShader(hash)) {
        TraceShaderBuffer(Core::Memory(), hash, slot, address, size, ring != nullptr);
    }
}

vk::DescriptorBufferInfo Rasterizer::BindBuffer(const Shader::Info& info,
                                                const Shader::BufferResource& resource, u32 slot,
                                                const AmdGpu::Buffer* prepared,
                                                u32 buffer_index,
                                                Shader::PushData& push_data) {
    DrawState& state = *draw;
    VideoCore::BufferCache& buffer_cache = GetBufferCache();
    VideoCore::StreamBuffer& stream = buffer_cache.Stream();
    const u64 alignment = scheduler.GetInstance().GetProperties().limits.minStorageBufferOffsetAlignment;
    const vk::DescriptorBufferInfo null_buffer{.buffer = {}, .offset = 0, .range = VK_WHOLE_SIZE};
    const auto whole = [](const VideoCore::Buffer& buffer) {
        return vk::DescriptorBufferInfo{
            .buffer = buffer.Handle(), .offset = 0, .range = buffer.SizeBytes()};
    };

    switch (resource.binding_kind) {
    case Shader::BufferType::Guest:
        return BindGuestBuffer(info, resource, slot, prepared, buffer_index, push_data);
    case Shader::BufferType::Flatbuf: {
        const std::span<const u32> words = info.CurrentFlatWords();
        if (words.empty()) {
            return null_buffer;
        }
        const u64 bytes = words.size_bytes();
        const u64 offset = stream.Copy(words.data(), bytes, alignment);
        if (LateConstantsOn()) {
            NoteLateFlatCopy(stream, offset, info, static_cast<u32>(bytes), 0);
        }
        return {.buffer = stream.Handle(), .offset = offset, .range = bytes};
    }
    case Shader::BufferType::BdaPagetable:
        return whole(buffer_cache.PageTable());
    case Shader::BufferType::FaultBuffer:
        return whole(buffer_cache.Faults().FaultBuffer());
    case Shader::BufferType::GdsBuffer: {
        // The shader may write GDS, so earlier reads of it count too; it is
        // not noted among the bound buffers.
        const VideoCore::Buffer& gds = buffer_cache.Gds();
        state.barrier_needed |= runtime.IsBufferAccessed(&gds, 0, gds.SizeBytes(), true);
        return whole(gds);
    }
    case Shader::BufferType::SharedMemory:
        return BindSharedMemory(info, alignment);
    case Shader::BufferType::UserClipPlanes: {
        const AmdGpu::Regs& regs = GuestRegs();
        if (Bits(regs.reg_array[Reg::PaClClipCntl], 0, 6) == 0) {
            return null_buffer;
        }
        return {.buffer = stream.Handle(),
                .offset = stream.Copy(&regs.reg_array[Reg::PaClUcp0X], kClipPlaneBytes, alignment),
                .range = kClipPlaneBytes};
    }
    }
    UNREACHABLE_MSG("Unexpected buffer type {}", static_cast<u32>(resource.binding_kind));
}

vk::DescriptorBufferInfo Rasterizer::BindSharedMemory(const Shader::Info& info, u64 alignment) {
    // Each workgroup owns its share of the buffer, one after the other. The
    // group counts and the share size are the guest's: their product is
    // checked before anything is asked of the stream buffer.
    VideoCore::StreamBuffer& stream = GetBufferCache().Stream();
    const AmdGpu::ComputeProgram& cs = ComputeRegs();
    const u32 group_bytes = Bits(cs.rsrc2, 15, 9) * 512;
    const u64 limit = std::min<u64>(stream.SizeBytes() / 4, scheduler.GetInstance()
                                                                 .GetProperties()
                                                                 .limits.maxStorageBufferRange);
    const std::optional<u64> needed = SharedMemoryBytes(cs);
    if (needed == 0) {
        return {.buffer = {}, .offset = 0, .range = VK_WHOLE_SIZE};
    }
    if (!needed || *needed > limit) {
        RefuseSharedMemory(info.program_hash, cs, group_bytes);
        return {.buffer = {}, .offset = 0, .range = VK_WHOLE_SIZE};
    }
    const u64 bytes = *needed;
    const auto [pointer, offset] = stream.Map(bytes, alignment, true);
    ASSERT_MSG(pointer != nullptr, "Failed to map {:#x} bytes", bytes);
    std::memset(pointer, 0, bytes);
    stream.Commit();
    return {.buffer = stream.Handle(), .offset = offset, .range = bytes};
}

void Rasterizer::NoteResultReadback(const Shader::Info& info, const AmdGpu::Buffer& sharp,
                                    u64 base, u64 mapped) {
    const u64 hash = info.program_hash;
    if (hash != kRayCastShader && hash != kCopy64Shader) {
        return;
    }
    const bool compute = info.sw_stage == Shader::SwStage::Compute;
    const ResultReadback readback = EopResultReadback(
        hash, sharp.Stride(), sharp.NumRecords(), mapped, info.CurrentUserData(),
        compute ? ComputeRegs().dim_x : 0, ResultReadbackSwitchesOfProcess());
    if (readback.size != 0) {
        NoteEopReadback(base, readback.size, readback.second);
    }
}

vk::DescriptorBufferInfo Rasterizer::BindGuestBuffer(const Shader::Info& info,
                                                     const Shader::BufferResource& resource,
                                                     u32 slot, const AmdGpu::Buffer* prepared,
                                                     u32 buffer_index,
                                                     Shader::PushData& push_data) {
    DrawState& state = *draw;
    const u64 hash = info.program_hash;
    const AmdGpu::Buffer sharp = prepared != nullptr ? *prepared : resource.GetSharp(info);
    const u64 base = sharp.base_address;
    const u64 size = GuestBytes(sharp);

    if (FrameCapture::state.load(std::memory_order_relaxed) != 0 && state.gbuffer_pass &&
        info.sw_stage == Shader::SwStage::Vertex && base != 0) {
        NoteCapturedVertexConstants(info, slot, sharp);
    }

    const u64 mapped = base != 0 && size != 0 ? Core::Memory()->ClampRangeSize(base, size) : 0;
    // The camera motion reads the block it is offered: only a mapped one is.
    NoteBoundBlock(hash, slot, base, mapped, size == kCameraBlockBytes);
    if (!AcceptedDescriptor(sharp, size, mapped, hash)) {
        if (TakeGarbageReport()) {
            LOG_ERROR("Render",
                      "Ignoring a garbage V# for stage {:#x}: {:#x}, {} of {} bytes mapped, "
                      "num_records {}, stride {}",
                      hash, base, mapped, size, sharp.NumRecords(), sharp.Stride());
        }
        if (!prepared && (resource.source_flags & 1) != 0) {
            DescribeSharpSource(info, resource.dword_index[0], "garbage");
        }
        return {.buffer = {}, .offset = 0, .range = VK_WHOLE_SIZE};
    }
    const bool written = resource.written != 0;
    TraceBindRange(hash, slot, base, mapped, written);
    if (mapped != size) {
        LOG_ERROR("Render", "Clamped size from {} to {} for stage {:#x}", size, mapped, hash);
        if (!prepared && (resource.source_flags & 1) != 0) {
            DescribeSharpSource(info, resource.dword_index[0], "size");
        }
    }
    // A descriptor reaches no further than the device's storage-buffer
    // range, less the alignment remainder added below: a guest buffer
    // running to the end of memory is bound as far as that.
    const auto& limits = scheduler.GetInstance().GetProperties().limits;
    const u64 range_limit =
        u64{limits.maxStorageBufferRange} - (limits.minStorageBufferOffsetAlignment - 1);
    const u64 bytes = std::min(mapped, range_limit);
    if (bytes != mapped) {
        LOG_ERROR("Render", "Bound {} of {} bytes for stage {:#x}: the device's storage-buffer range",
                  bytes, mapped, hash);
    }
    if (hash == kAimFocusShader && !written && bytes >= kAimFocusBlockBytes) {
        CorrectAimFocusBlock(GetBufferCache(), base);
    }
    const bool newest_cloth =
        ClothTrace(hash, slot, base, bytes, written, info.sw_stage == Shader::SwStage::Compute);

    VideoCore::g_stream_stats_key = slot | (hash << 8);
    VideoCore::g_stream_stats_used = ReachableExtent(resource, sharp);
    const auto [buffer, offset] = GetBufferCache().ObtainBuffer(
        base, static_cast<u32>(bytes), written, resource.typed != 0);
    const bool obtained_static = VideoCore::g_obtained_static;
    if (ClothPeekEnabled() && IsClothSolver(hash) && bytes <= kClothPeekBytes) {
        state.cloth_peeks.push_back({base, bytes, hash, slot, written, buffer, offset});
    }

    // The descriptor starts at the aligned offset below; the shader adds the
    // remainder from its push data.
    const u64 alignment = limits.minStorageBufferOffsetAlignment;
    const u64 remainder = offset % alignment;
    if (remainder % 4 != 0) {
        LOG_WARNING("Render.Vulkan", "Buffer binding in shader {:#x} isn't dword aligned", hash);
    }
    push_data.AddOffset(buffer_index, static_cast<u32>(remainder));

    const u64 tracked = TrackedBytes(resource, sharp, bytes);
    DrawState::BoundBuffer bound{buffer, offset, tracked, written};
    const u64 granule = StaticTrackGranule();
    if (obtained_static && granule != 0 && !written) {
        // Static data is tracked in whole granules, so that the barrier
        // tracker keeps few ranges.
        const u64 start = offset - offset % granule;
        const u64 end = (offset + tracked + granule - 1) / granule * granule;
        bound = {buffer, start, std::min(end - start, buffer->SizeBytes() - start), false};
    }
    state.bound_buffers[state.num_bound_buffers++] = bound;

    if (written) {
        QuarnWatchRange::Note("storage", hash, slot, base, bytes);
        VideoCore::NoteGpuWriter(base, bytes, hash);
        NoteResultReadback(info, sharp, base, mapped);
        ReportSmallGpuWrite(hash, slot, base, bytes);
        NoteShaderGpuWrite(hash, base, bytes);
        GetTextureCache().InvalidateMemoryFromGPU(base, bytes);
    }
    const bool hazard = runtime.IsBufferAccessed(buffer, bound.offset, bound.size, written);
    state.barrier_needed |= hazard;
    if (hazard && BarrierStatsEnabled()) {
        const bool after_write = runtime.IsBufferAccessed(buffer, bound.offset, bound.size, false);
        NoteBindingHazard({hash, slot, written, after_write},
                          {base, bytes, bound.size, sharp.Stride(), sharp.NumRecords(),
                           resource.extra, sharp.swizzle_enable != 0, sharp.add_tid_enable != 0});
    }
    if (newest_cloth && !written) {
        NoteClothNewestRead(runtime.Generation(), hazard, hash, slot, base, bytes, bound.size);
    }
    return {.buffer = buffer->Handle(), .offset = offset - remainder, .range = bytes + remainder};
}

void Rasterizer::NoteCapturedVertexConstants(const Shader::Info& info, u32 slot,
                                             const AmdGpu::Buffer& sharp) const {
    std::array<f32, 4> first{};
    if (Core::Memory()->ClampRangeSize(sharp.base_address, sizeof(first)) == sizeof(first)) {
        Core::Memory()->CopySparseMemory(sharp.base_address, reinterpret_cast<u8*>(first.data()),
                                         sizeof(first));
    }
    std::array<char, 192> text{};
    std::snprintf(text.data(), text.size(), "\n  gb vs %08llx slot %u at %#llx size %llu stride %u: %g %g %g %g",
                  static_cast<unsigned long long>(info.program_hash), slot,
                  static_cast<unsigned long long>(sharp.base_address),
                  static_cast<unsigned long long>(GuestBytes(sharp)), sharp.Stride(), first[0],
                  first[1], first[2], first[3]);
    FrameCapture::Note(text.data());
}

} // namespace Vulkan
