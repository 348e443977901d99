// Vertex + pixel draws of GCN programs on lavapipe, compared pixel by pixel
// with the IR evaluator's run of the same translated programs: exports,
// interpolation, discards and object motion.

#include <algorithm>
#include <array>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compute_runner.h"
#include "gcn_compute_bed.h"
#include "graphics_bed.h"
#include "shader_recompiler/backend/spirv/emit_spirv_discard_frag.h"
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "spirv_check.h"
#include "lavapipe_profile.h"
#include "shader_recompiler/motion_vectors.h"
#include "test_program.h"
#include "video_core/amdgpu/pixel_format.h"
#include "video_core/amdgpu/types.h"

namespace SpirvTest {
namespace {

using Shader::HwStage;
using Shader::SwStage;

// Interpolation on the device and in the evaluator's rasteriser differ in
// the last bits.
constexpr f32 kTolerance = 2e-5f;

// The fetch shader: two float4 attributes of one 32-byte vertex, from the
// V# at the table in user data 2-3.
constexpr const char* kFetchShader = R"(
s_load_dwordx4 s[8:11], s[2:3], 0x0
s_waitcnt lgkmcnt(0)
buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
buffer_load_format_xyzw v[8:11], v0, s[8:11], 0 idxen offset:16
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
)";

// Calls the fetch shader (user data 4-5), exports the position and
// parameter 0.
constexpr const char* kVertexShader = R"(
s_swappc_b64 s[0:1], s[4:5]
exp param0 v8, v9, v10, v11
exp pos0 v4, v5, v6, v7 done
s_endpgm
)";

// Interpolates parameter 0 at the pixel centre into v2-v5.
const std::string kInterpolate = R"(
s_mov_b32 m0, s0
v_interp_p1_f32 v2, v0, attr0.x
v_interp_p2_f32 v2, v1, attr0.x
v_interp_p1_f32 v3, v0, attr0.y
v_interp_p2_f32 v3, v1, attr0.y
v_interp_p1_f32 v4, v0, attr0.z
v_interp_p2_f32 v4, v1, attr0.z
v_interp_p1_f32 v5, v0, attr0.w
v_interp_p2_f32 v5, v1, attr0.w
)";

struct Vertex {
    std::array<f32, 4> position;
    std::array<f32, 4> colour;
};

// Two triangles covering the viewport at depth 0.5; the colour is affine in
// the position, so both triangles agree along their shared edge.
std::vector<Vertex> FullScreenQuad() {
    const std::array<std::array<f32, 2>, 6> corners{
        {{-1, -1}, {1, -1}, {-1, 1}, {-1, 1}, {1, -1}, {1, 1}}};
    std::vector<Vertex> vertices;
    for (const auto& [x, y] : corners) {
        vertices.push_back({{x, y, 0.5f, 1.0f}, {0.5f * x + 0.5f, 0.25f - 0.5f * y, 0.75f, 1.0f}});
    }
    return vertices;
}

class GraphicsBedTest : public LavapipeSuite {
protected:
    void SetUp() override {
        fetch_code = RecompilerTest::AssembleGcn(kFetchShader);
        const std::vector<Vertex> quad = FullScreenQuad();
        // Room past the last vertex for the second attribute's offset.
        vertices = arena.At<Vertex>(arena.Allocate((quad.size() + 1) * sizeof(Vertex)),
                                    quad.size());
        std::ranges::copy(quad, vertices.begin());
        table = arena.At<AmdGpu::Buffer>(arena.Allocate(sizeof(AmdGpu::Buffer)), 1).data();
        table->base_address = reinterpret_cast<uintptr_t>(vertices.data());
        table->stride = sizeof(Vertex);
        table->num_records = static_cast<u32>(vertices.size());
        table->data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
        table->num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
        table->dst_sel_x = 4, table->dst_sel_y = 5, table->dst_sel_z = 6, table->dst_sel_w = 7;
        table = PlaceVertexTable({table, 1});
        vertex.SetPointer(2, table);
        vertex.SetPointer(4, PlaceFetchShader(fetch_code));

        auto& fragment = pixel.runtime_info.hw_info.fragment;
        // Perspective barycentrics at the centre: v0 and v1.
        fragment.input_address = fragment.input_enable = 0x2;
        fragment.input_count = 1;
        fragment.input_semantics[0] = 0;
        auto& target = fragment.targets[0];
        target.data_format = static_cast<u32>(AmdGpu::DataFormat::Format32_32_32_32);
        target.num_format = static_cast<u32>(AmdGpu::NumberFormat::Float);
        target.export_format = static_cast<u32>(AmdGpu::ShaderExportFormat::ABGR_32);
        target.swizzle = {AmdGpu::CompSwizzle::Red, AmdGpu::CompSwizzle::Green,
                          AmdGpu::CompSwizzle::Blue, AmdGpu::CompSwizzle::Alpha};
    }

