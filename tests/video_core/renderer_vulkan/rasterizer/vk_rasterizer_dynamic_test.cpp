// The dynamic state of draws: the HUD column layout, the gated commit of the
// scheduler's DynamicState (its Vulkan commands logged), and the derivation
// from guest registers on the real rasterizer.
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rasterizer_dynamic_fixture.h"
#include "rasterizer_fixture.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/rasterizer/vk_hud_layout.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_state.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"

namespace Vulkan {
namespace {

using HudLayout::Anchor;
using Item = DynamicState::Item;

// ---- HUD column layout ----

struct PlacementCase {
    const char* name;
    Anchor anchor;
    f32 width;
    f32 height;
    // The factor x distances are multiplied by. An aspect of 16:9 on 2560x1080 gives (16 / 9) /
    // (2560 / 1080) = 0.75, so a full-width HUD shrinks to 1920 columns.
    f32 scale;
    // Zero means no wide band, and the left and right anchors then pin to the target edges.
    // Otherwise the band is height times this value, centred: 1080 * 21 / 9 = 2520, which leaves
    // (3440 - 2520) / 2 = 460 columns on either side.
    f32 wide_aspect;
    f32 x;
    f32 expected;
};

TEST(HudLayoutTest, PlacementMapsByAnchor) {
    const PlacementCase cases[] = {
        // 16:9 HUD on 2560x1080: K = 0.75; the centred band is 320 to 2240.
        {"centre left edge", Anchor::Centre, 2560, 1080, 0.75f, 0, 0, 320},
        {"centre right edge", Anchor::Centre, 2560, 1080, 0.75f, 0, 2560, 2240},
        {"centre middle stays", Anchor::Centre, 2560, 1080, 0.75f, 0, 1280, 1280},
        {"left pinned to the target edge", Anchor::Left, 2560, 1080, 0.75f, 0, 0, 0},
        {"left squeezed", Anchor::Left, 2560, 1080, 0.75f, 0, 400, 300},
        {"right pinned to the target edge", Anchor::Right, 2560, 1080, 0.75f, 0, 2560, 2560},
        {"right squeezed", Anchor::Right, 2560, 1080, 0.75f, 0, 2160, 2260},
        // A 21:9 band of 2520 on 3440x1080: the left anchor pins to 460.
        {"left pinned to the wide band", Anchor::Left, 3440, 1080, 0.5f, 21.0f / 9.0f, 0, 460},
        {"right pinned to the wide band", Anchor::Right, 3440, 1080, 0.5f, 21.0f / 9.0f, 3440,
         2980},
        {"band no wider than the target", Anchor::Left, 1920, 1080, 0.5f, 4.0f, 0, 0},
        {"full is never moved", Anchor::Full, 2560, 1080, 0.75f, 0, 100, 100},
    };
    for (const PlacementCase& c : cases) {
        // Map scales the distance from the anchor's fixed point. The centre anchor keeps the
        // middle, so 0 becomes 1280 - 0.75 * 1280 = 320. The right anchor keeps the right edge, so
        // 2160 becomes 2560 - 0.75 * 400 = 2260. The full anchor returns x as it came, whatever
        // the scale.
        const HudLayout::Placement placement{.anchor = c.anchor,
                                             .width = c.width,
                                             .height = c.height,
                                             .scale = c.scale,
                                             .wide_aspect = c.wide_aspect};
        // The tolerance absorbs the rounding of f32 factors such as 21 / 9, which have no exact
        // binary form.
        EXPECT_NEAR(placement.Map(c.x), c.expected, 0.01f) << c.name;
    }
}

// One scissor span, given as left and right edges rather than as offset and width, with the edges
// expected after both the squeeze and the cut.
struct ColumnCase {
    const char* name;
    Anchor anchor;
    int left;
    int right;
    unsigned width;
    f32 scale;
    f32 wide_aspect;
    int expected_left;
    int expected_right;
};

// The span is first mapped by its anchor, then cut to that anchor's third of the squeezed picture.
// At K = 0.75 the picture is 1920 wide and a third is 640. The centre pass maps 0 to 2560 onto 320
// to 2240 and keeps the middle third, 960 to 1600.
TEST(HudLayoutTest, PassColumnsCutsEachPassToItsColumn) {
    const ColumnCase cases[] = {
        // A full-width scissor on 2560 wide with K = 0.75: each third placed.
        {"centre third", Anchor::Centre, 0, 2560, 2560, 0.75f, 0, 960, 1600},
        {"left third", Anchor::Left, 0, 2560, 2560, 0.75f, 0, 0, 640},
        {"right third", Anchor::Right, 0, 2560, 2560, 0.75f, 0, 1920, 2560},
        // A span inside the left third is placed and kept whole.
        {"span inside its column", Anchor::Left, 100, 500, 2560, 0.75f, 0, 75, 375},
        // A span crossing the column edge is cut there.
        {"span cut at the column edge", Anchor::Left, 600, 1200, 2560, 0.75f, 0, 450, 640},
        // A span wholly in another column ends empty, right never below left.
        {"span outside its column", Anchor::Right, 0, 400, 2560, 0.75f, 0, 1920, 1920},
    };
    for (const ColumnCase& c : cases) {
        // For the span 600 to 1200 with the left anchor, the mapping gives 450 to 900 and the
        // column ends at 640, hence 450 to 640. The span 0 to 400 with the right anchor maps to
        // 640 to 940, left of the column's start at 1920, so both edges end at 1920.
        const auto [left, right] =
            HudLayout::PassColumns(c.anchor, c.left, c.right, c.width, 1080, c.scale, c.wide_aspect);
        EXPECT_EQ(left, c.expected_left) << c.name;
        EXPECT_EQ(right, c.expected_right) << c.name;
    }
}

// ---- The commit, its Vulkan commands logged ----

// The commands a commit recorded, as text, in order. The logging entry points
// replace the dispatcher's for the test's lifetime and record nothing into
// the command buffer.
std::vector<std::string>* g_commit_log = nullptr;

// Needs g_commit_log to point at a live vector. The fixture sets it in SetUp and clears it in
// TearDown, so the logging entry points may run only between the two.
void Log(std::string text) {
    g_commit_log->push_back(std::move(text));
}

// Logs the count and the first width, enough to tell one list from another. The first element is
// read even for a count of 0, so the caller must pass real storage: the first commit of a fresh
// state logs "viewports 0 w0".
VKAPI_ATTR void VKAPI_CALL LogViewports(VkCommandBuffer, uint32_t count, const VkViewport* list) {
    Log(fmt::format("viewports {} w{}", count, list[0].width));
}
VKAPI_ATTR void VKAPI_CALL LogScissors(VkCommandBuffer, uint32_t count, const VkRect2D* list) {
    Log(fmt::format("scissors {} x{}", count, list[0].offset.x));
}
VKAPI_ATTR void VKAPI_CALL LogDepthTest(VkCommandBuffer, VkBool32 on) {
    Log(fmt::format("depth test {}", on));
}
VKAPI_ATTR void VKAPI_CALL LogDepthWrite(VkCommandBuffer, VkBool32 on) {
    Log(fmt::format("depth write {}", on));
}
// Enumerations are logged as their Vulkan numbers, so the expected texts hold 4 for
// VK_COMPARE_OP_GREATER.
VKAPI_ATTR void VKAPI_CALL LogCompareOp(VkCommandBuffer, VkCompareOp op) {
    Log(fmt::format("compare op {}", static_cast<int>(op)));
}
VKAPI_ATTR void VKAPI_CALL LogBoundsTest(VkCommandBuffer, VkBool32 on) {
    Log(fmt::format("bounds test {}", on));
}
VKAPI_ATTR void VKAPI_CALL LogBounds(VkCommandBuffer, float min, float max) {
    Log(fmt::format("bounds {} {}", min, max));
}
VKAPI_ATTR void VKAPI_CALL LogBiasEnable(VkCommandBuffer, VkBool32 on) {
    Log(fmt::format("bias enable {}", on));
}
// The clamp stands between the two factors, as in vkCmdSetDepthBias. A text of "bias 4 0 1" is
// constant 4, clamp 0 and slope 1.
VKAPI_ATTR void VKAPI_CALL LogBias(VkCommandBuffer, float constant, float clamp, float slope) {
    Log(fmt::format("bias {} {} {}", constant, clamp, slope));
}
VKAPI_ATTR void VKAPI_CALL LogStencilTest(VkCommandBuffer, VkBool32 on) {
    Log(fmt::format("stencil test {}", on));
}
// The face is logged as its bit mask: 1 is front, 2 is back, 3 is both. Of the operations only the
// fail op is logged, so a test that needs to see a changed op has to change that one.
VKAPI_ATTR void VKAPI_CALL LogStencilOp(VkCommandBuffer, VkStencilFaceFlags face, VkStencilOp fail,
                                        VkStencilOp, VkStencilOp, VkCompareOp) {
    Log(fmt::format("stencil op {} fail {}", face, static_cast<int>(fail)));
}
VKAPI_ATTR void VKAPI_CALL LogReference(VkCommandBuffer, VkStencilFaceFlags face, uint32_t value) {
    Log(fmt::format("reference {} {}", face, value));
}
VKAPI_ATTR void VKAPI_CALL LogWriteMask(VkCommandBuffer, VkStencilFaceFlags face, uint32_t value) {
    Log(fmt::format("write mask {} {}", face, value));
}
VKAPI_ATTR void VKAPI_CALL LogCompareMask(VkCommandBuffer, VkStencilFaceFlags face,
                                          uint32_t value) {
    Log(fmt::format("compare mask {} {}", face, value));
}
VKAPI_ATTR void VKAPI_CALL LogRestart(VkCommandBuffer, VkBool32 on) {
    Log(fmt::format("restart {}", on));
}
VKAPI_ATTR void VKAPI_CALL LogDiscard(VkCommandBuffer, VkBool32 on) {
    Log(fmt::format("discard {}", on));
}
VKAPI_ATTR void VKAPI_CALL LogCull(VkCommandBuffer, VkCullModeFlags mode) {
    Log(fmt::format("cull {}", mode));
}
VKAPI_ATTR void VKAPI_CALL LogFrontFace(VkCommandBuffer, VkFrontFace face) {
    Log(fmt::format("front face {}", static_cast<int>(face)));
}
// Only the first of the four constants is logged. A change in the others would show up as a
// further "blend" entry, but not in its text.
VKAPI_ATTR void VKAPI_CALL LogBlend(VkCommandBuffer, const float constants[4]) {
    Log(fmt::format("blend {}", constants[0]));
}
// Logs the attachment range and not the masks themselves, so a test sees that masks were recorded
// and for how many attachments.
VKAPI_ATTR void VKAPI_CALL LogWriteMasks(VkCommandBuffer, uint32_t first, uint32_t count,
                                         const VkColorComponentFlags*) {
    Log(fmt::format("color masks {} {}", first, count));
}
VKAPI_ATTR void VKAPI_CALL LogLineWidth(VkCommandBuffer, float width) {
    Log(fmt::format("line width {}", width));
}

// One instance and one scheduler serve the whole suite, while the state, the log and the counter
// belong to the fixture object. GoogleTest builds a new fixture object for each test, so every
// test starts from a default DynamicState with its items still to be recorded.
class DynamicStateCommitTest : public testing::Test {
protected:
    // Runs once before the suite's first test. The instance is released from its smart pointer
    // into a static raw pointer, so TearDownTestSuite has to delete it.
    static void SetUpTestSuite() {
        instance = VulkanTest::MakeInstance().release();
        scheduler = new Scheduler(*instance, false);
    }
    static void TearDownTestSuite() {
        // The order matters: pending work is finished first, then the scheduler goes, and last the
        // instance it was built on.
        scheduler->Finish();
        delete scheduler;
        delete instance;
    }

