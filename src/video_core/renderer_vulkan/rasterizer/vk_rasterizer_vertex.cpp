// The vertex and index buffers of a draw.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <xxhash.h>

#include "common/assert.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/rasterizer/vk_cloth_trace.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

namespace Reg = AmdGpu::Reg;
using GuestBits::Bits;

// Turns a guest draw's vertex and index buffers into Vulkan bindings in two stages. The resolve
// methods read the guest registers and descriptors, obtain the memory from the buffer cache and
// leave handles, offsets and sizes in the shared DrawState behind draw. The emit methods read that
// state and record the bind commands with the scheduler, so a resolve has to run before its emit.
// The resolve methods also add to barrier_needed and list the ranges the draw reads, which the
// emit methods do not look at. Vertex inputs come from a prepared draw when it fits the pipeline,
// else from the pipeline itself.
constexpr std::size_t kFragmentSlot = 0;
// Both slots index GraphicsPipeline::stages, where an entry may be null; the trace then reports
// hash 0.
constexpr std::size_t kVertexSlot = 3;

// The byte size of a guest vertex buffer, in 64 bits so that no product wraps.
u64 VertexGuestBytes(const AmdGpu::Buffer& buffer) {
    // A stride of 0 counts as 1, so 100 records of stride 0 give 100 bytes, not an empty buffer.
    // Only zero records make the result 0.
    return u64{std::max<u32>(buffer.Stride(), 1)} * buffer.NumRecords();
}

// MergedRanges and the binding loop of ResolveVertexBuffers must agree on this test: a buffer left
// out of the ranges but not skipped in the loop would fail the assertion there.
bool IsNullBuffer(const AmdGpu::Buffer& buffer) {
    return buffer.base_address == 0 || VertexGuestBytes(buffer) == 0;
}

// Which vertex and pixel shaders read the traced range, reported every 5 s.
struct VertexTrace {
    std::mutex mutex;
    // Keyed by vertex hash, then pixel hash, and emptied after each report, so the counts cover
    // one interval.
    std::map<std::pair<u64, u64>, u64> seen;
    std::chrono::steady_clock::time_point last{};
    bool started = false;
};

// Counts one draw for the shader pair and prints when 5 s have passed since the last report.
// Nothing runs on a timer: a report waits for the next traced draw, and its example buffer is the
// one that draw passed in.
void TraceVertexBuffer(u64 vs_hash, u64 ps_hash, const AmdGpu::Buffer& buffer) {
    static VertexTrace trace;
    std::scoped_lock lock{trace.mutex};
    ++trace.seen[{vs_hash, ps_hash}];
    const auto now = std::chrono::steady_clock::now();
    // The first call starts the interval. Without this, the default time point would lie so far
    // back that the first draw could be reported alone.
    if (!trace.started) {
        trace.started = true;
        trace.last = now;
    }
    if (now - trace.last < std::chrono::seconds{5}) {
        return;
    }
    trace.last = now;
    std::string pairs;
    for (const auto& [key, count] : trace.seen) {
        pairs += fmt::format(" vs {:08x} ps {:08x} x{}", key.first, key.second, count);
    }
    std::printf("Vertex trace (5 s):%s (e.g. %#llx size %llu stride %u)\n", pairs.c_str(),
                static_cast<unsigned long long>(buffer.base_address),
                static_cast<unsigned long long>(VertexGuestBytes(buffer)), buffer.Stride());
    std::fflush(stdout);
    trace.seen.clear();
}

// A guest range of one or more merged vertex buffers and where it was obtained.
struct BufferRange {
    u64 begin = 0;
    u64 end = 0;
    // Stays null when nothing of the range could be obtained; the buffers inside it are then bound
    // as null.
    const VideoCore::Buffer* buffer = nullptr;
    // Where begin lies inside buffer, so a guest address a in the range is at offset + (a -
    // begin).
    u64 offset = 0;
    // Bytes from begin that guest memory maps and the buffer cache holds.
    u64 obtained = 0;
};

