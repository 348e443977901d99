// The replay program. The scene is read and its guest memory laid out before
// the runtime starts, so a scene the host refuses never reaches the runtime;
// the frames are then submitted through the driver's entry points, each with a
// flip request of the program's own as its last command buffer, as a game ends
// its frame.

#include "guest_replay.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "frame_png.h"
#include "guest_memory.h"
#include "guest_records.h"

// The host's mask of mechanisms the runtime runs without (runtime_exports.cpp).
extern "C" std::uint64_t runtime_disabled_optimizations;

namespace Host {
namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using Json = nlohmann::json;

constexpr u64 kPageSize = 0x1000;
// ReadRegion lets a region end exactly at kSceneMemoryEnd, so that limit must be a page boundary,
// and backed memory must remain above it for the host's own allocations.
static_assert(kSceneMemoryEnd < kBackedRegion.end && kSceneMemoryEnd % kPageSize == 0);
// Video out's value for a linear A8B8G8R8 sRGB buffer.
constexpr u32 kPixelFormatA8B8G8R8Srgb = 0x80002200;

// A scene's first frame compiles its pipelines, and one upscaled frame of
// 3840x2160 on the software device takes over twenty seconds when the
// machine has two cores busy with other work: the wait only tells a frame
// that never ends.
constexpr u32 kSceneEventTimeoutUs = 120'000'000;

// Not derived from std::exception, so a handler for that type does not catch it. LoadScene and
// PrepareReplay each catch it by name and hand its message to their caller.
struct SceneError {
    std::string message;
};

[[noreturn]] void Fail(std::string message) {
    throw SceneError{std::move(message)};
}

// Takes a JSON unsigned integer or a string in C notation, so addresses can be written in hex:
// "0x1000" gives 4096, and "010" is octal and gives 8. Negative and fractional numbers are
// refused, as is text after the digits. The where text names the place in the scene for the
// message.
u64 Number(const Json& object, const char* key, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end()) {
        Fail(fmt::format("{} has no {}", where, key));
    }
    if (found->is_number_unsigned()) {
        return found->get<u64>();
    }
    if (found->is_string()) {
        // strtoull would skip leading blanks and take a sign: the text must
        // begin with a digit.
        const std::string text = found->get<std::string>();
        char* end = nullptr;
        // strtoull sets errno on overflow but does not clear it on success. With it cleared first,
        // "18446744073709551616", one past the 64-bit maximum, is refused instead of being read as
        // that maximum.
        errno = 0;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
        if (!text.empty() && text[0] >= '0' && text[0] <= '9' && *end == '\0' && errno == 0) {
            return value;
        }
    }
    Fail(fmt::format("{}.{} is not an unsigned number", where, key));
}

// Refuses what a plain cast would cut short: 0x100000001 would otherwise turn into 1.
u32 Number32(const Json& object, const char* key, const std::string& where) {
    const u64 value = Number(object, key, where);
    if (value > 0xFFFF'FFFFu) {
        Fail(fmt::format("{}.{} does not fit 32 bits", where, key));
    }
    return static_cast<u32>(value);
}

// The result refers into object, which must outlive it; ParseScene keeps the root alive while it
// walks the lists. An empty list passes here, and a caller that needs entries checks for them
// itself.
const Json& List(const Json& object, const char* key, const std::string& where) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array()) {
        Fail(fmt::format("{} has no list {}", where, key));
    }
    return *found;
}

// Looking up a key in a JSON value that is not an object finds nothing, so without this check the
// message would blame a missing key instead of the wrong type.
void ExpectObject(const Json& value, const std::string& where) {
    if (!value.is_object()) {
        Fail(fmt::format("{} is not an object", where));
    }
}

