/*
 * Watches buffer bindings as they are made and prints what it finds to standard output. The usual
 * path is a free function that tests its switch or filter, updates a function-local static object
 * under that object's mutex, and asks a ReportWindow whether 5 seconds have passed. No timer runs,
 * so a report appears only when a later binding asks for it, and a window can last longer than 5
 * seconds. The cloth tracer also answers whether a read hit its writer's newest output;
 * NoteClothNewestRead then sorts such reads by the barrier generation stored in g_cloth_epoch.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_cloth_trace.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/quarn_stats.h"
#include "core/memory.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"

namespace Vulkan {

namespace {

constexpr std::array<u64, 2> kClothSolvers{0x809864D3, 0x1C957B01};
constexpr u64 kTraceGuestAddressEnd = 1ull << 40;
// Larger inputs are neither scanned nor counted as checked, which bounds both the scratch buffer
// and the time spent under the lock.
constexpr u64 kMaxCheckedBytes = 65536;
constexpr u32 kMaxBadBufferLines = 200;
constexpr u32 kMaxShaderTraceLines = 40;
constexpr u32 kShaderTraceValues = 16;
constexpr auto kTraceReportInterval = std::chrono::seconds{5};

// Only the first character counts: "1" and "10" switch a trace on, while "true", an empty text or
// an unset variable leave it off.
bool TraceBeginsWithOne(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == '1';
}

// Ages 0 to 4 have a bucket each and the rest share three: age 7 goes to bucket 5, age 42 to 6 and
// age 100 to 7. The result must stay below kAgeBuckets, because it indexes the arrays directly.
std::size_t AgeBucket(u64 age) {
    if (age < 5) {
        return age;
    }
    return age < 10 ? 5 : age < 100 ? 6 : 7;
}

// The cloth input check's counters since the last report, and its scratch.
struct ClothInputCheck {
    // Held for a whole check, since the scratch buffer is shared by the callers as well as the
    // counters.
    std::mutex mutex;
    u64 checked = 0;
    u64 bad = 0;
    u64 gpu_written = 0;
    u32 lines = 0;
    std::vector<u32> scratch;
    ReportWindow window;
};

// The effect shader whose hazards are printed one by one, and how many.
constexpr u64 kHazardWatchedShader = 0x8F067540;
constexpr u32 kMaxHazardLines = 40;
constexpr std::size_t kReportedHazards = 10;

} // namespace

bool IsClothSolver(u64 hash) {
    return std::find(kClothSolvers.begin(), kClothSolvers.end(), hash) != kClothSolvers.end();
}

// A stage start carries no range and only advances the solver's dispatch number, so it must arrive
// before that dispatch's own bindings; otherwise its outputs would be stamped with the previous
// number and look one dispatch too old. Writes and reads then go to Write and Read under this one
// lock.
bool ClothTracer::Trace(u64 hash, u32 slot, u64 address, u64 size, bool written, bool compute) {
    std::scoped_lock lock{mutex};
    if (slot == kClothStageStart) {
        if (compute && IsClothSolver(hash)) {
            ++latest[hash];
        }
        return false;
    }
    if (size == 0 || address == 0) {
        return false;
    }
    const u64 end = address + size;
    if (written) {
        Write(hash, slot, address, end, compute);
        return false;
    }
    return Read(hash, slot, address, end);
}

// Keeps the recorded outputs free of overlaps by dropping each one the new range touches, even
// partly. With [0x1000, 0x1100) recorded, a write to [0x1080, 0x1200) steps back from upper_bound
// to the entry at 0x1000, finds its end above 0x1080 and erases it whole. A writer other than a
// cloth solver's compute stage only erases, so later reads no longer credit the solver with data
// that was overwritten.
void ClothTracer::Write(u64 hash, u32 slot, u64 address, u64 end, bool compute) {
    auto it = outputs.upper_bound(address);
    // One step back is enough: the outputs do not overlap, so only the nearest entry starting at
    // or below the address can reach into the range.
    if (it != outputs.begin()) {
        --it;
    }
    while (it != outputs.end() && it->first < end) {
        it = it->second.end > address ? outputs.erase(it) : std::next(it);
    }
    if (compute && IsClothSolver(hash)) {
        outputs[address] = Output{end, hash, latest[hash], slot};
    }
}

// Measures age in the writer's dispatches, not in time: if the solver has started 12 dispatches
// and the output was stamped at 10, the age is 2. A read spanning several outputs counts once for
// each of them, and a single output of age 0 is enough to return true.
bool ClothTracer::Read(u64 hash, u32 slot, u64 address, u64 end) {
    const Key reader{hash, slot};
    auto it = outputs.upper_bound(address);
    if (it != outputs.begin()) {
        --it;
    }
    bool newest = false;
    bool found = false;
    for (; it != outputs.end() && it->first < end; ++it) {
        const Output& output = it->second;
        // A program's own outputs are passed over without setting `found`, so a solver that reads
        // back only its own data can still be counted as a miss below.
        if (output.end <= address || output.writer == hash) {
            continue;
        }
        found = true;
        const u64 age = latest[output.writer] - output.count;
        ++reads[reader][Key{output.writer, output.slot}][AgeBucket(age)];
        newest |= age == 0;
    }
    // Misses start counting only after this shader and slot have met cloth data once; without that
    // condition, unrelated bindings would fill the map.
    if (!found && reads.contains(reader)) {
        ++misses[reader];
    }
    return newest;
}

// Takes the lock itself, so it must not be called with the lock held. Buckets are zeroed but their
// entries stay, so a pair seen once keeps appearing in later reports, with zeros when it was idle.
std::string ClothTracer::TakeReport() {
    std::scoped_lock lock{mutex};
    std::string text;
    auto out = std::back_inserter(text);
    for (auto& [reader, writers] : reads) {
        fmt::format_to(out, " {:08x}/s{}:", reader.first, reader.second);
        for (auto& [writer, ages] : writers) {
            fmt::format_to(out, " {:08x}/s{} ages 0-4 {} {} {} {} {}, 5-9 {}, 10-99 {}, 100+ {};",
                           writer.first, writer.second, ages[0], ages[1], ages[2], ages[3],
                           ages[4], ages[5], ages[6], ages[7]);
            ages = {};
        }
        if (const auto miss = misses.find(reader); miss != misses.end() && miss->second != 0) {
            fmt::format_to(out, " no cloth data {};", miss->second);
            miss->second = 0;
        }
    }
    return text;
}

// Has no lock of its own; the owner's mutex must be held. The next window runs from the call that
// found the report due, not from a fixed grid: if a report falls due at 7 seconds, the next one
// comes at 12 or later.
bool ReportWindow::Due(std::chrono::steady_clock::time_point now) {
    if (!started) {
        started = true;
        last = now;
        return false;
    }
    if (now - last < kTraceReportInterval) {
        return false;
    }
    last = now;
    return true;
}

std::string ClothTracer::ReportIfDue(Clock::time_point now) {
    {
        // The inner scope releases the mutex before TakeReport locks it again; std::mutex is not
        // recursive, so holding it across that call would deadlock.
        std::scoped_lock lock{mutex};
        if (!window.Due(now)) {
            return {};
        }
    }
    return fmt::format("Cloth readers (5 s):{}\n", TakeReport());
}

// Leaves `first` untouched when nothing is bad, so callers must look at the count before using it.
// The limit is exclusive: 1000000.0f itself passes, the infinity 0x7F800000 is counted, and the
// integer 1000 stored as a dword passes because its bits read as a tiny float.
u32 CountBadFloats(std::span<const u32> dwords, u32& first) {
    u32 bad = 0;
    for (u32 i = 0; i < dwords.size(); ++i) {
        const u32 bits = dwords[i];
        const float value = std::bit_cast<float>(bits);
        const bool not_finite = !std::isfinite(value);
        const bool huge = bits > 0xFFFFFF && std::fabs(value) > 1000000.0f;
        if (not_finite || huge) {
            if (bad == 0) {
                first = i;
            }
            ++bad;
        }
    }
    return bad;
}

// The static is set at the first call, so later changes to the environment have no effect. Peeking
// switches the trace on as well.
bool ClothTraceEnabled() {
    static const bool enabled = TraceBeginsWithOne("QUARN_CLOTH_TRACE") ||
                                TraceBeginsWithOne("QUARN_CLOTH_PEEK");
    return enabled;
}

bool ClothPeekEnabled() {
    static const bool enabled = TraceBeginsWithOne("QUARN_CLOTH_PEEK");
    return enabled;
}

std::atomic<u64> g_cloth_dispatches{0};

// Whichever binding finds the window elapsed prints the report for all threads. Printing happens
// after the tracer has released its lock, so slow output does not hold up other callers there.
bool ClothTrace(u64 hash, u32 slot, u64 address, u64 size, bool written, bool compute) {
    if (!ClothTraceEnabled()) {
        return false;
    }
    static ClothTracer tracer;
    const bool newest = tracer.Trace(hash, slot, address, size, written, compute);
    const std::string report = tracer.ReportIfDue(ClothTracer::Clock::now());
    if (!report.empty()) {
        std::fputs(report.c_str(), stdout);
        std::fflush(stdout);
    }
    return newest;
}

// Sorts a solver input into one of three cases: modified by the GPU, which is counted but not
// read; within the size and address limits, which is copied and scanned; or neither, which leaves
// the counters alone. The window is tested in each case, so the report does not depend on the kind
// of input that came last.
void CheckClothInputs(Core::MemoryManager* memory, VideoCore::BufferCache& cache, u64 hash,
                      u32 slot, u64 address, u64 size, bool from_ring) {
    static const bool enabled = TraceBeginsWithOne("QUARN_CLOTH_CHECK");
    if (!enabled || size == 0 || address == 0 || !IsClothSolver(hash)) {
        return;
    }
    static ClothInputCheck check;
    std::scoped_lock lock{check.mutex};
    // Ring data skips the tracker query and goes straight to the limits below.
    if (!from_ring && cache.Tracker().IsRegionGpuModified(address, size)) {
        ++check.gpu_written;
    } else if (size <= kMaxCheckedBytes && address + size < kTraceGuestAddressEnd) {
        ++check.checked;
        // Whole dwords only: a size of 10 gives 2 dwords and copies 8 bytes, leaving the last 2
        // unchecked.
        check.scratch.resize(size / 4);
        memory->CopySparseMemory(address, reinterpret_cast<u8*>(check.scratch.data()),
                                 check.scratch.size() * 4);
        u32 first = 0;
        const u32 bad = CountBadFloats(check.scratch, first);
        if (bad != 0) {
            ++check.bad;
            // This limit covers the whole process and is not reset by the report; buffers past it
            // are still counted as bad. The index is printed as a byte offset, so dword 3 appears
            // as +12.
            if (check.lines++ < kMaxBadBufferLines) {
                const u32 bits = check.scratch[first];
                std::printf("Cloth check: frame %llu shader %08llx slot %u%s at %#llx size %llu: "
                            "%u bad floats, first at +%u = %g (%08x)\n",
                            static_cast<unsigned long long>(QuarnStats::gpu_frames.load()),
                            static_cast<unsigned long long>(hash), slot,
                            from_ring ? " (ring)" : "", static_cast<unsigned long long>(address),
                            static_cast<unsigned long long>(size), bad, first * 4,
                            std::bit_cast<float>(bits), bits);
                std::fflush(stdout);
            }
        }
    }
    const ClothTracer::Clock::time_point now = ClothTracer::Clock::now();
    if (check.window.Due(now)) {
        std::printf("Cloth check (5 s): %llu input buffers checked, %llu with bad floats, %llu "
                    "GPU-written\n",
                    static_cast<unsigned long long>(check.checked),
                    static_cast<unsigned long long>(check.bad),
                    static_cast<unsigned long long>(check.gpu_written));
        std::fflush(stdout);
        check.checked = check.bad = check.gpu_written = 0;
    }
}

// "1000:2000" gives start 0x1000 and end 0x2000. strtoull stops at the first character it can't
// read, and only a colon in that place starts a second number. A null value leaves both ends at 0.
BindRange ParseBindRange(const char* value) {
    BindRange range;
    if (value == nullptr) {
        return range;
    }
    char* rest = nullptr;
    range.start = std::strtoull(value, &rest, 16);
    if (rest != nullptr && *rest == ':') {
        range.end = std::strtoull(rest + 1, nullptr, 16);
    }
    return range;
}

const BindRange& TracedBindRange() {
    static const BindRange range = ParseBindRange(std::getenv("QUARN_TRACE_BIND_RANGE"));
    return range;
}

void BindRangeTrace::Note(u64 hash, u32 slot, bool written) {
    std::scoped_lock lock{mutex};
    ++counts[{hash, slot, written}];
}

std::string BindRangeTrace::ReportIfDue(ClothTracer::Clock::time_point now) {
    std::scoped_lock lock{mutex};
    if (!window.Due(now)) {
        return {};
    }
    std::string text = "Bind trace (5 s):";
    for (const auto& [key, count] : counts) {
        const auto& [hash, slot, written] = key;
        fmt::format_to(std::back_inserter(text), " {:08x}/slot{}{}x{}", hash, slot,
                       written ? "(write)" : "", count);
    }
    // Unlike the cloth tracer's buckets, the keys go too, so each line lists only bindings seen
    // since the one before.
    counts.clear();
    return text + "\n";
}

void TraceBindRange(u64 hash, u32 slot, u64 base, u64 mapped, bool written) {
    const BindRange& range = TracedBindRange();
    // Both ranges exclude their end. With 1000:2000 traced, a binding of 0x100 bytes at 0xF00 or
    // one starting at 0x2000 does not overlap. The first test also stops an unset switch, whose
    // range is 0 to 0, before the static trace is created.
    if (range.start >= range.end || base >= range.end || range.start >= base + mapped) {
        return;
    }
    static BindRangeTrace trace;
    trace.Note(hash, slot, written);
    const std::string report = trace.ReportIfDue(ClothTracer::Clock::now());
    if (!report.empty()) {
        std::fputs(report.c_str(), stdout);
        std::fflush(stdout);
    }
}

// The multiplication mixes the hash and the shift keeps its top 8 bits, an index from 0 to 255.
// The complement is stored so that a slot still holding zero does not pass for a finished hash 0.
// A miss is harmless, as Note then consults the exact counts under the lock.
bool SmallGpuWrites::Finished(u64 hash) const {
    const std::size_t slot = (hash * 0x9E3779B97F4A7C15ull) >> 56;
    return finished[slot].load(std::memory_order_relaxed) == ~hash;
}

std::string SmallGpuWrites::Note(u64 hash, u32 slot, u64 address, u64 size) {
    constexpr u64 kPrinted = 3;
    if (Finished(hash)) {
        return {};
    }
    std::scoped_lock lock{mutex};
    const u64 count = ++counts[hash];
    // Two hashes can share a slot and replace each other. Testing for 3 or more, rather than
    // exactly 3, lets a displaced hash put itself back on its next write; its count is already
    // past the limit, so it still prints nothing. The third write marks the hash finished and is
    // itself printed.
    if (count >= kPrinted) {
        finished[(hash * 0x9E3779B97F4A7C15ull) >> 56].store(~hash, std::memory_order_relaxed);
    }
    if (count > kPrinted) {
        return {};
    }
    return fmt::format("Small GPU write: shader {:#x} slot {} at {:#x} size {}\n", hash, slot,
                       address, size);
}

void ReportSmallGpuWrite(u64 hash, u32 slot, u64 address, u64 size) {
    constexpr u64 kSmallWrite = 4096;
    // Sizes up to and including 4096 are reported.
    if (!QuarnStats::enabled || size > kSmallWrite) {
        return;
    }
    static SmallGpuWrites writes;
    const std::string line = writes.Note(hash, slot, address, size);
    if (!line.empty()) {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
}

u64 g_cloth_epoch = 0;
u64 g_cloth_epoch_shader = 0;

// A changed generation wins over the hazard flag: with the epoch at 7 and the generation now 8,
// the read is AfterFlush whether or not a hazard is pending. Only an unchanged generation without
// a hazard counts as missed.
ClothNewestReads::Kind ClothNewestReads::Classify(u64 generation, u64 epoch, bool hazard) {
    if (generation != epoch) {
        return Kind::AfterFlush;
    }
    return hazard ? Kind::BarrierPending : Kind::Missed;
}

bool ClothNewestReads::Note(Kind kind) {
    constexpr u32 kMissedLines = 40;
    std::scoped_lock lock{mutex};
    ++counts[static_cast<std::size_t>(kind)];
    // The line counter moves only for missed reads, because && stops at the first test, so the
    // other kinds do not use up the 40 lines.
    return kind == Kind::Missed && missed_lines++ < kMissedLines;
}

std::string ClothNewestReads::ReportIfDue(ClothTracer::Clock::time_point now) {
    std::scoped_lock lock{mutex};
    if (!window.Due(now)) {
        return {};
    }
    // Copies and zeroes the counts in one step under the lock, so no read falls between two
    // reports. The number of missed lines is left as it is and limits the whole process.
    const std::array<u64, 3> taken = std::exchange(counts, {});
    return fmt::format("Cloth newest reads (5 s): {} with a barrier pending, {} after a flush, {} "
                       "missed\n",
                       taken[static_cast<std::size_t>(Kind::BarrierPending)],
                       taken[static_cast<std::size_t>(Kind::AfterFlush)],
                       taken[static_cast<std::size_t>(Kind::Missed)]);
}

// Must be called with g_cloth_epoch describing the latest solver dispatch, since the
// classification compares against it directly. The missed line names g_cloth_epoch_shader as the
// solver.
void NoteClothNewestRead(u64 generation, bool hazard, u64 hash, u32 slot, u64 base, u64 mapped,
                         u64 tracked) {
    static ClothNewestReads reads;
    const ClothNewestReads::Kind kind = ClothNewestReads::Classify(generation, g_cloth_epoch,
                                                                   hazard);
    if (reads.Note(kind)) {
        std::printf("Cloth MISSED HAZARD: reader %08llx slot %u at %#llx size %llu tracked %llu "
                    "after %08llx\n",
                    static_cast<unsigned long long>(hash), slot,
                    static_cast<unsigned long long>(base), static_cast<unsigned long long>(mapped),
                    static_cast<unsigned long long>(tracked),
                    static_cast<unsigned long long>(g_cloth_epoch_shader));
        std::fflush(stdout);
    }
    const std::string report = reads.ReportIfDue(ClothTracer::Clock::now());
    if (!report.empty()) {
        std::fputs(report.c_str(), stdout);
        std::fflush(stdout);
    }
}

bool TracedShader(u64 hash) {
    // The list is parsed at the first call and then searched linearly for each hash.
    static const std::vector<u64> traced = ParseTraceHashes(std::getenv("QUARN_TRACE_PS"));
    return std::find(traced.begin(), traced.end(), hash) != traced.end();
}

void TraceShaderBuffer(Core::MemoryManager* memory, u64 hash, u32 slot, u64 address, u64 size,
                       bool from_ring) {
    static std::atomic<u32> lines{0};
    // A line is claimed before the address is looked at, so a binding with an unreadable range
    // also uses one of the 40; it prints its heading without values.
    if (lines.fetch_add(1, std::memory_order_relaxed) >= kMaxShaderTraceLines) {
        return;
    }
    std::string text = fmt::format("PS trace buffer: shader {:08x} slot {} at {:#x} size {}{}:",
                                   hash, slot, address, size, from_ring ? " (ring)" : "");
    if (address != 0 && address < kTraceGuestAddressEnd && size >= 4) {
        std::array<float, kShaderTraceValues> values{};
        // At most 16 leading floats are shown: a 24-byte buffer gives 6 values, a 256-byte one
        // gives 16. Trailing bytes short of a whole float are dropped.
        const u64 count = std::min<u64>(size / 4, kShaderTraceValues);
        memory->CopySparseMemory(address, reinterpret_cast<u8*>(values.data()), count * 4);
        for (u64 i = 0; i < count; ++i) {
            fmt::format_to(std::back_inserter(text), " {}", values[i]);
        }
    }
    std::puts(text.c_str());
    std::fflush(stdout);
}

void HazardStats::Note(const Key& key) {
    std::scoped_lock lock{mutex};
    ++counts[key];
}

// The counts are copied out and cleared under the lock, while sorting and formatting run after its
// release, so other bindings wait only for the copy.
std::string HazardStats::ReportIfDue(ClothTracer::Clock::time_point now) {
    std::vector<std::pair<Key, u64>> taken;
    {
        std::scoped_lock lock{mutex};
        if (!window.Due(now)) {
            return {};
        }
        taken.assign(counts.begin(), counts.end());
        counts.clear();
    }
    return Format(std::move(taken));
}

std::string HazardStats::Format(std::vector<std::pair<Key, u64>> counts) {
    // The entries arrive in the map's key order, and a stable sort keeps that order among equal
    // counts; std::sort would not guarantee it.
    std::stable_sort(counts.begin(), counts.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text = "Hazards (5 s):";
    for (std::size_t i = 0; i < std::min<std::size_t>(counts.size(), kReportedHazards); ++i) {
        const auto& [key, count] = counts[i];
        text += fmt::format(" {:08x}/slot{} {}{}={};", key.hash, key.slot,
                            key.written ? "write" : "read",
                            key.after_write ? " after write" : " after read", count);
    }
    return text + "\n";
}

std::string FormatHazardLine(const HazardStats::Key& key, const HazardBinding& binding) {
    return fmt::format("Hazard: shader {:08x} slot {} {} {:#x}+{} tracked {}, stride {}, records {}, "
                       "extent {:#x}, swizzle {} tid {} ({})\n",
                       key.hash, key.slot, key.written ? "write" : "read", binding.base,
                       binding.mapped, static_cast<u32>(binding.tracked), binding.stride,
                       binding.records, binding.extent, binding.swizzle ? 1 : 0,
                       binding.add_tid ? 1 : 0,
                       key.after_write ? "after a GPU write" : "after a read only");
}

// Every hazard is counted, but a line is claimed only when the hash matches, so other shaders do
// not consume the watched shader's 40 lines. The claim is atomic because it happens outside the
// lock of `stats`.
void NoteBindingHazard(const HazardStats::Key& key, const HazardBinding& binding) {
    static HazardStats stats;
    static std::atomic<u32> lines{0};
    stats.Note(key);
    if (key.hash == kHazardWatchedShader &&
        lines.fetch_add(1, std::memory_order_relaxed) < kMaxHazardLines) {
        std::fputs(FormatHazardLine(key, binding).c_str(), stdout);
        std::fflush(stdout);
    }
    const std::string report = stats.ReportIfDue(ClothTracer::Clock::now());
    if (!report.empty()) {
        std::fputs(report.c_str(), stdout);
        std::fflush(stdout);
    }
}

} // namespace Vulkan