    // Builds both stages; false when either module is not valid.
    bool Build(const std::string& pixel_body) {
        Shader::Backend::Bindings bindings;
        return vertex.Build(kVertexShader, profile, bindings) &&
               pixel.Build(kInterpolate + pixel_body + "s_endpgm\n", profile, bindings);
    }

    // Draws and expects target 0 to match the evaluator's pixels.
    DrawResult DrawAndCompare(const DrawSetup& setup, ExpectedDraw& expected) {
        const DrawResult drawn = Draw(*instance, vertex, pixel, setup);
        expected = Evaluate(vertex, pixel, setup);
        EXPECT_EQ(std::count(expected.covered.begin(), expected.covered.end(), true),
                  setup.width * setup.height);
        EXPECT_EQ(drawn[0].size(), expected.colours[0].size());
        for (size_t i = 0; i < drawn[0].size() && i < expected.colours[0].size(); ++i) {
            for (u32 c = 0; c < 4; ++c) {
                EXPECT_NEAR(drawn[0][i][c], expected.colours[0][i][c], kTolerance)
                    << "pixel " << i % setup.width << "," << i / setup.width << " component " << c;
            }
        }
        return drawn;
    }

    // Guest memory, where the V# table and the vertices lie.
    GuestArena arena;
    std::vector<u32> fetch_code;
    std::span<Vertex> vertices;
    AmdGpu::Buffer* table = nullptr;
    GcnStage vertex{SwStage::Vertex, HwStage::Vertex};
    GcnStage pixel{SwStage::Fragment, HwStage::Fragment};
};

