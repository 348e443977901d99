// Triangles drawn through the command processor with viewport and scissor
// registers a game may leave: each case a process of its own (the readback
// switch is read once per process).
#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/gnmdriver/packet_builders.h"
#include "draw_values.h"
#include "guest_memory.h"
#include "liverpool_fixture.h"
#include "rasterizer_fixture.h"
#include "shim/quarn_settings.h"
#include "shim/quarngpu.h"
#include "video_core/amdgpu/pm4_cmds.h"
#include "video_core/renderer_vulkan/pipeline/pipeline_cache_road.h"

namespace Vulkan {
namespace {

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;
using PipelineCacheTest::AppendBuilt;
using PipelineCacheTest::PlaceShader;
using DrawTest::F;
using DrawTest::kCleared;
using DrawTest::kShaded;
using DrawTest::kTarget;
using DrawTest::Texel;

constexpr float kOffset = 8.25f;
u32 Corner(s32 x, s32 y) {
    return (static_cast<u32>(x) & 0xFFFF) | (static_cast<u32>(y) << 16);
}

// What a draw's registers say about the screen.
struct Screen {
    s32 window_offset = 0;  // both axes
    s32 screen_corner = 0;  // top-left of the screen scissor, both axes
    f32 yscale = kTarget / 2.0f;
    u32 clip_control = 0;
};

// A linear 16x16 RGBA32F colour target at `target`, the screen's scissors and
// viewport; the draws that follow cover the triangle with NDC corners (0, 0),
// (1, 0), (0, 1).
void ScreenRegisters(Stream& stream, u64 target, const Screen& screen) {
    const u32 whole = kTarget | kTarget << 16;
    const u32 offset = Corner(screen.window_offset, screen.window_offset);
    stream.Packet(PM4ItOpcode::SetContextReg,
                  {0x0C, Corner(screen.screen_corner, screen.screen_corner), whole})
        .Packet(PM4ItOpcode::SetContextReg, {0x80, offset, 0, whole, 0xFFFF})
        .Packet(PM4ItOpcode::SetContextReg, {0x90, 0, whole})
        .Packet(PM4ItOpcode::SetContextReg, {0xB4, F(0.0f), F(1.0f)})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x10F, F(kTarget / 2.0f), F(kOffset), F(screen.yscale), F(kOffset), F(1.0f),
                 F(0.0f)})
        .Packet(PM4ItOpcode::SetContextReg, {0x204, screen.clip_control})
        .Packet(PM4ItOpcode::SetContextReg, {0x206, 0x3F})
        .Packet(PM4ItOpcode::SetContextReg,
                {0x318, static_cast<u32>(target >> 8), kTarget / 8 - 1,
                 kTarget * kTarget / 64 - 1, 0, (14u << 2) | (7u << 8), 8})
        .Packet(PM4ItOpcode::SetContextReg, {0x8E, 0xF, 0xF})
        .Packet(PM4ItOpcode::SetContextReg, {0x202, (0xCCu << 16) | (1u << 4)})
        .Packet(PM4ItOpcode::SetContextReg, {0x1E0, 0})
        .Packet(PM4ItOpcode::SetUconfigReg, {0x242, 4});
}

