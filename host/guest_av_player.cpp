// A guest program that plays a movie through the movie player's entry points,
// resolved by symbol identifier, with the game's allocator, file functions and
// event callback.

#include "guest_av_player.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/libraries/avplayer/avplayer_records.h"
#include "guest_memory.h"

namespace Host {
namespace {

using namespace Libraries::AvPlayer;
using namespace std::chrono_literals;
using Handle = void*;

// Drives one movie player from creation to close and prints what each step reports.
// AvPlayerProgram fills the table of function pointers below, reads the movie, mode and output
// names from the environment and hands them to Play. Play lends the player callbacks into three
// objects on its own stack, GameMemory, GameFile and GameEvents, so those must outlive the player.
// The order is create, add a source, wait for the ready event, enable the streams, start, pull
// frames in a polling loop, then close. The final totals are read after the close, when the
// callbacks have done their counting.
struct AvPlayerCalls {
    s32 (*add_source)(Handle, const char*);
    s32 (*add_source_ex)(Handle, u32, AvPlayerSourceDetails*);
    int (*change_stream)();
    s32 (*close)(Handle);
    u64 (*current_time)(Handle);
    s32 (*disable_stream)(Handle, u32);
    s32 (*enable_stream)(Handle, u32);
    bool (*get_audio_data)(Handle, AvPlayerFrameInfo*);
    s32 (*get_stream_info)(Handle, u32, AvPlayerStreamInfo*);
    bool (*get_video_data)(Handle, AvPlayerFrameInfo*);
    bool (*get_video_data_ex)(Handle, AvPlayerFrameInfoEx*);
    Handle (*init)(AvPlayerInitData*);
    s32 (*init_ex)(const AvPlayerInitDataEx*, Handle*);
    bool (*is_active)(Handle);
    s32 (*jump_to_time)(Handle, u64);
    s32 (*pause)(Handle);
    s32 (*post_init)(Handle, AvPlayerPostInitData*);
    s32 (*resume)(Handle);
    s32 (*set_av_sync_mode)(Handle, AvPlayerAvSyncMode);
    s32 (*set_log_callback)(void*, void*);
    s32 (*set_looping)(Handle, bool);
    s32 (*set_trick_speed)(Handle, s32);
    s32 (*start)(Handle);
    s32 (*stop)(Handle);
    s32 (*stream_count)(Handle);
    s32 (*vprintf)(const char*, va_list);

    // The pointer type comes from the field and not from the identifier, so two swapped
    // identifiers would still compile and then call an entry point with the wrong arguments.
    // Complete is asked after the last bind, and its answer decides whether anything is played.
    bool Resolve(const GuestContext& context) {
        EntryPoints entry_points{context};
        const auto bind = [&](auto& function, const char* nid) { entry_points.Bind(function, nid); };
        bind(add_source, "KMcEa+rHsIo");
        bind(add_source_ex, "x8uvuFOPZhU");
        bind(change_stream, "buMCiJftcfw");
        bind(close, "NkJwDzKmIlw");
        bind(current_time, "wwM99gjFf1Y");
        bind(disable_stream, "BOVKAzRmuTQ");
        bind(enable_stream, "ODJK2sn9w4A");
        bind(get_audio_data, "Wnp1OVcrZgk");
        bind(get_stream_info, "d8FcbzfAdQw");
        bind(get_video_data, "o3+RWnHViSg");
        bind(get_video_data_ex, "JdksQu8pNdQ");
        bind(init, "aS66RI0gGgo");
        bind(init_ex, "o9eWRkSL+M4");
        bind(is_active, "UbQoYawOsfY");
        bind(jump_to_time, "XC9wM+xULz8");
        bind(pause, "9y5v+fGN4Wk");
        bind(post_init, "HD1YKVU26-M");
        bind(resume, "w5moABNwnRY");
        bind(set_av_sync_mode, "k-q+xOxdc3E");
        bind(set_log_callback, "eBTreZ84JFY");
        bind(set_looping, "OVths0xGfho");
        bind(set_trick_speed, "av8Z++94rs0");
        bind(start, "ET4Gr-Uu07s");
        bind(stop, "ZC17w3vB5Lo");
        bind(stream_count, "hdTyRzCXQeQ");
        bind(vprintf, "yN7Jhuv8g24");
        return entry_points.Complete();
    }
};

// The game's allocator: guest memory handed out from the bottom, each block
// remembered until the player gives it back.
struct GameMemory {
    // Taken by both callbacks, which may arrive on a thread other than the one running Play.
    std::mutex mutex;
    // Addresses handed out and not yet given back. What remains after the close is printed as
    // outstanding.
    std::set<std::uint64_t> live;
    // Counts blocks ever handed out; giving one back does not lower it.
    std::size_t allocations = 0;
    // This flag and the next stay set once raised, so one bad return anywhere in the run shows in
    // the last line.
    bool outside_guest = false;
    bool unknown_free = false;