TEST_F(GraphicsBedTest, ExportsCarryInterpolatedParametersThroughPixelArithmetic) {
    ASSERT_TRUE(Build(R"(
v_mul_f32 v2, 2.0, v2
v_add_f32 v4, v3, v4
v_mad_f32 v5, v2, v3, 0.5
exp mrt0 v2, v3, v4, v5 done vm
)"));
    ExpectedDraw expected;
    const DrawResult drawn = DrawAndCompare(DrawSetup{}, expected);
    // Not the clear colour anywhere, and not one colour everywhere.
    ASSERT_FALSE(drawn[0].empty());
    EXPECT_NE(drawn[0].front(), drawn[0].back());
    EXPECT_EQ(std::count(drawn[0].begin(), drawn[0].end(), DrawSetup{}.clear), 0);
}

// The guest compiler's kill: lanes that fail the test leave exec; when none
// is left the wave branches to a null export with the valid-mask bit, which
// discards them, and the others export with it and stay. Discarded pixels
// keep the clear colour.
TEST_F(GraphicsBedTest, ValidMaskExportsDiscardTheLanesOutsideExec) {
    ASSERT_TRUE(Build(R"(
v_cmpx_gt_f32 vcc, 0.5, v2
s_cbranch_execz killed
exp mrt0 v2, v3, v4, v5 done vm
s_endpgm
killed:
exp null off, off, off, off done vm
)"));
    ExpectedDraw expected;
    const DrawSetup setup;
    const DrawResult drawn = DrawAndCompare(setup, expected);
    const auto cleared = std::count(drawn[0].begin(), drawn[0].end(), setup.clear);
    // The left half passes (x < 0), the right half is discarded.
    EXPECT_EQ(cleared, setup.width * setup.height / 2);
}

// Kills without a branch around them: the lanes v_cmpx takes out of exec run
// on to the export with the valid-mask bit, which must discard them; an
// export left inside the exec-guarded code never runs for them.
struct UnbranchedKill {
    const char* name;
    const char* body;

    friend void PrintTo(const UnbranchedKill& kill, std::ostream* os) {
        *os << kill.name;
    }
};

class UnbranchedKillTest : public GraphicsBedTest,
                           public testing::WithParamInterface<UnbranchedKill> {};

TEST_P(UnbranchedKillTest, ValidMaskExportDiscardsTheLanesOutsideExec) {
    ASSERT_TRUE(Build(GetParam().body));
    ExpectedDraw expected;
    const DrawSetup setup;
    const DrawResult drawn = DrawAndCompare(setup, expected);
    // The left half passes (x < 0), the right half is discarded.
    const auto cleared = std::count(drawn[0].begin(), drawn[0].end(), setup.clear);
    EXPECT_EQ(cleared, setup.width * setup.height / 2);
}

INSTANTIATE_TEST_SUITE_P(GraphicsBed, UnbranchedKillTest,
                         testing::Values(UnbranchedKill{"NullExportFirst", R"(
v_cmpx_gt_f32 vcc, 0.5, v2
exp null off, off, off, off vm
exp mrt0 v2, v3, v4, v5 done
)"},
                                         UnbranchedKill{"ColourExport", R"(
v_cmpx_gt_f32 vcc, 0.5, v2
exp mrt0 v2, v3, v4, v5 done vm
)"},
                                         UnbranchedKill{"VectorCodeBeforeTheExport", R"(
v_cmpx_gt_f32 vcc, 0.5, v2
v_add_f32 v4, v3, v4
exp mrt0 v2, v3, v4, v5 done vm
)"}),
                         [](const auto& info) { return std::string{info.param.name}; });

// Object motion: the vertex stage writes its positions into the history and
// reads the previous frame's; the pixel stage writes the motion vector into
// target 7. Each case is an object record; `shift` is how far the previous
// frame's positions lie to the left in clip space.
TEST_F(GraphicsBedTest, ObjectMotionWritesTheHistoryAndTheMotionTarget) {
    struct Case {
        const char* name;
        u32 flags;
        u32 first_vertex;
        bool written;
        bool read;
        // The previous frame left positions (else its slots are zero, w 0).
        bool previous = true;
    };
    const std::array cases{
        Case{"write and read", Shader::MotionParams::kWrite | Shader::MotionParams::kRead, 0, true,
             true},
        Case{"write only", Shader::MotionParams::kWrite, 0, true, false},
        Case{"outside the object's vertices", 3, 6, false, false},
        Case{"read of a history with w 0", 3, 0, true, false, false},
    };
    constexpr u32 kRecord = 1;
    constexpr u32 kCurrent = 8;
    constexpr u32 kPrevious = 20;
    constexpr f32 kShift = 0.25f;
    StorageBuffer history{*instance, 64 * 16};
    StorageBuffer params{*instance, 4 * sizeof(Shader::MotionParams)};
    const ScopedMotionAddresses addresses{history.Address(), params.Address()};
    vertex.runtime_info.hw_info.vertex.extra_flag = 1;
    pixel.runtime_info.hw_info.fragment.selection_flag = 1;
    ASSERT_TRUE(Build("exp mrt0 v2, v3, v4, v5 done vm\n"));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::span<f32> slots = history.As<f32>();
        std::fill(slots.begin(), slots.end(), 0.0f);
        for (u32 v = 0; v < 6 && c.previous; ++v) {
            for (u32 k = 0; k < 4; ++k) {
                slots[(kPrevious + v) * 4 + k] =
                    vertices[v].position[k] + (k == 0 ? kShift : 0.0f);
            }
        }
        params.As<Shader::MotionParams>()[kRecord] = {
            kCurrent, kPrevious, 6, c.flags, c.first_vertex, 0, 1, 0};
        DrawSetup setup;
        setup.targets[7] = true;
        setup.push.motion_param = kRecord;
        setup.push.xscale = setup.width / 2.0f;
        setup.push.yscale = setup.height / 2.0f;
        ExpectedDraw expected;
        const DrawResult drawn = DrawAndCompare(setup, expected);

        // The history holds this frame's positions, bit for bit, where
        // the object's vertices were written.
        for (u32 v = 0; v < 6; ++v) {
            for (u32 k = 0; k < 4; ++k) {
                EXPECT_EQ(slots[(kCurrent + v) * 4 + k],
                          c.written ? expected.positions[v][k] : 0.0f)
                    << "vertex " << v << " component " << k;
            }
        }
        // Every pixel moved by the shift scaled to the viewport when the
        // history was read; z says whether it was. A history with w 0 gives
        // no motion at all.
        ASSERT_EQ(drawn[7].size(), setup.width * setup.height);
        const Texel motion{c.read ? kShift * setup.push.xscale : 0.0f, 0.0f,
                           c.read ? 1.0f : 0.0f, 0.5f};
        for (size_t i = 0; i < drawn[7].size(); ++i) {
            for (u32 k = 0; k < 4; ++k) {
                EXPECT_NEAR(drawn[7][i][k], motion[k], kTolerance)
                    << "pixel " << i << " component " << k;
            }
        }
    }
}

// The colour the fixture's vertices carry at a clip-space position.
Texel AffineColour(f32 x, f32 y) {
    return {0.5f * x + 0.5f, 0.25f - 0.5f * y, 0.75f, 1.0f};
}

// Quad and rect lists drawn as patches through the auxiliary control and
// evaluation stages: the rectangle x in [-0.5, 0.5), y in [-0.75, 0.25) of
// clip space, pixels 4 to 11 by 2 to 9 of the 16 x 16 target. The colour is
// affine in the position, so every covered pixel, the completed fourth
// corner's included, shows the colour of its position only when the corners
// arrive in the right order.
TEST_F(GraphicsBedTest, QuadAndRectListPatchesCoverExactlyTheirRectangles) {
    using Shader::Backend::SPIRV::AuxShaderType;
    using Shader::Backend::SPIRV::EmitAuxilaryTessShader;
    ASSERT_TRUE(Build("exp mrt0 v2, v3, v4, v5 done vm\n"));
    constexpr f32 x0 = -0.5f, x1 = 0.5f, y0 = -0.75f, y1 = 0.25f;
    struct Case {
        const char* name;
        AuxShaderType control;
        std::vector<std::array<f32, 2>> corners;
    };
    const std::array cases{
        Case{"rect, corner first", AuxShaderType::RectListTCS, {{x0, y0}, {x1, y0}, {x0, y1}}},
        Case{"rect, corner second", AuxShaderType::RectListTCS, {{x1, y0}, {x0, y0}, {x0, y1}}},
        Case{"rect, corner last", AuxShaderType::RectListTCS, {{x1, y1}, {x0, y1}, {x0, y0}}},
        Case{"quad", AuxShaderType::QuadListTCS, {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}},
        Case{"quad from another corner", AuxShaderType::QuadListTCS,
             {{x1, y1}, {x0, y1}, {x0, y0}, {x1, y0}}},
    };
    const auto& fs_info = pixel.runtime_info.hw_info.fragment;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.corners.size(); ++i) {
            const auto [x, y] = c.corners[i];
            vertices[i] = {{x, y, 0.5f, 1.0f}, AffineColour(x, y)};
        }
        DrawSetup setup;
        setup.vertex_count = static_cast<u32>(c.corners.size());
        setup.patch_control_points = setup.vertex_count;
        setup.tess_control = EmitAuxilaryTessShader(c.control, fs_info);
        setup.tess_eval = EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, fs_info);
        ASSERT_EQ(Validate(setup.tess_control), "");
        ASSERT_EQ(Validate(setup.tess_eval), "");
        const DrawResult drawn = Draw(*instance, vertex, pixel, setup);
        ASSERT_EQ(drawn[0].size(), setup.width * setup.height);
        for (u32 py = 0; py < setup.height; ++py) {
            for (u32 px = 0; px < setup.width; ++px) {
                const bool inside = px >= 4 && px < 12 && py >= 2 && py < 10;
                const Texel expected =
                    inside ? AffineColour(-1.0f + (px + 0.5f) / 8.0f, -1.0f + (py + 0.5f) / 8.0f)
                           : setup.clear;
                const Texel& got = drawn[0][py * setup.width + px];
                for (u32 k = 0; k < 4; ++k) {
                    EXPECT_NEAR(got[k], expected[k], kTolerance)
                        << "pixel " << px << "," << py << " component " << k;
                }
            }
        }
    }
}

