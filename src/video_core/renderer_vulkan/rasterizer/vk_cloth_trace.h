#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/types.h"

namespace Core {
class MemoryManager;
}
namespace VideoCore {
class BufferCache;
}

// Diagnostics of buffer bindings, each off unless its switch is set: which
// guest ranges the game's two cloth-solver compute shaders write and how many
// of their dispatches later they are read (QUARN_CLOTH_TRACE), implausible
// floats in the solver's inputs (QUARN_CLOTH_CHECK), and the leading values
// of the buffers bound to chosen shaders (QUARN_TRACE_PS).
namespace Vulkan {

// The slot that marks the start of a stage's buffer binding.
constexpr u32 kClothStageStart = 0xFFFFFFFFu;

bool IsClothSolver(u64 hash);

// The 5-second window of a periodic report: the first call starts it.
struct ReportWindow {
    std::chrono::steady_clock::time_point last{};
    bool started = false;
    // Whether a report is due at `now`; a due report starts the next window.
    bool Due(std::chrono::steady_clock::time_point now);
};

// Who wrote which guest range last, among the cloth solver's dispatches, and
// how old the data was that each reader found.
class ClothTracer {
public:
    using Clock = std::chrono::steady_clock;

    // Ages 0 to 4, 5-9, 10-99, 100 and more.
    static constexpr std::size_t kAgeBuckets = 8;

    // Whether the read overlaps the newest output of its writer; see
    // ClothTrace.
    bool Trace(u64 hash, u32 slot, u64 address, u64 size, bool written, bool compute);

    // The readers' line text (without its subject), zeroing the buckets and
    // misses it reports.
    std::string TakeReport();

    // The report line when 5 seconds have passed since the last one at `now`.
    std::string ReportIfDue(Clock::time_point now);

private:
    using Key = std::pair<u64, u32>; // program hash, slot
    struct Output {
        u64 end;
        u64 writer;
        u64 count;
        u32 slot;
    };

    void Write(u64 hash, u32 slot, u64 address, u64 end, bool compute);
    bool Read(u64 hash, u32 slot, u64 address, u64 end);

    std::mutex mutex;
    std::map<u64, u64> latest;
    std::map<u64, Output> outputs;
    std::map<Key, std::map<Key, std::array<u64, kAgeBuckets>>> reads;
    std::map<Key, u64> misses;
    ReportWindow window;
};

// The dwords of a buffer that cannot be the solver's floats: infinities,
// NaNs, and finite values of magnitude above 10^6 whose bits exceed
// 0xFFFFFF (small integers stored as dwords are fine). Returns the count;
// `first` is the index of the first one.
u32 CountBadFloats(std::span<const u32> dwords, u32& first);

// QUARN_CLOTH_TRACE or QUARN_CLOTH_PEEK begins with '1'.
bool ClothTraceEnabled();
// QUARN_CLOTH_PEEK begins with '1': the cloth solvers' small bindings are
// peeked around their dispatches.
bool ClothPeekEnabled();
// Dispatches that peeked their bindings, numbered from 1.
extern std::atomic<u64> g_cloth_dispatches;

// The process-wide tracer when the trace is on; false at once when off. A
// compute stage of a cloth shader starting its binding (slot
// kClothStageStart) counts one dispatch of it.
bool ClothTrace(u64 hash, u32 slot, u64 address, u64 size, bool written, bool compute);

// QUARN_CLOTH_CHECK: scans a read-only input of a cloth shader for bad
// floats and reports what it found.
void CheckClothInputs(Core::MemoryManager* memory, VideoCore::BufferCache& cache, u64 hash,
                      u32 slot, u64 address, u64 size, bool from_ring);

// The hash is listed in QUARN_TRACE_PS (read once).
bool TracedShader(u64 hash);

// The shader trace of one buffer binding of a traced shader: at most 40 lines
// per process.
void TraceShaderBuffer(Core::MemoryManager* memory, u64 hash, u32 slot, u64 address, u64 size,
                       bool from_ring);

// The traced guest range of QUARN_TRACE_BIND_RANGE: "start:end" in
// hexadecimal; without the colon the end is 0, which turns the trace off.
struct BindRange {
    u64 start = 0;
    u64 end = 0;
};
BindRange ParseBindRange(const char* value);
// The switch's range, read once.
const BindRange& TracedBindRange();

// Bindings that overlap the traced range, by shader, slot and access.
class BindRangeTrace {
public:
    void Note(u64 hash, u32 slot, bool written);
    // The report line when 5 seconds have passed since the last one; the
    // counts start again after it.
    std::string ReportIfDue(ClothTracer::Clock::time_point now);

private:
    std::mutex mutex;
    std::map<std::tuple<u64, u32, bool>, u64> counts;
    ReportWindow window;
};

// Counts a binding of [base, base + mapped) when it overlaps the traced range.
void TraceBindRange(u64 hash, u32 slot, u64 base, u64 mapped, bool written);

// The first three small GPU writes of each shader, printed
// (QUARN_FRAME_STATS); a shader past them is looked up without the lock.
class SmallGpuWrites {
public:
    // The line to print for this write, or an empty text.
    std::string Note(u64 hash, u32 slot, u64 address, u64 size);

private:
    bool Finished(u64 hash) const;

