#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/types.h"

namespace Vulkan {
class Instance;
}

// The overlay's statistics: a sampler thread that keeps the latest sample
// while the overlay shows a hardware item, and the statistics line.
namespace QuarnPerfStats {

// One statistics sample; a negative figure is not available.
struct Sample {
    float fps = 0.0f;
    float frame_ms = 0.0f;
    std::string upscaler;  // empty shows as "Native"
    std::string gpu_name;
    float gpu_use = -1.0f;
    float cpu_use = -1.0f;
    float gpu_temp = -1.0f;
    float cpu_temp = -1.0f;
    double ram_gb = -1.0;
    double ram_other_gb = -1.0;
    double vram_gb = -1.0;
    double vram_budget_gb = -1.0;
};

// Overlay item bits the statistics line shows.
enum Item : unsigned {
    kFps = 1,
    kFrameTime = 2,
    kUpscaler = 4,
    kGpu = 8,
    kCpu = 16,
    kRam = 32,
    kVram = 64,
};

// The sampler's time and sleeps; a stop request ends a sleep early.
class Clock {
public:
    virtual ~Clock() = default;
    virtual u64 NowNs() const = 0;
    virtual void Sleep(std::chrono::milliseconds duration, std::stop_token stop) = 0;
};

// The steady clock and real sleeps.
Clock& SteadyClock();

// Samples on a thread of its own, started by the first Start, while samples
// are asked for: with pausing on it pauses 2 s after the last Start and the
// next Start wakes it at once. Keeps nothing of the caller but a copy of the
// device name. The process-wide sampler is never destroyed; another one stops
// its thread when it goes.
class Sampler {
public:
    Sampler(Clock& clock, bool pause_when_hidden);
    ~Sampler();

    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    void Start(std::string_view gpu_name);
    Sample Latest() const;

    // Set while the thread waits for the next Start; waitable.
    const std::atomic<bool>& Paused() const {
        return paused;
    }
    // Samples taken so far; waitable.
    const std::atomic<u64>& Samples() const {
        return samples;
    }

private:
    void Run(std::stop_token stop);
    bool Idle() const;
    void TakeSample();

    Clock& clock;
    const bool pause_when_hidden;
    mutable std::mutex mutex;  // guards latest and gpu_name
    Sample latest;
    std::string gpu_name;
    std::atomic<s64> last_demand_ns{0};
    std::atomic<bool> paused{false};
    std::atomic<u64> samples{0};
    std::mutex demand_mutex;
    std::condition_variable_any demand_cv;
    std::once_flag started;
    std::jthread thread;
};

// The process's sampler, steady clock, pausing unless QUARN_PERF_SAMPLER_PAUSE
// begins with '0'.
Sampler& ProcessSampler();

// Declares demand for samples from the device's GPU (its name copied here).
void Start(const Vulkan::Instance& instance);
// A copy of the latest sample; the defaults before the first.
Sample Latest();
// The statistics line of the selected items (bits above 64 ignored): joined by
// three spaces on one line, else by newlines.
std::string Format(const Sample& sample, unsigned items, bool one_line);

} // namespace QuarnPerfStats
