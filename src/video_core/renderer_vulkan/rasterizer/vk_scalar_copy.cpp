// Two guest compute shaders copy an array of dwords between guest buffers,
// one or 64 dwords per invocation. When the source is guest memory the GPU
// has not written, the copy is done here on the CPU, through the buffer
// cache into guest memory and the GPU's copy together, and the dispatch is
// skipped. An optional check verifies at the next submissions that copying
// early read what the GPU would have read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/guest_access.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

namespace {

using Clock = std::chrono::steady_clock;
// Carries out simple guest dword copies on the CPU in place of their compute dispatch.
// ExecuteScalarCopyHLE tests the shader's bindings, the dispatch size and both descriptors, then
// reads the source and writes it through the buffer cache; its result tells the caller whether the
// dispatch is still needed. Refusals and copies feed process-wide counters that are printed at
// intervals. With the check enabled, each copy also queues the dwords it read, and
// CheckScalarCopySources compares them with guest memory on its next two passes.
constexpr auto kCopyReportInterval = std::chrono::seconds{5};

// User-data dword holding the number of dwords to copy.
constexpr u32 kCountUserData = 6;
// One more than kCountUserData, so that the count can be read without a further test.
constexpr u32 kMinUserData = 7;
// CompareSharps reads user data 0 to 7 and needs all eight dwords, one more than the copy itself
// does.
constexpr u32 kSharpUserData = 8;
// At 4 bytes per dword this allows copies of up to 65536 bytes; larger ones stay on the GPU.
constexpr u64 kMaxDwords = 16384;
// Checks beyond this number are dropped, not queued, so the copy itself is unaffected when the
// list is full.
constexpr std::size_t kCopyMaxPendingChecks = 200000;
constexpr u32 kReportedSharpMismatches = 8;
constexpr u32 kReportedChanges = 8;
constexpr u32 kReportsPerReason = 2;
// 32-bit buffer data format; x channel reading x.
constexpr u32 kFormat32 = 4;
constexpr u32 kSelectX = 4;

// The per-invocation count that runs on the GPU: QUARN_SCALAR_COPY_GPU set
// picks 1 (value 1) or both (-1); unset, the 64-dword shader unless
// QUARN_SCALAR_COPY64_CPU begins with '1', which leaves none (0).
int GpuChoice() {
    // Read once and kept for the life of the process, so changing the environment later has no
    // effect. With the variable set, values other than 1 give -1, including text that is not a
    // number.
    static const int choice = [] {
        if (const char* value = std::getenv("QUARN_SCALAR_COPY_GPU")) {
            return std::strtol(value, nullptr, 10) == 1 ? 1 : -1;
        }
        const char* cpu64 = std::getenv("QUARN_SCALAR_COPY64_CPU");
        return cpu64 != nullptr && cpu64[0] == '1' ? 0 : 64;
    }();
    return choice;
}

bool FaultStatsEnabled() {
    static const bool enabled = std::getenv("QUARN_FAULT_STATS") != nullptr;
    return enabled;
}

// Counters and reports; each 5-second line under its own mutex.
struct Statistics {
    std::atomic<u32> cpu_copies{0};
    // Counts each call of Refuse, whatever the reason. Dispatches that GpuChoice leaves on the GPU
    // are not counted.
    std::atomic<u32> gpu_fallbacks{0};
    std::mutex copies_mutex;
    Clock::time_point copies_report = Clock::now();

    std::atomic<u32> sharps_checked{0};
    std::atomic<u32> source_differs{0};
    std::atomic<u32> destination_differs{0};
    // Not reset with the 5-second line: it limits the detailed mismatch lines over the whole run.
    std::atomic<u32> sharp_mismatches{0};
    std::mutex sharps_mutex;
    Clock::time_point sharps_report = Clock::now();

