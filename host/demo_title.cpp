// The demo title plays a game's part as the console's graphics libraries see
// it: every call goes through the entry points the runtime hands out by symbol
// identifier, and every command buffer is written by the driver's own builders
// into guest memory.

#include "demo_title.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "guest_memory.h"
#include "guest_records.h"

namespace Host {
namespace {

using Clock = std::chrono::steady_clock;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr int kDisplayBuffers = 2;
constexpr u32 kWidth = 1280;
constexpr u32 kHeight = 720;
constexpr u32 kPixelFormatA8R8G8B8Srgb = 0x80000000;
constexpr u32 kTilingLinear = 1;
constexpr u32 kFlipModeVsync = 1;

// Event sources on the frame queue.
constexpr std::int16_t kFilterVideoOut = -13;
constexpr std::int16_t kFilterGraphicsCore = -14;
constexpr u64 kFlipEventId = 6;
constexpr u64 kEndOfPipeEventId = 64;

// Dword counts the driver's builders fill; the flip request is the game's own.
constexpr u32 kClearStateDwords = 256;
constexpr u32 kVsShaderDwords = 29;
constexpr u32 kPsShaderDwords = 40;
constexpr u32 kDrawDwords = 7;
constexpr u32 kFlipRequestDwords = 64;
constexpr u32 kFrameDwords =
    kClearStateDwords + kVsShaderDwords + kPsShaderDwords + kDrawDwords + kFlipRequestDwords;

// The flip request: a NOP the driver rewrites into a label write, the flip and
// an end-of-pipe write of the frame number with an interrupt.
constexpr u32 kFlipRequestHeader = 0xC03E1000;
constexpr u32 kFlipWithFenceAndInterrupt = 0x68750781;
constexpr u32 kCacheFlushAndInvTsEvent = 0x14;

// How long one frame's events may take on a loaded machine before the frame counts as lost.
constexpr u32 kEventTimeoutUs = 5'000'000;

struct DisplayAttribute {
    u32 pixel_format;
    std::int32_t tiling_mode;
    std::int32_t aspect_ratio;
    u32 width;
    u32 height;
    u32 pitch_in_pixel;
    u32 option;
    u32 reserved0;
    u64 reserved1;
};
static_assert(sizeof(DisplayAttribute) == 40);

struct DemoCalls {
    int (*create_equeue)(Equeue*, const char*);
    int (*delete_equeue)(Equeue);
    int (*wait_equeue)(Equeue, KernelEvent*, int, int*, const u32*);

    int (*video_out_open)(int, int, int, const void*);
    int (*video_out_close)(int);
    void (*set_buffer_attribute)(DisplayAttribute*, u32, u32, u32, u32, u32, u32);
    int (*register_buffers)(int, int, const void* const*, int, const DisplayAttribute*);
    int (*add_flip_event)(Equeue, int, void*);
    int (*delete_flip_event)(Equeue, int);
    int (*flip_event_data)(const KernelEvent*, std::int64_t*);

    int (*add_gpu_event)(Equeue, u64, void*);
    int (*delete_gpu_event)(Equeue, u64);
    u32 (*init_hardware_state)(u32*, u32);
    int (*set_embedded_vs)(u32*, u32, u32, u32);
    int (*set_embedded_ps)(u32*, u32, u32, u32);
    int (*draw_index_auto)(u32*, u32, u32, u32);
    int (*submit_and_flip)(u32, u32**, u32*, u32**, u32*, u32, u32, u32, std::int64_t);
    int (*submit_done)();

