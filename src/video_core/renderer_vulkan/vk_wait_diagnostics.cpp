/*
 * Gathers, per source location, how long the CPU spent submitting work and waiting for the GPU, in
 * a fixed table under one mutex. Add folds each measurement into its site's entry; Report, when
 * the environment switch is on, takes and clears the table and prints it. Add does not look at the
 * switch itself and records either way.
 */
#include "video_core/renderer_vulkan/vk_wait_diagnostics.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Vulkan {

namespace {
constexpr std::string_view kOtherSites = "other wait sites";
} // namespace

WaitDiagnostics& WaitDiagnostics::Get() {
    static WaitDiagnostics diagnostics;
    return diagnostics;
}

bool WaitDiagnostics::Enabled() {
    // The environment is read once, at the first call, and only the first character counts: "1"
    // and "10" both switch it on.
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_PERF_DIAG");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

void WaitDiagnostics::Add(std::string_view name, u32 line, u64 submit_ns, u64 wait_ns) {
    std::scoped_lock lock{mutex};
    Site* site = &sites[kSites - 1];
    for (std::size_t index = 0; index + 1 < kSites; ++index) {
        Site& candidate = sites[index];
        // Entries fill from the front and are cleared all at once, so the first one without calls
        // proves the site has no entry further on.
        if (candidate.calls == 0) {
            candidate.name = name.data();
            candidate.name_length = name.size();
            candidate.line = line;
            site = &candidate;
            break;
        }
        if (std::string_view{candidate.name, candidate.name_length} == name &&
            candidate.line == line) {
            site = &candidate;
            break;
        }
    }
    // Once 63 other sites hold entries, the rest share the last one, whose line stays 0.
    if (site == &sites[kSites - 1]) {
        site->name = kOtherSites.data();
        site->name_length = kOtherSites.size();
    }
    ++site->calls;
    site->submit_ns += submit_ns;
    site->wait_ns += wait_ns;
    site->max_wait_ns = std::max(site->max_wait_ns, wait_ns);
}

std::array<WaitDiagnostics::Site, WaitDiagnostics::kSites> WaitDiagnostics::TakeSites() {
    std::scoped_lock lock{mutex};
    const std::array<Site, kSites> copy = sites;
    sites = {};
    return copy;
}

void WaitDiagnostics::Report() {
    if (Enabled()) {
        Get().PrintAndClear();
    }
}

void WaitDiagnostics::PrintAndClear() {
    // Sorting and printing work on a copy with the mutex free, so slow output does not hold up
    // Add.
    std::array<Site, kSites> taken = TakeSites();
    std::sort(taken.begin(), taken.end(), [](const Site& a, const Site& b) {
        return a.submit_ns + a.wait_ns > b.submit_ns + b.wait_ns;
    });
    const auto ms = [](u64 nanoseconds) { return static_cast<double>(nanoseconds) / 1e6; };
    for (const Site& site : taken) {
        if (site.calls == 0) {
            continue;
        }
        const std::string_view path{site.name, site.name_length};
        const std::size_t separator = path.find_last_of("/\\");
        // For "src/a.cpp" the separator is at 3 and "a.cpp" is printed.
        const std::string_view file =
            separator == std::string_view::npos ? path : path.substr(separator + 1);
        std::printf("Wait profile: %.*s:%u; %u calls, CPU submit %.3f ms, semaphore wait %.3f ms, "
                    "max wait %.3f ms\n",
                    static_cast<int>(file.size()), file.data(), site.line, site.calls,
                    ms(site.submit_ns), ms(site.wait_ns), ms(site.max_wait_ns));
    }
    std::fflush(stdout);
}

} // namespace Vulkan
