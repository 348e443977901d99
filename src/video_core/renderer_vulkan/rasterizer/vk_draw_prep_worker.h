#pragma once

// The parts of draw preparation shared by its threads: the command walk, the
// arena the records' arrays live in, and the worker that fills the records.

#include <atomic>
#include <cstring>
#include <memory>
#include <type_traits>
#include <span>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"

namespace AmdGpu {
struct Regs;
}

namespace Vulkan {

class PipelineCache;
struct PipelineSelection;
struct PreparedSubmission;

// Whether a type-3 opcode is one of the draw packets that get a record.
bool IsPreparedDrawOpcode(u32 opcode);

// Walks a graphics command buffer as the command processor does: calls
// `packet` with every whole type-3 packet, skips type-2 fillers and stops at
// type 0 or 1 or at a packet that would end beyond the buffer.
template <typename Visit>
void WalkPackets(std::span<const u32> commands, Visit&& packet) {
    std::size_t pos = 0;
    while (pos < commands.size()) {
        const u32 header = commands[pos];
        const u32 type = header >> 30;
        if (type == 2) {
            ++pos;
            continue;
        }
        if (type != 3) {
            return;
        }
        const std::size_t length = ((header >> 16) & 0x3FFF) + 2;
        if (length > commands.size() - pos) {
            return;
        }
        packet(commands.subspan(pos, length));
        pos += length;
    }
}

// Draw packets of a command buffer, as WalkPackets sees them.
u32 CountDrawPackets(std::span<const u32> commands);

// QUARN_PREP_POOL: on unless it begins with '0'; read once.
bool PrepPoolEnabled();

// Arena chunks: 64 KiB, recycled through a process-wide pool of at most 256.
inline constexpr u32 kChunkDwords = 0x4000;
std::unique_ptr<u32[]> TakeChunk();
void ReturnChunks(std::vector<std::unique_ptr<u32[]>>& chunks);

// A worker's arena: arrays of one submission's records, 8-byte aligned, in
// 64 KiB chunks; an array larger than a chunk gets an allocation of its own.
// Handed to the submission when the worker has finished it.
class FlatArena {
public:
    explicit FlatArena(bool pooled) : pooled{pooled} {}

    u32* Allocate(std::size_t dwords);
    template <typename T>
    const T* Copy(std::span<const T> items) {
        static_assert(alignof(T) <= 8 && std::is_trivially_copyable_v<T>);
        if (items.empty()) {
            return nullptr;
        }
        u32* const to = Allocate((items.size_bytes() + 3) / 4);
        std::memcpy(to, items.data(), items.size_bytes());
        return reinterpret_cast<const T*>(to);
    }
    void HandTo(PreparedSubmission& submission);

private:
    bool pooled;
    std::vector<std::unique_ptr<u32[]>> chunks;
    std::vector<std::unique_ptr<u32[]>> big_chunks;
    std::size_t used = 0;
};

// Sorts the guest ranges and merges those that overlap or touch.
void MergeVertexRanges(std::vector<PreparedVertexInputs::Range>& ranges,
                       std::vector<PreparedVertexInputs::Range>& merged);

// XXH3-64 of a graphics pipeline key, kept for the key it was computed for:
// a worker's draws mostly repeat the key of the draw before, whose hash then
// costs one comparison instead of a pass of the hash over the whole key.
class KeyHashMemo {
public:
    KeyHashMemo();
    u64 Hash(const GraphicsPipelineKey& key);

private:
    GraphicsPipelineKey last{};
    u64 last_hash;
};

// Where the GPU command thread is: the submission it processes and the next
// record it takes there. Written by the GPU command thread; workers read it
// between draws, so a stale value only means a record prepared for nothing.
struct GpuPosition {
    std::atomic<u64> seq{0};
    std::atomic<u32> draw{0};

    // The GPU command thread starts submission `seq` at its first record.
    void Begin(u64 submission) {
        draw.store(0, std::memory_order_relaxed);
        seq.store(submission, std::memory_order_release);
    }
    // Records this close ahead of the GPU command thread are taken before
    // they could be ready: one costs a worker about as long as a draw costs
    // the GPU command thread, and a worker may be held off its core.
    static constexpr u32 kLeadRecords = 4;

    // Whether the GPU command thread has passed submission `submission`, or
    // has taken record `record` of it or is about to: preparing it would
    // help no one.
    bool Reaches(u64 submission, u32 record) const {
        const u64 at = seq.load(std::memory_order_acquire);
        return submission < at ||
               (submission == at && record < draw.load(std::memory_order_relaxed) + kLeadRecords);
    }
};

// One worker's private state: its register file, the sequence and running
// register-state hash it belongs to, its copies of the programs' Infos and
// its selection.
class DrawPrepWorker {
public:
    // `index` picks the worker's reader slot of the programs' lock.
    DrawPrepWorker(PipelineCache& cache, bool pooled, u32 index = 0);
    ~DrawPrepWorker();

    static constexpr u64 kNoSeq = ~0ULL;

    AmdGpu::Regs& Regs() {
        return *regs;
    }
    u64 seq = kNoSeq;
    u64 hash = 0;

    // Replays the submission from the registers and hash at its start,
    // filling the records of the draws the GPU command thread will not reach first;
    // leaves the registers and hash at the submission's end.
    void Prepare(PreparedSubmission& submission, const GpuPosition& gpu);
    // One record, from the registers as they stand.
    void PrepareRecord(PreparedDraw& record, u64 hash);

private:
    void PrepareResources(PreparedStage& stage, const Shader::Info& info);
    void PrepareVertexInputs(PreparedDraw& record);

    // Scratch arrays reused from record to record, the worker's own (reached
    // without the thread-local lookups of a shared library).
    struct ResourceScratch {
        std::vector<AmdGpu::Image> images;
        std::vector<u64> hashes;
        std::vector<AmdGpu::Sampler> samplers;
        std::vector<AmdGpu::Buffer> buffers;
    };
    struct VertexScratch {
        std::vector<vk::VertexInputAttributeDescription2EXT> attributes;
        std::vector<vk::VertexInputBindingDescription2EXT> bindings;
        std::vector<AmdGpu::Buffer> buffers;
        std::vector<PreparedVertexInputs::Range> ranges;
        std::vector<PreparedVertexInputs::Range> merged;
        std::vector<u8> range_index;
    };

    PipelineCache& cache;
    std::unique_ptr<AmdGpu::Regs> regs;
    std::unique_ptr<PipelineSelection> selection;
    DrawPrepContext context;
    FlatArena arena;
    ResourceScratch resource_scratch;
    VertexScratch vertex_scratch;
    KeyHashMemo key_hash;
};

} // namespace Vulkan