// Checks one region and records where its contents come from, without touching guest memory:
// MapRegions later claims and fills it. Overlap with other regions is left to CheckPlacement,
// which sees them all.
SceneRegion ReadRegion(const Json& entry, const std::string& where, const std::string& dir) {
    ExpectObject(entry, where);
    SceneRegion region;
    region.address = Number(entry, "address", where);
    region.size = Number(entry, "size", where);
    // Zero is a multiple of the page size, so an empty region needs its own test. An address such
    // as 0x10800 fails because it lies 0x800 into a page.
    if (region.size == 0 || region.address % kPageSize != 0 || region.size % kPageSize != 0) {
        Fail(fmt::format("{} is not page-aligned (address {:#x}, size {:#x})", where,
                         region.address, region.size));
    }
    // The order matters: FindRegion's result is dereferenced only for a range that InGuest has
    // accepted.
    if (!InGuest(region.address, region.size) || !FindRegion(region.address)->backed) {
        Fail(fmt::format("{} lies outside guest memory", where));
    }
    if (region.address + region.size > kSceneMemoryEnd) {
        Fail(fmt::format("{} reaches past {:#x}, where the host's own guest memory begins", where,
                         kSceneMemoryEnd));
    }
    if (const auto file = entry.find("file"); file != entry.end()) {
        if (!file->is_string()) {
            Fail(fmt::format("{}.file is not a string", where));
        }
        // Files lie in the scene folder: a path that leaves it is refused.
        const std::filesystem::path relative{file->get<std::string>()};
        // An absolute path has to go because joining it to the scene folder would replace the
        // folder. Every ".." part is refused, even in "a/../b", which would end up inside again.
        if (relative.empty() || relative.has_root_path() ||
            std::ranges::any_of(relative, [](const auto& part) { return part == ".."; })) {
            Fail(fmt::format("{}.file {} is not a path inside the scene folder", where,
                             relative.string()));
        }
        const std::filesystem::path path = std::filesystem::path{dir} / relative;
        std::error_code error;
        // The overload with an error code does not throw a filesystem error, which LoadScene would
        // not catch; the failure becomes a SceneError instead.
        const auto bytes = std::filesystem::file_size(path, error);
        if (error) {
            Fail(fmt::format("{}.file {} cannot be read", where, path.string()));
        }
        // A smaller file is fine: MapRegions zeroes the region first, so the rest reads as zero.
        // LoadRegionFile tests the size again while reading, since the file can change in between.
        if (bytes > region.size) {
            Fail(fmt::format("{}.file {} is larger than the region", where, path.string()));
        }
        region.file = path.string();
    }
    // Without the key, or with "rw", the protection stays as SceneRegion constructs it. A value
    // that is not a string equals none of the three names and is refused too.
    if (const auto protect = entry.find("protect"); protect != entry.end()) {
        // "r": read-only for the CPU, as a game maps the memory its GPU
        // writes labels and results into; "r-gpu-r": the GPU may not write
        // there either.
        if (*protect == "r") {
            region.protection = {.cpu_write = false, .gpu_write = true};
        } else if (*protect == "r-gpu-r") {
            region.protection = {.cpu_write = false, .gpu_write = false};
        } else if (*protect != "rw") {
            Fail(fmt::format("{}.protect is not \"rw\", \"r\" or \"r-gpu-r\"", where));
        }
    }
    return region;
}

u32 BytesPerPixel(u32 pixel_format) {
    // The half-float format is the only one of eight bytes.
    return pixel_format == 0xC1060000 ? 8 : 4;
}

// The bytes the buffer spans; 0 when that does not fit 64 bits.
u64 DisplayBufferBytes(const SceneDisplayBuffer& buffer) {
    // Rows are counted by pitch, not width: a pitch of 1920 and a height of 1080 at four bytes
    // give 8294400. Two 32-bit factors always fit 64 bits, so only the multiplication by the pixel
    // size can overflow.
    u64 bytes = 0;
    if (__builtin_mul_overflow(u64{buffer.pitch}, u64{buffer.height}, &bytes) ||
        __builtin_mul_overflow(bytes, u64{BytesPerPixel(buffer.pixel_format)}, &bytes)) {
        return 0;
    }
    return bytes;
}

SceneDisplayBuffer ReadDisplayBuffer(const Json& entry, const std::string& where) {
    ExpectObject(entry, where);
    SceneDisplayBuffer buffer;
    buffer.address = Number(entry, "address", where);
    buffer.width = Number32(entry, "width", where);
    buffer.height = Number32(entry, "height", where);
    buffer.pitch = Number32(entry, "pitch", where);
    buffer.pixel_format = Number32(entry, "pixel_format", where);
    buffer.tiling = Number32(entry, "tiling", where);
    // Tested before the byte count, so that a count of 0 below can only mean overflow.
    if (buffer.width == 0 || buffer.height == 0 || buffer.pitch == 0) {
        Fail(fmt::format("{} has no pixels (width {}, height {}, pitch {})", where, buffer.width,
                         buffer.height, buffer.pitch));
    }
    if (DisplayBufferBytes(buffer) == 0) {
        Fail(fmt::format("{} is larger than guest memory", where));
    }
    return buffer;
}

