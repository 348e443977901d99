// The command processor's draw and dispatch entries and the guest passes
// emulated with transfers instead of drawn.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <unordered_map>

#include <fmt/format.h>

#include "common/io_file.h"
#include "common/log.h"
#include "common/quarn_stats.h"
#include "core/memory.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/liverpool_to_vk.h"
#include "video_core/renderer_vulkan/pipeline/movie_shader_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_dispatch_stats.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_filter.h"
#include "video_core/renderer_vulkan/rasterizer/vk_draw_preparation.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {

// Per-thread sources of register state, not owned. While stage_regs or pipe_target_hints is null,
// the accessors below read the command processor's live state; a thread that sets them reads its
// own copy, unaffected by registers written meanwhile.
thread_local const AmdGpu::Regs* Rasterizer::stage_regs = nullptr;
thread_local const AmdGpu::ComputeProgram* Rasterizer::stage_cs = nullptr;
thread_local const AmdGpu::CbDbExtent* Rasterizer::pipe_target_hints = nullptr;

const AmdGpu::Regs& Rasterizer::GuestRegs() const {
    return stage_regs != nullptr ? *stage_regs : liverpool->register_file;
}

// The index must stay below kNumColorBuffers, because in the hint array the slot after the colour
// targets holds the depth extent.
AmdGpu::CbDbExtent Rasterizer::ColorHint(u32 index) const {
    return pipe_target_hints != nullptr ? pipe_target_hints[index]
                                        : liverpool->color_target_extents[index];
}

AmdGpu::CbDbExtent Rasterizer::DepthHint() const {
    return pipe_target_hints != nullptr ? pipe_target_hints[AmdGpu::Regs::kNumColorBuffers]
                                        : liverpool->depth_target_extent;
}

namespace {

// Host optimisation mask bits of the draw entries: the guest's special
// passes, indirect draws and dispatches, and direct dispatches recorded on
// the GPU command thread instead of through the draw pipe.
constexpr u64 kSpecialPassesHere = u64{1} << 42;
constexpr u64 kIndirectHere = u64{1} << 46;
constexpr u64 kDispatchHere = u64{1} << 40;

using BindingType = VideoCore::TextureCache::BindingType;
using ImageDesc = VideoCore::TextureCache::ImageDesc;

// CB_COLOR_CONTROL's modes of the guest's special colour passes.
enum ColorMode : u32 {
    // Compared with the mode field of the colour control register. A mode that is not listed marks
    // no special colour pass.
    kColorDisabled = 0,
    kEliminateFastClear = 2,
    kResolve = 3,
    kFmaskDecompress = 5,
};

// Both bits of a pair must be set to request the copy: 27 and 29 for depth, 28 and 30 for stencil.
constexpr u32 kDepthCopyBits = (1u << 27) | (1u << 29);
constexpr u32 kStencilCopyBits = (1u << 28) | (1u << 30);
// The estimate above which a guest target is taken for garbage.
constexpr u64 kMaxTargetBytes = 0x40000000;
constexpr u32 kMaxGarbageLines = 8;
// The code and its binary-info block as far as the search looks.
constexpr u64 kShaderWindowBytes =
    (AmdGpu::kBinaryInfoSearchDwords + sizeof(AmdGpu::BinaryInfo) / 4) * 4;

u32 ColorModeOf(const AmdGpu::Regs& regs) {
    return static_cast<u32>(regs.GetColorControl().mode);
}

// A depth copy needs both override bits, a depth format, and read and write bases that are set and
// differ; with equal bases there would be nothing to copy. StencilOverrideCopy applies the same
// rule to the stencil registers.
bool DepthOverrideCopy(const AmdGpu::Regs& regs) {
    const u32 override_bits = regs.reg_array[AmdGpu::Reg::DbRenderOverride];
    const u32 read = regs.reg_array[AmdGpu::Reg::DbZReadBase];
    const u32 write = regs.reg_array[AmdGpu::Reg::DbZWriteBase];
    return (override_bits & kDepthCopyBits) == kDepthCopyBits && read != 0 &&
           (regs.reg_array[AmdGpu::Reg::DbZInfo] & 3u) != 0 && write != 0 && write != read;
}

bool StencilOverrideCopy(const AmdGpu::Regs& regs) {
    const u32 override_bits = regs.reg_array[AmdGpu::Reg::DbRenderOverride];
    const u32 read = regs.reg_array[AmdGpu::Reg::DbStencilReadBase];
    const u32 write = regs.reg_array[AmdGpu::Reg::DbStencilWriteBase];
    return (override_bits & kStencilCopyBits) == kStencilCopyBits && read != 0 &&
           (regs.reg_array[AmdGpu::Reg::DbStencilInfo] & 1u) != 0 && write != 0 &&
           write != read;
}

// The low six bits hold the primitive type, and zero is type "None", which draws nothing.
bool NoPrimitive(const AmdGpu::Regs& regs) {
    return (regs.reg_array[AmdGpu::Reg::VgtPrimitiveType] & 0x3Fu) == 0;
}

} // namespace

