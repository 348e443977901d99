#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "guest_records.h"

// What a guest program sees of the runtime: the library handle and the
// guest entry points it resolves by symbol identifier.
namespace Host {

struct GuestContext {
    void* library = nullptr;
    double seconds_limit = 0.0;
    // Frames the demo title runs; 0 leaves it to the time limit.
    std::uint32_t frame_limit = 0;
    // Where the demo title writes its last flipped frame as PNG; null for nowhere.
    const char* save_frame = nullptr;
    // Where a program writes the files it makes (--frames-out); null for nowhere.
    const char* frames_out = nullptr;
    // Whether the demo title closes the window at its end, which ends the
    // process with status 0; a program that runs it and checks more decides
    // itself how the process ends.
    bool close_window = true;
    // Set by another guest thread to end the demo title early; null for never.
    const std::atomic<bool>* stop = nullptr;
    // The demo title's flipped frames, notified at each flip; at its end the
    // highest count, so that nobody waits for more.
    std::atomic<std::uint32_t>* flipped = nullptr;

    // Looks up an exported symbol of the runtime; null when missing.
    void* Symbol(const char* name) const;
};

// Binds guest entry points by symbol identifier through the runtime's table,
// printing each identifier it cannot find.
class EntryPoints {
public:
    explicit EntryPoints(const GuestContext& context);

    template <typename Function>
    void Bind(Function& function, const char* nid) {
        function = reinterpret_cast<Function>(Find(nid));
    }
    // True when every identifier so far was found.
    bool Complete() const {
        return complete;
    }

private:
    const void* Find(const char* nid);

    const void* (*resolve)(const char*) = nullptr;
    bool complete = false;
};

// The event-queue, video-out and submission entry points a game's frame
// loop calls: open the display, register its buffers, submit and flip, wait.
struct FrameLoopCalls {
    using u32 = std::uint32_t;
    using u64 = std::uint64_t;

    int (*create_equeue)(Equeue*, const char*);
    int (*delete_equeue)(Equeue);
    int (*wait_equeue)(Equeue, KernelEvent*, int, int*, const u32*);
    int (*video_out_open)(int, int, int, const void*);
    int (*video_out_close)(int);
    void (*set_buffer_attribute)(DisplayBufferAttribute*, u32, u32, u32, u32, u32, u32);
    int (*register_buffers)(int, int, const void* const*, int, const DisplayBufferAttribute*);
    int (*add_flip_event)(Equeue, int, void*);
    int (*delete_flip_event)(Equeue, int);
    int (*flip_event_data)(const KernelEvent*, std::int64_t*);
    int (*add_gpu_event)(Equeue, u64, void*);
    int (*delete_gpu_event)(Equeue, u64);
    int (*submit_and_flip)(u32, u32**, u32*, u32**, u32*, u32, u32, u32, std::int64_t);
    int (*submit_done)();

    void Bind(EntryPoints& entry_points) {
        entry_points.Bind(create_equeue, "D0OdFMjp46I");
        entry_points.Bind(delete_equeue, "jpFjmgAC5AE");
        entry_points.Bind(wait_equeue, "fzyMKs9kim0");
        entry_points.Bind(video_out_open, "Up36PTk687E");
        entry_points.Bind(video_out_close, "uquVH4-Du78");
        entry_points.Bind(set_buffer_attribute, "i6-sR91Wt-4");
        entry_points.Bind(register_buffers, "w3BY+tAEiQY");
        entry_points.Bind(add_flip_event, "HXzjK9yI30k");
        entry_points.Bind(delete_flip_event, "-Ozn0F1AFRg");
        entry_points.Bind(flip_event_data, "rWUTcKdkUzQ");
        entry_points.Bind(add_gpu_event, "b0xyllnVY-I");
        entry_points.Bind(delete_gpu_event, "PVT+fuoS9gU");
        entry_points.Bind(submit_and_flip, "xbxNatawohc");
        entry_points.Bind(submit_done, "yvZ73uQUqrk");
    }
};

// Waits on the frame's queue until its end-of-pipe event has found `value`
// in the fence at `fence_address` and its flip event carries `value`. False
// with `problem` saying what was not seen within `timeout_us` of one wait,
// or, when `exact_fence`, that an end-of-pipe event found another value.
bool AwaitFrame(const FrameLoopCalls& calls, Equeue queue, std::uint64_t fence_address,
                std::uint32_t value, std::uint32_t timeout_us, bool exact_fence,
                std::string& problem);

using GuestProgram = int (*)(GuestContext& context);

// The program registered under name, or null.
GuestProgram FindGuestProgram(std::string_view name);

// The names of the registered programs, in the order they are listed.
std::vector<std::string_view> GuestProgramNames();

// Asks the window to close, as a player closing it would.
void CloseWindow(const GuestContext& context);

} // namespace Host
