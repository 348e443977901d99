// The draw-preparation worker: replays a submission on its own registers and
// fills the records of its draws.
#include "video_core/renderer_vulkan/rasterizer/vk_draw_prep_worker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <xxhash.h>

#include "shader_recompiler/frontend/fetch_shader.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/rasterizer/vk_texture_binding.h"

namespace Vulkan {

namespace {

// Bounds what the pool keeps: ReturnChunks frees a chunk that comes back once this many lie in the
// list.
constexpr std::size_t kMaxPooledChunks = 256;

// One list shared by the pooled arenas. A chunk may be taken by one thread and given back by
// another, hence the mutex.
struct ChunkPool {
    std::mutex mutex;
    std::vector<std::unique_ptr<u32[]>> free;
};

ChunkPool& Pool() {
    static ChunkPool pool;
    return pool;
}

// QUARN_CPU_TRIMS: on unless it begins with '0'. The key is hashed here so
// that the GPU command thread only compares keys.
bool HashKeysAhead() {
    // Read on the first call and kept, so changing the variable later has no effect.
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_CPU_TRIMS");
        return value == nullptr || value[0] != '0';
    }();
    return enabled;
}

// The host format of a vertex attribute's V#, or eUndefined.
vk::Format VertexFormat(const AmdGpu::Buffer& buffer) {
    u32 data = static_cast<u32>(buffer.data_format);
    u32 number = static_cast<u32>(buffer.num_format);
    // Formats in this set turn number format 0 into 4, the rest leave it 0: data 4 with number 0
    // is looked up as (4, 4), data 8 with number 0 as (9, 0).
    const bool wide = data == 4 || data == 11 || data == 13 || data == 14;
    const u32 raw_data = data;
    // Formats 7 and 8 are looked up as 6 and 9. The number format is remapped separately below, so
    // 7 with number 2 becomes (6, 4).
    if (data == 7) {
        data = 6;
    } else if (data == 8) {
        data = 9;
    }
    switch (number) {
    case 0:
        number = wide ? 4 : 0;
        break;
    case 2:
        number = 4;
        break;
    case 3:
    case 6:
        number = 5;
        break;
    case 7:
        number = raw_data == 1 ? 4 : 7;
        break;
    default:
        break;
    }
    return LiverpoolToVK::TrySurfaceFormat(static_cast<AmdGpu::DataFormat>(data),
                                           static_cast<AmdGpu::NumberFormat>(number));
}

// The V# of a resource that is not guest memory.
AmdGpu::Buffer PlaceholderBuffer() {
    // Stands in the buffer array so that its entries keep the same indices as the shader's buffer
    // resources.
    AmdGpu::Buffer buffer{};
    constexpr std::array<u64, 2> kWords{1, 0};
    static_assert(sizeof(buffer) == sizeof(kWords));
    std::memcpy(&buffer, kWords.data(), sizeof(buffer));
    return buffer;
}

// A stride of 0 counts as 1, which makes the record count a byte count: 100 records give 100 bytes
// with stride 0 and 1600 with stride 16. The product is taken in 64 bits so that it cannot wrap at
// 4 GiB.
u64 WorkerGuestBytes(const AmdGpu::Buffer& buffer) {
    return u64{buffer.NumRecords()} * std::max<u32>(buffer.Stride(), 1);
}

} // namespace

// Both CountDrawPackets and the replay in Prepare number draws with this test. An opcode added
// here must be one PrepareRecord can handle, since it shifts the index of the draws after it.
bool IsPreparedDrawOpcode(u32 opcode) {
    using Op = AmdGpu::PM4ItOpcode;
    const auto op = static_cast<Op>(opcode);
    return op == Op::DrawIndex2 || op == Op::DrawIndexAuto || op == Op::DrawIndexOffset2;
}

u32 CountDrawPackets(std::span<const u32> commands) {
    u32 count = 0;
    WalkPackets(commands, [&count](std::span<const u32> packet) {
        // The opcode sits in bits 8-15 of the packet's first dword: 0xC0012D00 gives 0x2D.
        count += IsPreparedDrawOpcode((packet[0] >> 8) & 0xFF) ? 1 : 0;
    });
    return count;
}

bool PrepPoolEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_PREP_POOL");
        return value == nullptr || value[0] != '0';
    }();
    return enabled;
}

// The contents are not cleared: a pooled chunk still holds old records' data and a new one is
// uninitialised. The lock's scope ends before the allocation, so other threads don't wait for it.
std::unique_ptr<u32[]> TakeChunk() {
    {
        ChunkPool& pool = Pool();
        const std::scoped_lock lock{pool.mutex};
        if (!pool.free.empty()) {
            std::unique_ptr<u32[]> chunk = std::move(pool.free.back());
            pool.free.pop_back();
            return chunk;
        }
    }
    return std::make_unique_for_overwrite<u32[]>(kChunkDwords);
}

