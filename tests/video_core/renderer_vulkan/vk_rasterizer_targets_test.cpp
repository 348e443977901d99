/*
 * Checks how a draw's colour and depth targets are found, and when images found earlier are reused
 * without asking the texture cache. The fixture points the rasterizer's static register and hint
 * pointers at its own members, so a test writes registers, calls Prepare and reads the outcome
 * from the draw state. Prepare returns the growth of the cache's lookup counter: 0 means that the
 * draw needed no lookup. The later tests cover the limits on diagnostic dumps, with time points
 * passed in by hand, the walk over a table of pointers, and the record of display buffers.
 */
#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "guest_memory.h"
#include "rasterizer_fixture.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/renderer_vulkan/vk_frame_capture.h"
#include "video_core/renderer_vulkan/vk_rasterizer_diagnostics.h"
#include "video_core/renderer_vulkan/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace Vulkan {

// The draw's targets as render-target preparation finds them, with the
// registers on this thread and the texture cache's lookups counted.
class RasterizerTargetsTest : public RasterizerTest {
protected:
    static constexpr u32 kWidth = 64;
    static constexpr u32 kHeight = 64;
    // 16 bytes a pixel for four 32-bit floats: 64 * 64 * 16 = 65536.
    static constexpr u64 kTargetBytes = kWidth * kHeight * 16;

    void SetUp() override {
        RasterizerTest::SetUp();
        // Static pointers into this fixture: a register written by a test is seen by the next
        // Prepare without a submission.
        Rasterizer::stage_regs = &regs;
        Rasterizer::pipe_target_hints = hints.data();
        // Normal colour mode, every channel of every target written.
        regs.reg_array[AmdGpu::Reg::CbColorControl] = 1u << 4;
        regs.reg_array[AmdGpu::Reg::CbTargetMask] = 0xFFFFFFFF;
    }
    void TearDown() override {
        // The pointers and the optimization mask outlive the fixture object, so they are reset
        // here; otherwise the next test would start with pointers to dead members or with reuse
        // switched off.
        Rasterizer::stage_regs = nullptr;
        Rasterizer::pipe_target_hints = nullptr;
        runtime_disabled_optimizations = 0;
        RasterizerTest::TearDown();
    }

    // An RGBA32F colour target over fresh guest memory; returns its address.
    u64 SetColor(u32 index) {
        // Aligned to 0x100 because the base register holds the address shifted right by 8.
        const u64 address = Host::AllocateGuest(kTargetBytes, 0x100);
        // Each colour target owns 15 consecutive registers, so target 1 starts at CbColor0Base +
        // 15.
        const u32 base = AmdGpu::Reg::CbColor0Base + index * 15;
        regs.reg_array[base] = static_cast<u32>(address >> 8);
        // Sizes are stored less one: the pitch in units of 8 pixels, 64 / 8 - 1 = 7, and the slice
        // in units of 64 pixels, 4096 / 64 - 1 = 63.
        regs.reg_array[base + 1] = kWidth / 8 - 1;
        regs.reg_array[base + 2] = kWidth * kHeight / 64 - 1;
        regs.reg_array[base + 4] = (14u << 2) | (7u << 8);
        return address;
    }
    // A 32-bit float depth target with depth test and write on.
    void SetDepth() {
        const u64 address = Host::AllocateGuest(kWidth * kHeight * 4, 0x100);
        regs.reg_array[AmdGpu::Reg::DbZInfo] = 3;
        regs.reg_array[AmdGpu::Reg::DbZReadBase] = static_cast<u32>(address >> 8);
        // Reads and writes go to the same memory, so the draw has one depth image.
        regs.reg_array[AmdGpu::Reg::DbZWriteBase] = static_cast<u32>(address >> 8);
        // Width and height in units of 8 pixels, less one, with the height from bit 11: 7 | 7 <<
        // 11 = 0x3807.
        regs.reg_array[AmdGpu::Reg::DbDepthSize] = (kWidth / 8 - 1) | (kHeight / 8 - 1) << 11;
        regs.reg_array[AmdGpu::Reg::DbDepthSlice] = kWidth * kHeight / 64 - 1;
        regs.reg_array[AmdGpu::Reg::DbDepthControl] = (1u << 1) | (1u << 2) | (1u << 4);
    }

