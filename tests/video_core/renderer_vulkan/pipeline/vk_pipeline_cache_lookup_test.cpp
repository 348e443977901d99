// The pipeline cache's synchronous road on lavapipe: GCN stages assembled by
// llvm-mc with their binary information, placed in the stand-in host's guest
// memory and named by the registers as the command processor leaves them.

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "guest_memory.h"
#include "guest_shaders.h"
#include "host/child_process.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/recompiler/gcn_assembler.h"
#include "video_core/amdgpu/binary_info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/vk_compile_stats.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_prepared_draw.h"
#include "video_core/renderer_vulkan/pipeline/vk_program.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_files.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace Vulkan {
namespace {

using ::PipelineCacheTest::kComputeShader;
using ::PipelineCacheTest::kPixelShader;
using ::PipelineCacheTest::kRefusedPixelShader;
using ::PipelineCacheTest::kTexturePixelShader;
using ::PipelineCacheTest::kVertexShader;
using ::PipelineCacheTest::MakeCompute;
using ::PipelineCacheTest::MakeTexture;
using ::PipelineCacheTest::PlaceShader;

using namespace ::PipelineCacheTest::Reg;

// The fetch shader: one float4 attribute from the V# at the table in user
// data 2-3; the vertex program calls it (user data 4-5) and exports it as
// the position.
constexpr const char* kFetchShader = R"(
s_load_dwordx4 s[8:11], s[2:3], 0x0
s_waitcnt lgkmcnt(0)
buffer_load_format_xyzw v[4:7], v0, s[8:11], 0 idxen
s_waitcnt vmcnt(0)
s_setpc_b64 s[0:1]
)";
constexpr const char* kFetchingVertexShader = R"(
s_swappc_b64 s[0:1], s[4:5]
exp pos0 v4, v5, v6, v7 done
s_endpgm
)";

// A compute program with an instruction the recompiler does not translate.
constexpr const char* kRefusedComputeShader = R"(
v_trig_preop_f64 v[0:1], v[0:1], v2
s_endpgm
)";

class PipelineCacheLookupTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(Host::MapGuestMemory());
        instance = VulkanTest::MakeInstance();
        scheduler = std::make_unique<Scheduler>(*instance, true);
    }
    static void TearDownTestSuite() {
        scheduler->Finish();
        scheduler.reset();
        instance.reset();
    }

    void SetUp() override {
        cache = std::make_unique<PipelineCache>(*instance, *scheduler, nullptr, 16);
        regs = std::make_unique<AmdGpu::Regs>();
        regs->SetDefaults();
        cache->Selection().regs = regs.get();
        ::PipelineCacheTest::SetTarget(*regs, 16, 16);
    }
    void TearDown() override {
        scheduler->Finish();
        cache.reset();
    }

    void SetProgram(u32 stage, u64 address, u32 user_sgprs = 0) {
        ::PipelineCacheTest::SetProgram(*regs, stage, address, user_sgprs);
    }

    void SetUserData(u32 stage, const void* words, std::size_t dwords) {
        std::memcpy(&regs->reg_array[kUserData + kStride * stage], words, dwords * 4);
    }

    static u32 KindCount(CompileKind kind) {
        return g_quarn_compile_kind_count[static_cast<std::size_t>(kind)].load();
    }

    static inline std::unique_ptr<Instance> instance;
    static inline std::unique_ptr<Scheduler> scheduler;
    std::unique_ptr<PipelineCache> cache;
    std::unique_ptr<AmdGpu::Regs> regs;
};