// One draw of the vertex program's first triangle.
void DrawTriangle(Stream& stream, u64 vs, u64 ps) {
    const u32 vs_regs[7] = {static_cast<u32>(vs >> 8), 0, 2, 0, 0, 0, 0};
    const u32 ps_regs[12] = {static_cast<u32>(ps >> 8), 0, 2, 0, 0, 9, 0, 0, 0, 0, 0, 0xF};
    AppendBuilt(stream, 29, [&](u32* b, u32 n) { return sceGnmSetVsShader(b, n, vs_regs, 0); });
    AppendBuilt(stream, 40, [&](u32* b, u32 n) { return sceGnmSetPsShader(b, n, ps_regs); });
    AppendBuilt(stream, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
}

Stream DrawOnScreen(u64 target, u64 vs, u64 ps, const Screen& screen) {
    Stream stream;
    ScreenRegisters(stream, target, screen);
    DrawTriangle(stream, vs, ps);
    return stream;
}

// The colour the second pixel program writes.
constexpr Texel kSecond{0.5f, 0.5f, 0.5f, 1.0f};

// DB_DEPTH_CONTROL and PA_SU_SC_MODE_CNTL fields.
constexpr u32 kStencilEnable = 1u << 0;
constexpr u32 kZEnable = 1u << 1;
constexpr u32 kZWrite = 1u << 2;
constexpr u32 ZFunc(u32 func) {
    return func << 4;
}
constexpr u32 StencilFunc(u32 func) {
    return func << 8;
}
constexpr u32 kNever = 0, kLess = 1, kEqual = 2, kGreater = 4, kNotEqual = 5, kAlways = 7;
constexpr u32 kCullFront = 1u << 0;
constexpr u32 kCullBack = 1u << 1;
constexpr u32 kClockwiseFront = 1u << 2;
constexpr u32 kPolyOffsetFrontBack = (1u << 11) | (1u << 12);
constexpr u32 kDxClipSpace = 1u << 19;

// One draw of a sequence: its depth, winding, colour and the registers it sets.
struct Pass {
    f32 z = 0.0f;                  // NDC depth of all three corners
    bool counter_clockwise = false; // the corners in the other order on screen
    bool second_colour = false;     // kSecond instead of kShaded
    u32 depth_control = 0;
    u32 mode_control = 0;
    u32 stencil_control = 0;
    u32 stencil_refmask = 0;
    f32 poly_offset = 0.0f; // guest units, front and back
    u32 clip_control = kDxClipSpace;
    f32 zscale = 1.0f; // the viewport's depth mapping
    f32 zoffset = 0.0f;
    u32 target_mask = 0xF; // CB_TARGET_MASK
};

// The depth (and stencil) target of a sequence.
struct DepthSetup {
    bool stencil = false;
    // false: no depth memory and no Z format, a stencil-only target.
    bool depth = true;
};

// A vertex program whose triangle lies at `z`; `swap` exchanges x and y, which
// reverses the winding without moving the triangle.
std::string DepthVertexShader(f32 z, bool swap) {
    char source[320];
    std::snprintf(source, sizeof(source), R"(
v_and_b32 v%d, 1, v0
v_cvt_f32_u32 v%d, v%d
v_lshrrev_b32 v%d, 1, v0
v_cvt_f32_u32 v%d, v%d
v_mov_b32 v3, 0x%08x
v_mov_b32 v4, 1.0
exp pos0 v1, v2, v3, v4 done
s_endpgm
)",
                  swap ? 2 : 1, swap ? 2 : 1, swap ? 2 : 1, swap ? 1 : 2, swap ? 1 : 2,
                  swap ? 1 : 2, F(z));
    return source;
}

const char* const kSecondPixelShader = R"(
v_mov_b32 v0, 0.5
v_mov_b32 v1, 1.0
exp mrt0 v0, v0, v0, v1 done vm
s_endpgm
)";

const char* const kWhitePixelShader = R"(
v_mov_b32 v0, 1.0
exp mrt0 v0, v0, v0, v0 done vm
s_endpgm
)";

// CB_COLORi_INFO of an 8-bit-per-channel unsigned normalised target whose
// components are stored in the order `comp_swap` names (0: A8B8G8R8, bytes
// red first; 1: A8R8G8B8, bytes blue first).
constexpr u32 Rgba8Info(u32 comp_swap) {
    return (10u << 2) | (0u << 8) | (comp_swap << 11);
}

// CB_BLENDi_CONTROL: source times the constant colour, nothing of the
// destination, for colour and alpha alike.
constexpr u32 kConstantColourBlend = 13u | (1u << 30);

class RasterizerDynamicDrawTest : public RasterizerTest {
protected:
    void SetUp() override {
        setenv("QUARN_READBACK_LINEAR", "1", 1);
        RasterizerTest::SetUp();
        Host::InstallFaultHandler(quarngpu_handle_fault);
    }

