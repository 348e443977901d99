#pragma once

#include <array>
#include <mutex>
#include <string_view>

#include "common/types.h"

namespace Vulkan {

// Per-call-site statistics of waits for the GPU (QUARN_PERF_DIAG=1). The
// diagnostics print and clear them.
class WaitDiagnostics {
public:
    struct Site {
        const char* name = nullptr;
        std::size_t name_length = 0;
        u32 line = 0;
        u32 calls = 0;
        u64 submit_ns = 0;
        u64 wait_ns = 0;
        u64 max_wait_ns = 0;
    };
    static constexpr std::size_t kSites = 64;

    static WaitDiagnostics& Get();
    static bool Enabled();

    // The site name must outlive the process (a source file name).
    void Add(std::string_view name, u32 line, u64 submit_ns, u64 wait_ns);

    // Copies the sites and clears them.
    std::array<Site, kSites> TakeSites();

    // Prints the process-wide sites, most waited first, and clears them; only
    // with the switch on.
    static void Report();
    // Prints this table's sites, most waited first, and clears them.
    void PrintAndClear();

private:
    std::mutex mutex;
    std::array<Site, kSites> sites{};
};

} // namespace Vulkan
