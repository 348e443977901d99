// Shaders and graphics pipelines compiled on the worker pools while the
// command stream goes on: the first draws of new work are skipped, later ones
// draw with what the workers built.

#include <array>
#include <atomic>
#include <cstdio>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/child_process.h"
#include "guest_shaders.h"
#include "pipeline_cache_road.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/params.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "shim/quarn_settings.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/renderer_vulkan/pipeline/vk_async_compiler.h"
#include "video_core/renderer_vulkan/pipeline/vk_compile_stats.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"

namespace Vulkan {
namespace {

using ::PipelineCacheTest::MakeTexture;
using ::PipelineCacheTest::PlaceShader;
using namespace ::PipelineCacheTest;

// 512 x 512 pixels: more than a small target.
constexpr u32 kLargeTarget = 512;
constexpr u32 kUintTexture = 4;

class AsyncCompileTest : public PipelineCacheStreamTest {
protected:
    void SetUp() override {
        previous = QuarnSettings::Get().async_shaders.exchange(true);
        PipelineCacheStreamTest::SetUp();
    }
    void TearDown() override {
        PipelineCacheStreamTest::TearDown();
        QuarnSettings::Get().async_shaders = previous;
    }

    // Waits for every job in flight and adopts the results, on the command
    // thread, as the next lookup would.
    void Publish() {
        liverpool->SendCommand<true>([this] {
            cache->PublishShaders(true);
            cache->PublishGraphics(true);
        });
    }

    // Draws with the two programs into a target of `target_size` pixels
    // square, publishing after each draw; what each draw got.
    std::vector<GraphicsPipeline*> DrawTimes(u32 times, u64 vs, u64 ps, u32 target_size,
                                             u32 target_mask = 0xF) {
        const std::size_t before = Draws().size();
        const u64 pixels = Host::AllocateGuest(kSize * kSize * 4, 0x100);
        for (u32 i = 0; i < times; ++i) {
            Run(DrawStream(vs, ps, MakeTexture(pixels, kUintTexture), kUintTarget, target_size,
                           target_mask));
            Publish();
        }
        const std::vector<GraphicsPipeline*> all = Draws();
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }

    bool previous = true;
};

TEST_F(AsyncCompileTest, NewShadersSkipTheirFirstDrawsAndALaterDrawUsesThePublishedPipeline) {
    const u64 vs = PlaceShader(kVertexShader, 0x5301);
    const u64 ps = PlaceShader(kTexturePixelShader, 0x5302);
    const u64 skipped_before = g_quarn_pending_draws.load();

    // The pixel program, the vertex program and the pipeline each cost one
    // skipped draw; the fourth draws.
    const std::vector<GraphicsPipeline*> draws = DrawTimes(5, vs, ps, kLargeTarget);
    ASSERT_EQ(draws.size(), 5u);
    EXPECT_EQ(draws[0], nullptr);
    EXPECT_EQ(draws[1], nullptr);
    EXPECT_EQ(draws[2], nullptr);
    ASSERT_NE(draws[3], nullptr);
    EXPECT_EQ(draws[4], draws[3]);
    EXPECT_EQ(g_quarn_pending_draws.load() - skipped_before, 3u);
    const PipelineCache::BuildCounts counts = cache->GetBuildCounts();
    EXPECT_EQ(counts.translations, 2u);
    EXPECT_EQ(counts.pipeline_builds, 1u);
    EXPECT_EQ(cache->DebugSizes(),
              "1 graphics and 0 compute pipelines, 2 programs, 0 pending compiles");

    // The published pipeline reads its stages' infos as the programs hold them.
    const std::vector<std::array<u32, 4>> texels =
        DrawWith(*instance, *scheduler, *draws[3], vk::Format::eR8G8B8A8Uint);
    ASSERT_EQ(texels.size(), kSize * kSize);
    EXPECT_EQ(texels[8 * kSize + 8],
              (std::array<u32, 4>{kTexel[0], kTexel[1], kTexel[2], kTexel[3]}));
    EXPECT_EQ(texels[0], (std::array<u32, 4>{}));
}

TEST_F(AsyncCompileTest, SmallTargetsAndSynchronousModeBuildAtOnce) {
    const struct {
        const char* name;
        bool async_shaders;
        u32 target_size;
        bool built_at_once;
        u32 target_mask = 0xF;
    } cases[] = {
        // 256 x 256 is exactly the largest small target.
        {"small target", true, 256, true},
        {"large target", true, kLargeTarget, false},
        {"asynchronous compilation off", false, kLargeTarget, true},
        // Depth prepasses, shadow-map tiles and stencil writes bind no
        // colour target: they are never skipped either.
        {"large target with every colour write masked", true, kLargeTarget, true, 0},
    };
    u64 hash = 0x5400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QuarnSettings::Get().async_shaders = c.async_shaders;
        const u64 vs = PlaceShader(kVertexShader, hash++);
        const u64 ps = PlaceShader(kTexturePixelShader, hash++);
        const std::vector<GraphicsPipeline*> draws =
            DrawTimes(1, vs, ps, c.target_size, c.target_mask);
        ASSERT_EQ(draws.size(), 1u);
        EXPECT_EQ(draws[0] != nullptr, c.built_at_once);
    }
}

TEST_F(AsyncCompileTest, TessellatedDrawsNeverGoToTheWorkers) {
    const auto regs = std::make_unique<AmdGpu::Regs>();
    constexpr u32 kStagesEnable = 0xA2D5;
    // Hull, local and vertex-as-evaluation stages; then the plain vertex stage.
    regs->reg_array[kStagesEnable] = 0x45;
    EXPECT_FALSE(cache->AsyncDraw(*regs));
    regs->reg_array[kStagesEnable] = 0;
    EXPECT_TRUE(cache->AsyncDraw(*regs));
    QuarnSettings::Get().async_shaders = false;
    EXPECT_FALSE(cache->AsyncDraw(*regs));
}

// Holds every compile worker and fills the compile queue until the pool
// refuses; everything runs once released.
class FullPool {
public:
    explicit FullPool(AsyncCompiler& pool)
        : latches{std::make_shared<Latches>(pool.ThreadCount())} {
        // The tasks own the latches: a worker may still be leaving wait()
        // when this object is gone.
        for (u32 i = 0; i < pool.ThreadCount(); ++i) {
            EXPECT_TRUE(pool.Submit(
                [latches = latches] {
                    latches->started.count_down();
                    latches->release.wait();
                },
                false));
        }
        latches->started.wait();
        while (pool.Submit([latches = latches] { latches->release.wait(); }, false)) {
        }
    }
    ~FullPool() {
        latches->release.count_down();
    }
    FullPool(const FullPool&) = delete;
    FullPool& operator=(const FullPool&) = delete;

private:
    struct Latches {
        explicit Latches(u32 workers) : started{workers} {}
        std::latch started;
        std::latch release{1};
    };
    std::shared_ptr<Latches> latches;
};

TEST_F(AsyncCompileTest, AFullCompilePoolStartsNothingAndSaysNothing) {
    const u64 vs = PlaceShader(kVertexShader, 0x5501);
    const u64 ps = PlaceShader(kTexturePixelShader, 0x5502);
    std::vector<GraphicsPipeline*> draws;
    {
        const FullPool full{cache->CompileCompiler()};
        EXPECT_FALSE(cache->CompileCompiler().HasCapacity());

        const std::vector<u32> code = RecompilerTest::AssembleGcn(kTexturePixelShader);
        const std::array<u32, Shader::Info::kNumUserData> user_data{};
        const Shader::ShaderParams params{user_data.data(), code, 0x5503};
        Program program{Shader::Info{Shader::HwStage::Fragment, Shader::SwStage::Fragment, params}};
        testing::internal::CaptureStderr();
        EXPECT_FALSE(cache->QueueShader(program, Shader::HwStage::Fragment,
                                        Shader::SwStage::Fragment, params, {}, {}, 0, true,
                                        std::nullopt));
        draws = DrawTimes(1, vs, ps, kLargeTarget);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(program.pending, nullptr);
        EXPECT_FALSE(program.failed);
        EXPECT_EQ(said.find("quarn: shader"), std::string::npos) << said;
    }
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0], nullptr);
    // Once the pool has room the same draws go on as for any new shader. The
    // released workers hand their places back on their own threads.
    while (!cache->CompileCompiler().HasCapacity()) {
        std::this_thread::yield();
    }
    draws = DrawTimes(4, vs, ps, kLargeTarget);
    EXPECT_NE(draws.back(), nullptr);
}

// Run in a child by the test below: a pixel program the recompiler refuses,
// drawn again and again, then a good one.
TEST_F(AsyncCompileTest, DISABLED_RefusedOnAWorkerChild) {
    const u64 vs = PlaceShader(kVertexShader, 0x5601);
    const u64 refused = PlaceShader(kRefusedPixelShader, 0x5602);
    const std::vector<GraphicsPipeline*> draws = DrawTimes(3, vs, refused, kLargeTarget);
    for (std::size_t i = 0; i < draws.size(); ++i) {
        std::printf("refused draw %zu: %s\n", i, draws[i] ? "pipeline" : "skipped");
    }
    const u64 good = PlaceShader(kTexturePixelShader, 0x5603);
    const std::vector<GraphicsPipeline*> later = DrawTimes(4, vs, good, kLargeTarget);
    std::printf("good draw: %s\n", later.back() ? "pipeline" : "skipped");
    std::fflush(stdout);
}

TEST(AsyncCompileRefusal, AShaderRefusedOnAWorkerIsLoggedOnceAndTheProcessGoesOn) {
    const ::Test::ChildResult child = ::Test::RunChild(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests",
         "--gtest_filter=AsyncCompileTest.DISABLED_RefusedOnAWorkerChild"},
        {}, 120);
    const std::string all = child.out + child.err;
    ASSERT_TRUE(child.exited && child.status == 0) << all;
    for (const char* line : {"refused draw 0: skipped", "refused draw 1: skipped",
                             "refused draw 2: skipped", "good draw: pipeline"}) {
        EXPECT_NE(child.out.find(line), std::string::npos) << line << "\n" << all;
    }
    EXPECT_EQ(::Test::CountOf(all, "quarn: shader 0x5602/0 "), 1u) << all;
}

} // namespace
} // namespace Vulkan