    std::vector<Texel> Draw(const Screen& screen) {
        const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, 0x54000);
        const u64 ps = PlaceShader(PipelineCacheTest::kPixelShader, 0x54100);
        const u64 target = NewColourTarget();
        return SubmitAndReadTarget(DrawOnScreen(target, vs, ps, screen), target, kTarget * kTarget);
    }

    // Draws the passes in order over a fresh colour target and a fresh 32-bit
    // float depth target (with an 8-bit stencil when asked).
    std::vector<Texel> DrawPasses(const DepthSetup& setup, const std::vector<Pass>& passes) {
        const u64 target = NewColourTarget();
        const u64 depth = Host::AllocateGuest(kTarget * kTarget * 4, 0x10000);
        const u64 stencil = Host::AllocateGuest(kTarget * kTarget, 0x10000);
        std::memset(reinterpret_cast<void*>(stencil), kStencilFill, kTarget * kTarget);
        last_stencil = stencil;
        Stream stream;
        ScreenRegisters(stream, target, Screen{});
        // The formats and the rest in two packets: a packet of all eight
        // depth registers would carry the size hint the guest library adds.
        stream.Packet(PM4ItOpcode::SetContextReg, {0x00, 0})
            .Packet(PM4ItOpcode::SetContextReg,
                    {0x10, setup.depth ? 3u : 0u, setup.stencil ? 1u : 0u})
            .Packet(PM4ItOpcode::SetContextReg,
                    {0x12, setup.depth ? static_cast<u32>(depth >> 8) : 0u,
                     setup.stencil ? static_cast<u32>(stencil >> 8) : 0u,
                     setup.depth ? static_cast<u32>(depth >> 8) : 0u,
                     setup.stencil ? static_cast<u32>(stencil >> 8) : 0u,
                     (kTarget / 8 - 1) | (kTarget / 8 - 1) << 11, kTarget * kTarget / 64 - 1});
        const u64 ps[2] = {PlaceShader(PipelineCacheTest::kPixelShader, 0x54100),
                           PlaceShader(kSecondPixelShader, 0x54101)};
        for (const Pass& pass : passes) {
            const std::string source = DepthVertexShader(pass.z, pass.counter_clockwise);
            const u64 vs = PlaceShader(source, std::hash<std::string>{}(source));
            const u32 offset = F(pass.poly_offset);
            stream.Packet(PM4ItOpcode::SetContextReg, {0x200, pass.depth_control})
                .Packet(PM4ItOpcode::SetContextReg, {0x205, pass.mode_control})
                .Packet(PM4ItOpcode::SetContextReg,
                        {0x10B, pass.stencil_control, pass.stencil_refmask, pass.stencil_refmask})
                .Packet(PM4ItOpcode::SetContextReg, {0x2DE, 0xF0, 0, 0, offset, 0, offset})
                .Packet(PM4ItOpcode::SetContextReg, {0x113, F(pass.zscale), F(pass.zoffset)})
                .Packet(PM4ItOpcode::SetContextReg, {0x204, pass.clip_control})
                .Packet(PM4ItOpcode::SetContextReg, {0x8E, pass.target_mask});
            DrawTriangle(stream, vs, ps[pass.second_colour ? 1 : 0]);
        }
        return SubmitAndReadTarget(std::move(stream), target, kTarget * kTarget);
    }

    // Draws a white triangle blended with the constant colour `constant`
    // into a fresh 8-bit target of component order `comp_swap`; returns the
    // target's bytes.
    std::vector<u8> DrawWithBlendConstant(u32 comp_swap, const std::array<f32, 4>& constant) {
        const u64 target = Host::AllocateGuest(kTarget * kTarget * 4, 0x10000);
        std::memset(reinterpret_cast<void*>(target), 0, kTarget * kTarget * 4);
        const u64 vs = PlaceShader(PipelineCacheTest::kVertexShader, 0x54000);
        const u64 ps = PlaceShader(kWhitePixelShader, 0x54102);
        Stream stream;
        ScreenRegisters(stream, target, Screen{});
        stream.Packet(PM4ItOpcode::SetContextReg, {0x31C, Rgba8Info(comp_swap)})
            .Packet(PM4ItOpcode::SetContextReg, {0x1E0, kConstantColourBlend})
            .Packet(PM4ItOpcode::SetContextReg,
                    {0x105, F(constant[0]), F(constant[1]), F(constant[2]), F(constant[3])});
        DrawTriangle(stream, vs, ps);
        std::vector<u8> bytes(kTarget * kTarget * 4);
        SubmitAndReadOnFence(std::move(stream), [&] {
            std::memcpy(bytes.data(), reinterpret_cast<const void*>(target), bytes.size());
        });
        return bytes;
    }

    // The stencil memory of the last DrawPasses, filled with kStencilFill before.
    static constexpr u8 kStencilFill = 0xA5;
    u64 last_stencil = 0;

    static u64 NewColourTarget() {
        const u64 target = Host::AllocateGuest(kTarget * kTarget * sizeof(Texel), 0x10000);
        std::memset(reinterpret_cast<void*>(target), 0, kTarget * kTarget * sizeof(Texel));
        return target;
    }

    // The triangle every pass covers holds `inside`; everything else is cleared.
    static void ExpectTriangle(const std::vector<Texel>& texels, const Texel& inside,
                               const char* what) {
        for (u32 y = 0; y < kTarget; ++y) {
            for (u32 x = 0; x < kTarget; ++x) {
                const float cx = static_cast<float>(x) + 0.5f;
                const float cy = static_cast<float>(y) + 0.5f;
                const bool covered =
                    cx > kOffset && cy > kOffset && cx + cy < 2 * kOffset + kTarget / 2.0f;
                EXPECT_EQ(texels[y * kTarget + x], covered ? inside : kCleared)
                    << what << ": pixel " << x << "," << y;
            }
        }
    }

    template <typename Covered>
    static void ExpectPixels(const std::vector<Texel>& texels, Covered covered) {
        u32 shaded = 0;
        for (u32 y = 0; y < kTarget; ++y) {
            for (u32 x = 0; x < kTarget; ++x) {
                const float cx = static_cast<float>(x) + 0.5f;
                const float cy = static_cast<float>(y) + 0.5f;
                const bool inside = covered(cx, cy);
                shaded += inside ? 1 : 0;
                EXPECT_EQ(texels[y * kTarget + x], inside ? kShaded : kCleared)
                    << "pixel " << x << "," << y;
            }
        }
        EXPECT_GT(shaded, 0u);
    }
};