TEST_F(PipelineCacheLookupTest, FirstDrawBuildsAndTheNextHits) {
    SetProgram(1, PlaceShader(kVertexShader, 0x1111));
    SetProgram(0, PlaceShader(kPixelShader, 0x2222));
    const u32 graphics_before = KindCount(CompileKind::GraphicsPipeline);
    const u32 shaders_before = KindCount(CompileKind::GraphicsShader);

    GraphicsPipeline* const first = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->pipeline);
    const GraphicsPipelineKey key = cache->Selection().key;
    EXPECT_EQ(key.stage_keys[0], StageKey(0x2222, 0));
    EXPECT_EQ(key.stage_keys[3], StageKey(0x1111, 0));
    EXPECT_EQ(key.num_color_attachments, 1u);

    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), first);
    EXPECT_EQ(KindCount(CompileKind::GraphicsPipeline), graphics_before + 1);
    EXPECT_EQ(KindCount(CompileKind::GraphicsShader), shaders_before + 2);
    EXPECT_EQ(cache->DebugSizes(), "1 graphics and 0 compute pipelines, 2 programs, 0 pending compiles");
}

TEST_F(PipelineCacheLookupTest, ADrawWithoutAVertexProgramIsSkipped) {
    // Only a pixel program: no pipeline can be built for it.
    SetProgram(0, PlaceShader(kPixelShader, 0x2323));
    const u32 graphics_before = KindCount(CompileKind::GraphicsPipeline);
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), nullptr);
    EXPECT_FALSE(cache->Selection().stage_missing);
    EXPECT_EQ(KindCount(CompileKind::GraphicsPipeline), graphics_before);

    // The same draw with its vertex program builds.
    SetProgram(1, PlaceShader(kVertexShader, 0x3434));
    EXPECT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
}

TEST_F(PipelineCacheLookupTest, ChangedTextureFormatMakesPermutationOne) {
    SetProgram(1, PlaceShader(kVertexShader, 0x3333));
    SetProgram(0, PlaceShader(kTexturePixelShader, 0x4444), 8);
    const u64 texels = Host::AllocateGuest(16 * 16 * 4, 0x100);
    AmdGpu::Image sharp = MakeTexture(texels, 0);
    SetUserData(0, &sharp, 8);

    GraphicsPipeline* const unorm = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(unorm, nullptr);
    EXPECT_EQ(cache->Selection().key.stage_keys[0], StageKey(0x4444, 0));
    const u32 variants_before = KindCount(CompileKind::GraphicsVariant);

    sharp = MakeTexture(texels, 4); // UINT
    SetUserData(0, &sharp, 8);
    GraphicsPipeline* const uint = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(uint, nullptr);
    EXPECT_NE(uint, unorm);
    EXPECT_EQ(cache->Selection().key.stage_keys[0], StageKey(0x4444, 1));
    EXPECT_EQ(KindCount(CompileKind::GraphicsVariant), variants_before + 1);

    // Back to the first format: permutation 0 and its pipeline again.
    sharp = MakeTexture(texels, 0);
    SetUserData(0, &sharp, 8);
    EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), unorm);
}

TEST_F(PipelineCacheLookupTest, DispatchBuildsItsPipelineOnce) {
    AmdGpu::ComputeProgram cs = MakeCompute(PlaceShader(kComputeShader, 0x5555));
    cache->Selection().cs_regs = &cs;
    const u32 pipelines_before = KindCount(CompileKind::ComputePipeline);
    const u32 shaders_before = KindCount(CompileKind::ComputeShader);

    ComputePipeline* const first = cache->GetComputePipeline();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache->Selection().compute_key, StageKey(0x5555, 0));
    EXPECT_EQ(cache->GetComputePipeline(), first);
    EXPECT_EQ(KindCount(CompileKind::ComputePipeline), pipelines_before + 1);
    EXPECT_EQ(KindCount(CompileKind::ComputeShader), shaders_before + 1);
}

