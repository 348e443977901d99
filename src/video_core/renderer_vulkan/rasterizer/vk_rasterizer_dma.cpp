/*
 * Brings guest memory that shaders read through raw addresses up to date before a draw or
 * dispatch. SyncDmaMemory applies the environment's switch text once, polls an optional trigger
 * file for further switches, and then, depending on the mode, synchronises the DMA buffers as a
 * whole, does nothing, or lets BindDmaWindows bind a window at each pointer guessed from the
 * shader's user data. ApplySwitchText keeps the mode and window size in atomics, and also sets the
 * depth-bias, clear and compare-sampler overrides that live outside this code. With frame
 * statistics on, counters gather per call and are printed and zeroed about every five seconds.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_dma_sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "common/io_file.h"
#include "common/quarn_stats.h"
#include "shader_recompiler/info.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/texture_cache/sampler.h"

// Guest memory read by shaders through raw addresses, made current before
// their draws and dispatches.
namespace Vulkan {
namespace DmaSync {

namespace {

constexpr u64 kDefaultWindow = 1ULL << 20;
constexpr u64 kMinWindowKiB = 64;
constexpr u64 kMaxWindowKiB = 65536;
// Half a second between looks at the trigger file, so that a call made per draw does not go to the
// file system each time.
constexpr u64 kTriggerPollNs = 500'000'000;
constexpr u64 kReportNs = 5'000'000'000;
// TakeTriggerLine reads one byte less than this, so a trigger text is cut after 63 bytes.
constexpr std::size_t kTriggerLineBytes = 64;

// Two separate atomics read with relaxed loads. A reader that pairs a new mode with an old window
// merely binds windows of the old size.
std::atomic<int> g_mode{static_cast<int>(Mode::Full)};
std::atomic<u64> g_window{kDefaultWindow};

bool Contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

bool Begins(std::string_view text, std::string_view word) {
    // substr stops at the end of the text, so a text shorter than the word compares unequal
    // instead of throwing.
    return text.substr(0, word.size()) == word;
}

// Hands the line back so that a caller can print and return it in one step. The flush makes it
// appear at once even when stdout goes to a file.
std::string Print(std::string line) {
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return line;
}

// "cmp ..." names the compare-sampler override.
int CompareOverride(std::string_view text) {
    // The first match wins, so "cmp never always" gives 1. The results index kNames in
    // ApplySwitchText and must stay in step with it; 0 means no override.
    if (text.size() >= 5 && Contains(text, "never")) {
        return 1;
    }
    if (text.size() >= 6 && Contains(text, "always")) {
        return 2;
    }
    if (Contains(text, "border-black")) {
        return 3;
    }
    if (Contains(text, "border-white")) {
        return 4;
    }
    if (Contains(text, "edge")) {
        return 5;
    }
    return 0;
}

// The window of "pointers<N>": 1 MiB without a number, else N KiB kept
// within 64 KiB to 64 MiB.
u64 PointerWindow(std::string_view text) {
    // The text must hold at least the 8 characters of "pointers", or substr throws. "pointers256"
    // leaves "256" and gives 262144 bytes; "pointers16" is raised to 64 KiB.
    const std::string digits{text.substr(8)};
    // Parsing stops at the first character that is no digit, so the newline of a trigger line does
    // not matter. Without any digits the result is 0.
    const u64 kib = std::strtoull(digits.c_str(), nullptr, 10);
    if (kib == 0) {
        return kDefaultWindow;
    }
    // Clamping before the shift keeps the shift from overflowing and the window small enough for
    // the 32-bit size that BindDmaWindows passes on.
    return std::clamp(kib, kMinWindowKiB, kMaxWindowKiB) << 10;
}

u64 DmaSteadyNs() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

} // namespace

Mode CurrentMode() {
    return static_cast<Mode>(g_mode.load(std::memory_order_relaxed));
}

u64 WindowBytes() {
    return g_window.load(std::memory_order_relaxed);
}

// The start of the text picks the switch and the rest is searched for its value. The bias,
// dbclear, clear and cmp switches return before the DMA mode is touched. The result is the line
// that was printed.
std::string ApplySwitchText(std::string_view text) {
    const std::size_t length = text.size();
    if (length >= 4 && Begins(text, "bias")) {
        const bool off = Contains(text, "off");
        Rasterizer::depth_bias_off.exchange(static_cast<u8>(off ? 1 : 0));
        return Print(fmt::format("GPU depth bias: {}{}", off ? "off" : "normal", '\n'));
    }
    if (length >= 7 && Begins(text, "dbclear")) {
        const bool one = Contains(text, "one");
        Rasterizer::depth16_clear_one.exchange(one);
        return Print(fmt::format("GPU 16-bit depth clears: {}\n", one ? "1.0" : "normal"));
    }
    if (length >= 5 && Begins(text, "clear")) {
        const bool far_depth = Contains(text, "far");
        Rasterizer::shadow_clear_far.exchange(static_cast<u8>(far_depth ? 1 : 0));
        return Print(
            fmt::format("GPU shadow clear quad: {}\n", far_depth ? "far (1.0)" : "normal"));
    }
    // Too short for "off" or "cmp". An empty trigger file ends up here and so restores full
    // synchronisation.
    if (length < 3) {
        g_mode.exchange(static_cast<int>(Mode::Full));
        return Print("GPU DMA sync: full\n");
    }
    if (Begins(text, "cmp")) {
        static constexpr const char* kNames[] = {"normal",       "never",        "always",
                                                 "border-black", "border-white", "edge"};
        const int value = CompareOverride(text);
        VideoCore::sampler_compare_override.exchange(value);
        return Print(fmt::format("GPU compare samplers: {}\n", kNames[value]));
    }
    // Text that matches neither word below keeps this value, so a mistyped mode falls back to
    // synchronising everything.
    Mode mode = Mode::Full;
    if (Begins(text, "off")) {
        mode = Mode::Off;
    } else if (length >= 8 && Begins(text, "pointers")) {
        mode = Mode::Pointers;
        // A bare "pointers" sets the default window again; it does not keep a size given earlier.
        g_window.exchange(PointerWindow(text));
    }
    g_mode.exchange(static_cast<int>(mode));
    // Indexed by the enum's value, so the order has to follow that of Mode.
    static constexpr const char* kModeNames[] = {"full", "off", "pointers"};
    std::string line = fmt::format("GPU DMA sync: {}", kModeNames[static_cast<int>(mode)]);
    if (mode == Mode::Pointers) {
        line += fmt::format(" ({} KiB windows)", WindowBytes() >> 10);
    }
    return Print(line + "\n");
}

// Takes each neighbouring pair of words as the low and high half of a pointer, at even and odd
// positions alike. The words 0x12345678, 0x10 give 0x1012345000. Fewer than two words give
// nothing.
void GuessAddresses(std::span<const u32> words, AddressList& out) {
    for (std::size_t i = 1; i < words.size(); ++i) {
        const u32 high = words[i] & 0xFFFF;
        // Accepts addresses from 64 GiB up to just below 192 GiB; small integers and most other
        // data in the high word fall outside and are passed over.
        if (high < 0x10 || high > 0x2F) {
            continue;
        }
        // Clearing the low 12 bits starts the window on a 4 KiB boundary, so two pointers into one
        // such page become one entry.
        const u64 address = (u64{high} << 32) + (words[i - 1] & ~0xFFFu);
        // The list is not cleared first, so repeated calls add to it and duplicates are dropped
        // across them.
        if (std::find(out.begin(), out.end(), address) == out.end()) {
            out.push_back(address);
        }
    }
}

std::string FormatReport(u64 calls, u64 bytes, u64 ns, u64 windows) {
    return fmt::format("DMA sync (5 s): {} calls, {:.1f} MB uploaded, {:.1f} ms on the GPU thread, "
                       "{} windows\n",
                       calls, static_cast<double>(bytes) / 1e6, static_cast<double>(ns) / 1e6,
                       windows);
}

// No value means no trigger; a string, even an empty one, is to be applied. The file is removed as
// it is taken, which is what makes a trigger fire once.
std::optional<std::string> TakeTriggerLine(const std::string& path) {
    // Read without waiting: a FIFO or a device at the path must not hold up
    // the thread that binds resources.
    const Common::FS::RegularFileRead file =
        Common::FS::ReadRegularFile(path, kTriggerLineBytes - 1, Common::FS::OverBound::Cut);
    switch (file.state) {
    case Common::FS::RegularFileRead::State::Missing:
        return std::nullopt;
    case Common::FS::RegularFileRead::State::Refused: {
        // The path is polled again and again, so the refusal is reported once per run.
        static std::atomic<bool> reported{false};
        if (!reported.exchange(true)) {
            std::printf("DMA sync: ignoring the trigger %s: %s\n", path.c_str(),
                        file.problem.c_str());
        }
        return std::nullopt;
    }
    case Common::FS::RegularFileRead::State::Unreadable:
        // A file that exists but cannot be read still counts, as empty.
        if (std::remove(path.c_str()) != 0) {
            // A file that can be neither read nor removed counts as no trigger; otherwise each
            // poll would apply the empty text again.
            return std::nullopt;
        }
        return std::string{};
    case Common::FS::RegularFileRead::State::Read:
        break;
    }
    std::remove(path.c_str());
    const std::size_t line_end = file.bytes.find('\n');
    return line_end == std::string::npos ? file.bytes : file.bytes.substr(0, line_end + 1);
}

} // namespace DmaSync

namespace {

// The trigger file's path (QUARN_DMA_TRIGGER), empty when there is none.
const std::string& TriggerPath() {
    static const std::string path = [] {
        const char* value = std::getenv("QUARN_DMA_TRIGGER");
        return std::string{value != nullptr ? value : ""};
    }();
    return path;
}

bool DmaStatsOn() {
    static const bool on = std::getenv("QUARN_FRAME_STATS") != nullptr;
    return on;
}

// Used only by the thread that binds resources.
struct DmaSyncStatics {
    bool environment_read = false;
    // Time of the last look at the trigger file, on the steady clock.
    u64 last_poll_ns = 0;
    u64 calls = 0;
    u64 bytes = 0;
    u64 ns = 0;
    u64 windows = 0;
    // Zero until the first counted call, which starts the interval without printing a report.
    u64 last_report_ns = 0;
};

DmaSyncStatics& Statics() {
    static DmaSyncStatics statics;
    return statics;
}

} // namespace

void Rasterizer::SyncDmaMemory(const Shader::Info* info) {
    DmaSyncStatics& statics = Statics();
    if (!statics.environment_read) {
        statics.environment_read = true;
        const char* text = std::getenv("QUARN_DMA_SYNC");
        if (text != nullptr && text[0] != '\0') {
            DmaSync::ApplySwitchText(text);
        }
    }
    // Taken before the trigger poll, so the reported time includes the cost of polling.
    const u64 start = DmaSync::DmaSteadyNs();
    if (!TriggerPath().empty() && start - statics.last_poll_ns > DmaSync::kTriggerPollNs) {
        statics.last_poll_ns = start;
        if (const auto line = DmaSync::TakeTriggerLine(TriggerPath())) {
            DmaSync::ApplySwitchText(*line);
        }
    }
    // The upload counter is a running total kept elsewhere; its growth across the call is what is
    // booked as uploaded here.
    const u64 uploaded = QuarnStats::buffer_upload_bytes.load(std::memory_order_relaxed);
    const DmaSync::Mode mode = DmaSync::CurrentMode();
    u64 windows = 0;
    // Without shader info there are no words to guess pointers from, so the full synchronisation
    // runs whatever the mode, even when it is off.
    if (mode == DmaSync::Mode::Full || info == nullptr) {
        GetBufferCache().SynchronizeDmaBuffers();
    } else if (mode == DmaSync::Mode::Pointers) {
        windows = BindDmaWindows(*info);
    }
    if (!DmaStatsOn()) {
        return;
    }
    const u64 now = DmaSync::DmaSteadyNs();
    ++statics.calls;
    statics.bytes += QuarnStats::buffer_upload_bytes.load(std::memory_order_relaxed) - uploaded;
    statics.ns += now - start;
    statics.windows += windows;
    if (statics.last_report_ns == 0) {
        statics.last_report_ns = now;
    }
    if (now - statics.last_report_ns < DmaSync::kReportNs) {
        return;
    }
    statics.last_report_ns = now;
    DmaSync::Print(DmaSync::FormatReport(statics.calls, statics.bytes, statics.ns, statics.windows));
    statics.calls = 0;
    statics.bytes = 0;
    statics.ns = 0;
    statics.windows = 0;
}

// Returns the number of distinct addresses guessed, including those skipped because their window
// is not mapped.
u64 Rasterizer::BindDmaWindows(const Shader::Info& info) {
    DmaSync::AddressList addresses;
    DmaSync::GuessAddresses(info.CurrentUserData(), addresses);
    DmaSync::GuessAddresses(info.CurrentFlatWords(), addresses);
    const u64 window = DmaSync::WindowBytes();
    DrawState& state = *draw;
    VideoCore::BufferCache& buffers = GetBufferCache();
    for (const u64 address : addresses) {
        // The window is taken whole or not at all: a pointer too near the end of its mapping for a
        // full window is passed over.
        if (!IsMapped(address, window)) {
            continue;
        }
        // Raised around this one lookup and lowered straight after it, so that later lookups are
        // not marked as DMA ones.
        VideoCore::g_dma_sync_obtain.store(true, std::memory_order_relaxed);
        const auto [buffer, offset] =
            buffers.ObtainBuffer(address, static_cast<u32>(window), false, false);
        VideoCore::g_dma_sync_obtain.store(false, std::memory_order_relaxed);
        // Built anew for each address because the list may just have grown; a buffer that the draw
        // or an earlier window already bound is not added twice.
        const std::span bound{state.bound_buffers.data(), state.num_bound_buffers};
        const bool listed = std::any_of(bound.begin(), bound.end(), [buffer](const auto& entry) {
            return entry.buffer == buffer;
        });
        // The list is the draw's fixed one: a window that finds it full is
        // left to the barriers of the buffers already in it.
        if (!listed && state.num_bound_buffers < state.bound_buffers.size()) {
            state.bound_buffers[state.num_bound_buffers++] = {buffer, offset, window, false};
        }
    }
    // Goes over the buffers bound before this call as well, and over their full size, since a raw
    // address can reach any part of them. The flag is only raised here, never lowered.
    for (u32 i = 0; i < state.num_bound_buffers; ++i) {
        const VideoCore::Buffer* buffer = state.bound_buffers[i].buffer;
        if (runtime.IsBufferAccessed(buffer, 0, buffer->SizeBytes(), false)) {
            state.barrier_needed = true;
        }
    }
    return addresses.size();
}

} // namespace Vulkan