    void SetUp() override {
        // The dispatcher is a process-wide table of function pointers, so the whole table is
        // copied before any entry is replaced. An entry left replaced would send a later test's
        // commands to the log instead of the driver.
        saved = VULKAN_HPP_DEFAULT_DISPATCHER;
        auto& d = VULKAN_HPP_DEFAULT_DISPATCHER;
        d.vkCmdSetViewportWithCount = LogViewports;
        d.vkCmdSetScissorWithCount = LogScissors;
        d.vkCmdSetDepthTestEnable = LogDepthTest;
        d.vkCmdSetDepthWriteEnable = LogDepthWrite;
        d.vkCmdSetDepthCompareOp = LogCompareOp;
        d.vkCmdSetDepthBoundsTestEnable = LogBoundsTest;
        d.vkCmdSetDepthBounds = LogBounds;
        d.vkCmdSetDepthBiasEnable = LogBiasEnable;
        d.vkCmdSetDepthBias = LogBias;
        d.vkCmdSetStencilTestEnable = LogStencilTest;
        d.vkCmdSetStencilOp = LogStencilOp;
        d.vkCmdSetStencilReference = LogReference;
        d.vkCmdSetStencilWriteMask = LogWriteMask;
        d.vkCmdSetStencilCompareMask = LogCompareMask;
        d.vkCmdSetPrimitiveRestartEnable = LogRestart;
        d.vkCmdSetRasterizerDiscardEnable = LogDiscard;
        d.vkCmdSetCullMode = LogCull;
        d.vkCmdSetFrontFace = LogFrontFace;
        d.vkCmdSetBlendConstants = LogBlend;
        // The last replacements follow the same pattern. A command the commit gains later needs an
        // entry here too, or it goes to the real command buffer and is missing from the expected
        // lists.
        d.vkCmdSetColorWriteMaskEXT = LogWriteMasks;
        d.vkCmdSetLineWidth = LogLineWidth;
        g_commit_log = &log;
    }
    void TearDown() override {
        // The real entry points come back before the log pointer is cleared, so no logging
        // function is reachable once the pointer is null.
        VULKAN_HPP_DEFAULT_DISPATCHER = saved;
        g_commit_log = nullptr;
    }