// The upper limit on dwords keeps the byte size within 32 bits, because SubmitFrame multiplies by
// 4 in that width: 0x3FFFFFFF gives 0xFFFFFFFC, while 0x40000000 would wrap to 0.
SceneCommandBuffer ReadCommandBuffer(const Json& entry, const std::string& where) {
    ExpectObject(entry, where);
    SceneCommandBuffer buffer;
    buffer.address = Number(entry, "address", where);
    buffer.dwords = Number32(entry, "dwords", where);
    if (buffer.dwords == 0 || buffer.dwords > 0x3FFF'FFFFu || buffer.address % 4 != 0) {
        Fail(fmt::format("{} is empty, too large or not dword-aligned", where));
    }
    return buffer;
}

// Each submission must have a dcb and may have a ccb. The flip number is an index into the scene's
// display buffers; its range is checked in CheckPlacement, once all the buffers are known.
SceneFrame ReadFrame(const Json& entry, const std::string& where) {
    ExpectObject(entry, where);
    SceneFrame frame;
    const Json& submissions = List(entry, "submissions", where);
    if (submissions.empty()) {
        Fail(fmt::format("{} has no submissions", where));
    }
    for (std::size_t i = 0; i < submissions.size(); ++i) {
        // The path grows with the nesting, so a message can point at frames[0].submissions[1].dcb.
        const std::string at = fmt::format("{}.submissions[{}]", where, i);
        ExpectObject(submissions[i], at);
        SceneSubmission submission;
        const auto dcb = submissions[i].find("dcb");
        if (dcb == submissions[i].end()) {
            Fail(fmt::format("{} has no dcb", at));
        }
        submission.dcb = ReadCommandBuffer(*dcb, at + ".dcb");
        if (const auto ccb = submissions[i].find("ccb"); ccb != submissions[i].end()) {
            submission.ccb = ReadCommandBuffer(*ccb, at + ".ccb");
        }
        frame.submissions.push_back(submission);
    }
    frame.flip = Number32(entry, "flip", where);
    return frame;
}

// The range must fit in one region; two regions that touch do not count as one. Comparing offsets
// instead of end addresses avoids overflow. With a region at 0x10000 of size 0x4000, a range at
// 0x13000 of size 0x1000 passes, since its offset 0x3000 is not above 0x4000 - 0x1000; one byte
// more fails.
bool InsideSomeRegion(const Scene& scene, u64 address, u64 size) {
    return std::ranges::any_of(scene.regions, [&](const SceneRegion& region) {
        return address >= region.address && size <= region.size &&
               address - region.address <= region.size - size;
    });
}