// The discard stage in place of the pixel stage, the fixture's full-screen
// quad carrying distances in parameter 0: x (negative left of the centre),
// y - 0.25 (negative above pixel row 10) and 0 (never negative). Only
// passing fragments write the depth target.
TEST_F(GraphicsBedTest, TheDiscardStageRemovesExactlyTheFragmentsWithANegativeDistance) {
    using Shader::Output;
    Shader::Backend::Bindings bindings;
    ASSERT_TRUE(vertex.Build(kVertexShader, profile, bindings));
    for (Vertex& v : vertices) {
        v.colour = {v.position[0], v.position[1] - 0.25f, 0.0f, -1.0f};
    }
    Shader::OutputMap outputs{};
    outputs[0] = {Output::ClipDist0, static_cast<Output>(static_cast<u8>(Output::ClipDist0) + 1),
                  Output::ClipDist7, Output::PointSize};
    pixel.words = Shader::Backend::SPIRV::EmitDiscardFragmentShader(outputs);
    ASSERT_EQ(Validate(pixel.words), "");
    DrawSetup setup;
    setup.targets = {};
    setup.depth = true;
    std::vector<f32> depth;
    Draw(*instance, vertex, pixel, setup, &depth);
    ASSERT_EQ(depth.size(), setup.width * setup.height);
    for (u32 py = 0; py < setup.height; ++py) {
        for (u32 px = 0; px < setup.width; ++px) {
            const bool passes = px >= 8 && py >= 10;
            EXPECT_EQ(depth[py * setup.width + px], passes ? 0.5f : 1.0f)
                << "pixel " << px << "," << py;
        }
    }
}