void ReturnChunks(std::vector<std::unique_ptr<u32[]>>& chunks) {
    ChunkPool& pool = Pool();
    const std::scoped_lock lock{pool.mutex};
    for (std::unique_ptr<u32[]>& chunk : chunks) {
        // Chunks not moved by the time the pool is full stay in the vector, and the clear below
        // frees them.
        if (pool.free.size() >= kMaxPooledChunks) {
            break;
        }
        pool.free.push_back(std::move(chunk));
    }
    chunks.clear();
}

// Returns room that stays at its address until the chunk is freed, as chunks are owned by pointer
// and don't grow. A request that doesn't fit the rest of the current chunk opens a new one and
// leaves that rest unused.
u32* FlatArena::Allocate(std::size_t dwords) {
    // Rounds up to an even dword, so that 64-bit values lie 8-byte aligned within the chunk: 5
    // becomes 6.
    used += used & 1;
    // An oversized request gets a block of its own, kept apart so that the pool only ever receives
    // chunks of kChunkDwords. The current chunk and `used` stay as they are for the next request.
    if (pooled && dwords > kChunkDwords) {
        big_chunks.push_back(std::make_unique_for_overwrite<u32[]>(dwords));
        return big_chunks.back().get();
    }
    if (chunks.empty() || used + dwords > kChunkDwords) {
        if (pooled) {
            chunks.push_back(TakeChunk());
        } else {
            // Without the pool an oversized request becomes the current chunk. `used` then exceeds
            // kChunkDwords, so the next request opens another.
            chunks.push_back(std::make_unique<u32[]>(std::max<std::size_t>(dwords, kChunkDwords)));
        }
        used = 0;
    }
    u32* const at = chunks.back().get() + used;
    used += dwords;
    return at;
}

// Passes ownership only: the blocks stay where they are, so pointers already stored in the records
// remain valid. With no chunk left, the next Allocate starts a new one.
void FlatArena::HandTo(PreparedSubmission& submission) {
    for (auto& chunk : chunks) {
        submission.chunks.push_back(std::move(chunk));
    }
    for (auto& chunk : big_chunks) {
        submission.big_chunks.push_back(std::move(chunk));
    }
    chunks.clear();
    big_chunks.clear();
    used = 0;
}

// Starts from the empty key and its own hash.
KeyHashMemo::KeyHashMemo() : last_hash{last.Hash()} {}

// Remembers one key, which pays off when successive draws share it: they cost a comparison instead
// of a hash.
u64 KeyHashMemo::Hash(const GraphicsPipelineKey& key) {
    if (!(key == last)) {
        last = key;
        last_hash = key.Hash();
    }
    return last_hash;
}

// Leaves `ranges` sorted and `merged` with disjoint ranges in ascending order. Ranges that merely
// touch are joined too: [0x100, 0x200), [0x200, 0x300) and [0x400, 0x500) give [0x100, 0x300) and
// [0x400, 0x500).
void MergeVertexRanges(std::vector<PreparedVertexInputs::Range>& ranges,
                       std::vector<PreparedVertexInputs::Range>& merged) {
    std::sort(ranges.begin(), ranges.end(),
              [](const auto& a, const auto& b) { return a.begin < b.begin; });
    merged.clear();
    for (const PreparedVertexInputs::Range& range : ranges) {
        if (merged.empty() || merged.back().end < range.begin) {
            merged.push_back(range);
        } else {
            // The maximum matters for a range inside the previous one: [0x200, 0x300) after
            // [0x100, 0x500) must not shorten it.
            merged.back().end = std::max(merged.back().end, range.end);
        }
    }
}

DrawPrepWorker::DrawPrepWorker(PipelineCache& cache, bool pooled, u32 index)
    : cache{cache}, regs{std::make_unique<AmdGpu::Regs>()},
      selection{std::make_unique<PipelineSelection>()}, arena{pooled} {
    // The selection points into this worker, at its registers and its context, so the worker must
    // outlive it and stay at its address.
    selection->regs = regs.get();
    selection->prep = &context;
    context.reader_slot = index;
}

DrawPrepWorker::~DrawPrepWorker() = default;

