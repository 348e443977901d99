// Starts of the runtime on one user folder, each a process of its own: the
// first draws and dispatches GCN programs through the command processor and
// leaves its pipelines in the on-disk cache, later ones restore them before
// any work arrives and must draw the same pixels.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/elf_info.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "common/temp_folder.h"
#include "guest_shaders.h"
#include "host/child_process.h"
#include "liverpool_fixture.h"
#include "pipeline_cache_road.h"
#include "shim/library_hooks.h"
#include "shim/overlay_interface.h"
#include "video_core/renderer_vulkan/pipeline/cache_storage/storage.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/pipeline/vk_pipeline_records.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_scheduler.h"
#include "video_core/renderer_vulkan/vk_test_device.h"

namespace Vulkan {
namespace {

namespace fs = std::filesystem;
using namespace ::PipelineCacheTest;
using LiverpoolTest::Stream;

constexpr const char* kSerial = "CUSA07701";
constexpr u64 kVertexHash = 0x7701;
constexpr u64 kPixelHash = 0x7702;
constexpr u64 kComputeHash = 0x7703;
// A uint target keeps the exported bits as they are.
constexpr const char* kCrashLine =
    "Pipeline cache: the last start crashed while the cache was loading (graphics driver); the "
    "cache was cleared and is rebuilt as the game plays";

// One start of the runtime: the cache warms up from the user folder that
// WARM_START_USER names, then the command processor draws with the unorm and
// the uint permutation of one pixel program and dispatches one compute
// program. The pixels and the buffer go to WARM_START_OUTPUT; the counts of
// what was restored and of the work done go to standard output. The process
// ends through the quit path, which finishes the cache's writes.
// WARM_START_MODE "quit-at-once" quits as soon as a background warm-up has
// started, "stop-at-once" stops it at once and goes on; "background" warms up in the background while draws go on
// (draws naming no vertex program: looked up, skipped, never stored), until
// the warm-up ends; "drawing" does the same with the draws and the dispatch
// of the stored pipelines; "drawn-first" draws before starting it and checks
// that the warm-up replaced none of the pipelines drawn with.
class WarmStartChild : public LiverpoolTest::LiverpoolFixture {};

// Keeps what the warm-up showed of its background progress.
class ProgressOverlay : public QuarnOverlay::Interface {
public:
    bool CapturesInput() override {
        return false;
    }
    void UpdateTextInput(SDL_Window*) override {}
    bool HandleEvent(const SDL_Event&) override {
        return false;
    }
    void SetTextEntry(bool, std::string_view, std::string_view) override {}
    void BeginChoice(std::string, std::vector<std::string>, std::vector<QuarnPng::Image>, int,
                     int) override {}
    int PollChoice() override {
        return -1;
    }
    void SetMatchLoading(bool, std::string, std::string, std::string, QuarnPng::Image) override {}
    void ShowTrophy(QuarnPng::Image, std::string, std::string) override {}
    void SetBackgroundLoading(u32 done, u32 total) override {
        std::scoped_lock lock{mutex};
        ++calls;
        largest_total = std::max(largest_total, total);
        last = {done, total};
    }

