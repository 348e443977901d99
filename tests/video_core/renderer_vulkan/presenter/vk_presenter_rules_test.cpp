/*
 * Checks the decisions the presenter makes around a frame, without creating a Vulkan device: how
 * large it is, where it lands, whether it is sharpened, which view format it gets and how
 * pipelines are warmed up. Most tests walk a table of inputs and expected results through one
 * function. The warm-up tests instead hand StartWarmUp a scripted cache and a LoadingFrames object
 * built from callbacks. One of them shares a hand-driven clock between the two, so the timing of
 * loading frames is exact and needs no waiting.
 */
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/videoout/video_out_records.h"
#include "video_core/renderer_vulkan/presenter/vk_pipeline_warm_up.h"
#include "video_core/renderer_vulkan/presenter/vk_presenter.h"

namespace {

using Libraries::VideoOut::PixelFormat;

// The result is the largest size of the given aspect inside the window, with fractions cut off. At
// 16:9, 1920x800 is limited by its height: 800 * 16 / 9 = 1422.2, so 1422 wide. 1000x1000 is
// limited by its width: 562.5 becomes 562. A zero or negative side gives no size at all.
TEST(PresenterRules, FrameSizeFitsTheGameAspect) {
    struct Case {
        float aspect;
        int width, height;
        std::optional<Vulkan::FrameSize> expected;
    };
    const float wide = 16.0f / 9.0f;
    const std::vector<Case> cases{
        {wide, 1920, 800, Vulkan::FrameSize{1422, 800}},
        {wide, 1000, 1000, Vulkan::FrameSize{1000, 562}},
        {wide, 2560, 1440, Vulkan::FrameSize{2560, 1440}},
        {wide, 400, 180, Vulkan::FrameSize{320, 180}},
        {4.0f / 3.0f, 1920, 1080, Vulkan::FrameSize{1440, 1080}},
        {wide, 0, 720, std::nullopt},
        {wide, 1280, -1, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto fit = Vulkan::FitFrameSize(c.aspect, c.width, c.height);
        // Stops on a mismatch, because the block below reads the expected size after testing just
        // the returned one.
        ASSERT_EQ(fit.has_value(), c.expected.has_value()) << c.width << "x" << c.height;
        if (fit) {
            EXPECT_EQ(fit->width, c.expected->width) << c.width << "x" << c.height;
            EXPECT_EQ(fit->height, c.expected->height) << c.width << "x" << c.height;
        }
    }
}

// The source keeps its aspect and the space left over is split evenly, rounded down. 1920x1080
// into 1000x1000 gives 562 rows, so it starts at (1000 - 562) / 2 = 219. 1080x1920 into 1920x1080
// gives 607 columns, starting at 1313 / 2, cut to 656.
TEST(PresenterRules, BlitRegionLetterboxesCentred) {
    struct Case {
        u32 src_w, src_h, dst_w, dst_h;
        s32 x, y, w, h;
    };
    const std::vector<Case> cases{
        {1920, 1080, 1000, 1000, 0, 219, 1000, 562},
        {1920, 1080, 2560, 1440, 0, 0, 2560, 1440},
        {320, 180, 400, 180, 40, 0, 320, 180},
        {1080, 1920, 1920, 1080, 656, 0, 607, 1080},
    };
    for (const Case& c : cases) {
        const vk::ImageBlit blit = Vulkan::MakeImageBlitFit(c.src_w, c.src_h, c.dst_w, c.dst_h);
        EXPECT_EQ(blit.srcOffsets[1].x, static_cast<s32>(c.src_w));
        EXPECT_EQ(blit.srcOffsets[1].y, static_cast<s32>(c.src_h));
        EXPECT_EQ(blit.dstOffsets[0].x, c.x) << c.dst_w << "x" << c.dst_h;
        EXPECT_EQ(blit.dstOffsets[0].y, c.y) << c.dst_w << "x" << c.dst_h;
        // A blit region holds two corners and not a corner and a size, so the extent is their
        // difference.
        EXPECT_EQ(blit.dstOffsets[1].x - blit.dstOffsets[0].x, c.w);
        EXPECT_EQ(blit.dstOffsets[1].y - blit.dstOffsets[0].y, c.h);
        // Vulkan requires a blit of a 2D image to span depth 0 to 1; an end of 0 would be an empty
        // region.
        EXPECT_EQ(blit.dstOffsets[1].z, 1);
        EXPECT_EQ(blit.srcSubresource.layerCount, 1u);
    }
}

TEST(PresenterRules, SharpeningStrengthAndWhereItApplies) {
    struct Strength {
        s32 percent;
        float attenuation;
    };
    // Within 0 to 100 the attenuation falls in a line from 2 to 0, so 75 percent gives 2 * 0.25 =
    // 0.5, and a larger value means weaker sharpening. Percentages outside the range are not
    // clamped to the nearest end but give the same 0.5 as 75.
    for (const Strength& s : std::vector<Strength>{
             {0, 2.0f}, {75, 0.5f}, {100, 0.0f}, {150, 0.5f}, {-5, 0.5f}}) {
        EXPECT_FLOAT_EQ(Vulkan::RcasAttenuation(s.percent), s.attenuation) << s.percent;
    }
    struct Applies {
        bool rcas, fsr1;
        vk::Extent2D source;
        bool expected;
    };
    const vk::Extent2D frame{1920, 1080};
    // Sharpening needs its own switch and a picture that reaches the frame's size. 1280x720
    // qualifies with FSR1 on but not with it off, where just a source of the full 1920x1080 does.
    // 1920x800 is already as wide as the frame and gets none even with FSR1 on.
    for (const Applies& a : std::vector<Applies>{{true, true, {1280, 720}, true},
                                                 {true, false, {1280, 720}, false},
                                                 {true, false, {1920, 1080}, true},
                                                 {true, true, {1920, 800}, false},
                                                 {false, true, {1280, 720}, false}}) {
        EXPECT_EQ(Vulkan::SharpeningApplies(a.rcas, a.fsr1, a.source, frame), a.expected)
            << a.source.width << "x" << a.source.height << " fsr1 " << a.fsr1;
    }
}

// Only a device that runs on the CPU, with sharpening on, gets the start-up
// line on what sharpening costs; it says how to turn it off.
TEST(PresenterRules, SharpeningCostIsNamedOnlyOnACpuDevice) {
    using Type = vk::PhysicalDeviceType;
    const struct {
        Type type;
        bool rcas;
        bool named;
    } cases[] = {
        {Type::eCpu, true, true},           {Type::eCpu, false, false},
        {Type::eDiscreteGpu, true, false},  {Type::eIntegratedGpu, true, false},
        {Type::eVirtualGpu, true, false},   {Type::eOther, true, false},
    };
    for (const auto& c : cases) {
        // A null result means there is nothing to say, so the text is examined just where one is
        // returned.
        const char* note = Vulkan::SharpeningCostNote(c.type, c.rcas);
        EXPECT_EQ(note != nullptr, c.named) << vk::to_string(c.type) << " rcas " << c.rcas;
        if (note != nullptr) {
            const std::string_view text{note};
            EXPECT_NE(text.find("QUARN_RCAS=0"), std::string_view::npos) << text;
            // The note carries its own line end.
            EXPECT_TRUE(text.ends_with("\n")) << text;
        }
    }
}

TEST(PresenterRules, DisplayFormatsAndTheirViews) {
    struct Case {
        PixelFormat format;
        vk::Format view;
    };
    // The three 10-bit formats share one UNORM view although their colour encodings differ, as
    // Vulkan has no sRGB variant of that layout. The 8-bit ones do get sRGB views, with the
    // channel names in reverse order.
    for (const Case& c : std::vector<Case>{
             {PixelFormat::A8R8G8B8Srgb, vk::Format::eB8G8R8A8Srgb},
             {PixelFormat::A8B8G8R8Srgb, vk::Format::eR8G8B8A8Srgb},
             {PixelFormat::A2R10G10B10Srgb, vk::Format::eA2R10G10B10UnormPack32},
             {PixelFormat::A2R10G10B10, vk::Format::eA2R10G10B10UnormPack32},
             {PixelFormat::A2R10G10B10Bt2020Pq, vk::Format::eA2R10G10B10UnormPack32},
             // Video out accepts half-float buffers; they must not stop the process.
             {PixelFormat::A16R16G16B16Float, vk::Format::eR16G16B16A16Sfloat},
         }) {
        EXPECT_EQ(Vulkan::GetFrameViewFormat(c.format), c.view) << static_cast<u32>(c.format);
    }
}

TEST(PresenterRulesDeathTest, UnknownDisplayFormatStops) {
    // The call runs in a child process, so its abort does not end the test program, and the text
    // is matched against what the child wrote to stderr.
    EXPECT_DEATH(Vulkan::GetFrameViewFormat(static_cast<PixelFormat>(0x12345678)),
                 "Unknown format");
}

// A cache that records what it was asked and refuses the background start
// when told to; its blocking warm-up reports progress as the clock advances.
class ScriptedCache final : public Vulkan::PipelineWarmUp {
public:
    void StartOnDemand() override {
        calls.push_back("on demand");
    }
    // The request is recorded even when it is refused, so a test can see that the background start
    // was tried first.
    bool StartBackgroundWarmUp() override {
        calls.push_back("background");
        return background_accepted;
    }
    void WarmUp(const Progress& progress) override {
        calls.push_back("blocking");
        // The clock moves before each report, so step n is reported at n * step. With the default
        // of zero steps nothing is reported and the clock pointer is not touched.
        for (u32 done = 1; done <= steps; ++done) {
            *now += step;
            progress(done, steps);
        }
    }

    bool background_accepted = true;
    u32 steps = 0;
    std::chrono::milliseconds step{0};
    // Belongs to the test and must be set whenever steps is above zero.
    Vulkan::LoadingFrames::Clock::time_point* now = nullptr;
    std::vector<std::string> calls;
};

TEST(PresenterRules, WarmUpModeFollowsTheSwitchesAndTheCache) {
    struct Case {
        // A null string stands for a switch that is not set. The fields keep the order in which
        // WarmUpSwitches is filled below.
        const char* on_demand;
        const char* binaries;
        const char* isolated;
        const char* capture_only;
        const char* background;
        bool cache_enabled;
        bool key;
        bool background_accepted;
        Vulkan::WarmUpMode expected;
    };
    using Vulkan::WarmUpMode;
    // On demand needs its switch and the binaries switch on, the cache enabled and a key; take one
    // away and the result is Background. Isolated alone changes nothing, but together with
    // capture-only it also falls back to Background. Blocking follows when the background switch
    // is "0" or when the cache refuses the background start.
    const std::vector<Case> cases{
        {"1", "1", nullptr, nullptr, nullptr, true, true, true, WarmUpMode::OnDemand},
        {"yes", "true", "1", nullptr, nullptr, true, true, true, WarmUpMode::OnDemand},
        {"1", nullptr, nullptr, nullptr, nullptr, true, true, true, WarmUpMode::Background},
        {"1", "0", nullptr, nullptr, nullptr, true, true, true, WarmUpMode::Background},
        {"1", "1", nullptr, nullptr, nullptr, true, false, true, WarmUpMode::Background},
        {"1", "1", nullptr, nullptr, nullptr, false, true, true, WarmUpMode::Background},
        {"1", "1", "1", "1", nullptr, true, true, true, WarmUpMode::Background},
        {nullptr, nullptr, nullptr, nullptr, "0", true, true, true, WarmUpMode::Blocking},
        {nullptr, nullptr, nullptr, nullptr, "1", true, true, false, WarmUpMode::Blocking},
        {nullptr, nullptr, nullptr, nullptr, nullptr, true, true, true, WarmUpMode::Background},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        ScriptedCache cache;
        cache.background_accepted = c.background_accepted;
        // Empty callbacks and a clock that stands still: this test looks at the chosen mode alone,
        // and the cache reports no steps.
        Vulkan::LoadingFrames loading{[](bool, u32, u32) {}, [] {},
                                      [] { return Vulkan::LoadingFrames::Clock::time_point{}; }};
        const Vulkan::WarmUpSwitches switches{c.on_demand, c.binaries, c.isolated,
                                              c.capture_only, c.background, c.cache_enabled,
                                              c.key};
        EXPECT_EQ(Vulkan::StartWarmUp(cache, switches, loading), c.expected) << "case " << i;
    }
}

TEST(PresenterRules, RefusedWarmUpShowsLoadingFramesAtMostEveryQuarterSecond) {
    using Clock = Vulkan::LoadingFrames::Clock;
    Clock::time_point now{};
    ScriptedCache cache;
    cache.background_accepted = false;
    // 40 steps of 40 ms make the 1.6 s of simulated loading.
    cache.steps = 40;
    cache.step = std::chrono::milliseconds{40};
    cache.now = &now;
    std::vector<Clock::time_point> presented;
    std::vector<std::pair<u32, u32>> shown;
    bool visible = false;
    Vulkan::LoadingFrames loading{
        [&](bool show, u32 done, u32 total) {
            visible = show;
            shown.emplace_back(done, total);
        },
        [&] { presented.push_back(now); }, [&] { return now; }};
    // No switch string is set, so the background start is tried and, once refused, the blocking
    // warm-up takes over.
    const Vulkan::WarmUpSwitches switches{};
    EXPECT_EQ(Vulkan::StartWarmUp(cache, switches, loading), Vulkan::WarmUpMode::Blocking);
    EXPECT_EQ(cache.calls, (std::vector<std::string>{"background", "blocking"}));
    EXPECT_FALSE(visible) << "the loading panel is hidden at the end";
    // 1.6 s of progress in 40 ms steps: the first frame at once, then one
    // each time 250 ms have passed since the last (every seventh step).
    ASSERT_EQ(presented.size(), 1u + 40 / 7);
    for (std::size_t i = 1; i < presented.size(); ++i) {
        EXPECT_GE(presented[i] - presented[i - 1], Vulkan::LoadingFrames::kInterval);
    }
    // The first frame appears before any progress has been reported, hence zero of zero.
    EXPECT_EQ(shown.front(), (std::pair<u32, u32>{0, 0}));
    // Six steps are 240 ms, just short of the interval, and seven are 280 ms. Later frames follow
    // at steps 14, 21, 28 and 35.
    EXPECT_EQ(shown[1], (std::pair<u32, u32>{7, 40}));
}

} // namespace
