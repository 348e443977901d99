/*
 * Checks how a Rasterizer hooks itself into the rest of the emulator, and how its HUD and
 * draw-pipe settings are read from text. The fixture tests build or destroy the rasterizer and
 * look at shared state outside it: the command processor's pointer, the memory manager, the
 * runtime's pre-flush hook and the global Shader callbacks. Because that state is global, only one
 * rasterizer should be alive at a time. The plain tests need no device and feed tables of strings,
 * thread counts or environment variables to the parsing functions.
 */
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "core/memory.h"
#include "guest_memory.h"
#include "host/scoped_env.h"
#include "liverpool_fixture.h"
#include "rasterizer_fixture.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/liverpool.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/pipeline/guest_shaders.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_staging_buffer_pool.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace Vulkan {
namespace {

using namespace Libraries::GnmDriver;
using LiverpoolTest::Stream;
using PipelineCacheTest::kComputeShader;
using PipelineCacheTest::PlaceShader;

TEST_F(RasterizerTest, ConstructionInstallsItselfEverywhere) {
    EXPECT_EQ(AttachedRasterizer(), rasterizer.get());
    EXPECT_EQ(Core::Memory()->Rasterizer(), rasterizer.get());
    EXPECT_EQ(runtime->pre_flush_hook_arg, rasterizer.get());
    EXPECT_NE(runtime->pre_flush_hook, nullptr);
    EXPECT_TRUE(Shader::gpu_mapped_extent);
    EXPECT_TRUE(Shader::g_srt_pre_walk);
    EXPECT_TRUE(Shader::g_srt_fault_report);

    // The mapped extent follows the host's regions.
    const u64 address = Host::AllocateGuest(0x1000);
    // A range inside a fresh allocation reports its full length, while the unmapped address 0x10
    // reports zero bytes.
    EXPECT_EQ(Shader::gpu_mapped_extent(address, 0x1000), 0x1000u);
    EXPECT_EQ(Shader::gpu_mapped_extent(0x10, 0x1000), 0u);
}

// Teardown while the command processor runs: nothing that outlives the
// rasterizer may still reach it, so submitting, flushing and mapping memory
// afterwards touch nothing of it (address sanitizer clean).
TEST_F(RasterizerTest, TeardownWithdrawsEveryHookBeforeTheMembersGo) {
    const u64 program = PlaceShader(kComputeShader, 0x7301);
    // Work goes through the live rasterizer first, so teardown happens after real use and not
    // straight after construction.
    Run(DrawAndDispatch(program));
    rasterizer.reset();

    EXPECT_EQ(AttachedRasterizer(), nullptr);
    EXPECT_EQ(Core::Memory()->Rasterizer(), nullptr);
    EXPECT_EQ(runtime->pre_flush_hook, nullptr);
    EXPECT_EQ(runtime->pre_flush_hook_arg, nullptr);
    EXPECT_FALSE(Shader::gpu_mapped_extent);
    EXPECT_FALSE(Shader::g_srt_pre_walk);
    EXPECT_FALSE(Shader::g_srt_fault_report);
    // The construction test does not check this callback, but it too must be empty once the
    // rasterizer is gone.
    EXPECT_FALSE(Shader::g_srt_post_walk);

    // From here on there are no expectations: the test passes if these calls return without
    // touching freed memory. FlushBarriers matters because a hook left installed would be called
    // with a dangling argument.
    Run(DrawAndDispatch(PlaceShader(kComputeShader, 0x7302)));
    runtime->FlushBarriers();
    scheduler->Flush();
    scheduler->Finish();
    const u64 address = Host::AllocateGuest(0x1000);
    Core::Memory()->InvalidateMemory(address, 0x1000);
    // Registering the host's mapping callbacks again maps every region.
    Core::Memory()->SetRasterizer(nullptr);
}

// Unset, empty, non-numeric and negative input all give 0. A ratio divides its two numbers, but a
// second number that is not positive is ignored, so "16:0" and "16:-2" both stay 16. Text after a
// valid number is dropped, so "1.5x2" gives 1.5.
TEST(HudAspect, ParsesRatiosAndDecimalNumbers) {
    const struct {
        const char* value;
        float expected;
    } cases[] = {
        {nullptr, 0.0f}, {"", 0.0f},     {"21:9", 21.0f / 9.0f}, {"2.39", 2.39f},
        {"16:0", 16.0f}, {"-1", 0.0f},   {"wide", 0.0f},         {"4:3", 4.0f / 3.0f},
        {"16:-2", 16.0f}, {"1.5x2", 1.5f},
    };
    for (const auto& c : cases) {
        // A null pointer must not be streamed as a C string, so the unset case prints a
        // placeholder.
        EXPECT_FLOAT_EQ(ParseHudAspect(c.value), c.expected) << (c.value ? c.value : "(unset)");
    }
}

// A non-empty value decides alone: "1" turns the pipe on even with one thread, and anything else
// turns it off even with 64. Unset and empty fall back to the thread count, where 8 is enough and
// 7 is not.
TEST(DrawPipeDecision, SwitchWinsOverTheMachine) {
    const struct {
        const char* value;
        unsigned threads;
        bool expected;
    } cases[] = {
        {"1", 1, true},      {"1", 64, true},   {"0", 64, false},  {"2", 64, false},
        {"yes", 64, false},  {nullptr, 8, true}, {nullptr, 7, false}, {"", 8, true},
        {"", 7, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DrawPipeWantedFor(c.value, c.threads), c.expected)
            << (c.value ? c.value : "(unset)") << " with " << c.threads << " threads";
    }
}

using Test::ScopedEnv;

TEST(HudSwitchesFromEnvironment, ModeIsExactlyWideAndEmptyHashesKeepTheDefaults) {
    for (const char* mode : {"WIDE", "wide2", "wid", ""}) {
        // The variable is scoped to one pass of the loop, so each spelling is tested by itself.
        ScopedEnv env{"QUARN_HUD_MODE", mode};
        EXPECT_FALSE(HudSwitches::FromEnvironment().wide_mode) << mode;
    }
    {
        ScopedEnv env{"QUARN_HUD_MODE", "wide"};
        EXPECT_TRUE(HudSwitches::FromEnvironment().wide_mode);
    }
    // These three must stay in scope until FromEnvironment has read them. The empty hash yields
    // the default, the other is read as hexadecimal, and "10" shows that trace accepts more than
    // an exact "1".
    ScopedEnv tonemap{"QUARN_UI_TONEMAP_PS", ""};
    ScopedEnv composite{"QUARN_HUD_COMPOSITE_PS", "0x1234abcd"};
    ScopedEnv trace{"QUARN_HUD_TRACE", "10"};
    const HudSwitches hud = HudSwitches::FromEnvironment();
    EXPECT_EQ(hud.ui_tonemap_ps, 0x484cdbf5u);
    EXPECT_EQ(hud.hud_composite_ps, 0x1234abcdu);
    EXPECT_TRUE(hud.trace);
}

TEST_F(RasterizerTest, OnlyAPositiveHudAspectPrintsThePlacement) {
    // The fixture's rasterizer goes first, since assigning over a live one would construct the new
    // object before destroying the old, with both sharing the same global hooks.
    rasterizer.reset();
    for (const char* aspect : {"-1", "21:9"}) {
        ScopedEnv env{"QUARN_HUD_ASPECT", aspect};
        // Capture has to begin before construction, because the placement line is printed by the
        // constructor.
        testing::internal::CaptureStdout();
        rasterizer =
            std::make_unique<Rasterizer>(*instance, *scheduler, *runtime, liverpool.get());
        const std::string printed = ::Test::CapturedStdout();
        rasterizer.reset();
        const bool positive = std::string{aspect} == "21:9";
        // 21:9 is 21 / 9 = 2.3333, and 484cdbf5 is the default tonemap hash from the switches
        // test, printed without its prefix.
        EXPECT_EQ(printed.find("HUD: drawn in the centred 2.3333:1 area (over the frame after "
                               "pixel shader 484cdbf5, after its copy 749bbec9)\n") !=
                      std::string::npos,
                  positive)
            << printed;
        // The shorter search also catches a HUD line with different wording, which the exact match
        // above would miss for "-1".
        EXPECT_EQ(printed.find("HUD:") != std::string::npos, positive) << printed;
    }
}

} // namespace
} // namespace Vulkan