    // Commits with the support set given; counts the getter's calls.
    std::vector<std::string> Commit(DynamicStateSupport support) {
        // Cleared on every call, so the returned list holds this commit's commands alone. The
        // getter counter is not cleared and adds up over the commits of a test.
        log.clear();
        // The scheduler is passed as a getter, not as a reference, so the commit asks for it only
        // when it has something to record. A commit with nothing to do need not touch the
        // scheduler.
        state.CommitWith(support.depth_bounds, support.color_write_mask, support.feedback_loop,
                         [this]() -> Scheduler& {
                             ++getter_calls;
                             return *scheduler;
                         });
        return log;
    }

    static inline Instance* instance = nullptr;
    static inline Scheduler* scheduler = nullptr;
    // Holds the dispatcher table as it was before SetUp, until TearDown puts it back.
    vk::DispatchLoaderDynamic saved;
    std::vector<std::string> log;
    DynamicState state;
    u32 getter_calls = 0;
};

constexpr DynamicStateSupport kNoSupport{};
constexpr DynamicStateSupport kFullSupport{
    .depth_bounds = true, .color_write_mask = true, .feedback_loop = true};

TEST_F(DynamicStateCommitTest, IdenticalStateRecordsNothing) {
    // On a fresh state every item is dirty, but the compare op, the bias values, the depth bounds
    // and the stencil values wait behind switches that are off. That leaves the twelve entries
    // below.
    const std::vector<std::string> first = Commit(kNoSupport);
    // Every ungated item once, through one getter call each.
    const std::vector<std::string> expected{
        "viewports 0 w0", "scissors 0 x0", "depth test 0", "depth write 0", "bias enable 0",
        "stencil test 0", "restart 0",     "discard 0",    "cull 0",        "front face 0",
        "blend 0",        "line width 1"};
    EXPECT_EQ(first, expected);
    // The counter equals the number of commands, so the getter ran once per recorded command and
    // not for the items that were skipped.
    EXPECT_EQ(getter_calls, expected.size());

    // Both lists differ from the empty ones committed before, so exactly these two commands follow
    // and nothing else is repeated.
    state.SetViewports(std::array{vk::Viewport{0, 0, 64, 64, 0, 1}});
    state.SetScissors(std::array{vk::Rect2D{{0, 0}, {64, 64}}});
    EXPECT_EQ(Commit(kNoSupport), (std::vector<std::string>{"viewports 1 w64", "scissors 1 x0"}));
    // The same lists and values again mark nothing.
    state.SetViewports(std::array{vk::Viewport{0, 0, 64, 64, 0, 1}});
    state.SetScissors(std::array{vk::Rect2D{{0, 0}, {64, 64}}});
    // The first commit already recorded a line width of 1, so setting 1 again leaves the item
    // clean. Set compares with the stored value before it marks anything dirty.
    state.Set(Item::kLineWidth, state.line_width, 1.0f);
    EXPECT_TRUE(Commit(kNoSupport).empty());
    // A NaN never equals itself: recorded at every commit.
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    for (int i = 0; i < 2; ++i) {
        // The comparison is by value, and NaN compares unequal even to a stored NaN. The second
        // round therefore marks the item dirty again although its bits did not change. The cost is
        // a repeated command, not a lost one.
        state.Set(Item::kBlendConstants, state.blend_constants, std::array{nan, 0.f, 0.f, 0.f});
        EXPECT_EQ(Commit(kNoSupport), (std::vector<std::string>{"blend nan"}));
    }
}

TEST_F(DynamicStateCommitTest, GatedItemsWaitForTheirGate) {
    // Drains the ungated items, so that whatever the next commits record comes from the calls
    // below.
    Commit(kNoSupport);
    state.Set(Item::kDepthCompareOp, state.depth_compare_op, vk::CompareOp::eLess);
    state.Set(Item::kDepthBias, state.depth_bias, DynamicState::DepthBias{4, 0, 1});
    state.Set(Item::kStencilFrontReference, state.stencil_front_reference, 7u);
    // An item whose gate is closed is neither recorded nor forgotten. If the commit cleared these
    // bits, the values would be missing once the tests are switched on, as checked further down.
    EXPECT_TRUE(Commit(kNoSupport).empty());
    EXPECT_TRUE(state.IsDirty(Item::kDepthCompareOp));
    EXPECT_TRUE(state.IsDirty(Item::kDepthBias));
    EXPECT_TRUE(state.IsDirty(Item::kStencilFrontReference));

    // The latest compare op goes out once the depth test is on.
    state.Set(Item::kDepthCompareOp, state.depth_compare_op, vk::CompareOp::eGreater);
    // Opens three gates at once. The earlier eLess was overwritten by eGreater while the gate was
    // closed, so one compare op goes out, number 4. The references differ, 7 in front and 0
    // behind, and need a command for each face.
    state.Set(Item::kDepthTestEnabled, state.depth_test_enabled, true);
    state.Set(Item::kDepthBiasEnabled, state.depth_bias_enabled, true);
    state.Set(Item::kStencilTestEnabled, state.stencil_test_enabled, true);
    // The stencil items kept their bits since the first commit: all go out
    // now, paired where both faces agree.
    EXPECT_EQ(Commit(kNoSupport),
              (std::vector<std::string>{"depth test 1", "compare op 4", "bias enable 1",
                                        "bias 4 0 1", "stencil test 1", "stencil op 3 fail 0",
                                        "reference 1 7", "reference 2 0", "write mask 3 0",
                                        "compare mask 3 0"}));
    // Still waiting: the bounds for their test, the feedback loop for support.
    EXPECT_EQ(state.dirty, (1u << Item::kDepthBounds) | (1u << Item::kFeedbackLoopAspect));
}

// Vulkan takes a face mask with each stencil command, so equal changes to both faces can share one
// command with mask 3. These cases cover a shared change, a change of one face and two differing
// changes.
TEST_F(DynamicStateCommitTest, StencilPairsShareOneCommandWhenEqual) {
    state.Set(Item::kStencilTestEnabled, state.stencil_test_enabled, true);
    // With the stencil test on, this commit also records the stencil values and clears their bits.
    // Without it they would turn up in the lists below.
    Commit(kNoSupport);
    // Both faces changed to the same values: one command each, mask 3.
    const StencilOps replace{.fail_op = vk::StencilOp::eReplace};
    // Front and back are separate items, and each Set marks its own bit. The commit merges them
    // when both are dirty and hold the same value: eReplace is number 2, hence "stencil op 3 fail
    // 2".
    state.Set(Item::kStencilFront, state.stencil_front, replace);
    state.Set(Item::kStencilBack, state.stencil_back, replace);
    state.Set(Item::kStencilFrontWriteMask, state.stencil_front_write_mask, 0xFFu);
    state.Set(Item::kStencilBackWriteMask, state.stencil_back_write_mask, 0xFFu);
    EXPECT_EQ(Commit(kNoSupport),
              (std::vector<std::string>{"stencil op 3 fail 2", "write mask 3 255"}));
    // Only the back changed: mask 2. Both changed but differing: 1 then 2.
    state.Set(Item::kStencilBackCompareMask, state.stencil_back_compare_mask, 0x0Fu);
    state.Set(Item::kStencilFrontReference, state.stencil_front_reference, 1u);
    state.Set(Item::kStencilBackReference, state.stencil_back_reference, 2u);
    // The references come out before the compare mask although they were set after it. The commit
    // walks the items in its own order and does not follow the order of the Set calls.
    EXPECT_EQ(Commit(kNoSupport), (std::vector<std::string>{"reference 1 1", "reference 2 2",
                                                            "compare mask 2 15"}));
}

// Optional items behave in two ways when the device lacks them. Depth bounds and color write masks
// lose their dirty bits without a command, while the feedback loop aspect keeps its bit.
TEST_F(DynamicStateCommitTest, DeviceSupportDecidesTheOptionalItems) {
    struct Case {
        const char* name;
        DynamicStateSupport support;
        std::vector<std::string> expected;
        bool feedback_still_dirty;
    };
    const Case cases[] = {
        {"without support", kNoSupport, {}, true},
        {"with support",
         kFullSupport,
         {"bounds test 1", "bounds 0.25 0.5", "color masks 0 8"},
         false},
    };
    for (const Case& c : cases) {
        // A new state makes every item dirty again, so the cases do not depend on each other. The
        // commit after it drains the defaults under the same support set as the commit under test.
        state = DynamicState{};
        Commit(c.support);
        state.Set(Item::kDepthBoundsTestEnabled, state.depth_bounds_test_enabled, true);
        state.Set(Item::kDepthBounds, state.depth_bounds, DynamicState::DepthBounds{0.25f, 0.5f});
        // Only the first mask names a component and the other seven are zero. The whole array is
        // still recorded in one command, logged as "color masks 0 8".
        state.Set(Item::kColorWriteMasks, state.color_write_masks,
                  std::array<vk::ColorComponentFlags, 8>{vk::ColorComponentFlagBits::eR});
        state.Set(Item::kFeedbackLoopAspect, state.feedback_loop_aspect, u8{1});
        std::vector<std::string> recorded = Commit(c.support);
        if (!c.support.depth_bounds) {
            // Dropped: the bits are gone though nothing was recorded.
            EXPECT_TRUE(recorded.empty()) << c.name;
            EXPECT_FALSE(state.IsDirty(Item::kDepthBoundsTestEnabled)) << c.name;
            EXPECT_FALSE(state.IsDirty(Item::kDepthBounds)) << c.name;
            EXPECT_FALSE(state.IsDirty(Item::kColorWriteMasks)) << c.name;
        } else {
            EXPECT_EQ(recorded, c.expected) << c.name;
        }
        // The feedback loop command is not among the logged ones, so its dirty bit is what shows
        // whether the commit dealt with it.
        EXPECT_EQ(state.IsDirty(Item::kFeedbackLoopAspect), c.feedback_still_dirty) << c.name;
    }
}

// The middle commit shows that the state was clean, so the twelve commands at the end come from
// the invalidation alone. They are the ungated items of a first commit; the gated ones are dirty
// too but still wait.
TEST_F(DynamicStateCommitTest, InvalidateRecordsEverythingAgain) {
    Commit(kNoSupport);
    EXPECT_TRUE(Commit(kNoSupport).empty());
    state.Invalidate();
    EXPECT_EQ(state.dirty, DynamicState::kAllItems);
    EXPECT_EQ(Commit(kNoSupport).size(), 12u);
}

// A draw's vertex input is recorded when it differs from the last recorded
// one, and again after an invalidation, which also forgets the pipeline the
// draws left bound.
TEST(DynamicStateVertexInputTest, RecordedWhenChangedOrAfterAnInvalidation) {
    using Binding = vk::VertexInputBindingDescription2EXT;
    using Attribute = vk::VertexInputAttributeDescription2EXT;
    // The two binding lists differ in their stride alone, so a comparison that looked only at the
    // number of bindings or at their slots would miss the change.
    const std::vector<Binding> one{Binding{.binding = 0, .stride = 16, .divisor = 1}};
    const std::vector<Binding> wider{Binding{.binding = 0, .stride = 32, .divisor = 1}};
    const std::vector<Attribute> position{
        Attribute{.location = 0, .binding = 0, .format = vk::Format::eR32G32B32A32Sfloat}};
    DynamicState state;
    // An arbitrary non-null handle that is never passed to Vulkan. It is there so that the
    // invalidation step can show it being forgotten.
    state.graphics_pipeline = vk::Pipeline{reinterpret_cast<VkPipeline>(u64{0x10})};
    struct Step {
        const char* name;
        std::vector<Binding> bindings;
        std::vector<Attribute> attributes;
        bool invalidate_first;
        bool recorded;
    };
    // The steps share one state and depend on their order, since each is compared with the last
    // recorded input. In the last step the lists are empty both before and after, yet they must be
    // recorded, so an invalidation cannot be expressed by just emptying the remembered lists.
    const Step steps[] = {
        {"the first", one, position, false, true},
        {"the same", one, position, false, false},
        {"another stride", wider, position, false, true},
        {"one attribute fewer", wider, {}, false, true},
        {"none at all", {}, {}, false, true},
        {"none again", {}, {}, false, false},
        {"after an invalidation", {}, {}, true, true},
    };
    for (const Step& step : steps) {
        if (step.invalidate_first) {
            state.Invalidate();
            EXPECT_FALSE(state.graphics_pipeline) << step.name;
        }
        // The call both answers and remembers: a true result makes these lists the ones the next
        // step is compared with. Asking twice for the same draw would give false the second time.
        EXPECT_EQ(state.RecordsVertexInput(step.bindings, step.attributes), step.recorded)
            << step.name;
    }
}

// ---- Helpers of the derivation ----

TEST(DynamicStateHelpersTest, DepthBiasUnitFollowsTheHostPrecision) {
    struct Case {
        const char* name;
        u32 fmt_cntl;
        vk::Format host;
        f32 expected;
    };
    const Case cases[] = {
        {"16-bit guest on D32", 0xF0, vk::Format::eD32Sfloat, 256.0f},
        {"16-bit guest on D32S8", 0xF0, vk::Format::eD32SfloatS8Uint, 256.0f},
        {"16-bit guest on D16", 0xF0, vk::Format::eD16Unorm, 1.0f},
        {"24-bit guest on D16", 0xE8, vk::Format::eD16Unorm, 1.0f / 256.0f},
        {"float guest format", 0x1F0, vk::Format::eD32Sfloat, 1.0f},
        {"non-negative bit count", 0x10, vk::Format::eD32Sfloat, 1.0f},
        {"unknown host format", 0xF0, vk::Format::eR8Unorm, 1.0f},
    };
    for (const Case& c : cases) {
        // The low byte of the guest format is a signed bit count: 0xF0 is -16 and 0xE8 is -24. The
        // scale is two to the host bits minus the guest bits, with D32 counted as 24: 2^(24 - 16)
        // = 256, and for D16 2^(16 - 24) = 1 / 256. A float guest format, a non-negative count or
        // an unknown host format gives 1.
        EXPECT_EQ(DepthBiasUnitScale(c.fmt_cntl, HostDepthBits(c.host)), c.expected) << c.name;
    }
}

TEST(DynamicStateHelpersTest, ViewportsAndLinesStayInsideTheDeviceLimits) {
    // Limits filled in by hand keep the expected numbers independent of the device the tests run
    // on.
    vk::PhysicalDeviceLimits limits{};
    limits.maxViewportDimensions = std::array<u32, 2>{4096, 4096};
    limits.viewportBoundsRange = std::array<f32, 2>{-8192.0f, 8191.0f};
    limits.lineWidthRange = std::array<f32, 2>{1.0f, 64.0f};
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    struct Case {
        const char* name;
        vk::Viewport in;
        bool unrestricted;
        vk::Viewport expected;
    };
    const Case cases[] = {
        {"valid unchanged", {10, 20, 100, -50, 0, 1}, false, {10, 20, 100, -50, 0, 1}},
        {"negative width keeps its span", {100, 0, -60, 10, 0, 1}, false, {40, 0, 60, 10, 0, 1}},
        {"non-finite values", {nan, inf, nan, -inf, nan, nan}, false, {0, 0, 1, 1, 0, 1}},
        {"too large", {0, 0, 1e9f, -1e9f, 0, 1}, false, {0, 0, 4096, -4096, 0, 1}},
        {"outside the bounds", {-1e6f, 8000, 100, 500, 0, 1}, false, {-8192, 8000, 100, 191, 0, 1}},
        {"depths clamped", {0, 0, 1, 1, 3, -2}, false, {0, 0, 1, 1, 1, 0}},
        {"depths unrestricted", {0, 0, 1, 1, -3, 2}, true, {0, 0, 1, 1, -3, 2}},
    };
    for (const Case& c : cases) {
        // A negative width becomes a positive one over the same span: 100 - 60 = 40, so x is 40
        // and the width 60. A height keeps its sign, so -1e9 becomes -4096. The bounds are applied
        // to the far edge as well: y 8000 leaves 8191 - 8000 = 191 of a height of 500.
        const vk::Viewport out = ClampViewport(c.in, limits, c.unrestricted);
        EXPECT_EQ(out, c.expected) << c.name << ": " << out.x << " " << out.y << " " << out.width
                                   << " " << out.height << " " << out.minDepth << " "
                                   << out.maxDepth;
    }
    // The flag says whether widths other than 1 may be used. Without it the result is 1 whatever
    // the input; with it the width is clamped to the range, so 0 gives 1 and 8191.875 gives 64.
    EXPECT_EQ(ClampLineWidth(5.0f, limits, false), 1.0f);
    EXPECT_EQ(ClampLineWidth(5.0f, limits, true), 5.0f);
    EXPECT_EQ(ClampLineWidth(8191.875f, limits, true), 64.0f);
    EXPECT_EQ(ClampLineWidth(0.0f, limits, true), 1.0f);
}

TEST(DynamicStateHelpersTest, DepthProbeFollowsItsFile) {
    // The process id in the name keeps test processes that run at the same time from sharing the
    // file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / fmt::format("depth-probe-{}", ::getpid());
    // The temporary stream truncates the file and is closed at the end of the statement, so the
    // text is on file before the next ModeFor call.
    const auto write = [&path](const char* text) { std::ofstream{path} << text; };
    DepthCompareProbe probe{path.string()};
    // The probe is handed its time as an argument, so the test steps through the reread interval
    // by adding to this value and needs no sleep.
    const auto start = DepthCompareProbe::Clock::now();

    // No file: Equal for everyone.
    EXPECT_EQ(probe.ModeFor(1, 2, start), 0u);
    write("2\n");
    // Not read again within 250 ms.
    EXPECT_EQ(probe.ModeFor(1, 2, start + std::chrono::milliseconds{100}), 0u);
    // By now the interval has passed and the file is read. It lists no hashes, so mode 2 applies
    // to any pair of shaders.
    EXPECT_EQ(probe.ModeFor(1, 2, start + std::chrono::milliseconds{300}), 2u);
    // Mode 4 with a bias of 3 units for one hash, cut to 32 bits.
    write("4\n3\n1abcdef01\n");
    const auto later = start + std::chrono::milliseconds{700};
    // The lines are the mode, the bias and then the hashes. The listed 1abcdef01 is 33 bits long
    // and is cut to abcdef01. A match in either argument is enough, as the next calls show, while
    // a pair with neither hash gets 0.
    EXPECT_EQ(probe.ModeFor(0xabcdef01, 0, later), 4u);
    EXPECT_EQ(g_depth_probe_bias.load(), 3);
    EXPECT_EQ(probe.ModeFor(0, 0xabcdef01, later), 4u);
    EXPECT_EQ(probe.ModeFor(5, 6, later), 0u);
    // A larger mode reads as 0.
    write("9\n");
    EXPECT_EQ(probe.ModeFor(1, 2, later + std::chrono::milliseconds{300}), 0u);
    std::filesystem::remove(path);
    // The bias is a global, so it is set back for the tests that follow.
    g_depth_probe_bias = 0;
}

} // namespace

// ---- The derivation on the real rasterizer ----

namespace {
namespace R = AmdGpu::Reg;
}

TEST_F(RasterizerDynamicTest, IdenticalDrawsRecordNothing) {
    Derive();
    // The first derivation may record commands, so the sequence is read after it. The second one
    // sees the same registers and must leave the number unchanged.
    const u64 records = scheduler->RecordSequence();
    Derive();
    EXPECT_EQ(scheduler->RecordSequence(), records);
}

TEST_F(RasterizerDynamicTest, ScissorWithNegativeCornerStartsAtZero) {
    // A negative window offset moves the window and generic scissors' corner
    // left of and above the target.
    Set(R::PaScWindowOffset, Corner(-8, -4));
    // Zero also leaves the register's offset-disable bit clear, so the window offset applies to
    // the window scissor.
    Set(R::PaScWindowScissorTl, 0);
    Set(R::PaScScreenScissorTl, Corner(-8, -4));
    Set(R::PaScScreenScissorBr, Corner(40, 30));
    const DynamicState& unscaled = Derive();
    ASSERT_EQ(unscaled.num_scissors, 1u);
    // Clamping the corner must not move the far edge. The extent is 40x30, measured from zero, and
    // not the 48x34 between the original corners.
    EXPECT_EQ(unscaled.scissors[0], (vk::Rect2D{{0, 0}, {40, 30}}));

    Draw().scene_scale = {0.5f, 0.5f};
    const DynamicState& scaled = Derive();
    EXPECT_EQ(scaled.scissors[0], (vk::Rect2D{{0, 0}, {20, 15}}));
    // From x 1 to 4 at half scale: offset lroundf(0.5) = 1, right 2.
    Set(R::PaScScreenScissorTl, Corner(1, 0));
    Set(R::PaScScreenScissorBr, Corner(4, 4));
    // Both edges are scaled and rounded, and the extent is their difference: 2 - 1 = 1. Scaling
    // the width instead would give lroundf(3 * 0.5) = 2 and reach past the right edge.
    EXPECT_EQ(Derive().scissors[0], (vk::Rect2D{{1, 0}, {1, 2}}));
}

TEST_F(RasterizerDynamicTest, ClipControlBitsSelectDepthRangeAndDiscard) {
    struct Case {
        const char* name;
        u32 clip;
        f32 min_depth;
        bool discard;
    };
    const Case cases[] = {
        {"GL clip space", 0, 0.0f, false},
        {"DX clip space draws", 1u << 19, 0.5f, false},
        {"rasterization kill", 1u << 22, 0.0f, true},
    };
    for (const Case& c : cases) {
        // GL clip depth runs from -1 to 1, so the near depth is the offset minus the scale. With
        // bit 19 it runs from 0 to 1 and the near depth is the offset itself. The far depth is
        // offset plus scale in both, so the expected 0, 0.5 and 1 fit a scale and an offset of
        // 0.5.
        Set(R::PaClClipCntl, c.clip);
        const DynamicState& state = Derive();
        EXPECT_EQ(state.viewports[0].minDepth, c.min_depth) << c.name;
        EXPECT_EQ(state.viewports[0].maxDepth, 1.0f) << c.name;
        EXPECT_EQ(state.rasterizer_discard_enabled, c.discard) << c.name;
    }
}

TEST_F(RasterizerDynamicTest, GarbageViewportAndLineRegistersStayValid) {
    const vk::PhysicalDeviceLimits& limits = instance->GetProperties().limits;
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    // Each row holds the x scale, x offset, y scale and y offset. In turn they give a negative
    // width, values that are not numbers, sums that overflow f32 since twice 3e38 exceeds its
    // range, and a size of almost zero.
    const std::array<std::array<f32, 4>, 4> garbage{{
        {-32, 32, 32, 32},
        {nan, nan, nan, nan},
        {3e38f, -3e38f, 3e38f, 3e38f},
        {1e-30f, 0, -1e-30f, 0},
    }};
    for (const auto& v : garbage) {
        SetViewport(v[0], v[1], v[2], v[3]);
        Set(R::PaSuLineCntl, 0xFFFF);
        const DynamicState& state = Derive();
        const vk::Viewport& out = state.viewports[0];
        EXPECT_TRUE(std::isfinite(out.x) && std::isfinite(out.y)) << v[0];
        // Vulkan demands a width above zero but allows a negative height, which flips the image.
        // That is why the height is checked by its magnitude.
        EXPECT_GT(out.width, 0.0f) << v[0];
        EXPECT_LE(out.width, static_cast<f32>(limits.maxViewportDimensions[0])) << v[0];
        EXPECT_LE(std::abs(out.height), static_cast<f32>(limits.maxViewportDimensions[1]));
        EXPECT_GE(out.x, limits.viewportBoundsRange[0]);
        // The right edge is checked apart from x, because both x and the width can be within their
        // own limits while their sum is not.
        EXPECT_LE(out.x + out.width, limits.viewportBoundsRange[1]);
        EXPECT_GE(state.line_width, limits.lineWidthRange[0]);
        EXPECT_LE(state.line_width, limits.lineWidthRange[1]);
    }
    // The commands reach the device at the scheduler's finish; the
    // validation layer reports any value it refuses.
    scheduler->Finish();
}

TEST_F(RasterizerDynamicTest, RestartIndexOtherThanAllOnesDrawsWithoutRestart) {
    Set(R::VgtPrimitiveType, 6);
    // Vulkan has no restart index to set; it is the all-ones value of the index type. A guest
    // index of 0x1234 cannot be expressed that way, so the draw must go out with restart off, or
    // an ordinary all-ones index would cut the primitive.
    Set(R::VgtMultiPrimIbResetEn, 1);
    Set(R::VgtMultiPrimIbResetIndx, 0xFFFF);
    EXPECT_TRUE(Derive(true).primitive_restart_enabled);
    Set(R::VgtMultiPrimIbResetIndx, 0x1234);
    EXPECT_FALSE(Derive(true).primitive_restart_enabled);
    // A non-indexed draw does not read the index.
    EXPECT_TRUE(Derive(false).primitive_restart_enabled);
}

TEST_F(RasterizerDynamicTest, StencilReplaceUsesTheOpValue) {
    // Stencil on with a depth buffer, Equal front and back.
    Set(R::DbStencilInfo, 1);
    // The formats and base addresses make the stencil and depth buffers count as present. The low
    // bit of the depth control switches the stencil test on, and the 2 at bit 8 is the front
    // compare function, Equal.
    Set(R::DbStencilReadBase, 0x100);
    Set(R::DbZInfo, 3);
    Set(R::DbZReadBase, 0x100);
    Set(R::DbDepthControl, 1u | (2u << 8));
    // Front: pass op ReplaceOp (4); test value 5, compare 0xF0, write 0x0F, op value 7.
    Set(R::DbStencilControl, 4u << 4);
    Set(R::DbStencilRefMask, 5u | (0xF0u << 8) | (0x0Fu << 16) | (7u << 24));
    const DynamicState& state = Derive();
    ASSERT_TRUE(state.stencil_test_enabled);
    EXPECT_EQ(state.stencil_front.pass_op, vk::StencilOp::eReplace);
    EXPECT_EQ(state.stencil_front.compare_op, vk::CompareOp::eEqual);
    // Vulkan has a single reference for both the comparison and the replace op, while the guest
    // has a test value and an op value. With a replacing pass op the op value 7 wins over the test
    // value 5. Under the compare mask 0xF0 both are 0, so the comparison comes out the same here.
    EXPECT_EQ(state.stencil_front_reference, 7u);
    EXPECT_EQ(state.stencil_front_compare_mask, 0xF0u);
    EXPECT_EQ(state.stencil_front_write_mask, 0x0Fu);
    // Without BACKFACE_ENABLE the back face is the front one.
    EXPECT_EQ(state.stencil_back, state.stencil_front);
    EXPECT_EQ(state.stencil_back_reference, 7u);
    // A stencil clear writes nothing through the draw.
    Set(R::DbRenderControl, 2);
    // The register still asks for the write mask 0x0F; the clear bit overrides it.
    EXPECT_EQ(Derive().stencil_front_write_mask, 0u);
}

TEST_F(RasterizerDynamicTest, DepthBiasOfSixteenBitUnitsScalesOnD32) {
    Set(R::DbZInfo, 3);
    Set(R::DbZReadBase, 0x100);
    // Bits 1 and 2 switch on the depth test and depth writes, and the 1 at bit 4 selects the LESS
    // comparison.
    Set(R::DbDepthControl, 0x2 | 0x4 | (1u << 4));
    Set(R::PaSuScModeCntl, 1u << 11);
    Set(R::PaSuPolyOffsetDbFmtCntl, 0xF0);
    SetFloat(R::PaSuPolyOffsetDbFmtCntl + 1, 0.0f);
    // The guest slope is in sixteenths, so 32 becomes a slope factor of 2. The next register holds
    // the constant, which is scaled by the unit of the format: -16 * 256 = -4096 on a 32-bit float
    // depth buffer.
    SetFloat(R::PaSuPolyOffsetDbFmtCntl + 2, 32.0f);
    SetFloat(R::PaSuPolyOffsetDbFmtCntl + 3, -16.0f);
    const DynamicState& state = Derive();
    EXPECT_TRUE(state.depth_bias_enabled);
    EXPECT_EQ(state.depth_bias.constant_factor, -16.0f * 256.0f);
    EXPECT_EQ(state.depth_bias.slope_factor, 2.0f);
    // Switched off from another thread: no bias.
    Rasterizer::depth_bias_off = 1;
    EXPECT_FALSE(Derive().depth_bias_enabled);
    // The switch is a static of the rasterizer and outlives this test, so it has to be put back.
    Rasterizer::depth_bias_off = 0;
}

TEST_F(RasterizerDynamicTest, HudPlacementSqueezesViewportAndScissor) {
    // A 2560x1080 HUD target with 16:9: K = 0.75, centre anchor.
    Set(R::PaScScreenScissorBr, Corner(2560, 1080));
    // Scale and offset of 1280 span x from 0 to 2560. The centre anchor maps that to 320 through
    // 2240, hence a width of 1920.
    SetViewport(1280, 1280, 540, 540);
    Draw().hud_column_scale = 0.75f;
    Draw().hud_target_width = 2560;
    Draw().hud_target_height = 1080;
    Set(R::PaScScreenScissorTl, Corner(100, 0));
    const DynamicState& state = Derive();
    EXPECT_FLOAT_EQ(state.viewports[0].x, 320.0f);
    EXPECT_FLOAT_EQ(state.viewports[0].width, 1920.0f);
    // The scissor from 100: placed to lroundf(1280 - 0.75 * 1180) = 395.
    EXPECT_EQ(state.scissors[0].offset.x, 395);
    // The right edge 2560 maps to 2240, and the extent is what remains after the placed left edge:
    // 2240 - 395 = 1845.
    EXPECT_EQ(state.scissors[0].extent.width, 2240u - 395u);
    // A scissor over the whole target keeps its clip.
    Set(R::PaScScreenScissorTl, 0);
    // Squeezed like the others it would run from 320 to 2240. Because it covers the whole target
    // it is left alone.
    EXPECT_EQ(Derive().scissors[0], (vk::Rect2D{{0, 0}, {2560, 1080}}));
}

// A draw whose viewport inputs are those of the draw before takes the lists
// derived then; each input below, changed alone after such a draw, gives the
// lists a derivation from scratch gives, and they differ from the first.
TEST_F(RasterizerDynamicTest, ViewportsFollowEveryInputTheyAreDerivedFrom) {
    using Lists = std::pair<std::vector<vk::Viewport>, std::vector<vk::Rect2D>>;
    // Returns copies, since the next derivation changes the scheduler's state. Only the entries
    // within the counts are taken, so leftovers behind them cannot affect a comparison.
    const auto derive = [this] {
        DeriveViewports();
        const DynamicState& state = scheduler->GetDynamicState();
        return Lists{{state.viewports.begin(), state.viewports.begin() + state.num_viewports},
                     {state.scissors.begin(), state.scissors.begin() + state.num_scissors}};
    };
    struct Case {
        // The change runs between two derivations and must alter the resulting lists. Where an
        // input matters only in combination with others, the change first sets those up.
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"viewport scale", [&] { SetFloat(R::PaClVportXScale, 16.0f); }},
        {"viewport depth", [&] { SetFloat(R::PaClVportXScale + 5, 0.25f); }},
        {"last viewport", [&] { SetFloat(R::PaClVportXScale + 6 * 15, 8.0f); }},
        {"viewport scissor",
         [&] {
             // The viewport scissor is ignored until this mode bit is set, so the bit and the
             // scissor corner change together.
             Set(R::PaScModeCntl0, 2);
             Set(R::PaScVportScissor0Tl + 1, Corner(16, 16));
         }},
        {"screen scissor", [&] { Set(R::PaScScreenScissorTl, Corner(4, 4)); }},
        {"window offset",
         [&] {
             Set(R::PaScWindowScissorTl, 0);
             Set(R::PaScWindowOffset, Corner(2, 2));
         }},
        {"window scissor",
         [&] { Set(R::PaScWindowScissorBr, Corner(20, 20)); }},
        {"generic scissor", [&] { Set(R::PaScGenericScissorTl, Corner(6, 0)); }},
        {"transform control", [&] { Set(R::PaClVteCntl, 0x3C); }},
        {"clip control", [&] { Set(R::PaClClipCntl, 1u << 16); }},
        {"primitive type", [&] { Set(R::VgtPrimitiveType, 17); }},
        {"scene scale", [&] { Draw().scene_scale = {0.5f, 0.5f}; }},
        {"jitter", [&] { Draw().jitter = u64{FloatBits(0.5f)} << 32 | FloatBits(0.25f); }},
        {"HUD column scale",
         [&] {
             // The column scale needs the size of the HUD target to place anything, so the three
             // fields are set together.
             Draw().hud_target_width = 64;
             Draw().hud_target_height = 16;
             Draw().hud_column_scale = 0.5f;
         }},
        {"HUD anchor",
         [&] {
             Draw().hud_target_width = 64;
             Draw().hud_target_height = 16;
             Draw().hud_column_scale = 0.5f;
             // Deriving here makes the HUD setup the remembered input. The anchor is then the one
             // thing that differs at the next derivation, so a comparison that left it out would
             // be caught.
             DeriveViewports();
             Draw().hud_mode = 1;
         }},
        {"HUD columns",
         [&] {
             Draw().hud_target_width = 64;
             Draw().hud_target_height = 16;
             Draw().hud_column_scale = 0.5f;
             Draw().hud_mode = 2;
             // As for the anchor, the setup is derived first so that only the split flag is new.
             DeriveViewports();
             Draw().hud_split = true;
         }},
        {"shadow-clear quad",
         [&] {
             Draw().current_vs_hash = 0xa7fbc2a8;
             // The shader hash is taken in by this derivation, which leaves the static flag as the
             // only new input.
             DeriveViewports();
             Rasterizer::shadow_clear_far = 1;
         }},
    };
    const AmdGpu::Regs saved = *regs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *regs = saved;
        // The fields of the draw are not part of the saved registers, and neither is the static
        // flag below, so each case has to undo what an earlier one set.
        auto& draw = Draw();
        draw.scene_scale = {};
        draw.jitter = 0;
        draw.hud_column_scale = 1.0f;
        draw.hud_target_width = 0;
        draw.hud_target_height = 0;
        draw.hud_mode = 0;
        draw.hud_split = false;
        draw.current_vs_hash = 0;
        Rasterizer::shadow_clear_far = 0;
        const Lists before = derive();
        c.change();
        const Lists after = derive();
        // Drops the remembered inputs, so the next derivation starts from scratch. An input
        // missing from the comparison would leave stale lists in "after" and make the two differ.
        Draw().viewport_inputs_valid = false;
        EXPECT_EQ(after, derive());
        // Guards the case itself: if the change had no effect on the lists, the check above would
        // pass without proving anything.
        EXPECT_NE(after, before);
    }
    Rasterizer::shadow_clear_far = 0;
}

