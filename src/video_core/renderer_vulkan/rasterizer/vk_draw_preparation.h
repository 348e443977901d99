#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/types.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/renderer_interface.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"

namespace Vulkan {

class PipelineCache;

// A submitted graphics command buffer on its way through draw preparation:
// a copy of its dwords, one record per draw packet, and the register blocks
// it changes (filled by the scanner).
struct PreparedSubmission {
    u64 seq = 0;
    std::vector<u32> commands;
    // One record per draw packet, unprepared when the submission is built.
    std::unique_ptr<PreparedDraw[]> draws;
    u32 draw_count = 0;
    u32 draw_capacity = 0;
    // Arena chunks and dedicated allocations holding the records' arrays.
    std::vector<std::unique_ptr<u32[]>> chunks;
    std::vector<std::unique_ptr<u32[]>> big_chunks;
    u64 hash_in = 0;
    u64 hash_out = 0;
    // The register-state hash after each draw packet, from hash_in (filled by
    // the scanner), and whether it is there with both hashes: set last, with
    // release.
    std::vector<u64> draw_hashes;
    std::atomic<u8> draw_hashes_ready{0};
    u8 defaults = 0;
    std::vector<u16> dirty_blocks;
    std::vector<u32> dirty_values;
    // Guarded by the preparation's mutex.
    u8 scanned = 0;
    u8 claimed = 0;
    u8 ended = 0;
};

// The workers a draw preparation made now on the calling thread starts:
// QUARN_PREP_WORKERS (0 to 16), else from the hardware threads the thread may
// run on (its affinity mask, not the whole machine): 1 below 2, half of them
// below 16, else 8. Held to a few cores of a large machine, workers sized for
// the machine would take those cores from the GPU command thread.
u32 DrawPreparationWorkerCount();

// Prepares the graphics pipelines of draws ahead of the GPU command thread:
// a scanner thread ("quarn:DrawScan") records each submission's register
// changes, workers ("quarn:DrawPrep<N>") replay submissions on private
// register files and fill their records; the GPU command thread takes the
// records in draw order. Advisory: a missing, late or stale record costs
// nothing but the normal lookup.
class DrawPreparation final : public AmdGpu::DrawPreparation {
public:
    using Submission = PreparedSubmission;

    explicit DrawPreparation(PipelineCache& cache);
    ~DrawPreparation() override;

    DrawPreparation(const DrawPreparation&) = delete;
    DrawPreparation& operator=(const DrawPreparation&) = delete;

    // Command processor, at submission.
    std::shared_ptr<Submission> Build(std::span<const u32> dcb) override;
    void Enqueue(u64 seq, std::shared_ptr<Submission> submission) override;
    // GPU command thread.
    void BeginSubmission(u64 seq, const AmdGpu::Regs& regs, u64 register_hash) override;
    const PreparedDraw* NextDraw() override;
    void EndSubmission() override;
    // The pipeline cache tells whether a prepared record was used.
    void Count(bool used);

    u32 Workers() const {
        return workers;
    }
    // The submission the GPU command thread is processing, kept alive by
    // the rasterizer until the draw pipe has passed its packets.
    std::shared_ptr<Submission> Current() const {
        return current;
    }
    u64 Rebases() const;
    // Prepared records the pipeline cache used since the last statistics line.
    u64 UsedCount() const;
    // Every queued submission the GPU command thread has not passed is
    // prepared, and no worker is busy.
    bool Idle() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
    u32 workers = 0;
    std::shared_ptr<Submission> current;
};

} // namespace Vulkan