    // A static function fits the plain function pointer the player stores; `object` is the
    // GameMemory address placed beside it in the init record.
    static void* Allocate(void* object, u32 alignment, u32 size) {
        auto* self = static_cast<GameMemory*>(object);
        // Alignment is raised to at least 16: a request for 4 gets 16, one for 256 keeps 256.
        const std::uint64_t address = AllocateGuest(size, std::max<u32>(alignment, 16));
        std::lock_guard lock{self->mutex};
        self->live.insert(address);
        ++self->allocations;
        return reinterpret_cast<void*>(address);
    }
    // Drops only the record of the block. Nothing here hands the guest memory back for reuse.
    static void Deallocate(void* object, void* memory) {
        auto* self = static_cast<GameMemory*>(object);
        std::lock_guard lock{self->mutex};
        const auto address = reinterpret_cast<std::uint64_t>(memory);
        if (!InGuest(address, 1)) {
            self->outside_guest = true;
        }
        // erase returns 0 for an address that is not in the set, which covers both a block
        // returned twice and one that was not handed out here.
        if (self->live.erase(address) == 0) {
            self->unknown_free = true;
        }
    }
};

// The game's file functions over the movie file.
struct GameFile {
    // The whole movie, loaded before the player is created. It stays empty outside "files" mode.
    std::vector<std::uint8_t> bytes;
    std::string opened;
    int closes = 0;

    // The name is kept for the final report and does not select a file. An empty buffer, as left
    // by a movie that could not be read, is refused with -1.
    static s32 Open(void* object, const char* name) {
        auto* self = static_cast<GameFile*>(object);
        self->opened = name;
        return self->bytes.empty() ? -1 : 0;
    }
    static s32 Close(void* object) {
        ++static_cast<GameFile*>(object)->closes;
        return 0;
    }
    static s32 ReadOffset(void* object, u8* buffer, u64 position, u32 length) {
        const auto* self = static_cast<GameFile*>(object);
        // This test has to come before the subtraction below, which is unsigned and would wrap to
        // a huge count for a position past the end.
        if (position >= self->bytes.size()) {
            return 0;
        }
        // A read across the end is cut short: with 100 bytes, position 90 and length 32, it copies
        // and returns 10.
        const std::size_t count = std::min<std::size_t>(length, self->bytes.size() - position);
        std::memcpy(buffer, self->bytes.data() + position, count);
        return static_cast<s32>(count);
    }
    static u64 Size(void* object) {
        return static_cast<GameFile*>(object)->bytes.size();
    }
};

// A log of player events in order of arrival. The callback appends under the mutex while Play
// counts entries, and nothing is removed, so an event that came early is still found later.
struct GameEvents {
    std::mutex mutex;
    // Event identifier and warning code. The code is 0 for an event that is not a warning or that
    // came without data.
    std::vector<std::pair<s32, u32>> events;