// ---------------------------------------------------------------------------
// Tessellation through GCN stages: the local stage writes each vertex to LDS,
// the hull copies its input control points to its outputs through LDS and
// stores the factors, the domain weighs the output control points by the
// tessellation coordinate. With all factors 1 the patch is drawn as the
// triangle itself.

// Fetched position and colour to LDS bytes 0 to 31.
constexpr const char* kLocalShader = R"(
s_swappc_b64 s[0:1], s[4:5]
v_mov_b32 v12, 0
ds_write_b64 v12, v[4:5]
ds_write_b64 v12, v[6:7] offset:8
ds_write_b64 v12, v[8:9] offset:16
ds_write_b64 v12, v[10:11] offset:24
s_endpgm
)";

// The tessellation constants' V# is in s[8:11]; s16 follows the user data:
// the factor buffer's offset.
constexpr const char* kHullShader = R"(
s_buffer_load_dwordx4 s[20:23], s[8:11], 0x0
s_waitcnt lgkmcnt(0)
v_bfe_u32 v2, v1, 8, 5
v_mul_lo_u32 v3, v2, s20
ds_read_b64 v[4:5], v3
ds_read_b64 v[6:7], v3 offset:8
ds_read_b64 v[8:9], v3 offset:16
ds_read_b64 v[10:11], v3 offset:24
s_waitcnt lgkmcnt(0)
v_mul_lo_u32 v12, v2, s21
v_add_i32 v12, vcc, s23, v12
ds_write_b64 v12, v[4:5]
ds_write_b64 v12, v[6:7] offset:8
ds_write_b64 v12, v[8:9] offset:16
ds_write_b64 v12, v[10:11] offset:24
v_mov_b32 v13, 1.0
v_mov_b32 v14, 1.0
v_mov_b32 v15, 1.0
v_mov_b32 v16, 1.0
buffer_store_dwordx4 v[13:16], off, s[12:15], s16
s_endpgm
)";

