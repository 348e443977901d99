// Shader resource tables at draw time: the plans of the walkers, the
// synchronisation of GPU-written tables before a walk, the fault report, the
// source of a rejected descriptor, and the walk checks at each submission.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/host_imports.h"
#include "core/memory.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/memory_tracker.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_pipe.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"

namespace Vulkan {
namespace {

using Clock = std::chrono::steady_clock;

constexpr u64 kPointerMask = (1ULL << 48) - 1;
constexpr u32 kMaxSrtFaultReports = 12;
constexpr u32 kMaxSyncLines = 16;
constexpr u32 kMaxSourceLines = 40;
constexpr u32 kMaxSourceLinesPerShader = 4;
constexpr u32 kFaultReportBytes = 64;
constexpr std::size_t kMaxPendingChecks = 50000;
constexpr u32 kCheckSampleEvery = 4;
constexpr auto kReportInterval = std::chrono::seconds(5);

std::atomic<u32> srt_fault_reports{0};
std::atomic<u32> srt_sync_lines{0};

// One walk sampled by the post-walk hook, checked at the next submission.
struct SrtWalkCheck {
    Shader::SrtWalker walker = nullptr;
    u64 code_size = 0;
    u64 shader_hash = 0;
    std::vector<u32> user_data;
    std::vector<u32> flat;
    s64 walked_at = 0;
    // The walk ran with the host's fault recovery armed: a draw-preparation
    // worker's walk.
    bool worker = false;
    u64 color0 = 0;
    u64 depth = 0;
    u64 index_base = 0;
    u32 index_count = 0;
};

std::mutex g_srt_check_mutex;
std::vector<SrtWalkCheck> g_srt_checks; // guarded by g_srt_check_mutex
std::atomic<Rasterizer*> g_srt_check_rasterizer{nullptr};
std::atomic<u64> g_srt_walks{0};

bool EnvSet(const char* name) {
    return std::getenv(name) != nullptr;
}

bool SrtSwitchBeginsWith(const char* name, char first) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] == first;
}

bool SrtCheckEnabled() {
    static const bool enabled = SrtSwitchBeginsWith("QUARN_SRT_CHECK", '1');
    return enabled;
}

s64 SrtNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

const char* NodeSource(const SrtNode& node, std::string& scratch) {
    if (node.parent < 0) {
        return "user data";
    }
    scratch = fmt::format("table {}", node.parent);
    return scratch.c_str();
}

// Up to 16 table addresses inline, more on the heap.
class TableValues {
public:
    explicit TableValues(std::size_t count) {
        if (count > inline_values.size()) {
            heap.resize(count);
        }
    }
    u64* data() {
        return heap.empty() ? inline_values.data() : heap.data();
    }

private:
    std::array<u64, 16> inline_values{};
    std::vector<u64> heap;
};

// The post-walk hook: samples every fourth walk, with its draw.
void NoteSrtWalk(Shader::Info& info) {
    if (g_srt_walks.fetch_add(1, std::memory_order_relaxed) % kCheckSampleEvery != 0) {
        return;
    }
    SrtWalkCheck check;
    check.walker = info.srt_state.walker_func;
    check.code_size = info.srt_state.walker_code_size;
    check.shader_hash = info.program_hash;
    check.user_data.assign(info.ud_words.begin(), info.ud_words.end());
    check.flat = info.flat_buf;
    check.walked_at = SrtNowNs();
    check.worker = runtime_fault_recover != nullptr;
    Rasterizer* const rasterizer = g_srt_check_rasterizer.load(std::memory_order_acquire);
    if (!check.worker && rasterizer != nullptr && info.hw_stage != Shader::HwStage::Compute) {
        const Rasterizer::DrawContext context = rasterizer->CurrentDrawContext();
        check.color0 = context.color0;
        check.depth = context.depth;
        check.index_base = context.index_base;
        check.index_count = context.index_count;
    }
    std::scoped_lock lock{g_srt_check_mutex};
    if (g_srt_checks.size() < kMaxPendingChecks) {
        g_srt_checks.push_back(std::move(check));
    }
}

} // namespace