// Zero until DispatchWithStats first runs, which sets it to 1. Until then BindPhaseClock does not
// read the clock.
std::atomic<u8> g_dispatch_phases{0};
// Nanoseconds per dispatch phase, in the order in which DispatchStats::Print names them: resource
// binding, barriers, descriptor push, recording with reset.
std::array<std::atomic<u64>, 4> g_dispatch_phase_ns{};
// The first five slots take the laps of a resource binding and the last one its whole duration.
std::array<std::atomic<u64>, 6> g_bind_phase_ns{};

// The decision is made once here, so Mark, Lap and the destructor agree even if the flag changes
// during the binding.
BindPhaseClock::BindPhaseClock(bool compute)
    : on{compute && g_dispatch_phases.load(std::memory_order_relaxed) == 1} {
    if (on) {
        start = std::chrono::steady_clock::now();
        mark = start;
    }
}

// Books the whole duration when the scope ends, so early returns are counted too. The laps may add
// up to less, because Mark leaves stretches out.
BindPhaseClock::~BindPhaseClock() {
    if (on) {
        const auto whole = std::chrono::steady_clock::now() - start;
        g_bind_phase_ns[g_bind_phase_ns.size() - 1].fetch_add(
            static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(whole).count()),
            std::memory_order_relaxed);
    }
}

// Restarts the lap without booking the time since the last mark.
void BindPhaseClock::Mark() {
    if (on) {
        mark = std::chrono::steady_clock::now();
    }
}

// Books the time since the last mark and starts the next lap. With Lap(0) at 30 us, Mark at 50 us
// and Lap(1) at 90 us, slot 0 gains 30 us and slot 1 gains 40 us; the 20 us between appear only in
// the whole. The index should stay below the last slot, which the destructor fills.
void BindPhaseClock::Lap(std::size_t index) {
    if (!on) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    g_bind_phase_ns[index].fetch_add(
        static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - mark).count()),
        std::memory_order_relaxed);
    mark = now;
}

namespace {

bool DispatchStatsOn() {
    static const bool on = std::getenv("QUARN_DISPATCH_STATS") != nullptr;
    return on;
}

// Shaders listed by name in a report; the totals printed beside them still cover all entries.
constexpr std::size_t kReportedShaders = 12;

// The statistics between two reports; kept on the GPU command thread.
struct DispatchStats {
    std::unordered_map<u64, DispatchStatsEntry> entries;
    // The program and user data of the dispatch just before, against which repeats are counted.
    u64 prev_hash = 0;
    std::array<u32, 16> prev_user_data{};
    u64 same_shader = 0;
    u64 same_user_data = 0;
    std::chrono::steady_clock::time_point last{};

    void Print();
};

double Milliseconds(u64 nanoseconds) {
    return static_cast<double>(nanoseconds) / 1e6;
}

// Reads and zeroes each counter in a single exchange, so time added by another thread between the
// two steps would not be lost.
template <std::size_t N>
std::array<double, N> TakeMilliseconds(std::array<std::atomic<u64>, N>& counters) {
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        out[i] = Milliseconds(counters[i].exchange(0, std::memory_order_relaxed));
    }
    return out;
}

void DispatchStats::Print() {
    u64 dispatches = 0;
    u64 nanoseconds = 0;
    for (const auto& [hash, entry] : entries) {
        dispatches += entry.dispatches;
        nanoseconds += entry.nanoseconds;
    }
    // The entries are copied into a vector because a hash map cannot be sorted; the map itself is
    // emptied at the end.
    const std::string listed = FormatDispatchEntries({entries.begin(), entries.end()});
    const auto phases = TakeMilliseconds(g_dispatch_phase_ns);
    std::printf("Dispatch phases (5 s): bind resources %.1f ms, barriers %.1f ms, descriptor push "
                "%.1f ms, record+reset %.1f ms\n",
                phases[0], phases[1], phases[2], phases[3]);
    const auto bind = TakeMilliseconds(g_bind_phase_ns);
    std::printf("Dispatch bind split (5 s): poll readbacks %.1f ms, user data %.1f ms, buffers "
                "%.1f ms, textures %.1f ms, DMA sync %.1f ms, all %.1f ms\n",
                bind[0], bind[1], bind[2], bind[3], bind[4], bind[5]);
    std::printf("Dispatch stats (5 s): %llu dispatches, %.1f ms on the GPU thread;%s\n",
                static_cast<unsigned long long>(dispatches), Milliseconds(nanoseconds),
                listed.c_str());
    std::printf("Dispatch repeats (5 s): %llu after the same shader, %llu of them with the same "
                "user data\n",
                static_cast<unsigned long long>(same_shader),
                static_cast<unsigned long long>(same_user_data));
    // Only the counts start over. The previous hash and user data stay, so the first dispatch of
    // the next interval can still count as a repeat.
    same_shader = 0;
    same_user_data = 0;
    std::fflush(stdout);
    entries.clear();
}

} // namespace

