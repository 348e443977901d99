// Restoring pipelines from the on-disk cache on lavapipe: one pipeline cache
// builds pipelines from GCN stages assembled by llvm-mc and stores their
// records; a second cache on the same folder restores them at warm-up with no
// shader translated. Also the device profile check and the crash mark.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/assert.h"
#include "common/captured_output.h"
#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/stop_cleanup.h"
#include "common/temp_folder.h"
#include "guest_memory.h"
#include "guest_shaders.h"
#include "shader_recompiler/resource.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/amdgpu/registers.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/serialization.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_graphics_pipeline_key.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/pipeline/vk_shader_files.h"
#include "video_core/renderer_vulkan/pipeline/vk_warmup_pool.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace Vulkan {
namespace {

namespace fs = std::filesystem;
using ::PipelineCacheTest::kComputeShader;
using ::PipelineCacheTest::kPixelShader;
using ::PipelineCacheTest::kVertexShader;
using ::PipelineCacheTest::MakeCompute;
using ::PipelineCacheTest::PlaceShader;

constexpr const char* kSerial = "CUSA00001";
constexpr const char* kCrashedLine =
    "Pipeline cache: the last start crashed while the cache was loading (graphics driver); the "
    "cache was cleared and is rebuilt as the game plays";

constexpr u32 kPixelStage = 0;
constexpr u32 kVertexStage = 1;

constexpr const char* kOtherPixelShader = R"(
v_mov_b32 v0, 0.5
v_mov_b32 v1, 0.75
exp mrt0 v1, v0, v1, v0 done vm
s_endpgm
)";

std::vector<u8> ReadBytes(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

void WriteBytes(const fs::path& path, const std::vector<u8>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<fs::path> FilesWithExtension(const fs::path& folder, std::string_view extension) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it{folder, ec}, end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == extension) {
            files.push_back(it->path());
        }
    }
    std::ranges::sort(files);
    return files;
}

Storage::DataBase& Store() {
    return *Common::Singleton<Storage::DataBase>::Instance();
}

// Each case runs in a process of its own (the cache switch is read once and
// the store is a process-wide singleton), over a fresh user folder.
class PipelineRestoreTest : public testing::Test {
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
        fs::create_directories(CacheRoot());
        Common::FS::SetUserPath(Common::FS::PathType::CacheDir, CacheRoot());
        Common::Singleton<Common::ElfInfo>::Instance()->Fill(kSerial, "Title", 0, 0);
        regs = std::make_unique<AmdGpu::Regs>();
        regs->SetDefaults();
        ::PipelineCacheTest::SetTarget(*regs, 16, 16);
    }
    void TearDown() override {
        scheduler->Finish();
        Store().CloseFor(std::chrono::seconds{30});
    }

    fs::path CacheRoot() const {
        return root.Path() / "cache";
    }
    fs::path Folder() const {
        return CacheRoot() / kSerial;
    }

    std::unique_ptr<PipelineCache> MakeCache(u32 buffer_page_bits = 16) {
        auto cache = std::make_unique<PipelineCache>(*instance, *scheduler, nullptr,
                                                     buffer_page_bits);
        cache->Selection().regs = regs.get();
        return cache;
    }

    void SetProgram(u32 stage, u64 address) {
        ::PipelineCacheTest::SetProgram(*regs, stage, address);
    }

    // A first start: opens the store, draws with each pixel shader given over
    // one vertex shader, dispatches once when asked, and lets every record
    // reach the disk.
    void FirstStart(const std::vector<u64>& pixel_shaders, bool dispatch) {
        auto cache = MakeCache();
        cache->StartOnDemand();
        SetProgram(kVertexStage, vertex);
        for (const u64 pixel : pixel_shaders) {
            SetProgram(kPixelStage, pixel);
            ASSERT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
        }
        if (dispatch) {
            cache->Selection().cs_regs = &compute_regs;
            ASSERT_NE(cache->GetComputePipeline(), nullptr);
            cache->Selection().cs_regs = nullptr;
        }
        scheduler->Finish();
        cache.reset();
        Store().CloseFor(std::chrono::seconds{30});
    }

    struct WarmUpRun {
        std::string out;
        std::string log;
        std::vector<std::pair<u32, u32>> progress;
        bool mark_while_loading = false;
    };
    WarmUpRun WarmUp(PipelineCache& cache) {
        WarmUpRun run;
        const fs::path mark = Folder() / "warmup-crashed.txt";
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        cache.WarmUp([&](u32 done, u32 total) {
            run.progress.emplace_back(done, total);
            run.mark_while_loading = fs::exists(mark);
        });
        run.log = testing::internal::GetCapturedStderr();
        run.out = ::Test::CapturedStdout();
        return run;
    }

    ::Test::TempFolder root{"pipeline_restore"};
    std::unique_ptr<AmdGpu::Regs> regs;
    const u64 vertex = PlaceShader(kVertexShader, 0x7101);
    const u64 pixel = PlaceShader(kPixelShader, 0x7102);
    const u64 other_pixel = PlaceShader(kOtherPixelShader, 0x7103);
    AmdGpu::ComputeProgram compute_regs = MakeCompute(PlaceShader(kComputeShader, 0x7104));

    static inline std::unique_ptr<Instance> instance;
    static inline std::unique_ptr<Scheduler> scheduler;
};

