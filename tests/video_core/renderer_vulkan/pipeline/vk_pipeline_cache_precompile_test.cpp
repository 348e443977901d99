// Compute programs built ahead of their dispatch: the real command processor
// scans the submitted buffers, its hook hands each compute program to the
// pipeline cache, a compile worker builds it and the GPU command thread adopts
// it at the dispatch. A WAIT_REG_MEM on a guest word holds the command thread
// back until a test has seen the scanner and the workers do their part.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/captured_output.h"
#include "core/host_imports.h"
#include "core/libraries/gnmdriver/packet_builders.h"
#include "guest_memory.h"
#include "guest_shaders.h"
#include "liverpool_fixture.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/vk_async_compiler.h"
#include "video_core/renderer_vulkan/pipeline/vk_compile_stats.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace Vulkan {
namespace {

using ::PipelineCacheTest::kComputeShader;
using ::PipelineCacheTest::PlaceShader;

using namespace Libraries::GnmDriver;
using AmdGpu::PM4ItOpcode;
using LiverpoolTest::Stream;
using LiverpoolTest::WaitFor;

// Asks the cache for the pipeline of each dispatch unless told to skip them.
class DispatchRasterizer : public AmdGpu::NullRasterizer {
public:
    explicit DispatchRasterizer(PipelineCache& cache_) : cache{cache_} {}

    void Draw(bool, u32, const PreparedDraw* prepared) override {
        cache.GetGraphicsPipeline({}, prepared);
    }
    void DispatchDirect() override {
        if (skip_dispatches) {
            return;
        }
        ComputePipeline* const pipeline = cache.GetComputePipeline();
        std::scoped_lock lock{mutex};
        dispatches.push_back(pipeline);
    }

    std::atomic<bool> skip_dispatches{false};
    std::mutex mutex;
    std::vector<ComputePipeline*> dispatches;

private:
    PipelineCache& cache;
};

// Holds every compile worker in a task until released. It is destroyed only
// once every worker has left its task, which still uses its lock.
class WorkerBlock {
public:
    explicit WorkerBlock(AsyncCompiler& pool) {
        const u32 workers = pool.ThreadCount();
        for (u32 i = 0; i < workers; ++i) {
            EXPECT_TRUE(pool.Submit(
                [this] {
                    std::unique_lock lock{mutex};
                    ++started;
                    cv.notify_all();
                    cv.wait(lock, [this] { return released; });
                    ++left;
                    cv.notify_all();
                },
                true));
        }
        std::unique_lock lock{mutex};
        cv.wait(lock, [&] { return started == workers; });
    }
    ~WorkerBlock() {
        Release();
        std::unique_lock lock{mutex};
        cv.wait(lock, [this] { return left == started; });
    }
    void Release() {
        std::scoped_lock lock{mutex};
        released = true;
        cv.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable cv;
    u32 started = 0;
    u32 left = 0;
    bool released = false;
};

class PrecompileTest : public LiverpoolTest::LiverpoolFixture {
protected:
    void SetUp() override {
        // Validation sets its environment before the command processor's
        // thread starts reading the environment.
        VulkanTest::WatchValidation();
        LiverpoolFixture::SetUp();
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Scheduler>(*instance, true);
        cache = std::make_unique<PipelineCache>(*instance, *scheduler, liverpool.get(), 16);
        dispatcher = std::make_unique<DispatchRasterizer>(*cache);
        liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = dispatcher.get(); });
        liverpool->SetComputePrecompileHook([this](const AmdGpu::ComputeProgram& regs) {
            cache->PrecompileCompute(regs);
            offered.fetch_add(1);
        });
        fence = Host::AllocateGuest(8);
        buffer = Host::AllocateGuest(256);
    }
    void TearDown() override {
        liverpool->SetComputePrecompileHook({});
        liverpool->SendCommand<true>([this] { liverpool->attached_rasterizer = nullptr; });
        scheduler->Finish();
        cache.reset();
        LiverpoolFixture::TearDown();
        dispatcher.reset();
        scheduler.reset();
        instance.reset();
    }

    template <typename Builder>
    static void Build(Stream& stream, u32 size, Builder builder) {
        std::vector<u32> words(size);
        ASSERT_EQ(builder(words.data(), size), 0);
        stream.dwords.insert(stream.dwords.end(), words.begin(), words.end());
    }