// A negative window offset puts the scissor's top-left at (-4, -4) and its
// bottom-right at (12, 12): the scissor starts at 0 and ends at 12, unmoved.
// The draw is in DX clip space, which does not discard it.
TEST_F(RasterizerDynamicDrawTest, ScissorWithNegativeCornerInDxClipSpace) {
    const Screen screen{.window_offset = -4, .screen_corner = -4, .clip_control = 1u << 19};
    ExpectPixels(Draw(screen), [](float cx, float cy) {
        const float scale = kTarget / 2.0f;
        return cx > kOffset && cy > kOffset && cx + cy < 2 * kOffset + scale && cx < 12 &&
               cy < 12;
    });
}

// A negative y scale flips the triangle upwards from the viewport centre.
TEST_F(RasterizerDynamicDrawTest, NegativeHeightViewportFlips) {
    const Screen screen{.yscale = -(kTarget / 2.0f)};
    ExpectPixels(Draw(screen), [](float cx, float cy) {
        const float scale = kTarget / 2.0f;
        return cx > kOffset && cy < kOffset && (cx - kOffset) + (kOffset - cy) < scale;
    });
}

// A first triangle writes its depth whatever is there; a second one at another
// (or the same) depth tests against it with the draw's compare op.
TEST_F(RasterizerDynamicDrawTest, DepthCompareOpDecidesWhichTriangleStays) {
    struct Case {
        const char* name;
        u32 func;
        f32 second_z;
        bool second_wins;
    };
    const Case cases[] = {
        {"less, nearer", kLess, 0.25f, true},    {"less, farther", kLess, 0.75f, false},
        {"greater, farther", kGreater, 0.75f, true}, {"greater, nearer", kGreater, 0.25f, false},
        {"equal, same", kEqual, 0.5f, true},     {"equal, nearer", kEqual, 0.25f, false},
        {"not equal, same", kNotEqual, 0.5f, false}, {"never", kNever, 0.25f, false},
    };
    for (const Case& c : cases) {
        const std::vector<Texel> texels = DrawPasses(
            DepthSetup{},
            {Pass{.z = 0.5f, .depth_control = kZEnable | kZWrite | ZFunc(kAlways)},
             Pass{.z = c.second_z,
                  .second_colour = true,
                  .depth_control = kZEnable | kZWrite | ZFunc(c.func)}});
        ExpectTriangle(texels, c.second_wins ? kSecond : kShaded, c.name);
    }
}