// With the small-draw jitter at its default (on), a draw of at most six
// indices and one instance into the scene depth is jittered only when it tests
// depth as scene geometry does; larger draws into the scene depth always are,
// draws into another depth target never (no pixel shader is listed).
TEST_F(RasterizerDynamicTest, SmallSceneDrawsAreJitteredWhenTheyTestDepthAsTheSceneDoes) {
    constexpr f32 kJitterX = 0.25f;
    constexpr f32 kJitterY = 0.5f;
    TemporalUpscaler& upscaler = rasterizer->GetUpscaler();
    upscaler.enabled = true;
    // The two jitter offsets are packed as float bits into one 64-bit value, x in the low half and
    // y in the high half.
    upscaler.jitter = u64{FloatBits(kJitterY)} << 32 | FloatBits(kJitterX);
    constexpr Common::SlotId kSceneDepth{3};
    rasterizer->GetCameraMotion().scene_depth = kSceneDepth;

    constexpr u32 kTest = 1u << 1, kWrite = 1u << 2;
    // The depth function is a field starting at bit 4: 1 is LESS, 2 is EQUAL and 7 is ALWAYS.
    constexpr u32 kLess = 1u << 4, kEqual = 2u << 4, kAlways = 7u << 4;
    struct Case {
        const char* name;
        u32 indices;
        u32 instances;
        u32 depth_control;
        Common::SlotId depth;
        bool jittered;
    };
    const Case cases[] = {
        {"six indices testing LESS and writing", 6, 1, kTest | kLess | kWrite, kSceneDepth, true},
        {"testing EQUAL without writing", 6, 1, kTest | kEqual, kSceneDepth, true},
        {"testing LESS without writing", 6, 1, kTest | kLess, kSceneDepth, false},
        {"testing ALWAYS and writing", 6, 1, kTest | kAlways | kWrite, kSceneDepth, false},
        {"writing without the test", 6, 1, kLess | kWrite, kSceneDepth, false},
        {"seven indices", 7, 1, 0, kSceneDepth, true},
        {"two instances", 6, 2, 0, kSceneDepth, true},
        {"another depth target", 7, 1, kTest | kLess | kWrite, Common::SlotId{4}, false},
    };
    for (const Case& c : cases) {
        // The limits of a small draw are six indices and one instance, so the cases with seven
        // indices or two instances sit just past them. Those use a depth control of 0 and are
        // jittered all the same, which shows that the depth test is not consulted for larger
        // draws.
        Set(R::VgtNumIndices, c.indices);
        Set(R::VgtNumInstances, c.instances);
        Set(R::DbDepthControl, c.depth_control);
        Draw().depth_target.first = c.depth;
        const vk::Viewport& viewport = DeriveJittered(0x5A71).viewports[0];
        // Without jitter the viewport's corner is at 0, so x and y are exactly the jitter offsets
        // or exactly 0.
        EXPECT_EQ(viewport.x, c.jittered ? kJitterX : 0.0f) << c.name;
        EXPECT_EQ(viewport.y, c.jittered ? kJitterY : 0.0f) << c.name;
    }
}

} // namespace Vulkan