    // A draw naming no program: it builds nothing but is the first graphics
    // lookup, which seeds the worker caches.
    static Stream FirstDraw() {
        Stream stream;
        Build(stream, 7, [](u32* b, u32 n) { return sceGnmDrawIndexAuto(b, n, 3, 0); });
        return stream;
    }

    // The command thread waits here until the test opens the gate.
    Stream Gate() const {
        Stream stream;
        stream.Packet(PM4ItOpcode::WaitRegMem,
                      {0x13, LiverpoolTest::Low(fence), LiverpoolTest::High(fence), 1, 0xFFFFFFFF,
                       10});
        return stream;
    }
    void OpenGate() const {
        LiverpoolTest::StoreU32(fence, 1);
    }

    // One thread group of `group` threads.
    Stream Dispatch(u64 program, const std::array<u32, 3>& group = {1, 1, 1}) const {
        Stream stream;
        const u32 regs[7] = {static_cast<u32>(program >> 8), 0, 1, 4u << 1,
                             group[0], group[1], group[2]};
        Build(stream, 25, [&](u32* b, u32 n) { return sceGnmSetCsShader(b, n, regs); });
        AmdGpu::Buffer sharp{};
        sharp.base_address = buffer;
        sharp.num_records = 64;
        sharp.data_format = 4;
        sharp.num_format = 4;
        std::array<u32, 4> words{};
        std::memcpy(words.data(), &sharp, sizeof(words));
        stream.Packet(PM4ItOpcode::SetShReg, {0x240, words[0], words[1], words[2], words[3]});
        Build(stream, 9, [](u32* b, u32 n) { return sceGnmDispatchDirect(b, n, 1, 1, 1, 0); });
        return stream;
    }

    static u32 ComputeShaderCompiles() {
        return g_quarn_compile_kind_count[static_cast<std::size_t>(CompileKind::ComputeShader)]
            .load();
    }

    std::vector<ComputePipeline*> Dispatches() {
        std::scoped_lock lock{dispatcher->mutex};
        return dispatcher->dispatches;
    }

    std::unique_ptr<Instance> instance;
    std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<PipelineCache> cache;
    std::unique_ptr<DispatchRasterizer> dispatcher;
    std::atomic<u32> offered{0};
    u64 fence = 0;
    u64 buffer = 0;
};

TEST_F(PrecompileTest, DispatchAdoptsTheFinishedBuildWithoutCompilingOnTheGpuThread) {
    const u64 cs = PlaceShader(kComputeShader, 0x7101);
    Run(FirstDraw());
    Submit(Stream{Gate()}.Append(Dispatch(cs)));
    ASSERT_TRUE(WaitFor([&] { return cache->GetPrecompileCounts().finished == 1; }));
    const u32 compiles = ComputeShaderCompiles();
    const PipelineCache::BuildCounts before = cache->GetBuildCounts();
    OpenGate();
    WaitIdle();

    const std::vector<ComputePipeline*> dispatches = Dispatches();
    ASSERT_EQ(dispatches.size(), 1u);
    EXPECT_NE(dispatches[0], nullptr);
    EXPECT_EQ(ComputeShaderCompiles(), compiles);
    const PipelineCache::BuildCounts after = cache->GetBuildCounts();
    EXPECT_EQ(after.translations, before.translations);
    EXPECT_EQ(after.pipeline_builds, before.pipeline_builds + 1);
    const PipelineCache::PrecompileCounts counts = cache->GetPrecompileCounts();
    EXPECT_EQ(counts.queued, 1u);
    EXPECT_EQ(counts.ready, 1u);
    EXPECT_EQ(counts.waited, 0u);
    EXPECT_EQ(counts.on_gpu_thread, 0u);
    EXPECT_EQ(counts.failed, 0u);
    EXPECT_EQ(counts.finished, 0u);
    EXPECT_EQ(cache->DebugSizes(),
              "0 graphics and 1 compute pipelines, 1 programs, 0 pending compiles");

    // The program is known now: offering it again (another address, same
    // code) queues nothing, and its dispatch finds the adopted pipeline.
    const u64 again = PlaceShader(kComputeShader, 0x7101);
    Run(Dispatch(again));
    ASSERT_TRUE(WaitFor([&] { return offered.load() == 2; }));
    EXPECT_EQ(cache->GetPrecompileCounts().queued, 1u);
    ASSERT_EQ(Dispatches().size(), 2u);
    EXPECT_EQ(Dispatches()[1], dispatches[0]);
}