// Sorts its own copy by total time, costliest first, so the cut at kReportedShaders drops the
// cheapest shaders.
std::string FormatDispatchEntries(std::vector<std::pair<u64, DispatchStatsEntry>> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.second.nanoseconds > b.second.nanoseconds;
    });
    std::string text;
    for (std::size_t i = 0; i < std::min(entries.size(), kReportedShaders); ++i) {
        const auto& [hash, entry] = entries[i];
        // At least 1, to keep the averages from dividing by zero. An entry of 4 dispatches, 200000
        // ns and 64 groups prints as 4 x 50.0 us with 16 groups on average.
        const double count = static_cast<double>(std::max<u64>(entry.dispatches, 1));
        text += fmt::format(" {:08x}: {} x {:.1f} us ({} 1-group, {:.0f} groups avg);", hash,
                            entry.dispatches, static_cast<double>(entry.nanoseconds) / 1e3 / count,
                            entry.one_group, static_cast<double>(entry.workgroups) / count);
    }
    return text;
}

// Wraps DispatchRecord with timing. The statistics are a function static without a lock, so calls
// must stay on one thread.
void Rasterizer::DispatchWithStats(const ComputePipeline* pipeline) {
    static DispatchStats stats;
    const AmdGpu::ComputeProgram& cs = ComputeRegs();
    const u64 hash = pipeline->stages[kComputeStage]->program_hash;
    // Compares with the directly preceding dispatch alone: the sequence A, B, A counts no repeat.
    // User data is compared only when the shader is the same.
    if (hash == stats.prev_hash) {
        ++stats.same_shader;
        stats.same_user_data += cs.user_data == stats.prev_user_data ? 1 : 0;
    }
    stats.prev_hash = hash;
    stats.prev_user_data = cs.user_data;
    // Widened before multiplying, so 65536 x 65536 x 1 groups do not wrap to zero in 32 bits.
    const u64 groups = u64{cs.dim_x} * cs.dim_y * cs.dim_z;

    // Switched on before recording, so that the first measured dispatch already has its binding
    // phases timed.
    g_dispatch_phases.store(1, std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    DispatchRecord(pipeline);
    const auto now = std::chrono::steady_clock::now();
    DispatchStatsEntry& entry = stats.entries[hash];
    ++entry.dispatches;
    entry.workgroups += groups;
    entry.nanoseconds += static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count());
    entry.one_group += groups == 1 ? 1 : 0;

    // The first dispatch only starts the interval. Reports are driven by dispatches, so a pause in
    // dispatching makes an interval longer than five seconds.
    if (stats.last == std::chrono::steady_clock::time_point{}) {
        stats.last = now;
    } else if (now - stats.last >= std::chrono::seconds{5}) {
        stats.last = now;
        stats.Print();
    }
}

// Besides the host mask bit, this finds the same special passes as FilterDrawPasses, and the two
// must stay in step. A pass missed here would be posted as an ordinary draw and skip the
// FilterDraw call in DrawIndirect.
bool Rasterizer::IndirectDrawRecordsAtOnce() const {
    if (HostMask::IsSet(kIndirectHere)) {
        return true;
    }
    const AmdGpu::Regs& regs = GuestRegs();
    switch (ColorModeOf(regs)) {
    case kEliminateFastClear:
    case kResolve:
    case kFmaskDecompress:
        return true;
    case kColorDisabled:
        if (DepthOverrideCopy(regs) || StencilOverrideCopy(regs)) {
            return true;
        }
        break;
    default:
        break;
    }
    return NoPrimitive(regs);
}

// Takes one of three ways: a special pass is posted without a pipeline, an ordinary draw is posted
// with one, or the draw pipe is drained and the work is recorded on this thread. FilterDraw is
// called here only on the last way.
void Rasterizer::Draw(bool is_indexed, u32 index_offset, const PreparedDraw* prepared) {
    QuarnStats::draws.fetch_add(1, std::memory_order_relaxed);
    bool posts = PostsToPipe();
    if (posts && FilterDrawPasses(liverpool->register_file)) {
        if (!HostMask::IsSet(kSpecialPassesHere)) {
            // Stage B runs the pass when it reaches the packet.
            PostDraw(nullptr, nullptr, false, 0, nullptr, nullptr);
            return;
        }
        // With the mask bit set the pass is not posted but falls through to the block below, where
        // FilterDraw carries it out.
        posts = false;
    }
    if (!posts) {
        // Draws posted earlier must be finished with before anything is recorded here, or this one
        // would overtake them.
        DrainDrawPipe(260, 2351, "Draw");
        FrameCapture::Poll();
        scheduler.PopPendingOperations();
        if (!FilterDraw()) {
            return;
        }
    }
    GraphicsPipeline* pipeline = pipeline_cache->GetGraphicsPipeline({}, prepared);
    // Asked right after the lookup, as it tells about the latest one. Null means the prepared
    // record was not used, which is also what the count below records.
    const PreparedDraw* used = pipeline_cache->LastPreparedDraw();
    // ---- Draw preparation: whether the lookup took the prepared record ----
    if (prepared != nullptr && preparation != nullptr) {
        preparation->Count(used != nullptr);
    }
    // ---- end of draw preparation ----
    if (pipeline == nullptr) {
        NoteDroppedDraw();
        return;
    }
    if (posts) {
        PostDraw(pipeline, used, is_indexed, index_offset, nullptr, nullptr);
        return;
    }
    DrawRecord(pipeline, used, is_indexed, index_offset);
}