const SrtPlan& Rasterizer::SrtPlanFor(const Shader::Info& info) {
    return draw->srt_plans.Get(reinterpret_cast<const void*>(info.srt_state.walker_func),
                               info.srt_state.walker_code_size);
}

void Rasterizer::ResolveSrtTables(const SrtPlan& plan, std::span<const u32> user_data,
                                  u64* values) {
    for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
        const SrtNode& node = plan.nodes[i];
        u64 value = 0;
        if (node.computed) {
            // The pointer's address is worked out at run time.
        } else if (node.parent < 0) {
            if (u64{node.offset} + 8 <= user_data.size_bytes()) {
                std::memcpy(&value, reinterpret_cast<const u8*>(user_data.data()) + node.offset, 8);
            }
        } else if (const u64 parent = values[node.parent];
                   parent != 0 && IsMapped(parent + node.offset, 8)) {
            std::memcpy(&value, reinterpret_cast<const void*>(parent + node.offset), 8);
        }
        values[i] = value & kPointerMask;
    }
}

void Rasterizer::ResolveSrtTables(const SrtPlan& plan, const Shader::Info& info, u64* values) {
    ResolveSrtTables(plan, info.ud_words, values);
}

void Rasterizer::SyncSrtTables(Shader::Info& info) {
    if (info.srt_state.walker_func == nullptr || info.srt_state.walker_code_size == 0 ||
        std::this_thread::get_id() != command_thread || PipelineCache::capturing_for_gpu_thread) {
        return;
    }
    const SrtPlan& plan = SrtPlanFor(info);
    if (plan.nodes.empty()) {
        return;
    }
    // Nodes are resolved in order, each after its parent was made current:
    // a parent table the GPU wrote holds the pointers its children need.
    TableValues values{plan.nodes.size()};
    u64* const addresses = values.data();
    const std::span<const u32> user_data = info.ud_words;
    VideoCore::BufferCache& buffers = GetBufferCache();
    for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
        const SrtNode& node = plan.nodes[i];
        u64& address = addresses[i];
        address = 0;
        if (node.computed) {
            continue;
        }
        if (node.parent < 0) {
            if (u64{node.offset} + 8 <= user_data.size_bytes()) {
                std::memcpy(&address, reinterpret_cast<const u8*>(user_data.data()) + node.offset,
                            8);
            }
        } else if (const u64 parent = addresses[node.parent];
                   parent != 0 && IsMapped(parent + node.offset, 8)) {
            std::memcpy(&address, reinterpret_cast<const void*>(parent + node.offset), 8);
        }
        address &= kPointerMask;
        const u64 table = address;
        if (table == 0 || node.extent == 0) {
            continue;
        }
        if (draw_pipe != nullptr) {
            WaitQueuedTableWrites(info, table, node.extent, node.parent < 0 ? 1 : 2);
        }
        if (!buffers.IsRangeGpuWrittenShared(table, node.extent) ||
            !IsMapped(table, node.extent)) {
            continue;
        }
        DrainDrawPipe(261, 4417, "SyncSrtTables");
        const std::pair<u64, u64> range{table, node.extent};
        buffers.DownloadRanges({&range, 1});
        ++draw->srt_sync.downloads;
        if (srt_sync_lines.fetch_add(1, std::memory_order_relaxed) < kMaxSyncLines) {
            std::printf("SRT sync: shader %016llx table %#llx (+%u bytes, level %d) had "
                        "GPU-written data; downloaded before the walk\n",
                        static_cast<unsigned long long>(info.program_hash),
                        static_cast<unsigned long long>(table), node.extent,
                        node.parent < 0 ? 1 : 2);
            std::fflush(stdout);
        }
    }

    static const bool frame_stats = EnvSet("QUARN_FRAME_STATS");
    static const bool cpu_trims = !SrtSwitchBeginsWith("QUARN_CPU_TRIMS", '0');
    DrawState::SrtSyncStats& stats = draw->srt_sync;
    if (!frame_stats || stats.downloads == 0) {
        return;
    }
    if (cpu_trims && stats.trim_calls++ != 0) {
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now - stats.last_report < kReportInterval) {
        return;
    }
    stats.last_report = now;
    std::printf("SRT sync (5 s): %llu tables downloaded before the walk\n",
                static_cast<unsigned long long>(stats.downloads));
    std::fflush(stdout);
    stats.downloads = 0;
}

