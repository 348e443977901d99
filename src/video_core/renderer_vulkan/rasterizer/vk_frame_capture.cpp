/*
 * Records what a guest frame renders and writes it as a text report. A request or a trigger file
 * makes OnFlip arm a capture; the recording thread starts it in BeginPass, at a frame boundary or,
 * under a pass limit, at the next pass, and a later BeginPass or the bound on entries ends it.
 * Sampled and Buffer only queue descriptions, so they must come before the Draw or Dispatch that
 * takes them into the last entry. The two threads hand the capture over through the atomic state,
 * while entries and queues belong to the recording thread and have no lock.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/io_file.h"
#include "common/singleton.h"
#include "common/string_util.h"
#include "core/memory.h"
#include "video_core/renderer_vulkan/vk_common.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan::FrameCapture {

std::atomic<u32> state{0};
std::atomic<bool> requested{false};
std::atomic<u64> flips{0};
std::atomic<u64> last_presented{0};

namespace {

// Idle becomes armed in OnFlip, armed becomes capturing in StartCapturing, and capturing becomes
// idle in FinishCapture.
constexpr u32 kIdle = 0;
constexpr u32 kArmed = 1;
constexpr u32 kCapturing = 2;
constexpr u8 kPass = 0;
constexpr u8 kCompute = 1;
// The pending images of one draw: 2,048 bytes of records.
constexpr std::size_t kMaxPendingSampled = 64;
constexpr u64 kMaxBufferBytes = 1024;
constexpr u32 kWordsPerLine = 8;
constexpr auto kTriggerPollInterval = std::chrono::milliseconds{250};
constexpr const char* kRequestedText = "Capturing the next frame...";
constexpr std::size_t kTriggerBytes = 64;
constexpr u32 kNameAttempts = 1000;

// One image as the report describes it; address 0 is no image.
struct Target {
    u64 address = 0;
    u32 format = 0;
    u32 width = 0;
    u32 height = 0;

    bool operator==(const Target&) const = default;
};

struct SampledImage {
    Target target;
    bool written = false;

    bool operator==(const SampledImage&) const = default;
};

// A pass with its draws, or a run of dispatches of one compute shader.
struct Entry {
    // In a compute entry draws counts the dispatches, shaders holds exactly one hash, and colors
    // and depth stay empty.
    u8 kind = kPass;
    std::vector<Target> colors;
    Target depth;
    u32 draws = 0;
    u64 indices = 0;
    std::vector<u64> shaders;
    std::vector<SampledImage> sampled;
    std::string note;
    std::vector<std::string> buffers;
};

// ---- Switches, read once ----

const char* Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Zero, which text without a number also gives, means no limit: the capture then runs from one
// frame boundary to the next.
s64 PassLimitSwitch() {
    static const s64 limit = [] {
        const char* value = Environment("QUARN_CAPTURE_PASSES");
        return value != nullptr ? static_cast<s64>(std::strtoll(value, nullptr, 10)) : s64{0};
    }();
    return limit;
}

bool AllBuffers() {
    static const bool on = [] {
        const char* value = std::getenv("QUARN_CAPTURE_ALL_BUFFERS");
        return value != nullptr && value[0] == '1';
    }();
    return on;
}

const std::optional<std::filesystem::path>& TriggerPath() {
    static const std::optional<std::filesystem::path> path =
        []() -> std::optional<std::filesystem::path> {
        const char* value = std::getenv("QUARN_CAPTURE_TRIGGER");
        if (value == nullptr) {
            return std::nullopt;
        }
        return std::filesystem::path{value};
    }();
    return path;
}

// The capture folder is used as given, while the user folder gets captures appended. With neither
// set, the path is user/captures under the working directory.
const std::filesystem::path& CaptureFolder() {
    static const std::filesystem::path folder = [] {
        if (const char* value = Environment("QUARN_CAPTURE_DIR")) {
            return std::filesystem::path{value};
        }
        const char* user = Environment("QUARN_GPU_USER_DIR");
        return std::filesystem::path{user != nullptr ? user : "user"} / "captures";
    }();
    return folder;
}

// ---- State ----

// Display buffers are never forgotten. The first ones are also kept in a
// fixed list that the recording thread scans without the lock.
constexpr u32 kListed = 16;
std::mutex display_mutex;
std::vector<u64> display_buffers;
std::array<u64, kListed> display_list{};
std::atomic<u32> display_count{0};

std::mutex result_mutex;
std::string result;

// Set by the trigger file for the rest of the process.
std::atomic<s64> capture_passes_override{0};
// The flip thread's: when the trigger was last polled.
std::optional<std::chrono::steady_clock::time_point> last_trigger_poll;
// The flip thread's: a trigger path that is no file to read is said once.
bool trigger_refusal_reported = false;

// The recording thread's.
std::vector<Entry> entries;
bool pass_open = false;
std::vector<SampledImage> pending_sampled;
std::vector<std::string> pending_buffers;
u32 sequence = 0;

void SetResult(std::string text) {
    std::printf("Frame capture: %s\n", text.c_str());
    std::fflush(stdout);
    std::scoped_lock lock{result_mutex};
    result = std::move(text);
}

Target MakeTarget(const VideoCore::ImageInfo* info) {
    if (info == nullptr) {
        return {};
    }
    return {info->guest_address, static_cast<u32>(info->pixel_format), info->width, info->height};
}

std::string Describe(const Target& target) {
    if (target.address == 0) {
        return "-";
    }
    return fmt::format("{:#x} {} {}x{}", target.address,
                       vk::to_string(static_cast<vk::Format>(target.format)), target.width,
                       target.height);
}

void ClearPending() {
    pending_sampled.clear();
    pending_buffers.clear();
}

void ClearAll() {
    entries.clear();
    ClearPending();
    pass_open = false;
}

void WriteEntry(std::FILE* file, u32 index, const Entry& entry) {
    if (entry.kind == kPass) {
        std::fprintf(file, "\n#%u PASS draws %u (indices %llu), vs/ps", index, entry.draws,
                     static_cast<unsigned long long>(entry.indices));
    } else {
        std::fprintf(file, "\n#%u COMPUTE dispatches %u, cs", index, entry.draws);
    }
    for (const u64 shader : entry.shaders) {
        std::fprintf(file, " %016llx", static_cast<unsigned long long>(shader));
    }
    std::fputc('\n', file);
    for (std::size_t slot = 0; slot < entry.colors.size(); ++slot) {
        std::fprintf(file, "  color%zu %s\n", slot, Describe(entry.colors[slot]).c_str());
    }
    if (entry.kind == kPass) {
        std::fprintf(file, "  depth  %s\n", Describe(entry.depth).c_str());
    }
    for (const SampledImage& image : entry.sampled) {
        std::fprintf(file, "  %s %s\n", image.written ? "writes " : "samples",
                     Describe(image.target).c_str());
    }
    if (!entry.note.empty()) {
        std::fprintf(file, "  note: %s\n", entry.note.c_str());
    }
    for (const std::string& buffer : entry.buffers) {
        std::fprintf(file, "%s\n", buffer.c_str());
    }
}

// Writes the entries to a new report file.
void WriteReport() {
    const std::filesystem::path& folder = CaptureFolder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &local);
    // Another process (or an earlier run) may have written a report of the
    // same second and number: the file is made new, never overwritten, under
    // the next free number.
    std::string path;
    std::FILE* file = nullptr;
    // If numbers 1 and 2 are taken, the loop ends with number 3. Only EEXIST is worth another try:
    // a missing folder or a lack of permission would fail for each number alike.
    for (u32 attempt = 0; attempt < kNameAttempts && file == nullptr; ++attempt) {
        ++sequence;
        path = (folder / fmt::format("frame_{}_{}.txt", stamp, sequence)).string();
        file = std::fopen(path.c_str(), "wx");
        if (file == nullptr && errno != EEXIST) {
            break;
        }
    }
    if (file == nullptr) {
        std::printf("Frame capture: cannot write %s\n", path.c_str());
        SetResult("Capture failed: cannot write " + path);
        return;
    }
    std::fprintf(file, "presented buffer %#llx\n",
                 static_cast<unsigned long long>(last_presented.load(std::memory_order_relaxed)));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        WriteEntry(file, static_cast<u32>(i), entries[i]);
    }
    // Closing flushes what is still buffered, so a full disk may show only here; success is
    // announced after it.
    const bool written = std::fclose(file) == 0;
    if (!written) {
        std::printf("Frame capture: cannot write %s\n", path.c_str());
        SetResult("Capture failed: cannot write " + path);
        return;
    }
    std::printf("Frame capture: %zu passes written to %s\n", entries.size(), path.c_str());
    SetResult(fmt::format("Frame captured ({} passes): {}", entries.size(), path));
}

// The state goes to idle last: from then on OnFlip may arm again, and by then the report is
// written and the entries are cleared.
void FinishCapture() {
    WriteReport();
    ClearAll();
    state.store(kIdle);
}

// Ends a running capture that is about to take an entry past its bound.
bool EndAtTheBound() {
    // Called before a new entry is added, so the list never grows past kMaxEntries; the entry that
    // did not fit is left out of the report.
    if (state.load() != kCapturing || entries.size() < kMaxEntries) {
        return false;
    }
    std::printf("Frame capture: no end within %zu passes and dispatches, written as it stands\n",
                kMaxEntries);
    FinishCapture();
    return true;
}

// Moves an armed capture to capturing, unless the flip thread disarmed it first.
bool StartCapturing() {
    u32 armed = kArmed;
    if (!state.compare_exchange_strong(armed, kCapturing)) {
        ClearPending();
        return false;
    }
    // Throws away what was queued before the start, so images and buffers of earlier work do not
    // reach the first entry.
    ClearAll();
    return true;
}

void MergePending(Entry& entry) {
    for (const SampledImage& image : pending_sampled) {
        // An image sampled by a hundred draws of the pass is listed once. The written flag is
        // compared too, so the same image sampled and written takes two lines.
        if (std::ranges::find(entry.sampled, image) == entry.sampled.end()) {
            entry.sampled.push_back(image);
        }
    }
    pending_sampled.clear();
    // Both callers have counted the current draw by now, so draws one to four keep their full
    // dumps. From the fifth on a buffer is dropped or, with the switch on, cut to its first line
    // with the draw number added, such as (draw 5).
    if (entry.draws <= 4) {
        for (std::string& buffer : pending_buffers) {
            entry.buffers.push_back(std::move(buffer));
        }
    } else if (AllBuffers()) {
        for (const std::string& buffer : pending_buffers) {
            entry.buffers.push_back(
                fmt::format("{} (draw {})", buffer.substr(0, buffer.find('\n')), entry.draws));
        }
    }
    pending_buffers.clear();
}

bool TouchesDisplayBuffer(const std::vector<Target>& colors,
                          const VideoCore::ImageInfo* const* infos, u32 count) {
    // AddDisplayBuffer may grow the vector from another thread, hence the lock. Null infos are
    // skipped, so the address 0 of an empty slot is not looked up.
    std::scoped_lock lock{display_mutex};
    for (u32 i = 0; i < count; ++i) {
        if (infos[i] != nullptr &&
            std::ranges::find(display_buffers, colors[i].address) != display_buffers.end()) {
            return true;
        }
    }
    return false;
}

// A trigger file found at a poll arms a capture; a positive number in it
// switches every later capture to that many passes.
bool TriggerFound() {
    const std::optional<std::filesystem::path>& path = TriggerPath();
    if (!path) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    // At 60 flips a second, 250 ms means that about one flip in fifteen looks at the file.
    if (last_trigger_poll && now - *last_trigger_poll < kTriggerPollInterval) {
        return false;
    }
    last_trigger_poll = now;
    // Read without waiting: a FIFO or a device there must not hold up the
    // flip. A number is all the file is read for: its first bytes are enough.
    const Common::FS::RegularFileRead file =
        Common::FS::ReadRegularFile(*path, kTriggerBytes, Common::FS::OverBound::Cut);
    switch (file.state) {
    case Common::FS::RegularFileRead::State::Missing:
        return false;
    case Common::FS::RegularFileRead::State::Refused:
        if (!trigger_refusal_reported) {
            trigger_refusal_reported = true;
            std::printf("Frame capture: ignoring the trigger %s: %s\n", path->c_str(),
                        file.problem.c_str());
        }
        return false;
    case Common::FS::RegularFileRead::State::Unreadable:
        // A file that is there but cannot be read still asks for a capture.
        break;
    case Common::FS::RegularFileRead::State::Read:
        // Without a positive number the file still arms a capture, and a limit set by an earlier
        // trigger stays in force.
        if (const std::vector<long long> passes = Common::LeadingIntegers(file.bytes, 1);
            !passes.empty() && passes[0] > 0) {
            capture_passes_override.store(passes[0]);
        }
        break;
    }
    std::error_code error;
    std::filesystem::remove(*path, error);
    return true;
}

} // namespace

void Request() {
    // The text is set before the flag: the other way round, a quick capture could store its result
    // first and have it overwritten by this message.
    SetResult(kRequestedText);
    requested.store(true);
}

std::string LastResult() {
    std::scoped_lock lock{result_mutex};
    return result;
}

void OnFlip(VAddr presented) {
    last_presented.store(presented);
    flips.fetch_add(1);
    // A request made while a capture is armed or running is not consumed here; the flag stays set,
    // and the first flip that finds the state idle takes it.
    if (state.load() != kIdle) {
        return;
    }
    // Several requests since the last idle flip become one capture. When there was one, the
    // trigger file is not looked at and waits for a later flip.
    const bool was_requested = requested.exchange(false);
    if (!was_requested && !TriggerFound()) {
        return;
    }
    state.store(kArmed);
    std::printf("Frame capture: armed\n");
    std::fflush(stdout);
}

// Decides from the new targets whether a capture starts, ends or goes on, then opens an entry
// unless the pass continues the last one. The pass that ends a capture is not in its report.
void BeginPass(const VideoCore::ImageInfo* const* colors, u32 count,
               const VideoCore::ImageInfo* depth) {
    std::vector<Target> targets(count);
    for (u32 i = 0; i < count; ++i) {
        targets[i] = MakeTarget(colors[i]);
    }
    const bool touches_display = TouchesDisplayBuffer(targets, colors, count);
    const s64 override_limit = capture_passes_override.load();
    const s64 limit = override_limit >= 1 ? override_limit : PassLimitSwitch();

    if (limit >= 1) {
        // With a limit of 3, the fourth pass finds three entries and finishes. Dispatches add
        // entries without this test, so a report can hold more than the limit.
        if (state.load() == kCapturing && static_cast<s64>(entries.size()) >= limit) {
            FinishCapture();
            return;
        }
        if (state.load() == kArmed && !StartCapturing()) {
            return;
        }
    } else {
        // Depth is not compared: a pass that changes only its depth target while drawing to the
        // display buffer is no new frame, though it gets its own entry further down.
        const bool continues = pass_open && !entries.empty() && entries.back().kind == kPass &&
                               entries.back().colors == targets;
        // A frame boundary is a pass with exactly one color target, a display buffer. The first
        // after arming starts the capture, the next ends it.
        const bool boundary = count == 1 && touches_display;
        if (!continues && boundary) {
            if (state.load() == kCapturing) {
                FinishCapture();
                return;
            }
            if (state.load() == kArmed && !StartCapturing()) {
                return;
            }
        }
    }

    if (state.load() != kCapturing) {
        ClearPending();
        return;
    }
    const Target depth_target = MakeTarget(depth);
    if (pass_open && !entries.empty() && entries.back().kind == kPass &&
        entries.back().colors == targets && entries.back().depth == depth_target) {
        return;
    }
    if (EndAtTheBound()) {
        ClearPending();
        return;
    }
    Entry& entry = entries.emplace_back();
    entry.kind = kPass;
    entry.colors = std::move(targets);
    entry.depth = depth_target;
    pass_open = true;
}

void Draw(u64 vertex_hash, u64 pixel_hash, u32 count, u32 instances) {
    if (state.load() != kCapturing || entries.empty() || entries.back().kind != kPass) {
        return;
    }
    Entry& entry = entries.back();
    ++entry.draws;
    // Widened before multiplying, so large counts do not wrap at 32 bits. Zero instances count as
    // one: 36 indices add 36, and with 4 instances 144.
    entry.indices += static_cast<u64>(count) * (instances == 0 ? 1 : instances);
    for (const u64 hash : {vertex_hash, pixel_hash}) {
        if (std::ranges::find(entry.shaders, hash) == entry.shaders.end()) {
            entry.shaders.push_back(hash);
        }
    }
    MergePending(entry);
}

void Dispatch(u64 hash, u32 x, u32 y, u32 z) {
    if (state.load() != kCapturing) {
        ClearPending();
        return;
    }
    const bool continues =
        !entries.empty() && entries.back().kind == kCompute && entries.back().shaders[0] == hash;
    // Joining the last entry adds none, so the bound is tested only when a new one is due.
    if (!continues && EndAtTheBound()) {
        ClearPending();
        return;
    }
    if (continues) {
        Entry& entry = entries.back();
        ++entry.draws;
        if (AllBuffers()) {
            entry.note += fmt::format(" | {}x{}x{}", x, y, z);
        }
    } else {
        Entry& entry = entries.emplace_back();
        entry.kind = kCompute;
        entry.draws = 1;
        entry.shaders.push_back(hash);
        entry.note = fmt::format("groups {}x{}x{}", x, y, z);
    }
    MergePending(entries.back());
    pass_open = false;
}

// Queues the start of a buffer as text for the next draw or dispatch. Guest memory is read when
// there is an address; the data pointer serves only when the address is 0.
void Buffer(u64 stage, u32 slot, u64 address, const void* data, u64 size) {
    std::string text =
        fmt::format("  buffer stage {:016x} slot {} at {:#x} size {}:", stage, slot, address, size);
    // Cut to 1024 bytes and down to whole 4-byte values: size 10 shows 8 bytes, size 3 shows the
    // header alone.
    const u64 shown = std::min(size, kMaxBufferBytes) & ~u64{3};
    std::array<u8, kMaxBufferBytes> bytes;
    const u8* words = nullptr;
    if (shown >= 4 && address != 0) {
        const auto* memory = Common::Singleton<Core::MemoryManager>::Instance();
        if (!memory->TryReadBacking(address, bytes.data(), shown)) {
            pending_buffers.push_back(text + " (not readable)");
            return;
        }
        words = bytes.data();
    } else if (shown >= 4 && data != nullptr) {
        words = static_cast<const u8*>(data);
    }
    for (u64 i = 0; words != nullptr && i < shown / 4; ++i) {
        // The number in brackets counts values, not bytes: the second line starts at 8, which is
        // byte 32.
        if (i % kWordsPerLine == 0) {
            text += fmt::format("\n    [{:3}]", i);
        }
        float value;
        std::memcpy(&value, words + i * 4, sizeof(value));
        text += fmt::format(" {:12.6g}", value);
    }
    pending_buffers.push_back(std::move(text));
}

void Sampled(const VideoCore::ImageInfo& info, bool written) {
    if (pending_sampled.size() >= kMaxPendingSampled) {
        return;
    }
    pending_sampled.push_back({MakeTarget(&info), written});
}

void Note(const char* text) {
    // Outside a capture there are no entries, and the text is dropped.
    if (!entries.empty()) {
        entries.back().note += text;
    }
}

void Poll() {}

bool IsDisplayBuffer(u64 address) {
    // The acquire load pairs with the release store in AddDisplayBuffer, so each slot below the
    // count is filled by the time it is read.
    const u32 listed = display_count.load(std::memory_order_acquire);
    const auto listed_end = display_list.begin() + listed;
    if (std::find(display_list.begin(), listed_end, address) != listed_end) {
        return true;
    }
    // Below 16 the list holds every buffer published so far, so a miss is final. A 17th buffer is
    // only in the vector, so with a full list a miss has to be checked under the lock.
    if (listed < kListed) {
        return false;
    }
    std::scoped_lock lock{display_mutex};
    return std::ranges::find(display_buffers, address) != display_buffers.end();
}

void AddDisplayBuffer(VAddr address) {
    std::scoped_lock lock{display_mutex};
    if (std::ranges::find(display_buffers, address) != display_buffers.end()) {
        return;
    }
    display_buffers.push_back(address);
    const u32 listed = display_count.load(std::memory_order_relaxed);
    if (listed < kListed) {
        // The slot is written before the count is published; in the other order a reader without
        // the lock could see an unfilled slot.
        display_list[listed] = address;
        display_count.store(listed + 1, std::memory_order_release);
    }
}

} // namespace Vulkan::FrameCapture
