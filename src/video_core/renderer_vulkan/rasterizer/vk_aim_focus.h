#pragma once

#include <array>
#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/types.h"

// The aim-focus correction: one game shader reads a 32-byte block of eight
// floats whose first two are the crosshair's focus-box centre in pixels of a
// 1920 by 1080 screen and whose last two are the reciprocals of the render
// width and height. At any other render size the centre is rescaled to the
// render size each time the block is bound, once per block.
namespace Vulkan {

constexpr u64 kAimFocusShader = 0x9f801363;
constexpr u32 kAimFocusBlockBytes = 32;

// Counters, swapped out by the 5-second report, and the memory of the blocks
// already corrected.
class AimFocusState {
public:
    enum Counter : u32 {
        kBinds,
        kSkippedUnmapped,
        kNotBoxConstants,
        kAt1080p,
        kAlreadyCorrected,
        kCorrected,
        kThroughGpuCopy,
        kInConstantRing,
        kCounterCount,
    };
    // Blocks remembered by address; beyond this the least recently bound one
    // is forgotten.
    static constexpr std::size_t kMaxBlocks = 512;
    // Distinct corrected centres remembered, whatever their address.
    static constexpr std::size_t kMaxCentres = 64;

    AimFocusState();

    void Add(Counter counter) {
        counters[counter].fetch_add(1, std::memory_order_relaxed);
    }
    u32 Load(Counter counter) const {
        return counters[counter].load(std::memory_order_relaxed);
    }

    // Counts one bind; at least 5 seconds after the last report (steady-clock
    // seconds) returns the new report line and zeroes the counters, else an
    // empty text.
    std::string CountBind(s64 now_seconds);

    // Whether the block read from `address` needs its centre rescaled; if so
    // the corrected centre is in out[0] and out[1]. Under `mutex`.
    bool Correct(const float* block, u64 address, float* out);

    std::mutex mutex;

private:
    struct Block {
        float x;
        float y;
        std::list<u64>::iterator recency;
    };
    // A corrected centre with the render size it was corrected for, as bits.
    struct Centre {
        u32 x;
        u32 y;
        u32 reciprocal_width;
        u32 reciprocal_height;
        bool operator==(const Centre&) const = default;
    };

    void Remember(u64 address, float x, float y);
    bool IsCorrectedCentre(const Centre& centre) const;
    void RememberCentre(const Centre& centre);

    std::array<std::atomic<u32>, kCounterCount> counters{};
    std::atomic<s64> last_report{0};
    std::unordered_map<u64, Block> blocks;
    std::list<u64> recency; // least recently bound first
    std::array<Centre, kMaxCentres> centres{};
    std::size_t centre_count = 0;
    std::size_t centre_next = 0;
    bool printed = false;
};

// The process-wide state, created at first use.
AimFocusState& AimFocus();

// QUARN_AIM_FOCUS_FIX: on unless it begins with '0'; read once.
bool AimFocusEnabled();

// Counts one bind of the block and prints the report when due.
void AimFocusCount();

// AimFocus().Correct; the caller holds AimFocus().mutex.
bool AimFocusCorrection(const float* block, u64 address, float* out);

} // namespace Vulkan