    std::mutex reasons_mutex;
    // The reason is held as a string so that entries match by text and not by the address of a
    // literal.
    std::map<std::pair<u64, std::string>, u32> reasons;
};

Statistics& Stats() {
    static Statistics stats;
    return stats;
}

// What the check keeps per program hash between its reports.
struct CheckCounts {
    u64 checked = 0;
    // Copies whose source already differed at the first pass. changed_later counts those that were
    // equal then and differed at the second, so one copy never adds to both.
    u64 changed = 0;
    u64 changed_dwords = 0;
    u64 changed_later = 0;
    u64 changed_later_dwords = 0;
};

// The mutex guards checks, which copies append to; the reporting fields below it are used without
// the lock and so must stay with one thread.
struct PendingChecks {
    std::mutex mutex;
    std::vector<ScalarCopyCheck> checks;
    // Used by the submitting thread only.
    std::map<u64, CheckCounts> counts;
    Clock::time_point report = Clock::now();
    // Never reset, so only the first few changed sources of a run are printed one by one; later
    // ones appear in the totals alone.
    u32 changes_reported = 0;
};

PendingChecks& Pending() {
    static PendingChecks pending;
    return pending;
}

// Records why a dispatch stays on the GPU. Each pair of shader and reason is printed only the
// first two times, since the same shader may be refused again and again. It decides nothing
// itself: the caller has to return false.
void Refuse(u64 hash, const char* reason, u64 src, u64 dst, u64 bytes) {
    Statistics& stats = Stats();
    stats.gpu_fallbacks.fetch_add(1, std::memory_order_relaxed);
    std::scoped_lock lock{stats.reasons_mutex};
    if (++stats.reasons[{hash, reason}] <= kReportsPerReason) {
        std::printf("Scalar copy %llx on the GPU: %s (%#llx -> %#llx, %llu bytes)\n",
                    static_cast<unsigned long long>(hash), reason,
                    static_cast<unsigned long long>(src), static_cast<unsigned long long>(dst),
                    static_cast<unsigned long long>(bytes));
    }
}

// Compares the V#s the shader uses with user data 0-3 and 4-7.
void CompareSharps(u64 hash, const AmdGpu::Buffer& src, const AmdGpu::Buffer& dst,
                   std::span<const u32> user_data) {
    Statistics& stats = Stats();
    // Source descriptor in dwords 0 to 3, destination in 4 to 7, the same layout as the user data
    // they are compared with. The caller makes sure that user_data has eight entries.
    std::array<u32, 8> used{};
    std::memcpy(used.data(), &src, sizeof(src));
    std::memcpy(used.data() + 4, &dst, sizeof(dst));
    const bool source_differs = !std::equal(used.begin(), used.begin() + 4, user_data.begin());
    const bool destination_differs =
        !std::equal(used.begin() + 4, used.end(), user_data.begin() + 4);
    stats.sharps_checked.fetch_add(1, std::memory_order_relaxed);
    if (source_differs) {
        stats.source_differs.fetch_add(1, std::memory_order_relaxed);
    }
    if (destination_differs) {
        stats.destination_differs.fetch_add(1, std::memory_order_relaxed);
    }
    // The counter goes up only on a mismatch, because the descriptor test comes first and
    // short-circuits.
    if ((source_differs || destination_differs) &&
        stats.sharp_mismatches.fetch_add(1, std::memory_order_relaxed) <
            kReportedSharpMismatches) {
        const u32* ud = user_data.data();
        std::printf("Scalar copy sharps: %llx used src %08x %08x %08x %08x dst %08x %08x %08x "
                    "%08x; registers %08x %08x %08x %08x / %08x %08x %08x %08x\n",
                    static_cast<unsigned long long>(hash), used[0], used[1], used[2], used[3],
                    used[4], used[5], used[6], used[7], ud[0], ud[1], ud[2], ud[3], ud[4], ud[5],
                    ud[6], ud[7]);
    }
    std::scoped_lock lock{stats.sharps_mutex};
    const Clock::time_point now = Clock::now();
    if (now - stats.sharps_report >= kCopyReportInterval) {
        stats.sharps_report = now;
        std::printf("Scalar copy sharps (5 s): %u checked, source differs from s[0:3]: %u, "
                    "destination from s[4:7]: %u\n",
                    stats.sharps_checked.exchange(0), stats.source_differs.exchange(0),
                    stats.destination_differs.exchange(0));
    }
}

// The reason a descriptor pair cannot be copied here, or null.
const char* DescriptorRefusal(const AmdGpu::Buffer& src, const AmdGpu::Buffer& dst) {
    if (src.data_format != kFormat32) {
        return "source format/stride";
    }
    const auto plain = [](const AmdGpu::Buffer& sharp) {
        // The stride must be exactly 4: with 8, for instance, the records would be every second
        // dword and a block copy would be wrong.
        return sharp.BaseAddress() != 0 && sharp.BaseAddress() % 4 == 0 && sharp.Stride() == 4;
    };
    if (!plain(src)) {
        return "source format/stride";
    }
    if (dst.data_format != kFormat32 || !plain(dst)) {
        return "destination format/stride";
    }
    if (src.dst_sel_x != kSelectX) {
        return "source channel swizzle";
    }
    if (src.add_tid_enable || src.swizzle_enable || dst.add_tid_enable || dst.swizzle_enable) {
        return "swizzled/thread-indexed descriptor";
    }
    return nullptr;
}

// Guest bytes through the backing store, else through a checked read of the
// guest address; false when the range is not readable.
bool ReadGuest(u64 address, void* out, u64 size) {
    // An empty source succeeds without its address being looked at, which the caller uses for a
    // descriptor with no records.
    if (size == 0) {
        return true;
    }
    if (Core::Memory()->TryReadBacking(address, out, size)) {
        return true;
    }
    // The range has to be mapped in full. A partly mapped one fails as a whole, so the caller
    // never takes a partial read for a complete one.
    return Core::Memory()->ClampRangeSize(address, size) == size &&
           AmdGpu::GuestAccess::Read(address, out, size, "scalar copy source");
}

// The counter is kept with or without fault statistics; only the report depends on them. The line
// is printed from a successful copy, so refusals alone do not bring it out.
void CountCpuCopy() {
    Statistics& stats = Stats();
    stats.cpu_copies.fetch_add(1, std::memory_order_relaxed);
    if (!FaultStatsEnabled()) {
        return;
    }
    std::scoped_lock lock{stats.copies_mutex};
    const Clock::time_point now = Clock::now();
    if (now - stats.copies_report >= kCopyReportInterval) {
        stats.copies_report = now;
        std::printf("Scalar copy HLE (5 s): %u on the CPU, %u on the GPU (GPU-written data)\n",
                    stats.cpu_copies.exchange(0), stats.gpu_fallbacks.exchange(0));
    }
}

} // namespace