// Registers and hash carry over from one submission to the next, so submissions must come in order
// and be replayed whole, even where their draws are skipped.
void DrawPrepWorker::Prepare(PreparedSubmission& submission, const GpuPosition& gpu) {
    // Once the replay's hash is the scanner's at the same packet, the
    // scanner's hashes are the ones the replay would reach from there (the
    // same packets from the same hash): the worker then only applies the
    // registers. The scanner may finish while the worker replays.
    const auto scanner_ready = [&submission] {
        // The flag is loaded before the hashes are touched, and the size test keeps
        // `draw_hashes[index]` in range for every index below `draw_count`.
        return submission.draw_hashes_ready.load(std::memory_order_acquire) != 0 &&
               submission.draw_hashes.size() == submission.draw_count;
    };
    bool hashes_known = scanner_ready() && submission.hash_in == hash;
    u32 draw = 0;
    WalkPackets(submission.commands, [&](std::span<const u32> packet) {
        if (hashes_known) {
            // From here on `hash` is no longer updated and goes stale; records take the scanner's
            // value instead.
            AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(*regs, packet, nullptr);
        } else {
            AmdGpu::Liverpool::ApplyGraphicsRegisterPacket(*regs, packet, hash, nullptr);
        }
        if (!IsPreparedDrawOpcode((packet[0] >> 8) & 0xFF)) {
            return;
        }
        const u32 index = draw++;
        // The packet's registers are already applied at this point, so leaving early drops the
        // record but not the state that later draws build on.
        if (index >= submission.draw_count) {
            return;
        }
        if (!hashes_known && scanner_ready() && submission.draw_hashes[index] == hash) {
            hashes_known = true;
        }
        // A record the GPU command thread takes before it is ready is never
        // read again.
        if (gpu.Reaches(submission.seq, index)) {
            return;
        }
        PrepareRecord(submission.draws[index],
                      hashes_known ? submission.draw_hashes[index] : hash);
    });
    // Brings the stale hash up to the end of the submission, where the next one is compared with
    // its `hash_in`.
    if (hashes_known) {
        hash = submission.hash_out;
    }
    // Records may have been published before this. The submission takes over the memory they point
    // to, which must live as long as they do.
    arena.HandTo(submission);
    seq = submission.seq + 1;
}

// Fills one record from the current registers and publishes its state last. On a failed lookup the
// other fields are left untouched, so a reader must check the state first.
void DrawPrepWorker::PrepareRecord(PreparedDraw& record, u64 hash) {
    // The selection's fetch data need no clearing: the lookup leaves this
    // draw's there or none, and assigning them keeps the storage.
    context.Reset();
    if (!cache.PrepareGraphicsPipeline(*selection)) {
        record.PublishState(PreparedDraw::kFailed);
        return;
    }
    record.regs_hash = hash;
    record.key = selection->key;
    // Stays 0 when hashing ahead is switched off, so 0 does not describe the key.
    record.key_hash = HashKeysAhead() ? key_hash.Hash(record.key) : 0;
    record.stage_count = context.stage_count;
    for (u32 i = 0; i < context.stage_count; ++i) {
        const DrawPrepContext::Stage& entry = context.stages[i];
        PreparedStage& stage = record.stages[i];
        stage = PreparedStage{};
        stage.program = entry.program;
        stage.shader_key = entry.shader_key;
        stage.hw_stage = entry.hw_stage;
        stage.relative_base = entry.relative_base;
        // Copied because the context is reset for the next draw while the record lives on.
        stage.flat = arena.Copy(std::span<const u32>{entry.flat});
        stage.flat_count = static_cast<u32>(entry.flat.size());
        if (entry.info != nullptr) {
            PrepareResources(stage, *entry.info);
        }
    }
    PrepareVertexInputs(record);
    record.PublishState(PreparedDraw::kPrepared);
}

// Image hashes run parallel to the images, and each array follows the order of the shader's
// resource list, so a resource's index finds its entry. The scratch vectors are reused for every
// stage, hence the copies into the arena.
void DrawPrepWorker::PrepareResources(PreparedStage& stage, const Shader::Info& info) {
    auto& [images, hashes, samplers, buffers] = resource_scratch;
    images.clear();
    hashes.clear();
    samplers.clear();
    buffers.clear();
    for (const Shader::ImageResource& resource : info.images) {
        const AmdGpu::Image sharp = resource.GetSharp(info);
        images.push_back(sharp);
        hashes.push_back(ImageDescriptorHash(resource, sharp));
    }
    for (const Shader::SamplerResource& resource : info.samplers) {
        samplers.push_back(resource.GetSharp(info));
    }
    for (const Shader::BufferResource& resource : info.buffers) {
        buffers.push_back(resource.binding_kind == Shader::BufferType::Guest
                              ? resource.GetSharp(info)
                              : PlaceholderBuffer());
    }
    stage.images = arena.Copy(std::span<const AmdGpu::Image>{images});
    stage.image_hashes = arena.Copy(std::span<const u64>{hashes});
    stage.samplers = arena.Copy(std::span<const AmdGpu::Sampler>{samplers});
    stage.buffers = arena.Copy(std::span<const AmdGpu::Buffer>{buffers});
    stage.image_count = static_cast<u32>(images.size());
    stage.sampler_count = static_cast<u32>(samplers.size());
    stage.buffer_count = static_cast<u32>(buffers.size());
}

