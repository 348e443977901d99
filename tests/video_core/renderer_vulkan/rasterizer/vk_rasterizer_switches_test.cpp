#include <cstdlib>

#include <gtest/gtest.h>

#include "core/memory.h"
#include "rasterizer_fixture.h"
#include "shader_recompiler/info.h"

// The rasterizer's switches read once per process: each test sets them
// before the first rasterizer of its own process.
namespace Vulkan {
namespace {

class RasterizerSwitchesTest : public RasterizerTest {
protected:
    void SetUp() override {}
    void Start() {
        RasterizerTest::SetUp();
    }
};

TEST_F(RasterizerSwitchesTest, NullGpuLeavesTheCommandProcessorAloneButNotTheMemoryManager) {
    setenv("QUARN_NULL_GPU", "1", 1);
    Start();
    EXPECT_EQ(AttachedRasterizer(), nullptr);
    EXPECT_EQ(Core::Memory()->Rasterizer(), rasterizer.get());
    // With no precompile hook the command processor's work reaches nothing
    // of the rasterizer.
    Run(DrawAndDispatch(0));
}

TEST_F(RasterizerSwitchesTest, SrtSyncOffLeavesThePreWalkHookUnset) {
    setenv("QUARN_SRT_SYNC", "0", 1);
    Start();
    EXPECT_FALSE(Shader::g_srt_pre_walk);
    EXPECT_TRUE(Shader::g_srt_fault_report);
    EXPECT_FALSE(Shader::g_srt_post_walk);
}

TEST_F(RasterizerSwitchesTest, SrtCheckOnInstallsThePostWalkHook) {
    setenv("QUARN_SRT_CHECK", "1", 1);
    Start();
    EXPECT_TRUE(Shader::g_srt_pre_walk);
    EXPECT_TRUE(Shader::g_srt_post_walk);
}

} // namespace
} // namespace Vulkan
