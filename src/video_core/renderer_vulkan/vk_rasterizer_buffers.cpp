// The buffers a shader stage binds.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/log.h"
#include "common/quarn_stats.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

namespace Reg = AmdGpu::Reg;
using GuestBits::Bit;
using GuestBits::Bits;
using GuestBits::RegFloat;


} // namespace

// One matching resource is enough, and a stage without buffers gives false. Only the shader's
// declarations are examined, not the V# it will read.
bool Rasterizer::BufferBindingTouchesImages(const Shader::Info& info) const {
    // The buffer cache fills a typed read of guest memory from a cached
    // image over the same range; a written one never reads it.
    return std::any_of(info.buffers.begin(), info.buffers.end(),
                       [](const Shader::BufferResource& resource) {
                           return resource.binding_kind == Shader::BufferType::Guest &&
                                  resource.typed != 0 && resource.written == 0;
                       });
}

// Every resource uses up one buffer info, one set write and one binding number, even when it ends
// up null, so later bindings keep their places. The caller must have checked the totals and grown
// set_writes, since no bounds are tested here.
void Rasterizer::BindBuffers(const Shader::Info& info, const PreparedStage*,
                             Shader::Backend::Bindings& bindings, Shader::PushData& push_data,
                             u32& write_index) {
    DrawState& state = *draw;
    VideoCore::BufferCache& buffer_cache = GetBufferCache();
    VideoCore::StreamBuffer& stream = buffer_cache.Stream();
    // Vulkan requires storage buffer offsets to be multiples of this. Stream copies are placed on
    // it, while guest buffers are rounded down to it.
    const u64 alignment =
        scheduler.GetInstance().GetProperties().limits.minStorageBufferOffsetAlignment;

    for (const Shader::BufferResource& resource : info.buffers) {
        // The set write below keeps a pointer to this element, so it must stay in place and
        // unchanged until the writes have been used.
        vk::DescriptorBufferInfo& buffer_info = state.buffer_infos[state.num_buffer_infos];
        // Start from a null descriptor, which Vulkan wants with offset 0 and VK_WHOLE_SIZE. Any
        // case that breaks out early leaves the resource bound as null.
        buffer_info = vk::DescriptorBufferInfo{.buffer = {}, .offset = 0, .range = VK_WHOLE_SIZE};
        const auto whole = [&buffer_info](const VideoCore::Buffer& buffer) {
            buffer_info = vk::DescriptorBufferInfo{
                .buffer = buffer.Handle(), .offset = 0, .range = buffer.SizeBytes()};
        };
        switch (resource.binding_kind) {
        case Shader::BufferType::Guest: {
            const AmdGpu::Buffer sharp = resource.GetSharp(info);
            const u64 base = sharp.base_address;
            // A stride of 0 counts as 1, which makes the record count a byte count: 100 records
            // take 1600 bytes at stride 16 and 100 at stride 0. The 64-bit product cannot overflow
            // for huge record counts.
            const u64 size = u64{std::max<u32>(sharp.Stride(), 1)} * sharp.NumRecords();
            const u64 mapped =
                base != 0 && size != 0 ? Core::Memory()->ClampRangeSize(base, size) : 0;
            // A partly mapped range is refused unless the record count is 0xFFFF0000 or more, a
            // size no real buffer has. Such a V# is cut to its mapped part, which must still be
            // below kMaxGuestBufferBytes.
            const bool accepted = mapped != 0 && mapped < kMaxGuestBufferBytes &&
                                  (mapped == size || sharp.NumRecords() >= 0xFFFF0000u);
            if (!accepted) {
                if (TakeGarbageReport()) {
                    LOG_ERROR("Render",
                              "Ignoring a garbage V# for stage {:#x}: {:#x}, {} of {} bytes "
                              "mapped, num_records {}, stride {}",
                              info.program_hash, base, mapped, size, sharp.NumRecords(),
                              sharp.Stride());
                }
                break;
            }
            if (mapped != size) {
                LOG_ERROR("Render", "Clamped size from {} to {} for stage {:#x}", size, mapped,
                          info.program_hash);
            }
            const bool written = resource.written != 0;
            const auto [buffer, offset] =
                buffer_cache.ObtainBuffer(base, static_cast<u32>(mapped), written, false);
            // The descriptor starts at the aligned offset below the data, and push data tells the
            // shader how far to skip. With alignment 64 and offset 200 the remainder is 8, the
            // descriptor starts at 192 and its range grows by 8.
            const u64 remainder = offset % alignment;
            if (remainder % 4 != 0) {
                LOG_WARNING("Render.Vulkan", "Buffer binding in shader {:#x} isn't dword aligned",
                            info.program_hash);
            }
            push_data.AddOffset(bindings.buffer, static_cast<u32>(remainder));
            buffer_info = vk::DescriptorBufferInfo{.buffer = buffer->Handle(),
                                                   .offset = offset - remainder,
                                                   .range = mapped + remainder};
            // Keeps the exact offset and size rather than the rounded ones, for ResetBindings to
            // report as accessed.
            state.bound_buffers[state.num_bound_buffers++] = {buffer, offset, mapped, written};
            // The shader is about to change this memory, so images cached over the same range must
            // not be taken as current.
            if (written) {
                GetTextureCache().InvalidateMemoryFromGPU(base, mapped);
            }
            // Accumulates with |= so that a later buffer without a conflict does not cancel the
            // barrier an earlier one needs.
            state.barrier_needed |= runtime.IsBufferAccessed(buffer, offset, mapped, written);
            break;
        }
        case Shader::BufferType::Flatbuf: {
            const std::span<const u32> words = info.CurrentFlatWords();
            if (words.empty()) {
                break;
            }
            const u64 bytes = words.size_bytes();
            buffer_info =
                vk::DescriptorBufferInfo{.buffer = stream.Handle(),
                                         .offset = stream.Copy(words.data(), bytes, alignment),
                                         .range = bytes};
            break;
        }
        case Shader::BufferType::BdaPagetable:
            whole(buffer_cache.PageTable());
            break;
        case Shader::BufferType::FaultBuffer:
            whole(buffer_cache.Faults().FaultBuffer());
            break;
        case Shader::BufferType::GdsBuffer: {
            const VideoCore::Buffer& gds = buffer_cache.Gds();
            whole(gds);
            // Checked as a write whatever the resource declares, so an earlier access to it leads
            // to a barrier.
            state.barrier_needed |= runtime.IsBufferAccessed(&gds, 0, gds.SizeBytes(), true);
            break;
        }
        case Shader::BufferType::SharedMemory: {
            // Uses this thread's compute registers if it has set any, otherwise those of the queue
            // being served. A negative serving_queue falls back to queue 0.
            const AmdGpu::ComputeProgram& cs =
                stage_cs != nullptr
                    ? *stage_cs
                    : liverpool->queues[std::max(liverpool->serving_queue, 0)].compute_registers;
            const u64 groups = u64{cs.dim_x} * cs.dim_y * cs.dim_z;
            // The register field counts blocks of 512 bytes, and every workgroup gets its own
            // share. A dispatch of 8 x 4 x 1 groups with a field of 2 needs 32 * 1024 = 32768
            // bytes.
            const u64 bytes = groups * (Bits(cs.rsrc2, 15, 9) * 512ull);
            // One dispatch may take at most a quarter of the stream buffer.
            if (bytes == 0 || bytes > stream.SizeBytes() / 4) {
                LOG_ERROR("Render.Vulkan",
                          "Local data share of {} bytes for shader {:#x} bound as null", bytes,
                          info.program_hash);
                break;
            }
            const auto [pointer, offset] = stream.Map(bytes, alignment, true);
            ASSERT_MSG(pointer != nullptr, "Failed to map {:#x} bytes", bytes);
            // Stream memory is reused, so it is cleared before the shader can see earlier
            // contents.
            std::memset(pointer, 0, bytes);
            stream.Commit();
            buffer_info = vk::DescriptorBufferInfo{
                .buffer = stream.Handle(), .offset = offset, .range = bytes};
            break;
        }
        case Shader::BufferType::UserClipPlanes: {
            const AmdGpu::Regs& regs = GuestRegs();
            // With none of the six plane enable bits set the descriptor stays null.
            if (Bits(regs.reg_array[Reg::PaClClipCntl], 0, 6) == 0) {
                break;
            }
            // Six planes of four dwords, 96 bytes, copied in one go from consecutive registers.
            constexpr u64 kPlaneBytes = 6 * 4 * sizeof(u32);
            buffer_info = vk::DescriptorBufferInfo{
                .buffer = stream.Handle(),
                .offset = stream.Copy(&regs.reg_array[Reg::PaClUcp0X], kPlaneBytes, alignment),
                .range = kPlaneBytes};
            break;
        }
        default:
            UNREACHABLE_MSG("Unexpected buffer type {}", static_cast<u32>(resource.binding_kind));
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
        // Counts buffers alone and selects the push-data offset slot, whereas unified numbers the
        // descriptor bindings.
        ++bindings.buffer;
    }
}

} // namespace Vulkan