// A program address is the game's: 0, unmapped, not backed, or a program
// whose embedded header points past mapped memory gives no pipeline and one
// error line, for a dispatch and for a draw's vertex program alike.
TEST_F(PipelineCacheLookupTest, ProgramsOutsideReadableGuestMemoryAreSkipped) {
    // A program in the last 64 bytes of backed memory: the header names a
    // block far beyond them, and no block lies inside them.
    // (Nothing is handed out up there: the allocations come from the bottom.)
    const u64 tail = Host::kBackedRegion.end - 64;
    auto* words = reinterpret_cast<u32*>(Host::BackingPointer(tail));
    std::fill_n(words, 16, 0xBF810000u);
    words[0] = 0xBEEB03FF;
    words[1] = 0x100000;
    const struct {
        const char* name;
        u64 address;
        const char* why;
    } programs[] = {
        {"address 0", 0, "has no address"},
        {"unmapped", Host::kBackedRegion.end + 0x1000, "is not in readable guest memory"},
        {"not backed", Host::kUnbackedRegion.start, "is not in readable guest memory"},
        {"header pointing past mapped memory", tail, "has no binary information"},
    };
    SetProgram(0, PlaceShader(kPixelShader, 0x7A7A));
    for (const auto& c : programs) {
        SCOPED_TRACE(c.name);
        AmdGpu::ComputeProgram cs = MakeCompute(c.address);
        cache->Selection().cs_regs = &cs;
        testing::internal::CaptureStderr();
        EXPECT_EQ(cache->GetComputePipeline(), nullptr);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Dispatch: shader at"), std::string::npos) << log;
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
        cache->Selection().cs_regs = nullptr;

        if (c.address == 0) {
            continue; // a draw without a vertex program is skipped before any search
        }
        SetProgram(1, c.address);
        testing::internal::CaptureStderr();
        EXPECT_EQ(cache->GetGraphicsPipeline({}, nullptr), nullptr);
        log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Draw: shader at"), std::string::npos) << log;
        EXPECT_NE(log.find(c.why), std::string::npos) << log;
        EXPECT_FALSE(cache->Selection().stage_missing);
    }
    // The same draw and dispatch with programs in guest memory build.
    SetProgram(1, PlaceShader(kVertexShader, 0x7B7B));
    EXPECT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
    AmdGpu::ComputeProgram cs = MakeCompute(PlaceShader(kComputeShader, 0x7C7C));
    cache->Selection().cs_regs = &cs;
    EXPECT_NE(cache->GetComputePipeline(), nullptr);
    cache->Selection().cs_regs = nullptr;
}

TEST_F(PipelineCacheLookupTest, PreparedRecordIsUsedOnlyWhileCurrent) {
    SetProgram(1, PlaceShader(kVertexShader, 0x6666));
    SetProgram(0, PlaceShader(kPixelShader, 0x7777));
    GraphicsPipeline* const built = cache->GetGraphicsPipeline({}, nullptr);
    ASSERT_NE(built, nullptr);

    // A worker prepares the same draw from its own copy of the registers.
    const auto worker_regs = std::make_unique<AmdGpu::Regs>(*regs);
    DrawPrepContext context;
    PipelineSelection worker;
    worker.regs = worker_regs.get();
    worker.prep = &context;
    ASSERT_TRUE(cache->PrepareGraphicsPipeline(worker));
    ASSERT_EQ(context.stage_count, 2u);

    PreparedDraw prepared{};
    prepared.state = PreparedDraw::kPrepared;
    prepared.key = worker.key;
    prepared.stage_count = context.stage_count;
    for (u32 i = 0; i < context.stage_count; ++i) {
        const DrawPrepContext::Stage& stage = context.stages[i];
        prepared.stages[i] = {stage.program, stage.shader_key, stage.hw_stage,
                              stage.relative_base, stage.flat.data(),
                              static_cast<u32>(stage.flat.size())};
    }
    EXPECT_EQ(cache->TryPreparedPipeline(prepared), built);
    EXPECT_EQ(cache->GetGraphicsPipeline({}, &prepared), built);

    // A record from other register state is ignored; the lookup still answers.
    PreparedDraw stale = prepared;
    stale.regs_hash = 1;
    EXPECT_EQ(cache->TryPreparedPipeline(stale), nullptr);
    EXPECT_EQ(cache->GetGraphicsPipeline({}, &stale), built);
    // So is one whose program is no longer at its registers.
    PreparedDraw moved = prepared;
    moved.stages[0].shader_key ^= 1;
    EXPECT_EQ(cache->TryPreparedPipeline(moved), nullptr);
}

