/*
 * Picks how the pipeline cache is readied at start-up and carries that choice out. FromEnvironment
 * gathers the raw strings, WantsOnDemand judges them, and StartWarmUp tries on-demand building,
 * then a background warm-up, then a blocking one. Only the blocking path draws through
 * LoadingFrames, whose last time point thins the progress reports out into frames.
 */
#include "video_core/renderer_vulkan/presenter/vk_pipeline_warm_up.h"

#include <cstdlib>
#include <utility>

namespace Vulkan {
namespace {

bool IsSet(const char* value) {
    // Only the first character counts, and case matters: "1", "true" and "yes" are set, while
    // "True", "on", an empty string and null are not.
    return value != nullptr && (value[0] == '1' || value[0] == 't' || value[0] == 'y');
}

} // namespace

WarmUpSwitches WarmUpSwitches::FromEnvironment(bool pipeline_cache_enabled, bool has_binary_key) {
    return WarmUpSwitches{
        .on_demand_pipelines = std::getenv("QUARN_ON_DEMAND_PIPELINES"),
        .pipeline_binaries = std::getenv("QUARN_PIPELINE_BINARIES"),
        .binary_isolated = std::getenv("QUARN_PIPELINE_BINARY_ISOLATED"),
        .capture_only = std::getenv("QUARN_PIPELINE_CAPTURE_ONLY"),
        .background_warm_up = std::getenv("QUARN_BACKGROUND_WARMUP"),
        .pipeline_cache_enabled = pipeline_cache_enabled,
        .has_binary_key = has_binary_key,
    };
}

bool WantsOnDemand(const WarmUpSwitches& switches) {
    return IsSet(switches.on_demand_pipelines) && IsSet(switches.pipeline_binaries) &&
           switches.pipeline_cache_enabled &&
           !(IsSet(switches.binary_isolated) && IsSet(switches.capture_only)) &&
           switches.has_binary_key;
}

LoadingFrames::LoadingFrames(std::function<void(bool, u32, u32)> set_loading_,
                             std::function<void()> present_,
                             std::function<Clock::time_point()> now_)
    : set_loading{std::move(set_loading_)}, present{std::move(present_)}, now{std::move(now_)} {}

void LoadingFrames::Begin() {
    set_loading(true, 0, 0);
    present();
    // Taken after the present, so the time that frame took does not eat into the interval.
    last = now();
}

void LoadingFrames::Progress(u32 done, u32 total) {
    const Clock::time_point time = now();
    // With the 250 ms interval, reports 100 and 240 ms after a frame are dropped and one at 250 ms
    // is drawn. Dropped reports leave last alone, so a steady stream of them cannot postpone the
    // next frame.
    if (time - last < kInterval) {
        return;
    }
    last = time;
    set_loading(true, done, total);
    present();
}

void LoadingFrames::End() {
    set_loading(false, 0, 0);
}

WarmUpMode StartWarmUp(PipelineWarmUp& cache, const WarmUpSwitches& switches,
                       LoadingFrames& loading) {
    if (WantsOnDemand(switches)) {
        cache.StartOnDemand();
        return WarmUpMode::OnDemand;
    }
    const bool background_off =
        switches.background_warm_up != nullptr && switches.background_warm_up[0] == '0';
    if (!background_off && cache.StartBackgroundWarmUp()) {
        return WarmUpMode::Background;
    }
    loading.Begin();
    cache.WarmUp([&loading](u32 done, u32 total) { loading.Progress(done, total); });
    loading.End();
    return WarmUpMode::Blocking;
}

} // namespace Vulkan