std::string Rasterizer::DescribeSrtTables(const Shader::Info& info, const char* label) {
    const SrtPlan& plan = SrtPlanFor(info);
    TableValues values{plan.nodes.size()};
    ResolveSrtTables(plan, info.CurrentUserData(), values.data());
    std::string text = fmt::format("SRT fault report ({}): shader {:016x}", label,
                                   info.program_hash);
    std::string scratch;
    for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
        const SrtNode& node = plan.nodes[i];
        const u64 address = values.data()[i];
        text += fmt::format("\n  table {} at {:#x} (+{} in {}, {} bytes{})", i, address,
                            node.offset, NodeSource(node, scratch), node.extent,
                            node.computed ? ", computed" : "");
        if (address == 0 || node.extent == 0) {
            continue;
        }
        const u32 bytes = std::min(node.extent, kFaultReportBytes);
        if (!IsMapped(address, bytes)) {
            text += " NOT MAPPED";
            continue;
        }
        text += fmt::format(" gpu-written {}:",
                            GetBufferCache().IsRangeGpuWrittenShared(address, node.extent));
        if (node.extent < 8) {
            continue;
        }
        for (u32 k = 0; k + 8 <= bytes; k += 8) {
            u64 word = 0;
            std::memcpy(&word, reinterpret_cast<const void*>(address + k), 8);
            text += fmt::format(" {:016x}", word);
        }
    }
    return text;
}

namespace {

// What walks that waited for queued copies saw (QUARN_SRT_PENDING_DRAIN=2);
// only the GPU command thread walks here.
struct PendingWaitStats {
    u64 waits = 0;
    u64 wait_ns = 0;
    u64 changed = 0;
    u64 all_zero = 0;
    struct Shader {
        u64 waits = 0;
        u64 changed = 0;
        u64 all_zero = 0;
    };
    std::map<u64, Shader> by_shader;
    u32 lines = 0;
    std::chrono::steady_clock::time_point last_report = std::chrono::steady_clock::now();
};
PendingWaitStats pending_wait_stats;

constexpr u32 kMaxPendingLines = 24;
constexpr u32 kPendingCompareBytes = 512;

// Counts a walk that waited for queued copies and, with
// QUARN_SRT_PENDING_DRAIN=2, what they changed of the table's first bytes.
void NotePendingWait(const Shader::Info& info, u64 table, u32 extent, int level,
                     std::span<const u8> before, std::chrono::steady_clock::time_point start) {
    PendingWaitStats& stats = pending_wait_stats;
    ++stats.waits;
    if (SrtPendingDrainMode() != 2) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    stats.wait_ns += static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count());
    const u8* after = reinterpret_cast<const u8*>(table);
    u32 changed = 0;
    bool all_zero = true;
    for (std::size_t i = 0; i < before.size(); ++i) {
        changed += before[i] != after[i] ? 1 : 0;
        all_zero = all_zero && before[i] == 0;
    }
    PendingWaitStats::Shader& shader = stats.by_shader[info.program_hash];
    ++shader.waits;
    if (changed > 0) {
        ++shader.changed;
        ++stats.changed;
        if (all_zero) {
            ++shader.all_zero;
            ++stats.all_zero;
        }
        if (stats.lines < kMaxPendingLines) {
            ++stats.lines;
            std::printf("SRT pending: shader %016llx table %#llx (+%u bytes, level %d): %u bytes "
                        "changed by stage B's queued writes%s\n",
                        static_cast<unsigned long long>(info.program_hash),
                        static_cast<unsigned long long>(table), extent, level, changed,
                        all_zero ? " (were all zero)" : "");
            std::fflush(stdout);
        }
    }
    if (now - stats.last_report < std::chrono::seconds(5)) {
        return;
    }
    std::string list;
    for (const auto& [hash, counts] : stats.by_shader) {
        if (counts.changed == 0) {
            continue;
        }
        list += fmt::format(" {:08x}:{}/{}{}", hash, counts.changed, counts.waits,
                            counts.all_zero != 0 ? fmt::format("(z{})", counts.all_zero) : "");
    }
    std::printf("SRT pending (5 s): %llu walks waited for stage B (%.1f ms), %llu tables changed "
                "by it (%llu all zero before); changed/waits by shader:%s\n",
                static_cast<unsigned long long>(stats.waits),
                static_cast<double>(stats.wait_ns) / 1e6,
                static_cast<unsigned long long>(stats.changed),
                static_cast<unsigned long long>(stats.all_zero), list.c_str());
    std::fflush(stdout);
    stats.by_shader.clear();
    stats.waits = stats.wait_ns = stats.changed = stats.all_zero = 0;
    stats.last_report = now;
}

} // namespace

