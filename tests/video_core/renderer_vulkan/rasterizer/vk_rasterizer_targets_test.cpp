/*
 * Checks how the rasterizer resolves a draw's colour and depth targets, then the diagnostics that
 * recognise, measure and trace HUD draws. The fixture fills a register file of its own, points the
 * rasterizer's static pointers at it and calls target preparation directly, so no command stream
 * is involved. The difference in the texture cache's lookup count tells whether a target was
 * remembered or searched for. Results stay in the rasterizer's draw state between calls, so the
 * order of calls within a test is part of what it checks. The later tests call the diagnostics
 * helpers without that fixture, some on vertices, indices and pointer tables placed in guest
 * memory.
 */
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "guest_memory.h"
#include "rasterizer_fixture.h"
#include "core/memory.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/rasterizer/vk_frame_capture.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_diagnostics.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

// The draw's targets as render-target preparation finds them, with the
// registers on this thread and the texture cache's lookups counted.
class RasterizerTargetsTest : public RasterizerTest {
protected:
    static constexpr u32 kWidth = 64;
    static constexpr u32 kHeight = 64;
    // 16 bytes a pixel, as the RGBA32F targets need: 64 * 64 * 16 = 65536 bytes.
    static constexpr u64 kTargetBytes = kWidth * kHeight * 16;

    // The base class goes first because it makes the rasterizer the tests use. The two static
    // pointers then lead into this fixture, so register writes made by a test take effect at its
    // next Prepare or NoteHud call.
    void SetUp() override {
        RasterizerTest::SetUp();
        Rasterizer::stage_regs = &regs;
        Rasterizer::pipe_target_hints = hints.data();
        // Normal colour mode, every channel of every target written.
        regs.reg_array[AmdGpu::Reg::CbColorControl] = 1u << 4;
        // Four channel bits for each of the eight colour targets.
        regs.reg_array[AmdGpu::Reg::CbTargetMask] = 0xFFFFFFFF;
    }
    // The static pointers are cleared while `regs` and `hints` still exist; left set, they would
    // dangle once the fixture is destroyed. The optimisation mask is global too, so a test that
    // stops early must not leave its bits behind.
    void TearDown() override {
        Rasterizer::stage_regs = nullptr;
        Rasterizer::pipe_target_hints = nullptr;
        runtime_disabled_optimizations = 0;
        RasterizerTest::TearDown();
    }

    // An RGBA32F colour target over fresh guest memory; returns its address.
    u64 SetColor(u32 index) {
        // The base register holds the address shifted right by 8, so the allocation is aligned to
        // 0x100 and the shift loses no bits.
        const u64 address = Host::AllocateGuest(kTargetBytes, 0x100);
        // Each colour target owns a block of 15 consecutive registers; target 1 starts at
        // CbColor0Base + 15.
        const u32 base = AmdGpu::Reg::CbColor0Base + index * 15;
        regs.reg_array[base] = static_cast<u32>(address >> 8);
        // Sizes are stored as a count less one: the pitch in units of 8 pixels (64 / 8 - 1 = 7),
        // the slice in 8x8 tiles (4096 / 64 - 1 = 63).
        regs.reg_array[base + 1] = kWidth / 8 - 1;
        regs.reg_array[base + 2] = kWidth * kHeight / 64 - 1;
        // Data format 14 (four 32-bit channels) starts at bit 2 and number type 7 (float) at bit
        // 8, giving 0x738.
        regs.reg_array[base + 4] = (14u << 2) | (7u << 8);
        return address;
    }
    // A 32-bit float depth target with depth test and write on.
    void SetDepth() {
        const u64 address = Host::AllocateGuest(kWidth * kHeight * 4, 0x100);
        regs.reg_array[AmdGpu::Reg::DbZInfo] = 3;
        // Reads and writes go to the same surface, so both base registers get the same address.
        regs.reg_array[AmdGpu::Reg::DbZReadBase] = static_cast<u32>(address >> 8);
        regs.reg_array[AmdGpu::Reg::DbZWriteBase] = static_cast<u32>(address >> 8);
        // Width and height in 8-pixel units, each less one, with the height from bit 11: 7 | 7 <<
        // 11 = 0x3807.
        regs.reg_array[AmdGpu::Reg::DbDepthSize] = (kWidth / 8 - 1) | (kHeight / 8 - 1) << 11;
        regs.reg_array[AmdGpu::Reg::DbDepthSlice] = kWidth * kHeight / 64 - 1;
        // Bit 1 enables the depth test and bit 2 depth writes; the field from bit 4 selects the
        // comparison. Clearing this register is how a test turns depth off again while the other
        // depth registers keep their values.
        regs.reg_array[AmdGpu::Reg::DbDepthControl] = (1u << 1) | (1u << 2) | (1u << 4);
    }