// Sorted, with overlapping and touching ranges merged.
boost::container::static_vector<BufferRange, kMaxVertexInputs> MergedRanges(
    const VertexInputList<AmdGpu::Buffer>& guest_buffers) {
    boost::container::static_vector<BufferRange, kMaxVertexInputs> ranges;
    for (const AmdGpu::Buffer& buffer : guest_buffers) {
        if (!IsNullBuffer(buffer)) {
            ranges.push_back({.begin = buffer.base_address,
                              .end = buffer.base_address + VertexGuestBytes(buffer)});
        }
    }
    // The merge below compares a range with the last merged one only, which is enough just because
    // the begins ascend.
    std::sort(ranges.begin(), ranges.end(),
              [](const BufferRange& a, const BufferRange& b) { return a.begin < b.begin; });
    boost::container::static_vector<BufferRange, kMaxVertexInputs> merged;
    for (const BufferRange& range : ranges) {
        if (!merged.empty() && range.begin <= merged.back().end) {
            // The maximum is needed because a range may lie wholly inside the one before; taking
            // its end would shorten the merged range.
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

// The merged ranges a prepared draw found.
boost::container::static_vector<BufferRange, kMaxVertexInputs> PreparedRanges(
    const PreparedVertexInputs& inputs) {
    boost::container::static_vector<BufferRange, kMaxVertexInputs> ranges;
    // The second bound keeps a larger range_count from overrunning the fixed capacity. Buffer,
    // offset and obtained keep their defaults, since only the addresses are taken from the
    // prepared draw.
    for (u32 i = 0; i < inputs.range_count && i < kMaxVertexInputs; ++i) {
        ranges.push_back({.begin = inputs.ranges[i].begin, .end = inputs.ranges[i].end});
    }
    return ranges;
}

} // namespace

// Returns false when the vertex inputs cannot be used. A draw without vertex buffers is a success
// with num_vertex_buffers left at 0. That count is set last, so a failed resolve leaves no buffers
// for EmitVertexBuffers to bind.
bool Rasterizer::ResolveVertexBuffers(const AmdGpu::Regs& regs, const GraphicsPipeline* pipeline,
                                      const PreparedDraw* prepared) {
    DrawState& state = *draw;
    // The state still holds the previous draw's values, and the early returns below rely on it
    // being emptied first.
    state.vertex_attributes.clear();
    state.vertex_bindings.clear();
    state.num_vertex_buffers = 0;
    state.num_vertex_ranges = 0;
    // BindResources refuses a draw with more vertex inputs than the arrays hold.
    if (!pipeline->fetch_shader || pipeline->fetch_shader->attributes.size() > kMaxVertexInputs) {
        return true;
    }
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    VertexInputList<AmdGpu::Buffer> guest_buffers;
    const PreparedVertexInputs* inputs = prepared != nullptr ? &prepared->vertex : nullptr;
    // A prepared draw is taken only when it is marked valid and has as many attributes as the
    // fetch shader; otherwise everything is worked out from the pipeline and the registers.
    if (inputs != nullptr && inputs->valid != 0 &&
        inputs->attribute_count == pipeline->fetch_shader->attributes.size()) {
        const u32 count = inputs->attribute_count;
        state.vertex_attributes.assign(inputs->attributes, inputs->attributes + count);
        state.vertex_bindings.assign(inputs->bindings, inputs->bindings + count);
        guest_buffers.assign(inputs->buffers, inputs->buffers + count);
        VertexInputList<VertexBindingCheck> checks;
        for (const vk::VertexInputBindingDescription2EXT& binding : state.vertex_bindings) {
            checks.push_back({binding.binding, binding.stride,
                              binding.inputRate == vk::VertexInputRate::eInstance,
                              binding.divisor});
        }
        // The prepared path does not go through GetVertexInputs, so its bindings are checked here
        // against what the device supports.
        if (!VertexBindingsUsable(pipeline->instance, {checks.data(), checks.size()})) {
            state.vertex_attributes.clear();
            state.vertex_bindings.clear();
            return false;
        }
    } else {
        // From here on, a null inputs means that the prepared hash and ranges must not be used
        // either, even if a prepared draw was passed in.
        inputs = nullptr;
        if (!pipeline->GetVertexInputs(state.vertex_attributes, state.vertex_bindings, divisors,
                                       guest_buffers, regs.reg_array[Reg::VgtInstanceStepRate0],
                                       regs.reg_array[Reg::VgtInstanceStepRate1])) {
            return false;
        }
    }
    if (guest_buffers.empty()) {
        return true;
    }
    // The identity covers the buffer descriptors, not the vertices they point to: rewriting the
    // vertices in place keeps it, while moving a buffer changes it.
    if (state.want_vertex_identity) {
        state.motion_object =
            inputs != nullptr ? inputs->buffers_hash
                              : XXH3_64bits(guest_buffers.data(),
                                            guest_buffers.size() * sizeof(AmdGpu::Buffer));
    }
    if (state.capture_vertex_buffers && FrameCapture::state.load(std::memory_order_relaxed) != 0) {
        for (const AmdGpu::Buffer& buffer : guest_buffers) {
            std::array<char, 96> text{};
            std::snprintf(text.data(), text.size(), "\n  gb vb at %#llx size %u stride %u",
                          static_cast<unsigned long long>(buffer.base_address),
                          static_cast<u32>(VertexGuestBytes(buffer)), buffer.Stride());
            FrameCapture::Note(text.data());
        }
    }

    const BindRange& traced = TracedBindRange();
    // An end of 0 means that no range is traced. The test below treats both ranges as half-open,
    // so a buffer that ends exactly where the traced range starts is no hit, and the first hit
    // stands for the whole draw.
    if (traced.end != 0) {
        const auto hit = std::find_if(
            guest_buffers.begin(), guest_buffers.end(), [&traced](const AmdGpu::Buffer& buffer) {
                return buffer.base_address < traced.end &&
                       traced.start < buffer.base_address + VertexGuestBytes(buffer);
            });
        if (hit != guest_buffers.end()) {
            const Shader::Info* vs = pipeline->stages[kVertexSlot];
            const Shader::Info* ps = pipeline->stages[kFragmentSlot];
            TraceVertexBuffer(vs != nullptr ? vs->program_hash : 0,
                              ps != nullptr ? ps->program_hash : 0, *hit);
        }
    }

    // Each distinct guest range is obtained once, as far as guest memory
    // maps it; nothing of an unmapped range is.
    auto ranges = inputs != nullptr ? PreparedRanges(*inputs) : MergedRanges(guest_buffers);
    VideoCore::BufferCache& buffer_cache = GetBufferCache();
    for (BufferRange& range : ranges) {
        // What is obtained can be shorter than the range, when its mapping ends early or the cap
        // applies. The cap is applied before the size is narrowed to 32 bits for the cache.
        range.obtained = std::min<u64>(
            Core::Memory()->ClampRangeSize(range.begin, range.end - range.begin),
            kMaxGuestBufferBytes);
        // The buffer stays null, and the range takes no entry in vertex_ranges. That list
        // therefore holds obtained ranges only, and its indices need not match those of ranges.
        if (range.obtained == 0) {
            continue;
        }
        const auto [buffer, offset] =
            buffer_cache.ObtainBuffer(range.begin, static_cast<u32>(range.obtained), false, false);
        range.buffer = buffer;
        range.offset = offset;
        state.vertex_ranges[state.num_vertex_ranges++] = {buffer, offset, range.obtained, false};
        // Or-ed in, so that a barrier another resource of the draw has already asked for is kept.
        state.barrier_needed |= runtime.IsBufferAccessed(buffer, offset, range.obtained, false);
    }

    // Guest buffer i is bound at binding i, inside what its range obtained;
    // a null or unobtained one binds the null buffer.
    for (std::size_t i = 0; i < guest_buffers.size(); ++i) {
        const AmdGpu::Buffer& guest = guest_buffers[i];
        const u64 base = guest.base_address;
        // These defaults describe a null binding. Its size and stride stay those of the guest, and
        // EmitVertexBuffers replaces the size when the handle is null.
        state.vertex_buffers[i] = vk::Buffer{};
        state.vertex_offsets[i] = 0;
        state.vertex_sizes[i] = VertexGuestBytes(guest);
        state.vertex_strides[i] = guest.Stride();
        if (IsNullBuffer(guest)) {
            continue;
        }
        const auto range = std::find_if(ranges.begin(), ranges.end(), [base](const BufferRange& r) {
            return r.begin <= base && base < r.end;
        });
        // A buffer that is not null has its base in one of the ranges, as they were built from the
        // same buffers; with a prepared draw this relies on its ranges covering its buffers.
        ASSERT(range != ranges.end());
        // The second test catches a buffer that starts beyond the obtained part of its range;
        // without it the subtraction for the size below would wrap.
        if (range->buffer == nullptr || base - range->begin >= range->obtained) {
            continue;
        }
        state.vertex_buffers[i] = range->buffer->Handle();
        state.vertex_offsets[i] = range->offset + (base - range->begin);
        // With a range at 0x1000 of which 0x300 bytes were obtained, a buffer at 0x1200 of 0x200
        // bytes is bound 0x200 past the range's offset and cut to 0x100 bytes.
        state.vertex_sizes[i] = std::min(VertexGuestBytes(guest), range->obtained - (base - range->begin));
    }
    // Null buffers are counted too, so the index of a buffer remains its binding number.
    state.num_vertex_buffers = static_cast<u32>(guest_buffers.size());
    return true;
}

// Records the vertex input description where it is dynamic state, then the buffers. Commands may
// run after the draw state has been reused, so the arrays they point to are stored with the
// scheduler, not referenced in state.
void Rasterizer::EmitVertexBuffers() {
    const DrawState& state = *draw;
    const u32 count = state.num_vertex_buffers;
    const u32 binding_count = static_cast<u32>(state.vertex_bindings.size());
    const u32 attribute_count = static_cast<u32>(state.vertex_attributes.size());
    // A binding or attribute description takes 32 bytes, and so do the four 8-byte words of one
    // buffer. For 3 buffers, 3 bindings and 5 attributes this asks for 11 * 32 + 128 = 480 bytes.
    scheduler.ReserveRecordData((count + binding_count + attribute_count) * 32 + 128);

    const bool dynamic_input = scheduler.GetInstance().IsVertexInputDynamicStateSupported();
    // The vertex input of the draw before stays in place when it is the same.
    if (dynamic_input &&
        scheduler.GetDynamicState().RecordsVertexInput(
            {state.vertex_bindings.data(), binding_count},
            {state.vertex_attributes.data(), attribute_count})) {
        const auto* bindings = static_cast<const vk::VertexInputBindingDescription2EXT*>(
            scheduler.StoreRecordData(state.vertex_bindings.data(),
                                      binding_count * sizeof(state.vertex_bindings[0])));
        const auto* attributes = static_cast<const vk::VertexInputAttributeDescription2EXT*>(
            scheduler.StoreRecordData(state.vertex_attributes.data(),
                                      attribute_count * sizeof(state.vertex_attributes[0])));
        scheduler.Record([bindings, binding_count, attributes,
                          attribute_count](vk::CommandBuffer cmdbuf) {
            cmdbuf.setVertexInputEXT(binding_count, bindings, attribute_count, attributes);
        });
    }
    // This comes after the vertex input: a draw without buffers still has to replace the
    // description an earlier draw left.
    if (count == 0) {
        return;
    }
    // The buffers, offsets, sizes and (without dynamic vertex input, where
    // the binding descriptions hold them) strides are stored as one block of
    // `count` words each. The sizes keep every fetch inside what the buffer
    // cache obtained; a null buffer is bound whole, as Vulkan asks.
    constexpr std::size_t kWord = sizeof(vk::DeviceSize);
    static_assert(sizeof(vk::Buffer) == kWord);
    const std::size_t array_bytes = count * kWord;
    const u32 arrays = dynamic_input ? 3 : 4;
    // Sized for the largest count with all four arrays, but packed by the actual count. With 3
    // buffers, handles start at byte 0, offsets at 24, sizes at 48 and strides at 72; the first 72
    // or 96 bytes are stored.
    alignas(kWord) std::array<std::byte, 4 * kMaxVertexInputs * kWord> block;
    std::byte* const word = block.data();
    for (u32 i = 0; i < count; ++i) {
        const vk::DeviceSize size = state.vertex_buffers[i] ? state.vertex_sizes[i] : VK_WHOLE_SIZE;
        std::memcpy(word + i * kWord, &state.vertex_buffers[i], kWord);
        std::memcpy(word + array_bytes + i * kWord, &state.vertex_offsets[i], kWord);
        std::memcpy(word + 2 * array_bytes + i * kWord, &size, kWord);
        if (!dynamic_input) {
            std::memcpy(word + 3 * array_bytes + i * kWord, &state.vertex_strides[i], kWord);
        }
    }
    const auto* stored = static_cast<const std::byte*>(
        scheduler.StoreRecordData(block.data(), arrays * array_bytes));
    const auto* buffers = reinterpret_cast<const vk::Buffer*>(stored);
    const auto* offsets = reinterpret_cast<const vk::DeviceSize*>(stored + array_bytes);
    const auto* stored_sizes = reinterpret_cast<const vk::DeviceSize*>(stored + 2 * array_bytes);
    // Null strides tell bindVertexBuffers2 to leave the strides alone, which is right only when
    // the vertex input set above supplies them. It also avoids pointing at a fourth array that was
    // not stored.
    const auto* strides =
        dynamic_input ? nullptr
                      : reinterpret_cast<const vk::DeviceSize*>(stored + 3 * array_bytes);
    scheduler.Record([count, buffers, offsets, stored_sizes, strides](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindVertexBuffers2(0, count, buffers, offsets, stored_sizes, strides);
    });
}

// Finds the index data of a draw, starting index_offset indices into the guest's index buffer, and
// leaves its type, buffer and offset for EmitIndexBuffer.
void Rasterizer::ResolveIndexBuffer(const AmdGpu::Regs& regs, u32 index_offset) {
    DrawState& state = *draw;
    const bool wide = Bits(regs.reg_array[Reg::VgtDmaIndexType], 0, 2) != 0;
    const u64 index_size = wide ? 4 : 2;
    // Address and size in 64 bits: the guest's offset and count may be any
    // 32-bit values.
    const u64 base = (u64{regs.reg_array[Reg::VgtDmaBaseHi] & 0xFF} << 32) |
                     (regs.reg_array[Reg::VgtDmaBase] & ~1u);
    const u64 address = base + u64{index_offset} * index_size;
    const u64 size = u64{regs.reg_array[Reg::VgtNumIndices]} * index_size;
    const u64 mapped = size == 0 ? 0
                                 : std::min<u64>(Core::Memory()->ClampRangeSize(address, size),
                                                 kMaxGuestBufferBytes);
    state.index_state.type = wide ? 1 : 0;
    // Cleared first, so that the path without guest memory below does not leave the previous
    // draw's range behind.
    state.index_range = {};
    // Also taken when the draw has no indices, since mapped is then 0. At least one whole index
    // has to be mapped for the guest buffer to be used.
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
    // Copied out of the draw state, and the command captures its fields by value, so a later draw
    // may overwrite the state before the command runs.
    const DrawState::IndexState index = draw->index_state;
    const vk::IndexType type = index.type != 0 ? vk::IndexType::eUint32 : vk::IndexType::eUint16;
    // The binding of the draw before stays in place when it is the same.
    if (!scheduler.GetDynamicState().RecordsIndexBuffer(index.buffer, index.offset, type)) {
        return;
    }
    scheduler.Record([buffer = index.buffer, offset = index.offset, type](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindIndexBuffer(buffer, offset, type);
    });
}

} // namespace Vulkan