// Dword c of the three output control points weighed by u, v and 1 - u - v
// into v[20 + c]; the first four are the position, the others parameter 0.
std::string DomainShader() {
    std::string source = R"(
s_buffer_load_dwordx4 s[20:23], s[8:11], 0x0
s_waitcnt lgkmcnt(0)
v_mov_b32 v4, s23
v_add_i32 v5, vcc, s21, v4
v_add_i32 v6, vcc, s21, v5
v_sub_f32 v7, 1.0, v0
v_sub_f32 v7, v7, v1
)";
    for (u32 c = 0; c < 8; ++c) {
        const std::string offset = " offset:" + std::to_string(4 * c) + "\n";
        const std::string dst = "v" + std::to_string(20 + c);
        source += "ds_read_b32 v10, v4" + offset + "ds_read_b32 v11, v5" + offset +
                  "ds_read_b32 v12, v6" + offset + "s_waitcnt lgkmcnt(0)\n";
        source += "v_mul_f32 " + dst + ", v0, v10\nv_mac_f32 " + dst + ", v1, v11\nv_mac_f32 " +
                  dst + ", v7, v12\n";
    }
    return source + "exp param0 v24, v25, v26, v27\nexp pos0 v20, v21, v22, v23 done\ns_endpgm\n";
}

TEST_F(GraphicsBedTest, ATrianglePatchThroughGcnHullAndDomainStagesDrawsTheTriangle) {
    ASSERT_TRUE(Build("exp mrt0 v2, v3, v4, v5 done vm\n"));
    // Colours that are not affine in the position: swapped control points
    // would show.
    vertices[0] = {{-0.75f, -0.75f, 0.5f, 1.0f}, {1.0f, 0.0f, 0.0f, 1.0f}};
    vertices[1] = {{0.75f, -0.5f, 0.5f, 1.0f}, {0.0f, 1.0f, 0.0f, 1.0f}};
    vertices[2] = {{0.0f, 0.75f, 0.5f, 1.0f}, {0.0f, 0.0f, 1.0f, 0.5f}};
    DrawSetup setup;
    setup.vertex_count = 3;
    const DrawResult direct = Draw(*instance, vertex, pixel, setup);

    // Inputs 32 bytes apart, outputs 32 bytes apart from 4096, patch
    // constants at 8192.
    const u64 constants = arena.Allocate(36);
    const std::array<u32, 9> words{32, 32, 1, 4096, 16, 8192, 0, 0, 0};
    std::ranges::copy(words, arena.At<u32>(constants, words.size()).begin());
    const void* const constants_pointer = reinterpret_cast<const void*>(constants);

    GcnStage local{SwStage::Vertex, HwStage::Local};
    local.SetPointer(2, table);
    local.SetPointer(4, PlaceFetchShader(fetch_code));
    local.runtime_info.hw_info.local.value = 32;
    GcnStage hull{SwStage::TessellationControl, HwStage::Hull};
    hull.SetPointer(8, constants_pointer);
    auto& control = hull.runtime_info.sw_info.tess_control;
    control.num_input_cp = control.output_cp_count = 3;
    control.domain = 1;
    GcnStage domain{SwStage::TessellationEval, HwStage::Vertex};
    domain.SetPointer(8, constants_pointer);
    domain.runtime_info.sw_info.tess_eval.tess_type = 1;
    domain.runtime_info.sw_info.tess_eval.topology = 3;
    Shader::Backend::Bindings bindings;
    ASSERT_TRUE(local.Build(kLocalShader, profile, bindings));
    ASSERT_TRUE(hull.Build(kHullShader, profile, bindings));
    ASSERT_TRUE(domain.Build(DomainShader(), profile, bindings));
    EXPECT_EQ(control.input_cp_stride, 32u);
    EXPECT_EQ(control.output_cp_stride, 32u);
    EXPECT_EQ(control.output_base, 4096u);
    EXPECT_EQ(domain.runtime_info.sw_info.tess_eval.output_cp_stride, 32u);

    setup.patch_control_points = 3;
    setup.tess_control = hull.words;
    setup.tess_eval = domain.words;
    const DrawResult tessellated = Draw(*instance, local, pixel, setup);
    ASSERT_EQ(tessellated[0].size(), direct[0].size());
    ASSERT_EQ(direct[0].size(), setup.width * setup.height);
    const auto cleared = std::count(direct[0].begin(), direct[0].end(), setup.clear);
    EXPECT_GT(cleared, 0);
    EXPECT_LT(cleared, static_cast<long>(direct[0].size()));
    for (size_t i = 0; i < direct[0].size(); ++i) {
        for (u32 c = 0; c < 4; ++c) {
            EXPECT_NEAR(tessellated[0][i][c], direct[0][i][c], kTolerance)
                << "pixel " << i % setup.width << "," << i / setup.width << " component " << c;
        }
    }
}