// Builds the vertex input state from the fetch shader's attributes. `valid` is set only at the
// very end, so an early return leaves the record without usable vertex inputs.
void DrawPrepWorker::PrepareVertexInputs(PreparedDraw& record) {
    using Range = PreparedVertexInputs::Range;
    auto& [attributes, bindings, buffers, ranges, merged, range_index] = vertex_scratch;
    PreparedVertexInputs& vertex = record.vertex;
    vertex = PreparedVertexInputs{};
    const Shader::Info* info = selection->infos[static_cast<std::size_t>(Shader::SwStage::Vertex)];
    if (!selection->fetch_shader || info == nullptr) {
        return;
    }
    attributes.clear();
    bindings.clear();
    buffers.clear();
    ranges.clear();
    range_index.clear();
    const u32 step_rate_0 = regs->reg_array[AmdGpu::Reg::VgtInstanceStepRate0];
    const u32 step_rate_1 = regs->reg_array[AmdGpu::Reg::VgtInstanceStepRate0 + 1];
    for (const Shader::Gcn::VertexAttribute& attribute : selection->fetch_shader->attributes) {
        const AmdGpu::Buffer buffer = attribute.GetSharp(*info);
        const vk::Format format = VertexFormat(buffer);
        // One attribute with an unknown format gives up the whole set. Data format 0 is let
        // through with eUndefined.
        if (format == vk::Format::eUndefined && buffer.data_format != 0) {
            return;
        }
        const u32 location = attribute.input_index;
        const u32 mode = attribute.index_vgpr;
        attributes.push_back({.location = location, .binding = location, .format = format});
        // Each attribute gets a binding of its own, numbered like its location. Mode 0 steps per
        // vertex, modes 1 and 2 per instance with the first or second step rate as divisor, and
        // other modes per instance with divisor 1.
        bindings.push_back({
            .binding = location,
            .stride = buffer.Stride(),
            .inputRate = mode != 0 ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex,
            .divisor = mode == 2 ? step_rate_1 : mode == 1 ? step_rate_0 : 1,
        });
        buffers.push_back(buffer);
        const u64 bytes = WorkerGuestBytes(buffer);
        // Empty buffers stay in `buffers` but add no range.
        if (buffer.BaseAddress() != 0 && bytes != 0) {
            ranges.push_back({buffer.BaseAddress(), buffer.BaseAddress() + bytes});
        }
    }
    MergeVertexRanges(ranges, merged);
    for (const AmdGpu::Buffer& buffer : buffers) {
        // The same test as when the ranges were gathered. `range_index` thus has one entry per
        // non-empty buffer, not per attribute: with buffers A, empty, B it holds two, and a reader
        // must skip the same buffers to stay in step.
        if (buffer.BaseAddress() == 0 || WorkerGuestBytes(buffer) == 0) {
            continue;
        }
        const u64 base = buffer.BaseAddress();
        // The search finds a range, as every non-empty buffer went into the merge. With merged
        // ranges [0x100, 0x300) and [0x400, 0x500), base 0x200 gives 0 and 0x400 gives 1.
        const auto it = std::find_if(merged.begin(), merged.end(), [base](const Range& range) {
            return range.begin <= base && base < range.end;
        });
        range_index.push_back(static_cast<u8>(it - merged.begin()));
    }
    vertex.attributes = arena.Copy(std::span<const vk::VertexInputAttributeDescription2EXT>{attributes});
    vertex.bindings = arena.Copy(std::span<const vk::VertexInputBindingDescription2EXT>{bindings});
    vertex.buffers = arena.Copy(std::span<const AmdGpu::Buffer>{buffers});
    vertex.ranges = arena.Copy(std::span<const Range>{merged});
    vertex.range_index = arena.Copy(std::span<const u8>{range_index});
    vertex.attribute_count = static_cast<u32>(attributes.size());
    vertex.range_count = static_cast<u32>(merged.size());
    // Taken over the raw descriptors in attribute order, empty buffers included, so the same
    // buffers in another order hash differently.
    vertex.buffers_hash =
        buffers.empty() ? 0 : XXH3_64bits(buffers.data(), buffers.size() * sizeof(AmdGpu::Buffer));
    vertex.valid = 1;
}

} // namespace Vulkan