TEST_F(PipelineCacheLookupTest, WorkerMissesProgramsItCannotUse) {
    DrawPrepContext context;
    PipelineSelection worker;
    const auto worker_regs = std::make_unique<AmdGpu::Regs>(*regs);
    worker.regs = worker_regs.get();
    worker.prep = &context;
    SetProgram(1, PlaceShader(kVertexShader, 0x8888));
    SetProgram(0, PlaceShader(kPixelShader, 0x9999));
    *worker_regs = *regs;

    // Nothing compiled yet: the worker never compiles, it reports a miss.
    EXPECT_FALSE(cache->PrepareGraphicsPipeline(worker));
    EXPECT_TRUE(context.miss);

    ASSERT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
    context.Reset();
    EXPECT_TRUE(cache->PrepareGraphicsPipeline(worker));
    EXPECT_FALSE(context.miss);
}

// Run in a child by the test below: draws and dispatches with shaders the
// recompiler refuses, then with good ones, and says what each lookup gave.
TEST_F(PipelineCacheLookupTest, DISABLED_RefusedShadersChild) {
    SetProgram(1, PlaceShader(kVertexShader, 0xA1));
    SetProgram(0, PlaceShader(kRefusedPixelShader, 0xA2));
    for (int i = 0; i < 3; ++i) {
        std::printf("refused draw %d: %s\n", i,
                    cache->GetGraphicsPipeline({}, nullptr) ? "pipeline" : "skipped");
    }
    SetProgram(0, PlaceShader(kPixelShader, 0xA3));
    std::printf("good draw: %s\n", cache->GetGraphicsPipeline({}, nullptr) ? "pipeline" : "skipped");

    AmdGpu::ComputeProgram refused = MakeCompute(PlaceShader(kRefusedComputeShader, 0xA4));
    cache->Selection().cs_regs = &refused;
    for (int i = 0; i < 2; ++i) {
        std::printf("refused dispatch %d: %s\n", i,
                    cache->GetComputePipeline() ? "pipeline" : "skipped");
    }
    AmdGpu::ComputeProgram good = MakeCompute(PlaceShader(kComputeShader, 0xA5));
    cache->Selection().cs_regs = &good;
    std::printf("good dispatch: %s\n", cache->GetComputePipeline() ? "pipeline" : "skipped");
    std::fflush(stdout);
}

TEST(PipelineCacheRefusal, RefusedShadersSkipTheirDrawsAndTheProcessGoesOn) {
    const ::Test::ChildResult child = ::Test::RunChild(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests",
         "--gtest_filter=PipelineCacheLookupTest.DISABLED_RefusedShadersChild"},
        {}, 120);
    const std::string all = child.out + child.err;
    ASSERT_TRUE(child.exited && child.status == 0) << all;
    for (const char* line : {"refused draw 0: skipped", "refused draw 1: skipped",
                             "refused draw 2: skipped", "good draw: pipeline",
                             "refused dispatch 0: skipped", "refused dispatch 1: skipped",
                             "good dispatch: pipeline"}) {
        EXPECT_NE(child.out.find(line), std::string::npos) << line << "\n" << all;
    }
    // Each refused shader is reported once, however often it is drawn.
    EXPECT_EQ(::Test::CountOf(all, "Shader fs 0xa2 permutation 0 cannot be built"), 1u) << all;
    EXPECT_EQ(::Test::CountOf(all, "Shader cs 0xa4 permutation 0 cannot be built"), 1u) << all;
}