bool ScalarCopyCheckEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("QUARN_SCALAR_COPY_CHECK");
        return value != nullptr && value[0] == '1';
    }();
    return enabled;
}

// Takes the check by value, so the caller can move the copied dwords in without another copy.
void AddScalarCopyCheck(ScalarCopyCheck check) {
    PendingChecks& pending = Pending();
    std::scoped_lock lock{pending.mutex};
    if (pending.checks.size() < kCopyMaxPendingChecks) {
        pending.checks.push_back(std::move(check));
    }
}

// True means that the dispatch must be skipped, because the copy was done or there was nothing to
// copy; false leaves it to the GPU. The tests are ordered so that descriptors are read only once
// the bindings are known to exist, and memory only once the ranges have been accepted.
bool ExecuteScalarCopyHLE(const Shader::Info& info, const AmdGpu::ComputeProgram& cs,
                          Rasterizer& rasterizer, u32 per_thread) {
    const int choice = GpuChoice();
    // Left to the GPU by choice, so this is not recorded as a refusal.
    if (choice == -1 || static_cast<int>(per_thread) == choice) {
        return false;
    }
    const u64 hash = info.program_hash;
    const std::span<const u32> user_data = info.CurrentUserData();
    if (info.buffers.size() < 2 || user_data.size() < kMinUserData) {
        Refuse(hash, "bindings", 0, 0, 0);
        return false;
    }
    // The count below uses dim_x alone, which covers the whole dispatch only if the other two
    // dimensions are 1.
    if (cs.dim_y != 1 || cs.dim_z != 1) {
        Refuse(hash, "2D dispatch", 0, 0, 0);
        return false;
    }
    // Each workgroup along x is counted as per_thread dwords, so the group size has to match that
    // number.
    if (per_thread >= 2 && cs.num_thread_x != per_thread) {
        Refuse(hash, "workgroup size", 0, 0, 0);
        return false;
    }

    const AmdGpu::Buffer src = info.buffers[0].GetSharp(info);
    const AmdGpu::Buffer dst = info.buffers[1].GetSharp(info);
    if (ScalarCopyCheckEnabled() && user_data.size() >= kSharpUserData) {
        CompareSharps(hash, src, dst, user_data);
    }
    const u64 src_base = src.BaseAddress();
    const u64 dst_base = dst.BaseAddress();
    if (const char* reason = DescriptorRefusal(src, dst)) {
        Refuse(hash, reason, src_base, dst_base, 0);
        return false;
    }

    // The smallest limit wins. With 100 in user data, 64 per thread, dim_x 2 and 120 destination
    // records, it is min(100, 128, 120) = 100. The product is formed in 64 bits so that a large
    // dispatch does not wrap.
    const u64 count = std::min({u64{user_data[kCountUserData]}, u64{per_thread} * cs.dim_x,
                                u64{dst.NumRecords()}});
    // Nothing would be written, so the dispatch can be skipped without looking at either address.
    if (count == 0) {
        return true;
    }
    const u64 bytes = 4 * count;
    if (count > kMaxDwords) {
        Refuse(hash, "size", src_base, dst_base, bytes);
        return false;
    }
    if (!rasterizer.IsMapped(dst_base, bytes)) {
        Refuse(hash, "destination unmapped", src_base, dst_base, bytes);
        return false;
    }
    const u64 source_records = src.NumRecords();
    // The source may have fewer records than are copied. With a count of 100 and 80 source
    // records, only 320 bytes are tested and read.
    const u64 source_bytes = 4 * std::min(count, source_records);
    VideoCore::BufferCache& buffers = rasterizer.GetBufferCache();
    // With no source records nothing is read, so the source address need not be mapped and the
    // destination is filled with zeros.
    if (source_records > 0) {
        if (!rasterizer.IsMapped(src_base, source_bytes)) {
            Refuse(hash, "source unmapped", src_base, dst_base, bytes);
            return false;
        }
        // Data the GPU has written may not be in guest memory yet, and a CPU read could pick up
        // older values.
        if (buffers.IsRangeGpuWritten(src_base, source_bytes)) {
            Refuse(hash, "GPU-written source", src_base, dst_base, bytes);
            return false;
        }
    }
    // This has to come before guest memory is read and written below, so that host copies still
    // under way are finished by then.
    rasterizer.RecordingScheduler().WaitHostCopies();
    // The zero fill is part of the result: dwords past the source's last record are written as 0,
    // as for the last 20 of 100 when the source has 80.
    std::vector<u32> data(count, 0);
    if (!ReadGuest(src_base, data.data(), source_records > 0 ? source_bytes : 0)) {
        Refuse(hash, "source unmapped", src_base, dst_base, bytes);
        return false;
    }
    if (!buffers.WriteThrough(dst_base, data.data(), bytes)) {
        Refuse(hash, "write-through refused", src_base, dst_base, bytes);
        return false;
    }
    if (ScalarCopyCheckEnabled() && source_records > 0) {
        // Cut to what was really read. The zeros past the source's end were not taken from memory,
        // so comparing them later would report false changes. The destination has been written by
        // now, so the vector can be shortened and moved.
        data.resize(source_bytes / 4);
        AddScalarCopyCheck({.hash = hash, .source = src_base, .dwords = std::move(data)});
    }
    CountCpuCopy();
    return true;
}