TEST_F(PipelineRestoreTest, SecondStartRestoresEveryPipelineWithoutTranslating) {
    FirstStart({pixel, other_pixel}, true);
    ASSERT_EQ(FilesWithExtension(Folder(), ".key").size(), 3u);

    auto cache = MakeCache();
    const WarmUpRun run = WarmUp(*cache);
    EXPECT_NE(run.out.find("Pipeline warm-up: 3 of 3 pipelines in "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("s (0 threads)\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Pipeline binary cache: "), std::string::npos) << run.out;
    EXPECT_EQ(run.log.find("stale pipelines"), std::string::npos) << run.log;
    EXPECT_EQ(run.progress,
              (std::vector<std::pair<u32, u32>>{{1, 3}, {2, 3}, {3, 3}}));
    // The mark says "loading" while records are read and is gone after.
    EXPECT_TRUE(run.mark_while_loading);
    EXPECT_FALSE(fs::exists(Folder() / "warmup-crashed.txt"));

    EXPECT_EQ(cache->GraphicsPipelineCount(), 2u);
    EXPECT_EQ(cache->ComputePipelineCount(), 1u);
    // Two pipelines share the vertex shader: one program each for it, the two
    // pixel shaders and the compute shader.
    EXPECT_NE(cache->DebugSizes().find("4 programs"), std::string::npos) << cache->DebugSizes();
    PipelineCache::BuildCounts counts = cache->GetBuildCounts();
    EXPECT_EQ(counts.translations, 0u);
    EXPECT_EQ(counts.pipeline_builds, 0u);
    EXPECT_EQ(counts.restored, 3u);

    // The draws and the dispatch of the first start find everything ready.
    SetProgram(kVertexStage, vertex);
    for (const u64 address : {pixel, other_pixel}) {
        SetProgram(kPixelStage, address);
        EXPECT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
    }
    cache->Selection().cs_regs = &compute_regs;
    EXPECT_NE(cache->GetComputePipeline(), nullptr);
    counts = cache->GetBuildCounts();
    EXPECT_EQ(counts.translations, 0u);
    EXPECT_EQ(counts.pipeline_builds, 0u);
    EXPECT_EQ(cache->GraphicsPipelineCount(), 2u);
}

TEST_F(PipelineRestoreTest, EmptyCacheReportsNothingAndNoStalePipelines) {
    testing::internal::CaptureStdout();
    MakeCache()->StartOnDemand();
    const std::string started = ::Test::CapturedStdout();
    EXPECT_NE(started.find("Pipeline startup: on demand, no bulk warm-up\n"), std::string::npos)
        << started;
    Store().CloseFor(std::chrono::seconds{30});
    EXPECT_EQ(ReadBytes(Folder() / "profile.bin").size(), 64u);
    auto cache = MakeCache();
    const WarmUpRun run = WarmUp(*cache);
    EXPECT_NE(run.out.find("Pipeline warm-up: 0 of 0 pipelines in "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("s (0 threads)\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.log.find("stale pipelines"), std::string::npos) << run.log;
    EXPECT_FALSE(fs::exists(Folder() / "warmup-crashed.txt"));
}

// Records that cannot be used are refused one by one, counted as stale, and
// leave nothing behind; the good record beside them is restored.
TEST_F(PipelineRestoreTest, UnusableRecordsAreRefusedAndTheRestIsRestored) {
    FirstStart({pixel}, true);
    const std::vector<fs::path> keys = FilesWithExtension(Folder(), ".key");
    ASSERT_EQ(keys.size(), 2u);
    const fs::path compute_path = keys[0].filename().string().starts_with("c_") ? keys[0] : keys[1];
    const fs::path graphics_path = compute_path == keys[0] ? keys[1] : keys[0];
    const std::vector<u8> graphics = ReadBytes(graphics_path);
    ASSERT_GE(graphics.size(), 8 + sizeof(GraphicsPipelineKey));

    // The graphics record under other names, each spoilt in its own way.
    struct Case {
        const char* name;
        std::vector<u8> bytes;
    };
    std::vector<Case> cases;
    std::vector<u8> version = graphics;
    version[0] = 4;
    cases.push_back({"g_version", version});
    cases.push_back({"g_header", {5, 0, 0, 0, 0}});
    cases.push_back({"g_cut_key", {graphics.begin(), graphics.begin() + 8 + 100}});
    std::vector<u8> motion = graphics;
    const u32 motion_target = 1;
    std::memcpy(&motion[8 + offsetof(GraphicsPipelineKey, motion_target)], &motion_target, 4);
    cases.push_back({"g_motion", motion});
    // The same key twice: the second copy is not a second pipeline.
    cases.push_back({"g_twice", graphics});
    for (const Case& c : cases) {
        WriteBytes(Folder() / (std::string{c.name} + ".key"), c.bytes);
    }

    auto cache = MakeCache();
    const WarmUpRun run = WarmUp(*cache);
    EXPECT_NE(run.out.find("Pipeline warm-up: 2 of 7 pipelines in "), std::string::npos) << run.out;
    EXPECT_NE(run.log.find("5 stale pipelines were found. Consider re-generating the cache"),
              std::string::npos)
        << run.log;
    EXPECT_NE(run.log.find("is stored twice"), std::string::npos) << run.log;
    EXPECT_EQ(cache->GraphicsPipelineCount(), 1u);
    EXPECT_EQ(cache->ComputePipelineCount(), 1u);
    EXPECT_EQ(cache->GetBuildCounts().restored, 2u);
    EXPECT_FALSE(fs::exists(Folder() / "warmup-crashed.txt"));
}

// Descriptions written before vertex attributes were keyed by their number
// conversion (versions 12 and 13) are refused: the pipeline naming one is
// reported stale, the rest is restored, and the next draw compiles the stage
// again and stores it in the current version.
TEST_F(PipelineRestoreTest, DescriptionsOfEarlierVersionsAreRefused) {
    const fs::path description = Folder() / fmt::format("{:#018x}.meta", StageKey(0x7102, 0));
    for (const u32 earlier : {12u, 13u}) {
        SCOPED_TRACE(earlier);
        Store().CloseFor(std::chrono::seconds{30});
        fs::remove_all(Folder());
        FirstStart({pixel}, true);
        std::vector<u8> bytes = ReadBytes(description);
        ASSERT_GE(bytes.size(), 4u);
        u32 version = 0;
        std::memcpy(&version, bytes.data(), 4);
        EXPECT_EQ(version, Serialization::ShaderMetaVersion);
        std::memcpy(bytes.data(), &earlier, 4);
        WriteBytes(description, bytes);

        auto cache = MakeCache();
        const WarmUpRun run = WarmUp(*cache);
        EXPECT_NE(run.out.find("Pipeline warm-up: 1 of 2 pipelines in "), std::string::npos)
            << run.out;
        EXPECT_NE(run.log.find("1 stale pipelines were found. Consider re-generating the cache"),
                  std::string::npos)
            << run.log;
        EXPECT_EQ(cache->GraphicsPipelineCount(), 0u);
        EXPECT_EQ(cache->ComputePipelineCount(), 1u);

        SetProgram(kVertexStage, vertex);
        SetProgram(kPixelStage, pixel);
        ASSERT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr);
        EXPECT_GE(cache->GetBuildCounts().translations, 1u);
        scheduler->Finish();
        cache.reset();
        Store().CloseFor(std::chrono::seconds{30});
        bytes = ReadBytes(description);
        ASSERT_GE(bytes.size(), 4u);
        std::memcpy(&version, bytes.data(), 4);
        EXPECT_EQ(version, Serialization::ShaderMetaVersion);
    }
}

TEST_F(PipelineRestoreTest, MotionRecordIsRefusedBeforeItsStagesAreRead) {
    FirstStart({pixel}, false);
    const std::vector<fs::path> keys = FilesWithExtension(Folder(), ".key");
    ASSERT_EQ(keys.size(), 1u);
    std::vector<u8> record = ReadBytes(keys[0]);
    const u32 motion_target = 2;
    std::memcpy(&record[8 + offsetof(GraphicsPipelineKey, motion_target)], &motion_target, 4);
    WriteBytes(keys[0], record);

    auto cache = MakeCache();
    const WarmUpRun run = WarmUp(*cache);
    EXPECT_NE(run.out.find("Pipeline warm-up: 0 of 1 pipelines"), std::string::npos) << run.out;
    EXPECT_EQ(cache->GraphicsPipelineCount(), 0u);
    EXPECT_NE(cache->DebugSizes().find("0 programs"), std::string::npos) << cache->DebugSizes();
}

TEST_F(PipelineRestoreTest, ComputeRecordWithoutItsDescriptionAddsNoEntry) {
    FirstStart({}, true);
    const fs::path description =
        Folder() / fmt::format("{:#018x}.meta", StageKey(0x7104, 0));
    ASSERT_TRUE(fs::exists(description));
    fs::remove(description);

    auto cache = MakeCache();
    const WarmUpRun run = WarmUp(*cache);
    EXPECT_NE(run.out.find("Pipeline warm-up: 0 of 1 pipelines"), std::string::npos) << run.out;
    EXPECT_EQ(cache->ComputePipelineCount(), 0u);
    EXPECT_NE(cache->DebugSizes().find("0 programs"), std::string::npos) << cache->DebugSizes();
}

// Damages the stored SPIR-V of the pixel shader at 0x7102.
void DamagePixelSpirv(const fs::path& folder) {
    const fs::path spirv = folder / (Serialization::ShaderBinaryName(0x7102, 0, false) + ".spv");
    ASSERT_TRUE(fs::exists(spirv));
    std::vector<u8> bytes = ReadBytes(spirv);
    ASSERT_GT(bytes.size(), 64u);
    for (const std::size_t offset : {24, 40, 64}) {
        bytes[offset] ^= 0x5A;
    }
    WriteBytes(spirv, bytes);
}

// A start that finds a stage's SPIR-V damaged removes the stage and the
// record of the pipeline that named it, with the foreground warm-up or the
// background one: later starts restore the rest and say nothing of the
// removed stage.
class DamagedStageTest : public PipelineRestoreTest {
protected:
    // The warm-up's output and log, and the pipelines it restored.
    struct Restored {
        std::string text;
        std::size_t graphics = 0;
        std::size_t compute = 0;
    };
    Restored Restore(bool background) {
        auto cache = MakeCache();
        Restored restored;
        if (!background) {
            const WarmUpRun run = WarmUp(*cache);
            restored.text = run.out + run.log;
        } else {
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            EXPECT_TRUE(cache->StartBackgroundWarmUp());
            // Draws without a vertex program let the warm-up's results in.
            SetProgram(kVertexStage, 0);
            SetProgram(kPixelStage, 0);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{60};
            while (cache->WarmingUpInBackground() && std::chrono::steady_clock::now() < give_up) {
                cache->GetGraphicsPipeline({}, nullptr);
                std::this_thread::yield();
            }
            EXPECT_FALSE(cache->WarmingUpInBackground());
            restored.text = testing::internal::GetCapturedStderr();
            restored.text += ::Test::CapturedStdout();
        }
        restored.graphics = cache->GraphicsPipelineCount();
        restored.compute = cache->ComputePipelineCount();
        scheduler->Finish();
        cache.reset();
        Store().CloseFor(std::chrono::seconds{30});
        return restored;
    }

    // The warm-up said `line` and restored so many pipelines.
    static void ExpectRestored(const Restored& restored, std::string_view line,
                               std::size_t graphics, std::size_t compute) {
        EXPECT_NE(restored.text.find(line), std::string::npos) << restored.text;
        EXPECT_EQ(restored.graphics, graphics) << restored.text;
        EXPECT_EQ(restored.compute, compute) << restored.text;
    }

    void Check(bool background) {
        FirstStart({pixel, other_pixel}, true);
        ASSERT_EQ(FilesWithExtension(Folder(), ".key").size(), 3u);
        DamagePixelSpirv(Folder());

        ExpectRestored(Restore(background),
                       "Pipeline cache: shader 0x7102 permutation 0: its binary is not the one "
                       "its description was written with",
                       1, 1);
        EXPECT_EQ(FilesWithExtension(Folder(), ".key").size(), 2u);
        EXPECT_FALSE(fs::exists(Folder() / fmt::format("{:#018x}.meta", StageKey(0x7102, 0))));

        const Restored later = Restore(background);
        EXPECT_EQ(later.text.find("Failed to open"), std::string::npos) << later.text;
        EXPECT_EQ(later.text.find("0x7102"), std::string::npos) << later.text;
        EXPECT_EQ(later.graphics, 1u) << later.text;
        EXPECT_EQ(later.compute, 1u) << later.text;
    }
};

TEST_F(DamagedStageTest, ForegroundWarmUpDropsTheRecordOfADamagedStage) {
    Check(false);
}

TEST_F(DamagedStageTest, BackgroundWarmUpDropsTheRecordOfADamagedStage) {
    Check(true);
}

// A stored compute stage whose thread group the console cannot run (as a
// runtime that built such groups, or a crafted folder, may have left one) is
// not restored, by the foreground warm-up or the background one: its
// pipeline is never handed to the driver. The other pipelines come back.
TEST_F(DamagedStageTest, ComputeStageOfAGroupTheConsoleCannotRunIsNotRestored) {
    // Where a description holds the stage's runtime information: behind its
    // header and the specialisation's bindings.
    constexpr std::size_t kGroupAt = 32 + sizeof(Shader::Backend::Bindings) +
                                     offsetof(Shader::RuntimeInfo, hw_info) +
                                     offsetof(Shader::HwComputeRuntimeInfo, workgroup_size);
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "foreground");
        fs::remove_all(Folder());
        FirstStart({pixel}, true);
        const fs::path description =
            Folder() / fmt::format("{:#018x}.meta", StageKey(0x7104, 0));
        std::vector<u8> bytes = ReadBytes(description);
        ASSERT_GE(bytes.size(), kGroupAt + 12);
        std::array<u32, 3> group{};
        std::memcpy(group.data(), &bytes[kGroupAt], sizeof(group));
        ASSERT_EQ(group, (std::array<u32, 3>{1, 1, 1}));
        group = {2048, 1, 1};
        std::memcpy(&bytes[kGroupAt], group.data(), sizeof(group));
        WriteBytes(description, bytes);

        ExpectRestored(Restore(background),
                       "has a thread group of 2048x1x1, more than the console's 1024 threads; "
                       "skipping preload",
                       1, 0);
    }
}

// Copies the pixel shader's description and SPIR-V under permutation number
// `permutation`, and its pipeline record naming that permutation as g_moved.
void StorePixelUnderNumber(const fs::path& folder, u64 permutation) {
    const u64 pixel_key = StageKey(0x7102, 0);
    const u64 moved_key = StageKey(0x7102, permutation);
    std::vector<u8> meta = ReadBytes(folder / fmt::format("{:#018x}.meta", pixel_key));
    ASSERT_GE(meta.size(), 24u);
    std::memcpy(&meta[8], &moved_key, 8);
    std::memcpy(&meta[16], &permutation, 8);
    WriteBytes(folder / fmt::format("{:#018x}.meta", moved_key), meta);
    const fs::path spirv = folder / (Serialization::ShaderBinaryName(0x7102, 0, false) + ".spv");
    ASSERT_TRUE(fs::exists(spirv));
    fs::copy_file(spirv,
                  folder / (Serialization::ShaderBinaryName(0x7102, permutation, false) + ".spv"));

    const std::vector<fs::path> keys = FilesWithExtension(folder, ".key");
    ASSERT_EQ(keys.size(), 1u);
    std::vector<u8> record = ReadBytes(keys[0]);
    GraphicsPipelineKey key{};
    std::memcpy(&key, &record[8], sizeof(key));
    ASSERT_EQ(key.stage_keys[kPixelStage], pixel_key);
    key.stage_keys[kPixelStage] = moved_key;
    std::memcpy(&record[8], &key, sizeof(key));
    WriteBytes(folder / "g_moved.key", record);
}

// A stored number that disagrees with the one an equal variant already came
// back under is refused with its line; only one of the two pipelines returns.
TEST_F(PipelineRestoreTest, PermutationNumberConflictIsRefused) {
    FirstStart({pixel}, false);
    ASSERT_NO_FATAL_FAILURE(StorePixelUnderNumber(Folder(), 1));

    auto cache = MakeCache();
    const WarmUpRun run = WarmUp(*cache);
    EXPECT_NE(run.out.find("Pipeline warm-up: 1 of 2 pipelines"), std::string::npos) << run.out;
    EXPECT_NE(run.log.find("conflicts with index"), std::string::npos) << run.log;
    EXPECT_EQ(cache->GraphicsPipelineCount(), 1u);
}

// A permutation number no shader reaches is damage: refused before it sizes
// the program's list of variants.
TEST_F(PipelineRestoreTest, OutOfRangePermutationNumberIsRefused) {
    for (const u64 permutation : {u64{1} << 40, ~u64{0}}) {
        SCOPED_TRACE(permutation);
        Store().CloseFor(std::chrono::seconds{30});
        fs::remove_all(Folder());
        FirstStart({pixel}, false);
        ASSERT_NO_FATAL_FAILURE(StorePixelUnderNumber(Folder(), permutation));
        // Only the moved record, so that its pixel shader is restored first.
        for (const fs::path& record : FilesWithExtension(Folder(), ".key")) {
            if (record.stem() != "g_moved") {
                fs::remove(record);
            }
        }

        auto cache = MakeCache();
        const WarmUpRun run = WarmUp(*cache);
        EXPECT_NE(run.out.find("Pipeline warm-up: 0 of 1 pipelines"), std::string::npos)
            << run.out;
        EXPECT_NE(run.log.find("is out of range"), std::string::npos) << run.log;
        EXPECT_EQ(cache->GraphicsPipelineCount(), 0u);
        scheduler->Finish();
        cache.reset();
    }
}

// Random damage to stored records never ends the process; what is intact
// still comes back.
TEST_F(PipelineRestoreTest, RandomDamageNeverEndsTheProcess) {
    FirstStart({pixel}, true);
    const std::vector<fs::path> files = [&] {
        std::vector<fs::path> all = FilesWithExtension(Folder(), ".key");
        for (const fs::path& meta : FilesWithExtension(Folder(), ".meta")) {
            all.push_back(meta);
        }
        return all;
    }();
    std::mt19937 random{1234};
    for (int round = 0; round < 8; ++round) {
        Store().CloseFor(std::chrono::seconds{30});
        fs::remove_all(Folder());
        FirstStart({pixel}, true);
        for (const fs::path& path : files) {
            std::vector<u8> bytes = ReadBytes(path);
            if (bytes.size() <= 8 || (path.extension() == ".key" && random() % 3 == 0)) {
                continue;
            }
            for (int flip = 0; flip < 4; ++flip) {
                bytes[8 + random() % (bytes.size() - 8)] ^= static_cast<u8>(1u << (random() % 8));
            }
            WriteBytes(path, bytes);
        }
        auto cache = MakeCache();
        const WarmUpRun run = WarmUp(*cache);
        EXPECT_NE(run.out.find("Pipeline warm-up: "), std::string::npos) << run.out;
        EXPECT_LE(cache->GetBuildCounts().restored, 2u);
        scheduler->Finish();
        cache.reset();
        Store().CloseFor(std::chrono::seconds{30});
    }
}

// QUARN_PARALLEL_WARMUP: "1" builds the restored pipelines on a pool whose
// thread count the summary line gives; "0" and an empty value build them on
// the calling thread.
TEST_F(PipelineRestoreTest, ParallelWarmUpRestoresEveryPipelineOnAPool) {
    FirstStart({pixel, other_pixel}, true);
    const std::string pool_threads =
        fmt::format("s ({} threads)\n", ParallelWarmupThreads(std::thread::hardware_concurrency()));
    struct Row {
        const char* value;
        std::string threads;
    };
    const Row rows[] = {{"1", pool_threads}, {"0", "s (0 threads)\n"}, {"", "s (0 threads)\n"}};
    for (const Row& row : rows) {
        ::setenv("QUARN_PARALLEL_WARMUP", row.value, 1);
        auto cache = MakeCache();
        const WarmUpRun run = WarmUp(*cache);
        EXPECT_NE(run.out.find("Pipeline warm-up: 3 of 3 pipelines in "), std::string::npos)
            << row.value << run.out;
        EXPECT_NE(run.out.find(row.threads), std::string::npos) << row.value << run.out;
        EXPECT_EQ(run.log.find("stale pipelines"), std::string::npos) << row.value << run.log;
        ASSERT_FALSE(run.progress.empty());
        EXPECT_EQ(run.progress.back(), (std::pair<u32, u32>{3, 3})) << row.value;
        EXPECT_EQ(cache->GraphicsPipelineCount(), 2u) << row.value;
        EXPECT_EQ(cache->ComputePipelineCount(), 1u) << row.value;
        EXPECT_EQ(cache->GetBuildCounts().restored, 3u) << row.value;

        // Draws and the dispatch find the pool's pipelines without building.
        SetProgram(kVertexStage, vertex);
        for (const u64 address : {pixel, other_pixel}) {
            SetProgram(kPixelStage, address);
            EXPECT_NE(cache->GetGraphicsPipeline({}, nullptr), nullptr) << row.value;
        }
        cache->Selection().cs_regs = &compute_regs;
        EXPECT_NE(cache->GetComputePipeline(), nullptr) << row.value;
        cache->Selection().cs_regs = nullptr;
        EXPECT_EQ(cache->GetBuildCounts().pipeline_builds, 0u) << row.value;
        EXPECT_EQ(cache->GetBuildCounts().translations, 0u) << row.value;
        scheduler->Finish();
        cache.reset();
        Store().CloseFor(std::chrono::seconds{30});
    }
    ::unsetenv("QUARN_PARALLEL_WARMUP");
}

// A pipeline the driver side refuses while a pool thread builds it is a
// failed job: logged, not counted as restored, and the warm-up goes on.
TEST_F(PipelineRestoreTest, PipelineRefusedOnThePoolIsCountedFailed) {
    FirstStart({pixel}, true);
    const std::vector<fs::path> keys = FilesWithExtension(Folder(), ".key");
    ASSERT_EQ(keys.size(), 2u);
    const fs::path graphics_path = keys[0].filename().string().starts_with("c_") ? keys[1] : keys[0];
    std::vector<u8> bytes = ReadBytes(graphics_path);
    ASSERT_GE(bytes.size(), 8 + sizeof(GraphicsPipelineKey));
    // Polygon mode 3 names no Vulkan polygon mode.
    u32 raster_flags = 0;
    const std::size_t at = 8 + offsetof(GraphicsPipelineKey, raster_flags);
    std::memcpy(&raster_flags, &bytes[at], 4);
    raster_flags |= 3u << 5;
    std::memcpy(&bytes[at], &raster_flags, 4);
    WriteBytes(Folder() / "g_polygon.key", bytes);

    ::setenv("QUARN_PARALLEL_WARMUP", "1", 1);
    auto cache = MakeCache();
    const WarmUpRun run = WarmUp(*cache);
    ::unsetenv("QUARN_PARALLEL_WARMUP");
    EXPECT_NE(run.out.find("Pipeline warm-up: 2 of 3 pipelines in "), std::string::npos) << run.out;
    EXPECT_NE(run.log.find("quarn: warm-up pipeline failed: "), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("1 stale pipelines were found"), std::string::npos) << run.log;
    // The refused build leaves no entry behind.
    EXPECT_EQ(cache->GraphicsPipelineCount(), 1u);
    EXPECT_EQ(cache->ComputePipelineCount(), 1u);
    EXPECT_EQ(cache->GetBuildCounts().restored, 2u);
}

// QUARN_TEST_WARMUP_CRASH=3 ends a start at the third pool job, as a driver
// crash while loading would; the next start finds the mark and clears the cache.
TEST_F(PipelineRestoreTest, CrashOnThePoolClearsTheCacheAtTheNextStart) {
    FirstStart({pixel, other_pixel}, true);
    // The death test's child runs this body again over a folder of its own
    // and then warms up from this process's folder, named here once.
    ::setenv("QUARN_TEST_PARENT_CACHE_ROOT", CacheRoot().c_str(), 0);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::error_code ignored;
            Store().CloseFor(std::chrono::seconds{30});
            fs::remove_all(root.Path(), ignored);
            Common::FS::SetUserPath(Common::FS::PathType::CacheDir,
                                    std::getenv("QUARN_TEST_PARENT_CACHE_ROOT"));
            ::setenv("QUARN_PARALLEL_WARMUP", "1", 1);
            ::setenv("QUARN_TEST_WARMUP_CRASH", "3", 1);
            MakeCache()->WarmUp({});
            std::exit(0);
        },
        testing::KilledBySignal(SIGABRT), "");
    ::unsetenv("QUARN_TEST_PARENT_CACHE_ROOT");
    EXPECT_TRUE(fs::exists(Folder() / "warmup-crashed.txt"));

    auto cache = MakeCache();
    const WarmUpRun run = WarmUp(*cache);
    EXPECT_NE(run.out.find(std::string{kCrashedLine} + "\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Pipeline warm-up:"), std::string::npos) << run.out;
    EXPECT_EQ(cache->GraphicsPipelineCount(), 0u);
    EXPECT_TRUE(FilesWithExtension(Folder(), ".key").empty());
}