    // Prepares one draw's targets; returns the texture cache lookups it made.
    u64 Prepare(u32 color_output_mask) {
        VideoCore::TextureCache& textures = rasterizer->GetTextureCache();
        const u64 before = textures.LookupCount();
        // Emptied by hand so that bound_images afterwards holds what this one call bound.
        rasterizer->draw->bound_images.clear();
        rasterizer->PrepareTargets(color_output_mask);
        return textures.LookupCount() - before;
    }
    // An empty slot id converts to false and means that the draw has no target at this index.
    Common::SlotId Color(u32 index) const {
        return rasterizer->draw->color_targets[index].first;
    }
    Common::SlotId Depth() const {
        return rasterizer->draw->depth_target.first;
    }
    const Rasterizer::DrawState& State() const {
        return *rasterizer->draw;
    }

    // The rasterizer reads these through stage_regs, so they have to live as long as the pointer
    // is set.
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
    const std::array found{Color(0), Color(1), Depth()};
    EXPECT_EQ(Prepare(0x3), 0u);
    EXPECT_EQ((std::array{Color(0), Color(1), Depth()}), found);
    // A draw that needed no lookups must still mark its images as attachments and list them in
    // bound_images.
    for (const Common::SlotId slot : found) {
        ASSERT_TRUE(slot);
        EXPECT_TRUE(rasterizer->GetTextureCache().GetImage(slot).binding_marks.bound_attachment);
    }
    EXPECT_EQ(State().bound_images.size(), 3u);

    // Target 0's registers in target 1's slot: found in the shared memo.
    const u32 first = AmdGpu::Reg::CbColor0Base;
    // Moves all 15 registers of target 0 into slot 1, then a base of 0 leaves slot 0 without a
    // target. The image is recognised by its registers, not by the slot it was first seen in.
    std::memcpy(&regs.reg_array[first + 15], &regs.reg_array[first], 15 * sizeof(u32));
    regs.reg_array[first] = 0;
    EXPECT_EQ(Prepare(0x3), 0u);
    EXPECT_FALSE(Color(0));
    EXPECT_EQ(Color(1), found[0]);
    // Slot 0 has no image now, but its description still holds the address from the earlier draws,
    // which serves as the expected value.
    EXPECT_EQ(State().color_targets[1].second.info.guest_address,
              State().color_targets[0].second.info.guest_address);
}

TEST_F(RasterizerTargetsTest, HostBitTenLooksEveryTargetUp) {
    SetColor(0);
    SetDepth();
    // Bit 10 turns the reuse off: one colour and one depth target cost 2 lookups on each draw,
    // however often they repeat.
    runtime_disabled_optimizations = 1ULL << 10;
    for (int draw = 0; draw < 3; ++draw) {
        EXPECT_EQ(Prepare(0x1), 2u) << "draw " << draw;
    }
    runtime_disabled_optimizations = 0;
    // No lookup is needed right after the bit is cleared, so the lookups made while it was set
    // were remembered.
    EXPECT_EQ(Prepare(0x1), 0u);
}

TEST_F(RasterizerTargetsTest, AChangedGenerationServesItsDrawOnly) {
    const u64 address = SetColor(0);
    // Creating the image changes the generation during this draw, so its result is not kept. The
    // second draw looks up again and keeps it, and the third needs nothing.
    EXPECT_EQ(Prepare(0x1), 1u);
    const Common::SlotId created = Color(0);
    EXPECT_EQ(Prepare(0x1), 1u);
    EXPECT_EQ(Prepare(0x1), 0u);
    // A CPU write over the target's memory invalidates it.
    rasterizer->GetTextureCache().InvalidateMemory(address, 4);
    // One lookup is enough this time, because the image exists and nothing new is created. The
    // slot stays the same: the write makes the image stale but does not replace it.
    EXPECT_EQ(Prepare(0x1), 1u);
    EXPECT_EQ(Prepare(0x1), 0u);
    EXPECT_EQ(Color(0), created);
}