void Rasterizer::WaitQueuedTableWrites(const Shader::Info& info, u64 table, u32 extent,
                                       int level) {
    // Queued constant copies of the pending-drain shaders first: the other
    // wait below covers the same packets, and once it has passed them there
    // is nothing left to compare the table across.
    if (!pending_copy_writes.empty() && PendingCopyWriteOverlaps(table, extent) &&
        IsMapped(table, extent)) {
        std::array<u8, kPendingCompareBytes> before{};
        const u32 compared = SrtPendingDrainMode() == 2 ? std::min(extent, kPendingCompareBytes)
                                                        : 0;
        const auto start = std::chrono::steady_clock::now();
        std::memcpy(before.data(), reinterpret_cast<const void*>(table), compared);
        WaitPendingWrites(pending_copy_writes, table, extent);
        NotePendingWait(info, table, extent, level, {before.data(), compared}, start);
    }
    // Posted work writing the table (a queued dispatch's written buffers, a
    // fence, WRITE_DATA or DMA_DATA): once the draw-pipe thread has recorded
    // it, the buffer cache knows the range as GPU-written and the table is
    // downloaded before the walk instead of being read stale.
    if (PendingWriteOverlaps(table, extent)) {
        WaitPendingWrites(pending_writes, table, extent);
    }
}

void Rasterizer::ReportSrtFault(Shader::Info& info) {
    if (info.srt_state.walker_func == nullptr || info.srt_state.walker_code_size == 0) {
        return;
    }
    if (srt_fault_reports.fetch_add(1, std::memory_order_relaxed) >= kMaxSrtFaultReports) {
        return;
    }
    const std::string at_walk = DescribeSrtTables(info, "at the walk");
    std::printf("%s\n", at_walk.c_str());
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const std::string later = DescribeSrtTables(info, "3 ms later");
    std::printf("%s\n", later.c_str());
    std::fflush(stdout);
}

