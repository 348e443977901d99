// The demo title plays a game's part as the console's graphics libraries see
// it: every call goes through the entry points the runtime hands out by symbol
// identifier, and every command buffer is written by the driver's own builders
// into guest memory.

#include "demo_title.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include "demo_resources.h"
#include "demo_scene.h"
#include "frame_png.h"
#include "guest_memory.h"
#include "guest_records.h"

namespace Host {
namespace {

using Clock = std::chrono::steady_clock;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr int kDisplayBuffers = 2;
constexpr u32 kWidth = DemoScene::kWidth;
constexpr u32 kHeight = DemoScene::kHeight;

// Dword counts the driver's builders fill; the flip request is the game's own.
constexpr u32 kClearStateDwords = 256;
constexpr u32 kWaitFlipDoneDwords = 7;
constexpr u32 kVsShaderDwords = 29;
constexpr u32 kPsShaderDwords = 40;
constexpr u32 kDrawIndexDwords = 10;
// Room for one frame: the builders' blocks, the game's register writes and the flip request.
constexpr u32 kFrameDwords = 1024;

// How long one frame's events may take on a loaded machine before the frame counts as lost.
constexpr u32 kEventTimeoutUs = 30'000'000;

// The frame loop's calls and the driver's builders the demo draws with.
struct DemoCalls : FrameLoopCalls {
    u32 (*init_hardware_state)(u32*, u32);
    int (*wait_flip_done)(u32*, u32, int, u32);
    int (*set_vs_shader)(u32*, u32, const u32*, u32);
    int (*set_ps_shader)(u32*, u32, const u32*);
    int (*draw_index)(u32*, u32, u32, u64, u32, u32);

