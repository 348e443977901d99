#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/types.h"

namespace AmdGpu {
struct Regs;
}
namespace VideoCore {
struct ImageInfo;
}

// What the draw road drops before recording: implausible guest targets,
// draws and dispatches the skip list names, and draws without a pipeline.
namespace Vulkan {

// PlausibleTarget with the count of lines printed kept by the caller: a
// target is reported only while fewer than eight lines were printed.
bool PlausibleTarget(const VideoCore::ImageInfo& info, u32 max_layers, const char* what,
                     std::atomic<u32>& logged);

// Shader hashes and index-buffer addresses (values of 2^32 or more) read
// from a file of hexadecimal numbers, read again when the file's time
// changes, looked at no more often than every 500 ms.
class SkipList {
public:
    using Clock = std::chrono::steady_clock;

    explicit SkipList(std::filesystem::path path_) : path{std::move(path_)} {}

    // Whether a draw of the two shaders (the second 0 for none) over the
    // index buffer at `mesh` (0 for none) is skipped, as of `now`.
    bool Skipped(u64 first, u64 second, u64 mesh, Clock::time_point now);

private:
    void Reload();

    const std::filesystem::path path;
    std::mutex mutex;
    std::vector<u64> hashes;
    std::vector<u64> meshes;
    std::optional<Clock::time_point> checked;
    std::optional<std::filesystem::file_time_type> stamp;
};

// The draws dropped for want of a pipeline, counted by key and reported
// every five seconds.
class DroppedDraws {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kReportInterval = std::chrono::seconds{5};

    // Counts one draw; the report line when five seconds have passed since
    // the last report (or the first draw), after which the counts start over.
    std::optional<std::string> Note(u64 key, Clock::time_point now);

private:
    std::unordered_map<u64, u32> dropped;
    std::optional<Clock::time_point> last_report;
};

// The key a dropped draw is counted under: the pixel shader's key in bits
// 0-31, VGT_SHADER_STAGES_EN from bit 32 and the vertex shader's key from
// bit 40. A stage without a program, or whose code has no binary-info block
// in its mapped first 64 KiB, has key 0.
u64 DroppedDrawKey(const AmdGpu::Regs& regs);

} // namespace Vulkan