// The depth that lands is z * ZSCALE + ZOFFSET in both clip spaces (in GL
// space the vertex z runs from -1 to 1 and the viewport from ZOFFSET - ZSCALE).
// A reference triangle drawn straight at depth z (DX space, scale 1, offset 0)
// just in front of and just behind that depth shows where the second triangle
// landed.
TEST_F(RasterizerDynamicDrawTest, ClipSpaceAndZScaleOffsetPlaceTheDepth) {
    struct Case {
        const char* name;
        u32 clip_control;
        f32 zscale;
        f32 zoffset;
        f32 z;
    };
    const Case cases[] = {
        {"DX, z 0.5", kDxClipSpace, 0.25f, 0.5f, 0.5f},   // lands at 0.625
        {"DX, z 0.2", kDxClipSpace, 0.5f, 0.25f, 0.2f},    // lands at 0.35
        {"GL, z 0.5", 0, 0.25f, 0.5f, 0.5f},              // lands at 0.625
        {"GL, z -0.5", 0, 0.5f, 0.5f, -0.5f},             // lands at 0.25
    };
    for (const Case& c : cases) {
        const f32 landed = c.z * c.zscale + c.zoffset;
        for (const f32 margin : {-0.05f, 0.05f}) {
            const std::vector<Texel> texels = DrawPasses(
                DepthSetup{},
                {Pass{.z = landed + margin, .depth_control = kZEnable | kZWrite | ZFunc(kAlways)},
                 Pass{.z = c.z,
                      .second_colour = true,
                      .depth_control = kZEnable | kZWrite | ZFunc(kLess),
                      .clip_control = c.clip_control,
                      .zscale = c.zscale,
                      .zoffset = c.zoffset}});
            ExpectTriangle(texels, margin > 0 ? kSecond : kShaded, c.name);
        }
    }
}

// The first draw writes its stencil op value (not its test value) with
// ReplaceOp; the second draw's stencil test compares against what was written.
// The same holds for a stencil surface without depth memory.
TEST_F(RasterizerDynamicDrawTest, StencilReplaceWritesTheOpValue) {
    constexpr u32 kReplaceOnPass = (4u << 4) | (4u << 16);
    const auto refmask = [](u32 test, u32 compare_mask, u32 write_mask, u32 op) {
        return test | compare_mask << 8 | write_mask << 16 | op << 24;
    };
    struct Case {
        const char* name;
        u32 func;
        u32 test_value;
        bool second_wins;
    };
    const Case cases[] = {
        {"equal to the op value", kEqual, 0x5A, true},
        {"equal to the first test value", kEqual, 0x11, false},
        {"not equal to the op value", kNotEqual, 0x5A, false},
        {"not equal to the first test value", kNotEqual, 0x11, true},
    };
    for (const bool depth : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(depth ? "depth and stencil" : "stencil only");
            const std::vector<Texel> texels = DrawPasses(
                DepthSetup{.stencil = true, .depth = depth},
                {Pass{.depth_control = kStencilEnable | StencilFunc(kAlways),
                      .stencil_control = kReplaceOnPass,
                      .stencil_refmask = refmask(0x11, 0xFF, 0xFF, 0x5A)},
                 Pass{.second_colour = true,
                      .depth_control = kStencilEnable | StencilFunc(c.func),
                      .stencil_refmask = refmask(c.test_value, 0xFF, 0, 0)}});
            ExpectTriangle(texels, c.second_wins ? kSecond : kShaded, c.name);
            if (!depth) {
                // Without depth memory nothing of the depth is written back
                // over the stencil memory the target stands at.
                const auto* bytes = reinterpret_cast<const u8*>(last_stencil);
                EXPECT_EQ(std::count(bytes, bytes + kTarget * kTarget, kStencilFill),
                          kTarget * kTarget);
            }
        }
    }
}

// Depth bias in 16-bit guest units on a 32-bit float target: one guest unit
// is 2^-16 at depth 0.5 (256 host units). A coplanar triangle pulled forward
// by one unit passes a less test against a reference 2^-20 in front of it
// (an unscaled unit, 2^-24, would not) and fails against one 2^-13 in front.
TEST_F(RasterizerDynamicDrawTest, DepthBiasInGuestUnitsScalesToTheHostFormat) {
    struct Case {
        const char* name;
        u32 reference_bits; // 0.5 minus this many steps of 2^-25
        f32 offset;
        bool second_wins;
    };
    const Case cases[] = {
        {"one unit beats a 2^-20 step", 32, -1.0f, true},
        {"one unit loses to a 2^-13 step", 4096, -1.0f, false},
        {"no bias loses to a 2^-20 step", 32, 0.0f, false},
        {"sixteen units beat a 2^-13 step", 4096, -16.0f, true},
    };
    for (const Case& c : cases) {
        const f32 reference = std::bit_cast<f32>(F(0.5f) - c.reference_bits);
        const std::vector<Texel> texels = DrawPasses(
            DepthSetup{},
            {Pass{.z = reference, .depth_control = kZEnable | kZWrite | ZFunc(kAlways)},
             Pass{.z = 0.5f,
                  .second_colour = true,
                  .depth_control = kZEnable | ZFunc(kLess),
                  .mode_control = kPolyOffsetFrontBack,
                  .poly_offset = c.offset}});
        ExpectTriangle(texels, c.second_wins ? kSecond : kShaded, c.name);
    }
}