// Holds the checks that need more than one entry of the scene, so it runs after all lists are
// read. WriteFrame and SubmitFrame rely on it: they use flip indices and buffer addresses without
// testing them again.
void CheckPlacement(Scene& scene) {
    // Indices are sorted instead of the regions themselves, so the messages can name positions as
    // the scene file has them.
    std::vector<std::size_t> order(scene.regions.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::ranges::sort(order, {}, [&](std::size_t i) { return scene.regions[i].address; });
    for (std::size_t i = 1; i < order.size(); ++i) {
        const SceneRegion& before = scene.regions[order[i - 1]];
        // In address order, comparing neighbours is enough to find whether there is an overlap.
        // Regions that only touch are accepted, and the sum cannot overflow because ReadRegion has
        // bounded each region's end.
        if (scene.regions[order[i]].address < before.address + before.size) {
            Fail(fmt::format("regions[{}] overlaps regions[{}]", std::max(order[i], order[i - 1]),
                             std::min(order[i], order[i - 1])));
        }
    }
    for (std::size_t i = 0; i < scene.display_buffers.size(); ++i) {
        const SceneDisplayBuffer& buffer = scene.display_buffers[i];
        if (!InsideSomeRegion(scene, buffer.address, DisplayBufferBytes(buffer))) {
            Fail(fmt::format("display_buffers[{}] lies outside every region", i));
        }
    }
    for (std::size_t f = 0; f < scene.frames.size(); ++f) {
        const SceneFrame& frame = scene.frames[f];
        if (frame.flip >= scene.display_buffers.size()) {
            Fail(fmt::format("frames[{}].flip names no display buffer", f));
        }
        for (std::size_t s = 0; s < frame.submissions.size(); ++s) {
            const SceneSubmission& submission = frame.submissions[s];
            // The dcb is wrapped in an optional only to give both pairs the same type, so that one
            // loop handles them; a missing ccb is skipped.
            for (const auto& [name, buffer] :
                 {std::pair{"dcb", std::optional{submission.dcb}}, std::pair{"ccb", submission.ccb}}) {
                if (buffer && !InsideSomeRegion(scene, buffer->address, u64{buffer->dwords} * 4)) {
                    Fail(fmt::format("frames[{}].submissions[{}].{} lies outside every region", f,
                                     s, name));
                }
            }
        }
    }
}

// Turns the scene folder into a checked Scene or throws SceneError, without claiming or writing
// guest memory. An empty frames list is accepted, and the replay then flips nothing.
Scene ParseScene(const std::string& dir) {
    const std::filesystem::path path = std::filesystem::path{dir} / "scene.json";
    std::ifstream in{path};
    if (!in) {
        Fail(fmt::format("{} cannot be read", path.string()));
    }
    Json root;
    try {
        root = Json::parse(in);
    } catch (const Json::exception& error) {
        Fail(fmt::format("{} is not valid JSON: {}", path.string(), error.what()));
    }
    ExpectObject(root, "the scene");
    Scene scene;
    const Json& regions = List(root, "regions", "the scene");
    for (std::size_t i = 0; i < regions.size(); ++i) {
        scene.regions.push_back(ReadRegion(regions[i], fmt::format("regions[{}]", i), dir));
    }
    const Json& buffers = List(root, "display_buffers", "the scene");
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        scene.display_buffers.push_back(
            ReadDisplayBuffer(buffers[i], fmt::format("display_buffers[{}]", i)));
    }
    const Json& frames = List(root, "frames", "the scene");
    for (std::size_t i = 0; i < frames.size(); ++i) {
        scene.frames.push_back(ReadFrame(frames[i], fmt::format("frames[{}]", i)));
    }
    // The mask stays unset when the key is missing, which differs from a mask of 0: PrepareReplay
    // writes a given 0 to the runtime's variable but leaves the variable alone when there is no
    // mask.
    if (root.contains("host_mask")) {
        scene.host_mask = Number(root, "host_mask", "the scene");
    }
    CheckPlacement(scene);
    return scene;
}

// Reads the region's file into its memory, never more than the region holds:
// a file that cannot be read, or that grew past the region since the scene
// was checked, fails the scene.
void LoadRegionFile(const SceneRegion& region) {
    const int fd = open(region.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Fail(fmt::format("{} cannot be read", region.file));
    }
    std::uint8_t* const destination = BackingPointer(region.address);
    u64 done = 0;
    bool failed = false;
    while (true) {
        std::uint8_t spare = 0;
        // Once the region is full, one more byte is read into spare to tell a file that ends there
        // from one that goes on. Asking for zero bytes would return 0 in both cases. With a region
        // of 0x1000, a file of 0x1001 bytes fills it, then yields one spare byte and fails.
        const bool full = done == region.size;
        const ssize_t got = full ? read(fd, &spare, 1) : read(fd, destination + done, region.size - done);
        // A signal interrupted the read before it got data; nothing is lost, so it is tried again.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 || (full && got > 0)) {
            failed = true;
            break;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<u64>(got);
    }
    // Fail throws, so the descriptor is closed before the result is judged.
    close(fd);
    if (failed) {
        Fail(fmt::format("{} cannot be read into its region", region.file));
    }
}

// Claims the regions from the lowest up and fills them.
void MapRegions(const Scene& scene) {
    std::vector<const SceneRegion*> order;
    for (const SceneRegion& region : scene.regions) {
        order.push_back(&region);
    }
    std::ranges::sort(order, {}, &SceneRegion::address);
    // All regions are claimed before one is filled, so a scene that collides with host memory
    // fails before its contents are written.
    for (const SceneRegion* region : order) {
        if (!ClaimGuest(region->address, region->size)) {
            Fail(fmt::format("region at {:#x} lies in memory the host has handed out",
                             region->address));
        }
    }
    for (const SceneRegion* region : order) {
        // Zeroing comes before loading, so the part past a short file has known contents: with
        // 0x1800 bytes in a region of 0x2000, the last 0x800 are zero. Protection is applied last,
        // once the contents are in place.
        std::memset(BackingPointer(region->address), 0, region->size);
        if (!region->file.empty()) {
            LoadRegionFile(*region);
        }
        if (region->protection != GameProtection{} &&
            !ProtectGuest(region->address, region->size, region->protection)) {
            Fail(fmt::format("region at {:#x} cannot be made read-only", region->address));
        }
    }
}