    bool Resolve(const GuestContext& context) {
        EntryPoints entry_points{context};
        Bind(entry_points);
        entry_points.Bind(init_hardware_state, "yb2cRhagD1I");
        entry_points.Bind(wait_flip_done, "1qXLHIpROPE");
        entry_points.Bind(set_vs_shader, "gAhCn6UiU4Y");
        entry_points.Bind(set_ps_shader, "bQVd5YzCal0");
        entry_points.Bind(draw_index, "HlTPoZ-oY7Y");
        return entry_points.Complete();
    }
};

struct Display {
    int handle = -1;
    Equeue queue = 0;
    u64 fence = 0;
    u64 buffers[kDisplayBuffers]{};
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
    DisplayBufferAttribute attribute{};
    calls.set_buffer_attribute(&attribute, kPixelFormatA8R8G8B8Srgb, kTilingLinear, 0, kWidth,
                               kHeight, kWidth);
    const void* buffers[kDisplayBuffers]{};
    for (int i = 0; i < kDisplayBuffers; ++i) {
        display.buffers[i] = AllocateGuest(u64{kWidth} * kHeight * 4, 0x10000);
        buffers[i] = reinterpret_cast<const void*>(display.buffers[i]);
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

// Writes packets into one frame's command buffer; a write that does not fit
// is dropped and remembered.
class Commands {
public:
    Commands(u32* begin_, u32 capacity_) : begin{begin_}, capacity{capacity_} {}

    // Room for `dwords` at the current position, or null.
    u32* Take(u32 dwords) {
        if (!ok || capacity - size < dwords) {
            ok = false;
            return nullptr;
        }
        u32* const position = begin + size;
        size += dwords;
        return position;
    }
    // A driver builder that fills `dwords` and reports success with `success`.
    template <typename Builder, typename Result>
    void Build(u32 dwords, Result success, Builder builder) {
        u32* const position = Take(dwords);
        ok = ok && builder(position, dwords) == success;
    }
    void Packet(u32 opcode, std::initializer_list<u32> body) {
        u32* const position = Take(static_cast<u32>(body.size()) + 1);
        if (position != nullptr) {
            position[0] = 0xC0000000u | static_cast<u32>(body.size() - 1) << 16 | opcode << 8;
            std::copy(body.begin(), body.end(), position + 1);
        }
    }
    void Context(u32 reg, std::initializer_list<u32> values) {
        Registers(kSetContextReg, reg, values);
    }
    void Sh(u32 reg, std::initializer_list<u32> values) {
        Registers(kSetShReg, reg, values);
    }

    u32 Size() const {
        return size;
    }
    bool Ok() const {
        return ok;
    }

    static constexpr u32 kIndexType = 0x2A;
    static constexpr u32 kSetContextReg = 0x69;
    static constexpr u32 kSetShReg = 0x76;
    static constexpr u32 kSetUconfigReg = 0x79;

private:
    void Registers(u32 opcode, u32 reg, std::initializer_list<u32> values) {
        u32* const position = Take(static_cast<u32>(values.size()) + 2);
        if (position != nullptr) {
            position[0] = 0xC0000000u | static_cast<u32>(values.size()) << 16 | opcode << 8;
            position[1] = reg;
            std::copy(values.begin(), values.end(), position + 2);
        }
    }

    u32* begin;
    u32 capacity;
    u32 size = 0;
    bool ok = true;
};

u32 FloatBits(float value) {
    return std::bit_cast<u32>(value);
}

// Context and shader register offsets the frame writes.
namespace Reg {
constexpr u32 kDbRenderControl = 0x000;
constexpr u32 kDbDepthView = 0x002;
constexpr u32 kDbHtileDataBase = 0x005;
constexpr u32 kDbDepthClear = 0x00B;
constexpr u32 kScreenScissor = 0x00C;
constexpr u32 kDbZInfo = 0x010;
constexpr u32 kWindowOffset = 0x080;
constexpr u32 kTargetMask = 0x08E;
constexpr u32 kGenericScissor = 0x090;
constexpr u32 kViewportScissor = 0x094;
constexpr u32 kViewportDepthRange = 0x0B4;
constexpr u32 kViewport = 0x10F;
constexpr u32 kPsInputControl0 = 0x191;
constexpr u32 kBlend0Control = 0x1E0;
constexpr u32 kDbDepthControl = 0x200;
constexpr u32 kColorControl = 0x202;
constexpr u32 kClipControl = 0x204;
constexpr u32 kVteControl = 0x206;
constexpr u32 kDbHtileSurface = 0x2AF;
constexpr u32 kPolyOffsetDbFormat = 0x2DE;
constexpr u32 kColor0 = 0x318;
constexpr u32 kPrimitiveType = 0x242;
constexpr u32 kPsUserData = 0x00C;
constexpr u32 kVsUserData = 0x04C;
} // namespace Reg

// Depth control: test and write on, with a compare function.
constexpr u32 kDepthAlways = 2 | 4 | (7u << 4);
constexpr u32 kDepthLess = 2 | 4 | (1u << 4);

// The depth target in the driver's sequence: the target's registers, its
// view, no HTILE, the polygon offset format, and the NOP that tells the
// target's size 22 dwords after the sequence starts.
void SetDepthTarget(Commands& commands, u64 depth_buffer) {
    constexpr u32 kZ32Float = 3;
    constexpr u32 kTileModeDepth1DThin = 5;
    constexpr u32 kNopHint = 0xC0001000;
    constexpr u32 kFloatDepthOffsetFormat = 0xE9 | 1u << 8; // 23 mantissa bits, float
    const u32 depth = static_cast<u32>(depth_buffer >> 8);
    commands.Context(Reg::kDbZInfo, {kZ32Float | kTileModeDepth1DThin << 20, 0, depth, 0, depth,
                                     0, (kWidth / 8 - 1) | (kHeight / 8 - 1) << 11,
                                     kWidth * kHeight / 64 - 1});
    commands.Context(Reg::kDbDepthView, {0});
    commands.Context(Reg::kDbHtileDataBase, {0});
    commands.Context(Reg::kDbHtileSurface, {0});
    commands.Context(Reg::kPolyOffsetDbFormat, {kFloatDepthOffsetFormat});
    if (u32* const hint = commands.Take(2)) {
        hint[0] = kNopHint;
        hint[1] = kWidth | kHeight << 16;
    }
}

// The display buffer as colour target 0 (8_8_8_8 sRGB, components swapped to
// the display's A8R8G8B8, linear aligned) and the depth buffer (32-bit float,
// micro-tiled), with a viewport and scissors over the whole display.
void SetTargets(Commands& commands, u64 display_buffer, u64 depth_buffer) {
    const u32 whole = kWidth | kHeight << 16;
    const u32 no_offset = 1u << 31;
    commands.Context(Reg::kScreenScissor, {0, whole});
    commands.Context(Reg::kWindowOffset, {0, no_offset, whole, 0xFFFF});
    commands.Context(Reg::kGenericScissor, {no_offset, whole});
    commands.Context(Reg::kViewportScissor, {no_offset, whole});
    commands.Context(Reg::kViewportDepthRange, {FloatBits(0.0f), FloatBits(1.0f)});
    commands.Context(Reg::kViewport, {FloatBits(kWidth / 2.0f), FloatBits(kWidth / 2.0f),
                                      FloatBits(kHeight / 2.0f), FloatBits(kHeight / 2.0f),
                                      FloatBits(1.0f), FloatBits(0.0f)});
    commands.Context(Reg::kVteControl, {0x3F});
    // Clip space depth runs from 0 to 1.
    commands.Context(Reg::kClipControl, {1u << 19});
    constexpr u32 kFormat8_8_8_8 = 10;
    constexpr u32 kNumberTypeSrgb = 6;
    constexpr u32 kSwapAlt = 1;
    constexpr u32 kTileModeLinearAligned = 8;
    commands.Context(Reg::kColor0,
                     {static_cast<u32>(display_buffer >> 8), kWidth / 8 - 1,
                      kWidth * kHeight / 64 - 1, 0,
                      kFormat8_8_8_8 << 2 | kNumberTypeSrgb << 8 | kSwapAlt << 11,
                      kTileModeLinearAligned});
    commands.Context(Reg::kTargetMask, {0xF});
    commands.Context(Reg::kColorControl, {(0xCCu << 16) | (1u << 4)});
    commands.Context(Reg::kBlend0Control, {0});
    SetDepthTarget(commands, depth_buffer);
    commands.Context(Reg::kDbDepthClear, {FloatBits(1.0f)});
    commands.Context(Reg::kPsInputControl0, {0});
    commands.Packet(Commands::kSetUconfigReg, {Reg::kPrimitiveType, 4});
}

// The vertex stage's program and the user data every draw shares: the V#
// table and the fetch shader.
void SetVertexStage(const DemoCalls& calls, Commands& commands, const DemoResources& resources) {
    constexpr u32 kUserSgprs = 11;
    const u32 vs_regs[7]{static_cast<u32>(resources.vertex_shader >> 8), 0, 2 | 1u << 6,
                         kUserSgprs << 1, 0, 4, 0};
    commands.Build(kVsShaderDwords, 0, [&](u32* b, u32 n) {
        return calls.set_vs_shader(b, n, vs_regs, 0);
    });
    commands.Sh(Reg::kVsUserData + 2,
                {static_cast<u32>(resources.vertex_table), static_cast<u32>(resources.vertex_table >> 32),
                 static_cast<u32>(resources.fetch_shader), static_cast<u32>(resources.fetch_shader >> 32)});
}

// Pixel stage registers: one interpolated parameter at the pixel centre,
// 32-bit colour exports into target 0.
void SetPixelStage(const DemoCalls& calls, Commands& commands, u64 program, u32 user_sgprs) {
    constexpr u32 kPerspCenter = 1u << 1;
    const u32 ps_regs[12]{static_cast<u32>(program >> 8), 0, 2 | 1u << 6, user_sgprs << 1, 0, 9,
                          kPerspCenter, kPerspCenter, 1, 0, 0, 0xF};
    commands.Build(kPsShaderDwords, 0, [&](u32* b, u32 n) {
        return calls.set_ps_shader(b, n, ps_regs);
    });
}

// One quad over `rect` at `depth`, through the index buffer.
void DrawQuad(const DemoCalls& calls, Commands& commands, const DemoResources& resources,
              const DemoScene::Rect& rect, float depth) {
    commands.Sh(Reg::kVsUserData + 6,
                {FloatBits(2.0f * rect.x / kWidth - 1.0f), FloatBits(2.0f * rect.y / kHeight - 1.0f),
                 FloatBits(2.0f * rect.width / kWidth), FloatBits(2.0f * rect.height / kHeight),
                 FloatBits(depth)});
    commands.Build(kDrawIndexDwords, 0, [&](u32* b, u32 n) {
        return calls.draw_index(b, n, kDemoIndexCount, resources.indices, 0, 0);
    });
}

void SetFlatColor(Commands& commands, const DemoScene::Color& color) {
    commands.Sh(Reg::kPsUserData, {FloatBits(color[0]), FloatBits(color[1]), FloatBits(color[2]),
                                   FloatBits(color[3])});
}

// The frame: clear state, a wait until the display buffer is off screen, the
// background (which also clears depth), the textured quad, the panel behind
// it, and the flip request.
bool BuildFrame(const DemoCalls& calls, const Display& display, const DemoResources& resources,
                u32 frame, u32& dwords) {
    const u32 index = frame % kDisplayBuffers;
    Commands commands{display.command_buffers[index], kFrameDwords};
    commands.Build(kClearStateDwords, kClearStateDwords, [&](u32* b, u32 n) {
        return calls.init_hardware_state(b, n);
    });
    commands.Build(kWaitFlipDoneDwords, 0, [&](u32* b, u32 n) {
        return calls.wait_flip_done(b, n, display.handle, index);
    });
    SetTargets(commands, display.buffers[index], resources.depth_buffer);
    SetVertexStage(calls, commands, resources);
    commands.Packet(Commands::kIndexType, {0});

    SetPixelStage(calls, commands, resources.flat_pixel_shader, 4);
    SetFlatColor(commands, DemoScene::kBackground);
    commands.Context(Reg::kDbRenderControl, {1});
    commands.Context(Reg::kDbDepthControl, {kDepthAlways});
    DrawQuad(calls, commands, resources, {0, 0, kWidth, kHeight}, 1.0f);

    SetPixelStage(calls, commands, resources.textured_pixel_shader, 12);
    commands.Sh(Reg::kPsUserData,
                {resources.texture[0], resources.texture[1], resources.texture[2],
                 resources.texture[3], resources.texture[4], resources.texture[5],
                 resources.texture[6], resources.texture[7], resources.sampler[0],
                 resources.sampler[1], resources.sampler[2], resources.sampler[3]});
    commands.Context(Reg::kDbRenderControl, {0});
    commands.Context(Reg::kDbDepthControl, {kDepthLess});
    DrawQuad(calls, commands, resources, DemoScene::TexturedQuad(frame), DemoScene::kQuadDepth);

    SetPixelStage(calls, commands, resources.flat_pixel_shader, 4);
    SetFlatColor(commands, DemoScene::kPanelColor);
    DrawQuad(calls, commands, resources, DemoScene::kPanel, DemoScene::kPanelDepth);

    u32* const flip = commands.Take(kFlipRequestDwords);
    if (!commands.Ok()) {
        return false;
    }
    flip[0] = kFlipRequestHeader;
    flip[1] = kFlipWithFenceAndInterrupt;
    flip[2] = static_cast<u32>(display.fence);
    flip[3] = static_cast<u32>(display.fence >> 32);
    flip[4] = frame;
    flip[5] = kCacheFlushAndInvTsEvent;
    flip[6] = 0;
    dwords = commands.Size();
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
    return PlayDemo(context, [](const DemoResources&) { return true; });
}

int PlayDemo(GuestContext& context,
             const std::function<bool(const DemoResources&)>& after_frames) {
    DemoCalls calls{};
    Display display;
    DemoResources resources;
    if (!calls.Resolve(context) || !OpenDisplay(calls, display) ||
        !PlaceDemoResources(resources)) {
        std::printf("Demo: cannot open the display\n");
        return 1;
    }
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(context.seconds_limit));
    u32 frame = 0;
    // A frame limit, when given, decides alone; otherwise the time limit
    // does, though a run that saves its frame draws one however short.
    const auto more_frames = [&] {
        if (context.stop != nullptr && context.stop->load()) {
            return false;
        }
        if (context.frame_limit != 0) {
            return frame < context.frame_limit;
        }
        return Clock::now() < deadline || (context.save_frame != nullptr && frame == 0);
    };
    while (more_frames()) {
        ++frame;
        const u32 index = frame % kDisplayBuffers;
        u32* dcb = display.command_buffers[index];
        u32 dwords = 0;
        if (!BuildFrame(calls, display, resources, frame, dwords)) {
            std::printf("Demo: frame %u could not be built\n", frame);
            return 1;
        }
        u32 size = dwords * 4;
        if (calls.submit_and_flip(1, &dcb, &size, nullptr, nullptr, display.handle, index,
                                  kFlipModeVsync, frame) != 0 ||
            calls.submit_done() != 0) {
            std::printf("Demo: frame %u could not be submitted\n", frame);
            return 1;
        }
        std::string problem;
        if (!AwaitFrame(calls, display.queue, display.fence, frame, kEventTimeoutUs, true,
                        problem)) {
            std::printf("Demo: frame %u: %s\n", frame, problem.c_str());
            return 1;
        }
        if (context.flipped != nullptr) {
            context.flipped->store(frame);
            context.flipped->notify_all();
        }
    }
    // The last flipped buffer, read as the game sees it once the flip is done.
    std::string problem;
    if (context.save_frame != nullptr && frame == 0) {
        std::fprintf(stderr, "quarn-host: no frame was flipped, so %s was not written\n",
                     context.save_frame);
        return 1;
    }
    if (context.save_frame != nullptr &&
        !SaveFramePng(context.save_frame,
                      reinterpret_cast<const std::uint8_t*>(display.buffers[frame % kDisplayBuffers]),
                      kWidth, kHeight, kWidth, problem)) {
        std::fprintf(stderr, "quarn-host: cannot write %s: %s\n", context.save_frame,
                     problem.c_str());
        return 1;
    }
    const bool after_passed = after_frames(resources);
    CloseDisplay(calls, display);
    std::printf("Demo: %u frame%s completed, each with its fence and flip\n", frame,
                frame == 1 ? "" : "s");
    std::fflush(stdout);
    // A failed check ends the process with its own status, never raced by
    // the window's close.
    if (!after_passed) {
        return 1;
    }
    if (context.close_window) {
        CloseWindow(context);
    }
    return 0;
}

} // namespace Host
