// The vertex and index buffers of a draw.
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

// Works out what EmitVertexBuffers will bind, without recording any command. The lists and counts
// are reset first, so an early return leaves the draw with no vertex buffers instead of those of
// the previous draw. Guest buffers are merged into ranges, each range is obtained once from the
// buffer cache, and every binding is then placed inside its range.
void Rasterizer::ResolveVertexBuffers(const GraphicsPipeline* pipeline, const PreparedDraw*) {
    DrawState& state = *draw;
    state.vertex_attributes.clear();
    state.vertex_bindings.clear();
    state.num_vertex_buffers = 0;
    state.num_vertex_ranges = 0;
    // The local lists have a fixed capacity, so a fetch shader with too many attributes is treated
    // like a missing one.
    if (!pipeline->fetch_shader || pipeline->fetch_shader->attributes.size() > kMaxVertexInputs) {
        return;
    }
    const AmdGpu::Regs& regs = GuestRegs();
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    VertexInputList<AmdGpu::Buffer> guest_buffers;
    // Fills vertex_bindings and guest_buffers in parallel: entry i of one describes entry i of the
    // other, which the last loop depends on.
    pipeline->GetVertexInputs(state.vertex_attributes, state.vertex_bindings, divisors,
                              guest_buffers, regs.reg_array[Reg::VgtInstanceStepRate0],
                              regs.reg_array[Reg::VgtInstanceStepRate1]);
    if (guest_buffers.empty()) {
        return;
    }

    // Overlapping or touching guest buffers are obtained as one range.
    struct Range {
        // begin and end are guest addresses, end exclusive. offset is where begin lies in the host
        // buffer, and obtained is how many bytes from begin are really backed.
        u64 begin;
        u64 end;
        const VideoCore::Buffer* buffer;
        u64 offset;
        u64 obtained;
    };
    // A stride of zero counts as one byte per record, so 64 records span 64 bytes and are not
    // mistaken for an empty buffer.
    const auto guest_size = [](const AmdGpu::Buffer& buffer) {
        return u64{std::max<u32>(buffer.Stride(), 1)} * buffer.NumRecords();
    };
    boost::container::static_vector<Range, kMaxVertexInputs> ranges;
    for (const AmdGpu::Buffer& buffer : guest_buffers) {
        if (buffer.base_address != 0 && guest_size(buffer) != 0) {
            ranges.push_back({buffer.base_address, buffer.base_address + guest_size(buffer)});
        }
    }
    // With the ranges ordered by begin, a new range can only meet the last merged one, so a single
    // pass is enough.
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
        return a.begin < b.begin;
    });
    boost::container::static_vector<Range, kMaxVertexInputs> merged;
    for (const Range& range : ranges) {
        // The comparison includes equality, so 0x1000-0x1100 and 0x1100-0x1200 become
        // 0x1000-0x1200. Taking the larger end matters when a range lies wholly inside the
        // previous one.
        if (!merged.empty() && range.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    VideoCore::BufferCache& buffer_cache = GetBufferCache();
    for (Range& range : merged) {
        // Only the mapped start of a range is obtained, up to the size cap. The binding loop
        // treats the rest as absent.
        const u64 mapped =
            std::min<u64>(Core::Memory()->ClampRangeSize(range.begin, range.end - range.begin),
                          kMaxGuestBufferBytes);
        range.obtained = mapped;
        range.buffer = nullptr;
        // An unmapped range keeps its null buffer, which the binding loop checks, and takes no
        // entry in vertex_ranges.
        if (mapped == 0) {
            continue;
        }
        const auto [buffer, offset] =
            buffer_cache.ObtainBuffer(range.begin, static_cast<u32>(mapped), false, false);
        range.buffer = buffer;
        range.offset = offset;
        state.vertex_ranges[state.num_vertex_ranges++] = {buffer, offset, mapped, false};
        state.barrier_needed |= runtime.IsBufferAccessed(buffer, offset, mapped, false);
    }

    // Each guest buffer is bound at its binding number, inside what was obtained.
    state.vertex_buffers.fill(vk::Buffer{});
    // These defaults remain for gaps between binding numbers and for buffers skipped below. Vulkan
    // requires offset zero wherever the buffer handle is null.
    state.vertex_offsets.fill(0);
    state.vertex_sizes.fill(VK_WHOLE_SIZE);
    state.vertex_strides.fill(0);
    for (std::size_t i = 0; i < guest_buffers.size(); ++i) {
        const AmdGpu::Buffer& guest = guest_buffers[i];
        const u32 binding = state.vertex_bindings[i].binding;
        // Covers the highest binding number, not the number of buffers: bindings 0 and 3 give 4,
        // and slots 1 and 2 stay null.
        state.num_vertex_buffers = std::max(state.num_vertex_buffers, binding + 1);
        state.vertex_strides[binding] = guest.Stride();
        const u64 base = guest.base_address;
        const auto range = std::find_if(merged.begin(), merged.end(), [base](const Range& r) {
            return r.begin <= base && base < r.end;
        });
        // The last test also protects the subtraction for the size below: a base beyond the
        // obtained bytes would make it wrap around.
        if (base == 0 || guest_size(guest) == 0 || range == merged.end() ||
            range->buffer == nullptr || base - range->begin >= range->obtained) {
            continue;
        }
        state.vertex_buffers[binding] = range->buffer->Handle();
        // If the range begins at 0x1000 with offset 0x200 and 0x120 bytes obtained, a 0x100 byte
        // buffer at 0x1040 gets offset 0x240 and size 0xE0, cut where the obtained bytes end.
        state.vertex_offsets[binding] = range->offset + (base - range->begin);
        state.vertex_sizes[binding] =
            std::min(guest_size(guest), range->obtained - (base - range->begin));
    }
}

// Records what ResolveVertexBuffers left in draw, so that has to run first. The lambdas capture
// copies, and resolving another draw cannot change what they bind.
void Rasterizer::EmitVertexBuffers() {
    const DrawState& state = *draw;
    const u32 count = state.num_vertex_buffers;
    // With dynamic vertex input the strides travel in the binding descriptions, so the plain bind
    // call is enough. The layout is set even when count is zero, which replaces the attributes of
    // an earlier draw.
    if (scheduler.GetInstance().IsVertexInputDynamicStateSupported()) {
        scheduler.Record([bindings = state.vertex_bindings,
                          attributes = state.vertex_attributes](vk::CommandBuffer cmdbuf) {
            cmdbuf.setVertexInputEXT(static_cast<u32>(bindings.size()), bindings.data(),
                                     static_cast<u32>(attributes.size()), attributes.data());
        });
        if (count != 0) {
            scheduler.Record([count, buffers = state.vertex_buffers,
                              offsets = state.vertex_offsets](vk::CommandBuffer cmdbuf) {
                cmdbuf.bindVertexBuffers(0, count, buffers.data(), offsets.data());
            });
        }
        return;
    }
    // Here the layout is not set dynamically, so strides and sizes are passed along with the
    // buffers.
    if (count != 0) {
        scheduler.Record([count, buffers = state.vertex_buffers, offsets = state.vertex_offsets,
                          sizes = state.vertex_sizes,
                          strides = state.vertex_strides](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindVertexBuffers2(0, count, buffers.data(), offsets.data(), sizes.data(),
                                      strides.data());
        });
    }
}

// index_offset counts indices, not bytes. Fills index_state and index_range for EmitIndexBuffer
// and for barrier handling, and records no command itself.
void Rasterizer::ResolveIndexBuffer(u32 index_offset) {
    DrawState& state = *draw;
    const AmdGpu::Regs& regs = GuestRegs();
    const bool wide = Bits(regs.reg_array[Reg::VgtDmaIndexType], 0, 2) != 0;
    const u64 index_size = wide ? 4 : 2;
    // The high register adds eight bits above the low word, and bit 0 is cleared to keep the
    // address 2-byte aligned: high 0x1 and low 0x2001 give 0x100002000.
    const u64 base = (u64{regs.reg_array[Reg::VgtDmaBaseHi] & 0xFF} << 32) |
                     (regs.reg_array[Reg::VgtDmaBase] & ~1u);
    const u64 address = base + u64{index_offset} * index_size;
    const u64 size = u64{regs.reg_array[Reg::VgtNumIndices]} * index_size;
    const u64 mapped = size == 0 ? 0
                                 : std::min<u64>(Core::Memory()->ClampRangeSize(address, size),
                                                 kMaxGuestBufferBytes);
    state.index_state.type = wide ? 1 : 0;
    // Stays empty on the zero-index path below, which uses the stream buffer and no guest range.
    state.index_range = {};
    // Less than one whole index counts as nothing, for example 2 mapped bytes with 4-byte indices.
    if (mapped < index_size) {
        // Nothing of it is readable: the indices read as zero.
        static constexpr std::array<u8, 4> kZeroIndex{};
        VideoCore::StreamBuffer& stream = GetBufferCache().Stream();
        state.index_state.buffer = stream.Handle();
        state.index_state.offset = stream.Copy(kZeroIndex.data(), index_size, index_size);
        return;
    }
    const auto [buffer, offset] =
        GetBufferCache().ObtainBuffer(address, static_cast<u32>(mapped), false, false);
    state.barrier_needed |= runtime.IsBufferAccessed(buffer, offset, mapped, false);
    state.index_range = {buffer, offset, mapped, false};
    state.index_state.buffer = buffer->Handle();
    state.index_state.offset = offset;
}

void Rasterizer::EmitIndexBuffer() {
    // Copied by value, so the recorded command does not depend on draw afterwards.
    const DrawState::IndexState index = draw->index_state;
    scheduler.Record([index](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindIndexBuffer(index.buffer, index.offset,
                               index.type != 0 ? vk::IndexType::eUint32 : vk::IndexType::eUint16);
    });
}

void Rasterizer::BindIndexBuffer(u32 index_offset) {
    // Must come first, as EmitIndexBuffer reads the index_state that is filled here.
    ResolveIndexBuffer(index_offset);
    EmitIndexBuffer();
}

} // namespace Vulkan