// Follows Draw, but without a prepared record. Special passes are kept off the pipe, so they reach
// FilterDraw after the drain.
void Rasterizer::DrawIndirect(bool is_indexed, VAddr arguments_base, u32 offset, u32 stride,
                              u32 max_count, VAddr count_address, u16 vertex_base_register,
                              u16 instance_base_register) {
    QuarnStats::draws.fetch_add(1, std::memory_order_relaxed);
    const bool posts = PostsToPipe() && !IndirectDrawRecordsAtOnce();
    if (!posts) {
        DrainDrawPipe(260, 0, "DrawIndirect");
        scheduler.PopPendingOperations();
        if (!FilterDraw()) {
            return;
        }
    }
    const DrawIndirectParams params{.vertex_offset_reg = vertex_base_register,
                                    .instance_offset_reg = instance_base_register};
    GraphicsPipeline* pipeline = pipeline_cache->GetGraphicsPipeline(params, nullptr);
    if (pipeline == nullptr) {
        NoteDroppedDraw();
        return;
    }
    // The offset is added here, so the recording side gets the final address of the arguments.
    const IndirectDraw args{.address = arguments_base + offset,
                            .count_address = count_address,
                            .stride = stride,
                            .max_count = max_count};
    if (posts) {
        // The arguments are a local variable, so the pointer is good only until this function
        // returns.
        PostDraw(pipeline, nullptr, is_indexed, 0, nullptr, &args);
        return;
    }
    DrawIndirectRecord(pipeline, is_indexed, args);
}

// Without a compute pipeline the dispatch is dropped without a report; NoteDroppedDraw covers
// draws alone.
void Rasterizer::DispatchDirect() {
    QuarnStats::dispatches.fetch_add(1, std::memory_order_relaxed);
    // A posted dispatch does not pass through DispatchWithStats, so the dispatch statistics cover
    // only those recorded below.
    if (PostsToPipe() && !HostMask::IsSet(kDispatchHere)) {
        const ComputePipeline* pipeline = pipeline_cache->GetComputePipeline();
        if (pipeline != nullptr) {
            PostDraw(pipeline, nullptr, false, 0, &ComputeRegs(), nullptr);
        }
        return;
    }
    // The drain comes before the pipeline lookup and the recording, which keeps this dispatch
    // behind the work posted earlier.
    DrainDrawPipe(261, 0, "DispatchDirect");
    const ComputePipeline* pipeline = pipeline_cache->GetComputePipeline();
    if (pipeline == nullptr) {
        return;
    }
    if (DispatchStatsOn()) {
        DispatchWithStats(pipeline);
        return;
    }
    DispatchRecord(pipeline);
}

void Rasterizer::DispatchIndirect(VAddr address, u32 offset, u32 size) {
    // Indirect dispatches obey the same mask bit as indirect draws, not the bit of direct
    // dispatches.
    if (PostsToPipe() && !HostMask::IsSet(kIndirectHere)) {
        const ComputePipeline* pipeline = pipeline_cache->GetComputePipeline();
        if (pipeline != nullptr) {
            // Borrows the indirect draw's record: the stride field carries the size of the
            // arguments, there is one set of them, and no count is read from memory.
            const IndirectDraw args{
                .address = address + offset, .count_address = 0, .stride = size, .max_count = 1};
            PostDraw(pipeline, nullptr, false, 0, &ComputeRegs(), &args);
        }
        return;
    }
    DrainDrawPipe(261, 0, "DispatchIndirect");
    const ComputePipeline* pipeline = pipeline_cache->GetComputePipeline();
    if (pipeline == nullptr) {
        return;
    }
    DispatchIndirectRecord(pipeline, address + offset, size);
}