// Each check lives for at most two passes. If its source is unchanged at the first it is marked
// and queued again; the second counts any change as a later one and drops it. A source that
// changed at the first pass is not looked at again.
void CheckScalarCopySources() {
    if (!ScalarCopyCheckEnabled()) {
        return;
    }
    PendingChecks& pending = Pending();
    std::vector<ScalarCopyCheck> checks;
    {
        std::scoped_lock lock{pending.mutex};
        // Taking the whole list leaves the lock free while guest memory is read, so copies can
        // queue new checks in the meantime.
        checks.swap(pending.checks);
    }
    std::vector<ScalarCopyCheck> kept;
    std::vector<u32> current;
    for (ScalarCopyCheck& check : checks) {
        current.assign(check.dwords.size(), 0);
        // A source unmapped since the copy has nothing left to compare.
        if (!ReadGuest(check.source, current.data(), current.size() * 4)) {
            continue;
        }
        u64 differing = 0;
        for (std::size_t i = 0; i < current.size(); ++i) {
            // Counts differing dwords, not bytes: a source of 80 dwords with two changed values
            // adds 2.
            differing += current[i] != check.dwords[i] ? 1 : 0;
        }
        CheckCounts& counts = pending.counts[check.hash];
        // Second pass. The copy was counted at the first one, so checked is not raised again.
        if (check.checked) {
            if (differing != 0) {
                ++counts.changed_later;
                counts.changed_later_dwords += differing;
            }
            continue;
        }
        ++counts.checked;
        if (differing == 0) {
            check.checked = true;
            kept.push_back(std::move(check));
            continue;
        }
        ++counts.changed;
        counts.changed_dwords += differing;
        if (pending.changes_reported < kReportedChanges) {
            ++pending.changes_reported;
            std::printf("Scalar copy check: %llx source %#llx (%zu dwords) changed by the "
                        "submission: %llu dwords, first %#x -> %#x\n",
                        static_cast<unsigned long long>(check.hash),
                        static_cast<unsigned long long>(check.source), check.dwords.size(),
                        static_cast<unsigned long long>(differing),
                        check.dwords.empty() ? 0u : check.dwords[0],
                        current.empty() ? 0u : current[0]);
        }
    }
    {
        std::scoped_lock lock{pending.mutex};
        for (ScalarCopyCheck& check : kept) {
            // New checks may have filled the list since the swap, so the limit is tested again,
            // and the kept checks that do not fit are given up.
            if (pending.checks.size() >= kCopyMaxPendingChecks) {
                break;
            }
            pending.checks.push_back(std::move(check));
        }
    }
    const Clock::time_point now = Clock::now();
    if (now - pending.report < kCopyReportInterval) {
        return;
    }
    // Restarted even when there is nothing to print, so each report covers the time since the last
    // one that was due.
    pending.report = now;
    for (const auto& [hash, counts] : pending.counts) {
        std::printf("Scalar copy check (5 s): %llx: %llu copies; source changed by the "
                    "submission: %llu (%llu dwords); unchanged then, changed by the next one: "
                    "%llu (%llu dwords)\n",
                    static_cast<unsigned long long>(hash),
                    static_cast<unsigned long long>(counts.checked),
                    static_cast<unsigned long long>(counts.changed),
                    static_cast<unsigned long long>(counts.changed_dwords),
                    static_cast<unsigned long long>(counts.changed_later),
                    static_cast<unsigned long long>(counts.changed_later_dwords));
    }
    // The totals are per interval. Programs that copy nothing in the next one have no entry and
    // thus no line.
    pending.counts.clear();
}

} // namespace Vulkan