    std::mutex mutex;
    u32 calls = 0;
    u32 largest_total = 0;
    std::pair<u32, u32> last{};
};

TEST_F(WarmStartChild, DISABLED_Start) {
    const char* user = std::getenv("WARM_START_USER");
    const char* output = std::getenv("WARM_START_OUTPUT");
    ASSERT_NE(user, nullptr);
    ASSERT_NE(output, nullptr);
    Common::FS::InitUserPaths(user);
    Common::Singleton<Common::ElfInfo>::Instance()->Fill(kSerial, "Warm start", 0, 0);
    Shim::Hooks().before_quit = Storage::CloseBeforeQuit;

    auto instance = VulkanTest::MakeInstance();
    Scheduler scheduler{*instance, true};
    ProgressOverlay overlay;
    QuarnOverlay::Install(&overlay);
    PipelineCache cache{*instance, scheduler, liverpool.get(), 16};
    const std::string mode = std::getenv("WARM_START_MODE") ? std::getenv("WARM_START_MODE") : "";
    CacheRasterizer rasterizer{cache};
    liverpool->SendCommand<true>([&] { liverpool->attached_rasterizer = &rasterizer; });
    const u64 vs = PlaceShader(kVertexShader, kVertexHash);
    const u64 ps = PlaceShader(kTexturePixelShader, kPixelHash);
    const u64 pixels = Host::AllocateGuest(kSize * kSize * 4, 0x100);
    Stream stream;
    stream.Append(DrawStream(vs, ps, MakeTexture(pixels, 0), kUintTarget));
    stream.Append(DrawStream(vs, ps, MakeTexture(pixels, 4), kUintTarget));
    stream.Append(DispatchStream(PlaceShader(kComputeShader, kComputeHash),
                                 Host::AllocateGuest(256)));
    std::vector<GraphicsPipeline*> drawn_first;
    if (mode == "drawn-first") {
        Run(stream);
        std::scoped_lock lock{rasterizer.mutex};
        drawn_first = rasterizer.draws;
        rasterizer.draws.clear();
        rasterizer.dispatches.clear();
    }

    u32 progress_done = 0;
    u32 progress_total = 0;
    if (mode.empty()) {
        cache.WarmUp([&](u32 done, u32 total) {
            progress_done = done;
            progress_total = total;
        });
    } else {
        ASSERT_TRUE(cache.StartBackgroundWarmUp());
        if (mode == "quit-at-once") {
            std::printf("quit while warming up: %d\n", cache.WarmingUpInBackground() ? 1 : 0);
            std::fflush(stdout);
            Shim::QuitProcess(0);
        }
        if (mode == "stop-at-once") {
            cache.StopWarmUp();
            std::printf("stopped: warming up %d, mark %d\n", cache.WarmingUpInBackground() ? 1 : 0,
                        std::filesystem::exists(WarmupMarkPath()) ? 1 : 0);
            std::fflush(stdout);
        }
        const Stream skipped = DrawStream(0, 0, MakeTexture(pixels, 0), kUintTarget);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        u32 skipped_draws = 0;
        while (cache.WarmingUpInBackground() && std::chrono::steady_clock::now() < give_up) {
            Run(mode == "drawing" ? stream : skipped);
            ++skipped_draws;
        }
        ASSERT_FALSE(cache.WarmingUpInBackground());
        std::scoped_lock lock{rasterizer.mutex};
        if (mode != "drawing") {
            EXPECT_EQ(std::ranges::count(rasterizer.draws, nullptr), skipped_draws);
        }
        rasterizer.draws.clear();
        rasterizer.dispatches.clear();
    }
    {
        std::scoped_lock lock{overlay.mutex};
        std::printf("overlay: calls %u, largest total %u, last %u/%u\n", overlay.calls,
                    overlay.largest_total, overlay.last.first, overlay.last.second);
    }
    const PipelineCache::BuildCounts warm = cache.GetBuildCounts();
    std::printf("restored: graphics %zu, compute %zu, translations %u, builds %u, progress %u/%u\n",
                cache.GraphicsPipelineCount(), cache.ComputePipelineCount(), warm.translations,
                warm.pipeline_builds, progress_done, progress_total);

    Run(stream);
    if (!drawn_first.empty()) {
        std::scoped_lock lock{rasterizer.mutex};
        EXPECT_EQ(rasterizer.draws, drawn_first);
    }
    liverpool->SendCommand<true>([&] { liverpool->attached_rasterizer = nullptr; });
    const PipelineCache::BuildCounts played = cache.GetBuildCounts();
    std::printf("on the command thread: translations %u, builds %u\n",
                played.translations - warm.translations,
                played.pipeline_builds - warm.pipeline_builds);

    ASSERT_EQ(rasterizer.draws.size(), 2u);
    ASSERT_EQ(rasterizer.dispatches.size(), 1u);
    ASSERT_NE(rasterizer.draws[0], nullptr);
    ASSERT_NE(rasterizer.draws[1], nullptr);
    ASSERT_NE(rasterizer.dispatches[0], nullptr);
    const auto as_unorm = DrawWith(*instance, scheduler, *rasterizer.draws[0],
                                   vk::Format::eR8G8B8A8Unorm);
    const auto as_uint = DrawWith(*instance, scheduler, *rasterizer.draws[1],
                                  vk::Format::eR8G8B8A8Uint);
    const std::vector<u32> buffer = DispatchWith(*instance, scheduler, *rasterizer.dispatches[0]);
    ASSERT_EQ(as_uint.size(), kSize * kSize);
    EXPECT_EQ(as_uint[8 * kSize + 8], (std::array<u32, 4>{kTexel[0], kTexel[1], kTexel[2],
                                                          kTexel[3]}));
    ASSERT_FALSE(buffer.empty());
    EXPECT_EQ(buffer[0], 1u);

    std::ofstream out{output, std::ios::binary | std::ios::trunc};
    out.write(reinterpret_cast<const char*>(as_unorm.data()),
              static_cast<std::streamsize>(as_unorm.size() * sizeof(as_unorm[0])));
    out.write(reinterpret_cast<const char*>(as_uint.data()),
              static_cast<std::streamsize>(as_uint.size() * sizeof(as_uint[0])));
    out.write(reinterpret_cast<const char*>(buffer.data()),
              static_cast<std::streamsize>(buffer.size() * sizeof(u32)));
    out.close();
    scheduler.Finish();
    Shim::QuitProcess(testing::Test::HasFailure() ? 1 : 0);
}

// What one start reported.
struct Start {
    ::Test::ChildResult child;
    std::string pixels;
    std::size_t graphics = 0;
    std::size_t compute = 0;
    u32 warm_translations = 0;
    u32 warm_builds = 0;
    u32 thread_translations = 0;
    u32 thread_builds = 0;