namespace {

ImageDesc ColorTargetDesc(const AmdGpu::ColorBuffer& buffer, AmdGpu::CbDbExtent hint) {
    return {.info = VideoCore::ImageInfo{buffer, hint},
            .view_info = VideoCore::ImageViewInfo{buffer},
            .type = BindingType::RenderTarget};
}

// The registers describe both sides of a depth copy. DepthStencilCopy passes false for
// write_buffer to describe the source and true to describe the target.
ImageDesc DepthTargetDesc(const AmdGpu::Regs& regs, AmdGpu::CbDbExtent hint, bool write_buffer) {
    const AmdGpu::DepthBuffer buffer = regs.GetDepthBuffer();
    const AmdGpu::DepthView view = regs.GetDepthView();
    // The register counts in units of 256 bytes: 0x1234 stands for address 0x123400.
    const u64 htile = u64{regs.reg_array[AmdGpu::Reg::DbHtileDataBase]} << 8;
    return {.info = VideoCore::ImageInfo{buffer, view.NumSlices(), htile, hint, write_buffer},
            .view_info = VideoCore::ImageViewInfo{buffer, view, regs.GetDepthControl()},
            .type = BindingType::DepthTarget};
}

// w x h x layers x depth x bytes per element, saturated at the limit.
u64 TargetBytes(const VideoCore::ImageInfo& info) {
    // Block formats are counted in 4 x 4 blocks rounded up, so 10 x 10 texels make 3 x 3 blocks.
    const bool block = info.props.is_block != 0;
    // A depth of 0 counts as 1, and elements smaller than a byte as one byte. A 1920 x 1080 target
    // with one layer and 32 bits comes to 8294400 bytes.
    const u64 factors[] = {block ? (u64{info.width} + 3) / 4 : info.width,
                           block ? (u64{info.height} + 3) / 4 : info.height, info.layers,
                           std::max(info.depth, 1u), std::max(info.num_bits, 8u) / 8};
    u64 bytes = 1;
    for (const u64 factor : factors) {
        // Tested after each factor, so absurd sizes end at the limit instead of wrapping round to
        // a small number.
        if (__builtin_mul_overflow(bytes, factor, &bytes) || bytes >= kMaxTargetBytes) {
            return kMaxTargetBytes;
        }
    }
    // A full mip chain adds about a third (1/4 + 1/16 + ...). The sum can reach the limit although
    // the base did not: 0x30000000 bytes become 0x40000000, which PlausibleTarget refuses.
    return info.mips >= 2 ? bytes + bytes / 3 : bytes;
}

// Shared by the callers of PlausibleTarget that bring no counter of their own.
std::atomic<u32> g_garbage_lines{0};

// The key of the program of a graphics stage, from its code in guest memory.
u64 StageKey(const AmdGpu::Regs& regs, u32 stage) {
    // Yields 0 when the stage has no program, no binary info is found, or the code is longer than
    // the readable window.
    const VAddr address = regs.ProgramFor(stage).Address();
    if (address == 0) {
        return 0;
    }
    // Clamped to what can be read from the address, then turned from bytes into dwords, so the
    // search for the info block stays within that range.
    const u64 readable = Core::Memory()->ClampRangeSize(address, kShaderWindowBytes) / 4;
    const auto* code = reinterpret_cast<const u32*>(address);
    const AmdGpu::BinaryInfo* const binary = AmdGpu::FindBinaryInfo(code, readable);
    // The length comes from guest memory, so it is checked before ShaderKey is given that many
    // dwords to read.
    if (binary == nullptr || binary->NumDwords() > readable) {
        return 0;
    }
    return QuarnMovie::ShaderKey(binary->ShaderHash(), code, binary->NumDwords());
}

} // namespace

bool PlausibleTarget(const VideoCore::ImageInfo& info, u32 max_layers, const char* what,
                     std::atomic<u32>& logged) {
    // The unsigned subtraction lets one comparison reject both ends: 0 layers wrap to the largest
    // value, and 1 to max_layers pass. The guest size and the size computed from the dimensions
    // must each stay below 1 GiB.
    if (info.guest_size <= 0x3FFFFFFF && info.layers - 1 < max_layers &&
        TargetBytes(info) < kMaxTargetBytes) {
        return true;
    }
    // Counts each refusal but prints only the first few, so a guest that repeats the same target
    // per frame does not flood the output.
    if (logged.fetch_add(1, std::memory_order_relaxed) < kMaxGarbageLines) {
        std::printf("GPU: skipping a garbage %s at %#llx: %ux%ux%u, %u layers, %u mips, %u bits\n",
                    what, static_cast<unsigned long long>(info.guest_address), info.width,
                    info.height, info.depth, info.layers, info.mips, info.num_bits);
        std::fflush(stdout);
    }
    return false;
}

bool PlausibleTarget(const VideoCore::ImageInfo& info, u32 max_layers, const char* what) {
    return PlausibleTarget(info, max_layers, what, g_garbage_lines);
}