// What PrepareReplay hands on to ReplayProgram. An empty output path means that kind of picture is
// not written.
struct Replay {
    Scene scene;
    std::string frames_out;
    std::string presented_out;
};

// The presenter's picture of the latest present, outside the output folder:
// a present after the last flip (the window closing) must not leave a file
// among the frames.
std::string PresentedPicture() {
    // Built once, so that setting the environment, reading the picture and removing it all use the
    // same path. The process id keeps replays running side by side apart.
    static const std::string path =
        (std::filesystem::temp_directory_path() / fmt::format("quarn-presented-{}.ppm", getpid()))
            .string();
    return path;
}

// A guest program receives only its GuestContext, so the scene travels through this global.
// PrepareReplay must have succeeded before ReplayProgram runs.
Replay g_replay;

struct ReplayCalls : FrameLoopCalls {
    // All calls are bound before the result is looked at, so each missing identifier gets printed.
    bool Resolve(const GuestContext& context) {
        EntryPoints entry_points{context};
        Bind(entry_points);
        return entry_points.Complete();
    }
};

// Lives for the whole replay. The fence, a guest address, and the flip request are single and
// reused by each frame, so a frame must be finished before the next is submitted.
struct ReplayDisplay {
    int handle = -1;
    Equeue queue = 0;
    u64 fence = 0;
    u32* flip_request = nullptr;
};

// Opens the port and registers each display buffer in a slot of its own;
// returns the refused buffer's index, or -1.
int OpenDisplay(const ReplayCalls& calls, const Scene& scene, ReplayDisplay& display) {
    // The status becomes ReplayProgram's own result: 0 when the display is ready, kSceneRefused
    // when the display or a buffer is refused, 1 when guest memory runs out. Both events are added
    // to the queue before the first submission, so that AwaitFrame can see them from the first
    // frame on.
    if (calls.create_equeue(&display.queue, "replay frames") != 0 ||
        (display.handle = calls.video_out_open(255, 0, 0, nullptr)) < 0 ||
        calls.add_flip_event(display.queue, display.handle, nullptr) != 0 ||
        calls.add_gpu_event(display.queue, kEndOfPipeEventId, nullptr) != 0) {
        std::fprintf(stderr, "quarn-host: replay: cannot open the display\n");
        return kSceneRefused;
    }
    for (std::size_t i = 0; i < scene.display_buffers.size(); ++i) {
        const SceneDisplayBuffer& buffer = scene.display_buffers[i];
        DisplayBufferAttribute attribute{};
        calls.set_buffer_attribute(&attribute, buffer.pixel_format, buffer.tiling, 0, buffer.width,
                                   buffer.height, buffer.pitch);
        const void* address = reinterpret_cast<const void*>(buffer.address);
        // The slot number equals the buffer's index in the scene, so SubmitFrame can pass
        // frame.flip on unchanged. Registering one buffer per call gives each its own attribute,
        // so sizes and formats may differ. A negative result means refusal.
        const int result =
            calls.register_buffers(display.handle, static_cast<int>(i), &address, 1, &attribute);
        if (result < 0) {
            std::fprintf(stderr, "quarn-host: scene: display_buffers[%zu] refused by video out (%#x)\n",
                         i, static_cast<u32>(result));
            return kSceneRefused;
        }
    }
    display.fence = AllocateGuest(8, 8);
    display.flip_request = reinterpret_cast<u32*>(AllocateGuest(kFlipRequestDwords * 4, 0x100));
    if (display.fence == 0 || display.flip_request == nullptr) {
        std::fprintf(stderr, "quarn-host: replay: guest memory is used up\n");
        return 1;
    }
    return 0;
}

// The events are taken off first, while the port and the queue they belong to still exist, and the
// queue goes last.
void CloseDisplay(const ReplayCalls& calls, const ReplayDisplay& display) {
    calls.delete_gpu_event(display.queue, kEndOfPipeEventId);
    calls.delete_flip_event(display.queue, display.handle);
    calls.video_out_close(display.handle);
    calls.delete_equeue(display.queue);
}