    bool Resolve(const GuestContext& context) {
        EntryPoints entry_points{context};
        const auto bind = [&](auto& function, const char* nid) { entry_points.Bind(function, nid); };
        bind(create_equeue, "D0OdFMjp46I");
        bind(delete_equeue, "jpFjmgAC5AE");
        bind(wait_equeue, "fzyMKs9kim0");
        bind(video_out_open, "Up36PTk687E");
        bind(video_out_close, "uquVH4-Du78");
        bind(set_buffer_attribute, "i6-sR91Wt-4");
        bind(register_buffers, "w3BY+tAEiQY");
        bind(add_flip_event, "HXzjK9yI30k");
        bind(delete_flip_event, "-Ozn0F1AFRg");
        bind(flip_event_data, "rWUTcKdkUzQ");
        bind(add_gpu_event, "b0xyllnVY-I");
        bind(delete_gpu_event, "PVT+fuoS9gU");
        bind(init_hardware_state, "yb2cRhagD1I");
        bind(set_embedded_vs, "+AFvOEXrKJk");
        bind(set_embedded_ps, "X9Omw9dwv5M");
        bind(draw_index_auto, "GGsn7jMTxw4");
        bind(submit_and_flip, "xbxNatawohc");
        bind(submit_done, "yvZ73uQUqrk");
        return entry_points.Complete();
    }
};

struct Display {
    int handle = -1;
    Equeue queue = 0;
    u64 fence = 0;
    u32* command_buffers[kDisplayBuffers]{};
};

bool OpenDisplay(const DemoCalls& calls, Display& display) {
    if (calls.create_equeue(&display.queue, "demo frames") != 0) {
        return false;
    }
    display.handle = calls.video_out_open(255, 0, 0, nullptr);
    if (display.handle < 0) {
        return false;
    }
    DisplayAttribute attribute{};
    calls.set_buffer_attribute(&attribute, kPixelFormatA8R8G8B8Srgb, kTilingLinear, 0, kWidth,
                               kHeight, kWidth);
    const void* buffers[kDisplayBuffers]{};
    for (int i = 0; i < kDisplayBuffers; ++i) {
        buffers[i] = reinterpret_cast<const void*>(AllocateGuest(u64{kWidth} * kHeight * 4, 0x10000));
        display.command_buffers[i] = reinterpret_cast<u32*>(AllocateGuest(kFrameDwords * 4, 0x100));
        if (buffers[i] == nullptr || display.command_buffers[i] == nullptr) {
            return false;
        }
    }
    display.fence = AllocateGuest(8, 8);
    return display.fence != 0 &&
           calls.register_buffers(display.handle, 0, buffers, kDisplayBuffers, &attribute) >= 0 &&
           calls.add_flip_event(display.queue, display.handle, nullptr) == 0 &&
           calls.add_gpu_event(display.queue, kEndOfPipeEventId, nullptr) == 0;
}

// Clear state, the built-in full-screen shaders, one draw and the flip request.
bool BuildFrame(const DemoCalls& calls, const Display& display, u32* dcb, u32 frame) {
    u32* position = dcb;
    if (calls.init_hardware_state(position, kClearStateDwords) != kClearStateDwords) {
        return false;
    }
    position += kClearStateDwords;
    if (calls.set_embedded_vs(position, kVsShaderDwords, 0, 0) != 0) {
        return false;
    }
    position += kVsShaderDwords;
    if (calls.set_embedded_ps(position, kPsShaderDwords, 0, 0) != 0) {
        return false;
    }
    position += kPsShaderDwords;
    if (calls.draw_index_auto(position, kDrawDwords, 3, 0) != 0) {
        return false;
    }
    position += kDrawDwords;
    position[0] = kFlipRequestHeader;
    position[1] = kFlipWithFenceAndInterrupt;
    position[2] = static_cast<u32>(display.fence);
    position[3] = static_cast<u32>(display.fence >> 32);
    position[4] = frame;
    position[5] = kCacheFlushAndInvTsEvent;
    position[6] = 0;
    return true;
}

// Waits until the frame's end-of-pipe fence and its flip have both been seen.
bool AwaitFrame(const DemoCalls& calls, const Display& display, u32 frame) {
    bool fence_seen = false;
    bool flip_seen = false;
    while (!fence_seen || !flip_seen) {
        KernelEvent events[4]{};
        int count = 0;
        const u32 timeout = kEventTimeoutUs;
        if (calls.wait_equeue(display.queue, events, 4, &count, &timeout) != 0 || count == 0) {
            std::printf("Demo: frame %u: %s not seen\n", frame, fence_seen ? "flip" : "fence");
            return false;
        }
        for (int i = 0; i < count; ++i) {
            const KernelEvent& event = events[i];
            if (event.filter == kFilterGraphicsCore && event.ident == kEndOfPipeEventId) {
                const u32 fence = std::atomic_ref{*reinterpret_cast<u32*>(display.fence)}.load();
                if (fence != frame) {
                    std::printf("Demo: frame %u: fence holds %u\n", frame, fence);
                    return false;
                }
                fence_seen = true;
            } else if (event.filter == kFilterVideoOut && event.ident == kFlipEventId) {
                std::int64_t flip_arg = -1;
                calls.flip_event_data(&event, &flip_arg);
                flip_seen = flip_seen || flip_arg == frame;
            }
        }
    }
    return true;
}

void CloseDisplay(const DemoCalls& calls, const Display& display) {
    calls.delete_gpu_event(display.queue, kEndOfPipeEventId);
    calls.delete_flip_event(display.queue, display.handle);
    calls.video_out_close(display.handle);
    calls.delete_equeue(display.queue);
}

} // namespace

int DemoProgram(GuestContext& context) {
    DemoCalls calls{};
    Display display;
    if (!calls.Resolve(context) || !OpenDisplay(calls, display)) {
        std::printf("Demo: cannot open the display\n");
        return 1;
    }
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(context.seconds_limit));
    u32 frame = 0;
    // A frame limit, when given, decides alone; otherwise the time limit does.
    const auto more_frames = [&] {
        return context.frame_limit != 0 ? frame < context.frame_limit : Clock::now() < deadline;
    };
    while (more_frames()) {
        ++frame;
        const u32 index = frame % kDisplayBuffers;
        u32* dcb = display.command_buffers[index];
        u32 size = kFrameDwords * 4;
        if (!BuildFrame(calls, display, dcb, frame) ||
            calls.submit_and_flip(1, &dcb, &size, nullptr, nullptr, display.handle, index,
                                  kFlipModeVsync, frame) != 0 ||
            calls.submit_done() != 0) {
            std::printf("Demo: frame %u could not be submitted\n", frame);
            return 1;
        }
        if (!AwaitFrame(calls, display, frame)) {
            return 1;
        }
    }
    CloseDisplay(calls, display);
    std::printf("Demo: %u frames completed, each with its fence and flip\n", frame);
    std::fflush(stdout);
    CloseWindow(context);
    return 0;
}

} // namespace Host