// The lock covers the lists as well as the time of the last check, since either may change during
// a call.
bool SkipList::Skipped(u64 first, u64 second, u64 mesh, Clock::time_point now) {
    std::scoped_lock lock{mutex};
    // Looks at the file's time on the first call and then at most about twice a second; calls in
    // between use the lists as they are.
    if (!checked || now - *checked > std::chrono::milliseconds{500}) {
        checked = now;
        std::error_code error;
        const auto time = std::filesystem::last_write_time(path, error);
        // When the file's time cannot be read, for instance after it was deleted, the lists are
        // emptied and nothing is skipped.
        if (error) {
            hashes.clear();
            meshes.clear();
        } else if (time != stamp) {
            // Any difference in time triggers a reload, so an older file moved into place is
            // noticed too. The stamp is stored before reading, so a write during the reload shows
            // up as a new time at a later check.
            stamp = time;
            Reload();
        }
    }
    const auto listed = [this](u64 hash) {
        return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
    };
    // A second hash of 0 means there is no second shader and is not looked up.
    const bool hash_match = listed(first) || (second != 0 && listed(second));
    if (meshes.empty()) {
        return hash_match;
    }
    // Once meshes are listed, the mesh must match, and if shaders are listed too, one of them must
    // match as well. With shader A and mesh M listed, A drawing M is skipped, while A drawing
    // another mesh is kept.
    return mesh != 0 && std::find(meshes.begin(), meshes.end(), mesh) != meshes.end() &&
           (hashes.empty() || hash_match);
}

// A skip list is a list of hashes, one a line; a megabyte holds tens of
// thousands.
constexpr std::size_t kSkipFileBytes = 1 << 20;

// Rebuilds both lists from the file. Skipped calls it with the mutex held, so it must not take the
// lock itself.
void SkipList::Reload() {
    hashes.clear();
    meshes.clear();
    // Read without waiting and within a bound: a FIFO or a device at the path
    // must not hold up the thread that records draws.
    Common::FS::RegularFileRead text = Common::FS::ReadRegularFile(path, kSkipFileBytes);
    if (text.state == Common::FS::RegularFileRead::State::Refused) {
        std::printf("Skip list: ignoring %s: %s\n", path.c_str(), text.problem.c_str());
    }
    // Empty text leaves both lists empty without calling fmemopen, which may fail for a size of
    // zero.
    if (std::FILE* const file = text.bytes.empty()
                                    ? nullptr
                                    : fmemopen(text.bytes.data(), text.bytes.size(), "r")) {
        unsigned long long value = 0;
        // Reads hexadecimal numbers until one fails to parse; the rest of the file is then
        // ignored. A value that fits in 32 bits is a shader and a larger one a mesh: 1234abcd goes
        // to the shaders, 100000000 to the meshes.
        while (std::fscanf(file, "%llx", &value) == 1) {
            (value >> 32 != 0 ? meshes : hashes).push_back(value);
        }
        std::fclose(file);
    }
    std::printf("Skip list: %zu shaders, %zu meshes\n", hashes.size(), meshes.size());
}

bool SkippedShader(u64 first, u64 second, u64 mesh) {
    // The path is read at the first call and kept. Unset or empty, it turns skipping off before a
    // list is created or a lock taken.
    static const std::string path = [] {
        const char* value = std::getenv("QUARN_SKIP_FILE");
        return std::string{value != nullptr ? value : ""};
    }();
    if (path.empty()) {
        return false;
    }
    static SkipList list{path};
    return list.Skipped(first, second, mesh, SkipList::Clock::now());
}

// Counts the draw under its key and returns a report once the interval has passed. The draw that
// triggers the report is included in it. The first call only starts the interval, and no report
// comes while no draw is dropped.
std::optional<std::string> DroppedDraws::Note(u64 key, Clock::time_point now) {
    ++dropped[key];
    if (!last_report) {
        last_report = now;
    }
    if (now - *last_report < kReportInterval) {
        return std::nullopt;
    }
    last_report = now;
    std::string text;
    for (const auto& [draw_key, count] : dropped) {
        // Takes apart what DroppedDrawKey packed: the pixel key in the low 32 bits, the stages
        // above it, the vertex key at the top.
        fmt::format_to(std::back_inserter(text), " ps {:08x} vs {:06x}.. stages {:#x} x{}",
                       draw_key & 0xFFFFFFFFu, draw_key >> 40, (draw_key >> 32) & 0xFFu, count);
    }
    dropped.clear();
    return fmt::format("Draws without a pipeline (5 s):{}\n", text);
}

u64 DroppedDrawKey(const AmdGpu::Regs& regs) {
    const u64 stages = regs.reg_array[AmdGpu::Reg::VgtShaderStagesEn];
    // Of the vertex key only the low 24 bits survive the shift. Pixel key 0xAABBCCDD, stages 0x05
    // and vertex key 0x12345678 give 0x34567805AABBCCDD. A stage whose program cannot be keyed
    // contributes zero.
    return (StageKey(regs, 0) & 0xFFFFFFFFu) | stages << 32 | StageKey(regs, 1) << 40;
}

