#pragma once

#include <chrono>
#include <functional>

#include "common/types.h"

namespace Vulkan {

// How the pipeline cache is readied before the game submits work.
enum class WarmUpMode {
    OnDemand,   // pipelines are built as draws first need them
    Background, // a background warm-up was started
    Blocking,   // a warm-up on the constructing thread behind loading frames
};

// What the presenter asks of the pipeline cache when it starts.
class PipelineWarmUp {
public:
    // Receives (done, total) as the warm-up makes progress.
    using Progress = std::function<void(u32 done, u32 total)>;

    virtual ~PipelineWarmUp() = default;

    virtual void StartOnDemand() = 0;
    // False when the cache cannot warm up in the background.
    virtual bool StartBackgroundWarmUp() = 0;
    // Warms up on the calling thread, reporting progress.
    virtual void WarmUp(const Progress& progress) = 0;
};

// The switches the mode choice reads, as strings (null when unset), and what
// the device and settings say.
struct WarmUpSwitches {
    const char* on_demand_pipelines = nullptr;  // QUARN_ON_DEMAND_PIPELINES
    const char* pipeline_binaries = nullptr;    // QUARN_PIPELINE_BINARIES
    const char* binary_isolated = nullptr;      // QUARN_PIPELINE_BINARY_ISOLATED
    const char* capture_only = nullptr;         // QUARN_PIPELINE_CAPTURE_ONLY
    const char* background_warm_up = nullptr;   // QUARN_BACKGROUND_WARMUP
    bool pipeline_cache_enabled = true;
    bool has_binary_key = false;

    // Reads the environment now (the switches are not cached).
    static WarmUpSwitches FromEnvironment(bool pipeline_cache_enabled, bool has_binary_key);
};

// Whether on-demand building applies.
bool WantsOnDemand(const WarmUpSwitches& switches);

// Loading frames during a blocking warm-up: the first at once, then at most
// one per interval of progress reports.
class LoadingFrames {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kInterval{250};

    LoadingFrames(std::function<void(bool show, u32 done, u32 total)> set_loading,
                  std::function<void()> present, std::function<Clock::time_point()> now);

    void Begin();
    void Progress(u32 done, u32 total);
    void End();

private:
    std::function<void(bool, u32, u32)> set_loading;
    std::function<void()> present;
    std::function<Clock::time_point()> now;
    Clock::time_point last{};
};

// Chooses and starts the warm-up: on demand when it applies, else in the
// background unless QUARN_BACKGROUND_WARMUP begins with '0' or the cache
// refuses, else blocking with loading frames.
WarmUpMode StartWarmUp(PipelineWarmUp& cache, const WarmUpSwitches& switches,
                       LoadingFrames& loading);

} // namespace Vulkan