    // Prepares one draw's targets; returns the texture cache lookups it made.
    u64 Prepare(u32 color_output_mask) {
        // The counter runs on for the life of the cache, so only its growth across the call
        // belongs to this draw. A result of 0 means that no target was looked up: each was either
        // remembered or unused.
        VideoCore::TextureCache& textures = rasterizer->GetTextureCache();
        const u64 before = textures.LookupCount();
        // Preparation adds to this list, so it is emptied first; otherwise a test would count the
        // images of earlier draws as well.
        rasterizer->draw->bound_images.clear();
        rasterizer->PrepareTargets(rasterizer->GuestRegs(), color_output_mask);
        return textures.LookupCount() - before;
    }
    Common::SlotId Color(u32 index) const {
        return rasterizer->draw->color_targets[index].first;
    }
    Common::SlotId Depth() const {
        return rasterizer->draw->depth_target.first;
    }
    const Rasterizer::DrawState& State() const {
        return *rasterizer->draw;
    }

    // HUD detection of one draw into colour target 0 at `target` (0: none).
    bool NoteHud(u64 target, u64 ps, bool indexed) {
        // Only the base register changes, so a test calls SetColor(0) first to give the target its
        // format and size. The detector keeps its state from one call to the next: the same
        // arguments can give another answer after a tonemap or composite pass.
        regs.reg_array[AmdGpu::Reg::CbColor0Base] = static_cast<u32>(target >> 8);
        rasterizer->NoteHudDraw(rasterizer->GuestRegs(), ps, indexed);
        return rasterizer->draw->hud_draw;
    }
    HudSwitches& Hud() {
        return rasterizer->hud;
    }
    const DrawDiagnostics::HudDetector& HudState() const {
        return rasterizer->draw->hud_state;
    }

    // The rasterizer reads both members through static pointers between SetUp and TearDown, so
    // they have to stay at a fixed address for the whole test.
    AmdGpu::Regs regs{};
    std::array<AmdGpu::CbDbExtent, AmdGpu::Regs::kNumColorBuffers + 1> hints{};
};