void Rasterizer::DescribeSharpSource(const Shader::Info& info, u32 flat_dword,
                                     const char* reason) {
    static std::mutex mutex;
    static std::map<u64, u32> per_shader; // guarded by mutex
    static u32 printed = 0;               // guarded by mutex
    std::unique_lock lock{mutex};
    if (printed >= kMaxSourceLines || per_shader[info.program_hash]++ >= kMaxSourceLinesPerShader) {
        return;
    }
    ++printed;
    lock.unlock();

    std::string text = fmt::format("Garbage V# ({}): shader {:016x} flat dword {}", reason,
                                   info.program_hash, flat_dword);
    const std::span<const u32> flat = info.CurrentFlatWords();
    if (u64{flat_dword} + 4 <= flat.size()) {
        text += fmt::format(" = {:08x} {:08x} {:08x} {:08x}", flat[flat_dword],
                            flat[flat_dword + 1], flat[flat_dword + 2], flat[flat_dword + 3]);
    }
    const std::span<const u32> user_data = info.CurrentUserData();
    text += "; user data";
    for (const u32 word : user_data) {
        text += fmt::format(" {:08x}", word);
    }
    const auto print = [&](const char* suffix) {
        std::printf("%s%s\n", text.c_str(), suffix);
        std::fflush(stdout);
    };
    if (flat_dword < Shader::Info::kNumUserData || info.srt_state.walker_func == nullptr ||
        info.srt_state.walker_code_size == 0) {
        print("; from the user data");
        return;
    }
    const SrtPlan& plan = SrtPlanFor(info);
    TableValues values{plan.nodes.size()};
    u64* const addresses = values.data();
    ResolveSrtTables(plan, user_data, addresses);
    const auto copy = std::find_if(plan.copies.begin(), plan.copies.end(),
                                   [&](const SrtCopy& c) { return c.flat_dword == flat_dword; });
    if (copy == plan.copies.end()) {
        std::printf("%s; source not found in the walker (%zu tables, %zu copies)\n", text.c_str(),
                    plan.nodes.size(), plan.copies.size());
        std::fflush(stdout);
        return;
    }
    if (copy->table < 0) {
        print("");
        return;
    }
    std::string scratch;
    for (s32 index = copy->table; index >= 0; index = plan.nodes[index].parent) {
        const SrtNode& node = plan.nodes[index];
        const u64 address = addresses[index];
        text += fmt::format("; table {} at {:#x} (+{} in {}, {} bytes read{})", index, address,
                            node.offset, NodeSource(node, scratch), node.extent,
                            node.computed ? ", computed offset" : "");
        if (address != 0 && node.extent != 0) {
            text += fmt::format(" gpu-written {}",
                                GetBufferCache().IsRangeGpuWrittenShared(address, node.extent));
        }
    }
    if (const u64 table = addresses[copy->table]; table != 0) {
        const u64 source = table + copy->offset;
        text += fmt::format("; read at {:#x}", source);
        if (IsMapped(source, 16)) {
            std::array<u32, 4> now{};
            std::memcpy(now.data(), reinterpret_cast<const void*>(source), sizeof(now));
            text += fmt::format(" now {:08x} {:08x} {:08x} {:08x} gpu-written {}", now[0], now[1],
                                now[2], now[3], GetBufferCache().IsRangeGpuWritten(source, 16));
        }
    }
    print("");
}

Rasterizer::DrawContext Rasterizer::CurrentDrawContext() const {
    const AmdGpu::Regs& regs = GuestRegs();
    DrawContext context;
    const AmdGpu::ColorBuffer target = regs.GetColorBuffer(0);
    if (target.base_address != 0 && target.info.format != 0) {
        context.color0 = target.Address();
        if (target.info.linear_general) {
            context.color0 += std::bit_cast<u32>(target.view) & 0xFF;
        }
    }
    const AmdGpu::DepthBuffer depth = regs.GetDepthBuffer();
    if (depth.z_read_base != 0 && depth.z_info.format != AmdGpu::DepthBuffer::ZFormat::Invalid) {
        context.depth = depth.ZReadAddress();
    }
    context.index_base = (u64{regs.reg_array[AmdGpu::Reg::VgtDmaBaseHi] & 0xFF} << 32) |
                         (regs.reg_array[AmdGpu::Reg::VgtDmaBase] & ~1u);
    context.index_count = regs.reg_array[AmdGpu::Reg::VgtNumIndices];
    return context;
}