TEST_F(PrecompileTest, ProgramTakenOverBeforeItsBuildStartsIsBuiltOnlyByTheGpuThread) {
    const u64 cs = PlaceShader(kComputeShader, 0x7102);
    Run(FirstDraw());
    WorkerBlock block{cache->CompileCompiler()};
    Submit(Stream{Gate()}.Append(Dispatch(cs)));
    ASSERT_TRUE(WaitFor([&] { return cache->GetPrecompileCounts().queued == 1; }));
    const u32 compiles = ComputeShaderCompiles();
    const u32 translations = cache->GetBuildCounts().translations;
    OpenGate();
    WaitIdle();

    ASSERT_EQ(Dispatches().size(), 1u);
    EXPECT_NE(Dispatches()[0], nullptr);
    EXPECT_EQ(ComputeShaderCompiles(), compiles + 1);
    EXPECT_EQ(cache->GetPrecompileCounts().on_gpu_thread, 1u);

    // The queued task runs once the workers are free and builds nothing.
    block.Release();
    cache->FinishCompilations();
    EXPECT_EQ(cache->GetBuildCounts().translations, translations + 1);
    const PipelineCache::PrecompileCounts counts = cache->GetPrecompileCounts();
    EXPECT_EQ(counts.ready, 0u);
    EXPECT_EQ(counts.failed, 0u);
    EXPECT_EQ(counts.finished, 0u);
    EXPECT_EQ(cache->ComputePipelineCount(), 1u);
}

TEST_F(PrecompileTest, BuildFindingNoBinaryInfoLeavesTheProgramToTheGpuThread) {
    const u64 cs = PlaceShader(kComputeShader, 0x7103);
    const auto* code = reinterpret_cast<const u32*>(cs);
    auto* const signature = const_cast<AmdGpu::BinaryInfo*>(&AmdGpu::SearchBinaryInfo(code))
                                ->signature.data();
    Run(FirstDraw());
    WorkerBlock block{cache->CompileCompiler()};
    Submit(Stream{Gate()}.Append(Dispatch(cs)));
    ASSERT_TRUE(WaitFor([&] { return cache->GetPrecompileCounts().queued == 1; }));

    // The block goes away between the scan and the build.
    signature[0] = 'X';
    testing::internal::CaptureStdout();
    block.Release();
    const bool failed = WaitFor([&] {
        const PipelineCache::PrecompileCounts counts = cache->GetPrecompileCounts();
        return counts.failed == 1 && counts.finished == 1;
    });
    const std::string output = ::Test::CapturedStdout();
    ASSERT_TRUE(failed);
    EXPECT_NE(output.find(fmt::format("Compute precompile: shader {:#x} left to the GPU thread "
                                      "(GPU library assertion)\n",
                                      0x7103)),
              std::string::npos)
        << output;

    // The process goes on; the dispatch compiles the program itself. The
    // failed entry is still there: the command thread takes the precompile
    // lock to drop it, after this thread took it to read the counts, which
    // orders the restored signature before the command thread reads it.
    signature[0] = 'O';
    ASSERT_EQ(cache->GetPrecompileCounts().finished, 1u);
    const u32 compiles = ComputeShaderCompiles();
    OpenGate();
    WaitIdle();
    ASSERT_EQ(Dispatches().size(), 1u);
    EXPECT_NE(Dispatches()[0], nullptr);
    EXPECT_EQ(ComputeShaderCompiles(), compiles + 1);
    const PipelineCache::PrecompileCounts counts = cache->GetPrecompileCounts();
    EXPECT_EQ(counts.ready, 0u);
    EXPECT_EQ(counts.finished, 0u);
}