    static void Callback(void* object, s32 event_id, s32, void* data) {
        auto* self = static_cast<GameEvents*>(object);
        u32 warning = 0;
        // What `data` points at is read for warnings only. Copying the bytes makes no demand on
        // the pointer's alignment.
        if (event_id == static_cast<s32>(AvPlayerEvents::WarningId) && data != nullptr) {
            std::memcpy(&warning, data, sizeof(warning));
        }
        std::lock_guard lock{self->mutex};
        self->events.emplace_back(event_id, warning);
    }
    int Count(AvPlayerEvents event) {
        std::lock_guard lock{mutex};
        int count = 0;
        for (const auto& [id, warning] : events) {
            count += id == static_cast<s32>(event) ? 1 : 0;
        }
        return count;
    }
    // Looks once a millisecond for up to 30 seconds and returns false if the count was not
    // reached. Events logged before the call count too, so there is no race between the request
    // and the wait.
    bool WaitFor(AvPlayerEvents event, int count = 1) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // Count releases the mutex before each sleep; holding it throughout would keep the
        // callback from adding the awaited event.
        while (Count(event) < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
};

// Gives a zeroed record in guest memory, so each field the caller leaves alone reaches the player
// as 0 or null. The record is not freed.
template <typename T>
T* GuestRecord() {
    auto* record = reinterpret_cast<T*>(AllocateGuest(sizeof(T), 64));
    std::memset(record, 0, sizeof(T));
    return record;
}

// Returns 1 only when no player was created. Later results are printed and do not change the
// status.
int Play(const AvPlayerCalls& calls, const std::string& movie, const std::string& mode,
         const std::string& out) {
    GameMemory memory;
    GameFile file;
    GameEvents events;
    auto* init = GuestRecord<AvPlayerInitData>();
    // The same pair fills both sets of allocator slots, so one tally covers both.
    init->memory_replacement = {&memory, &GameMemory::Allocate, &GameMemory::Deallocate,
                                &GameMemory::Allocate, &GameMemory::Deallocate};
    // In the other modes the file slots keep the zeros from GuestRecord, and the player receives
    // the movie's own path.
    if (mode == "files") {
        std::ifstream stream{movie, std::ios::binary};
        file.bytes.assign(std::istreambuf_iterator<char>{stream}, {});
        init->file_replacement = {&file, &GameFile::Open, &GameFile::Close,
                                  &GameFile::ReadOffset, &GameFile::Size};
    }
    init->event_replacement = {&events, &GameEvents::Callback};
    init->num_output_video_framebuffers = 4;
    Handle player = calls.init(init);
    if (player == nullptr) {
        std::printf("av-player: init failed\n");
        return 1;
    }
    calls.set_av_sync_mode(player, AvPlayerAvSyncMode::None);
    // GameFile serves its bytes whatever name it is opened with, so in "files" mode this is only a
    // label.
    const std::string name = mode == "files" ? "/app0/movie.mp4" : movie;
    auto* path = reinterpret_cast<char*>(AllocateGuest(name.size() + 1, 16));
    std::memcpy(path, name.c_str(), name.size() + 1);
    std::printf("add source: %#x\n", static_cast<u32>(calls.add_source(player, path)));
    if (mode == "loop") {
        std::printf("looping: %#x\n", static_cast<u32>(calls.set_looping(player, true)));
    }
    std::printf("ready: %d\n", events.WaitFor(AvPlayerEvents::StateReady) ? 1 : 0);
    const s32 streams = calls.stream_count(player);
    std::printf("streams: %d\n", streams);
    auto* info = GuestRecord<AvPlayerStreamInfo>();
    for (s32 id = 0; id < streams; ++id) {
        calls.get_stream_info(player, static_cast<u32>(id), info);
        // The type tells which part of `details` holds the values.
        if (info->type == AvPlayerStreamType::Video) {
            std::printf("stream %d: video %ux%u\n", id, info->details.video.width,
                        info->details.video.height);
        } else {
            std::printf("stream %d: audio %u channels %u Hz\n", id,
                        info->details.audio.channel_count, info->details.audio.sample_rate);
        }
        calls.enable_stream(player, static_cast<u32>(id));
    }
    std::printf("start: %#x\n", static_cast<u32>(calls.start(player)));

    std::ofstream video_out{out + ".nv12", std::ios::binary};
    std::ofstream audio_out{out + ".s16", std::ios::binary};
    auto* video = GuestRecord<AvPlayerFrameInfoEx>();
    auto* audio = GuestRecord<AvPlayerFrameInfo>();
    int video_frames = 0;
    int audio_frames = 0;
    bool paused_once = false;
    // Bounds the loop at 60 seconds in case the player stays active.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (calls.is_active(player) && std::chrono::steady_clock::now() < deadline) {
        // A looping movie has no end to wait for, so the second warning event ends the run.
        if (mode == "loop" && events.Count(AvPlayerEvents::WarningId) >= 2) {
            break;
        }
        bool took = false;
        if (calls.get_video_data_ex(player, video)) {
            const bool in_guest = InGuest(reinterpret_cast<std::uint64_t>(video->data), 1);
            if (video_frames == 0) {
                std::printf("video frame: %ux%u pitch %u crop right %u crop bottom %u in guest %d\n",
                            video->width, video->height, video->pitch, video->crop_right,
                            video->crop_bottom, in_guest ? 1 : 0);
            }
            // NV12 holds a full luma plane and a half-height chroma plane of the same pitch, hence
            // 3/2: pitch 1920 and height 1080 give 3,110,400 bytes. Padding up to the pitch is
            // written too. Widening the pitch first keeps the product in 64 bits.
            video_out.write(reinterpret_cast<const char*>(video->data),
                            std::streamsize{video->pitch} * video->height * 3 / 2);
            ++video_frames;
            took = true;
        }
        if (calls.get_audio_data(player, audio)) {
            audio_out.write(reinterpret_cast<const char*>(audio->data), audio->details.audio.size);
            ++audio_frames;
            took = true;
        }
        // Waits for a first frame so that playback is known to be running, then tests the pause
        // once.
        if (took && !paused_once && mode != "loop") {
            // A pause holds the clock and the hand-out.
            paused_once = true;
            calls.pause(player);
            const u64 before = calls.current_time(player);
            std::this_thread::sleep_for(50ms);
            // Both records can be reused here because this pass has already written its frames
            // out.
            const bool held = calls.current_time(player) == before &&
                              !calls.get_video_data_ex(player, video) &&
                              !calls.get_audio_data(player, audio);
            std::printf("pause holds the clock: %d\n", held ? 1 : 0);
            calls.resume(player);
        }
        if (!took) {
            std::this_thread::yield();
        }
    }
    std::printf("frames: %d video, %d audio\n", video_frames, audio_frames);
    // Looping playback is stopped by request; otherwise the end of the movie has to bring the stop
    // event by itself.
    if (mode == "loop") {
        std::printf("loop warnings: %d\n", events.Count(AvPlayerEvents::WarningId));
        std::printf("stop: %#x\n", static_cast<u32>(calls.stop(player)));
    } else {
        std::printf("stopped: %d\n", events.WaitFor(AvPlayerEvents::StateStop) ? 1 : 0);
    }
    // Closing comes before the totals so that buffers given back during the close are counted as
    // returned.
    std::printf("close: %#x\n", static_cast<u32>(calls.close(player)));
    {
        std::lock_guard lock{events.mutex};
        std::printf("events:");
        for (const auto& [id, warning] : events.events) {
            // A warning code picks the format with two fields: (5, 0x10) prints "5(0x10)" and (5,
            // 0) prints "5". printf ignores the argument left over.
            std::printf(warning != 0 ? " %d(%#x)" : " %d", id, warning);
        }
        std::printf("\n");
    }
    std::printf("buffers: %zu allocated, %zu outstanding, bad frees %d\n", memory.allocations,
                memory.live.size(), memory.unknown_free || memory.outside_guest ? 1 : 0);
    if (mode == "files") {
        std::printf("file: opened %s, closed %d\n", file.opened.c_str(), file.closes);
    }
    return 0;
}

} // namespace

// Needs the entry points, a movie and an output name; without one of them the status stays 1. A
// missing mode means "files".
int AvPlayerProgram(GuestContext& context) {
    AvPlayerCalls calls{};
    const bool resolved = calls.Resolve(context);
    std::printf("av-player: entry points %s\n", resolved ? "resolved" : "missing");
    const char* movie = std::getenv("QUARN_HOST_MOVIE");
    const char* mode = std::getenv("QUARN_HOST_MOVIE_MODE");
    const char* out = std::getenv("QUARN_HOST_MOVIE_OUT");
    int status = 1;
    if (resolved && movie != nullptr && out != nullptr) {
        status = Play(calls, movie, mode != nullptr ? mode : "files", out);
    }
    std::fflush(stdout);
    CloseWindow(context);
    return status;
}

} // namespace Host