// An export stage writing its fetched position and colour into the ES-to-GS
// ring, and a geometry stage reading a vertex back from it and emitting one
// through the GS-to-VS ring: both are valid modules with no ring left.
TEST_F(GraphicsBedTest, ExportAndGeometryProgramsValidateWithoutTheirRings) {
    std::string export_source = "s_swappc_b64 s[0:1], s[4:5]\n";
    for (u32 d = 0; d < 8; ++d) {
        export_source += "buffer_store_dword v" + std::to_string(4 + d) +
                         ", off, s[8:11], 0 offset:" + std::to_string(4 * d) + " glc slc\n";
    }
    export_source += "s_endpgm\n";
    GcnStage es{SwStage::Vertex, HwStage::Export};
    es.SetPointer(2, table);
    es.SetPointer(4, PlaceFetchShader(fetch_code));
    es.runtime_info.hw_info.export_stage.value = 8;
    Shader::Backend::Bindings bindings;
    ASSERT_TRUE(es.Build(export_source, profile, bindings));

    // The copy shader sends ring offsets 0, 0x100, 0x200, 0x300 to the
    // position and 0x400 to parameter 0: four slots per vertex apart.
    const std::vector<u32> copy_code = RecompilerTest::AssembleGcn(R"(
s_mov_b32 vcc_hi, 0x400
s_movk_i32 s4, 0x100
s_movk_i32 s5, 0x200
s_movk_i32 s6, 0x300
s_movk_i32 s7, 0x400
buffer_load_dword v1, v0, s[8:11], 0 offen glc slc
buffer_load_dword v2, v0, s[8:11], s4 offen glc slc
buffer_load_dword v3, v0, s[8:11], s5 offen glc slc
buffer_load_dword v4, v0, s[8:11], s6 offen glc slc
buffer_load_dword v5, v0, s[8:11], s7 offen glc slc
s_waitcnt vmcnt(0)
exp pos0 v1, v2, v3, v4 done
exp param0 v5, off, off, off
s_endpgm
)");
    GcnStage gs{SwStage::Geometry, HwStage::Geometry};
    auto& geometry = gs.runtime_info.hw_info.geometry;
    geometry.vs_copy = reinterpret_cast<VAddr>(copy_code.data());
    geometry.vs_copy_dwords = copy_code.size();
    geometry.in_primitive = 4;
    geometry.out_primitive = {2, 0, 0, 0};
    geometry.output_vertices = 4;
    geometry.num_invocations = 1;
    geometry.in_vertex_data_size = 8;
    geometry.out_vertex_data_size = 5;
    // Vertex 0's position x and parameter 0 x (ring offset 1024), emitted
    // as position x, y, z, w and parameter 0 x: instruction offsets 0 to 64.
    std::string geometry_source = R"(
s_movk_i32 s20, 0x400
buffer_load_dword v4, v0, s[8:11], 0 offen glc slc
buffer_load_dword v5, v0, s[8:11], s20 offen glc slc
s_waitcnt vmcnt(0)
)";
    for (u32 d = 0; d < 5; ++d) {
        geometry_source += std::string{"buffer_store_dword "} + (d < 4 ? "v4" : "v5") +
                           ", off, s[12:15], 0 offset:" + std::to_string(16 * d) + " glc slc\n";
    }
    geometry_source += "s_sendmsg sendmsg(MSG_GS, GS_OP_EMIT, 0)\n"
                       "s_sendmsg sendmsg(MSG_GS_DONE, GS_OP_NOP)\ns_endpgm\n";
    ASSERT_TRUE(gs.Build(geometry_source, profile, bindings));
    EXPECT_EQ(gs.info.copy_shader.vertex_dwords, 5u);

    for (const GcnStage* stage : {&es, &gs}) {
        for (const Shader::IR::Block* block : stage->program->blocks) {
            for (const Shader::IR::Inst& inst : *block) {
                const auto op = inst.GetOpcode();
                EXPECT_NE(op, Shader::IR::Opcode::StoreBufferU32);
                EXPECT_NE(op, Shader::IR::Opcode::LoadBufferU32);
            }
        }
    }
}

} // namespace
} // namespace SpirvTest