TEST_F(RasterizerTargetsTest, UnusedTargetsStayEmpty) {
    struct Case {
        const char* what;
        u32 reg;
        u32 value;
        u32 output_mask;
    };
    const u32 base = AmdGpu::Reg::CbColor0Base;
    // The first four cases each spoil one register that target 0 needs. In the last one target 0
    // is valid, but mask 0x2 names only target 1, whose base register, base + 15, is 0, so neither
    // is bound.
    const Case cases[] = {
        {"target mask nibble 0", AmdGpu::Reg::CbTargetMask, 0xFFFFFFF0, 0x1},
        {"colour mode 0", AmdGpu::Reg::CbColorControl, 0, 0x1},
        {"base 0", base, 0, 0x1},
        {"format 0", base + 4, 7u << 8, 0x1},
        {"not written by the pipeline", base + 15, 0, 0x2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rewrites the base and format that an earlier case may have zeroed. The mask and mode
        // registers are restored below for the same reason, so that each case differs from a valid
        // setup in one register.
        SetColor(0);
        regs.reg_array[AmdGpu::Reg::CbTargetMask] = 0xFFFFFFFF;
        regs.reg_array[AmdGpu::Reg::CbColorControl] = 1u << 4;
        regs.reg_array[c.reg] = c.value;
        // Zero lookups: an unused target is ruled out from the registers, before the cache is
        // asked.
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
    EXPECT_EQ(Prepare(0xFF), 8u);
    // The registers still describe eight targets, but an empty mask has to clear the slots that
    // the previous draw filled.
    EXPECT_EQ(Prepare(0), 0u);
    for (u32 i = 0; i < AmdGpu::Regs::kNumColorBuffers; ++i) {
        EXPECT_FALSE(Color(i)) << i;
    }
    // Only bit 7 is set, so target 7 is found although the seven before it are skipped.
    Prepare(0x80);
    for (u32 i = 0; i < 7; ++i) {
        EXPECT_FALSE(Color(i)) << i;
    }
    EXPECT_TRUE(Color(7));
}

TEST_F(RasterizerTargetsTest, FiveTargetsAndADepthTargetMakeAGBufferPass) {
    struct Case {
        const char* what;
        bool camera_active;
        u32 output_mask;
        bool depth;
        bool gbuffer;
    };
    // A G-buffer pass needs camera motion active, five colour outputs (0x1F) and a depth target
    // together; the last three cases each take one of them away.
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
        // Switches off the depth target left by the previous case; its other registers stay set,
        // so this one alone decides.
        regs.reg_array[AmdGpu::Reg::DbDepthControl] = 0;
        if (c.depth) {
            SetDepth();
        }
        CameraMotion& camera = rasterizer->GetCameraMotion();
        // Drops the depth slot recorded by the previous case, so that a draw that is no G-buffer
        // pass is expected to leave it empty.
        camera = {};
        camera.active = c.camera_active;
        Prepare(c.output_mask);
        EXPECT_EQ(State().gbuffer_pass, c.gbuffer);
        EXPECT_EQ(camera.gbuffer_depth, c.gbuffer ? Depth() : Common::SlotId{});
    }
}

using Clock = DrawDiagnostics::MeshDumpGate::Clock;
using namespace std::chrono_literals;

TEST(DrawDiagnosticsTest, MeshDumpAddressIsHexadecimalOrOff) {
    // Zero stands for off, which is what unset or non-hexadecimal text gives. The 0x prefix is
    // optional and capital digits are accepted.
    const std::pair<const char*, u64> cases[] = {
        {nullptr, 0}, {"", 0}, {"zz", 0}, {"1f000", 0x1f000}, {"0x2A0000", 0x2a0000},
    };
    for (const auto& [text, address] : cases) {
        EXPECT_EQ(DrawDiagnostics::ParseMeshDumpAddress(text), address) << (text ? text : "unset");
    }
}

TEST(DrawDiagnosticsTest, AVertexShaderIsDumpedOncePerTenSeconds) {
    DrawDiagnostics::MeshDumpGate gate{false};
    const Clock::time_point start{};
    EXPECT_TRUE(gate.Admit(0xA, start + 100s));
    EXPECT_FALSE(gate.Admit(0xA, start + 105s));
    EXPECT_TRUE(gate.Admit(0xB, start + 105s));
    // Each shader has its own clock, started by its last admitted dump. 0xA was admitted at 100 s,
    // so 105 s and 109 s are refused without delaying it further, exactly 110 s is admitted, and
    // that restarts the wait.
    EXPECT_FALSE(gate.Admit(0xA, start + 109s));
    EXPECT_TRUE(gate.Admit(0xA, start + 110s));
    EXPECT_FALSE(gate.Admit(0xA, start + 111s));
}

TEST(DrawDiagnosticsTest, DumpingAllDumpsTheFirstTwoSecondsOfEachWindow) {
    DrawDiagnostics::MeshDumpGate gate{true};
    const Clock::time_point start{};
    // The first draw opens a window at 1 s, so 2.5 s is inside its two seconds and 3.1 s is not.
    // At 16 s, 15 s after the opening, draws are still refused; 16.1 s opens the next window,
    // which takes 17 s but not 19 s. The ten-second limit for each shader does not apply here.
    const std::pair<Clock::duration, bool> draws[] = {
        {1s, true}, {2500ms, true}, {3100ms, false}, {16s, false}, {16100ms, true}, {17s, true},
        {19s, false},
    };
    for (const auto& [at, dumped] : draws) {
        EXPECT_EQ(gate.Admit(0xA, start + at), dumped)
            << std::chrono::duration_cast<std::chrono::milliseconds>(at).count() << " ms";
    }
}

TEST(DrawDiagnosticsTest, APixelShaderIsTracedThreeTimesForAtMost32Shaders) {
    DrawDiagnostics::HudTraceGate gate;
    for (int trace = 0; trace < 3; ++trace) {
        EXPECT_TRUE(gate.Admit(0x100));
    }
    EXPECT_FALSE(gate.Admit(0x100));
    // Shaders 1 to 31 together with 0x100 make 32, which uses up the places.
    for (u64 shader = 1; shader < 32; ++shader) {
        EXPECT_TRUE(gate.Admit(shader)) << shader;
    }
    // A 33rd shader is refused, while shader 1, already known and traced once, still has traces
    // left.
    EXPECT_FALSE(gate.Admit(0x200));
    EXPECT_TRUE(gate.Admit(1));
}

TEST(DrawDiagnosticsTest, TheTableWalkFollowsOnlyPlausiblePointers) {
    const u64 floats = Host::AllocateGuest(64, 0x100);
    const u64 table = Host::AllocateGuest(128, 0x100);
    // The walk must accept the test's own address, or the checks would say nothing. Below 2^37 the
    // high word is under 32, so its bits 5-15 are clear.
    ASSERT_GE(floats, 0x100000u);
    ASSERT_LT(floats, 1ULL << 37);
    std::array<float, 16> values{};
    for (u32 i = 0; i < values.size(); ++i) {
        values[i] = 0.5f + static_cast<float>(i);
    }
    std::memcpy(reinterpret_cast<void*>(floats), values.data(), sizeof(values));
    std::array<u32, 32> entries{};
    // Entry n takes two dwords, the low half of the pointer at 2n and the high half at 2n + 1;
    // high_extra adds bits to the high half.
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
    // Only entries 0 and 3 are followed, printed as T[0,1] and T[6,7] with sixteen floats each.
    // Entries 4 to 15 are zero and fall below the lowest accepted address.
    for (const u32 entry : {0u, 3u}) {
        expected += fmt::format("\n  T[{},{}] -> {:#x}:", 2 * entry, 2 * entry + 1, floats);
        for (const float value : values) {
            expected += fmt::format(" {}", value);
        }
    }
    // The table's own address also carries a filled upper half in its high word, which has to be
    // ignored as in entry 3.
    EXPECT_EQ(DrawDiagnostics::WalkTable(static_cast<u32>(table),
                                         static_cast<u32>(table >> 32) | 0xFFFF0000),
              expected);
}

TEST(FrameCaptureTest, EveryRegisteredDisplayBufferIsKnown) {
    constexpr u64 kFirst = 0x7700000000;
    // Holds only while nothing else in this process has registered the address.
    EXPECT_FALSE(FrameCapture::IsDisplayBuffer(kFirst));
    for (u64 i = 0; i < 20; ++i) {
        FrameCapture::AddDisplayBuffer(kFirst + i * 0x100000);
        // The same address is added twice, since a repeat must not disturb the entries already
        // there or still to come.
        FrameCapture::AddDisplayBuffer(kFirst + i * 0x100000);
    }
    for (u64 i = 0; i < 20; ++i) {
        EXPECT_TRUE(FrameCapture::IsDisplayBuffer(kFirst + i * 0x100000)) << i;
    }
    // Only exact start addresses count: neither the next address in the series nor one 0x100 bytes
    // into the first buffer is known.
    EXPECT_FALSE(FrameCapture::IsDisplayBuffer(kFirst + 20 * 0x100000));
    EXPECT_FALSE(FrameCapture::IsDisplayBuffer(kFirst + 0x100));
}

} // namespace
} // namespace Vulkan