// The triangle as the vertex program emits it winds clockwise on screen;
// swapping x and y winds it counter-clockwise over the same pixels.
TEST_F(RasterizerDynamicDrawTest, CullingByWinding) {
    struct Case {
        const char* name;
        u32 mode;
        bool clockwise_drawn;
        bool counter_clockwise_drawn;
    };
    const Case cases[] = {
        {"no culling", 0, true, true},
        {"cull back, front counter-clockwise", kCullBack, false, true},
        {"cull front, front counter-clockwise", kCullFront, true, false},
        {"cull back, front clockwise", kCullBack | kClockwiseFront, true, false},
        {"cull front, front clockwise", kCullFront | kClockwiseFront, false, true},
        {"cull both", kCullFront | kCullBack, false, false},
    };
    for (const Case& c : cases) {
        for (const bool ccw : {false, true}) {
            const bool drawn = ccw ? c.counter_clockwise_drawn : c.clockwise_drawn;
            const std::vector<Texel> texels = DrawPasses(
                DepthSetup{}, {Pass{.counter_clockwise = ccw, .mode_control = c.mode}});
            ExpectTriangle(texels, drawn ? kShaded : kCleared, c.name);
        }
    }
}

// The constant colour reaches each colour component whatever order the target
// stores its components in: red stays red in a blue-first (A8R8G8B8) target
// as in a red-first (A8B8G8R8) one.
TEST_F(RasterizerDynamicDrawTest, BlendConstantFollowsTheTargetsComponentOrder) {
    struct Case {
        const char* name;
        u32 comp_swap;
        std::array<u8, 4> bytes; // in memory order
    };
    // Red 1.0, green 0.2, blue 0, alpha 0.6 as 8-bit values.
    const Case cases[] = {
        {"A8B8G8R8", 0, {0xFF, 0x33, 0x00, 0x99}},
        {"A8R8G8B8", 1, {0x00, 0x33, 0xFF, 0x99}},
    };
    for (const Case& c : cases) {
        const std::vector<u8> bytes = DrawWithBlendConstant(c.comp_swap, {1.0f, 0.2f, 0.0f, 0.6f});
        u32 covered_count = 0;
        for (u32 y = 0; y < kTarget; ++y) {
            for (u32 x = 0; x < kTarget; ++x) {
                const float cx = static_cast<float>(x) + 0.5f;
                const float cy = static_cast<float>(y) + 0.5f;
                const bool covered =
                    cx > kOffset && cy > kOffset && cx + cy < 2 * kOffset + kTarget / 2.0f;
                covered_count += covered ? 1 : 0;
                const std::array<u8, 4> expected = covered ? c.bytes : std::array<u8, 4>{};
                const u8* texel = bytes.data() + (y * kTarget + x) * 4;
                EXPECT_EQ((std::array<u8, 4>{texel[0], texel[1], texel[2], texel[3]}), expected)
                    << c.name << ": pixel " << x << "," << y;
            }
        }
        EXPECT_GT(covered_count, 0u);
    }
}

// A depth prepass with every colour write masked writes its depth on its first
// draw, with shaders compiled in the background as a game runs: the
// equal-test draw behind it shows over the whole triangle.
TEST_F(RasterizerDynamicDrawTest, MaskedColourPrepassWritesDepthOnItsFirstDraw) {
    QuarnSettings::Get().async_shaders = true;
    const std::vector<Texel> texels = DrawPasses(
        DepthSetup{},
        {Pass{.z = 0.5f, .depth_control = kZEnable | kZWrite | ZFunc(kAlways), .target_mask = 0},
         Pass{.z = 0.5f, .second_colour = true, .depth_control = kZEnable | ZFunc(kEqual)}});
    ExpectTriangle(texels, kSecond, "prepass then equal");
}

} // namespace
} // namespace Vulkan
