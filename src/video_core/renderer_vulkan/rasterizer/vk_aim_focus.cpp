/*
 * Rescales a centre point held in a constant block from a 1920x1080 layout to the render size,
 * which it derives from two reciprocals in the same block. Each call to the correction function
 * tests the block, computes the new centre and records it, so that a later bind of the same data
 * is recognised and left alone. The recording uses two bounded memories, one keyed by address and
 * one by value. Separately, binds and outcomes are tallied in atomic counters that a periodic
 * report drains.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_aim_focus.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace Vulkan {

namespace {

constexpr float kLayoutWidth = 1920.0f;
constexpr float kLayoutHeight = 1080.0f;
// The report text spells out "5 s" itself, so change both together.
constexpr s64 kReportSeconds = 5;

// Zero, one, negatives and NaN all fail, which also keeps the later divisions away from a zero
// scale.
bool IsReciprocal(float value) {
    return value > 0.0f && value < 1.0f;
}

} // namespace

AimFocusState::AimFocusState() {
    // The load factor is set first because reserve sizes the buckets from it.
    blocks.max_load_factor(1.0f);
    blocks.reserve(kMaxBlocks);
}

std::string AimFocusState::CountBind(s64 now_seconds) {
    counters[kBinds].fetch_add(1, std::memory_order_relaxed);
    s64 last = last_report.load(std::memory_order_relaxed);
    // When several threads pass the time test together, the exchange lets one of them win; the
    // others return an empty string.
    if (now_seconds - last < kReportSeconds ||
        !last_report.compare_exchange_strong(last, now_seconds, std::memory_order_relaxed)) {
        return {};
    }
    std::array<u32, kCounterCount> taken{};
    for (u32 i = 0; i < kCounterCount; ++i) {
        // Reading and zeroing in one step keeps an increment from another thread from being lost
        // between the two.
        taken[i] = counters[i].exchange(0, std::memory_order_relaxed);
    }
    return fmt::format("Aim focus (5 s): {} binds; skipped {} unmapped, {} not the box constants, "
                       "{} at 1080p, {} already corrected; {} corrected ({} through to the GPU "
                       "copy, {} in the constant ring)\n",
                       taken[kBinds], taken[kSkippedUnmapped], taken[kNotBoxConstants],
                       taken[kAt1080p], taken[kAlreadyCorrected], taken[kCorrected],
                       taken[kThroughGpuCopy], taken[kInConstantRing]);
}

// Fills out and returns true only when a correction is due; block itself is not written here. At
// 2560x1440, scale_x is 1920 / 2560 = 0.75, so a centre x of 960 becomes 1280.
bool AimFocusState::Correct(const float* block, u64 address, float* out) {
    const float reciprocal_width = block[6];
    const float reciprocal_height = block[7];
    if (!IsReciprocal(reciprocal_width) || !IsReciprocal(reciprocal_height)) {
        Add(kNotBoxConstants);
        return false;
    }
    const float scale_x = reciprocal_width * kLayoutWidth;
    const float scale_y = reciprocal_height * kLayoutHeight;
    // The tolerance absorbs rounding in the reciprocals.
    if (std::fabs(scale_x - 1.0f) < 0.0001f && std::fabs(scale_y - 1.0f) < 0.0001f) {
        Add(kAt1080p);
        return false;
    }
    // A block is corrected in place in guest memory, so a block bound again
    // may hold a centre this process wrote. The address memory forgets the
    // least recently bound blocks; a centre equal to one corrected for the
    // same render size is taken as corrected too, so that a forgotten block
    // is never scaled a second time.
    const Centre seen{std::bit_cast<u32>(block[0]), std::bit_cast<u32>(block[1]),
                      std::bit_cast<u32>(reciprocal_width), std::bit_cast<u32>(reciprocal_height)};
    const auto it = blocks.find(address);
    // The address alone is not enough: a block refilled with a new centre must be corrected again.
    const bool known = it != blocks.end() && it->second.x == block[0] && it->second.y == block[1];
    if (known || IsCorrectedCentre(seen)) {
        Remember(address, block[0], block[1]);
        Add(kAlreadyCorrected);
        return false;
    }
    Add(kCorrected);
    out[0] = block[0] / scale_x;
    out[1] = block[1] / scale_y;
    Remember(address, out[0], out[1]);
    // Stores the output, not the input, since that is what a corrected block holds when it is
    // bound again.
    RememberCentre({std::bit_cast<u32>(out[0]), std::bit_cast<u32>(out[1]), seen.reciprocal_width,
                    seen.reciprocal_height});
    if (!printed) {
        printed = true;
        std::printf("Aim focus: crosshair box centre %.4f,%.4f -> %.4f,%.4f (render %ux%u)\n",
                    block[0], block[1], out[0], out[1],
                    static_cast<u32>(1.0f / reciprocal_width + 0.5f),
                    static_cast<u32>(1.0f / reciprocal_height + 0.5f));
        std::fflush(stdout);
    }
    return true;
}

void AimFocusState::Remember(u64 address, float x, float y) {
    if (const auto it = blocks.find(address); it != blocks.end()) {
        it->second.x = x;
        it->second.y = y;
        // Splicing moves the node to the recent end and leaves the stored iterator valid.
        recency.splice(recency.end(), recency, it->second.recency);
        return;
    }
    if (blocks.size() >= kMaxBlocks) {
        // The map entry goes first, as its key is read from the list's front node.
        blocks.erase(recency.front());
        recency.pop_front();
    }
    recency.push_back(address);
    blocks.emplace(address, Block{x, y, std::prev(recency.end())});
}

bool AimFocusState::IsCorrectedCentre(const Centre& centre) const {
    const auto end = centres.begin() + centre_count;
    return std::find(centres.begin(), end, centre) != end;
}

void AimFocusState::RememberCentre(const Centre& centre) {
    if (IsCorrectedCentre(centre)) {
        return;
    }
    // Once the array is full, this overwrites the oldest centre.
    centres[centre_next] = centre;
    centre_next = (centre_next + 1) % kMaxCentres;
    centre_count = std::min(centre_count + 1, kMaxCentres);
}

AimFocusState& AimFocus() {
    static AimFocusState state;
    return state;
}

bool AimFocusEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_AIM_FOCUS_FIX");
        // Enabled unless the variable starts with '0'; it is read once, so later changes have no
        // effect.
        return value == nullptr || value[0] != '0';
    }();
    return enabled;
}

void AimFocusCount() {
    const s64 now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    const std::string report = AimFocus().CountBind(now);
    if (!report.empty()) {
        std::fputs(report.c_str(), stdout);
        std::fflush(stdout);
    }
}

bool AimFocusCorrection(const float* block, u64 address, float* out) {
    return AimFocus().Correct(block, address, out);
}

} // namespace Vulkan