u64 Rasterizer::SrtSourceAddress(const void* walker, u64 code_size,
                                 std::span<const u32> user_data, u32 flat_dword,
                                 const char** kind) {
    Shader::Info walker_info;
    walker_info.srt_state.walker_func = reinterpret_cast<Shader::SrtWalker>(
        const_cast<void*>(walker));
    walker_info.srt_state.walker_code_size = code_size;
    const SrtPlan& plan = SrtPlanFor(walker_info);
    TableValues values{plan.nodes.size()};
    ResolveSrtTables(plan, user_data, values.data());
    const auto copy = std::find_if(plan.copies.begin(), plan.copies.end(),
                                   [&](const SrtCopy& c) { return c.flat_dword == flat_dword; });
    if (copy == plan.copies.end()) {
        *kind = "not in plan";
        return 0;
    }
    if (copy->table < 0) {
        *kind = "user data";
        return 0;
    }
    const u64 table = values.data()[copy->table];
    const u64 address = table == 0 ? 0 : table + copy->offset;
    if (address == 0) {
        *kind = "table unknown";
        return 0;
    }
    VideoCore::BufferCache& buffers = GetBufferCache();
    if (buffers.IsRangeGpuWrittenShared(address, 4)) {
        *kind = buffers.PendingReadbackTick(address, 4, false) != 0
                    ? "GPU-written, readback pending"
                    : "GPU-written";
    } else {
        *kind = buffers.Tracker().IsRegionCpuModified(address, 4) ? "CPU-written since upload"
                                                                  : "untracked/clean";
    }
    return address;
}

void Rasterizer::InstallSrtWalkCheck() {
    if (!SrtCheckEnabled()) {
        return;
    }
    g_srt_check_rasterizer.store(this, std::memory_order_release);
    Shader::g_srt_post_walk = NoteSrtWalk;
}

void Rasterizer::WithdrawSrtWalkCheck() {
    Rasterizer* expected = this;
    g_srt_check_rasterizer.compare_exchange_strong(expected, nullptr);
}