TEST_F(PrecompileTest, BuildReadsTheShaderThroughACheckedCopy) {
    // The shader alone on its page, so that the page can be made unreadable
    // at its guest address while the build runs.
    const u64 placed = PlaceShader(kComputeShader, 0x7106);
    const auto* placed_code = reinterpret_cast<const u32*>(placed);
    const u64 bytes = u64{AmdGpu::SearchBinaryInfo(placed_code).NumDwords()} * 4 +
                      sizeof(AmdGpu::BinaryInfo);
    const u64 cs = Host::AllocateGuest(0x1000, 0x1000);
    std::memcpy(reinterpret_cast<void*>(cs), placed_code, bytes);
    Run(FirstDraw());
    WorkerBlock block{cache->CompileCompiler()};
    Submit(Stream{Gate()}.Append(Dispatch(cs)));
    ASSERT_TRUE(WaitFor([&] { return cache->GetPrecompileCounts().queued == 1; }));

    runtime_memory_gpu_protect(cs, 0x1000, 0, 0);
    block.Release();
    const bool finished = WaitFor([&] { return cache->GetPrecompileCounts().finished == 1; });
    runtime_memory_gpu_protect(cs, 0x1000, 1, 1);
    ASSERT_TRUE(finished);
    EXPECT_EQ(cache->GetPrecompileCounts().failed, 0u);

    const u32 compiles = ComputeShaderCompiles();
    OpenGate();
    WaitIdle();
    ASSERT_EQ(Dispatches().size(), 1u);
    EXPECT_NE(Dispatches()[0], nullptr);
    EXPECT_EQ(ComputeShaderCompiles(), compiles);
    EXPECT_EQ(cache->GetPrecompileCounts().ready, 1u);
}

// A thread group the console cannot run is built by nobody: not ahead of
// its dispatch, nor by the dispatch, which gets no pipeline. The program
// dispatched in a group the console runs is built ahead as any other (the
// scan offers each address once: the same code at another address).
TEST_F(PrecompileTest, AThreadGroupTheConsoleCannotRunIsNeverBuilt) {
    const u64 cs = PlaceShader(kComputeShader, 0x7107);
    Run(FirstDraw());
    Run(Dispatch(cs, {2048, 1, 1}));
    ASSERT_TRUE(WaitFor([&] { return offered.load() == 1; }));
    EXPECT_EQ(cache->GetPrecompileCounts().queued, 0u);
    ASSERT_EQ(Dispatches().size(), 1u);
    EXPECT_EQ(Dispatches()[0], nullptr);
    EXPECT_EQ(cache->GetBuildCounts().translations, 0u);

    Run(Dispatch(PlaceShader(kComputeShader, 0x7107), {64, 16, 1}));
    ASSERT_TRUE(WaitFor([&] { return offered.load() == 2; }));
    EXPECT_EQ(cache->GetPrecompileCounts().queued, 1u);
    ASSERT_EQ(Dispatches().size(), 2u);
    EXPECT_NE(Dispatches()[1], nullptr);
}

TEST_F(PrecompileTest, UnmappedCodeIsNotPrecompiled) {
    // Between the two mapped regions of the guest space.
    const u64 unmapped = Host::kBackedRegion.end + 0x10000;
    ASSERT_EQ(Host::FindRegion(unmapped), nullptr);
    dispatcher->skip_dispatches = true;
    Run(FirstDraw());
    Run(Dispatch(unmapped));
    ASSERT_TRUE(WaitFor([&] { return offered.load() == 1; }));
    EXPECT_EQ(cache->GetPrecompileCounts().queued, 0u);
}

TEST_F(PrecompileTest, NothingIsPrecompiledBeforeTheFirstDraw) {
    const u64 first = PlaceShader(kComputeShader, 0x7104);
    dispatcher->skip_dispatches = true;
    Run(Dispatch(first));
    ASSERT_TRUE(WaitFor([&] { return offered.load() == 1; }));
    EXPECT_EQ(cache->GetPrecompileCounts().queued, 0u);

    // Once a draw has seeded the worker caches, the next program is built
    // ahead; it stays unclaimed until the cache goes.
    const u64 second = PlaceShader(kComputeShader, 0x7105);
    Run(FirstDraw());
    Run(Dispatch(second));
    ASSERT_TRUE(WaitFor([&] { return cache->GetPrecompileCounts().finished == 1; }));
    EXPECT_EQ(cache->GetPrecompileCounts().queued, 1u);
}

} // namespace
} // namespace Vulkan
