#pragma once

// The rasterizer's state of the draw pipe's two ends.
#include <array>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

namespace Vulkan {

// QUARN_SRT_PENDING_DRAIN, read once: 0 records no pending copy writes, 1
// lets a walk wait for them, 2 also compares and reports what changed.
u32 SrtPendingDrainMode();

struct Rasterizer::PipeState {
    // Stage B's copy of the register file and of the target hint words.
    // Stage A reads `regs_primed` and keeps `retired_submissions` while
    // stage B writes its hint words for every packet: they lie on other
    // cache lines.
    AmdGpu::Regs regs{};
    bool regs_primed = false;
    alignas(64) std::array<AmdGpu::CbDbExtent, AmdGpu::Regs::kNumColorBuffers + 1> target_hints{};
    alignas(64) std::deque<std::pair<u64, std::shared_ptr<DrawPreparation::Submission>>>
        retired_submissions;
    // Waited cycles by drain site and line (QUARN_FRAME_STATS).
    std::map<std::string, std::map<u32, u64>, std::less<>> drain_sites;
    // Reports of the verify mode.
    u32 register_reports = 0;
    u32 table_reports = 0;
    // The last statistics report.
    bool stats_started = false;
    std::chrono::steady_clock::time_point stats_time{};
    u64 stats_ticks = 0;
    u64 stats_packets = 0;
    u64 stats_drains = 0;
    u64 stats_drain_cycles = 0;
    u64 stats_busy = 0;
};

} // namespace Vulkan