// Run with dynamic vertex input hidden, so the key carries the vertex formats:
// a draw with a fetch shader, then one without.
TEST_F(PipelineCacheLookupTest, DISABLED_VertexFormatsChild) {
    const std::vector<u32> fetch = RecompilerTest::AssembleGcn(kFetchShader);
    const u64 fetch_address = Host::AllocateGuest(fetch.size() * 4, 0x100);
    std::memcpy(reinterpret_cast<void*>(fetch_address), fetch.data(), fetch.size() * 4);
    AmdGpu::Buffer vertices{};
    vertices.base_address = Host::AllocateGuest(256);
    vertices.stride = 16;
    vertices.num_records = 3;
    vertices.data_format = 14;
    vertices.num_format = 7;
    const u64 table = Host::AllocateGuest(sizeof(vertices));
    std::memcpy(reinterpret_cast<void*>(table), &vertices, sizeof(vertices));
    const std::array<u64, 3> user_data{0, table, fetch_address};
    SetProgram(0, PlaceShader(kPixelShader, 0xC2));
    SetUserData(1, user_data.data(), 6);
    const auto draw = [&](const char* name) {
        const bool built = cache->GetGraphicsPipeline({}, nullptr) != nullptr;
        std::printf("%s: %s, format %u\n", name, built ? "pipeline" : "skipped",
                    cache->Selection().key.vertex_formats[0]);
    };
    // The same user data, read by a vertex program that fetches nothing. The
    // second round hits both pipelines, so no build clears the fetch data.
    const u64 fetching = PlaceShader(kFetchingVertexShader, 0xC1);
    const u64 plain = PlaceShader(kVertexShader, 0xC3);
    for (const char* round : {"", " again"}) {
        SetProgram(1, fetching, 6);
        draw(fmt::format("fetching draw{}", round).c_str());
        SetProgram(1, plain, 6);
        draw(fmt::format("plain draw{}", round).c_str());
    }
    std::fflush(stdout);
}

TEST(PipelineCacheVertexFormats, ADrawWithoutFetchKeepsNoFormatsOfThePreviousDraw) {
    const ::Test::ChildResult child = ::Test::RunChild(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests",
         "--gtest_filter=PipelineCacheLookupTest.DISABLED_VertexFormatsChild"},
        {"QUARN_HIDE_EXTENSIONS=VK_EXT_vertex_input_dynamic_state"}, 120);
    const std::string all = child.out + child.err;
    ASSERT_TRUE(child.exited && child.status == 0) << all;
    ASSERT_NE(child.out.find("extension VK_EXT_vertex_input_dynamic_state hidden"),
              std::string::npos)
        << all;
    // RGBA32 float for the fetched attribute; nothing for the plain draw.
    for (const char* round : {"", " again"}) {
        EXPECT_NE(child.out.find(fmt::format("fetching draw{}: pipeline, format {}\n", round,
                                             static_cast<u32>(vk::Format::eR32G32B32A32Sfloat))),
                  std::string::npos)
            << all;
        EXPECT_NE(child.out.find(fmt::format("plain draw{}: pipeline, format 0\n", round)),
                  std::string::npos)
            << all;
    }
}