// Tells, without side effects, whether FilterDraw would return false for these registers. Draw
// needs the answer before it posts, so a pass added to one of the two must be added to the other.
bool Rasterizer::FilterDrawPasses(const AmdGpu::Regs& regs) {
    const u32 mode = ColorModeOf(regs);
    if (mode == kEliminateFastClear || mode == kResolve || mode == kFmaskDecompress ||
        NoPrimitive(regs)) {
        return true;
    }
    return mode == kColorDisabled && (DepthOverrideCopy(regs) || StencilOverrideCopy(regs));
}

// Carries out or skips a special pass and returns false; true means that the draw is an ordinary
// one, still to be recorded.
bool Rasterizer::FilterDraw() {
    const AmdGpu::Regs& regs = GuestRegs();
    const u32 mode = ColorModeOf(regs);
    if (mode == kFmaskDecompress) {
        LOG_TRACE("Render.Vulkan", "FMask decompression pass skipped");
        ScopedMarkerInsert("FmaskDecompress", false);
        return false;
    }
    if (mode == kResolve) {
        LOG_TRACE("Render.Vulkan", "Resolve pass");
        Resolve();
        return false;
    }
    if (mode == kEliminateFastClear) {
        EliminateFastClear();
        return false;
    }
    if (NoPrimitive(regs)) {
        LOG_TRACE("Render.Vulkan", "Primitive type 'None' skipped");
        ScopedMarkerInsert("PrimitiveTypeNone", false);
        return false;
    }
    const bool depth = DepthOverrideCopy(regs);
    const bool stencil = StencilOverrideCopy(regs);
    // Disabled colour output alone does not make a copy: without an override the draw goes on as
    // usual, as depth-only draws must.
    if (mode != kColorDisabled || (!depth && !stencil)) {
        return true;
    }
    LOG_TRACE("Render.Vulkan", "Performing depth-stencil override copy");
    DepthStencilCopy(depth, stencil);
    return false;
}

// Writes the pending clear colour of target 0 into its host image, but only when the metadata
// record still marks the target as cleared. Without such a record the image's contents are left
// alone.
void Rasterizer::EliminateFastClear() {
    const AmdGpu::ColorBuffer buffer = GuestRegs().GetColorBuffer(0);
    if (buffer.base_address == 0 || buffer.info.fast_clear == 0 || buffer.info.format == 0) {
        return;
    }
    ImageDesc desc = ColorTargetDesc(buffer, ColorHint(0));
    const u32 max_layers = scheduler.GetInstance().GetProperties().limits.maxImageArrayLayers;
    if (!PlausibleTarget(desc.info, max_layers, "fast-clear target")) {
        return;
    }
    VideoCore::TextureCache& textures = GetTextureCache();
    const Common::SlotId id = textures.FindImage(desc, false);
    static_cast<void>(textures.FindRenderTarget(id, desc));

    // The metadata is looked up by byte address, while the register counts in units of 256 bytes.
    const u64 cmask = u64{buffer.cmask_base} << 8;
    const std::optional<VideoCore::TextureCache::MetaDataInfo> meta = textures.FindMetaRecord(cmask);
    // The mask has 32 bits, so the slice number is taken modulo 32: slice 33 tests bit 1. The
    // first slice of the view decides for the whole view.
    if (!meta || (meta->clear_mask & (1u << (buffer.view.slice_start % 32))) == 0) {
        return;
    }
    // Clears the metadata state of the view's slices, the last one included, because the image
    // clear below settles what they had pending.
    for (u32 slice = buffer.view.slice_start; slice <= buffer.view.slice_max; ++slice) {
        textures.ClearMetaSlice(cmask, slice);
    }
    VideoCore::Image& image = textures.GetImage(id);
    textures.TouchImage(image);
    const vk::ClearValue clear{.color = LiverpoolToVK::ColorBufferClearValue(buffer)};
    ScopeMarkerBegin(fmt::format("EliminateFastClear:MRT={:#x}:M={:#x}", desc.info.guest_address,
                                 cmask),
                     false);
    runtime.ClearImage(&image, desc.view_info.range, clear);
    ScopeMarkerEnd(false);
}