void Rasterizer::CheckSrtWalks() {
    if (!SrtCheckEnabled()) {
        return;
    }
    struct ShaderCounts {
        u64 sampled = 0;
        u64 changed = 0;
    };
    static std::map<u64, ShaderCounts> stats;
    static std::map<std::string, u64> kinds;
    static std::map<u64, u64> windows;
    static std::array<u64, 5> ages{};
    static u64 changed_gpu = 0;
    static u64 changed_worker = 0;
    static Clock::time_point last{};
    static u64 described = 0;
    static const u64 max_lines = [] {
        const char* value = std::getenv("QUARN_SRT_CHECK_LINES");
        return value == nullptr ? 16 : std::strtoull(value, nullptr, 10);
    }();
    static const bool watch = SrtSwitchBeginsWith("QUARN_SRT_WATCH", '1');
    static bool watching = false;

    std::vector<SrtWalkCheck> checks;
    {
        std::scoped_lock lock{g_srt_check_mutex};
        checks.swap(g_srt_checks);
    }
    Rasterizer* const rasterizer = g_srt_check_rasterizer.load(std::memory_order_acquire);
    for (const SrtWalkCheck& check : checks) {
        std::vector<u32> scratch(check.flat.size(), 0);
        std::copy_n(check.user_data.begin(), std::min(check.user_data.size(), scratch.size()),
                    scratch.begin());
        if (!GuardedSrtWalk(check.walker, check.user_data.data(), scratch.data())) {
            continue;
        }
        ShaderCounts& counts = stats[check.shader_hash];
        ++counts.sampled;
        if (scratch == check.flat) {
            continue;
        }
        ++counts.changed;
        u32 differing = 0;
        std::size_t first = scratch.size();
        for (std::size_t i = 0; i < scratch.size(); ++i) {
            if (scratch[i] != check.flat[i]) {
                first = std::min(first, i);
                ++differing;
            }
        }
        const char* kind = "unknown";
        u64 address = 0;
        if (rasterizer != nullptr) {
            address = rasterizer->SrtSourceAddress(
                reinterpret_cast<const void*>(check.walker), check.code_size, check.user_data,
                static_cast<u32>(first), &kind);
        }
        ++kinds[kind];
        ++windows[address >> 20];
        const s64 age_ns = SrtNowNs() - check.walked_at;
        const s64 age_ms = age_ns / 1'000'000;
        const std::size_t bucket = age_ns < 2'000'000    ? 0
                                   : age_ns < 5'000'000  ? 1
                                   : age_ns < 10'000'000 ? 2
                                   : age_ns < 20'000'000 ? 3
                                                         : 4;
        ++ages[bucket];
        if (watch && !watching && address != 0) {
            watching = true;
            runtime_exec_watch_retarget(address);
        }
        ++(check.worker ? changed_worker : changed_gpu);
        if (described < max_lines) {
            ++described;
            const std::string draw_suffix =
                check.worker ? std::string{}
                             : fmt::format(", draw color0 {:#x} depth {:#x} ib {:#x} n {}",
                                           check.color0, check.depth, check.index_base,
                                           check.index_count);
            std::printf("SRT check: shader %016llx table changed after the walk: %u of %zu "
                        "dwords, first dword %zu %#x -> %#x, from %#llx (%s); %s walk, %llu ms "
                        "old%s\n",
                        static_cast<unsigned long long>(check.shader_hash), differing,
                        scratch.size(), first, check.flat[first], scratch[first],
                        static_cast<unsigned long long>(address), kind,
                        check.worker ? "worker" : "GPU thread",
                        static_cast<unsigned long long>(age_ms), draw_suffix.c_str());
        }
    }

    const Clock::time_point now = Clock::now();
    if (now - last <= kReportInterval) {
        std::fflush(stdout);
        return;
    }
    last = now;
    std::vector<std::pair<u64, ShaderCounts>> shaders(stats.begin(), stats.end());
    std::sort(shaders.begin(), shaders.end(), [](const auto& a, const auto& b) {
        return a.second.changed != b.second.changed ? a.second.changed > b.second.changed
                                                    : a.first > b.first;
    });
    std::string shader_list;
    for (std::size_t i = 0; i < std::min<std::size_t>(shaders.size(), 6); ++i) {
        shader_list += fmt::format(" {:016x}x{}/{}", shaders[i].first, shaders[i].second.changed,
                                   shaders[i].second.sampled);
    }
    std::string kind_list;
    for (const auto& [kind, count] : kinds) {
        kind_list += fmt::format(" {} {}", kind, count);
    }
    std::vector<std::pair<u64, u64>> busiest(windows.begin(), windows.end());
    std::stable_sort(busiest.begin(), busiest.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string window_list;
    for (std::size_t i = 0; i < std::min<std::size_t>(busiest.size(), 5); ++i) {
        window_list += fmt::format(" {:#x}x{}", busiest[i].first << 20, busiest[i].second);
    }
    u64 sampled = 0;
    u64 changed = 0;
    for (const auto& [hash, counts] : stats) {
        sampled += counts.sampled;
        changed += counts.changed;
    }
    std::printf("SRT check (5 s): %llu sampled walks, %llu tables changed by the submission;%s; "
                "sources:%s; windows:%s\n",
                static_cast<unsigned long long>(sampled), static_cast<unsigned long long>(changed),
                shader_list.c_str(), kind_list.c_str(), window_list.c_str());
    std::printf("SRT check (5 s): changed tables by walk age at the check: <2 ms %llu, 2-5 %llu, "
                "5-10 %llu, 10-20 %llu, 20+ %llu\n",
                static_cast<unsigned long long>(ages[0]), static_cast<unsigned long long>(ages[1]),
                static_cast<unsigned long long>(ages[2]), static_cast<unsigned long long>(ages[3]),
                static_cast<unsigned long long>(ages[4]));
    std::printf("SRT check (5 s): changed tables by walker: GPU thread %llu (the draws used "
                "them), draw-preparation workers %llu (re-walked by the GPU thread)\n",
                static_cast<unsigned long long>(changed_gpu),
                static_cast<unsigned long long>(changed_worker));
    ages = {};
    changed_gpu = 0;
    changed_worker = 0;
    kinds.clear();
    windows.clear();
    stats.clear();
    std::fflush(stdout);
}

} // namespace Vulkan