// The device profile check, each row from a fresh folder holding a record
// and the given profile file (none when absent).
TEST_F(PipelineRestoreTest, ProfileCheckTable) {
    const std::vector<u8> current = [&] {
        const Shader::Profile profile = MakeCache()->GetProfile();
        std::vector<u8> bytes(sizeof(profile));
        std::memcpy(bytes.data(), &profile, sizeof(profile));
        return bytes;
    }();
    std::vector<u8> pad = current;
    pad[63] ^= 0xFF;
    std::vector<u8> short_profile{current.begin(), current.end() - 1};

    struct Row {
        const char* name;
        std::optional<std::vector<u8>> stored;
        bool usable;
        bool record_kept;
        const char* log;
    };
    const std::vector<Row> rows{
        {"first start", std::nullopt, false, true, nullptr},
        {"second start", current, true, true, nullptr},
        {"pad byte differs", pad, true, true, nullptr},
        {"63 bytes", short_profile, false, false,
         "Pipeline cache profile has unexpected size (63 != 64)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(CacheRoot());
        WriteBytes(Folder() / "c_0x0000000000000001.key", {5, 0, 0, 0});
        if (row.stored) {
            WriteBytes(Folder() / "profile.bin", *row.stored);
        }
        auto cache = MakeCache();
        testing::internal::CaptureStderr();
        EXPECT_EQ(cache->CheckCacheProfile(), row.usable);
        const std::string log = testing::internal::GetCapturedStderr();
        Store().CloseFor(std::chrono::seconds{30});
        EXPECT_EQ(fs::exists(Folder() / "c_0x0000000000000001.key"), row.record_kept);
        const std::vector<u8> written = ReadBytes(Folder() / "profile.bin");
        EXPECT_EQ(written, row.stored && row.usable ? *row.stored : current);
        if (row.log != nullptr) {
            EXPECT_NE(log.find(row.log), std::string::npos) << log;
            EXPECT_NE(log.find("Pipeline cache isn't compatible with current system: rebuilding it"),
                      std::string::npos)
                << log;
        }
        EXPECT_EQ(FilesWithExtension(CacheRoot(), "").size(), 1u);
    }
}

TEST_F(PipelineRestoreTest, SwitchingToAnotherGpuAndBackRestoresTheFirstFolder) {
    // Another buffer page size is another device profile.
    EXPECT_FALSE(MakeCache(16)->CheckCacheProfile());
    Store().CloseFor(std::chrono::seconds{30});
    WriteBytes(Folder() / "c_0x0000000000000001.key", {5, 0, 0, 0});

    EXPECT_FALSE(MakeCache(17)->CheckCacheProfile());
    Store().CloseFor(std::chrono::seconds{30});
    EXPECT_FALSE(fs::exists(Folder() / "c_0x0000000000000001.key"));

    EXPECT_TRUE(MakeCache(16)->CheckCacheProfile());
    Store().CloseFor(std::chrono::seconds{30});
    EXPECT_TRUE(fs::exists(Folder() / "c_0x0000000000000001.key"));
    // The other GPU's folder stays beside it.
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator{CacheRoot()}) {
        if (entry.path().filename().string().starts_with(std::string{kSerial} + ".gpu-")) {
            aside.push_back(entry.path());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    const Shader::Profile other = MakeCache(17)->GetProfile();
    const std::vector<u8> other_bytes = ReadBytes(aside[0] / "profile.bin");
    ASSERT_EQ(other_bytes.size(), sizeof(other));
    EXPECT_EQ(std::memcmp(other_bytes.data(), &other, sizeof(other)), 0);
}

TEST_F(PipelineRestoreTest, CrashMarkClearsTheCache) {
    EXPECT_FALSE(MakeCache()->CheckCacheProfile());
    Store().CloseFor(std::chrono::seconds{30});
    WriteBytes(Folder() / "c_0x0000000000000001.key", {5, 0, 0, 0});

    // Without a mark nothing changes.
    auto cache = MakeCache();
    EXPECT_TRUE(cache->CheckCacheProfile());
    EXPECT_FALSE(cache->DropCrashedCache());
    EXPECT_TRUE(fs::exists(Folder() / "c_0x0000000000000001.key"));

    WriteBytes(Folder() / "warmup-crashed.txt", {'x'});
    const WarmUpRun run = WarmUp(*cache);
    EXPECT_NE(run.out.find(std::string{kCrashedLine} + "\n"), std::string::npos) << run.out;
    // Nothing is loaded after a crashed start.
    EXPECT_EQ(run.out.find("Pipeline warm-up:"), std::string::npos) << run.out;
    EXPECT_TRUE(run.progress.empty());
    Store().CloseFor(std::chrono::seconds{30});
    EXPECT_FALSE(fs::exists(Folder() / "warmup-crashed.txt"));
    EXPECT_FALSE(fs::exists(Folder() / "c_0x0000000000000001.key"));
    EXPECT_EQ(ReadBytes(Folder() / "profile.bin").size(), 64u);
    const std::wstring remembered{g_warmup_mark};
    EXPECT_EQ(fs::path{remembered}, Folder() / "warmup-crashed.txt");
}

// A user folder named in another encoding than UTF-8 has no wide form of the
// mark's path: a start there still finds the mark, takes it and clears the
// cache, rather than ending the process.
TEST_F(PipelineRestoreTest, CrashMarkInAFolderWhoseNameIsNoUtf8) {
    const fs::path cache_root = root.Path() / "caf\xe9" / "cache";
    fs::create_directories(cache_root);
    Common::FS::SetUserPath(Common::FS::PathType::CacheDir, cache_root);
    const fs::path folder = cache_root / kSerial;
    EXPECT_FALSE(MakeCache()->CheckCacheProfile());
    Store().CloseFor(std::chrono::seconds{30});
    WriteBytes(folder / "c_0x0000000000000001.key", {5, 0, 0, 0});
    WriteBytes(folder / "warmup-crashed.txt", {'x'});

    auto cache = MakeCache();
    EXPECT_TRUE(cache->CheckCacheProfile());
    EXPECT_TRUE(cache->DropCrashedCache());
    Store().CloseFor(std::chrono::seconds{30});
    EXPECT_FALSE(fs::exists(folder / "warmup-crashed.txt"));
    EXPECT_FALSE(fs::exists(folder / "c_0x0000000000000001.key"));
}

// The mark is on disk exactly while a hold lives: a copy is one more hold, a
// moved-from hold holds nothing.
TEST_F(PipelineRestoreTest, CrashMarkStaysWhileAnyHoldLives) {
    auto cache = MakeCache();
    EXPECT_FALSE(cache->CheckCacheProfile());
    const fs::path mark = Folder() / "warmup-crashed.txt";
    ASSERT_EQ(WarmupMarkPath(), mark);
    auto first = std::make_unique<WarmupMarkHold>();
    EXPECT_TRUE(fs::exists(mark));
    auto copy = std::make_unique<WarmupMarkHold>(*first);
    first.reset();
    EXPECT_TRUE(fs::exists(mark));
    {
        const WarmupMarkHold moved{std::move(*copy)};
        copy.reset();
        EXPECT_TRUE(fs::exists(mark));
    }
    EXPECT_FALSE(fs::exists(mark));
}

// One of the runtime's own stops (here a failed assertion) is no crash of the
// graphics driver: while stored pipelines are being built it takes their
// mark away before the process ends, and the next start keeps the cache.
TEST_F(PipelineRestoreTest, TheRuntimesOwnStopKeepsTheCache) {
    FirstStart({pixel}, false);
    // The death test's child runs this body again over a folder of its own
    // and then holds the mark in this process's folder, named here once.
    ::setenv("QUARN_TEST_PARENT_CACHE_ROOT", CacheRoot().c_str(), 0);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Store().CloseFor(std::chrono::seconds{30});
            Common::FS::SetUserPath(Common::FS::PathType::CacheDir,
                                    std::getenv("QUARN_TEST_PARENT_CACHE_ROOT"));
            auto cache = MakeCache();
            if (!cache->CheckCacheProfile() || cache->DropCrashedCache()) {
                std::exit(1);
            }
            Common::SetStopCleanup(RemoveWarmupMarkAtStop);
            const WarmupMarkHold building;
            if (!fs::exists(WarmupMarkPath())) {
                std::exit(2);
            }
            assert_fail_impl();
        },
        testing::ExitedWithCode(23), "STOP: GPU library assertion failed");
    ::unsetenv("QUARN_TEST_PARENT_CACHE_ROOT");
    EXPECT_FALSE(fs::exists(Folder() / "warmup-crashed.txt"));

    auto cache = MakeCache();
    const WarmUpRun run = WarmUp(*cache);
    EXPECT_EQ(run.out.find(kCrashedLine), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Pipeline warm-up: 1 of 1 pipelines in "), std::string::npos)
        << run.out;
}

// The lines of `text` that say the cache was cleared.
std::vector<std::string> ClearLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        const std::size_t end = std::min(text.find('\n', from), text.size());
        std::string line = text.substr(from, end - from);
        if (line.find("cleared") != std::string::npos) {
            lines.push_back(std::move(line));
        }
        from = end + 1;
    }
    return lines;
}