// Resolves colour target 0 into colour target 1, both taken from the current registers.
void Rasterizer::Resolve() {
    const AmdGpu::Regs& regs = GuestRegs();
    const AmdGpu::ColorBuffer source_buffer = regs.GetColorBuffer(0);
    const AmdGpu::ColorBuffer target_buffer = regs.GetColorBuffer(1);
    // A target without an address has nothing to be looked up by.
    if (source_buffer.base_address == 0 || target_buffer.base_address == 0) {
        return;
    }
    ImageDesc source = ColorTargetDesc(source_buffer, ColorHint(0));
    ImageDesc target = ColorTargetDesc(target_buffer, ColorHint(1));
    // The device's own limit on array layers bounds what is accepted, since an image with more
    // could not be created.
    const u32 max_layers = scheduler.GetInstance().GetProperties().limits.maxImageArrayLayers;
    if (!PlausibleTarget(source.info, max_layers, "resolve source") ||
        !PlausibleTarget(target.info, max_layers, "resolve target")) {
        return;
    }
    VideoCore::TextureCache& textures = GetTextureCache();
    const Common::SlotId source_id = textures.FindImage(source, true);
    textures.TouchImage(textures.GetImage(source_id));
    const Common::SlotId target_id = textures.FindImage(target, true);
    textures.TouchImage(textures.GetImage(target_id));
    // The second lookup may have replaced the first image; an image is never
    // resolved into itself.
    if (source_id == target_id || !textures.HasImage(source_id)) {
        return;
    }
    // Target 1 is written as a draw writes its render target: it holds GPU
    // data from now on, to be read back like any other target. Only that
    // marking is wanted here, not the view the lookup returns.
    static_cast<void>(textures.FindRenderTarget(target_id, target));
    ScopeMarkerBegin(fmt::format("Resolve:MRT0={:#x}:MRT1={:#x}", source.info.guest_address,
                                 target.info.guest_address),
                     false);
    // The images are fetched by id again, as a reference taken before the later lookups could have
    // gone stale.
    runtime.ResolveImage(&textures.GetImage(source_id), &textures.GetImage(target_id),
                         source.view_info.range, target.view_info.range);
    ScopeMarkerEnd(false);
}

// Copies from the image at the depth read address to the one at the write address. Both are
// described by the same registers and differ in the address used.
void Rasterizer::DepthStencilCopy(bool, bool) {
    const AmdGpu::Regs& regs = GuestRegs();
    const AmdGpu::DepthBuffer buffer = regs.GetDepthBuffer();
    const AmdGpu::DepthView view = regs.GetDepthView();
    // A stencil-only copy may come without a depth format or depth bases,
    // which the depth image is described and found by.
    if (buffer.z_info.format == AmdGpu::DepthBuffer::ZFormat::Invalid ||
        !LiverpoolToVK::IsDepthFormatListed(buffer.z_info.format, buffer.stencil_info.format) ||
        buffer.z_read_base == 0 ||
        buffer.z_write_base == 0 || view.slice_max < view.slice_start) {
        LOG_TRACE("Render.Vulkan", "Depth-stencil override copy without a depth image skipped");
        return;
    }
    ImageDesc source = DepthTargetDesc(regs, DepthHint(), false);
    ImageDesc target = DepthTargetDesc(regs, DepthHint(), true);
    const u32 max_layers = scheduler.GetInstance().GetProperties().limits.maxImageArrayLayers;
    if (!PlausibleTarget(source.info, max_layers, "depth copy source") ||
        !PlausibleTarget(target.info, max_layers, "depth copy target")) {
        return;
    }
    VideoCore::TextureCache& textures = GetTextureCache();
    const Common::SlotId source_id = textures.FindImage(source, false);
    textures.TouchImage(textures.GetImage(source_id));
    const Common::SlotId target_id = textures.FindImage(target, false);
    textures.TouchImage(textures.GetImage(target_id));
    // As in Resolve, both addresses may lead to one image, or the second lookup may have removed
    // the first.
    if (source_id == target_id || !textures.HasImage(source_id)) {
        return;
    }
    // Covers the first mip level and the view's slices, both ends included: slices 2 to 5 make 4
    // layers. The early return for slice_max below slice_start keeps this count from going wrong.
    const VideoCore::SubresourceRange range{.base_level = 0,
                                            .base_layer = view.slice_start,
                                            .levels = 1,
                                            .layers = static_cast<u32>(view.slice_max -
                                                                       view.slice_start + 1)};
    ScopeMarkerBegin(fmt::format("DepthStencilCopy:DR={:#x}:SR={:#x}:DW={:#x}:SW={:#x}",
                                 buffer.ZReadAddress(), buffer.StencilReadAddress(),
                                 buffer.ZWriteAddress(), buffer.StencilWriteAddress()),
                     false);
    runtime.CopyDepthStencil(&textures.GetImage(source_id), &textures.GetImage(target_id), range);
    ScopeMarkerEnd(false);
}

void Rasterizer::NoteDroppedDraw() {
    // Only the GPU command thread drops draws.
    static DroppedDraws dropped;
    // The key is worked out for each dropped draw, which means searching the code of two shader
    // stages in guest memory.
    const std::optional<std::string> report =
        dropped.Note(DroppedDrawKey(GuestRegs()), DroppedDraws::Clock::now());
    if (report) {
        std::fputs(report->c_str(), stdout);
        std::fflush(stdout);
    }
}

} // namespace Vulkan