// Hands the frame's command buffers and the flip request to the driver in one call. The fence
// value doubles as the flip argument, so AwaitFrame can recognise both of the frame's events by
// one number.
bool SubmitFrame(const ReplayCalls& calls, const ReplayDisplay& display, const SceneFrame& frame,
                 u32 fence_value) {
    // The driver rewrites the request in place, so it is cleared and written anew for each frame.
    u32* request = display.flip_request;
    std::fill_n(request, kFlipRequestDwords, 0u);
    request[0] = kFlipRequestHeader;
    request[1] = kFlipWithFenceAndInterrupt;
    // The address is split into its low and high halves: 0x123456780 is stored as 0x23456780 and
    // then 1.
    request[2] = static_cast<u32>(display.fence);
    request[3] = static_cast<u32>(display.fence >> 32);
    request[4] = fence_value;
    request[5] = kCacheFlushAndInvTsEvent;

    // Four parallel arrays: the same index in each describes one submission. Sizes are in bytes,
    // hence the factor 4, and a submission without a ccb gets a null pointer and size 0 to keep
    // the arrays in step.
    std::vector<u32*> dcbs;
    std::vector<u32> dcb_sizes;
    std::vector<u32*> ccbs;
    std::vector<u32> ccb_sizes;
    for (const SceneSubmission& submission : frame.submissions) {
        dcbs.push_back(reinterpret_cast<u32*>(submission.dcb.address));
        dcb_sizes.push_back(submission.dcb.dwords * 4);
        ccbs.push_back(submission.ccb ? reinterpret_cast<u32*>(submission.ccb->address) : nullptr);
        ccb_sizes.push_back(submission.ccb ? submission.ccb->dwords * 4 : 0);
    }
    // The request comes last, so its fence write stands behind the scene's own commands.
    dcbs.push_back(request);
    dcb_sizes.push_back(kFlipRequestDwords * 4);
    ccbs.push_back(nullptr);
    ccb_sizes.push_back(0);
    const u32 count = static_cast<u32>(dcbs.size());
    // submit_done is called only if the submission was accepted.
    return calls.submit_and_flip(count, dcbs.data(), dcb_sizes.data(), ccbs.data(),
                                 ccb_sizes.data(), display.handle, frame.flip, kFlipModeVsync,
                                 fence_value) == 0 &&
           calls.submit_done() == 0;
}

// Reads the display buffer at its guest address, as the game's CPU would see
// it after the flip, and writes what the display shows (no alpha) as a PNG.
bool WriteFrame(const SceneDisplayBuffer& buffer, const std::string& path, std::string& problem) {
    // The formats differ in byte order: this one stores red first, the other blue first. For the
    // bytes 10 20 30 FF the output is 10 20 30 here and 30 20 10 there. Four bytes per pixel and
    // linear rows are taken for granted, which CheckWrittenBuffers has made sure of.
    const bool rgba = buffer.pixel_format == kPixelFormatA8B8G8R8Srgb;
    std::vector<std::uint8_t> rgb(std::size_t{buffer.width} * buffer.height * 3);
    for (u32 y = 0; y < buffer.height; ++y) {
        // Source rows are a pitch apart while the output is packed: with a pitch of 2048 and a
        // width of 1920, the last 128 pixels of each row are left out.
        const auto* row = reinterpret_cast<const std::uint8_t*>(buffer.address) +
                          std::size_t{y} * buffer.pitch * 4;
        for (u32 x = 0; x < buffer.width; ++x) {
            std::uint8_t pixel[4];
            std::memcpy(pixel, row + std::size_t{x} * 4, 4);
            std::uint8_t* out = &rgb[(std::size_t{y} * buffer.width + x) * 3];
            out[0] = rgba ? pixel[0] : pixel[2];
            out[1] = pixel[1];
            out[2] = rgba ? pixel[2] : pixel[0];
        }
    }
    return WritePng(path.c_str(), rgb.data(), buffer.width, buffer.height, 3, problem);
}