// Each kind of clear, from a folder holding a record and the kind's profile,
// prints one line, with its own reason and no other's. A serial that fills a
// file name leaves no room for the ".gpu-N" of the folder put aside, so the
// rename that puts another GPU's cache aside fails for real.
TEST_F(PipelineRestoreTest, EachKindOfClearPrintsItsOneReason) {
    const auto bytes_of = [](const Shader::Profile& profile) {
        std::vector<u8> bytes(sizeof(profile));
        std::memcpy(bytes.data(), &profile, sizeof(profile));
        return bytes;
    };
    const std::vector<u8> current = bytes_of(MakeCache(16)->GetProfile());
    const std::vector<u8> other_gpu = bytes_of(MakeCache(17)->GetProfile());
    const std::vector<u8> other_build{current.begin(), current.end() - 1};
    const std::string long_serial(250, 'C');

    enum class Start { ProfileCheck, WarmUp, BackgroundWarmUp };
    constexpr const char* kLogWarning = "GPU [Render] <Warning> storage.cpp:";
    struct Row {
        const char* name;
        std::string serial;
        std::vector<u8> profile;
        bool crash_mark;
        Start start;
        // How the line begins (a log warning or a line of its own) and ends.
        const char* begins;
        const char* reason;
    };
    const Row rows[] = {
        {"profile of another build", kSerial, other_build, false, Start::ProfileCheck,
         kLogWarning,
         "Pipeline cache cleared (2 files): its device profile is not this build's; it is "
         "rebuilt for this build"},
        {"another GPU's cache that cannot be put aside", long_serial, other_gpu, false,
         Start::ProfileCheck, kLogWarning,
         "Pipeline cache cleared (2 files): it was another GPU's and could not be put aside; it "
         "is rebuilt for this GPU"},
        {"crash mark, warm-up", kSerial, current, true, Start::WarmUp, kCrashedLine,
         kCrashedLine},
        {"crash mark, background warm-up", kSerial, current, true, Start::BackgroundWarmUp,
         kCrashedLine, kCrashedLine},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(CacheRoot());
        Common::Singleton<Common::ElfInfo>::Instance()->Fill(row.serial, "Title", 0, 0);
        const fs::path folder = CacheRoot() / row.serial;
        WriteBytes(folder / "c_0x0000000000000001.key", {5, 0, 0, 0});
        WriteBytes(folder / "profile.bin", row.profile);
        if (row.crash_mark) {
            WriteBytes(folder / "warmup-crashed.txt", {'x'});
        }

        auto cache = MakeCache();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        switch (row.start) {
        case Start::ProfileCheck:
            EXPECT_FALSE(cache->CheckCacheProfile());
            break;
        case Start::WarmUp:
            cache->WarmUp({});
            break;
        case Start::BackgroundWarmUp:
            EXPECT_TRUE(cache->StartBackgroundWarmUp());
            EXPECT_FALSE(cache->WarmingUpInBackground());
            break;
        }
        const std::string text =
            testing::internal::GetCapturedStderr() + ::Test::CapturedStdout();
        cache.reset();
        Store().CloseFor(std::chrono::seconds{30});

        const std::vector<std::string> said = ClearLines(text);
        ASSERT_EQ(said.size(), 1u) << text;
        EXPECT_TRUE(said[0].starts_with(row.begins)) << said[0];
        EXPECT_TRUE(said[0].ends_with(row.reason)) << said[0];
        EXPECT_FALSE(fs::exists(folder / "c_0x0000000000000001.key"));
        EXPECT_FALSE(fs::exists(folder / "warmup-crashed.txt"));
        EXPECT_EQ(ReadBytes(folder / "profile.bin"), current);
    }
    Common::Singleton<Common::ElfInfo>::Instance()->Fill(kSerial, "Title", 0, 0);
}