    std::string Output() const {
        return child.out + child.err;
    }
};

std::string ReadAll(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

// Starts of the runtime on one user folder of its own.
class WarmStart : public testing::Test {
protected:
    Start RunStart(const std::vector<std::string>& extra_env = {}) {
        const fs::path output = folder.Path() / fmt::format("start_{}.bin", ++starts);
        std::vector<std::string> env{"WARM_START_USER=" + User().string(),
                                     "WARM_START_OUTPUT=" + output.string()};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        Start start;
        start.child = ::Test::RunChild({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=WarmStartChild.DISABLED_Start"},
                                       env, 120);
        start.pixels = ReadAll(output);
        const std::string& out = start.child.out;
        const std::size_t restored = out.find("restored: ");
        const std::size_t played = out.find("on the command thread: ");
        if (restored != std::string::npos) {
            std::sscanf(out.c_str() + restored,
                        "restored: graphics %zu, compute %zu, translations %u, builds %u",
                        &start.graphics, &start.compute, &start.warm_translations,
                        &start.warm_builds);
        }
        if (played != std::string::npos) {
            std::sscanf(out.c_str() + played, "on the command thread: translations %u, builds %u",
                        &start.thread_translations, &start.thread_builds);
        }
        return start;
    }

    fs::path User() const {
        return folder.Path() / "user";
    }
    fs::path CacheFolder() const {
        return User() / "cache" / kSerial;
    }
    // The cache's files of one extension.
    std::vector<fs::path> Files(std::string_view extension) const {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator{CacheFolder(), ec}) {
            if (entry.path().extension() == extension) {
                files.push_back(entry.path());
            }
        }
        std::ranges::sort(files);
        return files;
    }

    ::Test::TempFolder folder{"warm_start"};
    int starts = 0;
};

// A start that ended well and drew the pixels of the first.
void ExpectSameDrawing(const Start& start, const Start& first) {
    EXPECT_TRUE(start.child.exited && start.child.status == 0) << start.Output();
    EXPECT_FALSE(start.pixels.empty()) << start.Output();
    EXPECT_EQ(start.pixels, first.pixels) << start.Output();
}

TEST_F(WarmStart, ASecondStartRestoresEveryPipelineAndDamagedRecordsLoseOnlyTheirOwn) {
    const Start first = RunStart();
    ASSERT_TRUE(first.child.exited && first.child.status == 0) << first.Output();
    ASSERT_FALSE(first.pixels.empty()) << first.Output();
    EXPECT_EQ(first.graphics + first.compute, 0u) << first.Output();
    EXPECT_GT(first.thread_translations, 0u) << first.Output();

    const Start second = RunStart();
    ExpectSameDrawing(second, first);
    EXPECT_EQ(second.graphics, 2u) << second.Output();
    EXPECT_EQ(second.compute, 1u) << second.Output();
    EXPECT_EQ(second.warm_translations, 0u) << second.Output();
    EXPECT_EQ(second.thread_translations, 0u) << second.Output();
    EXPECT_EQ(second.thread_builds, 0u) << second.Output();

    // One graphics record cut short, the compute program's SPIR-V with
    // bytes changed: the other graphics pipeline is still restored.
    const std::vector<fs::path> graphics_records = Files(".key");
    const auto graphics_record = std::ranges::find_if(graphics_records, [](const fs::path& path) {
        return path.filename().string().starts_with("g_");
    });
    ASSERT_NE(graphics_record, graphics_records.end());
    fs::resize_file(*graphics_record, fs::file_size(*graphics_record) / 2);
    const fs::path compute_spirv =
        CacheFolder() / (Serialization::ShaderBinaryName(kComputeHash, 0, true) + ".spv");
    ASSERT_TRUE(fs::exists(compute_spirv)) << second.Output();
    {
        std::fstream file{compute_spirv, std::ios::binary | std::ios::in | std::ios::out};
        for (const std::streamoff offset : {24, 40, 64}) {
            file.seekg(offset);
            const char byte = static_cast<char>(file.get() ^ 0x5A);
            file.seekp(offset);
            file.put(byte);
        }
    }
    const Start damaged = RunStart();
    ExpectSameDrawing(damaged, first);
    EXPECT_EQ(damaged.graphics, 1u) << damaged.Output();
    EXPECT_EQ(damaged.compute, 0u) << damaged.Output();

    // What the damaged start built again is stored again.
    const Start repaired = RunStart();
    ExpectSameDrawing(repaired, first);
    EXPECT_EQ(repaired.graphics, 2u) << repaired.Output();
    EXPECT_EQ(repaired.compute, 1u) << repaired.Output();
    EXPECT_EQ(repaired.thread_translations, 0u) << repaired.Output();
}

TEST_F(WarmStart, AChangedProfilePutsTheFolderAsideAndSwitchingBackRestoresIt) {
    const Start first = RunStart();
    ASSERT_TRUE(first.child.exited && first.child.status == 0) << first.Output();

    const Start changed = RunStart({"QUARN_INTERP_INT_FIX=1"});
    ExpectSameDrawing(changed, first);
    EXPECT_EQ(changed.graphics + changed.compute, 0u) << changed.Output();
    EXPECT_GT(changed.thread_translations, 0u) << changed.Output();
    const fs::path aside = User() / "cache" / (std::string{kSerial} + ".gpu-1");
    EXPECT_TRUE(fs::is_directory(aside)) << changed.Output();

    const Start back = RunStart();
    ExpectSameDrawing(back, first);
    EXPECT_EQ(back.graphics, 2u) << back.Output();
    EXPECT_EQ(back.compute, 1u) << back.Output();
    EXPECT_EQ(back.thread_translations, 0u) << back.Output();
    // The set-aside folder came back; the other profile's cache waits beside
    // it under the next number, free when it was put aside.
    EXPECT_FALSE(fs::exists(aside)) << back.Output();
    EXPECT_TRUE(fs::is_directory(User() / "cache" / (std::string{kSerial} + ".gpu-2")))
        << back.Output();
}

TEST_F(WarmStart, ACrashMarkPresentAtStartClearsTheCache) {
    const Start first = RunStart();
    ASSERT_TRUE(first.child.exited && first.child.status == 0) << first.Output();
    std::ofstream{CacheFolder() / "warmup-crashed.txt"} << "crashed";
    ASSERT_TRUE(fs::exists(CacheFolder() / "warmup-crashed.txt"));

    const Start marked = RunStart();
    ExpectSameDrawing(marked, first);
    EXPECT_NE(marked.child.out.find(kCrashLine), std::string::npos) << marked.Output();
    EXPECT_EQ(marked.graphics + marked.compute, 0u) << marked.Output();
    EXPECT_GT(marked.thread_translations, 0u) << marked.Output();
    EXPECT_FALSE(fs::exists(CacheFolder() / "warmup-crashed.txt"));

    // Without a mark the next start restores again, and prints no such line.
    const Start next = RunStart();
    ExpectSameDrawing(next, first);
    EXPECT_EQ(next.child.out.find(kCrashLine), std::string::npos) << next.Output();
    EXPECT_EQ(next.graphics, 2u) << next.Output();
}

// What a background warm-up's summary lines said.
struct BackgroundSummary {
    bool found = false;
    u32 added = 0;
    u32 total = 0;
    u32 modules = 0;
    u32 stale = 0;
};

BackgroundSummary ReadBackgroundSummary(const std::string& out) {
    BackgroundSummary summary;
    const std::size_t line = out.find(" s in the background (");
    const std::size_t start = line == std::string::npos ? line : out.rfind('\n', line);
    if (line == std::string::npos) {
        return summary;
    }
    double seconds = 0;
    summary.found = std::sscanf(out.c_str() + (start == std::string::npos ? 0 : start + 1),
                                "Pipeline warm-up: %u of %u pipelines in %lf s", &summary.added,
                                &summary.total, &seconds) == 3;
    const std::size_t skipped = out.find("cached pipelines with motion vectors");
    if (skipped != std::string::npos) {
        const std::size_t with = out.find(") and ", skipped);
        std::sscanf(out.c_str() + with, ") and %u with a stage", &summary.stale);
    }
    const std::size_t modules = out.find("Warm-up profile: ");
    if (modules != std::string::npos) {
        const std::size_t count = out.find("modules ", modules);
        std::sscanf(out.c_str() + count, "modules %lf s (%u)", &seconds, &summary.modules);
    }
    return summary;
}

std::size_t CountOf(const std::string& text, std::string_view what) {
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size())) {
        ++count;
    }
    return count;
}

constexpr std::string_view kStaleLine = "a cached pipeline names a shader stage that was replaced";

TEST_F(WarmStart, ABackgroundWarmUpRestoresEveryPipelineWhileDrawsGoOnAndLoadsEachStageOnce) {
    const Start first = RunStart();
    ASSERT_TRUE(first.child.exited && first.child.status == 0) << first.Output();

    const Start background = RunStart({"WARM_START_MODE=background"});
    ExpectSameDrawing(background, first);
    EXPECT_NE(background.child.out.find("Pipeline warm-up: loading in the background ("),
              std::string::npos)
        << background.Output();
    const BackgroundSummary summary = ReadBackgroundSummary(background.child.out);
    ASSERT_TRUE(summary.found) << background.Output();
    EXPECT_EQ(summary.total, 3u) << background.Output();
    EXPECT_EQ(summary.added, summary.total) << background.Output();
    EXPECT_EQ(background.graphics, 2u) << background.Output();
    EXPECT_EQ(background.compute, 1u) << background.Output();
    EXPECT_EQ(background.warm_translations + background.thread_translations, 0u)
        << background.Output();
    EXPECT_EQ(background.thread_builds, 0u) << background.Output();
    // The three records name five stages, the vertex stage twice: every
    // stored stage becomes one module however many records name it.
    EXPECT_EQ(summary.modules, Files(".meta").size()) << background.Output();
    EXPECT_LT(summary.modules, 5u) << background.Output();
    EXPECT_EQ(CountOf(background.child.out, kStaleLine), 0u) << background.Output();
    // The overlay showed the progress against the records' count and hid it
    // when the warm-up ended.
    u32 calls = 0, largest = 0, done = 1, total = 1;
    const std::size_t line = background.child.out.find("overlay: ");
    ASSERT_NE(line, std::string::npos) << background.Output();
    ASSERT_EQ(std::sscanf(background.child.out.c_str() + line,
                          "overlay: calls %u, largest total %u, last %u/%u", &calls, &largest,
                          &done, &total),
              4)
        << background.Output();
    EXPECT_GE(calls, 2u);
    EXPECT_EQ(largest, 3u);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(total, 0u);
}

TEST_F(WarmStart, DrawsOfTheStoredProgramsDuringABackgroundWarmUpMeetItsPipelines) {
    const Start first = RunStart();
    ASSERT_TRUE(first.child.exited && first.child.status == 0) << first.Output();

    // Whichever road gets to a pipeline first, each is built once and every
    // record is accounted for.
    const Start drawing = RunStart({"WARM_START_MODE=drawing"});
    ExpectSameDrawing(drawing, first);
    const BackgroundSummary summary = ReadBackgroundSummary(drawing.child.out);
    ASSERT_TRUE(summary.found) << drawing.Output();
    EXPECT_EQ(summary.total, 3u) << drawing.Output();
    EXPECT_EQ(drawing.graphics, 2u) << drawing.Output();
    EXPECT_EQ(drawing.compute, 1u) << drawing.Output();
    EXPECT_EQ(summary.added + drawing.warm_builds, 3u) << drawing.Output();
    EXPECT_EQ(drawing.thread_builds, 0u) << drawing.Output();
}

TEST_F(WarmStart, PipelinesTheNormalRoadBuiltFirstAreNotReplacedByTheBackgroundWarmUp) {
    const Start first = RunStart();
    ASSERT_TRUE(first.child.exited && first.child.status == 0) << first.Output();

    const Start drawn = RunStart({"WARM_START_MODE=drawn-first"});
    ExpectSameDrawing(drawn, first);
    const BackgroundSummary summary = ReadBackgroundSummary(drawn.child.out);
    ASSERT_TRUE(summary.found) << drawn.Output();
    EXPECT_EQ(summary.total, 3u) << drawn.Output();
    EXPECT_EQ(summary.added, 0u) << drawn.Output();
    EXPECT_EQ(drawn.graphics, 2u) << drawn.Output();
    EXPECT_EQ(drawn.compute, 1u) << drawn.Output();
}

TEST_F(WarmStart, RecordsNamingAReplacedStageAreSkippedCountedAndOnlyTheFirstEightPrinted) {
    const Start first = RunStart();
    ASSERT_TRUE(first.child.exited && first.child.status == 0) << first.Output();

    // Ten more copies of a graphics record whose stage prints no longer
    // match the stored stages; the record's prints are its last 48 bytes.
    const std::vector<fs::path> records = Files(".key");
    const auto graphics = std::ranges::find_if(records, [](const fs::path& path) {
        return path.filename().string().starts_with("g_");
    });
    ASSERT_NE(graphics, records.end());
    std::string bytes = ReadAll(*graphics);
    ASSERT_GT(bytes.size(), 48u);
    bool changed = false;
    for (std::size_t slot = 0; slot < 6; ++slot) {
        char* print = bytes.data() + bytes.size() - 48 + slot * 8;
        if (std::any_of(print, print + 8, [](char byte) { return byte != 0; })) {
            print[0] = static_cast<char>(print[0] ^ 1);
            changed = true;
        }
    }
    ASSERT_TRUE(changed);
    constexpr u32 kStale = 10;
    for (u32 i = 0; i < kStale; ++i) {
        std::ofstream{CacheFolder() / fmt::format("g_stale_{}.key", i), std::ios::binary} << bytes;
    }
    // Two damaged records beside them are passed over; the warm-up goes on.
    std::ofstream{CacheFolder() / "g_cut.key", std::ios::binary} << bytes.substr(0, 200);
    std::ofstream{CacheFolder() / "g_noise.key", std::ios::binary}
        << std::string(64, static_cast<char>(0xA5));
    constexpr u32 kDamaged = 2;

    const Start background = RunStart({"WARM_START_MODE=background"});
    ExpectSameDrawing(background, first);
    const BackgroundSummary summary = ReadBackgroundSummary(background.child.out);
    ASSERT_TRUE(summary.found) << background.Output();
    EXPECT_EQ(summary.total, 3u + kStale + kDamaged) << background.Output();
    EXPECT_EQ(summary.added, 3u) << background.Output();
    EXPECT_EQ(summary.stale, kStale) << background.Output();
    EXPECT_EQ(CountOf(background.child.out, kStaleLine), 8u) << background.Output();
    EXPECT_EQ(background.thread_translations, 0u) << background.Output();
}

TEST_F(WarmStart, QuittingDuringABackgroundWarmUpKeepsTheCache) {
    const Start first = RunStart();
    ASSERT_TRUE(first.child.exited && first.child.status == 0) << first.Output();

    const Start quit = RunStart({"WARM_START_MODE=quit-at-once"});
    EXPECT_TRUE(quit.child.exited && quit.child.status == 0) << quit.Output();
    EXPECT_NE(quit.child.out.find("quit while warming up: 1"), std::string::npos)
        << quit.Output();
    EXPECT_FALSE(fs::exists(CacheFolder() / "warmup-crashed.txt")) << quit.Output();

    const Start next = RunStart();
    ExpectSameDrawing(next, first);
    EXPECT_EQ(next.child.out.find(kCrashLine), std::string::npos) << next.Output();
    EXPECT_EQ(next.graphics, 2u) << next.Output();
    EXPECT_EQ(next.compute, 1u) << next.Output();
}

TEST_F(WarmStart, StoppingABackgroundWarmUpRemovesItsCrashMark) {
    const Start first = RunStart();
    ASSERT_TRUE(first.child.exited && first.child.status == 0) << first.Output();

    const Start stopped = RunStart({"WARM_START_MODE=stop-at-once"});
    ExpectSameDrawing(stopped, first);
    EXPECT_NE(stopped.child.out.find("stopped: warming up 0, mark 0"), std::string::npos)
        << stopped.Output();
}

TEST_F(WarmStart, AStartThatDiesDuringABackgroundWarmUpHasItsCacheClearedNextTime) {
    const Start first = RunStart();
    ASSERT_TRUE(first.child.exited && first.child.status == 0) << first.Output();

    const Start crashed = RunStart({"WARM_START_MODE=background", "QUARN_TEST_WARMUP_CRASH=3"});
    EXPECT_FALSE(crashed.child.exited && crashed.child.status == 0) << crashed.Output();
    EXPECT_TRUE(crashed.pixels.empty()) << crashed.Output();
    EXPECT_TRUE(fs::exists(CacheFolder() / "warmup-crashed.txt")) << crashed.Output();

    const Start next = RunStart({"WARM_START_MODE=background"});
    ExpectSameDrawing(next, first);
    EXPECT_NE(next.child.out.find(kCrashLine), std::string::npos) << next.Output();
    EXPECT_EQ(next.child.out.find("loading in the background"), std::string::npos)
        << next.Output();
    EXPECT_EQ(next.graphics + next.compute, 0u) << next.Output();
    EXPECT_GT(next.thread_translations, 0u) << next.Output();
    EXPECT_FALSE(fs::exists(CacheFolder() / "warmup-crashed.txt")) << next.Output();
}

} // namespace
} // namespace Vulkan