// The presenter's picture of the last flip: the binary PPM file it writes
// in a headless run.
bool WritePresented(const std::string& picture, const std::string& path, std::string& problem) {
    std::ifstream file{picture, std::ios::binary};
    std::string magic;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t max = 0;
    file >> magic >> width >> height >> max;
    // Exactly one whitespace byte separates the header from the pixels. Skipping whitespace in
    // general could swallow pixel bytes that happen to look like it.
    file.get();
    const std::size_t size = std::size_t{width} * height * 3;
    // The stream's state covers a file that did not open as well as a broken header. The size is
    // bounded before the buffer is allocated, so a damaged header cannot ask for more than 1 GiB;
    // a 3840x2160 picture needs 24883200 bytes.
    if (!file || magic != "P6" || max != 255 || size == 0 || size > (std::size_t{1} << 30)) {
        problem = picture + " holds no picture";
        return false;
    }
    std::vector<std::uint8_t> rgb(size);
    if (!file.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(size))) {
        problem = picture + " is cut short";
        return false;
    }
    return WritePng(path.c_str(), rgb.data(), width, height, 3, problem);
}

// The frames written out must come from display buffers the PNG writer reads.
void CheckWrittenBuffers(const Scene& scene) {
    // Only buffers that a frame flips to are ever written out, so the others may have a different
    // tiling or format.
    for (std::size_t i = 0; i < scene.display_buffers.size(); ++i) {
        const SceneDisplayBuffer& buffer = scene.display_buffers[i];
        const bool written = std::ranges::any_of(
            scene.frames, [&](const SceneFrame& frame) { return frame.flip == i; });
        if (written && (buffer.tiling != kTilingLinear ||
                        (buffer.pixel_format != kPixelFormatA8R8G8B8Srgb &&
                         buffer.pixel_format != kPixelFormatA8B8G8R8Srgb))) {
            Fail(fmt::format("display_buffers[{}] cannot be written out: only linear 8-bit RGBA "
                             "display buffers can",
                             i));
        }
    }
}

} // namespace

std::optional<Scene> LoadScene(const std::string& dir, std::string& problem) {
    try {
        return ParseScene(dir);
    } catch (const SceneError& error) {
        problem = error.message;
        return std::nullopt;
    }
}

// Must be called before the runtime starts. The environment, the mask and g_replay are changed
// only after the scene is laid out, so a refused scene leaves them as they were.
bool PrepareReplay(const std::string& dir, const std::string& frames_out,
                   const std::string& presented_out, std::string& problem) {
    std::optional<Scene> scene = LoadScene(dir, problem);
    if (!scene) {
        return false;
    }
    try {
        if (!frames_out.empty()) {
            CheckWrittenBuffers(*scene);
        }
        MapRegions(*scene);
    } catch (const SceneError& error) {
        problem = error.message;
        return false;
    } catch (const std::exception& error) {
        problem = fmt::format("the scene cannot be laid out: {}", error.what());
        return false;
    }
    // The frames are read from guest memory: written linear images go back there.
    setenv("QUARN_READBACK_LINEAR", "1", 0);
    if (scene->host_mask) {
        runtime_disabled_optimizations = *scene->host_mask;
    }
    // Both settings replace inherited values because WritePresented depends on them, whereas the
    // readback setting above yields to one already in the environment.
    if (!presented_out.empty()) {
        // The presenter writes each presented picture there, and presents on
        // the flipping thread, so that a flip's event follows its picture.
        setenv("QUARN_HEADLESS_PICTURE", PresentedPicture().c_str(), 1);
        setenv("QUARN_PRESENT_THREAD", "0", 1);
    }
    // The scene is moved out here, so the local one must not be used afterwards.
    g_replay = {std::move(*scene), frames_out, presented_out};
    return true;
}

// The camera yaw the runtime offers, read as a game host reads it: by a
// thread of its own while frames are drawn, and after each frame, reported
// whenever it changes.
namespace {

// Calls the runtime's function from two threads, the poller and the one that calls Report,
// possibly at the same time. When the runtime lacks the function, no thread is started and Report
// does nothing.
class CameraYawWatch {
public:
    using Read = int (*)(float*, double*);

    explicit CameraYawWatch(const GuestContext& context)
        : read{reinterpret_cast<Read>(context.Symbol("quarngpu_camera_yaw"))} {
        if (read == nullptr) {
            return;
        }
        // The thread uses this object through its pointer, so the object must stay where it was
        // built while the thread runs.
        poller = std::jthread{[this](std::stop_token stop) {
            // Linux limits a thread name to 15 characters; a longer one would be refused.
            pthread_setname_np(pthread_self(), "CameraYawPoll");
            while (!stop.stop_requested()) {
                float yaw = 0.0f;
                double age = 0.0;
                // The results are dropped on purpose: the thread only exercises reading while
                // frames are drawn, and Report does the printing.
                read(&yaw, &age);
                std::this_thread::sleep_for(std::chrono::milliseconds{1});
            }
        }};
    }