TEST_F(PipelineRestoreTest, CacheSwitchedOffTouchesNothing) {
    ::setenv("QUARN_PIPELINE_CACHE", "0", 1);
    auto cache = MakeCache();
    EXPECT_FALSE(cache->CheckCacheProfile());
    const WarmUpRun run = WarmUp(*cache);
    EXPECT_EQ(run.out.find("Pipeline warm-up:"), std::string::npos) << run.out;
    cache->StartOnDemand();
    EXPECT_FALSE(Store().IsOpened());
    EXPECT_TRUE(WarmupMarkPath().empty());
    EXPECT_FALSE(fs::exists(Folder()));
    ::unsetenv("QUARN_PIPELINE_CACHE");
}


// Without dynamic vertex input, the stored vertex input goes to the driver:
// a record whose attributes or bindings are damaged is refused.
class PipelineRestoreStaticInputTest : public PipelineRestoreTest {
protected:
    static void SetUpTestSuite() {
        ::setenv("QUARN_HIDE_EXTENSIONS", "VK_EXT_vertex_input_dynamic_state", 1);
        PipelineRestoreTest::SetUpTestSuite();
    }
};

TEST_F(PipelineRestoreStaticInputTest, DamagedVertexInputIsRefused) {
    ASSERT_FALSE(instance->IsVertexInputDynamicStateSupported());
    FirstStart({pixel}, false);
    const std::vector<fs::path> keys = FilesWithExtension(Folder(), ".key");
    ASSERT_EQ(keys.size(), 1u);
    const std::vector<u8> record = ReadBytes(keys[0]);
    constexpr std::size_t kAttributes = 8 + sizeof(GraphicsPipelineKey);
    constexpr std::size_t kAttributeCount = kAttributes + 32 * 16;
    constexpr std::size_t kBindings = kAttributeCount + 8;
    constexpr std::size_t kBindingCount = kBindings + 32 * 12;
    ASSERT_GT(record.size(), kBindingCount + 8);

    // One attribute over one binding of 16-byte vertices, spoilt in turn.
    const auto with_input = [&](u32 location, u32 binding, u32 format, u32 bound_binding,
                                u32 input_rate) {
        std::vector<u8> bytes = record;
        const std::array<u32, 4> attribute{location, binding, format, 0};
        const std::array<u32, 3> binding_desc{bound_binding, 16, input_rate};
        const u64 one = 1;
        std::memcpy(&bytes[kAttributes], attribute.data(), sizeof(attribute));
        std::memcpy(&bytes[kAttributeCount], &one, 8);
        std::memcpy(&bytes[kBindings], binding_desc.data(), sizeof(binding_desc));
        std::memcpy(&bytes[kBindingCount], &one, 8);
        return bytes;
    };
    constexpr u32 kRgba32f = static_cast<u32>(vk::Format::eR32G32B32A32Sfloat);
    struct Case {
        const char* name;
        std::vector<u8> bytes;
    };
    const std::vector<Case> cases{
        {"unknown format", with_input(0, 0, 0x7FFFFFF0, 0, 0)},
        {"no format", with_input(0, 0, 0, 0, 0)},
        {"format without vertex fetch",
         with_input(0, 0, static_cast<u32>(vk::Format::eBc1RgbUnormBlock), 0, 0)},
        {"location out of range", with_input(4000, 0, kRgba32f, 0, 0)},
        {"binding not described", with_input(0, 1, kRgba32f, 0, 0)},
        {"binding out of range", with_input(0, 900, kRgba32f, 900, 0)},
        {"input rate", with_input(0, 0, kRgba32f, 0, 7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(keys[0], c.bytes);
        auto cache = MakeCache();
        const WarmUpRun run = WarmUp(*cache);
        EXPECT_NE(run.out.find("Pipeline warm-up: 0 of 1 pipelines"), std::string::npos)
            << run.out;
        EXPECT_EQ(cache->GraphicsPipelineCount(), 0u);
        scheduler->Finish();
        Store().CloseFor(std::chrono::seconds{30});
    }

    // The record as it was written is restored.
    WriteBytes(keys[0], record);
    auto cache = MakeCache();
    const WarmUpRun run = WarmUp(*cache);
    EXPECT_NE(run.out.find("Pipeline warm-up: 1 of 1 pipelines"), std::string::npos) << run.out;
    EXPECT_EQ(cache->GraphicsPipelineCount(), 1u);
}

} // namespace
} // namespace Vulkan