// A worker's walk meets guest memory that is not there: the draw is not
// prepared, and the worker goes on.
TEST_F(PipelineCacheLookupTest, WorkerMissesWhenGuestReadsFault) {
    const std::vector<u32> fetch = RecompilerTest::AssembleGcn(kFetchShader);
    const u64 fetch_address = Host::AllocateGuest(fetch.size() * 4, 0x100);
    std::memcpy(reinterpret_cast<void*>(fetch_address), fetch.data(), fetch.size() * 4);
    AmdGpu::Buffer vertices{};
    vertices.base_address = Host::AllocateGuest(256);
    vertices.stride = 16;
    vertices.num_records = 3;
    vertices.data_format = 14;
    vertices.num_format = 7;
    const u64 table = Host::AllocateGuest(sizeof(vertices));
    std::memcpy(reinterpret_cast<void*>(table), &vertices, sizeof(vertices));
    const std::array<u64, 3> user_data{0, table, fetch_address};
    SetProgram(1, PlaceShader(kFetchingVertexShader, 0xB1), 6);
    SetProgram(0, PlaceShader(kPixelShader, 0xB2));
    SetUserData(1, user_data.data(), 6);
    ASSERT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);

    // The stand-in host's fault handler, as the runtime runs under it; the
    // handler before it comes back afterwards.
    struct sigaction previous {};
    sigaction(SIGSEGV, nullptr, &previous);
    Host::InstallFaultHandler([](void*, std::uint64_t) { return 0; });

    // Between the two guest regions nothing is mapped.
    constexpr u64 kHole = Host::kBackedRegion.end + 0x1000;
    ASSERT_EQ(Host::FindRegion(kHole), nullptr);
    struct Case {
        const char* name;
        std::array<u64, 3> user_data;
    };
    for (const Case& c : {Case{"fetch shader code", {0, table, kHole}},
                          Case{"vertex buffer table", {0, kHole, fetch_address}},
                          Case{"all present", user_data}}) {
        SCOPED_TRACE(c.name);
        const auto worker_regs = std::make_unique<AmdGpu::Regs>(*regs);
        std::memcpy(&worker_regs->reg_array[kUserData + kStride], c.user_data.data(), 24);
        DrawPrepContext context;
        PipelineSelection worker;
        worker.regs = worker_regs.get();
        worker.prep = &context;
        const bool present = c.user_data == user_data;
        EXPECT_EQ(cache->PrepareGraphicsPipeline(worker), present);
        EXPECT_EQ(context.miss, !present);
    }
    sigaction(SIGSEGV, &previous, nullptr);
}

TEST(ProgramPermutations, InsertLeavesPlaceholdersThatMatchNothing) {
    Program program{Shader::Info{}};
    Shader::Info info;
    Shader::StageSpecialization spec;
    spec.info = &info;
    const auto module = [](u64 handle) { return vk::ShaderModule{reinterpret_cast<VkShaderModule>(handle)}; };
    program.AddPermut(module(1), Shader::StageSpecialization{spec});
    program.AddPermut(module(2), Shader::StageSpecialization{spec});
    program.InsertPermut(module(6), Shader::StageSpecialization{spec}, 5);
    ASSERT_EQ(program.modules.size(), 6u);
    EXPECT_EQ(program.modules[1].module, module(2));
    EXPECT_EQ(program.modules[5].module, module(6));
    for (std::size_t i = 2; i < 5; ++i) {
        EXPECT_FALSE(program.modules[i].module) << i;
        // Lookups put the stored key on the left.
        EXPECT_FALSE(program.modules[i].spec == spec) << i;
    }
    // Filling a placeholder keeps the others.
    program.InsertPermut(module(4), Shader::StageSpecialization{spec}, 3);
    EXPECT_EQ(program.modules.size(), 6u);
    EXPECT_EQ(program.modules[3].module, module(4));
}

// A draw without a bound colour target (a depth prepass, a shadow-map tile, a
// stencil write) counts as small whatever size its registers name.
TEST(SmallTargets, CountedByPixelsOfEveryBoundTarget) {
    struct Case {
        u32 width;
        u32 height;
        bool bound;
        bool small;
        u32 base = 0x1000;
    };
    for (const Case c : {Case{256, 256, true, true}, Case{256, 257, true, false},
                         Case{8, 8, true, true}, Case{256, 256, false, true},
                         Case{1024, 1024, false, true}, Case{1024, 1024, true, true, 0}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " bound " << c.bound
                                        << " base " << c.base);
        const auto regs = std::make_unique<AmdGpu::Regs>();
        regs->reg_array[kColorBase] = c.base;
        regs->reg_array[kColorBase + 1] = c.width / 8 - 1;
        regs->reg_array[kColorBase + 2] = (c.width * c.height + 63) / 64 - 1;
        regs->reg_array[kColorBase + 4] = 14u << 2;
        regs->reg_array[kTargetMask] = c.bound ? 0xF : 0;
        EXPECT_EQ(PipelineCache::CountsAsSmallTargets(*regs), c.small);
    }
}

} // namespace
} // namespace Vulkan