namespace {

TEST_F(RasterizerTargetsTest, RepeatedDrawsFindTheirTargetsWithoutLookups) {
    SetColor(0);
    SetColor(1);
    SetDepth();
    // The first draw creates the images, which changes the generation: the
    // second looks them up again and remembers them.
    EXPECT_EQ(Prepare(0x3), 3u);
    EXPECT_EQ(Prepare(0x3), 3u);
    // Kept to show that the draw without lookups yields the very same images, not merely some
    // images.
    const std::array found{Color(0), Color(1), Depth()};
    EXPECT_EQ(Prepare(0x3), 0u);
    EXPECT_EQ((std::array{Color(0), Color(1), Depth()}), found);
    for (const Common::SlotId slot : found) {
        ASSERT_TRUE(slot);
        EXPECT_TRUE(rasterizer->GetTextureCache().GetImage(slot).binding_marks.bound_attachment);
    }
    // Two colour targets and one depth target: remembered targets must be entered as bound just as
    // looked-up ones are.
    EXPECT_EQ(State().bound_images.size(), 3u);

    // Target 0's registers in target 1's slot: found in the shared memo.
    const u32 first = AmdGpu::Reg::CbColor0Base;
    // Moves the whole 15-register block, then zeroes target 0's base so that slot 0 counts as
    // unused. Slot 1 has never held these registers, so a memory kept separately for each slot
    // would need a lookup here.
    std::memcpy(&regs.reg_array[first + 15], &regs.reg_array[first], 15 * sizeof(u32));
    regs.reg_array[first] = 0;
    EXPECT_EQ(Prepare(0x3), 0u);
    EXPECT_FALSE(Color(0));
    EXPECT_EQ(Color(1), found[0]);
    // Slot 0 has lost its image id but still carries the description from the previous draw. Equal
    // addresses show that slot 1 received target 0's description together with its id.
    EXPECT_EQ(State().color_targets[1].second.info.guest_address,
              State().color_targets[0].second.info.guest_address);
}

// Bit 10 of the mask turns off the reuse of remembered targets: three identical draws make two
// lookups each, one for colour and one for depth. Once the bit is cleared, the next draw needs
// none, so the lookups made meanwhile were still remembered.
TEST_F(RasterizerTargetsTest, HostBitTenLooksEveryTargetUp) {
    SetColor(0);
    SetDepth();
    runtime_disabled_optimizations = 1ULL << 10;
    for (int draw = 0; draw < 3; ++draw) {
        EXPECT_EQ(Prepare(0x1), 2u) << "draw " << draw;
    }
    runtime_disabled_optimizations = 0;
    EXPECT_EQ(Prepare(0x1), 0u);
}

// Creating the image moves the generation during the first draw, which is why the second draw
// looks up again. The invalidation moves it before a draw, so a single lookup is enough to
// remember the target again, and the image keeps its slot.
TEST_F(RasterizerTargetsTest, AChangedGenerationServesItsDrawOnly) {
    const u64 address = SetColor(0);
    EXPECT_EQ(Prepare(0x1), 1u);
    const Common::SlotId created = Color(0);
    EXPECT_EQ(Prepare(0x1), 1u);
    EXPECT_EQ(Prepare(0x1), 0u);
    // A CPU write over the target's memory invalidates it.
    rasterizer->GetTextureCache().InvalidateMemory(address, 4);
    EXPECT_EQ(Prepare(0x1), 1u);
    EXPECT_EQ(Prepare(0x1), 0u);
    EXPECT_EQ(Color(0), created);
}

// Each row spoils one condition a colour target has to meet. The target must then stay empty, cost
// no lookup and leave nothing in the bound list.
TEST_F(RasterizerTargetsTest, UnusedTargetsStayEmpty) {
    struct Case {
        const char* what;
        u32 reg;
        u32 value;
        u32 output_mask;
    };
    // Format 0 is written with its number type intact, so only the data format field disables the
    // target. In the last row target 0 is valid but absent from output mask 0x2, while target 1,
    // which the mask names, has a zero base.
    const u32 base = AmdGpu::Reg::CbColor0Base;
    const Case cases[] = {
        {"target mask nibble 0", AmdGpu::Reg::CbTargetMask, 0xFFFFFFF0, 0x1},
        {"colour mode 0", AmdGpu::Reg::CbColorControl, 0, 0x1},
        {"base 0", base, 0, 0x1},
        {"format 0", base + 4, 7u << 8, 0x1},
        {"not written by the pipeline", base + 15, 0, 0x2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Restores base, size and format, and the next two lines restore mask and mode. The row's
        // own value is written last because these writes would overwrite it.
        SetColor(0);
        regs.reg_array[AmdGpu::Reg::CbTargetMask] = 0xFFFFFFFF;
        regs.reg_array[AmdGpu::Reg::CbColorControl] = 1u << 4;
        regs.reg_array[c.reg] = c.value;
        EXPECT_EQ(Prepare(c.output_mask), 0u);
        EXPECT_FALSE(Color(0));
        EXPECT_FALSE(Color(1));
        EXPECT_TRUE(State().bound_images.empty());
    }
}

TEST_F(RasterizerTargetsTest, TheOutputMaskBoundsTheTargetsExamined) {
    for (u32 i = 0; i < AmdGpu::Regs::kNumColorBuffers; ++i) {
        SetColor(i);
    }
    // The empty mask follows a draw that filled all eight slots, so the checks below also show
    // that slots left from an earlier draw are cleared. Mask 0x80 then shows that a lone high bit
    // is reached past seven unwritten targets.
    EXPECT_EQ(Prepare(0xFF), 8u);
    EXPECT_EQ(Prepare(0), 0u);
    for (u32 i = 0; i < AmdGpu::Regs::kNumColorBuffers; ++i) {
        EXPECT_FALSE(Color(i)) << i;
    }
    Prepare(0x80);
    for (u32 i = 0; i < 7; ++i) {
        EXPECT_FALSE(Color(i)) << i;
    }
    EXPECT_TRUE(Color(7));
}

// A G-buffer pass takes five written colour targets, a depth target and active camera motion. Each
// failing row lacks exactly one of these, and the camera must then be left without a G-buffer
// depth image.
TEST_F(RasterizerTargetsTest, FiveTargetsAndADepthTargetMakeAGBufferPass) {
    struct Case {
        const char* what;
        bool camera_active;
        u32 output_mask;
        bool depth;
        bool gbuffer;
    };
    const Case cases[] = {
        {"five targets and depth", true, 0x1F, true, true},
        {"five targets, no depth", true, 0x1F, false, false},
        {"four targets and depth", true, 0x0F, true, false},
        {"camera motion off", false, 0x1F, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (u32 i = 0; i < 5; ++i) {
            SetColor(i);
        }
        // Depth registers survive from the previous row, so depth is switched off here and
        // SetDepth turns it back on for the rows that want it.
        regs.reg_array[AmdGpu::Reg::DbDepthControl] = 0;
        if (c.depth) {
            SetDepth();
        }
        CameraMotion& camera = rasterizer->GetCameraMotion();
        // Drops the depth image noted in the previous row; a stale one would hide a missing or an
        // unwanted update.
        camera = {};
        camera.active = c.camera_active;
        Prepare(c.output_mask);
        EXPECT_EQ(State().gbuffer_pass, c.gbuffer);
        EXPECT_EQ(camera.gbuffer_depth, c.gbuffer ? Depth() : Common::SlotId{});
    }
}

// The HUD over the tonemapped frame and, after the composite pass, in the
// display buffer; every other draw is not HUD.
TEST_F(RasterizerTargetsTest, HudDrawsFollowTheTonemapAndCompositePasses) {
    // Also fills in target 0's format and size, which NoteHud leaves alone when it swaps the base
    // address.
    const u64 frame = SetColor(0);
    const u64 display = Host::AllocateGuest(kTargetBytes, 0x100);
    const u64 other = Host::AllocateGuest(kTargetBytes, 0x100);
    FrameCapture::AddDisplayBuffer(display);
    // Detection is off while the aspect is zero, so it needs a value before the first draw.
    Hud().aspect = 16.0f / 9.0f;
    const u64 tonemap = Hud().ui_tonemap_ps;
    const u64 composite = Hud().hud_composite_ps;
    constexpr u64 kUi = 0x1111;
    // The rows are one sequence and cannot be reordered. A tonemap pass makes its target the
    // frame, over which indexed draws are HUD. The composite pass moves HUD detection to the
    // display buffer, where draws that are not indexed count too. The next tonemap pass starts
    // over.
    const struct {
        const char* name;
        u64 target;
        u64 ps;
        bool indexed;
        bool hud;
        bool over_frame;
    } draws[] = {
        {"indexed before any tonemap", frame, kUi, true, false, false},
        {"tonemap pass", frame, tonemap, false, false, false},
        {"indexed over the frame", frame, kUi, true, true, true},
        {"not indexed over the frame: kept", frame, kUi, false, false, false},
        {"another target", other, kUi, true, false, false},
        {"display buffer before the composite", display, kUi, true, false, false},
        {"composite pass", display, composite, false, false, false},
        {"first display draw after the copy", display, kUi, false, true, false},
        {"later display draws", display, kUi, true, true, false},
        {"the frame after the copy", frame, kUi, true, false, false},
        {"no colour target", 0, tonemap, false, false, false},
        {"next tonemap pass", frame, tonemap, false, false, false},
        {"display buffer of the next frame", display, kUi, true, false, false},
    };
    for (const auto& d : draws) {
        EXPECT_EQ(NoteHud(d.target, d.ps, d.indexed), d.hud) << d.name;
        EXPECT_EQ(State().hud_over_frame, d.over_frame) << d.name;
    }
    // Two tonemap passes had a target; the one without a colour target is not counted. Over the
    // frame there was one indexed draw and one that was not, and two draws followed the composite
    // pass into the display buffer.
    EXPECT_EQ(HudState().hud_frames, 2u);
    EXPECT_EQ(HudState().over_counts, (std::array<u64, 2>{1, 1}));
    EXPECT_EQ(HudState().copy_count, 2u);
}

// Even the tonemap pass leaves the detector untouched here, so the indexed draw after it finds no
// frame to lie over.
TEST_F(RasterizerTargetsTest, WithoutAHudAspectNoDrawIsHudAndNothingCounts) {
    const u64 frame = SetColor(0);
    Hud().aspect = 0.0f;
    EXPECT_FALSE(NoteHud(frame, Hud().ui_tonemap_ps, false));
    EXPECT_FALSE(NoteHud(frame, 0x1111, true));
    EXPECT_EQ(HudState().hud_frames, 0u);
    EXPECT_EQ(HudState().over_counts, (std::array<u64, 2>{}));
}

using Clock = DrawDiagnostics::MeshDumpGate::Clock;
using namespace std::chrono_literals;

// Unset, empty and non-hexadecimal text all give 0, which means off. The 0x prefix is optional and
// digits may be in either case.
TEST(DrawDiagnosticsTest, MeshDumpAddressIsHexadecimalOrOff) {
    const std::pair<const char*, u64> cases[] = {
        {nullptr, 0}, {"", 0}, {"zz", 0}, {"1f000", 0x1f000}, {"0x2A0000", 0x2a0000},
    };
    for (const auto& [text, address] : cases) {
        EXPECT_EQ(DrawDiagnostics::ParseMeshDumpAddress(text), address) << (text ? text : "unset");
    }
}

// Each shader has its own ten-second period. For 0xA it runs from the admitted draw at 100 s, not
// from the refused ones at 105 s and 109 s, and a gap of exactly ten seconds is enough. The draw
// at 111 s is measured from the one at 110 s.
TEST(DrawDiagnosticsTest, AVertexShaderIsDumpedOncePerTenSeconds) {
    DrawDiagnostics::MeshDumpGate gate{false};
    const Clock::time_point start{};
    EXPECT_TRUE(gate.Admit(0xA, start + 100s));
    EXPECT_FALSE(gate.Admit(0xA, start + 105s));
    EXPECT_TRUE(gate.Admit(0xB, start + 105s));
    EXPECT_FALSE(gate.Admit(0xA, start + 109s));
    EXPECT_TRUE(gate.Admit(0xA, start + 110s));
    EXPECT_FALSE(gate.Admit(0xA, start + 111s));
}

// The first draw, at 1 s, opens a window. 2.5 s lies 1.5 s into it and is dumped; 3.1 s lies 2.1 s
// into it and is not. At 16 s exactly 15 s have passed and the window still holds; 16.1 s opens
// the next one, so 17 s is dumped and 19 s is not. One shader is used throughout, so the
// ten-second limit for a shader does not apply.
TEST(DrawDiagnosticsTest, DumpingAllDumpsTheFirstTwoSecondsOfEachWindow) {
    DrawDiagnostics::MeshDumpGate gate{true};
    const Clock::time_point start{};
    const std::pair<Clock::duration, bool> draws[] = {
        {1s, true}, {2500ms, true}, {3100ms, false}, {16s, false}, {16100ms, true}, {17s, true},
        {19s, false},
    };
    for (const auto& [at, dumped] : draws) {
        EXPECT_EQ(gate.Admit(0xA, start + at), dumped)
            << std::chrono::duration_cast<std::chrono::milliseconds>(at).count() << " ms";
    }
}

// 0x100 uses up its three traces but keeps its place, so shaders 1 to 31 bring the total to 32 and
// 0x200 is turned away as the 33rd. Shader 1 has been traced once and is still admitted, which
// shows that the limit on shaders stops new ones only.
TEST(DrawDiagnosticsTest, APixelShaderIsTracedThreeTimesForAtMost32Shaders) {
    DrawDiagnostics::HudTraceGate gate;
    for (int trace = 0; trace < 3; ++trace) {
        EXPECT_TRUE(gate.Admit(0x100));
    }
    EXPECT_FALSE(gate.Admit(0x100));
    for (u64 shader = 1; shader < 32; ++shader) {
        EXPECT_TRUE(gate.Admit(shader)) << shader;
    }
    EXPECT_FALSE(gate.Admit(0x200));
    EXPECT_TRUE(gate.Admit(1));
}

TEST(DrawDiagnosticsTest, TheTableWalkFollowsOnlyPlausiblePointers) {
    const u64 floats = Host::AllocateGuest(64, 0x100);
    const u64 table = Host::AllocateGuest(128, 0x100);
    // The pointers below must pass the walk's own checks. An address under 2^37 leaves bits 5 to
    // 15 of its high word clear, so only the bits added on purpose can make an entry implausible.
    ASSERT_GE(floats, 0x100000u);
    ASSERT_LT(floats, 1ULL << 37);
    std::array<float, 16> values{};
    for (u32 i = 0; i < values.size(); ++i) {
        values[i] = 0.5f + static_cast<float>(i);
    }
    std::memcpy(reinterpret_cast<void*>(floats), values.data(), sizeof(values));
    // Sixteen pointers of two dwords each. Entries 4 to 15 stay zero and are rejected like entry
    // 1, as they lie below 0x100000.
    std::array<u32, 32> entries{};
    const auto point = [&](u32 entry, u64 pointer, u32 high_extra) {
        entries[2 * entry] = static_cast<u32>(pointer);
        entries[2 * entry + 1] = static_cast<u32>(pointer >> 32) | high_extra;
    };
    point(0, floats, 0);
    point(1, 0xFFF00, 0);                 // below 0x100000
    point(2, floats, 1u << 5);            // a high word with bits 5-15 set
    point(3, floats, 0xABCD0000);         // the high word's upper half is not part of it
    std::memcpy(reinterpret_cast<void*>(table), entries.data(), sizeof(entries));

    std::string expected;
    // Entries are named by their dword indices, so entry 3 appears as T[6,7]. Each accepted
    // pointer prints sixteen floats, here 0.5 to 15.5.
    for (const u32 entry : {0u, 3u}) {
        expected += fmt::format("\n  T[{},{}] -> {:#x}:", 2 * entry, 2 * entry + 1, floats);
        for (const float value : values) {
            expected += fmt::format(" {}", value);
        }
    }
    // The table's own high word carries extra bits in its upper half, which must be ignored just
    // as in the entries.
    EXPECT_EQ(DrawDiagnostics::WalkTable(static_cast<u32>(table),
                                         static_cast<u32>(table >> 32) | 0xFFFF0000),
              expected);
}

// Twenty buffers, each registered twice, must all remain known, so neither repeats nor the number
// of buffers may push one out. Only exact base addresses match: 0x100 past a registered base is
// unknown.
TEST(FrameCaptureTest, EveryRegisteredDisplayBufferIsKnown) {
    constexpr u64 kFirst = 0x7700000000;
    EXPECT_FALSE(FrameCapture::IsDisplayBuffer(kFirst));
    for (u64 i = 0; i < 20; ++i) {
        FrameCapture::AddDisplayBuffer(kFirst + i * 0x100000);
        FrameCapture::AddDisplayBuffer(kFirst + i * 0x100000);
    }
    for (u64 i = 0; i < 20; ++i) {
        EXPECT_TRUE(FrameCapture::IsDisplayBuffer(kFirst + i * 0x100000)) << i;
    }
    EXPECT_FALSE(FrameCapture::IsDisplayBuffer(kFirst + 20 * 0x100000));
    EXPECT_FALSE(FrameCapture::IsDisplayBuffer(kFirst + 0x100));
}

TEST(HudTraceTest, TheLineListsUpToTwelveShadersInFirstSeenOrder) {
    DrawDiagnostics::HudDetector state;
    state.hud_frames = 300;
    state.over_counts = {41, 7};
    state.copy_count = 12;
    DrawDiagnostics::HudTraceShaders shaders;
    EXPECT_EQ(DrawDiagnostics::FormatHudTrace(state, shaders),
              "HUD trace: 300 frames; over the frame 41 draws (7 not indexed, kept), after the "
              "copy 12; HUD shaders:\n");
    // Thirteen additions but twelve different shaders: the second repeats 0x11 and must not take a
    // place. The list therefore runs 0x11, 0x33, 0x44 and so on up to 0xdd, which just fits the
    // limit of twelve.
    for (u64 hash = 1; hash <= 13; ++hash) {
        shaders.Add(hash == 2 ? 0x11 : hash * 0x11);
    }
    std::string expected = " 00000011";
    for (u64 hash = 3; hash <= 13; ++hash) {
        expected += fmt::format(" {:08x}", hash * 0x11);
    }
    EXPECT_EQ(DrawDiagnostics::FormatHudTrace(state, shaders),
              "HUD trace: 300 frames; over the frame 41 draws (7 not indexed, kept), after the "
              "copy 12; HUD shaders:" + expected + "\n");
}

// The rows cover the edges of the format: 0x7BFF is the largest finite value, 0x0001 the smallest
// subnormal (2^-24), and 0x8200 a negative subnormal, 512/1024 * 2^-14 = 2^-15. The NaN patterns
// are checked apart because NaN compares unequal even to itself.
TEST(HudExtentTest, HalfFloatsConvertAsBinary16) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<u16, float> cases[] = {
        {0x0000, 0.0f},  {0x3C00, 1.0f},   {0xC000, -2.0f},        {0x3800, 0.5f},
        {0x7BFF, 65504}, {0x0001, 0x1p-24f}, {0x8200, -0x1p-15f}, {0x7C00, inf},
        {0xFC00, -inf},
    };
    for (const auto& [bits, value] : cases) {
        EXPECT_EQ(DrawDiagnostics::HalfToFloat(bits), value) << std::hex << bits;
    }
    EXPECT_TRUE(std::isnan(DrawDiagnostics::HalfToFloat(0x7E00)));
    EXPECT_TRUE(std::isnan(DrawDiagnostics::HalfToFloat(0xFC01)));
}

// Builds a buffer description with a fixed 16 records. In these tests data formats 11, 13 and 14
// hold 32-bit components and 5 and 12 half floats; number format 7 is float and 4 is an integer
// type.
AmdGpu::Buffer PositionSharp(u64 base, u32 stride, u32 data_format, u32 number_format) {
    AmdGpu::Buffer sharp{};
    sharp.base_address = base;
    sharp.stride = stride;
    sharp.num_records = 16;
    sharp.data_format = data_format;
    sharp.num_format = number_format;
    return sharp;
}

TEST(HudExtentTest, PositionsComeFromTheFirstFloatAttributeBySemantic) {
    using DrawDiagnostics::HudAttribute;
    // An attribute is given as its semantic, a per-instance flag and its buffer. The lowest
    // suitable semantic wins whatever the list order: in the first row semantic 1 is chosen
    // although 3 comes first. Positions need at least two float components and a stride that holds
    // them, 8 bytes for 32-bit floats and 4 for halves.
    const struct {
        const char* name;
        std::vector<HudAttribute> attributes;
        bool found;
        u32 semantic;
        u64 base;
        bool half;
    } cases[] = {
        {"smallest semantic",
         {{3, 0, PositionSharp(0x3000, 16, 13, 7)}, {1, 0, PositionSharp(0x1000, 12, 11, 7)}},
         true, 1, 0x1000, false},
        {"per instance and integer attributes skipped",
         {{0, 1, PositionSharp(0x1000, 16, 14, 7)}, {1, 0, PositionSharp(0x2000, 16, 14, 4)},
          {2, 0, PositionSharp(0x3000, 8, 12, 7)}},
         true, 2, 0x3000, true},
        {"16_16 halves", {{0, 0, PositionSharp(0x4000, 4, 5, 7)}}, true, 0, 0x4000, true},
        {"one component", {{0, 0, PositionSharp(0x4000, 16, 4, 7)}}, false, 0, 0, false},
        {"float stride below 8", {{0, 0, PositionSharp(0x4000, 4, 11, 7)}}, false, 0, 0, false},
        {"half stride below 4", {{0, 0, PositionSharp(0x4000, 2, 5, 7)}}, false, 0, 0, false},
        {"none", {}, false, 0, 0, false},
    };
    for (const auto& c : cases) {
        // A value that no row expects, so a choice that fails to report its semantic is noticed.
        u32 semantic = 99;
        const std::optional<DrawDiagnostics::HudPositions> chosen =
            DrawDiagnostics::ChooseHudAttribute(c.attributes, semantic);
        ASSERT_EQ(chosen.has_value(), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(semantic, c.semantic) << c.name;
            EXPECT_EQ(chosen->base, c.base) << c.name;
            EXPECT_EQ(chosen->half, c.half) << c.name;
        }
    }
    // The fallback that picks among plain buffers passes over a zero base, a stride of 4, a stride
    // of 300 and half-float format 12. It takes the last buffer although its format is a single
    // integer component, which the choice by attribute would refuse.
    const std::vector<AmdGpu::Buffer> buffers{
        PositionSharp(0, 16, 14, 7), PositionSharp(0x1000, 4, 14, 7),
        PositionSharp(0x2000, 300, 14, 7), PositionSharp(0x3000, 16, 12, 7),
        PositionSharp(0x4000, 32, 4, 4)};
    const std::optional<DrawDiagnostics::HudPositions> buffer =
        DrawDiagnostics::ChooseHudBuffer(buffers);
    ASSERT_TRUE(buffer.has_value());
    EXPECT_EQ(buffer->base, 0x4000u);
    EXPECT_EQ(buffer->stride, 32u);
}

// Vertex positions of 16 bytes (x, y, z, w) in fresh guest memory.
u64 PlaceVertices(const std::vector<float>& xs) {
    // The 16 spare bytes keep the allocation from being empty when the list is.
    const u64 base = Host::AllocateGuest(xs.size() * 16 + 16, 0x100);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const std::array<float, 4> vertex{xs[i], 0.5f, 0.0f, 1.0f};
        std::memcpy(reinterpret_cast<void*>(base + 16 * i), vertex.data(), sizeof(vertex));
    }
    return base;
}

// The width of Index must agree with the 32-bit flag of the draw range that uses the address: u16
// goes with false, u32 with true.
template <typename Index>
u64 PlaceIndices(const std::vector<Index>& indices) {
    const u64 address = Host::AllocateGuest(indices.size() * sizeof(Index) + 4, 0x100);
    std::memcpy(reinterpret_cast<void*>(address), indices.data(), indices.size() * sizeof(Index));
    return address;
}

// A range gives whether the draw is indexed, the index address, whether indices are 32-bit, the
// base vertex and the count. Unusable vertices are skipped one by one, while indices that cannot
// all be read make the whole measurement fail.
TEST(HudExtentTest, TheExtentSkipsRestartsUnreadableAndNonFinitePositions) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const u64 vertices = PlaceVertices({-0.5f, 0.25f, 0.75f, nan, -inf, 2.0f});
    const DrawDiagnostics::HudPositions positions{vertices, 16, false};
    // An index whose vertex lies in the unmapped gap after the backed region,
    // and one beyond the 40-bit address space.
    const u32 in_gap = static_cast<u32>((Host::kBackedRegion.end + 0x1000 - vertices) / 16);
    // Vertices 3 and 4 are NaN and minus infinity, so only 0 and 1 count: -0.5 to 0.25. With base
    // vertex 1 and three indices, 0 and 1 become vertices 1 and 2, giving 0.25 to 0.75; the
    // restart value is recognised before the base is added.
    const u64 narrow = PlaceIndices<u16>({0, 0xFFFF, 1, 3, 4});
    const u64 wide = PlaceIndices<u32>({1, 0xFFFFFFFF, 2, in_gap, 0xFFFFFFFE});
    const u64 only_nan = PlaceIndices<u16>({3, 3, 4});
    const struct {
        const char* name;
        DrawDiagnostics::HudDrawRange range;
        bool found;
        float low;
        float high;
    } cases[] = {
        {"16-bit indices with a restart", {true, narrow, false, 0, 5}, true, -0.5f, 0.25f},
        {"32-bit indices: a restart and unmapped vertices", {true, wide, true, 0, 5}, true,
         0.25f, 0.75f},
        {"base vertex added to each index", {true, narrow, false, 1, 3}, true, 0.25f, 0.75f},
        {"not indexed from the base vertex", {false, 0, false, 1, 2}, true, 0.25f, 0.75f},
        {"not indexed up to the last vertex", {false, 0, false, 0, 6}, true, -0.5f, 2.0f},
        {"every position NaN or infinite", {true, only_nan, false, 0, 3}, false, 0, 0},
        {"indices not all mapped", {true, Host::kBackedRegion.end - 4, false, 0, 4}, false, 0, 0},
        {"indices beyond 40 bits", {true, 1ull << 40, false, 0, 1}, false, 0, 0},
    };
    // The "not all mapped" row asks for four 16-bit indices, 8 bytes, starting 4 bytes before the
    // end of backed memory. The readable half must not yield a partial extent.
    for (const auto& c : cases) {
        float low = 0.0f;
        float high = 0.0f;
        ASSERT_EQ(DrawDiagnostics::MeasureHudExtent(*Core::Memory(), positions, c.range, low,
                                                    high),
                  c.found)
            << c.name;
        if (c.found) {
            EXPECT_EQ(low, c.low) << c.name;
            EXPECT_EQ(high, c.high) << c.name;
        }
    }
}