    std::mutex mutex;
    std::unordered_map<u64, u64> counts;
    // A finished hash h sits at slot (h * 0x9E3779B97F4A7C15) >> 56 as ~h.
    std::array<std::atomic<u64>, 256> finished{};
};

// A written range of at most 4096 bytes, reported while frame statistics
// are on.
void ReportSmallGpuWrite(u64 hash, u32 slot, u64 address, u64 size);

// The transfer runtime's barrier generation after the last recorded cloth
// solver dispatch, and that solver; set by dispatch recording while the
// cloth trace is on. Touched only by the recording thread.
extern u64 g_cloth_epoch;
extern u64 g_cloth_epoch_shader;

// Reads of the newest cloth output: with a barrier pending before the read,
// after a flush since the solver's dispatch, or with neither (missed).
class ClothNewestReads {
public:
    enum class Kind { BarrierPending, AfterFlush, Missed };
    static Kind Classify(u64 generation, u64 epoch, bool hazard);

    // Counts one read; true for the first 40 missed ones, which are printed.
    bool Note(Kind kind);
    std::string ReportIfDue(ClothTracer::Clock::time_point now);

private:
    std::mutex mutex;
    std::array<u64, 3> counts{};
    u32 missed_lines = 0;
    ReportWindow window;
};

// A read-only binding for which ClothTrace answered true: `generation` is the
// runtime's barrier generation now, `hazard` whether the binding found a
// conflicting access pending.
void NoteClothNewestRead(u64 generation, bool hazard, u64 hash, u32 slot, u64 base, u64 mapped,
                         u64 tracked);

// Bindings whose hazard check found a conflicting access while the barrier
// statistics run (QUARN_BARRIER_STATS), counted by shader, slot, access and
// whether a GPU write or only reads were pending.
class HazardStats {
public:
    struct Key {
        u64 hash = 0;
        u32 slot = 0;
        bool written = false;
        bool after_write = false;
        auto operator<=>(const Key&) const = default;
    };

    void Note(const Key& key);
    // "Hazards (5 s):..." when a report is due, emptying the counts; else empty.
    std::string ReportIfDue(ClothTracer::Clock::time_point now);
    // The ten largest counts, largest first (equal counts in key order).
    static std::string Format(std::vector<std::pair<Key, u64>> counts);

private:
    std::mutex mutex;
    std::map<Key, u64> counts;
    ReportWindow window;
};

// What a binding's hazard line shows beside its key.
struct HazardBinding {
    u64 base = 0;
    u64 mapped = 0;
    u64 tracked = 0;
    u32 stride = 0;
    u32 records = 0;
    u32 extent = 0;
    bool swizzle = false;
    bool add_tid = false;
};

// The line printed for each of the first 40 hazards of the effect shader
// 0x8F067540.
std::string FormatHazardLine(const HazardStats::Key& key, const HazardBinding& binding);

// A binding whose hazard check found a conflicting access: counted, and
// printed for the watched shader, while the barrier statistics run.
void NoteBindingHazard(const HazardStats::Key& key, const HazardBinding& binding);

} // namespace Vulkan
