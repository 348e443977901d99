#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"

// GPU results the rasterizer copies back into guest memory: its lists of
// guest ranges and the rules by which they are merged and copied.
namespace Vulkan {

using GuestRange = std::pair<u64, u64>; // (address, size)

// The rasterizer's lists of guest ranges whose GPU results must reach guest
// memory. The recording thread and the command thread touch them only at
// points ordered with the draw pipe, so they take no lock.
struct GuestResults {
    static constexpr std::size_t kMaxTinyReadbacks = 64;
    static constexpr std::size_t kMaxEopReadbacks = 256;
    static constexpr std::size_t kMaxSmallWrites = 16384;
    static constexpr u64 kSmallWriteBytes = 4096;

    // Small image readbacks handed over by the texture cache.
    std::vector<GuestRange> tiny;
    // Written ranges read back at the next end-of-pipe event; the second
    // list with its own flags (open ray-cast readbacks).
    std::vector<GuestRange> eop_first;
    std::vector<GuestRange> eop_second;
    // Small GPU writes copied back at every submission while the sync is on.
    std::vector<GuestRange> small_writes;
    // Ranges copied back after every submission (the trigger file's "range").
    std::vector<GuestRange> persistent;
    // QUARN_SYNC_GPU_CONSTANTS, switched at run time by the trigger file.
    u8 sync_small_writes = 0;
    std::chrono::steady_clock::time_point trigger_polled{};
};

// QUARN_EOP_READBACK's value (null when unset): '0', '1' or '2' first give
// that mode; any other value 1; unset 1.
u32 ParseEopReadbackMode(const char* value);
// The mode of this process, read once.
u32 EopReadbackMode();

// The shaders whose written buffers are read back at the next end-of-pipe
// event: the game reads their results with the CPU right after it. Every
// other shader's output reaches guest memory when a CPU access faults on it.
inline constexpr u64 kRayCastShader = 0xC92150BA;
inline constexpr u64 kCopy64Shader = 0x6A6422A9;

// The switches that choose those readbacks, read once per process.
struct ResultReadbackSwitches {
    bool copy64 = false;       // QUARN_COPY64_EOP_READBACK begins with '1'
    bool open_ray_cast = false; // QUARN_OPEN_RAYCAST_READBACKS begins with '1' and
                                // QUARN_DEFER_RAYCAST_FENCES does not begin with '0'
};
const ResultReadbackSwitches& ResultReadbackSwitchesOfProcess();

// What of one written guest buffer joins an end-of-pipe list.
struct ResultReadback {
    u64 size = 0;        // 0: nothing
    bool second = false; // the second list (open ray-cast readbacks)
};
// The readback of a buffer of `mapped` bytes described by `stride` and
// `num_records` that the shader `program_hash` writes; `user_data` is the
// shader's user data and `dim_x` the dispatch's width in groups.
ResultReadback EopResultReadback(u64 program_hash, u32 stride, u32 num_records, u64 mapped,
                                 std::span<const u32> user_data, u32 dim_x,
                                 const ResultReadbackSwitches& switches);

// QUARN_SMALL_READBACK_ALIGN's value (null when unset): decimal, 0x
// hexadecimal or 0 octal; a value below 64 or not a power of two, or unset,
// gives 256.
u64 ParseSmallReadbackGranule(const char* value);

// QUARN_READBACK_SKIP's value (null when unset): a hexadecimal program hash,
// with or without 0x, whose writes never join the small-GPU-write list; 0
// (unset, empty or not a number) skips no shader.
u64 ParseReadbackSkip(const char* value);
// The hash of this process, read once.
u64 ReadbackSkipHash();

// A part of a shader's written range that joins the small-GPU-write list,
// with the readback kind it is counted as.
struct SmallWritePart {
    static constexpr u32 kSmall = 1;     // a whole write of at most 4 KiB
    static constexpr u32 kHotWindow = 2; // a hot 1 MiB window's part of a larger write

    GuestRange range;
    u32 kind = kSmall;

    bool operator==(const SmallWritePart&) const = default;
};
// The parts of the written range [base, base + mapped) that join the list: the
// whole range when it is at most GuestResults::kSmallWriteBytes; else, when
// `hot` (address, size) calls the range hot, the part of each of its 1 MiB
// windows that `hot` calls hot itself; else nothing.
std::vector<SmallWritePart> SmallWriteParts(u64 base, u64 mapped,
                                            const std::function<bool(u64, u64)>& hot);

// The ranges sorted by address, each widened to whole granules, and joined
// where they overlap or touch.
std::vector<GuestRange> MergeSmallWrites(std::span<const GuestRange> ranges, u64 granule);

// Removes, in place and keeping order, every range `keep` refuses.
template <typename Keep>
void FilterRanges(std::vector<GuestRange>& ranges, Keep&& keep) {
    std::erase_if(ranges, [&](const GuestRange& range) { return !keep(range.first, range.second); });
}

// One line of the readback trigger file, interpreted.
struct ReadbackTrigger {
    enum class Kind {
        SyncOn,      // "auto..."
        SyncOff,     // "off..."
        AddRange,    // "range <begin> <end>": copied after every submission
        ClearRanges, // "range ... clear"
        CopyOnce,    // "<begin> <end>": copied once now
    };
    Kind kind = Kind::CopyOnce;
    u64 begin = 0;
    u64 end = 0;
};
ReadbackTrigger ParseReadbackTrigger(std::string_view line);

} // namespace Vulkan