    void Report(std::size_t frame) {
        if (read == nullptr) {
            return;
        }
        float yaw = 0.0f;
        double age = 0.0;
        // Only a result of 1 counts as a yaw; with another result the value is ignored.
        const std::optional<float> now =
            read(&yaw, &age) == 1 ? std::optional<float>{yaw} : std::nullopt;
        // Before the first report the outer optional is empty, so the first frame always prints.
        // After that, two frames without a yaw print one line, and the same yaw twice prints once.
        // The comparison is exact, so a change too small for three decimals still prints.
        if (reported && *reported == now) {
            return;
        }
        reported = now;
        if (now) {
            std::printf("Replay: camera yaw %.3f after frame %zu\n", *now, frame);
        } else {
            std::printf("Replay: no camera yaw after frame %zu\n", frame);
        }
    }

private:
    Read read;
    // The outer level says whether something was reported, the inner one whether that was a yaw.
    std::optional<std::optional<float>> reported;
    // Declared last and so destroyed first: its destructor asks the thread to stop and joins it
    // while the members it reads still exist.
    std::jthread poller;
};

} // namespace

// Opens the display, then submits, awaits and writes out one frame at a time, and closes
// everything at the end. Returns 0 on success, OpenDisplay's status if that fails, and 1 for other
// failures.
int ReplayProgram(GuestContext& context) {
    const Scene& scene = g_replay.scene;
    ReplayCalls calls{};
    ReplayDisplay display;
    if (!calls.Resolve(context)) {
        std::fprintf(stderr, "quarn-host: replay: the runtime lacks entry points\n");
        return 1;
    }
    if (const int status = OpenDisplay(calls, scene, display); status != 0) {
        return status;
    }
    CameraYawWatch yaw_watch{context};
    for (std::size_t i = 0; i < scene.frames.size(); ++i) {
        const SceneFrame& frame = scene.frames[i];
        // Starts at 1 and grows by one per frame, so a fence still holding the previous value is
        // not taken for this frame: frame 1 waits for 2 while the memory may still hold 1.
        const u32 fence_value = static_cast<u32>(i) + 1;
        if (!SubmitFrame(calls, display, frame, fence_value)) {
            std::fprintf(stderr, "quarn-host: replay: frame %zu could not be submitted\n", i);
            return 1;
        }
        std::string problem;
        // Waiting here before the next submission is what allows one fence and one flip request to
        // serve the whole replay. The fence match is not exact, so an end-of-pipe event that finds
        // another value does not fail the frame.
        if (!AwaitFrame(calls, display.queue, display.fence, fence_value, kSceneEventTimeoutUs, false,
                        problem)) {
            std::fprintf(stderr, "quarn-host: replay: frame %u: %s\n", fence_value - 1,
                         problem.c_str());
            return 1;
        }
        yaw_watch.Report(i);
        // Both output folders use the same name, such as frame-0007.png for i = 7, so a frame's
        // buffer and its presented picture can be paired.
        const std::string name = fmt::format("frame-{:04}.png", i);
        if (!g_replay.frames_out.empty()) {
            const std::string path = (std::filesystem::path{g_replay.frames_out} / name).string();
            if (!WriteFrame(scene.display_buffers[frame.flip], path, problem)) {
                std::fprintf(stderr, "quarn-host: replay: %s cannot be written: %s\n",
                             path.c_str(), problem.c_str());
                return 1;
            }
        }
        // The presenter keeps only the latest picture, so it is taken before the next frame
        // replaces it.
        if (!g_replay.presented_out.empty()) {
            const std::string path = (std::filesystem::path{g_replay.presented_out} / name).string();
            if (!WritePresented(PresentedPicture(), path, problem)) {
                std::fprintf(stderr, "quarn-host: replay: %s cannot be written: %s\n",
                             path.c_str(), problem.c_str());
                return 1;
            }
        }
    }
    CloseDisplay(calls, display);
    std::printf("Replay: %zu frames flipped\n", scene.frames.size());
    // Flushed before the window closes, since that can end the process and lose buffered text.
    std::fflush(stdout);
    CloseWindow(context);
    if (!g_replay.presented_out.empty()) {
        // A failed removal, for example of a file already gone, does not change the replay's
        // result.
        std::error_code ignored;
        std::filesystem::remove(PresentedPicture(), ignored);
    }
    return 0;
}

} // namespace Host
