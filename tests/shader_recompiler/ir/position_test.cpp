/*
 * Runs ExportPosition against small hand-made output maps and looks at the IR it leaves behind.
 * The tests fill in a zeroed runtime info, call Export, and compare the attribute and component of
 * the single SetAttribute instruction with what the map asked for. An empty result means that
 * nothing was emitted, which is how skipped outputs show up. Failures and warnings are caught as
 * text and matched by substring. The state is built anew for each export, so cases can't affect
 * one another.
 */
#include <optional>
#include <string>

#include <gmock/gmock.h>

#include "shader_recompiler/ir/ir_emitter.h"
#include "shader_recompiler/ir/ir_test_util.h"
#include "shader_recompiler/ir/position.h"
#include "shader_recompiler/runtime_info.h"

namespace Shader::IR {
namespace {

using IrTest::FailureText;
using IrTest::LoggedBy;
using testing::HasSubstr;

struct Written {
    Attribute attribute;
    u32 comp;
};

// Exports one component and returns the attribute it landed in, if any.
template <typename HwInfo>
std::optional<Written> Export(const HwInfo& hw, bool emulated, Attribute attribute, u32 comp) {
    IrTest::Pools pools;
    Block* block = pools.NewBlock();
    IREmitter ir{*block};
    const F32 value = ir.Imm32(0.25f);
    ExportPosition(ir, hw, emulated, attribute, comp, value);
    // The immediate adds no instruction to the block, so an empty block means the export itself
    // was dropped.
    if (block->empty()) {
        return std::nullopt;
    }
    EXPECT_EQ(block->size(), 1u);
    const Inst& inst = block->front();
    EXPECT_EQ(inst.GetOpcode(), Opcode::SetAttribute);
    // SetAttribute takes the attribute, the value and the component in that order. The value must
    // arrive unchanged, so a remapped export alters just the destination.
    EXPECT_EQ(inst.Arg(1), Value{value});
    return Written{inst.Arg(0).Attribute(), inst.Arg(2).U32()};
}

TEST(GeometryPositionExport, EveryOutputCodeLandsInItsAttribute) {
    struct Case {
        u8 code;
        Attribute attribute;
        u32 comp;
    };
    // Codes 7 to 14 are the eight cull distances and 15 to 22 the eight clip distances, with the
    // component equal to the offset into the range: code 17 gives ClipDistance component 2.
    std::vector<Case> cases{{1, Attribute::PointSize, 0},
                            {5, Attribute::RenderTargetIndex, 0},
                            {6, Attribute::ViewportIndex, 0}};
    for (u8 i = 0; i < 8; ++i) {
        cases.push_back({static_cast<u8>(7 + i), Attribute::CullDistance, i});
        cases.push_back({static_cast<u8>(15 + i), Attribute::ClipDistance, i});
    }
    for (const Case& c : cases) {
        for (u32 slot = 0; slot < 3; ++slot) {
            HwGeometryRuntimeInfo hw{};
            // Row 0 of the map belongs to Position1, row 1 to Position2 and row 2 to Position3.
            // Moving the component along with the slot (y, z, w) would expose swapped indices.
            hw.outputs[slot][slot + 1] = static_cast<Output>(c.code);
            const auto written =
                Export(hw, false, Attribute::Position1 + static_cast<int>(slot), slot + 1);
            ASSERT_TRUE(written.has_value()) << "code " << int{c.code};
            EXPECT_EQ(written->attribute, c.attribute) << "code " << int{c.code};
            EXPECT_EQ(written->comp, c.comp) << "code " << int{c.code};
        }
    }
}

TEST(GeometryPositionExport, PositionZeroIgnoresTheMap) {
    HwGeometryRuntimeInfo hw{};
    // These entries would stop the export if they were read for Position0, since EdgeFlag has no
    // host attribute.
    hw.outputs[0] = {Output::EdgeFlag, Output::EdgeFlag, Output::EdgeFlag, Output::EdgeFlag};
    const auto written = Export(hw, false, Attribute::Position0, 2);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->attribute, Attribute::Position0);
    EXPECT_EQ(written->comp, 2u);
}

TEST(GeometryPositionExport, UnmappedComponentIsSkippedWithAWarning) {
    HwGeometryRuntimeInfo hw{};
    std::optional<Written> written;
    const std::string log = LoggedBy([&] { written = Export(hw, false, Attribute::Position2, 3); });
    EXPECT_FALSE(written.has_value());
    EXPECT_THAT(log, HasSubstr("The w component of Position2 isn't mapped, skipping"));
}

TEST(GeometryPositionExport, OutputsWithoutAHostAttributeStop) {
    // The codes cover the gap between 1 and 5, the first value past the clip distances (15 + 7 =
    // 22), and one far beyond.
    for (const u8 code : {2, 3, 4, 23, 40}) {
        HwGeometryRuntimeInfo hw{};
        hw.outputs[2][0] = static_cast<Output>(code);
        const std::string log =
            FailureText([&] { (void)Export(hw, false, Attribute::Position3, 0); });
        EXPECT_THAT(log, HasSubstr("Unhandled output "));
        EXPECT_THAT(log, HasSubstr(" on attribute Position3"));
    }
    HwGeometryRuntimeInfo hw{};
    hw.outputs[0][0] = Output::EdgeFlag;
    EXPECT_THAT(FailureText([&] { (void)Export(hw, false, Attribute::Position1, 0); }),
                HasSubstr("Unhandled output EdgeFlag on attribute Position1"));
}

TEST(PositionExport, OnlyTheVertexStageDropsOutputsOfEmulatedPrimitives) {
    for (const Output output :
         {Output::PointSize, Output::RenderTargetIndex, Output::ViewportIndex}) {
        // The same map entry goes through both stages, so the stage type alone decides whether
        // emulation drops the output.
        HwVertexRuntimeInfo vertex{};
        vertex.outputs[0][0] = output;
        EXPECT_FALSE(Export(vertex, true, Attribute::Position1, 0).has_value());
        EXPECT_TRUE(Export(vertex, false, Attribute::Position1, 0).has_value());
        HwGeometryRuntimeInfo geometry{};
        geometry.outputs[0][0] = output;
        EXPECT_TRUE(Export(geometry, true, Attribute::Position1, 0).has_value());
    }
    // Clip distances are not affected by the emulation.
    HwVertexRuntimeInfo vertex{};
    // Code 20 is clip distance 20 - 15 = 5, read from row 1 because the export targets Position2.
    vertex.outputs[1][2] = static_cast<Output>(20);
    const auto written = Export(vertex, true, Attribute::Position2, 2);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->attribute, Attribute::ClipDistance);
    EXPECT_EQ(written->comp, 5u);
}

} // namespace
} // namespace Shader::IR