TEST(HudExtentTest, HalfFloatPositionsAndTheFirst4096Vertices) {
    const u64 halves = Host::AllocateGuest(64, 0x100);
    // Four vertices of two halves each, with x at -1, 0.5, 2 and NaN, so the extent is -1 to 2.
    const std::array<u16, 8> words{0xBC00, 0x3C00, 0x3800, 0x3C00, 0x4000, 0, 0x7E00, 0};
    std::memcpy(reinterpret_cast<void*>(halves), words.data(), sizeof(words));
    float low = 0.0f;
    float high = 0.0f;
    ASSERT_TRUE(DrawDiagnostics::MeasureHudExtent(*Core::Memory(), {halves, 4, true},
                                                  {false, 0, false, 0, 4}, low, high));
    EXPECT_EQ(low, -1.0f);
    EXPECT_EQ(high, 2.0f);

    // Each x equals its vertex number, so the upper bound tells how far the measurement read: 4095
    // is the 4096th vertex, and the remaining 904 are left out.
    std::vector<float> xs(5000);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        xs[i] = static_cast<float>(i);
    }
    const u64 vertices = PlaceVertices(xs);
    ASSERT_TRUE(DrawDiagnostics::MeasureHudExtent(*Core::Memory(), {vertices, 16, false},
                                                  {false, 0, false, 0, 5000}, low, high));
    EXPECT_EQ(low, 0.0f);
    EXPECT_EQ(high, 4095.0f);
}

