#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/renderer_vulkan/vk_scheduler_services.h"

namespace Vulkan {

class Instance;
class Scheduler;

// GPU time between labelled points of the draw scheduler's command stream
// (QUARN_GPU_PROFILE=1): each labelled timestamp runs to the next one of its
// frame, the last to the frame's closing timestamp; every 5 s the time per
// frame of the 30 most expensive labels is printed. One per rasterizer, which
// installs it while it lives; everything runs where the draw scheduler's
// commands are recorded.
class GpuProfiler final : public TimestampProfiler {
public:
    static constexpr u32 kSlots = 4;
    static constexpr u32 kQueriesPerSlot = 4096;
    // The last query of a slot is kept for the closing timestamp.
    static constexpr u32 kLabelledPerSlot = kQueriesPerSlot - 1;
    static constexpr u32 kPrintedLabels = 30;

    struct Total {
        double ms = 0.0;
        u64 intervals = 0;
        u64 ticks = 0;
    };

    // The steady clock's nanoseconds; a test's clock in its place.
    using Clock = u64 (*)();

    // A profiler for the scheduler when QUARN_GPU_PROFILE begins with '1',
    // else null.
    static std::unique_ptr<GpuProfiler> Init(const Instance& instance, Scheduler& scheduler,
                                             Clock clock = nullptr);

    GpuProfiler(const Instance& instance, Scheduler& scheduler, Clock clock);
    // Waits for the scheduler's work: its timestamps go into this pool.
    ~GpuProfiler() override;

    GpuProfiler(const GpuProfiler&) = delete;
    GpuProfiler& operator=(const GpuProfiler&) = delete;

    const Scheduler* ProfiledScheduler() const override {
        return &scheduler;
    }
    bool HasLabel(u64 key) const override;
    void AddLabel(u64 key, const char* text) override;
    u64 LastWrittenKey() const override {
        return last_written;
    }
    void WriteTimestamp(u64 key) override;

    // Closes the current frame's slot, moves to the next, reads the slot
    // closed four frames ago and prints the report when it is due.
    void BeginFrame();

    // What the report is made of, for tests.
    u32 SlotQueries() const {
        return counts[current];
    }
    u64 CollectedFrames() const {
        return frames;
    }
    const std::unordered_map<u64, Total>& Totals() const {
        return totals;
    }
    // Ticks from the first timestamp of the last frame read to its closing one.
    u64 LastFrameTicks() const {
        return last_frame_ticks;
    }

private:
    void Collect(u32 slot);
    void Print();
    void ResetSlot(u32 slot);

    vk::Device device;
    Scheduler& scheduler;
    Clock clock;
    vk::UniqueQueryPool pool;
    double period_ns = 1.0;
    u32 current = 0;
    std::array<std::vector<u64>, kSlots> labels;
    std::array<u32, kSlots> counts{};
    std::array<bool, kSlots> pending{};
    // The tick whose submission carries each closed slot's timestamps.
    std::array<u64, kSlots> closed_ticks{};
    std::unordered_map<u64, std::string> names;
    std::unordered_map<u64, Total> totals;
    u64 frames = 0;
    u64 last_report_ns = 0;
    u64 last_written = 0;
    u64 last_frame_ticks = 0;
    // Set while a read waits for its submission.
    bool collecting = false;
};

} // namespace Vulkan