TEST(HudExtentTest, TheDescriptionShowsFourVerticesAndMarksUnreadableComponents) {
    const u64 end = Host::kBackedRegion.end;
    const std::array<float, 2> last{1.5f, -2.0f};
    // Only two floats fit before the end of backed memory. With a stride of 4 the vertices
    // overlap: v0 reads both floats, v1 starts at the second, and v2 and v3 begin past the end.
    // Each component is tested on its own, so the readable part of a vertex is still printed.
    std::memcpy(Host::BackingPointer(end - 8), last.data(), sizeof(last));
    EXPECT_EQ(DrawDiagnostics::DescribeHudVertices(*Core::Memory(), {end - 8, 4, false}),
              "\n    v0: 1.5000 -2.0000 ? ?\n    v1: -2.0000 ? ? ?\n    v2: ? ? ? ?"
              "\n    v3: ? ? ? ?");
}

TEST(HudExtentTest, ADrawSpanningTheFrameIsPlacedFull) {
    // Mode 3 is given for a span of exactly -1 to 1, or 0 to 1280. Near misses such as -0.99 to 1
    // or 3 to 1276, a reversed range and an extent that was not found all give mode 0.
    const struct {
        bool found;
        float low;
        float high;
        u8 mode;
    } cases[] = {
        {true, -1.0f, 1.0f, 3},   {true, 0.0f, 1280.0f, 3}, {true, -0.99f, 1.0f, 0},
        {true, 3.0f, 1276.0f, 0}, {false, -1.0f, 1.0f, 0},  {true, 1.0f, -1.0f, 0},
        {true, -0.5f, 0.5f, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DrawDiagnostics::HudModeForExtent(c.found, c.low, c.high), c.mode)
            << c.low << ".." << c.high;
    }
}

} // namespace
} // namespace Vulkan
